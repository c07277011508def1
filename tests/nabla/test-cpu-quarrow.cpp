// Blocked GEMM: the float family bit for bit against a scalar model of its 8-lane fma chains and
// fixed horizontal sum (every k remainder, every column-tile split, rows ending at a guard page,
// every output written once), the quantized family bit for bit against a scalar model of its block
// arithmetic, thread-count independence, and the declined cases.
#include "nabla.h"
#include "base/nabla-quant-blocks.h"
#include "op-harness.h"
#include "test-support.h"

#include "cpu/vec/nabla-cpu-impl.h"
#include "cpu/vec/nabla-cpu-tables.h"
#include "cpu/gemm/quarrow/sgemm.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// Checks quarrow_sgemm by filling operand buffers, running the multiplication on an OpenMP team
// and recomputing the outputs with scalar models that must agree bit for bit. The models work from
// the values as stored in the tested type, so narrowing error does not enter. In these model
// checks the output starts as NaN with padding after each row, which exposes both missing and
// stray writes. The CPU set-up declared here runs once, before the first test.
struct CpuInit : ::testing::Environment {
    void SetUp() override { nabla_cpu_init(); }
};
// Registering from a static initializer puts the environment in place before the tests run.
// GoogleTest takes ownership of the object, so g_env must not be deleted.
const auto * g_env = ::testing::AddGlobalTestEnvironment(new CpuInit);

// A thread team of n OpenMP threads with its own pool record (barrier and chunk counter).
class team {
  public:
    explicit team(int n) : n_(n), workers_(new nabla_compute_state[n]) {
        tp_ = new nabla_threadpool();
        tp_->workers   = workers_.get();
        tp_->n_threads = n;
        tp_->n_threads_cur.store(n);
        tp_->chunks[0].next.store(0);
        tp_->chunks[1].next.store(0);
    }
    // Only the record is freed here; workers_ releases the array it points to after this body. The
    // unique_ptr member also makes team non-copyable, which keeps tp_ from being deleted twice.
    ~team() { delete tp_; }

    // Runs quarrow_sgemm on every thread; true when all threads accepted, false when all declined.
    bool sgemm(int64_t m, int64_t n, int64_t k, const void * A, int64_t lda, const void * B, int64_t ldb, float * C,
               int64_t ldc, nabla_type at, nabla_type bt, nabla_type ct = NABLA_TYPE_F32) {
        // -1 matches neither verdict, so a slot that no thread filled would count as a
        // disagreement. Each thread writes only its own slot, and the parallel region joins them
        // before the slots are read.
        std::vector<int> res(n_, -1);
#pragma omp parallel num_threads(n_)
        {
            nabla_compute_params p = {};
            p.ith        = omp_get_thread_num();
            p.nth        = n_;
            p.threadpool = tp_;
            res[p.ith]   = quarrow_sgemm(&p, m, n, k, A, lda, B, ldb, C, ldc, at, bt, ct) ? 1 : 0;
        }
        for (int r : res) EXPECT_EQ(r, res[0]) << "threads disagree";
        return res[0] == 1;
    }

  private:
    int                                    n_;
    std::unique_ptr<nabla_compute_state[]> workers_;
    nabla_threadpool *                     tp_;
};

// Adds lane t to lane t + 4, then pairs 0 with 2 and 1 with 3. Lanes holding 1 to 8 give 6, 8, 10,
// 12, then 16 and 20, then 36. Float addition is not associative, so another order could change
// the last bits and break the comparison.
float fixed_hsum(const float * x) {
    float s[4];
    for (int t = 0; t < 4; ++t) s[t] = x[t] + x[t + 4];
    const float t0 = s[0] + s[2], t1 = s[1] + s[3];
    return t0 + t1;
}

// ------------------------------------------------------------------------------------------------
// float family
// ------------------------------------------------------------------------------------------------

struct float_operands {
    nabla_type         type;
    std::vector<float> values;   // the exact widened values
    std::vector<uint8_t> bytes;  // stored form
};

