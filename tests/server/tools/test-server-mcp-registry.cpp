// MCP server registry: definitions from the configuration, the warm-up, starting servers on first
// use and after they died, the pause after a failed start, and the stop, against real children
// (tests/server/tools/mcp-helper-server.cpp).
#include "api/server-mcp-registry.h"

#include "common-log-file.h"
#include "fake-tool-programs.h"
#include "mcp-helper-config.h"
#include "poll-until.h"
#include "params/common-params.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#ifndef MCP_HELPER_SERVER_BIN
#error "MCP_HELPER_SERVER_BIN must name the helper MCP server"
#endif

using tarn_test::scratch_dir;

namespace {

// The steady clock ignores changes to the wall clock, and the fractional result can be compared
// with bounds as small as 0.1 s.
double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}   // namespace

// Each row loads into a new registry, so a name accepted from one text cannot show up in the next.
// The part after the loop checks that each member of one full definition reaches its field.
TEST(McpRegistry, DefinitionsTable) {
    struct row {
        const char * text;
        const char * names;   // accepted names joined by ","
        // Null skips the check, so such a row does not prove that nothing was logged.
        const char * warning;
    };
    // In the second row "args" and "env" are of the wrong container type, yet "a" is accepted; a
    // wrong element inside a proper container fails the whole text instead, see
    // WrongMemberTypesFailTheText. The last row repeats a key within one text and expects a single
    // "a", without checking which command wins.
    const row rows[] = {
        {R"({"mcpServers":{"a":{"command":"x"},"b":{"url":"http://h"}}})", "a",
         "MCP server 'b' has no command, skipping"},
        {R"({"mcpServers":{"a":{"command":"x","args":"not a list","env":[1]}}})", "a", nullptr},
        {R"({"mcpServers":[]})", "", "MCP config: no servers found in JSON"},
        {R"({})", "", "MCP config: no servers found in JSON"},
        {R"([1,2])", "", "MCP config: no servers found in JSON"},
        {R"({"mcpServers":{"a":{"command":"x"},"a":{"command":"y"}}})", "a", nullptr},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.text);
        tarn_test::common_log_file log(LOG_LEVEL_WARN);
        mcp_registry reg;
        reg.mcp_load_config_text(r.text);
        std::string names;
        // Only these two names are looked up, in this order, so two hits give "a,b". A row that
        // uses another name needs it added here, or its acceptance goes unnoticed.
        for (const char * n : {"a", "b"}) {
            if (reg.mcp_find_config(n) != nullptr) {
                names += names.empty() ? n : std::string(",") + n;
            }
        }
        EXPECT_EQ(names, r.names);
        if (r.warning != nullptr) {
            EXPECT_EQ(log.count(r.warning), 1u);
        }
    }

    mcp_registry reg;
    reg.mcp_load_config_text(
        R"({"mcpServers":{"s":{"command":"c","args":["1","2"],"env":{"B":"2","A":"1"},"cwd":"/tmp","timeout_ms":250}}})");
    const mcp_server_config * c = reg.mcp_find_config("s");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->command, "c");
    EXPECT_EQ(c->args, (std::vector<std::string>{"1", "2"}));
    // Both sides are sorted maps, so it does not matter that the text gives "B" before "A".
    EXPECT_EQ(c->env, (std::map<std::string, std::string>{{"A", "1"}, {"B", "2"}}));
    EXPECT_EQ(c->cwd, "/tmp");
    EXPECT_EQ(c->timeout_ms, 250);
}

// The first five texts are valid JSON with one value of the wrong type, the last is cut off. Both
// kinds must surface as the same exception type with the same message prefix.
TEST(McpRegistry, WrongMemberTypesFailTheText) {
    for (const char * text : {
             R"({"mcpServers":{"s":{"command":7}}})",
             R"({"mcpServers":{"s":{"command":"c","args":[1]}}})",
             R"({"mcpServers":{"s":{"command":"c","env":{"A":1}}}})",
             R"({"mcpServers":{"s":{"command":"c","cwd":false}}})",
             R"({"mcpServers":{"s":{"command":"c","timeout_ms":"x"}}})",
             R"({"mcpServers":)",
         }) {
        SCOPED_TRACE(text);
        mcp_registry reg;
        try {
            reg.mcp_load_config_text(text);
            // Reached only if the load did not throw. An exception of another type passes the
            // handler below and fails the test through gtest.
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error & e) {
            // With start position 0, rfind can match only at index 0, so this tests for a prefix;
            // the parser's own wording after it is left open.
            EXPECT_EQ(std::string(e.what()).rfind("failed to parse MCP config JSON: ", 0), 0u) << e.what();
        }
    }
}

