// The antialiased bilinear and bicubic UPSCALE kernels.
#include "cuda-upscale-kernels.cuh"

// The spline constant of the bicubic kernel.
namespace bicubic_interpolation {
__device__ constexpr float a = NABLA_CUDA_BICUBIC_A;
}

static_assert(bicubic_interpolation::a == -0.75f, "Keys' constant");

void upscale_f32_bilinear_antialias_cuda(const float * src, float * dst, const nabla_cuda_upscale_plan & p,
                                         cudaStream_t stream) {
    upscale_f32_interp_launch<NABLA_CUDA_UPSCALE_BILINEAR_ANTIALIAS>(src, dst, p, stream);
}

void upscale_f32_bicubic_cuda(const float * src, float * dst, const nabla_cuda_upscale_plan & p, cudaStream_t stream) {
    upscale_f32_interp_launch<NABLA_CUDA_UPSCALE_BICUBIC>(src, dst, p, stream);
}

const void * nabla_cuda_upscale_antialias_bicubic_kernel(nabla_cuda_upscale_kernel k) {
    switch (k) {
        case NABLA_CUDA_UPSCALE_BILINEAR_ANTIALIAS:
            return (const void *) upscale_f32_interp<NABLA_CUDA_UPSCALE_BILINEAR_ANTIALIAS>;
        case NABLA_CUDA_UPSCALE_BICUBIC: return (const void *) upscale_f32_interp<NABLA_CUDA_UPSCALE_BICUBIC>;
        default: return nullptr;
    }
}
