// The Gemma text encoders: gemma-embedding's pooled vector (with and without the dense
// projections) against a scalar reference, the reach of its centred windows and full layers in
// a long batch, the load checks, and gemma-embedding2's head-size checks and output-row selection.
#include "arch-fixtures/arch-fixture-base.h"
#include "tarn-log-capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// Describes a small encoder of either generation. enc_file writes the model from it and
// ref_encoder computes from it, so both must get the same spec.
struct enc_spec {
    std::string arch = "gemma-embedding";
    uint32_t n_embd = 16;
    uint32_t n_head = 2;
    // Fewer than n_head: both query heads share one key/value head.
    uint32_t n_head_kv = 1;
    uint32_t n_ff = 24;
    uint32_t n_vocab = 32;
    // The full width of a centred window: 4 lets a token see two neighbours on each side.
    uint32_t n_swa = 4;
    std::vector<bool> swa = {true, false, true};   // per layer: windowed
    uint32_t dense = 0;                            // width between dense_2 and dense_3; 0: none
    // Goes into the file by itself, without a dense tensor, so a test can state an input width
    // that disagrees with n_embd.
    uint32_t dense_2_in = 0;                       // written when not 0
    uint32_t n_embd_per_layer = 4;                 // gemma-embedding2
    // Written only for gemma-embedding2, and the swa pair only when key_length_swa is not 0.
    // Tensor shapes use head_dim() instead, so changing these alters the keys alone.
    uint32_t key_length = 8, value_length = 8, key_length_swa = 0, value_length_swa = 0;
    float eps = 1e-6f;
    int mute_attn_layer = -1;   // this layer's attention output is zero: it mixes no tokens
    // 16 / 2 = 8. n_head must divide n_embd evenly, since the remainder would be dropped.
    uint32_t head_dim() const { return n_embd / n_head; }
};

// blk(2, "attn_q.weight") gives "blk.2.attn_q.weight".
std::string blk(uint32_t il, const char * name) { return "blk." + std::to_string(il) + "." + name; }

