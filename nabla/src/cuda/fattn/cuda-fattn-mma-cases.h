#pragma once
// The tensor-core flash-attention cases this build links, one per kernel shape, and what every
// case does around its kernel: which variant it launches (plain, soft cap, sparse), the launcher's
// arguments from the configuration, and the once-per-device raise of the kernel's shared-memory
// limit. The dispatch picks the shape and calls its case; the support answer declines a node whose
// shape has no case here, so the shapes' kernel sets can join one by one.
#include "core/cuda-arch.h"
#include "core/cuda-context.h"
#include "core/cuda-error.h"
#include "cuda-fattn-kernel-args.h"
#include "cuda-fattn-mma-pick.h"
#include "cuda-fattn-plan.h"
#include "nabla.h"

#include <atomic>
#include <cstddef>

using nabla_cuda_fattn_mma_case_fn = void (*)(nabla_backend_cuda_context & ctx, nabla_tensor * dst);

// The case of the kernels flash_attn_ext_f16 of a shape (defined in its instance unit).
template <int DKQ, int DV, int ncols1, int ncols2>
void nabla_cuda_flash_attn_ext_mma_f16_case(nabla_backend_cuda_context & ctx, nabla_tensor * dst);

// Whether a shape owns a sparse kernel: one query row of 8 heads at 256 and 512, 8 rows of 8 heads
// at 256, one query row of 16 heads at 576/512.
constexpr bool nabla_cuda_fattn_mma_owns_sparse(int DKQ, int DV, int ncols1, int ncols2) {
    return (ncols2 == 8 && DKQ == DV && ((ncols1 == 1 && (DKQ == 256 || DKQ == 512)) || (ncols1 == 8 && DKQ == 256))) ||
           (ncols1 == 1 && ncols2 == 16 && DKQ == 576 && DV == 512);
}

// The linked case of a shape; null when the build has none for it.
nabla_cuda_fattn_mma_case_fn nabla_cuda_fattn_mma_case_of(nabla_cuda_fattn_mma_shape s);
// The linked shapes, in table order.
int nabla_cuda_fattn_mma_case_count();
nabla_cuda_fattn_mma_shape nabla_cuda_fattn_mma_case_shape(int i);

// Computes a node the selection gave to the tensor-core family on the current device through the
// case of its shape; a node the selection would refuse stops as the pickers say.
void nabla_cuda_fattn_mma_dispatch(nabla_backend_cuda_context & ctx, nabla_tensor * dst);

enum class nabla_cuda_fattn_mma_variant {
    plain,
    softcap,
    sparse
};

// What a case of the shape launches for a node: the variant (the soft cap on unless it equals 0,
// a NaN too; the sparse kernel, where the shape has one, with the soft cap off and the long-KV rule
// holding) and the launcher's arguments.
struct nabla_cuda_fattn_mma_case_choice {
    nabla_cuda_fattn_mma_variant variant;
    nabla_cuda_fattn_launch_needs needs;
};
nabla_cuda_fattn_mma_case_choice nabla_cuda_fattn_mma_case_choice_in(nabla_cuda_fattn_mma_shape s,
                                                                     const nabla_tensor * dst, int cc, int warp_size,
                                                                     bool has_sparse, nabla_cuda_arch_list archs);

// Stops on the host when the chosen variant of the shape is a kernel without a body (the soft-cap
// kernels of every head size but 128, 256 and 512): such a kernel would only trap on the device.
void nabla_cuda_fattn_mma_require_body(nabla_cuda_fattn_mma_shape s, nabla_cuda_fattn_mma_variant v);

// One kernel of a case and, per device, whether its dynamic shared-memory limit has been raised.
struct nabla_cuda_fattn_mma_kernel_slot {
    nabla_cuda_fattn_kernel_t kernel;
    std::atomic<bool> raised[NABLA_CUDA_MAX_DEVICES];
};

// Raises the slot's kernel limit to nbytes on device the first time only; the size set then stays
// in force. A failing raise is a fatal CUDA error (the soft-cap kernels' at their own line).
void nabla_cuda_fattn_mma_raise_once(nabla_cuda_fattn_mma_kernel_slot & slot, int device, size_t nbytes, bool softcap);

// The call behind the raise, replaceable so tests can count and fail it; returns the one before.
using nabla_cuda_fattn_smem_raise_fn = cudaError_t (*)(nabla_cuda_fattn_kernel_t kernel, int nbytes);
nabla_cuda_fattn_smem_raise_fn nabla_cuda_fattn_mma_set_raise_hook(nabla_cuda_fattn_smem_raise_fn fn);

// The long-KV test behind the sparse choice, replaceable so tests can count its calls; returns
// the one before.
using nabla_cuda_fattn_long_kv_fn = bool (*)(int cc, nabla_cuda_arch_list archs, const nabla_tensor * dst, int ncols1,
                                             int ncols2);
nabla_cuda_fattn_long_kv_fn nabla_cuda_fattn_mma_set_long_kv_hook(nabla_cuda_fattn_long_kv_fn fn);
