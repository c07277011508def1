// The shared encoder-graph builders computed on the CPU against double-precision references:
// attention on both paths with masks and sink logits, the feed-forward kinds, the expert block, the
// layer loop over several layer shapes, and the pixel-shuffle, stacking and 2-D rotary builders.
#include "encoders/blocks/mtmd-graph.h"

#include "projector-graph-env.h"
#include "projector-vit-reference.h"
#include "test-support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using namespace tarn_test;
using proj_ref::vecd;

namespace {

// Four heads over a width of 32 give 8 values per head, the D that the attention test uses. F32
// weights keep weight rounding out of the tight tolerances below.
projector_dims f32_dims() {
    projector_dims d;
    d.n_embd = 32;
    d.n_ff = 64;
    d.n_head = 4;
    d.n_layer = 2;
    d.wtype = NABLA_TYPE_F32;
    return d;
}

// The default file for these tests. A test that needs other tensors adds them to the returned file
// before it is turned into projector_weights.
projector_file gemma3_file(const projector_dims & d = f32_dims(), uint64_t seed = 3) {
    projector_file f(seed);
    f.add_model(projector_fixture_type("gemma3"), d);
    return f;
}

// Largest difference relative to the reference's largest magnitude (at least 1).
double rel_err(const std::vector<float> & got, const vecd & want) {
    // Starting at 1 makes the check absolute for small references and relative for large ones:
    // with a largest value of 50 an error of 0.05 counts as 0.001, with a largest value of 0.2 it
    // stays 0.05.
    double m = 1.0;
    for (const double v : want) {
        m = std::max(m, std::fabs(v));
    }
    return proj_ref::max_abs_diff(got, want) / m;
}

std::vector<float> rnd(size_t n, uint64_t seed, float scale = 1.0f) { return random_uniform(n, -scale, scale, seed); }

// Makes a named graph input. The name is the key under which env.run is given the values, so both
// must be spelled alike; unused dimensions stay 1.
nabla_tensor * input(mtmd_graph & g, const char * name, nabla_type type, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1,
                     int64_t ne3 = 1) {
    nabla_tensor * t = nabla_new_tensor_4d(g.ctx0, type, ne0, ne1, ne2, ne3);
    nabla_set_name(t, name);
    nabla_set_input(t);
    return t;
}

// ---- attention ----

struct attn_case {
    const char * what;
    // Fewer key heads than query heads means that several query heads share one: 4 query heads
    // over 2 key heads share in pairs, over 1 they all share it.
    int n_head_kv;
    int n_q;
    // Differs from n_q in several cases, so that a mix-up of the query and key dimensions changes
    // the shapes or the result.
    int n_kv;
    bool mask;
    bool sinks;
    bool out_proj;
};

// Runs the same queries, keys and values through the soft-max path and the flash path, checks both
// against one double-precision result and then against each other. Since the builder gets
// ready-made heads, no Q/K/V projection takes part.
TEST(ProjectorGraph, AttentionAgreesWithTheReferenceOnBothPaths) {
    const int D = 8;
    const int H = 4;
    const attn_case cases[] = {
        {"plain", 4, 5, 5, false, false, false},
        {"mask", 4, 6, 9, true, false, false},
        {"sinks", 4, 5, 7, false, true, false},
        {"mask and sinks, grouped heads", 2, 6, 8, true, true, false},
        {"one key head, output projection", 1, 4, 4, true, true, true},
    };
    // The weights are used for the output projection alone; D * H = 32 matches the fixture's
    // embedding width, so its 32x32 matrix fits.
    projector_weights W(gemma3_file());
    const vecd o_w = W.w("v.blk.0.attn_out.weight");
    const vecd o_b = W.w("v.blk.0.attn_out.bias");
    for (const attn_case & c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<float> q = rnd((size_t) (D * H * c.n_q), 11, 2.0f);
        const std::vector<float> k = rnd((size_t) (D * c.n_head_kv * c.n_kv), 12, 2.0f);
        const std::vector<float> v = rnd((size_t) (D * c.n_head_kv * c.n_kv), 13);
        // One logit per query head.
        const std::vector<float> sinks = {0.5f, -1.0f, 2.0f, 0.0f};
        std::vector<float> mask((size_t) (c.n_kv * c.n_q), 0.0f);
        vecd mask_d;
        if (c.mask) {
            // a band of keys per query, never empty
            for (int iq = 0; iq < c.n_q; ++iq) {
                for (int j = 0; j < c.n_kv; ++j) {
                    // Query iq sees the keys iq - 3 to iq + 2: query 5 sees keys 2 to 7. No masked
                    // case has more queries than keys, so the key j = iq is present and no row is
                    // masked out completely, which would make the soft-max undefined.
                    if (j > iq + 2 || j + 3 < iq) {
                        mask[(size_t) (iq * c.n_kv + j)] = -INFINITY;
                    }
                }
            }
            mask_d = vecd(mask.begin(), mask.end());
        }
        // The reference scales by 1 / sqrt(8), while the graph uses its own kq_scale. The two
        // agree because the fixture's head width is also 8.
        vecd want = proj_ref::attention(proj_ref::to_double(q), proj_ref::to_double(k), proj_ref::to_double(v), D, H,
                                        c.n_head_kv, c.n_q, c.n_kv, mask_d, 1.0 / std::sqrt((double) D),
                                        c.sinks ? proj_ref::to_double(sinks) : vecd());
        // The output projection acts on the joined heads, so it is applied to the finished
        // attention result.
        if (c.out_proj) {
            want = proj_ref::add_rows(proj_ref::mul_mat(o_w, D * H, D * H, want), o_b);
        }
        std::vector<std::vector<float>> got;
        for (const int flash : {0, 1}) {
            SCOPED_TRACE(flash ? "flash" : "soft-max");
            projector_graph_env env(W.model(), flash);
            // The optional inputs are added under the same conditions as the tensors in the graph
            // body, so the map names exactly the inputs that the graph creates.
            std::map<std::string, std::vector<float>> in = {{"q", q}, {"k", k}, {"v", v}};
            if (c.mask) {
                in["attn_mask"] = mask;
            }
            if (c.sinks) {
                in["sinks"] = sinks;
            }
            const mtmd_layer & layer = W.model().layers[0];
            got.push_back(env.run(
                [&](mtmd_graph & g) {
                    nabla_tensor * tq = input(g, "q", NABLA_TYPE_F32, D, H, c.n_q);
                    nabla_tensor * tk = input(g, "k", NABLA_TYPE_F32, D, c.n_head_kv, c.n_kv);
                    nabla_tensor * tv = input(g, "v", NABLA_TYPE_F32, D, c.n_head_kv, c.n_kv);
                    // The mask comes from the graph's own builder, which picks the element type
                    // that the active attention path accepts.
                    nabla_tensor * m = c.mask ? g.build_inp_mask(c.n_kv, c.n_q) : nullptr;
                    nabla_tensor * s = c.sinks ? input(g, "sinks", NABLA_TYPE_F32, H) : nullptr;
                    return g.build_attn(c.out_proj ? layer.o_w : nullptr, c.out_proj ? layer.o_b : nullptr, tq, tk, tv,
                                        m, g.kq_scale, 0, s);
                },
                in));
            EXPECT_EQ(env.out_ne(), (std::vector<int64_t>{D * H, c.n_q, 1, 1}));
            // keys and values pass through half precision on the flash path
            EXPECT_LT(rel_err(got.back(), want), flash ? 4e-3 : 1e-5);
        }
        // Compares the paths directly, because two errors of opposite sign could each stay inside
        // their tolerance against the reference.
        double diff = 0.0;
        for (size_t i = 0; i < got[0].size() && i < got[1].size(); ++i) {
            diff = std::max(diff, (double) std::fabs(got[0][i] - got[1][i]));
        }
        EXPECT_LT(diff, 4e-3);
    }
}

TEST(ProjectorGraph, FlashAttentionRefusesAnF32Mask) {
    // The threadsafe style starts the test binary again for the dying child instead of continuing
    // from a bare fork, which matters once the process has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    projector_weights W(gemma3_file());
    projector_graph_env env(W.model(), 1);
    EXPECT_DEATH(env.run(
                     [](mtmd_graph & g) {
                         nabla_tensor * q = input(g, "q", NABLA_TYPE_F32, 8, 4, 2);
                         // The mask is made by hand as F32. build_inp_mask would give F16 with
                         // flash attention on, and the assertion would not be reached.
                         nabla_tensor * m = input(g, "m", NABLA_TYPE_F32, 2, 2);
                         return g.build_attn(nullptr, nullptr, q, q, q, m, 1.0f, 0);
                     },
                     {}),
                 "NABLA_ASSERT\\(!kq_mask \\|\\| kq_mask->type == NABLA_TYPE_F16\\) failed");
}

// ---- feed-forward ----

TEST(ProjectorGraph, FeedForwardKindsAgreeWithTheReference) {
    const projector_dims d = f32_dims();
    const int64_t E = d.n_embd;
    const int64_t F = d.n_ff;
    projector_file f = gemma3_file(d);
    // The gate tensors sit in the file for all cases. Whether a case is gated is decided later by
    // passing their pointers or null to build_ffn.
    f.add_tensor("v.blk.0.ffn_gate.weight", NABLA_TYPE_F32, {E, F});
    f.add_tensor("v.blk.0.ffn_gate.bias", NABLA_TYPE_F32, {F});
    projector_weights W(std::move(f));
    const mtmd_layer & layer = W.model().layers[0];
    const vecd up = W.w("v.blk.0.ffn_up.weight");
    const vecd up_b = W.w("v.blk.0.ffn_up.bias");
    const vecd gate = W.w("v.blk.0.ffn_gate.weight");
    const vecd gate_b = W.w("v.blk.0.ffn_gate.bias");
    const vecd down = W.w("v.blk.0.ffn_down.weight");
    const vecd down_b = W.w("v.blk.0.ffn_down.bias");
    const int T = 3;
    // large enough inputs that a limit of 7 clamps some projections
    const std::vector<float> x = rnd((size_t) (E * T), 21, 2.0f);
    const vecd xd = proj_ref::to_double(x);

    struct ffn_case {
        ffn_op_type kind;
        bool gated;
        float limit;
    };
    std::vector<ffn_case> cases;
    for (const ffn_op_type kind : {FFN_GELU, FFN_GELU_ERF, FFN_SILU, FFN_GELU_QUICK, FFN_RELU_SQR}) {
        // Five kinds, gated and ungated, give ten cases without a limit; two SILU cases with a
        // limit follow.
        for (const bool gated : {false, true}) {
            cases.push_back({kind, gated, 0.0f});
        }
    }
    cases.push_back({FFN_SILU, true, 7.0f});
    // The ungated case shows that the limit belongs to the gated form: the reference leaves its
    // values unclamped although the limit is set.
    cases.push_back({FFN_SILU, false, 7.0f});

    projector_graph_env env(W.model(), 0);
    bool clamped = false;
    for (const ffn_case & c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << (c.gated ? " gated" : "") << " limit " << c.limit);
        // Set before env.run, because the graph is built inside that call and has to see the limit
        // of this case.
        W.model().hparams.swiglu_limit = c.limit;
        const vecd u = proj_ref::add_rows(proj_ref::mul_mat(up, E, F, xd), up_b);
        // Without a gate the activation is applied to the up projection itself, and the product
        // below has a factor of 1.
        const vecd gv = c.gated ? proj_ref::add_rows(proj_ref::mul_mat(gate, E, F, xd), gate_b) : u;
        vecd h(u.size());
        for (size_t i = 0; i < h.size(); ++i) {
            double a = gv[i];
            double m = u[i];
            // The gate is clamped from above and the other branch on both sides. With a limit of 7
            // a gate of -9 stays -9 and a gate of 9 becomes 7, while an up value of -9 becomes -7.
            if (c.gated && c.kind == FFN_SILU && c.limit > 0.0f) {
                clamped = clamped || a > c.limit || std::fabs(m) > c.limit;
                a = std::min(a, (double) c.limit);
                m = std::max(-(double) c.limit, std::min((double) c.limit, m));
            }
            h[i] = activate(c.kind, a) * (c.gated ? m : 1.0);
        }
        const vecd want = proj_ref::add_rows(proj_ref::mul_mat(down, F, E, h), down_b);
        const std::vector<float> got = env.run(
            [&](mtmd_graph & g) {
                nabla_tensor * t = input(g, "x", NABLA_TYPE_F32, E, T);
                return g.build_ffn(t, layer.ff_up_w, layer.ff_up_b, c.gated ? layer.ff_gate_w : nullptr,
                                   c.gated ? layer.ff_gate_b : nullptr, layer.ff_down_w, layer.ff_down_b, c.kind, 0);
            },
            {{"x", x}});
        // the tanh and quick GELU read a half-precision table
        const bool table = c.kind == FFN_GELU || c.kind == FFN_GELU_QUICK;
        EXPECT_LT(rel_err(got, want), table ? 3e-3 : 1e-5);
        const std::vector<std::string> & names = env.node_names();
        const auto has = [&](const char * n) { return std::find(names.begin(), names.end(), n) != names.end(); };
        // Node names end in the layer index passed to build_ffn, here 0. The gate nodes must be
        // present exactly when a gate was given.
        EXPECT_TRUE(has("ffn_up-0"));
        EXPECT_TRUE(has("ffn_up_b-0"));
        EXPECT_EQ(has("ffn_gate-0"), c.gated);
        EXPECT_EQ(has("ffn_gate_b-0"), c.gated);
        EXPECT_TRUE(has("ffn_down-0"));
        // The SILU kind names its activation node differently with and without a gate, so the name
        // shows which branch was built.
        if (c.kind == FFN_SILU) {
            EXPECT_TRUE(has(c.gated ? "ffn_swiglu-0" : "ffn_silu-0"));
        }
    }
    // Without this check the limited cases could pass with inputs too small to reach the limit.
    EXPECT_TRUE(clamped);
    W.model().hparams.swiglu_limit = 0.0f;
}

