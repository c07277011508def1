/*
 * Ties paths to the handlers of a server_routes object and turns exceptions from HTTP handlers
 * into answers. The table stores pointers to members rather than callables, so it does not depend
 * on any instance; register_routes joins each row to the given object and hands the result to the
 * HTTP context. On a request the wrapper calls the handler and returns its response, or catches
 * what it threw, sorts it into a bad request or a server error and lets error_answer build the
 * reply. WebSocket rows bypass that path.
 */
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
    // Starts as a 500, so the response has a valid status even before the error object exists.
    auto res = std::make_unique<server_http_res>();
    res->status = 500;
    try {
        const common_json err = server_error_json(message, type);
        // The status follows the code inside the error object, so body and status line agree; an
        // object without a code leaves 500.
        res->status = json_value_or_default(err, "code", (int32_t) 500);
        common_json body = common_json::object();
        body["error"] = err;
        res->data = json_dump_safe(body);
        SRV_LOG_AS(LOG_WRN, "operator ()", "got exception: %s\n", res->data.c_str());
    } catch (const std::exception & e) {
        SRV_LOG_AS(LOG_ERR, "operator ()", "got another exception: %s | while handling exception: %s\n", e.what(),
                   message.c_str());
        // Set again because the failure may have come after the status was taken from the error
        // object: with 400 already stored and the dump failing, the plain text would otherwise go
        // out as a 400.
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

// The catch blocks record just the message and the kind; the answer is built after them, so
// building it has its own fallback and does not run inside a handler for the first exception.
server_http_res_ptr server_error_wrapper(const server_http_context::handler_t & handler, const server_http_req & req) {
    std::string message;
    error_type type = ERROR_TYPE_SERVER;
    try {
        // The try covers the handler call alone. Work that a returned response does later, such as
        // producing further chunks, runs outside it.
        return handler(req);
    } catch (const std::invalid_argument & e) {
        // The specific types must be caught before std::exception, since std::invalid_argument
        // derives from it and the first matching clause wins; in the other order a client's
        // mistake would be reported as a server error.
        message = e.what();
        type = ERROR_TYPE_INVALID_REQUEST;
    } catch (const common_json_error & e) {
        message = e.what();
        type = ERROR_TYPE_INVALID_REQUEST;
    } catch (const std::exception & e) {
        // The type keeps its initial value, ERROR_TYPE_SERVER.
        message = e.what();
    } catch (...) {
        message = "unknown error";
    }
    return error_answer(message, type);
}

server_http_context::handler_t make_error_wrapper(server_http_context::handler_t handler) {
    // The closure owns its handler, moved in from the by-value parameter, so the wrapped route
    // stays valid after the caller's handler is gone.
    return [handler = std::move(handler)](const server_http_req & req) { return server_error_wrapper(handler, req); };
}

namespace {

using method = server_route_method;
using in_router = server_route_in_router;

// The socket pointer stays null; register_routes picks the pointer by the row's method, so a GET
// or POST row never has its socket read.
server_route route_get(const char * path, server_http_context::handler_t server_routes::*handler, in_router mark) {
    return {method::get, path, handler, nullptr, mark};
}

server_route route_post(const char * path, server_http_context::handler_t server_routes::*handler, in_router mark) {
    return {method::post, path, handler, nullptr, mark};
}

// The mirror case: the null pointer is the HTTP handler, and the socket pointer is set.
server_route route_socket(const char * path, server_http_context::ws_handler_t server_routes::*handler,
                          in_router mark) {
    return {method::websocket, path, nullptr, handler, mark};
}

}   // namespace

// The table is a local static, built once on the first call, with initialisation that is safe
// across threads; later calls return the same object, so references to it stay valid. A new row
// must use the helper that matches its handler's type.
const std::vector<server_route> & server_route_table() {
    // "/health" keeps the instance handler under a router: the router reports its own health
    static const std::vector<server_route> table = {
        route_get("/health", &server_routes::get_health, in_router::own),
        route_get("/v1/health", &server_routes::get_health, in_router::own),
        route_get("/metrics", &server_routes::get_metrics, in_router::proxy),
        route_get("/props", &server_routes::get_props, in_router::router_props),
        route_post("/props", &server_routes::post_props, in_router::proxy),
        route_get("/models", &server_routes::get_models, in_router::model_list),
        route_get("/v1/models", &server_routes::get_models, in_router::model_list),
        route_post("/completion", &server_routes::post_completions, in_router::proxy),
        route_post("/completions", &server_routes::post_completions, in_router::proxy),
        route_post("/v1/completions", &server_routes::post_completions_oai, in_router::proxy),
        route_post("/chat/completions", &server_routes::post_chat_completions, in_router::proxy),
        route_post("/v1/chat/completions", &server_routes::post_chat_completions, in_router::proxy),
        route_post("/v1/chat/completions/control", &server_routes::post_chat_control, in_router::proxy),
        route_post("/v1/responses", &server_routes::post_responses_oai, in_router::proxy),
        route_post("/responses", &server_routes::post_responses_oai, in_router::proxy),
        route_post("/v1/audio/transcriptions", &server_routes::post_transcriptions_oai, in_router::proxy),
        route_post("/audio/transcriptions", &server_routes::post_transcriptions_oai, in_router::proxy),
        route_post("/tts", &server_routes::post_tts, in_router::proxy),
        route_post("/v1/audio/speech", &server_routes::post_speech_oai, in_router::proxy),
        route_post("/audio/speech", &server_routes::post_speech_oai, in_router::proxy),
        route_socket("/v1/realtime", &server_routes::realtime, in_router::proxy),
        route_post("/infill", &server_routes::post_infill, in_router::proxy),
        route_post("/embedding", &server_routes::post_embeddings, in_router::proxy),
        route_post("/embeddings", &server_routes::post_embeddings, in_router::proxy),
        route_post("/v1/embeddings", &server_routes::post_embeddings_oai, in_router::proxy),
        route_post("/rerank", &server_routes::post_rerank, in_router::proxy),
        route_post("/reranking", &server_routes::post_rerank, in_router::proxy),
        route_post("/v1/rerank", &server_routes::post_rerank, in_router::proxy),
        route_post("/v1/reranking", &server_routes::post_rerank, in_router::proxy),
        route_post("/v1/kairos", &server_routes::post_decision, in_router::proxy),
        route_post("/tokenize", &server_routes::post_tokenize, in_router::proxy),
        route_post("/detokenize", &server_routes::post_detokenize, in_router::proxy),
        route_post("/apply-template", &server_routes::post_apply_template, in_router::proxy),
        route_post("/chat/completions/input_tokens", &server_routes::post_chat_input_tokens, in_router::proxy),
        route_post("/v1/chat/completions/input_tokens", &server_routes::post_chat_input_tokens, in_router::proxy),
        route_post("/responses/input_tokens", &server_routes::post_responses_input_tokens, in_router::proxy),
        route_post("/v1/responses/input_tokens", &server_routes::post_responses_input_tokens, in_router::proxy),
        route_get("/lora-adapters", &server_routes::get_lora_adapters, in_router::proxy),
        route_post("/lora-adapters", &server_routes::post_lora_adapters, in_router::proxy),
        route_get("/slots", &server_routes::get_slots, in_router::proxy),
        route_post("/slots/:id_slot", &server_routes::post_slots, in_router::slot_actions),
    };
    return table;
}

void register_routes(server_http_context & http, server_routes & routes) {
    for (const server_route & r : server_route_table()) {
        switch (r.method) {
            // The member is read now and copied into the wrapper. Handlers therefore have to be
            // assigned, and any replacement by a router made, before registration; changing
            // routes.get_props afterwards would not reach the registered path.
            case method::get: http.get(r.path, make_error_wrapper(routes.*(r.handler))); break;
            case method::post: http.post(r.path, make_error_wrapper(routes.*(r.handler))); break;
            case method::websocket:
                // the WebSocket reports its own errors over the socket
                http.websocket(r.path, routes.*(r.socket));
                break;
        }
    }
    // the cloud prediction routes sit on top of the paths above
    register_gcp_compat(http);
}

// These handlers come as arguments because they belong to no server_routes member, so they cannot
// be rows of the table. The wrapper gives them the same error answers as the table's HTTP routes.
void register_stream_routes(server_http_context & http, const server_http_context::handler_t & resume,
                            const server_http_context::handler_t & lookup,
                            const server_http_context::handler_t & evict) {
    http.get("/v1/stream", make_error_wrapper(resume));
    http.post("/v1/streams/lookup", make_error_wrapper(lookup));
    http.del("/v1/stream", make_error_wrapper(evict));
}
