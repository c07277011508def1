// The model side of a realtime conversation: the object one slot holds for a session's whole life.
// The main thread queues the session's conversation input on it and runs one pass of it per
// pass of the slot engine; it decodes text and audio at consecutive positions of the slot's
// sequence and, when a reply is asked for, samples one token per pass and sends the text back as
// realtime results.
#pragma once

#include "engine/server-context.h"
#include "engine/speech/server-speech.h"
#include "engine/slots/server-update-slots.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

// One queued conversation input of a realtime slot (the payload of a CONTROL task).
struct server_realtime_control {
    int32_t kind = 0;   // server_control_kind
    std::string text;
    std::vector<float> samples;
    int32_t output_modalities = 0;   // 1 text, 2 audio, 3 both, 0 unset
    common_sampling_params sampling;
    int32_t max_output_tokens = -1;
    std::string language;
    std::string voice;
};

// What the slot needs of the multimodal library's streaming audio encoder (tests install a
// scripted stream; the default makes none, so audio input fails the session).
struct server_realtime_slot_services {
    std::function<std::unique_ptr<server_audio_stream>(mtmd_context *)> open_audio_stream;
};
server_realtime_slot_services server_realtime_slot_services_default();
// The services in use; tests assign fields and put the defaults back.
server_realtime_slot_services & server_realtime_slot_services_current();

class server_realtime_slot {
public:
    server_realtime_slot(tarn_context * ctx, mtmd_context * mctx, int32_t seq, int32_t n_ctx,
                         const common_sampling_params & sampling, server_response & results, int32_t task_id,
                         uint64_t task_index, bool duplex);
    ~server_realtime_slot();
    server_realtime_slot(const server_realtime_slot &) = delete;
    server_realtime_slot & operator=(const server_realtime_slot &) = delete;

    // One pass; false on failure with error_message and error_kind set.
    bool update();
    void push_control(server_realtime_control && msg);
    // Ends a running reply at its next step; nothing without one.
    void cancel();
    // Nothing to do in the next pass.
    bool is_idle() const;

    const std::string & error_message() const { return error_message_; }
    error_type error_kind() const { return error_kind_; }
    // The conversation length a context-size failure reports (always above 0).
    int32_t n_failed_tokens() const { return n_failed_tokens_; }
    // Next position of the sequence.
    int32_t position() const { return position_; }

private:
    bool decode(const tarn_token * tokens, const float * rows, int32_t n, bool want_output);
    bool drain_audio();
    bool start_response(server_realtime_control & msg);
    bool generate();
    void sample_next();
    std::string token_piece(tarn_token token) const;
    bool take_audio(std::vector<float> & samples);
    void send_result(const common_token_text & text, std::vector<float> && samples, bool final);
    // The model answers while it listens: one continuous reply, one frame per pass.
    bool duplex_update();
    bool duplex_start();
    bool duplex_step();
    bool fail(const std::string & message, error_type type);

    tarn_context * ctx_;
    const tarn_model * model_;
    const tarn_vocab * vocab_;
    mtmd_context * mctx_;
    int32_t seq_;
    int32_t n_ctx_;
    common_sampling_params session_sampling_;
    server_response & results_;
    int32_t task_id_;
    uint64_t task_index_;

    std::string error_message_;
    error_type error_kind_ = ERROR_TYPE_SERVER;
    int32_t n_failed_tokens_ = 1;

    std::deque<server_realtime_control> queue_;
    int32_t position_ = 0;
    bool responding_ = false;
    bool cancelled_ = false;
    int32_t max_output_tokens_ = 0;
    int32_t n_decoded_ = 0;
    tarn_token last_token_ = -1;
    std::unique_ptr<server_audio_stream> stream_;
    std::unique_ptr<common_sampler, common_sampler_deleter> sampler_;
    std::set<int32_t> preserved_;
    std::unique_ptr<common_batch> batch_;
    std::unique_ptr<server_speech_pipeline> speech_;
    std::vector<float> feedback_;
    bool duplex_ = false;
    bool audio_pending_ = false;
};

// The slot engine's side of realtime sessions on this context: the kind-6 launch, control
// routing to the slot's realtime object and its step in every pass.
void server_realtime_slots_install(server_context & ctx);
