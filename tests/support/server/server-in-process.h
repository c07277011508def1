#pragma once
// A model served in the test's own process as the program serves it: loaded by the real start-up,
// its routes over it, the main loop on a thread of its own and every route on a loopback listener.
// Header-only; the programs using it link the server library.
#include "api/server-route-table.h"
#include "api/server-routes.h"
#include "engine/server-context-meta.h"
#include "engine/server-context.h"
#include "engine/tasks/server-dispatch.h"
#include "engine/tasks/server-queue.h"
#include "http/server-http.h"
#include "params/common-params.h"
#include "tarn-log-capture.h"

#include <functional>
#include <memory>
#include <thread>

namespace tarn_test {

class server_in_process {
public:
    // `ready` runs once the model is loaded, before the loop and the listener start (hooks,
    // capabilities). The listener takes a free port of 127.0.0.1.
    explicit server_in_process(common_params p, const std::function<void(server_context &)> & ready = {}) :
        params_(std::move(p)) {
        params_.port = 0;
        params_.hosts = {"127.0.0.1"};
        routes_ = std::make_unique<server_routes>(params_, *ctx_);   // before loading, as start-up does
        {
            tarn_log_capture quiet;
            loaded_ = load_model(*ctx_, params_);
        }
        if (!loaded_) {
            return;
        }
        routes_->meta = std::make_unique<server_context_meta>(server_context_get_meta(*ctx_));
        if (ready) {
            ready(*ctx_);
        }
        loop_ = std::thread([this] { ctx_->task_queue.start_loop(-1); });
        loaded_ = http_.init(ctx_->params_base);
        if (loaded_) {
            register_routes(http_, *routes_);
            http_.is_ready = true;
            loaded_ = http_.start();
            http_started_ = loaded_;
        }
    }
    ~server_in_process() { stop(); }
    server_in_process(const server_in_process &) = delete;
    server_in_process & operator=(const server_in_process &) = delete;

    // Stops the listener and the loop and drops the slots; once.
    void stop() {
        if (http_started_) {
            http_.stop();
            http_.join();
            http_started_ = false;
        }
        if (loop_.joinable()) {
            server_queue_terminate(ctx_->task_queue);
            loop_.join();
        }
        ctx_->slots.clear();
    }

    bool ok() const { return loaded_; }
    server_context & ctx() { return *ctx_; }
    server_routes & routes() { return *routes_; }
    int port() const { return http_.port; }

private:
    common_params params_;
    std::unique_ptr<server_context> ctx_ = server_context_create();
    std::unique_ptr<server_routes> routes_;
    server_http_context http_;
    std::thread loop_;
    bool loaded_ = false;
    bool http_started_ = false;
};

}   // namespace tarn_test
