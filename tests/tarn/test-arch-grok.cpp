// The "grok" and "grovemoe" expert decoders against a scalar reference of their
// own, with batch-split invariance and their load checks.
#include "arch-fixtures/arch-fixture-base.h"
#include "arch-split-check.h"
#include "models/experts/experts.h"
#include "tarn-log-capture.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// The four query heads of 8 values fill the width of 32, and two key/value heads serve two query
// heads each. FF is the width of the dense block and FX that of one expert.
constexpr uint32_t E = 32, NH = 4, NKV = 2, HD = 8, FF = 24, FX = 16, V = 64, NL = 2;
// The reference uses these ids directly as row numbers in the V-row embedding table, so each has
// to stay below 64.
const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 57, 13, 40};

// One case drives both make_file and reference(), which keeps the file and the expected values in
// step. The defaults describe a grok file that loads; grove_case() sets what a grovemoe file
// needs.
struct moe_case {
    std::string arch = "grok";
    uint32_t n_expert = 4;
    uint32_t n_used = 2;
    // grok
    bool dense = true;            // "ffn_up", "ffn_gate" and "ffn_down" beside the experts
    int post_norm = 0;            // 0 "layer_output_norm", 1 "post_ffw_norm", 2 neither
    // At 0 the key is left out and the reference multiplies by 0.57735026 instead.
    float logit_scale = 0.0f;     // written when nonzero
    // At 0 the reference applies no cap at all; there is no default value to fall back on.
    float final_softcap = 0.0f;   // written when nonzero
    // Unlike the two fields above this is written by default; set it to 0 to get the model's own
    // scale.
    float embd_scale = 2.0f;      // written when nonzero
    // grovemoe
    uint32_t per_group = 4;    // "experts_per_group"
    // At 0 the chunk experts take the width of one attention head, see chexp_width().
    uint32_t n_ff_chexp = 0;   // written when nonzero
    float group_scale = 0.5f;
};

// Supplies only the common keys. The weights come from make_file, so a size changed here has to
// agree with the shapes written there.
arch_spec keys_spec(const moe_case & c) {
    arch_spec s;
    s.arch = c.arch;
    s.n_embd = E;
    s.n_layer = NL;
    s.n_head = NH;
    s.n_head_kv = NKV;
    s.n_ff = FF;
    s.n_vocab = V;
    s.n_expert = c.n_expert;
    s.n_expert_used = c.n_used;
    s.n_ff_exp = FX;
    return s;
}

// The fallback is the head size of 8, not the expert width FX, and HyperParameterDefaults checks
// the same value in the loaded model.
uint32_t chexp_width(const moe_case & c) { return c.n_ff_chexp != 0 ? c.n_ff_chexp : HD; }

