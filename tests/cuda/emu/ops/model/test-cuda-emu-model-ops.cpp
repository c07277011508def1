// Model-specific kernels on the emulator against the CPU backend: TIMESTEP_EMBEDDING (odd and even
// widths, rows past one block), the Walsh-Hadamard transform of a flagged MUL_MAT (every row
// length of the warp and the block kernels with f32 and f16 rows, rows past the last block), the
// relative-position bias mask (every bias width, f32 and f16 masks, buckets below 0 and past the
// table, several streams and key chunks), the hyper-connection kernels (the comb's normalisations,
// pre by both weight forms, post with and without a mixing matrix and from the sigmoid chain the
// fusion matcher hands over), depth mixing (every query count, both widths, shared and per-token
// queries), the loop-control step (every token count and gate block size, each rows-per-block
// split), the diffusion sampler's kernel (against a double-precision model: the first greatest
// logit, the entropy and the token the uniform number draws, ties and a walk that falls short) and
// SLEEP. Each through its planner and launcher; the kernels whose shared memory is written again
// after a barrier (the block transform's stages, the depth mix's phases, the gate's tokens, the
// sampler's trees) also under the warps schedule.
#include "base/nabla-impl.h"
#include "family-test.h"
#include "nabla-custom.h"
#include "ops/model/cuda-depth-mix.h"
#include "ops/model/cuda-diffusion-sample.h"
#include "ops/model/cuda-dsv4-hc.h"
#include "ops/norm-rope/cuda-fwht.h"
#include "ops/model/cuda-loop-ctrl.h"
#include "ops/model/cuda-rel-bias-mask.h"
#include "ops/model/cuda-sleep.h"
#include "ops/model/cuda-tsembd.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using tarn_test::ctx_ptr;
using tarn_test::make_ctx;

struct tsembd_case {
    const char * name;
    int64_t n;   // timesteps
    int dim, max_period;
    unsigned blocks;   // what the plan must pick along x
};

TEST(CudaEmuModelOps, TimestepEmbedding) {
    const tsembd_case cases[] = {
        {"even width of 64", 5, 64, 10000, 1},
        {"odd width of 33: the trailing zero", 3, 33, 10000, 1},
        {"width 1030: factors past one block", 2, 1030, 100, 3},
        {"odd width 513 past one block", 2, 513, 10000, 2},
    };
    int n = 0;
    for (const tsembd_case & r : cases) {
        SCOPED_TRACE(r.name);
        ctx_ptr ctx = make_ctx(16);
        nabla_context * c = ctx.get();
        std::mt19937 rng(131 + n);
        nabla_tensor * t = nabla_new_tensor_1d(c, NABLA_TYPE_F32, r.n);
        tarn_test::fill_uniform(t, rng, 0.0f, 50.0f);
        nabla_tensor * node = nabla_new_tensor_2d(c, NABLA_TYPE_F32, r.dim, r.n);
        node->op = NABLA_OP_TIMESTEP_EMBEDDING;
        node->src[0] = t;
        node->op_params[0] = r.dim;
        node->op_params[1] = r.max_period;
        ASSERT_TRUE(nabla_cuda_timestep_embedding_supported(node));
        const nabla_cuda_tsembd_plan p = nabla_cuda_plan_timestep_embedding(node);
        EXPECT_EQ(p.grid.x, r.blocks);
        // the kernel's frequency comes from the fast logarithm and exponential: a few units of
        // 1e-7 in the phase of arguments up to 50
        emu_test::expect_emulated_equals_cpu(
            c, node, [&] { timestep_embedding_f32_cuda((const float *) t->data, (float *) node->data, p, nullptr); },
            2e-5f, {emu_test::all_schedules()[n++ % 3]});
    }
}

// The normalised Walsh-Hadamard matrix of order n (Sylvester's order, symmetric).
nabla_tensor * hadamard(nabla_context * c, int n) {
    nabla_tensor * h = nabla_new_tensor_2d(c, NABLA_TYPE_F32, n, n);
    const float s = 1.0f / std::sqrt((float) n);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            ((float *) h->data)[(int64_t) i * n + j] = __builtin_popcount((unsigned) (i & j)) % 2 == 0 ? s : -s;
        }
    }
    return h;
}

