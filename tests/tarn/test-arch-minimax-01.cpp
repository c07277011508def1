// minimax-01 against a double-precision reference that runs lightning layers token by token
// (S <- exp(-u s_h) S + k v^T, output q.S) beside a softmax layer over the KV cache: outputs and
// stored states for blocks of 5 tokens and single tokens of two sequences starting at different
// positions, batch-split invariance, a single-layer model, the layer patterns, the decay factors
// and the reuse rule of the decay tables.
#include "arch-fixtures/arch-fixture-base.h"
#include "arch-split-check.h"
#include "models/minimax/minimax.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// Sizes and switches of one toy model. The fixture writer and the reference both read this struct,
// so a changed number reaches both sides of a comparison. With the defaults H * Dh is 2 * 8 = 16,
// the same as E, so a mix-up of the two widths would not show as a shape error.
struct m01_spec {
    uint32_t n_layer = 3;
    int32_t interval = 2;   // the "full_attention_interval" key, or none when negative
    int64_t E = 16, H = 2, Dh = 8, n_vocab = 32, n_ff = 12, n_expert = 4, n_used = 2;
    float eps = 1e-5f, base = 10000.0f, rscale = 1.5f;
    uint32_t seed = 11;
    bool gate_exps = true;
    // True for a lightning layer, false for a softmax layer. Every n-th layer is softmax: with
    // interval 2, layer 0 gives 1 % 2 = 1 (lightning), layer 1 gives 2 % 2 = 0 (softmax) and layer
    // 2 gives 3 % 2 = 1 (lightning).
    bool is_recr(uint32_t il) const {
        // A negative interval stands for the missing key and falls back to 8. Interval 0 would
        // make the modulo below divide by zero, so callers must test for it first.
        const uint32_t n = interval < 0 ? 8u : (uint32_t) interval;
        return (il + 1) % n != 0;
    }
};

// Writes the metadata and the weights of the model that `s` describes. The tensor set depends on
// the layer kind, so the pattern used here has to match the one the loader derives from the
// interval key.
arch_fixture make_m01_fixture(const m01_spec & s) {
    arch_fixture f;
    nabf_writer & w = f.w;
    const std::string a = "minimax-01";
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 4096);
    w.add_u32(a + ".embedding_length", (uint32_t) s.E);
    w.add_u32(a + ".block_count", s.n_layer);
    w.add_u32(a + ".attention.head_count", (uint32_t) s.H);
    w.add_u32(a + ".attention.head_count_kv", (uint32_t) s.H);
    w.add_u32(a + ".attention.key_length", (uint32_t) s.Dh);
    w.add_u32(a + ".attention.value_length", (uint32_t) s.Dh);
    w.add_u32(a + ".rope.dimension_count", (uint32_t) s.Dh);
    w.add_f32(a + ".rope.freq_base", s.base);
    w.add_u32(a + ".feed_forward_length", (uint32_t) s.n_ff);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", s.eps);
    w.add_f32(a + ".residual_scale", s.rscale);
    w.add_u32(a + ".expert_count", (uint32_t) s.n_expert);
    w.add_u32(a + ".expert_used_count", (uint32_t) s.n_used);
    // A negative interval leaves the key out, which makes the loader apply its own default. Zero
    // is still written, because LayerPatterns needs a file carrying that value to see it refused.
    if (s.interval >= 0) {
        w.add_u32(a + ".full_attention_interval", (uint32_t) s.interval);
    }
    add_test_vocab(w, (uint32_t) s.n_vocab);
    seeded_weights sw(f, s.seed);
    sw.put("token_embd.weight", {s.E, s.n_vocab}, 1.0f, 0.0f);
    sw.vec("output_norm.weight", s.E);
    sw.mat("output.weight", {s.E, s.n_vocab});
    const int64_t HD = s.H * s.Dh;
    for (uint32_t il = 0; il < s.n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        sw.vec(p + "attn_norm.weight", s.E);
        // The test for 0 comes first and short-circuits, which keeps is_recr from taking a
        // remainder by zero. An interval of 0 therefore gets softmax weights in all layers.
        if (s.interval != 0 && s.is_recr(il)) {
            sw.vec(p + "attn_norm_2.weight", HD);
            // One matrix yields queries, keys and values of all heads: 3 * 16 = 48 outputs for the
            // default sizes. They are grouped by head, as the reference reads them: q, k and v of
            // head 0, then those of head 1.
            sw.mat(p + "attn_qkv.weight", {s.E, 3 * HD});
            sw.mat(p + "attn_gate.weight", {s.E, HD});
        } else {
            sw.mat(p + "attn_q.weight", {s.E, HD});
            sw.mat(p + "attn_k.weight", {s.E, HD});
            sw.mat(p + "attn_v.weight", {s.E, HD});
        }
        sw.mat(p + "attn_output.weight", {HD, s.E});
        sw.vec(p + "ffn_norm.weight", s.E);
        sw.mat(p + "ffn_gate_inp.weight", {s.E, s.n_expert});
        // Without this tensor the expert network has no gate branch, and the reference applies
        // silu to the up projection instead.
        if (s.gate_exps) {
            sw.mat(p + "ffn_gate_exps.weight", {s.E, s.n_ff, s.n_expert});
        }
        sw.mat(p + "ffn_down_exps.weight", {s.n_ff, s.E, s.n_expert});
        sw.mat(p + "ffn_up_exps.weight", {s.E, s.n_ff, s.n_expert});
    }
    return f;
}

