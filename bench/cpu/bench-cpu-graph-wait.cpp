// How graph compute holds up when other processes keep some cores busy: the team's waiting at
// the node barrier decides whether a preempted thread gets a core back quickly.
//  - matrix-vector products (4096 x 11008 weights, one column; q4_0, q8_0, f16), weight bytes per
//    second, weights cycled over > 256 MiB of copies so they come from memory;
//  - a 16-layer decode-shaped graph (rms_norm, four matrix products, rope, flash attention, glu per
//    layer, q4_0 weights), tokens per second;
// each idle and "loaded" (the benchmark forks two busy-loop children for the measurement and
// kills them afterwards), with the adaptive barrier and with the OpenMP run time's spinning barrier
// (NABLA_CPU_SPIN_BARRIER=1 or 0, set by the benchmark itself). Compare in one run:
//   loaded / idle (adaptive)      should be >= 0.6
//   idle adaptive / idle spinning should be >= 0.95
// The summary at the end prints these ratios (medians over repetitions). Run on an otherwise idle
// machine, e.g.:
//   bench-cpu-graph-wait --benchmark_repetitions=15 --benchmark_enable_random_interleaving=true
// (on a virtual machine whose hypervisor stalls it now and then, fewer repetitions leave single
// stalls in the medians)
// GCC's OpenMP run time still spins on its own where each computation's team starts and ends, for
// as long as GOMP_SPINCOUNT says (read once when the program loads, so only the environment it is
// started with can change it); GOMP_SPINCOUNT=10000 in front of the command shows that share.
#include "bench-busy-children.h"
#include "nabla.h"
#include "nabla-cpu.h"
#include "cpu/vec/nabla-cpu-tables.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

struct ctx_deleter {
    void operator()(nabla_context * c) const { nabla_free(c); }
};
using ctx_ptr = std::unique_ptr<nabla_context, ctx_deleter>;

// Random codes with small block scales for block types, a random pattern for f16.
void fill_weights(nabla_tensor * t, uint64_t seed) {
    std::mt19937_64 g(seed);
    uint8_t * p = (uint8_t *) t->data;
    const size_t bytes = nabla_nbytes(t);
    if (t->type == NABLA_TYPE_F16) {
        std::uniform_real_distribution<float> ud(-1.0f, 1.0f);
        std::vector<nabla_fp16_t> pat(1 << 16);
        for (auto & h : pat)
            h = nabla_fp32_to_fp16(ud(g) * 0.05f);
        for (size_t off = 0; off < bytes; off += pat.size() * 2) {
            memcpy(p + off, pat.data(), std::min(bytes - off, pat.size() * 2));
        }
        return;
    }
    for (size_t i = 0; i + 8 <= bytes; i += 8) {
        const uint64_t r = g();
        memcpy(p + i, &r, 8);
    }
    // q4_0 and q8_0 blocks start with their half scale
    const size_t bsz = nabla_type_size(t->type);
    const nabla_fp16_t h = nabla_fp32_to_fp16(0.002f);
    for (size_t off = 0; off + bsz <= bytes; off += bsz)
        memcpy(p + off, &h, 2);
}

void fill_f32(nabla_tensor * t, std::mt19937 & g, float scale) {
    std::uniform_real_distribution<float> ud(-1.0f, 1.0f);
    for (int64_t i = 0; i < nabla_nelements(t); ++i)
        ((float *) t->data)[i] = ud(g) * scale;
}

void fill_f16(nabla_tensor * t, std::mt19937 & g) {
    std::uniform_real_distribution<float> ud(-1.0f, 1.0f);
    for (int64_t i = 0; i < nabla_nelements(t); ++i)
        ((nabla_fp16_t *) t->data)[i] = nabla_fp32_to_fp16(ud(g));
}

// Graphs computed in turn (copies of the weights keep them out of the caches).
struct graph_set {
    ctx_ptr ctx;
    std::vector<nabla_cgraph *> graphs;
    double bytes_per_graph = 0;   // weight bytes read by one graph
};

constexpr int64_t MV_K = 4096, MV_ROWS = 11008;

