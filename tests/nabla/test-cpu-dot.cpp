// Quantized and float dot-product kernels of the CPU type traits against a plain reference:
// both rows dequantized to float (the weights by the tensor core's row dequantizer, which also
// proves the kernels read the stored layout) and dotted in double.
#include "nabla.h"
#include "base/nabla-quant-blocks.h"
#include "quant/nabla-quants.h"
#include "cpu-test-util.h"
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

using tarn_test::half_offsets;

// SetUp runs once, after gtest has started running and before the first test. The
// ValuesIn(kernel_types()) list below is expanded earlier, while tests are being registered, so
// reading the CPU traits table must not depend on nabla_cpu_init having run.
struct CpuInit : ::testing::Environment {
    void SetUp() override { nabla_cpu_init(); }
};
// The initializer is what matters: it registers the environment during static initialization,
// before the run starts. gtest takes ownership of the object, so nothing here may delete it.
const auto * g_env = ::testing::AddGlobalTestEnvironment(new CpuInit);

float f16(nabla_half h) { return nabla_fp16_to_fp32(h); }

// Dequantizes an activation row (q8_0, q8_1, q8_K, f32 or bf16) to double.
std::vector<double> activations_to_double(nabla_type t, const void * y, int n) {
    // Value-initialized to zero, so the unexpected-type branch below still returns a row of n
    // zeros after recording its failure.
    std::vector<double> r(n);
    switch (t) {
        case NABLA_TYPE_Q8_0: {
            const block_q8_0 * b = (const block_q8_0 *) y;
            // Element 40, for example, is qs[8] of block 1. The scale is widened to double before
            // the multiply, so the product of a half and an 8-bit integer is exact and the
            // reference adds no rounding of its own here.
            for (int i = 0; i < n; ++i) r[i] = (double) f16(b[i / 32].d) * b[i / 32].qs[i % 32];
            break;
        }
        case NABLA_TYPE_Q8_1: {
            const block_q8_1 * b = (const block_q8_1 *) y;
            for (int i = 0; i < n; ++i) r[i] = (double) f16(b[i / 32].d) * b[i / 32].qs[i % 32];
            break;
        }
        case NABLA_TYPE_Q8_K: {
            const block_q8_K * b = (const block_q8_K *) y;
            // Blocks hold 256 elements here and the scale is already a float, so it needs no half
            // conversion. Its sign is kept as stored, which the negative-scale test relies on.
            for (int i = 0; i < n; ++i) r[i] = (double) b[i / 256].d * b[i / 256].qs[i % 256];
            break;
        }
        case NABLA_TYPE_F32:
            for (int i = 0; i < n; ++i) r[i] = ((const float *) y)[i];
            break;
        case NABLA_TYPE_BF16:
            for (int i = 0; i < n; ++i) r[i] = nabla_bf16_to_fp32(((const nabla_bf16_t *) y)[i]);
            break;
        default:
            // ADD_FAILURE does not stop the test, so control still reaches the return.
            ADD_FAILURE() << "unexpected activation type " << t;
    }
    return r;
}

// The tensor core's row dequantizer of a block type.
nabla_to_float_t dequantizer(nabla_type t) {
    switch (t) {
        case NABLA_TYPE_Q4_0:     return nabla_dequantize_row_q4_0;
        case NABLA_TYPE_Q4_1:     return nabla_dequantize_row_q4_1;
        case NABLA_TYPE_Q5_0:     return nabla_dequantize_row_q5_0;
        case NABLA_TYPE_Q5_1:     return nabla_dequantize_row_q5_1;
        case NABLA_TYPE_Q8_0:     return nabla_dequantize_row_q8_0;
        case NABLA_TYPE_Q2_K:     return nabla_dequantize_row_q2_K;
        case NABLA_TYPE_Q3_K:     return nabla_dequantize_row_q3_K;
        case NABLA_TYPE_Q4_K:     return nabla_dequantize_row_q4_K;
        case NABLA_TYPE_Q5_K:     return nabla_dequantize_row_q5_K;
        case NABLA_TYPE_Q6_K:     return nabla_dequantize_row_q6_K;
        case NABLA_TYPE_IQ2_XXS:  return nabla_dequantize_row_iq2_xxs;
        case NABLA_TYPE_IQ2_XS:   return nabla_dequantize_row_iq2_xs;
        case NABLA_TYPE_IQ2_S:    return nabla_dequantize_row_iq2_s;
        case NABLA_TYPE_IQ3_XXS:  return nabla_dequantize_row_iq3_xxs;
        case NABLA_TYPE_IQ3_S:    return nabla_dequantize_row_iq3_s;
        case NABLA_TYPE_IQ1_S:    return nabla_dequantize_row_iq1_s;
        case NABLA_TYPE_IQ1_M:    return nabla_dequantize_row_iq1_m;
        case NABLA_TYPE_IQ1_XS:   return nabla_dequantize_row_iq1_xs;
        case NABLA_TYPE_IQ1_XXS:  return nabla_dequantize_row_iq1_xxs;
        case NABLA_TYPE_IQ1_XXXS: return nabla_dequantize_row_iq1_xxxs;
        case NABLA_TYPE_IQ4_NL:   return nabla_dequantize_row_iq4_nl;
        case NABLA_TYPE_IQ4_XS:   return nabla_dequantize_row_iq4_xs;
        case NABLA_TYPE_TQ1_0:    return nabla_dequantize_row_tq1_0;
        case NABLA_TYPE_TQ2_0:    return nabla_dequantize_row_tq2_0;
        case NABLA_TYPE_MXFP4:    return nabla_dequantize_row_mxfp4;
        case NABLA_TYPE_NVFP4:    return nabla_dequantize_row_nvfp4;
        case NABLA_TYPE_Q1_0:     return nabla_dequantize_row_q1_0;
        case NABLA_TYPE_Q2_0:     return nabla_dequantize_row_q2_0;
        case NABLA_TYPE_F8_E4M3:  return nabla_dequantize_row_f8_e4m3;
        // Also the answer for f32, f16 and bf16, which weights_to_float handles before it asks for
        // a dequantizer.
        default:                  return nullptr;
    }
}