// Keeps two views of one operand: the bytes handed to the multiplication and the floats they
// decode to. For f16 and bf16 the values come from the narrowed number, not from v. Any type other
// than f32 or f16 is packed as bf16.
float_operands make_operand(nabla_type t, size_t n, uint64_t seed) {
    float_operands o;
    o.type = t;
    const auto v = tarn_test::random_uniform(n, -1.0f, 1.0f, seed);
    o.bytes.resize(n * nabla_type_size(t));
    o.values.resize(n);
    for (size_t i = 0; i < n; ++i) {
        if (t == NABLA_TYPE_F32) {
            memcpy(&o.bytes[4 * i], &v[i], 4);
            o.values[i] = v[i];
        } else if (t == NABLA_TYPE_F16) {
            const nabla_fp16_t h = nabla_fp32_to_fp16(v[i]);
            memcpy(&o.bytes[2 * i], &h, 2);
            o.values[i] = nabla_fp16_to_fp32(h);
        } else {
            const nabla_bf16_t h = nabla_fp32_to_bf16(v[i]);
            memcpy(&o.bytes[2 * i], &h, 2);
            o.values[i] = nabla_bf16_to_fp32(h);
        }
    }
    return o;
}

// C(i, j) as the tile computes it: lane l % 8 holds the fma chain of the elements l, in order.
float float_model(const float * a, const float * b, int64_t k) {
    // With k = 10, lanes 0 and 1 each take two terms and lanes 2 to 7 one. With k = 0 all lanes
    // stay 0 and the result is +0.
    float lane[8] = {};
    for (int64_t l = 0; l < k; ++l) lane[l % 8] = std::fmaf(a[l], b[l], lane[l % 8]);
    return fixed_hsum(lane);
}

// Places bytes so that they end exactly at a guard page.
struct guarded_copy {
    tarn_test::guarded_buffer buf;
    explicit guarded_copy(const std::vector<uint8_t> & b) : buf(b.size()) {
        // An empty vector may return a null pointer, which memcpy must not be given even for zero
        // bytes. This happens when k is 0.
        if (!b.empty()) memcpy(buf.data(), b.data(), b.size());
    }
    const void * data() const { return buf.data(); }
};

// C(i, j) comes from row i of A and row j of B and is stored at j * ldc + i. The last 3 floats of
// each stored row are padding and must still be NaN afterwards. A failed ASSERT returns only from
// this helper, so looping callers look at HasFailure.
void check_float(nabla_type at, nabla_type bt, int64_t m, int64_t n, int64_t k, int nth) {
    SCOPED_TRACE(std::string(nabla_type_name(at)) + " x " + nabla_type_name(bt) + " m " + std::to_string(m) + " n " +
                 std::to_string(n) + " k " + std::to_string(k) + " threads " + std::to_string(nth));
    const auto A = make_operand(at, (size_t) (m * k), 100 + k);
    const auto B = make_operand(bt, (size_t) (n * k), 200 + n);
    guarded_copy ga(A.bytes), gb(B.bytes);   // the last rows end at a guard page
    const int64_t ldc = m + 3;
    std::vector<float> C((size_t) (ldc * n), NAN);
    team tm(nth);
    ASSERT_TRUE(tm.sgemm(m, n, k, ga.data(), k, gb.data(), k, C.data(), ldc, at, bt));
    int bad = 0;
    for (int64_t j = 0; j < n; ++j) {
        for (int64_t i = 0; i < ldc; ++i) {
            const float got = C[(size_t) (j * ldc + i)];
            if (i >= m) {
                // bad grows only when the first condition holds, so every mismatch is counted but
                // just the first five are printed.
                if (!std::isnan(got) && bad++ < 5) ADD_FAILURE() << "padding written at " << i << ", " << j;
                continue;
            }
            const float want = float_model(A.values.data() + i * k, B.values.data() + j * k, k);
            if (tarn_test::f32_bits(got) != tarn_test::f32_bits(want) && bad++ < 5) {
                ADD_FAILURE() << "C(" << i << ", " << j << ") = " << got << ", model " << want;
            }
        }
    }
    EXPECT_EQ(bad, 0);
}

TEST(Quarrow, FloatFamilyMatchesFmaModel) {
    const std::pair<nabla_type, nabla_type> pairs[] = {
        { NABLA_TYPE_F32, NABLA_TYPE_F32 },
        { NABLA_TYPE_F16, NABLA_TYPE_F16 },
        { NABLA_TYPE_F16, NABLA_TYPE_F32 },
        { NABLA_TYPE_BF16, NABLA_TYPE_BF16 },
    };
    for (const auto & pr : pairs) {
        for (int64_t k : { 0, 5, 9, 10, 13, 4097 }) {
            for (int64_t n : { 2, 5, 61, 512 }) {
                // Four rows keep the largest case to 4 * 512 * 4097, about 8.4 million
                // multiply-adds, instead of about 33.6 million.
                const int64_t m = (k == 4097 && n == 512) ? 4 : 16;
                check_float(pr.first, pr.second, m, n, k, n == 61 ? 3 : 4);
                if (HasFailure()) return;
            }
        }
    }
}

