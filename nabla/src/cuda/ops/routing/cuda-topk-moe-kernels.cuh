#pragma once
// The fused routing kernel, one warp per row; included by the instance files topk-moe-e*.cu.
// Lane l holds experts l + 32 i and output slots l + 32 i (choice numbers), i < experts per lane.
#include "core/cuda-launch.cuh"
#include "core/cuda-block-reduce.cuh"
#include "cuda-topk-moe-rules.h"
#include "cuda-topk-moe.h"

template <int n_experts, bool has_bias>
static __global__ void __launch_bounds__(256, 1)
    topk_moe_cuda(const float * logits, float * weights, int32_t * ids, const float * bias, const int n_rows,
                  const int n_expert_used, const float clamp_val, const float scale_val, const topk_moe_config config) {
    constexpr int E = n_experts < 32 ? 1 : n_experts / 32;
    const int row = blockIdx.x * blockDim.y + threadIdx.y;
    if (row >= n_rows) {
        return;
    }
    const int lane = threadIdx.x;
    logits += (int64_t) row * n_experts;
    weights += (int64_t) row * n_expert_used;
    ids += (int64_t) row * n_experts;

    float p[E];
#pragma unroll
    for (int i = 0; i < E; ++i) {
        const int e = lane + 32 * i;
        p[i] = (n_experts >= 32 || e < n_experts) ? logits[e] : -INFINITY;
    }

    if (!config.delayed_softmax) {
        if (config.use_sigmoid) {
#pragma unroll
            for (int i = 0; i < E; ++i) {
                p[i] = nabla_cuda_moe_sigmoid(p[i]);
            }
        } else if (config.use_sqrt_softplus) {
#pragma unroll
            for (int i = 0; i < E; ++i) {
                p[i] = nabla_cuda_moe_sqrt_softplus(p[i]);
            }
        } else {
            float m = -INFINITY;
#pragma unroll
            for (int i = 0; i < E; ++i) {
                m = fmaxf(m, p[i]);
            }
            m = nabla_cuda_warp_max(m);
            float sum = 0.0f;
#pragma unroll
            for (int i = 0; i < E; ++i) {
                p[i] = nabla_cuda_exp_fast(p[i] - m);
                sum += p[i];
            }
            const float inv = nabla_cuda_rcp_fast(nabla_cuda_warp_sum(sum));
#pragma unroll
            for (int i = 0; i < E; ++i) {
                p[i] *= inv;
            }
        }
    }

    float w[E];
    float s[E];
#pragma unroll
    for (int i = 0; i < E; ++i) {
        const int e = lane + 32 * i;
        w[i] = nabla_cuda_moe_weight(p[i]);
        s[i] = has_bias ? nabla_cuda_moe_biased(w[i], (n_experts >= 32 || e < n_experts) ? bias[e] : 0.0f) : w[i];
        if (n_experts < 32 && e >= n_experts) {
            s[i] = -INFINITY;
        }
    }

    if (config.n_groups >= 1) {
        const int per_group = n_experts / config.n_groups;
        float my_group_score = -INFINITY;
        for (int g = 0; g < config.n_groups; ++g) {
            float first = -INFINITY, second = -INFINITY;
#pragma unroll
            for (int i = 0; i < E; ++i) {
                const int e = lane + 32 * i;
                nabla_cuda_moe_top2_merge(first, second, e / per_group == g ? s[i] : -INFINITY, -INFINITY);
            }
#pragma unroll
            for (int offset = 16; offset > 0; offset >>= 1) {
                const float of = __shfl_xor_sync(0xffffffffu, first, offset, 32);
                const float os = __shfl_xor_sync(0xffffffffu, second, offset, 32);
                nabla_cuda_moe_top2_merge(first, second, of, os);
            }
            if (lane == g) {
                my_group_score = first + second;
            }
        }
        int ahead = 0;
        for (int j = 0; j < config.n_groups; ++j) {
            const float sj = __shfl_sync(0xffffffffu, my_group_score, j, 32);
            ahead += nabla_cuda_moe_group_outranks(sj, j, my_group_score, lane) ? 1 : 0;
        }
        const unsigned survivors = __ballot_sync(0xffffffffu, lane < config.n_groups && ahead < config.n_group_used);
#pragma unroll
        for (int i = 0; i < E; ++i) {
            const int g = (lane + 32 * i) / per_group;
            if (g >= config.n_groups || ((survivors >> g) & 1u) == 0) {
                s[i] = -INFINITY;
            }
        }
    }

    float out[E];
#pragma unroll
    for (int i = 0; i < E; ++i) {
        out[i] = 0.0f;
    }
    float wsum = 0.0f;
    for (int j = 0; j < n_expert_used; ++j) {
        float best_s = s[0];
        int best_e = lane;
        float best_w = w[0];
#pragma unroll
        for (int i = 1; i < E; ++i) {
            if (s[i] > best_s) {
                best_s = s[i];
                best_e = lane + 32 * i;
                best_w = w[i];
            }
        }
#pragma unroll
        for (int offset = 16; offset > 0; offset >>= 1) {
            const float os = __shfl_xor_sync(0xffffffffu, best_s, offset, 32);
            const int oe = __shfl_xor_sync(0xffffffffu, best_e, offset, 32);
            const float ow = __shfl_xor_sync(0xffffffffu, best_w, offset, 32);
            if (nabla_cuda_moe_beats(os, oe, best_s, best_e)) {
                best_s = os;
                best_e = oe;
                best_w = ow;
            }
        }
        if (best_e % 32 == lane) {
#pragma unroll
            for (int i = 0; i < E; ++i) {
                if (best_e / 32 == i) {
                    s[i] = -INFINITY;
                }
            }
            ids[j] = best_e;
            if (config.with_norm) {
                wsum += best_w;
            }
        }
        if (j % 32 == lane) {
#pragma unroll
            for (int i = 0; i < E; ++i) {
                if (j / 32 == i) {
                    out[i] = best_w;
                }
            }
        }
    }

    if (config.with_norm) {
        wsum = nabla_cuda_warp_sum(wsum);
        const float inv = nabla_cuda_rcp_fast(fmaxf(wsum, clamp_val));
#pragma unroll
        for (int i = 0; i < E; ++i) {
            out[i] = config.norm_add_eps ? nabla_cuda_div_fast(out[i], wsum + clamp_val) : out[i] * inv;
        }
    }

    if (config.delayed_softmax) {
        float m = -INFINITY;
#pragma unroll
        for (int i = 0; i < E; ++i) {
            if (lane + 32 * i < n_expert_used) {
                m = fmaxf(m, out[i]);
            }
        }
        m = nabla_cuda_warp_max(m);
        float sum = 0.0f;
#pragma unroll
        for (int i = 0; i < E; ++i) {
            if (lane + 32 * i < n_expert_used) {
                out[i] = nabla_cuda_exp_fast(out[i] - m);
                sum += out[i];
            }
        }
        const float inv = nabla_cuda_rcp_fast(nabla_cuda_warp_sum(sum));
#pragma unroll
        for (int i = 0; i < E; ++i) {
            out[i] *= inv;
        }
    }

#pragma unroll
    for (int i = 0; i < E; ++i) {
        const int j = lane + 32 * i;
        if (j < n_expert_used) {
            weights[j] = out[i] * scale_val;
        }
    }
}

template <int n_experts, bool has_bias>
void topk_moe_cuda_launch(const float * logits, float * weights, int32_t * ids, const float * bias, int n_rows,
                          int n_expert_used, float clamp_val, float scale_val, const topk_moe_config & config,
                          const nabla_cuda_topk_moe_shape & shape, cudaStream_t stream) {
    const nabla_cuda_launch_params params = {shape.grid, shape.block, 0, stream};
    nabla_cuda_kernel_launch(topk_moe_cuda<n_experts, has_bias>, params, logits, weights, ids, bias, n_rows,
                             n_expert_used, clamp_val, scale_val, config);
}

#define NABLA_CUDA_TOPK_MOE_INSTANCES(n)                                                                            \
    template void topk_moe_cuda_launch<n, false>(const float *, float *, int32_t *, const float *, int, int, float, \
                                                 float, const topk_moe_config &, const nabla_cuda_topk_moe_shape &, \
                                                 cudaStream_t);                                                     \
    template void topk_moe_cuda_launch<n, true>(const float *, float *, int32_t *, const float *, int, int, float,  \
                                                float, const topk_moe_config &, const nabla_cuda_topk_moe_shape &,  \
                                                cudaStream_t);
