// The softmax, scale and soft-cap kernels on the emulator against the CPU backend: every softmax row
// instance the planner names (the unrolled lengths 32 to 4096, the generic shared-memory kernel and
// the destination-row kernel for rows beyond the opt-in shared memory), without a mask and with f32
// and f16 masks broadcast over heads and sequences, with sinks and with ALiBi slopes; the softmax
// gradient; the column-parallel kernels, the whole grid on a row behind grid-wide syncs in a
// cooperative launch; SCALE in f32 and bf16 over contiguous and padded rows; the fused soft-cap; clip rows as
// the fusion matcher records it.
#include "base/nabla-impl.h"
#include "cpu-test-util.h"
#include "family-test.h"
#include "fusion/cuda-model-fusion.h"
#include "ops/softmax/cuda-fused-ew.h"
#include "ops/softmax/cuda-scale.h"
#include "ops/softmax/cuda-softmax-kernels.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using tarn_test::ctx_ptr;
using tarn_test::make_ctx;

// The entry's launch: the plan for the emulated device, then the launcher of the mask's type.
void soft_max_launch(const nabla_tensor * dst) {
    const nabla_tensor * mask = dst->src[1];
    const nabla_tensor * sinks = dst->src[2];
    const nabla_cuda_soft_max_params params = nabla_cuda_soft_max_params_of(dst);
    const nabla_cuda_soft_max_call call = {(const float *) dst->src[0]->data, mask ? mask->data : nullptr,
                                           sinks ? (const float *) sinks->data : nullptr, (float *) dst->data, params};
    const nabla_cuda_soft_max_plan plan =
        nabla_cuda_plan_soft_max(params, mask != nullptr, sinks != nullptr, nabla_emu_device());
    ASSERT_NE(plan.path, nabla_cuda_soft_max_path::parallel_cols);
    if (mask != nullptr && mask->type == NABLA_TYPE_F16) {
        nabla_cuda_soft_max_rows_f16(call, plan, nullptr);
    } else {
        nabla_cuda_soft_max_rows_f32(call, plan, nullptr);
    }
}

struct soft_max_case {
    const char * name;
    int64_t ncols, nrows, nheads, nseqs;
    int mask;   // 0 none, 1 f32, 2 f16
    int64_t mask_heads, mask_seqs;
    bool sinks;
    float scale, max_bias;
    nabla_cuda_soft_max_path path;   // what the planner must pick
};

void run_soft_max(const soft_max_case & r) {
    ctx_ptr ctx = make_ctx(64);
    nabla_context * c = ctx.get();
    std::mt19937 rng(21);
    nabla_tensor * x = nabla_new_tensor_4d(c, NABLA_TYPE_F32, r.ncols, r.nrows, r.nheads, r.nseqs);
    tarn_test::fill_uniform(x, rng, -4.0f, 4.0f);
    nabla_tensor * mask = nullptr;
    if (r.mask != 0) {
        mask = nabla_new_tensor_4d(c, r.mask == 2 ? NABLA_TYPE_F16 : NABLA_TYPE_F32, r.ncols, r.nrows, r.mask_heads,
                                   r.mask_seqs);
        tarn_test::fill_uniform(mask, rng, -2.0f, 1.0f);
        // a masked-out column in every row
        for (int64_t i = 0; i < nabla_nrows(mask); ++i) {
            const int64_t at = i * r.ncols + (i * 7) % r.ncols;
            if (r.mask == 2) {
                ((nabla_fp16_t *) mask->data)[at] = nabla_fp32_to_fp16(-INFINITY);
            } else {
                ((float *) mask->data)[at] = -INFINITY;
            }
        }
    }
    nabla_tensor * node = nabla_soft_max_ext(c, x, mask, r.scale, r.max_bias);
    if (r.sinks) {
        nabla_tensor * s = nabla_new_tensor_1d(c, NABLA_TYPE_F32, r.nheads);
        tarn_test::fill_uniform(s, rng, -1.0f, 3.0f);
        nabla_soft_max_add_sinks(node, s);
    }
    const nabla_cuda_soft_max_plan plan =
        nabla_cuda_plan_soft_max(nabla_cuda_soft_max_params_of(node), mask != nullptr, r.sinks, nabla_emu_device());
    EXPECT_EQ((int) plan.path, (int) r.path);
    emu_test::expect_emulated_equals_cpu(
        c, node, [=] { soft_max_launch(node); }, 1e-5f, emu_test::schedules_and_warps());
}

