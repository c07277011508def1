// The route table: one callable per endpoint, bound to the server context, and what the
// endpoints share: the model metadata and the answers cached for a sleeping server (properties,
// models and metrics), so that these endpoints answer without waking it.
#pragma once

#include "params/common-params.h"
#include "base/json.h"
#include "engine/server-context-meta.h"
#include "engine/server-context.h"
#include "http/server-http.h"
#include "engine/server-metrics.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct common_chat_msg_stream;

struct server_routes {
    using handler_t = std::function<server_http_res_ptr(const server_http_req &)>;

    handler_t get_health;
    handler_t get_metrics;
    handler_t get_slots;
    handler_t post_slots;
    handler_t get_props;
    handler_t post_props;
    handler_t post_infill;
    handler_t post_completions;
    handler_t post_completions_oai;
    handler_t post_chat_completions;
    handler_t post_chat_input_tokens;
    handler_t post_chat_control;
    handler_t post_responses_oai;
    handler_t post_responses_input_tokens;
    handler_t post_transcriptions_oai;
    std::function<void(const server_http_req &, server_http_context::ws_conn &)> realtime;
    handler_t post_apply_template;
    handler_t get_models;
    handler_t post_tokenize;
    handler_t post_detokenize;
    handler_t post_embeddings;
    handler_t post_embeddings_oai;
    handler_t post_rerank;
    handler_t post_tts;
    handler_t post_speech_oai;
    handler_t post_decision;
    handler_t get_lora_adapters;
    handler_t post_lora_adapters;

    // The loaded model's description; set by start-up after loading.
    std::unique_ptr<server_context_meta> meta;
    const common_params & params;
    server_context & ctx_server;
    server_queue & task_queue;
    server_response & result_queue;

    std::mutex cache_mutex;   // guards the three cached members
    common_json cached_models;
    common_json cached_props;
    struct {
        server_metrics metrics;
        bool served = false;   // answered while sleeping: the per-interval counters are cleared on waking
    } cached_metrics;

    // Built before the model is loaded, so its sleeping hook is the first registered.
    server_routes(const common_params & params, server_context & ctx);
    server_routes(const server_routes &) = delete;
    server_routes & operator=(const server_routes &) = delete;
};

// The sleeping hook: entering caches the current answers, leaving clears the per-interval
// counters when the cached metrics were served.
void update_cached_responses(server_routes & routes, bool entering);

// The properties and models answers, built from the model description (empty objects before it
// exists).
common_json server_routes_props_json(const server_routes & routes, bool is_sleeping = false);
common_json server_routes_models_json(const server_routes & routes);
// The model object of the list, for a router child's "ready" state.
common_json server_routes_model_entry(const server_routes & routes);

// ---- routes built in their own files ----

// Tokenizer and chat-template routes (they post no task).
server_routes::handler_t server_route_tokenize(server_routes & r);
server_routes::handler_t server_route_detokenize(server_routes & r);
server_routes::handler_t server_route_apply_template(server_routes & r);
// Slot save, restore and erase.
server_routes::handler_t server_route_slots(server_routes & r);
// Adapter scales: list and set.
server_routes::handler_t server_route_get_lora(server_routes & r);
server_routes::handler_t server_route_post_lora(server_routes & r);
// The one-task pattern: a fresh response (waking a sleeping server), the task posted at the back,
// the one result awaited with the request's should_stop; an error result gives its error answer,
// any other is handed to `check` (which may assert its kind) and answered with its JSON.
server_http_res_ptr server_route_one_task(server_routes & r, const server_http_req & req, server_task && task,
                                          const std::function<void(server_task_result &)> & check);

// ---- text generation, embeddings, rerank and the control routes (their own files) ----

// The model description; std::runtime_error before the model is loaded (the gate holds requests
// back until then).
const server_context_meta & server_routes_meta(const server_routes & r);
// Whether callers may read or overwrite other clients' conversations (slot actions, the debug
// form of the slot list): the server is not exposed (`server_is_exposed`), or an API key is
// required (the gate has checked it).
bool slot_actions_allowed(const common_params & p);
// The 403 message of a refused slot action.
extern const char * const slot_actions_refused_message;

// The generation entries: native and OpenAI completions (by response type), chat, Responses,
// transcriptions and infill; and the input-token counts of chat and Responses requests, which post
// no task.
server_routes::handler_t server_route_completions(server_routes & r, task_response_type res_type);
server_routes::handler_t server_route_chat_completions(server_routes & r);
server_routes::handler_t server_route_responses(server_routes & r);
server_routes::handler_t server_route_transcriptions(server_routes & r);
server_routes::handler_t server_route_infill(server_routes & r);
server_routes::handler_t server_route_input_tokens(server_routes & r, task_response_type res_type);
// The body every generation entry ends in: one task per prompt (children for "n" above 1),
// answered whole or streamed. Its exceptions while tokenising, reading parameters or posting
// answer 400. The kind must be COMPLETION or INFILL.
server_http_res_ptr handle_completions_impl(server_routes & r, const server_http_req & req, server_task_type type,
                                            const common_json & data, const std::vector<std::vector<uint8_t>> & files,
                                            task_response_type res_type, const common_chat_msg_stream & chat_params);
// Counts a chat or Responses request's prompt tokens on the calling thread.
server_http_res_ptr handle_input_tokens(server_routes & r, const server_http_req & req, task_response_type res_type);

// Embeddings (native or OpenAI form by response type) and rerank.
server_routes::handler_t server_route_embeddings(server_routes & r, task_response_type res_type);
server_routes::handler_t server_route_rerank(server_routes & r);
// One rerank query or document: its text (appended) and fetched media; throws std::invalid_argument.
void parse_rerank_input(const server_routes & r, const common_json & value, std::string & text,
                        std::vector<std::vector<uint8_t>> & media);

// ---- the realtime WebSocket ----

// What the realtime route needs of the multimodal library and of the realtime conversation
// sessions, which this server does not carry yet; tests assign fields and put the defaults back.
struct server_realtime_services {
    // Input sample rate of the audio encoder; -1 without one.
    std::function<int32_t(const server_context &)> audio_sample_rate;
    // Runs a realtime conversation session on the connection until it ends; unset: such sessions
    // are refused as unsupported.
    std::function<void(server_routes &, const server_http_req &, server_http_context::ws_conn &)> run_session;
};
server_realtime_services server_realtime_services_default();
server_realtime_services & server_realtime_services_current();

// A realtime "error" event: {"type": "error", "error": {type, code null, message, param null}}.
common_json server_realtime_error_event(const std::string & message, const std::string & type);

// "/v1/realtime": a conversation session, or for a model with streaming audio input a
// transcription session fed with the client's audio; returns when the session ends.
std::function<void(const server_http_req &, server_http_context::ws_conn &)> server_route_realtime(server_routes & r);

// Health, completion control, the slot list, metrics and the properties change.
server_routes::handler_t server_route_health(server_routes & r);
server_routes::handler_t server_route_chat_control(server_routes & r);
server_routes::handler_t server_route_get_slots(server_routes & r);
server_routes::handler_t server_route_metrics(server_routes & r);
server_routes::handler_t server_route_post_props(server_routes & r);

// Speech synthesis: "/tts", or with oai the OpenAI speech form converted first.
server_routes::handler_t server_route_tts(server_routes & r, bool oai);
// Decision models: the options of every question scored.
server_routes::handler_t server_route_decision(server_routes & r);
