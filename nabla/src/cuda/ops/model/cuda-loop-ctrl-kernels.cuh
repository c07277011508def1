#pragma once
// The loop-control kernels: one block per gate row (all tokens at once), one warp per output row.
// Included by the instance files.
#include "core/cuda-launch.cuh"
#include "ptx/cuda-ptx-pdl.cuh"
#include "core/cuda-block-reduce.cuh"
#include "ptx/cuda-ptx-fast-math.h"
#include "cuda-loop-ctrl.h"

// Block g computes gate row g for every token: pairs of W's row against pairs of x0 (the first
// n_pairs_x0 pairs) or x1, one 8-byte load each.
template <int T, int BS>
static __global__ void __launch_bounds__(BS)
    loop_ctrl_gate(const float * __restrict__ W, const float * __restrict__ x0, const float * __restrict__ x1,
                   float * __restrict__ gate, const int n_pairs, const int n_pairs_x0, const int64_t x0_stride,
                   const int64_t x1_stride, const int gate_stride) {
    nabla_cuda_wait_previous_kernel();
    __shared__ float buf_iw[32];
    const int g = blockIdx.x;
    const int tid = threadIdx.x;
    if constexpr (BS > 32) {
        if (tid < 32) {
            buf_iw[tid] = 0.0f;
        }
        __syncthreads();
    }
    float acc[T];
#pragma unroll
    for (int t = 0; t < T; ++t) {
        acc[t] = 0.0f;
    }
    const float2 * w = (const float2 *) (W + (int64_t) g * 2 * n_pairs);
    for (int i = tid; i < n_pairs; i += BS) {
        const float2 wv = __ldg(w + i);
#pragma unroll
        for (int t = 0; t < T; ++t) {
            const float2 in = i < n_pairs_x0 ? __ldg((const float2 *) (x0 + t * x0_stride) + i)
                                             : __ldg((const float2 *) (x1 + t * x1_stride) + (i - n_pairs_x0));
            acc[t] = fmaf(wv.y, in.y, fmaf(wv.x, in.x, acc[t]));
        }
    }
    const int warp = tid / 32, lane = tid % 32;
#pragma unroll
    for (int t = 0; t < T; ++t) {
        float s = nabla_cuda_warp_sum(acc[t]);
        if constexpr (BS > 32) {
            if (lane == 0) {
                buf_iw[warp] = s;
            }
            __syncthreads();
            if (warp == 0) {
                s = nabla_cuda_warp_sum(buf_iw[lane]);
            }
            __syncthreads();
        }
        acc[t] = s;
    }
#pragma unroll
    for (int t = 0; t < T; ++t) {
        if (tid == t) {
            gate[t * gate_stride + g] = acc[t];
        }
    }
}

// Warp y of block b handles row r = b * blockDim.y + y of A and B; lane t (t < T) writes token t.
// prev and cand go through ordinary loads: dst may be the same memory.
template <int T>
static __global__ void loop_ctrl_out(const float * __restrict__ A, const float * __restrict__ B,
                                     const float * __restrict__ gate, const float * prev, const float * cand,
                                     float * dst, const int H, const int64_t prev_stride, const int64_t cand_stride,
                                     const int64_t dst_stride) {
    nabla_cuda_wait_previous_kernel();
    const int lane = threadIdx.x;
    const int64_t r = (int64_t) blockIdx.x * blockDim.y + threadIdx.y;
    float sA[T], sB[T];
#pragma unroll
    for (int t = 0; t < T; ++t) {
        sA[t] = 0.0f;
        sB[t] = 0.0f;
    }
    const float2 * a = (const float2 *) (A + r * H);
    const float2 * b = (const float2 *) (B + r * H);
    for (int i = lane; i < H / 2; i += 32) {
        const float2 av = __ldg(a + i);
        const float2 bv = __ldg(b + i);
#pragma unroll
        for (int t = 0; t < T; ++t) {
            const float2 gv = __ldg((const float2 *) (gate + t * H) + i);
            sA[t] = fmaf(av.y, gv.y, fmaf(av.x, gv.x, sA[t]));
            sB[t] = fmaf(bv.y, gv.y, fmaf(bv.x, gv.x, sB[t]));
        }
    }
#pragma unroll
    for (int t = 0; t < T; ++t) {
        sA[t] = nabla_cuda_warp_sum(sA[t]);
        sB[t] = nabla_cuda_warp_sum(sB[t]);
    }
#pragma unroll
    for (int t = 0; t < T; ++t) {
        if (lane == t) {
            const float p = prev[t * prev_stride + r];
            const float c = cand[t * cand_stride + r];
            dst[t * dst_stride + r] = nabla_cuda_loop_ctrl_value(p, c, sA[t], sB[t]);
        }
    }
}

template <int T, int BS>
void loop_ctrl_gate_launch(const nabla_cuda_loop_ctrl_args & a, dim3 grid, dim3 block, cudaStream_t stream) {
    const nabla_cuda_launch_params params = {grid, block, 0, stream};
    nabla_cuda_kernel_launch(loop_ctrl_gate<T, BS>, params, a.W, a.x0, a.x1, a.gate, (int) a.F, (int) (a.F / 2),
                             a.x0_stride, a.x1_stride, a.H);
}

template <int T>
void loop_ctrl_out_launch(const nabla_cuda_loop_ctrl_args & a, dim3 grid, dim3 block, cudaStream_t stream) {
    const nabla_cuda_launch_params params = {grid, block, 0, stream};
    nabla_cuda_kernel_launch(loop_ctrl_out<T>, params, a.A, a.B, (const float *) a.gate, a.prev, a.cand, a.dst, a.H,
                             a.prev_stride, a.cand_stride, a.dst_stride);
}

#define NABLA_CUDA_LOOP_CTRL_GATE_INSTANCES(T)                                                                \
    template void loop_ctrl_gate_launch<T, 32>(const nabla_cuda_loop_ctrl_args &, dim3, dim3, cudaStream_t);  \
    template void loop_ctrl_gate_launch<T, 64>(const nabla_cuda_loop_ctrl_args &, dim3, dim3, cudaStream_t);  \
    template void loop_ctrl_gate_launch<T, 96>(const nabla_cuda_loop_ctrl_args &, dim3, dim3, cudaStream_t);  \
    template void loop_ctrl_gate_launch<T, 128>(const nabla_cuda_loop_ctrl_args &, dim3, dim3, cudaStream_t); \
    template void loop_ctrl_gate_launch<T, 160>(const nabla_cuda_loop_ctrl_args &, dim3, dim3, cudaStream_t); \
    template void loop_ctrl_gate_launch<T, 192>(const nabla_cuda_loop_ctrl_args &, dim3, dim3, cudaStream_t); \
    template void loop_ctrl_gate_launch<T, 224>(const nabla_cuda_loop_ctrl_args &, dim3, dim3, cudaStream_t); \
    template void loop_ctrl_gate_launch<T, 256>(const nabla_cuda_loop_ctrl_args &, dim3, dim3, cudaStream_t);
