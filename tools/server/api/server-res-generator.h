// The response every server handler answers with: an HTTP response that owns the request's
// result reader. Building it wakes a sleeping server and counts the request as in flight;
// destroying it releases that count and cancels the request's unfinished tasks. Streaming
// handlers install its chunk provider, which frames results as server-sent events, sends
// keep-alive pings while the model is busy, reports errors in-band and closes the stream.
#pragma once

#include "http/server-http.h"
#include "engine/tasks/server-queue.h"
#include "server-stream.h"
#include "engine/tasks/server-task.h"

#include <cstdint>
#include <functional>
#include <string>

struct server_res_generator : server_res_spipe, server_http_res {
    server_response_reader rd;
    server_queue * inflight_queue = nullptr;   // the queue that counted this request, if any

    // sleep_idle_seconds < 0: sleeping is disabled and the in-flight count is never touched.
    server_res_generator(server_queue & task_queue, server_response & result_queue, int32_t sleep_idle_seconds,
                         bool bypass_sleep);
    ~server_res_generator() override;
    server_res_generator(const server_res_generator &) = delete;
    server_res_generator & operator=(const server_res_generator &) = delete;

    // The stream-session drain (see server_res_spipe_release).
    void on_complete() override;

    void res_ok(const common_json & value);
    // Status from the object's "code" (500 without one), body {"error": object}.
    void res_err(const common_json & error);
};

// Mirrors the response into a stream session when the request asks for one; past the live-session
// cap the generator is answered with 503 and false is returned.
bool server_res_generator_attach(server_res_generator & gen, const server_http_req & req);

// The streaming chunk provider of a generator; a ping interval of 0 or less sends no pings.
std::function<bool(std::string &)> server_res_generator_stream_provider(server_res_generator & gen,
                                                                        task_response_type type,
                                                                        int32_t ping_interval_seconds);

// Switches the generator to streaming: "text/event-stream", the first chunk already formatted,
// and the provider installed through the stream-session tee.
void server_res_generator_start_stream(server_res_generator & gen, task_response_type type,
                                       int32_t ping_interval_seconds, std::string first_chunk);
