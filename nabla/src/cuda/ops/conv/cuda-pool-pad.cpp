/*
 * Turns pooling and padding nodes into CUDA launches. A planner reads the node's op params and
 * tensor shapes into a plan holding kernel parameters and a block grid, and the matching op
 * function hands that plan, the data pointers and the context's current stream to a launcher. The
 * support check mirrors the planners' assertions without aborting, so it has to accept a node
 * before its op function runs.
 */
#include "cuda-pool-pad.h"

#include "base/nabla-impl.h"

#include <algorithm>
#include <climits>

nabla_cuda_pool2d_plan nabla_cuda_plan_pool_2d(const nabla_tensor * dst) {
    const nabla_tensor * src0 = dst->src[0];
    NABLA_ASSERT(src0->type == NABLA_TYPE_F32);
    NABLA_ASSERT(dst->type == NABLA_TYPE_F32);
    nabla_cuda_pool2d_plan plan = {};
    nabla_cuda_pool2d_params & p = plan.p;
    p.kind = nabla_get_op_params_i32(dst, 0);
    p.kw = nabla_get_op_params_i32(dst, 1);
    p.kh = nabla_get_op_params_i32(dst, 2);
    p.sw = nabla_get_op_params_i32(dst, 3);
    p.sh = nabla_get_op_params_i32(dst, 4);
    p.pw = nabla_get_op_params_i32(dst, 5);
    p.ph = nabla_get_op_params_i32(dst, 6);
    p.IW = (int) src0->ne[0];
    p.IH = (int) src0->ne[1];
    p.OW = (int) dst->ne[0];
    p.OH = (int) dst->ne[1];
    // Outputs are numbered across all planes, so one index g below E yields plane, row and column
    // by division in nabla_cuda_pool2d_window_of.
    p.E = (int) (dst->ne[2] * dst->ne[3] * p.OH * p.OW);
    // The unclipped window size decides: 6 x 6 = 36 takes the warp kernel, 5 x 6 = 30 the
    // per-thread one. For E = 1000 that means 125 blocks or 4.
    plan.warp = p.kw * p.kh >= 32;
    plan.block = dim3(256, 1, 1);
    // eight warps per block, one output per warp
    plan.grid = dim3((unsigned) (plan.warp ? (p.E + 7) / 8 : (p.E + 255) / 256), 1, 1);
    return plan;
}

nabla_cuda_pool1d_plan nabla_cuda_plan_pool_1d(const nabla_tensor * dst, int nsm) {
    const nabla_tensor * src0 = dst->src[0];
    NABLA_ASSERT(src0->type == NABLA_TYPE_F32);
    NABLA_ASSERT(dst->type == NABLA_TYPE_F32);
    nabla_cuda_pool1d_plan plan = {};
    nabla_cuda_pool1d_params & p = plan.p;
    p.kind = nabla_get_op_params_i32(dst, 0);
    p.k0 = nabla_get_op_params_i32(dst, 1);
    p.s0 = nabla_get_op_params_i32(dst, 2);
    p.p0 = nabla_get_op_params_i32(dst, 3);
    p.IW = (int) src0->ne[0];
    p.OW = (int) dst->ne[0];
    plan.rows = (int) nabla_nrows(src0);
    p.total = p.OW * plan.rows;
    // The row kernel folds a whole row without looking at window bounds, so the single window must
    // start at 0 and span exactly IW elements; the stride then has no effect. Its fold is written
    // for kinds 0 and 1, so other kinds stay on the per-element path.
    plan.row = p.OW == 1 && p.p0 == 0 && p.k0 == p.IW && p.IW >= 256 && (p.kind == 0 || p.kind == 1);
    if (plan.row) {
        // whole blocks per row when there are few rows per multiprocessor
        const int per_sm = nsm > 0 ? plan.rows / nsm : 0;
        // With 80 multiprocessors, 100 rows give per_sm = 1 and 512 threads; 160 rows give 2,
        // hence 32 threads below 1024 elements and 128 from there on. An nsm of 0 avoids the
        // division and also picks 512.
        const unsigned threads = per_sm < 2 ? 512 : p.IW < 1024 ? 32 : 128;
        plan.grid = dim3((unsigned) plan.rows, 1, 1);
        plan.block = dim3(threads, 1, 1);
    } else {
        plan.grid = dim3((unsigned) ((p.total + 255) / 256), 1, 1);
        plan.block = dim3(256, 1, 1);
    }
    return plan;
}

