// Architecture tests of the expert-decoder family, one section per architecture (or group of them);
// each section says what it checks and keeps its helpers in a namespace of its own.
#include "arch-fixtures/arch-fixture-base.h"
#include "arch-split-check.h"
#include "models/experts/experts.h"
#include "tarn-log-capture.h"
#include "loader/tarn-model.h"
#include "memory/tarn-memory-hybrid.h"
#include "memory/tarn-memory-recurrent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

using namespace tarn_test;

// The "flint" expert decoder against the scalar reference (per-head Q/K norms, sinks, windowed and
// full layers, per-layer rope flags, dense leading layers, shared expert), with batch-split
// invariance and its load checks.
namespace flint_tests {

namespace {

// One row of the reference test. `swa` and `rope` hold one flag per layer and must have the same
// length: `flint_spec` takes the layer count from `swa`, and `flint_file` indexes `rope` by the
// positions of `swa`.
struct flint_case {
    const char * label;
    uint32_t n_dense_lead;
    bool sel_bias;
    std::vector<bool> swa;
    std::vector<bool> rope;
};

// Builds the description that both the generated weights and the scalar reference work from. It
// must agree with the keys `flint_file` writes, or the model and the reference compute different
// networks.
arch_desc flint_spec(const flint_case & c) {
    arch_desc s;
    s.arch = "flint";
    s.n_layer = (uint32_t) c.swa.size();
    s.neox = true;
    s.qk_norm = arch_desc::QK_NORM_HEAD_PRE;
    s.attn_sinks = true;
    s.n_swa = 3;
    s.swa_layer = c.swa;
    // The description stores which layers have rope switched off, while the file key stores which
    // have it on. The flags {true, false, true, false} therefore become {false, true, false, true}
    // here and go out uninverted in `flint_file`.
    for (bool r : c.rope) {
        s.rope_off.push_back(!r);
    }
    s.n_dense_lead = c.n_dense_lead;
    s.n_expert = 4;
    s.n_expert_used = 2;
    s.n_ff_exp = 16;
    s.n_ff_shexp = 24;
    s.shexp_plain = true;
    s.sel_bias = c.sel_bias;
    return s;
}

// Adds the flint-specific keys to the generated file. The dense layer count comes from `c` and the
// window width from `s`, so a caller that changes `c.n_dense_lead` must do so before it builds
// `s`.
arch_fixture flint_file(const arch_desc & s, const flint_case & c) {
    arch_fixture f = make_arch_fixture(s);
    f.w.add_u32("flint.leading_dense_block_count", c.n_dense_lead);
    f.w.add_u32("flint.expert_shared_count", 1);
    f.w.add_bool("flint.expert_weights_norm", true);
    f.w.add_u32("flint.expert_gating_func", 1);
    // The flags are widened to integers, one per layer, and go into the file as 0 or 1.
    std::vector<int32_t> swa, rope;
    for (size_t i = 0; i < c.swa.size(); i++) {
        swa.push_back(c.swa[i] ? 1 : 0);
        rope.push_back(c.rope[i] ? 1 : 0);
    }
    f.w.add_arr("flint.attention.sliding_window_pattern", swa);
    f.w.add_arr("flint.attention.rope_pattern", rope);
    f.w.add_u32("flint.attention.sliding_window", s.n_swa);
    return f;
}

// Eight tokens against a window of 3, so by the end of the prompt windowed and full layers see
// different histories and a wrong window flag changes the logits.
const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 57, 13, 40};

}   // namespace

// Every case equals the reference; one micro-batch, 3 + 5 and token by token agree. The four layers
// cover every pairing of the window and rope flags.
TEST(ArchFlint, ReferenceAndBatchSplitInvariance) {
    // With one dense layer, the windowed and rotated pairing falls on dense layer 0 and the other
    // three pairings on expert layers. The last case has no dense layer and moves the pairings, so
    // that layer 0 is a full layer without rope.
    const flint_case cases[] = {
        {"one dense layer, selection bias", 1, true, {true, true, false, false}, {true, false, true, false}},
        {"one dense layer, no selection bias", 1, false, {true, true, false, false}, {true, false, true, false}},
        {"all expert layers", 0, true, {false, true, true, false}, {false, true, false, true}},
    };
    model_dir dir;
    for (const flint_case & c : cases) {
        SCOPED_TRACE(c.label);
        const arch_desc s = flint_spec(c);
        const arch_fixture f = flint_file(s, c);
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, "flint");
        ASSERT_NE(model, nullptr);
        // The cast proves that the architecture name selected this class, and it gives access to
        // `exp_probs_b`, which is read per layer below.
        auto * fm = dynamic_cast<tarn_model_flint *>(model.get());
        ASSERT_NE(fm, nullptr);
        // The flags and tensors are checked layer by layer before any decoding, so a misread
        // pattern is reported with its layer number and not only as a difference in the logits.
        for (uint32_t il = 0; il < s.n_layer; il++) {
            EXPECT_EQ(model->hparams.is_swa(il), c.swa[il]) << il;
            EXPECT_EQ(model->hparams.has_rope(il), c.rope[il]) << il;
            // Dense leading layers have no router and expert layers must have one. With
            // `n_dense_lead` 1, layer 0 is null and layers 1 to 3 are set.
            EXPECT_EQ(model->layers[il].ffn_gate_inp == nullptr, il < c.n_dense_lead) << il;
            // The selection bias belongs to expert layers only, so a dense layer has none even
            // when the case asks for the bias.
            EXPECT_EQ(fm->exp_probs_b[il] != nullptr, c.sel_bias && il >= c.n_dense_lead) << il;
        }
        // The helper compares the ways of splitting the batch and hands back one row of logits per
        // token. These rows are then held against the reference, so one decode result serves both
        // checks.
        const std::vector<std::vector<float>> rows = expect_split_invariant(model.get(), TOKENS, s.n_vocab);
        ASSERT_EQ(rows.size(), TOKENS.size());
        const arch_ref_out ref = arch_reference(s, f).run(TOKENS, positions_from(0, TOKENS.size()));
        // The bound leaves room for float rounding in the model; it is far below what a wrong flag
        // or a wrong expert would be expected to cause.
        EXPECT_LT(max_abs_diff(rows, ref.logits), 2e-4);
    }
}

// What loading refuses: a missing pattern key, zero experts in an expert layer; with only dense
// layers the expert counts are never checked.
TEST(ArchFlint, LoadTable) {
    // Two layers, one windowed and one full. The short model lets `n_dense_lead` 2 cover every
    // layer, which gives the row in which no expert layer exists.
    const flint_case base = {"", 1, false, {true, false}, {true, true}};
    // `message` is searched for as a part of the collected errors, so it needs to hold only the
    // telling words of the loader's message.
    struct row {
        const char * label;
        uint32_t n_dense_lead;
        uint32_t n_expert;
        bool rope_key;
        const char * message;   // null: loads
    };
    const row rows[] = {
        {"loads", 1, 4, true, nullptr},
        {"no rope pattern", 1, 4, false, "flint.attention.rope_pattern"},
        {"zero experts", 1, 0, true, "n_expert must be > 0"},
        {"zero experts, dense layers only", 2, 0, true, nullptr},
    };
    model_dir dir;
    for (const row & r : rows) {
        SCOPED_TRACE(r.label);
        flint_case c = base;
        // Set before `flint_spec` and `flint_file` run, because both read the count from `c`.
        c.n_dense_lead = r.n_dense_lead;
        arch_desc s = flint_spec(c);
        s.n_expert = r.n_expert;
        // The used count drops to 0 together with the expert count, so the row tests the zero
        // count itself and not a request for 2 experts out of 0.
        s.n_expert_used = r.n_expert == 0 ? 0 : 2;
        s.sel_bias = false;
        arch_fixture f = flint_file(s, c);
        // For the zero-expert rows the two feed-forward widths are written by hand, with the same
        // 16 and 24 that `flint_spec` sets.
        if (r.n_expert == 0) {
            f.w.add_u32("flint.expert_feed_forward_length", 16);
            f.w.add_u32("flint.expert_shared_feed_forward_length", 24);
            // With one dense layer this writes a single router, for layer 1. With two dense layers
            // the loop body never runs, and the file must load without any router. The tensor has
            // a second dimension of 0 and so carries no values.
            for (uint32_t il = c.n_dense_lead; il < s.n_layer; il++) {   // a router of no experts
                f.w.add_tensor_f32("blk." + std::to_string(il) + ".ffn_gate_inp.weight", {(int64_t) s.n_embd, 0}, {});
            }
        }
        if (!r.rope_key) {
            // rebuilt without the rope pattern key
            arch_fixture g = make_arch_fixture(s);
            // These keys repeat those of `flint_file` except for the rope pattern. Keep the two
            // lists in step: a further key left out here could make the load fail for a different
            // reason than the row names.
            g.w.add_u32("flint.leading_dense_block_count", c.n_dense_lead);
            g.w.add_u32("flint.expert_shared_count", 1);
            g.w.add_bool("flint.expert_weights_norm", true);
            g.w.add_u32("flint.expert_gating_func", 1);
            // The literal {1, 0} is the window pattern of `base`, one windowed layer followed by a
            // full one.
            g.w.add_arr("flint.attention.sliding_window_pattern", std::vector<int32_t>{1, 0});
            g.w.add_u32("flint.attention.sliding_window", s.n_swa);
            f = std::move(g);
        }
        std::string errors;
        arch_model_ptr m = load_arch_fixture_quiet(f, dir, "flint-load", &errors);
        if (r.message == nullptr) {
            ASSERT_NE(m, nullptr) << errors;
            EXPECT_EQ(m->type, tarn_model_type_code("?B"));
            // A successful load does not show that the graph can be built, so the accepted rows
            // also decode two tokens in one batch and expect one row of logits for each.
            arch_context_ptr ctx = make_arch_context(m.get());
            ASSERT_NE(ctx, nullptr);
            EXPECT_EQ(decode_rows(ctx.get(), {1, 2}, {}, {2}, s.n_vocab).size(), 2u);
        } else {
            EXPECT_EQ(m, nullptr);
            // The errors are printed on failure, which shows what the loader said instead.
            EXPECT_NE(errors.find(r.message), std::string::npos) << errors;
        }
    }
}

}   // namespace flint_tests

