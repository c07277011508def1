// The CUDA unary, gated, fused and clamp entries without a GPU: their element functions and kernel
// threads run on host memory against the CPU backend's results for the same nodes, and their
// planners on nodes built with the tensor library (sources and row strides of the gated forms,
// kernel choice, the type checks and the element-count limits).
#include "cuda-test-support.h"
#include "ops/elementwise/cuda-unary-plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using tarn_test::assert_text;
using tarn_test::cpu_compute;
using tarn_test::ctx_ptr;
using tarn_test::make_ctx;

// Copies the bits unchanged, so comparisons can tell -0 from +0, which == on floats cannot.
uint32_t bits_of(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// Takes i as a position in memory and ignores strides, so it suits contiguous tensors. A type
// other than F32 and F16 is read as bf16.
float load(const nabla_tensor * t, int64_t i) {
    const char * p = (const char *) t->data;
    switch (t->type) {
        case NABLA_TYPE_F32: return ((const float *) p)[i];
        case NABLA_TYPE_F16: return nabla_fp16_to_fp32(((const nabla_fp16_t *) p)[i]);
        default: return nabla_bf16_to_fp32(((const nabla_bf16_t *) p)[i]);
    }
}

// The value is rounded to the tensor's type, so the CPU and the kernel threads start from the same
// stored number. In f16, for example, 0.49999997 becomes 0.5.
void store(nabla_tensor * t, int64_t i, float v) {
    char * p = (char *) t->data;
    switch (t->type) {
        case NABLA_TYPE_F32: ((float *) p)[i] = v; break;
        case NABLA_TYPE_F16: ((nabla_fp16_t *) p)[i] = nabla_fp32_to_fp16(v); break;
        default: ((nabla_bf16_t *) p)[i] = nabla_fp32_to_bf16(v); break;
    }
}

// The edge values of the function table (NaN, signed zeros, halves, the softplus threshold,
// infinities) followed by uniform values in [-6, 6].
std::vector<float> inputs(size_t n_random) {
    // These 20 values come first, so inputs(300) returns 320. The fixed seed makes the uniform
    // values the same for each call.
    std::vector<float> v = {NAN,   0.0f,  -0.0f, 2.5f,  -2.5f,  0.49999997f, -0.49999997f, 1.5f,  -1.5f,  0.5f,
                            -0.5f, 20.0f, 20.5f, 25.0f, -20.0f, INFINITY,    -INFINITY,    1e-3f, -1e-3f, 7.25f};
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-6.0f, 6.0f);
    for (size_t i = 0; i < n_random; ++i) {
        v.push_back(u(rng));
    }
    return v;
}

nabla_tensor * filled(nabla_context * c, nabla_type type, const std::vector<float> & v) {
    nabla_tensor * t = nabla_new_tensor_1d(c, type, (int64_t) v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        store(t, (int64_t) i, v[i]);
    }
    return t;
}

// Equal as stored values: bit for bit when exact (any two NaNs agree), else within atol + rtol |ref|.
::testing::AssertionResult close(float got, float ref, bool exact, float atol, float rtol) {
    // NaN payloads and signs may differ between two correct implementations, so two NaNs count as
    // equal even for exact rows.
    if (std::isnan(got) && std::isnan(ref)) {
        return ::testing::AssertionSuccess();
    }
    // In the tolerant branch plain equality is tried first: two equal infinities have a NaN
    // difference, which would fail the comparison with the tolerance. It also lets +0 match -0,
    // which the exact branch does not.
    if (exact ? bits_of(got) == bits_of(ref) : (got == ref || std::fabs(got - ref) <= atol + rtol * std::fabs(ref))) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "got " << got << " (0x" << std::hex << bits_of(got) << "), want " << ref
                                         << " (0x" << bits_of(ref) << ")";
}

template <typename Op, int T> void run_contiguous(const nabla_cuda_unary_plan & p, const void * src, void * dst) {
    // Runs whole blocks, as a launch would. With 320 elements the grid has two blocks and 512
    // indices; the 192 past p.k must write nothing, since callers size dst for p.k elements.
    for (int64_t i = 0; i < (int64_t) p.grid.x * NABLA_CUDA_UNARY_BLOCK; ++i) {
        nabla_cuda_unary_thread<Op, T>((int32_t) i, src, dst, p.k);
    }
}

// The kernel thread takes the type as a template argument while the plan holds it as a value, so
// this switch joins the two. Its three instantiations share the host_run signature, which lets the
// tables store them as plain function pointers.
template <typename Op> void run_by_type(const nabla_cuda_unary_plan & p, const void * src, void * dst) {
    switch (p.type) {
        case NABLA_TYPE_F32: run_contiguous<Op, NABLA_TYPE_F32>(p, src, dst); break;
        case NABLA_TYPE_F16: run_contiguous<Op, NABLA_TYPE_F16>(p, src, dst); break;
        default: run_contiguous<Op, NABLA_TYPE_BF16>(p, src, dst); break;
    }
}

using host_run = void (*)(const nabla_cuda_unary_plan &, const void *, void *);
using node_maker = std::function<nabla_tensor *(nabla_context *, nabla_tensor *)>;

nabla_tensor * (*const unary_of)(nabla_context *, nabla_tensor *, nabla_unary_op) = nabla_unary;

// Binds an operation to the general unary constructor, giving it the two-argument form that
// nabla_sqr, nabla_sqrt and similar constructors already have. The operation is captured by value,
// so the result may outlive this call.
node_maker sub(nabla_unary_op op) {
    return [op](nabla_context * c, nabla_tensor * a) { return unary_of(c, a, op); };
}

// ---------------------------------------------------------------------------------------------
// the 26 functors against the CPU's results for the same nodes
// ---------------------------------------------------------------------------------------------

