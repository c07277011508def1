// A generated small minimax-m3 model (n_embd 1024, two layers, both with an indexer, dense
// feed-forward of width 8192; f32 weights) decoding one token on 16 threads after 4096, 16384 and
// 65536 cached positions: block-sparse attention (flash attention, one sequence per stream; top-k 16
// blocks of 64 positions) against the dense attention the same model runs over a unified cache of
// two sequences, in the same run. Targets: the sparse step flat within 20% once the cache exceeds
// top-k x block size (1024 positions), and below the dense step at 65536. What a sparse step does
// per position is the indexer's scoring (one score per position and indexer head) and the filling
// of the position-indexed inputs; the weights a token reads are, as in the real models, far more
// than the indexer keys of 65536 positions.
//
// One sparse context per size and one dense context per size hold the same cache (the largest is
// filled by decoding, the others receive its sequence state cut to their size). The six contexts
// take one step each in turn, so the sizes are compared on the same machine state rather than
// one after another; each step decodes at the same position and removes its cell again. The
// model file is written once per run and removed at exit.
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
constexpr int64_t N_LAYER = 2;
constexpr int64_t N_HEAD = 4;
constexpr int64_t N_HEAD_KV = 2;   // one indexer head each
constexpr int64_t HEAD = 64;
constexpr int64_t D_I = 64;
constexpr int64_t N_FF = 8192;
constexpr int64_t N_VOCAB = 1000;
constexpr uint32_t BLOCK = 64;
constexpr uint32_t TOP_K = 16;
constexpr uint32_t N_UBATCH = 128;
constexpr int64_t MAX_CACHED = 65536;

std::string write_model() {
    tarn_test::nabf_writer w;
    const std::string a = "minimax-m3";
    bench_arch::add_attention_keys(w, a, 1u << 17, N_EMBD, N_LAYER, N_HEAD, N_HEAD_KV, HEAD);
    w.add_u32(a + ".rope.dimension_count", (uint32_t) HEAD);
    w.add_u32(a + ".feed_forward_length", (uint32_t) N_FF);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", 1e-6f);
    w.add_u32(a + ".leading_dense_block_count", (uint32_t) N_LAYER);
    w.add_u32(a + ".expert_count", 2);
    w.add_u32(a + ".expert_used_count", 1);
    w.add_u32(a + ".expert_feed_forward_length", (uint32_t) N_FF);
    w.add_u32(a + ".expert_shared_count", 1);
    w.add_u32(a + ".expert_gating_func", 2);
    w.add_u32(a + ".attention.indexer.head_count", (uint32_t) N_HEAD_KV);
    w.add_u32(a + ".attention.indexer.key_length", (uint32_t) D_I);
    w.add_u32(a + ".attention.indexer.top_k", TOP_K);
    w.add_u32(a + ".attention.indexer.block_size", BLOCK);
    w.add_u32(a + ".attention.indexer.local_blocks", 1);
    bench_arch::add_vocab(w, N_VOCAB);
    uint64_t seed = 1;
    auto add = [&](const std::string & name, std::vector<int64_t> ne) {
        bench_arch::add_weight(w, name, NABLA_TYPE_F32, ne, seed++);
    };
    auto fill = [&](const std::string & name, int64_t n) {
        w.add_tensor_f32(name, {n}, std::vector<float>((size_t) n, 1.0f));
    };
    add("token_embd.weight", {N_EMBD, N_VOCAB});
    fill("output_norm.weight", N_EMBD);
    add("output.weight", {N_EMBD, N_VOCAB});
    for (int64_t il = 0; il < N_LAYER; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        fill(p + "attn_norm.weight", N_EMBD);
        fill(p + "ffn_norm.weight", N_EMBD);
        fill(p + "attn_q_norm.weight", HEAD);
        fill(p + "attn_k_norm.weight", HEAD);
        fill(p + "indexer.q_norm.weight", D_I);
        fill(p + "indexer.k_norm.weight", D_I);
        add(p + "attn_q.weight", {N_EMBD, N_HEAD * HEAD});
        add(p + "attn_k.weight", {N_EMBD, N_HEAD_KV * HEAD});
        add(p + "attn_v.weight", {N_EMBD, N_HEAD_KV * HEAD});
        add(p + "attn_output.weight", {N_HEAD * HEAD, N_EMBD});
        add(p + "ffn_gate.weight", {N_EMBD, N_FF});
        add(p + "ffn_up.weight", {N_EMBD, N_FF});
        add(p + "ffn_down.weight", {N_FF, N_EMBD});
        add(p + "indexer.q_proj.weight", {N_EMBD, N_HEAD_KV * D_I});
        add(p + "indexer.k_proj.weight", {N_EMBD, D_I});
    }
    const std::string path = tarn_test::temp_file_path("bench-minimax-m3");
    bench_arch::write_or_exit(w, path);
    return path;
}

tarn_model * loaded() {
    static bench_arch::model_ptr m;
    static std::string path;
    if (!m) {
        path = write_model();
        std::atexit([] { std::remove(path.c_str()); });
        bench_arch::load_once(m, path.c_str());
    }
    return m.get();
}

