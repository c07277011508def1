#pragma once
// The CUDA backend's OUT_PROD: for every outer matrix index, dst = src0 * src1^T through cuBLAS
// single-precision products. src0 may be broadcast over dimensions 2 and 3, src1 stored transposed.
// Without broadcast in dimension 2 one strided-batched product covers a dimension-2 batch; a single
// matrix takes one product; otherwise pointer arrays are built on the GPU for one batched product.
// The choice and the arguments are a host plan.
#include "base/nabla-host-device.h"
#include "core/cuda-context.h"
#include "nabla.h"

#include <cublas_v2.h>
#include <cuda_runtime_api.h>

#include <cstdint>

enum nabla_cuda_out_prod_path {
    NABLA_CUDA_OUT_PROD_SGEMM,     // one cublasSgemm_v2 on the first matrices
    NABLA_CUDA_OUT_PROD_STRIDED,   // one cublasSgemmStridedBatched per dimension-3 index
    NABLA_CUDA_OUT_PROD_PTRS,      // pointer arrays and one cublasSgemmBatched
};

struct nabla_cuda_out_prod_plan {
    nabla_cuda_out_prod_path path;
    cublasOperation_t op_b;   // CUBLAS_OP_N for a transposed src1, else CUBLAS_OP_T
    int m, n, k;              // ne0, ne1, ne01
    int lda, ldb, ldc;
    int64_t ne2, ne3, dps2, dps3;
    int64_t s02, s03, s12, s13, s2, s3;   // strides in elements
    int batch_count;                      // matrices per batched call (ne2, or ne2 * ne3)
    dim3 ptrs_grid, ptrs_block;           // the pointer kernel's launch
};

// The checks in order (types, shapes, src1's packed dimension, the batch limits of the chosen path),
// then the path and the arguments.
// Whether the planner below takes an OUT_PROD node: f32 operands and result of matching extents,
// src1 with unit stride along its product dimension, and batch counts cuBLAS takes as int.
bool nabla_cuda_out_prod_supported(const nabla_tensor * node);
nabla_cuda_out_prod_plan nabla_cuda_plan_out_prod(const nabla_tensor * dst);

// Element offsets of the A, B and C matrices of the strided-batched call for dimension-3 index i3.
struct nabla_cuda_out_prod_offsets {
    int64_t a, b, c;
};
inline nabla_cuda_out_prod_offsets nabla_cuda_out_prod_strided_call(const nabla_cuda_out_prod_plan & p, int64_t i3) {
    return {(i3 / p.dps3) * p.s03, i3 * p.s13, i3 * p.s3};
}

// Thread (i2, i3) of the pointer kernel: entry i3 * ne2 + i2 of the three arrays.
NABLA_HOST_DEVICE inline void nabla_cuda_out_prod_ptrs_thread(const float * src0, const float * src1, float * dst,
                                                              const float ** ptrs_a, const float ** ptrs_b,
                                                              float ** ptrs_c, int64_t ne2, int64_t ne3, int64_t dps2,
                                                              int64_t dps3, uint64_t s02, uint64_t s03, uint64_t s12,
                                                              uint64_t s13, uint64_t s2, uint64_t s3, int64_t i2,
                                                              int64_t i3) {
    if (i2 >= ne2 || i3 >= ne3) {
        return;
    }
    const int64_t j = i3 * ne2 + i2;
    ptrs_a[j] = src0 + (uint64_t) (i2 / dps2) * s02 + (uint64_t) (i3 / dps3) * s03;
    ptrs_b[j] = src1 + (uint64_t) i2 * s12 + (uint64_t) i3 * s13;
    ptrs_c[j] = dst + (uint64_t) i2 * s2 + (uint64_t) i3 * s3;
}

// template-instances/out-prod.cu: launches k_compute_out_prod_ptrs on the stream.
void out_prod_ptrs_cuda(const float * src0, const float * src1, float * dst, const float ** ptrs_a,
                        const float ** ptrs_b, float ** ptrs_c, const nabla_cuda_out_prod_plan & plan,
                        cudaStream_t stream);
const void * nabla_cuda_out_prod_ptrs_kernel();

void nabla_cuda_out_prod(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
