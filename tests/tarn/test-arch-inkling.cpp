// Inkling against a scalar double-precision reference: relative-position attention (banded flash
// attention and the gathered KQ bias), the four residual short convolutions and their state rows,
// dense and expert layers with shared experts, tau, the vocabulary mask, the product precisions
// and the load and decode refusals.
#include "arch-fixtures/arch-fixture-base.h"
#include "fake-accel.h"
#include "nabla-cpu.h"
#include "models/tarn-arch-base.h"
#include "tarn-log-capture.h"
#include "memory/tarn-memory-hybrid.h"
#include "memory/tarn-memory-recurrent.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <set>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// The reference takes these sizes directly, and some steps rely on their values. With HKV = 1 both
// query heads score against the same key vector, so attention norms the keys as one block of D
// values. D is not E / H (16), so the projected queries are 2 * 64 = 128 wide while the stream is
// 32.
constexpr size_t E = 32, H = 2, HKV = 1, D = 64, DREL = 4, L = 3, F = 24, FE = 8, X = 4, XU = 2, NSH = 2;
// These go into the file as floats and into the reference as doubles. 1.5 and 2.0 are exact in
// both, while EPS is rounded in the file, a difference far below the tolerances used here.
constexpr double EPS = 1e-6, WSCALE = 1.5, DENOM = 2.0;

// One model shape, read by both ink_file and ink_reference so that the file and the expected
// values cannot drift apart. The defaults give layer 0 a dense feed-forward and layers 1 and 2
// experts, with layer 1 the one that attends globally.
struct ink_spec {
    // True marks a windowed layer. The length of this list is also the number of layers, so a test
    // that changes it changes the block count and the tensors written.
    std::vector<bool> swa = {true, false, true};
    uint32_t n_swa = 4;
    // Chosen against n_swa = 4 so that attended positions exist beyond each extent: a windowed
    // layer reaches distance 3 with biases for 0 to 2, and the global layer reaches distance 7 on
    // eight tokens with biases for 0 to 5.
    uint32_t ext = 6, ext_swa = 3;
    uint32_t n_vocab = 40;
    uint32_t unpadded = 0;
    uint32_t floor = 2;
    float alpha = 0.5f;
    uint32_t dense_lead = 1;
    // load-check knobs
    float denom = (float) DENOM;
    // The reference computes with the constants DENOM, L and NSH, not with denom, kernel and
    // n_shexp. A spec that changes one of those three suits a load check but cannot be compared
    // with ink_reference.
    uint32_t kernel = L;
    uint32_t d_rel = DREL;
    uint32_t n_expert = X;
    uint32_t n_shexp = NSH;
    size_t n_layer() const { return swa.size(); }
    uint32_t extent(size_t il) const { return swa[il] ? ext_swa : ext; }
};

std::string blk(size_t il, const std::string & name) { return "blk." + std::to_string(il) + "." + name; }

// Writes the metadata first, then each tensor under the name the reference later looks up with
// f.at. Dimensions are listed with the fastest-running one first, which is the layout the index
// arithmetic in ink_reference assumes.
arch_fixture ink_file(const ink_spec & s) {
    arch_fixture f;
    nabf_writer & w = f.w;
    const std::string a = "inkling";
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 256);
    w.add_u32(a + ".embedding_length", E);
    w.add_u32(a + ".block_count", (uint32_t) s.n_layer());
    w.add_u32(a + ".feed_forward_length", F);
    w.add_u32(a + ".attention.head_count", H);
    w.add_u32(a + ".attention.head_count_kv", HKV);
    w.add_u32(a + ".attention.key_length", D);
    w.add_u32(a + ".attention.value_length", D);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", (float) EPS);
    w.add_u32(a + ".expert_feed_forward_length", FE);
    w.add_u32(a + ".expert_shared_count", s.n_shexp);
    w.add_f32(a + ".expert_weights_scale", (float) WSCALE);
    w.add_u32(a + ".expert_count", s.n_expert);
    w.add_u32(a + ".expert_used_count", XU);
    w.add_u32(a + ".attention.sliding_window", s.n_swa);
    w.add_arr(a + ".attention.sliding_window_pattern", s.swa);
    w.add_u32(a + ".d_rel", s.d_rel);
    w.add_u32(a + ".rel_extent", s.ext);
    w.add_u32(a + ".rel_extent_swa", s.ext_swa);
    w.add_u32(a + ".shortconv_kernel", s.kernel);
    w.add_u32(a + ".dense_block_count", s.dense_lead);
    w.add_f32(a + ".logit_scale_denom", s.denom);
    w.add_u32(a + ".log_scaling_n_floor", s.floor);
    w.add_f32(a + ".log_scaling_alpha", s.alpha);
    w.add_u32(a + ".unpadded_vocab_size", s.unpadded);
    w.add_str("tokenizer.nabla.model", "tarn");
    std::vector<std::string> tokens;
    for (size_t i = 0; i < s.n_vocab; i++) {
        tokens.push_back("t" + std::to_string(i));
    }
    w.add_arr("tokenizer.nabla.tokens", tokens);

    const int64_t e = E, v = s.n_vocab;
    // About 0.177 for 32 inputs. Scaling a matrix by one over the root of its input width keeps a
    // product over E terms at roughly the size of its input, so activations neither vanish nor
    // blow up across the layers.
    const float ie = 1.0f / std::sqrt((float) E);
    add_arch_weight(f, "token_embd.weight", {e, v}, 1.0f, 0.0f, 1);
    add_arch_weight(f, "token_embd_norm.weight", {e}, 0.25f, 1.0f, 2);
    add_arch_weight(f, "output_norm.weight", {e}, 0.25f, 1.0f, 3);
    add_arch_weight(f, "output.weight", {e, v}, ie, 0.0f, 4);
    for (size_t il = 0; il < s.n_layer(); il++) {
        // Each layer gets a block of 60 seeds and uses offsets 0 to 25, so layer 0 takes 100 to
        // 125 and layer 1 starts at 160. A new tensor needs an unused offset below 60 to keep
        // seeds distinct between layers.
        const uint32_t seed = 100 + 60 * (uint32_t) il;
        // The relative table has one row length per layer kind: 6 distances for a global layer and
        // 3 for a windowed one by default, each times d_rel.
        const int64_t ext = s.extent(il), nkv = (int64_t) (D * HKV);
        add_arch_weight(f, blk(il, "attn_norm.weight"), {e}, 0.25f, 1.0f, seed);
        add_arch_weight(f, blk(il, "attn_q.weight"), {e, (int64_t) (D * H)}, 1.5f * ie, 0.0f, seed + 1);
        add_arch_weight(f, blk(il, "attn_k.weight"), {e, nkv}, 1.5f * ie, 0.0f, seed + 2);
        add_arch_weight(f, blk(il, "attn_v.weight"), {e, nkv}, ie, 0.0f, seed + 3);
        add_arch_weight(f, blk(il, "attn_r.weight"), {e, (int64_t) (s.d_rel * H)}, ie, 0.0f, seed + 4);
        add_arch_weight(f, blk(il, "attn_output.weight"), {(int64_t) (D * H), e}, 0.1f, 0.0f, seed + 5);
        add_arch_weight(f, blk(il, "attn_q_norm.weight"), {(int64_t) D}, 0.25f, 1.0f, seed + 6);
        add_arch_weight(f, blk(il, "attn_k_norm.weight"), {(int64_t) D}, 0.25f, 1.0f, seed + 7);
        add_arch_weight(f, blk(il, "attn_rel_proj.weight"), {ext, (int64_t) s.d_rel}, 1.0f, 0.0f, seed + 8);
        add_arch_weight(f, blk(il, "shortconv_k.weight"), {(int64_t) s.kernel, nkv}, 0.4f, 0.0f, seed + 9);
        add_arch_weight(f, blk(il, "shortconv_v.weight"), {(int64_t) s.kernel, nkv}, 0.4f, 0.0f, seed + 10);
        add_arch_weight(f, blk(il, "shortconv_attn.weight"), {(int64_t) s.kernel, e}, 0.4f, 0.0f, seed + 11);
        add_arch_weight(f, blk(il, "shortconv_mlp.weight"), {(int64_t) s.kernel, e}, 0.4f, 0.0f, seed + 12);
        add_arch_weight(f, blk(il, "ffn_norm.weight"), {e}, 0.25f, 1.0f, seed + 13);
        add_arch_weight(f, blk(il, "ffn_gscale.weight"), {1}, 0.2f, 0.9f, seed + 14);
        if (il < s.dense_lead) {
            add_arch_weight(f, blk(il, "ffn_gate.weight"), {e, (int64_t) F}, ie, 0.0f, seed + 15);
            add_arch_weight(f, blk(il, "ffn_up.weight"), {e, (int64_t) F}, ie, 0.0f, seed + 16);
            add_arch_weight(f, blk(il, "ffn_down.weight"), {(int64_t) F, e}, 0.3f, 0.0f, seed + 17);
        } else {
            const int64_t x = s.n_expert;
            // The router has one output per expert followed by one per shared expert, here 4 + 2 =
            // 6. The bias below covers the first 4 alone, because shared experts are not selected
            // but still take part in the weighting.
            add_arch_weight(f, blk(il, "ffn_gate_inp.weight"), {e, x + (int64_t) NSH}, 1.0f, 0.0f, seed + 18);
            add_arch_weight(f, blk(il, "exp_probs_b.bias"), {x}, 0.3f, 0.0f, seed + 19);
            add_arch_weight(f, blk(il, "ffn_gate_exps.weight"), {e, (int64_t) FE, x}, ie, 0.0f, seed + 20);
            add_arch_weight(f, blk(il, "ffn_up_exps.weight"), {e, (int64_t) FE, x}, ie, 0.0f, seed + 21);
            add_arch_weight(f, blk(il, "ffn_down_exps.weight"), {(int64_t) FE, e, x}, 0.35f, 0.0f, seed + 22);
            add_arch_weight(f, blk(il, "ffn_gate_shexp.weight"), {e, (int64_t) FE, (int64_t) NSH}, ie, 0.0f, seed + 23);
            add_arch_weight(f, blk(il, "ffn_up_shexp.weight"), {e, (int64_t) FE, (int64_t) NSH}, ie, 0.0f, seed + 24);
            add_arch_weight(f, blk(il, "ffn_down_shexp.weight"), {(int64_t) FE, e, (int64_t) NSH}, 0.35f, 0.0f,
                            seed + 25);
        }
    }
    return f;
}

