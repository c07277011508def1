// Bit-exact scalar models of the accumulation order of some quantized kernels: eight integer
// lanes per block (lane k = products of elements 4k..4k+3), one fused multiply-add per lane and
// block, reduction (lanes 0-3 + 4-7, then (l0 + l2) + (l1 + l3)).
#include "nabla.h"
#include "base/nabla-quant-blocks.h"
#include "test-support.h"

#include "cpu/vec/nabla-cpu-tables.h"
#include "cpu/quant-dot/nabla-cpu-traits.h"
#include "cpu/quant-dot/quant-dot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

// Scalar models repeat the floating-point steps of several quantized dot kernels in a fixed order,
// and the tests require the kernels to return the same bits. Each model decodes a block's weights,
// sums integer products into eight lanes with lanes32, folds them into float accumulators by fused
// multiply-add and finishes with reduce8. The tests make their rows with quantize_row, which goes
// through the CPU type traits, so CpuInit runs the CPU setup before the first test. Reordering any
// float operation in a model can change the last bit and fail the comparison.
struct CpuInit : ::testing::Environment {
    void SetUp() override { nabla_cpu_init(); }
};
// Registration happens during static initialization, ahead of the test run. GoogleTest takes
// ownership of the object, so nothing here may delete it.
const auto * g_env = ::testing::AddGlobalTestEnvironment(new CpuInit);

float H(nabla_half h) { return nabla_fp16_to_fp32(h); }
// Comparing bits is stricter than comparing floats: it tells +0 from -0, and a NaN matches an
// identical NaN.
uint32_t f2u(float f) { uint32_t u; memcpy(&u, &f, 4); return u; }

float reduce8(const float a[8]) {
    float l[4];
    for (int k = 0; k < 4; ++k) l[k] = a[k] + a[k + 4];
    // Float addition is not associative, so the pairing is part of the expected result: 0 with 2,
    // 1 with 3, then the two sums.
    return (l[0] + l[2]) + (l[1] + l[3]);
}

// 32 decoded weight values times 32 activation quants into 8 lanes.
void lanes32(const int * w, const int8_t * a, int lane[8]) {
    for (int k = 0; k < 8; ++k) {
        lane[k] = 0;
        // Lane 1, for instance, sums the products of elements 4 to 7. The sums are integers and
        // therefore exact, so order does not matter until they are converted to float.
        for (int e = 4 * k; e < 4 * k + 4; ++e) lane[k] += w[e] * a[e];
    }
}

template <typename T>
std::vector<T> quantize_row(nabla_type t, int n, uint64_t seed, float sd = 1.0f) {
    const auto v = tarn_test::random_normal(n, 0.0f, sd, seed);
    // The row size is in bytes, so T must be the block type that belongs to t, and n must fill
    // whole blocks.
    std::vector<T> r(nabla_row_size(t, n) / sizeof(T));
    nabla_get_type_traits_cpu(t)->from_float(v.data(), r.data(), n);
    return r;
}

float model_q4_0(int nb, const block_q4_0 * x, const block_q8_0 * y) {
    float acc[8] = {};
    for (int ib = 0; ib < nb; ++ib) {
        int w[32], lane[8];
        for (int j = 0; j < 16; ++j) {
            // Low nibbles hold the first 16 weights and high nibbles the last 16, each offset by
            // 8. Byte 0x3A gives 10 - 8 = 2 at j and 3 - 8 = -5 at j + 16.
            w[j]      = (x[ib].qs[j] & 15) - 8;
            w[j + 16] = (x[ib].qs[j] >> 4) - 8;
        }
        lanes32(w, y[ib].qs, lane);
        const float d = H(x[ib].d) * H(y[ib].d);
        // The two scales are multiplied and rounded first, then the fused step rounds once. A
        // separate multiply and add would round twice and could differ in the last bit.
        for (int k = 0; k < 8; ++k) acc[k] = std::fma((float) lane[k], d, acc[k]);
    }
    return reduce8(acc);
}

