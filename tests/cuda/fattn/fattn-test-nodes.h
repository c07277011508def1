#pragma once
// Flash-attention nodes for the CUDA front's host tests: a recipe of named, defaulted fields built
// with the tensor library on an unallocated context, made-up devices and the architecture list of
// a full build.
#include "core/cuda-arch.h"
#include "core/cuda-device-info.h"
#include "nabla.h"

#include <cstdint>

namespace tarn_test {

inline const int k_all_archs[] = {750, 800, 860, 890, 900, 1000, 1200};
inline const nabla_cuda_arch_list k_full = {k_all_archs, 7};

inline nabla_cuda_device_entry device(int cc) {
    nabla_cuda_device_entry d = {};
    d.cc = cc;
    d.nsm = 80;
    d.warp_size = 32;
    return d;
}

enum class mask_kind {
    none,
    shared,
    per_head
};

// One attention node, every field defaulted to the common case: F16 K and V of head size 128,
// one query column, 4096 keys, 8 query heads on one K/V head, no mask.
struct attn {
    int64_t dkq = 128;
    int64_t dv = 0;   // 0: DKQ
    int64_t ncols = 1;
    int64_t n_kv = 4096;
    int64_t kv_heads = 1;
    int64_t gqa = 8;
    int64_t seqs = 1;
    nabla_type k = NABLA_TYPE_F16;
    nabla_type v = NABLA_TYPE_COUNT;   // COUNT: K's type
    bool v_is_k = false;               // V is the K tensor itself (types and sizes must agree)
    mask_kind mask = mask_kind::none;
    bool kv_rows = false;
    bool drop_mask = false;       // build with kv_rows, then take the mask away
    bool k_odd_strides = false;   // K a view whose rows are 2 elements apart from the next
    float max_bias = 0.0f;
    float softcap = 0.0f;
    int32_t n_kv_max = 0;
};

inline nabla_tensor * build(nabla_context * c, const attn & a) {
    const int64_t dv = a.dv != 0 ? a.dv : a.dkq;
    const nabla_type vt = a.v == NABLA_TYPE_COUNT ? a.k : a.v;
    const int64_t kv_seqs = a.kv_rows ? 1 : a.seqs;
    nabla_tensor * q = nabla_new_tensor_4d(c, NABLA_TYPE_F32, a.dkq, a.ncols, a.gqa * a.kv_heads, a.seqs);
    nabla_tensor * k = nullptr;
    if (a.k_odd_strides) {
        nabla_tensor * wide = nabla_new_tensor_4d(c, a.k, a.dkq + 2, a.n_kv, a.kv_heads, kv_seqs);
        k = nabla_view_4d(c, wide, a.dkq, a.n_kv, a.kv_heads, kv_seqs, wide->nb[1], wide->nb[2], wide->nb[3], 0);
    } else {
        k = nabla_new_tensor_4d(c, a.k, a.dkq, a.n_kv, a.kv_heads, kv_seqs);
    }
    nabla_tensor * v = a.v_is_k ? k : nabla_new_tensor_4d(c, vt, dv, a.n_kv, a.kv_heads, kv_seqs);
    nabla_tensor * mask = nullptr;
    if (a.mask != mask_kind::none || a.kv_rows) {
        const int64_t heads = a.mask == mask_kind::per_head ? a.gqa * a.kv_heads : 1;
        mask = nabla_new_tensor_4d(c, NABLA_TYPE_F16, a.n_kv, a.ncols, heads, 1);
    }
    nabla_tensor * rows = a.kv_rows ? nabla_new_tensor_2d(c, NABLA_TYPE_I32, a.n_kv, a.seqs) : nullptr;
    nabla_tensor * dst = nabla_flash_attn_ext_kv_rows(c, q, k, v, mask, rows, 0.125f, a.max_bias, a.softcap);
    if (a.drop_mask) {
        dst->src[3] = nullptr;
    }
    if (a.n_kv_max != 0) {
        nabla_flash_attn_ext_set_kv_max(dst, a.n_kv_max);
    }
    return dst;
}

// An attention recipe with one change.
template <typename F> attn with(F change) {
    attn a;
    change(a);
    return a;
}

}   // namespace tarn_test
