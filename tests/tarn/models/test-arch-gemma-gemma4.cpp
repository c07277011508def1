// Gemma 4 against a scalar double-precision reference: windowed and full layers of different head
// sizes, per-layer inputs, an expert layer beside its dense block, a layer without value weights,
// and a tail of layers reading earlier caches; pruning to the output rows before that tail does
// not change the logits; the prune plan, the output cap, embedding batches and graph reuse, files
// without per-layer inputs and the load refusals.
#include "arch-fixtures/arch-fixture-base.h"
#include "gemma4-reference.h"
#include "models/gemma/gemma.h"
#include "tarn-log-capture.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

using namespace gemma4_ref;

// A head is as wide as its key length, not N_EMBD / N_HEAD: a full layer projects 16 inputs to 2 *
// 16 = 32 query values, a windowed one to 2 * 8 = 16. With one key/value head both query heads
// read the same cached row.
constexpr size_t N_EMBD = 16, N_HEAD = 2, N_HEAD_KV = 1, HD_FULL = 16, HD_SWA = 8, N_FF = 24, N_VOCAB = 32;
constexpr size_t N_EXPERT = 4, N_EXPERT_USED = 2, N_FF_EXP = 12;
// The window counts the row itself: row 5 sees rows 3, 4 and 5. Prompts here have to be longer
// than 3 rows for windowed and full layers to see different rows.
constexpr uint32_t N_SWA = 3;
constexpr double EPS = 1e-6;
constexpr double BASE_FULL = 10000.0, BASE_SWA = 1000.0;
// GELU goes through a half-precision table (see the reference's gelu): an input on the other side
// of a half-precision rounding step moves an activation by about 1e-3, and ten normalised layers
// with an expert router grow that to about 2e-2 on logits near 1. Contrasts differ by more than 0.1.
constexpr double TOL = 3e-2;

// What one test file contains. The defaults give ten layers of which 0 to 5 own a cache and 6 to 9
// read one; tests change single fields and pass the same spec to the writer and to the reference,
// so the two must read each field alike.
struct g4_spec {
    uint32_t n_embd = N_EMBD;   // the reference covers N_EMBD only; other widths serve as draft targets
    uint32_t n_layer = 10;
    // Number of layers at the end without a cache of their own. It must not exceed n_layer, since
    // the first such layer is found by unsigned subtraction: 10 - 4 = 6.
    uint32_t shared = 4;
    uint32_t E = 8;           // per-layer input width; 0: none
    // Separate from `cap` because a missing key and a key holding 0 mean different things: missing
    // gives a cap of 30, 0 gives no cap.
    bool write_cap = false;   // write the cap key with `cap`
    float cap = 0.0f;
    uint32_t moe_layer = 2;                // the expert layer (n_layer or more: none)
    // Layer 1 is windowed and layer 5 is full. Layer 5 is also the one the full tail layer 8
    // reads, so values made from keys are used across the tail as well.
    std::vector<uint32_t> no_v = {1, 5};   // layers without "attn_v"
    // These four lengths go into the metadata alone. The weights keep the HD_FULL and HD_SWA
    // sizes, so changing a length here makes a file for the refusal tests, not a working model
    // with other heads.
    uint32_t key_len = HD_FULL, value_len = HD_FULL;
    uint32_t key_len_swa = HD_SWA, value_len_swa = HD_SWA;
};

// Two windowed layers, then a full one: layers 2, 5 and 8 are full. The reference's choice of
// source layer relies on this period.
bool is_swa(uint32_t il) { return il % 3 != 2; }

// Matters just for layers that own a cache; a tail layer gets no "attn_v" whatever this returns.
bool has_v(const g4_spec & s, uint32_t il) { return std::find(s.no_v.begin(), s.no_v.end(), il) == s.no_v.end(); }

