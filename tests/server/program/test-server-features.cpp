// Start-up gates of risky features: the CORS warning, the refusal to expose tools, MCP servers or
// the MCP proxy to the network without an API key, the summary warning, and the refusing routes.
#include "common-log-file.h"
#include "params/common-params.h"
#include "api/server-features.h"
#include "http/server-request-gate.h"
#include "server-test-client.h"
#include "api/server-mcp-registry.h"
#include "api/server-tools.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

// Port 0 lets the system pick a free port, so a test that connects must read http.port after
// start. The refusal tables also use these parameters to initialise the HTTP context, which keeps
// the addresses under test from ever being bound.
common_params local_params() {
    common_params p;
    p.hosts = {"127.0.0.1"};
    p.port = 0;
    p.threads_http = 2;
    return p;
}

// The refusal is checked as two separate pieces of text, so the tests hold whether the program
// logs them on one line or on two.
const char * const REFUSED_1 =
    "security: server tools, MCP servers or MCP proxy are enabled on a non-loopback address without an API key";
const char * const REFUSED_2 =
    "set --api-key, bind to 127.0.0.1, or pass --allow-unauthenticated-tools on a trusted network";

// Each row is turned into parameters that go to server_setup_features alone. One exposed address
// or the tunnel is enough to refuse a risky feature, unless a key or the explicit permission is
// set.
TEST(ServerFeatures, SecurityTable) {
    struct row {
        const char * what;
        std::vector<std::string> hosts;
        bool tools;
        bool proxy;
        bool allow_private;
        bool allow_unauth;
        bool api_key;
        bool connect;
        bool instance;
        bool starts;
        // A refused row has null here too: when the start is refused, the summary must not be
        // logged.
        const char * summary;   // the listed features, null for no summary line
    };
    // Some rows sit just beside an accepted spelling: LOCALHOST differs from localhost only in
    // case, and 127.x.example shares only the first characters of a loopback address. Both must
    // count as exposed.
    const std::vector<row> rows = {
        {"tools on 0.0.0.0 without a key", {"0.0.0.0"}, true, false, false, false, false, false, true, false, nullptr},
        {"tools on loopback",
         {"127.0.0.1"},
         true,
         false,
         false,
         false,
         false,
         false,
         true,
         true,
         "server tools (experimental)"},
        {"tools on 0.0.0.0 allowed unauthenticated",
         {"0.0.0.0"},
         true,
         false,
         false,
         true,
         false,
         false,
         true,
         true,
         "server tools (experimental)"},
        {"tools on 0.0.0.0 with a key",
         {"0.0.0.0"},
         true,
         false,
         false,
         false,
         true,
         false,
         true,
         true,
         "server tools (experimental)"},
        {"a private address beside loopback",
         {"127.0.0.1", "192.168.1.20"},
         false,
         true,
         false,
         false,
         false,
         false,
         true,
         false,
         nullptr},
        {"LOCALHOST is not loopback", {"LOCALHOST"}, false, true, false, false, false, false, true, false, nullptr},
        {"a host name that begins like loopback",
         {"127.x.example"},
         false,
         true,
         false,
         false,
         false,
         false,
         true,
         false,
         nullptr},
        {"a socket path is local",
         {"/tmp/tarn.sock"},
         false,
         true,
         false,
         false,
         false,
         false,
         true,
         true,
         "MCP proxy (experimental)"},
        {"loopback spellings",
         {"localhost", "::1", "[::1]", "127.0.0.2"},
         false,
         true,
         true,
         false,
         false,
         false,
         true,
         true,
         "MCP proxy (experimental, local and private addresses allowed)"},
        {"the tunnel counts as exposure", {"127.0.0.1"}, true, false, false, false, false, true, true, false, nullptr},
        {"the tunnel with a key",
         {"127.0.0.1"},
         true,
         false,
         false,
         false,
         true,
         true,
         false,
         true,
         "router mode, peer-to-peer tunnel (tarn-connect, experimental), server tools (experimental)"},
        {"a router with nothing risky",
         {"0.0.0.0"},
         false,
         false,
         false,
         false,
         false,
         false,
         false,
         true,
         "router mode"},
        {"an instance with nothing risky", {"0.0.0.0"}, false, false, false, false, false, false, true, true, nullptr},
    };
    // The context, registry and tools are made anew for each row, so no route or feature of one
    // row reaches the next.
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        common_params p;
        p.hosts = r.hosts;
        if (r.tools) {
            p.tools = {"all"};
        }
        p.ui_mcp_proxy = r.proxy;
        p.ui_mcp_proxy_allow_private_urls = r.allow_private;
        p.allow_unauthenticated_tools = r.allow_unauth;
        if (r.api_key) {
            p.api_keys = {"k"};
        }
        p.connect = r.connect;
        server_http_context http;
        ASSERT_TRUE(http.init(local_params()));
        mcp_registry mcp;
        server_tools tools;
        // The log must be caught before the call below, and from the warning level up, since the
        // CORS and summary lines are counted as well as the refusal.
        tarn_test::common_log_file log(LOG_LEVEL_WARN);
        EXPECT_EQ(server_setup_features(http, p, mcp, tools, r.instance), r.starts);
        EXPECT_EQ(log.count(REFUSED_1), r.starts ? 0u : 1u);
        EXPECT_EQ(log.count(REFUSED_2), r.starts ? 0u : 1u);
        EXPECT_EQ(log.count("do not expose to untrusted environments"), r.summary ? 1u : 0u);
        if (r.summary) {
            // The text runs from the prefix to the line's end, so a feature missing from the list,
            // added to it or put in another order makes the count 0.
            EXPECT_EQ(log.count(std::string("security: ") + r.summary +
                                " enabled - do not expose to untrusted environments\n"),
                      1u);
        }
        // the CORS warning only without a key, and never stopping the start
        EXPECT_EQ(log.count("security: no API key is set and CORS allows all origins (see "), r.api_key ? 0u : 1u);
    }
}