// With all weights null the block shrinks to its activation, here the squared positive part: 2
// becomes 4 and -2 becomes 0. The shape 4x3 is unrelated to the model's width, since no matrix is
// involved.
TEST(ProjectorGraph, FeedForwardWithoutWeightsOnlyActivates) {
    projector_weights W(gemma3_file());
    projector_graph_env env(W.model(), 0);
    const std::vector<float> x = rnd(12, 5, 3.0f);
    const std::vector<float> got = env.run(
        [&](mtmd_graph & g) {
            nabla_tensor * t = input(g, "x", NABLA_TYPE_F32, 4, 3);
            return g.build_ffn(t, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, FFN_RELU_SQR, -1);
        },
        {{"x", x}});
    EXPECT_LT(rel_err(got, proj_ref::map(proj_ref::to_double(x), proj_ref::relu_sqr)), 1e-6);
    // A missing down projection must leave no node of that name behind.
    for (const std::string & n : env.node_names()) {
        EXPECT_NE(n, "ffn_down");
    }
}

// ---- experts ----

TEST(ProjectorGraph, ExpertBlockAgreesWithTheReference) {
    const projector_dims d = f32_dims();
    const int64_t E = d.n_embd;
    // The hidden width differs from the fixture's n_ff of 64, so a block that took it from the
    // hyperparameters and not from the expert tensors would not fit.
    const int64_t F = 16;
    const int64_t n_expert = 3;
    projector_file f = gemma3_file(d);
    f.add_tensor("v.blk.1.ffn_gate_inp.weight", NABLA_TYPE_F32, {E, n_expert});
    f.add_tensor("v.blk.1.ffn_gate_exps.weight", NABLA_TYPE_F32, {E, F, n_expert});
    f.add_tensor("v.blk.1.ffn_up_exps.weight", NABLA_TYPE_F32, {E, F, n_expert});
    f.add_tensor("v.blk.1.ffn_down_exps.weight", NABLA_TYPE_F32, {F, E, n_expert});
    // One value per expert, which changes which experts are picked but not how much they count.
    f.add_tensor("v.blk.1.exp_probs_b.weight", NABLA_TYPE_F32, {n_expert});
    projector_weights W(std::move(f));
    const vecd gi = W.w("v.blk.1.ffn_gate_inp.weight");
    const vecd ge = W.w("v.blk.1.ffn_gate_exps.weight");
    const vecd ue = W.w("v.blk.1.ffn_up_exps.weight");
    const vecd de = W.w("v.blk.1.ffn_down_exps.weight");
    const vecd pb = W.w("v.blk.1.exp_probs_b.weight");
    const int T = 4;
    const std::vector<float> x = rnd((size_t) (E * T), 31);
    const vecd xd = proj_ref::to_double(x);

    // configured used experts -> experts the block uses
    const std::vector<std::pair<int, int>> cases = {{5, 3}, {3, 3}, {2, 2}, {1, 1}};
    projector_graph_env env(W.model(), 0);
    // A configured count above the number of experts is cut to it, so 5 behaves like 3. The counts
    // 2 and 1 leave experts out and thereby test the selection.
    for (const auto & c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << " used experts configured");
        W.model().hparams.expert_used_count = c.first;
        const int n_used = c.second;
        vecd want((size_t) (E * T), 0.0);
        for (int t = 0; t < T; ++t) {
            const vecd xt(xd.begin() + t * E, xd.begin() + (t + 1) * E);
            // The scores come from a sigmoid per expert, not from a soft-max, so they do not add
            // up to 1 and need the normalization below.
            const vecd probs = proj_ref::map(proj_ref::mul_mat(gi, E, n_expert, xt), proj_ref::sigmoid);
            std::vector<int> order = {0, 1, 2};
            // Ranks the experts by score plus bias. With scores 0.6 and 0.5 and biases 0 and 0.2
            // the second expert ranks first, at 0.7 against 0.6.
            std::sort(order.begin(), order.end(), [&](int a, int b) {
                return probs[(size_t) a] + pb[(size_t) a] > probs[(size_t) b] + pb[(size_t) b];
            });
            // Sums the plain scores of the chosen experts, without the bias. With one expert in
            // use its weight is p / p = 1 whatever its score.
            double wsum = 0.0;
            for (int i = 0; i < n_used; ++i) {
                wsum += probs[(size_t) order[(size_t) i]];
            }
            for (int i = 0; i < n_used; ++i) {
                const int e = order[(size_t) i];
                // The experts lie one after another along the last dimension, E * F values apart,
                // so an expert's matrix is a contiguous slice.
                const vecd gw(ge.begin() + e * E * F, ge.begin() + (e + 1) * E * F);
                const vecd uw(ue.begin() + e * E * F, ue.begin() + (e + 1) * E * F);
                const vecd dw(de.begin() + e * E * F, de.begin() + (e + 1) * E * F);
                const vecd gv = proj_ref::mul_mat(gw, E, F, xt);
                const vecd uv = proj_ref::mul_mat(uw, E, F, xt);
                vecd h(gv.size());
                for (size_t j = 0; j < h.size(); ++j) {
                    h[j] = proj_ref::silu(gv[j]) * uv[j];
                }
                const vecd o = proj_ref::mul_mat(dw, F, E, h);
                for (int64_t j = 0; j < E; ++j) {
                    // The expert outputs are added up in rank order; the weights of one token sum
                    // to 1 over the chosen experts.
                    want[(size_t) (t * E + j)] += o[(size_t) j] * probs[(size_t) e] / wsum;
                }
            }
        }
        const std::vector<float> got = env.run(
            [&](mtmd_graph & g) {
                return g.build_moe(input(g, "x", NABLA_TYPE_F32, E, T), W.model().layers[1], FFN_SILU, 1);
            },
            {{"x", x}});
        EXPECT_LT(rel_err(got, want), 1e-5);
        EXPECT_EQ(env.out_ne(), (std::vector<int64_t>{E, T, 1, 1}));
    }
    W.model().hparams.expert_used_count = 0;
}