graph_set make_matvec(nabla_type t) {
    graph_set s;
    const size_t wbytes = nabla_row_size(t, MV_K) * MV_ROWS;
    const int copies = (int) std::max<size_t>(1, ((size_t) 256 << 20) / wbytes + 1);
    const size_t mem = copies * (wbytes + MV_ROWS * 4 + 2 * nabla_graph_overhead() + 4096) + (8u << 20);
    s.ctx.reset(nabla_init({mem, nullptr, false}));
    std::mt19937 g(1);
    nabla_tensor * x = nabla_new_tensor_2d(s.ctx.get(), NABLA_TYPE_F32, MV_K, 1);
    fill_f32(x, g, 1.0f);
    for (int c = 0; c < copies; ++c) {
        nabla_tensor * w = nabla_new_tensor_2d(s.ctx.get(), t, MV_K, MV_ROWS);
        fill_weights(w, 100 + c);
        nabla_cgraph * gf = nabla_new_graph(s.ctx.get());
        nabla_graph_expand(gf, nabla_mul_mat(s.ctx.get(), w, x));
        s.graphs.push_back(gf);
    }
    s.bytes_per_graph = (double) wbytes;
    return s;
}

// A decoder of 16 layers, one token, a key/value cache of N_KV positions.
constexpr int N_LAYER = 16, N_EMBD = 2048, HEAD_D = 128, N_HEAD = 16, N_HEAD_KV = 4, N_FF = 5632, N_KV = 512;