// Writes keys, vocabulary and weights. The weights depend on fixed seeds and the spec, so two
// calls with equal specs give equal files; a test may load one and hand the other to the
// reference.
arch_fixture enc_file(const enc_spec & s) {
    arch_fixture f;
    nabf_writer & w = f.w;
    const std::string & a = s.arch;
    const bool v2 = a == "gemma-embedding2";
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 4096);
    w.add_u32(a + ".embedding_length", s.n_embd);
    w.add_u32(a + ".block_count", (uint32_t) s.swa.size());
    w.add_u32(a + ".feed_forward_length", s.n_ff);
    w.add_u32(a + ".attention.head_count", s.n_head);
    w.add_u32(a + ".attention.head_count_kv", s.n_head_kv);
    w.add_u32(a + ".attention.sliding_window", s.n_swa);
    w.add_arr(a + ".attention.sliding_window_pattern", s.swa);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", s.eps);
    if (v2) {
        w.add_u32(a + ".embedding_length_per_layer_input", s.n_embd_per_layer);
        w.add_u32(a + ".attention.key_length", s.key_length);
        w.add_u32(a + ".attention.value_length", s.value_length);
        if (s.key_length_swa != 0) {
            w.add_u32(a + ".attention.key_length_swa", s.key_length_swa);
            w.add_u32(a + ".attention.value_length_swa", s.value_length_swa);
        }
    }
    // The two projections must chain and return to the model width, here 16 to 24 to 16, so the
    // pooled vector keeps its size.
    if (s.dense != 0) {
        w.add_u32(a + ".dense_2_feat_in", s.n_embd);
        w.add_u32(a + ".dense_2_feat_out", s.dense);
        w.add_u32(a + ".dense_3_feat_in", s.dense);
        w.add_u32(a + ".dense_3_feat_out", s.n_embd);
    }
    if (s.dense_2_in != 0) {
        w.add_u32(a + ".dense_2_feat_in", s.dense_2_in);
    }
    add_test_vocab(w, s.n_vocab);

    const int64_t E = s.n_embd, F = s.n_ff, D = s.head_dim(), H = s.n_head, HK = s.n_head_kv;
    // Random matrices are scaled by one over the root of their input width, 1/4 for 16, which
    // keeps activations at a similar size from layer to layer. Norm weights instead vary around 1.
    const float ie = 1.0f / std::sqrt((float) E);
    add_arch_weight(f, "token_embd.weight", {E, s.n_vocab}, 0.5f, 0.0f, 1);
    add_arch_weight(f, "output_norm.weight", {E}, 0.25f, 1.0f, 2);
    if (s.dense != 0) {
        add_arch_weight(f, "dense_2.weight", {E, s.dense}, ie, 0.0f, 3);
        add_arch_weight(f, "dense_3.weight", {s.dense, E}, 1.0f / std::sqrt((float) s.dense), 0.0f, 4);
    }
    const int64_t P = s.n_embd_per_layer, L = (int64_t) s.swa.size();
    // One matrix makes the extra inputs of all layers at once, 16 to 3 * 4 = 12 values, of which
    // layer l takes the four from 4 * l. output.weight is square because it yields an embedding,
    // not vocabulary scores.
    if (v2) {
        add_arch_weight(f, "per_layer_model_proj.weight", {E, L * P}, ie, 0.0f, 5);
        add_arch_weight(f, "per_layer_proj_norm.weight", {P}, 0.25f, 1.0f, 6);
        add_arch_weight(f, "output.weight", {E, E}, ie, 0.0f, 7);
    }
    for (uint32_t il = 0; il < s.swa.size(); il++) {
        // Layers are 40 seeds apart and use offsets up to 16, so no two tensors share a seed:
        // layer 0 has 100 to 116, layer 1 starts at 140.
        const uint32_t seed = 100 + 40 * il;
        add_arch_weight(f, blk(il, "attn_norm.weight"), {E}, 0.25f, 1.0f, seed);
        add_arch_weight(f, blk(il, "attn_q.weight"), {E, D * H}, ie, 0.0f, seed + 1);
        add_arch_weight(f, blk(il, "attn_k.weight"), {E, D * HK}, ie, 0.0f, seed + 2);
        add_arch_weight(f, blk(il, "attn_v.weight"), {E, D * HK}, ie, 0.0f, seed + 3);
        // A zero matrix makes the attention output zero, and its norm leaves zero as it is. The
        // residual then passes unchanged, so the layer carries nothing from one token to another.
        const float wo_scale = (int) il == s.mute_attn_layer ? 0.0f : 1.0f / std::sqrt((float) (D * H));
        add_arch_weight(f, blk(il, "attn_output.weight"), {D * H, E}, wo_scale, 0.0f, seed + 4);
        add_arch_weight(f, blk(il, "attn_q_norm.weight"), {D}, 0.25f, 1.0f, seed + 5);
        add_arch_weight(f, blk(il, "attn_k_norm.weight"), {D}, 0.25f, 1.0f, seed + 6);
        add_arch_weight(f, blk(il, "post_attention_norm.weight"), {E}, 0.25f, 1.0f, seed + 7);
        add_arch_weight(f, blk(il, "ffn_norm.weight"), {E}, 0.25f, 1.0f, seed + 8);
        add_arch_weight(f, blk(il, "ffn_gate.weight"), {E, F}, ie, 0.0f, seed + 9);
        add_arch_weight(f, blk(il, "ffn_up.weight"), {E, F}, ie, 0.0f, seed + 10);
        add_arch_weight(f, blk(il, "ffn_down.weight"), {F, E}, 1.0f / std::sqrt((float) F), 0.0f, seed + 11);
        add_arch_weight(f, blk(il, "post_ffw_norm.weight"), {E}, 0.25f, 1.0f, seed + 12);
        if (v2) {
            add_arch_weight(f, blk(il, "inp_gate.weight"), {E, P}, ie, 0.0f, seed + 13);
            add_arch_weight(f, blk(il, "proj.weight"), {P, E}, 1.0f / std::sqrt((float) P), 0.0f, seed + 14);
            add_arch_weight(f, blk(il, "post_norm.weight"), {E}, 0.25f, 1.0f, seed + 15);
            add_arch_weight(f, blk(il, "layer_output_scale.weight"), {1}, 0.2f, 0.8f, seed + 16);
        }
    }
    return f;
}

