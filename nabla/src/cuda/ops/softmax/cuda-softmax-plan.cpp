/*
 * Reads a softmax node into the parameter record, then picks the kernel path and its geometry for
 * a device. The record comes first, because the planner works from it and not from the tensors.
 * Rows go to shared memory if they fit, else to the column-parallel kernel if the node is plain
 * enough, else through the destination row. The support tests repeat the limits that the record
 * and the gradient's entry assert.
 */
#include "cuda-softmax-plan.h"

#include <cmath>
#include <cstring>

nabla_cuda_soft_max_params nabla_cuda_soft_max_params_of(const nabla_tensor * dst) {
    const nabla_tensor * src0 = dst->src[0];
    const nabla_tensor * src1 = dst->src[1];
    NABLA_ASSERT(src0->type == NABLA_TYPE_F32);
    NABLA_ASSERT(dst->type == NABLA_TYPE_F32);
    NABLA_ASSERT(!src1 || src1->type == NABLA_TYPE_F16 || src1->type == NABLA_TYPE_F32);
    // heads and sequences are grid extents; the kernels index rows in 32 bits
    NABLA_ASSERT(src0->ne[2] <= 65535 && src0->ne[3] <= 65535);
    NABLA_ASSERT(nabla_nrows(src0) < ((int64_t) 1 << 31));

    float scale, max_bias;
    std::memcpy(&scale, (const float *) dst->op_params + 0, sizeof(float));
    std::memcpy(&max_bias, (const float *) dst->op_params + 1, sizeof(float));

    nabla_cuda_soft_max_params p = {};
    p.n_heads = src0->ne[2];
    // Largest power of two not above the head count: 12 heads give 8, so heads 0 to 7 use
    // slope_base0 and heads 8 to 11 use slope_base1.
    p.n_head_pow2 = 1u << (uint32_t) floorf(log2f((float) (uint32_t) p.n_heads));
    p.ncols = src0->ne[0];
    p.nrows = nabla_nrows(src0);
    p.nrows_head = src0->ne[1];
    p.ne00 = src0->ne[0];
    p.ne01 = src0->ne[1];
    p.ne02 = src0->ne[2];
    p.ne03 = src0->ne[3];
    p.nb11 = src1 ? (int64_t) src1->nb[1] : 1;
    p.nb12 = src1 ? (int64_t) src1->nb[2] : 1;
    p.nb13 = src1 ? (int64_t) src1->nb[3] : 1;
    // Sizes of 1 keep the row lookup's modulo defined when there is no mask.
    p.ne12 = src1 ? src1->ne[2] : 1;
    p.ne13 = src1 ? src1->ne[3] : 1;
    p.scale = scale;
    p.max_bias = max_bias;
    // With max_bias 8 and 8 heads the bases are 2^-1 and 2^-0.5, so head 0 gets the slope 0.5 and
    // head 1 gets 0.25.
    p.slope_base0 = powf(2.0f, -max_bias / (float) p.n_head_pow2);
    p.slope_base1 = powf(2.0f, -(max_bias * 0.5f) / (float) p.n_head_pow2);
    return p;
}

int nabla_cuda_soft_max_cols_per_thread(int64_t ncols, int nsm) {
    const int64_t per_pass = (int64_t) nsm * NABLA_CUDA_SOFT_MAX_COLS_BLOCK;
    // Passes over the grid, rounded up, which the loop then raises to a power of two. On 128
    // blocks a pass covers 32768 columns, so 80000 columns need 3 passes and the result is 4.
    const int64_t k = (ncols + per_pass - 1) / per_pass;
    for (int c = 1; c <= 32; c *= 2) {
        if (c >= k) {
            return c;
        }
    }
    return 0;
}

nabla_cuda_soft_max_plan nabla_cuda_plan_soft_max(const nabla_cuda_soft_max_params & p, bool has_mask, bool has_sinks,
                                                  const nabla_cuda_device_entry & dev) {
    const int64_t ncols = p.ncols;
    // Threads per block double from 32 until they cover the row or reach 1024: 100 columns get 128
    // threads.
    int nth = 32;
    while (nth < ncols && nth < 1024) {
        nth *= 2;
    }
    nabla_cuda_soft_max_plan plan = {};
    plan.grid = dim3((unsigned) p.ne01, (unsigned) p.ne02, (unsigned) p.ne03);
    plan.block = dim3(nth, 1, 1);
    // the first 32 floats are the reduction buffer, the rest the row
    plan.nbytes_shared = (size_t) ((ncols + 31) / 32 * 32 + 32) * sizeof(float);

    if (plan.nbytes_shared <= dev.smpbo) {
        plan.path = nabla_cuda_soft_max_path::shared;
        for (int fixed : nabla_cuda_soft_max_fixed_ncols) {
            // For these lengths the block chosen above already equals inst_block. Other lengths
            // keep the zeros that select the generic instance.
            if (ncols == fixed) {
                plan.inst_ncols = fixed;
                plan.inst_block = fixed < 1024 ? fixed : 1024;
            }
        }
        return plan;
    }
    // Compares the row length with the number of rows: 100000 columns pass with 10 rows (10000)
    // but not with 20 (5000).
    const bool long_rows = ncols / (p.ne01 * p.ne03 * p.ne02) > 8192;
    // The column phases read x as it is, with no scale, mask, slope or sink, so a node that uses
    // one of them must not come here.
    if (dev.supports_coop_launch && long_rows && !has_mask && !has_sinks && p.scale == 1.0f && p.max_bias == 0.0f) {
        plan.path = nabla_cuda_soft_max_path::parallel_cols;
        plan.cols_per_thread = nabla_cuda_soft_max_cols_per_thread(ncols, dev.nsm);
        plan.grid = dim3((unsigned) dev.nsm, 1, 1);
        plan.block = dim3(NABLA_CUDA_SOFT_MAX_COLS_BLOCK, 1, 1);
        plan.nbytes_shared = 0;
        return plan;
    }
    plan.path = nabla_cuda_soft_max_path::dst_row;
    // Just the reduction buffer remains, as the row values live in dst.
    plan.nbytes_shared = 32 * sizeof(float);
    return plan;
}

bool nabla_cuda_soft_max_back_fits(const nabla_tensor * dst) {
    return nabla_nrows(dst->src[0]) <= INT32_MAX && dst->src[0]->ne[0] <= INT32_MAX;
}

float nabla_cuda_soft_max_back_scale_of(const nabla_tensor * dst) {
    const nabla_tensor * src0 = dst->src[0];
    const nabla_tensor * src1 = dst->src[1];
    float scale, max_bias;
    std::memcpy(&scale, (const float *) dst->op_params + 0, sizeof(float));
    std::memcpy(&max_bias, (const float *) dst->op_params + 1, sizeof(float));
    NABLA_ASSERT(src0->type == NABLA_TYPE_F32);
    NABLA_ASSERT(src1->type == NABLA_TYPE_F32);
    NABLA_ASSERT(dst->type == NABLA_TYPE_F32);
    NABLA_ASSERT(max_bias == 0.0f);
    return scale;
}

bool nabla_cuda_soft_max_supported(const nabla_tensor * node) {
    const nabla_tensor * src0 = node->src[0];
    const nabla_tensor * src1 = node->src[1];
    return src0 != nullptr && src0->type == NABLA_TYPE_F32 && node->type == NABLA_TYPE_F32 &&
           (src1 == nullptr || src1->type == NABLA_TYPE_F16 || src1->type == NABLA_TYPE_F32) && src0->ne[2] <= 65535 &&
           src0->ne[3] <= 65535 && nabla_nrows(src0) < ((int64_t) 1 << 31);
}
