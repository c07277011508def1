// Program entry of the server: choice of role (single model, router, download or measure child),
// the parameter fix-ups before every role, the single-model start-up and the shutdown path.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

struct common_params;
struct common_model_plans;
struct child_command_channel;
struct server_http_context;
struct server_connect;

enum server_role {
    SERVER_ROLE_ROUTER = 0,
    SERVER_ROLE_MODEL = 1,
    SERVER_ROLE_DOWNLOAD = 2,
    SERVER_ROLE_MEASURE = 3,
};

struct server_run_options {
    bool install_signal_handler = true;
    bool download_models = true;
};

// Filled once start-up has succeeded; called by the interrupt handling and the stdin monitor.
extern std::function<void(int)> server_shutdown_handler;
// 0 at start, 1 after the first interrupt.
extern std::atomic<int32_t> server_is_terminating;

int tarn_server(int argc, char ** argv);
int server_run(common_params & params, int argc, char ** argv, child_command_channel & channel,
               const server_run_options & options);
bool server_prepare_params(common_params & params, server_role role);
int server_run_instance(common_params & params, child_command_channel & channel, const common_model_plans & meta,
                        const server_run_options & options);
bool server_on_listening(server_http_context & http, const common_params & params, server_connect & connect);
// Installs the interrupt handling when asked, then announces the listening address. When that
// fails the HTTP server is stopped and joined, `cleanup` runs and the result is null.
std::unique_ptr<server_connect> server_listen_or_clean_up(server_http_context & http, const common_params & params,
                                                          bool install_signal_handler,
                                                          const std::function<void()> & cleanup);

// The role chosen for these parameters: a router child's role from its environment, otherwise the
// single-model role when a model path, hub repository or registry reference is given, else router.
server_role server_select_role(const common_params & params, const child_command_channel & channel);

// The interrupt handling: the first SIGINT wakes a thread that calls server_shutdown_handler(2);
// a second one writes its message and ends the process with exit code 1.
void server_install_interrupt_handler();
