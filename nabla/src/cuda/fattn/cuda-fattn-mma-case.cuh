#pragma once
// The body every tensor-core case shares: the variant and launcher arguments of its shape for the
// current device, the once-per-device shared-memory raise of the chosen kernel, and the launch
// through the common launcher of (DV, ncols1, ncols2). A case of a shape is this body over its
// kernel slots.
#include "core/cuda-device-info.h"
#include "cuda-fattn-launch.cuh"
#include "cuda-fattn-mma-f16.cuh"
#include "cuda-fattn-mma-cases.h"

// The kernels of one shape: plain and soft cap, and the sparse kernel of the shapes that
// have one (null otherwise).
struct nabla_cuda_fattn_mma_kernels {
    nabla_cuda_fattn_mma_kernel_slot * plain;
    nabla_cuda_fattn_mma_kernel_slot * softcap;
    nabla_cuda_fattn_mma_kernel_slot * sparse;
};

template <int DKQ, int DV, int ncols1, int ncols2>
void nabla_cuda_fattn_mma_run_case(nabla_backend_cuda_context & ctx, nabla_tensor * dst,
                                   const nabla_cuda_fattn_mma_kernels & kernels) {
    const int id = nabla_cuda_get_device();
    const int cc = nabla_cuda_info().devices[id].cc;
    const int warp_size = nabla_cuda_info().devices[ctx.device].warp_size;
    const nabla_cuda_fattn_mma_case_choice c = nabla_cuda_fattn_mma_case_choice_in(
        {DKQ, DV, ncols1, ncols2}, dst, cc, warp_size, kernels.sparse != nullptr, nabla_cuda_compiled_archs());
    nabla_cuda_fattn_mma_kernel_slot * slot = c.variant == nabla_cuda_fattn_mma_variant::sparse    ? kernels.sparse
                                              : c.variant == nabla_cuda_fattn_mma_variant::softcap ? kernels.softcap
                                                                                                   : kernels.plain;
    nabla_cuda_fattn_mma_require_body({DKQ, DV, ncols1, ncols2}, c.variant);
    nabla_cuda_fattn_mma_raise_once(*slot, id, c.needs.nbytes_shared,
                                    c.variant == nabla_cuda_fattn_mma_variant::softcap);
    launch_fattn<DV, ncols1, ncols2>(ctx, dst, slot->kernel, c.needs);
}

// The bodies of the cases built with the front of the dispatch: 576/512 with 2 x 4 columns and
// the seven 192/128 shapes. Defined in their instance units with their launchers.
#define NABLA_CUDA_FATTN_MMA_RUN_INSTANCE(DKQ, DV, ncols1, ncols2)                                                     \
    template void nabla_cuda_fattn_mma_run_case<DKQ, DV, ncols1, ncols2>(nabla_backend_cuda_context &, nabla_tensor *, \
                                                                         const nabla_cuda_fattn_mma_kernels &)
#define NABLA_CUDA_FATTN_MMA_RUN_EXTERN(DKQ, DV, ncols1, ncols2) \
    extern NABLA_CUDA_FATTN_MMA_RUN_INSTANCE(DKQ, DV, ncols1, ncols2)

NABLA_CUDA_FATTN_MMA_RUN_EXTERN(576, 512, 2, 4);
NABLA_CUDA_FATTN_MMA_RUN_EXTERN(192, 128, 1, 8);
NABLA_CUDA_FATTN_MMA_RUN_EXTERN(192, 128, 2, 8);
NABLA_CUDA_FATTN_MMA_RUN_EXTERN(192, 128, 4, 8);
NABLA_CUDA_FATTN_MMA_RUN_EXTERN(192, 128, 8, 8);
NABLA_CUDA_FATTN_MMA_RUN_EXTERN(192, 128, 1, 16);
NABLA_CUDA_FATTN_MMA_RUN_EXTERN(192, 128, 2, 16);
NABLA_CUDA_FATTN_MMA_RUN_EXTERN(192, 128, 4, 16);

// The kernel slots of a shape's kernels flash_attn_ext_f16 (plain and soft cap, V from K for the
// 576/512 pair), and the sparse one of the shapes that own it, and their case.
template <int DKQ, int DV, int ncols1, int ncols2> struct nabla_cuda_fattn_mma_f16_slots {
    static nabla_cuda_fattn_mma_kernel_slot plain;
    static nabla_cuda_fattn_mma_kernel_slot softcap;
};
template <int DKQ, int DV, int ncols1, int ncols2>
nabla_cuda_fattn_mma_kernel_slot nabla_cuda_fattn_mma_f16_slots<DKQ, DV, ncols1, ncols2>::plain = {
    flash_attn_ext_f16<DKQ, DV, ncols1, ncols2, false, fattn_mma_v_from_k(DKQ, DV), false>, {}};
