// The "limite" decoder against a double-precision reference of its own: value embeddings, dense
// tap connections (fused four-tap sum and the generic path), value-projection removal, output gate,
// scaled residuals, windowed layers and the sigmoid logit cap; split decodes and the load checks.
#include "arch-fixtures/arch-fixture-base.h"
#include "models/sliding-window/sliding-window.h"
#include "tarn-log-capture.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// H * HD equals E, and each key/value head serves H / HKV = 2 query heads. V must stay above the
// largest id in TOKENS, 47. NSWA counts the token itself, so a windowed layer sees positions t - 2
// to t.
constexpr uint32_t E = 16, H = 4, HKV = 2, HD = 4, F = 24, V = 48, NSWA = 3, MFF = 8;
// These go into the file as keys and are also used by the reference, so both sides follow one
// edit.
constexpr float SCALE = 0.5f, EPS = 1e-5f, XSA_EPS = 1e-6f;

struct lim_spec {
    uint32_t n_layer = 4;
    uint32_t T = 4;                           // taps per layer (0: no dense connections)
    // A layer index past the end of this vector counts as an empty entry too. A non-empty entry
    // needs at least T values.
    std::vector<std::vector<int32_t>> taps;   // per layer; an empty entry writes -1s
    // Order of the values: the cap, an offset added to the logit, and the temperature that divides
    // both.
    std::vector<float> cap;                   // "final_logit_sigmoid_capping" when not empty
    bool xsa = true, gate = true, ve = true;
    bool weights = true;   // false: keys only (for load refusals)
};

// Tap i names the input of layer i, so layer il may use 0 to il, its own input included, and may
// repeat a source; each repeat has its own weight. Layer 0 stays untapped. Any T other than 3 or 4
// leaves every layer untapped.
lim_spec default_spec(uint32_t T) {
    lim_spec s;
    s.T = T;
    if (T == 4) {
        s.taps = {{}, {0, 1, 0, 1}, {0, 1, 2, 2}, {1, 3, 0, 2}};
    } else if (T == 3) {
        s.taps = {{}, {1, 0, 1}, {2, 0, 1}, {3, 3, 0}};
    }
    return s;
}

