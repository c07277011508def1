// Architecture tests of the vision family, one section per architecture (or group of them); each
// section says what it checks and keeps its helpers in a namespace of its own.
#include "arch-split-check.h"
#include "models/tarn-arch-base.h"
#include "tarn-log-capture.h"
#include "loader/tarn-model.h"
#include "models/vision/vision.h"
#include "nabla-alloc.h"
#include "nabla-backend.h"

#include <gtest/gtest.h>

#include <array>
#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

using namespace tarn_test;

// chameleon (per-head Q/K layer norms, the post-norm form, image-token columns masked in every
// logits row) and cogvlm (text and visual weight sets, fixed plain rope) against scalar references.
namespace chameleon_cogvlm_tests {

namespace {

using vecd = std::vector<double>;

// Scales v by its own sigmoid: silu(2) is about 1.76 and silu(-2) about -0.24. For very negative v
// the exponential overflows to infinity and the quotient becomes a zero, not a NaN.
double silu(double v) { return v / (1.0 + std::exp(-v)); }

// Weight data is a flat array whose first dimension, the embedding width, runs fastest, so a
// token's row is contiguous: row 3 at width 16 is entries 48 to 63. The row must exist, as nothing
// checks the range. The copy widens to double so the reference computes on in higher precision.
vecd table_row(const std::vector<float> & t, int32_t row, size_t width) {
    return vecd(t.begin() + (long) (row * width), t.begin() + (long) ((row + 1) * width));
}

// Gated feed-forward step shared by the chameleon and cogvlm references. The tensor names are
// passed in because cogvlm picks them by weight set. Gate and up both read the same h, only the
// gate branch goes through silu, and their elementwise product is projected back by down.
vecd swiglu(const arch_fixture & f, const std::string & gate, const std::string & up, const std::string & down,
            const vecd & h) {
    const vecd g = ref_matvec(f.at(gate), h), u = ref_matvec(f.at(up), h);
    vecd m(g.size());
    for (size_t i = 0; i < m.size(); i++) {
        m[i] = silu(g[i]) * u[i];
    }
    return ref_matvec(f.at(down), m);
}

// ---- chameleon ----

struct chameleon_spec {
    // The defaults give heads of width 8 and let two query heads share one key/value head. A
    // vocabulary of 8200 leaves four ordinary columns on either side of the image range: 0 to 3
    // before it and 8196 to 8199 after it.
    uint32_t n_embd = 16, n_head = 2, n_head_kv = 1, n_layer = 2, n_ff = 24, n_vocab = 8200;
    bool swin = false;
    bool qk_bias = true;
    // When false the file has no output matrix, and the reference takes its logits from the token
    // embedding table.
    bool output = true;
    // Epsilon of the RMS norms only; the per-head Q/K layer norms use a constant of their own in
    // head_layer_norm.
    float eps = 1e-5f;
    uint32_t hd() const { return n_embd / n_head; }
};

// Writes the metadata and weights of one small model. The fixture is both saved for the model to
// load and read by ref_chameleon through f.at, so the two sides work on the same numbers. A tensor
// renamed or reshaped here has to be changed in the reference too.
arch_fixture chameleon_file(const chameleon_spec & s) {
    arch_fixture f;
    nabf_writer & w = f.w;
    const std::string a = "chameleon";
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 256);
    w.add_u32(a + ".embedding_length", s.n_embd);
    w.add_u32(a + ".block_count", s.n_layer);
    w.add_u32(a + ".feed_forward_length", s.n_ff);
    w.add_u32(a + ".attention.head_count", s.n_head);
    w.add_u32(a + ".attention.head_count_kv", s.n_head_kv);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", s.eps);
    // The key is written only for the post-norm form, so the pre-norm cases also show that a file
    // without it loads as pre-norm.
    if (s.swin) {
        w.add_bool(a + ".swin_norm", true);
    }
    add_test_vocab(w, s.n_vocab);
    const int64_t E = s.n_embd, hd = s.hd(), G = (int64_t) s.n_head_kv * hd, F = s.n_ff;
    // One over the square root of the input width, 0.25 for a width of 16, keeps a matrix product
    // at about the size of its input, so values neither blow up nor vanish across the layers.
    const float ie = 1.0f / std::sqrt((float) E);
    add_arch_weight(f, "token_embd.weight", {E, s.n_vocab}, 1.0f, 0.0f, 1);
    add_arch_weight(f, "output_norm.weight", {E}, 0.2f, 1.0f, 2);
    if (s.output) {
        add_arch_weight(f, "output.weight", {E, s.n_vocab}, ie, 0.0f, 3);
    }
    for (uint32_t il = 0; il < s.n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        // Layer 0 takes seeds 10 to 22 and layer 1 seeds 40 to 52, clear of 1 to 3 used above.
        // Distinct seeds matter because two tensors with equal contents could be swapped by the
        // model without the comparison noticing.
        const uint32_t seed = 10 + 30 * il;
        add_arch_weight(f, p + "attn_norm.weight", {E}, 0.2f, 1.0f, seed);
        // One column of hd values per head, not one vector shared by the heads. The key norm has
        // as many columns as there are key/value heads, so with the defaults it is half the size
        // of the query norm.
        add_arch_weight(f, p + "attn_q_norm.weight", {hd, (int64_t) s.n_head}, 0.2f, 1.0f, seed + 1);
        add_arch_weight(f, p + "attn_k_norm.weight", {hd, (int64_t) s.n_head_kv}, 0.2f, 1.0f, seed + 2);
        if (s.qk_bias) {
            add_arch_weight(f, p + "attn_q_norm.bias", {hd, (int64_t) s.n_head}, 0.2f, 0.0f, seed + 3);
            add_arch_weight(f, p + "attn_k_norm.bias", {hd, (int64_t) s.n_head_kv}, 0.2f, 0.0f, seed + 4);
        }
        add_arch_weight(f, p + "attn_q.weight", {E, E}, ie, 0.0f, seed + 5);
        add_arch_weight(f, p + "attn_k.weight", {E, G}, ie, 0.0f, seed + 6);
        add_arch_weight(f, p + "attn_v.weight", {E, G}, ie, 0.0f, seed + 7);
        add_arch_weight(f, p + "attn_output.weight", {E, E}, ie, 0.0f, seed + 8);
        add_arch_weight(f, p + "ffn_norm.weight", {E}, 0.2f, 1.0f, seed + 9);
        add_arch_weight(f, p + "ffn_gate.weight", {E, F}, ie, 0.0f, seed + 10);
        add_arch_weight(f, p + "ffn_down.weight", {F, E}, 1.0f / std::sqrt((float) F), 0.0f, seed + 11);
        add_arch_weight(f, p + "ffn_up.weight", {E, F}, ie, 0.0f, seed + 12);
    }
    return f;
}

// Layer norm of head h of v (width hd) with the head's weight and bias columns.
void head_layer_norm(double * v, size_t hd, size_t h, const std::vector<float> & w, const std::vector<float> * b) {
    // v points at the head's own first value, while w and b start at head 0 and are offset by h *
    // hd. The result overwrites v. Variance divides by hd, not hd - 1, so {1, 3} has mean 2 and
    // variance 1 and becomes about {-1, 1} before weight and bias. A null b adds nothing, and a
    // head of equal values comes out as just its bias.
    double mean = 0.0, var = 0.0;
    for (size_t i = 0; i < hd; i++) {
        mean += v[i];
    }
    mean /= (double) hd;
    for (size_t i = 0; i < hd; i++) {
        var += (v[i] - mean) * (v[i] - mean);
    }
    var /= (double) hd;
    for (size_t i = 0; i < hd; i++) {
        v[i] = (v[i] - mean) / std::sqrt(var + 1e-5) * w[h * hd + i] + (b != nullptr ? (*b)[h * hd + i] : 0.0);
    }
}

// Logits per token, image columns already at the lowest float.
std::vector<vecd> ref_chameleon(const chameleon_spec & s, const arch_fixture & f, const std::vector<int32_t> & tokens) {
    // Runs the whole sequence at once, layer by layer, with x holding each token's residual
    // stream. Each layer takes two passes over the tokens: the first makes q, k and v for all of
    // them, the second does attention and feed-forward.
    const size_t n = tokens.size(), E = s.n_embd, hd = s.hd();
    std::vector<int32_t> pos = positions_from(0, n);
    std::vector<vecd> x(n);
    for (size_t t = 0; t < n; t++) {
        x[t] = table_row(f.at("token_embd.weight"), tokens[t], E);
    }
    for (uint32_t il = 0; il < s.n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        // The bias tensors are looked up only when the file was built with them; a null pointer
        // tells head_layer_norm to add zero.
        const std::vector<float> * qb = s.qk_bias ? &f.at(p + "attn_q_norm.bias") : nullptr;
        const std::vector<float> * kb = s.qk_bias ? &f.at(p + "attn_k_norm.bias") : nullptr;
        std::vector<vecd> q(n), k(n), v(n);
        for (size_t t = 0; t < n; t++) {
            // In the post-norm form the projections read the raw residual stream; attn_norm is
            // applied later, to the attention output.
            const vecd h = s.swin ? x[t] : ref_rms_norm(x[t], f.at(p + "attn_norm.weight"), s.eps);
            q[t] = ref_matvec(f.at(p + "attn_q.weight"), h);
            k[t] = ref_matvec(f.at(p + "attn_k.weight"), h);
            v[t] = ref_matvec(f.at(p + "attn_v.weight"), h);
            // Each head is normed first and rotated after. The order cannot be swapped:
            // subtracting the mean and scaling by per-element weights does not commute with
            // rotating pairs of values. Values v get neither step.
            for (size_t hh = 0; hh < s.n_head; hh++) {
                head_layer_norm(&q[t][hh * hd], hd, hh, f.at(p + "attn_q_norm.weight"), qb);
                ref_rope(&q[t][hh * hd], hd, pos[t], 10000.0, false);
            }
            for (size_t hh = 0; hh < s.n_head_kv; hh++) {
                head_layer_norm(&k[t][hh * hd], hd, hh, f.at(p + "attn_k_norm.weight"), kb);
                ref_rope(&k[t][hh * hd], hd, pos[t], 10000.0, false);
            }
        }
        // This pass overwrites x[t] in place. That is sound only because q, k and v were all
        // computed from the old x in the pass before; merging the two loops would mix layers.
        for (size_t t = 0; t < n; t++) {
            const vecd att =
                ref_gqa_attention(q, k, v, pos, t, s.n_head, s.n_head_kv, hd, hd, 1.0 / std::sqrt((double) hd));
            vecd o = ref_matvec(f.at(p + "attn_output.weight"), att);
            // The same attn_norm tensor that precedes attention in the pre-norm form acts on its
            // output here, before the residual is added.
            if (s.swin) {
                o = ref_rms_norm(o, f.at(p + "attn_norm.weight"), s.eps);
            }
            vecd ffn_inp(E);
            for (size_t i = 0; i < E; i++) {
                ffn_inp[i] = o[i] + x[t][i];
            }
            // the post-norm form feeds the normed attention output, not the residual sum
            const vecd fin = s.swin ? o : ref_rms_norm(ffn_inp, f.at(p + "ffn_norm.weight"), s.eps);
            vecd y = swiglu(f, p + "ffn_gate.weight", p + "ffn_up.weight", p + "ffn_down.weight", fin);
            // The feed-forward output is normed as well, so in this form ffn_norm follows the
            // block instead of leading it.
            if (s.swin) {
                y = ref_rms_norm(y, f.at(p + "ffn_norm.weight"), s.eps);
            }
            for (size_t i = 0; i < E; i++) {
                x[t][i] = y[i] + ffn_inp[i];
            }
        }
    }
    const std::vector<float> & out = s.output ? f.at("output.weight") : f.at("token_embd.weight");
    std::vector<vecd> logits;
    for (size_t t = 0; t < n; t++) {
        vecd l = ref_matvec(out, ref_rms_norm(x[t], f.at("output_norm.weight"), s.eps));
        // The range covers columns 4 to 8195. Because the fill value is finite and fits a float
        // exactly, a correctly masked column differs from the model's by 0, where an infinity
        // would give NaN on subtraction.
        for (size_t c = 4; c < 4 + 8192; c++) {
            l[c] = -FLT_MAX;
        }
        logits.push_back(l);
    }
    return logits;
}

// Ids 17, 8 and 22 lie inside the image range, which is fine as input because only output columns
// are masked. Id 8199 is the last one of the default vocabulary.
const std::vector<int32_t> TOKENS = {3, 17, 8, 8199, 1, 22};

}   // namespace

