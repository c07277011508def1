// The fused expert routing without a GPU: the support test on routing sequences built with the
// tensor library as the expert blocks build them; the configuration, launch shape and instance
// table; the routing rules the kernel uses (winner order, NaN weights, the lanes' top-two merge,
// group survival); and a host routing reference of one warp built from those rules against the
// CPU backend computing the unfused sequence.
#include "cuda-test-support.h"
#include "op-harness.h"
#include "fusion/routing-test-graph.h"
#include "ops/routing/cuda-topk-moe-rules.h"
#include "ops/routing/cuda-topk-moe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

namespace {

using tarn_test::assert_text;

using tarn_test::build_routing;
using tarn_test::routing;
using tarn_test::routing_recipe;
using gating = tarn_test::routing_gating;
using norm = tarn_test::routing_norm;

// alter runs after the sequence is built and may replace tensors in the routing or change their
// parameters. The test reads the routing afterwards, so the change is what the support test sees.
struct accept_row {
    const char * name;
    routing_recipe recipe;
    bool accepted;
    // changes the sequence after it is built (a mask, sinks, parameters, a strided input)
    std::function<void(nabla_context *, routing &)> alter = nullptr;
};

using tarn_test::set_f32_param;

TEST(CudaTopkMoe, ShouldUseOnRoutingSequences) {
    // Starts from the default recipe and changes only what the row names, so a row differs from
    // the plain softmax case in those settings alone.
    auto with = [](std::function<void(routing_recipe &)> f) {
        routing_recipe r;
        f(r);
        return r;
    };
    // A row of 288 or 576 experts is accepted while 48 and 1024 are not: the count has to be in
    // the table of instances, being a multiple of 16 or 32 is not enough. The refused rows below
    // the counts each break one assumption of the kernel about its gate or its input.
    const accept_row rows[] = {
        {"softmax, 64 experts", {}, true},
        {"sigmoid with bias", with([](routing_recipe & r) { r.gate = gating::sigmoid, r.bias = true; }), true},
        {"softplus then sqrt", with([](routing_recipe & r) { r.gate = gating::softplus_sqrt; }), true},
        {"group limit, 256 experts in 8 groups", with([](routing_recipe & r) {
             r.n_expert = 256, r.gate = gating::sigmoid, r.bias = true, r.n_groups = 8, r.n_group_used = 4;
         }),
         true},
        {"CLAMP normalisation", with([](routing_recipe & r) { r.normalize = norm::clamp; }), true},
        {"SCALE normalisation and a final scale",
         with([](routing_recipe & r) { r.normalize = norm::scale, r.w_scale = 2.5f; }), true},
        {"delayed softmax", with([](routing_recipe & r) { r.gate = gating::delayed; }), true},
        {"48 experts", with([](routing_recipe & r) { r.n_expert = 48; }), false},
        {"288 experts", with([](routing_recipe & r) { r.n_expert = 288; }), true},
        {"384 experts", with([](routing_recipe & r) { r.n_expert = 384; }), true},
        {"512 experts", with([](routing_recipe & r) { r.n_expert = 512; }), true},
        {"576 experts", with([](routing_recipe & r) { r.n_expert = 576; }), true},
        {"1024 experts", with([](routing_recipe & r) { r.n_expert = 1024; }), false},
        {"softmax with a mask",
         {},
         false,
         [](nabla_context * c, routing & g) { g.gating_node->src[1] = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 64, 4); }},
        {"softmax with sinks",
         {},
         false,
         [](nabla_context * c, routing & g) {
             nabla_soft_max_add_sinks(g.gating_node, nabla_new_tensor_1d(c, NABLA_TYPE_F32, 1));
         }},
        {"softmax scale 0.5", {}, false, [](nabla_context *, routing & g) { set_f32_param(g.gating_node, 0, 0.5f); }},
        {"softmax max_bias 8", {}, false, [](nabla_context *, routing & g) { set_f32_param(g.gating_node, 1, 8.0f); }},
        {"strided logits",
         {},
         false,
         [](nabla_context * c, routing & g) {
             // The view shows 64 of 72 columns, so its rows start 288 bytes apart instead of the
             // 256 of packed rows. A reader that steps by the expert count would drift by 8 values
             // per row.
             nabla_tensor * wide = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 72, 4);
             g.logits = nabla_view_2d(c, wide, 64, 4, wide->nb[1], 0);
         }},
        {"UNARY other than sigmoid or softplus",
         {},
         false,
         [](nabla_context * c, routing & g) { g.gating_node = nabla_gelu(c, g.logits); }},
    };
    for (const accept_row & r : rows) {
        tarn_test::ctx_ptr ctx = tarn_test::make_ctx(16, true);
        nabla_context * c = ctx.get();
        nabla_tensor * logits = nabla_new_tensor_2d(c, NABLA_TYPE_F32, r.recipe.n_expert, r.recipe.n_tokens);
        nabla_tensor * bias = r.recipe.bias ? nabla_new_tensor_1d(c, NABLA_TYPE_F32, r.recipe.n_expert) : nullptr;
        routing g = build_routing(c, logits, bias, r.recipe);
        if (r.alter) {
            r.alter(c, g);
        }
        // Both questions have to agree on each row, for a sequence accepted by one and refused by
        // the other would be fused without being able to run, or the reverse.
        EXPECT_EQ(nabla_cuda_should_use_topk_moe(g.gating_node, g.logits, g.weights, g.ids), r.accepted) << r.name;
        EXPECT_EQ(nabla_cuda_topk_moe_supported(g.gating_node, g.logits, g.weights, g.ids), r.accepted) << r.name;
    }
}

