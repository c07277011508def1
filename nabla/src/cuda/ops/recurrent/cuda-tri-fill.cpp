/*
 * Checks TRI and FILL nodes, reduces them to plans and launches the kernel for the element type.
 * The support tests answer false for a node the kernels cannot take, whereas the plan functions
 * stop the process on a wrong type or layout, so the tests belong before the operations. The plans
 * work in elements, not bytes.
 */
#include "cuda-tri-fill.h"

#include "base/nabla-impl.h"

#include <cstring>

bool nabla_cuda_tri_supported(const nabla_tensor * node) {
    const nabla_tensor * src0 = node->src[0];
    if (src0 == nullptr || src0->type != node->type ||
        (node->type != NABLA_TYPE_F32 && node->type != NABLA_TYPE_F16 && node->type != NABLA_TYPE_BF16)) {
        return false;
    }
    // The plan divides strides by the element size, so a remainder would be lost: 10 bytes of F32
    // would become 2 elements, or 8 bytes.
    const size_t es = nabla_type_size(node->type);
    bool whole = true;
    for (int d = 1; d < 4; ++d) {
        whole = whole && src0->nb[d] % es == 0 && node->nb[d] % es == 0;
    }
    // Rows lie along the grid's x axis and the batch dimensions along y and z, where CUDA allows
    // at most 65535 blocks.
    return whole && nabla_are_same_shape(src0, node) && src0->nb[0] == es && node->nb[0] == es &&
           src0->ne[1] <= INT32_MAX && src0->ne[2] <= 65535 && src0->ne[3] <= 65535;
}

nabla_cuda_tri_plan nabla_cuda_plan_tri(const nabla_tensor * dst) {
    const nabla_tensor * src0 = dst->src[0];
    NABLA_ASSERT(src0->type == dst->type);
    if (src0->type != NABLA_TYPE_F32 && src0->type != NABLA_TYPE_F16 && src0->type != NABLA_TYPE_BF16) {
        NABLA_ABORT("fatal error");
    }
    nabla_cuda_tri_plan p = {};
    p.type = src0->type;
    // Type 2 becomes {true, 1}, so row 3 keeps columns 0 to 3 and the rest is zeroed.
    p.split = nabla_cuda_tri_split_of(nabla_get_op_params_i32(dst, 0));
    const size_t es = nabla_type_size(src0->type);
    for (int d = 0; d < 4; ++d) {
        p.ne[d] = src0->ne[d];
        p.s0[d] = (int64_t) (src0->nb[d] / es);
        p.s[d] = (int64_t) (dst->nb[d] / es);
    }
    // One block per row, whatever the row's length; the threads of the block share its columns.
    p.grid = dim3((unsigned) p.ne[1], (unsigned) p.ne[2], (unsigned) p.ne[3]);
    return p;
}

// The fill plan carries an element count and no strides, so gaps between rows could not be
// skipped.
bool nabla_cuda_fill_supported(const nabla_tensor * node) {
    return (node->type == NABLA_TYPE_F32 || node->type == NABLA_TYPE_F16) && nabla_is_contiguous(node);
}

nabla_cuda_fill_plan nabla_cuda_plan_fill(const nabla_tensor * dst) {
    NABLA_ASSERT(nabla_is_contiguous(dst));
    if (dst->type != NABLA_TYPE_F32 && dst->type != NABLA_TYPE_F16) {
        NABLA_ABORT("unsupported type");
    }
    nabla_cuda_fill_plan p = {};
    p.type = dst->type;
    p.n = nabla_nelements(dst);
    p.value = nabla_get_op_params_f32(dst, 0);
    p.value_f16 = nabla_cuda_f2h(p.value);
    // Rounds up so that a partial block is still launched: 257 elements take 2 blocks, 256 take 1
    // and none take 0.
    const int64_t blocks = (p.n + 255) / 256;
    p.grid = dim3((unsigned) blocks, 1, 1);
    return p;
}

void nabla_cuda_op_tri(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    const nabla_cuda_tri_plan p = nabla_cuda_plan_tri(dst);
    cudaStream_t stream = stream_current(ctx);
    switch (p.type) {
        case NABLA_TYPE_F32: launch_tri_kernel<NABLA_TYPE_F32>(dst->src[0]->data, dst->data, p, stream); break;
        case NABLA_TYPE_F16: launch_tri_kernel<NABLA_TYPE_F16>(dst->src[0]->data, dst->data, p, stream); break;
        // Only BF16 can arrive here, as the plan aborts on other types.
        default: launch_tri_kernel<NABLA_TYPE_BF16>(dst->src[0]->data, dst->data, p, stream); break;
    }
}

void nabla_cuda_op_fill(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    const nabla_cuda_fill_plan p = nabla_cuda_plan_fill(dst);
    cudaStream_t stream = stream_current(ctx);
    if (p.type == NABLA_TYPE_F32) {
        fill_f32_cuda((float *) dst->data, p, stream);
    } else {
        fill_f16_cuda(dst->data, p, stream);
    }
}
