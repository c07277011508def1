// CPU flash attention, f16 keys and values:
//  - decode: one query token over 512 .. 8192 cached keys (the split-KV path), head size 128, 32
//    query heads over 8 key/value heads, 1 and 16 threads;
//  - latent decode: one query token, 16 query heads over a single 576-wide key head whose first 512
//    values are the value head (the absorbed latent attention of deepseek-style models), 256 ..
//    4096 keys, 1 and 16 threads, against the same node through the one-row path (reference mode);
//  - prefill: 64 query tokens with a causal mask (the tiled path), 1 and 16 threads;
//  - streams decode: a decode step of n sequences (1, 2, 4, 8, 16) of 1024 or 4096 cells each,
//    interleaved cell by cell in one cache, a query token each that sees its own sequence's cells,
//    1 and 16 threads; n sequences cost n single ones when tokens/s stays that of seqs:1;
//  - short decode: one query token of a 1B-shaped model's layer (head size 64, 32 query heads over
//    8 key/value heads) that sees 128 .. 1024 keys of a cache window padded to 256 cells, the rest
//    masked, 1 and 16 threads: a context where the node's own costs outweigh its K/V reads; 16 keys
//    show those costs nearly alone;
//  - the same decode node through the one-row path (reference mode) and a plain scalar loop on
//    one thread, the baselines the vector paths are measured against.
// Each graph holds N_LAYERS attention nodes over the same inputs, as a model graph does, so that
// starting the thread team is paid once per graph and not per node. Figures are query tokens per
// second per attention node. Run by hand, e.g.: bench-cpu-attn --benchmark_filter=decode
#include "nabla.h"
#include "nabla-cpu.h"

#include "cpu/vec/nabla-cpu-impl.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr int D = 128;
constexpr int N_HEAD = 32;
constexpr int N_HEADK = 8;
constexpr int N_LAYERS = 8;

// The latent attention shape: key width, value width (a view of the key's first values), heads.
constexpr int MLA_DK = 576;
constexpr int MLA_DV = 512;
constexpr int MLA_HEAD = 16;

struct ctx_deleter {
    void operator()(nabla_context * c) const { nabla_free(c); }
};

struct attn_graph {
    std::unique_ptr<nabla_context, ctx_deleter> ctx;
    nabla_tensor *q = nullptr, *k = nullptr, *v = nullptr, *mask = nullptr, *out = nullptr;
    nabla_cgraph * graph = nullptr;
};

void fill_f16(nabla_tensor * t, std::mt19937 & g) {
    std::uniform_real_distribution<float> ud(-1.0f, 1.0f);
    nabla_fp16_t * p = (nabla_fp16_t *) t->data;
    for (int64_t i = 0; i < nabla_nelements(t); ++i)
        p[i] = nabla_fp32_to_fp16(ud(g));
}

// Queries of n_q rows and f16 keys and values of n_kv cells, head size d, drawn from g in that
// order, in a's context.
void make_qkv(attn_graph & a, int d, int n_q, int n_kv, std::mt19937 & g) {
    nabla_context * ctx = a.ctx.get();
    a.q = nabla_new_tensor_4d(ctx, NABLA_TYPE_F32, d, n_q, N_HEAD, 1);
    a.k = nabla_new_tensor_4d(ctx, NABLA_TYPE_F16, d, n_kv, N_HEADK, 1);
    a.v = nabla_new_tensor_4d(ctx, NABLA_TYPE_F16, d, n_kv, N_HEADK, 1);
    std::uniform_real_distribution<float> ud(-1.0f, 1.0f);
    for (int64_t i = 0; i < nabla_nelements(a.q); ++i)
        ((float *) a.q->data)[i] = ud(g);
    fill_f16(a.k, g);
    fill_f16(a.v, g);
}

// a's graph: the attention node of its queries, keys, values and mask once a layer.
void add_layers(attn_graph & a, int d) {
    a.graph = nabla_new_graph(a.ctx.get());
    for (int l = 0; l < N_LAYERS; ++l) {
        a.out = nabla_flash_attn_ext(a.ctx.get(), a.q, a.k, a.v, a.mask, 1.0f / std::sqrt((float) d), 0.0f, 0.0f);
        nabla_graph_expand(a.graph, a.out);
    }
}

