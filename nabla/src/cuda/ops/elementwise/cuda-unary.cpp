/*
 * Turns one graph node, or a fused pair of nodes, into one kernel launch. An entry first has a
 * planner check the node and work out the element type and the count or strides, then fetches the
 * context's current stream, and finally turns the run-time element type into a template argument
 * to pick the kernel instance. The templates in the anonymous namespace hold the flow shared by
 * the one-input functors, the gated forms and the fused multiply, so many entries supply only a
 * functor. Nothing is stored here between calls.
 */
#include "cuda-unary.h"

#include "cuda-unary-kernels.h"
#include "cuda-unary-plan.h"
#include "base/nabla-impl.h"

namespace {

// Calls f with the element type of a plan as a template argument (f32, f16 or bf16).
template <typename F> void with_type(nabla_type type, F && f) {
    // The callback receives a std::integral_constant object, so the type of its argument carries
    // the enum value and decltype(t)::value can be a template argument. All three cases are
    // compiled for every callback, so a launch called through here needs an f32, an f16 and a bf16
    // instance.
    switch (type) {
        case NABLA_TYPE_F32: f(std::integral_constant<int, NABLA_TYPE_F32>()); break;
        case NABLA_TYPE_F16: f(std::integral_constant<int, NABLA_TYPE_F16>()); break;
        case NABLA_TYPE_BF16: f(std::integral_constant<int, NABLA_TYPE_BF16>()); break;
        default: NABLA_ABORT("fatal error");
    }
}

// The same dispatch without bf16. It is a function of its own because a generic callback is
// instantiated for each case listed: a launch that exists for f32 and f16 only would not link
// through with_type.
template <typename F> void with_type_f32_f16(nabla_type type, F && f) {
    switch (type) {
        case NABLA_TYPE_F32: f(std::integral_constant<int, NABLA_TYPE_F32>()); break;
        case NABLA_TYPE_F16: f(std::integral_constant<int, NABLA_TYPE_F16>()); break;
        default: NABLA_ABORT("fatal error");
    }
}

// The functor is fixed at compile time, while type and layout come from the plan at run time.
template <typename Op> void nabla_cuda_op_unary(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    const nabla_cuda_unary_plan p = nabla_cuda_plan_unary(dst);
    cudaStream_t stream = stream_current(ctx);
    const void * src = dst->src[0]->data;
    with_type(p.type, [&](auto t) {
        // The flat launch is told only a count, so it suits a plan marked contiguous; any other
        // source layout has to take the branch that also hands over p.strides.
        if (p.contiguous) {
            nabla_cuda_unary_launch<Op, decltype(t)::value>(src, dst->data, p.k, stream);
        } else {
            nabla_cuda_unary_strided_launch<Op, decltype(t)::value>(src, dst->data, p.k, p.strides, stream);
        }
    });
}

// The planner has already resolved which memory is activation input and which is gate, so this
// code never looks at the node's sources. There is no contiguous branch as in nabla_cuda_op_unary,
// because p.args carries the row strides in either case.
template <typename Op> void nabla_cuda_op_unary_gated(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    const nabla_cuda_gated_plan p = nabla_cuda_plan_glu(dst, nabla_cuda_glu_kind::plain);
    cudaStream_t stream = stream_current(ctx);
    with_type(p.type,
              [&](auto t) { nabla_cuda_unary_gated_launch<Op, decltype(t)::value>(p.x, p.g, p.dst, p.args, stream); });
}

// Reuses the gated kernel: x is the unary's source, g the MUL's other operand, and the product
// goes straight to the MUL's result. The unary's own result is never stored, so a pair may be
// fused only if no other node reads it.
template <typename Op>
void nabla_cuda_op_unary_mul_impl(nabla_backend_cuda_context & ctx, nabla_tensor * unary_node,
                                  nabla_tensor * mul_node) {
    const nabla_cuda_gated_plan p = nabla_cuda_plan_unary_mul(unary_node, mul_node);
    cudaStream_t stream = stream_current(ctx);
    with_type(p.type,
              [&](auto t) { nabla_cuda_unary_gated_launch<Op, decltype(t)::value>(p.x, p.g, p.dst, p.args, stream); });
}

}   // namespace

// Defines one entry per name in the header's list, which also generates the declarations. X(abs),
// for example, becomes nabla_cuda_op_abs calling nabla_cuda_op_unary<op_abs>, so a name added to
// the list also needs a functor with the op_ prefix.
#define NABLA_CUDA_DEFINE_UNARY_ENTRY(name)                                           \
    void nabla_cuda_op_##name(nabla_backend_cuda_context & ctx, nabla_tensor * dst) { \
        nabla_cuda_op_unary<op_##name>(ctx, dst);                                     \
    }
NABLA_CUDA_UNARY_ENTRY_NAMES(NABLA_CUDA_DEFINE_UNARY_ENTRY)
#undef NABLA_CUDA_DEFINE_UNARY_ENTRY

void nabla_cuda_op_xielu(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    // No strided case is needed, since this planner takes contiguous sources only; p.k alone
    // describes the extent.
    const nabla_cuda_unary_plan p = nabla_cuda_plan_xielu(dst);
    const nabla_cuda_xielu_params params = nabla_cuda_xielu_params_of(dst);
    cudaStream_t stream = stream_current(ctx);
    with_type(p.type, [&](auto t) {
        nabla_cuda_xielu_launch<decltype(t)::value>(dst->src[0]->data, dst->data, p.k, params, stream);
    });
}

