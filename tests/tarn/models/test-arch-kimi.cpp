// Architecture tests of the kimi family: kimi-linear and k2-horizon, one section per architecture
// (or group of them); each section says what it checks and keeps its helpers in a namespace of its
// own.
#include "arch-fixtures/arch-fixture-base.h"
#include "kimi-reference.h"
#include "models/tarn-arch-base.h"
#include "tarn-log-capture.h"
#include "memory/tarn-memory-hybrid.h"
#include "memory/tarn-memory-recurrent.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace tarn_test;

// kimi-linear: two KDA layers beside one rope-less latent-attention layer against a double-precision
// reference (one micro-batch, token by token, two sequences at once), the convolution tails left in
// the state slots, the kernel and decay-factor shape fallbacks, fused against separate projections,
// normalised expert weights, and the load refusals.
namespace kimi_linear_tests {

namespace {

// One spec drives three things that must agree: the header keys and weight shapes written by
// kimi_file, and the sizes kimi_ref calculates with. The defaults are tiny but keep the widths
// distinct where a mix-up could hide, for example a latent-layer key head of 16 (8 unrotated plus
// 8 more) against a value head of 12.
struct kimi_spec {
    uint32_t n_embd = 32;
    uint32_t n_head = 2;
    uint32_t kda = 16;   // KDA head size
    uint32_t d_conv = 4;
    uint32_t n_lora_kv = 16;
    uint32_t n_rot = 8;
    uint32_t nope = 8;
    uint32_t v_mla = 12;
    uint32_t n_vocab = 32;
    uint32_t n_ff = 48;
    uint32_t n_expert = 4;
    uint32_t n_expert_used = 2;
    uint32_t n_ff_exp = 16;
    float scale = 0.0f;                      // "expert_weights_scale" written when nonzero
    // The length of this list is also the layer count, and the list goes into the header
    // unchanged. With the default {0, 1, 0} the file has three layers, of which layer 1 is the
    // latent-attention one.
    std::vector<int> kv_heads = {0, 1, 0};   // 0: KDA layer
    bool fused_qkv = false;
    bool conv_3d = false;   // kernels {d_conv, 1, d_inner}
    bool a_2d = false;      // decay factors {1, n_head}
    bool shared = true;
    float eps = 1e-5f;
    // Names are matched in full, layer prefix included. A skipped weight is missing from the
    // reference's map as well, so it suits load tests, not numeric ones. The q/k/v projections of
    // KDA layers are written without going through this filter.
    std::set<std::string> skip;   // weights left out of the file
    bool lora_q = false;          // the latent layer's queries in the query-LoRA form
    bool expanded = false;        // the latent layer carries "attn_kv_b" instead of "attn_k_b"/"attn_v_b"

    uint32_t n_layer() const { return (uint32_t) kv_heads.size(); }
    uint32_t d_inner() const { return n_head * kda; }
    // A latent-layer key head is an unrotated part followed by the n_rot part, 8 + 8 = 16 by
    // default. The query projection has to produce this width for each head.
    uint32_t k_mla() const { return nope + n_rot; }
    bool is_kda(uint32_t il) const { return kv_heads[il] == 0; }
};

// Builds the file in the writer and, beside it, the map of named weights that the reference reads.
// The two must hold the same numbers, otherwise a logit comparison says nothing about the model.
// Layer kinds, optional forms and left-out weights all follow the spec.
arch_fixture kimi_file(const kimi_spec & s) {
    arch_fixture f;
    nabf_writer & w = f.w;
    const std::string a = "kimi-linear";
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 256);
    w.add_u32(a + ".embedding_length", s.n_embd);
    w.add_u32(a + ".block_count", s.n_layer());
    w.add_u32(a + ".attention.head_count", s.n_head);
    w.add_arr(a + ".attention.head_count_kv", std::vector<int32_t>(s.kv_heads.begin(), s.kv_heads.end()));
    // The plain length keys describe the latent split, 16 + 8 = 24 for keys and 16 for values. The
    // real head sizes of the latent layer go in the "_mla" keys below, 16 and 12 by default.
    w.add_u32(a + ".attention.key_length", s.n_lora_kv + s.n_rot);
    w.add_u32(a + ".attention.value_length", s.n_lora_kv);
    w.add_u32(a + ".attention.key_length_mla", s.k_mla());
    w.add_u32(a + ".attention.value_length_mla", s.v_mla);
    w.add_u32(a + ".rope.dimension_count", s.n_rot);
    w.add_u32(a + ".feed_forward_length", s.n_ff);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", s.eps);
    w.add_u32(a + ".attention.kv_lora_rank", s.n_lora_kv);
    w.add_u32(a + ".ssm.conv_kernel", s.d_conv);
    w.add_u32(a + ".kda.head_dim", s.kda);
    w.add_u32(a + ".expert_count", s.n_expert);
    w.add_u32(a + ".expert_used_count", s.n_expert_used);
    w.add_u32(a + ".expert_feed_forward_length", s.n_ff_exp);
    w.add_u32(a + ".expert_shared_count", 1);
    // Has to match the il == 0 branch further down, which writes a plain feed-forward triple for
    // the first layer, and the same choice in kimi_ref::step. Changing one alone makes the file
    // and the reference disagree.
    w.add_u32(a + ".leading_dense_block_count", 1);
    w.add_u32(a + ".expert_gating_func", 2);   // sigmoid
    if (s.scale != 0.0f) {
        w.add_f32(a + ".expert_weights_scale", s.scale);
    }
    add_test_vocab(w, s.n_vocab);

