/*
 * Prepares and launches a group of element-wise and row-wise ops: acc, add_id, arange, diag and
 * the weighted expert reduction. Each has a plan function that asserts types and layout and
 * reduces the tensors to sizes, strides and a launch grid, and an op function that passes this
 * plan with the raw data pointers to a launcher on the current stream. The plan runs first, so a
 * node that fails a check is never launched. Most grids come from cutting a flat element count
 * into blocks of 256.
 */
#include "cuda-index-ops.h"

#include "base/nabla-impl.h"

#include <cstring>

// Rounds up so that a partial last block is still launched: 256 elements give 1 block and 257 give
// 2. Zero elements give an empty grid.
static dim3 blocks_of_256(int64_t n) { return dim3((unsigned) ((n + 255) / 256), 1, 1); }

nabla_cuda_acc_plan nabla_cuda_plan_acc(const nabla_tensor * dst) {
    const nabla_tensor * src0 = dst->src[0];
    const nabla_tensor * src1 = dst->src[1];
    NABLA_ASSERT(src0->type == NABLA_TYPE_F32);
    NABLA_ASSERT(src1->type == NABLA_TYPE_F32);
    NABLA_ASSERT(dst->type == NABLA_TYPE_F32);
    NABLA_ASSERT(nabla_is_contiguous(src1));
    // The grid is built from dst's flat element count, so its elements must be adjacent with no
    // gaps in the allocation.
    NABLA_ASSERT(dst->nb[0] == nabla_element_size(dst));
    NABLA_ASSERT(nabla_is_contiguously_allocated(dst));
    nabla_cuda_acc_plan p = {};
    p.ne = nabla_nelements(dst);
    // Only extents are kept for src1, without strides, which is why it has to be contiguous.
    for (int d = 0; d < 4; ++d) {
        p.ne1[d] = src1->ne[d];
    }
    // byte strides and offset as floats (logical shifts of the 64-bit values)
    const int32_t * op = (const int32_t *) dst->op_params;
    // The first three parameters are strides and the fourth is the offset, all in bytes: a stride
    // of 4096 becomes 1024 floats, and an offset of 16 becomes 4. The kernel therefore never sees
    // a byte position.
    p.s11 = (int64_t) ((uint64_t) (int64_t) op[0] >> 2);
    p.s12 = (int64_t) ((uint64_t) (int64_t) op[1] >> 2);
    p.s13 = (int64_t) ((uint64_t) (int64_t) op[2] >> 2);
    p.off = (int64_t) ((uint64_t) (int64_t) op[3] >> 2);
    p.grid = blocks_of_256(p.ne);
    return p;
}

nabla_cuda_add_id_plan nabla_cuda_plan_add_id(const nabla_tensor * dst) {
    const nabla_tensor * src0 = dst->src[0];
    const nabla_tensor * src1 = dst->src[1];
    const nabla_tensor * src2 = dst->src[2];
    const size_t nb00 = src0->nb[0], nb10 = src1->nb[0], nb20 = src2->nb[0];
    NABLA_ASSERT(dst->type == NABLA_TYPE_F32);
    NABLA_ASSERT(src0->type == NABLA_TYPE_F32);
    NABLA_ASSERT(src1->type == NABLA_TYPE_F32);
    NABLA_ASSERT(src2->type == NABLA_TYPE_I32);
    // The plan carries no stride for dimension 0 of any source, so the elements within each row
    // must be adjacent. Strides of the higher dimensions may be anything and stay in bytes, unlike
    // those of acc.
    NABLA_ASSERT(nb00 == sizeof(float));
    NABLA_ASSERT(nb10 == sizeof(float));
    NABLA_ASSERT(nb20 == sizeof(int32_t));
    nabla_cuda_add_id_plan p = {};
    p.ne0 = dst->ne[0];
    p.ne1 = dst->ne[1];
    p.nb01 = src0->nb[1];
    p.nb02 = src0->nb[2];
    p.nb11 = src1->nb[1];
    p.nb21 = src2->nb[1];
    // One block per row of src0, with a thread per element up to 768. A row of 512 gets 512
    // threads; a row of 4096 gets 768, so each thread has to handle several elements.
    p.grid = dim3((unsigned) src0->ne[1], (unsigned) src0->ne[2], 1);
    p.block = dim3((unsigned) (src0->ne[0] < 768 ? src0->ne[0] : 768), 1, 1);
    return p;
}

nabla_cuda_arange_plan nabla_cuda_plan_arange(const nabla_tensor * dst) {
    NABLA_ASSERT(dst->type == NABLA_TYPE_F32);
    const float start = nabla_get_op_params_f32(dst, 0);
    const float stop = nabla_get_op_params_f32(dst, 1);
    const float step = nabla_get_op_params_f32(dst, 2);
    // Rounds up because stop itself is excluded: from 0 to 10 by 3 is 3.33, so 4 values, 0, 3, 6
    // and 9. The graph must have sized dst by the same count, or the next check is fatal.
    const int64_t steps = (int64_t) ceilf((stop - start) / step);
    NABLA_ASSERT(nabla_nelements(dst) == steps);
    nabla_cuda_arange_plan p = {};
    p.n = (int) dst->ne[0];
    p.start = start;
    p.step = step;
    // Arange uses the same 256-element blocks as diag, so the same limit on the block count
    // applies.
    NABLA_ASSERT(nabla_cuda_diag_grid_fits(dst));
    p.grid = blocks_of_256(p.n);
    return p;
}

