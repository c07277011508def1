// The tools object as this build has it, with the names the server entry calls: this build
// refuses the feature, and each entry answers so.
#pragma once

#include "http/server-http.h"
#include "server-mcp-registry.h"

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

struct server_tools {
    std::vector<std::string> names;
    server_http_context::handler_t handle_get;    // GET "/tools"
    server_http_context::handler_t handle_post;   // POST "/tools"
};
// Keeps the names; both handlers answer that the tools are not available in this build.
void server_tools_setup(server_tools & tools, const std::vector<std::string> & names, mcp_registry & mcp,
                        const std::string & runtime);
