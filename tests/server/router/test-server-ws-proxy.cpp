// The router's WebSocket relay over children that speak WebSocket: frames in order and kind both
// ways through a real router, the child closing first, the upgrade headers the child gets, the
// name check's error frame, an unreachable child, and the client of the relay on its own.
#include "router-test-kit.h"
#include "api/server-route-table.h"
#include "server-test-client.h"
#include "router/server-ws-proxy.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace fs = std::filesystem;
using tarn_test::router_kit;
namespace net = boost::asio;
namespace beast = boost::beast;

namespace {

// A client connection the test scripts: frames queued by the test come out of receive, frames
// the relay sends are kept.
class scripted_conn : public server_http_context::ws_conn {
public:
    // Kind 1 is text and 2 is binary, as in keep(). Kind 0 marks the point where the client
    // leaves, and its message is ignored.
    void push(int kind, const std::string & msg) {
        std::lock_guard<std::mutex> lock(mtx);
        incoming.emplace_back(kind, msg);
        cv.notify_all();
    }
    // Blocks until a frame is queued or the connection is closed, and returns the frame's kind, or
    // 0 at the end. Frames queued before a close are still handed out first. The kind 0 entry is
    // not removed, so later calls return 0 as well.
    int receive(std::string & message) override {
        std::unique_lock<std::mutex> lock(mtx);
        cv.wait(lock, [&] { return closed || !incoming.empty(); });
        if (incoming.empty() || incoming.front().first == 0) {
            return 0;
        }
        message = incoming.front().second;
        const int kind = incoming.front().first;
        incoming.pop_front();
        return kind;
    }
    bool send_text(const std::string & text) override { return keep(1, text); }
    bool send_binary(const std::string & bytes) override { return keep(2, bytes); }
    bool is_open() override {
        std::lock_guard<std::mutex> lock(mtx);
        return !closed;
    }
    // Wakes a receive() that is blocked on an empty queue; without the notify that thread would
    // wait forever.
    void close() override {
        std::lock_guard<std::mutex> lock(mtx);
        closed = true;
        cv.notify_all();
    }

    // Guards incoming, sent and closed, which the relay may touch from more than one thread. Tests
    // read sent and closed without it only after proxy_ws() has returned.
    std::mutex mtx;
    std::condition_variable cv;
    std::deque<std::pair<int, std::string>> incoming;
    std::vector<std::pair<int, std::string>> sent;
    bool closed = false;

private:
    // Refuses a frame after close() and does not record it, so sent holds only what went out while
    // the connection was open.
    bool keep(int kind, const std::string & msg) {
        std::lock_guard<std::mutex> lock(mtx);
        if (closed) {
            return false;
        }
        sent.emplace_back(kind, msg);
        return true;
    }
};

// Serves the relay on a real port for tests that connect a WebSocket client, and gives the others
// the routes to call proxy_ws() directly. Members are destroyed in reverse order, so the server
// goes before the routes whose handler it uses.
class WsProxy : public ::testing::Test {
protected:
    router_kit & kit = router_kit::get();
    common_params params;
    std::unique_ptr<server_models_routes> routes;
    std::unique_ptr<server_http_context> http;

    void SetUp() override {
        setenv("MODEL_ENDPOINT", "http://127.0.0.1:9", 1);
        const fs::path p = kit.fresh("ws") / "models.ini";
        router_kit::write_text(p, "[m]\nmodel = /m.nabf\nalias = ma\n\n[idle]\nmodel = /i.nabf\n");
        params.models_preset = p.string();
        params.hosts = {"127.0.0.1"};
        // Port 0 lets the system pick a free one; open() takes the actual number from http->port.
        params.port = 0;
        params.threads_http = 4;
        for (const char * name : {"m", "idle"}) {
            kit.clear_child(name);
            // Tests compare the whole of these files, so lines from an earlier child must not
            // remain.
            for (const char * ext : {".ws-headers", ".frames", ".requests"}) {
                std::error_code ec;
                fs::remove(kit.child_file(name, ext), ec);
            }
        }
    }

    void start() {
        // The routes come first because the registration below takes its handler from them.
        routes = tarn_test::router_make_routes(params, ROUTER_HTTP_CHILD_BIN);
        http = tarn_test::router_serve(
            params, [&](server_http_context & h) { h.websocket("/v1/realtime", routes->proxy_websocket); });
        ASSERT_TRUE(http);
    }

    void TearDown() override { tarn_test::router_stop(http, routes); }

