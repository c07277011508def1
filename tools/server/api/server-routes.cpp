/*
 * Fills the endpoint callables of a server_routes object and keeps the answers that a sleeping
 * server gives from its cache. The constructor binds each callable to the object, then registers a
 * hook on the task queue. When the server goes to sleep, the hook stores the models, properties
 * and metrics under cache_mutex; cached_route reads the first two under the same lock while the
 * queue sleeps and builds them fresh otherwise.
 */
#include "server-routes.h"

#include "base/server-common.h"
#include "base/server-log.h"
#include "server-res-generator.h"

#include <stdexcept>

namespace {

// Answers from the cache while sleeping (without waking), else from a fresh build.
server_routes::handler_t cached_route(server_routes & r, common_json server_routes::*cached,
                                      std::function<common_json(const server_routes &)> build) {
    // The lambda holds r by reference, so the routes object must outlive every handler made here.
    // The member pointer is resolved at each request, which is why it sees what the last sleep
    // stored.
    return [&r, cached, build](const server_http_req &) -> server_http_res_ptr {
        auto res =
            std::make_unique<server_res_generator>(r.task_queue, r.result_queue, r.params.sleep_idle_seconds, true);
        if (r.task_queue.is_sleeping()) {
            // The lock keeps the hook from replacing the cached JSON while it is being copied into
            // the response.
            std::lock_guard<std::mutex> lk(r.cache_mutex);
            res->res_ok(r.*cached);
        } else {
            res->res_ok(build(r));
        }
        return res;
    };
}

}   // namespace

// The member params refers to the context's own params_base, not to the argument, so the handlers
// read the settings the context works with.
server_routes::server_routes(const common_params & p, server_context & ctx) :
    params(ctx.params_base), ctx_server(ctx), task_queue(ctx.task_queue), result_queue(ctx.result_queue) {
    (void) p;
    get_health = server_route_health(*this);
    get_metrics = server_route_metrics(*this);
    get_slots = server_route_get_slots(*this);
    post_slots = server_route_slots(*this);
    get_props = cached_route(*this, &server_routes::cached_props,
                             [](const server_routes & r) { return server_routes_props_json(r, false); });
    post_props = server_route_post_props(*this);
    post_infill = server_route_infill(*this);
    post_completions = server_route_completions(*this, TASK_RESPONSE_TYPE_NATIVE);
    post_completions_oai = server_route_completions(*this, TASK_RESPONSE_TYPE_OAI_COMPLETION);
    post_chat_completions = server_route_chat_completions(*this);
    post_chat_input_tokens = server_route_input_tokens(*this, TASK_RESPONSE_TYPE_OAI_CHAT);
    post_chat_control = server_route_chat_control(*this);
    post_responses_oai = server_route_responses(*this);
    post_responses_input_tokens = server_route_input_tokens(*this, TASK_RESPONSE_TYPE_OAI_RESPONSES);
    post_transcriptions_oai = server_route_transcriptions(*this);
    realtime = server_route_realtime(*this);
    post_apply_template = server_route_apply_template(*this);
    get_models = cached_route(*this, &server_routes::cached_models, server_routes_models_json);
    post_tokenize = server_route_tokenize(*this);
    post_detokenize = server_route_detokenize(*this);
    post_embeddings = server_route_embeddings(*this, TASK_RESPONSE_TYPE_NATIVE);
    post_embeddings_oai = server_route_embeddings(*this, TASK_RESPONSE_TYPE_OAI_EMBD);
    post_rerank = server_route_rerank(*this);
    post_tts = server_route_tts(*this, false);
    post_speech_oai = server_route_tts(*this, true);
    post_decision = server_route_decision(*this);
    get_lora_adapters = server_route_get_lora(*this);
    post_lora_adapters = server_route_post_lora(*this);

    // The hook captures this, so the object has to stay alive for as long as the queue can call
    // it.
    task_queue.add_sleeping_callback([this](bool entering) { update_cached_responses(*this, entering); });
}

void update_cached_responses(server_routes & r, bool entering) {
    std::lock_guard<std::mutex> lk(r.cache_mutex);
    if (entering) {
        r.cached_models = server_routes_models_json(r);
        r.cached_props = server_routes_props_json(r, true);
        r.cached_metrics.metrics = r.ctx_server.metrics;
        // A new sleep starts with nothing served, so waking clears the counters if the metrics
        // were read during this sleep, not an earlier one.
        r.cached_metrics.served = false;
        SRV_DBG("%s", "cached responses updated\n");
    } else if (r.cached_metrics.served) {
        metrics_reset_bucket(r.ctx_server.metrics);   // the whole window, generation steps included
        r.cached_metrics.served = false;
    }
}

common_json server_routes_props_json(const server_routes & r, bool is_sleeping) {
    return r.meta ? server_props_json(*r.meta, r.params, is_sleeping) : common_json(common_json::object());
}

// For handlers that cannot work without a model: they get an exception, where the JSON builders
// around it return an empty object.
const server_context_meta & server_routes_meta(const server_routes & r) {
    if (!r.meta) {
        throw std::runtime_error("the model is not loaded");
    }
    return *r.meta;
}

common_json server_routes_models_json(const server_routes & r) {
    return r.meta ? server_models_list_json(*r.meta) : common_json(common_json::object());
}

common_json server_routes_model_entry(const server_routes & r) {
    return r.meta ? server_model_entry_json(*r.meta) : common_json(common_json::object());
}
