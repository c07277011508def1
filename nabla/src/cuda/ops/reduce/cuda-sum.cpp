/*
 * Runs SUM, SUM_ROWS and MEAN: each entry checks or plans its node, then launches on the context's
 * current stream. SUM reduces all elements at once and SUM_ROWS uses the row kernel. MEAN chooses
 * between that kernel and the device-wide sum from the row count, the row length and the state of
 * the context's CUDA graphs.
 */
#include "cuda-sum.h"

#include "base/nabla-impl.h"
#include "core/cuda-device-info.h"

void nabla_cuda_op_sum(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    nabla_cuda_check_sum(dst);
    const nabla_tensor * src0 = dst->src[0];
    sum_f32_cuda(pool_current(ctx), (const float *) src0->data, (float *) dst->data, nabla_nelements(src0),
                 stream_current(ctx));
}

void nabla_cuda_op_sum_rows(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    cudaStream_t stream = stream_current(ctx);
    const nabla_cuda_reduce_rows_plan p =
        nabla_cuda_plan_reduce_rows(dst, nabla_cuda_info().devices[nabla_cuda_get_device()].nsm);
    if (p.nrows == 0) {
        return;   // no empty grid
    }
    reduce_rows_f32_cuda<false>(dst->src[0]->data, (float *) dst->data, p, stream);
}

void nabla_cuda_op_mean(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    cudaStream_t stream = stream_current(ctx);
    const nabla_cuda_reduce_rows_plan p =
        nabla_cuda_plan_reduce_rows(dst, nabla_cuda_info().devices[nabla_cuda_get_device()].nsm);
    cudaStreamCaptureStatus iscapturing = cudaStreamCaptureStatusNone;
    CUDA_CHECK(cudaStreamIsCapturing(stream, &iscapturing));
    const bool quiet = nabla_cuda_mean_graphs_quiet(
        ctx.any_cuda_graph_captured(), iscapturing != cudaStreamCaptureStatusNone, ctx.any_cuda_graph_enabled());
    const float * x = (const float *) dst->src[0]->data;
    float * d = (float *) dst->data;
    if (nabla_cuda_mean_uses_cub(p.nrows, p.ncols, quiet)) {
        sum_f32_cuda(pool_current(ctx), x, d, p.ncols, stream);
        // Divides in place the total that the sum leaves in d, so it has to follow the sum on the
        // same stream.
        divide_by_count_f32_cuda(d, (uint64_t) p.ncols, stream);
        return;
    }
    // Testing for zero rows this late is enough, since the branch above is taken for exactly one
    // row.
    if (p.nrows == 0) {
        return;
    }
    reduce_rows_f32_cuda<true>(x, d, p, stream);
}
