// The server's HTTP layer against a bare Boost.Beast server (one thread per connection, no routes,
// no pre-routing hook, no pool) in the same run: streamed 64-byte chunks and keep-alive clients
// posting small JSON. Compare the "_tarn" rows with the "_beast" rows.
#include "params/common-params.h"
#include "http/server-http.h"

#include <benchmark/benchmark.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

// Each benchmark starts one of two HTTP servers inside this process on loopback, then hands its
// port to a client routine that both servers share, so the two get identical requests. The chunk
// text, the counts and the JSON reply are shared by servers and clients: a stream is checked by
// its total size, a JSON reply by its exact text. Servers are built before the timed loop and torn
// down after it.
static const int N_CHUNKS = 100000;
static const int N_CLIENTS = 64;
static const int N_REQUESTS = 100;   // per client and iteration
static const std::string CHUNK(64, 'c');
static const std::string JSON_REPLY = R"({"ok":true,"n":1})";

// ---- bare Beast peer ----

class bare_server {
public:
    // Port 0 lets the system pick a free port. The acceptor is already listening when its
    // constructor returns, so clients may connect as soon as the port is read.
    bare_server() : acceptor(ioc, {net::ip::make_address("127.0.0.1"), 0}) {
        port = acceptor.local_endpoint().port();
        // Started in the body, not the initialiser list, because the thread reads `stopping`,
        // which is declared after `loop` and must be initialised first.
        loop = std::thread([this] {
            for (;;) {
                net::ip::tcp::socket s(ioc);
                beast::error_code ec;
                acceptor.accept(s, ec);
                if (ec || stopping) {
                    return;
                }
                // Otherwise Nagle's algorithm could hold back small writes until earlier ones are
                // acknowledged.
                s.set_option(net::ip::tcp::no_delay(true));
                std::thread(&bare_server::session, std::move(s)).detach();
            }
        });
    }

    ~bare_server() {
        // Set before connecting: the connection only wakes the blocked accept, and a loop that
        // still saw false would go back to waiting, so the join would hang.
        stopping = true;
        net::io_context c;
        net::ip::tcp::socket s(c);
        beast::error_code ec;
        s.connect({net::ip::make_address("127.0.0.1"), (unsigned short) port}, ec);
        loop.join();
    }

    int port = 0;

private:
    static void session(net::ip::tcp::socket s) {
        // Kept across requests, since a read may take in bytes beyond the current message.
        beast::flat_buffer buf;
        for (;;) {
            http::request<http::string_body> req;
            beast::error_code ec;
            http::read(s, buf, req, ec);
            if (ec) {
                return;
            }
            // The method alone picks the reply; the path is not looked at.
            if (req.method() == http::verb::get) {
                http::response<http::empty_body> res{http::status::ok, req.version()};
                res.set(http::field::content_type, "text/event-stream");
                res.chunked(true);
                http::response_serializer<http::empty_body> sr{res};
                // Sends only the header; the chunks are then framed by hand, one write each. A
                // 64-byte chunk takes 70 bytes on the wire: "40" and CRLF, the data, CRLF.
                http::write_header(s, sr, ec);
                for (int i = 0; i < N_CHUNKS && !ec; i++) {
                    net::write(s, http::make_chunk(net::buffer(CHUNK)), ec);
                }
                net::write(s, http::make_chunk_last(), ec);
            } else {
                http::response<http::string_body> res{http::status::ok, req.version()};
                res.set(http::field::content_type, "application/json; charset=utf-8");
                res.keep_alive(req.keep_alive());
                res.body() = JSON_REPLY;
                // Must follow the body assignment, as it derives Content-Length from it (17 here).
                res.prepare_payload();
                http::write(s, res, ec);
            }
            if (ec || !req.keep_alive()) {
                return;
            }
        }
    }

    net::io_context ioc;
    net::ip::tcp::acceptor acceptor;
    std::thread loop;
    std::atomic<bool> stopping{false};
};

// ---- the server's HTTP layer ----

struct tarn_server_http {
    server_http_context ctx;

