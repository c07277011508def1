// The fused RMS norm, weight multiply and rotation: 256 or 1024 threads, with and without
// frequency factors, into f32 or f16 rows.
#include "cuda-norm-kernels.cuh"
#include "cuda-rope-plan.h"

template <int B, bool has_ff, typename T>
static __global__ void __launch_bounds__(B) rms_norm_mul_rope_f32(const nabla_cuda_norm_rope_args a) {
    constexpr int D = std::is_same<T, half>::value ? NABLA_TYPE_F16 : NABLA_TYPE_F32;
    NABLA_CUDA_DYNAMIC_SHARED(float, slots);
    nabla_cuda_norm_rope_args b = a;
    if constexpr (!has_ff) {
        b.angle.freq_factors = nullptr;
    }
    const int row = blockIdx.x, tid = threadIdx.x;
    for (int sample = blockIdx.z; sample < a.rows.nsamples; sample += gridDim.z) {
        for (int channel = blockIdx.y; channel < a.rows.nchannels; channel += gridDim.y) {
            const int64_t src = nabla_cuda_rows_src(b.rows, row, channel, sample);
            const float total = nabla_cuda_block_sum<B>(nabla_cuda_norm_rope_partial(b, src, tid, B), slots);
            const float r = rsqrtf(total / a.rows.ncols + a.rows.eps);
            nabla_cuda_norm_rope_store<D>(b, src, r, tid, B, row, channel, sample);
            __syncthreads();
        }
    }
}

template <int B, typename T> static void norm_rope_go(const nabla_cuda_norm_rope_plan & p, cudaStream_t stream) {
    const nabla_cuda_launch_params params = {dim3(p.grid.x, p.grid.y, p.grid.z), dim3(B), p.shmem, stream};
    if (p.args.angle.freq_factors != nullptr) {
        nabla_cuda_kernel_launch(rms_norm_mul_rope_f32<B, true, T>, params, p.args);
    } else {
        nabla_cuda_kernel_launch(rms_norm_mul_rope_f32<B, false, T>, params, p.args);
    }
}

template <typename T> void rms_norm_mul_rope_f32_cuda(const nabla_cuda_norm_rope_plan & p, cudaStream_t stream) {
    if (p.block == 1024) {
        norm_rope_go<1024, T>(p, stream);
    } else {
        norm_rope_go<256, T>(p, stream);
    }
}

template void rms_norm_mul_rope_f32_cuda<float>(const nabla_cuda_norm_rope_plan &, cudaStream_t);
template void rms_norm_mul_rope_f32_cuda<half>(const nabla_cuda_norm_rope_plan &, cudaStream_t);
