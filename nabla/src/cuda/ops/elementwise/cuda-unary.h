#pragma once
// The CUDA backend's element-wise entries of one input and their gated and fused forms: the 26
// unary functions (UNARY sub-operations and SQR, SQRT, SIN, COS, LOG), XIELU, LEAKY_RELU, the
// seven GLU forms, SILU_BACK, CLAMP, and the fused UNARY -> MUL and RELU -> SQR pairs. Each checks
// its node (fatal on unsupported input), enqueues one kernel on the context's current stream and
// returns without waiting.
#include "core/cuda-context.h"
#include "nabla.h"

// clang-format off
#define NABLA_CUDA_UNARY_ENTRY_NAMES(X) \
    X(abs) X(sgn) X(neg) X(step) X(tanh) X(elu) X(relu) X(sigmoid) X(gelu) \
    X(gelu_quick) X(silu) X(hardswish) X(hardsigmoid) X(exp) X(expm1) X(softplus) X(gelu_erf) X(floor) \
    X(ceil) X(round) X(trunc) X(sqr) X(sqrt) X(sin) X(cos) X(log)
// clang-format on

#define NABLA_CUDA_DECLARE_UNARY_ENTRY(name) \
    void nabla_cuda_op_##name(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
NABLA_CUDA_UNARY_ENTRY_NAMES(NABLA_CUDA_DECLARE_UNARY_ENTRY)
#undef NABLA_CUDA_DECLARE_UNARY_ENTRY

void nabla_cuda_op_xielu(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
void nabla_cuda_op_leaky_relu(nabla_backend_cuda_context & ctx, nabla_tensor * dst);

void nabla_cuda_op_reglu(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
void nabla_cuda_op_geglu(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
void nabla_cuda_op_swiglu(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
void nabla_cuda_op_swiglu_oai(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
void nabla_cuda_op_geglu_erf(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
void nabla_cuda_op_geglu_quick(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
void nabla_cuda_op_swiglu_clamp(nabla_backend_cuda_context & ctx, nabla_tensor * dst);

// SILU_BACK: src[0] the incoming gradient, src[1] the forward input.
void nabla_cuda_op_silu_back(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
void nabla_cuda_op_clamp(nabla_backend_cuda_context & ctx, nabla_tensor * dst);

// Fused pairs, in graph order; only the second node is written. The unary node of unary_mul is
// SIGMOID, SILU or SOFTPLUS (any other is fatal).
void nabla_cuda_op_unary_mul(nabla_backend_cuda_context & ctx, nabla_tensor * unary_node, nabla_tensor * mul_node);
void nabla_cuda_op_fused_sqr(nabla_backend_cuda_context & ctx, nabla_tensor * relu_node, nabla_tensor * sqr_node);
