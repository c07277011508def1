#pragma once
// The CUDA backend's CONV_2D and CONV_3D. Per node the plan picks one strategy: pointwise
// convolutions (1 × 1 kernel, unit stride, no padding) as one cuBLAS product per image on f16
// copies; an f16 implicit GEMM over a padded f16 copy of the input, with the reduction optionally
// split over several blocks and summed by a second kernel; or a direct kernel with one thread per
// output element. The index maps the kernels share are written once for the device and the host.
#include "base/nabla-host-device.h"
#include "core/cuda-arch.h"
#include "core/cuda-context.h"
#include "core/cuda-device-info.h"
#include "core/cuda-fastdiv.h"
#include "nabla.h"

#include <cuda_fp16.h>
#include <cuda_runtime_api.h>

#include <cstddef>
#include <cstdint>

// The kernels' argument records (whcn layout: element (x, y, c, n) at ((n·C + c)·H + y)·W + x).
// After the padding pre-pass the input extents are the padded ones and the paddings are 0.
struct conv_params {
    int64_t IW, IH, OW, OH, KW, KH, ST_X, ST_Y, PD_X, PD_Y, DL_X, DL_Y, IC, OC, B, TOTAL;
};

struct conv3d_params {
    int64_t IW, IH, ID, OW, OH, OD, KW, KH, KD, ST_X, ST_Y, ST_Z, PD_X, PD_Y, PD_Z, DL_X, DL_Y, DL_Z, IC, OC, B, TOTAL;
};

// The largest operand index the GEMM kernels' 32-bit arithmetic takes: 2^31 - 257.
constexpr int64_t NABLA_CUDA_CONV_GEMM_LIMIT = 2147483391;
constexpr int NABLA_CUDA_CONV_TILE = 64;

// ---------------------------------------------------------------------------------------------
// index maps
// ---------------------------------------------------------------------------------------------

// The padding pre-pass: the source index of element i of the padded planes (Wp × Hp × planes), or
// -1 where i lies in the padding (tested as unsigned comparisons).
NABLA_HOST_DEVICE inline int64_t nabla_cuda_conv2d_pad_src(int64_t i, int IW, int IH, int Wp, int Hp, int PD_X,
                                                           int PD_Y) {
    const int64_t x = i % Wp - PD_X;
    const int64_t y = (i / Wp) % Hp - PD_Y;
    const int64_t plane = i / ((int64_t) Wp * Hp);
    if ((uint64_t) x >= (uint64_t) IW || (uint64_t) y >= (uint64_t) IH) {
        return -1;
    }
    return (plane * IH + y) * IW + x;
}

NABLA_HOST_DEVICE inline int64_t nabla_cuda_conv3d_pad_src(int64_t i, int IW, int IH, int ID, int Wp, int Hp, int Dp,
                                                           int PD_X, int PD_Y, int PD_Z) {
    const int64_t x = i % Wp - PD_X;
    const int64_t y = (i / Wp) % Hp - PD_Y;
    const int64_t z = (i / ((int64_t) Wp * Hp)) % Dp - PD_Z;
    const int64_t plane = i / ((int64_t) Wp * Hp * Dp);
    if ((uint64_t) x >= (uint64_t) IW || (uint64_t) y >= (uint64_t) IH || (uint64_t) z >= (uint64_t) ID) {
        return -1;
    }
    return ((plane * ID + z) * IH + y) * IW + x;
}

// Column k of the kernel matrix as (ic, ky, kx) (and kz for three dimensions).
struct nabla_cuda_conv_tap {
    int ic, kz, ky, kx;
};

// Two dimensions: constant divisors for the 3 × 3 instance, none for 1 × 1, the fast-division
// triples of KW and KH·KW for the generic one (kw_t = kh_t = 0).
template <int kw_t, int kh_t>
NABLA_HOST_DEVICE inline nabla_cuda_conv_tap nabla_cuda_conv2d_tap(uint32_t k, uint3 fd_kw, uint3 fd_khkw) {
    nabla_cuda_conv_tap t = {0, 0, 0, 0};
    if constexpr (kw_t == 1 && kh_t == 1) {
        (void) fd_kw;
        (void) fd_khkw;
        t.ic = (int) k;
    } else if constexpr (kw_t > 0 && kh_t > 0) {
        (void) fd_kw;
        (void) fd_khkw;
        t.ic = (int) (k / (kw_t * kh_t));
        const uint32_t rest = k % (kw_t * kh_t);
        t.ky = (int) (rest / kw_t);
        t.kx = (int) (rest % kw_t);
    } else {
        t.ic = (int) nabla_cuda_fastdiv(k, fd_khkw);
        const uint32_t rest = nabla_cuda_fastmodulo(k, fd_khkw);
        t.ky = (int) nabla_cuda_fastdiv(rest, fd_kw);
        t.kx = (int) nabla_cuda_fastmodulo(rest, fd_kw);
    }
    return t;
}

