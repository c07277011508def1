// Client side of MCP servers: a local program started as a child and spoken to in JSON-RPC 2.0,
// one compact JSON text per line over its standard input and output. The transport moves lines
// with three threads of its own; the client operations (handshake, tool listing, tool calls) run
// over it one at a time.
#pragma once

#include "base/json.h"
#include "base/subprocess.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// One configured server.
struct mcp_server_config {
    std::string name;
    std::string command;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;   // set or replaced in the child, in byte order of the keys
    std::string cwd;                          // empty: the server's own
    int32_t timeout_ms = 30000;
};

// Returns true when a wait should give up.
using mcp_stop_check = std::function<bool()>;

// Blocking first-in-first-out queue of lines between one producer and its consumers. Waits are
// bounded (500 ms) so a stop check is seen in time.
class mcp_line_queue {
public:
    explicit mcp_line_queue(size_t capacity = 0) : capacity_(capacity) {}

    // False once the consumer has gone (refusing). A full bounded queue drops its oldest lines.
    bool push(std::string line);
    // True with the oldest line; false when closed and empty, or when the stop check fires.
    bool pop(std::string & line, const mcp_stop_check & stop = nullptr);
    // No more lines will come: consumers take what is left, then get none.
    void close();
    // The consumer has gone: every later push fails; wakes all waiters.
    void refuse();
    void set_capacity(size_t capacity);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::string> lines_;
    bool closed_ = false;
    bool refusing_ = false;
    size_t capacity_ = 0;
};

// One tool as a server lists it.
struct mcp_tool_def {
    std::string server;
    std::string name;
    std::string description;
    common_json input_schema;   // null when the server gives none
};

class server_mcp_transport {
public:
    explicit server_mcp_transport(std::string name) : name_(std::move(name)) {}
    virtual ~server_mcp_transport() = default;
    server_mcp_transport(const server_mcp_transport &) = delete;
    server_mcp_transport & operator=(const server_mcp_transport &) = delete;

    virtual bool start() = 0;
    virtual void shutdown() = 0;
    virtual bool is_alive() const = 0;
    virtual std::string last_error();

    const std::string & name() const { return name_; }

    // Sends a request and waits for the message answering its "id" (the first message at all for
    // a request without one). Failures come back as a JSON-RPC error object with code -32603 and
    // "transport closed", "cancelled" or "request timed out". The caller holds the request mutex.
    common_json send_request(const common_json & request, const mcp_stop_check & stop = nullptr);
    // Tells the server a request was given up (nothing for one without an id, or for initialize).
    void send_cancel(const common_json & request, const std::string & reason);

    // Client operations; each takes the request mutex but `initialize`, whose callers hold it.
    bool initialize(const mcp_stop_check & stop = nullptr);
    std::vector<mcp_tool_def> list_tools(const mcp_stop_check & stop = nullptr);
    // {"plain_text_response": TEXT} or {"error": TEXT}
    common_json call_tool(const std::string & tool, const common_json & arguments,
                          const mcp_stop_check & stop = nullptr);

protected:
    std::string name_;
    int32_t timeout_ms_ = 30000;
    mcp_line_queue outgoing_;
    mcp_line_queue incoming_{65536};
    std::mutex request_mutex_;
    int64_t next_id_ = 1;
    bool initialized_ = false;
    std::string last_error_;
    std::vector<mcp_tool_def> tools_;

private:
    int64_t take_id() { return next_id_++; }
};

// The transport over a child's standard streams.
class server_mcp_stdio : public server_mcp_transport {
public:
    explicit server_mcp_stdio(const mcp_server_config & config);
    ~server_mcp_stdio() override;

    // Resolves the command, starts the child and its three threads; called at most once.
    bool start() override;
    // Stops the child and joins everything; harmless when never started or run twice.
    void shutdown() override;
    bool is_alive() const override { return alive_.load(); }
    // The base text, then "last stderr: " and the child's last 4096 bytes of standard error.
    std::string last_error() override;

private:
    void stdout_reader();
    void stdin_writer();
    void stderr_reader();

    mcp_server_config config_;
    std::unique_ptr<subprocess> process_;
    std::thread stdout_thread_;
    std::thread stdin_thread_;
    std::thread stderr_thread_;
    std::atomic<bool> alive_{false};
    std::mutex stderr_mutex_;
    std::string stderr_tail_;
};

// The command's full path when it names no folder and is found on PATH as an executable file;
// the command unchanged otherwise.
std::string mcp_resolve_command(const std::string & command);

// The child's environment: the server's own without secret-bearing variables, less every entry
// named by a configured key (names compared exactly), then the configured pairs in key order.
std::vector<std::string> mcp_child_environment(const std::map<std::string, std::string> & env);

// Reads lines from a pipe without blocking on it: waits at most 50 ms at a time for bytes, so a
// cleared `alive` is seen; strips one "\r", skips empty lines, and drops a line that grows past
// 8 MiB. Ends at end of file, on a read error, when `alive` is cleared or the callback says false.
void mcp_pump_ndjson(int fd, const std::atomic<bool> & alive, const std::function<bool(std::string)> & on_line);

// Text of a JSON-RPC error reply.
std::string mcp_error_message(const common_json & reply);
// The tool output object of a tools/call "result".
common_json mcp_result_to_output(const common_json & result);
