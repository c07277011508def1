// Feed-forward builders on the CPU backend against scalar references: the mixture-of-experts block
// over its routing functions, expert groups, weight normalisation and scaling, given choices and
// the input-weighted order, and the fused and explicit clamped SwiGLU of both blocks.
#include "graph-builder-env.h"
#include "loader/tarn-arch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// Builds feed-forward graphs, computes them and compares the output with a plain recomputation in
// double precision. A moe_case describes one configuration; moe_env turns it into hyper-parameters
// and random weights, and its reference method works out the expected output from those same
// weights. Hyper-parameters and context parameters are set before the graph context is created,
// and the graph is expanded before it is computed and read. Tensor names recorded while building
// show which path the builder took. Some tests stop after building, because they check names,
// shared inputs or fatal errors only.
constexpr int64_t N_EMBD = 8;
constexpr int64_t N_FF = 6;
constexpr int64_t N_EXPERT = 4;
constexpr int64_t N_USED = 2;
constexpr int64_t N_TOK = 3;

// Gives values within scale of base. The generator is passed by reference and moves on, so the
// order of the calls decides the weights: a fill added in between changes every tensor filled
// after it. The tensor must be F32 and already allocated.
void fill_random(struct nabla_tensor * t, std::mt19937 & rng, float scale, float base = 0.0f) {
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    float * p = (float *) t->data;
    for (int64_t i = 0; i < nabla_nelements(t); i++) {
        p[i] = base + scale * d(rng);
    }
}

// The weight from input i to output o sits at o * n_in + i, which is the layout of a tensor whose
// first dimension is n_in.
std::vector<double> matvec(const float * w, int64_t n_in, int64_t n_out, const std::vector<double> & x) {
    std::vector<double> y((size_t) n_out, 0.0);
    for (int64_t o = 0; o < n_out; o++) {
        for (int64_t i = 0; i < n_in; i++) {
            y[(size_t) o] += (double) w[o * n_in + i] * x[(size_t) i];
        }
    }
    return y;
}

double silu(double x) { return x / (1.0 + std::exp(-x)); }

// silu(gate) * up, clamped with limit L when L > 0: the explicit sequence caps the SiLU output,
// the fused operation caps the gate before the SiLU (the two agree while the gate stays below L).
double swiglu(double g, double u, double L, bool fused) {
    if (L <= 0.0) {
        return silu(g) * u;
    }
    // With g = 1 and L = 0.4 the fused form gives silu(0.4), about 0.239, and the explicit one
    // min(0.731, 0.4) = 0.4. They agree for g below L because silu(g) is smaller than g for
    // positive g and not above 0 otherwise, so the explicit cap is not reached either.
    const double s = fused ? silu(std::min(g, L)) : std::min(silu(g), L);
    // The up branch is limited on both sides, unlike the gate branch, which only has an upper cap.
    return s * std::clamp(u, -L, L);
}

// The cases below are initialised by position, so a new or moved field means changing every list.
struct moe_case {
    const char * what;
    // 1 is soft-max, 2 sigmoid, 3 raw logits with a soft-max over the chosen experts, 4 the square
    // root of softplus.
    int32_t gating;
    bool norm_w;
    float w_scale;
    // Grouping takes effect above 1; the ungrouped cases use 0.
    uint32_t n_groups;
    bool with_bias;
    bool given_choice;
    bool zero_probs;     // router logits so low that every probability is 0
    const char * arch;   // null: the stand-in's
    float limit;         // expert SwiGLU clamp
};

// The tensors belong to env.weights, and the pointers here only borrow them. reference reads the
// same buffers as the graph, so both sides work on identical weights.
struct moe_env {
    graph_builder_env env{N_EMBD};
    struct nabla_tensor * x = nullptr;
    struct nabla_tensor * gate_inp = nullptr;
    struct nabla_tensor * up = nullptr;
    struct nabla_tensor * gate = nullptr;
    struct nabla_tensor * down = nullptr;
    struct nabla_tensor * bias = nullptr;
    struct nabla_tensor * chosen = nullptr;
    struct nabla_tensor * logits_in = nullptr;

