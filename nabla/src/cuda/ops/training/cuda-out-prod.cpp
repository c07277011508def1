/*
 * Computes dst(i, j) as the sum over k of src0(i, k) * src1(j, k) for each matrix of a batch,
 * using cuBLAS. The plan checks types and shapes, translates byte strides into BLAS dimensions and
 * picks one of three calls: a single product, a strided batch per index of dimension 3, or a batch
 * through pointer arrays. The entry then only carries out the plan. The support test answers ahead
 * of time whether the planner's conditions hold.
 */
#include "cuda-out-prod.h"

#include "base/nabla-impl.h"
#include "core/cuda-error.h"
#include "core/cuda-pool.h"

#include <limits>

nabla_cuda_out_prod_plan nabla_cuda_plan_out_prod(const nabla_tensor * dst) {
    const nabla_tensor * src0 = dst->src[0];
    const nabla_tensor * src1 = dst->src[1];
    NABLA_ASSERT(src0->type == NABLA_TYPE_F32);
    NABLA_ASSERT(src1->type == NABLA_TYPE_F32);
    NABLA_ASSERT(dst->type == NABLA_TYPE_F32);
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1];
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    // Dimension 1 is the summed one in both sources, so it becomes k, while the two dimensions 0
    // become the sizes of dst.
    NABLA_ASSERT(ne01 == ne11);
    NABLA_ASSERT(ne0 == ne00);
    NABLA_ASSERT(ne1 == ne10);
    // src0 may repeat over dimensions 2 and 3 of dst; src1 has to match them exactly.
    NABLA_ASSERT(ne2 % src0->ne[2] == 0);
    NABLA_ASSERT(ne3 % src0->ne[3] == 0);
    NABLA_ASSERT(ne2 == src1->ne[2]);
    NABLA_ASSERT(ne3 == src1->ne[3]);
    const size_t nb10 = src1->nb[0], nb11 = src1->nb[1];
    const bool src1_T = nabla_is_transposed(src1);
    // BLAS has no stride within a column, so one dimension of src1 must be packed: dimension 1 if
    // it is transposed, else dimension 0.
    NABLA_ASSERT((src1_T ? nb11 : nb10) == sizeof(float));

    nabla_cuda_out_prod_plan p = {};
    // BLAS wants op(B) as k by n. A packed src1 of sizes 3 by 5 is stored n by k, so it is
    // transposed with ldb 3. A transposed one with byte strides 20 and 4 is already k by n, so it
    // goes in unchanged with ldb 5.
    p.op_b = src1_T ? CUBLAS_OP_N : CUBLAS_OP_T;
    p.m = (int) ne0;
    p.n = (int) ne1;
    p.k = (int) ne01;
    p.lda = (int) (src0->nb[1] / sizeof(float));
    p.ldb = (int) ((src1_T ? nb10 : nb11) / sizeof(float));
    p.ldc = (int) (dst->nb[1] / sizeof(float));
    p.ne2 = ne2;
    p.ne3 = ne3;
    // How many consecutive dst matrices share one src0 matrix: 6 in dst over 2 in src0 gives 3.
    p.dps2 = ne2 / src0->ne[2];
    p.dps3 = ne3 / src0->ne[3];
    p.s02 = (int64_t) (src0->nb[2] / sizeof(float));
    p.s03 = (int64_t) (src0->nb[3] / sizeof(float));
    p.s12 = (int64_t) (src1->nb[2] / sizeof(float));
    p.s13 = (int64_t) (src1->nb[3] / sizeof(float));
    p.s2 = (int64_t) (dst->nb[2] / sizeof(float));
    p.s3 = (int64_t) (dst->nb[3] / sizeof(float));
    // A strided batch advances src0 by a fixed s02 per matrix, so it can't repeat one within
    // dimension 2. Repeats over dimension 3 are fine, as each index there gets its own call.
    if (p.dps2 == 1 && ne2 > 1) {
        NABLA_ASSERT(ne2 <= std::numeric_limits<int>::max());
        p.path = NABLA_CUDA_OUT_PROD_STRIDED;
        p.batch_count = (int) ne2;
    } else if (ne2 <= 1 && ne3 <= 1) {
        p.path = NABLA_CUDA_OUT_PROD_SGEMM;
        p.batch_count = 1;
    } else {
        // Guards the division below, which in turn tests the batch count against int without
        // forming a product that could overflow.
        NABLA_ASSERT(ne3 > 0);
        NABLA_ASSERT(ne2 <= (int64_t) std::numeric_limits<int>::max() / ne3);
        p.path = NABLA_CUDA_OUT_PROD_PTRS;
        p.batch_count = (int) (ne2 * ne3);
        p.ptrs_block = dim3(16, 16, 1);
        // Rounded up so that the 16 by 16 blocks cover every matrix: 20 by 3 matrices take a grid
        // of 2 by 1.
        p.ptrs_grid = dim3((unsigned) ((ne2 + 15) / 16), (unsigned) ((ne3 + 15) / 16), 1);
    }
    return p;
}

