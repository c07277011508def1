// The server context's edges: loading the model (with its draft and projector) into a serving
// context, handing every queued task to its slot or answering it at once, and turning a slot's
// state into the result objects the waiting requests receive.
#pragma once

#include "engine/server-context.h"
#include "http/server-http.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

// ---- model loading ----

// One stage of a load ("text_model", "spec_model", "mmproj_model") as the progress reports name it.
struct load_stage {
    server_context * owner = nullptr;
    std::string name;
    std::vector<std::string> stages;   // every stage of this load, in order
    int64_t t_last_report = 0;         // ms; 0: nothing reported yet
};

// The loaders' progress callback (user data: a load_stage). Reports "loading" with
// {"stages", "current", "value"} to the state callback, at most every 200 ms per stage except the
// first report and progress 1.0. Always true.
bool report_load_progress(float progress, void * stage);

// What the projector is loaded with.
struct server_projector_params {
    bool use_gpu = true;
    nabla_backend_dev_t device = nullptr;
    int32_t n_threads = 0;
    int32_t flash_attn = 0;
    bool warmup = true;
    int32_t image_min_tokens = -1;
    int32_t image_max_tokens = -1;
    int32_t batch_max_tokens = 0;
    std::string media_marker;
    tarn_progress_callback progress_callback = nullptr;
    void * progress_callback_user_data = nullptr;
};

// The projector's worst-case memory estimate made before it is loaded.
struct server_projector_memory {
    std::map<std::string, uint64_t> bytes_per_device;   // device name -> bytes
    int32_t image_max_tokens = -1;                      // worst-case tokens of one image; -1 unknown
    bool non_causal_images = false;                     // images need non-causal attention
};

// The services load_model takes from libraries that are replaceable (tests fake fitting and the
// projector through them). The defaults: the drafter check runs the fit step on a copy of the
// parameters; no projector file declares anything and no projector can be loaded (the multimodal
// library is not linked); no speech pipeline accepts a model; the decision settings come from
// the model's metadata.
struct server_load_services {
    // Whether the draft model fits beside the model at the requested context without the fit
    // moving layers off the devices, shortening the context or adding overrides.
    std::function<bool(const common_params &)> drafter_fits;
    // Flags read from a projector file's header without loading it.
    std::function<server_mtmd_caps(const std::string &)> projector_caps_from_file;
    std::function<server_projector_memory(const std::string &, const server_projector_params &)> projector_memory;
    // The loaded projector (ptr null on failure) with its free function.
    std::function<server_mtmd_owner(const std::string &, tarn_model *, const server_projector_params &)> projector_init;
    // The capabilities of the loaded pair (projector may be null).
    std::function<server_mtmd_caps(tarn_model *, mtmd_context *)> caps;
    // A slot's own speech-generation object; false when the pipeline does not accept the model.
    std::function<bool(server_context &, server_slot &)> slot_gen_audio_init;
    // The decision settings of the model into the context's decision_config; throws on malformed
    // metadata.
    std::function<void(server_context &)> decision_model_init;
    // A transcription slot's audio input over the projector, the prompt tokens handed to it; null
    // when the projector cannot stream audio.
    std::function<std::shared_ptr<server_audio_stream>(server_context &, const std::vector<tarn_token> &)>
        open_audio_stream;
    // Tokens the text model must never sample while transcribing (empty when it has none).
    std::function<std::vector<common_logit_bias_entry>(server_context &)> transcription_banned_tokens;
};

// Whether the fit step, run on a copy of params with context size n_ctx, would leave the model
// whole: the same GPU layer count and context size and no tensor override added. params is
// only read.
bool fit_keeps_model_whole(const common_params & params, int32_t n_ctx);

server_load_services server_load_services_default();
// The services in use; tests assign fields and put the defaults back.
server_load_services & server_load_services_current();

// Loads the model, draft, projector and slots from params (which leave adjusted); false on
// failure, after one error line. A call while the context sleeps is a reload: it reports "ready"
// instead of running init().
bool load_model(server_context & ctx, common_params & params);