// Pre- and post-norm forms, with and without the Q/K norm biases and the output matrix: every
// output row equals the reference, whose columns 4 .. 8195 hold exactly the lowest finite float
// while columns 0 .. 3 and 8196 on keep their values; split-invariant.
TEST(ArchChameleon, ReferenceAndImageColumnsOfEveryRow) {
    model_dir dir;
    struct row {
        const char * name;
        bool swin, qk_bias, output;
    };
    // The third row drops the biases and the output matrix together, so both optional groups of
    // tensors are absent from one file.
    const row rows[] = {
        {"pre-norm", false, true, true}, {"swin", true, true, true}, {"no-bias-tied", false, false, false}};
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        chameleon_spec s;
        s.swin = r.swin;
        s.qk_bias = r.qk_bias;
        s.output = r.output;
        const arch_fixture f = chameleon_file(s);
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, std::string("chameleon-") + r.name);
        ASSERT_NE(model, nullptr);
        // The reference sees the full sequence and returns one row per token, which is why the
        // size check comes before the rows are compared.
        const std::vector<vecd> want = ref_chameleon(s, f, TOKENS);
        const auto got = expect_split_invariant(model.get(), TOKENS, s.n_vocab);
        ASSERT_EQ(got.size(), TOKENS.size());
        EXPECT_LT(max_abs_diff(got, want), 1e-4);
        for (size_t t = 0; t < got.size(); t++) {
            for (size_t c = 0; c < s.n_vocab; c++) {
                // Columns 3 and 8196 must hold ordinary logits while 4 and 8195 must be masked, so
                // an offset wrong by one column fails at either end. The exact comparison leaves
                // no room for a value that is merely very low.
                const bool img = c >= 4 && c < 4 + 8192;
                if (img) {
                    ASSERT_EQ(got[t][c], -FLT_MAX) << t << " " << c;
                } else {
                    ASSERT_GT(got[t][c], -1e3f) << t << " " << c;
                }
            }
        }
        // the post-norm form has no norm before the attention
        arch_name_log log;
        // A second context is made just to record node names during a decode. The log is declared
        // before it and is therefore destroyed after it, so the options the context was given stay
        // valid for its whole life. The name can be queried only after the decode has run the
        // graph.
        arch_context_ptr ctx = make_arch_context(model.get(), log.options());
        ASSERT_NE(ctx, nullptr);
        ASSERT_FALSE(decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, s.n_vocab).empty());
        EXPECT_EQ(log.saw("attn_norm-0"), !r.swin);
    }
}