    // Creates and fills every tensor whether the case uses it or not. With the fixed seed this
    // gives all cases the same weights, so cases differ only by their settings.
    explicit moe_env(const moe_case & c) {
        tarn_hparams & hp = env.tm.hp();
        hp.n_expert = N_EXPERT;
        hp.n_expert_used_arr.fill(N_USED);
        hp.n_expert_groups = c.n_groups;
        // With two groups of two experts and one group used, the winning group supplies exactly
        // the N_USED = 2 experts.
        hp.n_group_used = c.n_groups > 1 ? 1 : 0;
        hp.swiglu_clamp_exp.fill(c.limit);
        if (c.arch != nullptr) {
            env.tm.model().arch = tarn_arch_from_string(c.arch);
        }
        env.params.ubatch = make_kv_ubatch(kv_run(0, 0, N_TOK));
        x = env.weights.add(NABLA_TYPE_F32, N_EMBD, N_TOK);
        gate_inp = env.weights.add(NABLA_TYPE_F32, N_EMBD, N_EXPERT);
        up = env.weights.add(NABLA_TYPE_F32, N_EMBD, N_FF, N_EXPERT);
        gate = env.weights.add(NABLA_TYPE_F32, N_EMBD, N_FF, N_EXPERT);
        down = env.weights.add(NABLA_TYPE_F32, N_FF, N_EMBD, N_EXPERT);
        bias = env.weights.add(NABLA_TYPE_F32, N_EXPERT);
        chosen = env.weights.add(NABLA_TYPE_I32, N_USED, N_TOK);
        logits_in = env.weights.add(NABLA_TYPE_F32, N_EXPERT, N_TOK);
        // The data pointers written below are needed from here on, so every tensor has to be added
        // above this line.
        env.weights.alloc();
        std::mt19937 rng(5);
        fill_random(x, rng, 1.0f);
        fill_random(gate_inp, rng, 0.8f);
        fill_random(up, rng, 0.5f);
        fill_random(gate, rng, 0.5f);
        fill_random(down, rng, 0.5f);
        fill_random(bias, rng, 0.3f);
        // Two experts per token: 3 and 0 for the first, 1 and 2 for the second, 2 and 3 for the
        // third.
        const int32_t ids[N_USED * N_TOK] = {3, 0, 1, 2, 2, 3};
        std::copy(ids, ids + N_USED * N_TOK, (int32_t *) chosen->data);
        for (int64_t i = 0; i < N_EXPERT * N_TOK; i++) {
            ((float *) logits_in->data)[i] = -200.0f;
        }
    }