struct fwht_case {
    const char * name;
    int n;
    int64_t rows;
    nabla_type type;
    nabla_cuda_fwht_kernel kernel;   // what the plan must pick
};

TEST(CudaEmuModelOps, HadamardTransform) {
    constexpr auto WARP = nabla_cuda_fwht_kernel::warp, BLOCK = nabla_cuda_fwht_kernel::block;
    constexpr auto F32 = NABLA_TYPE_F32, F16 = NABLA_TYPE_F16;
    const fwht_case cases[] = {
        {"64, f32, rows past the last block of four", 64, 7, F32, WARP},
        {"64, f16", 64, 2, F16, WARP},
        {"128, f32", 128, 2, F32, WARP},
        {"128, f16, rows past the last block of four", 128, 5, F16, WARP},
        {"256, f32", 256, 3, F32, WARP},
        {"256, f16", 256, 1, F16, WARP},
        {"512, f32", 512, 1, F32, WARP},
        {"512, f16", 512, 2, F16, WARP},
        {"1024, f32", 1024, 2, F32, BLOCK},
        {"1024, f16", 1024, 1, F16, BLOCK},
        {"2048, f32", 2048, 1, F32, BLOCK},
        {"2048, f16", 2048, 1, F16, BLOCK},
        {"4096, f32", 4096, 1, F32, BLOCK},
        {"4096, f16", 4096, 1, F16, BLOCK},
        {"8192, f32", 8192, 1, F32, BLOCK},
        {"8192, f16", 8192, 1, F16, BLOCK},
    };
    int n = 0;
    for (const fwht_case & r : cases) {
        SCOPED_TRACE(r.name);
        ctx_ptr ctx = make_ctx(300);
        nabla_context * c = ctx.get();
        std::mt19937 rng(137 + n);
        nabla_tensor * x = nabla_new_tensor_2d(c, r.type, r.n, r.rows);
        tarn_test::fill_uniform(x, rng);
        nabla_tensor * node = nabla_mul_mat(c, hadamard(c, r.n), x);
        node->op_params[1] = 1;
        ASSERT_TRUE(nabla_cuda_mul_mat_fwht_applies(node));
        const nabla_cuda_fwht_plan p = nabla_cuda_plan_fwht((int) x->ne[0], nabla_nrows(x));
        ASSERT_EQ((int) p.kernel, (int) r.kernel);
        const nabla_cuda_fwht_launch_fn fn = nabla_cuda_fwht_launcher(r.type, r.n);
        ASSERT_NE(fn, nullptr);
        // the CPU sums n products in its order, the transform in log2 n butterfly stages
        emu_test::expect_emulated_equals_cpu(
            c, node, [&] { fn(x->data, (float *) node->data, p, nullptr); }, 1e-5f, emu_test::with_warps((size_t) n++));
    }
}

struct rel_bias_case {
    const char * name;
    int D, n_bucket, n_head;
    int64_t n_kv, nr, n_stream, mask_rows;
    nabla_type mask_type;
};