arch_fixture make_file(const moe_case & c) {
    arch_fixture f;
    add_arch_keys(f.w, keys_spec(c));
    if (c.n_expert == 0) {   // the common keys then leave out every expert key
        f.w.add_u32(c.arch + ".expert_feed_forward_length", FX);
    }
    const std::string & a = c.arch;
    // Each weight takes the next seed, so no two share one and a case always produces the same
    // file. Adding a weight in the middle changes the values of the ones after it.
    uint32_t seed = 100;
    auto mat = [&](const std::string & name, std::vector<int64_t> ne) {
        // ne[0] is the input width of the matrix, so the factor shrinks as more terms are summed:
        // about 0.18 for 32 inputs and 0.25 for 16.
        add_arch_weight(f, name, ne, 1.0f / std::sqrt((float) ne[0]), 0.0f, seed++);
    };
    auto vec = [&](const std::string & name, int64_t n) { add_arch_weight(f, name, {n}, 0.25f, 1.0f, seed++); };
    if (a == "grok") {
        if (c.logit_scale != 0.0f) {
            f.w.add_f32("grok.logit_scale", c.logit_scale);
        }
        if (c.final_softcap != 0.0f) {
            f.w.add_f32("grok.final_logit_softcapping", c.final_softcap);
        }
        if (c.embd_scale != 0.0f) {
            f.w.add_f32("grok.embedding_scale", c.embd_scale);
        }
    } else {
        // Both keys are written even when zero, which is how the zero group size reaches the
        // loader in LoadErrors.
        f.w.add_f32("grovemoe.expert_group_scale", c.group_scale);
        f.w.add_u32("grovemoe.experts_per_group", c.per_group);
        if (c.n_ff_chexp != 0) {
            f.w.add_u32("grovemoe.expert_chunk_feed_forward_length", c.n_ff_chexp);
        }
    }
    add_arch_weight(f, "token_embd.weight", {E, V}, 1.0f, 0.0f, seed++);
    vec("output_norm.weight", E);
    mat("output.weight", {E, V});
    // weights keep a usable shape when a count key is written as 0
    const int64_t X = c.n_expert != 0 ? c.n_expert : 4;
    const int64_t per_group = c.per_group != 0 ? c.per_group : 4;
    for (uint32_t il = 0; il < NL; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        vec(p + "attn_norm.weight", E);
        mat(p + "attn_q.weight", {E, NH * HD});
        mat(p + "attn_k.weight", {E, NKV * HD});
        mat(p + "attn_v.weight", {E, NKV * HD});
        mat(p + "attn_output.weight", {NH * HD, E});
        vec(p + "ffn_norm.weight", E);
        // Twice the factor of the other matrices spreads the expert scores further apart, which
        // makes near ties in the top-k choice less likely.
        add_arch_weight(f, p + "ffn_gate_inp.weight", {E, X}, 2.0f / std::sqrt((float) E), 0.0f, seed++);
        // The expert index is the last dimension, so the data of expert e is one contiguous block
        // starting at e * FX * E. gated() relies on this.
        add_arch_weight(f, p + "ffn_gate_exps.weight", {E, FX, X}, 1.0f / std::sqrt((float) E), 0.0f, seed++);
        add_arch_weight(f, p + "ffn_up_exps.weight", {E, FX, X}, 1.0f / std::sqrt((float) E), 0.0f, seed++);
        add_arch_weight(f, p + "ffn_down_exps.weight", {FX, E, X}, 1.0f / std::sqrt((float) FX), 0.0f, seed++);
        if (a == "grok") {
            vec(p + "attn_output_norm.weight", E);
            if (c.dense) {
                mat(p + "ffn_gate.weight", {E, FF});
                mat(p + "ffn_up.weight", {E, FF});
                mat(p + "ffn_down.weight", {FF, E});
            }
            // A post_norm of 2 falls through both branches and leaves the layer with neither
            // weight, which the loader refuses.
            if (c.post_norm == 0) {
                vec(p + "layer_output_norm.weight", E);
            } else if (c.post_norm == 1) {
                vec(p + "post_ffw_norm.weight", E);
            }
        } else {
            // These norms are as long as one head and not as the whole projection; head_norm()
            // applies the same 8 weights to each head.
            vec(p + "attn_q_norm.weight", HD);
            vec(p + "attn_k_norm.weight", HD);
            // With 8 experts in groups of 4 there are 2 chunk experts. The replacement values
            // above keep the division valid and C nonzero when a count key is 0.
            const int64_t C = X / per_group, W = chexp_width(c);
            add_arch_weight(f, p + "ffn_gate_chexps.weight", {E, W, C}, 1.0f / std::sqrt((float) E), 0.0f, seed++);
            add_arch_weight(f, p + "ffn_up_chexps.weight", {E, W, C}, 1.0f / std::sqrt((float) E), 0.0f, seed++);
            add_arch_weight(f, p + "ffn_down_chexps.weight", {W, E, C}, 1.0f / std::sqrt((float) W), 0.0f, seed++);
        }
    }
    return f;
}

// ---- scalar reference ----

using vec_d = std::vector<double>;

// Divides by the root mean square and then applies the weights: eight values of 2 have a mean
// square of 4 and come out as about w[i]. x must not be empty, and w needs at least as many
// entries as x.
vec_d rms(const vec_d & x, const std::vector<float> & w) {
    double ss = 0.0;
    for (double v : x) {
        ss += v * v;
    }
    // The epsilon sits inside the root, so an all-zero input gives zeros and not a division by
    // zero.
    const double r = 1.0 / std::sqrt(ss / (double) x.size() + 1e-5);
    vec_d y(x.size());
    for (size_t i = 0; i < x.size(); i++) {
        y[i] = x[i] * r * (double) w[i];
    }
    return y;
}

