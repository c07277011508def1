/*
 * Recognises a custom node by its callback and runs its computation as one GPU kernel.
 * nabla_cuda_is_rel_bias_mask has to accept a node first, because the planner dereferences the
 * five sources and casts their data without checks of its own. The plan carries pointers, element
 * strides and the grid, and its mask type and bias width select one of six template instances.
 */
#include "cuda-rel-bias-mask.h"

#include "nabla-custom.h"

#include <climits>

bool nabla_cuda_is_rel_bias_mask(const nabla_tensor * node) {
    // The op is tested first so that custom parameters are read only from a custom node; the
    // callback then tells this operation from others sharing that op.
    if (node->op != NABLA_OP_CUSTOM ||
        nabla_get_custom_params(node).fun != (nabla_custom_compute_fn) nabla_kq_mask_rel_pos_compute) {
        return false;
    }
    const nabla_tensor * W = node->src[0];
    const nabla_tensor * R = node->src[1];
    const nabla_tensor * sinks = node->src[2];
    const nabla_tensor * rel_pos = node->src[3];
    const nabla_tensor * mask = node->src[4];
    if (W == nullptr || R == nullptr || sinks == nullptr || rel_pos == nullptr || mask == nullptr) {
        return false;
    }
    const bool typed = W->type == NABLA_TYPE_F32 && R->type == NABLA_TYPE_F32 && sinks->type == NABLA_TYPE_F32 &&
                       rel_pos->type == NABLA_TYPE_I32 && node->type == NABLA_TYPE_F16 &&
                       (mask->type == NABLA_TYPE_F32 || mask->type == NABLA_TYPE_F16);
    const int64_t D = W->ne[0];
    // the grid: heads along x, rows of every stream along y, chunks of keys along z
    const int64_t rows = node->ne[1] * node->ne[3];
    // Rounds up, so 2500 key positions make 3 chunks.
    const int64_t chunks = (node->ne[0] + NABLA_CUDA_REL_BIAS_CHUNK - 1) / NABLA_CUDA_REL_BIAS_CHUNK;
    // CUDA limits a grid's y and z to 65535 but allows far more along x, which is why heads go
    // there. Four streams of 16384 rows make 65536 and are refused.
    return typed && (D == 8 || D == 16 || D == 32) && node->ne[2] <= INT32_MAX && rows <= 65535 && chunks <= 65535;
}

nabla_cuda_rel_bias_mask_plan nabla_cuda_plan_rel_bias_mask(const nabla_tensor * node) {
    const nabla_tensor * W = node->src[0];
    const nabla_tensor * R = node->src[1];
    const nabla_tensor * sinks = node->src[2];
    const nabla_tensor * rel_pos = node->src[3];
    const nabla_tensor * mask = node->src[4];

    nabla_cuda_rel_bias_mask_plan p = {};
    nabla_cuda_rel_bias_mask_args & a = p.args;
    const int64_t n_kv = node->ne[0], nr = node->ne[1], n_head = node->ne[2], n_stream = node->ne[3];
    a.W = (const float *) W->data;
    a.R = (const float *) R->data;
    a.sinks = (const float *) sinks->data;
    a.rel_pos = (const int32_t *) rel_pos->data;
    a.mask = mask->data;
    a.dst = (half *) node->data;
    a.n_buckets = (int) W->ne[1];
    a.n_kv = (int) n_kv;
    a.nr = (int) nr;
    a.chunk = NABLA_CUDA_REL_BIAS_CHUNK;
    // The mask may be F32 or F16, so its strides are divided by the actual element size, 4 or 2.
    // No stride is taken for its dimension 2: all heads share one mask.
    const size_t ms = nabla_type_size(mask->type);
    // In R the heads are dimension 1 and the rows dimension 2.
    a.R_head = (int64_t) (R->nb[1] / 4);
    a.R_row = (int64_t) (R->nb[2] / 4);
    a.sinks_row = (int64_t) (sinks->nb[1] / 4);
    a.rel_pos_row = (int64_t) (rel_pos->nb[1] / 4);
    a.mask_row = (int64_t) (mask->nb[1] / ms);
    a.mask_stream = (int64_t) (mask->nb[3] / ms);
    a.dst_row = (int64_t) (node->nb[1] / 2);
    a.dst_head = (int64_t) (node->nb[2] / 2);
    a.dst_stream = (int64_t) (node->nb[3] / 2);

    p.half_mask = mask->type == NABLA_TYPE_F16;
    // Any width other than 8 or 16 becomes 32 here, so this relies on the earlier check having
    // refused the rest.
    p.D = W->ne[0] == 8 ? 8 : W->ne[0] == 16 ? 16 : 32;
    // Streams are folded into y, so 2 streams of 512 rows give 1024. With 2500 keys, z is 3 and
    // the last chunk has only 452 positions left to cover.
    p.grid = dim3((unsigned) n_head, (unsigned) (nr * n_stream),
                  (unsigned) ((n_kv + NABLA_CUDA_REL_BIAS_CHUNK - 1) / NABLA_CUDA_REL_BIAS_CHUNK));
    p.block = dim3(128, 1, 1);
    return p;
}

namespace {

// Rows are float then half masks, columns widths 8, 16 and 32; the index k computed below assumes
// this order.
const nabla_cuda_rel_bias_mask_launch_fn instances[2][3] = {
    {rel_bias_mask_launch<float, 8>, rel_bias_mask_launch<float, 16>, rel_bias_mask_launch<float, 32>},
    {rel_bias_mask_launch<half, 8>, rel_bias_mask_launch<half, 16>, rel_bias_mask_launch<half, 32>},
};

}   // namespace

nabla_cuda_rel_bias_mask_launch_fn nabla_cuda_rel_bias_mask_instance(bool half_mask, int D) {
    const int k = D == 8 ? 0 : D == 16 ? 1 : D == 32 ? 2 : -1;
    if (k < 0) {
        NABLA_ABORT("fatal error");
    }
    return instances[half_mask ? 1 : 0][k];
}

void nabla_cuda_op_rel_bias_mask(nabla_backend_cuda_context & ctx, nabla_tensor * node) {
    const nabla_cuda_rel_bias_mask_plan p = nabla_cuda_plan_rel_bias_mask(node);
    nabla_cuda_rel_bias_mask_instance(p.half_mask, p.D)(p, stream_current(ctx));
}