TEST(CudaTopkMoe, EveryAcceptedExpertCountHasBothInstances) {
    tarn_test::ctx_ptr ctx = tarn_test::make_ctx(16, true);
    nabla_context * c = ctx.get();
    nabla_tensor * w = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 4, 2);
    std::vector<int> accepted;
    // Every count from 1 to 1024 is tried, so the test finds the accepted set itself instead of
    // trusting the table. A sigmoid gate keeps the parameters of softmax out of the question.
    for (int n = 1; n <= 1024; ++n) {
        nabla_tensor * logits = nabla_new_tensor_2d(c, NABLA_TYPE_F32, n, 2);
        nabla_tensor * ids = nabla_new_tensor_2d(c, NABLA_TYPE_I32, n, 2);
        nabla_tensor * gate = nabla_sigmoid(c, logits);
        if (nabla_cuda_should_use_topk_moe(gate, logits, w, ids)) {
            accepted.push_back(n);
            EXPECT_NE(nabla_cuda_topk_moe_instance(n, false), nullptr) << n;
            EXPECT_NE(nabla_cuda_topk_moe_instance(n, true), nullptr) << n;
        }
    }
    // The loop collects in ascending order, so the table must be sorted and free of duplicates as
    // well as complete. A count added to the table but not to the support test, or the other way
    // round, fails here.
    EXPECT_EQ(accepted, std::vector<int>(std::begin(nabla_cuda_topk_moe_expert_counts),
                                         std::end(nabla_cuda_topk_moe_expert_counts)));
    EXPECT_EQ(nabla_cuda_topk_moe_instance(48, false), nullptr);
}

