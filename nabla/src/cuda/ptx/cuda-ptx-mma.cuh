#pragma once
// The tensor-core products the kernels issue, one wrapper per product form; from 8.0 each is one
// mma.sync, on 7.5 the forms that have a smaller shape there are composed of it (the others stop
// loudly: 7.5 has no bf16 or tf32 product). Under the host emulator each is its warp collective
// (tests/cuda/emu/emu-mma.h).
//
// Float fragment layouts (lane l, g = l / 4, t = l mod 4):
//   A 16x16 row-major, 4 registers of two 16-bit values: rows g, g + 8, g, g + 8; k 2t (+8 in
//           registers 2, 3) (tf32, 16x8: one value a register, k t (+4 in registers 2, 3))
//   B 16x8 col-major, 2 registers: k 2t (+8 in register 1), column g (tf32: k t, t + 4)
//   C 16x8, 4 floats: rows g (registers 0, 1) and g + 8 (2, 3), columns 2t and 2t + 1;
//           as f16, 2 half2: row g (register 0) and g + 8 (1), columns 2t, 2t + 1.
// The signed 8-bit layouts are those of mmq/cuda-mmq-mma.h.
#include "core/cuda-device-code.cuh"

#include <cstdint>

#if defined(__CUDA_ARCH__) && !defined(NABLA_CUDA_EMU)
// The 7.5 shapes the products above are made of.

// d += a (16 x 8, row: registers a0, a1) * b (8 x 8, col), f16 inputs and f32 accumulators.
static __device__ __forceinline__ void nabla_cuda_mma_m16n8k8_f16_f32(float (&d)[4], uint32_t a0, uint32_t a1,
                                                                      uint32_t b) {
    asm volatile("mma.sync.aligned.m16n8k8.row.col.f32.f16.f16.f32 {%0, %1, %2, %3}, {%4, %5}, {%6}, "
                 "{%0, %1, %2, %3};"
                 : "+f"(d[0]), "+f"(d[1]), "+f"(d[2]), "+f"(d[3])
                 : "r"(a0), "r"(a1), "r"(b));
}

// The same with f16 accumulators (d as two half2).
static __device__ __forceinline__ void nabla_cuda_mma_m16n8k8_f16_f16(uint32_t (&d)[2], uint32_t a0, uint32_t a1,
                                                                      uint32_t b) {
    asm volatile("mma.sync.aligned.m16n8k8.row.col.f16.f16.f16.f16 {%0, %1}, {%2, %3}, {%4}, {%0, %1};"
                 : "+r"(d[0]), "+r"(d[1])
                 : "r"(a0), "r"(a1), "r"(b));
}

// c0, c1 (8x8 int32: row g, columns 2t, 2t + 1) += a (8 x 16 signed bytes, row) * b (16 x 8, col).
static __device__ __forceinline__ void nabla_cuda_mma_m8n8k16_s8(int & c0, int & c1, int a, int b) {
    asm("mma.sync.aligned.m8n8k16.row.col.s32.s8.s8.s32 {%0, %1}, {%2}, {%3}, {%0, %1};"
        : "+r"(c0), "+r"(c1)
        : "r"(a), "r"(b));
}
#endif

// d += a (16 x 16, row) * b (16 x 8, col), f16 inputs and f32 accumulators.
static __device__ __forceinline__ void nabla_cuda_mma_f16_f32(float (&d)[4], const uint32_t (&a)[4], uint32_t b0,
                                                              uint32_t b1) {
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 800 && !defined(NABLA_CUDA_EMU)
    asm volatile("mma.sync.aligned.m16n8k16.row.col.f32.f16.f16.f32 {%0, %1, %2, %3}, {%4, %5, %6, %7}, {%8, %9}, "
                 "{%0, %1, %2, %3};"
                 : "+f"(d[0]), "+f"(d[1]), "+f"(d[2]), "+f"(d[3])
                 : "r"(a[0]), "r"(a[1]), "r"(a[2]), "r"(a[3]), "r"(b0), "r"(b1));
#elif defined(__CUDA_ARCH__) && !defined(NABLA_CUDA_EMU)
    // the low half of k, then the high half
    nabla_cuda_mma_m16n8k8_f16_f32(d, a[0], a[1], b0);
    nabla_cuda_mma_m16n8k8_f16_f32(d, a[2], a[3], b1);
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
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 800 && !defined(NABLA_CUDA_EMU)
    asm volatile("mma.sync.aligned.m16n8k16.row.col.f16.f16.f16.f16 {%0, %1}, {%2, %3, %4, %5}, {%6, %7}, {%0, %1};"
                 : "+r"(d[0]), "+r"(d[1])
                 : "r"(a[0]), "r"(a[1]), "r"(a[2]), "r"(a[3]), "r"(b0), "r"(b1));
#elif defined(__CUDA_ARCH__) && !defined(NABLA_CUDA_EMU)
    nabla_cuda_mma_m16n8k8_f16_f16(d, a[0], a[1], b0);
    nabla_cuda_mma_m16n8k8_f16_f16(d, a[2], a[3], b1);
#elif defined(NABLA_CUDA_EMU)
    nabla_emu::mma_m16n8k16_f16_f16(d, a, b0, b1);
#else
    (void) d;
    (void) a;
    (void) b0;
    (void) b1;
#endif
}