// Expands a weight row to float: f32 is copied, the 16-bit floats are converted one by one, and
// the remaining types go through the tensor core. For block types n should be a whole number of
// blocks.
std::vector<float> weights_to_float(nabla_type t, const void * x, int n) {
    std::vector<float> r(n);
    if (t == NABLA_TYPE_F32) {
        memcpy(r.data(), x, n * sizeof(float));
    } else if (t == NABLA_TYPE_F16) {
        for (int i = 0; i < n; ++i) r[i] = nabla_fp16_to_fp32(((const nabla_fp16_t *) x)[i]);
    } else if (t == NABLA_TYPE_BF16) {
        for (int i = 0; i < n; ++i) r[i] = nabla_bf16_to_fp32(((const nabla_bf16_t *) x)[i]);
    } else {
        const nabla_to_float_t f = dequantizer(t);
        // EXPECT_NE only records the failure and carries on, so the check below is still needed to
        // avoid calling a null pointer; the row then stays all zero.
        EXPECT_NE(f, nullptr) << nabla_type_name(t);
        if (f) {
            f(x, r.data(), n);
        }
    }
    return r;
}

// A weight row of n elements made of random bytes with sane scales.
std::vector<uint8_t> random_weight_row(nabla_type t, int n, uint64_t seed) {
    std::mt19937_64 g(seed);
    const size_t bytes = nabla_row_size(t, n);
    // The 64 spare bytes are cut off again before the return, so the row ends up exactly
    // nabla_row_size long. The several-rows test depends on that when it joins rows and steps
    // through them by row_bytes.
    std::vector<uint8_t> row(bytes + 64);
    for (auto & b : row) b = (uint8_t) g();
    const size_t bsz = nabla_type_size(t);
    const int64_t nblk = n / nabla_blck_size(t);
    std::uniform_real_distribution<float> ud(0.002f, 0.05f);
    for (int64_t ib = 0; ib < nblk; ++ib) {
        uint8_t * blk = row.data() + ib * bsz;
        // Random bytes in a half can have all exponent bits set, which is an infinity or a NaN and
        // would spoil both the kernel result and the reference. Each half in the block is
        // therefore replaced by a value of magnitude 0.002 to 0.05 with a random sign. memcpy is
        // used because the destination is only a byte address.
        for (int off : half_offsets(t)) {
            const nabla_half h = nabla_fp32_to_fp16((g() & 1) ? ud(g) : -ud(g));
            memcpy(blk + off, &h, 2);
        }
        // The first byte is kept in 118..129. With the exponent bias of 127 that gives block
        // scales from 2^-9 to 2^2, far from overflow and from the NaN encoding.
        if (t == NABLA_TYPE_MXFP4) blk[0] = (uint8_t) (118 + g() % 12);
        if (t == NABLA_TYPE_IQ1_M) {
            // the half scale lives in the top nibbles of the four scale words: keep its exponent sane
            blk[48 + 7] = (uint8_t) ((blk[48 + 7] & 0x0F) | 0x20 | ((g() & 1) << 7));
        }
    }
    if (t == NABLA_TYPE_F8_E4M3) {
        // 0x7F and 0xFF are the NaN codes of this format. Flipping the lowest bit turns them into
        // 0x7E and 0xFE, the largest finite values, and leaves other bytes alone.
        for (int i = 0; i < n; ++i) if ((row[i] & 0x7F) == 0x7F) row[i] ^= 0x01;
    }
    // Random bytes could form NaN or huge floats, so the float types discard them and take uniform
    // values in [-1, 1) instead.
    if (t == NABLA_TYPE_F32) {
        auto v = tarn_test::random_uniform(n, -1.0f, 1.0f, seed);
        memcpy(row.data(), v.data(), n * 4);
    }
    if (t == NABLA_TYPE_F16 || t == NABLA_TYPE_BF16) {
        auto v = tarn_test::random_uniform(n, -1.0f, 1.0f, seed);
        nabla_get_type_traits_cpu(t)->from_float(v.data(), row.data(), n);
    }
    row.resize(bytes);
    return row;
}

// Quantizes or converts v with the CPU converter of the activation type. The length of v should be
// a multiple of that type's block size. Unlike a weight row, the result keeps its 64 spare bytes,
// so its size() is not the row size.
std::vector<uint8_t> activation_row(nabla_type vt, const std::vector<float> & v) {
    std::vector<uint8_t> row(nabla_row_size(vt, (int64_t) v.size()) + 64);
    nabla_get_type_traits_cpu(vt)->from_float(v.data(), row.data(), (int64_t) v.size());
    return row;
}

struct DotCheck {
    double got, ref, scale;
};

