// The CORS proxy against a loopback peer: which request headers reach the target, the relayed
// body, redirect locations sent back through the proxy, and the refusals (malformed targets,
// credentials, private hosts).
#include "params/common-params.h"
#include "base/json.h"
#include "loopback-http.h"
#include "api/server-cors-proxy.h"
#include "server-handler-drive.h"
#include "http/server-http-lib.h"
#include "api/server-route-table.h"
#include "server-test-client.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

using tarn_test::handler_request;
using tarn_test::loopback_http_answer;
using tarn_test::loopback_http_chunked_head;
using tarn_test::loopback_http_conn;
using tarn_test::loopback_http_request;
using tarn_test::loopback_http_server;

namespace {

// A peer that answers by path and remembers the last request it saw.
class cors_peer {
public:
    cors_peer() :
        server_([this](const loopback_http_request & req, loopback_http_conn & conn) { answer(req, conn); }) {}

    int port() const { return server_.port(); }
    size_t requests() const { return server_.requests(); }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port()); }

    loopback_http_request last() {
        std::lock_guard<std::mutex> lock(mtx_);
        return last_;
    }

private:
    std::mutex mtx_;
    loopback_http_request last_;
    loopback_http_server server_;

    void answer(const loopback_http_request & req, loopback_http_conn & conn) {
        {
            std::lock_guard<std::mutex> lock(mtx_);
            last_ = req;
        }
        const std::string path = req.target.substr(0, req.target.find('?'));
        if (path == "/echo") {
            conn.send(loopback_http_chunked_head(200, {{"Content-Type", "text/plain"}}));
            conn.send_chunk("first ");
            conn.send_chunk("second");
            conn.end_chunks();
        } else if (path == "/redirect") {
            conn.send(loopback_http_answer(302, {{"Location", "/x"}}, ""));
        } else if (path == "/dir/relative") {
            conn.send(loopback_http_answer(307, {{"location", "next?a=b c"}}, ""));
        } else if (path == "/absolute") {
            conn.send(loopback_http_answer(301, {{"LOCATION", "https://other.example/y"}}, ""));
        } else if (path == "/not-a-redirect") {
            conn.send(loopback_http_answer(201, {{"Location", "/created"}}, "made"));
        } else {
            conn.send(loopback_http_answer(404, {}, "none"));
        }
    }
};

struct proxied {
    int status = 0;
    std::string content_type;
    std::map<std::string, std::string> headers;
    std::string body;
};

// The handler under the error wrapper, as the route is registered, with the answer read whole.
proxied run_proxy(handler_request & r, const std::string & method, bool allow_private) {
    const auto handler = make_cors_proxy_handler(method, allow_private);
    server_http_res_ptr res = server_error_wrapper(handler, r.req);
    proxied out;
    out.status = res->status;
    out.content_type = res->content_type;
    out.headers = res->headers;
    out.body = tarn_test::drive_response(std::move(res));
    return out;
}

std::string header_named(const proxied & p, const std::string & lower_name) {
    for (const auto & h : p.headers) {
        std::string name = h.first;
        for (auto & c : name) {
            c = (char) std::tolower((unsigned char) c);
        }
        if (name == lower_name) {
            return h.second;
        }
    }
    return "";
}

TEST(CorsProxy, ForwardsOnlyPrefixedHeadersUnderTheRestOfTheirName) {
    cors_peer peer;
    ASSERT_GT(peer.port(), 0);
    handler_request r({{"url", peer.base() + "/echo?q=1"}},
                      {
                          {"X-Tarn-Server-Proxy-Header-Accept", "text/event-stream"},
                          {"x-tarn-server-proxy-header-Mcp-Session-Id", "abc"},
                          {"X-TARN-SERVER-PROXY-HEADER-", "nameless"},
                          {"Cookie", "session=secret"},
                          {"Authorization", "Bearer server-key"},
                          {"X-Other", "1"},
                      },
                      "{\"jsonrpc\":\"2.0\"}");
    const proxied p = run_proxy(r, "POST", true);
    EXPECT_EQ(p.status, 200);
    EXPECT_EQ(p.content_type, "text/plain");
    EXPECT_EQ(p.body, "first second");

    const loopback_http_request seen = peer.last();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/echo?q=1");
    EXPECT_EQ(seen.body, "{\"jsonrpc\":\"2.0\"}");
    EXPECT_EQ(seen.header("accept"), "text/event-stream");
    EXPECT_EQ(seen.header("mcp-session-id"), "abc");
    EXPECT_EQ(seen.header("cookie"), "");
    EXPECT_EQ(seen.header("authorization"), "");
    EXPECT_EQ(seen.header("x-other"), "");
    bool accept_as_written = false;
    for (const auto & h : seen.raw_headers) {
        EXPECT_EQ(h.first.find("roxy-"), std::string::npos) << h.first;
        EXPECT_NE(h.second, "nameless");
        accept_as_written = accept_as_written || h.first == "Accept";
    }
    EXPECT_TRUE(accept_as_written);
}

