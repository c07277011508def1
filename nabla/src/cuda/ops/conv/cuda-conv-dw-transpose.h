#pragma once
// The CUDA backend's gather convolutions: CONV_2D_DW (depthwise, width- or channel-fastest input),
// CONV_TRANSPOSE_2D, CONV_TRANSPOSE_1D and COL2IM_1D (overlap-add of column frames). One thread per
// output element sums that element's own contributions, so nothing is written twice and no atomics
// are needed. What one thread does is written once for the device and the host; the plans (checks,
// layout, instance, grid) are host functions.
#include "base/nabla-host-device.h"
#include "core/cuda-context.h"
#include "core/cuda-fastdiv.h"
#include "ops/convert/cuda-cpy-elem.h"
#include "nabla.h"

#include <cuda_runtime_api.h>
#include <vector_types.h>

#include <cstdint>
#include <math.h>

// ---------------------------------------------------------------------------------------------
// one thread
// ---------------------------------------------------------------------------------------------

// The taps [lo, hi) of one output coordinate o whose input position o * stride - pad + k * dil lies
// inside [0, in_size), clipped to [0, k_size); divisions truncate. The loops over the range carry no
// bounds checks.
struct nabla_cuda_tap_range {
    int lo, hi;
};
NABLA_HOST_DEVICE inline nabla_cuda_tap_range nabla_cuda_conv_taps(int o, int stride, int pad, int dil, int in_size,
                                                                   int k_size) {
    const int lo = (pad - o * stride + dil - 1) / dil;
    const int hi = (in_size + pad - o * stride + dil - 1) / dil;
    return {lo > 0 ? lo : 0, hi < k_size ? hi : k_size};
}

struct nabla_cuda_conv2d_dw_params {
    int IW, IH, OW, OH, KW, KH, ST_X, ST_Y, PD_X, PD_Y, DL_X, DL_Y, C, B;
};

// Element order of the two depthwise layouts: input, kernel and output index of (x, y, c, n).
struct nabla_cuda_whcn_layout {
    NABLA_HOST_DEVICE static int input(const nabla_cuda_conv2d_dw_params & p, int x, int y, int c, int n) {
        return ((n * p.C + c) * p.IH + y) * p.IW + x;
    }
    NABLA_HOST_DEVICE static int kernel(const nabla_cuda_conv2d_dw_params & p, int kx, int ky, int c) {
        return (c * p.KH + ky) * p.KW + kx;
    }
    NABLA_HOST_DEVICE static int output(const nabla_cuda_conv2d_dw_params & p, int x, int y, int c, int n) {
        return ((n * p.C + c) * p.OH + y) * p.OW + x;
    }
    NABLA_HOST_DEVICE static void coords(const nabla_cuda_conv2d_dw_params & p, int i, int & x, int & y, int & c,
                                         int & n) {
        x = i % p.OW;
        y = (i / p.OW) % p.OH;
        c = (i / (p.OW * p.OH)) % p.C;
        n = i / (p.OW * p.OH * p.C);
    }
};
struct nabla_cuda_cwhn_layout {
    NABLA_HOST_DEVICE static int input(const nabla_cuda_conv2d_dw_params & p, int x, int y, int c, int n) {
        return ((n * p.IH + y) * p.IW + x) * p.C + c;
    }
    NABLA_HOST_DEVICE static int kernel(const nabla_cuda_conv2d_dw_params & p, int kx, int ky, int c) {
        return (ky * p.KW + kx) * p.C + c;
    }
    NABLA_HOST_DEVICE static int output(const nabla_cuda_conv2d_dw_params & p, int x, int y, int c, int n) {
        return ((n * p.OH + y) * p.OW + x) * p.C + c;
    }
    NABLA_HOST_DEVICE static void coords(const nabla_cuda_conv2d_dw_params & p, int i, int & x, int & y, int & c,
                                         int & n) {
        c = i % p.C;
        x = (i / p.C) % p.OW;
        y = (i / (p.C * p.OW)) % p.OH;
        n = i / (p.C * p.OW * p.OH);
    }
};

template <typename T> NABLA_HOST_DEVICE inline float nabla_cuda_conv_widen(T v) {
    if constexpr (sizeof(T) == 2) {
        return __half2float(v);
    } else {
        return v;
    }
}

