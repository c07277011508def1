/*
 * Decides which flash-attention kernel family computes a node on a device, with related checks for
 * banded nodes, long K/V ranges and column granularity. The node's fields are read once into a
 * struct; the banded check goes first, then the family rules choose by head sizes, types, mask and
 * query columns, and a last step drops a choice whose variant cannot run. The linked form also
 * drops choices whose kernel the build lacks. The device-index forms only supply the device record
 * and compiled architectures.
 */
#include "cuda-fattn-select.h"

#include "base/nabla-impl.h"
#include "cuda-fattn-mma-cases.h"
#include "cuda-fattn-mma-pick.h"
#include "cuda-fattn-tile-route.h"
#include "cuda-fattn-tile-shape.h"

#include <algorithm>
#include <cstdint>

namespace {

// What every rule reads of a node, taken once.
struct fattn_node {
    const nabla_tensor * Q;
    const nabla_tensor * K;
    const nabla_tensor * V;
    const nabla_tensor * mask;
    const nabla_tensor * kv_rows;   // FLASH_ATTN_EXT only
    int64_t dkq, dv;
    int gqa_ratio;   // the low 32 bits of Q->ne[2] / K->ne[2]
    int64_t n_kv;    // the KV length the kernels see
    float max_bias, logit_softcap;
};

// Q, K and V must be set, since their sizes are read unchecked; mask and kv_rows may stay null,
// which later rules test.
fattn_node read_node(const nabla_tensor * dst) {
    fattn_node n = {};
    n.Q = dst->src[0];
    n.K = dst->src[1];
    n.V = dst->src[2];
    n.mask = dst->src[3];
    n.kv_rows = dst->op == NABLA_OP_FLASH_ATTN_EXT ? dst->src[5] : nullptr;
    const nabla_tensor * Q = n.Q;
    const nabla_tensor * K = n.K;
    // K's head count has to divide Q's, or the ratio below would drop a remainder: 32 over 8 gives
    // 4, 32 over 12 stops here.
    NABLA_ASSERT(Q->ne[2] % K->ne[2] == 0);
    n.gqa_ratio = (int32_t) (uint32_t) (uint64_t) (Q->ne[2] / K->ne[2]);
    n.dkq = K->ne[0];
    n.dv = n.V->ne[0];
    n.n_kv = n.kv_rows != nullptr ? n.kv_rows->ne[0] : K->ne[1];
    n.max_bias = nabla_get_op_params_f32(dst, 1);
    n.logit_softcap = nabla_get_op_params_f32(dst, 2);
    return n;
}

// An absent tensor passes, and a quantized one passes whatever its strides. An unquantized row
// stride of 80 passes (5 * 16), 72 fails (8 left over).
bool strides_16(const nabla_tensor * t) {
    // the strides first: the type's traits are a call away
    return t == nullptr || (t->nb[1] % 16 == 0 && t->nb[2] % 16 == 0 && t->nb[3] % 16 == 0) ||
           nabla_is_quantized(t->type);
}

// Heads sharing a K/V head can be packed into one tile: one mask for all heads, no ALiBi (a NaN
// bias counts as one), whole 256-row steps of the KV length and 16-byte strides where the kernels
// load unquantized rows in 16-byte pieces.
bool gqa_packing(const fattn_node & n) {
    return n.gqa_ratio >= 2 && n.mask != nullptr && n.mask->ne[2] == 1 && n.max_bias == 0.0f && n.n_kv % 256 == 0 &&
           strides_16(n.Q) && strides_16(n.K) && strides_16(n.V) && strides_16(n.mask);
}

// Equal DKQ and DV up to 256 need no packing; the larger or unequal pairs do. For 192/128 a ratio
// of 16 passes and 12 does not (12 % 8 = 4).
bool head_sizes_supported(const fattn_node & n, bool packing) {
    switch (n.dkq) {
        case 40:
        case 64:
        case 72:
        case 80:
        case 96:
        case 112:
        case 128:
        case 256: return n.dv == n.dkq;
        case 192: return n.dv == 128 && packing && n.gqa_ratio % 8 == 0;
        case 320: return n.dv == 256 && packing && n.gqa_ratio % 32 == 0;
        case 512:
        case 576: return n.dv == 512 && packing;
        default: return false;
    }
}

bool kv_type_supported(nabla_type t) {
    switch (t) {
        case NABLA_TYPE_F32:
        case NABLA_TYPE_F16:
        case NABLA_TYPE_Q4_0:
        case NABLA_TYPE_Q4_1:
        case NABLA_TYPE_Q5_0:
        case NABLA_TYPE_Q5_1:
        case NABLA_TYPE_Q8_0:
        case NABLA_TYPE_BF16:
        case NABLA_TYPE_F8_E4M3: return true;
        default: return false;
    }
}

// The family rules, before the check that the family has a runnable variant for the node.
int family_of(const fattn_node & n, int cc, nabla_cuda_arch_list archs) {
    const bool packing = gqa_packing(n);
    if (!head_sizes_supported(n, packing)) {
        return NABLA_CUDA_FATTN_KERNEL_NONE;
    }
    if (!kv_type_supported(n.K->type) || !kv_type_supported(n.V->type)) {
        return NABLA_CUDA_FATTN_KERNEL_NONE;
    }
    const bool turing = turing_mma_available_in(cc, archs);
    // Packing demands a single mask slice, so with one slice per head only DKQ = DV up to 256 is
    // left here.
    if (n.mask != nullptr && n.mask->ne[2] != 1) {
        // one mask slice per head
        if (n.kv_rows != nullptr) {
            return NABLA_CUDA_FATTN_KERNEL_NONE;
        }
        if (n.logit_softcap != 0.0f && n.dkq != 128 && n.dkq != 256) {
            return NABLA_CUDA_FATTN_KERNEL_NONE;
        }
    } else if (n.kv_rows != nullptr) {
        // Nodes with kv_rows end here: tensor-core kernels or nothing. Below this point kv_rows is
        // null, so K->ne[1] equals n_kv.
        return turing && n.mask != nullptr && n.dkq != 40 && n.dkq != 72 ? NABLA_CUDA_FATTN_KERNEL_MMA_F16
                                                                         : NABLA_CUDA_FATTN_KERNEL_NONE;
    }

    // Says only that a vector kernel could take the node; columns, types and packing settle it
    // below. A K length of 512 qualifies, 500 does not.
    const bool vec = (n.dkq == 64 || n.dkq == 128 || n.dkq == 256) && n.K->ne[1] % 256 == 0;
    const bool quantized = nabla_is_quantized(n.K->type) || nabla_is_quantized(n.V->type);
    const int64_t ncols = n.Q->ne[1];
    if (turing) {
        if (!vec) {
            return NABLA_CUDA_FATTN_KERNEL_MMA_F16;
        }
        // Quantized K or V allows two columns from cc 890 up, one below it. The unquantized rule
        // also weighs GQA ratio and K length: at cc 890 with one column, DKQ 128 and ratio 8 go to
        // the vector kernels at 4096 rows and fall through at 8192.
        if (quantized) {
            if ((cc >= 890 && ncols <= 2) || (cc < 890 && ncols == 1)) {
                return NABLA_CUDA_FATTN_KERNEL_VEC;
            }
        } else if (cc >= 890 && ncols == 1 && n.Q->ne[3] == 1 &&
                   (n.gqa_ratio <= 4 || (n.dkq < 256 && n.K->ne[1] < 8192))) {
            return NABLA_CUDA_FATTN_KERNEL_VEC;
        }
        // Has to precede the single-column test, which would otherwise send a packable node with
        // one query column to the vector kernels.
        if (packing) {
            return NABLA_CUDA_FATTN_KERNEL_MMA_F16;
        }
        return ncols == 1 ? NABLA_CUDA_FATTN_KERNEL_VEC : NABLA_CUDA_FATTN_KERNEL_MMA_F16;
    }
    if (!vec) {
        return NABLA_CUDA_FATTN_KERNEL_TILE;
    }
    // Packing does not matter here, unlike in the unquantized case below.
    if (quantized) {
        return ncols <= 2 ? NABLA_CUDA_FATTN_KERNEL_VEC : NABLA_CUDA_FATTN_KERNEL_TILE;
    }
    return ncols == 1 && !packing ? NABLA_CUDA_FATTN_KERNEL_VEC : NABLA_CUDA_FATTN_KERNEL_TILE;
}

// Whether the family has a variant with a body that can start for the node. The softcap variants
// of the tensor-core kernels have bodies only for DKQ = DV of 128, 256 and 512, those of the tile
// kernels only for DV of 128 and above; every vector kernel has both. The tile kernels are built
// with the block of the table for 750 and above, so a launch that starts a larger block (the
// table of devices below 750) cannot run.
bool has_runnable_variant(int family, const fattn_node & n, const nabla_tensor * dst, int cc,
                          nabla_cuda_arch_list archs) {
    const bool softcap = n.logit_softcap != 0.0f;   // a NaN too
    if (family == NABLA_CUDA_FATTN_KERNEL_MMA_F16) {
        // Without a per-head mask, family_of lets a soft cap through for other sizes: DKQ 64 gets
        // as far as here and is turned down, with no second try at another family.
        return !softcap || (n.dkq == n.dv && (n.dkq == 128 || n.dkq == 256 || n.dkq == 512));
    }
    if (family == NABLA_CUDA_FATTN_KERNEL_TILE) {
        if (softcap && n.dv < 128) {
            return false;
        }
        const nabla_cuda_fattn_tile_cols cols = nabla_cuda_fattn_tile_cols_of(dst);
        if (cols.ncols2 == 0) {
            return false;
        }
        const int ncols = cols.ncols1 * cols.ncols2;
        const bool below_750 = nabla_cuda_highest_arch_in(cc, archs) < 600;
        const int built = nabla_cuda_fattn_tile_block_threads((int) n.dkq, (int) n.dv, ncols, false);
        const int launched = nabla_cuda_fattn_tile_block_threads((int) n.dkq, (int) n.dv, ncols, below_750);
        // A launch may start fewer threads than the kernel was built for, not more: 256 against a
        // kernel built for 128 is refused. A zero on either side is refused too.
        return built > 0 && launched > 0 && launched <= built;
    }
    return true;
}

const nabla_cuda_device_entry & device_entry(int device) {
    NABLA_ASSERT(device >= 0 && device < NABLA_CUDA_MAX_DEVICES);
    return nabla_cuda_info().devices[device];
}

}   // namespace

