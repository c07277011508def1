// The CUDA recurrent linear attention without a GPU: RWKV_WKV6, GATED_LINEAR_ATTN and RWKV_WKV7
// checks and kernel choice (the one-token warp-row kernel), every thread's token steps run on the
// host against the CPU backend (also for token counts that do not split into the sequences), and
// every kernel a plan names resolved to a built one.
#include "cuda-test-support.h"
#include "ops/recurrent/cuda-wkv-kernels.h"
#include "ops/recurrent/cuda-wkv-threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

using tarn_test::assert_text;
using tarn_test::expect_fatal;

// A node of op with head size N, H heads, T tokens and B sequences; every source a fresh tensor.
struct wkv_node {
    tarn_test::ctx_ptr ctx;
    std::vector<nabla_tensor *> src;
    nabla_tensor * out = nullptr;

    wkv_node(nabla_op op, int64_t N, int64_t H, int64_t T, int64_t B, bool alloc,
             nabla_type state_type = NABLA_TYPE_F32) :
        ctx(tarn_test::make_ctx(alloc ? 64 : 4, !alloc)) {
        nabla_context * c = ctx.get();
        auto vec = [&] { return nabla_new_tensor_3d(c, NABLA_TYPE_F32, N, H, T); };
        // The state holds one N by N block per head, N * N * H values per sequence, and goes in as
        // the last source: index 5, 4 or 6 by op. Its separate type lets a test build a node whose
        // state is not F32.
        nabla_tensor * state = nabla_new_tensor_2d(c, state_type, N * N * H, B);
        switch (op) {
            case NABLA_OP_RWKV_WKV6: {
                src = {vec(), vec(), vec(), nabla_new_tensor_2d(c, NABLA_TYPE_F32, N, H), vec(), state};
                out = nabla_rwkv_wkv6(c, src[0], src[1], src[2], src[3], src[4], src[5]);
                break;
            }
            case NABLA_OP_GATED_LINEAR_ATTN: {
                src = {vec(), vec(), vec(), vec(), state};
                out = nabla_gated_linear_attn(c, src[0], src[1], src[2], src[3], src[4], 0.375f);
                break;
            }
            default: {
                src = {vec(), vec(), vec(), vec(), vec(), vec(), state};
                out = nabla_rwkv_wkv7(c, src[0], src[1], src[2], src[3], src[4], src[5], src[6]);
                break;
            }
        }
        // Record-only nodes get fake data pointers, which is enough for planning. The run tests
        // need alloc true, since the host threads read and write through data.
        if (!alloc) {
            tarn_test::fake_data(out);
        }
    }
};

const nabla_op k_ops[] = {NABLA_OP_RWKV_WKV6, NABLA_OP_GATED_LINEAR_ATTN, NABLA_OP_RWKV_WKV7};

TEST(CudaWkvPlan, Checks) {
    const struct {
        nabla_op op;
        const char * state_expr;
        const char * head_expr;
    } rows[] = {
        {NABLA_OP_RWKV_WKV6, "dst->src[5]->type == NABLA_TYPE_F32",
         "C / H == CUDA_WKV_BLOCK_SIZE || C / H == CUDA_WKV_BLOCK_SIZE * 2"},
        {NABLA_OP_GATED_LINEAR_ATTN, "dst->src[4]->type == NABLA_TYPE_F32", "C / H == 64 || C / H == 128"},
        {NABLA_OP_RWKV_WKV7, "dst->src[6]->type == NABLA_TYPE_F32",
         "C / H == CUDA_WKV_BLOCK_SIZE || C / H == CUDA_WKV_BLOCK_SIZE * 2"},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(nabla_op_name(r.op));
        // The sizes lie between 64 and 128, above 128 and below 64. Each bad node is checked
        // twice: planning must abort, while the support answer must merely be false.
        for (int64_t N : {96, 256, 32}) {
            wkv_node n(r.op, N, 2, 4, 2, false);
            expect_fatal([&] { nabla_cuda_plan_wkv(n.out); }, assert_text(r.head_expr));
            EXPECT_FALSE(nabla_cuda_wkv_supported(n.out));
        }
        wkv_node f16_state(r.op, 64, 2, 4, 2, false, NABLA_TYPE_F16);
        expect_fatal([&] { nabla_cuda_plan_wkv(f16_state.out); }, assert_text(r.state_expr));
        EXPECT_FALSE(nabla_cuda_wkv_supported(f16_state.out));
        wkv_node split(r.op, 64, 3, 4, 2, false);
        split.out->ne[0] = 200;   // 200 channels over 3 heads
        // 200 / 3 is 66 in integers, so the head size check would refuse this node too; the
        // expected text demands that divisibility is tested before it.
        expect_fatal([&] { nabla_cuda_plan_wkv(split.out); }, assert_text("C % H == 0"));
        EXPECT_FALSE(nabla_cuda_wkv_supported(split.out));
        wkv_node ok(r.op, 128, 2, 4, 2, false);
        EXPECT_TRUE(nabla_cuda_wkv_supported(ok.out));
    }
}

