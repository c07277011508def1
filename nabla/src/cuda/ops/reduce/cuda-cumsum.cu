// The CUMSUM kernel with its own warp-level scan (short or unpacked rows) and its launcher; the
// methods that take CUB are cumsum-cub.cu's. Built with flush-to-zero arithmetic.
#include "core/cuda-device-code.cuh"
#include "cuda-cumsum.h"

// Inclusive scan of v over the 32 lanes of a warp.
template <typename T> static __device__ T cumsum_warp_scan(T v, const int lane) {
#pragma unroll
    for (int off = 1; off < 32; off <<= 1) {
        const T u = __shfl_up_sync(0xffffffffu, v, off, 32);
        if (lane >= off) {
            v += u;
        }
    }
    return v;
}

// One block of B threads per row (B a multiple of 32); tiles of 4B elements. The row's elements
// are adjacent: the launcher refuses any other layout, so the element strides go unused.
template <typename T>
static __global__ void cumsum_kernel(const T * __restrict__ src, T * __restrict__ dst, const int64_t ne00,
                                     const int64_t ne01, const int64_t ne02, const int64_t ne03, const int64_t s00,
                                     const int64_t s01, const int64_t s02, const int64_t s03, const int64_t s0,
                                     const int64_t s1, const int64_t s2, const int64_t s3) {
    NABLA_CUDA_DYNAMIC_SHARED(float, smem);
    (void) s00;
    (void) s0;
    const int B = blockDim.x, W = B / 32;
    const int t = threadIdx.x, lane = t % 32, warp = t / 32;
    T * const warp_sums = smem + B;
    T * const carry = smem + B + W;
    T * const tile_total = smem + B + W + 1;
    if (t == 0) {
        *carry = 0;
    }
    __syncthreads();
    const int64_t i1 = blockIdx.x, i2 = blockIdx.y, i3 = blockIdx.z;
    if (i1 >= ne01 || i2 >= ne02 || i3 >= ne03) {
        return;
    }
    const T * x = src + i1 * s01 + i2 * s02 + i3 * s03;
    T * y = dst + i1 * s1 + i2 * s2 + i3 * s3;
    for (int64_t start = 0; start < ne00; start += 4 * (int64_t) B) {
        const int64_t i0 = start + 4 * t;
        T a[4];
        for (int k = 0; k < 4; ++k) {
            const T v = i0 + k < ne00 ? x[i0 + k] : T(0);
            a[k] = k == 0 ? v : v + a[k - 1];
        }
        const T own = i0 < ne00 ? a[3] : T(0);
        const T incl = cumsum_warp_scan(own, lane);
        smem[t] = incl;
        if (lane == 31) {
            warp_sums[warp] = incl;
        }
        __syncthreads();
        if (warp == 0) {
            const T v0 = lane < W ? warp_sums[lane] : T(0);
            const T v = cumsum_warp_scan(v0, lane);
            if (lane < W) {
                warp_sums[lane] = v - v0;
            }
            if (lane == W - 1) {
                *tile_total = v;
            }
        }
        __syncthreads();
        const T offset = (*carry + (smem[t] + warp_sums[warp])) - a[3];
        for (int k = 0; k < 4; ++k) {
            if (i0 + k < ne00) {
                y[i0 + k] = offset + a[k];
            }
        }
        __syncthreads();
        if (t == 0) {
            *carry = *tile_total + *carry;
        }
    }
}

void cumsum_f32_warp_scan_launch(const float * src, float * dst, const nabla_cuda_cumsum_plan & p,
                                 cudaStream_t stream) {
    cumsum_kernel<float><<<p.grid, p.block, p.smem, stream>>>(src, dst, p.ne[0], p.ne[1], p.ne[2], p.ne[3], p.s0[0],
                                                              p.s0[1], p.s0[2], p.s0[3], p.s[0], p.s[1], p.s[2],
                                                              p.s[3]);
}

const void * nabla_cuda_cumsum_warp_scan_kernel() { return (const void *) cumsum_kernel<float>; }
