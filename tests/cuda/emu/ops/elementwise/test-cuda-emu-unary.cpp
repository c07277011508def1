// The unary, gated and clamp kernels on the emulator against the CPU backend: all 26 functors in
// f32, f16 and bf16, contiguous and through padded rows; XIELU, LEAKY_RELU; the gated units
// (REGLU, GEGLU, SWIGLU, GEGLU_ERF, GEGLU_QUICK, SWIGLU_OAI, SWIGLU_CLAMP) split and packed; the
// fused unary-multiply and ReLU-square forms; SILU_BACK; CLAMP; situ and snake as the fusion
// matcher records them. Sizes leave a partial last block.
#include "family-test.h"
#include "base/nabla-impl.h"
#include "fusion/cuda-fusion.h"
#include "fusion/cuda-model-fusion.h"
#include "ops/softmax/cuda-fused-ew.h"
#include "ops/elementwise/cuda-snake.h"
#include "ops/elementwise/cuda-unary-kernels.h"
#include "ops/elementwise/cuda-unary-plan.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

namespace {

using tarn_test::ctx_ptr;
using tarn_test::make_ctx;

// The bound grows as the type's significand shrinks: f32 keeps 24 significant bits, f16 keeps 11
// and bf16 only 8. Tests that compare several rounded steps scale it up, as the snake test does
// for the half types.
float tolerance(nabla_type t) { return t == NABLA_TYPE_BF16 ? 1.6e-2f : t == NABLA_TYPE_F16 ? 2e-3f : 1e-4f; }

// The CPU's f32 GELU (and GEGLU) reads a table of half-precision results: half's tolerance.
float gelu_tolerance(nabla_type t) { return t == NABLA_TYPE_F32 ? tolerance(NABLA_TYPE_F16) : tolerance(t); }

const nabla_type types[] = {NABLA_TYPE_F32, NABLA_TYPE_F16, NABLA_TYPE_BF16};
const char * type_name(nabla_type t) { return nabla_type_name(t); }

// Calls f with the type as a template argument, as the entries do.
template <typename F> void with_type(nabla_type type, F && f) {
    // A run-time enum cannot be a template argument, so f receives an integral_constant whose type
    // carries the value and the lambda reads it back as decltype(t)::value. The lambda is
    // instantiated for all three types whatever the input, so its kernel needs an instance for
    // each. The default branch treats every type other than f32 and f16 as bf16, so callers must
    // pass one of the three.
    switch (type) {
        case NABLA_TYPE_F32: f(std::integral_constant<int, NABLA_TYPE_F32>()); break;
        case NABLA_TYPE_F16: f(std::integral_constant<int, NABLA_TYPE_F16>()); break;
        default: f(std::integral_constant<int, NABLA_TYPE_BF16>()); break;
    }
}

// For kernels used here in two types only. Calling them through with_type would also instantiate
// the lambda for bf16, even if that branch never ran. Every type but f32 ends up as f16 here, so a
// caller must drop bf16 beforehand: ParameterizedForms does it with a continue, GatedUnits with
// its no_bf16 flag.
template <typename F> void with_type_f32_f16(nabla_type type, F && f) {
    if (type == NABLA_TYPE_F32) {
        f(std::integral_constant<int, NABLA_TYPE_F32>());
    } else {
        f(std::integral_constant<int, NABLA_TYPE_F16>());
    }
}

using builder = std::function<nabla_tensor *(nabla_context *, nabla_tensor *)>;
using launcher = void (*)(const nabla_cuda_unary_plan &, const void *, void *);

// Each instance has the plain launcher signature, so the functor table can hold its address; the
// functor is fixed at compile time and the element type is picked from the plan on each call.
template <typename Op> void launch_unary(const nabla_cuda_unary_plan & p, const void * src, void * dst) {
    with_type(p.type, [&](auto t) {
        // The flat launch gets only the plan's p.k, while the other branch also hands over the
        // strides, without which the kernel could not step over the padding between rows.
        if (p.contiguous) {
            nabla_cuda_unary_launch<Op, decltype(t)::value>(src, dst, p.k, nullptr);
        } else {
            nabla_cuda_unary_strided_launch<Op, decltype(t)::value>(src, dst, p.k, p.strides, nullptr);
        }
    });
}

// The op is captured by value because the returned builder outlives this call. nabla_sqr,
// nabla_sqrt, nabla_sin, nabla_cos and nabla_log already have the builder's signature and go into
// the table directly.
builder unary_of(nabla_unary_op op) {
    return [op](nabla_context * c, nabla_tensor * x) { return nabla_unary(c, x, op); };
}

// One row ties the graph node, which the CPU backend evaluates, to the kernel instance expected to
// give the same result. The two members must name the same function, since nothing but the
// comparison links them.
struct functor_row {
    const char * name;
    builder build;
    launcher launch;
    bool positive;   // the function wants inputs above zero
};

// Adding a functor takes one row here: the test below runs each row in three types and two
// layouts, six comparisons a row. sqrt and log ask for positive inputs because they give NaN below
// zero, and a NaN compares equal to nothing.
const functor_row functors[] = {
    {"abs", unary_of(NABLA_UNARY_OP_ABS), launch_unary<op_abs>, false},
    {"sgn", unary_of(NABLA_UNARY_OP_SGN), launch_unary<op_sgn>, false},
    {"neg", unary_of(NABLA_UNARY_OP_NEG), launch_unary<op_neg>, false},
    {"step", unary_of(NABLA_UNARY_OP_STEP), launch_unary<op_step>, false},
    {"tanh", unary_of(NABLA_UNARY_OP_TANH), launch_unary<op_tanh>, false},
    {"elu", unary_of(NABLA_UNARY_OP_ELU), launch_unary<op_elu>, false},
    {"relu", unary_of(NABLA_UNARY_OP_RELU), launch_unary<op_relu>, false},
    {"sigmoid", unary_of(NABLA_UNARY_OP_SIGMOID), launch_unary<op_sigmoid>, false},
    {"gelu", unary_of(NABLA_UNARY_OP_GELU), launch_unary<op_gelu>, false},
    {"gelu_quick", unary_of(NABLA_UNARY_OP_GELU_QUICK), launch_unary<op_gelu_quick>, false},
    {"silu", unary_of(NABLA_UNARY_OP_SILU), launch_unary<op_silu>, false},
    {"hardswish", unary_of(NABLA_UNARY_OP_HARDSWISH), launch_unary<op_hardswish>, false},
    {"hardsigmoid", unary_of(NABLA_UNARY_OP_HARDSIGMOID), launch_unary<op_hardsigmoid>, false},
    {"exp", unary_of(NABLA_UNARY_OP_EXP), launch_unary<op_exp>, false},
    {"expm1", unary_of(NABLA_UNARY_OP_EXPM1), launch_unary<op_expm1>, false},
    {"softplus", unary_of(NABLA_UNARY_OP_SOFTPLUS), launch_unary<op_softplus>, false},
    {"gelu_erf", unary_of(NABLA_UNARY_OP_GELU_ERF), launch_unary<op_gelu_erf>, false},
    {"floor", unary_of(NABLA_UNARY_OP_FLOOR), launch_unary<op_floor>, false},
    {"ceil", unary_of(NABLA_UNARY_OP_CEIL), launch_unary<op_ceil>, false},
    {"round", unary_of(NABLA_UNARY_OP_ROUND), launch_unary<op_round>, false},
    {"trunc", unary_of(NABLA_UNARY_OP_TRUNC), launch_unary<op_trunc>, false},
    {"sqr", nabla_sqr, launch_unary<op_sqr>, false},
    {"sqrt", nabla_sqrt, launch_unary<op_sqrt>, true},
    {"sin", nabla_sin, launch_unary<op_sin>, false},
    {"cos", nabla_cos, launch_unary<op_cos>, false},
    {"log", nabla_log, launch_unary<op_log>, true},
};

// A [ncols, nrows, 2] source, contiguous or with pad elements after each row.
nabla_tensor * source(nabla_context * c, nabla_type type, int64_t ncols, int64_t nrows, int64_t pad, std::mt19937 & rng,
                      float lo = -3.0f, float hi = 3.0f) {
    // The padding widens the base tensor, and the view keeps the base's row and plane strides.
    // With 67 f32 columns and a pad of 3, rows start 280 bytes apart while their data fills 268.
    // The fill covers the padding as well, so a kernel that ignored the strides would pick up
    // wrong but plausible values instead of zeros.
    nabla_tensor * base = nabla_new_tensor_3d(c, type, ncols + pad, nrows, 2);
    tarn_test::fill_uniform(base, rng, lo, hi);
    return pad == 0 ? base : nabla_view_3d(c, base, ncols, nrows, 2, base->nb[1], base->nb[2], 0);
}

TEST(CudaEmuUnary, EveryFunctorTypeAndLayout) {
    for (const functor_row & f : functors) {
        for (nabla_type type : types) {
            // The pad also chooses the schedule: contiguous sources run under entry 0 of
            // all_schedules, padded ones under entry 2.
            for (int64_t pad : {0, 3}) {
                SCOPED_TRACE(std::string(f.name) + " " + type_name(type) + (pad ? " padded rows" : " contiguous"));
                ctx_ptr ctx = make_ctx(8);
                std::mt19937 rng(5);
                // The source holds 67 * 3 * 2 = 402 elements, which is no multiple of 4, so blocks
                // of any size divisible by 4 end in a partial one. Positive functors draw from
                // 0.05 upwards to stay clear of the pole of log at zero.
                nabla_tensor * x = source(ctx.get(), type, 67, 3, pad, rng, f.positive ? 0.05f : -3.0f, 3.0f);
                nabla_tensor * node = f.build(ctx.get(), x);
                // f is a reference, and a by-value capture of it would copy the whole row with its
                // std::function. Copying the pointer first keeps the closure down to this and
                // node.
                const auto launch = f.launch;
                emu_test::expect_emulated_equals_cpu(
                    ctx.get(), node, [=] { launch(nabla_cuda_plan_unary(node), node->src[0]->data, node->data); },
                    std::string(f.name) == "gelu" ? gelu_tolerance(type) : tolerance(type),
                    {emu_test::all_schedules()[pad == 0 ? 0 : 2]});
            }
        }
    }
}

// These kernels need scalars, a second source or a fused pair of nodes, so they do not fit the
// functor table. All nodes of one type share the context and the source x, and each is compared on
// its own.
TEST(CudaEmuUnary, ParameterizedForms) {
    for (nabla_type type : types) {
        SCOPED_TRACE(type_name(type));
        ctx_ptr ctx = make_ctx(8);
        nabla_context * c = ctx.get();
        std::mt19937 rng(6);
        nabla_tensor * x = source(c, type, 300, 2, 0, rng);
        nabla_tensor * xi = nabla_xielu(c, x, 0.8f, 0.5f, 0.5f, 1e-6f);
        emu_test::expect_emulated_equals_cpu(
            c, xi,
            [=] {
                const nabla_cuda_unary_plan p = nabla_cuda_plan_xielu(xi);
                // The parameters are read back from the node instead of repeating the four
                // literals above, so the kernel works with what the builder stored for the CPU.
                const nabla_cuda_xielu_params params = nabla_cuda_xielu_params_of(xi);
                with_type(p.type, [&](auto t) {
                    nabla_cuda_xielu_launch<decltype(t)::value>(x->data, xi->data, p.k, params, nullptr);
                });
            },
            tolerance(type));
        if (type == NABLA_TYPE_BF16) {
            continue;   // LEAKY_RELU, SILU_BACK, CLAMP and the ReLU square: f32 and f16
        }
        nabla_tensor * lr = nabla_leaky_relu(c, x, 0.1f, false);
        emu_test::expect_emulated_equals_cpu(
            c, lr,
            [=] {
                const nabla_cuda_unary_plan p = nabla_cuda_plan_leaky_relu(lr);
                with_type_f32_f16(p.type, [&](auto t) {
                    // The slope is repeated by hand here. It must equal the 0.1f given to
                    // nabla_leaky_relu, or the kernel and the CPU evaluate different functions.
                    nabla_cuda_leaky_relu_launch<decltype(t)::value>(x->data, lr->data, p.k, 0.1f, nullptr);
                });
            },
            tolerance(type));
        nabla_tensor * grad = source(c, type, 300, 2, 0, rng);
        nabla_tensor * sb = tarn_test::dup_node(c, NABLA_OP_SILU_BACK, grad, x);   // gradient grad at input x
        emu_test::expect_emulated_equals_cpu(
            c, sb,
            [=] {
                const nabla_cuda_unary_plan p = nabla_cuda_plan_silu_back(sb);
                with_type_f32_f16(p.type, [&](auto t) {
                    // The order follows the node's sources: gradient first, then the input at
                    // which the derivative is taken. Both are data pointers of the same type, so
                    // swapping them would still compile and only show as wrong numbers.
                    nabla_cuda_silu_back_launch<decltype(t)::value>(grad->data, x->data, sb->data, p.k, nullptr);
                });
            },
            tolerance(type));
        // A pad of 5 puts the 70-column rows 75 elements apart; a pad of 0 gives the contiguous
        // case.
        for (int64_t pad : {0, 5}) {
            nabla_tensor * xs = source(c, type, 70, 3, pad, rng);
            // Inputs span -3 to 3, so both bounds and the range between them come into play: -2
            // becomes -0.7, 0.5 stays, 2 becomes 1.3. The result is either an input or a bound
            // with no arithmetic on it, which is why the comparison below allows no error at all.
            nabla_tensor * cl = nabla_clamp(c, xs, -0.7f, 1.3f);
            emu_test::expect_emulated_equals_cpu(
                c, cl,
                [=] {
                    const nabla_cuda_clamp_plan p = nabla_cuda_plan_clamp(cl);
                    with_type_f32_f16(p.type, [&](auto t) {
                        clamp_cuda<decltype(t)::value>(xs->data, cl->data, p.min, p.max, p.args, nullptr);
                    });
                },
                0.0f);
        }
        nabla_tensor * relu = nabla_relu(c, x);
        nabla_tensor * sq = nabla_sqr(c, relu);
        emu_test::expect_emulated_equals_cpu(
            c, sq,
            [=] {
                // The CPU goes through relu and then sq, while the fused kernel reads x and writes
                // sq directly, leaving the intermediate node out. For example -2 gives 0 and 1.5
                // gives 2.25 on both paths.
                const nabla_cuda_unary_plan p = nabla_cuda_plan_fused_sqr(relu, sq);
                with_type_f32_f16(p.type, [&](auto t) {
                    nabla_cuda_unary_launch<op_relu_sqr, decltype(t)::value>(x->data, sq->data, p.k, nullptr);
                });
            },
            tolerance(type));
    }
}

// The gated units: packed ([x | g] in one row, either order) and split (two tensors, padded rows).
struct glu_row {
    const char * name;
    nabla_glu_op op;
    // Null for SWIGLU_OAI and SWIGLU_CLAMP, whose kernels take extra scalars that this signature
    // cannot carry. The launch lambda in GatedUnits tests for those two ops first, so the null
    // pointer is never called.
    void (*launch)(const nabla_cuda_gated_plan &);
    // f32_only suits a kernel launched without a type argument, as SWIGLU_OAI is; no_bf16 suits
    // one dispatched through with_type_f32_f16.
    bool f32_only, no_bf16;
};

// The kernel applies Op to x and multiplies by g, so the functors of the unary table serve here
// too. The plan already carries the three data pointers, which is why no tensors are passed along.
template <typename Op> void launch_gated(const nabla_cuda_gated_plan & p) {
    with_type(p.type,
              [&](auto t) { nabla_cuda_unary_gated_launch<Op, decltype(t)::value>(p.x, p.g, p.dst, p.args, nullptr); });
}

TEST(CudaEmuUnary, GatedUnits) {
    const glu_row rows[] = {
        {"reglu", NABLA_GLU_OP_REGLU, launch_gated<op_relu>, false, false},
        {"geglu", NABLA_GLU_OP_GEGLU, launch_gated<op_gelu>, false, false},
        {"swiglu", NABLA_GLU_OP_SWIGLU, launch_gated<op_silu>, false, false},
        {"geglu_erf", NABLA_GLU_OP_GEGLU_ERF, launch_gated<op_gelu_erf>, false, false},
        {"geglu_quick", NABLA_GLU_OP_GEGLU_QUICK, launch_gated<op_gelu_quick>, false, false},
        {"swiglu_oai", NABLA_GLU_OP_SWIGLU_OAI, nullptr, true, true},
        {"swiglu_clamp", NABLA_GLU_OP_SWIGLU_CLAMP, nullptr, false, true},
    };
    // The five plain units run in three types and three layouts, the OAI form once and the clamp
    // form in two types, split only: 45 + 1 + 2 = 48 comparisons.
    for (const glu_row & r : rows) {
        for (nabla_type type : types) {
            if ((r.f32_only && type != NABLA_TYPE_F32) || (r.no_bf16 && type == NABLA_TYPE_BF16)) {
                continue;
            }
            for (int layout = 0; layout < 3; ++layout) {   // packed, packed swapped, split
                SCOPED_TRACE(std::string(r.name) + " " + type_name(type) + " layout " + std::to_string(layout));
                ctx_ptr ctx = make_ctx(8);
                nabla_context * c = ctx.get();
                std::mt19937 rng(8);
                nabla_tensor * node = nullptr;
                // Both ops are built from two tensors here, so the packed layouts 0 and 1 are
                // skipped and only layout 2 goes on.
                if (r.op == NABLA_GLU_OP_SWIGLU_OAI || r.op == NABLA_GLU_OP_SWIGLU_CLAMP) {
                    if (layout != 2) {
                        continue;
                    }
                    nabla_tensor * a = source(c, type, 90, 3, 2, rng);
                    nabla_tensor * b = source(c, type, 90, 3, 0, rng);
                    node = r.op == NABLA_GLU_OP_SWIGLU_OAI ? nabla_swiglu_oai(c, a, b, 1.702f, 1.5f)
                                                           : nabla_swiglu_clamp_split(c, a, b, 1.25f);
                } else if (layout == 2) {
                    // The first operand has rows 92 elements apart and the second 90, so a kernel
                    // that used one row stride for both would fail.
                    nabla_tensor * a = source(c, type, 90, 3, 2, rng);
                    nabla_tensor * b = source(c, type, 90, 3, 0, rng);
                    node = nabla_glu_impl(c, a, b, r.op, false);
                } else {
                    // The 180 columns hold two halves of 90, the same width as the split operands.
                    // Layout 1 sets the swapped flag, which exchanges the roles of the halves.
                    nabla_tensor * a = source(c, type, 180, 3, 0, rng);
                    node = nabla_glu_impl(c, a, nullptr, r.op, layout == 1);
                }
                const glu_row rr = r;
                emu_test::expect_emulated_equals_cpu(
                    c, node,
                    [=] {
                        if (rr.op == NABLA_GLU_OP_SWIGLU_OAI) {
                            // The scalars come from the node's op params, slots 2 and 3 here and
                            // slot 3 for the clamp limit below. These indices have to agree with
                            // where the builders put the values.
                            const nabla_cuda_gated_plan p = nabla_cuda_plan_glu(node, nabla_cuda_glu_kind::swiglu_oai);
                            nabla_cuda_swiglu_oai_launch(p.x, p.g, p.dst, p.args, nabla_get_op_params_f32(node, 2),
                                                         nabla_get_op_params_f32(node, 3), nullptr);
                        } else if (rr.op == NABLA_GLU_OP_SWIGLU_CLAMP) {
                            const nabla_cuda_gated_plan p =
                                nabla_cuda_plan_glu(node, nabla_cuda_glu_kind::swiglu_clamp);
                            const float limit = nabla_get_op_params_f32(node, 3);
                            with_type_f32_f16(p.type, [&](auto t) {
                                nabla_cuda_swiglu_clamp_launch<decltype(t)::value>(p.x, p.g, p.dst, p.args, limit,
                                                                                   nullptr);
                            });
                        } else {
                            // The plan is the same for all plain units; the functor comes from the
                            // table row, so the row's op and its launch must match.
                            rr.launch(nabla_cuda_plan_glu(node, nabla_cuda_glu_kind::plain));
                        }
                    },
                    r.op == NABLA_GLU_OP_GEGLU ? gelu_tolerance(type) : tolerance(type),
                    {emu_test::all_schedules()[layout]});
            }
        }
    }
}

// A UNARY (sigmoid, SiLU, softplus) feeding a MUL: one gated kernel.
TEST(CudaEmuUnary, FusedUnaryMultiply) {
    const struct {
        nabla_unary_op op;
        void (*launch)(const nabla_cuda_gated_plan &);
    } rows[] = {{NABLA_UNARY_OP_SIGMOID, launch_gated<op_sigmoid>},
                {NABLA_UNARY_OP_SILU, launch_gated<op_silu>},
                {NABLA_UNARY_OP_SOFTPLUS, launch_gated<op_softplus>}};
    for (const auto & r : rows) {
        for (nabla_type type : types) {
            SCOPED_TRACE(std::string(nabla_unary_op_name(r.op)) + " " + type_name(type));
            ctx_ptr ctx = make_ctx(8);
            nabla_context * c = ctx.get();
            std::mt19937 rng(9);
            // The pad of 1 spaces x's rows 76 elements apart while g's stay at 75, so the two
            // operands need separate strides.
            nabla_tensor * x = source(c, type, 75, 3, 1, rng);
            nabla_tensor * g = source(c, type, 75, 3, 0, rng);
            nabla_tensor * u = nabla_unary(c, x, r.op);
            nabla_tensor * m = nabla_mul(c, u, g);
            const auto launch = r.launch;
            // The plan needs both nodes because x is the source of u, while g and the destination
            // belong to m. The kernel computes the product in one pass, so the CPU's value of m is
            // the only thing compared.
            emu_test::expect_emulated_equals_cpu(
                c, m, [=] { launch(nabla_cuda_plan_unary_mul(u, m)); }, tolerance(type));
        }
    }
}

// Situ: the ten nodes the fusion matcher takes (x and v the two halves of one product's rows, so
// both are read through spaced rows), its record, then the entry's launch of that record.
TEST(CudaEmuUnary, SituAsMatched) {
    for (int64_t width : {64, 300}) {
        SCOPED_TRACE(std::to_string(width) + " columns");
        ctx_ptr ctx = make_ctx(8);
        nabla_context * c = ctx.get();
        std::mt19937 rng(10);
        nabla_tensor * up = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 2 * width, 3);
        tarn_test::fill_uniform(up, rng, -3.0f, 3.0f);
        nabla_tensor * x = nabla_view_2d(c, up, width, 3, up->nb[1], 0);
        // v starts half a row into the product. For a width of 64 the row stride is 512 bytes and
        // v's offset 256, so x and v interleave row by row in one buffer.
        nabla_tensor * v = nabla_view_2d(c, up, width, 3, up->nb[1], width * sizeof(float));
        // The graph computes (2 tanh(0.5 x + 0.1) + 0.2) * sigmoid(x) * (4 tanh(0.25 v + 0.3) +
        // 0.4). At x = v = 0 the factors are about 0.3993, 0.5 and 1.5653, giving about 0.3125.
        // All eight scales and biases differ, so a parameter stored in the wrong slot changes the
        // result.
        nabla_tensor * first = nabla_scale_bias(c, x, 0.5f, 0.1f);
        nabla_tensor * a = nabla_scale_bias(c, nabla_tanh(c, first), 2.0f, 0.2f);
        nabla_tensor * gate = nabla_mul(c, a, nabla_sigmoid(c, x));
        nabla_tensor * b = nabla_scale_bias(c, nabla_tanh(c, nabla_scale_bias(c, v, 0.25f, 0.3f)), 4.0f, 0.4f);
        nabla_tensor * out = nabla_mul(c, gate, b);
        // x is computed before the run, v's view is the run's sixth node
        nabla_cgraph * g = emu_test::graph_of(c, {x, out});
        nabla_cuda_situ_run run;
        // The matcher is started at the run's first node and returns how many nodes follow it: ten
        // in the run, so 9.
        ASSERT_EQ(nabla_cuda_situ_match(g, emu_test::at(g, first), &run), 9);
        ASSERT_EQ(run.out, out);
        emu_test::expect_emulated_equals_cpu(
            c, out,
            [=] {
                const float * p = run.params;
                // Only x's row spacing is passed, so v must share it; both are views of the same
                // product, 128 elements a row for a width of 64. The byte stride is divided by the
                // element size because the kernel counts in floats.
                situ_f32_cuda((const float *) run.x->data, (const float *) run.v->data, (float *) run.out->data,
                              nabla_nelements(run.out), run.x->ne[0], (int64_t) (run.x->nb[1] / sizeof(float)), p[0],
                              p[1], p[2], p[3], p[4], p[5], p[6], p[7], nullptr);
            },
            1e-5f);
    }
}

