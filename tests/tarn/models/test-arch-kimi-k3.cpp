// kimi-k3 against a scalar reference: attention residuals over block snapshots, KDA layers with
// the softplus or bounded decay gate, situ activations, latent-width experts and latent attention
// with plain or low-rank queries and an optional output gate; every model as one micro-batch, as
// 3 + 5 and token by token. Also the mix weights, the bounded gate's range, output rows picked
// after the last mix, and the files refused at load.
#include "arch-fixtures/arch-fixture-base.h"
#include "kimi-reference.h"
#include "models/tarn-arch-base.h"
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

using namespace kimi_hybrid_ref;

// Eight ids, each below the default vocabulary of 32 because the reference slices the embedding
// table by id. The splits in the tests add up to eight, so a longer or shorter list means changing
// them too.
const std::vector<int32_t> TOKENS = {3, 17, 8, 30, 1, 25, 4, 11};

// One small model's sizes and switches, read by both k3_file, which writes the file, and k3_ref,
// which computes the expected logits. A field used by only one side makes them disagree. With the
// defaults, layers 1, 4 and 7 are latent attention and the other five are KDA; d_inner is 2 * 8 =
// 16 and the latent key head is 8 + 8 = 16.
struct k3_spec {
    uint32_t n_embd = 32;
    uint32_t n_head = 2;
    uint32_t kda = 8;   // KDA head size
    uint32_t d_conv = 4;
    uint32_t n_lora_kv = 16;
    uint32_t n_rot = 8;
    uint32_t nope = 8;
    uint32_t v_mla = 12;
    uint32_t n_lora_q = 0;   // nonzero: queries through the low-rank form
    uint32_t n_vocab = 32;
    uint32_t n_ff = 24;
    uint32_t n_expert = 4;
    uint32_t n_expert_used = 2;
    uint32_t n_ff_exp = 16;
    uint32_t latent = 12;
    uint32_t block = 4;   // attention-residual block size
    float situ_beta = 2.0f;
    // Zero leaves the up branch of situ uncapped; a positive value c limits it to (-c, c).
    float situ_linear_beta = 0.0f;
    float gate_bound = -INFINITY;   // finite: the bounded decay gate
    // Zero means the scale key is not written and no scaling is applied, so it must not be read as
    // a factor of zero.
    float w_scale = 0.0f;
    bool mla_gate = false;
    bool routed_norm = true;
    bool zero_scores = false;                               // every mix score vector zero
    bool zero_dense_gate = false;                           // layer 0's ffn_gate all zero
    std::vector<int> kv_heads = {0, 1, 0, 0, 1, 0, 0, 1};   // 0: KDA layer
    float eps = 1e-5f;
    // file variants refused at load
    bool fused_qkv = false;
    bool expanded = false;   // "attn_kv_b" in place of "attn_k_b"/"attn_v_b"
    // kimi-k31: the lightning indexer (needs n_lora_q)
    bool k31 = false;
    uint32_t idx_heads = 4;
    uint32_t idx_dim = 8;
    uint32_t top_k = 2;
    std::vector<int32_t> idx_types;   // per layer, 0 shared (empty: key absent, every layer full)

    // Looks only at the indexer types, which hold one entry per layer, KDA layers included. A KDA
    // layer can therefore report full here, and callers have to check is_kda as well.
    bool is_full(uint32_t il) const { return idx_types.empty() || idx_types[il] != 0; }

    uint32_t n_layer() const { return (uint32_t) kv_heads.size(); }
    uint32_t d_inner() const { return n_head * kda; }
    uint32_t k_mla() const { return nope + n_rot; }
    bool is_kda(uint32_t il) const { return kv_heads[il] == 0; }
};

std::string blk(uint32_t il, const std::string & t) { return "blk." + std::to_string(il) + "." + t; }