TEST(CudaUnaryElem, FunctorsAgreeWithTheCpu) {
    struct row {
        const char * name;
        node_maker make;
        host_run run;
        bool exact;   // bit-exact in every type
        float atol, rtol;
        // Rows that leave this out are compared at NaN and the infinities as well.
        bool finite = false;   // compared on finite inputs only
    };
    // CPU GELU runs through a half-precision table (also for f32) and EXPM1 as exp(x) - 1; the
    // tolerances of those rows cover the table's rounding and the cancellation near 0. At -inf
    // the table's tail gives 0 where the formula gives (-inf) * 0, NaN.
    const row rows[] = {
        {"abs", sub(NABLA_UNARY_OP_ABS), run_by_type<op_abs>, true, 0, 0},
        {"sgn", sub(NABLA_UNARY_OP_SGN), run_by_type<op_sgn>, true, 0, 0},
        {"neg", sub(NABLA_UNARY_OP_NEG), run_by_type<op_neg>, true, 0, 0},
        {"step", sub(NABLA_UNARY_OP_STEP), run_by_type<op_step>, true, 0, 0},
        {"relu", sub(NABLA_UNARY_OP_RELU), run_by_type<op_relu>, true, 0, 0},
        {"floor", sub(NABLA_UNARY_OP_FLOOR), run_by_type<op_floor>, true, 0, 0},
        {"ceil", sub(NABLA_UNARY_OP_CEIL), run_by_type<op_ceil>, true, 0, 0},
        {"round", sub(NABLA_UNARY_OP_ROUND), run_by_type<op_round>, true, 0, 0},
        {"trunc", sub(NABLA_UNARY_OP_TRUNC), run_by_type<op_trunc>, true, 0, 0},
        {"sqr", nabla_sqr, run_by_type<op_sqr>, true, 0, 0},
        {"tanh", sub(NABLA_UNARY_OP_TANH), run_by_type<op_tanh>, false, 1e-6f, 1e-6f},
        {"elu", sub(NABLA_UNARY_OP_ELU), run_by_type<op_elu>, false, 1e-6f, 1e-6f},
        {"sigmoid", sub(NABLA_UNARY_OP_SIGMOID), run_by_type<op_sigmoid>, false, 1e-6f, 1e-6f},
        {"gelu", sub(NABLA_UNARY_OP_GELU), run_by_type<op_gelu>, false, 1e-3f, 4e-3f, true},
        {"gelu_quick", sub(NABLA_UNARY_OP_GELU_QUICK), run_by_type<op_gelu_quick>, false, 1e-3f, 4e-3f, true},
        {"silu", sub(NABLA_UNARY_OP_SILU), run_by_type<op_silu>, false, 1e-6f, 1e-5f},
        {"hardswish", sub(NABLA_UNARY_OP_HARDSWISH), run_by_type<op_hardswish>, false, 1e-6f, 1e-6f},
        {"hardsigmoid", sub(NABLA_UNARY_OP_HARDSIGMOID), run_by_type<op_hardsigmoid>, false, 1e-6f, 1e-6f},
        {"exp", sub(NABLA_UNARY_OP_EXP), run_by_type<op_exp>, false, 1e-6f, 1e-6f},
        {"expm1", sub(NABLA_UNARY_OP_EXPM1), run_by_type<op_expm1>, false, 2.5e-7f, 1e-6f},
        {"softplus", sub(NABLA_UNARY_OP_SOFTPLUS), run_by_type<op_softplus>, false, 1e-6f, 1e-6f},
        {"gelu_erf", sub(NABLA_UNARY_OP_GELU_ERF), run_by_type<op_gelu_erf>, false, 1e-6f, 1e-6f},
        {"sqrt", nabla_sqrt, run_by_type<op_sqrt>, false, 1e-6f, 1e-6f},
        {"sin", nabla_sin, run_by_type<op_sin>, false, 1e-6f, 1e-6f},
        {"cos", nabla_cos, run_by_type<op_cos>, false, 1e-6f, 1e-6f},
        {"log", nabla_log, run_by_type<op_log>, false, 1e-6f, 1e-6f},
    };
    const std::vector<float> x = inputs(300);
    // An f16 has 11 significant bits and a bf16 8, so rounding to nearest costs at most about
    // 4.9e-4 and 3.9e-3 relative for normal values. The figures here are about twice that, and the
    // comparison doubles them again because the CPU may round on the way.
    const struct {
        nabla_type type;
        float rtol;   // one rounding of the stored result
    } types[] = {{NABLA_TYPE_F32, 0.0f}, {NABLA_TYPE_F16, 1e-3f}, {NABLA_TYPE_BF16, 8e-3f}};
    for (const row & r : rows) {
        for (const auto & ty : types) {
            SCOPED_TRACE(std::string(r.name) + " " + nabla_type_name(ty.type));
            ctx_ptr ctx = make_ctx(4);
            nabla_tensor * a = filled(ctx.get(), ty.type, x);
            nabla_tensor * node = r.make(ctx.get(), a);
            cpu_compute(ctx.get(), node);
            const nabla_cuda_unary_plan p = nabla_cuda_plan_unary(node);
            // The host runner uses the contiguous kernel thread and passes no strides, so a
            // strided plan must not get past this point.
            ASSERT_TRUE(p.contiguous);
            ASSERT_EQ(p.k, (int32_t) x.size());
            std::vector<uint8_t> out(nabla_nbytes(node));
            r.run(p, a->data, out.data());
            // A copy of the node's header with its data pointer redirected, so load() reads the
            // output buffer with the right type while the node keeps the CPU's result.
            nabla_tensor got = *node;
            got.data = out.data();
            for (int64_t i = 0; i < p.k; ++i) {
                // Finiteness is judged on the original input, not on the result, so an overflow
                // from a finite input is still compared.
                if (r.finite && !std::isfinite(x[(size_t) i])) {
                    continue;
                }
                // The relative tolerance is the larger of the row's own and twice the type's. For
                // gelu that is 4e-3 in f32 but 1.6e-2 in bf16. Exact rows use neither.
                const float ref = load(node, i);
                // the CPU's half and bfloat paths of GELU and GELU_QUICK go through f16 tables
                EXPECT_TRUE(close(load(&got, i), ref, r.exact, r.atol, std::max(r.rtol, 2 * ty.rtol)))
                    << "x = " << x[(size_t) i];
            }
        }
    }
}

