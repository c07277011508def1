// The tile kernel's instances: four heads, every key type.
#include "cuda-lightning-indexer-kernels.cuh"

nabla_cuda_li_instance nabla_cuda_li_tile_instance(int heads, nabla_type key_type) {
    constexpr nabla_cuda_li_family F = nabla_cuda_li_family::tile;
    switch (key_type) {
        case NABLA_TYPE_F32: return li_by_heads<F, NABLA_TYPE_F32>(heads);
        case NABLA_TYPE_F16: return li_by_heads<F, NABLA_TYPE_F16>(heads);
        case NABLA_TYPE_BF16: return li_by_heads<F, NABLA_TYPE_BF16>(heads);
        case NABLA_TYPE_Q4_0: return li_by_heads<F, NABLA_TYPE_Q4_0>(heads);
        case NABLA_TYPE_Q4_1: return li_by_heads<F, NABLA_TYPE_Q4_1>(heads);
        case NABLA_TYPE_Q5_0: return li_by_heads<F, NABLA_TYPE_Q5_0>(heads);
        case NABLA_TYPE_Q5_1: return li_by_heads<F, NABLA_TYPE_Q5_1>(heads);
        case NABLA_TYPE_Q8_0: return li_by_heads<F, NABLA_TYPE_Q8_0>(heads);
        default: return {nullptr, nullptr};
    }
}
