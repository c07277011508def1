// Stopping model instances: the graceful stop (exit command, then a kill at the model's stop
// deadline), unloading one model or all of them, and the load and unload routes.
#include "server-child-protocol.h"
#include "base/server-common.h"
#include "http/server-http.h"
#include "base/server-log.h"
#include "server-router-routes.h"

// Both callers hold the registry mutex. The waiting is left to the watcher, which gets the model's
// own stop_timeout and whether the exit command is still to be sent.
void server_models::request_stop(const std::string & name, bool send_exit) {
    auto it = models.find(name);
    // A name already in stopping has been handed to the watcher, so a repeated request does
    // nothing; an unknown name is ignored in the same way.
    if (it == models.end() || stopping.count(name) != 0) {
        return;
    }
    stopping.insert(name);
    watcher->stop_child(name, it->second.meta.stop_timeout, send_exit);
}

// Blocks until pred holds for the model or its entry is gone. The lock is released while waiting,
// so an iterator or reference into models taken before the call may no longer be relied on after
// it.
void server_models::wait_for_model(std::unique_lock<std::mutex> & lock, const std::string & name,
                                   const std::function<bool(const server_model_meta &)> & pred) {
    cv.wait(lock, [&] {
        // Looked up afresh on each wake, as the entry may have been erased meanwhile. A missing
        // entry ends the wait, which otherwise could not finish for a removed model.
        auto it = models.find(name);
        return it == models.end() || pred(it->second.meta);
    });
}

// Terminates a loading child at once: it has not started its input monitor yet.
static void terminate_process(const server_subproc_ptr & process) {
    if (process) {
        // Both callers hold the registry mutex here, so the order is registry first, then process.
        // Code holding the process mutex must not wait for the registry's, or the two could
        // deadlock.
        std::lock_guard<std::mutex> lock(process->mtx);
        subprocess_terminate(process->proc);
    }
}

void server_models::unload(const std::string & name) {
    std::unique_lock<std::mutex> lock(mutex);
    auto it = models.find(name);
    if (it == models.end()) {
        return;
    }
    server_model_instance & inst = it->second;
    const int32_t status = inst.meta.status;
    if (status == SERVER_MODEL_STATUS_DOWNLOADING) {
        SRV_LOG_AS(LOG_INF, "unload", "cancelling download for model name=%s\n", name.c_str());
        inst.download_cancel = true;
        if (inst.process) {
            send_exit_command(*inst.process);
        }
        // Only a download is waited for: unload() returns once the status has left DOWNLOADING.
        // For an active model it returns as soon as the stop is requested, with the child possibly
        // still running.
        wait_for_model(lock, name,
                       [](const server_model_meta & m) { return m.status != SERVER_MODEL_STATUS_DOWNLOADING; });
    } else if (inst.meta.is_active()) {
        SRV_LOG_AS(LOG_INF, "unload", "stopping model instance name=%s\n", name.c_str());
        const bool loading = status == SERVER_MODEL_STATUS_LOADING;
        if (loading) {
            SRV_LOG_AS(LOG_WRN, "unload", "model name=%s is still loading, force-killing\n", name.c_str());
            terminate_process(inst.process);
        }
        // A loading child was just terminated, so it gets no exit command, but it still goes
        // through the watcher. A running one is sent the command and has its stop_timeout to end.
        request_stop(name, !loading);
    } else {
        SRV_LOG_AS(LOG_WRN, "unload", "model instance name=%s is not running\n", name.c_str());
    }
}

void server_models::unload_all() {
    std::unique_lock<std::mutex> lock(mutex);
    sched->cancel_measurements(lock);
    for (auto & e : models) {
        server_model_instance & inst = e.second;
        const int32_t status = inst.meta.status;
        if (status == SERVER_MODEL_STATUS_DOWNLOADING) {
            SRV_LOG_AS(LOG_INF, "unload_all", "cancelling download for model name=%s\n", e.first.c_str());
            inst.download_cancel = true;
            if (inst.process) {
                send_exit_command(*inst.process);
            }
        } else if (inst.meta.is_active()) {
            SRV_LOG_AS(LOG_INF, "unload_all", "stopping model instance name=%s\n", e.first.c_str());
            const bool loading = status == SERVER_MODEL_STATUS_LOADING;
            if (loading) {
                terminate_process(inst.process);
            }
            request_stop(e.first, !loading);
        }
    }
    // Every stop is requested before this single wait, so the children can wind down side by side
    // and not one after another. There is no time limit: it ends when nothing is being measured,
    // downloading or active, which is at once for an idle registry.
    cv.wait(lock, [&] {
        if (sched->is_measuring(lock)) {
            return false;
        }
        for (const auto & e : models) {
            if (e.second.meta.status == SERVER_MODEL_STATUS_DOWNLOADING || e.second.meta.is_active()) {
                return false;
            }
        }
        return true;
    });
}

// ---- routes ----

server_http_res_ptr router_respond_ok(const common_json & body) {
    auto res = std::make_unique<server_http_res>();
    res->data = body.dump();
    return res;
}

server_http_res_ptr router_respond_error(const std::string & message, error_type type) {
    const common_json err = server_error_json(message, type);
    auto res = std::make_unique<server_http_res>();
    res->status = err.value("code", 500);
    res->data = common_json{{"error", err}}.dump();
    return res;
}

static std::string requested_model(const server_http_req & req) {
    const common_json body = common_json::parse(req.body);   // bad JSON: 400 through the wrapper
    return json_value_or_default(body, "model", std::string());
}

server_http_res_ptr router_handle_models_load(server_models & models, const server_http_req & req) {
    const std::optional<server_model_meta> meta = models.get_meta(requested_model(req));
    if (!meta) {
        return router_respond_error("model is not found", ERROR_TYPE_NOT_FOUND);
    }
    if (meta->is_active()) {
        return router_respond_error("model is already running", ERROR_TYPE_INVALID_REQUEST);
    }
    // only an unloaded model can be started; saying success for one that is still downloading
    // or not fully downloaded would promise a start that never happens
    if (meta->status != SERVER_MODEL_STATUS_UNLOADED) {
        return router_respond_error("model is not ready", ERROR_TYPE_INVALID_REQUEST);
    }
    models.load(meta->name);
    return router_respond_ok({{"success", true}});
}

server_http_res_ptr router_handle_models_unload(server_models & models, const server_http_req & req) {
    const std::optional<server_model_meta> meta = models.get_meta(requested_model(req));
    if (!meta) {
        return router_respond_error("model is not found", ERROR_TYPE_INVALID_REQUEST);
    }
    // For an active model, success means that the stop was requested, not that the child has
    // ended; for a download, the reply waits until the status has changed.
    if (meta->status == SERVER_MODEL_STATUS_DOWNLOADING || meta->is_active()) {
        models.unload(meta->name);
        return router_respond_ok({{"success", true}});
    }
    return router_respond_error("model is not running", ERROR_TYPE_INVALID_REQUEST);
}
