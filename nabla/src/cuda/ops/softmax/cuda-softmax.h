#pragma once
// The CUDA backend's SOFT_MAX (scale, optional F16 or F32 mask with ALiBi slopes per head,
// optional sinks) and SOFT_MAX_BACK, reached from the operation switch. Both enqueue on the
// context's current stream; unsupported input is fatal.
#include "core/cuda-context.h"
#include "nabla.h"

void nabla_cuda_op_soft_max(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
void nabla_cuda_op_soft_max_back(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
