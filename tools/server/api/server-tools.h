// Server tools: the tool interface, the tools object with its "/tools" handlers, and the start-up
// that fills it. Tool calls never pass through the task queue; a streamed call sends its output
// through the tools object's own result queue.
#pragma once

#include "base/json.h"
#include "engine/tasks/server-queue.h"
#include "engine/tasks/server-task-result.h"
#include "http/server-http.h"
#include "server-tools-runtime.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class mcp_registry;

// One chunk of a streamed call's output, or the call's final result.
struct server_tool_stream_result : server_task_result {
    std::string chunk;
    bool done = false;   // the final result of the call
    std::string error;   // final result only; empty on success

    bool is_error() const override { return false; }
    bool is_stop() const override { return true; }
    void update(task_result_state & state) override { (void) state; }
    // {"done":true[,"error":...]} for the final result, {"chunk":...} otherwise
    common_json to_json() override;
};

// What a streamed execution receives to send its output and to learn whether the client is there.
struct server_tool_stream {
    server_response * results = nullptr;
    int id = -1;
    std::function<bool()> client_alive;

    // Sends a non-empty text as one chunk of this call.
    void send_chunk(const std::string & text) const;
};

// An agent tool. Several calls of one tool may run at once: no per-call state in the object.
class server_tool {
public:
    std::string name;
    std::string display_name;
    bool write = false;             // modifies files or runs programs
    bool supports_stream = false;   // accepts streamed execution
    bool uses_cwd = false;          // honours the "cwd" argument

    virtual ~server_tool() = default;
    virtual common_json definition() = 0;
    virtual std::string provider() { return "server"; }
    // stream is null unless the call is streamed; a streamed tool's return value is ignored
    virtual common_json execute(common_json args, const server_tool_stream * stream,
                                const std::function<bool()> & should_stop) = 0;
};

// One argument of a definition: {"type": type, "description": description}.
common_json server_tool_param(const char * type, const std::string & description);
// {"error": message}: a failure the tool detects itself.
common_json server_tool_error(const std::string & message);
// {"type":"function","function":{"name","description","parameters":{"type":"object","properties"[,"required"]}}}
common_json server_tool_definition(const std::string & name, const std::string & description, common_json properties,
                                   const std::vector<std::string> & required);

struct server_tools {
    std::vector<std::unique_ptr<server_tool>> tools;   // registration order; fixed once set up
    server_response results;                           // streamed calls' output
    std::atomic<int32_t> next_id{0};
    std::unique_ptr<server_tools_runtime> runtime;   // fixed by --tools-runtime; may be empty
    server_http_context::handler_t get_tools;        // GET "/tools"; empty until setup
    server_http_context::handler_t post_tools;       // POST "/tools"; empty until setup
    int32_t max_concurrent = 0;                      // calls running at once; 0: the number of cores
    std::atomic<int32_t> running{0};                 // calls running now, streamed ones included

    // The limit max_concurrent stands for.
    int32_t call_limit() const;
};

// The answer of every POST "/tools": a streamed call's worker is joined and its id dropped when the
// answer is done with, whichever way the stream ended. A call beyond the tools object's limit is
// answered 429 with "Retry-After", so that no call waits for a thread and none is started unbounded.
struct server_tools_res : server_http_res {
    std::thread worker;
    server_response * results = nullptr;   // set only for a streamed call
    int id = -1;

    void on_complete() override { finish(); }
    ~server_tools_res() override { finish(); }

private:
    void finish();
};

// The built-in tools, in their fixed order.
std::vector<std::unique_ptr<server_tool>> server_tools_builtins();

// Installs the runtime of runtime_value (when not empty), the built-in tools named (the word "all"
// names every one; the list keeps the built-in order), after them the tools the MCP servers listed
// at start-up, and the two handlers. Throws
// std::runtime_error for an unknown name or a bad runtime value.
void server_tools_setup(server_tools & tools, const std::vector<std::string> & names, mcp_registry & mcp,
                        const std::string & runtime_value);
