// Relaying through the router against fetching from the same child directly, in the same run: a
// child streaming 256 MiB, and one sending 10,000 server-sent events. The child is the tests'
// loopback server in this process; the router side is the server's HTTP layer with a handler that
// relays through server_http_proxy, as the routing handlers do. Compare each "_router" row with its
// "_direct" row: bytes_per_second, and the events' delivery latency p50_us and p99_us (from the
// child's send to the client's read).
#include "params/common-params.h"
#include "loopback-http.h"
#include "http/server-http-proxy.h"
#include "http/server-http.h"

#include <benchmark/benchmark.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using steady = std::chrono::steady_clock;

// Measures what an extra proxy hop costs by fetching the same streams from a child server directly
// and through a router that relays to it. Both servers live in one bench_setup, built on first use
// and shared by the benchmarks; port_of picks which of the two a run connects to. fetch then reads
// the body over a fresh connection and hands its pieces to the caller, which counts bytes or
// parses events. Event latency works without clock matching because the sender's stamps and the
// reader's times come from the same steady clock in one process.
static const size_t BULK_BYTES = 256u << 20;
// Must divide BULK_BYTES evenly, since the child sends whole pieces and BM_bulk demands the exact
// total: 268,435,456 / 65,536 gives 4096 pieces.
static const size_t BULK_PIECE = 64u << 10;
static const int N_EVENTS = 10000;
// Sets a floor on the run time: 10,000 events at 100 microseconds each take at least one second
// per stream.
static const auto EVENT_GAP = std::chrono::microseconds(100);

static int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(steady::now().time_since_epoch()).count();
}

// ---- the child and the router ----

struct bench_setup {
    std::unique_ptr<tarn_test::loopback_http_server> child;
    std::unique_ptr<server_http_context> router;

    bench_setup() {
        child = std::make_unique<tarn_test::loopback_http_server>(
            [](const tarn_test::loopback_http_request & req, tarn_test::loopback_http_conn & c) {
                if (req.target == "/bulk") {
                    c.send(tarn_test::loopback_http_chunked_head(200, {{"Content-Type", "application/octet-stream"}}));
                    const std::string piece(BULK_PIECE, 'b');
                    for (size_t sent = 0; sent < BULK_BYTES; sent += BULK_PIECE) {
                        // A failed send leaves the handler without end_chunks, so the body stays
                        // unterminated and the reader's total or event count falls short.
                        if (!c.send_chunk(piece)) {
                            return;
                        }
                    }
                } else {
                    c.send(tarn_test::loopback_http_chunked_head(200, {{"Content-Type", "text/event-stream"}}));
                    for (int i = 0; i < N_EVENTS; ++i) {
                        // The deadline is fixed before the send, so the time spent sending is part
                        // of the gap and not added to it.
                        const auto next = steady::now() + EVENT_GAP;
                        if (!c.send_chunk("data: " + std::to_string(now_ns()) + "\n\n")) {
                            return;
                        }
                        // Spins because a sleep can overshoot a gap this short; the price is one
                        // busy core during the event runs, in both the direct and the router rows.
                        while (steady::now() < next) {
                        }
                    }
                }
                c.end_chunks();
            });
        common_params p;
        p.hosts = {"127.0.0.1"};
        p.port = 0;
        p.threads_http = 4;
        router = std::make_unique<server_http_context>();
        router->init(p);
        const int child_port = child->port();
        // The port is captured by value because the handler outlives the constructor's local
        // variable. Each request gets its own proxy object.
        auto relay = [child_port](const server_http_req & req) -> server_http_res_ptr {
            return std::make_unique<server_http_proxy>("GET", "http", "127.0.0.1", child_port, req.path, req.headers,
                                                       req.body, req.files, req.should_stop, 600, 600);
        };
        router->get("/bulk", relay);
        router->get("/events", relay);
        router->is_ready = true;
        router->start();
    }
    ~bench_setup() {
        router->stop();
        router->join();
    }

    static bench_setup & get() {
        static bench_setup s;
        return s;
    }
};