// The grid's x dimension may not exceed INT32_MAX, so the rounded-up number of blocks is compared,
// not the number of elements.
bool nabla_cuda_diag_grid_fits(const nabla_tensor * dst) { return (nabla_nelements(dst) + 255) / 256 <= INT32_MAX; }

// The source holds one row per matrix, hence ne01 must be 1, and the outer two dimensions must
// match those of dst. The work is sized by dst, not by the source: a 300-wide row with a 300 x 300
// result gives 90000 elements and 352 blocks.
nabla_cuda_diag_plan nabla_cuda_plan_diag(const nabla_tensor * dst) {
    const nabla_tensor * src0 = dst->src[0];
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne0 = dst->ne[0], ne2 = dst->ne[2], ne3 = dst->ne[3];
    NABLA_ASSERT(nabla_is_contiguous(dst));
    NABLA_ASSERT(nabla_is_contiguous(src0));
    NABLA_ASSERT(ne00 == ne0);
    NABLA_ASSERT(ne01 == 1);
    NABLA_ASSERT(ne02 == ne2);
    NABLA_ASSERT(ne03 == ne3);
    nabla_cuda_diag_plan p = {};
    p.n = nabla_nelements(dst);
    if (dst->type != NABLA_TYPE_F32 && dst->type != NABLA_TYPE_F16) {
        NABLA_ABORT("unsupported type");
    }
    // Kept in the plan because the launcher receives untyped pointers and needs the type to tell
    // F32 from F16.
    p.type = dst->type;
    for (int d = 0; d < 4; ++d) {
        p.ne[d] = dst->ne[d];
    }
    p.grid = blocks_of_256(p.n);
    return p;
}

nabla_cuda_moe_reduce_plan nabla_cuda_plan_moe_weighted_reduction(const nabla_tensor * experts,
                                                                  const nabla_tensor * expert_scale,
                                                                  const nabla_tensor * weights,
                                                                  const nabla_tensor * dst) {
    NABLA_ASSERT(experts->type == NABLA_TYPE_F32);
    NABLA_ASSERT(weights->type == NABLA_TYPE_F32);
    // The scale is optional: null passes here and below, while a tensor that is given must meet
    // the same rules as the others.
    NABLA_ASSERT(expert_scale == nullptr || expert_scale->type == NABLA_TYPE_F32);
    NABLA_ASSERT(dst->type == NABLA_TYPE_F32);
    NABLA_ASSERT(nabla_is_contiguous(experts));
    NABLA_ASSERT(nabla_is_contiguous(weights));
    NABLA_ASSERT(expert_scale == nullptr || nabla_is_contiguous(expert_scale));
    NABLA_ASSERT(nabla_is_contiguous(dst));
    nabla_cuda_moe_reduce_plan p = {};
    p.ne0 = experts->ne[0];
    p.n_expert_used = (int) experts->ne[1];
    // The grid's x runs over the rows of the two outer dimensions and y over slices of 256 values.
    // With ne0 = 4096 and 10 rows, it is 10 x 16 blocks.
    p.grid = dim3((unsigned) (experts->ne[2] * experts->ne[3]), (unsigned) ((p.ne0 + 255) / 256), 1);
    return p;
}

void nabla_cuda_op_acc(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    const nabla_cuda_acc_plan p = nabla_cuda_plan_acc(dst);
    acc_f32_cuda((const float *) dst->src[0]->data, (const float *) dst->src[1]->data, (float *) dst->data, p,
                 stream_current(ctx));
}

void nabla_cuda_op_add_id(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    const nabla_cuda_add_id_plan p = nabla_cuda_plan_add_id(dst);
    add_id_f32_cuda(dst->src[0]->data, dst->src[1]->data, dst->src[2]->data, (float *) dst->data, p,
                    stream_current(ctx));
}

void nabla_cuda_op_arange(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    const nabla_cuda_arange_plan p = nabla_cuda_plan_arange(dst);
    arange_f32_cuda((float *) dst->data, p, stream_current(ctx));
}

void nabla_cuda_op_diag(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    const nabla_cuda_diag_plan p = nabla_cuda_plan_diag(dst);
    diag_cuda(dst->src[0]->data, dst->data, p, stream_current(ctx));
}

void nabla_cuda_op_moe_weighted_reduction(nabla_backend_cuda_context & ctx, nabla_tensor * experts,
                                          nabla_tensor * expert_scale, nabla_tensor * weights, nabla_tensor * dst) {
    // The inputs come as separate arguments and are not read from dst->src, so the caller must
    // pass tensors that belong together.
    const nabla_cuda_moe_reduce_plan p = nabla_cuda_plan_moe_weighted_reduction(experts, expert_scale, weights, dst);
    moe_weighted_reduction_f32_cuda((const float *) experts->data,
                                    expert_scale != nullptr ? (const float *) expert_scale->data : nullptr,
                                    (const float *) weights->data, (float *) dst->data, p, stream_current(ctx));
    // A failed kernel launch is reported through the runtime's last error, so it is read right
    // after the launcher returns. This covers the launch only, since the kernel may still be
    // running.
    CUDA_CHECK_AS(cudaGetLastError(), "cudaGetLastError()");
}
