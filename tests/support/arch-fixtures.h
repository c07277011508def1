/*
 * Builds a model file and an independent scalar answer from one shared spec, so that a test can
 * compare the library's output with a plain calculation. make_arch_fixture draws the weights,
 * hands them to the file writer and keeps float copies by name. load_arch_fixture and
 * make_arch_context turn the file into a running context, and decode_rows collects its output
 * rows. arch_reference computes rows from the kept floats, and max_abs_diff measures the distance
 * between the two. The kept floats are the values before conversion, so a file type other than f32
 * adds its rounding to that distance.
 */
#pragma once
// Tiny decoder model files for the architecture tests, with seeded random weights, and a scalar
// double-precision reference of the decoder they describe. One description (`arch_spec`) says
// both what the file holds and how the reference computes: the knobs are the ways the decoder
// architectures differ (norm kinds, Q/K norms, biases, feed-forward kind, experts, rope layout,
// head). Header-only: only programs linked with the model library use it.
#include "nabf-writer.h"
#include "tarn-kv-cache.h"
#include "tarn-memory-modules.h"
#include "tarn-model-files.h"
#include "tarn.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarn_test {

// The defaults give heads of 32 / 4 = 8 values, with each of the 2 K/V heads shared by 2 query
// heads. For the reference, n_head must be a multiple of n_head_kv, and head_dim() must be even
// because rope rotates pairs.
struct arch_spec {
    std::string arch = "tarn";
    uint32_t n_embd = 32;
    uint32_t n_layer = 2;
    uint32_t n_head = 4;
    uint32_t n_head_kv = 2;
    uint32_t n_ff = 48;
    uint32_t n_vocab = 64;
    uint32_t n_ctx_train = 256;
    float eps = 1e-5f;

    // normalisation
    bool layer_norm = false;   // layer norm (epsilon key "layer_norm_epsilon") instead of RMS norm
    // Governs the two pre norms; "output_norm.weight" depends on output_norm alone.
    bool norm_weight = true;   // norms carry a weight
    // A bias is written only next to a weight: the pre norm biases need pre_norms and norm_weight
    // as well, and the output bias needs output_norm.
    bool norm_bias = false;    // norms carry a bias
    bool pre_norms = true;     // "attn_norm" and "ffn_norm"
    bool post_norms = false;   // "post_attention_norm" and "post_ffw_norm" after the blocks
    bool output_norm = true;   // "output_norm" weight (the plain layer norm has none)
    int qk_norm = QK_NORM_NONE;

    // attention
    bool attn_out_bias = false;
    float clamp_kqv = 0.0f;    // reference clamp of Q, K and V (the file key is the caller's)
    float attn_scale = 0.0f;   // "%s.attention.scale" when nonzero
    bool neox = false;         // rope pairs (i, i + n/2) instead of (2i, 2i + 1)
    float freq_base = 10000.0f;
    bool rope_freqs = false;        // a "rope_freqs" weight in the file
    bool ref_freq_factors = true;   // whether the reference divides by it
    uint32_t no_rope_step = 0;      // layer il unroped when (il + 1) % step == 0 (0: all roped)
    uint32_t chunk = 0;             // chunked attention on layers with chunk_layer (0: none)
    // Indexed by layer. Layers past its end are not chunked, so an empty vector turns chunking off
    // even when chunk is set.
    std::vector<bool> chunk_layer;
    // temperature of unroped layers: log(floor((p + offset) / floor) + 1) * scale + 1
    uint32_t temp_floor = 0;
    float temp_scale = 0.0f;
    float temp_offset = 0.0f;

    // feed-forward
    bool relu_sqr_ffn = false;   // up -> squared ReLU -> down, no gate
    bool ffn_bias = false;
    uint32_t n_expert = 0;
    uint32_t n_expert_used = 0;
    uint32_t n_ff_exp = 0;         // expert width; 0: n_ff
    uint32_t n_ff_shexp = 0;       // shared expert width (0: none)
    uint32_t moe_step = 1;         // layer il has experts when (il + 1) % moe_step == 0
    bool sigmoid_router = false;   // sigmoid weights scaling the expert inputs, unnormalised
    // When false, the expert counts and widths are left out of the file while the expert tensors
    // are still written.
    bool write_moe_keys = true;

    // head
    bool tied_output = false;
    uint32_t n_out = 0;   // head rows; 0: n_vocab (rows beyond it are -inf logits)

    uint32_t seed = 1;
    float weight_scale = 1.0f;   // multiplies the attention projections (large values test clamps)
    uint32_t head_dim_v = 0;     // value head size when it differs from the key head size (no reference)

    static constexpr int QK_NORM_NONE = 0;
    static constexpr int QK_NORM_FULL = 1;    // RMS over the whole projection, weighted, before rope
    static constexpr int QK_NORM_HEAD = 2;    // RMS per head, weighted, after rope
    static constexpr int QK_NORM_PLAIN = 3;   // RMS per head, no weight, after rope, roped layers only

    uint32_t head_dim() const { return n_embd / n_head; }
    // With moe_step 2, layers 1, 3, 5 and so on have experts. The test for zero comes before the
    // modulo, so a step of 0 means no expert layers rather than a division by zero.
    bool is_moe(uint32_t il) const { return n_expert > 0 && moe_step != 0 && (il + 1) % moe_step == 0; }
    // A step of 4 leaves layers 3, 7, 11 and so on without rope.
    bool has_rope(uint32_t il) const { return no_rope_step == 0 || (il + 1) % no_rope_step != 0; }
    uint32_t ff_exp() const { return n_ff_exp != 0 ? n_ff_exp : n_ff; }
};

