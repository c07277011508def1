// GLU (every sub-op x f32/f16/bf16, split and two-source forms) and the element-wise forwards of
// UNARY (GELU family), LEAKY_RELU, SILU_BACK, CLAMP and SCALE against scalar references.
#include "op-harness.h"
#include "test-support.h"

#include "cpu/vec/nabla-cpu-tables.h"
#include "cpu/ops/ops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <cstring>

using namespace tarn_test;

namespace {

// Rounds a reference value to what type t can store, so that LeakyReluClampSiluBackExamples can
// ask for exact equality. F16 makes a round trip through the library's own conversion, BF16 is
// done on the bits here, and other types return v unchanged.
float round_to(nabla_type t, float v) {
    if (t == NABLA_TYPE_F16) {
        return nabla_fp16_to_fp32(nabla_fp32_to_fp16(v));
    }
    if (t == NABLA_TYPE_BF16) {
        const uint32_t u = f32_bits(v);
        // BF16 keeps the upper 16 bits of the float. A NaN gets 0x40 set so that it stays a NaN
        // after its low bits are cut. Other values round to nearest, ties to even: adding 0x7FFF
        // plus the lowest kept bit carries 0x3DCCCCCD (0.1) up to 0x3DCD, while the tie 0x3F808000
        // stays at 0x3F80 and the tie 0x3F818000 goes to 0x3F82.
        const uint32_t r =
            (u & 0x7FFFFFFFu) > 0x7F800000u ? ((u >> 16) | 0x40) : ((u + 0x7FFFu + ((u >> 16) & 1)) >> 16);
        return bits_f32(r << 16);
    }
    return v;
}

// The tanh approximation of GELU. For x = 1 the tanh argument is about 0.8336, the tanh about
// 0.6824, and the result 1.6824 * 0.5, about 0.8412.
float gelu_tanh(float x) { return (tanhf((x * 0.044715f * x + 1.0f) * (x * 0.7978846f)) + 1.0f) * (x * 0.5f); }

// act(x) * g in exact-ish math (single precision, libm); the tolerance covers the vector exp and
// the half-precision tables.
float glu_ref(int op, float x, float g, float alpha, float limit) {
    // x is the activated half and g the gate. alpha matters to SWIGLU_OAI alone, and limit to
    // SWIGLU_OAI and the default branch.
    switch (op) {
        case NABLA_GLU_OP_REGLU: return x > 0 ? x * g : 0.0f;
        case NABLA_GLU_OP_GEGLU: return gelu_tanh(x) * g;
        case NABLA_GLU_OP_SWIGLU: return x / (expf(-x) + 1.0f) * g;
        // x is clamped from above only, because a very negative x already goes to zero through the
        // sigmoid, while the gate is clamped on both sides before 1 is added.
        case NABLA_GLU_OP_SWIGLU_OAI: {
            const float xc = std::min(x, limit), gc = std::max(-limit, std::min(g, limit));
            return xc / (expf(-xc * alpha) + 1.0f) * (gc + 1.0f);
        }
        case NABLA_GLU_OP_GEGLU_ERF: return (erff(x * 0.70710677f) + 1.0f) * 0.5f * x * g;
        case NABLA_GLU_OP_GEGLU_QUICK: return x / (expf(-1.702f * x) + 1.0f) * g;
        // Takes whichever sub-op below NABLA_GLU_OP_COUNT is not listed above. It clamps as
        // SWIGLU_OAI does, but with a sigmoid slope of 1 and no 1 added to the gate: x = 100, g =
        // -9 and limit 7 give about 6.994 * -7 = -48.96. A newly added sub-op would land here too
        // and needs its own case.
        default: {
            const float xc = std::min(x, limit), gc = std::max(-limit, std::min(g, limit));
            return xc / (expf(-xc) + 1.0f) * gc;
        }
    }
}

struct glu_type_case {
    nabla_type type;
    double tol;   // relative to max(1, |ref|)
};

TEST(Glu, EverySubOpAndTypeMatchesReference) {
    const glu_type_case types[] = {{NABLA_TYPE_F32, 2e-3}, {NABLA_TYPE_F16, 4e-3}, {NABLA_TYPE_BF16, 2e-2}};
    for (const glu_type_case & tc : types) {
        for (int op = 0; op < NABLA_GLU_OP_COUNT; ++op) {
            for (int form = 0; form < 3; ++form) {   // 0 split, 1 split swapped, 2 two sources
                op_ctx oc(1u << 20);
                const int nc = 37, nr = 5;
                // A split source is 2 * 37 + 1 = 75 wide, an odd length on purpose: half of it
                // rounds down to 37, the gate starts at element 37, and element 74 belongs to
                // neither half.
                nabla_tensor * a = oc.tensor(tc.type, {form == 2 ? nc : 2 * nc + 1, nr});
                nabla_tensor * b = form == 2 ? oc.tensor(tc.type, {nc, nr}) : nullptr;
                nabla_tensor * y = oc.tensor(tc.type, {nc, nr});
                fill_random(a, 10 + op, -12.0f, 12.0f);
                if (b)
                    fill_random(b, 20 + op, -9.0f, 9.0f);
                const float alpha = 1.702f, limit = 7.0f;
                // The parameter slots are sub-op, swapped flag, alpha and limit. The slots are
                // int32, so the two floats travel as bit patterns, not as converted integers.
                std::vector<int32_t> p = {op, form == 1 ? 1 : 0, 0, (int32_t) f32_bits(limit)};
                if (op == NABLA_GLU_OP_SWIGLU_OAI)
                    p[2] = (int32_t) f32_bits(alpha);
                oc.node(y, NABLA_OP_GLU, {a, b}, p);
                expect_thread_invariant(oc, [&](int n) { run_graph(y, n); });

                // The inputs are read back from the tensors so that the reference works on the
                // values after their rounding to f16 or bf16, which are the ones the operator saw.
                const std::vector<float> av = read_f32(a);
                const std::vector<float> bv = b ? read_f32(b) : std::vector<float>();
                const std::vector<float> out = read_f32(y);
                // Rows of a are 75 wide in the split forms but rows of y are 37 wide, so a and the
                // output need separate row strides.
                const int na = (int) a->ne[0];
                for (int r = 0; r < nr; ++r) {
                    for (int i = 0; i < nc; ++i) {
                        float x, g;
                        if (form == 2) {
                            x = av[r * na + i];
                            g = bv[r * nc + i];
                        } else {
                            // Unswapped, x comes from elements 0 to 36 and the gate from 37 to 73;
                            // the swapped form exchanges the two ranges.
                            x = av[r * na + (form == 1 ? nc : 0) + i];
                            g = av[r * na + (form == 1 ? 0 : nc) + i];
                        }
                        const float ref = glu_ref(op, x, g, alpha, limit);
                        // the GEGLU tables round x and the result to half precision
                        const double tol = op == NABLA_GLU_OP_GEGLU || op == NABLA_GLU_OP_GEGLU_QUICK
                                               ? std::max(tc.tol, 1e-2)
                                               : tc.tol;
                        // The error bound is absolute for references below 1 and relative above.
                        // At 2e-3 a reference of 50 may be off by 0.1, and one of 0.01 by 0.002,
                        // so results near zero do not fail on tiny differences.
                        EXPECT_NEAR(out[r * nc + i], ref, tol * std::max(1.0f, std::fabs(ref)))
                            << nabla_type_name(tc.type) << " op " << op << " form " << form << " x " << x << " g " << g;
                    }
                }
            }
        }
    }
}

// One or two rows of a decode step, cut into segments for the team (8197: a vector tail in the
// last segment), against the reference on 1, 3 and 16 threads, split and two-source forms.
TEST(Glu, LongRowsSharedByTheTeam) {
    const int ops[] = {NABLA_GLU_OP_SWIGLU, NABLA_GLU_OP_GEGLU_QUICK, NABLA_GLU_OP_SWIGLU_OAI};
    for (nabla_type type : {NABLA_TYPE_F32, NABLA_TYPE_BF16}) {
        for (int op : ops) {
            for (int nr : {1, 2}) {
                for (int form = 0; form < 2; ++form) {   // 0 split, 1 two sources
                    // The check at the end reports only a count, so this trace is what tells a
                    // reader which combination failed.
                    SCOPED_TRACE(std::string(nabla_type_name(type)) + " op " + std::to_string(op) + " rows " +
                                 std::to_string(nr) + " form " + std::to_string(form));
                    op_ctx oc(1u << 20);
                    // 8197 is 8192 + 5, so vectors of 4, 8 or 16 floats all leave a remainder at
                    // the end of the row.
                    const int nc = 8197;
                    nabla_tensor * a = oc.tensor(type, {form == 1 ? nc : 2 * nc, nr});
                    nabla_tensor * b = form == 1 ? oc.tensor(type, {nc, nr}) : nullptr;
                    nabla_tensor * y = oc.tensor(type, {nc, nr});
                    fill_random(a, 40 + op, -12.0f, 12.0f);
                    if (b)
                        fill_random(b, 50 + op, -9.0f, 9.0f);
                    const float alpha = 1.702f, limit = 7.0f;
                    // alpha is passed for all three sub-ops here; glu_ref uses it for SWIGLU_OAI
                    // alone, so the other two must give the same values with the slot filled.
                    std::vector<int32_t> p = {op, 0, (int32_t) f32_bits(alpha), (int32_t) f32_bits(limit)};
                    oc.node(y, NABLA_OP_GLU, {a, b}, p);
                    // Calls the forward function itself instead of going through the graph loop,
                    // so the sharing of a row among threads is tested on its own.
                    expect_thread_invariant(oc, [&](int n) { run_direct(nabla_compute_forward_glu, y, n); });
                    const std::vector<float> av = read_f32(a), bv = b ? read_f32(b) : std::vector<float>();
                    const std::vector<float> out = read_f32(y);
                    const int na = (int) a->ne[0];
                    const double tol = type == NABLA_TYPE_F32 ? 2e-3 : 2e-2;
                    int bad = 0;
                    for (int r = 0; r < nr; ++r) {
                        for (int i = 0; i < nc; ++i) {
                            const float x = av[r * na + i], g = form == 1 ? bv[r * nc + i] : av[r * na + nc + i];
                            const float ref = glu_ref(op, x, g, alpha, limit);
                            // A case has up to 16394 elements, so mismatches are counted and
                            // checked once rather than reported one by one.
                            bad += std::fabs(out[r * nc + i] - ref) > tol * std::max(1.0f, std::fabs(ref));
                        }
                    }
                    EXPECT_EQ(bad, 0);
                }
            }
        }
    }
}

TEST(Glu, DocumentedExamples) {
    op_ctx oc(1u << 20);
    nabla_tensor * a = oc.tensor(NABLA_TYPE_F32, {4, 1});
    nabla_tensor * y0 = oc.tensor(NABLA_TYPE_F32, {2, 1});
    nabla_tensor * y1 = oc.tensor(NABLA_TYPE_F32, {2, 1});
    write_f32(a, {1, -2, 3, 4});
    oc.node(y0, NABLA_OP_GLU, {a}, {NABLA_GLU_OP_REGLU, 0});
    oc.node(y1, NABLA_OP_GLU, {a}, {NABLA_GLU_OP_REGLU, 1});
    run_graph(y0, 1);
    run_graph(y1, 1);
    // The halves are {1, -2} and {3, 4}. Unswapped, 1 passes and gives 1 * 3 while -2 is cut to 0;
    // swapped, 3 and 4 both pass and give 3 * 1 and 4 * -2.
    EXPECT_EQ(read_f32(y0), (std::vector<float>{3, 0}));
    EXPECT_EQ(read_f32(y1), (std::vector<float>{3, -8}));

    // F32 GEGLU: exact tails, half-rounded table in between
    nabla_tensor * x = oc.tensor(NABLA_TYPE_F32, {3, 1});
    nabla_tensor * g = oc.tensor(NABLA_TYPE_F32, {3, 1});
    nabla_tensor * z = oc.tensor(NABLA_TYPE_F32, {3, 1});
    write_f32(x, {-10.0f, 10.0f, 1.0f});
    write_f32(g, {3.0f, 3.0f, 2.0f});
    oc.node(z, NABLA_OP_GLU, {x, g}, {NABLA_GLU_OP_GEGLU, 0});
    run_graph(z, 1);
    const std::vector<float> zv = read_f32(z);
    // Compared as bits because a float comparison would also accept -0; the lower tail has to give
    // +0.
    EXPECT_EQ(f32_bits(zv[0]), 0u);
    // At x = 10 the activation is x itself, so the product is exactly 10 * 3.
    EXPECT_EQ(zv[1], 30.0f);
    // The expected value takes the table's own route: x to half bits, those bits as the index, the
    // entry widened to float, and only then the multiplication by g in single precision.
    EXPECT_EQ(zv[2], nabla_table_f32_f16[nabla_table_gelu_f16[nabla_fp32_to_fp16(1.0f)]] * 2.0f);

    // SWIGLU_OAI with limit 7: x 100 -> 7, g -9 -> -7
    nabla_tensor * xo = oc.tensor(NABLA_TYPE_F32, {1, 1});
    nabla_tensor * go = oc.tensor(NABLA_TYPE_F32, {1, 1});
    nabla_tensor * zo = oc.tensor(NABLA_TYPE_F32, {1, 1});
    write_f32(xo, {100.0f});
    write_f32(go, {-9.0f});
    oc.node(zo, NABLA_OP_GLU, {xo, go},
            {NABLA_GLU_OP_SWIGLU_OAI, 0, (int32_t) f32_bits(1.702f), (int32_t) f32_bits(7.0f)});
    run_graph(zo, 1);
    // The clamped gate is -7, and adding 1 gives the factor -6, so the result is close to -42.
    EXPECT_FLOAT_EQ(read_f32(zo)[0], 7.0f / (expf(-7.0f * 1.702f) + 1.0f) * -6.0f);
}

// Sub-op 0 is valid, as the first test's loop runs it, so the quantized type is the only reason
// left for the abort.
TEST(Glu, UnsupportedTypeAborts) {
    EXPECT_TRUE(aborts_with(
        [] {
            op_ctx oc(1u << 20);
            nabla_tensor * a = oc.tensor(NABLA_TYPE_Q8_0, {64, 1});
            nabla_tensor * y = oc.tensor(NABLA_TYPE_Q8_0, {32, 1});
            oc.node(y, NABLA_OP_GLU, {a}, {0, 0});
            run_direct(nabla_compute_forward_glu, y, 1);
        },
        "fatal error"));
}

// ---------------------------------------------------------------------------------------------
// GELU family, LEAKY_RELU, SILU_BACK, CLAMP, SCALE
// ---------------------------------------------------------------------------------------------

TEST(UnaryGelu, FamilyMatchesReferencesOnPermutedRows) {
    struct c {
        int sub;
        // A plain function pointer is enough because the lambdas below capture nothing; a lambda
        // with a capture would not convert to it.
        float (*f)(float);
    };
    const c subs[] = {
        {NABLA_UNARY_OP_GELU, gelu_tanh},
        {NABLA_UNARY_OP_GELU_QUICK, [](float x) { return x / (expf(-1.702f * x) + 1.0f); }},
        {NABLA_UNARY_OP_SILU, [](float x) { return x / (expf(-x) + 1.0f); }},
        {NABLA_UNARY_OP_GELU_ERF, [](float x) { return (erff(x * 0.70710677f) + 1.0f) * 0.5f * x; }},
    };
    for (nabla_type t : {NABLA_TYPE_F32, NABLA_TYPE_F16, NABLA_TYPE_BF16}) {
        for (const c & s : subs) {
            op_ctx oc(1u << 20);
            nabla_tensor * base = oc.tensor(t, {21, 4, 3});
            // Swapping axes 1 and 2 turns {21, 4, 3} into {21, 3, 4}, the shape of y. Neighbouring
            // rows of x then lie four base rows apart, so a kernel that assumes packed rows reads
            // the wrong ones.
            nabla_tensor * x = nabla_permute(oc.ctx(), base, 0, 2, 1, 3);   // rows not in memory order
            nabla_tensor * y = oc.tensor(t, {21, 3, 4});
            fill_random(base, 30 + s.sub, -12.0f, 12.0f);
            oc.node(y, NABLA_OP_UNARY, {x}, {s.sub});
            expect_thread_invariant(oc, [&](int n) { run_graph(y, n); });
            // The element-by-element comparison needs both tensors read in logical order, since x
            // is a permuted view and y is packed.
            const std::vector<float> xv = read_f32(x), out = read_f32(y);
            for (size_t i = 0; i < xv.size(); ++i) {
                const float ref = s.f(xv[i]);
                EXPECT_NEAR(out[i], ref, 1e-2 * std::max(1.0f, std::fabs(ref))) << nabla_type_name(t) << " " << s.sub;
            }
        }
    }
}

// The f32 GELU-erf's vector series against a double-precision erf, over the inner range, the
// switch between the two series (|x| near sqrt 2), the far tails where erf saturates, and ragged
// lengths that leave a scalar tail, on 1, 3 and 16 threads.
struct gelu_erf_row {
    const char * name;
    int64_t n;
    // Bounds of the random fill; each row of the table below aims at one part of the input range.
    float lo, hi;
};

// Lengths 37, 203 and 29 leave 5, 3 and 5 elements after groups of 8, 64 leaves none, and a single
// element is all remainder. The range 1.35 to 1.48 brackets sqrt 2, about 1.4142.
const gelu_erf_row k_gelu_erf_rows[] = {
    {"inner", 37, -1.4f, 1.4f},   {"series_switch", 64, 1.35f, 1.48f}, {"middle", 203, -6.0f, 6.0f},
    {"tails", 29, -40.0f, 40.0f}, {"one_value", 1, -2.0f, 2.0f},
};

TEST(UnaryGelu, ErfF32MatchesDoubleErf) {
    for (const gelu_erf_row & r : k_gelu_erf_rows) {
        for (int n_threads : {1, 3, 16}) {
            op_ctx oc(1u << 20);
            nabla_tensor * x = oc.tensor(NABLA_TYPE_F32, {r.n, 3});
            nabla_tensor * y = oc.tensor(NABLA_TYPE_F32, {r.n, 3});
            fill_random(x, 77, r.lo, r.hi);
            oc.node(y, NABLA_OP_UNARY, {x}, {NABLA_UNARY_OP_GELU_ERF});
            run_graph(y, n_threads);
            const std::vector<float> xv = read_f32(x), out = read_f32(y);
            for (size_t i = 0; i < xv.size(); ++i) {
                const double v = xv[i];
                const double ref = 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0)));
                // 4e-7 is a little over three float steps at 1 (about 1.19e-7 each), far tighter
                // than the 1e-2 of the family test, so an inaccurate series term shows up here
                // first.
                ASSERT_NEAR(out[i], ref, 4e-7 * std::max(1.0, std::fabs(ref)))
                    << r.name << " threads " << n_threads << " x " << xv[i];
            }
        }
    }
    op_ctx oc(1u << 20);
    nabla_tensor * x = oc.tensor(NABLA_TYPE_F32, {8});
    nabla_tensor * y = oc.tensor(NABLA_TYPE_F32, {8});
    const float inf = std::numeric_limits<float>::infinity();
    write_f32(x, {0.0f, -0.0f, inf, -inf, std::nanf(""), 1e-30f, -100.0f, 100.0f});
    oc.node(y, NABLA_OP_UNARY, {x}, {NABLA_UNARY_OP_GELU_ERF});
    run_graph(y, 1);
    const std::vector<float> v = read_f32(y);
    // These comparisons accept either sign of zero, so the sign is not pinned for this sub-op,
    // unlike the GELU tail in TablesAndTails.
    EXPECT_EQ(v[0], 0.0f);
    EXPECT_EQ(v[1], 0.0f);
    EXPECT_EQ(v[2], inf);
    EXPECT_TRUE(std::isnan(v[3]));   // (erf(-inf) + 1) * -inf, as erff gives it
    EXPECT_TRUE(std::isnan(v[4]));
    // For tiny x the result is x / 2. A result flushed to zero would miss by 5e-31 and fail the
    // 1e-36 bound.
    EXPECT_NEAR(v[5], 5e-31f, 1e-36f);
    EXPECT_EQ(v[6], 0.0f);
    EXPECT_EQ(v[7], 100.0f);
}

