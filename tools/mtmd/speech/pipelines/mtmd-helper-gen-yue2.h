// YuE2's vocabulary constants and its two-phase sampler, shared by its pipeline and tests.
#pragma once

#include "tarn.h"

#include <cstdint>
#include <random>
#include <vector>

constexpr tarn_token YUE2_TOKEN_BOS = 151643;           // first prompt token; first of the guidance prompt
constexpr tarn_token YUE2_TOKEN_TAIL = 151847;          // its first occurrence starts the prompt's tail
constexpr tarn_token YUE2_TOKEN_TEXT_END = 151848;      // ends the text phase
constexpr tarn_token YUE2_TOKEN_CODEC_START = 151851;   // starts the codec phase
constexpr tarn_token YUE2_TOKEN_CODEC_END = 151852;     // ends the codec phase
constexpr tarn_token YUE2_TOKEN_CODE0 = 151853;         // code c is token YUE2_TOKEN_CODE0 + c
constexpr tarn_token YUE2_TOKEN_LAST_CODE = 184620;
constexpr int32_t YUE2_LATENT = 64;              // floats per latent frame
constexpr int32_t YUE2_HOP = 1920;               // samples per latent frame and channel
constexpr int32_t YUE2_MAX_TEXT_TOKENS = 4096;   // the text phase writes fewer
constexpr int32_t YUE2_MAX_CODES = 9000;         // the codec phase writes fewer

// The sampler of one phase.
struct yue2_sampler_settings {
    float temperature;
    float top_p;
    int32_t top_k;
    float penalty_base;
    int32_t penalty_window;   // tokens
    int32_t min_length;       // tokens of the phase before its end token may be drawn
};

constexpr yue2_sampler_settings yue2_text_sampler_defaults = {0.7f, 0.9f, 30, 1.005f, 100, 32};
constexpr yue2_sampler_settings yue2_codec_sampler_defaults = {1.0f, 0.95f, 100, 1.2f, 50, 200};

// One token of the active phase from logits (the whole vocabulary): the text phase draws the ids
// below YUE2_TOKEN_BOS, the codec phase the codec tokens; the phase's end token (YUE2_TOKEN_TEXT_END,
// YUE2_TOKEN_CODEC_END) joins once mode_tokens (the phase's tokens so far) holds min_length. Each
// value is penalised by the base to the power of its count among the last window tokens of
// mode_tokens; then greedy at temperature 0 or less (ties to the larger id), else the top k, a
// nucleus cut that keeps at least the first 3 candidates in the codec phase of a short tail (1
// otherwise), and one draw of two 32-bit values from rng.
tarn_token yue2_sample(const float * logits, const yue2_sampler_settings & s, bool codec, bool short_tail,
                       const std::vector<tarn_token> & mode_tokens, std::mt19937 & rng);