// The file of a spec with the float values of every weight it holds.
struct arch_fixture {
    nabf_writer w;
    std::map<std::string, std::vector<float>> weights;

    // For weights the calculation cannot do without: a missing name throws and is named in the
    // message, instead of giving wrong numbers later.
    const std::vector<float> & at(const std::string & name) const {
        auto it = weights.find(name);
        if (it == weights.end()) {
            throw std::out_of_range("fixture has no weight " + name);
        }
        return it->second;
    }
    // For optional weights: null means the file has none. The reference passes the null on to
    // norm() and add_bias(), which then skip that step, so it follows what the fixture holds.
    const std::vector<float> * find(const std::string & name) const {
        auto it = weights.find(name);
        return it == weights.end() ? nullptr : &it->second;
    }
};

// The common keys of a decoder file of the spec and a vocabulary of n_vocab texts.
inline void add_arch_keys(nabf_writer & w, const arch_spec & s) {
    const std::string & a = s.arch;
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", s.n_ctx_train);
    w.add_u32(a + ".embedding_length", s.n_embd);
    w.add_u32(a + ".block_count", s.n_layer);
    w.add_u32(a + ".attention.head_count", s.n_head);
    w.add_u32(a + ".attention.head_count_kv", s.n_head_kv);
    w.add_u32(a + ".feed_forward_length", s.n_ff);
    w.add_f32(a + ".rope.freq_base", s.freq_base);
    w.add_f32(a + (s.layer_norm ? ".attention.layer_norm_epsilon" : ".attention.layer_norm_rms_epsilon"), s.eps);
    if (s.attn_scale != 0.0f) {
        w.add_f32(a + ".attention.scale", s.attn_scale);
    }
    if (s.head_dim_v != 0) {
        w.add_u32(a + ".attention.value_length", s.head_dim_v);
    }
    if (s.n_expert > 0 && s.write_moe_keys) {
        w.add_u32(a + ".expert_count", s.n_expert);
        w.add_u32(a + ".expert_used_count", s.n_expert_used);
        // A width of 0 writes no key. The expert tensors then get n_ff as their width through
        // ff_exp().
        if (s.n_ff_exp != 0) {
            w.add_u32(a + ".expert_feed_forward_length", s.n_ff_exp);
        }
        if (s.n_ff_shexp != 0) {
            w.add_u32(a + ".expert_shared_feed_forward_length", s.n_ff_shexp);
        }
    }
    w.add_str("tokenizer.nabla.model", "tarn");
    std::vector<std::string> tokens;
    // The texts t0, t1, ... are distinct, and their number equals the number of rows in
    // "token_embd.weight".
    for (uint32_t i = 0; i < s.n_vocab; i++) {
        tokens.push_back("t" + std::to_string(i));
    }
    w.add_arr("tokenizer.nabla.tokens", tokens);
}