// Runs the type's one-row kernel and the plain reference over the same stored bytes. Quantization
// error is thus on both sides and drops out; only the kernel's unpacking and arithmetic are
// compared.
DotCheck run_dot(nabla_type t, const std::vector<uint8_t> & wrow, const std::vector<uint8_t> & arow, int n) {
    const auto * tr = nabla_get_type_traits_cpu(t);
    // Starts as NaN so that a kernel that never writes its result cannot pass a tolerance check.
    float s = NAN;
    tr->vec_dot(n, &s, 0, wrow.data(), 0, arow.data(), 0, 1);
    const auto w = weights_to_float(t, wrow.data(), n);
    const auto a = activations_to_double(tr->vec_dot_type, arow.data(), n);
    double ref = 0, mag = 0;
    for (int i = 0; i < n; ++i) {
        ref += (double) w[i] * a[i];
        mag += std::abs((double) w[i] * a[i]);
    }
    return {s, ref, mag};
}

// Relative tolerance (against the sum of |w_i a_i|) per weight type: the k-quants with mins
// subtract two large terms, the rest accumulate exact integer sums with float scales.
double tolerance(nabla_type t) {
    switch (t) {
        case NABLA_TYPE_Q2_K: case NABLA_TYPE_Q4_K: case NABLA_TYPE_Q5_K: case NABLA_TYPE_Q4_1:
        case NABLA_TYPE_Q5_1: case NABLA_TYPE_Q3_K: case NABLA_TYPE_Q6_K:
            return 2e-5;
        default:
            return 5e-6;
    }
}

// Walks every id below NABLA_TYPE_COUNT, including ids without a real type behind them, so the
// traits lookup must return a usable entry for each of them.
std::vector<nabla_type> kernel_types() {
    std::vector<nabla_type> r;
    for (int t = 0; t < NABLA_TYPE_COUNT; ++t) {
        if (nabla_get_type_traits_cpu((nabla_type) t)->vec_dot) r.push_back((nabla_type) t);
    }
    return r;
}

// Holds no state of its own; it only carries the weight type. Each TEST_P below runs once for
// every type that kernel_types returns.
class DotKernel : public ::testing::TestWithParam<nabla_type> {};

} // namespace

TEST(CpuTypeTraits, TableShape) {
    int with_kernel = 0;
    for (int t = 0; t < NABLA_TYPE_COUNT; ++t) {
        const auto * tr = nabla_get_type_traits_cpu((nabla_type) t);
        if (tr->vec_dot) {
            ++with_kernel;
            EXPECT_EQ(tr->nrows, 1) << t;
            // the partner type must have a converter from f32
            EXPECT_NE(nabla_get_type_traits_cpu(tr->vec_dot_type)->from_float, nullptr) << t;
        }
    }
    // A fixed count, so adding or removing a kernel must be matched here. The 29 cases of
    // dequantizer plus f32, f16 and bf16 also make 32: a kernel for a new type needs a case there
    // too, or weights_to_float reports a failure.
    EXPECT_EQ(with_kernel, 32);
    EXPECT_EQ(nabla_get_type_traits_cpu(NABLA_TYPE_F16)->vec_dot_type, NABLA_TYPE_F32);
    EXPECT_EQ(nabla_get_type_traits_cpu(NABLA_TYPE_F8_E4M3)->vec_dot_type, NABLA_TYPE_F32);
    EXPECT_EQ(nabla_get_type_traits_cpu(NABLA_TYPE_Q4_1)->vec_dot_type, NABLA_TYPE_Q8_1);
    EXPECT_EQ(nabla_get_type_traits_cpu(NABLA_TYPE_IQ4_NL)->vec_dot_type, NABLA_TYPE_Q8_0);
    EXPECT_EQ(nabla_get_type_traits_cpu(NABLA_TYPE_IQ4_XS)->vec_dot_type, NABLA_TYPE_Q8_K);
    EXPECT_EQ(nabla_get_type_traits_cpu(NABLA_TYPE_Q8_K)->nrows, 0);
    // q8_1 is an activation format with a converter and nrows 1 but no kernel, so nrows alone does
    // not tell whether vec_dot may be called.
    EXPECT_EQ(nabla_get_type_traits_cpu(NABLA_TYPE_Q8_1)->vec_dot, nullptr);
    EXPECT_EQ(nabla_get_type_traits_cpu(NABLA_TYPE_Q8_1)->nrows, 1);
    EXPECT_NE(nabla_get_type_traits_cpu(NABLA_TYPE_I32)->from_float, nullptr);
    // The casts 4 and 50 are ids without a named type in this list. The lookup must still give
    // them an entry with null pointers, since callers read its fields without checking the entry
    // itself.
    for (nabla_type t : {NABLA_TYPE_I8, NABLA_TYPE_I16, NABLA_TYPE_I64, NABLA_TYPE_F64, NABLA_TYPE_MXFP8, (nabla_type) 4, (nabla_type) 50}) {
        const auto * tr = nabla_get_type_traits_cpu(t);
        EXPECT_EQ(tr->from_float, nullptr) << t;
        EXPECT_EQ(tr->vec_dot, nullptr) << t;
        EXPECT_EQ(tr->nrows, 0) << t;
    }
    // With no converter from float, QuantizedFromFloatAgainstDequantizedReference skips these
    // types, which leaves the random-byte rows to exercise their kernels broadly.
    for (nabla_type t : {NABLA_TYPE_IQ2_XXS, NABLA_TYPE_IQ2_XS, NABLA_TYPE_IQ3_XXS, NABLA_TYPE_IQ1_S, NABLA_TYPE_IQ3_S,
                         NABLA_TYPE_IQ2_S, NABLA_TYPE_IQ1_M, NABLA_TYPE_IQ1_XS, NABLA_TYPE_IQ1_XXS, NABLA_TYPE_IQ1_XXXS}) {
        EXPECT_EQ(nabla_get_type_traits_cpu(t)->from_float, nullptr) << t;
    }
}

