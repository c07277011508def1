// Gemma 3n against a scalar double-precision reference: four predicted/corrected streams, per-layer
// token inputs, the laurel branch, sparse gates in the first ten layers, KV caches shared by the
// late layers, the fixed output cap and embedding batches; with batch-split invariance.
#include "arch-fixtures/arch-fixture-base.h"
#include "models/tarn-arch-base.h"
#include "tarn-log-capture.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// The sizes are tied together: HD * N_HEAD equals N_EMBD (8 * 2 = 16), and with one key/value head
// both query heads read the same keys and values. Every token id used by the tests must stay below
// N_VOCAB, because the reference indexes the embedding table with it directly.
constexpr size_t N_EMBD = 16, N_HEAD = 2, N_HEAD_KV = 1, HD = 8, N_FF = 24, N_VOCAB = 32;
// Stream 0 is the input itself, so the stream projections hold S - 1 = 3 slabs. Each layer owns PL
// values of a per-layer input row, which makes such a row 256 * 25 = 6400 wide for the 25-layer
// file.
constexpr size_t S = 4, PL = 256, RANK = 64;
// With a window of 3 a token sees itself and the two before it, so an 8-token prompt already loses
// entries on the windowed layers.
constexpr uint32_t N_SWA = 3;
constexpr double EPS = 1e-6;
// Logits are near 1. GELU goes through a half-precision table, so a float rounding difference can
// move an activation by one half-precision step; 25 normalised layers grow that to about 1e-3.
// Every contrast below differs by more than 0.1.
constexpr double TOL = 5e-3;

// The file writer and the reference take the same spec, so the layer count cannot differ between
// the model under test and the expected values.
struct n3_spec {
    uint32_t n_layer = 25;
    float file_softcap = 0.0f;   // written as the cap key when not 0 (the model ignores it)
};

std::string blk(uint32_t il, const char * name) { return "blk." + std::to_string(il) + "." + name; }

// The last layer of each period of five is full: 4, 9, 14, 19, 24. The reference masks by this
// rule, and the first test checks that the loaded model follows it too.
bool is_swa(uint32_t il) { return il % 5 != 4; }

