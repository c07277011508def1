#pragma once
// The CUDA backend's ARGSORT, ARGMAX and COUNT_EQUAL. Everything is enqueued on the context's
// current stream without waiting.
#include "core/cuda-context.h"
#include "cuda-argsort-kernels.h"
#include "nabla.h"

void nabla_cuda_op_argsort(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
void nabla_cuda_op_argmax(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
void nabla_cuda_count_equal(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