    const int64_t E = s.n_embd, DI = s.d_inner(), K = s.kda, H = s.n_head, L = s.n_lora_kv;
    auto add = [&](const std::string & name, std::vector<int64_t> ne, float scale, float offset, uint32_t seed) {
        if (s.skip.count(name) == 0) {
            add_arch_weight(f, name, ne, scale, offset, seed);
        }
    };
    auto mat = [&](const std::string & name, std::vector<int64_t> ne, uint32_t seed) {
        // Scaling by one over the root of the input width keeps a product's size roughly
        // independent of that width. For 32 inputs the scale is about 0.177, for 8 inputs about
        // 0.354.
        add(name, ne, 1.0f / std::sqrt((float) ne[0]), 0.0f, seed);
    };
    // Norm weights are centred on 1 rather than 0, so they vary the normalised values without
    // wiping them out, while a graph that forgot to apply them would still give different logits.
    auto norm = [&](const std::string & name, int64_t n, uint32_t seed) { add(name, {n}, 0.25f, 1.0f, seed); };
    add("token_embd.weight", {E, s.n_vocab}, 1.0f, 0.0f, 1);
    norm("output_norm.weight", E, 2);
    mat("output.weight", {E, s.n_vocab}, 3);
    for (uint32_t il = 0; il < s.n_layer(); il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        // Each layer starts its seeds 53 further on, at 100, 153 and 206 for three layers, so a
        // given weight gets a different seed in each layer and layers swapped by mistake would
        // show in the logits.
        const uint32_t b = 100 + 53 * il;
        norm(p + "attn_norm.weight", E, b);
        if (s.is_kda(il)) {
            for (const char * c : {"q", "k", "v"}) {
                const std::string n = p + "ssm_conv1d_" + c + ".weight";
                // Both shapes hold the same d_conv * d_inner numbers in the same order and use the
                // same seed, so the 3-d and 4-d files differ in the declared dimensions alone.
                const std::vector<int64_t> ne =
                    s.conv_3d ? std::vector<int64_t>{s.d_conv, 1, DI} : std::vector<int64_t>{s.d_conv, 1, DI, 1};
                // The letter itself picks the seed: 'k' gives b + 1, 'q' gives b + 7 and 'v' gives
                // b + 12, so the three kernels differ.
                add(n, ne, 0.5f, 0.0f, b + 1 + (uint32_t) (c[0] - 'k'));
            }
            // the projections' values are the same in both forms
            std::vector<float> fused;
            // The values are drawn here by hand instead of through add, because one draw has to
            // serve both the separate and the fused form. The order q, k, v is also the row order
            // inside the fused matrix and must stay as it is.
            for (const char * c : {"q", "k", "v"}) {
                std::mt19937 rng(b + 10 + (uint32_t) c[0]);
                std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
                std::vector<float> v((size_t) (E * DI));
                for (float & x : v) {
                    x = dist(rng) / std::sqrt((float) E);
                }
                const std::string n = p + "attn_" + c + ".weight";
                if (!s.fused_qkv) {
                    f.w.add_tensor_f32(n, {E, DI}, v);
                }
                // This copy must come before the move below, which empties v. The separate name is
                // stored in the map in either form, so the reference reads "attn_q", "attn_k" and
                // "attn_v" even when the file carries just the fused tensor.
                fused.insert(fused.end(), v.begin(), v.end());
                f.weights[n] = std::move(v);
            }
            if (s.fused_qkv) {
                // Three blocks of d_inner rows stacked along the second dimension: with d_inner
                // 32, rows 0-31 are q, 32-63 are k and 64-95 are v.
                f.w.add_tensor_f32(p + "attn_qkv.weight", {E, 3 * DI}, fused);
            }
            mat(p + "ssm_f_a.weight", {E, K}, b + 4);
            mat(p + "ssm_f_b.weight", {K, DI}, b + 5);
            mat(p + "ssm_beta.weight", {E, H}, b + 6);
            add(p + "ssm_a", s.a_2d ? std::vector<int64_t>{1, H} : std::vector<int64_t>{1, H, 1, 1}, 0.5f, -1.0f,
                b + 7);
            add(p + "ssm_dt.bias", {DI}, 0.5f, 0.0f, b + 8);
            mat(p + "ssm_g_a.weight", {E, K}, b + 9);
            mat(p + "ssm_g_b.weight", {K, DI}, b + 10);
            norm(p + "ssm_norm.weight", K, b + 11);
            mat(p + "attn_output.weight", {DI, E}, b + 12);
        } else {
            norm(p + "attn_kv_a_norm.weight", L, b + 1);
            // This form writes a rank-8 pair and its norm in place of "attn_q.weight". The
            // reference has no path for it, so it is of use for the load test alone.
            if (s.lora_q) {
                norm(p + "attn_q_a_norm.weight", 8, b + 40);
                mat(p + "attn_q_a.weight", {E, 8}, b + 41);
                mat(p + "attn_q_b.weight", {8, H * s.k_mla()}, b + 42);
            } else {
                mat(p + "attn_q.weight", {E, H * s.k_mla()}, b + 2);
            }
            mat(p + "attn_kv_a_mqa.weight", {E, L + s.n_rot}, b + 3);
            if (s.expanded) {
                mat(p + "attn_kv_b.weight", {L, H * (s.nope + s.v_mla)}, b + 43);
            } else {
                // The two per-head expansions lie opposite ways round: "attn_k_b" has the
                // unrotated head width first and the latent width second, "attn_v_b" the latent
                // width first. The third dimension is the head in both.
                mat(p + "attn_k_b.weight", {s.nope, L, H}, b + 4);
                mat(p + "attn_v_b.weight", {L, s.v_mla, H}, b + 5);
            }
            mat(p + "attn_output.weight", {H * s.v_mla, E}, b + 6);
        }
        norm(p + "ffn_norm.weight", E, b + 20);
        const int64_t F = s.n_ff_exp, X = s.n_expert;
        if (il == 0) {
            mat(p + "ffn_gate.weight", {E, s.n_ff}, b + 21);
            mat(p + "ffn_down.weight", {s.n_ff, E}, b + 22);
            mat(p + "ffn_up.weight", {E, s.n_ff}, b + 23);
            continue;
        }
        // Twice the scale that mat would use, which spreads the router logits further apart and
        // makes the choice of experts less of a near tie that float rounding could flip.
        add(p + "ffn_gate_inp.weight", {E, X}, 2.0f / std::sqrt((float) E), 0.0f, b + 24);
        mat(p + "ffn_gate_exps.weight", {E, F, X}, b + 25);
        mat(p + "ffn_down_exps.weight", {F, E, X}, b + 26);
        mat(p + "ffn_up_exps.weight", {E, F, X}, b + 27);
        if (s.shared) {
            mat(p + "ffn_gate_shexp.weight", {E, F}, b + 28);
            mat(p + "ffn_down_shexp.weight", {F, E}, b + 29);
            mat(p + "ffn_up_shexp.weight", {E, F}, b + 30);
        }
        add(p + "exp_probs_b.bias", {X}, 0.2f, 0.0f, b + 31);
    }
    return f;
}

// ---- double-precision reference ----

using namespace kimi_hybrid_ref;

double silu(double v) { return v * sigmoid(v); }

// Gated feed-forward: down(silu(gate x) * up x). The offsets count floats into a weight that may
// stack several experts. Gate and up have the same shape and so share one offset, while down has
// its own; single blocks pass 0 for both. The result is as wide as x.
vec swiglu(const std::vector<float> & g, const std::vector<float> & u, const std::vector<float> & d, size_t at_gu,
           size_t at_d, size_t n_ff, const vec & x) {
    vec a = mv(g, at_gu, n_ff, x);
    const vec b = mv(u, at_gu, n_ff, x);
    for (size_t i = 0; i < n_ff; i++) {
        a[i] = silu(a[i]) * b[i];
    }
    return mv(d, at_d, x.size(), a);
}

// What a sequence keeps per layer.
struct kimi_seq {
    std::vector<std::vector<vec>> tails;   // [layer][block q/k/v * d_inner + c]: last d_conv - 1 inputs
    // One n_head * kda * kda block per layer, 2 * 16 * 16 = 512 numbers by default. It is given to
    // latent layers too, where it stays zero, so that the layer index works without translation.
    std::vector<vec> S;                    // [layer]: per head [value j][key c]
    // Grows by one entry per token in latent layers and stays empty in KDA layers. It must stay in
    // step with pe below, since entry t of both belongs to the same token.
    std::vector<std::vector<vec>> lat;     // [layer]: cached normalised latents
    std::vector<std::vector<vec>> pe;      // [layer]: cached unrotated key parts
};

// Calculates the logits of one token at a time in double precision. The weights and sizes are held
// by reference, so spec and fixture must outlive it. All that changes between tokens lives in the
// kimi_seq passed in, so one kimi_ref can serve several sequences. Call init on a state before its
// first step.
struct kimi_ref {
    const kimi_spec & s;
    const arch_fixture & f;

    const std::vector<float> & at(const std::string & n) const { return f.at(n); }

    // Puts a state at the start of a sequence: zero convolution tails (3 * 32 = 96 channels of 3
    // past inputs by default), zero S and empty caches. The layer methods index these vectors by
    // layer without a check, so a state that skipped init would be read out of bounds.
    void init(kimi_seq & q) const {
        q.tails.assign(s.n_layer(), std::vector<vec>(3 * s.d_inner(), vec(s.d_conv - 1, 0.0)));
        q.S.assign(s.n_layer(), vec((size_t) s.n_head * s.kda * s.kda, 0.0));
        q.lat.assign(s.n_layer(), {});
        q.pe.assign(s.n_layer(), {});
    }

    vec kda(uint32_t il, const vec & x, kimi_seq & st) const {
        const std::string p = "blk." + std::to_string(il) + ".";
        // The low-rank product g_b(g_a x) goes from n_embd through kda to d_inner, 32 to 16 to 32.
        // It is worked out here and handed over finished, while kda_layer reads its other weights
        // from the fixture by prefix.
        const vec g2 = mv(at(p + "ssm_g_b.weight"), 0, s.d_inner(), mv(at(p + "ssm_g_a.weight"), 0, s.kda, x));
        return kda_layer(f, p, {s.n_embd, s.n_head, s.kda, s.d_conv, s.eps, INFINITY}, st.tails[il], st.S[il], x, g2);
    }