double silu(double x) { return x / (1.0 + std::exp(-x)); }

// Row e of a 3-d expert weight {n_in, n_out, n_expert} as a 2-d weight.
std::vector<float> expert_slice(const std::vector<float> & w, int64_t n_in, int64_t n_out, int64_t e) {
    // The expert index is the outermost dimension, so the values of one expert lie in one
    // contiguous run. For n_in 16 and n_out 12 an expert has 192 values, and expert 2 covers the
    // range from 384 up to, but not including, 576.
    return std::vector<float>(w.begin() + (long) (e * n_in * n_out), w.begin() + (long) ((e + 1) * n_in * n_out));
}

// The decoder over the tokens of one sequence at the given positions, token by token; the final
// lightning states (layer -> [h][k][v]) stay in `state`.
struct m01_reference {
    // Both members are references, so the spec and the fixture must outlive this object. The tests
    // declare them before it in the same scope.
    const m01_spec & s;
    const arch_fixture & f;
    std::vector<std::vector<double>> state;   // per layer: H * Dh * Dh values, index (h, k, v) -> v + Dh (k + Dh h)

    std::vector<double> mv(const std::string & name, const std::vector<double> & x) const {
        return ref_matvec(f.at(name), x);
    }

    // The expert block for one token: softmax over the router logits, choice of the n_used most
    // probable experts, and the sum of their outputs weighted by the renormalised probabilities.
    std::vector<double> moe(uint32_t il, const std::vector<double> & x) const {
        const std::string p = "blk." + std::to_string(il) + ".";
        const std::vector<double> logits = mv(p + "ffn_gate_inp.weight", x);
        std::vector<double> pr(logits.size());
        // Subtracting the largest logit caps each exponential at 1, so large logits cannot
        // overflow. The common factor cancels in the division by `sum`.
        const double mx = *std::max_element(logits.begin(), logits.end());
        double sum = 0.0;
        for (size_t e = 0; e < pr.size(); e++) {
            pr[e] = std::exp(logits[e] - mx);
            sum += pr[e];
        }
        for (double & v : pr) {
            v /= sum;
        }
        std::vector<size_t> order(pr.size());
        std::iota(order.begin(), order.end(), 0);
        // Sorts indices rather than values, as the expert number is needed later to slice the
        // weights. Stable order makes the lower index win between equal probabilities.
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return pr[a] > pr[b]; });
        double wsum = 0.0;
        for (int64_t r = 0; r < s.n_used; r++) {
            // The probability mass of the chosen experts, by which each weight is divided so that
            // the weights add up to 1. For probabilities 0.5, 0.3, 0.15 and 0.05 with two experts
            // used, it is 0.8 and the weights become 0.625 and 0.375.
            wsum += pr[order[(size_t) r]];
        }
        std::vector<double> out((size_t) s.E, 0.0);
        for (int64_t r = 0; r < s.n_used; r++) {
            const size_t e = order[(size_t) r];
            const std::vector<double> up =
                ref_matvec(expert_slice(f.at(p + "ffn_up_exps.weight"), s.E, s.n_ff, (int64_t) e), x);
            std::vector<double> act(up.size());
            if (s.gate_exps) {
                const std::vector<double> g =
                    ref_matvec(expert_slice(f.at(p + "ffn_gate_exps.weight"), s.E, s.n_ff, (int64_t) e), x);
                for (size_t i = 0; i < act.size(); i++) {
                    act[i] = silu(g[i]) * up[i];
                }
            } else {
                for (size_t i = 0; i < act.size(); i++) {
                    act[i] = silu(up[i]);
                }
            }
            const std::vector<double> dn =
                ref_matvec(expert_slice(f.at(p + "ffn_down_exps.weight"), s.n_ff, s.E, (int64_t) e), act);
            for (size_t i = 0; i < out.size(); i++) {
                out[i] += pr[e] / wsum * dn[i];
            }
        }
        return out;
    }

    // Returns one row of logits per token. The layers form the outer loop: each one finishes all
    // tokens before the next starts, which gives the softmax layers the keys and values of the
    // whole sequence while the lightning layers still walk the tokens in order.
    std::vector<std::vector<double>> run(const std::vector<int32_t> & tokens, const std::vector<int32_t> & pos) {
        const size_t n = tokens.size();
        const size_t E = (size_t) s.E, H = (size_t) s.H, Dh = (size_t) s.Dh;
        const std::vector<float> slopes = tarn_la_slopes(s.H);
        // Every call starts from zero states, so a call holds a whole sequence and cannot continue
        // an earlier one. The entries of softmax layers stay zero.
        state.assign(s.n_layer, std::vector<double>(H * Dh * Dh, 0.0));
        std::vector<std::vector<double>> x(n);
        const std::vector<float> & te = f.at("token_embd.weight");
        for (size_t t = 0; t < n; t++) {
            // Copies the embedding row of the token: with E = 16, token 22 takes the values 352 to
            // 367.
            x[t].assign(te.begin() + (long) (tokens[t] * E), te.begin() + (long) ((tokens[t] + 1) * E));
        }
        for (uint32_t il = 0; il < s.n_layer; il++) {
            const std::string p = "blk." + std::to_string(il) + ".";
            std::vector<std::vector<double>> h(n), a(n);
            for (size_t t = 0; t < n; t++) {
                h[t] = ref_rms_norm(x[t], f.at(p + "attn_norm.weight"), s.eps);
            }
            if (s.is_recr(il)) {
                // The decay rate depends on the layer, and the slopes add a factor per head. `pos`
                // is not used in this branch: the age of a token is counted in steps, so a
                // sequence starting at position 3 decays just like one starting at 0.
                const double u = (double) tarn_la_slope_factor(il, s.n_layer);
                std::vector<double> & S = state[il];
                for (size_t t = 0; t < n; t++) {
                    std::vector<double> qkv = mv(p + "attn_qkv.weight", h[t]);
                    // The activation covers queries, keys and values alike, before they are split
                    // by head.
                    for (double & v : qkv) {
                        v = silu(v);
                    }
                    std::vector<double> o(H * Dh, 0.0);
                    for (size_t hh = 0; hh < H; hh++) {
                        // Each head owns 3 * Dh neighbouring values. With Dh = 8, head 1 has its
                        // query at 24, its key at 32 and its value at 40.
                        const double * q = &qkv[hh * 3 * Dh];
                        const double * k = q + Dh;
                        const double * v = q + 2 * Dh;
                        const double lam = std::exp(-u * (double) slopes[hh]);
                        for (size_t kk = 0; kk < Dh; kk++) {
                            for (size_t vv = 0; vv < Dh; vv++) {
                                double & e = S[vv + Dh * (kk + Dh * hh)];
                                // The old state decays before the new product is added, so the
                                // current token enters with weight 1 and a token j steps back with
                                // lam^j. Swapping the two would decay the current token as well.
                                e = lam * e + k[kk] * v[vv];
                            }
                        }
                        for (size_t vv = 0; vv < Dh; vv++) {
                            for (size_t kk = 0; kk < Dh; kk++) {
                                // Reads the state after the update, so a token also attends to
                                // itself. Written out, the output is the sum over earlier tokens j
                                // of lam^(t-j) (q . k_j) v_j, with no division by a sum of
                                // weights.
                                o[hh * Dh + vv] += q[kk] * S[vv + Dh * (kk + Dh * hh)];
                            }
                        }
                    }
                    // The norm takes the outputs of all heads as one vector of H * Dh values, not
                    // head by head.
                    o = ref_rms_norm(o, f.at(p + "attn_norm_2.weight"), s.eps);
                    // The gate is computed from the normalised layer input, not from the attention
                    // output it multiplies. Its sigmoid keeps each factor between 0 and 1.
                    const std::vector<double> g = mv(p + "attn_gate.weight", h[t]);
                    for (size_t i = 0; i < o.size(); i++) {
                        o[i] *= 1.0 / (1.0 + std::exp(-g[i]));
                    }
                    a[t] = mv(p + "attn_output.weight", o);
                }
            } else {
                std::vector<std::vector<double>> q(n), k(n), v(n);
                for (size_t t = 0; t < n; t++) {
                    q[t] = mv(p + "attn_q.weight", h[t]);
                    k[t] = mv(p + "attn_k.weight", h[t]);
                    v[t] = mv(p + "attn_v.weight", h[t]);
                    for (size_t hh = 0; hh < H; hh++) {
                        // Only queries and keys are rotated, each head on its own slice, and by
                        // the real position of the token rather than its index.
                        ref_rope(q[t].data() + hh * Dh, Dh, pos[t], s.base, true);
                        ref_rope(k[t].data() + hh * Dh, Dh, pos[t], s.base, true);
                    }
                }
                for (size_t t = 0; t < n; t++) {
                    a[t] = mv(p + "attn_output.weight",
                              ref_gqa_attention(q, k, v, pos, t, H, H, Dh, Dh, 1.0 / std::sqrt((double) Dh)));
                }
            }
            for (size_t t = 0; t < n; t++) {
                std::vector<double> fi(E);
                for (size_t i = 0; i < E; i++) {
                    // The residual branch carries the normalised input h, not x, and is scaled by
                    // rscale. Adding x here, as in a common pre-norm decoder, would give other
                    // numbers.
                    fi[i] = a[t][i] + h[t][i] * s.rscale;
                }
                const std::vector<double> fn = ref_rms_norm(fi, f.at(p + "ffn_norm.weight"), s.eps);
                const std::vector<double> m = moe(il, fn);
                for (size_t i = 0; i < E; i++) {
                    // The same rule for the expert block: its normalised input fn is scaled and
                    // added, not fi. Overwriting x[t] is possible because h was filled for all
                    // tokens before the loop.
                    x[t][i] = m[i] + fn[i] * s.rscale;
                }
            }
        }
        std::vector<std::vector<double>> out;
        for (size_t t = 0; t < n; t++) {
            out.push_back(mv("output.weight", ref_rms_norm(x[t], f.at("output_norm.weight"), s.eps)));
        }
        return out;
    }
};

