// The SLEEP kernel.
#include "cuda-sleep.h"

static __device__ __forceinline__ uint64_t global_timer_ns() {
    uint64_t t;
    asm volatile("mov.u64 %0, %%globaltimer;" : "=l"(t));
    return t;
}

static __global__ void sleep_ns(const uint64_t ns) {
    const uint64_t start = global_timer_ns();
    while (!nabla_cuda_sleep_over(start, global_timer_ns(), ns)) {
    }
}

void sleep_ns_cuda(uint64_t ns, cudaStream_t stream) { sleep_ns<<<1, 1, 0, stream>>>(ns); }

const void * nabla_cuda_sleep_kernel() { return (const void *) sleep_ns; }
