/*
 * Carries a fused routing call from tensor nodes to a compiled kernel instance. The entry checks
 * the types, reads the extents from the logits and weights, folds the clamp and scale nodes into a
 * configuration and two floats, and picks the biased or unbiased launcher. That launcher works out
 * the grid and block, looks up the instance by expert count and starts it on the context's current
 * stream.
 */
#include "cuda-topk-moe.h"

#include "base/nabla-impl.h"
#include "core/cuda-device-info.h"

template <bool has_bias>
void launch_topk_moe_cuda(nabla_backend_cuda_context & ctx, const float * logits, float * weights, int32_t * ids,
                          const float * bias, int n_rows, int n_experts, int n_expert_used, float clamp_val,
                          float scale_val, const topk_moe_config & config) {
    // The warp size is read from the device that is current at the call, so the context's device
    // has to be current here.
    const nabla_cuda_topk_moe_shape shape =
        nabla_cuda_topk_moe_launch_shape(config, n_rows, nabla_cuda_info().devices[nabla_cuda_get_device()].warp_size);
    const nabla_cuda_topk_moe_fn fn = nabla_cuda_topk_moe_instance(n_experts, has_bias);
    // An expert count outside the instance table ends here, before a null function pointer could
    // be called.
    NABLA_ASSERT(fn != nullptr && "fatal error");
    fn(logits, weights, ids, bias, n_rows, n_expert_used, clamp_val, scale_val, config, shape, stream_current(ctx));
}

// The header only declares the template, so both flags are instantiated here for callers in other
// translation units.
template void launch_topk_moe_cuda<true>(nabla_backend_cuda_context &, const float *, float *, int32_t *, const float *,
                                         int, int, int, float, float, const topk_moe_config &);
template void launch_topk_moe_cuda<false>(nabla_backend_cuda_context &, const float *, float *, int32_t *,
                                          const float *, int, int, int, float, float, const topk_moe_config &);

void nabla_cuda_op_topk_moe(nabla_backend_cuda_context & ctx, const nabla_tensor * logits, nabla_tensor * weights,
                            nabla_tensor * ids, const nabla_tensor * clamp, const nabla_tensor * scale,
                            const nabla_tensor * bias, const nabla_cuda_topk_moe_pattern & pattern) {
    NABLA_ASSERT(logits->type == NABLA_TYPE_F32);
    NABLA_ASSERT(weights->type == NABLA_TYPE_F32);
    NABLA_ASSERT(ids->type == NABLA_TYPE_I32);
    const int n_experts = (int) logits->ne[0];
    const int n_rows = (int) logits->ne[1];
    // The number of chosen experts is dimension 1 of the weights, not dimension 0.
    const int n_expert_used = (int) weights->ne[1];
    // The launcher gets no stride for ids, so consecutive rows must lie n_experts elements apart
    // even though fewer are chosen: with 64 experts, nb[1] must be 256 bytes.
    NABLA_ASSERT(ids->nb[1] / nabla_type_size(ids->type) == (size_t) n_experts);
    const nabla_cuda_topk_moe_args a = nabla_cuda_topk_moe_make_args(clamp, scale, pattern);
    const float * logits_d = (const float *) logits->data;
    float * weights_d = (float *) weights->data;
    int32_t * ids_d = (int32_t *) ids->data;
    // The bias pointer selects the instance; pattern.has_bias is not consulted here.
    if (bias != nullptr) {
        launch_topk_moe_cuda<true>(ctx, logits_d, weights_d, ids_d, (const float *) bias->data, n_rows, n_experts,
                                   n_expert_used, a.clamp_val, a.scale_val, a.config);
    } else {
        launch_topk_moe_cuda<false>(ctx, logits_d, weights_d, ids_d, nullptr, n_rows, n_experts, n_expert_used,
                                    a.clamp_val, a.scale_val, a.config);
    }
}
