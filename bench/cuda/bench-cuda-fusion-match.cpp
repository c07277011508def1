// The fusion matcher's match step (nabla_cuda_fusion_match_at) on real graphs, without a GPU: the
// decode (one token) and prompt (32 tokens) graphs of a generated 32-layer "tarn" model and of a
// generated "qwen3moe" model, rebuilt from the nodes the scheduler hands to a backend, over this
// build's product-family decisions on a compute capability 8.9 device entry. In one run, round by
// round:
// - match: the node loop's use of the matcher (every eligible node, skipping what a match takes);
// - walk: a loop reading each node's op and sources, the floor of any per-node look.
// Counters: the median of match / walk over the rounds with its 10th and 90th percentiles, the
// median ns per node of both, the node count and the fused runs found. Goal: match at most 20x the
// walk.
#include "bench-interleave.h"
#include "bench-cuda-decode-graphs.h"
#include "core/cuda-device-info.h"
#include "fusion/cuda-fusion.h"
#include "nabla.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

using bench_interleave::seconds_since;

using bench_interleave::percentile;

bool eligible(const nabla_tensor * node) {
    const nabla_op op = node->op;
    return !nabla_is_empty(node) && op != NABLA_OP_NONE && op != NABLA_OP_RESHAPE && op != NABLA_OP_VIEW &&
           op != NABLA_OP_PERMUTE && op != NABLA_OP_TRANSPOSE && (node->flags & NABLA_TENSOR_FLAG_COMPUTE) != 0;
}

void run(benchmark::State & state, const std::string & path, int64_t n_tokens) {
    static std::vector<std::unique_ptr<bench_cuda::recorded_graph>> keep;   // the contexts hold the nodes
    keep.push_back(std::make_unique<bench_cuda::recorded_graph>(path, n_tokens));
    const std::vector<nabla_tensor *> & nodes = keep.back()->nodes;
    if (nodes.empty()) {
        state.SkipWithError("the step computed no node");
        return;
    }
    nabla_cgraph * g = keep.back()->as_backend_graph();

    nabla_cuda_device_entry dev{};
    dev.cc = 890;
    dev.warp_size = 32;
    dev.nsm = 128;
    nabla_cuda_fusion_env env;
    env.dev = &dev;

    const int reps = 20;
    std::vector<double> ratio, match_s, walk_s;
    int fused_runs = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        int runs = 0;
        for (int r = 0; r < reps; ++r) {
            runs = 0;
            for (int i = 0; i < g->n_nodes; ++i) {
                if (!eligible(g->nodes[i])) {
                    continue;
                }
                const nabla_cuda_fusion_match m = nabla_cuda_fusion_match_at(g, i, env);
                benchmark::DoNotOptimize(m.kind);
                if (m.n_fused > 0) {
                    i += m.n_fused;
                    ++runs;
                }
            }
        }
        const double match = seconds_since(t0);
        fused_runs = runs;

        t0 = std::chrono::steady_clock::now();
        for (int r = 0; r < reps; ++r) {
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
        ratio.push_back(match / walk);
        match_s.push_back(match);
        walk_s.push_back(walk);
    }
    const double per_node = 1e9 / (double) reps / (double) g->n_nodes;
    state.counters["nodes"] = (double) g->n_nodes;
    state.counters["fused_runs"] = (double) fused_runs;
    state.counters["match_over_walk_median"] = percentile(ratio, 0.5);
    state.counters["match_over_walk_p10"] = percentile(ratio, 0.1);
    state.counters["match_over_walk_p90"] = percentile(ratio, 0.9);
    state.counters["match_ns_per_node"] = percentile(match_s, 0.5) * per_node;
    state.counters["walk_ns_per_node"] = percentile(walk_s, 0.5) * per_node;
}

void BM_match_tarn32_decode(benchmark::State & state) { run(state, bench_cuda::tarn_model(), 1); }
void BM_match_tarn32_prompt(benchmark::State & state) { run(state, bench_cuda::tarn_model(), 32); }
void BM_match_moe_decode(benchmark::State & state) { run(state, bench_cuda::moe_model(), 1); }
void BM_match_moe_prompt(benchmark::State & state) { run(state, bench_cuda::moe_model(), 32); }

}   // namespace

BENCHMARK(BM_match_tarn32_decode)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_match_tarn32_prompt)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_match_moe_decode)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_match_moe_prompt)->Unit(benchmark::kMillisecond)->Iterations(200);

BENCHMARK_MAIN();
