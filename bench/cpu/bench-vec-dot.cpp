// Dot-product kernels of the CPU backend against plain scalar references, one 4096-element row
// (the weight row and the activation row stay in L1). Reports ns per dot (the time column) and
// the weight bytes read per second; BM_rows the same for the several-rows kernel of matrix-vector
// products, 16 rows per call, BM_gemv for the repacked gemv of the weights CPU_REPACK holds and
// BM_gemm for its GEMM (GFLOP/s). CPU time, single thread: figures that hold on a busy machine.
//
// A kernel's instruction count, which no load changes: one iteration (--benchmark_min_time=0) with
// only the kernel collected, divided by the elements (multiply-adds for BM_gemm) of one call:
//   valgrind --tool=callgrind --toggle-collect='nabla_gemv_q4_0_8x8_q8_0*'
//       build/bench/bench-vec-dot --benchmark_filter='BM_gemv/q4_0$' --benchmark_min_time=0
// (one command line); BM_rows has 16 x 4096 elements a call, BM_gemv 32 x 4096 and BM_gemm
// 32 x 16 x 4096.
#include "nabla.h"
#include "base/nabla-quant-blocks.h"

#include "cpu/vec/nabla-cpu-tables.h"
#include "cpu/quant-dot/nabla-cpu-traits.h"
#include "cpu/gemm/repack.h"
#include "cpu/quant-dot/quant-dot.h"
#include "cpu/vec/vec.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

const int N = 4096;

std::vector<float> random_floats(int n, uint64_t seed) {
    std::mt19937_64 g(seed);
    std::normal_distribution<float> d(0.0f, 1.0f);
    std::vector<float> v(n);
    for (float & f : v)
        f = d(g);
    return v;
}

struct Rows {
    std::vector<uint8_t> w, a;
};

Rows make_rows(nabla_type t) {
    nabla_cpu_init();
    const auto * tr = nabla_get_type_traits_cpu(t);
    Rows r;
    const auto wv = random_floats(N, 1);
    const auto av = random_floats(N, 2);
    r.w.resize(nabla_row_size(t, N));
    r.a.resize(nabla_row_size(tr->vec_dot_type, N));
    if (tr->from_float) {
        tr->from_float(wv.data(), r.w.data(), N);
    } else {
        // grid i-quants have no CPU quantizer: random codes with a sane half scale per block
        std::mt19937_64 g(5);
        for (auto & byte : r.w)
            byte = (uint8_t) g();
        const size_t bsz = nabla_type_size(t);
        for (size_t off = 0; off + bsz <= r.w.size(); off += bsz) {
            if (t == NABLA_TYPE_IQ1_M) {
                r.w[off + 55] = (uint8_t) ((r.w[off + 55] & 0x0F) | 0x20);
            } else {
                const nabla_fp16_t h = nabla_fp32_to_fp16(0.01f);
                memcpy(&r.w[off], &h, 2);
            }
        }
    }
    nabla_get_type_traits_cpu(tr->vec_dot_type)->from_float(av.data(), r.a.data(), N);
    return r;
}

// ---- plain scalar references (one element at a time, same block decoding) ----

float ref_dot_f32(const void * vx, const void * vy) {
    const float * x = (const float *) vx;
    const float * y = (const float *) vy;
    float s = 0.0f;
    for (int i = 0; i < N; ++i)
        s += x[i] * y[i];
    return s;
}

float ref_dot_f16(const void * vx, const void * vy) {
    const nabla_fp16_t * x = (const nabla_fp16_t *) vx;
    const float * y = (const float *) vy;
    float s = 0.0f;
    for (int i = 0; i < N; ++i)
        s += nabla_table_f32_f16[x[i]] * y[i];
    return s;
}

float ref_dot_bf16(const void * vx, const void * vy) {
    const uint16_t * x = (const uint16_t *) vx;
    const uint16_t * y = (const uint16_t *) vy;
    float s = 0.0f;
    for (int i = 0; i < N; ++i) {
        uint32_t a = (uint32_t) x[i] << 16, b = (uint32_t) y[i] << 16;
        float fa, fb;
        memcpy(&fa, &a, 4);
        memcpy(&fb, &b, 4);
        s += fa * fb;
    }
    return s;
}