// Writes the metadata, a 32-token vocabulary and the weights in one pass over the layers. The
// weight names, shapes and the conditions for leaving a weight out are what the reference relies
// on, so a change here needs the same change in g4_reference::run.
arch_fixture g4_file(const g4_spec & s) {
    arch_fixture f;
    nabf_writer & w = f.w;
    const std::string a = "gemma4";
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 4096);
    w.add_u32(a + ".embedding_length", s.n_embd);
    w.add_u32(a + ".block_count", s.n_layer);
    w.add_u32(a + ".feed_forward_length", N_FF);
    w.add_u32(a + ".attention.head_count", N_HEAD);
    w.add_u32(a + ".attention.head_count_kv", N_HEAD_KV);
    w.add_u32(a + ".attention.key_length", s.key_len);
    w.add_u32(a + ".attention.value_length", s.value_len);
    w.add_u32(a + ".attention.key_length_swa", s.key_len_swa);
    w.add_u32(a + ".attention.value_length_swa", s.value_len_swa);
    w.add_u32(a + ".rope.dimension_count", HD_FULL);
    w.add_u32(a + ".rope.dimension_count_swa", HD_SWA);
    w.add_f32(a + ".rope.freq_base", (float) BASE_FULL);
    w.add_f32(a + ".rope.freq_base_swa", (float) BASE_SWA);
    w.add_u32(a + ".attention.sliding_window", N_SWA);
    // Spelled out per layer from is_swa, so the file and the reference cannot disagree about which
    // layers are windowed.
    std::vector<uint32_t> pattern;
    for (uint32_t il = 0; il < s.n_layer; il++) {
        pattern.push_back(is_swa(il) ? 1 : 0);
    }
    w.add_arr(a + ".attention.sliding_window_pattern", pattern);
    w.add_u32(a + ".attention.shared_kv_layers", s.shared);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", (float) EPS);
    // Written even when the width is 0. In that case the weights for per-layer inputs are left out
    // further down.
    w.add_u32(a + ".embedding_length_per_layer_input", s.E);
    if (s.write_cap) {
        w.add_f32(a + ".final_logit_softcapping", s.cap);
    }
    // A moe_layer past the end leaves out the expert keys as well as the expert weights; the
    // assistant's target uses 99 with 9 layers for that.
    if (s.moe_layer < s.n_layer) {
        w.add_u32(a + ".expert_count", N_EXPERT);
        w.add_u32(a + ".expert_used_count", N_EXPERT_USED);
        w.add_u32(a + ".expert_feed_forward_length", N_FF_EXP);
    }
    w.add_str("tokenizer.nabla.model", "tarn");
    std::vector<std::string> tokens;
    for (size_t i = 0; i < N_VOCAB; i++) {
        tokens.push_back("t" + std::to_string(i));
    }
    w.add_arr("tokenizer.nabla.tokens", tokens);

    const int64_t E = s.n_embd, L = s.n_layer, PL = s.E;
    // Offsets the growth of a sum over E inputs: 0.25 at width 16, about 0.18 at width 32.
    const float ie = 1.0f / std::sqrt((float) E);
    add_arch_weight(f, "token_embd.weight", {E, (int64_t) N_VOCAB}, 0.5f, 0.0f, 1);
    // One table row and one projection hold the inputs of all layers side by side: 8 * 10 = 80
    // values per token, cut into slices of 8 by layer index.
    if (PL > 0) {
        add_arch_weight(f, "per_layer_token_embd.weight", {PL * L, (int64_t) N_VOCAB}, 0.5f, 0.0f, 4);
        add_arch_weight(f, "per_layer_model_proj.weight", {E, PL * L}, ie, 0.0f, 5);
        add_arch_weight(f, "per_layer_proj_norm.weight", {PL}, 0.25f, 1.0f, 6);
    }
    add_arch_weight(f, "output_norm.weight", {E}, 0.25f, 1.0f, 7);
    // One entry per rotated pair of a full head, 16 / 2 = 8. A windowed head has just 4 pairs.
    add_arch_weight(f, "rope_freqs.weight", {(int64_t) HD_FULL / 2}, 0.5f, 1.5f, 8);
    const uint32_t kv_start = s.n_layer - s.shared;
    for (uint32_t il = 0; il < s.n_layer; il++) {
        // Layers are 40 seeds apart and use offsets up to 24, so no two weights of a file share a
        // seed, and the global weights stay below 100. Keep new offsets under 40.
        const uint32_t seed = 100 + 40 * il;
        const int64_t D = is_swa(il) ? HD_SWA : HD_FULL;
        const bool owns = il < kv_start;
        add_arch_weight(f, blk(il, "attn_norm.weight"), {E}, 0.25f, 1.0f, seed);
        add_arch_weight(f, blk(il, "attn_q.weight"), {E, D * (int64_t) N_HEAD}, ie, 0.0f, seed + 1);
        // Tail layers get neither keys, values nor a key norm, but keep their query, query norm
        // and output weights: they ask their own question of another layer's cache.
        if (owns) {
            add_arch_weight(f, blk(il, "attn_k.weight"), {E, D * (int64_t) N_HEAD_KV}, ie, 0.0f, seed + 2);
            if (has_v(s, il)) {
                add_arch_weight(f, blk(il, "attn_v.weight"), {E, D * (int64_t) N_HEAD_KV}, ie, 0.0f, seed + 3);
            }
            // Sized for one head (D), as is the query norm below, although the projection being
            // normed may hold several heads.
            add_arch_weight(f, blk(il, "attn_k_norm.weight"), {D}, 0.25f, 1.0f, seed + 6);
        }
        add_arch_weight(f, blk(il, "attn_output.weight"), {D * (int64_t) N_HEAD, E}, 0.25f, 0.0f, seed + 4);
        add_arch_weight(f, blk(il, "attn_q_norm.weight"), {D}, 0.25f, 1.0f, seed + 5);
        add_arch_weight(f, blk(il, "post_attention_norm.weight"), {E}, 0.25f, 1.0f, seed + 7);
        // Odd layers carry the scale and even ones do not, so both the present and the absent
        // weight are met in one model. The reference looks it up with find for the same reason.
        if (il % 2 == 1) {
            add_arch_weight(f, blk(il, "layer_output_scale.weight"), {1}, 0.2f, 0.8f, seed + 8);
        }
        add_arch_weight(f, blk(il, "ffn_norm.weight"), {E}, 0.25f, 1.0f, seed + 9);
        add_arch_weight(f, blk(il, "ffn_gate.weight"), {E, (int64_t) N_FF}, ie, 0.0f, seed + 10);
        add_arch_weight(f, blk(il, "ffn_up.weight"), {E, (int64_t) N_FF}, ie, 0.0f, seed + 11);
        add_arch_weight(f, blk(il, "ffn_down.weight"), {(int64_t) N_FF, E}, 0.2f, 0.0f, seed + 12);
        add_arch_weight(f, blk(il, "post_ffw_norm.weight"), {E}, 0.25f, 1.0f, seed + 13);
        // The expert weights come on top of the dense block written above, which this layer keeps.
        // The router maps 16 inputs to 4 experts, and the expert matrices have the expert index as
        // their last dimension.
        if (il == s.moe_layer) {
            const int64_t X = N_EXPERT, F = N_FF_EXP;
            add_arch_weight(f, blk(il, "ffn_gate_inp.weight"), {E, X}, 1.0f, 0.0f, seed + 14);
            add_arch_weight(f, blk(il, "ffn_gate_inp.scale"), {E}, 0.25f, 1.0f, seed + 15);
            add_arch_weight(f, blk(il, "pre_ffw_norm_2.weight"), {E}, 0.25f, 1.0f, seed + 16);
            add_arch_weight(f, blk(il, "post_ffw_norm_1.weight"), {E}, 0.25f, 1.0f, seed + 17);
            add_arch_weight(f, blk(il, "post_ffw_norm_2.weight"), {E}, 0.25f, 1.0f, seed + 18);
            add_arch_weight(f, blk(il, "ffn_gate_exps.weight"), {E, F, X}, ie, 0.0f, seed + 19);
            add_arch_weight(f, blk(il, "ffn_up_exps.weight"), {E, F, X}, ie, 0.0f, seed + 20);
            add_arch_weight(f, blk(il, "ffn_down_exps.weight"), {F, E, X}, 0.25f, 0.0f, seed + 21);
        }
        // A narrow detour per layer: 16 values down to 8 for the gate, then 8 back up to 16, with
        // a norm of its own before the result is added.
        if (PL > 0) {
            add_arch_weight(f, blk(il, "inp_gate.weight"), {E, PL}, ie, 0.0f, seed + 22);
            add_arch_weight(f, blk(il, "proj.weight"), {PL, E}, 0.35f, 0.0f, seed + 23);
            add_arch_weight(f, blk(il, "post_norm.weight"), {E}, 0.25f, 1.0f, seed + 24);
        }
    }
    return f;
}

// One input row: a token, or an embedding row (unscaled; per-layer input of token 0).
struct g4_row {
    // Ignored when `embd` is filled; run decides between the two by whether `embd` is empty.
    int32_t token = 0;
    std::vector<float> embd;
};

// Recomputes the model from the fixture's own weights, one sequence with rows at positions 0, 1
// and so on. It holds references, so the spec and the fixture must outlive it, and a copy reads
// the same ones while its two switches can be set apart.
struct g4_reference {
    const g4_spec & s;
    const arch_fixture & f;
    // The value that applies when the file has no cap key. For a file that writes the key the
    // caller sets this to match; 0 skips the cap.
    double cap = 30.0;
    bool v_from_final_keys = false;   // contrast: value-less layers reading the normed, rotated keys