// ---- scalar reference ----

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }
double silu(double x) { return x * sigmoid(x); }

// Multiplies x by slice e of a three-dimensional tensor. The slice size comes from x.size() *
// n_out, so x must have the tensor's first dimension: for the expert gates it is 32 * 8 = 256
// floats, and expert 3 occupies elements 768 to 1023.
std::vector<double> slab(const std::vector<float> & w, size_t e, size_t n_out, const std::vector<double> & x) {
    const size_t n = x.size() * n_out;
    return ref_matvec(std::vector<float>(w.begin() + (long) (e * n), w.begin() + (long) ((e + 1) * n)), x);
}

// The model over one sequence at positions 0, 1, ..., token by token.
struct ink_reference {
    // Both are held by reference, so the spec and the fixture have to outlive the steps, which
    // read weights through f each time.
    const ink_spec & s;
    const arch_fixture & f;
    // per layer: the raw inputs of the four convolutions (oldest first), keys and values by position
    std::vector<std::vector<std::vector<double>>> hist[4];
    // Indexed by layer, then position. Keys are stored after their convolution and norm, values
    // after their convolution alone; the inputs to those convolutions are kept separately in hist.
    std::vector<std::vector<std::vector<double>>> K, V;
    int pos = 0;

    // Gives each layer its own empty lists. An empty history stands for zero inputs before the
    // sequence starts, so one object serves exactly one sequence, and another sequence needs a
    // fresh one.
    ink_reference(const ink_spec & spec, const arch_fixture & fixture) : s(spec), f(fixture) {
        for (auto & h : hist) {
            h.resize(s.n_layer());
        }
        K.resize(s.n_layer());
        V.resize(s.n_layer());
    }

    const std::vector<float> & w(size_t il, const char * name) const { return f.at(blk(il, name)); }

    // Depends on pos being the position of the token in progress, which holds because step raises
    // it only after the last layer. With floor 2 and slope 0.5, positions 0 and 1 give 1, and
    // position 7 gives 1 + 0.5 ln 4, about 1.693. Floor 0 returns early and so avoids the
    // division.
    double tau() const {
        if (s.floor == 0) {
            return 1.0;
        }
        return std::log(std::max(1.0, (double) (pos + 1) / (double) s.floor)) * s.alpha + 1.0;
    }