// Output element i (below B * C * OH * OW) of the depthwise convolution.
template <typename T, typename Layout>
NABLA_HOST_DEVICE inline void nabla_cuda_conv2d_dw_thread(const float * input, const T * kernel, float * dst,
                                                          const nabla_cuda_conv2d_dw_params & p, int i) {
    int ox, oy, c, n;
    Layout::coords(p, i, ox, oy, c, n);
    const nabla_cuda_tap_range ry = nabla_cuda_conv_taps(oy, p.ST_Y, p.PD_Y, p.DL_Y, p.IH, p.KH);
    const nabla_cuda_tap_range rx = nabla_cuda_conv_taps(ox, p.ST_X, p.PD_X, p.DL_X, p.IW, p.KW);
    float acc = 0.0f;
    for (int ky = ry.lo; ky < ry.hi; ++ky) {
        const int iy = oy * p.ST_Y - p.PD_Y + ky * p.DL_Y;
        for (int kx = rx.lo; kx < rx.hi; ++kx) {
            const int ix = ox * p.ST_X - p.PD_X + kx * p.DL_X;
            acc = fmaf(input[Layout::input(p, ix, iy, c, n)],
                       nabla_cuda_conv_widen(kernel[Layout::kernel(p, kx, ky, c)]), acc);
        }
    }
    dst[Layout::output(p, ox, oy, c, n)] = acc;
}

struct nabla_cuda_conv_transpose_2d_params {
    int IW, IH, OW, OH, KW, KH, stride, Cin, Cout, B;
};

// Output element i (below Cout * B * OH * OW) of the transposed convolution: every (input, tap)
// pair whose scattered position is this output, tested for divisibility per tap.
template <typename T>
NABLA_HOST_DEVICE inline void nabla_cuda_conv_transpose_2d_thread(const float * input, const T * kernel, float * dst,
                                                                  const nabla_cuda_conv_transpose_2d_params & p,
                                                                  int i) {
    const int ox = i % p.OW;
    const int oy = (i / p.OW) % p.OH;
    const int co = (i / (p.OW * p.OH)) % p.Cout;
    const int n = i / (p.OW * p.OH * p.Cout);
    float acc = 0.0f;
    for (int ci = 0; ci < p.Cin; ++ci) {
        for (int ky = 0; ky < p.KH; ++ky) {
            const int ry = oy - ky;
            if (ry < 0 || ry % p.stride != 0 || ry / p.stride >= p.IH) {
                continue;
            }
            const int iy = ry / p.stride;
            for (int kx = 0; kx < p.KW; ++kx) {
                const int rx = ox - kx;
                if (rx < 0 || rx % p.stride != 0 || rx / p.stride >= p.IW) {
                    continue;
                }
                const int ix = rx / p.stride;
                acc = fmaf(input[((n * p.Cin + ci) * p.IH + iy) * p.IW + ix],
                           nabla_cuda_conv_widen(kernel[((ci * p.Cout + co) * p.KH + ky) * p.KW + kx]), acc);
            }
        }
    }
    dst[i] = acc;
}

struct nabla_cuda_conv_transpose_1d_params {
    int s0, p0, d0, output_size;
    int src0_ne0, src0_ne1, src0_ne2, src0_ne3;
    int src1_ne0, src1_ne1, src1_ne2, src1_ne3;
    int dst_ne0, dst_ne1, dst_ne2, dst_ne3;
};

NABLA_HOST_DEVICE inline void nabla_cuda_conv_transpose_1d_thread(const float * src0, const float * src1, float * dst,
                                                                  const nabla_cuda_conv_transpose_1d_params & p,
                                                                  int i) {
    const int t = i % p.dst_ne0 + p.p0;
    const int oc = (i / p.dst_ne0) % p.dst_ne1;
    const int b = i / (p.dst_ne0 * p.dst_ne1);
    float acc = 0.0f;
    for (int ci = 0; ci < p.src0_ne2; ++ci) {
        for (int k = 0; k < p.src0_ne0; ++k) {
            const int r = t - k * p.d0;
            if (r < 0 || r % p.s0 != 0 || r / p.s0 >= p.src1_ne0) {
                continue;
            }
            const int j = r / p.s0;
            acc =
                fmaf(src0[(ci * p.src0_ne1 + oc) * p.src0_ne0 + k], src1[(ci + b * p.src1_ne1) * p.src1_ne0 + j], acc);
        }
    }
    dst[i] = acc;
}

struct nabla_cuda_col2im_1d_params {
    int T_in;
    uint3 t_out;   // fast division by T_out
    int OC, K, K_OC, s0, p0, total;
};

// The frames [first, last] whose taps cover padded position tp; first > last when none does.
struct nabla_cuda_frame_range {
    int first, last;
};
NABLA_HOST_DEVICE inline nabla_cuda_frame_range nabla_cuda_col2im_frames(int tp, int K, int s0, int T_in) {
    const int first = (tp - K + s0) / s0;
    const int last = tp / s0;
    return {first > 0 ? first : 0, last < T_in - 1 ? last : T_in - 1};
}