float ref_dot_q4_0(const void * vx, const void * vy) {
    const block_q4_0 * x = (const block_q4_0 *) vx;
    const block_q8_0 * y = (const block_q8_0 *) vy;
    float s = 0.0f;
    for (int ib = 0; ib < N / 32; ++ib) {
        int sum = 0;
        for (int j = 0; j < 16; ++j) {
            sum += ((x[ib].qs[j] & 15) - 8) * y[ib].qs[j];
            sum += ((x[ib].qs[j] >> 4) - 8) * y[ib].qs[j + 16];
        }
        s += (float) sum * nabla_table_f32_f16[x[ib].d] * nabla_table_f32_f16[y[ib].d];
    }
    return s;
}

float ref_dot_q8_0(const void * vx, const void * vy) {
    const block_q8_0 * x = (const block_q8_0 *) vx;
    const block_q8_0 * y = (const block_q8_0 *) vy;
    float s = 0.0f;
    for (int ib = 0; ib < N / 32; ++ib) {
        int sum = 0;
        for (int j = 0; j < 32; ++j)
            sum += x[ib].qs[j] * y[ib].qs[j];
        s += (float) sum * nabla_table_f32_f16[x[ib].d] * nabla_table_f32_f16[y[ib].d];
    }
    return s;
}

float ref_dot_q4_K(const void * vx, const void * vy) {
    const block_q4_K * x = (const block_q4_K *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    float s = 0.0f;
    for (int i = 0; i < N / 256; ++i) {
        const uint8_t * q = x[i].scales;
        uint8_t sc[8], mn[8];
        for (int t = 0; t < 4; ++t) {
            sc[t] = q[t] & 63;
            mn[t] = q[t + 4] & 63;
        }
        for (int t = 4; t < 8; ++t) {
            sc[t] = (q[t + 4] & 15) | ((q[t - 4] >> 6) << 4);
            mn[t] = (q[t + 4] >> 4) | ((q[t] >> 6) << 4);
        }
        int sumi = 0, summ = 0;
        for (int j = 0; j < 4; ++j) {
            int s0 = 0, s1 = 0;
            for (int k = 0; k < 32; ++k) {
                s0 += (x[i].qs[32 * j + k] & 15) * y[i].qs[64 * j + k];
                s1 += (x[i].qs[32 * j + k] >> 4) * y[i].qs[64 * j + 32 + k];
            }
            sumi += sc[2 * j] * s0 + sc[2 * j + 1] * s1;
        }
        for (int t = 0; t < 8; ++t)
            summ += mn[t] * (y[i].bsums[2 * t] + y[i].bsums[2 * t + 1]);
        s += y[i].d * (nabla_table_f32_f16[x[i].d] * (float) sumi - nabla_table_f32_f16[x[i].dmin] * (float) summ);
    }
    return s;
}

float ref_dot_q6_K(const void * vx, const void * vy) {
    const block_q6_K * x = (const block_q6_K *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    float s = 0.0f;
    for (int i = 0; i < N / 256; ++i) {
        int sumi = 0;
        for (int e = 0; e < 256; ++e) {
            const int h = e / 128, r = (e % 128) / 32, l = e % 32;
            const uint8_t qlb = x[i].ql[64 * h + 32 * (r % 2) + l];
            const int low = r < 2 ? (qlb & 15) : (qlb >> 4);
            const int high = (x[i].qh[32 * h + l] >> (2 * r)) & 3;
            sumi += x[i].scales[e / 16] * (low + 16 * high - 32) * y[i].qs[e];
        }
        s += (float) sumi * nabla_table_f32_f16[x[i].d] * y[i].d;
    }
    return s;
}

void report(benchmark::State & state, nabla_type t) {
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) nabla_row_size(t, N));
}

void BM_kernel(benchmark::State & state, nabla_type t) {
    const Rows r = make_rows(t);
    const auto * tr = nabla_get_type_traits_cpu(t);
    float s = 0.0f;
    for (auto _ : state) {
        tr->vec_dot(N, &s, 0, r.w.data(), 0, r.a.data(), 0, 1);
        benchmark::DoNotOptimize(s);
        benchmark::ClobberMemory();
    }
    report(state, t);
}

// The several-rows kernel of a matrix-vector product: 16 weight rows (a copy of the one row, the
// whole set in L2 at most) against the activation row per call. What a thread computes per second
// with its weights in cache, the headroom over its share of the memory bandwidth.
void BM_rows(benchmark::State & state, nabla_type t) {
    constexpr int kRowsPerCall = 16;
    const Rows r = make_rows(t);
    const auto * tr = nabla_get_type_traits_cpu(t);
    if (tr->vec_dot_rows == nullptr) {
        state.SkipWithError("no several-rows kernel");
        return;
    }
    std::vector<uint8_t> w;
    for (int i = 0; i < kRowsPerCall; ++i) {
        w.insert(w.end(), r.w.begin(), r.w.end());
    }
    float s[kRowsPerCall];
    for (auto _ : state) {
        tr->vec_dot_rows(N, s, w.data(), r.w.size(), r.a.data(), kRowsPerCall);
        benchmark::DoNotOptimize(s);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) w.size());
}

