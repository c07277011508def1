/*
 * Solves batches of triangular systems A X = B in float32, by a dedicated kernel for small systems
 * and by cuBLAS for the rest. The support test and the plan share one size threshold, so each node
 * is checked against the limits of the path it will take. The cuBLAS path copies B into X, builds
 * arrays of per-batch pointers on the device and solves in place. Its runtime calls go through a
 * table of functions, which lets the sequence run over another implementation.
 */
#include "cuda-solve-tri.h"

#include "core/cuda-fastdiv.h"

#include <cublas_v2.h>

#include <climits>
#include <cstdint>

namespace {

// Rows must be gapless, but the batch strides may have padding. Those only need to be whole
// floats, because nabla_cuda_solve_tri_strides_of divides them by sizeof(float) and would drop a
// remainder.
bool packed_rows(const nabla_tensor * t, int64_t row) {
    return t->nb[0] == sizeof(float) && t->nb[1] == (size_t) row * sizeof(float) && t->nb[2] % sizeof(float) == 0 &&
           t->nb[3] % sizeof(float) == 0;
}

// The limit on k also keeps the small kernel's block of 32 * k threads within CUDA's maximum of
// 1024.
bool small_system(int64_t n, int64_t k) { return n <= 64 && k <= 32; }

}   // namespace

bool nabla_cuda_solve_tri_supported(const nabla_tensor * node) {
    const nabla_tensor * A = node->src[0];
    const nabla_tensor * B = node->src[1];
    if (A == nullptr || B == nullptr || A->type != NABLA_TYPE_F32 || B->type != NABLA_TYPE_F32 ||
        node->type != NABLA_TYPE_F32) {
        return false;
    }
    const int64_t n = A->ne[0], k = B->ne[0];
    // A is n by n, and B holds n rows of k right-hand sides. Batches are not broadcast: both outer
    // dimensions must match exactly.
    if (A->ne[1] != n || B->ne[1] != n || !nabla_are_same_shape(B, node) || B->ne[2] != A->ne[2] ||
        B->ne[3] != A->ne[3]) {
        return false;
    }
    // both paths index rows as packed
    if (!packed_rows(A, n) || !packed_rows(B, k) || !packed_rows(node, k)) {
        return false;
    }
    const int64_t count = A->ne[2] * A->ne[3];
    if (small_system(n, k)) {
        // one block per batch; the batch index is split by a 32-bit fast division
        return A->ne[2] <= ((int64_t) 1 << 31) && count <= INT32_MAX;
    }
    // the cuBLAS path copies B into X as one block and takes 32-bit sizes
    return nabla_is_contiguous(B) && nabla_is_contiguous(node) && n <= INT_MAX && k <= INT_MAX && count <= INT_MAX;
}

nabla_cuda_solve_tri_plan nabla_cuda_plan_solve_tri(const nabla_tensor * node) {
    const nabla_tensor * A = node->src[0];
    const nabla_tensor * B = node->src[1];
    nabla_cuda_solve_tri_plan p = {};
    const int n = (int) A->ne[0];
    const int k = (int) B->ne[0];
    p.ne02 = A->ne[2];
    p.ne03 = A->ne[3];
    p.fast = small_system(n, k);
    p.instance = -1;
    p.n = n;
    p.k = k;
    if (p.fast) {
        p.instance = nabla_cuda_solve_tri_instance(n, k);
        // A plan with an instance carries n and k as 0, so code that needs the real sizes must
        // read them from the tensors, as nabla_cuda_op_solve_tri does.
        if (p.instance >= 0) {
            p.n = 0;
            p.k = 0;
        }
        // One block solves one batch: 3 by 4 outer dimensions launch 12 blocks, each with k rows
        // of 32 threads.
        p.grid = dim3((unsigned) (p.ne02 * p.ne03), 1, 1);
        p.block = dim3(32, (unsigned) k, 1);
    }
    return p;
}

nabla_cuda_solve_tri_strides nabla_cuda_solve_tri_strides_of(const nabla_tensor * node) {
    const nabla_tensor * A = node->src[0];
    const nabla_tensor * B = node->src[1];
    return {A->nb[2] / sizeof(float), A->nb[3] / sizeof(float),    B->nb[2] / sizeof(float),
            B->nb[3] / sizeof(float), node->nb[2] / sizeof(float), node->nb[3] / sizeof(float)};
}

// cuBLAS reads matrices by column while the tensors are stored by row, so it sees the transposes.
// A X = B with a lower triangular A becomes X' A' = B', with the triangle on the right and upper.
// For the same reason m is k, n is n, and the leading dimensions are the row lengths n and k.
nabla_cuda_strsm_batched_desc nabla_cuda_solve_tri_strsm_desc(int n, int k, int64_t count) {
    nabla_cuda_strsm_batched_desc d = {};
    d.side = CUBLAS_SIDE_RIGHT;
    d.fill = CUBLAS_FILL_MODE_UPPER;
    d.trans = CUBLAS_OP_N;
    d.diag = CUBLAS_DIAG_NON_UNIT;
    d.m = k;
    d.n = n;
    d.alpha = 1.0f;
    d.lda = n;
    d.ldb = k;
    d.batch_count = (int) count;
    return d;
}