// Writes the keys and, unless s.weights is false, random weights for exactly the steps that the
// spec enables. lim_reference tests the same flags and dereferences the weights it looks up, so
// the conditions here and there must change together.
arch_fixture lim_file(const lim_spec & s) {
    arch_fixture f;
    nabf_writer & w = f.w;
    w.add_str("general.architecture", "limite");
    w.add_u32("limite.context_length", 256);
    w.add_u32("limite.embedding_length", E);
    w.add_u32("limite.block_count", s.n_layer);
    w.add_u32("limite.attention.head_count", H);
    w.add_u32("limite.attention.head_count_kv", HKV);
    w.add_u32("limite.feed_forward_length", F);
    w.add_f32("limite.rope.freq_base", 10000.0f);
    w.add_f32("limite.attention.layer_norm_rms_epsilon", EPS);
    w.add_f32("limite.attention.scale", SCALE);
    w.add_f32("limite.attention.xsa_epsilon", XSA_EPS);
    w.add_u32("limite.attention.sliding_window", NSWA);
    if (!s.cap.empty()) {
        w.add_arr("limite.final_logit_sigmoid_capping", s.cap);
    }
    // With T = 0 none of the mudd keys is written, not even a zero count.
    if (s.T != 0) {
        w.add_u32("limite.mudd.tap_count", s.T);
        w.add_u32("limite.mudd.feed_forward_length", MFF);
        std::vector<int32_t> all;
        for (uint32_t il = 0; il < s.n_layer; il++) {
            // The indices are stored flat, T per layer. For default_spec(4) that is 16 values:
            // four -1s for layer 0, then 0, 1, 0, 1 for layer 1, and so on.
            const bool given = il < s.taps.size() && !s.taps[il].empty();
            for (uint32_t j = 0; j < s.T; j++) {
                all.push_back(given ? s.taps[il][j] : -1);
            }
        }
        w.add_arr("limite.mudd.tap_indices", all);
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
    // Each weight takes the next seed, so leaving out an optional weight changes the values of all
    // that follow. Results are therefore comparable only against a reference run on the same
    // fixture.
    uint32_t seed = 11;
    // A product sums E terms, so a factor of 1 / sqrt(16) = 0.25 keeps its outputs about as large
    // as its normalised inputs.
    const float si = 1.0f / std::sqrt((float) E);
    add_arch_weight(f, "token_embd.weight", {E, V}, 1.0f, 0.0f, seed++);
    // One row holds HKV * HD = 8 values, the width of a token's value projection, so the two can
    // be added entry by entry.
    add_arch_weight(f, "value_embd.weight", {HD * HKV, V}, 1.0f, 0.0f, seed++);
    add_arch_weight(f, "output.weight", {E, V}, si, 0.0f, seed++);
    for (uint32_t il = 0; il < s.n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        add_arch_weight(f, p + "attn_q.weight", {E, H * HD}, si, 0.0f, seed++);
        add_arch_weight(f, p + "attn_k.weight", {E, HKV * HD}, si, 0.0f, seed++);
        add_arch_weight(f, p + "attn_v.weight", {E, HKV * HD}, si, 0.0f, seed++);
        add_arch_weight(f, p + "attn_output.weight", {H * HD, E}, 0.5f, 0.0f, seed++);
        if (s.gate) {
            add_arch_weight(f, p + "attn_gate.weight", {E, H}, si, 0.0f, seed++);
        }
        if (s.ve) {
            add_arch_weight(f, p + "attn_ve_gate.weight", {E, HKV}, si, 0.0f, seed++);
        }
        if (s.xsa) {
            add_arch_weight(f, p + "attn_xsa_alpha.weight", {H}, 0.4f, 0.5f, seed++);
        }
        add_arch_weight(f, p + "attn_resid_scale.weight", {1}, 0.2f, 1.0f, seed++);
        add_arch_weight(f, p + "ffn_resid_scale.weight", {1}, 0.2f, 1.0f, seed++);
        add_arch_weight(f, p + "ffn_gate.weight", {E, F}, si, 0.0f, seed++);
        add_arch_weight(f, p + "ffn_up.weight", {E, F}, si, 0.0f, seed++);
        add_arch_weight(f, p + "ffn_down.weight", {F, E}, 1.0f / std::sqrt((float) F), 0.0f, seed++);
        // Same condition as `tapped` in the reference: a layer whose indices are written as -1
        // gets no tap weights.
        if (s.T != 0 && il < s.taps.size() && !s.taps[il].empty()) {
            add_arch_weight(f, p + "mudd_down.weight", {E, MFF}, si, 0.0f, seed++);
            // Two weights per tap: the first T mix the attention input, the last T the residual.
            add_arch_weight(f, p + "mudd_up.weight", {MFF, 2 * s.T}, 0.3f, 0.0f, seed++);
            add_arch_weight(f, p + "mudd_up.bias", {2 * s.T}, 0.2f, 0.5f, seed++);
        }
    }
    return f;
}

// ---- the reference ----

using vec = std::vector<double>;

// EPS sits inside the root, so an all-zero vector stays zero instead of dividing by zero.
vec rms(const vec & x) {
    double ss = 0.0;
    for (double v : x) {
        ss += v * v;
    }
    const double r = 1.0 / std::sqrt(ss / (double) x.size() + EPS);
    vec y(x.size());
    for (size_t i = 0; i < x.size(); i++) {
        y[i] = x[i] * r;
    }
    return y;
}

// The input index runs fastest, matching weight shapes written as {inputs, outputs}. The input
// width comes from x, so a vector of the wrong length would misread the rows.
vec mv(const std::vector<float> & w, const vec & x, size_t n_out) {
    vec y(n_out, 0.0);
    for (size_t o = 0; o < n_out; o++) {
        for (size_t i = 0; i < x.size(); i++) {
            y[o] += (double) w[o * x.size() + i] * x[i];
        }
    }
    return y;
}

double sigm(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// Rotates neighbouring pairs (0, 1) and (2, 3) in place. With HD = 4 the angles are p and p / 100,
// and position 0 changes nothing. The base 10000 is repeated here and must equal the
// "rope.freq_base" key in lim_file.
void rope(double * v, int32_t p) {
    for (size_t i = 0; i < HD / 2; i++) {
        const double th = (double) p * std::pow(10000.0, -2.0 * (double) i / (double) HD);
        // Both old values are needed for both results, so they are copied before the first is
        // overwritten.
        const double a = v[2 * i], b = v[2 * i + 1];
        v[2 * i] = a * std::cos(th) - b * std::sin(th);
        v[2 * i + 1] = a * std::sin(th) + b * std::cos(th);
    }
}

// Runs the whole sequence layer by layer without a cache, at positions 0 to n - 1, and returns one
// row of V logits per token. The fixture must have been made with weights from a spec with the
// same layers, taps and optional steps.
std::vector<vec> lim_reference(const lim_spec & s, const arch_fixture & f, const std::vector<int32_t> & tokens) {
    const size_t n = tokens.size();
    auto W = [&](uint32_t il, const char * t) { return f.find("blk." + std::to_string(il) + "." + t); };
    std::vector<vec> x(n), ve(n);
    for (size_t t = 0; t < n; t++) {
        const std::vector<float> & te = f.at("token_embd.weight");
        const std::vector<float> & vt = f.at("value_embd.weight");
        // Token embeddings are normalised once before layer 0, whereas value embeddings are kept
        // as stored.
        x[t] = rms(vec(te.begin() + tokens[t] * E, te.begin() + (tokens[t] + 1) * E));
        ve[t] = vec(vt.begin() + tokens[t] * HD * HKV, vt.begin() + (tokens[t] + 1) * HD * HKV);
    }
    std::vector<std::vector<vec>> inputs;
    for (uint32_t il = 0; il < s.n_layer; il++) {
        // Saved before the taps are read, so a tap equal to il finds this layer's own input. A
        // larger tap would index past the end.
        inputs.push_back(x);
        // Layers 3, 7, 11 and so on are global. The file gives only the window width, so this
        // relies on the loader's default layout having the same period of 4.
        const bool swa = il % 4 != 3;
        // Without taps, the attention input a and the residual r are both the layer's plain input.
        std::vector<vec> a = x, r = x, hh(n), q(n), k(n), v(n);
        const bool tapped = s.T != 0 && il < s.taps.size() && !s.taps[il].empty();
        for (size_t t = 0; t < n; t++) {
            if (tapped) {
                vec u = mv(*W(il, "mudd_down.weight"), rms(x[t]), MFF);
                for (double & e : u) {
                    // The exact GELU, written with erf rather than the tanh approximation.
                    e = 0.5 * e * (1.0 + std::erf(e / std::sqrt(2.0)));
                }
                vec wts = mv(*W(il, "mudd_up.weight"), u, 2 * s.T);
                for (size_t j = 0; j < 2 * s.T; j++) {
                    wts[j] += (*W(il, "mudd_up.bias"))[j];
                }
                // Clears the copies of x, which would otherwise be counted on top of the weighted
                // taps.
                a[t].assign(E, 0.0);
                r[t].assign(E, 0.0);
                for (uint32_t j = 0; j < s.T; j++) {
                    const vec & src = inputs[(size_t) s.taps[il][j]][t];
                    for (size_t e = 0; e < E; e++) {
                        // The weights are used as they come, with no softmax, so they may be
                        // negative and need not sum to 1.
                        a[t][e] += wts[j] * src[e];
                        r[t][e] += wts[s.T + j] * src[e];
                    }
                }
            }
            hh[t] = rms(a[t]);
            q[t] = mv(*W(il, "attn_q.weight"), hh[t], H * HD);
            k[t] = mv(*W(il, "attn_k.weight"), hh[t], HKV * HD);
            v[t] = mv(*W(il, "attn_v.weight"), hh[t], HKV * HD);
            if (s.ve) {
                // One gate per key/value head: entries 0 to 3 use g[0], entries 4 to 7 use g[1].
                // The sum replaces v[t], so both the attention and the value-projection removal
                // below see the embedded values.
                const vec g = mv(*W(il, "attn_ve_gate.weight"), hh[t], HKV);
                for (size_t i = 0; i < HKV * HD; i++) {
                    v[t][i] += ve[t][i] * sigm(g[i / HD]);
                }
            }
            // Each head of q and k is normalised by itself, and only windowed layers rotate it. A
            // normalised head has a squared length of about HD = 4, so q * k lies within about -4
            // to 4 and the scaled score within -2 to 2.
            for (auto * m : {&q[t], &k[t]}) {
                for (size_t h0 = 0; h0 < m->size() / HD; h0++) {
                    vec part(m->begin() + h0 * HD, m->begin() + (h0 + 1) * HD);
                    part = rms(part);
                    if (swa) {
                        rope(part.data(), (int32_t) t);
                    }
                    std::copy(part.begin(), part.end(), m->begin() + h0 * HD);
                }
            }
        }
        std::vector<vec> out(n);
        for (size_t t = 0; t < n; t++) {
            vec o(H * HD, 0.0);
            const size_t n_gqa = H / HKV;
            for (size_t h0 = 0; h0 < H; h0++) {
                // Query heads 0 and 1 read key/value head 0, heads 2 and 3 read head 1.
                const size_t kv = h0 / n_gqa;
                vec sc;
                for (size_t j = 0; j <= t; j++) {
                    // At t = 5 keys 0 to 2 are hidden and 3 to 5 visible. Hidden keys still get an
                    // entry so that sc[j] stays aligned with key j; their weight becomes exp(-inf)
                    // = 0.
                    if (swa && t - j >= NSWA) {
                        sc.push_back(-INFINITY);
                        continue;
                    }
                    double d = 0.0;
                    for (size_t i = 0; i < HD; i++) {
                        d += q[t][h0 * HD + i] * k[j][kv * HD + i];
                    }
                    sc.push_back(d * SCALE);
                }
                // Key t itself is never hidden, so the maximum is finite. Subtracting it makes the
                // largest exponent 0, which rules out overflow and a zero sum.
                const double mx = *std::max_element(sc.begin(), sc.end());
                double sum = 0.0;
                for (double & e : sc) {
                    e = std::exp(e - mx);
                    sum += e;
                }
                for (size_t j = 0; j <= t; j++) {
                    for (size_t i = 0; i < HD; i++) {
                        o[h0 * HD + i] += sc[j] / sum * v[j][kv * HD + i];
                    }
                }
                // Subtracts alpha times the part of the head's output that points along the
                // token's own value vector. With o = (3, 4, 0, 0), v along the first axis and
                // alpha = 0.5, d is 3 and o becomes (1.5, 4, 0, 0). An alpha of 1 would leave only
                // the perpendicular part.
                if (s.xsa) {
                    double nn = 0.0;
                    for (size_t i = 0; i < HD; i++) {
                        nn += v[t][kv * HD + i] * v[t][kv * HD + i];
                    }
                    // The floor keeps a zero value vector from causing a division by zero; nothing
                    // is then removed.
                    const double norm = std::max(std::sqrt(nn), (double) XSA_EPS);
                    double d = 0.0;
                    for (size_t i = 0; i < HD; i++) {
                        d += o[h0 * HD + i] * v[t][kv * HD + i] / norm;
                    }
                    const double alpha = (*W(il, "attn_xsa_alpha.weight"))[h0];
                    for (size_t i = 0; i < HD; i++) {
                        o[h0 * HD + i] -= v[t][kv * HD + i] / norm * d * alpha;
                    }
                }
            }
            // One gate per query head, computed from the attention input hh and not from the
            // attention output. It comes after the removal above and before the output projection.
            if (s.gate) {
                const vec g = mv(*W(il, "attn_gate.weight"), hh[t], H);
                for (size_t i = 0; i < H * HD; i++) {
                    o[i] *= sigm(g[i / HD]);
                }
            }
            const vec ao = mv(*W(il, "attn_output.weight"), o, E);
            const double ars = (*W(il, "attn_resid_scale.weight"))[0];
            const double frs = (*W(il, "ffn_resid_scale.weight"))[0];
            vec y(E);
            for (size_t e = 0; e < E; e++) {
                // The learned scale multiplies the residual, not the attention output. In a tapped
                // layer r is the second weighted tap sum, not x.
                y[e] = r[t][e] * ars + ao[e];
            }
            const vec hn = rms(y);
            vec g = mv(*W(il, "ffn_gate.weight"), hn, F);
            const vec u = mv(*W(il, "ffn_up.weight"), hn, F);
            for (size_t i = 0; i < F; i++) {
                // SiLU of the gate branch times the up branch.
                g[i] = g[i] / (1.0 + std::exp(-g[i])) * u[i];
            }
            const vec fo = mv(*W(il, "ffn_down.weight"), g, E);
            out[t].resize(E);
            for (size_t e = 0; e < E; e++) {
                // As above, the scale applies to the carried state y and not to the feed-forward
                // output.
                out[t][e] = y[e] * frs + fo[e];
            }
        }
        x = out;
    }
    std::vector<vec> logits;
    for (size_t t = 0; t < n; t++) {
        vec l = mv(f.at("output.weight"), rms(x[t]), V);
        // Capping needs all three values and a nonzero cap and temperature. With {12, 0.5, 3} a
        // logit of 2.5 becomes 12 * sigm(1), about 8.77, and every result lies between 0 and 12.
        if (s.cap.size() == 3 && s.cap[0] != 0.0f && s.cap[2] != 0.0f) {
            for (double & e : l) {
                e = s.cap[0] * sigm(e / s.cap[2] + s.cap[1] / s.cap[2]);
            }
        }
        logits.push_back(l);
    }
    return logits;
}

// Eight tokens outrun the window of 3, so windowed and global layers really differ. The ids
// include both ends of the vocabulary, 0 and 47.
const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 47, 13, 40};

}   // namespace