// A decoder file of the spec: keys, then seeded weights stored as `type` (values kept as written
// when the type is f32). Weights are scaled by 1/sqrt(fan-in) so activations stay near 1.
inline arch_fixture make_arch_fixture(const arch_spec & s, nabla_type type = NABLA_TYPE_F32) {
    arch_fixture f;
    add_arch_keys(f.w, s);
    // One generator feeds the tensors in the order of the add calls below. The same seed and spec
    // therefore repeat the same weights with a given standard library, while inserting or moving a
    // tensor changes the values of those drawn after it.
    std::mt19937 rng(s.seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    // Draws values between offset - scale and offset + scale. The first entry of ne is the one
    // that varies fastest, so {E, F} means F rows of E values, which is the layout matvec() reads.
    // The floats are moved into the map only after the writer has been given them.
    auto add = [&](const std::string & name, std::vector<int64_t> ne, float scale, float offset, nabla_type t) {
        int64_t n = 1;
        for (int64_t d : ne) {
            n *= d;
        }
        std::vector<float> v((size_t) n);
        for (float & x : v) {
            x = offset + scale * dist(rng);
        }
        f.w.add_tensor_from_f32(name, t, ne, v);
        f.weights[name] = std::move(v);
    };
    // The fan-in is the row length n_in: 32 inputs give values within about 0.177 of zero, before
    // the extra scale.
    auto mat = [&](const std::string & name, int64_t n_in, int64_t n_out_rows, float scale = 1.0f) {
        add(name, {n_in, n_out_rows}, scale / std::sqrt((float) n_in), 0.0f, type);
    };
    // Norm weights lie between 0.75 and 1.25 and biases between -0.1 and 0.1. They are stored as
    // f32 whatever type the matrices use.
    auto vec = [&](const std::string & name, int64_t n, bool is_bias) {
        add(name, {n}, is_bias ? 0.1f : 0.25f, is_bias ? 0.0f : 1.0f, NABLA_TYPE_F32);
    };
    const int64_t E = s.n_embd;
    const int64_t hd = s.head_dim();
    const int64_t q_w = hd * s.n_head;
    const int64_t kv_w = hd * s.n_head_kv;
    // Drawn between -1 and 1 without the fan-in factor, because a row of this tensor becomes the
    // activation entering layer 0.
    add("token_embd.weight", {E, s.n_vocab}, 1.0f, 0.0f, type);
    if (s.output_norm) {
        vec("output_norm.weight", E, false);
        if (s.norm_bias) {
            vec("output_norm.bias", E, true);
        }
    }
    if (!s.tied_output) {
        mat("output.weight", E, s.n_out != 0 ? s.n_out : s.n_vocab);
    }
    if (s.rope_freqs) {
        // One factor for each rotated pair, between 1 and 2, so the division in rope() never meets
        // zero.
        add("rope_freqs.weight", {hd / 2}, 0.5f, 1.5f, NABLA_TYPE_F32);
    }
    for (uint32_t il = 0; il < s.n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        if (s.pre_norms && s.norm_weight) {
            vec(p + "attn_norm.weight", E, false);
            vec(p + "ffn_norm.weight", E, false);
            if (s.norm_bias) {
                vec(p + "attn_norm.bias", E, true);
                vec(p + "ffn_norm.bias", E, true);
            }
        }
        mat(p + "attn_q.weight", E, q_w, s.weight_scale);
        mat(p + "attn_k.weight", E, kv_w, s.weight_scale);
        mat(p + "attn_v.weight", E, s.head_dim_v != 0 ? (int64_t) s.head_dim_v * s.n_head_kv : kv_w, s.weight_scale);
        mat(p + "attn_output.weight", q_w, E);
        if (s.attn_out_bias) {
            vec(p + "attn_output.bias", E, true);
        }
        // QK_NORM_PLAIN matches neither branch because it has no weights. With the default sizes
        // FULL stores 4 * 8 = 32 values for Q and 2 * 8 = 16 for K, while HEAD stores 8 for each,
        // shared by the heads.
        if (s.qk_norm == arch_spec::QK_NORM_FULL) {
            vec(p + "attn_q_norm.weight", q_w, false);
            vec(p + "attn_k_norm.weight", kv_w, false);
        } else if (s.qk_norm == arch_spec::QK_NORM_HEAD) {
            vec(p + "attn_q_norm.weight", hd, false);
            vec(p + "attn_k_norm.weight", hd, false);
        }
        if (s.post_norms) {
            vec(p + "post_attention_norm.weight", E, false);
            vec(p + "post_ffw_norm.weight", E, false);
        }
        // The order of these cases must stay the same as in ffn(): an expert layer takes
        // precedence over relu_sqr_ffn, and the gated form is what remains. If the two differ, the
        // reference asks for tensors that were not written.
        if (s.is_moe(il)) {
            const int64_t X = s.n_expert;
            const int64_t F = s.ff_exp();
            // The experts are stacked along the last dimension, so the matrix of expert e starts
            // at e * E * F, the offset ffn() passes on. The router is f32 for any file type, which
            // keeps rounding in its weights from changing which experts are chosen.
            add(p + "ffn_gate_inp.weight", {E, X}, 1.0f / std::sqrt((float) E), 0.0f, NABLA_TYPE_F32);
            add(p + "ffn_gate_exps.weight", {E, F, X}, 1.0f / std::sqrt((float) E), 0.0f, type);
            add(p + "ffn_up_exps.weight", {E, F, X}, 1.0f / std::sqrt((float) E), 0.0f, type);
            add(p + "ffn_down_exps.weight", {F, E, X}, 1.0f / std::sqrt((float) F), 0.0f, type);
            if (s.n_ff_shexp != 0) {
                mat(p + "ffn_gate_shexp.weight", E, s.n_ff_shexp);
                mat(p + "ffn_up_shexp.weight", E, s.n_ff_shexp);
                mat(p + "ffn_down_shexp.weight", s.n_ff_shexp, E);
            }
        } else if (s.relu_sqr_ffn) {
            mat(p + "ffn_up.weight", E, s.n_ff);
            mat(p + "ffn_down.weight", s.n_ff, E);
            if (s.ffn_bias) {
                vec(p + "ffn_up.bias", s.n_ff, true);
                vec(p + "ffn_down.bias", E, true);
            }
        } else {
            mat(p + "ffn_gate.weight", E, s.n_ff);
            mat(p + "ffn_up.weight", E, s.n_ff);
            mat(p + "ffn_down.weight", s.n_ff, E);
        }
    }
    return f;
}

// ---- scalar reference ----

// What the reference returns for each token of the sequence.
struct arch_ref_out {
    std::vector<std::vector<double>> logits;   // n_vocab per token
    std::vector<std::vector<double>> embd;     // the hidden state after the output norm
};

// The spec's decoder over one sequence (tokens at positions pos), in double precision. `freq_factors`
// replaces the file's rope factors when given (long or short factors of long-rope files).
class arch_reference {
public:
    arch_reference(const arch_spec & s, const arch_fixture & f) : s_(s), f_(f) {}

    // Takes precedence over the file's factors, even when ref_freq_factors is false. It needs at
    // least head_dim() / 2 entries, one for each pair, and serves every roped layer alike.
    std::vector<double> freq_factors;   // empty: the file's "rope_freqs" (when used), else none

    // Works through the whole sequence one layer at a time without a cache, because a token's
    // attention reads K and V of other tokens in the same layer. Token ids index the embedding
    // rows directly and must lie in 0 to n_vocab - 1, and pos needs an entry for each token.
    arch_ref_out run(const std::vector<int32_t> & tokens, const std::vector<int32_t> & pos) const {
        const size_t n = tokens.size();
        const size_t E = s_.n_embd;
        std::vector<std::vector<double>> x(n, std::vector<double>(E));
        const std::vector<float> & te = f_.at("token_embd.weight");
        for (size_t t = 0; t < n; t++) {
            for (size_t k = 0; k < E; k++) {
                x[t][k] = te[(size_t) tokens[t] * E + k];
            }
        }
        for (uint32_t il = 0; il < s_.n_layer; il++) {
            x = layer(il, x, pos);
        }
        arch_ref_out out;
        const std::string head = s_.tied_output ? "token_embd.weight" : "output.weight";
        const std::vector<float> & wo = f_.at(head);
        // A tied head reuses the embedding matrix, which has n_vocab rows, so n_out plays no part
        // there.
        const size_t rows = s_.tied_output ? s_.n_vocab : (s_.n_out != 0 ? s_.n_out : s_.n_vocab);
        for (size_t t = 0; t < n; t++) {
            // Without output_norm both pointers are null, but the normalisation itself still runs,
            // so the embedding and the logits come from a normalised state in either case.
            std::vector<double> h = norm(x[t], s_.output_norm ? f_.find("output_norm.weight") : nullptr,
                                         s_.output_norm ? f_.find("output_norm.bias") : nullptr);
            // Rows the head lacks keep this value: n_out 60 with n_vocab 64 leaves logits 60 to 63
            // at minus infinity. n_out must not exceed n_vocab, the length of this vector.
            std::vector<double> l(s_.n_vocab, -INFINITY);
            for (size_t v = 0; v < rows; v++) {
                double acc = 0.0;
                for (size_t k = 0; k < E; k++) {
                    acc += (double) wo[v * E + k] * h[k];
                }
                l[v] = acc;
            }
            out.embd.push_back(h);
            out.logits.push_back(l);
        }
        return out;
    }

private:
    // Both are held by reference, so the spec and the fixture must outlive this object; do not
    // pass temporaries to the constructor.
    const arch_spec & s_;
    const arch_fixture & f_;

    std::string name(uint32_t il, const char * t) const { return "blk." + std::to_string(il) + "." + t; }

    // The length of x sets the row stride: output o uses the weights from offset + o * n_in
    // onwards. A vector of the wrong length therefore reads the wrong weights without an error.
    // The offset selects one matrix out of a stacked expert tensor.
    static std::vector<double> matvec(const std::vector<float> & w, const std::vector<double> & x, size_t n_out,
                                      size_t offset = 0) {
        const size_t n_in = x.size();
        std::vector<double> y(n_out);
        for (size_t o = 0; o < n_out; o++) {
            double acc = 0.0;
            for (size_t i = 0; i < n_in; i++) {
                acc += (double) w[offset + o * n_in + i] * x[i];
            }
            y[o] = acc;
        }
        return y;
    }
    static void add_bias(std::vector<double> & y, const std::vector<float> * b) {
        if (b != nullptr) {
            for (size_t i = 0; i < y.size(); i++) {
                y[i] += (*b)[i];
            }
        }
    }
    // Divides by the root of the mean square and then applies the optional weight. For {3, 4} the
    // mean square is 12.5 and its root about 3.536, giving about {0.849, 1.131}. eps sits inside
    // the root, so an all-zero vector gives zeros instead of a division by zero.
    static std::vector<double> rms(const std::vector<double> & x, double eps, const float * w) {
        double ss = 0.0;
        for (double v : x) {
            ss += v * v;
        }
        const double r = 1.0 / std::sqrt(ss / (double) x.size() + eps);
        std::vector<double> y(x.size());
        for (size_t i = 0; i < x.size(); i++) {
            y[i] = x[i] * r * (w != nullptr ? (double) w[i] : 1.0);
        }
        return y;
    }
    // The layer norm branch removes the mean and uses the variance over n, not n - 1: {1, 3} has
    // mean 2 and variance 1 and becomes about {-1, 1}. Both branches then share the last loop,
    // where the weight must be applied before the bias so that the bias is not scaled.
    std::vector<double> norm(const std::vector<double> & x, const std::vector<float> * w,
                             const std::vector<float> * b) const {
        std::vector<double> y;
        if (s_.layer_norm) {
            double mean = 0.0;
            for (double v : x) {
                mean += v;
            }
            mean /= (double) x.size();
            double var = 0.0;
            for (double v : x) {
                var += (v - mean) * (v - mean);
            }
            var /= (double) x.size();
            const double r = 1.0 / std::sqrt(var + s_.eps);
            y.resize(x.size());
            for (size_t i = 0; i < x.size(); i++) {
                y[i] = (x[i] - mean) * r;
            }
        } else {
            y = rms(x, s_.eps, nullptr);
        }
        for (size_t i = 0; i < y.size(); i++) {
            if (w != nullptr) {
                y[i] *= (*w)[i];
            }
            if (b != nullptr) {
                y[i] += (*b)[i];
            }
        }
        return y;
    }

    // Rotates one head in place, pair i by p * freq_base^(-2i/d), divided by the pair's factor if
    // there is one. With 8 values per head and base 10000 the angles are p, p/10, p/100 and
    // p/1000. The pairs are (0, 1), (2, 3), ... or, with neox, (0, 4), (1, 5), ...
    void rope(double * v, int32_t p, const std::vector<double> & ff) const {
        const size_t d = s_.head_dim();
        for (size_t i = 0; i < d / 2; i++) {
            double theta = (double) p * std::pow((double) s_.freq_base, -2.0 * (double) i / (double) d);
            if (!ff.empty()) {
                theta /= ff[i];
            }
            const size_t a = s_.neox ? i : 2 * i;
            const size_t b = s_.neox ? i + d / 2 : 2 * i + 1;
            // Both old values are saved first, since the second result needs v[a] as it was before
            // the first assignment.
            const double x0 = v[a];
            const double x1 = v[b];
            v[a] = x0 * std::cos(theta) - x1 * std::sin(theta);
            v[b] = x0 * std::sin(theta) + x1 * std::cos(theta);
        }
    }

    static double silu(double x) { return x / (1.0 + std::exp(-x)); }

    // Computes down(silu(gate h) * up h). Gate and up have the same shape and share one offset.
    // The offsets select an expert and stay 0 for the plain feed-forward and the shared expert,
    // whose tensors hold a single matrix.
    std::vector<double> swiglu(const std::vector<double> & h, const std::vector<float> & gate,
                               const std::vector<float> & up, const std::vector<float> & down, size_t F,
                               size_t off_gu = 0, size_t off_d = 0) const {
        std::vector<double> g = matvec(gate, h, F, off_gu);
        std::vector<double> u = matvec(up, h, F, off_gu);
        for (size_t i = 0; i < F; i++) {
            g[i] = silu(g[i]) * u[i];
        }
        return matvec(down, g, s_.n_embd, off_d);
    }

    std::vector<double> ffn(uint32_t il, const std::vector<double> & h) const {
        const size_t E = s_.n_embd;
        if (s_.is_moe(il)) {
            const size_t X = s_.n_expert;
            const size_t F = s_.ff_exp();
            std::vector<double> logit = matvec(f_.at(name(il, "ffn_gate_inp.weight")), h, X);
            std::vector<double> prob(X);
            if (s_.sigmoid_router) {
                for (size_t e = 0; e < X; e++) {
                    prob[e] = 1.0 / (1.0 + std::exp(-logit[e]));
                }
            } else {
                // Subtracting the largest logit keeps exp() from overflowing and does not change
                // the result, since the common factor cancels in the division by the sum. Logits
                // {1000, 999} become exp(0) and exp(-1), and then about 0.731 and 0.269.
                const double mx = *std::max_element(logit.begin(), logit.end());
                double sum = 0.0;
                for (size_t e = 0; e < X; e++) {
                    prob[e] = std::exp(logit[e] - mx);
                    sum += prob[e];
                }
                for (double & p : prob) {
                    p /= sum;
                }
            }
            std::vector<size_t> order(X);
            for (size_t e = 0; e < X; e++) {
                order[e] = e;
            }
            // A stable sort keeps the lower expert index first when probabilities are equal, so
            // the choice is repeatable.
            std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return prob[a] > prob[b]; });
            // n_expert_used must not exceed n_expert: growing the list would append index 0 and
            // count that expert again.
            order.resize(s_.n_expert_used);
            double wsum = 0.0;
            for (size_t e : order) {
                wsum += prob[e];
            }
            std::vector<double> out(E, 0.0);
            for (size_t e : order) {
                double wt = prob[e];
                std::vector<double> in = h;
                // The sigmoid weight goes on the input. The feed-forward is not linear, so scaling
                // its output instead would give other numbers, and the output weight is set to 1
                // so that the factor is not applied twice.
                if (s_.sigmoid_router) {
                    for (double & v : in) {
                        v *= wt;
                    }
                    wt = 1.0;
                } else {
                    // The chosen probabilities are scaled to sum to 1: 0.5 and 0.3 become 0.625
                    // and 0.375. The lower bound of 2^-14, about 0.00006, keeps a tiny sum from
                    // blowing up the result.
                    wt /= std::max(wsum, std::ldexp(1.0, -14));
                }
                std::vector<double> y =
                    swiglu(in, f_.at(name(il, "ffn_gate_exps.weight")), f_.at(name(il, "ffn_up_exps.weight")),
                           f_.at(name(il, "ffn_down_exps.weight")), F, e * F * E, e * E * F);
                for (size_t k = 0; k < E; k++) {
                    out[k] += wt * y[k];
                }
            }
            // The shared expert receives h as it came in, without a router weight, and its output
            // is added in full.
            if (s_.sigmoid_router && s_.n_ff_shexp != 0) {
                std::vector<double> y =
                    swiglu(h, f_.at(name(il, "ffn_gate_shexp.weight")), f_.at(name(il, "ffn_up_shexp.weight")),
                           f_.at(name(il, "ffn_down_shexp.weight")), s_.n_ff_shexp);
                for (size_t k = 0; k < E; k++) {
                    out[k] += y[k];
                }
            }
            return out;
        }
        if (s_.relu_sqr_ffn) {
            std::vector<double> u = matvec(f_.at(name(il, "ffn_up.weight")), h, s_.n_ff);
            // The up bias is added before the activation, so it shifts which values survive: after
            // it, -2 becomes 0 and 3 becomes 9.
            add_bias(u, f_.find(name(il, "ffn_up.bias")));
            for (double & v : u) {
                v = v > 0.0 ? v * v : 0.0;
            }
            std::vector<double> y = matvec(f_.at(name(il, "ffn_down.weight")), u, E);
            add_bias(y, f_.find(name(il, "ffn_down.bias")));
            return y;
        }
        return swiglu(h, f_.at(name(il, "ffn_gate.weight")), f_.at(name(il, "ffn_up.weight")),
                      f_.at(name(il, "ffn_down.weight")), s_.n_ff);
    }

    // Grows in steps with the position. With floor 4, offset 1 and scale 0.5, positions 0 to 2
    // give 1, and position 3 gives log(2) * 0.5 + 1, about 1.347. Call it only when temp_floor is
    // not zero.
    double temperature(int32_t p) const {
        const double x = std::floor(((double) p + s_.temp_offset) / (double) s_.temp_floor);
        return std::log(x + 1.0) * s_.temp_scale + 1.0;
    }

    // Works in two passes: the first prepares Q, K and V for the whole sequence, and the second
    // attends and runs the feed-forward token by token. They cannot be merged, because a token may
    // read K and V of one that stands later in the list when its position allows it.
    std::vector<std::vector<double>> layer(uint32_t il, const std::vector<std::vector<double>> & x,
                                           const std::vector<int32_t> & pos) const {
        const size_t n = x.size();
        const size_t E = s_.n_embd;
        const size_t hd = s_.head_dim();
        const size_t nh = s_.n_head;
        const size_t nkv = s_.n_head_kv;
        const bool roped = s_.has_rope(il);
        std::vector<double> ff = freq_factors;
        if (ff.empty() && s_.rope_freqs && s_.ref_freq_factors) {
            for (float v : f_.at("rope_freqs.weight")) {
                ff.push_back(v);
            }
        }
        // Null for QK_NORM_NONE and QK_NORM_PLAIN. QK_NORM_FULL dereferences them below, so the
        // fixture must have been built with the same qk_norm as this spec.
        const std::vector<float> * qn = f_.find(name(il, "attn_q_norm.weight"));
        const std::vector<float> * kn = f_.find(name(il, "attn_k_norm.weight"));
        std::vector<std::vector<double>> q(n), k(n), v(n);
        for (size_t t = 0; t < n; t++) {
            std::vector<double> h =
                s_.pre_norms ? norm(x[t], f_.find(name(il, "attn_norm.weight")), f_.find(name(il, "attn_norm.bias")))
                             : x[t];
            q[t] = matvec(f_.at(name(il, "attn_q.weight")), h, hd * nh);
            k[t] = matvec(f_.at(name(il, "attn_k.weight")), h, hd * nkv);
            v[t] = matvec(f_.at(name(il, "attn_v.weight")), h, hd * nkv);
            // Clamping comes before the norms and the rotation, so the limit applies to the raw
            // projections: with a clamp of 8, -12.5 becomes -8. Zero turns it off.
            if (s_.clamp_kqv > 0.0f) {
                for (auto * a : {&q[t], &k[t], &v[t]}) {
                    for (double & e : *a) {
                        e = std::min<double>(std::max<double>(e, -s_.clamp_kqv), s_.clamp_kqv);
                    }
                }
            }
            // This must come before rope. The rotation mixes the two values of a pair, which
            // generally have different weights, so weighting afterwards would give another result.
            if (s_.qk_norm == arch_spec::QK_NORM_FULL) {
                q[t] = rms(q[t], s_.eps, qn->data());
                k[t] = rms(k[t], s_.eps, kn->data());
            }
            for (size_t hh = 0; hh < nh; hh++) {
                if (roped) {
                    rope(&q[t][hh * hd], pos[t], ff);
                } else if (s_.temp_floor != 0) {
                    for (size_t i = 0; i < hd; i++) {
                        q[t][hh * hd + i] *= temperature(pos[t]);
                    }
                }
            }
            // K has its own loop because it has n_head_kv heads rather than n_head. V is never
            // rotated.
            for (size_t hh = 0; hh < nkv && roped; hh++) {
                rope(&k[t][hh * hd], pos[t], ff);
            }
            // The kind without weights skips unroped layers, while the weighted kind applies to
            // each layer. Both run after the rotation and treat each head on its own.
            const bool per_head =
                s_.qk_norm == arch_spec::QK_NORM_HEAD || (s_.qk_norm == arch_spec::QK_NORM_PLAIN && roped);
            if (per_head) {
                auto norm_heads = [&](std::vector<double> & a, size_t heads, const std::vector<float> * w) {
                    for (size_t hh = 0; hh < heads; hh++) {
                        std::vector<double> part(a.begin() + hh * hd, a.begin() + (hh + 1) * hd);
                        part = rms(part, s_.eps, w != nullptr ? w->data() : nullptr);
                        std::copy(part.begin(), part.end(), a.begin() + hh * hd);
                    }
                };
                const bool weighted = s_.qk_norm == arch_spec::QK_NORM_HEAD;
                norm_heads(q[t], nh, weighted ? qn : nullptr);
                norm_heads(k[t], nkv, weighted ? kn : nullptr);
            }
        }
        // Without an explicit scale the usual 1 / sqrt(head size) applies, about 0.354 for heads
        // of 8 values.
        const double kq_scale = s_.attn_scale != 0.0f ? (double) s_.attn_scale : 1.0 / std::sqrt((double) hd);
        const bool chunked = s_.chunk != 0 && il < s_.chunk_layer.size() && s_.chunk_layer[il];
        std::vector<std::vector<double>> out(n);
        for (size_t t = 0; t < n; t++) {
            std::vector<double> att(hd * nh, 0.0);
            for (size_t hh = 0; hh < nh; hh++) {
                // Consecutive query heads share a K/V head: with 4 and 2, heads 0 and 1 use K/V
                // head 0, and heads 2 and 3 use head 1. The index stays in range only because
                // n_head is a multiple of n_head_kv.
                const size_t kh = hh / (nh / nkv);
                std::vector<double> sc;
                std::vector<size_t> js;
                for (size_t j = 0; j < n; j++) {
                    // The causal mask compares positions, not places in the list, so tokens at
                    // equal positions see each other. A token passes both this test and the chunk
                    // test against itself, so the score list is never empty when its maximum is
                    // taken.
                    if (pos[j] > pos[t]) {
                        continue;
                    }
                    // Integer division gives the chunk number: with chunk 4, position 5 is in
                    // chunk 1 and sees position 4 but not 3.
                    if (chunked && pos[j] / (int32_t) s_.chunk != pos[t] / (int32_t) s_.chunk) {
                        continue;
                    }
                    double d = 0.0;
                    for (size_t i = 0; i < hd; i++) {
                        d += q[t][hh * hd + i] * k[j][kh * hd + i];
                    }
                    sc.push_back(d * kq_scale);
                    js.push_back(j);
                }
                const double mx = *std::max_element(sc.begin(), sc.end());
                double sum = 0.0;
                for (double & e : sc) {
                    // The maximum is subtracted for the same reason as in ffn(): large scores
                    // would overflow, and the shift cancels in the division by the sum.
                    e = std::exp(e - mx);
                    sum += e;
                }
                for (size_t a = 0; a < js.size(); a++) {
                    for (size_t i = 0; i < hd; i++) {
                        att[hh * hd + i] += sc[a] / sum * v[js[a]][kh * hd + i];
                    }
                }
            }
            std::vector<double> o = matvec(f_.at(name(il, "attn_output.weight")), att, E);
            add_bias(o, f_.find(name(il, "attn_output.bias")));
            // The post norms call rms() directly, so they stay weighted RMS norms even when
            // layer_norm is set. They act on the block's output before the residual is added.
            if (s_.post_norms) {
                o = rms(o, s_.eps, f_.at(name(il, "post_attention_norm.weight")).data());
            }
            std::vector<double> ffn_inp(E);
            for (size_t e = 0; e < E; e++) {
                // The residual is the layer input before its pre norm. The sum is in turn the
                // residual for the feed-forward, so ffn_inp has to be kept apart from its
                // normalised copy h.
                ffn_inp[e] = o[e] + x[t][e];
            }
            std::vector<double> h =
                s_.pre_norms ? norm(ffn_inp, f_.find(name(il, "ffn_norm.weight")), f_.find(name(il, "ffn_norm.bias")))
                             : ffn_inp;
            std::vector<double> y = ffn(il, h);
            if (s_.post_norms) {
                y = rms(y, s_.eps, f_.at(name(il, "post_ffw_norm.weight")).data());
            }
            out[t].resize(E);
            for (size_t e = 0; e < E; e++) {
                out[t][e] = y[e] + ffn_inp[e];
            }
        }
        return out;
    }
};