// A vocabulary without room for the 8192 image columns after the first 4 is refused at load.
TEST(ArchChameleon, SmallVocabularyRefused) {
    model_dir dir;
    chameleon_spec s;
    // One too few: the last image column is 8195, which needs a vocabulary of 8196.
    s.n_vocab = 8195;
    std::string log;
    EXPECT_EQ(load_arch_fixture_quiet(chameleon_file(s), dir, "chameleon-small", &log), nullptr);
    EXPECT_NE(log.find("chameleon: the vocabulary must hold at least 8196 tokens"), std::string::npos) << log;
    // The smallest size accepted. The image range now ends at the last column, so only columns 0
    // to 3 keep their values, and input id 8195 is the last valid one.
    s.n_vocab = 8196;
    arch_model_ptr model = load_arch_fixture_quiet(chameleon_file(s), dir, "chameleon-exact");
    ASSERT_NE(model, nullptr);
    const std::vector<int32_t> toks = {3, 8195, 2, 9};
    // The fixture is built a second time for the reference; this works because the weights depend
    // only on the spec and the fixed seeds.
    EXPECT_LT(
        max_abs_diff(expect_split_invariant(model.get(), toks, s.n_vocab), ref_chameleon(s, chameleon_file(s), toks)),
        1e-4);
}

// ---- cogvlm ----

namespace {

// Two heads of width 8, each with its own key/value head, so there is no head sharing as in
// chameleon_spec.
struct cogvlm_spec {
    uint32_t n_embd = 16, n_head = 2, n_layer = 2, n_ff = 24, n_vocab = 32;
    float eps = 1e-5f;
    uint32_t hd() const { return n_embd / n_head; }
};

// The file's own rope base and factors are ones the model must ignore.
arch_fixture cogvlm_file(const cogvlm_spec & s) {
    arch_fixture f;
    nabf_writer & w = f.w;
    const std::string a = "cogvlm";
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 256);
    w.add_u32(a + ".embedding_length", s.n_embd);
    w.add_u32(a + ".block_count", s.n_layer);
    w.add_u32(a + ".feed_forward_length", s.n_ff);
    w.add_u32(a + ".attention.head_count", s.n_head);
    w.add_u32(a + ".attention.head_count_kv", s.n_head);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", s.eps);
    // The reference rotates with 10000. Were this value honoured, the logits would move away from
    // it.
    w.add_f32(a + ".rope.freq_base", 50000.0f);
    add_test_vocab(w, s.n_vocab);
    const int64_t E = s.n_embd, F = s.n_ff;
    const float ie = 1.0f / std::sqrt((float) E);
    add_arch_weight(f, "token_embd.weight", {E, s.n_vocab}, 1.0f, 0.0f, 1);
    add_arch_weight(f, "output_norm.weight", {E}, 0.2f, 1.0f, 2);
    add_arch_weight(f, "output.weight", {E, s.n_vocab}, ie, 0.0f, 3);
    // One factor per rotated pair, four for a head of 8, centred on 3 rather than 1 so that
    // applying them would visibly change the angles.
    add_arch_weight(f, "rope_freqs.weight", {(int64_t) s.hd() / 2}, 1.0f, 3.0f, 4);
    for (uint32_t il = 0; il < s.n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        const uint32_t seed = 10 + 30 * il;
        // The two norms sit outside the loop over weight sets: text and visual rows share them,
        // and only the projections and feed-forward matrices come in two versions.
        add_arch_weight(f, p + "attn_norm.weight", {E}, 0.2f, 1.0f, seed);
        add_arch_weight(f, p + "ffn_norm.weight", {E}, 0.2f, 1.0f, seed + 1);
        // The prefix is added to the attention names but replaces the one of the feed-forward
        // names: attn_qkv becomes vis_attn_qkv, while ffn_gate becomes vis_gate. In layer 0 the
        // text set uses seeds 12 to 16 and the visual set 22 to 26, so the sets hold different
        // numbers.
        for (int set = 0; set < 2; set++) {
            const std::string v = set == 0 ? "" : "vis_";
            const uint32_t sd = seed + 2 + 10 * (uint32_t) set;
            // Query, key and value come from a single matrix with 3 * E outputs; ref_cogvlm cuts
            // its result apart in that order.
            add_arch_weight(f, p + v + "attn_qkv.weight", {E, 3 * E}, ie, 0.0f, sd);
            add_arch_weight(f, p + v + "attn_output.weight", {E, E}, ie, 0.0f, sd + 1);
            const std::string g = set == 0 ? "ffn_" : "vis_";
            add_arch_weight(f, p + g + "gate.weight", {E, F}, ie, 0.0f, sd + 2);
            add_arch_weight(f, p + g + "up.weight", {E, F}, ie, 0.0f, sd + 3);
            add_arch_weight(f, p + g + "down.weight", {F, E}, 1.0f / std::sqrt((float) F), 0.0f, sd + 4);
        }
    }
    return f;
}

