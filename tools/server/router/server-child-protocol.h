// The router's side of the line protocol with its children: state lines read from each child's
// output ("cmd_child_to_router:state:" + compact JSON {"state", "payload"} + line feed), the exit
// command written to its input, and the one watcher thread that reads every child's output,
// applies its state lines, kills children that outlive their stop deadline and reaps them.
#pragma once

#include "server-models.h"

#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#define ROUTER_CMD_STATE_PREFIX "cmd_child_to_router:state:"
#define ROUTER_CMD_EXIT         "cmd_router_to_child:exit"

// Longest partial line kept between reads; a longer one is dropped.
constexpr size_t ROUTER_LINE_MAX = 1048576;

struct watched_child {
    std::string name;
    server_subproc_ptr process;
    int kind = 1;   // server_role
    int port = 0;
    std::string buf[2];   // standard output, standard error
    bool eof[2] = {false, false};
    bool outputs_closed = false;
    int64_t kill_deadline = 0;   // ms of the process clock; 0 none
};

enum watcher_command_type : int {
    WATCHER_CMD_ADD = 0,
    WATCHER_CMD_STOP = 1,
    WATCHER_CMD_SHUTDOWN = 2,
};

struct watcher_command {
    int type = WATCHER_CMD_ADD;
    watched_child child;       // add
    std::string name;          // stop
    int timeout_seconds = 0;   // stop
    bool send_exit = false;    // stop
};

struct server_child_watcher {
    server_models & owner;
    std::mutex mtx;   // guards the queue only
    std::deque<watcher_command> queue;
    std::vector<watched_child> children;   // watcher thread only
    std::thread thread;

    explicit server_child_watcher(server_models & owner) : owner(owner) {}
    // Queues the shut-down and joins; children still watched are left alone.
    ~server_child_watcher();
    server_child_watcher(const server_child_watcher &) = delete;
    server_child_watcher & operator=(const server_child_watcher &) = delete;

    // Starts the thread; std::system_error when it cannot be created.
    void start();
    void watch(const std::string & name, const server_subproc_ptr & process, int kind, int port, int timeout_seconds);
    void stop_child(const std::string & name, int timeout_seconds, bool send_exit);
    void push_command(watcher_command && cmd);

    void run();
    // False after a shut-down command.
    bool drain_commands();
    void read_stream(watched_child & child, int stream);
    void on_line(watched_child & child, int stream, const std::string & line);
};

// Reads what the descriptor holds without blocking: the byte count, 0 when nothing waits, -1 at
// end of file or on an error.
int pipe_read_available(int fd, char * buf, size_t cap);

// Child side: the key its router gave it (TARN_SERVER_CHILD_TOKEN) leaves the environment, so that
// nothing the child starts inherits it, and becomes an API key every request must carry.
void server_child_take_token(common_params & params);
