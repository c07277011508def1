// Unary and binary element-wise operations against plain scalar references, on padded and strided
// rows, for every accepted type pair / triple, on 1, 3 and 16 threads, in place and out of place;
// and the node loop's fused MUL or ADD by a row with the residual ADD after it.
#include "op-harness.h"

#include "cpu/ops/binary-ops.h"
#include "cpu/ops/ops.h"
#include "cpu/ops/unary-ops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace tarn_test;

namespace {

// ---------------------------------------------------------------------------------------------
// scalar reference
// ---------------------------------------------------------------------------------------------

float ref_load(nabla_type t, const void * p) {
    // Values are read with memcpy because p is a byte address inside a row or a byte vector.
    if (t == NABLA_TYPE_F32) {
        float v;
        memcpy(&v, p, 4);
        return v;
    }
    // Anything that is not f32 is read as two bytes, and anything that is not f16 is then taken as
    // bf16, so callers may pass only these three types. A bf16 is the upper half of an f32: 0x3F80
    // shifted by 16 is 0x3F800000, or 1.0.
    uint16_t h;
    memcpy(&h, p, 2);
    return t == NABLA_TYPE_F16 ? nabla_fp16_to_fp32(h) : bits_f32((uint32_t) h << 16);
}

// Inverse of ref_load, with the same three types. The reference works in f32 throughout and rounds
// once, here.
void ref_store(nabla_type t, void * p, float v) {
    if (t == NABLA_TYPE_F32) {
        memcpy(p, &v, 4);
        return;
    }
    uint16_t h;
    if (t == NABLA_TYPE_F16) {
        h = nabla_fp32_to_fp16(v);
    } else {
        const uint32_t u = f32_bits(v);
        // Rounds half to even by adding 0x7FFF plus the lowest kept bit. For 0x3F808000 that bit
        // is 0, the sum 0x3F80FFFF and the result 0x3F80; for 0x3F818000 it is 1, the sum
        // 0x3F820000 and the result 0x3F82. NaNs skip the addition, whose carry could run into the
        // exponent and sign, and get the quiet bit instead: 0xFF800001 becomes 0xFFC0.
        h = (u & 0x7FFFFFFFu) > 0x7F800000u ? (uint16_t) ((u >> 16) | 0x40) : (uint16_t) ((u + 0x7FFFu + ((u >> 16) & 1)) >> 16);
    }
    memcpy(p, &h, 2);
}

// Ties a forward function to its scalar model f. The op and sub_op pair is what the node records,
// so the same entry serves direct calls and runs through the graph.
struct unary_case {
    const char * name;
    forward_fn   fn;
    int          sub_op;    // -1: a plain op, else the UNARY sub-op
    nabla_op     op;
    float (*f)(float);
};

// Clears the sign bit only, so a NaN keeps its payload and loses its sign.
float f_abs(float x) { return bits_f32(f32_bits(x) & 0x7FFFFFFFu); }
// NaN and both zeros fail the two comparisons and give +0.
float f_sgn(float x) { return x > 0 ? 1.0f : x < 0 ? -1.0f : 0.0f; }
// Flips the sign bit, which also turns +0 into -0; computing 0 - x would not.
float f_neg(float x) { return bits_f32(f32_bits(x) ^ 0x80000000u); }
float f_step(float x) { return x > 0 ? 1.0f : 0.0f; }
// For the library functions the forward has to reproduce the libm result bit for bit, NaNs aside,
// as the comparison allows no tolerance.
float f_tanh(float x) { return tanhf(x); }
float f_elu(float x) { return x > 0 ? x : expm1f(x); }
// The order of the comparison matters: NaN and -0 both fail x > 0 and give +0.
float f_relu(float x) { return x > 0 ? x : 0.0f; }
float f_sigmoid(float x) { return 1.0f / (expf(-x) + 1.0f); }
// The inner fmaxf returns its other argument for a NaN, so a NaN input ends as 0.
float f_hardsigmoid(float x) { return fminf(1.0f, fmaxf(0.0f, (x + 3.0f) / 6.0f)); }
// Multiplying by x brings a NaN back, unlike the clamp alone, and gives -0 for x <= -3.
float f_hardswish(float x) { return x * f_hardsigmoid(x); }
float f_exp(float x) { return expf(x); }
// Kept as a subtraction because the forward has the same rounding: expm1f would differ in the low
// bits for small x.
float f_expm1(float x) { return expf(x) - 1.0f; }
// The switch is strict: 20 itself still goes through log1pf(expf(x)). Above it x is returned as
// is, which also keeps expf from overflowing for large x.
float f_softplus(float x) { return x > 20.0f ? x : log1pf(expf(x)); }
float f_floor(float x) { return floorf(x); }
float f_ceil(float x) { return ceilf(x); }
// roundf takes halves away from zero, so 2.5 gives 3 and -2.5 gives -3, whatever the current
// rounding mode.
float f_round(float x) { return roundf(x); }
float f_trunc(float x) { return truncf(x); }
float f_sqr(float x) { return x * x; }
float f_sqrt(float x) { return sqrtf(x); }
float f_log(float x) { return logf(x); }
float f_sin(float x) { return sinf(x); }
float f_cos(float x) { return cosf(x); }

// The order is the one unary_params writes into slots 1 to 4.
const float k_xielu[4] = {0.8f, 1.25f, 0.3f, -1e-6f};   // a_n, a_p, b, eps
// Zero and NaN take the second branch, as x > 0 is false for them.
float f_xielu(float x) {
    if (x > 0) {
        // The grouping (x * a_p) * x is part of the expected bits; x * x * a_p may round
        // differently. For x = 2 it gives 2 * 1.25 * 2 + 2 * 0.3 = 5.6.
        return (x * k_xielu[1]) * x + x * k_xielu[2];
    }
    // The minimum with eps keeps the expm1f argument strictly below zero. For x = -1 the result is
    // (-0.63212 + 1) * 0.8 - 0.3, about -0.0057.
    return (expm1f(fminf(x, k_xielu[3])) - x) * k_xielu[0] + x * k_xielu[2];
}

// Entries with a sub-op share NABLA_OP_UNARY and are told apart by parameter slot 0; the last five
// have an op code of their own and carry -1.
const unary_case k_unary[] = {
    {"abs", nabla_compute_forward_abs, NABLA_UNARY_OP_ABS, NABLA_OP_UNARY, f_abs},
    {"sgn", nabla_compute_forward_sgn, NABLA_UNARY_OP_SGN, NABLA_OP_UNARY, f_sgn},
    {"neg", nabla_compute_forward_neg, NABLA_UNARY_OP_NEG, NABLA_OP_UNARY, f_neg},
    {"step", nabla_compute_forward_step, NABLA_UNARY_OP_STEP, NABLA_OP_UNARY, f_step},
    {"tanh", nabla_compute_forward_tanh, NABLA_UNARY_OP_TANH, NABLA_OP_UNARY, f_tanh},
    {"elu", nabla_compute_forward_elu, NABLA_UNARY_OP_ELU, NABLA_OP_UNARY, f_elu},
    {"relu", nabla_compute_forward_relu, NABLA_UNARY_OP_RELU, NABLA_OP_UNARY, f_relu},
    {"sigmoid", nabla_compute_forward_sigmoid, NABLA_UNARY_OP_SIGMOID, NABLA_OP_UNARY, f_sigmoid},
    {"hardswish", nabla_compute_forward_hardswish, NABLA_UNARY_OP_HARDSWISH, NABLA_OP_UNARY, f_hardswish},
    {"hardsigmoid", nabla_compute_forward_hardsigmoid, NABLA_UNARY_OP_HARDSIGMOID, NABLA_OP_UNARY, f_hardsigmoid},
    {"exp", nabla_compute_forward_exp, NABLA_UNARY_OP_EXP, NABLA_OP_UNARY, f_exp},
    {"expm1", nabla_compute_forward_expm1, NABLA_UNARY_OP_EXPM1, NABLA_OP_UNARY, f_expm1},
    {"softplus", nabla_compute_forward_softplus, NABLA_UNARY_OP_SOFTPLUS, NABLA_OP_UNARY, f_softplus},
    {"xielu", nabla_compute_forward_xielu, NABLA_UNARY_OP_XIELU, NABLA_OP_UNARY, f_xielu},
    {"floor", nabla_compute_forward_floor, NABLA_UNARY_OP_FLOOR, NABLA_OP_UNARY, f_floor},
    {"ceil", nabla_compute_forward_ceil, NABLA_UNARY_OP_CEIL, NABLA_OP_UNARY, f_ceil},
    {"round", nabla_compute_forward_round, NABLA_UNARY_OP_ROUND, NABLA_OP_UNARY, f_round},
    {"trunc", nabla_compute_forward_trunc, NABLA_UNARY_OP_TRUNC, NABLA_OP_UNARY, f_trunc},
    {"sqr", nabla_compute_forward_sqr, -1, NABLA_OP_SQR, f_sqr},
    {"sqrt", nabla_compute_forward_sqrt, -1, NABLA_OP_SQRT, f_sqrt},
    {"log", nabla_compute_forward_log, -1, NABLA_OP_LOG, f_log},
    {"sin", nabla_compute_forward_sin, -1, NABLA_OP_SIN, f_sin},
    {"cos", nabla_compute_forward_cos, -1, NABLA_OP_COS, f_cos},
};

struct type_pair {
    nabla_type src, dst;
};
// The node type is either the source type or f32. There is no pair from f32 down to a half type,
// and the Failures test expects that one to abort.
const type_pair k_unary_pairs[] = {
    {NABLA_TYPE_F32, NABLA_TYPE_F32},   {NABLA_TYPE_F16, NABLA_TYPE_F16}, {NABLA_TYPE_F16, NABLA_TYPE_F32},
    {NABLA_TYPE_BF16, NABLA_TYPE_BF16}, {NABLA_TYPE_BF16, NABLA_TYPE_F32},
};

// Equality by bytes comes first, so +0 and -0 are different values here, and only two NaNs may
// differ in their bits.
bool same_value_bits(nabla_type t, const uint8_t * a, const uint8_t * b) {
    const size_t ts = nabla_type_size(t);
    if (memcmp(a, b, ts) == 0) {
        return true;
    }
    // NaN payloads are not specified for library results: any NaN matches any NaN
    return std::isnan(ref_load(t, a)) && std::isnan(ref_load(t, b));
}

// Builds the five-slot parameter block: the sub-op first, then, for XIELU, four floats stored as
// bit patterns. Plain ops get zeros, because -1 is a marker of this table and not a sub-op.
std::vector<int32_t> unary_params(const unary_case & c) {
    std::vector<int32_t> p(5, 0);
    p[0] = c.sub_op < 0 ? 0 : c.sub_op;
    if (c.sub_op == NABLA_UNARY_OP_XIELU) {
        memcpy(&p[1], &k_xielu[0], 4);
        memcpy(&p[2], &k_xielu[1], 4);
        memcpy(&p[3], &k_xielu[2], 4);
        memcpy(&p[4], &k_xielu[3], 4);
    }
    return p;
}

// Scalar reference of a unary node over any layout.
std::vector<uint8_t> unary_reference(const unary_case & c, const nabla_tensor * src, nabla_type td) {
    std::vector<uint8_t> out;
    // read_bytes gives the elements packed in logical order, so the loop below needs no strides
    // and the result can be compared with read_bytes of the node.
    const std::vector<uint8_t> in = read_bytes(src);
    const size_t ts = nabla_type_size(src->type), td_size = nabla_type_size(td);
    // Scales the byte count by the type sizes: 1110 f16 elements take 2220 bytes in and 4440 bytes
    // out as f32.
    out.resize(in.size() / ts * td_size);
    for (size_t i = 0; i < in.size() / ts; ++i) {
        ref_store(td, out.data() + i * td_size, c.f(ref_load(src->type, in.data() + i * ts)));
    }
    return out;
}

// The full cross product of operations and type pairs, with values, thread independence and row
// gaps checked in one run.
TEST(CpuOpsUnary, EveryOpAndTypePairOnPaddedRows) {
    for (const unary_case & c : k_unary) {
        for (const type_pair & tp : k_unary_pairs) {
            SCOPED_TRACE(std::string(c.name) + " " + nabla_type_name(tp.src) + "->" + nabla_type_name(tp.dst));
            op_ctx oc(256 << 10);
            // rows of 37 elements (vector groups and a tail), gaps between rows on both sides
            nabla_tensor * a = oc.padded(tp.src, {37, 5, 3, 2}, 3);
            // The range crosses the places where formulas change: 0, the hardsigmoid limits at -3
            // and 3, and the softplus switch above 20. Negative inputs make sqrt and log return
            // NaN, which same_value_bits lets pass with any payload.
            fill_random(a, 11, -6.0f, 25.0f);
            nabla_tensor * d = oc.padded(tp.dst, {37, 5, 3, 2}, 5);
            oc.node(d, c.op, {a}, unary_params(c));
            if (c.sub_op == NABLA_UNARY_OP_XIELU) {
                // planes must follow rows densely; padded() keeps that
                ASSERT_TRUE(nabla_is_contiguous_1(a));
            }
            // Computed from the source before the node runs, so it owes nothing to the forward's
            // output.
            const std::vector<uint8_t> want = unary_reference(c, a, tp.dst);
            // Runs the callback with the different thread counts and requires the same output from
            // each; the values themselves are compared with the reference afterwards.
            expect_thread_invariant(oc, [&](int n) {
                if (c.sub_op < 0) {
                    run_graph(d, n);   // through the op switch
                } else {
                    run_direct(c.fn, d, n);
                }
            });
            const std::vector<uint8_t> got = read_bytes(d);
            // Guards the indexing in the loop below, which takes its bounds from got alone.
            ASSERT_EQ(got.size(), want.size());
            const size_t ts = nabla_type_size(tp.dst);
            for (size_t i = 0; i < got.size() / ts; ++i) {
                ASSERT_TRUE(same_value_bits(tp.dst, got.data() + i * ts, want.data() + i * ts))
                    << "element " << i << " of input " << read_f32(a)[i];
            }
            // The values alone would not reveal a vector store running past element 37, as
            // read_bytes leaves the gaps out.
            EXPECT_TRUE(gaps_untouched(d));
        }
    }
}

// Runs each operation twice on the same input, first into a separate tensor and then over its own
// source.
TEST(CpuOpsUnary, InPlaceEqualsOutOfPlace) {
    for (const unary_case & c : k_unary) {
        for (nabla_type t : {NABLA_TYPE_F32, NABLA_TYPE_F16, NABLA_TYPE_BF16}) {
            SCOPED_TRACE(std::string(c.name) + " " + nabla_type_name(t));
            op_ctx oc(1 << 20);
            nabla_tensor * a = oc.padded(t, {29, 7}, 2);
            fill_random(a, 5, -4.0f, 4.0f);
            nabla_tensor * d = oc.padded(t, {29, 7}, 2);
            oc.node(d, c.op, {a}, unary_params(c));
            run_direct(c.fn, d, 3);
            // Saved before the second run, which overwrites the input a.
            const std::vector<uint8_t> out_of_place = read_bytes(d);

            // The view shares a's storage, so source and destination are the same bytes and a
            // holds the result afterwards.
            nabla_tensor * in_place = nabla_view_tensor(oc.ctx(), a);
            oc.node(in_place, c.op, {a}, unary_params(c));
            run_direct(c.fn, in_place, 3);
            // A plain byte comparison is enough, NaNs included, because both sides come from the
            // same forward on the same layout.
            EXPECT_EQ(read_bytes(a), out_of_place);
        }
    }
}

TEST(CpuOpsUnary, RowSplitCoversEveryRow) {
    // 10 rows on 4 threads: blocks of 3, 3, 3, 1; 3 rows on 4 threads: the last thread idles
    for (int64_t rows : {10, 3, 1}) {
        op_ctx oc(1 << 20);
        nabla_tensor * a = oc.tensor(NABLA_TYPE_F32, {9, rows});
        fill_random(a, 3);
        // Dense strides written out by hand: 9 floats are 36 bytes per row, and the plane stride
        // is 36 times the row count.
        nabla_tensor * d = oc.view(NABLA_TYPE_F32, {9, rows}, {4, 36, 36 * (size_t) rows, 36 * (size_t) rows});
        oc.node(d, NABLA_OP_UNARY, {a}, {NABLA_UNARY_OP_NEG});
        // Four threads for 10, 3 or 1 rows, so the count never divides evenly and with one row a
        // single thread has work.
        run_direct(nabla_compute_forward_neg, d, 4);
        const std::vector<float> x = read_f32(a), y = read_f32(d);
        for (size_t i = 0; i < x.size(); ++i) {
            // NEG has an exact expected pattern for any input, so a row that no thread took shows
            // as a mismatch in the sign bit.
            ASSERT_EQ(f32_bits(y[i]), f32_bits(x[i]) ^ 0x80000000u) << i;
        }
    }
}

// The rows have zero elements but keep a 16-byte stride, so a loop that rounded its count up to
// one vector would write into the gap.
TEST(CpuOpsUnary, EmptyRowsWriteNothing) {
    op_ctx oc(1 << 20);
    nabla_tensor * a = oc.view(NABLA_TYPE_F32, {0, 4}, {4, 16, 64, 64});
    nabla_tensor * d = oc.view(NABLA_TYPE_F32, {0, 4}, {4, 16, 64, 64});
    oc.node(d, NABLA_OP_UNARY, {a}, {NABLA_UNARY_OP_ABS});
    // The final 0 is the work size: these operations run without scratch memory.
    run_direct(nabla_compute_forward_abs, d, 3, 0);
    EXPECT_TRUE(gaps_untouched(d));
}

// Runs each bad node inside an abort check and matches the message, so the text of the assertions
// and the type names in it are part of what is tested.
TEST(CpuOpsUnary, Failures) {
    // f32 source with an f16 node
    EXPECT_TRUE(aborts_containing([] {
        op_ctx oc(1 << 20);
        nabla_tensor * a = oc.tensor(NABLA_TYPE_F32, {8});
        nabla_tensor * d = oc.tensor(NABLA_TYPE_F16, {8});
        oc.node(d, NABLA_OP_UNARY, {a}, {NABLA_UNARY_OP_ABS});
        run_direct(nabla_compute_forward_abs, d, 1, 0);
    }, "unary_op: unsupported types: dst: f16, src0: f32\n"));
    // XIELU turns down f32 to f16 with the bare fatal error, whereas bf16 to f16 gets as far as
    // its functor and names both types.
    EXPECT_TRUE(aborts_with([] {
        op_ctx oc(1 << 20);
        nabla_tensor * a = oc.tensor(NABLA_TYPE_F32, {8});
        nabla_tensor * d = oc.tensor(NABLA_TYPE_F16, {8});
        oc.node(d, NABLA_OP_UNARY, {a}, {NABLA_UNARY_OP_XIELU});
        run_direct(nabla_compute_forward_xielu, d, 1, 0);
    }, "fatal error"));
    EXPECT_TRUE(aborts_containing([] {
        op_ctx oc(1 << 20);
        nabla_tensor * a = oc.tensor(NABLA_TYPE_BF16, {8});
        nabla_tensor * d = oc.tensor(NABLA_TYPE_F16, {8});
        oc.node(d, NABLA_OP_UNARY, {a}, {NABLA_UNARY_OP_XIELU});
        run_direct(nabla_compute_forward_xielu, d, 1, 0);
    }, "unary_op_functor: unsupported types: dst: f16, src0: bf16\n"));
    // a one-element row with a foreign element stride passes the row test, not the stride test
    EXPECT_TRUE(aborts_with(
        [] {
            op_ctx oc(1 << 20);
            // The element stride is 8 for a 4-byte type. With one element per row this has no
            // effect on where data lies, yet the stride assertion still has to fire.
            nabla_tensor * a = oc.view(NABLA_TYPE_F32, {1, 4}, {8, 8, 32, 32});
            nabla_tensor * d = oc.tensor(NABLA_TYPE_F32, {1, 4});
            oc.node(d, NABLA_OP_SQR, {a});
            run_direct(nabla_compute_forward_sqr, d, 1, 0);
        },
        "NABLA_ASSERT(nb00 == sizeof(src0_t)) failed"));
    // XIELU needs planes packed over rows; the other operations accept gaps between planes
    auto gapped = [](op_ctx & oc) {
        // Each plane holds two 16-byte rows, 32 bytes, but planes start 48 bytes apart, which
        // leaves a 16-byte gap after each.
        return oc.view(NABLA_TYPE_F32, {4, 2, 3}, {4, 16, 48, 144});
    };
    EXPECT_TRUE(aborts_with([&] {
        op_ctx oc(1 << 20);
        nabla_tensor * a = gapped(oc);
        nabla_tensor * d = oc.tensor(NABLA_TYPE_F32, {4, 2, 3});
        oc.node(d, NABLA_OP_UNARY, {a}, {NABLA_UNARY_OP_XIELU});
        run_direct(nabla_compute_forward_xielu, d, 1, 0);
    }, "NABLA_ASSERT(nabla_is_contiguous_1(src0) && nabla_is_contiguous_1(dst) && nabla_are_same_shape(src0, dst)) failed"));
    {
        op_ctx oc(1 << 20);
        nabla_tensor * a = gapped(oc);
        fill_random(a, 1);
        nabla_tensor * d = oc.tensor(NABLA_TYPE_F32, {4, 2, 3});
        oc.node(d, NABLA_OP_UNARY, {a}, {NABLA_UNARY_OP_TANH});
        run_direct(nabla_compute_forward_tanh, d, 2, 0);
        // Index 23 is the last of the 4*2*3 elements. It lies at byte 2*48 + 16 + 12 = 124, while
        // packed planes would put it at 92, so the check fails if the plane stride is ignored.
        EXPECT_EQ(read_f32(d)[23], tanhf(read_f32(a)[23]));
    }
}

// ---------------------------------------------------------------------------------------------
// binary
// ---------------------------------------------------------------------------------------------

struct binary_case {
    const char * name;
    // ADD is entered through nabla_binary_add, the others through their compute_forward functions.
    forward_fn   fn;
    nabla_op     op;
    float (*f)(float, float);
};

// The four models work on operands already widened to f32; ref_store then rounds the result once
// to the node type.
float b_add(float a, float b) { return a + b; }
float b_sub(float a, float b) { return a - b; }
float b_mul(float a, float b) { return a * b; }
float b_div(float a, float b) { return a / b; }

const binary_case k_binary[] = {
    {"add", nabla_binary_add, NABLA_OP_ADD, b_add},
    {"sub", nabla_compute_forward_sub, NABLA_OP_SUB, b_sub},
    {"mul", nabla_compute_forward_mul, NABLA_OP_MUL, b_mul},
    {"div", nabla_compute_forward_div, NABLA_OP_DIV, b_div},
};

struct type_triple {
    nabla_type s0, s1, d;
};
// src1 has the type of src0 or is f32, and an f32 node with a half-width src0 needs an f32 src1.
// Two f16 sources with an f32 node are not accepted, which the Failures test checks.
const type_triple k_triples[] = {
    {NABLA_TYPE_F32, NABLA_TYPE_F32, NABLA_TYPE_F32},    {NABLA_TYPE_F16, NABLA_TYPE_F16, NABLA_TYPE_F16},
    {NABLA_TYPE_F16, NABLA_TYPE_F32, NABLA_TYPE_F16},    {NABLA_TYPE_F16, NABLA_TYPE_F32, NABLA_TYPE_F32},
    {NABLA_TYPE_BF16, NABLA_TYPE_BF16, NABLA_TYPE_BF16}, {NABLA_TYPE_BF16, NABLA_TYPE_F32, NABLA_TYPE_BF16},
    {NABLA_TYPE_BF16, NABLA_TYPE_F32, NABLA_TYPE_F32},
};

// src1 shapes broadcast over src0 [36, 6, 4, 2]; the last one is a strided view (element path)
struct bcast_shape {
    const char *         name;
    // Each extent must divide the matching one of [36, 6, 4, 2], otherwise the operand can't be
    // repeated over src0.
    std::vector<int64_t> ne;
    int64_t              elem_stride;   // in elements; 1 = packed
};
// The entries range over whole rows, a single repeated value, a row tiled inside the longer one
// (12 goes 3 times into 36, 2 goes 18 times) and elements that aren't adjacent. The first entry is
// also the one picked by name to run through the graph.
const bcast_shape k_shapes[] = {
    {"full", {36, 6, 4, 2}, 1},
    {"one value", {1, 1, 1, 1}, 1},
    {"one row", {36, 1, 1, 1}, 1},
    {"row repeated 3x", {12, 3, 2, 1}, 1},
    {"row of 2 repeated", {2, 6, 1, 2}, 1},
    {"strided elements", {36, 2, 4, 1}, 3},
    {"strided single", {1, 6, 4, 2}, 5},
};

// Lays out src1 with the chosen element stride and a gap of two elements after each row, while
// planes stay packed over rows.
nabla_tensor * make_src1(op_ctx & oc, nabla_type t, const bcast_shape & s) {
    std::vector<int64_t> ne = s.ne;
    const size_t ts = nabla_type_size(t);
    std::vector<size_t> nb(4);
    nb[0] = ts * (size_t) s.elem_stride;
    // For the full f32 shape this is 36 * 4 + 8 = 152 bytes, so a plane takes 152 * 6 = 912. With
    // a stride of 3 elements, nb[0] is 12 and the row stride 36 * 12 + 8 = 440.
    nb[1] = nb[0] * (size_t) ne[0] + 2 * ts;
    nb[2] = nb[1] * (size_t) ne[1];
    nb[3] = nb[2] * (size_t) ne[2];
    return oc.view(t, ne, nb);
}

// Walks src0 in logical order and writes packed output, so the result lines up with read_bytes of
// the node whatever gaps or strides the sources have.
std::vector<uint8_t> binary_reference(const binary_case & c, const nabla_tensor * a, const nabla_tensor * b, nabla_type td) {
    const size_t td_size = nabla_type_size(td);
    std::vector<uint8_t> out((size_t) nabla_nelements(a) * td_size);
    size_t k = 0;
    for (int64_t i3 = 0; i3 < a->ne[3]; ++i3)
    for (int64_t i2 = 0; i2 < a->ne[2]; ++i2)
    for (int64_t i1 = 0; i1 < a->ne[1]; ++i1)
    for (int64_t i0 = 0; i0 < a->ne[0]; ++i0) {
        // Offsets are in bytes, hence the char pointers; both operands go through their own
        // strides.
        const char * pa = (const char *) a->data + i0 * a->nb[0] + i1 * a->nb[1] + i2 * a->nb[2] + i3 * a->nb[3];
        // The modulo is the broadcast: with a src1 row of 12, element 13 of src0 pairs with
        // element 1, and an extent of 1 always gives index 0.
        const char * pb = (const char *) b->data + (i0 % b->ne[0]) * b->nb[0] + (i1 % b->ne[1]) * b->nb[1] +
                          (i2 % b->ne[2]) * b->nb[2] + (i3 % b->ne[3]) * b->nb[3];
        ref_store(td, out.data() + k * td_size, c.f(ref_load(a->type, pa), ref_load(b->type, pb)));
        ++k;
    }
    return out;
}

TEST(CpuOpsBinary, EveryOpTripleAndBroadcast) {
    for (const binary_case & c : k_binary) {
        for (const type_triple & tt : k_triples) {
            for (const bcast_shape & s : k_shapes) {
                SCOPED_TRACE(std::string(c.name) + " " + nabla_type_name(tt.s0) + "," + nabla_type_name(tt.s1) + "->" +
                             nabla_type_name(tt.d) + " src1 " + s.name);
                op_ctx oc(256 << 10);
                nabla_tensor * a = oc.padded(tt.s0, {36, 6, 4, 2}, 3);
                nabla_tensor * b = make_src1(oc, tt.s1, s);
                fill_random(a, 21, -3.0f, 3.0f);
                // src1 stays between 0.25 and 2, away from zero, so DIV yields no infinities or
                // NaNs and the results can be compared byte for byte.
                fill_random(b, 22, 0.25f, 2.0f);
                nabla_tensor * d = oc.padded(tt.d, {36, 6, 4, 2}, 1);
                oc.node(d, c.op, {a, b});
                // Taken before any run and shared by all thread counts.
                const std::vector<uint8_t> want = binary_reference(c, a, b, tt.d);
                // ADD's forward belongs to another part; one shape per triple also runs through the
                // op switch and the thread team, the rest by direct calls (same row split)
                const bool via_switch = c.op != NABLA_OP_ADD && s.name == k_shapes[0].name;
                expect_thread_invariant(oc, [&](int n) {
                    if (via_switch) {
                        run_graph(d, n);
                    } else {
                        run_direct(c.fn, d, n);
                    }
                });
                ASSERT_EQ(read_bytes(d), want);
                // The node has gaps between its rows, and a store past the 36th element would land
                // there.
                EXPECT_TRUE(gaps_untouched(d));
            }
        }
    }
}

// A decode step's single row is cut into segments for the team: lengths with and without a
// vector tail, long enough to be cut (1031 into four at most) or not (300), against the
// reference byte for byte on 1, 3 and 16 threads; a src1 row repeated inside the row keeps
// whole rows.
TEST(CpuOpsBinary, SingleLongRowsSharedByTheTeam) {
    // n is the length of src0 and the node, n1 the length of src1 and a divisor of n; elem_stride
    // spaces the elements of src1 as in bcast_shape.
    struct row_shape {
        const char * name;
        int64_t n, n1;
        int64_t elem_stride;
    };
    // 8197 is 8192 + 5, so the row ends in a tail that doesn't fill a vector, while 8192 divides
    // evenly. The 128-element row goes 64 times into 8192, and a cut through the middle of a
    // repeat would have to start inside src1.
    const row_shape shapes[] = {
        {"8197, full row", 8197, 8197, 1}, {"8192, one value", 8192, 1, 1},  {"1031, full row", 1031, 1031, 1},
        {"300, full row", 300, 300, 1},    {"8197, strided", 8197, 8197, 2}, {"8192, repeated 64x", 8192, 128, 1},
    };
    const type_triple triples[] = {{NABLA_TYPE_F32, NABLA_TYPE_F32, NABLA_TYPE_F32},
                                   {NABLA_TYPE_F16, NABLA_TYPE_F32, NABLA_TYPE_F16}};
    for (const binary_case & c : k_binary) {
        for (const type_triple & tt : triples) {
            for (const row_shape & rs : shapes) {
                SCOPED_TRACE(std::string(c.name) + " " + nabla_type_name(tt.s0) + " " + rs.name);
                op_ctx oc(1 << 20);
                nabla_tensor * a = oc.tensor(tt.s0, {rs.n, 1});
                // Reuses make_src1 with a single row; its gap after the row plays no part here.
                const bcast_shape bs = {rs.name, {rs.n1, 1, 1, 1}, rs.elem_stride};
                nabla_tensor * b = make_src1(oc, tt.s1, bs);
                fill_random(a, 31, -3.0f, 3.0f);
                fill_random(b, 32, 0.25f, 2.0f);
                nabla_tensor * d = oc.tensor(tt.d, {rs.n, 1});
                oc.node(d, c.op, {a, b});
                expect_thread_invariant(oc, [&](int n) { run_direct(c.fn, d, n); });
                // Segments that overlapped wrongly or left a hole would show at their borders, for
                // which the reference knows no cuts.
                ASSERT_EQ(read_bytes(d), binary_reference(c, a, b, tt.d));
            }
        }
    }
}

TEST(CpuOpsBinary, InPlaceEqualsOutOfPlace) {
    for (const binary_case & c : k_binary) {
        for (const type_triple & tt : k_triples) {
            // In place the node takes over src0's storage and layout, which works only when the
            // two types are the same size and kind.
            if (tt.s0 != tt.d) {
                continue;
            }
            op_ctx oc(1 << 20);
            nabla_tensor * a = oc.padded(tt.s0, {33, 5}, 2);
            // One row repeated over the five rows of src0, so src1 is read again after earlier
            // rows have been overwritten.
            nabla_tensor * b = oc.tensor(tt.s1, {33, 1});
            fill_random(a, 1, -2.0f, 2.0f);
            fill_random(b, 2, 0.5f, 2.0f);
            nabla_tensor * d = oc.tensor(tt.d, {33, 5});
            oc.node(d, c.op, {a, b});
            run_direct(c.fn, d, 3);
            // Packed bytes, so the dense node d and the padded tensor a can be compared although
            // their strides differ.
            const std::vector<uint8_t> out_of_place = read_bytes(d);
            nabla_tensor * in_place = nabla_view_tensor(oc.ctx(), a);
            // Both sources stay as they were; only the destination changes from d to the view of
            // a.
            oc.node(in_place, c.op, {a, b});
            run_direct(c.fn, in_place, 3);
            EXPECT_EQ(read_bytes(a), out_of_place) << c.name << " " << nabla_type_name(tt.s0);
        }
    }
}

TEST(CpuOpsBinary, Failures) {
    EXPECT_TRUE(aborts_containing([] {
        op_ctx oc(1 << 20);
        nabla_tensor * a = oc.tensor(NABLA_TYPE_F16, {8});
        nabla_tensor * b = oc.tensor(NABLA_TYPE_F16, {8});
        nabla_tensor * d = oc.tensor(NABLA_TYPE_F32, {8});
        oc.node(d, NABLA_OP_MUL, {a, b});
        run_direct(nabla_compute_forward_mul, d, 1, 0);
    }, "binary_op: unsupported types: dst: f32, src0: f16, src1: f16\n"));
    EXPECT_TRUE(aborts_with(
        [] {
            op_ctx oc(1 << 20);
            nabla_tensor * a = oc.tensor(NABLA_TYPE_F32, {8});
            // Three elements can't be repeated a whole number of times over eight.
            nabla_tensor * b = oc.tensor(NABLA_TYPE_F32, {3});
            nabla_tensor * d = oc.tensor(NABLA_TYPE_F32, {8});
            oc.node(d, NABLA_OP_SUB, {a, b});
            run_direct(nabla_compute_forward_sub, d, 1, 0);
        },
        "NABLA_ASSERT(nabla_can_repeat(src1, src0) && nabla_are_same_shape(src0, dst)) failed"));
    EXPECT_TRUE(aborts_with([] {
        op_ctx oc(1 << 20);
        // An element stride of 8 on src0. Strided elements are accepted for src1 alone, as the
        // shapes above show; src0 has to be packed within its rows.
        nabla_tensor * a = oc.view(NABLA_TYPE_F32, {8}, {8, 64, 64, 64});
        nabla_tensor * b = oc.tensor(NABLA_TYPE_F32, {8});
        nabla_tensor * d = oc.tensor(NABLA_TYPE_F32, {8});
        oc.node(d, NABLA_OP_DIV, {a, b});
        run_direct(nabla_compute_forward_div, d, 1, 0);
    }, "NABLA_ASSERT(nb00 == sizeof(src0_t)) failed"));
}

// x + (a * r) and x + (a + r), the row operand r broadcast over a: one pass when the middle result
// has no other reader, the same bits as the two nodes one after the other either way.
TEST(CpuOpsBinary, FusedRowOpAndResidualAddEqualsUnfused) {
    // fused is the outcome expected of the run with use_ref off. It is checked through the middle
    // node's memory, not through the values, which must be the same either way.
    struct fuse_case {
        const char * what;
        nabla_op op;
        std::vector<int64_t> a_ne, r_ne;
        bool residual_first;   // ADD(x, first) rather than ADD(first, x)
        bool extra_reader;     // the MUL or ADD result is also read by another node
        bool fused;
    };
    // The sizes mix rows with and without a vector tail (64 and 37) and r shapes with one row, one
    // row per plane, and as many rows as a.
    const fuse_case cases[] = {
        {"scaled residual", NABLA_OP_MUL, {64, 5, 3}, {64}, true, false, true},
        {"biased residual, residual second", NABLA_OP_ADD, {37, 4}, {37}, false, false, true},
        {"row per plane", NABLA_OP_MUL, {24, 3, 2}, {24, 1, 2}, true, false, true},
        {"same-shape operand", NABLA_OP_ADD, {16, 6}, {16, 6}, true, false, true},
        {"middle result read twice", NABLA_OP_MUL, {16, 3}, {16}, true, true, false},
    };
    for (const fuse_case & fc : cases) {
        SCOPED_TRACE(fc.what);
        op_ctx oc(1 << 20);
        nabla_tensor * a = oc.tensor(NABLA_TYPE_F32, fc.a_ne);
        nabla_tensor * r = oc.tensor(NABLA_TYPE_F32, fc.r_ne);
        nabla_tensor * x = oc.tensor(NABLA_TYPE_F32, fc.a_ne);
        fill_random(a, 7, -2.0f, 2.0f);
        fill_random(r, 8, 0.25f, 1.75f);
        fill_random(x, 9, -3.0f, 3.0f);
        // Uses the graph builders, so the nodes and their links are the ones the node loop sees.
        nabla_tensor * first = fc.op == NABLA_OP_MUL ? nabla_mul(oc.ctx(), a, r) : nabla_add(oc.ctx(), a, r);
        nabla_tensor * add = fc.residual_first ? nabla_add(oc.ctx(), x, first) : nabla_add(oc.ctx(), first, x);
        // SQR reads first a second time, so its data has to be written. The SUB on top joins both
        // readers into one output, and the check still looks at add.
        nabla_tensor * out = fc.extra_reader ? nabla_sub(oc.ctx(), add, nabla_sqr(oc.ctx(), first)) : add;
        // Marks the middle node's storage with a pattern that shows later whether anything wrote
        // to it. This has to come before the save, so that the restore brings the mark back.
        memset(first->data, 0x7F, nabla_nbytes(first));
        const std::vector<uint8_t> initial = oc.save();

        // Reference run, one node after the other.
        run_graph(out, 3, /*use_ref=*/true);
        const std::vector<float> unfused = read_f32(add);
        // Without this the middle node would still hold the reference run's result, and the mark
        // checked below would be gone.
        oc.restore(initial);
        run_graph(out, 3, /*use_ref=*/false);
        const std::vector<float> got = read_f32(add);
        ASSERT_EQ(got.size(), unfused.size());
        for (size_t i = 0; i < got.size(); ++i) {
            // Compared as bits, so a fused pass that rounds once instead of after each operation
            // would fail.
            ASSERT_EQ(f32_bits(got[i]), f32_bits(unfused[i])) << "element " << i;
        }
        // the fused pass never writes the middle node's own data
        EXPECT_EQ(read_bytes(first) == std::vector<uint8_t>(nabla_nbytes(first), 0x7F), fc.fused);

        // and both equal the scalar model
        const std::vector<float> av = read_f32(a), rv = read_f32(r), xv = read_f32(x);
        for (int64_t i2 = 0; i2 < a->ne[2]; ++i2)
            for (int64_t i1 = 0; i1 < a->ne[1]; ++i1)
                for (int64_t i0 = 0; i0 < a->ne[0]; ++i0) {
                    const size_t k = (size_t) ((i2 * a->ne[1] + i1) * a->ne[0] + i0);
                    // Only the row and plane indices wrap, since each r here is as wide as a. With
                    // r of shape {24, 1, 2}, plane 1 and row 2 give (1 * 1 + 0) * 24 + i0, the
                    // second row of r.
                    const float rr = rv[(size_t) (((i2 % r->ne[2]) * r->ne[1] + i1 % r->ne[1]) * r->ne[0] + i0)];
                    // The first operation's result goes into a float before the residual is added,
                    // as when the two nodes run separately.
                    const float t = fc.op == NABLA_OP_MUL ? av[k] * rr : av[k] + rr;
                    ASSERT_EQ(f32_bits(got[k]), f32_bits(xv[k] + t)) << "element " << k;
                }
    }
}

// Equal arguments separate the inclusive tests from the strict ones; the last two lines fix the
// argument order, and the -1 shows that the comparison is signed.
TEST(CpuOpsBinary, TrianglePredicates) {
    EXPECT_TRUE(nabla_tri_pred_ge(2, 2));
    EXPECT_FALSE(nabla_tri_pred_gt(2, 2));
    EXPECT_TRUE(nabla_tri_pred_le(2, 2));
    EXPECT_FALSE(nabla_tri_pred_lt(2, 2));
    EXPECT_TRUE(nabla_tri_pred_gt(3, 2));
    EXPECT_TRUE(nabla_tri_pred_lt(-1, 0));
}

} // namespace