// w holds n_out rows of x.size() values from `off`.
vec_d mv(const std::vector<float> & w, const vec_d & x, size_t n_out, size_t off = 0) {
    vec_d y(n_out, 0.0);
    for (size_t o = 0; o < n_out; o++) {
        for (size_t i = 0; i < x.size(); i++) {
            y[o] += (double) w[off + o * x.size() + i] * x[i];
        }
    }
    return y;
}

// The tanh approximation of GELU, not the exact form based on erf; the two differ by more than
// rounding.
double gelu(double v) {
    return 0.5 * v * (1.0 + std::tanh(std::sqrt(2.0 / 3.14159265358979323846) * (v + 0.044715 * v * v * v)));
}
double silu(double v) { return v / (1.0 + std::exp(-v)); }

// Gated expert e of width F (expert e's rows start at e * F * E in each
// weight).
vec_d gated(const arch_fixture & f, const std::string & p, const std::string & suffix, const vec_d & h, size_t F,
            size_t e, bool use_gelu) {
    // Gate and up have F rows of E values and down has E rows of F, so the offset is the same
    // product for all three: expert 2 of width 16 starts at 2 * 16 * 32 = 1024. The dense block
    // passes e = 0 and reads from the start.
    vec_d g = mv(f.at(p + "ffn_gate" + suffix), h, F, e * F * E);
    const vec_d u = mv(f.at(p + "ffn_up" + suffix), h, F, e * F * E);
    for (size_t i = 0; i < F; i++) {
        g[i] = (use_gelu ? gelu(g[i]) : silu(g[i])) * u[i];
    }
    return mv(f.at(p + "ffn_down" + suffix), g, E, e * E * F);
}

// Neox rope over one head.
void rope(double * v, int32_t pos) {
    // Value i is paired with value i + HD / 2, not with its neighbour. Pair 0 turns by pos radians
    // and pair 1 by pos / 10, as 10000^(-2/8) is 0.1; position 0 leaves the head unchanged.
    for (size_t i = 0; i < HD / 2; i++) {
        const double th = (double) pos * std::pow(10000.0, -2.0 * (double) i / (double) HD);
        // Both values are copied first because the first assignment overwrites v[i], which the
        // second still needs.
        const double a = v[i], b = v[i + HD / 2];
        v[i] = a * std::cos(th) - b * std::sin(th);
        v[i + HD / 2] = a * std::sin(th) + b * std::cos(th);
    }
}

// Returns the ids of the k highest scores, best first. The stable sort gives ties to the lower id:
// {0.1, 0.9, 0.9} with k = 2 yields {1, 2}. k must not exceed the number of scores, or resize
// would pad the result with id 0.
std::vector<size_t> top_k(const vec_d & score, size_t k) {
    std::vector<size_t> order(score.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return score[a] > score[b]; });
    order.resize(k);
    return order;
}

vec_d softmax(const vec_d & l) {
    // Subtracting the maximum keeps each exponent at or below 0, so exp cannot overflow, and it
    // cancels out in the quotient. The input must not be empty.
    const double mx = *std::max_element(l.begin(), l.end());
    vec_d p(l.size());
    double sum = 0.0;
    for (size_t i = 0; i < l.size(); i++) {
        sum += p[i] = std::exp(l[i] - mx);
    }
    for (double & v : p) {
        v /= sum;
    }
    return p;
}

// Per-head RMS norm of a projection in place.
void head_norm(vec_d & x, size_t n_heads, const std::vector<float> & w) {
    for (size_t hh = 0; hh < n_heads; hh++) {
        // Works on a copy of one head, so each head is scaled by its own root mean square and not
        // by that of the whole projection.
        const vec_d r = rms(vec_d(x.begin() + hh * HD, x.begin() + (hh + 1) * HD), w);
        std::copy(r.begin(), r.end(), x.begin() + hh * HD);
    }
}

