/*
 * Moves the state-line stream away from standard output, writes state lines to it and watches
 * standard input for the router's word to stop. setup_command_channel must run before the first
 * state line, since send_state_to_router drops lines while the stream is null. The monitor thread
 * ends in one of two ways: an exit line calls the shutdown callback, end of input ends the whole
 * process.
 */
#include "server-child-channel.h"

#include "base/log.h"
#include "base/server-common.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

child_command_channel::~child_command_channel() {
    if (out != nullptr) {
        std::fclose(out);
    }
}

void setup_command_channel(child_command_channel & channel) {
    if (!is_router_child()) {
        return;
    }
    // Text already buffered must leave before descriptor 1 is switched, or it would come out on
    // standard error later.
    std::fflush(stdout);
    // close-on-exec: tools and converters this process starts never hold the router's pipe
    const int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    NABLA_ASSERT(fd >= 0);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    FILE * f = ::fdopen(fd, "w");
    NABLA_ASSERT(f);
    channel.out = f;
}

void send_state_to_router(child_command_channel & channel, const std::string & state, const common_json & payload) {
    common_json msg = common_json::object();
    msg["state"] = state;
    msg["payload"] = payload;
    const std::string line = "cmd_child_to_router:state:" + json_dump_safe(msg) + "\n";
    // The lock covers the null check, the write and the flush, so lines from several threads never
    // mix.
    std::lock_guard<std::mutex> lk(channel.mtx);
    if (channel.out == nullptr) {
        return;
    }
    std::fputs(line.c_str(), channel.out);
    std::fflush(channel.out);
}

std::thread start_stdin_monitor(std::function<void(int)> shutdown) {
    return std::thread([shutdown] {
        LOG_INF("%s: child server monitoring thread started, waiting for EOF on stdin...\n", "operator ()");
        std::string line;
        while (std::getline(std::cin, line)) {
            // The command text is 24 characters long, so a line of 23 or fewer cannot hold it and
            // skips the search.
            if (line.size() > 23 && line.find("cmd_router_to_child:exit") != std::string::npos) {
                LOG_INF("%s: exit command received, exiting...\n", "operator ()");
                shutdown(0);
                return;
            }
        }
        LOG_INF("%s: EOF on stdin detected, forcing shutdown...\n", "operator ()");
        // the router is gone: end now, without running destructors under the threads still
        // serving (no exit handlers are registered; the buffered output is written first)
        common_logger_flush(common_logger_instance());
        std::fflush(nullptr);
        ::_exit(1);
    });
}

const char * server_state_name(server_state state) {
    switch ((int) state) {
        case 0: return "downloading";
        case 1: return "measuring";
        case SERVER_STATE_LOADING: return "loading";
        case SERVER_STATE_READY: return "ready";
        case SERVER_STATE_SLEEPING: return "sleeping";
    }
    NABLA_ABORT("invalid server_state");
}