TEST(CudaUnaryElem, EdgeRulesOfTheTable) {
    // Compared as bits because the sign of zero matters: a result of -0 would pass a float
    // comparison with 0.
    EXPECT_EQ(bits_of(op_sgn::f(NAN)), bits_of(0.0f));
    EXPECT_EQ(bits_of(op_sgn::f(-0.0f)), bits_of(0.0f));
    EXPECT_EQ(bits_of(op_relu::f(NAN)), bits_of(0.0f));
    EXPECT_EQ(op_step::f(NAN), 0.0f);
    // Halves are rounded away from zero; rounding to even would give 2 and -2.
    EXPECT_EQ(op_round::f(2.5f), 3.0f);
    EXPECT_EQ(op_round::f(-2.5f), -3.0f);
    // Adding 0.5 and taking the floor would fail here: 0.49999997 + 0.5 rounds to 1 in float, and
    // the floor would be 1.
    EXPECT_EQ(op_round::f(0.49999997f), 0.0f);
    EXPECT_EQ(bits_of(op_elu::f(-0.0f)), bits_of(-0.0f));
    // softplus above 20 is its input, at 20 the formula (which rounds to 20)
    for (float v : {20.0001f, 25.0f, 1e30f, INFINITY}) {
        // For 1e30 the exponential overflows to infinity, so the formula could not return the
        // input; the threshold branch does.
        EXPECT_EQ(op_softplus::f(v), v) << v;
    }
    EXPECT_EQ(op_softplus::f(20.0f), log1pf(expf(20.0f)));
    EXPECT_EQ(op_relu_sqr::f(-3.0f), 0.0f);
    EXPECT_EQ(op_relu_sqr::f(NAN), 0.0f);
    EXPECT_EQ(op_relu_sqr::f(3.0f), 9.0f);
    // beyond the half range an f16 result is infinite, bf16 keeps the float range
    uint8_t h[2];
    // exp(12) is about 162755, while the largest finite half is 65504.
    const half in = __float2half_rn(12.0f);
    nabla_cuda_unary_thread<op_exp, NABLA_TYPE_F16>(0, &in, h, 1);
    EXPECT_TRUE(std::isinf(__half2float(*(const half *) h)));
}

TEST(CudaUnaryElem, ParameterisedFormulasAgreeWithTheCpu) {
    const std::vector<float> x = inputs(200);
    ctx_ptr ctx = make_ctx(8);
    nabla_context * c = ctx.get();
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-4.0f, 4.0f);
    // The gate values stay within [-4, 4] and are finite, so the special values in these
    // comparisons come from x.
    std::vector<float> gate(x.size());
    for (float & v : gate) {
        v = u(rng);
    }
    nabla_tensor * a = filled(c, NABLA_TYPE_F32, x);
    nabla_tensor * b = filled(c, NABLA_TYPE_F32, gate);

    // XIELU: the constructor transforms its coefficients into the words the kernel reads
    nabla_tensor * xielu = nabla_xielu(c, a, 0.8f, 0.8f, 0.5f, -1e-6f);
    nabla_tensor * leaky = nabla_leaky_relu(c, a, 0.1f, false);
    nabla_tensor * oai = nabla_swiglu_oai(c, a, b, 1.702f, 7.0f);
    nabla_tensor * clampg = nabla_swiglu_clamp_split(c, a, b, 3.0f);
    // The reference is two nodes, RELU then SQR, while the host side uses the single functor
    // op_relu_sqr. The row is compared bit for bit, so fusing must not change the result.
    nabla_tensor * relu_sqr = nabla_sqr(c, nabla_relu(c, a));
    nabla_tensor * silu_back = tarn_test::dup_node(c, NABLA_OP_SILU_BACK, b, a);   // gradient b at input a
    for (nabla_tensor * n : {xielu, leaky, oai, clampg, relu_sqr, silu_back}) {
        cpu_compute(c, n);
    }
    const nabla_cuda_xielu_params xp = nabla_cuda_xielu_params_of(xielu);
    // For the gated forms the thread's inputs come from the plan: x and g are the two operands'
    // addresses and args holds their extents and row strides. Taking them from a and b directly
    // would leave the planner untested.
    const nabla_cuda_gated_plan po = nabla_cuda_plan_glu(oai, nabla_cuda_glu_kind::swiglu_oai);
    const nabla_cuda_gated_plan pc = nabla_cuda_plan_glu(clampg, nabla_cuda_glu_kind::swiglu_clamp);
    const int32_t k = (int32_t) x.size();
    // One buffer holds the six results one after another, k floats apiece. Result r starts at r *
    // k, and the order of the calls below must match the order of the rows table.
    std::vector<float> y(6 * x.size());
    for (int32_t i = 0; i < k; ++i) {
        nabla_cuda_xielu_thread<NABLA_TYPE_F32>(i, a->data, y.data(), k, xp);
        nabla_cuda_leaky_relu_thread<NABLA_TYPE_F32>(i, a->data, y.data() + k, k, 0.1f);
        nabla_cuda_swiglu_oai_thread(i, po.x, po.g, y.data() + 2 * k, po.args, 1.702f, 7.0f);
        nabla_cuda_swiglu_clamp_thread<NABLA_TYPE_F32>(i, pc.x, pc.g, y.data() + 3 * k, pc.args, 3.0f);
        nabla_cuda_unary_thread<op_relu_sqr, NABLA_TYPE_F32>(i, a->data, y.data() + 4 * k, k);
        // The gradient goes first and the activation input second, the same order as the sources
        // of the SILU_BACK node.
        nabla_cuda_silu_back_thread<NABLA_TYPE_F32>(i, b->data, a->data, y.data() + 5 * k, k);
    }
    // XIELU blends both branches, so an infinite input gives NaN where the CPU takes one branch;
    // the clamps of the gated forms take the bound for a NaN input (min and max ignore NaN),
    // where the CPU's comparisons pass the NaN through: both compared on finite inputs only.
    const struct {
        const char * name;
        nabla_tensor * ref;
        float tol;
        bool finite;
    } rows[] = {{"xielu", xielu, 1e-6f, true},       {"leaky_relu", leaky, 0.0f, false},
                {"swiglu_oai", oai, 1e-6f, true},    {"swiglu_clamp", clampg, 1e-6f, true},
                {"relu_sqr", relu_sqr, 0.0f, false}, {"silu_back", silu_back, 1e-6f, false}};
    for (size_t r = 0; r < 6; ++r) {
        SCOPED_TRACE(rows[r].name);
        for (int32_t i = 0; i < k; ++i) {
            if (rows[r].finite && !std::isfinite(x[(size_t) i])) {
                continue;
            }
            // A tolerance of 0 also selects the bitwise comparison, so leaky_relu and relu_sqr
            // must match in the sign of zero too.
            EXPECT_TRUE(close(y[r * k + i], load(rows[r].ref, i), rows[r].tol == 0.0f, rows[r].tol, rows[r].tol))
                << "x = " << x[(size_t) i] << ", g = " << gate[(size_t) i];
        }
    }
    // The derivative of x * sigmoid(x) at 0 is sigmoid(0) = 0.5, and a gradient of 2 makes it 1.
    EXPECT_EQ(nabla_cuda_silu_back(2.0f, 0.0f), 1.0f);
    // activation clamped from above only, gate on both sides and shifted by one
    EXPECT_EQ(nabla_cuda_swiglu_oai(9.0f, 8.0f, 1.0f, 7.0f), nabla_cuda_swiglu_oai(7.0f, 7.0f, 1.0f, 7.0f));
    // The activation -9 is below -7 and still passes unclamped; the gate 0 becomes 1 after the
    // shift, so what remains is -9 * sigmoid(-9).
    EXPECT_EQ(nabla_cuda_swiglu_oai(-9.0f, 0.0f, 1.0f, 7.0f), -9.0f / (1.0f + expf(9.0f)));
    // Here the activation 9 is cut to 7 and the other operand -8 to -7, with no shift by one: -7 *
    // 7 * sigmoid(7).
    EXPECT_EQ(nabla_cuda_swiglu_clamp(9.0f, -8.0f, 7.0f), -7.0f * (7.0f / (1.0f + expf(-7.0f))));
}

