// The drama3 and fish_s2 pipelines: text backbones that speak through 4096 "<|semantic:N|>"
// tokens. The pipeline samples each frame's semantic token itself from the backbone's logits, the
// projector's code generator completes the frame to 10 codes and gives the next backbone input,
// and the codec decoder renders finished frames at 44100 Hz. A drama3 reference voice enters the
// prompt as one embedding row per clip frame, whose codes also prime the codebook tower; fish_s2
// feeds the rows alone, in a segment of their own. Shared by the pipelines and their tests.
#pragma once

#include "mtmd-gen-pipeline-base.h"
#include "mtmd-helper-gen-wav.h"

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

constexpr int32_t DRAMA3_N_CODEBOOKS = 10;        // codes per frame, the semantic index first
constexpr int32_t DRAMA3_N_SEMANTIC = 4096;       // semantic tokens in the vocabulary
constexpr int32_t DRAMA3_N_SEM_LOGITS = 4097;     // "<|im_end|>", then the semantic tokens
constexpr uint64_t DRAMA3_MAX_POSITIONS = 4096;   // rows of the codebook tower
constexpr int32_t DRAMA3_PROMPT_RUN = 64;         // prompt positions per decode, each one an output
constexpr int32_t DRAMA3_RENDER_CHUNK = 64;       // frames per codec call
constexpr int32_t DRAMA3_STREAM_FRAMES = 7;       // pending frames that start a streamed render
constexpr size_t DRAMA3_RECENT = 16;              // sampled tokens remembered against repeats

// The position of a "<|speaker:N|>" tag (one or more ASCII digits) after leading whitespace;
// npos when the text does not start with one.
size_t find_leading_speaker_tag(const std::string & text);

// A stretch of the fish_s2 prompt: tokens, or (when embd is not empty) rows of n_embd floats.
struct fish_s2_segment {
    std::vector<tarn_token> tokens;
    std::vector<float> embd;
};

class drama3_gen_audio_pipeline : public mtmd_gen_audio_pipeline {
public:
    drama3_gen_audio_pipeline(tarn_context * lctx, mtmd_context * mctx) : mtmd_gen_audio_pipeline(lctx, mctx) {}

    void reset() override;
    int32_t prepare(const mtmd_helper_gen_audio_params * params) override;
    int32_t decode_prompt(int32_t n_batch) override;
    int32_t step(tarn_token token, const float * hidden, const float ** next, bool * end) override;
    int32_t get_output(int32_t * sample_rate, const void ** data, size_t * n_bytes, size_t * n_samples) override;
    int32_t finish() override;
    // The prompt pieces of a request text, each tokenized on its own.
    virtual std::vector<std::string> build_prompt(const std::string & text);
    // Prompt positions (and, with the generated frames, tower rows) a request may take.
    virtual uint64_t max_positions() { return DRAMA3_MAX_POSITIONS; }
    // The token of the next frame from DRAMA3_N_SEM_LOGITS logits: im_end_token or
    // semantic_base + index.
    virtual tarn_token sample_semantic(const std::vector<float> & logits);

    // Appends the tokens of each piece (special tokens parsed, none added); false after a message.
    bool tokenize_pieces(const std::vector<std::string> & pieces, std::vector<tarn_token> & out);
    // The prompt of a request with a reference clip: its transcript, one placeholder per clip frame
    // (filled with the clip's rows), then the request text under the transcript's speaker tag.
    bool build_reference_prompt(const std::string & text, const char * transcript, const std::vector<float> & rows);
    // Decodes n rows at n_past on seq_id, each one an output; n_past is not advanced.
    int32_t decode_embd_rows(const float * rows, int32_t n);
    // Runs the code generator once for prompt position p (all but the last) so the tower holds a
    // row per position, with the reference codes of the frames at and after p when known.
    bool prime_tower(int32_t p, const float * h);
    // The next input embedding from code 0 (-1: none), the hidden state and frame_codes as the
    // known codes; with a code 0, frame_codes becomes the frame's codes. Null after a message.
    const float * run_tower(int32_t code0, const float * h);
    // sem_logits from output i (-1: the last); false when the context has no such logits.
    bool capture_semantic_logits(int32_t i);
    // Renders the frames of codes not rendered yet, in chunks of DRAMA3_RENDER_CHUNK.
    bool decode_pending_frames();
    // An index into logits: temperature, top-k (0: all), nucleus over the whole mass, one draw.
    int32_t drama3_sample(const std::vector<float> & logits, float temperature, int32_t top_k, float top_p);

    tarn_token semantic_base = -1;   // "<|semantic:0|>"
    tarn_token im_end_token = -1;    // "<|im_end|>"
    int32_t seq_id = 0;
    int32_t n_past = 0;
    std::vector<tarn_token> prompt_tokens;   // -1: a reference frame's row
    std::vector<int32_t> ref_codes;          // DRAMA3_N_CODEBOOKS per reference frame
    std::vector<float> ref_embd;             // n_embd per reference frame
    int32_t ref_start = 0;                   // index of the first placeholder
    int32_t n_prompt_done = 0;
    std::mt19937 rng{5489u};
    std::vector<float> sem_logits;             // of the latest backbone output
    std::vector<int32_t> frame_codes;          // known codes in, the frame's codes out
    std::vector<tarn_token> recent_semantic;   // the last DRAMA3_RECENT sampled tokens, oldest first
    std::vector<int32_t> codes;                // DRAMA3_N_CODEBOOKS per generated frame
    uint64_t n_frames_rendered = 0;
    std::vector<float> audio;
    std::vector<float> hidden;
    int32_t wav = 1;
    std::vector<uint8_t> wav_bytes;
    bool stream = false;
    wav_hand_out_progress hand_out;   // samples handed out while streaming, header written

protected:
    bool is_ref(int64_t q) const;
};

class fish_s2_gen_audio_pipeline : public drama3_gen_audio_pipeline {
public:
    using drama3_gen_audio_pipeline::drama3_gen_audio_pipeline;

    void reset() override;
    int32_t prepare(const mtmd_helper_gen_audio_params * params) override;
    int32_t decode_prompt(int32_t n_batch) override;
    std::vector<std::string> build_prompt(const std::string & text) override;
    uint64_t max_positions() override { return UINT64_MAX; }
    tarn_token sample_semantic(const std::vector<float> & logits) override;

    std::vector<fish_s2_segment> segments;
    uint64_t segment_index = 0;
    int32_t segment_offset = 0;

private:
    uint64_t seg_len(const fish_s2_segment & s) const;
};
