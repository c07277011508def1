#pragma once
// The relative-position bias mask on CUSTOM nodes made by nabla_kq_mask_rel_pos: for stream s, row
// r (global row l = s·nr + r), head h and key position j,
// dst = half((W[b]·R[l][h] - sinks[l][h]) + mask[s][r][j]) with b = max(rel_pos[l][j], 0), the bias
// 0 when b >= n_buckets. One block of 128 threads per (head, row, chunk of 1024 key positions).
#include "base/nabla-host-device.h"
#include "core/cuda-context.h"
#include "nabla.h"

#include <cuda_fp16.h>
#include <cuda_runtime_api.h>

#include <cstdint>

#define NABLA_CUDA_REL_BIAS_CHUNK 1024

// The kernel's arguments (strides in elements of their tensor).
struct nabla_cuda_rel_bias_mask_args {
    const float * W;
    const float * R;
    const float * sinks;
    const int32_t * rel_pos;
    const void * mask;
    half * dst;
    int n_buckets, n_kv, nr, chunk;
    int64_t R_head, R_row, sinks_row, rel_pos_row, mask_row, mask_stream, dst_row, dst_head, dst_stream;
};

struct nabla_cuda_rel_bias_mask_plan {
    nabla_cuda_rel_bias_mask_args args;
    bool half_mask;
    int D;   // the instance's bias width: 8, 16 or 32
    dim3 grid, block;
};

// Whether the kernels take node: a CUSTOM node with nabla_kq_mask_rel_pos_compute as its callback,
// f32 W, R and sinks, i32 positions, an F32 or F16 mask, an F16 result, a bias width of 8, 16 or
// 32, and at most 65535 rows (times streams) and 65535 key chunks (the grid's y and z).
bool nabla_cuda_is_rel_bias_mask(const nabla_tensor * node);

nabla_cuda_rel_bias_mask_plan nabla_cuda_plan_rel_bias_mask(const nabla_tensor * node);

// One value before rounding: (bias - sink) + m, the bias the dot product of bucket b's row of W with
// the row's vector r (fused multiply-adds from 0, ascending), 0 for a bucket past the table; a
// negative bucket is bucket 0.
template <int D>
NABLA_HOST_DEVICE inline float nabla_cuda_rel_bias_value(const float * W, const float * r, int n_buckets,
                                                         int32_t bucket, float sink, float m) {
    const int32_t b = bucket < 0 ? 0 : bucket;
    float bias = 0.0f;
    if (b < n_buckets) {
        const float * w = W + (int64_t) b * D;
        for (int k = 0; k < D; ++k) {
#if defined(__CUDA_ARCH__)
            bias = fmaf(__ldg(w + k), r[k], bias);
#else
            bias = fmaf(w[k], r[k], bias);
#endif
        }
    }
    return (bias - sink) + m;
}

// The instances (rel-bias-mask.cu), by mask type and D; fatal for another D.
using nabla_cuda_rel_bias_mask_launch_fn = void (*)(const nabla_cuda_rel_bias_mask_plan & plan, cudaStream_t stream);
template <typename M, int D> void rel_bias_mask_launch(const nabla_cuda_rel_bias_mask_plan & plan, cudaStream_t stream);
nabla_cuda_rel_bias_mask_launch_fn nabla_cuda_rel_bias_mask_instance(bool half_mask, int D);

void nabla_cuda_op_rel_bias_mask(nabla_backend_cuda_context & ctx, nabla_tensor * node);