// The repacked gemv of a matrix-vector product on the weights the CPU_REPACK buffer holds by
// default: 32 rows (four 8-row records per block column, as one gemv pass takes them), the copies of
// the one row, against the activation row. Weight bytes per second as for BM_rows.
typedef int (*repack_writer)(struct nabla_tensor * t, int interleave_block, const void * data, size_t data_size);
typedef void (*repack_gemv)(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc);

// kRepackRows copies of the row, written as the repacked records; empty when the writer refuses.
constexpr int kRepackRows = 32;
std::vector<uint8_t> repacked_rows(nabla_type t, const Rows & r, repack_writer write) {
    std::vector<uint8_t> plain;
    for (int i = 0; i < kRepackRows; ++i) {
        plain.insert(plain.end(), r.w.begin(), r.w.end());
    }
    std::vector<uint8_t> recs(plain.size());
    nabla_tensor w;
    memset(&w, 0, sizeof(w));
    w.type = t;
    w.ne[0] = N;
    w.ne[1] = kRepackRows;
    w.ne[2] = w.ne[3] = 1;
    w.nb[0] = nabla_type_size(t);
    w.nb[1] = nabla_row_size(t, N);
    w.nb[2] = w.nb[3] = w.nb[1] * kRepackRows;
    w.data = recs.data();
    if (write(&w, 8, plain.data(), plain.size()) != 0) {
        recs.clear();
    }
    return recs;
}

void BM_gemv(benchmark::State & state, nabla_type t, repack_writer write, repack_gemv gemv) {
    const Rows r = make_rows(t);
    const std::vector<uint8_t> recs = repacked_rows(t, r, write);
    if (recs.empty()) {
        state.SkipWithError("the layout writer refused the shape");
        return;
    }
    float s[kRepackRows];
    for (auto _ : state) {
        gemv(N, s, kRepackRows, recs.data(), r.a.data(), 1, kRepackRows);
        benchmark::DoNotOptimize(s);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) recs.size());
}

// The repacked GEMM of prompt processing with its operands in cache: the 32 rows against 16
// activation rows packed four at a time (what one 16-row step of the kernel takes). GFLOP/s
// counts 2 * 32 * 16 * 4096 per call.
typedef void (*act_packer)(const float * x, void * vy, int64_t k);

void BM_gemm(benchmark::State & state, nabla_type t, repack_writer write, repack_gemv gemm, act_packer pack,
             nabla_type act_type) {
    constexpr int kActRows = 16;
    const Rows r = make_rows(t);
    const std::vector<uint8_t> recs = repacked_rows(t, r, write);
    if (recs.empty()) {
        state.SkipWithError("the layout writer refused the shape");
        return;
    }
    const std::vector<float> x = random_floats(N * kActRows, 3);
    const size_t group = 4 * nabla_row_size(act_type, N);
    std::vector<uint8_t> act(group * (kActRows / 4));
    for (int g = 0; g < kActRows / 4; ++g) {
        pack(x.data() + (size_t) g * 4 * N, act.data() + g * group, N);
    }
    std::vector<float> out((size_t) kActRows * kRepackRows);
    for (auto _ : state) {
        gemm(N, out.data(), kRepackRows, recs.data(), act.data(), kActRows, kRepackRows);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.counters["GFLOP/s"] =
        benchmark::Counter(2.0 * kRepackRows * kActRows * N, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_scalar(benchmark::State & state, nabla_type t, float (*ref)(const void *, const void *)) {
    const Rows r = make_rows(t);
    for (auto _ : state) {
        float s = ref(r.w.data(), r.a.data());
        benchmark::DoNotOptimize(s);
        benchmark::ClobberMemory();
    }
    report(state, t);
}

void BM_quantize_q8_0(benchmark::State & state, bool vectorised) {
    nabla_cpu_init();
    const auto x = random_floats(N, 3);
    std::vector<block_q8_0> y(N / 32);
    for (auto _ : state) {
        if (vectorised) {
            nabla_quantize_row_q8_0(x.data(), y.data(), N);
        } else {
            // plain scalar form of the same rule
            for (int b = 0; b < N / 32; ++b) {
                float amax = 0.0f;
                for (int j = 0; j < 32; ++j)
                    amax = std::max(amax, std::fabs(x[32 * b + j]));
                const float id = amax != 0.0f ? 127.0f / amax : 0.0f;
                y[b].d = nabla_fp32_to_fp16(amax / 127.0f);
                for (int j = 0; j < 32; ++j)
                    y[b].qs[j] = (int8_t) std::nearbyint(x[32 * b + j] * id);
            }
        }
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t) state.iterations() * N * 4);
}

void BM_soft_max(benchmark::State & state, bool vectorised) {
    nabla_cpu_init();
    const auto x = random_floats(N, 4);
    std::vector<float> y(N);
    for (auto _ : state) {
        double sum = 0;
        if (vectorised) {
            sum = nabla_vec_soft_max_f32(N, y.data(), x.data(), 4.0f);
        } else {
            for (int i = 0; i < N; ++i) {
                y[i] = expf(x[i] - 4.0f);
                sum += y[i];
            }
        }
        benchmark::DoNotOptimize(sum);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t) state.iterations() * N * 4);
}

}   // namespace