    // x plus its causal convolution over the kept inputs; records x.
    std::vector<double> conv(size_t il, int which, const char * kernel, const std::vector<double> & x) {
        // Separate histories per layer and per convolution: 0 for keys, 1 for values, 2 for the
        // attention output and 3 for the feed-forward output. ConvolutionStateRows relies on this
        // numbering matching the order of the parts in the state row.
        auto & h = hist[which][il];
        const std::vector<float> & k = w(il, kernel);
        std::vector<double> y = x;
        for (size_t c = 0; c < x.size(); c++) {
            // Each channel owns L consecutive kernel entries, and the last one weighs the current
            // input. Channels do not mix.
            double acc = k[c * L + L - 1] * x[c];
            for (size_t j = 0; j + 1 < L; j++) {
                const long back = (long) (L - 1) - (long) j;   // inputs this many steps ago
                // Inputs from before the sequence count as zero. For L = 3, entry 0 reaches two
                // steps back and entry 1 one step, so the first token uses the current input
                // alone, the second adds entry 1, and from the third on all entries apply.
                if ((long) h.size() >= back) {
                    acc += k[c * L + j] * h[h.size() - (size_t) back][c];
                }
            }
            y[c] += acc;
        }
        // Appended after the sum, so that during the loop h[h.size() - 1] is still the previous
        // token's input. What is kept is x and not y: feeding the output back would turn the
        // finite convolution into a recursive one.
        h.push_back(x);
        return y;
    }

    // Handles one query at position pos and grows the layer's K and V by one entry, so it must run
    // once per token and in position order. xn is the already normed stream; the caller adds the
    // residual.
    std::vector<double> attention(size_t il, const std::vector<double> & xn) {
        const bool sw = s.swa[il];
        const size_t ext = s.extent(il);
        std::vector<double> q = ref_matvec(w(il, "attn_q.weight"), xn);
        // The convolution works on the raw projection and the key norm comes after it. Swapping
        // the two would change both the scores and what the state rows are expected to hold.
        std::vector<double> k = conv(il, 0, "shortconv_k.weight", ref_matvec(w(il, "attn_k.weight"), xn));
        std::vector<double> v = conv(il, 1, "shortconv_v.weight", ref_matvec(w(il, "attn_v.weight"), xn));
        const std::vector<double> r = ref_matvec(w(il, "attn_r.weight"), xn);
        // Windowed layers keep the factor at 1. On a global layer it multiplies the queries here
        // and the relative term further down, so the whole score ends up scaled, not just its
        // content part.
        const double ta = sw ? 1.0 : tau();
        for (size_t h = 0; h < H; h++) {
            // Each head's 64 values are normed on their own with the one weight vector the heads
            // share. The factor is applied after the norm, since the norm would cancel it.
            std::vector<double> part(q.begin() + (long) (h * D), q.begin() + (long) ((h + 1) * D));
            part = ref_rms_norm(part, w(il, "attn_q_norm.weight"), EPS);
            for (size_t i = 0; i < D; i++) {
                q[h * D + i] = part[i] * ta;
            }
        }
        k = ref_rms_norm(k, w(il, "attn_k_norm.weight"), EPS);   // one key head
        // Stored before the scoring loop because a token also attends to itself, at j == pos.
        K[il].push_back(k);
        V[il].push_back(v);
        const std::vector<float> & proj = w(il, "attn_rel_proj.weight");
        std::vector<double> o(D * H, 0.0);
        for (size_t h = 0; h < H; h++) {
            std::vector<double> sc;
            std::vector<size_t> js;
            double mx = -INFINITY;
            for (size_t j = 0; j <= (size_t) pos; j++) {
                const size_t delta = (size_t) pos - j;
                // With a window of 4, position 7 attends to positions 4 to 7. Distance 0 passes
                // for a window of at least 1, so the softmax below has an entry to work on.
                if (sw && delta >= s.n_swa) {
                    continue;
                }
                double d = 0.0;
                for (size_t i = 0; i < D; i++) {
                    d += q[h * D + i] * K[il][j][i];
                }
                // Divides by the head size, not by its square root: the score is the dot product
                // over 64.
                d /= (double) D;
                // Distances past the extent remain attended and simply get no relative term. On
                // the default global layer distances 6 and 7 are scored by content alone.
                if (delta < ext) {
                    double rel = 0.0;
                    for (size_t jj = 0; jj < s.d_rel; jj++) {
                        // The relative score is the query's own d_rel features for this head times
                        // the table column for the distance. Distance runs fastest in proj, so
                        // feature jj of distance delta sits at delta + ext * jj, while r lists the
                        // features of head 0 and then those of head 1.
                        rel += proj[delta + ext * jj] * r[jj + s.d_rel * h];
                    }
                    d += rel * ta;
                }
                sc.push_back(d);
                js.push_back(j);
                mx = std::max(mx, d);
            }
            double sum = 0.0;
            for (double & z : sc) {
                // Subtracting the largest score first leaves the weights unchanged and keeps the
                // exponentials at or below 1, so they cannot overflow, and sum is at least 1.
                z = std::exp(z - mx);
                sum += z;
            }
            for (size_t n = 0; n < js.size(); n++) {
                // js maps a score back to its position, because a windowed layer skips the older
                // positions and n is then not the position.
                for (size_t i = 0; i < D; i++) {
                    o[h * D + i] += sc[n] / sum * V[il][js[n]][i];
                }
            }
        }
        return ref_matvec(w(il, "attn_output.weight"), o);
    }

    static std::vector<double> glu(const std::vector<double> & g, const std::vector<double> & u) {
        std::vector<double> m(g.size());
        for (size_t i = 0; i < g.size(); i++) {
            m[i] = silu(g[i]) * u[i];
        }
        return m;
    }