    // The block for every token, in double precision.
    std::vector<double> reference(const moe_case & c) const {
        // The architecture name changes the reference in two ways: tarn4 picks experts by raw
        // logits and puts the weights on the expert input, and maple caps the gate before the
        // SiLU. A null name must be tested first, since a std::string cannot be built from it.
        const bool tarn4 = c.arch != nullptr && std::string(c.arch) == "tarn4";
        const bool fused = c.arch != nullptr && std::string(c.arch) == "maple";
        std::vector<double> out((size_t) (N_EMBD * N_TOK), 0.0);
        for (int64_t t = 0; t < N_TOK; t++) {
            std::vector<double> xt(N_EMBD);
            for (int64_t i = 0; i < N_EMBD; i++) {
                xt[(size_t) i] = ((const float *) x->data)[t * N_EMBD + i];
            }
            std::vector<double> logits = matvec((const float *) gate_inp->data, N_EMBD, N_EXPERT, xt);
            // Mirrors logits_in, which the test hands to the builder in this case.
            if (c.zero_probs) {
                logits.assign(N_EXPERT, -200.0);
            }
            std::vector<double> probs(N_EXPERT);
            // Subtracting the largest logit keeps the exponentials at or below 1, so they cannot
            // overflow; the shift cancels out in the quotient.
            double mx = *std::max_element(logits.begin(), logits.end());
            double se = 0.0;
            for (double l : logits) {
                se += std::exp(l - mx);
            }
            for (int64_t e = 0; e < N_EXPERT; e++) {
                const double l = logits[(size_t) e];
                switch (c.gating) {
                    case 1: probs[(size_t) e] = std::exp(l - mx) / se; break;
                    case 2: probs[(size_t) e] = 1.0 / (1.0 + std::exp(-l)); break;
                    case 3: probs[(size_t) e] = l; break;
                    default: probs[(size_t) e] = std::sqrt(std::log1p(std::exp(l))); break;
                }
            }
            // Selection scores are kept apart from the probabilities: the bias may change which
            // experts win, but the weights are later read from probs without it.
            std::vector<double> sel = probs;
            if (c.with_bias) {
                for (int64_t e = 0; e < N_EXPERT; e++) {
                    sel[(size_t) e] += ((const float *) bias->data)[e];
                }
            }
            // Replaces the scores altogether, so a bias would have no effect on the choice here.
            if (tarn4) {
                sel = logits;
            }
            // A group scores the sum of its two best experts: with 4 experts and 2 groups, experts
            // 0 and 1 compete against 2 and 3. Reading v[0] and v[1] needs at least two experts in
            // a group, so more than two groups would not work with N_EXPERT = 4.
            if (c.n_groups > 1) {
                const int64_t per = N_EXPERT / c.n_groups;
                int64_t best = 0;
                double best_score = -1e300;
                for (int64_t gi = 0; gi < (int64_t) c.n_groups; gi++) {
                    std::vector<double> v(sel.begin() + gi * per, sel.begin() + (gi + 1) * per);
                    std::sort(v.rbegin(), v.rend());
                    const double score = v[0] + v[1];
                    // The strict comparison keeps the lower group on a tie.
                    if (score > best_score) {
                        best_score = score;
                        best = gi;
                    }
                }
                for (int64_t e = 0; e < N_EXPERT; e++) {
                    if (e / per != best) {
                        // Minus infinity sorts the losing group behind the winner, so the
                        // selection below cannot pick from it.
                        sel[(size_t) e] = -INFINITY;
                    }
                }
            }
            std::vector<int64_t> ids(N_EXPERT);
            std::iota(ids.begin(), ids.end(), 0);
            // Being stable, the sort puts the lower expert index first when scores are equal.
            std::stable_sort(ids.begin(), ids.end(), [&](int64_t a, int64_t b) { return sel[a] > sel[b]; });
            ids.resize(N_USED);
            // The given ids replace the selection only; their weights still come from the router's
            // probabilities.
            if (c.given_choice) {
                for (int64_t j = 0; j < N_USED; j++) {
                    ids[(size_t) j] = ((const int32_t *) chosen->data)[t * N_USED + j];
                }
            }
            std::vector<double> w(N_USED);
            for (int64_t j = 0; j < N_USED; j++) {
                w[(size_t) j] = probs[(size_t) ids[(size_t) j]];
            }
            // Raw logits are no weights yet, so a soft-max over just the two chosen ones makes
            // them positive with a sum of 1. Normalising afterwards leaves them as they are.
            if (c.gating == 3) {
                const double m = std::max(w[0], w[1]);
                const double s = std::exp(w[0] - m) + std::exp(w[1] - m);
                for (double & a : w) {
                    a = std::exp(a - m) / s;
                }
            }
            if (c.norm_w) {
                // The floor keeps the division finite when the weights vanish. With logits of -200
                // each weight is about 3.7e-44 in double precision and 0 in float; dividing by the
                // floor keeps the result practically 0 instead of 0 / 0.
                const double s = std::max(w[0] + w[1], 6.103515625e-05);
                for (double & a : w) {
                    a /= s;
                }
            }
            // Scaling has to follow the normalisation, which would otherwise cancel it: the
            // two-group case ends with weights that sum to 2.5.
            for (double & a : w) {
                a *= c.w_scale;
            }
            for (int64_t j = 0; j < N_USED; j++) {
                const int64_t e = ids[(size_t) j];
                std::vector<double> xin = xt;
                // Weighting the input is not the same as weighting the output, because the SiLU
                // and the product with the up branch are not linear. The output factor below is
                // therefore 1 for tarn4, so the weight is not applied twice.
                if (tarn4) {
                    for (double & a : xin) {
                        a *= w[(size_t) j];
                    }
                }
                // The expert is the third dimension, so the matrix of expert e starts e * 8 * 6 =
                // 48 * e values into the data.
                const std::vector<double> u = matvec((const float *) up->data + e * N_EMBD * N_FF, N_EMBD, N_FF, xin);
                const std::vector<double> gt =
                    matvec((const float *) gate->data + e * N_EMBD * N_FF, N_EMBD, N_FF, xin);
                std::vector<double> a(N_FF);
                for (int64_t f = 0; f < N_FF; f++) {
                    a[(size_t) f] = swiglu(gt[(size_t) f], u[(size_t) f], c.limit, fused);
                }
                const std::vector<double> d = matvec((const float *) down->data + e * N_FF * N_EMBD, N_FF, N_EMBD, a);
                for (int64_t i = 0; i < N_EMBD; i++) {
                    out[(size_t) (t * N_EMBD + i)] += (tarn4 ? 1.0 : w[(size_t) j]) * d[(size_t) i];
                }
            }
        }
        return out;
    }
};

}   // namespace