// d += a (16 x 16, row) * b (16 x 8, col), bf16 inputs and f32 accumulators (8.0 and newer).
static __device__ __forceinline__ void nabla_cuda_mma_bf16_f32(float (&d)[4], const uint32_t (&a)[4], uint32_t b0,
                                                               uint32_t b1) {
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 800 && !defined(NABLA_CUDA_EMU)
    asm volatile("mma.sync.aligned.m16n8k16.row.col.f32.bf16.bf16.f32 {%0, %1, %2, %3}, {%4, %5, %6, %7}, {%8, %9}, "
                 "{%0, %1, %2, %3};"
                 : "+f"(d[0]), "+f"(d[1]), "+f"(d[2]), "+f"(d[3])
                 : "r"(a[0]), "r"(a[1]), "r"(a[2]), "r"(a[3]), "r"(b0), "r"(b1));
#elif defined(__CUDA_ARCH__) && !defined(NABLA_CUDA_EMU)
    (void) d, (void) a, (void) b0, (void) b1;
    NABLA_CUDA_NO_DEVICE_CODE("nabla_cuda_mma_bf16_f32");
#elif defined(NABLA_CUDA_EMU)
    nabla_emu::mma_m16n8k16_bf16_f32(d, a, b0, b1);
#else
    (void) d, (void) a, (void) b0, (void) b1;
#endif
}

// d += a (16 x 8, row) * b (8 x 8, col), tf32 inputs and f32 accumulators (8.0 and newer).
static __device__ __forceinline__ void nabla_cuda_mma_tf32_f32(float (&d)[4], const uint32_t (&a)[4], uint32_t b0,
                                                               uint32_t b1) {
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 800 && !defined(NABLA_CUDA_EMU)
    asm("mma.sync.aligned.m16n8k8.row.col.f32.tf32.tf32.f32 {%0, %1, %2, %3}, {%4, %5, %6, %7}, {%8, %9}, "
        "{%0, %1, %2, %3};"
        : "+f"(d[0]), "+f"(d[1]), "+f"(d[2]), "+f"(d[3])
        : "r"(a[0]), "r"(a[1]), "r"(a[2]), "r"(a[3]), "r"(b0), "r"(b1));
#elif defined(__CUDA_ARCH__) && !defined(NABLA_CUDA_EMU)
    (void) d, (void) a, (void) b0, (void) b1;
    NABLA_CUDA_NO_DEVICE_CODE("nabla_cuda_mma_tf32_f32");
#elif defined(NABLA_CUDA_EMU)
    nabla_emu::mma_m16n8k8_tf32_f32(d, a, b0, b1);
#else
    (void) d, (void) a, (void) b0, (void) b1;
#endif
}

// c += the exact 16x8 int32 product of a (16 x 32 signed bytes, row) and b (32 x 8, col). On 7.5
// four m8n8k16 products: product q takes register q of A (rows 8 (q mod 2) .. + 7, values
// 16 (q / 2) .. + 15), register q / 2 of B and registers 2 (q mod 2), 2 (q mod 2) + 1 of C.
static __device__ __forceinline__ void nabla_cuda_mma_s8_m16n8k32(int (&c)[4], const int (&a)[4], const int (&b)[2]) {
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 800 && !defined(NABLA_CUDA_EMU)
    asm("mma.sync.aligned.m16n8k32.row.col.s32.s8.s8.s32 {%0, %1, %2, %3}, {%4, %5, %6, %7}, {%8, %9}, "
        "{%0, %1, %2, %3};"
        : "+r"(c[0]), "+r"(c[1]), "+r"(c[2]), "+r"(c[3])
        : "r"(a[0]), "r"(a[1]), "r"(a[2]), "r"(a[3]), "r"(b[0]), "r"(b[1]));
#elif defined(__CUDA_ARCH__) && !defined(NABLA_CUDA_EMU)
#pragma unroll
    for (int q = 0; q < 4; ++q) {
        nabla_cuda_mma_m8n8k16_s8(c[2 * (q % 2)], c[2 * (q % 2) + 1], a[q], b[q / 2]);
    }
#elif defined(NABLA_CUDA_EMU)
    nabla_emu::mma_m16n8k32_s8(c, a, b);
#else
    (void) c, (void) a, (void) b;
#endif
}

// c += the exact 16x8 int32 product of one 16-value group: A registers a0 (rows 0-7), a1 (rows
// 8-15), B one register. On 7.5 one m8n8k16 per 8-row half.
static __device__ __forceinline__ void nabla_cuda_mma_s8_m16n8k16(int (&c)[4], int a0, int a1, int b) {
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 800 && !defined(NABLA_CUDA_EMU)
    asm("mma.sync.aligned.m16n8k16.row.col.s32.s8.s8.s32 {%0, %1, %2, %3}, {%4, %5}, {%6}, {%0, %1, %2, %3};"
        : "+r"(c[0]), "+r"(c[1]), "+r"(c[2]), "+r"(c[3])
        : "r"(a0), "r"(a1), "r"(b));
#elif defined(__CUDA_ARCH__) && !defined(NABLA_CUDA_EMU)
    nabla_cuda_mma_m8n8k16_s8(c[0], c[1], a0, b);
    nabla_cuda_mma_m8n8k16_s8(c[2], c[3], a1, b);
#elif defined(NABLA_CUDA_EMU)
    nabla_emu::mma_m16n8k16_s8(c, a0, a1, b);
#else
    (void) c, (void) a0, (void) a1, (void) b;
#endif
}