TEST(ProjectorGraph, ExpertBlockChecksItsSettings) {
    const projector_dims d = f32_dims();
    projector_file f = gemma3_file(d);
    f.add_tensor("v.blk.1.ffn_gate_inp.weight", NABLA_TYPE_F32, {32, 2});
    f.add_tensor("v.blk.1.ffn_gate_exps.weight", NABLA_TYPE_F32, {32, 8, 2});
    f.add_tensor("v.blk.1.ffn_up_exps.weight", NABLA_TYPE_F32, {32, 8, 2});
    f.add_tensor("v.blk.1.ffn_down_exps.weight", NABLA_TYPE_F32, {8, 32, 2});
    projector_weights W(std::move(f));
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    projector_graph_env env(W.model(), 0);
    // No input values are supplied, since the assertions are expected while the graph is being
    // built, before anything is computed.
    const auto moe = [&](ffn_op_type kind) {
        env.run(
            [&](mtmd_graph & g) {
                return g.build_moe(input(g, "x", NABLA_TYPE_F32, 32, 2), W.model().layers[1], kind, 1);
            },
            {});
    };
    W.model().hparams.expert_used_count = 0;
    EXPECT_DEATH(moe(FFN_SILU), "NABLA_ASSERT\\(n_expert_used > 0\\) failed");
    // A valid count gets past the check tested before, so that the activation kind is what fails
    // here.
    W.model().hparams.expert_used_count = 2;
    EXPECT_DEATH(moe(FFN_GELU), "NABLA_ASSERT\\(type_op == FFN_SILU\\) failed");
}

