#pragma once
// The device's global nanosecond timer (the host's steady clock on the emulator).
#include <cstdint>
#if defined(NABLA_CUDA_EMU)
#include <chrono>
#endif

static __device__ __forceinline__ uint64_t nabla_cuda_global_timer_ns() {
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
