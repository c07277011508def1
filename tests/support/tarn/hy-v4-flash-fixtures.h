/*
 * Builds a small random-weight model file in memory from one spec, then computes in plain double
 * arithmetic the logits that model should give. A test sets up hy_v4_flash_spec, passes it to
 * make_hy_v4_flash_fixture for the metadata and tensors, and hands the same spec with the
 * resulting fixture to hy_v4_flash_reference, whose run walks the layers over one token sequence.
 * Both sides fill the spec's engram defaults themselves, so they agree on hash multipliers, table
 * rows and token map without the caller doing so. The reference looks tensors up by name, which
 * ties each name and shape written by the builder to an index formula in the reference.
 */
#pragma once
// Files of "hy_v4_flash" (windowed and full latent-attention layers over hyper-connection streams,
// a pooled indexer on full layers, engram rows, latent-width experts, post norms) and a scalar
// double-precision reference of the decoder they describe.
#include "arch-fixtures/arch-fixture-base.h"
#include "hy-v4-fixtures.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tarn_test {

// The defaults form a three-layer model. swa sets the layer count, so n_head_kv and types need one
// entry per layer as well. The builder writes indexer tensors where types is nonzero, while the
// reference reads them on layers where swa is false, so the two lists must describe the same
// layers.
struct hy_v4_flash_spec {
    uint32_t n_embd = 32, n_vocab = 64, n_head = 4, n_lora_q = 16, n_lora_kv = 16, n_rot = 8, nope = 8, v_head = 12;
    uint32_t n_ff = 48, n_expert = 4, n_expert_used = 2, n_ff_exp = 16, n_expert_latent = 16, n_dense_lead = 1;
    uint32_t hc = 2;
    float hc_eps = 1e-3f, hc_magnitude = 1.5f, eps = 1e-6f;
    float base = 10000.0f, base_swa = 5000.0f;
    uint32_t n_swa = 3;
    std::vector<bool> swa = {true, false, true};   // per layer
    std::vector<uint32_t> types = {0, 1, 0};       // indexer owners
    std::vector<uint32_t> n_head_kv = {1, 1, 1};
    uint32_t idx_heads = 8, idx_head = 12, top_k = 4, kpool = 2;
    bool select_tail = true;
    bool tail_key = true;
    std::vector<int32_t> rope_sections;                          // written when not empty
    // These two only add metadata keys. Tensors and reference keep k_mla() and v_head on windowed
    // layers too, whatever is set here.
    uint32_t key_length_mla_swa = 0, value_length_mla_swa = 0;   // written when nonzero
    uint32_t key_length_mla = 0;                                 // 0: nope + n_rot
    bool mla = true;                                             // false: the latent head sizes are written as 0
    // engram (none when `ple_layers` is empty)
    std::vector<uint32_t> ple_layers = {1};
    uint32_t ngram = 3, heads_per_ngram = 2, ple_dim = 8;
    std::vector<uint64_t> multipliers;   // default: three per engram layer
    std::vector<uint64_t> offsets, sizes;
    int32_t pad = 1;
    std::vector<int32_t> token_map;   // default: token t -> (t * 7) % 50, except every 9th maps to -1
    uint32_t seed = 11;
    uint32_t n_nextn = 0;   // next-n layers after the trunk (loaded, never run)

    uint32_t n_layer() const { return (uint32_t) swa.size(); }
    uint32_t k_mla() const { return key_length_mla != 0 ? key_length_mla : nope + n_rot; }
    // Heads exist for n-grams of two tokens and longer, which is why one is taken off. With ngram
    // 3 and two heads each, this gives (3 - 1) * 2 = 4.
    uint32_t n_ple_heads() const { return (ngram - 1) * heads_per_ngram; }

    // Fills only the lists that are still empty, so a second call changes nothing and a test can
    // override one list and keep the other defaults. With no engram layers the multipliers and
    // rows stay empty, but the token map is filled all the same.
    void fill_engram_defaults() {
        const size_t n = ple_layers.size(), H = n_ple_heads();
        if (multipliers.empty()) {
            for (size_t a = 0; a < n * ngram; a++) {
                multipliers.push_back(0x9E3779B97F4A7C15ull * (a + 1) + 0x632BE59BD9B4E019ull);
            }
        }
        // Sizes are filled together with offsets and only offsets is tested, so a test that sets
        // one must set both. The default heads get disjoint row ranges: sizes 11, 13, 15, 17 at
        // offsets 0, 11, 24, 39, which makes 56 rows.
        if (offsets.empty()) {
            uint64_t off = 0;
            for (size_t j = 0; j < n * H; j++) {
                offsets.push_back(off);
                sizes.push_back(11 + 2 * j);
                off += sizes.back();
            }
        }
        if (token_map.empty()) {
            for (uint32_t t = 0; t < n_vocab; t++) {
                // Tokens 5, 14, 23 and so on have no engram id. Several tokens can share one: 1
                // and 51 both map to 7, since 357 % 50 is 7.
                token_map.push_back(t % 9 == 5 ? -1 : (int32_t) ((t * 7) % 50));
            }
        }
    }
};