int nabla_cuda_fattn_select_kernel_on(const nabla_cuda_device_entry & dev, nabla_cuda_arch_list archs,
                                      const nabla_tensor * dst) {
    const fattn_node n = read_node(dst);
    const int cc = dev.cc;
    // Comes first because a yes settles the family and skips the type, head-size and variant
    // rules. A banded node that fails it goes through the ordinary rules with kv_rows null.
    if (nabla_cuda_fattn_banded_mma_applies_on(dev, archs, dst)) {
        return NABLA_CUDA_FATTN_KERNEL_MMA_F16;
    }
    const int family = family_of(n, cc, archs);
    if (family == NABLA_CUDA_FATTN_KERNEL_NONE || !has_runnable_variant(family, n, dst, cc, archs)) {
        return NABLA_CUDA_FATTN_KERNEL_NONE;
    }
    return family;
}

int nabla_cuda_fattn_select_linked_on(const nabla_cuda_device_entry & dev, nabla_cuda_arch_list archs,
                                      const nabla_tensor * dst) {
    const int family = nabla_cuda_fattn_select_kernel_on(dev, archs, dst);
    // Only tensor-core and tile choices are looked up in the build; a vector choice passes as it
    // is. ok() is tested first, so the shape of a failed pick is not looked up.
    if (family == NABLA_CUDA_FATTN_KERNEL_MMA_F16) {
        const nabla_cuda_fattn_mma_pick pick = nabla_cuda_fattn_mma_pick_in(dst, dev.cc, archs);
        if (!pick.ok() || nabla_cuda_fattn_mma_case_of(pick.shape) == nullptr) {
            return NABLA_CUDA_FATTN_KERNEL_NONE;
        }
    } else if (family == NABLA_CUDA_FATTN_KERNEL_TILE) {
        const nabla_cuda_fattn_tile_route r = nabla_cuda_fattn_tile_route_of(dst);
        if (!r.ok() || nabla_cuda_fattn_tile_unit_of(r.unit) == nullptr) {
            return NABLA_CUDA_FATTN_KERNEL_NONE;
        }
    }
    return family;
}