// Four and three taps, with and without the optional steps and capping, equal the reference; one
// micro-batch, 3 + 5 and token by token agree.
TEST(ArchLimite, ReferenceAndBatchSplitInvariance) {
    struct c {
        const char * label;
        lim_spec s;
    };
    std::vector<c> cases = {
        {"four taps", default_spec(4)}, {"three taps", default_spec(3)}, {"no taps", default_spec(0)}};
    lim_spec bare = default_spec(4);
    bare.xsa = bare.gate = bare.ve = false;
    bare.cap = {12.0f, 0.5f, 3.0f};
    cases.push_back({"no optional steps, capped", bare});
    model_dir dir;
    for (const c & k : cases) {
        SCOPED_TRACE(k.label);
        const arch_fixture f = lim_file(k.s);
        std::string errors;
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, "limite", &errors);
        ASSERT_NE(model, nullptr) << errors;
        std::vector<std::vector<float>> runs[3];
        // Each split must add up to the eight tokens.
        const std::vector<size_t> splits[3] = {{8}, {3, 5}, {1, 1, 1, 1, 1, 1, 1, 1}};
        for (int i = 0; i < 3; i++) {
            // A new context per split, so no run starts with cache entries of the one before.
            arch_context_ptr ctx = make_arch_context(model.get());
            ASSERT_NE(ctx, nullptr);
            runs[i] = decode_rows(ctx.get(), TOKENS, {}, splits[i], V);
            ASSERT_EQ(runs[i].size(), TOKENS.size()) << i;
        }
        // Only the single-batch run is held against the reference; the others are tied to it,
        // which bounds their own error by 2e-4.
        EXPECT_LT(max_abs_diff(runs[1], runs[0]), 1e-4);
        EXPECT_LT(max_abs_diff(runs[2], runs[0]), 1e-4);
        EXPECT_LT(max_abs_diff(runs[0], lim_reference(k.s, f, TOKENS)), 1e-4);
    }
}