// The model over input rows x with the text (vis false) or visual weight set; logits per row.
std::vector<vecd> ref_cogvlm(const cogvlm_spec & s, const arch_fixture & f, std::vector<vecd> x, bool vis) {
    // Takes input rows instead of token ids so that one function covers both embedded tokens and
    // image rows. x is passed by value because each layer updates it in place, and the caller
    // reuses its rows for the other weight set.
    const size_t n = x.size(), E = s.n_embd, hd = s.hd();
    const std::vector<int32_t> pos = positions_from(0, n);
    const std::string a = vis ? "vis_" : "", g = vis ? "vis_" : "ffn_";
    for (uint32_t il = 0; il < s.n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        std::vector<vecd> q(n), k(n), v(n);
        for (size_t t = 0; t < n; t++) {
            const vecd qkv =
                ref_matvec(f.at(p + a + "attn_qkv.weight"), ref_rms_norm(x[t], f.at(p + "attn_norm.weight"), s.eps));
            // With E = 16 the 48 outputs split into q at 0 to 15, k at 16 to 31 and v at 32 to 47.
            q[t] = vecd(qkv.begin(), qkv.begin() + (long) E);
            k[t] = vecd(qkv.begin() + (long) E, qkv.begin() + (long) (2 * E));
            v[t] = vecd(qkv.begin() + (long) (2 * E), qkv.end());
            for (size_t hh = 0; hh < s.n_head; hh++) {
                // The base is a constant here, independent of the file's 50000 and of whatever the
                // context asks for. Only q and k are rotated.
                ref_rope(&q[t][hh * hd], hd, pos[t], 10000.0, true);
                ref_rope(&k[t][hh * hd], hd, pos[t], 10000.0, true);
            }
        }
        // As in ref_chameleon, x[t] may be overwritten here because the q, k and v of all tokens
        // were taken from it beforehand.
        for (size_t t = 0; t < n; t++) {
            const vecd att =
                ref_gqa_attention(q, k, v, pos, t, s.n_head, s.n_head, hd, hd, 1.0 / std::sqrt((double) hd));
            const vecd o = ref_matvec(f.at(p + a + "attn_output.weight"), att);
            vecd ffn_inp(E);
            for (size_t i = 0; i < E; i++) {
                ffn_inp[i] = o[i] + x[t][i];
            }
            const vecd y = swiglu(f, p + g + "gate.weight", p + g + "up.weight", p + g + "down.weight",
                                  ref_rms_norm(ffn_inp, f.at(p + "ffn_norm.weight"), s.eps));
            for (size_t i = 0; i < E; i++) {
                x[t][i] = y[i] + ffn_inp[i];
            }
        }
    }
    std::vector<vecd> logits;
    for (size_t t = 0; t < n; t++) {
        logits.push_back(ref_matvec(f.at("output.weight"), ref_rms_norm(x[t], f.at("output_norm.weight"), s.eps)));
    }
    return logits;
}

// A context whose rope settings differ from the plain base-10000 rotation.
arch_context_ptr cogvlm_context(tarn_model * model, bool odd_rope) {
    // Batch and micro-batch of 64 hold each of these short inputs whole. Caching keys and values
    // as F32 avoids half-precision rounding, which would eat into the 1e-4 tolerance against the
    // double reference.
    tarn_context_params p = tarn_context_default_params();
    p.n_ctx = 64;
    p.n_batch = 64;
    p.n_ubatch = 64;
    p.n_seq_max = 1;
    p.n_threads = 4;
    p.n_threads_batch = 4;
    p.type_k = NABLA_TYPE_F32;
    p.type_v = NABLA_TYPE_F32;
    p.flash_attn_type = TARN_FLASH_ATTN_TYPE_DISABLED;
    // Base, scale and YaRN are all changed at once, so a graph that took its rotation from the
    // context in any of these ways would miss the reference.
    if (odd_rope) {
        p.rope_freq_base = 500.0f;
        p.rope_freq_scale = 0.5f;
        p.yarn_ext_factor = 1.0f;
    }
    return arch_context_ptr(tarn_init_from_model(model, p));
}