// Writes the metadata first and then the tensors the spec calls for. Optional keys and the tensors
// that depend on them hang on the same spec fields, so a key and its tensors must be switched
// together. The refused variants are built here too, which is why nothing in the spec is
// validated.
arch_fixture k3_file(const k3_spec & s) {
    arch_fixture f;
    nabf_writer & w = f.w;
    const std::string a = s.k31 ? "kimi-k31" : "kimi-k3";
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 256);
    w.add_u32(a + ".embedding_length", s.n_embd);
    w.add_u32(a + ".block_count", s.n_layer());
    w.add_u32(a + ".attention.head_count", s.n_head);
    w.add_arr(a + ".attention.head_count_kv", std::vector<int32_t>(s.kv_heads.begin(), s.kv_heads.end()));
    // The plain key and value lengths describe the undivided latent, 16 + 8 = 24 and 16 by
    // default, while the _mla pair below gives the sizes of one head, 16 and 12.
    w.add_u32(a + ".attention.key_length", s.n_lora_kv + s.n_rot);
    w.add_u32(a + ".attention.value_length", s.n_lora_kv);
    w.add_u32(a + ".attention.key_length_mla", s.k_mla());
    w.add_u32(a + ".attention.value_length_mla", s.v_mla);
    w.add_u32(a + ".rope.dimension_count", s.n_rot);
    w.add_u32(a + ".feed_forward_length", s.n_ff);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", s.eps);
    // The rank key is left out for plain queries, and the latent layers below then carry attn_q
    // instead of the attn_q_a, attn_q_b and norm tensors.
    if (s.n_lora_q != 0) {
        w.add_u32(a + ".attention.q_lora_rank", s.n_lora_q);
    }
    w.add_u32(a + ".attention.kv_lora_rank", s.n_lora_kv);
    w.add_u32(a + ".ssm.conv_kernel", s.d_conv);
    w.add_u32(a + ".kda.head_dim", s.kda);
    // Negative infinity stands for the softplus gate, and in that case the file has no bound at
    // all instead of an infinite one.
    if (std::isfinite(s.gate_bound)) {
        w.add_f32(a + ".kda.gate_lower_bound", s.gate_bound);
    }
    w.add_u32(a + ".expert_count", s.n_expert);
    w.add_u32(a + ".expert_used_count", s.n_expert_used);
    w.add_u32(a + ".expert_feed_forward_length", s.n_ff_exp);
    w.add_u32(a + ".expert_shared_count", 1);
    // Matches the layer loop below, where only layer 0 gets dense feed-forward tensors and every
    // later layer gets experts.
    w.add_u32(a + ".leading_dense_block_count", 1);
    w.add_bool(a + ".expert_weights_norm", true);
    if (s.w_scale != 0.0f) {
        w.add_f32(a + ".expert_weights_scale", s.w_scale);
    }
    w.add_u32(a + ".expert_gating_func", 2);   // sigmoid
    w.add_u32(a + ".expert_latent_length", s.latent);
    w.add_u32(a + ".attn_res.block_size", s.block);
    w.add_f32(a + ".activation.situ_beta", s.situ_beta);
    w.add_f32(a + ".activation.situ_linear_beta", s.situ_linear_beta);
    if (s.k31) {
        w.add_u32(a + ".attention.indexer.head_count", s.idx_heads);
        w.add_u32(a + ".attention.indexer.key_length", s.idx_dim);
        w.add_u32(a + ".attention.indexer.top_k", s.top_k);
        if (!s.idx_types.empty()) {
            w.add_arr(a + ".attention.indexer.types", s.idx_types);
        }
    }
    add_test_vocab(w, s.n_vocab);

    seeded_weights ww(f, 23);
    const int64_t E = s.n_embd, DI = s.d_inner(), K = s.kda, H = s.n_head, L = s.n_lora_kv, M = s.latent;
    const int64_t F = s.n_ff_exp, X = s.n_expert;
    // One switch covers all the mix score vectors, including the output one. With all of them zero
    // every softmax input is equal, which gives the weights a test can predict without the
    // reference.
    auto score = [&](const std::string & n) {
        if (s.zero_scores) {
            ww.put(n, {E}, 0.0f, 0.0f);
        } else {
            ww.put(n, {E}, 1.0f, 0.0f);
        }
    };
    ww.put("token_embd.weight", {E, s.n_vocab}, 1.0f, 0.0f);
    ww.vec("output_norm.weight", E);
    ww.mat("output.weight", {E, s.n_vocab});
    score("output_res_score.weight");
    for (uint32_t il = 0; il < s.n_layer(); il++) {
        ww.vec(blk(il, "attn_norm.weight"), E);
        ww.vec(blk(il, "ffn_norm.weight"), E);
        score(blk(il, "attn_res_score.weight"));
        score(blk(il, "ffn_res_score.weight"));
        if (s.is_kda(il)) {
            for (const char * c : {"q", "k", "v"}) {
                // One kernel of d_conv taps per inner channel, so 4 taps for each of 16 channels
                // by default, separately for q, k and v.
                ww.put(blk(il, std::string("ssm_conv1d_") + c + ".weight"), {s.d_conv, 1, DI}, 0.5f, 0.0f);
            }
            if (s.fused_qkv) {
                ww.mat(blk(il, "attn_qkv.weight"), {E, 3 * DI});
            } else {
                for (const char * c : {"q", "k", "v"}) {
                    ww.mat(blk(il, std::string("attn_") + c + ".weight"), {E, DI});
                }
            }
            ww.mat(blk(il, "ssm_f_a.weight"), {E, K});
            ww.mat(blk(il, "ssm_f_b.weight"), {K, DI});
            ww.mat(blk(il, "ssm_beta.weight"), {E, H});
            ww.put(blk(il, "ssm_a"), {H}, 0.5f, -1.0f);
            ww.put(blk(il, "ssm_dt.bias"), {DI}, 0.5f, 0.0f);
            ww.mat(blk(il, "ssm_g.weight"), {E, DI});
            ww.vec(blk(il, "ssm_norm.weight"), K);
            ww.mat(blk(il, "attn_output.weight"), {DI, E});
        } else {
            if (s.n_lora_q != 0) {
                ww.vec(blk(il, "attn_q_a_norm.weight"), s.n_lora_q);
            }
            ww.vec(blk(il, "attn_kv_a_norm.weight"), L);
            if (s.n_lora_q != 0) {
                ww.mat(blk(il, "attn_q_a.weight"), {E, s.n_lora_q});
                ww.mat(blk(il, "attn_q_b.weight"), {s.n_lora_q, H * s.k_mla()});
            } else {
                ww.mat(blk(il, "attn_q.weight"), {E, H * s.k_mla()});
            }
            ww.mat(blk(il, "attn_kv_a_mqa.weight"), {E, L + s.n_rot});
            // The expanded form packs keys and values of all heads into one matrix, 2 * (8 + 12) =
            // 40 outputs by default. The split form below keeps a slice per head, and its key
            // slice has the head size first and the latent size second, the reverse of the value
            // slice.
            if (s.expanded) {
                ww.mat(blk(il, "attn_kv_b.weight"), {L, H * (s.nope + s.v_mla)});
            } else {
                ww.mat(blk(il, "attn_k_b.weight"), {s.nope, L, H});
                ww.mat(blk(il, "attn_v_b.weight"), {L, s.v_mla, H});
            }
            if (s.mla_gate) {
                ww.put(blk(il, "attn_gate.weight"), {E, H * s.v_mla}, 2.0f / std::sqrt((float) E), 0.0f);
            }
            // Shared layers get no indexer tensors, since they reuse an earlier choice. A top-k of
            // 0 drops them from every layer, which one of the refused files relies on.
            if (s.k31 && s.top_k != 0 && s.is_full(il)) {
                const int64_t D = s.idx_dim, HI = s.idx_heads;
                ww.mat(blk(il, "indexer.attn_q_b.weight"), {s.n_lora_q, D * HI});
                ww.mat(blk(il, "indexer.attn_k.weight"), {E, D});
                ww.vec(blk(il, "indexer.k_norm.weight"), D);
                ww.bias(blk(il, "indexer.k_norm.bias"), D);
                ww.put(blk(il, "indexer.proj.weight"), {E, HI}, 0.5f, 1.0f);
            }
            ww.mat(blk(il, "attn_output.weight"), {H * s.v_mla, E});
        }
        if (il == 0) {
            if (s.zero_dense_gate) {
                ww.put(blk(il, "ffn_gate.weight"), {E, s.n_ff}, 0.0f, 0.0f);
            } else {
                ww.mat(blk(il, "ffn_gate.weight"), {E, s.n_ff});
            }
            ww.mat(blk(il, "ffn_down.weight"), {s.n_ff, E});
            ww.mat(blk(il, "ffn_up.weight"), {E, s.n_ff});
            // Layer 0 is dense, so it must skip the expert tensors that follow.
            continue;
        }
        ww.put(blk(il, "ffn_gate_inp.weight"), {E, X}, 2.0f / std::sqrt((float) E), 0.0f);
        ww.put(blk(il, "exp_probs_b.bias"), {X}, 0.2f, 0.0f);
        // Experts are stacked along the last dimension and work in the latent width, not the
        // embedding width. The reference finds expert e by a flat offset of e * M * F floats, e *
        // 12 * 16 = 192e by default, so this order matters to it.
        ww.mat(blk(il, "ffn_gate_exps.weight"), {M, F, X});
        ww.mat(blk(il, "ffn_down_exps.weight"), {F, M, X});
        ww.mat(blk(il, "ffn_up_exps.weight"), {M, F, X});
        ww.mat(blk(il, "ffn_routed_down.weight"), {E, M});
        ww.mat(blk(il, "ffn_routed_up.weight"), {M, E});
        if (s.routed_norm) {
            ww.vec(blk(il, "ffn_routed_norm.weight"), M);
        }
        ww.mat(blk(il, "ffn_gate_shexp.weight"), {E, F});
        ww.mat(blk(il, "ffn_down_shexp.weight"), {F, E});
        ww.mat(blk(il, "ffn_up_shexp.weight"), {E, F});
    }
    return f;
}