// The clamped gated forms at their bounds (the fused tile epilogues use the same functions):
// a = activation (gate), b = the other operand.
TEST(CudaUnaryElem, ClampedGatedFormsAtTheirBounds) {
    // s7 is the sigmoid of the activation at its upper bound, 1.702 * 7, and s10 the sigmoid of
    // 10. They serve the rows in which the activation is cut to 7 or to 10.
    const float s7 = 1.0f / (1.0f + expf(-1.702f * 7.0f)), s10 = 1.0f / (1.0f + expf(-10.0f));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // With b = 9 the operand is cut to 7 and shifted to 8, giving 8 * 7 * s7; with b = -9 it is
    // cut to -7 and becomes -6. At b = -1 the shift gives exactly 0, whatever the activation. For
    // a = -100 the result is vanishingly small, since exp(100) is beyond the float range.
    const struct {
        const char * name;
        float got, want, tol;
    } rows[] = {
        {"oai a 9, b 9", nabla_cuda_swiglu_oai(9.0f, 9.0f, 1.702f, 7.0f), 8.0f * 7.0f * s7, 1e-5f},
        {"oai a 9, b 10", nabla_cuda_swiglu_oai(9.0f, 10.0f, 1.702f, 7.0f), 55.99962f, 1e-4f},
        {"oai a 9, b -9", nabla_cuda_swiglu_oai(9.0f, -9.0f, 1.702f, 7.0f), -6.0f * 7.0f * s7, 1e-5f},
        {"oai b -1 gives 0", nabla_cuda_swiglu_oai(3.0f, -1.0f, 1.702f, 7.0f), 0.0f, 0.0f},
        {"oai b -1, a -50", nabla_cuda_swiglu_oai(-50.0f, -1.0f, 1.702f, 7.0f), 0.0f, 0.0f},
        {"clamp L 10: a 30, b -20", nabla_cuda_swiglu_clamp(30.0f, -20.0f, 10.0f), -99.99546f, 1e-4f},
        {"clamp L 10: a 20, b -30", nabla_cuda_swiglu_clamp(20.0f, -30.0f, 10.0f), -100.0f * s10, 1e-4f},
        {"clamp L 10: a -30 not clamped", nabla_cuda_swiglu_clamp(-30.0f, 1.0f, 10.0f), -30.0f / (1.0f + expf(30.0f)),
         1e-12f},
        {"clamp L 10: a -100", nabla_cuda_swiglu_clamp(-100.0f, 5.0f, 10.0f), 0.0f, 1e-30f},
        {"clamp L 10: NaN activation takes the bound", nabla_cuda_swiglu_clamp(nan, 2.0f, 10.0f), 20.0f * s10, 1e-5f},
    };
    for (const auto & r : rows) {
        // EXPECT_NEAR with a tolerance of 0 demands equal values but accepts -0 for 0, which a
        // negative activation times a zero operand can produce.
        EXPECT_NEAR(r.got, r.want, r.tol) << r.name;
    }
}

// A permuted source (rows kept packed, as the constructor asks) takes the strided kernel and gives
// what the contiguous kernel gives for its contiguous copy (made by the CPU), written densely.
TEST(CudaUnaryPlan, PermutedSourceGoesStrided) {
    ctx_ptr ctx = make_ctx(8);
    nabla_context * c = ctx.get();
    nabla_tensor * base = nabla_new_tensor_4d(c, NABLA_TYPE_F16, 5, 7, 3, 2);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-3.0f, 3.0f);
    for (int64_t i = 0; i < nabla_nelements(base); ++i) {
        store(base, i, u(rng));
    }
    // Extents (5, 7, 3, 2) become (5, 3, 7, 2). Dimension 0 stays in place, so the rows remain
    // packed and just their order in memory changes.
    nabla_tensor * perm = nabla_permute(c, base, 0, 2, 1, 3);
    nabla_tensor * node = nabla_unary(c, perm, NABLA_UNARY_OP_SILU);
    nabla_tensor * dense = nabla_cont(c, perm);
    // Computes the contiguous copy alone. The SILU node is not run on the CPU, because the
    // comparison is between two kernel threads.
    cpu_compute(c, dense);
    const nabla_cuda_unary_plan p = nabla_cuda_plan_unary(node);
    ASSERT_FALSE(p.contiguous);
    // 5 * 7 * 3 * 2 = 210 elements need one block, so the loop below also runs 46 indices past k
    // for both kernels.
    EXPECT_EQ(p.grid.x, (uint32_t) ((p.k + 255) / 256));
    std::vector<nabla_fp16_t> strided(p.k), plain(p.k);
    for (int32_t i = 0; i < (int32_t) p.grid.x * 256; ++i) {
        nabla_cuda_unary_strided_thread<op_silu, NABLA_TYPE_F16>(i, perm->data, strided.data(), p.k, p.strides);
        nabla_cuda_unary_thread<op_silu, NABLA_TYPE_F16>(i, dense->data, plain.data(), p.k);
    }
    // Both sides apply the same functor to the same stored values, so no tolerance is needed; a
    // difference would come from the addressing.
    EXPECT_EQ(strided, plain);
}

