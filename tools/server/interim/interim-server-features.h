// INTERIM: stand-ins for the MCP registry and the tools object,
// with the names the server entry calls. None of these features is available in this build: each
// answers that it is not.
#pragma once

#include "server-features.h"
#include "server-http.h"

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

struct common_params;
struct server_http_context;
struct server_run_options;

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