// Takes the spec by value so that filling the defaults leaves the caller's copy alone. The caller
// can still give its own unfilled spec to the reference, which derives the same values.
inline arch_fixture make_hy_v4_flash_fixture(hy_v4_flash_spec s) {
    s.fill_engram_defaults();
    arch_fixture f;
    nabf_writer & w = f.w;
    const std::string a = "hy_v4_flash";
    const uint32_t L = s.n_layer(), E = s.n_embd, H = s.n_head, K = s.k_mla(), LK = s.n_lora_kv;
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 256);
    w.add_u32(a + ".embedding_length", E);
    w.add_u32(a + ".block_count", L + s.n_nextn);
    if (s.n_nextn != 0) {
        w.add_u32(a + ".nextn_predict_layers", s.n_nextn);
    }
    w.add_u32(a + ".attention.head_count", H);
    // block_count includes the next-n layers, so both per-layer lists are extended to that length.
    // The added layers are marked as full attention, in line with the indexer tensors they get
    // below. The types list is written as given, without added entries.
    std::vector<uint32_t> kv_heads = s.n_head_kv;
    std::vector<bool> swa_pattern = s.swa;
    for (uint32_t i = 0; i < s.n_nextn; i++) {
        kv_heads.push_back(1);
        swa_pattern.push_back(false);
    }
    w.add_arr(a + ".attention.head_count_kv", kv_heads);
    // This is the width of the joint key/value projection, not of one head: 16 latent values
    // followed by 8 rotary ones, 24 in all. The size per head goes into the _mla keys.
    w.add_u32(a + ".attention.key_length", LK + s.n_rot);
    w.add_u32(a + ".attention.value_length", LK);
    w.add_u32(a + ".rope.dimension_count", s.n_rot);
    w.add_f32(a + ".rope.freq_base", s.base);
    w.add_f32(a + ".rope.freq_base_swa", s.base_swa);
    w.add_u32(a + ".feed_forward_length", s.n_ff);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", s.eps);
    w.add_u32(a + ".attention.q_lora_rank", s.n_lora_q);
    w.add_u32(a + ".attention.kv_lora_rank", LK);
    // With mla off only the metadata becomes 0. The tensors below are still shaped with K and
    // v_head.
    w.add_u32(a + ".attention.key_length_mla", s.mla ? K : 0);
    w.add_u32(a + ".attention.value_length_mla", s.mla ? s.v_head : 0);
    if (s.key_length_mla_swa != 0) {
        w.add_u32(a + ".attention.key_length_mla_swa", s.key_length_mla_swa);
    }
    if (s.value_length_mla_swa != 0) {
        w.add_u32(a + ".attention.value_length_mla_swa", s.value_length_mla_swa);
    }
    w.add_u32(a + ".leading_dense_block_count", s.n_dense_lead);
    w.add_u32(a + ".expert_count", s.n_expert);
    w.add_u32(a + ".expert_used_count", s.n_expert_used);
    w.add_u32(a + ".expert_feed_forward_length", s.n_ff_exp);
    w.add_u32(a + ".expert_shared_count", 1);
    w.add_u32(a + ".expert_gating_func", 1);
    w.add_f32(a + ".expert_weights_scale", 1.0f);
    if (s.n_expert_latent != 0) {
        w.add_u32(a + ".expert_latent_length", s.n_expert_latent);
    }
    w.add_u32(a + ".hyper_connection.count", s.hc);
    w.add_f32(a + ".hyper_connection.epsilon", s.hc_eps);
    w.add_f32(a + ".hyper_connection.magnitude", s.hc_magnitude);
    w.add_u32(a + ".attention.sliding_window", s.n_swa);
    w.add_arr(a + ".attention.sliding_window_pattern", swa_pattern);
    if (!s.rope_sections.empty()) {
        w.add_arr(a + ".rope.dimension_sections", s.rope_sections);
    }
    w.add_u32(a + ".attention.indexer.top_k", s.top_k);
    w.add_u32(a + ".attention.indexer.head_count", s.idx_heads);
    w.add_u32(a + ".attention.indexer.key_length", s.idx_head);
    w.add_u32(a + ".attention.indexer.kpool", s.kpool);
    // With tail_key off the key is absent, and a loader has to fall back on its own default. The
    // reference still follows select_tail, so select_tail must equal that default for a comparison
    // to hold.
    if (s.tail_key) {
        w.add_bool(a + ".attention.indexer.kpool_select_tail", s.select_tail);
    }
    w.add_arr(a + ".attention.indexer.types", s.types);
    const uint32_t PH = s.n_ple_heads();
    if (!s.ple_layers.empty()) {
        w.add_arr(a + ".ple.layers", s.ple_layers);
        w.add_u32(a + ".ple.ngram_size", s.ngram);
        w.add_u32(a + ".ple.heads_per_ngram", s.heads_per_ngram);
        w.add_u32(a + ".embedding_length_per_layer_input", s.ple_dim);
        w.add_arr(a + ".ple.layer_multipliers", s.multipliers);
        w.add_arr(a + ".ple.head_offsets", s.offsets);
        w.add_arr(a + ".ple.head_vocab_sizes", s.sizes);
        w.add_u32(a + ".engram.pad_token_id", (uint32_t) s.pad);
        w.add_arr(a + ".engram.token_map", s.token_map);
    }
    add_test_vocab(w, s.n_vocab);

    // Each tensor takes the next seed in writing order, so the same spec gives the same weights.
    // Inserting or removing a tensor shifts the seeds, and with them the values, of the ones
    // written after it.
    uint32_t seed = s.seed * 1000;
    auto mat = [&](const std::string & name, std::vector<int64_t> ne) {
        // The first number after the shape falls with the input width ne[0], for instance about
        // 0.18 for 32 inputs, to keep products of wide matrices from growing.
        add_arch_weight(f, name, ne, 1.0f / std::sqrt((float) ne[0]), 0.0f, seed++);
    };
    auto vec = [&](const std::string & name, int64_t n) { add_arch_weight(f, name, {n}, 0.25f, 1.0f, seed++); };
    add_arch_weight(f, "token_embd.weight", {E, s.n_vocab}, 1.0f, 0.0f, seed++);
    vec("output_norm.weight", E);
    mat("output.weight", {E, s.n_vocab});
    add_hy_hc_weights(f, "output_hc_", E, s.hc, s.hc, 1, seed);
    // Three seeds are set aside for each hyper-connection group. The same step separates the
    // attention and feed-forward groups in the layer loop.
    seed += 3;
    if (!s.ple_layers.empty()) {
        // All engram layers share one table, so it must reach the highest row that a head can
        // address. A head yields at most offset + size - 1, hence the maximum of offset + size, 56
        // by default.
        uint64_t R = 0;
        for (size_t j = 0; j < s.offsets.size(); j++) {
            R = std::max<uint64_t>(R, s.offsets[j] + s.sizes[j]);
        }
        add_arch_weight(f, "per_layer_token_embd.weight", {s.ple_dim, (int64_t) R}, 1.0f, 0.0f, seed++);
    }
    const int64_t D = s.idx_head, P = s.kpool, X = s.n_expert, F = s.n_ff_exp;
    const int64_t W = s.n_expert_latent != 0 ? s.n_expert_latent : E;
    for (uint32_t il = 0; il < L + s.n_nextn; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        const bool nextn = il >= L;
        vec(p + "attn_norm.weight", E);
        add_arch_weight(f, p + "attn_sinks.weight", {H}, 1.0f, 0.0f, seed++);
        mat(p + "attn_q_a.weight", {E, s.n_lora_q});
        vec(p + "attn_q_a_norm.weight", s.n_lora_q);
        mat(p + "attn_q_b.weight", {s.n_lora_q, (int64_t) H * K});
        mat(p + "attn_kv_a_mqa.weight", {E, LK + s.n_rot});
        vec(p + "attn_kv_a_norm.weight", LK);
        // The output index comes first in this tensor, the other way round from attn_v_b on the
        // next line. The reference therefore can't use mv for it and indexes it by hand.
        mat(p + "attn_k_b.weight", {K - s.n_rot, LK, H});
        mat(p + "attn_v_b.weight", {LK, s.v_head, H});
        mat(p + "attn_output.weight", {(int64_t) H * s.v_head, E});
        mat(p + "attn_gate.weight", {E, (int64_t) H * s.v_head});
        vec(p + "post_attention_norm.weight", E);
        if (!nextn) {
            add_hy_hc_weights(f, p + "hc_attn_", E, s.hc, 2 * s.hc, 2, seed);
            add_hy_hc_weights(f, p + "hc_ffn_", E, s.hc, 2 * s.hc, 2, seed + 3);
            seed += 6;
        } else {
            vec(p + "nextn.enorm.weight", E);
            vec(p + "nextn.hnorm.weight", E);
            mat(p + "nextn.eh_proj.weight", {2 * E, E});
            vec(p + "nextn.shared_head_norm.weight", E);
        }
        vec(p + "ffn_norm.weight", E);
        vec(p + "post_ffw_norm.weight", E);
        // The next-n test comes first because types has no entry for those layers. The size check
        // lets types be shorter than the trunk, in which case the remaining layers count as having
        // no indexer.
        if (nextn || (il < s.types.size() && s.types[il] != 0)) {
            mat(p + "indexer.attn_k.weight", {E, D});
            vec(p + "indexer.k_norm.weight", D);
            mat(p + "indexer_compressor_value.weight", {D, D});
            mat(p + "indexer_compressor_gate.weight", {D, D});
            add_arch_weight(f, p + "indexer_compressor_ape.weight", {D, P}, 0.5f, 0.0f, seed++);
            vec(p + "indexer_compressor_norm.weight", D);
            mat(p + "indexer.attn_q_b.weight", {s.n_lora_q, D * s.idx_heads});
            add_arch_weight(f, p + "indexer.proj.weight", {E, s.idx_heads}, 1.0f / std::sqrt((float) E), 0.0f, seed++);
        }
        if (std::find(s.ple_layers.begin(), s.ple_layers.end(), il) != s.ple_layers.end()) {
            // One projection yields a key for each stream followed by a single shared value, hence
            // hc + 1 blocks of E. By default 8 * 4 = 32 inputs become 32 * 3 = 96 outputs.
            mat(p + "engram_kv.weight", {(int64_t) s.ple_dim * PH, (int64_t) E * (s.hc + 1)});
            add_arch_weight(f, p + "engram_kv_b.weight", {E, s.hc + 1}, 0.1f, 0.0f, seed++);
            add_arch_weight(f, p + "engram_gate.weight", {E, s.hc}, 0.5f, 1.0f, seed++);
            add_arch_weight(f, p + "engram_lookup_norm.weight", {s.ple_dim, PH}, 0.25f, 1.0f, seed++);
            vec(p + "engram_pre_gamma.weight", E);
            add_arch_weight(f, p + "engram_hc_scale.weight", {E, s.hc}, 0.25f, 0.0f, seed++);
        }
        // Leading dense layers end here, so anything added further down reaches only expert
        // layers. Next-n layers get experts whatever n_dense_lead says.
        if (!nextn && il < s.n_dense_lead) {
            mat(p + "ffn_gate.weight", {E, s.n_ff});
            mat(p + "ffn_up.weight", {E, s.n_ff});
            mat(p + "ffn_down.weight", {s.n_ff, E});
            continue;
        }
        mat(p + "ffn_gate_inp.weight", {E, X});
        if (s.n_expert_latent != 0) {
            mat(p + "ffn_routed_down.weight", {E, W});
            mat(p + "ffn_routed_up.weight", {W, E});
        }
        // The routed experts work at width W, between the down and up projections, or at E when
        // there is no latent width. The router and the shared expert keep the full width E.
        mat(p + "ffn_gate_exps.weight", {W, F, X});
        mat(p + "ffn_up_exps.weight", {W, F, X});
        mat(p + "ffn_down_exps.weight", {F, W, X});
        mat(p + "ffn_gate_shexp.weight", {E, F});
        mat(p + "ffn_down_shexp.weight", {F, E});
        mat(p + "ffn_up_shexp.weight", {E, F});
    }
    return f;
}

