// The processing steps the generation dispatcher chooses by family and mode. Each takes the
// context (its generation sub-context present), a state made for it and a zeroed result record;
// 0 on success, 1 after an error message.
#pragma once

#include "mtmd-gen-audio.h"

#include <cstdint>

struct mtmd_context;

// The generator on one backbone hidden row: codes, feature frames, the next backbone input row
// and the end-of-speech decision.
int32_t mtmd_gen_code_step(mtmd_context * ctx, mtmd_gen_state * state, const mtmd_gen_audio_params * p,
                           mtmd_gen_audio_output * out);
// Samples from exactly one of codes or features; qwen3tts puts the voice reference's last frames
// in front of the first chunk after a new reference and drops their samples.
int32_t mtmd_gen_wav_step(mtmd_context * ctx, mtmd_gen_state * state, const mtmd_gen_audio_params * p,
                          mtmd_gen_audio_output * out);
// Chatterbox: speech tokens rendered in the voice of the state's reference.
int32_t mtmd_gen_wav_chatterbox(mtmd_context * ctx, mtmd_gen_state * state, const mtmd_gen_audio_params * p,
                                mtmd_gen_audio_output * out);
// lfm3a: codec frames to spectra, then the stream's inverse STFT; a step without codes ends the
// stream with its tail and resets the state.
int32_t mtmd_gen_wav_lfm3a(mtmd_context * ctx, mtmd_gen_state * state, const mtmd_gen_audio_params * p,
                           mtmd_gen_audio_output * out);
// zonos3: codec frames to two-band spectral rows, then the stream's band synthesiser; a step
// without codes ends the stream with its tail and resets the state.
int32_t mtmd_gen_wav_zonos3(mtmd_context * ctx, mtmd_gen_state * state, const mtmd_gen_audio_params * p,
                            mtmd_gen_audio_output * out);
// yue2: latent frames of 64 values through the VAE, clamped to [-1, 1].
int32_t mtmd_gen_wav_yue2(mtmd_context * ctx, mtmd_gen_state * state, const mtmd_gen_audio_params * p,
                          mtmd_gen_audio_output * out);
// minimax_music3's depth decoder on one or two backbone hidden rows.
int32_t mtmd_gen_code_music3(mtmd_context * ctx, mtmd_gen_state * state, const mtmd_gen_audio_params * p,
                             mtmd_gen_audio_output * out);
