#pragma once
// The CUDA backend's SOLVE_TRI: X with A X = B per batch, A square lower-triangular with a
// non-unit diagonal (n rows), B and X of k right-hand-side columns. Small systems (n <= 64,
// k <= 32) run a kernel that stages A in shared memory with one warp per column; larger ones go to
// cuBLAS's batched triangular solve. Planning and the cuBLAS sequence are host functions; the
// sequence runs over a table of runtime calls that tests replace.
#include "base/nabla-host-device.h"
#include "core/cuda-context.h"
#include "nabla.h"

#include <cuda_runtime_api.h>

#include <cstddef>
#include <cstdint>

// The unrolled column counts at n = 64; every other small system takes the run-time instance.
inline constexpr int nabla_cuda_solve_tri_fixed_k[] = {1, 2, 4, 6, 8, 10, 12, 14, 16, 32};
inline constexpr int nabla_cuda_solve_tri_n_fixed = 10;

// The fixed instance of an (n, k) system: its index in nabla_cuda_solve_tri_fixed_k at n = 64, else
// -1 (the run-time instance).
inline int nabla_cuda_solve_tri_instance(int n, int k) {
    if (n == 64) {
        for (int i = 0; i < nabla_cuda_solve_tri_n_fixed; ++i) {
            if (nabla_cuda_solve_tri_fixed_k[i] == k) {
                return i;
            }
        }
    }
    return -1;
}

// Element offsets of one batch's matrix in A, B and X (byte strides divided by 4).
struct nabla_cuda_solve_tri_strides {
    uint64_t a2, a3, b2, b3, x2, x3;
};

struct nabla_cuda_solve_tri_plan {
    bool fast;            // the shared-memory kernel, else cuBLAS
    int instance;         // index into the fixed instances, or -1 for the run-time one (fast only)
    int n, k;             // as the kernel takes them: 0 and 0 for a fixed instance
    int64_t ne02, ne03;   // batches, from A
    dim3 grid, block;     // fast only
};

// Whether the kernels compute node: all F32, A square with n rows as B and X, X of B's shape, rows
// packed (row strides n and k) and batch strides whole elements; for the cuBLAS sizes also B and X
// packed as a whole (the path copies one block) and sizes within cuBLAS's 32-bit arguments.
bool nabla_cuda_solve_tri_supported(const nabla_tensor * node);

// The path, instance and geometry of node (A = src[0], B = src[1], X = node).
nabla_cuda_solve_tri_plan nabla_cuda_plan_solve_tri(const nabla_tensor * node);
nabla_cuda_solve_tri_strides nabla_cuda_solve_tri_strides_of(const nabla_tensor * node);

// What one thread t of get_batch_pointers writes: the A and X addresses of batch t (i02 = t mod
// ne02, i03 = t / ne02); threads at or past count write nothing.
NABLA_HOST_DEVICE inline void nabla_cuda_solve_tri_batch_ptrs_thread(int64_t t, const float * A, float * X,
                                                                     const float ** A_ptrs, float ** X_ptrs,
                                                                     int64_t ne02, int64_t count, uint64_t nbA2,
                                                                     uint64_t nbA3, uint64_t nbX2, uint64_t nbX3) {
    if (t >= count) {
        return;
    }
    const int64_t i02 = t % ne02;
    const int64_t i03 = t / ne02;
    A_ptrs[t] = A + i02 * nbA2 + i03 * nbA3;
    X_ptrs[t] = X + i02 * nbX2 + i03 * nbX3;
}

// The batched solve as cuBLAS takes it. In cuBLAS's column-major view the row-major A X = B is
// X A^T = B with A^T upper-triangular: side right, upper, no transpose, non-unit, in place in X.
struct nabla_cuda_strsm_batched_desc {
    int side;    // cublasSideMode_t
    int fill;    // cublasFillMode_t
    int trans;   // cublasOperation_t
    int diag;    // cublasDiagType_t
    int m, n;
    float alpha;
    int lda, ldb;
    int batch_count;
};
nabla_cuda_strsm_batched_desc nabla_cuda_solve_tri_strsm_desc(int n, int k, int64_t count);

// The runtime calls of the cuBLAS path, each returning the call's status (0 for success).
struct nabla_cuda_solve_tri_blas_api {
    int (*memcpy_d2d)(void * dst, const void * src, size_t bytes, cudaStream_t stream);
    // get_batch_pointers over blocks blocks of 256 threads
    int (*batch_pointers)(const float * A, float * X, const float ** A_ptrs, float ** X_ptrs, int64_t ne02,
                          int64_t count, uint64_t nbA2, uint64_t nbA3, uint64_t nbX2, uint64_t nbX3, unsigned blocks,
                          cudaStream_t stream);
    int (*set_math_mode)(cublasHandle_t handle, cublasMath_t mode);
    int (*strsm_batched)(cublasHandle_t handle, const nabla_cuda_strsm_batched_desc & desc, const float * const * A,
                         float * const * X);
};
const nabla_cuda_solve_tri_blas_api & nabla_cuda_solve_tri_blas_runtime();

// The fast path: one block of (32, k) threads per batch on stream.
void solve_tri_f32_fast_cuda(const float * A, const float * B, float * X, int n, int k, int64_t ne02, int64_t ne03,
                             const nabla_cuda_solve_tri_strides & s, cudaStream_t stream);
// The cuBLAS path: B copied into X unless they are the same memory, the pointer arrays from pool,
// the solve under default math, and the handle's TF32 math restored. Nothing at all for no batch.
void solve_tri_f32_cublas(const nabla_cuda_solve_tri_blas_api & api, nabla_cuda_pool & pool, cublasHandle_t handle,
                          const float * A, const float * B, float * X, int n, int k, int64_t ne02, int64_t ne03,
                          const nabla_cuda_solve_tri_strides & s, cudaStream_t stream);

// get_batch_pointers on stream (solve-tri.cu): the runtime's batch_pointers.
int nabla_cuda_solve_tri_launch_batch_ptrs(const float * A, float * X, const float ** A_ptrs, float ** X_ptrs,
                                           int64_t ne02, int64_t count, uint64_t nbA2, uint64_t nbA3, uint64_t nbX2,
                                           uint64_t nbX3, unsigned blocks, cudaStream_t stream);

// The kernel a plan launches (fixed instance index or -1 for the run-time one), and get_batch_pointers.
const void * nabla_cuda_solve_tri_kernel(int instance);
const void * nabla_cuda_solve_tri_batch_ptrs_kernel();

void nabla_cuda_op_solve_tri(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
