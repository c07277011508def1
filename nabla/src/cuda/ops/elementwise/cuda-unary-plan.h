#pragma once
// The decisions of the unary, gated, fused and clamp entries as plain host functions: the checks
// (fatal, with the texts the entries report), the kernel's arguments and its grid. The entries
// (cuda-unary.cpp) launch what these answer.
#include "ops/convert/cuda-convert-threads.h"
#include "cuda-unary-elem.h"
#include "nabla.h"

#include <cstdint>

// One thread per element in blocks of 256.
#define NABLA_CUDA_UNARY_BLOCK 256

struct nabla_cuda_unary_plan {
    nabla_type type;
    bool contiguous;   // else the strided kernel reads src0 through its strides
    int32_t k;
    nabla_cuda_grid grid;
    nabla_cuda_unary_strides strides;
};

// Whether t's element count fits the signed 32-bit indexes of the unary, clamp and fused kernels:
// the planners' check, which the support answer asks too.
bool nabla_cuda_unary_count_fits(const nabla_tensor * t);

// The 26 functor entries: f32, f16 or bf16 in and the same type out; a count above 2^31 - 1 is
// refused (the kernels index with 32 bits).
nabla_cuda_unary_plan nabla_cuda_plan_unary(const nabla_tensor * dst);
// XIELU (f32, f16, bf16) and LEAKY_RELU (f32, f16): contiguous sources only.
nabla_cuda_unary_plan nabla_cuda_plan_xielu(const nabla_tensor * dst);
nabla_cuda_unary_plan nabla_cuda_plan_leaky_relu(const nabla_tensor * dst);
nabla_cuda_xielu_params nabla_cuda_xielu_params_of(const nabla_tensor * dst);

// Gated forms: activation input x, gate g, both read through the row strides of args.
struct nabla_cuda_gated_plan {
    nabla_type type;
    const char * x;
    const char * g;
    char * dst;
    nabla_cuda_gated_args args;
    nabla_cuda_grid grid;
};

enum class nabla_cuda_glu_kind {
    plain,          // REGLU, GEGLU, SWIGLU, GEGLU_ERF, GEGLU_QUICK: f32, f16, bf16
    swiglu_oai,     // f32 only
    swiglu_clamp,   // f32, f16
};

nabla_cuda_gated_plan nabla_cuda_plan_glu(const nabla_tensor * dst, nabla_cuda_glu_kind kind);
// UNARY node feeding a MUL node: mul = f(unary's source) times the MUL's other source.
nabla_cuda_gated_plan nabla_cuda_plan_unary_mul(const nabla_tensor * unary_node, const nabla_tensor * mul_node);
// RELU node feeding a SQR node (f32, f16), and SILU_BACK (f32, f16): contiguous, 32-bit counts.
nabla_cuda_unary_plan nabla_cuda_plan_fused_sqr(const nabla_tensor * relu_node, const nabla_tensor * sqr_node);
nabla_cuda_unary_plan nabla_cuda_plan_silu_back(const nabla_tensor * dst);

// CLAMP (f32, f16, packed rows): the bounds as the kernel applies them (nearest halves for f16).
struct nabla_cuda_clamp_plan {
    nabla_type type;
    float min, max;
    nabla_cuda_clamp_args args;
    nabla_cuda_grid grid;
};

nabla_cuda_clamp_plan nabla_cuda_plan_clamp(const nabla_tensor * dst);