    // Returns logits for each row. It works layer by layer: queries, keys and values of all rows
    // first, then attention and feed-forward per row, which replaces x[t] for the next layer. The
    // width is fixed at N_EMBD, so specs with another n_embd cannot be run here.
    std::vector<vecd> run(const std::vector<g4_row> & rows) const {
        const size_t T = rows.size(), E = N_EMBD, L = s.n_layer, PL = s.E;
        const uint32_t kv_start = s.n_layer - s.shared;
        std::vector<vecd> x(T), I(T);
        for (size_t t = 0; t < T; t++) {
            x[t].resize(E);
            const bool emb = !rows[t].embd.empty();
            for (size_t e = 0; e < E; e++) {
                // Token rows are scaled by sqrt(16) = 4; embedding rows enter as given. Token 4
                // starts at element 4 * 16 = 64 of the table.
                x[t][e] =
                    emb ? rows[t].embd[e] : f.at("token_embd.weight")[rows[t].token * E + e] * std::sqrt((double) E);
            }
            if (PL > 0) {
                // An embedding row has no token, so its table part comes from row 0. Its projected
                // part still comes from the embedding itself.
                const size_t tok = emb ? 0 : (size_t) rows[t].token;
                // Taken from the input row before any layer has changed it. The per-layer inputs
                // are therefore fixed here for all layers and do not depend on the hidden state.
                vecd proj = mv(f.at("per_layer_model_proj.weight"), x[t], PL * L);
                I[t].resize(PL * L);
                for (size_t l = 0; l < L; l++) {
                    vecd q(proj.begin() + (long) (l * PL), proj.begin() + (long) ((l + 1) * PL));
                    for (double & v : q) {
                        v /= std::sqrt((double) E);
                    }
                    q = rms(q, &f.at("per_layer_proj_norm.weight"));
                    for (size_t i = 0; i < PL; i++) {
                        // The layer runs inside the token's row: token 4, layer 2, element 1 is 4
                        // * 80 + 2 * 8 + 1 = 337.
                        const double tab = f.at("per_layer_token_embd.weight")[tok * PL * L + l * PL + i];
                        // The table part is scaled by sqrt(8) first, then the sum of the two parts
                        // is divided by sqrt(2).
                        I[t][l * PL + i] = (q[i] + tab * std::sqrt((double) PL)) / std::sqrt(2.0);
                    }
                }
            }
        }
        // Indexed by layer, row and element. Entries of tail layers stay empty, so reads must go
        // through `src` and not through `il`.
        std::vector<std::vector<vecd>> Kc(L), Vc(L);
        for (uint32_t il = 0; il < L; il++) {
            const bool full = !is_swa(il);
            const size_t D = full ? HD_FULL : HD_SWA;
            // With six owning layers the windowed layers 6, 7 and 9 read layer 4 and the full
            // layer 8 reads layer 5. This holds only if the last owning layer is full and the one
            // before it windowed, that is if kv_start is a multiple of 3; the specs that reach
            // this line give 6 or 3.
            const uint32_t src = il < kv_start ? il : (is_swa(il) ? kv_start - 2 : kv_start - 1);
            std::vector<vecd> q(T);
            for (size_t t = 0; t < T; t++) {
                const vecd h = rms(x[t], &f.at(blk(il, "attn_norm.weight")));
                q[t] = mv(f.at(blk(il, "attn_q.weight")), h, D * N_HEAD);
                norm_rope(q[t], N_HEAD, D, &f.at(blk(il, "attn_q_norm.weight")), (int) t, true, full,
                          f.at("rope_freqs.weight"));
                if (src == il) {
                    vecd k = mv(f.at(blk(il, "attn_k.weight")), h, D * N_HEAD_KV);
                    // Without "attn_v" the values are the raw projected keys. The copy has to be
                    // made before the next call, which norms and rotates k in place.
                    vecd v = has_v(s, il) ? mv(f.at(blk(il, "attn_v.weight")), h, D * N_HEAD_KV) : k;
                    norm_rope(k, N_HEAD_KV, D, &f.at(blk(il, "attn_k_norm.weight")), (int) t, true, full,
                              f.at("rope_freqs.weight"));
                    // Values get no learned norm weight and no position, unlike queries and keys.
                    norm_rope(v, N_HEAD_KV, D, nullptr, 0, false, full, {});
                    // By now k has been normed and rotated, which makes this the wrong choice a
                    // test can compare against.
                    if (!has_v(s, il) && v_from_final_keys) {
                        v = k;
                    }
                    Kc[il].push_back(k);
                    Vc[il].push_back(v);
                }
            }
            for (size_t t = 0; t < T; t++) {
                vecd o(D * N_HEAD, 0.0);
                for (size_t hh = 0; hh < N_HEAD; hh++) {
                    // Rows outside the window keep minus infinity, so exp turns them into a weight
                    // of exactly 0 without a separate mask.
                    vecd sc(t + 1, -INFINITY);
                    double mx = -INFINITY;
                    for (size_t j = 0; j <= t; j++) {
                        // At t = 5 rows 0 to 2 are skipped and 3 to 5 stay. Row t itself is always
                        // inside, so `mx` ends up finite.
                        if (!full && t - j >= N_SWA) {
                            continue;
                        }
                        double d = 0.0;
                        for (size_t e = 0; e < D; e++) {
                            d += q[t][hh * D + e] * Kc[src][j][e];
                        }
                        // The plain dot product, with no division by sqrt(D). Adding the usual
                        // scale here would flatten the weights and break the match.
                        sc[j] = d;
                        mx = std::max(mx, d);
                    }
                    double sum = 0.0;
                    for (double & z : sc) {
                        // Subtracting the largest score makes the biggest term exp(0) = 1. That
                        // prevents overflow and keeps the sum at 1 or more, so the division below
                        // is well defined.
                        z = std::exp(z - mx);
                        sum += z;
                    }
                    for (size_t j = 0; j <= t; j++) {
                        for (size_t e = 0; e < D; e++) {
                            o[hh * D + e] += sc[j] / sum * Vc[src][j][e];
                        }
                    }
                }
                // The norm after attention is applied before the residual is added, so `a` is the
                // normed output plus the untouched input row.
                vecd a =
                    rms(mv(f.at(blk(il, "attn_output.weight")), o, E), &f.at(blk(il, "post_attention_norm.weight")));
                for (size_t e = 0; e < E; e++) {
                    a[e] += x[t][e];
                }
                // The expert branch is given `a` as it is, while the dense branch is given `a`
                // after "ffn_norm". Norming it here for both would norm the expert layer's input
                // once too often.
                const vecd fo = il == s.moe_layer ? ffn_with_experts(f, il, a, N_FF, N_EXPERT, N_EXPERT_USED, N_FF_EXP)
                                                  : gated(f, il, "ffn_gate.weight", "ffn_up.weight", "ffn_down.weight",
                                                          rms(a, &f.at(blk(il, "ffn_norm.weight"))), N_FF);
                vecd y = rms(fo, &f.at(blk(il, "post_ffw_norm.weight")));
                for (size_t e = 0; e < E; e++) {
                    y[e] += a[e];
                }
                // Runs after the feed-forward residual: the gate is computed from the finished row
                // y, multiplied by this layer's slice of I, projected back and added to y.
                if (PL > 0) {
                    vecd g = mv(f.at(blk(il, "inp_gate.weight")), y, PL);
                    for (size_t i = 0; i < PL; i++) {
                        g[i] = gelu(g[i]) * I[t][il * PL + i];
                    }
                    const vecd p = rms(mv(f.at(blk(il, "proj.weight")), g, E), &f.at(blk(il, "post_norm.weight")));
                    for (size_t e = 0; e < E; e++) {
                        y[e] += p[e];
                    }
                }
                // Scales the whole row, residual and per-layer part included. Moving it above
                // either addition would change the result. Layers without the weight pass through
                // unscaled.
                if (const std::vector<float> * sc = f.find(blk(il, "layer_output_scale.weight"))) {
                    for (double & v : y) {
                        v *= (*sc)[0];
                    }
                }
                x[t] = y;
            }
        }
        std::vector<vecd> out;
        for (size_t t = 0; t < T; t++) {
            // The token embedding table serves as the output head too; the file has no separate
            // output weight.
            vecd z = mv(f.at("token_embd.weight"), rms(x[t], &f.at("output_norm.weight")), N_VOCAB);
            // Squashes smoothly into (-cap, cap): with a cap of 30, a logit of 30 becomes about
            // 22.8 and a logit of 1 hardly moves. Skipping 0 also avoids dividing by it.
            if (cap != 0.0) {
                for (double & v : z) {
                    v = std::tanh(v / cap) * cap;
                }
            }
            out.push_back(z);
        }
        return out;
    }
};

