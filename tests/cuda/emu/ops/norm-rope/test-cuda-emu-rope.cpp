// The rotary-embedding kernels on the emulator against the CPU backend: the normal, NeoX,
// multi-section (MROPE and interleaved IMROPE) and vision modes in every (source, destination)
// type pair of the launcher table, forward and backward, with and without frequency factors, with
// partly rotated rows and YaRN extrapolation; the rotation stored straight into f16 rows of a
// following SET_ROWS, as the fusion matcher takes it; and the fused RMS norm, weight multiply and
// rotation at both block sizes, normal and NeoX, into its own rows and into f16 SET_ROWS rows, also
// on grids of fewer blocks than tokens.
#include "base/nabla-impl.h"
#include "family-test.h"
#include "fusion/cuda-fusion.h"
#include "ops/norm-rope/cuda-rope-plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

namespace {

using tarn_test::ctx_ptr;
using tarn_test::make_ctx;

float tolerance(nabla_type t) { return t == NABLA_TYPE_BF16 ? 1.6e-2f : t == NABLA_TYPE_F16 ? 2e-3f : 2e-4f; }

struct mode_row {
    const char * name;
    int mode;
    bool multi;   // positions of four streams and sections
};
const mode_row modes[] = {
    {"normal", 0, false},
    {"neox", NABLA_ROPE_TYPE_NEOX, false},
    {"mrope", NABLA_ROPE_TYPE_MROPE, true},
    {"imrope", NABLA_ROPE_TYPE_IMROPE, true},
    {"vision", NABLA_ROPE_TYPE_VISION, true},
};

// Rows x of type ([head, heads, tokens]) from rng and their positions: one a token, four with multi
// (the sections' streams), (i * step) % mod so that they repeat and are not in order.
void rope_inputs(nabla_context * c, nabla_type type, const std::array<int64_t, 3> & ne, bool multi, int step, int mod,
                 std::mt19937 & rng, nabla_tensor ** x, nabla_tensor ** pos) {
    *x = nabla_new_tensor_3d(c, type, ne[0], ne[1], ne[2]);
    tarn_test::fill_uniform(*x, rng);
    *pos = nabla_new_tensor_1d(c, NABLA_TYPE_I32, multi ? 4 * ne[2] : ne[2]);
    for (int64_t i = 0; i < (*pos)->ne[0]; ++i) {
        ((int32_t *) (*pos)->data)[i] = (int32_t) ((i * step) % mod);
    }
}

struct pair_row {
    nabla_type src, dst;
};

TEST(CudaEmuRope, EveryModeAndTypePair) {
    const pair_row pairs[] = {
        {NABLA_TYPE_F32, NABLA_TYPE_F32}, {NABLA_TYPE_F16, NABLA_TYPE_F16}, {NABLA_TYPE_BF16, NABLA_TYPE_BF16}};
    int n = 0;
    for (const mode_row & m : modes) {
        for (const pair_row & tp : pairs) {
            for (int variant = 0; variant < 3; ++variant) {   // forward, with factors, backward
                SCOPED_TRACE(std::string(m.name) + " " + nabla_type_name(tp.src) + " variant " +
                             std::to_string(variant));
                ctx_ptr ctx = make_ctx(16);
                nabla_context * c = ctx.get();
                std::mt19937 rng(91);
                const int64_t head = 40, nhead = 3, ntok = 5;
                nabla_tensor * x = nullptr;
                nabla_tensor * pos = nullptr;
                rope_inputs(c, tp.src, {head, nhead, ntok}, m.multi, 7, 23, rng, &x, &pos);
                const int n_dims = m.mode == NABLA_ROPE_TYPE_VISION ? head / 2 : variant == 1 ? head : 32;
                nabla_tensor * ff = nullptr;
                if (variant == 1) {
                    // one factor a rotated pair: n_dims / 2 of them, n_dims in the vision mode
                    ff = nabla_new_tensor_1d(c, NABLA_TYPE_F32, m.mode == NABLA_ROPE_TYPE_VISION ? n_dims : n_dims / 2);
                    tarn_test::fill_uniform(ff, rng, 0.5f, 4.0f);
                }
                // the vision mode's two streams share the n_dims / 2 rotated pairs
                const int multi_sections[4] = {4, 6, 6, 4}, vision_sections[4] = {5, 5, 0, 0};
                const int * sections = m.mode == NABLA_ROPE_TYPE_VISION ? vision_sections : multi_sections;
                nabla_tensor * node = nullptr;
                // YaRN: extrapolation beyond an original context of 16
                const float ext = variant == 2 ? 0.0f : 1.0f;
                if (variant == 2) {
                    node = m.multi ? nullptr
                                   : nabla_rope_ext_back(c, x, pos, ff, n_dims, m.mode, 16, 10000.0f, 0.5f, ext, 1.0f,
                                                         32.0f, 1.0f);
                    if (node == nullptr) {
                        continue;   // the multi-section modes have no backward builder
                    }
                } else if (m.multi) {
                    node = nabla_rope_multi(c, x, pos, ff, n_dims, sections, m.mode, 16, 10000.0f, 0.5f, ext, 1.0f,
                                            32.0f, 1.0f);
                } else {
                    node = nabla_rope_ext(c, x, pos, ff, n_dims, m.mode, 16, 10000.0f, 0.5f, ext, 1.0f, 32.0f, 1.0f);
                }
                const bool forward = variant != 2;
                emu_test::expect_emulated_equals_cpu(c, node,
                                                     [=] {
                                                         const nabla_cuda_rope_plan p =
                                                             nabla_cuda_plan_rope(node, nullptr, forward);
                                                         ASSERT_NE(p.fn, nullptr);
                                                         p.fn(p, nullptr);
                                                     },
                                                     tolerance(tp.dst), {emu_test::all_schedules()[n++ % 3]});
            }
        }
    }
}

// The graph of rotated rows stored into a cache: ROPE, a VIEW of its rows as one row a token, and
// SET_ROWS into an f16 cache at i64 slots; the three nodes as the fusion matcher takes them.
struct rope_store {
    nabla_tensor * rope = nullptr;
    nabla_tensor * view = nullptr;
    nabla_tensor * set_rows = nullptr;
};
rope_store store_rows(nabla_context * c, nabla_tensor * rope, std::mt19937 & rng) {
    rope_store st;
    st.rope = rope;
    const int64_t width = rope->ne[0] * rope->ne[1], ntok = rope->ne[2];
    st.view = nabla_view_2d(c, rope, width, ntok, rope->nb[2], 0);
    nabla_tensor * cache = nabla_new_tensor_2d(c, NABLA_TYPE_F16, width, 2 * ntok + 1);
    tarn_test::fill_uniform(cache, rng);
    nabla_tensor * slots = nabla_new_tensor_1d(c, NABLA_TYPE_I64, ntok);
    for (int64_t t = 0; t < ntok; ++t) {
        ((int64_t *) slots->data)[t] = 2 * (ntok - t);   // reversed, skipping slots
    }
    st.set_rows = nabla_set_rows(c, cache, st.view, slots);
    return st;
}

// The fusion matcher's run test over the three nodes of a store: one chain, and the pattern's own.
void expect_matched_store(nabla_context * c, const rope_store & st) {
    nabla_cgraph * g = emu_test::graph_of(c, {st.set_rows});
    const nabla_op ops[3] = {NABLA_OP_ROPE, NABLA_OP_VIEW, NABLA_OP_SET_ROWS};
    const int i = emu_test::at(g, st.rope), out = i + 2;
    EXPECT_TRUE(nabla_subgraph_fusable_at(g, i, 3, ops, &out, 1));
    EXPECT_TRUE(nabla_cuda_rope_view_set_rows_ok(st.rope, st.view, st.set_rows));
}

// ROPE into SET_ROWS rows: the f32 -> f16 and bf16 -> f16 pairs of each kernel the fused store
// reaches, the destination the cache's.
TEST(CudaEmuRope, StoredIntoHalfRows) {
    const struct {
        const char * name;
        int mode;
        bool multi;
        nabla_type src;
    } rows[] = {
        {"normal, f32", 0, false, NABLA_TYPE_F32},
        {"normal, bf16", 0, false, NABLA_TYPE_BF16},
        {"neox, f32", NABLA_ROPE_TYPE_NEOX, false, NABLA_TYPE_F32},
        {"neox, bf16", NABLA_ROPE_TYPE_NEOX, false, NABLA_TYPE_BF16},
        {"mrope, f32", NABLA_ROPE_TYPE_MROPE, true, NABLA_TYPE_F32},
        {"imrope, bf16", NABLA_ROPE_TYPE_IMROPE, true, NABLA_TYPE_BF16},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        ctx_ptr ctx = make_ctx(8);
        nabla_context * c = ctx.get();
        std::mt19937 rng(93);
        nabla_tensor * x = nullptr;
        nabla_tensor * pos = nullptr;
        rope_inputs(c, r.src, {40, 3, 4}, r.multi, 5, 17, rng, &x, &pos);
        const int sections[4] = {4, 6, 6, 4};
        nabla_tensor * rope =
            r.multi ? nabla_rope_multi(c, x, pos, nullptr, 32, sections, r.mode, 16, 10000.0f, 1.0f, 0.0f, 1.0f, 32.0f,
                                       1.0f)
                    : nabla_rope_ext(c, x, pos, nullptr, 32, r.mode, 16, 10000.0f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
        const rope_store st = store_rows(c, rope, rng);
        expect_matched_store(c, st);
        emu_test::expect_emulated_equals_cpu(
            c, st.set_rows,
            [=] {
                const nabla_cuda_rope_plan p = nabla_cuda_plan_rope(st.rope, st.set_rows, true);
                EXPECT_EQ(p.dst_type, NABLA_TYPE_F16);
                ASSERT_NE(p.fn, nullptr);
                p.fn(p, nullptr);
            },
            // the CPU rounds a bf16 rotation to bf16 before the store converts it to f16; the fused
            // store rounds once, to f16
            tolerance(r.src == NABLA_TYPE_BF16 ? NABLA_TYPE_BF16 : NABLA_TYPE_F16));
    }
}

// RMS_NORM, MUL, ROPE in one kernel (256 threads below 1024 columns, else 1024), into the rope's
// rows or stored into f16 SET_ROWS rows; on a grid of at most max_y blocks along y (the planner
// clamps it at 65535), each block walking the tokens beyond it.
void run_norm_mul_rope(int64_t head, int64_t ntok, int mode, bool store, uint32_t max_y,
                       const std::vector<nabla_emu::schedule> & schedules = emu_test::all_schedules()) {
    ctx_ptr ctx = make_ctx(32);
    nabla_context * c = ctx.get();
    std::mt19937 rng(92);
    const int64_t nhead = 2;
    nabla_tensor * x = nabla_new_tensor_3d(c, NABLA_TYPE_F32, head, nhead, ntok);
    tarn_test::fill_uniform(x, rng);
    nabla_tensor * w = nabla_new_tensor_1d(c, NABLA_TYPE_F32, head);
    tarn_test::fill_uniform(w, rng);
    nabla_tensor * pos = nabla_new_tensor_1d(c, NABLA_TYPE_I32, ntok);
    for (int64_t i = 0; i < ntok; ++i) {
        ((int32_t *) pos->data)[i] = (int32_t) (3 * i + 1);
    }
    nabla_tensor * n = nabla_rms_norm(c, x, 1e-6f);
    nabla_tensor * m = nabla_mul(c, n, w);
    nabla_tensor * r = nabla_rope_ext(c, m, pos, nullptr, (int) head, mode, 0, 10000.0f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
    rope_store st;
    if (store) {
        st = store_rows(c, r, rng);
        expect_matched_store(c, st);
    }
    nabla_tensor * out = store ? st.set_rows : r;
    emu_test::expect_emulated_equals_cpu(
        c, out,
        [=] {
            nabla_cuda_norm_rope_plan p =
                nabla_cuda_plan_fused_rms_norm_mul_rope(n, m, r, store ? st.set_rows : nullptr);
            EXPECT_EQ(p.block, head < 1024 ? 256 : 1024);
            EXPECT_EQ(p.half, store);
            p.grid.y = std::min(p.grid.y, max_y);
            p.fn(p, nullptr);
        },
        store ? tolerance(NABLA_TYPE_F16) : 1e-4f, schedules);
}

TEST(CudaEmuRope, FusedNormMulRope) {
    for (int64_t head : {64, 1024}) {
        for (int mode : {0, NABLA_ROPE_TYPE_NEOX}) {
            for (bool store : {false, true}) {
                SCOPED_TRACE(std::to_string(head) + " columns, mode " + std::to_string(mode) +
                             (store ? ", stored" : ""));
                run_norm_mul_rope(head, 3, mode, store, 65535);
            }
        }
    }
}

// The fused kernel's blocks each walking several tokens: its block sums share slots from one row to
// the next.
TEST(CudaEmuRope, FusedNormMulRopeBlocksWalkTokens) {
    const struct {
        const char * name;
        int64_t head, ntok;
        int mode;
        bool store;
        uint32_t max_y;
    } rows[] = {
        {"256 threads, a block for all tokens", 512, 3, 0, false, 1},
        {"1024 threads, neox, stored, three tokens a block", 1024, 5, NABLA_ROPE_TYPE_NEOX, true, 2},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        run_norm_mul_rope(r.head, r.ntok, r.mode, r.store, r.max_y, emu_test::schedules_and_warps());
    }
}

}   // namespace