// Rows decoded as one batch of embeddings (every row an output); empty when the decode fails.
std::vector<std::vector<float>> decode_embd(tarn_context * ctx, const std::vector<std::vector<float>> & rows,
                                            size_t width) {
    // width is the length of a logits row, the vocabulary size, and not the width of the input
    // rows. Row i goes into sequence 0 at position i, matching the positions ref_cogvlm counts
    // from 0.
    arch_batch_ptr b(tarn_batch_ext_init(ctx));
    for (size_t i = 0; i < rows.size(); i++) {
        const int32_t idx = tarn_batch_ext_add_embd(b.get(), 0, {rows[i].data(), 1, rows[i].size()});
        const tarn_pos p = (tarn_pos) i;
        if (idx < 0 || !tarn_batch_ext_set_pos_multi(b.get(), idx, &p)) {
            return {};
        }
        tarn_batch_ext_set_output(b.get(), idx, true);
    }
    // Logits can be read only after this succeeds; a nonzero result returns the empty vector.
    if (tarn_process(ctx, 1, b.get()) != 0) {
        return {};
    }
    std::vector<std::vector<float>> out;
    for (size_t i = 0; i < rows.size(); i++) {
        // Every entry was marked as output, so each batch index has a row. The values are copied
        // out, which lets the result outlive the context.
        const float * r = tarn_get_logits_ith(ctx, (int32_t) i);
        if (r == nullptr) {
            return {};
        }
        out.emplace_back(r, r + width);
    }
    return out;
}

}   // namespace

// Token ids run the text weights and image embeddings the visual ones (the other set's reference
// is far off); a context asking for another rope base, scale and YaRN changes nothing; the
// file's rope base and factors are ignored too.
TEST(ArchCogvlm, WeightSetsAndFixedRope) {
    model_dir dir;
    cogvlm_spec s;
    const arch_fixture f = cogvlm_file(s);
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "cogvlm");
    ASSERT_NE(model, nullptr);
    const std::vector<int32_t> toks = {3, 17, 8, 30, 1};
    // The embedding lookup is done by hand, because ref_cogvlm starts from rows.
    std::vector<vecd> tok_rows;
    for (int32_t t : toks) {
        tok_rows.push_back(table_row(f.at("token_embd.weight"), t, s.n_embd));
    }
    std::vector<std::vector<float>> img(4);
    std::vector<vecd> img_rows;
    for (size_t i = 0; i < img.size(); i++) {
        for (size_t j = 0; j < s.n_embd; j++) {
            // A sine of the running index gives repeatable values between -1 and 1, and the four
            // rows all differ.
            img[i].push_back(std::sin(0.7f * (float) (i * s.n_embd + j)));
        }
        img_rows.emplace_back(img[i].begin(), img[i].end());
    }
    // Both passes compare with the same references, so matching in both means the context's rope
    // settings had no effect.
    for (bool odd_rope : {false, true}) {
        SCOPED_TRACE(odd_rope ? "context rope settings" : "default context");
        {
            // Text and image each get a fresh context: both inputs start at position 0 in sequence
            // 0, and leftovers of one in the cache would enter the other's attention.
            arch_context_ptr ctx = cogvlm_context(model.get(), odd_rope);
            ASSERT_NE(ctx, nullptr);
            const auto got = decode_rows(ctx.get(), toks, {}, {toks.size()}, s.n_vocab);
            EXPECT_LT(max_abs_diff(got, ref_cogvlm(s, f, tok_rows, false)), 1e-4);
            // The bound is a hundred times the matching tolerance, so the check above cannot pass
            // merely because the two weight sets give similar logits.
            EXPECT_GT(max_abs_diff(got, ref_cogvlm(s, f, tok_rows, true)), 1e-2);
        }
        {
            arch_context_ptr ctx = cogvlm_context(model.get(), odd_rope);
            ASSERT_NE(ctx, nullptr);
            const auto got = decode_embd(ctx.get(), img, s.n_vocab);
            EXPECT_LT(max_abs_diff(got, ref_cogvlm(s, f, img_rows, true)), 1e-4);
            EXPECT_GT(max_abs_diff(got, ref_cogvlm(s, f, img_rows, false)), 1e-2);
        }
    }
    // Only the layer count changes; with a width of just 16 the model still has to report the 13B
    // type.
    s.n_layer = 32;
    arch_model_ptr big = load_arch_fixture_quiet(cogvlm_file(s), dir, "cogvlm-32");
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->type, tarn_model_type_code("13B"));
}

// Only the last token marked as output: one logits row, the last token's.
TEST(ArchCogvlm, LastTokenOnly) {
    model_dir dir;
    cogvlm_spec s;
    const arch_fixture f = cogvlm_file(s);
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "cogvlm-last");
    ASSERT_NE(model, nullptr);
    arch_context_ptr ctx = cogvlm_context(model.get(), false);
    ASSERT_NE(ctx, nullptr);
    const std::vector<int32_t> toks = {3, 17, 8, 30};
    arch_batch_ptr b(tarn_batch_ext_init(ctx.get()));
    std::vector<vecd> rows;
    for (size_t i = 0; i < toks.size(); i++) {
        const int32_t idx = tarn_batch_ext_add_token(b.get(), 0, toks[i]);
        const tarn_pos p = (tarn_pos) i;
        tarn_batch_ext_set_pos_multi(b.get(), idx, &p);
        // True for index 3 alone; the three earlier tokens are still processed, since the last one
        // attends to them.
        tarn_batch_ext_set_output(b.get(), idx, i + 1 == toks.size());
        rows.push_back(table_row(f.at("token_embd.weight"), toks[i], s.n_embd));
    }
    ASSERT_EQ(tarn_process(ctx.get(), 1, b.get()), 0);
    // The argument is the token's index in the batch, 3, not its place among the outputs, which
    // would be 0.
    const float * row = tarn_get_logits_ith(ctx.get(), (int32_t) toks.size() - 1);
    ASSERT_NE(row, nullptr);
    // The reference computes all four rows and only the last is compared, with the text weights
    // because the input was token ids.
    EXPECT_LT(max_abs_diff({std::vector<float>(row, row + s.n_vocab)}, {ref_cogvlm(s, f, rows, false).back()}), 1e-4);
}

}   // namespace chameleon_cogvlm_tests