TEST_P(DotKernel, RandomBlocksAgainstDequantizedReference) {
    const nabla_type t = GetParam();
    const auto * tr = nabla_get_type_traits_cpu(t);
    // The two sides can have different block sizes, and the larger one is a whole number of the
    // smaller. For q2_0 it is 64 weights against two q8_0 blocks of 32, so n must be counted in
    // steps of 64.
    const int64_t blk = std::max<int64_t>(nabla_blck_size(t), nabla_blck_size(tr->vec_dot_type));
    for (int nblk : {1, 2, 3, 5, 16}) {
        // One-element types get n = 4, 5, 6, 8 and 19 from the added 3, so most of their lengths
        // are not a multiple of a vector width. Block types must stay on whole blocks, so nothing
        // is added for them.
        const int n = (int) (blk * nblk) + (blk == 1 ? 3 : 0);
        for (uint64_t seed = 1; seed <= 3; ++seed) {
            const auto wrow = random_weight_row(t, n, seed * 1000 + nblk);
            const auto av   = tarn_test::random_normal(n, 0.0f, 1.0f, seed * 7 + nblk);
            const auto arow = activation_row(tr->vec_dot_type, av);
            const DotCheck c = run_dot(t, wrow, arow, n);
            // A fatal check, so the test stops for this type at the first infinity or NaN and does
            // not go on through the remaining sizes and seeds.
            ASSERT_TRUE(std::isfinite(c.got)) << nabla_type_name(t) << " n=" << n;
            // The 1e-30 keeps the allowed error above zero even when every product is zero.
            EXPECT_NEAR(c.got, c.ref, tolerance(t) * c.scale + 1e-30)
                << nabla_type_name(t) << " n=" << n << " seed=" << seed;
        }
    }
}

TEST_P(DotKernel, QuantizedFromFloatAgainstDequantizedReference) {
    const nabla_type t = GetParam();
    const auto * tr = nabla_get_type_traits_cpu(t);
    if (!tr->from_float) {
        GTEST_SKIP() << "no CPU quantizer for " << nabla_type_name(t);
    }
    // 4096 is 16 blocks of 256 elements and also a whole number of the smaller block sizes, so a
    // single length suits every type.
    const int n = 4096;
    const auto wv = tarn_test::random_normal(n, 0.0f, 0.5f, 11);
    std::vector<uint8_t> wrow(nabla_row_size(t, n));
    tr->from_float(wv.data(), wrow.data(), n);
    const auto arow = activation_row(tr->vec_dot_type, tarn_test::random_normal(n, 0.0f, 1.0f, 12));
    const DotCheck c = run_dot(t, wrow, arow, n);
    EXPECT_NEAR(c.got, c.ref, tolerance(t) * c.scale) << nabla_type_name(t);
}

// Kernels must truncate n to whole blocks and must write 0 when none is left. With blk = 256, a
// length of 255 gives 0 and 384 gives the same as 256. For q2_0, 96 elements must give the
// 64-element result although the activation row has a third complete q8_0 block.
TEST_P(DotKernel, ShortRowsGiveZeroAndPartialBlocksAreIgnored) {
    const nabla_type t = GetParam();
    const auto * tr = nabla_get_type_traits_cpu(t);
    const int64_t blk = std::max<int64_t>(nabla_blck_size(t), nabla_blck_size(tr->vec_dot_type));
    // One-element types have no partial block to ignore.
    if (blk == 1) {
        GTEST_SKIP();
    }
    // Two blocks are built so that the block-and-a-half length below stays inside both buffers.
    const int n = (int) blk * 2;
    const auto wrow = random_weight_row(t, n, 5);
    const auto arow = activation_row(tr->vec_dot_type, tarn_test::random_normal(n, 0.0f, 1.0f, 6));
    // Reset to NaN before each call, so a kernel that returns early without storing 0 is noticed.
    float s = NAN;
    tr->vec_dot(0, &s, 0, wrow.data(), 0, arow.data(), 0, 1);
    EXPECT_EQ(s, 0.0f);
    s = NAN;
    tr->vec_dot(-(int) blk, &s, 0, wrow.data(), 0, arow.data(), 0, 1);
    EXPECT_EQ(s, 0.0f);
    s = NAN;
    tr->vec_dot((int) blk - 1, &s, 0, wrow.data(), 0, arow.data(), 0, 1);
    EXPECT_EQ(s, 0.0f);
    float one_block = NAN, with_partial = NAN;
    tr->vec_dot((int) blk, &one_block, 0, wrow.data(), 0, arow.data(), 0, 1);
    tr->vec_dot((int) blk + (int) blk / 2, &with_partial, 0, wrow.data(), 0, arow.data(), 0, 1);
    // Exact equality is right here: both calls should do the same arithmetic on the same single
    // block.
    EXPECT_EQ(one_block, with_partial);
}

// Type names become part of the test names, so they must be unique and made only of letters,
// digits and underscores, as gtest demands.
INSTANTIATE_TEST_SUITE_P(AllTypes, DotKernel, ::testing::ValuesIn(kernel_types()),
                         [](const ::testing::TestParamInfo<nabla_type> & i) { return std::string(nabla_type_name(i.param)); });

