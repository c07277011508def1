// bitnet (sub-norms, one scale per weight matrix, logits from the token embedding) against a
// scalar reference, and beam (window and global layers, gated attention, depth-scaled residuals,
// experts) against a scalar reference with its temperature and load refusals.
#include "arch-split-check.h"
#include "models/tarn-arch-base.h"
#include "tarn-log-capture.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

using vecd = std::vector<double>;

// Writes small model files with seeded weights, loads them and compares their logits with forward
// passes computed here in double precision. One spec struct feeds both the file writer and the
// reference, which reads the weights back by name, so a change of shape or tensor name has to be
// made in both. The tests then decode a short token sequence, some also counting or recording
// named graph nodes, and check the differences against small bounds. The last test edits a valid
// spec into a bad one and expects the load to fail with a given message.
double silu(double v) { return v / (1.0 + std::exp(-v)); }

// Rows lie one after another, so row 3 at width 16 is elements 48 to 63. The values are widened to
// double for the reference.
vecd table_row(const std::vector<float> & t, int32_t row, size_t width) {
    return vecd(t.begin() + (long) (row * width), t.begin() + (long) ((row + 1) * width));
}

// Counts the graph nodes of each name the scheduler reports.
struct name_counter {
    // Keyed by the full node name, layer suffix included, such as "l_out-1".
    std::map<std::string, int> count;
    // Static so it can be passed as a plain callback; user_data has to point to a name_counter
    // that outlives the context. Counting only when ask is set keeps a second call for the same
    // node from being counted.
    static bool eval(struct nabla_tensor * t, bool ask, void * user_data) {
        if (ask) {
            static_cast<name_counter *>(user_data)->count[nabla_get_name(t)]++;
        }
        return false;
    }
};

// ---- bitnet ----

struct bitnet_spec {
    // n_embd has to be a multiple of n_head: 16 / 2 gives 8 values per head. With one KV head,
    // both query heads share the same keys and values.
    uint32_t n_embd = 16, n_head = 2, n_head_kv = 1, n_layer = 2, n_ff = 24, n_vocab = 32;
    // Decides whether the file gets a ".scale" tensor per matrix; the reference multiplies by 1
    // when it is off.
    bool scales = true;
    float eps = 1e-5f;
    uint32_t hd() const { return n_embd / n_head; }
};

// The position in this list sets the seed of each scale tensor, so reordering it changes the
// generated files.
const char * const BITNET_MATS[] = {"attn_q", "attn_k", "attn_v", "attn_output", "ffn_gate", "ffn_down", "ffn_up"};

