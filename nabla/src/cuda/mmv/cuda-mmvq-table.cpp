// The quantized matrix-vector launcher table: the 13 instances of each of the 26 weight types (11
// of iq3_xxs and iq3_s).
#include "cuda-mmvq-kernels.h"

namespace {

struct type_row {
    nabla_type type;
    nabla_cuda_mmvq_launch_fn fn[NABLA_CUDA_MMVQ_INSTANCES_PER_TYPE];
};

// short_rows: whether the selection ever gives the type's rows the short-row kernels (not for
// iq3_xxs and iq3_s: nabla_cuda_mmvq_use_short_row), so that no instance is built that no key names.
template <int T, bool short_rows = true> constexpr type_row row() {
    nabla_cuda_mmvq_launch_fn short_plain = nullptr, short_fused = nullptr;
    if constexpr (short_rows) {
        short_plain = &nabla_cuda_mmvq_launch<T, 1, false, true>;
        short_fused = &nabla_cuda_mmvq_launch<T, 1, true, true>;
    }
    return {(nabla_type) T,
            {&nabla_cuda_mmvq_launch<T, 1, false, false>, &nabla_cuda_mmvq_launch<T, 1, true, false>, short_plain,
             short_fused, &nabla_cuda_mmvq_launch<T, 2, false, false>, &nabla_cuda_mmvq_launch<T, 3, false, false>,
             &nabla_cuda_mmvq_launch<T, 4, false, false>, &nabla_cuda_mmvq_launch<T, 5, false, false>,
             &nabla_cuda_mmvq_launch<T, 6, false, false>, &nabla_cuda_mmvq_launch<T, 7, false, false>,
             &nabla_cuda_mmvq_launch<T, 8, false, false>, &nabla_cuda_mmvq_moe_launch<T, false>,
             &nabla_cuda_mmvq_moe_launch<T, true>}};
}

const type_row rows[] = {
    row<NABLA_TYPE_Q4_0>(),           row<NABLA_TYPE_Q4_1>(),     row<NABLA_TYPE_Q5_0>(),
    row<NABLA_TYPE_Q5_1>(),           row<NABLA_TYPE_Q8_0>(),     row<NABLA_TYPE_Q2_K>(),
    row<NABLA_TYPE_Q3_K>(),           row<NABLA_TYPE_Q4_K>(),     row<NABLA_TYPE_Q5_K>(),
    row<NABLA_TYPE_Q6_K>(),           row<NABLA_TYPE_IQ2_XXS>(),  row<NABLA_TYPE_IQ2_XS>(),
    row<NABLA_TYPE_IQ3_XXS, false>(), row<NABLA_TYPE_IQ1_S>(),    row<NABLA_TYPE_IQ4_NL>(),
    row<NABLA_TYPE_IQ3_S, false>(),   row<NABLA_TYPE_IQ2_S>(),    row<NABLA_TYPE_IQ4_XS>(),
    row<NABLA_TYPE_IQ1_M>(),          row<NABLA_TYPE_MXFP4>(),    row<NABLA_TYPE_NVFP4>(),
    row<NABLA_TYPE_Q1_0>(),           row<NABLA_TYPE_Q2_0>(),     row<NABLA_TYPE_IQ1_XS>(),
    row<NABLA_TYPE_IQ1_XXS>(),        row<NABLA_TYPE_IQ1_XXXS>(),
};

// The instance's place in a row; -1 for a key no instance has.
int slot_of(const nabla_cuda_mmvq_key & key) {
    switch (key.kind) {
        case nabla_cuda_mmvq_kind::standard: return key.ncols_dst == 1 ? (key.has_fusion ? 1 : 0) : -1;
        case nabla_cuda_mmvq_kind::short_row: return key.ncols_dst == 1 ? (key.has_fusion ? 3 : 2) : -1;
        case nabla_cuda_mmvq_kind::multi:
            return key.ncols_dst >= 2 && key.ncols_dst <= MMVQ_MAX_BATCH_SIZE && !key.has_fusion ? 2 + key.ncols_dst
                                                                                                 : -1;
        case nabla_cuda_mmvq_kind::moe: return key.has_fusion ? 12 : 11;
    }
    return -1;
}

}   // namespace

nabla_cuda_mmvq_launch_fn nabla_cuda_mmvq_launcher(const nabla_cuda_mmvq_key & key) {
    const int slot = slot_of(key);
    if (slot < 0) {
        return nullptr;
    }
    for (const type_row & r : rows) {
        if (r.type == key.type) {
            return r.fn[slot];
        }
    }
    return nullptr;
}