// The "grok" and "grovemoe" expert decoders against a scalar reference of their
// own, with batch-split invariance and their load checks.
namespace grok_tests {

namespace {

// The sizes used by the file and by the reference. They are tied together: `NH * HD` equals `E`,
// and `NH / NKV` is 2, so two query heads share one key/value head. The dense width `FF` and the
// expert width `FX` differ, so mixing the two up does not go unnoticed.
constexpr uint32_t E = 32, NH = 4, NKV = 2, HD = 8, FF = 24, FX = 16, V = 64, NL = 2;
const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 57, 13, 40};

// Describes one model of either architecture. The defaults give a grok model; `grove_case` turns
// them into a grovemoe one. `make_file` and `reference` both read the same case, which keeps file
// and expectation together.
struct moe_case {
    std::string arch = "grok";
    uint32_t n_expert = 4;
    uint32_t n_used = 2;
    // grok
    bool dense = true;            // "ffn_up", "ffn_gate" and "ffn_down" beside the experts
    // Value 2 is for the load-error test only. The reference can compute 0 and 1, since it needs
    // one of the two weights.
    int post_norm = 0;            // 0 "layer_output_norm", 1 "post_ffw_norm", 2 neither
    float logit_scale = 0.0f;     // written when nonzero
    float final_softcap = 0.0f;   // written when nonzero
    // Setting this to 0 does not mean a scale of zero: the key is left out, and the reference then
    // uses the loader's default of 78.383675.
    float embd_scale = 2.0f;      // written when nonzero
    // grovemoe
    uint32_t per_group = 4;    // "experts_per_group"
    uint32_t n_ff_chexp = 0;   // written when nonzero
    float group_scale = 0.5f;
};

// Supplies only what the common key writer needs. The weights of these architectures are written
// one by one in `make_file`.
arch_desc keys_spec(const moe_case & c) {
    arch_desc s;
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

// Without a width key the chunk experts are as wide as one attention head, here 8. The file, the
// reference and the defaults test all rely on this same fallback.
uint32_t chexp_width(const moe_case & c) { return c.n_ff_chexp != 0 ? c.n_ff_chexp : HD; }

// Writes the keys and then the weights of one case. Each weight takes the next seed, so inserting
// or reordering a weight changes the data of those that follow it.
arch_fixture make_file(const moe_case & c) {
    arch_fixture f;
    add_arch_keys(f.w, keys_spec(c));
    if (c.n_expert == 0) {   // the common keys then leave out every expert key
        f.w.add_u32(c.arch + ".expert_feed_forward_length", FX);
    }
    const std::string & a = c.arch;
    uint32_t seed = 100;
    // Scaling by one over the root of the input width keeps the size of the values roughly steady
    // from layer to layer. For an input width of 32 the scale is about 0.18.
    auto mat = [&](const std::string & name, std::vector<int64_t> ne) {
        add_arch_weight(f, name, ne, 1.0f / std::sqrt((float) ne[0]), 0.0f, seed++);
    };
    // Norm weights are spread around 1 rather than 0, so they change the result visibly without
    // wiping out a channel.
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
    // Besides keeping the shapes usable, this fallback protects the division `X / per_group`
    // below, which would otherwise divide by zero for the case with 0 experts per group.
    const int64_t per_group = c.per_group != 0 ? c.per_group : 4;
    for (uint32_t il = 0; il < NL; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        vec(p + "attn_norm.weight", E);
        mat(p + "attn_q.weight", {E, NH * HD});
        mat(p + "attn_k.weight", {E, NKV * HD});
        mat(p + "attn_v.weight", {E, NKV * HD});
        mat(p + "attn_output.weight", {NH * HD, E});
        vec(p + "ffn_norm.weight", E);
        // The router gets twice the scale that `mat` would give. Wider gaps between the logits
        // make it less likely that rounding in the model picks other experts than the reference
        // does.
        add_arch_weight(f, p + "ffn_gate_inp.weight", {E, X}, 2.0f / std::sqrt((float) E), 0.0f, seed++);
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
            // With `post_norm` 2 neither weight is written, which is the file the first load-error
            // row needs.
            if (c.post_norm == 0) {
                vec(p + "layer_output_norm.weight", E);
            } else if (c.post_norm == 1) {
                vec(p + "post_ffw_norm.weight", E);
            }
        } else {
            // The norm weight is one head wide and is shared by all heads of the projection, as
            // `head_norm` applies it.
            vec(p + "attn_q_norm.weight", HD);
            vec(p + "attn_k_norm.weight", HD);
            // There is one chunk expert for each group of ordinary experts: 8 experts in groups of
            // 4 give 2 chunk experts.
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

// Root-mean-square norm followed by a weight per channel. The epsilon sits inside the root, so an
// all-zero input gives zeros and not a division by zero. It must match the epsilon the model runs
// with.
vec_d rms(const vec_d & x, const std::vector<float> & w) {
    double ss = 0.0;
    for (double v : x) {
        ss += v * v;
    }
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
            // The first dimension of a tensor runs fastest, so output `o` reads a contiguous run
            // of `x.size()` weights. The offset selects one expert inside a three-dimensional
            // tensor.
            y[o] += (double) w[off + o * x.size() + i] * x[i];
        }
    }
    return y;
}

// The tanh approximation of GELU, not the exact form with the error function.
double gelu(double v) {
    return 0.5 * v * (1.0 + std::tanh(std::sqrt(2.0 / 3.14159265358979323846) * (v + 0.044715 * v * v * v)));
}
double silu(double v) { return v / (1.0 + std::exp(-v)); }

// Gated expert e of width F (expert e's rows start at e * F * E in each
// weight).
vec_d gated(const arch_fixture & f, const std::string & p, const std::string & suffix, const vec_d & h, size_t F,
            size_t e, bool use_gelu) {
    // Gate and up weights hold F rows of E values per expert and the down weight E rows of F, so
    // one expert takes F * E values in each. With F 16 and E 32, expert 2 starts at 1024. The
    // dense block uses the same code as expert 0 of its own tensors.
    vec_d g = mv(f.at(p + "ffn_gate" + suffix), h, F, e * F * E);
    const vec_d u = mv(f.at(p + "ffn_up" + suffix), h, F, e * F * E);
    for (size_t i = 0; i < F; i++) {
        g[i] = (use_gelu ? gelu(g[i]) : silu(g[i])) * u[i];
    }
    return mv(f.at(p + "ffn_down" + suffix), g, E, e * E * F);
}

// Neox rope over one head.
void rope(double * v, int32_t pos) {
    // Channel i is paired with channel i + HD / 2, not with its neighbour. For a head of 8 the
    // four angles are the position times 1, 0.1, 0.01 and 0.001, so position 0 leaves the head
    // unchanged.
    for (size_t i = 0; i < HD / 2; i++) {
        const double th = (double) pos * std::pow(10000.0, -2.0 * (double) i / (double) HD);
        // Both old values are copied first, because each of the two results needs both of them.
        const double a = v[i], b = v[i + HD / 2];
        v[i] = a * std::cos(th) - b * std::sin(th);
        v[i + HD / 2] = a * std::sin(th) + b * std::cos(th);
    }
}

// Returns the indices of the k highest scores, best first. The stable sort lets the lower index
// win a tie. k must not exceed the number of scores, since `resize` would then append index 0 as
// if it had been chosen.
std::vector<size_t> top_k(const vec_d & score, size_t k) {
    std::vector<size_t> order(score.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return score[a] > score[b]; });
    order.resize(k);
    return order;
}

vec_d softmax(const vec_d & l) {
    // Subtracting the largest value makes the biggest exponent 0, so `exp` cannot overflow. The
    // input must not be empty, because the maximum is dereferenced.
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
    // Each head is normalised over its own `HD` values, so a large head does not shrink the
    // others.
    for (size_t hh = 0; hh < n_heads; hh++) {
        const vec_d r = rms(vec_d(x.begin() + hh * HD, x.begin() + (hh + 1) * HD), w);
        std::copy(r.begin(), r.end(), x.begin() + hh * HD);
    }
}

// The feed-forward part of a layer over the normed input h.
vec_d ffn_block(const moe_case & c, const arch_fixture & f, const std::string & p, const vec_d & h) {
    const bool grok = c.arch == "grok";
    const vec_d logits = mv(f.at(p + "ffn_gate_inp.weight"), h, c.n_expert);
    const vec_d prob = softmax(logits);
    // Ranking by logits gives the same order as ranking by probabilities, since softmax keeps the
    // order.
    const std::vector<size_t> chosen = top_k(logits, c.n_used);
    // The weights of the chosen experts are rescaled to sum to 1. Chosen probabilities of 0.5 and
    // 0.3 become 0.625 and 0.375.
    double wsum = 0.0;
    for (size_t e : chosen) {
        wsum += prob[e];
    }
    vec_d moe(E, 0.0);
    for (size_t e : chosen) {
        const vec_d y = gated(f, p, "_exps.weight", h, FX, e, grok);
        for (size_t i = 0; i < E; i++) {
            moe[i] += prob[e] / wsum * y[i];
        }
    }
    if (grok) {
        if (c.dense) {
            const vec_d d = gated(f, p, ".weight", h, FF, 0, true);
            for (size_t i = 0; i < E; i++) {
                // The sum of expert and dense output is divided by the square root of 2. Without
                // the dense block the expert output goes to the norm unscaled.
                moe[i] = (moe[i] + d[i]) * 0.70710677;
            }
        }
        return rms(moe, f.at(p + (c.post_norm == 0 ? "layer_output_norm.weight" : "post_ffw_norm.weight")));
    }
    // chunk experts over the experts' output: the top ids over all logits, each
    // addressing chunk id / per_group and weighted by the probability row of that
    // chunk id
    const size_t n_chunk = c.n_expert / c.per_group;
    // No more ids are taken than there are chunk experts: 3 used experts with 2 chunks give 2 ids.
    // The ids are still ordinary expert numbers from 0 to 7, not chunk numbers.
    const std::vector<size_t> ids = top_k(logits, std::min<size_t>(c.n_used, n_chunk));
    double csum = 0.0;
    for (size_t e : ids) {
        // Different ids can fall into the same chunk. Ids 5 and 6 both give chunk 1, so `prob[1]`
        // is counted twice here, and the loop below adds that chunk twice with a share of one half
        // each.
        csum += prob[e / c.per_group];
    }
    // The sum goes into a copy because every chunk expert reads `moe` as its input; adding in
    // place would feed one chunk's output into the next.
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

// Computes the logits of the whole prompt, layer by layer, in double precision. Queries, keys and
// values of all tokens are prepared first, then each token attends to itself and the tokens before
// it.
std::vector<vec_d> reference(const moe_case & c, const arch_fixture & f) {
    const bool grok = c.arch == "grok";
    const size_t n = TOKENS.size();
    std::vector<vec_d> x(n, vec_d(E));
    // A scale of 0 in the case means the key is absent, so the default takes its place. Grovemoe
    // embeddings are not scaled.
    const double es = grok ? (c.embd_scale != 0.0f ? c.embd_scale : 78.383675) : 1.0;
    for (size_t t = 0; t < n; t++) {
        for (size_t k = 0; k < E; k++) {
            x[t][k] = es * f.at("token_embd.weight")[(size_t) TOKENS[t] * E + k];
        }
    }
    for (uint32_t il = 0; il < NL; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        std::vector<vec_d> q(n), k(n), v(n);
        for (size_t t = 0; t < n; t++) {
            const vec_d h = rms(x[t], f.at(p + "attn_norm.weight"));
            q[t] = mv(f.at(p + "attn_q.weight"), h, NH * HD);
            k[t] = mv(f.at(p + "attn_k.weight"), h, NKV * HD);
            v[t] = mv(f.at(p + "attn_v.weight"), h, NKV * HD);
            // The per-head norm comes before the rotation and exists for grovemoe only.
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
                // Heads 0 and 1 read key/value head 0, heads 2 and 3 read head 1.
                const size_t kh = hh / (NH / NKV);
                vec_d s(t + 1);
                for (size_t j = 0; j <= t; j++) {
                    double d = 0.0;
                    for (size_t i = 0; i < HD; i++) {
                        d += q[t][hh * HD + i] * k[j][kh * HD + i];
                    }
                    // Grok scales the dot product by its own factor and squeezes it smoothly into
                    // the range from -30 to 30. Grovemoe divides by the root of the head size,
                    // about 2.83 here.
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
            // Grok normalises the attention output before the residual is added, so the norm does
            // not touch the incoming `x`.
            if (grok) {
                o = rms(o, f.at(p + "attn_output_norm.weight"));
            }
            vec_d ffn_inp(E);
            for (size_t e = 0; e < E; e++) {
                ffn_inp[e] = o[e] + x[t][e];
            }
            const vec_d y = ffn_block(c, f, p, rms(ffn_inp, f.at(p + "ffn_norm.weight")));
            out[t].resize(E);
            for (size_t i = 0; i < E; i++) {
                out[t][i] = y[i] + ffn_inp[i];
            }
        }
        x = out;
    }
    std::vector<vec_d> logits;
    // As with the embedding scale, 0 in the case stands for an absent key and selects the default.
    const double ls = grok ? (c.logit_scale != 0.0f ? c.logit_scale : 0.57735026) : 1.0;
    for (size_t t = 0; t < n; t++) {
        vec_d l = mv(f.at("output.weight"), rms(x[t], f.at("output_norm.weight")), V);
        for (double & v : l) {
            v *= ls;
            // The cap is applied after the scale, and the order matters. With scale 3 and cap 2, a
            // raw logit of 1 becomes 3 and then 2 * tanh(1.5), about 1.81. A cap of 0 must skip
            // this step, as it would divide by zero.
            if (grok && c.final_softcap != 0.0f) {
                v = c.final_softcap * std::tanh(v / c.final_softcap);
            }
        }
        logits.push_back(l);
    }
    return logits;
}

// Eight experts in groups of 4, so every grovemoe case has 2 chunk experts. A width of 0 leaves
// the chunk width key out of the file.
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
    // One case object is changed step by step and copied into each row. A setting stays in force
    // until it is reset, so moving a row also changes what the rows after it test.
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
    // Three used experts meet only 2 chunks, which exercises the limit on the chunk ids. The width
    // of 12 differs from the head size of 8, so ignoring the key would be noticed.
    rows.push_back({"grovemoe with more used experts than chunks, chunk width key", grove_case(3, 12)});
    model_dir dir;
    for (const row & r : rows) {
        SCOPED_TRACE(r.label);
        const arch_fixture f = make_file(r.c);
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, r.c.arch);
        ASSERT_NE(model, nullptr);
        if (r.c.arch == "grok") {
            EXPECT_NE(dynamic_cast<tarn_model_grok *>(model.get()), nullptr);
        } else {
            EXPECT_NE(dynamic_cast<tarn_model_grovemoe *>(model.get()), nullptr);
        }
        // This name hides the list of cases for the rest of the loop body; `r` still refers to the
        // outer list.
        const std::vector<std::vector<float>> rows = expect_split_invariant(model.get(), TOKENS, V);
        ASSERT_EQ(rows.size(), TOKENS.size());
        EXPECT_LT(max_abs_diff(rows, reference(r.c, f)), 5e-4);
    }
}

// Defaults of the grok keys, and the chunk width of grovemoe without its key.
TEST(ArchGrok, HyperParameterDefaults) {
    model_dir dir;
    moe_case c;
    // Leaves the embedding scale out of the file, as the other optional grok keys already are by
    // default, so the values below must come from the loader.
    c.embd_scale = 0.0f;
    arch_model_ptr g = load_arch_fixture_quiet(make_file(c), dir, "grok-defaults");
    ASSERT_NE(g, nullptr);
    // The first four values are also written as constants in `reference`. A changed default has to
    // be changed there as well.
    EXPECT_FLOAT_EQ(g->hparams.f_logit_scale, 0.57735026f);
    EXPECT_FLOAT_EQ(g->hparams.f_embedding_scale, 78.383675f);
    EXPECT_FLOAT_EQ(g->hparams.f_attn_out_scale, 0.088388346f);
    EXPECT_FLOAT_EQ(g->hparams.f_attn_logit_softcapping, 30.0f);
    EXPECT_FLOAT_EQ(g->hparams.f_final_logit_softcapping, 0.0f);
    EXPECT_FLOAT_EQ(g->hparams.yarn_beta_fast, 8.0f);

    arch_model_ptr m = load_arch_fixture_quiet(make_file(grove_case(2, 0)), dir, "grovemoe-defaults");
    ASSERT_NE(m, nullptr);
    const auto * gm = dynamic_cast<tarn_model_grovemoe *>(m.get());
    ASSERT_NE(gm, nullptr);
    // The width is that of one head, and the next dimension is the chunk count, 8 experts divided
    // by groups of 4.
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
    // Only the last of the two accepted names shows up in the error, so the row looks for
    // `post_ffw_norm`.
    c.post_norm = 2;
    rows.push_back({"grok without either post norm", c, "blk.0.post_ffw_norm.weight"});
    c.post_norm = 0;
    // `make_file` still writes weights for 4 experts and adds the expert width key, so the zero
    // count is the one thing wrong with the file.
    c.n_expert = 0;
    rows.push_back({"grok with zero experts", c, "grok model cannot have zero experts"});
    moe_case g = grove_case(2, 0);
    g.per_group = 0;
    // The expected text quotes the loader's assertion with its condition, so rewording that
    // condition breaks this row. The test also relies on a failed assertion ending in a null model
    // and a logged message, not in an abort.
    rows.push_back({"grovemoe with zero experts per group", g,
                    "NABLA_ASSERT(hparams.n_group_experts > 0 && "
                    "\"n_group_experts must be > 0 for GROVEMOE\") failed"});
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
        // The model must be null and the message must match; either check alone would accept a
        // load that failed for another reason.
        EXPECT_EQ(load_arch_fixture_quiet(f, dir, "bad-" + r.c.arch, &errors), nullptr);
        EXPECT_NE(errors.find(r.message), std::string::npos) << errors;
    }
}

}   // namespace grok_tests

