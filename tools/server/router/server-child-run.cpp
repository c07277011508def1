// The download and measure roles of a router child.
#include "server-child-run.h"

#include "params/common-params.h"
#include "runtime/fit.h"
#include "server-child-channel.h"
#include "base/log.h"
#include "hub/model-sources.h"
#include "nabla.h"
#include "base/server-log.h"
#include "server-models-sched.h"

#include <atomic>
#include <memory>
#include <thread>

// The model as a person named it: hub repository, else registry reference, else path.
static std::string model_source_text(const common_params & params) {
    if (!params.model.hf_repo.empty()) {
        return params.model.hf_repo;
    }
    if (!params.model.docker_repo.empty()) {
        return params.model.docker_repo;
    }
    return params.model.path;
}

// ---- download ----

void server_download_state::send_progress(const common_download_progress & progress) {
    common_json payload = common_json::object();
    payload["url"] = progress.url;
    payload["downloaded"] = progress.downloaded;
    payload["total"] = progress.total;
    send_state_to_router(channel, "downloading", payload);
}

void server_download_state::on_start(const common_download_progress & progress) { send_progress(progress); }

void server_download_state::on_update(const common_download_progress & progress) {
    const int64_t now = nabla_time_ms();
    {
        std::lock_guard<std::mutex> lock(mtx);
        auto it = last_sent.find(progress.url);
        if (it != last_sent.end() && now - it->second < 100) {
            return;
        }
        last_sent[progress.url] = now;
    }
    send_progress(progress);
}

void server_download_state::on_done(const common_download_progress & progress, bool success) {
    (void) success;   // the router learns the outcome from the final result line
    send_progress(progress);
}

bool server_download_state::is_cancelled() const { return stop ? stop() : false; }

bool server_download_state::run(common_params & params) {
    try {
        const common_model_plans plans = common_params_fetch_model_meta(params, COMMON_PROGRAM_SERVER);
        common_params_download_models(plans, params, this);
        result = true;
    } catch (const std::exception & e) {
        SRV_LOG_AS(LOG_ERR, "run", "download failed for model name=%s: %s\n", model_source_text(params).c_str(),
                   e.what());
        result = false;
    }
    return result;
}

int server_run_download(common_params & params, child_command_channel & channel) {
    // shared by the input monitor's callback and the downloader's stop question
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    std::thread monitor;
    monitor = start_stdin_monitor([cancelled](int) { cancelled->store(true); });

    auto state = std::make_unique<server_download_state>(channel);
    state->stop = [cancelled] { return cancelled->load(); };
    const bool ok = state->run(params);
    common_json payload = common_json::object();
    payload["result"] = ok ? "download_finished" : "download_failed";
    send_state_to_router(channel, "downloading", payload);

    // the router says when to go, so that it has read the result first
    if (monitor.joinable()) {
        monitor.join();
    }
    SRV_LOG_AS(LOG_INF, "server_run_download", "download completed %s\n", ok ? "successfully" : "with errors");
    state.reset();
    return 0;
}

// ---- measure ----

int server_run_measure(common_params & params, child_command_channel & channel, const common_model_plans & meta) {
    try {
        common_params_download_models(meta, params, nullptr);
    } catch (const std::exception & e) {
        SRV_LOG_AS(LOG_ERR, "server_run_measure", "failed to resolve model: %s\n", e.what());
        return 1;
    }
    const std::string name = model_source_text(params);
    common_json payload = common_json::object();
    try {
        const common_memory_measurement m = common_params_measure_memory(params);
        payload["result"] = "measured";
        payload["n_ctx_train"] = m.n_ctx_train;
        payload["min"] = memory_breakdown_to_json(memory_breakdown_from_data(m.n_ctx_min, m.rows_min));
        payload["max"] = memory_breakdown_to_json(memory_breakdown_from_data(m.n_ctx_max, m.rows_max));
        SRV_LOG_AS(LOG_INF, "server_run_measure",
                   "memory measured for model name=%s at n_ctx=%u (min) and n_ctx=%u (max)\n", name.c_str(),
                   m.n_ctx_min, m.n_ctx_max);
    } catch (const std::exception & e) {
        SRV_LOG_AS(LOG_ERR, "server_run_measure", "failed to measure memory for model name=%s: %s\n", name.c_str(),
                   e.what());
        payload = common_json::object();
        payload["result"] = "failed";
        payload["error"] = e.what();
    }
    send_state_to_router(channel, "measuring", payload);
    return 0;
}