// Creates a context and, when `names` is given, hooks the log into evaluation. The context keeps
// the raw pointer, so the log must outlive it; the caller declares the log first for that reason.
arch_context_ptr m01_context(tarn_model * m, uint32_t n_seq, arch_name_log * names = nullptr) {
    arch_ctx_options o;
    o.n_seq_max = n_seq;
    if (names != nullptr) {
        o.cb_eval = arch_name_log::eval;
        o.cb_eval_user_data = names;
    }
    return make_arch_context(m, o);
}

// Both sequences need the same length, since the tests size the position vector by SEQ0 for either
// one. All ids must stay below n_vocab, 32 by default.
const std::vector<int32_t> SEQ0 = {4, 22, 9, 31, 0, 17, 13};
const std::vector<int32_t> SEQ1 = {8, 27, 2, 19, 5, 30, 11};

}   // namespace

// Two sequences, seq 1 starting at position 3: a block of 5 tokens each, then two single-token
// steps. Every logits row equals the token-by-token reference, and the state the last step
// stores for the first lightning layer equals the reference's.
TEST(ArchMinimax01, LightningEqualsTokenRecurrence) {
    model_dir dir;
    const m01_spec s;
    const arch_fixture f = make_m01_fixture(s);
    std::string log;
    arch_model_ptr m = load_arch_fixture_quiet(f, dir, "m01", &log);
    ASSERT_NE(m, nullptr) << log;
    ASSERT_TRUE(m->hparams.is_recr(0) && !m->hparams.is_recr(1) && m->hparams.is_recr(2));
    arch_name_log names;
    // Layers 0 and 2 are the lightning layers here. They sit at the two ends of the decay range,
    // with slope factors near 1 and near 0.
    names.watch = {"kv_new-0", "kv_new-2"};
    arch_context_ptr ctx = m01_context(m.get(), 2, &names);
    ASSERT_NE(ctx, nullptr);
    const int32_t start[2] = {0, 3};
    const std::vector<int32_t> * toks[2] = {&SEQ0, &SEQ1};
    std::vector<std::vector<float>> got[2];
    arch_batch_ptr b(tarn_batch_ext_init(ctx.get()));
    // Half-open token ranges: 0 to 4 as a block, then token 5 and token 6 alone. The later steps
    // have to start from the state stored by the step before.
    for (const auto & step : std::vector<std::pair<size_t, size_t>>{{0, 5}, {5, 6}, {6, 7}}) {
        tarn_batch_ext_clear(b.get());
        for (int sq = 0; sq < 2; sq++) {
            for (size_t i = step.first; i < step.second; i++) {
                const int32_t idx = tarn_batch_ext_add_token(b.get(), sq, (*toks[sq])[i]);
                // Sequence 1 runs from position 3, so its token 5 sits at position 8.
                const tarn_pos p = start[sq] + (tarn_pos) i;
                ASSERT_TRUE(tarn_batch_ext_set_pos_multi(b.get(), idx, &p));
                tarn_batch_ext_set_output(b.get(), idx, true);
            }
        }
        ASSERT_EQ(tarn_process(ctx.get(), 1, b.get()), 0);
        const size_t n = step.second - step.first;
        for (int sq = 0; sq < 2; sq++) {
            for (size_t i = 0; i < n; i++) {
                // Tokens were added sequence by sequence, so the rows come in that order too. In
                // the first step n is 5, and row 7 is token 2 of sequence 1.
                const float * r = tarn_get_logits_ith(ctx.get(), (int32_t) (sq * n + i));
                ASSERT_NE(r, nullptr);
                got[sq].emplace_back(r, r + s.n_vocab);
            }
        }
    }
    for (int sq = 0; sq < 2; sq++) {
        SCOPED_TRACE(sq);
        // Each sequence gets a reference of its own, starting from zero. A state leaking from one
        // sequence into the other would show as a difference.
        m01_reference ref{s, f, {}};
        std::vector<int32_t> pos(SEQ0.size());
        std::iota(pos.begin(), pos.end(), start[sq]);
        EXPECT_LT(max_abs_diff(got[sq], ref.run(*toks[sq], pos)), 1e-4);
        // kv_new of the last step: [Dh(k), Dh(v), H, 2 sequences]
        for (int il : {0, 2}) {
            const std::vector<float> & kv = names.values["kv_new-" + std::to_string(il)];
            ASSERT_EQ(kv.size(), (size_t) (s.Dh * s.Dh * s.H * 2));
            double worst = 0.0;
            for (int64_t hh = 0; hh < s.H; hh++) {
                for (int64_t kk = 0; kk < s.Dh; kk++) {
                    for (int64_t vv = 0; vv < s.Dh; vv++) {
                        // The graph stores k as the fastest index and v as the next, while the
                        // reference has v fastest, so the two formulas swap them. For k 2, v 3,
                        // head 1 and sequence 1, the graph index is 2 + 8 * (3 + 8 * 3) = 218 and
                        // the reference index is 3 + 8 * (2 + 8) = 83.
                        const float g = kv[(size_t) (kk + s.Dh * (vv + s.Dh * (hh + s.H * sq)))];
                        const double w = ref.state[(size_t) il][(size_t) (vv + s.Dh * (kk + s.Dh * hh))];
                        worst = std::max(worst, std::fabs((double) g - w));
                    }
                }
            }
            EXPECT_LT(worst, 1e-4) << il;
        }
    }
}