// The "kolibri1" expert decoder against the scalar reference (sandwich norms, per-head Q/K norms,
// rope on windowed layers only, experts chosen by biased logits and weighted by unbiased ones),
// with batch-split invariance and its load checks.
namespace kolibri1_tests {

namespace {

// Shared by the description, the file and the checks. Its length also sets the number of layers.
const std::vector<bool> SWA = {true, false, true, false};

// Describes the model for the weights and the reference. Because rope is tied to the windowed
// layers, the single pattern `SWA` decides both the mask and the rotation of a layer.
arch_desc kolibri_spec() {
    arch_desc s;
    s.arch = "kolibri1";
    s.n_layer = (uint32_t) SWA.size();
    s.neox = true;
    s.qk_norm = arch_desc::QK_NORM_HEAD_PRE;
    s.post_norms = true;
    s.n_swa = 3;
    s.swa_layer = SWA;
    s.rope_swa_only = true;
    s.n_expert = 4;
    s.n_expert_used = 2;
    s.n_ff_exp = 16;
    s.n_ff_shexp = 24;
    s.shexp_plain = true;
    s.sel_bias = true;
    s.moe_gating = 3;   // weights: softmax over the chosen (unbiased) logits
    return s;
}

// The shared expert count and the window are parameters so that the load test can write values
// that differ from the description. The defaults match `kolibri_spec`, which the reference test
// depends on.
arch_fixture kolibri_file(const arch_desc & s, uint32_t n_shared = 1, uint32_t n_swa = 3) {
    arch_fixture f = make_arch_fixture(s);
    f.w.add_u32("kolibri1.expert_shared_count", n_shared);
    f.w.add_bool("kolibri1.expert_weights_norm", true);
    f.w.add_u32("kolibri1.expert_gating_func", 3);
    f.w.add_u32("kolibri1.attention.sliding_window", n_swa);
    std::vector<int32_t> swa;
    for (bool b : SWA) {
        swa.push_back(b ? 1 : 0);
    }
    f.w.add_arr("kolibri1.attention.sliding_window_pattern", swa);
    return f;
}

const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 57, 13, 40};

}   // namespace