// Writes the metadata, the vocabulary and the weights. No "output.weight" is written, which leaves
// the token embedding to act as the output matrix.
arch_fixture bitnet_file(const bitnet_spec & s) {
    arch_fixture f;
    nabf_writer & w = f.w;
    const std::string a = "bitnet";
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 256);
    w.add_u32(a + ".embedding_length", s.n_embd);
    w.add_u32(a + ".block_count", s.n_layer);
    w.add_u32(a + ".feed_forward_length", s.n_ff);
    w.add_u32(a + ".attention.head_count", s.n_head);
    w.add_u32(a + ".attention.head_count_kv", s.n_head_kv);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", s.eps);
    add_test_vocab(w, s.n_vocab);
    // G is the width of keys and values: 8 with one KV head, and 16, the same as E, with two.
    const int64_t E = s.n_embd, G = (int64_t) s.n_head_kv * s.hd(), F = s.n_ff;
    // Scaling weights by one over the root of the input width keeps matrix products near the size
    // of their inputs.
    const float ie = 1.0f / std::sqrt((float) E), iff = 1.0f / std::sqrt((float) F);
    add_arch_weight(f, "token_embd.weight", {E, s.n_vocab}, 1.0f, 0.0f, 1);
    add_arch_weight(f, "output_norm.weight", {E}, 0.2f, 1.0f, 2);
    for (uint32_t il = 0; il < s.n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        // A layer uses offsets 0 to 17, so a step of 30 keeps seeds from being shared between
        // layers or with the global tensors' 1 and 2.
        const uint32_t seed = 10 + 30 * il;
        add_arch_weight(f, p + "attn_norm.weight", {E}, 0.2f, 1.0f, seed);
        add_arch_weight(f, p + "attn_sub_norm.weight", {E}, 0.2f, 1.0f, seed + 1);
        add_arch_weight(f, p + "attn_q.weight", {E, E}, ie, 0.0f, seed + 2);
        add_arch_weight(f, p + "attn_k.weight", {E, G}, ie, 0.0f, seed + 3);
        add_arch_weight(f, p + "attn_v.weight", {E, G}, ie, 0.0f, seed + 4);
        add_arch_weight(f, p + "attn_output.weight", {E, E}, ie, 0.0f, seed + 5);
        add_arch_weight(f, p + "ffn_norm.weight", {E}, 0.2f, 1.0f, seed + 6);
        // F entries and not E, because this norm acts on the gated product inside the feed-forward
        // block, before ffn_down.
        add_arch_weight(f, p + "ffn_sub_norm.weight", {F}, 0.2f, 1.0f, seed + 7);
        add_arch_weight(f, p + "ffn_gate.weight", {E, F}, ie, 0.0f, seed + 8);
        add_arch_weight(f, p + "ffn_down.weight", {F, E}, iff, 0.0f, seed + 9);
        add_arch_weight(f, p + "ffn_up.weight", {E, F}, ie, 0.0f, seed + 10);
        if (s.scales) {
            for (size_t m = 0; m < std::size(BITNET_MATS); m++) {
                // A single value around 1, applied to the whole matrix product.
                add_arch_weight(f, p + BITNET_MATS[m] + ".scale", {1}, 0.5f, 1.0f, seed + 11 + (uint32_t) m);
            }
        }
    }
    return f;
}

