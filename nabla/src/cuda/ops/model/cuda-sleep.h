#pragma once
// The CUDA backend's SLEEP: one GPU thread spins on the device's nanosecond timer, so the stream
// starts nothing after it until the node's duration (slot 0, microseconds) has passed.
#include "base/nabla-host-device.h"
#include "core/cuda-context.h"
#include "nabla.h"

#include <cuda_runtime_api.h>

#include <stdint.h>

// The kernel's argument: slot 0 times 1000 nanoseconds. A negative duration waits for nothing
// (as an unsigned count it would hold the stream for centuries).
uint64_t nabla_cuda_sleep_duration_ns(const nabla_tensor * dst);

// Whether the wait that read the timer at start is over at now; the unsigned difference stays
// right across a wrap of the timer.
NABLA_HOST_DEVICE inline bool nabla_cuda_sleep_over(uint64_t start, uint64_t now, uint64_t ns) {
    return now - start >= ns;
}

// The launcher (sleep.cu): one block of one thread, the ordinary launch.
void sleep_ns_cuda(uint64_t ns, cudaStream_t stream);
const void * nabla_cuda_sleep_kernel();

void nabla_cuda_op_sleep(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
