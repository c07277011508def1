// The router role of the program: the route object over the model registry, the router's route
// set, its start-up (listening first, then the start-up loads) and its clean-up, which stops
// every child before the process ends.
#include "server-router-routes.h"

#include "http/server-connect.h"
#include "base/log.h"
#include "server-child-protocol.h"
#include "engine/server-context.h"
#include "api/server-features.h"
#include "base/server-log.h"
#include "server-router-downloads.h"
#include "server-router-events.h"
#include "server-router-listing.h"
#include "server-router-proxy.h"
#include "server-router-streams.h"
#include "server-ws-proxy.h"
#include "api/server-route-table.h"
#include "api/server-routes.h"
#include "api/server-stream.h"
#include "api/server-mcp-registry.h"
#include "api/server-tools.h"
#include "http/server-listen.h"
#include "tarn.h"

#include <memory>
#include <optional>

// Each handler captures this, so the object must stay at its address; server_run_router therefore
// builds it in place with emplace. An empty ui_config leaves ui_settings null.
server_models_routes::server_models_routes(const common_params & p, int argc, char ** argv) :
    params(p), ui_settings(nullptr), models(p, argc, argv) {
    if (!params.ui_config.empty()) {
        try {
            ui_settings = common_json::parse(params.ui_config);
        } catch (const std::exception & e) {
            LOG_ERR("%s: failed to parse UI config: %s\n", "server_models_routes", e.what());
            // Rethrown so that a bad UI config prevents the start: the models member, already
            // built, is destroyed, and server_run_router logs the error and returns 1.
            throw;
        }
    }
    handle_router_props = [this](const server_http_req & req) { return router_handle_props(*this, req); };
    proxy_get = [this](const server_http_req & req) { return router_proxy_get(*this, req); };
    proxy_post = [this](const server_http_req & req) { return router_proxy_post(*this, req); };
    proxy_websocket = [this](const server_http_req & req, server_http_context::ws_conn & conn) {
        router_proxy_websocket(*this, req, conn);
    };
    handle_models_list = [this](const server_http_req & req) { return router_handle_models_list(*this, req); };
    handle_models_load = [this](const server_http_req & req) { return router_handle_models_load(models, req); };
    handle_models_unload = [this](const server_http_req & req) { return router_handle_models_unload(models, req); };
    handle_models_sse = [this](const server_http_req & req) { return router_handle_models_sse(*this, req); };
    start_download = [this](const server_http_req & req) { return router_start_download(*this, req); };
    handle_models_delete = [this](const server_http_req & req) { return router_handle_models_delete(*this, req); };
    stream_resume = [this](const server_http_req & req) { return router_stream_resume(*this, req); };
    streams_lookup = [this](const server_http_req & req) { return router_streams_lookup(*this, req); };
    stream_stop = [this](const server_http_req & req) { return router_stream_stop(*this, req); };
}

// Wraps a handler in a permission check made anew on each request. params is held by reference and
// must outlive the returned handler, while forward is kept as a copy.
server_http_context::handler_t router_gate_slot_actions(const common_params & params,
                                                        server_http_context::handler_t forward) {
    return [&params, forward](const server_http_req & req) {
        if (!slot_actions_allowed(params)) {
            return router_respond_error(slot_actions_refused_message, ERROR_TYPE_PERMISSION);
        }
        return forward(req);
    };
}

// Swaps the router's handlers into routes as the route table directs, then registers everything.
// The swap has to come first, so that register_routes sees these handlers and not the ones routes
// was built with.
void router_register_routes(server_http_context & http, server_routes & routes, server_models_routes & router,
                            const common_params & params) {
    using in_router = server_route_in_router;
    for (const server_route & row : server_route_table()) {
        // A row with a socket member is a WebSocket route and skips the handler switch below.
        // Unless it is marked proxy, it keeps the handler that routes already had.
        if (row.socket != nullptr) {
            if (row.in_router == in_router::proxy) {
                routes.*(row.socket) = router.proxy_websocket;
            }
            continue;
        }
        server_routes::handler_t & handler = routes.*(row.handler);
        switch (row.in_router) {
            case in_router::own: break;
            case in_router::proxy:
                handler = row.method == server_route_method::get ? router.proxy_get : router.proxy_post;
                break;
            case in_router::router_props: handler = router.handle_router_props; break;
            case in_router::model_list: handler = router.handle_models_list; break;
            case in_router::slot_actions: handler = router_gate_slot_actions(params, router.proxy_post); break;
        }
    }

    http.post("/models", make_error_wrapper(router.start_download));
    http.post("/models/load", make_error_wrapper(router.handle_models_load));
    http.post("/models/unload", make_error_wrapper(router.handle_models_unload));
    http.get("/models/sse", make_error_wrapper(router.handle_models_sse));
    http.del("/models", make_error_wrapper(router.handle_models_delete));
    register_routes(http, routes);
    register_stream_routes(http, router.stream_resume, router.streams_lookup, router.stream_stop);
}

