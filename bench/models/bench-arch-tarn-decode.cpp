// A generated 1B-shaped "tarn" model (n_embd 2048, 16 layers, 32 heads over 8 KV heads, n_ff
// 8192, 32000 tokens) in q4_0 and f16 on 16 threads:
// - decode: tokens/s against the ceiling read bandwidth / weight bytes per token, the bandwidth
//   measured in the same run (16 threads summing a 2 GiB buffer);
// - graph building: the time per decode step that rebuilding the graph adds (graph reuse off
//   against on), as a share of the step;
// - prompt: 512 tokens in one micro-batch, tokens/s and the GFLOP/s of its matrix products against
//   the rate of the same products (the layer's seven weights and N = 512) run alone.
// The model files are written once per run into the temporary directory and removed at exit.
#include "arch-fixtures/arch-fixture-base.h"
#include "bench-arch-decode.h"
#include "bench-tarn-1b-model.h"
#include "nabf-writer.h"
#include "cpu/vec/nabla-cpu-tables.h"
#include "nabla-cpu.h"
#include "nabla.h"
#include "tarn.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int N_THREADS = bench_arch::N_THREADS;
constexpr int64_t N_VOCAB = bench_tarn_1b::N_VOCAB;
constexpr int64_t N_LAYER = bench_tarn_1b::N_LAYER;
constexpr int64_t N_PROMPT = 512;
using bench_tarn_1b::layer_weight_elements;
using bench_tarn_1b::model_file;

const model_file & model_of(nabla_type t) {
    static std::map<nabla_type, model_file> files;
    auto it = files.find(t);
    if (it != files.end()) {
        return it->second;
    }
    const model_file mf = bench_tarn_1b::write_model(t, std::string("bench-tarn-") + nabla_type_name(t));
    std::atexit([] {
        for (const auto & f : files) {
            std::remove(f.second.path.c_str());
        }
    });
    return files[t] = mf;
}

// The KV cache class in the memory table for the whole run.
tarn_test::real_kv_cache_class & kv_cache_class() {
    static tarn_test::real_kv_cache_class c;
    return c;
}

tarn_model * loaded(nabla_type t) {
    kv_cache_class();
    static std::map<nabla_type, bench_arch::model_ptr> models;
    return bench_arch::load_once(models[t], model_of(t).path.c_str());
}

void BM_read_bandwidth(benchmark::State & state) {
    for (auto _ : state) {
        state.counters["GB/s"] = bench_arch::read_bandwidth() / 1e9;
    }
}

void BM_decode(benchmark::State & state, nabla_type t) {
    bench_arch::run_decode(state, loaded(t), model_of(t).weight_bytes_per_token, N_VOCAB, N_PROMPT);
}

void BM_graph_build(benchmark::State & state, nabla_type t) {
    bench_arch::run_graph_build(state, loaded(t), N_VOCAB, N_PROMPT);
}

// GFLOP/s of the layer's seven products with N = 512 rows alone (16 threads).
double gemm_rate(nabla_type t) {
    nabla_cpu_init();
    size_t mem = 64u << 20;
    for (const auto & s : bench_tarn_1b::layer_shapes()) {
        mem += nabla_row_size(t, s.first) * s.second + (size_t) (s.first + s.second) * N_PROMPT * 4 + 4096;
    }
    nabla_context * ctx = nabla_init({mem, nullptr, false});
    nabla_cgraph * gf = nabla_new_graph(ctx);
    uint64_t seed = 100;
    for (const auto & s : bench_tarn_1b::layer_shapes()) {
        nabla_tensor * wt = nabla_new_tensor_2d(ctx, t, s.first, s.second);
        const std::vector<uint8_t> data = bench_arch::weight_bytes(t, s.first * s.second, seed++);
        memcpy(wt->data, data.data(), data.size());
        nabla_tensor * x = nabla_new_tensor_2d(ctx, NABLA_TYPE_F32, s.first, N_PROMPT);
        for (int64_t i = 0; i < s.first * N_PROMPT; i++) {
            ((float *) x->data)[i] = (float) ((i * 2654435761u) % 1000) * 1e-3f - 0.5f;
        }
        nabla_graph_expand(gf, nabla_mul_mat(ctx, wt, x));
    }
    nabla_cplan plan = nabla_graph_plan(gf, N_THREADS, nullptr);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();
    nabla_graph_compute(gf, &plan);
    double best = 1e30;
    for (int rep = 0; rep < 5; rep++) {
        const auto t0 = std::chrono::steady_clock::now();
        nabla_graph_compute(gf, &plan);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    nabla_free(ctx);
    return 2.0 * layer_weight_elements() * N_PROMPT / best / 1e9;
}

// 512 tokens in one micro-batch; the context is remade (untimed) for every prompt.
void BM_prompt(benchmark::State & state, nabla_type t) {
    tarn_model * m = loaded(t);
    const double gemm = gemm_rate(t);
    for (auto _ : state) {
        state.PauseTiming();
        bench_arch::context_ptr ctx = bench_arch::context_for(m, true, N_PROMPT);
        bench_arch::batch_ptr b(tarn_batch_ext_init(ctx.get()));
        state.ResumeTiming();
        bench_arch::decode_tokens(ctx.get(), b.get(), 0, N_PROMPT, N_VOCAB);
        state.PauseTiming();
        b.reset();
        ctx.reset();
        state.ResumeTiming();
    }
    // the products of the layers (the head runs for one output row only)
    const double flops = 2.0 * layer_weight_elements() * N_LAYER * N_PROMPT;
    state.counters["tok/s"] = benchmark::Counter((double) state.iterations() * N_PROMPT, benchmark::Counter::kIsRate);
    state.counters["GFLOP/s"] = benchmark::Counter(flops * state.iterations() / 1e9, benchmark::Counter::kIsRate);
    state.counters["gemm_GFLOP/s"] = gemm;
}

}   // namespace

BENCHMARK(BM_read_bandwidth)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_decode, q4_0, NABLA_TYPE_Q4_0)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(BM_decode, f16, NABLA_TYPE_F16)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(BM_graph_build, q4_0, NABLA_TYPE_Q4_0)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(BM_prompt, q4_0, NABLA_TYPE_Q4_0)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_prompt, f16, NABLA_TYPE_F16)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
