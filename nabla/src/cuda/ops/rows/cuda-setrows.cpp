/*
 * Plans a SET_ROWS node and enqueues its launcher unless there is nothing to store.
 */
#include "cuda-setrows.h"

#include "cuda-setrows-plan.h"

void nabla_cuda_op_set_rows(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    const nabla_cuda_set_rows_plan plan = nabla_cuda_plan_set_rows(dst);
    if (plan.launch) {
        plan.fn(plan, stream_current(ctx));
    }
}
