/*
 * Plans and launches the timestep embedding. The planner checks the node and sizes the grid, and
 * the entry passes that plan with the raw data pointers to the launcher on the context's current
 * stream. The support test asks the planner's conditions without asserting, so a node it accepts
 * gets through the planner.
 */
#include "cuda-tsembd.h"

#include "base/nabla-impl.h"

#include <climits>

nabla_cuda_tsembd_plan nabla_cuda_plan_timestep_embedding(const nabla_tensor * dst) {
    const nabla_tensor * src0 = dst->src[0];
    NABLA_ASSERT(src0->type == NABLA_TYPE_F32);
    NABLA_ASSERT(dst->type == NABLA_TYPE_F32);
    nabla_cuda_tsembd_plan p = {};
    p.dim = nabla_get_op_params_i32(dst, 0);
    p.max_period = nabla_get_op_params_i32(dst, 1);
    const int dim = p.dim;
    NABLA_ASSERT(dim <= dst->ne[0]);
    const int64_t n = src0->ne[0];
    NABLA_ASSERT(n <= 65535);
    NABLA_ASSERT(dst->nb[1] <= INT32_MAX);
    p.nb1 = (int) dst->nb[1];
    // An odd dim needs one more thread for its trailing 0: dim 512 gives 256 and one block, dim
    // 513 gives 257 and two.
    const int half_up = (dim + 1) / 2;
    p.grid = dim3((unsigned) ((half_up + 255) / 256), (unsigned) n, 1);
    return p;
}

void nabla_cuda_op_timestep_embedding(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    const nabla_cuda_tsembd_plan p = nabla_cuda_plan_timestep_embedding(dst);
    timestep_embedding_f32_cuda((const float *) dst->src[0]->data, (float *) dst->data, p, stream_current(ctx));
}

bool nabla_cuda_timestep_embedding_supported(const nabla_tensor * node) {
    const nabla_tensor * src0 = node->src[0];
    return src0 != nullptr && src0->type == NABLA_TYPE_F32 && node->type == NABLA_TYPE_F32 &&
           nabla_get_op_params_i32(node, 0) <= node->ne[0] && src0->ne[0] <= 65535 && node->nb[1] <= INT32_MAX;
}
