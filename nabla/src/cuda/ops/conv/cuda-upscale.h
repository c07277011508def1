#pragma once
// The CUDA backend's UPSCALE: F32 resampling to the destination's shape by nearest neighbour (all
// four dimensions), bilinear, antialiased bilinear or bicubic interpolation (dimensions 0 and 1;
// 2 and 3 stay nearest). One thread per destination element. The plan (kernel, scale factors,
// geometry) is a host function; what one thread computes is written once for the device and the
// host, so tests run it on host memory against the CPU backend.
#include "base/nabla-host-device.h"
#include "core/cuda-context.h"
#include "ptx/cuda-ptx-fast-math.h"
#include "nabla.h"

#include <cuda_runtime_api.h>

#include <math.h>
#include <stdint.h>

enum nabla_cuda_upscale_kernel {
    NABLA_CUDA_UPSCALE_NEAREST,
    NABLA_CUDA_UPSCALE_BILINEAR,
    NABLA_CUDA_UPSCALE_BILINEAR_ANTIALIAS,
    NABLA_CUDA_UPSCALE_BICUBIC,
    NABLA_CUDA_UPSCALE_KERNEL_COUNT,
};

// What every kernel reads besides the two pointers; sizes, strides and indexes are 32-bit.
struct nabla_cuda_upscale_args {
    int ne00, ne01;               // source sizes of dimensions 0 and 1
    int nb00, nb01, nb02, nb03;   // source byte strides
    int ne10, ne11, ne12, ne13;   // destination sizes
    float sf0, sf1, sf2, sf3;     // destination over source size, per dimension
    float pixel_offset;           // 0.5, or 0 with aligned corners
};

struct nabla_cuda_upscale_plan {
    nabla_cuda_upscale_kernel kernel;
    nabla_cuda_upscale_args args;
    int n;       // destination elements
    dim3 grid;   // ceil(n / 256) blocks of 256 threads
};

// Fatal unless source and destination are F32 ("src0->type == NABLA_TYPE_F32", "dst->type ==
// NABLA_TYPE_F32"), and unless the element count and every source byte offset fit the kernels'
// 32-bit indexes ("n <= INT32_MAX", "src_bytes <= INT32_MAX").
// Whether the planner below takes an UPSCALE node: f32 in and out, element and source byte counts
// within 32 bits, and a nearest, bilinear or bicubic mode.
bool nabla_cuda_upscale_supported(const nabla_tensor * node);
nabla_cuda_upscale_plan nabla_cuda_plan_upscale(const nabla_tensor * dst);

// Division by a scale factor where truncation picks a pixel: correctly rounded, since an
// approximate quotient one unit below an integer would pick the previous pixel.
NABLA_HOST_DEVICE inline float nabla_cuda_upscale_div_rn(float a, float b) {
#if defined(__CUDA_ARCH__)
    return __fdiv_rn(a, b);
#else
    return a / b;
#endif
}

// The interpolating kernels' division: the approximate one on the device. Tests substitute a
// perturbed quotient to bound what the approximation can change.
struct nabla_cuda_upscale_div_fast {
    NABLA_HOST_DEVICE float operator()(float a, float b) const { return nabla_cuda_div_fast(a, b); }
};

// The source index of destination index i in a nearest dimension: trunc(i / sf).
NABLA_HOST_DEVICE inline int nabla_cuda_upscale_nearest(int i, float sf) {
    return (int) nabla_cuda_upscale_div_rn((float) i, sf);
}