TEST(MoeBuilder, MatchesScalarReference) {
    // Apart from the first, cases combine one or two features with a simple routing function, so a
    // failure points to the feature named in its label.
    const moe_case cases[] = {
        {"softmax", 1, false, 1.0f, 0, false, false, false, nullptr, 0.0f},
        {"sigmoid, normalised, biased choice", 2, true, 1.0f, 0, true, false, false, nullptr, 0.0f},
        {"raw logits with weight soft-max, normalised", 3, true, 1.0f, 0, false, false, false, nullptr, 0.0f},
        {"sqrt softplus, scaled", 4, false, 2.5f, 0, false, false, false, nullptr, 0.0f},
        {"two groups", 1, true, 2.5f, 2, false, false, false, nullptr, 0.0f},
        {"all-zero weight sum", 4, true, 1.0f, 0, false, false, true, nullptr, 0.0f},
        {"given choice", 2, true, 1.0f, 0, false, true, false, nullptr, 0.0f},
        {"weights on the input", 1, true, 1.0f, 0, false, false, false, "tarn4", 0.0f},
        {"clamped SwiGLU, explicit", 1, true, 1.0f, 0, false, false, false, "tarn", 0.4f},
        {"clamped SwiGLU, fused", 1, true, 1.0f, 0, false, false, false, "maple", 0.4f},
    };
    for (const moe_case & c : cases) {
        SCOPED_TRACE(c.what);
        moe_env m(c);
        llm_graph_context g(m.env.params);
        // The bias, the ready-made logits and the chosen ids are null unless the case asks for
        // them, and the builder then derives its own choice from gate_inp.
        struct nabla_tensor * out =
            g.build_moe_ffn(m.x, m.gate_inp, m.up, m.gate, m.down, c.with_bias ? m.bias : nullptr, N_EXPERT, N_USED,
                            LLM_FFN_SILU, c.norm_w, c.w_scale, c.gating, 0, c.zero_probs ? m.logits_in : nullptr,
                            nullptr, c.given_choice ? m.chosen : nullptr);
        nabla_graph_expand(g.gf, out);
        ASSERT_EQ(out->ne[0], N_EMBD);
        ASSERT_EQ(out->ne[1], N_TOK);
        m.env.compute();
        const std::vector<float> got = read_tensor<float>(out);
        const std::vector<double> want = m.reference(c);
        for (size_t i = 0; i < want.size(); i++) {
            // The case with an all-zero weight sum would show a division by zero here as NaN.
            ASSERT_FALSE(std::isnan(got[i])) << i;
            // The tolerance is absolute up to a magnitude of 1 and relative beyond it, since the
            // graph computes in float and the reference in double.
            ASSERT_NEAR(got[i], want[i], 2e-5 * std::max(1.0, std::fabs(want[i]))) << i;
        }

        // names that tell the path
        EXPECT_EQ(m.env.count("ffn_moe_weights_scaled"), c.w_scale != 1.0f ? 1 : 0);
        // A given choice leaves nothing to sort, so the argsort step must be missing from the
        // graph.
        EXPECT_EQ(m.env.count("ffn_moe_argsort"), c.given_choice ? 0 : 1);
        // Compares pointers: with a given choice, the tensor named ffn_moe_topk is the chosen
        // tensor itself and not a copy.
        EXPECT_EQ(m.env.find("ffn_moe_topk") == m.chosen, c.given_choice);
        EXPECT_EQ(m.env.count("ffn_moe_group_topk"), c.n_groups > 1 ? 1 : 0);
        EXPECT_EQ(m.env.count("ffn_moe_swiglu_limited"), c.limit > 0.0f ? 1 : 0);
        const bool fused = c.arch != nullptr && std::string(c.arch) == "maple";
        // The explicit sequence clamps the SiLU output in a step of its own, which the fused
        // operation does not have.
        EXPECT_EQ(m.env.count("ffn_moe_silu_clamped"), c.limit > 0.0f && !fused ? 1 : 0);
        const auto & n = m.env.names;
        const auto weighted = std::find(n.begin(), n.end(), "ffn_moe_weighted-0");
        const auto first_up = std::find(n.begin(), n.end(), "ffn_moe_up-0");
        ASSERT_NE(weighted, n.end());
        const bool tarn4 = c.arch != nullptr && std::string(c.arch) == "tarn4";
        // Names are recorded in building order, so the weighted tensor comes before the first up
        // projection exactly when the weights go onto the input. The suffix -0 is the layer passed
        // to the builder.
        EXPECT_EQ(weighted < first_up, tarn4);
        EXPECT_EQ(m.env.count("ffn_moe_out"), 1);
    }
}