TEST(CudaTopkMoe, ConfigurationAndLaunchShape) {
    tarn_test::ctx_ptr ctx = tarn_test::make_ctx(16, true);
    nabla_context * c = ctx.get();
    nabla_tensor * logits = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 64, 4);
    routing_recipe clamp_r;
    clamp_r.normalize = norm::clamp;
    clamp_r.clamp_min = 0.25f;
    routing_recipe scale_r;
    scale_r.gate = gating::sigmoid;
    scale_r.normalize = norm::scale;
    scale_r.norm_eps = 1e-20f;
    scale_r.w_scale = 2.5f;
    routing_recipe plain;
    plain.gate = gating::softplus_sqrt;
    plain.n_expert = 64, plain.n_groups = 4, plain.n_group_used = 2;
    const routing a = build_routing(c, logits, nullptr, clamp_r);
    const routing b = build_routing(c, logits, nullptr, scale_r);
    const routing d = build_routing(c, logits, nullptr, plain);

    // A CLAMP sets with_norm without norm_add_eps, and its lower bound becomes clamp_val. No final
    // scale was built, so scale_val is 1 and multiplying by it changes nothing.
    const nabla_cuda_topk_moe_args ca = nabla_cuda_topk_moe_make_args(a.clamp, a.scale, a.pattern);
    EXPECT_TRUE(ca.config.with_norm);
    EXPECT_FALSE(ca.config.norm_add_eps);
    EXPECT_EQ(ca.clamp_val, 0.25f);
    EXPECT_EQ(ca.scale_val, 1.0f);
    EXPECT_FALSE(ca.config.use_sigmoid || ca.config.use_sqrt_softplus || ca.config.delayed_softmax);

    // With SCALE normalisation the same field clamp_val carries the additive term, and
    // norm_add_eps tells which meaning applies: the sum plus the value, or the larger of the sum
    // and the value.
    const nabla_cuda_topk_moe_args cb = nabla_cuda_topk_moe_make_args(b.clamp, b.scale, b.pattern);
    EXPECT_TRUE(cb.config.with_norm && cb.config.norm_add_eps && cb.config.use_sigmoid);
    EXPECT_EQ(cb.clamp_val, 1e-20f);
    EXPECT_EQ(cb.scale_val, 2.5f);

    const nabla_cuda_topk_moe_args cd = nabla_cuda_topk_moe_make_args(d.clamp, d.scale, d.pattern);
    EXPECT_FALSE(cd.config.with_norm);
    EXPECT_TRUE(cd.config.use_sqrt_softplus);
    // Minus infinity is the neutral lower bound: the larger of any sum and this value is the sum
    // itself.
    EXPECT_EQ(cd.clamp_val, -INFINITY);
    EXPECT_EQ(cd.config.n_groups, 4);
    EXPECT_EQ(cd.config.n_group_used, 2);

    // Each block is one warp of 32 lanes wide and 8 high, and each warp routes one row. 9 rows
    // therefore need 2 blocks and 8 rows exactly one.
    const nabla_cuda_topk_moe_shape s = nabla_cuda_topk_moe_launch_shape(cd.config, 9, 32);
    EXPECT_EQ(s.grid.x, 2u);
    EXPECT_EQ(s.block.x, 32u);
    EXPECT_EQ(s.block.y, 8u);
    EXPECT_EQ(nabla_cuda_topk_moe_launch_shape(cd.config, 8, 32).grid.x, 1u);

    // ca already has with_norm set, so adding delayed_softmax makes the pair that the launch shape
    // must refuse. Both would rescale the chosen weights.
    topk_moe_config both = ca.config;
    both.delayed_softmax = true;
    tarn_test::expect_fatal(
        [&] { nabla_cuda_topk_moe_launch_shape(both, 9, 32); },
        assert_text("!(config.with_norm && config.delayed_softmax) && \"delayed softmax is not supported with weight "
                    "normalization\""));
}

TEST(CudaTopkMoe, RecognizerRefusesWhatTheKernelDoesNotRead) {
    tarn_test::ctx_ptr ctx = tarn_test::make_ctx(16, true);
    nabla_context * c = ctx.get();
    nabla_tensor * s = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 1, 4);
    // The arguments have room for one clamp_val and one scale_val. Missing nodes are fine, as are
    // an upper clamp bound of infinity and a scale of 1 whose bias is the additive term. An upper
    // bound of 10 or a bias on the final scale has no field to go into and would be lost in the
    // fusion, so those sequences have to stay unfused.
    EXPECT_TRUE(nabla_cuda_topk_moe_reads_all(nullptr, nullptr));
    EXPECT_TRUE(nabla_cuda_topk_moe_reads_all(nabla_clamp(c, s, 1e-6f, INFINITY), nabla_scale(c, s, 2.0f)));
    EXPECT_TRUE(nabla_cuda_topk_moe_reads_all(nabla_scale_bias(c, s, 1.0f, 1e-6f), nullptr));
    EXPECT_FALSE(nabla_cuda_topk_moe_reads_all(nabla_clamp(c, s, 1e-6f, 10.0f), nullptr));
    EXPECT_FALSE(nabla_cuda_topk_moe_reads_all(nullptr, nabla_scale_bias(c, s, 2.0f, 0.5f)));
}

