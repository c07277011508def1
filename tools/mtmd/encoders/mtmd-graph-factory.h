// The graph factory: makes the graph builder of the class a projector type names.
#pragma once

#include "loader/mtmd-graph-classes.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

class mtmd_graph;
struct mtmd_subctx;
struct mtmd_image_f32_batch;
struct mtmd_encode_params;
struct mtmd_image_f32;
struct mtmd_subctx_enc_state;
struct mtmd_subctx_gen_state;

// The builder of the sub-context's projector type for the batch, with the request's generation
// values (params may be null: each class's defaults). The caller calls build once and destroys it.
std::unique_ptr<mtmd_graph> mtmd_build_graph(mtmd_subctx & ctx, const mtmd_image_f32_batch & imgs,
                                             const mtmd_encode_params * params);

// What the factory hands a builder beside the sub-context and the first batch entry: its class and
// the members the factory sets (each class reads only its own; without params, its defaults).
struct mtmd_graph_args {
    const char * class_name = nullptr;
    int32_t gen_process = 1;
    int32_t n_frames = 1;
    int32_t n_step = 0;               // pockettts_gen
    bool prefill = false;             // moshi_gen, zonos3_gen
    bool embd_only = false;           // lfm3a_gen: no code is negative, the frame is complete
    bool features = false;            // voxcpm2_gen: features given
    int32_t n_frames_converted = 0;   // music3_gen: frames at the latent rate
    int32_t top_k = 0;
    float top_p = 0.0f;
    float temperature = 0.0f;
    float cfg_scale = 0.0f;
    int32_t flow_steps = 0;
    std::array<int32_t, 4> kokoro = {2, 0, 2, 241};   // stage and the three sizes it uses
    int32_t n_tokens = 0;                             // chatterbox
    int32_t n_ref_frames = 0;
    int32_t n_mel_frames = 0;
    int32_t n_stft_frames = 0;
    mtmd_subctx_enc_state * enc_state = nullptr;
    mtmd_subctx_gen_state * gen_state = nullptr;
    std::array<int32_t, 4> tiling = {0, 0, 0, 0};   // granite4_vision: tile grid x, y, original nx, ny
    int32_t ny_over_nx = 0;
    int32_t nx_over_patch = 0;
    int32_t spk_n_head = 0;   // pockettts_spkenc
    float spk_eps = 0.0f;
    float spk_rope_theta = 0.0f;
};

using mtmd_graph_maker =
    std::function<std::unique_ptr<mtmd_graph>(mtmd_subctx &, const mtmd_image_f32 &, const mtmd_graph_args &)>;

// For tests: makes the builders of one projector type with `maker` instead of its class; an empty
// maker restores the class.
void mtmd_graph_set_test_maker(int32_t proj_type, mtmd_graph_maker maker);
