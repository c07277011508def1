#include "server-tools-refusal.h"

#include "params/common-params.h"

#include <memory>
#include <stdexcept>

void mcp_registry_stop(mcp_registry & reg) { reg.stop.exchange(true); }

size_t mcp_registry_server_count(const mcp_registry & reg) { return reg.servers.size(); }

void mcp_warmup(mcp_registry & reg, const common_params & params) {
    (void) reg;
    if (!params.mcp_servers_config.empty() || !params.mcp_servers_json.empty()) {
        throw std::runtime_error("MCP servers are not available in this build");
    }
}

void server_tools_setup(server_tools & tools, const std::vector<std::string> & names, mcp_registry & mcp,
                        const std::string & runtime) {
    (void) mcp;
    (void) runtime;
    tools.names = names;
    const server_http_context::handler_t unavailable = [](const server_http_req &) {
        auto res = std::make_unique<server_http_res>();
        res->status = 501;
        res->data = R"({"error":{"code":501,"message":"server tools are not available in this build",)"
                    R"("type":"not_supported_error"}})";
        return res;
    };
    tools.handle_get = unavailable;
    tools.handle_post = unavailable;
}