// The model equals the reference and one micro-batch, 3 + 5 and token by token agree; a large bias
// on one expert makes every token choose it although its own logit ranks it low.
TEST(ArchKolibri1, ReferenceAndBatchSplitInvariance) {
    model_dir dir;
    // The first pass uses the generated bias, the second a bias large enough to decide the choice
    // alone.
    for (bool large_bias : {false, true}) {
        SCOPED_TRACE(large_bias);
        arch_desc s = kolibri_spec();
        if (large_bias) {
            for (uint32_t il = 0; il < s.n_layer; il++) {
                // One bias per expert, with 50 on the last one. The override has to be in place
                // before `kolibri_file` builds the weights, so that the model and the reference
                // receive the same values.
                s.overrides["blk." + std::to_string(il) + ".exp_probs_b.bias"] = {0.0f, 0.0f, 0.0f, 50.0f};
            }
        }
        const arch_fixture f = kolibri_file(s);
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, "kolibri1");
        ASSERT_NE(model, nullptr);
        ASSERT_NE(dynamic_cast<tarn_model_kolibri1 *>(model.get()), nullptr);
        for (uint32_t il = 0; il < s.n_layer; il++) {
            EXPECT_EQ(model->hparams.is_swa(il), SWA[il]) << il;
            // The same pattern is expected for rope as for the window, since full layers do not
            // rotate.
            EXPECT_EQ(model->hparams.has_rope(il), SWA[il]) << il;
        }
        const std::vector<std::vector<float>> rows = expect_split_invariant(model.get(), TOKENS, s.n_vocab);
        ASSERT_EQ(rows.size(), TOKENS.size());
        // The reference is a named object here because the experts it recorded during `run` are
        // read afterwards.
        arch_reference ref(s, f);
        const arch_ref_out out = ref.run(TOKENS, positions_from(0, TOKENS.size()));
        EXPECT_LT(max_abs_diff(rows, out.logits), 2e-4);
        if (large_bias) {
            for (const auto & choice : ref.chosen) {
                ASSERT_FALSE(choice.empty());
                // The list of a choice starts with the highest biased score, so expert 3 must come
                // first. Matching logits then show that the model picked it too and weighted it
                // without the bias.
                EXPECT_EQ(choice[0], 3u);
            }
        }
    }
}

// What loading refuses: two shared experts or no window, with one message.
TEST(ArchKolibri1, LoadErrors) {
    struct row {
        const char * label;
        uint32_t n_shared;
        uint32_t n_swa;
        bool loads;
    };
    // Each refused row differs from the accepted one in a single value. Both refusals share one
    // message, so it is the row, not the text, that tells which rule was hit.
    const row rows[] = {
        {"loads", 1, 3, true},
        {"two shared experts", 2, 3, false},
        {"no window", 1, 0, false},
    };
    model_dir dir;
    for (const row & r : rows) {
        SCOPED_TRACE(r.label);
        const arch_desc s = kolibri_spec();
        std::string errors;
        arch_model_ptr m = load_arch_fixture_quiet(kolibri_file(s, r.n_shared, r.n_swa), dir, "kolibri1-load", &errors);
        EXPECT_EQ(m != nullptr, r.loads);
        if (!r.loads) {
            EXPECT_NE(errors.find("Kolibri-1: invalid sliding window or shared expert configuration"),
                      std::string::npos)
                << errors;
        }
    }
}

}   // namespace kolibri1_tests

// The "laguna" expert decoder against the scalar reference (softplus attention gate per head or
// per element, per-head Q/K norms, window pattern, dense leading layer, shared expert), with
// batch-split invariance, its rope settings and load checks.
namespace laguna_tests {

namespace {

// `per_element` selects the width of the attention gate and `window` adds windowed layers. The
// remaining settings are the same for all four combinations.
arch_desc laguna_spec(bool per_element, bool window) {
    arch_desc s;
    s.arch = "laguna";
    s.n_layer = 4;
    s.neox = true;
    s.qk_norm = arch_desc::QK_NORM_HEAD_PRE;
    s.head_gate = true;
    s.head_gate_softplus = true;
    s.head_gate_elem = per_element;
    // Without a window both fields keep their defaults, and `laguna_file` then writes no window
    // key.
    if (window) {
        s.n_swa = 3;
        s.swa_layer = {false, true, true, true};   // no pattern key: layers 0, 4, 8, ... attend fully
    }
    s.n_dense_lead = 1;
    s.n_expert = 4;
    s.n_expert_used = 2;
    s.n_ff_exp = 16;
    s.n_ff_shexp = 24;
    s.shexp_plain = true;
    s.sel_bias = true;
    // The file carries no gating key, so this value has to equal the default the loader fills in;
    // the test checks that default separately.
    s.moe_gating = 2;   // no gating key: sigmoid
    s.moe_norm_w = false;
    return s;
}

// Writes only the dense layer count and, if there is a window, its width. What else the model uses
// beyond the common keys must come from the loader's defaults.
arch_fixture laguna_file(const arch_desc & s) {
    arch_fixture f = make_arch_fixture(s);
    f.w.add_u32("laguna.leading_dense_block_count", s.n_dense_lead);
    if (s.n_swa != 0) {
        f.w.add_u32("laguna.attention.sliding_window", s.n_swa);
    }
    return f;
}

const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 57, 13, 40};

}   // namespace

// Per-head and per-element gates, with and without a window, equal the reference; one micro-batch,
// 3 + 5 and token by token agree.
TEST(ArchLaguna, ReferenceAndBatchSplitInvariance) {
    model_dir dir;
    for (bool per_element : {false, true}) {
        for (bool window : {false, true}) {
            SCOPED_TRACE(std::string(per_element ? "per element" : "per head") + (window ? ", window" : ""));
            const arch_desc s = laguna_spec(per_element, window);
            const arch_fixture f = laguna_file(s);
            arch_model_ptr model = load_arch_fixture_quiet(f, dir, "laguna");
            ASSERT_NE(model, nullptr);
            auto * lm = dynamic_cast<tarn_model_laguna *>(model.get());
            ASSERT_NE(lm, nullptr);
            // The gate has one output per head, 4 here, or one per attention output channel, 4
            // heads times 8 values = 32.
            EXPECT_EQ(lm->attn_gate[0]->ne[1], per_element ? (int64_t) (s.n_head * s.head_dim()) : (int64_t) s.n_head);
            EXPECT_EQ(model->hparams.expert_gating_func, 2u);
            EXPECT_EQ(model->hparams.n_ff_shexp, s.n_ff_shexp);
            for (uint32_t il = 0; il < s.n_layer; il++) {
                // No pattern is written to the file, so the loader must derive it: of four layers,
                // layer 0 attends fully and layers 1 to 3 are windowed.
                EXPECT_EQ(model->hparams.is_swa(il), window && il % 4 != 0) << il;
            }
            const std::vector<std::vector<float>> rows = expect_split_invariant(model.get(), TOKENS, s.n_vocab);
            ASSERT_EQ(rows.size(), TOKENS.size());
            const arch_ref_out ref = arch_reference(s, f).run(TOKENS, positions_from(0, TOKENS.size()));
            EXPECT_LT(max_abs_diff(rows, ref.logits), 2e-4);
        }
    }
}