// Writes the hyperparameters, a made-up vocabulary and every weight. The reference later looks the
// weights up in the same fixture by name with f.at, so a tensor renamed or reshaped here must be
// changed in n3_reference as well. The sharing of caches, the sparse layers and the window period
// get no key.
arch_fixture n3_file(const n3_spec & s) {
    arch_fixture f;
    nabf_writer & w = f.w;
    const std::string a = "gemma3n";
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 4096);
    w.add_u32(a + ".embedding_length", N_EMBD);
    w.add_u32(a + ".block_count", s.n_layer);
    w.add_u32(a + ".feed_forward_length", N_FF);
    w.add_u32(a + ".attention.head_count", N_HEAD);
    w.add_u32(a + ".attention.head_count_kv", N_HEAD_KV);
    w.add_u32(a + ".attention.sliding_window", N_SWA);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", (float) EPS);
    if (s.file_softcap != 0.0f) {
        w.add_f32(a + ".final_logit_softcapping", s.file_softcap);
    }
    w.add_str("tokenizer.nabla.model", "tarn");
    std::vector<std::string> tokens;
    for (size_t i = 0; i < N_VOCAB; i++) {
        tokens.push_back("t" + std::to_string(i));
    }
    w.add_arr("tokenizer.nabla.tokens", tokens);

    const int64_t E = N_EMBD, L = s.n_layer;
    // For E = 16 this is 0.25. A sum of E independent terms grows with sqrt(E), so this scale
    // keeps the output of an E-wide matrix about as large as its input, layer after layer.
    const float ie = 1.0f / std::sqrt((float) E);
    add_arch_weight(f, "token_embd.weight", {E, (int64_t) N_VOCAB}, 0.5f, 0.0f, 1);
    add_arch_weight(f, "altup_proj.weight", {E, E, (int64_t) S - 1}, ie, 0.0f, 2);
    add_arch_weight(f, "altup_unembd_proj.weight", {E, E, (int64_t) S - 1}, ie, 0.0f, 3);
    // One row per token, with the PL values of layer l starting at l * PL. The row width depends
    // on the layer count, so files of different depth have different shapes here.
    add_arch_weight(f, "per_layer_token_embd.weight", {(int64_t) PL * L, (int64_t) N_VOCAB}, 0.5f, 0.0f, 4);
    add_arch_weight(f, "per_layer_model_proj.weight", {E, (int64_t) PL * L}, ie, 0.0f, 5);
    add_arch_weight(f, "per_layer_proj_norm.weight", {(int64_t) PL}, 0.25f, 1.0f, 6);
    add_arch_weight(f, "output_norm.weight", {E}, 0.25f, 1.0f, 7);
    for (uint32_t il = 0; il < s.n_layer; il++) {
        // Layers are 40 seeds apart and use offsets 0 to 23, so no two tensors share a seed: layer
        // 0 ends at 123 and layer 1 starts at 140. The base of 100 keeps clear of seeds 1 to 7
        // above.
        const uint32_t seed = 100 + 40 * il;
        add_arch_weight(f, blk(il, "attn_norm.weight"), {E}, 0.25f, 1.0f, seed);
        add_arch_weight(f, blk(il, "attn_q.weight"), {E, (int64_t) (HD * N_HEAD)}, ie, 0.0f, seed + 1);
        add_arch_weight(f, blk(il, "attn_k.weight"), {E, (int64_t) (HD * N_HEAD_KV)}, ie, 0.0f, seed + 2);
        add_arch_weight(f, blk(il, "attn_v.weight"), {E, (int64_t) (HD * N_HEAD_KV)}, ie, 0.0f, seed + 3);
        add_arch_weight(f, blk(il, "attn_output.weight"), {(int64_t) (HD * N_HEAD), E}, 0.25f, 0.0f, seed + 4);
        add_arch_weight(f, blk(il, "attn_q_norm.weight"), {(int64_t) HD}, 0.25f, 1.0f, seed + 5);
        add_arch_weight(f, blk(il, "attn_k_norm.weight"), {(int64_t) HD}, 0.25f, 1.0f, seed + 6);
        add_arch_weight(f, blk(il, "post_attention_norm.weight"), {E}, 0.25f, 1.0f, seed + 7);
        add_arch_weight(f, blk(il, "ffn_norm.weight"), {E}, 0.25f, 1.0f, seed + 8);
        add_arch_weight(f, blk(il, "ffn_gate.weight"), {E, (int64_t) N_FF}, ie, 0.0f, seed + 9);
        add_arch_weight(f, blk(il, "ffn_up.weight"), {E, (int64_t) N_FF}, ie, 0.0f, seed + 10);
        add_arch_weight(f, blk(il, "ffn_down.weight"), {(int64_t) N_FF, E}, 0.2f, 0.0f, seed + 11);
        add_arch_weight(f, blk(il, "post_ffw_norm.weight"), {E}, 0.25f, 1.0f, seed + 12);
        add_arch_weight(f, blk(il, "inp_gate.weight"), {E, (int64_t) PL}, ie, 0.0f, seed + 13);
        add_arch_weight(f, blk(il, "proj.weight"), {(int64_t) PL, E}, 1.0f / 16.0f, 0.0f, seed + 14);
        add_arch_weight(f, blk(il, "post_norm.weight"), {E}, 0.25f, 1.0f, seed + 15);
        add_arch_weight(f, blk(il, "altup_correct_coef.weight"), {(int64_t) S, (int64_t) S}, 0.3f, 0.0f, seed + 16);
        add_arch_weight(f, blk(il, "altup_correct_scale.weight"), {E}, 0.25f, 1.0f, seed + 17);
        // Maps the S router outputs to S * S = 16 mixing coefficients, one for each pair of source
        // and target stream; the correction weight above yields only one per stream.
        add_arch_weight(f, blk(il, "altup_predict_coef.weight"), {(int64_t) S, (int64_t) (S * S)}, 0.3f, 0.0f,
                        seed + 18);
        add_arch_weight(f, blk(il, "altup_router.weight"), {E, (int64_t) S}, 1.0f, 0.0f, seed + 19);
        add_arch_weight(f, blk(il, "altup_router_norm.weight"), {E}, 0.25f, 1.0f, seed + 20);
        add_arch_weight(f, blk(il, "laurel_l.weight"), {E, (int64_t) RANK}, ie, 0.0f, seed + 21);
        add_arch_weight(f, blk(il, "laurel_r.weight"), {(int64_t) RANK, E}, 0.125f, 0.0f, seed + 22);
        add_arch_weight(f, blk(il, "laurel_post_norm.weight"), {E}, 0.25f, 1.0f, seed + 23);
    }
    return f;
}