// ---- layer loop ----

TEST(ProjectorGraph, LayerLoopAgreesWithTheReference) {
    // A Q/K norm of 8 is the width of one head, 32 / 4, and 32 is the full embedding; 0 leaves the
    // norms out. The width of the norm tensor selects between a norm per head and one over the
    // joined heads.
    const vit_case cases[] = {
        {"split projections, learned positions", "gemma3", false, 4, 0, false, NORM_TYPE_NORMAL, FFN_GELU_ERF, true},
        {"fused projections", "gemma3", true, 4, 0, false, NORM_TYPE_NORMAL, FFN_SILU, false},
        {"grouped heads, RMS norms", "gemma3", false, 2, 0, false, NORM_TYPE_RMS, FFN_SILU, false},
        {"per-head Q/K norms", "gemma3", false, 4, 8, false, NORM_TYPE_NORMAL, FFN_GELU_ERF, false},
        {"full-width Q/K norms, layer scales", "gemma3", false, 4, 32, true, NORM_TYPE_RMS, FFN_SILU, false},
        {"fused projections with per-head norms", "gemma3", true, 4, 8, true, NORM_TYPE_NORMAL, FFN_RELU_SQR, false},
        {"fused projections with full-width norms", "gemma3", true, 4, 32, false, NORM_TYPE_NORMAL, FFN_GELU_ERF,
         false},
        {"qwen2a frame-pair pooling", "qwen2a", false, 4, 0, false, NORM_TYPE_NORMAL, FFN_GELU_ERF, false},
    };
    // Every case builds its own file from the same seed, reshapes the tensors of both layers to
    // the wanted variant, and compares build_vit with vit_reference over the same weights.
    for (const vit_case & c : cases) {
        SCOPED_TRACE(c.what);
        const projector_dims d = f32_dims();
        const int64_t E = d.n_embd;
        const int64_t D = E / d.n_head;
        // The audio type stores its tensors under "a" instead of "v", and its metadata key below
        // uses "audio" in the same way.
        const std::string p = std::string(c.type) == "qwen2a" ? "a" : "v";
        projector_file f(5);
        f.add_model(projector_fixture_type(c.type), d);
        for (uint32_t il = 0; il < d.n_layer; ++il) {
            const std::string b = p + ".blk." + std::to_string(il) + ".";
            if (c.fused_qkv) {
                // The separate projections are removed, so the fused one is the sole source of Q,
                // K and V. It puts out 3 * 32 = 96 values per position.
                for (const char * n : {"attn_q", "attn_k", "attn_v"}) {
                    f.erase_tensor(b + n + ".weight").erase_tensor(b + n + ".bias");
                }
                f.add_tensor(b + "attn_qkv.weight", NABLA_TYPE_F32, {E, 3 * E});
                f.add_tensor(b + "attn_qkv.bias", NABLA_TYPE_F32, {3 * E});
            }
            // With 2 key heads the K and V projections put out 2 * 8 = 16 values instead of 32,
            // while Q keeps its full width. This has to match the head_count_kv written after the
            // loop.
            if (c.n_head_kv != (int) d.n_head) {
                for (const char * n : {"attn_k", "attn_v"}) {
                    f.add_tensor(b + n + ".weight", NABLA_TYPE_F32, {E, c.n_head_kv * D});
                    f.add_tensor(b + n + ".bias", NABLA_TYPE_F32, {c.n_head_kv * D});
                }
            }
            if (c.q_norm > 0) {
                f.add_tensor(b + "attn_q_norm.weight", NABLA_TYPE_F32, {c.q_norm});
                f.add_tensor(b + "attn_k_norm.weight", NABLA_TYPE_F32, {c.q_norm});
            }
            if (c.layer_scales) {
                f.add_tensor(b + "ls1.weight", NABLA_TYPE_F32, {E});
                f.add_tensor(b + "ls2.weight", NABLA_TYPE_F32, {E});
            }
        }
        f.set_u32("clip." + std::string(p == "a" ? "audio" : "vision") + ".attention.head_count_kv",
                  (uint32_t) c.n_head_kv);
        projector_weights W(std::move(f));
        // The learned table has 16 rows and is added row by row, so that case needs 16 positions.
        // The others use 8, an even number that the frame-pair pooling can halve.
        const int64_t n_pos = c.learned_pos ? 16 : 8;
        const std::vector<float> x = rnd((size_t) (E * n_pos), 41);
        const vecd want = vit_reference(W, c, d, proj_ref::to_double(x), n_pos);

        projector_graph_env env(W.model(), 0);
        const std::vector<float> got = env.run(
            [&](mtmd_graph & g) {
                nabla_tensor * inp = input(g, "x", NABLA_TYPE_F32, E, n_pos, 1);
                return g.build_vit(inp, n_pos, c.norm, c.ffn, c.learned_pos ? W.model().position_embeddings : nullptr,
                                   nullptr);
            },
            {{"x", x}});
        EXPECT_LT(rel_err(got, want), 1e-4);
        // Pooling pairs of frames turns the 8 positions of the audio case into 4; the vision cases
        // keep their count.
        EXPECT_EQ(env.out_ne(), (std::vector<int64_t>{E, p == "a" ? n_pos / 2 : n_pos, 1, 1}));
        const std::vector<std::string> & names = env.node_names();
        const auto has = [&](const std::string & n) { return std::find(names.begin(), names.end(), n) != names.end(); };
        // Index 1 is the last of the two layers, so finding its nodes shows that the loop ran to
        // the end.
        EXPECT_TRUE(has("ffn_out-1"));
        EXPECT_TRUE(has("layer_out-1"));
        // The scaled attention node must exist exactly in the cases that have layer scale tensors.
        EXPECT_EQ(has("attn_out_scaled-0"), c.layer_scales);
    }
}