float model_q8_0(int nb, const block_q8_0 * x, const block_q8_0 * y) {
    float acc[8] = {};
    for (int ib = 0; ib < nb; ++ib) {
        int w[32], lane[8];
        // The codes are already signed bytes, so apart from this decoding the model equals the
        // q4_0 one.
        for (int j = 0; j < 32; ++j) w[j] = x[ib].qs[j];
        lanes32(w, y[ib].qs, lane);
        const float d = H(x[ib].d) * H(y[ib].d);
        for (int k = 0; k < 8; ++k) acc[k] = std::fma((float) lane[k], d, acc[k]);
    }
    return reduce8(acc);
}

float model_q4_1(int nb, const block_q4_1 * x, const block_q8_1 * y) {
    float acc[8] = {};
    float summs = 0.0f;
    for (int ib = 0; ib < nb; ++ib) {
        const float ms = H(x[ib].m) * H(y[ib].s);
        // The contribution of the block minimums is kept in its own scalar, with the product
        // rounded before the addition, and joins the result after the lanes are reduced.
        summs = summs + ms;
        int w[32], lane[8];
        for (int j = 0; j < 16; ++j) {
            // These codes stay unsigned, 0 to 15, because the minimum carries the offset.
            w[j]      = x[ib].qs[j] & 15;
            w[j + 16] = x[ib].qs[j] >> 4;
        }
        lanes32(w, y[ib].qs, lane);
        const float d = H(x[ib].d) * H(y[ib].d);
        for (int k = 0; k < 8; ++k) acc[k] = std::fma((float) lane[k], d, acc[k]);
    }
    return reduce8(acc) + summs;
}

float model_iq4_nl(int nb, const block_iq4_nl * x, const block_q8_0 * y) {
    float A[8] = {}, B[8] = {};
    int ib = 0;
    // Blocks are taken in pairs, even ones into A and odd ones into B. With nb = 5, blocks 0 to 3
    // go through here and block 4 is left for the tail.
    for (; ib + 1 < nb; ib += 2) {
        for (int h = 0; h < 2; ++h) {
            int w[32], lane[8];
            for (int j = 0; j < 16; ++j) {
                w[j]      = kvalues_iq4nl[x[ib + h].qs[j] & 15];
                w[j + 16] = kvalues_iq4nl[x[ib + h].qs[j] >> 4];
            }
            lanes32(w, y[ib + h].qs, lane);
            const float d = H(x[ib + h].d) * H(y[ib + h].d);
            float * acc = h == 0 ? A : B;
            for (int k = 0; k < 8; ++k) acc[k] = std::fma((float) lane[k], d, acc[k]);
        }
    }
    float t[8];
    for (int k = 0; k < 8; ++k) t[k] = B[k] + A[k];
    float sumf = reduce8(t);
    // An odd last block skips the lanes: its 32 products form one integer sum, which is scaled and
    // added after the reduction without a fused step. With nb = 1 this branch yields the whole
    // result.
    if (ib < nb) {
        int s1 = 0, s2 = 0;
        for (int j = 0; j < 16; ++j) {
            s1 += y[ib].qs[j] * kvalues_iq4nl[x[ib].qs[j] & 15];
            s2 += y[ib].qs[j + 16] * kvalues_iq4nl[x[ib].qs[j] >> 4];
        }
        const float p = (float) (s1 + s2) * (H(x[ib].d) * H(y[ib].d));
        sumf = sumf + p;
    }
    return sumf;
}