TEST(CudaTopkMoeRules, WinnerNanAndGroupRank) {
    // The order is by score first and by lower index on a tie. This makes it a strict total order
    // over distinct experts, so the lanes can compare in any sequence and still find the same
    // winner.
    EXPECT_TRUE(nabla_cuda_moe_beats(0.5f, 9, 0.4f, 1));
    EXPECT_TRUE(nabla_cuda_moe_beats(0.5f, 1, 0.5f, 9));
    EXPECT_FALSE(nabla_cuda_moe_beats(0.5f, 9, 0.5f, 1));
    EXPECT_FALSE(nabla_cuda_moe_beats(0.4f, 0, 0.5f, 9));
    // NaN becomes the lowest finite float. Comparisons with NaN are false, so left alone it could
    // win or lose depending on the order in which the lanes meet. The biased form needs the same
    // care, because infinity plus minus infinity is NaN again.
    EXPECT_EQ(nabla_cuda_moe_weight(std::nanf("")), -3.4028235e38f);
    EXPECT_EQ(nabla_cuda_moe_weight(0.25f), 0.25f);
    EXPECT_EQ(nabla_cuda_moe_biased(INFINITY, -INFINITY), -3.4028235e38f);
    EXPECT_EQ(nabla_cuda_moe_biased(0.25f, 0.5f), 0.75f);
    // a NaN expert ranks above an expert that cannot be chosen
    EXPECT_TRUE(nabla_cuda_moe_beats(nabla_cuda_moe_weight(std::nanf("")), 31, -INFINITY, 0));
    // groups 1 and 3 tie: the lower index ranks first
    const float scores[] = {0.1f, 0.9f, 0.5f, 0.9f, 0.2f};
    // With two groups allowed the tied groups 1 and 3 both survive. With one allowed the tie has
    // to be broken, and only group 1 stays.
    const bool survive2[] = {false, true, false, true, false};
    const bool survive1[] = {false, true, false, false, false};
    for (int g = 0; g < 5; ++g) {
        EXPECT_EQ(nabla_cuda_moe_group_survives(scores, 5, g, 2), survive2[g]) << g;
        EXPECT_EQ(nabla_cuda_moe_group_survives(scores, 5, g, 1), survive1[g]) << g;
    }
}

// The butterfly of the lanes' best two over distances 16 ... 1; lane 0's pair.
void butterfly_top2(std::vector<float> & first, std::vector<float> & second) {
    // In each round lane l merges with lane l XOR offset. Lane 0 takes in lane 16, then lane 8,
    // which by then also stands for 24, and so on. After five rounds each lane has met all 32
    // exactly once. The sets merged are disjoint, so no value is counted twice.
    for (int offset = 16; offset > 0; offset >>= 1) {
        // All lanes must read the state from before the round, as they exchange at the same
        // moment. Updating in place would go wrong: if lane 16 holds 9 and lane 0 holds 5, lane 0
        // becomes (9, 5), and lane 16 would then merge its own 9 back and end with (9, 9).
        std::vector<float> f = first, s = second;
        for (int l = 0; l < 32; ++l) {
            nabla_cuda_moe_top2_merge(f[l], s[l], first[l ^ offset], second[l ^ offset]);
        }
        first = f;
        second = s;
    }
}