// Checks how the layer loop chooses a mask, and that its two hooks are called for each layer. The
// masks are plain inputs, so the three runs differ only in mask values and in how the masks are
// handed over.
TEST(ProjectorGraph, LayerLoopTakesMasksPerLayerAndHooks) {
    const projector_dims d = f32_dims();
    projector_weights W(gemma3_file(d));
    const int64_t E = d.n_embd;
    const int64_t n_pos = 4;
    const std::vector<float> x = rnd((size_t) (E * n_pos), 43);
    // layer 0 sees only itself, layer 1 (beyond the per-layer list) everything: the same as a
    // causal-free run for layer 1 and a diagonal mask for layer 0
    std::vector<float> diag((size_t) (n_pos * n_pos), -INFINITY);
    std::vector<float> open((size_t) (n_pos * n_pos), 0.0f);
    for (int i = 0; i < n_pos; ++i) {
        // Zero is added to the attention score and lets the key through, minus infinity removes
        // it; a position thus keeps itself alone.
        diag[(size_t) (i * n_pos + i)] = 0.0f;
    }
    projector_graph_env env(W.model(), 0);
    std::vector<int> residual_layers;
    int pos_calls = 0;
    const auto run = [&](const std::vector<float> & m0, const std::vector<float> & m1, bool per_layer) {
        return env.run(
            [&](mtmd_graph & g) {
                build_vit_opts opts;
                // Id 0 gives the plain name "attn_mask" and id 1 gives "attn_mask_1", the keys
                // under which m0 and m1 are fed.
                nabla_tensor * a = g.build_inp_mask(n_pos, n_pos, 0);
                nabla_tensor * b = g.build_inp_mask(n_pos, n_pos, 1);
                if (per_layer) {
                    // The list covers layer 0 alone, so layer 1 has to fall back to kq_mask. The
                    // other branch names both masks in the list and must behave the same.
                    opts.layer_kq_masks = {a};
                    opts.kq_mask = b;
                } else {
                    opts.layer_kq_masks = {a, b};
                }
                // Records the layer index while the graph is built, so the final list shows both
                // the order of the layers and the number of builds.
                opts.on_attn_residual = [&](nabla_tensor *, int il) { residual_layers.push_back(il); };
                const mtmd_add_pos_fn add_pos = [&](nabla_tensor * t, const mtmd_layer &) {
                    ++pos_calls;
                    // Scaling by 1 returns a new node with the same values, so the hook is
                    // exercised without disturbing the comparison of the runs.
                    return nabla_scale(g.ctx0, t, 1.0f);
                };
                return g.build_vit(input(g, "x", NABLA_TYPE_F32, E, n_pos, 1), n_pos, NORM_TYPE_NORMAL, FFN_SILU,
                                   nullptr, add_pos, opts);
            },
            {{"x", x}, {"attn_mask", m0}, {"attn_mask_1", m1}});
    };
    const std::vector<float> a = run(diag, open, true);
    const std::vector<float> b = run(diag, open, false);
    const std::vector<float> c = run(open, open, false);
    // Equal outputs show that the fallback mask reaches layer 1. The third run opens layer 0 and
    // must differ, which shows that the mask of layer 0 has an effect at all.
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_EQ(residual_layers, (std::vector<int>{0, 1, 0, 1, 0, 1}));
    // Three runs over two layers with two calls in each layer make 12.
    EXPECT_EQ(pos_calls, 12);
}

// ---- input builders ----

TEST(ProjectorGraph, PixelShufflePadsAndMergesTheGrid) {
    // The death check at the end of this test follows calls that have already computed graphs, so
    // the child process is started afresh.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    projector_weights W(gemma3_file());
    projector_graph_env env(W.model(), 0);
    const int P = W.model().hparams.patch_size;
    const struct {
        int grid;
        int s;
    } cases[] = {{27, 2}, {4, 2}, {6, 3}};
    for (const auto & c : cases) {
        SCOPED_TRACE(testing::Message() << c.grid << "x" << c.grid << " by " << c.s);
        const int64_t C = 5;
        const int64_t G = c.grid;
        // Rounds the side up to a multiple of s: 27 by 2 becomes 28, while 4 by 2 and 6 by 3 stay
        // as they are.
        const int64_t Gp = (G + c.s - 1) / c.s * c.s;
        const std::vector<float> x = rnd((size_t) (C * G * G), 51);
        // Padded cells stay zero, since the loops below visit only the G x G source cells.
        vecd want((size_t) (C * Gp * Gp), 0.0);
        const int64_t Wo = Gp / c.s;
        for (int64_t h = 0; h < G; ++h) {
            for (int64_t w = 0; w < G; ++w) {
                for (int64_t ch = 0; ch < C; ++ch) {
                    // The s x s neighbours become one row, ordered by x and then y inside the
                    // block. With a 4x4 grid and s = 2 the cell at h = 1, w = 3 goes to row 1 and
                    // starts at column 5 + 10 = 15.
                    const int64_t row = w / c.s + Wo * (h / c.s);
                    const int64_t col = ch + C * (w % c.s) + C * c.s * (h % c.s);
                    want[(size_t) (row * C * c.s * c.s + col)] = x[(size_t) ((h * G + w) * C + ch)];
                }
            }
        }
        // The builder is given a flat list of G * G patches, so the image size of G * P pixels is
        // what tells it the side of the grid.
        const std::vector<float> got =
            env.run([&](mtmd_graph & g) { return g.build_pixel_shuffle(input(g, "x", NABLA_TYPE_F32, C, G * G), c.s); },
                    {{"x", x}}, (int) G * P, (int) G * P);
        EXPECT_EQ(env.out_ne(), (std::vector<int64_t>{C * c.s * c.s, Wo * Wo, 1, 1}));
        // The builder moves values and pads with zeros but does no arithmetic, so the match must
        // be exact.
        EXPECT_EQ(rel_err(got, want), 0.0);
    }
    EXPECT_DEATH(env.run([&](mtmd_graph & g) { return g.build_pixel_shuffle(input(g, "x", NABLA_TYPE_F32, 2, 4), 1); },
                         {}, 2 * P, 2 * P),
                 "NABLA_ASSERT\\(scale_factor > 1\\) failed");
}

