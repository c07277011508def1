// Half and bfloat row converters of the tensor core against the plain one-value-at-a-time rule.
// A 16384-element row stays in L1/L2; reports elements per second.
#include "nabla.h"
#include "base/nabla-impl.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

// Sizes the buffers, is the length passed to the converters and scales the reported rate, so one
// change here keeps all three in step. A row is 64 KiB as floats and 32 KiB as 16-bit values.
const int N = 16384;

// The seed fixes the sequence, so the row and scalar variants of a conversion, which pass the same
// seed, work on identical values. A deviation of 100 keeps the values far below 65504, the largest
// finite half, so the overflow path is practically never measured.
std::vector<float> random_floats(uint64_t seed) {
    std::mt19937_64 g(seed);
    std::normal_distribution<float> d(0.0f, 100.0f);
    std::vector<float> v(N);
    for (float & f : v) f = d(g);
    return v;
}

template <typename T, typename F>
void run(benchmark::State & state, F fn) {
    for (auto _ : state) {
        fn();
        // Makes the compiler assume that memory is read and written here, so stores of one pass
        // cannot be merged with those of the next.
        benchmark::ClobberMemory();
    }
    // Each pass converts a whole row: 1000 iterations count as 16,384,000 items.
    state.SetItemsProcessed(state.iterations() * N);
}

// Scalar references: the single-value rule in a loop the compiler must not vectorise.
__attribute__((optimize("no-tree-vectorize")))
void scalar_fp32_to_fp16(const float * x, nabla_fp16_t * y, int n) {
    for (int i = 0; i < n; i++) y[i] = nabla_compute_fp32_to_fp16(x[i]);
}
__attribute__((optimize("no-tree-vectorize")))
void scalar_fp16_to_fp32(const nabla_fp16_t * x, float * y, int n) {
    for (int i = 0; i < n; i++) y[i] = nabla_compute_fp16_to_fp32(x[i]);
}
__attribute__((optimize("no-tree-vectorize")))
void scalar_fp32_to_bf16(const float * x, nabla_bf16_t * y, int n) {
    for (int i = 0; i < n; i++) y[i] = nabla_compute_fp32_to_bf16(x[i]);
}

void BM_fp32_to_fp16_row(benchmark::State & s) {
    const auto x = random_floats(1);
    std::vector<nabla_fp16_t> y(N);
    run<nabla_fp16_t>(s, [&] { nabla_fp32_to_fp16_row(x.data(), y.data(), N); });
}
void BM_fp32_to_fp16_scalar(benchmark::State & s) {
    const auto x = random_floats(1);
    std::vector<nabla_fp16_t> y(N);
    run<nabla_fp16_t>(s, [&] { scalar_fp32_to_fp16(x.data(), y.data(), N); });
}
void BM_fp16_to_fp32_row(benchmark::State & s) {
    const auto x = random_floats(2);
    std::vector<nabla_fp16_t> h(N);
    // The half input is prepared once, outside the timed loop, so only the widening back to float
    // is measured.
    nabla_fp32_to_fp16_row(x.data(), h.data(), N);
    std::vector<float> y(N);
    run<float>(s, [&] { nabla_fp16_to_fp32_row(h.data(), y.data(), N); });
}
void BM_fp16_to_fp32_scalar(benchmark::State & s) {
    const auto x = random_floats(2);
    std::vector<nabla_fp16_t> h(N);
    // Uses the row converter here too, with the same seed, so both decoders read the same halves.
    nabla_fp32_to_fp16_row(x.data(), h.data(), N);
    std::vector<float> y(N);
    run<float>(s, [&] { scalar_fp16_to_fp32(h.data(), y.data(), N); });
}
void BM_fp32_to_bf16_row(benchmark::State & s) {
    const auto x = random_floats(3);
    std::vector<nabla_bf16_t> y(N);
    run<nabla_bf16_t>(s, [&] { nabla_fp32_to_bf16_row(x.data(), y.data(), N); });
}
void BM_fp32_to_bf16_scalar(benchmark::State & s) {
    const auto x = random_floats(3);
    std::vector<nabla_bf16_t> y(N);
    run<nabla_bf16_t>(s, [&] { scalar_fp32_to_bf16(x.data(), y.data(), N); });
}

} // namespace

BENCHMARK(BM_fp32_to_fp16_row);
BENCHMARK(BM_fp32_to_fp16_scalar);
BENCHMARK(BM_fp16_to_fp32_row);
BENCHMARK(BM_fp16_to_fp32_scalar);
BENCHMARK(BM_fp32_to_bf16_row);
BENCHMARK(BM_fp32_to_bf16_scalar);

BENCHMARK_MAIN();
