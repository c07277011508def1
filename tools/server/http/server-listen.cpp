// The start and stop every serving role shares: the interrupt handling, the announcement of the
// listening addresses and the remote-access start.
#include "server-listen.h"

#include "params/common-params.h"
#include "base/log.h"
#include "server-connect.h"
#include "server-http.h"

#include <cerrno>
#include <csignal>
#include <mutex>
#include <thread>
#include <fcntl.h>
#include <unistd.h>

// Becomes 1 at the first SIGINT; the signal handler reads the old value to recognise a second one.
std::atomic<int32_t> server_is_terminating{0};

namespace {

struct shutdown_handler_slot {
    std::mutex m;
    std::function<void(int)> handler;
};

shutdown_handler_slot & shutdown_handler_storage() {
    static shutdown_handler_slot s;
    return s;
}

}   // namespace

// Waits for a running handler to finish, since both functions take the same mutex. The handler
// must therefore not call this itself, or it would deadlock. An empty function removes the current
// one.
void server_set_shutdown_handler(std::function<void(int)> handler) {
    shutdown_handler_slot & s = shutdown_handler_storage();
    std::lock_guard<std::mutex> lk(s.m);
    s.handler = std::move(handler);
}

void server_call_shutdown_handler(int sig) {
    shutdown_handler_slot & s = shutdown_handler_storage();
    std::lock_guard<std::mutex> lk(s.m);
    if (s.handler) {
        s.handler(sig);
    }
}

// ---------------------------------------------------------------------------------------------
// interrupts: the signal handler only touches async-signal-safe state; a waiting thread runs
// the shutdown handler outside signal context.

static int interrupt_pipe[2] = {-1, -1};

// The exchange returns 0 the first time, which wakes the waiting thread through the pipe, and 1
// the second time, which exits at once even if the shutdown hangs.
static void server_sigint_handler(int) {
    if (server_is_terminating.exchange(1) == 1) {
        static const char msg[] = "Received second interrupt, terminating immediately.\n";
        (void) !::write(STDERR_FILENO, msg, sizeof(msg) - 1);
        ::_exit(1);
    }
    const char b = 2;
    (void) !::write(interrupt_pipe[1], &b, 1);
}

// The pipe and its reader are set up before the signal handler is installed, so it never writes to
// descriptor -1. Later calls do nothing.
void server_install_interrupt_handler() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (::pipe2(interrupt_pipe, O_CLOEXEC) != 0) {
            return;
        }
        std::thread([] {
            char b = 0;
            for (;;) {
                const ssize_t n = ::read(interrupt_pipe[0], &b, 1);
                if (n == 1) {
                    server_call_shutdown_handler(2);
                    continue;
                }
                // A read interrupted by a signal is retried, as returning would leave later
                // interrupts unanswered.
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                return;
            }
        }).detach();
        struct sigaction sa {};
        sa.sa_handler = server_sigint_handler;
        sigemptyset(&sa.sa_mask);
        // SA_RESTART resumes many interrupted system calls instead of failing them with EINTR.
        sa.sa_flags = SA_RESTART;
        ::sigaction(SIGINT, &sa, nullptr);
    });
}

bool server_on_listening(server_http_context & http, const common_params & params, server_connect & connect) {
    for (const auto & address : http.listening_addresses) {
        LOG_INF("%s: listening on %s\n", __func__, address.c_str());
    }
    if (params.connect && !connect.start(params, http.port)) {
        LOG_ERR("%s: exiting due to tarn-connect error\n", __func__);
        return false;
    }
    return true;
}

// Expects a started server, whose addresses and final port it uses. If remote access fails, the
// listeners are stopped and joined before cleanup, so no listener thread is left when it runs. A
// null result means cleanup has already run; otherwise the caller owns the connection.
std::unique_ptr<server_connect> server_listen_or_clean_up(server_http_context & http, const common_params & params,
                                                          bool install_signal_handler,
                                                          const std::function<void()> & cleanup) {
    if (install_signal_handler) {
        server_install_interrupt_handler();
    }
    auto connect = std::make_unique<server_connect>();
    if (!server_on_listening(http, params, *connect)) {
        http.stop();
        http.join();
        cleanup();
        return nullptr;
    }
    return connect;
}