TEST(Quarrow, FloatRowBlockingAndThreads) {
    // m = 16 on 8 threads (8-row jobs), m = 64 on 4 threads (16-row jobs), m = 12 (4-row jobs),
    // single thread, more threads than jobs
    check_float(NABLA_TYPE_F32, NABLA_TYPE_F32, 16, 37, 33, 8);
    check_float(NABLA_TYPE_F32, NABLA_TYPE_F32, 64, 100, 40, 4);
    check_float(NABLA_TYPE_F16, NABLA_TYPE_F32, 12, 7, 31, 1);
    check_float(NABLA_TYPE_BF16, NABLA_TYPE_BF16, 4, 3, 17, 16);
    check_float(NABLA_TYPE_F16, NABLA_TYPE_F16, 48, 4, 300, 16);
}

// ------------------------------------------------------------------------------------------------
// quantized family
// ------------------------------------------------------------------------------------------------

// 32 signed values of a weight block.
void decode_weight(nabla_type t, const uint8_t * b, int8_t * w) {
    switch (t) {
        case NABLA_TYPE_Q8_0:
            memcpy(w, b + 2, 32);
            break;
        case NABLA_TYPE_Q4_0:
            for (int e = 0; e < 16; ++e) {
                // Low nibbles hold elements 0 to 15 and high nibbles 16 to 31; subtracting 8 gives
                // the range -8 to 7.
                w[e]      = (int8_t) ((b[2 + e] & 15) - 8);
                w[e + 16] = (int8_t) ((b[2 + e] >> 4) - 8);
            }
            break;
        case NABLA_TYPE_IQ4_NL:
            for (int e = 0; e < 16; ++e) {
                w[e]      = kvalues_iq4nl[b[2 + e] & 15];
                w[e + 16] = kvalues_iq4nl[b[2 + e] >> 4];
            }
            break;
        case NABLA_TYPE_Q5_0: {
            uint32_t qh;
            memcpy(&qh, b + 2, 4);
            for (int e = 0; e < 32; ++e) {
                const int nib = e < 16 ? (b[6 + e] & 15) : (b[6 + e - 16] >> 4);
                // The qh bit is the fifth, highest bit, so the range is -16 to 15: nibble 3 gives
                // -13 with the bit clear and 3 with it set.
                w[e] = (int8_t) (nib + 16 * ((qh >> e) & 1) - 16);
            }
            break;
        }
        default:
            FAIL();
    }
}

float half_bits(const uint8_t * p) {
    nabla_fp16_t h;
    memcpy(&h, p, 2);
    return nabla_fp16_to_fp32(h);
}

// Here k counts blocks, not elements. Each block adds one fma step per lane, and lane p takes the
// sum of the four products 4p to 4p + 3. Activation blocks are 34 bytes: a 2-byte f16 scale, then
// 32 signed bytes.
float quant_model(nabla_type t, const uint8_t * arow, const uint8_t * brow, int64_t k) {
    const size_t asz = nabla_type_size(t);
    float lane[8] = {};
    for (int64_t l = 0; l < k; ++l) {
        int8_t w[32];
        decode_weight(t, arow + l * asz, w);
        const uint8_t * xb = brow + l * 34;
        const float scale = half_bits(arow + l * asz) * half_bits(xb);
        for (int p = 0; p < 8; ++p) {
            int32_t s = 0;
            for (int q = 0; q < 4; ++q) s += (int32_t) w[4 * p + q] * (int8_t) xb[2 + 4 * p + q];
            // The sum is at most 4 * 128 * 128 = 65536 in magnitude, so its conversion to float is
            // exact. The product of two 11-bit f16 significands is exact as well, which leaves the
            // fma as the only rounding in the step.
            lane[p] = std::fmaf(scale, (float) s, lane[p]);
        }
    }
    return fixed_hsum(lane);
}