// The tanh form of GELU: 0 at x = 0, about 0.841 at x = 1.
double gelu_tanh(double x) { return 0.5 * x * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (x + 0.044715 * x * x * x))); }
// The library evaluates GELU through a table indexed and filled in half precision.
double gelu(double x) { return round_to_half(gelu_tanh(round_to_half(x))); }

// Per-head RMS norm then NEOX rope at position p.
void norm_rope(std::vector<double> & v, size_t n_heads, size_t d, const std::vector<float> & w, double eps, int p) {
    // The norm comes before the rotation. Its weights differ per element, so rotating first would
    // scale mixed values. v is changed in place, one head at a time.
    for (size_t h = 0; h < n_heads; h++) {
        std::vector<double> part(v.begin() + (long) (h * d), v.begin() + (long) ((h + 1) * d));
        part = ref_rms_norm(part, w, eps);
        for (size_t i = 0; i < d / 2; i++) {
            // For d = 8 the four pairs turn by p, p/10, p/100 and p/1000 radians.
            const double th = p * std::pow(10000.0, -2.0 * (double) i / (double) d);
            // Pairs element i with i + d/2, not with its neighbour. Both are read from the copy,
            // so the writes to v can't disturb them.
            const double a = part[i], b = part[i + d / 2];
            v[h * d + i] = a * std::cos(th) - b * std::sin(th);
            v[h * d + i + d / 2] = a * std::sin(th) + b * std::cos(th);
        }
    }
}

