// The vector kernel's instances for 4-bit keys: Q4_0 and Q4_1 by 4, 16, 32 and 64 heads.
#include "cuda-lightning-indexer-kernels.cuh"

nabla_cuda_li_instance nabla_cuda_li_vec_q4_instance(int heads, nabla_type key_type) {
    constexpr nabla_cuda_li_family F = nabla_cuda_li_family::vec;
    switch (key_type) {
        case NABLA_TYPE_Q4_0: return li_by_heads<F, NABLA_TYPE_Q4_0>(heads);
        case NABLA_TYPE_Q4_1: return li_by_heads<F, NABLA_TYPE_Q4_1>(heads);
        default: return {nullptr, nullptr};
    }
}
