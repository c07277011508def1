/*
 * Plans and queues four operations: depthwise 2D convolution, 2D and 1D transposed convolution,
 * and 1D column-to-image. Each planner reads shapes and op parameters from the destination node
 * and its sources, checks them, and sizes the grid from the number of output elements. Each op
 * function then hands that plan, the raw data pointers and the context's current stream to its
 * launcher. The support test at the end answers false for nodes that the planners would abort on,
 * so it has to be kept in step with their checks.
 */
#include "cuda-conv-dw-transpose.h"

#include "base/nabla-impl.h"

#include <climits>

nabla_cuda_conv2d_dw_plan nabla_cuda_plan_conv_2d_dw(const nabla_tensor * dst) {
    const nabla_tensor * kernel = dst->src[0];
    const nabla_tensor * input = dst->src[1];
    NABLA_ASSERT(kernel->type == NABLA_TYPE_F16 || kernel->type == NABLA_TYPE_F32);
    NABLA_ASSERT(input->type == NABLA_TYPE_F32 && dst->type == NABLA_TYPE_F32);
    nabla_cuda_conv2d_dw_plan plan = {};
    nabla_cuda_conv2d_dw_params & p = plan.p;
    // Extents are stored innermost first: ne[0] is width, ne[1] height, ne[2] channels and ne[3]
    // batch. The kernels take them as 32-bit ints.
    p.IW = (int) input->ne[0];
    p.IH = (int) input->ne[1];
    p.C = (int) input->ne[2];
    p.B = (int) input->ne[3];
    p.KW = (int) kernel->ne[0];
    p.KH = (int) kernel->ne[1];
    p.OW = (int) dst->ne[0];
    p.OH = (int) dst->ne[1];
    // The six parameters come as x, y pairs, so swapping two indices would exchange the axes
    // without any check noticing.
    p.ST_X = nabla_get_op_params_i32(dst, 0);
    p.ST_Y = nabla_get_op_params_i32(dst, 1);
    p.PD_X = nabla_get_op_params_i32(dst, 2);
    p.PD_Y = nabla_get_op_params_i32(dst, 3);
    p.DL_X = nabla_get_op_params_i32(dst, 4);
    p.DL_Y = nabla_get_op_params_i32(dst, 5);
    // The order matters for an input that passes both tests: it is planned as WHCN.
    if (nabla_is_contiguous(input)) {
        plan.layout = NABLA_CUDA_CONV_WHCN;
    } else if (nabla_is_contiguous_channels(input)) {
        plan.layout = NABLA_CUDA_CONV_CWHN;
    } else {
        NABLA_ABORT("Unsupported memory layout for conv_2d_dw");
    }
    plan.half_kernel = kernel->type == NABLA_TYPE_F16;
    // the kernels index in 32 bits: a larger output would wrap
    NABLA_ASSERT(nabla_nelements(dst) <= INT32_MAX);
    // The product is computed in int, so the element check has to stand before it. A batch of 4
    // with 32 channels and a 112 x 112 output gives 1605632 elements.
    plan.total = p.B * p.C * p.OH * p.OW;
    plan.grid = nabla_cuda_conv_grid(plan.total);
    return plan;
}

nabla_cuda_conv_transpose_2d_plan nabla_cuda_plan_conv_transpose_2d(const nabla_tensor * dst) {
    const nabla_tensor * kernel = dst->src[0];
    const nabla_tensor * input = dst->src[1];
    NABLA_ASSERT(kernel->type == NABLA_TYPE_F16 || kernel->type == NABLA_TYPE_F32);
    NABLA_ASSERT(input->type == NABLA_TYPE_F32 && dst->type == NABLA_TYPE_F32);
    const int64_t channels_in = input->ne[2];
    // One stride serves both axes.
    const int stride = nabla_get_op_params_i32(dst, 0);
    // The kernel keeps its output channels in ne[2] and its input channels in ne[3], so the
    // input's channel count must match the latter.
    NABLA_ASSERT(channels_in == kernel->ne[3]);
    NABLA_ASSERT(stride > 0);
    NABLA_ASSERT(nabla_is_contiguous(input));
    NABLA_ASSERT(nabla_is_contiguous(kernel));
    NABLA_ASSERT(nabla_is_contiguous(dst));
    nabla_cuda_conv_transpose_2d_plan plan = {};
    nabla_cuda_conv_transpose_2d_params & p = plan.p;
    p.IW = (int) input->ne[0];
    p.IH = (int) input->ne[1];
    p.Cin = (int) channels_in;
    p.B = (int) input->ne[3];
    p.KW = (int) kernel->ne[0];
    p.KH = (int) kernel->ne[1];
    p.Cout = (int) kernel->ne[2];
    p.OW = (int) dst->ne[0];
    p.OH = (int) dst->ne[1];
    p.stride = stride;
    // The kernel data is passed on as an untyped pointer; this flag tells the launcher whether it
    // holds f16 or f32.
    plan.half_kernel = kernel->type == NABLA_TYPE_F16;
    NABLA_ASSERT(nabla_nelements(dst) <= INT32_MAX);
    plan.total = p.Cout * p.B * p.OH * p.OW;
    plan.grid = nabla_cuda_conv_grid(plan.total);
    return plan;
}

