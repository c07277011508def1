/*
 * Queues a timed wait on the current stream, its length taken from the node.
 */
#include "cuda-sleep.h"

#include "base/nabla-impl.h"
#include "core/cuda-error.h"

uint64_t nabla_cuda_sleep_duration_ns(const nabla_tensor * dst) {
    const int32_t us = nabla_get_op_params_i32(dst, 0);
    // Widened before multiplying: 5000000 microseconds become 5000000000, beyond 32 bits.
    return us > 0 ? (uint64_t) us * 1000u : 0u;
}

void nabla_cuda_op_sleep(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    sleep_ns_cuda(nabla_cuda_sleep_duration_ns(dst), stream_current(ctx));
    CUDA_CHECK(cudaGetLastError());
}