TEST(CudaWkvPlan, KernelAndGeometry) {
    // One token per sequence means T / B is 1 in integers, so 7 tokens over 4 sequences still take
    // the warp rows while 4 over 2 do not. grid.x is B * H for both kernels, 5 * 3 = 15 in the
    // first row. Warp rows add grid.y 16 with 4 warps per block, 16 * 4 = 64 state rows; per head
    // has a block of N threads.
    const struct {
        const char * name;
        nabla_op op;
        int64_t N, H, T, B;
        nabla_cuda_wkv_kernel kernel;
        dim3 grid, block;
    } rows[] = {
        {"WKV7 T = B, N 64: warp rows", NABLA_OP_RWKV_WKV7, 64, 3, 5, 5, nabla_cuda_wkv_kernel::warp_row,
         dim3(15, 16, 1), dim3(32, 4, 1)},
        {"WKV7 B <= T < 2 B, N 64: warp rows", NABLA_OP_RWKV_WKV7, 64, 2, 7, 4, nabla_cuda_wkv_kernel::warp_row,
         dim3(8, 16, 1), dim3(32, 4, 1)},
        {"WKV7 T = B, N 128: per head", NABLA_OP_RWKV_WKV7, 128, 3, 2, 2, nabla_cuda_wkv_kernel::per_head,
         dim3(6, 1, 1), dim3(128, 1, 1)},
        {"WKV7 T = 2 B, N 64: per head", NABLA_OP_RWKV_WKV7, 64, 2, 4, 2, nabla_cuda_wkv_kernel::per_head,
         dim3(4, 1, 1), dim3(64, 1, 1)},
        {"WKV6 T = B, N 64: per head", NABLA_OP_RWKV_WKV6, 64, 4, 1, 1, nabla_cuda_wkv_kernel::per_head, dim3(4, 1, 1),
         dim3(64, 1, 1)},
        {"GLA T = B, N 64: per head", NABLA_OP_GATED_LINEAR_ATTN, 64, 2, 3, 3, nabla_cuda_wkv_kernel::per_head,
         dim3(6, 1, 1), dim3(64, 1, 1)},
        {"GLA N 128", NABLA_OP_GATED_LINEAR_ATTN, 128, 5, 8, 2, nabla_cuda_wkv_kernel::per_head, dim3(10, 1, 1),
         dim3(128, 1, 1)},
    };
    std::set<const void *> kernels;
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        wkv_node n(r.op, r.N, r.H, r.T, r.B, false);
        const nabla_cuda_wkv_plan p = nabla_cuda_plan_wkv(n.out);
        EXPECT_EQ(p.B, r.B);
        EXPECT_EQ(p.T, r.T);
        EXPECT_EQ(p.H, r.H);
        EXPECT_EQ(p.C, r.N * r.H);
        EXPECT_EQ(p.N, r.N);
        EXPECT_EQ(p.kernel, r.kernel);
        EXPECT_EQ(p.grid.x, r.grid.x);
        EXPECT_EQ(p.grid.y, r.grid.y);
        EXPECT_EQ(p.grid.z, r.grid.z);
        EXPECT_EQ(p.block.x, r.block.x);
        EXPECT_EQ(p.block.y, r.block.y);
        EXPECT_EQ(p.block.z, r.block.z);
        if (r.op == NABLA_OP_GATED_LINEAR_ATTN) {
            EXPECT_EQ(p.scale, 0.375f);
        }
        EXPECT_NE(nabla_cuda_wkv_kernel_of(r.op, p), nullptr);
    }
    // 6 per-head instances and the warp-row one
    for (int N : {64, 128}) {
        kernels.insert(nabla_cuda_rwkv_wkv6_kernel(N));
        kernels.insert(nabla_cuda_gla_kernel(N));
        kernels.insert(nabla_cuda_rwkv_wkv7_kernel(N, false));
    }
    kernels.insert(nabla_cuda_rwkv_wkv7_kernel(64, true));
    // A kernel that is not built puts null into the set; without the erase, one missing kernel
    // would still leave seven entries.
    kernels.erase(nullptr);
    EXPECT_EQ(kernels.size(), 7u);
    // Warp rows exist for N 64 only, which is why the WKV7 row with N 128 and T = B plans per
    // head.
    EXPECT_EQ(nabla_cuda_rwkv_wkv7_kernel(128, true), nullptr);
}

// ---------------------------------------------------------------------------------------------
// every thread of the kernels on the host
// ---------------------------------------------------------------------------------------------

