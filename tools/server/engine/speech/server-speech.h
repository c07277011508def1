// What the speech endpoint and the slot's speech step need of the speech-generation pipeline and
// of the model's built-in voices. The services are replaceable (tests install fakes); the
// defaults describe a server without speech generation: no voices, no audio, every pipeline
// call failing.
#pragma once

#include "engine/server-context.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct server_gen_audio_info {
    int32_t sample_rate = 0;
    int32_t n_channels = 0;
    int32_t n_voices = 0;   // built-in voices
};

// One generation step: rc < 0 fails; `next` is the hidden row for the following step (null when
// the pipeline has nothing more), `end` marks the end of speech.
struct server_gen_audio_step {
    int32_t rc = 0;
    const float * next = nullptr;
    bool end = false;
};

// The generator part of a step split in two: rc < 0 fails; `feed` tells that a backbone row waits
// for the batched decode (without one the step has no next row); `end` marks the end of speech.
struct server_gen_audio_part {
    int32_t rc = 0;
    bool feed = false;
    bool end = false;
};

// What a realtime reply hands the speech-generation pipeline.
struct server_speech_request {
    bool stream = true;
    int32_t seq = 0;
    std::string text;
    int32_t pos = 0;   // where the prompt continues the sequence
    int32_t output_modalities = 0;
    mtmd_bitmap_ptr voice;   // none: the pipeline's own speaker
    std::string language;    // empty: none
    uint32_t seed = 0;
    bool wav = false;
};

struct server_token_bias {
    int32_t token = -1;
    float bias = 0.0f;
};

// The speech-generation pipeline a realtime slot drives beside its language model. It decodes
// into the slot's sequence itself.
struct server_speech_pipeline {
    virtual ~server_speech_pipeline() = default;
    // Built-in voices.
    virtual int32_t n_voices() = 0;
    // The built-in voice of that name (case-insensitive) as speaker audio; null when there is none.
    virtual mtmd_bitmap_ptr find_voice(const std::string & name) = 0;
    // 0 accepts the request.
    virtual int32_t start(const server_speech_request & req) = 0;
    // Biases the reply's sampler must apply.
    virtual std::vector<server_token_bias> codes() = 0;
    // < 0 fails, > 0 more prompt remains, 0 the prompt is done.
    virtual int32_t decode_prompt(int32_t n_batch) = 0;
    // The language model samples the next token itself (otherwise the pipeline's step starts it).
    virtual bool query_cap() = 0;
    // The token sampled last (-1: none) and the feedback row. The row handed back holds at least
    // the model's n_embd floats in a turn-based reply and its n_embd_inp floats in a full-duplex one.
    virtual server_gen_audio_step step(int32_t token, const float * embd) = 0;
    virtual bool finish() = 0;
    // The raw samples produced since the last call; false on failure.
    virtual bool output(std::vector<float> & samples) = 0;
    // Drops the running reply.
    virtual void reset() = 0;
};

struct server_speech_services {
    std::function<server_gen_audio_info(server_context &)> audio_info;
    // The model's named data item of that name into out; false when missing.
    std::function<bool(server_context &, const std::string &, std::string &)> named_data;
    // Index of the built-in voice of that name, -1 when there is none.
    std::function<int32_t(server_context &, const std::string &)> find_voice;
    std::function<std::string(server_context &, int32_t)> voice_name;
    // The built-in voice as speaker audio (owned by the caller).
    std::function<mtmd_bitmap_ptr(server_context &, int32_t)> voice_bitmap;
    // A reference recording decoded as audio; null when the bytes are not audio.
    std::function<mtmd_bitmap_ptr(server_context &, const std::string &)> decode_audio;

    // ---- the slot's pipeline ----
    // Hands the launched speech task to the slot's pipeline: 0 accepted, 2 a request setting the
    // model refuses, anything else a failure.
    std::function<int32_t(server_context &, server_slot &, const server_task &)> start;
    // < 0 fails, > 0 more prompt remains, 0 the prompt is done.
    std::function<int32_t(server_context &, server_slot &, int32_t)> decode_prompt;
    // Default frame limit; 0 or less: unlimited.
    std::function<int32_t(server_context &, server_slot &)> max_n_batch;
    std::function<server_gen_audio_step(server_context &, server_slot &, int32_t, const float *)> step;
    std::function<bool(server_context &, server_slot &)> finish;   // called from a worker thread where it splits
    // The pipeline's output so far (sample rate, bytes); false on failure.
    std::function<bool(server_context &, server_slot &, int32_t &, std::string &)> output;
    // The backbone token from output row idx of the last decode (-1: its last row), accepted into
    // the slot's sampler.
    std::function<int32_t(server_context &, server_slot &, int32_t)> sample;

    // ---- several slots' pipelines stepped together ----
    // The slot's pipeline steps in two parts: a generator part that leaves the text-model context
    // alone (and may run beside another slot's), then a backbone row decoded with other slots'.
    // Its finish leaves the text-model context alone too and may run beside other slots' parts.
    std::function<bool(server_context &, server_slot &)> can_split;
    // The generator part of one step, called from a worker thread.
    std::function<server_gen_audio_part(server_context &, server_slot &, int32_t, const float *)> step_generate;
    // The waiting rows of these slots decoded in one batch, slot i's row as output i; next[i] is
    // slot i's next hidden row, null for a slot whose step failed.
    std::function<void(server_context &, const std::vector<server_slot *> &, std::vector<const float *> &)> step_decode;

    // ---- a realtime slot's pipeline ----
    // Null when the model has no speech-generation family.
    std::function<std::unique_ptr<server_speech_pipeline>(tarn_context *, mtmd_context *)> open_pipeline;
};

server_speech_services server_speech_services_default();
// The services in use; tests assign fields and put the defaults back.
server_speech_services & server_speech_services_current();

// The named-data lookup handed to the speech template: the item's text, empty when it is missing
// or does not fit a 512-byte buffer.
std::string server_speech_named_data(server_context & ctx, const std::string & name);

// The speech step of one slot in the slot-update pass (installed as the context's slot_tts_step):
// the prompt over one or more passes, then one frame per pass, results sent as they come.
void server_tts_slot_step(server_context & ctx, server_slot & slot);
// The speech steps of all slots in one slot-update pass (installed as the context's
// slot_tts_pass): the slots whose pipelines step in two parts and have a frame to make run their
// generator parts at the same time on worker threads, decode their backbone rows in one batch
// and then handle their results in slot order; when fewer than two such slots are ready, and for
// every other speech slot, each slot takes server_tts_slot_step alone.
void server_tts_slots_pass(server_context & ctx);