// Three dimensions, plain divisions (constants in the fixed-size instances; kw_t = 0 is any size).
template <int kw_t, int kh_t, int kd_t>
NABLA_HOST_DEVICE inline nabla_cuda_conv_tap nabla_cuda_conv3d_tap(int k, int KW, int KH, int KD) {
    const int kw = kw_t > 0 ? kw_t : KW, kh = kh_t > 0 ? kh_t : KH, kd = kd_t > 0 ? kd_t : KD;
    nabla_cuda_conv_tap t;
    t.ic = k / (kd * kh * kw);
    t.kz = (k / (kh * kw)) % kd;
    t.ky = (k / kw) % kh;
    t.kx = k % kw;
    return t;
}

// The direct kernel's taps along one axis for output o: [lo, hi) holds exactly the kernel
// positions whose input coordinate o·ST − PD + k·DL lies in [0, I) (divisions truncate).
struct nabla_cuda_conv_range {
    int64_t lo, hi;
};

NABLA_HOST_DEVICE inline nabla_cuda_conv_range nabla_cuda_conv_taps(int64_t o, int64_t ST, int64_t PD, int64_t DL,
                                                                    int64_t KS, int64_t I) {
    const int64_t lo = (PD - o * ST + DL - 1) / DL;
    const int64_t hi = (I + PD - o * ST + DL - 1) / DL;
    return {lo > 0 ? lo : 0, hi < KS ? hi : KS};
}

NABLA_HOST_DEVICE inline float nabla_cuda_conv_widen(float v) { return v; }
NABLA_HOST_DEVICE inline float nabla_cuda_conv_widen(half v) { return __half2float(v); }

// The direct kernel's output element g (an index of dst) in two dimensions.
template <typename T>
NABLA_HOST_DEVICE inline float nabla_cuda_conv2d_direct_value(const float * input, const T * kernel,
                                                              const conv_params & p, int64_t g) {
    const int64_t P = p.OW * p.OH;
    const int64_t ow = g % p.OW, oh = (g / p.OW) % p.OH, oc = (g / P) % p.OC, n = g / (P * p.OC);
    const nabla_cuda_conv_range ry = nabla_cuda_conv_taps(oh, p.ST_Y, p.PD_Y, p.DL_Y, p.KH, p.IH);
    const nabla_cuda_conv_range rx = nabla_cuda_conv_taps(ow, p.ST_X, p.PD_X, p.DL_X, p.KW, p.IW);
    float acc = 0.0f;
    for (int64_t ic = 0; ic < p.IC; ++ic) {
        for (int64_t ky = ry.lo; ky < ry.hi; ++ky) {
            const int32_t iy = (int32_t) (oh * p.ST_Y - p.PD_Y + ky * p.DL_Y);
            for (int64_t kx = rx.lo; kx < rx.hi; ++kx) {
                const int32_t ix = (int32_t) (ow * p.ST_X - p.PD_X + kx * p.DL_X);
                const float x = input[((n * p.IC + ic) * p.IH + iy) * p.IW + ix];
                const float w = nabla_cuda_conv_widen(kernel[((oc * p.IC + ic) * p.KH + ky) * p.KW + kx]);
                acc = fmaf(x, w, acc);
            }
        }
    }
    return acc;
}

// The direct kernel's output element g in three dimensions (taps outside the input skipped).
template <typename T>
NABLA_HOST_DEVICE inline float nabla_cuda_conv3d_direct_value(const float * input, const T * kernel,
                                                              const conv3d_params & p, int64_t g) {
    const int64_t ow = g % p.OW, oh = (g / p.OW) % p.OH, od = (g / (p.OW * p.OH)) % p.OD;
    const int64_t oc = (g / (p.OW * p.OH * p.OD)) % p.OC, n = g / (p.OW * p.OH * p.OD * p.OC);
    float acc = 0.0f;
    for (int64_t ic = 0; ic < p.IC; ++ic) {
        for (int64_t kz = 0; kz < p.KD; ++kz) {
            const int64_t iz = od * p.ST_Z + kz * p.DL_Z - p.PD_Z;
            if (iz < 0 || iz >= p.ID) {
                continue;
            }
            for (int64_t ky = 0; ky < p.KH; ++ky) {
                const int64_t iy = oh * p.ST_Y + ky * p.DL_Y - p.PD_Y;
                if (iy < 0 || iy >= p.IH) {
                    continue;
                }
                for (int64_t kx = 0; kx < p.KW; ++kx) {
                    const int64_t ix = ow * p.ST_X + kx * p.DL_X - p.PD_X;
                    if (ix < 0 || ix >= p.IW) {
                        continue;
                    }
                    const float x = input[(((n * p.IC + ic) * p.ID + iz) * p.IH + iy) * p.IW + ix];
                    const float w =
                        nabla_cuda_conv_widen(kernel[(((oc * p.IC + ic) * p.KD + kz) * p.KH + ky) * p.KW + kx]);
                    acc = fmaf(x, w, acc);
                }
            }
        }
    }
    return acc;
}