// The engram row ids and flags of one token: ids[a][j], valid flag (same for all heads of a token).
struct engram_ref_ids {
    std::vector<std::vector<uint32_t>> ids;   // per engram layer
    // Zero when the token itself has no engram id. The row ids are still filled in then, with the
    // pad id in its place, and the engram step uses this flag to cancel their effect.
    double valid = 0.0;
};

// The hashed lookups of token t of `tokens` (positions 0, 1, ... of one sequence).
inline engram_ref_ids ref_engram_ids(hy_v4_flash_spec s, const std::vector<int32_t> & tokens, size_t t) {
    s.fill_engram_defaults();
    const size_t N = s.ngram, H = s.n_ple_heads(), per = s.heads_per_ngram;
    // Returns -1 both for ids outside the map and for tokens mapped to -1, so callers have one
    // case to test.
    auto map = [&](int64_t id) -> int64_t {
        return id >= 0 && (size_t) id < s.token_map.size() ? s.token_map[(size_t) id] : -1;
    };
    // pad is a token id and goes through the map like the others: by default token 1 becomes 7.
    const int64_t pad = map(s.pad);
    std::vector<int64_t> e(N);
    const int64_t cur = map(tokens[t]);
    e[0] = cur >= 0 ? cur : pad;
    // e[k] is the mapped token k places back. Positions before the start and tokens without an id
    // both become the pad, so the first token hashes as itself followed by pads.
    for (size_t k = 1; k < N; k++) {
        const int64_t v = t >= k ? map(tokens[t - k]) : -1;
        e[k] = v >= 0 ? v : pad;
    }
    engram_ref_ids r;
    r.valid = cur >= 0 ? 1.0 : 0.0;
    for (size_t a = 0; a < s.ple_layers.size(); a++) {
        std::vector<uint32_t> ids(H);
        // The hash is built up step by step. After k rounds h covers the current token and the k
        // before it, and the per heads of that round read it at that point. With the defaults
        // heads 0 and 1 see two tokens, and heads 2 and 3 see three. Products wrap modulo 2^64, so
        // the arithmetic must stay in uint64_t.
        uint64_t h = s.multipliers[a * N] * (uint64_t) e[0];
        for (size_t k = 1; k < N; k++) {
            h ^= s.multipliers[a * N + k] * (uint64_t) e[k];
            for (size_t q = 0; q < per; q++) {
                const size_t j = (k - 1) * per + q;
                // The modulus keeps each head in its own range: head 2, with size 15 and offset
                // 24, gives rows 24 to 38.
                ids[j] = (uint32_t) (h % s.sizes[a * H + j] + s.offsets[a * H + j]);
            }
        }
        r.ids.push_back(ids);
    }
    return r;
}

