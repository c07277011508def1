// What the speech pipelines use of the multimodal context: the generation projector's info and
// defaults, the generation state and the generation process. The pipelines
// reach the context only through this one table, so tests put a recording fake in its place.
#pragma once

#include "mtmd.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Generation-process modes.
enum mtmd_gen_audio_mode : int32_t {
    MTMD_GEN_AUDIO_MODE_CODES = 0,   // code generation or a generator pass
    MTMD_GEN_AUDIO_MODE_WAV = 1,     // waveform
};

// One generation request; start from the services' defaults.
struct mtmd_gen_audio_params {
    int32_t mode = MTMD_GEN_AUDIO_MODE_CODES;
    int32_t code0 = 0;
    const float * hidden = nullptr;
    int32_t n_hidden = 0;   // rows
    int32_t top_k = 0;
    float top_p = 0.0f;
    float temperature = 0.0f;
    float rep_penalty = 0.0f;
    int32_t rep_window = 0;
    const int32_t * codes = nullptr;
    int32_t n_codes = 0;
    const float * feats = nullptr;
    size_t n_feats = 0;   // floats
    float speed = 1.0f;
    int32_t flow_steps = 0;
    float cfg_scale = 0.0f;
    float time = 0.0f;
    const void * state = nullptr;
    size_t state_size = 0;
    int64_t n_pos = 0;
};

// What a process call hands back; valid until the next call on the same state.
struct mtmd_gen_audio_output {
    const int32_t * codes = nullptr;
    size_t n_codes = 0;
    const float * feats = nullptr;
    size_t n_feats = 0;
    const float * next_embd = nullptr;   // n_embd floats
    bool stop = false;
    const float * samples = nullptr;
    size_t n_samples = 0;
    const float * logits = nullptr;
    size_t n_logits = 0;
};

// A generation state: streaming tensors, buffers and the random generator of one request.
struct mtmd_gen_state;
struct mtmd_gen_ref;

// The calls into the multimodal context. Every entry is set.
struct mtmd_gen_audio_services {
    mtmd_gen_audio_info (*get_info)(mtmd_context * mctx);
    mtmd_gen_audio_params (*defaults)(mtmd_context * mctx);
    // 0 success, 1 failure after a message; out is zeroed first.
    int32_t (*process)(mtmd_context * mctx, mtmd_gen_state * state, const mtmd_gen_audio_params * params,
                       mtmd_gen_audio_output * out);
    // seed 0xFFFFFFFF draws one from the random device; null on failure after a message.
    mtmd_gen_state * (*state_init)(mtmd_context * mctx, uint32_t seed);
    void (*state_free)(mtmd_gen_state * state);    // null is ignored
    void (*state_reset)(mtmd_gen_state * state);   // mtmd_gen_state_reset
    // mtmd_gen_read_tensor and mtmd_gen_get_voice_name.
    size_t (*read_tensor)(mtmd_context * mctx, const char * name, float * dst, size_t capacity);
    const char * (*voice_name)(mtmd_context * mctx, int32_t index);
    // mtmd_gen_encode_speaker and mtmd_gen_state_set_ref.
    bool (*encode_speaker)(mtmd_context * mctx, const mtmd_bitmap * speaker, const char * text, int32_t n_embd_inp,
                           std::vector<float> * out);
    int32_t (*set_ref)(mtmd_context * mctx, mtmd_gen_state * state);
    // Whether the context has an audio encoder (mtmd_support_audio; false for a null context).
    bool (*support_audio)(mtmd_context * mctx);
    // mtmd_gen_state_get_codes.
    const std::vector<int32_t> * (*get_codes)(const mtmd_gen_state * state);
};

// The multimodal context's own calls; a null context or one without a generation projector has
// family 0 and refuses states and process calls.
mtmd_gen_audio_params mtmd_gen_audio_defaults(mtmd_context * mctx);
// Under the context's mutex; a stream of a family whose graphs touch nothing the streams share
// computes on its own sub-context instead when another stream holds the mutex, so that several
// streams of one context step at the same time (each stream by one caller at a time).
int32_t mtmd_gen_audio_process(mtmd_context * mctx, mtmd_gen_state * state, const mtmd_gen_audio_params * params,
                               mtmd_gen_audio_output * out);
mtmd_gen_state * mtmd_gen_state_init(mtmd_context * mctx, uint32_t seed);
void mtmd_gen_state_free(mtmd_gen_state * state);
// Returns the stream to its start: state tensors zeroed, the reference prefix due again, fresh
// overlap-add tails, an empty residual context with a zero patch, no carried segment frames; the
// generator goes on from where it stood, the outputs and the voice stay.
// Null is ignored. Takes no lock: it must not race a step of the same context.
void mtmd_gen_state_reset(mtmd_gen_state * state);
// Copies the reference data the context's last encode left (a voice sample or a built-in voice)
// into the state; 1 after a message for a null or foreign state or when that encode left none.
// Takes no lock: it must not race an encode of the same context.
int32_t mtmd_gen_state_set_ref(mtmd_context * mctx, mtmd_gen_state * state);
// The conditioning rows of a speaker reference (a recorded sample or a built-in voice) with its
// transcript (null: none) through the multimodal encoder, n_embd_inp floats per row, replacing
// out's contents; false after a message, or silently when the reference cannot be tokenized.
bool mtmd_gen_encode_speaker(mtmd_context * mctx, const mtmd_bitmap * speaker, const char * text, int32_t n_embd_inp,
                             std::vector<float> * out);
// The state's voice reference; null for a null state.
const mtmd_gen_ref * mtmd_gen_state_get_ref(const mtmd_gen_state * state);
// The reference codes set_ref copied into the state (those of a voice clip: one group per frame,
// frame by frame); null for a null state.
const std::vector<int32_t> * mtmd_gen_state_get_codes(const mtmd_gen_state * state);

// The context's own calls.
mtmd_gen_audio_services mtmd_gen_audio_services_default();
// The table in use; tests assign it and put the defaults back.
mtmd_gen_audio_services & mtmd_gen_audio_services_current();