constexpr auto SHARED = nabla_cuda_soft_max_path::shared, DST_ROW = nabla_cuda_soft_max_path::dst_row;

TEST(CudaEmuSoftMax, EveryRowInstance) {
    // each unrolled length and the generic one, with each mask type
    for (int mask = 0; mask < 3; ++mask) {
        for (int64_t ncols : {32, 64, 128, 256, 512, 1024, 2048, 4096, 100}) {
            SCOPED_TRACE("mask " + std::to_string(mask) + ", " + std::to_string(ncols) + " columns");
            run_soft_max({"", ncols, 2, 1, 1, mask, 1, 1, false, 0.5f, 0.0f, SHARED});
        }
        SCOPED_TRACE("mask " + std::to_string(mask) + ", a row beyond the opt-in shared memory");
        run_soft_max({"", 26000, 1, 1, 1, mask, 1, 1, mask == 0, 1.0f, 0.0f, DST_ROW});
    }
}

TEST(CudaEmuSoftMax, Table) {
    const soft_max_case cases[] = {
        {"rows over heads and sequences, mask broadcast", 70, 3, 4, 2, 1, 1, 1, false, 0.25f, 0.0f, SHARED},
        {"mask per head and sequence", 64, 2, 3, 2, 2, 3, 2, false, 1.0f, 0.0f, SHARED},
        {"sinks", 48, 3, 4, 1, 1, 1, 1, true, 0.7f, 0.0f, SHARED},
        {"sinks without a mask", 512, 2, 3, 1, 0, 1, 1, true, 1.0f, 0.0f, SHARED},
        {"ALiBi over 6 heads (not a power of two)", 40, 2, 6, 1, 1, 1, 1, false, 1.0f, 8.0f, SHARED},
        {"ALiBi, f16 mask, sinks, 1024 columns", 1024, 2, 5, 1, 2, 1, 1, true, 0.3f, 4.0f, SHARED},
        {"ALiBi in a destination row", 26000, 1, 3, 1, 1, 1, 1, false, 1.0f, 8.0f, DST_ROW},
    };
    for (const soft_max_case & r : cases) {
        SCOPED_TRACE(r.name);
        run_soft_max(r);
    }
}

// The column-parallel path: one block a multiprocessor, all launched cooperatively, meeting in one
// partial maximum and sum a block behind grid-wide syncs. The planner takes it for rows beyond the
// opt-in shared memory without a mask (it takes none), sinks, scale or slopes; on the emulated
// device's two multiprocessors those rows need the looping instance. The unrolled instances run
// with the same plan and the instance the backend's rule gives for their (shorter) rows.
TEST(CudaEmuSoftMax, ColumnParallelCooperative) {
    struct cols_case {
        const char * name;
        int64_t ncols, nrows, nheads;
        bool planned;          // the planner's plan as it is; else its instance for this row length
        int cols_per_thread;   // what the plan must hold
    };
    const cols_case cases[] = {
        {"a long row: the looping instance", 26000, 1, 1, true, 0},
        {"rows over heads: the partials reused row after row", 27001, 1, 3, true, 0},
        {"one column a thread, a partial grid", 300, 2, 1, false, 1},
        {"2 columns a thread", 1000, 1, 1, false, 2},
        {"4 columns a thread", 2047, 1, 1, false, 4},
        {"8 columns a thread", 4000, 1, 2, false, 8},
        {"16 columns a thread", 8000, 1, 1, false, 16},
        {"32 columns a thread, every one held", 16384, 1, 1, false, 32},
    };
    const nabla_cuda_device_entry dev = nabla_emu_device();
    for (const cols_case & r : cases) {
        SCOPED_TRACE(r.name);
        ctx_ptr ctx = make_ctx(64);
        nabla_context * c = ctx.get();
        std::mt19937 rng(26);
        nabla_tensor * x = nabla_new_tensor_3d(c, NABLA_TYPE_F32, r.ncols, r.nrows, r.nheads);
        tarn_test::fill_uniform(x, rng, -6.0f, 6.0f);
        nabla_tensor * node = nabla_soft_max(c, x);
        const nabla_cuda_soft_max_params params = nabla_cuda_soft_max_params_of(node);
        nabla_cuda_soft_max_params long_row = params;
        long_row.ncols = 26000;
        nabla_cuda_soft_max_plan plan = nabla_cuda_plan_soft_max(r.planned ? params : long_row, false, false, dev);
        ASSERT_EQ(plan.path, nabla_cuda_soft_max_path::parallel_cols);
        if (!r.planned) {
            plan.cols_per_thread = nabla_cuda_soft_max_cols_per_thread(r.ncols, dev.nsm);
        }
        EXPECT_EQ(plan.cols_per_thread, r.cols_per_thread);
        EXPECT_EQ(plan.grid.x, (unsigned) dev.nsm);
        emu_test::expect_emulated_equals_cpu(
            c, node,
            [=] {
                std::vector<float> tmp_maxs(dev.nsm), tmp_sums(dev.nsm);
                const nabla_cuda_soft_max_call call = {(const float *) x->data, nullptr, nullptr, (float *) node->data,
                                                       params};
                nabla_cuda_soft_max_cols(call, plan, tmp_maxs.data(), tmp_sums.data(), nullptr);
            },
            1e-5f, emu_test::schedules_and_warps());
    }
}

