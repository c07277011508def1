/*
 * Plans the fused concatenation and store, then launches it on the context's current stream.
 */
#include "cuda-concat-store.h"

void nabla_cuda_op_concat_store(nabla_backend_cuda_context & ctx, const nabla_tensor * cat, int start, int count,
                                nabla_tensor * store) {
    concat_store_launch(nabla_cuda_plan_concat_store(cat, start, count, store), stream_current(ctx));
}
