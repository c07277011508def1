// Quantization and dequantization throughput per type on one thread, in MB/s of float input
// (quantize) or float output (dequantize).

#include "nabla-quants.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

// Times row converters on a fixed row of floats. Each benchmark builds its input and buffers
// before the timed loop, so the loop holds just the conversion call and the barriers that keep its
// writes from being optimized away. The registrations at the end pair each converter with its
// values per block and bytes per block, from which the buffers are sized. The row length must stay
// a multiple of every block length used, the largest being 256.
constexpr int64_t kRow = 4096;

// The fixed seed gives every benchmark the same input row.
std::vector<float> gaussian_row() {
    std::mt19937 g(1);
    std::normal_distribution<float> d(0.0f, 1.0f);
    std::vector<float> x(kRow);
    for (auto & v : x) v = d(g);
    return x;
}

void quantize(benchmark::State & state, nabla_from_float_t q, int qk, size_t bytes) {
    const auto x = gaussian_row();
    // Whole blocks times block size: for q4_0, 4096 / 32 = 128 blocks of 18 bytes, 2304 bytes.
    std::vector<uint8_t> y((size_t) (kRow / qk) * bytes);
    for (auto _ : state) {
        q(x.data(), y.data(), kRow);
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
    // Counts the float side, 16384 bytes per iteration, so types of different packed size compare
    // directly.
    state.SetBytesProcessed(state.iterations() * kRow * (int64_t) sizeof(float));
}

void quantize_impl(benchmark::State & state, void (*q)(const float *, void *, int64_t, const float *), int qk,
                   size_t bytes) {
    const auto x = gaussian_row();
    std::vector<float> qw(kRow, 1.0f);
    // Since 7 shares no factor with the power-of-two block lengths, the heavy weights shift
    // between blocks: offsets 0, 7, 14, 21, 28 in the first block of 32, then 3, 10, 17, 24, 31.
    for (int64_t i = 0; i < kRow; i += 7) qw[i] = 20.0f;
    std::vector<uint8_t> y((size_t) (kRow / qk) * bytes);
    for (auto _ : state) {
        q(x.data(), y.data(), kRow, qw.data());
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kRow * (int64_t) sizeof(float));
}

void dequantize(benchmark::State & state, nabla_from_float_t q, nabla_to_float_t d, int qk, size_t bytes) {
    const auto x = gaussian_row();
    std::vector<uint8_t> y((size_t) (kRow / qk) * bytes);
    // Encoded once outside the loop, so that decoding alone is timed.
    q(x.data(), y.data(), kRow);
    std::vector<float> out(kRow);
    for (auto _ : state) {
        d(y.data(), out.data(), kRow);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kRow * (int64_t) sizeof(float));
}

// Pastes the type into both function names and uses it as the case name; the caller supplies the
// final semicolon.
#define REF(type, qk, bytes)                                                                          \
    BENCHMARK_CAPTURE(quantize, type, nabla_quantize_row_##type##_ref, qk, bytes);                     \
    BENCHMARK_CAPTURE(dequantize, type, nabla_quantize_row_##type##_ref, nabla_dequantize_row_##type, qk, bytes)

REF(q4_0, 32, 18);
REF(q4_1, 32, 20);
REF(q5_0, 32, 22);
REF(q5_1, 32, 24);
REF(q8_0, 32, 34);
REF(q2_K, 256, 84);
REF(q3_K, 256, 110);
REF(q4_K, 256, 144);
REF(q5_K, 256, 176);
REF(q6_K, 256, 210);
REF(iq4_nl, 32, 18);
REF(iq4_xs, 256, 136);
REF(tq1_0, 256, 54);
REF(tq2_0, 256, 66);
REF(mxfp4, 32, 17);
REF(nvfp4, 64, 36);
REF(mxfp8, 32, 33);
REF(q1_0, 128, 18);
REF(q2_0, 64, 18);
REF(f8_e4m3, 1, 1);
BENCHMARK_CAPTURE(quantize, q8_1, nabla_quantize_row_q8_1_ref, 32, 36);
BENCHMARK_CAPTURE(quantize, q8_K, nabla_quantize_row_q8_K_ref, 256, 292);

BENCHMARK_CAPTURE(quantize_impl, q4_0, nabla_quantize_row_q4_0_impl, 32, 18);
BENCHMARK_CAPTURE(quantize_impl, q4_1, nabla_quantize_row_q4_1_impl, 32, 20);
BENCHMARK_CAPTURE(quantize_impl, q5_0, nabla_quantize_row_q5_0_impl, 32, 22);
BENCHMARK_CAPTURE(quantize_impl, q5_1, nabla_quantize_row_q5_1_impl, 32, 24);
BENCHMARK_CAPTURE(quantize_impl, q2_K, nabla_quantize_row_q2_K_impl, 256, 84);
BENCHMARK_CAPTURE(quantize_impl, q3_K, nabla_quantize_row_q3_K_impl, 256, 110);
BENCHMARK_CAPTURE(quantize_impl, q4_K, nabla_quantize_row_q4_K_impl, 256, 144);
BENCHMARK_CAPTURE(quantize_impl, q5_K, nabla_quantize_row_q5_K_impl, 256, 176);
BENCHMARK_CAPTURE(quantize_impl, q6_K, nabla_quantize_row_q6_K_impl, 256, 210);

}  // namespace

BENCHMARK_MAIN();
