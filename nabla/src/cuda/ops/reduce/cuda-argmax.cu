// ARGMAX: one block per row, warp butterflies over (value, index) pairs. Among equal maxima the
// largest index wins, as on the CPU; a row of -inf still names one of its columns.
#include "cuda-argsort-kernels.h"

#include <cmath>

// Whether (val, idx) beats (maxval, argmax): larger, or as large at a larger index.
static __device__ __forceinline__ bool argmax_beats(float val, int idx, float maxval, int argmax) {
    return val > maxval || (val == maxval && idx > argmax);
}

static __global__ void argmax_f32(const float * __restrict__ x, int32_t * __restrict__ dst, const int64_t ncols) {
    const int64_t row = blockIdx.x;
    const float * x_row = x + row * ncols;
    float maxval = -INFINITY;
    int argmax = -1;
    for (int64_t c = threadIdx.x; c < ncols; c += blockDim.x) {
        const float v = x_row[c];
        if (v >= maxval) {
            maxval = v;
            argmax = (int) c;
        }
    }
    for (int offset = 16; offset > 0; offset >>= 1) {
        const float val = __shfl_xor_sync(0xFFFFFFFF, maxval, offset, 32);
        const int idx = __shfl_xor_sync(0xFFFFFFFF, argmax, offset, 32);
        if (argmax_beats(val, idx, maxval, argmax)) {
            maxval = val;
            argmax = idx;
        }
    }
    const int warp_id = threadIdx.x / 32;
    const int lane_id = threadIdx.x % 32;
    if (blockDim.x >= 64) {
        __shared__ float shared_maxval[32];
        __shared__ int shared_argmax[32];
        if (lane_id == 0) {
            shared_maxval[warp_id] = maxval;
            shared_argmax[warp_id] = argmax;
        }
        __syncthreads();
        if (warp_id == 0) {
            if (lane_id < (int) (blockDim.x / 32)) {
                maxval = shared_maxval[lane_id];
                argmax = shared_argmax[lane_id];
            }
            for (int offset = 16; offset > 0; offset >>= 1) {
                const float val = __shfl_xor_sync(0xFFFFFFFF, maxval, offset, 32);
                const int idx = __shfl_xor_sync(0xFFFFFFFF, argmax, offset, 32);
                if (argmax_beats(val, idx, maxval, argmax)) {
                    maxval = val;
                    argmax = idx;
                }
            }
        }
    }
    if (threadIdx.x == 0) {
        dst[row] = argmax;
    }
}

void argmax_f32_cuda(const float * x, int32_t * dst, int64_t ncols, int64_t nrows, cudaStream_t stream) {
    argmax_f32<<<(unsigned) nrows, nabla_cuda_argmax_block(ncols), 0, stream>>>(x, dst, ncols);
}