TEST(ProjectorGraph, StackJoinsFramesAndPadsTheLastRow) {
    projector_weights W(gemma3_file());
    projector_graph_env env(W.model(), 0);
    const struct {
        int64_t rows;
        int factor;
        // The row count is rounded up. 1501 rows by 4 need 376 output rows, of which the last
        // holds one real row and three of zeros; 9 rows by 2 need 5, with one row of zeros.
        int64_t out_rows;
    } cases[] = {{1500, 4, 375}, {1501, 4, 376}, {9, 2, 5}};
    const int64_t embd = 1280;
    for (const auto & c : cases) {
        SCOPED_TRACE(testing::Message() << c.rows << " rows, factor " << c.factor);
        const std::vector<float> x = rnd((size_t) (embd * c.rows), 61);
        vecd want(x.begin(), x.end());
        // Joining consecutive rows leaves the flat order of the values unchanged, so the expected
        // result is the input with zeros appended.
        want.resize((size_t) (c.out_rows * embd * c.factor), 0.0);
        const std::vector<float> got = env.run(
            [&](mtmd_graph & g) {
                nabla_tensor * t = input(g, "x", NABLA_TYPE_F32, embd, c.rows);
                // a factor of 1 or less leaves the rows as they are
                EXPECT_EQ(g.build_stack(t, 1, embd), t);
                // The comparison is on pointers: the builder has to hand back the same tensor, not
                // a copy of it.
                EXPECT_EQ(g.build_stack(t, 0, embd), t);
                return g.build_stack(t, c.factor, embd);
            },
            {{"x", x}});
        EXPECT_EQ(env.out_ne(), (std::vector<int64_t>{embd * c.factor, c.out_rows, 1, 1}));
        EXPECT_EQ(rel_err(got, want), 0.0);

        // a strided input (every row a view into a wider one) is stacked by its values
        std::vector<float> wide;
        for (int64_t r = 0; r < c.rows; ++r) {
            wide.insert(wide.end(), x.begin() + r * embd, x.begin() + (r + 1) * embd);
            // The three extra values of 9 at the end of a row would appear in the result if the
            // stride were ignored and the rows were read as contiguous.
            wide.insert(wide.end(), 3, 9.0f);
        }
        const std::vector<float> got_strided = env.run(
            [&](mtmd_graph & g) {
                nabla_tensor * t = input(g, "wide", NABLA_TYPE_F32, embd + 3, c.rows);
                // The view takes the first embd values of a row but keeps the wide row's step
                // nb[1], so its rows are not adjacent in memory.
                return nabla_cont(g.ctx0,
                                  g.build_stack(nabla_view_2d(g.ctx0, t, embd, c.rows, t->nb[1], 0), c.factor, embd));
            },
            {{"wide", wide}});
        EXPECT_EQ(rel_err(got_strided, want), 0.0);
    }
}

// The first half of a head is rotated by one position list and the second half by another, as for
// the two axes of an image. The reference makes two one-dimensional passes, the second on top of
// the first.
TEST(ProjectorGraph, Rope2dRotatesTwoHalvesAndLeavesAnOddLastDimension) {
    projector_weights W(gemma3_file());
    projector_graph_env env(W.model(), 0);
    const struct {
        int64_t n_dim;
        bool interleave;
    } cases[] = {{9, false}, {9, true}, {16, true}, {17, false}};
    const int64_t heads = 2;
    const int64_t tokens = 3;
    const std::vector<int32_t> pos_a = {0, 3, 7};
    const std::vector<int32_t> pos_b = {5, 1, 2};
    const double base = 100.0;
    for (const auto & c : cases) {
        SCOPED_TRACE(testing::Message() << "n_dim " << c.n_dim << (c.interleave ? " interleaved" : ""));
        const std::vector<float> x = rnd((size_t) (c.n_dim * heads * tokens), 71);
        // Integer division gives 4 for 9 and 8 for 17. The two halves then cover 8 or 16 values,
        // and the last one belongs to neither.
        const int64_t half = c.n_dim / 2;
        // Interleaving shifts the frequencies of the second half by a constant factor, so the
        // halves do not share the same set. For n_dim = 16 it is 100^(-1/8), about 0.562.
        const double fs = c.interleave ? std::pow(base, -2.0 / (double) c.n_dim) : 1.0;
        vecd want = proj_ref::rope(proj_ref::to_double(x), c.n_dim, heads, tokens, pos_a, half, proj_ref::ROPE_NORMAL,
                                   base, 1.0);
        // The last argument starts this pass at index half, so the values turned by pos_a are left
        // alone.
        want = proj_ref::rope(want, c.n_dim, heads, tokens, pos_b, half, proj_ref::ROPE_NORMAL, base, fs, {0, 0, 0, 0},
                              half);
        const std::vector<float> got = env.run(
            [&](mtmd_graph & g) {
                nabla_tensor * t = input(g, "x", NABLA_TYPE_F32, c.n_dim, heads, tokens);
                // The position tensors are I32 while the input map holds floats; such small whole
                // numbers are exact in both.
                return build_rope_2d(g.ctx0, t, input(g, "pa", NABLA_TYPE_I32, tokens),
                                     input(g, "pb", NABLA_TYPE_I32, tokens), (float) base, c.interleave);
            },
            {{"x", x},
             {"pa", std::vector<float>(pos_a.begin(), pos_a.end())},
             {"pb", std::vector<float>(pos_b.begin(), pos_b.end())}});
        EXPECT_LT(rel_err(got, want), 1e-5);
        if (c.n_dim % 2 == 1) {
            for (int64_t r = 0; r < heads * tokens; ++r) {
                const size_t last = (size_t) (r * c.n_dim + c.n_dim - 1);
                // Checked for equality, not within a tolerance: the odd last value has to pass
                // through unrotated.
                EXPECT_EQ(got[last], x[last]);
            }
        }
    }
}

