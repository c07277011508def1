// "muse-glimmer" and "muse-spark" against a double-precision reference of their own: normed input
// rows, gated attention, rope only in windowed layers, post-branch norms (glimmer's with epsilon
// 1e-8), spark's per-head output norm, per-channel residual weights and latent experts; logit
// scale and soft-cap; split decodes and the load-time values.
#include "arch-fixtures/arch-fixture-base.h"
#include "models/tarn-arch-base.h"
#include "tarn-log-capture.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// Builds small random-weight models for both architectures and checks the loaded program's logits
// and hyperparameters against them. A muse_spec drives both halves: muse_file writes its keys and
// seeded weights into a fixture, and muse_reference reads the same weights back by tensor name and
// recomputes the logits with plain loops over the whole sequence. The first test decodes TOKENS
// from each loaded fixture under three batch splits and compares the rows; the second inspects
// only loaded values. A tensor name, shape or constant changed in the writer has to change in the
// reference too, because it repeats several of them as literals.
constexpr uint32_t E = 16, H = 4, HKV = 2, HD = 4, F = 24, V = 48, NSWA = 3;
// Sizes that spark alone uses. L is half of E, so a skipped latent projection would not even fit,
// and XU below X makes the choice of experts matter.
constexpr uint32_t L = 8, X = 4, XU = 2, FE = 12;

// The defaults describe a four-layer glimmer. Zero in softcap or base_swa means the key is left
// out of the file, so the loader's fallback is tested, and muse_reference has to apply the same
// fallback.
struct muse_spec {
    bool spark = false;
    uint32_t n_layer = 4;
    float eps = 1e-5f;
    float softcap = 0.0f;    // 0: no key (glimmer)
    float base_swa = 0.0f;   // 0: no key (glimmer)
    float logit_scale = 0.7f;
    float post_eps = 1e-6f;                                  // spark
    // Needs at least n_layer entries: muse_file copies that many and swa() indexes without a
    // check. Here layer 2 is global, while the glimmer rule makes layer 3 global, so ignoring the
    // stored flags would change spark's logits.
    std::vector<bool> pattern = {true, true, false, true};   // spark's flags
    bool weights = true;

    // Glimmer's file carries no pattern, so the rule is fixed here: layers 0, 1 and 2 are
    // windowed, 3 is global, 4 is windowed again.
    bool swa(uint32_t il) const { return spark ? pattern[il] : il % 4 != 3; }
    std::string arch() const { return spark ? "muse-spark" : "muse-glimmer"; }
};

