// INTERIM: the router-child side of the command channel (the private stream for state lines, the
// role chosen by the environment, the stdin monitor) and the state names, with the names the
// server entry calls, until the server's common routines provide them.
#pragma once

#include "json.h"
#include "server-context.h"

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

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

// The name a state line carries for a state; any other value is fatal.
const char * server_state_name(server_state state);