// The split-K reduction of output i: the S partials of [B][S][inner] summed in slice order.
NABLA_HOST_DEVICE inline float nabla_cuda_conv_reduce_value(const float * partial, int64_t i, int64_t inner, int S) {
    const int64_t q = i / inner, r = i % inner;
    float sum = 0.0f;
    for (int s = 0; s < S; ++s) {
        sum += partial[q * inner * S + s * inner + r];
    }
    return sum;
}

// The K tiles [begin, end) of slice s of S over nK tiles (products in 64 bits).
NABLA_HOST_DEVICE inline void nabla_cuda_conv_k_slice(int64_t nK, int64_t s, int64_t S, int64_t * begin,
                                                      int64_t * end) {
    *begin = s * nK / S;
    *end = (s + 1) * nK / S;
}

// Whether the A tile is loaded 16 bytes at a time: K a multiple of 8 and the kernel 16-byte aligned.
NABLA_HOST_DEVICE inline bool nabla_cuda_conv_a_vector(const void * kernel, int64_t K) {
    return K % 8 == 0 && ((uintptr_t) kernel & 15) == 0;
}

// The implicit GEMM's gather: input element base(p) + off(n, k) of the padded f16 copy is column k
// of position p of image n. Two dimensions over the padded input (IW, IH hold Wp, Hp); kw_t = kh_t = 0:
// any size.
template <int kw_t, int kh_t> struct conv2d_igemm_geom {
    conv_params p;
    uint3 fd_kw, fd_khkw;
    NABLA_HOST_DEVICE int positions() const { return (int) (p.OW * p.OH); }
    NABLA_HOST_DEVICE int k_len() const { return (int) (p.IC * p.KH * p.KW); }
    NABLA_HOST_DEVICE int base(int pos) const {
        const int ow = (int) p.OW;
        return (pos / ow) * (int) p.ST_Y * (int) p.IW + (pos % ow) * (int) p.ST_X;
    }
    NABLA_HOST_DEVICE int off(int n, int k) const {
        const nabla_cuda_conv_tap t = nabla_cuda_conv2d_tap<kw_t, kh_t>((uint32_t) k, fd_kw, fd_khkw);
        return ((n * (int) p.IC + t.ic) * (int) p.IH + t.ky * (int) p.DL_Y) * (int) p.IW + t.kx * (int) p.DL_X;
    }
};

// Three dimensions over the padded input (IW, IH, ID hold Wp, Hp, Dp). kw_t = 0: any size.
template <int kw_t, int kh_t, int kd_t> struct conv3d_igemm_geom {
    conv3d_params p;
    NABLA_HOST_DEVICE int positions() const { return (int) (p.OW * p.OH * p.OD); }
    NABLA_HOST_DEVICE int k_len() const { return (int) (p.IC * p.KD * p.KH * p.KW); }
    NABLA_HOST_DEVICE int base(int pos) const {
        const int ow = (int) p.OW, oh = (int) p.OH;
        const int oz = pos / (ow * oh), oy = (pos / ow) % oh, ox = pos % ow;
        return (oz * (int) p.ST_Z * (int) p.IH + oy * (int) p.ST_Y) * (int) p.IW + ox * (int) p.ST_X;
    }
    NABLA_HOST_DEVICE int off(int n, int k) const {
        const nabla_cuda_conv_tap t = nabla_cuda_conv3d_tap<kw_t, kh_t, kd_t>(k, (int) p.KW, (int) p.KH, (int) p.KD);
        return (((n * (int) p.IC + t.ic) * (int) p.ID + t.kz * (int) p.DL_Z) * (int) p.IH + t.ky * (int) p.DL_Y) *
                   (int) p.IW +
               t.kx * (int) p.DL_X;
    }
};

// ---------------------------------------------------------------------------------------------
// plans
// ---------------------------------------------------------------------------------------------

enum nabla_cuda_conv_strategy {
    NABLA_CUDA_CONV_POINTWISE,   // one cublasGemmEx per image
    NABLA_CUDA_CONV_GEMM,        // padding pre-pass or conversion, implicit GEMM, split-K reduction
    NABLA_CUDA_CONV_DIRECT,
};

