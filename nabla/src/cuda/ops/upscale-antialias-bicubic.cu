// The antialiased bilinear and bicubic UPSCALE kernels.
#include "core/cuda-launch.cuh"
#include "cuda-upscale.h"

// The spline constant of the bicubic kernel.
namespace bicubic_interpolation {
__device__ constexpr float a = NABLA_CUDA_BICUBIC_A;
}

static_assert(bicubic_interpolation::a == -0.75f, "Keys' constant");

static __global__ void upscale_f32_bilinear_antialias(const float * src, float * dst, const int nb00, const int nb01,
                                                      const int nb02, const int nb03, const int ne00, const int ne01,
                                                      const int ne10, const int ne11, const int ne12, const int ne13,
                                                      const float sf0, const float sf1, const float sf2,
                                                      const float sf3, const float pixel_offset) {
    const nabla_cuda_upscale_args a = {ne00, ne01, nb00, nb01, nb02, nb03, ne10,        ne11,
                                       ne12, ne13, sf0,  sf1,  sf2,  sf3,  pixel_offset};
    nabla_cuda_upscale_thread<NABLA_CUDA_UPSCALE_BILINEAR_ANTIALIAS>(
        (const char *) src, dst, (int64_t) blockIdx.x * blockDim.x + threadIdx.x, a);
}

static __global__ void upscale_f32_bicubic(const float * src, float * dst, const int nb00, const int nb01,
                                           const int nb02, const int nb03, const int ne00, const int ne01,
                                           const int ne10, const int ne11, const int ne12, const int ne13,
                                           const float sf0, const float sf1, const float sf2, const float sf3,
                                           const float pixel_offset) {
    const nabla_cuda_upscale_args a = {ne00, ne01, nb00, nb01, nb02, nb03, ne10,        ne11,
                                       ne12, ne13, sf0,  sf1,  sf2,  sf3,  pixel_offset};
    nabla_cuda_upscale_thread<NABLA_CUDA_UPSCALE_BICUBIC>((const char *) src, dst,
                                                          (int64_t) blockIdx.x * blockDim.x + threadIdx.x, a);
}

void upscale_f32_bilinear_antialias_cuda(const float * src, float * dst, const nabla_cuda_upscale_plan & p,
                                         cudaStream_t stream) {
    const nabla_cuda_upscale_args & a = p.args;
    const nabla_cuda_launch_params params = {p.grid, dim3(256, 1, 1), 0, stream};
    nabla_cuda_kernel_launch(upscale_f32_bilinear_antialias, params, src, dst, a.nb00, a.nb01, a.nb02, a.nb03, a.ne00,
                             a.ne01, a.ne10, a.ne11, a.ne12, a.ne13, a.sf0, a.sf1, a.sf2, a.sf3, a.pixel_offset);
}

void upscale_f32_bicubic_cuda(const float * src, float * dst, const nabla_cuda_upscale_plan & p, cudaStream_t stream) {
    const nabla_cuda_upscale_args & a = p.args;
    const nabla_cuda_launch_params params = {p.grid, dim3(256, 1, 1), 0, stream};
    nabla_cuda_kernel_launch(upscale_f32_bicubic, params, src, dst, a.nb00, a.nb01, a.nb02, a.nb03, a.ne00, a.ne01,
                             a.ne10, a.ne11, a.ne12, a.ne13, a.sf0, a.sf1, a.sf2, a.sf3, a.pixel_offset);
}

const void * nabla_cuda_upscale_antialias_bicubic_kernel(nabla_cuda_upscale_kernel k) {
    switch (k) {
        case NABLA_CUDA_UPSCALE_BILINEAR_ANTIALIAS: return (const void *) upscale_f32_bilinear_antialias;
        case NABLA_CUDA_UPSCALE_BICUBIC: return (const void *) upscale_f32_bicubic;
        default: return nullptr;
    }
}
