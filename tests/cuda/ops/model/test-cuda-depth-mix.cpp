// Depth mixing without a GPU, on CUSTOM nodes made by nabla_depth_mix: the predicate (and with it
// the device's support answer), the value count and summation order, eps from the user-data word,
// the query strides, the vector width by alignment, the instance table, and the kernel's weights
// and weighted sums run on the host against the CPU backend.
#include "base/nabla-impl.h"
#include "cuda-test-support.h"
#include "nabla-custom.h"
#include "backend/cuda-support.h"
#include "ops/model/cuda-depth-mix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <vector>

namespace {

// Only the fields set here are non-zero, so the support answer in Predicate rests on fixed values
// and needs no GPU.
nabla_cuda_device_entry device() {
    nabla_cuda_device_entry d = {};
    d.cc = 890;
    d.nsm = 64;
    d.warp_size = 32;
    return d;
}

// The shape of one node: the query is E x Q x Tq, cur and each block are E x T, and the result is
// E x Q x T. The defaults give a small node that the predicate accepts, so a test changes only the
// field it is about.
struct mix {
    int64_t E = 64, T = 3, Q = 2, Tq = 1;   // Tq: tokens of the query (1 or T)
    int n_blocks = 2;
    float eps = 1e-6f;
};

// The node keeps the query in src[0], cur in src[1] and the blocks from src[2] on. `values` is
// filled in another order, blocks first and cur last, so values.back() is cur even with no blocks.
nabla_tensor * depth_mix_node(nabla_context * c, const mix & m, std::vector<nabla_tensor *> * values = nullptr) {
    nabla_tensor * query = nabla_new_tensor_3d(c, NABLA_TYPE_F32, m.E, m.Q, m.Tq);
    nabla_tensor * cur = nabla_new_tensor_2d(c, NABLA_TYPE_F32, m.E, m.T);
    std::vector<nabla_tensor *> blocks;
    for (int b = 0; b < m.n_blocks; ++b) {
        blocks.push_back(nabla_new_tensor_2d(c, NABLA_TYPE_F32, m.E, m.T));
    }
    if (values != nullptr) {
        *values = blocks;
        values->push_back(cur);
    }
    return nabla_depth_mix(c, query, cur, blocks.data(), m.n_blocks, m.eps);
}

// Every tensor of the node at its own 16-byte aligned fake address.
nabla_tensor * placed(nabla_tensor * node) {
    // Sources are 1 MiB apart: the node at 0x100000, the query at 0x200000, cur at 0x300000, then
    // the blocks. The addresses have no memory behind them, so a placed node may be planned but
    // not computed. The walk stops at the first null source, so a source must be nulled after
    // placing if those behind it are to have addresses.
    uintptr_t at = 0x100000;
    tarn_test::fake_data(node, at);
    for (int i = 0; i < NABLA_MAX_SRC && node->src[i] != nullptr; ++i) {
        at += 0x100000;
        tarn_test::fake_data(node->src[i], at);
    }
    return node;
}

TEST(CudaDepthMix, Predicate) {
    struct row {
        const char * name;
        mix m;
        // Applied to the finished node, so each row breaks a single condition of an otherwise
        // accepted node; null leaves the node as built.
        void (*edit)(nabla_context * c, nabla_tensor * node);
        bool accepted;
    };
    auto q_rows = [](int64_t q) {
        mix m;
        m.Q = q;
        return m;
    };
    const row rows[] = {
        {"Q 1", q_rows(1), nullptr, true},
        {"Q 2", q_rows(2), nullptr, true},
        {"Q 3", q_rows(3), nullptr, true},
        {"Q 4", q_rows(4), nullptr, true},
        {"Q 5", q_rows(5), nullptr, false},
        {"an f16 query", mix(),
         [](nabla_context * c, nabla_tensor * node) {
             node->src[0] = nabla_new_tensor_3d(c, NABLA_TYPE_F16, node->ne[0], node->ne[1], 1);
         },
         false},
        {"a block with a non-unit element stride", mix(),
         [](nabla_context * c, nabla_tensor * node) {
             // The transpose has the expected E x T shape, but its neighbouring elements lie T
             // floats apart (3 * 4 = 12 bytes here), so only the element stride can cause the
             // rejection.
             node->src[3] = nabla_transpose(c, nabla_new_tensor_2d(c, NABLA_TYPE_F32, node->ne[2], node->ne[0]));
         },
         false},
        {"cur with a non-unit element stride", mix(),
         [](nabla_context * c, nabla_tensor * node) {
             node->src[1] = nabla_transpose(c, nabla_new_tensor_2d(c, NABLA_TYPE_F32, node->ne[2], node->ne[0]));
         },
         false},
        {"a strided block after a null source is not counted", mix(),
         [](nabla_context * c, nabla_tensor * node) {
             // With src[2] null the list of blocks is already over, so the strided tensor in
             // src[3] is never looked at and the node counts as one with no blocks.
             node->src[2] = nullptr;
             node->src[3] = nabla_transpose(c, nabla_new_tensor_2d(c, NABLA_TYPE_F32, node->ne[2], node->ne[0]));
         },
         true},
        {"another callback", mix(),
         [](nabla_context *, nabla_tensor * node) {
             // The callback pointer sits at parameter index 0, and it is what tells this node from
             // other CUSTOM nodes.
             nabla_set_op_params_ptr(node, 0, (const void *) nabla_kq_mask_rel_pos_compute);
         },
         false},
        {"not CUSTOM", mix(), [](nabla_context *, nabla_tensor * node) { node->op = NABLA_OP_MAP_CUSTOM1; }, false},
        {"a non-contiguous node", mix(),
         [](nabla_context *, nabla_tensor * node) { node->nb[1] = node->nb[1] * 2, node->nb[2] = node->nb[2] * 2; },
         false},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        auto ctx = tarn_test::make_ctx(1, true);
        nabla_tensor * node = depth_mix_node(ctx.get(), r.m);
        if (r.edit != nullptr) {
            r.edit(ctx.get(), node);
        }
        EXPECT_EQ(nabla_cuda_is_depth_mix(node), r.accepted);
        // what the scheduler asks: a rejected node stays on the CPU
        EXPECT_EQ(nabla_cuda_supports_op(device(), 0, node), r.accepted);
    }
}

TEST(CudaDepthMix, ValuesInSummationOrder) {
    struct row {
        const char * name;
        int n_blocks;
        // Zero can mean "none" because src[0] is the query. Index 3 is the second block, so of
        // four blocks only the one in src[2] is still counted.
        int null_at;   // source index set to null (0: none)
        int want_n;
    };
    const row rows[] = {
        {"no blocks", 0, 0, 0},
        {"three blocks", 3, 0, 3},
        {"seven blocks", 7, 0, 7},
        {"a null source between blocks ends the count", 4, 3, 1},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        auto ctx = tarn_test::make_ctx(1, true);
        mix m;
        m.n_blocks = r.n_blocks;
        std::vector<nabla_tensor *> values;   // blocks in order, then cur
        nabla_tensor * node = placed(depth_mix_node(ctx.get(), m, &values));
        if (r.null_at != 0) {
            // Done after placing, so the blocks behind the gap keep their addresses; a plan that
            // counted past the gap would show them as extra rows.
            node->src[r.null_at] = nullptr;
        }
        EXPECT_EQ(nabla_cuda_depth_mix_blocks(node), r.want_n);
        const nabla_cuda_depth_mix_plan p = nabla_cuda_plan_depth_mix(node);
        // V counts cur as well as the blocks. This has to be an ASSERT, since the checks below
        // index the rows by these counts.
        ASSERT_EQ(p.V, r.want_n + 1);
        // With three blocks, rows 0, 1 and 2 are values[2], values[1] and values[0], and row 3 is
        // cur.
        for (int j = 0; j < r.want_n; ++j) {   // the last block first
            EXPECT_EQ(p.rows.row_ptr[j], values[(size_t) (r.want_n - 1 - j)]->data) << j;
            EXPECT_EQ(p.rows.row_stride[j], m.E);
        }
        EXPECT_EQ(p.rows.row_ptr[r.want_n], values.back()->data);   // cur last
        // Slots past V must be cleared, not left unset.
        for (int j = p.V; j < NABLA_CUDA_DEPTH_MIX_MAX_VALUES; ++j) {
            EXPECT_EQ(p.rows.row_ptr[j], nullptr);
            EXPECT_EQ(p.rows.row_stride[j], 0);
        }
    }
}

TEST(CudaDepthMix, ScalarsStridesAndGeometry) {
    auto ctx = tarn_test::make_ctx(1, true);
    mix m;
    m.E = 100, m.T = 5, m.Q = 3, m.eps = 0.25f;
    nabla_tensor * shared = placed(depth_mix_node(ctx.get(), m));
    const nabla_cuda_depth_mix_plan p = nabla_cuda_plan_depth_mix(shared);
    EXPECT_EQ(p.eps, 0.25f);   // the low 32 bits of the user-data word
    EXPECT_EQ(p.scale, 1.0f / sqrtf(100.0f));
    EXPECT_EQ(p.E, 100);
    EXPECT_EQ(p.Q, 3);
    // Plan strides count floats, not bytes: rows of E = 100 floats are 100 apart.
    EXPECT_EQ(p.query_row_stride, 100);
    EXPECT_EQ(p.query_token_stride, 0);   // query ne2 1: every token shares its rows
    // One thread block per token, so the grid follows T = 5.
    EXPECT_EQ(p.grid.x, 5u);
    EXPECT_EQ(p.block.x, 512u);
    EXPECT_EQ(p.dst, shared->data);

    m.Tq = m.T;
    const nabla_cuda_depth_mix_plan per_token = nabla_cuda_plan_depth_mix(placed(depth_mix_node(ctx.get(), m)));
    // One token of the query is Q * E = 3 * 100 floats.
    EXPECT_EQ(per_token.query_token_stride, 300);

    // the high half of the word does not reach eps
    nabla_tensor * high = depth_mix_node(ctx.get(), m);
    uint32_t bits;
    const float eps = 0.5f;
    memcpy(&bits, &eps, sizeof(bits));
    // The user-data word is at parameter index 4. The cast to uintptr_t must come before the
    // shift, because shifting a 32-bit value by 32 is undefined.
    nabla_set_op_params_ptr(high, 4, (const void *) (((uintptr_t) 0xABCDu << 32) | bits));
    EXPECT_EQ(nabla_cuda_depth_mix_eps(high), 0.5f);
}

TEST(CudaDepthMix, VectorWidth) {
    struct row {
        const char * name;
        int64_t E;
        uintptr_t cur_offset;   // bytes added to cur's address
        int want;
    };
    // Width 4 needs E to be a multiple of four and every row to start on a 16-byte boundary. 4098
    // leaves a remainder of 2, and the last row shifts only cur's address, so each condition fails
    // alone.
    const row rows[] = {
        {"E 4096, 16-byte aligned rows", 4096, 0, 4},
        {"E 4098", 4098, 0, 1},
        {"a 4-byte aligned row start", 4096, 4, 1},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        auto ctx = tarn_test::make_ctx(1, true);
        mix m;
        m.E = r.E;
        nabla_tensor * node = placed(depth_mix_node(ctx.get(), m));
        node->src[1]->data = (char *) node->src[1]->data + r.cur_offset;
        const nabla_cuda_depth_mix_plan p = nabla_cuda_plan_depth_mix(node);
        EXPECT_EQ(p.width, r.want);
    }
    // a query row stride that is not a multiple of four floats
    auto ctx = tarn_test::make_ctx(1, true);
    mix m;
    m.E = 4096;
    nabla_tensor * node = placed(depth_mix_node(ctx.get(), m));
    // The view is 4096 wide over rows of 4098 floats, or 16392 bytes. That is 8 more than a
    // multiple of 16, so the second query row is misaligned although E and the first row would
    // allow width 4.
    nabla_tensor * wide = nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_F32, 4098, m.Q);
    node->src[0] = tarn_test::fake_data(nabla_view_2d(ctx.get(), wide, 4096, m.Q, wide->nb[1], 0), 0x900000);
    EXPECT_EQ(nabla_cuda_plan_depth_mix(node).width, 1);
}

