#pragma once
// The CUDA backend's image-to-columns unfold: IM2COL (one- and two-dimensional) and IM2COL_3D.
// Every output position's receptive field becomes one destination row; taps outside the image are
// zeros. Grid dimensions past 65,535 are folded into loops inside the kernels. What one thread
// writes is written once for the device and the host; the plans are host functions.
#include "base/nabla-host-device.h"
#include "core/cuda-context.h"
#include "ops/convert/cuda-cpy-elem.h"
#include "nabla.h"

#include <cuda_runtime_api.h>

#include <cstdint>

#define NABLA_CUDA_IM2COL_GRID_MAX 65535

struct nabla_cuda_im2col_params {
    int64_t IC, IW, IH, OH, OW, KW, KH, N;
    int64_t channel_stride, batch_stride;   // in elements
    int64_t N_OH, KH_KW, K;
    int s0, s1, p0, p1, d0, d1;
};

// The value of column i of row (q = n * OH + oh, ow).
NABLA_HOST_DEVICE inline float nabla_cuda_im2col_value(const float * input, const nabla_cuda_im2col_params & p,
                                                       int64_t q, int64_t ow, int64_t i) {
    const int64_t n = q / p.OH, oh = q % p.OH;
    const int64_t c = i / p.KH_KW;
    const int64_t ky = (i % p.KH_KW) / p.KW;
    const int64_t kx = i % p.KW;
    const int64_t y = oh * p.s1 - p.p1 + ky * p.d1;
    const int64_t x = ow * p.s0 - p.p0 + kx * p.d0;
    if (y < 0 || y >= p.IH || x < 0 || x >= p.IW) {
        return 0.0f;
    }
    return input[c * p.channel_stride + n * p.batch_stride + y * p.IW + x];
}

// What thread tid of nth in block (bx, by) writes: every position at a distance of 65,535 from the
// block's, along the row of K values.
template <typename T>
NABLA_HOST_DEVICE inline void nabla_cuda_im2col_thread(const float * input, T * dst, const nabla_cuda_im2col_params & p,
                                                       int64_t bx, int64_t by, int64_t tid, int64_t nth) {
    for (int64_t ow = bx; ow < p.OW; ow += NABLA_CUDA_IM2COL_GRID_MAX) {
        for (int64_t q = by; q < p.N_OH; q += NABLA_CUDA_IM2COL_GRID_MAX) {
            for (int64_t i = tid; i < p.K; i += nth) {
                const float v = nabla_cuda_im2col_value(input, p, q, ow, i);
                if constexpr (sizeof(T) == 2) {
                    dst[(q * p.OW + ow) * p.K + i] = __float2half_rn(v);
                } else {
                    dst[(q * p.OW + ow) * p.K + i] = v;
                }
            }
        }
    }
}

struct nabla_cuda_im2col_3d_params {
    int64_t N, IC, ID, IH, IW, OC, KD, KH, KW, OD, OH, OW;
    int64_t OH_OW, KD_KH_KW, ID_IH_IW, KH_KW, IH_IW, IC_ID_IH_IW, K, OW_KD_KH_KW, OD_OH_OW_K, OH_OW_K, OW_K, N_OD_OH,
        OD_OH;
    int64_t stride_q, stride_z, stride_y, stride_x;   // input strides in elements, dimensions 3, 2, 1, 0
    int s0, s1, s2, p0, p1, p2, d0, d1, d2;
};

// What the thread of column i does in block (by, bz): every position at a distance of 65,535.
template <typename T>
NABLA_HOST_DEVICE inline void nabla_cuda_im2col_3d_thread(const float * input, T * dst,
                                                          const nabla_cuda_im2col_3d_params & p, int64_t i, int64_t by,
                                                          int64_t bz) {
    if (i >= p.K || by >= p.OW || bz >= p.N_OD_OH) {
        return;
    }
    const int64_t c = i / p.KD_KH_KW;
    const int64_t kd = (i % p.KD_KH_KW) / p.KH_KW;
    const int64_t kh = (i % p.KH_KW) / p.KW;
    const int64_t kw = i % p.KW;
    for (int64_t ow = by; ow < p.OW; ow += NABLA_CUDA_IM2COL_GRID_MAX) {
        for (int64_t q = bz; q < p.N_OD_OH; q += NABLA_CUDA_IM2COL_GRID_MAX) {
            const int64_t n = q / p.OD_OH;
            const int64_t od = (q % p.OD_OH) / p.OH;
            const int64_t oh = q % p.OH;
            const int64_t x = ow * p.s0 + kw * p.d0 - p.p0;
            const int64_t y = oh * p.s1 + kh * p.d1 - p.p1;
            const int64_t z = od * p.s2 + kd * p.d2 - p.p2;
            const int64_t at = i + ow * p.K + oh * p.OW_K + od * p.OH_OW_K + n * p.OD_OH_OW_K;
            float v = 0.0f;
            if (x >= 0 && x < p.IW && y >= 0 && y < p.IH && z >= 0 && z < p.ID) {
                v = input[(n * p.IC + c) * p.stride_q + z * p.stride_z + y * p.stride_y + x * p.stride_x];
            }
            if constexpr (sizeof(T) == 2) {
                dst[at] = __float2half_rn(v);
            } else {
                dst[at] = v;
            }
        }
    }
}

struct nabla_cuda_im2col_plan {
    bool half_dst;
    nabla_cuda_im2col_params p;
    dim3 grid, block;
};
// Fatal on a non-F32 input ("src1->type == NABLA_TYPE_F32") and a destination neither F16 nor F32.
// Whether the planners below take an IM2COL or IM2COL_3D node: an f32 image into f32 or f16
// columns, and for the 3-d form a positive channel count (op_params[9]) that divides the image's
// fourth extent.
bool nabla_cuda_im2col_supported(const nabla_tensor * node);
nabla_cuda_im2col_plan nabla_cuda_plan_im2col(const nabla_tensor * dst);

struct nabla_cuda_im2col_3d_plan {
    bool half_dst;
    nabla_cuda_im2col_3d_params p;
    dim3 grid, block;
};
nabla_cuda_im2col_3d_plan nabla_cuda_plan_im2col_3d(const nabla_tensor * dst);

// template-instances/im2col.cu
void im2col_cuda(const float * input, void * dst, const nabla_cuda_im2col_plan & plan, cudaStream_t stream);
void im2col_3d_cuda(const float * input, void * dst, const nabla_cuda_im2col_3d_plan & plan, cudaStream_t stream);
const void * nabla_cuda_im2col_kernel(bool half_dst);
const void * nabla_cuda_im2col_3d_kernel(bool half_dst);

void nabla_cuda_op_im2col(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
void nabla_cuda_op_im2col_3d(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
