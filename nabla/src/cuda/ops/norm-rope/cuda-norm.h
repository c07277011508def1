#pragma once
// The CUDA backend's row normalizations: NORM, RMS_NORM, RMS_NORM_BACK, GROUP_NORM, L2_NORM, and
// the fused forms that apply the MUL, ADD or SCALE nodes after a normalization in the same kernel
// (the weight is the MUL source that is not the normalization, the bias the ADD source that is not
// the MUL). Each entry checks, plans on the host and enqueues one kernel on the current stream.
#include "core/cuda-context.h"
#include "nabla.h"

// Whether the planners (cuda-norm-plan.cpp) take a NORM, RMS_NORM, L2_NORM, GROUP_NORM or
// RMS_NORM_BACK node alone: their types, a non-negative eps, unit-stride (or dense) rows, a
// positive group count and element counts within 32 bits.
bool nabla_cuda_norm_supported(const nabla_tensor * node);

void nabla_cuda_op_norm(nabla_backend_cuda_context & ctx, nabla_tensor * norm, nabla_tensor * mul, nabla_tensor * add);
void nabla_cuda_op_rms_norm(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
void nabla_cuda_op_fused_norm_scale(nabla_backend_cuda_context & ctx, nabla_tensor * rms_norm, nabla_tensor * scale);
void nabla_cuda_op_fused_rms_norm_mul(nabla_backend_cuda_context & ctx, nabla_tensor * rms_norm, nabla_tensor * mul);
void nabla_cuda_op_fused_rms_norm_mul_add(nabla_backend_cuda_context & ctx, nabla_tensor * rms_norm, nabla_tensor * mul,
                                          nabla_tensor * add);
void nabla_cuda_op_rms_norm_back(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
void nabla_cuda_op_group_norm(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
void nabla_cuda_op_l2_norm(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