    // Projects the token to a latent and a key part, adds both to the sequence's caches, then
    // attends over everything cached so far. No position is passed on, in line with a layer that
    // uses no rope.
    vec mla(uint32_t il, const vec & x, kimi_seq & st) const {
        const std::string p = "blk." + std::to_string(il) + ".";
        const size_t H = s.n_head, KM = s.k_mla(), NP = s.nope, R = s.n_rot, L = s.n_lora_kv, V = s.v_mla;
        const vec q = mv(at(p + "attn_q.weight"), 0, H * KM, x);
        const vec kv = mv(at(p + "attn_kv_a_mqa.weight"), 0, L + R, x);
        // The push comes before the attention call so that a token can attend to itself: at the
        // third token the cache holds three entries. The first L numbers of kv are normalised
        // before caching, the remaining R are stored as they are.
        st.lat[il].push_back(
            ref_rms_norm(vec(kv.begin(), kv.begin() + (long) L), at(p + "attn_kv_a_norm.weight"), s.eps));
        st.pe[il].emplace_back(kv.begin() + (long) L, kv.end());
        const vec out = latent_attention(f, p, {H, KM, NP, R, L, V}, q, st.lat[il], st.pe[il]);
        return mv(at(p + "attn_output.weight"), 0, s.n_embd, out);
    }

    // Experts are chosen by probability plus bias but weighted by probability alone. With
    // probabilities 0.6, 0.5, 0.4, 0.3 and biases 0, -0.2, 0.05, 0 the scores are 0.6, 0.3, 0.45,
    // 0.3, so experts 0 and 2 run. Their probabilities sum to 1, giving weights 0.6 and 0.4, or
    // 1.5 and 1 with a scale of 2.5.
    vec moe(uint32_t il, const vec & x) const {
        const std::string p = "blk." + std::to_string(il) + ".";
        const size_t E = s.n_embd, F = s.n_ff_exp, X = s.n_expert;
        const vec logits = mv(at(p + "ffn_gate_inp.weight"), 0, X, x);
        vec prob(X), sel(X);
        for (size_t e = 0; e < X; e++) {
            prob[e] = sigmoid(logits[e]);
            sel[e] = prob[e] + at(p + "exp_probs_b.bias")[e];
        }
        std::vector<size_t> order(X);
        std::iota(order.begin(), order.end(), 0);
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sel[a] > sel[b]; });
        double wsum = 0.0;
        for (size_t i = 0; i < s.n_expert_used; i++) {
            wsum += prob[order[i]];
        }
        // The sum starts from the shared expert, which gets no routing weight and is not touched
        // by the scale. This reads the shared weights unconditionally, so a spec with shared =
        // false cannot be run through the reference.
        vec out = swiglu(at(p + "ffn_gate_shexp.weight"), at(p + "ffn_up_shexp.weight"),
                         at(p + "ffn_down_shexp.weight"), 0, 0, F, x);
        for (size_t i = 0; i < s.n_expert_used; i++) {
            const size_t e = order[i];
            // Divided by the sum over the chosen experts, not over all of them, and scaled
            // afterwards. Scaling before the division would cancel out.
            double w = prob[e] / wsum;
            if (s.scale != 0.0f) {
                w *= s.scale;
            }
            // Experts lie one after another, each taking E * F floats, so with E 32 and F 16
            // expert 2 starts at float 1024 in all three weights.
            const vec y = swiglu(at(p + "ffn_gate_exps.weight"), at(p + "ffn_up_exps.weight"),
                                 at(p + "ffn_down_exps.weight"), e * E * F, e * F * E, F, x);
            for (size_t c = 0; c < E; c++) {
                out[c] += w * y[c];
            }
        }
        return out;
    }

    // Runs one token through all layers and returns its logits. Tokens of a sequence must be
    // passed in order with the same state, because each call advances the tails, S and the caches.
    // Each half of a layer normalises its input and adds its result back onto x.
    vec step(int32_t tok, kimi_seq & st) const {
        const size_t E = s.n_embd;
        const std::vector<float> & te = at("token_embd.weight");
        vec x(te.begin() + (long) tok * E, te.begin() + (long) (tok + 1) * E);
        for (uint32_t il = 0; il < s.n_layer(); il++) {
            const std::string p = "blk." + std::to_string(il) + ".";
            const vec xn = ref_rms_norm(x, at(p + "attn_norm.weight"), s.eps);
            const vec o = s.is_kda(il) ? kda(il, xn, st) : mla(il, xn, st);
            for (size_t c = 0; c < E; c++) {
                x[c] += o[c];
            }
            const vec h = ref_rms_norm(x, at(p + "ffn_norm.weight"), s.eps);
            const vec ff = il == 0 ? swiglu(at(p + "ffn_gate.weight"), at(p + "ffn_up.weight"),
                                            at(p + "ffn_down.weight"), 0, 0, s.n_ff, h)
                                   : moe(il, h);
            for (size_t c = 0; c < E; c++) {
                x[c] += ff[c];
            }
        }
        return ref_matvec(at("output.weight"), ref_rms_norm(x, at("output_norm.weight"), s.eps));
    }
};

// The 64-token micro-batch is larger than anything these tests decode in one go, so a multi-token
// batch is not split. Full-float cache types keep storage rounding out of the comparison with the
// reference.
arch_context_ptr make_kimi_context(tarn_model * model, uint32_t n_seq) {
    tarn_context_params p = tarn_context_default_params();
    p.n_ctx = 64;
    p.n_batch = 64;
    p.n_ubatch = 64;
    p.n_seq_max = n_seq;
    p.n_threads = 4;
    p.n_threads_batch = 4;
    p.type_k = NABLA_TYPE_F32;
    p.type_v = NABLA_TYPE_F32;
    p.flash_attn_type = TARN_FLASH_ATTN_TYPE_DISABLED;
    return arch_context_ptr(tarn_init_from_model(model, p));
}

// Ids must stay below n_vocab (32), as the reference uses them directly as embedding rows. Five
// tokens per sequence is the most a test may ask for. That is longer than the convolution kernel
// of 4, so the last tokens no longer see any of the zero-filled start.
const std::vector<std::vector<int32_t>> SEQS = {{3, 17, 8, 30, 1}, {25, 4, 11, 4, 19}};

// Starts from a fresh state on each call and returns one logit row per token for the first n
// tokens of the chosen sequence. The state is dropped at the end, so a test that needs the tails
// has to step the reference itself.
std::vector<std::vector<double>> ref_rows(const kimi_spec & s, const arch_fixture & f, size_t seq, size_t n) {
    const kimi_ref ref{s, f};
    kimi_seq st;
    ref.init(st);
    std::vector<std::vector<double>> out;
    for (size_t t = 0; t < n; t++) {
        out.push_back(ref.step(SEQS[seq][t], st));
    }
    return out;
}

}   // namespace