// Either encoder over one sequence: the embedding of every token (gemma-embedding: the normed
// hidden state; gemma-embedding2: its final projection).
std::vector<std::vector<double>> ref_encoder(const enc_spec & s, const arch_fixture & f,
                                             const std::vector<int32_t> & tokens) {
    // The one switch between the generations. It adds the per-layer inputs, the value norm, the
    // gated step after the feed-forward and the final projection, and it drops the attention
    // scale.
    const bool v2 = s.arch == "gemma-embedding2";
    const size_t E = s.n_embd, D = s.head_dim(), H = s.n_head, HK = s.n_head_kv, T = tokens.size();
    const size_t P = s.n_embd_per_layer, L = s.swa.size();
    const std::vector<float> & te = f.at("token_embd.weight");
    std::vector<std::vector<double>> x(T);
    for (size_t t = 0; t < T; t++) {
        x[t].assign(te.begin() + (long) (tokens[t] * E), te.begin() + (long) ((tokens[t] + 1) * E));
        // Embeddings are scaled by the root of the width, a factor of 4 for 16.
        for (double & v : x[t]) {
            v *= std::sqrt((double) E);
        }
    }
    // per token, the L per-layer inputs of width P
    std::vector<std::vector<std::vector<double>>> pl(T);
    // Skipped for the first generation, whose pl entries stay empty and are not read. It must run
    // before the layer loop, while x still holds the scaled embeddings.
    for (size_t t = 0; t < T && v2; t++) {
        std::vector<double> all = ref_matvec(f.at("per_layer_model_proj.weight"), x[t]);
        for (size_t l = 0; l < L; l++) {
            std::vector<double> part(all.begin() + (long) (l * P), all.begin() + (long) ((l + 1) * P));
            // Takes the embedding scale out again. Each slice is then normed alone, with the same
            // four weights for every layer.
            for (double & z : part) {
                z /= std::sqrt((double) E);
            }
            pl[t].push_back(ref_rms_norm(part, f.at("per_layer_proj_norm.weight"), s.eps));
        }
    }
    for (uint32_t il = 0; il < s.swa.size(); il++) {
        std::vector<std::vector<double>> q(T), k(T), v(T);
        for (size_t t = 0; t < T; t++) {
            const std::vector<double> h = ref_rms_norm(x[t], f.at(blk(il, "attn_norm.weight")), s.eps);
            q[t] = ref_matvec(f.at(blk(il, "attn_q.weight")), h);
            k[t] = ref_matvec(f.at(blk(il, "attn_k.weight")), h);
            v[t] = ref_matvec(f.at(blk(il, "attn_v.weight")), h);
            // The token's index serves as its position, which matches run(), where positions count
            // from 0.
            norm_rope(q[t], H, D, f.at(blk(il, "attn_q_norm.weight")), s.eps, (int) t);
            norm_rope(k[t], HK, D, f.at(blk(il, "attn_k_norm.weight")), s.eps, (int) t);
            // The second generation also norms the values, per head and with unit weights because
            // no tensor exists for it. Values get no rotation.
            for (size_t h = 0; h < HK && v2; h++) {
                std::vector<double> part(v[t].begin() + (long) (h * D), v[t].begin() + (long) ((h + 1) * D));
                part = ref_rms_norm(part, std::vector<float>(D, 1.0f), s.eps);
                std::copy(part.begin(), part.end(), v[t].begin() + (long) (h * D));
            }
        }
        // Collects the new states while x keeps the layer's input, which the residual below still
        // needs.
        std::vector<std::vector<double>> nx(T);
        for (size_t t = 0; t < T; t++) {
            std::vector<double> o(H * D, 0.0);
            for (size_t h = 0; h < H; h++) {
                // Maps a query head to its key/value head: 2 over 1 sends both to 0, and 4 over 2
                // would send heads 2 and 3 to 1. H must be a multiple of HK.
                const size_t g = h / (H / HK);
                // Tokens outside the window keep minus infinity, which exp turns into a weight of
                // exactly 0.
                std::vector<double> sc(T, -INFINITY);
                double mx = -INFINITY;
                for (size_t j = 0; j < T; j++) {
                    // Signed on purpose: for j after t an unsigned difference would wrap to a huge
                    // number.
                    const long dist = (long) t - (long) j;
                    // Cuts both sides alike: with n_swa 4, token 5 sees 3 to 7. Later tokens are
                    // not masked in either kind of layer.
                    if (s.swa[il] && (dist < -(long) (s.n_swa / 2) || dist > (long) (s.n_swa / 2))) {
                        continue;
                    }
                    double d = 0.0;
                    for (size_t e = 0; e < D; e++) {
                        d += q[t][h * D + e] * k[j][g * D + e];
                    }
                    // gemma-embedding2 takes the plain dot product; the first generation divides
                    // it by sqrt(8), about 2.83.
                    sc[j] = v2 ? d : d / std::sqrt((double) D);
                    mx = std::max(mx, sc[j]);
                }
                double sum = 0.0;
                for (double & z : sc) {
                    // Subtracting the largest score keeps exp from overflowing and cancels in the
                    // division by sum. mx is finite because a token always sees itself.
                    z = std::exp(z - mx);
                    sum += z;
                }
                for (size_t j = 0; j < T; j++) {
                    for (size_t e = 0; e < D; e++) {
                        o[h * D + e] += sc[j] / sum * v[j][g * D + e];
                    }
                }
            }
            // The norm is applied to the attention output before the residual is added, so x
            // itself enters the sum unscaled.
            std::vector<double> a = ref_rms_norm(ref_matvec(f.at(blk(il, "attn_output.weight")), o),
                                                 f.at(blk(il, "post_attention_norm.weight")), s.eps);
            for (size_t e = 0; e < E; e++) {
                a[e] += x[t][e];
            }
            const std::vector<double> hn = ref_rms_norm(a, f.at(blk(il, "ffn_norm.weight")), s.eps);
            const std::vector<double> gt = ref_matvec(f.at(blk(il, "ffn_gate.weight")), hn);
            const std::vector<double> up = ref_matvec(f.at(blk(il, "ffn_up.weight")), hn);
            std::vector<double> mid(gt.size());
            for (size_t i = 0; i < mid.size(); i++) {
                // Uses the half-precision form of GELU like the library; the exact function would
                // add a difference of its own.
                mid[i] = gelu(gt[i]) * up[i];
            }
            std::vector<double> y = ref_rms_norm(ref_matvec(f.at(blk(il, "ffn_down.weight")), mid),
                                                 f.at(blk(il, "post_ffw_norm.weight")), s.eps);
            // The second residual is a, which already includes the attention result, and not the
            // layer's input.
            for (size_t e = 0; e < E; e++) {
                y[e] += a[e];
            }
            // Narrows the state to P values, gates them with this token's slice for this layer,
            // widens and norms them. The closing scale multiplies the whole sum, residual
            // included.
            if (v2) {
                std::vector<double> g = ref_matvec(f.at(blk(il, "inp_gate.weight")), y);
                for (size_t i = 0; i < P; i++) {
                    g[i] = gelu(g[i]) * pl[t][il][i];
                }
                const std::vector<double> u =
                    ref_rms_norm(ref_matvec(f.at(blk(il, "proj.weight")), g), f.at(blk(il, "post_norm.weight")), s.eps);
                const double sc_out = f.at(blk(il, "layer_output_scale.weight"))[0];
                for (size_t e = 0; e < E; e++) {
                    y[e] = (y[e] + u[e]) * sc_out;
                }
            }
            nx[t] = y;
        }
        x = nx;
    }
    for (auto & r : x) {
        r = ref_rms_norm(r, f.at("output_norm.weight"), s.eps);
        // The projection follows the output norm, so the rows compared for this generation are
        // projected embeddings.
        if (v2) {
            r = ref_matvec(f.at("output.weight"), r);
        }
    }
    return x;
}