graph_set make_decoder() {
    graph_set s;
    const int n_qkv = (N_HEAD + 2 * N_HEAD_KV) * HEAD_D;
    const nabla_type wt = NABLA_TYPE_Q4_0;
    const size_t layer_w = nabla_row_size(wt, N_EMBD) * (n_qkv + N_EMBD + 2 * N_FF) + nabla_row_size(wt, N_FF) * N_EMBD;
    const size_t layer_kv = (size_t) 2 * HEAD_D * N_KV * N_HEAD_KV * 2;
    const size_t mem = N_LAYER * (layer_w + layer_kv + 64 * 1024) + 2 * nabla_graph_overhead() + (32u << 20);
    s.ctx.reset(nabla_init({mem, nullptr, false}));
    nabla_context * ctx = s.ctx.get();
    std::mt19937 g(3);

    nabla_tensor * x = nabla_new_tensor_2d(ctx, NABLA_TYPE_F32, N_EMBD, 1);
    fill_f32(x, g, 1.0f);
    nabla_tensor * pos = nabla_new_tensor_1d(ctx, NABLA_TYPE_I32, 1);
    ((int32_t *) pos->data)[0] = N_KV - 1;

    nabla_cgraph * gf = nabla_new_graph(ctx);
    nabla_tensor * cur = x;
    for (int l = 0; l < N_LAYER; ++l) {
        nabla_tensor * norm_a = nabla_new_tensor_1d(ctx, NABLA_TYPE_F32, N_EMBD);
        nabla_tensor * norm_f = nabla_new_tensor_1d(ctx, NABLA_TYPE_F32, N_EMBD);
        nabla_tensor * wqkv = nabla_new_tensor_2d(ctx, wt, N_EMBD, n_qkv);
        nabla_tensor * wo = nabla_new_tensor_2d(ctx, wt, N_EMBD, N_EMBD);
        nabla_tensor * wgu = nabla_new_tensor_2d(ctx, wt, N_EMBD, 2 * N_FF);
        nabla_tensor * wdown = nabla_new_tensor_2d(ctx, wt, N_FF, N_EMBD);
        nabla_tensor * kc = nabla_new_tensor_3d(ctx, NABLA_TYPE_F16, HEAD_D, N_KV, N_HEAD_KV);
        nabla_tensor * vc = nabla_new_tensor_3d(ctx, NABLA_TYPE_F16, HEAD_D, N_KV, N_HEAD_KV);
        fill_f32(norm_a, g, 1.0f);
        fill_f32(norm_f, g, 1.0f);
        for (nabla_tensor * w : {wqkv, wo, wgu, wdown})
            fill_weights(w, g());
        fill_f16(kc, g);
        fill_f16(vc, g);

        // attention
        nabla_tensor * h = nabla_mul(ctx, nabla_rms_norm(ctx, cur, 1e-5f), norm_a);
        nabla_tensor * qkv = nabla_mul_mat(ctx, wqkv, h);
        const size_t es = sizeof(float);
        nabla_tensor * q = nabla_view_3d(ctx, qkv, HEAD_D, N_HEAD, 1, HEAD_D * es, n_qkv * es, 0);
        nabla_tensor * k = nabla_view_3d(ctx, qkv, HEAD_D, N_HEAD_KV, 1, HEAD_D * es, n_qkv * es, N_HEAD * HEAD_D * es);
        nabla_tensor * v = nabla_view_2d(ctx, qkv, HEAD_D, N_HEAD_KV, HEAD_D * es, (N_HEAD + N_HEAD_KV) * HEAD_D * es);
        q = nabla_rope_ext(ctx, q, pos, nullptr, HEAD_D, NABLA_ROPE_TYPE_NEOX, 4096, 10000.0f, 1.0f, 0.0f, 1.0f, 32.0f,
                           1.0f);
        k = nabla_rope_ext(ctx, k, pos, nullptr, HEAD_D, NABLA_ROPE_TYPE_NEOX, 4096, 10000.0f, 1.0f, 0.0f, 1.0f, 32.0f,
                           1.0f);
        // the new key and value go to the last cache row of every head
        const size_t row = (size_t) (N_KV - 1) * kc->nb[1];
        nabla_graph_expand(gf, nabla_cpy(ctx, nabla_reshape_2d(ctx, k, HEAD_D, N_HEAD_KV),
                                         nabla_view_2d(ctx, kc, HEAD_D, N_HEAD_KV, kc->nb[2], row)));
        nabla_graph_expand(gf, nabla_cpy(ctx, v, nabla_view_2d(ctx, vc, HEAD_D, N_HEAD_KV, vc->nb[2], row)));
        nabla_tensor * qp = nabla_permute(ctx, q, 0, 2, 1, 3);
        nabla_tensor * att =
            nabla_flash_attn_ext(ctx, qp, kc, vc, nullptr, 1.0f / std::sqrt((float) HEAD_D), 0.0f, 0.0f);
        att = nabla_mul_mat(ctx, wo, nabla_reshape_2d(ctx, att, N_EMBD, 1));
        cur = nabla_add(ctx, cur, att);

        // feed-forward
        h = nabla_mul(ctx, nabla_rms_norm(ctx, cur, 1e-5f), norm_f);
        nabla_tensor * gu = nabla_mul_mat(ctx, wgu, h);
        nabla_tensor * gate = nabla_view_2d(ctx, gu, N_FF, 1, gu->nb[1], 0);
        nabla_tensor * up = nabla_view_2d(ctx, gu, N_FF, 1, gu->nb[1], N_FF * es);
        cur = nabla_add(ctx, cur, nabla_mul_mat(ctx, wdown, nabla_swiglu_split(ctx, gate, up)));
    }
    nabla_graph_expand(gf, cur);
    s.graphs.push_back(gf);
    s.bytes_per_graph = (double) N_LAYER * layer_w;
    return s;
}

// Graphs per second of every run, by configuration, for the summary of ratios.
std::map<std::string, std::vector<double>> g_rates;

std::string config_key(int what, int n_threads, bool loaded, bool spin) {
    return std::to_string(what) + "/" + std::to_string(n_threads) + "/" + (loaded ? "1" : "0") + "/" +
           (spin ? "1" : "0");
}

void record_rate(int what, int n_threads, bool loaded, bool spin, double graphs_per_s) {
    g_rates[config_key(what, n_threads, loaded, spin)].push_back(graphs_per_s);
}

