#pragma once
// A tiny moshi_gen projector file the loader takes: a depformer of width 8 (two heads, one layer,
// two input projections) over a backbone state of a given width, four codebooks whose heads pick
// among 16 codes while the embedding tables also hold the fill code 2048, the split RVQ decode and
// a mimi decoder of codec width 16 (the type's 8 transformer layers, SEANet strides 8, 6, 5, 4 and
// upsampling by 2), its matrices scaled by their fan-in to keep the signal's size; optionally the
// duplex model's audio side beside it: a streaming mimi encoder of width 8 (one transformer layer,
// SEANet strides 4, 5, 6, 8, downsampling by 2) to the same four codebooks and their backbone rows.
// Seeded values; header-only.
#include "projector-fixtures.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace tarn_test {
namespace moshi_gen_sizes {

constexpr int64_t D = 8;         // depformer width
constexpr int64_t FF = 16;       // depformer feed-forward width
constexpr int64_t Q = 4;         // codebooks
constexpr int64_t N_IN = 2;      // input projections
constexpr int64_t CARD = 16;     // codes a head picks from, and the codec's codebook rows
constexpr int64_t ROWS = 2049;   // embedding table rows: the codes up to the fill code
constexpr int64_t C = 16;        // codec width
constexpr int64_t CFF = 32;      // codec transformer's feed-forward width
constexpr int64_t RD = 4;        // RVQ code width
// SEANet decoder stages in decoder order: input and output channels, strides
constexpr int64_t STAGE_IN[4] = {8, 4, 4, 4};
constexpr int64_t STAGE_OUT[4] = {4, 4, 4, 2};
constexpr int64_t STAGE_STRIDE[4] = {8, 6, 5, 4};
// the audio side's encoder: width, feed-forward width, SEANet channels from conv_in on
constexpr int64_t EC = 8;
constexpr int64_t EFF = 16;
constexpr int64_t ENC_CH[5] = {2, 4, 4, 4, 4};
constexpr int64_t ENC_STRIDE[4] = {4, 5, 6, 8};

}   // namespace moshi_gen_sizes

