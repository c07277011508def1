// A generated glm-dsa model (absorbed latent attention with a lightning indexer on every layer,
// one dense lead layer, then experts with a shared expert; q8_0) decoding one token on 16 threads
// over 4096 and 16384 cached positions: top-k 256 (sparse) against a top-k covering every cached
// position (dense), both in the same run. The indexer runs in both; the target is a sparse step
// faster than the dense one at 16384 positions; "sparse_share" reports sparse / dense.
//
// The cache is filled without a quadratic prefill: 1024 tokens are prefilled once, the sequence's
// state is restored into further sequences and those are merged into the decoding sequence (the
// copies repeat positions 0-1023, which every later token sees). Each measured step decodes at the
// same position and removes its cell again, so every step reads the same number of cached cells.
// The two model files are written once per run into the temporary directory and removed at exit.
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
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int64_t N_EMBD = 1024;
constexpr int64_t N_LAYER = 4;
constexpr int64_t N_DENSE = 1;
constexpr int64_t N_HEAD = 16;
constexpr int64_t N_LORA_Q = 512;
constexpr int64_t N_LORA_KV = 512;
constexpr int64_t N_ROT = 64;
constexpr int64_t N_NOPE = 128;
constexpr int64_t N_V = 128;
constexpr int64_t H_I = 8;     // indexer heads
constexpr int64_t D_I = 128;   // indexer key length
constexpr int64_t N_FF = 2816;
constexpr int64_t N_EXPERT = 16;
constexpr int64_t N_USED = 2;
constexpr int64_t N_FF_EXP = 512;
constexpr int64_t N_VOCAB = 8000;
constexpr uint32_t TOP_K_SPARSE = 256;
constexpr uint32_t TOP_K_DENSE = 1u << 20;   // above any cache here: every cached cell selected
constexpr int64_t N_PREFILL = 1024;          // tokens prefilled once; the rest are restored copies
constexpr uint32_t N_BATCH = 512;
constexpr nabla_type WT = NABLA_TYPE_Q8_0;

// The model file with the given indexer top-k.
std::string write_model(uint32_t top_k) {
    tarn_test::nabf_writer w;
    const std::string a = "glm-dsa";
    bench_arch::add_mla_moe_keys(w, a,
                                 {32768, N_EMBD, N_LAYER, N_HEAD, N_LORA_Q, N_LORA_KV, N_ROT, N_NOPE, N_V, N_FF,
                                  N_DENSE, N_EXPERT, N_USED, N_FF_EXP});
    w.add_f32(a + ".attention.layer_norm_epsilon", 1e-6f);
    w.add_u32(a + ".attention.indexer.head_count", (uint32_t) H_I);
    w.add_u32(a + ".attention.indexer.key_length", (uint32_t) D_I);
    w.add_u32(a + ".attention.indexer.top_k", top_k);
    bench_arch::add_vocab(w, N_VOCAB);
    uint64_t seed = 1;   // the same weights in both files
    auto add = [&](const std::string & name, std::vector<int64_t> ne) {
        bench_arch::add_weight(w, name, WT, ne, seed++);
    };
    auto fill = [&](const std::string & name, int64_t n, float v) {
        w.add_tensor_f32(name, {n}, std::vector<float>((size_t) n, v));
    };
    add("token_embd.weight", {N_EMBD, N_VOCAB});
    fill("output_norm.weight", N_EMBD, 1.0f);
    add("output.weight", {N_EMBD, N_VOCAB});
    for (int64_t il = 0; il < N_LAYER; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        fill(p + "attn_norm.weight", N_EMBD, 1.0f);
        fill(p + "attn_q_a_norm.weight", N_LORA_Q, 1.0f);
        fill(p + "attn_kv_a_norm.weight", N_LORA_KV, 1.0f);
        fill(p + "ffn_norm.weight", N_EMBD, 1.0f);
        add(p + "attn_q_a.weight", {N_EMBD, N_LORA_Q});
        add(p + "attn_q_b.weight", {N_LORA_Q, N_HEAD * (N_NOPE + N_ROT)});
        add(p + "attn_kv_a_mqa.weight", {N_EMBD, N_LORA_KV + N_ROT});
        add(p + "attn_k_b.weight", {N_NOPE, N_LORA_KV, N_HEAD});
        add(p + "attn_v_b.weight", {N_LORA_KV, N_V, N_HEAD});
        add(p + "attn_output.weight", {N_HEAD * N_V, N_EMBD});
        fill(p + "indexer.k_norm.weight", D_I, 1.0f);
        fill(p + "indexer.k_norm.bias", D_I, 0.0f);
        add(p + "indexer.proj.weight", {N_EMBD, H_I});
        add(p + "indexer.attn_k.weight", {N_EMBD, D_I});
        add(p + "indexer.attn_q_b.weight", {N_LORA_Q, H_I * D_I});
        if (il < N_DENSE) {
            add(p + "ffn_gate.weight", {N_EMBD, N_FF});
            add(p + "ffn_up.weight", {N_EMBD, N_FF});
            add(p + "ffn_down.weight", {N_FF, N_EMBD});
            continue;
        }
        add(p + "ffn_gate_inp.weight", {N_EMBD, N_EXPERT});
        add(p + "ffn_gate_exps.weight", {N_EMBD, N_FF_EXP, N_EXPERT});
        add(p + "ffn_up_exps.weight", {N_EMBD, N_FF_EXP, N_EXPERT});
        add(p + "ffn_down_exps.weight", {N_FF_EXP, N_EMBD, N_EXPERT});
        add(p + "ffn_gate_shexp.weight", {N_EMBD, N_FF_EXP});
        add(p + "ffn_up_shexp.weight", {N_EMBD, N_FF_EXP});
        add(p + "ffn_down_shexp.weight", {N_FF_EXP, N_EMBD});
    }
    const std::string path = tarn_test::temp_file_path("bench-glm-dsa-topk" + std::to_string(top_k));
    bench_arch::write_or_exit(w, path);
    return path;
}