attn_graph make_attn(int n_q, int n_kv) {
    attn_graph a;
    // room for a streams graph too (make_streams_attn): its queries, mask and outputs of 16 rows
    const size_t mem = (size_t) n_kv * D * N_HEADK * 2 * 2 + (size_t) n_q * D * N_HEAD * 8 +
                       (size_t) n_kv * (n_q + 1) * 2 + (size_t) N_LAYERS * n_q * D * N_HEAD * 4 +
                       (size_t) n_kv * 16 * 2 + (size_t) (N_LAYERS + 2) * 16 * D * N_HEAD * 4 + (16u << 20);
    nabla_init_params ip = {mem, nullptr, false};
    a.ctx.reset(nabla_init(ip));
    nabla_context * ctx = a.ctx.get();
    std::mt19937 g(42);
    make_qkv(a, D, n_q, n_kv, g);
    if (n_q > 1) {
        // causal: the queries are the last n_q positions
        a.mask = nabla_new_tensor_2d(ctx, NABLA_TYPE_F16, n_kv, n_q);
        nabla_fp16_t * m = (nabla_fp16_t *) a.mask->data;
        for (int i = 0; i < n_q; ++i) {
            for (int j = 0; j < n_kv; ++j) {
                m[(size_t) i * n_kv + j] = nabla_fp32_to_fp16(j > n_kv - n_q + i ? -INFINITY : 0.0f);
            }
        }
    }
    add_layers(a, D);
    return a;
}

// One query token for each of n_seq sequences of `cells` cells each, interleaved in a cache of
// n_seq * cells rows: row i sees the cells c with c % n_seq == i.
attn_graph make_streams_attn(int n_seq, int cells) {
    attn_graph a = make_attn(1, n_seq * cells);
    nabla_context * ctx = a.ctx.get();
    const int n_kv = n_seq * cells;
    a.q = nabla_new_tensor_4d(ctx, NABLA_TYPE_F32, D, n_seq, N_HEAD, 1);
    std::mt19937 g(7);
    std::uniform_real_distribution<float> ud(-1.0f, 1.0f);
    for (int64_t i = 0; i < nabla_nelements(a.q); ++i)
        ((float *) a.q->data)[i] = ud(g);
    a.mask = nabla_new_tensor_2d(ctx, NABLA_TYPE_F16, n_kv, n_seq);
    nabla_fp16_t * m = (nabla_fp16_t *) a.mask->data;
    for (int i = 0; i < n_seq; ++i) {
        for (int j = 0; j < n_kv; ++j) {
            m[(size_t) i * n_kv + j] = nabla_fp32_to_fp16(j % n_seq == i ? 0.0f : -INFINITY);
        }
    }
    add_layers(a, D);
    return a;
}

// The short decode shape's head size.
constexpr int SHORT_D = 64;

// One query token that sees the first `keys` cells of a cache window padded to 256 cells, as the
// model's cache hands a decode step its keys; the cells after them are masked.
attn_graph make_short_decode_attn(int keys) {
    attn_graph a;
    const int n_kv = (keys + 255) / 256 * 256;
    const size_t mem = (size_t) n_kv * SHORT_D * N_HEADK * 2 * 2 + (size_t) SHORT_D * N_HEAD * 4 + (size_t) n_kv * 2 +
                       (size_t) N_LAYERS * SHORT_D * N_HEAD * 4 + (16u << 20);
    nabla_init_params ip = {mem, nullptr, false};
    a.ctx.reset(nabla_init(ip));
    nabla_context * ctx = a.ctx.get();
    std::mt19937 g(42);
    make_qkv(a, SHORT_D, 1, n_kv, g);
    a.mask = nabla_new_tensor_2d(ctx, NABLA_TYPE_F16, n_kv, 1);
    nabla_fp16_t * m = (nabla_fp16_t *) a.mask->data;
    for (int j = 0; j < n_kv; ++j) {
        m[j] = nabla_fp32_to_fp16(j < keys ? 0.0f : -INFINITY);
    }
    add_layers(a, SHORT_D);
    return a;
}