TEST(ProjectorGraph, PatchEmbeddingsAgreeWithTheConvolution) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const projector_dims d = f32_dims();
    projector_file f = gemma3_file(d);
    // Adds a second kernel of the same shape as the first. build_patch_embd must leave it out,
    // while build_inp_raw_merged uses both.
    f.add_tensor("v.patch_embd.weight.1", NABLA_TYPE_F32, {8, 8, 3, 32});
    projector_weights W(std::move(f));
    const int64_t E = d.n_embd;
    const int64_t P = d.patch_size;
    const vecd k0 = W.w("v.patch_embd.weight");
    const vecd k1 = W.w("v.patch_embd.weight.1");
    const vecd bias = W.w("v.patch_embd.bias");
    projector_graph_env env(W.model(), 0);
    // The sides differ, giving a grid of 4 x 2 patches, so a swap of the two axes would show.
    const int64_t nx = 32;
    const int64_t ny = 16;
    for (const int n : {1, 2}) {
        SCOPED_TRACE(testing::Message() << n << " images");
        const std::vector<float> x = rnd((size_t) (nx * ny * 3 * n), 81);
        const vecd xd = proj_ref::to_double(x);
        const std::vector<float> got =
            env.run([](mtmd_graph & g) { return g.build_patch_embd(); }, {{"inp_raw", x}}, (int) nx, (int) ny, n);
        EXPECT_EQ(env.out_ne(), (std::vector<int64_t>{E, (nx / P) * (ny / P), n, 1}));
        // the convolution gathers its pixels in half precision
        EXPECT_LT(rel_err(got, proj_ref::add_rows(patch_reference(xd, nx, ny, n, k0, P, E), bias)), 1e-3);

        // two kernels: one image through both, or frame 0 and frame 1 through one each
        vecd want;
        // With one image both kernels see the same pixels and their results are added. No bias is
        // added for the merged form, unlike the plain patch embedding above.
        if (n == 1) {
            want = proj_ref::add(patch_reference(xd, nx, ny, 1, k0, P, E), patch_reference(xd, nx, ny, 1, k1, P, E));
        } else {
            // The images of the batch lie one after the other, so the midpoint of the buffer is
            // where frame 1 starts.
            const size_t half = xd.size() / 2;
            want = proj_ref::add(patch_reference(vecd(xd.begin(), xd.begin() + (long) half), nx, ny, 1, k0, P, E),
                                 patch_reference(vecd(xd.begin() + (long) half, xd.end()), nx, ny, 1, k1, P, E));
        }
        const std::vector<float> merged =
            env.run([](mtmd_graph & g) { return nabla_cont(g.ctx0, g.build_inp_raw_merged()); }, {{"inp_raw", x}},
                    (int) nx, (int) ny, n);
        // the merged convolution keeps the [patches x, patches y, E] layout
        vecd want_layout(want.size());
        const int64_t np = (nx / P) * (ny / P);
        // The reference yields one row of E values per patch, and the merged result one plane per
        // channel, so the expected values are transposed before the comparison.
        for (int64_t p = 0; p < np; ++p) {
            for (int64_t e = 0; e < E; ++e) {
                want_layout[(size_t) (e * np + p)] = want[(size_t) (p * E + e)];
            }
        }
        EXPECT_LT(rel_err(merged, want_layout), 1e-3);
    }
    // Two kernels can take one or two frames; a third frame has no kernel and must abort.
    EXPECT_DEATH(env.run([](mtmd_graph & g) { return g.build_inp_raw_merged(); }, {}, 32, 16, 3),
                 "n_batch > 2 is not supported");
    // 24 is a multiple of the patch size 8 but not of 16, so it isolates the requirement that the
    // patch count per side is even.
    EXPECT_DEATH(env.run([](mtmd_graph & g) { return g.build_inp_raw_merged(); }, {}, 24, 16, 1),
                 "NABLA_ASSERT\\(img.nx\\(\\) % \\(patch_size \\* 2\\) == 0\\) failed");
}

TEST(ProjectorGraph, PositionTableIsResizedToTheGrid) {
    const projector_dims d = f32_dims();
    projector_weights W(gemma3_file(d));
    const int64_t E = d.n_embd;
    const int64_t n = 4;   // the fixture's 16 positions
    const vecd table = W.w("v.position_embd.weight");
    // planes per channel: (x, y) of the stored n x n grid
    vecd planes((size_t) (E * n * n));
    for (int64_t y = 0; y < n; ++y) {
        for (int64_t x = 0; x < n; ++x) {
            for (int64_t e = 0; e < E; ++e) {
                planes[(size_t) ((e * n + y) * n + x)] = table[(size_t) ((y * n + x) * E + e)];
            }
        }
    }
    projector_graph_env env(W.model(), 0);
    const struct {
        // The target grids enlarge one or both sides, and two of them are not square. In the 3x5
        // case one side shrinks while the other grows.
        int64_t gw, gh;
        uint32_t mode;
        proj_ref::interp_kind kind;
        bool align;
    } cases[] = {
        {6, 4, NABLA_SCALE_MODE_BILINEAR, proj_ref::INTERP_BILINEAR, false},
        {3, 5, NABLA_SCALE_MODE_BICUBIC, proj_ref::INTERP_BICUBIC, false},
        {7, 7, NABLA_SCALE_MODE_BILINEAR | NABLA_SCALE_FLAG_ALIGN_CORNERS, proj_ref::INTERP_BILINEAR, true},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(testing::Message() << c.gw << "x" << c.gh << " mode " << c.mode);
        const vecd r = proj_ref::interpolate(planes, n, n, c.gw, c.gh, c.kind, c.align);
        vecd want((size_t) (E * c.gw * c.gh));
        for (int64_t y = 0; y < c.gh; ++y) {
            for (int64_t x = 0; x < c.gw; ++x) {
                for (int64_t e = 0; e < E; ++e) {
                    want[(size_t) ((y * c.gw + x) * E + e)] = r[(size_t) ((e * c.gh + y) * c.gw + x)];
                }
            }
        }
        // The builder derives the target grid from the image size: 6 * 8 = 48 by 4 * 8 = 32 pixels
        // asks for a 6x4 grid.
        const std::vector<float> got = env.run([&](mtmd_graph & g) { return g.resize_position_embeddings(c.mode); }, {},
                                               (int) (c.gw * d.patch_size), (int) (c.gh * d.patch_size));
        EXPECT_EQ(env.out_ne(), (std::vector<int64_t>{E, c.gw * c.gh, 1, 1}));
        EXPECT_LT(rel_err(got, want), 1e-5);
    }
    // When the image matches the stored 4x4 grid the table itself must come back, with no resize
    // node, even if a bicubic mode is asked for. The scale by 1 gives the run a node to compute.
    env.run(
        [&](mtmd_graph & g) {
            EXPECT_EQ(g.resize_position_embeddings(NABLA_SCALE_MODE_BICUBIC), W.model().position_embeddings);
            return nabla_scale(g.ctx0, W.model().position_embeddings, 1.0f);
        },
        {}, (int) (n * d.patch_size), (int) (n * d.patch_size));
}

