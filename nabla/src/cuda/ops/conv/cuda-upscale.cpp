/*
 * Plans and launches the resampling of an F32 tensor to its destination's shape. The planner
 * decodes the mode word into a kernel choice, scale factors and a pixel offset, and the op
 * function dispatches on that kernel. The support check tests the conditions on which the planner
 * would otherwise abort, so it belongs before planning.
 */
#include "cuda-upscale.h"

#include "base/nabla-impl.h"

#include <climits>

nabla_cuda_upscale_plan nabla_cuda_plan_upscale(const nabla_tensor * dst) {
    const nabla_tensor * src0 = dst->src[0];
    NABLA_ASSERT(src0->type == NABLA_TYPE_F32);
    NABLA_ASSERT(dst->type == NABLA_TYPE_F32);

    const int64_t n = nabla_nelements(dst);
    NABLA_ASSERT(n <= INT32_MAX);
    const size_t src_bytes = nabla_nbytes(src0);
    // The strides are narrowed to int below and the kernels add up byte offsets in int, so the
    // limit is on bytes, not elements.
    NABLA_ASSERT(src_bytes <= INT32_MAX);

    // The low byte selects the mode; the align-corners and antialias flags are tested on the full
    // word.
    const uint32_t mode_word = (uint32_t) nabla_get_op_params_i32(dst, 0);
    const uint32_t mode = mode_word & 0xFF;

    nabla_cuda_upscale_plan p = {};
    nabla_cuda_upscale_args & a = p.args;
    a.ne00 = (int) src0->ne[0];
    a.ne01 = (int) src0->ne[1];
    a.nb00 = (int) src0->nb[0];
    a.nb01 = (int) src0->nb[1];
    a.nb02 = (int) src0->nb[2];
    a.nb03 = (int) src0->nb[3];
    a.ne10 = (int) dst->ne[0];
    a.ne11 = (int) dst->ne[1];
    a.ne12 = (int) dst->ne[2];
    a.ne13 = (int) dst->ne[3];
    a.sf0 = (float) dst->ne[0] / (float) src0->ne[0];
    a.sf1 = (float) dst->ne[1] / (float) src0->ne[1];
    a.sf2 = (float) dst->ne[2] / (float) src0->ne[2];
    a.sf3 = (float) dst->ne[3] / (float) src0->ne[3];
    a.pixel_offset = 0.5f;
    if (mode_word & NABLA_SCALE_FLAG_ALIGN_CORNERS) {
        a.pixel_offset = 0.0f;
        // Aligned corners map the last pixel onto the last: 4 to 7 pixels gives 6 / 3 = 2, so
        // destination 6 reads source 3. A size of 1 on either side keeps the plain ratio, avoiding
        // a zero divisor here or a zero scale that the kernels would divide by.
        if (dst->ne[0] > 1 && src0->ne[0] > 1) {
            a.sf0 = (float) (dst->ne[0] - 1) / (float) (src0->ne[0] - 1);
        }
        if (dst->ne[1] > 1 && src0->ne[1] > 1) {
            a.sf1 = (float) (dst->ne[1] - 1) / (float) (src0->ne[1] - 1);
        }
    }

    switch (mode) {
        case NABLA_SCALE_MODE_NEAREST: p.kernel = NABLA_CUDA_UPSCALE_NEAREST; break;
        case NABLA_SCALE_MODE_BILINEAR:
            // The antialias flag matters for bilinear only; nearest and bicubic ignore it.
            p.kernel = (mode_word & NABLA_SCALE_FLAG_ANTIALIAS) ? NABLA_CUDA_UPSCALE_BILINEAR_ANTIALIAS
                                                                : NABLA_CUDA_UPSCALE_BILINEAR;
            break;
        case NABLA_SCALE_MODE_BICUBIC: p.kernel = NABLA_CUDA_UPSCALE_BICUBIC; break;
        default: NABLA_ABORT("fatal error");
    }

    p.n = (int) n;
    // For n = 1000 this is 4 blocks, or 1024 threads; the 24 past the end return early in
    // nabla_cuda_upscale_thread.
    p.grid = dim3((unsigned) ((n + 255) / 256), 1, 1);
    return p;
}

// Each lookup returns null for a kernel it does not own, so the second is asked only then, and
// null comes back if neither knows k.
const void * nabla_cuda_upscale_kernel_of(nabla_cuda_upscale_kernel k) {
    const void * kernel = nabla_cuda_upscale_nearest_bilinear_kernel(k);
    return kernel != nullptr ? kernel : nabla_cuda_upscale_antialias_bicubic_kernel(k);
}

void nabla_cuda_op_upscale(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    const nabla_cuda_upscale_plan p = nabla_cuda_plan_upscale(dst);
    const float * src = (const float *) dst->src[0]->data;
    float * out = (float *) dst->data;
    cudaStream_t stream = stream_current(ctx);
    switch (p.kernel) {
        case NABLA_CUDA_UPSCALE_NEAREST: upscale_f32_cuda(src, out, p, stream); break;
        case NABLA_CUDA_UPSCALE_BILINEAR: upscale_f32_bilinear_cuda(src, out, p, stream); break;
        case NABLA_CUDA_UPSCALE_BILINEAR_ANTIALIAS: upscale_f32_bilinear_antialias_cuda(src, out, p, stream); break;
        // The planner aborts on unknown modes, so only bicubic arrives here.
        default: upscale_f32_bicubic_cuda(src, out, p, stream); break;
    }
}

bool nabla_cuda_upscale_supported(const nabla_tensor * node) {
    const nabla_tensor * src0 = node->src[0];
    if (src0 == nullptr || src0->type != NABLA_TYPE_F32 || node->type != NABLA_TYPE_F32) {
        return false;
    }
    // Flags are masked off, so they never affect whether a node is accepted.
    const uint32_t mode = (uint32_t) nabla_get_op_params_i32(node, 0) & 0xFF;
    return nabla_nelements(node) <= INT32_MAX && nabla_nbytes(src0) <= INT32_MAX &&
           (mode == NABLA_SCALE_MODE_NEAREST || mode == NABLA_SCALE_MODE_BILINEAR || mode == NABLA_SCALE_MODE_BICUBIC);
}
