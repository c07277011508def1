// Zonos3's code sampling and conditioning buckets, shared by its pipeline, tests and benchmarks.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

constexpr int32_t ZONOS3_N_CODEBOOKS = 10;
constexpr int32_t ZONOS3_N_CODES = 4096;                        // real codes 0 .. 4095 per codebook
constexpr int32_t zonos3_end_code = 4096;                       // end of speech
constexpr int32_t zonos3_mask_code = 4097;                      // before the start of its codebook
constexpr int32_t ZONOS3_N_LOGITS = 4098;                       // per codebook: the codes and both specials
constexpr int32_t ZONOS3_N_PREFIX = 3;                          // prefix frames in front of the generated ones
constexpr int32_t ZONOS3_MAX_FRAMES = 2000;                     // the family's own cap on generated frames
constexpr uint64_t ZONOS3_DROPPED_SAMPLES = 8820;               // the codec's first 0.2 s, never output
extern const int32_t zonos3_prefix_frame[ZONOS3_N_CODEBOOKS];   // codebook 0 first

// The sampler's settings of one request.
struct zonos3_sampling {
    float temperature = 0.75f;
    int32_t top_k = 80;
    float top_p = 0.69f;
    float rep_penalty = 2.4f;
    int32_t rep_window = 96;   // frames
};

// The number of ascending bounds at or below value, in decimal.
std::string zonos3_bucket_label(const std::vector<float> & bounds, float value);

// One code of codebook j from its ZONOS3_N_LOGITS logits: the mask code is never drawn; codes
// repeated in codebook j (j < 6) of the last rep_window frames of codes (10 per frame, the prefix
// frames first and never looked at) are penalised once each; then greedy at temperature 0 or
// less, else top-k, nucleus (the most probable kept) and one draw of two 32-bit values from rng.
int32_t zonos3_sample_code(const float * logits, int32_t j, const zonos3_sampling & s,
                           const std::vector<int32_t> & codes, std::mt19937 & rng);
