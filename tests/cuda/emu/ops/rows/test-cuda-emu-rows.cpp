// Row gather and scatter on the emulator against the CPU backend: GET_ROWS from every table type the
// launcher table names (float, i32, fp8, the block and super-block quantized types) over contiguous
// and padded tables, every gather kernel the planner picks; the expert product's gathers of
// activations into f16 and bf16 rows; the gather's gradient; SET_ROWS from f32, bf16 and f16 rows
// with i32 and i64 indices into every destination type of its table (the quantizing ones too).
#include "base/nabla-impl.h"
#include "family-test.h"
#include "cpu-test-util.h"
#include "ops/rows/cuda-getrows-back.h"
#include "ops/rows/cuda-getrows-kernels.h"
#include "ops/rows/cuda-getrows-plan.h"
#include "ops/rows/cuda-setrows-plan.h"
#include "quant/nabla-quants.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using tarn_test::ctx_ptr;
using tarn_test::make_ctx;

// Fills a table of any type from uniform values: floats as they are, i32 as small integers, the
// quantized types through the library's quantizer (with a unit importance matrix).
void fill_table(nabla_tensor * t, std::mt19937 & rng) {
    const int64_t n = nabla_nelements(t), ne0 = t->ne[0];
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    std::vector<float> v(n);
    for (float & x : v) {
        x = u(rng);
    }
    switch (t->type) {
        case NABLA_TYPE_F32:
        case NABLA_TYPE_F16:
        case NABLA_TYPE_BF16: tarn_test::fill_uniform(t, rng); return;
        case NABLA_TYPE_I32:
            for (int64_t i = 0; i < n; ++i) {
                ((int32_t *) t->data)[i] = (int32_t) (rng() % 2001) - 1000;
            }
            return;
        default: {
            std::vector<float> imatrix(ne0, 1.0f);
            nabla_quantize_chunk(t->type, v.data(), t->data, 0, n / ne0, ne0, imatrix.data());
        }
    }
}

const nabla_type table_types[] = {
    NABLA_TYPE_F32,     NABLA_TYPE_F16,    NABLA_TYPE_BF16,   NABLA_TYPE_I32,     NABLA_TYPE_F8_E4M3, NABLA_TYPE_Q4_0,
    NABLA_TYPE_Q4_1,    NABLA_TYPE_Q5_0,   NABLA_TYPE_Q5_1,   NABLA_TYPE_Q8_0,    NABLA_TYPE_MXFP8,   NABLA_TYPE_Q2_0,
    NABLA_TYPE_Q1_0,    NABLA_TYPE_Q2_K,   NABLA_TYPE_Q3_K,   NABLA_TYPE_Q4_K,    NABLA_TYPE_Q5_K,    NABLA_TYPE_Q6_K,
    NABLA_TYPE_IQ2_XXS, NABLA_TYPE_IQ2_XS, NABLA_TYPE_IQ2_S,  NABLA_TYPE_IQ3_XXS, NABLA_TYPE_IQ3_S,   NABLA_TYPE_IQ1_S,
    NABLA_TYPE_IQ1_M,   NABLA_TYPE_IQ4_XS, NABLA_TYPE_IQ4_NL, NABLA_TYPE_MXFP4,
};

void run_get_rows(nabla_type type, int64_t ne00, int64_t pad, std::set<int> & kernels, int64_t nids = 5) {
    ctx_ptr ctx = make_ctx(16);
    nabla_context * c = ctx.get();
    std::mt19937 rng(41);
    const int64_t bs = nabla_blck_size(type);
    nabla_tensor * base = nabla_new_tensor_3d(c, type, ne00 + pad * bs, 7, 2);
    fill_table(base, rng);
    nabla_tensor * a = pad == 0 ? base : nabla_view_3d(c, base, ne00, 7, 2, base->nb[1], base->nb[2], 0);
    nabla_tensor * ids = nabla_new_tensor_2d(c, NABLA_TYPE_I32, nids, 2);
    for (int64_t i = 0; i < 2 * nids; ++i) {
        ((int32_t *) ids->data)[i] = (int32_t) ((i * 5 + i / 3) % 7);   // repeats, both ends
    }
    nabla_tensor * node = nabla_get_rows(c, a, ids);
    const nabla_cuda_get_rows_plan plan = nabla_cuda_plan_get_rows(nabla_cuda_get_rows_node_call(node));
    kernels.insert((int) plan.kernel);
    const nabla_cuda_get_rows_launch_fn fn = nabla_cuda_get_rows_launcher(type, node->type);
    ASSERT_NE(fn, nullptr);
    emu_test::expect_emulated_equals_cpu(
        c, node, [=] { fn(nabla_cuda_plan_get_rows(nabla_cuda_get_rows_node_call(node)), nullptr); },
        nabla_is_quantized(type) ? 1e-6f : 0.0f, {emu_test::all_schedules()[(ne00 + pad) % 3]});
}

