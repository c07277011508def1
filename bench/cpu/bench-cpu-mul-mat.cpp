// CPU matrix products through the CPU backend, at the shapes of a 7B-class model's projections
// (4096 x 4096 and 4096 x 11008 weights):
//  - decode (one activation column): weight bytes streamed per second, at 1 and 16 threads; the
//    weights are cycled over enough copies (> 256 MiB) that they come from memory, not the caches;
//  - matrix-matrix (32 and 512 columns): GFLOP/s (2 * rows * cols * K per product), 16 threads;
//  - the machine's read bandwidth: a plain AVX2 sum over a 1 GiB buffer on 1 and 16 threads, the
//    ceiling the decode figures are compared with.
// Run by hand, e.g.: bench-cpu-mul-mat --benchmark_filter=decode
#include "nabla.h"
#include "nabla-backend.h"
#include "nabla-cpu.h"

#include "cpu/vec/nabla-cpu-tables.h"
#include "cpu/quant-dot/nabla-cpu-traits.h"

#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr int64_t K = 4096;

// Byte offsets of the half-float scales of one block (random bytes elsewhere are valid codes).
std::vector<int> half_offsets(nabla_type t) {
    switch (t) {
        case NABLA_TYPE_Q4_K:
        case NABLA_TYPE_Q5_K:
        case NABLA_TYPE_Q4_1: return {0, 2};
        case NABLA_TYPE_Q6_K: return {208};
        case NABLA_TYPE_IQ4_XS:
        case NABLA_TYPE_Q4_0:
        case NABLA_TYPE_Q5_0:
        case NABLA_TYPE_Q8_0:
        case NABLA_TYPE_IQ4_NL: return {0};
        default:              return {};
    }
}

// Random weights of sane magnitude, made fast: random codes with small scales for block types, a
// repeated random pattern for f16.
void fill_weights(nabla_type t, uint8_t * p, int64_t n, uint64_t seed) {
    std::mt19937_64 g(seed);
    const size_t bytes = nabla_row_size(t, n);
    if (t == NABLA_TYPE_F16) {
        std::vector<nabla_fp16_t> pat(1 << 16);
        std::uniform_real_distribution<float> ud(-1.0f, 1.0f);
        for (auto & h : pat) h = nabla_fp32_to_fp16(ud(g));
        for (size_t off = 0; off < bytes; off += pat.size() * 2) {
            memcpy(p + off, pat.data(), std::min(bytes - off, pat.size() * 2));
        }
        return;
    }
    for (size_t i = 0; i + 8 <= bytes; i += 8) {
        const uint64_t r = g();
        memcpy(p + i, &r, 8);
    }
    const size_t bsz = nabla_type_size(t);
    const nabla_fp16_t h = nabla_fp32_to_fp16(0.01f);
    for (size_t off = 0; off + bsz <= bytes; off += bsz) {
        for (int o : half_offsets(t)) memcpy(p + off + o, &h, 2);
    }
}

struct ctx_deleter {
    void operator()(nabla_context * c) const { nabla_free(c); }
};
struct backend_deleter {
    void operator()(nabla_backend_t b) const { nabla_backend_free(b); }
};

// Copies of one weight matrix with their products, each a one-node graph.
struct product_set {
    std::unique_ptr<nabla_context, ctx_deleter> ctx;
    std::vector<nabla_cgraph *> graphs;
    size_t weight_bytes = 0;
};

product_set make_products(nabla_type t, int64_t rows, int64_t cols, size_t min_total_bytes) {
    product_set ps;
    ps.weight_bytes = nabla_row_size(t, K) * rows;
    const int copies = (int) std::max<size_t>(1, (min_total_bytes + ps.weight_bytes - 1) / ps.weight_bytes);
    const size_t act_bytes = (size_t) K * cols * sizeof(float) + (size_t) rows * cols * sizeof(float);
    const size_t mem = copies * (ps.weight_bytes + act_bytes + 4 * nabla_graph_overhead() + 64 * 1024) + (16u << 20);
    ps.ctx.reset(nabla_init({mem, nullptr, false}));

    nabla_tensor * a = nabla_new_tensor_2d(ps.ctx.get(), NABLA_TYPE_F32, K, cols);
    std::mt19937_64 g(7);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    for (int64_t i = 0; i < K * cols; ++i) ((float *) a->data)[i] = nd(g);

    for (int c = 0; c < copies; ++c) {
        nabla_tensor * w = nabla_new_tensor_2d(ps.ctx.get(), t, K, rows);
        fill_weights(t, (uint8_t *) w->data, K * rows, 100 + c);
        nabla_tensor * out = nabla_mul_mat(ps.ctx.get(), w, a);
        nabla_cgraph * gf = nabla_new_graph(ps.ctx.get());
        nabla_graph_expand(gf, out);
        ps.graphs.push_back(gf);
    }
    return ps;
}

std::unique_ptr<nabla_backend, backend_deleter> make_backend(int n_threads) {
    nabla_cpu_init();
    std::unique_ptr<nabla_backend, backend_deleter> be(nabla_backend_cpu_init());
    nabla_backend_set_n_threads(be.get(), n_threads);
    return be;
}

void run_graph(nabla_backend_t be, nabla_cgraph * gf) {
    if (nabla_backend_graph_compute_async(be, gf) != NABLA_STATUS_SUCCESS) {
        std::abort();
    }
    nabla_backend_synchronize(be);
}

