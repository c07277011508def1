// Architecture tests of the sliding-window family, one section per architecture (or group of them);
// each section says what it checks and keeps its helpers in a namespace of its own.
#include "arch-split-check.h"
#include "models/tarn-arch-base.h"
#include "tarn-log-capture.h"
#include "loader/tarn-model.h"
#include "arch-fixtures/arch-fixture-base.h"
#include "models/sliding-window/sliding-window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

using namespace tarn_test;

// beam (window and global layers, gated attention, depth-scaled residuals, experts) against a
// scalar reference with its temperature and load refusals.
namespace beam_tests {

namespace {

using vecd = std::vector<double>;

double silu(double v) { return v / (1.0 + std::exp(-v)); }

// Copies entries row * width up to (row + 1) * width of a flat table and widens them to double;
// with width 16, row 3 is entries 48 to 63. Nothing checks the range, so the row must lie inside
// the table.
vecd table_row(const std::vector<float> & t, int32_t row, size_t width) {
    return vecd(t.begin() + (long) (row * width), t.begin() + (long) ((row + 1) * width));
}

// Six ids below the default vocabulary of 32. The sequence is longer than the default window of 2,
// so a window layer and a global layer attend to different histories.
const std::vector<int32_t> TOKENS = {3, 17, 8, 30, 1, 22};

// One description read by both sides: beam_file turns it into keys and weights, ref_beam computes
// from the same fields. With the defaults, layer 0 is a dense window layer and layer 1 a global
// expert layer.
struct beam_spec {
    uint32_t n_embd = 16, n_head = 2, n_head_kv = 1, n_layer = 2, n_ff = 24, n_vocab = 32;
    uint32_t n_dense = 1, n_expert = 4, n_expert_used = 2, n_ff_exp = 12, n_swa = 2;
    // True marks a window layer. ref_beam indexes this by layer without a check, so it needs
    // n_layer entries there; the one-entry pattern in LoadErrors never reaches the reference.
    std::vector<bool> pattern = {true, false};
    float w_scale = 2.0f;
    bool w_norm = true;
    float temp_scale = 0.1f;   // written only when `temp_keys`
    uint32_t temp_length = 2048;
    // When false the two keys are absent from the file, but the reference still uses temp_scale
    // and temp_length. The values here must therefore equal the loader's defaults, which is how
    // the tests check those defaults.
    bool temp_keys = false;
    float eps = 1e-5f;
    // 16 / 2 = 8 by default. The division truncates, so n_embd has to be a multiple of n_head for
    // the heads to cover the whole width.
    uint32_t hd() const { return n_embd / n_head; }
};

// Builds the complete model in memory: keys first, then the vocabulary, then weights under fixed
// seeds. The returned fixture goes both to the loader and to the reference, which looks the
// weights up by name, so the two work on identical numbers.
arch_fixture beam_file(const beam_spec & s) {
    arch_fixture f;
    nabf_writer & w = f.w;
    const std::string a = "beam";
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 4096);
    w.add_u32(a + ".embedding_length", s.n_embd);
    w.add_u32(a + ".block_count", s.n_layer);
    w.add_u32(a + ".feed_forward_length", s.n_ff);
    w.add_u32(a + ".attention.head_count", s.n_head);
    w.add_u32(a + ".attention.head_count_kv", s.n_head_kv);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", s.eps);
    w.add_u32(a + ".leading_dense_block_count", s.n_dense);
    w.add_u32(a + ".expert_feed_forward_length", s.n_ff_exp);
    w.add_u32(a + ".expert_count", s.n_expert);
    w.add_u32(a + ".expert_used_count", s.n_expert_used);
    w.add_f32(a + ".expert_weights_scale", s.w_scale);
    w.add_bool(a + ".expert_weights_norm", s.w_norm);
    w.add_u32(a + ".attention.sliding_window", s.n_swa);
    w.add_arr(a + ".attention.sliding_window_pattern", s.pattern);
    if (s.temp_keys) {
        w.add_f32(a + ".attention.temperature_scale", s.temp_scale);
        w.add_u32(a + ".attention.temperature_length", s.temp_length);
    }
    add_test_vocab(w, s.n_vocab);
    // With the defaults Q is 2 * 8 = 16 and G is 1 * 8 = 8: the single key/value head is shared by
    // both query heads.
    const int64_t E = s.n_embd, hd = s.hd(), Q = (int64_t) s.n_head * hd, G = (int64_t) s.n_head_kv * hd;
    const int64_t F = s.n_ff, FE = s.n_ff_exp, NE = s.n_expert;
    // 0.25 for width 16. Scaling a projection by one over the root of its input width keeps the
    // sums over that width from growing with it.
    const float ie = 1.0f / std::sqrt((float) E);
    add_arch_weight(f, "token_embd.weight", {E, s.n_vocab}, 1.0f, 0.0f, 1);
    add_arch_weight(f, "output_norm.weight", {E}, 0.2f, 1.0f, 2);
    add_arch_weight(f, "output.weight", {E, s.n_vocab}, ie, 0.0f, 3);
    for (uint32_t il = 0; il < s.n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        // Seeds advance by 40 per layer while the offsets below reach 16 at most, so layer 0 uses
        // 10 to 26, layer 1 starts at 50, and no two tensors share a seed. A new tensor needs an
        // offset below 40 that its layer does not use yet.
        const uint32_t seed = 10 + 40 * il;
        add_arch_weight(f, p + "attn_norm.weight", {E}, 0.2f, 1.0f, seed);
        add_arch_weight(f, p + "post_attention_norm.weight", {E}, 0.2f, 1.0f, seed + 1);
        add_arch_weight(f, p + "attn_q.weight", {E, Q}, ie, 0.0f, seed + 2);
        add_arch_weight(f, p + "attn_k.weight", {E, G}, ie, 0.0f, seed + 3);
        add_arch_weight(f, p + "attn_v.weight", {E, G}, ie, 0.0f, seed + 4);
        add_arch_weight(f, p + "attn_output.weight", {Q, E}, 1.0f / std::sqrt((float) Q), 0.0f, seed + 5);
        // The query and key norms are one head wide, not Q or G wide: the same 8 weights serve
        // each head of the layer, as head_norm applies them in the reference.
        add_arch_weight(f, p + "attn_q_norm.weight", {hd}, 0.2f, 1.0f, seed + 6);
        add_arch_weight(f, p + "attn_k_norm.weight", {hd}, 0.2f, 1.0f, seed + 7);
        add_arch_weight(f, p + "attn_gate.weight", {E, Q}, ie, 0.0f, seed + 8);
        // One bias per head, while the gate weight yields one value per head element; the
        // reference spreads each bias over the hd elements of its head.
        add_arch_weight(f, p + "attn_gate.bias", {(int64_t) s.n_head}, 1.0f, 0.0f, seed + 9);
        add_arch_weight(f, p + "ffn_norm.weight", {E}, 0.2f, 1.0f, seed + 10);
        add_arch_weight(f, p + "post_ffw_norm.weight", {E}, 0.2f, 1.0f, seed + 11);
        // The first n_dense layers get a plain feed-forward block and the rest get experts. With
        // n_dense at or above n_layer no expert tensors are written, although the expert keys
        // still are.
        if (il < s.n_dense) {
            add_arch_weight(f, p + "ffn_gate.weight", {E, F}, ie, 0.0f, seed + 12);
            add_arch_weight(f, p + "ffn_down.weight", {F, E}, 1.0f / std::sqrt((float) F), 0.0f, seed + 13);
            add_arch_weight(f, p + "ffn_up.weight", {E, F}, ie, 0.0f, seed + 14);
        } else {
            add_arch_weight(f, p + "ffn_gate_inp.weight", {E, NE}, ie, 0.0f, seed + 12);
            add_arch_weight(f, p + "exp_probs_b.bias", {NE}, 0.5f, 0.0f, seed + 13);
            // Experts are stacked along the last dimension, so each one's E * FE values (16 * 12 =
            // 192) lie in one contiguous block. The slicing in ref_beam_moe depends on that
            // layout.
            add_arch_weight(f, p + "ffn_gate_exps.weight", {E, FE, NE}, ie, 0.0f, seed + 14);
            add_arch_weight(f, p + "ffn_down_exps.weight", {FE, E, NE}, 1.0f / std::sqrt((float) FE), 0.0f, seed + 15);
            add_arch_weight(f, p + "ffn_up_exps.weight", {E, FE, NE}, ie, 0.0f, seed + 16);
        }
    }
    return f;
}

double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }

