// The q4_K, q5_K, q6_K and iq4_xs dot kernels on the rows that stress their integer arithmetic:
// extreme 6-bit scales and mins, every code at its largest or smallest value, all high bits set,
// activations at full magnitude (and -128, which a q8_K row may hold although the quantizer never
// writes it), over rows of one and of 64 super-blocks. Byte-pair sums of the 16-bit multiply-add
// saturate silently, so such a row would show as a wrong result: each is checked against the
// tensor core's dequantizer and a dot product in double, through the one-row and the several-rows
// kernel.
#include "nabla.h"
#include "base/nabla-quant-blocks.h"
#include "quant/nabla-quants.h"
#include "test-support.h"

#include "cpu/vec/nabla-cpu-tables.h"
#include "cpu/quant-dot/nabla-cpu-traits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

struct CpuInit : ::testing::Environment {
    void SetUp() override { nabla_cpu_init(); }
};
const auto * g_env = ::testing::AddGlobalTestEnvironment(new CpuInit);

// Fills block ib of a row; g gives the random bytes of the cases that want some.
using block_fill = std::function<void(uint8_t * blk, int ib, std::mt19937_64 & g)>;

struct weight_case {
    const char * name;
    nabla_type type;
    block_fill fill;
};

void random_bytes(uint8_t * p, size_t n, std::mt19937_64 & g) {
    for (size_t i = 0; i < n; ++i)
        p[i] = (uint8_t) g();
}

// q4_K / q5_K: every scale and min 63 (all 12 scale bytes 0xFF) unless mins_zero, then only the
// scales are 63 and the mins 0.
template <typename B> void set_k_scales(B & b, bool mins_zero) {
    memset(b.scales, 0xFF, sizeof(b.scales));
    if (mins_zero) {
        // mins 0..3 in bytes 4..7 (bits 0-5), mins 4..7 in the high nibbles of bytes 8..11 and
        // bits 6-7 of bytes 4..7
        for (int t = 4; t < 8; ++t)
            b.scales[t] = 0;
        for (int t = 8; t < 12; ++t)
            b.scales[t] = 0x0F;
    }
}

template <typename B> B & as(uint8_t * p) { return *(B *) p; }

