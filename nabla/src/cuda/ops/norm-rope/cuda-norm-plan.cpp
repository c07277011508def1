/*
 * Turns normalization nodes into launch plans without launching them. Each planner asserts what
 * its kernel relies on, picks a block shape from the row or group size, and packs pointers, sizes
 * and eps into the kernel arguments. The row normalizations share rows_of and grid_of, and their
 * fused forms write straight into the last node's buffer; GROUP_NORM and RMS_NORM_BACK have plans
 * of their own over dense data. nabla_cuda_norm_supported asks the planners' conditions of a
 * single node and answers with a bool, where a planner would abort.
 */
#include "cuda-norm-plan.h"

#include "base/nabla-impl.h"
#include "core/cuda-fastdiv.h"
#include "cuda-norm.h"

#include <algorithm>
#include <climits>

namespace {

bool multiple_of(const void * p, size_t m) { return (uintptr_t) p % m == 0; }

// A row starts at data plus whole multiples of nb[1], nb[2] and nb[3], so aligning these four
// values aligns every row start. nb[0] is left out because the planners assert densely packed
// columns.
bool strides_multiple_of(const nabla_tensor * t, size_t m) {
    return multiple_of(t->data, m) && t->nb[1] % m == 0 && t->nb[2] % m == 0 && t->nb[3] % m == 0;
}

// CUDA limits grid y and z to 65535. The full channel and sample counts stay in
// nabla_cuda_rows_args, so a clamped grid does not by itself cover them all.
uint32_t clamp_yz(int64_t v) { return (uint32_t) std::min<int64_t>(v, 65535); }

// The row model of x: rows of ne00 at element strides; the destination dense.
nabla_cuda_rows_args rows_of(const nabla_tensor * x, void * dst, float eps) {
    // destination offsets are 32-bit in the kernels
    NABLA_ASSERT(nabla_nelements(x) <= INT32_MAX);
    // The threads index typed pointers, so byte strides become element strides: an F32 row stride
    // of 4096 bytes is stored as 1024.
    const int64_t ts0 = (int64_t) nabla_type_size(x->type);
    nabla_cuda_rows_args a = {};
    a.x = x->data;
    a.dst = dst;
    a.ncols = (int) x->ne[0];
    a.nrows = (int) x->ne[1];
    a.nchannels = (int) x->ne[2];
    a.nsamples = (int) x->ne[3];
    a.s_row = (int64_t) x->nb[1] / ts0;
    a.s_channel = (int64_t) x->nb[2] / ts0;
    a.s_sample = (int64_t) x->nb[3] / ts0;
    a.eps = eps;
    a.scale = 1.0f;
    return a;
}

nabla_cuda_grid grid_of(const nabla_tensor * x) {
    return {(uint32_t) x->ne[1], clamp_yz(x->ne[2]), clamp_yz(x->ne[3])};
}

// Divisors are prepared here so the threads can take each index modulo the operand's extent
// without a division. An extent of 1 maps every index to 0, which is how a single weight row
// serves all rows.
nabla_cuda_bcast bcast_of(const nabla_tensor * t) {
    const int64_t ts = (int64_t) nabla_type_size(t->type);
    return {t->data,
            (int64_t) t->nb[1] / ts,
            (int64_t) t->nb[2] / ts,
            (int64_t) t->nb[3] / ts,
            nabla_cuda_fastdiv_init((uint64_t) t->ne[0]),
            nabla_cuda_fastdiv_init((uint64_t) t->ne[1]),
            nabla_cuda_fastdiv_init((uint64_t) t->ne[2]),
            nabla_cuda_fastdiv_init((uint64_t) t->ne[3])};
}

}   // namespace

