/*
 * Works out where half-precision copies of K and V sit behind a node's output and how large the
 * allocation becomes. The size query runs the kernel selection, turns the chosen family into two
 * flags, and lets the layout walk forward from the end of the output; the distance walked is the
 * answer. No state is kept, so the same node, flags and data address give the same layout.
 */
#include "cuda-fattn-layout.h"

#include "core/cuda-fattn-alloc-size.h"
#include "cuda-fattn-select.h"
#include "cuda-fattn-vec-cases.h"

namespace {

// A multiple of 128 stays put: 256 gives 256, 257 gives 384. A size computed from a null data
// pointer therefore matches the later layout when the real address is itself a multiple of 128.
uint64_t round_up_128(uint64_t at) { return (at + 127) & ~(uint64_t) 127; }

void check_node(const nabla_tensor * dst) {
    NABLA_ASSERT(dst->op == NABLA_OP_FLASH_ATTN_EXT || dst->op == NABLA_OP_FLASH_ATTN_EXT_BANDED);
    const nabla_tensor * K = dst->src[1];
    const nabla_tensor * V = dst->src[2];
    NABLA_ASSERT(K != nullptr);
    NABLA_ASSERT(V != nullptr);
}

}   // namespace

bool nabla_cuda_fattn_v_shares_k(const nabla_tensor * K, const nabla_tensor * V) {
    if (V == K) {
        return true;
    }
    // views always name the tensor that owns the bytes, so (owner, offset) is where data starts,
    // whether or not the data is allocated yet
    const nabla_tensor * k_owner = K->view_src != nullptr ? K->view_src : K;
    const nabla_tensor * v_owner = V->view_src != nullptr ? V->view_src : V;
    const size_t k_offs = K->view_src != nullptr ? K->view_offs : 0;
    const size_t v_offs = V->view_src != nullptr ? V->view_offs : 0;
    if (k_owner != v_owner || k_offs != v_offs || K->type != V->type) {
        return false;
    }
    // V may be smaller than K but not larger, since K's copy has nothing beyond K's own extent.
    // Equal strides keep each V element at the same index as in K.
    for (int i = 1; i < 4; ++i) {
        if (V->nb[i] != K->nb[i] || V->ne[i] > K->ne[i]) {
            return false;
        }
    }
    return V->ne[0] <= K->ne[0];
}

fattn_f16_extra nabla_cuda_fattn_kv_conv_layout(const nabla_tensor * dst, bool need_f16_K, bool need_f16_V) {
    check_node(dst);
    const nabla_tensor * K = dst->src[1];
    const nabla_tensor * V = dst->src[2];
    const bool v_shares_k = nabla_cuda_fattn_v_shares_k(K, V);

    fattn_f16_extra extra = {0, 0, (uint64_t) (uintptr_t) dst->data + nabla_nbytes(dst)};
    if (need_f16_K && K->type != NABLA_TYPE_F16) {
        extra.K = round_up_128(extra.end);
        extra.end = extra.K + (uint64_t) nabla_nelements(K) * 2;
    }
    if (need_f16_V && V->type != NABLA_TYPE_F16) {
        // K must be placed first: a nonzero extra.K says that a copy exists for V to share.
        // Without sharing, a 1000-byte output at 0 puts K at 1024; 100 elements end at 1224, so V
        // starts at 1280.
        if (v_shares_k && extra.K != 0) {
            extra.V = extra.K;
        } else {
            extra.V = round_up_128(extra.end);
            extra.end = extra.V + (uint64_t) nabla_nelements(V) * 2;
        }
    }
    return extra;
}

size_t nabla_cuda_flash_attn_ext_alloc_size_on(const nabla_cuda_device_entry & dev, nabla_cuda_arch_list archs,
                                               const nabla_tensor * dst) {
    check_node(dst);
    // This has to come before the switch, which would otherwise reserve copies by the selected
    // family.
    if (dst->op == NABLA_OP_FLASH_ATTN_EXT_BANDED && !nabla_cuda_fattn_banded_mma_applies_on(dev, archs, dst)) {
        return nabla_nbytes(dst);   // the banded kernels read K and V as they are
    }
    const nabla_tensor * Q = dst->src[0];
    const nabla_tensor * K = dst->src[1];
    const nabla_tensor * V = dst->src[2];
    bool need_K = false;
    bool need_V = false;
    switch (nabla_cuda_fattn_select_kernel_on(dev, archs, dst)) {
        case NABLA_CUDA_FATTN_KERNEL_VEC: {
            // a pair without a case runs in the f16 unit
            const nabla_cuda_fattn_vec_case * c = nabla_cuda_fattn_vec_get_case(Q->ne[0], K->type, V->type);
            need_K = c == nullptr || c->need_f16_K;
            need_V = c == nullptr || c->need_f16_V;
            break;
        }
        case NABLA_CUDA_FATTN_KERNEL_TILE:
        case NABLA_CUDA_FATTN_KERNEL_MMA_F16:
            need_K = true;
            need_V = true;
            break;
        // Other families leave both flags false, so the size ends with the output.
        default: break;
    }
    const fattn_f16_extra extra = nabla_cuda_fattn_kv_conv_layout(dst, need_K, need_V);
    return (size_t) (extra.end - (uint64_t) (uintptr_t) dst->data);
}

size_t nabla_cuda_flash_attn_ext_alloc_size(int device, const nabla_tensor * node) {
    NABLA_ASSERT(device >= 0 && device < NABLA_CUDA_MAX_DEVICES);
    return nabla_cuda_flash_attn_ext_alloc_size_on(nabla_cuda_info().devices[device], nabla_cuda_compiled_archs(),
                                                   node);
}