// The tanh approximation of GELU, in double precision. Only gelu below calls it, rounding both its
// argument and its result; comparing with the unrounded curve would add an error that is not the
// model's.
double gelu_tanh(double x) { return 0.5 * x * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (x + 0.044715 * x * x * x))); }
// The library evaluates GELU through a table indexed and filled in half precision.
double gelu(double x) { return round_to_half(gelu_tanh(round_to_half(x))); }

// Euclidean length. It is used to rescale projected streams to the size of stream 0, both when
// they are created and when they are merged.
double length(const std::vector<double> & v) {
    double s = 0.0;
    for (double x : v) {
        s += x * x;
    }
    return std::sqrt(s);
}

// Slab k of a [n, n, slabs] weight times x.
std::vector<double> slab_matvec(const std::vector<float> & w, size_t k, const std::vector<double> & x) {
    // The slabs are square, so the length of x fixes the slab size too: for n = 16, slab 2 covers
    // the floats 512 to 767.
    const size_t n = x.size();
    return ref_matvec(std::vector<float>(w.begin() + (long) (k * n * n), w.begin() + (long) ((k + 1) * n * n)), x);
}

// Per-head RMS norm (weight w, or none) then NEOX rope at position p.
void norm_rope(std::vector<double> & v, size_t n_heads, const std::vector<float> * w, int p, bool rope) {
    // Without a weight the head is still normalised, just with a gain of one. Values take this
    // path.
    const std::vector<float> ones(HD, 1.0f);
    for (size_t h = 0; h < n_heads; h++) {
        std::vector<double> part(v.begin() + (long) (h * HD), v.begin() + (long) ((h + 1) * HD));
        part = ref_rms_norm(part, w != nullptr ? *w : ones, EPS);
        for (size_t i = 0; i < HD; i++) {
            v[h * HD + i] = part[i];
        }
        // Element i is rotated together with element i + HD / 2, not with its neighbour. For HD =
        // 8 the angle is p for i = 0 and p * 0.1 for i = 1. The position does not matter when rope
        // is false.
        for (size_t i = 0; i < HD / 2 && rope; i++) {
            const double th = p * std::pow(10000.0, -2.0 * (double) i / (double) HD);
            // Both inputs come from the copy in part, since v[h * HD + i] is overwritten before
            // the second half of the pair is computed.
            const double a = part[i], b = part[i + HD / 2];
            v[h * HD + i] = a * std::cos(th) - b * std::sin(th);
            v[h * HD + i + HD / 2] = a * std::sin(th) + b * std::cos(th);
        }
    }
}

// Recomputes a whole sequence from the weights, without batches or a running cache. The fields are
// switches: a test first matches the model with the right setting, then changes one field and runs
// again to show that the comparison would notice the difference.
struct n3_reference {
    const n3_spec & s;
    const arch_fixture & f;
    uint32_t n_layer_sparse = 10;
    double cap = 30.0;
    bool share = true;         // false: the late layers keep caches of their own
    bool embeddings = false;   // rows are given embeddings (unscaled), per-layer input of token 0

    // Spec and fixture are held by reference, so both must outlive this object; passing a
    // temporary would leave it dangling.
    n3_reference(const n3_spec & spec, const arch_fixture & fixture) : s(spec), f(fixture) {}

    // The router: normalise, divide by N_EMBD, project to S values and squash them into -1..1.
    // Each layer calls it twice, on stream 0 before the prediction and on the feed-forward result
    // before the correction.
    std::vector<double> modalities(uint32_t il, const std::vector<double> & v) const {
        std::vector<double> n = ref_rms_norm(v, f.at(blk(il, "altup_router_norm.weight")), EPS);
        for (double & x : n) {
            x /= (double) N_EMBD;
        }
        std::vector<double> c = ref_matvec(f.at(blk(il, "altup_router.weight")), n);
        for (double & x : c) {
            x = std::tanh(x);
        }
        return c;
    }

