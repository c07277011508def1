// The host decisions of the fused expert routing: the support test, the configuration from the
// handed-over nodes and the launch shape (the instance table is cuda-topk-moe-table.cpp).
#include "base/nabla-impl.h"
#include "cuda-topk-moe.h"

#include <cmath>

bool nabla_cuda_should_use_topk_moe(const nabla_tensor * gating, const nabla_tensor * logits,
                                    const nabla_tensor * weights, const nabla_tensor * ids) {
    // The expert count comes from the stride ratio and not from ne[0], so a view that keeps only
    // the selected ids still gives the full row length. Strides of 4 and 256 bytes mean 64
    // experts, even if the view is 8 wide.
    const int n_expert = (int) (ids->nb[1] / ids->nb[0]);
    // an empty expert row has no instance (0 passes the power-of-two test)
    const bool power_of_two = n_expert > 0 && (n_expert & (n_expert - 1)) == 0 && n_expert <= 512;
    // The accepted counts are those of nabla_cuda_topk_moe_expert_counts, so the test and that
    // table must change together.
    if (!power_of_two && n_expert != 288 && n_expert != 384 && n_expert != 576) {
        return false;
    }
    if (!nabla_is_contiguous(weights) || !nabla_is_contiguous(logits)) {
        return false;
    }
    switch (gating->op) {
        case NABLA_OP_SOFT_MAX: {
            const nabla_tensor * probs_in = gating->src[0];
            const nabla_tensor * mask = gating->src[1];
            const nabla_tensor * sinks = gating->src[2];
            const float scale = nabla_get_op_params_f32(gating, 0);
            const float max_bias = nabla_get_op_params_f32(gating, 1);
            // Only a plain softmax qualifies: the arguments built below have no field for its
            // scale, bias, mask or sinks.
            return nabla_is_contiguous(probs_in) && scale == 1.0f && max_bias == 0.0f && mask == nullptr &&
                   sinks == nullptr;
        }
        case NABLA_OP_UNARY: {
            const nabla_unary_op sub = nabla_get_unary_op(gating);
            return sub == NABLA_UNARY_OP_SIGMOID || sub == NABLA_UNARY_OP_SOFTPLUS;
        }
        default: return true;
    }
}

bool nabla_cuda_topk_moe_supported(const nabla_tensor * gating, const nabla_tensor * logits,
                                   const nabla_tensor * weights, const nabla_tensor * ids) {
    return nabla_cuda_should_use_topk_moe(gating, logits, weights, ids);
}

// The arguments carry one clamp value and one scale factor. A finite upper clamp bound or a
// non-zero scale bias would be lost on the way, so either gives false.
bool nabla_cuda_topk_moe_reads_all(const nabla_tensor * clamp, const nabla_tensor * scale) {
    if (clamp != nullptr && clamp->op == NABLA_OP_CLAMP && nabla_get_op_params_f32(clamp, 1) != INFINITY) {
        return false;
    }
    return scale == nullptr || nabla_get_op_params_f32(scale, 1) == 0.0f;
}

nabla_cuda_topk_moe_args nabla_cuda_topk_moe_make_args(const nabla_tensor * clamp, const nabla_tensor * scale,
                                                       const nabla_cuda_topk_moe_pattern & pattern) {
    nabla_cuda_topk_moe_args a{};
    a.config.use_sigmoid = pattern.sigmoid;
    a.config.use_sqrt_softplus = pattern.softplus_sqrt;
    a.config.delayed_softmax = pattern.delayed_softmax;
    a.config.n_groups = pattern.n_groups;
    a.config.n_group_used = pattern.n_groups_used;
    // Minus infinity as the lower bound leaves every value as it is when there is no clamp node.
    a.clamp_val = -INFINITY;
    if (clamp != nullptr) {
        a.config.with_norm = true;
        // The clamp argument may be a SCALE node instead, which adds an epsilon: its value is then
        // parameter 1, the bias, while a real clamp has its lower bound in parameter 0.
        a.config.norm_add_eps = clamp->op == NABLA_OP_SCALE;
        a.clamp_val = nabla_get_op_params_f32(clamp, a.config.norm_add_eps ? 1 : 0);
    }
    a.scale_val = scale != nullptr ? nabla_get_op_params_f32(scale, 0) : 1.0f;
    return a;
}

nabla_cuda_topk_moe_shape nabla_cuda_topk_moe_launch_shape(const topk_moe_config & config, int n_rows, int warp_size) {
    // A clamp node sets with_norm and the pattern sets delayed_softmax independently, so the
    // conflict can only be caught once both are in the configuration.
    NABLA_ASSERT(!(config.with_norm && config.delayed_softmax) &&
                 "delayed softmax is not supported with weight normalization");
    // A block has one row of warp_size threads for each of its 8 expert rows. The block count
    // rounds up: 20 rows take 3 blocks, and the last has only 4 rows to handle.
    const int rows_per_block = 8;
    return {dim3((unsigned) ((n_rows + rows_per_block - 1) / rows_per_block), 1, 1),
            dim3((unsigned) warp_size, rows_per_block, 1)};
}

// Ascending: the ten powers of two up to 512, with 288, 384 and 576 sorted in.
const int nabla_cuda_topk_moe_expert_counts[13] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 288, 384, 512, 576};