// One micro-batch of 5 tokens, the same tokens one at a time, and two sequences of 3 tokens at
// once all equal the reference; afterwards the convolution tails hold each sequence's last
// d_conv - 1 inputs in its slot.
TEST(ArchKimiLinear, AgainstReferenceBatchesAndTails) {
    const kimi_spec s;
    const arch_fixture f = kimi_file(s);
    model_dir dir;
    tarn_log_capture quiet;
    arch_model_ptr model = load_arch_fixture(f, dir, "kimi");
    std::string log;
    // The lines are joined before the assertion so that a failed load prints the loader's own
    // words, which the capture would otherwise hide.
    for (const std::string & l : quiet.lines()) {
        log += l;
    }
    ASSERT_NE(model, nullptr) << log;
    {
        // Each way of feeding gets a new context from the same model, so no cache or recurrent
        // state left by one run can leak into the next. The bound of 2e-4 leaves room for float
        // arithmetic against double.
        arch_context_ptr ctx = make_kimi_context(model.get(), 1);
        ASSERT_NE(ctx, nullptr);
        EXPECT_LT(max_abs_diff(feed_seqs(ctx.get(), {SEQS[0]}, 0, 5, s.n_vocab), ref_rows(s, f, 0, 5)), 2e-4);
    }
    {
        arch_context_ptr ctx = make_kimi_context(model.get(), 1);
        ASSERT_NE(ctx, nullptr);
        std::vector<std::vector<float>> rows;
        for (size_t t = 0; t < 5; t++) {
            // Decodes the single token t on top of the state left by earlier calls. This exercises
            // the carried tails and recurrent state, which the one-batch run above does not need
            // between decodes.
            const auto r = feed_seqs(ctx.get(), {SEQS[0]}, t, t + 1, s.n_vocab);
            ASSERT_EQ(r.size(), 1u);
            rows.push_back(r[0]);
        }
        EXPECT_LT(max_abs_diff(rows, ref_rows(s, f, 0, 5)), 2e-4);
    }
    {
        // only the last token an output: the last layer keeps that row alone
        arch_context_ptr ctx = make_kimi_context(model.get(), 1);
        ASSERT_NE(ctx, nullptr);
        arch_batch_ptr b(tarn_batch_ext_init(ctx.get()));
        for (size_t i = 0; i < 5; i++) {
            const int32_t idx = tarn_batch_ext_add_token(b.get(), 0, SEQS[0][i]);
            const tarn_pos p = (tarn_pos) i;
            tarn_batch_ext_set_pos_multi(b.get(), idx, &p);
            tarn_batch_ext_set_output(b.get(), idx, i == 4);
        }
        ASSERT_EQ(tarn_process(ctx.get(), 1, b.get()), 0);
        // The index is the token's place in the batch, not a count of outputs: 4 is asked for
        // although there is just one output row.
        const float * row = tarn_get_logits_ith(ctx.get(), 4);
        ASSERT_NE(row, nullptr);
        const std::vector<std::vector<float>> last = {std::vector<float>(row, row + s.n_vocab)};
        EXPECT_LT(max_abs_diff(last, {ref_rows(s, f, 0, 5).back()}), 2e-4);
    }
    arch_context_ptr ctx = make_kimi_context(model.get(), 2);
    ASSERT_NE(ctx, nullptr);
    // Rows come back grouped by sequence, rows 0-2 for the first and 3-5 for the second. The
    // slices below rely on that order. Comparing each with a reference run of its own shows that
    // the sequences do not mix.
    const auto got = feed_seqs(ctx.get(), SEQS, 0, 3, s.n_vocab);
    ASSERT_EQ(got.size(), 6u);
    for (size_t seq = 0; seq < 2; seq++) {
        const std::vector<std::vector<float>> mine(got.begin() + (long) (3 * seq), got.begin() + (long) (3 * seq + 3));
        EXPECT_LT(max_abs_diff(mine, ref_rows(s, f, seq, 3)), 2e-4) << seq;
    }
    // A model with both layer kinds needs a recurrent memory for the KDA layers beside an
    // attention cache for the latent one. The cast fails, and the test stops, if the context was
    // given another kind of memory.
    auto * hyb = dynamic_cast<tarn_memory_hybrid *>(tarn_get_memory(ctx.get()));
    ASSERT_NE(hyb, nullptr);
    tarn_memory_recurrent * rec = hyb->get_mem_recr();
    ASSERT_NE(rec, nullptr);
    const size_t L = s.d_conv - 1, DI = s.d_inner();
    for (uint32_t il = 0; il < s.n_layer(); il++) {
        if (!s.is_kda(il)) {
            continue;
        }
        const struct nabla_tensor * r = rec->get_r_l((int32_t) il);
        // Reads the layer's whole tensor, all slots included, into floats. The buffer holds
        // nelements floats while the read asks for nbytes, so this depends on the tensor being
        // stored as 32-bit floats.
        std::vector<float> v((size_t) nabla_nelements(r));
        nabla_backend_tensor_get(r, v.data(), 0, nabla_nbytes(r));
        for (size_t seq = 0; seq < 2; seq++) {
            // The reference is stepped again over the same three tokens, because what is wanted
            // here is the state it ends in, not its logits.
            const kimi_ref ref{s, f};
            kimi_seq st;
            ref.init(st);
            for (size_t t = 0; t < 3; t++) {
                ref.step(SEQS[seq][t], st);
            }
            double m = 0.0;
            for (size_t b = 0; b < 3; b++) {
                for (size_t c = 0; c < DI; c++) {
                    for (size_t k = 0; k < L; k++) {
                        // The index runs from slot to q/k/v block to channel to time step, oldest
                        // first as in the reference. With 3 steps and 32 channels a slot takes 288
                        // floats, so slot 1, block 2, channel 5, step 1 is 288 + 192 + 15 + 1 =
                        // 496. Sequence ids serve directly as slot numbers here.
                        const float got_v = v[seq * 3 * L * DI + b * L * DI + c * L + k];
                        m = std::max(m, std::fabs(got_v - st.tails[il][b * DI + c][k]));
                    }
                }
            }
            EXPECT_LT(m, 1e-4) << "layer " << il << " slot " << seq;
        }
    }
}

// File variants that must compute the same: 3-d kernels and 2-d decay factors, one fused q/k/v
// projection, and an expert weight scale (weights still normalised first).
TEST(ArchKimiLinear, FileVariants) {
    model_dir dir;
    tarn_log_capture quiet;
    const kimi_spec base;
    const arch_fixture fb = kimi_file(base);
    arch_model_ptr mb = load_arch_fixture(fb, dir, "kimi-base");
    ASSERT_NE(mb, nullptr);
    arch_context_ptr cb = make_kimi_context(mb.get(), 1);
    ASSERT_NE(cb, nullptr);
    const auto want = feed_seqs(cb.get(), {SEQS[1]}, 0, 5, base.n_vocab);
    ASSERT_EQ(want.size(), 5u);
    struct row {
        const char * name;
        kimi_spec s;
        // False for rows whose arithmetic really differs from the base file; those are held to the
        // reference alone.
        bool same;   // equals the base file's logits
    };
    std::vector<row> rows;
    {
        kimi_spec s;
        s.conv_3d = true;
        s.a_2d = true;
        rows.push_back({"3d-kernels-2d-a", s, true});
        s = kimi_spec();
        s.fused_qkv = true;
        rows.push_back({"fused-qkv", s, true});
        s = kimi_spec();
        s.scale = 2.5f;
        rows.push_back({"scale-2.5", s, false});
        // The spec is not reset before this row, so it keeps the 2.5 scale and moves the latent
        // layer to the end, after two KDA layers.
        s.kv_heads = {0, 0, 1};
        rows.push_back({"mla-last", s, false});
    }
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        const arch_fixture f = kimi_file(r.s);
        arch_model_ptr m = load_arch_fixture(f, dir, r.name);
        ASSERT_NE(m, nullptr);
        arch_context_ptr c = make_kimi_context(m.get(), 1);
        ASSERT_NE(c, nullptr);
        const auto got = feed_seqs(c.get(), {SEQS[1]}, 0, 5, r.s.n_vocab);
        ASSERT_EQ(got.size(), 5u);
        if (r.same) {
            // Much tighter than the reference bound, since both sides run in the same float
            // arithmetic on the same weight values and should agree almost exactly.
            EXPECT_LT(max_abs_diff(got, want), 1e-6);
        }
        EXPECT_LT(max_abs_diff(got, ref_rows(r.s, f, 1, 5)), 2e-4);
    }
}