// The decoder over one sequence at positions 0, 1, ...: logits per token (no multi-section rope).
struct hy_v4_flash_reference {
    using vecd = std::vector<double>;
    hy_v4_flash_spec s;
    // Held by reference, so the fixture must outlive this object and must have been built from the
    // same spec.
    const arch_fixture & f;
    // A very small gap means that rounding in a float implementation could select a different
    // pool, making a mismatch in the logits meaningless. The value carries over from one run to
    // the next, as run does not reset it.
    double min_gap = INFINITY;   // smallest pool-score gap at the selection boundary

    hy_v4_flash_reference(const hy_v4_flash_spec & spec, const arch_fixture & f) : s(spec), f(f) {
        s.fill_engram_defaults();
    }

    // The input index runs fastest, and the input width is taken from x, so a vector of the wrong
    // length would silently misread the rows. off counts elements and picks one expert's slice out
    // of a three-dimensional tensor.
    static vecd mv(const std::vector<float> & w, const vecd & x, size_t n_out, size_t off = 0) {
        vecd y(n_out, 0.0);
        for (size_t o = 0; o < n_out; o++) {
            for (size_t i = 0; i < x.size(); i++) {
                y[o] += (double) w[off + o * x.size() + i] * x[i];
            }
        }
        return y;
    }
    // Divides by the root mean square and then applies the weights, or none when w is null.
    // Because eps sits inside the root, an all-zero vector gives zeros instead of a division by
    // zero.
    static vecd rms(const vecd & x, const std::vector<float> * w, double eps) {
        double ss = 0.0;
        for (double v : x) {
            ss += v * v;
        }
        const double r = 1.0 / std::sqrt(ss / (double) x.size() + eps);
        vecd y(x.size());
        for (size_t i = 0; i < x.size(); i++) {
            y[i] = x[i] * r * (w != nullptr ? (double) (*w)[i] : 1.0);
        }
        return y;
    }
    // Rotates neighbouring pairs (0,1), (2,3) in place, so n_rot must be even. For n_rot 8 and
    // base 10000 the angles per position are 1, 0.1, 0.01 and 0.001. Position 0 leaves the values
    // as they are.
    static void rope(double * v, uint32_t n_rot, int32_t p, double base) {
        for (uint32_t i = 0; i < n_rot / 2; i++) {
            const double th = (double) p * std::pow(base, -2.0 * i / (double) n_rot);
            const double a = v[2 * i], b = v[2 * i + 1];
            v[2 * i] = a * std::cos(th) - b * std::sin(th);
            v[2 * i + 1] = a * std::sin(th) + b * std::cos(th);
        }
    }
    static double sig(double v) { return 1.0 / (1.0 + std::exp(-v)); }