    // The logits of every token of one sequence at positions 0, 1, ...; `rows` are token ids, or
    // with `embeddings` the input rows themselves.
    std::vector<std::vector<double>> run(const std::vector<int32_t> & tokens,
                                         const std::vector<std::vector<float>> & rows = {}) const {
        // The sequence length comes from tokens even in embedding mode, where the ids are
        // otherwise ignored. The caller must therefore pass as many placeholder ids as there are
        // rows.
        const size_t T = tokens.size(), E = N_EMBD, L = s.n_layer;
        const std::vector<float> & te = f.at("token_embd.weight");
        const std::vector<float> & pte = f.at("per_layer_token_embd.weight");
        std::vector<std::vector<std::vector<double>>> X(T);   // [t][stream][E]
        std::vector<std::vector<std::vector<double>>> I(T);   // [t][layer][PL]
        for (size_t t = 0; t < T; t++) {
            std::vector<double> x(E);
            for (size_t e = 0; e < E; e++) {
                // Token rows are multiplied by sqrt(16) = 4, while given rows enter as they are.
                // Everything derived from x below, including the per-layer projection, sees this
                // scaled value.
                x[e] = embeddings ? rows[t][e] : te[tokens[t] * E + e] * std::sqrt((double) E);
            }
            const size_t tok = embeddings ? 0 : (size_t) tokens[t];
            const std::vector<double> proj = ref_matvec(f.at("per_layer_model_proj.weight"), x);
            for (size_t l = 0; l < L; l++) {
                std::vector<double> q(proj.begin() + (long) (l * PL), proj.begin() + (long) ((l + 1) * PL));
                for (double & v : q) {
                    v /= std::sqrt((double) E);
                }
                q = ref_rms_norm(q, f.at("per_layer_proj_norm.weight"), EPS);
                for (size_t i = 0; i < PL; i++) {
                    // Adds the projected input and the token's own entry; dividing by sqrt(2)
                    // keeps the sum of two similar terms at the size of one. With 25 layers, token
                    // 4 and layer 2 start at 4 * 6400 + 2 * 256 = 26112.
                    q[i] = (q[i] + pte[tok * PL * L + l * PL + i] * 16.0) / std::sqrt(2.0);
                }
                I[t].push_back(q);
            }
            X[t].push_back(x);
            // Streams 1 to 3 are projections of the input, stretched or shrunk to its length, so
            // all four streams start equally large.
            for (size_t k = 0; k + 1 < S; k++) {
                std::vector<double> a = slab_matvec(f.at("altup_proj.weight"), k, x);
                const double r = length(x) / length(a);
                for (double & v : a) {
                    v *= r;
                }
                X[t].push_back(a);
            }
        }
        // keys and values each layer stores, by layer
        std::vector<std::vector<std::vector<double>>> Kc(L), Vc(L);
        // Layers are the outer loop and each one passes over the tokens twice. The first pass
        // stores the keys and values of every token, and the second attends to them and updates
        // the streams.
        for (uint32_t il = 0; il < L; il++) {
            // A late layer reads a source of its own kind: layer 22 is windowed and uses 18, layer
            // 24 is full and uses 19. Both sources come earlier in the loop, so their keys and
            // values are complete by then.
            const uint32_t src = il < 20 || !share ? il : (is_swa(il) ? 18 : 19);
            std::vector<std::vector<std::vector<double>>> pred(T);
            std::vector<std::vector<double>> act(T), h(T), q(T);
            for (size_t t = 0; t < T; t++) {
                const std::vector<double> c = modalities(il, X[t][0]);
                const std::vector<double> kc = ref_matvec(f.at(blk(il, "altup_predict_coef.weight")), c);
                // The prediction starts as a copy and then adds mixtures of X, not of pred, so a
                // stream already updated does not leak into the next. Source stream 2 into target
                // stream 1 uses kc[2 + 4 * 1] = kc[6].
                pred[t] = X[t];
                for (size_t j = 0; j < S; j++) {
                    for (size_t i = 0; i < S; i++) {
                        for (size_t e = 0; e < E; e++) {
                            pred[t][j][e] += X[t][i][e] * kc[i + S * j];
                        }
                    }
                }
                // Only stream 0 goes through attention and feed-forward. Its predicted value is
                // kept as the residual and as the baseline from which the correction is measured.
                act[t] = pred[t][0];
                h[t] = ref_rms_norm(act[t], f.at(blk(il, "attn_norm.weight")), EPS);
                q[t] = ref_matvec(f.at(blk(il, "attn_q.weight")), h[t]);
                norm_rope(q[t], N_HEAD, &f.at(blk(il, "attn_q_norm.weight")), (int) t, true);
                // A layer that reads another's cache computes queries only. Its own Kc and Vc stay
                // empty, so the attention below must index by src and never by il.
                if (src == il) {
                    std::vector<double> k = ref_matvec(f.at(blk(il, "attn_k.weight")), h[t]);
                    std::vector<double> v = ref_matvec(f.at(blk(il, "attn_v.weight")), h[t]);
                    norm_rope(k, N_HEAD_KV, &f.at(blk(il, "attn_k_norm.weight")), (int) t, true);
                    norm_rope(v, N_HEAD_KV, nullptr, 0, false);
                    Kc[il].push_back(k);
                    Vc[il].push_back(v);
                }
            }
            for (size_t t = 0; t < T; t++) {
                std::vector<double> o(HD * N_HEAD, 0.0);
                for (size_t hh = 0; hh < N_HEAD; hh++) {
                    const size_t g = hh / (N_HEAD / N_HEAD_KV);
                    // Entries outside the window keep minus infinity, which exp turns into a
                    // weight of exactly zero. At t = 5 on a windowed layer, j = 0 to 2 are skipped
                    // and 3 to 5 remain. The token itself is always kept, so mx is finite.
                    std::vector<double> sc(t + 1, -INFINITY);
                    double mx = -INFINITY;
                    for (size_t j = 0; j <= t; j++) {
                        if (is_swa(il) && t - j >= N_SWA) {
                            continue;
                        }
                        double d = 0.0;
                        for (size_t e = 0; e < HD; e++) {
                            d += q[t][hh * HD + e] * Kc[src][j][g * HD + e];
                        }
                        sc[j] = d;   // the query scale is 1
                        mx = std::max(mx, d);
                    }
                    double sum = 0.0;
                    for (double & z : sc) {
                        // Subtracting the maximum makes the largest term exp(0) = 1, so large
                        // scores cannot overflow and the sum is at least 1.
                        z = std::exp(z - mx);
                        sum += z;
                    }
                    for (size_t j = 0; j <= t; j++) {
                        for (size_t e = 0; e < HD; e++) {
                            o[hh * HD + e] += sc[j] / sum * Vc[src][j][g * HD + e];
                        }
                    }
                }
                // This branch starts from the normalised input, not from the attention output, so
                // it runs beside the attention.
                std::vector<double> lr =
                    ref_matvec(f.at(blk(il, "laurel_r.weight")), ref_matvec(f.at(blk(il, "laurel_l.weight")), h[t]));
                lr = ref_rms_norm(lr, f.at(blk(il, "laurel_post_norm.weight")), EPS);
                std::vector<double> a = ref_rms_norm(ref_matvec(f.at(blk(il, "attn_output.weight")), o),
                                                     f.at(blk(il, "post_attention_norm.weight")), EPS);
                for (size_t e = 0; e < E; e++) {
                    // Joins two residual sums, attention plus act and the low-rank branch plus its
                    // own input h, and halves the variance with sqrt(2).
                    a[e] = (a[e] + act[t][e] + lr[e] + h[t][e]) / std::sqrt(2.0);
                }
                const std::vector<double> fn = ref_rms_norm(a, f.at(blk(il, "ffn_norm.weight")), EPS);
                std::vector<double> gt = ref_matvec(f.at(blk(il, "ffn_gate.weight")), fn);
                const std::vector<double> up = ref_matvec(f.at(blk(il, "ffn_up.weight")), fn);
                if (il < n_layer_sparse) {
                    // Mean and variance are taken over the N_FF gate values of this one token. The
                    // variance divides by N_FF - 1 = 23, not by 24.
                    double mu = 0.0, var = 0.0;
                    for (double v : gt) {
                        mu += v / (double) N_FF;
                    }
                    for (double v : gt) {
                        var += (v - mu) * (v - mu) / (double) (N_FF - 1);
                    }
                    const double cut = mu + std::sqrt(var) * 1.6448534;
                    for (double & v : gt) {
                        // The threshold is subtracted as well as used for clipping, so a value
                        // just above it starts near zero. With mean 1 and deviation 2 the cut is
                        // about 4.29: a gate of 5 becomes 0.71 and one of 3 becomes 0.
                        v = std::max(0.0, v - cut);
                    }
                }
                std::vector<double> mid(N_FF);
                for (size_t i = 0; i < N_FF; i++) {
                    mid[i] = gelu(gt[i]) * up[i];
                }
                std::vector<double> h2 = ref_rms_norm(ref_matvec(f.at(blk(il, "ffn_down.weight")), mid),
                                                      f.at(blk(il, "post_ffw_norm.weight")), EPS);
                for (size_t e = 0; e < E; e++) {
                    h2[e] += a[e];
                }
                const std::vector<double> c = modalities(il, h2);
                std::vector<double> kc = ref_matvec(f.at(blk(il, "altup_correct_coef.weight")), c);
                std::vector<std::vector<double>> cor = pred[t];
                for (size_t j = 0; j < S; j++) {
                    for (size_t e = 0; e < E; e++) {
                        // Each stream moves by the change the layer made to stream 0. The added 1
                        // means that a coefficient of zero still applies the full change; for
                        // stream 0 this gives exactly h2, because act is its prediction.
                        cor[j][e] += (h2[e] - act[t][e]) * (kc[j] + 1.0);
                    }
                }
                // A copy, because the scaled stream 0 only feeds the per-layer gate. The stream
                // itself must carry on unscaled.
                std::vector<double> p = cor[0];
                for (size_t e = 0; e < E; e++) {
                    p[e] *= f.at(blk(il, "altup_correct_scale.weight"))[e];
                }
                p = ref_matvec(f.at(blk(il, "inp_gate.weight")), p);
                for (size_t i = 0; i < PL; i++) {
                    p[i] = gelu(p[i]) * I[t][il][i];
                }
                p = ref_rms_norm(ref_matvec(f.at(blk(il, "proj.weight")), p), f.at(blk(il, "post_norm.weight")), EPS);
                // Starts at 1: the per-layer input goes to the other streams and reaches stream 0
                // only through the next layer's prediction or the final merge.
                for (size_t j = 1; j < S; j++) {
                    for (size_t e = 0; e < E; e++) {
                        cor[j][e] += p[e];
                    }
                }
                // Overwriting the streams here is harmless to later tokens, since they read only
                // what the first pass saved for this layer.
                X[t] = cor;
            }
        }
        std::vector<std::vector<double>> out;
        for (size_t t = 0; t < T; t++) {
            std::vector<double> y = X[t][0];
            // Measured once on stream 0, not on y, which grows as the streams are added. Each of
            // the others is brought to this length, then the four are averaged.
            const double m = length(X[t][0]);
            for (size_t k = 0; k + 1 < S; k++) {
                const std::vector<double> w = slab_matvec(f.at("altup_unembd_proj.weight"), k, X[t][k + 1]);
                const double r = m / length(w);
                for (size_t e = 0; e < E; e++) {
                    y[e] += w[e] * r;
                }
            }
            for (double & v : y) {
                v /= (double) S;
            }
            y = ref_rms_norm(y, f.at("output_norm.weight"), EPS);
            // The output head is tied: the token embedding is used again, and the file has no
            // separate output weight.
            std::vector<double> z = ref_matvec(f.at("token_embd.weight"), y);
            for (double & v : z) {
                // The soft cap bends values smoothly towards plus or minus cap. A logit of 1 stays
                // near 0.9996 with cap 30 but drops to about 0.48 with cap 0.5, which is why the
                // cap test can tell the two apart.
                v = std::tanh(v / cap) * cap;
            }
            out.push_back(z);
        }
        return out;
    }
};

