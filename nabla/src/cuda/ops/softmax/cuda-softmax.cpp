/*
 * Launches softmax and its gradient from graph nodes. The forward entry gathers parameters and
 * data pointers into a call record, plans it against the current device and dispatches on the
 * plan's path and the mask type. The gradient has a single kernel and needs no plan, only its type
 * and size checks.
 */
#include "cuda-softmax.h"

#include "cuda-softmax-kernels.h"

const void * nabla_cuda_soft_max_kernel_of(const nabla_cuda_soft_max_plan & plan, nabla_type mask_type) {
    if (plan.path == nabla_cuda_soft_max_path::parallel_cols) {
        // The mask type plays no part here, since the planner picks this path only without a mask.
        return nabla_cuda_soft_max_cols_kernel(plan.cols_per_thread);
    }
    return mask_type == NABLA_TYPE_F16 ? nabla_cuda_soft_max_row_kernel_f16(plan)
                                       : nabla_cuda_soft_max_row_kernel_f32(plan);
}

namespace {

void soft_max_f32_cuda(const nabla_cuda_soft_max_call & call, bool mask_f16, nabla_backend_cuda_context & ctx,
                       cudaStream_t stream) {
    const int id = nabla_cuda_get_device();
    // The plan depends on this device's shared memory limit and block count, so it must not be
    // reused for another device.
    const nabla_cuda_device_entry & dev = nabla_cuda_info().devices[id];
    const nabla_cuda_soft_max_plan plan =
        nabla_cuda_plan_soft_max(call.params, call.mask != nullptr, call.sinks != nullptr, dev);
    if (plan.path == nabla_cuda_soft_max_path::parallel_cols) {
        // One float per block: the plan's grid on this path is dev.nsm blocks.
        nabla_cuda_pool_alloc<float> tmp_maxs(pool_current(ctx), (size_t) dev.nsm);
        nabla_cuda_pool_alloc<float> tmp_sums(pool_current(ctx), (size_t) dev.nsm);
        nabla_cuda_soft_max_cols(call, plan, tmp_maxs.get(), tmp_sums.get(), stream);
        return;
    }
    if (mask_f16) {
        nabla_cuda_soft_max_rows_f16(call, plan, stream);
    } else {
        // Also taken without a mask, when call.mask is null.
        nabla_cuda_soft_max_rows_f32(call, plan, stream);
    }
}

}   // namespace

void nabla_cuda_op_soft_max(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    const nabla_tensor * src0 = dst->src[0];
    const nabla_tensor * src1 = dst->src[1];
    const nabla_tensor * src2 = dst->src[2];
    cudaStream_t stream = stream_current(ctx);
    const nabla_cuda_soft_max_params params = nabla_cuda_soft_max_params_of(dst);
    // Mask and sinks are optional sources, and null pointers tell the planner and the kernels that
    // they are absent.
    const nabla_cuda_soft_max_call call = {(const float *) src0->data, src1 ? src1->data : nullptr,
                                           src2 ? (const float *) src2->data : nullptr, (float *) dst->data, params};
    soft_max_f32_cuda(call, src1 != nullptr && src1->type == NABLA_TYPE_F16, ctx, stream);
}

void nabla_cuda_op_soft_max_back(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    const nabla_tensor * src0 = dst->src[0];
    const nabla_tensor * src1 = dst->src[1];
    const float scale = nabla_cuda_soft_max_back_scale_of(dst);
    // Must come before the launch, which narrows the row length to int.
    NABLA_ASSERT(nabla_cuda_soft_max_back_fits(dst));
    nabla_cuda_soft_max_back((const float *) src0->data, (const float *) src1->data, (float *) dst->data,
                             (int) src0->ne[0], nabla_nrows(src0), scale, stream_current(ctx));
}