// ---- running a fixture ----

// Puts the KV cache class into the memory table for its lifetime when the table has none.
class real_kv_cache_class {
public:
    // Copies the whole table first, and the destructor writes that copy back, which also undoes
    // other changes made to the table in between. Nested objects must therefore end in the reverse
    // order of their creation.
    real_kv_cache_class() : saved_(tarn_memory_constructors_table()) {
        tarn_memory_constructors & t = tarn_memory_constructors_table();
        if (!t.kv_cache) {
            // The lambda captures nothing and passes its arguments straight through. It returns a
            // plain pointer from new, so deleting the object is up to the caller.
            t.kv_cache = [](const tarn_model & model, bool no_alloc, const tarn_hparams & hparams, nabla_type type_k,
                            nabla_type type_v, bool v_trans, bool offload, bool unified, uint32_t kv_size,
                            uint32_t n_seq_max, uint32_t n_swa, tarn_swa_type swa_type, tarn_kv_cache * source,
                            const tarn_memory_layer_filter_cb & filter, const tarn_memory_layer_reuse_cb & reuse,
                            const tarn_memory_layer_share_cb & share, const char * infix,
                            bool final) -> tarn_memory_i * {
                return new tarn_kv_cache(model, no_alloc, hparams, type_k, type_v, v_trans, offload, unified, kv_size,
                                         n_seq_max, n_swa, swa_type, source, filter, reuse, share, infix, final);
            };
        }
    }
    ~real_kv_cache_class() { tarn_memory_constructors_table() = saved_; }
    // A copy would restore the saved table a second time, possibly over a newer one.
    real_kv_cache_class(const real_kv_cache_class &) = delete;
    real_kv_cache_class & operator=(const real_kv_cache_class &) = delete;

private:
    tarn_memory_constructors saved_;
};

