#pragma once
// The general matrix product through cuBLAS, the path every product no dedicated kernel takes:
// dst (F32) = src0^T * src1 per matrix, src0 broadcast over the matrices of src1. The operands are
// converted to the compute type the plan names (cuda-cublas-plan.h), one GEMM is enqueued on the
// context's current stream, and the call returns without waiting.
#include "core/cuda-context.h"
#include "nabla.h"

void nabla_cuda_mul_mat_cublas(nabla_backend_cuda_context & ctx, const nabla_tensor * src0, const nabla_tensor * src1,
                               nabla_tensor * dst);

// One instance per compute type: NABLA_TYPE_F32, NABLA_TYPE_F16, NABLA_TYPE_BF16.
template <int compute_type>
void nabla_cuda_mul_mat_cublas_impl(nabla_backend_cuda_context & ctx, const nabla_tensor * src0,
                                    const nabla_tensor * src1, nabla_tensor * dst);