TEST(UnaryGelu, TablesAndTails) {
    op_ctx oc(1u << 20);
    nabla_tensor * x = oc.tensor(NABLA_TYPE_F32, {3});
    nabla_tensor * y = oc.tensor(NABLA_TYPE_F32, {3});
    write_f32(x, {-10.0f, 10.0f, 1.0f});
    oc.node(y, NABLA_OP_UNARY, {x}, {NABLA_UNARY_OP_GELU});
    run_graph(y, 1);
    const std::vector<float> v = read_f32(y);
    EXPECT_EQ(f32_bits(v[0]), 0u);
    EXPECT_EQ(v[1], 10.0f);
    // The table works in half precision, whose step between 0.5 and 1 is about 0.0005, so 1e-3
    // leaves room for about two steps.
    EXPECT_NEAR(v[2], 0.8413f, 1e-3);

    nabla_tensor * h = oc.tensor(NABLA_TYPE_F16, {4});
    nabla_tensor * hy = oc.tensor(NABLA_TYPE_F16, {4});
    nabla_tensor * hq = oc.tensor(NABLA_TYPE_F16, {4});
    fill_random(h, 5, -4, 4);
    oc.node(hy, NABLA_OP_UNARY, {h}, {NABLA_UNARY_OP_GELU});
    oc.node(hq, NABLA_OP_UNARY, {h}, {NABLA_UNARY_OP_GELU_QUICK});
    run_graph(hy, 1);
    run_graph(hq, 1);
    for (int i = 0; i < 4; ++i) {
        const uint16_t bits = ((const uint16_t *) h->data)[i];
        // For f16 the stored 16 bits are the table index and the entry is the stored result, so
        // the match must be exact.
        EXPECT_EQ(((const uint16_t *) hy->data)[i], nabla_table_gelu_f16[bits]);
        EXPECT_EQ(((const uint16_t *) hq->data)[i], nabla_table_gelu_quick_f16[bits]);
    }
}