// unique_ptr does not call its deleter for null, so a failed load or init can be held and tested
// as a null pointer. Locals are destroyed in reverse order, so declare the model before a context
// made from it to have the context freed first.
struct arch_model_deleter {
    void operator()(tarn_model * m) const { tarn_model_free(m); }
};
using arch_model_ptr = std::unique_ptr<tarn_model, arch_model_deleter>;
struct arch_context_deleter {
    void operator()(tarn_context * c) const { tarn_free(c); }
};
using arch_context_ptr = std::unique_ptr<tarn_context, arch_context_deleter>;
struct arch_batch_deleter {
    void operator()(tarn_batch_ext * b) const { tarn_batch_ext_free(b); }
};
using arch_batch_ptr = std::unique_ptr<tarn_batch_ext, arch_batch_deleter>;

// Writes the fixture and loads it (null when loading fails).
inline arch_model_ptr load_arch_fixture(const arch_fixture & f, const model_dir & dir, const std::string & name) {
    const std::string path = dir.write(f.w, name + ".nabf");
    return arch_model_ptr(tarn_model_load_from_file(path.c_str(), tarn_model_default_params()));
}

struct arch_ctx_options {
    // Also used for the batch and micro-batch sizes, so that a batch as long as the context is not
    // limited by a smaller batch setting.
    uint32_t n_ctx = 64;
    bool embeddings = false;
    nabla_backend_sched_eval_callback cb_eval = nullptr;
    void * cb_eval_user_data = nullptr;
};