// Kernel-size instances of the implicit GEMM: two dimensions use 3×3, 1×1 and any; three
// dimensions 3×3×3, 1×1×3, 1×1×1 and any.
enum nabla_cuda_conv_instance {
    NABLA_CUDA_CONV_K3X3,
    NABLA_CUDA_CONV_K1X1,
    NABLA_CUDA_CONV_K3X3X3,
    NABLA_CUDA_CONV_K1X1X3,
    NABLA_CUDA_CONV_K1X1X1,
    NABLA_CUDA_CONV_KANY,
};

// The one cuBLAS product per image: C (m × n, column-major) = A (m × k) · B (k × n).
struct nabla_cuda_conv_gemm_call {
    int m, n, k, lda, ldb, ldc;
    int64_t a_step, c_step;   // elements between images in A (x_half) and C (dst)
    int64_t count;            // images
};

struct nabla_cuda_conv_plan {
    nabla_cuda_conv_strategy strategy;
    bool three_d;
    bool tensor_cores;   // the implicit GEMM instance with mma
    nabla_cuda_conv_instance instance;
    bool pad;              // the pre-pass pads (else the input is converted as it is)
    bool convert_kernel;   // an f32 kernel rounded into an f16 copy
    conv_params p2;        // as passed to the kernels (padded extents on the GEMM paths)
    conv3d_params p3;
    conv_params in2;   // the node's own sizes, for the padding pre-pass
    conv3d_params in3;
    int64_t P, K;
    int S;                      // K slices
    dim3 grid, block;           // of the implicit GEMM, or of the direct kernel
    size_t x_half_elems;        // padded f16 input (counted in 32 bits)
    size_t kernel_half_elems;   // 0 unless convert_kernel
    size_t partial_elems;       // 0 unless S > 1
    dim3 pad_grid;              // blocks of 256 over x_half
    dim3 reduce_grid;           // blocks of 256 over TOTAL
    nabla_cuda_conv_gemm_call gemm;
};

// The plans of CONV_2D and CONV_3D nodes on device dev, fatal on the entries' checks in their
// order. The 2-D GEMM path needs tensor cores, decided over archs (the highest of them not above
// dev.cc must be 750 or more); the 3-D one runs on any device, with the tensor-core instance from
// cc 750 on (archs unused).
// Whether the CONV_3D planner takes node: an f32 input and result, an f32 or f16 kernel, all
// contiguous, positive channel and batch counts (op_params[9..11]) that factor the fourth extents,
// and positive strides and dilations.
bool nabla_cuda_conv_3d_supported(const nabla_tensor * node);

nabla_cuda_conv_plan nabla_cuda_plan_conv2d(const nabla_tensor * dst, const nabla_cuda_device_entry & dev,
                                            nabla_cuda_arch_list archs);
nabla_cuda_conv_plan nabla_cuda_plan_conv3d(const nabla_tensor * dst, const nabla_cuda_device_entry & dev,
                                            nabla_cuda_arch_list archs);

// The implicit GEMM launchers (template-instances/conv*-igemm-*.cu), one per tensor-core flag;
// they pick the kernel-size instance and the 2-D fast-division triples of KW and KH·KW.
template <bool tensor_cores>
void conv2d_implicit_gemm_launch(const half * x_half, const half * kernel_f16, float * out, const conv_params & p,
                                 int S, dim3 grid, dim3 block, cudaStream_t stream);
template <bool tensor_cores>
void conv3d_implicit_gemm_launch(const half * x_half, const half * kernel_f16, float * out, const conv3d_params & p,
                                 int S, dim3 grid, dim3 block, cudaStream_t stream);
// The instance of each (dimensions, size, flag); null for a pair that has none.
const void * nabla_cuda_conv_gemm_kernel(bool three_d, nabla_cuda_conv_instance instance, bool tensor_cores);

// The pre-pass, reduction and direct kernels (conv.cu).
void conv2d_pad_f16_cuda(const float * src, half * dst, const conv_params & unpadded, dim3 grid, cudaStream_t stream);
void conv3d_pad_f16_cuda(const float * src, half * dst, const conv3d_params & unpadded, dim3 grid, cudaStream_t stream);
void conv_reduce_split_k_cuda(bool three_d, const float * partial, float * dst, int total, int inner, int S, dim3 grid,
                              cudaStream_t stream);
template <typename T>
void conv2d_direct_cuda(const float * input, const T * kernel, float * dst, const conv_params & p, dim3 grid,
                        cudaStream_t stream);
template <typename T>
void conv3d_direct_cuda(const float * input, const T * kernel, float * dst, const conv3d_params & p, dim3 grid,
                        cudaStream_t stream);
// "pad2d", "pad3d", "reduce2d", "reduce3d", "direct2d_f32", "direct2d_f16", "direct3d_f32",
// "direct3d_f16"; null for any other name.
const void * nabla_cuda_conv_kernel(const char * name);

void nabla_cuda_op_conv2d(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
void nabla_cuda_op_conv3d(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
