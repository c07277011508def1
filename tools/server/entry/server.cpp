/*
 * Takes the server process from its command line to its exit code. tarn_server sets up the router
 * channel, parses the parameters and starts the backend; server_run then fetches hub metadata
 * where needed, picks a role and hands over to that role's runner. The single-model runner starts
 * HTTP before it loads the model, raises is_ready only afterwards, and then stays in the context's
 * loop until shutdown. One params object is passed by reference through these steps and several of
 * them change it, so their order matters.
 */
#include "server.h"
#include "realtime/server-realtime.h"

#include "options/arg.h"
#include "runtime/build-info.h"
#include "runtime/common-init.h"
#include "router/server-child-channel.h"
#include "http/server-connect.h"
#include "base/log.h"
#include "runtime/memory-breakdown.h"
#include "hub/model-sources.h"
#include "engine/server-context-meta.h"
#include "engine/server-context.h"
#include "api/server-features.h"
#include "http/server-http.h"
#include "base/server-log.h"
#include "api/server-route-table.h"
#include "router/server-child-protocol.h"
#include "router/server-child-run.h"
#include "router/server-router-routes.h"
#include "api/server-routes.h"
#include "api/server-stream.h"
#include "api/server-mcp-registry.h"
#include "api/server-tools.h"
#include "tarn.h"

#include <clocale>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

server_role server_select_role(const common_params & params, const child_command_channel & channel) {
    // The child test comes first: a download or measure child may also carry a model source, and
    // testing that first would turn it into a model server.
    if (is_router_child()) {
        return (server_role) get_child_role();
    }
    if (!params.model.path.empty() || !params.model.hf_repo.empty() || !params.model.docker_repo.empty()) {
        return SERVER_ROLE_MODEL;
    }
    return SERVER_ROLE_ROUTER;
}

// Adjusts params in place and returns false only when --connect was asked for and cannot work. The
// slot count is settled before the context is sized, because the sizing multiplies by it.
bool server_prepare_params(common_params & params, server_role role) {
    if (role != SERVER_ROLE_ROUTER) {
        // With n_batch 2048 and n_ubatch 512, an embedding server goes on with 512 for both.
        if (params.embedding && params.n_batch > params.n_ubatch) {
            LOG_WRN("%s: embeddings enabled with n_batch (%d) > n_ubatch (%d)\n", __func__, params.n_batch,
                    params.n_ubatch);
            LOG_WRN("%s: setting n_batch = n_ubatch = %d to avoid assertion failure\n", __func__, params.n_ubatch);
            params.n_batch = params.n_ubatch;
        }
        if (params.n_parallel < 0) {
            LOG_TRC("%s: n_parallel is set to auto, using n_parallel = 4 and kv_unified = true\n", __func__);
            params.n_parallel = 4;
            params.kv_unified = true;
        }
    }

    // The router's slot count stays automatic (-1) here, so per-slot sizing would give a negative
    // context; it is applied where the slot count is known, in the instances.
    if (role != SERVER_ROLE_ROUTER && params.kv_unified_per_slot > 0 && params.n_ctx == 0 && params.fit_ctx != -1) {
        // An automatic slot count has become 4 by now, so 8192 per slot gives a context of 32768.
        // An n_ctx other than 0, or a fit_ctx of -1, keeps the context as it is.
        params.n_ctx = params.kv_unified_per_slot * params.n_parallel;
        LOG_INF("%s: --kv-unified-per-slot: sizing KV pool to n_parallel * kv_unified_per_slot = %d * %d = %d\n",
                __func__, params.n_parallel, params.kv_unified_per_slot, params.n_ctx);
    }

    // The hub repository wins over the registry reference, and that over the path. With none of
    // them source is empty and no alias is added.
    const std::string source = !params.model.hf_repo.empty()       ? params.model.hf_repo
                               : !params.model.docker_repo.empty() ? params.model.docker_repo
                                                                   : params.model.path;
    if (params.alias.empty() && !source.empty()) {
        params.alias.insert(source);
    }

    // Validation has to precede connect_code_obtain, which returns an empty string for a malformed
    // code. After this branch connect_code is not empty, as server_connect::start_program asserts.
    if (params.connect) {
        const std::string reason = connect_validate(params);
        if (!reason.empty()) {
            LOG_ERR("%s: --connect is not available: %s\n", __func__, reason.c_str());
            return false;
        }
        params.connect_code = connect_code_obtain(params.connect_code);
    } else if (!params.connect_code.empty()) {
        LOG_WRN("%s: --connect-code is ignored without --connect\n", __func__);
        params.connect_code.clear();
    }
    return true;
}