// ---- double-precision reference ----

vec rms(const vec & x, double eps) { return ref_rms_norm(x, std::vector<float>(x.size(), 1.0f), eps); }

// Runs the model for a single sequence, one token per step call, in order. The per-layer members
// carry what earlier tokens left behind, so a second sequence needs a new object. The spec and the
// fixture are held by reference and must outlive it.
struct k3_ref {
    const k3_spec & s;
    const arch_fixture & f;

    // What the sequence keeps per layer.
    std::vector<std::vector<vec>> tails;   // [layer][block * d_inner + c]
    std::vector<vec> S;                    // [layer]: per head [value j][key c]
    std::vector<std::vector<vec>> lat, pe;
    std::vector<std::vector<double>> probs;   // every mix's weights (for the sum check)
    std::vector<std::vector<vec>> idx_k;      // [layer]: cached indexer keys
    // Deliberately not per layer: a full layer overwrites it and the shared layers after it read
    // it, which is how they reuse the choice within a token.
    std::vector<size_t> chosen;               // the current token's keys chosen by the last full layer
    // Grows by one entry per full layer per token, in layer order inside each token. With three
    // full layers, token t starts at index 3t.
    std::vector<vec> scores;                  // every full layer's scores of the current token

    k3_ref(const k3_spec & spec, const arch_fixture & fx) : s(spec), f(fx) {
        // Each of the 3 * d_inner tails, for q, k and v, starts as d_conv - 1 zeros, so the first
        // token is convolved as if only zeros came before it.
        tails.assign(s.n_layer(), std::vector<vec>(3 * s.d_inner(), vec(s.d_conv - 1, 0.0)));
        S.assign(s.n_layer(), vec((size_t) s.n_head * s.kda * s.kda, 0.0));
        lat.assign(s.n_layer(), {});
        pe.assign(s.n_layer(), {});
        idx_k.assign(s.n_layer(), {});
    }

    // The keys the indexer of layer il keeps for the current token (x normed input, q_lat the
    // normed query latent).
    void select(uint32_t il, const vec & x, const vec & q_lat) {
        const size_t D = s.idx_dim, HI = s.idx_heads;
        vec k = mv(at(blk(il, "indexer.attn_k.weight")), 0, D, x);
        // A layer norm over the D key values: subtract the mean, divide by the root of the
        // population variance plus a fixed 1e-5, then apply the learned weight and bias. The
        // epsilon here is a constant of its own and does not follow the spec's eps.
        double mean = 0.0, var = 0.0;
        for (double v : k) {
            mean += v;
        }
        mean /= (double) D;
        for (double v : k) {
            var += (v - mean) * (v - mean);
        }
        const double r = 1.0 / std::sqrt(var / (double) D + 1e-5);
        for (size_t d = 0; d < D; d++) {
            k[d] = (k[d] - mean) * r * at(blk(il, "indexer.k_norm.weight"))[d] + at(blk(il, "indexer.k_norm.bias"))[d];
        }
        // Stored before scoring, so a token can choose itself and the first token has a key to
        // choose from.
        idx_k[il].push_back(k);
        const vec q = mv(at(blk(il, "indexer.attn_q_b.weight")), 0, D * HI, q_lat);
        const vec w = mv(at(blk(il, "indexer.proj.weight")), 0, HI, x);
        vec sc;
        for (const vec & kj : idx_k[il]) {
            double acc = 0.0;
            for (size_t h = 0; h < HI; h++) {
                double d = 0.0;
                for (size_t i = 0; i < D; i++) {
                    d += q[h * D + i] * kj[i];
                }
                // Each head's dot product is clipped at zero before it is weighted, so a head that
                // disagrees with a key adds nothing instead of subtracting. The head weights come
                // from the token's own input and may have either sign. The divisor is sqrt(4 * 8),
                // about 5.66, by default.
                acc += std::max(d, 0.0) * w[h] / std::sqrt((double) (HI * D));
            }
            sc.push_back(acc);
        }
        scores.push_back(sc);
        chosen.resize(sc.size());
        std::iota(chosen.begin(), chosen.end(), 0);
        // Clipping can leave several keys with a score of exactly 0; the stable sort then prefers
        // the earliest one, which keeps the choice deterministic.
        std::stable_sort(chosen.begin(), chosen.end(), [&](size_t a, size_t b) { return sc[a] > sc[b]; });
        // Early tokens have fewer keys than top_k: the first token keeps its single key even with
        // a top-k of 2.
        chosen.resize(std::min<size_t>(chosen.size(), s.top_k));
    }
    const std::vector<float> & at(const std::string & n) const { return f.at(n); }