TEST(MoeBuilder, RandomRoutingSharesOneInput) {
    moe_case c = {"random", 1, false, 1.0f, 0, false, false, false, nullptr, 0.0f};
    moe_env m(c);
    // Has to be switched on before the graph context is created from these parameters.
    m.env.params.cparams.moe_random_routing = true;
    llm_graph_context g(m.env.params);
    g.build_moe_ffn(m.x, m.gate_inp, m.up, m.gate, m.down, nullptr, N_EXPERT, N_USED, LLM_FFN_SILU, false, 1.0f, 1, 0);
    // A second layer with the same expert counts must pick up the ids input of the first instead
    // of adding another.
    g.build_moe_ffn(m.x, m.gate_inp, m.up, m.gate, m.down, nullptr, N_EXPERT, N_USED, LLM_FFN_SILU, false, 1.0f, 1, 1);
    // Asking for one id per token, fewer than the 2 in use, yields a view into the existing input.
    // The list then holds two tensors, the full one and this view, while only one input was added.
    struct nabla_tensor * narrow = g.build_inp_moe_ids(1, N_TOK);
    EXPECT_EQ(m.env.count("inp_moe_ids"), 1);
    ASSERT_EQ(m.env.res.t_moe_ids.size(), 2u);
    EXPECT_EQ(narrow->ne[0], 1);
    EXPECT_EQ(narrow->view_src, m.env.res.t_moe_ids[0]);
    // The same request again returns the stored view, not a new one.
    EXPECT_EQ(g.build_inp_moe_ids(1, N_TOK), narrow);
}