    vecd swiglu(const std::string & g, const std::string & u, const std::string & d, const vecd & x, size_t F,
                size_t out, size_t off_gu = 0, size_t off_d = 0) const {
        vecd a = mv(f.at(g), x, F, off_gu);
        const vecd b = mv(f.at(u), x, F, off_gu);
        for (size_t i = 0; i < F; i++) {
            // The gate passes through SiLU, x * sigmoid(x), before it multiplies the up
            // projection.
            a[i] = a[i] * sig(a[i]) * b[i];
        }
        return mv(f.at(d), a, out, off_d);
    }

    vecd ffn(uint32_t il, const vecd & h) const {
        const std::string p = "blk." + std::to_string(il) + ".";
        const size_t E = s.n_embd;
        if (il < s.n_dense_lead) {
            return swiglu(p + "ffn_gate.weight", p + "ffn_up.weight", p + "ffn_down.weight", h, s.n_ff, E);
        }
        const size_t X = s.n_expert, F = s.n_ff_exp;
        const bool latent = f.weights.count(p + "ffn_routed_down.weight") != 0;
        const size_t W = latent ? s.n_expert_latent : E;
        const vecd logit = mv(f.at(p + "ffn_gate_inp.weight"), h, X);
        const double mx = *std::max_element(logit.begin(), logit.end());
        vecd prob(X);
        double sum = 0.0;
        for (size_t e = 0; e < X; e++) {
            // Subtracting the largest logit leaves the softmax unchanged and keeps exp from
            // overflowing.
            prob[e] = std::exp(logit[e] - mx);
            sum += prob[e];
        }
        std::vector<size_t> order(X);
        for (size_t e = 0; e < X; e++) {
            order[e] = e;
        }
        // The stable sort lets the lower expert index win a tie.
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return prob[a] > prob[b]; });
        const vecd m = latent ? mv(f.at(p + "ffn_routed_down.weight"), h, W) : h;
        vecd y(W, 0.0);
        for (size_t r = 0; r < s.n_expert_used; r++) {
            const size_t e = order[r];
            const vecd ye = swiglu(p + "ffn_gate_exps.weight", p + "ffn_up_exps.weight", p + "ffn_down_exps.weight", m,
                                   F, W, e * F * W, e * W * F);
            for (size_t c = 0; c < W; c++) {
                // The weights come from the softmax over all experts and are not rescaled to the
                // chosen ones. With probabilities 0.4, 0.3, 0.2 and 0.1 and two experts used, the
                // weights are 0.4 and 0.3, which add up to 0.7.
                y[c] += prob[e] / sum * ye[c];
            }
        }
        vecd out = latent ? mv(f.at(p + "ffn_routed_up.weight"), y, E) : y;
        const vecd sh =
            swiglu(p + "ffn_gate_shexp.weight", p + "ffn_up_shexp.weight", p + "ffn_down_shexp.weight", h, F, E);
        for (size_t c = 0; c < E; c++) {
            out[c] += sh[c];
        }
        return out;
    }

    // The engram step of engram layer rank a on token t's streams.
    void engram(size_t a, uint32_t il, const std::vector<int32_t> & tokens, size_t t, std::vector<vecd> & X) const {
        const std::string p = "blk." + std::to_string(il) + ".";
        const size_t E = s.n_embd, hc = s.hc, PE = s.ple_dim, PH = s.n_ple_heads();
        // The engram norms use this constant and not the model's s.eps.
        const double eps = 1.1920929e-7;
        const engram_ref_ids r = ref_engram_ids(s, tokens, t);
        vecd rn;
        for (size_t j = 0; j < PH; j++) {
            vecd row(PE);
            for (size_t e = 0; e < PE; e++) {
                row[e] = f.at("per_layer_token_embd.weight")[(size_t) r.ids[a][j] * PE + e];
            }
            row = rms(row, nullptr, eps);
            for (size_t e = 0; e < PE; e++) {
                rn.push_back(row[e] * f.at(p + "engram_lookup_norm.weight")[j * PE + e] * r.valid);
            }
        }
        vecd kv = mv(f.at(p + "engram_kv.weight"), rn, E * (hc + 1));
        for (size_t i = 0; i < kv.size(); i++) {
            kv[i] += f.at(p + "engram_kv_b.weight")[i];
        }
        // The value is the last block of kv, after the hc keys.
        const vecd value = rms(vecd(kv.begin() + (long) (hc * E), kv.end()), &f.at(p + "engram_pre_gamma.weight"), eps);
        for (size_t c = 0; c < hc; c++) {
            const vecd xn = rms(X[c], nullptr, eps);
            const vecd kn = rms(vecd(kv.begin() + (long) (c * E), kv.begin() + (long) ((c + 1) * E)), nullptr, eps);
            double dot = 0.0;
            for (size_t e = 0; e < E; e++) {
                dot += xn[e] * kn[e] * f.at(p + "engram_gate.weight")[c * E + e];
            }
            dot /= std::sqrt((double) E);
            // A signed square root compresses the score before the sigmoid: a dot of -4 becomes -2
            // and gives a gate of about 0.12. The floor of 1e-6 keeps the root at 0.001 or more,
            // and a dot of exactly 0 counts as positive.
            const double g = sig((dot < 0 ? -1.0 : 1.0) * std::sqrt(std::max(std::fabs(dot), 1e-6)));
            for (size_t e = 0; e < E; e++) {
                // The flag is needed here as well as on the rows: with zeroed rows the bias alone
                // would still produce a value, and the streams of a token without an id must stay
                // unchanged.
                X[c][e] += value[e] * (g + f.at(p + "engram_hc_scale.weight")[c * E + e]) * (r.valid > 0 ? 1.0 : 0.0);
            }
        }
    }

    std::vector<vecd> run(const std::vector<int32_t> & tokens) {
        const size_t n = tokens.size(), E = s.n_embd, H = s.n_head, K = s.k_mla(), LK = s.n_lora_kv;
        const size_t nope = K - s.n_rot, hc = s.hc, D = s.idx_head, HI = s.idx_heads, P = s.kpool;
        std::vector<std::vector<vecd>> X(n);
        for (size_t t = 0; t < n; t++) {
            vecd e(E);
            for (size_t k = 0; k < E; k++) {
                e[k] = f.at("token_embd.weight")[(size_t) tokens[t] * E + k];
            }
            // All streams start as copies of the same embedding.
            X[t].assign(hc, e);
        }
        // Each layer makes two passes over the tokens. The first derives queries, keys, values and
        // indexer inputs from the streams as they enter the layer. The second attends and updates
        // the streams, so it must read only what the first pass stored, since the streams of
        // earlier tokens have already changed.
        for (uint32_t il = 0; il < s.n_layer(); il++) {
            const std::string p = "blk." + std::to_string(il) + ".";
            const bool swa = s.swa[il];
            const double base = swa ? s.base_swa : s.base;
            const auto ple = std::find(s.ple_layers.begin(), s.ple_layers.end(), il);
            std::vector<vecd> q(n), k(n), v(n), hin(n), qrs(n), pv(n), pg(n);
            std::vector<hy_hc_ref> mixes;
            for (size_t t = 0; t < n; t++) {
                if (ple != s.ple_layers.end()) {
                    // This has to come before the mix is built, because it changes the streams
                    // that the mix and its collapse read. The rank a is the place in ple_layers,
                    // not the layer number.
                    engram((size_t) (ple - s.ple_layers.begin()), il, tokens, t, X[t]);
                }
                mixes.emplace_back(X[t], f, p + "hc_attn_", s.eps, s.hc_eps, s.hc_magnitude);
                const vecd h = rms(mixes.back().collapse(X[t]), &f.at(p + "attn_norm.weight"), s.eps);
                hin[t] = h;
                const vecd qr =
                    rms(mv(f.at(p + "attn_q_a.weight"), h, s.n_lora_q), &f.at(p + "attn_q_a_norm.weight"), s.eps);
                qrs[t] = qr;
                vecd qq = mv(f.at(p + "attn_q_b.weight"), qr, H * K);
                vecd kvp = mv(f.at(p + "attn_kv_a_mqa.weight"), h, LK + s.n_rot);
                const vecd lat =
                    rms(vecd(kvp.begin(), kvp.begin() + (long) LK), &f.at(p + "attn_kv_a_norm.weight"), s.eps);
                // The rotary part of the key is shared by the heads, so it is rotated once here
                // and copied into each head below. Queries have a rotary part per head and are
                // rotated inside the head loop.
                rope(&kvp[LK], s.n_rot, (int32_t) t, base);
                // expanded keys and values from the absorbed weights
                q[t].assign(H * K, 0.0);
                k[t].assign(H * K, 0.0);
                v[t].assign(H * s.v_head, 0.0);
                const std::vector<float> & kb = f.at(p + "attn_k_b.weight");   // [nope, LK, H]
                const std::vector<float> & vb = f.at(p + "attn_v_b.weight");   // [LK, v, H]
                for (size_t hh = 0; hh < H; hh++) {
                    rope(&qq[hh * K + nope], s.n_rot, (int32_t) t, base);
                    for (size_t i = 0; i < K; i++) {
                        q[t][hh * K + i] = qq[hh * K + i];
                    }
                    for (size_t i = 0; i < nope; i++) {
                        double acc = 0.0;
                        for (size_t c = 0; c < LK; c++) {
                            acc += (double) kb[(hh * LK + c) * nope + i] * lat[c];
                        }
                        k[t][hh * K + i] = acc;
                    }
                    for (size_t i = 0; i < s.n_rot; i++) {
                        k[t][hh * K + nope + i] = kvp[LK + i];
                    }
                    for (size_t j = 0; j < s.v_head; j++) {
                        double acc = 0.0;
                        for (size_t c = 0; c < LK; c++) {
                            acc += (double) vb[(hh * s.v_head + j) * LK + c] * lat[c];
                        }
                        v[t][hh * s.v_head + j] = acc;
                    }
                }
                if (!swa) {
                    const vecd ik =
                        rms(mv(f.at(p + "indexer.attn_k.weight"), h, D), &f.at(p + "indexer.k_norm.weight"), s.eps);
                    pv[t] = mv(f.at(p + "indexer_compressor_value.weight"), ik, D);
                    pg[t] = mv(f.at(p + "indexer_compressor_gate.weight"), ik, D);
                }
            }
            // pooled keys of the complete pools, each roped at its first position
            std::vector<vecd> pk;
            if (!swa) {
                // Tokens left over at the end form no pool: 5 tokens with P = 2 give pools 0 and
                // 1, and token 4 stays out.
                for (size_t b = 0; (b + 1) * P <= n; b++) {
                    vecd raw(D, 0.0);
                    // Each feature has its own softmax over the P slots, with a learned bias per
                    // slot, so different features may favour different tokens of the same pool.
                    for (size_t d = 0; d < D; d++) {
                        double mx = -INFINITY;
                        std::vector<double> lg(P);
                        for (size_t sl = 0; sl < P; sl++) {
                            lg[sl] = pg[b * P + sl][d] + f.at(p + "indexer_compressor_ape.weight")[sl * D + d];
                            mx = std::max(mx, lg[sl]);
                        }
                        double sum = 0.0;
                        for (double & x : lg) {
                            x = std::exp(x - mx);
                            sum += x;
                        }
                        for (size_t sl = 0; sl < P; sl++) {
                            raw[d] += lg[sl] / sum * pv[b * P + sl][d];
                        }
                    }
                    raw = rms(raw, &f.at(p + "indexer_compressor_norm.weight"), s.eps);
                    // Only the last n_rot of the D values are rotated, as in the indexer queries,
                    // and after the norm, so that the norm's weights act on the unrotated key.
                    rope(&raw[D - s.n_rot], s.n_rot, (int32_t) (b * P), base);
                    pk.push_back(raw);
                }
            }
            for (size_t t = 0; t < n; t++) {
                std::vector<size_t> rows;
                if (swa) {
                    for (size_t j = 0; j <= t; j++) {
                        // The window counts the current token: with n_swa = 3, token 5 sees rows
                        // 3, 4 and 5.
                        if (t - j < s.n_swa) {
                            rows.push_back(j);
                        }
                    }
                } else {
                    vecd iq = mv(f.at(p + "indexer.attn_q_b.weight"), qrs[t], HI * D);
                    const vecd wq = mv(f.at(p + "indexer.proj.weight"), hin[t], HI);
                    std::vector<std::pair<double, size_t>> sc;
                    // Only pools that end before the pool containing t are scored. For t = 5 and P
                    // = 2 these are pools 0 and 1; rows 4 and 5 can come in only through the tail.
                    for (size_t b = 0; b < t / P; b++) {
                        double total = 0.0;
                        for (size_t hh = 0; hh < HI; hh++) {
                            // The queries are rotated in place, so each head must be rotated
                            // exactly once, while the first pool is scored. Doing it again for
                            // later pools would add up the angles.
                            if (b == 0) {
                                rope(&iq[hh * D + D - s.n_rot], s.n_rot, (int32_t) t, base);
                            }
                            double dot = 0.0;
                            for (size_t i = 0; i < D; i++) {
                                dot += iq[hh * D + i] * pk[b][i];
                            }
                            total += std::max(dot, 0.0) * wq[hh] / std::sqrt((double) (HI * D));
                        }
                        sc.emplace_back(total, b);
                    }
                    std::stable_sort(sc.begin(), sc.end(),
                                     [](const auto & a, const auto & b) { return a.first > b.first; });
                    // top_k counts tokens, so it is divided by the pool size, and the tail uses up
                    // one pool of that budget. The defaults give 4 / 2 - 1 = 1. Z must be at least
                    // 1, as the gap below reads the last pool kept.
                    const size_t Z = s.top_k / P - (s.select_tail ? 1 : 0);
                    if (Z < sc.size()) {
                        min_gap = std::min(min_gap, sc[Z - 1].first - sc[Z].first);
                    }
                    for (size_t r = 0; r < std::min(Z, sc.size()); r++) {
                        for (size_t sl = 0; sl < P; sl++) {
                            rows.push_back(sc[r].second * P + sl);
                        }
                    }
                    if (s.select_tail) {
                        // Adds the current pool up to t and nothing later, which keeps attention
                        // causal. For t = 5, if pool 1 scores best, the rows are 2, 3, 4 and 5.
                        // Without the tail, tokens with t < P have no rows.
                        for (size_t j = (t / P) * P; j <= t; j++) {
                            rows.push_back(j);
                        }
                    }
                    // Pools were added in order of score; this puts the rows back in order of
                    // position.
                    std::sort(rows.begin(), rows.end());
                    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
                }
                vecd att = ref_sink_attention(q[t], k, v, rows, f.at(p + "attn_sinks.weight"), H, K, s.v_head);
                // The gate is computed from the normalized layer input, not from the attention
                // result, and scales each output value of each head separately.
                const vecd g = mv(f.at(p + "attn_gate.weight"), hin[t], H * s.v_head);
                for (size_t i = 0; i < att.size(); i++) {
                    att[i] *= sig(g[i]);
                }
                const vecd o =
                    rms(mv(f.at(p + "attn_output.weight"), att, E), &f.at(p + "post_attention_norm.weight"), s.eps);
                mixes[t].spread(o, X[t]);
                // The feed-forward mix must be built after the attention result has been spread,
                // since it depends on the updated streams. The attention mix was built in the
                // first pass and is reused for its spread.
                const hy_hc_ref fm(X[t], f, p + "hc_ffn_", s.eps, s.hc_eps, s.hc_magnitude);
                const vecd h = rms(fm.collapse(X[t]), &f.at(p + "ffn_norm.weight"), s.eps);
                fm.spread(rms(ffn(il, h), &f.at(p + "post_ffw_norm.weight"), s.eps), X[t]);
            }
        }
        std::vector<vecd> logits;
        for (size_t t = 0; t < n; t++) {
            // The streams are only collapsed here and nothing is spread back, as no layer follows.
            const hy_hc_ref hm(X[t], f, "output_hc_", s.eps, s.hc_eps, s.hc_magnitude, true);
            const vecd h = rms(hm.collapse(X[t]), &f.at("output_norm.weight"), s.eps);
            logits.push_back(mv(f.at("output.weight"), h, s.n_vocab));
        }
        return logits;
    }
};

}   // namespace tarn_test