// The feed-forward part of a layer over the normed input h.
vec_d ffn_block(const moe_case & c, const arch_fixture & f, const std::string & p, const vec_d & h) {
    const bool grok = c.arch == "grok";
    const vec_d logits = mv(f.at(p + "ffn_gate_inp.weight"), h, c.n_expert);
    // The probabilities cover all experts and are rescaled over the chosen ones below: 0.5 and 0.3
    // out of a full set become 0.625 and 0.375.
    const vec_d prob = softmax(logits);
    const std::vector<size_t> chosen = top_k(logits, c.n_used);
    double wsum = 0.0;
    for (size_t e : chosen) {
        wsum += prob[e];
    }
    vec_d moe(E, 0.0);
    for (size_t e : chosen) {
        // The activation differs by architecture: grok experts use gelu, grovemoe experts silu.
        const vec_d y = gated(f, p, "_exps.weight", h, FX, e, grok);
        for (size_t i = 0; i < E; i++) {
            moe[i] += prob[e] / wsum * y[i];
        }
    }
    if (grok) {
        if (c.dense) {
            const vec_d d = gated(f, p, ".weight", h, FF, 0, true);
            for (size_t i = 0; i < E; i++) {
                // The factor, about 1 / sqrt(2), applies only when the dense block is there; with
                // experts alone their sum goes on unscaled.
                moe[i] = (moe[i] + d[i]) * 0.70710677;
            }
        }
        return rms(moe, f.at(p + (c.post_norm == 0 ? "layer_output_norm.weight" : "post_ffw_norm.weight")));
    }
    // chunk experts over the experts' output: the top ids over all logits, each
    // addressing chunk id / per_group and weighted by the probability row of that
    // chunk id
    const size_t n_chunk = c.n_expert / c.per_group;
    // The count is capped by the number of chunks, so 3 used experts with 2 chunks give 2 ids. The
    // ids still range over all 8 experts, so both may fall into one chunk: ids 5 and 6 both map to
    // chunk 1, which is then added twice with weight 1/2 each.
    const std::vector<size_t> ids = top_k(logits, std::min<size_t>(c.n_used, n_chunk));
    double csum = 0.0;
    for (size_t e : ids) {
        csum += prob[e / c.per_group];
    }
    // The chunk results are added on top of y, while their input below stays moe; feeding y back
    // in would make the result depend on the order of the ids.
    vec_d y = moe;
    for (size_t e : ids) {
        const size_t ch = e / c.per_group;
        const vec_d a = gated(f, p, "_chexps.weight", moe, chexp_width(c), ch, false);
        for (size_t i = 0; i < E; i++) {
            y[i] += c.group_scale * prob[ch] / csum * a[i];
        }
    }
    return y;
}

