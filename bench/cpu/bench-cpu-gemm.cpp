// Prompt-sized CPU matrix products: 512 activation rows against 4096 x 4096 and 11008 x 4096
// weights (K = 4096) through the CPU backend on 16 threads, for f32, f16, q8_0, q4_0 (blocked
// GEMM) and q4_K (tiled kernels); GFLOP/s counts 2 * rows * cols * K per product. The plain
// scalar reference of one product row shows what the vector kernels gain.
//
// When OpenBLAS is found at build time, its sgemm runs on the same shapes in the same process with
// its AVX2 kernels forced (OPENBLAS_CORETYPE=Haswell; the program re-executes itself with it set,
// as OpenBLAS reads it when it loads) and 16 threads, as the like-for-like reference.
#include "nabla.h"
#include "nabla-cpu.h"

#include "cpu/vec/nabla-cpu-tables.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#ifdef TARN_BENCH_OPENBLAS
#    include <cblas.h>
extern "C" void openblas_set_num_threads(int num_threads);
#endif

namespace {

constexpr int64_t K         = 4096;
constexpr int64_t N         = 512;
// 16 by default; BENCH_GEMM_THREADS overrides it (to look at per-core speed on a busy machine)
const int N_THREADS = getenv("BENCH_GEMM_THREADS") ? atoi(getenv("BENCH_GEMM_THREADS")) : 16;

void fill_weights(nabla_type t, uint8_t * p, int64_t n, uint64_t seed) {
    std::mt19937_64 g(seed);
    const size_t bytes = nabla_row_size(t, n);
    if (t == NABLA_TYPE_F32 || t == NABLA_TYPE_F16) {
        std::vector<float> pat(1 << 16);
        std::uniform_real_distribution<float> ud(-1.0f, 1.0f);
        for (auto & f : pat) f = ud(g);
        std::vector<uint8_t> enc(nabla_row_size(t, (int64_t) pat.size()));
        if (t == NABLA_TYPE_F32) memcpy(enc.data(), pat.data(), enc.size());
        else nabla_fp32_to_fp16_row(pat.data(), (nabla_fp16_t *) enc.data(), (int64_t) pat.size());
        for (size_t off = 0; off < bytes; off += enc.size()) memcpy(p + off, enc.data(), std::min(bytes - off, enc.size()));
        return;
    }
    for (size_t i = 0; i < bytes; i += 8) {
        const uint64_t v = g();
        memcpy(p + i, &v, std::min<size_t>(8, bytes - i));
    }
    const size_t  bsz  = nabla_type_size(t);
    const int64_t nblk = n / nabla_blck_size(t);
    const nabla_fp16_t h = nabla_fp32_to_fp16(0.01f);
    for (int64_t b = 0; b < nblk; ++b) {
        memcpy(p + b * bsz, &h, 2);
        if (t == NABLA_TYPE_Q4_K) memcpy(p + b * bsz + 2, &h, 2);
    }
}

struct product {
    nabla_context * ctx   = nullptr;
    nabla_cgraph *  graph = nullptr;
    nabla_cplan     plan  = {};
    std::vector<uint8_t> work;

