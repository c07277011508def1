// The cross-entropy loss and gradient kernels, one warp per row, with the row in shared memory or
// read from global memory on every pass.
#include "core/cuda-block-reduce.cuh"
#include "core/cuda-device-code.cuh"
#include "ops/training/cuda-training.h"

template <bool use_shared>
static __global__ void cross_entropy_loss_f32(const float * logits, const float * labels, float * dst,
                                              const int nclasses, const int k) {
    NABLA_CUDA_DYNAMIC_SHARED(float, tmp);
    const int row = blockIdx.x;
    const int lane = threadIdx.x;
    const float * x = logits + (int64_t) row * nclasses;
    const float * l = labels + (int64_t) row * nclasses;
    const float max = nabla_cuda_warp_max(nabla_cuda_ce_lane_max(x, use_shared ? tmp : nullptr, nclasses, lane));
    const float * xs = use_shared ? tmp : x;
    const float sum = nabla_cuda_warp_sum(nabla_cuda_ce_lane_expsum(xs, nullptr, max, nclasses, lane));
    const float lsum = nabla_cuda_ce_log_sum(sum);
    const float loss = nabla_cuda_warp_sum(nabla_cuda_ce_lane_loss(xs, l, max, lsum, nclasses, lane));
    if (lane == 0) {
        dst[row] = nabla_cuda_ce_row_value(loss, k);
    }
}

template <bool use_shared>
static __global__ void cross_entropy_loss_back_f32(const float * grad, const float * logits, const float * labels,
                                                   float * dst, const int nclasses) {
    NABLA_CUDA_DYNAMIC_SHARED(float, tmp);
    const int row = blockIdx.x;
    const int lane = threadIdx.x;
    const float * x = logits + (int64_t) row * nclasses;
    const float * l = labels + (int64_t) row * nclasses;
    float * d_row = dst + (int64_t) row * nclasses;
    const float max = nabla_cuda_warp_max(nabla_cuda_ce_lane_max(x, use_shared ? tmp : nullptr, nclasses, lane));
    // the exponentials go to shared memory, or to the destination row as scratch
    float * e = use_shared ? tmp : d_row;
    const float sum = nabla_cuda_warp_sum(nabla_cuda_ce_lane_expsum(use_shared ? tmp : x, e, max, nclasses, lane));
    const float r = nabla_cuda_rcp_fast(sum);
    const float d = nabla_cuda_div_fast(grad[0], (float) gridDim.x);
    for (int i = lane; i < nclasses; i += 32) {
        d_row[i] = nabla_cuda_ce_back_elem(r, e[i], l[i], d);
    }
}

cudaError_t cross_entropy_loss_raise_smem(size_t smpbo) {
    return cudaFuncSetAttribute((cross_entropy_loss_f32<true>), cudaFuncAttributeMaxDynamicSharedMemorySize,
                                (int) smpbo);
}

cudaError_t cross_entropy_loss_back_raise_smem(size_t smpbo) {
    return cudaFuncSetAttribute((cross_entropy_loss_back_f32<true>), cudaFuncAttributeMaxDynamicSharedMemorySize,
                                (int) smpbo);
}

void cross_entropy_loss_cuda(const float * logits, const float * labels, float * dst,
                             const nabla_cuda_cross_entropy_plan & p, cudaStream_t stream) {
    if (p.shared_rows) {
        cross_entropy_loss_f32<true>
            <<<p.grid, p.block, p.nbytes_shared, stream>>>(logits, labels, dst, p.nclasses, p.nrows);
    } else {
        cross_entropy_loss_f32<false><<<p.grid, p.block, 0, stream>>>(logits, labels, dst, p.nclasses, p.nrows);
    }
}

void cross_entropy_loss_back_cuda(const float * grad, const float * logits, const float * labels, float * dst,
                                  const nabla_cuda_cross_entropy_plan & p, cudaStream_t stream) {
    if (p.shared_rows) {
        cross_entropy_loss_back_f32<true>
            <<<p.grid, p.block, p.nbytes_shared, stream>>>(grad, logits, labels, dst, p.nclasses);
    } else {
        cross_entropy_loss_back_f32<false><<<p.grid, p.block, 0, stream>>>(grad, logits, labels, dst, p.nclasses);
    }
}

const void * nabla_cuda_cross_entropy_loss_kernel(bool shared_rows) {
    return shared_rows ? (const void *) cross_entropy_loss_f32<true> : (const void *) cross_entropy_loss_f32<false>;
}

const void * nabla_cuda_cross_entropy_loss_back_kernel(bool shared_rows) {
    return shared_rows ? (const void *) cross_entropy_loss_back_f32<true>
                       : (const void *) cross_entropy_loss_back_f32<false>;
}