// Dense SwiGLU with a layer limit: the explicit sequence, the fused operation (each against its
// own formula) and the plain form for a limit of 0; while every gate stays below the limit the
// fused and explicit forms agree.
TEST(FfnBuilder, ClampedSwigluFusedAndExplicit) {
    struct dense_case {
        const char * arch;
        float limit;
        float gate_scale;
        const char * want_name;
    };
    // The order matters: the closing loop compares results 3 and 4, which share limit and gate
    // scale and differ only in the architecture, thus in the explicit or fused form.
    const dense_case cases[] = {
        {"tarn", 0.0f, 0.6f, "ffn_swiglu"},
        {"tarn", 0.3f, 0.6f, "ffn_silu_clamped"},
        {"deepseek4", 0.3f, 0.6f, "ffn_swiglu_limited"},
        {"tarn", 0.5f, 0.04f, "ffn_silu_clamped"},
        {"deepseek4", 0.5f, 0.04f, "ffn_swiglu_limited"},
    };
    std::vector<std::vector<float>> results;
    for (const dense_case & c : cases) {
        SCOPED_TRACE(std::string(c.arch) + " " + std::to_string(c.limit) + " " + std::to_string(c.gate_scale));
        const bool fused = std::string(c.arch) == "deepseek4";
        graph_builder_env env(N_EMBD);
        env.tm.model().arch = tarn_arch_from_string(c.arch);
        env.tm.hp().swiglu_clamp_shexp.fill(c.limit);
        env.params.ubatch = make_kv_ubatch(kv_run(0, 0, N_TOK));
        struct nabla_tensor * x = env.weights.add(NABLA_TYPE_F32, N_EMBD, N_TOK);
        struct nabla_tensor * up = env.weights.add(NABLA_TYPE_F32, N_EMBD, N_FF);
        struct nabla_tensor * gate = env.weights.add(NABLA_TYPE_F32, N_EMBD, N_FF);
        struct nabla_tensor * down = env.weights.add(NABLA_TYPE_F32, N_FF, N_EMBD);
        env.weights.alloc();
        // Reseeded for every case, so equal scales mean equal weights; the comparison of the last
        // two cases depends on it.
        std::mt19937 rng(9);
        fill_random(x, rng, 1.0f);
        fill_random(up, rng, 0.6f);
        fill_random(gate, rng, c.gate_scale);
        fill_random(down, rng, 0.5f);
        llm_graph_context g(env.params);
        // The two null arguments after each matrix leave out its bias and scale, so the output is
        // the pure product that the reference computes.
        struct nabla_tensor * out = g.build_ffn(x, up, nullptr, nullptr, gate, nullptr, nullptr, down, nullptr, nullptr,
                                                nullptr, LLM_FFN_SILU, LLM_FFN_PAR, 0);
        nabla_graph_expand(g.gf, out);
        EXPECT_EQ(env.count(c.want_name), 1);
        EXPECT_EQ(env.count("ffn_down"), 0);   // no down bias: the product stays unnamed
        env.compute();
        results.push_back(read_tensor<float>(out));
        // These flags record whether the weights exercise what a case is meant to show, since the
        // numeric comparison alone would not tell.
        bool gate_above = false;
        bool up_clamped = false;
        for (int64_t t = 0; t < N_TOK; t++) {
            std::vector<double> xt(N_EMBD);
            for (int64_t i = 0; i < N_EMBD; i++) {
                xt[(size_t) i] = ((const float *) x->data)[t * N_EMBD + i];
            }
            const auto u = matvec((const float *) up->data, N_EMBD, N_FF, xt);
            const auto gt = matvec((const float *) gate->data, N_EMBD, N_FF, xt);
            std::vector<double> a(N_FF);
            for (int64_t f = 0; f < N_FF; f++) {
                a[(size_t) f] = swiglu(gt[(size_t) f], u[(size_t) f], c.limit, fused);
                gate_above = gate_above || gt[(size_t) f] > c.limit;
                up_clamped = up_clamped || std::fabs(u[(size_t) f]) > c.limit;
            }
            const auto d = matvec((const float *) down->data, N_FF, N_EMBD, a);
            for (int64_t i = 0; i < N_EMBD; i++) {
                EXPECT_NEAR(results.back()[(size_t) (t * N_EMBD + i)], d[(size_t) i], 2e-5);
            }
        }
        // With a gate scale of 0.04, 8 inputs of at most 1 keep each gate within 0.32, below the
        // limit of 0.5. The up branch must still hit the limit, or the two forms would agree
        // without any clamping.
        if (c.gate_scale < 0.1f) {
            EXPECT_FALSE(gate_above);
            EXPECT_TRUE(up_clamped);
        }
    }
    for (size_t i = 0; i < results[3].size(); i++) {
        // Tighter than the tolerance against the reference, since both forms reduce to the same
        // arithmetic when no gate reaches the limit.
        EXPECT_NEAR(results[3][i], results[4][i], 1e-6);
    }
}