// The model over one sequence; cvec (n_embd values per layer from layer 1) is added to each
// layer's output when given.
std::vector<vecd> ref_bitnet(const bitnet_spec & s, const arch_fixture & f, const std::vector<int32_t> & tokens,
                             const std::vector<float> & cvec = {}) {
    const size_t n = tokens.size(), E = s.n_embd, hd = s.hd();
    std::vector<int32_t> pos(n);
    std::vector<vecd> x(n);
    for (size_t t = 0; t < n; t++) {
        pos[t] = (int32_t) t;
        x[t] = table_row(f.at("token_embd.weight"), tokens[t], E);
    }
    // Layers form the outer loop because attention at one token needs the keys and values of the
    // others in the same layer.
    for (uint32_t il = 0; il < s.n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        // Matrix times vector, then the matrix's one scale. The name passed in is the tensor name
        // without its suffix.
        auto mm = [&](const char * w, const vecd & v) {
            vecd r = ref_matvec(f.at(p + w + ".weight"), v);
            const double sc = s.scales ? (double) f.at(p + w + ".scale")[0] : 1.0;
            for (double & e : r) {
                e *= sc;
            }
            return r;
        };
        std::vector<vecd> q(n), k(n), v(n);
        for (size_t t = 0; t < n; t++) {
            const vecd h = ref_rms_norm(x[t], f.at(p + "attn_norm.weight"), s.eps);
            q[t] = mm("attn_q", h);
            k[t] = mm("attn_k", h);
            v[t] = mm("attn_v", h);
            for (size_t hh = 0; hh < s.n_head; hh++) {
                // Each head is rotated on its own slice, starting at hh * hd. Values are not
                // rotated, and keys have n_head_kv slices, which may be fewer.
                ref_rope(&q[t][hh * hd], hd, pos[t], 10000.0, true);
            }
            for (size_t hh = 0; hh < s.n_head_kv; hh++) {
                ref_rope(&k[t][hh * hd], hd, pos[t], 10000.0, true);
            }
        }
        // A second pass, after q, k and v are ready for all tokens. It can therefore overwrite
        // x[t] without disturbing later tokens of this layer.
        for (size_t t = 0; t < n; t++) {
            const vecd att =
                ref_gqa_attention(q, k, v, pos, t, s.n_head, s.n_head_kv, hd, hd, 1.0 / std::sqrt((double) hd));
            // The sub-norm sits between the joined heads and the output projection.
            const vecd o = mm("attn_output", ref_rms_norm(att, f.at(p + "attn_sub_norm.weight"), s.eps));
            vecd ffn_inp(E);
            for (size_t i = 0; i < E; i++) {
                ffn_inp[i] = o[i] + x[t][i];
            }
            const vecd h = ref_rms_norm(ffn_inp, f.at(p + "ffn_norm.weight"), s.eps);
            const vecd g = mm("ffn_gate", h), u = mm("ffn_up", h);
            vecd m(g.size());
            for (size_t i = 0; i < m.size(); i++) {
                m[i] = silu(g[i]) * u[i];
            }
            const vecd d = mm("ffn_down", ref_rms_norm(m, f.at(p + "ffn_sub_norm.weight"), s.eps));
            for (size_t i = 0; i < E; i++) {
                // The vector's first n_embd values belong to layer 1, so layer il starts at (il -
                // 1) * E. Testing il >= 1 first also keeps the unsigned il - 1 from wrapping at
                // layer 0.
                x[t][i] = d[i] + ffn_inp[i] + (il >= 1 && !cvec.empty() ? (double) cvec[(il - 1) * E + i] : 0.0);
            }
        }
    }
    std::vector<vecd> logits;
    for (size_t t = 0; t < n; t++) {
        // the token embedding is the output matrix
        logits.push_back(ref_matvec(f.at("token_embd.weight"), ref_rms_norm(x[t], f.at("output_norm.weight"), s.eps)));
    }
    return logits;
}

// All ids are below the vocabulary size of 32 used by both specs. Six tokens are also more than
// beam's default window of 2, so the window has an effect.
const std::vector<int32_t> TOKENS = {3, 17, 8, 30, 1, 22};

}   // namespace

// With and without the per-matrix scales, grouped and full KV heads: logits equal the reference
// (which reads "token_embd" as the output matrix) and do not depend on the batch split; the
// scaled and unscaled files differ. The 26-layer label.
TEST(ArchBitnet, ReferenceWithAndWithoutScales) {
    model_dir dir;
    struct row {
        const char * name;
        bool scales;
        uint32_t n_head_kv;
    };
    const row rows[] = {{"scaled-gqa", true, 1}, {"scaled", true, 2}, {"plain", false, 2}};
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        bitnet_spec s;
        s.scales = r.scales;
        s.n_head_kv = r.n_head_kv;
        const arch_fixture f = bitnet_file(s);
        // Made before the load, so the messages logged while loading are captured.
        tarn_log_capture quiet;
        arch_model_ptr model = load_arch_fixture(f, dir, std::string("bitnet-") + r.name);
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->output, nullptr);   // no output matrix of its own
        const auto got = expect_split_invariant(model.get(), TOKENS, s.n_vocab);
        EXPECT_LT(max_abs_diff(got, ref_bitnet(s, f, TOKENS)), 1e-4);
        if (r.scales) {
            bitnet_spec plain = s;
            plain.scales = false;
            // Shows that the scales matter: if they were so near 1 that leaving them out stayed
            // within the bound above, that check could not tell whether the model applies them.
            EXPECT_GT(max_abs_diff(got, ref_bitnet(plain, f, TOKENS)), 1e-2);
        }
    }
    bitnet_spec s;
    // The layer count is the one field changed from the defaults; the tiny widths remain, and the
    // label is still expected to be 3B.
    s.n_layer = 26;
    tarn_log_capture quiet;
    arch_model_ptr big = load_arch_fixture(bitnet_file(s), dir, "bitnet-26");
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->type, tarn_model_type_code("3B"));
}

