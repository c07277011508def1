#pragma once
// The writers of the tiny streaming audio encoders (gemma4a, higgs_audio, vibevoice_asr, lfm3a,
// voxtral_rt and moshi's audio side),
// seeded f32 weights with the stem kernels half precision, as the convolutions read them. Their
// defaults are the fixtures of the streaming server tests (audio-stream-projectors.h); the graph
// tests and the streaming benchmark pass their own shapes.
#include "projector-fixtures.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tarn_test {

namespace stream_fixture {

// The rows are as wide as the tiny "tarn" text model's, which audio-stream-projectors.h checks.
inline constexpr int64_t k_out = 8;

inline std::string blk(int il, const std::string & name) { return "a.blk." + std::to_string(il) + "." + name; }

inline projector_dims dims(uint32_t n_embd, uint32_t n_head, uint32_t n_ff, uint32_t n_layer, uint32_t n_mel,
                           uint32_t n_out = (uint32_t) k_out, nabla_type wtype = NABLA_TYPE_F32) {
    projector_dims d;
    d.n_embd = n_embd;
    d.n_head = n_head;
    d.n_ff = n_ff;
    d.n_layer = n_layer;
    d.projection_dim = n_out;
    d.n_mel_bins = n_mel;
    d.wtype = wtype;
    return d;
}

inline void clear(projector_file & f) {
    for (const std::string & n : f.tensor_names()) {
        f.erase_tensor(n);
    }
}

// The defaults are the streaming fixture; the graph tests vary the output width, the mel bins and
// which optional tensors are there.
struct gemma4a_shape {
    int64_t n_mel = 8;
    int64_t n_out = k_out;
    bool rel = true;                // relative-position keys
    bool attn_pre_norm_1 = false;   // layer 1 normalises the attention input with its own pre-norm, not ln1
};

// Conformer layers with relative logits over a two-convolution stem; 8 mel bins.
inline void gemma4a(projector_file & f, const gemma4a_shape & s = {}) {
    const int64_t E = 16, FF = 24, C0 = 4, C1 = 3, K = 5, D = 8;
    f.add_model(projector_fixture_audio_type("gemma4a"), dims(16, 2, 24, 2, (uint32_t) s.n_mel, (uint32_t) s.n_out));
    clear(f);
    const int64_t w2 = ((s.n_mel - 1) / 2) / 2 + 1;
    // half-precision kernels: the stem's columns are unfolded in half precision
    f.add_tensor("a.conv1d.0.weight", NABLA_TYPE_F16, {3, 3, 1, C0});
    f.add_tensor("a.conv1d.1.weight", NABLA_TYPE_F16, {3, 3, C0, C1});
    for (int b = 0; b < 2; ++b) {
        const int64_t c = b == 0 ? C0 : C1;
        f.add_tensor("a.conv1d." + std::to_string(b) + ".bias", NABLA_TYPE_F32, {c});
        f.add_tensor("a.conv1d." + std::to_string(b) + ".norm.weight", NABLA_TYPE_F32, {c});
    }
    f.add_tensor("a.input_projection.weight", NABLA_TYPE_F32, {C1 * w2, E});
    f.add_tensor("a.input_projection.bias", NABLA_TYPE_F32, {E});
    f.add_tensor("a.pre_encode.out.weight", NABLA_TYPE_F32, {E, E});
    f.add_tensor("a.pre_encode.out.bias", NABLA_TYPE_F32, {E});
    f.add_tensor("mm.a.soft_emb_norm.weight", NABLA_TYPE_F32, {E});
    f.add_tensor("mm.a.input_projection.weight", NABLA_TYPE_F32, {E, s.n_out});
    for (int il = 0; il < 2; ++il) {
        for (const char * n : {"ffn_norm", "ffn_post_norm", "ffn_norm_1", "ffn_post_norm_1", "attn_post_norm",
                               "conv_norm", "norm_conv", "ln1", "ln2"}) {
            f.add_tensor(blk(il, n) + ".weight", NABLA_TYPE_F32, {E});
        }
        if (il == 1 && s.attn_pre_norm_1) {
            f.add_tensor(blk(il, "attn_pre_norm.weight"), NABLA_TYPE_F32, {E});
        }
        f.add_tensor(blk(il, "ffn_up.weight"), NABLA_TYPE_F32, {E, FF});
        f.add_tensor(blk(il, "ffn_down.weight"), NABLA_TYPE_F32, {FF, E});
        f.add_tensor(blk(il, "ffn_up_1.weight"), NABLA_TYPE_F32, {E, FF});
        f.add_tensor(blk(il, "ffn_down_1.weight"), NABLA_TYPE_F32, {FF, E});
        for (const char * n : {"attn_q", "attn_k", "attn_v", "attn_out"}) {
            f.add_tensor(blk(il, n) + ".weight", NABLA_TYPE_F32, {E, E});
        }
        f.add_tensor(blk(il, "attn_out.bias"), NABLA_TYPE_F32, {E});
        f.add_tensor(blk(il, "per_dim_scale.weight"), NABLA_TYPE_F32, {D});
        f.add_tensor(blk(il, "per_dim_k_scale.weight"), NABLA_TYPE_F32, {D});
        if (s.rel) {
            f.add_tensor(blk(il, "attn_k_rel.weight"), NABLA_TYPE_F32, {E, E});
        }
        f.add_tensor(blk(il, "conv_pw1.weight"), NABLA_TYPE_F32, {E, 2 * E});
        f.add_tensor(blk(il, "conv_dw.weight"), NABLA_TYPE_F32, {K, E});
        f.add_tensor(blk(il, "conv_dw.bias"), NABLA_TYPE_F32, {E});
        f.add_tensor(blk(il, "conv_pw2.weight"), NABLA_TYPE_F32, {E, E});
    }
}

// The whisper-style stem and layers, a strided downsampling convolution and a two-layer projector;
// 16 mel bins and positions for a whole 4-second chunk.
inline void higgs_audio(projector_file & f) {
    const int64_t E = 32, F = 40, M = 16;
    const projector_dims d = dims(32, 4, 48, 2, 16);
    f.add_model(projector_fixture_audio_type("higgs_audio"), d);
    f.add_tensor("a.conv1d.1.weight", NABLA_TYPE_F16, {3, M, E});
    f.add_tensor("a.conv1d.2.weight", NABLA_TYPE_F16, {3, E, E});
    for (uint32_t il = 0; il < d.n_layer; ++il) {
        f.erase_tensor(blk((int) il, "attn_k.bias"));
    }
    f.add_tensor("a.position_embd.weight", NABLA_TYPE_F32, {E, 256});
    f.add_tensor("a.downsample.conv.weight", NABLA_TYPE_F16, {3, 1, E});
    f.add_tensor("mm.a.mlp.1.weight", NABLA_TYPE_F32, {E, F});
    f.add_tensor("mm.a.mlp.1.bias", NABLA_TYPE_F32, {F});
    f.add_tensor("mm.a.mlp.2.weight", NABLA_TYPE_F32, {F, k_out});
    f.add_tensor("mm.a.mlp.2.bias", NABLA_TYPE_F32, {k_out});
}

struct vibevoice_shape {
    int32_t kernel = 7;
    std::vector<int32_t> ratios = {2, 4, 5};
    std::vector<int32_t> depths = {1, 0, 1};
    int64_t n_out = k_out;
};

// The kernels of the loader's stage convolutions: the kernel first and last, twice the ratio between.
inline int64_t vibevoice_conv_kernel(const vibevoice_shape & s, size_t j) {
    return j == 0 || j == s.ratios.size() ? s.kernel : 2 * s.ratios[j];
}

// Two causal convolution stacks (ratios 2, 4, 5 by default: 40 samples per row) and their connectors.
inline void vibevoice_asr(projector_file & f, const vibevoice_shape & s = {}) {
    const int64_t C = 4, CL = 6, FF = 8, H = 8;
    f.add_model(projector_fixture_audio_type("vibevoice_asr"), dims(16, 2, 16, 2, 1, (uint32_t) s.n_out));
    f.set_u32("clip.audio.conv_kernel_size", (uint32_t) s.kernel);
    f.set_arr_i32("clip.audio.patch_sizes", s.ratios);
    f.set_arr_i32("clip.audio.depths", s.depths);
    // the description's block norms and scales already have the channel width
    const size_t n_stage = s.ratios.size();
    for (int r = 0; r < 2; ++r) {
        const std::string cnx = "a.cnx." + std::to_string(r) + ".";
        for (size_t j = 0; j <= n_stage; ++j) {
            const std::string n = cnx + "conv." + std::to_string(j);
            const int64_t ic = j == 0 ? 1 : C;
            const int64_t oc = j == n_stage ? CL : C;
            // half-precision kernels: the convolutions compute their columns in half precision
            f.add_tensor(n + ".weight", NABLA_TYPE_F16, {vibevoice_conv_kernel(s, j), ic, oc});
            f.add_tensor(n + ".bias", NABLA_TYPE_F32, {oc});
        }
        for (int k = 0; k < 2; ++k) {
            const std::string b = cnx + "blk." + std::to_string(k) + ".";
            f.add_tensor(b + "dw.weight", NABLA_TYPE_F32, {s.kernel, C});
            f.add_tensor(b + "ffn_up.weight", NABLA_TYPE_F32, {C, FF});
            f.add_tensor(b + "ffn_up.bias", NABLA_TYPE_F32, {FF});
            f.add_tensor(b + "ffn_down.weight", NABLA_TYPE_F32, {FF, C});
        }
    }
    for (const int i : {0, 2}) {
        const std::string n = "mm.a.mlp." + std::to_string(i);
        f.add_tensor(n + ".weight", NABLA_TYPE_F32, {CL, H});
        f.add_tensor(n + ".bias", NABLA_TYPE_F32, {H});
        f.add_tensor("mm.a.mlp_norm." + std::to_string(i) + ".weight", NABLA_TYPE_F32, {H});
        const std::string o = "mm.a.mlp." + std::to_string(i + 1);
        f.add_tensor(o + ".weight", NABLA_TYPE_F32, {H, s.n_out});
        f.add_tensor(o + ".bias", NABLA_TYPE_F32, {s.n_out});
    }
}

// The defaults are the streaming fixture; the graph tests vary the layers, output width and mel
// bins, the streaming benchmark writes the full-size encoder with half-precision matrices.
struct lfm3a_shape {
    int64_t E = 16;    // encoder width
    int64_t H = 2;     // heads
    int64_t FF = 24;   // feed-forward width
    int64_t C = 4;     // subsampler channels
    int64_t KC = 3;    // short-convolution kernel
    int64_t PH = 20;   // projector hidden width
    int64_t n_out = k_out;
    int64_t n_mel = 8;
    uint32_t window = 6;                       // attention window, the frame itself included
    std::vector<bool> conv = {true, false};    // per layer: a short convolution, else attention
    nabla_type matrix_type = NABLA_TYPE_F32;   // of the matrices the convolution kernels aside
    nabla_type wtype = NABLA_TYPE_F32;
};

// Short-convolution and windowed attention layers over the three-stage subsampler.
inline void lfm3a(projector_file & f, const lfm3a_shape & s = {}) {
    const int64_t E = s.E, FF = s.FF, C = s.C, PH = s.PH, P = s.n_out, D = s.E / s.H;
    const nabla_type M = s.matrix_type;
    f.add_model(projector_fixture_audio_type("lfm3a"),
                dims((uint32_t) E, (uint32_t) s.H, (uint32_t) FF, (uint32_t) s.conv.size(), (uint32_t) s.n_mel,
                     (uint32_t) P, s.wtype));
    f.set_u32("clip.audio.window_size", s.window);
    clear(f);
    const auto conv = [&](int i, std::vector<int64_t> ne) {
        f.add_tensor("a.conv1d." + std::to_string(i) + ".weight", NABLA_TYPE_F32, ne);
        f.add_tensor("a.conv1d." + std::to_string(i) + ".bias", NABLA_TYPE_F32, {C});
    };
    conv(0, {3, 3, 1, C});
    conv(2, {3, 3, 1, C});
    conv(3, {1, 1, C, C});
    conv(5, {3, 3, 1, C});
    conv(6, {1, 1, C, C});
    const int64_t bins = ((((s.n_mel - 1) / 2 + 1) - 1) / 2 + 1 - 1) / 2 + 1;
    f.add_tensor("a.pre_encode.out.weight", M, {C * bins, E});
    f.add_tensor("a.pre_encode.out.bias", NABLA_TYPE_F32, {E});
    f.add_tensor("a.post_ln.weight", NABLA_TYPE_F32, {E});
    f.add_tensor("mm.a.mlp.0.weight", NABLA_TYPE_F32, {E});
    f.add_tensor("mm.a.mlp.0.bias", NABLA_TYPE_F32, {E});
    f.add_tensor("mm.a.mlp.1.weight", M, {E, PH});
    f.add_tensor("mm.a.mlp.1.bias", NABLA_TYPE_F32, {PH});
    f.add_tensor("mm.a.mlp.3.weight", M, {PH, P});
    f.add_tensor("mm.a.mlp.3.bias", NABLA_TYPE_F32, {P});
    for (int il = 0; il < (int) s.conv.size(); ++il) {
        f.add_tensor(blk(il, "ln1.weight"), NABLA_TYPE_F32, {E});
        f.add_tensor(blk(il, "ln2.weight"), NABLA_TYPE_F32, {E});
        if (s.conv[(size_t) il]) {
            f.add_tensor(blk(il, "conv_pw1.weight"), M, {E, 3 * E});
            f.add_tensor(blk(il, "conv_dw.weight"), NABLA_TYPE_F32, {s.KC, E});
            f.add_tensor(blk(il, "conv_pw2.weight"), M, {E, E});
        } else {
            for (const char * n : {"attn_q", "attn_k", "attn_v", "attn_out"}) {
                f.add_tensor(blk(il, n) + ".weight", M, {E, E});
            }
            f.add_tensor(blk(il, "attn_q_norm.weight"), NABLA_TYPE_F32, {D});
            f.add_tensor(blk(il, "attn_k_norm.weight"), NABLA_TYPE_F32, {D});
        }
        f.add_tensor(blk(il, "ffn_up.weight"), M, {E, FF});
        f.add_tensor(blk(il, "ffn_gate.weight"), M, {E, FF});
        f.add_tensor(blk(il, "ffn_down.weight"), M, {FF, E});
    }
}

// The whisper-style stem and windowed attention layers of the realtime transcriber, stacking 4
// frames in pairs (8 mel frames per row); 16 mel bins and a window of 16 positions.
inline void voxtral_rt(projector_file & f) {
    const int64_t E = 16, FF = 24, F = 20, M = 16, STACK = 4;
    const projector_dims d = dims(16, 2, 24, 2, (uint32_t) M);
    f.add_model(projector_fixture_audio_type("voxtral_rt"), d);
    f.set_u32("clip.audio.window_size", 16);
    f.set_u32("clip.audio.projector.stack_factor", (uint32_t) STACK);
    // half-precision kernels: the stem's columns are unfolded in half precision
    f.add_tensor("a.conv1d.1.weight", NABLA_TYPE_F16, {3, M, E});
    f.add_tensor("a.conv1d.2.weight", NABLA_TYPE_F16, {3, E, E});
    for (uint32_t il = 0; il < d.n_layer; ++il) {
        f.erase_tensor(blk((int) il, "attn_k.bias"));
        f.add_tensor(blk((int) il, "ffn_gate.weight"), NABLA_TYPE_F32, {E, FF});
    }
    f.add_tensor("mm.a.mlp.1.weight", NABLA_TYPE_F32, {STACK * E, F});
    f.add_tensor("mm.a.mlp.2.weight", NABLA_TYPE_F32, {F, k_out});
}

// The duplex model's audio side with its code tables as wide as the rows; its encoder graph is a
// stub (see audio-stream-fixtures.h).
inline void moshi(projector_file & f) {
    f.add_model(projector_fixture_audio_type("moshi"), dims((uint32_t) k_out, 2, 16, 1, 1));
}

}   // namespace stream_fixture

}   // namespace tarn_test
