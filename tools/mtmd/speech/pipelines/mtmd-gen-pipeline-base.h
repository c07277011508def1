// What every speech-generation pipeline shares: the base class one subclass per model family
// derives from (the generation state, speaker encoding, request checks, handing out a clip), the
// family codes and the token helpers. Each family's pipeline includes this file and no other
// pipeline; the dispatcher that picks a family is in mtmd-helper-gen-pipeline.h.
#pragma once

#include "speech/mtmd-gen-audio.h"
#include "mtmd-helper-gen.h"
#include "tarn.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

// Every message of the speech pipelines starts with this.
#define MTMD_GEN_TAG "mtmd_helper_gen_audio: "

// Family codes of the generation projectors.
enum mtmd_gen_audio_family : int32_t {
    MTMD_GEN_AUDIO_FAMILY_NONE = 0,
    MTMD_GEN_AUDIO_FAMILY_QWEN3TTS = 1,
    MTMD_GEN_AUDIO_FAMILY_POCKETTTS = 2,
    MTMD_GEN_AUDIO_FAMILY_SOPRANO = 3,
    MTMD_GEN_AUDIO_FAMILY_LFM3A = 4,
    MTMD_GEN_AUDIO_FAMILY_CHATTERBOX = 5,
    MTMD_GEN_AUDIO_FAMILY_DRAMA3 = 6,
    MTMD_GEN_AUDIO_FAMILY_ZONOS3 = 7,
    MTMD_GEN_AUDIO_FAMILY_YUE2 = 8,
    MTMD_GEN_AUDIO_FAMILY_MUSIC3 = 9,
    MTMD_GEN_AUDIO_FAMILY_FISH_S2 = 10,
    MTMD_GEN_AUDIO_FAMILY_MOSHI = 11,
    MTMD_GEN_AUDIO_FAMILY_KOKORO = 12,
    MTMD_GEN_AUDIO_FAMILY_TINY_VOCA = 13,
    MTMD_GEN_AUDIO_FAMILY_VOXCPM2 = 14,
};

// The backbone input a split step leaves for its caller: one row of the backbone's width on the
// request's sequence, with its position components (four on a multi-section rotary backbone).
// A null row after a successful generator part: nothing more to feed.
struct mtmd_gen_backbone_row {
    const float * embd = nullptr;
    int32_t n_embd = 0;
    tarn_seq_id seq_id = 0;
    tarn_pos pos[4] = {0, 0, 0, 0};
};

class mtmd_gen_audio_pipeline {
public:
    mtmd_gen_audio_pipeline(tarn_context * lctx, mtmd_context * mctx);
    mtmd_gen_audio_pipeline(const mtmd_gen_audio_pipeline &) = delete;
    mtmd_gen_audio_pipeline & operator=(const mtmd_gen_audio_pipeline &) = delete;

    // The operations in slot order.
    virtual ~mtmd_gen_audio_pipeline();
    virtual bool check_model() { return true; }
    virtual int32_t max_frames() { return 512; }
    virtual void reset() = 0;
    virtual int32_t prepare(const mtmd_helper_gen_audio_params * params) = 0;
    virtual int32_t decode_prompt(int32_t n_batch) = 0;
    virtual int32_t step(tarn_token token, const float * hidden, const float ** next, bool * end) = 0;
    virtual int32_t get_output(int32_t * sample_rate, const void ** data, size_t * n_bytes, size_t * n_samples) = 0;
    virtual int32_t finish() = 0;
    virtual bool can_continue() { return false; }
    virtual bool supports_loudness() { return false; }
    virtual bool supports_speed() { return supports_loudness(); }
    virtual bool supports_cfg_scale() { return false; }
    virtual bool supports_flow_steps() { return false; }
    virtual bool needs_token() { return false; }
    // The step in two parts, for a caller that decodes the backbone rows of several requests of
    // one text context in one batch: the generator part touches nothing of the text context and
    // leaves the backbone row in row; once the caller has decoded it, take hands the pipeline that
    // row's output (n_embd floats) and returns the next hidden state (null on failure). step is
    // the two parts with a decode of the one row between them. A pipeline that splits its step
    // also finishes without the text context, so its finish may run beside another's.
    virtual bool splits_step() { return false; }
    virtual int32_t step_generate(tarn_token, const float *, mtmd_gen_backbone_row * row, bool * end) {
        *row = mtmd_gen_backbone_row();
        *end = false;
        return 1;
    }
    virtual const float * step_take(const float *) { return nullptr; }

    std::vector<tarn_logit_bias> logit_bias;
    tarn_context * lctx;
    mtmd_context * mctx;
    const tarn_model * model;
    const tarn_vocab * vocab;
    int32_t n_embd;
    mtmd_gen_audio_info info;
    mtmd_gen_state * gen_state = nullptr;

protected:
    // A fresh generation state seeded with seed (0xFFFFFFFF: random) in place of the previous one.
    bool make_gen_state(uint32_t seed);
    // The conditioning rows of a speaker reference (a recorded sample or a built-in voice) through
    // the multimodal encoder: text-model input width floats per row, replacing out's contents.
    // False after a message, except when the reference cannot be tokenized.
    bool encode_speaker(const mtmd_bitmap * speaker, std::vector<float> & out);
    // The request checks of a family that speaks a prompt in one of its own voices: a prompt on a
    // sequence of the context, and a speaker (when given) that names a voice, not a recording.
    // False after a message that names the family.
    bool check_voice_request(const mtmd_helper_gen_audio_params * params, const char * family) const;
    // The get_output of a family that renders the whole clip at once with render (which returns at
    // once when it has run): when streaming, the clip on the first call after it is rendered and
    // nothing before or after that; else render runs first (1 when it fails). The clip goes out as
    // wav_hand_out_all hands it out.
    int32_t hand_out_clip(bool stream, bool rendered, bool & handed_out, const std::function<bool()> & render,
                          const std::vector<float> & samples, std::vector<uint8_t> & wav_buf, int32_t wav,
                          int32_t * sample_rate, const void ** data, size_t * n_bytes, size_t * n_samples) const;
};

// Empties the batch and adds the tokens at positions first, first + 1, ... of seq_id, without
// outputs; false (after a message) when one cannot be added.
bool batch_add_tokens(tarn_batch_ext * batch, const tarn_token * tokens, int32_t count, tarn_pos first,
                      tarn_seq_id seq_id);
// Decodes n backbone rows (all of one width) in one batch, row i as output i; the decode status,
// 0 success.
int32_t decode_backbone_rows(tarn_context * lctx, const mtmd_gen_backbone_row * rows, int32_t n);
// The lowest id whose text equals text byte for byte; -1 when none.
tarn_token find_token(const tarn_vocab * vocab, const char * text, size_t len);