TEST(UnaryGelu, BadSubOpOrTypeAborts) {
    EXPECT_TRUE(aborts_with(
        [] {
            op_ctx oc(1u << 20);
            nabla_tensor * x = oc.tensor(NABLA_TYPE_I32, {4});
            nabla_tensor * y = oc.tensor(NABLA_TYPE_I32, {4});
            oc.node(y, NABLA_OP_UNARY, {x}, {NABLA_UNARY_OP_GELU});
            run_direct(nabla_compute_forward_unary, y, 1);
        },
        "fatal error"));
    EXPECT_TRUE(aborts_with(
        [] {
            op_ctx oc(1u << 20);
            nabla_tensor * x = oc.tensor(NABLA_TYPE_F32, {4});
            nabla_tensor * y = oc.tensor(NABLA_TYPE_F32, {4});
            // The type is accepted elsewhere, so the abort must come from the number 22. If a
            // sub-op with that number is ever supported, this case needs another value.
            oc.node(y, NABLA_OP_UNARY, {x}, {22});
            run_direct(nabla_compute_forward_unary, y, 1);
        },
        "fatal error"));
}

TEST(ElemSimple, LeakyReluClampSiluBackExamples) {
    for (nabla_type t : {NABLA_TYPE_F32, NABLA_TYPE_F16, NABLA_TYPE_BF16}) {
        op_ctx oc(1u << 20);
        nabla_tensor * x = oc.tensor(t, {11, 2});
        // Each finite value fits f16 and bf16 exactly, so writing it loses nothing and xv can
        // serve directly as the reference input. Rows of 11 leave 3 elements after a group of 8.
        std::vector<float> xv = {-2, 3, NAN, 5, -5, 0.5f, -0.25f, 100, -100, 0, 1,
                                 -2, 3, NAN, 5, -5, 0.5f, -0.25f, 100, -100, 0, 1};
        write_f32(x, xv);
        nabla_tensor * lr = oc.tensor(t, {11, 2});
        nabla_tensor * cl = oc.tensor(t, {11, 2});
        oc.node(lr, NABLA_OP_LEAKY_RELU, {x}, {(int32_t) f32_bits(0.1f)});
        oc.node(cl, NABLA_OP_CLAMP, {x}, {(int32_t) f32_bits(-1.0f), (int32_t) f32_bits(1.0f)});
        expect_thread_invariant(oc, [&](int n) {
            run_graph(lr, n);
            run_graph(cl, n);
        });
        const std::vector<float> a = read_f32(lr), b = read_f32(cl);
        for (size_t i = 0; i < xv.size(); ++i) {
            const float v = xv[i];
            // The negative and positive parts are computed apart and added, so -2 gives -0.2 and 3
            // gives 3. A NaN fails both comparisons, which makes both parts 0; the expected result
            // is therefore 0, not NaN.
            const float lref = std::isnan(v) ? 0.0f : (v < 0 ? v : 0.0f) * 0.1f + (v > 0 ? v : 0.0f);
            // CLAMP is expected to turn a NaN into the upper bound. The clamped results, such as
            // 0.5, -0.25 and 1, fit all three types, so they need no round_to.
            const float cref = std::isnan(v) ? 1.0f : std::max(-1.0f, std::min(1.0f, v));
            EXPECT_EQ(a[i], round_to(t, lref)) << i;
            EXPECT_EQ(b[i], cref) << i;
        }
    }
    for (nabla_type t : {NABLA_TYPE_F32, NABLA_TYPE_F16}) {
        op_ctx oc(1u << 20);
        nabla_tensor * dy = oc.tensor(t, {9, 3});
        nabla_tensor * x = oc.tensor(t, {9, 3});
        nabla_tensor * dx = oc.tensor(t, {9, 3});
        fill_random(dy, 1, -2, 2);
        fill_random(x, 2, -4, 4);
        oc.node(dx, NABLA_OP_SILU_BACK, {dy, x});
        run_graph(dx, 3);
        const std::vector<float> g = read_f32(dy), xv = read_f32(x), out = read_f32(dx);
        for (size_t i = 0; i < g.size(); ++i) {
            const double s = 1.0 / (1.0 + std::exp(-(double) xv[i]));
            // The derivative of x * s(x) is s * (1 + x * (1 - s)), with s the sigmoid; at x = 0 it
            // is 0.5, so half the incoming gradient passes.
            EXPECT_NEAR(out[i], g[i] * s * (1 + xv[i] * (1 - s)), 2e-3 * std::max(1.0, std::fabs(g[i] * 2.0)));
        }
    }
}

