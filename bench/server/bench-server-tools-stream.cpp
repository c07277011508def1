// Latency of a streamed exec_shell_command: a helper prints its wall-clock time every 100 ms and
// the client notes, for each line, how long after that time its event arrived over a loopback
// "/tools" stream. The peer is the same helper run by run_process with a chunk callback on the
// same machine (no HTTP, no queue): the floor of what any stream can do. Rounds alternate
// (stream, peer, stream, peer ...); the figures are the p99 and the median of each round's lines,
// the median over rounds and the spread of the per-round p99 ratio. Goal: stream p99 within 20 ms.
#include "api/server-features.h"
#include "api/server-mcp-registry.h"
#include "api/server-tools.h"
#include "params/common-params.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int LINES = 20;

const std::string helper_command =
    "i=0; while [ $i -lt " + std::to_string(LINES) + " ]; do date +%s%N; sleep 0.1; i=$((i+1)); done";

double now_ns() {
    return (double) std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Milliseconds from each timestamp line in `text` to now; `pending` keeps a line cut in two.
void note_lines(const std::string & text, std::string & pending, std::vector<double> & out) {
    const double t = now_ns();
    pending += text;
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
        const std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (!line.empty()) {
            out.push_back((t - std::strtod(line.c_str(), nullptr)) / 1e6);
        }
    }
}

double quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, (size_t) (q * (double) (v.size() - 1) + 0.5));
    return v[i];
}

double median(const std::vector<double> & v) { return quantile(v, 0.5); }

struct tools_server {
    server_http_context http;
    mcp_registry mcp;
    server_tools tools;

    tools_server() {
        common_params p;
        p.hosts = {"127.0.0.1"};
        p.port = 0;
        p.threads_http = 4;
        p.tools = {"exec_shell_command"};
        if (!http.init(p) || !server_setup_features(http, p, mcp, tools, true)) {
            std::fprintf(stderr, "cannot set up the tools server\n");
            std::exit(1);
        }
        http.is_ready = true;
        if (!http.start()) {
            std::fprintf(stderr, "cannot start the tools server\n");
            std::exit(1);
        }
    }
    ~tools_server() {
        http.stop();
        http.join();
    }
};

// One streamed call; the latencies of its lines.
std::vector<double> stream_round(int port) {
    std::vector<double> out;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t) port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, (sockaddr *) &addr, sizeof(addr)) != 0) {
        ::close(fd);
        return out;
    }
    common_json body = common_json::object();
    body["tool"] = "exec_shell_command";
    common_json params = common_json::object();
    params["command"] = helper_command;
    body["params"] = params;
    body["stream"] = true;
    const std::string text = body.dump();
    const std::string req = "POST /tools HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                            "Connection: close\r\nContent-Length: " +
                            std::to_string(text.size()) + "\r\n\r\n" + text;
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != (ssize_t) req.size()) {
        ::close(fd);
        return out;
    }
    // the events are whole in the bytes: each was written as one chunk
    std::string raw;
    std::string pending;
    char buf[4096];
    bool done = false;
    while (!done) {
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) {
            break;
        }
        raw.append(buf, (size_t) n);
        size_t at;
        while ((at = raw.find("data: ")) != std::string::npos) {
            const size_t end = raw.find("\n\n", at);
            if (end == std::string::npos) {
                break;
            }
            const common_json ev = common_json::parse(raw.substr(at + 6, end - at - 6));
            raw.erase(0, end + 2);
            if (ev.contains("done")) {
                done = true;
                break;
            }
            const std::string chunk = ev.at("chunk").get<std::string>();
            if (chunk.compare(0, 12, "\n[exit code:") != 0) {
                note_lines(chunk, pending, out);
            }
        }
    }
    ::close(fd);
    return out;
}

// The same helper through run_process, noting each line as its chunk arrives.
std::vector<double> direct_round() {
    std::vector<double> out;
    std::string pending;
    run_process(
        {"sh", "-c", helper_command}, 16384, 60,
        [&](const std::string & chunk) {
            note_lines(chunk, pending, out);
            return true;
        },
        true, "");
    return out;
}

void BM_streamed_exec_latency(benchmark::State & state) {
    tools_server server;
    const int rounds = (int) state.range(0);
    std::vector<double> stream_p99, direct_p99, stream_p50, direct_p50, ratios;
    std::vector<double> all_stream;
    for (auto _ : state) {
        for (int i = 0; i < rounds; ++i) {
            const std::vector<double> s = stream_round(server.http.port);
            const std::vector<double> d = direct_round();
            if (s.size() != (size_t) LINES || d.size() != (size_t) LINES) {
                state.SkipWithError("a round lost lines");
                return;
            }
            stream_p99.push_back(quantile(s, 0.99));
            direct_p99.push_back(quantile(d, 0.99));
            stream_p50.push_back(median(s));
            direct_p50.push_back(median(d));
            ratios.push_back(stream_p99.back() / direct_p99.back());
            all_stream.insert(all_stream.end(), s.begin(), s.end());
        }
    }
    state.counters["stream p99 ms"] = median(stream_p99);
    state.counters["stream p50 ms"] = median(stream_p50);
    state.counters["peer p99 ms"] = median(direct_p99);
    state.counters["peer p50 ms"] = median(direct_p50);
    state.counters["stream p99 all ms"] = quantile(all_stream, 0.99);
    state.counters["stream max ms"] = *std::max_element(all_stream.begin(), all_stream.end());
    state.counters["p99 ratio median"] = median(ratios);
    state.counters["p99 ratio min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["p99 ratio max"] = *std::max_element(ratios.begin(), ratios.end());
    state.counters["rounds"] = (double) ratios.size();
}

}   // namespace

BENCHMARK(BM_streamed_exec_latency)->Arg(10)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
