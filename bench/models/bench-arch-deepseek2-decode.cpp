// A generated deepseek2-shaped model in q8_0 (~320 MB: latent attention with absorbed keys and
// values, one dense lead layer, then 32 experts with 4 used and one shared expert) on 16 threads:
// - decode: tokens/s against the ceiling read bandwidth / active weight bytes per token (the
//   weights one token reads: attention, the dense block, router, used and shared experts and the
//   head), the bandwidth measured in the same run (16 threads summing a 2 GiB buffer);
// - graph building: the time per decode step that rebuilding the graph adds (graph reuse off
//   against on), as a share of the step.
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
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int64_t N_EMBD = 1024;
constexpr int64_t N_LAYER = 6;
constexpr int64_t N_DENSE = 1;
constexpr int64_t N_HEAD = 16;
constexpr int64_t N_LORA_Q = 384;
constexpr int64_t N_LORA_KV = 256;
constexpr int64_t N_ROT = 32;
constexpr int64_t N_NOPE = 64;
constexpr int64_t N_V = 64;
constexpr int64_t N_FF = 2816;
constexpr int64_t N_EXPERT = 32;
constexpr int64_t N_USED = 4;
constexpr int64_t N_FF_EXP = 512;
constexpr int64_t N_VOCAB = 8000;
constexpr nabla_type WT = NABLA_TYPE_Q8_0;

// Random q8_0 blocks with a small scale.
struct model_file {
    std::string path;
    double active_bytes = 0.0;   // weight bytes one decoded token reads
    double file_bytes = 0.0;
};

const model_file & model() {
    static model_file mf;
    if (!mf.path.empty()) {
        return mf;
    }
    tarn_test::nabf_writer w;
    const std::string a = "deepseek2";
    bench_arch::add_mla_moe_keys(w, a,
                                 {4096, N_EMBD, N_LAYER, N_HEAD, N_LORA_Q, N_LORA_KV, N_ROT, N_NOPE, N_V, N_FF, N_DENSE,
                                  N_EXPERT, N_USED, N_FF_EXP});
    bench_arch::add_vocab(w, N_VOCAB);
    uint64_t seed = 1;
    // `share`: the part of the weight one token reads (experts: used / count)
    auto add = [&](const std::string & name, std::vector<int64_t> ne, double share) {
        const double bytes = (double) bench_arch::add_weight(w, name, WT, ne, seed++);
        mf.active_bytes += share * bytes;
        mf.file_bytes += bytes;
    };
    auto ones = [&](const std::string & name, int64_t n) {
        w.add_tensor_f32(name, {n}, std::vector<float>((size_t) n, 1.0f));
    };
    add("token_embd.weight", {N_EMBD, N_VOCAB}, 0.0);
    ones("output_norm.weight", N_EMBD);
    add("output.weight", {N_EMBD, N_VOCAB}, 1.0);
    const double used = (double) N_USED / (double) N_EXPERT;
    for (int64_t il = 0; il < N_LAYER; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        ones(p + "attn_norm.weight", N_EMBD);
        ones(p + "attn_q_a_norm.weight", N_LORA_Q);
        ones(p + "attn_kv_a_norm.weight", N_LORA_KV);
        ones(p + "ffn_norm.weight", N_EMBD);
        add(p + "attn_q_a.weight", {N_EMBD, N_LORA_Q}, 1.0);
        add(p + "attn_q_b.weight", {N_LORA_Q, N_HEAD * (N_NOPE + N_ROT)}, 1.0);
        add(p + "attn_kv_a_mqa.weight", {N_EMBD, N_LORA_KV + N_ROT}, 1.0);
        add(p + "attn_k_b.weight", {N_NOPE, N_LORA_KV, N_HEAD}, 1.0);
        add(p + "attn_v_b.weight", {N_LORA_KV, N_V, N_HEAD}, 1.0);
        add(p + "attn_output.weight", {N_HEAD * N_V, N_EMBD}, 1.0);
        if (il < N_DENSE) {
            add(p + "ffn_gate.weight", {N_EMBD, N_FF}, 1.0);
            add(p + "ffn_up.weight", {N_EMBD, N_FF}, 1.0);
            add(p + "ffn_down.weight", {N_FF, N_EMBD}, 1.0);
            continue;
        }
        add(p + "ffn_gate_inp.weight", {N_EMBD, N_EXPERT}, 1.0);
        add(p + "ffn_gate_exps.weight", {N_EMBD, N_FF_EXP, N_EXPERT}, used);
        add(p + "ffn_up_exps.weight", {N_EMBD, N_FF_EXP, N_EXPERT}, used);
        add(p + "ffn_down_exps.weight", {N_FF_EXP, N_EMBD, N_EXPERT}, used);
        add(p + "ffn_gate_shexp.weight", {N_EMBD, N_FF_EXP}, 1.0);
        add(p + "ffn_up_shexp.weight", {N_EMBD, N_FF_EXP}, 1.0);
        add(p + "ffn_down_shexp.weight", {N_FF_EXP, N_EMBD}, 1.0);
    }
    mf.path = bench_arch::write_temp_model(w, "bench-deepseek2-q8_0");
    return mf;
}

tarn_model * loaded() {
    static bench_arch::model_ptr loaded_model;
    return bench_arch::load_once(loaded_model, model().path.c_str());
}

void BM_decode(benchmark::State & state) {
    bench_arch::run_decode(state, loaded(), model().active_bytes, N_VOCAB);
    state.counters["file_MB"] = model().file_bytes / 1e6;
}

void BM_graph_build(benchmark::State & state) { bench_arch::run_graph_build(state, loaded(), N_VOCAB); }

}   // namespace

BENCHMARK(BM_decode)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_graph_build)->Unit(benchmark::kMillisecond)->Iterations(2);

BENCHMARK_MAIN();