// Computes the whole sequence in double precision without a cache and returns one row of V logits
// per token, which is what the batch runs are measured against.
std::vector<vec_d> reference(const moe_case & c, const arch_fixture & f) {
    const bool grok = c.arch == "grok";
    const size_t n = TOKENS.size();
    std::vector<vec_d> x(n, vec_d(E));
    const double es = grok ? (c.embd_scale != 0.0f ? c.embd_scale : 78.383675) : 1.0;
    for (size_t t = 0; t < n; t++) {
        for (size_t k = 0; k < E; k++) {
            x[t][k] = es * f.at("token_embd.weight")[(size_t) TOKENS[t] * E + k];
        }
    }
    for (uint32_t il = 0; il < NL; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        // Keys and values of all tokens are prepared before the attention loop, because token t
        // reads those of each token j up to t.
        std::vector<vec_d> q(n), k(n), v(n);
        for (size_t t = 0; t < n; t++) {
            const vec_d h = rms(x[t], f.at(p + "attn_norm.weight"));
            q[t] = mv(f.at(p + "attn_q.weight"), h, NH * HD);
            k[t] = mv(f.at(p + "attn_k.weight"), h, NKV * HD);
            v[t] = mv(f.at(p + "attn_v.weight"), h, NKV * HD);
            // The norm has to come before the rope: its weights differ per value, so swapping the
            // two steps would give another result.
            if (!grok) {
                head_norm(q[t], NH, f.at(p + "attn_q_norm.weight"));
                head_norm(k[t], NKV, f.at(p + "attn_k_norm.weight"));
            }
            for (size_t hh = 0; hh < NH; hh++) {
                rope(&q[t][hh * HD], (int32_t) t);
            }
            for (size_t hh = 0; hh < NKV; hh++) {
                rope(&k[t][hh * HD], (int32_t) t);
            }
        }
        std::vector<vec_d> out(n);
        for (size_t t = 0; t < n; t++) {
            vec_d att(NH * HD, 0.0);
            for (size_t hh = 0; hh < NH; hh++) {
                // Two query heads share a key/value head: heads 0 and 1 use 0, heads 2 and 3 use
                // 1.
                const size_t kh = hh / (NH / NKV);
                // Having only t + 1 scores acts as the causal mask; later tokens never enter the
                // softmax.
                vec_d s(t + 1);
                for (size_t j = 0; j <= t; j++) {
                    double d = 0.0;
                    for (size_t i = 0; i < HD; i++) {
                        d += q[t][hh * HD + i] * k[j][kh * HD + i];
                    }
                    // For grok the dot product is multiplied by a fixed factor, a quarter of the
                    // usual 1 / sqrt(8), and then bent by tanh so that scores stay within 30 of
                    // zero.
                    s[j] = grok ? 30.0 * std::tanh(d * 0.088388346 / 30.0) : d / std::sqrt((double) HD);
                }
                const vec_d pr = softmax(s);
                for (size_t j = 0; j <= t; j++) {
                    for (size_t i = 0; i < HD; i++) {
                        att[hh * HD + i] += pr[j] * v[j][kh * HD + i];
                    }
                }
            }
            vec_d o = mv(f.at(p + "attn_output.weight"), att, E);
            // grok normalizes the attention output before the residual is added, so the norm does
            // not touch x[t].
            if (grok) {
                o = rms(o, f.at(p + "attn_output_norm.weight"));
            }
            vec_d ffn_inp(E);
            for (size_t e = 0; e < E; e++) {
                ffn_inp[e] = o[e] + x[t][e];
            }
            // The feed-forward part sees a normed copy, but the residual added below is ffn_inp
            // itself.
            const vec_d y = ffn_block(c, f, p, rms(ffn_inp, f.at(p + "ffn_norm.weight")));
            out[t].resize(E);
            for (size_t i = 0; i < E; i++) {
                out[t][i] = y[i] + ffn_inp[i];
            }
        }
        x = out;
    }
    std::vector<vec_d> logits;
    const double ls = grok ? (c.logit_scale != 0.0f ? c.logit_scale : 0.57735026) : 1.0;
    for (size_t t = 0; t < n; t++) {
        vec_d l = mv(f.at("output.weight"), rms(x[t], f.at("output_norm.weight")), V);
        for (double & v : l) {
            // Scaling comes before the cap. With scale 3 and cap 2 a raw logit of 1 becomes 3 and
            // then 2 * tanh(1.5), about 1.81; the other order would allow values beyond the cap.
            v *= ls;
            if (grok && c.final_softcap != 0.0f) {
                v = c.final_softcap * std::tanh(v / c.final_softcap);
            }
        }
        logits.push_back(l);
    }
    return logits;
}

// Eight experts in groups of four always give two chunks here, so n_used above 2 is what makes the
// cap on chunk ids take effect.
moe_case grove_case(uint32_t n_used, uint32_t n_ff_chexp) {
    moe_case c;
    c.arch = "grovemoe";
    c.n_expert = 8;
    c.n_used = n_used;
    c.per_group = 4;
    c.n_ff_chexp = n_ff_chexp;
    return c;
}

}   // namespace

// Every case loads its class, equals the reference, and one micro-batch, 3 + 5
// and token by token agree.
TEST(ArchGrok, ReferenceAndBatchSplitInvariance) {
    struct row {
        const char * label;
        moe_case c;
    };
    std::vector<row> rows;
    // push_back copies c, so changing it afterwards does not alter earlier rows. Fields carry
    // over, though, which is why dense and post_norm are set back before the next variant.
    moe_case c;
    rows.push_back({"grok with the dense block", c});
    c.dense = false;
    rows.push_back({"grok experts only", c});
    c.dense = true;
    c.post_norm = 1;
    rows.push_back({"grok with post_ffw_norm", c});
    c.post_norm = 0;
    c.final_softcap = 2.0f;
    c.logit_scale = 3.0f;
    c.embd_scale = 0.0f;   // the default 78.383675
    rows.push_back({"grok with logit scale, soft cap and the default embedding scale", c});
    rows.push_back({"grovemoe", grove_case(2, 0)});
    rows.push_back({"grovemoe with more used experts than chunks, chunk width key", grove_case(3, 12)});
    model_dir dir;
    for (const row & r : rows) {
        SCOPED_TRACE(r.label);
        const arch_fixture f = make_file(r.c);
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, r.c.arch);
        ASSERT_NE(model, nullptr);
        if (r.c.arch == "grok") {
            // The cast checks that the architecture name in the file selected the right model
            // class, which matching logits alone would not show.
            EXPECT_NE(dynamic_cast<tarn_model_grok *>(model.get()), nullptr);
        } else {
            EXPECT_NE(dynamic_cast<tarn_model_grovemoe *>(model.get()), nullptr);
        }
        // This rows hides the case list of the same name for the rest of the loop body; it holds
        // one logit row per token.
        const std::vector<std::vector<float>> rows = expect_split_invariant(model.get(), TOKENS, V);
        ASSERT_EQ(rows.size(), TOKENS.size());
        EXPECT_LT(max_abs_diff(rows, reference(r.c, f)), 5e-4);
    }
}

