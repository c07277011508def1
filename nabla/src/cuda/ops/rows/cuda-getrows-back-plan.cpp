// The row gather's gradient: its launch plan, host only.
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
    // The length of the index list sets how many gradient rows are scanned, so src0 must hold a
    // row for each index.
    p.nrows_grad = ne10;
    p.nrows_dst = ne1;
    // Blocks along x cover the columns, 256 threads each; surplus threads return at once. With
    // 1000 columns there are 4 blocks and 24 idle threads. Rows beyond 65535 are reached by
    // stepping: with 70000 rows, grid row 0 sums rows 0 and 65535.
    p.grid = dim3((unsigned) ((ne00 + 255) / 256), (unsigned) std::min<int64_t>(ne1, 65535), 1);
    p.block = dim3(256, 1, 1);
    return p;
}
