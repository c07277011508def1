#pragma once
// The CUDA backend's recurrent linear attention: RWKV_WKV6, GATED_LINEAR_ATTN and RWKV_WKV7, each
// one kernel launch on the context's current stream.
#include "core/cuda-context.h"
#include "nabla.h"

void nabla_cuda_op_rwkv_wkv6(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
void nabla_cuda_op_gated_linear_attn(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
void nabla_cuda_op_rwkv_wkv7(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
