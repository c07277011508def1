// The route table: one callable per endpoint, bound to the server context, and what the
// endpoints share: the model metadata and the answers cached for a sleeping server (properties,
// models and metrics), so that these endpoints answer without waking it.
#pragma once

#include "common-params.h"
#include "json.h"
#include "server-context-meta.h"
#include "server-context.h"
#include "server-http.h"
#include "server-metrics.h"

#include <functional>
#include <memory>
#include <mutex>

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
