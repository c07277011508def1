// The start-up gates of features that reach beyond the model (server tools, MCP servers and the
// MCP proxy): warnings about unsafe settings, the refusal to expose them to the network without
// an API key, and the "/cors-proxy" and "/tools" routes, real or refusing.
#pragma once

#include "http/server-http.h"

#include <string>
#include <vector>

struct common_params;
class mcp_registry;
struct server_tools;

// Warns, refuses, starts the MCP servers and sets up the tools; false when the server must not
// start (the caller exits with code 1). Runs once, after the route table and before listening.
bool server_setup_features(server_http_context & http, const common_params & params, mcp_registry & mcp,
                           server_tools & tools, bool is_instance);

// 403 {"error":{"message":"this feature is disabled","type":"feature_disabled"}}.
server_http_res_ptr feature_disabled_handler(const server_http_req & req);