template <int N> void run_per_head(nabla_op op, const nabla_cuda_wkv_plan & p, const nabla_tensor * out) {
    auto src = [&](int i) { return (const float *) out->src[i]->data; };
    const int state_i = op == NABLA_OP_RWKV_WKV6 ? 5 : op == NABLA_OP_GATED_LINEAR_ATTN ? 4 : 6;
    const float * s0 = src(state_i);
    float * dst = (float *) out->data;
    // Integer division: 3 tokens over 2 sequences give 1 each, and the third token is never
    // visited.
    const int per = p.T / p.B;
    for (int b = 0; b < p.B; ++b) {
        for (int h = 0; h < p.H; ++h) {
            const int64_t blk = (int64_t) (b * p.H + h) * N * N;
            for (int j = 0; j < N; ++j) {
                // WKV7 owns row j, the others column j
                auto at = [&](int i) {
                    return op == NABLA_OP_RWKV_WKV7 ? blk + (int64_t) j * N + i : blk + (int64_t) i * N + j;
                };
                // A thread keeps its line of the state here through the tokens of its sequence:
                // loaded once, updated by the steps, stored after the last one. The tokens must
                // run in order, since each step starts from the state the one before left.
                float s[N];
                for (int i = 0; i < N; ++i) {
                    s[i] = s0[at(i)];
                }
                for (int t = b * per; t < (b + 1) * per; ++t) {
                    const int64_t base = (int64_t) t * p.C + h * N;
                    const int64_t e = base + j;
                    float y = 0.0f;
                    switch (op) {
                        case NABLA_OP_RWKV_WKV6:
                            // src(3) is N by H with no token dimension, so it is indexed by head
                            // alone, while the other vectors start at the token's base. src(1) is
                            // passed as the thread's own single element.
                            y = nabla_cuda_wkv6_step<N>(s, src(0) + base, src(2) + base, src(3) + h * N, src(4) + base,
                                                        src(1)[e]);
                            break;
                        case NABLA_OP_GATED_LINEAR_ATTN:
                            y = nabla_cuda_gla_step<N>(s, src(0) + base, src(2) + base, src(3) + base, src(1)[e],
                                                       p.scale);
                            break;
                        default:
                            y = nabla_cuda_wkv7_step<N>(s, src(0) + base, src(1) + base, src(2) + base, src(4) + base,
                                                        src(5) + base, src(3)[e]);
                            break;
                    }
                    dst[e] = y;
                }
                for (int i = 0; i < N; ++i) {
                    // The new state follows the outputs of T tokens, even when some of those were
                    // skipped, so the offset is T * C and not B * per * C.
                    dst[(int64_t) p.T * p.C + at(i)] = s[i];
                }
            }
        }
    }
}

// The one-token kernel: a warp per state row, its sums formed as the butterfly shuffles form them.
void run_warp_row(const nabla_cuda_wkv_plan & p, const nabla_tensor * out) {
    auto src = [&](int i) { return (const float *) out->src[i]->data; };
    float * dst = (float *) out->data;
    auto butterfly = [](float(&x)[32]) {
        // Rounds at 16, 8, 4, 2 and 1 leave the full sum in each lane. Lane 0 first takes lane 16,
        // then lane 8, which by then carries 8 + 24.
        for (int off = 16; off > 0; off >>= 1) {
            // Partners exchange at the same moment, so both must read the values from before the
            // round. Done in place, lane 16 would add a lane 0 that has already changed.
            float y[32];
            for (int i = 0; i < 32; ++i) {
                y[i] = x[i] + x[i ^ off];
            }
            std::memcpy(x, y, sizeof(y));
        }
    };
    for (int b = 0; b < p.B; ++b) {
        for (int h = 0; h < p.H; ++h) {
            const int64_t e0 = (int64_t) b * p.C + h * 64;
            const float *r = src(0) + e0, *w = src(1) + e0, *k = src(2) + e0, *a = src(4) + e0, *bb = src(5) + e0;
            for (int i = 0; i < 64; ++i) {
                const int64_t row = (int64_t) (b * p.H + h) * 64 * 64 + i * 64;
                float st[32][2], part[32];
                for (int l = 0; l < 32; ++l) {
                    // Lane l holds elements l and l + 32 of the row, so 32 lanes cover its 64
                    // values.
                    st[l][0] = src(6)[row + l];
                    st[l][1] = src(6)[row + l + 32];
                    part[l] = nabla_cuda_wkv7_lane_sa(st[l], a, l);
                }
                butterfly(part);
                // sa needs the share of every lane, so this reduction has to finish before the
                // second loop can start. Lane 0 is as good as another, since they all hold the
                // same sum.
                const float sa = part[0];
                for (int l = 0; l < 32; ++l) {
                    part[l] = nabla_cuda_wkv7_lane_update(st[l], r, w, k, bb, src(3)[e0 + i], sa, l);
                }
                butterfly(part);
                dst[e0 + i] = part[0];
                for (int l = 0; l < 32; ++l) {
                    dst[(int64_t) p.T * p.C + row + l] = st[l][0];
                    dst[(int64_t) p.T * p.C + row + l + 32] = st[l][1];
                }
            }
        }
    }
}

