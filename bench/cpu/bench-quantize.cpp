// Quantization and dequantization throughput per type on one thread, in MB/s of float input
// (quantize) or float output (dequantize).

#include "quant/nabla-quants.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

// Must stay a multiple of every block length used below (1, 32, 64, 128 and 256), because the
// block count kRow / qk is an integer division and the decoders handle whole blocks only. At 4096
// that gives 128 blocks of 32 or 16 blocks of 256.
constexpr int64_t kRow = 4096;

// The fixed seed gives every benchmark the same row, so differences between types do not come from
// the data.
std::vector<float> gaussian_row() {
    std::mt19937 g(1);
    std::normal_distribution<float> d(0.0f, 1.0f);
    std::vector<float> x(kRow);
    for (auto & v : x) v = d(g);
    return x;
}

// qk is the number of elements in a block and bytes its encoded size. Together they size the
// output, so a wrong pair makes q write past the buffer or leaves part of it unused. For q4_0,
// 4096 / 32 * 18 = 2304 bytes.
void quantize(benchmark::State & state, nabla_from_float_t q, int qk, size_t bytes) {
    const auto x = gaussian_row();
    std::vector<uint8_t> y((size_t) (kRow / qk) * bytes);
    for (auto _ : state) {
        q(x.data(), y.data(), kRow);
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
    // Counts the float side, 16384 bytes per pass, whatever the encoded size, so that rates of
    // different types compare directly.
    state.SetBytesProcessed(state.iterations() * kRow * (int64_t) sizeof(float));
}

void quantize_impl(benchmark::State & state, void (*q)(const float *, void *, int64_t, const float *), int qk,
                   size_t bytes) {
    const auto x = gaussian_row();
    std::vector<float> qw(kRow, 1.0f);
    // Uneven weights keep the weighted search from seeing a uniform row. As 7 shares no factor
    // with the block lengths, the heavy positions shift between blocks: offsets 0, 7, 14, 21 and
    // 28 in the first block of 32, then 3, 10, 17, 24 and 31 in the next.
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
    // Encodes once before the loop, so q costs nothing in the result and d, a library or a scalar
    // decoder, reads the same blocks on every pass.
    q(x.data(), y.data(), kRow);
    std::vector<float> out(kRow);
    for (auto _ : state) {
        d(y.data(), out.data(), kRow);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kRow * (int64_t) sizeof(float));
}

// Plain scalar decoders (one element at a time, from the block layout) for comparison with the
// vectorised library decoders.
float h2f(uint16_t h) { return nabla_fp16_to_fp32(h); }

void scalar_q4_0(const void * vx, float * y, int64_t k) {
    const block_q4_0 * x = (const block_q4_0 *) vx;
    for (int64_t i = 0; i < k / 32; ++i) {
        const float d = h2f(x[i].d);
        for (int e = 0; e < 32; ++e) {
            const uint8_t b = x[i].qs[e % 16];
            // Byte e % 16 holds element e in its low nibble and element e + 16 in its high one;
            // subtracting 8 centres the code. Byte 0x3A gives 10 - 8 = 2 for the first and 3 - 8 =
            // -5 for the second.
            y[32 * i + e] = (float) ((e < 16 ? (b & 15) : (b >> 4)) - 8) * d;
        }
    }
}

void scalar_q8_0(const void * vx, float * y, int64_t k) {
    const block_q8_0 * x = (const block_q8_0 *) vx;
    for (int64_t i = 0; i < k / 32; ++i) {
        const float d = h2f(x[i].d);
        for (int e = 0; e < 32; ++e) y[32 * i + e] = (float) x[i].qs[e] * d;
    }
}

void scalar_q4_K(const void * vx, float * y, int64_t k) {
    const block_q4_K * x = (const block_q4_K *) vx;
    for (int64_t i = 0; i < k / 256; ++i) {
        const float d = h2f(x[i].d), dmin = h2f(x[i].dmin);
        for (int e = 0; e < 256; ++e) {
            // A block has eight sub-blocks of 32, stored in pairs that share 32 bytes: c is the
            // pair, l the byte within it and j the sub-block. Element 100 gives c = 1, l = 4 and j
            // = 3, so its code is the high nibble of qs[36].
            const int c = e / 64, l = e % 32, j = (e % 64 < 32) ? 2 * c : 2 * c + 1;
            const uint8_t * s = x[i].scales;
            // Six-bit scales and minimums are packed into 12 bytes. Sub-blocks 0 to 3 use the low
            // six bits of bytes 0 to 3 (scales) and 4 to 7 (minimums). The later ones take four
            // bits from bytes 8 to 11 and their top two from the spare bits of the earlier bytes.
            // For j = 5, s[9] = 0x2B and s[1] = 0xC0 give 11 + (3 << 4) = 59.
            const int sc = j < 4 ? (s[j] & 63) : ((s[j + 4] & 15) | ((s[j - 4] >> 6) << 4));
            const int mn = j < 4 ? (s[j + 4] & 63) : ((s[j + 4] >> 4) | ((s[j] >> 6) << 4));
            const uint8_t q = x[i].qs[32 * c + l];
            const int code = (e % 64 < 32) ? (q & 15) : (q >> 4);
            // Codes are unsigned, so the minimum is stored as a magnitude and subtracted to reach
            // negative values.
            y[256 * i + e] = (float) code * (d * (float) sc) - dmin * (float) mn;
        }
    }
}

void scalar_q6_K(const void * vx, float * y, int64_t k) {
    const block_q6_K * x = (const block_q6_K *) vx;
    for (int64_t i = 0; i < k / 256; ++i) {
        const float d = h2f(x[i].d);
        for (int e = 0; e < 256; ++e) {
            // h is the half of the block, r the run of 32 within that half and l the position in
            // the run. Element 200 gives h = 1, r = 2 and l = 8.
            const int h = e / 128, r = (e % 128) / 32, l = e % 32;
            const uint8_t qlb = x[i].ql[64 * h + (r & 1) * 32 + l];
            // The low four bits come from ql, where runs 0 and 2 share bytes, as do 1 and 3; the
            // upper two come from qh, where one byte serves all four runs. Element 200 reads the
            // high nibble of ql[72] and bits 4 and 5 of qh[40].
            const int code = (r < 2 ? (qlb & 15) : (qlb >> 4)) | (((x[i].qh[32 * h + l] >> (2 * r)) & 3) << 4);
            // Codes 0 to 63 become -32 to 31, and each 16 elements have their own scale.
            y[256 * i + e] = ((float) x[i].scales[e / 16] * d) * (float) (code - 32);
        }
    }
}

void scalar_iq4_nl(const void * vx, float * y, int64_t k) {
    const block_iq4_nl * x = (const block_iq4_nl *) vx;
    for (int64_t i = 0; i < k / 32; ++i) {
        const float d = h2f(x[i].d);
        for (int e = 0; e < 32; ++e) {
            const uint8_t b = x[i].qs[e % 16];
            // The nibble is an index into a table of levels, not a number, so no offset of 8 is
            // subtracted as in scalar_q4_0.
            y[32 * i + e] = (float) kvalues_iq4nl[e < 16 ? (b & 15) : (b >> 4)] * d;
        }
    }
}

void scalar_iq2_xxs(const void * vx, float * y, int64_t k) {
    const block_iq2_xxs * x = (const block_iq2_xxs *) vx;
    for (int64_t i = 0; i < k / 256; ++i) {
        const float d = h2f(x[i].d);
        const uint8_t * qs = (const uint8_t *) x[i].qs;
        for (int e = 0; e < 256; ++e) {
            // Each 32 elements take 8 bytes: four grid indices, then a 32-bit word with four 7-bit
            // sign indices and a 4-bit scale on top. Element 77 gives ib = 2, l = 1 and j = 5:
            // grid index qs[17], byte 5 of that entry, and the word at bytes 20 to 23.
            const int ib = e / 32, l = (e % 32) / 8, j = e % 8;
            uint32_t w;
            memcpy(&w, qs + 8 * ib + 4, 4);
            // The scale field counts in steps with a half added: a field of 6 gives 6.5 * 0.25 * d
            // = 1.625 * d.
            const float v = (float) (uint8_t) (iq2xxs_grid[qs[8 * ib + l]] >> (8 * j)) * (((float) (w >> 28) + 0.5f) * d * 0.25f);
            y[256 * i + e] = (ksigns_iq2xs[(w >> (7 * l)) & 127] >> j) & 1 ? -v : v;
        }
    }
}

// Builds the function names from the type, so both must exist under this pattern. The last line
// has no semicolon; the use supplies it.
#define REF(type, qk, bytes)                                                                          \
    BENCHMARK_CAPTURE(quantize, type, nabla_quantize_row_##type##_ref, qk, bytes);                     \
    BENCHMARK_CAPTURE(dequantize, type, nabla_quantize_row_##type##_ref, nabla_dequantize_row_##type, qk, bytes)

// The last two arguments are written by hand and must match the block struct: here 32 nibbles take
// 16 bytes and the half scale 2, which makes 18.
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
// Registered directly because REF would also need a dequantize function of the same name.
BENCHMARK_CAPTURE(quantize, q8_1, nabla_quantize_row_q8_1_ref, 32, 36);
BENCHMARK_CAPTURE(quantize, q8_K, nabla_quantize_row_q8_K_ref, 256, 292);

// Same encoder and sizes as the REF entry, so only the decoder differs from dequantize/q4_0.
BENCHMARK_CAPTURE(dequantize, q4_0_scalar, nabla_quantize_row_q4_0_ref, scalar_q4_0, 32, 18);
BENCHMARK_CAPTURE(dequantize, q8_0_scalar, nabla_quantize_row_q8_0_ref, scalar_q8_0, 32, 34);
BENCHMARK_CAPTURE(dequantize, q4_K_scalar, nabla_quantize_row_q4_K_ref, scalar_q4_K, 256, 144);
BENCHMARK_CAPTURE(dequantize, q6_K_scalar, nabla_quantize_row_q6_K_ref, scalar_q6_K, 256, 210);
BENCHMARK_CAPTURE(dequantize, iq4_nl_scalar, nabla_quantize_row_iq4_nl_ref, scalar_iq4_nl, 32, 18);

// iq2_xxs needs importance values and its grid: quantize through the driver once
void dequantize_iq2_xxs(benchmark::State & state, nabla_to_float_t d) {
    const auto x = gaussian_row();
    std::vector<float> qw(kRow, 1.0f);
    std::vector<uint8_t> y((kRow / 256) * sizeof(block_iq2_xxs));
    nabla_quantize_chunk(NABLA_TYPE_IQ2_XXS, x.data(), y.data(), 0, 1, kRow, qw.data());
    std::vector<float> out(kRow);
    for (auto _ : state) {
        d(y.data(), out.data(), kRow);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kRow * (int64_t) sizeof(float));
}
BENCHMARK_CAPTURE(dequantize_iq2_xxs, lib, nabla_dequantize_row_iq2_xxs);
BENCHMARK_CAPTURE(dequantize_iq2_xxs, scalar, scalar_iq2_xxs);

BENCHMARK_CAPTURE(quantize_impl, q4_0, nabla_quantize_row_q4_0_impl, 32, 18);
BENCHMARK_CAPTURE(quantize_impl, q4_1, nabla_quantize_row_q4_1_impl, 32, 20);
BENCHMARK_CAPTURE(quantize_impl, q5_0, nabla_quantize_row_q5_0_impl, 32, 22);
BENCHMARK_CAPTURE(quantize_impl, q5_1, nabla_quantize_row_q5_1_impl, 32, 24);
BENCHMARK_CAPTURE(quantize_impl, q2_K, nabla_quantize_row_q2_K_impl, 256, 84);
BENCHMARK_CAPTURE(quantize_impl, q3_K, nabla_quantize_row_q3_K_impl, 256, 110);
BENCHMARK_CAPTURE(quantize_impl, q4_K, nabla_quantize_row_q4_K_impl, 256, 144);
BENCHMARK_CAPTURE(quantize_impl, q5_K, nabla_quantize_row_q5_K_impl, 256, 176);
BENCHMARK_CAPTURE(quantize_impl, q6_K, nabla_quantize_row_q6_K_impl, 256, 210);

// grid-search types through the driver (grids built before timing)
void quantize_chunk(benchmark::State & state, nabla_type type) {
    const auto x = gaussian_row();
    std::vector<float> qw(kRow, 1.0f);
    std::vector<uint8_t> y(nabla_row_size(type, kRow));
    // An untimed first run of the same conversion keeps one-time setup out of the loop.
    nabla_quantize_chunk(type, x.data(), y.data(), 0, 1, kRow, qw.data());
    for (auto _ : state) {
        nabla_quantize_chunk(type, x.data(), y.data(), 0, 1, kRow, qw.data());
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kRow * (int64_t) sizeof(float));
}
BENCHMARK_CAPTURE(quantize_chunk, iq2_xxs, NABLA_TYPE_IQ2_XXS);
BENCHMARK_CAPTURE(quantize_chunk, iq2_xs, NABLA_TYPE_IQ2_XS);
BENCHMARK_CAPTURE(quantize_chunk, iq2_s, NABLA_TYPE_IQ2_S);
BENCHMARK_CAPTURE(quantize_chunk, iq3_xxs, NABLA_TYPE_IQ3_XXS);
BENCHMARK_CAPTURE(quantize_chunk, iq3_s, NABLA_TYPE_IQ3_S);
BENCHMARK_CAPTURE(quantize_chunk, iq1_s, NABLA_TYPE_IQ1_S);
BENCHMARK_CAPTURE(quantize_chunk, iq1_m, NABLA_TYPE_IQ1_M);
BENCHMARK_CAPTURE(quantize_chunk, iq1_xs, NABLA_TYPE_IQ1_XS);
BENCHMARK_CAPTURE(quantize_chunk, iq1_xxxs, NABLA_TYPE_IQ1_XXXS);
BENCHMARK_CAPTURE(quantize_chunk, iq4_nl, NABLA_TYPE_IQ4_NL);

}  // namespace

BENCHMARK_MAIN();