float model_q4_K(int nb, const block_q4_K * x, const block_q8_K * y) {
    float acc[8] = {}, accm[4] = {};
    for (int i = 0; i < nb; ++i) {
        const uint8_t * q = x[i].scales;
        int sc[8], mn[8];
        // The first four scales are the low six bits of bytes 0 to 3, and the first four mins
        // those of bytes 4 to 7.
        for (int t = 0; t < 4; ++t) { sc[t] = q[t] & 63; mn[t] = q[t + 4] & 63; }
        for (int t = 4; t < 8; ++t) {
            // The last four are split: the low four bits come from a nibble of bytes 8 to 11, the
            // top two from bits 6 and 7 of an earlier byte. With q[8] = 0xA5 and q[0] = 0xC0,
            // sc[4] is 5 | 48 = 53.
            sc[t] = (q[t + 4] & 15) | ((q[t - 4] >> 6) << 4);
            mn[t] = (q[t + 4] >> 4) | ((q[t] >> 6) << 4);
        }
        const float d    = y[i].d * H(x[i].d);
        // The negative sign lets the fused step below subtract the min term.
        const float dmin = -y[i].d * H(x[i].dmin);
        for (int k = 0; k < 4; ++k) {
            const int t0 = 2 * k, t1 = 2 * k + 1;
            // Each min covers 32 elements, hence two entries of bsums, and two neighbouring mins
            // share a lane. Lane 1 takes mins 2 and 3 with bsums 4 to 7.
            const int v = mn[t0] * (y[i].bsums[2 * t0] + y[i].bsums[2 * t0 + 1]) +
                          mn[t1] * (y[i].bsums[2 * t1] + y[i].bsums[2 * t1 + 1]);
            accm[k] = std::fma((float) v, dmin, accm[k]);
        }
        int lane[8] = {};
        for (int j = 0; j < 4; ++j) {
            int lo[32], hi[32], l1[8], l2[8];
            for (int k = 0; k < 32; ++k) {
                lo[k] = x[i].qs[32 * j + k] & 15;
                hi[k] = x[i].qs[32 * j + k] >> 4;
            }
            // The 32 bytes of group j hold 64 codes: low nibbles pair with the first 32
            // activations, high nibbles with the next 32, each half under its own scale.
            lanes32(lo, y[i].qs + 64 * j, l1);
            lanes32(hi, y[i].qs + 64 * j + 32, l2);
            // Scaling is done in integers over all four groups, so each lane needs one fused step
            // per block.
            for (int k = 0; k < 8; ++k) lane[k] += sc[2 * j] * l1[k] + sc[2 * j + 1] * l2[k];
        }
        for (int k = 0; k < 8; ++k) acc[k] = std::fma((float) lane[k], d, acc[k]);
    }
    const float m = (accm[0] + accm[2]) + (accm[1] + accm[3]);
    // The min lanes are reduced on their own, in the same pairing, before the two totals meet.
    return m + reduce8(acc);
}

float model_iq4_xs(int nb, const block_iq4_xs * x, const block_q8_K * y) {
    float acc[8] = {};
    for (int i = 0; i < nb; ++i) {
        int lane[8] = {};
        for (int ib = 0; ib < QK_K / 32; ++ib) {
            // A scale has four low bits in a nibble of scales_l and two high bits in scales_h,
            // less 32, so it runs from -32 to 31. Sub-block 3 uses the high nibble of byte 1 and
            // bits 6 and 7 of scales_h; all ones give 63 - 32 = 31.
            const int ls =
                (((x[i].scales_l[ib / 2] >> (4 * (ib % 2))) & 15) | (((x[i].scales_h >> (2 * ib)) & 3) << 4)) - 32;
            int w[32], l[8];
            for (int j = 0; j < 16; ++j) {
                w[j] = kvalues_iq4nl[x[i].qs[16 * ib + j] & 15];
                w[j + 16] = kvalues_iq4nl[x[i].qs[16 * ib + j] >> 4];
            }
            lanes32(w, y[i].qs + 32 * ib, l);
            for (int k = 0; k < 8; ++k)
                lane[k] += ls * l[k];
        }
        const float d = H(x[i].d) * y[i].d;
        for (int k = 0; k < 8; ++k)
            acc[k] = std::fma((float) lane[k], d, acc[k]);
    }
    return reduce8(acc);
}

} // namespace

