// The vector kernel's instances for float keys: F32, F16 and BF16 by 4, 16, 32 and 64 heads.
#include "cuda-lightning-indexer-kernels.cuh"

nabla_cuda_li_instance nabla_cuda_li_vec_float_instance(int heads, nabla_type key_type) {
    constexpr nabla_cuda_li_family F = nabla_cuda_li_family::vec;
    switch (key_type) {
        case NABLA_TYPE_F32: return li_by_heads<F, NABLA_TYPE_F32>(heads);
        case NABLA_TYPE_F16: return li_by_heads<F, NABLA_TYPE_F16>(heads);
        case NABLA_TYPE_BF16: return li_by_heads<F, NABLA_TYPE_BF16>(heads);
        default: return {nullptr, nullptr};
    }
}