// One query token of MLA_HEAD heads over one key head of n_kv rows; the values are the keys'
// first MLA_DV elements.
attn_graph make_mla_attn(int n_kv) {
    attn_graph a;
    const size_t mem = (size_t) n_kv * MLA_DK * 2 + (size_t) MLA_DK * MLA_HEAD * 4 +
                       (size_t) N_LAYERS * MLA_DV * MLA_HEAD * 4 + (16u << 20);
    nabla_init_params ip = {mem, nullptr, false};
    a.ctx.reset(nabla_init(ip));
    nabla_context * ctx = a.ctx.get();
    std::mt19937 g(42);
    a.q = nabla_new_tensor_4d(ctx, NABLA_TYPE_F32, MLA_DK, 1, MLA_HEAD, 1);
    a.k = nabla_new_tensor_4d(ctx, NABLA_TYPE_F16, MLA_DK, n_kv, 1, 1);
    a.v = nabla_view_4d(ctx, a.k, MLA_DV, n_kv, 1, 1, a.k->nb[1], a.k->nb[2], a.k->nb[3], 0);
    std::uniform_real_distribution<float> ud(-1.0f, 1.0f);
    for (int64_t i = 0; i < nabla_nelements(a.q); ++i)
        ((float *) a.q->data)[i] = ud(g);
    fill_f16(a.k, g);
    a.graph = nabla_new_graph(ctx);
    for (int l = 0; l < N_LAYERS; ++l) {
        a.out = nabla_flash_attn_ext(ctx, a.q, a.k, a.v, nullptr, 1.0f / std::sqrt((float) MLA_DK), 0.0f, 0.0f);
        nabla_graph_expand(a.graph, a.out);
    }
    return a;
}

// pooled: through a thread pool that outlives the graph, as the server's decode steps run; else a
// team started for each graph.
void run_graph(benchmark::State & state, attn_graph & a, int n_q, int n_threads, bool use_ref, bool pooled = false) {
    struct pool_deleter {
        void operator()(nabla_threadpool * p) const { nabla_threadpool_free(p); }
    };
    std::unique_ptr<nabla_threadpool, pool_deleter> pool;
    if (pooled) {
        nabla_threadpool_params tpp = nabla_threadpool_params_default(n_threads);
        pool.reset(nabla_threadpool_new(&tpp));
    }
    nabla_cplan plan = nabla_graph_plan(a.graph, n_threads, pool.get());
    std::unique_ptr<uint8_t, void (*)(void *)> work((uint8_t *) aligned_alloc(64, (plan.work_size + 64 + 63) / 64 * 64),
                                                    free);
    plan.work_data = work.get();
    plan.use_ref = use_ref;

    for (auto _ : state) {
        nabla_graph_compute(a.graph, &plan);
        benchmark::ClobberMemory();
    }
    state.counters["tokens/s"] =
        benchmark::Counter((double) n_q * N_LAYERS * state.iterations(), benchmark::Counter::kIsRate);
}

void run_attn(benchmark::State & state, int n_q, bool use_ref) {
    attn_graph a = make_attn(n_q, (int) state.range(0));
    run_graph(state, a, n_q, (int) state.range(1), use_ref);
}

void run_mla_attn(benchmark::State & state, bool use_ref) {
    attn_graph a = make_mla_attn((int) state.range(0));
    run_graph(state, a, 1, (int) state.range(1), use_ref);
}

void BM_attn_decode(benchmark::State & state) { run_attn(state, 1, false); }
void BM_attn_decode_one_row(benchmark::State & state) { run_attn(state, 1, true); }
void BM_attn_decode_mla(benchmark::State & state) { run_mla_attn(state, false); }
void BM_attn_decode_mla_one_row(benchmark::State & state) { run_mla_attn(state, true); }
void BM_attn_prefill64(benchmark::State & state) { run_attn(state, 64, false); }

void BM_attn_decode_streams(benchmark::State & state) {
    const int n_seq = (int) state.range(0);
    attn_graph a = make_streams_attn(n_seq, (int) state.range(1));
    run_graph(state, a, n_seq, (int) state.range(2), false);
}
void BM_attn_decode_short(benchmark::State & state) {
    attn_graph a = make_short_decode_attn((int) state.range(0));
    run_graph(state, a, 1, (int) state.range(1), false, true);
}
void BM_attn_prefill64_one_row(benchmark::State & state) { run_attn(state, 64, true); }

