// The moshi pipeline: a speech-to-speech model that answers an audio stream. Each step turns the
// backbone's text token and hidden state into one code per codebook through the depformer, hands
// the embedding of those codes back as the backbone's next input, and decodes a frame to 24 kHz
// audio once its acoustic codes, two steps behind its first code, are known.
#pragma once

#include "mtmd-gen-pipeline-base.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Stands in for the acoustic codes of the first two frames when they are embedded.
constexpr int32_t MOSHI_DELAY_FILL_CODE = 2048;

class moshi_gen_audio_pipeline : public mtmd_gen_audio_pipeline {
public:
    using mtmd_gen_audio_pipeline::mtmd_gen_audio_pipeline;
    ~moshi_gen_audio_pipeline() override = default;

    bool check_model() override { return true; }
    // no cap: the caller decides when the conversation stops
    int32_t max_frames() override { return 0; }
    void reset() override;
    int32_t prepare(const mtmd_helper_gen_audio_params * params) override;
    int32_t decode_prompt(int32_t /*n_batch*/) override { return 0; }
    int32_t step(tarn_token token, const float * h, const float ** next, bool * end) override;
    int32_t get_output(int32_t * sample_rate, const void ** data, size_t * n_bytes, size_t * n_samples) override;
    int32_t finish() override { return 0; }
    bool needs_token() override { return true; }

    // Read by the tests as the request goes.
    int64_t get_n_frames() const { return n_frames; }
    float get_temperature() const { return temperature; }
    int32_t get_top_k() const { return top_k; }

private:
    float temperature = 0.8f;
    int32_t top_k = 250;
    int64_t n_frames = 0;
    std::vector<int32_t> code0_fifo;   // first codes of recent frames, oldest first
    std::vector<float> audio;          // decoded samples not yet handed out, or handed out at the last call
    size_t n_out = 0;                  // samples handed out at the previous get_output
    std::vector<float> hidden;         // the next input embedding
};