    // Routes are registered between init and start.
    tarn_server_http() {
        common_params p;
        p.hosts = {"127.0.0.1"};
        p.port = 0;
        p.threads_http = -1;
        p.n_parallel = 4;
        ctx.init(p);
        ctx.get("/stream", [](const server_http_req &) {
            auto res = std::make_unique<server_http_res>();
            res->content_type = "text/event-stream";
            // Made anew for each response, so every stream counts from zero; the pointer lets a
            // non-mutable lambda advance it.
            auto n = std::make_shared<int>(0);
            res->next = [n](std::string & chunk) {
                chunk = CHUNK;
                // The call that returns false has also filled its chunk: calls 1 to 99,999 return
                // true, call 100,000 returns false, and the client expects the data of all
                // 100,000.
                return ++*n < N_CHUNKS;
            };
            return res;
        });
        ctx.post("/json", [](const server_http_req &) {
            auto res = std::make_unique<server_http_res>();
            res->data = JSON_REPLY;
            return res;
        });
        ctx.start();
    }

    ~tarn_server_http() {
        ctx.stop();
        ctx.join();
    }
};

// ---- clients ----

static void run_stream(benchmark::State & state, int port) {
    // One connection, opened outside the timed loop, serves all iterations.
    net::io_context ioc;
    net::ip::tcp::socket s(ioc);
    s.connect({net::ip::make_address("127.0.0.1"), (unsigned short) port});
    beast::flat_buffer buf;
    for (auto _ : state) {
        http::request<http::empty_body> req{http::verb::get, "/stream", 11};
        req.set(http::field::host, "127.0.0.1");
        http::write(s, req);
        http::response_parser<http::string_body> parser;
        parser.body_limit(boost::none);
        http::read(s, buf, parser);
        // The parser strips the chunk framing, leaving 100,000 * 64 = 6,400,000 bytes.
        if (parser.get().body().size() != (size_t) N_CHUNKS * CHUNK.size()) {
            state.SkipWithError("short stream");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * N_CHUNKS);
}

static void run_json_clients(benchmark::State & state, int port) {
    const std::string body = R"({"prompt":"hello","n_predict":8})";
    for (auto _ : state) {
        // Starting the threads and connecting are part of the timed iteration.
        std::vector<std::thread> clients;
        std::atomic<int> failures{0};
        for (int c = 0; c < N_CLIENTS; c++) {
            clients.emplace_back([&] {
                try {
                    net::io_context ioc;
                    net::ip::tcp::socket s(ioc);
                    s.connect({net::ip::make_address("127.0.0.1"), (unsigned short) port});
                    s.set_option(net::ip::tcp::no_delay(true));
                    beast::flat_buffer buf;
                    for (int i = 0; i < N_REQUESTS; i++) {
                        http::request<http::string_body> req{http::verb::post, "/json", 11};
                        req.set(http::field::host, "127.0.0.1");
                        req.set(http::field::content_type, "application/json");
                        req.body() = body;
                        req.prepare_payload();
                        http::write(s, req);
                        http::response<http::string_body> res;
                        http::read(s, buf, res);
                        if (res.body() != JSON_REPLY) {
                            failures++;
                        }
                    }
                } catch (...) {
                    // An exception leaving a thread would end the process; here it counts as one
                    // failure and drops that client's remaining requests.
                    failures++;
                }
            });
        }
        for (auto & t : clients) {
            t.join();
        }
        if (failures) {
            state.SkipWithError("request failed");
            return;
        }
    }
    // 64 * 100 = 6,400 requests per iteration.
    state.SetItemsProcessed(state.iterations() * N_CLIENTS * N_REQUESTS);
}

static void BM_stream_chunks_beast(benchmark::State & state) {
    bare_server srv;
    run_stream(state, srv.port);
}

static void BM_stream_chunks_tarn(benchmark::State & state) {
    tarn_server_http srv;
    run_stream(state, srv.ctx.port);
}

static void BM_json_keepalive_beast(benchmark::State & state) {
    bare_server srv;
    run_json_clients(state, srv.port);
}

static void BM_json_keepalive_tarn(benchmark::State & state) {
    tarn_server_http srv;
    run_json_clients(state, srv.ctx.port);
}

// Wall time, because much of the work runs on threads other than the benchmark's own.
BENCHMARK(BM_stream_chunks_beast)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_stream_chunks_tarn)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_json_keepalive_beast)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_json_keepalive_tarn)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

BENCHMARK_MAIN();