// Computes down * (silu(gate * h) times up * h, element by element). The three matrices share one
// C++ type and element count, so swapped arguments would compile and give wrong numbers; the order
// is gate, up, down, unlike the order in which the file writes them.
vecd swiglu(const std::vector<float> & gate, const std::vector<float> & up, const std::vector<float> & down,
            const vecd & h) {
    const vecd g = ref_matvec(gate, h), u = ref_matvec(up, h);
    vecd m(g.size());
    for (size_t i = 0; i < m.size(); i++) {
        m[i] = silu(g[i]) * u[i];
    }
    return ref_matvec(down, m);
}

// Sigmoid-routed experts: chosen by probability + bias, weighted by the probabilities.
vecd ref_beam_moe(const beam_spec & s, const arch_fixture & f, const std::string & p, const vecd & h) {
    const vecd logit = ref_matvec(f.at(p + "ffn_gate_inp.weight"), h);
    const std::vector<float> & bias = f.at(p + "exp_probs_b.bias");
    std::vector<double> prob(s.n_expert);
    std::vector<size_t> ids(s.n_expert);
    for (size_t e = 0; e < s.n_expert; e++) {
        prob[e] = sigmoid(logit[e]);
        ids[e] = e;
    }
    // The bias takes part in the choice only. Probabilities 0.6 and 0.5 with biases -0.2 and 0.1
    // rank as 0.4 and 0.6, so the second expert comes first, yet both are later weighted from 0.6
    // and 0.5.
    std::sort(ids.begin(), ids.end(), [&](size_t a, size_t b) { return prob[a] + bias[a] > prob[b] + bias[b]; });
    // Keeps the best n_expert_used ids. The count must not exceed n_expert, since resize would
    // then append zeros and count expert 0 again.
    ids.resize(s.n_expert_used);
    double sum = 0.0;
    // Sums the chosen experts' probabilities only, without their biases; this is the divisor for
    // the normalised weights.
    for (size_t e : ids) {
        sum += prob[e];
    }
    const size_t E = s.n_embd, FE = s.n_ff_exp;
    vecd out(E, 0.0);
    for (size_t e : ids) {
        // With w_norm the chosen weights sum to 1 before scaling: 0.6 and 0.2 become 0.75 and
        // 0.25, and a w_scale of 2 then makes them 1.5 and 0.5.
        double wgt = s.w_norm ? prob[e] / sum : prob[e];
        wgt *= s.w_scale;
        // Cuts expert e's block of n values out of the stacked tensor; for e = 2 and n = 192 that
        // is entries 384 to 575.
        auto part = [&](const char * name, size_t n) {
            const std::vector<float> & all = f.at(p + name);
            return std::vector<float>(all.begin() + (long) (e * n), all.begin() + (long) ((e + 1) * n));
        };
        const vecd y = swiglu(part("ffn_gate_exps.weight", E * FE), part("ffn_up_exps.weight", E * FE),
                              part("ffn_down_exps.weight", FE * E), h);
        for (size_t i = 0; i < E; i++) {
            out[i] += wgt * y[i];
        }
    }
    return out;
}

// Normalises the n entries starting at `from` and returns them as a new vector, leaving v as it
// was; the callers copy the result back into the head's slot.
vecd head_norm(const vecd & v, size_t from, size_t n, const std::vector<float> & w, double eps) {
    return ref_rms_norm(vecd(v.begin() + (long) from, v.begin() + (long) (from + n)), w, eps);
}

// Each list holds one row per token in token order, the same layout that rows_of gives the
// captured tensors.
struct beam_ref {
    std::vector<vecd> logits;
    std::vector<vecd> ffn_inp0, l_out0;   // layer 0's residual sums
};

// Runs the layers over one sequence in double precision. Positions are passed in rather than
// counted from 0, so a single token can be placed at position 2047. Within a layer, queries, keys
// and values are computed for the whole sequence first, because the attention of token t reads the
// keys and values of other tokens.
beam_ref ref_beam(const beam_spec & s, const arch_fixture & f, const std::vector<int32_t> & tokens,
                  const std::vector<int32_t> & pos) {
    const size_t n = tokens.size(), E = s.n_embd, hd = s.hd();
    std::vector<vecd> x(n);
    for (size_t t = 0; t < n; t++) {
        x[t] = table_row(f.at("token_embd.weight"), tokens[t], E);
    }
    beam_ref out;
    for (uint32_t il = 0; il < s.n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        const bool swa = s.pattern[il];
        std::vector<vecd> h(n), q(n), k(n), v(n);
        for (size_t t = 0; t < n; t++) {
            h[t] = ref_rms_norm(x[t], f.at(p + "attn_norm.weight"), s.eps);
            q[t] = ref_matvec(f.at(p + "attn_q.weight"), h[t]);
            k[t] = ref_matvec(f.at(p + "attn_k.weight"), h[t]);
            v[t] = ref_matvec(f.at(p + "attn_v.weight"), h[t]);
            // The temperature (1 + (p + 1) / L)^s. Position 2047 with L = 2048 gives 2^0.1, about
            // 1.072. It is computed for each layer but used only in the global ones.
            const double temp = std::pow(1.0 + ((double) pos[t] + 1.0) / (double) s.temp_length, (double) s.temp_scale);
            for (size_t hh = 0; hh < s.n_head; hh++) {
                // The norm has to come before the temperature: an RMS norm divides out a common
                // factor, so normalising afterwards would all but cancel it.
                const vecd r = head_norm(q[t], hh * hd, hd, f.at(p + "attn_q_norm.weight"), s.eps);
                std::copy(r.begin(), r.end(), q[t].begin() + (long) (hh * hd));
                // A layer gets its position information in one of two ways: window layers rotate
                // queries and keys, global layers have no rotation and scale the queries by a
                // factor that grows with the position.
                if (swa) {
                    ref_rope(&q[t][hh * hd], hd, pos[t], 10000.0, true);
                } else {
                    for (size_t i = 0; i < hd; i++) {
                        q[t][hh * hd + i] *= temp;
                    }
                }
            }
            // In a global layer the keys stay as normed. Scaling them as well would put a
            // temperature into each score twice.
            for (size_t hh = 0; hh < s.n_head_kv; hh++) {
                const vecd r = head_norm(k[t], hh * hd, hd, f.at(p + "attn_k_norm.weight"), s.eps);
                std::copy(r.begin(), r.end(), k[t].begin() + (long) (hh * hd));
                if (swa) {
                    ref_rope(&k[t][hh * hd], hd, pos[t], 10000.0, true);
                }
            }
        }
        // Numbers the residual sums through the model: layer 0 gives 2 and 3, layer 1 gives 4 and
        // 5. A branch is divided by sqrt(r) and the running state multiplied by sqrt((r - 1) / r),
        // so the squares of the two factors add up to 1.
        const double ra = 2.0 * il + 2.0, rf = 2.0 * il + 3.0;
        // This loop overwrites x[t] in place. Later tokens are not affected, since attention reads
        // q, k and v and the gate reads h, all of which were filled in the loop before.
        for (size_t t = 0; t < n; t++) {
            // The last argument is the window size for a window layer and 0 for a global one,
            // which has no window.
            vecd a = ref_gqa_attention(q, k, v, pos, t, s.n_head, s.n_head_kv, hd, hd, 1.0 / std::sqrt((double) hd),
                                       swa ? s.n_swa : 0);
            const vecd g = ref_matvec(f.at(p + "attn_gate.weight"), h[t]);
            // The gate has one value per element and the bias one per head: with hd = 8, elements
            // 0 to 7 add bias 0 and elements 8 to 15 add bias 1 before the sigmoid.
            for (size_t i = 0; i < a.size(); i++) {
                a[i] *= sigmoid(g[i] + f.at(p + "attn_gate.bias")[i / hd]);
            }
            // The attention branch is normalised after its output projection and before the
            // residual sum; the feed-forward branch gets the same treatment below.
            const vecd o = ref_rms_norm(ref_matvec(f.at(p + "attn_output.weight"), a),
                                        f.at(p + "post_attention_norm.weight"), s.eps);
            vecd ffn_inp(E);
            for (size_t i = 0; i < E; i++) {
                // With ra = 2 in layer 0, both the branch and the incoming state are multiplied by
                // sqrt(1/2), about 0.707.
                ffn_inp[i] = o[i] / std::sqrt(ra) + x[t][i] * std::sqrt((ra - 1.0) / ra);
            }
            const vecd fn = ref_rms_norm(ffn_inp, f.at(p + "ffn_norm.weight"), s.eps);
            const vecd y = il < s.n_dense ? swiglu(f.at(p + "ffn_gate.weight"), f.at(p + "ffn_up.weight"),
                                                   f.at(p + "ffn_down.weight"), fn)
                                          : ref_beam_moe(s, f, p, fn);
            const vecd fo = ref_rms_norm(y, f.at(p + "post_ffw_norm.weight"), s.eps);
            for (size_t i = 0; i < E; i++) {
                // With rf = 3 in layer 0, the branch counts about 0.577 and the state about 0.816.
                // The state here is ffn_inp, which already contains the attention branch, not the
                // layer's input.
                x[t][i] = fo[i] / std::sqrt(rf) + ffn_inp[i] * std::sqrt((rf - 1.0) / rf);
            }
            // Kept for layer 0 only, to compare with the captured "ffn_inp-0" and "l_out-0"; the
            // token loop makes the rows follow token order.
            if (il == 0) {
                out.ffn_inp0.push_back(ffn_inp);
                out.l_out0.push_back(x[t]);
            }
        }
    }
    for (size_t t = 0; t < n; t++) {
        out.logits.push_back(ref_matvec(f.at("output.weight"), ref_rms_norm(x[t], f.at("output_norm.weight"), s.eps)));
    }
    return out;
}

