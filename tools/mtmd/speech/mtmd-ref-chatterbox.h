// Chatterbox's reference encoding: the speaker x-vector from the audio encoder, the reference
// speech codes from the generator's tokenizer, and the conditioning rows computed on the CPU from
// the speaker-encoder model's tensors: the voice encoder (a three-layer LSTM over windows of mel
// frames) gives the speaker row, and the optional perceiver turns the prompt-token rows into query
// rows and an emotion row.
#pragma once

#include "image/mtmd-image.h"
#include "loader/mtmd-model.h"

#include <cstdint>
#include <vector>

struct mtmd_audio_tokens;
struct mtmd_context;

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

// The speaker x-vector of one filter-bank entry (a frames of 80 values) through the audio encoder
// into out (192 values); false after "cbx_ref_xvec: speaker encoder failed", also for a reference
// too short for a vector. An entry without data throws std::runtime_error.
bool cbx_ref_xvec(mtmd_context & ctx, const mtmd_image_f32 & entry, std::vector<float> & out);

// The reference speech codes of one tokenizer entry through the generator, with their embedding
// rows when code_embd is not null. 0 on success; 1 after "cbx_ref_tokenize: encode failed
// (tokenize)". An entry without data throws std::runtime_error.
int32_t cbx_ref_tokenize(mtmd_context & ctx, const mtmd_image_f32 & entry, std::vector<int32_t> & codes,
                         std::vector<float> * code_embd);

// A chatterbox reference chunk (five entries: speaker-encoder filter bank, two tokenizer inputs,
// the reference mel of 80 bins and the voice-encoder mel of 40) into its conditioning rows in out
// and the context's reference data: codes, mel frames and x-vector. 0 on success; 1 after an error
// line, with the reference data left as found.
int32_t cbx_ref_encode(mtmd_context & ctx, const mtmd_audio_tokens & tokens, std::vector<float> & out);
