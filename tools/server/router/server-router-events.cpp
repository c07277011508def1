// Model events: produced anywhere in the router with notify_sse, queued once per connected client
// in the registry's event queue, and written to each client's stream as "data: " lines.
#include "server-router-events.h"

#include "base/log.h"
#include "base/server-common.h"
#include "base/server-log.h"

#include <atomic>
#include <memory>

// process-wide, so that ids never repeat while the program runs
static std::atomic<int32_t> sse_client_counter{0};

server_models_sse_client::server_models_sse_client(server_response & q) :
    queue(q), client_id(sse_client_counter.fetch_add(1)) {
    SRV_LOG_AS(LOG_DBG, "server_models_sse_client", "new SSE client connected, assigned client_id=%d\n", client_id);
    queue.add_waiting_task_id(client_id);
}

server_models_sse_client::~server_models_sse_client() {
    SRV_LOG_AS(LOG_DBG, "~server_models_sse_client", "SSE client disconnected, removing client_id=%d\n", client_id);
    queue.remove_waiting_task_id(client_id);   // also drops what was still queued for it
}

server_task_result_ptr server_models_sse_client::next(const std::function<bool()> & should_stop) {
    const std::unordered_set<int32_t> ids = {client_id};
    while (true) {
        // the one-second wait bounds how long a gone client keeps its worker thread
        server_task_result_ptr result = queue.recv_with_timeout(ids, 1);
        if (result) {
            SRV_LOG_AS(LOG_DBG, "next", "recv result for client_id=%d: %s\n", client_id,
                       result->to_json().dump().c_str());
            return result;
        }
        if (should_stop()) {
            return nullptr;
        }
    }
}

void server_models::notify_sse(const std::string & event, const std::string & model, const common_json & data) {
    server_task_result_router result;
    result.payload = common_json::object();
    result.payload["model"] = model;
    result.payload["event"] = event;
    if (!data.is_null()) {
        result.payload["data"] = data;
    }
    SRV_LOG_AS(LOG_DBG, "notify_sse", "notifying SSE clients about event '%s' for model '%s': %s\n", event.c_str(),
               model.c_str(), json_dump_safe(result.payload).c_str());
    events.broadcast(result);
}

server_http_res_ptr router_handle_models_sse(server_models_routes & routes, const server_http_req & req) {
    auto res = std::make_unique<server_http_res>();
    res->status = 200;
    res->content_type = "text/event-stream";
    auto client = std::make_shared<server_models_sse_client>(routes.models.events);
    server_models_routes * rp = &routes;
    const server_http_req * rq = &req;   // the HTTP layer keeps the request as long as the stream
    res->next = [client, rp, rq](std::string & out) {
        const std::function<bool()> should_stop = [rp, rq] {
            return rp->stopping.load() || (rq->should_stop && rq->should_stop());
        };
        server_task_result_ptr result = client->next(should_stop);
        if (!result) {
            return false;
        }
        out = "data: " + json_dump_safe(result->to_json()) + "\n\n";
        return true;
    };
    return res;
}
