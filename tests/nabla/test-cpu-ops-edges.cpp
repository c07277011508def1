// Element inputs with expected output bits: the rounding, NaN, zero-sign and saturation cases of
// the unary, binary and copy/convert operations, plus exhaustive f8_e4m3 and random f16 checks.
#include "op-harness.h"

#include "cpu/ops/binary-ops.h"
#include "cpu/ops/ops.h"
#include "cpu/ops/unary-ops.h"

#include <gtest/gtest.h>

#include <immintrin.h>
#include <cmath>
#include <cstring>
#include <random>

using namespace tarn_test;

namespace {

// Selects the node run_case builds: unary attaches the five params to one source, binary fills a
// second source from b, and copy ignores fn and goes through the CPY forward.
enum class kind { unary, binary, copy };

// One row of the table. The struct stays an aggregate, so rows are written positionally and may
// stop after expect; the trailing members then keep their defaults. Adding or moving a member
// before expect shifts the meaning of each row.
struct edge_case {
    const char * what;
    kind         k;
    forward_fn   fn;        // unary / binary entry (copy uses the CPY forward)
    // Unary and copy rows repeat t0 in t1, which run_case reads just for binary rows.
    nabla_type   t0, t1, td;
    // Narrow types use the low bits: an f16 1.0 is written 0x3C00, not shifted up.
    uint32_t     a, b;      // input bits in the source types' widths
    uint32_t     expect;    // output bits in the node type's width
    // When set, expect is ignored and the output passes if is_nan_bits accepts it, whatever its
    // sign or payload.
    bool         any_nan = false;   // expect some NaN rather than exact bits
    // Slot 0 is the UNARY sub-op and slots 1 to 4 hold float bit patterns. Only the XIELU row
    // fills them; the other unary rows leave zeros, since fn is called directly and not chosen by
    // the sub-op.
    int32_t      params[5] = {0, 0, 0, 0, 0};
};

uint32_t fb(float f) { return f32_bits(f); }

// 19 equal elements: two full 8-lane groups and a scalar tail.
constexpr int64_t N = 19;

// Copies the low bytes of bits into each element, which relies on little-endian order: for a
// two-byte type, 0x3C00 is taken from the first two bytes of the word. Elements are stepped by
// type size, so the tensor must be packed and its type at most four bytes wide.
void put(nabla_tensor * t, uint32_t bits) {
    const size_t ts = nabla_type_size(t->type);
    for (int64_t i = 0; i < t->ne[0]; ++i) {
        memcpy((char *) t->data + i * ts, &bits, ts);
    }
}

// Drops the sign bit and compares with the infinity pattern: a larger magnitude means an all-ones
// exponent with a non-zero mantissa, so bf16 0x7FC0 is a NaN and 0x7F80 is not. f8_e4m3 has no
// infinity, and its one NaN magnitude is 0x7F. Types without a NaN, such as i32, give false.
bool is_nan_bits(nabla_type t, uint32_t v) {
    switch (t) {
        case NABLA_TYPE_F32:  return (v & 0x7FFFFFFFu) > 0x7F800000u;
        case NABLA_TYPE_F16:  return (v & 0x7FFFu) > 0x7C00u;
        case NABLA_TYPE_BF16: return (v & 0x7FFFu) > 0x7F80u;
        case NABLA_TYPE_F8_E4M3: return (v & 0x7Fu) == 0x7Fu;
        default: return false;
    }
}

// Builds a fresh one-row node for the case, runs it and checks all 19 outputs. Since the inputs
// are equal, a vector lane and the scalar tail that disagree show up as a failure at some indices
// and not at others.
void run_case(const edge_case & c) {
    op_ctx oc(1 << 20);
    nabla_tensor * a = oc.tensor(c.t0, {N});
    put(a, c.a);
    nabla_tensor * d = oc.tensor(c.td, {N});
    switch (c.k) {
        case kind::unary: {
            std::vector<int32_t> p(c.params, c.params + 5);
            oc.node(d, NABLA_OP_UNARY, {a}, p);
            run_direct(c.fn, d, 1);
        } break;
        case kind::binary: {
            nabla_tensor * b = oc.tensor(c.t1, {N});
            put(b, c.b);
            // Each binary row records DIV on the node, also for add, sub and mul; the arithmetic
            // comes from c.fn, which is handed to run_direct.
            oc.node(d, NABLA_OP_DIV, {a, b});
            run_direct(c.fn, d, 1);
        } break;
        case kind::copy:
            // The destination is also listed as the second source, the form a CPY node takes.
            oc.node(d, NABLA_OP_CPY, {a, d});
            // scratch of the from-float path: sized here, the planner's share is tested elsewhere
            run_direct(nabla_compute_forward_cpy, d, 3, nabla_cpu_dup_work_size(d, 3) + 64 * 3);
            break;
    }
    const size_t ts = nabla_type_size(c.td);
    for (int64_t i = 0; i < N; ++i) {
        // Must start at zero: the memcpy fills just the low ts bytes, and the comparison with
        // expect covers all 32 bits.
        uint32_t got = 0;
        memcpy(&got, (const char *) d->data + i * ts, ts);
        if (c.any_nan) {
            EXPECT_TRUE(is_nan_bits(c.td, got)) << c.what << ": element " << i << " = 0x" << std::hex << got;
        } else {
            EXPECT_EQ(got, c.expect) << c.what << ": element " << i << std::hex << " got 0x" << got << " want 0x"
                                     << c.expect;
        }
    }
}

// Expected values are bit patterns, so +0 and -0 count as different results. Bf16 ties go to even:
// 1+2^-8 is 0x3F808000, halfway between 0x3F80 and 0x3F81, and gives 0x3F80; 1+3*2^-8 is
// 0x3F818000 and gives 0x3F82. In f8_e4m3 the largest finite value is 448 = 1.75*2^8, byte 0x7E,
// and 500 and +inf saturate to it. 0.0146484375 is 7.5*2^-9, a tie between subnormal 7 and 8, and
// so becomes 0x08, the smallest normal.
std::vector<edge_case> edge_table() {
    // Short aliases that keep a table row readable; they are plain copies of the enum values.
    const nabla_type F32 = NABLA_TYPE_F32, F16 = NABLA_TYPE_F16, BF16 = NABLA_TYPE_BF16, I32 = NABLA_TYPE_I32,
                     F8 = NABLA_TYPE_F8_E4M3;
    const float nan = std::nanf("");
    // Has only the lowest mantissa bit set. Cutting it to its top 16 bits would give 0x7F80, which
    // is infinity, so a bf16 store has to set the quiet bit and yield 0x7FC0.
    const uint32_t snan = 0x7F800001u;
    // Several rows pin down a formula. EXPM1(1e-10) is 0 because expf(x) - 1 loses the small term,
    // where expm1f would keep it. HARDSWISH(-4) is -0 because -4 is multiplied by a clamped 0.
    // ROUND(0.49999997) would become 1 if it were computed as floor(x + 0.5) in float. In the i32
    // copies, NaN and 3e9 give 0x80000000, the x86 result for an unrepresentable value, and 2^24+1
    // falls back to 2^24 as a tie to even.
    std::vector<edge_case> t = {
        // unary element functions
        {"ABS f16->f32 of -inf", kind::unary, nabla_compute_forward_abs, F16, F16, F32, 0xFC00, 0, 0x7F800000},
        {"NEG bf16 of +0", kind::unary, nabla_compute_forward_neg, BF16, BF16, BF16, 0x0000, 0, 0x8000},
        {"SGN(-0) = +0", kind::unary, nabla_compute_forward_sgn, F32, F32, F32, 0x80000000u, 0, 0},
        {"SGN(NaN) = +0", kind::unary, nabla_compute_forward_sgn, F32, F32, F32, fb(nan), 0, 0},
        {"SGN(-3) = -1", kind::unary, nabla_compute_forward_sgn, F32, F32, F32, fb(-3.0f), 0, fb(-1.0f)},
        {"STEP(0) = 0", kind::unary, nabla_compute_forward_step, F32, F32, F32, 0, 0, 0},
        {"STEP(NaN) = 0", kind::unary, nabla_compute_forward_step, F32, F32, F32, fb(nan), 0, 0},
        {"RELU(-0) = +0", kind::unary, nabla_compute_forward_relu, F32, F32, F32, 0x80000000u, 0, 0},
        {"RELU(NaN) = +0", kind::unary, nabla_compute_forward_relu, F32, F32, F32, fb(nan), 0, 0},
        {"SOFTPLUS(20) uses log1p(exp)", kind::unary, nabla_compute_forward_softplus, F32, F32, F32, fb(20.0f), 0,
         fb(log1pf(expf(20.0f)))},
        {"SOFTPLUS(20.5) = 20.5", kind::unary, nabla_compute_forward_softplus, F32, F32, F32, fb(20.5f), 0, fb(20.5f)},
        {"HARDSIGMOID(-3) = 0", kind::unary, nabla_compute_forward_hardsigmoid, F32, F32, F32, fb(-3.0f), 0, 0},
        {"HARDSIGMOID(0) = 0.5", kind::unary, nabla_compute_forward_hardsigmoid, F32, F32, F32, 0, 0, fb(0.5f)},
        {"HARDSIGMOID(3) = 1", kind::unary, nabla_compute_forward_hardsigmoid, F32, F32, F32, fb(3.0f), 0, fb(1.0f)},
        {"HARDSIGMOID(NaN) = 0", kind::unary, nabla_compute_forward_hardsigmoid, F32, F32, F32, fb(nan), 0, 0},
        {"HARDSWISH(-4) = -0", kind::unary, nabla_compute_forward_hardswish, F32, F32, F32, fb(-4.0f), 0, 0x80000000u},
        {"HARDSWISH(NaN) = NaN", kind::unary, nabla_compute_forward_hardswish, F32, F32, F32, fb(nan), 0, 0, true},
        {"EXPM1(1e-10) = 0", kind::unary, nabla_compute_forward_expm1, F32, F32, F32, fb(1e-10f), 0, 0},
        {"ROUND(2.5) = 3", kind::unary, nabla_compute_forward_round, F32, F32, F32, fb(2.5f), 0, fb(3.0f)},
        {"ROUND(-2.5) = -3", kind::unary, nabla_compute_forward_round, F32, F32, F32, fb(-2.5f), 0, fb(-3.0f)},
        {"ROUND(-0.4) = -0", kind::unary, nabla_compute_forward_round, F32, F32, F32, fb(-0.4f), 0, 0x80000000u},
        {"ROUND(0.49999997) = 0", kind::unary, nabla_compute_forward_round, F32, F32, F32, fb(0.49999997f), 0, 0},
        {"FLOOR(-0.5) = -1", kind::unary, nabla_compute_forward_floor, F32, F32, F32, fb(-0.5f), 0, fb(-1.0f)},
        {"CEIL(-0.5) = -0", kind::unary, nabla_compute_forward_ceil, F32, F32, F32, fb(-0.5f), 0, 0x80000000u},
        {"TRUNC(-0.5) = -0", kind::unary, nabla_compute_forward_trunc, F32, F32, F32, fb(-0.5f), 0, 0x80000000u},
        {"SQRT(-1) = NaN", kind::unary, nabla_compute_forward_sqrt, F32, F32, F32, fb(-1.0f), 0, 0, true},
        {"LOG(0) = -inf", kind::unary, nabla_compute_forward_log, F32, F32, F32, 0, 0, 0xFF800000u},

        // stores to bf16 (unary f32 results need bf16 sources; the binary triples carry f32 values in)
        {"bf16 store of 1+2^-8 ties to 1.0", kind::binary, nabla_binary_add, BF16, F32, BF16, 0x3F80, fb(0.00390625f), 0x3F80},
        {"bf16 store of 1+3*2^-8 ties to 0x3F82", kind::binary, nabla_binary_add, BF16, F32, BF16, 0x3F80, fb(0.01171875f), 0x3F82},
        {"bf16 store of a NaN result", kind::binary, nabla_compute_forward_mul, BF16, F32, BF16, 0x3F80, snan, 0x7FC0},
        {"bf16 store of max float rounds to inf", kind::binary, nabla_binary_add, BF16, F32, BF16, 0x0000, 0x7F7FFFFFu, 0x7F80},

        // x / 0 in f16 and bf16
        {"f16 1/0 = +inf", kind::binary, nabla_compute_forward_div, F16, F16, F16, 0x3C00, 0x0000, 0x7C00},
        {"f16 -1/0 = -inf", kind::binary, nabla_compute_forward_div, F16, F16, F16, 0xBC00, 0x0000, 0xFC00},
        {"f16 0/0 = NaN", kind::binary, nabla_compute_forward_div, F16, F16, F16, 0x0000, 0x0000, 0, true},
        {"f16 1/-0 = -inf", kind::binary, nabla_compute_forward_div, F16, F32, F16, 0x3C00, 0x80000000u, 0xFC00},
        {"bf16 1/0 = +inf", kind::binary, nabla_compute_forward_div, BF16, BF16, BF16, 0x3F80, 0x0000, 0x7F80},
        {"bf16 -1/0 = -inf", kind::binary, nabla_compute_forward_div, BF16, BF16, BF16, 0xBF80, 0x0000, 0xFF80},
        {"bf16 0/0 = NaN", kind::binary, nabla_compute_forward_div, BF16, BF16, BF16, 0x0000, 0x0000, 0, true},
        {"SUB keeps src0 on the left", kind::binary, nabla_compute_forward_sub, F32, F32, F32, fb(1.0f), fb(3.0f), fb(-2.0f)},
        {"DIV keeps src0 on the left", kind::binary, nabla_compute_forward_div, F32, F32, F32, fb(1.0f), fb(4.0f), fb(0.25f)},
        {"f16 store overflow to inf", kind::binary, nabla_compute_forward_mul, F16, F32, F16, 0x7BFF, fb(2.0f), 0x7C00},

        // copies: bf16, f8_e4m3 and i32 conversions
        {"f32->bf16 1.00390625", kind::copy, nullptr, F32, F32, BF16, fb(1.00390625f), 0, 0x3F80},
        {"f32->bf16 1.01171875", kind::copy, nullptr, F32, F32, BF16, fb(1.01171875f), 0, 0x3F82},
        {"f32->bf16 sNaN", kind::copy, nullptr, F32, F32, BF16, snan, 0, 0x7FC0},
        {"f32->bf16 -sNaN", kind::copy, nullptr, F32, F32, BF16, 0xFF800001u, 0, 0xFFC0},
        {"f32->bf16 max float", kind::copy, nullptr, F32, F32, BF16, 0x7F7FFFFFu, 0, 0x7F80},
        {"f32->f8 1.0", kind::copy, nullptr, F32, F32, F8, fb(1.0f), 0, 0x38},
        {"f32->f8 448", kind::copy, nullptr, F32, F32, F8, fb(448.0f), 0, 0x7E},
        {"f32->f8 500", kind::copy, nullptr, F32, F32, F8, fb(500.0f), 0, 0x7E},
        {"f32->f8 +inf", kind::copy, nullptr, F32, F32, F8, 0x7F800000u, 0, 0x7E},
        {"f32->f8 -500", kind::copy, nullptr, F32, F32, F8, fb(-500.0f), 0, 0xFE},
        {"f32->f8 2^-9", kind::copy, nullptr, F32, F32, F8, fb(ldexpf(1.0f, -9)), 0, 0x01},
        {"f32->f8 2^-10 ties to 0", kind::copy, nullptr, F32, F32, F8, fb(ldexpf(1.0f, -10)), 0, 0x00},
        {"f32->f8 3*2^-10 ties to even", kind::copy, nullptr, F32, F32, F8, fb(ldexpf(3.0f, -10)), 0, 0x02},
        {"f32->f8 240", kind::copy, nullptr, F32, F32, F8, fb(240.0f), 0, 0x77},
        {"f32->f8 just under 2^-6", kind::copy, nullptr, F32, F32, F8, fb(0.0146484375f), 0, 0x08},
        {"f32->f8 NaN", kind::copy, nullptr, F32, F32, F8, fb(nan), 0, 0x7F},
        {"f32->f8 -0", kind::copy, nullptr, F32, F32, F8, 0x80000000u, 0, 0x80},
        {"f8->f32 0x7F", kind::copy, nullptr, F8, F8, F32, 0x7F, 0, 0x7FC00000u},
        {"f8->f32 0xFF", kind::copy, nullptr, F8, F8, F32, 0xFF, 0, 0x7FC00000u},
        {"f8->f32 0x7E", kind::copy, nullptr, F8, F8, F32, 0x7E, 0, fb(448.0f)},
        {"f8->f32 0x08", kind::copy, nullptr, F8, F8, F32, 0x08, 0, fb(ldexpf(1.0f, -6))},
        {"f8->f32 0x01", kind::copy, nullptr, F8, F8, F32, 0x01, 0, fb(ldexpf(1.0f, -9))},
        {"f8->f32 0x80", kind::copy, nullptr, F8, F8, F32, 0x80, 0, 0x80000000u},
        {"f8->bf16 0x38", kind::copy, nullptr, F8, F8, BF16, 0x38, 0, 0x3F80},
        {"bf16->f8 1.0", kind::copy, nullptr, BF16, BF16, F8, 0x3F80, 0, 0x38},
        {"f16->f8 448", kind::copy, nullptr, F16, F16, F8, 0x5F00, 0, 0x7E},
        {"f32->i32 -2.7", kind::copy, nullptr, F32, F32, I32, fb(-2.7f), 0, (uint32_t) -2},
        {"f32->i32 3e9", kind::copy, nullptr, F32, F32, I32, fb(3.0e9f), 0, 0x80000000u},
        {"f32->i32 NaN", kind::copy, nullptr, F32, F32, I32, fb(nan), 0, 0x80000000u},
        {"i32->f32 2^24+1 ties to even", kind::copy, nullptr, I32, I32, F32, 16777217u, 0, fb(16777216.0f)},
        {"f16->i32 -2.5 (from-float path)", kind::copy, nullptr, F16, F16, I32, 0xC100, 0, (uint32_t) -2},
        {"bf16->i32 7.5 (from-float path)", kind::copy, nullptr, BF16, BF16, I32, 0x40F0, 0, 7},
        {"f16->bf16 65504", kind::copy, nullptr, F16, F16, BF16, 0x7BFF, 0, 0x4780},
        {"bf16->f16 1e6 overflows", kind::copy, nullptr, BF16, BF16, F16, 0x4974, 0, 0x7C00},
    };

    // XIELU at x = 0 takes the negative branch
    edge_case xi = {"XIELU(0) negative branch", kind::unary, nabla_compute_forward_xielu, F32, F32, F32, 0, 0, 0};
    // The row is built outside the table because its parameters have to be stored as float bits.
    const float a_n = 0.75f, a_p = 1.5f, beta = 0.5f, eps = -1e-3f;
    xi.params[0] = NABLA_UNARY_OP_XIELU;
    // Copies the bits; a plain assignment to the int32_t slot would convert 0.75 to 0.
    memcpy(&xi.params[1], &a_n, 4);
    memcpy(&xi.params[2], &a_p, 4);
    memcpy(&xi.params[3], &beta, 4);
    memcpy(&xi.params[4], &eps, 4);
    // With x = 0 the minimum picks eps, so the result is expm1(-0.001) * 0.75, about -0.00075, and
    // the beta term vanishes. On the positive side each term has x as a factor and would give 0,
    // so the non-zero value shows which branch ran.
    xi.expect = fb((expm1f(fminf(0.0f, eps)) - 0.0f) * a_n + 0.0f * beta);
    t.push_back(xi);
    return t;
}

TEST(CpuOpsEdges, TableOfElementBits) {
    for (const edge_case & c : edge_table()) {
        // Names the row in failures raised inside run_case.
        SCOPED_TRACE(c.what);
        run_case(c);
    }
}

// Every f8_e4m3 byte decodes to its value and encodes back (0xFF, the second NaN, to 0x7F).
TEST(CpuOpsEdges, AllF8Bytes) {
    // Two chained copies, f8 to f32 and back. The first must have run before the second, whose
    // source is the first one's output.
    op_ctx oc(1 << 20);
    nabla_tensor * a = oc.tensor(NABLA_TYPE_F8_E4M3, {256});
    for (int i = 0; i < 256; ++i) {
        ((uint8_t *) a->data)[i] = (uint8_t) i;
    }
    nabla_tensor * f = oc.tensor(NABLA_TYPE_F32, {256});
    oc.node(f, NABLA_OP_CPY, {a, f});
    run_direct(nabla_compute_forward_cpy, f, 3);
    nabla_tensor * back = oc.tensor(NABLA_TYPE_F8_E4M3, {256});
    oc.node(back, NABLA_OP_CPY, {f, back});
    run_direct(nabla_compute_forward_cpy, back, 3);

    for (int b = 0; b < 256; ++b) {
        const float v = ((const float *) f->data)[b];
        // Splits the byte into four exponent bits with bias 7 and three mantissa bits; bit 7 is
        // the sign.
        const int e = (b >> 3) & 15, m = b & 7;
        // Both NaN bytes decode to the positive quiet NaN. The sign is lost there, which is why
        // 0xFF comes back as 0x7F.
        if ((b & 0x7F) == 0x7F) {
            EXPECT_EQ(f32_bits(v), 0x7FC00000u) << b;
        } else {
            // Exponent 0 is subnormal, m * 2^-9; otherwise the value is (1 + m/8) * 2^(e-7). Byte
            // 0x38 has e = 7, m = 0 and gives 1.0; 0x7E has e = 15, m = 6 and gives 1.75 * 256 =
            // 448. Exponent 15 is an ordinary exponent here.
            const float mag = e == 0 ? ldexpf((float) m, -9) : ldexpf(1.0f + m / 8.0f, e - 7);
            EXPECT_EQ(f32_bits(v), f32_bits((b & 0x80) ? -mag : mag)) << b;
        }
        EXPECT_EQ(((const uint8_t *) back->data)[b], b == 0xFF ? 0x7F : b) << b;
    }
}

// f32 -> f16 copies equal the processor's conversion on random bit patterns (NaN, inf, subnormals).
TEST(CpuOpsEdges, F32ToF16MatchesHardware) {
    // The extra 5 elements leave a tail after the last full group of eight.
    const int64_t n = 4096 + 5;
    op_ctx oc(1 << 20);
    nabla_tensor * a = oc.tensor(NABLA_TYPE_F32, {n});
    // A fixed seed, so a failing pattern comes up again on the next run.
    std::mt19937 g(7);
    uint32_t * in = (uint32_t *) a->data;
    for (int64_t i = 0; i < n; ++i) {
        // For each third element the magnitude bits are folded into 0x33000000 up to, but not
        // including, 0x42000000, that is 2^-25 to 32. The low end is half the smallest f16
        // subnormal, so rounding to zero, subnormals and normals all occur. The remaining elements
        // use the raw word.
        const uint32_t r = g();
        // a third of the values near the f16 range, where rounding matters most
        in[i] = i % 3 == 0 ? (r & 0x80000000u) | (0x33000000u + (r % 0x0F000000u)) : r;
    }
    nabla_tensor * d = oc.tensor(NABLA_TYPE_F16, {n});
    oc.node(d, NABLA_OP_CPY, {a, d});
    run_direct(nabla_compute_forward_cpy, d, 3);
    const uint16_t * out = (const uint16_t *) d->data;
    for (int64_t i = 0; i < n; ++i) {
        // The reference is the F16C instruction with round-to-nearest-even given explicitly, so
        // the current rounding mode has no effect. The processor running the test must support
        // F16C.
        const uint16_t hw = (uint16_t) _cvtss_sh(bits_f32(in[i]), _MM_FROUND_TO_NEAREST_INT);
        // Compares raw bits, so NaN signs and payloads have to agree with the instruction too.
        ASSERT_EQ(out[i], hw) << std::hex << in[i];
    }
}

} // namespace
