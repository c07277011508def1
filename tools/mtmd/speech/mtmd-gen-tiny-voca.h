// tiny_voca's waveform step: phoneme durations, frame expansion, the prosody and acoustic stacks,
// pitch and voicing on the host, the source-filter heads and the CPU vocoder.
#pragma once

#include "context/mtmd-context.h"
#include "mtmd-gen-audio.h"
#include "mtmd-gen-state.h"
#include "encoders/blocks/mtmd-subcontext.h"

#include <cstdint>
#include <vector>

// Most frames one utterance may expand to; a longer text must be split.
constexpr int TINY_VOCA_MAX_FRAMES = 3000;

// A token's frames from its predicted log-duration: clamped to [0, ln 401] (NaN counts as 0), undone,
// divided by the speed and rounded half to even, at least one.
int64_t tiny_voca_token_frames(float log_dur, float speed);
// A frame's pitch in Hz from its first prosody head: 200 exp(h0) within [50, 600] (NaN gives 50).
float tiny_voca_pitch(float h0);

// One utterance (the request's phoneme tokens, feature rows 0 unused, 1 the voice, 2.. one encoder
// state per token) into the state's samples, drawing noise from the stream's generator; the result
// points at them. Takes any mode and refuses all but the waveform one. 0 success, 1 after a logged
// error.
int32_t mtmd_gen_wav_tiny_voca(mtmd_context * ctx, mtmd_gen_state * state, const mtmd_gen_audio_params * p,
                               mtmd_gen_audio_output * out);

// Runs the rows (whole rows of the model's width) as one non-causal sequence through the text model
// in a context made for this call; out gets one embedding row per input row. False after a logged
// error.
bool tiny_voca_stack(const mtmd_context & ctx, tarn_model * model, const std::vector<float> & rows,
                     std::vector<float> & out);