// Picks the vector shape only when each group of four elements can be moved as one aligned unit in
// the source, the destination and any operand; otherwise the scalar shape, which takes any length
// and alignment.
nabla_cuda_rms_shape nabla_cuda_rms_shape_for(const nabla_tensor * x, const void * dst, const nabla_tensor * weight,
                                              const nabla_tensor * bias) {
    const int64_t ncols = x->ne[0];
    // The size of four elements: 4 x 2 bytes for BF16, 4 x 4 for F32.
    const size_t align = x->type == NABLA_TYPE_BF16 ? 8 : 16;
    bool vec = ncols > 0 && ncols % 4 == 0 && strides_multiple_of(x, align) && multiple_of(dst, align);
    if (weight != nullptr) {
        // The vector path does not reduce the column modulo the weight's row length, so that
        // length must equal ncols; a weight one element wide needs the scalar shape. The 16 bytes
        // hold for BF16 rows too, as the fused planner requires an F32 weight.
        vec = vec && weight->ne[0] == ncols && strides_multiple_of(weight, 16);
    }
    if (bias != nullptr) {
        vec = vec && bias->ne[0] == ncols && strides_multiple_of(bias, bias->type == NABLA_TYPE_BF16 ? 8 : 16);
    }
    const int64_t v = ncols / 4;
    // v counts vectors per row. 4096 is the most a block can hold, 1024 threads with 4 vectors
    // each; longer rows go scalar.
    if (vec && v <= 4096) {
        if (v <= 32) {
            return {true, 32, 1, 0};
        }
        // The smallest listed block with a thread per vector, up to 1024. For 640 columns v is 160
        // and the block 256; for 8192 columns v is 2048, so 1024 threads take up to 4 vectors
        // each. Since partial_vec skips vectors at or past ncols / 4, surplus threads add nothing.
        const int block = v <= 128 ? 128 : v <= 256 ? 256 : v <= 512 ? 512 : 1024;
        return {true, block, v <= 1024 ? 1 : 4, 128};
    }
    // Scalar threads stride through the columns by the block size, so a row longer than the block
    // is still fully covered.
    return {false, ncols < 1024 ? 256 : 1024, 1, 128};
}

nabla_cuda_rows_plan nabla_cuda_plan_rms_norm(const nabla_tensor * dst) {
    const nabla_tensor * src0 = dst->src[0];
    const float eps = nabla_get_op_params_f32(dst, 0);
    const size_t nb00 = src0->nb[0], ts0 = nabla_type_size(src0->type);
    NABLA_ASSERT(src0->type == NABLA_TYPE_F32 || src0->type == NABLA_TYPE_BF16);
    NABLA_ASSERT(dst->type == src0->type);
    NABLA_ASSERT(eps >= 0.0f);
    NABLA_ASSERT(nb00 == ts0);
    return {src0->type == NABLA_TYPE_BF16 ? NABLA_CUDA_RMS_BF16 : NABLA_CUDA_RMS_F32,
            nabla_cuda_rms_shape_for(src0, dst->data, nullptr, nullptr), grid_of(src0), rows_of(src0, dst->data, eps)};
}

// The result goes to scale_tensor's buffer, so that pointer, not rms_norm's, decides the alignment
// test and becomes the destination.
nabla_cuda_rows_plan nabla_cuda_plan_fused_norm_scale(const nabla_tensor * rms_norm,
                                                      const nabla_tensor * scale_tensor) {
    const nabla_tensor * src0 = rms_norm->src[0];
    const float eps = nabla_get_op_params_f32(rms_norm, 0);
    const size_t nb00 = src0->nb[0], ts0 = nabla_type_size(src0->type);
    NABLA_ASSERT(src0->type == NABLA_TYPE_F32);
    NABLA_ASSERT(scale_tensor->type == NABLA_TYPE_F32);
    NABLA_ASSERT(eps >= 0.0f);
    NABLA_ASSERT(nb00 == ts0);
    nabla_cuda_rows_plan p = {NABLA_CUDA_RMS_F32_SCALE,
                              nabla_cuda_rms_shape_for(src0, scale_tensor->data, nullptr, nullptr), grid_of(src0),
                              rows_of(src0, scale_tensor->data, eps)};
    p.args.scale = nabla_get_op_params_f32(scale_tensor, 0);
    return p;
}

