// The router child's end of the line protocol with its router: the private stream that keeps the
// standard output the process started with for state lines (everything else printed goes to
// standard error), the role the router chose through the environment, and the thread that watches
// standard input for the exit command or the router's disappearance.
#pragma once

#include "base/json.h"
#include "base/server-child-role.h"
#include "engine/server-context.h"

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

struct child_command_channel {
    FILE * out = nullptr;   // the private stream; null outside a router child
    std::mutex mtx;         // one state line at a time
    child_command_channel() = default;
    child_command_channel(const child_command_channel &) = delete;
    child_command_channel & operator=(const child_command_channel &) = delete;
    ~child_command_channel();
};

// In a router child (TARN_SERVER_ROUTER_PORT set): duplicates standard output into the private
// stream (not inherited by processes this one starts) and points standard output at standard
// error. Elsewhere nothing happens.
void setup_command_channel(child_command_channel & channel);
// Writes "cmd_child_to_router:state:" + {"state","payload"} as compact JSON + "\n" and flushes, as
// one line; nothing without a private stream.
void send_state_to_router(child_command_channel & channel, const std::string & state, const common_json & payload);
// Starts the thread that calls shutdown(0) on a line holding "cmd_router_to_child:exit" and ends
// the process with status 1 at the end of standard input. The caller joins it at shut-down.
std::thread start_stdin_monitor(std::function<void(int)> shutdown);

// The name a state line carries for a state; any other value is fatal.
const char * server_state_name(server_state state);
