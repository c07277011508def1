// The MCP registry and the tools object as this build has them, with the names the server entry
// calls: this build refuses both features, and each entry answers so.
#pragma once

#include "http/server-http.h"

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

struct common_params;

struct mcp_registry {
    std::atomic<bool> stop{false};
    std::vector<std::string> servers;   // names of the started MCP servers; none in this build
};
void mcp_registry_stop(mcp_registry & reg);
size_t mcp_registry_server_count(const mcp_registry & reg);
// No MCP server can be started in this build: definitions given make it throw.
void mcp_warmup(mcp_registry & reg, const common_params & params);

struct server_tools {
    std::vector<std::string> names;
    server_http_context::handler_t handle_get;    // GET "/tools"
    server_http_context::handler_t handle_post;   // POST "/tools"
};
// Keeps the names; both handlers answer that the tools are not available in this build.
void server_tools_setup(server_tools & tools, const std::vector<std::string> & names, mcp_registry & mcp,
                        const std::string & runtime);