TEST(McpRegistry, WarmUpListsEveryServerOnceAndTheFileWins) {
    scratch_dir dir;
    const std::string file_log = dir.path("file.log");
    const std::string inline_log = dir.path("inline.log");
    const std::string other_log = dir.path("other.log");
    const std::string config = dir.path("mcp.json");
    {
        // The inner block closes the stream, so the whole definition is on disk before the
        // registry starts.
        std::ofstream f(config);
        f << tarn_test::mcp_helper_servers_json(MCP_HELPER_SERVER_BIN, {{"s", "echo", file_log}});
    }
    common_params params;
    params.mcp_servers_config = config;
    // "s" is defined in both sources, each time with its own log file, so the logs tell which
    // definition was really run.
    params.mcp_servers_json = tarn_test::mcp_helper_servers_json(MCP_HELPER_SERVER_BIN,
                                                                 {{"s", "echo", inline_log}, {"o", "echo", other_log}});
    tarn_test::common_log_file log(LOG_LEVEL_INFO);
    mcp_registry reg;
    reg.start(params);
    EXPECT_EQ(log.count("MCP config: duplicate server name 's', skipping"), 1u);
    EXPECT_EQ(log.count("MCP warmup: 's' discovered 2 tools"), 1u);
    EXPECT_EQ(log.count("MCP warmup: 'o' discovered 2 tools"), 1u);
    EXPECT_EQ(mcp_registry_server_count(reg), 2u);

    const std::vector<mcp_tool_def> tools = mcp_registry_tools(reg);
    // Two servers with "t" and "env" each: indexes 0 and 1 belong to "s", 2 and 3 to "o".
    ASSERT_EQ(tools.size(), 4u);
    EXPECT_EQ(tools[0].server, "s");
    EXPECT_EQ(tools[0].name, "t");
    EXPECT_EQ(tools[2].server, "o");
    EXPECT_EQ(tarn_test::mcp_helper_lines_with(file_log, "\"tools/list\""), 1u);
    EXPECT_EQ(tarn_test::mcp_helper_lines_with(inline_log, "\"initialize\""), 0u);

    // the first call starts the server again; the next ones reuse it
    for (const char * text : {"one", "two"}) {
        common_json args = common_json::empty_object();
        args["text"] = text;
        EXPECT_EQ(mcp_call_tool(reg, "s", "t", args, nullptr)["plain_text_response"], text);
    }
    // One handshake comes from the warm-up and one from the call with "one"; the call with "two"
    // adds none. The helper appends to its log, so lines of both processes are counted together.
    EXPECT_EQ(tarn_test::mcp_helper_lines_with(file_log, "\"initialize\""), 2u);
}

TEST(McpRegistry, NoDefinitionsNoWarmUp) {
    common_params params;
    params.mcp_servers_json = R"({"mcpServers":{}})";
    tarn_test::common_log_file log(LOG_LEVEL_INFO);
    mcp_registry reg;
    reg.start(params);
    EXPECT_EQ(mcp_registry_server_count(reg), 0u);
    EXPECT_EQ(log.count("MCP warmup"), 0u);
    // A name that was never defined gives the caller the same error as a server that fails to
    // start.
    EXPECT_EQ(mcp_call_tool(reg, "s", "t", common_json::empty_object(), nullptr).dump(),
              R"({"error":"MCP server unavailable: s"})");
}

TEST(McpRegistry, DeadServerIsReplacedAtTheNextCall) {
    scratch_dir dir;
    const std::string log_path = dir.path("received.log");
    mcp_registry reg;
    reg.mcp_load_config_text(
        tarn_test::mcp_helper_servers_json(MCP_HELPER_SERVER_BIN, {{"s", "exit-after-reply", log_path}}));
    tarn_test::common_log_file log(LOG_LEVEL_WARN);
    for (int i = 0; i < 3; ++i) {
        // Holding the transport here lets the loop watch this very child die after the call below
        // has used it.
        const std::shared_ptr<server_mcp_transport> live = reg.get_or_create("s");
        ASSERT_TRUE(live);
        common_json args = common_json::empty_object();
        args["text"] = "x";
        EXPECT_EQ(mcp_call_tool(reg, "s", "t", args, nullptr).dump(), R"({"plain_text_response":"x"})");
        // the child exits right after its reply; the next lookup must find it dead
        EXPECT_TRUE(tarn_test::poll_until([&] { return !live->is_alive(); }));
    }
    EXPECT_EQ(tarn_test::mcp_helper_lines_with(log_path, "\"initialize\""), 3u);
    // Three starts but two messages: the first round finds nothing to replace, and no lookup
    // follows the third child's death.
    EXPECT_EQ(log.count("MCP 's' is no longer alive: "), 2u);
}

