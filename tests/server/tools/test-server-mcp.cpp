// MCP client: the transport's lines, time-outs, cancellation, dead children and shut-down against
// a real child (tests/server/tools/mcp-helper-server.cpp), and the client operations' reply handling.
#include "api/server-mcp.h"

#include "common-log-file.h"
#include "fake-tool-programs.h"
#include "poll-until.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#ifndef MCP_HELPER_SERVER_BIN
#error "MCP_HELPER_SERVER_BIN must name the helper MCP server"
#endif

using tarn_test::scratch_dir;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A file that does not exist yet gives an empty list, so tests can poll a log before the child has
// created it.
std::vector<std::string> read_lines(const std::string & path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

// A helper server in one mode, logging what it receives into a scratch folder.
struct helper {
    // The order of the members matters: the log path is built from the folder, and as members are
    // destroyed in reverse, the transport goes before the folder its child writes to.
    scratch_dir dir;
    std::string log = dir.path("received.log");
    std::unique_ptr<server_mcp_stdio> transport;

    // Only builds the transport; each test calls start() itself. No NAMES argument is passed, so
    // the helper lists its default tools "t" and "env".
    explicit helper(const std::string & mode, int32_t timeout_ms = 10000, std::map<std::string, std::string> env = {}) {
        mcp_server_config config;
        config.name = "s";
        config.command = MCP_HELPER_SERVER_BIN;
        config.args = {mode, log};
        config.env = std::move(env);
        config.timeout_ms = timeout_ms;
        transport = std::make_unique<server_mcp_stdio>(config);
    }

    std::vector<std::string> received() const { return read_lines(log); }

    // The arguments are given as JSON text; a malformed literal throws here, before anything is
    // sent.
    common_json call(const char * tool, const std::string & args_json, const mcp_stop_check & stop = nullptr) {
        return transport->call_tool(tool, common_json::parse(args_json), stop);
    }
};

common_json json(const char * text) { return common_json::parse(text); }

}   // namespace

// Ids count requests only: initialize takes 1, the notification has none, tools/list takes 2 and
// the call 3. The tests below that expect request id 3 and look at the fifth logged line depend on
// this sequence.
TEST(McpClient, SendsTheExactLinesWithIdsInOrderAndListsOnce) {
    helper h("echo");
    ASSERT_TRUE(h.transport->start());
    const std::vector<mcp_tool_def> tools = h.transport->list_tools();
    ASSERT_EQ(tools.size(), 2u);
    EXPECT_EQ(tools[0].server, "s");
    EXPECT_EQ(tools[0].name, "t");
    EXPECT_EQ(tools[0].description, "answers its text");
    EXPECT_EQ(tools[0].input_schema.dump(), R"({"type":"object","properties":{"text":{"type":"string"}}})");
    EXPECT_EQ(tools[1].name, "env");
    EXPECT_EQ(tools[1].description, "");
    // The helper gives "env" neither description nor schema: the first becomes an empty string,
    // the second stays null.
    EXPECT_TRUE(tools[1].input_schema.is_null());

    EXPECT_EQ(h.call("t", R"({"text":"hi"})").dump(), R"({"plain_text_response":"hi"})");
    EXPECT_EQ(h.transport->list_tools().size(), 2u);   // from the cache

    // Waits for the four expected lines first, as the child's log is written by another process.
    ASSERT_TRUE(tarn_test::poll_until([&] { return h.received().size() >= 4; }));
    const std::vector<std::string> want = {
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"Tarnkit","version":"1.0"}}})",
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
        R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
        R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"t","arguments":{"text":"hi"}}})",
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(100));   // a stray fifth line would show
    EXPECT_EQ(h.received(), want);
}

TEST(McpClient, RepliesAreFoundAmongOtherTrafficAndLineEndings) {
    for (const char * mode : {"notify", "crlf", "oversized"}) {
        SCOPED_TRACE(mode);
        tarn_test::common_log_file log(LOG_LEVEL_WARN);
        helper h(mode);
        ASSERT_TRUE(h.transport->start());
        EXPECT_EQ(h.call("t", R"({"text":"one"})").dump(), R"({"plain_text_response":"one"})");
        EXPECT_EQ(h.call("t", R"({"text":"two"})").dump(), R"({"plain_text_response":"two"})");
        // The helper puts its long line before replies to calls only, so the handshake adds
        // nothing and two calls give two drops. Its 9 MiB are 9437184 bytes, above the limit of
        // 8388608.
        EXPECT_EQ(log.count("MCP: dropping oversized line (> 8388608 bytes) from child pipe"),
                  std::string(mode) == "oversized" ? 2u : 0u);
    }
}

