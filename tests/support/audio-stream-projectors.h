/*
 * Builds small projector files, one per streaming audio kind, that a test can load beside the text
 * model. stream_projector_path() picks a builder by name, lets it fill a projector_file and writes
 * the result to disk. Each builder first calls add_model() with sizes from dims(), then either
 * wipes the tensors that call left and lists its own, or keeps them and adjusts. Tensor shapes
 * give the input width before the output width, so {E, k_width} maps E values to one text-model
 * row. The sizes have to chain from stem to last projection.
 */
#pragma once
// Tiny streaming audio encoders whose rows are as wide as the tiny "tarn" text model's (8 floats):
// gemma4a, higgs_audio, vibevoice_asr and lfm3a, seeded f32 weights (the stem kernels half
// precision, as the convolutions read them). Only files are written here, so programs that run
// the server as a child use them too.
#include "projector-fixtures.h"
#include "server-program-model.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarn_test {

// The static is built on the first call and lives until the program ends, so callers may keep the
// reference. The names must match the branches of stream_projector_path(), which throws for any
// other string.
inline const std::vector<std::string> & stream_kinds() {
    static const std::vector<std::string> k = {"gemma4a", "higgs_audio", "vibevoice_asr", "lfm3a"};
    return k;
}

namespace stream_fixture {

// blk(1, "attn_q") gives "a.blk.1.attn_q". Callers either append ".weight" to the result or pass
// it inside the name.
inline std::string blk(int il, const std::string & name) { return "a.blk." + std::to_string(il) + "." + name; }

// projection_dim is fixed to k_width here, so no kind can announce a row width other than the text
// model's. The builders pass literals that repeat their own constants, so a changed E, FF or NMEL
// has to be changed in the dims() call too.
inline projector_dims dims(uint32_t n_embd, uint32_t n_head, uint32_t n_ff, uint32_t n_layer, uint32_t n_mel) {
    projector_dims d;
    d.n_embd = n_embd;
    d.n_head = n_head;
    d.n_ff = n_ff;
    d.n_layer = n_layer;
    d.projection_dim = (uint32_t) k_width;
    d.n_mel_bins = n_mel;
    d.wtype = NABLA_TYPE_F32;
    return d;
}

// Drops tensors only, so the metadata written by add_model() or set_u32() stays. It must run after
// add_model() and before the first add_tensor() of the builder, or it would remove the builder's
// own tensors.
inline void clear(projector_file & f) {
    for (const std::string & n : f.tensor_names()) {
        f.erase_tensor(n);
    }
}

// Conformer layers with relative logits over a two-convolution stem; 8 mel bins.
inline void gemma4a(projector_file & f) {
    // D is the width of one attention head: E = 16 over the 2 heads passed to dims() gives 8. It
    // has to follow if either changes.
    const int64_t E = 16, FF = 24, C0 = 4, C1 = 3, K = 5, D = 8, NMEL = 8;
    f.add_model(projector_fixture_audio_type("gemma4a"), dims(16, 2, 24, 2, 8));
    clear(f);
    // Mel bins left after two halvings that round up: 8 becomes 4, then 2. The formula agrees: 7 /
    // 2 = 3, 3 / 2 = 1, plus 1 is 2.
    const int64_t w2 = ((NMEL - 1) / 2) / 2 + 1;
    f.add_tensor("a.conv1d.0.weight", NABLA_TYPE_F16, {3, 3, 1, C0});
    f.add_tensor("a.conv1d.1.weight", NABLA_TYPE_F16, {3, 3, C0, C1});
    for (int b = 0; b < 2; ++b) {
        const int64_t c = b == 0 ? C0 : C1;
        f.add_tensor("a.conv1d." + std::to_string(b) + ".bias", NABLA_TYPE_F32, {c});
        f.add_tensor("a.conv1d." + std::to_string(b) + ".norm.weight", NABLA_TYPE_F32, {c});
    }
    // Each time step is flattened over channels and remaining bins, so the input is C1 * w2 = 3 *
    // 2 = 6 values wide.
    f.add_tensor("a.input_projection.weight", NABLA_TYPE_F32, {C1 * w2, E});
    f.add_tensor("a.input_projection.bias", NABLA_TYPE_F32, {E});
    f.add_tensor("a.pre_encode.out.weight", NABLA_TYPE_F32, {E, E});
    f.add_tensor("a.pre_encode.out.bias", NABLA_TYPE_F32, {E});
    f.add_tensor("mm.a.soft_emb_norm.weight", NABLA_TYPE_F32, {E});
    f.add_tensor("mm.a.input_projection.weight", NABLA_TYPE_F32, {E, k_width});
    for (int il = 0; il < 2; ++il) {
        for (const char * n : {"ffn_norm", "ffn_post_norm", "ffn_norm_1", "ffn_post_norm_1", "attn_post_norm",
                               "conv_norm", "norm_conv", "ln1", "ln2"}) {
            f.add_tensor(blk(il, n) + ".weight", NABLA_TYPE_F32, {E});
        }
        f.add_tensor(blk(il, "ffn_up.weight"), NABLA_TYPE_F32, {E, FF});
        f.add_tensor(blk(il, "ffn_down.weight"), NABLA_TYPE_F32, {FF, E});
        f.add_tensor(blk(il, "ffn_up_1.weight"), NABLA_TYPE_F32, {E, FF});
        f.add_tensor(blk(il, "ffn_down_1.weight"), NABLA_TYPE_F32, {FF, E});
        for (const char * n : {"attn_q", "attn_k", "attn_v", "attn_out"}) {
            f.add_tensor(blk(il, n) + ".weight", NABLA_TYPE_F32, {E, E});
        }
        f.add_tensor(blk(il, "attn_out.bias"), NABLA_TYPE_F32, {E});
        // These two scales hold one value per dimension of a single head, hence D and not E.
        f.add_tensor(blk(il, "per_dim_scale.weight"), NABLA_TYPE_F32, {D});
        f.add_tensor(blk(il, "per_dim_k_scale.weight"), NABLA_TYPE_F32, {D});
        f.add_tensor(blk(il, "attn_k_rel.weight"), NABLA_TYPE_F32, {E, E});
        // Twice the width goes out because a gated linear unit halves it again, which leaves the E
        // channels that conv_dw expects.
        f.add_tensor(blk(il, "conv_pw1.weight"), NABLA_TYPE_F32, {E, 2 * E});
        f.add_tensor(blk(il, "conv_dw.weight"), NABLA_TYPE_F32, {K, E});
        f.add_tensor(blk(il, "conv_dw.bias"), NABLA_TYPE_F32, {E});
        f.add_tensor(blk(il, "conv_pw2.weight"), NABLA_TYPE_F32, {E, E});
    }
}

// The whisper-style stem and layers, a strided downsampling convolution and a two-layer projector;
// 16 mel bins and positions for a whole 4-second chunk.
inline void higgs_audio(projector_file & f) {
    // F is the hidden width of the projector and is separate from the layers' feed-forward width
    // of 48 given to dims().
    const int64_t E = 32, F = 40, M = 16;
    const projector_dims d = dims(32, 4, 48, 2, 16);
    f.add_model(projector_fixture_audio_type("higgs_audio"), d);
    f.add_tensor("a.conv1d.1.weight", NABLA_TYPE_F16, {3, M, E});
    f.add_tensor("a.conv1d.2.weight", NABLA_TYPE_F16, {3, E, E});
    // There is no clear() in this builder, so the layers from add_model() stay, and only the key
    // projection loses its bias.
    for (uint32_t il = 0; il < d.n_layer; ++il) {
        f.erase_tensor(blk((int) il, "attn_k.bias"));
    }
    f.add_tensor("a.position_embd.weight", NABLA_TYPE_F32, {E, 256});
    // One input channel per filter with E filters makes this a depthwise convolution: it shortens
    // the sequence and keeps the width at 32.
    f.add_tensor("a.downsample.conv.weight", NABLA_TYPE_F16, {3, 1, E});
    f.add_tensor("mm.a.mlp.1.weight", NABLA_TYPE_F32, {E, F});
    f.add_tensor("mm.a.mlp.1.bias", NABLA_TYPE_F32, {F});
    f.add_tensor("mm.a.mlp.2.weight", NABLA_TYPE_F32, {F, k_width});
    f.add_tensor("mm.a.mlp.2.bias", NABLA_TYPE_F32, {k_width});
}

// Two causal convolution stacks of ratios 2, 4, 5 (40 samples per row) and their connectors.
inline void vibevoice_asr(projector_file & f) {
    // C is the channel count inside a stack, CL the width a stack puts out and H the hidden width
    // of its connector.
    const int64_t C = 4, CL = 6, FF = 8, H = 8, KERNEL = 7;
    const std::vector<int32_t> ratios = {2, 4, 5};
    f.add_model(projector_fixture_audio_type("vibevoice_asr"), dims(16, 2, 16, 2, 1));
    f.set_u32("clip.audio.conv_kernel_size", (uint32_t) KERNEL);
    f.set_arr_i32("clip.audio.patch_sizes", ratios);
    // One depth per entry of ratios. They sum to 2, which is why each stack below gets exactly the
    // blocks 0 and 1; the middle stage has none.
    f.set_arr_i32("clip.audio.depths", {1, 0, 1});
    // the description's block norms and scales already have the channel width
    for (int r = 0; r < 2; ++r) {
        const std::string cnx = "a.cnx." + std::to_string(r) + ".";
        for (size_t j = 0; j <= ratios.size(); ++j) {
            const std::string n = cnx + "conv." + std::to_string(j);
            // The first and last convolutions use the plain kernel, those between twice their
            // ratio. For j = 0 to 3 the kernels are 7, 8, 10, 7 and the channels 1 to 4, 4 to 4, 4
            // to 4, 4 to 6. The test for the last j also keeps ratios[j] in range, since the loop
            // runs one past the end.
            const int64_t kernel = j == 0 || j == ratios.size() ? KERNEL : 2 * ratios[j];
            const int64_t ic = j == 0 ? 1 : C;
            const int64_t oc = j == ratios.size() ? CL : C;
            f.add_tensor(n + ".weight", NABLA_TYPE_F16, {kernel, ic, oc});
            f.add_tensor(n + ".bias", NABLA_TYPE_F32, {oc});
        }
        for (int k = 0; k < 2; ++k) {
            const std::string b = cnx + "blk." + std::to_string(k) + ".";
            f.add_tensor(b + "dw.weight", NABLA_TYPE_F32, {KERNEL, C});
            f.add_tensor(b + "ffn_up.weight", NABLA_TYPE_F32, {C, FF});
            f.add_tensor(b + "ffn_up.bias", NABLA_TYPE_F32, {FF});
            f.add_tensor(b + "ffn_down.weight", NABLA_TYPE_F32, {FF, C});
        }
    }
    // One connector per stack, each taking two consecutive mlp numbers: 0 and 1, then 2 and 3. The
    // norm carries the number of the first layer and sits at the hidden width H. Both map 6 to 8
    // to k_width, so their outputs have the same shape.
    for (const int i : {0, 2}) {
        const std::string n = "mm.a.mlp." + std::to_string(i);
        f.add_tensor(n + ".weight", NABLA_TYPE_F32, {CL, H});
        f.add_tensor(n + ".bias", NABLA_TYPE_F32, {H});
        f.add_tensor("mm.a.mlp_norm." + std::to_string(i) + ".weight", NABLA_TYPE_F32, {H});
        const std::string o = "mm.a.mlp." + std::to_string(i + 1);
        f.add_tensor(o + ".weight", NABLA_TYPE_F32, {H, k_width});
        f.add_tensor(o + ".bias", NABLA_TYPE_F32, {k_width});
    }
}

// A short-convolution layer and a windowed attention layer over the three-stage subsampler.
inline void lfm3a(projector_file & f) {
    // D is again the head width, 16 / 2 = 8, and PH the hidden width of the projector.
    const int64_t E = 16, FF = 24, C = 4, KC = 3, PH = 20, D = 8, NMEL = 8;
    f.add_model(projector_fixture_audio_type("lfm3a"), dims(16, 2, 24, 2, 8));
    f.set_u32("clip.audio.window_size", 6);
    clear(f);
    // The bias length is fixed to C, so this helper only suits convolutions with C output
    // channels, as all five below are.
    const auto conv = [&](int i, std::vector<int64_t> ne) {
        f.add_tensor("a.conv1d." + std::to_string(i) + ".weight", NABLA_TYPE_F32, ne);
        f.add_tensor("a.conv1d." + std::to_string(i) + ".bias", NABLA_TYPE_F32, {C});
    };
    conv(0, {3, 3, 1, C});
    // Stages two and three are each a depthwise 3x3 kernel (one input channel per filter) followed
    // by a 1x1 kernel that mixes the C channels. The numbers 1 and 4 carry no tensors.
    conv(2, {3, 3, 1, C});
    conv(3, {1, 1, C, C});
    conv(5, {3, 3, 1, C});
    conv(6, {1, 1, C, C});
    // Three halvings that round up, one per stage: 8 bins become 4, 2, then 1. The projection
    // below therefore takes C * bins = 4 values per time step.
    const int64_t bins = ((((NMEL - 1) / 2 + 1) - 1) / 2 + 1 - 1) / 2 + 1;
    f.add_tensor("a.pre_encode.out.weight", NABLA_TYPE_F32, {C * bins, E});
    f.add_tensor("a.pre_encode.out.bias", NABLA_TYPE_F32, {E});
    f.add_tensor("a.post_ln.weight", NABLA_TYPE_F32, {E});
    f.add_tensor("mm.a.mlp.0.weight", NABLA_TYPE_F32, {E});
    f.add_tensor("mm.a.mlp.0.bias", NABLA_TYPE_F32, {E});
    f.add_tensor("mm.a.mlp.1.weight", NABLA_TYPE_F32, {E, PH});
    f.add_tensor("mm.a.mlp.1.bias", NABLA_TYPE_F32, {PH});
    f.add_tensor("mm.a.mlp.3.weight", NABLA_TYPE_F32, {PH, k_width});
    f.add_tensor("mm.a.mlp.3.bias", NABLA_TYPE_F32, {k_width});
    for (int il = 0; il < 2; ++il) {
        f.add_tensor(blk(il, "ln1.weight"), NABLA_TYPE_F32, {E});
        f.add_tensor(blk(il, "ln2.weight"), NABLA_TYPE_F32, {E});
        // Layer 0 has convolution tensors and no attention ones, layer 1 the reverse. Both share
        // the two norms and the gated feed-forward, so one small file covers both layer types.
        if (il == 0) {
            f.add_tensor(blk(il, "conv_pw1.weight"), NABLA_TYPE_F32, {E, 3 * E});
            f.add_tensor(blk(il, "conv_dw.weight"), NABLA_TYPE_F32, {KC, E});
            f.add_tensor(blk(il, "conv_pw2.weight"), NABLA_TYPE_F32, {E, E});
        } else {
            for (const char * n : {"attn_q", "attn_k", "attn_v", "attn_out"}) {
                f.add_tensor(blk(il, n) + ".weight", NABLA_TYPE_F32, {E, E});
            }
            // Query and key are normalised per head, so these weights are D long.
            f.add_tensor(blk(il, "attn_q_norm.weight"), NABLA_TYPE_F32, {D});
            f.add_tensor(blk(il, "attn_k_norm.weight"), NABLA_TYPE_F32, {D});
        }
        f.add_tensor(blk(il, "ffn_up.weight"), NABLA_TYPE_F32, {E, FF});
        f.add_tensor(blk(il, "ffn_gate.weight"), NABLA_TYPE_F32, {E, FF});
        f.add_tensor(blk(il, "ffn_down.weight"), NABLA_TYPE_F32, {FF, E});
    }
}

}   // namespace stream_fixture

// The projector file of one streaming kind (see stream_kinds()), written to a temporary path.
inline std::string stream_projector_path(const std::string & kind) {
    // A fresh file is built on each call; nothing is cached between calls.
    projector_file f(41);
    if (kind == "gemma4a") {
        stream_fixture::gemma4a(f);
    } else if (kind == "higgs_audio") {
        stream_fixture::higgs_audio(f);
    } else if (kind == "vibevoice_asr") {
        stream_fixture::vibevoice_asr(f);
    } else if (kind == "lfm3a") {
        stream_fixture::lfm3a(f);
    } else {
        // Thrown before write_temp(), so an unknown kind leaves no file behind.
        throw std::invalid_argument("no streaming fixture " + kind);
    }
    return f.write_temp("stream-" + kind);
}

}   // namespace tarn_test