// sensenova_u1: three rotary sections per head (temporal half with the context's base, height and
// width quarters with the spatial base), each half of a head RMS-normed on its own before the
// rotation, against a scalar reference for text and for embedding rows with spatial positions;
// batch splits; the position input's writes; the head-size rules.
namespace sensenova_u1_tests {

namespace {

using vecd = std::vector<double>;

// Head width is a setting of its own here and not derived from n_embd. With the default 16 a head
// splits into a temporal window of 8 and two spatial windows of 4.
struct snu_spec {
    uint32_t n_embd = 32;
    uint32_t n_head = 2;
    uint32_t n_head_kv = 1;
    uint32_t head_dim = 16;
    // Zero means the value size equals head_dim. HeadSizeRules sets it to produce a file that must
    // be refused.
    uint32_t value_length = 0;   // written (unequal) when nonzero
    uint32_t n_layer = 2;
    uint32_t n_ff = 24;
    uint32_t n_vocab = 32;
    // Far from the temporal base of 10000, so using one base for the wrong window changes the
    // result.
    float base_spatial = 300.0f;
    float eps = 1e-5f;
};

// Like the other builders, the fixture serves as the model's file and as the reference's weights.
// Only the spatial rope base is written; the temporal one is left out, and the reference uses
// 10000 for it.
arch_fixture snu_file(const snu_spec & s) {
    arch_fixture f;
    nabf_writer & w = f.w;
    const std::string a = "sensenova_u1";
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 256);
    w.add_u32(a + ".embedding_length", s.n_embd);
    w.add_u32(a + ".block_count", s.n_layer);
    w.add_u32(a + ".feed_forward_length", s.n_ff);
    w.add_u32(a + ".attention.head_count", s.n_head);
    w.add_u32(a + ".attention.head_count_kv", s.n_head_kv);
    w.add_u32(a + ".attention.key_length", s.head_dim);
    w.add_u32(a + ".attention.value_length", s.value_length != 0 ? s.value_length : s.head_dim);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", s.eps);
    w.add_f32(a + ".rope.freq_base_spatial", s.base_spatial);
    add_test_vocab(w, s.n_vocab);
    const int64_t E = s.n_embd, hd = s.head_dim, nh = s.n_head, nkv = s.n_head_kv, F = s.n_ff;
    const float ie = 1.0f / std::sqrt((float) E);
    add_arch_weight(f, "token_embd.weight", {E, s.n_vocab}, 1.0f, 0.0f, 1);
    add_arch_weight(f, "output_norm.weight", {E}, 0.25f, 1.0f, 2);
    add_arch_weight(f, "output.weight", {E, s.n_vocab}, ie, 0.0f, 3);
    for (uint32_t il = 0; il < s.n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        const uint32_t seed = 10 + 20 * il;
        add_arch_weight(f, p + "attn_norm.weight", {E}, 0.25f, 1.0f, seed);
        // Projection sizes follow nh * hd and nkv * hd instead of E, so the file stays consistent
        // when a test changes the head width.
        add_arch_weight(f, p + "attn_q.weight", {E, nh * hd}, ie, 0.0f, seed + 1);
        add_arch_weight(f, p + "attn_k.weight", {E, nkv * hd}, ie, 0.0f, seed + 2);
        add_arch_weight(f, p + "attn_v.weight", {E, nkv * (s.value_length != 0 ? s.value_length : hd)}, ie, 0.0f,
                        seed + 3);
        add_arch_weight(f, p + "attn_output.weight", {nh * hd, E}, 1.0f / std::sqrt((float) (nh * hd)), 0.0f, seed + 4);
        // A single vector of hd values shared by all heads, unlike chameleon's column per head.
        // Its first half scales the temporal part of a head and its second half the spatial part.
        add_arch_weight(f, p + "attn_k_norm.weight", {hd}, 0.25f, 1.0f, seed + 5);
        add_arch_weight(f, p + "attn_q_norm.weight", {hd}, 0.25f, 1.0f, seed + 6);
        add_arch_weight(f, p + "ffn_norm.weight", {E}, 0.25f, 1.0f, seed + 7);
        add_arch_weight(f, p + "ffn_gate.weight", {E, F}, ie, 0.0f, seed + 8);
        add_arch_weight(f, p + "ffn_down.weight", {F, E}, 1.0f / std::sqrt((float) F), 0.0f, seed + 9);
        add_arch_weight(f, p + "ffn_up.weight", {E, F}, ie, 0.0f, seed + 10);
    }
    return f;
}

double silu(double v) { return v / (1.0 + std::exp(-v)); }

// Each half of each head normed with its half of w, then the three rotary windows.
void norm_and_rope(vecd & x, size_t heads, size_t n, const std::vector<float> & w, const int32_t * p, double base_t,
                   double base_s, double eps) {
    // x holds the heads back to back, n values each, and is changed in place. For n = 16 the
    // halves are 0 to 7 and 8 to 15. Each is divided by its own RMS, so a large temporal half
    // cannot shrink the spatial one, as a norm over the whole head would.
    for (size_t h = 0; h < heads; h++) {
        double * v = &x[h * n];
        for (size_t half = 0; half < 2; half++) {
            const vecd part(v + half * n / 2, v + (half + 1) * n / 2);
            const vecd r = ref_rms_norm(
                part, std::vector<float>(w.begin() + (long) (half * n / 2), w.begin() + (long) ((half + 1) * n / 2)),
                eps);
            std::copy(r.begin(), r.end(), v + half * n / 2);
        }
        // p is {t, h, w}. For n = 16 values 0 to 7 turn by t, 8 to 11 by h and 12 to 15 by w. This
        // has to follow the norm, whose per-element weights do not commute with a rotation. A
        // position of 0 turns nothing, so for text the spatial half is only normed.
        ref_rope(v, n / 2, p[0], base_t, true);
        ref_rope(v + n / 2, n / 4, p[1], base_s, true);
        ref_rope(v + n / 2 + n / 4, n / 4, p[2], base_s, true);
    }
}

// The model over rows x (token rows or given embeddings) with per-row positions {t, h, w}.
std::vector<vecd> ref_snu(const snu_spec & s, const arch_fixture & f, std::vector<vecd> x,
                          const std::vector<std::array<int32_t, 3>> & pos) {
    // Same two-pass layer structure as the other references: all q, k and v first, then the
    // in-place update of x.
    const size_t n = x.size(), E = s.n_embd, hd = s.head_dim, nh = s.n_head, nkv = s.n_head_kv;
    // Attention is given the temporal positions alone; height and width act only through the
    // rotation of q and k.
    std::vector<int32_t> tpos(n);
    for (size_t t = 0; t < n; t++) {
        tpos[t] = pos[t][0];
    }
    for (uint32_t il = 0; il < s.n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        std::vector<vecd> q(n), k(n), v(n);
        for (size_t t = 0; t < n; t++) {
            const vecd u = ref_rms_norm(x[t], f.at(p + "attn_norm.weight"), s.eps);
            q[t] = ref_matvec(f.at(p + "attn_q.weight"), u);
            k[t] = ref_matvec(f.at(p + "attn_k.weight"), u);
            v[t] = ref_matvec(f.at(p + "attn_v.weight"), u);
            // Queries and keys go through the same norm and rotation but with different weights
            // and head counts; the values v stay as projected.
            norm_and_rope(q[t], nh, hd, f.at(p + "attn_q_norm.weight"), pos[t].data(), 10000.0, s.base_spatial, s.eps);
            norm_and_rope(k[t], nkv, hd, f.at(p + "attn_k_norm.weight"), pos[t].data(), 10000.0, s.base_spatial, s.eps);
        }
        for (size_t t = 0; t < n; t++) {
            const vecd att = ref_gqa_attention(q, k, v, tpos, t, nh, nkv, hd, hd, 1.0 / std::sqrt((double) hd));
            const vecd o = ref_matvec(f.at(p + "attn_output.weight"), att);
            vecd ffn_inp(E);
            for (size_t i = 0; i < E; i++) {
                ffn_inp[i] = o[i] + x[t][i];
            }
            const vecd h = ref_rms_norm(ffn_inp, f.at(p + "ffn_norm.weight"), s.eps);
            const vecd g = ref_matvec(f.at(p + "ffn_gate.weight"), h);
            const vecd u = ref_matvec(f.at(p + "ffn_up.weight"), h);
            vecd a(g.size());
            for (size_t i = 0; i < a.size(); i++) {
                a[i] = silu(g[i]) * u[i];
            }
            const vecd y = ref_matvec(f.at(p + "ffn_down.weight"), a);
            for (size_t i = 0; i < E; i++) {
                x[t][i] = y[i] + ffn_inp[i];
            }
        }
    }
    std::vector<vecd> logits;
    for (size_t t = 0; t < n; t++) {
        logits.push_back(ref_matvec(f.at("output.weight"), ref_rms_norm(x[t], f.at("output_norm.weight"), s.eps)));
    }
    return logits;
}

// Six tokens, so the same rows can also be laid out as the 2 x 3 grid below.
const std::vector<int32_t> TOKENS = {3, 17, 8, 30, 1, 22};

}   // namespace

