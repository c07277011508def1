// The vector kernel's instances for 5-bit and 8-bit keys: Q5_0, Q5_1 and Q8_0 by 4, 16, 32 and 64
// heads.
#include "cuda-lightning-indexer-kernels.cuh"

nabla_cuda_li_instance nabla_cuda_li_vec_q5_q8_instance(int heads, nabla_type key_type) {
    constexpr nabla_cuda_li_family F = nabla_cuda_li_family::vec;
    switch (key_type) {
        case NABLA_TYPE_Q5_0: return li_by_heads<F, NABLA_TYPE_Q5_0>(heads);
        case NABLA_TYPE_Q5_1: return li_by_heads<F, NABLA_TYPE_Q5_1>(heads);
        case NABLA_TYPE_Q8_0: return li_by_heads<F, NABLA_TYPE_Q8_0>(heads);
        default: return {nullptr, nullptr};
    }
}
