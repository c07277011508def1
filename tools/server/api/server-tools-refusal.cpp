#include "server-tools-refusal.h"

#include "params/common-params.h"

#include <stdexcept>

void mcp_registry_stop(mcp_registry & reg) { reg.stop.exchange(true); }

size_t mcp_registry_server_count(const mcp_registry & reg) { return reg.servers.size(); }

void mcp_warmup(mcp_registry & reg, const common_params & params) {
    (void) reg;
    if (!params.mcp_servers_config.empty() || !params.mcp_servers_json.empty()) {
        throw std::runtime_error("MCP servers are not available in this build");
    }
}