// The call gives up after 1000 ms while the helper sleeps 1500 ms, so the late reply arrives about
// half a second into the second call, which still has time left for its own.
TEST(McpClient, TimeOutTellsTheServerAndItsLateReplyIsDropped) {
    helper h("echo", 1000);
    ASSERT_TRUE(h.transport->start());
    // Listing first uses up id 2, so the timed-out call below is request 3 and its cancellation is
    // the fifth line.
    ASSERT_TRUE(h.transport->list_tools().size() == 2u);
    EXPECT_EQ(h.call("t", R"({"text":"late","sleep_ms":1500})").dump(), R"({"error":"request timed out"})");
    // the helper answers one line at a time: the late reply to id 3 comes while this call waits,
    // and must not be taken for its own
    EXPECT_EQ(h.call("t", R"({"text":"now","sleep_ms":0})").dump(), R"({"plain_text_response":"now"})");
    // No polling is needed: the helper reads its lines in order, so it logged the cancellation
    // before it answered the second call.
    const std::vector<std::string> got = h.received();
    ASSERT_GE(got.size(), 5u);
    EXPECT_EQ(
        got[4],
        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3,"reason":"request timed out"}})");
}

TEST(McpClient, StopCheckCancelsTheWait) {
    helper h("echo");
    ASSERT_TRUE(h.transport->start());
    ASSERT_TRUE(h.transport->list_tools().size() == 2u);
    const auto t0 = std::chrono::steady_clock::now();
    const auto stop = [&] { return seconds_since(t0) > 0.1; };
    // the reply would come after 10 s; the stop is seen at the next check
    EXPECT_EQ(h.call("t", R"({"sleep_ms":10000})", stop).dump(), R"({"error":"cancelled"})");
    // Well below both the 10 s sleep and the helper's default 10 s time-out, so neither of those
    // can have ended the wait.
    EXPECT_LT(seconds_since(t0), 5.0);
    // the helper reads the notification once its sleep is over
    ASSERT_TRUE(tarn_test::poll_until([&] { return h.received().size() >= 5; }, 30000));
    EXPECT_EQ(h.received()[4],
              R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3,"reason":"cancelled"}})");
}

// The end of the child must wake the waiting call by itself, with an error distinct from a
// time-out or a stop.
TEST(McpClient, ChildExitingMidCallClosesTheTransportWithoutCancel) {
    // a call that missed the child's end would wait out the minute's time-out
    helper h("exit-mid-call", 60000);
    ASSERT_TRUE(h.transport->start());
    ASSERT_EQ(h.transport->list_tools().size(), 2u);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(h.call("t", R"({"text":"x"})").dump(), R"({"error":"transport closed"})");
    EXPECT_LT(seconds_since(t0), 10.0);   // room for a loaded machine under a sanitizer
    // Polled, so the test does not demand that the transport already reports the death when the
    // call returns.
    EXPECT_TRUE(tarn_test::poll_until([&] { return !h.transport->is_alive(); }));
    // closed for good: the next call fails at once
    EXPECT_EQ(h.call("t", R"({"text":"y"})").dump(), R"({"error":"transport closed"})");
    for (const std::string & line : h.received()) {
        EXPECT_EQ(line.find("notifications/cancelled"), std::string::npos) << line;
    }
}

// The reply and the end of the pipe arrive almost together; the reply must still be delivered
// before the transport counts as dead.
TEST(McpClient, ServerExitingAfterItsReplyIsSeenDead) {
    helper h("exit-after-reply");
    ASSERT_TRUE(h.transport->start());
    EXPECT_EQ(h.call("t", R"({"text":"bye"})").dump(), R"({"plain_text_response":"bye"})");
    EXPECT_TRUE(tarn_test::poll_until([&] { return !h.transport->is_alive(); }));
}

// start() succeeds although the server refuses initialize; the refusal shows up as an empty tool
// list and as the error of the call. Neither failure is cached: two attempts are logged, with ids
// 1 and 2, and no initialized notification follows them.
TEST(McpClient, FailedHandshakeIsRetriedAndReportedWithTheStderrTail) {
    helper h("init-error");
    ASSERT_TRUE(h.transport->start());
    EXPECT_TRUE(h.transport->list_tools().empty());
    EXPECT_EQ(h.call("t", "{}").dump(), R"({"error":"initialize failed: nope"})");
    // Stderr is a separate stream from the replies, so its text may arrive after the call has
    // already failed.
    ASSERT_TRUE(tarn_test::poll_until([&] { return h.transport->last_error().find("bad") != std::string::npos; }));
    EXPECT_EQ(h.transport->last_error(), "initialize failed: nope; last stderr: bad\n");
    const std::vector<std::string> got = h.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[0].find(R"("id":1,"method":"initialize")"), std::string::npos);
    EXPECT_NE(got[1].find(R"("id":2,"method":"initialize")"), std::string::npos);
}

