/*
 * Builds small T5 model fixtures with reproducible weights. make_t5_fixture fills an arch_desc for
 * the common keys, adds the T5 ones, then draws tensors from one generator and stores each both in
 * the file writer and in the fixture's weights map, where a test can read the exact values back.
 * The constants and the two gating predicates are shared, so code that checks a fixture can follow
 * the same layout.
 */
#pragma once
// Fixtures of the encoder family: T5 encoder-decoder files.
#include "arch-fixture-base.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace tarn_test {

// 2 encoder layers and 3 decoder layers of width 16, 2 heads of 8, feed-forward 24, 32 tokens,
// 32 relative-position buckets.
namespace t5_fixture {

inline constexpr int64_t E = 16, H = 2, HD = 8, FF = 24, V = 32, NB = 32;
// The two depths differ, so a reader that uses the encoder's block count for the decoder would
// miss dec.blk.2.
inline constexpr uint32_t N_ENC = 2, N_DEC = 3;
inline constexpr float EPS = 1e-6f;

// GELU-gated feed-forward layers (the others are ReLU without a gate)
inline bool enc_gated(uint32_t il) { return il == 0; }
// The gated layer is 1 here but 0 in the encoder, so each stack mixes both feed-forward forms.
inline bool dec_gated(uint32_t il) { return il == 1; }

// The file of architecture `arch` ("t5" with the decoder, "t5encoder" without): seeded weights,
// relative-position bias tables on layer 0 only, the head tied to the token embeddings, decoder
// start token 3.
inline arch_fixture make_t5_fixture(const std::string & arch, bool with_decoder) {
    arch_desc s;
    s.arch = arch;
    s.n_embd = E;
    s.n_layer = N_ENC;
    s.n_head = H;
    s.n_head_kv = H;
    s.n_ff = FF;
    s.n_vocab = V;
    s.eps = EPS;
    arch_fixture f;
    add_arch_keys(f.w, s);
    f.w.add_u32(arch + ".attention.relative_buckets_count", NB);
    // The flag is not derived from arch, so the caller has to pass a matching pair.
    if (with_decoder) {
        f.w.add_u32(arch + ".decoder_block_count", N_DEC);
        f.w.add_i32(arch + ".decoder_start_token_id", 3);
    }
    // All tensors draw from this one sequence, so adding, removing or reordering one changes the
    // values of those after it. With a decoder, dec.output_norm is drawn before the encoder
    // blocks, so their weights differ from the encoder-only file's.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    auto add = [&](const std::string & name, std::vector<int64_t> ne, float scale, float offset) {
        int64_t n = 1;
        for (int64_t d : ne) {
            n *= d;
        }
        std::vector<float> v((size_t) n);
        for (float & x : v) {
            x = offset + scale * dist(rng);
        }
        f.w.add_tensor_from_f32(name, NABLA_TYPE_F32, ne, v);
        f.weights[name] = v;
    };
    auto mat = [&](const std::string & name, int64_t n_in, int64_t n_out) {
        // Scaling by the input width keeps sums over many inputs moderate: 16 inputs give values
        // within 0.25 of zero.
        add(name, {n_in, n_out}, 1.0f / std::sqrt((float) n_in), 0.0f);
    };
    // Norm weights stay around one, between 0.75 and 1.25.
    auto norm = [&](const std::string & name) { add(name, {E}, 0.25f, 1.0f); };
    add("token_embd.weight", {E, V}, 1.0f, 0.0f);
    norm("enc.output_norm.weight");
    if (with_decoder) {
        norm("dec.output_norm.weight");
    }
    for (uint32_t il = 0; il < N_ENC; il++) {
        const std::string p = "enc.blk." + std::to_string(il) + ".";
        norm(p + "attn_norm.weight");
        if (il == 0) {
            // One bias per head and bucket, a 2 by 32 table.
            add(p + "attn_rel_b.weight", {H, NB}, 1.0f, 0.0f);
        }
        mat(p + "attn_q.weight", E, E);
        mat(p + "attn_k.weight", E, E);
        mat(p + "attn_v.weight", E, E);
        mat(p + "attn_o.weight", E, E);
        norm(p + "ffn_norm.weight");
        if (enc_gated(il)) {
            mat(p + "ffn_gate.weight", E, FF);
        }
        mat(p + "ffn_down.weight", FF, E);
        mat(p + "ffn_up.weight", E, FF);
    }
    // Without a decoder the condition fails at once and no dec.blk tensor is written.
    for (uint32_t il = 0; with_decoder && il < N_DEC; il++) {
        const std::string p = "dec.blk." + std::to_string(il) + ".";
        norm(p + "attn_norm.weight");
        if (il == 0) {
            add(p + "attn_rel_b.weight", {H, NB}, 1.0f, 0.0f);
        }
        mat(p + "attn_q.weight", E, E);
        mat(p + "attn_k.weight", E, E);
        mat(p + "attn_v.weight", E, E);
        mat(p + "attn_o.weight", E, E);
        norm(p + "cross_attn_norm.weight");
        mat(p + "cross_attn_q.weight", E, E);
        mat(p + "cross_attn_k.weight", E, E);
        mat(p + "cross_attn_v.weight", E, E);
        mat(p + "cross_attn_o.weight", E, E);
        norm(p + "ffn_norm.weight");
        if (dec_gated(il)) {
            mat(p + "ffn_gate.weight", E, FF);
        }
        mat(p + "ffn_down.weight", FF, E);
        mat(p + "ffn_up.weight", E, FF);
    }
    return f;
}

}   // namespace t5_fixture

}   // namespace tarn_test
