// The live model events of a router: GET "/models/sse" streams every registry event to each
// connected client as one "data: " line.
#pragma once

#include "server-models.h"

#include <cstdint>
#include <functional>

// One connected event client: a waiting id of the registry's event queue for as long as it lives.
struct server_models_sse_client {
    server_response & queue;
    int32_t client_id;

    explicit server_models_sse_client(server_response & queue);
    ~server_models_sse_client();
    server_models_sse_client(const server_models_sse_client &) = delete;
    server_models_sse_client & operator=(const server_models_sse_client &) = delete;

    // The next event; null once should_stop is true (checked at least once a second).
    server_task_result_ptr next(const std::function<bool()> & should_stop);
};

// GET "/models/sse": a "text/event-stream" answer that ends when the client leaves or the
// router stops.
server_http_res_ptr router_handle_models_sse(server_models_routes & routes, const server_http_req & req);
