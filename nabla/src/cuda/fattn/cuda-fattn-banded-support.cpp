/*
 * Decides from a node's operation, types, shapes and strides whether banded attention can run on
 * it. When K or V has a half-precision converter, the checks run on a local copy of the node whose
 * K and V records describe the F16 copies, so supported_as_is applies one set of rules to both
 * forms. The launch code relies on these rules, for example on rows of 64 or 128 values.
 */
#include "cuda-fattn-banded-support.h"

#include "cuda-fattn-banded-plan.h"
#include "cuda-fattn-select.h"
#include "ops/convert/cuda-convert.h"

namespace {

bool plain_float(nabla_type t) { return t == NABLA_TYPE_F32 || t == NABLA_TYPE_F16 || t == NABLA_TYPE_BF16; }

// The checks on a node whose K and V are plain or read in place by the tensor-core kernels.
bool supported_as_is(const nabla_cuda_device_entry & dev, nabla_cuda_arch_list archs, const nabla_tensor * dst) {
    const nabla_tensor * Q = dst->src[0];
    const nabla_tensor * K = dst->src[1];
    const nabla_tensor * V = dst->src[2];
    const nabla_tensor * mask = dst->src[3];
    const nabla_tensor * sinks = dst->src[4];
    const nabla_tensor * rel = dst->src[6];
    if (Q == nullptr || K == nullptr || V == nullptr || rel == nullptr || Q->type != NABLA_TYPE_F32) {
        return false;
    }
    // quantized K or V without a converter only where the tensor cores read them
    const bool quant_ok = (nabla_is_quantized(K->type) || nabla_is_quantized(V->type)) &&
                          nabla_cuda_fattn_banded_mma_applies_on(dev, archs, dst);
    // A quantized type that gets here has no converter, since the caller has already rewritten
    // convertible ones to F16. It passes only if the tensor-core test accepted the whole node.
    const auto kv_ok = [&](nabla_type t) { return plain_float(t) || (quant_ok && nabla_is_quantized(t)); };
    if (!kv_ok(K->type) || !kv_ok(V->type) || !plain_float(rel->type)) {
        return false;
    }
    const int64_t d = Q->ne[0];
    if ((d != 64 && d != 128) || K->ne[0] != d || V->ne[0] != d) {
        return false;
    }
    // Query heads share K/V heads in equal groups: 32 query heads over 8 K/V heads pass, 12 over 8
    // do not.
    if (Q->ne[2] % K->ne[2] != 0 || Q->ne[2] % V->ne[2] != 0 || K->ne[2] != V->ne[2]) {
        return false;
    }
    if (Q->ne[3] != K->ne[3] || Q->ne[3] != V->ne[3] || Q->nb[0] != 4) {
        return false;
    }
    for (const nabla_tensor * t : {K, V, rel}) {
        if (t->nb[0] != nabla_type_size(t->type)) {
            return false;
        }
    }
    // One non-empty row per query head and query row, in a single set for all sequences (ne[3] of
    // 1) or one set per sequence.
    if (rel->ne[0] <= 0 || rel->ne[1] != Q->ne[2] || rel->ne[2] != Q->ne[1] ||
        (rel->ne[3] != 1 && rel->ne[3] != Q->ne[3])) {
        return false;
    }
    if (sinks != nullptr && (sinks->type != NABLA_TYPE_F32 || sinks->nb[0] != 4)) {
        return false;
    }
    // Mask planes repeat over heads and sequences, so their counts must divide Q's; a mask with
    // ne[2] of 1 serves any head count.
    if (mask != nullptr && (mask->type != NABLA_TYPE_F16 || !nabla_is_contiguous(mask) || Q->ne[2] % mask->ne[2] != 0 ||
                            Q->ne[3] % mask->ne[3] != 0)) {
        return false;
    }
    return true;
}

// The record of a source as the banded kernels see it after its half-precision copy; false when
// the copy cannot be made from the source's layout.
bool as_converted(const nabla_tensor * t, nabla_tensor & out) {
    out = *t;
    if (!nabla_cuda_fattn_banded_f16_convertible(t->type)) {
        return true;
    }
    if (t->nb[0] != nabla_type_size(t->type) || t->ne[0] % nabla_blck_size(t->type) != 0) {
        return false;
    }
    // Only the type and innermost stride change; nb[1] to nb[3] still hold the source's strides.
    // The record therefore suits these checks but cannot address the real copy.
    out.type = NABLA_TYPE_F16;
    out.nb[0] = 2;
    return true;
}

}   // namespace

bool nabla_cuda_fattn_banded_f16_convertible(nabla_type type) {
    return nabla_is_quantized(type) && nabla_cuda_get_to_fp16_nc(type) != nullptr;
}

bool nabla_cuda_flash_attn_ext_banded_supported_on(const nabla_cuda_device_entry & dev, nabla_cuda_arch_list archs,
                                                   const nabla_tensor * dst) {
    if (dst->op != NABLA_OP_FLASH_ATTN_EXT_BANDED) {
        return false;
    }
    const nabla_tensor * K = dst->src[1];
    const nabla_tensor * V = dst->src[2];
    // One convertible tensor is enough to come here, and as_converted passes the other through
    // unchanged. A null K or V falls through to supported_as_is, which rejects it.
    if (K != nullptr && V != nullptr &&
        (nabla_cuda_fattn_banded_f16_convertible(K->type) || nabla_cuda_fattn_banded_f16_convertible(V->type))) {
        nabla_tensor node = *dst;
        nabla_tensor k = {};
        nabla_tensor v = {};
        if (!as_converted(K, k) || !as_converted(V, v)) {
            return false;
        }
        // node points at locals of this block, so it must not be kept beyond the call below; dst
        // itself stays untouched.
        node.src[1] = &k;
        node.src[2] = &v;
        return supported_as_is(dev, archs, &node);
    }
    return supported_as_is(dev, archs, dst);
}

bool nabla_cuda_flash_attn_ext_banded_supported(int device, const nabla_tensor * dst) {
    NABLA_ASSERT(device >= 0 && device < NABLA_CUDA_MAX_DEVICES);
    return nabla_cuda_flash_attn_ext_banded_linked_on(nabla_cuda_info().devices[device], nabla_cuda_compiled_archs(),
                                                      dst);
}