// n_ctx also sets both batch sizes, so a whole sequence fits in one micro-batch; these encoders
// look at later tokens, which a split would hide. In these tests pooling 0 gives rows per token
// and 1 gives their mean.
arch_context_ptr make_enc_context(tarn_model * model, uint32_t n_ctx, int32_t pooling) {
    tarn_context_params p = tarn_context_default_params();
    p.n_ctx = n_ctx;
    p.n_batch = n_ctx;
    p.n_ubatch = n_ctx;
    p.n_seq_max = 1;
    p.n_threads = 4;
    p.n_threads_batch = 4;
    p.embeddings = true;
    p.pooling_type = pooling;
    p.flash_attn_type = TARN_FLASH_ATTN_TYPE_DISABLED;
    return arch_context_ptr(tarn_init_from_model(model, p));
}

// One batch of the tokens on sequence 0; `outputs` marks the rows wanted (all when empty).
bool run(tarn_context * ctx, const std::vector<int32_t> & tokens, const std::vector<bool> & outputs = {}) {
    arch_batch_ptr b(tarn_batch_ext_init(ctx));
    for (size_t i = 0; i < tokens.size(); i++) {
        const int32_t idx = tarn_batch_ext_add_token(b.get(), 0, tokens[i]);
        const tarn_pos p = (tarn_pos) i;
        tarn_batch_ext_set_pos_multi(b.get(), idx, &p);
        // A non-empty list must have an entry for each token, as it is indexed by i.
        tarn_batch_ext_set_output(b.get(), idx, outputs.empty() || outputs[i]);
    }
    return tarn_process(ctx, 1, b.get()) == 0;
}

// Copies the row, so it can still be compared after another run on the same context. A missing row
// comes back as an empty vector.
std::vector<float> row(tarn_context * ctx, int32_t i, size_t n) {
    const float * r = tarn_get_embeddings_ith(ctx, i);
    return r != nullptr ? std::vector<float>(r, r + n) : std::vector<float>();
}

// Ten tokens, more than the five a window of 4 covers, so windowed and full layers give different
// results.
const std::vector<int32_t> TOKENS = {3, 17, 8, 30, 1, 22, 9, 14, 5, 27};

// Expects the load to fail and returns the log as one string. The capture starts before the load,
// and the lines are joined without a separator.
std::string load_errors(const arch_fixture & f, const model_dir & dir, const std::string & name) {
    tarn_log_capture log;
    std::string errors;
    EXPECT_EQ(load_arch_fixture(f, dir, name), nullptr);
    for (const std::string & l : log.lines()) {
        errors += l;
    }
    return errors;
}

}   // namespace