// Median over the repetitions of a configuration; 0 when it did not run.
double median_rate(int what, int n_threads, bool loaded, bool spin) {
    auto it = g_rates.find(config_key(what, n_threads, loaded, spin));
    if (it == g_rates.end() || it->second.empty())
        return 0.0;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

const char * const k_names[] = {"q4_0", "q8_0", "f16", "decoder16"};

void print_summary() {
    printf("\n%-10s %12s %12s %12s %12s %12s   %s  %s  %s\n", "graph", "idle spin", "idle adapt", "load adapt",
           "load 14thr", "load spin", "load/idle", "adapt/spin idle", "14thr/idle");
    for (int what = 0; what < 4; ++what) {
        const double is = median_rate(what, 16, false, true), ia = median_rate(what, 16, false, false);
        const double la = median_rate(what, 16, true, false), l14 = median_rate(what, 14, true, false);
        const double ls = median_rate(what, 16, true, true);
        if (ia == 0.0)
            continue;
        printf("%-10s %12.2f %12.2f %12.2f %12.2f %12.2f   %9.2f  %15.2f  %10.2f\n", k_names[what], is, ia, la, l14, ls,
               la / ia, is > 0 ? ia / is : 0.0, l14 / ia);
    }
    printf("(graphs per second, median of the repetitions; goals: load/idle >= 0.60, adapt/spin idle >= 0.95)\n");
}

void set_spin_barrier(bool on) { setenv("NABLA_CPU_SPIN_BARRIER", on ? "1" : "0", 1); }

// args: what (0 q4_0, 1 q8_0, 2 f16 product, 3 decoder), threads, loaded, spinning barrier
void BM_graph_wait(benchmark::State & state) {
    nabla_cpu_init();
    const int what = (int) state.range(0);
    const int n_threads = (int) state.range(1);
    const bool loaded = state.range(2) != 0;
    const bool spin = state.range(3) != 0;

    static const nabla_type mv_types[] = {NABLA_TYPE_Q4_0, NABLA_TYPE_Q8_0, NABLA_TYPE_F16};
    graph_set s = what < 3 ? make_matvec(mv_types[what]) : make_decoder();

    nabla_cplan plan = nabla_graph_plan(s.graphs[0], n_threads, nullptr);
    std::vector<uint8_t> work(plan.work_size + 64);
    plan.work_data = plan.work_size > 0 ? work.data() : nullptr;

    set_spin_barrier(spin);
    nabla_graph_compute(s.graphs[0], &plan);   // warm-up: thread team, caches
    std::unique_ptr<bench_busy::children> children(loaded ? new bench_busy::children(2) : nullptr);

    size_t i = 0;
    // The team size follows the machine's load over a few 20 ms samples: measure the steady
    // state, as a server running next to the busy processes would see it.
    for (const auto settle = std::chrono::steady_clock::now();
         loaded && !spin && std::chrono::steady_clock::now() - settle < std::chrono::milliseconds(200);) {
        nabla_graph_compute(s.graphs[i++ % s.graphs.size()], &plan);
    }
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        nabla_graph_compute(s.graphs[i++ % s.graphs.size()], &plan);
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    children.reset();
    set_spin_barrier(false);

    const double n = (double) state.iterations();
    record_rate(what, n_threads, loaded, spin, n / secs);
    if (what < 3) {
        state.counters["weight_B/s"] = benchmark::Counter(s.bytes_per_graph * n, benchmark::Counter::kIsRate);
    } else {
        state.counters["tokens/s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
    }
    state.SetLabel(std::string(k_names[what]) + (loaded ? " loaded" : " idle") + (spin ? " spinning" : " adaptive"));
}

void wait_args(benchmark::internal::Benchmark * b) {
    for (int what = 0; what < 4; ++what) {
        b->Args({what, 16, 0, 1});   // the spinning barrier, idle
        b->Args({what, 16, 0, 0});   // adaptive, idle
        b->Args({what, 16, 1, 0});   // adaptive, two busy children
        b->Args({what, 14, 1, 0});   // for reference: leave the busy ones their cores
        b->Args({what, 16, 1, 1});   // the spinning barrier, loaded
    }
}

}   // namespace

BENCHMARK(BM_graph_wait)->Apply(wait_args)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(0.5);

int main(int argc, char ** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_summary();
    return 0;
}