void nabla_cuda_op_leaky_relu(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    const nabla_cuda_unary_plan p = nabla_cuda_plan_leaky_relu(dst);
    // The slope is not part of the plan; it is read from the node's op parameter 0.
    const float slope = nabla_get_op_params_f32(dst, 0);
    cudaStream_t stream = stream_current(ctx);
    with_type_f32_f16(p.type, [&](auto t) {
        nabla_cuda_leaky_relu_launch<decltype(t)::value>(dst->src[0]->data, dst->data, p.k, slope, stream);
    });
}

// This and the other plain GLU entries differ only in the functor applied to x before the
// multiplication by the gate. Here x = -2 with g = 3 gives 0, and x = 2 with g = 3 gives 6.
void nabla_cuda_op_reglu(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    nabla_cuda_op_unary_gated<op_relu>(ctx, dst);
}

void nabla_cuda_op_geglu(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    nabla_cuda_op_unary_gated<op_gelu>(ctx, dst);
}

void nabla_cuda_op_swiglu(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    nabla_cuda_op_unary_gated<op_silu>(ctx, dst);
}

void nabla_cuda_op_geglu_erf(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    nabla_cuda_op_unary_gated<op_gelu_erf>(ctx, dst);
}

void nabla_cuda_op_geglu_quick(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    nabla_cuda_op_unary_gated<op_gelu_quick>(ctx, dst);
}

void nabla_cuda_op_swiglu_oai(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    // This kind is f32 only, so the launch has no type argument and needs no dispatch; op
    // parameters 2 and 3 are passed on as floats.
    const nabla_cuda_gated_plan p = nabla_cuda_plan_glu(dst, nabla_cuda_glu_kind::swiglu_oai);
    nabla_cuda_swiglu_oai_launch(p.x, p.g, p.dst, p.args, nabla_get_op_params_f32(dst, 2),
                                 nabla_get_op_params_f32(dst, 3), stream_current(ctx));
}

void nabla_cuda_op_swiglu_clamp(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    const nabla_cuda_gated_plan p = nabla_cuda_plan_glu(dst, nabla_cuda_glu_kind::swiglu_clamp);
    const float limit = nabla_get_op_params_f32(dst, 3);
    cudaStream_t stream = stream_current(ctx);
    with_type_f32_f16(p.type, [&](auto t) {
        nabla_cuda_swiglu_clamp_launch<decltype(t)::value>(p.x, p.g, p.dst, p.args, limit, stream);
    });
}

void nabla_cuda_op_silu_back(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    const nabla_cuda_unary_plan p = nabla_cuda_plan_silu_back(dst);
    cudaStream_t stream = stream_current(ctx);
    with_type_f32_f16(p.type, [&](auto t) {
        // Both sources have the same pointer type, so swapping them would compile unnoticed; the
        // gradient goes first. One count, p.k, covers both sources and the result.
        nabla_cuda_silu_back_launch<decltype(t)::value>(dst->src[0]->data, dst->src[1]->data, dst->data, p.k, stream);
    });
}

void nabla_cuda_op_clamp(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    const nabla_cuda_clamp_plan p = nabla_cuda_plan_clamp(dst);
    cudaStream_t stream = stream_current(ctx);
    with_type_f32_f16(p.type, [&](auto t) {
        // The bounds must come from the plan and not from the node, because the planner has
        // already rounded them for f16: a bound of 0.1 becomes 0.0999755859375 there.
        clamp_cuda<decltype(t)::value>(dst->src[0]->data, dst->data, p.min, p.max, p.args, stream);
    });
}

void nabla_cuda_op_unary_mul(nabla_backend_cuda_context & ctx, nabla_tensor * unary_node, nabla_tensor * mul_node) {
    // The functor must be known at compile time, so the run-time sub-operation is mapped here;
    // making another function fusable means adding a case.
    switch (nabla_get_unary_op(unary_node)) {
        case NABLA_UNARY_OP_SIGMOID: nabla_cuda_op_unary_mul_impl<op_sigmoid>(ctx, unary_node, mul_node); break;
        case NABLA_UNARY_OP_SILU: nabla_cuda_op_unary_mul_impl<op_silu>(ctx, unary_node, mul_node); break;
        case NABLA_UNARY_OP_SOFTPLUS: nabla_cuda_op_unary_mul_impl<op_softplus>(ctx, unary_node, mul_node); break;
        default: NABLA_ABORT("Unsupported unary op for fused unary+mul");
    }
}

void nabla_cuda_op_fused_sqr(nabla_backend_cuda_context & ctx, nabla_tensor * relu_node, nabla_tensor * sqr_node) {
    const nabla_cuda_unary_plan p = nabla_cuda_plan_fused_sqr(relu_node, sqr_node);
    cudaStream_t stream = stream_current(ctx);
    with_type_f32_f16(p.type, [&](auto t) {
        // One pass from the RELU's source to the SQR's result: -3 gives 0 and 3 gives 9. The RELU
        // node's own data stays unwritten.
        nabla_cuda_unary_launch<op_relu_sqr, decltype(t)::value>(relu_node->src[0]->data, sqr_node->data, p.k, stream);
    });
}