    // Returns the feed-forward output with the layer's single-value scale already applied, so the
    // convolution that follows in step sees, and records, the scaled vector.
    std::vector<double> ffn(size_t il, const std::vector<double> & y) const {
        const double gs = w(il, "ffn_gscale.weight")[0];
        if (il < s.dense_lead) {
            std::vector<double> o = ref_matvec(w(il, "ffn_down.weight"), glu(ref_matvec(w(il, "ffn_gate.weight"), y),
                                                                             ref_matvec(w(il, "ffn_up.weight"), y)));
            for (double & z : o) {
                z *= gs;
            }
            return o;
        }
        const size_t nx = s.n_expert;
        const std::vector<double> logits = ref_matvec(w(il, "ffn_gate_inp.weight"), y);
        std::vector<double> sel(nx);
        for (size_t e = 0; e < nx; e++) {
            // The bias affects which experts are chosen and nothing else; the weights below are
            // computed from the unbiased logits.
            sel[e] = sigmoid(logits[e]) + w(il, "exp_probs_b.bias")[e];
        }
        std::vector<size_t> order(nx);
        std::iota(order.begin(), order.end(), 0);
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sel[a] > sel[b]; });
        std::vector<double> slots;
        // Slots hold the XU chosen experts and then the NSH shared ones. The lookup further down
        // depends on this order: slot k below XU is expert order[k], and later ones are shared
        // expert k - XU.
        for (size_t k = 0; k < XU; k++) {
            slots.push_back(logits[order[k]]);
        }
        for (size_t i = 0; i < NSH; i++) {
            slots.push_back(logits[nx + i]);
        }
        double sum = 0.0;
        for (double z : slots) {
            // The sigmoids are normalised over chosen and shared slots together, so a strong
            // shared expert takes weight from the routed ones. If all four sigmoids were 0.5, each
            // slot would get 0.5 / 2 * 1.5 = 0.375 times the layer scale.
            sum += sigmoid(z);
        }
        std::vector<double> out(E, 0.0);
        for (size_t k = 0; k < slots.size(); k++) {
            const double wt = sigmoid(slots[k]) / sum * WSCALE * gs;
            const bool shared = k >= XU;
            const size_t e = shared ? k - XU : order[k];
            const char * g = shared ? "ffn_gate_shexp.weight" : "ffn_gate_exps.weight";
            const char * u = shared ? "ffn_up_shexp.weight" : "ffn_up_exps.weight";
            const char * d = shared ? "ffn_down_shexp.weight" : "ffn_down_exps.weight";
            const std::vector<double> m = glu(slab(w(il, g), e, FE, y), slab(w(il, u), e, FE, y));
            // The input here is the FE-wide product, so slab cuts slices of 8 * 32 floats, the
            // transposed shape of the gate and up slices.
            const std::vector<double> o = slab(w(il, d), e, E, m);
            for (size_t i = 0; i < E; i++) {
                out[i] += wt * o[i];
            }
        }
        return out;
    }

    // The next position's logits (or its normed hidden state when `hidden`).
    std::vector<double> step(int32_t token, bool hidden = false) {
        const std::vector<float> & te = f.at("token_embd.weight");
        std::vector<double> cur(te.begin() + (long) (token * E), te.begin() + (long) ((token + 1) * E));
        cur = ref_rms_norm(cur, f.at("token_embd_norm.weight"), EPS);
        for (size_t il = 0; il < s.n_layer(); il++) {
            const std::vector<double> xn = ref_rms_norm(cur, w(il, "attn_norm.weight"), EPS);
            // conv already returns its input plus the convolution, so a is the convolved attention
            // output, and the stream itself is added once, just below. The feed-forward half
            // follows the same pattern on h.
            const std::vector<double> a = conv(il, 2, "shortconv_attn.weight", attention(il, xn));
            std::vector<double> h = cur;
            for (size_t i = 0; i < E; i++) {
                h[i] += a[i];
            }
            const std::vector<double> fo =
                conv(il, 3, "shortconv_mlp.weight", ffn(il, ref_rms_norm(h, w(il, "ffn_norm.weight"), EPS)));
            for (size_t i = 0; i < E; i++) {
                cur[i] = h[i] + fo[i];
            }
        }
        cur = ref_rms_norm(cur, f.at("output_norm.weight"), EPS);
        // Raised after all layers have read it and before either return, so that steps with and
        // without hidden advance alike.
        pos++;
        if (hidden) {
            return cur;
        }
        for (double & z : cur) {
            // The scale belongs to the logits, which is why the hidden state is returned above
            // without it.
            z /= DENOM;
        }
        std::vector<double> logits = ref_matvec(f.at("output.weight"), cur);
        // A size of 36 with 40 tokens masks entries 36 to 39. Zero means no mask, and a size of 40
        // or more leaves the loop without work.
        for (size_t i = s.unpadded; i < logits.size() && s.unpadded > 0; i++) {
            logits[i] = -INFINITY;
        }
        return logits;
    }
};

// Starts from an empty reference, so row i is the result at position i whatever micro-batches the
// tested context used.
std::vector<std::vector<double>> ref_logits(const ink_spec & s, const arch_fixture & f,
                                            const std::vector<int32_t> & tokens) {
    ink_reference r(s, f);
    std::vector<std::vector<double>> out;
    for (int32_t t : tokens) {
        out.push_back(r.step(t));
    }
    return out;
}

// Operations, sources and precisions of the nodes a context computes, with watched values.
struct op_log {
    std::map<std::string, int32_t> op_prec;   // op name -> precision of its last node
    std::map<std::string, int32_t> mm_prec;   // first operand name of a matrix product -> precision
    std::set<std::string> sources;            // names of every operand
    std::set<std::string> watch;
    std::map<std::string, std::vector<float>> values;
    // When asked about a node, records its op, precision and operand names and answers whether the
    // node is watched. The other call copies the data of a contiguous f32 node. Entries build up
    // over all decodes of a context, so a test about a later decode has to clear them first.
    static bool eval(struct nabla_tensor * t, bool ask, void * user_data) {
        auto * log = static_cast<op_log *>(user_data);
        const std::string name = nabla_get_name(t);
        if (ask) {
            log->op_prec[nabla_op_name(t->op)] = nabla_get_op_prec(t);
            for (int i = 0; i < NABLA_MAX_SRC && t->src[i] != nullptr; i++) {
                log->sources.insert(nabla_get_name(t->src[i]));
            }
            if (t->op == NABLA_OP_MUL_MAT && t->src[0] != nullptr) {
                log->mm_prec[nabla_get_name(t->src[0])] = nabla_get_op_prec(t);
            }
            return log->watch.count(name) != 0;
        }
        if (t->type == NABLA_TYPE_F32 && nabla_is_contiguous(t)) {
            std::vector<float> v((size_t) nabla_nelements(t));
            nabla_backend_tensor_get(t, v.data(), 0, nabla_nbytes(t));
            log->values[name] = v;
        }
        return true;
    }
    bool has_op(enum nabla_op op) const { return op_prec.count(nabla_op_name(op)) != 0; }
    // precision of the product whose first operand's name contains `part`; -1 when none
    int32_t prec_of(const std::string & part) const {
        // Returns the first match in name order, so a part without a block number reports the
        // lowest-sorting layer that has it. The -1 for no match differs from the default precision
        // 0, so expecting 0 also proves that the product was computed.
        for (const auto & [n, p] : mm_prec) {
            if (n.find(part) != std::string::npos) {
                return p;
            }
        }
        return -1;
    }
};

// Caches are f32 here so that the bias path can be held to tight tolerances against the reference.
// The context keeps the address of log for its callback, so the log must outlive the context; the
// tests declare it first, which makes it the last to be destroyed.
arch_context_ptr make_ink_context(tarn_model * model, bool flash, uint32_t n_seq = 1, op_log * log = nullptr,
                                  bool embeddings = false, bool unified = false, uint32_t n_ctx = 64) {
    tarn_context_params p = tarn_context_default_params();
    p.n_ctx = n_ctx;
    p.n_batch = 64;
    p.n_ubatch = 64;
    p.n_seq_max = n_seq;
    p.n_threads = 4;
    p.n_threads_batch = 4;
    p.type_k = NABLA_TYPE_F32;
    p.type_v = NABLA_TYPE_F32;
    p.flash_attn_type = flash ? TARN_FLASH_ATTN_TYPE_ENABLED : TARN_FLASH_ATTN_TYPE_DISABLED;
    p.embeddings = embeddings;
    p.kv_unified = unified;
    if (log != nullptr) {
        p.cb_eval = op_log::eval;
        p.cb_eval_user_data = log;
    }
    return arch_context_ptr(tarn_init_from_model(model, p));
}