// Folds the normalization, the multiply and the optional add into one kernel pass. Only the last
// node's buffer is handed to the kernel, so the plan leaves the intermediate results of the
// earlier nodes unwritten.
nabla_cuda_rows_plan nabla_cuda_plan_fused_rms_norm_mul(const nabla_tensor * rms_norm, const nabla_tensor * mul_tensor,
                                                        const nabla_tensor * add_tensor) {
    const nabla_tensor * dst = rms_norm;
    const nabla_tensor * rms_norm_src = rms_norm->src[0];
    const nabla_tensor * mul_src = nullptr;
    // Multiplication commutes, so the normalized rows may be either operand; the other one is the
    // weight. The add is resolved the same way.
    if (mul_tensor->src[0] == rms_norm) {
        mul_src = mul_tensor->src[1];
    } else if (mul_tensor->src[1] == rms_norm) {
        mul_src = mul_tensor->src[0];
    } else {
        NABLA_ASSERT(false);
    }
    const nabla_tensor * add_src = nullptr;
    if (add_tensor != nullptr) {
        if (add_tensor->src[0] == mul_tensor) {
            add_src = add_tensor->src[1];
        } else if (add_tensor->src[1] == mul_tensor) {
            add_src = add_tensor->src[0];
        } else {
            NABLA_ASSERT(false);
        }
    }
    const float eps = nabla_get_op_params_f32(rms_norm, 0);
    const size_t ts0 = nabla_type_size(rms_norm_src->type), ts_mul = nabla_type_size(mul_src->type);
    NABLA_ASSERT(rms_norm_src->type == NABLA_TYPE_F32 || rms_norm_src->type == NABLA_TYPE_BF16);
    NABLA_ASSERT(dst->type == rms_norm_src->type);
    NABLA_ASSERT(mul_tensor->type == rms_norm_src->type);
    NABLA_ASSERT(mul_src->type == NABLA_TYPE_F32);
    NABLA_ASSERT(eps >= 0.0f);
    NABLA_ASSERT(rms_norm_src->nb[0] == ts0);
    NABLA_ASSERT(mul_src->nb[0] == ts_mul);
    const bool bf16 = rms_norm_src->type == NABLA_TYPE_BF16;
    int variant = bf16 ? NABLA_CUDA_RMS_BF16_MUL : NABLA_CUDA_RMS_F32_MUL;
    void * out = mul_tensor->data;
    if (add_tensor != nullptr) {
        const size_t ts_add = nabla_type_size(add_src->type);
        NABLA_ASSERT(add_tensor->type == rms_norm_src->type);
        // For F32 rows both alternatives mean an F32 bias, which is why only BF16 rows have two
        // add variants below.
        NABLA_ASSERT(add_src->type == NABLA_TYPE_F32 || add_src->type == rms_norm_src->type);
        NABLA_ASSERT(add_src->nb[0] == ts_add);
        variant = !bf16                             ? NABLA_CUDA_RMS_F32_MUL_ADD_F32
                  : add_src->type == NABLA_TYPE_F32 ? NABLA_CUDA_RMS_BF16_MUL_ADD_F32
                                                    : NABLA_CUDA_RMS_BF16_MUL_ADD_BF16;
        out = add_tensor->data;
    }
    nabla_cuda_rows_plan p = {variant, nabla_cuda_rms_shape_for(rms_norm_src, out, mul_src, add_src),
                              grid_of(rms_norm_src), rows_of(rms_norm_src, out, eps)};
    // w and b carry strides and extents here because the RMS threads broadcast them in every
    // dimension. Without an add, b stays zeroed and the chosen variant does not read it.
    p.args.w = bcast_of(mul_src);
    if (add_src != nullptr) {
        p.args.b = bcast_of(add_src);
    }
    return p;
}

