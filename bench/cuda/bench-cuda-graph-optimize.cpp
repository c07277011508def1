// The CUDA backend's graph optimizer (nabla_cuda_graph_optimize_with) on real graphs, without a
// GPU: the one-token decode graphs of a generated 32-layer "tarn" model and of a generated
// "qwen3moe" model, rebuilt from the nodes the scheduler hands to a backend, on a compute
// capability 8.9 device entry with this build's product-family decisions, event-less regions and a
// counting lifetime callback. In one run, round by round:
// - off: the slot with NABLA_CUDA_GRAPH_OPT off (the lifetime hints and the CUDA-graph entry);
// - on: the slot with it on (also the regions, their interleaving and the context's map);
// - walk: a loop reading each node's op and sources, the floor of any per-node look.
// Each call starts from the recorded node order (restored by a copy of the node pointers, which
// the walk makes too). Counters: the medians of off / walk and on / walk over the rounds with the
// 90th percentiles, the median ns per node of all three, the node count and the regions found.
// Goal: both at most 20x the walk.
#include "bench-interleave.h"
#include "bench-cuda-decode-graphs.h"
#include "core/cuda-context.h"
#include "backend/cuda-graph-optimize.h"
#include "nabla.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using bench_interleave::seconds_since;

using bench_interleave::percentile;

size_t g_hints = 0;
void count_hint(void *, nabla_tensor *, nabla_tensor *) { ++g_hints; }

nabla_cuda_concurrent_event eventless(int) { return nabla_cuda_concurrent_event(); }

void run(benchmark::State & state, const std::string & path) {
    static std::vector<std::unique_ptr<bench_cuda::recorded_graph>> keep;   // the contexts hold the nodes
    keep.push_back(std::make_unique<bench_cuda::recorded_graph>(path, 1));
    const std::vector<nabla_tensor *> & nodes = keep.back()->nodes;
    if (nodes.empty()) {
        state.SkipWithError("the step computed no node");
        return;
    }
    nabla_cgraph * g = keep.back()->as_backend_graph();
    const std::vector<nabla_tensor *> recorded(g->nodes, g->nodes + g->n_nodes);
    const size_t bytes = recorded.size() * sizeof(nabla_tensor *);

    nabla_cuda_device_entry dev{};
    dev.cc = 890;
    dev.warp_size = 32;
    dev.nsm = 128;
    const nabla_cuda_mm_fusion_decisions & d = nabla_cuda_mm_fusion_decisions_get();
    const nabla_backend_graph_deps deps = {count_hint, nullptr};
    nabla_backend_cuda_context cuda(0);   // makes no CUDA call for this

    const int reps = 20;
    std::vector<double> off_ratio, on_ratio, off_s, on_s, walk_s;
    for (auto _ : state) {
        double t[2];
        for (int opt = 0; opt < 2; ++opt) {
            const auto t0 = std::chrono::steady_clock::now();
            for (int r = 0; r < reps; ++r) {
                std::memcpy(g->nodes, recorded.data(), bytes);
                nabla_cuda_graph_optimize_with(cuda, g, deps, dev, d, true, opt == 1, eventless);
            }
            t[opt] = seconds_since(t0);
        }
        const auto t0 = std::chrono::steady_clock::now();
        for (int r = 0; r < reps; ++r) {
            std::memcpy(g->nodes, recorded.data(), bytes);
            uintptr_t acc = 0;
            for (int i = 0; i < g->n_nodes; ++i) {
                const nabla_tensor * n = g->nodes[i];
                acc += (uintptr_t) n->op;
                for (int s = 0; s < NABLA_MAX_SRC; ++s) {
                    acc ^= (uintptr_t) n->src[s];
                }
                benchmark::DoNotOptimize(acc);
            }
        }
        const double walk = seconds_since(t0);
        off_ratio.push_back(t[0] / walk);
        on_ratio.push_back(t[1] / walk);
        off_s.push_back(t[0]);
        on_s.push_back(t[1]);
        walk_s.push_back(walk);
    }
    std::memcpy(g->nodes, recorded.data(), bytes);
    const double per_node = 1e9 / (double) reps / (double) g->n_nodes;
    state.counters["nodes"] = (double) g->n_nodes;
    state.counters["regions"] = (double) cuda.concurrent_events.size();
    state.counters["off_over_walk_median"] = percentile(off_ratio, 0.5);
    state.counters["off_over_walk_p90"] = percentile(off_ratio, 0.9);
    state.counters["on_over_walk_median"] = percentile(on_ratio, 0.5);
    state.counters["on_over_walk_p90"] = percentile(on_ratio, 0.9);
    state.counters["off_ns_per_node"] = percentile(off_s, 0.5) * per_node;
    state.counters["on_ns_per_node"] = percentile(on_s, 0.5) * per_node;
    state.counters["walk_ns_per_node"] = percentile(walk_s, 0.5) * per_node;
    benchmark::DoNotOptimize(g_hints);
}

void BM_graph_optimize_tarn32_decode(benchmark::State & state) { run(state, bench_cuda::tarn_model()); }
void BM_graph_optimize_moe_decode(benchmark::State & state) { run(state, bench_cuda::moe_model()); }

}   // namespace

BENCHMARK(BM_graph_optimize_tarn32_decode)->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(BM_graph_optimize_moe_decode)->Unit(benchmark::kMillisecond)->Iterations(100);

BENCHMARK_MAIN();