// A control vector on layers 1 and 2 of three: each such layer has two "l_out" nodes (the residual
// sum and the sum with the vector), layer 0 one; the logits follow the reference with the vector.
TEST(ArchBitnet, TwoLayerOutputsAndControlVector) {
    model_dir dir;
    bitnet_spec s;
    s.n_layer = 3;
    const arch_fixture f = bitnet_file(s);
    tarn_log_capture quiet;
    arch_model_ptr model = load_arch_fixture(f, dir, "bitnet-cvec");
    ASSERT_NE(model, nullptr);
    // Declared before the context that holds its address, so it is destroyed after it.
    name_counter names;
    arch_ctx_options o;
    o.cb_eval = name_counter::eval;
    o.cb_eval_user_data = &names;
    arch_context_ptr ctx = make_arch_context(model.get(), o);
    ASSERT_NE(ctx, nullptr);
    // Two layers of n_embd values: the first half for layer 1, the second for layer 2.
    std::vector<float> cvec(2 * s.n_embd);
    for (size_t i = 0; i < cvec.size(); i++) {
        // The remainder is cast to int before 3 is subtracted, because an unsigned value would
        // wrap. The results run from -0.15 to 0.15.
        cvec[i] = 0.05f * (float) ((int) (i % 7) - 3);
    }
    // Must come before the decode, since the vector changes the graph that is run. The last two
    // arguments are the first and last layer.
    ASSERT_EQ(tarn_set_adapter_cvec(ctx.get(), cvec.data(), cvec.size(), (int32_t) s.n_embd, 1, 2), 0);
    const auto got = decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, s.n_vocab);
    EXPECT_LT(max_abs_diff(got, ref_bitnet(s, f, TOKENS, cvec)), 1e-4);
    // These counts belong to one decode of all tokens in one batch; the single "result_output"
    // below confirms that one graph was seen.
    EXPECT_EQ(names.count["l_out-0"], 1);
    EXPECT_EQ(names.count["l_out-1"], 2);
    EXPECT_EQ(names.count["l_out-2"], 2);
    EXPECT_EQ(names.count["result_output"], 1);
}

// ---- beam ----