// Tokens of several sequences in one batch (sequence-major), every token an output; the rows of
// each sequence's logits in order. Empty when the decode fails.
std::vector<std::vector<std::vector<float>>> decode_seqs(tarn_context * ctx,
                                                         const std::vector<std::vector<int32_t>> & seqs, size_t width) {
    // The index in seqs serves as the sequence id, and positions restart at 0 for each sequence.
    arch_batch_ptr b(tarn_batch_ext_init(ctx));
    for (size_t s = 0; s < seqs.size(); s++) {
        for (size_t i = 0; i < seqs[s].size(); i++) {
            const int32_t idx = tarn_batch_ext_add_token(b.get(), (tarn_seq_id) s, seqs[s][i]);
            const tarn_pos p = (tarn_pos) i;
            tarn_batch_ext_set_pos_multi(b.get(), idx, &p);
            tarn_batch_ext_set_output(b.get(), idx, true);
        }
    }
    if (tarn_process(ctx, 1, b.get()) != 0) {
        return {};
    }
    std::vector<std::vector<std::vector<float>>> out(seqs.size());
    // Counts over the whole batch and is not reset per sequence: since each token is an output,
    // two sequences of 8 put the second one's rows at 8 to 15.
    int32_t at = 0;
    for (size_t s = 0; s < seqs.size(); s++) {
        for (size_t i = 0; i < seqs[s].size(); i++, at++) {
            const float * r = tarn_get_logits_ith(ctx, at);
            if (r == nullptr) {
                return {};
            }
            out[s].emplace_back(r, r + width);
        }
    }
    return out;
}

// Eight tokens take the largest distance to 7, past the window of 4 and both default relative
// extents, so each cut-off is exercised.
const std::vector<int32_t> TOKENS = {5, 17, 2, 29, 11, 0, 23, 8};

// A fake accelerator computing through a CPU backend, with or without the banded flash
// attention; each registered once for the program.
fake_accel & fake_device(bool banded) {
    // Created on first use and never deleted, so a registered device stays valid for whatever
    // still refers to it. The two differ in name and in whether the banded op is in the supported
    // set.
    static fake_accel * devs[2] = {nullptr, nullptr};
    fake_accel *& dev = devs[banded ? 1 : 0];
    if (dev == nullptr) {
        fake_accel_config cfg;
        cfg.name = banded ? "FBAND" : "FNOBAND";
        for (int op = 0; op < NABLA_OP_COUNT; op++) {
            if (banded || op != NABLA_OP_FLASH_ATTN_EXT_BANDED) {
                cfg.ops.insert((enum nabla_op) op);
            }
        }
        dev = new fake_accel(cfg, nabla_backend_cpu_init());
        dev->register_device();
    }
    return *dev;
}

}   // namespace

// Flash attention off (the KQ-bias path): one micro-batch, two chunks and single tokens equal each
// other and the reference, with tau and a vocabulary mask.
TEST(ArchInkling, BiasPathAgainstReference) {
    model_dir dir;
    ink_spec s;
    s.unpadded = 36;
    const arch_fixture f = ink_file(s);
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "ink");
    ASSERT_NE(model, nullptr);
    std::vector<std::vector<float>> runs[3];
    // The split at 3 makes convolution state and cached keys cross a micro-batch boundary, and
    // single tokens draw all of their history from the stored state.
    const std::vector<size_t> splits[3] = {{8}, {3, 5}, {1, 1, 1, 1, 1, 1, 1, 1}};
    op_log log;
    for (int k = 0; k < 3; k++) {
        // Logging the first run alone means the node checks below describe the graph of one full
        // micro-batch.
        arch_context_ptr ctx = make_ink_context(model.get(), false, 1, k == 0 ? &log : nullptr);
        ASSERT_NE(ctx, nullptr);
        runs[k] = decode_rows(ctx.get(), TOKENS, {}, splits[k], s.n_vocab);
        ASSERT_EQ(runs[k].size(), TOKENS.size()) << k;
    }
    EXPECT_LT(max_abs_diff(runs[1], runs[0]), 1e-4);
    EXPECT_LT(max_abs_diff(runs[2], runs[0]), 1e-4);
    EXPECT_LT(max_abs_diff(runs[0], ref_logits(s, f, TOKENS)), 2e-4);
    for (const auto & row : runs[0]) {
        for (size_t i = 36; i < s.n_vocab; i++) {
            EXPECT_TRUE(std::isinf(row[i]) && row[i] < 0);
        }
    }
    EXPECT_FALSE(log.has_op(NABLA_OP_FLASH_ATTN_EXT_BANDED));
    EXPECT_TRUE(log.sources.count("inkling_tau") != 0);
    EXPECT_TRUE(log.sources.count("inkling_vocab_mask") != 0);
    // the relative-logit, router and f32 output products carry precision 5, the others the default
    EXPECT_EQ(log.prec_of("attn_rel_proj"), 5);
    // Block 1 is the first with experts; block 0 is dense and has no router.
    EXPECT_EQ(log.prec_of("blk.1.ffn_gate_inp"), 5);
    EXPECT_EQ(log.mm_prec["output.weight"], 5);
    EXPECT_EQ(log.prec_of("blk.1.attn_q.weight"), 0);
    // without tau the logits differ
    ink_spec plain = s;
    // The weights do not depend on floor, so the same fixture serves a reference without tau. The
    // gap shows that tau matters on this input: if it did not, the match above would also pass for
    // a model that ignored it.
    plain.floor = 0;
    EXPECT_GT(max_abs_diff(runs[0], ref_logits(plain, f, TOKENS)), 1e-3);
}