int server_run_router(common_params & params, int argc, char ** argv, const server_run_options & options) {
    LOG_INF("%s: starting server in router mode. models will be automatically loaded on-demand\n", __func__);

    auto mcp = std::make_unique<mcp_registry>();
    auto ctx_server = std::make_unique<server_context>();
    auto routes = std::make_unique<server_routes>(params, *ctx_server);
    auto tools = std::make_unique<server_tools>();
    auto ctx_http = std::make_unique<server_http_context>();
    std::optional<server_models_routes> router;

    // Used by the failed start, the failed start-up load and the normal end. unload_all blocks
    // until the children have stopped, and the backend is freed last. After a shutdown signal
    // mcp_registry_stop has already run once in the handler, so it must bear a second call.
    auto router_exit_cleanup = [&] {
        SRV_LOG_AS(LOG_INF, "router_exit_cleanup", "%s: cleaning up before exit...\n", "router_exit_cleanup");
        stream_registry_stop();
        if (router) {
            router->stopping.exchange(true);
            router->models.unload_all();
        }
        mcp_registry_stop(*mcp);
        tarn_backend_free();
    };

    if (!ctx_http->init(params)) {
        LOG_ERR("%s: failed to initialize HTTP server\n", __func__);
        return 1;
    }
    try {
        router.emplace(params, argc, argv);
    } catch (const std::exception & e) {
        LOG_ERR("%s: failed to initialize router models: %s\n", __func__, e.what());
        return 1;
    }

    server_models_routes & r = *router;
    router_register_routes(*ctx_http, *routes, r, params);

    if (!server_setup_features(*ctx_http, params, *mcp, *tools, false)) {
        return 1;
    }
    if (!ctx_http->start()) {
        router_exit_cleanup();
        LOG_ERR("%s: exiting due to HTTP server error\n", __func__);
        return 1;
    }
    // Set once listening has begun but before the start-up loads, so readiness does not wait for
    // those models.
    ctx_http->is_ready.exchange(true);

    server_models_routes * rp = &r;
    mcp_registry * mcp_ptr = mcp.get();
    server_http_context * http_ptr = ctx_http.get();
    // The handler only raises the flag and stops the MCP registry and the HTTP server. The
    // children are stopped later, on the main path, when join() has returned and
    // router_exit_cleanup runs.
    server_set_shutdown_handler([rp, mcp_ptr, http_ptr](int) {
        rp->stopping.exchange(true);
        mcp_registry_stop(*mcp_ptr);
        http_ptr->stop();
    });

    try {
        r.models.load_startup_models();
    } catch (const std::exception & e) {
        LOG_ERR("%s: failed to load models on startup: %s\n", __func__, e.what());
        // The server is already listening at this point, so it is stopped and joined before the
        // clean-up; otherwise requests could still arrive while the children are being unloaded.
        ctx_http->stop();
        ctx_http->join();
        router_exit_cleanup();
        return 1;
    }
    // The clean-up is handed over with the call, so a null result returns 1 below without running
    // it again here.
    std::unique_ptr<server_connect> connect =
        server_listen_or_clean_up(*ctx_http, params, options.install_signal_handler, router_exit_cleanup);
    if (!connect) {
        return 1;
    }
    if (!params.models_preset_hf_repo.empty()) {
        LOG_WRN("NOTE: using preset.ini from HF repo '%s'\n", params.models_preset_hf_repo.c_str());
        LOG_WRN("      please only use presets that you can trust! Unknown presets may be unsafe\n");
    }

    // Blocks for the server's working life and returns after stop(), for example from the shutdown
    // handler. Only then are the children unloaded.
    ctx_http->join();
    router_exit_cleanup();

    // The handler holds raw pointers to the router, the MCP registry and the HTTP server, so it is
    // dropped before they are destroyed.
    server_set_shutdown_handler(nullptr);
    connect.reset();
    // From here the objects go in the reverse order of their creation. routes was built on
    // *ctx_server, for instance, and so is released before it.
    router.reset();
    ctx_http.reset();
    tools.reset();
    routes.reset();
    ctx_server.reset();
    mcp.reset();
    return 0;
}