nabla_cuda_conv_transpose_1d_plan nabla_cuda_plan_conv_transpose_1d(const nabla_tensor * dst) {
    const nabla_tensor * src0 = dst->src[0];
    const nabla_tensor * src1 = dst->src[1];
    NABLA_ASSERT(src0->type == NABLA_TYPE_F32);
    NABLA_ASSERT(dst->type == NABLA_TYPE_F32);
    NABLA_ASSERT(nabla_is_contiguous(src0));
    NABLA_ASSERT(nabla_is_contiguous(src1));
    nabla_cuda_conv_transpose_1d_plan plan = {};
    nabla_cuda_conv_transpose_1d_params & p = plan.p;
    // the node carries only the stride: padding 0 and dilation 1
    p.s0 = nabla_get_op_params_i32(dst, 0);
    p.p0 = 0;
    p.d0 = 1;
    NABLA_ASSERT(nabla_nelements(dst) <= INT32_MAX);
    p.output_size = (int) nabla_nelements(dst);
    // One row of field pointers per tensor and one column per dimension, so the loop below fills
    // all twelve extents. The row order must match that of the tensors in the array that follows.
    int * ext[3][4] = {{&p.src0_ne0, &p.src0_ne1, &p.src0_ne2, &p.src0_ne3},
                       {&p.src1_ne0, &p.src1_ne1, &p.src1_ne2, &p.src1_ne3},
                       {&p.dst_ne0, &p.dst_ne1, &p.dst_ne2, &p.dst_ne3}};
    const nabla_tensor * of[3] = {src0, src1, dst};
    for (int t = 0; t < 3; ++t) {
        for (int d = 0; d < 4; ++d) {
            *ext[t][d] = (int) of[t]->ne[d];
        }
    }
    plan.grid = nabla_cuda_conv_grid(p.output_size);
    return plan;
}

nabla_cuda_col2im_1d_plan nabla_cuda_plan_col2im_1d(const nabla_tensor * dst) {
    const nabla_tensor * src0 = dst->src[0];
    NABLA_ASSERT(nabla_is_contiguous(src0));
    nabla_cuda_col2im_1d_plan plan = {};
    nabla_cuda_col2im_1d_params & p = plan.p;
    p.s0 = nabla_get_op_params_i32(dst, 0);
    p.OC = nabla_get_op_params_i32(dst, 1);
    p.p0 = nabla_get_op_params_i32(dst, 2);
    p.K_OC = (int) src0->ne[0];
    // Each input column packs the kernel values of all output channels: a height of 512 with 2
    // channels gives K = 256. OC must not be 0 here; the support test accepts only positive
    // counts.
    p.K = p.K_OC / p.OC;
    p.T_in = (int) src0->ne[1];
    const int64_t T_out = dst->ne[0];
    // The output length is stored as a fast-division triple, while the plain value is still needed
    // for the total below.
    p.t_out = nabla_cuda_fastdiv_init((uint64_t) T_out);
    // T_out is 64-bit, so this product is checked at full width before it is narrowed to int.
    NABLA_ASSERT(T_out * p.OC <= INT32_MAX);
    p.total = (int) (T_out * p.OC);
    if (src0->type != NABLA_TYPE_F32 && src0->type != NABLA_TYPE_F16 && src0->type != NABLA_TYPE_BF16) {
        NABLA_ABORT("col2im_1d: unsupported type");
    }
    // Source and destination both reach the launcher as untyped pointers, so this field is what
    // tells it the element type.
    plan.type = src0->type;
    plan.grid = nabla_cuda_conv_grid(p.total);
    return plan;
}

