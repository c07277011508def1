// Feature gates: the checks run in a fixed order so that nothing is registered or started when
// the server refuses to start.
#include "server-features.h"

#include "params/common-params.h"
#include "base/common.h"
#include "base/json.h"
#include "base/log.h"
#include "server-cors-proxy.h"
#include "http/server-request-gate.h"
#include "server-route-table.h"
#include "server-mcp-registry.h"
#include "server-tools.h"

// Put on a route whose feature is off, so the client gets a JSON reason instead of the reply for
// an unknown path. The request is ignored, which lets one function serve GET and POST alike.
server_http_res_ptr feature_disabled_handler(const server_http_req &) {
    auto res = std::make_unique<server_http_res>();
    res->status = 403;
    res->content_type = "application/json; charset=utf-8";
    common_json err = common_json::object();
    err["message"] = "this feature is disabled";
    err["type"] = "feature_disabled";
    common_json body = common_json::object();
    body["error"] = err;
    res->data = body.dump();
    return res;
}

// The exposure check comes before the first registration and before MCP starts. A failure in the
// later MCP or tools step returns false with the "/cors-proxy" routes already in http, so false
// means give up, not retry.
bool server_setup_features(server_http_context & http, const common_params & params, mcp_registry & mcp,
                           server_tools & tools, bool is_instance) {
    // This case only warns and start-up goes on; the check below is the one that refuses.
    if (params.cors_origins == "*" && params.api_keys.empty()) {
        LOG_WRN("security: no API key is set and CORS allows all origins (see "
                "https://developer.mozilla.org/en-US/docs/Web/HTTP/Guides/CORS)\n");
    }

    const bool risky = !params.tools.empty() || !params.mcp_servers_config.empty() ||
                       !params.mcp_servers_json.empty() || params.ui_mcp_proxy;
    // All four conditions must hold to refuse. With one server tool set, an exposed address and no
    // key, start-up stops here; adding a key, binding to loopback or setting the override lets it
    // pass.
    if (risky && server_is_exposed(params) && params.api_keys.empty() && !params.allow_unauthenticated_tools) {
        LOG_ERR("security: server tools, MCP servers or MCP proxy are enabled on a non-loopback address without "
                "an API key\n");
        LOG_ERR("set --api-key, bind to 127.0.0.1, or pass --allow-unauthenticated-tools on a trusted network\n");
        return false;
    }

    std::vector<std::string> features;
    if (!is_instance) {
        features.push_back("router mode");
    }
    if (params.connect) {
        features.push_back("peer-to-peer tunnel (tarn-connect, experimental)");
    }

    if (params.ui_mcp_proxy) {
        // Handed to both handlers as they are built, so GET and POST apply the same address rule.
        const bool allow_private = params.ui_mcp_proxy_allow_private_urls;
        http.get("/cors-proxy", make_error_wrapper(make_cors_proxy_handler("GET", allow_private)));
        http.post("/cors-proxy", make_error_wrapper(make_cors_proxy_handler("POST", allow_private)));
        features.push_back(allow_private ? "MCP proxy (experimental, local and private addresses allowed)"
                                         : "MCP proxy (experimental)");
    } else {
        http.get("/cors-proxy", make_error_wrapper(feature_disabled_handler));
        http.post("/cors-proxy", make_error_wrapper(feature_disabled_handler));
    }

    try {
        // Must precede the "/tools" decision, which reads the server count from the registry, and
        // server_tools_setup, which is given the registry.
        mcp.start(params);
    } catch (const std::exception & e) {
        LOG_ERR("MCP starting failed: %s\n", e.what());
        return false;
    }

    // Asks the registry rather than the params, so an MCP configuration that yields no servers
    // still leaves "/tools" disabled when no server tools are set.
    if (params.tools.empty() && mcp_registry_server_count(mcp) == 0) {
        http.get("/tools", make_error_wrapper(feature_disabled_handler));
        http.post("/tools", make_error_wrapper(feature_disabled_handler));
    } else {
        try {
            tools.max_concurrent = params.tools_max_concurrent;
            server_tools_setup(tools, params.tools, mcp, params.tools_runtime);
        } catch (const std::exception & e) {
            LOG_ERR("tools setup failed: %s\n", e.what());
            return false;
        }
        // Reached only after the setup returned without throwing, because the handlers are members
        // of the tools object it prepares.
        http.get("/tools", make_error_wrapper(tools.get_tools));
        http.post("/tools", make_error_wrapper(tools.post_tools));
        if (!params.tools.empty()) {
            features.push_back("server tools (experimental)");
        }
        if (!params.tools_runtime.empty()) {
            features.push_back("tools runtime (experimental)");
        }
        // Tested again because server tools alone also lead into this branch, with a count of
        // zero.
        if (mcp_registry_server_count(mcp) != 0) {
            features.push_back("MCP servers (experimental)");
        }
    }

    if (!features.empty()) {
        LOG_WRN("security: %s enabled - do not expose to untrusted environments\n",
                string_join_sep(features, ", ").c_str());
    }
    return true;
}
