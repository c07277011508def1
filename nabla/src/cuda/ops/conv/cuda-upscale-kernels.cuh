#pragma once
// The interpolating UPSCALE kernel and its launch, one instance per mode: bilinear, antialiased
// bilinear and bicubic take the same arguments and differ only in the thread's mode.
#include "core/cuda-launch.cuh"
#include "cuda-upscale.h"

template <nabla_cuda_upscale_kernel mode>
static __global__ void upscale_f32_interp(const float * src, float * dst, const int nb00, const int nb01,
                                          const int nb02, const int nb03, const int ne00, const int ne01,
                                          const int ne10, const int ne11, const int ne12, const int ne13,
                                          const float sf0, const float sf1, const float sf2, const float sf3,
                                          const float pixel_offset) {
    const nabla_cuda_upscale_args a = {ne00, ne01, nb00, nb01, nb02, nb03, ne10,        ne11,
                                       ne12, ne13, sf0,  sf1,  sf2,  sf3,  pixel_offset};
    nabla_cuda_upscale_thread<mode>((const char *) src, dst, (int64_t) blockIdx.x * blockDim.x + threadIdx.x, a);
}

template <nabla_cuda_upscale_kernel mode>
static void upscale_f32_interp_launch(const float * src, float * dst, const nabla_cuda_upscale_plan & p,
                                      cudaStream_t stream) {
    const nabla_cuda_upscale_args & a = p.args;
    const nabla_cuda_launch_params params = {p.grid, dim3(256, 1, 1), 0, stream};
    nabla_cuda_kernel_launch(upscale_f32_interp<mode>, params, src, dst, a.nb00, a.nb01, a.nb02, a.nb03, a.ne00, a.ne01,
                             a.ne10, a.ne11, a.ne12, a.ne13, a.sf0, a.sf1, a.sf2, a.sf3, a.pixel_offset);
}