// Files the graph could not serve are refused at load: without shared experts or the expert
// selection bias, in the query-LoRA form (no "attn_q"), or with expanded latent weights for head
// sizes that select the absorbed form.
TEST(ArchKimiLinear, LoadRefusals) {
    model_dir dir;
    struct row {
        const char * name;
        kimi_spec s;
        const char * missing;   // the weight the loader reports
    };
    std::vector<row> rows;
    kimi_spec s;
    s.shared = false;
    rows.push_back({"no-shared-experts", s, "blk.1.ffn_gate_shexp.weight"});
    s = kimi_spec();
    // Just layer 2 loses its bias while layer 1 keeps it, which shows that the check covers each
    // expert layer and not merely the first.
    s.skip = {"blk.2.exp_probs_b.bias"};
    rows.push_back({"no-selection-bias", s, "blk.2.exp_probs_b.bias"});
    s = kimi_spec();
    s.lora_q = true;
    rows.push_back({"query-lora", s, "blk.1.attn_q.weight"});
    s = kimi_spec();
    s.expanded = true;
    rows.push_back({"expanded-latent", s, "blk.1.attn_k_b.weight"});
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        // A new capture per row, so that the search below sees this load's lines and cannot be
        // satisfied by the message of an earlier row.
        tarn_log_capture log;
        EXPECT_EQ(load_arch_fixture(kimi_file(r.s), dir, r.name), nullptr);
        std::string text;
        for (const std::string & l : log.lines()) {
            text += l;
        }
        EXPECT_NE(text.find(r.missing), std::string::npos) << text;
    }
}

// 27 layers are the "48B.A3B" model; other layer counts have no size label.
TEST(ArchKimiLinear, SizeLabel) {
    for (uint32_t n : {27u, 3u}) {
        kimi_spec s;
        s.kv_heads.assign(n, 0);
        // Keeps one latent layer among the KDA ones, so the file still has both kinds at either
        // length. This needs n to be at least 2.
        s.kv_heads[1] = 1;
        model_dir dir;
        tarn_log_capture quiet;
        arch_model_ptr model = load_arch_fixture(kimi_file(s), dir, "kimi-" + std::to_string(n));
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->type_name(), n == 27 ? "48B.A3B" : "?B");
    }
}

}   // namespace kimi_linear_tests

// k2-horizon against a scalar reference: grouped RMS norms, per-head Q/K norms, the base-2
// softplus output gate, dense and expert blocks, and the value router (softmax or sigmoid, k 1 or
// 2, normalised or scaled weights, a choice-only bias); every model also token by token. Load
// rules: the value-expert checks, the group count, the router's gating and the size labels.
namespace k2_horizon_tests {

namespace {

// All ids are below the vocabulary size of 32. The length of 8 is fixed into the splits of
// run_splits, so the two have to change together.
const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 17, 13, 2};

// Describes one test file for the key writer, the weight writer and the reference alike. Several
// numbers use 0 for "leave the key out", which lets a row test the loader's default; n_groups and
// eff_gating turn such a 0 into the value the reference then uses.
struct k2_spec {
    uint32_t n_embd = 32;
    uint32_t n_layer = 3;
    uint32_t n_head = 4;
    uint32_t n_head_kv = 2;
    uint32_t head_dim = 8;
    uint32_t n_ff = 24;
    uint32_t n_vocab = 32;
    float eps = 1e-5f;
    uint32_t groups = 0;   // 0: key absent
    bool qk_norm = true;
    bool gate = false;
    bool tied = false;
    // experts (n_expert 0: dense file)
    uint32_t n_expert = 0;
    uint32_t n_expert_used = 2;
    uint32_t n_ff_exp = 16;
    uint32_t dense_lead = 1;
    uint32_t n_shared = 0;
    uint32_t gating = 0;   // 0: key absent (sigmoid)
    bool norm_w = false;
    float w_scale = 0.0f;
    bool probs_b = false;
    // value router
    uint32_t n_vexp = 0;
    uint32_t n_vexp_used = 0;
    bool v_bias = false;
    float bias_size = 0.1f;   // range of the choice biases
    bool write_ff_exp = true;
    bool bias_in_weights = false;   // reference only: a wrong model adding the biases to the weights too

    bool is_moe(uint32_t il) const { return n_expert > 0 && il >= dense_lead; }
    // Value routing needs an expert layer, so with dense_lead 1 layer 0 keeps a plain
    // "attn_v.weight" and layers 1 and 2 get the router. A dense file has no value router even if
    // n_vexp is set.
    bool is_vexp(uint32_t il) const { return is_moe(il) && n_vexp > 0; }
    uint32_t n_groups() const { return groups == 0 ? 1 : groups; }
    uint32_t eff_gating() const { return gating == 0 ? 2 : gating; }
};

std::string blk(uint32_t il, const char * t) { return "blk." + std::to_string(il) + "." + t; }

void add_keys(nabf_writer & w, const k2_spec & s) {
    const std::string a = "k2-horizon";
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 256);
    w.add_u32(a + ".embedding_length", s.n_embd);
    w.add_u32(a + ".block_count", s.n_layer);
    w.add_u32(a + ".attention.head_count", s.n_head);
    w.add_u32(a + ".attention.head_count_kv", s.n_head_kv);
    w.add_u32(a + ".attention.key_length", s.head_dim);
    w.add_u32(a + ".attention.value_length", s.head_dim);
    w.add_u32(a + ".feed_forward_length", s.n_ff);
    w.add_f32(a + ".rope.freq_base", 10000.0f);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", s.eps);
    if (s.groups != 0) {
        w.add_u32(a + ".attention.group_norm_groups", s.groups);
    }
    if (s.n_expert != 0) {
        w.add_u32(a + ".expert_count", s.n_expert);
        w.add_u32(a + ".expert_used_count", s.n_expert_used);
        if (s.write_ff_exp) {
            w.add_u32(a + ".expert_feed_forward_length", s.n_ff_exp);
        }
        w.add_u32(a + ".leading_dense_block_count", s.dense_lead);
        if (s.n_shared != 0) {
            w.add_u32(a + ".expert_shared_count", s.n_shared);
        }
        if (s.gating != 0) {
            w.add_u32(a + ".expert_gating_func", s.gating);
        }
        w.add_bool(a + ".expert_weights_norm", s.norm_w);
        if (s.w_scale != 0.0f) {
            w.add_f32(a + ".expert_weights_scale", s.w_scale);
        }
    }
    // Either count being nonzero writes both keys. That makes contradictory files possible, such
    // as 0 value experts with 1 used, which the load tests depend on.
    if (s.n_vexp != 0 || s.n_vexp_used != 0) {
        w.add_u32(a + ".attention.value_expert_count", s.n_vexp);
        w.add_u32(a + ".attention.value_expert_used_count", s.n_vexp_used);
    }
    add_test_vocab(w, s.n_vocab);
}

