/*
 * Turns rotary-embedding nodes into complete launch plans on the host: kernel, data pointers,
 * strides in elements, angle constants and grid. One planner handles a rotation alone, forward or
 * back; the other handles RMS norm, multiply and rotation as one kernel. Both decode the op
 * parameters through the same helper and fill the angle record in two steps, the YaRN values first
 * and theta_scale near the end. Either can send the output straight into SET_ROWS rows. A violated
 * condition aborts, so a separate query tests a lone rotation without aborting.
 */
#include "cuda-rope-plan.h"

#include "base/nabla-impl.h"
#include "core/cuda-fastdiv.h"
#include "cuda-rope.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace {

struct rope_params {
    int n_dims, mode, n_ctx_orig, n_offs;
    float freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow;
    int sections[4];
};

// Slots are read by position and by type, so each getter has to match how its slot was stored. The
// four sections take slots 11 to 14, and n_offs follows at 15.
rope_params params_of(const nabla_tensor * rope) {
    rope_params p;
    p.n_dims = nabla_get_op_params_i32(rope, 1);
    p.mode = nabla_get_op_params_i32(rope, 2);
    p.n_ctx_orig = nabla_get_op_params_i32(rope, 4);
    p.freq_base = nabla_get_op_params_f32(rope, 5);
    p.freq_scale = nabla_get_op_params_f32(rope, 6);
    p.ext_factor = nabla_get_op_params_f32(rope, 7);
    p.attn_factor = nabla_get_op_params_f32(rope, 8);
    p.beta_fast = nabla_get_op_params_f32(rope, 9);
    p.beta_slow = nabla_get_op_params_f32(rope, 10);
    for (int i = 0; i < 4; ++i) {
        p.sections[i] = nabla_get_op_params_i32(rope, 11 + i);
    }
    p.n_offs = nabla_get_op_params_i32(rope, 15);
    return p;
}

// The correction dims bound the YaRN ramp over the frequency index. With low 8, high 24 and
// ext_factor 1, indices up to 8 use the unscaled angle, index 16 mixes both half and half, and
// indices from 24 on use the angle times freq_scale.
nabla_cuda_rope_angle angle_of(const rope_params & p, const nabla_tensor * rope, const nabla_tensor * freq_factors) {
    float corr_dims[2];
    nabla_rope_yarn_corr_dims(p.n_dims, p.n_ctx_orig, p.freq_base, p.beta_fast, p.beta_slow,
                              nabla_rope_get_yarn_rounding(rope), corr_dims);
    // The 0.0f is theta_scale, which each planner must overwrite before the plan is launched. Null
    // freq_factors makes the kernels divide by 1.
    return {p.freq_scale,
            p.ext_factor,
            p.attn_factor,
            corr_dims[0],
            corr_dims[1],
            0.0f,
            freq_factors != nullptr ? (const float *) freq_factors->data : nullptr};
}

struct mrope_sections {
    int v[4];
};

}   // namespace

// The order of the tests matters: the NEOX bit wins over everything else, and the exact comparison
// keeps VISION out of the multi-section kernel even when it shares the MROPE bit.
int nabla_cuda_rope_kernel_of(int mode) {
    if (mode & NABLA_ROPE_TYPE_NEOX) {
        return NABLA_CUDA_ROPE_NEOX;
    }
    if ((mode & NABLA_ROPE_TYPE_MROPE) && mode != NABLA_ROPE_TYPE_VISION) {
        return NABLA_CUDA_ROPE_MULTI;
    }
    return mode == NABLA_ROPE_TYPE_VISION ? NABLA_CUDA_ROPE_VISION : NABLA_CUDA_ROPE_NORM;
}

