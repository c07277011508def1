// MCP tools among the server's tools: qualified names and their clashes, the definition, and the
// program end to end over loopback with a real MCP server child (tests/server/tools/mcp-helper-server.cpp):
// listing, calling, and Ctrl-C during a slow call.
#include "api/server-mcp-registry.h"
#include "api/server-tools.h"
#include "common-log-file.h"
#include "fake-tool-programs.h"
#include "mcp-helper-config.h"
#include "params/common-params.h"
#include "poll-until.h"
#include "server-process.h"
#include "server-test-client.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#ifndef MCP_HELPER_SERVER_BIN
#error "MCP_HELPER_SERVER_BIN must name the helper MCP server"
#endif
#ifndef TARN_SERVER_BIN
#error "TARN_SERVER_BIN must name the server program"
#endif

using tarn_test::scratch_dir;

namespace {

std::vector<std::string> tool_names(const server_tools & tools) {
    std::vector<std::string> out;
    for (const auto & t : tools.tools) {
        out.push_back(t->name);
    }
    return out;
}

}   // namespace

TEST(McpTools, QualifiedNamesClashWithEarlierToolsAndAreSkipped) {
    scratch_dir dir;
    common_params params;
    // a's b_c and a_b's c are both a_b_c; read's file is the built-in read_file
    params.mcp_servers_json =
        tarn_test::mcp_helper_servers_json(MCP_HELPER_SERVER_BIN, {{"a", "echo", dir.path("a.log"), "b_c,x"},
                                                                   {"a_b", "echo", dir.path("ab.log"), "c"},
                                                                   {"read", "echo", dir.path("read.log"), "file"}});
    mcp_registry reg;
    {
        tarn_test::common_log_file quiet(LOG_LEVEL_ERROR);
        reg.start(params);
    }
    server_tools tools;
    tarn_test::common_log_file log(LOG_LEVEL_INFO);
    server_tools_setup(tools, {"read_file"}, reg, "");
    EXPECT_EQ(tool_names(tools), (std::vector<std::string>{"read_file", "a_b_c", "a_x"}));
    EXPECT_EQ(log.count("MCP tool \"a_b_c\" from server \"a_b\" collides with an existing tool, skipping"), 1u);
    EXPECT_EQ(log.count("MCP tool \"read_file\" from server \"read\" collides with an existing tool, skipping"), 1u);
    EXPECT_EQ(log.count("Added 2 MCP tools"), 1u);
    EXPECT_EQ(tools.tools[1]->provider(), "mcp");
    EXPECT_EQ(tools.tools[1]->display_name, "a_b_c");
    EXPECT_FALSE(tools.tools[1]->write);
    EXPECT_FALSE(tools.tools[1]->supports_stream);
    EXPECT_FALSE(tools.tools[1]->uses_cwd);
}

TEST(McpTools, DefinitionTakesTheSchemaOnlyWhenItIsAnObject) {
    mcp_registry reg;
    struct row {
        const char * schema;   // null: none given
        const char * parameters;
    };
    const row rows[] = {
        {R"({"type":"object","properties":{"q":{"type":"string"}}})",
         R"({"type":"object","properties":{"q":{"type":"string"}}})"},
        {nullptr, "{}"},
        {R"("a string")", "{}"},
        {"[1]", "{}"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.schema ? r.schema : "none");
        mcp_tool_def def;
        def.server = "s";
        def.name = "t";
        def.description = "does t";
        if (r.schema != nullptr) {
            def.input_schema = common_json::parse(r.schema);
        }
        server_mcp_tool tool(def, &reg);
        EXPECT_EQ(tool.name, "s_t");
        EXPECT_EQ(tool.definition().dump(),
                  std::string(R"({"type":"function","function":{"name":"s_t","description":"does t","parameters":)") +
                      r.parameters + "}}");
    }
}

TEST(McpTools, TheProgramListsAndCallsMcpToolsAndCtrlCCancelsASlowCall) {
    scratch_dir dir;
    scratch_dir models;
    const std::string log_path = dir.path("received.log");
    tarn_test::scoped_env endpoint("MODEL_ENDPOINT", "http://127.0.0.1:9");
    // calls may wait ten minutes: the slow call below ends only when the server stops
    common_json servers =
        common_json::parse(tarn_test::mcp_helper_servers_json(MCP_HELPER_SERVER_BIN, {{"s", "echo", log_path}}));
    servers["mcpServers"]["s"]["timeout_ms"] = 600000;
    tarn_test::server_process server(
        TARN_SERVER_BIN,
        {"--models-dir", models.dir(), "--host", "127.0.0.1", "--port", "0", "--mcp-servers-json", servers.dump()},
        false);
    ASSERT_TRUE(server.wait_for("listening on", 60000)) << server.err_text;
    const int port = server.port();
    ASSERT_GT(port, 0) << server.err_text;

    const test_client::reply list = test_client::request(port, "GET", "/tools");
    ASSERT_EQ(list.status, 200) << list.body;
    std::vector<std::string> names;
    for (const auto & t : common_json::parse(list.body)) {
        names.push_back(t.at("tool").get<std::string>());
        EXPECT_EQ(t.at("type").get<std::string>(), "mcp");
    }
    EXPECT_EQ(names, (std::vector<std::string>{"s_t", "s_env"}));

    const test_client::reply call =
        test_client::request(port, "POST", "/tools", R"({"tool":"s_t","params":{"text":"from the helper"}})");
    EXPECT_EQ(call.status, 200);
    EXPECT_EQ(call.body, R"({"plain_text_response":"from the helper"})");

    // a slow call, then Ctrl-C while it waits
    test_client::reply slow;
    std::thread caller([&] {
        try {
            slow = test_client::request(port, "POST", "/tools", R"({"tool":"s_t","params":{"sleep_ms":600000}})");
        } catch (const std::exception &) {
            // the server may close the connection as it shuts down
        }
    });
    ASSERT_TRUE(tarn_test::poll_until(
        [&] { return tarn_test::mcp_helper_lines_with(log_path, R"("sleep_ms":600000)") == 1; }, 20000));
    // The server closes its connections at once; the call waiting on the MCP server must end too
    // (as "cancelled", within half a second), or the exit would wait out its ten minutes. The
    // bound leaves room for a loaded machine under a sanitizer.
    const auto t0 = std::chrono::steady_clock::now();
    ::kill(server.pid, SIGINT);
    caller.join();
    EXPECT_TRUE(slow.status == 0 || slow.body == R"({"error":"cancelled"})") << slow.body;
    EXPECT_EQ(server.wait_exit(60000), 0) << server.err_text;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
}
