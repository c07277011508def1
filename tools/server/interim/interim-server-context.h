// INTERIM: stand-ins for the server context, its task queue, the route table, the stream
// registry and the router-child command channel, with the names the server entry calls. They
// load no model and serve no inference route; the real server context replaces them.
#pragma once

#include "json.h"

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct common_params;
struct server_http_context;

// ---- router-child command channel ----

struct server_command_channel {
    FILE * out = nullptr;   // private copy of the standard output the process started with
    std::mutex mtx;
    ~server_command_channel();
};

void setup_command_channel(server_command_channel & channel);
bool is_router_child(const server_command_channel & channel);
int get_child_role(const server_command_channel & channel);
void send_state_to_router(server_command_channel & channel, const std::string & state, const common_json & payload);
void start_stdin_monitor(server_command_channel & channel, std::thread & thread, std::function<void(int)> callback);

// ---- server context ----

enum server_state {
    SERVER_STATE_LOADING,
    SERVER_STATE_READY,
    SERVER_STATE_SLEEPING,
};
const char * server_state_name(server_state state);

struct server_context {
    bool has_inference_context = false;
    std::function<void(server_state, common_json)> state_callback;
    std::string model_path;
    std::mutex mtx;
    std::condition_variable cv;
    bool running = true;
};

struct server_routes {
    server_routes(const common_params & params, server_context & ctx) : ctx(ctx) { (void) params; }
    server_context & ctx;
    std::unique_ptr<common_json> meta;
};

void server_context_set_state_callback(server_context & ctx, std::function<void(server_state, common_json)> cb);
bool server_context_load_model(server_context & ctx, const common_params & params);
common_json server_context_get_meta(server_context & ctx);
void server_context_start_loop(server_context & ctx, int64_t idle_ms);
void server_queue_terminate(server_context & ctx);

void register_routes(server_http_context & http, server_routes & routes);
void register_stream_routes(server_http_context & http);

void stream_registry_start_reaper();
void stream_registry_stop();