// The several-rows kernels give every row exactly what the one-row kernel gives it, whatever the
// number of rows per call (odd counts, counts that are not a multiple of the kernel's own row
// group) and the row length (one block and many).
TEST(DotRowsKernel, EveryRowIsTheOneRowKernelsResultBitForBit) {
    int with_rows = 0;
    for (nabla_type t : kernel_types()) {
        const auto * tr = nabla_get_type_traits_cpu(t);
        if (tr->vec_dot_rows == nullptr) {
            continue;
        }
        ++with_rows;
        const int64_t blk = std::max<int64_t>(nabla_blck_size(t), nabla_blck_size(tr->vec_dot_type));
        // 77 blocks: for one-element types (f16) whole 32-element steps, an 8-element step and a tail
        for (int nblk : {1, 3, 16, 77}) {
            const int n = (int) (blk * nblk);
            const size_t row_bytes = nabla_row_size(t, n);
            // Must be at least the largest row count tried below, since the result buffer of the
            // one-row kernel and the weight rows are sized by it.
            const int max_rows = 19;
            std::vector<uint8_t> w;
            for (int r = 0; r < max_rows; ++r) {
                // Each row gets its own seed, so a kernel that swaps rows or reads one twice
                // produces a visible difference.
                const auto row = random_weight_row(t, n, 100 * nblk + r);
                w.insert(w.end(), row.begin(), row.end());
            }
            const auto arow = activation_row(tr->vec_dot_type, tarn_test::random_normal(n, 0.0f, 1.0f, nblk));
            std::vector<float> one(max_rows);
            for (int r = 0; r < max_rows; ++r) {
                tr->vec_dot(n, &one[r], 0, w.data() + r * row_bytes, 0, arow.data(), 0, 1);
            }
            for (int nr : {1, 2, 3, 4, 5, 7, 8, 9, 16, 17, 19}) {
                // One slot more than the kernel may fill. It stays NaN unless the kernel writes
                // beyond nr results, which the check after the loop detects.
                std::vector<float> got(nr + 1, NAN);
                tr->vec_dot_rows(n, got.data(), w.data(), row_bytes, arow.data(), nr);
                for (int r = 0; r < nr; ++r) {
                    // Comparing bytes is stricter than ==, which would accept -0.0 for +0.0.
                    // Callers can therefore group rows in any way without changing a single bit of
                    // the result.
                    EXPECT_EQ(memcmp(&got[r], &one[r], sizeof(float)), 0)
                        << nabla_type_name(t) << " n=" << n << " rows=" << nr << " row " << r << ": " << got[r]
                        << " against " << one[r];
                }
                EXPECT_TRUE(std::isnan(got[nr])) << nabla_type_name(t) << " wrote past its rows";
            }
        }
    }
    // Reported as skipped, because passing would suggest that a several-rows kernel had been
    // tested.
    if (with_rows == 0) {
        GTEST_SKIP() << "no type has a several-rows kernel";
    }
}

// ---------------------------------------------------------------------------------------------
// edge rows with exactly known results
// ---------------------------------------------------------------------------------------------

namespace {
std::vector<uint8_t> q8_0_row(int n, uint64_t seed) {
    return activation_row(NABLA_TYPE_Q8_0, tarn_test::random_normal(n, 0.0f, 1.0f, seed));
}
std::vector<uint8_t> q8_K_row(int n, uint64_t seed) {
    return activation_row(NABLA_TYPE_Q8_K, tarn_test::random_normal(n, 0.0f, 1.0f, seed));
}
// Calls a kernel directly, without the traits table. The NaN start keeps an unwritten result from
// looking like the zeros many tests below expect. Rows passed as temporaries live until the end of
// the calling expression, which covers the call.
float dot(nabla_vec_dot_t f, int n, const void * x, const void * y) {
    float s = NAN;
    f(n, &s, 0, x, 0, y, 0, 1);
    return s;
}
} // namespace

TEST(DotEdges, ZeroValuedCodesGiveZero) {
    // q4_0 code 8, q2_0 code 1, tq2_0 code 1, q6_K code 32: value 0 whatever the activations
    std::vector<block_q4_0> q4(4);
    // 0x88 packs two codes of 8, and each stands for 8 - 8 = 0. The scale is nonzero, so the zero
    // result must come from the codes.
    for (auto & b : q4) { b.d = nabla_fp32_to_fp16(0.5f); memset(b.qs, 0x88, sizeof(b.qs)); }
    EXPECT_EQ(dot(nabla_vec_dot_q4_0_q8_0, 128, q4.data(), q8_0_row(128, 1).data()), 0.0f);

    std::vector<block_q2_0> q2(3);
    // 0x55 is 01 01 01 01 in binary: four 2-bit codes of 1 in every byte.
    for (auto & b : q2) { b.d = nabla_fp32_to_fp16(0.5f); memset(b.qs, 0x55, sizeof(b.qs)); }
    EXPECT_EQ(dot(nabla_vec_dot_q2_0_q8_0, 192, q2.data(), q8_0_row(192, 2).data()), 0.0f);

    std::vector<block_tq2_0> t2(2);
    for (auto & b : t2) { b.d = nabla_fp32_to_fp16(0.5f); memset(b.qs, 0x55, sizeof(b.qs)); }
    // the lanes' integer sums cancel only in total, and each lane is scaled on its own: the
    // result is zero up to the rounding of the per-lane products
    EXPECT_NEAR(dot(nabla_vec_dot_tq2_0_q8_K, 512, t2.data(), q8_K_row(512, 3).data()), 0.0f, 1e-5f);

    std::vector<block_q6_K> q6(2);
    for (auto & b : q6) {
        b.d = nabla_fp32_to_fp16(0.5f);
        memset(b.ql, 0, sizeof(b.ql));
        memset(b.qh, 0xAA, sizeof(b.qh)); // high bits 2 everywhere: code 32
        for (auto & sc : b.scales) sc = 7;
    }
    EXPECT_NEAR(dot(nabla_vec_dot_q6_K_q8_K, 512, q6.data(), q8_K_row(512, 4).data()), 0.0f, 1e-3f);

    std::vector<block_q3_K> q3(1);
    memset(q3.data(), 0, sizeof(block_q3_K));
    // The mask supplies the third bit of each code. With the low bits at 0 every code is 4, which
    // stands for value 0, while the scales and d are set nonzero so that they cannot be the cause
    // of the zero.
    memset(q3[0].hmask, 0xFF, sizeof(q3[0].hmask));
    memset(q3[0].scales, 0x77, sizeof(q3[0].scales));
    q3[0].d = nabla_fp32_to_fp16(1.0f);
    EXPECT_EQ(dot(nabla_vec_dot_q3_K_q8_K, 256, q3.data(), q8_K_row(256, 5).data()), 0.0f);
}