TEST(CudaEmuModelOps, RelativePositionBiasMask) {
    constexpr auto F32 = NABLA_TYPE_F32, F16 = NABLA_TYPE_F16;
    const rel_bias_case cases[] = {
        {"width 8, f32 mask", 8, 6, 3, 50, 4, 1, 4, F32},
        {"width 16, f16 mask of more rows, two streams", 16, 10, 2, 130, 3, 2, 5, F16},
        {"width 32, f16 mask, two key chunks", 32, 12, 2, 1100, 2, 1, 2, F16},
        {"width 8, f16 mask, three streams", 8, 4, 4, 20, 2, 3, 2, F16},
        {"width 16, f32 mask, keys past one chunk", 16, 5, 1, 1030, 3, 1, 3, F32},
        {"width 32, f32 mask", 32, 9, 3, 70, 2, 2, 2, F32},
    };
    int n = 0;
    for (const rel_bias_case & r : cases) {
        SCOPED_TRACE(r.name);
        ctx_ptr ctx = make_ctx(32);
        nabla_context * c = ctx.get();
        std::mt19937 rng(139 + n);
        const int64_t n_rows = r.nr * r.n_stream;
        nabla_tensor * W = nabla_new_tensor_2d(c, NABLA_TYPE_F32, r.D, r.n_bucket);
        nabla_tensor * R = nabla_new_tensor_3d(c, NABLA_TYPE_F32, r.D, r.n_head, n_rows);
        nabla_tensor * sinks = nabla_new_tensor_2d(c, NABLA_TYPE_F32, r.n_head, n_rows);
        nabla_tensor * rel_pos = nabla_new_tensor_2d(c, NABLA_TYPE_I32, r.n_kv, n_rows);
        nabla_tensor * mask = nabla_new_tensor_4d(c, r.mask_type, r.n_kv, r.mask_rows, 1, r.n_stream);
        tarn_test::fill_uniform(W, rng);
        tarn_test::fill_uniform(R, rng);
        tarn_test::fill_uniform(sinks, rng);
        tarn_test::fill_uniform(mask, rng);
        std::uniform_int_distribution<int> bucket(-3, r.n_bucket + 2);
        for (int64_t i = 0; i < nabla_nelements(rel_pos); ++i) {
            ((int32_t *) rel_pos->data)[i] = bucket(rng);
        }
        // masked positions
        for (int64_t i = 0; i < nabla_nelements(mask); i += 5) {
            if (r.mask_type == F16) {
                ((nabla_fp16_t *) mask->data)[i] = nabla_fp32_to_fp16(-INFINITY);
            } else {
                ((float *) mask->data)[i] = -INFINITY;
            }
        }
        nabla_tensor * node = nabla_kq_mask_rel_pos(c, W, R, sinks, rel_pos, mask);
        ASSERT_TRUE(nabla_cuda_is_rel_bias_mask(node));
        const nabla_cuda_rel_bias_mask_plan p = nabla_cuda_plan_rel_bias_mask(node);
        EXPECT_EQ(p.D, r.D);
        EXPECT_EQ(p.half_mask, r.mask_type == F16);
        // the kernel's dot product fuses its multiply-adds where the CPU rounds each product: a
        // sum near a rounding boundary of the half result may go one unit (2^-11 relative) apart
        emu_test::expect_emulated_equals_cpu(c, node,
                                             [&] { nabla_cuda_rel_bias_mask_instance(p.half_mask, p.D)(p, nullptr); },
                                             1e-3f, {emu_test::all_schedules()[n++ % 3]});
    }
}

struct hc_case {
    const char * name;
    std::function<nabla_tensor *(nabla_context *, std::mt19937 &)> node;
    // the post chain's two SCALE nodes (scale1 the sigmoid's input), found from the node
    bool chain;
    const char * variant;   // what the plan must pick
};

nabla_tensor * uniform(nabla_context * c, std::mt19937 & rng, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1,
                       float bound = 2.0f) {
    nabla_tensor * t = nabla_new_tensor_3d(c, NABLA_TYPE_F32, ne0, ne1, ne2);
    tarn_test::fill_uniform(t, rng, -bound, bound);
    return t;
}

std::string hc_variant(const nabla_tensor * node, bool chain) {
    switch (node->op) {
        case NABLA_OP_DSV4_HC_COMB: return "comb";
        case NABLA_OP_DSV4_HC_PRE: {
            bool full = false;
            nabla_cuda_plan_dsv4_hc_pre(node, &full);
            return full ? "pre, full" : "pre";
        }
        case NABLA_OP_DSV4_HC_POST: {
            const nabla_tensor * s2 = chain ? node->src[2] : nullptr;
            const nabla_tensor * s1 = chain ? s2->src[0]->src[0] : nullptr;
            const nabla_cuda_hc_post_plan p = nabla_cuda_plan_dsv4_hc_post(node, s1, s2);
            return std::string("post") + (p.has_comb ? ", comb" : "") + (p.post_from_logits ? ", logits" : "");
        }
        default: return "none";
    }
}

