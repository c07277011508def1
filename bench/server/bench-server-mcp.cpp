// A tools/call round trip through the MCP transport (writer thread, line pump, queues, id match)
// against a raw JSON-line ping-pong over the same kind of pipes to the same echo server, the two
// alternated (A B A B ...) so both see the same machine load. The echo server is this program
// started again with "--mcp-echo". Reported: the p50 of each, the p50 of the per-pair added time
// (transport minus raw) and its spread.
#include "bench-interleave.h"
#include "api/server-mcp.h"
#include "base/subprocess.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace {

std::string g_self;

using bench_interleave::seconds_since;

using bench_interleave::percentile;

// The echo server: answers initialize and every tools/call with its "text" argument.
int run_echo_server() {
    std::string line;
    while (std::getline(std::cin, line)) {
        const common_json msg = common_json::parse(line);
        if (!msg.contains("id")) {
            continue;
        }
        common_json reply = common_json::empty_object();
        reply["jsonrpc"] = "2.0";
        reply["id"] = msg["id"];
        if (msg["method"] == "tools/call") {
            common_json part = common_json::empty_object();
            part["type"] = "text";
            part["text"] = msg["params"]["arguments"]["text"];
            reply["result"] = common_json::empty_object();
            reply["result"]["content"] = common_json::array();
            reply["result"]["content"].push_back(part);
        } else {
            reply["result"] = common_json::empty_object();
        }
        std::cout << reply.dump() << "\n" << std::flush;
    }
    return 0;
}

void BM_McpRoundTripAgainstRawPipe(benchmark::State & state) {
    mcp_server_config config;
    config.name = "echo";
    config.command = g_self;
    config.args = {"--mcp-echo"};
    server_mcp_stdio transport(config);
    if (!transport.start()) {
        state.SkipWithError("cannot start the echo server");
        return;
    }

    subprocess raw;
    if (!subprocess_create(raw, {g_self, "--mcp-echo"}, SUBPROCESS_OPTION_INHERIT_ENVIRONMENT)) {
        state.SkipWithError("cannot start the raw echo server");
        return;
    }
    FILE * raw_in = subprocess_stdin(raw);
    FILE * raw_out = subprocess_stdout(raw);

    common_json args = common_json::empty_object();
    args["text"] = "ping";
    int64_t raw_id = 1;
    const auto raw_round_trip = [&] {
        common_json request = common_json::empty_object();
        request["jsonrpc"] = "2.0";
        request["id"] = raw_id++;
        request["method"] = "tools/call";
        request["params"] = common_json::empty_object();
        request["params"]["name"] = "echo";
        request["params"]["arguments"] = args;
        const std::string line = request.dump() + "\n";
        std::fwrite(line.data(), 1, line.size(), raw_in);
        std::fflush(raw_in);
        char buf[4096];
        if (std::fgets(buf, sizeof(buf), raw_out) == nullptr) {
            std::abort();
        }
        return common_json::parse(buf);
    };

    // the handshake and first calls out of the figures
    transport.call_tool("echo", args);
    raw_round_trip();

    std::vector<double> mcp_s;
    std::vector<double> raw_s;
    std::vector<double> added_s;
    for (auto _ : state) {
        for (int i = 0; i < 200; ++i) {
            auto t0 = std::chrono::steady_clock::now();
            const common_json out = transport.call_tool("echo", args);
            const double a = seconds_since(t0);
            t0 = std::chrono::steady_clock::now();
            const common_json reply = raw_round_trip();
            const double b = seconds_since(t0);
            if (!out.contains("plain_text_response") || !reply.contains("result")) {
                state.SkipWithError("a round trip failed");
                return;
            }
            mcp_s.push_back(a);
            raw_s.push_back(b);
            added_s.push_back(a - b);
        }
    }
    state.counters["transport p50 us"] = 1e6 * percentile(mcp_s, 0.5);
    state.counters["raw p50 us"] = 1e6 * percentile(raw_s, 0.5);
    state.counters["added p50 us"] = 1e6 * percentile(added_s, 0.5);
    state.counters["added p10 us"] = 1e6 * percentile(added_s, 0.1);
    state.counters["added p90 us"] = 1e6 * percentile(added_s, 0.9);
    state.counters["pairs"] = (double) added_s.size();

    transport.shutdown();
    subprocess_join(raw);
}
BENCHMARK(BM_McpRoundTripAgainstRawPipe)->Iterations(10)->Unit(benchmark::kMillisecond);

}   // namespace

int main(int argc, char ** argv) {
    if (argc > 1 && std::string(argv[1]) == "--mcp-echo") {
        return run_echo_server();
    }
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0) {
        return 1;
    }
    g_self.assign(path, (size_t) n);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