BENCHMARK_CAPTURE(BM_kernel, f32, NABLA_TYPE_F32);
BENCHMARK_CAPTURE(BM_scalar, f32, NABLA_TYPE_F32, ref_dot_f32);
BENCHMARK_CAPTURE(BM_kernel, f16, NABLA_TYPE_F16);
BENCHMARK_CAPTURE(BM_scalar, f16, NABLA_TYPE_F16, ref_dot_f16);
BENCHMARK_CAPTURE(BM_kernel, bf16, NABLA_TYPE_BF16);
BENCHMARK_CAPTURE(BM_scalar, bf16, NABLA_TYPE_BF16, ref_dot_bf16);
BENCHMARK_CAPTURE(BM_kernel, q4_0, NABLA_TYPE_Q4_0);
BENCHMARK_CAPTURE(BM_scalar, q4_0, NABLA_TYPE_Q4_0, ref_dot_q4_0);
BENCHMARK_CAPTURE(BM_kernel, q8_0, NABLA_TYPE_Q8_0);
BENCHMARK_CAPTURE(BM_scalar, q8_0, NABLA_TYPE_Q8_0, ref_dot_q8_0);
BENCHMARK_CAPTURE(BM_kernel, q4_K, NABLA_TYPE_Q4_K);
BENCHMARK_CAPTURE(BM_scalar, q4_K, NABLA_TYPE_Q4_K, ref_dot_q4_K);
BENCHMARK_CAPTURE(BM_kernel, q6_K, NABLA_TYPE_Q6_K);
BENCHMARK_CAPTURE(BM_scalar, q6_K, NABLA_TYPE_Q6_K, ref_dot_q6_K);
// remaining kernels, vectorised only
BENCHMARK_CAPTURE(BM_kernel, q4_1, NABLA_TYPE_Q4_1);
BENCHMARK_CAPTURE(BM_kernel, q5_0, NABLA_TYPE_Q5_0);
BENCHMARK_CAPTURE(BM_kernel, q5_1, NABLA_TYPE_Q5_1);
BENCHMARK_CAPTURE(BM_kernel, iq4_nl, NABLA_TYPE_IQ4_NL);
BENCHMARK_CAPTURE(BM_kernel, mxfp4, NABLA_TYPE_MXFP4);
BENCHMARK_CAPTURE(BM_kernel, q2_K, NABLA_TYPE_Q2_K);
BENCHMARK_CAPTURE(BM_kernel, q3_K, NABLA_TYPE_Q3_K);
BENCHMARK_CAPTURE(BM_kernel, q5_K, NABLA_TYPE_Q5_K);
BENCHMARK_CAPTURE(BM_kernel, iq4_xs, NABLA_TYPE_IQ4_XS);
BENCHMARK_CAPTURE(BM_kernel, tq1_0, NABLA_TYPE_TQ1_0);
BENCHMARK_CAPTURE(BM_kernel, tq2_0, NABLA_TYPE_TQ2_0);
BENCHMARK_CAPTURE(BM_kernel, iq2_xxs, NABLA_TYPE_IQ2_XXS);
BENCHMARK_CAPTURE(BM_kernel, iq2_xs, NABLA_TYPE_IQ2_XS);
BENCHMARK_CAPTURE(BM_kernel, iq2_s, NABLA_TYPE_IQ2_S);
BENCHMARK_CAPTURE(BM_kernel, iq3_xxs, NABLA_TYPE_IQ3_XXS);
BENCHMARK_CAPTURE(BM_kernel, iq3_s, NABLA_TYPE_IQ3_S);
BENCHMARK_CAPTURE(BM_kernel, iq1_s, NABLA_TYPE_IQ1_S);
BENCHMARK_CAPTURE(BM_kernel, iq1_m, NABLA_TYPE_IQ1_M);
BENCHMARK_CAPTURE(BM_kernel, iq1_xs, NABLA_TYPE_IQ1_XS);
BENCHMARK_CAPTURE(BM_rows, f16, NABLA_TYPE_F16);
BENCHMARK_CAPTURE(BM_rows, q4_0, NABLA_TYPE_Q4_0);
BENCHMARK_CAPTURE(BM_rows, q4_1, NABLA_TYPE_Q4_1);
BENCHMARK_CAPTURE(BM_rows, q5_0, NABLA_TYPE_Q5_0);
BENCHMARK_CAPTURE(BM_rows, q8_0, NABLA_TYPE_Q8_0);
BENCHMARK_CAPTURE(BM_rows, iq4_nl, NABLA_TYPE_IQ4_NL);
BENCHMARK_CAPTURE(BM_rows, q4_K, NABLA_TYPE_Q4_K);
BENCHMARK_CAPTURE(BM_rows, q5_K, NABLA_TYPE_Q5_K);
BENCHMARK_CAPTURE(BM_rows, q6_K, NABLA_TYPE_Q6_K);
BENCHMARK_CAPTURE(BM_rows, iq4_xs, NABLA_TYPE_IQ4_XS);
BENCHMARK_CAPTURE(BM_gemv, q4_0, NABLA_TYPE_Q4_0, repack_q4_0x8, nabla_gemv_q4_0_8x8_q8_0);
BENCHMARK_CAPTURE(BM_gemv, q8_0, NABLA_TYPE_Q8_0, repack_q8_0x8, nabla_gemv_q8_0_8x8_q8_0);
BENCHMARK_CAPTURE(BM_gemv, iq4_nl, NABLA_TYPE_IQ4_NL, repack_iq4_nlx8, nabla_gemv_iq4_nl_8x8_q8_0);
BENCHMARK_CAPTURE(BM_gemv, q4_K, NABLA_TYPE_Q4_K, repack_q4_Kx8, nabla_gemv_q4_K_8x8_q8_K);
BENCHMARK_CAPTURE(BM_gemv, iq4_xs, NABLA_TYPE_IQ4_XS, repack_iq4_xsx8, nabla_gemv_iq4_xs_8x8_q8_K);
BENCHMARK_CAPTURE(BM_gemm, q4_0, NABLA_TYPE_Q4_0, repack_q4_0x8, nabla_gemm_q4_0_8x8_q8_0, nabla_quantize_mat_q8_0_4x8,
                  NABLA_TYPE_Q8_0);
