/*
 * Runs the gradient of the row gather on the current stream: the planner checks the node and sizes
 * the grid, then the kernel launcher gets the raw data pointers. The support test asks the
 * planner's questions but returns false where the planner would assert.
 */
#include "cuda-getrows-back.h"

#include "base/nabla-impl.h"

void nabla_cuda_op_get_rows_back(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    const nabla_cuda_get_rows_back_plan p = nabla_cuda_plan_get_rows_back(dst);
    get_rows_back_cuda((const float *) dst->src[0]->data, (const int32_t *) dst->src[1]->data, (float *) dst->data, p,
                       stream_current(ctx));
}

// The null tests come first because the later terms dereference both sources. A check added to the
// planner belongs here too, or an accepted node would fail at launch.
bool nabla_cuda_get_rows_back_supported(const nabla_tensor * node) {
    const nabla_tensor * grad = node->src[0];
    const nabla_tensor * rows = node->src[1];
    return grad != nullptr && rows != nullptr && grad->type == NABLA_TYPE_F32 && rows->type == NABLA_TYPE_I32 &&
           node->type == NABLA_TYPE_F32 && nabla_is_contiguous(grad) && nabla_is_contiguous(rows) &&
           nabla_is_contiguous(node) && grad->ne[2] * grad->ne[3] == 1 && rows->ne[2] * rows->ne[3] == 1 &&
           node->ne[2] * node->ne[3] == 1;
}
