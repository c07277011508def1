// The pockettts pipeline: a backbone over input embeddings (voice prefix, text rows, audio start),
// one flow step per frame through the generator, latent frames decoded to audio by the streaming
// mimi decoder in groups, and long texts spoken in chunks of at most 50 tokens after the same
// voice prefix. Also the text preparation it shares with the tests: the tuned settings per model
// variant, the normalisation and the split at sentence and clause marks.
#pragma once

#include "context/mtmd-helper-embd-batch.h"
#include "mtmd-gen-pipeline-base.h"
#include "mtmd-helper-gen-wav.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

// The token budget of one chunk.
constexpr int32_t POCKETTTS_CHUNK_TOKENS = 50;

// What a model variant was tuned for.
struct pockettts_settings {
    int32_t frames_after_eos = 0;   // 0: the pipeline's default rule
    bool pad_short_text = false;
};

// The settings of a variant name (exact match; null is the empty name); an unknown name logs a
// warning and gets the defaults.
pockettts_settings pockettts_tuned_settings(const char * variant);

// The text as the model was trained on it: line breaks as spaces, ';' as ',', spaces trimmed, the
// first letter upper case, a final '.' after a letter or digit and, with pad_short_text, 8 leading
// spaces for texts of at most 4 words. Empty when only spaces remain.
std::string pockettts_prepare_text(const std::string & text, bool pad_short_text);

// Pieces of tokens that each end after a run of markers; the last piece is always there.
std::vector<std::vector<tarn_token>> split_after_tokens(const std::vector<tarn_token> & tokens,
                                                        const std::unordered_set<tarn_token> & markers);

struct pockettts_embd_batch_free {
    void operator()(mtmd_helper_embd_batch * b) const { delete b; }
};

class pockettts_gen_audio_pipeline : public mtmd_gen_audio_pipeline {
public:
    using mtmd_gen_audio_pipeline::mtmd_gen_audio_pipeline;
    ~pockettts_gen_audio_pipeline() override = default;

    bool check_model() override { return true; }
    int32_t max_frames() override { return 512; }
    void reset() override;
    int32_t prepare(const mtmd_helper_gen_audio_params * params) override;
    int32_t decode_prompt(int32_t n_batch) override;
    int32_t step(tarn_token token, const float * h, const float ** next, bool * end) override;
    int32_t get_output(int32_t * sample_rate, const void ** data, size_t * n_bytes, size_t * n_samples) override;
    int32_t finish() override;

    // The token list in chunks within the budget, cut after sentence marks, long sentences after
    // clause marks; never empty. A chunk still over the budget is kept with a warning.
    std::vector<std::vector<tarn_token>> split_chunks(const std::vector<tarn_token> & tokens) const;

    // Read by the tests as the request goes.
    int32_t get_frame_budget() const { return frame_budget; }
    int32_t get_frames_after_eos() const { return frames_after_eos; }
    int32_t get_prefix_rows() const { return prefix_rows; }
    size_t get_chunk_idx() const { return chunk_idx; }
    size_t get_n_chunks() const { return chunks.size(); }

private:
    bool load_tables();
    void append_token_row(std::vector<float> & rows, tarn_token t) const;
    void begin_chunk(size_t i);
    // 0 with the next chunk's hidden state handed out or the end flag set, 1 on failure.
    int32_t next_chunk(const float ** next, bool * end);
    bool flush_latents();
    // The markers of a text: its tokens but the first.
    std::unordered_set<tarn_token> marker_tokens(const char * text) const;

    pockettts_settings tuned;
    float temperature = -1.0f;
    bool tables_ready = false;
    tarn_token bos_before_voice_id = -1;
    tarn_token audio_bos_id = -1;
    std::vector<float> tok_embd_copy;
    tarn_seq_id seq_id = 0;
    int32_t n_past = 0;
    std::vector<float> prompt_rows;
    std::unique_ptr<mtmd_helper_embd_batch, pockettts_embd_batch_free> embd_batch;
    int32_t n_prompt_rows = 0;
    int32_t n_prompt_done = 0;
    int64_t n_chunk_frames = 0;
    int32_t eos_frame = -1;
    int32_t frames_after_eos = 3;
    std::vector<std::vector<tarn_token>> chunks;
    size_t chunk_idx = 0;
    int32_t prefix_rows = 0;
    int32_t frame_budget = 0;
    int64_t flush_frames = 8;
    std::vector<float> latents;
    size_t n_latent = 0;   // floats of one latent frame, known from the first
    std::vector<float> audio;
    std::vector<float> hidden;
    int32_t wav = 1;
    std::vector<uint8_t> wav_bytes;
    bool stream = false;
    wav_hand_out_progress handed;   // samples already streamed and whether the header went out
};