// A context with f32 K and V rows and no flash attention, so results compare with a scalar
// reference at f32 tolerances.
inline arch_context_ptr make_arch_context(tarn_model * model, const arch_ctx_options & o = {}) {
    tarn_context_params p = tarn_context_default_params();
    p.n_ctx = o.n_ctx;
    p.n_batch = o.n_ctx;
    p.n_ubatch = o.n_ctx;
    // One sequence is enough, as decode_rows puts its tokens in sequence 0.
    p.n_seq_max = 1;
    p.n_threads = 4;
    p.n_threads_batch = 4;
    p.type_k = NABLA_TYPE_F32;
    p.type_v = NABLA_TYPE_F32;
    p.flash_attn_type = TARN_FLASH_ATTN_TYPE_DISABLED;
    p.embeddings = o.embeddings;
    p.cb_eval = o.cb_eval;
    p.cb_eval_user_data = o.cb_eval_user_data;
    return arch_context_ptr(tarn_init_from_model(model, p));
}

// Decodes the tokens of sequence 0 as consecutive batches of the given sizes (every token an
// output, at the positions pos, or 0, 1, ... when it is empty) and returns each token's row of `width`
// values: logits, or embeddings when `embd` (an empty row each for width 0). Empty when a decode fails.
inline std::vector<std::vector<float>> decode_rows(tarn_context * ctx, const std::vector<int32_t> & tokens,
                                                   const std::vector<int32_t> & pos, const std::vector<size_t> & sizes,
                                                   size_t width, bool embd = false) {
    std::vector<std::vector<float>> rows;
    arch_batch_ptr b(tarn_batch_ext_init(ctx));
    size_t at = 0;
    // The sizes must not add up to more than tokens.size(), nor pos.size() when positions are
    // given. Sizes {3, 1} decode tokens 0 to 2 and then token 3, so a test can compare a split run
    // with one that decodes {4} at once.
    for (size_t n : sizes) {
        tarn_batch_ext_clear(b.get());
        for (size_t i = 0; i < n; i++) {
            const int32_t idx = tarn_batch_ext_add_token(b.get(), 0, tokens[at + i]);
            if (idx < 0) {
                // A failure at any step also drops the rows gathered from earlier batches, so the
                // caller never gets a partial result.
                return {};
            }
            const tarn_pos p = pos.empty() ? (tarn_pos) (at + i) : pos[at + i];
            if (!tarn_batch_ext_set_pos_multi(b.get(), idx, &p)) {
                return {};
            }
            tarn_batch_ext_set_output(b.get(), idx, true);
        }
        if (tarn_process(ctx, 1, b.get()) != 0) {
            return {};
        }
        // With width 0 no output is fetched, but a row is still added for each token, so the row
        // count shows how many were decoded.
        for (size_t i = 0; i < n && width == 0; i++) {
            rows.emplace_back();
        }
        for (size_t i = 0; i < n && width > 0; i++) {
            // The index counts within the current batch and starts again at 0 for the next one, so
            // the values are copied out before the next call to tarn_process.
            const float * r = embd ? tarn_get_embeddings_ith(ctx, (int32_t) i) : tarn_get_logits_ith(ctx, (int32_t) i);
            if (r == nullptr) {
                return {};
            }
            rows.emplace_back(r, r + width);
        }
        at += n;
    }
    return rows;
}

