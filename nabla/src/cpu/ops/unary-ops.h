#pragma once
// Element-wise operations of one input (SQR, SQRT, LOG, SIN, COS and the UNARY sub-operations other
// than the GELU/SILU family). Each maps every element of src[0] through a single-precision function
// into the node, which has src[0]'s shape. Type pairs (src0 -> dst): f32->f32, f16->f16, f16->f32,
// bf16->bf16, bf16->f32; any other pair ends the program.
#include "ops.h"

void nabla_compute_forward_abs(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_sgn(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_neg(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_step(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_tanh(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_elu(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_relu(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_sigmoid(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_hardswish(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_hardsigmoid(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_exp(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_expm1(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_softplus(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_xielu(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_floor(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_ceil(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_round(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_trunc(const struct nabla_compute_params * params, struct nabla_tensor * dst);

// The five plain operations.
void nabla_compute_forward_sqr(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_sqrt(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_log(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_sin(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_cos(const struct nabla_compute_params * params, struct nabla_tensor * dst);

// The GELU/SiLU family, computed with the GELU table and the row primitives (ops-unary.cpp).
void nabla_compute_forward_gelu(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_gelu_quick(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_silu(const struct nabla_compute_params * params, struct nabla_tensor * dst);
void nabla_compute_forward_gelu_erf(const struct nabla_compute_params * params, struct nabla_tensor * dst);
