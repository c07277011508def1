#pragma once
// The CUDA backend's POOL_2D (one thread per output, or one warp per output for windows of 32
// elements and more), POOL_1D (one thread per output, or one block per row for a global pool of a
// long row) and PAD (constant zeros or circular wrap-around). All data is f32. What one thread (or
// lane) does is written once for the device and the host; the plans are host functions.
//
// Two-dimensional average pooling divides by k0 * k1 even where padding clips the window, while
// one-dimensional average pooling divides by the count inside the row; maximum pooling over a window
// with no element (or only -inf) gives the lowest finite float, not -inf.
#include "base/nabla-host-device.h"
#include "core/cuda-context.h"
#include "core/cuda-device-info.h"
#include "ptx/cuda-ptx-fast-math.h"
#include "nabla.h"

#include <cuda_runtime_api.h>

#include <cstdint>

#define NABLA_CUDA_POOL_LOWEST (-3.40282347e38f)

NABLA_HOST_DEVICE inline float nabla_cuda_pool_max(float a, float b) { return fmaxf(a, b); }

struct nabla_cuda_pool2d_params {
    int IH, IW, OH, OW, kh, kw, sh, sw, ph, pw, E;
    int kind;   // nabla_op_pool: 0 maximum, 1 average
};

struct nabla_cuda_pool2d_window {
    int y0, y1, x0, x1;   // rows [y0, y1), columns [x0, x1)
    int plane, oy, ox;
};

NABLA_HOST_DEVICE inline nabla_cuda_pool2d_window nabla_cuda_pool2d_window_of(const nabla_cuda_pool2d_params & p,
                                                                              int g) {
    nabla_cuda_pool2d_window w;
    w.plane = g / (p.OH * p.OW);
    w.oy = (g % (p.OH * p.OW)) / p.OW;
    w.ox = g % p.OW;
    const int sy = w.oy * p.sh - p.ph, sx = w.ox * p.sw - p.pw;
    w.y0 = sy > 0 ? sy : 0;
    w.y1 = sy + p.kh < p.IH ? sy + p.kh : p.IH;
    w.x0 = sx > 0 ? sx : 0;
    w.x1 = sx + p.kw < p.IW ? sx + p.kw : p.IW;
    return w;
}

// 1 / (kh * kw) in double precision, rounded to float: padded positions count as zeros.
NABLA_HOST_DEVICE inline float nabla_cuda_pool2d_scale(const nabla_cuda_pool2d_params & p) {
    return (float) (1.0 / ((double) p.kh * p.kw));
}

NABLA_HOST_DEVICE inline float nabla_cuda_pool_init(int kind) { return kind == 0 ? NABLA_CUDA_POOL_LOWEST : 0.0f; }

NABLA_HOST_DEVICE inline float nabla_cuda_pool2d_step(int kind, float res, float v, float scale) {
    return kind == 0 ? nabla_cuda_pool_max(res, v) : nabla_cuda_fma(v, scale, res);
}

// Output g (below E) of the per-thread kernel.
NABLA_HOST_DEVICE inline void nabla_cuda_pool2d_thread(const float * src, float * dst,
                                                       const nabla_cuda_pool2d_params & p, int g) {
    const nabla_cuda_pool2d_window w = nabla_cuda_pool2d_window_of(p, g);
    const float * plane = src + (int64_t) w.plane * p.IH * p.IW;
    const float scale = nabla_cuda_pool2d_scale(p);
    float res = nabla_cuda_pool_init(p.kind);
    for (int y = w.y0; y < w.y1; ++y) {
        for (int x = w.x0; x < w.x1; ++x) {
            res = nabla_cuda_pool2d_step(p.kind, res, plane[y * p.IW + x], scale);
        }
    }
    dst[(int64_t) w.plane * p.OH * p.OW + w.oy * p.OW + w.ox] = res;
}

// Lane l's part of output g in the warp kernel: the window elements l, l + 32, ... in row-major
// order; the warp then combines the lanes (maximum, or sum).
NABLA_HOST_DEVICE inline float nabla_cuda_pool2d_lane(const float * src, const nabla_cuda_pool2d_params & p, int g,
                                                      int lane) {
    const nabla_cuda_pool2d_window w = nabla_cuda_pool2d_window_of(p, g);
    const float * plane = src + (int64_t) w.plane * p.IH * p.IW;
    const float scale = nabla_cuda_pool2d_scale(p);
    const int wn = w.x1 - w.x0;
    const int rows = w.y1 - w.y0;
    const int cnt = wn > 0 && rows > 0 ? wn * rows : 0;
    float res = nabla_cuda_pool_init(p.kind);
    for (int e = lane; e < cnt; e += 32) {
        res = nabla_cuda_pool2d_step(p.kind, res, plane[(w.y0 + e / wn) * p.IW + w.x0 + e % wn], scale);
    }
    return res;
}

NABLA_HOST_DEVICE inline float nabla_cuda_pool_combine(int kind, float a, float b) {
    return kind == 0 ? nabla_cuda_pool_max(a, b) : a + b;
}

struct nabla_cuda_pool1d_params {
    int IW, OW, k0, s0, p0, total;
    int kind;
};