// Weight shapes give the input length first, so {E, F} is F rows of E values, the layout mv()
// walks. Each tensor takes the next seed, so inserting or moving one changes the values of the
// tensors after it.
arch_fixture muse_file(const muse_spec & s) {
    arch_fixture f;
    nabf_writer & w = f.w;
    const std::string a = s.arch();
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 256);
    w.add_u32(a + ".embedding_length", E);
    w.add_u32(a + ".block_count", s.n_layer);
    w.add_u32(a + ".attention.head_count", H);
    w.add_u32(a + ".attention.head_count_kv", HKV);
    w.add_u32(a + ".feed_forward_length", F);
    // muse_reference repeats this value as its fallback when base_swa is 0.
    w.add_f32(a + ".rope.freq_base", 10000.0f);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", s.eps);
    w.add_u32(a + ".attention.sliding_window", NSWA);
    w.add_f32(a + ".logit_scale", s.logit_scale);
    if (s.softcap != 0.0f) {
        w.add_f32(a + ".final_logit_softcapping", s.softcap);
    }
    if (s.base_swa != 0.0f) {
        w.add_f32(a + ".rope.freq_base_swa", s.base_swa);
    }
    if (s.spark) {
        w.add_f32(a + ".post_norm_epsilon", s.post_eps);
        w.add_u32(a + ".moe_latent_size", L);
        w.add_u32(a + ".expert_count", X);
        w.add_u32(a + ".expert_used_count", XU);
        w.add_u32(a + ".expert_feed_forward_length", FE);
        // This factor appears again as a literal where muse_reference weighs the experts, as does
        // the division by the chosen scores' sum.
        w.add_f32(a + ".expert_weights_scale", 1.5f);
        w.add_u32(a + ".expert_gating_func", 2);
        w.add_bool(a + ".expert_weights_norm", true);
        // Cut to n_layer so the array has one flag per block.
        std::vector<bool> pat(s.pattern.begin(), s.pattern.begin() + s.n_layer);
        w.add_arr(a + ".attention.sliding_window_pattern", pat);
    }
    w.add_str("tokenizer.nabla.model", "tarn");
    std::vector<std::string> tokens;
    for (uint32_t i = 0; i < V; i++) {
        tokens.push_back("t" + std::to_string(i));
    }
    w.add_arr("tokenizer.nabla.tokens", tokens);
    if (!s.weights) {
        return f;
    }
    uint32_t seed = 21;
    // With E = 16 this is 0.25. Dividing by the root of the input length keeps a sum of that many
    // products near the size of its inputs; the F, L and FE factors below follow the same rule.
    const float si = 1.0f / std::sqrt((float) E);
    auto norm_w = [&](const std::string & n, int64_t k) { add_arch_weight(f, n, {k}, 0.25f, 1.0f, seed++); };
    add_arch_weight(f, "token_embd.weight", {E, V}, 1.0f, 0.0f, seed++);
    norm_w("output_norm.weight", E);
    add_arch_weight(f, "output.weight", {E, V}, si, 0.0f, seed++);
    for (uint32_t il = 0; il < s.n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        norm_w(p + "attn_norm.weight", E);
        add_arch_weight(f, p + "attn_q.weight", {E, H * HD}, si, 0.0f, seed++);
        add_arch_weight(f, p + "attn_k.weight", {E, HKV * HD}, si, 0.0f, seed++);
        add_arch_weight(f, p + "attn_v.weight", {E, HKV * HD}, si, 0.0f, seed++);
        add_arch_weight(f, p + "attn_output.weight", {H * HD, E}, 0.5f, 0.0f, seed++);
        norm_w(p + "attn_q_norm.weight", HD);
        norm_w(p + "attn_k_norm.weight", HD);
        add_arch_weight(f, p + "attn_gate.weight", {E, H * HD}, si, 0.0f, seed++);
        norm_w(p + "ffn_norm.weight", E);
        norm_w(p + "post_ffw_norm.weight", E);
        // Glimmer's layer ends inside this branch with a plain gated feed-forward. The tensors
        // after it belong to spark only.
        if (!s.spark) {
            norm_w(p + "post_attention_norm.weight", E);
            add_arch_weight(f, p + "ffn_gate.weight", {E, F}, si, 0.0f, seed++);
            add_arch_weight(f, p + "ffn_up.weight", {E, F}, si, 0.0f, seed++);
            add_arch_weight(f, p + "ffn_down.weight", {F, E}, 1.0f / std::sqrt((float) F), 0.0f, seed++);
            continue;
        }
        for (const char * n : {"attn_resid_alpha", "attn_resid_beta", "ffn_resid_alpha", "ffn_resid_beta"}) {
            norm_w(p + n + ".weight", E);
        }
        add_arch_weight(f, p + "ffn_gate_inp.weight", {E, X}, 2.0f * si, 0.0f, seed++);
        add_arch_weight(f, p + "exp_probs_b.bias", {X}, 0.3f, 0.0f, seed++);
        add_arch_weight(f, p + "ffn_latent_down.weight", {E, L}, si, 0.0f, seed++);
        add_arch_weight(f, p + "ffn_latent_up.weight", {L, E}, 1.0f / std::sqrt((float) L), 0.0f, seed++);
        norm_w(p + "ffn_pre_exp_norm.weight", L);
        norm_w(p + "ffn_post_exp_norm.weight", L);
        // The X expert matrices lie one after another, so expert e starts at e * L * FE. The
        // reference passes that offset to mv().
        add_arch_weight(f, p + "ffn_gate_exps.weight", {L, FE, X}, 1.0f / std::sqrt((float) L), 0.0f, seed++);
        add_arch_weight(f, p + "ffn_up_exps.weight", {L, FE, X}, 1.0f / std::sqrt((float) L), 0.0f, seed++);
        add_arch_weight(f, p + "ffn_down_exps.weight", {FE, L, X}, 1.0f / std::sqrt((float) FE), 0.0f, seed++);
    }
    return f;
}

