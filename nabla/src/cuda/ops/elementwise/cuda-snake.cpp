/*
 * Runs the snake activation as one kernel: the plan takes its sizes and type from x, and that type
 * picks the instance enqueued on the context's current stream.
 */
#include "cuda-snake.h"

void nabla_cuda_op_snake(nabla_backend_cuda_context & ctx, const nabla_tensor * x, const nabla_tensor * freq,
                         const nabla_tensor * gain, nabla_tensor * dst) {
    const nabla_cuda_snake_plan p = nabla_cuda_plan_snake(x);
    cudaStream_t stream = stream_current(ctx);
    const float * f = (const float *) freq->data;
    const float * g = (const float *) gain->data;
    switch (p.type) {
        case NABLA_TYPE_F32: snake_cuda<NABLA_TYPE_F32>(x->data, f, g, dst->data, p, stream); break;
        case NABLA_TYPE_F16: snake_cuda<NABLA_TYPE_F16>(x->data, f, g, dst->data, p, stream); break;
        // nabla_cuda_plan_snake aborts on other types, so only BF16 gets here.
        default: snake_cuda<NABLA_TYPE_BF16>(x->data, f, g, dst->data, p, stream); break;
    }
}