std::vector<uint8_t> random_blocks(nabla_type t, int64_t nblocks, uint64_t seed, bool activations) {
    std::mt19937_64 g(seed);
    const size_t bsz = nabla_type_size(t);
    std::vector<uint8_t> v(bsz * nblocks);
    for (auto & b : v) b = (uint8_t) g();
    std::uniform_real_distribution<float> ud(0.001f, 0.1f);
    for (int64_t i = 0; i < nblocks; ++i) {
        // Replaces the random first two bytes, which could decode to infinity or NaN, with a scale
        // of either sign between about 0.001 and 0.1 in magnitude.
        const nabla_fp16_t h = nabla_fp32_to_fp16((g() & 1) ? ud(g) : -ud(g));
        memcpy(&v[i * bsz], &h, 2);
        if (activations) {
            // the q8_0 quantizer never writes -128
            for (int e = 0; e < 32; ++e) if (v[i * bsz + 2 + e] == 0x80) v[i * bsz + 2 + e] = 0x81;
        }
    }
    return v;
}

void check_quant(nabla_type t, int64_t m, int64_t n, int64_t k, int nth) {
    SCOPED_TRACE(std::string(nabla_type_name(t)) + " m " + std::to_string(m) + " n " + std::to_string(n) + " k " +
                 std::to_string(k) + " threads " + std::to_string(nth));
    // lda and ldb count blocks and differ from k and from each other. The spare blocks hold random
    // data, so running past k or mixing up the strides would change the result. They also keep the
    // buffers non-empty when k is 0.
    const int64_t lda = k + 1, ldb = k + 2, ldc = m + 1;
    const auto A = random_blocks(t, m * lda, 300 + m + t, false);
    const auto B = random_blocks(NABLA_TYPE_Q8_0, n * ldb, 400 + n, true);
    std::vector<float> C((size_t) (ldc * n), NAN);
    team tm(nth);
    ASSERT_TRUE(tm.sgemm(m, n, k, A.data(), lda, B.data(), ldb, C.data(), ldc, t, NABLA_TYPE_Q8_0));
    int bad = 0;
    for (int64_t j = 0; j < n; ++j) {
        for (int64_t i = 0; i < ldc; ++i) {
            const float got = C[(size_t) (j * ldc + i)];
            if (i >= m) {
                if (!std::isnan(got) && bad++ < 5) ADD_FAILURE() << "padding written at " << i << ", " << j;
                continue;
            }
            const float want = quant_model(t, &A[(size_t) (i * lda) * nabla_type_size(t)], &B[(size_t) (j * ldb) * 34], k);
            if (tarn_test::f32_bits(got) != tarn_test::f32_bits(want) && bad++ < 5) {
                ADD_FAILURE() << "C(" << i << ", " << j << ") = " << got << ", model " << want;
            }
        }
    }
    EXPECT_EQ(bad, 0);
}

TEST(Quarrow, QuantFamilyMatchesBlockModel) {
    for (nabla_type t : { NABLA_TYPE_Q4_0, NABLA_TYPE_Q5_0, NABLA_TYPE_Q8_0, NABLA_TYPE_IQ4_NL }) {
        for (int64_t m : { 1, 3, 7, 16 }) {
            for (int64_t n : { 2, 3, 5, 13 }) {
                for (int64_t k : { 0, 1, 9 }) {
                    // Spreads the cases over 1 to 4 threads: m = 16, n = 13, k = 9 sums to 38, and
                    // 38 % 4 + 1 gives 3.
                    check_quant(t, m, n, k, (int) ((m + n + k) % 4) + 1);
                    if (HasFailure()) return;
                }
            }
        }
        check_quant(t, 37, 29, 16, 16);
    }
}

