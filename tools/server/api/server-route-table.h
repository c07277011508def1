// Which method and path reach which handler of a model instance, the stream-session routes, and
// the error wrapper every HTTP handler runs under. The router serves the same table after putting
// its own handlers in place of the instance's, as each row's mark says.
#pragma once

#include "http/server-http.h"

#include <vector>

struct server_routes;

enum class server_route_method {
    get,
    post,
    websocket,
};

// What a router does with an instance route: answers it with the instance handler itself,
// forwards it with the row's method to the model the request names, or answers it its own way.
enum class server_route_in_router {
    own,
    proxy,
    router_props,   // the router's own properties
    model_list,     // the router's list of models
    slot_actions,   // forwarded once the router's slot-action gate lets it through
};

// One route: a WebSocket row names its handler in `socket`, every other row in `handler`.
struct server_route {
    server_route_method method;
    const char * path;
    server_http_context::handler_t server_routes::*handler;
    server_http_context::ws_handler_t server_routes::*socket;
    server_route_in_router in_router;
};

// Every instance route in registration order. The order is part of the contract: the HTTP
// context keeps the first handler of a path that is registered twice. Rows that share a handler
// share their mark, since the router replaces handlers, not rows.
const std::vector<server_route> & server_route_table();

// Registers every instance route, in table order, then the cloud prediction routes; every HTTP
// handler is wrapped by make_error_wrapper, a WebSocket handler is not.
void register_routes(server_http_context & http, server_routes & routes);

// GET and DELETE "/v1/stream" and POST "/v1/streams/lookup", each wrapped.
void register_stream_routes(server_http_context & http, const server_http_context::handler_t & resume,
                            const server_http_context::handler_t & lookup,
                            const server_http_context::handler_t & evict);

// Runs the handler; an exception becomes {"error": {"code", "message", "type"}} with the code as
// status: 400 "invalid_request_error" for std::invalid_argument and JSON access errors, 500
// "server_error" for anything else ("unknown error" when it is not a std::exception).
server_http_res_ptr server_error_wrapper(const server_http_context::handler_t & handler, const server_http_req & req);
server_http_context::handler_t make_error_wrapper(server_http_context::handler_t handler);