// The fused four-tap sum equals the generic path; a layer whose first tap is -1 has no tap weights;
// a tap equal to the own layer (layer 2) is accepted.
TEST(ArchLimite, FusedTapSumEqualsGenericPath) {
    model_dir dir;
    const lim_spec s = default_spec(4);
    arch_model_ptr model = load_arch_fixture_quiet(lim_file(s), dir, "limite-fused");
    ASSERT_NE(model, nullptr);
    // The cast is valid only because the fixture's architecture key is "limite".
    auto * lim = static_cast<tarn_model_limite *>(model.get());
    EXPECT_EQ(lim->w[0].mudd_up, nullptr);
    EXPECT_EQ(lim->w[0].mudd_down, nullptr);
    EXPECT_NE(lim->w[2].mudd_up, nullptr);
    std::vector<std::vector<float>> runs[2];
    for (int generic = 0; generic < 2; generic++) {
        // The switch belongs to the model, so it is set before the context that decodes with it is
        // created.
        lim->fused_taps = generic == 0;
        arch_context_ptr ctx = make_arch_context(model.get());
        ASSERT_NE(ctx, nullptr);
        runs[generic] = decode_rows(ctx.get(), TOKENS, {}, {8}, V);
        ASSERT_EQ(runs[generic].size(), TOKENS.size());
    }
    EXPECT_LT(max_abs_diff(runs[0], runs[1]), 1e-5);
}