// Largest |a - b| over all rows (infinite when the shapes differ; equal infinities count as 0).
inline double max_abs_diff(const std::vector<std::vector<float>> & a, const std::vector<std::vector<double>> & b) {
    // Empty input counts as a mismatch too. An empty result from a failed decode_rows therefore
    // gives infinity and cannot look like a perfect match.
    if (a.size() != b.size() || a.empty()) {
        return INFINITY;
    }
    double m = 0.0;
    for (size_t i = 0; i < a.size(); i++) {
        if (a[i].size() != b[i].size()) {
            return INFINITY;
        }
        for (size_t j = 0; j < a[i].size(); j++) {
            // Subtracting equal infinities would give NaN, so they are skipped; such entries come
            // from logits beyond the head's rows. A finite value against an infinite one still
            // gives an infinite difference.
            if (std::isinf(b[i][j]) && (double) a[i][j] == b[i][j]) {
                continue;
            }
            m = std::max(m, std::fabs((double) a[i][j] - b[i][j]));
        }
    }
    return m;
}
// Compares two runs of the library. Widening float to double is exact, so the conversion adds no
// difference of its own.
inline double max_abs_diff(const std::vector<std::vector<float>> & a, const std::vector<std::vector<float>> & b) {
    std::vector<std::vector<double>> bd;
    for (const auto & r : b) {
        bd.emplace_back(r.begin(), r.end());
    }
    return max_abs_diff(a, bd);
}

// Positions 0, 1, ... n - 1.
inline std::vector<int32_t> positions_from(int32_t p0, size_t n) {
    // The count starts at p0: p0 = 5 and n = 3 give 5, 6, 7, which suits a sequence that continues
    // after earlier tokens.
    std::vector<int32_t> p(n);
    for (size_t i = 0; i < n; i++) {
        p[i] = p0 + (int32_t) i;
    }
    return p;
}

}   // namespace tarn_test