// Eight distinct ids below N_VOCAB. Eight rows are enough for the window of 3 to hide the early
// rows from the later ones.
const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 25, 13, 30};

std::vector<g4_row> token_rows(const std::vector<int32_t> & t) {
    std::vector<g4_row> r(t.size());
    for (size_t i = 0; i < t.size(); i++) {
        r[i].token = t[i];
    }
    return r;
}

// Decodes TOKENS in one batch with only row `last` flagged; its logits (empty on failure).
std::vector<float> decode_one_output(tarn_context * ctx, size_t last) {
    arch_batch_ptr b(tarn_batch_ext_init(ctx));
    for (size_t i = 0; i < TOKENS.size(); i++) {
        const int32_t idx = tarn_batch_ext_add_token(b.get(), 0, TOKENS[i]);
        const tarn_pos p = (tarn_pos) i;
        if (idx < 0 || !tarn_batch_ext_set_pos_multi(b.get(), idx, &p)) {
            return {};
        }
        tarn_batch_ext_set_output(b.get(), idx, i == last);
    }
    if (tarn_process(ctx, 1, b.get()) != 0) {
        return {};
    }
    // Asked for by the row's index in the batch, not by its number among the outputs: with `last`
    // = 3 the index is 3 even though there is just one output.
    const float * r = tarn_get_logits_ith(ctx, (int32_t) last);
    return r != nullptr ? std::vector<float>(r, r + N_VOCAB) : std::vector<float>();
}

}   // namespace

// 10 layers, 4 sharing: the tail reads layer 4 (windowed) or 5 (full) and owns no cache; one
// micro-batch, 3 + 5 and token by token equal the reference.
TEST(ArchGemma4, SharedTailMatchesReference) {
    model_dir dir;
    const g4_spec s;
    const arch_fixture f = g4_file(s);
    std::string log;
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "g4", &log);
    ASSERT_NE(model, nullptr) << log;
    // The expected layers are written out as numbers, so this check does not depend on the formula
    // the reference uses.
    for (uint32_t il = 0; il < s.n_layer; il++) {
        const uint32_t want = il < 6 ? il : (is_swa(il) ? 4u : 5u);
        EXPECT_EQ(model->hparams.kv_source(il), want) << il;
    }
    const g4_reference ref{s, f};
    const auto want = ref.run(token_rows(TOKENS));
    arch_name_log names;
    // The split runs need keys and values kept from earlier calls: in 3 + 5, row 3 attends to rows
    // decoded by the first call. Names are recorded in the single-batch run alone.
    for (const std::vector<size_t> & sizes : {std::vector<size_t>{8}, {3, 5}, {1, 1, 1, 1, 1, 1, 1, 1}}) {
        SCOPED_TRACE(sizes.size());
        arch_context_ptr ctx = make_arch_context(model.get(), sizes.size() == 1 ? names.options() : arch_ctx_options());
        ASSERT_NE(ctx, nullptr);
        EXPECT_LT(max_abs_diff(decode_rows(ctx.get(), TOKENS, {}, sizes, N_VOCAB), want), TOL);
    }
    // Same weights, but layers 1 and 5 take their values from the normed, rotated keys. The logits
    // must move by more than 0.1, over three times TOL, which shows that the match above can tell
    // the two apart.
    g4_reference wrong = ref;
    wrong.v_from_final_keys = true;
    const auto moved = wrong.run(token_rows(TOKENS));
    double gap = 0.0;
    for (size_t t = 0; t < moved.size(); t++) {
        for (size_t k = 0; k < N_VOCAB; k++) {
            gap = std::max(gap, std::fabs(moved[t][k] - want[t][k]));
        }
    }
    EXPECT_GT(gap, 0.1);
    // Layers 6 to 9 must not even have a cache tensor; reading the right layer while still
    // allocating an own cache would fail here.
    for (uint32_t il = 0; il < s.n_layer; il++) {
        EXPECT_EQ(names.saw("cache_k_l" + std::to_string(il)), il < 6) << il;
    }
}

// One output row among 8: the tail runs on that row only, and the logits equal those of a context
// that wants next-n states for every row (pruning off) and the reference.
TEST(ArchGemma4, PruningKeepsTheLogits) {
    model_dir dir;
    const g4_spec s;
    const arch_fixture f = g4_file(s);
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "g4prune");
    ASSERT_NE(model, nullptr);
    const auto want = g4_reference{s, f}.run(token_rows(TOKENS));
    // Row 7 is the last one; row 3 sits in the middle, so keeping the final row regardless of the
    // flags would fail.
    for (size_t last : {7u, 3u}) {
        SCOPED_TRACE(last);
        arch_name_log pruned_log, full_log;
        arch_context_ptr pruned = make_arch_context(model.get(), pruned_log.options());
        arch_context_ptr full = make_arch_context(model.get(), full_log.options());
        ASSERT_NE(pruned, nullptr);
        ASSERT_NE(full, nullptr);
        // Has to be set before decoding. It makes the context need the hidden state of all eight
        // rows, which keeps the tail from being cut down.
        tarn_set_embeddings_nextn(full.get(), true, false);
        const std::vector<float> a = decode_one_output(pruned.get(), last);
        const std::vector<float> b = decode_one_output(full.get(), last);
        ASSERT_EQ(a.size(), N_VOCAB);
        ASSERT_EQ(b.size(), N_VOCAB);
        // Far tighter than TOL: both sides go through the same implementation and the same GELU
        // table, so the drift allowed against the reference does not apply.
        EXPECT_LT(max_abs_diff({a}, {b}), 1e-4);
        EXPECT_LT(max_abs_diff({a}, {std::vector<double>(want[last])}), TOL);
        // Layer 7 lies in the tail and sees one row. Layer 5 still has to see eight, because the
        // tail reads its keys and values for the earlier rows as well.
        EXPECT_EQ(pruned_log.shapes.at("attn_norm-7")[1], 1);
        EXPECT_EQ(full_log.shapes.at("attn_norm-7")[1], 8);
        EXPECT_EQ(pruned_log.shapes.at("attn_norm-5")[1], 8);
        EXPECT_EQ(full_log.shapes.at("h_nextn")[1], 8);
    }
}