nabla_cuda_rows_plan nabla_cuda_plan_norm(const nabla_tensor * norm, const nabla_tensor * mul,
                                          const nabla_tensor * add) {
    const nabla_tensor * src0 = norm->src[0];
    // The last node present receives the output, and its type is the one checked below.
    const nabla_tensor * dst = add != nullptr ? add : mul != nullptr ? mul : norm;
    const float eps = nabla_get_op_params_f32(norm, 0);
    const size_t nb00 = src0->nb[0], ts0 = nabla_type_size(src0->type);
    NABLA_ASSERT(src0->type == NABLA_TYPE_F32);
    NABLA_ASSERT(dst->type == NABLA_TYPE_F32);
    NABLA_ASSERT(eps >= 0.0f);
    NABLA_ASSERT(nb00 == ts0);
    const int64_t ncols = src0->ne[0];
    nabla_cuda_rows_plan p = {};
    p.variant = add != nullptr ? 2 : mul != nullptr ? 1 : 0;
    if (p.variant == 0) {
        // The plain form runs rows under 1024 columns on 32 threads with no shared memory; the
        // weighted forms start at 256 threads and move to 1024 only above 2048 columns.
        p.shape = ncols < 1024 ? nabla_cuda_rms_shape{false, 32, 1, 0} : nabla_cuda_rms_shape{false, 1024, 1, 256};
    } else {
        p.shape = {false, ncols <= 2048 ? 256 : 1024, 1, 256};
    }
    p.grid = grid_of(src0);
    p.args = rows_of(src0, dst->data, eps);
    if (mul != nullptr) {
        // Only the pointer is filled in: nabla_cuda_norm_store indexes weight and bias by column
        // alone, so the same values apply to every row and the zeroed strides and extents are not
        // read.
        p.args.w.data = (mul->src[0] == norm ? mul->src[1] : mul->src[0])->data;
    }
    if (add != nullptr) {
        p.args.b.data = (add->src[0] == mul ? add->src[1] : add->src[0])->data;
    }
    return p;
}

nabla_cuda_rows_plan nabla_cuda_plan_l2_norm(const nabla_tensor * dst) {
    const nabla_tensor * src0 = dst->src[0];
    const float eps = nabla_get_op_params_f32(dst, 0);
    const size_t nb00 = src0->nb[0], ts0 = nabla_type_size(src0->type);
    NABLA_ASSERT(src0->type == NABLA_TYPE_F32);
    NABLA_ASSERT(dst->type == NABLA_TYPE_F32);
    NABLA_ASSERT(eps >= 0.0f);
    NABLA_ASSERT(nb00 == ts0);
    // A row of 1023 columns gets 32 threads and no shared memory, one of 1024 gets 1024 threads.
    const nabla_cuda_rms_shape shape =
        src0->ne[0] < 1024 ? nabla_cuda_rms_shape{false, 32, 1, 0} : nabla_cuda_rms_shape{false, 1024, 1, 128};
    return {0, shape, grid_of(src0), rows_of(src0, dst->data, eps)};
}

nabla_cuda_group_norm_plan nabla_cuda_plan_group_norm(const nabla_tensor * dst) {
    const nabla_tensor * src0 = dst->src[0];
    const int num_groups = nabla_get_op_params_i32(dst, 0);
    const float eps = nabla_get_op_params_f32(dst, 1);
    NABLA_ASSERT(src0->type == NABLA_TYPE_F32);
    NABLA_ASSERT(dst->type == NABLA_TYPE_F32);
    NABLA_ASSERT(eps >= 0.0f);
    // the groups are read and written as dense runs of channels
    NABLA_ASSERT(nabla_is_contiguous(src0));
    NABLA_ASSERT(nabla_is_contiguous(dst));
    NABLA_ASSERT(num_groups > 0);
    NABLA_ASSERT(nabla_nelements(src0) <= INT32_MAX);
    const int64_t ne02 = src0->ne[2];
    // Rounded up, so the last groups may be short or empty: 10 channels in 4 groups give 3, 3, 3
    // and 1, and 9 channels give 3, 3, 3 and 0. nabla_cuda_group_norm_span cuts each group at the
    // channel count.
    const int per_group = (int) ((ne02 + num_groups - 1) / num_groups);
    // Measured on a full group, so short groups run with the same block size.
    const int64_t group_size = src0->ne[0] * src0->ne[1] * per_group;
    nabla_cuda_group_norm_plan p = {};
    p.block = group_size < 1024 ? 32 : 1024;
    p.shmem = group_size < 1024 ? 0 : 256;
    // One block per group of each sample, numbered group first: with 4 groups and 2 samples, block
    // 5 is group 1 of sample 1.
    p.blocks = (uint32_t) (num_groups * src0->ne[3]);
    p.args = {(const float *) src0->data,
              (float *) dst->data,
              num_groups,
              per_group,
              (int) ne02,
              src0->ne[0] * src0->ne[1],
              eps};
    return p;
}

