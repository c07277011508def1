/*
 * Describes the part of dst that src[1] lands in as a tensor of its own, so that an ordinary copy
 * can write it. The bounds are checked last, since the region's byte size follows from the
 * finished view.
 */
#include "cuda-set-plan.h"

#include "base/nabla-impl.h"

nabla_tensor nabla_cuda_set_region(const nabla_tensor * dst) {
    const nabla_tensor * src0 = dst->src[0];
    const nabla_tensor * src1 = dst->src[1];
    NABLA_ASSERT((src0->type == NABLA_TYPE_F32 || src0->type == NABLA_TYPE_I32));
    NABLA_ASSERT(src1->type == src0->type);
    NABLA_ASSERT(dst->type == src0->type);
    NABLA_ASSERT(nabla_is_contiguous(dst));
    NABLA_ASSERT(nabla_is_contiguous(src0));
    NABLA_ASSERT(nabla_is_contiguous(src1));
    // The params are read as signed values, so a negative one is still visible to the sign check
    // below.
    const int64_t nb1 = nabla_get_op_params_i32(dst, 0);
    const int64_t nb2 = nabla_get_op_params_i32(dst, 1);
    const int64_t nb3 = nabla_get_op_params_i32(dst, 2);
    const int64_t offset = nabla_get_op_params_i32(dst, 3);
    nabla_tensor view = *dst;
    view.data = (char *) dst->data + offset;
    for (int d = 0; d < 4; ++d) {
        view.ne[d] = src1->ne[d];
    }
    view.nb[0] = nabla_element_size(dst);
    view.nb[1] = (size_t) nb1;
    view.nb[2] = (size_t) nb2;
    view.nb[3] = (size_t) nb3;
    // a region past dst's end would be written over whatever memory follows it
    NABLA_ASSERT(offset >= 0 && nb1 >= 0 && nb2 >= 0 && nb3 >= 0);
    // The offset is known not to be negative by now, so the cast keeps its value.
    NABLA_ASSERT((size_t) offset + nabla_nbytes(&view) <= nabla_nbytes(dst));
    return view;
}