TEST(CorsProxy, RedirectLocationsComeBackThroughTheProxy) {
    cors_peer peer;
    ASSERT_GT(peer.port(), 0);
    const std::string port = std::to_string(peer.port());
    struct row {
        std::string target;
        int status;
        std::string location;
    };
    const row cases[] = {
        {peer.base() + "/redirect", 302, "?url=http%3A%2F%2F127.0.0.1%3A" + port + "%2Fx"},
        {peer.base() + "/dir/relative?q=1", 307, "?url=http%3A%2F%2F127.0.0.1%3A" + port + "%2Fdir%2Fnext%3Fa%3Db%20c"},
        {peer.base() + "/absolute", 301, "?url=https%3A%2F%2Fother.example%2Fy"},
        {peer.base() + "/not-a-redirect", 201, "/created"},
    };
    for (const auto & c : cases) {
        handler_request r({{"url", c.target}}, {});
        const proxied p = run_proxy(r, "GET", true);
        EXPECT_EQ(p.status, c.status) << c.target;
        EXPECT_EQ(header_named(p, "location"), c.location) << c.target;
    }
    // the proxy never follows a redirect itself
    EXPECT_EQ(peer.requests(), 4u);
}

TEST(CorsProxy, RefusalsAnswerErrorsWithoutContactingTheTarget) {
    cors_peer peer;
    ASSERT_GT(peer.port(), 0);
    const std::string port = std::to_string(peer.port());
    struct row {
        std::string url;   // "" leaves the parameter out
        bool allow_private;
        int status;
        std::string message;   // "" when the text is the standard library's
    };
    const row cases[] = {
        {"", true, 500, "invalid URL: no scheme"},
        {"ftp://127.0.0.1/x", true, 500, "unsupported URL scheme: ftp"},
        {"HTTP://127.0.0.1/x", true, 500, "unsupported URL scheme: HTTP"},
        {"http://[::1/x", true, 500, "invalid IPv6 URL authority: [::1"},
        {"http:///x", true, 500, "invalid target URL: missing host"},
        {"http://u:p@127.0.0.1:" + port + "/echo", true, 500, "authentication in target URL is not supported"},
        {"http://127.0.0.1:0/echo", true, 400, "invalid URL port: 0"},
        {"http://127.0.0.1:70000/echo", true, 400, "invalid URL port: 70000"},
        {"http://127.0.0.1:port/echo", true, 400, ""},
        {"http://127.0.0.1:" + port + "/echo", false, 400, "host is not a public address: 127.0.0.1"},
        {"http://localhost:" + port + "/echo", false, 400, "host is not a public address: localhost"},
        {"http://[::1]:" + port + "/echo", false, 400, "host is not a public address: ::1"},
    };
    for (const auto & c : cases) {
        std::map<std::string, std::string> params;
        if (!c.url.empty()) {
            params["url"] = c.url;
        }
        handler_request r(params, {});
        const proxied p = run_proxy(r, "GET", c.allow_private);
        EXPECT_EQ(p.status, c.status) << c.url;
        const common_json body = common_json::parse(p.body);
        EXPECT_EQ(body["error"]["code"], c.status) << c.url;
        EXPECT_EQ(body["error"]["type"], c.status == 400 ? "invalid_request_error" : "server_error") << c.url;
        if (!c.message.empty()) {
            EXPECT_EQ(body["error"]["message"], c.message) << c.url;
        }
    }
    EXPECT_EQ(peer.requests(), 0u);
}

TEST(CorsProxy, ThroughAListenerHeadersKeepTheirCaseAndRedirectsReturn) {
    cors_peer peer;
    ASSERT_GT(peer.port(), 0);
    common_params p;
    p.hosts = {"127.0.0.1"};
    p.port = 0;
    p.threads_http = 2;
    p.n_parallel = 1;
    server_http_context ctx;
    ASSERT_TRUE(ctx.init(p));
    ctx.get("/cors-proxy", make_error_wrapper(make_cors_proxy_handler("GET", true)));
    ctx.post("/cors-proxy", make_error_wrapper(make_cors_proxy_handler("POST", true)));
    ctx.is_ready = true;
    ASSERT_TRUE(ctx.start());

    auto proxy_target = [&](const std::string & path) {
        return "/cors-proxy?url=" + http_lib::encode_query_component(peer.base() + path, false);
    };
    const test_client::reply echo =
        test_client::request(ctx.port, "POST", proxy_target("/echo"), "body",
                             {{"X-Tarn-Server-Proxy-Header-X-Mcp-Token", "t1"}, {"Cookie", "session=secret"}});
    EXPECT_EQ(echo.status, 200);
    EXPECT_EQ(echo.body, "first second");
    const loopback_http_request seen = peer.last();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.body, "body");
    EXPECT_EQ(seen.header("cookie"), "");
    bool token_as_written = false;
    for (const auto & h : seen.raw_headers) {
        token_as_written = token_as_written || (h.first == "X-Mcp-Token" && h.second == "t1");
    }
    EXPECT_TRUE(token_as_written);

    test_client::reply moved = test_client::request(ctx.port, "GET", proxy_target("/redirect"));
    EXPECT_EQ(moved.status, 302);
    EXPECT_EQ(moved.headers["location"], "?url=http%3A%2F%2F127.0.0.1%3A" + std::to_string(peer.port()) + "%2Fx");

    ctx.stop();
    ctx.join();
}

}   // namespace
