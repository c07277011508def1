#pragma once
// Fused expert routing of mixture-of-experts layers: gating of the router logits (softmax,
// sigmoid or the square root of softplus), an optional selection bias and group limit, the k best
// experts, optional normalisation of their weights, a delayed softmax over the chosen logits and
// a final factor, in one kernel of one warp per token row. The fusion matcher hands over the
// nodes of a recognised routing sequence after nabla_cuda_should_use_topk_moe accepts them.
#include "core/cuda-context.h"
#include "nabla.h"

#include <cuda_runtime_api.h>

#include <cstdint>

// What the routing recognizer found (16 bytes).
struct nabla_cuda_topk_moe_pattern {
    bool sigmoid;            // gating by UNARY SIGMOID
    bool softplus_sqrt;      // gating by UNARY SOFTPLUS, then SQRT
    bool softmax;            // gating by SOFT_MAX
    bool delayed_softmax;    // ARGSORT of the raw logits, softmax over the chosen ones
    bool has_bias;           // a selection bias is added before the choice
    bool normalize;          // the chosen weights are divided by their sum
    bool norm_scale_one;     // the sum goes through SCALE by 1 (its bias added) instead of CLAMP
    bool final_scale;        // the weights are multiplied by a SCALE at the end
    int32_t n_groups;        // expert groups of the group limit (0: none)
    int32_t n_groups_used;   // groups kept
};
static_assert(sizeof(nabla_cuda_topk_moe_pattern) == 16, "the recognizer's record is 16 bytes");

// The kernel's configuration, passed by value.
struct topk_moe_config {
    bool use_sigmoid;
    bool use_sqrt_softplus;
    bool with_norm;
    bool norm_add_eps;   // normaliser sum + clamp value instead of max(sum, clamp value)
    bool delayed_softmax;
    int32_t n_groups;   // 0: no group limit
    int32_t n_group_used;
};

// Whether the kernel computes the sequence whose gating node (SOFT_MAX or UNARY of the main form,
// the SOFT_MAX of the delayed form), logits (source 0 of the first node), weights (last node) and
// ids (the VIEW of the ARGSORT) are given: an expert count with an instance, contiguous logits and
// weights, a plain softmax or a sigmoid or softplus gating.
bool nabla_cuda_should_use_topk_moe(const nabla_tensor * gating, const nabla_tensor * logits,
                                    const nabla_tensor * weights, const nabla_tensor * ids);
// The same test by the name the fusion matcher calls.
bool nabla_cuda_topk_moe_supported(const nabla_tensor * gating, const nabla_tensor * logits,
                                   const nabla_tensor * weights, const nabla_tensor * ids);

// Whether the normalisation node (CLAMP or SCALE by 1, or null) and the final SCALE (or null) hold
// only what the kernel reads: a CLAMP without an upper bound below +inf, a final SCALE without an
// additive term. The recognizer refuses other runs, which the kernel would compute wrongly.
bool nabla_cuda_topk_moe_reads_all(const nabla_tensor * clamp, const nabla_tensor * scale);

// The configuration and the two values of a call, from the clamp node (or null) and the pattern.
struct nabla_cuda_topk_moe_args {
    topk_moe_config config;
    float clamp_val;   // CLAMP's lower bound, SCALE's additive term, else -inf
    float scale_val;   // the final SCALE's factor, else 1
};
nabla_cuda_topk_moe_args nabla_cuda_topk_moe_make_args(const nabla_tensor * clamp, const nabla_tensor * scale,
                                                       const nabla_cuda_topk_moe_pattern & pattern);

// The launch of n_rows rows: one warp a row, eight rows a block. Fatal for a weight normalisation
// together with the delayed softmax.
struct nabla_cuda_topk_moe_shape {
    dim3 grid;
    dim3 block;
};
nabla_cuda_topk_moe_shape nabla_cuda_topk_moe_launch_shape(const topk_moe_config & config, int n_rows, int warp_size);

// One instance of the kernel (topk-moe-e*.cu), by expert count and bias flag.
using nabla_cuda_topk_moe_fn = void (*)(const float * logits, float * weights, int32_t * ids, const float * bias,
                                        int n_rows, int n_expert_used, float clamp_val, float scale_val,
                                        const topk_moe_config & config, const nabla_cuda_topk_moe_shape & shape,
                                        cudaStream_t stream);
template <int n_experts, bool has_bias>
void topk_moe_cuda_launch(const float * logits, float * weights, int32_t * ids, const float * bias, int n_rows,
                          int n_expert_used, float clamp_val, float scale_val, const topk_moe_config & config,
                          const nabla_cuda_topk_moe_shape & shape, cudaStream_t stream);

// The expert counts with an instance, ascending.
extern const int nabla_cuda_topk_moe_expert_counts[13];
// The instance of an expert count, null when there is none.
nabla_cuda_topk_moe_fn nabla_cuda_topk_moe_instance(int n_experts, bool has_bias);

template <bool has_bias>
void launch_topk_moe_cuda(nabla_backend_cuda_context & ctx, const float * logits, float * weights, int32_t * ids,
                          const float * bias, int n_rows, int n_experts, int n_expert_used, float clamp_val,
                          float scale_val, const topk_moe_config & config);

// The fused entry: clamp is the normalisation's CLAMP or SCALE node, scale the final SCALE node,
// bias the selection bias; each may be null.
void nabla_cuda_op_topk_moe(nabla_backend_cuda_context & ctx, const nabla_tensor * logits, nabla_tensor * weights,
                            nabla_tensor * ids, const nabla_tensor * clamp, const nabla_tensor * scale,
                            const nabla_tensor * bias, const nabla_cuda_topk_moe_pattern & pattern);