// Splits a flat capture into rows of `width` floats. An incomplete last row is dropped, and an
// empty capture gives no rows. The width must be positive, because the loop advances by it.
std::vector<std::vector<float>> rows_of(const std::vector<float> & v, size_t width) {
    std::vector<std::vector<float>> r;
    for (size_t i = 0; i + width <= v.size(); i += width) {
        r.emplace_back(v.begin() + (long) i, v.begin() + (long) (i + width));
    }
    return r;
}

}   // namespace

// A window layer then a global expert layer, and an all-window file: logits equal the reference and
// are split-invariant; layer 0's residual sums are o/sqrt 2 + inpL*sqrt(1/2) and
// f/sqrt 3 + ffn_inp*sqrt(2/3); only a file with a global layer builds the temperature input.
TEST(ArchBeam, ReferenceResidualsAndTemperatureInput) {
    model_dir dir;
    struct row {
        const char * name;
        std::vector<bool> pattern;
        uint32_t n_dense;
    };
    // Together the rows cover a global layer in second place, none at all, and one in first place;
    // the last row also makes both layers dense, so it runs without experts.
    const row rows[] = {
        {"window-global", {true, false}, 1}, {"all-window", {true, true}, 1}, {"all-dense", {false, true}, 2}};
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        beam_spec s;
        s.pattern = r.pattern;
        s.n_dense = r.n_dense;
        const arch_fixture f = beam_file(s);
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, std::string("beam-") + r.name);
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->type, 0u);
        const beam_ref want = ref_beam(s, f, TOKENS, positions_from(0, TOKENS.size()));
        // The helper checks that splitting the prompt does not change the logits and also returns
        // them, so the comparison with the reference below needs no further decode.
        const auto got = expect_split_invariant(model.get(), TOKENS, s.n_vocab);
        EXPECT_LT(max_abs_diff(got, want.logits), 1e-4);

        // The context is created with this object's options and the decode fills log.values, so it
        // is declared before the context and therefore outlives it.
        arch_name_log log;
        log.watch = {"ffn_inp-0", "l_out-0"};
        tarn_log_capture lines;   // the graph's input list is logged when it is reserved
        arch_context_ptr ctx = make_arch_context(model.get(), log.options());
        ASSERT_NE(ctx, nullptr);
        // The whole prompt goes in as one batch, so each watched tensor holds six rows of 16
        // values that line up with the reference's rows.
        ASSERT_FALSE(decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, s.n_vocab).empty());
        EXPECT_LT(max_abs_diff(rows_of(log.values["ffn_inp-0"], s.n_embd), want.ffn_inp0), 1e-5);
        EXPECT_LT(max_abs_diff(rows_of(log.values["l_out-0"], s.n_embd), want.l_out0), 1e-5);
        // The rows leave n_layer at its default of 2, so looking at two entries covers the whole
        // pattern.
        const bool global = !r.pattern[0] || !r.pattern[1];
        bool temp_input = false;
        for (const std::string & l : lines.lines()) {
            // The closing quote is part of the search text, so a longer name that merely begins
            // with inp_attn_scale does not count.
            temp_input = temp_input || l.find("inp_attn_scale'") != std::string::npos;
        }
        EXPECT_EQ(temp_input, global);
        // The scaled query exists only in a global layer and the rotated one only in a window
        // layer, so these two names show which path layers 1 and 0 took.
        EXPECT_EQ(log.saw("Qcur_scaled-1"), !r.pattern[1]);
        EXPECT_EQ(log.saw("Qcur_rope-0"), (bool) r.pattern[0]);
    }
}

// The temperature (1 + (p + 1)/L)^s, rounded to single precision, scales the global queries: slightly above 1 at
// position 0 and 2^0.1 at 2047 with the defaults; other keys change it.
TEST(ArchBeam, TemperatureValues) {
    model_dir dir;
    struct row {
        const char * name;
        bool keys;
        float scale;
        uint32_t length;
        int32_t pos;
        double want;
    };
    // By the formula, "first" gives 1 + 1/2048 as its base, "last" gives 1 + 2048/2048 = 2, and
    // "keys" gives 1 + 4/4 = 2 with exponent 0.5, about 1.414.
    const row rows[] = {
        {"first", false, 0.1f, 2048, 0, std::pow(1.0 + 1.0 / 2048.0, 0.1)},
        {"last", false, 0.1f, 2048, 2047, std::pow(2.0, 0.1)},
        {"keys", true, 0.5f, 4, 3, std::pow(2.0, 0.5)},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        beam_spec s;
        // In the rows without keys, the scale and length set below reach only the reference; the
        // model must arrive at the same numbers from its own defaults.
        s.temp_keys = r.keys;
        s.temp_scale = r.scale;
        s.temp_length = r.length;
        const arch_fixture f = beam_file(s);
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, std::string("beam-t-") + r.name);
        ASSERT_NE(model, nullptr);
        // the global layer's queries are the normed ones times the temperature
        arch_name_log log;
        // Layer 1 is the global one in the default pattern. Watching the query before and after
        // the scaling isolates the factor from the rest of the graph.
        log.watch = {"Qcur_normed-1", "Qcur_scaled-1"};
        arch_context_ptr ctx = make_arch_context(model.get(), log.options());
        ASSERT_NE(ctx, nullptr);
        // Decodes a single token directly at the wanted position, with nothing before it. Position
        // 2047 is within the context length of 4096 that the file declares.
        const auto got = decode_rows(ctx.get(), {5}, {r.pos}, {1}, s.n_vocab);
        ASSERT_EQ(got.size(), 1u);
        const std::vector<float> & qn = log.values["Qcur_normed-1"];
        const std::vector<float> & qs = log.values["Qcur_scaled-1"];
        ASSERT_EQ(qn.size(), (size_t) s.n_embd);
        ASSERT_EQ(qs.size(), qn.size());
        for (size_t i = 0; i < qn.size(); i++) {
            // An exact comparison: the model has to multiply by the factor already rounded to
            // float. A factor rounded in another way could differ in the last bit and fail.
            EXPECT_EQ(qs[i], qn[i] * (float) r.want) << i;
        }
        EXPECT_LT(max_abs_diff(got, ref_beam(s, f, {5}, {r.pos}).logits), 1e-4);
    }
    // The first factor is about 1.0000488. This shows that it survives rounding to float, so the
    // "first" row really tests a scaling and not a multiplication by 1.
    EXPECT_GT((float) std::pow(1.0 + 1.0 / 2048.0, 0.1), 1.0f);
}