// The table checks the function's result; this checks that the program itself turns a refusal into
// its exit code and shows the reason to the user.
TEST(ServerFeatures, ProgramRefusingToStartExitsWithOne) {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/features-program-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string out = dir + "/out.txt";
    // a router over an empty cache; the time limit only guards against a server that starts
    const std::string cmd = "TARN_CACHE=" + dir + " MODEL_ENDPOINT=http://127.0.0.1:9 timeout 60 " TARN_SERVER_BIN +
                            std::string(" --host 0.0.0.0 --port 0 --tools all > ") + out + " 2>&1";
    // The command needs a shell for its variable settings and redirection. If the server did
    // start, timeout would end it with status 124, which fails the comparison with 1.
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::ifstream in(out);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(REFUSED_1), std::string::npos);
    EXPECT_NE(text.find(REFUSED_2), std::string::npos);
    std::filesystem::remove_all(dir);
}

// A broken MCP configuration has to stop the start even on loopback, where the security gate has
// nothing to refuse.
TEST(ServerFeatures, McpStartFailureStopsTheStart) {
    struct row {
        const char * config_file;
        const char * inline_json;
        const char * message;
    };
    // Each row fills one source, the file or the inline text. The last is well-formed JSON with a
    // number as its command, and is reported with the same prefix as text that does not parse. The
    // parser's own words after the prefix are left out.
    const row rows[] = {
        {"/nonexistent/mcp.json", "", "MCP starting failed: failed to open MCP config file: /nonexistent/mcp.json"},
        {"", "{\"mcpServers\":", "MCP starting failed: failed to parse MCP config JSON: "},
        {"", R"({"mcpServers":{"s":{"command":7}}})", "MCP starting failed: failed to parse MCP config JSON: "},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.message);
        common_params p = local_params();
        p.mcp_servers_config = r.config_file;
        p.mcp_servers_json = r.inline_json;
        server_http_context http;
        ASSERT_TRUE(http.init(local_params()));
        mcp_registry mcp;
        server_tools tools;
        tarn_test::common_log_file log(LOG_LEVEL_ERROR);
        EXPECT_FALSE(server_setup_features(http, p, mcp, tools, true));
        EXPECT_EQ(log.count(r.message), 1u);
    }
}

// An empty list counts as loopback. A name ending in .sock passes as a socket path, while
// x.sockets does not, because the ending must match exactly.
TEST(ServerFeatures, LoopbackHostLists) {
    EXPECT_TRUE(all_hosts_loopback({}));
    EXPECT_TRUE(all_hosts_loopback({"a.sock", "localhost", "::1", "[::1]", "127.255.0.1"}));
    for (const char * h :
         {"x.sockets", "LOCALHOST", "127.", "127.x.example", "0.0.0.0", "::", "10.0.0.1", "localhost."}) {
        SCOPED_TRACE(h);
        // The bad host stands second after a good one, so a check that stopped at the first entry
        // would be caught.
        EXPECT_FALSE(all_hosts_loopback({"127.0.0.1", h}));
    }
}

// The parameters enable neither tools nor proxy, yet both paths must exist and answer 403 with the
// fixed body.
TEST(ServerFeatures, DisabledRoutesAnswer403WithTheFeatureDisabledBody) {
    common_params p = local_params();
    server_http_context http;
    ASSERT_TRUE(http.init(p));
    mcp_registry mcp;
    server_tools tools;
    {
        tarn_test::common_log_file log(LOG_LEVEL_ERROR);
        ASSERT_TRUE(server_setup_features(http, p, mcp, tools, true));
    }
    // Nothing here loads a model, so the test sets the ready flag itself before the server starts.
    http.is_ready = true;
    ASSERT_TRUE(http.start());
    for (const char * method : {"GET", "POST"}) {
        for (const char * path : {"/cors-proxy?url=http://127.0.0.1:9/", "/tools"}) {
            SCOPED_TRACE(std::string(method) + " " + path);
            const test_client::reply r = test_client::request(http.port, method, path, "{}");
            EXPECT_EQ(r.status, 403);
            EXPECT_EQ(r.headers.at("content-type"), "application/json; charset=utf-8");
            EXPECT_EQ(r.body, R"({"error":{"message":"this feature is disabled","type":"feature_disabled"}})");
        }
    }
    // The order matters: join waits for the server to end, and stop is what makes it end.
    http.stop();
    http.join();
}

}   // namespace