// Text (spatial sections 0) is split-invariant and equals the reference; embedding rows with
// their own temporal, height and width positions equal it too, for a head of 16 (windows 8 at 0,
// 4 at 8, 4 at 12) and of 128 (64 at 0, 32 at 64, 32 at 96).
TEST(ArchSensenovaU1, TextAndSpatialEmbeddingsAgainstReference) {
    real_kv_cache_class kv_class;
    model_dir dir;
    for (uint32_t hd : {16u, 128u}) {
        SCOPED_TRACE(hd);
        snu_spec s;
        // Width and head count change together so that heads times head width equals n_embd in
        // both cases: 2 * 16 = 32 and 1 * 128 = 128.
        s.head_dim = hd;
        s.n_embd = hd == 128 ? 128 : 32;
        s.n_head = hd == 128 ? 1 : 2;
        const arch_fixture f = snu_file(s);
        tarn_log_capture quiet;
        arch_model_ptr model = load_arch_fixture(f, dir, "sensenova-u1-" + std::to_string(hd));
        ASSERT_NE(model, nullptr);
        // Four positions per embedding row although only three are used for rotation; the batch
        // below must supply all four.
        EXPECT_EQ(model->hparams.n_pos_per_embd(), 4u);
        std::vector<vecd> rows;
        std::vector<std::array<int32_t, 3>> text_pos;
        const std::vector<float> & te = f.at("token_embd.weight");
        for (size_t t = 0; t < TOKENS.size(); t++) {
            rows.emplace_back(te.begin() + (long) (TOKENS[t] * s.n_embd),
                              te.begin() + (long) ((TOKENS[t] + 1) * s.n_embd));
            // Text advances in time only, with height and width at 0.
            text_pos.push_back({(int32_t) t, 0, 0});
        }
        const auto got = expect_split_invariant(model.get(), TOKENS, s.n_vocab);
        EXPECT_LT(max_abs_diff(got, ref_snu(s, f, rows, text_pos)), 1e-4);

        // embedding rows of a 2 x 3 grid at temporal position 0..5
        std::vector<std::array<int32_t, 3>> grid;
        std::vector<std::vector<float>> embd;
        for (size_t t = 0; t < TOKENS.size(); t++) {
            // Entry t = 4 becomes {4, 2, 3}: 4 / 3 + 1 and 4 % 3 + 2. The offsets keep every
            // height and width above 0, so both spatial windows are really rotated for each row.
            grid.push_back({(int32_t) t, (int32_t) (t / 3) + 1, (int32_t) (t % 3) + 2});
            embd.emplace_back(rows[t].begin(), rows[t].end());
            for (float & e : embd.back()) {
                // Halving makes these inputs different from the token rows; the reference is later
                // fed the same halved values, taken from embd.
                e *= 0.5f;
            }
        }
        // A new context starts with an empty cache, as the grid rows reuse temporal positions 0 to
        // 5 in sequence 0.
        arch_context_ptr ctx = make_arch_context(model.get());
        ASSERT_NE(ctx, nullptr);
        arch_batch_ptr b(tarn_batch_ext_init(ctx.get()));
        for (size_t t = 0; t < embd.size(); t++) {
            const int32_t idx = tarn_batch_ext_add_embd(b.get(), 0, {embd[t].data(), 1, embd[t].size()});
            ASSERT_GE(idx, 0);
            // Order is temporal, height, width, then a fourth value that the reference does not
            // use.
            const tarn_pos p4[4] = {grid[t][0], grid[t][1], grid[t][2], 0};
            ASSERT_TRUE(tarn_batch_ext_set_pos_multi(b.get(), idx, p4));
            tarn_batch_ext_set_output(b.get(), idx, true);
        }
        ASSERT_EQ(tarn_process(ctx.get(), 1, b.get()), 0);
        std::vector<std::vector<float>> out;
        for (size_t t = 0; t < embd.size(); t++) {
            const float * r = tarn_get_logits_ith(ctx.get(), (int32_t) t);
            ASSERT_NE(r, nullptr);
            out.emplace_back(r, r + s.n_vocab);
        }
        std::vector<vecd> embd_d;
        for (const auto & e : embd) {
            embd_d.emplace_back(e.begin(), e.end());
        }
        EXPECT_LT(max_abs_diff(out, ref_snu(s, f, embd_d, grid)), 1e-4);
        // the spatial sections are read: the same rows at text positions differ
        EXPECT_GT(max_abs_diff(out, ref_snu(s, f, embd_d, text_pos)), 1e-3);
    }
}