void solve_tri_f32_cublas(const nabla_cuda_solve_tri_blas_api & api, nabla_cuda_pool & pool, cublasHandle_t handle,
                          const float * A, const float * B, float * X, int n, int k, int64_t ne02, int64_t ne03,
                          const nabla_cuda_solve_tri_strides & s, cudaStream_t stream) {
    const int64_t total_batches = ne02 * ne03;
    // An empty batch has nothing to solve, so it leaves before any allocation or library call.
    if (total_batches == 0) {
        return;
    }
    // The solver overwrites its right-hand side, so B goes into X first and stays intact. When
    // both are the same memory the copy is skipped. A single copy covers the batches only because
    // the support test requires B and the result to be contiguous on this path.
    if (B != X) {
        const size_t total_elements_BX = (size_t) total_batches * (size_t) n * (size_t) k;
        NABLA_CUDA_CHECK_TEXT(
            api.memcpy_d2d(X, B, total_elements_BX * sizeof(float), stream), 0, nabla_cuda_runtime_error_str,
            "cudaMemcpyAsync(X, B, total_elements_BX * sizeof(float), cudaMemcpyDeviceToDevice, stream)");
    }
    nabla_cuda_pool_alloc<const float *> A_ptrs(pool, (size_t) total_batches);
    nabla_cuda_pool_alloc<float *> X_ptrs(pool, (size_t) total_batches);
    const float ** A_ptrs_dev = A_ptrs.get();
    float ** X_ptrs_dev = X_ptrs.get();
    // Rounds up to whole groups of 256 pointers, so 300 batches take 2 blocks.
    const unsigned blocks = (unsigned) ((total_batches + 255) / 256);
    NABLA_CUDA_CHECK_TEXT(
        api.batch_pointers(A, X, A_ptrs_dev, X_ptrs_dev, ne02, total_batches, s.a2, s.a3, s.x2, s.x3, blocks, stream),
        0, nabla_cuda_runtime_error_str, "get_batch_pointers");
    const nabla_cuda_strsm_batched_desc desc = nabla_cuda_solve_tri_strsm_desc(n, k, total_batches);
    // TF32 mode lets cuBLAS trade float precision for tensor-core speed, so the solve is run in
    // the default mode.
    NABLA_CUDA_CHECK_TEXT(api.set_math_mode(handle, CUBLAS_DEFAULT_MATH), 0, cublas_get_status_string,
                          "cublasSetMathMode(ctx.cublas_handle(), CUBLAS_DEFAULT_MATH)");
    NABLA_CUDA_CHECK_TEXT(api.strsm_batched(handle, desc, A_ptrs_dev, X_ptrs_dev), 0, cublas_get_status_string,
                          "cublasStrsmBatched(ctx.cublas_handle(), CUBLAS_SIDE_RIGHT, CUBLAS_FILL_MODE_UPPER, "
                          "CUBLAS_OP_N, CUBLAS_DIAG_NON_UNIT, k, n, &alpha, A_ptrs_dev, n, X_ptrs_dev, k, "
                          "total_batches)");
    // The earlier mode is not queried, so the handle leaves in TF32 mode whatever it had on entry.
    // Work that shares the handle and needs full precision has to set its own mode.
    NABLA_CUDA_CHECK_TEXT(api.set_math_mode(handle, CUBLAS_TF32_TENSOR_OP_MATH), 0, cublas_get_status_string,
                          "cublasSetMathMode(ctx.cublas_handle(), CUBLAS_TF32_TENSOR_OP_MATH)");
}

namespace {

// The wrappers return int so that CUDA and cuBLAS status codes fit one table; both libraries use 0
// for success, the value the checks compare with.
int runtime_memcpy_d2d(void * dst, const void * src, size_t bytes, cudaStream_t stream) {
    return (int) cudaMemcpyAsync(dst, src, bytes, cudaMemcpyDeviceToDevice, stream);
}

int runtime_set_math_mode(cublasHandle_t handle, cublasMath_t mode) { return (int) cublasSetMathMode(handle, mode); }

int runtime_strsm_batched(cublasHandle_t handle, const nabla_cuda_strsm_batched_desc & d, const float * const * A,
                          float * const * X) {
    return (int) cublasStrsmBatched(handle, (cublasSideMode_t) d.side, (cublasFillMode_t) d.fill,
                                    (cublasOperation_t) d.trans, (cublasDiagType_t) d.diag, d.m, d.n, &d.alpha, A,
                                    d.lda, X, d.ldb, d.batch_count);
}

}   // namespace

const nabla_cuda_solve_tri_blas_api & nabla_cuda_solve_tri_blas_runtime() {
    // The initializers are positional, so their order must follow the fields of the table type.
    static const nabla_cuda_solve_tri_blas_api api = {runtime_memcpy_d2d, nabla_cuda_solve_tri_launch_batch_ptrs,
                                                      runtime_set_math_mode, runtime_strsm_batched};
    return api;
}

void nabla_cuda_op_solve_tri(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    const nabla_tensor * A = dst->src[0];
    const nabla_tensor * B = dst->src[1];
    const nabla_cuda_solve_tri_plan p = nabla_cuda_plan_solve_tri(dst);
    const nabla_cuda_solve_tri_strides s = nabla_cuda_solve_tri_strides_of(dst);
    cudaStream_t stream = stream_current(ctx);
    // Taken from the tensors because the plan's n and k may be 0 on the small path.
    const int n = (int) A->ne[0];
    const int k = (int) B->ne[0];
    if (p.fast) {
        solve_tri_f32_fast_cuda((const float *) A->data, (const float *) B->data, (float *) dst->data, n, k, p.ne02,
                                p.ne03, s, stream);
    } else {
        solve_tri_f32_cublas(nabla_cuda_solve_tri_blas_runtime(), pool_current(ctx), ctx.cublas_handle(),
                             (const float *) A->data, (const float *) B->data, (float *) dst->data, n, k, p.ne02,
                             p.ne03, s, stream);
    }
}