// Two streams of 8 rows, stream 0 with outputs at rows 1 and 5, stream 1 with none.
TEST(ArchGemma4, PrunePlan) {
    // Flags are laid out stream after stream: 0 to 7 belong to stream 0 and 8 to 15 to stream 1.
    std::vector<int8_t> out(16, 0);
    out[1] = 1;
    out[5] = 1;
    // The largest count of any stream, here 2 from stream 0. The plan then takes that many rows
    // from each stream so that the streams stay equally long.
    EXPECT_EQ(llm_graph_input_gemma4_prune::max_outputs_per_stream(out.data(), 2, 8), 2);
    std::vector<int32_t> take, ids;
    llm_graph_input_gemma4_prune::plan(out.data(), 2, 8, 2, take, ids);
    // Two rows per stream. Stream 1 has no output, so its first row, 8, fills both places.
    EXPECT_EQ(take, (std::vector<int32_t>{1, 5, 8, 8}));
    // Positions within `take`, not row numbers: rows 1 and 5 sit at 0 and 1. The filler rows of
    // stream 1 are left out.
    EXPECT_EQ(ids, (std::vector<int32_t>{0, 1}));
    // stream 1 with one output padded by repeating it
    out[12] = 1;
    llm_graph_input_gemma4_prune::plan(out.data(), 2, 8, 2, take, ids);
    EXPECT_EQ(take, (std::vector<int32_t>{1, 5, 12, 12}));
    // Row 12 occupies places 2 and 3 of `take`; the first of them counts as the output and the
    // repeat does not.
    EXPECT_EQ(ids, (std::vector<int32_t>{0, 1, 2}));
}

// Without the cap key logits are capped at 30; a cap of 0 leaves them raw.
TEST(ArchGemma4, OutputCap) {
    model_dir dir;
    for (bool write : {false, true}) {
        SCOPED_TRACE(write);
        g4_spec s;
        // Three owning layers and three readers: 3 and 4 read layer 1, 5 reads layer 2. Layer 1
        // has no value weight, so the windowed tail layers read values made from keys.
        s.n_layer = 6;
        s.shared = 3;
        s.write_cap = write;
        s.cap = 0.0f;
        const arch_fixture f = g4_file(s);
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, "g4cap");
        ASSERT_NE(model, nullptr);
        // Checked directly because the logits barely show it: a cap of 30 moves a logit of 1 by
        // about 0.0004, well below TOL.
        EXPECT_FLOAT_EQ(model->hparams.f_final_logit_softcapping, write ? 0.0f : 30.0f);
        arch_context_ptr ctx = make_arch_context(model.get());
        ASSERT_NE(ctx, nullptr);
        const auto got = decode_rows(ctx.get(), TOKENS, {}, {8}, N_VOCAB);
        g4_reference ref{s, f};
        ref.cap = write ? 0.0 : 30.0;
        EXPECT_LT(max_abs_diff(got, ref.run(token_rows(TOKENS))), TOL);
        // A cap of 0.5 would hold the logits within 0.5 of zero. Requiring a clear difference
        // shows that the raw logits are large enough for a cap to matter.
        if (write) {
            ref.cap = 0.5;   // a cap would show
            EXPECT_GT(max_abs_diff(got, ref.run(token_rows(TOKENS))), 0.1);
        }
    }
}

// An embedding batch takes per-layer row 0 for every row; the graph built for it is not reused
// for the token batch of the same size that follows, nor the other way round.
TEST(ArchGemma4, EmbeddingBatchAndGraphReuse) {
    model_dir dir;
    g4_spec s;
    s.n_layer = 6;
    s.shared = 3;
    const arch_fixture f = g4_file(s);
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "g4embd");
    ASSERT_NE(model, nullptr);
    arch_context_ptr ctx = make_arch_context(model.get());
    ASSERT_NE(ctx, nullptr);
    // One sequence of six rows: three embeddings, then three tokens. They are decoded as two
    // batches of equal size, so the size alone cannot tell the two graphs apart.
    std::vector<g4_row> rows(6);
    for (size_t t = 0; t < 3; t++) {
        rows[t].embd.resize(N_EMBD);
        for (size_t k = 0; k < N_EMBD; k++) {
            // Fixed values from -2.0 to 2.8 that differ between rows; for k = 1, t = 0 it is 0.3 *
            // 13 - 2 = 1.9.
            rows[t].embd[k] = 0.3f * (float) (((k + 5 * t) * 13) % 17) - 2.0f;
        }
    }
    rows[3].token = 7;
    rows[4].token = 19;
    rows[5].token = 2;
    std::vector<std::vector<float>> got;
    for (int half = 0; half < 2; half++) {
        arch_batch_ptr b(tarn_batch_ext_init(ctx.get()));
        for (size_t i = 0; i < 3; i++) {
            const g4_row & r = rows[half * 3 + i];
            const int32_t idx = half == 0 ? tarn_batch_ext_add_embd(b.get(), 0, {r.embd.data(), 1, N_EMBD})
                                          : tarn_batch_ext_add_token(b.get(), 0, r.token);
            ASSERT_EQ(idx, (int32_t) i);
            // The batch index starts over at 0 in the second half, but positions go on: its last
            // row is index 2 at position 5.
            const tarn_pos p = (tarn_pos) (half * 3 + i);
            ASSERT_TRUE(tarn_batch_ext_set_pos_multi(b.get(), idx, &p));
            tarn_batch_ext_set_output(b.get(), idx, true);
        }
        ASSERT_EQ(tarn_process(ctx.get(), 1, b.get()), 0);
        for (int i = 0; i < 3; i++) {
            const float * l = tarn_get_logits_ith(ctx.get(), i);
            ASSERT_NE(l, nullptr);
            got.emplace_back(l, l + N_VOCAB);
        }
    }
    // The reference runs the six rows in one go, so the token rows match only if they attend to
    // the embedding rows cached by the first batch.
    EXPECT_LT(max_abs_diff(got, g4_reference{s, f}.run(rows)), TOL);
}

// A width of 0 switches the per-layer inputs off: the file carries none of their weights.
TEST(ArchGemma4, NoPerLayerInputs) {
    model_dir dir;
    g4_spec s;
    s.E = 0;
    const arch_fixture f = g4_file(s);
    std::string log;
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "g4nople", &log);
    ASSERT_NE(model, nullptr) << log;
    // The loaded model comes back as its base type; the cast reaches the members of the Gemma 4
    // class and also shows that this class was chosen.
    const auto * g4 = dynamic_cast<const tarn_model_gemma4 *>(model.get());
    ASSERT_NE(g4, nullptr);
    EXPECT_EQ(g4->per_layer_token_embd, nullptr);
    EXPECT_EQ(g4->extra[0].inp_gate, nullptr);
    arch_context_ptr ctx = make_arch_context(model.get());
    ASSERT_NE(ctx, nullptr);
    EXPECT_LT(
        max_abs_diff(decode_rows(ctx.get(), TOKENS, {}, {8}, N_VOCAB), g4_reference{s, f}.run(token_rows(TOKENS))),
        TOL);
}

// Files the class refuses, with their messages.
TEST(ArchGemma4, LoadRefusals) {
    model_dir dir;
    struct row {
        const char * what;
        g4_spec s;
        const char * message;
    };
    std::vector<row> rows;
    g4_spec s;
    // Leaves 10 - 9 = 1 owning layer. The tail needs two, a windowed one and a full one, as their
    // heads differ in size.
    s.shared = 9;
    rows.push_back({"one owning layer", s, "gemma4: hparams.n_layer_kv_from_start >= 2"});
    // Starting again from the defaults keeps one defect per file, so the message found belongs to
    // the defect named.
    s = g4_spec();
    // The key length stays at 16, so key and value heads of the full layers no longer agree.
    s.value_len = 8;
    rows.push_back({"full heads", s, "Gemma 4 requires n_embd_head_k == n_embd_head_v"});
    s = g4_spec();
    s.value_len_swa = 16;
    rows.push_back({"window heads", s, "Gemma 4 requires n_embd_head_k_swa == n_embd_head_v_swa"});
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        std::string log;
        // Both parts are needed: a null model alone could come from some other failure, and the
        // message ties it to the intended check.
        EXPECT_EQ(load_arch_fixture_quiet(g4_file(r.s), dir, "g4bad", &log), nullptr);
        EXPECT_NE(log.find(r.message), std::string::npos) << log;
    }
}

