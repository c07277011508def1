/*
 * Decides on the host how a concatenation will run, without starting any device work. Types, block
 * sizes and the dimension are checked first, then the first path that fits is taken, from plain
 * copies to the general strided kernel. The plan carries the fields its path needs, with the
 * others left zero, and nabla_cuda_op_concat launches from it.
 */
#include "cuda-concat-plan.h"

#include "base/nabla-impl.h"

#include <algorithm>
#include <climits>

namespace {

// Plain types move whole elements; block-quantized rows move as bytes.
size_t carrier_of(const nabla_tensor * src0) {
    if (nabla_is_quantized(src0->type)) {
        return 1;
    }
    NABLA_ASSERT(nabla_blck_size(src0->type) == 1);
    const size_t ts = nabla_type_size(src0->type);
    // Values are moved and never computed with, so size alone picks the carrier; it must be one of
    // the four widths that nabla_cuda_op_concat dispatches on.
    if (ts != 1 && ts != 2 && ts != 4 && ts != 8) {
        NABLA_ABORT("Unsupported type size: %zu", ts);
    }
    return ts;
}

// Takes the minimum in 64 bits before narrowing, so 70000 with a cap of 65535 gives 65535 instead
// of a wrapped count.
uint32_t capped(int64_t n, int64_t cap) { return (uint32_t) std::min<int64_t>(n, cap); }

}   // namespace

nabla_cuda_concat_plan nabla_cuda_plan_concat(const nabla_tensor * dst) {
    const nabla_tensor * src0 = dst->src[0];
    const nabla_tensor * src1 = dst->src[1];
    const int dim = nabla_get_op_params_i32(dst, 0);
    NABLA_ASSERT(src0->type == src1->type);
    NABLA_ASSERT(dst->type == src0->type);
    // The strided path cannot split a quantized block, so these checks leave such tensors only the
    // copies or the dense path.
    if (nabla_is_quantized(src0->type)) {
        if (dim == 3) {
            NABLA_ASSERT(nabla_is_contiguous(src0));
            NABLA_ASSERT(nabla_is_contiguous(src1));
        } else {
            NABLA_ASSERT(nabla_is_contiguous_to_3(src0));
            NABLA_ASSERT(nabla_is_contiguous_to_3(src1));
        }
        // Rows must end on a block boundary; otherwise, joining along dimension 0, the first block
        // of src1 would have to start inside the last one of src0.
        NABLA_ASSERT(src0->ne[0] % nabla_blck_size(src0->type) == 0);
        NABLA_ASSERT(src1->ne[0] % nabla_blck_size(src1->type) == 0);
    }
    if (dim < 0 || dim > 3) {
        NABLA_ABORT("Invalid dim: %d", dim);
    }

    nabla_cuda_concat_plan p{};
    p.dim = dim;
    p.carrier = carrier_of(src0);
    // Dimension 3 is the outermost, so the result is all bytes of src0 followed by all bytes of
    // src1.
    if (dim == 3 && nabla_is_contiguous(src0) && nabla_is_contiguous(src1)) {
        p.path = nabla_cuda_concat_path::copies;
        p.size0 = nabla_nbytes(src0);
        p.size1 = nabla_nbytes(src1);
        return p;
    }
    if (dim != 3 && nabla_is_contiguous_to_3(src0) && nabla_is_contiguous_to_3(src1)) {
        p.path = nabla_cuda_concat_path::dense;
        // Row lengths count carriers: an F32 row of 10 elements is 40 / 4 = 10, while a quantized
        // row counts its bytes.
        p.ne00c = (int64_t) (nabla_row_size(src0->type, src0->ne[0]) / p.carrier);
        p.ne01 = src0->ne[1];
        p.ne02 = src0->ne[2];
        p.ne0c = (int64_t) (nabla_row_size(dst->type, dst->ne[0]) / p.carrier);
        p.ne1 = dst->ne[1];
        p.ne2 = dst->ne[2];
        p.ne3 = dst->ne[3];
        p.nb03 = src0->nb[3];
        p.nb13 = src1->nb[3];
        p.nb3 = dst->nb[3];
        // the kernel walks the slice with a grid-stride loop, so the block count may be capped
        const int64_t n = p.ne0c * p.ne1 * p.ne2;
        // Rounds up, so a slice of 1000 carriers gets 4 blocks of 256, not 3.
        p.grid = {capped((n + NABLA_CUDA_CONCAT_BLOCK - 1) / NABLA_CUDA_CONCAT_BLOCK, INT_MAX), 1, 1};
        return p;
    }
    NABLA_ASSERT(!nabla_is_quantized(src0->type));
    p.path = nabla_cuda_concat_path::strided;
    // Positional: the order must match the fields of nabla_cuda_concat_strided_args, sizes before
    // byte strides for src0, src1 and dst in turn.
    p.strided = {src0->ne[0], src0->ne[1], src0->ne[2], src0->ne[3], src0->nb[0], src0->nb[1], src0->nb[2], src0->nb[3],
                 src1->ne[0], src1->ne[1], src1->ne[2], src1->ne[3], src1->nb[0], src1->nb[1], src1->nb[2], src1->nb[3],
                 dst->ne[0],  dst->ne[1],  dst->ne[2],  dst->ne[3],  dst->nb[0],  dst->nb[1],  dst->nb[2],  dst->nb[3]};
    // rows beyond the grid's extents are walked by the kernel's grid-stride loops
    p.grid = {capped(dst->ne[1], INT_MAX), capped(dst->ne[2], NABLA_CUDA_GRID_YZ_MAX),
              capped(dst->ne[3], NABLA_CUDA_GRID_YZ_MAX)};
    return p;
}
