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
#include "arch-fixtures/arch-fixture-base.h"
#include "bench-arch-decode.h"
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

constexpr int64_t N_EMBD = 256;
constexpr int64_t N_HEAD = 8;
constexpr int64_t N_HEAD_KV = 2;
constexpr int64_t HEAD = N_EMBD / N_HEAD;
constexpr int64_t N_VOCAB = 1000;
constexpr nabla_type TYPE = NABLA_TYPE_Q8_0;

std::string tarn_model() {
    static std::string path;
    if (!path.empty()) {
        return path;
    }
    tarn_test::nabf_writer w;
    const std::string a = "tarn";
    const int64_t n_layer = 32, n_ff = 512;
    bench_arch::add_attention_keys(w, a, 4096, N_EMBD, n_layer, N_HEAD, N_HEAD_KV, HEAD);
    w.add_u32(a + ".feed_forward_length", (uint32_t) n_ff);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", 1e-5f);
    bench_arch::add_vocab(w, N_VOCAB);
    uint64_t seed = 1;
    const std::vector<float> ones((size_t) N_EMBD, 1.0f);
    bench_arch::add_weight(w, "token_embd.weight", TYPE, {N_EMBD, N_VOCAB}, seed++);
    w.add_tensor_f32("output_norm.weight", {N_EMBD}, ones);
    bench_arch::add_weight(w, "output.weight", TYPE, {N_EMBD, N_VOCAB}, seed++);
    for (int64_t il = 0; il < n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        w.add_tensor_f32(p + "attn_norm.weight", {N_EMBD}, ones);
        w.add_tensor_f32(p + "ffn_norm.weight", {N_EMBD}, ones);
        bench_arch::add_weight(w, p + "attn_q.weight", TYPE, {N_EMBD, N_EMBD}, seed++);
        bench_arch::add_weight(w, p + "attn_k.weight", TYPE, {N_EMBD, HEAD * N_HEAD_KV}, seed++);
        bench_arch::add_weight(w, p + "attn_v.weight", TYPE, {N_EMBD, HEAD * N_HEAD_KV}, seed++);
        bench_arch::add_weight(w, p + "attn_output.weight", TYPE, {N_EMBD, N_EMBD}, seed++);
        bench_arch::add_weight(w, p + "ffn_gate.weight", TYPE, {N_EMBD, n_ff}, seed++);
        bench_arch::add_weight(w, p + "ffn_up.weight", TYPE, {N_EMBD, n_ff}, seed++);
        bench_arch::add_weight(w, p + "ffn_down.weight", TYPE, {n_ff, N_EMBD}, seed++);
    }
    path = bench_arch::write_temp_model(w, "bench-cuda-graph-props-tarn");
    return path;
}

std::string moe_model() {
    static std::string path;
    if (!path.empty()) {
        return path;
    }
    tarn_test::nabf_writer w;
    const std::string a = "qwen3moe";
    const int64_t n_layer = 24, n_expert = 16, n_used = 4, n_ff_exp = 128;
    bench_arch::add_attention_keys(w, a, 4096, N_EMBD, n_layer, N_HEAD, N_HEAD_KV, HEAD);
    w.add_u32(a + ".feed_forward_length", 512);
    w.add_u32(a + ".expert_feed_forward_length", (uint32_t) n_ff_exp);
    w.add_u32(a + ".expert_count", (uint32_t) n_expert);
    w.add_u32(a + ".expert_used_count", (uint32_t) n_used);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", 1e-6f);
    bench_arch::add_vocab(w, N_VOCAB);
    uint64_t seed = 1;
    const std::vector<float> ones((size_t) N_EMBD, 1.0f);
    const std::vector<float> head_ones((size_t) HEAD, 1.0f);
    bench_arch::add_weight(w, "token_embd.weight", TYPE, {N_EMBD, N_VOCAB}, seed++);
    w.add_tensor_f32("output_norm.weight", {N_EMBD}, ones);
    bench_arch::add_weight(w, "output.weight", TYPE, {N_EMBD, N_VOCAB}, seed++);
    for (int64_t il = 0; il < n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        w.add_tensor_f32(p + "attn_norm.weight", {N_EMBD}, ones);
        w.add_tensor_f32(p + "ffn_norm.weight", {N_EMBD}, ones);
        w.add_tensor_f32(p + "attn_q_norm.weight", {HEAD}, head_ones);
        w.add_tensor_f32(p + "attn_k_norm.weight", {HEAD}, head_ones);
        bench_arch::add_weight(w, p + "attn_q.weight", TYPE, {N_EMBD, HEAD * N_HEAD}, seed++);
        bench_arch::add_weight(w, p + "attn_k.weight", TYPE, {N_EMBD, HEAD * N_HEAD_KV}, seed++);
        bench_arch::add_weight(w, p + "attn_v.weight", TYPE, {N_EMBD, HEAD * N_HEAD_KV}, seed++);
        bench_arch::add_weight(w, p + "attn_output.weight", TYPE, {HEAD * N_HEAD, N_EMBD}, seed++);
        w.add_tensor_f32(p + "ffn_gate_inp.weight", {N_EMBD, n_expert},
                         bench_arch::uniform_values((size_t) (N_EMBD * n_expert), -0.05f, 0.05f, (uint32_t) il));
        bench_arch::add_weight(w, p + "ffn_gate_exps.weight", TYPE, {N_EMBD, n_ff_exp, n_expert}, seed++);
        bench_arch::add_weight(w, p + "ffn_up_exps.weight", TYPE, {N_EMBD, n_ff_exp, n_expert}, seed++);
        bench_arch::add_weight(w, p + "ffn_down_exps.weight", TYPE, {n_ff_exp, N_EMBD, n_expert}, seed++);
    }
    path = bench_arch::write_temp_model(w, "bench-cuda-graph-props-moe");
    return path;
}

// The nodes the scheduler hands to the backend during one decode step, in order.
struct recorded_graph {
    bench_arch::model_ptr model;
    bench_arch::context_ptr ctx;
    std::vector<nabla_tensor *> nodes;
    bool recording = false;

    static bool record(nabla_tensor * t, bool ask, void * data) {
        auto * g = (recorded_graph *) data;
        if (ask && g->recording) {
            g->nodes.push_back(t);
        }
        return false;
    }

    explicit recorded_graph(const std::string & path) {
        bench_arch::load_once(model, path.c_str());
        ctx = bench_arch::context_for(model.get(), true, 64, record, this);
        bench_arch::batch_ptr b(tarn_batch_ext_init(ctx.get()));
        bench_arch::decode_one(ctx.get(), b.get(), 0, N_VOCAB);
        recording = true;   // the second step: the graph a repeated decode computes
        bench_arch::decode_one(ctx.get(), b.get(), 1, N_VOCAB);
        recording = false;
    }
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[(size_t) (q * (double) (v.size() - 1))];
}

void run(benchmark::State & state, const std::string & path) {
    static std::vector<std::unique_ptr<recorded_graph>> keep;   // the contexts hold the nodes
    keep.push_back(std::make_unique<recorded_graph>(path));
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

void BM_update_required_tarn32(benchmark::State & state) { run(state, tarn_model()); }
void BM_update_required_moe(benchmark::State & state) { run(state, moe_model()); }

}   // namespace

BENCHMARK(BM_update_required_tarn32)->Unit(benchmark::kMillisecond)->Iterations(400);
BENCHMARK(BM_update_required_moe)->Unit(benchmark::kMillisecond)->Iterations(400);

BENCHMARK_MAIN();
