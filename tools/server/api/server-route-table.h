// Which method and path reach which handler of a model instance, the stream-session routes, and
// the error wrapper every HTTP handler runs under. The router registers the same table after
// replacing most handlers of `server_routes`, so the order of its members is shared with it.
#pragma once

#include "http/server-http.h"

struct server_routes;

// Registers every instance route, in table order; every HTTP handler is wrapped by
// make_error_wrapper, the realtime WebSocket handler is not.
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