// Windowed layers rotate without YaRN whatever the context asks; full layers keep its values.
TEST(ArchLaguna, WindowedLayersRopeWithoutYarn) {
    model_dir dir;
    const arch_desc s = laguna_spec(false, true);
    arch_model_ptr model = load_arch_fixture_quiet(laguna_file(s), dir, "laguna-yarn");
    ASSERT_NE(model, nullptr);
    const auto * lm = dynamic_cast<tarn_model_laguna *>(model.get());
    ASSERT_NE(lm, nullptr);
    // The context values are chosen to differ from the neutral ones expected for windowed layers.
    // If one leaked through, for example 77 as the original context or 2 as the attention factor,
    // a check below would fail.
    tarn_rope_cparams cp{};
    cp.n_ctx_orig_yarn = 77;
    cp.yarn_ext_factor = 1.0f;
    cp.yarn_attn_factor = 2.0f;
    const tarn_rope_params full = lm->layer_attn_params(cp, 0);
    const tarn_rope_params swa = lm->layer_attn_params(cp, 1);
    // The qualified call skips the override in the laguna class and asks the base class about the
    // same layer, which gives the values a full layer must keep.
    const tarn_rope_params base = lm->tarn_model_base::layer_attn_params(cp, 0);
    EXPECT_EQ(full.ext_factor, base.ext_factor);
    EXPECT_EQ(full.n_ctx_orig, base.n_ctx_orig);
    EXPECT_EQ(swa.ext_factor, 0.0f);
    EXPECT_EQ(swa.attn_factor, 1.0f);
    EXPECT_EQ(swa.beta_fast, 0.0f);
    EXPECT_EQ(swa.beta_slow, 0.0f);
    // A windowed layer falls back to the training context length and does not take the 77
    // requested by the context.
    EXPECT_EQ(swa.n_ctx_orig, (int32_t) s.n_ctx_train);
}

// A gate of another width is refused at load with its message.
TEST(ArchLaguna, GateWidthCheck) {
    model_dir dir;
    arch_desc s = laguna_spec(false, false);
    s.overrides.clear();
    arch_fixture f;
    {
        // write the file with a gate of 3 values per token in layer 0 by building it by hand
        arch_desc t = s;
        // Stops the generator from writing its own gates, so each gate name is written once, by
        // the loop below. The change is made on a copy, and `s` keeps describing the intended
        // model.
        t.head_gate = false;
        f = make_arch_fixture(t);
        f.w.add_u32("laguna.leading_dense_block_count", s.n_dense_lead);
        for (uint32_t il = 0; il < s.n_layer; il++) {
            // Layer 0 gets a width of 3, which is neither 4 nor 32. The other layers get a valid
            // width, so the message must name layer 0.
            const int64_t w = il == 0 ? 3 : (int64_t) s.n_head;
            add_arch_weight(f, "blk." + std::to_string(il) + ".attn_gate.weight", {(int64_t) s.n_embd, w}, 0.1f, 0.0f,
                            7 + il);
        }
    }
    std::string errors;
    EXPECT_EQ(load_arch_fixture_quiet(f, dir, "laguna-gate", &errors), nullptr);
    EXPECT_NE(
        errors.find("Laguna: unexpected attention gate width 3 at layer 0 (expected 4 per-head or 32 per-element)"),
        std::string::npos)
        << errors;
}

}   // namespace laguna_tests

// zaya1: convolutional attention with convolution and value-shift states beside the KV cache and
// a chained-router top-1 expert block with a skip choice, against a scalar reference; whole prompts
// against token-by-token decoding (outputs and states), two sequences in one micro-batch, the skip
// choice, batch splits and the load rules.
namespace zaya1_tests {

namespace {

using vecd = std::vector<double>;

const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 57, 13};

// The sizes and switches of one test model. The defaults load; each test changes only the fields
// it is about. They give a head size of 8.
struct zaya_spec {
    uint32_t n_embd = 32;
    uint32_t n_layer = 3;
    uint32_t n_head = 4;
    uint32_t n_head_kv = 2;
    uint32_t n_vocab = 64;
    uint32_t n_router = 16;
    uint32_t n_expert = 4;
    uint32_t n_expert_used = 1;
    uint32_t n_ff_exp = 16;
    uint32_t conv_kernel = 2;
    float eps = 1e-5f;
    // When false, layer 0 has no such weight, which is allowed because there is no earlier layer
    // whose router state it could scale.
    bool eda0 = true;      // layer 0 carries "ffn_router_eda" too
    int drop_eda = -1;     // a later layer without it
    int skip_layer = -1;   // a layer whose skip choice always wins
    uint32_t hd() const { return n_embd / n_head; }
    // The channels the convolutions run over, all query heads followed by all key heads: 8 * (4 +
    // 2) = 48.
    uint32_t C() const { return hd() * (n_head + n_head_kv); }
};

// Writes every key and weight by hand and keeps the values in `f` for the reference. As seeds are
// handed out in order, two specs that write the same list of weights get the same data, which the
// skip test uses.
arch_fixture zaya_file(const zaya_spec & s) {
    arch_fixture f;
    nabf_writer & w = f.w;
    const std::string a = "zaya1";
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 256);
    w.add_u32(a + ".embedding_length", s.n_embd);
    w.add_u32(a + ".block_count", s.n_layer);
    w.add_u32(a + ".feed_forward_length", 48);
    w.add_u32(a + ".attention.head_count", s.n_head);
    w.add_u32(a + ".attention.head_count_kv", s.n_head_kv);
    w.add_f32(a + ".rope.freq_base", 10000.0f);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", s.eps);
    w.add_u32(a + ".ssm.conv_kernel", s.conv_kernel);
    w.add_u32(a + ".router_hidden_size", s.n_router);
    w.add_u32(a + ".expert_count", s.n_expert);
    w.add_u32(a + ".expert_used_count", s.n_expert_used);
    w.add_u32(a + ".expert_feed_forward_length", s.n_ff_exp);
    add_test_vocab(w, s.n_vocab);
    const int64_t E = s.n_embd, hd = s.hd(), H = s.n_head, Hkv = s.n_head_kv, C = s.C(), R = s.n_router;
    const int64_t X = s.n_expert, F = s.n_ff_exp, G = H + Hkv;
    uint32_t seed = 1;
    auto mat = [&](const std::string & n, std::vector<int64_t> ne) {
        add_arch_weight(f, n, ne, 1.0f / std::sqrt((float) ne[0]), 0.0f, seed++);
    };
    auto vec = [&](const std::string & n, int64_t len, float scale, float offset) {
        add_arch_weight(f, n, {len}, scale, offset, seed++);
    };
    add_arch_weight(f, "token_embd.weight", {E, s.n_vocab}, 1.0f, 0.0f, seed++);
    vec("res_scale_in.weight", E, 0.25f, 1.0f);
    vec("res_scale_in.bias", E, 0.1f, 0.0f);
    vec("output_norm.weight", E, 0.25f, 1.0f);
    mat("output.weight", {E, s.n_vocab});
    for (uint32_t il = 0; il < s.n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        vec(p + "attn_norm.weight", E, 0.25f, 1.0f);
        mat(p + "attn_q.weight", {E, hd * H});
        mat(p + "attn_k.weight", {E, hd * Hkv});
        mat(p + "attn_v.weight", {E, hd * Hkv});
        // The weight has two taps per channel whatever `conv_kernel` says. The kernel 3 load case
        // therefore differs only in its key.
        add_arch_weight(f, p + "ssm_conv1d.weight", {2, C}, 0.7f, 0.0f, seed++);
        vec(p + "ssm_conv1d.bias", C, 0.1f, 0.0f);
        // One hd by hd matrix per head and per time step. The last dimension separates the
        // previous step from the current one.
        add_arch_weight(f, p + "cca_conv_grp.weight", {hd, hd, G, 2}, 1.0f / std::sqrt((float) hd), 0.0f, seed++);
        vec(p + "cca_conv_grp.bias", C, 0.1f, 0.0f);
        vec(p + "cca_temp.weight", Hkv, 0.25f, 1.0f);
        mat(p + "attn_output.weight", {hd * H, E});
        vec(p + "attn_res_scale_hs.weight", E, 0.25f, 1.0f);
        vec(p + "attn_resid_scale.weight", E, 0.25f, 1.0f);
        vec(p + "attn_resid_scale.bias", E, 0.1f, 0.0f);
        vec(p + "ffn_norm.weight", E, 0.25f, 1.0f);
        mat(p + "ffn_gate_inp.weight", {E, R});
        vec(p + "ffn_gate_inp.bias", R, 0.1f, 0.0f);
        // A `drop_eda` of -1 matches no layer, so by default every layer after the first has the
        // weight, and layer 0 depends on `eda0`.
        if ((il > 0 || s.eda0) && (int) il != s.drop_eda) {
            vec(p + "ffn_router_eda.weight", R, 0.25f, 0.5f);
        }
        vec(p + "ffn_router_norm.weight", R, 0.25f, 1.0f);
        mat(p + "ffn_router_fc1.weight", {R, R});
        vec(p + "ffn_router_fc1.bias", R, 0.1f, 0.0f);
        mat(p + "ffn_router_fc2.weight", {R, R});
        vec(p + "ffn_router_fc2.bias", R, 0.1f, 0.0f);
        // The router has one output more than there are experts. The last output, index X, is the
        // choice to skip the experts.
        add_arch_weight(f, p + "ffn_router_out.weight", {R, X + 1}, 2.0f / std::sqrt((float) R), 0.0f, seed++);
        std::vector<float> bias(X + 1);
        for (int64_t e = 0; e <= X; e++) {
            // Gives small, differing biases between -0.1 and 0.1. In layer 0 the five values are
            // -0.1, 0, 0.1, -0.05 and 0.05.
            bias[e] = 0.05f * (float) ((e * 7 + il * 3) % 5) - 0.1f;
        }
        if ((int) il == s.skip_layer) {
            // Probabilities are at most 1 and the other biases at most 0.1, so no expert can reach
            // more than 1.1 and a bias of 5 wins for any token.
            bias[X] = 5.0f;
        }
        f.w.add_tensor_f32(p + "exp_probs_b.bias", {X + 1}, bias);
        // The bias does not go through `add_arch_weight`, so it has to be stored here as well for
        // the reference to find it.
        f.weights[p + "exp_probs_b.bias"] = bias;
        // Gate and up projection share one tensor: the first F rows of an expert are the gate, the
        // next F the up part.
        mat(p + "ffn_gate_up_exps.weight", {E, 2 * F, X});
        mat(p + "ffn_down_exps.weight", {F, E, X});
        vec(p + "ffn_res_scale_hs.weight", E, 0.25f, 1.0f);
        vec(p + "ffn_resid_scale.weight", E, 0.25f, 1.0f);
        vec(p + "ffn_resid_scale.bias", E, 0.1f, 0.0f);
    }
    return f;
}

