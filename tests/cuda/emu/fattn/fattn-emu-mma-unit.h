#pragma once
// The body of an emulated tensor-core unit: the case of one shape as the backend's case
// (cuda-fattn-mma-case.cuh) runs it (the variant and launch needs of the case choice, the kernel
// of that variant), launched through the emulated launcher sequence, and added to the program's
// shape units at start-up.
#include "fattn-emu-launch.h"
#include "fattn/cuda-fattn-mma-cases.h"
#include "fattn/cuda-fattn-mma-f16.cuh"

namespace fattn_emu {

template <int DKQ, int DV, int ncols1, int ncols2>
nabla_cuda_fattn_plan run_mma_shape(nabla_tensor * dst, const run_env & env) {
    constexpr bool owns_sparse = nabla_cuda_fattn_mma_owns_sparse(DKQ, DV, ncols1, ncols2);
    constexpr bool v_from_k = fattn_mma_v_from_k(DKQ, DV);
    const nabla_cuda_device_entry dev = nabla_emu_device();
    const nabla_cuda_fattn_mma_shape s = {DKQ, DV, ncols1, ncols2};
    const nabla_cuda_fattn_mma_case_choice c =
        nabla_cuda_fattn_mma_case_choice_in(s, dst, dev.cc, dev.warp_size, owns_sparse, archs());
    nabla_cuda_fattn_mma_require_body(s, c.variant);
    nabla_cuda_fattn_kernel_t k = flash_attn_ext_f16<DKQ, DV, ncols1, ncols2, false, v_from_k, false>;
    if (c.variant == nabla_cuda_fattn_mma_variant::softcap) {
        k = flash_attn_ext_f16<DKQ, DV, ncols1, ncols2, true, v_from_k, false>;
    }
    if constexpr (owns_sparse) {
        if (c.variant == nabla_cuda_fattn_mma_variant::sparse) {
            k = flash_attn_ext_f16<DKQ, DV, ncols1, ncols2, false, v_from_k, true>;
        }
    }
    return launch<DV, ncols1, ncols2>(dst, k, c.needs, env);
}

}   // namespace fattn_emu

#define FATTN_EMU_MMA_UNIT(DKQ, DV, ncols1, ncols2) \
    static const bool fattn_emu_unit_added =        \
        fattn_emu::add_shape_unit({DKQ, DV, ncols1, ncols2}, fattn_emu::run_mma_shape<DKQ, DV, ncols1, ncols2>)
