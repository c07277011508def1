// Speech generation helper of the multimodal library: binds a text-model context (the backbone)
// to the speech-generation pipeline of the projector loaded in a multimodal context. The caller
// keeps the backbone's sampler: the helper prepares a request, decodes its prompt in batches, takes
// one sampled token and one hidden state per step and hands audio out as float32 samples or as a
// RIFF/WAVE stream of 16-bit PCM.
#pragma once

#include "tarn.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct mtmd_context;
struct mtmd_bitmap;
struct mtmd_helper_gen_audio;

// One speech request.
struct mtmd_helper_gen_audio_params {
    bool stream;         // hand audio out while generating
    int32_t seq_id;      // sequence of the text context the request uses
    const char * text;   // prompt text, text_len bytes, not necessarily NUL-terminated
    size_t text_len;
    int32_t n_past;                       // above 0: continue a sequence holding this many positions
    int32_t continue_mode;                // how a continued sequence resumes
    const struct mtmd_bitmap * speaker;   // recorded voice sample or built-in voice; null: none
    const char * speaker_text;            // transcript of the speaker reference
    const char * lang;                    // null or empty: the family's default
    int32_t top_k;                        // 50; 0 or less: the family default
    float top_p;                          // 1.0; 0 or less: the family default
    float temperature;                    // -1.0: the family default
    uint32_t seed;                        // 0xFFFFFFFF: drawn from the system's random device
    float speed;                          // 1.0
    float loudness;                       // LUFS; 0: the model default, otherwise negative
    float cfg_scale;                      // 0: the model default
    uint32_t flow_steps;                  // 0: the model default
    int32_t wav;                          // non-zero: RIFF/WAVE PCM16 bytes; 0: raw float32 samples
};

// The record with its defaults. Inline so the server's text-only build and the library share one
// definition.
static inline struct mtmd_helper_gen_audio_params mtmd_helper_gen_audio_params_default(void) {
    struct mtmd_helper_gen_audio_params p;
    p.stream = false;
    p.seq_id = 0;
    p.text = NULL;
    p.text_len = 0;
    p.n_past = 0;
    p.continue_mode = 0;
    p.speaker = NULL;
    p.speaker_text = NULL;
    p.lang = NULL;
    p.top_k = 50;
    p.top_p = 1.0f;
    p.temperature = -1.0f;
    p.seed = 0xFFFFFFFFu;
    p.speed = 1.0f;
    p.loudness = 0.0f;
    p.cfg_scale = 0.0f;
    p.flow_steps = 0;
    p.wav = 1;
    return p;
}

// A helper, also when the projector has no generation family (every call then fails softly);
// null when the family's pipeline refuses the backbone.
struct mtmd_helper_gen_audio * mtmd_helper_gen_audio_init(struct tarn_context * lctx, struct mtmd_context * mctx);
void mtmd_helper_gen_audio_free(struct mtmd_helper_gen_audio * helper);   // null is ignored
// 0 success, 1 failure, 2 a refused request setting.
int32_t mtmd_helper_gen_audio_start(struct mtmd_helper_gen_audio * helper,
                                    const struct mtmd_helper_gen_audio_params * params);
// Biases the pipeline wants on the backbone's sampler; valid until the next start.
const tarn_logit_bias * mtmd_helper_gen_audio_get_logit_bias(struct mtmd_helper_gen_audio * helper, int32_t * n_out);
// Prompt tokens still to decode after this batch, 0 when done, -1 on error.
int32_t mtmd_helper_gen_audio_decode_prompt(struct mtmd_helper_gen_audio * helper, int32_t n_batch);
// One step with the sampled token and the backbone hidden state (n_embd floats); 0 success. A null
// next state after success means nothing more is to be fed. end may be null.
int32_t mtmd_helper_gen_audio_step(struct mtmd_helper_gen_audio * helper, tarn_token token, const float * hidden,
                                   const float ** next_hidden, bool * end);
// The same step in two parts, for a caller that steps several requests of one text context at
// once: true when the helper's family steps that way (otherwise only mtmd_helper_gen_audio_step).
// Such a helper's mtmd_helper_gen_audio_finish leaves the text context alone as well, so finishes
// on different helpers may run at the same time, also beside their generator parts.
bool mtmd_helper_gen_audio_can_split_step(struct mtmd_helper_gen_audio * helper);
// The generator part (the family's generators only, the text context is not touched, so calls on
// different helpers may run at the same time): 0 success. After success *feed tells whether a
// backbone row waits for mtmd_helper_gen_audio_step_decode; without one the step is over and has
// no next state. end may be null.
int32_t mtmd_helper_gen_audio_step_generate(struct mtmd_helper_gen_audio * helper, tarn_token token,
                                            const float * hidden, bool * feed, bool * end);
// The backbone part of n helpers of one text context, each with a waiting row: the rows decoded
// in one call, helper i's row on its own sequence at its own position as output i of the batch;
// next_hidden[i] receives helper i's next hidden state. 0 success; otherwise the helpers left
// with a null next_hidden[i] failed (all of them when the decode did). No row waits afterwards.
int32_t mtmd_helper_gen_audio_step_decode(struct mtmd_helper_gen_audio * const * helpers, int32_t n,
                                          const float ** next_hidden);
// 0 when the remaining audio was rendered.
int32_t mtmd_helper_gen_audio_finish(struct mtmd_helper_gen_audio * helper);
// 0 success; the data stays owned by the pipeline until the next call on the helper.
int32_t mtmd_helper_gen_audio_get_output(struct mtmd_helper_gen_audio * helper, int32_t * sample_rate,
                                         const void ** data, size_t * n_bytes, size_t * n_samples);
void mtmd_helper_gen_audio_reset(struct mtmd_helper_gen_audio * helper);           // null is ignored
int32_t mtmd_helper_gen_audio_max_frames(struct mtmd_helper_gen_audio * helper);   // 0: no cap
bool mtmd_helper_gen_audio_needs_token(struct mtmd_helper_gen_audio * helper);
// Tokens the backbone must never sample (lfm3a only): the number found; at most capacity copied.
int32_t mtmd_helper_gen_audio_banned_tokens(struct mtmd_context * mctx, const struct tarn_model * model,
                                            tarn_logit_bias * out, int32_t capacity);

#ifdef __cplusplus
}
#endif