// ---------------------------------------------------------------------------------------------
// gated forms: where x and g come from
// ---------------------------------------------------------------------------------------------

TEST(CudaGluPlan, SourcesAndRowStrides) {
    ctx_ptr ctx = make_ctx(8);
    nabla_context * c = ctx.get();
    // single tensor with odd rows 2 nc + 1 = 9: the last column is ignored
    nabla_tensor * a = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 9, 3);
    // two tensors as views of column ranges of larger ones, with different row strides
    nabla_tensor * big_a = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 10, 3);
    nabla_tensor * big_b = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 6, 3);
    // Columns 2 to 5 of rows of 10, and below it columns 1 to 4 of rows of 6. The extents agree
    // while the row strides do not, which shows whether the plan keeps o0 and o1 apart.
    nabla_tensor * va = nabla_view_2d(c, big_a, 4, 3, big_a->nb[1], 2 * sizeof(float));
    nabla_tensor * vb = nabla_view_2d(c, big_b, 4, 3, big_b->nb[1], 1 * sizeof(float));
    // The output has 9 / 2 = 4 columns, so the second half of a row starts 4 floats or 16 bytes
    // after a0. Swapping exchanges which half is x and which is g.
    const char * a0 = (const char *) a->data;
    const struct {
        const char * name;
        nabla_tensor * node;
        const char * x;
        const char * g;
        // Distances between rows in floats, for x and for g. A single source has one row length
        // for both, here 9 with the spare column included.
        int64_t o0, o1;
    } rows[] = {
        {"single", nabla_glu_impl(c, a, nullptr, NABLA_GLU_OP_SWIGLU, false), a0, a0 + 16, 9, 9},
        {"single swapped", nabla_glu_impl(c, a, nullptr, NABLA_GLU_OP_SWIGLU, true), a0 + 16, a0, 9, 9},
        {"two tensors", nabla_glu_impl(c, va, vb, NABLA_GLU_OP_REGLU, false), (const char *) va->data,
         (const char *) vb->data, 10, 6},
        {"two tensors, swapped has no effect", nabla_glu_impl(c, va, vb, NABLA_GLU_OP_GEGLU_ERF, true),
         (const char *) va->data, (const char *) vb->data, 10, 6},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        const nabla_cuda_gated_plan p = nabla_cuda_plan_glu(r.node, nabla_cuda_glu_kind::plain);
        EXPECT_EQ(p.x, r.x);
        EXPECT_EQ(p.g, r.g);
        EXPECT_EQ(p.args.n, 4);
        // Counts outputs, 4 columns by 3 rows, and not the 27 source values.
        EXPECT_EQ(p.args.k, 12);
        EXPECT_EQ(p.args.o0, r.o0);
        EXPECT_EQ(p.args.o1, r.o1);
        EXPECT_EQ(p.grid.x, 1u);
    }
}

TEST(CudaGluRun, GatedThreadsAgreeWithTheCpu) {
    ctx_ptr ctx = make_ctx(8);
    nabla_context * c = ctx.get();
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-4.0f, 4.0f);
    // Fills a whole tensor in memory order and returns it, so it can wrap a constructor. The large
    // tensors are filled through it before views are taken, so the columns outside a view hold
    // random values too, and reading one by mistake changes the result.
    auto random = [&](nabla_tensor * t) {
        for (int64_t i = 0; i < nabla_nelements(t); ++i) {
            store(t, i, u(rng));
        }
        return t;
    };
    nabla_tensor * a = random(nabla_new_tensor_2d(c, NABLA_TYPE_F32, 17, 5));   // nc 8, one spare column
    nabla_tensor * big_a = random(nabla_new_tensor_2d(c, NABLA_TYPE_F32, 12, 5));
    nabla_tensor * big_b = random(nabla_new_tensor_2d(c, NABLA_TYPE_F32, 9, 5));
    // Columns 3 to 10 of rows of 12; the second view takes columns 0 to 7 of rows of 9. Both give
    // 8 by 5 operands.
    nabla_tensor * va = nabla_view_2d(c, big_a, 8, 5, big_a->nb[1], 3 * sizeof(float));
    nabla_tensor * vb = nabla_view_2d(c, big_b, 8, 5, big_b->nb[1], 0);
    using run_fn = void (*)(int64_t, const void *, const void *, void *, const nabla_cuda_gated_args &);
    const struct {
        const char * name;
        nabla_tensor * node;
        run_fn run;
        float tol;
    } rows[] = {
        {"reglu single", nabla_glu_impl(c, a, nullptr, NABLA_GLU_OP_REGLU, false),
         nabla_cuda_gated_thread<op_relu, NABLA_TYPE_F32>, 0.0f},
        {"swiglu single swapped", nabla_glu_impl(c, a, nullptr, NABLA_GLU_OP_SWIGLU, true),
         nabla_cuda_gated_thread<op_silu, NABLA_TYPE_F32>, 1e-5f},
        {"geglu_erf two views", nabla_glu_impl(c, va, vb, NABLA_GLU_OP_GEGLU_ERF, false),
         nabla_cuda_gated_thread<op_gelu_erf, NABLA_TYPE_F32>, 1e-6f},
        {"geglu two views", nabla_glu_impl(c, va, vb, NABLA_GLU_OP_GEGLU, false),
         nabla_cuda_gated_thread<op_gelu, NABLA_TYPE_F32>, 4e-3f},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        cpu_compute(c, r.node);
        const nabla_cuda_gated_plan p = nabla_cuda_plan_glu(r.node, nabla_cuda_glu_kind::plain);
        std::vector<float> out((size_t) p.args.k);
        // The 40 outputs need one block, whose other 216 indices must leave out alone, as it has
        // room for p.args.k values.
        for (int64_t i = 0; i < (int64_t) p.grid.x * 256; ++i) {
            r.run(i, p.x, p.g, out.data(), p.args);
        }
        for (int64_t i = 0; i < p.args.k; ++i) {
            // compared by value: REGLU of a negative gate gives -0 where the CPU gives 0
            EXPECT_TRUE(close(out[(size_t) i], load(r.node, i), false, r.tol, r.tol)) << i;
        }
    }
}

