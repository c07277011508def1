#pragma once
// The single-precision functions of the element-wise kernels, written once for the device and the
// host: on the device the approximate hardware instructions (denormal results flush to zero), on
// the host the C library's functions, so host runs of a kernel's arithmetic differ from the device
// only in the last bits of these functions. The tests' host emulator, which compiles the device
// branches, takes the host branch of each instruction wrapper. The rounded products and sums keep
// nvcc from fusing them into multiply-adds where a kernel's rounding is specified.
#include "base/nabla-host-device.h"

#include <math.h>

// log2(e), the factor of every base-2 exponential
#define NABLA_CUDA_LOG2_E 1.442695f

NABLA_HOST_DEVICE inline float nabla_cuda_exp2_fast(float x) {
#if defined(__CUDA_ARCH__) && !defined(NABLA_CUDA_EMU)
    float y;
    asm("ex2.approx.ftz.f32 %0, %1;" : "=f"(y) : "f"(x));
    return y;
#else
    return exp2f(x);
#endif
}

// exp(x) as the base-2 exponential of x * log2(e)
NABLA_HOST_DEVICE inline float nabla_cuda_exp_fast(float x) { return nabla_cuda_exp2_fast(x * NABLA_CUDA_LOG2_E); }

NABLA_HOST_DEVICE inline float nabla_cuda_log2_fast(float x) {
#if defined(__CUDA_ARCH__) && !defined(NABLA_CUDA_EMU)
    float y;
    asm("lg2.approx.ftz.f32 %0, %1;" : "=f"(y) : "f"(x));
    return y;
#else
    return log2f(x);
#endif
}

NABLA_HOST_DEVICE inline float nabla_cuda_tanh_fast(float x) {
#if defined(__CUDA_ARCH__) && !defined(NABLA_CUDA_EMU)
    float y;
    asm("tanh.approx.f32 %0, %1;" : "=f"(y) : "f"(x));
    return y;
#else
    return tanhf(x);
#endif
}

NABLA_HOST_DEVICE inline float nabla_cuda_rcp_fast(float x) {
#if defined(__CUDA_ARCH__) && !defined(NABLA_CUDA_EMU)
    float y;
    asm("rcp.approx.ftz.f32 %0, %1;" : "=f"(y) : "f"(x));
    return y;
#else
    return 1.0f / x;
#endif
}

NABLA_HOST_DEVICE inline float nabla_cuda_div_fast(float a, float b) {
#if defined(__CUDA_ARCH__) && !defined(NABLA_CUDA_EMU)
    float y;
    asm("div.approx.ftz.f32 %0, %1, %2;" : "=f"(y) : "f"(a), "f"(b));
    return y;
#else
    return a / b;
#endif
}

NABLA_HOST_DEVICE inline float nabla_cuda_sqrt_fast(float x) {
#if defined(__CUDA_ARCH__) && !defined(NABLA_CUDA_EMU)
    float y;
    asm("sqrt.approx.ftz.f32 %0, %1;" : "=f"(y) : "f"(x));
    return y;
#else
    return sqrtf(x);
#endif
}

NABLA_HOST_DEVICE inline float nabla_cuda_rsqrt_fast(float x) {
#if defined(__CUDA_ARCH__) && !defined(NABLA_CUDA_EMU)
    float y;
    asm("rsqrt.approx.ftz.f32 %0, %1;" : "=f"(y) : "f"(x));
    return y;
#else
    return 1.0f / sqrtf(x);
#endif
}

NABLA_HOST_DEVICE inline float nabla_cuda_fma(float a, float b, float c) {
#if defined(__CUDA_ARCH__)
    return __fmaf_rn(a, b, c);
#else
    return fmaf(a, b, c);
#endif
}

NABLA_HOST_DEVICE inline float nabla_cuda_mul_rn(float a, float b) {
#if defined(__CUDA_ARCH__)
    return __fmul_rn(a, b);
#else
    return a * b;
#endif
}

NABLA_HOST_DEVICE inline float nabla_cuda_add_rn(float a, float b) {
#if defined(__CUDA_ARCH__)
    return __fadd_rn(a, b);
#else
    return a + b;
#endif
}