TEST(McpRegistry, FailedStartPausesRetriesForFiveSeconds) {
    mcp_registry reg;
    auto fake_now = std::chrono::steady_clock::now();
    // The registry reads the test's variable by reference, so adding to it moves the registry's
    // clock without any sleeping.
    reg.now = [&] { return fake_now; };
    reg.mcp_load_config_text(R"({"mcpServers":{"x":{"command":"/nonexistent/mcp-server"}}})");
    tarn_test::common_log_file log(LOG_LEVEL_WARN);
    const auto call = [&] { return mcp_call_tool(reg, "x", "t", common_json::empty_object(), nullptr).dump(); };
    EXPECT_EQ(call(), R"({"error":"MCP server unavailable: x"})");
    EXPECT_EQ(log.count("MCP 'x': failed to start: "), 1u);
    // The caller sees the same error whether a start was tried or skipped, so only the log count
    // tells them apart. At 4999 ms the pause still holds; one more millisecond makes 5000 and the
    // start is tried again.
    fake_now += std::chrono::milliseconds(4999);
    EXPECT_EQ(call(), R"({"error":"MCP server unavailable: x"})");
    EXPECT_EQ(log.count("MCP 'x': failed to start: "), 1u);   // not tried again
    fake_now += std::chrono::milliseconds(1);
    EXPECT_EQ(call(), R"({"error":"MCP server unavailable: x"})");
    EXPECT_EQ(log.count("MCP 'x': failed to start: "), 2u);
}

TEST(McpRegistry, StopCancelsAWaitingCallAndRefusesLaterOnes) {
    scratch_dir dir;
    const std::string log_path = dir.path("received.log");
    mcp_registry reg;
    reg.mcp_load_config_text(tarn_test::mcp_helper_servers_json(MCP_HELPER_SERVER_BIN, {{"s", "echo", log_path}}));
    common_json args = common_json::empty_object();
    args["sleep_ms"] = 20000;   // far past the bound below: the stop must not wait for the reply
    common_json out;
    std::chrono::steady_clock::time_point stopped_at;
    std::thread caller([&] { out = mcp_call_tool(reg, "s", "t", args, nullptr); });
    // wait until the call has been sent
    const auto t0 = std::chrono::steady_clock::now();
    // The helper logs a line before it acts on it, so a logged call is one already being handled.
    // The 10 s limit keeps a server that never starts from hanging the test.
    while (tarn_test::mcp_helper_lines_with(log_path, "tools/call") == 0 && seconds_since(t0) < 10) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stopped_at = std::chrono::steady_clock::now();
    mcp_registry_stop(reg);
    caller.join();
    // Half of the call's 20 s sleep: a stop that waited for the reply would overrun it. The caller
    // thread writes its result before the join, so reading it afterwards is no race.
    EXPECT_LT(seconds_since(stopped_at), 10.0);
    EXPECT_EQ(out.dump(), R"({"error":"cancelled"})");
    // Before the stop this lookup would have started or reused the server; afterwards it must be
    // refused.
    EXPECT_EQ(mcp_call_tool(reg, "s", "t", common_json::empty_object(), nullptr).dump(),
              R"({"error":"MCP server unavailable: s"})");
}

TEST(McpRegistry, CallerStopCheckReachesTheServer) {
    scratch_dir dir;
    mcp_registry reg;
    reg.mcp_load_config_text(
        tarn_test::mcp_helper_servers_json(MCP_HELPER_SERVER_BIN, {{"s", "echo", dir.path("received.log")}}));
    // the reply would come after 5 s; the stop is seen at the next half-second check
    common_json args = common_json::empty_object();
    args["sleep_ms"] = 5000;
    const auto t0 = std::chrono::steady_clock::now();
    const common_json out = mcp_call_tool(reg, "s", "t", args, [&] { return seconds_since(t0) > 0.1; });
    EXPECT_EQ(out.dump(), R"({"error":"cancelled"})");
    // The bound lies well below the 5 s reply, so meeting it shows that the stop check ended the
    // wait.
    EXPECT_LT(seconds_since(t0), 2.5);
}
