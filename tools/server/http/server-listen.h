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

// Filled once start-up has succeeded; called by the interrupt handling and the stdin monitor.
extern std::function<void(int)> server_shutdown_handler;
// 0 at start, 1 after the first interrupt.
extern std::atomic<int32_t> server_is_terminating;

// The interrupt handling: the first SIGINT wakes a thread that calls server_shutdown_handler(2);
// a second one writes its message and ends the process with exit code 1.
void server_install_interrupt_handler();

bool server_on_listening(server_http_context & http, const common_params & params, server_connect & connect);
// Installs the interrupt handling when asked, then announces the listening address. When that
// fails the HTTP server is stopped and joined, `cleanup` runs and the result is null.
std::unique_ptr<server_connect> server_listen_or_clean_up(server_http_context & http, const common_params & params,
                                                          bool install_signal_handler,
                                                          const std::function<void()> & cleanup);