// args: type, rows, threads
void BM_decode(benchmark::State & state) {
    const nabla_type t = (nabla_type) state.range(0);
    const int64_t rows = state.range(1);
    const int n_threads = (int) state.range(2);

    product_set ps = make_products(t, rows, 1, 256u << 20);
    auto be = make_backend(n_threads);
    run_graph(be.get(), ps.graphs[0]);   // warm-up: work buffer, thread team

    size_t i = 0;
    for (auto _ : state) {
        run_graph(be.get(), ps.graphs[i++ % ps.graphs.size()]);
    }
    state.counters["weight_B/s"] = benchmark::Counter((double) ps.weight_bytes * state.iterations(),
                                                      benchmark::Counter::kIsRate);
    state.SetLabel(nabla_type_name(t));
}

// args: type, rows, columns (16 threads)
void BM_matmat(benchmark::State & state) {
    const nabla_type t = (nabla_type) state.range(0);
    const int64_t rows = state.range(1);
    const int64_t cols = state.range(2);

    product_set ps = make_products(t, rows, cols, 0);
    auto be = make_backend(16);
    run_graph(be.get(), ps.graphs[0]);

    for (auto _ : state) {
        run_graph(be.get(), ps.graphs[0]);
    }
    state.counters["FLOP/s"] = benchmark::Counter(2.0 * rows * cols * K * state.iterations(),
                                                  benchmark::Counter::kIsRate);
    state.SetLabel(nabla_type_name(t));
}

// Sums n floats with four independent AVX2 accumulators (read-bound).
float sum_avx2(const float * x, size_t n) {
    __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        s0 = _mm256_add_ps(s0, _mm256_load_ps(x + i));
        s1 = _mm256_add_ps(s1, _mm256_load_ps(x + i + 8));
        s2 = _mm256_add_ps(s2, _mm256_load_ps(x + i + 16));
        s3 = _mm256_add_ps(s3, _mm256_load_ps(x + i + 24));
    }
    __m256 s = _mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3));
    float v[8];
    _mm256_storeu_ps(v, s);
    float r = v[0] + v[1] + v[2] + v[3] + v[4] + v[5] + v[6] + v[7];
    for (; i < n; ++i) r += x[i];
    return r;
}

// Scalar reference of the same sum, to show the vector loop is what is measured.
float sum_scalar(const float * x, size_t n) {
    float r = 0.0f;
    for (size_t i = 0; i < n; ++i) r += x[i];
    return r;
}

// args: threads, vectorised (1) or scalar (0)
void BM_read_bandwidth(benchmark::State & state) {
    const int n_threads = (int) state.range(0);
    const bool vec = state.range(1) != 0;
    const size_t n = (size_t) 1 << 28;   // 1 GiB of floats
    float * buf = (float *) std::aligned_alloc(64, n * sizeof(float));
    // written by the threads that later read their slice, touching every page once
    {
        std::vector<std::thread> th;
        for (int t = 0; t < n_threads; ++t) {
            th.emplace_back([=] {
                const size_t b = n * t / n_threads, e = n * (t + 1) / n_threads;
                for (size_t i = b; i < e; ++i) buf[i] = (float) (i & 1023) * 1e-3f;
            });
        }
        for (auto & x : th) x.join();
    }
    std::vector<float> partial(n_threads);
    for (auto _ : state) {
        std::vector<std::thread> th;
        for (int t = 0; t < n_threads; ++t) {
            th.emplace_back([&, t] {
                const size_t b = (n * t / n_threads) & ~(size_t) 31, e = (n * (t + 1) / n_threads) & ~(size_t) 31;
                partial[t] = vec ? sum_avx2(buf + b, e - b) : sum_scalar(buf + b, e - b);
            });
        }
        for (auto & x : th) x.join();
        benchmark::DoNotOptimize(partial.data());
    }
    state.counters["read_B/s"] = benchmark::Counter((double) n * sizeof(float) * state.iterations(),
                                                    benchmark::Counter::kIsRate);
    std::free(buf);
}

const nabla_type kTypes[] = {NABLA_TYPE_Q4_0, NABLA_TYPE_Q4_K,   NABLA_TYPE_Q8_0, NABLA_TYPE_F16,  NABLA_TYPE_Q5_K,
                             NABLA_TYPE_Q6_K, NABLA_TYPE_IQ4_XS, NABLA_TYPE_Q4_1, NABLA_TYPE_Q5_0, NABLA_TYPE_IQ4_NL};

void decode_args(benchmark::internal::Benchmark * b) {
    for (nabla_type t : kTypes)
        for (int64_t rows : {4096, 11008})
            for (int64_t th : {1, 4, 8, 16}) b->Args({(int64_t) t, rows, th});
}

void matmat_args(benchmark::internal::Benchmark * b) {
    for (nabla_type t : kTypes)
        for (int64_t rows : {4096, 11008})
            for (int64_t cols : {32, 512}) b->Args({(int64_t) t, rows, cols});
}

}  // namespace

BENCHMARK(BM_read_bandwidth)->Args({1, 1})->Args({4, 1})->Args({8, 1})->Args({16, 1})->Args({16, 0})->Unit(benchmark::kMillisecond)
    ->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_decode)->Apply(decode_args)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(0.3);
BENCHMARK(BM_matmat)->Apply(matmat_args)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.3);

BENCHMARK_MAIN();
