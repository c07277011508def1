#pragma once
// The CUDA backend's CONCAT: dst joins src[0] and src[1] along op_params[0] (dimension 0 fastest).
// Plain types of 1 to 8 bytes, and block-quantized types whose sources are dense; bytes move
// unchanged. Enqueues on the context's current stream and returns without waiting.
#include "core/cuda-context.h"
#include "cuda-concat-plan.h"
#include "nabla.h"

void nabla_cuda_op_concat(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