// A micro-batch split anywhere gives the same rows; a model without gate experts still runs.
TEST(ArchMinimax01, BatchSplitInvariance) {
    model_dir dir;
    for (bool gate : {true, false}) {
        m01_spec s;
        s.gate_exps = gate;
        const arch_fixture f = make_m01_fixture(s);
        std::string log;
        arch_model_ptr m = load_arch_fixture_quiet(f, dir, gate ? "m01-split" : "m01-nogate", &log);
        ASSERT_NE(m, nullptr) << log;
        const auto rows = expect_split_invariant(m.get(), SEQ0, (size_t) s.n_vocab);
        m01_reference ref{s, f, {}};
        std::vector<int32_t> pos(SEQ0.size());
        std::iota(pos.begin(), pos.end(), 0);
        // The splits agreeing with each other would not reveal an error common to all of them, so
        // the rows are also held against the reference.
        EXPECT_LT(max_abs_diff(rows, ref.run(SEQ0, pos)), 1e-4) << gate;
    }
}

// One layer: its slope factor would be 0/0; it decays like a first layer (u = 1 + 1e-5).
TEST(ArchMinimax01, SingleLayerModel) {
    model_dir dir;
    m01_spec s;
    s.n_layer = 1;
    // No interval key, so the default of 8 applies and layer 0 is a lightning layer, since 1 % 8
    // is not 0.
    s.interval = -1;
    const arch_fixture f = make_m01_fixture(s);
    std::string log;
    arch_model_ptr m = load_arch_fixture_quiet(f, dir, "m01-one", &log);
    ASSERT_NE(m, nullptr) << log;
    ASSERT_TRUE(m->hparams.is_recr(0));
    const auto rows = expect_split_invariant(m.get(), SEQ0, (size_t) s.n_vocab);
    m01_reference ref{s, f, {}};
    std::vector<int32_t> pos(SEQ0.size());
    std::iota(pos.begin(), pos.end(), 0);
    EXPECT_LT(max_abs_diff(rows, ref.run(SEQ0, pos)), 1e-4);
}