vecd mv(const std::vector<float> & w, const vecd & x, size_t n_out, size_t off = 0) {
    vecd y(n_out, 0.0);
    for (size_t o = 0; o < n_out; o++) {
        for (size_t i = 0; i < x.size(); i++) {
            y[o] += (double) w[off + o * x.size() + i] * x[i];
        }
    }
    return y;
}

double silu(double v) { return v / (1.0 + std::exp(-v)); }
// The exact GELU with the error function, unlike the tanh approximation in the grok section.
double gelu_erf(double v) { return 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0))); }

// The per-sequence state of one layer: the last two pre-convolution rows, the last value half and
// the attention history.
struct zaya_layer_state {
    // Two rows are needed because the second convolution looks at the first one's output at the
    // previous token, and that output itself reaches back to the token before.
    vecd qk1, qk2;   // rows t - 1 and t - 2
    vecd v_half;     // second half of the previous token's value row
    // One entry per token seen so far. Nothing is dropped, so attention covers the whole sequence.
    std::vector<vecd> k, v;
};

// Decodes one sequence, one token per call of `step`, and carries the state from call to call. Use
// a new object for each sequence. It keeps references to the spec and the weights, so both must
// outlive it.
struct zaya_reference {
    const zaya_spec & s;
    const arch_fixture & f;
    std::vector<zaya_layer_state> st;
    int32_t pos = 0;

    zaya_reference(const zaya_spec & spec, const arch_fixture & fx) : s(spec), f(fx), st(spec.n_layer) {
        for (auto & l : st) {
            // A sequence starts from zero states, so the first token sees two zero rows and a zero
            // value half.
            l.qk1.assign(s.C(), 0.0);
            l.qk2.assign(s.C(), 0.0);
            l.v_half.assign(s.hd() * s.n_head_kv / 2, 0.0);
        }
    }

    const std::vector<float> & w(uint32_t il, const std::string & n) const {
        return f.at("blk." + std::to_string(il) + "." + n);
    }

    // Rotates each head by the current position, pairing channel i with i + hd / 2. `pos` moves on
    // only at the end of `step`, so all layers of a token use the same angle.
    vecd rope(vecd v, size_t heads) const {
        const size_t hd = s.hd();
        for (size_t h = 0; h < heads; h++) {
            for (size_t i = 0; i < hd / 2; i++) {
                const double th = (double) pos * std::pow(10000.0, -2.0 * (double) i / (double) hd);
                const double a = v[h * hd + i], b = v[h * hd + i + hd / 2];
                v[h * hd + i] = a * std::cos(th) - b * std::sin(th);
                v[h * hd + i + hd / 2] = a * std::sin(th) + b * std::cos(th);
            }
        }
        return v;
    }