// The file for a backbone n_backbone wide with a text vocabulary of n_text tokens; with_audio adds
// the audio side.
inline projector_file moshi_gen_projector_file(uint64_t seed, int64_t n_backbone, int64_t n_text,
                                               bool with_audio = false) {
    using namespace moshi_gen_sizes;
    const int64_t B = n_backbone;
    projector_dims d;
    d.n_embd = (uint32_t) D;
    d.n_head = 2;
    d.n_ff = (uint32_t) FF;
    d.n_layer = 1;
    d.wtype = NABLA_TYPE_F32;
    projector_file f(seed);
    if (with_audio) {
        projector_dims a = d;
        a.n_embd = (uint32_t) EC;
        a.n_ff = (uint32_t) EFF;
        f.add_model(projector_fixture_audio_type("moshi"), a);
    }
    f.add_model(projector_fixture_audio_type("moshi_gen"), d);
    for (const std::string & n : f.tensor_names()) {
        f.erase_tensor(n);
    }
    uint64_t k = 0;
    const auto ts = [&](const std::string & n, std::vector<int64_t> ne, double fan_in) {
        int64_t count = 1;
        for (const int64_t v : ne) {
            count *= v;
        }
        const float a = (float) (1.0 / std::sqrt(fan_in));
        f.add_f32_values(n, ne, random_uniform((size_t) count, -a, a, seed * 131 + k++));
    };
    // norm and layer-scale weights near 1
    const auto ones = [&](const std::string & n, int64_t w) {
        f.add_f32_values(n, {w}, random_uniform((size_t) w, 0.8f, 1.2f, seed * 137 + k++));
    };
    const auto zeros = [&](const std::string & n, int64_t w) {
        f.add_f32_values(n, {w}, std::vector<float>((size_t) w, 0.0f));
    };

    const std::string g = "a.gen.code.";
    ts(g + "proj_in.weight", {B, D, N_IN}, (double) B);
    ts(g + "tok_embd.weight", {D, n_text}, 1.0);
    ts(g + "embd.weight", {D, ROWS, Q - 1}, 1.0);
    // wide heads: the draws follow the logits
    ts(g + "head.weight", {D, CARD, Q}, (double) D / 9.0);
    ts(g + "out_embd.weight", {B, ROWS, Q}, 4.0);
    const std::string l = g + "blk.0.";
    ones(l + "ln1.weight", D);
    for (const char * n : {"attn_q", "attn_k", "attn_v", "attn_out"}) {
        ts(l + n + ".weight", {D, D, N_IN}, (double) D);
    }
    ones(l + "ln2.weight", D);
    ts(l + "ffn_gate.weight", {D, FF, N_IN}, (double) D);
    ts(l + "ffn_up.weight", {D, FF, N_IN}, (double) D);
    ts(l + "ffn_down.weight", {FF, D, N_IN}, (double) FF);

    const std::string q = "a.gen.wav.quant.";
    ts(q + "first.codebook.weight", {RD, CARD}, 1.0);
    ts(q + "first.out_proj.weight", {RD, C}, (double) RD);
    ts(q + "rest.codebook.weight", {RD, CARD, Q - 1}, 1.0);
    ts(q + "rest.out_proj.weight", {RD, C}, (double) RD * (Q - 1));

    ts("a.gen.wav.upsample.weight", {4, 1, C}, 2.0);
    // a mimi transformer block of width w and feed-forward width ff, layer scales 0.3
    const auto mimi_block = [&](const std::string & b, int64_t w, int64_t ff) {
        ones(b + "ln1.weight", w);
        zeros(b + "ln1.bias", w);
        for (const char * n : {"attn_q", "attn_k", "attn_v", "attn_out"}) {
            ts(b + n + ".weight", {w, w}, (double) w);
        }
        f.add_f32_values(b + "ls1.weight", {w}, std::vector<float>((size_t) w, 0.3f));
        ones(b + "ln2.weight", w);
        zeros(b + "ln2.bias", w);
        ts(b + "ffn_up.weight", {w, ff}, (double) w);
        ts(b + "ffn_down.weight", {ff, w}, (double) ff);
        f.add_f32_values(b + "ls2.weight", {w}, std::vector<float>((size_t) w, 0.3f));
    };
    for (int b = 0; b < 8; ++b) {
        mimi_block("a.gen.wav.tfm.blk." + std::to_string(b) + ".", C, CFF);
    }
    const std::string s = "a.gen.wav.seanet.";
    ts(s + "conv_in.weight", {7, C, STAGE_IN[0]}, 7.0 * C);
    zeros(s + "conv_in.bias", STAGE_IN[0]);
    for (int i = 0; i < 4; ++i) {
        const std::string p = s + "blk." + std::to_string(i) + ".";
        const int64_t o = STAGE_OUT[i];
        ts(p + "scale_conv.weight", {2 * STAGE_STRIDE[i], o, STAGE_IN[i]}, 2.0 * STAGE_IN[i]);
        zeros(p + "scale_conv.bias", o);
        ts(p + "res_conv1.weight", {3, o, o / 2}, 3.0 * o);
        zeros(p + "res_conv1.bias", o / 2);
        ts(p + "res_conv2.weight", {1, o / 2, o}, (double) o / 2);
        zeros(p + "res_conv2.bias", o);
    }
    ts(s + "conv_out.weight", {7, STAGE_OUT[3], 1}, 7.0 * STAGE_OUT[3]);
    zeros(s + "conv_out.bias", 1);
    if (!with_audio) {
        return f;
    }

    const std::string e = "a.seanet.";
    ts(e + "conv_in.weight", {7, 1, ENC_CH[0]}, 7.0);
    zeros(e + "conv_in.bias", ENC_CH[0]);
    for (int i = 0; i < 4; ++i) {
        const std::string p = e + "blk." + std::to_string(i) + ".";
        const int64_t c = ENC_CH[i];
        ts(p + "res_conv1.weight", {3, c, c / 2}, 3.0 * c);
        zeros(p + "res_conv1.bias", c / 2);
        ts(p + "res_conv2.weight", {1, c / 2, c}, (double) c / 2);
        zeros(p + "res_conv2.bias", c);
        ts(p + "scale_conv.weight", {2 * ENC_STRIDE[i], c, ENC_CH[i + 1]}, 2.0 * ENC_STRIDE[i] * c);
        zeros(p + "scale_conv.bias", ENC_CH[i + 1]);
    }
    ts(e + "conv_out.weight", {3, ENC_CH[4], EC}, 3.0 * ENC_CH[4]);
    zeros(e + "conv_out.bias", EC);
    mimi_block("a.blk.0.", EC, EFF);
    ts("a.downsample.conv.weight", {4, EC, EC}, 4.0 * EC);
    ts("a.codec.vq.first.in_proj.weight", {EC, RD}, (double) EC);
    ts("a.codec.vq.first.codebook.weight", {RD, CARD}, 1.0);
    ts("a.codec.vq.rest.in_proj.weight", {EC, RD}, (double) EC);
    ts("a.codec.vq.rest.codebook.weight", {RD, CARD, Q - 1}, 1.0);
    ts("mm.a.code_embd.weight", {B, CARD + 1, Q}, 4.0);
    return f;
}

}   // namespace tarn_test
