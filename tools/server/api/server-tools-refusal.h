// The MCP registry as this build has it, with the names the server entry calls: this build refuses
// MCP servers, and each entry answers so.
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
