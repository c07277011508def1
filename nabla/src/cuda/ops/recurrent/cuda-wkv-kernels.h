#pragma once
// The recurrent linear-attention launchers (wkv6.cu, gla.cu, wkv7.cu) and the kernel each plan
// names, so host code and tests reach every instance.
#include "cuda-wkv-plan.h"

#include <cuda_runtime_api.h>

struct nabla_cuda_wkv_call {
    const float * src[7];   // the node's sources in order
    float * dst;
};

void nabla_cuda_rwkv_wkv6_launch(const nabla_cuda_wkv_call & c, const nabla_cuda_wkv_plan & p, cudaStream_t stream);
void nabla_cuda_gla_launch(const nabla_cuda_wkv_call & c, const nabla_cuda_wkv_plan & p, cudaStream_t stream);
void nabla_cuda_rwkv_wkv7_launch(const nabla_cuda_wkv_call & c, const nabla_cuda_wkv_plan & p, cudaStream_t stream);

// The kernel a plan launches for an operation (RWKV_WKV6, GATED_LINEAR_ATTN, RWKV_WKV7).
const void * nabla_cuda_wkv_kernel_of(nabla_op op, const nabla_cuda_wkv_plan & p);
const void * nabla_cuda_rwkv_wkv6_kernel(int N);
const void * nabla_cuda_gla_kernel(int N);
const void * nabla_cuda_rwkv_wkv7_kernel(int N, bool warp_row);
