// The routes that inspect or steer the running server: health, control of a running completion,
// the slot list, the metrics text (answered from the snapshot while sleeping) and the properties
// change.
#include "nabla.h"
#include "base/server-common.h"
#include "engine/server-metrics.h"
#include "base/server-json-value.h"
#include "server-res-generator.h"
#include "server-routes.h"

#include <ctime>
#include <memory>
#include <set>
#include <string>

namespace {

// Reasoning-end, the one action a client may send.
constexpr int32_t CONTROL_ACTION_REASONING_END = 1;

std::unique_ptr<server_res_generator> make_res(server_routes & r, bool bypass_sleep) {
    return std::make_unique<server_res_generator>(r.task_queue, r.result_queue, r.params.sleep_idle_seconds,
                                                  bypass_sleep);
}

// The start time is on the library's clock; the header announces a Unix time, so the elapsed time
// is taken back from now.
std::string process_start_unix(const server_metrics & m) {
    const int64_t elapsed_s = (nabla_time_us() - (int64_t) m.t_start) / 1000000;
    return std::to_string((long long) std::time(nullptr) - elapsed_s);
}

void answer_metrics(server_http_res & res, const server_task_result_metrics & result) {
    res.status = 200;
    res.content_type = "text/plain; version=0.0.4";
    res.headers["Process-Start-Time-Unix"] = process_start_unix(result.metrics);
    res.data = server_metrics_prometheus(result);
}

// While sleeping: the snapshot taken on entering sleep; its window is cleared once read, and the
// flag tells waking to clear the same window of the live counters.
void answer_from_snapshot(server_routes & r, server_http_res & res) {
    std::lock_guard<std::mutex> lk(r.cache_mutex);
    server_task_result_metrics snapshot;
    snapshot.metrics = r.cached_metrics.metrics;
    answer_metrics(res, snapshot);
    metrics_reset_bucket(r.cached_metrics.metrics);
    r.cached_metrics.served = true;
}

// The compact slot form: no prompt or output, and the parameters without their texts.
void compact_slot(nlohmann::ordered_json & slot) {
    static const std::set<std::string> text_keys = [] {
        const common_json full = server_task_params().to_json(false);
        const common_json compact = server_task_params().to_json(true);
        std::set<std::string> keys;
        for (const auto & kv : full.items()) {
            if (!compact.contains(kv.key())) {
                keys.insert(kv.key());
            }
        }
        return keys;
    }();
    slot.erase("prompt");
    slot.erase("generated");
    if (slot.contains("params") && slot["params"].is_object()) {
        for (const auto & k : text_keys) {
            slot["params"].erase(k);
        }
    }
}

}   // namespace

server_routes::handler_t server_route_health(server_routes & r) {
    return [&r](const server_http_req &) -> server_http_res_ptr {
        auto res = make_res(r, true);
        res->res_ok({{"status", "ok"}});
        return res;
    };
}

server_routes::handler_t server_route_chat_control(server_routes & r) {
    return [&r](const server_http_req & req) -> server_http_res_ptr {
        auto own = make_res(r, false);   // waits for a sleeping server before the body is read
        const common_json body = common_json::parse(req.body);
        const std::string id = json_value_or_default(body, "id", std::string());
        const std::string action = json_value_or_default(body, "action", std::string());
        const char * refusal = id.empty()                  ? "missing completion id"
                               : action != "reasoning_end" ? "unknown control action"
                                                           : nullptr;
        if (refusal != nullptr) {
            own->res_err(server_error_json(refusal, ERROR_TYPE_INVALID_REQUEST));
            return own;
        }
        server_task task(SERVER_TASK_TYPE_CONTROL);
        task.params.control.action = CONTROL_ACTION_REASONING_END;
        task.params.control.target_id = id;
        return server_route_one_task(r, req, std::move(task), [](server_task_result & res) {
            NABLA_ASSERT(dynamic_cast<server_task_result_control *>(&res) != nullptr);
        });
    };
}

server_routes::handler_t server_route_get_slots(server_routes & r) {
    return [&r](const server_http_req & req) -> server_http_res_ptr {
        auto res = make_res(r, false);
        if (!r.params.slots) {
            res->res_err(server_error_json("This server does not support slots endpoint. Start it with `--slots`",
                                           ERROR_TYPE_NOT_SUPPORTED));
            return res;
        }
        server_task task(SERVER_TASK_TYPE_SLOTS);
        task.id = server_queue_get_new_id(r.task_queue);
        res->rd.post_task(std::move(task), true);
        server_task_result_ptr result = res->rd.next(req.should_stop);
        if (!result) {
            return res;
        }
        if (result->is_error()) {
            res->res_err(result->to_json());
            return res;
        }
        auto * res_task = dynamic_cast<server_task_result_slots *>(result.get());
        NABLA_ASSERT(res_task != nullptr);
        if (!req.get_param("fail_on_no_slot").empty() && res_task->n_idle_slots == 0) {
            res->res_err(server_error_json("no slot available", ERROR_TYPE_UNAVAILABLE));
            return res;
        }
        // prompts and outputs are other clients' conversations: the full form only for callers
        // that may touch those
        common_json slots = res_task->slots;
        if (r.ctx_server.slots_debug != 0 && !slot_actions_allowed(r.params)) {
            for (auto & s : slots) {
                compact_slot(s);
            }
        }
        res->res_ok(slots);
        return res;
    };
}

server_routes::handler_t server_route_metrics(server_routes & r) {
    return [&r](const server_http_req & req) -> server_http_res_ptr {
        auto res = make_res(r, true);
        if (!r.params.metrics) {
            res->res_err(server_error_json("This server does not support metrics endpoint. Start it with `--metrics`",
                                           ERROR_TYPE_NOT_SUPPORTED));
            return res;
        }
        if (r.task_queue.is_sleeping()) {
            answer_from_snapshot(r, *res);
            return res;
        }
        server_task task(SERVER_TASK_TYPE_METRICS);
        task.id = server_queue_get_new_id(r.task_queue);
        task.metrics_reset_bucket = true;
        res->rd.post_task(std::move(task), true);
        server_task_result_ptr result =
            res->rd.next([&r, &req] { return req.should_stop() || r.task_queue.is_sleeping(); });
        if (!result) {
            if (!req.should_stop()) {
                answer_from_snapshot(r, *res);   // fell asleep while waiting
            }
            return res;
        }
        if (result->is_error()) {
            res->res_err(result->to_json());
            return res;
        }
        auto * res_task = dynamic_cast<server_task_result_metrics *>(result.get());
        NABLA_ASSERT(res_task != nullptr);
        answer_metrics(*res, *res_task);
        return res;
    };
}

server_routes::handler_t server_route_post_props(server_routes & r) {
    return [&r](const server_http_req &) -> server_http_res_ptr {
        auto res = make_res(r, false);
        if (!r.params.props) {
            res->res_err(
                server_error_json("This server does not support changing global properties. Start it with `--props`",
                                  ERROR_TYPE_NOT_SUPPORTED));
            return res;
        }
        res->res_ok({{"success", true}});
        return res;
    };
}
