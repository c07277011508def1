#include "server-route-table.h"

#include "base/json.h"
#include "base/server-common.h"
#include "server-gcp-compat.h"
#include "base/server-log.h"
#include "base/server-json-value.h"
#include "server-routes.h"

#include <stdexcept>

// Steps after a handler threw: the JSON error answer, or plain text when building it fails too.
static server_http_res_ptr error_answer(const std::string & message, error_type type) {
    auto res = std::make_unique<server_http_res>();
    res->status = 500;
    try {
        const common_json err = server_error_json(message, type);
        res->status = json_value_or_default(err, "code", (int32_t) 500);
        common_json body = common_json::object();
        body["error"] = err;
        res->data = json_dump_safe(body);
        SRV_LOG_AS(LOG_WRN, "operator ()", "got exception: %s\n", res->data.c_str());
    } catch (const std::exception & e) {
        SRV_LOG_AS(LOG_ERR, "operator ()", "got another exception: %s | while handling exception: %s\n", e.what(),
                   message.c_str());
        res->status = 500;
        res->data = "Internal Server Error";
    } catch (...) {
        SRV_LOG_AS(LOG_ERR, "operator ()", "got another exception: %s | while handling exception: %s\n",
                   "unknown error", message.c_str());
        res->status = 500;
        res->data = "Internal Server Error";
    }
    return res;
}

server_http_res_ptr server_error_wrapper(const server_http_context::handler_t & handler, const server_http_req & req) {
    std::string message;
    error_type type = ERROR_TYPE_SERVER;
    try {
        return handler(req);
    } catch (const std::invalid_argument & e) {
        message = e.what();
        type = ERROR_TYPE_INVALID_REQUEST;
    } catch (const common_json_error & e) {
        message = e.what();
        type = ERROR_TYPE_INVALID_REQUEST;
    } catch (const std::exception & e) {
        message = e.what();
    } catch (...) {
        message = "unknown error";
    }
    return error_answer(message, type);
}

server_http_context::handler_t make_error_wrapper(server_http_context::handler_t handler) {
    return [handler = std::move(handler)](const server_http_req & req) { return server_error_wrapper(handler, req); };
}

void register_routes(server_http_context & http, server_routes & routes) {
    using handler_t = server_http_context::handler_t;
    enum class method {
        get,
        post
    };
    struct route {
        method m;
        const char * path;
        handler_t server_routes::*slot;
    };
    // Registration order is part of the contract: the HTTP context keeps the first handler of a
    // path that is registered twice.
    static const route table[] = {
        {method::get, "/health", &server_routes::get_health},
        {method::get, "/v1/health", &server_routes::get_health},
        {method::get, "/metrics", &server_routes::get_metrics},
        {method::get, "/props", &server_routes::get_props},
        {method::post, "/props", &server_routes::post_props},
        {method::get, "/models", &server_routes::get_models},
        {method::get, "/v1/models", &server_routes::get_models},
        {method::post, "/completion", &server_routes::post_completions},
        {method::post, "/completions", &server_routes::post_completions},
        {method::post, "/v1/completions", &server_routes::post_completions_oai},
        {method::post, "/chat/completions", &server_routes::post_chat_completions},
        {method::post, "/v1/chat/completions", &server_routes::post_chat_completions},
        {method::post, "/v1/chat/completions/control", &server_routes::post_chat_control},
        {method::post, "/v1/responses", &server_routes::post_responses_oai},
        {method::post, "/responses", &server_routes::post_responses_oai},
        {method::post, "/v1/audio/transcriptions", &server_routes::post_transcriptions_oai},
        {method::post, "/audio/transcriptions", &server_routes::post_transcriptions_oai},
        {method::post, "/tts", &server_routes::post_tts},
        {method::post, "/v1/audio/speech", &server_routes::post_speech_oai},
        {method::post, "/audio/speech", &server_routes::post_speech_oai},
    };
    // after the realtime WebSocket, which sits between these two halves of the table
    static const route table_rest[] = {
        {method::post, "/infill", &server_routes::post_infill},
        {method::post, "/embedding", &server_routes::post_embeddings},
        {method::post, "/embeddings", &server_routes::post_embeddings},
        {method::post, "/v1/embeddings", &server_routes::post_embeddings_oai},
        {method::post, "/rerank", &server_routes::post_rerank},
        {method::post, "/reranking", &server_routes::post_rerank},
        {method::post, "/v1/rerank", &server_routes::post_rerank},
        {method::post, "/v1/reranking", &server_routes::post_rerank},
        {method::post, "/v1/kairos", &server_routes::post_decision},
        {method::post, "/tokenize", &server_routes::post_tokenize},
        {method::post, "/detokenize", &server_routes::post_detokenize},
        {method::post, "/apply-template", &server_routes::post_apply_template},
        {method::post, "/chat/completions/input_tokens", &server_routes::post_chat_input_tokens},
        {method::post, "/v1/chat/completions/input_tokens", &server_routes::post_chat_input_tokens},
        {method::post, "/responses/input_tokens", &server_routes::post_responses_input_tokens},
        {method::post, "/v1/responses/input_tokens", &server_routes::post_responses_input_tokens},
        {method::get, "/lora-adapters", &server_routes::get_lora_adapters},
        {method::post, "/lora-adapters", &server_routes::post_lora_adapters},
        {method::get, "/slots", &server_routes::get_slots},
        {method::post, "/slots/:id_slot", &server_routes::post_slots},
    };

    auto add = [&](const route & r) {
        const handler_t wrapped = make_error_wrapper(routes.*(r.slot));
        if (r.m == method::get) {
            http.get(r.path, wrapped);
        } else {
            http.post(r.path, wrapped);
        }
    };
    for (const auto & r : table) {
        add(r);
    }
    // the WebSocket reports its own errors over the socket
    http.websocket("/v1/realtime", routes.realtime);
    for (const auto & r : table_rest) {
        add(r);
    }
    // the cloud prediction routes sit on top of the paths above
    register_gcp_compat(http);
}

void register_stream_routes(server_http_context & http, const server_http_context::handler_t & resume,
                            const server_http_context::handler_t & lookup,
                            const server_http_context::handler_t & evict) {
    http.get("/v1/stream", make_error_wrapper(resume));
    http.post("/v1/streams/lookup", make_error_wrapper(lookup));
    http.del("/v1/stream", make_error_wrapper(evict));
}