void nabla_cuda_out_prod(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    const nabla_cuda_out_prod_plan p = nabla_cuda_plan_out_prod(dst);
    cudaStream_t stream = stream_current(ctx);
    cublasHandle_t handle = ctx.cublas_handle();
    const float * src0_d = (const float *) dst->src[0]->data;
    const float * src1_d = (const float *) dst->src[1]->data;
    float * dst_d = (float *) dst->data;
    const float alpha = 1.0f;
    // With beta 0 the product overwrites dst, whose old contents don't matter.
    const float beta = 0.0f;
    const cublasOperation_t src1_cublas_op = p.op_b;
    const int ne0 = p.m, ne1 = p.n, ne01 = p.k, lda = p.lda, ldb = p.ldb, ldc = p.ldc;
    const int64_t dps3 = p.dps3, s02 = p.s02, s03 = p.s03, s12 = p.s12, s13 = p.s13, s2 = p.s2, s3 = p.s3;
    const int batch_count = p.batch_count;
    // the statements as written are the texts a failing call reports
    // clang-format off
    switch (p.path) {
        case NABLA_CUDA_OUT_PROD_STRIDED:
            for (int64_t i3 = 0; i3 < p.ne3; ++i3) {
                // The integer division repeats src0 over dimension 3: with dps3 3, indices 0 to 2
                // read its matrix 0 and indices 3 to 5 its matrix 1.
                CUBLAS_CHECK(cublasSgemmStridedBatched(handle, CUBLAS_OP_N, src1_cublas_op, ne0, ne1, ne01, &alpha, src0_d + (i3/dps3)*s03, lda, s02, src1_d + i3 *s13, ldb, s12, &beta, dst_d + i3 *s3, ldc, s2, batch_count));
            }
            break;
        case NABLA_CUDA_OUT_PROD_SGEMM:
            CUBLAS_CHECK(cublasSgemm_v2(handle, CUBLAS_OP_N, src1_cublas_op, ne0, ne1, ne01, &alpha, src0_d, lda, src1_d, ldb, &beta, dst_d, ldc));
            break;
        case NABLA_CUDA_OUT_PROD_PTRS: {
            nabla_cuda_pool & pool = pool_current(ctx);
            nabla_cuda_pool_alloc<const float *> ptrs_a(pool, (size_t) batch_count);
            nabla_cuda_pool_alloc<const float *> ptrs_b(pool, (size_t) batch_count);
            nabla_cuda_pool_alloc<float *> ptrs_c(pool, (size_t) batch_count);
            // Has to be launched before the batched product, which takes its matrix addresses from
            // these three arrays.
            out_prod_ptrs_cuda(src0_d, src1_d, dst_d, ptrs_a.get(), ptrs_b.get(), ptrs_c.get(), p, stream);
            // The launcher returns nothing, so a failed launch shows up only through the runtime's
            // last error.
            CUDA_CHECK(cudaGetLastError());
            CUBLAS_CHECK(cublasSgemmBatched(handle, CUBLAS_OP_N, src1_cublas_op, ne0, ne1, ne01, &alpha, ptrs_a.get(), lda, ptrs_b.get(), ldb, &beta, ptrs_c.get(), ldc, batch_count));
            // the arrays go back to the pool in reverse order as the allocations leave scope
            break;
        }
    }
    // clang-format on
}

bool nabla_cuda_out_prod_supported(const nabla_tensor * node) {
    const nabla_tensor * src0 = node->src[0];
    const nabla_tensor * src1 = node->src[1];
    if (src0 == nullptr || src1 == nullptr || src0->type != NABLA_TYPE_F32 || src1->type != NABLA_TYPE_F32 ||
        node->type != NABLA_TYPE_F32) {
        return false;
    }
    const int64_t * ne = node->ne;
    // The order matters: src0's sizes are tested for being positive before they serve as divisors.
    const bool extents = src0->ne[1] == src1->ne[1] && ne[0] == src0->ne[0] && ne[1] == src1->ne[0] &&
                         src0->ne[2] > 0 && src0->ne[3] > 0 && ne[2] % src0->ne[2] == 0 && ne[3] % src0->ne[3] == 0 &&
                         ne[2] == src1->ne[2] && ne[3] == src1->ne[3];
    // ne[3] divides in the batch limit below, so zero has to leave here.
    if (!extents || ne[3] <= 0) {
        return false;
    }
    const int int_max = std::numeric_limits<int>::max();
    const size_t unit = nabla_is_transposed(src1) ? src1->nb[1] : src1->nb[0];
    // The BLAS sizes and the batch count are ints, hence the limits on m, n, k and ne[2] * ne[3].
    return unit == sizeof(float) && ne[0] <= int_max && ne[1] <= int_max && src0->ne[1] <= int_max &&
           ne[2] <= (int64_t) int_max / ne[3];
}
