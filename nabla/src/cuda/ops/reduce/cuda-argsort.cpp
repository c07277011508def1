/*
 * Turns argsort, argmax and equality-count nodes into work on the context's current stream. Each
 * op first gets its checks and, where needed, its geometry from the plan functions, using the
 * current device's limits, and then calls a launcher. Argsort either sorts all rows in shared
 * memory or steps through them with the library sort.
 */
#include "cuda-argsort.h"

#include "core/cuda-device-info.h"
#include "base/nabla-impl.h"

#include <algorithm>

void nabla_cuda_op_argsort(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    const nabla_tensor * src0 = dst->src[0];
    const nabla_cuda_argsort_plan p =
        nabla_cuda_plan_argsort(dst, nabla_cuda_info().devices[nabla_cuda_get_device()].smpb);
    const nabla_sort_order order = (nabla_sort_order) nabla_get_op_params_i32(dst, 0);
    cudaStream_t stream = stream_current(ctx);
    const float * x = (const float *) src0->data;
    int * d = (int *) dst->data;
    if (p.bitonic) {
        // The narrowing is exact because the plan has asserted that nrows fits 32 bits.
        argsort_f32_i32_cuda_bitonic(x, d, p.ncols, (int) p.nrows, order, stream);
        return;
    }
    nabla_cuda_pool & pool = pool_current(ctx);
    // Offsets count elements, which holds for the source because the plan requires it contiguous.
    // With 40000 rows and 16384 per pass, the passes take 16384, 16384 and 7232 rows.
    for (int64_t done = 0; done < p.nrows; done += p.rows_per_iter) {
        const int rows = (int) std::min<int64_t>(p.rows_per_iter, p.nrows - done);
        argsort_f32_i32_cuda_cub(&pool, x + done * p.ncols, d + done * p.ncols, p.ncols, rows, order, stream);
    }
}

void nabla_cuda_op_argmax(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    nabla_cuda_check_argmax(dst);
    const nabla_tensor * src0 = dst->src[0];
    if (nabla_nrows(src0) == 0) {
        return;   // no empty grid
    }
    argmax_f32_cuda((const float *) src0->data, (int32_t *) dst->data, src0->ne[0], nabla_nrows(src0),
                    stream_current(ctx));
}

void nabla_cuda_count_equal(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    const nabla_cuda_count_equal_plan p =
        nabla_cuda_plan_count_equal(dst, nabla_cuda_info().devices[nabla_cuda_get_device()].nsm);
    cudaStream_t stream = stream_current(ctx);
    void * dst_d = dst->data;
    // The kernel adds its counts into dst, so the zeroing must come before the launch; sharing one
    // stream keeps that order without a wait.
    CUDA_CHECK(cudaMemsetAsync(dst_d, 0, nabla_nbytes(dst), stream));
    count_equal_i32_cuda((const int *) dst->src[0]->data, (const int *) dst->src[1]->data, (int64_t *) dst_d, p,
                         stream);
}
