// The generators that iterate on the host around the generation sub-context: voxcpm2's residual
// text model and local flow per step, yue2's non-autoregressive text model integrated as a flow
// over a whole song, and minimax_music3's segment flow with its carry-over and vocoder.
#pragma once

#include "mtmd-gen-audio.h"
#include "mtmd-gen-state.h"
#include "tarn.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct mtmd_context;
struct mtmd_model;

// Rows the voxcpm2 residual context holds over one utterance.
constexpr int32_t MTMD_VOXCPM2_RES_MAX_ROWS = 8192;
// Floats in one voxcpm2 latent patch.
constexpr size_t MTMD_VOXCPM2_PATCH = 256;
// Positions a yue2 song (backbone prompt and latent frames) may span.
constexpr int32_t MTMD_YUE2_MAX_POS = 24576;
// Floats in one yue2 / minimax_music3 latent frame.
constexpr size_t MTMD_YUE2_LATENT = 64;
constexpr size_t MTMD_MUSIC3_LATENT = 128;

// voxcpm2's code step: the request's hidden rows through the residual input graph and the
// residual context, then (outside a prefill, code0 < 0) the local flow on the new row; a failed
// flow takes the step's rows back out of the residual context.
int32_t mtmd_gen_code_voxcpm2(mtmd_context * ctx, mtmd_gen_state * state, const mtmd_gen_audio_params * p,
                              mtmd_gen_audio_output * out);

// yue2's flow: n_codes latent frames integrated from noise by the midpoint rule through the
// non-autoregressive text model over the backbone's saved prompt; the latents go to the state's
// feats.
int32_t mtmd_gen_flow_yue2(mtmd_context * ctx, mtmd_gen_state * state, const mtmd_gen_audio_params * p,
                           mtmd_gen_audio_output * out);

// minimax_music3's waveform step for one segment of condition rows: condition, flow continued from
// the last segment's kept frames, carry-over of the overlap, vocoder.
int32_t mtmd_gen_wav_music3(mtmd_context * ctx, mtmd_gen_state * state, const mtmd_gen_audio_params * p,
                            mtmd_gen_audio_output * out);

// The frames [first, end) of an F-frame minimax_music3 segment the next segment overlaps.
struct mtmd_music3_keep {
    int64_t first;
    int64_t end;
};
mtmd_music3_keep mtmd_music3_keep_range(int64_t n_frames);

// yue2's time embedding of t in [0, 1] (H values): sinusoidal features of the clamped-logit time
// through the model's two time layers with a SiLU between. Empty when the tables do not fit.
std::vector<float> yue2_time_embedding(const mtmd_model & model, double t);

struct mtmd_tarn_batch_ext_deleter {
    void operator()(tarn_batch_ext * b) const { tarn_batch_ext_free(b); }
};

// The non-autoregressive context of one song: the backbone's saved prompt restored into sequence 0
// of a context with room for N more positions; null after a logged error.
std::unique_ptr<tarn_context, mtmd_tarn_context_deleter> yue2_nar_context(mtmd_context * ctx,
                                                                          const mtmd_gen_audio_params * p, int64_t N);

// One velocity evaluation of the yue2 flow over the N = frames + 2 positions after the prompt.
struct yue2_nar_step {
    mtmd_context * ctx = nullptr;
    mtmd_gen_state * state = nullptr;
    tarn_context * lctx = nullptr;
    tarn_batch_ext * batch = nullptr;
    int64_t n_prompt_pos = 0;
    int64_t N = 0;
    std::vector<float> input;       // N frames of latents, the first and last zero
    std::vector<float> positions;   // N rows of H sinusoidal position values

    // The velocity of the N - 2 real frames at time t; false after a logged error.
    bool operator()(const std::vector<float> & x, double t, std::vector<float> & velocity);
};
