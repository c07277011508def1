/*
 * Turns a rope node, alone or fused with its neighbours, into one kernel launch. A planner returns
 * a record that carries both the arguments and the launcher, and the record is then handed to its
 * own fn on the context's current stream.
 */
#include "cuda-rope.h"

#include "cuda-rope-plan.h"

void nabla_cuda_op_rope_impl(nabla_backend_cuda_context & ctx, nabla_tensor * dst, nabla_tensor * set_rows,
                             bool forward) {
    const nabla_cuda_rope_plan plan = nabla_cuda_plan_rope(dst, set_rows, forward);
    plan.fn(plan, stream_current(ctx));
}

void nabla_cuda_op_rope(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    nabla_cuda_op_rope_impl(ctx, dst, nullptr, true);
}

void nabla_cuda_op_rope_back(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    // Backward shares the forward path and differs only in this flag, so a change to the shared
    // implementation reaches both directions.
    nabla_cuda_op_rope_impl(ctx, dst, nullptr, false);
}

void nabla_cuda_op_rope_fused(nabla_backend_cuda_context & ctx, nabla_tensor * rope, nabla_tensor * set_rows) {
    nabla_cuda_op_rope_impl(ctx, rope, set_rows, true);
}

void nabla_cuda_op_fused_rms_norm_mul_rope(nabla_backend_cuda_context & ctx, nabla_tensor * rms_norm,
                                           nabla_tensor * mul, nabla_tensor * rope, nabla_tensor * set_rows) {
    const nabla_cuda_norm_rope_plan plan = nabla_cuda_plan_fused_rms_norm_mul_rope(rms_norm, mul, rope, set_rows);
    plan.fn(plan, stream_current(ctx));
}
