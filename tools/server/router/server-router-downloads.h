// Downloads and removals through the router: POST "/models" fetches a hub model by a download
// child, the record of unfinished downloads kept in the hub cache, and DELETE "/models" for a
// cached model or one sidecar kind of it.
#pragma once

#include "hub/download.h"
#include "server-models.h"

#include <string>
#include <vector>

// "<hub cache>/unfinished-downloads.json".
std::string unfinished_downloads_path();

// The compact JSON of the bookkeeping file: {"downloads":[{"model","sidecars","partials"}]}.
std::string unfinished_downloads_to_text(const std::vector<unfinished_download> & downloads);

// Throws std::invalid_argument unless the name is "<owner>/<name>" with an optional ":<tag>",
// each part of letters, digits, '-', '_' and '.', and never "." or "..": the name becomes a path
// inside the hub cache and a child's environment value.
void validate_hub_model_name(const std::string & model);

// Throws std::invalid_argument "unknown sidecar '<name>', expected one of mmproj, mtp, ..." unless
// the name is a sidecar kind.
void validate_sidecar_name(const std::string & name);

// The sidecar kinds a download takes when the request names none: every kind that is not a
// speculative draft head (opt-in), that is the projector.
std::vector<std::string> default_download_sidecars();

// Hub options of a removal: the parameters' access token and the named kinds selected.
common_download_opts sidecar_removal_opts(const common_params & params, const std::vector<std::string> & kinds);

// POST "/models" {"model", "sidecars"}: {"success": true} once the download child runs.
server_http_res_ptr router_start_download(server_models_routes & routes, const server_http_req & req);
// DELETE "/models?model=...[&sidecar=...]": {"success": bool}.
server_http_res_ptr router_handle_models_delete(server_models_routes & routes, const server_http_req & req);
