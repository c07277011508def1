#pragma once
// Depth mixing on CUSTOM nodes made by nabla_depth_mix: for every token, the values (cur and the
// earlier block outputs) are RMS-normalised, scored against each query row with scale 1/sqrt(E),
// softmax-weighted over the values and summed. One block of 512 threads per token; a node is
// taken only when the predicate holds, else it stays on the CPU.
#include "base/nabla-host-device.h"
#include "core/cuda-context.h"
#include "ptx/cuda-ptx-fast-math.h"
#include "nabla.h"

#include <cuda_runtime_api.h>

#include <cstdint>

#define NABLA_CUDA_DEPTH_MIX_MAX_VALUES  9
#define NABLA_CUDA_DEPTH_MIX_MAX_QUERIES 4

// The values' rows in summation order: the last block first, then the blocks towards src[2], then
// cur; slots from V on are null with stride 0. Strides in floats.
struct depth_mix_rows {
    const float * row_ptr[NABLA_CUDA_DEPTH_MIX_MAX_VALUES];
    int64_t row_stride[NABLA_CUDA_DEPTH_MIX_MAX_VALUES];
};

struct nabla_cuda_depth_mix_plan {
    depth_mix_rows rows;
    int V;
    const float * query;
    int64_t query_row_stride;     // floats
    int64_t query_token_stride;   // floats; 0 when every token shares the query rows
    float * dst;
    int E;
    float eps;
    float scale;
    int Q;
    int width;   // 4: 16-byte groups, 1: single elements
    dim3 grid, block;
};

// The earlier blocks of a depth-mix node: the consecutive non-null sources from src[2] on (at most
// 8; a null source ends the count).
int nabla_cuda_depth_mix_blocks(const nabla_tensor * node);

// Whether the kernels take node: a CUSTOM node with nabla_depth_mix_compute as its callback, F32 and
// contiguous, an F32 query with unit element stride, 1 to 4 query rows, and F32 values with unit
// element stride.
bool nabla_cuda_is_depth_mix(const nabla_tensor * node);

// eps: the low 32 bits of the node's user-data word, as a float.
float nabla_cuda_depth_mix_eps(const nabla_tensor * node);

nabla_cuda_depth_mix_plan nabla_cuda_plan_depth_mix(const nabla_tensor * node);

// Thread q's mixing weights from the block's sums: ss[j * stride] (squares of value j) and
// d[j * stride] (value j against query row q); w[j * w_stride] = softmax_j(scale · inv_j · d_j) · inv_j
// with inv_j = rsqrt(ss_j / E + eps).
NABLA_HOST_DEVICE inline void nabla_cuda_depth_mix_weights(int V, const float * ss, const float * d, int stride,
                                                           float E, float eps, float scale, float * w, int w_stride) {
    float s[NABLA_CUDA_DEPTH_MIX_MAX_VALUES];
    float m = -INFINITY;
    for (int j = 0; j < V; ++j) {
        const float inv = nabla_cuda_rsqrt_fast(nabla_cuda_div_fast(ss[j * stride], E) + eps);
        s[j] = inv * d[j * stride] * scale;
        m = fmaxf(m, s[j]);
    }
    float S = 0.0f;
    for (int j = 0; j < V; ++j) {
        s[j] = nabla_cuda_exp2_fast((s[j] - m) * NABLA_CUDA_LOG2_E);
        S += s[j];
    }
    for (int j = 0; j < V; ++j) {
        const float inv = nabla_cuda_rsqrt_fast(nabla_cuda_div_fast(ss[j * stride], E) + eps);
        w[j * w_stride] = nabla_cuda_div_fast(s[j], S) * inv;
    }
}

// The instances (depth-mix.cu), by query rows (1..4) and width (1 or 4); fatal outside.
using nabla_cuda_depth_mix_launch_fn = void (*)(const nabla_cuda_depth_mix_plan & plan, cudaStream_t stream);
template <int Q, int width> void depth_mix_launch(const nabla_cuda_depth_mix_plan & plan, cudaStream_t stream);
nabla_cuda_depth_mix_launch_fn nabla_cuda_depth_mix_instance(int Q, int width);

void nabla_cuda_op_depth_mix(nabla_backend_cuda_context & ctx, nabla_tensor * node);