TEST(DotEdges, Q4_1MinTermEqualsSumOfActivationSums) {
    const int n = 96;
    std::vector<block_q4_1> x(3);
    // With d = 0 the codes drop out and every weight is the minimum, 1.0, so the dot product is
    // just the sum of the activations.
    for (auto & b : x) { b.d = 0; b.m = nabla_fp32_to_fp16(1.0f); memset(b.qs, 0, sizeof(b.qs)); }
    const auto y = activation_row(NABLA_TYPE_Q8_1, tarn_test::random_normal(n, 0.0f, 1.0f, 9));
    const block_q8_1 * yb = (const block_q8_1 *) y.data();
    float expect = 0.0f;
    // Uses the stored half-precision block sums, added in block order in float. The test asks for
    // equality, so a kernel that rebuilt the sums from qs could differ by the rounding of s.
    for (int i = 0; i < 3; ++i) expect += 1.0f * f16(yb[i].s);
    EXPECT_EQ(dot(nabla_vec_dot_q4_1_q8_1, n, x.data(), y.data()), expect);
}

TEST(DotEdges, OddBlockCountsUseTheScalarTail) {
    for (nabla_type t : {NABLA_TYPE_IQ4_NL, NABLA_TYPE_MXFP4, NABLA_TYPE_Q2_0}) {
        const auto * tr = nabla_get_type_traits_cpu(t);
        const int blk = (int) nabla_blck_size(t);
        const auto w = random_weight_row(t, 3 * blk, 77);
        const auto a = activation_row(tr->vec_dot_type, tarn_test::random_normal(3 * blk, 0.0f, 1.0f, 78));
        // three blocks == two-block pair + last block alone (each computed on its own)
        const float s3 = dot(tr->vec_dot, 3 * blk, w.data(), a.data());
        const float s2 = dot(tr->vec_dot, 2 * blk, w.data(), a.data());
        // Byte offsets of the third block on each side. They are computed from the same element
        // count, so for q2_0 the activation side moves on by four q8_0 blocks while the weight
        // side moves by two.
        const size_t wb = nabla_row_size(t, 2 * blk), ab = nabla_row_size(tr->vec_dot_type, 2 * blk);
        const float s1 = dot(tr->vec_dot, blk, w.data() + wb, a.data() + ab);
        // Not exact equality, because the kernel may group its float additions differently for
        // three blocks than for two plus one.
        EXPECT_NEAR(s3, s2 + s1, 1e-5f * (std::abs(s2) + std::abs(s1))) << nabla_type_name(t);
    }
}

TEST(DotEdges, Mxfp4AndNvfp4Scales) {
    // e = 127 with code 7 (value 6 doubled): weight 12 * 2^-1 = 6
    block_mxfp4 m{};
    m.e = 127;
    memset(m.qs, 0x77, sizeof(m.qs));
    std::vector<float> ones(32, 1.0f);
    const auto a = activation_row(NABLA_TYPE_Q8_0, ones); // quants 127, d = half(1/127)
    // Read back from the block, since 1/127 is rounded when stored as a half. The same value
    // serves the 64-element row below, whose blocks are also all ones.
    const float dy = f16(((const block_q8_0 *) a.data())->d);
    EXPECT_FLOAT_EQ(dot(nabla_vec_dot_mxfp4_q8_0, 32, &m, a.data()), 6.0f * 127 * 32 * dy);

    // nvfp4 scale byte 0x7F: that sub-block contributes nothing
    block_nvfp4 v{};
    // Four scale bytes cover 16 weights each. 0x7F is a NaN code in E4M3, so a kernel that decoded
    // it literally would return NaN and not the 16 weights of sub-block 1.
    v.d[0] = 0x7F; v.d[1] = 0x38; v.d[2] = 0x7F; v.d[3] = 0x7F;
    memset(v.qs, 0x22, sizeof(v.qs)); // code 2: value 1 after halving
    std::vector<float> ones64(64, 1.0f);
    const auto a2 = activation_row(NABLA_TYPE_Q8_0, ones64);
    // only sub-block 1 counts: 16 weights of kvalues_fp4[2] * ue4m3_half(0x38) = 2 * 0.5 = 1
    EXPECT_FLOAT_EQ(dot(nabla_vec_dot_nvfp4_q8_0, 64, &v, a2.data()), 1.0f * 127 * 16 * dy);
}

TEST(DotEdges, Q1_0AllBitsSet) {
    block_q1_0 x{};
    x.d = nabla_fp32_to_fp16(0.25f);
    // A set bit stands for +d, so every weight is 0.25.
    memset(x.qs, 0xFF, sizeof(x.qs));
    const auto y = q8_0_row(128, 21);
    const block_q8_0 * yb = (const block_q8_0 *) y.data();
    double expect = 0;
    // One weight block spans four q8_0 blocks, each with its own scale. The integer sums must be
    // scaled block by block before they are added; one sum over all 128 elements would be wrong.
    for (int k = 0; k < 4; ++k) {
        int sq = 0;
        for (int j = 0; j < 32; ++j) sq += yb[k].qs[j];
        expect += (double) f16(yb[k].d) * sq;
    }
    EXPECT_NEAR(dot(nabla_vec_dot_q1_0_q8_0, 128, &x, y.data()), 0.25 * expect, 1e-5 * std::abs(expect) + 1e-6);
}