arch_fixture k2_file(const k2_spec & s) {
    arch_fixture f;
    add_keys(f.w, s);
    seeded_weights ww(f, 11);
    const int64_t E = s.n_embd, hd = s.head_dim, q_w = hd * s.n_head, kv_w = hd * s.n_head_kv;
    ww.put("token_embd.weight", {E, s.n_vocab}, 1.0f, 0.0f);
    ww.vec("output_norm.weight", E);
    // A tied file has no output matrix at all, and the reference then multiplies by the token
    // embeddings instead.
    if (!s.tied) {
        ww.mat("output.weight", {E, s.n_vocab});
    }
    for (uint32_t il = 0; il < s.n_layer; il++) {
        ww.vec(blk(il, "attn_norm.weight"), E);
        ww.mat(blk(il, "attn_q.weight"), {E, q_w});
        ww.mat(blk(il, "attn_k.weight"), {E, kv_w});
        if (s.qk_norm) {
            // One row of head_dim weights per head, 8 by 4 for queries and 8 by 2 for keys, so
            // that heads normalised with each other's weights would give different results.
            ww.put(blk(il, "attn_q_norm.weight"), {hd, s.n_head}, 0.25f, 1.0f);
            ww.put(blk(il, "attn_k_norm.weight"), {hd, s.n_head_kv}, 0.25f, 1.0f);
        }
        if (s.is_vexp(il)) {
            ww.put(blk(il, "attn_v_gate.weight"), {E, s.n_vexp}, 3.0f / std::sqrt((float) E), 0.0f);
            if (s.v_bias) {
                ww.put(blk(il, "attn_v_gate.bias"), {s.n_vexp}, s.bias_size, 0.0f);
            }
            // Takes the place of "attn_v.weight": each expert has a full n_embd to kv_w matrix,
            // covering the values of all key/value heads at once.
            ww.mat(blk(il, "attn_v_exps.weight"), {E, kv_w, s.n_vexp});
        } else {
            ww.mat(blk(il, "attn_v.weight"), {E, kv_w});
        }
        ww.mat(blk(il, "attn_output.weight"), {q_w, E});
        if (s.gate) {
            // As wide as the joined query heads, because the gate multiplies the attention result
            // before the output projection brings it back to n_embd.
            ww.put(blk(il, "attn_gate.weight"), {E, q_w}, 2.0f / std::sqrt((float) E), 0.0f);
        }
        ww.vec(blk(il, "ffn_norm.weight"), E);
        if (s.is_moe(il)) {
            const int64_t X = s.n_expert, F = s.n_ff_exp;
            ww.put(blk(il, "ffn_gate_inp.weight"), {E, X}, 3.0f / std::sqrt((float) E), 0.0f);
            if (s.probs_b) {
                ww.put(blk(il, "exp_probs_b.bias"), {X}, s.bias_size, 0.0f);
            }
            ww.mat(blk(il, "ffn_up_exps.weight"), {E, F, X});
            ww.mat(blk(il, "ffn_gate_exps.weight"), {E, F, X});
            ww.mat(blk(il, "ffn_down_exps.weight"), {F, E, X});
            if (s.n_shared != 0) {
                // Several shared experts are stored as one block of n_shared times the expert
                // width, not as a stack of separate ones.
                const int64_t S = F * s.n_shared;
                ww.mat(blk(il, "ffn_up_shexp.weight"), {E, S});
                ww.mat(blk(il, "ffn_gate_shexp.weight"), {E, S});
                ww.mat(blk(il, "ffn_down_shexp.weight"), {S, E});
            }
        } else {
            ww.mat(blk(il, "ffn_up.weight"), {E, s.n_ff});
            ww.mat(blk(il, "ffn_gate.weight"), {E, s.n_ff});
            ww.mat(blk(il, "ffn_down.weight"), {s.n_ff, E});
        }
    }
    return f;
}

double silu(double v) { return v / (1.0 + std::exp(-v)); }

// Rows [off, off + n_out) of W x for a weight stored row by row with x.size() columns.
std::vector<double> rows_of(const std::vector<float> & w, const std::vector<double> & x, size_t off, size_t n_out) {
    std::vector<double> y(n_out, 0.0);
    for (size_t o = 0; o < n_out; o++) {
        for (size_t i = 0; i < x.size(); i++) {
            y[o] += (double) w[(off + o) * x.size() + i] * x[i];
        }
    }
    return y;
}

// RMS norm of each of g equal slices, then times the weight.
std::vector<double> group_norm(const std::vector<double> & x, const std::vector<float> & w, uint32_t g, double eps) {
    const size_t n = x.size() / g;
    std::vector<double> y(x.size());
    for (size_t k = 0; k < g; k++) {
        double ss = 0.0;
        for (size_t i = 0; i < n; i++) {
            ss += x[k * n + i] * x[k * n + i];
        }
        // eps goes inside the root, next to the mean square, so an all-zero slice gives zeros and
        // not a division by zero. For a slice {3, 4} the mean square is 12.5 and r about 0.283,
        // giving 0.85 and 1.13 before the weight. The width must be a multiple of g, or the rest
        // would stay zero.
        const double r = 1.0 / std::sqrt(ss / (double) n + eps);
        for (size_t i = 0; i < n; i++) {
            y[k * n + i] = x[k * n + i] * r * (double) w[k * n + i];
        }
    }
    return y;
}

// The chosen expert ids (by probability plus the choice bias) and their weights.
struct routing {
    std::vector<size_t> ids;
    std::vector<double> w;
};

// Serves both the feed-forward and the value router. Softmax of logits 2, 1, 0 gives 0.665, 0.245,
// 0.090; a bias of 0.3 on the last makes its score 0.390, so ids 0 and 2 win. Their weights stay
// 0.665 and 0.090, or 0.881 and 0.119 when normalised. A null bias means choice by probability; k
// must not exceed the number of logits.
routing route(const k2_spec & s, const std::vector<double> & logit, const std::vector<float> * bias, size_t k) {
    std::vector<double> p(logit.size());
    if (s.eff_gating() == 1) {
        const double mx = *std::max_element(logit.begin(), logit.end());
        double sum = 0.0;
        for (size_t e = 0; e < p.size(); e++) {
            // Subtracting the largest logit leaves the softmax unchanged but makes the biggest
            // exponent 0, so exp cannot overflow.
            p[e] = std::exp(logit[e] - mx);
            sum += p[e];
        }
        for (double & v : p) {
            v /= sum;
        }
    } else {
        for (size_t e = 0; e < p.size(); e++) {
            p[e] = 1.0 / (1.0 + std::exp(-logit[e]));
        }
    }
    std::vector<double> choice = p;
    for (size_t e = 0; bias != nullptr && e < p.size(); e++) {
        choice[e] += (*bias)[e];
    }
    routing r;
    for (size_t e = 0; e < p.size(); e++) {
        r.ids.push_back(e);
    }
    // Stable, so that equal scores are settled in favour of the lower id and the reference gives
    // the same answer on each run.
    std::stable_sort(r.ids.begin(), r.ids.end(), [&](size_t a, size_t b) { return choice[a] > choice[b]; });
    r.ids.resize(k);
    double sum = 0.0;
    for (size_t e : r.ids) {
        r.w.push_back(s.bias_in_weights ? choice[e] : p[e]);
        sum += r.w.back();
    }
    for (double & v : r.w) {
        if (s.norm_w) {
            // The floor of 2^-14 keeps the division finite when the chosen probabilities are all
            // close to zero, as sigmoids of very negative logits can be. Normalising comes before
            // scaling, so with both set the weights sum to the scale.
            v /= std::max(sum, std::ldexp(1.0, -14));
        }
        if (s.w_scale != 0.0f && s.w_scale != 1.0f) {
            v *= s.w_scale;
        }
    }
    return r;
}

// down(silu(gate h) * up h) of expert e of the named triple.
std::vector<double> swiglu(const arch_fixture & f, uint32_t il, const std::string & kind, const std::vector<double> & h,
                           size_t F, size_t e) {
    const size_t E = h.size();
    // The offset counts rows here, not floats: expert e starts at row e * F in gate and up and at
    // row e * E in down. Dense and shared blocks pass e = 0.
    std::vector<double> g = rows_of(f.at(blk(il, ("ffn_gate" + kind + ".weight").c_str())), h, e * F, F);
    const std::vector<double> u = rows_of(f.at(blk(il, ("ffn_up" + kind + ".weight").c_str())), h, e * F, F);
    for (size_t i = 0; i < F; i++) {
        g[i] = silu(g[i]) * u[i];
    }
    return rows_of(f.at(blk(il, ("ffn_down" + kind + ".weight").c_str())), g, e * E, E);
}

std::vector<double> ref_ffn(const k2_spec & s, const arch_fixture & f, uint32_t il, const std::vector<double> & h) {
    if (!s.is_moe(il)) {
        return swiglu(f, il, "", h, s.n_ff, 0);
    }
    const routing r = route(s, ref_matvec(f.at(blk(il, "ffn_gate_inp.weight")), h), f.find(blk(il, "exp_probs_b.bias")),
                            s.n_expert_used);
    std::vector<double> y(h.size(), 0.0);
    for (size_t k = 0; k < r.ids.size(); k++) {
        const std::vector<double> ye = swiglu(f, il, "_exps", h, s.n_ff_exp, r.ids[k]);
        for (size_t i = 0; i < y.size(); i++) {
            y[i] += r.w[k] * ye[i];
        }
    }
    if (s.n_shared != 0) {
        // Added with weight 1 on top of the routed sum, whatever the router's normalisation or
        // scale.
        const std::vector<double> ys = swiglu(f, il, "_shexp", h, (size_t) s.n_ff_exp * s.n_shared, 0);
        for (size_t i = 0; i < y.size(); i++) {
            y[i] += ys[i];
        }
    }
    return y;
}