    // The gate factor b * tanh(g / b) * sigmoid(g) stays within (-b, b), and the up value is
    // either passed through or squeezed into (-c, c). For b = 2, g = 2 and no cap the factor is 2
    // * 0.762 * 0.881, about 1.34, times u. A gate of 0 gives 0 whatever u is. Since g is divided
    // by b, b must not be 0.
    double situ(double g, double u) const {
        const double b = s.situ_beta, c = s.situ_linear_beta;
        return b * std::tanh(g / b) * sigmoid(g) * (c > 0.0 ? c * std::tanh(u / c) : u);
    }
    // Shared by the dense layer, the shared expert and the routed experts. The offsets count
    // floats into the weight arrays: at_gu serves both gate and up, which have the same shape, and
    // at_d serves down. They are zero for tensors that are not stacked.
    vec situ_ffn(const std::string & gate, const std::string & up, const std::string & down, size_t at_gu, size_t at_d,
                 size_t n_ff, const vec & x, size_t n_out) const {
        const vec g = mv(at(gate), at_gu, n_ff, x);
        const vec u = mv(at(up), at_gu, n_ff, x);
        vec a(n_ff);
        for (size_t i = 0; i < n_ff; i++) {
            a[i] = situ(g[i], u[i]);
        }
        return mv(at(down), at_d, n_out, a);
    }

    // Softmax-weighted sum of the snapshots and the current stream. Each vector is scored by the
    // dot product of its RMS-normalized form with the score weights, but the sum takes the vectors
    // as they are, not normalized. The stream comes last, so its weight is sc.back().
    vec mix(const std::vector<vec> & B, const vec & x, const std::string & score) {
        const std::vector<float> & w = at(score);
        vec sc;
        for (const vec * v : [&] {
                 std::vector<const vec *> all;
                 for (const vec & b : B) {
                     all.push_back(&b);
                 }
                 all.push_back(&x);
                 return all;
             }()) {
            const vec n = rms(*v, s.eps);
            double d = 0.0;
            for (size_t e = 0; e < n.size(); e++) {
                d += n[e] * w[e];
            }
            sc.push_back(d);
        }
        const double mx = *std::max_element(sc.begin(), sc.end());
        double sum = 0.0;
        for (double & v : sc) {
            // Taking off the maximum makes the largest exponent 0, so exp cannot overflow and the
            // sum is at least 1. With two snapshots and zero scores each term is 1, the sum is 3
            // and every weight is 1/3.
            v = std::exp(v - mx);
            sum += v;
        }
        for (double & v : sc) {
            v /= sum;
        }
        probs.push_back(sc);
        vec out(x.size(), 0.0);
        for (size_t i = 0; i < B.size(); i++) {
            for (size_t e = 0; e < x.size(); e++) {
                out[e] += sc[i] * B[i][e];
            }
        }
        for (size_t e = 0; e < x.size(); e++) {
            out[e] += sc.back() * x[e];
        }
        return out;
    }

    // Projects the output gate input here and hands it to the shared KDA reference together with
    // the layer's own convolution tails and state matrices, which have to persist from one token
    // to the next.
    vec kda(uint32_t il, const vec & x) {
        const vec g2 = mv(at(blk(il, "ssm_g.weight")), 0, s.d_inner(), x);
        return kda_layer(f, blk(il, ""), {s.n_embd, s.n_head, s.kda, s.d_conv, s.eps, s.gate_bound}, tails[il], S[il],
                         x, g2);
    }

    // One token of latent attention: form the query, run the indexer if this layer has one, add
    // the token's latent and positional part to the cache, attend, gate, and project back to the
    // embedding width.
    vec mla(uint32_t il, const vec & x) {
        const size_t H = s.n_head, KM = s.k_mla(), NP = s.nope, R = s.n_rot, L = s.n_lora_kv, V = s.v_mla;
        // The normed query latent feeds both the query projection and the indexer, so it is kept
        // apart from q. It stays empty for plain queries.
        const vec q_lat = s.n_lora_q != 0 ? ref_rms_norm(mv(at(blk(il, "attn_q_a.weight")), 0, s.n_lora_q, x),
                                                         at(blk(il, "attn_q_a_norm.weight")), s.eps)
                                          : vec();
        const vec q = s.n_lora_q != 0 ? mv(at(blk(il, "attn_q_b.weight")), 0, H * KM, q_lat)
                                      : mv(at(blk(il, "attn_q.weight")), 0, H * KM, x);
        // A shared layer skips the selection and goes on with whatever the last full layer left in
        // chosen. Both the indexer cache and the latent cache gain one entry per token, so an
        // index chosen at one layer means the same token at another.
        if (s.k31 && s.is_full(il)) {
            select(il, x, q_lat);
        }
        const vec kv = mv(at(blk(il, "attn_kv_a_mqa.weight")), 0, L + R, x);
        // The projection yields L + R values: the first 16 by default are the latent and get
        // normalized, the last 8 are the positional key part and are cached as they are. Both are
        // pushed before attending, so the token sees itself.
        lat[il].push_back(
            ref_rms_norm(vec(kv.begin(), kv.begin() + (long) L), at(blk(il, "attn_kv_a_norm.weight")), s.eps));
        pe[il].emplace_back(kv.begin() + (long) L, kv.end());
        // A null selection makes the token attend to every cached key, which is how plain kimi-k3
        // runs and how a k31 file can be evaluated without the indexer.
        vec out = latent_attention(f, blk(il, ""), {H, KM, NP, R, L, V}, q, lat[il], pe[il], s.k31 ? &chosen : nullptr);
        if (s.mla_gate) {
            // The gate is computed from the normed layer input, one value per head output channel,
            // and applied before the output projection mixes the heads.
            const vec g = mv(at(blk(il, "attn_gate.weight")), 0, H * V, x);
            for (size_t i = 0; i < out.size(); i++) {
                out[i] *= sigmoid(g[i]);
            }
        }
        return mv(at(blk(il, "attn_output.weight")), 0, s.n_embd, out);
    }

