// Chatterbox's reference conditioning computed on the CPU from the speaker-encoder model's tensors:
// the voice encoder (a three-layer LSTM over windows of mel frames) gives the speaker row, and the
// optional perceiver turns the prompt-token rows into query rows and an emotion row.
#pragma once

#include "mtmd-image.h"
#include "mtmd-model.h"

#include <cstdint>
#include <vector>

// The voice encoder's window and step in mel frames of 40 values.
constexpr int64_t k_cbx_ve_window = 160;
constexpr int64_t k_cbx_ve_step = 77;
constexpr int64_t k_cbx_ve_mel = 40;

// The number of voice-encoder windows over n_frames frames (at least one window's worth).
int64_t cbx_ve_n_windows(int64_t n_frames);

// The conditioning rows of n_embd values: the speaker row, then, when the model holds a perceiver
// ("a.cenc.perceiver.pre_attention_query"), its query rows over `prompt_rows` and the emotion row.
// `entry` holds nx frames of 40 mel values, frame-major. 0 on success; 1 after an error line tagged
// "cbx_ref_cond". An entry without data throws std::runtime_error.
int32_t cbx_ref_cond(const mtmd_model & model, int32_t n_embd, const mtmd_image_f32 & entry,
                     const std::vector<float> & prompt_rows, std::vector<float> & out);
