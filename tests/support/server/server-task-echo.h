#pragma once
// A server context whose main loop hands every task to a test callback, which answers it with
// a result (or nothing); for route tests that need the one-task round trip without a model.
#include "api/server-routes.h"
#include "engine/tasks/server-task-result.h"

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tarn_test {

struct task_echo_server {
    std::unique_ptr<server_context> ctx = server_context_create();
    common_params params;
    std::unique_ptr<server_routes> routes;
    std::mutex m;
    std::vector<server_task> seen;   // every task the loop received, in order
    // Builds the answer of a task; null sends nothing.
    std::function<server_task_result_ptr(const server_task &)> answer;
    std::thread loop;

    void start() {
        routes = std::make_unique<server_routes>(params, *ctx);
        ctx->task_queue.callback_new_task = [this](server_task && task, bool) {
            server_task_result_ptr res = answer ? answer(task) : nullptr;
            if (res) {
                res->id = task.id;
                res->index = task.index;
            }
            // children travel inside their parent: each is answered after it
            std::vector<server_task_result_ptr> child_res;
            for (const auto & child : task.child_tasks) {
                child_res.push_back(answer ? answer(child) : nullptr);
                if (child_res.back()) {
                    child_res.back()->id = child.id;
                    child_res.back()->index = child.index;
                }
            }
            {
                // recorded before answering, so a test that got its answer sees the task
                std::lock_guard<std::mutex> lk(m);
                seen.push_back(std::move(task));
            }
            if (res) {
                ctx->result_queue.send(std::move(res));
            }
            for (auto & c : child_res) {
                if (c) {
                    ctx->result_queue.send(std::move(c));
                }
            }
            return true;
        };
        ctx->task_queue.callback_update_slots = [] {};
        loop = std::thread([this] { ctx->task_queue.start_loop(-1); });
    }
    ~task_echo_server() {
        if (loop.joinable()) {
            server_queue_terminate(ctx->task_queue);
            loop.join();
        }
    }
};

}   // namespace tarn_test