    // Routes one token through its best experts in the latent width and adds the full-width shared
    // expert. It keeps no state between tokens.
    vec moe(uint32_t il, const vec & x) const {
        const size_t E = s.n_embd, F = s.n_ff_exp, X = s.n_expert, M = s.latent;
        const vec logits = mv(at(blk(il, "ffn_gate_inp.weight")), 0, X, x);
        vec prob(X), sel(X);
        for (size_t e = 0; e < X; e++) {
            prob[e] = sigmoid(logits[e]);
            // The bias influences only which experts are picked; the mixing weight comes from the
            // unbiased probability. With probabilities 0.60 and 0.55 and biases -0.1 and 0.1, the
            // second expert ranks first at 0.65 against 0.50 but still weighs in with 0.55.
            sel[e] = prob[e] + at(blk(il, "exp_probs_b.bias"))[e];
        }
        std::vector<size_t> order(X);
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sel[a] > sel[b]; });
        double wsum = 0.0;
        for (size_t i = 0; i < s.n_expert_used; i++) {
            wsum += prob[order[i]];
        }
        const vec xr = mv(at(blk(il, "ffn_routed_down.weight")), 0, M, x);
        vec acc(M, 0.0);
        for (size_t i = 0; i < s.n_expert_used; i++) {
            const size_t e = order[i];
            // Weights are normalized over the chosen experts only. The floor of 2^-14, about
            // 0.00006, keeps the division finite when all chosen probabilities are close to zero.
            double w = prob[e] / std::max(wsum, std::ldexp(1.0, -14));
            if (s.w_scale != 0.0f && s.w_scale != 1.0f) {
                w *= s.w_scale;
            }
            const vec y = situ_ffn(blk(il, "ffn_gate_exps.weight"), blk(il, "ffn_up_exps.weight"),
                                   blk(il, "ffn_down_exps.weight"), e * M * F, e * F * M, F, xr, M);
            for (size_t c = 0; c < M; c++) {
                acc[c] += w * y[c];
            }
        }
        // The norm acts on the weighted sum of the experts, still in the latent width, before the
        // single projection back up. The shared expert below takes the original x and is not
        // touched by it.
        if (s.routed_norm) {
            acc = ref_rms_norm(acc, at(blk(il, "ffn_routed_norm.weight")), s.eps);
        }
        vec out = mv(at(blk(il, "ffn_routed_up.weight")), 0, E, acc);
        const vec sh = situ_ffn(blk(il, "ffn_gate_shexp.weight"), blk(il, "ffn_up_shexp.weight"),
                                blk(il, "ffn_down_shexp.weight"), 0, 0, F, x, E);
        for (size_t c = 0; c < E; c++) {
            out[c] += sh[c];
        }
        return out;
    }

    // The next token of the sequence: its logits.
    vec step(int32_t tok) {
        const size_t E = s.n_embd;
        const std::vector<float> & te = at("token_embd.weight");
        vec inp(te.begin() + (long) tok * E, te.begin() + (long) (tok + 1) * E);
        std::vector<vec> B;
        for (uint32_t il = 0; il < s.n_layer(); il++) {
            // Mixed before the snapshot below is pushed, so at layer 4 with blocks of 4 the
            // attention input sees one snapshot while the feed-forward mix of the same layer sees
            // two. Layer 0 has no snapshot yet and reads the embedding directly.
            const vec in = B.empty() ? inp : mix(B, inp, blk(il, "attn_res_score.weight"));
            const bool new_block = il % s.block == 0;
            if (new_block) {
                B.push_back(inp);
            }
            const vec xn = ref_rms_norm(in, at(blk(il, "attn_norm.weight")), s.eps);
            const vec a = s.is_kda(il) ? kda(il, xn) : mla(il, xn);
            vec h = a;
            // On the first layer of a block the loop does not run: the old stream has just moved
            // into B, and the new one starts from the attention output alone. Adding inp here as
            // well would count it twice in later mixes.
            for (size_t c = 0; c < E && !new_block; c++) {
                h[c] += inp[c];
            }
            const vec y = mix(B, h, blk(il, "ffn_res_score.weight"));
            const vec hn = ref_rms_norm(y, at(blk(il, "ffn_norm.weight")), s.eps);
            const vec ff = il == 0 ? situ_ffn(blk(il, "ffn_gate.weight"), blk(il, "ffn_up.weight"),
                                              blk(il, "ffn_down.weight"), 0, 0, s.n_ff, hn, E)
                                   : moe(il, hn);
            for (size_t c = 0; c < E; c++) {
                // The feed-forward output is added to h, the unmixed stream, and not to y. The
                // mixes only shape what a sublayer reads and never replace the stream.
                inp[c] = h[c] + ff[c];
            }
        }
        const vec fin = mix(B, inp, "output_res_score.weight");
        return ref_matvec(at("output.weight"), ref_rms_norm(fin, at("output_norm.weight"), s.eps));
    }
};

// Starts from empty caches on every call and returns one row of logits per token, so the result
// does not depend on how the tested model splits its batches.
std::vector<vec> ref_logits(const k3_spec & s, const arch_fixture & f, const std::vector<int32_t> & tokens) {
    k3_ref r(s, f);
    std::vector<vec> out;
    for (int32_t t : tokens) {
        out.push_back(r.step(t));
    }
    return out;
}

// Gives null when the model is refused, which the load tests compare against, and passes on the
// loader's messages when a log is supplied.
arch_model_ptr load_k3(const arch_fixture & f, const model_dir & dir, std::string * log = nullptr) {
    return load_arch_fixture_quiet(f, dir, "kimi-k3", log);
}

}   // namespace

