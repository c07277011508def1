#pragma once
// A tiny lfm3a_gen projector file the loader takes: a two-layer depth transformer over 12
// codebooks of 5 values, and the codec of the type's own width, layer count, window and bins (even
// layers convolve, odd ones attend) over a 7-row code table. Seeded values; header-only.
#include "projector-fixtures.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tarn_test {
namespace lfm3a_gen_sizes {

// depth transformer
constexpr int64_t DW = 16;    // width
constexpr int64_t DH = 2;     // heads
constexpr int64_t DKV = 1;    // key/value heads
constexpr int64_t DD = 8;     // head width
constexpr int64_t DFF = 24;   // feed-forward width
constexpr int64_t DL = 2;     // layers
constexpr int64_t NCB = 12;   // codebooks
constexpr int64_t V = 5;      // values per codebook
// codec; its width, layer count, window, positions per frame and bins are the type's own
constexpr int64_t CD = 4;       // code-table row width
constexpr int64_t CV = 7;       // code-table rows
constexpr int64_t CQ = 24;      // width after the code projection
constexpr int64_t H = 512;      // transformer width
constexpr int64_t CH = 2;       // heads
constexpr int64_t CKV = 1;      // key/value heads
constexpr int64_t CHD = 8;      // head width
constexpr int64_t CFF = 16;     // feed-forward width
constexpr int64_t KC = 3;       // short-convolution kernel
constexpr int CL = 8;           // layers: even ones convolve, odd ones attend
constexpr int64_t G = 30;       // attention window, the position itself included
constexpr int64_t REP = 6;      // positions per frame
constexpr int64_t OUT = 1282;   // log magnitudes and phases of 641 bins

inline std::string dblk(int il, const std::string & n) { return "a.gen.code.blk." + std::to_string(il) + "." + n; }
inline std::string cblk(int il, const std::string & n) { return "a.gen.wav.tfm.blk." + std::to_string(il) + "." + n; }
inline bool is_conv(int il) { return il % 2 == 0; }

}   // namespace lfm3a_gen_sizes

// The file for a backbone n_backbone wide.
inline projector_file lfm3a_gen_projector_file(int64_t n_backbone) {
    using namespace lfm3a_gen_sizes;
    const int64_t BW = n_backbone;
    projector_dims d;
    d.n_embd = (uint32_t) DW;
    d.n_head = (uint32_t) DH;
    d.n_ff = (uint32_t) DFF;
    d.n_layer = (uint32_t) DL;
    d.wtype = NABLA_TYPE_F32;
    projector_file f(53);
    f.add_model(projector_fixture_audio_type("lfm3a_gen"), d);
    f.set_u32("clip.gen.audio.attention.head_count_kv", (uint32_t) DKV);
    for (const std::string & n : f.tensor_names()) {
        f.erase_tensor(n);
    }
    const auto t = [&](const std::string & n, std::vector<int64_t> ne) { f.add_tensor(n, NABLA_TYPE_F32, ne); };
    for (int il = 0; il < (int) DL; ++il) {
        t(dblk(il, "ln1.weight"), {DW});
        t(dblk(il, "ln2.weight"), {DW});
        t(dblk(il, "attn_q.weight"), {DW, DH * DD});
        t(dblk(il, "attn_k.weight"), {DW, DKV * DD});
        t(dblk(il, "attn_v.weight"), {DW, DKV * DD});
        t(dblk(il, "attn_out.weight"), {DH * DD, DW});
        t(dblk(il, "attn_q_norm.weight"), {DD});
        t(dblk(il, "attn_k_norm.weight"), {DD});
        t(dblk(il, "attn_gate.weight"), {DW, DH});
        t(dblk(il, "ffn_gate.weight"), {DW, DFF});
        t(dblk(il, "ffn_up.weight"), {DW, DFF});
        t(dblk(il, "ffn_down.weight"), {DFF, DW});
    }
    t("a.gen.code.proj_in.weight", {BW, NCB * DW});
    t("a.gen.code.proj_in.bias", {NCB * DW});
    t("a.gen.code.embd.weight", {DW, V, NCB});
    t("a.gen.code.out_embd.weight", {BW, V * NCB});
    t("a.gen.code.mask_embd", {DW});
    t("a.gen.code.output_norm.weight", {DW});
    t("a.gen.code.head_norm.weight", {DW});

    t("a.gen.wav.quant.first.codebook.weight", {CD, CV});
    t("a.gen.wav.quant.first.out_proj.weight", {NCB * CD, CQ});
    t("a.gen.wav.quant.first.out_proj.bias", {CQ});
    t("a.gen.wav.tfm.in_proj.weight", {CQ, H});
    t("a.gen.wav.tfm.in_proj.bias", {H});
    for (int il = 0; il < CL; ++il) {
        for (const char * n : {"ln1", "attn_post_norm", "ln2", "ffn_post_norm"}) {
            t(cblk(il, n) + ".weight", {H});
        }
        t(cblk(il, "ffn_gate.weight"), {H, CFF});
        t(cblk(il, "ffn_up.weight"), {H, CFF});
        t(cblk(il, "ffn_down.weight"), {CFF, H});
        if (is_conv(il)) {
            t(cblk(il, "conv_pw1.weight"), {H, 3 * H});
            t(cblk(il, "conv_dw.weight"), {KC, H});
            t(cblk(il, "conv_pw2.weight"), {H, H});
        } else {
            t(cblk(il, "attn_q.weight"), {H, CH * CHD});
            t(cblk(il, "attn_k.weight"), {H, CKV * CHD});
            t(cblk(il, "attn_v.weight"), {H, CKV * CHD});
            t(cblk(il, "attn_out.weight"), {CH * CHD, H});
            t(cblk(il, "attn_q_norm.weight"), {CHD});
            t(cblk(il, "attn_k_norm.weight"), {CHD});
            t(cblk(il, "attn_gate.weight"), {H, CH});
        }
    }
    t("a.gen.wav.tfm.output_norm.weight", {H});
    t("a.gen.wav.tfm.out_proj.weight", {H, OUT});
    t("a.gen.wav.tfm.out_proj.bias", {OUT});
    return f;
}

}   // namespace tarn_test