int nabla_cuda_fattn_select_kernel(int device, const nabla_tensor * dst) {
    return nabla_cuda_fattn_select_linked_on(device_entry(device), nabla_cuda_compiled_archs(), dst);
}

bool nabla_cuda_flash_attn_ext_supported(int device, const nabla_tensor * dst) {
    return nabla_cuda_fattn_select_kernel(device, dst) != NABLA_CUDA_FATTN_KERNEL_NONE;
}

bool nabla_cuda_fattn_banded_mma_applies_on(const nabla_cuda_device_entry & dev, nabla_cuda_arch_list archs,
                                            const nabla_tensor * dst) {
    if (dst->op != NABLA_OP_FLASH_ATTN_EXT_BANDED) {
        return false;
    }
    const nabla_tensor * Q = dst->src[0];
    const nabla_tensor * K = dst->src[1];
    const nabla_tensor * V = dst->src[2];
    const nabla_tensor * rel = dst->src[6];
    if (Q == nullptr || K == nullptr || V == nullptr || rel == nullptr) {
        return false;
    }
    if (rel->type != NABLA_TYPE_F32 || !nabla_is_contiguous(rel) || dst->src[4] != nullptr) {
        return false;
    }
    // The row limit is inclusive: 1048576 logits pass, 1048577 do not.
    if (rel->ne[3] != Q->ne[3] || rel->ne[0] > (1 << 20)) {
        return false;
    }
    if (K->type == NABLA_TYPE_F32 || V->type == NABLA_TYPE_F32) {
        return false;
    }
    if ((Q->ne[0] != 64 && Q->ne[0] != 128) || V->ne[0] != Q->ne[0]) {
        return false;
    }
    return turing_mma_available_in(dev.cc, archs);
}