    // One token of the sequence: its logits.
    vecd step(int32_t token) {
        const size_t E = s.n_embd, hd = s.hd(), H = s.n_head, Hkv = s.n_head_kv, C = s.C(), g = H / Hkv;
        const size_t X = s.n_expert, F = s.n_ff_exp, R = s.n_router, vh = hd * Hkv / 2;
        const std::vector<float> & te = f.at("token_embd.weight");
        vecd x(E);
        for (size_t e = 0; e < E; e++) {
            // Here the bias is added before scaling. The residual scales further down do it the
            // other way round and add the bias last.
            x[e] =
                ((double) te[(size_t) token * E + e] + f.at("res_scale_in.bias")[e]) * f.at("res_scale_in.weight")[e];
        }
        // The router state passed from layer to layer within one token. It starts empty for each
        // token, and layer 0 must not read it.
        vecd r;
        for (uint32_t il = 0; il < s.n_layer; il++) {
            zaya_layer_state & L = st[il];
            const vecd xn = ref_rms_norm(x, w(il, "attn_norm.weight"), s.eps);
            const vecd q = mv(w(il, "attn_q.weight"), xn, hd * H);
            const vecd k = mv(w(il, "attn_k.weight"), xn, hd * Hkv);
            const vecd v = mv(w(il, "attn_v.weight"), xn, hd * Hkv);
            vecd qk = q;
            qk.insert(qk.end(), k.begin(), k.end());
            // the two convolutions
            const std::vector<float> & c1 = w(il, "ssm_conv1d.weight");
            const std::vector<float> & b1 = w(il, "ssm_conv1d.bias");
            vecd y_prev(C), y_cur(C);
            // The output for the previous token is computed again from the two stored rows instead
            // of being stored itself. At the first token both rows are zero, so `y_prev` is just
            // the bias.
            for (size_t c = 0; c < C; c++) {
                y_prev[c] = c1[2 * c] * L.qk2[c] + c1[2 * c + 1] * L.qk1[c] + b1[c];
                y_cur[c] = c1[2 * c] * L.qk1[c] + c1[2 * c + 1] * qk[c] + b1[c];
            }
            const std::vector<float> & wg = w(il, "cca_conv_grp.weight");
            const std::vector<float> & bg = w(il, "cca_conv_grp.bias");
            vecd y(C);
            // Each head mixes only its own channels. The first half of the weight applies to the
            // previous token and the second half, offset by all heads, to the current one.
            for (size_t n = 0; n < H + Hkv; n++) {
                for (size_t i = 0; i < hd; i++) {
                    double acc = bg[i + hd * n];
                    for (size_t c = 0; c < hd; c++) {
                        acc += wg[c + hd * (i + hd * n)] * y_prev[c + hd * n];
                        acc += wg[c + hd * (i + hd * (n + (H + Hkv)))] * y_cur[c + hd * n];
                    }
                    y[i + hd * n] = acc;
                }
            }
            // The rows move only after both convolutions have read them, and the older one first;
            // the other order would lose row t - 1.
            L.qk2 = L.qk1;
            L.qk1 = qk;
            // mixing, normalisation, temperature
            vecd qm(hd * H), km(hd * Hkv, 0.0);
            // Each key head is averaged with every query head of its group, and the key takes the
            // mean of those averages. With queries 2 and 4 and key 1, the mixed queries are 1.5
            // and 2.5 and the mixed key is 2.
            for (size_t kk = 0; kk < Hkv; kk++) {
                for (size_t j = 0; j < g; j++) {
                    for (size_t i = 0; i < hd; i++) {
                        const double m = 0.5 * (q[(kk * g + j) * hd + i] + k[kk * hd + i]);
                        qm[(kk * g + j) * hd + i] = m;
                        km[kk * hd + i] += m / (double) g;
                    }
                }
            }
            // Scales each head to a length of the root of hd, about 2.83 for 8 channels; key heads
            // are also multiplied by their temperature. The floor of 1e-6 avoids dividing by zero.
            auto l2 = [&](vecd a, size_t heads, const std::vector<float> * temp) {
                for (size_t h = 0; h < heads; h++) {
                    double ss = 0.0;
                    for (size_t i = 0; i < hd; i++) {
                        ss += a[h * hd + i] * a[h * hd + i];
                    }
                    const double sc = std::sqrt((double) hd) / std::max(std::sqrt(ss), 1e-6) *
                                      (temp != nullptr ? (double) (*temp)[h] : 1.0);
                    for (size_t i = 0; i < hd; i++) {
                        a[h * hd + i] *= sc;
                    }
                }
                return a;
            };
            vecd qq(hd * H), kq(hd * Hkv);
            for (size_t i = 0; i < hd * H; i++) {
                qq[i] = y[i] + qm[i];
            }
            for (size_t i = 0; i < hd * Hkv; i++) {
                kq[i] = y[hd * H + i] + km[i];
            }
            // Rotation follows normalisation. It does not change the length of a head, so the
            // scale set by `l2` stays in effect.
            qq = rope(l2(qq, H, nullptr), H);
            kq = rope(l2(kq, Hkv, &w(il, "cca_temp.weight")), Hkv);
            // The value row joins the first half of this token's values with the second half of
            // the previous token's. With 2 key/value heads of 8 channels, head 0 reads current
            // values and head 1 reads values one token late. The stored half must be used before
            // the next line replaces it.
            vecd vv(v.begin(), v.begin() + (long) vh);
            vv.insert(vv.end(), L.v_half.begin(), L.v_half.end());
            L.v_half.assign(v.begin() + (long) vh, v.end());
            // Added before the attention loop, so that the token also attends to itself.
            L.k.push_back(kq);
            L.v.push_back(vv);
            vecd att(hd * H, 0.0);
            for (size_t h = 0; h < H; h++) {
                const size_t kh = h / g;
                vecd sc(L.k.size());
                for (size_t j = 0; j < L.k.size(); j++) {
                    double d = 0.0;
                    for (size_t i = 0; i < hd; i++) {
                        d += qq[h * hd + i] * L.k[j][kh * hd + i];
                    }
                    sc[j] = d / std::sqrt((double) hd);
                }
                const double mx = *std::max_element(sc.begin(), sc.end());
                double sum = 0.0;
                for (double & e : sc) {
                    e = std::exp(e - mx);
                    sum += e;
                }
                for (size_t j = 0; j < L.k.size(); j++) {
                    for (size_t i = 0; i < hd; i++) {
                        att[h * hd + i] += sc[j] / sum * L.v[j][kh * hd + i];
                    }
                }
            }
            const vecd o = mv(w(il, "attn_output.weight"), att, E);
            vecd hres(E);
            for (size_t e = 0; e < E; e++) {
                hres[e] = o[e] * w(il, "attn_res_scale_hs.weight")[e] +
                          (x[e] * w(il, "attn_resid_scale.weight")[e] + w(il, "attn_resid_scale.bias")[e]);
            }
            const vecd hn = ref_rms_norm(hres, w(il, "ffn_norm.weight"), s.eps);
            // router
            vecd z = mv(w(il, "ffn_gate_inp.weight"), hn, R);
            for (size_t i = 0; i < R; i++) {
                // The state of the previous layer enters through a weight per channel. Layer 0
                // skips the term and does not even look up the weight, which its file may lack.
                z[i] += w(il, "ffn_gate_inp.bias")[i] + (il > 0 ? r[i] * w(il, "ffn_router_eda.weight")[i] : 0.0);
            }
            // Saved after the previous state has been used and before the norm, so the next layer
            // receives the unnormalised sum.
            r = z;
            z = ref_rms_norm(z, w(il, "ffn_router_norm.weight"), s.eps);
            for (const char * fc : {"ffn_router_fc1", "ffn_router_fc2"}) {
                z = mv(w(il, std::string(fc) + ".weight"), z, R);
                for (size_t i = 0; i < R; i++) {
                    z[i] = gelu_erf(z[i] + w(il, std::string(fc) + ".bias")[i]);
                }
            }
            const vecd logit = mv(w(il, "ffn_router_out.weight"), z, X + 1);
            const double mx = *std::max_element(logit.begin(), logit.end());
            vecd p(X + 1);
            double sum = 0.0;
            for (size_t e = 0; e <= X; e++) {
                p[e] = std::exp(logit[e] - mx);
                sum += p[e];
            }
            // The best expert is searched among the first X entries only, by probability plus
            // bias; a tie keeps the lower index. The skip entry takes part in the softmax but not
            // in this search.
            size_t sel = 0;
            for (size_t e = 0; e <= X; e++) {
                p[e] /= sum;
            }
            const std::vector<float> & pb = w(il, "exp_probs_b.bias");
            for (size_t e = 1; e < X; e++) {
                if (p[e] + pb[e] > p[sel] + pb[sel]) {
                    sel = e;
                }
            }
            // Skipping needs a strictly higher biased score than the best expert. On a tie the
            // expert runs.
            const bool keep = p[X] + pb[X] <= p[sel] + pb[sel];
            vecd moe(E, 0.0);
            if (keep) {
                // Experts lie one after another, each 2 * F * E values long. With F 16 and E 32,
                // expert 3 starts at 3072.
                const vecd gu = mv(w(il, "ffn_gate_up_exps.weight"), hn, 2 * F, sel * 2 * F * E);
                vecd a(F);
                for (size_t i = 0; i < F; i++) {
                    a[i] = silu(gu[i]) * gu[F + i];
                }
                moe = mv(w(il, "ffn_down_exps.weight"), a, E, sel * E * F);
                for (double & m : moe) {
                    // The weight is the plain probability, without the bias and without rescaling
                    // over the chosen expert.
                    m *= p[sel];
                }
            }
            for (size_t e = 0; e < E; e++) {
                // With the skip choice `moe` is all zeros, but the residual is still scaled and
                // shifted, so the layer is not an identity.
                x[e] = moe[e] * w(il, "ffn_res_scale_hs.weight")[e] +
                       (hres[e] * w(il, "ffn_resid_scale.weight")[e] + w(il, "ffn_resid_scale.bias")[e]);
            }
        }
        pos++;
        return mv(f.at("output.weight"), ref_rms_norm(x, f.at("output_norm.weight"), s.eps), s.n_vocab);
    }
};

// Runs a fresh reference over the tokens and returns one row of logits per token, in order.
std::vector<vecd> reference_rows(const zaya_spec & s, const arch_fixture & f, const std::vector<int32_t> & tokens) {
    zaya_reference ref(s, f);
    std::vector<vecd> out;
    for (int32_t t : tokens) {
        out.push_back(ref.step(t));
    }
    return out;
}

arch_model_ptr load_zaya(const arch_fixture & f, const model_dir & dir, const std::string & name,
                         std::string * log = nullptr) {
    // The capture must exist before the load starts, as its lines are read afterwards; they are
    // joined without separators, which is enough for searching a message.
    tarn_log_capture quiet;
    arch_model_ptr m = load_arch_fixture(f, dir, name);
    if (log != nullptr) {
        for (const std::string & l : quiet.lines()) {
            *log += l;
        }
    }
    return m;
}

// A context whose micro-batch of 64 takes each test prompt in one piece. The cache is kept in
// 32-bit floats, so storing keys and values adds no loss of precision to the comparison. `names`,
// if given, is written during decoding and must outlive the context.
arch_context_ptr make_ctx(tarn_model * model, uint32_t n_seq_max, arch_name_log * names = nullptr) {
    tarn_context_params p = tarn_context_default_params();
    p.n_ctx = 64 * n_seq_max;
    p.n_batch = 64;
    p.n_ubatch = 64;
    p.n_seq_max = n_seq_max;
    p.n_threads = 4;
    p.n_threads_batch = 4;
    p.type_k = NABLA_TYPE_F32;
    p.type_v = NABLA_TYPE_F32;
    p.flash_attn_type = TARN_FLASH_ATTN_TYPE_DISABLED;
    if (names != nullptr) {
        p.cb_eval = arch_name_log::eval;
        p.cb_eval_user_data = names;
    }
    return arch_context_ptr(tarn_init_from_model(model, p));
}

// Returns null if the context's memory is not a hybrid one, which the caller has to check.
tarn_memory_recurrent * recurrent_of(tarn_context * ctx) {
    auto * hyb = dynamic_cast<tarn_memory_hybrid *>(tarn_get_memory(ctx));
    return hyb != nullptr ? hyb->get_mem_recr() : nullptr;
}

// Copies a tensor out of its backend. The tensor must hold 32-bit floats, as the buffer is sized
// by element count while the copy is sized in bytes.
std::vector<float> tensor_values(const struct nabla_tensor * t) {
    std::vector<float> v((size_t) nabla_nelements(t));
    nabla_backend_tensor_get(t, v.data(), 0, nabla_nbytes(t));
    return v;
}

}   // namespace

