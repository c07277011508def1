// The router's read-only views of itself: the model list a user interface is built from, and the
// router's own properties.
#pragma once

#include "server-models.h"

#include <cstdint>
#include <string>
#include <vector>

// The hub repository of a record: its preset's repository key, else the name of a cache record,
// else "".
std::string model_hub_repo(const server_model_meta & meta);

// The extra file kinds (in table order) the hub cache holds for a repository; reads the cache only.
common_json cached_sidecars(const std::string & repo);

// A copy of the download bookkeeping, taken under its own mutex.
std::vector<unfinished_download> get_unfinished_downloads(server_models & models);

// {"data": [...], "object": "list"}: visible records in name order, then the interrupted
// downloads no record names; every entry carries `created` (seconds since the epoch).
common_json models_list_json(server_models & models, int64_t created);

// GET "/models" and "/v1/models"; a non-empty "reload" parameter rereads the sources first.
server_http_res_ptr router_handle_models_list(server_models_routes & routes, const server_http_req & req);
// GET "/props": the router's own properties, or the named model's through the forwarding route.
server_http_res_ptr router_handle_props(server_models_routes & routes, const server_http_req & req);
