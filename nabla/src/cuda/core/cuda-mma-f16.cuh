#pragma once
// The f16 tensor-core instructions the kernels share: 8x8 matrix loads from shared memory (plain
// and transposing), the 8x8 register transpose, the m16n8k16 products with f32 or f16
// accumulators (on 7.5 as two m16n8k8 products over the low and the high half of k) and the
// 16-byte asynchronous copies of 8.0. Fragment layouts (lane l, g = l / 4, t = l mod 4):
//   A 16x16 row-major, 4 registers of half2: rows g, g + 8, g, g + 8; k 2t (+8 in registers 2, 3)
//   B 16x8 col-major, 2 registers of half2: k 2t (+8 in register 1), column g
//   C 16x8, 4 floats: rows g (registers 0, 1) and g + 8 (2, 3), columns 2t and 2t + 1;
//           as f16, 2 half2: row g (register 0) and g + 8 (1), columns 2t, 2t + 1.
#include <cuda_fp16.h>

#include <cstdint>

// Four 8x8 matrices of 16-bit values: lane l supplies the address of row l mod 8 of matrix
// l / 8 and receives word l mod 4 of row l / 4 of each matrix (of column l / 4 when transposing).
static __device__ __forceinline__ void nabla_cuda_ldmatrix_x4(uint32_t (&r)[4], const half * p, bool trans) {
#if !defined(NABLA_CUDA_EMU) && defined(__CUDA_ARCH__)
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
#if !defined(NABLA_CUDA_EMU) && defined(__CUDA_ARCH__)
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
#if !defined(NABLA_CUDA_EMU) && defined(__CUDA_ARCH__)
    uint32_t r;
    asm volatile("movmatrix.sync.aligned.m8n8.trans.b16 %0, %1;" : "=r"(r) : "r"(x));
    return r;
#elif defined(NABLA_CUDA_EMU)
    return nabla_emu::movmatrix_trans(x);
#else
    return x;
#endif
}

// d += a (16 x 16, row) * b (16 x 8, col), f16 inputs and f32 accumulators.
static __device__ __forceinline__ void nabla_cuda_mma_f16_f32(float (&d)[4], const uint32_t (&a)[4], uint32_t b0,
                                                              uint32_t b1) {
#if !defined(NABLA_CUDA_EMU) && defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 800
    asm volatile("mma.sync.aligned.m16n8k16.row.col.f32.f16.f16.f32 {%0, %1, %2, %3}, {%4, %5, %6, %7}, {%8, %9}, "
                 "{%0, %1, %2, %3};"
                 : "+f"(d[0]), "+f"(d[1]), "+f"(d[2]), "+f"(d[3])
                 : "r"(a[0]), "r"(a[1]), "r"(a[2]), "r"(a[3]), "r"(b0), "r"(b1));
#elif !defined(NABLA_CUDA_EMU) && defined(__CUDA_ARCH__)
    asm volatile("mma.sync.aligned.m16n8k8.row.col.f32.f16.f16.f32 {%0, %1, %2, %3}, {%4, %5}, {%6}, "
                 "{%0, %1, %2, %3};"
                 : "+f"(d[0]), "+f"(d[1]), "+f"(d[2]), "+f"(d[3])
                 : "r"(a[0]), "r"(a[1]), "r"(b0));
    asm volatile("mma.sync.aligned.m16n8k8.row.col.f32.f16.f16.f32 {%0, %1, %2, %3}, {%4, %5}, {%6}, "
                 "{%0, %1, %2, %3};"
                 : "+f"(d[0]), "+f"(d[1]), "+f"(d[2]), "+f"(d[3])
                 : "r"(a[2]), "r"(a[3]), "r"(b1));
#elif defined(NABLA_CUDA_EMU)
    nabla_emu::mma_m16n8k16_f16_f32(d, a, b0, b1);
#else
    (void) d;
    (void) a;
    (void) b0;
    (void) b1;
#endif
}

// d += a (16 x 16, row) * b (16 x 8, col), f16 inputs and f16 accumulators (d as two half2).
static __device__ __forceinline__ void nabla_cuda_mma_f16_f16(uint32_t (&d)[2], const uint32_t (&a)[4], uint32_t b0,
                                                              uint32_t b1) {
#if !defined(NABLA_CUDA_EMU) && defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 800
    asm volatile("mma.sync.aligned.m16n8k16.row.col.f16.f16.f16.f16 {%0, %1}, {%2, %3, %4, %5}, {%6, %7}, {%0, %1};"
                 : "+r"(d[0]), "+r"(d[1])
                 : "r"(a[0]), "r"(a[1]), "r"(a[2]), "r"(a[3]), "r"(b0), "r"(b1));
#elif !defined(NABLA_CUDA_EMU) && defined(__CUDA_ARCH__)
    asm volatile("mma.sync.aligned.m16n8k8.row.col.f16.f16.f16.f16 {%0, %1}, {%2, %3}, {%4}, {%0, %1};"
                 : "+r"(d[0]), "+r"(d[1])
                 : "r"(a[0]), "r"(a[1]), "r"(b0));
    asm volatile("mma.sync.aligned.m16n8k8.row.col.f16.f16.f16.f16 {%0, %1}, {%2, %3}, {%4}, {%0, %1};"
                 : "+r"(d[0]), "+r"(d[1])
                 : "r"(a[2]), "r"(a[3]), "r"(b1));
#elif defined(NABLA_CUDA_EMU)
    nabla_emu::mma_m16n8k16_f16_f16(d, a, b0, b1);
#else
    (void) d;
    (void) a;
    (void) b0;
    (void) b1;
#endif
}

// A 16-byte copy from global to shared memory that does not wait (8.0 and newer; a plain copy
// before), with an L2 prefetch of prefetch bytes (0, 64, 128 or 256).
template <int prefetch> static __device__ __forceinline__ void nabla_cuda_cp_async_16(void * smem, const void * gmem) {
#if !defined(NABLA_CUDA_EMU) && defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 800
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
#if !defined(NABLA_CUDA_EMU) && defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 800
    asm volatile("cp.async.wait_all;" : :);
#elif defined(NABLA_CUDA_EMU)
    nabla_emu::cp_async_wait_all();
#endif
}