// ---- the reference ----

using vec = std::vector<double>;

// Divides x by the root of its mean square, with eps added to the mean under the root, then
// multiplies by w from index off if given. For {3, 4} and a negligible eps the mean is 12.5 and
// the result about {0.85, 1.13}. A positive eps turns an all-zero input into zeros instead of a
// division by zero.
vec rms(const vec & x, double eps, const std::vector<float> * w = nullptr, size_t off = 0) {
    double ss = 0.0;
    for (double v : x) {
        ss += v * v;
    }
    const double r = 1.0 / std::sqrt(ss / (double) x.size() + eps);
    vec y(x.size());
    for (size_t i = 0; i < x.size(); i++) {
        y[i] = x[i] * r * (w != nullptr ? (double) (*w)[off + i] : 1.0);
    }
    return y;
}

// Takes the row length from x, so row o starts at off + o * x.size(): with 16 inputs, row 3 starts
// at 48. An x of the wrong length would silently read shifted rows.
vec mv(const std::vector<float> & w, const vec & x, size_t n_out, size_t off = 0) {
    vec y(n_out, 0.0);
    for (size_t o = 0; o < n_out; o++) {
        for (size_t i = 0; i < x.size(); i++) {
            y[o] += (double) w[off + o * x.size() + i] * x[i];
        }
    }
    return y;
}

double sigm(double x) { return 1.0 / (1.0 + std::exp(-x)); }
double silu(double x) { return x * sigm(x); }