    // An unknown name gives -1, so it cannot pass for a model with no requests.
    int active_requests(const std::string & name) {
        std::lock_guard<std::mutex> lock(routes->models.mutex);
        auto it = routes->models.models.find(name);
        return it == routes->models.models.end() ? -1 : it->second.active_requests;
    }
    // The load call only starts the child; waiting here lets a test go on to use its token or
    // port.
    void load(const std::string & name) {
        routes->models.load(name);
        ASSERT_TRUE(tarn_test::router_wait_until(
            [&] { return tarn_test::router_meta(routes->models, name).status == SERVER_MODEL_STATUS_LOADED; }));
    }

    // A WebSocket to the router at target.
    std::unique_ptr<test_client::ws_stream> open(net::io_context & ioc, const std::string & target) {
        // The stream works on ioc, so callers declare the io_context before it and let it live
        // longer.
        auto ws = std::make_unique<test_client::ws_stream>(ioc);
        ws->next_layer().connect({net::ip::make_address("127.0.0.1"), (unsigned short) http->port});
        ws->handshake("127.0.0.1:" + std::to_string(http->port), target);
        return ws;
    }
    // The first frame and whether the router closed the socket with 1000 after it.
    static std::pair<std::string, bool> frame_then_close(test_client::ws_stream & ws) {
        beast::flat_buffer buf;
        // This read has no error code and so throws if the router closes without sending a frame;
        // the test then fails here.
        ws.read(buf);
        const std::string frame = beast::buffers_to_string(buf.data());
        beast::flat_buffer more;
        beast::error_code ec;
        // A second read should find no frame but the close. Both parts are needed: the error shows
        // that the socket ended, and 1000 that it was a normal WebSocket close.
        ws.read(more, ec);
        return {frame, ec && ws.reason().code == 1000};
    }
};

TEST_F(WsProxy, FramesKeepOrderAndKindAndTheChildClosingFirstEndsTheClient) {
    start();
    net::io_context ioc;
    auto ws = open(ioc, "/v1/realtime?model=ma&x=1");   // an alias, loaded on demand
    // The length 3 is given because the binary frame starts with a zero byte, at which a plain
    // literal would end as an empty string.
    const std::vector<std::pair<bool, std::string>> frames = {
        {false, "one"}, {false, "two"}, {true, std::string("\x00\x01\xff", 3)}, {false, "three"}};
    for (const auto & f : frames) {
        // The kind is a setting of the stream that applies to the writes after it, so it is set
        // anew for each frame.
        ws->binary(f.first);
        ws->write(net::buffer(f.second));
    }
    // The child echoes what it gets. Reading starts only after all four writes, so the order is
    // checked over a whole batch and not one frame at a time.
    for (const auto & f : frames) {
        beast::flat_buffer buf;
        ws->read(buf);
        EXPECT_EQ(ws->got_binary(), f.first);
        EXPECT_EQ(beast::buffers_to_string(buf.data()), f.second);
    }
    // The echoes have come back, so the relay is certainly running; its one request must stay
    // counted for as long as the socket is open.
    EXPECT_EQ(active_requests("m"), 1);
    ws->text(true);
    ws->write(net::buffer(std::string("bye")));   // the child closes
    beast::flat_buffer buf;
    beast::error_code ec;
    ws->read(buf, ec);
    EXPECT_TRUE(ec);   // the router shuts the socket right after its close frame
    EXPECT_EQ(ws->reason().code, 1000);
    // Polled, because the client can see the close before the relay has lowered its count.
    EXPECT_TRUE(tarn_test::router_wait_until([&] { return active_requests("m") == 0; }));

    EXPECT_EQ(router_kit::read_text(kit.child_file("m", ".frames")),
              "text:one\ntext:two\nbinary:" + std::string("\x00\x01\xff", 3) + "\ntext:three\ntext:bye\n");
    const std::string head = router_kit::read_text(kit.child_file("m", ".ws-headers"));
    // The child gets the client's target unchanged: the alias ma is not replaced by m, and x=1 is
    // kept.
    EXPECT_EQ(head.substr(0, head.find('\n')), "GET /v1/realtime?model=ma&x=1");
}

TEST_F(WsProxy, UpgradeHeadersOfTheClientStayWithTheRouter) {
    start();
    load("m");
    std::string token;
    {
        // Copied under the lock, to be compared later with the Authorization header the child was
        // given.
        std::lock_guard<std::mutex> lock(routes->models.mutex);
        token = routes->models.models.at("m").token;
    }
    static const std::function<bool()> never = [] { return false; };
    // Three kinds of header are mixed here: those of the client's own handshake, which must not
    // reach the child, the caller's credentials, which are replaced, and an ordinary one that
    // passes through.
    const std::map<std::string, std::string> headers = {
        {"Origin", "http://evil.example"},  {"Sec-WebSocket-Key", "dGhlIGNsaWVudCBrZXkhIQ=="},
        {"Sec-WebSocket-Protocol", "chat"}, {"Sec-Fetch-Mode", "websocket"},
        {"Authorization", "Bearer caller"}, {"X-Custom", "kept"},
    };
    server_http_req req{{{"model", "m"}}, headers, "/v1/realtime", "model=m", "", {}, never};
    scripted_conn conn;
    // Both entries are queued before the relay starts, so it can run to its end on this thread: it
    // forwards "hello", then reads 0 and finishes.
    conn.push(1, "hello");
    conn.push(0, "");   // the client leaves
    // Returns only when the relay is over, which is why the connection and the count are checked
    // without polling.
    proxy_ws(*routes, req, conn, "m");
    EXPECT_TRUE(conn.closed);
    EXPECT_EQ(active_requests("m"), 0);

    std::map<std::string, std::string> got;
    std::istringstream in(router_kit::read_text(kit.child_file("m", ".ws-headers")));
    std::string line;
    // Skips the request line, which is not a header.
    std::getline(in, line);
    while (std::getline(in, line)) {
        const size_t colon = line.find(": ");
        std::string name = line.substr(0, colon);
        // Header names are case-insensitive, so they are stored in lower case: "X-Custom: kept"
        // becomes x-custom with the value "kept", the 2 stepping over the colon and the space.
        for (char & c : name) {
            c = (char) std::tolower((unsigned char) c);
        }
        got[name] = line.substr(colon + 2);
    }
    EXPECT_EQ(got.count("origin"), 0u);
    EXPECT_EQ(got.count("sec-websocket-protocol"), 0u);
    EXPECT_EQ(got.count("sec-fetch-mode"), 0u);
    EXPECT_NE(got["sec-websocket-key"], "dGhlIGNsaWVudCBrZXkhIQ==");   // the router's own handshake
    EXPECT_EQ(got["authorization"], "Bearer " + token);                // the child's token, not the caller's
    EXPECT_EQ(got["x-custom"], "kept");
    // the child writes down what it read in its own time
    EXPECT_TRUE(tarn_test::router_wait_until(
        [&] { return router_kit::read_text(kit.child_file("m", ".frames")) == "text:hello\n"; }));
}

TEST_F(WsProxy, RefusalsAreOneErrorFrameThenTheClose) {
    start();
    load("m");
    {
        // a port nothing listens on
        std::lock_guard<std::mutex> lock(routes->models.mutex);
        // The model stays marked as loaded, so the name check lets it through and the failure
        // comes from the connection attempt.
        routes->models.models.at("m").meta.port = 9;
    }
    struct row {
        const char * target;
        const char * frame;
    };
    // The first two rows are refused by the name check and the third by the relay itself. Frames
    // are compared as exact text, so the order of the keys counts, and it differs between the two
    // sources.
    const row rows[] = {
        {"/v1/realtime?model=idle&autoload=false",
         R"({"error":{"code":400,"message":"model is not loaded","type":"invalid_request_error"},"type":"error"})"},
        {"/v1/realtime", R"({"error":{"code":400,"message":"model name is missing from the request",)"
                         R"("type":"invalid_request_error"},"type":"error"})"},
        {"/v1/realtime?model=m",
         R"({"type":"error","error":{"type":"server_error","code":null,"message":"failed to connect to model name=m",)"
         R"("param":null}})"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.target);
        net::io_context ioc;
        auto ws = open(ioc, r.target);
        const auto got = frame_then_close(*ws);
        EXPECT_EQ(got.first, r.frame);
        EXPECT_TRUE(got.second);
    }
    // the count is lowered once the relay has given up
    EXPECT_TRUE(tarn_test::router_wait_until([&] { return active_requests("m") == 0; }));
    // With autoload=false the refused request must not have started the model.
    EXPECT_EQ(tarn_test::router_meta(routes->models, "idle").status, SERVER_MODEL_STATUS_UNLOADED);

    // gone by the time of the relay
    static const std::function<bool()> never = [] { return false; };
    // Goes straight to proxy_ws(), past the name check, as when a model stops between the check
    // and the relay.
    server_http_req req{{}, {}, "/v1/realtime", "", "", {}, never};
    scripted_conn conn;
    proxy_ws(*routes, req, conn, "idle");
    // Nothing was pushed into this connection, so the relay has to refuse before it waits for a
    // client frame, or the call above would not return.
    ASSERT_EQ(conn.sent.size(), 1u);
    EXPECT_EQ(common_json::parse(conn.sent[0].second)["error"]["message"], "model name=idle is not running");
    EXPECT_TRUE(conn.closed);
}

}   // namespace
