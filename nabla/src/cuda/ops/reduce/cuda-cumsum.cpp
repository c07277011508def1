/*
 * Checks a CUMSUM node, plans it for the context's device and launches the chosen method on the
 * current stream.
 */
#include "cuda-cumsum.h"

#include "base/nabla-impl.h"

void nabla_cuda_op_cumsum(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    const nabla_tensor * src0 = dst->src[0];
    NABLA_ASSERT(src0->type == dst->type);
    if (src0->type != NABLA_TYPE_F32) {
        NABLA_ABORT("fatal error");
    }
    // Both kernels read and write a row as adjacent floats.
    NABLA_ASSERT(src0->nb[0] == sizeof(float));
    NABLA_ASSERT(dst->nb[0] == sizeof(float));
    // Must stay ahead of the planning call, which divides by the row count and would divide by
    // zero on an empty tensor.
    if (nabla_nelements(src0) == 0) {
        return;
    }
    const nabla_cuda_cumsum_plan p = nabla_cuda_plan_cumsum(dst, nabla_cuda_info().devices[ctx.device]);
    cumsum_f32_launch(ctx, (const float *) src0->data, (float *) dst->data, p, src0->nb, dst->nb, stream_current(ctx));
}
