/*
 * Works out the region first, so that its checks stop a bad node before a copy is queued.
 */
#include "cuda-set.h"

#include "cuda-cpy.h"
#include "base/nabla-impl.h"

void nabla_cuda_op_set(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    nabla_tensor view = nabla_cuda_set_region(dst);
    const bool inplace = nabla_get_op_params_i32(dst, 4) != 0;
    if (!inplace) {
        nabla_cuda_cpy(ctx, dst->src[0], dst);
    }
    nabla_cuda_cpy(ctx, dst->src[1], &view);
}