// Mean-pooled vector against the reference: with dense_2 and dense_3 it passes through both,
// without them it is the pooled hidden state itself.
TEST(ArchGemmaEmbedding, PooledAgainstReference) {
    model_dir dir;
    // 0 leaves the dense layers out of the file; 24 differs from the model width, so swapped
    // projections would not fit.
    for (uint32_t dense : {0u, 24u}) {
        SCOPED_TRACE(dense);
        enc_spec s;
        s.dense = dense;
        const arch_fixture f = enc_file(s);
        tarn_log_capture quiet;
        arch_model_ptr model = load_arch_fixture(f, dir, "enc" + std::to_string(dense));
        ASSERT_NE(model, nullptr);
        arch_context_ptr ctx = make_enc_context(model.get(), 64, 1);
        ASSERT_NE(ctx, nullptr);
        ASSERT_TRUE(run(ctx.get(), TOKENS));
        const std::vector<std::vector<double>> hid = ref_encoder(s, f, TOKENS);
        std::vector<double> pooled(s.n_embd, 0.0);
        // The mean is taken over normed hidden states, so output_norm comes before pooling.
        for (const auto & r : hid) {
            for (size_t e = 0; e < s.n_embd; e++) {
                pooled[e] += r[e] / (double) hid.size();
            }
        }
        // Dense layers act once on the mean, dense_2 first: 16 to 24 and back to 16.
        if (dense != 0) {
            pooled = ref_matvec(f.at("dense_3.weight"), ref_matvec(f.at("dense_2.weight"), pooled));
        }
        const float * got = tarn_get_embeddings_seq(ctx.get(), 0);
        ASSERT_NE(got, nullptr);
        EXPECT_LT(max_abs_diff({std::vector<float>(got, got + s.n_embd)}, {pooled}), 1e-4);
    }
}

// 1300 tokens, n_swa 512: in a windowed layer position 1000 sees exactly 744..1256 and position 0
// does not see the last token; in a full layer every token sees every other.
TEST(ArchGemmaEmbedding, CentredWindowAndFullLayers) {
    model_dir dir;
    std::vector<int32_t> base(1300);
    for (size_t i = 0; i < base.size(); i++) {
        // 7 and 32 share no factor, so the ids run through the whole vocabulary before they
        // repeat: 3, 10, 17, 24, 31, 6 and so on.
        base[i] = (int32_t) ((i * 7 + 3) % 32);
    }
    for (bool windowed : {true, false}) {
        SCOPED_TRACE(windowed);
        enc_spec s;
        s.n_swa = 512;
        // the second layer, of the other kind, only transforms each token on its own, so the
        // reach probed is the first layer's
        s.swa = {windowed, !windowed};
        s.mute_attn_layer = 1;
        tarn_log_capture quiet;
        arch_model_ptr model = load_arch_fixture(enc_file(s), dir, windowed ? "win" : "full");
        ASSERT_NE(model, nullptr);
        // 1536 holds all 1300 tokens in one micro-batch.
        arch_context_ptr ctx = make_enc_context(model.get(), 1536, 0);
        ASSERT_NE(ctx, nullptr);
        ASSERT_TRUE(run(ctx.get(), base));
        // The unchanged rows are copied before the probes, because the same context is run again
        // for each of them.
        const std::vector<float> r1000 = row(ctx.get(), 1000, s.n_embd);
        const std::vector<float> r0 = row(ctx.get(), 0, s.n_embd);
        struct probe {
            size_t changed;
            int32_t watched;
            bool seen_windowed;
        };
        // 743 and 1257 lie one step outside the reach of position 1000, 744 and 1256 on its edges,
        // so a window off by one fails at least one probe.
        for (const probe & p : {probe{743, 1000, false}, probe{744, 1000, true}, probe{1256, 1000, true},
                                probe{1257, 1000, false}, probe{1299, 0, false}}) {
            std::vector<int32_t> t = base;
            // Adding 5 modulo 32 always gives a different valid id, for example 30 becomes 3.
            t[p.changed] = (t[p.changed] + 5) % 32;
            ASSERT_TRUE(run(ctx.get(), t));
            const std::vector<float> r = row(ctx.get(), p.watched, s.n_embd);
            const double d = max_abs_diff({r}, {p.watched == 1000 ? r1000 : r0});
            if (!windowed || p.seen_windowed) {
                // One token among 1300 may move the row very little, so any change above 1e-7
                // counts.
                EXPECT_GT(d, 1e-7) << p.changed;
            } else {
                // Exactly equal: a masked token has weight 0, so it can't shift even the last bit.
                EXPECT_EQ(d, 0.0) << p.changed;
            }
        }
    }
}

