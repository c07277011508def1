// The CUDA-graph property scan (nabla_cuda_graph_update_required) on real decode graphs, without a
// GPU: the one-token decode graph of a generated 32-layer "tarn" model and of a generated
// "qwen3moe" model (narrow: width does not change the graph), recorded as the scheduler hands it
// to a backend. In one run, round by round:
// - scan: update_required with a new uid each time (every node's record built and compared);
// - walk: a loop copying each node's tensor record and comparing it with a stored copy, the floor
//   of any per-node check;
// - repeat: update_required with the uid it saw last (the shortcut, no scan).
// Counters: the median of scan / walk over the rounds with its 10th and 90th percentiles, the
// median ns per node of scan and walk, the median ns per call of repeat, and the node count (a
// busy machine preempts single rounds; medians keep those out). Goal: scan at most 2x the walk,
// repeat independent of the node count.
#include "bench-interleave.h"
#include "bench-cuda-decode-graphs.h"
#include "core/cuda-context.h"
#include "core/cuda-graph.h"
#include "nabf-writer.h"
#include "nabla.h"
#include "tarn.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using bench_interleave::seconds_since;

using bench_interleave::percentile;

void run(benchmark::State & state, const std::string & path) {
    static std::vector<std::unique_ptr<bench_cuda::recorded_graph>> keep;   // the contexts hold the nodes
    keep.push_back(std::make_unique<bench_cuda::recorded_graph>(path));
    std::vector<nabla_tensor *> & nodes = keep.back()->nodes;
    if (nodes.empty()) {
        state.SkipWithError("the decode computed no node");
        return;
    }
    nabla_cgraph cgraph;
    memset(&cgraph, 0, sizeof(cgraph));
    cgraph.n_nodes = (int) nodes.size();
    cgraph.nodes = nodes.data();

    nabla_backend_cuda_context cuda(0);   // makes no CUDA call for this
    cgraph.uid = nabla_graph_next_uid();
    nabla_cuda_graph_update_required(cuda, &cgraph);   // records the properties

    std::vector<nabla_tensor> stored(nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
        stored[i] = *nodes[i];
    }
    const int reps = 20;   // calls per timing, so each timing spans many microseconds
    std::vector<double> ratio;
    std::vector<double> scan_s, walk_s, repeat_s;   // per round
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        for (int r = 0; r < reps; ++r) {
            cgraph.uid = nabla_graph_next_uid();
            benchmark::DoNotOptimize(nabla_cuda_graph_update_required(cuda, &cgraph));
        }
        const double scan = seconds_since(t0);

        t0 = std::chrono::steady_clock::now();
        for (int r = 0; r < reps; ++r) {
            bool differs = false;
            for (size_t i = 0; i < nodes.size(); ++i) {
                nabla_tensor copy;
                memcpy(&copy, nodes[i], sizeof(copy));
                benchmark::DoNotOptimize(copy);
                differs |= memcmp(&copy, &stored[i], sizeof(copy)) != 0;
            }
            benchmark::DoNotOptimize(differs);
        }
        const double walk = seconds_since(t0);

        t0 = std::chrono::steady_clock::now();
        for (int r = 0; r < reps; ++r) {
            benchmark::DoNotOptimize(nabla_cuda_graph_update_required(cuda, &cgraph));
        }
        const double repeat = seconds_since(t0);

        ratio.push_back(scan / walk);
        scan_s.push_back(scan);
        walk_s.push_back(walk);
        repeat_s.push_back(repeat);
    }
    const double per_node = 1e9 / (double) reps / (double) nodes.size();
    state.counters["nodes"] = (double) nodes.size();
    state.counters["scan_over_walk_median"] = percentile(ratio, 0.5);
    state.counters["scan_over_walk_p10"] = percentile(ratio, 0.1);
    state.counters["scan_over_walk_p90"] = percentile(ratio, 0.9);
    state.counters["scan_ns_per_node"] = percentile(scan_s, 0.5) * per_node;
    state.counters["walk_ns_per_node"] = percentile(walk_s, 0.5) * per_node;
    state.counters["repeat_ns_per_call"] = percentile(repeat_s, 0.5) * 1e9 / (double) reps;
}

void BM_update_required_tarn32(benchmark::State & state) { run(state, bench_cuda::tarn_model()); }
void BM_update_required_moe(benchmark::State & state) { run(state, bench_cuda::moe_model()); }

}   // namespace

BENCHMARK(BM_update_required_tarn32)->Unit(benchmark::kMillisecond)->Iterations(400);
BENCHMARK(BM_update_required_moe)->Unit(benchmark::kMillisecond)->Iterations(400);

BENCHMARK_MAIN();