namespace {

struct beam_spec {
    uint32_t n_embd = 16, n_head = 2, n_head_kv = 1, n_layer = 2, n_ff = 24, n_vocab = 32;
    // The first n_dense layers have a plain feed-forward block and the rest have experts. By
    // default layer 0 is dense and layer 1 routes each token to 2 of 4 experts.
    uint32_t n_dense = 1, n_expert = 4, n_expert_used = 2, n_ff_exp = 12, n_swa = 2;
    // True marks a sliding-window layer, false a global one. It needs one entry per layer, as the
    // reference indexes it by layer.
    std::vector<bool> pattern = {true, false};
    float w_scale = 2.0f;
    // Divides the chosen experts' probabilities by their sum before w_scale is applied.
    bool w_norm = true;
    float temp_scale = 0.1f;   // written only when `temp_keys`
    uint32_t temp_length = 2048;
    // When false the keys are left out and the loader uses its own defaults, so the two values
    // above have to equal them for the reference to match.
    bool temp_keys = false;
    float eps = 1e-5f;
    uint32_t hd() const { return n_embd / n_head; }
};

arch_fixture beam_file(const beam_spec & s) {
    arch_fixture f;
    nabf_writer & w = f.w;
    const std::string a = "beam";
    w.add_str("general.architecture", a);
    // Large enough for position 2047, which TemperatureValues decodes.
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
    // Q is the width of all query heads together and G that of the KV heads, 16 and 8 by default.
    const int64_t E = s.n_embd, hd = s.hd(), Q = (int64_t) s.n_head * hd, G = (int64_t) s.n_head_kv * hd;
    const int64_t F = s.n_ff, FE = s.n_ff_exp, NE = s.n_expert;
    const float ie = 1.0f / std::sqrt((float) E);
    add_arch_weight(f, "token_embd.weight", {E, s.n_vocab}, 1.0f, 0.0f, 1);
    add_arch_weight(f, "output_norm.weight", {E}, 0.2f, 1.0f, 2);
    add_arch_weight(f, "output.weight", {E, s.n_vocab}, ie, 0.0f, 3);
    for (uint32_t il = 0; il < s.n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        // Expert layers use offsets up to 16, so a step of 40 keeps the layers' seeds apart.
        const uint32_t seed = 10 + 40 * il;
        add_arch_weight(f, p + "attn_norm.weight", {E}, 0.2f, 1.0f, seed);
        add_arch_weight(f, p + "post_attention_norm.weight", {E}, 0.2f, 1.0f, seed + 1);
        add_arch_weight(f, p + "attn_q.weight", {E, Q}, ie, 0.0f, seed + 2);
        add_arch_weight(f, p + "attn_k.weight", {E, G}, ie, 0.0f, seed + 3);
        add_arch_weight(f, p + "attn_v.weight", {E, G}, ie, 0.0f, seed + 4);
        add_arch_weight(f, p + "attn_output.weight", {Q, E}, 1.0f / std::sqrt((float) Q), 0.0f, seed + 5);
        // hd entries: one set of norm weights serves every head of the layer.
        add_arch_weight(f, p + "attn_q_norm.weight", {hd}, 0.2f, 1.0f, seed + 6);
        add_arch_weight(f, p + "attn_k_norm.weight", {hd}, 0.2f, 1.0f, seed + 7);
        add_arch_weight(f, p + "attn_gate.weight", {E, Q}, ie, 0.0f, seed + 8);
        // The gate matrix gives one value per query element, but the bias has one per head, spread
        // over that head's elements.
        add_arch_weight(f, p + "attn_gate.bias", {(int64_t) s.n_head}, 1.0f, 0.0f, seed + 9);
        add_arch_weight(f, p + "ffn_norm.weight", {E}, 0.2f, 1.0f, seed + 10);
        add_arch_weight(f, p + "post_ffw_norm.weight", {E}, 0.2f, 1.0f, seed + 11);
        if (il < s.n_dense) {
            add_arch_weight(f, p + "ffn_gate.weight", {E, F}, ie, 0.0f, seed + 12);
            add_arch_weight(f, p + "ffn_down.weight", {F, E}, 1.0f / std::sqrt((float) F), 0.0f, seed + 13);
            add_arch_weight(f, p + "ffn_up.weight", {E, F}, ie, 0.0f, seed + 14);
        } else {
            add_arch_weight(f, p + "ffn_gate_inp.weight", {E, NE}, ie, 0.0f, seed + 12);
            // One bias per expert; in the reference it affects which experts are chosen and not
            // how much they count.
            add_arch_weight(f, p + "exp_probs_b.bias", {NE}, 0.5f, 0.0f, seed + 13);
            // The expert index is the last dimension, so each expert's matrix is one contiguous
            // block. The slicing in ref_beam_moe depends on this.
            add_arch_weight(f, p + "ffn_gate_exps.weight", {E, FE, NE}, ie, 0.0f, seed + 14);
            add_arch_weight(f, p + "ffn_down_exps.weight", {FE, E, NE}, 1.0f / std::sqrt((float) FE), 0.0f, seed + 15);
            add_arch_weight(f, p + "ffn_up_exps.weight", {E, FE, NE}, ie, 0.0f, seed + 16);
        }
    }
    return f;
}

double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }

