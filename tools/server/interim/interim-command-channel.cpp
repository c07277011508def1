/*
 * Gives a child process started by a router a private output stream for state lines and a thread
 * that listens for commands. setup_command_channel runs before anything sends, because
 * send_state_to_router drops messages while the stream is null. Outside a router the environment
 * variable is unset, the stream stays null and standard output is left alone.
 */
#include "interim-command-channel.h"

#include "log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

// ---- router-child command channel ----

server_command_channel::~server_command_channel() {
    if (out) {
        std::fclose(out);
    }
}

void setup_command_channel(server_command_channel & channel) {
    if (std::getenv("TARN_SERVER_ROUTER_PORT") == nullptr) {
        return;
    }
    // Text already buffered must reach the original standard output before descriptor 1 is pointed
    // at standard error.
    std::fflush(stdout);
    // The duplicate keeps the original output reachable after dup2, and close-on-exec keeps
    // programs started later from inheriting it. Ordinary prints then go to standard error and
    // cannot mix with state lines.
    const int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    NABLA_ASSERT(fd >= 0);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    FILE * f = ::fdopen(fd, "w");
    NABLA_ASSERT(f);
    channel.out = f;
}

bool is_router_child(const server_command_channel & channel) {
    (void) channel;
    return std::getenv("TARN_SERVER_ROUTER_PORT") != nullptr;
}

int get_child_role(const server_command_channel & channel) {
    (void) channel;
    const char * role = std::getenv("TARN_SERVER_CHILD_ROLE");
    if (role && std::string(role) == "download") {
        return 2;
    }
    if (role && std::string(role) == "measure") {
        return 3;
    }
    return 1;
}

void send_state_to_router(server_command_channel & channel, const std::string & state, const common_json & payload) {
    // The lock keeps lines from concurrent senders whole.
    std::lock_guard<std::mutex> lk(channel.mtx);
    if (!channel.out) {
        return;
    }
    common_json msg = common_json::object();
    msg["state"] = state;
    msg["payload"] = payload;
    std::fprintf(channel.out, "cmd_child_to_router:state:%s\n", msg.dump().c_str());
    std::fflush(channel.out);
}

void start_stdin_monitor(server_command_channel & channel, std::thread & thread, std::function<void(int)> callback) {
    (void) channel;
    thread = std::thread([callback] {
        LOG_INF("%s: child server monitoring thread started, waiting for EOF on stdin...\n", "operator ()");
        std::string line;
        while (std::getline(std::cin, line)) {
            // The command is 24 characters long, so shorter lines skip the search; it may stand
            // anywhere in the line.
            if (line.size() >= 24 && line.find("cmd_router_to_child:exit") != std::string::npos) {
                LOG_INF("%s: exit command received, exiting...\n", "operator ()");
                callback(0);
                return;
            }
        }
        LOG_INF("%s: EOF on stdin detected, forcing shutdown...\n", "operator ()");
        common_logger_flush(common_logger_instance());
        // _exit runs no exit handlers and flushes no stdio buffers, so both flushes come first.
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