// A graph built for token ids is not reused for embedding rows and the other way round; the
// token count must match.
TEST(ArchGemma4, PerLayerInputReuse) {
    // Stands in for the graph's input tensor. Just its length of 3 is filled in; the rest is zero.
    struct nabla_tensor t3 {};
    t3.ne[0] = 3;
    tarn_token ids[3] = {1, 2, 3};
    llm_graph_params with_tokens;
    with_tokens.ubatch.n_tokens = 3;
    with_tokens.ubatch.token = ids;
    llm_graph_params with_rows;
    with_rows.ubatch.n_tokens = 3;
    // Differs from `with_tokens` in the row count alone, so a refusal can come from nothing else.
    llm_graph_params four = with_tokens;
    four.ubatch.n_tokens = 4;

    llm_graph_input_gemma4_ple token_graph;
    token_graph.tokens = &t3;
    EXPECT_TRUE(token_graph.can_reuse(with_tokens));
    EXPECT_FALSE(token_graph.can_reuse(with_rows));
    EXPECT_FALSE(token_graph.can_reuse(four));
    // Set up through `token0` instead of `tokens`: that marks a graph built for embedding rows.
    llm_graph_input_gemma4_ple row_graph;
    row_graph.token0 = &t3;
    EXPECT_TRUE(row_graph.can_reuse(with_rows));
    EXPECT_FALSE(row_graph.can_reuse(with_tokens));
}

// ---- the assistant ----

namespace {

// The assistant is half as wide as its target. A_TARGET is the width of the rows it takes in and
// of the "h_nextn" rows it gives back.
constexpr size_t A_EMBD = 16, A_TARGET = 32, A_FF = 20, A_LAYERS = 2;

// The assistant's layers: 0 windowed (head 8), 1 full (head 16).
bool a_swa(uint32_t il) { return il == 0; }

// The two value lengths exist for the refusal tests: the key lengths in the file are fixed, so
// changing one of these breaks the equality the loader asks for.
struct a_spec {
    bool write_out = true;   // "embedding_length_out" present
    uint32_t value_len = HD_FULL, value_len_swa = HD_SWA;
};

// Writes a model without key, value or key norm weights: both layers query the target's cache, so
// their head sizes must equal those of the target's layers they read. Besides the layers it holds
// two projections between the target's width and its own.
arch_fixture assistant_file(const a_spec & s) {
    arch_fixture f;
    nabf_writer & w = f.w;
    const std::string a = "gemma4-assistant";
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 4096);
    w.add_u32(a + ".embedding_length", A_EMBD);
    if (s.write_out) {
        w.add_u32(a + ".embedding_length_out", A_TARGET);
    }
    w.add_u32(a + ".block_count", A_LAYERS);
    // Equal to the block count: both layers are next-n layers, and load_model switches on loading
    // for those.
    w.add_u32(a + ".nextn_predict_layers", A_LAYERS);
    w.add_u32(a + ".feed_forward_length", A_FF);
    w.add_u32(a + ".attention.head_count", N_HEAD);
    w.add_u32(a + ".attention.head_count_kv", N_HEAD_KV);
    w.add_u32(a + ".attention.key_length", HD_FULL);
    w.add_u32(a + ".attention.value_length", s.value_len);
    w.add_u32(a + ".attention.key_length_swa", HD_SWA);
    w.add_u32(a + ".attention.value_length_swa", s.value_len_swa);
    w.add_u32(a + ".rope.dimension_count", HD_FULL);
    w.add_u32(a + ".rope.dimension_count_swa", HD_SWA);
    w.add_f32(a + ".rope.freq_base", (float) BASE_FULL);
    w.add_f32(a + ".rope.freq_base_swa", (float) BASE_SWA);
    w.add_u32(a + ".attention.sliding_window", N_SWA);
    // Has to agree with a_swa, which picks the head size of the weights below.
    w.add_arr(a + ".attention.sliding_window_pattern", std::vector<uint32_t>{1, 0});
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", (float) EPS);
    w.add_str("tokenizer.nabla.model", "tarn");
    std::vector<std::string> tokens;
    for (size_t i = 0; i < N_VOCAB; i++) {
        tokens.push_back("t" + std::to_string(i));
    }
    w.add_arr("tokenizer.nabla.tokens", tokens);
    const int64_t E = A_EMBD, T = A_TARGET;
    const float ie = 1.0f / std::sqrt((float) E);
    add_arch_weight(f, "token_embd.weight", {E, (int64_t) N_VOCAB}, 0.5f, 0.0f, 901);
    add_arch_weight(f, "output_norm.weight", {E}, 0.25f, 1.0f, 902);
    add_arch_weight(f, "nextn.post_projection.weight", {E, T}, ie, 0.0f, 903);
    // The input is a token embedding joined to a hidden row, 2 * 32 = 64 values, brought down to
    // 16. The factor is 1 / sqrt(64) = 0.125.
    add_arch_weight(f, "nextn.pre_projection.weight", {2 * T, E}, 1.0f / std::sqrt(2.0f * (float) T), 0.0f, 904);
    add_arch_weight(f, "rope_freqs.weight", {(int64_t) HD_FULL / 2}, 0.5f, 1.5f, 905);
    for (uint32_t il = 0; il < A_LAYERS; il++) {
        const uint32_t seed = 1000 + 20 * il;
        const int64_t D = a_swa(il) ? HD_SWA : HD_FULL;
        add_arch_weight(f, blk(il, "attn_norm.weight"), {E}, 0.25f, 1.0f, seed);
        add_arch_weight(f, blk(il, "attn_q.weight"), {E, D * (int64_t) N_HEAD}, ie, 0.0f, seed + 1);
        add_arch_weight(f, blk(il, "attn_output.weight"), {D * (int64_t) N_HEAD, E}, 0.25f, 0.0f, seed + 2);
        add_arch_weight(f, blk(il, "attn_q_norm.weight"), {D}, 0.25f, 1.0f, seed + 3);
        add_arch_weight(f, blk(il, "post_attention_norm.weight"), {E}, 0.25f, 1.0f, seed + 4);
        add_arch_weight(f, blk(il, "layer_output_scale.weight"), {1}, 0.2f, 0.8f, seed + 5);
        add_arch_weight(f, blk(il, "ffn_norm.weight"), {E}, 0.25f, 1.0f, seed + 6);
        add_arch_weight(f, blk(il, "ffn_gate.weight"), {E, (int64_t) A_FF}, ie, 0.0f, seed + 7);
        add_arch_weight(f, blk(il, "ffn_up.weight"), {E, (int64_t) A_FF}, ie, 0.0f, seed + 8);
        add_arch_weight(f, blk(il, "ffn_down.weight"), {(int64_t) A_FF, E}, 0.2f, 0.0f, seed + 9);
        add_arch_weight(f, blk(il, "post_ffw_norm.weight"), {E}, 0.25f, 1.0f, seed + 10);
    }
    return f;
}