// The routed value row of one token: the chosen experts' silu(W_e h), weighted and summed.
std::vector<double> ref_value_router(const k2_spec & s, const arch_fixture & f, uint32_t il,
                                     const std::vector<double> & h) {
    const size_t d = (size_t) s.head_dim * s.n_head_kv;
    const routing r = route(s, ref_matvec(f.at(blk(il, "attn_v_gate.weight")), h), f.find(blk(il, "attn_v_gate.bias")),
                            s.n_vexp_used);
    std::vector<double> v(d, 0.0);
    for (size_t k = 0; k < r.ids.size(); k++) {
        // Each expert supplies d rows, the values of all key/value heads together, so one routing
        // decision covers the whole token. With d 16, expert 2 uses rows 32 to 47.
        const std::vector<double> e = rows_of(f.at(blk(il, "attn_v_exps.weight")), h, r.ids[k] * d, d);
        for (size_t i = 0; i < d; i++) {
            v[i] += r.w[k] * silu(e[i]);
        }
    }
    return v;
}

// Works layer by layer over the whole token list and keeps no cache, so the result does not depend
// on how a run splits its batches. That is what lets a single call check all the splits of
// run_splits.
std::vector<std::vector<double>> ref_k2(const k2_spec & s, const arch_fixture & f,
                                        const std::vector<int32_t> & tokens) {
    const size_t n = tokens.size(), E = s.n_embd, hd = s.head_dim;
    const std::vector<float> & te = f.at("token_embd.weight");
    std::vector<std::vector<double>> x(n);
    for (size_t t = 0; t < n; t++) {
        x[t].assign(te.begin() + (long) (tokens[t] * E), te.begin() + (long) ((tokens[t] + 1) * E));
    }
    const std::vector<int32_t> pos = positions_from(0, n);
    // Normalises each head's slice of hd numbers with that head's own row of weights and writes it
    // back in place.
    auto head_norm = [&](std::vector<double> & a, size_t heads, const std::vector<float> & w) {
        for (size_t hh = 0; hh < heads; hh++) {
            std::vector<double> part(a.begin() + (long) (hh * hd), a.begin() + (long) ((hh + 1) * hd));
            part = ref_rms_norm(
                part, std::vector<float>(w.begin() + (long) (hh * hd), w.begin() + (long) ((hh + 1) * hd)), s.eps);
            std::copy(part.begin(), part.end(), a.begin() + (long) (hh * hd));
        }
    };
    for (uint32_t il = 0; il < s.n_layer; il++) {
        std::vector<std::vector<double>> h(n), q(n), k(n), v(n);
        for (size_t t = 0; t < n; t++) {
            h[t] = group_norm(x[t], f.at(blk(il, "attn_norm.weight")), s.n_groups(), s.eps);
            q[t] = ref_matvec(f.at(blk(il, "attn_q.weight")), h[t]);
            k[t] = ref_matvec(f.at(blk(il, "attn_k.weight")), h[t]);
            v[t] = s.is_vexp(il) ? ref_value_router(s, f, il, h[t]) : ref_matvec(f.at(blk(il, "attn_v.weight")), h[t]);
            if (s.qk_norm) {
                head_norm(q[t], s.n_head, f.at(blk(il, "attn_q_norm.weight")));
                head_norm(k[t], s.n_head_kv, f.at(blk(il, "attn_k_norm.weight")));
            }
            // The rotation has to follow the Q/K norm: it mixes pairs of elements, while the norm
            // weights differ from element to element, so the reverse order would give other
            // numbers.
            for (size_t hh = 0; hh < s.n_head; hh++) {
                ref_rope(&q[t][hh * hd], hd, pos[t], 10000.0, true);
            }
            for (size_t hh = 0; hh < s.n_head_kv; hh++) {
                ref_rope(&k[t][hh * hd], hd, pos[t], 10000.0, true);
            }
        }
        // A separate loop, since attention for token t reads the keys and values of other tokens
        // and these must be complete first. It also makes it harmless that x[t] is overwritten at
        // the end of each turn: q, k, v and h were all taken from the old x.
        for (size_t t = 0; t < n; t++) {
            std::vector<double> att =
                ref_gqa_attention(q, k, v, pos, t, s.n_head, s.n_head_kv, hd, hd, 1.0 / std::sqrt((double) hd));
            if (s.gate) {
                const std::vector<double> g = ref_matvec(f.at(blk(il, "attn_gate.weight")), h[t]);
                for (size_t i = 0; i < att.size(); i++) {
                    // Softplus in base 2, which is positive for any gate value and exactly 1 at g
                    // = 0, where the attention result passes unchanged. g = 3 gives log2(9), about
                    // 3.17, and g = -2 gives log2(1.25), about 0.32.
                    att[i] *= std::log2(1.0 + std::exp2(g[i]));
                }
            }
            const std::vector<double> o = ref_matvec(f.at(blk(il, "attn_output.weight")), att);
            std::vector<double> inp(E);
            for (size_t e = 0; e < E; e++) {
                inp[e] = o[e] + x[t][e];
            }
            const std::vector<double> y =
                ref_ffn(s, f, il, group_norm(inp, f.at(blk(il, "ffn_norm.weight")), s.n_groups(), s.eps));
            for (size_t e = 0; e < E; e++) {
                x[t][e] = y[e] + inp[e];
            }
        }
    }
    std::vector<std::vector<double>> logits;
    for (size_t t = 0; t < n; t++) {
        logits.push_back(ref_matvec(f.at(s.tied ? "token_embd.weight" : "output.weight"),
                                    group_norm(x[t], f.at("output_norm.weight"), s.n_groups(), s.eps)));
    }
    return logits;
}

// Logits of TOKENS as one batch, as 3 + 5 and token by token (empty rows when a decode fails).
std::vector<std::vector<std::vector<float>>> run_splits(tarn_model * model, uint32_t n_vocab) {
    std::vector<std::vector<std::vector<float>>> out;
    // Each split must add up to the 8 entries of TOKENS. The later ones make the model take
    // earlier keys and values from its cache, which the single batch does not.
    const std::vector<size_t> splits[3] = {{8}, {3, 5}, {1, 1, 1, 1, 1, 1, 1, 1}};
    for (const auto & split : splits) {
        real_kv_cache_class kv;
        arch_context_ptr ctx = make_arch_context(model);
        // A context that could not be made yields an empty list, which the callers' size check
        // then reports, so a null context is not decoded.
        out.push_back(ctx == nullptr ? std::vector<std::vector<float>>{}
                                     : decode_rows(ctx.get(), TOKENS, {}, split, n_vocab));
    }
    return out;
}

}   // namespace