TEST(McpClient, StderrTailKeepsTheLast4096Bytes) {
    helper h("stderr-flood");
    ASSERT_TRUE(h.transport->start());
    std::string all;
    for (int i = 0; i < 556; ++i) {
        char line[32];
        std::snprintf(line, sizeof(line), "stderr line %05d\n", i);
        all += line;
    }
    ASSERT_GT(all.size(), 10000u);
    ASSERT_TRUE(tarn_test::poll_until([&] {
        const std::string e = h.transport->last_error();
        // The size test comes first because the subtraction would wrap around on a shorter text.
        // Seeing the last line means the whole flood has been read.
        return e.size() >= 18 && e.compare(e.size() - 18, 18, "stderr line 00555\n") == 0;
    }));
    EXPECT_EQ(h.transport->last_error(), "last stderr: " + all.substr(all.size() - 4096));
}

// Names are compared with case: the configured "PATH" replaces the parent's entry, while "Path" is
// a different variable and must pass through unchanged.
TEST(McpClient, ChildEnvironmentHasNoSecretsAndTheConfiguredPairs) {
    ASSERT_EQ(setenv("TARN_TEST_API_KEY", "s3cret", 1), 0);
    ASSERT_EQ(setenv("Path", "keep", 1), 0);
    helper h("echo", 10000, {{"PATH", "x"}, {"MCP_EXTRA", "y"}});
    ASSERT_TRUE(h.transport->start());
    const common_json out = h.call("env", "{}");
    // Removed before the first assertion that can leave the test, so the variables do not leak
    // into later tests.
    unsetenv("TARN_TEST_API_KEY");
    unsetenv("Path");
    ASSERT_TRUE(out.contains("plain_text_response")) << out.dump();
    std::vector<std::string> entries;
    std::istringstream in(out["plain_text_response"].get<std::string>());
    for (std::string e; std::getline(in, e);) {
        entries.push_back(e);
    }
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "PATH=x"), 1);
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "Path=keep"), 1);
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "MCP_EXTRA=y"), 1);
    for (const std::string & e : entries) {
        // Holds for each entry unless it starts with "PATH=" and is not the configured one, which
        // rules out a second, inherited PATH. The next check looks for the value, so it would also
        // be caught under another name.
        EXPECT_NE(e.rfind("PATH=", 0) == 0 && e != "PATH=x", true) << e;
        EXPECT_EQ(e.find("s3cret"), std::string::npos) << e;
    }
}

// The pairs go in as B, A and come out as A, B, since the map sorts by key. The parent's value for
// the same name must be gone, not merely followed by the new one.
TEST(McpClient, ChildEnvironmentAppendsConfiguredPairsInKeyOrder) {
    ASSERT_EQ(setenv("MCP_ORDER_B", "parent", 1), 0);
    const std::vector<std::string> env = mcp_child_environment({{"MCP_ORDER_B", "2"}, {"MCP_ORDER_A", "1"}});
    unsetenv("MCP_ORDER_B");
    ASSERT_GE(env.size(), 2u);
    EXPECT_EQ(env[env.size() - 2], "MCP_ORDER_A=1");
    EXPECT_EQ(env[env.size() - 1], "MCP_ORDER_B=2");
    EXPECT_EQ(std::count(env.begin(), env.end(), "MCP_ORDER_B=parent"), 0);
}

// This child never reads stdin, so closing its input would not make it leave. The second
// shutdown() must cope with a transport that is already down.
TEST(McpClient, ShutdownIsPromptAndRepeatable) {
    helper h("ignore-stdin");
    ASSERT_TRUE(h.transport->start());
    const auto t0 = std::chrono::steady_clock::now();
    h.transport->shutdown();
    EXPECT_LT(seconds_since(t0), 10.0);   // the child never ends by itself: waiting for it would hang
    EXPECT_FALSE(h.transport->is_alive());
    h.transport->shutdown();

    mcp_server_config missing;
    missing.name = "gone";
    missing.command = "/nonexistent/mcp-server";
    // This transport never gets a child: shutdown() must still return, and a later call must
    // report an error instead of waiting.
    server_mcp_stdio never(missing);
    tarn_test::common_log_file log(LOG_LEVEL_WARN);
    EXPECT_FALSE(never.start());
    EXPECT_EQ(log.count("MCP 'gone': failed to spawn '/nonexistent/mcp-server'"), 1u);
    never.shutdown();
    EXPECT_EQ(never.call_tool("t", json("{}")).dump(), R"({"error":"initialize failed: transport closed"})");
}