// The assistant in double precision for rows at positions 0, 1, ...: target token embeddings te
// (width A_TARGET), the target's hidden rows h and the target's cached keys and values of its
// windowed (kc[0], vc[0]) and full (kc[1], vc[1]) source layers, per position. Logits and h_nextn.
struct a_out {
    std::vector<vecd> logits, h_nextn;
};

// Rows do not see each other: nothing is appended to the keys and values passed in, so the row at
// position 9 cannot attend to the one at 8. Each position must still find a cached row in the
// window. With 8 cached rows position 8 sees rows 6 and 7, position 9 sees row 7, and position 10
// would see none.
a_out assistant_reference(const arch_fixture & f, const std::vector<float> & te, const std::vector<int32_t> & tokens,
                          const std::vector<int32_t> & pos, const std::vector<std::vector<float>> & h,
                          const std::vector<std::vector<float>> kc[2], const std::vector<std::vector<float>> vc[2]) {
    a_out out;
    for (size_t t = 0; t < tokens.size(); t++) {
        vecd xh(2 * A_TARGET);
        for (size_t i = 0; i < A_TARGET; i++) {
            // The embedding comes first and is scaled by the square root of the target's width,
            // not the assistant's; the hidden row follows unscaled. Swapping the halves would pair
            // them with the wrong weights.
            xh[i] = te[(size_t) tokens[t] * A_TARGET + i] * std::sqrt((double) A_TARGET);
            xh[A_TARGET + i] = h[t][i];
        }
        vecd x = mv(f.at("nextn.pre_projection.weight"), xh, A_EMBD);
        for (uint32_t il = 0; il < A_LAYERS; il++) {
            const bool swa = a_swa(il);
            const size_t D = swa ? HD_SWA : HD_FULL;
            const vecd a = rms(x, &f.at(blk(il, "attn_norm.weight")));
            vecd q = mv(f.at(blk(il, "attn_q.weight")), a, D * N_HEAD);
            const size_t p = (size_t) pos[t];
            norm_rope(q, N_HEAD, D, &f.at(blk(il, "attn_q_norm.weight")), (int) p, true, !swa,
                      f.at("rope_freqs.weight"));
            // Both query heads and all draft rows read the same target layer, chosen by whether
            // this layer is windowed.
            const auto & K = kc[swa ? 0 : 1];
            const auto & V = vc[swa ? 0 : 1];
            // The count of target rows, which is smaller than the draft's position. The loop below
            // is therefore bounded by both.
            const size_t n_cached = K.size();
            vecd o(D * N_HEAD, 0.0);
            for (size_t hh = 0; hh < N_HEAD; hh++) {
                vecd sc(n_cached, -INFINITY);
                double mx = -INFINITY;
                for (size_t j = 0; j < n_cached && j <= p; j++) {
                    if (swa && p - j >= N_SWA) {
                        continue;
                    }
                    double d = 0.0;
                    for (size_t e = 0; e < D; e++) {
                        d += q[hh * D + e] * K[j][e];
                    }
                    sc[j] = d;
                    mx = std::max(mx, d);
                }
                double sum = 0.0;
                for (double & z : sc) {
                    z = std::exp(z - mx);
                    sum += z;
                }
                // Goes over hidden rows too; their weight is 0, so they add nothing.
                for (size_t j = 0; j < n_cached; j++) {
                    for (size_t e = 0; e < D; e++) {
                        o[hh * D + e] += sc[j] / sum * V[j][e];
                    }
                }
            }
            vecd r =
                rms(mv(f.at(blk(il, "attn_output.weight")), o, A_EMBD), &f.at(blk(il, "post_attention_norm.weight")));
            for (size_t e = 0; e < A_EMBD; e++) {
                r[e] += x[e];
            }
            const vecd fn = rms(r, &f.at(blk(il, "ffn_norm.weight")));
            vecd y = rms(gated(f, il, "ffn_gate.weight", "ffn_up.weight", "ffn_down.weight", fn, A_FF),
                         &f.at(blk(il, "post_ffw_norm.weight")));
            // Read without a check, since assistant_file gives the scale to both layers.
            const double scale = f.at(blk(il, "layer_output_scale.weight"))[0];
            for (size_t e = 0; e < A_EMBD; e++) {
                x[e] = (y[e] + r[e]) * scale;
            }
        }
        // One normed row feeds both results: the assistant's own embedding table turns it into
        // logits and the post projection widens it to 32 values for "h_nextn". No cap is applied.
        const vecd y = rms(x, &f.at("output_norm.weight"));
        out.logits.push_back(mv(f.at("token_embd.weight"), y, N_VOCAB));
        out.h_nextn.push_back(mv(f.at("nextn.post_projection.weight"), y, A_TARGET));
    }
    return out;
}

arch_model_ptr load_model(const arch_fixture & f, const model_dir & dir, const std::string & name,
                          std::string * log = nullptr) {
    tarn_log_capture quiet;
    const std::string path = dir.write(f.w, name + ".nabf");
    tarn_model_params p = tarn_model_default_params();
    // Set for the target and the assistant alike. This is the reason these tests do not use the
    // plain fixture loader.
    p.load_nextn = true;
    arch_model_ptr m(tarn_model_load_from_file(path.c_str(), p));
    if (log != nullptr) {
        for (const std::string & l : quiet.lines()) {
            *log += l;
        }
    }
    return m;
}

}   // namespace

