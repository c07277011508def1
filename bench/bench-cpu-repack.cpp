// Repacked weights against the plain CPU matrix product, for the four weight types this target
// repacks (q4_0, q4_K, iq4_nl, mxfp4):
//  - decode: one activation column against a 4096 x 4096 weight;
//  - prompt: 32 and 512 columns against a 2048 x 2048 weight;
// at 1 and 16 threads. Both paths run on the same OpenMP team with the same per-thread compute
// parameters; the plain one through the op dispatch (its driver and dot kernels), the repacked one
// through the weight's repack traits. Figures: GFLOP/s (2 * rows * K * columns per product).
// Run by hand, e.g.: bench-cpu-repack --benchmark_filter=decode
#include "nabla.h"
#include "nabla-backend.h"
#include "nabla-cpu.h"

#include "cpu/gemm/repack.h"
#include "cpu/vec/nabla-cpu-tables.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <cstring>
#include <random>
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
            case NABLA_TYPE_Q4_K: memcpy(blk, &small, 2); memcpy(blk + 2, &small, 2); break;
            case NABLA_TYPE_MXFP4: blk[0] = 120; break;
            default: memcpy(blk, &small, 2); break;
        }
    }
}

struct product {
    nabla_context * ctx = nullptr;
    nabla_backend_buffer_t buf = nullptr;
    nabla_tensor * node = nullptr;   // on the repacked weight, or the plain one
    nabla::cpu::tensor_traits * traits = nullptr;
    std::vector<uint8_t> work;
    nabla_threadpool * tp = nullptr;

    product(nabla_type type, int64_t k, int64_t rows, int64_t cols, bool repacked, int nth) {
        nabla_init_params ip = { (size_t) 16 << 20, nullptr, true };
        ctx = nabla_init(ip);
        nabla_tensor * w = nabla_new_tensor_2d(ctx, type, k, rows);
        nabla_tensor * x = nabla_new_tensor_2d(ctx, NABLA_TYPE_F32, k, cols);
        node = nabla_mul_mat(ctx, w, x);
        std::vector<uint8_t> wq(nabla_nbytes(w));
        fill_weights(type, wq.data(), rows, k, 42);
        x->data = nabla_aligned_malloc(nabla_nbytes(x));
        std::mt19937 g(7);
        std::uniform_real_distribution<float> ud(-1.0f, 1.0f);
        for (int64_t i = 0; i < nabla_nelements(x); ++i) ((float *) x->data)[i] = ud(g);
        node->data = nabla_aligned_malloc(nabla_nbytes(node));
        size_t ws = 0;
        if (repacked) {
            buf = nabla_backend_buft_alloc_buffer(nabla_repack_buffer_type(), nabla_nbytes(w));
            nabla_backend_tensor_alloc(buf, w, nabla_backend_buffer_get_base(buf));
            nabla_backend_tensor_set(w, wq.data(), 0, wq.size());
            traits = (nabla::cpu::tensor_traits *) w->extra;
            traits->work_size(nth, node, ws);
        } else {
            w->data = nabla_aligned_malloc(wq.size());
            memcpy(w->data, wq.data(), wq.size());
            nabla_cgraph * gf = nabla_new_graph(ctx);
            nabla_graph_expand(gf, node);
            ws = nabla_graph_plan(gf, nth, nullptr).work_size;
        }
        work.resize(ws + 64);
        nabla_threadpool_params tpp = nabla_threadpool_params_default(nth);
        tp = nabla_threadpool_new(&tpp);
        tp->n_threads_cur = nth;
    }

    void run(int nth) {
#pragma omp parallel num_threads(nth)
        {
            nabla_compute_params p = { omp_get_thread_num(), nth, work.size(), work.data(), tp, false };
            if (traits != nullptr) {
                traits->compute_forward(&p, node);
            } else {
                nabla_compute_forward(&p, node);
            }
        }
    }
};

const nabla_type kTypes[] = { NABLA_TYPE_Q4_0, NABLA_TYPE_Q4_K, NABLA_TYPE_IQ4_NL, NABLA_TYPE_MXFP4 };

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
    state.counters["GFLOP/s"] = benchmark::Counter(2.0 * k * rows * cols * state.iterations() / 1e9, benchmark::Counter::kIsRate);
}

void decode(benchmark::State & state) { BM_repack_mul_mat(state, 4096, 4096); }
void prompt(benchmark::State & state) { BM_repack_mul_mat(state, 2048, 2048); }

void decode_args(benchmark::internal::Benchmark * b) {
    for (int t = 0; t < 4; ++t) for (int nth : { 1, 16 }) for (int r : { 0, 1 }) b->Args({ t, 1, nth, r });
}

void prompt_args(benchmark::internal::Benchmark * b) {
    for (int t = 0; t < 4; ++t) for (int cols : { 32, 512 }) for (int nth : { 1, 16 }) for (int r : { 0, 1 }) b->Args({ t, cols, nth, r });
}

}  // namespace

BENCHMARK(decode)->Apply(decode_args)->MinTime(0.2)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(prompt)->Apply(prompt_args)->MinTime(0.2)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