void hc_launch(const nabla_tensor * node, bool chain) {
    switch (node->op) {
        case NABLA_OP_DSV4_HC_COMB: dsv4_hc_comb_launch(nabla_cuda_plan_dsv4_hc_comb(node), nullptr); return;
        case NABLA_OP_DSV4_HC_PRE: {
            bool full = false;
            const auto p = nabla_cuda_plan_dsv4_hc_pre(node, &full);
            if (full) {
                dsv4_hc_pre_launch<true>(p, nullptr);
            } else {
                dsv4_hc_pre_launch<false>(p, nullptr);
            }
            return;
        }
        case NABLA_OP_DSV4_HC_POST: {
            const nabla_tensor * s2 = chain ? node->src[2] : nullptr;
            const nabla_tensor * s1 = chain ? s2->src[0]->src[0] : nullptr;
            const nabla_cuda_hc_post_plan p = nabla_cuda_plan_dsv4_hc_post(node, s1, s2);
            nabla_cuda_dsv4_hc_post_instance(p.has_comb, p.post_from_logits)(p, nullptr);
            return;
        }
        default: FAIL() << "no launch for this node";
    }
}

TEST(CudaEmuModelOps, HyperConnections) {
    const hc_case cases[] = {
        {"comb, one iteration, tokens past one block",
         [](nabla_context * c, std::mt19937 & rng) {
             return nabla_dsv4_hc_comb(c, uniform(c, rng, hc_mix_dim, 300), uniform(c, rng, 3),
                                       uniform(c, rng, hc_mix_dim), 1e-6f, 1);
         },
         false, "comb"},
        {"comb, twenty iterations",
         [](nabla_context * c, std::mt19937 & rng) {
             return nabla_dsv4_hc_comb(c, uniform(c, rng, hc_mix_dim, 7), uniform(c, rng, 4),
                                       uniform(c, rng, hc_mix_dim), 1e-3f, 20);
         },
         false, "comb"},
        {"pre, weights per stream",
         [](nabla_context * c, std::mt19937 & rng) {
             return nabla_dsv4_hc_pre(c, uniform(c, rng, 70, 4, 5), uniform(c, rng, 4, 5));
         },
         false, "pre"},
        {"pre, weights per element through the sigmoid",
         [](nabla_context * c, std::mt19937 & rng) {
             return nabla_dsv4_hc_pre_full(c, uniform(c, rng, 90, 3, 4), uniform(c, rng, 90, 3, 4), 0.5f);
         },
         false, "pre, full"},
        {"post, no mixing matrix",
         [](nabla_context * c, std::mt19937 & rng) {
             return nabla_dsv4_hc_post(c, uniform(c, rng, 65, 6), uniform(c, rng, 65, 4, 6), uniform(c, rng, 4, 6),
                                       nullptr);
         },
         false, "post"},
        {"post with the mixing matrix",
         [](nabla_context * c, std::mt19937 & rng) {
             return nabla_dsv4_hc_post(c, uniform(c, rng, 65, 6), uniform(c, rng, 65, 4, 6), uniform(c, rng, 4, 6),
                                       uniform(c, rng, 4, 4, 6));
         },
         false, "post, comb"},
        {"post from the logits' sigmoid chain",
         [](nabla_context * c, std::mt19937 & rng) {
             nabla_tensor * w = nabla_scale(c, nabla_sigmoid(c, nabla_scale(c, uniform(c, rng, 4, 5), 0.75f)), 2.0f);
             return nabla_dsv4_hc_post(c, uniform(c, rng, 33, 5), uniform(c, rng, 33, 4, 5), w, nullptr);
         },
         true, "post, logits"},
        {"post with the mixing matrix from the sigmoid chain",
         [](nabla_context * c, std::mt19937 & rng) {
             nabla_tensor * w = nabla_scale(c, nabla_sigmoid(c, nabla_scale(c, uniform(c, rng, 4, 3), 1.5f)), 2.0f);
             return nabla_dsv4_hc_post(c, uniform(c, rng, 130, 3), uniform(c, rng, 130, 4, 3), w,
                                       uniform(c, rng, 4, 4, 3));
         },
         true, "post, comb, logits"},
    };
    int n = 0;
    for (const hc_case & r : cases) {
        SCOPED_TRACE(r.name);
        ctx_ptr ctx = make_ctx(16);
        nabla_context * c = ctx.get();
        std::mt19937 rng(149 + n);
        nabla_tensor * node = r.node(c, rng);
        ASSERT_TRUE(nabla_cuda_dsv4_hc_supported(node));
        EXPECT_EQ(hc_variant(node, r.chain), r.variant);
        // the kernels' exponentials and reciprocals are the fast ones; the CPU's sums round in
        // another order
        emu_test::expect_emulated_equals_cpu(c, node, [&] { hc_launch(node, r.chain); }, 2e-5f,
                                             {emu_test::all_schedules()[n++ % 3]});
    }
}