// Returns one row of V logits per token. It keeps no cache and sees no batches, which makes it a
// fixed point for every split of the decode.
std::vector<vec> muse_reference(const muse_spec & s, const arch_fixture & f, const std::vector<int32_t> & tokens) {
    const size_t n = tokens.size();
    auto W = [&](uint32_t il, const std::string & t) -> const std::vector<float> & {
        return f.at("blk." + std::to_string(il) + "." + t);
    };
    // Used only in windowed layers, since the global ones are not rotated at all.
    const double base = s.base_swa != 0.0f ? s.base_swa : 10000.0;
    std::vector<vec> x(n);
    const std::vector<float> & te = f.at("token_embd.weight");
    for (size_t t = 0; t < n; t++) {
        // Embedding rows are normed without weights before the first layer; everything later,
        // including the first residual sum, starts from the normed row.
        x[t] = rms(vec(te.begin() + tokens[t] * E, te.begin() + (tokens[t] + 1) * E), s.eps);
    }
    for (uint32_t il = 0; il < s.n_layer; il++) {
        const bool swa = s.swa(il);
        std::vector<vec> q(n), k(n), v(n), g(n);
        for (size_t t = 0; t < n; t++) {
            const vec h = rms(x[t], s.eps, &W(il, "attn_norm.weight"));
            q[t] = mv(W(il, "attn_q.weight"), h, H * HD);
            k[t] = mv(W(il, "attn_k.weight"), h, HKV * HD);
            v[t] = mv(W(il, "attn_v.weight"), h, HKV * HD);
            g[t] = mv(W(il, "attn_gate.weight"), h, H * HD);
            // q and k go through the same steps, and comparing addresses picks the matching
            // weights. The HD weights are shared by the heads: 16 / 4 gives four parts for q, 8 /
            // 4 gives two for k.
            for (auto * m : {&q[t], &k[t]}) {
                const std::vector<float> & nw = W(il, m == &q[t] ? "attn_q_norm.weight" : "attn_k_norm.weight");
                for (size_t h0 = 0; h0 < m->size() / HD; h0++) {
                    vec part = rms(vec(m->begin() + h0 * HD, m->begin() + (h0 + 1) * HD), s.eps, &nw);
                    // Rotates neighbouring pairs by t * base^(-2i / HD). With base 10000 and HD 4,
                    // pair 0 turns by t radians and pair 1 by t / 100. This must follow the norm,
                    // because the norm's weights differ within a pair and would not commute with
                    // the rotation. Global layers skip the loop through swa.
                    for (size_t i = 0; swa && i < HD / 2; i++) {
                        const double th = (double) t * std::pow(base, -2.0 * (double) i / (double) HD);
                        const double a = part[2 * i], b = part[2 * i + 1];
                        part[2 * i] = a * std::cos(th) - b * std::sin(th);
                        part[2 * i + 1] = a * std::sin(th) + b * std::cos(th);
                    }
                    std::copy(part.begin(), part.end(), m->begin() + h0 * HD);
                }
            }
        }
        std::vector<vec> next(n);
        for (size_t t = 0; t < n; t++) {
            vec o(H * HD, 0.0);
            for (size_t h0 = 0; h0 < H; h0++) {
                // Two query heads share each key and value head: 0 and 1 use 0, 2 and 3 use 1.
                const size_t kv = h0 / (H / HKV);
                vec sc;
                double mx = -INFINITY;
                for (size_t j = 0; j <= t; j++) {
                    double d = -INFINITY;
                    // The window counts the token itself: with NSWA 3, token 5 sees 3, 4 and 5.
                    // The unsigned difference cannot wrap because j stops at t.
                    if (!swa || t - j < NSWA) {
                        d = 0.0;
                        for (size_t i = 0; i < HD; i++) {
                            d += q[t][h0 * HD + i] * k[j][kv * HD + i];
                        }
                        d /= std::sqrt((double) HD);
                    }
                    sc.push_back(d);
                    mx = std::max(mx, d);
                }
                double sum = 0.0;
                for (double & e : sc) {
                    // Subtracting the maximum keeps the exponentials at or below 1. A position
                    // outside the window holds minus infinity and becomes 0. The token always sees
                    // itself, so mx is finite and the sum is at least 1.
                    e = std::exp(e - mx);
                    sum += e;
                }
                for (size_t j = 0; j <= t; j++) {
                    for (size_t i = 0; i < HD; i++) {
                        o[h0 * HD + i] += sc[j] / sum * v[j][kv * HD + i];
                    }
                }
                if (s.spark) {
                    // Each head is normed alone and without weights, before the gate; norming all
                    // H * HD values at once would mix the heads' scales.
                    const vec part = rms(vec(o.begin() + h0 * HD, o.begin() + (h0 + 1) * HD), s.eps);
                    std::copy(part.begin(), part.end(), o.begin() + h0 * HD);
                }
            }
            for (size_t i = 0; i < H * HD; i++) {
                // The gate comes from the same normed input as q, k and v, not from the attention
                // result, and applies before the output projection.
                o[i] *= sigm(g[t][i]);
            }
            vec ao = mv(W(il, "attn_output.weight"), o, E);
            // Glimmer's norm has weights and a fixed epsilon independent of s.eps. Spark's has
            // none; its per-channel scaling comes from attn_resid_beta in the sum below.
            ao = s.spark ? rms(ao, s.post_eps) : rms(ao, 1e-8, &W(il, "post_attention_norm.weight"));
            vec u(E);
            for (size_t e = 0; e < E; e++) {
                u[e] = s.spark
                           ? x[t][e] * W(il, "attn_resid_alpha.weight")[e] + ao[e] * W(il, "attn_resid_beta.weight")[e]
                           : ao[e] + x[t][e];
            }
            const vec vn = rms(u, s.eps, &W(il, "ffn_norm.weight"));
            vec fo;
            if (!s.spark) {
                vec gg = mv(W(il, "ffn_gate.weight"), vn, F);
                const vec uu = mv(W(il, "ffn_up.weight"), vn, F);
                for (size_t i = 0; i < F; i++) {
                    gg[i] = silu(gg[i]) * uu[i];
                }
                fo = rms(mv(W(il, "ffn_down.weight"), gg, E), 1e-8, &W(il, "post_ffw_norm.weight"));
            } else {
                // The experts see only this normed latent vector, while the router below scores
                // the full-width vn.
                const vec d = rms(mv(W(il, "ffn_latent_down.weight"), vn, L), s.eps, &W(il, "ffn_pre_exp_norm.weight"));
                const vec logit = mv(W(il, "ffn_gate_inp.weight"), vn, X);
                vec prob(X), choice(X);
                for (size_t e = 0; e < X; e++) {
                    prob[e] = sigm(logit[e]);
                    // The bias affects which experts are picked, not their weight. With scores 0.5
                    // and 0.6 and biases 0.2 and 0, the first ranks higher at 0.7, yet still
                    // counts with 0.5.
                    choice[e] = prob[e] + W(il, "exp_probs_b.bias")[e];
                }
                std::vector<size_t> order(X);
                for (size_t e = 0; e < X; e++) {
                    order[e] = e;
                }
                // Descending order; on a tie the lower expert index comes first.
                std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return choice[a] > choice[b]; });
                double wsum = 0.0;
                for (size_t r = 0; r < XU; r++) {
                    // Only the chosen experts count, so their final weights add up to 1.5: scores
                    // 0.6 and 0.2 give 1.125 and 0.375. Sigmoids are positive, so the divisor is
                    // not zero.
                    wsum += prob[order[r]];
                }
                vec m(L, 0.0);
                for (size_t r = 0; r < XU; r++) {
                    const size_t e = order[r];
                    vec gg = mv(W(il, "ffn_gate_exps.weight"), d, FE, e * L * FE);
                    const vec uu = mv(W(il, "ffn_up_exps.weight"), d, FE, e * L * FE);
                    for (size_t i = 0; i < FE; i++) {
                        gg[i] = silu(gg[i]) * uu[i];
                    }
                    vec y = mv(W(il, "ffn_down_exps.weight"), gg, L, e * FE * L);
                    for (size_t i = 0; i < L; i++) {
                        // Here the weights multiply before the norm, the reverse of rms() with a
                        // weight argument. The order matters because the norm then rescales the
                        // weighted vector. The post_ffw_norm step below does the same for spark.
                        y[i] *= W(il, "ffn_post_exp_norm.weight")[i];
                    }
                    y = rms(y, s.post_eps);
                    const double wt = prob[e] / wsum * 1.5;
                    for (size_t i = 0; i < L; i++) {
                        m[i] += wt * y[i];
                    }
                }
                fo = mv(W(il, "ffn_latent_up.weight"), m, E);
                for (size_t e = 0; e < E; e++) {
                    fo[e] *= W(il, "post_ffw_norm.weight")[e];
                }
                fo = rms(fo, s.post_eps);
            }
            next[t].resize(E);
            for (size_t e = 0; e < E; e++) {
                next[t][e] = s.spark
                                 ? u[e] * W(il, "ffn_resid_alpha.weight")[e] + fo[e] * W(il, "ffn_resid_beta.weight")[e]
                                 : fo[e] + u[e];
            }
        }
        x = next;
    }
    std::vector<vec> logits;
    for (size_t t = 0; t < n; t++) {
        vec l = mv(f.at("output.weight"), rms(x[t], s.eps, &f.at("output_norm.weight")), V);
        for (double & e : l) {
            // The scale comes before the cap. A raw 10 with scale 0.7 and cap 2 becomes 7, then
            // about 1.996; capping first would limit the result to 1.4.
            e *= s.logit_scale;
            if (s.softcap != 0.0f) {
                e = std::tanh(e / s.softcap) * s.softcap;
            }
        }
        logits.push_back(l);
    }
    return logits;
}