TEST(FfnBuilder, ActivationNames) {
    struct act_case {
        int32_t op;
        int32_t gate_kind;
        bool with_gate;
        std::vector<std::string> want;
    };
    // With a sequential gate the activation comes after the gate. In parallel form a gated RELU
    // shows up as the single name ffn_reglu, whereas the squared RELU keeps separate steps and
    // ends with the product ffn_gate_par.
    const act_case cases[] = {
        {LLM_FFN_GELU, LLM_FFN_SEQ, true, {"ffn_up-1", "ffn_gate-1", "ffn_gelu-1"}},
        {LLM_FFN_RELU_SQR,
         LLM_FFN_PAR,
         true,
         {"ffn_up-1", "ffn_gate-1", "ffn_relu-1", "ffn_sqr(relu)-1", "ffn_gate_par-1"}},
        {LLM_FFN_RELU, LLM_FFN_PAR, true, {"ffn_up-1", "ffn_gate-1", "ffn_reglu-1"}},
        {LLM_FFN_SILU, LLM_FFN_SEQ, false, {"ffn_up-1", "ffn_silu-1"}},
    };
    for (const act_case & c : cases) {
        graph_builder_env env(N_EMBD);
        struct nabla_tensor * up = env.weights.add(NABLA_TYPE_F32, N_EMBD, N_EMBD);
        struct nabla_tensor * gate = env.weights.add(NABLA_TYPE_F32, N_EMBD, N_EMBD);
        llm_graph_context g(env.params);
        // Only the shape is needed, because the graph is built but never computed.
        struct nabla_tensor * x = nabla_new_tensor_2d(g.ctx0, NABLA_TYPE_F32, N_EMBD, 1);
        g.build_ffn(x, up, nullptr, nullptr, c.with_gate ? gate : nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                    nullptr, c.op, c.gate_kind, 1);
        // The whole list is compared, so an extra, missing or reordered name fails as well.
        EXPECT_EQ(env.names, c.want) << c.op;
    }
}

TEST(FfnBuilder, FatalChecks) {
    moe_case c = {"fatal", 1, false, 1.0f, 0, false, false, false, nullptr, 0.0f};
    moe_env m(c);
    llm_graph_context g(m.env.params);
    struct nabla_tensor * w = m.env.weights.add(NABLA_TYPE_F32, N_EMBD, N_EMBD);
    // One square matrix serves as both up and gate, since the builder is expected to stop before
    // any values matter.
    auto dense = [&](int32_t op, int32_t kind) {
        g.build_ffn(m.x, w, nullptr, nullptr, w, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, op, kind, 0);
    };
    // Each death check runs its statement in a child process, so the abort leaves this process and
    // the shared graph context intact for the next check.
    EXPECT_DEATH(dense(LLM_FFN_SWIGLU_OAI_MOE, LLM_FFN_SEQ), "LLM_FFN_SWIGLU_OAI_MOE requires a parallel gate");
    EXPECT_DEATH(dense(LLM_FFN_SITU, LLM_FFN_PAR), "not yet supported");
    // 99 is no known activation and has to end in the general failure instead of passing through
    // unactivated.
    EXPECT_DEATH(dense(99, LLM_FFN_PAR), "fatal error");
    auto moe = [&](int32_t op, int32_t gating) {
        g.build_moe_ffn(m.x, m.gate_inp, m.up, m.gate, m.down, nullptr, N_EXPERT, N_USED, op, false, 1.0f, gating, 0);
    };
    EXPECT_DEATH(moe(LLM_FFN_RELU_SQR, 1), "fatal error: gated squared relu not implemented");
    // Routing function 7 is not among those the reference handles by number, and the builder must
    // reject it.
    EXPECT_DEATH(moe(LLM_FFN_SILU, 7), "fatal error");
    EXPECT_DEATH(moe(LLM_FFN_GEGLU, 1), "fatal error");
}
