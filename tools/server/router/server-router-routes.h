// The router role: its own route handlers over the model registry, its answers, and the
// program's router start-up and shut-down.
#pragma once

#include "base/server-common.h"
#include "http/server-http.h"
#include "server-models.h"

struct server_routes;
struct server_run_options;

// {"code", "message", "type"} under "error", with the code as HTTP status.
server_http_res_ptr router_respond_error(const std::string & message, error_type type);
server_http_res_ptr router_respond_ok(const common_json & body);

// POST "/models/load" and POST "/models/unload" with {"model": name or alias}.
server_http_res_ptr router_handle_models_load(server_models & models, const server_http_req & req);
server_http_res_ptr router_handle_models_unload(server_models & models, const server_http_req & req);

// The router's POST "/slots/:id_slot": a child opens its slot actions to the router's token, so the
// router refuses them itself (403) where a model instance would (`slot_actions_allowed` of its
// own settings), and forwards the rest.
server_http_context::handler_t router_gate_slot_actions(const common_params & params,
                                                        server_http_context::handler_t forward);

// The router's route set: the instance route table with each handler replaced as its row is
// marked (a proxy with the row's method, the router's properties or model list, the slot-action
// gate; "/health" and any other row marked `own` keeps the instance handler), registered after
// the model management routes and before the stream-session routes. `params` must outlive `http`.
void router_register_routes(server_http_context & http, server_routes & routes, server_models_routes & router,
                            const common_params & params);

// Runs the program as a router until it is stopped; the exit code.
int server_run_router(common_params & params, int argc, char ** argv, const server_run_options & options);