// SOFT_MAX_BACK, one warp a row: the gradient dy and the forward output y (a softmax of each row, so
// that the dot products stay small), with the entry's scale.
TEST(CudaEmuSoftMax, Back) {
    struct back_case {
        const char * name;
        int64_t ncols, nrows, nplanes;
        float scale;
    };
    const back_case cases[] = {
        {"a partial warp", 20, 3, 2, 1.0f},
        {"several columns a lane, ending mid-warp", 150, 2, 1, 0.125f},
    };
    for (const back_case & r : cases) {
        SCOPED_TRACE(r.name);
        ctx_ptr ctx = make_ctx(8);
        nabla_context * c = ctx.get();
        std::mt19937 rng(24);
        nabla_tensor * dy = nabla_new_tensor_3d(c, NABLA_TYPE_F32, r.ncols, r.nrows, r.nplanes);
        tarn_test::fill_uniform(dy, rng);
        nabla_tensor * y = nabla_new_tensor_3d(c, NABLA_TYPE_F32, r.ncols, r.nrows, r.nplanes);
        tarn_test::fill_uniform(y, rng, 0.0f, 2.0f / (float) r.ncols);
        nabla_tensor * node =
            tarn_test::make_node(c, NABLA_OP_SOFT_MAX_BACK, NABLA_TYPE_F32, {r.ncols, r.nrows, r.nplanes}, {dy, y});
        nabla_set_op_params_f32(node, 0, r.scale);
        nabla_set_op_params_f32(node, 1, 0.0f);
        emu_test::expect_emulated_equals_cpu(
            c, node,
            [=] {
                nabla_cuda_soft_max_back((const float *) dy->data, (const float *) y->data, (float *) node->data,
                                         (int) r.ncols, nabla_nrows(dy), nabla_cuda_soft_max_back_scale_of(node),
                                         nullptr);
            },
            1e-5f);
    }
}

// SCALE: the entry's plan and the instance of the element type.
TEST(CudaEmuSoftMax, ScaleAndSoftcap) {
    for (nabla_type type : {NABLA_TYPE_F32, NABLA_TYPE_BF16}) {
        for (int64_t pad : {0, 3}) {
            SCOPED_TRACE(std::string(nabla_type_name(type)) + (pad ? " padded rows" : " contiguous"));
            ctx_ptr ctx = make_ctx(8);
            nabla_context * c = ctx.get();
            std::mt19937 rng(22);
            nabla_tensor * base = nabla_new_tensor_4d(c, type, 45 + pad, 3, 2, 2);
            tarn_test::fill_uniform(base, rng);
            nabla_tensor * x =
                pad == 0 ? base : nabla_view_4d(c, base, 45, 3, 2, 2, base->nb[1], base->nb[2], base->nb[3], 0);
            nabla_tensor * node = nabla_scale_bias(c, x, -1.75f, 0.5f);
            emu_test::expect_emulated_equals_cpu(
                c, node,
                [=] {
                    const nabla_cuda_scale_args a = nabla_cuda_plan_scale(x, node, -1.75f, 0.5f);
                    if (type == NABLA_TYPE_BF16) {
                        scale_f32_cuda<NABLA_TYPE_BF16>(x->data, node->data, a, nullptr);
                    } else {
                        scale_f32_cuda<NABLA_TYPE_F32>(x->data, node->data, a, nullptr);
                    }
                },
                // the kernel fuses x * scale + bias into one rounding, the CPU rounds twice
                type == NABLA_TYPE_BF16 ? 8e-3f : 1e-6f);
        }
    }
    // c * tanh(s * x): SCALE, TANH, SCALE in one kernel
    ctx_ptr ctx = make_ctx(8);
    nabla_context * c = ctx.get();
    std::mt19937 rng(23);
    nabla_tensor * x = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 300, 3);
    tarn_test::fill_uniform(x, rng, -40.0f, 40.0f);
    nabla_tensor * s = nabla_scale(c, x, 1.0f / 30.0f);
    nabla_tensor * node = nabla_scale(c, nabla_tanh(c, s), 30.0f);
    emu_test::expect_emulated_equals_cpu(
        c, node,
        [=] {
            softcap_f32_cuda((const float *) x->data, (float *) node->data, nabla_get_op_params_f32(s, 0),
                             nabla_get_op_params_f32(node, 0), (int) nabla_nelements(x), nullptr);
        },
        1e-5f);
}