TEST(ProjectorGraph, SeparatorRowsFollowTheSuffixKind) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const projector_dims d = f32_dims();
    projector_weights W(gemma3_file(d));
    const int64_t E = d.n_embd;
    // any stored table serves as the separator rows
    W.model().tok_embd_sep = W.model().position_embeddings;
    const vecd sep = W.w("v.position_embd.weight");
    projector_graph_env env(W.model(), 0);
    const std::vector<float> x = rnd((size_t) (E * 3), 91);
    const struct {
        int32_t kind;
        std::vector<int> rows;
    } cases[] = {{0, {}}, {1, {0}}, {2, {0, 1}}, {3, {2, 1}}, {4, {2, 3, 1}}, {5, {2}}};
    for (const auto & c : cases) {
        SCOPED_TRACE(testing::Message() << "suffix kind " << c.kind);
        vecd want(x.begin(), x.end());
        for (const int r : c.rows) {
            want.insert(want.end(), sep.begin() + r * E, sep.begin() + (r + 1) * E);
        }
        const auto body = [&](mtmd_graph & g) {
            // The kind is read from the image while the graph is built, so it has to be set before
            // build_sep_embd is called. The graph exposes its image as const, hence the cast.
            const_cast<mtmd_image_f32 &>(g.img).suffix_kind = c.kind;
            return nabla_scale(g.ctx0, g.build_sep_embd(input(g, "x", NABLA_TYPE_F32, E, 3)), 1.0f);
        };
        // Rows are appended without arithmetic, so the output must match bit for bit. Kind 0 must
        // return the three input rows unchanged.
        EXPECT_EQ(env.run(body, {{"x", x}}), std::vector<float>(want.begin(), want.end()));
    }
    const auto with_kind = [&](int32_t kind) {
        env.run(
            [&](mtmd_graph & g) {
                const_cast<mtmd_image_f32 &>(g.img).suffix_kind = kind;
                return g.build_sep_embd(input(g, "x", NABLA_TYPE_F32, E, 3));
            },
            {});
    };
    // 5 is the highest kind in the table above, so 6 is the first value beyond it.
    EXPECT_DEATH(with_kind(6), "invalid suffix type");
    // With the table gone even a valid kind must stop at the assertion instead of reading a row
    // through a null pointer.
    W.model().tok_embd_sep = nullptr;
    EXPECT_DEATH(with_kind(1), "NABLA_ASSERT\\(model.tok_embd_sep && idx < model.tok_embd_sep->ne\\[1\\]\\) failed");
}

TEST(ProjectorGraph, MaskInputsAreNamedAndTypedByTheAttentionPath) {
    projector_weights W(gemma3_file());
    for (const int flash : {0, 1}) {
        projector_graph_env env(W.model(), flash);
        env.run(
            [&](mtmd_graph & g) {
                // The first argument counts keys and becomes ne[0], the second counts queries and
                // becomes ne[1]. The sizes differ so that a swap would be noticed.
                nabla_tensor * a = g.build_inp_mask(5, 3);
                // A nonzero id is appended to the name, so that several masks in one graph can be
                // fed separately.
                nabla_tensor * b = g.build_inp_mask(2, 2, 12);
                EXPECT_STREQ(nabla_get_name(a), "attn_mask");
                EXPECT_STREQ(nabla_get_name(b), "attn_mask_12");
                for (nabla_tensor * t : {a, b}) {
                    // This is the type that build_attn asserts for a mask on the flash path; the
                    // soft-max path takes F32.
                    EXPECT_EQ(t->type, flash == 1 ? NABLA_TYPE_F16 : NABLA_TYPE_F32);
                    EXPECT_TRUE(t->flags & NABLA_TENSOR_FLAG_INPUT);
                }
                EXPECT_EQ(a->ne[0], 5);
                EXPECT_EQ(a->ne[1], 3);
                // The argument is the channel count, ne[2]. Width, height and batch come from the
                // sizes given to env.run: 16, 24 and 2.
                nabla_tensor * raw = g.build_inp_raw(1);
                EXPECT_STREQ(nabla_get_name(raw), "inp_raw");
                EXPECT_EQ(raw->ne[0], 16);
                EXPECT_EQ(raw->ne[1], 24);
                EXPECT_EQ(raw->ne[2], 1);
                EXPECT_EQ(raw->ne[3], 2);
                return nabla_scale(g.ctx0, raw, 1.0f);
            },
            {}, 16, 24, 2);
    }
}

TEST(ProjectorGraph, BaseSizesFollowTheHyperParameters) {
    projector_weights W(gemma3_file());
    mtmd_hparams & hp = W.model().hparams;
    const struct {
        int head_dim;
        int n_head;
        int want_d_head;
    } cases[] = {{0, 4, 8}, {16, 4, 16}, {0, 0, 0}};
    projector_graph_env env(W.model(), 1);
    for (const auto & c : cases) {
        SCOPED_TRACE(testing::Message() << "head_dim " << c.head_dim << ", n_head " << c.n_head);
        // The base class reads these settings when a graph is constructed, which happens inside
        // env.run, so they are changed before it.
        hp.head_dim = c.head_dim;
        hp.n_head = c.n_head;
        // The results start at values that the checks below reject, so an assignment that did not
        // happen would be noticed. For sub_imgs, where null is expected, that is a non-null
        // address.
        int d_head = -1;
        float scale = -1.0f;
        int flash = -1;
        int sub_batch = -1;
        const void * sub_imgs = &hp;
        int n_px = -1;
        int width = -1;
        int sub_width = -1;
        env.run(
            [&](mtmd_graph & g) {
                d_head = g.d_head;
                scale = g.kq_scale;
                flash = g.flash_attn_type;
                n_px = g.n_patches;
                struct sub : mtmd_graph {
                    // A graph constructed from another one shares its context and its node graph,
                    // and build hands back that shared graph.
                    explicit sub(const mtmd_graph & p) : mtmd_graph(p) {}
                    nabla_cgraph * build() override { return gf; }
                } s(g);
                sub_batch = s.n_batch;
                sub_imgs = s.imgs;
                width = g.n_mmproj_embd;
                sub_width = s.n_mmproj_embd;
                // The nested graph must work in the parent's context without owning one, so that
                // its end leaves the parent's tensors in place.
                EXPECT_EQ(s.ctx0, g.ctx0);
                EXPECT_EQ(s.gf, g.gf);
                EXPECT_TRUE(s.ctx0_owned == nullptr);
                EXPECT_EQ(g.n_batch, 3);
                return nabla_scale(g.ctx0, input(g, "x", NABLA_TYPE_F32, 1), 2.0f);
            },
            {{"x", {1.0f}}}, 24, 16, 3);
        EXPECT_EQ(d_head, c.want_d_head);
        // The scale is 1 / sqrt(8) = 0.354 for a width of 8 and 0.25 for 16. With a width of 0 it
        // must be 0 and not infinite.
        EXPECT_FLOAT_EQ(scale, c.want_d_head > 0 ? 1.0f / std::sqrt((float) c.want_d_head) : 0.0f);
        EXPECT_EQ(flash, 1);
        // An image of 24x16 pixels in patches of 8 gives 3 x 2 patches, counted for one image and
        // not for the batch of 3.
        EXPECT_EQ(n_px, 3 * 2);
        // gemma3 projects to the first dimension of its input projection
        EXPECT_EQ(width, (int) W.model().mm_input_proj_w->ne[0]);
        EXPECT_EQ(sub_width, width);
        // The nested graph takes over the output width but not the batch: it stands for a single
        // image and has no list of images.
        EXPECT_EQ(sub_batch, 1);
        EXPECT_EQ(sub_imgs, nullptr);
    }
    hp.head_dim = 0;
    hp.n_head = 4;
}

}   // namespace