TEST(CudaEmuRows, GetRowsEveryTableType) {
    std::set<int> kernels;
    for (nabla_type type : table_types) {
        const bool scalar = !nabla_is_quantized(type);
        // (512: whole super-blocks of every quantized type)
        for (int64_t ne00 : scalar ? std::vector<int64_t>{1, 6, 64, 300} : std::vector<int64_t>{512}) {
            // a pad of 4 elements keeps 16-byte rows of f32 aligned, one does not
            for (int64_t pad : scalar ? std::vector<int64_t>{0, 1, 4} : std::vector<int64_t>{0, 1}) {
                SCOPED_TRACE(std::string(nabla_type_name(type)) + ", " + std::to_string(ne00) + " columns" +
                             (pad ? ", padded rows" : ""));
                run_get_rows(type, ne00, pad, kernels);
            }
        }
    }
    // enough rows that the row-vector kernel takes them over grid y
    SCOPED_TRACE("f32, 300 columns, 128 gathered rows");
    run_get_rows(NABLA_TYPE_F32, 300, 4, kernels, 64);
    // every gather kernel but the converting ones ran (those need a destination type of their own: below)
    for (nabla_cuda_get_rows_kernel k :
         {nabla_cuda_get_rows_kernel::flat, nabla_cuda_get_rows_kernel::flat_vec, nabla_cuda_get_rows_kernel::vec,
          nabla_cuda_get_rows_kernel::quant, nabla_cuda_get_rows_kernel::kq}) {
        EXPECT_TRUE(kernels.count((int) k)) << "kernel " << (int) k << " never planned";
    }
}

// The gathers with f16 and bf16 destinations: no GET_ROWS node has one (its result is f32, and so
// is the CPU operator's), but the expert product gathers its activations into its weights' float
// type. Its call, the planner and the pair's launcher, against the CPU's gather of f32 rows copied
// into the destination type.
TEST(CudaEmuRows, ExpertGatherIntoHalfRows) {
    std::set<int> kernels;
    int n = 0;
    for (nabla_type src : {NABLA_TYPE_F32, NABLA_TYPE_F16, NABLA_TYPE_BF16}) {
        for (nabla_type t : {NABLA_TYPE_F16, NABLA_TYPE_BF16}) {
            // short rows: flat; longer: element by element, and by vectors once there are 128 rows
            for (const std::pair<int64_t, int64_t> & shape :
                 std::vector<std::pair<int64_t, int64_t>>{{6, 7}, {72, 7}, {72, 128}}) {
                const int64_t ncols = shape.first, nrows = shape.second;
                SCOPED_TRACE(std::string(nabla_type_name(src)) + " into " + nabla_type_name(t) + ", " +
                             std::to_string(nrows) + " rows of " + std::to_string(ncols));
                ctx_ptr ctx = make_ctx(8);
                nabla_context * c = ctx.get();
                std::mt19937 rng(43);
                nabla_tensor * act = nabla_new_tensor_2d(c, src, ncols, 5);
                tarn_test::fill_uniform(act, rng);
                nabla_tensor * ids = nabla_new_tensor_1d(c, NABLA_TYPE_I32, nrows);
                for (int64_t i = 0; i < nrows; ++i) {
                    ((int32_t *) ids->data)[i] = (int32_t) ((i * 3) % 5);   // repeats, both ends
                }
                nabla_tensor * sorted = nabla_new_tensor_2d(c, t, ncols, nrows);
                nabla_tensor * node = nabla_cpy(c, nabla_get_rows(c, act, ids), sorted);
                const nabla_cuda_get_rows_call call =
                    nabla_cuda_mm_id_gather_call(act, (const int32_t *) ids->data, sorted->data, t, nrows);
                kernels.insert((int) nabla_cuda_plan_get_rows(call).kernel);
                const nabla_cuda_get_rows_launch_fn fn = nabla_cuda_get_rows_launcher(src, t);
                ASSERT_NE(fn, nullptr);
                emu_test::expect_emulated_equals_cpu(c, node, [=] { fn(nabla_cuda_plan_get_rows(call), nullptr); },
                                                     0.0f, {emu_test::all_schedules()[n++ % 3]});
            }
        }
    }
    for (nabla_cuda_get_rows_kernel k : {nabla_cuda_get_rows_kernel::flat, nabla_cuda_get_rows_kernel::element,
                                         nabla_cuda_get_rows_kernel::convert_vec}) {
        EXPECT_TRUE(kernels.count((int) k)) << "kernel " << (int) k << " never planned";
    }
}

