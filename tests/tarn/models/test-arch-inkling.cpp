// Architecture tests of the inkling family, one section per architecture (or group of them); each
// section says what it checks and keeps its helpers in a namespace of its own.
#include "arch-fixtures/arch-fixture-base.h"
#include "fake-accel.h"
#include "nabla-cpu.h"
#include "models/tarn-arch-base.h"
#include "tarn-log-capture.h"
#include "memory/tarn-memory-hybrid.h"
#include "memory/tarn-memory-recurrent.h"
#include "loader/tarn-model.h"
#include "child-run.h"
#include "inkling2-fixtures.h"
#include "tarn-model-files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <numeric>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace tarn_test;

// Inkling against a scalar double-precision reference: relative-position attention (banded flash
// attention and the gathered KQ bias), the four residual short convolutions and their state rows,
// dense and expert layers with shared experts, tau, the vocabulary mask, the product precisions
// and the load and decode refusals.
namespace inkling_tests {

namespace {

// The reference leans on these sizes: attention() norms the key as one head and reads K without a
// head offset, so HKV must stay 1. D * H = 128 differs from E = 32, so swapping the two widths
// would show as a shape mismatch. XU + NSH = 4 slots enter the expert mix of one token.
constexpr size_t E = 32, H = 2, HKV = 1, D = 64, DREL = 4, L = 3, F = 24, FE = 8, X = 4, XU = 2, NSH = 2;
// ffn() and step() read these constants directly, so a spec that writes another denominator to its
// model file no longer matches the reference.
constexpr double EPS = 1e-6, WSCALE = 1.5, DENOM = 2.0;

// Settings of one generated model. The length of swa is also the layer count. By default layers 0
// and 2 are windowed, layer 1 is global, layer 0 is dense and layers 1 and 2 route experts, so
// three layers reach each combination except a global dense one.
struct ink_spec {
    std::vector<bool> swa = {true, false, true};
    // A window of 4 admits distances 0 to 3, so with eight tokens the later positions really lose
    // keys.
    uint32_t n_swa = 4;
    // Distances at or past the extent get no relative term. In a windowed layer distance 3 is
    // inside the window of 4 but outside the extent of 3, and in the global layer distances 6 and
    // 7 lie past the extent of 6, so both sides of the limit are computed.
    uint32_t ext = 6, ext_swa = 3;
    uint32_t n_vocab = 40;
    // 0 means no vocabulary mask; otherwise output rows from this index up are expected at minus
    // infinity.
    uint32_t unpadded = 0;
    // With floor 2 and alpha 0.5 the factor stays 1 for positions 0 and 1, then grows: at position
    // 7 it is 1 + 0.5 ln(8 / 2), about 1.693.
    uint32_t floor = 2;
    float alpha = 0.5f;
    // Layers below this index get the dense feed-forward tensors, the others the router and expert
    // tensors. ink_file() and the reference's ffn() must split at the same place.
    uint32_t dense_lead = 1;
    // load-check knobs
    float denom = (float) DENOM;
    // Sizes the convolution tensors and the metadata key, while the reference walks L taps, so
    // values other than L suit load checks alone.
    uint32_t kernel = L;
    uint32_t d_rel = DREL;
    uint32_t n_expert = X;
    // Written to the metadata key alone: the tensor shapes and the reference use NSH.
    uint32_t n_shexp = NSH;
    size_t n_layer() const { return swa.size(); }
    // Shared by ink_file() for the width of attn_rel_proj and by the reference for indexing it;
    // the two must agree or the projection is read at a wrong stride.
    uint32_t extent(size_t il) const { return swa[il] ? ext_swa : ext; }
};

std::string blk(size_t il, const std::string & name) { return "blk." + std::to_string(il) + "." + name; }

// Builds the metadata and the weights of one model from the spec. Nothing here depends on outside
// state, so the same spec gives the same keys, shapes and seeds, which lets the tests hand one
// fixture to both the loader and the reference.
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
    // One flag per layer, the same vector that gives block_count, so the two cannot disagree.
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
    // As many tokens as token_embd and output have rows, all taken from n_vocab.
    w.add_arr("tokenizer.nabla.tokens", tokens);

