/*
 * Chooses how a Walsh-Hadamard product runs and enqueues it. The node test screens the MUL_MAT,
 * the entry checks layout again and branches on the source type, and fwht_rows builds the plan and
 * calls the launcher for that type and length. False from the entry means nothing was enqueued and
 * the product is still to be computed; true means the work is on the stream, not that it has
 * finished.
 */
#include "cuda-fwht.h"

#include "base/nabla-impl.h"

#include <cmath>

nabla_cuda_fwht_plan nabla_cuda_plan_fwht(int n, int64_t nrows) {
    nabla_cuda_fwht_plan p = {};
    p.kernel = nabla_cuda_fwht_kernel::none;
    p.n = n;
    p.nrows = nrows;
    p.scale = 1.0f / sqrtf((float) n);
    p.grid = dim3(0, 0, 0);   // no launch unless a kernel is chosen
    p.block = dim3(0, 0, 0);
    int64_t rows_per_block = 1;
    switch (n) {
        case 64:
        case 128:
        case 256:
        case 512:
            p.kernel = nabla_cuda_fwht_kernel::warp;
            p.block = dim3(nabla_cuda_fwht_warp_size, 4, 1);
            rows_per_block = 4;
            break;
        case 1024:
        case 2048:
        case 4096:
        case 8192:
            p.kernel = nabla_cuda_fwht_kernel::block;
            p.block = dim3(nabla_cuda_fwht_block_threads, 1, 1);
            break;
        // Any other length leaves kernel none and an empty grid, which fwht_rows turns into false.
        default: return p;
    }
    // Rounded up so that a partly filled last block still runs: 10 rows at four per block give 3
    // blocks.
    const int64_t blocks = nrows > 0 ? (nrows + rows_per_block - 1) / rows_per_block : 0;
    if (blocks < 1 || blocks > INT32_MAX) {   // nothing to do, or beyond the grid's x limit
        p.kernel = nabla_cuda_fwht_kernel::none;
        p.block = dim3(0, 0, 0);
        return p;
    }
    p.grid = dim3((unsigned) blocks, 1, 1);
    return p;
}

// True here does not promise a transform: a row length without a kernel still makes
// nabla_cuda_mul_mat_fwht return false.
bool nabla_cuda_mul_mat_fwht_applies(const nabla_tensor * dst) {
    const nabla_tensor * src0 = dst->src[0];
    const nabla_tensor * src1 = dst->src[1];
    return dst->op == NABLA_OP_MUL_MAT && dst->op_params[1] == 1 && src0 != nullptr && src1 != nullptr &&
           src0->type == NABLA_TYPE_F32 && dst->type == NABLA_TYPE_F32 &&
           (src1->type == NABLA_TYPE_F32 || src1->type == NABLA_TYPE_F16) && nabla_is_contiguous(src1) &&
           nabla_is_contiguous(dst) && nabla_are_same_shape(src1, dst);
}

namespace {

bool fwht_rows(nabla_backend_cuda_context & ctx, const nabla_tensor * src, nabla_tensor * dst) {
    const nabla_cuda_fwht_plan plan = nabla_cuda_plan_fwht((int) src->ne[0], nabla_nrows(src));
    // Tested before the launcher is looked up, since that lookup gives null for lengths without an
    // instance.
    if (plan.kernel == nabla_cuda_fwht_kernel::none) {
        return false;
    }
    nabla_cuda_fwht_launcher(src->type, plan.n)(src->data, (float *) dst->data, plan, stream_current(ctx));
    return true;
}

}   // namespace

bool nabla_cuda_fwht_f32(nabla_backend_cuda_context & ctx, const nabla_tensor * src, nabla_tensor * dst) {
    NABLA_ASSERT(src->type == NABLA_TYPE_F32);
    return fwht_rows(ctx, src, dst);
}

bool nabla_cuda_fwht_f16(nabla_backend_cuda_context & ctx, const nabla_tensor * src, nabla_tensor * dst) {
    NABLA_ASSERT(src->type == NABLA_TYPE_F16);
    return fwht_rows(ctx, src, dst);
}

bool nabla_cuda_mul_mat_fwht(nabla_backend_cuda_context & ctx, const nabla_tensor * src, nabla_tensor * dst) {
    NABLA_ASSERT(nabla_are_same_shape(src, dst));
    if (!nabla_is_contiguous(src) || !nabla_is_contiguous(dst) || dst->type != NABLA_TYPE_F32) {
        return false;
    }
    switch (src->type) {
        case NABLA_TYPE_F32: return nabla_cuda_fwht_f32(ctx, src, dst);
        case NABLA_TYPE_F16: return nabla_cuda_fwht_f16(ctx, src, dst);
        default: return false;
    }
}