void nabla_cuda_op_conv_2d_dw(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    const nabla_cuda_conv2d_dw_plan plan = nabla_cuda_plan_conv_2d_dw(dst);
    // The input, src[1], goes first and the kernel, src[0], second, the reverse of the node's
    // source order.
    conv2d_dw_cuda((const float *) dst->src[1]->data, dst->src[0]->data, (float *) dst->data, plan,
                   stream_current(ctx));
}

void nabla_cuda_op_conv_transpose_2d(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    const nabla_cuda_conv_transpose_2d_plan plan = nabla_cuda_plan_conv_transpose_2d(dst);
    conv_transpose_2d_cuda((const float *) dst->src[1]->data, dst->src[0]->data, (float *) dst->data, plan,
                           stream_current(ctx));
}

void nabla_cuda_op_conv_transpose_1d(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    const nabla_cuda_conv_transpose_1d_plan plan = nabla_cuda_plan_conv_transpose_1d(dst);
    // Unlike the 2D launchers, this one takes the sources in node order.
    conv_transpose_1d_cuda((const float *) dst->src[0]->data, (const float *) dst->src[1]->data, (float *) dst->data,
                           plan, stream_current(ctx));
}

void nabla_cuda_op_col2im_1d(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    const nabla_cuda_col2im_1d_plan plan = nabla_cuda_plan_col2im_1d(dst);
    col2im_1d_cuda(dst->src[0]->data, dst->data, plan, stream_current(ctx));
}

namespace {

// Reads the type without a null test, so callers have to check the pointer first.
bool f32_or_f16(const nabla_tensor * t) { return t->type == NABLA_TYPE_F32 || t->type == NABLA_TYPE_F16; }

// the kernels index outputs in 32 bits
bool int32_elements(const nabla_tensor * t) { return nabla_nelements(t) <= INT32_MAX; }

}   // namespace

// Returns an answer instead of aborting, and touches only the node's metadata, not its data.
bool nabla_cuda_conv_dw_transpose_supported(const nabla_tensor * node) {
    const nabla_tensor * src0 = node->src[0];
    const nabla_tensor * src1 = node->src[1];
    switch (node->op) {
        case NABLA_OP_CONV_2D_DW:
            // The null tests come first because the rest of the chain dereferences both sources.
            return src0 != nullptr && src1 != nullptr && f32_or_f16(src0) && src1->type == NABLA_TYPE_F32 &&
                   node->type == NABLA_TYPE_F32 && (nabla_is_contiguous(src1) || nabla_is_contiguous_channels(src1)) &&
                   int32_elements(node);
        case NABLA_OP_CONV_TRANSPOSE_2D:
            // Repeats the planner's conditions one by one: types, matching channels, positive
            // stride, contiguity of all three tensors and the 32-bit output limit.
            return src0 != nullptr && src1 != nullptr && f32_or_f16(src0) && src1->type == NABLA_TYPE_F32 &&
                   node->type == NABLA_TYPE_F32 && src1->ne[2] == src0->ne[3] && nabla_get_op_params_i32(node, 0) > 0 &&
                   nabla_is_contiguous(src0) && nabla_is_contiguous(src1) && nabla_is_contiguous(node) &&
                   int32_elements(node);
        case NABLA_OP_CONV_TRANSPOSE_1D:
            // the launcher reads both operands as f32
            return src0 != nullptr && src1 != nullptr && src0->type == NABLA_TYPE_F32 && src1->type == NABLA_TYPE_F32 &&
                   node->type == NABLA_TYPE_F32 && nabla_is_contiguous(src0) && nabla_is_contiguous(src1) &&
                   int32_elements(node);
        case NABLA_OP_COL2IM_1D: {
            if (src0 == nullptr) {
                return false;
            }
            // the planner divides the column height by the channel count
            const int32_t oc = nabla_get_op_params_i32(node, 1);
            // The node must have the source's type, since the plan records one type for both.
            const bool typed = (f32_or_f16(src0) || src0->type == NABLA_TYPE_BF16) && node->type == src0->type;
            // The count is known to be positive by the time the product is compared, and ne[0]
            // makes that product 64-bit, so a large output is rejected instead of wrapping.
            return typed && oc > 0 && nabla_is_contiguous(src0) && nabla_is_contiguous(node) &&
                   node->ne[0] * oc <= INT32_MAX;
        }
        default: return false;
    }
}