// A 9-layer target of width 32 (layer 7 windowed, 8 full) and a two-layer assistant of width 16:
// the drafts and the drafted "h_nextn" (32 wide) equal the scalar head fed the target's token
// embeddings, hidden rows and cached keys and values; the logits are not capped.
TEST(ArchGemma4Assistant, DraftsFromTheTargetsRows) {
    model_dir dir;
    g4_spec ts;
    // Width 32 to match A_TARGET. With nothing shared, layers 7 and 8 own their caches, and as the
    // last windowed and the last full layer they are what the assistant reads.
    ts.n_embd = A_TARGET;
    ts.n_layer = 9;
    ts.shared = 0;
    ts.moe_layer = 99;
    const arch_fixture tf = g4_file(ts);
    std::string log;
    arch_model_ptr target = load_model(tf, dir, "g4target", &log);
    ASSERT_NE(target, nullptr) << log;
    const arch_fixture af = assistant_file(a_spec());
    arch_model_ptr assistant = load_model(af, dir, "g4assistant", &log);
    ASSERT_NE(assistant, nullptr) << log;
    EXPECT_EQ(assistant->hparams.n_embd_inp(), A_TARGET);

    arch_name_log watch;
    // Keys after rotation and values after their norm, the same stages the reference stores in its
    // cache. They are captured while the target decodes, so the watch list has to be filled before
    // that context is made.
    for (const char * n : {"Kcur_pos-7", "Vcur_normed-7", "Kcur_pos-8", "Vcur_normed-8"}) {
        watch.watch.insert(n);
    }
    arch_context_ptr tctx = make_arch_context(target.get(), watch.options());
    ASSERT_NE(tctx, nullptr);
    // the assistant's cache mirrors the target's cells: made before the target decodes
    tarn_context_params p = tarn_context_default_params();
    p.n_ctx = 64;
    p.n_batch = 64;
    p.n_ubatch = 64;
    p.n_seq_max = 1;
    p.n_threads = 4;
    p.n_threads_batch = 4;
    // Full precision for the cache, so rounding in storage does not add to the difference from the
    // reference.
    p.type_k = NABLA_TYPE_F32;
    p.type_v = NABLA_TYPE_F32;
    p.flash_attn_type = TARN_FLASH_ATTN_TYPE_DISABLED;
    p.ctx_other = tctx.get();
    p.ctx_type = TARN_CONTEXT_TYPE_MTP;
    // rows carry the target's hidden states
    arch_context_ptr actx;
    {
        tarn_log_capture quiet;
        actx.reset(tarn_init_from_model(assistant.get(), p));
    }
    ASSERT_NE(actx, nullptr);
    // Must come before the decode, or there would be no hidden rows to fetch afterwards.
    tarn_set_embeddings_nextn(tctx.get(), true, false);
    ASSERT_EQ(decode_rows(tctx.get(), TOKENS, {}, {TOKENS.size()}, N_VOCAB).size(), TOKENS.size());
    const float * hs = tarn_get_embeddings_nextn(tctx.get());
    ASSERT_NE(hs, nullptr);
    std::vector<std::vector<float>> h;
    for (size_t t = 0; t < TOKENS.size(); t++) {
        // Copied out row by row, 32 floats each, so the test keeps its own rows for the batch and
        // the reference.
        h.emplace_back(hs + t * A_TARGET, hs + (t + 1) * A_TARGET);
    }
    std::vector<std::vector<float>> kc[2], vc[2];
    for (int k = 0; k < 2; k++) {
        // With one key/value head a cached row is just D wide: 8 for layer 7 and 16 for layer 8.
        const size_t D = k == 0 ? HD_SWA : HD_FULL;
        const std::string l = k == 0 ? "-7" : "-8";
        const std::vector<float> & K = watch.values.at("Kcur_pos" + l);
        const std::vector<float> & V = watch.values.at("Vcur_normed" + l);
        ASSERT_EQ(K.size(), D * TOKENS.size());
        for (size_t t = 0; t < TOKENS.size(); t++) {
            kc[k].emplace_back(K.begin() + (long) (t * D), K.begin() + (long) ((t + 1) * D));
            vc[k].emplace_back(V.begin() + (long) (t * D), V.begin() + (long) ((t + 1) * D));
        }
    }

    tarn_set_embeddings_nextn(actx.get(), true, true);
    // two draft rows after the target's eight: positions 8 and 9, the target's last hidden rows
    const std::vector<int32_t> next = {11, 5}, pos = {8, 9};
    // The two draft rows get different hidden rows, so mixing them up would change the result.
    // They go to the batch and to the reference in the same order.
    const std::vector<std::vector<float>> hd = {h[7], h[6]};
    std::vector<std::vector<float>> got;
    {
        arch_batch_ptr b(tarn_batch_ext_init(actx.get()));
        ASSERT_NE(b, nullptr);
        for (size_t i = 0; i < next.size(); i++) {
            const int32_t idx = tarn_batch_ext_add_token(b.get(), 0, next[i]);
            ASSERT_GE(idx, 0);
            const tarn_pos pp = pos[i];
            ASSERT_TRUE(tarn_batch_ext_set_pos_multi(b.get(), idx, &pp));
            // A draft row carries both a token and a hidden state; the graph joins them as the
            // reference does in `xh`.
            ASSERT_TRUE(tarn_batch_ext_set_embd_state(b.get(), idx, {hd[i].data(), 1, hd[i].size()}));
            tarn_batch_ext_set_output(b.get(), idx, true);
        }
        ASSERT_EQ(tarn_process(actx.get(), 1, b.get()), 0);
        for (size_t i = 0; i < next.size(); i++) {
            const float * r = tarn_get_logits_ith(actx.get(), (int32_t) i);
            ASSERT_NE(r, nullptr);
            got.emplace_back(r, r + N_VOCAB);
        }
    }
    for (const auto & r : got) {
        for (float v : r) {
            // Comes before the comparison because NaN compares false with everything, and a
            // largest difference can pass over it.
            ASSERT_TRUE(std::isfinite(v));
        }
    }
    // The embedding table is the target's, 32 wide, while the weights are the assistant's. Its own
    // table is 16 wide and serves for the logits alone.
    const a_out want = assistant_reference(af, tf.at("token_embd.weight"), next, pos, hd, kc, vc);
    EXPECT_LT(max_abs_diff(got, want.logits), 5e-3);   // two layers: little GELU-table drift
    const float * dn = tarn_get_embeddings_nextn(actx.get());
    ASSERT_NE(dn, nullptr);
    std::vector<std::vector<float>> drafted;
    for (size_t t = 0; t < next.size(); t++) {
        drafted.emplace_back(dn + t * A_TARGET, dn + (t + 1) * A_TARGET);
    }
    EXPECT_LT(max_abs_diff(drafted, want.h_nextn), 5e-3);
    // a cap of 0.5 would show on these logits
    std::vector<vecd> capped = want.logits;
    for (auto & r : capped) {
        for (double & v : r) {
            v = std::tanh(v / 0.5) * 0.5;
        }
    }
    // Shows that the logits are large enough for a cap to be noticed, so the match above really
    // speaks for uncapped output.
    EXPECT_GT(max_abs_diff(got, capped), 0.1);
}

// The width refusals of the assistant's file, and a context without a target.
TEST(ArchGemma4Assistant, Refusals) {
    model_dir dir;
    struct row {
        const char * what;
        a_spec s;
        const char * message;
    };
    std::vector<row> rows;
    a_spec s;
    s.value_len = 8;
    rows.push_back({"full heads", s, "Gemma 4 assistant requires n_embd_head_k == n_embd_head_v"});
    s = a_spec();
    s.value_len_swa = 16;
    rows.push_back({"window heads", s, "Gemma 4 assistant requires n_embd_head_k_swa == n_embd_head_v_swa"});
    s = a_spec();
    // Without the key the width of the target's rows is unknown to the loader; the weight shapes
    // are written as before.
    s.write_out = false;
    rows.push_back(
        {"no target width", s, "Gemma 4 assistant requires embedding_length_out to carry the target hidden size"});
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        std::string log;
        EXPECT_EQ(load_model(assistant_file(r.s), dir, "g4a-bad", &log), nullptr);
        EXPECT_NE(log.find(r.message), std::string::npos) << log;
    }
    std::string log;
    arch_model_ptr assistant = load_model(assistant_file(a_spec()), dir, "g4a", &log);
    ASSERT_NE(assistant, nullptr) << log;
    std::string ctx_log;
    {
        tarn_log_capture cap;
        // These options name no target context, so creation must fail: the assistant has no keys
        // or values of its own to attend to.
        EXPECT_EQ(make_arch_context(assistant.get()), nullptr);
        for (const std::string & l : cap.lines()) {
            ctx_log += l;
        }
    }
    EXPECT_NE(ctx_log.find("Gemma4Assistant requires ctx_other to be set"), std::string::npos) << ctx_log;
}
