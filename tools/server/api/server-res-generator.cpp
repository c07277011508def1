/*
 * Binds one HTTP response to the reader that collects its request's task results, and turns those
 * results into server-sent events. A handler either fills the body once through res_ok or res_err,
 * or starts a stream whose provider is called again and again. The first chunk waits in data and
 * leaves before the reader is asked for anything; after that a call yields one result, a ping or
 * the closing text, and a false return ends the stream. The provider holds a plain pointer to the
 * generator, so the generator must outlive it.
 */
#include "server-res-generator.h"

#include "nabla.h"
#include "base/server-common.h"
#include "base/server-log.h"

server_res_generator::server_res_generator(server_queue & task_queue, server_response & result_queue,
                                           int32_t sleep_idle_seconds, bool bypass_sleep) :
    rd(task_queue, result_queue) {
    // a client that leaves is noticed as soon as a queued realtime session's is
    rd.polling_interval = SERVER_QUEUED_CLIENT_POLL;
    // Zero counts as sleeping enabled; only a negative value turns it off. The queue is remembered
    // only on this path, so the destructor gives back a count only where one was taken.
    if (!bypass_sleep && sleep_idle_seconds >= 0) {
        task_queue.wait_until_no_sleep();
        inflight_queue = &task_queue;
    }
}

// Then, by member and base order: the reader stops (cancelling unfinished tasks), the chunk
// providers go, and last the session producer, which finishes the session.
server_res_generator::~server_res_generator() {
    if (inflight_queue != nullptr) {
        server_inflight_release(*inflight_queue);
    }
}

void server_res_generator::on_complete() { server_res_spipe_release(*this); }

void server_res_generator::res_ok(const common_json & value) {
    status = 200;
    data = json_dump_safe(value);
}

void server_res_generator::res_err(const common_json & error) {
    // A "code" that is missing or not an integer, for example the string "429", falls back to 500.
    status = error.contains("code") && error["code"].is_number_integer() ? error["code"].get<int>() : 500;
    common_json body = common_json::object();
    body["error"] = error;
    data = json_dump_safe(body);
}

bool server_res_generator_attach(server_res_generator & gen, const server_http_req & req) {
    if (server_res_spipe_attach(gen, req)) {
        return true;
    }
    // When false is returned the generator already holds the complete error answer, so the caller
    // can return it as it is.
    gen.res_err(server_error_json("Too many stream sessions, please retry later", ERROR_TYPE_UNAVAILABLE));
    return false;
}

std::function<bool(std::string &)> server_res_generator_stream_provider(server_res_generator & gen,
                                                                        task_response_type type,
                                                                        int32_t ping_interval_seconds) {
    server_res_generator * g = &gen;
    return [g, type, ping_interval_seconds](std::string & out) -> bool {
        try {
            if (effective_should_stop(*g)) {
                SRV_LOG_AS(LOG_DBG, "operator ()", "%s", "stopping streaming due to should_stop condition\n");
                return false;
            }
            if (!g->data.empty()) {
                out = std::move(g->data);
                // A moved-from string has no specified content, so it is cleared; otherwise
                // leftover text could go out again on the next call.
                g->data.clear();
                return true;
            }
            if (g->rd.has_next()) {
                bool ping = false;
                // Taken anew on each call, so the interval measures the silence since the last
                // chunk was asked for, not the age of the stream. With an interval of 30, a ping
                // is due at the first check after more than 30000 ms.
                const int64_t start = nabla_time_ms();
                server_task_result_ptr result = g->rd.next([&]() {
                    if (effective_should_stop(*g)) {
                        return true;
                    }
                    if (ping_interval_seconds > 0 && nabla_time_ms() - start > (int64_t) ping_interval_seconds * 1000) {
                        ping = true;
                        return true;
                    }
                    return false;
                });
                // The reader returns no result both for a ping and for a stop, so this flag is
                // what tells the two apart.
                if (ping) {
                    SRV_LOG_AS(LOG_DBG, "operator ()", "%s", "sending SSE ping\n");
                    // A line that starts with a colon is a comment in the event-stream format, so
                    // clients ignore it while the connection stays busy.
                    out = ":\n\n";
                    return true;
                }
                if (result && !result->is_error()) {
                    NABLA_ASSERT(dynamic_cast<server_task_result_cmpl_partial *>(result.get()) != nullptr ||
                                 dynamic_cast<server_task_result_cmpl_final *>(result.get()) != nullptr);
                    const common_json j = result->to_json();
                    out = type == TASK_RESPONSE_TYPE_OAI_RESPONSES ? server_stream_lines(j) : server_sse_data(j);
                    return true;
                }
                if (result) {
                    common_json wrap = common_json::object();
                    wrap["error"] = result->to_json();
                    // Text in out together with a false return is the last chunk: the client gets
                    // the error as an event and the stream ends without a [DONE] marker.
                    out = server_sse_data(wrap);
                    SRV_LOG_AS(LOG_DBG, "operator ()", "%s", "error received during streaming, terminating stream\n");
                    return false;
                }
                SRV_LOG_AS(LOG_DBG, "operator ()", "%s", "stopping streaming due to should_stop condition\n");
                NABLA_ASSERT(effective_should_stop(*g));
                return false;
            }
            const bool done_marker = type == TASK_RESPONSE_TYPE_OAI_CHAT || type == TASK_RESPONSE_TYPE_OAI_COMPLETION ||
                                     type == TASK_RESPONSE_TYPE_OAI_TRANSCRIPTION;
            out = done_marker ? "data: [DONE]\n\n" : "";
            SRV_LOG_AS(LOG_DBG, "operator ()", "%s", "all results received, terminating stream\n");
            return false;
        } catch (const std::exception & e) {
            // The status can no longer report a failure once streaming has begun, so an exception
            // is also sent as a final error event.
            common_json wrap = common_json::object();
            wrap["error"] = server_error_json(e.what(), ERROR_TYPE_SERVER);
            out = server_sse_data(wrap);
            return false;
        }
    };
}

void server_res_generator_start_stream(server_res_generator & gen, task_response_type type,
                                       int32_t ping_interval_seconds, std::string first_chunk) {
    gen.content_type = "text/event-stream";
    gen.data = std::move(first_chunk);
    server_res_spipe_set_provider(gen, gen, server_res_generator_stream_provider(gen, type, ping_interval_seconds));
}
