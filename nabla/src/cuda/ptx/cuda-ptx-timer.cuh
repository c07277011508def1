#pragma once
// The device's global nanosecond timer.
#include <cstdint>

static __device__ __forceinline__ uint64_t nabla_cuda_global_timer_ns() {
    uint64_t t;
    asm volatile("mov.u64 %0, %%globaltimer;" : "=l"(t));
    return t;
}