TEST(CudaTopkMoeRules, TopTwoMergeOfTheLanesIsTheTopTwoOfTheUnion) {
    std::mt19937 rng(17);
    for (int trial = 0; trial < 500; ++trial) {
        std::vector<float> first(32), second(32), all;
        for (int l = 0; l < 32; ++l) {
            // small integers, so that ties between and within lanes occur; some lanes empty
            float a = (float) (int) (rng() % 20), b = (float) (int) (rng() % 20);
            if (rng() % 8 == 0) {
                b = -INFINITY;
            }
            if (rng() % 16 == 0) {
                a = b = -INFINITY;
            }
            // The merge expects each pair in order, larger value first, and an empty lane holds
            // minus infinity twice.
            first[l] = std::max(a, b);
            second[l] = std::min(a, b);
            all.push_back(a);
            all.push_back(b);
        }
        std::sort(all.begin(), all.end(), std::greater<float>());
        butterfly_top2(first, second);
        // Every lane is checked, not just lane 0, because after the last round each one must hold
        // the result. Two equal best values count as two, so first and second may be the same.
        for (int l = 0; l < 32; ++l) {
            ASSERT_EQ(first[l], all[0]) << trial;
            ASSERT_EQ(second[l], all[1]) << trial;
        }
    }
}

// One warp's routing of a row, lane by lane, from the kernel's rules.
void route_row_host(const float * x, int n, const float * bias, const topk_moe_config & cfg, int k, float clamp_val,
                    float scale_val, int * ids, float * weights) {
    // Lane l owns experts l, l + 32, l + 64 and so on, E of them: 576 experts give 18 per lane.
    // Below 32 one slot per lane remains and the slots from n on are padding. Above 32 the count
    // must be a multiple of 32, since the division drops the rest: 48 would leave 16 experts out.
    const int E = n < 32 ? 1 : n / 32;
    const int slots = 32 * E;
    std::vector<float> p(slots), w(slots), s(slots);
    for (int e = 0; e < slots; ++e) {
        // Padding with minus infinity keeps the unused slots out of the softmax, where they add
        // exp(-inf) = 0 to the sum.
        p[e] = e < n ? x[e] : -INFINITY;
    }
    // With the delayed form the raw logits are ranked as they are, and the softmax follows further
    // down over the chosen ones only.
    if (!cfg.delayed_softmax) {
        if (cfg.use_sigmoid || cfg.use_sqrt_softplus) {
            for (float & v : p) {
                v = cfg.use_sigmoid ? nabla_cuda_moe_sigmoid(v) : nabla_cuda_moe_sqrt_softplus(v);
            }
        } else {
            // The maximum is subtracted first, so the largest exponent is 0 and exp cannot
            // overflow. The factor cancels when dividing by the sum.
            float m = -INFINITY, sum = 0.0f;
            for (float v : p) {
                m = std::fmax(m, v);
            }
            for (float & v : p) {
                v = nabla_cuda_exp_fast(v - m);
                sum += v;
            }
            for (float & v : p) {
                v *= nabla_cuda_rcp_fast(sum);
            }
        }
    }
    for (int e = 0; e < slots; ++e) {
        // w is the weight that is returned and s the score that decides. The bias goes into s
        // alone, so it steers the choice without changing the weight of a chosen expert. Padding
        // gets minus infinity in s and ranks below even a NaN expert.
        w[e] = nabla_cuda_moe_weight(p[e]);
        s[e] = e >= n ? -INFINITY : bias != nullptr ? nabla_cuda_moe_biased(w[e], bias[e]) : w[e];
    }
    if (cfg.n_groups >= 1) {
        // The division rounds down: 32 experts in 3 groups make groups of 10, and experts 30 and
        // 31 fall into a group 3 that does not exist. They are ruled out below together with the
        // groups that do not survive.
        const int per = n / cfg.n_groups;
        std::vector<float> gscore(cfg.n_groups);
        for (int g = 0; g < cfg.n_groups; ++g) {
            std::vector<float> first(32, -INFINITY), second(32, -INFINITY);
            for (int e = 0; e < slots; ++e) {
                // Each slot is offered to its own lane, as minus infinity when it belongs to
                // another group, so the lanes work in step for each group. The butterfly then
                // joins the 32 pairs, and the score of the group is the sum of its best two
                // experts.
                nabla_cuda_moe_top2_merge(first[e % 32], second[e % 32], e / per == g ? s[e] : -INFINITY, -INFINITY);
            }
            butterfly_top2(first, second);
            gscore[g] = first[0] + second[0];
        }
        // All group scores must be ready before the first expert is struck out, because a group is
        // ranked against all the others. Only s changes, so the weights of the remaining experts
        // stay as they were.
        for (int e = 0; e < slots; ++e) {
            const int g = e / per;
            if (g >= cfg.n_groups || !nabla_cuda_moe_group_survives(gscore.data(), cfg.n_groups, g, cfg.n_group_used)) {
                s[e] = -INFINITY;
            }
        }
    }
    std::vector<float> out(k);
    float wsum = 0.0f;
    // Each round finds the best remaining expert. k must not exceed the number of experts that can
    // still be chosen: once all scores are minus infinity, the tie goes to the lowest index and
    // expert 0 would be returned again.
    for (int j = 0; j < k; ++j) {
        std::vector<float> bs(32), bw(32);
        std::vector<int> be(32);
        for (int l = 0; l < 32; ++l) {
            bs[l] = s[l], be[l] = l, bw[l] = w[l];
            for (int i = 1; i < E; ++i) {
                // The comparison is strict and i counts upwards, so on a tie within the lane the
                // lower index stays. That is the same rule nabla_cuda_moe_beats applies between
                // lanes.
                if (s[l + 32 * i] > bs[l]) {
                    bs[l] = s[l + 32 * i], be[l] = l + 32 * i, bw[l] = w[l + 32 * i];
                }
            }
        }
        for (int offset = 16; offset > 0; offset >>= 1) {
            std::vector<float> ns = bs, nw = bw;
            std::vector<int> ne = be;
            for (int l = 0; l < 32; ++l) {
                const int o = l ^ offset;
                if (nabla_cuda_moe_beats(bs[o], be[o], bs[l], be[l])) {
                    // Score, index and weight move together. The weight cannot be derived from the
                    // score afterwards, as the score may include the bias.
                    ns[l] = bs[o], ne[l] = be[o], nw[l] = bw[o];
                }
            }
            bs = ns, be = ne, bw = nw;
        }
        for (int l = 1; l < 32; ++l) {
            // ASSERT macros of GoogleTest work only in functions that return void, so the results
            // leave through ids and weights. A failure here ends this function but not the calling
            // test.
            ASSERT_EQ(be[l], be[0]);   // every lane agrees on the winner
        }
        // Striking out the winner keeps it from being chosen again in the next round.
        s[be[0]] = -INFINITY;
        ids[j] = be[0];
        wsum += cfg.with_norm ? bw[0] : 0.0f;
        out[j] = bw[0];
    }
    // The sum covers the k chosen weights only. With a clamp of 4 and a sum of 0.5 each weight is
    // divided by 4, so the results then do not add up to 1.
    if (cfg.with_norm) {
        for (float & v : out) {
            v = cfg.norm_add_eps ? nabla_cuda_div_fast(v, wsum + clamp_val)
                                 : v * nabla_cuda_rcp_fast(std::fmax(wsum, clamp_val));
        }
    }
    // This softmax runs over the k chosen logits, so the weights add up to 1 among themselves
    // before the final scale.
    if (cfg.delayed_softmax) {
        float m = -INFINITY, sum = 0.0f;
        for (float v : out) {
            m = std::fmax(m, v);
        }
        for (float & v : out) {
            v = nabla_cuda_exp_fast(v - m);
            sum += v;
        }
        for (float & v : out) {
            v *= nabla_cuda_rcp_fast(sum);
        }
    }
    for (int j = 0; j < k; ++j) {
        weights[j] = out[j] * scale_val;
    }
}