// Reads one answer in pieces; each piece goes to `on_piece`. The byte count of the body.
template <class F> static size_t fetch(int port, const std::string & target, F && on_piece) {
    net::io_context ioc;
    net::ip::tcp::socket s(ioc);
    s.connect({net::ip::make_address("127.0.0.1"), (unsigned short) port});
    s.set_option(net::ip::tcp::no_delay(true));
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "127.0.0.1");
    http::write(s, req);
    beast::flat_buffer buf;
    http::response_parser<http::buffer_body> parser;
    // The parser's default body limit is far below 256 MiB and would end the bulk download with an
    // error.
    parser.body_limit(boost::none);
    http::read_header(s, buf, parser);
    buf.reserve(64 * 1024);   // large socket reads
    std::vector<char> chunk(1 << 20);
    size_t total = 0;
    while (!parser.is_done()) {
        // The parser advances this pointer and shrinks the size as it writes, so both must be set
        // again before each read.
        parser.get().body().data = chunk.data();
        parser.get().body().size = chunk.size();
        beast::error_code ec;
        http::read_some(s, buf, parser, ec);
        // need_buffer only says that the chunk is full, so the loop goes on with a fresh one.
        // Another error ends the loop, and callers notice it by the short count.
        if (ec && ec != http::error::need_buffer) {
            break;
        }
        // The size left is the unused room: 1,048,576 offered with 983,040 left means 65,536 body
        // bytes arrived.
        const size_t n = chunk.size() - parser.get().body().size;
        total += n;
        if (n > 0) {
            on_piece(chunk.data(), n);
        }
    }
    return total;
}

static int port_of(bool via_router) {
    bench_setup & s = bench_setup::get();
    return via_router ? s.router->port : s.child->port();
}

static void BM_bulk(benchmark::State & state, bool via_router) {
    const int port = port_of(via_router);
    size_t bytes = 0;
    for (auto _ : state) {
        const size_t n = fetch(port, "/bulk", [](const char *, size_t) {});
        if (n != BULK_BYTES) {
            state.SkipWithError("short body");
            return;
        }
        bytes += n;
    }
    state.SetBytesProcessed((int64_t) bytes);
}

static void BM_events(benchmark::State & state, bool via_router) {
    const int port = port_of(via_router);
    std::vector<double> latency_us;
    for (auto _ : state) {
        std::string pending;
        int events = 0;
        fetch(port, "/events", [&](const char * data, size_t n) {
            // Taken once per piece, so events that arrive together share one arrival time and the
            // parsing below adds nothing to their latency.
            const int64_t at = now_ns();
            pending.append(data, n);
            size_t end;
            // A piece may hold several events or end inside one; the incomplete tail stays in
            // pending until the next piece completes it.
            while ((end = pending.find("\n\n")) != std::string::npos) {
                // Skips the six characters of "data: "; atoll stops at the newline. For "data:
                // 1000\n\n" the separator is found at 10, and the erase removes 12 characters.
                const int64_t sent = std::atoll(pending.c_str() + 6);
                latency_us.push_back((double) (at - sent) / 1000.0);
                pending.erase(0, end + 2);
                ++events;
            }
        });
        if (events != N_EVENTS) {
            state.SkipWithError("events lost");
            return;
        }
    }
    std::sort(latency_us.begin(), latency_us.end());
    if (!latency_us.empty()) {
        state.counters["p50_us"] = latency_us[latency_us.size() / 2];
        // The index stays below the size for a non-empty vector: two iterations give 20,000
        // latencies, so p50 reads index 10,000 and p99 index 19,800.
        state.counters["p99_us"] = latency_us[latency_us.size() * 99 / 100];
    }
    state.SetItemsProcessed(state.iterations() * N_EVENTS);
}

// Wall time is needed for the rates, because the servers work on other threads whose CPU time the
// default main-thread timing would miss.
BENCHMARK_CAPTURE(BM_bulk, _direct, false)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_bulk, _router, true)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_events, _direct, false)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK_CAPTURE(BM_events, _router, true)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

BENCHMARK_MAIN();