TEST(DotEdges, F8E4M3TailAndNaN) {
    // 35 elements are one stretch of 32 plus a tail of 3, so both parts of a kernel that works in
    // such steps are reached.
    const int n = 35;
    std::vector<uint8_t> x(n);
    std::vector<float> y = tarn_test::random_uniform(n, -1.0f, 1.0f, 31);
    // The values run through -3 to 3, small integers that E4M3 holds exactly.
    for (int i = 0; i < n; ++i) x[i] = nabla_fp32_to_fp8_e4m3((float) (i % 7) - 3.0f);
    double ref = 0;
    for (int i = 0; i < n; ++i) ref += (double) nabla_table_e4m3_f32[x[i]] * y[i];
    EXPECT_NEAR(dot(nabla_vec_dot_f8_e4m3_f32, n, x.data(), y.data()), ref, 1e-5);
    // A negative length must give 0, even though the pointers are into the middle of valid rows.
    EXPECT_EQ(dot(nabla_vec_dot_f8_e4m3_f32, -3, x.data() + 20, y.data() + 20), 0.0f);
    // Index 33 lies in the tail beyond 32 elements. The next case clears it and puts the negative
    // NaN code at index 3, so each NaN has to get through on its own from its own part of the row.
    x[33] = 0x7F;
    EXPECT_TRUE(std::isnan(dot(nabla_vec_dot_f8_e4m3_f32, n, x.data(), y.data())));
    x[33] = 0; x[3] = 0xFF;
    EXPECT_TRUE(std::isnan(dot(nabla_vec_dot_f8_e4m3_f32, n, x.data(), y.data())));
}

TEST(DotEdges, KQuantMinTerms) {
    // q2_K codes 0 with scale byte 0x10: every value is -dmin
    block_q2_K x{};
    // The low nibble is the scale and the high nibble the minimum: scale 0 and minimum 1 give 0 -
    // 1 * 0.5 = -0.5 for every weight.
    memset(x.scales, 0x10, sizeof(x.scales));
    x.d = nabla_fp32_to_fp16(1.0f);
    x.dmin = nabla_fp32_to_fp16(0.5f);
    const auto y = q8_K_row(256, 41);
    const block_q8_K * yb = (const block_q8_K *) y.data();
    int bs = 0;
    // Each of the 16 entries is the sum of 16 consecutive quants, so together they add up to the
    // sum of all 256.
    for (int j = 0; j < 16; ++j) bs += yb->bsums[j];
    EXPECT_NEAR(dot(nabla_vec_dot_q2_K_q8_K, 256, &x, y.data()), -yb->d * 0.5f * bs, 1e-6 * std::abs(yb->d * bs) + 1e-7);

    // q4_K with dmin 0: scale term alone, and against the dequantizer
    const auto w = random_weight_row(NABLA_TYPE_Q4_K, 256, 42);
    std::vector<uint8_t> w0 = w;
    ((block_q4_K *) w0.data())->dmin = 0;
    // Without a minimum there is no second large term to subtract, so the bound can be 1e-6, well
    // below the 2e-5 that tolerance gives this type.
    const DotCheck c = run_dot(NABLA_TYPE_Q4_K, w0, y, 256);
    EXPECT_NEAR(c.got, c.ref, 1e-6 * c.scale);
}

TEST(DotEdges, TernaryTritExtremes) {
    // tq1_0 byte 0 is five trits 0 (value -1), byte 255 five trits 2 (value +1)
    for (uint8_t fill : {(uint8_t) 0, (uint8_t) 255}) {
        block_tq1_0 x{};
        memset(x.qs, fill, sizeof(x.qs));
        memset(x.qh, fill, sizeof(x.qh));
        x.d = nabla_fp32_to_fp16(1.0f);
        const auto y = q8_K_row(256, 51);
        const block_q8_K * yb = (const block_q8_K *) y.data();
        int sq = 0;
        for (int j = 0; j < 256; ++j) sq += yb->qs[j];
        // qh bytes hold four digits each: byte 255 gives digit 4... only digits 0..3 are read
        std::vector<float> w(256);
        nabla_dequantize_row_tq1_0(&x, w.data(), 256);
        double ref = 0;
        for (int j = 0; j < 256; ++j) ref += (double) w[j] * yb->qs[j];
        // 256 * 127 bounds the sum of the quant magnitudes, so the allowed error is about 0.33 *
        // |d|. One unit too many in the integer sum shifts the result by a full |d| and is caught.
        EXPECT_NEAR(dot(nabla_vec_dot_tq1_0_q8_K, 256, &x, y.data()), yb->d * ref, 1e-5 * std::abs(yb->d) * 256 * 127);
        if (fill == 0) {
            // Every weight is exactly -1 here and integer sums of this size are exact in double,
            // hence the zero tolerance. For fill 255 only agreement with the dequantizer is
            // checked.
            EXPECT_NEAR(ref, -sq, 0.0);
        }
    }
}