void run_plan(nabla_op op, const nabla_cuda_wkv_plan & p, const nabla_tensor * out) {
    if (p.kernel == nabla_cuda_wkv_kernel::warp_row) {
        run_warp_row(p, out);
    } else if (p.N == 64) {
        run_per_head<64>(op, p, out);
    } else {
        run_per_head<128>(op, p, out);
    }
}

void fill(wkv_node & n, nabla_op op, std::mt19937 & rng) {
    for (size_t i = 0; i < n.src.size(); ++i) {
        // The index of this source differs by op: 4, 3 and 1. Its values stay between 0.5 and
        // 0.99, while the two WKV7 sources that run_warp_row calls a and bb get the narrow range
        // of 0.1 each way.
        const bool decay = (op == NABLA_OP_RWKV_WKV6 && i == 4) || (op == NABLA_OP_GATED_LINEAR_ATTN && i == 3) ||
                           (op == NABLA_OP_RWKV_WKV7 && i == 1);
        if (decay) {
            tarn_test::fill_uniform(n.src[i], rng, 0.5f, 0.99f);
        } else if (op == NABLA_OP_RWKV_WKV7 && (i == 4 || i == 5)) {
            tarn_test::fill_uniform(n.src[i], rng, -0.1f, 0.1f);
        } else {
            tarn_test::fill_uniform(n.src[i], rng, -0.5f, 0.5f);
        }
    }
}

TEST(CudaWkvRun, KernelsAsTheCpu) {
    // For WKV7 the shapes reach both kernels: {64, 3, 2, 2} has one token per sequence and runs
    // warp rows; {128, 1, 2, 2} has one too but is planned per head. The last shape leaves one of
    // its 3 tokens over.
    const struct {
        int64_t N, H, T, B;
    } shapes[] = {{64, 2, 6, 2}, {128, 2, 3, 1}, {64, 3, 2, 2}, {128, 1, 2, 2}, {64, 1, 3, 2}};
    for (nabla_op op : k_ops) {
        for (const auto & s : shapes) {
            SCOPED_TRACE(testing::Message()
                         << nabla_op_name(op) << " N " << s.N << " H " << s.H << " T " << s.T << " B " << s.B);
            wkv_node n(op, s.N, s.H, s.T, s.B, true);
            std::mt19937 rng(17);
            fill(n, op, rng);
            const nabla_cuda_wkv_plan p = nabla_cuda_plan_wkv(n.out);
            float * data = (float *) n.out->data;
            const int64_t total = nabla_nelements(n.out);
            if (s.T % s.B == 0) {
                tarn_test::cpu_compute(n.ctx.get(), n.out);
                // The CPU and the host threads write to the same buffer, so the reference is
                // copied out and the buffer overwritten with 999 first; an element the threads
                // skip then fails the comparison.
                const std::vector<float> want(data, data + total);
                std::fill(data, data + total, 999.0f);
                run_plan(op, p, n.out);
                tarn_test::expect_close(NABLA_TYPE_F32, want.data(), data, total, 2e-5f);
                continue;
            }
            // T / B tokens per sequence: the rest is neither computed nor written; the CPU
            // reference is the node over the tokens that are computed
            const int64_t used = s.B * (s.T / s.B);
            wkv_node ref(op, s.N, s.H, used, s.B, true);
            for (size_t i = 0; i < n.src.size(); ++i) {
                // The sizes come from ref. Tokens are the outermost dimension, so the byte prefix
                // is the first used tokens; the state and WKV6's source without tokens are equally
                // large in both nodes and are copied whole.
                std::memcpy(ref.src[i]->data, n.src[i]->data, nabla_nbytes(ref.src[i]));
            }
            tarn_test::cpu_compute(ref.ctx.get(), ref.out);
            std::fill(data, data + total, 999.0f);
            run_plan(op, p, n.out);
            const int64_t C = s.N * s.H;
            const float * want = (const float *) ref.out->data;
            tarn_test::expect_close(NABLA_TYPE_F32, want, data, used * C, 2e-5f);
            for (int64_t i = used * C; i < s.T * C; ++i) {
                ASSERT_EQ(data[i], 999.0f) << i;
            }
            // The state starts at used * C in the reference but at T * C here: 128 against 192 for
            // N 64, H 1, T 3 and B 2. Its length is 64 * 64 * 2 = 8192 values.
            tarn_test::expect_close(NABLA_TYPE_F32, want + used * C, data + s.T * C, s.N * C * s.B, 2e-5f);
        }
    }
}

}   // namespace
