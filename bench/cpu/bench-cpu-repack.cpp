// Repacked weights against the plain CPU matrix product, for the four weight types this target
// repacks (q4_0, q4_K, iq4_nl, mxfp4):
//  - decode: one activation column against a 4096 x 4096 weight;
//  - prompt: 32 and 512 columns against a 2048 x 2048 weight;
// at 1 and 16 threads. Both paths run on the same OpenMP team with the same per-thread compute
// parameters; the plain one through the op dispatch (its driver and dot kernels), the repacked one
// through the weight's repack traits. Figures: GFLOP/s (2 * rows * K * columns per product).
//
// Against limits, for ratios taken per repetition (run with --benchmark_repetitions=N
// --benchmark_enable_random_interleaving=true so that the rows alternate):
//  - stream: repacked 4096 x 11008 weights cycled over > 256 MiB of copies, 16 threads; mode 1 is
//    the product (weight bytes per second), mode 0 reads the same bytes with AVX2 loads and
//    prefetches on the same team, each thread its contiguous share of every copy: the ceiling of
//    mode 1;
//  - gemm: 4096 x 4096 weights x 512 columns, 16 threads, for q4_0 and q4_K repacked, q8_0 plain,
//    and OpenBLAS sgemm on the f32 shapes as the peer (loaded at run time when installed).
// Run by hand, e.g.: bench-cpu-repack --benchmark_filter=decode
#include "bench-openblas-peer.h"
#include "bench-read-limit.h"
#include "nabla.h"
#include "nabla-backend.h"
#include "nabla-cpu.h"

#include "cpu/gemm/repack.h"
#include "cpu/vec/nabla-cpu-tables.h"

#include <benchmark/benchmark.h>
#include <immintrin.h>
#include <omp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

void fill_weights(nabla_type t, uint8_t * p, int64_t nrows, int64_t k, uint64_t seed) {
    std::mt19937_64 g(seed);
    const size_t bytes = nabla_row_size(t, k) * nrows;
    for (size_t i = 0; i + 8 <= bytes; i += 8) {
        const uint64_t v = g();
        memcpy(p + i, &v, 8);
    }
    const size_t bs = nabla_type_size(t);
    const int64_t nblocks = (int64_t) (bytes / bs);
    const nabla_fp16_t small = nabla_fp32_to_fp16(0.01f);
    for (int64_t b = 0; b < nblocks; ++b) {
        uint8_t * blk = p + b * bs;
        switch (t) {
            case NABLA_TYPE_Q4_K:
                memcpy(blk, &small, 2);
                memcpy(blk + 2, &small, 2);
                break;
            case NABLA_TYPE_MXFP4: blk[0] = 120; break;
            default: memcpy(blk, &small, 2); break;
        }
    }
}

// Products of one activation matrix with `copies` distinct weight matrices of the same shape.
struct product {
    nabla_context * ctx = nullptr;
    std::vector<nabla_backend_buffer_t> bufs;
    std::vector<nabla_tensor *> nodes;   // on the repacked weights, or the plain ones
    std::vector<void *> mallocs;
    nabla::cpu::tensor_traits * traits = nullptr;
    std::vector<uint8_t> work;
    nabla_threadpool * tp = nullptr;
    size_t weight_bytes = 0;