    product(nabla_type t, int64_t m) {
        const size_t mem = nabla_row_size(t, K) * m + (size_t) (K + m) * N * 4 + (64u << 20);
        ctx = nabla_init({ mem, nullptr, false });
        nabla_tensor * w = nabla_new_tensor_2d(ctx, t, K, m);
        nabla_tensor * x = nabla_new_tensor_2d(ctx, NABLA_TYPE_F32, K, N);
        fill_weights(t, (uint8_t *) w->data, K * m, 1);
        std::mt19937 g(2);
        std::uniform_real_distribution<float> ud(-1.0f, 1.0f);
        for (int64_t i = 0; i < K * N; ++i) ((float *) x->data)[i] = ud(g);
        nabla_tensor * out = nabla_mul_mat(ctx, w, x);
        graph = nabla_new_graph(ctx);
        nabla_graph_expand(graph, out);
        plan = nabla_graph_plan(graph, N_THREADS, nullptr);
        work.resize(plan.work_size);
        plan.work_data = work.data();
    }
    ~product() { nabla_free(ctx); }
};

void BM_gemm(benchmark::State & state, nabla_type t, int64_t m) {
    nabla_cpu_init();
    product p(t, m);
    nabla_graph_compute(p.graph, &p.plan);   // warm-up: pages, caches, thread team
    for (auto _ : state) {
        nabla_graph_compute(p.graph, &p.plan);
    }
    state.counters["GFLOP/s"] = benchmark::Counter(2.0 * m * N * K * state.iterations(), benchmark::Counter::kIsRate);
}

// Plain scalar reference: one activation row against the f32 weights (single thread), the
// per-element cost the vector kernels are measured against.
void BM_scalar_row(benchmark::State & state) {
    const int64_t m = 4096;
    std::vector<float> w((size_t) (m * K)), x((size_t) K), y((size_t) m);
    std::mt19937 g(3);
    std::uniform_real_distribution<float> ud(-1.0f, 1.0f);
    for (auto & v : w) v = ud(g);
    for (auto & v : x) v = ud(g);
    for (auto _ : state) {
        for (int64_t i = 0; i < m; ++i) {
            float s = 0.0f;
            for (int64_t l = 0; l < K; ++l) s += w[(size_t) (i * K + l)] * x[(size_t) l];
            y[(size_t) i] = s;
        }
        benchmark::DoNotOptimize(y.data());
    }
    state.counters["GFLOP/s"] = benchmark::Counter(2.0 * m * K * state.iterations(), benchmark::Counter::kIsRate);
}

#ifdef TARN_BENCH_OPENBLAS
void BM_openblas_sgemm(benchmark::State & state, int64_t m) {
    openblas_set_num_threads(N_THREADS);
    std::vector<float> w((size_t) (m * K)), x((size_t) (N * K)), c((size_t) (N * m));
    std::mt19937 g(4);
    std::uniform_real_distribution<float> ud(-1.0f, 1.0f);
    for (auto & v : w) v = ud(g);
    for (auto & v : x) v = ud(g);
    // C (N x m) = X (N x K) * W^T, the weights stored row by row as in the tensor library
    auto run = [&] {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, (int) N, (int) m, (int) K, 1.0f, x.data(), (int) K, w.data(),
                    (int) K, 0.0f, c.data(), (int) m);
    };
    run();
    for (auto _ : state) {
        run();
    }
    state.counters["GFLOP/s"] = benchmark::Counter(2.0 * m * N * K * state.iterations(), benchmark::Counter::kIsRate);
}
#endif

void register_all() {
    const struct { const char * name; nabla_type t; } types[] = {
        { "f32", NABLA_TYPE_F32 }, { "f16", NABLA_TYPE_F16 }, { "q8_0", NABLA_TYPE_Q8_0 },
        { "q4_0", NABLA_TYPE_Q4_0 }, { "q4_K", NABLA_TYPE_Q4_K },
    };
    auto shape = [](int64_t m) {
        return std::to_string(N) + "x" + std::to_string(K) + "_by_" + std::to_string(K) + "x" + std::to_string(m);
    };
    for (int64_t m : { 4096, 11008 }) {
        for (const auto & ty : types) {
            benchmark::RegisterBenchmark(("gemm/" + std::string(ty.name) + "/" + shape(m)).c_str(), BM_gemm, ty.t, m)
                ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
        }
    }
#ifdef TARN_BENCH_OPENBLAS
    // last: once OpenBLAS has started its thread pool, its idle threads keep yielding for a while
    for (int64_t m : { 4096, 11008 }) {
        benchmark::RegisterBenchmark(("openblas_sgemm/" + shape(m)).c_str(), BM_openblas_sgemm, m)
            ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
    }
#endif
    benchmark::RegisterBenchmark("scalar_reference_row/f32/4096x4096", BM_scalar_row)
        ->Unit(benchmark::kMillisecond)->Iterations(3);
}

}  // namespace

int main(int argc, char ** argv) {
#ifdef TARN_BENCH_OPENBLAS
    const char * core = getenv("OPENBLAS_CORETYPE");
    if (core == nullptr || strcmp(core, "Haswell") != 0) {
        setenv("OPENBLAS_CORETYPE", "Haswell", 1);
        // no OpenBLAS thread pool at load time: its spinning threads would take cores from the
        // other benchmarks; the OpenBLAS benchmark asks for its threads itself
        setenv("OPENBLAS_NUM_THREADS", "1", 0);
        execv("/proc/self/exe", argv);   // on failure, go on with whatever kernels OpenBLAS chose
    }
#endif
    benchmark::Initialize(&argc, argv);
    register_all();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
