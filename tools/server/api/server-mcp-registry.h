// The server's one owner of everything MCP: the server definitions from the configuration, the
// start-up warm-up that lists every server's tools, the live transports started on first use
// (restarted when dead, paused for 5 seconds after a failed start) and the stop at shutdown.
#pragma once

#include "server-mcp.h"
#include "server-tools.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct common_params;

class mcp_registry {
public:
    using clock = std::chrono::steady_clock;

    mcp_registry() = default;
    // Stops and joins every live server.
    ~mcp_registry();
    mcp_registry(const mcp_registry &) = delete;
    mcp_registry & operator=(const mcp_registry &) = delete;

    // Loads the definitions of --mcp-servers-config (first: its names win) and --mcp-servers-json,
    // then starts every server once to list its tools. Throws std::runtime_error on an unreadable
    // file or an invalid text.
    void start(const common_params & params);
    // Adds the definitions of one JSON text; an earlier name wins. Throws std::runtime_error
    // "failed to parse MCP config JSON: ..." (definitions added before the failure stay).
    void mcp_load_config_text(const std::string & text);
    const mcp_server_config * mcp_find_config(const std::string & name) const;

    // The running server of that name, started (again) when needed; empty when unknown,
    // stopping, or its start failed (also for 5 seconds after a failed start).
    std::shared_ptr<server_mcp_transport> get_or_create(const std::string & name);

    size_t server_count() const { return configs_.size(); }
    std::vector<mcp_tool_def> discovered_tools();
    bool stopping() const { return stop_.load(); }
    void request_stop() { stop_.store(true); }

    // Where the time comes from (tests move it on).
    std::function<clock::time_point()> now = [] { return clock::now(); };

private:
    std::vector<mcp_server_config> configs_;   // written only by start, before any call
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<server_mcp_transport>> live_;
    std::map<std::string, clock::time_point> retry_after_;
    std::vector<mcp_tool_def> tools_;
    std::atomic<bool> stop_{false};
};

// The definitions of a parsed configuration: every member of its "mcpServers" object with a
// command, in document order. Throws the JSON layer's error on a member of the wrong type.
std::vector<mcp_server_config> parse_cursor_format(const common_json & root);

// The tools the warm-up found.
std::vector<mcp_tool_def> mcp_registry_tools(mcp_registry & reg);
// Calls a tool of a server: its tool output object, or {"error": "MCP server unavailable: NAME"}.
common_json mcp_call_tool(mcp_registry & reg, const std::string & server, const std::string & tool,
                          const common_json & arguments, const std::function<bool()> & should_stop);
// Refuses further use and makes waiting calls end as "cancelled".
void mcp_registry_stop(mcp_registry & reg);
size_t mcp_registry_server_count(const mcp_registry & reg);

// One tool of an MCP server among the server's tools, named server + "_" + tool. Calls go to the
// registry, which outlives every tool; MCP tools never stream.
class server_mcp_tool : public server_tool {
public:
    server_mcp_tool(mcp_tool_def def, mcp_registry * registry);

    // {"type":"function","function":{"name","description","parameters"}}; a schema that is absent
    // or not an object becomes {}
    common_json definition() override;
    std::string provider() override { return "mcp"; }
    common_json execute(common_json args, const server_tool_stream * stream,
                        const std::function<bool()> & should_stop) override;

private:
    std::string server_;
    std::string tool_;
    mcp_tool_def def_;
    mcp_registry * registry_;
};

// Appends the tools the warm-up found after those already in the list, skipping (with a warning)
// any whose qualified name is taken.
void server_mcp_tools_add(server_tools & tools, mcp_registry & registry);
