#pragma once
// The body of an emulated vector unit: the case of the node's head size as the backend's case
// (cuda-fattn-vec-case.cuh) picks it, launched through the emulated launcher sequence.
#include "fattn-emu-launch.h"
#include "fattn-emu-vec.h"
#include "fattn/cuda-fattn-vec.cuh"

namespace fattn_emu {

template <int D, int type> nabla_cuda_fattn_plan run_vec_case(nabla_tensor * dst, const run_env & env) {
    const nabla_cuda_fattn_vec_choice c = nabla_cuda_fattn_vec_choice_of(dst);
    const nabla_cuda_fattn_launch_needs needs = nabla_cuda_fattn_vec_needs(D, type == NABLA_TYPE_F16);
    if (c.ncols == 1) {
        const nabla_cuda_fattn_kernel_t k =
            c.use_softcap ? flash_attn_ext_vec<D, 1, type, type, true> : flash_attn_ext_vec<D, 1, type, type, false>;
        return launch<D, 1, 1>(dst, k, needs, env);
    }
    const nabla_cuda_fattn_kernel_t k =
        c.use_softcap ? flash_attn_ext_vec<D, 2, type, type, true> : flash_attn_ext_vec<D, 2, type, type, false>;
    return launch<D, 2, 1>(dst, k, needs, env);
}

template <int type> nabla_cuda_fattn_plan run_vec(nabla_tensor * dst, const run_env & env) {
    switch (dst->src[0]->ne[0]) {
        case 64: return run_vec_case<64, type>(dst, env);
        case 128: return run_vec_case<128, type>(dst, env);
        default: return run_vec_case<256, type>(dst, env);
    }
}

}   // namespace fattn_emu

#define FATTN_EMU_VEC_UNIT(name, type) \
    FATTN_EMU_VEC_RUNNER(name) { return fattn_emu::run_vec<type>(dst, env); }