// Grouped norms (1 and 4 groups), the gate, experts and the value router against the reference.
TEST(ArchK2Horizon, AgainstReference) {
    real_kv_cache_class kv;
    model_dir dir;
    struct row {
        const char * name;
        k2_spec s;
    };
    std::vector<row> rows;
    rows.push_back({"dense, one group (key absent)", k2_spec()});
    {
        k2_spec s;
        // Four groups over a width of 32 normalise 8 values each, which gives other numbers than
        // one norm over all 32.
        s.groups = 4;
        s.gate = true;
        s.tied = true;
        rows.push_back({"dense, 4 groups, gate, tied head", s});
    }
    {
        k2_spec s;
        s.groups = 4;
        s.gate = true;
        s.n_expert = 4;
        s.n_shared = 1;
        s.norm_w = true;
        s.probs_b = true;
        s.n_vexp = 4;
        s.n_vexp_used = 2;
        s.v_bias = true;
        rows.push_back({"sigmoid by default, k 2, biases, shared expert", s});
    }
    {
        k2_spec s;
        s.qk_norm = false;
        s.n_expert = 4;
        s.gating = 1;
        s.w_scale = 2.5f;
        // Three value experts beside four feed-forward experts, so a graph that used one count for
        // the other would run into a wrong shape. The 2.5 scale acts on both routers.
        s.n_vexp = 3;
        s.n_vexp_used = 2;
        rows.push_back({"softmax, scaled weights, k 2", s});
    }
    {
        k2_spec s;
        s.n_expert = 4;
        s.gating = 1;
        s.norm_w = true;
        s.n_vexp = 4;
        // With a single chosen expert, normalising divides its probability by itself, so its
        // weight is 1 and the value row is just silu(W_e x). The feed-forward router of this row
        // still uses two experts.
        s.n_vexp_used = 1;
        rows.push_back({"k 1 normalised: silu(W_e x)", s});
    }
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        const arch_fixture f = k2_file(r.s);
        std::string log;
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, "k2-horizon", &log);
        ASSERT_NE(model, nullptr) << log;
        // Also covers the missing key: the first row writes no group count and must load as one
        // group.
        EXPECT_EQ(model->hparams.n_norm_groups, r.s.n_groups());
        const auto want = ref_k2(r.s, f, TOKENS);
        for (const auto & got : run_splits(model.get(), r.s.n_vocab)) {
            ASSERT_EQ(got.size(), TOKENS.size());
            EXPECT_LT(max_abs_diff(got, want), 2e-4);
        }
    }
}

// Large choice biases on the router and on the value router pick other experts than the
// probabilities alone would, and the chosen experts keep their unbiased weights.
TEST(ArchK2Horizon, BiasesChooseNeverWeigh) {
    real_kv_cache_class kv;
    model_dir dir;
    k2_spec s;
    s.n_expert = 4;
    s.gating = 1;
    s.n_vexp = 4;
    s.n_vexp_used = 2;
    s.probs_b = true;
    s.v_bias = true;
    // Six times the default range. The softmax probabilities of four experts sum to 1, so biases
    // of this size can outweigh the gaps between them and change the choice.
    s.bias_size = 0.6f;
    const arch_fixture f = k2_file(s);
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "k2-horizon-bias");
    ASSERT_NE(model, nullptr);
    const auto got = run_splits(model.get(), s.n_vocab)[0];
    ASSERT_EQ(got.size(), TOKENS.size());
    EXPECT_LT(max_abs_diff(got, ref_k2(s, f, TOKENS)), 2e-4);
    // weights taken from the biased scores: a different model
    k2_spec wrong = s;
    // Changes the reference alone; the loaded model and its logits stay as they are. The lower
    // bound of 1e-3 is five times the accepted error, so the two ways of weighting can be told
    // apart at the tolerance used above.
    wrong.bias_in_weights = true;
    EXPECT_GT(max_abs_diff(got, ref_k2(wrong, f, TOKENS)), 1e-3);
    // without the biases other experts are chosen
    arch_fixture unbiased = f;
    // Zeroes the biases in a copy of the weight map, leaving the original and the loaded model
    // untouched. If this reference still matched, the biases would have had no effect and the
    // first comparison would prove little.
    for (auto & w : unbiased.weights) {
        if (w.first.find("exp_probs_b") != std::string::npos || w.first.find("attn_v_gate.bias") != std::string::npos) {
            std::fill(w.second.begin(), w.second.end(), 0.0f);
        }
    }
    EXPECT_GT(max_abs_diff(got, ref_k2(s, unbiased, TOKENS)), 1e-3);
}

// Files refused at load, each with its check's words.
TEST(ArchK2Horizon, LoadErrors) {
    model_dir dir;
    struct row {
        const char * name;
        k2_spec s;
        const char * error;
    };
    std::vector<row> rows;
    // A valid starting point with 4 value experts, 2 of them used. The rows built on it then
    // change a count, the gating or a key, so that the expected check is the one that fires.
    auto moe = [] {
        k2_spec s;
        s.n_expert = 4;
        s.n_vexp = 4;
        s.n_vexp_used = 2;
        return s;
    };
    {
        k2_spec s = moe();
        s.n_vexp_used = 0;
        rows.push_back({"no used value experts", s, "hparams.n_value_expert_used > 0"});
    }
    {
        k2_spec s = moe();
        s.n_vexp_used = 5;
        rows.push_back({"more used than value experts", s, "hparams.n_value_expert_used <= hparams.n_value_expert"});
    }
    {
        k2_spec s = moe();
        // One used expert keeps the used count valid, so the limit on the total is the check that
        // refuses the file.
        s.n_vexp = 1025;
        s.n_vexp_used = 1;
        rows.push_back({"too many value experts", s, "hparams.n_value_expert <= TARN_MAX_EXPERTS"});
    }
    {
        k2_spec s;
        // Starts from a dense spec with no value experts. add_keys still writes both counts
        // because one is nonzero, so the loader sees 0 value experts with 1 used.
        s.n_vexp_used = 1;
        rows.push_back({"used value experts in a dense file", s, "hparams.n_value_expert_used == 0"});
    }
    {
        k2_spec s;
        // 32 is not a multiple of 3 (remainder 2), so the norm cannot be cut into equal groups.
        s.groups = 3;
        rows.push_back({"groups not dividing the width", s, "n_groups > 0 && cur->ne[0] % n_groups == 0"});
    }
    for (uint32_t gating : {3u, 4u}) {
        k2_spec s = moe();
        s.gating = gating;
        rows.push_back({"value router with another gating", s, "unsupported K2 Horizon value-router gating function"});
    }
    {
        k2_spec s = moe();
        s.write_ff_exp = false;
        rows.push_back({"experts without their width", s, "expert_feed_forward_length"});
    }
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        std::string log;
        EXPECT_EQ(load_arch_fixture_quiet(k2_file(r.s), dir, "k2-horizon-bad", &log), nullptr);
        EXPECT_NE(log.find(r.error), std::string::npos) << log;
    }
    // the feed-forward experts alone may use the other gatings
    k2_spec s;
    s.n_expert = 4;
    // Gating 3 is refused above together with a value router. Here the same setting loads because
    // n_vexp is 0, so the restriction belongs to the value router and not to experts in general.
    s.gating = 3;
    std::string log;
    EXPECT_NE(load_arch_fixture_quiet(k2_file(s), dir, "k2-horizon-gating", &log), nullptr) << log;
}

// The size label follows the layer count (and the width for 36 layers).
TEST(ArchK2Horizon, SizeLabels) {
    model_dir dir;
    struct row {
        uint32_t n_layer, n_embd;
        const char * label;
    };
    // 36 layers appear twice because the width decides there: 2560 has a label, 3072 has none. The
    // last row has a layer count without a label.
    const row rows[] = {{28, 16, "1B"},  {36, 2560, "4B"}, {36, 3072, "?B"},
                        {48, 16, "36B"}, {64, 16, "32B"},  {5, 16, "?B"}};
    for (const row & r : rows) {
        SCOPED_TRACE(std::to_string(r.n_layer) + " " + std::to_string(r.n_embd));
        k2_spec s;   // narrow heads and blocks keep the wide files small
        s.n_layer = r.n_layer;
        s.n_embd = r.n_embd;
        // With one head of 4 and a feed-forward width of 4, the attention and feed-forward
        // matrices have one side of 4, so even at a width of 3072 they hold 12288 numbers each.
        // The labels depend on layer count and width, so these sizes can shrink freely.
        s.n_head = 1;
        s.n_head_kv = 1;
        s.head_dim = 4;
        s.n_ff = 4;
        s.qk_norm = false;
        std::string log;
        arch_model_ptr m = load_arch_fixture_quiet(k2_file(s), dir, "k2-horizon-label", &log);
        ASSERT_NE(m, nullptr) << log;
        EXPECT_STREQ(tarn_model_type_name(m->type), r.label);
    }
}

}   // namespace k2_horizon_tests
