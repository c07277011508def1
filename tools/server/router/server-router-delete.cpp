// DELETE "/models": removal of a cached model (stopping its instance or cancelling its download
// first) or of one sidecar kind of it, keeping the record of unfinished downloads in step.
#include "server-router-downloads.h"

#include "hub/hub-cache-models.h"
#include "base/log.h"
#include "base/server-log.h"
#include "server-router-routes.h"

// Terminates a loading child at once: it does not read the exit command yet.
static void terminate_loading(const server_subproc_ptr & process) {
    if (process) {
        std::lock_guard<std::mutex> lock(process->mtx);
        subprocess_terminate(process->proc);
    }
}

bool server_models::remove(const std::string & name) {
    std::unique_lock<std::mutex> lock(mutex);
    auto it = models.find(name);
    if (it == models.end()) {
        throw std::runtime_error("model name=" + name + " is not found");
    }
    if (it->second.meta.source != SERVER_MODEL_SOURCE_CACHE) {
        throw std::runtime_error("model name=" + name + " is not removable (not from cache)");
    }
    server_model_instance & inst = it->second;
    const int32_t status = inst.meta.status;
    if (status == SERVER_MODEL_STATUS_DOWNLOADING) {
        SRV_LOG_AS(LOG_INF, "remove", "cancelling download for model name=%s\n", name.c_str());
        inst.download_cancel = true;
        if (inst.process) {
            send_exit_command(*inst.process);
        }
    } else if (inst.meta.is_active()) {
        SRV_LOG_AS(LOG_INF, "remove", "stopping model instance name=%s\n", name.c_str());
        const bool loading = status == SERVER_MODEL_STATUS_LOADING;
        if (loading) {
            terminate_loading(inst.process);
        }
        request_stop(name, !loading);
    }
    wait_for_model(lock, name, [](const server_model_meta & m) {
        return m.status == SERVER_MODEL_STATUS_UNLOADED || m.status == SERVER_MODEL_STATUS_DOWNLOADED;
    });
    models.erase(name);
    forget_unfinished_download(name);
    bool removed = false;
    try {
        // cache records are named after their repository; the check keeps any other name out
        validate_hub_model_name(name);
        removed = common_hub_cache_remove_model(name);
    } catch (const std::exception & e) {
        SRV_LOG_AS(LOG_WRN, "remove", "cache of name=%s not touched: %s\n", name.c_str(), e.what());
    }
    SRV_LOG_AS(LOG_INF, "remove", "removing model name=%s from cache (%s)\n", name.c_str(),
               removed ? "succeeded" : "nothing cached");
    notify_sse("model_remove", name, nullptr);
    return true;
}

bool server_models::remove_sidecar(const std::string & name, const std::string & sidecar) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = models.find(name);
    if (it != models.end() &&
        (it->second.meta.status == SERVER_MODEL_STATUS_DOWNLOADING || it->second.meta.is_active())) {
        throw std::invalid_argument("model '" + name + "' is in use, unload it first");
    }
    // the name leads into the hub cache: a malformed one is refused before anything changes
    validate_hub_model_name(name);
    const bool a = forget_unfinished_sidecar(name, sidecar);
    const bool b = common_hub_cache_remove_variant(name, sidecar_removal_opts(base_params, {sidecar}));
    SRV_LOG_AS(LOG_INF, "remove_sidecar", "removing sidecar %s of model name=%s (%s)\n", sidecar.c_str(), name.c_str(),
               a || b ? "succeeded" : "nothing cached");
    return a || b;
}

server_http_res_ptr router_handle_models_delete(server_models_routes & routes, const server_http_req & req) {
    const std::string model = req.get_param("model");
    if (model.empty()) {
        throw std::invalid_argument("model must be a non-empty string");
    }
    const std::string sidecar = req.get_param("sidecar");
    if (!sidecar.empty()) {
        validate_sidecar_name(sidecar);
        return router_respond_ok({{"success", routes.models.remove_sidecar(model, sidecar)}});
    }
    if (routes.models.has_model(model)) {
        routes.models.remove(model);
    } else {
        routes.models.unfinished_downloads_remove(model);
    }
    return router_respond_ok({{"success", true}});
}