    const int64_t e = E, v = s.n_vocab;
    // 1 / sqrt(32), about 0.177: a scale for matrices fed by E inputs, so that their sums stay
    // near the size of a single input instead of growing with the width.
    const float ie = 1.0f / std::sqrt((float) E);
    add_arch_weight(f, "token_embd.weight", {e, v}, 1.0f, 0.0f, 1);
    add_arch_weight(f, "token_embd_norm.weight", {e}, 0.25f, 1.0f, 2);
    add_arch_weight(f, "output_norm.weight", {e}, 0.25f, 1.0f, 3);
    add_arch_weight(f, "output.weight", {e, v}, ie, 0.0f, 4);
    for (size_t il = 0; il < s.n_layer(); il++) {
        // Seeds are 60 apart per layer and the offsets below stop at 25, so no two tensors share a
        // seed: layer 0 uses 100 to 125, layer 1 uses 160 to 185, and the four global tensors use
        // 1 to 4.
        const uint32_t seed = 100 + 60 * (uint32_t) il;
        // The relative extent differs between windowed and global layers, so the shape of
        // attn_rel_proj changes from layer to layer.
        const int64_t ext = s.extent(il), nkv = (int64_t) (D * HKV);
        add_arch_weight(f, blk(il, "attn_norm.weight"), {e}, 0.25f, 1.0f, seed);
        add_arch_weight(f, blk(il, "attn_q.weight"), {e, (int64_t) (D * H)}, 1.5f * ie, 0.0f, seed + 1);
        add_arch_weight(f, blk(il, "attn_k.weight"), {e, nkv}, 1.5f * ie, 0.0f, seed + 2);
        add_arch_weight(f, blk(il, "attn_v.weight"), {e, nkv}, ie, 0.0f, seed + 3);
        // d_rel values for each query head, side by side; attention() reads the part of head h
        // from d_rel * h on.
        add_arch_weight(f, blk(il, "attn_r.weight"), {e, (int64_t) (s.d_rel * H)}, ie, 0.0f, seed + 4);
        add_arch_weight(f, blk(il, "attn_output.weight"), {(int64_t) (D * H), e}, 0.1f, 0.0f, seed + 5);
        add_arch_weight(f, blk(il, "attn_q_norm.weight"), {(int64_t) D}, 0.25f, 1.0f, seed + 6);
        add_arch_weight(f, blk(il, "attn_k_norm.weight"), {(int64_t) D}, 0.25f, 1.0f, seed + 7);
        // The distance is the first, fastest-running dimension: the weight for distance delta and
        // component jj lies at delta + ext * jj.
        add_arch_weight(f, blk(il, "attn_rel_proj.weight"), {ext, (int64_t) s.d_rel}, 1.0f, 0.0f, seed + 8);
        // One kernel per channel, its taps contiguous. The last tap weighs the current input and
        // the first the oldest.
        add_arch_weight(f, blk(il, "shortconv_k.weight"), {(int64_t) s.kernel, nkv}, 0.4f, 0.0f, seed + 9);
        add_arch_weight(f, blk(il, "shortconv_v.weight"), {(int64_t) s.kernel, nkv}, 0.4f, 0.0f, seed + 10);
        add_arch_weight(f, blk(il, "shortconv_attn.weight"), {(int64_t) s.kernel, e}, 0.4f, 0.0f, seed + 11);
        add_arch_weight(f, blk(il, "shortconv_mlp.weight"), {(int64_t) s.kernel, e}, 0.4f, 0.0f, seed + 12);
        add_arch_weight(f, blk(il, "ffn_norm.weight"), {e}, 0.25f, 1.0f, seed + 13);
        // A single factor that multiplies the whole feed-forward output, in dense and expert
        // layers alike.
        add_arch_weight(f, blk(il, "ffn_gscale.weight"), {1}, 0.2f, 0.9f, seed + 14);
        if (il < s.dense_lead) {
            add_arch_weight(f, blk(il, "ffn_gate.weight"), {e, (int64_t) F}, ie, 0.0f, seed + 15);
            add_arch_weight(f, blk(il, "ffn_up.weight"), {e, (int64_t) F}, ie, 0.0f, seed + 16);
            add_arch_weight(f, blk(il, "ffn_down.weight"), {(int64_t) F, e}, 0.3f, 0.0f, seed + 17);
        } else {
            const int64_t x = s.n_expert;
            // One router matrix scores the routed experts first and the shared ones after them.
            // The shared part uses NSH even when the spec writes another count, so the refusal
            // case with n_shexp 0 differs from a good file in its key alone.
            add_arch_weight(f, blk(il, "ffn_gate_inp.weight"), {e, x + (int64_t) NSH}, 1.0f, 0.0f, seed + 18);
            // Covers the routed experts alone, since shared experts are not selected.
            add_arch_weight(f, blk(il, "exp_probs_b.bias"), {x}, 0.3f, 0.0f, seed + 19);
            // Expert matrices are stacked along the last dimension, which is what slab() cuts
            // apart again.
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

// Multiplies x by matrix number e of a stack of expert matrices. The matrix size follows from the
// input: with 32 inputs and 8 outputs each one holds 256 weights, so e = 1 reads weights 256 to
// 511. An e past the end of the stack would read outside the vector.
std::vector<double> slab(const std::vector<float> & w, size_t e, size_t n_out, const std::vector<double> & x) {
    const size_t n = x.size() * n_out;
    return ref_matvec(std::vector<float>(w.begin() + (long) (e * n), w.begin() + (long) ((e + 1) * n)), x);
}

// The model over one sequence at positions 0, 1, ..., token by token.
struct ink_reference {
    // Held by reference, as is the fixture: step() reads the weights through them, so both must
    // outlive the steps.
    const ink_spec & s;
    const arch_fixture & f;
    // per layer: the raw inputs of the four convolutions (oldest first), keys and values by position
    std::vector<std::vector<std::vector<double>>> hist[4];
    // Indexed by layer and then position. attention() appends one entry per step and later reads
    // entry j as position j, so a step may not be skipped or repeated.
    std::vector<std::vector<std::vector<double>>> K, V;
    // Position of the token being processed. step() raises it after the last layer, so attention()
    // and tau() see the same value throughout one token.
    int pos = 0;

    ink_reference(const ink_spec & spec, const arch_fixture & fixture) : s(spec), f(fixture) {
        for (auto & h : hist) {
            h.resize(s.n_layer());
        }
        K.resize(s.n_layer());
        V.resize(s.n_layer());
    }

    // Looks the tensor up by name at each use; nothing is cached, which is affordable at these
    // sizes.
    const std::vector<float> & w(size_t il, const char * name) const { return f.at(blk(il, name)); }

    // The logarithmic length factor, taken from the number of tokens so far, pos + 1. For floor 2
    // and alpha 0.5, position 3 gives 1 + 0.5 ln 2, about 1.347.
    double tau() const {
        // Floor 0 switches the factor off and must be handled before the division below.
        if (s.floor == 0) {
            return 1.0;
        }
        // The inner maximum keeps the logarithm at zero or above, so short sequences get exactly 1
        // rather than a factor below it.
        return std::log(std::max(1.0, (double) (pos + 1) / (double) s.floor)) * s.alpha + 1.0;
    }

    // x plus its causal convolution over the kept inputs; records x.
    std::vector<double> conv(size_t il, int which, const char * kernel, const std::vector<double> & x) {
        // One history per convolution and layer: 0 is the key, 1 the value, 2 the attention output
        // and 3 the feed-forward output. ConvolutionStateRows reads them with the same numbering.
        auto & h = hist[which][il];
        const std::vector<float> & k = w(il, kernel);
        std::vector<double> y = x;
        for (size_t c = 0; c < x.size(); c++) {
            // Channels do not mix: channel c has its own L taps, and the last of them weighs the
            // current input.
            double acc = k[c * L + L - 1] * x[c];
            for (size_t j = 0; j + 1 < L; j++) {
                // With L = 3, j = 0 reaches two steps back and j = 1 one step back.
                const long back = (long) (L - 1) - (long) j;   // inputs this many steps ago
                // Inputs before the start of the sequence count as zero. At position 1 the history
                // holds one entry, so the tap for two steps back is skipped.
                if ((long) h.size() >= back) {
                    acc += k[c * L + j] * h[h.size() - (size_t) back][c];
                }
            }
            y[c] += acc;
        }
        // Stored after the sum, because the loop counts back from the end of the history and would
        // otherwise take x itself as the previous input. The raw x is kept, not the filtered y, so
        // the filter is not applied on top of itself.
        h.push_back(x);
        return y;
    }

    // One query against all the keys kept so far. Query, key, value and relative features come
    // from the same normed input; key and value pass their convolutions, the key and query are
    // then normed, and each head takes a softmax over the keys its layer may see.
    std::vector<double> attention(size_t il, const std::vector<double> & xn) {
        const bool sw = s.swa[il];
        const size_t ext = s.extent(il);
        std::vector<double> q = ref_matvec(w(il, "attn_q.weight"), xn);
        // The convolution runs on the raw projection and the norm follows later. Its history
        // therefore holds unnormed keys, which is also what the model's state rows are checked
        // against.
        std::vector<double> k = conv(il, 0, "shortconv_k.weight", ref_matvec(w(il, "attn_k.weight"), xn));
        std::vector<double> v = conv(il, 1, "shortconv_v.weight", ref_matvec(w(il, "attn_v.weight"), xn));
        const std::vector<double> r = ref_matvec(w(il, "attn_r.weight"), xn);
        // Windowed layers are left unscaled; the length factor belongs to the global ones.
        const double ta = sw ? 1.0 : tau();
        for (size_t h = 0; h < H; h++) {
            // Each query head is normed on its own, with one weight vector of size D shared by the
            // heads. Norming all of q at once would couple the heads.
            std::vector<double> part(q.begin() + (long) (h * D), q.begin() + (long) ((h + 1) * D));
            part = ref_rms_norm(part, w(il, "attn_q_norm.weight"), EPS);
            for (size_t i = 0; i < D; i++) {
                // The factor goes in after the norm, which would otherwise cancel it.
                q[h * D + i] = part[i] * ta;
            }
        }
        k = ref_rms_norm(k, w(il, "attn_k_norm.weight"), EPS);   // one key head
        // Appended before the scores are taken, so the token attends to itself and the softmax
        // below has at least one term.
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
                // At position 7 with a window of 4, keys 4 to 7 stay and keys 0 to 3 are passed
                // over.
                if (sw && delta >= s.n_swa) {
                    continue;
                }
                double d = 0.0;
                for (size_t i = 0; i < D; i++) {
                    d += q[h * D + i] * K[il][j][i];
                }
                // Divided by the head size itself, not by its square root.
                d /= (double) D;
                // Past the extent the key still takes part, just without a relative term.
                if (delta < ext) {
                    double rel = 0.0;
                    for (size_t jj = 0; jj < s.d_rel; jj++) {
                        // The relative logit is the dot product of this head's features with the
                        // row of the projection for this distance.
                        rel += proj[delta + ext * jj] * r[jj + s.d_rel * h];
                    }
                    // The query already carries the factor, so scaling the relative part too makes
                    // the whole logit grow by the same amount.
                    d += rel * ta;
                }
                sc.push_back(d);
                js.push_back(j);
                mx = std::max(mx, d);
            }
            double sum = 0.0;
            for (double & z : sc) {
                // Subtracting the maximum makes the largest exponential exactly 1, so nothing
                // overflows and the sum cannot be zero.
                z = std::exp(z - mx);
                sum += z;
            }
            for (size_t n = 0; n < js.size(); n++) {
                for (size_t i = 0; i < D; i++) {
                    // js maps the n-th kept score back to its position, since skipped keys make
                    // the two counts differ.
                    o[h * D + i] += sc[n] / sum * V[il][js[n]][i];
                }
            }
        }
        return ref_matvec(w(il, "attn_output.weight"), o);
    }

    // Gated product shared by the dense layer and the experts; u must be at least as long as g.
    static std::vector<double> glu(const std::vector<double> & g, const std::vector<double> & u) {
        std::vector<double> m(g.size());
        for (size_t i = 0; i < g.size(); i++) {
            m[i] = silu(g[i]) * u[i];
        }
        return m;
    }

    // Dense layers apply one gated block. Expert layers pick the XU best routed experts, add the
    // NSH shared ones and mix them with weights normalised over both groups together.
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
            // The bias affects the choice alone; the mixing weights below come from the plain
            // logits, so it can change which experts run but not how strongly a chosen one counts.
            sel[e] = sigmoid(logits[e]) + w(il, "exp_probs_b.bias")[e];
        }
        std::vector<size_t> order(nx);
        std::iota(order.begin(), order.end(), 0);
        // Sorts indices rather than scores, because the expert number is needed later. Equal
        // scores would come out in an unspecified order.
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sel[a] > sel[b]; });
        // Slots hold the chosen experts in order of score and then the shared ones; the loop below
        // relies on that order to tell the groups apart.
        std::vector<double> slots;
        for (size_t k = 0; k < XU; k++) {
            slots.push_back(logits[order[k]]);
        }
        for (size_t i = 0; i < NSH; i++) {
            slots.push_back(logits[nx + i]);
        }
        // The sum runs over chosen and shared slots, so the final weights of one token add up to
        // WSCALE * gs.
        double sum = 0.0;
        for (double z : slots) {
            sum += sigmoid(z);
        }
        std::vector<double> out(E, 0.0);
        for (size_t k = 0; k < slots.size(); k++) {
            const double wt = sigmoid(slots[k]) / sum * WSCALE * gs;
            // With XU = 2, slots 0 and 1 are routed and take their number from order, while slots
            // 2 and 3 are shared experts 0 and 1.
            const bool shared = k >= XU;
            const size_t e = shared ? k - XU : order[k];
            const char * g = shared ? "ffn_gate_shexp.weight" : "ffn_gate_exps.weight";
            const char * u = shared ? "ffn_up_shexp.weight" : "ffn_up_exps.weight";
            const char * d = shared ? "ffn_down_shexp.weight" : "ffn_down_exps.weight";
            const std::vector<double> m = glu(slab(w(il, g), e, FE, y), slab(w(il, u), e, FE, y));
            const std::vector<double> o = slab(w(il, d), e, E, m);
            for (size_t i = 0; i < E; i++) {
                out[i] += wt * o[i];
            }
        }
        return out;
    }

    // The next position's logits (or its normed hidden state when `hidden`).
    std::vector<double> step(int32_t token, bool hidden = false) {
        // The token picks a row of E values without a range check, so ids must lie below the
        // vocabulary size.
        const std::vector<float> & te = f.at("token_embd.weight");
        std::vector<double> cur(te.begin() + (long) (token * E), te.begin() + (long) ((token + 1) * E));
        // Embeddings are normed before the first layer.
        cur = ref_rms_norm(cur, f.at("token_embd_norm.weight"), EPS);
        for (size_t il = 0; il < s.n_layer(); il++) {
            const std::vector<double> xn = ref_rms_norm(cur, w(il, "attn_norm.weight"), EPS);
            // The convolution filters the attention output before the residual is added, so its
            // history holds that output and not the running sum.
            const std::vector<double> a = conv(il, 2, "shortconv_attn.weight", attention(il, xn));
            std::vector<double> h = cur;
            for (size_t i = 0; i < E; i++) {
                h[i] += a[i];
            }
            // Normed input, feed-forward, convolution, then the residual: the same order as in the
            // attention half.
            const std::vector<double> fo =
                conv(il, 3, "shortconv_mlp.weight", ffn(il, ref_rms_norm(h, w(il, "ffn_norm.weight"), EPS)));
            for (size_t i = 0; i < E; i++) {
                cur[i] = h[i] + fo[i];
            }
        }
        cur = ref_rms_norm(cur, f.at("output_norm.weight"), EPS);
        // Raised after the layers because attention() and tau() take it as the position of this
        // token.
        pos++;
        // Returns ahead of the division by DENOM, which belongs to the output head and not to the
        // embedding.
        if (hidden) {
            return cur;
        }
        for (double & z : cur) {
            z /= DENOM;
        }
        std::vector<double> logits = ref_matvec(f.at("output.weight"), cur);
        // With 36 of 40 the last four logits become minus infinity. An unpadded size of 0 or of
        // the row count and above leaves them untouched.
        for (size_t i = s.unpadded; i < logits.size() && s.unpadded > 0; i++) {
            logits[i] = -INFINITY;
        }
        return logits;
    }
};

