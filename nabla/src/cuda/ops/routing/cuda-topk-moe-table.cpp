// The fused expert routing's instance table: the launcher of each compiled expert count.
#include "cuda-topk-moe.h"

// The switch turns two run-time values into template arguments, since each instance fixes its
// expert count and bias flag at compile time. A count without a case, such as 3, gives null. The
// 13 cases pair with the 13 entries declared for nabla_cuda_topk_moe_expert_counts.
nabla_cuda_topk_moe_fn nabla_cuda_topk_moe_instance(int n_experts, bool has_bias) {
#define NABLA_CUDA_TOPK_MOE_CASE(n) \
    case n: return has_bias ? topk_moe_cuda_launch<n, true> : topk_moe_cuda_launch<n, false>;
    switch (n_experts) {
        NABLA_CUDA_TOPK_MOE_CASE(1)
        NABLA_CUDA_TOPK_MOE_CASE(2)
        NABLA_CUDA_TOPK_MOE_CASE(4)
        NABLA_CUDA_TOPK_MOE_CASE(8)
        NABLA_CUDA_TOPK_MOE_CASE(16)
        NABLA_CUDA_TOPK_MOE_CASE(32)
        NABLA_CUDA_TOPK_MOE_CASE(64)
        NABLA_CUDA_TOPK_MOE_CASE(128)
        NABLA_CUDA_TOPK_MOE_CASE(256)
        NABLA_CUDA_TOPK_MOE_CASE(288)
        NABLA_CUDA_TOPK_MOE_CASE(384)
        NABLA_CUDA_TOPK_MOE_CASE(512)
        NABLA_CUDA_TOPK_MOE_CASE(576)
        default: return nullptr;
    }
#undef NABLA_CUDA_TOPK_MOE_CASE
}
