/*
 * Turns an im2col node's shapes, byte strides and op parameters into a launch plan, then hands the
 * plan and the raw data pointers to the CUDA launchers on the context's current stream. The
 * support check answers for a node without asserting, while the planners assert the tensor types
 * again but take the channel count as given. Of the kernel tensor only the extents are read, since
 * unfolding needs no weights.
 */
#include "cuda-im2col.h"

#include "base/nabla-impl.h"

#include <algorithm>

nabla_cuda_im2col_plan nabla_cuda_plan_im2col(const nabla_tensor * dst) {
    const nabla_tensor * kernel = dst->src[0];
    const nabla_tensor * src1 = dst->src[1];
    NABLA_ASSERT(src1->type == NABLA_TYPE_F32);
    NABLA_ASSERT(dst->type == NABLA_TYPE_F16 || dst->type == NABLA_TYPE_F32);
    nabla_cuda_im2col_plan plan = {};
    nabla_cuda_im2col_params & p = plan.p;
    p.s0 = nabla_get_op_params_i32(dst, 0);
    p.s1 = nabla_get_op_params_i32(dst, 1);
    p.p0 = nabla_get_op_params_i32(dst, 2);
    p.p1 = nabla_get_op_params_i32(dst, 3);
    p.d0 = nabla_get_op_params_i32(dst, 4);
    p.d1 = nabla_get_op_params_i32(dst, 5);
    // Slot 6 picks the layout: 1 means width, height, channels, batch; anything else means width,
    // channels, batch, with the height extents set to 1.
    const bool is_2D = nabla_get_op_params_i32(dst, 6) == 1;
    p.IW = src1->ne[0];
    p.OW = dst->ne[1];
    p.KW = kernel->ne[0];
    if (is_2D) {
        p.IH = src1->ne[1];
        p.IC = src1->ne[2];
        p.N = src1->ne[3];
        p.OH = dst->ne[2];
        p.KH = kernel->ne[1];
        // Converted from bytes to float elements, because the thread indexes input directly. Rows
        // get no stride of their own: the thread steps by IW, which relies on the contiguous image
        // the support check demands.
        p.channel_stride = (int64_t) (src1->nb[2] / 4);
        p.batch_stride = (int64_t) (src1->nb[3] / 4);
    } else {
        // With oh and ky both 0 the thread computes y = -p1, so p1 has to be 0 here; another value
        // puts each tap outside the single row and yields zeros.
        p.IH = p.OH = p.KH = 1;
        p.IC = src1->ne[1];
        p.N = src1->ne[2];
        p.channel_stride = (int64_t) (src1->nb[1] / 4);
        p.batch_stride = (int64_t) (src1->nb[2] / 4);
    }
    p.N_OH = p.N * p.OH;
    p.KH_KW = p.KH * p.KW;
    p.K = p.IC * p.KH_KW;
    plan.half_dst = dst->type == NABLA_TYPE_F16;
    // K has no grid axis; each thread strides along the row by the block size. With K = 600 and
    // 256 threads, thread 87 writes columns 87, 343 and 599.
    plan.block = dim3((unsigned) std::min<int64_t>(p.K, 256), 1, 1);
    // Clamping loses no positions, as the thread loops on in steps of the same limit: for OW =
    // 70,000, block 0 writes positions 0 and 65,535.
    plan.grid = dim3((unsigned) std::min<int64_t>(p.OW, NABLA_CUDA_IM2COL_GRID_MAX),
                     (unsigned) std::min<int64_t>(p.N_OH, NABLA_CUDA_IM2COL_GRID_MAX), 1);
    return plan;
}