// Flash attention on with head size 64 and one sequence: prefill and decode build the banded node
// (precision f32) and equal the bias path within half-precision K/V; two sequences in one batch
// take the bias path with the same results as each alone.
TEST(ArchInkling, BandedPathAndTwoSequences) {
    model_dir dir;
    const ink_spec s;
    const arch_fixture f = ink_file(s);
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "ink-fa");
    ASSERT_NE(model, nullptr);
    const std::vector<std::vector<double>> want = ref_logits(s, f, TOKENS);
    // The second split covers a prefill followed by single-token decodes, which reach the banded
    // node with one query against a longer cache.
    for (const std::vector<size_t> & split : {std::vector<size_t>{8}, std::vector<size_t>{5, 1, 1, 1}}) {
        op_log log;
        arch_context_ptr ctx = make_ink_context(model.get(), true, 1, &log);
        ASSERT_NE(ctx, nullptr);
        const std::vector<std::vector<float>> got = decode_rows(ctx.get(), TOKENS, {}, split, s.n_vocab);
        ASSERT_EQ(got.size(), TOKENS.size());
        EXPECT_TRUE(log.has_op(NABLA_OP_FLASH_ATTN_EXT_BANDED));
        EXPECT_EQ(log.op_prec[nabla_op_name(NABLA_OP_FLASH_ATTN_EXT_BANDED)], 10);
        // This index tensor feeds the gathered bias, so its absence confirms that the other path
        // was not built alongside the banded node.
        EXPECT_EQ(log.sources.count("inkling_rel_idx"), 0u);
        EXPECT_LT(max_abs_diff(got, want), 3e-3);
    }
    op_log log;
    arch_context_ptr ctx = make_ink_context(model.get(), true, 2, &log);
    ASSERT_NE(ctx, nullptr);
    // equal lengths: both sequences share every micro-batch
    const std::vector<int32_t> other = {9, 31, 4, 4, 20, 7, 1, 3};
    const auto got = decode_seqs(ctx.get(), {TOKENS, other}, s.n_vocab);
    ASSERT_EQ(got.size(), 2u);
    // Flash attention is still enabled here; having two sequences in the micro-batch is what rules
    // the banded node out. The tolerance therefore returns to that of the bias path.
    EXPECT_FALSE(log.has_op(NABLA_OP_FLASH_ATTN_EXT_BANDED));
    EXPECT_LT(max_abs_diff(got[0], want), 2e-4);
    EXPECT_LT(max_abs_diff(got[1], ref_logits(s, f, other)), 2e-4);
}

// A long prompt: full micro-batches of 64 queries and single tokens over more than 512 cells take
// the banded node's block-wise kernels, and equal the bias path within half-precision K/V.
TEST(ArchInkling, LongPromptBandedEqualsBiasPath) {
    model_dir dir;
    ink_spec s;
    s.dense_lead = (uint32_t) s.n_layer();   // no expert routing that half-precision keys could flip
    const arch_fixture f = ink_file(s);
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "ink-long");
    ASSERT_NE(model, nullptr);
    std::vector<int32_t> tokens(600);
    for (size_t i = 0; i < tokens.size(); i++) {
        // The i / 13 term breaks the cycle of 40 that i * 7 alone would have: token 0 is 0, but
        // token 40 is (280 + 3) % 40 = 3. The modulo keeps the ids inside the vocabulary.
        tokens[i] = (int32_t) ((i * 7 + i / 13) % s.n_vocab);
    }
    // Nine full micro-batches make 576, then 20 and four single tokens bring the total to 600,
    // which must equal tokens.size(). The single tokens run once more than 512 cells are filled,
    // and the 640-cell context has room for all of them.
    const std::vector<size_t> split = {64, 64, 64, 64, 64, 64, 64, 64, 64, 20, 1, 1, 1, 1};
    std::vector<std::vector<float>> rows[2];
    for (int banded = 0; banded < 2; banded++) {
        op_log log;
        arch_context_ptr ctx = make_ink_context(model.get(), banded != 0, 1, &log, false, false, 640);
        ASSERT_NE(ctx, nullptr);
        rows[banded] = decode_rows(ctx.get(), tokens, {}, split, s.n_vocab);
        ASSERT_EQ(rows[banded].size(), tokens.size());
        // Checks in both runs which path was taken; without this, two runs over the same path
        // would agree trivially.
        EXPECT_EQ(log.has_op(NABLA_OP_FLASH_ATTN_EXT_BANDED), banded != 0);
    }
    EXPECT_LT(max_abs_diff(rows[1], rows[0]), 3e-3);
}

// With one cache for both sequences, a sequence whose cells follow the other's is out of position
// order from the first cell: its decode takes the bias path, with the reference's results.
TEST(ArchInkling, CellsOutOfOrderTakeBiasPath) {
    model_dir dir;
    const ink_spec s;
    const arch_fixture f = ink_file(s);
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "ink-order");
    ASSERT_NE(model, nullptr);
    op_log log;
    arch_context_ptr ctx = make_ink_context(model.get(), true, 2, &log, false, true);
    ASSERT_NE(ctx, nullptr);
    const std::vector<int32_t> other = {9, 31, 4, 4};
    arch_batch_ptr b(tarn_batch_ext_init(ctx.get()));
    // from and to select tokens and double as their positions, so a sequence can be continued in a
    // later call. The batch is reused, hence the clear at the start.
    auto feed = [&](tarn_seq_id seq, const std::vector<int32_t> & toks, size_t from, size_t to) {
        tarn_batch_ext_clear(b.get());
        for (size_t i = from; i < to; i++) {
            const int32_t idx = tarn_batch_ext_add_token(b.get(), seq, toks[i]);
            const tarn_pos p = (tarn_pos) i;
            tarn_batch_ext_set_pos_multi(b.get(), idx, &p);
            tarn_batch_ext_set_output(b.get(), idx, true);
        }
        return tarn_process(ctx.get(), 1, b.get()) == 0;
    };
    ASSERT_TRUE(feed(0, TOKENS, 0, 4));
    EXPECT_TRUE(log.has_op(NABLA_OP_FLASH_ATTN_EXT_BANDED));   // cells 0..3 hold sequence 0 in order
    ASSERT_TRUE(feed(1, other, 0, 4));
    // The first feed logged the banded node and entries persist, so without clearing the check
    // after the next feed would fail on that old entry.
    log.op_prec.clear();
    // Sequence 0 continues at position 4 after four cells that belong to sequence 1, so a cell's
    // index no longer tells its distance from the query.
    ASSERT_TRUE(feed(0, TOKENS, 4, 8));
    EXPECT_FALSE(log.has_op(NABLA_OP_FLASH_ATTN_EXT_BANDED));
    std::vector<std::vector<float>> got;
    for (int32_t i = 0; i < 4; i++) {
        // Indices restart with each batch: 0 to 3 are positions 4 to 7 of sequence 0, which is why
        // the expected rows below begin at 4.
        const float * r = tarn_get_logits_ith(ctx.get(), i);
        ASSERT_NE(r, nullptr);
        got.emplace_back(r, r + s.n_vocab);
    }
    const std::vector<std::vector<double>> all = ref_logits(s, f, TOKENS);
    EXPECT_LT(max_abs_diff(got, std::vector<std::vector<double>>(all.begin() + 4, all.end())), 2e-4);
}