// GET_ROWS_BACK: each destination row the sum, in index order, of the gradient rows naming it (a
// row named twice, rows named by none); columns over a partial second block of 256.
TEST(CudaEmuRows, GetRowsBack) {
    ctx_ptr ctx = make_ctx(8);
    nabla_context * c = ctx.get();
    std::mt19937 rng(44);
    const int64_t ncols = 300, nrows_grad = 6, nrows_dst = 5;
    nabla_tensor * grad = nabla_new_tensor_2d(c, NABLA_TYPE_F32, ncols, nrows_grad);
    tarn_test::fill_uniform(grad, rng);
    nabla_tensor * rows = nabla_new_tensor_1d(c, NABLA_TYPE_I32, nrows_grad);
    const int32_t at[6] = {3, 0, 3, 4, 0, 3};
    std::memcpy(rows->data, at, sizeof(at));
    nabla_tensor * node =
        tarn_test::make_node(c, NABLA_OP_GET_ROWS_BACK, NABLA_TYPE_F32, {ncols, nrows_dst}, {grad, rows});
    emu_test::expect_emulated_equals_cpu(
        c, node,
        [=] {
            get_rows_back_cuda((const float *) grad->data, (const int32_t *) rows->data, (float *) node->data,
                               nabla_cuda_plan_get_rows_back(node), nullptr);
        },
        0.0f);
}

// SET_ROWS: the planned launcher of the (source, index, destination) triple.
TEST(CudaEmuRows, SetRowsEveryTriple) {
    const nabla_type dst_types[] = {NABLA_TYPE_F32,  NABLA_TYPE_F16,   NABLA_TYPE_BF16, NABLA_TYPE_F8_E4M3,
                                    NABLA_TYPE_Q4_0, NABLA_TYPE_Q4_1,  NABLA_TYPE_Q5_0, NABLA_TYPE_Q5_1,
                                    NABLA_TYPE_Q8_0, NABLA_TYPE_IQ4_NL};
    struct triple {
        nabla_type src, idx, dst;
    };
    std::vector<triple> triples;
    for (nabla_type src : {NABLA_TYPE_F32, NABLA_TYPE_BF16}) {
        for (nabla_type idx : {NABLA_TYPE_I32, NABLA_TYPE_I64}) {
            for (nabla_type dst : dst_types) {
                triples.push_back({src, idx, dst});
            }
        }
    }
    triples.push_back({NABLA_TYPE_F16, NABLA_TYPE_I32, NABLA_TYPE_F16});
    triples.push_back({NABLA_TYPE_F16, NABLA_TYPE_I64, NABLA_TYPE_F16});
    int n = 0;
    for (const triple & t : triples) {
        SCOPED_TRACE(std::string(nabla_type_name(t.src)) + " rows, " + nabla_type_name(t.idx) + " indices into " +
                     nabla_type_name(t.dst));
        ctx_ptr ctx = make_ctx(16);
        nabla_context * c = ctx.get();
        std::mt19937 rng(42);
        const int64_t ne0 = 64;
        nabla_tensor * dst = nabla_new_tensor_3d(c, t.dst, ne0, 6, 2);
        fill_table(dst, rng);
        nabla_tensor * rows = nabla_new_tensor_3d(c, t.src, ne0, 3, 2);
        tarn_test::fill_uniform(rows, rng);
        nabla_tensor * ids = nabla_new_tensor_2d(c, t.idx, 3, 2);
        const int64_t at[6] = {5, 0, 2, 1, 4, 3};
        for (int i = 0; i < 6; ++i) {
            if (t.idx == NABLA_TYPE_I64) {
                ((int64_t *) ids->data)[i] = at[i];
            } else {
                ((int32_t *) ids->data)[i] = (int32_t) at[i];
            }
        }
        nabla_tensor * node = nabla_set_rows(c, dst, rows, ids);
        // the rows the scatter leaves alone must keep their bytes: both runs start from the same table
        std::vector<uint8_t> table((const uint8_t *) dst->data, (const uint8_t *) dst->data + nabla_nbytes(dst));
        const std::vector<std::vector<uint8_t>> runs =
            emu_test::emulate(dst->data, nabla_nbytes(dst),
                              [=] {
                                  std::memcpy(dst->data, table.data(), table.size());
                                  const nabla_cuda_set_rows_plan p = nabla_cuda_plan_set_rows(node);
                                  ASSERT_TRUE(p.launch);
                                  p.fn(p, nullptr);
                              },
                              {emu_test::all_schedules()[n++ % 3]});
        std::memcpy(dst->data, table.data(), table.size());
        tarn_test::cpu_compute(c, node);
        if (nabla_is_quantized(t.dst)) {
            // the kernel's and the CPU's quantizers may round a block's scale apart: compare values
            std::vector<float> want(nabla_nelements(dst)), got(nabla_nelements(dst));
            const nabla_type_traits * tr = nabla_get_type_traits(t.dst);
            tr->to_float(dst->data, want.data(), nabla_nelements(dst));
            tr->to_float(runs[0].data(), got.data(), nabla_nelements(dst));
            tarn_test::expect_close(NABLA_TYPE_F32, want.data(), got.data(), (int64_t) want.size(), 0.15f);
        } else {
            EXPECT_EQ(0, std::memcmp(runs[0].data(), dst->data, nabla_nbytes(dst)));
        }
    }
}

}   // namespace
