// Layer, L2 and group normalization kernels and the RMS gradient.
#include "cuda-norm-kernels.cuh"

template <int B, bool weight, bool bias> static __global__ void norm_f32(const nabla_cuda_rows_args a) {
    NABLA_CUDA_DYNAMIC_SHARED(float2, pair_slots);
    const int row = blockIdx.x, tid = threadIdx.x;
    NABLA_CUDA_ROWS_LOOP(a) {
        const int64_t src = nabla_cuda_rows_src(a, row, channel, sample);
        const nabla_cuda_sum2 total = nabla_cuda_block_sum2<B>(nabla_cuda_norm_partial(a, src, tid, B), pair_slots);
        nabla_cuda_norm_store<weight, bias>(a, src, nabla_cuda_rows_dst(a, row, channel, sample), total, tid, B);
        __syncthreads();
    }
}

template <int B> static __global__ void l2_norm_f32(const nabla_cuda_rows_args a) {
    NABLA_CUDA_DYNAMIC_SHARED(float, slots);
    const int row = blockIdx.x, tid = threadIdx.x;
    NABLA_CUDA_ROWS_LOOP(a) {
        const int64_t src = nabla_cuda_rows_src(a, row, channel, sample);
        float sumsq = 0.0f;
        for (int col = tid; col < a.ncols; col += B) {
            const float v = ((const float *) a.x)[src + col];
            sumsq += v * v;
        }
        sumsq = nabla_cuda_block_sum<B>(sumsq, slots);
        nabla_cuda_l2_norm_store(a, src, nabla_cuda_rows_dst(a, row, channel, sample), sumsq, tid, B);
        __syncthreads();
    }
}

template <int B> static __global__ void group_norm_f32(const nabla_cuda_group_norm_args a) {
    NABLA_CUDA_DYNAMIC_SHARED(float, slots);
    const nabla_cuda_group_span s = nabla_cuda_group_norm_span(a, blockIdx.x);
    if (s.count == 0) {
        return;
    }
    const int tid = threadIdx.x;
    const float mean = nabla_cuda_block_sum<B>(nabla_cuda_group_norm_sum(a, s, tid, B), slots) / (float) s.count;
    const float var =
        nabla_cuda_block_sum<B>(nabla_cuda_group_norm_center(a, s, mean, tid, B), slots + 32) / (float) s.count;
    nabla_cuda_group_norm_scale(a, s, rsqrtf(var + a.eps), tid, B);
}

template <int B> static __global__ void rms_norm_back_f32(const nabla_cuda_norm_back_args a) {
    __shared__ float2 pair_slots[32];
    const nabla_cuda_sum2 total =
        nabla_cuda_block_sum2<B>(nabla_cuda_norm_back_partial(a, blockIdx.x, threadIdx.x, B), pair_slots);
    nabla_cuda_norm_back_store(a, blockIdx.x, total, threadIdx.x, B);
}

template <int B, bool weight, bool bias> static void norm_go(const nabla_cuda_rows_plan & p, cudaStream_t stream) {
    norm_f32<B, weight, bias><<<dim3(p.grid.x, p.grid.y, p.grid.z), B, p.shape.shmem, stream>>>(p.args);
}

void nabla_cuda_norm_launch(const nabla_cuda_rows_plan & p, cudaStream_t stream) {
    const bool big = p.shape.block == 1024;
    switch (p.variant) {
        case 0: big ? norm_go<1024, false, false>(p, stream) : norm_go<32, false, false>(p, stream); return;
        case 1: big ? norm_go<1024, true, false>(p, stream) : norm_go<256, true, false>(p, stream); return;
        default: big ? norm_go<1024, true, true>(p, stream) : norm_go<256, true, true>(p, stream); return;
    }
}

void nabla_cuda_l2_norm_launch(const nabla_cuda_rows_plan & p, cudaStream_t stream) {
    const nabla_cuda_launch_params params = {dim3(p.grid.x, p.grid.y, p.grid.z), dim3(p.shape.block), p.shape.shmem,
                                             stream};
    if (p.shape.block == 1024) {
        nabla_cuda_kernel_launch(l2_norm_f32<1024>, params, p.args);
    } else {
        nabla_cuda_kernel_launch(l2_norm_f32<32>, params, p.args);
    }
}

void nabla_cuda_group_norm_launch(const nabla_cuda_group_norm_plan & p, cudaStream_t stream) {
    if (p.block == 1024) {
        group_norm_f32<1024><<<p.blocks, 1024, p.shmem, stream>>>(p.args);
    } else {
        group_norm_f32<32><<<p.blocks, 32, p.shmem, stream>>>(p.args);
    }
}

void nabla_cuda_rms_norm_back_launch(const nabla_cuda_norm_back_plan & p, cudaStream_t stream) {
    if (p.block == 1024) {
        rms_norm_back_f32<1024><<<p.rows, 1024, 0, stream>>>(p.args);
    } else {
        rms_norm_back_f32<32><<<p.rows, 32, 0, stream>>>(p.args);
    }
}