NABLA_HOST_DEVICE inline int nabla_cuda_upscale_clamp(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// The two taps of a bilinear axis at source coordinate x over n pixels: both clamped to the
// image, and the weight of the second measured from the clamped first (so a coordinate outside
// the image collapses onto the edge pixel).
struct nabla_cuda_bilinear_taps {
    int i0, i1;
    float d;
};

NABLA_HOST_DEVICE inline nabla_cuda_bilinear_taps nabla_cuda_bilinear_taps_of(float x, int n) {
    const int x0 = (int) floorf(x);
    nabla_cuda_bilinear_taps t;
    t.i0 = nabla_cuda_upscale_clamp(x0, 0, n - 1);
    t.i1 = nabla_cuda_upscale_clamp(x0 + 1, 0, n - 1);
    const float d = x - (float) t.i0;
    t.d = d < 0.0f ? 0.0f : (d > 1.0f ? 1.0f : d);
    return t;
}

// One axis of the antialiasing triangle filter: its centre, its half-width (support, at least 1,
// wider by the downscaling factor), the reciprocal of the support and the tap range [lo, hi)
// within the n pixels. Centre and support are correctly rounded quotients: with aligned corners
// (offset 0) the range's truncated end drops a tap of weight frac(centre + support) / support,
// so a quotient a unit low at an integer end would drop a tap of real weight.
struct nabla_cuda_antialias_axis {
    float centre, support, invscale;
    int64_t lo, hi;
};

template <typename Div = nabla_cuda_upscale_div_fast>
NABLA_HOST_DEVICE inline nabla_cuda_antialias_axis nabla_cuda_antialias_axis_of(int i, float sf, float po, int n,
                                                                                Div div = Div()) {
    nabla_cuda_antialias_axis a;
    a.centre = nabla_cuda_upscale_div_rn((float) i + po, sf);
    const float inv_sf = nabla_cuda_upscale_div_rn(1.0f, sf);
    a.support = inv_sf > 1.0f ? inv_sf : 1.0f;
    a.invscale = div(1.0f, a.support);
    const int64_t lo = (int64_t) (a.centre - a.support + po);
    const int64_t hi = (int64_t) (a.centre + a.support + po);
    a.lo = lo > 0 ? lo : 0;
    a.hi = hi < (int64_t) n ? hi : (int64_t) n;
    return a;
}

// The triangle's weight at pixel p.
NABLA_HOST_DEVICE inline float nabla_cuda_antialias_weight(const nabla_cuda_antialias_axis & a, int64_t p, float po) {
    const float w = 1.0f - fabsf(((float) p - a.centre + po) * a.invscale);
    return w > 0.0f ? w : 0.0f;
}

// Keys' cubic convolution kernel with a = -0.75: W1 for distances up to 1, W2 from 1 to 2.
#define NABLA_CUDA_BICUBIC_A (-0.75f)

NABLA_HOST_DEVICE inline float nabla_cuda_bicubic_w1(float d) {
    const float a = NABLA_CUDA_BICUBIC_A;
    return ((a + 2.0f) * d - (a + 3.0f)) * d * d + 1.0f;
}

NABLA_HOST_DEVICE inline float nabla_cuda_bicubic_w2(float d) {
    const float a = NABLA_CUDA_BICUBIC_A;
    return ((a * d - 5.0f * a) * d + 8.0f * a) * d - 4.0f * a;
}

// The weights of the taps at floor - 1, floor, floor + 1 and floor + 2 for fraction t.
NABLA_HOST_DEVICE inline void nabla_cuda_bicubic_weights(float t, float w[4]) {
    w[0] = nabla_cuda_bicubic_w2(t + 1.0f);
    w[1] = nabla_cuda_bicubic_w1(t);
    w[2] = nabla_cuda_bicubic_w1(1.0f - t);
    w[3] = nabla_cuda_bicubic_w2(2.0f - t);
}

// The source element at (x, y) of the plane that starts at base.
NABLA_HOST_DEVICE inline float nabla_cuda_upscale_at(const char * base, int x, int y,
                                                     const nabla_cuda_upscale_args & a) {
    return *(const float *) (base + x * a.nb00 + y * a.nb01);
}

// What the thread of destination element index_64 does in the kernel k; nothing at index >= n.
// The index arrives in 64 bits: the last block of n just below 2^31 reaches past the int range.
template <nabla_cuda_upscale_kernel k, typename Div = nabla_cuda_upscale_div_fast>
NABLA_HOST_DEVICE inline void nabla_cuda_upscale_thread(const char * src, float * dst, int64_t index_64,
                                                        const nabla_cuda_upscale_args & a, Div div = Div()) {
    const int n = a.ne10 * a.ne11 * a.ne12 * a.ne13;
    if (index_64 >= n) {
        return;
    }
    const int index = (int) index_64;
    const int i10 = index % a.ne10;
    const int i11 = (index / a.ne10) % a.ne11;
    const int i12 = (index / (a.ne10 * a.ne11)) % a.ne12;
    const int i13 = index / (a.ne10 * a.ne11 * a.ne12);
    const int i02 = nabla_cuda_upscale_nearest(i12, a.sf2);
    const int i03 = nabla_cuda_upscale_nearest(i13, a.sf3);
    const char * plane = src + i02 * a.nb02 + i03 * a.nb03;
    const float po = a.pixel_offset;

    if constexpr (k == NABLA_CUDA_UPSCALE_NEAREST) {
        const int i00 = nabla_cuda_upscale_nearest(i10, a.sf0);
        const int i01 = nabla_cuda_upscale_nearest(i11, a.sf1);
        dst[index] = nabla_cuda_upscale_at(plane, i00, i01, a);
    } else if constexpr (k == NABLA_CUDA_UPSCALE_BILINEAR) {
        const nabla_cuda_bilinear_taps tx = nabla_cuda_bilinear_taps_of(div((float) i10 + po, a.sf0) - po, a.ne00);
        const nabla_cuda_bilinear_taps ty = nabla_cuda_bilinear_taps_of(div((float) i11 + po, a.sf1) - po, a.ne01);
        const float va = nabla_cuda_upscale_at(plane, tx.i0, ty.i0, a);
        const float vb = nabla_cuda_upscale_at(plane, tx.i1, ty.i0, a);
        const float vc = nabla_cuda_upscale_at(plane, tx.i0, ty.i1, a);
        const float vd = nabla_cuda_upscale_at(plane, tx.i1, ty.i1, a);
        dst[index] = (1.0f - ty.d) * (1.0f - tx.d) * va + (1.0f - ty.d) * tx.d * vb + ty.d * (1.0f - tx.d) * vc +
                     ty.d * tx.d * vd;
    } else if constexpr (k == NABLA_CUDA_UPSCALE_BILINEAR_ANTIALIAS) {
        const nabla_cuda_antialias_axis ax = nabla_cuda_antialias_axis_of(i10, a.sf0, po, a.ne00, div);
        const nabla_cuda_antialias_axis ay = nabla_cuda_antialias_axis_of(i11, a.sf1, po, a.ne01, div);
        float sum = 0.0f, wsum = 0.0f;
        for (int64_t yy = ay.lo; yy < ay.hi; ++yy) {
            const float wy = nabla_cuda_antialias_weight(ay, yy, po);
            for (int64_t xx = ax.lo; xx < ax.hi; ++xx) {
                const float w = wy * nabla_cuda_antialias_weight(ax, xx, po);
                if (w > 0.0f) {
                    sum += w * nabla_cuda_upscale_at(plane, (int) xx, (int) yy, a);
                    wsum += w;
                }
            }
        }
        dst[index] = wsum > 0.0f ? div(sum, wsum) : 0.0f;
    } else {
        static_assert(k == NABLA_CUDA_UPSCALE_BICUBIC, "four kernels");
        const float x = div((float) i10 + po, a.sf0) - po;
        const float y = div((float) i11 + po, a.sf1) - po;
        const float fx = floorf(x), fy = floorf(y);
        float wx[4], wy[4];
        nabla_cuda_bicubic_weights(x - fx, wx);
        nabla_cuda_bicubic_weights(y - fy, wy);
        const int x0 = (int) fx, y0 = (int) fy;
        float acc = 0.0f;
        for (int r = 0; r < 4; ++r) {
            const int yy = nabla_cuda_upscale_clamp(y0 - 1 + r, 0, a.ne01 - 1);
            float row = 0.0f;
            for (int c = 0; c < 4; ++c) {
                const int xx = nabla_cuda_upscale_clamp(x0 - 1 + c, 0, a.ne00 - 1);
                row += wx[c] * nabla_cuda_upscale_at(plane, xx, yy, a);
            }
            acc += wy[r] * row;
        }
        dst[index] = acc;
    }
}

// The four launchers (upscale-nearest-bilinear.cu, upscale-antialias-bicubic.cu): the plan's
// grid in blocks of 256 threads on stream.
void upscale_f32_cuda(const float * src, float * dst, const nabla_cuda_upscale_plan & p, cudaStream_t stream);
void upscale_f32_bilinear_cuda(const float * src, float * dst, const nabla_cuda_upscale_plan & p, cudaStream_t stream);
void upscale_f32_bilinear_antialias_cuda(const float * src, float * dst, const nabla_cuda_upscale_plan & p,
                                         cudaStream_t stream);
void upscale_f32_bicubic_cuda(const float * src, float * dst, const nabla_cuda_upscale_plan & p, cudaStream_t stream);

// The kernel a plan names (null for none): each instance file answers for its two kernels.
const void * nabla_cuda_upscale_nearest_bilinear_kernel(nabla_cuda_upscale_kernel k);
const void * nabla_cuda_upscale_antialias_bicubic_kernel(nabla_cuda_upscale_kernel k);
const void * nabla_cuda_upscale_kernel_of(nabla_cuda_upscale_kernel k);

void nabla_cuda_op_upscale(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