TEST(ElemSimple, ScaleWithAndWithoutBiasInPlace) {
    op_ctx oc(1u << 20);
    nabla_tensor * x = oc.tensor(NABLA_TYPE_F32, {45, 3});
    fill_random(x, 7, -3, 3);
    // Copied now because the in-place step at the end overwrites x.
    const std::vector<float> xv = read_f32(x);
    nabla_tensor * s0 = nabla_scale(oc.ctx(), x, 1.5f);
    nabla_tensor * s1 = nabla_scale_bias(oc.ctx(), x, 1.5f, -0.25f);
    run_graph(s0, 3);
    run_graph(s1, 3);
    const std::vector<float> a = read_f32(s0), b = read_f32(s1);
    for (size_t i = 0; i < xv.size(); ++i) {
        // Without a bias there is a single float multiplication, so the result must be exact; with
        // a bias the tolerance leaves room for a multiply-add that rounds once.
        EXPECT_EQ(a[i], xv[i] * 1.5f);
        EXPECT_NEAR(b[i], xv[i] * 1.5f - 0.25f, 1e-6);
    }
    // in place with b = -0: multiplied once
    nabla_tensor * ip = oc.tensor(NABLA_TYPE_F32, {45, 3});
    // Sharing the data pointer makes source and destination the same memory, so the result is read
    // back through x below.
    ip->data = x->data;
    // Adding -0 leaves each float as it is, including -0, whereas adding +0 would turn -0 into +0.
    // A second multiplication would show as 4 times the input instead of 2.
    oc.node(ip, NABLA_OP_SCALE, {x}, {(int32_t) f32_bits(2.0f), (int32_t) f32_bits(-0.0f)});
    run_direct(nabla_compute_forward_scale, ip, 3);
    const std::vector<float> c = read_f32(x);
    for (size_t i = 0; i < xv.size(); ++i) {
        EXPECT_EQ(c[i], xv[i] * 2.0f);
    }
}

}   // namespace
