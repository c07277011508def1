/*
 * Turns graph nodes into the plain arguments the unary, gated and clamp kernels take: type,
 * element count, block grid, and strides or data pointers. The planners only read tensor metadata
 * and assert the layout and types the kernels rely on, because the threads check nothing but their
 * index range. Most unary planners end in counted, which enforces the 32-bit element limit, and
 * the grids come from blocks_for. A condition loosened here needs a matching change in the thread
 * functions.
 */
#include "cuda-unary-plan.h"

#include "base/nabla-impl.h"

#include <cuda_fp16.h>

#include <climits>
#include <limits>

namespace {

// Rounds up, so one element more than a full block takes a second block, whose surplus threads
// exit on their index test; k = 0 gives an empty grid.
nabla_cuda_grid blocks_for(int64_t k) {
    const int64_t n = (k + NABLA_CUDA_UNARY_BLOCK - 1) / NABLA_CUDA_UNARY_BLOCK;
    NABLA_ASSERT(n <= INT_MAX);
    return {(uint32_t) n, 1, 1};
}

// Records contiguity as the caller states it, without testing it.
nabla_cuda_unary_plan counted(const nabla_tensor * src0, bool contiguous) {
    const int64_t ne = nabla_nelements(src0);
    // the kernels index elements with signed 32-bit values (nabla_cuda_unary_count_fits)
    NABLA_ASSERT(ne <= INT32_MAX);
    nabla_cuda_unary_plan p{};
    p.type = src0->type;
    p.contiguous = contiguous;
    p.k = (int32_t) ne;
    p.grid = blocks_for(ne);
    // Filled for contiguous sources as well. The order is that of nabla_cuda_unary_strides: three
    // extents, then four byte strides.
    p.strides = {src0->ne[0], src0->ne[1], src0->ne[2], src0->nb[0], src0->nb[1], src0->nb[2], src0->nb[3]};
    return p;
}

// A contiguous f32 or f16 source counted for a kernel that writes the same type (leaky ReLU and the
// SiLU gradient take no bf16).
nabla_cuda_unary_plan counted_f32_f16(const nabla_tensor * dst) {
    // The count is taken from the source alone; the destination is checked only for its type.
    const nabla_tensor * src0 = dst->src[0];
    NABLA_ASSERT(nabla_is_contiguous(src0));
    NABLA_ASSERT(src0->type == NABLA_TYPE_F32 || src0->type == NABLA_TYPE_F16);
    NABLA_ASSERT(dst->type == NABLA_TYPE_F32 || dst->type == NABLA_TYPE_F16);
    NABLA_ASSERT(src0->type == dst->type);
    return counted(src0, true);
}

}   // namespace

// the kernels index elements with signed 32-bit values (the clamp's thread index too)
bool nabla_cuda_unary_count_fits(const nabla_tensor * t) { return nabla_nelements(t) <= INT32_MAX; }

nabla_cuda_unary_plan nabla_cuda_plan_unary(const nabla_tensor * dst) {
    const nabla_tensor * src0 = dst->src[0];
    NABLA_ASSERT(src0->type == NABLA_TYPE_F32 || src0->type == NABLA_TYPE_F16 || src0->type == NABLA_TYPE_BF16);
    NABLA_ASSERT(src0->type == dst->type);
    // A source that is not contiguous is accepted here and merely flagged; the other unary
    // planners assert contiguity because their threads have no strided form.
    return counted(src0, nabla_is_contiguous(src0));
}

nabla_cuda_unary_plan nabla_cuda_plan_xielu(const nabla_tensor * dst) {
    const nabla_tensor * src0 = dst->src[0];
    NABLA_ASSERT(nabla_is_contiguous(src0));
    NABLA_ASSERT(src0->type == NABLA_TYPE_F32 || src0->type == NABLA_TYPE_F16 || src0->type == NABLA_TYPE_BF16);
    NABLA_ASSERT(dst->type == NABLA_TYPE_F32 || dst->type == NABLA_TYPE_F16 || dst->type == NABLA_TYPE_BF16);
    NABLA_ASSERT(src0->type == dst->type);
    return counted(src0, true);
}

nabla_cuda_unary_plan nabla_cuda_plan_leaky_relu(const nabla_tensor * dst) { return counted_f32_f16(dst); }

nabla_cuda_xielu_params nabla_cuda_xielu_params_of(const nabla_tensor * dst) {
    // Slots 1 to 4 become alpha_n, alpha_p, beta and eps, in that order.
    return {nabla_get_op_params_f32(dst, 1), nabla_get_op_params_f32(dst, 2), nabla_get_op_params_f32(dst, 3),
            nabla_get_op_params_f32(dst, 4)};
}