// Every load refusal with its message.
TEST(ArchBeam, LoadErrors) {
    model_dir dir;
    struct row {
        const char * name;
        // Applied to a fresh default spec for each row, so that an edit changes just the fields it
        // names and the default file is otherwise valid.
        std::function<void(beam_spec &)> edit;
        const char * message;
    };
    // The two temperature rows also switch temp_keys on; without it the zero would not be written
    // and the loader would not see it.
    const row rows[] = {
        {"dense-above-layers", [](beam_spec & s) { s.n_dense = 3; },
         "beam: leading_dense_block_count exceeds the layer count"},
        {"pattern-short", [](beam_spec & s) { s.pattern = {true}; },
         "beam: requires a positive sliding window and a sliding window pattern for each layer"},
        {"window-zero", [](beam_spec & s) { s.n_swa = 0; },
         "beam: requires a positive sliding window and a sliding window pattern for each layer"},
        {"no-window-layer",
         [](beam_spec & s) {
             s.pattern = {false, false};
         },
         "beam: sliding window pattern has no sliding window layer"},
        {"temp-scale-zero", [](beam_spec & s) { s.temp_keys = true, s.temp_scale = 0.0f; },
         "beam: attention.temperature_scale must be nonzero"},
        {"temp-length-zero", [](beam_spec & s) { s.temp_keys = true, s.temp_length = 0; },
         "beam: attention.temperature_length must be positive"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        beam_spec s;
        r.edit(s);
        std::string log;
        // A refusal shows up as a null model. The message is then searched for inside the
        // collected log, so other log text around it does not matter.
        EXPECT_EQ(load_arch_fixture_quiet(beam_file(s), dir, std::string("beam-bad-") + r.name, &log), nullptr);
        EXPECT_NE(log.find(r.message), std::string::npos) << log;
    }
    // The accepted side of the first row's limit: n_dense equal to the 2 layers loads, while 3 is
    // refused.
    beam_spec all_dense;
    all_dense.n_dense = 2;
    EXPECT_NE(load_arch_fixture_quiet(beam_file(all_dense), dir, "beam-all-dense"), nullptr);
}

}   // namespace beam_tests