// Wires the context to this header (run by init() after the first load): its loader member, the
// task queue's dispatch callback, the sleep/wake handler as a sleeping callback, and the slot
// engine's result senders and prompt clearing.
void server_context_bind_loader(server_context & ctx);

// ---- task dispatch ----

// What control actions reach beyond the slot record: the realtime session a slot may hold and
// the audio input stream of a transcription slot (defaults: no slot holds either).
struct server_control_hooks {
    std::function<bool(const server_slot &)> has_session;
    // Action 7 runs the session's cancel step; any other action queues the task's payload on it.
    std::function<void(server_slot &, server_task &)> session_action;
    std::function<bool(const server_slot &)> has_audio_stream;
    std::function<void(server_slot &, const std::vector<float> &)> stream_add_samples;
    std::function<int32_t(server_slot &, bool)> stream_flush;   // final: closes the input
    std::function<int64_t(server_slot &)> stream_n_final;
};
server_control_hooks server_control_hooks_default();
server_control_hooks & server_control_hooks_current();

// The task queue's callback: binds model work to a slot (or defers it) and answers control work.
// False only to decline a task while yielding (every kind except METRICS and SLOTS).
bool process_single_task(server_context & ctx, server_task && task, bool is_yielding);

// Embedding, rerank, and decision tasks that read option rows, row flags or class scores. The
// slot must hold a task.
bool need_embd(const server_slot & slot);

// The earliest prompt position whose output a decision task needs; the explicit position when
// nothing is asked for.
int32_t decision_first_output_pos(const decision_layout & d);

// 200 with the compact JSON (invalid UTF-8 replaced).
void set_json_response(server_http_res & res, const common_json & value);

// The speech request body with form-post texts converted: integers, floats, and "stream" true
// only for the text "true". A text that is not a number throws.
common_json coerce_speech_request(const server_http_req & req);

// ---- result sending ----

// Type 7 needs both sizes positive (fatal otherwise).
void send_error(server_context & ctx, int32_t id_task, const std::string & message, error_type type,
                int32_t n_prompt_tokens = 0, int32_t n_ctx = 0);
void send_error(server_context & ctx, const server_task & task, const std::string & message,
                error_type type = ERROR_TYPE_SERVER);
void send_error_for_slot(server_context & ctx, const server_slot & slot, const std::string & message,
                         error_type type = ERROR_TYPE_SERVER);

// Outputs of the slot's sequence in the view are read from the context by their view index.
void send_embedding(server_context & ctx, const server_slot & slot, const server_batch & view);
void send_rerank(server_context & ctx, const server_slot & slot, const server_batch & view);
// i_out: the slot's output index inside the current view.
void send_decision(server_context & ctx, const server_slot & slot, const server_batch & view, int32_t i_out);

void send_final(server_context & ctx, server_slot & slot);
void send_partial(server_context & ctx, server_slot & slot, const token_output & tkn, bool is_progress, bool is_empty);
// A partial without text that ends the current item of a realtime transcription.
void send_item_end(server_context & ctx, server_slot & slot);
void send_tts(server_context & ctx, const server_slot & slot, int32_t sample_rate, const uint8_t * audio, size_t n,
              bool final);

// The slot list's and metrics' view of a slot; only_metrics leaves out the texts.
common_json slot_to_json(const server_context & ctx, const server_slot & slot, bool only_metrics);

// The output rows a result reads, replaceable by tests (defaults: the library's getters on ctx).
struct server_output_reader {
    std::function<const float *(tarn_context *, int32_t)> embeddings_ith;
    std::function<const float *(tarn_context *, int32_t)> embeddings_seq;
    std::function<const float *(tarn_context *, int32_t)> logits_ith;
    std::function<int32_t(tarn_context *)> pooling_type;
    std::function<int32_t(const tarn_model *)> n_embd_out;
    std::function<int32_t(const tarn_model *)> n_vocab;
};
server_output_reader & server_output_reader_current();
server_output_reader server_output_reader_default();