struct depth_mix_case {
    const char * name;
    int64_t E, n_q, n_tokens;
    int n_blocks;
    bool shared_query;   // one set of query rows for every token
    int width;           // what the plan must pick
};

TEST(CudaEmuModelOps, DepthMix) {
    const depth_mix_case cases[] = {
        {"one query, no earlier blocks, 16-byte groups", 64, 1, 3, 0, true, 4},
        {"two queries per token, three blocks", 96, 2, 4, 3, false, 4},
        {"three queries, width 37: single elements", 37, 3, 2, 2, true, 1},
        {"four queries, seven blocks (the most a node takes)", 520, 4, 2, 7, false, 4},
        {"two queries, width 1030 past the block", 1030, 2, 2, 1, true, 1},
        {"one query per token, odd width", 45, 1, 3, 4, false, 1},
        {"three queries, 16-byte groups", 128, 3, 2, 1, false, 4},
        {"four queries, single elements", 21, 4, 2, 2, true, 1},
        {"one query, single elements", 7, 1, 2, 1, true, 1},
        {"two queries, 16-byte groups", 8, 2, 5, 0, true, 4},
    };
    int n = 0;
    for (const depth_mix_case & r : cases) {
        SCOPED_TRACE(r.name);
        ctx_ptr ctx = make_ctx(32);
        nabla_context * c = ctx.get();
        std::mt19937 rng(151 + n);
        nabla_tensor * query = nabla_new_tensor_3d(c, NABLA_TYPE_F32, r.E, r.n_q, r.shared_query ? 1 : r.n_tokens);
        nabla_tensor * cur = nabla_new_tensor_2d(c, NABLA_TYPE_F32, r.E, r.n_tokens);
        tarn_test::fill_uniform(query, rng);
        tarn_test::fill_uniform(cur, rng);
        nabla_tensor * blocks[8] = {};
        for (int b = 0; b < r.n_blocks; ++b) {
            blocks[b] = nabla_new_tensor_2d(c, NABLA_TYPE_F32, r.E, r.n_tokens);
            tarn_test::fill_uniform(blocks[b], rng);
        }
        nabla_tensor * node = nabla_depth_mix(c, query, cur, blocks, r.n_blocks, 1e-6f);
        ASSERT_TRUE(nabla_cuda_is_depth_mix(node));
        const nabla_cuda_depth_mix_plan p = nabla_cuda_plan_depth_mix(node);
        EXPECT_EQ(p.width, r.width);
        EXPECT_EQ(p.V, r.n_blocks + 1);
        // the block sums the squares and products in a tree, the weights use the fast reciprocal
        // square root and exponential
        emu_test::expect_emulated_equals_cpu(
            c, node, [&] { nabla_cuda_depth_mix_instance(p.Q, p.width)(p, nullptr); }, 2e-5f,
            emu_test::with_warps((size_t) n++));
    }
}

struct loop_ctrl_case {
    const char * name;
    int64_t F, T, H;
    int gate_block, rows;   // what the plan must pick
};