nabla_cuda_pad_plan nabla_cuda_plan_pad(const nabla_tensor * dst) {
    const nabla_tensor * src0 = dst->src[0];
    nabla_cuda_pad_plan plan = {};
    nabla_cuda_pad_params & p = plan.p;
    // Byte strides become element strides because nabla_cuda_pad_source indexes a float pointer;
    // the source therefore need not be contiguous.
    p.s00 = src0->nb[0] / sizeof(float);
    p.s01 = src0->nb[1] / sizeof(float);
    p.s02 = src0->nb[2] / sizeof(float);
    p.s03 = src0->nb[3] / sizeof(float);
    NABLA_ASSERT(src0->type == NABLA_TYPE_F32);
    NABLA_ASSERT(dst->type == NABLA_TYPE_F32);
    // The order must match the op params: leading then trailing pad, dimension 0 first.
    int * lr[8] = {&p.lp0, &p.rp0, &p.lp1, &p.rp1, &p.lp2, &p.rp2, &p.lp3, &p.rp3};
    for (int k = 0; k < 8; ++k) {
        *lr[k] = nabla_get_op_params_i32(dst, k);
    }
    p.circular = nabla_get_op_params_i32(dst, 8) != 0;
    if (p.circular) {
        // wrapping needs a source element in every dimension
        NABLA_ASSERT(nabla_nelements(src0) > 0);
    }
    p.ne0 = (int) dst->ne[0];
    p.ne1 = (int) dst->ne[1];
    p.ne2 = (int) dst->ne[2];
    p.ne3 = (int) dst->ne[3];
    // CUDA limits grid y and z to 65535, so nabla_cuda_pad_thread strides by the grid size to
    // reach the rest: with ne1 = 70000, block row 0 writes rows 0 and 65535.
    plan.grid = dim3((unsigned) ((p.ne0 + 255) / 256), (unsigned) std::min(p.ne1, 65535),
                     (unsigned) std::min(p.ne2 * p.ne3, 65535));
    return plan;
}

void nabla_cuda_op_pool_2d(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    const nabla_cuda_pool2d_plan plan = nabla_cuda_plan_pool_2d(dst);
    pool2d_cuda((const float *) dst->src[0]->data, (float *) dst->data, plan, stream_current(ctx));
}

void nabla_cuda_op_pool_1d(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    const nabla_cuda_pool1d_plan plan = nabla_cuda_plan_pool_1d(dst, nabla_cuda_info().devices[ctx.device].nsm);
    pool1d_cuda((const float *) dst->src[0]->data, (float *) dst->data, plan, stream_current(ctx));
}

void nabla_cuda_op_pad(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    const nabla_cuda_pad_plan plan = nabla_cuda_plan_pad(dst);
    pad_f32_cuda((const float *) dst->src[0]->data, (float *) dst->data, plan, stream_current(ctx));
}

bool nabla_cuda_pool_pad_supported(const nabla_tensor * node) {
    const nabla_tensor * src0 = node->src[0];
    if (src0 == nullptr || src0->type != NABLA_TYPE_F32 || node->type != NABLA_TYPE_F32) {
        return false;
    }
    switch (node->op) {
        // The pooling threads compute source offsets from IW and IH alone, never from strides,
        // hence the contiguity requirement.
        case NABLA_OP_POOL_2D:
        case NABLA_OP_POOL_1D: return nabla_is_contiguous(src0) && nabla_nelements(node) <= INT32_MAX;
        // the plan holds the destination's extents as 32-bit values, and its grid counts blocks of
        // 256 along the row
        case NABLA_OP_PAD:
            // Leaving 255 spare keeps the planner's ne0 + 255 within int when it rounds up to
            // blocks.
            return (nabla_get_op_params_i32(node, 8) == 0 || nabla_nelements(src0) > 0) &&
                   node->ne[0] <= INT32_MAX - 255 && node->ne[1] <= INT32_MAX && node->ne[2] <= INT32_MAX &&
                   node->ne[3] <= INT32_MAX;
        default: return false;
    }
}
