#pragma once
// The 8x8 matrix loads of 16-bit values from shared memory (plain and transposing) and the 8x8
// register transpose. Under the host emulator each is its warp collective (tests/cuda/emu/emu-mma.h).
#include <cuda_fp16.h>

#include <cstdint>

// Four 8x8 matrices of 16-bit values: lane l supplies the address of row l mod 8 of matrix
// l / 8 and receives word l mod 4 of row l / 4 of each matrix (of column l / 4 when transposing).
static __device__ __forceinline__ void nabla_cuda_ldmatrix_x4(uint32_t (&r)[4], const half * p, bool trans) {
#if defined(__CUDA_ARCH__) && !defined(NABLA_CUDA_EMU)
    const uint32_t a = (uint32_t) __cvta_generic_to_shared(p);
    if (trans) {
        asm volatile("ldmatrix.sync.aligned.m8n8.x4.trans.shared.b16 {%0, %1, %2, %3}, [%4];"
                     : "=r"(r[0]), "=r"(r[1]), "=r"(r[2]), "=r"(r[3])
                     : "r"(a));
    } else {
        asm volatile("ldmatrix.sync.aligned.m8n8.x4.shared.b16 {%0, %1, %2, %3}, [%4];"
                     : "=r"(r[0]), "=r"(r[1]), "=r"(r[2]), "=r"(r[3])
                     : "r"(a));
    }
#elif defined(NABLA_CUDA_EMU)
    nabla_emu::ldmatrix(r, 4, p, trans);
#else
    (void) r;
    (void) p;
    (void) trans;
#endif
}

// Two matrices; lanes 0..15 supply the addresses.
static __device__ __forceinline__ void nabla_cuda_ldmatrix_x2(uint32_t (&r)[2], const half * p) {
#if defined(__CUDA_ARCH__) && !defined(NABLA_CUDA_EMU)
    const uint32_t a = (uint32_t) __cvta_generic_to_shared(p);
    asm volatile("ldmatrix.sync.aligned.m8n8.x2.shared.b16 {%0, %1}, [%2];" : "=r"(r[0]), "=r"(r[1]) : "r"(a));
#elif defined(NABLA_CUDA_EMU)
    nabla_emu::ldmatrix(r, 2, p, false);
#else
    (void) r;
    (void) p;
#endif
}

// The transpose of an 8x8 matrix of 16-bit values held as one word per lane (row l / 4, word
// l mod 4): afterwards lane l holds word l mod 4 of column l / 4.
static __device__ __forceinline__ uint32_t nabla_cuda_movmatrix_trans(uint32_t x) {
#if defined(__CUDA_ARCH__) && !defined(NABLA_CUDA_EMU)
    uint32_t r;
    asm volatile("movmatrix.sync.aligned.m8n8.trans.b16 %0, %1;" : "=r"(r) : "r"(x));
    return r;
#elif defined(NABLA_CUDA_EMU)
    return nabla_emu::movmatrix_trans(x);
#else
    return x;
#endif
}