// Clip rows: the graph the fusion matcher takes ([MUL by a weight], SQR, SUM_ROWS, SQRT, SCALE,
// [FILL], DIV, CLAMP, MUL), its record, then the entry's launch of that record: the block the row
// rule gives on the emulated device, one block a row.
TEST(CudaEmuSoftMax, ClipRowsAsMatched) {
    struct clip_case {
        const char * name;
        bool weighted, fill;
        int64_t ncols, nrows, nplanes;
        int block;   // what the row rule must give
    };
    const clip_case cases[] = {
        {"weighted, numerator tensor, few rows: 512 threads", true, false, 64, 3, 1, 512},
        {"FILL numerator, short rows: one warp, partial", false, true, 70, 3, 2, 32},
        {"weighted over planes, FILL, long rows: 128 threads", true, true, 1100, 2, 2, 128},
    };
    for (const clip_case & r : cases) {
        SCOPED_TRACE(r.name);
        ctx_ptr ctx = make_ctx(16);
        nabla_context * c = ctx.get();
        std::mt19937 rng(25);
        nabla_tensor * x = nabla_new_tensor_3d(c, NABLA_TYPE_F32, r.ncols, r.nrows, r.nplanes);
        tarn_test::fill_uniform(x, rng);
        nabla_tensor * y = x;
        nabla_tensor * first = nullptr;
        if (r.weighted) {
            // one weight row a row of a plane, broadcast over the planes
            nabla_tensor * w = nabla_new_tensor_2d(c, NABLA_TYPE_F32, r.ncols, r.nrows);
            tarn_test::fill_uniform(w, rng);
            y = first = nabla_mul(c, x, w);
        }
        nabla_tensor * sq = nabla_sqr(c, y);
        first = first ? first : sq;
        nabla_tensor * norm = nabla_scale_bias(c, nabla_sqrt(c, nabla_sum_rows(c, sq)), 1.0f, 1e-6f);
        nabla_tensor * num = nullptr;
        if (r.fill) {
            num = nabla_fill(c, norm, 3.0f);
        } else {
            num = nabla_new_tensor_3d(c, NABLA_TYPE_F32, 1, r.nrows, r.nplanes);
            tarn_test::fill_uniform(num, rng, 0.5f, 8.0f);
        }
        // numerators (3, or 0.5 to 8) about the rows' norms: the upper limit cuts some rows
        nabla_tensor * out = nabla_mul(c, y, nabla_clamp(c, nabla_div(c, num, norm), 0.0f, 1.0f));
        nabla_cgraph * g = emu_test::graph_of(c, {out});
        nabla_cuda_clip_rows_run run;
        ASSERT_GT(nabla_cuda_clip_rows_match(g, emu_test::at(g, first), &run), 0);
        ASSERT_EQ(run.out, out);
        const int64_t nrows = nabla_nrows(run.x);
        const int block =
            nabla_cuda_clip_rows_block(nrows, run.x->ne[0], nabla_cuda_info().devices[nabla_cuda_get_device()].nsm);
        EXPECT_EQ(block, r.block);
        emu_test::expect_emulated_equals_cpu(
            c, out,
            [=] {
                const float * t = run.numerator ? (const float *) run.numerator->data : nullptr;
                if (run.w) {
                    clip_rows_f32_cuda<true>((const float *) run.x->data, (const float *) run.w->data, t,
                                             (float *) run.out->data, (int) run.x->ne[0], nrows,
                                             (int) nabla_nrows(run.w), run.fill, run.eps, run.min, run.max, block,
                                             nullptr);
                } else {
                    clip_rows_f32_cuda<false>((const float *) run.x->data, nullptr, t, (float *) run.out->data,
                                              (int) run.x->ne[0], nrows, 1, run.fill, run.eps, run.min, run.max, block,
                                              nullptr);
                }
            },
            1e-5f);
    }
}

}   // namespace
