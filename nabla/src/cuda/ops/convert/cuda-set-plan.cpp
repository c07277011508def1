/*
 * Works out which bytes of dst a SET writes, using the strides and offset stored in the node. Both
 * public functions build the same region and apply the same two checks: one reports the result as
 * a bool, the other also asserts types and contiguity and aborts on failure. The sign check has to
 * come before the bounds check in both.
 */
#include "cuda-set-plan.h"

#include "base/nabla-impl.h"

namespace {

// src[1]'s region of dst, unchecked: the node's strides and offset (op_params 0..3).
struct set_region {
    nabla_tensor view;
    int64_t nb1, nb2, nb3, offset;
};

// Reads src[1] before any check, so it must be set.
set_region region_of(const nabla_tensor * dst) {
    set_region r;
    r.nb1 = nabla_get_op_params_i32(dst, 0);
    r.nb2 = nabla_get_op_params_i32(dst, 1);
    r.nb3 = nabla_get_op_params_i32(dst, 2);
    r.offset = nabla_get_op_params_i32(dst, 3);
    // Copying dst keeps its type; the extents, strides and data are then replaced.
    r.view = *dst;
    r.view.data = (char *) dst->data + r.offset;
    for (int d = 0; d < 4; ++d) {
        r.view.ne[d] = dst->src[1]->ne[d];
    }
    r.view.nb[0] = nabla_element_size(dst);
    r.view.nb[1] = (size_t) r.nb1;
    r.view.nb[2] = (size_t) r.nb2;
    r.view.nb[3] = (size_t) r.nb3;
    return r;
}

// The parameters are signed, and a negative one cast to size_t would become huge and make the
// bounds sum meaningless.
bool strides_whole(const set_region & r) { return r.offset >= 0 && r.nb1 >= 0 && r.nb2 >= 0 && r.nb3 >= 0; }

// a region past dst's end would be written over whatever memory follows it
bool inside(const set_region & r, const nabla_tensor * dst) {
    return (size_t) r.offset + nabla_nbytes(&r.view) <= nabla_nbytes(dst);
}

}   // namespace

bool nabla_cuda_set_region_fits(const nabla_tensor * dst) {
    const set_region r = region_of(dst);
    return strides_whole(r) && inside(r, dst);
}

nabla_tensor nabla_cuda_set_region(const nabla_tensor * dst) {
    const nabla_tensor * src0 = dst->src[0];
    const nabla_tensor * src1 = dst->src[1];
    NABLA_ASSERT((src0->type == NABLA_TYPE_F32 || src0->type == NABLA_TYPE_I32));
    NABLA_ASSERT(src1->type == src0->type);
    NABLA_ASSERT(dst->type == src0->type);
    NABLA_ASSERT(nabla_is_contiguous(dst));
    NABLA_ASSERT(nabla_is_contiguous(src0));
    NABLA_ASSERT(nabla_is_contiguous(src1));
    const set_region r = region_of(dst);
    if (!strides_whole(r)) {
        NABLA_ABORT("NABLA_ASSERT(%s) failed", "offset >= 0 && nb1 >= 0 && nb2 >= 0 && nb3 >= 0");
    }
    if (!inside(r, dst)) {
        NABLA_ABORT("NABLA_ASSERT(%s) failed", "(size_t) offset + nabla_nbytes(&view) <= nabla_nbytes(dst)");
    }
    return r.view;
}