// The parameters are all float vectors and up comes before down, so swapped arguments would still
// compile.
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
        // A sigmoid per expert, not a softmax, so the probabilities are independent and need not
        // add up to 1.
        prob[e] = sigmoid(logit[e]);
        ids[e] = e;
    }
    // The bias counts in the ordering alone; the sum and the weights below use the plain
    // probabilities.
    std::sort(ids.begin(), ids.end(), [&](size_t a, size_t b) { return prob[a] + bias[a] > prob[b] + bias[b]; });
    ids.resize(s.n_expert_used);
    double sum = 0.0;
    for (size_t e : ids) {
        sum += prob[e];
    }
    const size_t E = s.n_embd, FE = s.n_ff_exp;
    vecd out(E, 0.0);
    for (size_t e : ids) {
        // Chosen probabilities of 0.6 and 0.2 become 0.75 and 0.25, and with a scale of 2 they
        // weigh 1.5 and 0.5. With w_norm off they would weigh 1.2 and 0.4.
        double wgt = s.w_norm ? prob[e] / sum : prob[e];
        wgt *= s.w_scale;
        // Copies expert e's block of n values. With 16 * 12 = 192 values per matrix, expert 2
        // starts at 384.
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

// Normalises one head's slice by itself, so the other heads do not affect its scale. It returns a
// copy that the caller writes back.
vecd head_norm(const vecd & v, size_t from, size_t n, const std::vector<float> & w, double eps) {
    return ref_rms_norm(vecd(v.begin() + (long) from, v.begin() + (long) (from + n)), w, eps);
}

struct beam_ref {
    std::vector<vecd> logits;
    // One entry per token in token order, to line up with the rows recorded from the graph.
    std::vector<vecd> ffn_inp0, l_out0;   // layer 0's residual sums
};

// Positions are a parameter, unlike in ref_bitnet, so that a single token can be placed at a late
// position.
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
            // The normed input is kept for the whole layer because the attention gate below reads
            // it again.
            h[t] = ref_rms_norm(x[t], f.at(p + "attn_norm.weight"), s.eps);
            q[t] = ref_matvec(f.at(p + "attn_q.weight"), h[t]);
            k[t] = ref_matvec(f.at(p + "attn_k.weight"), h[t]);
            v[t] = ref_matvec(f.at(p + "attn_v.weight"), h[t]);
            // For position 3, length 4 and scale 0.5 this is (1 + 4 / 4)^0.5, about 1.414. It is
            // computed in each layer but used in global ones.
            const double temp = std::pow(1.0 + ((double) pos[t] + 1.0) / (double) s.temp_length, (double) s.temp_scale);
            for (size_t hh = 0; hh < s.n_head; hh++) {
                const vecd r = head_norm(q[t], hh * hd, hd, f.at(p + "attn_q_norm.weight"), s.eps);
                std::copy(r.begin(), r.end(), q[t].begin() + (long) (hh * hd));
                // Window layers rotate the normed queries. Global layers use no rotation and
                // multiply by the temperature instead.
                if (swa) {
                    ref_rope(&q[t][hh * hd], hd, pos[t], 10000.0, true);
                } else {
                    for (size_t i = 0; i < hd; i++) {
                        q[t][hh * hd + i] *= temp;
                    }
                }
            }
            for (size_t hh = 0; hh < s.n_head_kv; hh++) {
                const vecd r = head_norm(k[t], hh * hd, hd, f.at(p + "attn_k_norm.weight"), s.eps);
                std::copy(r.begin(), r.end(), k[t].begin() + (long) (hh * hd));
                // Keys are rotated in window layers and left as normed in global ones. They take
                // no temperature, since scaling the queries already scales each score once.
                if (swa) {
                    ref_rope(&k[t][hh * hd], hd, pos[t], 10000.0, true);
                }
            }
        }
        // Each residual sum has its own divisor: 2 and 3 in layer 0, 4 and 5 in layer 1. The
        // squares of the two weights, 1 / r and (r - 1) / r, add up to 1, so later layers change
        // the running state less.
        const double ra = 2.0 * il + 2.0, rf = 2.0 * il + 3.0;
        for (size_t t = 0; t < n; t++) {
            // The last argument is the window size, with 0 standing for no window.
            vecd a = ref_gqa_attention(q, k, v, pos, t, s.n_head, s.n_head_kv, hd, hd, 1.0 / std::sqrt((double) hd),
                                       swa ? s.n_swa : 0);
            const vecd g = ref_matvec(f.at(p + "attn_gate.weight"), h[t]);
            for (size_t i = 0; i < a.size(); i++) {
                // Integer division picks the head's bias: with hd = 8, elements 0 to 7 take bias 0
                // and 8 to 15 take bias 1. The gate comes from the layer's normed input, not from
                // the attention result.
                a[i] *= sigmoid(g[i] + f.at(p + "attn_gate.bias")[i / hd]);
            }
            const vecd o = ref_rms_norm(ref_matvec(f.at(p + "attn_output.weight"), a),
                                        f.at(p + "post_attention_norm.weight"), s.eps);
            vecd ffn_inp(E);
            for (size_t i = 0; i < E; i++) {
                ffn_inp[i] = o[i] / std::sqrt(ra) + x[t][i] * std::sqrt((ra - 1.0) / ra);
            }
            const vecd fn = ref_rms_norm(ffn_inp, f.at(p + "ffn_norm.weight"), s.eps);
            const vecd y = il < s.n_dense ? swiglu(f.at(p + "ffn_gate.weight"), f.at(p + "ffn_up.weight"),
                                                   f.at(p + "ffn_down.weight"), fn)
                                          : ref_beam_moe(s, f, p, fn);
            // Dense and expert outputs alike pass this second norm before they join the residual.
            const vecd fo = ref_rms_norm(y, f.at(p + "post_ffw_norm.weight"), s.eps);
            for (size_t i = 0; i < E; i++) {
                x[t][i] = fo[i] / std::sqrt(rf) + ffn_inp[i] * std::sqrt((rf - 1.0) / rf);
            }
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

// Cuts a flat recording into rows; a last piece shorter than width is dropped. width must be above
// 0 or the loop would not advance.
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
    // The third file puts a global layer first, so layer 0's sums are also checked without a
    // window. It has no expert layers.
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
        const auto got = expect_split_invariant(model.get(), TOKENS, s.n_vocab);
        EXPECT_LT(max_abs_diff(got, want.logits), 1e-4);

        arch_name_log log;
        // Records the values of these two nodes, which are compared with the sums kept by the
        // reference.
        log.watch = {"ffn_inp-0", "l_out-0"};
        tarn_log_capture lines;   // the graph's input list is logged when it is reserved
        arch_context_ptr ctx = make_arch_context(model.get(), log.options());
        ASSERT_NE(ctx, nullptr);
        // All tokens go in one batch, so the rows of each watched node come from the same pass.
        ASSERT_FALSE(decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, s.n_vocab).empty());
        EXPECT_LT(max_abs_diff(rows_of(log.values["ffn_inp-0"], s.n_embd), want.ffn_inp0), 1e-5);
        EXPECT_LT(max_abs_diff(rows_of(log.values["l_out-0"], s.n_embd), want.l_out0), 1e-5);
        const bool global = !r.pattern[0] || !r.pattern[1];
        bool temp_input = false;
        for (const std::string & l : lines.lines()) {
            // The closing quote in the pattern pins the end of the name, so a longer name with the
            // same start does not match.
            temp_input = temp_input || l.find("inp_attn_scale'") != std::string::npos;
        }
        EXPECT_EQ(temp_input, global);
        // Layer 1 has the scaled node exactly when it is global, and layer 0 the rotated one
        // exactly when it has a window.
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
    // The first two rows leave the keys out and so test the loader's defaults. The third writes
    // its own: (1 + 4 / 4)^0.5.
    const row rows[] = {
        {"first", false, 0.1f, 2048, 0, std::pow(1.0 + 1.0 / 2048.0, 0.1)},
        {"last", false, 0.1f, 2048, 2047, std::pow(2.0, 0.1)},
        {"keys", true, 0.5f, 4, 3, std::pow(2.0, 0.5)},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        beam_spec s;
        s.temp_keys = r.keys;
        s.temp_scale = r.scale;
        s.temp_length = r.length;
        const arch_fixture f = beam_file(s);
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, std::string("beam-t-") + r.name);
        ASSERT_NE(model, nullptr);
        // the global layer's queries are the normed ones times the temperature
        arch_name_log log;
        log.watch = {"Qcur_normed-1", "Qcur_scaled-1"};
        arch_context_ptr ctx = make_arch_context(model.get(), log.options());
        ASSERT_NE(ctx, nullptr);
        // One token at the chosen position is enough, because the temperature depends on the
        // position and not on what came before.
        const auto got = decode_rows(ctx.get(), {5}, {r.pos}, {1}, s.n_vocab);
        ASSERT_EQ(got.size(), 1u);
        const std::vector<float> & qn = log.values["Qcur_normed-1"];
        const std::vector<float> & qs = log.values["Qcur_scaled-1"];
        // One token's queries across all heads, n_head * hd values, which equals n_embd here.
        ASSERT_EQ(qn.size(), (size_t) s.n_embd);
        ASSERT_EQ(qs.size(), qn.size());
        for (size_t i = 0; i < qn.size(); i++) {
            // Exact equality requires the factor to be rounded to single precision before the
            // multiplication; keeping it in double could change the last bit.
            EXPECT_EQ(qs[i], qn[i] * (float) r.want) << i;
        }
        EXPECT_LT(max_abs_diff(got, ref_beam(s, f, {5}, {r.pos}).logits), 1e-4);
    }
    // The factor at position 0 is about 1.00005, well above the float spacing near 1. If it
    // rounded to 1, the first row could not show that scaling happens.
    EXPECT_GT((float) std::pow(1.0 + 1.0 / 2048.0, 0.1), 1.0f);
}