// Block mixes, KDA gates, situ caps, query forms and the output gate against the reference, as one
// micro-batch, as 3 + 5 and token by token.
TEST(ArchKimiK3, AgainstReference) {
    model_dir dir;
    struct row {
        const char * name;
        k3_spec s;
    };
    std::vector<row> rows;
    rows.push_back({"block 4, softplus gate, plain queries", k3_spec()});
    {
        k3_spec s;
        s.gate_bound = -5.0f;
        s.n_lora_q = 8;
        s.mla_gate = true;
        s.situ_linear_beta = 0.5f;
        rows.push_back({"bounded gate, query LoRA, gated output, capped up", s});
    }
    {
        k3_spec s;
        // Eight layers in blocks of 3 take snapshots at layers 0, 3 and 6, so the last block is a
        // short one of two layers and the output mix has four terms.
        s.block = 3;
        s.w_scale = 1.5f;
        s.routed_norm = false;
        s.mla_gate = true;
        s.situ_beta = 1.0f;
        rows.push_back({"block 3, scaled weights, no routed norm", s});
    }
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        const arch_fixture f = k3_file(r.s);
        std::string log;
        arch_model_ptr model = load_k3(f, dir, &log);
        ASSERT_NE(model, nullptr) << log;
        const std::vector<vec> want = ref_logits(r.s, f, TOKENS);
        // The reference is computed once, while each split gets a fresh context so no cache leaks
        // between runs. Single-token batches are shorter than the three values a 4-tap convolution
        // looks back on, so the tails must survive several batches; 3 + 5 tests one handover.
        const std::vector<size_t> splits[3] = {{8}, {3, 5}, {1, 1, 1, 1, 1, 1, 1, 1}};
        for (const auto & split : splits) {
            arch_context_ptr ctx = make_arch_context(model.get());
            ASSERT_NE(ctx, nullptr);
            const auto got = decode_rows(ctx.get(), TOKENS, {}, split, r.s.n_vocab);
            ASSERT_EQ(got.size(), TOKENS.size()) << split.size();
            EXPECT_LT(max_abs_diff(got, want), 5e-4) << split.size();
        }
    }
}

// The mix weights: one row per token summing to 1 over the snapshots and the stream, snapshots
// taken entering layers 0 and 4 (one before layer 4's feed-forward mix, two from it on), equal
// weights 1/(nb + 1) under zero scores; a model without the mixes (one block) computes otherwise.
TEST(ArchKimiK3, ResidualMixWeights) {
    model_dir dir;
    for (bool zero : {false, true}) {
        SCOPED_TRACE(zero ? "zero scores" : "seeded scores");
        k3_spec s;
        s.zero_scores = zero;
        const arch_fixture f = k3_file(s);
        arch_model_ptr model = load_k3(f, dir);
        ASSERT_NE(model, nullptr);
        arch_name_log log;
        // The names with a number belong to a layer and the bare one to the output mix. The list
        // has to be filled before the context is created from the log's options.
        log.watch = {"res_probs-0", "res_probs-3", "res_probs-4", "res_probs-7", "res_probs"};
        arch_context_ptr ctx = make_arch_context(model.get(), log.options());
        ASSERT_NE(ctx, nullptr);
        const auto got = decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, s.n_vocab);
        ASSERT_EQ(got.size(), TOKENS.size());
        // The width is the number of snapshots plus one for the stream. Layer 4 shows 3 because
        // its feed-forward mix comes after the second snapshot; its attention mix would have 2.
        const std::pair<const char *, int64_t> widths[] = {
            {"res_probs-0", 2}, {"res_probs-3", 2}, {"res_probs-4", 3}, {"res_probs-7", 3}, {"res_probs", 3}};
        for (const auto & w : widths) {
            SCOPED_TRACE(w.first);
            ASSERT_EQ(log.shapes.count(w.first), 1u);
            EXPECT_EQ(log.shapes[w.first][0], w.second);
            EXPECT_EQ(log.shapes[w.first][1], (int64_t) TOKENS.size());
            const std::vector<float> & p = log.values[w.first];
            ASSERT_EQ(p.size(), (size_t) (w.second * (int64_t) TOKENS.size()));
            for (size_t t = 0; t < TOKENS.size(); t++) {
                double sum = 0.0;
                for (int64_t i = 0; i < w.second; i++) {
                    // Weights are stored token by token, so row t begins at t times the width.
                    const double v = p[t * (size_t) w.second + (size_t) i];
                    sum += v;
                    if (zero) {
                        EXPECT_NEAR(v, 1.0 / (double) w.second, 1e-6);
                    }
                }
                EXPECT_NEAR(sum, 1.0, 1e-5);
            }
        }
        if (!zero) {
            EXPECT_LT(max_abs_diff(got, ref_logits(s, f, TOKENS)), 5e-4);
            k3_spec one_block = s;   // the same weights read as a single block: no later snapshot
            // Only the reference reads the changed block size; the file and the model stay as they
            // were. A block of 8 leaves just the snapshot at layer 0. The distance must exceed
            // 1e-3, twice the tolerance above, which shows that the match depends on where the
            // snapshots fall.
            one_block.block = 8;
            EXPECT_GT(max_abs_diff(got, ref_logits(one_block, f, TOKENS)), 1e-3);
        }
    }
}

// A gate bound of -5 keeps every decay exponent inside (-5, 0); situ with beta 1 on a zero gate
// gives 0, so layer 0's feed-forward output vanishes.
TEST(ArchKimiK3, BoundedGateAndZeroSitu) {
    model_dir dir;
    k3_spec s;
    s.gate_bound = -5.0f;
    s.situ_beta = 1.0f;
    s.zero_dense_gate = true;
    const arch_fixture f = k3_file(s);
    arch_model_ptr model = load_k3(f, dir);
    ASSERT_NE(model, nullptr);
    EXPECT_FLOAT_EQ(model->hparams.kda_gate_lower_bound, -5.0f);
    arch_name_log log;
    // Layers 0 and 2 are both KDA layers under the default head list, and layer 0 is also the one
    // dense layer, whose gate weights are all zero here.
    log.watch = {"kda_g1-0", "kda_g1-2", "ffn_out-0"};
    arch_context_ptr ctx = make_arch_context(model.get(), log.options());
    ASSERT_NE(ctx, nullptr);
    const auto got = decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, s.n_vocab);
    ASSERT_EQ(got.size(), TOKENS.size());
    EXPECT_LT(max_abs_diff(got, ref_logits(s, f, TOKENS)), 5e-4);
    for (const char * n : {"kda_g1-0", "kda_g1-2"}) {
        const std::vector<float> & g = log.values[n];
        // Looking up a name that was never recorded creates an empty vector, and the loop below
        // would then pass without checking anything. The size check rules that out.
        ASSERT_EQ(g.size(), (size_t) s.d_inner() * TOKENS.size()) << n;
        for (float v : g) {
            EXPECT_GT(v, -5.0f) << n;
            EXPECT_LT(v, 0.0f) << n;
        }
    }
    const std::vector<float> & ffn0 = log.values["ffn_out-0"];
    ASSERT_EQ(ffn0.size(), (size_t) s.n_embd * TOKENS.size());
    for (float v : ffn0) {
        // Exact equality is right here: a zero gate makes the product exactly zero, and a negative
        // zero from a negative up value also compares equal.
        EXPECT_EQ(v, 0.0f);
    }
}