// Covers the first and last vocabulary ids, 0 and 47. Eight tokens are more than the window of
// three, so windowed layers really drop positions.
const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 47, 13, 40};

}   // namespace

// Both architectures equal the reference; one micro-batch, 3 + 5 and token by token agree. The
// glimmer case with a large model epsilon shows its post norms keep 1e-8.
TEST(ArchMuse, ReferenceAndBatchSplitInvariance) {
    struct c {
        const char * label;
        muse_spec s;
    };
    std::vector<c> cases;
    cases.push_back({"glimmer without cap or windowed base", muse_spec{}});
    muse_spec capped;
    capped.softcap = 2.0f;
    // Differs from the 10000 in rope.freq_base, so using the wrong base in windowed layers shows
    // in the logits.
    capped.base_swa = 5000.0f;
    cases.push_back({"glimmer capped, own windowed base", capped});
    muse_spec wide_eps;
    wide_eps.eps = 0.5f;
    cases.push_back({"glimmer with epsilon 0.5", wide_eps});
    muse_spec spark;
    spark.spark = true;
    spark.softcap = 3.0f;
    spark.base_swa = 5000.0f;
    cases.push_back({"spark", spark});
    model_dir dir;
    for (const c & k : cases) {
        SCOPED_TRACE(k.label);
        const arch_fixture f = muse_file(k.s);
        std::string errors;
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, k.s.arch(), &errors);
        ASSERT_NE(model, nullptr) << errors;
        std::vector<std::vector<float>> runs[3];
        // Each split has to add up to the eight entries of TOKENS.
        const std::vector<size_t> splits[3] = {{8}, {3, 5}, {1, 1, 1, 1, 1, 1, 1, 1}};
        for (int i = 0; i < 3; i++) {
            // A fresh context per split, so that no cached positions from the previous run take
            // part.
            arch_context_ptr ctx = make_arch_context(model.get());
            ASSERT_NE(ctx, nullptr);
            runs[i] = decode_rows(ctx.get(), TOKENS, {}, splits[i], V);
            ASSERT_EQ(runs[i].size(), TOKENS.size()) << i;
        }
        EXPECT_LT(max_abs_diff(runs[1], runs[0]), 1e-4);
        EXPECT_LT(max_abs_diff(runs[2], runs[0]), 1e-4);
        // Only the single-batch run meets the reference directly; the other two are tied to it
        // through the comparisons above. The bound is wider here because float results are
        // compared with double ones.
        EXPECT_LT(max_abs_diff(runs[0], muse_reference(k.s, f, TOKENS)), 2e-4);
    }
}