// Eight ids, all below N_VOCAB. The split lists in the tests must add up to this length.
const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 25, 13, 30};

}   // namespace

// 25 layers, pattern 5: layers 20..24 keep no cache of their own (windowed ones read layer 18,
// full ones layer 19); one micro-batch, 3 + 5 and token by token equal the reference.
TEST(ArchGemma3n, SharedCachesAndBatchSplits) {
    model_dir dir;
    const n3_spec s;
    const arch_fixture f = n3_file(s);
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "g3n");
    ASSERT_NE(model, nullptr);
    const tarn_hparams & hp = model->hparams;
    for (uint32_t il = 0; il < s.n_layer; il++) {
        SCOPED_TRACE(il);
        EXPECT_EQ(hp.is_swa(il), is_swa(il));
        const uint32_t want = il < 20 ? il : (is_swa(il) ? 18u : 19u);
        EXPECT_EQ(hp.kv_source(il), want);
    }
    EXPECT_EQ(model->type, tarn_model_type_code("?B"));
    std::vector<std::vector<float>> runs[3];
    // Later batches must find the earlier tokens in the cache, so equal results show that shared
    // layers and window masks work across batch borders.
    const std::vector<size_t> splits[3] = {{8}, {3, 5}, {1, 1, 1, 1, 1, 1, 1, 1}};
    arch_name_log log;
    for (int k = 0; k < 3; k++) {
        // A new context for each split, so no run can reuse cache entries left by the one before.
        // Only the first one records tensor names.
        arch_context_ptr ctx = make_arch_context(model.get(), k == 0 ? log.options() : arch_ctx_options());
        ASSERT_NE(ctx, nullptr);
        runs[k] = decode_rows(ctx.get(), TOKENS, {}, splits[k], N_VOCAB);
        ASSERT_EQ(runs[k].size(), TOKENS.size()) << k;
    }
    EXPECT_LT(max_abs_diff(runs[1], runs[0]), TOL);
    EXPECT_LT(max_abs_diff(runs[2], runs[0]), TOL);
    n3_reference ref(s, f);
    EXPECT_LT(max_abs_diff(runs[0], ref.run(TOKENS)), TOL);
    // With caches of their own the late layers would give clearly different logits, so the match
    // above is evidence of sharing.
    ref.share = false;
    EXPECT_GT(max_abs_diff(runs[0], ref.run(TOKENS)), 0.1);
    // the cache holds layers 0..19 only
    for (uint32_t il = 0; il < s.n_layer; il++) {
        EXPECT_EQ(log.saw("cache_k_l" + std::to_string(il)), il < 20) << il;
    }
}