// Output rows are picked after the last mix: two chosen rows equal those rows of a full run.
TEST(ArchKimiK3, OutputRowsAfterLastMix) {
    model_dir dir;
    const k3_spec s;
    const arch_fixture f = k3_file(s);
    arch_model_ptr model = load_k3(f, dir);
    ASSERT_NE(model, nullptr);
    arch_context_ptr full = make_arch_context(model.get());
    ASSERT_NE(full, nullptr);
    const auto all = decode_rows(full.get(), TOKENS, {}, {TOKENS.size()}, s.n_vocab);
    ASSERT_EQ(all.size(), TOKENS.size());
    arch_context_ptr ctx = make_arch_context(model.get());
    ASSERT_NE(ctx, nullptr);
    arch_batch_ptr b(tarn_batch_ext_init(ctx.get()));
    // One row from the middle and the last one, so a mistake in mapping rows to tokens cannot hide
    // behind taking only the final token.
    const std::vector<size_t> picked = {2, 7};
    for (size_t t = 0; t < TOKENS.size(); t++) {
        const int32_t idx = tarn_batch_ext_add_token(b.get(), 0, TOKENS[t]);
        ASSERT_GE(idx, 0);
        const tarn_pos p = (tarn_pos) t;
        ASSERT_TRUE(tarn_batch_ext_set_pos_multi(b.get(), idx, &p));
        tarn_batch_ext_set_output(b.get(), idx, std::find(picked.begin(), picked.end(), t) != picked.end());
    }
    ASSERT_EQ(tarn_process(ctx.get(), 1, b.get()), 0);
    for (size_t k = 0; k < picked.size(); k++) {
        // The index is the token's place in the batch, not its rank among the outputs, hence
        // picked[k] and not k.
        const float * l = tarn_get_logits_ith(ctx.get(), (int32_t) picked[k]);
        ASSERT_NE(l, nullptr);
        const std::vector<std::vector<float>> one = {std::vector<float>(l, l + s.n_vocab)};
        // Compares two runs of the same model, not the model with the reference, so the tolerance
        // can be much tighter than 5e-4.
        EXPECT_LT(max_abs_diff(one, std::vector<std::vector<float>>{all[picked[k]]}), 1e-5) << picked[k];
    }
}

// Files refused at load, each with its reason; 93 layers are the "2.8T.A50B" model.
TEST(ArchKimiK3, LoadRules) {
    model_dir dir;
    struct row {
        const char * name;
        k3_spec s;
        const char * error;
    };
    std::vector<row> rows;
    {
        k3_spec s;
        s.block = 0;
        rows.push_back({"block size 0", s, "Kimi-K3 requires attn_res.block_size"});
    }
    {
        k3_spec s;
        s.latent = 0;
        rows.push_back({"latent width 0", s, "Kimi-K3 requires expert_latent_length"});
    }
    {
        k3_spec s;
        s.situ_beta = 0.0f;
        rows.push_back({"situ beta 0", s, "situ_beta"});
    }
    {
        k3_spec s;
        s.fused_qkv = true;
        rows.push_back({"fused KDA projection", s, "needs separate attn_q, attn_k and attn_v"});
    }
    {
        k3_spec s;
        s.expanded = true;
        rows.push_back({"expanded latent weights for the absorbed head sizes", s, "attn_k_b"});
    }
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        std::string log;
        EXPECT_EQ(load_k3(k3_file(r.s), dir, &log), nullptr);
        // A null model alone could come from any failure; finding the expected text shows the file
        // was refused for the reason under test.
        EXPECT_NE(log.find(r.error), std::string::npos) << log;
    }
    k3_spec s;
    s.kv_heads.clear();
    for (int il = 0; il < 93; il++) {
        // Every fourth layer is latent, which gives 23 latent and 70 KDA layers and ends on KDA
        // layer 92. The other sizes stay tiny, so the type name follows from the layer count
        // without a large file.
        s.kv_heads.push_back(il % 4 == 3 ? 1 : 0);
    }
    std::string log;
    arch_model_ptr m = load_k3(k3_file(s), dir, &log);
    ASSERT_NE(m, nullptr) << log;
    EXPECT_STREQ(tarn_model_type_name(m->type), "2.8T.A50B");
}

namespace {

k3_spec k31_spec() {
    k3_spec s;
    s.k31 = true;
    // The indexer takes its queries from the normed query latent, so a k31 model needs the
    // low-rank form.
    s.n_lora_q = 8;
    return s;
}

}   // namespace