TEST(DotEdges, GridTypesKnownWeights) {
    const auto y = q8_K_row(256, 61);
    const block_q8_K * yb = (const block_q8_K *) y.data();
    int sq = 0;
    for (int j = 0; j < 256; ++j) sq += yb->qs[j];

    // iq2_xxs grid 0, sign 0, scale code 0: every weight is D
    block_iq2_xxs a{};
    a.d = nabla_fp32_to_fp16(0.5f);
    EXPECT_NEAR(dot(nabla_vec_dot_iq2_xxs_q8_K, 256, &a, y.data()), 0.5 * yb->d * sq, 1e-5 * std::abs(yb->d) * 256 * 127);

    // iq3_s grid 0 (all 1) with scale code 0 (ls = 1): weights equal to D, no final factor
    block_iq3_s b{};
    b.d = nabla_fp32_to_fp16(0.5f);
    EXPECT_NEAR(dot(nabla_vec_dot_iq3_s_q8_K, 256, &b, y.data()), 0.5 * yb->d * sq, 1e-5 * std::abs(yb->d) * 256 * 127);

    // iq1_s grid 0 (all -1) with the delta bit: every value is D * (-1 - 1/8)
    block_iq1_s c{};
    c.d = nabla_fp32_to_fp16(0.5f);
    // Only the top bit is set; the remaining bits leave the scale codes and the high grid index
    // bits at 0.
    for (auto & h : c.qh) h = 0x8000;
    EXPECT_NEAR(dot(nabla_vec_dot_iq1_s_q8_K, 256, &c, y.data()), 0.5 * -1.125 * yb->d * sq, 1e-5 * std::abs(yb->d) * 256 * 127);

    // iq2_xs sign index 1: elements 0 and 7 of the group negated (the parity bit)
    block_iq2_xs e{};
    e.d = nabla_fp32_to_fp16(1.0f);
    // The low 9 bits are the grid index, here 0, and the bits above them the sign index, here 1.
    for (auto & w : e.qs) w = (uint16_t) (1u << 9);
    std::vector<float> w(256);
    nabla_dequantize_row_iq2_xs(&e, w.data(), 256);
    // Checks the dequantizer's signs first, because its output is the reference for the kernel
    // just below.
    EXPECT_LT(w[0], 0.0f);
    EXPECT_LT(w[7], 0.0f);
    EXPECT_GT(w[1], 0.0f);
    double ref = 0;
    for (int j = 0; j < 256; ++j) ref += (double) w[j] * yb->qs[j];
    EXPECT_NEAR(dot(nabla_vec_dot_iq2_xs_q8_K, 256, &e, y.data()), yb->d * ref, 1e-5 * std::abs(yb->d) * 256 * 127);
}

TEST(DotEdges, Iq1mHalfScaleFromScaleWords) {
    block_iq1_m x{};
    // The top nibbles, first word lowest, are F, 3, B and 0, which join to the half 0x0B3F. The
    // lower 12 bits of each word hold scale codes and stay 0.
    const uint16_t words[4] = {0xF000, 0x3000, 0xB000, 0x0000};
    memcpy(x.scales, words, 8);
    // grid row 0 (all -1), positive delta, scale codes 0: value = D * (-1 + 1/8), D = half 0x0B3F
    const float D = nabla_fp16_to_fp32(0x0B3F);
    const auto y = q8_K_row(256, 71);
    const block_q8_K * yb = (const block_q8_K *) y.data();
    int sq = 0;
    for (int j = 0; j < 256; ++j) sq += yb->qs[j];
    // D is only about 2.2e-4, so the tolerance is multiplied by it; a bound without D would be
    // thousands of times too loose to notice a wrong scale.
    EXPECT_NEAR(dot(nabla_vec_dot_iq1_m_q8_K, 256, &x, y.data()), D * -0.875 * yb->d * sq, 1e-5 * std::abs(D * yb->d) * 256 * 127);
}

TEST(DotEdges, ZeroActivationScalesGiveZero) {
    for (nabla_type t : kernel_types()) {
        const auto * tr = nabla_get_type_traits_cpu(t);
        if (tr->vec_dot_type != NABLA_TYPE_Q8_K) continue;
        std::vector<float> zeros(256, 0.0f);
        const auto a = activation_row(NABLA_TYPE_Q8_K, zeros);
        const auto w = random_weight_row(t, 256, 81);
        // The weights are random and nonzero, so the zero must come from the activations, both in
        // the scale terms and in the minimum terms. A result of -0.0 also passes, as it compares
        // equal to 0.0.
        EXPECT_EQ(dot(tr->vec_dot, 256, w.data(), a.data()), 0.0f) << nabla_type_name(t);
    }
}

TEST(DotEdges, NegativeActivationScaleCarriesItsSign) {
    // largest magnitude positive: q8_K stores a negative d; the kernels must use it as stored
    std::vector<float> v = tarn_test::random_uniform(256, -1.0f, 1.0f, 91);
    // The other values stay within [-1, 1], so 3.0 is sure to have the largest magnitude.
    v[17] = 3.0f;
    const auto a = activation_row(NABLA_TYPE_Q8_K, v);
    // Without a negative d the loop would prove nothing about the sign, so the test stops here. A
    // kernel that used |d| would return the negated result and miss by twice the reference.
    ASSERT_LT(((const block_q8_K *) a.data())->d, 0.0f);
    for (nabla_type t : kernel_types()) {
        const auto * tr = nabla_get_type_traits_cpu(t);
        if (tr->vec_dot_type != NABLA_TYPE_Q8_K) continue;
        const auto w = random_weight_row(t, 256, 92);
        const DotCheck c = run_dot(t, w, a, 256);
        EXPECT_NEAR(c.got, c.ref, tolerance(t) * c.scale + 1e-30) << nabla_type_name(t);
    }
}