// Handles both GLU layouts: two separate sources, or one source whose rows hold the activated half
// and the gate half side by side.
nabla_cuda_gated_plan nabla_cuda_plan_glu(const nabla_tensor * dst, nabla_cuda_glu_kind kind) {
    const nabla_tensor * src0 = dst->src[0];
    const nabla_tensor * src1 = dst->src[1];
    const size_t es = nabla_element_size(src0);
    // Takes effect only for a single source; with two, their order already says which is the gate.
    const bool swapped = nabla_get_op_params_i32(dst, 1) != 0;
    const int64_t nc = src1 != nullptr ? src0->ne[0] : src0->ne[0] / 2;
    // The full source row, also when it is split: an F32 source with ne[0] = 8 and nb[1] = 32
    // gives nc = 4 and o0 = 8, and the second half starts 16 bytes in. Both halves then step by
    // the same o0.
    const int64_t o0 = (int64_t) (src0->nb[1] / es);
    const int64_t o1 = src1 != nullptr ? (int64_t) (src1->nb[1] / nabla_element_size(src1)) : o0;
    nabla_cuda_gated_plan p{};
    p.type = src0->type;
    p.dst = (char *) dst->data;
    if (src1 != nullptr) {
        p.x = (const char *) src0->data;
        p.g = (const char *) src1->data;
    } else {
        const char * half = (const char *) src0->data + nc * es;
        // By default the first half is activated and the second is the gate; swapped exchanges
        // them.
        p.x = swapped ? half : (const char *) src0->data;
        p.g = swapped ? (const char *) src0->data : half;
    }

    NABLA_ASSERT(nabla_is_contiguous_1(src0));
    // The thread adds the column to the row start unscaled, so values within a row must be
    // adjacent. Rows themselves may be spaced apart through o0 and o1.
    NABLA_ASSERT(src0->nb[0] == nabla_element_size(src0));
    // Results are written at the flat index, so the destination may have no gaps.
    NABLA_ASSERT(nabla_is_contiguous(dst));
    switch (kind) {
        case nabla_cuda_glu_kind::plain:
            NABLA_ASSERT(src0->type == NABLA_TYPE_F32 || src0->type == NABLA_TYPE_F16 || src0->type == NABLA_TYPE_BF16);
            NABLA_ASSERT(src0->type == dst->type);
            break;
        case nabla_cuda_glu_kind::swiglu_oai:
            NABLA_ASSERT(src0->type == NABLA_TYPE_F32);
            NABLA_ASSERT(dst->type == NABLA_TYPE_F32);
            break;
        case nabla_cuda_glu_kind::swiglu_clamp:
            NABLA_ASSERT(src0->type == NABLA_TYPE_F32 || src0->type == NABLA_TYPE_F16);
            NABLA_ASSERT(src0->type == dst->type);
            break;
    }
    NABLA_ASSERT(dst->ne[0] == nc);
    // The row number is derived from the output index, so both tensors must have equally many
    // rows.
    NABLA_ASSERT(nabla_nrows(dst) == nabla_nrows(src0));
    if (src1 != nullptr) {
        NABLA_ASSERT(nabla_is_contiguous_1(src1));
        NABLA_ASSERT(src1->nb[0] == nabla_element_size(src1));
        NABLA_ASSERT(src1->ne[0] == nc);
        NABLA_ASSERT(src0->type == src1->type);
    }
    p.args = {nabla_nelements(dst), nc, o0, o1};
    p.grid = blocks_for(p.args.k);
    return p;
}

