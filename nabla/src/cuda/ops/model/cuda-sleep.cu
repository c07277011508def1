// The SLEEP kernel.
#include "cuda-sleep.h"

#if defined(NABLA_CUDA_EMU)
#include <chrono>
#endif

// The device's nanosecond timer (the host's steady clock on the emulator).
static __device__ __forceinline__ uint64_t global_timer_ns() {
#if defined(NABLA_CUDA_EMU)
    return (uint64_t) std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
#else
    uint64_t t;
    asm volatile("mov.u64 %0, %%globaltimer;" : "=l"(t));
    return t;
#endif
}

static __global__ void sleep_ns(const uint64_t ns) {
    const uint64_t start = global_timer_ns();
    while (!nabla_cuda_sleep_over(start, global_timer_ns(), ns)) {
    }
}

void sleep_ns_cuda(uint64_t ns, cudaStream_t stream) { sleep_ns<<<1, 1, 0, stream>>>(ns); }

const void * nabla_cuda_sleep_kernel() { return (const void *) sleep_ns; }