TEST(CudaDepthMix, InstanceTable) {
    // The set drops duplicates, so a size of 8 proves that the four row counts and two widths each
    // have their own function. Null is checked apart, since it could be one of eight distinct
    // entries.
    std::set<nabla_cuda_depth_mix_launch_fn> seen;
    for (int q = 1; q <= 4; ++q) {
        for (int w : {1, 4}) {
            seen.insert(nabla_cuda_depth_mix_instance(q, w));
        }
    }
    EXPECT_EQ(seen.size(), 8u);
    EXPECT_EQ(seen.count(nullptr), 0u);
    // Five query rows have no instance, which matches the predicate's refusal of Q 5.
    tarn_test::expect_fatal([] { nabla_cuda_depth_mix_instance(5, 1); }, "fatal error");
}

// The kernel's phases on the host: per value the sum of squares and the dots with each query row,
// then the weights from nabla_cuda_depth_mix_weights and the weighted sums in row order.
std::vector<float> host_depth_mix(const nabla_tensor * node) {
    const nabla_cuda_depth_mix_plan p = nabla_cuda_plan_depth_mix(node);
    const int64_t T = node->ne[2];
    std::vector<float> out((size_t) (p.E * p.Q * T));
    for (int64_t t = 0; t < T; ++t) {
        // Each value owns 1 + Q entries: its sum of squares, then one dot per query row. With Q =
        // 2, the dot of value 1 with query row 1 is at 1 * 3 + 2 = 5.
        std::vector<float> sums((size_t) (p.V * (1 + p.Q)));
        for (int j = 0; j < p.V; ++j) {
            const float * v = p.rows.row_ptr[j] + t * p.rows.row_stride[j];
            for (int s = 0; s <= p.Q; ++s) {
                // s = 0 multiplies the value by itself; s >= 1 takes query row s - 1. A token
                // stride of 0 makes all tokens read the same query rows.
                const float * other = s == 0 ? v : p.query + t * p.query_token_stride + (s - 1) * p.query_row_stride;
                float acc = 0.0f;
                for (int k = 0; k < p.E; ++k) {
                    acc = fmaf(other[k], v[k], acc);
                }
                sums[(size_t) (j * (1 + p.Q) + s)] = acc;
            }
        }
        std::vector<float> w((size_t) (p.V * p.Q));
        for (int q = 0; q < p.Q; ++q) {
            // Statistics of successive values are 1 + Q apart, while their weights are written Q
            // apart starting at q, which gives the w[j * Q + q] read below.
            nabla_cuda_depth_mix_weights(p.V, sums.data(), sums.data() + 1 + q, 1 + p.Q, (float) p.E, p.eps, p.scale,
                                         w.data() + q, p.Q);
        }
        for (int q = 0; q < p.Q; ++q) {
            for (int k = 0; k < p.E; ++k) {
                float acc = 0.0f;
                for (int j = 0; j < p.V; ++j) {
                    // Rows are added from the last block to cur. Float addition depends on order,
                    // so changing the loop can change the low bits of the result.
                    acc = fmaf(w[(size_t) (j * p.Q + q)], p.rows.row_ptr[j][t * p.rows.row_stride[j] + k], acc);
                }
                out[(size_t) ((t * p.Q + q) * p.E + k)] = acc;
            }
        }
    }
    return out;
}