// Every load refusal with its message.
TEST(ArchBeam, LoadErrors) {
    model_dir dir;
    struct row {
        const char * name;
        // Turns the valid default spec into one with a single fault, so the expected message
        // cannot come from another check.
        std::function<void(beam_spec &)> edit;
        const char * message;
    };
    // The temperature rows also set temp_keys, because without it the bad value would not be
    // written to the file.
    const row rows[] = {
        {"dense-above-layers", [](beam_spec & s) { s.n_dense = 3; },
         "beam: leading_dense_block_count exceeds the layer count"},
        {"pattern-short", [](beam_spec & s) { s.pattern = {true}; },
         "beam: requires a positive sliding window and a sliding window pattern for each layer"},
        {"window-zero", [](beam_spec & s) { s.n_swa = 0; },
         "beam: requires a positive sliding window and a sliding window pattern for each layer"},
        {"no-window-layer",
         [](beam_spec & s) {
             // Still one entry per layer, so the length check passes and the missing window layer
             // is what is refused.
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
        // Has to run before beam_file, which copies the fields into the file.
        r.edit(s);
        std::string log;
        EXPECT_EQ(load_arch_fixture_quiet(beam_file(s), dir, std::string("beam-bad-") + r.name, &log), nullptr);
        EXPECT_NE(log.find(r.message), std::string::npos) << log;
    }
    beam_spec all_dense;
    // The limit itself is allowed: 2 dense layers of 2 load, although the file names an expert
    // count and has no expert tensors, while 3 is refused above.
    all_dense.n_dense = 2;
    EXPECT_NE(load_arch_fixture_quiet(beam_file(all_dense), dir, "beam-all-dense"), nullptr);
}