// Only layers 0..9 sparsify their gates: the reference with the sparse layers moved either way
// differs from the model.
TEST(ArchGemma3n, SparseGatesInTheFirstTenLayers) {
    model_dir dir;
    n3_spec s;
    // Twelve layers leave 10 and 11 as dense-gate layers, and stay below 20 so that cache sharing
    // plays no part.
    s.n_layer = 12;
    const arch_fixture f = n3_file(s);
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "g3n12");
    ASSERT_NE(model, nullptr);
    arch_context_ptr ctx = make_arch_context(model.get());
    ASSERT_NE(ctx, nullptr);
    const std::vector<std::vector<float>> got = decode_rows(ctx.get(), TOKENS, {}, {8}, N_VOCAB);
    ASSERT_EQ(got.size(), TOKENS.size());
    n3_reference ref(s, f);
    EXPECT_LT(max_abs_diff(got, ref.run(TOKENS)), TOL);
    // No sparse layer, one too few and one too many. All are below the layer count, so each
    // changes at least one layer that is really run.
    for (uint32_t sparse : {0u, 9u, 11u}) {
        SCOPED_TRACE(sparse);
        ref.n_layer_sparse = sparse;
        EXPECT_GT(max_abs_diff(got, ref.run(TOKENS)), 0.1);
    }
}