// The slope factors of the first, a middle and the last layer, and of a single layer.
TEST(ArchMinimax01, SlopeFactors) {
    struct row {
        uint32_t il, n_layer;
        double u;
    };
    for (const row & r : std::vector<row>{{0, 3, 1.0 + 1e-5}, {1, 3, 0.5 + 1e-5}, {2, 3, 1e-5}, {0, 1, 1.0 + 1e-5}}) {
        // The rows follow 1 - il / (n_layer - 1) + 1e-5; layer 1 of 3 gives 0.5 + 1e-5. The
        // comparison is exact, so the value must equal the double result rounded once to float.
        EXPECT_EQ(tarn_la_slope_factor(r.il, r.n_layer), (float) r.u) << r.il << " of " << r.n_layer;
    }
    const std::vector<float> sl = tarn_la_slopes(8);   // base 2^-1 for 8 heads
    for (int h = 0; h < 8; h++) {
        // Head 0 gets 1/2 and each further head half of the one before, down to 1/256 for head 7.
        EXPECT_FLOAT_EQ(sl[(size_t) h], std::pow(0.5f, (float) (h + 1)));
    }
}

// The layer pattern: without keys every 8th layer is a softmax layer; interval 1 makes all softmax;
// interval 0 is refused.
TEST(ArchMinimax01, LayerPatterns) {
    model_dir dir;
    struct row {
        int32_t interval;
        uint32_t n_layer;
        std::vector<uint32_t> softmax;
    };
    // The expected layers are written out rather than taken from m01_spec::is_recr, so a wrong
    // rule shared by the spec and the loader would still be noticed.
    for (const row & r : std::vector<row>{{-1, 16, {7, 15}}, {1, 4, {0, 1, 2, 3}}}) {
        m01_spec s;
        s.interval = r.interval;
        s.n_layer = r.n_layer;
        std::string log;
        arch_model_ptr m = load_arch_fixture_quiet(make_m01_fixture(s), dir, "m01-pat", &log);
        ASSERT_NE(m, nullptr) << log;
        std::vector<uint32_t> got;
        for (uint32_t il = 0; il < r.n_layer; il++) {
            if (!m->hparams.is_recr(il)) {
                got.push_back(il);
            }
        }
        EXPECT_EQ(got, r.softmax) << r.interval;
        if (r.interval == 1) {
            // no lightning layer: the decay tables stay out of the graph
            const auto rows = expect_split_invariant(m.get(), SEQ0, (size_t) s.n_vocab);
            // The model was loaded from a temporary fixture, so it is built again for the
            // reference. This relies on the fixed seed giving the same weights each time.
            const arch_fixture f = make_m01_fixture(s);
            m01_reference ref{s, f, {}};
            std::vector<int32_t> pos(SEQ0.size());
            std::iota(pos.begin(), pos.end(), 0);
            EXPECT_LT(max_abs_diff(rows, ref.run(SEQ0, pos)), 1e-4);
        }
    }
    m01_spec zero;
    zero.interval = 0;
    EXPECT_EQ(load_arch_fixture_quiet(make_m01_fixture(zero), dir, "m01-zero"), nullptr);
}

