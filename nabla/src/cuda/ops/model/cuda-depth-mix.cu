// The depth-mix kernel: block t mixes token t; the value rows are read twice (statistics, then the
// weighted sum) rather than staged in shared memory.
#include "core/cuda-launch.cuh"
#include "ptx/cuda-ptx-pdl.cuh"
#include "core/cuda-block-reduce.cuh"
#include "cuda-depth-mix.h"

template <int width> struct depth_mix_group;
template <> struct depth_mix_group<1> {
    float v[1];
    static __device__ __forceinline__ depth_mix_group load(const float * p) { return {{__ldg(p)}}; }
};
template <> struct depth_mix_group<4> {
    float v[4];
    static __device__ __forceinline__ depth_mix_group load(const float * p) {
        const float4 x = __ldg((const float4 *) p);
        return {{x.x, x.y, x.z, x.w}};
    }
};

template <int Q, int width>
static __global__ void __launch_bounds__(512)
    depth_mix_f32(const depth_mix_rows rows, const int V, const float * __restrict__ query,
                  const int64_t query_row_stride, const int64_t query_token_stride, float * __restrict__ dst,
                  const int E, const float eps, const float scale) {
    constexpr int MV = NABLA_CUDA_DEPTH_MIX_MAX_VALUES;
    constexpr int nth = 512;
    __shared__ float buf[MV * (1 + Q)][16];
    __shared__ float w[MV * Q];
    nabla_cuda_wait_previous_kernel();

    const int64_t t = blockIdx.x;
    const int tid = threadIdx.x;
    const int warp = tid / 32, lane = tid % 32;
    const int n_groups = E / width;
    const float * q_tok = query + t * query_token_stride;

    // 1. partial sums of every thread
    float ss[MV], d[MV][Q];
#pragma unroll
    for (int j = 0; j < MV; ++j) {
        ss[j] = 0.0f;
#pragma unroll
        for (int q = 0; q < Q; ++q) {
            d[j][q] = 0.0f;
        }
    }
    for (int g = tid; g < n_groups; g += nth) {
        depth_mix_group<width> qv[Q];
#pragma unroll
        for (int q = 0; q < Q; ++q) {
            qv[q] = depth_mix_group<width>::load(q_tok + q * query_row_stride + (int64_t) g * width);
        }
#pragma unroll
        for (int j = 0; j < MV; ++j) {
            if (j < V) {
                const depth_mix_group<width> v =
                    depth_mix_group<width>::load(rows.row_ptr[j] + t * rows.row_stride[j] + (int64_t) g * width);
#pragma unroll
                for (int k = 0; k < width; ++k) {
                    ss[j] = fmaf(v.v[k], v.v[k], ss[j]);
#pragma unroll
                    for (int q = 0; q < Q; ++q) {
                        d[j][q] = fmaf(qv[q].v[k], v.v[k], d[j][q]);
                    }
                }
            }
        }
    }

    // 2. block reduction: warps into the columns of buf, then one warp per row
#pragma unroll
    for (int j = 0; j < MV; ++j) {
        if (j < V) {
            const float s = nabla_cuda_warp_sum(ss[j]);
            if (lane == 0) {
                buf[j * (1 + Q)][warp] = s;
            }
#pragma unroll
            for (int q = 0; q < Q; ++q) {
                const float x = nabla_cuda_warp_sum(d[j][q]);
                if (lane == 0) {
                    buf[j * (1 + Q) + 1 + q][warp] = x;
                }
            }
        }
    }
    __syncthreads();
    for (int r = warp; r < V * (1 + Q); r += nth / 32) {
        const float s = nabla_cuda_warp_sum(lane < 16 ? buf[r][lane] : 0.0f);
        if (lane == 0) {
            buf[r][0] = s;
        }
    }
    __syncthreads();

    // 3. weights of query row q
    if (tid < Q) {
        nabla_cuda_depth_mix_weights(V, &buf[0][0], &buf[1 + tid][0], (1 + Q) * 16, (float) E, eps, scale, &w[tid], Q);
    }
    __syncthreads();

    // 4. the weighted sums
    for (int g = tid; g < n_groups; g += nth) {
        float acc[Q][width];
#pragma unroll
        for (int q = 0; q < Q; ++q) {
#pragma unroll
            for (int k = 0; k < width; ++k) {
                acc[q][k] = 0.0f;
            }
        }
#pragma unroll
        for (int j = 0; j < MV; ++j) {
            if (j < V) {
                const depth_mix_group<width> v =
                    depth_mix_group<width>::load(rows.row_ptr[j] + t * rows.row_stride[j] + (int64_t) g * width);
#pragma unroll
                for (int q = 0; q < Q; ++q) {
#pragma unroll
                    for (int k = 0; k < width; ++k) {
                        acc[q][k] = fmaf(w[j * Q + q], v.v[k], acc[q][k]);
                    }
                }
            }
        }
#pragma unroll
        for (int q = 0; q < Q; ++q) {
            float * out = dst + (t * Q + q) * E + (int64_t) g * width;
#pragma unroll
            for (int k = 0; k < width; ++k) {
                out[k] = acc[q][k];
            }
        }
    }
}

template <int Q, int width> void depth_mix_launch(const nabla_cuda_depth_mix_plan & p, cudaStream_t stream) {
    const nabla_cuda_launch_params params = {p.grid, p.block, 0, stream};
    nabla_cuda_kernel_launch(depth_mix_f32<Q, width>, params, p.rows, p.V, p.query, p.query_row_stride,
                             p.query_token_stride, p.dst, p.E, p.eps, p.scale);
}

template void depth_mix_launch<1, 1>(const nabla_cuda_depth_mix_plan &, cudaStream_t);
template void depth_mix_launch<1, 4>(const nabla_cuda_depth_mix_plan &, cudaStream_t);
template void depth_mix_launch<2, 1>(const nabla_cuda_depth_mix_plan &, cudaStream_t);
template void depth_mix_launch<2, 4>(const nabla_cuda_depth_mix_plan &, cudaStream_t);
template void depth_mix_launch<3, 1>(const nabla_cuda_depth_mix_plan &, cudaStream_t);
template void depth_mix_launch<3, 4>(const nabla_cuda_depth_mix_plan &, cudaStream_t);
template void depth_mix_launch<4, 1>(const nabla_cuda_depth_mix_plan &, cudaStream_t);
template void depth_mix_launch<4, 4>(const nabla_cuda_depth_mix_plan &, cudaStream_t);