// tau: floor 0 or only windowed layers make no tau input; otherwise positions within the floor
// get 1 and p + 1 = 2 floor gets 1 + slope ln 2 (the reference computes the same factors).
TEST(ArchInkling, TauTable) {
    model_dir dir;
    struct row {
        const char * label;
        uint32_t floor;
        std::vector<bool> swa;
        bool tau;
    };
    // In the last row, positions 0 to 4 stay at factor 1 and position 7 gets 1 + 0.5 ln(8 / 5),
    // about 1.235, on two global layers. The second row keeps a nonzero floor, so the missing
    // input there is due to the layer pattern.
    const row rows[] = {
        {"floor 0", 0, {true, false, true}, false},
        {"only windowed layers", 2, {true, true, true}, false},
        {"floor 2", 2, {true, false, true}, true},
        {"floor 5", 5, {false, false, true}, true},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.label);
        ink_spec s;
        s.floor = r.floor;
        s.swa = r.swa;
        const arch_fixture f = ink_file(s);
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, "ink-tau");
        ASSERT_NE(model, nullptr);
        op_log log;
        arch_context_ptr ctx = make_ink_context(model.get(), false, 1, &log);
        ASSERT_NE(ctx, nullptr);
        const auto got = decode_rows(ctx.get(), TOKENS, {}, {8}, s.n_vocab);
        EXPECT_EQ(log.sources.count("inkling_tau") != 0, r.tau);
        EXPECT_LT(max_abs_diff(got, ref_logits(s, f, TOKENS)), 2e-4);
    }
    ink_spec s;
    ink_reference ref(s, ink_file(s));
    ref.pos = 1;   // p + 1 = floor
    EXPECT_DOUBLE_EQ(ref.tau(), 1.0);
    ref.pos = 3;   // p + 1 = 2 floor
    EXPECT_NEAR(ref.tau(), 1.0 + 0.5 * std::log(2.0), 1e-12);
}

// The vocabulary mask: none at 0 or at n_vocab and above; with embeddings on there is no mask and
// no logits, and the embedding is the normed hidden state.
TEST(ArchInkling, VocabularyMaskAndEmbeddings) {
    model_dir dir;
    // The vocabulary has 40 entries, so these are the unset value, the exact size and a size
    // beyond it. A wrongly applied mask would show as infinite logits below.
    for (uint32_t unpadded : {0u, 40u, 50u}) {
        SCOPED_TRACE(unpadded);
        ink_spec s;
        s.unpadded = unpadded;
        const arch_fixture f = ink_file(s);
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, "ink-vocab");
        ASSERT_NE(model, nullptr);
        op_log log;
        arch_context_ptr ctx = make_ink_context(model.get(), false, 1, &log);
        ASSERT_NE(ctx, nullptr);
        const auto got = decode_rows(ctx.get(), TOKENS, {}, {8}, s.n_vocab);
        ASSERT_EQ(got.size(), TOKENS.size());
        EXPECT_EQ(log.sources.count("inkling_vocab_mask"), 0u);
        for (const auto & r : got) {
            for (float v : r) {
                EXPECT_TRUE(std::isfinite(v));
            }
        }
    }
    ink_spec s;
    // This size does produce a mask when logits are computed, so its absence below is due to the
    // embeddings mode.
    s.unpadded = 36;
    const arch_fixture f = ink_file(s);
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "ink-embd");
    ASSERT_NE(model, nullptr);
    op_log log;
    arch_context_ptr ctx = make_ink_context(model.get(), false, 1, &log, true);
    ASSERT_NE(ctx, nullptr);
    const auto got = decode_rows(ctx.get(), TOKENS, {}, {8}, E, true);
    ASSERT_EQ(got.size(), TOKENS.size());
    EXPECT_EQ(log.sources.count("inkling_vocab_mask"), 0u);
    EXPECT_EQ(log.mm_prec.count("output.weight"), 0u);
    ink_reference ref(s, f);
    std::vector<std::vector<double>> want;
    for (int32_t t : TOKENS) {
        // Asks for the state before the logit divisor; comparing with the divided vector would be
        // off by a factor of 2.
        want.push_back(ref.step(t, true));
    }
    EXPECT_LT(max_abs_diff(got, want), 2e-4);
}

// After a decode of two sequences, each sequence's state row holds the last L - 1 inputs of the key,
// value, attention-output and feed-forward-output convolutions at their offsets, oldest first.
TEST(ArchInkling, ConvolutionStateRows) {
    model_dir dir;
    const ink_spec s;
    const arch_fixture f = ink_file(s);
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "ink-state");
    ASSERT_NE(model, nullptr);
    arch_context_ptr ctx = make_ink_context(model.get(), false, 2);
    ASSERT_NE(ctx, nullptr);
    const std::vector<std::vector<int32_t>> seqs = {TOKENS, {9, 31, 4, 4, 20, 7, 1, 3}};
    // Only success is checked, since this decode is run for the state it leaves behind.
    ASSERT_EQ(decode_seqs(ctx.get(), seqs, s.n_vocab).size(), 2u);
    auto * hyb = dynamic_cast<tarn_memory_hybrid_iswa *>(tarn_get_memory(ctx.get()));
    ASSERT_NE(hyb, nullptr);
    tarn_memory_recurrent * rec = hyb->get_mem_recr();
    const size_t L1 = L - 1, kmax = D * HKV, vmax = D * HKV;
    // Two kept inputs for each of 64 + 64 + 32 + 32 channels make 384 floats per row, with the
    // four parts starting at 0, 128, 256 and 320. The order matches the history numbers in
    // ink_reference.
    const size_t R = L1 * (kmax + vmax + 2 * E);
    ASSERT_EQ(model->hparams.n_embd_r(), R);
    const size_t offsets[4] = {0, L1 * kmax, L1 * (kmax + vmax), L1 * (kmax + vmax + E)};
    const size_t widths[4] = {kmax, vmax, E, E};
    for (size_t sq = 0; sq < seqs.size(); sq++) {
        // A fresh reference per sequence replays that sequence alone, so state leaking between the
        // two rows would show up as an error.
        ink_reference ref(s, f);
        for (int32_t t : seqs[sq]) {
            ref.step(t);
        }
        // The cell holding the sequence's latest state, used as the row number in each layer's
        // tensor. It must not be negative, or the byte offset below would be meaningless.
        const int32_t row = rec->cells[sq].tail;
        ASSERT_GE(row, 0);
        for (size_t il = 0; il < s.n_layer(); il++) {
            struct nabla_tensor * r = rec->r_l[il];
            std::vector<float> v((size_t) R);
            nabla_backend_tensor_get(r, v.data(), (size_t) row * r->nb[1], R * sizeof(float));
            for (int which = 0; which < 4; which++) {
                const auto & h = ref.hist[which][il];
                double err = 0.0;
                for (size_t c = 0; c < widths[which]; c++) {
                    for (size_t j = 0; j < L1; j++) {
                        const double want = h[h.size() - L1 + j][c];
                        // Each channel's kept inputs lie next to each other. After eight tokens j
                        // = 0 is the input at position 6 and j = 1 the one at position 7; for
                        // channel 3 of the attention output the latter sits at 256 + 3 * 2 + 1 =
                        // 263.
                        err = std::max(err, std::fabs(v[offsets[which] + c * L1 + j] - want));
                    }
                }
                EXPECT_LT(err, 1e-4) << "seq " << sq << " layer " << il << " part " << which;
            }
        }
    }
}