// The memory rows of the loaded context as the router reads them: "n_ctx" and one object per row
// ("total" and "free" only for devices).
static common_json server_memory_breakdown_json(const tarn_context * lctx) {
    static const char * const kinds[] = {"device", "host", "buffer_type"};
    common_json devices = common_json::array();
    for (const common_memory_row & row : common_device_memory_rows(lctx)) {
        common_json d = common_json::object();
        // The kind indexes the table above; a value outside 0 to 2 is reported as "buffer_type"
        // instead of reading past the array.
        d["kind"] = row.kind >= 0 && row.kind <= 2 ? kinds[row.kind] : "buffer_type";
        d["name"] = row.name;
        d["model"] = row.model;
        d["context"] = row.context;
        d["compute"] = row.compute;
        if (row.kind == COMMON_MEMORY_ROW_DEVICE) {
            d["total"] = row.total;
            d["free"] = row.free;
        }
        devices.push_back(std::move(d));
    }
    common_json j = common_json::object();
    j["n_ctx"] = tarn_n_ctx(lctx);
    j["devices"] = std::move(devices);
    return j;
}

// Blocks the calling thread until the server has shut down: 0 after a regular run, 1 when a
// start-up step fails. Failures from the HTTP start onwards go through server_exit_cleanup,
// earlier ones just return.
int server_run_instance(common_params & params, child_command_channel & channel, const common_model_plans & meta,
                        const server_run_options & options) {
    if (options.download_models) {
        try {
            common_params_download_models(meta, params, nullptr);
        } catch (const std::exception & e) {
            LOG_ERR("%s: failed to download model: %s\n", __func__, e.what());
            return 1;
        }
    }

    // The routes refer to *ctx_server and are therefore declared after it: on an early return
    // locals are destroyed in reverse order, so the routes go first.
    auto mcp = std::make_unique<mcp_registry>();
    auto ctx_server = std::make_unique<server_context>();
    auto routes = std::make_unique<server_routes>(params, *ctx_server);
    auto tools = std::make_unique<server_tools>();
    auto ctx_http = std::make_unique<server_http_context>();

    // Only stops the parts and frees the backend; the objects themselves live on, since the HTTP
    // side still has to be joined and the memory table printed afterwards.
    auto server_exit_cleanup = [&] {
        SRV_LOG_AS(LOG_INF, "server_exit_cleanup", "%s: cleaning up before exit...\n", "server_exit_cleanup");
        stream_registry_stop();
        ctx_http->stop();
        server_context_terminate(*ctx_server);
        mcp_registry_stop(*mcp);
        tarn_backend_free();
    };

    if (!ctx_http->init(params)) {
        LOG_ERR("%s: failed to initialize HTTP server\n", __func__);
        return 1;
    }
    register_routes(*ctx_http, *routes);
    register_stream_routes(*ctx_http, handle_stream_resume, handle_stream_lookup, handle_stream_delete);

    if (!server_setup_features(*ctx_http, params, *mcp, *tools, true)) {
        return 1;
    }

    if (!ctx_http->start()) {
        server_exit_cleanup();
        LOG_ERR("%s: exiting due to HTTP server error\n", __func__);
        return 1;
    }

    // Set before the load so that states reported during loading can reach the router. The channel
    // belongs to tarn_server and outlives the context, so the callback may hold it by reference.
    if (is_router_child()) {
        server_context_set_state_callback(*ctx_server, [&channel](server_state state, common_json payload) {
            send_state_to_router(channel, server_state_name(state), payload);
        });
    }

    if (!server_context_load_model(*ctx_server, params)) {
        server_exit_cleanup();
        // The HTTP server is already running here, so it is joined before the objects its handlers
        // use are destroyed.
        ctx_http->join();
        LOG_ERR("%s: exiting due to model loading error\n", __func__);
        return 1;
    }

    // The metadata is taken once the model is loaded. is_ready is raised last, so whoever finds it
    // set also finds routes->meta filled.
    routes->meta = std::make_unique<server_context_meta>(server_context_get_meta(*ctx_server));
    server_realtime_install(*ctx_server);
    ctx_http->is_ready.exchange(true);
    LOG_INF("%s: model loaded\n", __func__);

    server_context * ctx_ptr = ctx_server.get();
    mcp_registry * mcp_ptr = mcp.get();
    server_set_shutdown_handler([ctx_ptr, mcp_ptr](int) {
        mcp_registry_stop(*mcp_ptr);
        server_context_terminate(*ctx_ptr);
    });
    std::unique_ptr<server_connect> connect =
        server_listen_or_clean_up(*ctx_http, params, options.install_signal_handler, server_exit_cleanup);
    // No cleanup here: server_exit_cleanup was handed to the call above for this case.
    if (!connect) {
        return 1;
    }

    std::thread monitor;
    if (is_router_child()) {
        // Started after the shutdown handler is installed, because the monitor is given the
        // function that calls it.
        monitor = start_stdin_monitor(server_call_shutdown_handler);
        common_json payload = server_routes_model_entry(*routes);
        if (const tarn_context * lctx = server_context_get_tarn_context(*ctx_server)) {
            payload["memory"] = server_memory_breakdown_json(lctx);
        }
        send_state_to_router(channel, "ready", payload);
    }

    server_context_start_loop(*ctx_server);

    server_exit_cleanup();
    ctx_http->join();
    // Only a router child started this thread; destroying a std::thread that is still joinable
    // would end the process.
    if (monitor.joinable()) {
        monitor.join();
    }
    // The handler holds raw pointers to the context and the registry, so it is cleared before both
    // are reset below.
    server_set_shutdown_handler(nullptr);
    if (const tarn_context * lctx = server_context_get_tarn_context(*ctx_server)) {
        common_memory_breakdown_print(lctx);
    }

    // The order is deliberate: the remote helper ends first, and the routes go before the context
    // they refer to.
    connect.reset();
    ctx_http.reset();
    tools.reset();
    routes.reset();
    ctx_server.reset();
    mcp.reset();
    return 0;
}

