// A generation stream's state as the processing steps see it, the placeholder batch of the steps
// that take no picture, and the two shared ways of running the generator on the context's
// generation sub-context.
#pragma once

#include "audio/mtmd-audio-fft.h"
#include "speech/models/mtmd-audio-resample-fir.h"
#include "encoders/blocks/mtmd-subcontext.h"
#include "tarn.h"

#include <cstdint>
#include <memory>
#include <vector>

struct mtmd_context;

struct mtmd_tarn_context_deleter {
    void operator()(tarn_context * c) const { tarn_free(c); }
};

struct mtmd_gen_state {
    mtmd_context * owner = nullptr;
    // The stream's own backends and sub-context, made the first time it steps while another stream
    // holds the context, so that its graphs compute beside the other's (declared before the state
    // tensors and in this order, so the sub-context goes before its backends)
    std::unique_ptr<mtmd_backends> lane_backends;
    std::unique_ptr<mtmd_subctx> lane;
    mtmd_subctx * run_on = nullptr;               // where the running step computes; null: the context's
    std::unique_ptr<mtmd_subctx_gen_state> sub;   // the stream's generator and state tensors
    // the outputs of the last step, which the result record points into
    std::vector<int32_t> codes;
    std::vector<float> feats;
    std::vector<float> embd;
    std::vector<float> samples;
    std::vector<float> spectrum;                      // soprano's spectrum frames before its inverse transform
    mtmd_gen_ref ref;                                 // the voice reference, set from the context's last encode
    bool ref_prefixed = false;                        // the qwen3tts reference frames went in front of a chunk
    std::unique_ptr<mtmd_stft> stft;                  // lfm3a's overlap-add tail
    std::unique_ptr<mtmd_audio_resample_fir> synth;   // zonos3's band synthesiser, made on use
    // voxcpm2: the residual text model's context over the utterance so far, the rows it holds and
    // the latent patch the next flow conditions on
    std::unique_ptr<tarn_context, mtmd_tarn_context_deleter> res_ctx;
    int32_t res_n_past = 0;
    std::vector<float> res_prefix;
    // minimax_music3: the latent frames (128 values each) and condition rows the next segment
    // overlaps
    std::vector<float> keep_latents;
    std::vector<float> keep_cond;
};

// The sub-context the stream's running step computes on: its own while it steps beside another
// stream, else the context's generation sub-context.
mtmd_subctx & mtmd_gen_subctx(mtmd_context * ctx, mtmd_gen_state * state);

// One audio entry of 1 x 1 holding 0: encode wants a batch, these graphs read none.
mtmd_image_f32_batch mtmd_gen_placeholder_batch();

// A one-entry audio batch of rows x width values copied from rows_data.
mtmd_image_f32_batch mtmd_image_f32_batch_from_rows(int32_t width, const float * rows_data, int32_t n_rows);

// Completes a prepared request with the placeholder batch, the context's threads, feats and the
// stream's state, then encodes on the generation sub-context; its success.
bool mtmd_gen_run_placeholder(mtmd_context * ctx, mtmd_gen_state * state, mtmd_encode_params & params,
                              const std::vector<float> & feats);

// Encodes feats under gen_process on the placeholder batch: a waveform process writes out into
// out_audio with the stream's state, any other into out_feats without it; its success.
bool mtmd_gen_run_feats(mtmd_context * ctx, mtmd_gen_state * state, int32_t gen_process,
                        const std::vector<float> & feats, std::vector<float> & out);