nabla_cuda_im2col_3d_plan nabla_cuda_plan_im2col_3d(const nabla_tensor * dst) {
    const nabla_tensor * kernel = dst->src[0];
    const nabla_tensor * src1 = dst->src[1];
    NABLA_ASSERT(src1->type == NABLA_TYPE_F32);
    NABLA_ASSERT(dst->type == NABLA_TYPE_F16 || dst->type == NABLA_TYPE_F32);
    nabla_cuda_im2col_3d_plan plan = {};
    nabla_cuda_im2col_3d_params & p = plan.p;
    p.s0 = nabla_get_op_params_i32(dst, 0);
    p.s1 = nabla_get_op_params_i32(dst, 1);
    p.s2 = nabla_get_op_params_i32(dst, 2);
    p.p0 = nabla_get_op_params_i32(dst, 3);
    p.p1 = nabla_get_op_params_i32(dst, 4);
    p.p2 = nabla_get_op_params_i32(dst, 5);
    p.d0 = nabla_get_op_params_i32(dst, 6);
    p.d1 = nabla_get_op_params_i32(dst, 7);
    p.d2 = nabla_get_op_params_i32(dst, 8);
    p.IC = nabla_get_op_params_i32(dst, 9);
    // Dimension 3 of the image holds batch times channels: 12 with IC = 3 gives N = 4. N divides
    // the destination's dimension 3 below to recover OD, so it must not be 0.
    p.N = src1->ne[3] / p.IC;
    p.ID = src1->ne[2];
    p.IH = src1->ne[1];
    p.IW = src1->ne[0];
    p.OC = kernel->ne[3] / p.IC;
    p.KD = kernel->ne[2];
    p.KH = kernel->ne[1];
    p.KW = kernel->ne[0];
    p.OD = dst->ne[3] / p.N;
    p.OH = dst->ne[2];
    p.OW = dst->ne[1];
    p.OH_OW = p.OH * p.OW;
    p.KD_KH_KW = p.KD * p.KH * p.KW;
    p.ID_IH_IW = p.ID * p.IH * p.IW;
    p.KH_KW = p.KH * p.KW;
    p.IH_IW = p.IH * p.IW;
    p.IC_ID_IH_IW = p.IC * p.ID_IH_IW;
    p.K = p.IC * p.KD_KH_KW;
    p.OW_KD_KH_KW = p.OW * p.KD_KH_KW;
    p.OD_OH_OW_K = p.OD * p.OH * p.OW * p.K;
    p.OH_OW_K = p.OH * p.OW * p.K;
    p.OW_K = p.OW * p.K;
    p.N_OD_OH = p.N * p.OD * p.OH;
    p.OD_OH = p.OD * p.OH;
    const size_t es = sizeof(float);
    // All four strides are kept, so the thread does not assume packed rows as the two-dimensional
    // one does. stride_q steps over n * IC + c.
    p.stride_q = (int64_t) (src1->nb[3] / es);
    p.stride_z = (int64_t) (src1->nb[2] / es);
    p.stride_y = (int64_t) (src1->nb[1] / es);
    p.stride_x = (int64_t) (src1->nb[0] / es);
    plan.half_dst = dst->type == NABLA_TYPE_F16;
    plan.block = dim3((unsigned) std::min<int64_t>(p.K, 256), 1, 1);
    // Here the columns do spread over grid x: K = 600 gives 3 blocks of 256, and the 168 threads
    // past the end return at once.
    plan.grid = dim3((unsigned) ((p.K + 255) / 256), (unsigned) std::min<int64_t>(p.OW, NABLA_CUDA_IM2COL_GRID_MAX),
                     (unsigned) std::min<int64_t>(p.N_OD_OH, NABLA_CUDA_IM2COL_GRID_MAX));
    return plan;
}

void nabla_cuda_op_im2col(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    const nabla_cuda_im2col_plan plan = nabla_cuda_plan_im2col(dst);
    im2col_cuda((const float *) dst->src[1]->data, dst->data, plan, stream_current(ctx));
}

void nabla_cuda_op_im2col_3d(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    const nabla_cuda_im2col_3d_plan plan = nabla_cuda_plan_im2col_3d(dst);
    im2col_3d_cuda((const float *) dst->src[1]->data, dst->data, plan, stream_current(ctx));
}

bool nabla_cuda_im2col_supported(const nabla_tensor * node) {
    const nabla_tensor * kernel = node->src[0];
    const nabla_tensor * image = node->src[1];
    if (kernel == nullptr || image == nullptr || image->type != NABLA_TYPE_F32 ||
        (node->type != NABLA_TYPE_F32 && node->type != NABLA_TYPE_F16) || !nabla_is_contiguous(kernel) ||
        !nabla_is_contiguous(image)) {
        return false;
    }
    if (node->op == NABLA_OP_IM2COL) {
        return true;
    }
    if (node->op != NABLA_OP_IM2COL_3D) {
        return false;
    }
    // the planner divides the batch, the output channels and the output depth by these
    const int32_t channels = nabla_get_op_params_i32(node, 9);
    // The order matters: the sign test guards the modulo against 0, and the size test keeps N at 1
    // or more, since an extent of 0 would pass the modulo alone.
    return channels > 0 && image->ne[3] >= channels && image->ne[3] % channels == 0;
}