// The fused unary-multiply reads the same factors whichever source of the MUL the unary node is,
// and gives what the two nodes give on the CPU.
TEST(CudaGluRun, FusedUnaryMulEitherSourceOrder) {
    ctx_ptr ctx = make_ctx(8);
    nabla_context * c = ctx.get();
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> u(-5.0f, 5.0f);
    nabla_tensor * x = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 33, 4);
    nabla_tensor * y = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 33, 4);
    for (nabla_tensor * t : {x, y}) {
        for (int64_t i = 0; i < nabla_nelements(t); ++i) {
            store(t, i, u(rng));
        }
    }
    for (nabla_unary_op op : {NABLA_UNARY_OP_SILU, NABLA_UNARY_OP_SIGMOID, NABLA_UNARY_OP_SOFTPLUS}) {
        nabla_tensor * un = nabla_unary(c, x, op);
        nabla_tensor * first = nabla_mul(c, un, y);
        nabla_tensor * second = nabla_mul(c, y, un);
        // Computing the first product also computes the unary node. The second product is not run:
        // the checks below show that its plan names the same operands and extents, so the same
        // threads would produce the same values.
        cpu_compute(c, first);
        const nabla_cuda_gated_plan p1 = nabla_cuda_plan_unary_mul(un, first);
        const nabla_cuda_gated_plan p2 = nabla_cuda_plan_unary_mul(un, second);
        // x is the input of the unary node, not its output, since the fused kernel applies the
        // function itself. The intermediate tensor is not read.
        EXPECT_EQ(p1.x, (const char *) x->data);
        EXPECT_EQ(p1.g, (const char *) y->data);
        EXPECT_EQ(p2.x, p1.x);
        EXPECT_EQ(p2.g, p1.g);
        EXPECT_EQ(p2.args.k, p1.args.k);
        EXPECT_EQ(p2.args.n, 33);
        EXPECT_EQ(p2.args.o0, 33);
        EXPECT_EQ(p2.args.o1, 33);
        std::vector<float> out((size_t) p1.args.k);
        for (int64_t i = 0; i < p1.args.k; ++i) {
            // The functor is a template argument, so the run-time operation has to select an
            // instantiation, as run_by_type does for types.
            if (op == NABLA_UNARY_OP_SILU) {
                nabla_cuda_gated_thread<op_silu, NABLA_TYPE_F32>(i, p1.x, p1.g, out.data(), p1.args);
            } else if (op == NABLA_UNARY_OP_SIGMOID) {
                nabla_cuda_gated_thread<op_sigmoid, NABLA_TYPE_F32>(i, p1.x, p1.g, out.data(), p1.args);
            } else {
                nabla_cuda_gated_thread<op_softplus, NABLA_TYPE_F32>(i, p1.x, p1.g, out.data(), p1.args);
            }
            EXPECT_TRUE(close(out[(size_t) i], load(first, i), false, 1e-6f, 1e-5f)) << i;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// the type checks of every entry
// ---------------------------------------------------------------------------------------------

TEST(CudaUnaryPlan, TypeAssertions) {
    ctx_ptr ctx = make_ctx(4, true);
    nabla_context * c = ctx.get();
    // A fresh tensor for each use, so retyped and resourced, which edit a node in place, cannot
    // affect another row.
    auto t = [&](nabla_type type) { return nabla_new_tensor_2d(c, type, 8, 2); };
    // a node of the source's shape with the destination of another type
    auto retyped = [&](nabla_tensor * node, nabla_type type) {
        // The type is changed after construction, since the unary constructor gives the result its
        // source's type. Just the type field changes, which is enough for planners that are
        // expected to stop at the type check.
        node->type = type;
        return node;
    };
    // a node whose first source is replaced by one of another type (same extents)
    auto resourced = [&](nabla_tensor * node, nabla_type type) {
        // The replacement keeps the first two extents, so the shape still fits the node and the
        // type is what differs.
        node->src[0] = nabla_new_tensor_2d(c, type, node->src[0]->ne[0], node->src[0]->ne[1]);
        return node;
    };
    // The conditions as the planner's source spells them: the report is matched by text, so
    // rewording an assertion there requires the same change here. The second list is for entries
    // without a bf16 kernel.
    const char * list3 =
        "src0->type == NABLA_TYPE_F32 || src0->type == NABLA_TYPE_F16 || src0->type == NABLA_TYPE_BF16";
    const char * list2 = "src0->type == NABLA_TYPE_F32 || src0->type == NABLA_TYPE_F16";
    using plan_fn = std::function<void(nabla_tensor *)>;
    // These wrappers give the planners one signature, so a row can pair any of them with a node.
    const plan_fn unary = [](nabla_tensor * n) { (void) nabla_cuda_plan_unary(n); };
    const plan_fn xielu = [](nabla_tensor * n) { (void) nabla_cuda_plan_xielu(n); };
    const plan_fn leaky = [](nabla_tensor * n) { (void) nabla_cuda_plan_leaky_relu(n); };
    const plan_fn plain = [](nabla_tensor * n) { (void) nabla_cuda_plan_glu(n, nabla_cuda_glu_kind::plain); };
    const plan_fn oai = [](nabla_tensor * n) { (void) nabla_cuda_plan_glu(n, nabla_cuda_glu_kind::swiglu_oai); };
    const plan_fn clampg = [](nabla_tensor * n) { (void) nabla_cuda_plan_glu(n, nabla_cuda_glu_kind::swiglu_clamp); };
    const plan_fn silu_back = [](nabla_tensor * n) { (void) nabla_cuda_plan_silu_back(n); };
    const plan_fn clamp = [](nabla_tensor * n) { (void) nabla_cuda_plan_clamp(n); };
    // Receives the SQR node and finds the RELU as its source, because the planner takes both nodes
    // of the fused pair.
    const plan_fn fused_sqr = [](nabla_tensor * n) { (void) nabla_cuda_plan_fused_sqr(n->src[0], n); };
    // The unary node may be either source of the product, so it is recognised by its operation.
    // The bf16 row has it second, the shape row first.
    const plan_fn unary_mul = [](nabla_tensor * n) {
        (void) nabla_cuda_plan_unary_mul(n->src[0]->op == NABLA_OP_UNARY ? n->src[0] : n->src[1], n);
    };
    nabla_tensor * bf = t(NABLA_TYPE_BF16);
    // In the last row the second factor has one row against two. The MUL node can be built with
    // it, but the fused kernel needs equal shapes, so the planner refuses it.
    const struct {
        const char * name;
        plan_fn plan;
        nabla_tensor * node;
        std::string fatal;   // empty: accepted
    } rows[] = {
        {"unary f32", unary, nabla_abs(c, t(NABLA_TYPE_F32)), ""},
        {"unary bf16", unary, nabla_tanh(c, t(NABLA_TYPE_BF16)), ""},
        {"unary i32", unary, tarn_test::dup_node(c, NABLA_OP_SQR, t(NABLA_TYPE_I32)), assert_text(list3)},
        {"unary q8_0", unary, tarn_test::dup_node(c, NABLA_OP_SQR, nabla_new_tensor_2d(c, NABLA_TYPE_Q8_0, 32, 2)),
         assert_text(list3)},
        {"unary f16 into f32", unary, retyped(nabla_exp(c, t(NABLA_TYPE_F16)), NABLA_TYPE_F32),
         assert_text("src0->type == dst->type")},
        {"xielu bf16", xielu, nabla_xielu(c, t(NABLA_TYPE_BF16), 0.8f, 0.8f, 0.5f, -1e-6f), ""},
        {"xielu transposed", xielu, nabla_xielu(c, nabla_transpose(c, t(NABLA_TYPE_F32)), 0.8f, 0.8f, 0.5f, -1e-6f),
         assert_text("nabla_is_contiguous(src0)")},
        {"leaky_relu f16", leaky, nabla_leaky_relu(c, t(NABLA_TYPE_F16), 0.1f, false), ""},
        {"leaky_relu bf16", leaky, nabla_leaky_relu(c, t(NABLA_TYPE_BF16), 0.1f, false), assert_text(list2)},
        {"reglu bf16", plain, nabla_reglu(c, t(NABLA_TYPE_BF16)), ""},
        {"geglu f16 into f32", plain, resourced(nabla_geglu(c, t(NABLA_TYPE_F32)), NABLA_TYPE_F16),
         assert_text("src0->type == dst->type")},
        {"swiglu_oai f32", oai, nabla_swiglu_oai(c, t(NABLA_TYPE_F32), t(NABLA_TYPE_F32), 1.7f, 7.0f), ""},
        {"swiglu_oai f16", oai, nabla_swiglu_oai(c, t(NABLA_TYPE_F16), t(NABLA_TYPE_F16), 1.7f, 7.0f),
         assert_text("src0->type == NABLA_TYPE_F32")},
        {"swiglu_oai bf16", oai, nabla_swiglu_oai(c, bf, bf, 1.7f, 7.0f), assert_text("src0->type == NABLA_TYPE_F32")},
        {"swiglu_clamp f16", clampg, nabla_swiglu_clamp_split(c, t(NABLA_TYPE_F16), t(NABLA_TYPE_F16), 3.0f), ""},
        {"swiglu_clamp bf16", clampg, nabla_swiglu_clamp_split(c, bf, bf, 3.0f), assert_text(list2)},
        {"silu_back f16", silu_back, tarn_test::dup_node(c, NABLA_OP_SILU_BACK, t(NABLA_TYPE_F16), t(NABLA_TYPE_F16)),
         ""},
        {"silu_back bf16", silu_back, tarn_test::dup_node(c, NABLA_OP_SILU_BACK, bf, bf), assert_text(list2)},
        {"clamp bf16", clamp, nabla_clamp(c, t(NABLA_TYPE_BF16), 0.0f, 1.0f), assert_text(list2)},
        {"relu-square bf16", fused_sqr, nabla_sqr(c, nabla_relu(c, t(NABLA_TYPE_BF16))),
         assert_text("src->type == NABLA_TYPE_F32 || src->type == NABLA_TYPE_F16")},
        {"relu-square f16", fused_sqr, nabla_sqr(c, nabla_relu(c, t(NABLA_TYPE_F16))), ""},
        {"silu-mul bf16", unary_mul, nabla_mul(c, bf, nabla_silu(c, bf)), ""},
        {"silu-mul other shape", unary_mul,
         nabla_mul(c, nabla_silu(c, bf), nabla_new_tensor_2d(c, NABLA_TYPE_BF16, 8, 1)),
         assert_text("nabla_are_same_shape(unary_src, other_src)")},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        // The planner runs through run_expect_abort because a refusal ends in an abort, which
        // would otherwise stop the whole table.
        const auto res = tarn_test::run_expect_abort([&] { r.plan(r.node); });
        if (r.fatal.empty()) {
            EXPECT_TRUE(res.exited) << res.err;
        } else {
            EXPECT_TRUE(res.aborted);
            EXPECT_TRUE(tarn_test::is_fatal_report(res.err, r.fatal)) << res.err;
        }
    }
}

// The kernels index with 32 bits: larger counts are refused (no tensor data is needed).
TEST(CudaUnaryPlan, ElementCountLimits) {
    ctx_ptr ctx = make_ctx(1, true);
    nabla_context * c = ctx.get();
    nabla_tensor * ok = nabla_new_tensor_1d(c, NABLA_TYPE_F32, INT32_MAX);
    // One element more than the limit, 2^31, so the pair pins the exact boundary.
    nabla_tensor * big = nabla_new_tensor_1d(c, NABLA_TYPE_F32, (int64_t) INT32_MAX + 1);
    const nabla_cuda_unary_plan p = nabla_cuda_plan_unary(nabla_abs(c, ok));
    EXPECT_EQ(p.k, INT32_MAX);
    // (2^31 - 1 + 255) / 256 = 2^23. The sum before the division is already beyond INT32_MAX, so
    // rounding up needs arithmetic wider than the 32-bit count.
    EXPECT_EQ(p.grid.x, 8388608u);
    EXPECT_EQ(nabla_cuda_plan_fused_sqr(nabla_relu(c, ok), nabla_sqr(c, nabla_relu(c, ok))).k, INT32_MAX);
    // The same condition is expected from the unary, fused square and SILU_BACK planners, so they
    // have to share its wording.
    const std::string limit = assert_text("ne <= INT32_MAX");
    const std::function<void()> refused[] = {
        [&] { (void) nabla_cuda_plan_unary(nabla_abs(c, big)); },
        [&] { (void) nabla_cuda_plan_unary(nabla_sqr(c, big)); },
        [&] { (void) nabla_cuda_plan_fused_sqr(nabla_relu(c, big), nabla_sqr(c, nabla_relu(c, big))); },
        [&] { (void) nabla_cuda_plan_silu_back(tarn_test::dup_node(c, NABLA_OP_SILU_BACK, big, big)); },
    };
    for (const auto & fn : refused) {
        const auto res = tarn_test::run_expect_abort(fn);
        EXPECT_TRUE(res.aborted);
        EXPECT_TRUE(tarn_test::is_fatal_report(res.err, limit)) << res.err;
    }
    // the gated forms count in 64 bits: a GLU of 2^31 outputs plans a grid of 2^23 blocks
    nabla_tensor * wide = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 2 * 65536, 32768);
    // The source has rows of 131072 values and the output rows of 65536, and 65536 * 32768 = 2^31,
    // one more than the unary planner accepts.
    const nabla_cuda_gated_plan g = nabla_cuda_plan_glu(nabla_swiglu(c, wide), nabla_cuda_glu_kind::plain);
    EXPECT_EQ(g.args.k, (int64_t) 1 << 31);
    EXPECT_EQ(g.grid.x, 8388608u);
}

// ---------------------------------------------------------------------------------------------
// clamp
// ---------------------------------------------------------------------------------------------

TEST(CudaClampPlan, BoundsAndLimits) {
    ctx_ptr ctx = make_ctx(1, true);
    nabla_context * c = ctx.get();
    const nabla_cuda_clamp_plan h =
        nabla_cuda_plan_clamp(nabla_clamp(c, nabla_new_tensor_1d(c, NABLA_TYPE_F16, 8), 0.1f, 0.5f));
    // 0.1 is not a half value. In this range halves are 2^-14 apart, and 0.1 * 16384 = 1638.4
    // rounds to 1638, which gives 1638 / 16384. The f32 plan below keeps the bound as it was
    // given.
    EXPECT_EQ(h.min, 0.0999755859375f);
    EXPECT_EQ(h.max, 0.5f);
    const nabla_cuda_clamp_plan f =
        nabla_cuda_plan_clamp(nabla_clamp(c, nabla_new_tensor_1d(c, NABLA_TYPE_F32, 8), 0.1f, 0.5f));
    EXPECT_EQ(f.min, 0.1f);
    // The two sizes are one past two different limits. 2^32 already fails the unsigned check; 2^31
    // passes that one and is stopped by the signed check.
    const struct {
        int64_t ne0, ne1;
        const char * fatal;
    } rows[] = {
        {65536, 65536, "k <= std::numeric_limits<uint32_t>::max()"},   // 2^32
        {65536, 32768, "k <= INT32_MAX"},                              // 2^31: beyond the 32-bit index
    };
    for (const auto & r : rows) {
        nabla_tensor * node = nabla_clamp(c, nabla_new_tensor_2d(c, NABLA_TYPE_F32, r.ne0, r.ne1), 0.0f, 1.0f);
        const auto res = tarn_test::run_expect_abort([&] { (void) nabla_cuda_plan_clamp(node); });
        EXPECT_TRUE(res.aborted);
        EXPECT_TRUE(tarn_test::is_fatal_report(res.err, assert_text(r.fatal))) << res.err;
    }
    const nabla_cuda_clamp_plan edge =
        nabla_cuda_plan_clamp(nabla_clamp(c, nabla_new_tensor_2d(c, NABLA_TYPE_F32, 65536, 32767), 0.0f, 1.0f));
    // 2147418112, which is 65536 below 2^31 and so the largest accepted count with rows of this
    // length. The product is formed unsigned and does not wrap.
    EXPECT_EQ(edge.args.k, 65536u * 32767u);
}

// A source with padded rows read through fast divisions gives the CPU's clamp. Where the CPU
// applies the bounds the other way round (min > max, and a NaN input, which the CPU's upper bound
// turns into max) the kernel gives max and min.
TEST(CudaClampRun, StridedSourceAsTheCpu) {
    ctx_ptr ctx = make_ctx(8);
    nabla_context * c = ctx.get();
    // The first pair is ordered; the second has min above max, where the result depends on which
    // bound is applied last.
    const struct { float min, max; } bounds[] = {{-0.75f, 1.25f}, {2.0f, -1.0f}};
    for (const auto & b : bounds) {
        SCOPED_TRACE(b.min);
        nabla_tensor * big = nabla_new_tensor_3d(c, NABLA_TYPE_F32, 9, 4, 3);
        std::mt19937 rng(2);
        std::uniform_real_distribution<float> u(-3.0f, 3.0f);
        for (int64_t i = 0; i < nabla_nelements(big); ++i) {
            store(big, i, u(rng));
        }
        // Element 1 of the large tensor is column 1 of its first row, which is where the view
        // below starts.
        store(big, 1, NAN);   // the view's first element
        nabla_tensor * v = nabla_view_3d(c, big, 7, 4, 3, big->nb[1], big->nb[2], sizeof(float));
        nabla_tensor * node = nabla_clamp(c, v, b.min, b.max);
        cpu_compute(c, node);
        const nabla_cuda_clamp_plan p = nabla_cuda_plan_clamp(node);
        // Source strides are in floats of the large tensor, 9 for a row and 9 * 4 = 36 for a
        // plane. The values s1 and s2 below describe the packed output, 7 for a row and 7 * 4 = 28
        // for a plane.
        EXPECT_EQ(p.args.s01, 9u);
        EXPECT_EQ(p.args.s02, 36u);
        EXPECT_EQ(p.args.s1, 7u);
        EXPECT_EQ(p.args.s2, 28u);
        std::vector<float> out((size_t) nabla_nelements(node));
        // 7 * 4 * 3 = 84 outputs fit one block, so 172 of the indices are past the end and must
        // not write, as out has 84 elements.
        for (uint32_t i = 0; i < p.grid.x * 256; ++i) {
            nabla_cuda_clamp_thread<NABLA_TYPE_F32>(i, v->data, out.data(), p.min, p.max, p.args);
        }
        // With min 2 and max -1, raising to 2 and then cutting to -1 gives -1 for each input, the
        // NaN included. The CPU's values are not used for this pair.
        if (b.min > b.max) {
            for (float y : out) {
                EXPECT_EQ(y, b.max);
            }
            continue;
        }
        // The NaN input ends at the lower bound here. The comparison with the CPU therefore starts
        // at index 1, and is bitwise because a clamp returns its input or a bound without
        // rounding.
        EXPECT_EQ(out[0], b.min);
        for (size_t i = 1; i < out.size(); ++i) {
            EXPECT_EQ(bits_of(out[i]), bits_of(load(node, (int64_t) i))) << i;
        }
    }
}

}   // namespace