// Starts a new reference for each call, so the sequence begins at position 0 with empty histories.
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
    // Later nodes overwrite earlier ones, so this tells whether an operation occurred and the
    // precision of its last node. It grows over all decodes of a context until a test clears it.
    std::map<std::string, int32_t> op_prec;   // op name -> precision of its last node
    std::map<std::string, int32_t> mm_prec;   // first operand name of a matrix product -> precision
    std::set<std::string> sources;            // names of every operand
    // Filled by a test before decoding; nodes whose names are not listed are not asked for their
    // values.
    std::set<std::string> watch;
    std::map<std::string, std::vector<float>> values;
    // Evaluation callback. With ask set it notes the node's operation, operands and precision and
    // answers whether the values are wanted; without ask it copies the values out. Structure is
    // thus recorded for nodes that nobody watches as well.
    static bool eval(struct nabla_tensor * t, bool ask, void * user_data) {
        auto * log = static_cast<op_log *>(user_data);
        const std::string name = nabla_get_name(t);
        if (ask) {
            log->op_prec[nabla_op_name(t->op)] = nabla_get_op_prec(t);
            // Operands are read up to the first empty source slot.
            for (int i = 0; i < NABLA_MAX_SRC && t->src[i] != nullptr; i++) {
                log->sources.insert(nabla_get_name(t->src[i]));
            }
            if (t->op == NABLA_OP_MUL_MAT && t->src[0] != nullptr) {
                // The first operand of a matrix product is normally the weight, which makes its
                // name a handy key. Two products with the same first operand share one entry.
                log->mm_prec[nabla_get_name(t->src[0])] = nabla_get_op_prec(t);
            }
            return log->watch.count(name) != 0;
        }
        // Other types and strided tensors are left out, since the plain copy below assumes packed
        // floats.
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
        // Names are visited in sorted order and the first match wins, so a part that occurs in
        // several layers gives the one that sorts first.
        for (const auto & [n, p] : mm_prec) {
            if (n.find(part) != std::string::npos) {
                return p;
            }
        }
        return -1;
    }
};

// Contexts of the inkling tests differ in the arguments alone. A failed creation gives a null
// pointer for the caller to check, and a log passed in must outlive the context because the
// callback keeps its address.
arch_context_ptr make_ink_context(tarn_model * model, bool flash, uint32_t n_seq = 1, op_log * log = nullptr,
                                  bool embeddings = false, bool unified = false, uint32_t n_ctx = 64) {
    tarn_context_params p = tarn_context_default_params();
    p.n_ctx = n_ctx;
    // Batches of up to 64 tokens fit one micro-batch, so the split sizes used in the tests are
    // also the sizes of the graphs.
    p.n_batch = 64;
    p.n_ubatch = 64;
    p.n_seq_max = n_seq;
    p.n_threads = 4;
    p.n_threads_batch = 4;
    // Full-precision caches keep rounding in the stored keys and values out of the comparison with
    // the double-precision reference.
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
    arch_batch_ptr b(tarn_batch_ext_init(ctx));
    for (size_t s = 0; s < seqs.size(); s++) {
        for (size_t i = 0; i < seqs[s].size(); i++) {
            const int32_t idx = tarn_batch_ext_add_token(b.get(), (tarn_seq_id) s, seqs[s][i]);
            // Positions start at 0 for each sequence, so this helper is meant for a fresh context.
            const tarn_pos p = (tarn_pos) i;
            tarn_batch_ext_set_pos_multi(b.get(), idx, &p);
            tarn_batch_ext_set_output(b.get(), idx, true);
        }
    }
    if (tarn_process(ctx, 1, b.get()) != 0) {
        return {};
    }
    std::vector<std::vector<std::vector<float>>> out(seqs.size());
    // Outputs are counted across the whole batch in the order they were added: with two sequences
    // of eight tokens, output 8 is the first token of the second.
    int32_t at = 0;
    for (size_t s = 0; s < seqs.size(); s++) {
        for (size_t i = 0; i < seqs[s].size(); i++, at++) {
            const float * r = tarn_get_logits_ith(ctx, at);
            if (r == nullptr) {
                return {};
            }
            // Copied out, so the rows stay valid whatever the context does next.
            out[s].emplace_back(r, r + width);
        }
    }
    return out;
}

// Eight tokens outlast the window of 4, both relative extents and the kernel of 3. The ids stay
// below 36, so masked vocabulary rows are not used as inputs.
const std::vector<int32_t> TOKENS = {5, 17, 2, 29, 11, 0, 23, 8};

// A fake accelerator computing through a CPU backend, with or without the banded flash
// attention; each made once for the program and never registered, so the models of later tests,
// loaded with the default devices, stay on the CPU.
fake_accel & fake_device(bool banded) {
    // One slot per variant, filled at first use and kept until the program ends, so models on the
    // device cannot outlive it.
    static fake_accel * devs[2] = {nullptr, nullptr};
    fake_accel *& dev = devs[banded ? 1 : 0];
    if (dev == nullptr) {
        fake_accel_config cfg;
        cfg.name = banded ? "FBAND" : "FNOBAND";
        for (int op = 0; op < NABLA_OP_COUNT; op++) {
            // The plain variant lists every operation except the banded one. That single gap is
            // what the graph must notice.
            if (banded || op != NABLA_OP_FLASH_ATTN_EXT_BANDED) {
                cfg.ops.insert((enum nabla_op) op);
            }
        }
        dev = new fake_accel(cfg, nabla_backend_cpu_init());
        dev->attach_registry();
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
    // The first run is the yardstick. In the second, five tokens start from the cache and
    // convolution state left by three; in the third this hand-over happens at each token.
    const std::vector<size_t> splits[3] = {{8}, {3, 5}, {1, 1, 1, 1, 1, 1, 1, 1}};
    op_log log;
    for (int k = 0; k < 3; k++) {
        // Only the one-batch run is logged, so the checks on nodes below speak of that single
        // graph.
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
    // Layer 1, because layer 0 is dense and has no router.
    EXPECT_EQ(log.prec_of("blk.1.ffn_gate_inp"), 5);
    // A missing product would read as 0 here and fail the check as well.
    EXPECT_EQ(log.mm_prec["output.weight"], 5);
    // prec_of() answers -1 when nothing matches, so 0 also proves that the product was seen.
    EXPECT_EQ(log.prec_of("blk.1.attn_q.weight"), 0);
    // without tau the logits differ
    ink_spec plain = s;
    // Guards against a comparison that would pass without the factor: from position 2 on the
    // default settings give more than 1 in the global layer, so a reference with the factor off
    // has to differ visibly.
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
    // The whole prompt at once, then five tokens followed by single ones, so the banded node is
    // met both in prefill and in decoding.
    for (const std::vector<size_t> & split : {std::vector<size_t>{8}, std::vector<size_t>{5, 1, 1, 1}}) {
        op_log log;
        arch_context_ptr ctx = make_ink_context(model.get(), true, 1, &log);
        ASSERT_NE(ctx, nullptr);
        const std::vector<std::vector<float>> got = decode_rows(ctx.get(), TOKENS, {}, split, s.n_vocab);
        ASSERT_EQ(got.size(), TOKENS.size());
        EXPECT_TRUE(log.has_op(NABLA_OP_FLASH_ATTN_EXT_BANDED));
        EXPECT_EQ(log.op_prec[nabla_op_name(NABLA_OP_FLASH_ATTN_EXT_BANDED)], 10);
        // This index input belongs to the bias path; its absence shows that the two paths were not
        // both built.
        EXPECT_EQ(log.sources.count("inkling_rel_idx"), 0u);
        EXPECT_LT(max_abs_diff(got, want), 3e-3);
    }
    // A new log, since the one of the loop above has already seen the banded node.
    op_log log;
    arch_context_ptr ctx = make_ink_context(model.get(), true, 2, &log);
    ASSERT_NE(ctx, nullptr);
    // equal lengths: both sequences share every micro-batch
    const std::vector<int32_t> other = {9, 31, 4, 4, 20, 7, 1, 3};
    const auto got = decode_seqs(ctx.get(), {TOKENS, other}, s.n_vocab);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_FALSE(log.has_op(NABLA_OP_FLASH_ATTN_EXT_BANDED));
    // The tighter bound of the bias path applies here, not the 3e-3 allowed for the banded one.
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
        // The slow term i / 13 shifts the sequence, so it does not simply repeat every 40 tokens.
        // For i = 13 it gives (91 + 1) % 40 = 12.
        tokens[i] = (int32_t) ((i * 7 + i / 13) % s.n_vocab);
    }
    // Nine times 64 plus 20 makes 596, and four single tokens bring it to 600. The sizes must add
    // up to the token count, and the last steps see more than 512 filled cells.
    const std::vector<size_t> split = {64, 64, 64, 64, 64, 64, 64, 64, 64, 20, 1, 1, 1, 1};
    std::vector<std::vector<float>> rows[2];
    for (int banded = 0; banded < 2; banded++) {
        op_log log;
        // 640 cells, as the default of 64 could not hold 600 tokens.
        arch_context_ptr ctx = make_ink_context(model.get(), banded != 0, 1, &log, false, false, 640);
        ASSERT_NE(ctx, nullptr);
        rows[banded] = decode_rows(ctx.get(), tokens, {}, split, s.n_vocab);
        ASSERT_EQ(rows[banded].size(), tokens.size());
        EXPECT_EQ(log.has_op(NABLA_OP_FLASH_ATTN_EXT_BANDED), banded != 0);
    }
    // Both runs come from the model itself; the scalar reference is not used at this length.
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
    // The last argument asks for one cache shared by both sequences. With separate ones the second
    // sequence could not come between the cells of the first.
    arch_context_ptr ctx = make_ink_context(model.get(), true, 2, &log, false, true);
    ASSERT_NE(ctx, nullptr);
    const std::vector<int32_t> other = {9, 31, 4, 4};
    arch_batch_ptr b(tarn_batch_ext_init(ctx.get()));
    // Decodes tokens [from, to) of one sequence at the positions equal to their indices. The batch
    // is reused, hence the clear at the start.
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
    // The log adds up over decodes, and the first feed has already put the banded node in it.
    // Without the clear the next check would fail on that old entry.
    log.op_prec.clear();
    // Sequence 0 continues in cells behind those of sequence 1, so its eight cells are no longer
    // contiguous.
    ASSERT_TRUE(feed(0, TOKENS, 4, 8));
    EXPECT_FALSE(log.has_op(NABLA_OP_FLASH_ATTN_EXT_BANDED));
    std::vector<std::vector<float>> got;
    // The context holds the outputs of the last batch, so indices 0 to 3 are tokens 4 to 7 of
    // sequence 0.
    for (int32_t i = 0; i < 4; i++) {
        const float * r = tarn_get_logits_ith(ctx.get(), i);
        ASSERT_NE(r, nullptr);
        got.emplace_back(r, r + s.n_vocab);
    }
    const std::vector<std::vector<double>> all = ref_logits(s, f, TOKENS);
    // The reference ran the whole sequence; its rows from 4 on line up with the last batch.
    EXPECT_LT(max_abs_diff(got, std::vector<std::vector<double>>(all.begin() + 4, all.end())), 2e-4);
}

// tau: floor 0 or only windowed layers make no tau input; otherwise positions within the floor
// get 1 and p + 1 = 2 floor gets 1 + slope ln 2 (the reference computes the same factors).
TEST(ArchInkling, TauTable) {
    model_dir dir;
    // Label, floor, layer pattern, and whether the graph should have a tau input.
    struct row {
        const char * label;
        uint32_t floor;
        std::vector<bool> swa;
        bool tau;
    };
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
        // Presence is checked by the operand name and the size of the factor by the logits that
        // follow.
        EXPECT_EQ(log.sources.count("inkling_tau") != 0, r.tau);
        EXPECT_LT(max_abs_diff(got, ref_logits(s, f, TOKENS)), 2e-4);
    }
    ink_spec s;
    ink_reference ref(s, ink_file(s));
    // (1 + 1) / 2 = 1, whose logarithm is 0.
    ref.pos = 1;   // p + 1 = floor
    EXPECT_DOUBLE_EQ(ref.tau(), 1.0);
    // (3 + 1) / 2 = 2, which leaves 1 + 0.5 ln 2.
    ref.pos = 3;   // p + 1 = 2 floor
    EXPECT_NEAR(ref.tau(), 1.0 + 0.5 * std::log(2.0), 1e-12);
}