BENCHMARK_CAPTURE(BM_gemm, q8_0, NABLA_TYPE_Q8_0, repack_q8_0x8, nabla_gemm_q8_0_8x8_q8_0, nabla_quantize_mat_q8_0_4x8,
                  NABLA_TYPE_Q8_0);
BENCHMARK_CAPTURE(BM_gemm, iq4_nl, NABLA_TYPE_IQ4_NL, repack_iq4_nlx8, nabla_gemm_iq4_nl_8x8_q8_0,
                  nabla_quantize_mat_q8_0_4x8, NABLA_TYPE_Q8_0);
BENCHMARK_CAPTURE(BM_gemm, q4_K, NABLA_TYPE_Q4_K, repack_q4_Kx8, nabla_gemm_q4_K_8x8_q8_K, nabla_quantize_mat_q8_K_4x8,
                  NABLA_TYPE_Q8_K);
BENCHMARK_CAPTURE(BM_gemm, iq4_xs, NABLA_TYPE_IQ4_XS, repack_iq4_xsx8, nabla_gemm_iq4_xs_8x8_q8_K,
                  nabla_quantize_mat_q8_K_4x8, NABLA_TYPE_Q8_K);
BENCHMARK_CAPTURE(BM_quantize_q8_0, vector, true);
BENCHMARK_CAPTURE(BM_quantize_q8_0, scalar, false);
BENCHMARK_CAPTURE(BM_soft_max, vector, true);
BENCHMARK_CAPTURE(BM_soft_max, scalar, false);

BENCHMARK_MAIN();