// Output g (below OW * rows) of the per-element kernel; a kind other than 0 and 1 writes nothing.
NABLA_HOST_DEVICE inline void nabla_cuda_pool1d_thread(const float * src, float * dst,
                                                       const nabla_cuda_pool1d_params & p, int g) {
    const int row = g / p.OW, o = g % p.OW;
    const int start = o * p.s0 - p.p0;
    const int lo = start > 0 ? start : 0;
    const int hi = start + p.k0 < p.IW ? start + p.k0 : p.IW;
    const float * x = src + (int64_t) row * p.IW;
    if (p.kind == 0) {
        float res = NABLA_CUDA_POOL_LOWEST;
        for (int i = lo; i < hi; ++i) {
            res = nabla_cuda_pool_max(res, x[i]);
        }
        dst[g] = res;
    } else if (p.kind == 1) {
        float sum = 0.0f;
        for (int i = lo; i < hi; ++i) {
            sum += x[i];
        }
        dst[g] = hi > lo ? nabla_cuda_div_fast(sum, (float) (hi - lo)) : 0.0f;
    }
}

// Thread tid's fold of row x (n elements) in the row kernel, before the block reduction.
template <int kind>
NABLA_HOST_DEVICE inline float nabla_cuda_pool1d_row_fold(const float * x, int n, int tid, int nth) {
    float res = kind == 0 ? NABLA_CUDA_POOL_LOWEST : 0.0f;
    for (int i = tid; i < n; i += nth) {
        res = kind == 0 ? nabla_cuda_pool_max(res, x[i]) : res + x[i];
    }
    return res;
}

struct nabla_cuda_pad_params {
    uint64_t s00, s01, s02, s03;   // source strides in elements
    int lp0, rp0, lp1, rp1, lp2, rp2, lp3, rp3;
    int ne0, ne1, ne2, ne3;
    bool circular;
};

// The source offset of destination element (i0, i1, i2, i3), or -1 for a zero border (constant mode).
NABLA_HOST_DEVICE inline int64_t nabla_cuda_pad_source(const nabla_cuda_pad_params & p, int i0, int i1, int i2,
                                                       int i3) {
    const int lp[4] = {p.lp0, p.lp1, p.lp2, p.lp3};
    const int rp[4] = {p.rp0, p.rp1, p.rp2, p.rp3};
    const int ne[4] = {p.ne0, p.ne1, p.ne2, p.ne3};
    const int i[4] = {i0, i1, i2, i3};
    const uint64_t s[4] = {p.s00, p.s01, p.s02, p.s03};
    int64_t at = 0;
    for (int d = 0; d < 4; ++d) {
        int j;
        if (p.circular) {
            // a true modulo: a leading pad longer than the source still wraps inside it
            const int n = ne[d] - lp[d] - rp[d];
            j = ((i[d] - lp[d]) % n + n) % n;
        } else {
            if (i[d] < lp[d] || i[d] >= ne[d] - rp[d]) {
                return -1;
            }
            j = i[d] - lp[d];
        }
        at += (int64_t) j * (int64_t) s[d];
    }
    return at;
}

// What the thread of column i0 writes in block (by, bz) of a grid (gy, gz).
NABLA_HOST_DEVICE inline void nabla_cuda_pad_thread(const float * src, float * dst, const nabla_cuda_pad_params & p,
                                                    int i0, int by, int bz, int gy, int gz) {
    if (i0 >= p.ne0) {
        return;
    }
    for (int i1 = by; i1 < p.ne1; i1 += gy) {
        for (int q = bz; q < p.ne2 * p.ne3; q += gz) {
            const int i2 = q % p.ne2, i3 = q / p.ne2;
            const int64_t at = nabla_cuda_pad_source(p, i0, i1, i2, i3);
            dst[(((int64_t) i3 * p.ne2 + i2) * p.ne1 + i1) * p.ne0 + i0] = at < 0 ? 0.0f : src[at];
        }
    }
}

// ---------------------------------------------------------------------------------------------
// plans
// ---------------------------------------------------------------------------------------------

struct nabla_cuda_pool2d_plan {
    bool warp;   // one warp per output (windows of 32 elements or more)
    nabla_cuda_pool2d_params p;
    dim3 grid, block;
};
// Whether the planners below take a POOL_2D, POOL_1D or PAD node: f32 in and out; the pools read a
// contiguous source and count outputs in 32 bits, circular padding needs a source element.
bool nabla_cuda_pool_pad_supported(const nabla_tensor * node);
nabla_cuda_pool2d_plan nabla_cuda_plan_pool_2d(const nabla_tensor * dst);

struct nabla_cuda_pool1d_plan {
    bool row;   // one block per row: a global pool of rows of 256 elements or more
    nabla_cuda_pool1d_params p;
    int rows;
    dim3 grid, block;
};
// nsm: the current device's multiprocessors, which choose the row kernel's block size.
nabla_cuda_pool1d_plan nabla_cuda_plan_pool_1d(const nabla_tensor * dst, int nsm);

struct nabla_cuda_pad_plan {
    nabla_cuda_pad_params p;
    dim3 grid;
};
nabla_cuda_pad_plan nabla_cuda_plan_pad(const nabla_tensor * dst);

// template-instances/pool.cu and pad.cu
void pool2d_cuda(const float * src, float * dst, const nabla_cuda_pool2d_plan & plan, cudaStream_t stream);
void pool1d_cuda(const float * src, float * dst, const nabla_cuda_pool1d_plan & plan, cudaStream_t stream);
void pad_f32_cuda(const float * src, float * dst, const nabla_cuda_pad_plan & plan, cudaStream_t stream);
const void * nabla_cuda_pool2d_kernel(bool warp);
// the row kernel of kind 0 or 1 when row, else the per-element kernel
const void * nabla_cuda_pool1d_kernel(bool row, int kind);
const void * nabla_cuda_pad_kernel();

void nabla_cuda_op_pool_2d(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
void nabla_cuda_op_pool_1d(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
void nabla_cuda_op_pad(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
