/*
 * Hands f32 gradient rows and their i32 row indices to a kernel that writes dst, after a planner
 * has checked the node and sized the grid. The support answer asks the planner's conditions as a
 * plain test, so a node it accepts passes the assertions.
 */
#include "cuda-getrows-back.h"

#include "base/nabla-impl.h"

#include <algorithm>

nabla_cuda_get_rows_back_plan nabla_cuda_plan_get_rows_back(const nabla_tensor * dst) {
    const nabla_tensor * src0 = dst->src[0];
    const nabla_tensor * src1 = dst->src[1];
    const int64_t ne00 = src0->ne[0], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne10 = src1->ne[0], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int64_t ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    NABLA_ASSERT(src0->type == NABLA_TYPE_F32);
    NABLA_ASSERT(src1->type == NABLA_TYPE_I32);
    NABLA_ASSERT(dst->type == NABLA_TYPE_F32);
    NABLA_ASSERT(nabla_is_contiguous(src0));
    NABLA_ASSERT(nabla_is_contiguous(src1));
    NABLA_ASSERT(nabla_is_contiguous(dst));
    // the expressions as written are the assertions' messages
    // clang-format off
    NABLA_ASSERT(ne02*ne03 == 1);
    NABLA_ASSERT(ne12*ne13 == 1);
    NABLA_ASSERT(ne2*ne3 == 1);
    // clang-format on
    nabla_cuda_get_rows_back_plan p = {};
    p.ncols = ne00;
    p.nrows_grad = ne10;
    p.nrows_dst = ne1;
    // Columns are covered by blocks of 256 threads, rounded up: 1000 columns take (1000 + 255) /
    // 256 = 4. CUDA allows 65535 blocks in y, so a dst with more rows gets fewer blocks than rows,
    // and nrows_dst still carries the full count.
    p.grid = dim3((unsigned) ((ne00 + 255) / 256), (unsigned) std::min<int64_t>(ne1, 65535), 1);
    p.block = dim3(256, 1, 1);
    return p;
}

void nabla_cuda_op_get_rows_back(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    const nabla_cuda_get_rows_back_plan p = nabla_cuda_plan_get_rows_back(dst);
    get_rows_back_cuda((const float *) dst->src[0]->data, (const int32_t *) dst->src[1]->data, (float *) dst->data, p,
                       stream_current(ctx));
}

// A new assertion in the planner needs its term here too. The null tests come first because the
// later terms read through both pointers.
bool nabla_cuda_get_rows_back_supported(const nabla_tensor * node) {
    const nabla_tensor * grad = node->src[0];
    const nabla_tensor * rows = node->src[1];
    return grad != nullptr && rows != nullptr && grad->type == NABLA_TYPE_F32 && rows->type == NABLA_TYPE_I32 &&
           node->type == NABLA_TYPE_F32 && nabla_is_contiguous(grad) && nabla_is_contiguous(rows) &&
           nabla_is_contiguous(node) && grad->ne[2] * grad->ne[3] == 1 && rows->ne[2] * rows->ne[3] == 1 &&
           node->ne[2] * node->ne[3] == 1;
}