TEST(ArchGemmaEmbedding, LoadChecks) {
    model_dir dir;
    {
        enc_spec s;
        // 17 against a model width of 16. dense stays 0, so this key is the only thing wrong.
        s.dense_2_in = s.n_embd + 1;
        const std::string e = load_errors(enc_file(s), dir, "dense-in");
        EXPECT_NE(e.find("dense_2_feat_in must be equal to n_embd"), std::string::npos) << e;
    }
    {
        // a dense_2 tensor of another width than the keys give is a wrong shape
        enc_spec s;
        s.dense = 24;
        arch_fixture f = enc_file(s);
        // The key now says 20 while the dense_2 tensor keeps its width of 24. The message isn't
        // fixed here, only that there is one.
        f.w.add_u32("gemma-embedding.dense_2_feat_out", 20);
        EXPECT_FALSE(load_errors(f, dir, "dense-shape").empty());
    }
    // gemma-embedding2: the layer-0 head sizes are checked first, then the windowed ones
    struct row_t {
        uint32_t k, v, ks, vs;
        const char * message;
    };
    // The first row has both pairs unequal, so its message shows which check comes first. The
    // second row breaks only the windowed pair.
    for (const row_t & r : {row_t{8, 6, 8, 6, "EmbeddingGemma2 requires n_embd_head_k == n_embd_head_v"},
                            row_t{8, 8, 8, 6, "EmbeddingGemma2 requires n_embd_head_k_swa == n_embd_head_v_swa"}}) {
        enc_spec s;
        s.arch = "gemma-embedding2";
        s.key_length = r.k;
        s.value_length = r.v;
        s.key_length_swa = r.ks;
        s.value_length_swa = r.vs;
        const std::string e = load_errors(enc_file(s), dir, "heads");
        EXPECT_NE(e.find(r.message), std::string::npos) << e;
    }
}

// gemma-embedding2 equals the reference per token; with only some output rows the per-layer
// slice is reduced with the hidden state and the rows equal those of an all-rows run; the last
// token reaches the first row.
TEST(ArchGemmaEmbedding, SecondGenerationOutputRows) {
    model_dir dir;
    enc_spec s;
    s.arch = "gemma-embedding2";
    tarn_log_capture quiet;
    arch_model_ptr model = load_arch_fixture(enc_file(s), dir, "v2");
    ASSERT_NE(model, nullptr);
    arch_context_ptr ctx = make_enc_context(model.get(), 64, 0);
    ASSERT_NE(ctx, nullptr);
    // Built again from the same spec. The fixed seeds make it equal to the file that was loaded.
    const arch_fixture f = enc_file(s);
    ASSERT_TRUE(run(ctx.get(), TOKENS));
    std::vector<std::vector<float>> all;
    for (int32_t i = 0; i < (int32_t) TOKENS.size(); i++) {
        all.push_back(row(ctx.get(), i, s.n_embd));
        // Catches a missing row, which row() returns as an empty vector, before the comparison.
        ASSERT_EQ(all.back().size(), s.n_embd);
    }
    const std::vector<std::vector<double>> want = ref_encoder(s, f, TOKENS);
    // The projected values may be larger than 1, so the tolerance grows with the largest reference
    // value: a peak of 5 allows 5e-4. Starting from 1 keeps it from falling below 1e-4.
    double scale = 1.0;
    for (const auto & r : want) {
        for (double v : r) {
            scale = std::max(scale, std::fabs(v));
        }
    }
    EXPECT_LT(max_abs_diff(all, want), 1e-4 * scale) << scale;
    std::vector<bool> outs(TOKENS.size(), false);
    // The first row and one from the middle. Rows are still asked for by batch index, so the
    // second wanted row is read as 7 and not as 1.
    outs[0] = outs[7] = true;
    ASSERT_TRUE(run(ctx.get(), TOKENS, outs));
    EXPECT_LT(max_abs_diff({row(ctx.get(), 0, s.n_embd), row(ctx.get(), 7, s.n_embd)}, {all[0], all[7]}), 1e-5);
    std::vector<int32_t> t = TOKENS;
    // 27 becomes 30. The two windowed layers together reach only four positions, so a change nine
    // positions away gets to row 0 through the full layer in between.
    t.back() = (t.back() + 3) % 32;
    ASSERT_TRUE(run(ctx.get(), t));
    EXPECT_GT(max_abs_diff({row(ctx.get(), 0, s.n_embd)}, {all[0]}), 1e-6);
}