// The vocabulary mask: none at 0 or at n_vocab and above; with embeddings on there is no mask and
// no logits, and the embedding is the normed hidden state.
TEST(ArchInkling, VocabularyMaskAndEmbeddings) {
    model_dir dir;
    // No mask asked for, one equal to the 40 rows, and one above them.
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
                // A mask that was built after all would show as infinities in the last rows.
                EXPECT_TRUE(std::isfinite(v));
            }
        }
    }
    ink_spec s;
    // This size would mask four rows in a logits run, so a missing mask here comes from the
    // embedding mode and not from the setting.
    s.unpadded = 36;
    const arch_fixture f = ink_file(s);
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "ink-embd");
    ASSERT_NE(model, nullptr);
    op_log log;
    arch_context_ptr ctx = make_ink_context(model.get(), false, 1, &log, true);
    ASSERT_NE(ctx, nullptr);
    // Rows are E wide, as the hidden state is returned instead of logits.
    const auto got = decode_rows(ctx.get(), TOKENS, {}, {8}, E, true);
    ASSERT_EQ(got.size(), TOKENS.size());
    EXPECT_EQ(log.sources.count("inkling_vocab_mask"), 0u);
    // The product with the output matrix is not part of the graph at all, rather than computed and
    // dropped.
    EXPECT_EQ(log.mm_prec.count("output.weight"), 0u);
    ink_reference ref(s, f);
    std::vector<std::vector<double>> want;
    for (int32_t t : TOKENS) {
        // Hidden state after the output norm and before the division by DENOM.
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
    ASSERT_EQ(decode_seqs(ctx.get(), seqs, s.n_vocab).size(), 2u);
    // The state rows can be reached through this memory class alone; the cast gives null for
    // another kind, and the check after it stops the test.
    auto * hyb = dynamic_cast<tarn_memory_hybrid_iswa *>(tarn_get_memory(ctx.get()));
    ASSERT_NE(hyb, nullptr);
    tarn_memory_recurrent * rec = hyb->get_mem_recr();
    const size_t L1 = L - 1, kmax = D * HKV, vmax = D * HKV;
    // 2 * (64 + 64 + 2 * 32) = 384 values per sequence and layer.
    const size_t R = L1 * (kmax + vmax + 2 * E);
    ASSERT_EQ(model->hparams.n_embd_r(), R);
    // In numbers 0, 128, 256 and 320: key, value, attention output, feed-forward output, in the
    // numbering of the reference's hist.
    const size_t offsets[4] = {0, L1 * kmax, L1 * (kmax + vmax), L1 * (kmax + vmax + E)};
    const size_t widths[4] = {kmax, vmax, E, E};
    for (size_t sq = 0; sq < seqs.size(); sq++) {
        // A reference of its own per sequence, so state leaking from one sequence into the other
        // would be caught.
        ink_reference ref(s, f);
        for (int32_t t : seqs[sq]) {
            ref.step(t);
        }
        // The row that holds the sequence's newest state. It need not equal the sequence number,
        // and a negative value would mean there is none.
        const int32_t row = rec->cells[sq].tail;
        ASSERT_GE(row, 0);
        for (size_t il = 0; il < s.n_layer(); il++) {
            struct nabla_tensor * r = rec->r_l[il];
            std::vector<float> v((size_t) R);
            // Reads a single row, found by the tensor's byte stride.
            nabla_backend_tensor_get(r, v.data(), (size_t) row * r->nb[1], R * sizeof(float));
            for (int which = 0; which < 4; which++) {
                const auto & h = ref.hist[which][il];
                double err = 0.0;
                for (size_t c = 0; c < widths[which]; c++) {
                    for (size_t j = 0; j < L1; j++) {
                        // After eight tokens this picks entries 6 and 7 of the history, the last
                        // two inputs.
                        const double want = h[h.size() - L1 + j][c];
                        // The kept steps of one channel lie next to each other, so channel c
                        // starts at c * 2 within its part.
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
    // Each entry starts from the valid default spec and spoils one field, so a refusal can be put
    // down to that field.
    std::vector<row> rows(5);
    // The text is the asserted condition as written in the source. Rewording a condition there
    // means changing it here.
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
        // Looks for the full assertion line, so a load that fails for another reason does not
        // pass.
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
    // One embedding vector of the model's width; its values do not matter, since the batch is to
    // be refused.
    std::vector<float> row(E, 0.25f);
    arch_batch_ptr b(tarn_batch_ext_init(ctx.get()));
    for (int i = 0; i < 3; i++) {
        // The middle entry is the embedding, with tokens on both sides, so the kinds are mixed
        // within one micro-batch.
        const int32_t idx = i == 1 ? tarn_batch_ext_add_embd(b.get(), 0, {row.data(), 1, E})
                                   : tarn_batch_ext_add_token(b.get(), 0, TOKENS[i]);
        const tarn_pos p = i;
        tarn_batch_ext_set_pos_multi(b.get(), idx, &p);
        tarn_batch_ext_set_output(b.get(), idx, true);
    }
    // Takes up the error text that this refusal is expected to log.
    tarn_log_capture quiet;
    EXPECT_NE(tarn_process(ctx.get(), 1, b.get()), 0);
}

// Quantized caches make the graph ask the layer's device: a device that refuses the banded node
// gets the bias path, with the results of the bias path on the CPU.
TEST(ArchInkling, RefusingDeviceTakesBiasPath) {
    model_dir dir;
    const ink_spec s;
    const arch_fixture f = ink_file(s);
    // One file serves three models, so differences between the runs come from the device and the
    // path, not from the weights.
    const std::string path = dir.write(f.w, "ink-dev.nabf");
    tarn_log_capture quiet;
    auto load_on = [&](bool banded) {
        // The device list ends with a null entry, as the loader is given no count.
        std::vector<nabla_backend_dev_t> devs = {fake_device(banded).device(), nullptr};
        tarn_model_params mp = tarn_model_default_params();
        mp.devices = devs.data();
        // Well above the three layers, so that the whole model is placed on the fake device.
        mp.n_gpu_layers = 99;
        return arch_model_ptr(tarn_model_load_from_file(path.c_str(), mp));
    };
    arch_model_ptr on_dev = load_on(false);
    arch_model_ptr on_band = load_on(true);
    arch_model_ptr on_cpu(tarn_model_load_from_file(path.c_str(), tarn_model_default_params()));
    ASSERT_NE(on_dev, nullptr);
    ASSERT_NE(on_band, nullptr);
    ASSERT_NE(on_cpu, nullptr);
    // Same context settings for each model; only the flash switch and the log vary. A context that
    // cannot be created gives no rows, which the size checks below report.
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
    // The yardstick uses the same quantized key cache on the CPU without flash attention, so cache
    // rounding is part of both sides.
    const auto want = run(on_cpu.get(), false, &cpu_log);
    ASSERT_EQ(got.size(), TOKENS.size());
    ASSERT_EQ(want.size(), TOKENS.size());
    EXPECT_FALSE(dev_log.has_op(NABLA_OP_FLASH_ATTN_EXT_BANDED));
    // The index input of the bias path shows which route was taken, beyond the mere absence of the
    // banded node.
    EXPECT_TRUE(dev_log.sources.count("inkling_rel_idx") != 0);
    EXPECT_LT(max_abs_diff(got, want), 1e-3);
    // the same cache types on a device that takes the node
    op_log fa_log;
    // Shows that the fallback above is due to the device's refusal: same cache types, but a device
    // that lists the operation.
    const auto banded = run(on_band.get(), true, &fa_log);
    ASSERT_EQ(banded.size(), TOKENS.size());
    EXPECT_TRUE(fa_log.has_op(NABLA_OP_FLASH_ATTN_EXT_BANDED));
    // A looser bound than for the two bias runs, because here different kernels meet on quantized
    // keys.
    EXPECT_LT(max_abs_diff(banded, want), 1e-2);
}

}   // namespace inkling_tests

// inkling2 against a scalar double-precision reference: the three attention paths (fused banded,
// relative-bias mask, chunked bias) with their sink logits, the depth mix in its fused and
// explicit forms, block starts, clipped head norms, the output head cut to the real vocabulary,
// tau, and the load checks. Settings read from the environment once per process run in child
// processes of this program.
namespace inkling2_tests {

namespace {

// The ids 0 to 39, each once, in mixed order. Forty tokens in one batch are above the 32 needed
// for the banded path.
const std::vector<int32_t> TOKENS = {3,  17, 5,  29, 11, 2,  38, 7,  23, 14, 0,  31, 9,  26, 19, 4,  35, 12, 8,  21,
                                     33, 6,  15, 28, 1,  37, 10, 24, 18, 30, 13, 39, 22, 16, 27, 34, 20, 25, 32, 36};

// Names, operations and watched values of the nodes a context computes.
struct ink2_log {
    std::set<std::string> names;
    std::set<enum nabla_op> ops;
    std::set<std::string> watch;
    std::map<std::string, std::vector<float>> values;
    std::map<std::string, std::vector<int64_t>> shapes;
    // First call per node with ask set: notes name, operation and shape, and answers whether the
    // values are wanted. The second call copies them. Values and shapes of a later graph replace
    // those of an earlier one, so after several batches the last batch remains.
    static bool eval(struct nabla_tensor * t, bool ask, void * user_data) {
        auto * log = static_cast<ink2_log *>(user_data);
        const std::string name = nabla_get_name(t);
        if (ask) {
            log->names.insert(name);
            log->ops.insert(t->op);
            log->shapes[name] = {t->ne[0], t->ne[1], t->ne[2], t->ne[3]};
            return log->watch.count(name) != 0;
        }
        if (t->type == NABLA_TYPE_F32 && nabla_is_contiguous(t)) {
            std::vector<float> v((size_t) nabla_nelements(t));
            nabla_backend_tensor_get(t, v.data(), 0, nabla_nbytes(t));
            log->values[name] = v;
        }
        return true;
    }
    bool saw(const std::string & name) const { return names.count(name) != 0; }
};

arch_context_ptr make_ctx(tarn_model * m, bool flash, ink2_log * log = nullptr, uint32_t n_ctx = 64) {
    arch_ctx_options o;
    o.n_ctx = n_ctx;
    o.flash_attn_type = flash ? TARN_FLASH_ATTN_TYPE_ENABLED : TARN_FLASH_ATTN_TYPE_DISABLED;
    if (log != nullptr) {
        o.cb_eval = ink2_log::eval;
        o.cb_eval_user_data = log;
    }
    return make_arch_context(m, o);
}

// The tokens in consecutive batches of `batch` tokens (the last one shorter).
std::vector<std::vector<float>> decode_batches(tarn_context * ctx, const std::vector<int32_t> & tokens, size_t batch,
                                               size_t width) {
    std::vector<size_t> sizes;
    // Forty tokens in batches of 8 give five sizes; ten in batches of 4 would give 4, 4 and 2. The
    // batch size must be above 0, or the loop would not advance.
    for (size_t at = 0; at < tokens.size(); at += batch) {
        sizes.push_back(std::min(batch, tokens.size() - at));
    }
    return decode_rows(ctx, tokens, {}, sizes, width);
}

enum class path {
    banded,
    mask,
    chunked
};

// Tells the path from the log and checks all three flags, so two paths in one log fail too. The
// log covers each batch decoded so far, which means those batches must share a path.
void expect_path(const ink2_log & log, path p) {
    const bool banded = log.ops.count(NABLA_OP_FLASH_ATTN_EXT_BANDED) != 0;
    const bool chunked = log.saw("kq_b-0");
    // The mask name alone does not settle it: it counts only while the chunked path's own node is
    // absent.
    const bool mask = log.saw("kq_mask_rel_pos-0") && !chunked;
    EXPECT_EQ(banded, p == path::banded);
    EXPECT_EQ(mask, p == path::mask);
    EXPECT_EQ(chunked, p == path::chunked);
}

std::string self_exe() {
    // One byte is held back, and the result is built from the returned length because readlink
    // adds no terminator. A failure gives an empty string.
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, (size_t) n) : std::string();
}

// Runs the child case of this program on the model file with the environment; its output text.
std::string run_child_case(const std::string & model_path, const std::string & mode,
                           std::map<std::string, std::string> env) {
    // A writable array rather than a literal: mkstemp replaces the X characters in place.
    char tmpl[] = "/tmp/tarn-ink2-child-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    if (fd < 0) {
        return {};
    }
    ::close(fd);
    // The child opens the file by name, so the parent's descriptor can be closed right away.
    env["TARN_INK2_CHILD_OUT"] = tmpl;
    env["TARN_INK2_CHILD_MODEL"] = model_path;
    env["TARN_INK2_CHILD_MODE"] = mode;
    // The filter narrows the same program to the one test that acts as the child's body.
    const child_result r = run_child(self_exe(), {"--gtest_filter=Inkling2Child.Logits"}, env,
                                     {"TARN_INKLING_REL_BIAS", "TARN_INKLING_DEPTH_MIX"});
    std::ifstream in(tmpl);
    // Read before the file is removed below; the exit code is checked last, so the file goes away
    // on failure too.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ::unlink(tmpl);
    // An EXPECT, because an ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return text;
}

// The child's output: a path line ("banded mask chunked" flags) then the logits rows.
struct child_out {
    // The value -1 remains when the text is empty, so a child that wrote nothing matches neither 0
    // nor 1.
    int banded = -1, mask = -1, chunked = -1;
    std::vector<std::vector<float>> rows;
};

child_out parse_child(const std::string & text, size_t width) {
    child_out o;
    std::istringstream in(text);
    in >> o.banded >> o.mask >> o.chunked;
    std::vector<float> row;
    float v = 0.0f;
    // Rows are cut by count and not by line breaks, so width must equal the child's own. An
    // incomplete last row is dropped and shows in the row count.
    while (in >> v) {
        row.push_back(v);
        if (row.size() == width) {
            o.rows.push_back(row);
            row.clear();
        }
    }
    return o;
}

// Gives the captured log of a refused load, or the word "loaded", so one string comparison serves
// both outcomes.
std::string load_error(const ink2_spec & s) {
    model_dir dir;
    std::string log;
    arch_model_ptr m = load_arch_fixture_quiet(make_ink2_fixture(s), dir, "ink2-bad", &log);
    return m == nullptr ? log : std::string("loaded");
}

}   // namespace

// Every attention path against the reference, each detected by its nodes: the fused banded node
// for micro-batches of more than 32 tokens with flash attention, the relative-bias mask for up to
// 16 tokens, and the chunked bias without flash attention. Sinks take part in every softmax.
TEST(ArchInkling2, AttentionPathsMatchReference) {
    model_dir dir;
    const ink2_spec s;
    const arch_fixture f = make_ink2_fixture(s);
    arch_model_ptr m = load_arch_fixture(f, dir, "ink2");
    ASSERT_NE(m, nullptr);
    // Without a loop there is one layer in the cache per stored layer.
    EXPECT_EQ(m->hparams.n_layer(), s.n_stored());
    ink2_reference ref(s, f);
    const auto want = ref.run(TOKENS);
    struct run_case {
        bool flash;
        size_t batch;
        path expected;
        double tol;
    };
    const run_case cases[] = {
        {true, 40, path::banded, 2e-3},  {true, 8, path::mask, 5e-3},      {true, 1, path::mask, 5e-3},
        {false, 1, path::chunked, 1e-3}, {false, 40, path::chunked, 1e-3},
    };
    for (const run_case & c : cases) {
        SCOPED_TRACE("flash " + std::to_string(c.flash) + " batch " + std::to_string(c.batch));
        // A new log per case; names left from an earlier path would spoil the detection.
        ink2_log log;
        arch_context_ptr ctx = make_ctx(m.get(), c.flash, &log);
        ASSERT_NE(ctx, nullptr);
        const auto got = decode_batches(ctx.get(), TOKENS, c.batch, s.unpadded);
        ASSERT_EQ(got.size(), TOKENS.size());
        // The bound is wider for the mask cases, whose relative logits pass through an f16 mask.
        EXPECT_LT(max_abs_diff(got, want), c.tol);
        expect_path(log, c.flash && c.batch > 32 ? path::banded : c.expected);
        // Checked first, because the index operator on the next line would quietly create an empty
        // entry.
        ASSERT_TRUE(log.shapes.count("result_output"));
        EXPECT_EQ(log.shapes["result_output"][0], (int64_t) s.unpadded);
    }
}

// TARN_INKLING_REL_BIAS=0 sends short micro-batches to the chunked path, TARN_INKLING_DEPTH_MIX=0
// builds the explicit depth mix: both read once per process, so each runs in a child.
TEST(ArchInkling2, EnvironmentSwitchesAgree) {
    model_dir dir;
    const ink2_spec s;
    const arch_fixture f = make_ink2_fixture(s);
    // Written to disk so that the children can load the very model the reference uses; the
    // directory has to exist until the last child is done.
    const std::string path_file = dir.write(f.w, "ink2-env.nabf");
    ink2_reference ref(s, f);
    const auto want = ref.run(TOKENS);

    // No switch set: batches of 8 with flash attention should take the mask path.
    const child_out plain = parse_child(run_child_case(path_file, "8", {}), s.unpadded);
    const child_out chunked = parse_child(run_child_case(path_file, "8", {{"TARN_INKLING_REL_BIAS", "0"}}), s.unpadded);
    const child_out explicit_mix =
        parse_child(run_child_case(path_file, "8", {{"TARN_INKLING_DEPTH_MIX", "0"}}), s.unpadded);
    // The full 40 tokens in one batch, to combine the explicit depth mix with the banded node.
    const child_out banded_explicit =
        parse_child(run_child_case(path_file, "40", {{"TARN_INKLING_DEPTH_MIX", "0"}}), s.unpadded);
    ASSERT_EQ(plain.rows.size(), TOKENS.size());
    EXPECT_EQ(plain.mask, 1);
    EXPECT_EQ(chunked.mask, 0);
    EXPECT_EQ(chunked.chunked, 1);
    EXPECT_EQ(banded_explicit.banded, 1);
    // f16 masks round the relative logits: the paths and mix forms agree to that rounding
    EXPECT_LT(max_abs_diff(chunked.rows, want), 3e-3);
    EXPECT_LT(max_abs_diff(explicit_mix.rows, want), 5e-3);
    // Comparing the two mix forms with each other allows a tighter bound than against the
    // reference, as both share the mask rounding.
    EXPECT_LT(max_abs_diff(explicit_mix.rows, plain.rows), 2e-3);
    EXPECT_LT(max_abs_diff(banded_explicit.rows, want), 2e-3);
    EXPECT_LT(max_abs_diff(plain.rows, chunked.rows), 5e-3);
}

// The body of the child runs: the model given by the parent, decoded with flash attention in
// batches of the mode's size; writes which paths ran and the logits.
TEST(Inkling2Child, Logits) {
    const char * out = std::getenv("TARN_INK2_CHILD_OUT");
    const char * path_file = std::getenv("TARN_INK2_CHILD_MODEL");
    const char * mode = std::getenv("TARN_INK2_CHILD_MODE");
    // In an ordinary run of the whole program these variables are unset and the case is skipped
    // instead of failing.
    if (out == nullptr || path_file == nullptr || mode == nullptr) {
        GTEST_SKIP() << "started by a parent test only";
    }
    arch_model_ptr m(tarn_model_load_from_file(path_file, tarn_model_default_params()));
    ASSERT_NE(m, nullptr);
    ink2_log log;
    arch_context_ptr ctx = make_ctx(m.get(), true, &log);
    ASSERT_NE(ctx, nullptr);
    // Taken from the model. The parent splits the numbers by the same width from its spec.
    const size_t width = m->hparams.n_vocab_unpadded;
    // The mode is the batch size as text; the parents pass 8 or 40.
    const auto rows = decode_batches(ctx.get(), TOKENS, (size_t) std::atoi(mode), width);
    std::ofstream o(out);
    o << (log.ops.count(NABLA_OP_FLASH_ATTN_EXT_BANDED) != 0 ? 1 : 0) << " "
      << (log.saw("kq_mask_rel_pos-0") && !log.saw("kq_b-0") ? 1 : 0) << " " << (log.saw("kq_b-0") ? 1 : 0) << "\n";
    // Nine significant digits are enough to get a float back unchanged, so the text adds no error
    // of its own.
    o.precision(9);
    for (const auto & r : rows) {
        for (float v : r) {
            o << v << " ";
        }
        o << "\n";
    }
}

// With one layer per block, eight and more blocks are kept: the depth mix is built explicitly
// there and fused before, with the same results as the reference.
TEST(ArchInkling2, ManyKeptBlocks) {
    model_dir dir;
    ink2_spec s;
    // Nine layers in blocks of one, so the number of kept blocks passes eight within a single
    // forward run and both forms of the mix take part.
    s.block = 1;
    s.swa = {false, true, true, false, true, true, false, true, true};
    const arch_fixture f = make_ink2_fixture(s);
    arch_model_ptr m = load_arch_fixture(f, dir, "ink2-blocks");
    ASSERT_NE(m, nullptr);
    ink2_reference ref(s, f);
    const std::vector<int32_t> tokens(TOKENS.begin(), TOKENS.begin() + 12);
    const auto want = ref.run(tokens);
    for (bool flash : {false, true}) {
        arch_context_ptr ctx = make_ctx(m.get(), flash);
        // Twelve tokens in three batches, so cached state is carried over twice.
        const auto got = decode_batches(ctx.get(), tokens, 4, s.unpadded);
        EXPECT_LT(max_abs_diff(got, want), 5e-3) << "flash " << flash;
    }
}

// Blocks start at p = 0, B, 2B: there the attention output alone enters the feed-forward input
// and the layer input joins the kept blocks; elsewhere the residual is added.
TEST(ArchInkling2, BlocksStartEveryBLayers) {
    model_dir dir;
    const ink2_spec s;
    const arch_fixture f = make_ink2_fixture(s);
    arch_model_ptr m = load_arch_fixture(f, dir, "ink2-starts");
    ASSERT_NE(m, nullptr);
    ink2_log log;
    for (size_t il = 0; il < s.n_stored(); il++) {
        for (const char * n : {"attn_out", "ffn_inp", "l_out", "Kcur", "Qcur"}) {
            // The names must be in place before decoding, as the callback looks them up while the
            // graph runs.
            log.watch.insert(std::string(n) + "-" + std::to_string(il));
        }
    }
    arch_context_ptr ctx = make_ctx(m.get(), false, &log);
    const std::vector<int32_t> tokens = {5, 9, 2};
    ink2_reference ref(s, f);
    ref.run(tokens);
    // One token per batch, so each watched node holds a single row, and what stays in the log
    // belongs to the last token, 2.
    ASSERT_EQ(decode_batches(ctx.get(), tokens, 1, s.unpadded).size(), tokens.size());
    for (size_t il = 0; il < s.n_stored(); il++) {
        const std::string k = "-" + std::to_string(il);
        const auto & fi = log.values["ffn_inp" + k];
        ASSERT_EQ(fi.size(), (size_t) s.n_embd) << il;
        if (il % s.block == 0) {
            // the attention output itself is the feed-forward input (one node under the later name)
            EXPECT_FALSE(log.saw("attn_out" + k)) << il;
            const auto & a = ref.seen["attn_out" + k];
            for (size_t i = 0; i < fi.size(); i++) {
                EXPECT_NEAR(fi[i], a[i], 1e-4) << il;
            }
        } else {
            const auto & a = log.values["attn_out" + k];
            // The output of the previous layer is this layer's input. The index cannot go below
            // zero, since layer 0 starts a block and takes the other branch.
            const auto & prev = log.values["l_out-" + std::to_string(il - 1)];
            ASSERT_EQ(a.size(), fi.size());
            ASSERT_EQ(prev.size(), fi.size());
            double d_res = 0.0;
            for (size_t i = 0; i < a.size(); i++) {
                // Checks the sum within the model's own values: what remains of the feed-forward
                // input after taking away attention output and layer input must vanish.
                d_res = std::max(d_res, (double) std::fabs(fi[i] - a[i] - prev[i]));
            }
            EXPECT_LT(d_res, 1e-5) << il;
        }
        // These exist in both kinds of layer, so they are compared with the reference outside the
        // branch.
        for (const char * n : {"ffn_inp", "Qcur", "Kcur"}) {
            const auto & got = log.values[n + k];
            const auto & exp = ref.seen[n + k];
            ASSERT_EQ(got.size(), exp.size()) << n << il;
            for (size_t i = 0; i < got.size(); i++) {
                EXPECT_NEAR(got[i], exp[i], 1e-4) << n << il << " " << i;
            }
        }
    }
}

// The clipped head norm keeps a head vector shorter than the limit as it is and a zero vector at
// zero; longer ones are cut to the limit.
TEST(ArchInkling2, ClipNormKeepsShortAndZeroVectors) {
    model_dir dir;
    ink2_spec s;
    // Layer 1 gets a zero key, the input on which a division by the norm could go wrong.
    s.zero_k_layer = 1;
    const arch_fixture f = make_ink2_fixture(s);
    arch_model_ptr m = load_arch_fixture(f, dir, "ink2-clip");
    ASSERT_NE(m, nullptr);
    ink2_log log;
    for (size_t il = 0; il < s.n_stored(); il++) {
        log.watch.insert("Kcur-" + std::to_string(il));
    }
    arch_context_ptr ctx = make_ctx(m.get(), false, &log);
    const std::vector<int32_t> tokens = {5, 9, 2, 30};
    ink2_reference ref(s, f);
    const auto want = ref.run(tokens);
    // Single tokens again, so the logged key belongs to the last token and lines up with the
    // reference's raw one.
    const auto got = decode_batches(ctx.get(), tokens, 1, s.unpadded);
    EXPECT_LT(max_abs_diff(got, want), 1e-3);
    const size_t hd = (size_t) s.head;
    size_t n_short = 0, n_long = 0;
    for (size_t il = 0; il < s.n_stored(); il++) {
        const auto & k = log.values["Kcur-" + std::to_string(il)];
        const auto & raw = ref.seen["Kraw-" + std::to_string(il)];
        ASSERT_EQ(k.size(), raw.size());
        // Length of the first head's vector before clipping; the checks below cover that head.
        double norm = 0.0;
        for (size_t i = 0; i < hd; i++) {
            norm += raw[i] * raw[i];
        }
        norm = std::sqrt(norm);
        for (size_t i = 0; i < hd; i++) {
            if ((int) il == s.zero_k_layer) {
                // Exactly zero, which also rules out NaN from dividing by a zero length.
                EXPECT_EQ(k[i], 0.0f);
            } else if (norm < s.qk_clip) {
                EXPECT_NEAR(k[i], raw[i], 1e-5);
            } else {
                // Scaled down to the limit. The small term in the divisor is part of the formula
                // and guards against a zero length.
                EXPECT_NEAR(k[i], raw[i] * s.qk_clip / (norm + 1e-6), 1e-5);
            }
        }
        if ((int) il != s.zero_k_layer) {
            (norm < s.qk_clip ? n_short : n_long)++;
        }
    }
    // Both counters must move, or one branch above would have gone untested. The zeroed layer is
    // left out so that it cannot pass as a short vector.
    EXPECT_GT(n_short, 0u);
    EXPECT_GT(n_long, 0u);
}

// The output head: logits of exactly the unpadded vocabulary, with and without the soft cap, and
// tau 1 for every token when the floor is 1 and the slope 0.
TEST(ArchInkling2, OutputHeadAndTau) {
    struct head_case {
        float softcap;
        uint32_t floor;
        float slope;
    };
    // Plain head, soft cap of 3, and the settings that hold the length factor at 1 for each
    // position.
    for (const head_case & c : {head_case{0.0f, 2, 0.5f}, head_case{3.0f, 2, 0.5f}, head_case{0.0f, 1, 0.0f}}) {
        model_dir dir;
        ink2_spec s;
        s.softcap = c.softcap;
        s.floor = c.floor;
        s.slope = c.slope;
        const arch_fixture f = make_ink2_fixture(s);
        arch_model_ptr m = load_arch_fixture(f, dir, "ink2-head");
        ASSERT_NE(m, nullptr);
        ink2_log log;
        arch_context_ptr ctx = make_ctx(m.get(), false, &log);
        const std::vector<int32_t> tokens(TOKENS.begin(), TOKENS.begin() + 10);
        ink2_reference ref(s, f);
        const auto want = ref.run(tokens);
        // Ten tokens in two batches of 5, which is why the last output tensor checked below has
        // five rows.
        const auto got = decode_batches(ctx.get(), tokens, 5, s.unpadded);
        EXPECT_LT(max_abs_diff(got, want), 1e-3) << c.softcap << " " << c.floor;
        EXPECT_EQ(log.shapes["result_output"], (std::vector<int64_t>{(int64_t) s.unpadded, 5, 1, 1}));
        if (c.softcap != 0.0f) {
            for (const auto & r : got) {
                for (float v : r) {
                    // The cap bounds the magnitude, so strongly negative logits are covered too.
                    EXPECT_LE(std::fabs(v), c.softcap);
                }
            }
        }
    }
}

// The load checks, in their order, with their messages.
TEST(ArchInkling2, LoadChecks) {
    const std::string dims = "inkling2: invalid dimensions, vocabulary, or layer pattern";
    const std::string positive = "inkling2: normalization, clipping and scaling parameters must be finite and positive";
    const std::string scale = "inkling2: invalid logarithmic scale";
    const std::string heads = "inkling2: invalid attention or expert dimensions";
    const std::string tok = "inkling2: tokenizer size must equal the unpadded vocabulary size";
    // the common hyper-parameter stage refuses more used experts than experts before this model
    const std::string used_max = "n_expert_used_max <= hparams.n_expert";
    struct load_case {
        const char * what;
        // A plain function pointer is enough, since the edits capture nothing.
        void (*edit)(ink2_spec &);
        const std::string * message;
    };
    const load_case cases[] = {
        {"pattern one short", [](ink2_spec & s) { s.pattern_len = (int) s.swa.size() - 1; }, &dims},
        {"kernel 1", [](ink2_spec & s) { s.kernel = 1; }, &dims},
        {"kernel 65", [](ink2_spec & s) { s.kernel = 65; }, &dims},
        {"unpadded 0", [](ink2_spec & s) { s.unpadded = 0; }, &dims},
        {"unpadded above rows", [](ink2_spec & s) { s.unpadded = s.rows + 1; }, &dims},
        {"relative clip 0", [](ink2_spec & s) { s.rel_clip = 0.0f; }, &positive},
        {"situ beta NaN", [](ink2_spec & s) { s.situ_beta = NAN; }, &positive},
        {"slope -0.5", [](ink2_spec & s) { s.slope = -0.5f; }, &scale},
        {"used above experts", [](ink2_spec & s) { s.n_used_key = s.n_expert + 1; }, &used_max},
        {"layer without used experts",
         [](ink2_spec & s) {
             s.used_arr = {2, 0, 2, 2, 2};
         },
         &heads},
        {"value head differs", [](ink2_spec & s) { s.value_length = s.head / 2; }, &heads},
        {"tokenizer 1000 for 1024",
         [](ink2_spec & s) {
             // The output has 1024 rows and the unpadded size matches them, so the tokenizer's
             // 1000 entries are the one mismatch left.
             s.n_vocab = 1000;
             s.unpadded = 1024;
             s.rows = 1024;
         },
         &tok},
    };
    for (const load_case & c : cases) {
        ink2_spec s;
        // These files carry metadata only. The expected refusals come from hyper-parameter checks,
        // so no weights need to be made.
        s.with_tensors = false;
        c.edit(s);
        const std::string log = load_error(s);
        EXPECT_NE(log.find(*c.message), std::string::npos) << c.what << ": " << log;
    }
    ink2_spec ok;
    // Zero is the edge of the allowed range, next to the refused -0.5. This spec keeps its
    // tensors, as it has to load completely.
    ok.slope = 0.0f;
    EXPECT_EQ(load_error(ok), "loaded");
}

// Two sequences in one batch, each in its own stream: the rows of each equal the reference of that
// sequence alone, in batches of several tokens and token by token, with and without flash attention.
TEST(ArchInkling2, TwoSequencesInStreams) {
    model_dir dir;
    const ink2_spec s;
    const arch_fixture f = make_ink2_fixture(s);
    arch_model_ptr m = load_arch_fixture(f, dir, "ink2-seqs");
    ASSERT_NE(m, nullptr);
    const std::vector<std::vector<int32_t>> seqs = {{3, 17, 5, 29, 11, 2, 38, 7}, {23, 14, 0, 31, 9, 26, 19, 4}};
    std::vector<std::vector<std::vector<double>>> want;
    for (const auto & t : seqs) {
        // Each sequence is computed on its own, so any influence of one on the other counts as an
        // error.
        ink2_reference ref(s, f);
        want.push_back(ref.run(t));
    }
    for (bool flash : {false, true}) {
        arch_ctx_options o;
        o.n_ctx = 64;
        o.n_seq_max = 2;
        o.flash_attn_type = flash ? TARN_FLASH_ATTN_TYPE_ENABLED : TARN_FLASH_ATTN_TYPE_DISABLED;
        arch_context_ptr ctx = make_arch_context(m.get(), o);
        ASSERT_NE(ctx, nullptr);
        std::vector<std::vector<std::vector<float>>> got(2);
        // Five tokens, then one, then two of each sequence, eight in all. The later ranges
        // continue from the state of the earlier ones.
        for (const auto & range : {std::make_pair(0, 5), std::make_pair(5, 6), std::make_pair(6, 8)}) {
            const auto rows = feed_seqs(ctx.get(), seqs, (size_t) range.first, (size_t) range.second, s.unpadded);
            const size_t n = (size_t) (range.second - range.first);
            ASSERT_EQ(rows.size(), 2 * n);
            for (size_t q = 0; q < 2; q++) {
                // Rows come grouped by sequence: with n = 5, sequence 0 has rows 0 to 4 and
                // sequence 1 rows 5 to 9.
                got[q].insert(got[q].end(), rows.begin() + (long) (q * n), rows.begin() + (long) ((q + 1) * n));
            }
        }
        for (size_t q = 0; q < 2; q++) {
            EXPECT_LT(max_abs_diff(got[q], want[q]), 5e-3) << "flash " << flash << " seq " << q;
        }
    }
}

}   // namespace inkling2_tests

// Looped inkling2 against the scalar reference: "inkling2_loop" files and unrolled "inkling2"
// files with "num_loops" give the same logits, cache slots map to their stored layers with state of
// their own, and the layout checks refuse bad files with their messages.
namespace inkling2_loop_tests {

namespace {

// Twelve tokens, few enough that a reference with up to 20 layer slots stays quick.
const std::vector<int32_t> TOKENS = {3, 17, 5, 29, 11, 2, 38, 7, 23, 14, 0, 31};

// Gives the same loop settings for both file layouts, so a looped and an unrolled spec of one size
// should describe the same network. The number of slots is n_stored + (passes - 1) * (core_end -
// core_start): 8 + 2 * 4 = 16 for eight stored layers, 20 for twelve.
ink2_spec looped_spec(size_t n_stored, bool unrolled) {
    ink2_spec s;
    s.arch = unrolled ? "inkling2" : "inkling2_loop";
    s.unrolled = unrolled;
    // The default spec already has a pattern, which would otherwise stay in front of the new one.
    s.swa.clear();
    for (size_t il = 0; il < n_stored; il++) {
        // Layers 0, 3, 6 and so on are global, the rest windowed. The core [4, 8) thus contains
        // both kinds.
        s.swa.push_back(il % 3 != 0);
    }
    s.block = 2;
    s.core_start = 4;
    // Exclusive end: the core is layers 4 to 7, two whole blocks.
    s.core_end = 8;
    s.passes = 3;
    s.rank = 4;
    return s;
}

arch_context_ptr make_ctx(tarn_model * m, bool flash, arch_name_log * log = nullptr) {
    // The log supplies options that already carry its callback; the flash setting is added
    // afterwards in both cases.
    arch_ctx_options o = log != nullptr ? log->options(64) : arch_ctx_options{};
    o.flash_attn_type = flash ? TARN_FLASH_ATTN_TYPE_ENABLED : TARN_FLASH_ATTN_TYPE_DISABLED;
    return make_arch_context(m, o);
}

// Twelve tokens in batches of the given size, which must be above 0.
std::vector<std::vector<float>> decode_in(tarn_context * ctx, size_t batch, size_t width) {
    std::vector<size_t> sizes;
    for (size_t at = 0; at < TOKENS.size(); at += batch) {
        sizes.push_back(std::min(batch, TOKENS.size() - at));
    }
    return decode_rows(ctx, TOKENS, {}, sizes, width);
}

std::string load_log(const ink2_spec & s) {
    model_dir dir;
    std::string log;
    arch_model_ptr m = load_arch_fixture_quiet(make_ink2_fixture(s), dir, "ink2-loop-bad", &log);
    return m == nullptr ? log : std::string("loaded");
}

}   // namespace

// P 8, B 2, core [4, 8), 3 passes: 16 cache slots in both layouts, the same logits, equal to the
// reference one-shot and token by token.
TEST(ArchInkling2Loop, LoopedAndUnrolledFilesAgree) {
    model_dir dir;
    const ink2_spec ls = looped_spec(8, false);
    const ink2_spec us = looped_spec(8, true);
    const arch_fixture lf = make_ink2_fixture(ls);
    const arch_fixture uf = make_ink2_fixture(us);
    arch_model_ptr lm = load_arch_fixture(lf, dir, "ink2-looped");
    arch_model_ptr um = load_arch_fixture(uf, dir, "ink2-unrolled");
    ASSERT_NE(lm, nullptr);
    ASSERT_NE(um, nullptr);
    EXPECT_EQ(lm->arch, LLM_ARCH_INKLING2_LOOP);
    // The unrolled file names the architecture "inkling2", yet it is loaded as the looped one.
    EXPECT_EQ(um->arch, LLM_ARCH_INKLING2_LOOP);
    for (tarn_model * m : {lm.get(), um.get()}) {
        EXPECT_EQ(m->hparams.n_layer(), 16u);
        // Slots and stored weights are counted apart: 16 slots run on the weights of 8 layers,
        // also for the file that lists its blocks unrolled.
        EXPECT_EQ(m->n_weight_layers(), 8u);
    }
    // One reference serves both models, as their logits must be identical.
    ink2_reference ref(ls, lf);
    const auto want = ref.run(TOKENS);
    // with flash attention the relative-bias mask is rounded to f16
    const struct {
        bool flash;
        size_t batch;
        double tol;
    } runs[] = {{false, TOKENS.size(), 2e-3}, {false, 1, 2e-3}, {true, TOKENS.size(), 1e-2}};
    for (const auto & r : runs) {
        arch_context_ptr lc = make_ctx(lm.get(), r.flash);
        arch_context_ptr uc = make_ctx(um.get(), r.flash);
        const auto lg = decode_in(lc.get(), r.batch, ls.unpadded);
        const auto ug = decode_in(uc.get(), r.batch, us.unpadded);
        ASSERT_EQ(lg.size(), TOKENS.size());
        // Exact equality, not a tolerance: after loading, the layout of the file may no longer
        // influence the computation.
        EXPECT_EQ(max_abs_diff(lg, ug), 0.0) << r.batch << " " << r.flash;
        EXPECT_LT(max_abs_diff(lg, want), r.tol) << r.batch << " " << r.flash;
    }
}

// P 12: slots 12..15 and 16..19 run layers 4..7 again, each with its own KV layer and convolution
// state; token-by-token decoding matches the reference, which keeps every slot's state apart.
TEST(ArchInkling2Loop, SlotsMapToCoreLayers) {
    model_dir dir;
    const ink2_spec s = looped_spec(12, false);
    const arch_fixture f = make_ink2_fixture(s);
    arch_model_ptr m = load_arch_fixture(f, dir, "ink2-p12");
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->hparams.n_layer(), 20u);
    for (uint32_t il = 0; il < 20; il++) {
        // Slots past the stored layers cycle through the core: slot 13 gives 4 + 1 % 4 = 5, and
        // slot 17 gives 4 + 5 % 4 = 5 again.
        const uint32_t want = il < 12 ? il : 4 + (il - 12) % 4;
        EXPECT_EQ(m->weight_layer(il), want) << il;
        // The attention kind must follow the weight layer, or a repeated slot would use a window
        // its weights were not meant for.
        EXPECT_EQ(m->hparams.is_swa(il), m->hparams.is_swa(want)) << il;
        // Same data pointer, so the repeated slots share the weights rather than hold copies.
        EXPECT_EQ(m->layers[il].wq->data, m->layers[want].wq->data) << il;
    }
    arch_name_log log;
    for (uint32_t il = 0; il < 20; il++) {
        log.watch.insert("Kcur-" + std::to_string(il));
    }
    arch_context_ptr ctx = make_ctx(m.get(), false, &log);
    ink2_reference ref(s, f);
    const auto want = ref.run(TOKENS);
    // One token per batch, so the logged keys are those of the last token in each slot.
    const auto got = decode_in(ctx.get(), 1, s.unpadded);
    EXPECT_LT(max_abs_diff(got, want), 5e-3);
    for (uint32_t il = 0; il < 20; il++) {
        // Slots that share weights still see different inputs, so mixed-up state between passes
        // would show here, slot by slot.
        const auto & k = log.values["Kcur-" + std::to_string(il)];
        const auto & e = ref.seen["Kcur-" + std::to_string(il)];
        ASSERT_EQ(k.size(), e.size()) << il;
        for (size_t i = 0; i < k.size(); i++) {
            EXPECT_NEAR(k[i], e[i], 1e-4) << il;
        }
    }
}

// One pass with "loop.varying" loads with as many slots as stored layers and no repetition.
TEST(ArchInkling2Loop, SinglePassWithVarying) {
    model_dir dir;
    ink2_spec s = looped_spec(8, false);
    // With a single pass the slot formula gives 8 + 0 * 4 = 8. The flag on the next line is
    // needed: LayoutErrors expects one pass without it to be refused.
    s.passes = 1;
    s.varying = true;
    const arch_fixture f = make_ink2_fixture(s);
    arch_model_ptr m = load_arch_fixture(f, dir, "ink2-varying");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->hparams.n_layer(), 8u);
    arch_context_ptr ctx = make_ctx(m.get(), false);
    ink2_reference ref(s, f);
    EXPECT_LT(max_abs_diff(decode_in(ctx.get(), 4, s.unpadded), ref.run(TOKENS)), 2e-3);
}

// The layout checks with their messages.
TEST(ArchInkling2Loop, LayoutErrors) {
    struct layout_case {
        const char * what;
        ink2_spec spec;
        std::string message;
    };
    std::vector<layout_case> cases;
    // Applies one edit to a valid looped spec without tensors, since the layout is judged from the
    // metadata.
    auto looped = [](void (*edit)(ink2_spec &)) {
        ink2_spec s = looped_spec(8, false);
        s.with_tensors = false;
        edit(s);
        return s;
    };
    auto unrolled = [](void (*edit)(ink2_spec &)) {
        ink2_spec s = looped_spec(8, true);
        s.with_tensors = false;
        edit(s);
        return s;
    };
    // Common start of the core messages. The rest repeats the offending numbers, so each case also
    // checks that the right values are reported.
    const std::string core = "inkling2_loop: invalid loop core ";
    cases.push_back({"core start 0", looped([](ink2_spec & s) { s.core_start = 0; }),
                     core + "[0, 8) with block size 2, 3 passes or gate rank 4 for 8 layers"});
    // Layers 4 to 6 are three, which blocks of two cannot divide.
    cases.push_back({"core end off the block size", looped([](ink2_spec & s) { s.core_end = 7; }),
                     core + "[4, 7) with block size 2, 3 passes or gate rank 4 for 8 layers"});
    cases.push_back({"rank 0", looped([](ink2_spec & s) { s.rank = 0; }),
                     core + "[4, 8) with block size 2, 3 passes or gate rank 0 for 8 layers"});
    cases.push_back({"one pass without varying", looped([](ink2_spec & s) { s.passes = 1; }),
                     core + "[4, 8) with block size 2, 1 passes or gate rank 4 for 8 layers"});
    cases.push_back({"next-n layers", looped([](ink2_spec & s) { s.nextn = 1; }),
                     core + "[4, 8) with block size 2, 3 passes or gate rank 4 for 8 layers"});
    // 40 stored layers plus 31 further passes over 16 core layers make 40 + 496 = 536, above the
    // limit of 512.
    cases.push_back({"536 slots", looped([](ink2_spec & s) {
                         s.swa.assign(40, true);
                         s.core_start = 8;
                         s.core_end = 24;
                         s.passes = 32;
                     }),
                     "inkling2_loop: 536 cache slots exceed the maximum of 512"});
    // Eight layers with a core of four run three times unroll to 16 blocks, so 15 cannot be folded
    // back.
    cases.push_back({"unrolled N 15", unrolled([](ink2_spec & s) { s.file_layers = 15; }),
                     "inkling2: invalid looped layout, core [4, 8) with 3 passes for 15 blocks"});
    cases.push_back({"unrolled next-n layers", unrolled([](ink2_spec & s) { s.nextn = 1; }),
                     "inkling2: invalid looped layout, core [4, 8) with 3 passes for 16 blocks"});
    // Block 9 is the second block of the second pass, a repeat of layer 5. Giving it two key heads
    // where layer 5 has one means it cannot share those weights.
    cases.push_back({"layer 9 differs", unrolled([](ink2_spec & s) {
                         s.head_kv_arr.assign(16, 1);
                         s.head_kv_arr[9] = 2;
                     }),
                     "inkling2: looped layout block 9 differs from its core layer 5"});
    for (const layout_case & c : cases) {
        const std::string log = load_log(c.spec);
        // Searches for the message within the log, so other lines around it do not matter.
        EXPECT_NE(log.find(c.message), std::string::npos) << c.what << ": " << log;
    }
}

}   // namespace inkling2_loop_tests
