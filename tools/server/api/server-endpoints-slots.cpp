// The route that saves, restores and erases slots: checks of the slot id, action and file name,
// then one task for the main loop. Kept apart from the saved-state format, which the main loop
// links without the HTTP layer.
#include "base/common.h"
#include "http/server-request-gate.h"
#include "server-res-generator.h"
#include "server-routes.h"

#include <climits>
#include <memory>
#include <string>

const char * const slot_actions_refused_message =
    "Slot actions need an API key on a server reachable from other machines (a non-loopback --host or --connect)";

// Saving and restoring reads and overwrites other clients' cached conversations: open to every
// caller only when none can come from another machine, else to callers with an API key (the
// request gate has checked it).
bool slot_actions_allowed(const common_params & p) { return !p.api_keys.empty() || !server_is_exposed(p); }

namespace {

// Base-10 like strtol: leading space and a sign, digits up to the first non-digit; none, or
// outside the 32-bit range, fails.
bool parse_slot_id(const std::string & text, int32_t & out) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) {
        ++i;
    }
    bool neg = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        neg = text[i] == '-';
        ++i;
    }
    int64_t v = 0;
    size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        v = v * 10 + (text[i] - '0');
        if (v > (int64_t) INT32_MAX + 1) {
            return false;
        }
    }
    if (digits == 0) {
        return false;
    }
    v = neg ? -v : v;
    if (v < INT32_MIN || v > INT32_MAX) {
        return false;
    }
    out = (int32_t) v;
    return true;
}

std::string param_or_empty(const server_http_req & req, const char * key) {
    auto it = req.params.find(key);
    return it == req.params.end() ? std::string() : it->second;
}

server_http_res_ptr handle_slots_file(server_routes & r, const server_http_req & req, int32_t id_slot, bool save) {
    const common_json body = common_json::parse(req.body);
    const std::string filename = body.at("filename").get<std::string>();
    if (!common_filename_is_valid(filename, false)) {
        auto res =
            std::make_unique<server_res_generator>(r.task_queue, r.result_queue, r.params.sleep_idle_seconds, false);
        res->res_err(server_error_json("Invalid filename", ERROR_TYPE_INVALID_REQUEST));
        return res;
    }
    server_task task(save ? SERVER_TASK_TYPE_SLOT_SAVE : SERVER_TASK_TYPE_SLOT_RESTORE);
    task.slot_action = {id_slot, filename, r.params.slot_save_path + filename};
    return server_route_one_task(r, req, std::move(task), [save](server_task_result & res) {
        if (!save) {
            NABLA_ASSERT(dynamic_cast<server_task_result_slot_save_load *>(&res) != nullptr);
        }
    });
}

server_http_res_ptr handle_slots_erase(server_routes & r, const server_http_req & req, int32_t id_slot) {
    server_task task(SERVER_TASK_TYPE_SLOT_ERASE);
    task.slot_action.id_slot = id_slot;
    return server_route_one_task(r, req, std::move(task), [](server_task_result & res) {
        NABLA_ASSERT(dynamic_cast<server_task_result_slot_erase *>(&res) != nullptr);
    });
}

}   // namespace

server_routes::handler_t server_route_slots(server_routes & r) {
    return [&r](const server_http_req & req) -> server_http_res_ptr {
        auto res =
            std::make_unique<server_res_generator>(r.task_queue, r.result_queue, r.params.sleep_idle_seconds, false);
        if (r.params.slot_save_path.empty()) {
            res->res_err(
                server_error_json("This server does not support slots action. Start it with `--slot-save-path`",
                                  ERROR_TYPE_NOT_SUPPORTED));
            return res;
        }
        if (!slot_actions_allowed(r.params)) {
            res->res_err(server_error_json(slot_actions_refused_message, ERROR_TYPE_PERMISSION));
            return res;
        }
        int32_t id_slot = 0;
        if (!parse_slot_id(param_or_empty(req, "id_slot"), id_slot)) {
            res->res_err(server_error_json("Invalid slot ID", ERROR_TYPE_INVALID_REQUEST));
            return res;
        }
        const std::string action = param_or_empty(req, "action");
        if (action == "save" || action == "restore") {
            return handle_slots_file(r, req, id_slot, action == "save");
        }
        if (action == "erase") {
            return handle_slots_erase(r, req, id_slot);
        }
        res->res_err(server_error_json("Invalid action", ERROR_TYPE_INVALID_REQUEST));
        return res;
    };
}