// Sparse: flash attention, one sequence. Dense: flash attention over a unified cache of two
// sequences, which runs every layer densely.
bench_arch::context_ptr make_context(tarn_model * m, bool sparse) {
    tarn_context_params p = tarn_context_default_params();
    p.n_ctx = (uint32_t) (MAX_CACHED + 256);
    p.n_batch = N_UBATCH;
    p.n_ubatch = N_UBATCH;
    p.n_seq_max = sparse ? 1 : 2;
    p.kv_unified = !sparse;
    p.flash_attn_type = TARN_FLASH_ATTN_TYPE_ENABLED;
    p.n_threads = bench_arch::N_THREADS;
    p.n_threads_batch = bench_arch::N_THREADS;
    p.no_perf = true;
    bench_arch::context_ptr ctx(tarn_init_from_model(m, p));
    if (!ctx) {
        fprintf(stderr, "cannot make a context\n");
        exit(1);
    }
    return ctx;
}

// A context holding the first n_cached positions of sequence 0.
struct filled_context {
    bench_arch::context_ptr ctx;
    bench_arch::batch_ptr batch;
    int64_t n_cached = 0;
};

constexpr int64_t SIZES[] = {4096, 16384, MAX_CACHED};
constexpr int N_SIZES = 3;

// [0][i]: sparse, [1][i]: dense, holding SIZES[i] positions. The largest sparse context is filled
// by decoding; every other one receives its sequence state and drops the positions past its size.
struct contexts {
    filled_context c[2][N_SIZES];
};

contexts & filled() {
    static contexts all;
    static bool done = false;
    if (done) {
        return all;
    }
    for (int k = 0; k < 2; k++) {
        for (int i = 0; i < N_SIZES; i++) {
            filled_context & f = all.c[k][i];
            f.ctx = make_context(loaded(), k == 0);
            f.batch.reset(tarn_batch_ext_init(f.ctx.get()));
            f.n_cached = SIZES[i];
        }
    }
    filled_context & src = all.c[0][N_SIZES - 1];
    for (int64_t p0 = 0; p0 < MAX_CACHED; p0 += N_UBATCH) {
        bench_arch::decode_tokens(src.ctx.get(), src.batch.get(), p0, N_UBATCH, N_VOCAB);
    }
    std::vector<uint8_t> state(tarn_state_seq_get_size(src.ctx.get(), 0));
    if (tarn_state_seq_get_data(src.ctx.get(), state.data(), state.size(), 0) != state.size()) {
        fprintf(stderr, "cannot read the sequence state\n");
        exit(1);
    }
    for (int k = 0; k < 2; k++) {
        for (int i = 0; i < N_SIZES; i++) {
            filled_context & f = all.c[k][i];
            if (&f == &src) {
                continue;
            }
            if (tarn_state_seq_set_data(f.ctx.get(), state.data(), state.size(), 0) == 0 ||
                !tarn_memory_seq_rm(tarn_get_memory(f.ctx.get()), 0, (tarn_pos) f.n_cached, -1)) {
                fprintf(stderr, "cannot copy the sequence state\n");
                exit(1);
            }
        }
    }
    done = true;
    return all;
}

// One decode step right after the cached positions, its cell removed again; returns its seconds.
double step_seconds(filled_context & f) {
    const auto t0 = std::chrono::steady_clock::now();
    bench_arch::decode_one(f.ctx.get(), f.batch.get(), f.n_cached, N_VOCAB);
    const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    tarn_memory_seq_rm(tarn_get_memory(f.ctx.get()), 0, (tarn_pos) f.n_cached, -1);
    return sec;
}

// Per iteration one step of each of the six contexts in turn, so every size sees the same machine;
// medians per context. Counters: msa_<n>_ms, dense_<n>_ms, the flatness msa_<n>_over_4096 and
// msa_over_dense_<n>.
void BM_msa_vs_dense(benchmark::State & state) {
    contexts & all = filled();
    std::vector<double> t[2][N_SIZES];
    for (int k = 0; k < 2; k++) {
        for (int i = 0; i < N_SIZES; i++) {
            step_seconds(all.c[k][i]);   // builds its graph
        }
    }
    for (auto _ : state) {
        for (int i = 0; i < N_SIZES; i++) {
            for (int k = 0; k < 2; k++) {
                t[k][i].push_back(step_seconds(all.c[k][i]));
            }
        }
    }
    double med[2][N_SIZES];
    for (int k = 0; k < 2; k++) {
        for (int i = 0; i < N_SIZES; i++) {
            med[k][i] = bench_arch::median_of(t[k][i]);
            state.counters[std::string(k == 0 ? "msa_" : "dense_") + std::to_string(SIZES[i]) + "_ms"] =
                1e3 * med[k][i];
        }
    }
    for (int i = 0; i < N_SIZES; i++) {
        const std::string n = std::to_string(SIZES[i]);
        if (i > 0) {
            state.counters["msa_" + n + "_over_4096"] = med[0][i] / med[0][0];
        }
        state.counters["msa_over_dense_" + n] = med[0][i] / med[1][i];
    }
}

}   // namespace

BENCHMARK(BM_msa_vs_dense)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

BENCHMARK_MAIN();