// Snake, x + gain * sin^2(freq * x) with one freq and gain a channel: the five nodes the fusion
// matcher takes, its operands, then the entry's plan and the instance of x's type.
TEST(CudaEmuUnary, SnakeAsMatched) {
    for (nabla_type type : types) {
        SCOPED_TRACE(type_name(type));
        ctx_ptr ctx = make_ctx(8);
        nabla_context * c = ctx.get();
        std::mt19937 rng(11);
        const int64_t T = 300, C = 3;   // two blocks of 256 and a partial one
        nabla_tensor * x = nabla_new_tensor_2d(c, type, T, C);
        tarn_test::fill_uniform(x, rng, -3.0f, 3.0f);
        // A single column a channel broadcasts over all T samples. freq and gain stay f32 whatever
        // x's type, and the launch below casts their data to float pointers for every instance.
        nabla_tensor * freq = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 1, C);
        tarn_test::fill_uniform(freq, rng, 0.5f, 2.0f);
        nabla_tensor * gain = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 1, C);
        tarn_test::fill_uniform(gain, rng, 0.1f, 1.0f);
        nabla_tensor * first = nabla_mul(c, x, freq);
        // With x = 1, a freq of about 1.5708 and a gain of 0.5, the sine is 1, its square 1 and
        // the output 1.5. x enters twice, in the first product and in the final sum, and both uses
        // must be the same tensor for the kernel to read it once.
        nabla_tensor * out = nabla_add(c, x, nabla_mul(c, nabla_sqr(c, nabla_sin(c, first)), gain));
        nabla_cgraph * g = emu_test::graph_of(c, {out});
        nabla_cuda_snake_operands ops{};
        ASSERT_TRUE(nabla_cuda_snake_match_at(g, emu_test::at(g, first), &ops));
        ASSERT_EQ(ops.x, x);
        emu_test::expect_emulated_equals_cpu(
            c, out,
            [=] {
                // The plan depends on x alone, taken from the matched operands and not from the
                // local variable, so the launch uses what the matcher recorded.
                const nabla_cuda_snake_plan p = nabla_cuda_plan_snake(ops.x);
                const float * f = (const float *) ops.freq->data;
                const float * gn = (const float *) ops.gain->data;
                with_type(p.type,
                          [&](auto t) { snake_cuda<decltype(t)::value>(ops.x->data, f, gn, out->data, p, nullptr); });
            },
            // one rounding in the kernel, one a node on the CPU
            tolerance(type) * (type == NABLA_TYPE_F32 ? 1.0f : 2.0f));
    }
}

}   // namespace