// Load-time values: no cap without the key, the windowed base defaulting to the base, the default
// pattern (layers 3, 7, ..., 51 global and unroped) and the size labels.
TEST(ArchMuse, LoadValues) {
    model_dir dir;
    muse_spec g52;
    // The size label checked below goes with this layer count.
    g52.n_layer = 52;
    arch_model_ptr m = load_arch_fixture_quiet(muse_file(g52), dir, "muse-glimmer-52");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->hparams.f_final_logit_softcapping, 0.0f);
    EXPECT_EQ(m->hparams.freq_base_swa, m->hparams.freq_base_train);
    EXPECT_EQ(m->type, tarn_model_type_code("30B"));
    for (uint32_t il = 0; il < 52; il++) {
        EXPECT_EQ(m->hparams.is_swa(il), il % 4 != 3) << il;
        EXPECT_EQ(m->hparams.has_rope(il), il % 4 != 3) << il;
    }
    muse_spec s62;
    s62.spark = true;
    s62.softcap = 3.0f;
    s62.base_swa = 5000.0f;
    s62.n_layer = 62;
    // The default pattern has only four flags, and muse_file would read past its end for 62
    // layers.
    s62.pattern.assign(62, true);
    arch_model_ptr m62 = load_arch_fixture_quiet(muse_file(s62), dir, "muse-spark-62");
    ASSERT_NE(m62, nullptr);
    EXPECT_EQ(m62->type, tarn_model_type_code("816B.A42B"));
    muse_spec s2;
    s2.spark = true;
    s2.softcap = 3.0f;
    s2.base_swa = 5000.0f;
    arch_model_ptr sp = load_arch_fixture_quiet(muse_file(s2), dir, "muse-spark-4");
    ASSERT_NE(sp, nullptr);
    // Four layers match no known size, and the model still loads, with the placeholder label.
    EXPECT_EQ(sp->type, tarn_model_type_code("?B"));
    EXPECT_EQ(sp->hparams.moe_latent_size, L);
}