TEST(DotExact, CanonicalKernelsMatchTheirAccumulationOrder) {
    // Odd counts reach the unpaired last block of the iq4_nl model, and even counts do not.
    for (int nb : {1, 3, 4, 5, 8, 37, 128}) {
        const int n = 32 * nb;
        for (uint64_t seed = 1; seed <= 4; ++seed) {
            // Each row has its own seed, so weights and activations are independent draws. The
            // q8_0 activations in y0 serve three of the four kernels.
            const auto y0 = quantize_row<block_q8_0>(NABLA_TYPE_Q8_0, n, seed * 10 + 1);
            const auto y1 = quantize_row<block_q8_1>(NABLA_TYPE_Q8_1, n, seed * 10 + 2);
            const auto x40 = quantize_row<block_q4_0>(NABLA_TYPE_Q4_0, n, seed * 10 + 3);
            const auto x80 = quantize_row<block_q8_0>(NABLA_TYPE_Q8_0, n, seed * 10 + 4);
            const auto x41 = quantize_row<block_q4_1>(NABLA_TYPE_Q4_1, n, seed * 10 + 5);
            const auto xnl = quantize_row<block_iq4_nl>(NABLA_TYPE_IQ4_NL, n, seed * 10 + 6);
            float s;
            nabla_vec_dot_q4_0_q8_0(n, &s, 0, x40.data(), 0, y0.data(), 0, 1);
            EXPECT_EQ(f2u(s), f2u(model_q4_0(nb, x40.data(), y0.data()))) << "q4_0 nb=" << nb;
            nabla_vec_dot_q8_0_q8_0(n, &s, 0, x80.data(), 0, y0.data(), 0, 1);
            EXPECT_EQ(f2u(s), f2u(model_q8_0(nb, x80.data(), y0.data()))) << "q8_0 nb=" << nb;
            nabla_vec_dot_q4_1_q8_1(n, &s, 0, x41.data(), 0, y1.data(), 0, 1);
            EXPECT_EQ(f2u(s), f2u(model_q4_1(nb, x41.data(), y1.data()))) << "q4_1 nb=" << nb;
            nabla_vec_dot_iq4_nl_q8_0(n, &s, 0, xnl.data(), 0, y0.data(), 0, 1);
            EXPECT_EQ(f2u(s), f2u(model_iq4_nl(nb, xnl.data(), y0.data()))) << "iq4_nl nb=" << nb;
        }
    }
}

TEST(DotExact, Q4KMatchesItsAccumulationOrder) {
    for (int nb : {1, 2, 7, 16}) {
        // These blocks span 256 elements, against 32 in the test above.
        const int n = 256 * nb;
        for (uint64_t seed = 1; seed <= 4; ++seed) {
            const auto x = quantize_row<block_q4_K>(NABLA_TYPE_Q4_K, n, seed * 3 + 1, 0.3f);
            const auto y = quantize_row<block_q8_K>(NABLA_TYPE_Q8_K, n, seed * 3 + 2);
            float s;
            nabla_vec_dot_q4_K_q8_K(n, &s, 0, x.data(), 0, y.data(), 0, 1);
            EXPECT_EQ(f2u(s), f2u(model_q4_K(nb, x.data(), y.data()))) << "nb=" << nb;
        }
    }
}

// The one-row kernel and every row of the several-rows kernel (groups of four, two and one).
TEST(DotExact, IQ4XSMatchesItsAccumulationOrder) {
    for (int nb : {1, 2, 7, 16}) {
        const int n = 256 * nb;
        for (int rows : {1, 2, 3, 4, 7}) {
            // All rows are quantized in one call and lie back to back, so row r starts at block r
            // * nb, which matches the byte stride passed to the several-rows kernel.
            const auto x = quantize_row<block_iq4_xs>(NABLA_TYPE_IQ4_XS, n * rows, rows * 5 + nb, 0.3f);
            const auto y = quantize_row<block_q8_K>(NABLA_TYPE_Q8_K, n, rows * 5 + nb + 1);
            std::vector<float> got((size_t) rows);
            nabla_vec_dot_rows_iq4_xs_q8_K(n, got.data(), x.data(), nb * sizeof(block_iq4_xs), y.data(), rows);
            for (int r = 0; r < rows; ++r) {
                const float want = model_iq4_xs(nb, x.data() + (size_t) r * nb, y.data());
                float one;
                nabla_vec_dot_iq4_xs_q8_K(n, &one, 0, x.data() + (size_t) r * nb, 0, y.data(), 0, 1);
                // Both kernels are compared with the model and not just with each other, so an
                // error they share would still show.
                EXPECT_EQ(f2u(one), f2u(want)) << "nb=" << nb << " row " << r;
                EXPECT_EQ(f2u(got[(size_t) r]), f2u(want)) << "nb=" << nb << " rows " << rows << " row " << r;
            }
        }
    }
}
