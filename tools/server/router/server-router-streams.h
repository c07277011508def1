// The resumable-stream routes of a router: GET "/v1/stream", POST "/v1/streams/lookup" and
// DELETE "/v1/stream", each answered by the child that owns the conversation (the model named by
// the conversation's latest POST).
#pragma once

#include "server-router-routes.h"

#include <map>
#include <optional>
#include <string>

// Every byte outside letters, digits, "-", ".", "_" and "~" as "%XX" (upper-case digits).
std::string percent_encode(const std::string & text);

// A caller's conversation as the router and its children know it: the id itself when the router
// has no API keys, else the SHA-256 (hex) of the key the caller presented, ".", and the id. The
// children see every caller as the router, so the caller's part keeps one caller from reaching
// another's conversation by naming its id; it keys the conversation map and is the id the child
// gets (header and stream routes alike).
std::string router_conv_key(const server_models_routes & routes, const std::map<std::string, std::string> & headers,
                            const std::string & id);

// The model owning the conversation key, or nothing (always nothing for an empty id).
std::optional<std::string> find_conv_owner(server_models & models, const std::string & key);
// The owner's record, present only when the owner is loaded.
std::optional<server_model_meta> find_loaded_owner(server_models & models, const std::string & key);

server_http_res_ptr router_stream_resume(server_models_routes & routes, const server_http_req & req);
server_http_res_ptr router_streams_lookup(server_models_routes & routes, const server_http_req & req);
server_http_res_ptr router_stream_stop(server_models_routes & routes, const server_http_req & req);