int server_run(common_params & params, int argc, char ** argv, child_command_channel & channel,
               const server_run_options & options) {
    common_model_plans meta;
    // Without a hub repository meta stays empty; the model and measure runners receive it either
    // way.
    if (options.download_models && !params.model.hf_repo.empty()) {
        try {
            meta = common_params_fetch_model_meta(params, COMMON_PROGRAM_SERVER);
        } catch (const std::exception & e) {
            LOG_ERR("%s: failed to fetch model metadata: %s\n", __func__, e.what());
            return 1;
        }
        // A preset is downloaded before the role is chosen, so server_select_role sees params as
        // this step leaves them.
        if (!meta.model.preset.local_path.empty()) {
            common_params_download_models(meta, params, nullptr);
        }
    }

    const server_role role = server_select_role(params, channel);
    common_params_print_info(params, role == SERVER_ROLE_MODEL);
    if (!server_prepare_params(params, role)) {
        return 1;
    }

    switch (role) {
        case SERVER_ROLE_ROUTER: return server_run_router(params, argc, argv, options);
        case SERVER_ROLE_MODEL: return server_run_instance(params, channel, meta, options);
        case SERVER_ROLE_DOWNLOAD: return server_run_download(params, channel);
        case SERVER_ROLE_MEASURE: return server_run_measure(params, channel, meta);
    }
    // Reached only when role holds a value outside the enum, which the cast of a child's role
    // number in server_select_role could produce.
    NABLA_ABORT("invalid server role");
}

int tarn_server(int argc, char ** argv) {
    child_command_channel channel;
    setup_command_channel(channel);
    // Keeps the decimal point a "." in C number formatting and parsing, whatever the user's
    // locale.
    std::setlocale(LC_NUMERIC, "C");

    int result = 1;
    {
        common_params params;
        common_process_init();
        stream_registry_start_reaper();
        if (!common_params_parse(argc, argv, params, COMMON_PROGRAM_SERVER, nullptr)) {
            return 1;
        }
        if (is_router_child()) {
            server_child_take_token(params);
        }
        LOG_INF("%s: initializing ...\n", __func__);
        tarn_backend_init();
        tarn_numa_init((uint32_t) params.numa);

        const server_run_options options;
        result = server_run(params, argc, argv, channel, options);
        common_logger_flush(common_logger_instance());
    }
    return result;
}