// kimi-k31: a top-k of 2 equals the scalar indexer (its scores and the logits), a top-k beyond
// the cached cells equals attention without selection; types absent make every layer full, and
// [1, 0, 0, 1] on the latent layers reuses the first layer's choice in the next two.
TEST(ArchKimiK31, IndexerAgainstReference) {
    model_dir dir;
    struct row {
        const char * name;
        k3_spec s;
        bool no_selection;   // the reference attends to every key
    };
    std::vector<row> rows;
    rows.push_back({"top-k 2, types absent", k31_spec(), false});
    {
        k3_spec s = k31_spec();
        // Only eight tokens are ever cached, so 64 can leave none of them out.
        s.top_k = 64;
        rows.push_back({"top-k beyond the cells", s, true});
    }
    {
        k3_spec s = k31_spec();
        s.kv_heads = {0, 1, 1, 0, 1, 1, 0, 0};   // latent layers 1, 2, 4, 5
        // The entries at the KDA layers 0, 3, 6 and 7 are only there to fill the array. Layers 2
        // and 4 are shared, and KDA layer 3 between them does not disturb the choice made at layer
        // 1.
        s.idx_types = {1, 1, 0, 1, 0, 1, 1, 1};
        s.mla_gate = true;
        rows.push_back({"types 1, 0, 0, 1 on the latent layers", s, false});
    }
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        const arch_fixture f = k3_file(r.s);
        std::string log;
        arch_model_ptr model = load_k3(f, dir, &log);
        ASSERT_NE(model, nullptr) << log;
        k3_spec plain = r.s;
        // Turning k31 off for the reference makes it skip the indexer and attend to every key,
        // while the file keeps its indexer tensors and the tested model still runs them.
        plain.k31 = !r.no_selection;
        const std::vector<vec> want = ref_logits(plain, f, TOKENS);
        const std::vector<size_t> splits[3] = {{8}, {3, 5}, {1, 1, 1, 1, 1, 1, 1, 1}};
        for (const auto & split : splits) {
            arch_name_log names;
            names.watch = {"indexer_score-1"};
            arch_context_ptr ctx = make_arch_context(model.get(), names.options());
            ASSERT_NE(ctx, nullptr);
            const auto got = decode_rows(ctx.get(), TOKENS, {}, split, r.s.n_vocab);
            ASSERT_EQ(got.size(), TOKENS.size()) << split.size();
            EXPECT_LT(max_abs_diff(got, want), 5e-4) << split.size();
            for (uint32_t il = 0; il < r.s.n_layer(); il++) {
                // Checks every layer both ways: a full latent layer must compute scores, and a KDA
                // or shared layer must not.
                const bool full = !r.s.is_kda(il) && r.s.is_full(il);
                EXPECT_EQ(names.saw("indexer_score-" + std::to_string(il)), full) << il;
            }
            if (split.size() == 1) {   // one micro-batch: the scores of every token at layer 1
                k3_ref ref(plain, f);
                for (int32_t t : TOKENS) {
                    ref.step(t);
                }
                const std::vector<float> & sc = names.values["indexer_score-1"];
                const size_t n_kv = names.shapes["indexer_score-1"][0];
                ASSERT_EQ(sc.size(), n_kv * TOKENS.size());
                // Without selection the reference records no scores, so the loop must not run at
                // all; indexing its empty list would be out of bounds.
                for (size_t t = 0; t < TOKENS.size() && !r.no_selection; t++) {
                    // The quotient is the number of full layers, and layer 1 is the first of them
                    // in every row, so its scores open each token's group. Three full layers give
                    // 24 entries and a step of 3; the typed row has two, giving 16 and a step of
                    // 2.
                    const vec & want_t = ref.scores[t * (ref.scores.size() / TOKENS.size())];
                    // Row t is compared only up to its own token, since the reference has no
                    // scores for later ones. The model's row is n_kv wide and can hold further
                    // cells.
                    for (size_t j = 0; j <= t; j++) {
                        EXPECT_NEAR(sc[t * n_kv + j], want_t[j], 1e-4) << t << " " << j;
                    }
                }
            }
        }
    }
}

// Two streams of 3 tokens in one micro-batch: each stream's tokens are scored against its own
// cache only, so both equal their sequences run alone.
TEST(ArchKimiK31, StreamsScoreTheirOwnCache) {
    model_dir dir;
    const k3_spec s = k31_spec();
    const arch_fixture f = k3_file(s);
    arch_model_ptr model = load_k3(f, dir);
    ASSERT_NE(model, nullptr);
    tarn_context_params p = tarn_context_default_params();
    p.n_ctx = 64;
    p.n_batch = 64;
    // Large enough for all six tokens to share one micro-batch, which is the case under test; the
    // separate, non-unified caches are set below.
    p.n_ubatch = 64;
    p.n_seq_max = 2;
    p.n_threads = 4;
    p.n_threads_batch = 4;
    p.type_k = NABLA_TYPE_F32;
    p.type_v = NABLA_TYPE_F32;
    p.flash_attn_type = TARN_FLASH_ATTN_TYPE_DISABLED;
    p.kv_unified = false;
    arch_context_ptr ctx(tarn_init_from_model(model.get(), p));
    ASSERT_NE(ctx, nullptr);
    // Three tokens are the least that make a top-k of 2 drop a key, so the last token of each
    // stream depends on the selection.
    const std::vector<std::vector<int32_t>> seqs = {{3, 17, 8}, {25, 4, 11}};
    const auto got = feed_seqs(ctx.get(), seqs, 0, 3, s.n_vocab);
    ASSERT_EQ(got.size(), 6u);
    for (size_t q = 0; q < 2; q++) {
        // Rows come back grouped by stream, 0 to 2 for the first and 3 to 5 for the second.
        const std::vector<std::vector<float>> mine(got.begin() + (long) (3 * q), got.begin() + (long) (3 * q + 3));
        EXPECT_LT(max_abs_diff(mine, ref_logits(s, f, seqs[q])), 5e-4) << q;
    }
}

// Files refused at load: no top-k, a first latent layer typed shared, queries without the latent,
// the expanded latent form.
TEST(ArchKimiK31, LoadRules) {
    model_dir dir;
    struct row {
        const char * name;
        k3_spec s;
        const char * error;
    };
    std::vector<row> rows;
    {
        k3_spec s = k31_spec();
        // Also removes the indexer tensors from the file, so no layer counts as full and the first
        // latent layer has nothing to follow. That is why the message speaks of a shared layer.
        s.top_k = 0;
        rows.push_back({"top-k 0", s, "shared indexer layer must follow a full indexer layer"});
    }
    {
        k3_spec s = k31_spec();
        // Layer 0 is typed full but is a KDA layer, so it makes no choice that layer 1 could
        // reuse.
        s.idx_types = {1, 0, 1, 1, 1, 1, 1, 1};   // layer 1 is the first latent layer
        rows.push_back({"first latent layer shared", s, "shared indexer layer must follow a full indexer layer"});
    }
    {
        k3_spec s = k31_spec();
        s.n_lora_q = 0;
        rows.push_back({"no query latent", s, "the indexer queries come from the MLA q latent"});
    }
    {
        k3_spec s = k31_spec();
        s.expanded = true;
        rows.push_back({"expanded latent weights", s, "attn_k_b"});
    }
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        std::string log;
        EXPECT_EQ(load_k3(k3_file(r.s), dir, &log), nullptr);
        EXPECT_NE(log.find(r.error), std::string::npos) << log;
    }
}
