/*
 * Runs a SCALE node: the two op parameters and both tensors go into a host-side plan, which the
 * kernel instance for the source's type then launches.
 */
#include "cuda-scale.h"

#include <cstring>

nabla_cuda_scale_launch_fn nabla_cuda_scale_launcher(nabla_type type) {
    return type == NABLA_TYPE_BF16 ? scale_f32_cuda<NABLA_TYPE_BF16> : scale_f32_cuda<NABLA_TYPE_F32>;
}

void nabla_cuda_op_scale(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    const nabla_tensor * src0 = dst->src[0];
    cudaStream_t stream = stream_current(ctx);
    float scale, bias;
    std::memcpy(&scale, (const float *) dst->op_params + 0, sizeof(float));
    std::memcpy(&bias, (const float *) dst->op_params + 1, sizeof(float));
    const nabla_cuda_scale_args args = nabla_cuda_plan_scale(src0, dst, scale, bias);
    // The plan has already asserted F32 or BF16, so the launcher's F32 fallback gets F32 alone.
    nabla_cuda_scale_launcher(src0->type)(src0->data, dst->data, args, stream);
}
