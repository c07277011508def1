// The start and stop every serving role shares: the interrupt handling, the announcement of the
// listening addresses and the remote-access start.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

struct common_params;
struct server_http_context;
struct server_connect;

// How a serving role starts: whether it installs the interrupt handling and fetches its models.
struct server_run_options {
    bool install_signal_handler = true;
    bool download_models = true;
};

// Set once start-up has succeeded and cleared before what it stops is destroyed; called by the
// interrupt handling and the stdin monitor. Setting or clearing it waits for a call in progress,
// so no call outlives the objects its handler reaches.
void server_set_shutdown_handler(std::function<void(int)> handler);
void server_call_shutdown_handler(int sig);
// 0 at start, 1 after the first interrupt.
extern std::atomic<int32_t> server_is_terminating;

// The interrupt handling: the first SIGINT wakes a thread that calls server_call_shutdown_handler(2);
// a second one writes its message and ends the process with exit code 1.
void server_install_interrupt_handler();

bool server_on_listening(server_http_context & http, const common_params & params, server_connect & connect);
// Installs the interrupt handling when asked, then announces the listening address. When that
// fails the HTTP server is stopped and joined, `cleanup` runs and the result is null.
std::unique_ptr<server_connect> server_listen_or_clean_up(server_http_context & http, const common_params & params,
                                                          bool install_signal_handler,
                                                          const std::function<void()> & cleanup);
