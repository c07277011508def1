// The relative-position bias mask kernel for float and half masks and bias widths 8, 16 and 32.
#include "core/cuda-launch.cuh"
#include "ptx/cuda-ptx-pdl.cuh"
#include "cuda-rel-bias-mask.h"

static __device__ __forceinline__ float rel_bias_mask_load(const float * p) { return *p; }
static __device__ __forceinline__ float rel_bias_mask_load(const half * p) { return __half2float(*p); }

// Block (h, l, z): head h, global row l, chunk z of the key positions. The row's vector and offset
// stay in registers for the block.
template <typename M, int D>
static __global__ void rel_bias_mask_f16(const float * __restrict__ W, const float * __restrict__ R,
                                         const float * __restrict__ sinks, const int32_t * __restrict__ rel_pos,
                                         const M * __restrict__ mask, half * __restrict__ dst, const int n_buckets,
                                         const int n_kv, const int nr, const int chunk, const int64_t R_head,
                                         const int64_t R_row, const int64_t sinks_row, const int64_t rel_pos_row,
                                         const int64_t mask_row, const int64_t mask_stream, const int64_t dst_row,
                                         const int64_t dst_head, const int64_t dst_stream) {
    nabla_cuda_wait_previous_kernel();
    const int h = blockIdx.x;
    const int l = blockIdx.y;
    const int j0 = blockIdx.z * chunk;
    const int j1 = min(j0 + chunk, n_kv);
    const float sink = sinks[(int64_t) l * sinks_row + h];
    float r[D];
#pragma unroll
    for (int k = 0; k < D; ++k) {
        r[k] = R[(int64_t) h * R_head + (int64_t) l * R_row + k];
    }
    const int s = l / nr;
    const int row = l - s * nr;
    const int32_t * pos = rel_pos + (int64_t) l * rel_pos_row;
    const M * m = mask + (int64_t) s * mask_stream + (int64_t) row * mask_row;
    half * out = dst + (int64_t) row * dst_row + (int64_t) h * dst_head + (int64_t) s * dst_stream;
    for (int j = j0 + (int) threadIdx.x; j < j1; j += blockDim.x) {
        const float v = nabla_cuda_rel_bias_value<D>(W, r, n_buckets, pos[j], sink, rel_bias_mask_load(m + j));
        out[j] = __float2half_rn(v);
    }
}

template <typename M, int D> void rel_bias_mask_launch(const nabla_cuda_rel_bias_mask_plan & p, cudaStream_t stream) {
    const nabla_cuda_rel_bias_mask_args & a = p.args;
    const nabla_cuda_launch_params params = {p.grid, p.block, 0, stream};
    nabla_cuda_kernel_launch(rel_bias_mask_f16<M, D>, params, a.W, a.R, a.sinks, a.rel_pos, (const M *) a.mask, a.dst,
                             a.n_buckets, a.n_kv, a.nr, a.chunk, a.R_head, a.R_row, a.sinks_row, a.rel_pos_row,
                             a.mask_row, a.mask_stream, a.dst_row, a.dst_head, a.dst_stream);
}

template void rel_bias_mask_launch<float, 8>(const nabla_cuda_rel_bias_mask_plan &, cudaStream_t);
template void rel_bias_mask_launch<float, 16>(const nabla_cuda_rel_bias_mask_plan &, cudaStream_t);
template void rel_bias_mask_launch<float, 32>(const nabla_cuda_rel_bias_mask_plan &, cudaStream_t);
template void rel_bias_mask_launch<half, 8>(const nabla_cuda_rel_bias_mask_plan &, cudaStream_t);
template void rel_bias_mask_launch<half, 16>(const nabla_cuda_rel_bias_mask_plan &, cudaStream_t);
template void rel_bias_mask_launch<half, 32>(const nabla_cuda_rel_bias_mask_plan &, cudaStream_t);