// The model equals the reference; the whole prompt, 3 + 4 and token-by-token decoding agree in
// their outputs and leave the same convolution and value-shift states (the reference's).
TEST(ArchZaya1, WholePromptEqualsTokenByToken) {
    model_dir dir;
    const zaya_spec s;
    const arch_fixture f = zaya_file(s);
    std::string log;
    arch_model_ptr m = load_zaya(f, dir, "zaya1", &log);
    ASSERT_NE(m, nullptr) << log;
    // Two rows of 48 channels make 96 values for the convolution state, and half of the 16 value
    // channels make 8 for the value shift.
    EXPECT_EQ(m->hparams.n_embd_r(), 2 * s.C());
    EXPECT_EQ(m->hparams.n_embd_s(), s.hd() * s.n_head_kv / 2);
    const std::vector<vecd> want = reference_rows(s, f, TOKENS);
    const auto got = expect_split_invariant(m.get(), TOKENS, s.n_vocab);
    ASSERT_EQ(got.size(), TOKENS.size());
    EXPECT_LT(max_abs_diff(got, want), 2e-4);

    // Matching logits do not prove matching states, so two further contexts decode the same
    // prompt, one in a single batch and one token by token, and their states are compared
    // directly.
    arch_context_ptr whole = make_ctx(m.get(), 1);
    arch_context_ptr steps = make_ctx(m.get(), 1);
    ASSERT_NE(whole, nullptr);
    ASSERT_NE(steps, nullptr);
    ASSERT_EQ(decode_rows(whole.get(), TOKENS, {}, {TOKENS.size()}, s.n_vocab).size(), TOKENS.size());
    ASSERT_EQ(decode_rows(steps.get(), TOKENS, {}, std::vector<size_t>(TOKENS.size(), 1), s.n_vocab).size(),
              TOKENS.size());
    zaya_reference ref(s, f);
    for (int32_t t : TOKENS) {
        ref.step(t);
    }
    tarn_memory_recurrent * a = recurrent_of(whole.get());
    tarn_memory_recurrent * b = recurrent_of(steps.get());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const size_t C = s.C(), vh = s.hd() * s.n_head_kv / 2;
    for (uint32_t il = 0; il < s.n_layer; il++) {
        SCOPED_TRACE(il);
        const std::vector<float> ra = tensor_values(a->get_r_l((int32_t) il));
        const std::vector<float> sa = tensor_values(a->get_s_l((int32_t) il));
        const std::vector<float> rb = tensor_values(b->get_r_l((int32_t) il));
        const std::vector<float> sb = tensor_values(b->get_s_l((int32_t) il));
        double dr = 0.0, ds = 0.0, dref = 0.0;
        for (size_t c = 0; c < C; c++) {
            dr = std::max(
                {dr, (double) std::fabs(ra[2 * c] - rb[2 * c]), (double) std::fabs(ra[2 * c + 1] - rb[2 * c + 1])});
            // The state is stored channel by channel as a pair, row t - 2 first and row t - 1
            // second. Swapping the two would still pass the comparison between the contexts, but
            // not this one with the reference.
            dref = std::max(
                {dref, std::fabs(ra[2 * c] - ref.st[il].qk2[c]), std::fabs(ra[2 * c + 1] - ref.st[il].qk1[c])});
        }
        for (size_t i = 0; i < vh; i++) {
            ds = std::max(ds, (double) std::fabs(sa[i] - sb[i]));
            dref = std::max(dref, std::fabs(sa[i] - ref.st[il].v_half[i]));
        }
        EXPECT_LT(dr, 1e-5);
        EXPECT_LT(ds, 1e-5);
        // The bound against the reference is looser than the two above, since it compares float
        // results with double ones while those compare two runs of the same model.
        EXPECT_LT(dref, 1e-4);
    }
}

// Two sequences in one micro-batch keep separate states: both equal their own references over a
// first and a second joint batch.
TEST(ArchZaya1, TwoSequencesKeepSeparateStates) {
    model_dir dir;
    const zaya_spec s;
    const arch_fixture f = zaya_file(s);
    arch_model_ptr m = load_zaya(f, dir, "zaya1-two");
    ASSERT_NE(m, nullptr);
    const std::vector<std::vector<int32_t>> seqs = {{4, 22, 9, 31, 0, 57}, {60, 3, 3, 18, 41, 7}};
    arch_context_ptr ctx = make_ctx(m.get(), 2);
    ASSERT_NE(ctx, nullptr);
    // The first call feeds tokens 0 to 3 of both sequences and gives 8 rows; the second feeds
    // tokens 4 and 5 and gives 4. The second only comes out right if the states saved by the first
    // went back to their own sequences.
    const auto first = feed_seqs(ctx.get(), seqs, 0, 4, s.n_vocab);
    const auto second = feed_seqs(ctx.get(), seqs, 4, 6, s.n_vocab);
    ASSERT_EQ(first.size(), 8u);
    ASSERT_EQ(second.size(), 4u);
    for (size_t q = 0; q < 2; q++) {
        SCOPED_TRACE(q);
        const std::vector<vecd> want = reference_rows(s, f, seqs[q]);
        // The rows come grouped by sequence, so sequence 1 has rows 4 to 7 of the first result and
        // rows 2 and 3 of the second.
        std::vector<std::vector<float>> got(first.begin() + (long) (4 * q), first.begin() + (long) (4 * q + 4));
        got.push_back(second[2 * q]);
        got.push_back(second[2 * q + 1]);
        EXPECT_LT(max_abs_diff(got, want), 2e-4);
    }
}

// A layer whose skip choice wins for every token adds no expert output, and the residual path
// still carries the token (the reference with that layer's experts switched off).
TEST(ArchZaya1, SkipChoiceSwitchesExpertsOff) {
    model_dir dir;
    zaya_spec s;
    s.skip_layer = 2;
    const arch_fixture f = zaya_file(s);
    arch_model_ptr m = load_zaya(f, dir, "zaya1-skip");
    ASSERT_NE(m, nullptr);
    arch_name_log names;
    // The number after the dash is the layer. Layer 2 is the one that skips, and layer 1 serves as
    // the counterpart that still uses its experts.
    names.watch = {"router_keep-2", "ffn_moe_out-2", "router_keep-1"};
    arch_context_ptr ctx = make_ctx(m.get(), 1, &names);
    ASSERT_NE(ctx, nullptr);
    const auto got = decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, s.n_vocab);
    ASSERT_EQ(got.size(), TOKENS.size());
    EXPECT_LT(max_abs_diff(got, reference_rows(s, f, TOKENS)), 2e-4);
    ASSERT_EQ(names.values["router_keep-2"].size(), TOKENS.size());
    // One row of `n_embd` values per token, 7 * 32 = 224. Checking the sizes first keeps the loops
    // below from passing on empty lists.
    ASSERT_EQ(names.values["ffn_moe_out-2"].size(), TOKENS.size() * s.n_embd);
    for (float k : names.values["router_keep-2"]) {
        EXPECT_EQ(k, 0.0f);
    }
    for (float v : names.values["ffn_moe_out-2"]) {
        EXPECT_EQ(v, 0.0f);
    }
    // the other layers keep their experts
    const std::vector<float> & k1 = names.values["router_keep-1"];
    // At least one token must keep its expert in layer 1, which shows that the bias acts on its
    // own layer only.
    EXPECT_GT(std::count(k1.begin(), k1.end(), 1.0f), 0);
    // without the skip bias the experts contribute
    zaya_spec plain;
    // Both specs get the same generated weights and differ only in the skip bias of layer 2. A
    // clear difference proves that the experts of that layer matter, so the zeros above are not a
    // coincidence.
    EXPECT_GT(max_abs_diff(got, reference_rows(plain, zaya_file(plain), TOKENS)), 1e-3);
}

// Load rules: layer 0 may lack "ffn_router_eda", later layers need it; the convolution kernel,
// KV head count and used-expert count are checked; 40 layers are "8B.A1B".
TEST(ArchZaya1, LoadRules) {
    model_dir dir;
    struct row {
        const char * name;
        zaya_spec s;
        const char * error;   // null: loads
    };
    // Every variant changes one field, so a refusal can be traced to one rule.
    zaya_spec no_eda0;
    no_eda0.eda0 = false;
    zaya_spec no_eda1;
    no_eda1.drop_eda = 1;
    zaya_spec k3;
    k3.conv_kernel = 3;
    zaya_spec kv4;
    // The whole file is written for 4 key/value heads, with matching tensor shapes, so the head
    // count rule is what must refuse it.
    kv4.n_head_kv = 4;
    zaya_spec used2;
    used2.n_expert_used = 2;
    const row rows[] = {
        {"layer 0 without eda", no_eda0, nullptr},
        {"layer 1 without eda", no_eda1, "blk.1.ffn_router_eda.weight"},
        {"kernel 3", k3, "zaya1: only ssm.conv_kernel == 2 is supported"},
        {"4 kv heads", kv4, "zaya1: only 2 kv heads of equal k/v size and 1 used expert are supported"},
        {"2 used experts", used2, "zaya1: only 2 kv heads of equal k/v size and 1 used expert are supported"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        std::string log;
        arch_model_ptr m = load_zaya(zaya_file(r.s), dir, "zaya1-load", &log);
        if (r.error == nullptr) {
            ASSERT_NE(m, nullptr) << log;
            // Only the first row gets here. It confirms that the optional weight is null for layer
            // 0 and was not replaced by something else.
            EXPECT_EQ(static_cast<const tarn_model_zaya1 *>(m.get())->zw[0].router_eda, nullptr);
            EXPECT_STREQ(tarn_model_type_name(m->type), "?B");
        } else {
            EXPECT_EQ(m, nullptr);
            EXPECT_NE(log.find(r.error), std::string::npos) << log;
        }
    }
    zaya_spec big;
    // The layer count alone decides the name: the small sizes of the other fields stay, yet 40
    // layers are reported under a known size while the 3-layer model above stays "?B".
    big.n_layer = 40;
    std::string log;
    arch_model_ptr m = load_zaya(zaya_file(big), dir, "zaya1-40", &log);
    ASSERT_NE(m, nullptr) << log;
    EXPECT_STREQ(tarn_model_type_name(m->type), "8B.A1B");
}

}   // namespace zaya1_tests