    product(nabla_type type, int64_t k, int64_t rows, int64_t cols, bool repacked, int nth, int copies = 1) {
        nabla_init_params ip = {(size_t) 16 << 20, nullptr, true};
        ctx = nabla_init(ip);
        nabla_tensor * x = nabla_new_tensor_2d(ctx, NABLA_TYPE_F32, k, cols);
        x->data = alloc(nabla_nbytes(x));
        std::mt19937 g(7);
        std::uniform_real_distribution<float> ud(-1.0f, 1.0f);
        for (int64_t i = 0; i < nabla_nelements(x); ++i)
            ((float *) x->data)[i] = ud(g);
        std::vector<uint8_t> wq(nabla_row_size(type, k) * rows);
        weight_bytes = wq.size();
        size_t ws = 0;
        for (int c = 0; c < copies; ++c) {
            nabla_tensor * w = nabla_new_tensor_2d(ctx, type, k, rows);
            nabla_tensor * node = nabla_mul_mat(ctx, w, x);
            fill_weights(type, wq.data(), rows, k, 42 + c);
            node->data = alloc(nabla_nbytes(node));
            if (repacked) {
                nabla_backend_buffer_t buf =
                    nabla_backend_buft_alloc_buffer(nabla_repack_buffer_type(), nabla_nbytes(w));
                bufs.push_back(buf);
                nabla_backend_tensor_alloc(buf, w, nabla_backend_buffer_get_base(buf));
                nabla_backend_tensor_set(w, wq.data(), 0, wq.size());
                traits = (nabla::cpu::tensor_traits *) w->extra;
                traits->work_size(nth, node, ws);
            } else {
                w->data = alloc(wq.size());
                memcpy(w->data, wq.data(), wq.size());
                nabla_cgraph * gf = nabla_new_graph(ctx);
                nabla_graph_expand(gf, node);
                ws = nabla_graph_plan(gf, nth, nullptr).work_size;
            }
            nodes.push_back(node);
        }
        work.resize(ws + 64);
        nabla_threadpool_params tpp = nabla_threadpool_params_default(nth);
        tp = nabla_threadpool_new(&tpp);
        tp->n_threads_cur = nth;
    }

    ~product() {
        nabla_threadpool_free(tp);
        for (nabla_backend_buffer_t b : bufs)
            nabla_backend_buffer_free(b);
        for (void * p : mallocs)
            nabla_aligned_free(p);
        nabla_free(ctx);
    }

    product(const product &) = delete;
    product & operator=(const product &) = delete;

    void * alloc(size_t n) {
        mallocs.push_back(nabla_aligned_malloc(n));
        return mallocs.back();
    }

    void run(int nth, size_t i = 0) {
        nabla_tensor * node = nodes[i % nodes.size()];
#pragma omp parallel num_threads(nth)
        {
            nabla_compute_params p = {omp_get_thread_num(), nth, work.size(), work.data(), tp, false};
            if (traits != nullptr) {
                traits->compute_forward(&p, node);
            } else {
                nabla_compute_forward(&p, node);
            }
        }
    }

    // Reads every byte of weight copy i with AVX2 loads, thread t of nth its contiguous share.
    uint64_t read(int nth, size_t i) {
        const nabla_tensor * w = nodes[i % nodes.size()]->src[0];
        const size_t n = weight_bytes / 128;   // 128-byte steps; the tail (< 128 bytes) is left out
        const uint8_t * base = (const uint8_t *) w->data;
        uint64_t total = 0;
#pragma omp parallel num_threads(nth) reduction(^ : total)
        {
            const int t = omp_get_thread_num();
            const size_t b = n * t / nth, e = n * (t + 1) / nth;
            // ahead by about what the kernels prefetch, so that the ceiling is not understated
            total ^= bench_read::read_bytes(base + 128 * b, 128 * (e - b), 16 * 128);
        }
        return total;
    }
};

const nabla_type kTypes[] = {NABLA_TYPE_Q4_0, NABLA_TYPE_Q4_K, NABLA_TYPE_IQ4_NL, NABLA_TYPE_MXFP4};

// args: type index, columns, threads, repacked
void BM_repack_mul_mat(benchmark::State & state, int64_t k, int64_t rows) {
    nabla_cpu_init();
    omp_set_dynamic(0);
    const nabla_type type = kTypes[state.range(0)];
    const int64_t cols = state.range(1);
    const int nth = (int) state.range(2);
    const bool repacked = state.range(3) != 0;
    product p(type, k, rows, cols, repacked, nth);
    p.run(nth);   // warm up
    for (auto _ : state) {
        p.run(nth);
    }
    state.SetLabel(std::string(nabla_type_name(type)) + (repacked ? " repacked" : " plain"));
    state.counters["GFLOP/s"] =
        benchmark::Counter(2.0 * k * rows * cols * state.iterations() / 1e9, benchmark::Counter::kIsRate);
}

