// The SLEEP kernel.
#include "ptx/cuda-ptx-timer.cuh"
#include "cuda-sleep.h"

static __global__ void sleep_ns(const uint64_t ns) {
    const uint64_t start = nabla_cuda_global_timer_ns();
    while (!nabla_cuda_sleep_over(start, nabla_cuda_global_timer_ns(), ns)) {
    }
}

void sleep_ns_cuda(uint64_t ns, cudaStream_t stream) { sleep_ns<<<1, 1, 0, stream>>>(ns); }

const void * nabla_cuda_sleep_kernel() { return (const void *) sleep_ns; }
