/*
 * Resolves a node to a compiled vector flash-attention function and runs it. The case table checks
 * the head size and types first, and two switches then turn the record's run-time values into
 * template arguments. A miss at either step travels on as null until the dispatch asserts.
 */
#include "cuda-fattn-vec.h"

#include "base/nabla-impl.h"

namespace {

template <int type> nabla_cuda_fattn_vec_case_fn case_of_unit(int64_t D) {
    switch (D) {
        case 64: return nabla_cuda_flash_attn_ext_vec_case<64, type>;
        case 128: return nabla_cuda_flash_attn_ext_vec_case<128, type>;
        case 256: return nabla_cuda_flash_attn_ext_vec_case<256, type>;
        default: return nullptr;
    }
}

}   // namespace

// Accepting null lets the result of the table lookup be passed in directly.
nabla_cuda_fattn_vec_case_fn nabla_cuda_fattn_vec_case_fn_of(const nabla_cuda_fattn_vec_case * c) {
    if (c == nullptr) {
        return nullptr;
    }
    switch (c->type) {
        case NABLA_TYPE_F16: return case_of_unit<NABLA_TYPE_F16>(c->head_size);
        case NABLA_TYPE_Q4_0: return case_of_unit<NABLA_TYPE_Q4_0>(c->head_size);
        case NABLA_TYPE_Q8_0: return case_of_unit<NABLA_TYPE_Q8_0>(c->head_size);
        case NABLA_TYPE_BF16: return case_of_unit<NABLA_TYPE_BF16>(c->head_size);
        case NABLA_TYPE_F8_E4M3: return case_of_unit<NABLA_TYPE_F8_E4M3>(c->head_size);
        default: return nullptr;
    }
}

void nabla_cuda_flash_attn_ext_vec(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    // Q's first dimension is the head size used for the lookup; those of K and V are not compared
    // here.
    const nabla_tensor * Q = dst->src[0];
    const nabla_tensor * K = dst->src[1];
    const nabla_tensor * V = dst->src[2];
    const nabla_cuda_fattn_vec_case_fn fn =
        nabla_cuda_fattn_vec_case_fn_of(nabla_cuda_fattn_vec_get_case(Q->ne[0], K->type, V->type));
    NABLA_ASSERT(fn != nullptr);
    fn(ctx, dst);
}