const std::vector<weight_case> & cases() {
    static const std::vector<weight_case> c = {
        {"q4_K scales and mins 63, codes 15", NABLA_TYPE_Q4_K,
         [](uint8_t * p, int, std::mt19937_64 &) {
             auto & b = as<block_q4_K>(p);
             b.d = nabla_fp32_to_fp16(0.5f);
             b.dmin = nabla_fp32_to_fp16(0.25f);
             set_k_scales(b, false);
             memset(b.qs, 0xFF, sizeof(b.qs));
         }},
        {"q4_K scales and mins 63, codes 0", NABLA_TYPE_Q4_K,
         [](uint8_t * p, int, std::mt19937_64 &) {
             auto & b = as<block_q4_K>(p);
             b.d = nabla_fp32_to_fp16(0.5f);
             b.dmin = nabla_fp32_to_fp16(0.25f);
             set_k_scales(b, false);
             memset(b.qs, 0, sizeof(b.qs));
         }},
        {"q4_K scales 63, mins 0, codes 15", NABLA_TYPE_Q4_K,
         [](uint8_t * p, int, std::mt19937_64 &) {
             auto & b = as<block_q4_K>(p);
             b.d = nabla_fp32_to_fp16(1.0f);
             b.dmin = nabla_fp32_to_fp16(1.0f);
             set_k_scales(b, true);
             memset(b.qs, 0xFF, sizeof(b.qs));
         }},
        {"q4_K scales and mins 63, random codes", NABLA_TYPE_Q4_K,
         [](uint8_t * p, int, std::mt19937_64 & g) {
             auto & b = as<block_q4_K>(p);
             b.d = nabla_fp32_to_fp16(0.5f);
             b.dmin = nabla_fp32_to_fp16(-0.75f);
             set_k_scales(b, false);
             random_bytes(b.qs, sizeof(b.qs), g);
         }},
        {"q5_K high bits set, codes 31, scales and mins 63", NABLA_TYPE_Q5_K,
         [](uint8_t * p, int, std::mt19937_64 &) {
             auto & b = as<block_q5_K>(p);
             b.d = nabla_fp32_to_fp16(0.5f);
             b.dmin = nabla_fp32_to_fp16(0.25f);
             set_k_scales(b, false);
             memset(b.qh, 0xFF, sizeof(b.qh));
             memset(b.qs, 0xFF, sizeof(b.qs));
         }},
        {"q5_K high bits set, codes 16, scales 63, mins 0", NABLA_TYPE_Q5_K,
         [](uint8_t * p, int, std::mt19937_64 &) {
             auto & b = as<block_q5_K>(p);
             b.d = nabla_fp32_to_fp16(1.0f);
             b.dmin = nabla_fp32_to_fp16(1.0f);
             set_k_scales(b, true);
             memset(b.qh, 0xFF, sizeof(b.qh));
             memset(b.qs, 0, sizeof(b.qs));
         }},
        {"q5_K random high bits and codes, scales and mins 63", NABLA_TYPE_Q5_K,
         [](uint8_t * p, int, std::mt19937_64 & g) {
             auto & b = as<block_q5_K>(p);
             b.d = nabla_fp32_to_fp16(0.5f);
             b.dmin = nabla_fp32_to_fp16(0.5f);
             set_k_scales(b, false);
             random_bytes(b.qh, sizeof(b.qh), g);
             random_bytes(b.qs, sizeof(b.qs), g);
         }},
        {"q6_K codes +31, scales 127", NABLA_TYPE_Q6_K,
         [](uint8_t * p, int, std::mt19937_64 &) {
             auto & b = as<block_q6_K>(p);
             b.d = nabla_fp32_to_fp16(0.5f);
             memset(b.ql, 0xFF, sizeof(b.ql));
             memset(b.qh, 0xFF, sizeof(b.qh));
             for (auto & s : b.scales)
                 s = 127;
         }},
        {"q6_K codes -32, scales 127", NABLA_TYPE_Q6_K,
         [](uint8_t * p, int, std::mt19937_64 &) {
             auto & b = as<block_q6_K>(p);
             b.d = nabla_fp32_to_fp16(0.5f);
             memset(b.ql, 0, sizeof(b.ql));
             memset(b.qh, 0, sizeof(b.qh));
             for (auto & s : b.scales)
                 s = 127;
         }},
        {"q6_K codes +31 and -32 by block, scales -128", NABLA_TYPE_Q6_K,
         [](uint8_t * p, int ib, std::mt19937_64 &) {
             auto & b = as<block_q6_K>(p);
             b.d = nabla_fp32_to_fp16(0.5f);
             memset(b.ql, ib % 2 ? 0xFF : 0, sizeof(b.ql));
             memset(b.qh, ib % 2 ? 0xFF : 0, sizeof(b.qh));
             for (auto & s : b.scales)
                 s = -128;
         }},
        {"q6_K random codes, scales alternately -128 and 127", NABLA_TYPE_Q6_K,
         [](uint8_t * p, int, std::mt19937_64 & g) {
             auto & b = as<block_q6_K>(p);
             b.d = nabla_fp32_to_fp16(0.5f);
             random_bytes(b.ql, sizeof(b.ql), g);
             random_bytes(b.qh, sizeof(b.qh), g);
             for (int k = 0; k < 16; ++k)
                 b.scales[k] = (int8_t) (k % 2 ? 127 : -128);
         }},
        {"iq4_xs scales +31, values -127", NABLA_TYPE_IQ4_XS,
         [](uint8_t * p, int, std::mt19937_64 &) {
             auto & b = as<block_iq4_xs>(p);
             b.d = nabla_fp32_to_fp16(0.5f);
             b.scales_h = 0xFFFF;
             memset(b.scales_l, 0xFF, sizeof(b.scales_l));
             memset(b.qs, 0, sizeof(b.qs));
         }},
        {"iq4_xs scales -32, values 113", NABLA_TYPE_IQ4_XS,
         [](uint8_t * p, int, std::mt19937_64 &) {
             auto & b = as<block_iq4_xs>(p);
             b.d = nabla_fp32_to_fp16(0.5f);
             b.scales_h = 0;
             memset(b.scales_l, 0, sizeof(b.scales_l));
             memset(b.qs, 0xFF, sizeof(b.qs));
         }},
        {"iq4_xs scales alternately -32 and +31, random values", NABLA_TYPE_IQ4_XS,
         [](uint8_t * p, int, std::mt19937_64 & g) {
             auto & b = as<block_iq4_xs>(p);
             b.d = nabla_fp32_to_fp16(0.5f);
             b.scales_h = 0xCCCC;   // high bits 0 for even sub-blocks, 3 for odd ones
             memset(b.scales_l, 0xF0, sizeof(b.scales_l));
             random_bytes(b.qs, sizeof(b.qs), g);
         }},
    };
    return c;
}

// Activation rows: through the quantizer from floats (values within [-127, 127]), or a q8_K row
// written directly.
struct activation_case {
    const char * name;
    std::function<std::vector<uint8_t>(int n)> make;
};