nabla_cuda_rope_plan nabla_cuda_plan_rope(const nabla_tensor * dst, const nabla_tensor * set_rows, bool forward) {
    if (set_rows != nullptr) {
        NABLA_ASSERT(forward);
    }
    const nabla_tensor * src0 = dst->src[0];
    const nabla_tensor * src1 = dst->src[1];
    const nabla_tensor * src2 = dst->src[2];
    NABLA_ASSERT(src0->type == NABLA_TYPE_F32 || src0->type == NABLA_TYPE_F16 || src0->type == NABLA_TYPE_BF16);
    NABLA_ASSERT(dst->type == NABLA_TYPE_F32 || dst->type == NABLA_TYPE_F16 || dst->type == NABLA_TYPE_BF16);
    NABLA_ASSERT(src0->type == dst->type || (src0->type == NABLA_TYPE_F32 && dst->type == NABLA_TYPE_F16));

    nabla_cuda_rope_plan plan = {};
    plan.forward = forward;
    plan.src_type = src0->type;
    // The kernel converts while storing, so the type that counts is that of the tensor finally
    // written. A BF16 rotation going into F16 rows therefore looks up the BF16 to F16 launcher.
    plan.dst_type = set_rows != nullptr ? set_rows->type : dst->type;
    nabla_cuda_rope_args & a = plan.args;
    a.x = src0->data;
    a.dst = set_rows != nullptr ? set_rows->data : dst->data;
    if (set_rows != nullptr) {
        a.row_indices = (const int64_t *) set_rows->src[1]->data;
        // A nonzero stride is also the kernel's signal to place token i2 at row_indices[i2].
        // Without SET_ROWS it stays 0 from the zeroed plan and the ordinary destination strides
        // apply.
        a.set_rows_stride = (int) (set_rows->nb[1] / nabla_type_size(set_rows->type));
    }
    // Lets the kernel skip elements outside the rotated range, which already hold their values;
    // otherwise they have to be copied.
    a.in_place = a.dst == a.x;

    const int ne00 = (int) src0->ne[0];
    a.ne00 = ne00;
    a.ne01 = (int) src0->ne[1];
    a.ne02 = (int) src0->ne[2];
    const int64_t nr = nabla_nrows(src0);
    const size_t ts0 = nabla_type_size(src0->type), tsd = nabla_type_size(dst->type);
    a.s01 = (int) (src0->nb[1] / ts0);
    a.s02 = (int) (src0->nb[2] / ts0);
    a.s03 = (int) (src0->nb[3] / ts0);
    a.s1 = (int) (dst->nb[1] / tsd);
    a.s2 = (int) (dst->nb[2] / tsd);
    a.s3 = (int) (dst->nb[3] / tsd);

    const rope_params p = params_of(dst);
    const int n_dims = p.n_dims, n_offs = p.n_offs;
    a.n_dims = n_dims;
    a.n_offs = n_offs;
    a.pos = (const int32_t *) src1->data;
    mrope_sections sections;
    for (int i = 0; i < 4; ++i) {
        sections.v[i] = p.sections[i];
        a.sections[i] = p.sections[i];
    }
    a.interleaved = p.mode == NABLA_ROPE_TYPE_IMROPE;
    const bool is_vision = p.mode == NABLA_ROPE_TYPE_VISION;
    // The multi-section kernel takes the frequency index modulo the sum of the sections, so
    // sections that are all zero would divide by zero.
    if (p.mode & NABLA_ROPE_TYPE_MROPE) {
        NABLA_ASSERT(sections.v[0] > 0 || sections.v[1] > 0 || sections.v[2] > 0);
    }
    // The vision kernel pairs element k with k + n_dims for k below ne00/2, so only n_dims equal
    // to half the row covers each element once.
    if (is_vision) {
        // the assertion reports its text as written
        // clang-format off
        NABLA_ASSERT(n_dims == ne00/2);
        // clang-format on
        NABLA_ASSERT(n_offs == 0);
    }
    a.angle = angle_of(p, dst, src2);

    plan.kernel = nabla_cuda_rope_kernel_of(p.mode);
    // The vision kernel writes the source type: a converting destination has no instance.
    plan.fn = is_vision && plan.src_type != plan.dst_type
                  ? nullptr
                  : nabla_cuda_rope_launcher(plan.kernel, plan.src_type, plan.dst_type);
    if (plan.fn == nullptr) {
        NABLA_ABORT("fatal error");
    }
    // Threads handle elements i0 and i0 + 1 together, so an odd row length would reach one element
    // past the row.
    NABLA_ASSERT(ne00 % 2 == 0);
    // element offsets are 32-bit in the kernels
    NABLA_ASSERT(nabla_nelements(src0) <= INT32_MAX && nabla_nelements(dst) <= INT32_MAX);
    // The kernels raise this to the frequency index k, giving freq_base^(-2k/n_dims). With
    // freq_base 10000 and n_dims 4 it is 0.01, so index 0 turns by p and index 1 by p/100.
    a.angle.theta_scale = powf(p.freq_base, -2.0f / (float) n_dims);
    // A block covers 256 pairs, or 512 elements, of one row. A row of 1280 elements needs 640
    // pairs and gets 3 blocks; the 128 surplus threads return at once.
    plan.grid = {(uint32_t) nr, (uint32_t) ((ne00 + 511) / 512), 1};
    return plan;
}

