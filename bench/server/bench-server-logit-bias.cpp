// What a large logit_bias costs a request: greedy completions of 4 tokens over loopback HTTP on
// the tiny server-program model, with a logit_bias object of 100,000 entries against one of 4
// entries, a request of each in every iteration (so both see the same load). The counters are the
// median milliseconds of each kind and their ratio; the large body's parse and sampler set-up
// should stay linear in its size, so the ratio stays far below the entry-count ratio of 25,000.
#include "arch-fixtures/arch-fixture-base.h"
#include "bench-server-model.h"
#include "bench-server-serve.h"
#include "server-program-model.h"
#include "server-test-client.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// A server context, its routes and its HTTP layer in this process, on a free port.
struct bias_server : bench_server_serve::served_context {
    bias_server() {
        bench_server_model::quiet_logs();
        common_params p;
        p.model.path = tarn_test::write_server_program_model(dir);
        p.fit = false;
        p.n_ctx = 256;
        p.n_parallel = 1;
        p.cpu_params.n_threads = 1;
        p.cpu_params_batch.n_threads = 1;
        p.warmup = false;
        p.cache_ram = 0;
        p.hosts = {"127.0.0.1"};
        p.port = 0;
        p.threads_http = 2;
        bench_server_serve::load(*ctx, routes, p);
        bench_server_serve::serve(*ctx, *routes, http, loop);
    }
    ~bias_server() { bench_server_serve::stop(*ctx, http, loop); }

    // Milliseconds of one completion request; exits when it is not answered with 200.
    double completion_ms(const std::string & body) const {
        const auto t0 = std::chrono::steady_clock::now();
        const test_client::reply r =
            test_client::request(http.port, "POST", "/completion", body, {{"Content-Type", "application/json"}});
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (r.status != 200) {
            fprintf(stderr, "completion answered %d: %s\n", r.status, r.body.substr(0, 200).c_str());
            exit(1);
        }
        return ms;
    }
};

// A completion body whose logit_bias object has n entries: token ids as keys, the ones past the
// vocabulary included (they are read and skipped). Written as text: member assignment into an
// ordered document searches the members before it.
std::string body_with_biases(int n) {
    std::string bias = "{";
    for (int i = 0; i < n; ++i) {
        bias += (i ? ",\"" : "\"") + std::to_string(i) + "\":-0.5";
    }
    bias += "}";
    return R"({"prompt":"Hello Hello","n_predict":4,"temperature":0,"cache_prompt":false,"logit_bias":)" + bias + "}";
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

void BM_completion_logit_bias_100000_vs_4(benchmark::State & state) {
    static bias_server s;
    const std::string large = body_with_biases(100000);
    const std::string small = body_with_biases(4);
    s.completion_ms(small);   // warm-up (graph allocation)
    std::vector<double> large_ms, small_ms;
    for (auto _ : state) {
        small_ms.push_back(s.completion_ms(small));
        const double ms = s.completion_ms(large);
        large_ms.push_back(ms);
        state.SetIterationTime(ms / 1000.0);
    }
    state.counters["large_ms"] = median(large_ms);
    state.counters["small_ms"] = median(small_ms);
    state.counters["large_vs_small"] = median(large_ms) / std::max(median(small_ms), 1e-9);
    state.counters["body_MiB"] = (double) large.size() / (1024.0 * 1024.0);
}
BENCHMARK(BM_completion_logit_bias_100000_vs_4)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}   // namespace

BENCHMARK_MAIN();
