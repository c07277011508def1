// Routing an instance request to the child of the model it names: the name check, loading on
// demand and the wait for the child, the forwarding through a relaying response, and the two
// answer fillers the router's routes share.
#pragma once

#include "server-router-routes.h"

#include <functional>
#include <string>

// status = the error's "code" (500 when absent), data = {"error": error} as compact text.
void respond_error(server_http_res & res, const common_json & error);
// status 200, data = the value as compact text.
void respond_ok(server_http_res & res, const common_json & value);

// The request's "autoload" parameter ("true" or "1" load, anything else does not), else the
// router's setting.
bool should_autoload(const server_models_routes & routes, const server_http_req & req);

// Fills `res` with a 400 answer and returns false for a missing or unknown name, or a model that
// is not running when it may not be loaded; an alias is replaced by the model's name.
bool validate_model_name(server_models & models, std::string & name, bool autoload, server_http_res & res);

// Loads the model when it is not running and waits until it is. False when it was ready at
// once. Throws std::runtime_error when the model is unknown, its load fails or should_stop fires.
bool ensure_model_ready(server_models & models, const std::string & name, const std::function<bool()> & should_stop);

// Forwards the request to the model's child; its active request count is held until the answer
// has been written. Throws std::runtime_error (unknown model) or std::invalid_argument (not running).
server_http_res_ptr proxy_request(server_models_routes & routes, const server_http_req & req,
                                  const std::string & method, const std::string & name, bool update_last_used,
                                  bool ignore_disconnect);

// The GET routes (model from the "model" parameter) and POST routes (model from the JSON body).
server_http_res_ptr router_proxy_get(server_models_routes & routes, const server_http_req & req);
server_http_res_ptr router_proxy_post(server_models_routes & routes, const server_http_req & req);
