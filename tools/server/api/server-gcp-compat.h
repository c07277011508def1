// Google Cloud Platform prediction serving: an optional extra health route, and a predict route
// that fans a batch of instances out to the server's own route handlers, one per instance, in
// parallel. Its settings from the "AIP_" environment are in server-gcp-config.h.
#pragma once

#include "base/json.h"
#include "http/server-gcp-config.h"
#include "http/server-http.h"

#include <string>
#include <unordered_map>

// Most instances one prediction request may carry.
constexpr size_t GCP_MAX_INSTANCES = 128;

// Request-format name -> route path, frozen when the predict route is registered, and the predict
// route itself, which instances may not name.
struct gcp_format_map {
    std::unordered_map<std::string, std::string> routes;
    std::string predict_route;
};

// "/v1/chat/completions" -> "chatCompletions", "/slots/:id_slot" -> "slots".
std::string route_to_request_format(const std::string & path);

// Adds the health and predict routes when the mode is on; called once after the instance routes
// and before start. A predict route that is already registered ends the process with exit code 1.
void register_gcp_compat(server_http_context & http);

// The predict handler and its parts.
server_http_res_ptr handle_predict(const server_http_context & http, const gcp_format_map & formats,
                                   const server_http_req & req);
common_json predict_one_instance(const server_http_context & http, const server_http_req & req,
                                 const gcp_format_map & formats, const common_json & instance);
// Throws for a missing or streaming response; empty data gives null, non-JSON data a string.
common_json response_to_prediction(const server_http_res_ptr & res);