// Output element i (below T_out * OC): the f32 sum of its taps in ascending frame order, rounded
// once to the element type.
template <int type>
NABLA_HOST_DEVICE inline void nabla_cuda_col2im_1d_thread(const typename nabla_cuda_elem<type>::storage * src,
                                                          typename nabla_cuda_elem<type>::storage * dst,
                                                          const nabla_cuda_col2im_1d_params & p, int i) {
    const int c = (int) nabla_cuda_fastdiv((uint32_t) i, p.t_out);
    const int t = i - c * (int) p.t_out.z;
    const int tp = t + p.p0;
    const nabla_cuda_frame_range fr = nabla_cuda_col2im_frames(tp, p.K, p.s0, p.T_in);
    float sum = 0.0f;
    for (int t_in = fr.first; t_in <= fr.last; ++t_in) {
        sum += nabla_cuda_elem_to_f32<type>(src[t_in * p.K_OC + c * p.K + (tp - t_in * p.s0)]);
    }
    dst[i] = nabla_cuda_elem_from_f32<type>(sum);
}

// ---------------------------------------------------------------------------------------------
// plans
// ---------------------------------------------------------------------------------------------

enum nabla_cuda_conv_layout {
    NABLA_CUDA_CONV_WHCN,
    NABLA_CUDA_CONV_CWHN
};

// 256 threads per block, ceil(total / 256) blocks, 32-bit totals.
inline dim3 nabla_cuda_conv_grid(int total) { return dim3((unsigned) ((total + 255) / 256), 1, 1); }

struct nabla_cuda_conv2d_dw_plan {
    nabla_cuda_conv_layout layout;
    bool half_kernel;
    nabla_cuda_conv2d_dw_params p;
    int total;
    dim3 grid;
};
// Fatal on a kernel neither F16 nor F32, a non-F32 input or output, and an input neither
// contiguous nor channel-fastest ("Unsupported memory layout for conv_2d_dw").
// Whether the planners below take a CONV_2D_DW, CONV_TRANSPOSE_2D, CONV_TRANSPOSE_1D or COL2IM_1D
// node: what they assert, so a node outside it stays on the CPU instead of stopping the process.
bool nabla_cuda_conv_dw_transpose_supported(const nabla_tensor * node);
nabla_cuda_conv2d_dw_plan nabla_cuda_plan_conv_2d_dw(const nabla_tensor * dst);

struct nabla_cuda_conv_transpose_2d_plan {
    bool half_kernel;
    nabla_cuda_conv_transpose_2d_params p;
    int total;
    dim3 grid;
};
nabla_cuda_conv_transpose_2d_plan nabla_cuda_plan_conv_transpose_2d(const nabla_tensor * dst);

struct nabla_cuda_conv_transpose_1d_plan {
    nabla_cuda_conv_transpose_1d_params p;
    dim3 grid;
};
nabla_cuda_conv_transpose_1d_plan nabla_cuda_plan_conv_transpose_1d(const nabla_tensor * dst);

struct nabla_cuda_col2im_1d_plan {
    nabla_type type;
    nabla_cuda_col2im_1d_params p;
    dim3 grid;
};
nabla_cuda_col2im_1d_plan nabla_cuda_plan_col2im_1d(const nabla_tensor * dst);

// ---------------------------------------------------------------------------------------------
// launchers (template-instances/conv-dw.cu, conv-transpose.cu, col2im.cu) and entries
// ---------------------------------------------------------------------------------------------

void conv2d_dw_cuda(const float * input, const void * kernel, float * dst, const nabla_cuda_conv2d_dw_plan & plan,
                    cudaStream_t stream);
void conv_transpose_2d_cuda(const float * input, const void * kernel, float * dst,
                            const nabla_cuda_conv_transpose_2d_plan & plan, cudaStream_t stream);
void conv_transpose_1d_cuda(const float * src0, const float * src1, float * dst,
                            const nabla_cuda_conv_transpose_1d_plan & plan, cudaStream_t stream);
void col2im_1d_cuda(const void * src, void * dst, const nabla_cuda_col2im_1d_plan & plan, cudaStream_t stream);

// The kernel each plan names (the instance table's test: every one exists).
const void * nabla_cuda_conv2d_dw_kernel(nabla_cuda_conv_layout layout, bool half_kernel);
const void * nabla_cuda_conv_transpose_2d_kernel(bool half_kernel);
const void * nabla_cuda_conv_transpose_1d_kernel();
const void * nabla_cuda_col2im_1d_kernel(nabla_type type);

void nabla_cuda_op_conv_2d_dw(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
void nabla_cuda_op_conv_transpose_2d(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
void nabla_cuda_op_conv_transpose_1d(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
void nabla_cuda_op_col2im_1d(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
