#pragma once
// The half-precision tensor-core product every f16 tile kernel shares: c += a (16 x 16, row
// major) . b (16 x 8, column major), f32 accumulators. Fragments as the m16n8k16 instruction lays
// them out: a[0..3] hold rows lane / 4 and lane / 4 + 8 at k = 2 (lane % 4) and that + 8, b0 and
// b1 column lane / 4 at the same k, c rows lane / 4 (c[0], c[1]) and lane / 4 + 8 (c[2], c[3]) at
// columns 2 (lane % 4) and the next. Turing has only the k = 8 shape: two of them, over the low
// and the high half of k.
#include <cstdint>

static __device__ __forceinline__ void nabla_cuda_mma_f16_16816(float * c, const uint32_t * a, uint32_t b0,
                                                                uint32_t b1) {
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 800
    asm volatile("mma.sync.aligned.m16n8k16.row.col.f32.f16.f16.f32 {%0, %1, %2, %3}, {%4, %5, %6, %7}, {%8, %9}, "
                 "{%0, %1, %2, %3};"
                 : "+f"(c[0]), "+f"(c[1]), "+f"(c[2]), "+f"(c[3])
                 : "r"(a[0]), "r"(a[1]), "r"(a[2]), "r"(a[3]), "r"(b0), "r"(b1));
#elif defined(__CUDA_ARCH__)
    asm volatile("mma.sync.aligned.m16n8k8.row.col.f32.f16.f16.f32 {%0, %1, %2, %3}, {%4, %5}, {%6}, "
                 "{%0, %1, %2, %3};"
                 : "+f"(c[0]), "+f"(c[1]), "+f"(c[2]), "+f"(c[3])
                 : "r"(a[0]), "r"(a[1]), "r"(b0));
    asm volatile("mma.sync.aligned.m16n8k8.row.col.f32.f16.f16.f32 {%0, %1, %2, %3}, {%4, %5}, {%6}, "
                 "{%0, %1, %2, %3};"
                 : "+f"(c[0]), "+f"(c[1]), "+f"(c[2]), "+f"(c[3])
                 : "r"(a[2]), "r"(a[3]), "r"(b1));
#else
    (void) c, (void) a, (void) b0, (void) b1;
#endif
}
