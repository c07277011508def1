// The nearest and bilinear UPSCALE kernels.
#include "cuda-upscale-kernels.cuh"

static __global__ void upscale_f32(const float * src, float * dst, const int nb00, const int nb01, const int nb02,
                                   const int nb03, const int ne10, const int ne11, const int ne12, const int ne13,
                                   const float sf0, const float sf1, const float sf2, const float sf3) {
    const nabla_cuda_upscale_args a = {0, 0, nb00, nb01, nb02, nb03, ne10, ne11, ne12, ne13, sf0, sf1, sf2, sf3, 0.0f};
    nabla_cuda_upscale_thread<NABLA_CUDA_UPSCALE_NEAREST>((const char *) src, dst,
                                                          (int64_t) blockIdx.x * blockDim.x + threadIdx.x, a);
}

void upscale_f32_cuda(const float * src, float * dst, const nabla_cuda_upscale_plan & p, cudaStream_t stream) {
    const nabla_cuda_upscale_args & a = p.args;
    const nabla_cuda_launch_params params = {p.grid, dim3(256, 1, 1), 0, stream};
    nabla_cuda_kernel_launch(upscale_f32, params, src, dst, a.nb00, a.nb01, a.nb02, a.nb03, a.ne10, a.ne11, a.ne12,
                             a.ne13, a.sf0, a.sf1, a.sf2, a.sf3);
}

void upscale_f32_bilinear_cuda(const float * src, float * dst, const nabla_cuda_upscale_plan & p, cudaStream_t stream) {
    upscale_f32_interp_launch<NABLA_CUDA_UPSCALE_BILINEAR>(src, dst, p, stream);
}

const void * nabla_cuda_upscale_nearest_bilinear_kernel(nabla_cuda_upscale_kernel k) {
    switch (k) {
        case NABLA_CUDA_UPSCALE_NEAREST: return (const void *) upscale_f32;
        case NABLA_CUDA_UPSCALE_BILINEAR: return (const void *) upscale_f32_interp<NABLA_CUDA_UPSCALE_BILINEAR>;
        default: return nullptr;
    }
}
