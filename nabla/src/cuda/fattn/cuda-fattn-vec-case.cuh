#pragma once
// The body of a vector case and the macro that builds the three cases (64, 128, 256) of one
// K/V unit with their twelve kernels.
#include "cuda-fattn-launch.cuh"
#include "cuda-fattn-vec.cuh"
#include "cuda-fattn-vec.h"

template <int D, int type>
void nabla_cuda_flash_attn_ext_vec_case(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    const nabla_cuda_fattn_vec_choice c = nabla_cuda_fattn_vec_choice_of(dst);
    const nabla_cuda_fattn_launch_needs needs = nabla_cuda_fattn_vec_needs(D, type == NABLA_TYPE_F16);
    if (c.ncols == 1) {
        const nabla_cuda_fattn_kernel_t k =
            c.use_softcap ? flash_attn_ext_vec<D, 1, type, type, true> : flash_attn_ext_vec<D, 1, type, type, false>;
        launch_fattn<D, 1, 1>(ctx, dst, k, needs);
    } else {
        const nabla_cuda_fattn_kernel_t k =
            c.use_softcap ? flash_attn_ext_vec<D, 2, type, type, true> : flash_attn_ext_vec<D, 2, type, type, false>;
        launch_fattn<D, 2, 1>(ctx, dst, k, needs);
    }
}

#define NABLA_CUDA_FATTN_VEC_UNIT(type)                                                                        \
    template void nabla_cuda_flash_attn_ext_vec_case<64, type>(nabla_backend_cuda_context &, nabla_tensor *);  \
    template void nabla_cuda_flash_attn_ext_vec_case<128, type>(nabla_backend_cuda_context &, nabla_tensor *); \
    template void nabla_cuda_flash_attn_ext_vec_case<256, type>(nabla_backend_cuda_context &, nabla_tensor *)