// The position input: text at 7, 8, 9 writes 7, 8, 9 and nine zeros; embedding rows keep their
// 4 x n_tokens values; a micro-batch without positions leaves the tensor unwritten.
TEST(ArchSensenovaU1, PositionInputWrites) {
    // The context has room for a few tensor headers and allocates no data itself. The tensor is
    // therefore created first, and the backend buffer allocated afterwards gives it storage.
    struct nabla_init_params ip = {4 * nabla_tensor_overhead(), nullptr, true};
    struct nabla_context * ctx = nabla_init(ip);
    ASSERT_NE(ctx, nullptr);
    llm_graph_input_pos_sensenova_u1 inp;
    EXPECT_EQ(inp.n_pos_per_embd, 4u);
    // Three tokens times four positions each.
    inp.pos = nabla_new_tensor_1d(ctx, NABLA_TYPE_I32, 12);
    nabla_backend_buffer_t buf = nabla_backend_alloc_ctx_tensors_from_buft(ctx, nabla_backend_cpu_buffer_type());
    ASSERT_NE(buf, nullptr);
    // Each case starts from -1, a value set_input has no reason to write, so an untouched tensor
    // can be told from one filled with zeros.
    auto fill = [&](int32_t v) {
        std::vector<int32_t> s(12, v);
        nabla_backend_tensor_set(inp.pos, s.data(), 0, sizeof(int32_t) * 12);
    };
    auto read = [&]() {
        std::vector<int32_t> s(12);
        nabla_backend_tensor_get(inp.pos, s.data(), 0, sizeof(int32_t) * 12);
        return s;
    };
    tarn_token tokens[3] = {5, 6, 7};
    // Laid out section by section: three temporal values, three heights, three widths, three
    // unused. The batch repeats 7, 8, 9 in the spatial sections, so set_input has to replace them
    // with zeros for text instead of copying them.
    tarn_pos text_pos[12] = {7, 8, 9, 7, 8, 9, 7, 8, 9, 0, 0, 0};   // as the batch fills token entries
    tarn_ubatch ub;
    ub.n_tokens = 3;
    ub.n_pos = 4;
    ub.token = tokens;
    ub.pos = text_pos;
    fill(-1);
    inp.set_input(&ub);
    EXPECT_EQ(read(), (std::vector<int32_t>{7, 8, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    // Twelve distinct, nonzero values, so a zeroed or reordered section would show.
    tarn_pos embd_pos[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // A null token pointer is what marks the micro-batch as embeddings and makes the positions
    // pass through unchanged.
    ub.token = nullptr;
    ub.pos = embd_pos;
    fill(-1);
    inp.set_input(&ub);
    EXPECT_EQ(read(), (std::vector<int32_t>(embd_pos, embd_pos + 12)));

    ub.pos = nullptr;
    fill(-1);
    inp.set_input(&ub);
    EXPECT_EQ(read(), std::vector<int32_t>(12, -1));
    // The tensor's storage is released before the context that holds its header, and inp.pos must
    // not be used after this.
    nabla_backend_buffer_free(buf);
    nabla_free(ctx);
}

// Head sizes: 130 (not a multiple of four) and unequal key and value sizes fail with the quoted
// text; 12 (odd quarters the rotary kernel cannot take) fails with its own text.
TEST(ArchSensenovaU1, HeadSizeRules) {
    model_dir dir;
    struct row {
        // A value of 0 leaves the value size equal to the head size. n_embd is twice the head in
        // each row, matching the default of two heads.
        uint32_t head, value, n_embd;
        const char * error;
    };
    // 130 leaves a remainder of 2 when divided by four. 16 and 8 both divide by four, so only
    // their inequality trips the rule. 12 passes that rule, with quarters of 3, and is stopped by
    // the separate divisible-by-eight rule.
    const row rows[] = {
        {130, 0, 260, "SenseNova U1 requires equal Q/K/V head sizes divisible by four"},
        {16, 8, 32, "SenseNova U1 requires equal Q/K/V head sizes divisible by four"},
        {12, 0, 24, "SenseNova U1 requires a head size divisible by eight for its rotary sections"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.head);
        snu_spec s;
        s.head_dim = r.head;
        s.value_length = r.value;
        s.n_embd = r.n_embd;
        std::string errors;
        arch_model_ptr model;
        {
            // The capture lasts only for this block, so its lines are joined into errors before it
            // is destroyed.
            tarn_log_capture log;
            model = load_arch_fixture(snu_file(s), dir, "sensenova-u1-bad");
            for (const std::string & l : log.lines()) {
                errors += l;
            }
        }
        EXPECT_EQ(model, nullptr);
        // A null model alone could come from any load failure; the text ties the refusal to the
        // intended rule.
        EXPECT_NE(errors.find(r.error), std::string::npos) << errors;
    }
}

}   // namespace sensenova_u1_tests