TEST(Quarrow, QuantDecodingEdges) {
    // q4_0 byte 0x8F: element e is 7, element e + 16 is 0; q5_0 qh bit 16 belongs to element 16
    std::vector<uint8_t> a(22, 0), b(34, 0);
    const nabla_fp16_t one = nabla_fp32_to_fp16(1.0f);
    memcpy(&a[0], &one, 2);
    memcpy(&b[0], &one, 2);
    std::vector<uint8_t> a2 = a;   // second row: reuse for n = 2
    // Two activation rows are used because a single one is declined. Each has one non-zero
    // element, so an output reads out one decoded weight; the zero bytes of q4_0, which decode to
    // -8, are multiplied by 0.
    std::vector<uint8_t> bb(68, 0);
    memcpy(&bb[0], &one, 2);
    memcpy(&bb[34], &one, 2);
    bb[2 + 0]  = 1;      // row 0 picks element 0
    bb[34 + 2 + 16] = 1; // row 1 picks element 16
    float C[2];
    team tm(1);

    std::vector<uint8_t> q4(18, 0);
    memcpy(&q4[0], &one, 2);
    q4[2] = 0x8F;
    ASSERT_TRUE(tm.sgemm(1, 2, 1, q4.data(), 1, bb.data(), 1, C, 1, NABLA_TYPE_Q4_0, NABLA_TYPE_Q8_0));
    EXPECT_EQ(C[0], 7.0f);
    EXPECT_EQ(C[1], 0.0f);

    std::vector<uint8_t> q5(22, 0);
    memcpy(&q5[0], &one, 2);
    const uint32_t qh = 1;
    memcpy(&q5[2], &qh, 4);
    ASSERT_TRUE(tm.sgemm(1, 2, 1, q5.data(), 1, bb.data(), 1, C, 1, NABLA_TYPE_Q5_0, NABLA_TYPE_Q8_0));
    EXPECT_EQ(C[0], 0.0f);
    // Element 16 has nibble 0 and a clear qh bit, so 0 + 0 - 16 = -16; element 0 has its bit set
    // and gives 0 + 16 - 16 = 0.
    EXPECT_EQ(C[1], -16.0f);

    std::vector<uint8_t> nl(18, 0);
    memcpy(&nl[0], &one, 2);
    nl[2] = 0xF0;   // element 0: index 0, element 16: index 15
    ASSERT_TRUE(tm.sgemm(1, 2, 1, nl.data(), 1, bb.data(), 1, C, 1, NABLA_TYPE_IQ4_NL, NABLA_TYPE_Q8_0));
    EXPECT_EQ(C[0], -127.0f);
    EXPECT_EQ(C[1], 113.0f);

    std::vector<uint8_t> q8(34, 0);
    memcpy(&q8[0], &one, 2);
    q8[2] = 0x80;   // -128 multiplies exactly
    bb[2] = 127;
    ASSERT_TRUE(tm.sgemm(1, 2, 1, q8.data(), 1, bb.data(), 1, C, 1, NABLA_TYPE_Q8_0, NABLA_TYPE_Q8_0));
    EXPECT_EQ(C[0], -128.0f * 127.0f);
}

TEST(Quarrow, DeclinedCasesWriteNothing) {
    std::vector<float> A(64 * 8, 1.0f), B(64 * 8, 1.0f);
    // All calls share this buffer and it is checked once at the end, so a write by any of them is
    // caught.
    std::vector<float> C(64, NAN);
    team tm(3);
    // one activation row
    EXPECT_FALSE(tm.sgemm(8, 1, 8, A.data(), 8, B.data(), 8, C.data(), 8, NABLA_TYPE_F32, NABLA_TYPE_F32));
    // destination not f32
    EXPECT_FALSE(tm.sgemm(8, 2, 8, A.data(), 8, B.data(), 8, C.data(), 8, NABLA_TYPE_F32, NABLA_TYPE_F32, NABLA_TYPE_F16));
    // float rows not a multiple of 4
    EXPECT_FALSE(tm.sgemm(6, 2, 8, A.data(), 8, B.data(), 8, C.data(), 8, NABLA_TYPE_F32, NABLA_TYPE_F32));
    // unsupported pairs
    EXPECT_FALSE(tm.sgemm(8, 2, 8, A.data(), 8, B.data(), 8, C.data(), 8, NABLA_TYPE_BF16, NABLA_TYPE_F32));
    // The reverse of the accepted f16 by f32 pair: the order of the types matters.
    EXPECT_FALSE(tm.sgemm(8, 2, 8, A.data(), 8, B.data(), 8, C.data(), 8, NABLA_TYPE_F32, NABLA_TYPE_F16));
    EXPECT_FALSE(tm.sgemm(8, 2, 1, A.data(), 1, B.data(), 1, C.data(), 8, NABLA_TYPE_Q4_0, NABLA_TYPE_F32));
    EXPECT_FALSE(tm.sgemm(8, 2, 1, A.data(), 1, B.data(), 1, C.data(), 8, NABLA_TYPE_Q4_K, NABLA_TYPE_Q8_K));
    EXPECT_FALSE(tm.sgemm(8, 2, 1, A.data(), 1, B.data(), 1, C.data(), 8, NABLA_TYPE_Q8_0, NABLA_TYPE_Q8_1));
    for (float c : C) EXPECT_TRUE(std::isnan(c));
}

}  // namespace