// A cap key in the file is ignored: logits are capped at 30. The E2B and E4B labels come from the
// layer count.
TEST(ArchGemma3n, OutputCapIsFixed) {
    model_dir dir;
    n3_spec s;
    s.n_layer = 6;
    // The logits are near 1, so a cap of 0.5 would squash them visibly if the model honoured the
    // key.
    s.file_softcap = 0.5f;
    const arch_fixture f = n3_file(s);
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "g3ncap");
    ASSERT_NE(model, nullptr);
    EXPECT_FLOAT_EQ(model->hparams.f_final_logit_softcapping, 30.0f);
    arch_context_ptr ctx = make_arch_context(model.get());
    ASSERT_NE(ctx, nullptr);
    const std::vector<std::vector<float>> got = decode_rows(ctx.get(), TOKENS, {}, {8}, N_VOCAB);
    ASSERT_EQ(got.size(), TOKENS.size());
    n3_reference ref(s, f);
    EXPECT_LT(max_abs_diff(got, ref.run(TOKENS)), TOL);
    ref.cap = 0.5;
    EXPECT_GT(max_abs_diff(got, ref.run(TOKENS)), 0.1);
}

// A batch of embedding rows: the rows are not scaled and every row takes token 0's per-layer
// input scaled by 16.
TEST(ArchGemma3n, EmbeddingBatchUsesTokenZeroPerLayerInput) {
    model_dir dir;
    n3_spec s;
    s.n_layer = 6;
    const arch_fixture f = n3_file(s);
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "g3nembd");
    ASSERT_NE(model, nullptr);
    arch_context_ptr ctx = make_arch_context(model.get());
    ASSERT_NE(ctx, nullptr);
    std::vector<std::vector<float>> rows(3, std::vector<float>(N_EMBD));
    for (size_t t = 0; t < rows.size(); t++) {
        for (size_t k = 0; k < N_EMBD; k++) {
            // The remainder runs from 0 to 16, giving values from -2.0 to 2.8, and the 5 * t shift
            // makes the three rows differ.
            rows[t][k] = 0.3f * (float) (((k + 5 * t) * 13) % 17) - 2.0f;
        }
    }
    arch_batch_ptr b(tarn_batch_ext_init(ctx.get()));
    for (size_t i = 0; i < rows.size(); i++) {
        const int32_t idx = tarn_batch_ext_add_embd(b.get(), 0, {rows[i].data(), 1, N_EMBD});
        // Rows must get the indices 0, 1, 2 in order, because the logits are fetched by the same
        // index below and compared with the reference row by row.
        ASSERT_EQ(idx, (int32_t) i);
        const tarn_pos p = (tarn_pos) i;
        ASSERT_TRUE(tarn_batch_ext_set_pos_multi(b.get(), idx, &p));
        tarn_batch_ext_set_output(b.get(), idx, true);
    }
    ASSERT_EQ(tarn_process(ctx.get(), 1, b.get()), 0);
    std::vector<std::vector<float>> got;
    for (int i = 0; i < 3; i++) {
        const float * l = tarn_get_logits_ith(ctx.get(), i);
        ASSERT_NE(l, nullptr);
        got.emplace_back(l, l + N_VOCAB);
    }
    n3_reference ref(s, f);
    ref.embeddings = true;
    // The three zeros only set the sequence length; the values come from rows.
    EXPECT_LT(max_abs_diff(got, ref.run({0, 0, 0}, rows)), TOL);
}

// A 35-layer file is "E4B" and a 30-layer one "E2B".
TEST(ArchGemma3n, SizeLabels) {
    model_dir dir;
    // Only load-time choices are checked, so no context is made and nothing is decoded. Both
    // depths are multiples of five, which makes their last layer a full one, and both go beyond
    // layer 20, so the last two layers must share.
    for (const auto & [n, label] : std::vector<std::pair<uint32_t, const char *>>{{30, "E2B"}, {35, "E4B"}}) {
        n3_spec s;
        s.n_layer = n;
        arch_model_ptr model = load_arch_fixture_quiet(n3_file(s), dir, "g3n" + std::to_string(n));
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->type, tarn_model_type_code(label));
        EXPECT_EQ(model->hparams.kv_source(n - 1), 19u);   // the last layer is a full one
        EXPECT_EQ(model->hparams.kv_source(n - 2), 18u);
    }
}