std::vector<std::string> & written() {
    static std::vector<std::string> paths;
    return paths;
}

tarn_model * loaded(bool sparse) {
    static bench_arch::model_ptr models[2];
    bench_arch::model_ptr & m = models[sparse ? 1 : 0];
    if (!m) {
        if (written().empty()) {
            std::atexit([] {
                for (const std::string & p : written()) {
                    std::remove(p.c_str());
                }
            });
        }
        written().push_back(write_model(sparse ? TOP_K_SPARSE : TOP_K_DENSE));
        bench_arch::load_once(m, written().back().c_str());
    }
    return m.get();
}

// A context over the model whose sequence 0 holds n_cached cells, ready to decode at N_PREFILL.
struct filled_context {
    bench_arch::context_ptr ctx;
    bench_arch::batch_ptr batch;
};

filled_context fill(tarn_model * m, int64_t n_cached) {
    const int64_t n_seq = n_cached / N_PREFILL;
    tarn_context_params p = tarn_context_default_params();
    p.n_ctx = (uint32_t) (n_cached + 256);
    p.n_batch = N_BATCH;
    p.n_ubatch = N_BATCH;
    p.n_seq_max = (uint32_t) n_seq;
    p.kv_unified = true;
    p.n_threads = bench_arch::N_THREADS;
    p.n_threads_batch = bench_arch::N_THREADS;
    p.no_perf = true;
    filled_context f;
    f.ctx.reset(tarn_init_from_model(m, p));
    if (!f.ctx) {
        fprintf(stderr, "cannot make a context\n");
        exit(1);
    }
    f.batch.reset(tarn_batch_ext_init(f.ctx.get()));
    for (int64_t p0 = 0; p0 < N_PREFILL; p0 += N_BATCH) {
        bench_arch::decode_tokens(f.ctx.get(), f.batch.get(), p0, N_BATCH, N_VOCAB);
    }
    std::vector<uint8_t> state(tarn_state_seq_get_size(f.ctx.get(), 0));
    if (tarn_state_seq_get_data(f.ctx.get(), state.data(), state.size(), 0) != state.size()) {
        fprintf(stderr, "cannot save the sequence state\n");
        exit(1);
    }
    tarn_memory_t mem = tarn_get_memory(f.ctx.get());
    for (tarn_seq_id s = 1; s < (tarn_seq_id) n_seq; s++) {
        if (tarn_state_seq_set_data(f.ctx.get(), state.data(), state.size(), s) == 0) {
            fprintf(stderr, "cannot restore the sequence state\n");
            exit(1);
        }
        tarn_memory_seq_cp(mem, s, 0, -1, -1);
        tarn_memory_seq_rm(mem, s, -1, -1);
    }
    return f;
}

// One decode step at N_PREFILL; the cell it adds is removed again.
double step_seconds(filled_context & f) {
    const auto t0 = std::chrono::steady_clock::now();
    bench_arch::decode_one(f.ctx.get(), f.batch.get(), N_PREFILL, N_VOCAB);
    const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    tarn_memory_seq_rm(tarn_get_memory(f.ctx.get()), 0, (tarn_pos) N_PREFILL, -1);
    return sec;
}

// Per iteration one sparse and one dense step over the same number of cached cells (after one
// untimed step each, which builds the graphs).
void BM_sparse_vs_dense(benchmark::State & state) {
    const int64_t n_cached = state.range(0);
    filled_context sparse = fill(loaded(true), n_cached);
    filled_context dense = fill(loaded(false), n_cached);
    bench_arch::run_paired(
        state, [&] { return step_seconds(sparse); }, [&] { return step_seconds(dense); }, "sparse", "dense");
}

}   // namespace

BENCHMARK(BM_sparse_vs_dense)->Arg(4096)->Arg(16384)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

BENCHMARK_MAIN();