nabla_cuda_norm_rope_plan nabla_cuda_plan_fused_rms_norm_mul_rope(const nabla_tensor * rms_norm,
                                                                  const nabla_tensor * mul, const nabla_tensor * rope,
                                                                  const nabla_tensor * set_rows) {
    const nabla_tensor * x = rms_norm->src[0];
    // The normalization may be either operand of the MUL; the other one is the weight.
    const nabla_tensor * mul_src = mul->src[0] == rms_norm ? mul->src[1] : mul->src[0];
    const float eps = nabla_get_op_params_f32(rms_norm, 0);
    NABLA_ASSERT(eps >= 0.0f);
    NABLA_ASSERT(x->type == NABLA_TYPE_F32);
    NABLA_ASSERT(mul_src->type == NABLA_TYPE_F32);
    NABLA_ASSERT(rope->type == NABLA_TYPE_F32);

    nabla_cuda_norm_rope_plan plan = {};
    nabla_cuda_norm_rope_args & a = plan.args;
    a.rows.dst = rope->data;
    if (set_rows != nullptr) {
        a.rows.dst = set_rows->data;
        a.row_indices = (const int64_t *) set_rows->src[1]->data;
        a.set_rows_stride = (int) (set_rows->nb[1] / nabla_type_size(set_rows->type));
    }
    const rope_params p = params_of(rope);
    a.n_dims = p.n_dims;
    a.pos = (const int32_t *) rope->src[1]->data;
    // Tests the bit of value 2. With it set, element i pairs with i + n_dims/2; without it,
    // neighbours are paired.
    a.neox = ((p.mode >> 1) & 1) != 0;
    a.angle = angle_of(p, rope, rope->src[2]);

    const size_t ts0 = nabla_type_size(x->type), ts_mul = nabla_type_size(mul_src->type);
    // Columns of x are addressed by adding the column number to the row start, which holds only
    // when elements are adjacent.
    NABLA_ASSERT(x->nb[0] == ts0);
    NABLA_ASSERT(mul_src->nb[0] == ts_mul);
    const size_t tsr = nabla_type_size(rope->type);
    a.d_row = (int64_t) (rope->nb[1] / tsr);
    a.d_channel = (int64_t) (rope->nb[2] / tsr);
    a.d_sample = (int64_t) (rope->nb[3] / tsr);

    // The computation stays in f32, and only the stored type varies. Without SET_ROWS the output
    // is the rope node itself, asserted to be F32 above.
    if (set_rows == nullptr || set_rows->type == NABLA_TYPE_F32) {
        plan.fn = &rms_norm_mul_rope_f32_cuda<float>;
    } else if (set_rows->type == NABLA_TYPE_F16) {
        plan.half = true;
        plan.fn = &rms_norm_mul_rope_f32_cuda<half>;
    } else {
        NABLA_ABORT("fatal error");
    }

    nabla_cuda_rows_args & r = a.rows;
    r.x = x->data;
    const int ncols = (int) x->ne[0];
    r.ncols = ncols;
    r.nrows = (int) x->ne[1];
    r.nchannels = (int) x->ne[2];
    r.nsamples = (int) x->ne[3];
    r.s_row = (int64_t) (x->nb[1] / ts0);
    r.s_channel = (int64_t) (x->nb[2] / ts0);
    r.s_sample = (int64_t) (x->nb[3] / ts0);
    r.eps = eps;
    // The weight brings its own strides and extents, because its elements are looked up through
    // nabla_cuda_bcast_index and not by x's offsets.
    r.w = {mul_src->data,
           (int64_t) (mul_src->nb[1] / ts_mul),
           (int64_t) (mul_src->nb[2] / ts_mul),
           (int64_t) (mul_src->nb[3] / ts_mul),
           nabla_cuda_fastdiv_init((uint64_t) mul_src->ne[0]),
           nabla_cuda_fastdiv_init((uint64_t) mul_src->ne[1]),
           nabla_cuda_fastdiv_init((uint64_t) mul_src->ne[2]),
           nabla_cuda_fastdiv_init((uint64_t) mul_src->ne[3])};

    // what the launcher checks and chooses
    NABLA_ASSERT(ncols % 2 == 0);
    a.angle.theta_scale = powf(p.freq_base, -2.0f / (float) p.n_dims);
    // CUDA limits the y and z grid dimensions to 65535, so 70000 channels still give 65535 blocks
    // in y. The full counts remain in nchannels and nsamples.
    plan.grid = {(uint32_t) x->ne[1], (uint32_t) std::min<int64_t>(x->ne[2], 65535),
                 (uint32_t) std::min<int64_t>(x->ne[3], 65535)};
    // Threads step through the row by the block size. At 4096 columns and 1024 threads, thread 1
    // sums columns 1, 1025, 2049 and 3073, then writes the pairs starting at 2 and 2050.
    plan.block = ncols < 1024 ? 256 : 1024;
    plan.shmem = 128;
    return plan;
}

// Repeats conditions that nabla_cuda_plan_rope asserts, but answers false instead of aborting. A
// condition added to the planner needs its counterpart here.
bool nabla_cuda_rope_supported(const nabla_tensor * node) {
    const nabla_tensor * src0 = node->src[0];
    if (src0 == nullptr || node->src[1] == nullptr) {
        return false;
    }
    const rope_params p = params_of(node);
    const bool is_vision = p.mode == NABLA_ROPE_TYPE_VISION;
    if ((p.mode & NABLA_ROPE_TYPE_MROPE) && p.sections[0] <= 0 && p.sections[1] <= 0 && p.sections[2] <= 0) {
        return false;
    }
    if (is_vision && (p.n_dims != src0->ne[0] / 2 || p.n_offs != 0)) {
        return false;
    }
    // the vision kernel writes the source type
    if (is_vision && src0->type != node->type) {
        return false;
    }
    return nabla_cuda_rope_launcher(nabla_cuda_rope_kernel_of(p.mode), src0->type, node->type) != nullptr &&
           src0->ne[0] % 2 == 0 && nabla_nelements(src0) <= INT32_MAX && nabla_nelements(node) <= INT32_MAX;
}
