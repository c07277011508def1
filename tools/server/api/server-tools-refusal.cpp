#include "server-tools-refusal.h"

#include <memory>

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