// The ten nodes the fusion matcher hands over as one step (as the model builds them):
// out = (t - tanh(w2 h) t) + tanh(w3 h) u with h = w1 [a; b]; the kernels take them in these roles.
TEST(CudaEmuModelOps, LoopControl) {
    const loop_ctrl_case cases[] = {
        {"1 token, width 32", 32, 1, 16, 32, 8},
        {"2 tokens, width 64", 64, 2, 32, 64, 8},
        {"3 tokens, width 96", 96, 3, 8, 96, 8},
        {"4 tokens, width 128, two warps of gates", 128, 4, 64, 128, 8},
        {"5 tokens, width 156: four rows a block", 156, 5, 10, 160, 4},
        {"6 tokens, width 190: two rows a block", 190, 6, 12, 192, 2},
        {"7 tokens, width 224", 224, 7, 6, 224, 8},
        {"8 tokens, width 300", 300, 8, 20, 160, 4},
        {"8 tokens, width 256", 256, 8, 2, 256, 8},
    };
    int n = 0;
    for (const loop_ctrl_case & r : cases) {
        SCOPED_TRACE(r.name);
        ctx_ptr ctx = make_ctx(32);
        nabla_context * c = ctx.get();
        std::mt19937 rng(157 + n);
        nabla_tensor * t = uniform(c, rng, r.F, r.T);
        nabla_tensor * u = uniform(c, rng, r.F, r.T);
        nabla_tensor * a = uniform(c, rng, r.F, r.T);
        nabla_tensor * b = uniform(c, rng, r.F, r.T);
        // weights of the scale a model's have: gates of order 1, not saturated
        nabla_tensor * w1 = uniform(c, rng, 2 * r.F, r.H, 1, 1.0f / std::sqrt((float) r.F));
        nabla_tensor * w2 = uniform(c, rng, r.H, r.F, 1, 1.0f / std::sqrt((float) r.H));
        nabla_tensor * w3 = uniform(c, rng, r.H, r.F, 1, 1.0f / std::sqrt((float) r.H));
        nabla_tensor * h = nabla_mul_mat(c, w1, nabla_concat(c, a, b, 0));
        nabla_tensor * keep = nabla_sub(c, t, nabla_mul(c, nabla_tanh(c, nabla_mul_mat(c, w2, h)), t));
        nabla_tensor * out = nabla_add(c, keep, nabla_mul(c, nabla_tanh(c, nabla_mul_mat(c, w3, h)), u));
        nabla_cuda_loop_ctrl_plan p = nabla_cuda_plan_loop_ctrl(nabla_emu_device(), t, a, u, b, w1, w2, w3, out);
        EXPECT_EQ(p.gate_block, r.gate_block);
        EXPECT_EQ(p.rows, r.rows);
        std::vector<float> gate((size_t) (r.T * r.H));
        p.args.gate = gate.data();
        // the gates are products of 2F terms summed in a tree, the tanh the fast one
        emu_test::expect_emulated_equals_cpu(
            c, out,
            [&] {
                nabla_cuda_loop_ctrl_gate_instance(p.n_tokens, p.gate_block)(p.args, p.gate_grid, p.gate_threads,
                                                                             nullptr);
                nabla_cuda_loop_ctrl_out_instance(p.n_tokens)(p.args, p.out_grid, p.out_threads, nullptr);
            },
            2e-5f, emu_test::with_warps((size_t) n++));
    }
}

struct diffusion_case {
    const char * name;
    int n_vocab, n_tokens;
    float logit_scale;
    bool tied_max;   // the greatest logit twice in every row
};

