// Adapter-scale routes, and the one-task round trip the task-posting routes share.
#include "server-res-generator.h"
#include "server-routes.h"

#include <memory>

// Turns a request about adapter scales into a single queued task and waits for its one result on
// the calling thread. The GET route posts a bare task, while the POST route first turns its JSON
// array into scales. Both then hand over to the shared helper, which takes ownership of the task,
// gives it an id, posts it and turns the result into the reply. The wait ends early once the
// request's should_stop says so.
server_http_res_ptr server_route_one_task(server_routes & r, const server_http_req & req, server_task && task,
                                          const std::function<void(server_task_result &)> & check) {
    auto res = std::make_unique<server_res_generator>(r.task_queue, r.result_queue, r.params.sleep_idle_seconds, false);
    // The id has to be set before the next line moves the task away.
    task.id = server_queue_get_new_id(r.task_queue);
    res->rd.post_task(std::move(task), false);
    server_task_result_ptr result = res->rd.next(req.should_stop);
    if (!result) {
        return res;   // the client went away; nobody reads the answer
    }
    // Errors are answered before check runs, because a caller's check may assert the type of a
    // successful result.
    if (result->is_error()) {
        res->res_err(result->to_json());
        return res;
    }
    check(*result);
    res->res_ok(result->to_json());
    return res;
}

server_routes::handler_t server_route_get_lora(server_routes & r) {
    return [&r](const server_http_req & req) -> server_http_res_ptr {
        return server_route_one_task(r, req, server_task(SERVER_TASK_TYPE_GET_LORA), [](server_task_result & res) {
            NABLA_ASSERT(dynamic_cast<server_task_result_get_lora *>(&res) != nullptr);
        });
    };
}

server_routes::handler_t server_route_post_lora(server_routes & r) {
    return [&r](const server_http_req & req) -> server_http_res_ptr {
        const common_json body = common_json::parse(req.body);
        if (!body.is_array()) {
            // The refusal needs a response of its own, since the helper creates one only when
            // there is a task to post.
            auto res = std::make_unique<server_res_generator>(r.task_queue, r.result_queue, r.params.sleep_idle_seconds,
                                                              false);
            res->res_err(server_error_json("Request body must be an array", ERROR_TYPE_INVALID_REQUEST));
            return res;
        }
        server_task task(SERVER_TASK_TYPE_SET_LORA);
        task.lora_scales = parse_lora_request(body);
        return server_route_one_task(r, req, std::move(task), [](server_task_result & res) {
            NABLA_ASSERT(dynamic_cast<server_task_result_apply_lora *>(&res) != nullptr);
        });
    };
}