// Defaults of the grok keys, and the chunk width of grovemoe without its key.
TEST(ArchGrok, HyperParameterDefaults) {
    model_dir dir;
    moe_case c;
    // The other optional grok values are already 0 in a fresh case, so after this the file carries
    // none of the three keys.
    c.embd_scale = 0.0f;
    arch_model_ptr g = load_arch_fixture_quiet(make_file(c), dir, "grok-defaults");
    ASSERT_NE(g, nullptr);
    EXPECT_FLOAT_EQ(g->hparams.f_logit_scale, 0.57735026f);
    EXPECT_FLOAT_EQ(g->hparams.f_embedding_scale, 78.383675f);
    // This and the cap of 30 below also stand as literals in reference(), so a changed default has
    // to be followed there.
    EXPECT_FLOAT_EQ(g->hparams.f_attn_out_scale, 0.088388346f);
    EXPECT_FLOAT_EQ(g->hparams.f_attn_logit_softcapping, 30.0f);
    EXPECT_FLOAT_EQ(g->hparams.f_final_logit_softcapping, 0.0f);
    EXPECT_FLOAT_EQ(g->hparams.yarn_beta_fast, 8.0f);

    arch_model_ptr m = load_arch_fixture_quiet(make_file(grove_case(2, 0)), dir, "grovemoe-defaults");
    ASSERT_NE(m, nullptr);
    const auto * gm = dynamic_cast<tarn_model_grovemoe *>(m.get());
    ASSERT_NE(gm, nullptr);
    // ne[1] is the width of a chunk expert and ne[2] the number of chunks, here 8 experts / 4 per
    // group = 2.
    EXPECT_EQ(gm->ffn_up_chexps[0]->ne[1], (int64_t) HD);
    EXPECT_EQ(gm->ffn_up_chexps[0]->ne[2], 2);
}

// What loading refuses, with the loader's words.
TEST(ArchGrok, LoadErrors) {
    struct row {
        const char * label;
        moe_case c;
        const char * message;
    };
    std::vector<row> rows;
    moe_case c;
    c.post_norm = 2;
    rows.push_back({"grok without either post norm", c, "blk.0.post_ffw_norm.weight"});
    // Setting the post norm back leaves the expert count as the only thing wrong with the next
    // file.
    c.post_norm = 0;
    // make_file still writes expert weights shaped for 4 experts and the expert width key, so the
    // refusal comes from the count and not from an absent weight.
    c.n_expert = 0;
    rows.push_back({"grok with zero experts", c, "grok model cannot have zero experts"});
    moe_case g = grove_case(2, 0);
    g.per_group = 0;
    rows.push_back({"grovemoe with zero experts per group", g,
                    "NABLA_ASSERT(hparams.n_group_experts > 0 && "
                    "\"n_group_experts must be > 0 for GROVEMOE\") failed"});
    // Starting again from a fresh case restores the group size, so the previous zero cannot
    // trigger its own message first.
    g = grove_case(2, 0);
    g.n_expert = 0;
    rows.push_back({"grovemoe without experts", g,
                    "NABLA_ASSERT(n_expert > 0 && \"n_expert must be > 0 for "
                    "GROVEMOE\") failed"});
    g = grove_case(0, 0);
    // the common hyper-parameter check comes first
    rows.push_back({"grovemoe with zero used experts", g, "n_expert_used_max > 0"});
    model_dir dir;
    for (const row & r : rows) {
        SCOPED_TRACE(r.label);
        const arch_fixture f = make_file(r.c);
        std::string errors;
        EXPECT_EQ(load_arch_fixture_quiet(f, dir, "bad-" + r.c.arch, &errors), nullptr);
        // Matching the text matters because a null model alone would also pass if the file were
        // refused for an unrelated reason.
        EXPECT_NE(errors.find(r.message), std::string::npos) << errors;
    }
}
