/*
 * Runs each normalization in two steps: a host planner turns the graph nodes into a plan, then a
 * launcher enqueues that plan on the context's current stream. The RMS forms, plain or fused with
 * a scale, multiply or add, differ only in how they are planned and share one launch path, which
 * picks the kernel instance from the plan's variant. The remaining normalizations each call a
 * launcher of their own directly.
 */
#include "cuda-norm.h"

#include "cuda-norm-plan.h"

nabla_cuda_rows_launch_fn nabla_cuda_rms_norm_launcher(int variant) {
    // The variant number is the index, so the order here has to follow the NABLA_CUDA_RMS_*
    // values. A variant left off the end would get a null entry.
    static const nabla_cuda_rows_launch_fn launchers[NABLA_CUDA_RMS_VARIANTS] = {
        &nabla_cuda_rms_norm_launch<NABLA_CUDA_RMS_F32>,
        &nabla_cuda_rms_norm_launch<NABLA_CUDA_RMS_BF16>,
        &nabla_cuda_rms_norm_launch<NABLA_CUDA_RMS_F32_SCALE>,
        &nabla_cuda_rms_norm_launch<NABLA_CUDA_RMS_F32_MUL>,
        &nabla_cuda_rms_norm_launch<NABLA_CUDA_RMS_BF16_MUL>,
        &nabla_cuda_rms_norm_launch<NABLA_CUDA_RMS_F32_MUL_ADD_F32>,
        &nabla_cuda_rms_norm_launch<NABLA_CUDA_RMS_BF16_MUL_ADD_F32>,
        &nabla_cuda_rms_norm_launch<NABLA_CUDA_RMS_BF16_MUL_ADD_BF16>,
    };
    return variant >= 0 && variant < NABLA_CUDA_RMS_VARIANTS ? launchers[variant] : nullptr;
}

namespace {

// The planner must deliver a variant within the table: the launcher is called as soon as it is
// looked up, and the lookup gives null for a number out of range.
void rms_go(nabla_backend_cuda_context & ctx, const nabla_cuda_rows_plan & p) {
    nabla_cuda_rms_norm_launcher(p.variant)(p, stream_current(ctx));
}

}   // namespace

void nabla_cuda_op_norm(nabla_backend_cuda_context & ctx, nabla_tensor * norm, nabla_tensor * mul, nabla_tensor * add) {
    nabla_cuda_norm_launch(nabla_cuda_plan_norm(norm, mul, add), stream_current(ctx));
}

void nabla_cuda_op_rms_norm(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    rms_go(ctx, nabla_cuda_plan_rms_norm(dst));
}

void nabla_cuda_op_fused_norm_scale(nabla_backend_cuda_context & ctx, nabla_tensor * rms_norm, nabla_tensor * scale) {
    rms_go(ctx, nabla_cuda_plan_fused_norm_scale(rms_norm, scale));
}

void nabla_cuda_op_fused_rms_norm_mul(nabla_backend_cuda_context & ctx, nabla_tensor * rms_norm, nabla_tensor * mul) {
    rms_go(ctx, nabla_cuda_plan_fused_rms_norm_mul(rms_norm, mul, nullptr));
}

void nabla_cuda_op_fused_rms_norm_mul_add(nabla_backend_cuda_context & ctx, nabla_tensor * rms_norm, nabla_tensor * mul,
                                          nabla_tensor * add) {
    rms_go(ctx, nabla_cuda_plan_fused_rms_norm_mul(rms_norm, mul, add));
}

void nabla_cuda_op_rms_norm_back(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    nabla_cuda_rms_norm_back_launch(nabla_cuda_plan_rms_norm_back(dst), stream_current(ctx));
}

void nabla_cuda_op_group_norm(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    nabla_cuda_group_norm_launch(nabla_cuda_plan_group_norm(dst), stream_current(ctx));
}

void nabla_cuda_op_l2_norm(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    nabla_cuda_l2_norm_launch(nabla_cuda_plan_l2_norm(dst), stream_current(ctx));
}