// One capping value (no temperature) leaves the logits uncapped.
TEST(ArchLimite, OneCappingValueLeavesLogitsUncapped) {
    model_dir dir;
    lim_spec s = default_spec(0);
    s.cap = {5.0f};
    const arch_fixture f = lim_file(s);
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "limite-cap1");
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->hparams.f_final_logit_sigmoid_capping[0], 5.0f);
    EXPECT_EQ(model->hparams.f_final_logit_sigmoid_capping[2], 0.0f);
    arch_context_ptr ctx = make_arch_context(model.get());
    ASSERT_NE(ctx, nullptr);
    const auto got = decode_rows(ctx.get(), TOKENS, {}, {8}, V);
    // The cap adds no weight and takes no seed, so the fixture f also serves the spec without a
    // cap.
    lim_spec plain = s;
    plain.cap.clear();
    EXPECT_LT(max_abs_diff(got, lim_reference(plain, f, TOKENS)), 1e-4);
}

// A micro-batch of embeddings is refused with an error (the value embeddings need token ids).
TEST(ArchLimite, EmbeddingBatchIsRefused) {
    model_dir dir;
    arch_model_ptr model = load_arch_fixture_quiet(lim_file(default_spec(0)), dir, "limite-embd");
    ASSERT_NE(model, nullptr);
    arch_context_ptr ctx = make_arch_context(model.get());
    ASSERT_NE(ctx, nullptr);
    arch_batch_ptr b(tarn_batch_ext_init(ctx.get()));
    std::vector<float> row(E, 0.25f);
    const int32_t idx = tarn_batch_ext_add_embd(b.get(), 0, {row.data(), 1, E});
    ASSERT_GE(idx, 0);
    const tarn_pos p = 0;
    tarn_batch_ext_set_pos_multi(b.get(), idx, &p);
    tarn_batch_ext_set_output(b.get(), idx, true);
    std::string errors;
    {
        // The capture lives only in this block, so it covers the refused call and not the token
        // batch further down.
        tarn_log_capture capture;
        EXPECT_NE(tarn_process(ctx.get(), 1, b.get()), 0);
        for (const std::string & l : capture.lines()) {
            errors += l;
        }
    }
    EXPECT_NE(errors.find("limite: the value embeddings need token ids"), std::string::npos) << errors;
    // token batches still run afterwards
    EXPECT_EQ(decode_rows(ctx.get(), {3, 4}, {}, {2}, V).size(), 2u);
}

