// The tensor-core kernel's instances: F16 and the five quantized key types by 16, 32 and 64 heads.
#include "cuda-lightning-indexer-kernels.cuh"

nabla_cuda_li_instance nabla_cuda_li_mma_instance(int heads, nabla_type key_type) {
    constexpr nabla_cuda_li_family F = nabla_cuda_li_family::mma;
    switch (key_type) {
        case NABLA_TYPE_F16: return li_by_heads<F, NABLA_TYPE_F16>(heads);
        case NABLA_TYPE_Q4_0: return li_by_heads<F, NABLA_TYPE_Q4_0>(heads);
        case NABLA_TYPE_Q4_1: return li_by_heads<F, NABLA_TYPE_Q4_1>(heads);
        case NABLA_TYPE_Q5_0: return li_by_heads<F, NABLA_TYPE_Q5_0>(heads);
        case NABLA_TYPE_Q5_1: return li_by_heads<F, NABLA_TYPE_Q5_1>(heads);
        case NABLA_TYPE_Q8_0: return li_by_heads<F, NABLA_TYPE_Q8_0>(heads);
        default: return {nullptr, nullptr};
    }
}