template <int DKQ, int DV, int ncols1, int ncols2>
nabla_cuda_fattn_mma_kernel_slot nabla_cuda_fattn_mma_f16_slots<DKQ, DV, ncols1, ncols2>::softcap = {
    flash_attn_ext_f16<DKQ, DV, ncols1, ncols2, true, fattn_mma_v_from_k(DKQ, DV), false>, {}};

template <int DKQ, int DV, int ncols1, int ncols2> struct nabla_cuda_fattn_mma_sparse_slot {
    static nabla_cuda_fattn_mma_kernel_slot sparse;
};
template <int DKQ, int DV, int ncols1, int ncols2>
nabla_cuda_fattn_mma_kernel_slot nabla_cuda_fattn_mma_sparse_slot<DKQ, DV, ncols1, ncols2>::sparse = {
    flash_attn_ext_f16<DKQ, DV, ncols1, ncols2, false, fattn_mma_v_from_k(DKQ, DV), true>, {}};

template <int DKQ, int DV, int ncols1, int ncols2>
void nabla_cuda_flash_attn_ext_mma_f16_case(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    using slots = nabla_cuda_fattn_mma_f16_slots<DKQ, DV, ncols1, ncols2>;
    if constexpr (nabla_cuda_fattn_mma_owns_sparse(DKQ, DV, ncols1, ncols2)) {
        nabla_cuda_fattn_mma_run_case<DKQ, DV, ncols1, ncols2>(
            ctx, dst,
            {&slots::plain, &slots::softcap, &nabla_cuda_fattn_mma_sparse_slot<DKQ, DV, ncols1, ncols2>::sparse});
    } else {
        nabla_cuda_fattn_mma_run_case<DKQ, DV, ncols1, ncols2>(ctx, dst, {&slots::plain, &slots::softcap, nullptr});
    }
}

// A head-size pair of a column configuration without its launcher or case body (both in the unit
// of a pair that shares them): its kernels, slots and case.
#define NABLA_CUDA_FATTN_MMA_CASE_KERNELS(DKQ, DV, ncols1, ncols2)                                              \
    NABLA_CUDA_FATTN_MMA_PAIR_KERNELS(DKQ, DV, ncols1, ncols2);                                                 \
    template struct nabla_cuda_fattn_mma_f16_slots<DKQ, DV, ncols1, ncols2>;                                    \
    template void nabla_cuda_flash_attn_ext_mma_f16_case<DKQ, DV, ncols1, ncols2>(nabla_backend_cuda_context &, \
                                                                                  nabla_tensor *)
// ... with its case body, the launcher being another unit's.
#define NABLA_CUDA_FATTN_MMA_CASE_SHARED_LAUNCHER(D, ncols1, ncols2) \
    NABLA_CUDA_FATTN_MMA_CASE_KERNELS(D, D, ncols1, ncols2);         \
    NABLA_CUDA_FATTN_MMA_RUN_INSTANCE(D, D, ncols1, ncols2)
// One head size of a column configuration: its two kernels, its launcher and its case.
#define NABLA_CUDA_FATTN_MMA_CASE_INSTANCE(D, ncols1, ncols2)     \
    NABLA_CUDA_FATTN_MMA_CASE_SHARED_LAUNCHER(D, ncols1, ncols2); \
    NABLA_CUDA_FATTN_LAUNCH_INSTANCE(D, ncols1, ncols2)
// The sparse kernel of a head-size pair and column configuration, and its slot.
#define NABLA_CUDA_FATTN_MMA_PAIR_SPARSE_INSTANCE(DKQ, DV, ncols1, ncols2) \
    NABLA_CUDA_FATTN_MMA_PAIR_SPARSE_KERNEL(DKQ, DV, ncols1, ncols2);      \
    template struct nabla_cuda_fattn_mma_sparse_slot<DKQ, DV, ncols1, ncols2>
#define NABLA_CUDA_FATTN_MMA_SPARSE_INSTANCE(D, ncols1, ncols2) \
    NABLA_CUDA_FATTN_MMA_PAIR_SPARSE_INSTANCE(D, D, ncols1, ncols2)