TEST(CudaEmuModelOps, DiffusionSample) {
    const diffusion_case cases[] = {
        {"fewer columns than threads", 100, 3, 1.0f, false},
        {"1000 columns, scaled", 1000, 4, 0.5f, false},
        {"the greatest logit tied", 700, 3, 2.0f, true},
        {"3001 columns: uneven chunks", 3001, 2, 1.0f, false},
    };
    int n = 0;
    for (const diffusion_case & r : cases) {
        SCOPED_TRACE(r.name);
        std::mt19937 rng(163 + n);
        std::uniform_real_distribution<float> logit(-4.0f, 4.0f), draw(0.0f, 1.0f);
        std::vector<float> logits((size_t) r.n_vocab * r.n_tokens);
        for (float & x : logits) {
            x = logit(rng);
        }
        std::vector<float> u(r.n_tokens);
        for (int t = 0; t < r.n_tokens; ++t) {
            // the first row draws with 0 (the first token), the second with 1 (the walk's float
            // sums may fall short of the total: the last token)
            u[t] = t == 0 ? 0.0f : t == 1 ? 1.0f : draw(rng);
            if (r.tied_max) {
                float * row = logits.data() + (size_t) t * r.n_vocab;
                row[r.n_vocab / 3] = row[r.n_vocab / 2] = 5.0f;
            }
        }
        // each schedule's outputs checked on their own: the run fills them anew
        for (const nabla_emu::schedule & schedule : emu_test::with_warps((size_t) n++)) {
            SCOPED_TRACE(std::string(nabla_emu::order_name(schedule.ord)) + " schedule");
            std::vector<int> argmax(r.n_tokens, -7), sampled(r.n_tokens, -7);
            std::vector<float> entropy(r.n_tokens, NAN);
            emu_test::emulate(argmax.data(), argmax.size() * sizeof(int),
                              [&] {
                                  diffusion_sample_launch(logits.data(), u.data(), argmax.data(), entropy.data(),
                                                          sampled.data(), r.n_tokens, r.n_vocab, r.logit_scale);
                              },
                              {schedule});
            for (int t = 0; t < r.n_tokens; ++t) {
                SCOPED_TRACE("token " + std::to_string(t));
                const float * row = logits.data() + (size_t) t * r.n_vocab;
                // the greatest logit; among equal ones the kernel's rule: each thread's first over its
                // strided columns, then a halving tree over the threads' slots that takes the upper
                // slot only when strictly greater
                std::vector<int> slot(NABLA_CUDA_DG_THREADS, -1);
                for (int i = 0; i < r.n_vocab; ++i) {
                    int & s0 = slot[i % NABLA_CUDA_DG_THREADS];
                    s0 = s0 < 0 || row[i] * r.logit_scale > row[s0] * r.logit_scale ? i : s0;
                }
                for (int h = NABLA_CUDA_DG_THREADS / 2; h > 0; h /= 2) {
                    for (int k = 0; k < h; ++k) {
                        if (slot[k + h] >= 0 &&
                            (slot[k] < 0 || row[slot[k + h]] * r.logit_scale > row[slot[k]] * r.logit_scale)) {
                            slot[k] = slot[k + h];
                        }
                    }
                }
                const int best = slot[0];
                for (int i = 0; i < r.n_vocab; ++i) {
                    ASSERT_LE(row[i] * r.logit_scale, row[best] * r.logit_scale);
                }
                EXPECT_EQ(argmax[t], best);
                const double m = (double) (row[best] * r.logit_scale);
                double Z = 0.0, A = 0.0;
                std::vector<double> cum(r.n_vocab);
                for (int i = 0; i < r.n_vocab; ++i) {
                    const double y = (double) (row[i] * r.logit_scale) - m;
                    Z += std::exp(y);
                    A += std::exp(y) * y;
                    cum[i] = Z;
                }
                EXPECT_NEAR(entropy[t], std::log(Z) - A / Z, 1e-5 * std::fmax(1.0, std::log(Z)));
                // the first token whose running sum reaches u Z; a neighbour when the target lies
                // within rounding of the boundary between them
                const double target = (double) u[t] * Z;
                int want = r.n_vocab - 1;
                for (int i = 0; i < r.n_vocab; ++i) {
                    if (cum[i] >= target) {
                        want = i;
                        break;
                    }
                }
                const int got = sampled[t];
                const double slack = 1e-5 * Z;
                const bool near_boundary = (got == want + 1 && std::fabs(cum[want] - target) <= slack) ||
                                           (got == want - 1 && std::fabs(cum[got] - target) <= slack);
                EXPECT_TRUE(got == want || near_boundary) << "sampled " << got << ", the model's " << want;
            }
        }
    }
}

// SLEEP writes nothing: its kernel waits on the timer for at least the node's duration (a lower
// bound, not a speed), and a negative duration waits for nothing.
TEST(CudaEmuModelOps, Sleep) {
    ctx_ptr ctx = make_ctx(1);
    nabla_tensor * node = nabla_new_tensor_1d(ctx.get(), NABLA_TYPE_F32, 1);
    node->op = NABLA_OP_SLEEP;
    for (const int32_t us : {-5, 0, 2000}) {
        SCOPED_TRACE(us);
        node->op_params[0] = us;
        const uint64_t ns = nabla_cuda_sleep_duration_ns(node);
        EXPECT_EQ(ns, us > 0 ? (uint64_t) us * 1000u : 0u);
        nabla_emu::take_failures();
        nabla_emu::take_launch_count();
        const auto t0 = std::chrono::steady_clock::now();
        sleep_ns_cuda(ns, nullptr);
        const auto waited = std::chrono::steady_clock::now() - t0;
        EXPECT_EQ(nabla_emu::take_launch_count(), 1);
        EXPECT_TRUE(nabla_emu::take_failures().empty());
        EXPECT_GE(std::chrono::duration_cast<std::chrono::nanoseconds>(waited).count(), (int64_t) ns);
    }
}

}   // namespace
