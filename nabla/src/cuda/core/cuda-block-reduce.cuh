#pragma once
// Block reductions of the element-wise kernels: butterfly shuffles over lane distances 16, 8, 4,
// 2, 1 leave the warp's result in every lane; a block of several warps passes its warps' results
// through a 32-float shared array (absent warps count as the identity) and shuffles again. A
// kernel that reuses the array needs a barrier between two reductions.

__device__ inline float nabla_cuda_warp_sum(float v) {
#pragma unroll
    for (int offset = 16; offset > 0; offset >>= 1) {
        v += __shfl_xor_sync(0xffffffffu, v, offset, 32);
    }
    return v;
}

__device__ inline float nabla_cuda_warp_max(float v) {
#pragma unroll
    for (int offset = 16; offset > 0; offset >>= 1) {
        v = fmaxf(v, __shfl_xor_sync(0xffffffffu, v, offset, 32));
    }
    return v;
}

// block_size 0: the launch's block size; buf holds 32 floats.
template <int block_size> __device__ inline float nabla_cuda_block_sum(float v, float * buf) {
    v = nabla_cuda_warp_sum(v);
    const int nth = block_size == 0 ? (int) blockDim.x : block_size;
    if (block_size == 32 || (block_size == 0 && nth <= 32)) {
        return v;
    }
    const int warp = threadIdx.x / 32, lane = threadIdx.x % 32;
    if (lane == 0) {
        buf[warp] = v;
    }
    __syncthreads();
    v = lane < nth / 32 ? buf[lane] : 0.0f;
    return nabla_cuda_warp_sum(v);
}

template <int block_size> __device__ inline float nabla_cuda_block_max(float v, float * buf) {
    v = nabla_cuda_warp_max(v);
    const int nth = block_size == 0 ? (int) blockDim.x : block_size;
    if (block_size == 32 || (block_size == 0 && nth <= 32)) {
        return v;
    }
    const int warp = threadIdx.x / 32, lane = threadIdx.x % 32;
    if (lane == 0) {
        buf[warp] = v;
    }
    __syncthreads();
    v = lane < nth / 32 ? buf[lane] : -INFINITY;
    return nabla_cuda_warp_max(v);
}