TEST(CudaDepthMix, HostPhasesMatchCpu) {
    struct row {
        const char * name;
        mix m;
    };
    mix shared;
    shared.E = 24, shared.T = 3, shared.Q = 2, shared.n_blocks = 3, shared.eps = 1e-5f;
    // Copied from `shared`, so T stays 3 and Tq = 3 means one set of query rows for each token.
    mix per_token = shared;
    per_token.Tq = 3, per_token.Q = 4, per_token.n_blocks = 1;
    mix alone = shared;
    alone.n_blocks = 0, alone.Q = 1;
    const row rows[] = {{"shared query, three blocks", shared},
                        {"per-token query, one block", per_token},
                        {"no blocks: cur over its RMS", alone}};
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        auto ctx = tarn_test::make_ctx(4);
        nabla_tensor * node = depth_mix_node(ctx.get(), r.m);
        // Reseeded for every row, so a case gets the same inputs whichever cases run before it.
        std::mt19937 rng(11);
        for (int i = 0; i < NABLA_MAX_SRC && node->src[i] != nullptr; ++i) {
            tarn_test::fill_uniform(node->src[i], rng, -2.0f, 2.0f);
        }
        // The CPU result stays in the node as the reference, and the host phases then run on the
        // same inputs.
        tarn_test::cpu_compute(ctx.get(), node);
        const std::vector<float> got = host_depth_mix(node);
        tarn_test::expect_close(node, got.data(), 2e-5f);
    }
}

TEST(CudaDepthMix, EqualScoresGiveEqualWeights) {
    // four values with equal statistics: every weight is inv / 4
    const float sums[] = {8.0f, 2.0f, 8.0f, 2.0f, 8.0f, 2.0f, 8.0f, 2.0f};   // (ss, d) per value
    float w[4];
    // The mean square is 8 / 2 = 4 and eps is 0, so inv is 0.5. Equal scores stay equal under any
    // scale, which leaves each weight at 0.125.
    nabla_cuda_depth_mix_weights(4, sums, sums + 1, 2, 2.0f, 0.0f, 0.5f, w, 1);
    for (float x : w) {
        EXPECT_FLOAT_EQ(x, 0.25f * 0.5f);   // inv = 1 / sqrt(8 / 2)
    }
}

}   // namespace
