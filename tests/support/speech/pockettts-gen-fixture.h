#pragma once
// A tiny pockettts_gen projector file the loader takes: a flow network of width 8 with two
// residual blocks over latents of 4 values and a 12-wide backbone, the end-of-speech head and the
// input projection, and a mimi decoder of codec width 8 (one transformer layer, the type's SEANet
// strides 6, 5, 4 and upsampling by 16) down to one channel, its matrices scaled to keep the
// signal's size. Seeded values; header-only.
#include "projector-fixtures.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace tarn_test {
namespace pockettts_gen_sizes {

constexpr int64_t E = 12;     // backbone width
constexpr int64_t L = 4;      // latent values per frame
constexpr int64_t D = 8;      // flow width
constexpr int64_t F = 4;      // frequencies of a time embedder
constexpr int64_t FF = 16;    // residual blocks' feed-forward width
constexpr int NB = 2;         // residual blocks
constexpr int64_t C = 8;      // codec width
constexpr int64_t CFF = 16;   // codec transformer's feed-forward width
constexpr int64_t UP = 16;    // upsampling stride
// SEANet decoder stages: input and output channels, in decoder order (strides 6, 5, 4)
constexpr int64_t STAGE_IN[3] = {8, 4, 4};
constexpr int64_t STAGE_OUT[3] = {4, 4, 2};
constexpr int64_t STAGE_STRIDE[3] = {6, 5, 4};

}   // namespace pockettts_gen_sizes

// The file for a backbone n_backbone wide.
inline projector_file pockettts_gen_projector_file(uint64_t seed = 61, int64_t n_backbone = pockettts_gen_sizes::E) {
    using namespace pockettts_gen_sizes;
    const int64_t BW = n_backbone;
    projector_dims d;
    d.n_embd = (uint32_t) C;
    d.n_head = 2;
    d.n_ff = (uint32_t) CFF;
    d.n_layer = 1;
    d.wtype = NABLA_TYPE_F32;
    projector_file f(seed);
    f.add_model(projector_fixture_audio_type("pockettts_gen"), d);
    for (const std::string & n : f.tensor_names()) {
        f.erase_tensor(n);
    }
    const auto t = [&](const std::string & n, std::vector<int64_t> ne) { f.add_tensor(n, NABLA_TYPE_F32, ne); };
    const std::string fl = "a.gen.flow.";
    t(fl + "input_proj.weight", {L, D});
    t(fl + "input_proj.bias", {D});
    t(fl + "cond_embd.weight", {BW, D});
    t(fl + "cond_embd.bias", {D});
    for (int i = 0; i < 2; ++i) {
        const std::string p = fl + "time." + std::to_string(i) + ".";
        t(p + "freqs", {F});
        t(p + "up.weight", {2 * F, D});
        t(p + "up.bias", {D});
        t(p + "down.weight", {D, D});
        t(p + "down.bias", {D});
        t(p + "norm", {D});
    }
    for (int i = 0; i < NB; ++i) {
        const std::string p = fl + "blk." + std::to_string(i) + ".";
        t(p + "norm.weight", {D});
        t(p + "norm.bias", {D});
        t(p + "up.weight", {D, FF});
        t(p + "up.bias", {FF});
        t(p + "down.weight", {FF, D});
        t(p + "down.bias", {D});
        t(p + "ada.weight", {D, 3 * D});
        t(p + "ada.bias", {3 * D});
    }
    t(fl + "final.ada.weight", {D, 2 * D});
    t(fl + "final.ada.bias", {2 * D});
    t(fl + "final.proj.weight", {D, L});
    t(fl + "final.proj.bias", {L});
    t("a.gen.out_eos.weight", {BW, 1});
    t("a.gen.out_eos.bias", {1});
    t("a.gen.input_linear.weight", {L, BW});
    t("a.gen.emb_mean", {L});
    t("a.gen.emb_std", {L});

    // the decoder's matrices scaled by one over the root of their fan-in, so the signal keeps its
    // size through the stages and the samples stay inside the clamp
    uint64_t k = 0;
    const auto ts = [&](const std::string & n, std::vector<int64_t> ne, int64_t fan_in) {
        int64_t count = 1;
        for (const int64_t v : ne) {
            count *= v;
        }
        const float a = 1.0f / std::sqrt((float) fan_in);
        f.add_f32_values(n, ne, random_uniform((size_t) count, -a, a, seed * 131 + k++));
    };
    ts("a.gen.wav.quant_out.weight", {L, C}, L);
    ts("a.gen.wav.upsample.weight", {2 * UP, 1, C}, 2);
    const std::string tf = "a.gen.wav.tfm.blk.0.";
    t(tf + "ln1.weight", {C});
    t(tf + "ln1.bias", {C});
    ts(tf + "attn_q.weight", {C, C}, C);
    ts(tf + "attn_k.weight", {C, C}, C);
    ts(tf + "attn_v.weight", {C, C}, C);
    ts(tf + "attn_out.weight", {C, C}, C);
    t(tf + "ls1.weight", {C});
    t(tf + "ln2.weight", {C});
    t(tf + "ln2.bias", {C});
    ts(tf + "ffn_up.weight", {C, CFF}, C);
    ts(tf + "ffn_down.weight", {CFF, C}, CFF);
    t(tf + "ls2.weight", {C});
    const std::string s = "a.gen.wav.seanet.";
    ts(s + "conv_in.weight", {7, C, STAGE_IN[0]}, 7 * C);
    t(s + "conv_in.bias", {STAGE_IN[0]});
    for (int i = 0; i < 3; ++i) {
        const std::string p = s + "blk." + std::to_string(i) + ".";
        const int64_t o = STAGE_OUT[i];
        ts(p + "scale_conv.weight", {2 * STAGE_STRIDE[i], o, STAGE_IN[i]}, 2 * STAGE_IN[i]);
        t(p + "scale_conv.bias", {o});
        ts(p + "res_conv1.weight", {3, o, o / 2}, 3 * o);
        t(p + "res_conv1.bias", {o / 2});
        ts(p + "res_conv2.weight", {1, o / 2, o}, o / 2);
        t(p + "res_conv2.bias", {o});
    }
    ts(s + "conv_out.weight", {7, STAGE_OUT[2], 1}, 7 * STAGE_OUT[2]);
    t(s + "conv_out.bias", {1});
    return f;
}

}   // namespace tarn_test