// Tap counts against the layer limit and taps outside [0, layer].
TEST(ArchLimite, LoadTable) {
    // Each row is one load: a row with an error text must fail with that text in the log, a row
    // with null must succeed.
    model_dir dir;
    struct row {
        const char * label;
        uint32_t n_layer;
        uint32_t T;
        std::vector<std::vector<int32_t>> taps;
        bool weights;
        const char * error;   // null: loads
    };
    // The limit is on layers times taps: 170 * 3 = 510 fits into 512, 171 * 3 = 513 does not. In
    // the tap rows, layer 1 may use only 0 and 1. A -1 in first place marks a layer without taps,
    // but after a valid first tap it is an error.
    const row rows[] = {
        {"3 taps at 170 layers", 170, 3, {}, true, nullptr},
        {"3 taps at 171 layers",
         171,
         3,
         {},
         false,
         "invalid limite mudd config: n_layer (171) * n_mudd_taps (3) exceeds TARN_MAX_LAYERS (512)"},
        {"a tap past the own layer", 4, 4, {{}, {0, 2, 0, 1}}, true, "invalid limite mudd tap 2 of layer 1"},
        {"a negative tap after a valid first",
         4,
         4,
         {{}, {0, -1, 0, 1}},
         true,
         "invalid limite mudd tap -1 of layer 1"},
        {"48 layers", 48, 0, {}, true, nullptr},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.label);
        lim_spec s;
        s.n_layer = r.n_layer;
        s.T = r.T;
        s.taps = r.taps;
        s.weights = r.weights;
        std::string errors;
        arch_model_ptr m = load_arch_fixture_quiet(lim_file(s), dir, "limite-load", &errors);
        // Checks both directions: loading where an error is due fails the row just as an
        // unexpected refusal does.
        EXPECT_EQ(m != nullptr, r.error == nullptr) << errors;
        if (r.error != nullptr) {
            EXPECT_NE(errors.find(r.error), std::string::npos) << errors;
        } else if (m != nullptr && r.n_layer == 48) {
            // The size label is derived from the layer count, and 48 layers give "1B".
            EXPECT_EQ(m->type, tarn_model_type_code("1B"));
        }
    }
}