struct route_row {
    const char * name;
    routing_recipe recipe;
    float lo = -4.0f, hi = 4.0f;
};

TEST(CudaTopkMoe, HostRoutingMatchesTheUnfusedSequenceOnTheCpu) {
    auto with = [](std::function<void(routing_recipe &)> f) {
        routing_recipe r;
        f(r);
        return r;
    };
    // The rows aim at the edges of the lane layout: 40 choices are more than there are lanes, 8
    // experts leave 24 lanes with padding, and 384 and 576 experts put 12 and 18 on each lane. In
    // the row with a clamp of 4 the softmax weights sum to at most about 1, so the bound applies
    // to each token.
    const route_row rows[] = {
        {"softmax, k 40 of 64", with([](routing_recipe & r) { r.k = 40; })},
        {"softmax, 8 experts", with([](routing_recipe & r) { r.n_expert = 8, r.k = 4; })},
        {"sigmoid, bias, 8 of 16 groups, CLAMP", with([](routing_recipe & r) {
             r.n_expert = 256, r.gate = gating::sigmoid, r.bias = true, r.n_groups = 16, r.n_group_used = 8;
             r.normalize = norm::clamp;
         })},
        {"softplus then sqrt, SCALE normalisation, final scale", with([](routing_recipe & r) {
             r.n_expert = 128, r.gate = gating::softplus_sqrt, r.normalize = norm::scale, r.w_scale = 2.5f;
         })},
        {"CLAMP above the sum", with([](routing_recipe & r) { r.normalize = norm::clamp, r.clamp_min = 4.0f; })},
        {"delayed softmax, 384 experts", with([](routing_recipe & r) { r.n_expert = 384, r.gate = gating::delayed; })},
        {"sigmoid, 576 experts, bias",
         with([](routing_recipe & r) { r.n_expert = 576, r.gate = gating::sigmoid, r.bias = true; })},
    };
    for (const route_row & r : rows) {
        SCOPED_TRACE(r.name);
        tarn_test::op_ctx oc(64u << 20);
        nabla_context * c = oc.ctx();
        const routing_recipe & rc = r.recipe;
        nabla_tensor * logits = oc.tensor(NABLA_TYPE_F32, {rc.n_expert, rc.n_tokens});
        tarn_test::fill_random(logits, 23, r.lo, r.hi);
        nabla_tensor * bias = nullptr;
        if (rc.bias) {
            bias = oc.tensor(NABLA_TYPE_F32, {rc.n_expert});
            tarn_test::fill_random(bias, 29, -0.5f, 0.5f);
        }
        const routing g = build_routing(c, logits, bias, rc);
        // The comparison has a meaning only for a sequence the fusion would accept and whose nodes
        // it reads in full, so both are required before anything is computed.
        ASSERT_TRUE(nabla_cuda_should_use_topk_moe(g.gating_node, g.logits, g.weights, g.ids));
        ASSERT_TRUE(nabla_cuda_topk_moe_reads_all(g.clamp, g.scale));
        // Only the weights are requested. They are gathered with the ids, so the ids are computed
        // on the way and can be read below.
        tarn_test::run_graph(g.weights, 1);
        const nabla_cuda_topk_moe_args a = nabla_cuda_topk_moe_make_args(g.clamp, g.scale, g.pattern);
        const int n = (int) rc.n_expert;
        const std::vector<float> want_w = tarn_test::read_f32(g.weights);
        for (int64_t t = 0; t < rc.n_tokens; ++t) {
            std::vector<int> ids(rc.k);
            std::vector<float> w(rc.k);
            route_row_host((const float *) logits->data + t * n, n, bias ? (const float *) bias->data : nullptr,
                           a.config, rc.k, a.clamp_val, a.scale_val, ids.data(), w.data());
            // The rows of ids may lie further apart than k entries, so the step comes from the
            // byte stride nb[1]. The weights were copied out by read_f32 and are packed, k per
            // token.
            const int32_t * want_ids = (const int32_t *) g.ids->data + t * (g.ids->nb[1] / sizeof(int32_t));
            for (int j = 0; j < rc.k; ++j) {
                // Indices must match exactly and in order. The weights get a tolerance, because
                // the fast exponential and reciprocal may round differently from the functions of
                // the CPU backend.
                ASSERT_EQ(ids[j], want_ids[j]) << "token " << t << " choice " << j;
                ASSERT_NEAR(w[j], want_w[t * rc.k + j], 1e-6f) << "token " << t << " choice " << j;
            }
        }
    }
}