// The load checks end loading with their assertion texts.
TEST(ArchInkling, LoadRefusals) {
    model_dir dir;
    struct row {
        const char * message;
        ink_spec s;
    };
    // Each row changes one field from a spec that loads, so a refusal can be traced to that field.
    std::vector<row> rows(5);
    rows[0].message = "logit_scale_denom != 0.0f";
    rows[0].s.denom = 0.0f;
    rows[1].message = "hparams.n_shortconv_l_cache > 1";
    rows[1].s.kernel = 1;
    rows[2].message = "hparams.inkling_d_rel > 0";
    rows[2].s.d_rel = 0;
    rows[3].message = "hparams.inkling_rel_extent > 0 && hparams.inkling_rel_extent_swa > 0";
    rows[3].s.ext_swa = 0;
    rows[4].message = "n_expert > 0 && n_expert_used > 0 && n_shexp > 0";
    rows[4].s.n_shexp = 0;
    for (const row & r : rows) {
        SCOPED_TRACE(r.message);
        std::string errors;
        EXPECT_EQ(load_arch_fixture_quiet(ink_file(r.s), dir, "ink-bad", &errors), nullptr);
        // The message is the asserted expression as text, so rewording a check in the loader, even
        // by a space, needs the same change in the row above.
        EXPECT_NE(errors.find(std::string("NABLA_ASSERT(") + r.message + ") failed"), std::string::npos) << errors;
    }
}

// A micro-batch mixing tokens and embeddings is a decode error, not an abort.
TEST(ArchInkling, MixedBatchIsRefused) {
    model_dir dir;
    const ink_spec s;
    const arch_fixture f = ink_file(s);
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "ink-mixed");
    ASSERT_NE(model, nullptr);
    arch_context_ptr ctx = make_ink_context(model.get(), false);
    ASSERT_NE(ctx, nullptr);
    std::vector<float> row(E, 0.25f);
    arch_batch_ptr b(tarn_batch_ext_init(ctx.get()));
    for (int i = 0; i < 3; i++) {
        // The embedding goes between two tokens of the same sequence, at consecutive positions, so
        // the kind of input is the only irregular thing about the batch.
        const int32_t idx = i == 1 ? tarn_batch_ext_add_embd(b.get(), 0, {row.data(), 1, E})
                                   : tarn_batch_ext_add_token(b.get(), 0, TOKENS[i]);
        const tarn_pos p = i;
        tarn_batch_ext_set_pos_multi(b.get(), idx, &p);
        tarn_batch_ext_set_output(b.get(), idx, true);
    }
    tarn_log_capture quiet;
    EXPECT_NE(tarn_process(ctx.get(), 1, b.get()), 0);
}

// Quantized caches make the graph ask the layer's device: a device that refuses the banded node
// gets the bias path, with the results of the bias path on the CPU.
TEST(ArchInkling, RefusingDeviceTakesBiasPath) {
    model_dir dir;
    const ink_spec s;
    const arch_fixture f = ink_file(s);
    const std::string path = dir.write(f.w, "ink-dev.nabf");
    tarn_log_capture quiet;
    auto load_on = [&](bool banded) {
        // The device list ends with a null entry, so the model is offered the one fake device and
        // no other.
        std::vector<nabla_backend_dev_t> devs = {fake_device(banded).device(), nullptr};
        tarn_model_params mp = tarn_model_default_params();
        mp.devices = devs.data();
        // Well above the three layers of the model, so that all of them go to the fake device and
        // their attention is decided by what it supports.
        mp.n_gpu_layers = 99;
        return arch_model_ptr(tarn_model_load_from_file(path.c_str(), mp));
    };
    arch_model_ptr on_dev = load_on(false);
    arch_model_ptr on_band = load_on(true);
    arch_model_ptr on_cpu(tarn_model_load_from_file(path.c_str(), tarn_model_default_params()));
    ASSERT_NE(on_dev, nullptr);
    ASSERT_NE(on_band, nullptr);
    ASSERT_NE(on_cpu, nullptr);
    // Sets up its own context because make_ink_context fixes f32 caches, while here the keys are
    // quantized. A failed context yields no rows, which the size checks below catch.
    auto run = [&](tarn_model * model, bool flash, op_log * log) {
        tarn_context_params p = tarn_context_default_params();
        p.n_ctx = 64;
        p.n_batch = 64;
        p.n_ubatch = 64;
        p.n_threads = 4;
        p.n_threads_batch = 4;
        p.type_k = NABLA_TYPE_Q8_0;
        p.type_v = NABLA_TYPE_F16;   // this model takes no quantized V cache
        p.flash_attn_type = flash ? TARN_FLASH_ATTN_TYPE_ENABLED : TARN_FLASH_ATTN_TYPE_DISABLED;
        p.cb_eval = op_log::eval;
        p.cb_eval_user_data = log;
        arch_context_ptr ctx(tarn_init_from_model(model, p));
        return ctx == nullptr ? std::vector<std::vector<float>>() : decode_rows(ctx.get(), TOKENS, {}, {8}, s.n_vocab);
    };
    op_log dev_log, cpu_log;
    const auto got = run(on_dev.get(), true, &dev_log);
    // The expected rows come from the CPU with flash attention off but with the same cache types,
    // so both sides carry the same key rounding and the bias paths can be held to 1e-3.
    const auto want = run(on_cpu.get(), false, &cpu_log);
    ASSERT_EQ(got.size(), TOKENS.size());
    ASSERT_EQ(want.size(), TOKENS.size());
    EXPECT_FALSE(dev_log.has_op(NABLA_OP_FLASH_ATTN_EXT_BANDED));
    EXPECT_TRUE(dev_log.sources.count("inkling_rel_idx") != 0);
    EXPECT_LT(max_abs_diff(got, want), 1e-3);
    // the same cache types on a device that takes the node
    op_log fa_log;
    // Shows that the fallback above came from the missing op and not from the cache types or from
    // running on a device. The looser 1e-2 allows for the two paths computing differently on
    // quantized keys.
    const auto banded = run(on_band.get(), true, &fa_log);
    ASSERT_EQ(banded.size(), TOKENS.size());
    EXPECT_TRUE(fa_log.has_op(NABLA_OP_FLASH_ATTN_EXT_BANDED));
    EXPECT_LT(max_abs_diff(banded, want), 1e-2);
}