TEST(McpClient, ReplyTableThroughAServer) {
    struct row {
        const char * reply;   // members of the helper's reply
        const char * output;
    };
    // Text parts are joined by a newline and the image is skipped. An error result without text
    // gets a fixed message, while a result without content is an empty success. An error object
    // lacking a message becomes "unknown error", a plain string is passed on as it is, and a reply
    // with neither result nor error is invalid.
    const row rows[] = {
        {R"({"result":{"content":[{"type":"text","text":"A"},{"type":"image","data":"?"},{"type":"text","text":"B"}]}})",
         R"({"plain_text_response":"A\nB"})"},
        {R"({"result":{"content":[],"isError":true}})", R"({"error":"MCP tool returned an error"})"},
        {R"({"result":{"content":[{"type":"text","text":"why"}],"isError":true}})", R"({"error":"why"})"},
        {R"({"result":{}})", R"({"plain_text_response":""})"},
        {R"({"error":{"code":-32601}})", R"({"error":"unknown error"})"},
        {R"({"error":"plain"})", R"({"error":"plain"})"},
        {R"({})", R"({"error":"invalid response from MCP server"})"},
    };
    // One child serves all rows, so each row after an error reply also shows that such a reply
    // leaves the transport usable.
    helper h("echo");
    ASSERT_TRUE(h.transport->start());
    for (const row & r : rows) {
        SCOPED_TRACE(r.reply);
        common_json args = common_json::empty_object();
        args["reply"] = json(r.reply);
        EXPECT_EQ(h.transport->call_tool("raw", args).dump(), r.output);
    }
}

// "a" loses its carriage return, the empty line and the one holding only a carriage return vanish,
// "b" passes, the 9 MiB line is dropped, and "c" shows that reading picks up again at the next
// newline.
TEST(McpClient, PumpCutsLinesAndDropsOversizedOnes) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Needs its own thread: a pipe holds far less than 9 MiB, so writing it all before the pump
    // reads would block forever.
    std::thread writer([fd = fds[1]] {
        std::string data = "a\r\n\n\r\nb\n";
        data += std::string(9u << 20, 'x');
        data += "\nc\n";
        for (size_t done = 0; done < data.size();) {
            // A write to a pipe may take only part of the data, so the loop carries on from what
            // was accepted.
            const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
            if (n <= 0) {
                break;
            }
            done += (size_t) n;
        }
        ::close(fd);
    });
    std::atomic<bool> alive{true};
    std::vector<std::string> lines;
    // The flag stays true throughout, so it is the writer closing its end that lets the pump
    // return.
    mcp_pump_ndjson(fds[0], alive, [&](std::string line) {
        lines.push_back(std::move(line));
        return true;
    });
    writer.join();
    ::close(fds[0]);
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c"}));
}

// With room for three, pushing "4" drops "1", and pushing "5" after the close drops "2". The push
// that evicts still returns true; only refuse() makes it return false.
TEST(McpClient, LineQueueDropsOldestAndRefuses) {
    mcp_line_queue q(3);
    for (const char * l : {"1", "2", "3", "4"}) {
        EXPECT_TRUE(q.push(l));
    }
    q.close();
    EXPECT_TRUE(q.push("5"));   // a closed queue still takes lines
    std::string line;
    std::vector<std::string> got;
    // Once the queue is closed, pop() hands out what is left and then returns false, which ends
    // the loop.
    while (q.pop(line)) {
        got.push_back(line);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"3", "4", "5"}));
    q.refuse();
    EXPECT_FALSE(q.push("6"));
}

TEST(McpClient, CommandIsResolvedOnPath) {
    scratch_dir dir;
    const std::string prog = dir.path("srv");
    {
        std::ofstream f(prog);
        f << "#!/bin/sh\n";
    }
    // A file made by ofstream has no execute permission, so it is added before the lookup is
    // tried.
    ASSERT_EQ(chmod(prog.c_str(), 0755), 0);
    const char * old = std::getenv("PATH");
    // Copied because setenv() may invalidate the pointer that getenv() returned.
    const std::string saved = old ? old : "";
    // The first folder does not exist, so the search has to go on to the second.
    ASSERT_EQ(setenv("PATH", ("/nonexistent:" + dir.dir()).c_str(), 1), 0);
    EXPECT_EQ(mcp_resolve_command("srv"), prog);
    EXPECT_EQ(mcp_resolve_command("not-there"), "not-there");
    // A name with a slash is taken as a path and returned unchanged, though "srv" would be found
    // on PATH; a name found nowhere also comes back as given.
    EXPECT_EQ(mcp_resolve_command("./srv"), "./srv");
    setenv("PATH", saved.c_str(), 1);
}
