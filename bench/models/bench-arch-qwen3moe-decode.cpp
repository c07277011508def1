// A generated "qwen3moe" model (n_embd 2048, 24 layers, 32 heads of 128 over 4 KV heads, 64
// experts of width 512 with 8 used per token, 32000 tokens) in q4_0 on 16 threads:
// - decode: tokens/s against the ceiling read bandwidth / bytes read per token (every dense
//   weight plus the 8 used experts' weights of each layer), the bandwidth measured in the same run
//   (16 threads summing a 2 GiB buffer);
// - graph building: the host time a decode step spends building and allocating its graph, timed
//   up to the start of the computation (graph reuse off against on), as a share of the step.
// The model file is written once per run into the temporary directory and removed at exit.
#include "arch-fixtures/arch-fixture-base.h"
#include "bench-arch-decode.h"
#include "nabf-writer.h"
#include "nabla.h"
#include "tarn.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int64_t N_EMBD = 2048;
constexpr int64_t N_LAYER = 24;
constexpr int64_t N_HEAD = 32;
constexpr int64_t N_HEAD_KV = 4;
constexpr int64_t HEAD = 128;
constexpr int64_t N_EXPERT = 64;
constexpr int64_t N_EXPERT_USED = 8;
constexpr int64_t N_FF_EXP = 512;
constexpr int64_t N_VOCAB = 32000;
constexpr nabla_type TYPE = NABLA_TYPE_Q4_0;

// Random quantized blocks with a small scale: fast to make, finite results.
struct model_file {
    std::string path;
    double bytes_per_token = 0.0;   // dense weights plus the used experts (not the token embedding)
};

const model_file & model_path() {
    static model_file mf;
    if (!mf.path.empty()) {
        return mf;
    }
    tarn_test::nabf_writer w;
    const std::string a = "qwen3moe";
    bench_arch::add_attention_keys(w, a, 4096, N_EMBD, N_LAYER, N_HEAD, N_HEAD_KV, HEAD);
    w.add_u32(a + ".feed_forward_length", 6144);
    w.add_u32(a + ".expert_feed_forward_length", (uint32_t) N_FF_EXP);
    w.add_u32(a + ".expert_count", (uint32_t) N_EXPERT);
    w.add_u32(a + ".expert_used_count", (uint32_t) N_EXPERT_USED);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", 1e-6f);
    bench_arch::add_vocab(w, N_VOCAB);
    uint64_t seed = 1;
    // share: the fraction of the tensor a token reads
    auto add = [&](const std::string & name, std::vector<int64_t> ne, double share) {
        const double bytes = (double) bench_arch::add_weight(w, name, TYPE, ne, seed++);
        mf.bytes_per_token += share * bytes;
    };
    std::vector<float> ones((size_t) N_EMBD, 1.0f);
    std::vector<float> head_ones((size_t) HEAD, 1.0f);
    add("token_embd.weight", {N_EMBD, N_VOCAB}, 0.0);
    w.add_tensor_f32("output_norm.weight", {N_EMBD}, ones);
    add("output.weight", {N_EMBD, N_VOCAB}, 1.0);
    const double used = (double) N_EXPERT_USED / (double) N_EXPERT;
    for (int64_t il = 0; il < N_LAYER; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        w.add_tensor_f32(p + "attn_norm.weight", {N_EMBD}, ones);
        w.add_tensor_f32(p + "ffn_norm.weight", {N_EMBD}, ones);
        w.add_tensor_f32(p + "attn_q_norm.weight", {HEAD}, head_ones);
        w.add_tensor_f32(p + "attn_k_norm.weight", {HEAD}, head_ones);
        add(p + "attn_q.weight", {N_EMBD, HEAD * N_HEAD}, 1.0);
        add(p + "attn_k.weight", {N_EMBD, HEAD * N_HEAD_KV}, 1.0);
        add(p + "attn_v.weight", {N_EMBD, HEAD * N_HEAD_KV}, 1.0);
        add(p + "attn_output.weight", {HEAD * N_HEAD, N_EMBD}, 1.0);
        const std::vector<float> router =
            bench_arch::uniform_values((size_t) (N_EMBD * N_EXPERT), -0.05f, 0.05f, (uint32_t) il);
        w.add_tensor_f32(p + "ffn_gate_inp.weight", {N_EMBD, N_EXPERT}, router);
        mf.bytes_per_token += (double) router.size() * 4.0;
        add(p + "ffn_gate_exps.weight", {N_EMBD, N_FF_EXP, N_EXPERT}, used);
        add(p + "ffn_up_exps.weight", {N_EMBD, N_FF_EXP, N_EXPERT}, used);
        add(p + "ffn_down_exps.weight", {N_FF_EXP, N_EMBD, N_EXPERT}, used);
    }
    mf.path = bench_arch::write_temp_model(w, "bench-qwen3moe-q4_0");
    return mf;
}

tarn_model * loaded() {
    static bench_arch::model_ptr model;
    return bench_arch::load_once(model, model_path().path.c_str());
}

void BM_decode(benchmark::State & state) {
    bench_arch::run_decode(state, loaded(), model_path().bytes_per_token, N_VOCAB);
}

void BM_graph_build(benchmark::State & state) { bench_arch::run_graph_build(state, loaded(), N_VOCAB); }

}   // namespace

BENCHMARK(BM_decode)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_graph_build)->Unit(benchmark::kMillisecond)->Iterations(2);

BENCHMARK_MAIN();