// The decay tables fit only micro-batches with the same tokens per sequence.
TEST(ArchMinimax01, DecayTablesReuse) {
    tarn_hparams hp;
    llm_graph_input_la inp(hp);
    nabla_init_params ip = {16 * nabla_tensor_overhead(), nullptr, true};
    nabla_context * ctx = nabla_init(ip);
    // Only the shapes matter in this test; no table is filled. The token count, 5, is the third
    // dimension of the q and k tables and both of the first two dimensions of the diagonal table.
    inp.q_decay_exp = nabla_new_tensor_4d(ctx, NABLA_TYPE_F32, 1, 2, 5, 2);
    inp.k_decay_exp = nabla_new_tensor_4d(ctx, NABLA_TYPE_F32, 1, 2, 5, 2);
    inp.diag_decay_exp = nabla_new_tensor_4d(ctx, NABLA_TYPE_F32, 5, 5, 2, 2);
    llm_graph_params p;
    // Smaller blocks do not fit either: 1 and 4 must be rejected although the tables for 5 tokens
    // are larger.
    for (uint32_t T : {5u, 1u, 4u}) {
        p.ubatch.n_seq_tokens = T;
        EXPECT_EQ(inp.can_reuse(p), T == 5) << T;
    }
    // With the diagonal table absent, even the matching token count must not allow reuse.
    inp.diag_decay_exp = nullptr;
    p.ubatch.n_seq_tokens = 5;
    EXPECT_FALSE(inp.can_reuse(p));
    nabla_free(ctx);
}