void decode(benchmark::State & state) { BM_repack_mul_mat(state, 4096, 4096); }
void prompt(benchmark::State & state) { BM_repack_mul_mat(state, 2048, 2048); }

void decode_args(benchmark::internal::Benchmark * b) {
    for (int t = 0; t < 4; ++t)
        for (int nth : {1, 16})
            for (int r : {0, 1})
                b->Args({t, 1, nth, r});
}

void prompt_args(benchmark::internal::Benchmark * b) {
    for (int t = 0; t < 4; ++t)
        for (int cols : {32, 512})
            for (int nth : {1, 16})
                for (int r : {0, 1})
                    b->Args({t, cols, nth, r});
}

// args: type index, mode (0: read ceiling, 1: product)
void stream(benchmark::State & state) {
    nabla_cpu_init();
    omp_set_dynamic(0);
    const nabla_type type = kTypes[state.range(0)];
    const bool product_mode = state.range(1) != 0;
    const int nth = 16;
    const int64_t k = 4096, rows = 11008;
    const size_t one = nabla_row_size(type, k) * rows;
    const int copies = (int) (((size_t) 300 << 20) / one + 1);
    product p(type, k, rows, 1, true, nth, copies);
    size_t i = 0;
    uint64_t sink = 0;
    p.run(nth);
    sink ^= p.read(nth, 0);
    for (auto _ : state) {
        if (product_mode) {
            p.run(nth, i++);
        } else {
            sink ^= p.read(nth, i++);
        }
    }
    benchmark::DoNotOptimize(sink);
    state.SetLabel(std::string(nabla_type_name(type)) + (product_mode ? " repacked gemv" : " read ceiling"));
    state.counters["GB/s"] = benchmark::Counter((double) one * state.iterations() / 1e9, benchmark::Counter::kIsRate);
}

// args: kind (0 q4_0 repacked, 1 q4_K repacked, 2 q8_0 plain, 3 OpenBLAS sgemm f32)
void gemm(benchmark::State & state) {
    nabla_cpu_init();
    omp_set_dynamic(0);
    const int kind = (int) state.range(0);
    const int nth = 16;
    const int64_t k = 4096, rows = 4096, cols = 512;
    if (kind == 3) {
        const bench_openblas::sgemm_fn sgemm = bench_openblas::sgemm();
        if (sgemm == nullptr) {
            state.SkipWithError("libopenblas.so.0 with cblas_sgemm not found");
            return;
        }
        bench_openblas::set_threads(nth);
        std::vector<float> w(k * rows), x(k * cols), y(rows * cols);
        std::mt19937 g(7);
        std::uniform_real_distribution<float> ud(-1.0f, 1.0f);
        for (float & v : w)
            v = ud(g);
        for (float & v : x)
            v = ud(g);
        auto run = [&] {
            bench_openblas::product(sgemm, (int) rows, (int) cols, (int) k, w.data(), x.data(), y.data());
        };
        run();
        for (auto _ : state) {
            run();
        }
        benchmark::DoNotOptimize(y.data());
        state.SetLabel("OpenBLAS sgemm f32");
    } else {
        const nabla_type types[] = {NABLA_TYPE_Q4_0, NABLA_TYPE_Q4_K, NABLA_TYPE_Q8_0};
        const nabla_type type = types[kind];
        const bool repacked = kind != 2;
        product p(type, k, rows, cols, repacked, nth);
        p.run(nth);
        for (auto _ : state) {
            p.run(nth);
        }
        state.SetLabel(std::string(nabla_type_name(type)) + (repacked ? " repacked" : " plain"));
    }
    state.counters["GFLOP/s"] =
        benchmark::Counter(2.0 * k * rows * cols * state.iterations() / 1e9, benchmark::Counter::kIsRate);
}

}   // namespace

BENCHMARK(decode)->Apply(decode_args)->MinTime(0.2)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(prompt)->Apply(prompt_args)->MinTime(0.2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(stream)->ArgsProduct({{0, 1, 2}, {0, 1}})->MinTime(0.3)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(gemm)->DenseRange(0, 3)->MinTime(0.3)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