// The "limite" decoder against a double-precision reference of its own: value embeddings, dense
// tap connections (fused four-tap sum and the generic path), value-projection removal, output gate,
// scaled residuals, windowed layers and the sigmoid logit cap; split decodes and the load checks.
namespace limite_tests {

namespace {

// The file has no key for the head size, so HD must stay equal to E / H = 4. With H = 4 and HKV =
// 2, two query heads share each key/value head.
constexpr uint32_t E = 16, H = 4, HKV = 2, HD = 4, F = 24, V = 48, NSWA = 3, MFF = 8;
// SCALE multiplies the raw attention scores, EPS sits under the root in rms, and XSA_EPS is the
// lower limit for the norm of a value vector.
constexpr float SCALE = 0.5f, EPS = 1e-5f, XSA_EPS = 1e-6f;

// Settings read by both lim_file and lim_reference. A step switched off here loses its tensors in
// the file and is skipped in the reference, so the two stay in agreement.
struct lim_spec {
    uint32_t n_layer = 4;
    uint32_t T = 4;                           // taps per layer (0: no dense connections)
    std::vector<std::vector<int32_t>> taps;   // per layer; an empty entry writes -1s
    // Three values c, b, t turn a logit x into c * sigmoid((x + b) / t).
    std::vector<float> cap;                   // "final_logit_sigmoid_capping" when not empty
    bool xsa = true, gate = true, ve = true;
    bool weights = true;   // false: keys only (for load refusals)
};

// Layer 0 has no taps in either variant. For counts other than 3 and 4 the list stays empty, so no
// layer is tapped.
lim_spec default_spec(uint32_t T) {
    lim_spec s;
    s.T = T;
    if (T == 4) {
        // A tap names the layer whose input state is read: 0 is the normalised embedding, 2 the
        // state entering layer 2. The lists repeat and reorder taps, so a weight paired with the
        // wrong tap would show; layer 2 reads its own input twice.
        s.taps = {{}, {0, 1, 0, 1}, {0, 1, 2, 2}, {1, 3, 0, 2}};
    } else if (T == 3) {
        s.taps = {{}, {1, 0, 1}, {2, 0, 1}, {3, 3, 0}};
    }
    return s;
}

// Writes keys, vocabulary and, if wanted, weights. The seed counts up with each tensor written, so
// dropping an optional tensor changes the seeds of the later ones; a reference must therefore be
// given the very fixture that was loaded, not one built from another spec.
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
    if (s.T != 0) {
        w.add_u32("limite.mudd.tap_count", s.T);
        w.add_u32("limite.mudd.feed_forward_length", MFF);
        std::vector<int32_t> all;
        for (uint32_t il = 0; il < s.n_layer; il++) {
            // A tap list may be shorter than the layer count; the layers past its end are treated
            // like an empty entry. A list that is given needs at least T entries, as the loop
            // below does not check.
            const bool given = il < s.taps.size() && !s.taps[il].empty();
            for (uint32_t j = 0; j < s.T; j++) {
                // One flat array, T entries per layer. With four taps it begins -1, -1, -1, -1, 0,
                // 1, 0, 1.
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
    // The early return leaves a file with keys and vocabulary but no tensors, which is enough
    // where the keys alone must cause the refusal.
    if (!s.weights) {
        return f;
    }
    uint32_t seed = 11;
    const float si = 1.0f / std::sqrt((float) E);
    add_arch_weight(f, "token_embd.weight", {E, V}, 1.0f, 0.0f, seed++);
    // HD * HKV = 8 values per token, exactly the width of the value projection they are added to.
    add_arch_weight(f, "value_embd.weight", {HD * HKV, V}, 1.0f, 0.0f, seed++);
    add_arch_weight(f, "output.weight", {E, V}, si, 0.0f, seed++);
    for (uint32_t il = 0; il < s.n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        add_arch_weight(f, p + "attn_q.weight", {E, H * HD}, si, 0.0f, seed++);
        add_arch_weight(f, p + "attn_k.weight", {E, HKV * HD}, si, 0.0f, seed++);
        add_arch_weight(f, p + "attn_v.weight", {E, HKV * HD}, si, 0.0f, seed++);
        add_arch_weight(f, p + "attn_output.weight", {H * HD, E}, 0.5f, 0.0f, seed++);
        if (s.gate) {
            // One gate per query head; the value-embedding gate below has one per key/value head,
            // and the removal strength has one per query head again.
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
        // Must stay the same condition as `tapped` in lim_reference, which dereferences these
        // tensors without checking that they exist.
        if (s.T != 0 && il < s.taps.size() && !s.taps[il].empty()) {
            add_arch_weight(f, p + "mudd_down.weight", {E, MFF}, si, 0.0f, seed++);
            // Two weights per tap: the first T mix the attention input, the last T the residual
            // state.
            add_arch_weight(f, p + "mudd_up.weight", {MFF, 2 * s.T}, 0.3f, 0.0f, seed++);
            add_arch_weight(f, p + "mudd_up.bias", {2 * s.T}, 0.2f, 0.5f, seed++);
        }
    }
    return f;
}

// ---- the reference ----

using vec = std::vector<double>;

// Divides by sqrt(mean of squares + EPS), with no learned weights. {3, 4} has a mean square of
// 12.5 and becomes about {0.849, 1.131}. An all-zero input stays zero because EPS keeps the root
// above zero.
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

// Reads the weight as n_out rows of x.size() entries, which matches tensors written with the input
// width as their first dimension. The input width is taken from x, so x must have the exact
// length.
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

// Rotates the neighbouring pairs (0, 1) and (2, 3) of one head. With HD = 4 the frequencies are 1
// and 0.01, so position 1 turns the pairs by 1 and 0.01 radians and position 0 changes nothing.
void rope(double * v, int32_t p) {
    for (size_t i = 0; i < HD / 2; i++) {
        const double th = (double) p * std::pow(10000.0, -2.0 * (double) i / (double) HD);
        // Both old values are read first, because each of the two results needs both.
        const double a = v[2 * i], b = v[2 * i + 1];
        v[2 * i] = a * std::cos(th) - b * std::sin(th);
        v[2 * i + 1] = a * std::sin(th) + b * std::cos(th);
    }
}

// Processes the whole sequence at once with token index t as the position, so it matches decodes
// that start at position 0. Each layer first prepares queries, keys and values for the whole
// sequence, then runs attention and feed-forward token by token.
std::vector<vec> lim_reference(const lim_spec & s, const arch_fixture & f, const std::vector<int32_t> & tokens) {
    const size_t n = tokens.size();
    auto W = [&](uint32_t il, const char * t) { return f.find("blk." + std::to_string(il) + "." + t); };
    std::vector<vec> x(n), ve(n);
    for (size_t t = 0; t < n; t++) {
        const std::vector<float> & te = f.at("token_embd.weight");
        const std::vector<float> & vt = f.at("value_embd.weight");
        // The token embedding is normalised on entry, so tap 0 refers to the normalised rows. The
        // value embedding below is used as stored.
        x[t] = rms(vec(te.begin() + tokens[t] * E, te.begin() + (tokens[t] + 1) * E));
        ve[t] = vec(vt.begin() + tokens[t] * HD * HKV, vt.begin() + (tokens[t] + 1) * HD * HKV);
    }
    std::vector<std::vector<vec>> inputs;
    for (uint32_t il = 0; il < s.n_layer; il++) {
        // Stored before the taps are read, so a layer may tap its own input: layer 2 finds entries
        // 0, 1 and 2. A tap on a later layer would point past the end.
        inputs.push_back(x);
        // The last of each four layers is global and unrotated. With four layers, 0 to 2 are
        // windowed and 3 is global.
        const bool swa = il % 4 != 3;
        // `a` feeds the attention and `r` carries the residual. Both start as the plain layer
        // input, which is what an untapped layer uses.
        std::vector<vec> a = x, r = x, hh(n), q(n), k(n), v(n);
        const bool tapped = s.T != 0 && il < s.taps.size() && !s.taps[il].empty();
        for (size_t t = 0; t < n; t++) {
            if (tapped) {
                // A small network on the token's own state produces the tap weights, so each token
                // mixes the taps in its own way: 16 values go down to 8, through the activation,
                // and up to 2 * T.
                vec u = mv(*W(il, "mudd_down.weight"), rms(x[t]), MFF);
                for (double & e : u) {
                    // The exact GELU through erf, not the tanh approximation, whose small
                    // differences would add to the compared error.
                    e = 0.5 * e * (1.0 + std::erf(e / std::sqrt(2.0)));
                }
                vec wts = mv(*W(il, "mudd_up.weight"), u, 2 * s.T);
                for (size_t j = 0; j < 2 * s.T; j++) {
                    wts[j] += (*W(il, "mudd_up.bias"))[j];
                }
                // Both vectors still hold a copy of x; without clearing them the layer input would
                // be added on top of the weighted taps.
                a[t].assign(E, 0.0);
                r[t].assign(E, 0.0);
                for (uint32_t j = 0; j < s.T; j++) {
                    const vec & src = inputs[(size_t) s.taps[il][j]][t];
                    for (size_t e = 0; e < E; e++) {
                        // With T = 4, weights 0 to 3 build the attention input and 4 to 7 the
                        // residual, both from the same four source states.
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
                const vec g = mv(*W(il, "attn_ve_gate.weight"), hh[t], HKV);
                for (size_t i = 0; i < HKV * HD; i++) {
                    // Adds the token's own value embedding, one sigmoid gate per key/value head:
                    // elements 0 to 3 use gate 0 and 4 to 7 gate 1. This depends on the token id,
                    // not just on the state, which is why the model needs ids.
                    v[t][i] += ve[t][i] * sigm(g[i / HD]);
                }
            }
            // Treats queries and keys alike; the vector length gives 4 heads for q and 2 for k.
            // The norm comes first, then the rotation in windowed layers.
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
                // Query heads 0 and 1 use key/value head 0, heads 2 and 3 use head 1.
                const size_t kv = h0 / n_gqa;
                vec sc;
                for (size_t j = 0; j <= t; j++) {
                    // With a window of 3, token 5 sees tokens 3, 4 and 5. The unsigned difference
                    // cannot wrap, since j never exceeds t.
                    if (swa && t - j >= NSWA) {
                        // The masked entry is pushed rather than skipped, so that index j in sc
                        // still means token j; its exponential is 0 and it adds nothing to the
                        // sum.
                        sc.push_back(-INFINITY);
                        continue;
                    }
                    double d = 0.0;
                    for (size_t i = 0; i < HD; i++) {
                        d += q[t][h0 * HD + i] * k[j][kv * HD + i];
                    }
                    sc.push_back(d * SCALE);
                }
                // Subtracting the maximum keeps the exponentials at or below 1, so they cannot
                // overflow, and does not change the ratios. The maximum is finite because the
                // token itself is inside its window.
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
                // Removes part of the head's output along the token's own value vector. With
                // output {3, 4}, value {2, 0} and alpha 0.5, the component along the value is 3,
                // half of it is taken away, and {1.5, 4} remains.
                if (s.xsa) {
                    double nn = 0.0;
                    for (size_t i = 0; i < HD; i++) {
                        nn += v[t][kv * HD + i] * v[t][kv * HD + i];
                    }
                    // The lower limit avoids a division by zero when the value vector is zero; the
                    // removed part is then zero too.
                    const double norm = std::max(std::sqrt(nn), (double) XSA_EPS);
                    // The component is summed completely before the output is changed; updating in
                    // the same loop would mix old and new elements.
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
            if (s.gate) {
                // Gates are computed from the normalised attention input, the same vector as the
                // queries, and not from the attention result.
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
                // The learned scale multiplies the residual side and not the attention branch. The
                // residual is the second tap sum in a tapped layer, otherwise the layer input.
                y[e] = r[t][e] * ars + ao[e];
            }
            const vec hn = rms(y);
            vec g = mv(*W(il, "ffn_gate.weight"), hn, F);
            const vec u = mv(*W(il, "ffn_up.weight"), hn, F);
            for (size_t i = 0; i < F; i++) {
                // SwiGLU in place: silu of the gate times the up projection.
                g[i] = g[i] / (1.0 + std::exp(-g[i])) * u[i];
            }
            const vec fo = mv(*W(il, "ffn_down.weight"), g, E);
            out[t].resize(E);
            for (size_t e = 0; e < E; e++) {
                out[t][e] = y[e] * frs + fo[e];
            }
        }
        x = out;
    }
    std::vector<vec> logits;
    for (size_t t = 0; t < n; t++) {
        vec l = mv(f.at("output.weight"), rms(x[t]), V);
        // Needs three values with a nonzero cap and temperature, otherwise the logits stay as they
        // are. With {12, 0.5, 3}, a logit of 2.5 becomes 12 * sigmoid(1), about 8.77.
        if (s.cap.size() == 3 && s.cap[0] != 0.0f && s.cap[2] != 0.0f) {
            for (double & e : l) {
                e = s.cap[0] * sigm(e / s.cap[2] + s.cap[1] / s.cap[2]);
            }
        }
        logits.push_back(l);
    }
    return logits;
}

// Eight ids below V, including the first and last table rows, 0 and 47. The length exceeds the
// window of 3, and the splits in the tests add up to it.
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
    // Turns off three optional steps at once; the fixture then lacks their tensors, so this case
    // also shows that the loader accepts a file without them.
    bare.xsa = bare.gate = bare.ve = false;
    bare.cap = {12.0f, 0.5f, 3.0f};
    cases.push_back({"no optional steps, capped", bare});
    model_dir dir;
    for (const c & k : cases) {
        SCOPED_TRACE(k.label);
        // The same fixture is loaded and handed to the reference, so both use the same weights.
        const arch_fixture f = lim_file(k.s);
        std::string errors;
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, "limite", &errors);
        ASSERT_NE(model, nullptr) << errors;
        std::vector<std::vector<float>> runs[3];
        const std::vector<size_t> splits[3] = {{8}, {3, 5}, {1, 1, 1, 1, 1, 1, 1, 1}};
        for (int i = 0; i < 3; i++) {
            // Each split gets a new context, so no cached keys or values carry over from the
            // previous run.
            arch_context_ptr ctx = make_arch_context(model.get());
            ASSERT_NE(ctx, nullptr);
            runs[i] = decode_rows(ctx.get(), TOKENS, {}, splits[i], V);
            ASSERT_EQ(runs[i].size(), TOKENS.size()) << i;
        }
        // Both splits are compared with the unsplit run, and only that run with the reference, so
        // a failure tells a batching error from an error in the model's arithmetic.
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
    // An unchecked cast: it holds because the fixture names the limite architecture. It gives
    // access to the per-layer tap weights and to the fused_taps switch.
    auto * lim = static_cast<tarn_model_limite *>(model.get());
    EXPECT_EQ(lim->w[0].mudd_up, nullptr);
    EXPECT_EQ(lim->w[0].mudd_down, nullptr);
    EXPECT_NE(lim->w[2].mudd_up, nullptr);
    std::vector<std::vector<float>> runs[2];
    for (int generic = 0; generic < 2; generic++) {
        // The first pass uses the fused sum, the second the generic one. The switch is set before
        // a new context is made, so neither run works with a context created under the other
        // setting.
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
    // The single value lands in the first slot and the missing temperature reads as 0, the state
    // in which no capping must happen.
    EXPECT_EQ(model->hparams.f_final_logit_sigmoid_capping[0], 5.0f);
    EXPECT_EQ(model->hparams.f_final_logit_sigmoid_capping[2], 0.0f);
    arch_context_ptr ctx = make_arch_context(model.get());
    ASSERT_NE(ctx, nullptr);
    const auto got = decode_rows(ctx.get(), TOKENS, {}, {8}, V);
    // The reference for an uncapped model is given the fixture f that was loaded; cap affects only
    // a key, so the weights fit the plain spec as well.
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
    // Adds one row of E floats in place of a token id. The returned index is used below to attach
    // the position and the output flag to this entry.
    const int32_t idx = tarn_batch_ext_add_embd(b.get(), 0, {row.data(), 1, E});
    ASSERT_GE(idx, 0);
    const tarn_pos p = 0;
    tarn_batch_ext_set_pos_multi(b.get(), idx, &p);
    tarn_batch_ext_set_output(b.get(), idx, true);
    std::string errors;
    {
        // The inner scope ends the capture before the checks and the decode that follow.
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
    model_dir dir;
    struct row {
        const char * label;
        uint32_t n_layer;
        uint32_t T;
        std::vector<std::vector<int32_t>> taps;
        bool weights;
        const char * error;   // null: loads
    };
    // The limit applies to layers times taps: 170 * 3 = 510 fits into 512, 171 * 3 = 513 does not.
    // A tap must lie between 0 and its own layer, so 2 is too large for layer 1. A -1 marks an
    // untapped layer only in first place; after a valid first tap it is an error.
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
        // Checks both directions at once: a row without an error text must load, a row with one
        // must not.
        EXPECT_EQ(m != nullptr, r.error == nullptr) << errors;
        if (r.error != nullptr) {
            EXPECT_NE(errors.find(r.error), std::string::npos) << errors;
        } else if (m != nullptr && r.n_layer == 48) {
            EXPECT_EQ(m->type, tarn_model_type_code("1B"));
        }
    }
}

}   // namespace limite_tests

// ricursive: windowed rotary layers and global unroped layers, sandwich norms, per-head Q/K norms,
// a clamped SwiGLU (silu(min(gate, L)) times up clamped to [-L, L]), an optional attention-output
// gate and value-residual blend, against a scalar reference; batch splits, the rope bases of the
// windowed layers and the loader's validation table with its exact texts.
namespace ricursive_tests {

namespace {

using vecd = std::vector<double>;

// Shared by ric_file and ref_ric. Many fields have a value that means "leave the key or tensor
// out", so the defaults describe a plain four-layer file whose layer 2 is global.
struct ric_spec {
    uint32_t n_embd = 16;
    uint32_t n_head = 2;
    uint32_t n_head_kv = 1;
    uint32_t n_layer = 4;
    uint32_t n_ff = 24;
    uint32_t n_vocab = 32;
    uint32_t n_swa = 3;
    int pattern_kind = 2;   // 0: no key, 1: scalar `period`, 2: the `pattern` array
    uint32_t period = 5;
    std::vector<int32_t> pattern = {1, 1, 0, 1};
    std::vector<int32_t> rope;    // "rope_pattern" when not empty
    std::vector<float> clamp;     // "swiglu_clamp": empty none, one value a scalar, else an array
    std::vector<bool> gate;       // layers with "attn_gate" (empty: none)
    std::vector<bool> vres;       // layers with "attn_vres_lambda" (empty: none)
    float freq_base_swa = 0.0f;   // written when nonzero
    uint32_t value_length = 0;    // written (with key_length 8) when nonzero
    bool tied = false;
    float eps = 1e-5f;
    uint32_t hd() const { return n_embd / n_head; }
    // The test's own rule for which layers are windowed. An array decides per layer; otherwise the
    // last layer of each period is global, and without a key the period is 5, so layers 4 and 9 of
    // 10 are global.
    bool slides(uint32_t il) const {
        if (pattern_kind == 2) {
            return pattern[il] != 0;
        }
        const uint32_t p = pattern_kind == 1 ? period : 5;
        return il % p != p - 1;
    }
    // Layers past the end of the list count as false, so {true} means layer 0 only and an empty
    // list means none.
    bool has(const std::vector<bool> & v, uint32_t il) const { return il < v.size() && v[il]; }
    // No value gives 0 for each layer, one value applies to each layer, and a longer list is read
    // per layer. A limit of 0 means no clamping.
    float limit(uint32_t il) const { return clamp.empty() ? 0.0f : clamp.size() == 1 ? clamp[0] : clamp[il]; }
};

// Writes only the optional keys and tensors the spec asks for, so that a file can also test what
// the loader does when one is absent or contradicts another.
arch_fixture ric_file(const ric_spec & s) {
    arch_fixture f;
    nabf_writer & w = f.w;
    const std::string a = "ricursive";
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 256);
    w.add_u32(a + ".embedding_length", s.n_embd);
    w.add_u32(a + ".block_count", s.n_layer);
    w.add_u32(a + ".feed_forward_length", s.n_ff);
    w.add_u32(a + ".attention.head_count", s.n_head);
    w.add_u32(a + ".attention.head_count_kv", s.n_head_kv);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", s.eps);
    w.add_u32(a + ".attention.sliding_window", s.n_swa);
    w.add_f32(a + ".rope.freq_base", 10000.0f);
    if (s.pattern_kind == 1) {
        w.add_u32(a + ".attention.sliding_window_pattern", s.period);
    } else if (s.pattern_kind == 2) {
        w.add_arr(a + ".attention.sliding_window_pattern", s.pattern);
    }
    if (!s.rope.empty()) {
        w.add_arr(a + ".attention.rope_pattern", s.rope);
    }
    if (s.clamp.size() == 1) {
        w.add_f32(a + ".swiglu_clamp", s.clamp[0]);
    } else if (!s.clamp.empty()) {
        w.add_arr(a + ".swiglu_clamp", s.clamp);
    }
    if (s.freq_base_swa != 0.0f) {
        w.add_f32(a + ".rope.freq_base_swa", s.freq_base_swa);
    }
    // Key length 8 equals the default head size, so a value length of 4 makes the two disagree,
    // which the loader must refuse.
    if (s.value_length != 0) {
        w.add_u32(a + ".attention.key_length", 8);
        w.add_u32(a + ".attention.value_length", s.value_length);
    }
    add_test_vocab(w, s.n_vocab);
    const int64_t E = s.n_embd, hd = s.hd(), nh = s.n_head, nkv = s.n_head_kv, F = s.n_ff;
    const float ie = 1.0f / std::sqrt((float) E);
    add_arch_weight(f, "token_embd.weight", {E, s.n_vocab}, 1.0f, 0.0f, 1);
    add_arch_weight(f, "output_norm.weight", {E}, 0.25f, 1.0f, 2);
    // A tied file has no output tensor; the reference then uses the token table as the head.
    if (!s.tied) {
        add_arch_weight(f, "output.weight", {E, s.n_vocab}, ie, 0.0f, 3);
    }
    for (uint32_t il = 0; il < s.n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        // A stride of 20 leaves room for the offsets 0 to 14 below, so layers do not share seeds.
        // An absent optional tensor does not shift the seeds of the others.
        const uint32_t seed = 10 + 20 * il;
        add_arch_weight(f, p + "attn_norm.weight", {E}, 0.25f, 1.0f, seed);
        add_arch_weight(f, p + "attn_q.weight", {E, nh * hd}, ie, 0.0f, seed + 1);
        add_arch_weight(f, p + "attn_k.weight", {E, nkv * hd}, ie, 0.0f, seed + 2);
        add_arch_weight(f, p + "attn_v.weight", {E, nkv * hd}, ie, 0.0f, seed + 3);
        add_arch_weight(f, p + "attn_output.weight", {nh * hd, E}, 1.0f / std::sqrt((float) (nh * hd)), 0.0f, seed + 4);
        add_arch_weight(f, p + "attn_q_norm.weight", {hd}, 0.25f, 1.0f, seed + 5);
        add_arch_weight(f, p + "attn_k_norm.weight", {hd}, 0.25f, 1.0f, seed + 6);
        if (s.has(s.gate, il)) {
            add_arch_weight(f, p + "attn_gate.weight", {E, nh * hd}, 2.0f * ie, 0.0f, seed + 7);
        }
        if (s.has(s.vres, il)) {
            // One unbounded number per layer; the sigmoid in the reference turns it into a blend
            // factor between 0 and 1.
            add_arch_weight(f, p + "attn_vres_lambda.weight", {1}, 1.0f, 0.0f, seed + 8);
        }
        add_arch_weight(f, p + "post_attention_norm.weight", {E}, 0.25f, 1.0f, seed + 9);
        add_arch_weight(f, p + "ffn_norm.weight", {E}, 0.25f, 1.0f, seed + 10);
        // The gate and up projections are three times as large as the other projections from E, so
        // more of their values pass the small limits of 0.2 to 0.5 used in the tests.
        add_arch_weight(f, p + "ffn_gate.weight", {E, F}, 3.0f * ie, 0.0f, seed + 11);
        add_arch_weight(f, p + "ffn_up.weight", {E, F}, 3.0f * ie, 0.0f, seed + 12);
        add_arch_weight(f, p + "ffn_down.weight", {F, E}, 1.0f / std::sqrt((float) F), 0.0f, seed + 13);
        add_arch_weight(f, p + "post_ffw_norm.weight", {E}, 0.25f, 1.0f, seed + 14);
    }
    return f;
}

double silu(double v) { return v / (1.0 + std::exp(-v)); }
double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }

// Normalises each block of hd entries on its own with the same hd weights; a norm over the whole
// vector would mix the heads. The length must be a multiple of hd.
vecd per_head_rms(const vecd & x, size_t hd, const std::vector<float> & w, double eps) {
    vecd y(x.size());
    for (size_t h = 0; h < x.size() / hd; h++) {
        const vecd r = ref_rms_norm(vecd(x.begin() + (long) (h * hd), x.begin() + (long) ((h + 1) * hd)), w, eps);
        std::copy(r.begin(), r.end(), y.begin() + (long) (h * hd));
    }
    return y;
}

// The model over one sequence. `swa_base`: the rope base of the windowed layers; `step35_clamp`
// uses min(silu(gate), L) in place of silu(min(gate, L)) (what the model must not do).
std::vector<vecd> ref_ric(const ric_spec & s, const arch_fixture & f, const std::vector<int32_t> & tokens,
                          double swa_base, bool step35_clamp = false) {
    const size_t n = tokens.size(), E = s.n_embd, hd = s.hd(), nh = s.n_head, nkv = s.n_head_kv;
    std::vector<int32_t> pos(n);
    std::vector<vecd> x(n), x0(n);
    const std::vector<float> & te = f.at("token_embd.weight");
    for (size_t t = 0; t < n; t++) {
        pos[t] = (int32_t) t;
        // x changes from layer to layer, while x0 keeps the raw token embedding for the value
        // blend in later layers.
        x[t] = x0[t] = vecd(te.begin() + (long) (tokens[t] * E), te.begin() + (long) ((tokens[t] + 1) * E));
    }
    for (uint32_t il = 0; il < s.n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        const bool swa = s.slides(il);
        std::vector<vecd> q(n), k(n), v(n), h(n);
        for (size_t t = 0; t < n; t++) {
            h[t] = ref_rms_norm(x[t], f.at(p + "attn_norm.weight"), s.eps);
            q[t] = per_head_rms(ref_matvec(f.at(p + "attn_q.weight"), h[t]), hd, f.at(p + "attn_q_norm.weight"), s.eps);
            k[t] = per_head_rms(ref_matvec(f.at(p + "attn_k.weight"), h[t]), hd, f.at(p + "attn_k_norm.weight"), s.eps);
            // Only the values are computed from the blended input; queries and keys use the
            // normalised state h alone.
            vecd vin = h[t];
            if (s.has(s.vres, il)) {
                const double lam = sigmoid(f.at(p + "attn_vres_lambda.weight")[0]);
                for (size_t i = 0; i < E; i++) {
                    // Factor 0 gives the raw embedding and factor 1 the normalised state: x0 = 2,
                    // h = 6 and a factor of 0.25 give 3.
                    vin[i] = x0[t][i] + lam * (h[t][i] - x0[t][i]);
                }
            }
            v[t] = ref_matvec(f.at(p + "attn_v.weight"), vin);
            // The extra condition in the loop skips rotation in global layers, which receive no
            // position information here.
            for (size_t hh = 0; hh < nh && swa; hh++) {
                ref_rope(&q[t][hh * hd], hd, pos[t], swa_base, true);
            }
            for (size_t hh = 0; hh < nkv && swa; hh++) {
                ref_rope(&k[t][hh * hd], hd, pos[t], swa_base, true);
            }
        }
        const double L = s.limit(il);
        for (size_t t = 0; t < n; t++) {
            vecd att =
                ref_gqa_attention(q, k, v, pos, t, nh, nkv, hd, hd, 1.0 / std::sqrt((double) hd), swa ? s.n_swa : 0);
            if (s.has(s.gate, il)) {
                const vecd g = ref_matvec(f.at(p + "attn_gate.weight"), h[t]);
                for (size_t i = 0; i < att.size(); i++) {
                    // One gate value per element and no bias, computed from the same normalised
                    // state as the queries.
                    att[i] *= sigmoid(g[i]);
                }
            }
            const vecd o = ref_rms_norm(ref_matvec(f.at(p + "attn_output.weight"), att),
                                        f.at(p + "post_attention_norm.weight"), s.eps);
            vecd ffn_inp(E);
            for (size_t i = 0; i < E; i++) {
                // A plain sum without scaling; the branch was already normalised after its output
                // projection.
                ffn_inp[i] = o[i] + x[t][i];
            }
            const vecd xn = ref_rms_norm(ffn_inp, f.at(p + "ffn_norm.weight"), s.eps);
            const vecd g = ref_matvec(f.at(p + "ffn_gate.weight"), xn);
            const vecd u = ref_matvec(f.at(p + "ffn_up.weight"), xn);
            vecd a(g.size());
            for (size_t i = 0; i < a.size(); i++) {
                if (L > 0.0) {
                    // The order matters: for a gate of 1 and L = 0.5, silu(min(1, 0.5)) is about
                    // 0.311, whereas min(silu(1), 0.5) is 0.5. The gate is limited only from
                    // above.
                    const double act = step35_clamp ? std::min(silu(g[i]), L) : silu(std::min(g[i], L));
                    // The up projection is limited on both sides: with L = 0.5, a value of -2
                    // becomes -0.5.
                    a[i] = act * std::min(std::max(u[i], -L), L);
                } else {
                    a[i] = silu(g[i]) * u[i];
                }
            }
            const vecd y =
                ref_rms_norm(ref_matvec(f.at(p + "ffn_down.weight"), a), f.at(p + "post_ffw_norm.weight"), s.eps);
            for (size_t i = 0; i < E; i++) {
                x[t][i] = y[i] + ffn_inp[i];
            }
        }
    }
    std::vector<vecd> logits;
    const std::vector<float> & head = s.tied ? te : f.at("output.weight");
    for (size_t t = 0; t < n; t++) {
        logits.push_back(ref_matvec(head, ref_rms_norm(x[t], f.at("output_norm.weight"), s.eps)));
    }
    return logits;
}

// Makes a context whose rope base and scale come from the caller, so that they can differ from the
// values in the model file. Keys and values are cached in 32-bit floats, which adds no
// half-precision rounding to the compared logits.
arch_context_ptr ric_context(tarn_model * model, float freq_base, float freq_scale) {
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
    p.rope_freq_base = freq_base;
    p.rope_freq_scale = freq_scale;
    return arch_context_ptr(tarn_init_from_model(model, p));
}

// Seven ids below the vocabulary of 32, more than the window of 3, so the window cuts off part of
// the history.
const std::vector<int32_t> TOKENS = {3, 17, 8, 30, 1, 22, 9};

}   // namespace

// Plain layers; gated layers with the value blend and per-layer limits (one of them 0: the plain
// SwiGLU); a tied head: each equals the reference and is split-invariant. The limited form is
// silu(min(gate, L)) times the clamped up projection, which a min(silu(gate), L) form misses.
TEST(ArchRicursive, ReferenceGateBlendAndClamp) {
    real_kv_cache_class kv_class;
    model_dir dir;
    struct row {
        const char * name;
        std::vector<bool> gate, vres;
        std::vector<float> clamp;
        bool tied;
    };
    // The per-layer limits include 0 for layer 1, so one file mixes clamped and unclamped layers.
    // The last row applies a single limit to each layer and drops the separate output matrix.
    const row rows[] = {
        {"plain", {}, {}, {}, false},
        {"gate-vres-clamp", {true, true, true, true}, {true, true, true, true}, {0.3f, 0.0f, 0.5f, 0.2f}, false},
        {"scalar-clamp-tied", {}, {true, true, true, true}, {0.4f}, true},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        ric_spec s;
        s.gate = r.gate;
        s.vres = r.vres;
        s.clamp = r.clamp;
        s.tied = r.tied;
        const arch_fixture f = ric_file(s);
        tarn_log_capture quiet;
        arch_model_ptr model = load_arch_fixture(f, dir, std::string("ricursive-") + r.name);
        ASSERT_NE(model, nullptr);
        // Window and rotation must coincide layer by layer, so both loader flags are compared with
        // the same rule.
        for (uint32_t il = 0; il < s.n_layer; il++) {
            EXPECT_EQ(model->hparams.is_swa(il), s.slides(il)) << il;
            EXPECT_EQ(model->hparams.has_rope(il), s.slides(il)) << il;
        }
        const auto got = expect_split_invariant(model.get(), TOKENS, s.n_vocab);
        EXPECT_LT(max_abs_diff(got, ref_ric(s, f, TOKENS, 10000.0)), 1e-4);
        if (!r.clamp.empty()) {
            // The other clamp order must miss by more than ten times the tolerance above. This
            // shows that the inputs do reach the limits; otherwise both forms would agree and the
            // first check would prove nothing about the order.
            EXPECT_GT(max_abs_diff(got, ref_ric(s, f, TOKENS, 10000.0, true)), 1e-3);
        }
    }
}

// Without "rope.freq_base_swa" the windowed layers rotate with the trained base and scale, not the
// context's; with it, with that base.
TEST(ArchRicursive, WindowedLayersRopeBase) {
    real_kv_cache_class kv_class;
    model_dir dir;
    // 0 leaves the key out, so the windowed layers must fall back to the file's base of 10000.
    for (float base_swa : {0.0f, 2000.0f}) {
        SCOPED_TRACE(base_swa);
        ric_spec s;
        s.freq_base_swa = base_swa;
        const arch_fixture f = ric_file(s);
        tarn_log_capture quiet;
        arch_model_ptr model = load_arch_fixture(f, dir, "ricursive-base");
        ASSERT_NE(model, nullptr);
        // The context asks for base 500 and scale 0.5, neither of which may reach the windowed
        // layers.
        arch_context_ptr ctx = ric_context(model.get(), 500.0f, 0.5f);
        ASSERT_NE(ctx, nullptr);
        const auto got = decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, s.n_vocab);
        const double want_base = base_swa != 0.0f ? base_swa : 10000.0;
        EXPECT_LT(max_abs_diff(got, ref_ric(s, f, TOKENS, want_base)), 1e-4);
        // Shows that the context's base would have changed the logits noticeably, so the match
        // above is not an accident of weak positions.
        EXPECT_GT(max_abs_diff(got, ref_ric(s, f, TOKENS, 500.0)), 1e-3);
    }
}

// The loader's rules: windows from a scalar period or none (layers 4 and 9 of 10 global), and each
// refusal with its exact text.
TEST(ArchRicursive, LoadTable) {
    model_dir dir;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct row {
        const char * name;
        std::function<void(ric_spec &)> edit;
        const char * error;   // null: loads
    };
    // Extends the spec to ten layers and the pattern with it, so that layers 4 and 9 exist and the
    // array form has the expected length before a row edits it.
    auto ten = [](ric_spec & s) {
        s.n_layer = 10;
        s.pattern.assign(10, 1);
    };
    // Each edit breaks one rule of an otherwise loadable spec. In "rotary global layer" the period
    // of 5 makes layer 4 the first global one while the rope list says 1 throughout, so the
    // message names layer 4.
    const row rows[] = {
        {"scalar 5", [&](ric_spec & s) { ten(s), s.pattern_kind = 1, s.period = 5; }, nullptr},
        {"no pattern", [&](ric_spec & s) { ten(s), s.pattern_kind = 0; }, nullptr},
        {"negative zero clamp", [&](ric_spec & s) { s.clamp = {-0.0f}; }, nullptr},
        {"wrong length", [&](ric_spec & s) { ten(s), s.pattern.resize(9); },
         "ricursive: sliding_window_pattern has 9 entries, expected 10"},
        {"rotary global layer", [&](ric_spec & s) { ten(s), s.pattern_kind = 1, s.rope.assign(10, 1); },
         "ricursive: layer 4 has RoPE but no sliding window"},
        {"unroped window layer",
         [&](ric_spec & s) {
             // The default pattern is {1, 1, 0, 1}, so only layer 0 contradicts it here: windowed
             // but not rotated.
             s.rope = {0, 1, 0, 1};
         },
         "ricursive: layer 0 has no RoPE but a sliding window"},
        {"gate in layer 0 only", [&](ric_spec & s) { s.gate = {true}; },
         "ricursive: attn_gate must be present in all layers or in none (layers 0 and 1 differ)"},
        {"blend missing in layer 2",
         [&](ric_spec & s) {
             // The message names layer 0 and the first layer that differs from it, here layer 2.
             s.vres = {true, true, false, true};
         },
         "ricursive: attn_vres_lambda must be present in all layers or in none (layers 0 and 2 differ)"},
        {"NaN clamp",
         [&](ric_spec & s) {
             s.clamp = {0.5f, nan, 0.5f, 0.5f};
         },
         "ricursive: swiglu_clamp for layer 1 must be finite and non-negative, got nan"},
        {"negative clamp", [&](ric_spec & s) { s.clamp = {-1.5f}; },
         "ricursive: swiglu_clamp for layer 0 must be finite and non-negative, got -1.5"},
        {"zero window", [&](ric_spec & s) { s.n_swa = 0; }, "ricursive: sliding_window must be > 0"},
        {"no window layer",
         [&](ric_spec & s) {
             s.pattern = {0, 0, 0, 0};
         },
         "ricursive: no sliding window layer, the model would have no positional encoding"},
        {"unequal head sizes", [&](ric_spec & s) { s.value_length = 4; },
         "ricursive: key_length and value_length must be equal"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        ric_spec s;
        r.edit(s);
        std::string errors;
        arch_model_ptr model;
        {
            // Captures the loader's log in an inner scope and joins it into one string, which
            // serves both the message search and the failure output.
            tarn_log_capture log;
            model = load_arch_fixture(ric_file(s), dir, "ricursive-load");
            for (const std::string & l : log.lines()) {
                errors += l;
            }
        }
        if (r.error == nullptr) {
            ASSERT_NE(model, nullptr) << errors;
            // Two of the loading rows have ten layers, one with a written period of 5 and one
            // without the key, and both must give the same windows.
            for (uint32_t il = 0; il < s.n_layer; il++) {
                EXPECT_EQ(model->hparams.is_swa(il), s.slides(il)) << il;
            }
            // The loading rows either set no limit or set -0.0f. Negative zero compares equal to
            // zero, so the check covers both: the loader must accept it as "no clamping" and not
            // refuse it as negative.
            EXPECT_EQ(model->hparams.swiglu_clamp[0], 0.0f);
        } else {
            EXPECT_EQ(model, nullptr);
            EXPECT_NE(errors.find(r.error), std::string::npos) << errors;
        }
    }
}

}   // namespace ricursive_tests