// Plain scalar attention of one query token (two passes, f16 widened per element).
void BM_attn_decode_scalar(benchmark::State & state) {
    const int n_kv = (int) state.range(0);
    attn_graph a = make_attn(1, n_kv);
    const float scale = 1.0f / std::sqrt((float) D);
    std::vector<float> s((size_t) n_kv), o((size_t) D * N_HEAD);
    for (auto _ : state) {
        for (int h = 0; h < N_HEAD; ++h) {
            const int kh = h / (N_HEAD / N_HEADK);
            const float * q = (const float *) a.q->data + (size_t) h * D;
            const nabla_fp16_t * k = (const nabla_fp16_t *) a.k->data + (size_t) kh * n_kv * D;
            const nabla_fp16_t * v = (const nabla_fp16_t *) a.v->data + (size_t) kh * n_kv * D;
            float mx = -INFINITY;
            for (int j = 0; j < n_kv; ++j) {
                float d = 0.0f;
                for (int e = 0; e < D; ++e)
                    d += q[e] * nabla_fp16_to_fp32(k[(size_t) j * D + e]);
                s[j] = d * scale;
                mx = std::max(mx, s[j]);
            }
            float sum = 0.0f;
            float * out = o.data() + (size_t) h * D;
            std::fill(out, out + D, 0.0f);
            for (int j = 0; j < n_kv; ++j) {
                const float w = expf(s[j] - mx);
                sum += w;
                for (int e = 0; e < D; ++e)
                    out[e] += w * nabla_fp16_to_fp32(v[(size_t) j * D + e]);
            }
            for (int e = 0; e < D; ++e)
                out[e] /= sum;
        }
        benchmark::DoNotOptimize(o.data());
    }
    state.counters["tokens/s"] = benchmark::Counter((double) state.iterations(), benchmark::Counter::kIsRate);
}

void kv_threads(benchmark::internal::Benchmark * b) {
    for (int t : {1, 16}) {
        for (int kv : {512, 2048, 8192}) {
            b->Args({kv, t});
        }
    }
}

void mla_kv_threads(benchmark::internal::Benchmark * b) {
    for (int t : {1, 16}) {
        for (int kv : {256, 1024, 4096}) {
            b->Args({kv, t});
        }
    }
}

void streams_cells(benchmark::internal::Benchmark * b) {
    b->ArgNames({"seqs", "cells", "threads"});
    for (int t : {1, 16}) {
        for (int cells : {1024, 4096}) {
            for (int n : {1, 2, 4, 8, 16}) {
                b->Args({n, cells, t});
            }
        }
    }
}

void short_keys_threads(benchmark::internal::Benchmark * b) {
    b->ArgNames({"keys", "threads"});
    for (int t : {1, 16}) {
        for (int keys : {16, 128, 200, 256, 512, 1024}) {
            b->Args({keys, t});
        }
    }
}

}   // namespace

BENCHMARK(BM_attn_decode)->Apply(kv_threads)->Unit(benchmark::kMicrosecond)->MinTime(0.2)->UseRealTime();
BENCHMARK(BM_attn_decode_one_row)
    ->Args({2048, 16})
    ->Args({8192, 16})
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(0.2)
    ->UseRealTime();
BENCHMARK(BM_attn_decode_mla)->Apply(mla_kv_threads)->Unit(benchmark::kMicrosecond)->MinTime(0.2)->UseRealTime();
BENCHMARK(BM_attn_decode_mla_one_row)
    ->Apply(mla_kv_threads)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(0.2)
    ->UseRealTime();
BENCHMARK(BM_attn_decode_scalar)->Arg(2048)->Unit(benchmark::kMicrosecond)->MinTime(0.2);
BENCHMARK(BM_attn_decode_streams)->Apply(streams_cells)->Unit(benchmark::kMicrosecond)->MinTime(0.2)->UseRealTime();
BENCHMARK(BM_attn_decode_short)->Apply(short_keys_threads)->Unit(benchmark::kMicrosecond)->MinTime(0.2)->UseRealTime();
BENCHMARK(BM_attn_prefill64)->Apply(kv_threads)->Unit(benchmark::kMicrosecond)->MinTime(0.2)->UseRealTime();
BENCHMARK(BM_attn_prefill64_one_row)
    ->Args({2048, 1})
    ->Args({2048, 16})
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(0.2)
    ->UseRealTime();

BENCHMARK_MAIN();