// The gradient is src[0] and the forward input src[1], which sets the row length and count. Rows
// of all outer dimensions are numbered in one run, which needs dense tensors.
nabla_cuda_norm_back_plan nabla_cuda_plan_rms_norm_back(const nabla_tensor * dst) {
    const nabla_tensor * grad = dst->src[0];
    const nabla_tensor * src0f = dst->src[1];
    const float eps = nabla_get_op_params_f32(dst, 0);
    NABLA_ASSERT(nabla_is_contiguous(grad));
    NABLA_ASSERT(grad->type == NABLA_TYPE_F32);
    NABLA_ASSERT(src0f->type == NABLA_TYPE_F32);
    NABLA_ASSERT(dst->type == NABLA_TYPE_F32);
    NABLA_ASSERT(eps >= 0.0f);
    // the kernel reads xf and writes dst as dense rows, like grad
    NABLA_ASSERT(nabla_is_contiguous(src0f));
    NABLA_ASSERT(nabla_is_contiguous(dst));
    const int64_t ncols = src0f->ne[0];
    return {ncols < 1024 ? 32 : 1024,
            (uint32_t) nabla_nrows(src0f),
            {(const float *) grad->data, (const float *) src0f->data, (float *) dst->data, (int) ncols, eps}};
}

namespace {

// Gaps between rows are allowed, since rows_of passes strides on; only the columns must be packed.
bool f32_unit_rows(const nabla_tensor * t) {
    return t->type == NABLA_TYPE_F32 && t->nb[0] == sizeof(float) && nabla_nelements(t) <= INT32_MAX;
}

bool dense_f32(const nabla_tensor * t) { return t != nullptr && t->type == NABLA_TYPE_F32 && nabla_is_contiguous(t); }

}   // namespace

bool nabla_cuda_norm_supported(const nabla_tensor * node) {
    const nabla_tensor * src0 = node->src[0];
    if (src0 == nullptr) {
        return false;
    }
    // Parameter 0 is eps for every operation here but GROUP_NORM, where it is the group count and
    // eps sits at index 1, so that case ignores eps0. The >= 0 tests also turn away a NaN.
    const float eps0 = nabla_get_op_params_f32(node, 0);
    switch (node->op) {
        case NABLA_OP_NORM:
        case NABLA_OP_L2_NORM: return f32_unit_rows(src0) && node->type == NABLA_TYPE_F32 && eps0 >= 0.0f;
        case NABLA_OP_RMS_NORM:
            return (src0->type == NABLA_TYPE_F32 || src0->type == NABLA_TYPE_BF16) && node->type == src0->type &&
                   eps0 >= 0.0f && src0->nb[0] == nabla_type_size(src0->type) && nabla_nelements(src0) <= INT32_MAX;
        case NABLA_OP_GROUP_NORM:
            return dense_f32(src0) && dense_f32(node) && nabla_get_op_params_i32(node, 0) > 0 &&
                   nabla_get_op_params_f32(node, 1) >= 0.0f && nabla_nelements(src0) <= INT32_MAX;
        case NABLA_OP_RMS_NORM_BACK:
            // dense_f32 accepts null and returns false, so an absent src[1] is rejected here
            // before the planner would dereference it.
            return dense_f32(src0) && dense_f32(node->src[1]) && dense_f32(node) && eps0 >= 0.0f;
        default: return false;
    }
}