TEST(CudaTopkMoe, HostRoutingEdgeCases) {
    // Empty braces clear all flags and counts, which means softmax, no groups and no
    // normalisation.
    topk_moe_config softmax = {};
    topk_moe_config sigmoid = {};
    sigmoid.use_sigmoid = true;
    int ids[64];
    float w[64];

    // all logits equal: ids 0 ... k-1
    std::vector<float> flat(64, 0.5f);
    route_row_host(flat.data(), 64, nullptr, softmax, 40, -INFINITY, 1.0f, ids, w);
    for (int j = 0; j < 40; ++j) {
        EXPECT_EQ(ids[j], j);
        EXPECT_FLOAT_EQ(w[j], 1.0f / 64);
    }

    // a NaN probability: the most negative weight, chosen after every real score
    std::vector<float> x(8);
    for (int e = 0; e < 8; ++e) {
        x[e] = (float) e * 0.25f - 1.0f;
    }
    // The other logits rise with the index and sigmoid keeps their order, so the choices are 7, 5,
    // 4, 3, 2, 1, 0 and finally the NaN expert 6. With k equal to n it has to be chosen, but last.
    x[6] = std::nanf("");
    route_row_host(x.data(), 8, nullptr, sigmoid, 8, -INFINITY, 1.0f, ids, w);
    EXPECT_EQ(ids[6], 0);
    EXPECT_EQ(ids[7], 6);
    EXPECT_EQ(w[7], -3.4028235e38f);
    // 8 experts: lanes 8 to 31 are never chosen
    for (int j = 0; j < 8; ++j) {
        EXPECT_LT(ids[j], 8);
    }

    // groups of 10 over 32 experts with 3 groups: experts 30 and 31 are never chosen, even when
    // they are the best; the choice is that of the first 30 experts alone
    std::mt19937 rng(5);
    topk_moe_config groups = sigmoid;
    groups.n_groups = 3;
    // Two groups of 10 leave exactly the 20 experts that are asked for, so each trial uses up all
    // that can be chosen.
    groups.n_group_used = 2;
    for (int trial = 0; trial < 50; ++trial) {
        std::vector<float> y(32);
        for (float & v : y) {
            v = std::uniform_real_distribution<float>(-3, 3)(rng);
        }
        y[30] = y[31] = 10.0f;
        int ids30[20];
        float w30[20];
        route_row_host(y.data(), 32, nullptr, groups, 20, -INFINITY, 1.0f, ids, w);
        // Reading 30 of the same values gives groups of 10 again and pads slots 30 and 31. Both
        // calls do the same arithmetic on the first 30, so the weights are compared for equality.
        route_row_host(y.data(), 30, nullptr, groups, 20, -INFINITY, 1.0f, ids30, w30);
        for (int j = 0; j < 20; ++j) {
            ASSERT_LT(ids[j], 30);
            ASSERT_EQ(ids[j], ids30[j]);
            ASSERT_EQ(w[j], w30[j]);
        }
    }

    // SCALE normalisation of a zero sum stays finite with a positive additive term
    topk_moe_config add_eps = sigmoid;
    add_eps.with_norm = add_eps.norm_add_eps = true;
    // sigmoid(-200) is about 1e-87, too small for a float, so all weights and their sum are 0. The
    // division becomes 0 / 1e-20 = 0, where without the additive term it would be 0 / 0 and give
    // NaN.
    std::vector<float> neg(32, -200.0f);
    route_row_host(neg.data(), 32, nullptr, add_eps, 4, 1e-20f, 1.0f, ids, w);
    for (int j = 0; j < 4; ++j) {
        EXPECT_TRUE(std::isfinite(w[j]));
    }
}

}   // namespace
