// Google Cloud Platform prediction serving: settings from the "AIP_" environment, an optional
// extra health route, and a predict route that fans a batch of instances out to the server's
// own route handlers, one per instance, in parallel.
#pragma once

#include "json.h"
#include "server-http.h"

#include <string>
#include <unordered_map>

struct gcp_compat_config {
    bool enabled = false;                     // AIP_MODE is exactly "PREDICTION"
    std::string health_route;                 // AIP_HEALTH_ROUTE; empty: no extra health route
    std::string predict_route = "/predict";   // AIP_PREDICT_ROUTE
    int port = 8080;                          // AIP_HTTP_PORT
};

// Most instances one prediction request may carry.
constexpr size_t GCP_MAX_INSTANCES = 128;

// Request-format name -> route path, frozen when the predict route is registered, and the predict
// route itself, which instances may not name.
struct gcp_format_map {
    std::unordered_map<std::string, std::string> routes;
    std::string predict_route;
};

// Reads the environment on every call; a variable set to "" counts as unset. A non-numeric or
// out-of-range AIP_HTTP_PORT throws std::invalid_argument or std::out_of_range.
gcp_compat_config read_gcp_compat_config();

// The variable's value, or `def` when it is unset or empty; with `leading_slash`, a value that does
// not begin with "/" gets one in front.
std::string get_env_route(const char * name, const std::string & def, bool leading_slash);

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