bool nabla_cuda_fattn_banded_mma_applies(int device, const nabla_tensor * dst) {
    return nabla_cuda_fattn_banded_mma_applies_on(device_entry(device), nabla_cuda_compiled_archs(), dst);
}

bool nabla_cuda_fattn_long_kv_applies_in(int cc, nabla_cuda_arch_list archs, const nabla_tensor * dst, int ncols1,
                                         int ncols2) {
    const nabla_tensor * Q = dst->src[0];
    const nabla_tensor * K = dst->src[1];
    const nabla_tensor * mask = dst->src[3];
    const nabla_tensor * kv_rows = dst->op == NABLA_OP_FLASH_ATTN_EXT ? dst->src[5] : nullptr;
    // With ncols1 of 1 the count is what fits in 64 / ncols2, capped by Q: ncols2 = 4 and 100
    // query columns give min(16, 100) = 16. The division runs before the other tests, so ncols2
    // must not be 0.
    const int64_t cols = ncols1 == 1 ? std::min<int64_t>(64 / ncols2, Q->ne[1]) : ncols1;
    if (!turing_mma_available_in(cc, archs)) {
        return false;
    }
    const int64_t n_kv_max = nabla_get_op_params_i32(dst, 4);
    const float max_bias = nabla_get_op_params_f32(dst, 1);
    const float logit_softcap = nabla_get_op_params_f32(dst, 2);
    if (kv_rows != nullptr || mask == nullptr || n_kv_max <= 0 || max_bias != 0.0f || logit_softcap != 0.0f) {
        return false;
    }
    // The mask may have more rows than Q has columns, but not fewer, and must match K's length
    // exactly.
    if (mask->ne[0] != K->ne[1] || mask->ne[1] < Q->ne[1] || mask->ne[2] != 1) {
        return false;
    }
    // With n_kv_max = 256 and cols = 16 the bound is 2 * 256 * 16 = 8192 rows; with n_kv_max = 100
    // it is 3200, so 4096 decides.
    return K->ne[1] >= std::max<int64_t>(4096, 2 * n_kv_max * cols);
}

bool nabla_cuda_fattn_long_kv_applies(int cc, const nabla_tensor * dst, int ncols1, int ncols2) {
    return nabla_cuda_fattn_long_kv_applies_in(cc, nabla_cuda_compiled_archs(), dst, ncols1, ncols2);
}

int nabla_cuda_fattn_mma_cols_granularity_in(int cc, nabla_cuda_arch_list archs) {
    return turing_mma_available_in(cc, archs) ? 16 : 32;
}

// Uses the same Turing test and compiled architectures as the family choice, so the two agree for
// one device.
int nabla_cuda_fattn_mma_cols_granularity(int cc) {
    return nabla_cuda_fattn_mma_cols_granularity_in(cc, nabla_cuda_compiled_archs());
}
