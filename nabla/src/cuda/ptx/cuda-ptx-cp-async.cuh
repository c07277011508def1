#pragma once
// The 16-byte asynchronous copies from global to shared memory of 8.0 and their wait. Under the
// host emulator the copy happens at the wait (tests/cuda/emu/emu-mma.h).
#include <cstdint>

// A 16-byte copy from global to shared memory that does not wait (8.0 and newer; a plain copy
// before), with an L2 prefetch of prefetch bytes (0, 64, 128 or 256).
template <int prefetch> static __device__ __forceinline__ void nabla_cuda_cp_async_16(void * smem, const void * gmem) {
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 800 && !defined(NABLA_CUDA_EMU)
    const uint32_t a = (uint32_t) __cvta_generic_to_shared(smem);
    if constexpr (prefetch == 256) {
        asm volatile("cp.async.cg.shared.global.L2::256B [%0], [%1], 16;" : : "r"(a), "l"(gmem));
    } else if constexpr (prefetch == 128) {
        asm volatile("cp.async.cg.shared.global.L2::128B [%0], [%1], 16;" : : "r"(a), "l"(gmem));
    } else if constexpr (prefetch == 64) {
        asm volatile("cp.async.cg.shared.global.L2::64B [%0], [%1], 16;" : : "r"(a), "l"(gmem));
    } else {
        asm volatile("cp.async.cg.shared.global [%0], [%1], 16;" : : "r"(a), "l"(gmem));
    }
#elif defined(NABLA_CUDA_EMU)
    nabla_emu::cp_async(smem, gmem, 16);   // the copy happens at the wait, as the device's may
#else
    *(uint4 *) smem = *(const uint4 *) gmem;
#endif
}

// Waits for every asynchronous copy this thread issued.
static __device__ __forceinline__ void nabla_cuda_cp_async_wait_all() {
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 800 && !defined(NABLA_CUDA_EMU)
    asm volatile("cp.async.wait_all;" : :);
#elif defined(NABLA_CUDA_EMU)
    nabla_emu::cp_async_wait_all();
#endif
}