nabla_cuda_gated_plan nabla_cuda_plan_unary_mul(const nabla_tensor * unary_node, const nabla_tensor * mul_node) {
    // the fused kernel reads the other factor, so it must be a tensor other than the unary node
    NABLA_ASSERT((mul_node->src[0] == unary_node) != (mul_node->src[1] == unary_node));
    const nabla_tensor * unary_src = unary_node->src[0];
    const nabla_tensor * other_src = mul_node->src[0] == unary_node ? mul_node->src[1] : mul_node->src[0];
    NABLA_ASSERT(nabla_is_contiguous_1(unary_src));
    NABLA_ASSERT(unary_src->nb[0] == nabla_element_size(unary_src));
    NABLA_ASSERT(nabla_is_contiguous_1(other_src));
    NABLA_ASSERT(other_src->nb[0] == nabla_element_size(other_src));
    // One row and column pair addresses both factors, so broadcasting is not possible here.
    NABLA_ASSERT(nabla_are_same_shape(unary_src, other_src));
    NABLA_ASSERT(unary_src->type == NABLA_TYPE_F32 || unary_src->type == NABLA_TYPE_F16 ||
                 unary_src->type == NABLA_TYPE_BF16);
    NABLA_ASSERT(unary_src->type == other_src->type);
    NABLA_ASSERT(unary_src->type == mul_node->type);
    const size_t es = nabla_element_size(unary_src);
    nabla_cuda_gated_plan p{};
    p.type = unary_src->type;
    // Reads the unary node's input, not its output, so the intermediate result is not needed. The
    // product goes straight to the MUL node's data.
    p.x = (const char *) unary_src->data;
    p.g = (const char *) other_src->data;
    p.dst = (char *) mul_node->data;
    p.args = {nabla_nelements(mul_node), unary_src->ne[0], (int64_t) (unary_src->nb[1] / es),
              (int64_t) (other_src->nb[1] / es)};
    p.grid = blocks_for(p.args.k);
    return p;
}

// Plans over the RELU's input, since op_relu_sqr does both steps in one pass.
nabla_cuda_unary_plan nabla_cuda_plan_fused_sqr(const nabla_tensor * relu_node, const nabla_tensor * sqr_node) {
    const nabla_tensor * src = relu_node->src[0];
    NABLA_ASSERT(nabla_is_contiguous(src));
    NABLA_ASSERT(src->type == NABLA_TYPE_F32 || src->type == NABLA_TYPE_F16);
    NABLA_ASSERT(src->type == sqr_node->type);
    return counted(src, true);
}

nabla_cuda_unary_plan nabla_cuda_plan_silu_back(const nabla_tensor * dst) { return counted_f32_f16(dst); }

nabla_cuda_clamp_plan nabla_cuda_plan_clamp(const nabla_tensor * dst) {
    const nabla_tensor * src0 = dst->src[0];
    NABLA_ASSERT(src0->type == NABLA_TYPE_F32 || src0->type == NABLA_TYPE_F16);
    NABLA_ASSERT(dst->type == NABLA_TYPE_F32 || dst->type == NABLA_TYPE_F16);
    NABLA_ASSERT(src0->type == dst->type);
    // Only rows must be packed; the spacing of the higher dimensions is carried by the separate
    // strides below.
    NABLA_ASSERT(nabla_is_contiguous_rows(src0) && nabla_is_contiguous_rows(dst));
    nabla_cuda_clamp_plan p{};
    p.type = src0->type;
    p.min = nabla_get_op_params_f32(dst, 0);
    p.max = nabla_get_op_params_f32(dst, 1);
    // Rounds the bounds to half precision and back, so the plan holds the values an F16 kernel can
    // represent: 0.1 becomes 0.0999755859375.
    if (p.type == NABLA_TYPE_F16) {
        p.min = __half2float(__float2half_rn(p.min));
        p.max = __half2float(__float2half_rn(p.max));
    }
    const int64_t k = nabla_nelements(src0);
    NABLA_ASSERT(k <= std::numeric_limits<uint32_t>::max());
    // the thread index is formed in 32 bits from a grid of up to 2^31 - 1 elements
    // (nabla_cuda_unary_count_fits)
    NABLA_ASSERT(k <= INT32_MAX);
    const size_t es = nabla_element_size(src0);
    p.args.k = (uint32_t) k;
    // Dimension 3 needs no triple, as its index is the final quotient.
    p.args.ne0 = nabla_cuda_fastdiv_init((uint64_t) src0->ne[0]);
    p.args.ne1 = nabla_cuda_fastdiv_init((uint64_t) src0->ne[1]);
    p.args.ne2 = nabla_cuda_fastdiv_init((uint64_t) src0->ne[2]);
    // Bytes become elements here because the clamp thread indexes typed pointers.
    p.args.s01 = (uint32_t) (src0->nb[1] / es);
    p.args.s02 = (uint32_t) (src0->nb[2] / es);
    p.args.s03 = (uint32_t) (src0->nb[3] / es);
    p.args.s1 = (uint32_t) (dst->nb[1] / es);
    p.args.s2 = (uint32_t) (dst->nb[2] / es);
    p.args.s3 = (uint32_t) (dst->nb[3] / es);
    p.grid = blocks_for(k);
    return p;
}
