// The relaying response against a loopback peer: header filtering both ways, streamed pieces in
// order, client errors as "proxy error" answers, multipart re-encoding, and the transfer ending
// soon after the caller's client has gone.
#include "hub/http-client.h"
#include "loopback-http.h"
#include "http/server-http-proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

using tarn_test::loopback_http_conn;
using tarn_test::loopback_http_request;
using tarn_test::loopback_http_server;

namespace {

using clock_type = std::chrono::steady_clock;

// What the peer saw of the last request.
struct seen_request {
    std::mutex mtx;
    loopback_http_request req;
    void set(const loopback_http_request & r) {
        std::lock_guard<std::mutex> lock(mtx);
        req = r;
    }
    loopback_http_request get() {
        std::lock_guard<std::mutex> lock(mtx);
        return req;
    }
};

const std::function<bool()> never_stop = [] { return false; };

std::unique_ptr<server_http_proxy> make_proxy(int port, const std::string & method, const std::string & path,
                                              const std::map<std::string, std::string> & headers = {},
                                              const std::string & body = "",
                                              const std::map<std::string, server_http_file> & files = {},
                                              const std::function<bool()> & should_stop = never_stop) {
    return std::make_unique<server_http_proxy>(method, "http", "127.0.0.1", port, path, headers, body, files,
                                               should_stop, 10, 10);
}

// Every piece `next` hands over, empty ones left out.
std::vector<std::string> drain(server_http_res & res) {
    std::vector<std::string> pieces;
    for (;;) {
        std::string piece;
        const bool more = res.next(piece);
        if (!piece.empty()) {
            pieces.push_back(piece);
        }
        if (!more) {
            return pieces;
        }
    }
}

std::string join(const std::vector<std::string> & pieces) {
    std::string out;
    for (const auto & p : pieces) {
        out += p;
    }
    return out;
}

int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ::bind(fd, (sockaddr *) &addr, sizeof(addr));
    ::getsockname(fd, (sockaddr *) &addr, &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

}   // namespace

// ---- the pipe ----

TEST(ServerPipe, HandsOutQueuedMessagesBeforeTheEndAndRefusesWritesOnceTheReaderHasGone) {
    server_pipe<int> pipe;
    EXPECT_TRUE(pipe.write(1));
    EXPECT_TRUE(pipe.write(2));
    pipe.close_write();
    int v = 0;
    ASSERT_TRUE(pipe.read(v, nullptr, false));
    EXPECT_EQ(v, 1);
    ASSERT_TRUE(pipe.read(v, nullptr, false));
    EXPECT_EQ(v, 2);
    EXPECT_FALSE(pipe.read(v, nullptr, false));

    server_pipe<int> closed;
    closed.close_read();
    EXPECT_FALSE(closed.write(3));
    EXPECT_TRUE(closed.queue.empty());
}

TEST(ServerPipe, StopClosesTheReaderOnlyWhenAskedAndABoundDropsTheOldest) {
    for (const bool close_reader : {false, true}) {
        server_pipe<int> pipe;
        int v = 0;
        EXPECT_FALSE(pipe.read(
            v, [] { return true; }, close_reader));
        EXPECT_EQ(pipe.write(1), !close_reader);
    }
    server_pipe<int> bounded;
    bounded.max_size = 2;
    for (int i = 1; i <= 4; ++i) {
        bounded.write(std::move(i));
    }
    ASSERT_EQ(bounded.queue.size(), 2u);
    EXPECT_EQ(bounded.queue.front(), 3);
}

TEST(ServerPipe, ReaderWakesForAMessageWrittenByAnotherThread) {
    server_pipe<int> pipe;
    // each read asks once before it waits, under the pipe's lock: a write after that finds it
    // waiting, and only the wake ends the wait at once. Ten rounds: reads that waited for the
    // 500 ms poll instead would take five seconds, twice the bound, which leaves a loaded machine
    // a quarter of a second for each wake.
    constexpr int rounds = 10;
    std::atomic<int> asked{0};
    std::thread writer([&] {
        for (int i = 0; i < rounds; ++i) {
            while (asked.load() <= i) {
                std::this_thread::yield();
            }
            pipe.write(int{i});
        }
    });
    const auto start = clock_type::now();
    for (int i = 0; i < rounds; ++i) {
        int v = -1;
        EXPECT_TRUE(pipe.read(
            v,
            [&] {
                asked++;
                return false;
            },
            true));
        EXPECT_EQ(v, i);
    }
    EXPECT_LT(clock_type::now() - start, std::chrono::milliseconds(2500));
    writer.join();
}

// ---- answers ----

TEST(ServerHttpProxy, ErrorAnswerIsRelayedWithoutFramingServerAndCrossOriginHeaders) {
    const std::string body = R"({"error":{"code":404,"message":"nope"}})";
    loopback_http_server peer([&](const loopback_http_request &, loopback_http_conn & c) {
        c.send(tarn_test::loopback_http_answer(404,
                                               {{"Server", "child"},
                                                {"Keep-Alive", "timeout=5"},
                                                {"Access-Control-Allow-Origin", "*"},
                                                {"access-control-expose-headers", "X-Id"},
                                                {"Content-Type", "application/json"},
                                                {"X-Id", "7"}},
                                               body));
    });
    ASSERT_TRUE(peer.ok());
    auto proxy = make_proxy(peer.port(), "GET", "/missing");
    EXPECT_EQ(proxy->status, 404);
    EXPECT_EQ(proxy->content_type, "application/json");
    for (const auto & h : proxy->headers) {
        std::string name = h.first;
        for (auto & c : name) {
            c = (char) std::tolower((unsigned char) c);
        }
        EXPECT_TRUE(name != "server" && name != "keep-alive" && name != "content-length" &&
                    name != "transfer-encoding" && name != "content-type" && name.rfind("access-control-", 0) != 0)
            << h.first;
    }
    EXPECT_EQ(proxy->headers.at("X-Id"), "7");
    EXPECT_EQ(join(drain(*proxy)), body);
}

TEST(ServerHttpProxy, EventStreamPiecesArriveInOrderAsTheyAreSent) {
    const int n = 5;
    loopback_http_server peer([&](const loopback_http_request &, loopback_http_conn & c) {
        c.send(tarn_test::loopback_http_chunked_head(200, {{"Content-Type", "text/event-stream"}}));
        for (int i = 0; i < n; ++i) {
            c.send_chunk("data: {\"i\":" + std::to_string(i) + "}\n\n");
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
        c.end_chunks();
    });
    auto proxy = make_proxy(peer.port(), "POST", "/v1/chat/completions", {}, R"({"stream":true})");
    EXPECT_EQ(proxy->status, 200);
    EXPECT_EQ(proxy->content_type, "text/event-stream");
    const std::vector<std::string> pieces = drain(*proxy);
    ASSERT_EQ(pieces.size(), (size_t) n);   // one piece per event: nothing gathered until the end
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(pieces[i], "data: {\"i\":" + std::to_string(i) + "}\n\n");
    }
}

TEST(ServerHttpProxy, ClientErrorsBecomeProxyErrorAnswers) {
    // nothing listening
    auto dead = make_proxy(free_port(), "GET", "/health");
    EXPECT_EQ(dead->status, 500);
    EXPECT_EQ(dead->content_type, "application/json; charset=utf-8");
    EXPECT_EQ(join(drain(*dead)).rfind("proxy error: ", 0), 0u);

    // a peer that breaks off mid-body: what arrived is relayed, then the error text
    loopback_http_server broken([&](const loopback_http_request &, loopback_http_conn & c) {
        c.send(tarn_test::loopback_http_chunked_head(200, {{"Content-Type", "text/event-stream"}}));
        c.send_chunk("data: 1\n\n");
    });
    auto cut = make_proxy(broken.port(), "GET", "/stream");
    EXPECT_EQ(cut->status, 200);
    const std::string text = join(drain(*cut));
    EXPECT_EQ(text.rfind("data: 1\n\nproxy error: ", 0), 0u) << text;
}

TEST(ServerHttpProxy, HttpsIsRefusedAndAStoppedCallerGetsFiveHundredAtOnce) {
    // the peer answers only as it shuts down: a caller that waited for it would wait out the
    // proxy's 10 s read time-out
    loopback_http_server peer([&](const loopback_http_request &, loopback_http_conn & c) {
        while (!c.server_stopping()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        c.send(tarn_test::loopback_http_answer(200, {}, "late"));
    });
    try {
        server_http_proxy p("GET", "https", "127.0.0.1", peer.port(), "/", {}, "", {}, never_stop, 5, 5);
        FAIL() << "no exception";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "HTTPS requested but CPPHTTPLIB_OPENSSL_SUPPORT is not defined");
    }
    EXPECT_EQ(peer.requests(), 0u);

    const auto start = clock_type::now();
    auto gone = make_proxy(peer.port(), "GET", "/", {}, "", {}, [] { return true; });
    EXPECT_LT(clock_type::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(gone->status, 500);
    std::string piece;
    EXPECT_FALSE(gone->next(piece));
    EXPECT_TRUE(piece.empty());
}

// ---- the forwarded request ----

TEST(ServerHttpProxy, RequestHeadersAreFilteredAndHostNamesTheTarget) {
    seen_request seen;
    loopback_http_server peer([&](const loopback_http_request & r, loopback_http_conn & c) {
        seen.set(r);
        c.send(tarn_test::loopback_http_answer(200, {}, "ok"));
    });
    const std::string body = R"({"model":"m"})";
    auto proxy = make_proxy(peer.port(), "POST", "/v1/completions?x=1",
                            {{"Accept-Encoding", "gzip, deflate"},
                             {"Content-Length", "999"},
                             {"Content-Type", "application/json"},
                             {"Host", "router.example:8080"},
                             {"X-Custom", "kept"}},
                            body);
    EXPECT_EQ(proxy->status, 200);
    EXPECT_EQ(join(drain(*proxy)), "ok");
    const loopback_http_request r = seen.get();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1/completions?x=1");
    EXPECT_EQ(r.header("accept-encoding"), "");
    EXPECT_EQ(r.header("host"), "127.0.0.1:" + std::to_string(peer.port()));
    EXPECT_EQ(r.header("content-length"), std::to_string(body.size()));
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("x-custom"), "kept");
    EXPECT_EQ(r.body, body);
    size_t hosts = 0;
    for (const auto & h : r.raw_headers) {
        hosts += h.first == "Host" || h.first == "host";
    }
    EXPECT_EQ(hosts, 1u);
}

TEST(ServerHttpProxy, MultipartWithoutFilesGoesOnAsJson) {
    seen_request seen;
    loopback_http_server peer([&](const loopback_http_request & r, loopback_http_conn & c) {
        seen.set(r);
        c.send(tarn_test::loopback_http_answer(200, {}, ""));
    });
    const std::string body = R"({"model":"m","language":"en"})";
    auto proxy = make_proxy(peer.port(), "POST", "/v1/audio/transcriptions",
                            {{"Content-Type", "multipart/form-data; boundary=abc"}}, body);
    drain(*proxy);
    EXPECT_EQ(seen.get().header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(seen.get().body, body);
}

namespace {

struct form_part {
    std::string disposition;
    std::string content_type;
    std::string data;
};

// Splits a multipart body by its boundary; false when the closing line is not where it belongs.
bool parse_multipart(const std::string & body, const std::string & boundary, std::vector<form_part> & parts) {
    const std::string delim = "--" + boundary;
    const std::string closing = delim + "--\r\n";
    if (body.size() < closing.size() || body.compare(body.size() - closing.size(), closing.size(), closing) != 0) {
        return false;
    }
    size_t at = 0;
    while (body.compare(at, delim.size() + 2, delim + "\r\n") == 0) {
        at += delim.size() + 2;
        const size_t head_end = body.find("\r\n\r\n", at);
        const std::string head = body.substr(at, head_end - at);
        at = head_end + 4;
        const size_t next = body.find("\r\n" + delim, at);
        form_part p;
        p.data = body.substr(at, next - at);
        at = next + 2;
        size_t line_start = 0;
        while (line_start < head.size()) {
            size_t line_end = head.find("\r\n", line_start);
            if (line_end == std::string::npos) {
                line_end = head.size();
            }
            const std::string line = head.substr(line_start, line_end - line_start);
            if (line.rfind("Content-Disposition: ", 0) == 0) {
                p.disposition = line.substr(21);
            } else if (line.rfind("Content-Type: ", 0) == 0) {
                p.content_type = line.substr(14);
            }
            line_start = line_end + 2;
        }
        parts.push_back(p);
    }
    return at == body.size() - closing.size();
}

}   // namespace

TEST(ServerHttpProxy, MultipartWithAFileIsReencodedPartByPart) {
    seen_request seen;
    loopback_http_server peer([&](const loopback_http_request & r, loopback_http_conn & c) {
        seen.set(r);
        c.send(tarn_test::loopback_http_answer(200, {}, ""));
    });
    server_http_file wav;
    const std::string bytes = std::string("RIFF\r\n--\0\x01\xff", 11);
    wav.data.assign(bytes.begin(), bytes.end());
    wav.filename = "a\"b.wav";
    server_http_file typed;
    typed.data = {'x'};
    typed.content_type = "text/plain";
    auto proxy = make_proxy(
        peer.port(), "POST", "/v1/audio/transcriptions", {{"Content-Type", "multipart/form-data; boundary=incoming"}},
        R"({"model":"m","timestamp_granularities":["word","segment"]})", {{"file", wav}, {"notes", typed}});
    drain(*proxy);
    const loopback_http_request r = seen.get();
    const std::string ct = r.header("content-type");
    const std::string prefix = "multipart/form-data; boundary=----tarnkit-proxy-";
    ASSERT_EQ(ct.rfind(prefix, 0), 0u) << ct;
    const std::string tail = ct.substr(prefix.size());
    ASSERT_EQ(tail.size(), 16u);
    EXPECT_EQ(tail.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos);

    std::vector<form_part> parts;
    ASSERT_TRUE(parse_multipart(r.body, ct.substr(ct.find('=') + 1), parts)) << r.body;
    ASSERT_EQ(parts.size(), 5u);
    const struct {
        const char * disposition;
        const char * content_type;
        std::string data;
    } want[] = {
        {"form-data; name=\"model\"", "", "m"},
        {"form-data; name=\"timestamp_granularities\"", "", "word"},
        {"form-data; name=\"timestamp_granularities\"", "", "segment"},
        {"form-data; name=\"file\"; filename=\"ab.wav\"", "application/octet-stream", bytes},
        {"form-data; name=\"notes\"", "text/plain", "x"},
    };
    for (size_t i = 0; i < parts.size(); ++i) {
        EXPECT_EQ(parts[i].disposition, want[i].disposition) << i;
        EXPECT_EQ(parts[i].content_type, want[i].content_type) << i;
        EXPECT_EQ(parts[i].data, want[i].data) << i;
    }
}

TEST(ServerHttpProxy, MultipartFieldsThatAreNotTextThrowAndNothingIsSent) {
    loopback_http_server peer([&](const loopback_http_request &, loopback_http_conn & c) {
        c.send(tarn_test::loopback_http_answer(200, {}, ""));
    });
    std::map<std::string, server_http_file> files = {{"file", server_http_file{{'a'}, "a.wav", ""}}};
    const struct {
        const char * body;
        bool invalid_argument;
        const char * message;
    } cases[] = {
        {R"({"model":"m","temperature":0.5})", true, "expected string"},
        {R"({"model":["m",1]})", true, "expected string"},
        {R"({"model":)", false, "failed to parse multipart form fields JSON"},
    };
    for (const auto & c : cases) {
        try {
            make_proxy(peer.port(), "POST", "/v1/audio/transcriptions", {}, c.body, files);
            ADD_FAILURE() << "no exception for " << c.body;
        } catch (const std::invalid_argument & e) {
            EXPECT_TRUE(c.invalid_argument) << c.body;
            EXPECT_STREQ(e.what(), c.message);
        } catch (const std::runtime_error & e) {
            EXPECT_FALSE(c.invalid_argument) << c.body;
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    EXPECT_EQ(peer.requests(), 0u);
}

TEST(ServerHttpProxy, MultipartNamesLoseLineBreaksAndQuotes) {
    std::map<std::string, server_http_file> files = {
        {"f\r\n\"x", server_http_file{{'1'}, "n\"a\nme", "text/\"pl\rain"}}};
    const std::string out = server_proxy_multipart("B", common_json::parse(R"({"k\"\n":"v"})"), files);
    EXPECT_EQ(out,
              "--B\r\nContent-Disposition: form-data; name=\"k\"\r\n\r\nv\r\n"
              "--B\r\nContent-Disposition: form-data; name=\"fx\"; filename=\"name\"\r\nContent-Type: text/plain\r\n"
              "\r\n1\r\n--B--\r\n");
}

// ---- the caller's client leaving ----

TEST(ServerHttpProxy, ClientGoneMidBodyClosesTheUpstreamConnectionPromptly) {
    std::mutex mtx;
    std::condition_variable cv;
    bool peer_failed = false;
    clock_type::time_point failed_at;
    loopback_http_server peer([&](const loopback_http_request &, loopback_http_conn & c) {
        c.send(tarn_test::loopback_http_chunked_head(200, {{"Content-Type", "text/event-stream"}}));
        // a minute of ticks: a proxy that kept reading would take it all
        for (int i = 0; i < 2400 && !c.server_stopping(); ++i) {
            if (!c.send_chunk("data: tick\n\n")) {
                std::lock_guard<std::mutex> lock(mtx);
                peer_failed = true;
                failed_at = clock_type::now();
                cv.notify_all();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    });
    std::atomic<bool> gone{false};
    auto proxy = make_proxy(peer.port(), "GET", "/stream", {}, "", {}, [&] { return gone.load(); });
    ASSERT_EQ(proxy->status, 200);
    std::string piece;
    while (piece.empty()) {
        ASSERT_TRUE(proxy->next(piece));
    }
    gone = true;
    // the queue may still hold pieces; once it is empty `next` reports the end
    const auto ended = clock_type::now();
    for (std::string p; proxy->next(p); p.clear()) {
    }
    EXPECT_LT(clock_type::now() - ended, std::chrono::seconds(5));
    const auto released = clock_type::now();
    proxy.reset();
    std::unique_lock<std::mutex> lock(mtx);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return peer_failed; }));
    EXPECT_LT(failed_at - released, std::chrono::seconds(5));
}

// ---- the client under the proxy ----

TEST(ServerHttpProxyClient, RedirectsKeepOrDropTheBodyAsTheirStatusSays) {
    seen_request seen;
    loopback_http_server target([&](const loopback_http_request & r, loopback_http_conn & c) {
        seen.set(r);
        c.send(tarn_test::loopback_http_answer(200, {}, "landed"));
    });
    for (const int code : {303, 307}) {
        loopback_http_server hop([&](const loopback_http_request &, loopback_http_conn & c) {
            c.send(tarn_test::loopback_http_answer(
                code, {{"Location", "http://127.0.0.1:" + std::to_string(target.port()) + "/there"}}, ""));
        });
        common_http_transport client("http", "127.0.0.1", hop.port());
        client.set_follow_location(true);
        const common_http_result res = client.Send("POST", "/here", {}, "payload", nullptr, nullptr);
        ASSERT_TRUE(res) << code;
        EXPECT_EQ(res->body, "landed");
        const loopback_http_request r = seen.get();
        EXPECT_EQ(r.method, code == 303 ? "GET" : "POST") << code;
        EXPECT_EQ(r.body, code == 303 ? "" : "payload") << code;
    }
}

TEST(ServerHttpProxyClient, StopBeforeTheRequestCancelsIt) {
    loopback_http_server peer([&](const loopback_http_request &, loopback_http_conn & c) {
        c.send(tarn_test::loopback_http_answer(200, {}, "ok"));
    });
    common_http_transport client("http", "127.0.0.1", peer.port());
    client.stop();
    const common_http_result res = client.Send("GET", "/", {}, "", nullptr, nullptr);
    EXPECT_FALSE(res);
    EXPECT_EQ(res.error(), common_http_error::canceled);
    EXPECT_EQ(peer.requests(), 0u);
}