std::vector<uint8_t> quantized(const std::vector<float> & v) {
    std::vector<uint8_t> row(nabla_row_size(NABLA_TYPE_Q8_K, (int64_t) v.size()));
    nabla_get_type_traits_cpu(NABLA_TYPE_Q8_K)->from_float(v.data(), row.data(), (int64_t) v.size());
    return row;
}

const std::vector<activation_case> & activations() {
    static const std::vector<activation_case> a = {
        {"all +1", [](int n) { return quantized(std::vector<float>(n, 1.0f)); }},
        {"all -1", [](int n) { return quantized(std::vector<float>(n, -1.0f)); }},
        {"pairs of +1 and -1",
         [](int n) {
             std::vector<float> v(n);
             for (int i = 0; i < n; ++i)
                 v[i] = (i / 2) % 2 ? -1.0f : 1.0f;
             return quantized(v);
         }},
        {"normal", [](int n) { return quantized(tarn_test::random_normal(n, 0.0f, 3.0f, 5)); }},
        {"every quant -128",
         [](int n) {
             std::vector<uint8_t> row(nabla_row_size(NABLA_TYPE_Q8_K, n));
             block_q8_K * b = (block_q8_K *) row.data();
             for (int i = 0; i < n / QK_K; ++i) {
                 b[i].d = 0.01f;
                 memset(b[i].qs, 0x80, sizeof(b[i].qs));
                 for (auto & s : b[i].bsums)
                     s = -16 * 128;
             }
             return row;
         }},
    };
    return a;
}

nabla_to_float_t dequantizer(nabla_type t) {
    switch (t) {
        case NABLA_TYPE_Q4_K: return nabla_dequantize_row_q4_K;
        case NABLA_TYPE_Q5_K: return nabla_dequantize_row_q5_K;
        case NABLA_TYPE_Q6_K: return nabla_dequantize_row_q6_K;
        case NABLA_TYPE_IQ4_XS: return nabla_dequantize_row_iq4_xs;
        default: return nullptr;
    }
}

// Relative to the sum of |w_i a_i|: the float accumulation of up to 64 block terms per lane, and
// for the types with mins the cancellation of the min term against the scale term.
double tolerance(nabla_type t) { return t == NABLA_TYPE_IQ4_XS ? 5e-6 : 2e-5; }

}   // namespace

TEST(DotKQuantEdges, ExtremeBlocksAgainstDoubleReference) {
    const int kRows = 3;
    for (const weight_case & wc : cases()) {
        const auto * tr = nabla_get_type_traits_cpu(wc.type);
        ASSERT_NE(tr->vec_dot_rows, nullptr) << wc.name;
        for (int nblk : {1, 64}) {
            const int n = nblk * QK_K;
            const size_t row_bytes = nabla_row_size(wc.type, n);
            // kRows copies of the row, so that the several-rows kernel sees it in every position
            std::vector<uint8_t> w(row_bytes * kRows);
            std::mt19937_64 g(nblk);
            for (int ib = 0; ib < nblk; ++ib) {
                wc.fill(w.data() + ib * nabla_type_size(wc.type), ib, g);
            }
            for (int r = 1; r < kRows; ++r)
                memcpy(w.data() + r * row_bytes, w.data(), row_bytes);
            std::vector<float> wf(n);
            dequantizer(wc.type)(w.data(), wf.data(), n);

            for (const activation_case & ac : activations()) {
                const std::vector<uint8_t> y = ac.make(n);
                const block_q8_K * yb = (const block_q8_K *) y.data();
                double ref = 0, mag = 0;
                for (int i = 0; i < n; ++i) {
                    const double p = (double) wf[i] * ((double) yb[i / QK_K].d * yb[i / QK_K].qs[i % QK_K]);
                    ref += p;
                    mag += std::abs(p);
                }
                const std::string what =
                    std::string(wc.name) + ", activations " + ac.name + ", " + std::to_string(nblk) + " blocks";
                ASSERT_GT(mag, 0.0) << what;

                float one = NAN;
                tr->vec_dot(n, &one, 0, w.data(), 0, y.data(), 0, 1);
                EXPECT_NEAR(one, ref, tolerance(wc.type) * mag) << what;

                std::vector<float> rows(kRows, NAN);
                tr->vec_dot_rows(n, rows.data(), w.data(), row_bytes, y.data(), kRows);
                for (int r = 0; r < kRows; ++r) {
                    EXPECT_EQ(memcmp(&rows[r], &one, sizeof(float)), 0)
                        << what << ": row " << r << " of the several-rows kernel gives " << rows[r] << ", not " << one;
                }
            }
        }
    }
}
