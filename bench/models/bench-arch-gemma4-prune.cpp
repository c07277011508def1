// A generated 12-layer Gemma 4 (width 1024, 6 layers reading earlier caches, per-layer inputs, q8_0)
// prefilling 2048 tokens with one output row on 16 threads: the tail layers run on the output row
// only (pruned) against every row (pruning off: next-n states wanted for every row). The target is
// a pruned prefill taking at most 60 % of the unpruned one; "pruned_share" reports the ratio.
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
#include <string>
#include <vector>

namespace {

constexpr int64_t N_EMBD = 1024;
constexpr int64_t N_LAYER = 12;
constexpr int64_t N_SHARED = 6;
constexpr int64_t N_HEAD = 8;
constexpr int64_t HD_FULL = 256, HD_SWA = 128;
constexpr int64_t N_FF = 4096;
constexpr int64_t N_PL = 64;   // per-layer input width
constexpr int64_t N_VOCAB = 8000;
constexpr int64_t N_PROMPT = 2048;
constexpr nabla_type WT = NABLA_TYPE_Q8_0;

bool is_swa(int64_t il) { return il % 3 != 2; }

const std::string & model_path() {
    static std::string path;
    if (!path.empty()) {
        return path;
    }
    tarn_test::nabf_writer w;
    const std::string a = "gemma4";
    bench_arch::add_gemma4_keys(w, a, {N_EMBD, N_LAYER, N_FF, N_HEAD, 1, HD_FULL, HD_SWA}, is_swa);
    w.add_u32(a + ".attention.shared_kv_layers", (uint32_t) N_SHARED);
    w.add_u32(a + ".embedding_length_per_layer_input", (uint32_t) N_PL);
    bench_arch::add_vocab(w, N_VOCAB);
    uint64_t seed = 1;
    auto add = [&](const std::string & name, std::vector<int64_t> ne) {
        bench_arch::add_weight(w, name, WT, ne, seed++);
    };
    auto ones = [&](const std::string & name, int64_t n) {
        w.add_tensor_f32(name, {n}, std::vector<float>((size_t) n, 1.0f));
    };
    add("token_embd.weight", {N_EMBD, N_VOCAB});
    add("per_layer_token_embd.weight", {N_PL * N_LAYER, N_VOCAB});
    add("per_layer_model_proj.weight", {N_EMBD, N_PL * N_LAYER});
    ones("per_layer_proj_norm.weight", N_PL);
    ones("output_norm.weight", N_EMBD);
    ones("rope_freqs.weight", HD_FULL / 2);
    for (int64_t il = 0; il < N_LAYER; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        const int64_t D = is_swa(il) ? HD_SWA : HD_FULL;
        const bool owns = il < N_LAYER - N_SHARED;
        ones(p + "attn_norm.weight", N_EMBD);
        add(p + "attn_q.weight", {N_EMBD, D * N_HEAD});
        if (owns) {
            add(p + "attn_k.weight", {N_EMBD, D});
            add(p + "attn_v.weight", {N_EMBD, D});
            ones(p + "attn_k_norm.weight", D);
        }
        add(p + "attn_output.weight", {D * N_HEAD, N_EMBD});
        ones(p + "attn_q_norm.weight", D);
        ones(p + "post_attention_norm.weight", N_EMBD);
        ones(p + "ffn_norm.weight", N_EMBD);
        add(p + "ffn_gate.weight", {N_EMBD, N_FF});
        add(p + "ffn_up.weight", {N_EMBD, N_FF});
        add(p + "ffn_down.weight", {N_FF, N_EMBD});
        ones(p + "post_ffw_norm.weight", N_EMBD);
        add(p + "inp_gate.weight", {N_EMBD, N_PL});
        add(p + "proj.weight", {N_PL, N_EMBD});
        ones(p + "post_norm.weight", N_EMBD);
    }
    path = bench_arch::write_temp_model(w, "bench-gemma4-q8_0");
    return path;
}

tarn_model * loaded() {
    static bench_arch::model_ptr loaded_model;
    return bench_arch::load_once(loaded_model, model_path().c_str());
}

bench_arch::context_ptr prefill_context(tarn_model * m, bool pruned) {
    tarn_context_params p = tarn_context_default_params();
    p.n_ctx = N_PROMPT;
    p.n_batch = N_PROMPT;
    p.n_ubatch = N_PROMPT;
    p.n_threads = bench_arch::N_THREADS;
    p.n_threads_batch = bench_arch::N_THREADS;
    p.no_perf = true;
    bench_arch::context_ptr ctx(tarn_init_from_model(m, p));
    if (!ctx) {
        fprintf(stderr, "cannot make a context\n");
        exit(1);
    }
    if (!pruned) {
        tarn_set_embeddings_nextn(ctx.get(), true, false);   // every row's state wanted: no pruning
    }
    return ctx;
}

// One prefill of N_PROMPT tokens (last one the output) per iteration, pruned and unpruned in turn;
// the reported time is the pruned one, with the unpruned time and the ratio as counters.
void BM_prefill_pruned_vs_unpruned(benchmark::State & state) {
    tarn_model * m = loaded();
    double t_pruned = 0.0, t_full = 0.0;
    for (auto _ : state) {
        for (bool pruned : {true, false}) {
            state.PauseTiming();
            bench_arch::context_ptr ctx = prefill_context(m, pruned);
            bench_arch::batch_ptr b(tarn_batch_ext_init(ctx.get()));
            state.ResumeTiming();
            const auto t0 = std::chrono::steady_clock::now();
            bench_arch::decode_tokens(ctx.get(), b.get(), 0, N_PROMPT, N_VOCAB);
            const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            (pruned ? t_pruned : t_full) += sec;
        }
    }
    state.counters["pruned_ms"] = 1e3 * t_pruned / (double) state.iterations();
    state.counters["unpruned_ms"] = 1e3 * t_full / (double) state.iterations();
    state.counters["pruned_share"] = t_pruned / t_full;
}

}   // namespace

BENCHMARK(BM_prefill_pruned_vs_unpruned)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

BENCHMARK_MAIN();
