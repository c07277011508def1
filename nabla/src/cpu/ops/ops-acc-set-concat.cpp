// ACC (add src[1] into a strided view of a copy of src[0]), SET (overwrite such a view) and
// CONCAT (join two tensors along one dimension).
//
// The view of ACC and SET is given by op_params (three byte strides, a byte offset, in-place flag)
// and must lie wholly inside the node and inside src[0]: its last element, with its full size,
// has to end at or before the end of the buffer.
#include "ops.h"

#include "base/nabla-impl.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace {

// There is no stride for dimension 0: elements inside a view row are packed, at the element size
// of src[0].
struct view_params {
    size_t nb1, nb2, nb3, offset;
    bool   inplace;
};

// The slot order is fixed by whoever builds the node; slots 0 to 3 are in bytes, not elements.
view_params read_view(const struct nabla_tensor * dst) {
    view_params v;
    v.nb1     = (size_t) (int64_t) dst->op_params[0];
    v.nb2     = (size_t) (int64_t) dst->op_params[1];
    v.nb3     = (size_t) (int64_t) dst->op_params[2];
    v.offset  = (size_t) (int64_t) dst->op_params[3];
    v.inplace = dst->op_params[4] != 0;
    return v;
}

// Thread 0 copies src[0] into the node unless in place; everyone waits for the copy.
void copy_base(const struct nabla_compute_params * params, struct nabla_tensor * dst, const view_params & v) {
    // In place, nothing is copied and no barrier is needed, because no thread writes the whole
    // buffer. The flag sits in the node, so all threads take the same branch and none waits alone.
    if (v.inplace) {
        return;
    }
    if (params->ith == 0) {
        memcpy(dst->data, dst->src[0]->data, nabla_nbytes(dst));
    }
    // Without this wait another thread could write its view rows first and have them overwritten
    // by thread 0's copy.
    nabla_barrier(params->threadpool);
}

// Byte position of the view's last element (0-extent dims count as one index 0).
size_t view_last(const struct nabla_tensor * src1, const view_params & v, size_t nb0) {
    // Strides come from the view but extents from src[1]. For a 4 x 3 float src[1] with nb1 = 40
    // and offset 8 the result is 8 + 3 * 4 + 2 * 40 = 100, so the buffer must hold at least 104
    // bytes.
    const int64_t im0 = src1->ne[0] == 0 ? 0 : src1->ne[0] - 1;
    const int64_t im1 = src1->ne[1] == 0 ? 0 : src1->ne[1] - 1;
    const int64_t im2 = src1->ne[2] == 0 ? 0 : src1->ne[2] - 1;
    const int64_t im3 = src1->ne[3] == 0 ? 0 : src1->ne[3] - 1;
    return v.offset + (size_t) im0 * nb0 + (size_t) im1 * v.nb1 + (size_t) im2 * v.nb2 + (size_t) im3 * v.nb3;
}

// T selects the stride check and the copy routine, while acc selects adding over overwriting.
// Adding is done in f32 whatever T is, so acc must go with T = float.
template <typename T>
void set_or_acc(const struct nabla_compute_params * params, struct nabla_tensor * dst, bool acc) {
    const struct nabla_tensor * src0 = dst->src[0];
    const struct nabla_tensor * src1 = dst->src[1];

    NABLA_ASSERT(nabla_are_same_shape(src0, dst));
    // The base is copied as one block of bytes, which is valid only if both tensors have no gaps
    // and the same layout.
    NABLA_ASSERT(nabla_is_contiguous(dst) && nabla_is_contiguous(src0));

    const view_params v = read_view(dst);
    copy_base(params, dst, v);

    const size_t nb0  = nabla_element_size(src0);
    const size_t nb10 = src1->nb[0];

    // An empty src[1] writes nothing, so its view is not checked. The zero extents would otherwise
    // count as index 0, and an offset at the very end of the buffer would be refused.
    if (nabla_nelements(src1) > 0) {
        // the whole last element must fit, in the node and in the source it was copied from
        const size_t last = view_last(src1, v, nb0);
        NABLA_ASSERT(last + nb0 <= nabla_nbytes(dst));
        NABLA_ASSERT(last + nb0 <= nabla_nbytes(src0));
    }
    // The row routines take plain pointers, so the elements of src[1] must be packed along
    // dimension 0.
    if (std::is_same<T, int32_t>::value) {
        NABLA_ASSERT(nb10 == sizeof(int32_t));
    } else {
        NABLA_ASSERT(nb10 == sizeof(float));
    }

    const int nc  = (int) src1->ne[0];
    const int nr  = (int) nabla_nrows(src1);
    const int64_t ne11 = src1->ne[1], ne12 = src1->ne[2];

    int64_t ir0, ir1;
    nabla_cpu_row_block(nr, params->ith, params->nth, &ir0, &ir1);

    for (int64_t ir = ir0; ir < ir1; ++ir) {
        // Splits the flat row number into indices: with ne11 = 3 and ne12 = 2, row 10 becomes i3 =
        // 1, i2 = 1, i1 = 1.
        const int64_t i3 = ir / (ne12 * ne11);
        const int64_t i2 = (ir - i3 * ne12 * ne11) / ne11;
        const int64_t i1 = ir - i3 * ne12 * ne11 - i2 * ne11;

        // The same row has two addresses: the target uses the strides and offset of the view, the
        // source uses src[1]'s own strides.
        const size_t off = (size_t) i3 * v.nb3 + (size_t) i2 * v.nb2 + (size_t) i1 * v.nb1 + v.offset;
        const char * s1  = (const char *) src1->data + i3 * src1->nb[3] + i2 * src1->nb[2] + i1 * src1->nb[1];

        if (acc) {
            // The first addend is read from src[0], not from the copy; the copy supplies the
            // elements that lie outside the view.
            nabla_vec_add_f32(nc, (float *) ((char *) dst->data + off), (const float *) ((const char *) src0->data + off),
                              (const float *) s1);
        } else if (std::is_same<T, float>::value) {
            nabla_vec_copy_f32(nc, (float *) ((char *) dst->data + off), (const float *) s1);
        } else {
            memcpy((char *) dst->data + off, s1, (size_t) nc * sizeof(int32_t));
        }
    }
}

// Copies n rows of ne elements. The destination is written packed within a row; the source may
// have gaps between elements, as after a transpose.
void concat_copy_rows(char * d, size_t d_stride, const struct nabla_tensor * src, const char * s, size_t s_stride,
                      int64_t ne, int64_t n) {
    const size_t es = nabla_type_size(src->type);
    // Packed rows go by memcpy, and the row size helper also covers block-quantized types, where
    // ne counts elements rather than blocks.
    if (es == src->nb[0]) {
        const size_t row = nabla_row_size(src->type, ne);
        for (int64_t r = 0; r < n; ++r) {
            memcpy(d + r * d_stride, s + r * s_stride, row);
        }
        return;
    }
    if (es != 1 && es != 2 && es != 4 && es != 8) {
        NABLA_ABORT("unsupported element size");
    }
    // Rows are the inner loop: in a transposed source the same element of neighbouring rows lies
    // close together, so this order reads memory nearly in sequence.
    for (int64_t e = 0; e < ne; ++e) {
        for (int64_t r = 0; r < n; ++r) {
            memcpy(d + r * d_stride + e * es, s + r * s_stride + e * src->nb[0], es);
        }
    }
}

} // namespace

// Only f32 can be accumulated; other types stop here.
void nabla_compute_forward_acc(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    switch (dst->src[0]->type) {
        case NABLA_TYPE_F32: set_or_acc<float>(params, dst, true); break;
        default:             NABLA_ABORT("fatal error");
    }
}

void nabla_compute_forward_set(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    switch (dst->src[0]->type) {
        case NABLA_TYPE_F32: set_or_acc<float>(params, dst, false); break;
        // Integers are moved as raw bytes and never pass through float, so large values stay
        // exact.
        case NABLA_TYPE_I32: set_or_acc<int32_t>(params, dst, false); break;
        default:             NABLA_ABORT("fatal error");
    }
}

void nabla_compute_forward_concat(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const struct nabla_tensor * src0 = dst->src[0];
    const struct nabla_tensor * src1 = dst->src[1];

    const int32_t dim = dst->op_params[0];
    const size_t nb0  = dst->nb[0];
    const size_t nb00 = src0->nb[0];
    const size_t nb10 = src1->nb[0];
    const int64_t ne00 = src0->ne[0];
    const int64_t ne10 = src1->ne[0];

    NABLA_ASSERT(dim >= 0 && dim < 4);
    NABLA_ASSERT(nb0 == nabla_type_size(dst->type));
    if (nabla_is_quantized(dst->type)) {
        // A quantized block cannot be picked apart element by element, so both sources must be
        // packed.
        NABLA_ASSERT(!nabla_is_quantized(dst->type) || (nb00 == nb0 && nb10 == nb0));
    }

    size_t o1 = 0;
    if (dim == 0) {
        NABLA_ASSERT(dim != 0 || (ne00 % nabla_blck_size(dst->type) == 0 && ne10 % nabla_blck_size(dst->type) == 0));
        // Byte offset in each output row where the part from src[1] starts; 5 floats from src[0]
        // give 20. It falls on a block border only because both widths are whole blocks.
        o1 = nabla_row_size(dst->type, ne00);
    }

    const int64_t ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const int64_t nr  = ne1 * ne2 * ne3;
    // Has to come before the loop, which divides by ne1 and ne2.
    if (nr <= 0) {
        return;
    }

    int64_t ir0, ir1;
    nabla_cpu_row_block(nr, params->ith, params->nth, &ir0, &ir1);

    const int64_t ne0d[4] = {src0->ne[0], src0->ne[1], src0->ne[2], src0->ne[3]};

    for (int64_t ir = ir0; ir < ir1;) {
        const int64_t i1 = ir % ne1;
        const int64_t i2 = (ir / ne1) % ne2;
        const int64_t i3 = ir / (ne1 * ne2);

        // A batch shares one i2 and i3 and steps by nb[1] only, so it must stop at the end of the
        // plane as well as at the end of the thread's range.
        int64_t n = std::min<int64_t>(std::min<int64_t>(ir1 - ir, ne1 - i1), 32);
        // A batch must also not straddle the seam between the sources. With 3 rows from src[0] and
        // 5 from src[1], the first batch is cut from 8 to 3 and the next takes 5 rows from src[1].
        if (dim == 1 && i1 < ne0d[1] && n >= ne0d[1] - i1) {
            n = ne0d[1] - i1;
        }

        char * d = (char *) dst->data + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3];

        if (dim == 0) {
            const char * s0 = (const char *) src0->data + i1 * src0->nb[1] + i2 * src0->nb[2] + i3 * src0->nb[3];
            const char * s1 = (const char *) src1->data + i1 * src1->nb[1] + i2 * src1->nb[2] + i3 * src1->nb[3];
            concat_copy_rows(d, dst->nb[1], src0, s0, src0->nb[1], ne00, n);
            concat_copy_rows(d + o1, dst->nb[1], src1, s1, src1->nb[1], ne10, n);
        } else {
            int64_t idx[4] = {0, i1, i2, i3};
            // For dimensions 2 and 3 the index along dim is constant within a batch, and for
            // dimension 1 the batch was cut at the seam, so testing the first row decides for all
            // of them.
            if (idx[dim] < ne0d[dim]) {
                const char * s0 = (const char *) src0->data + i1 * src0->nb[1] + i2 * src0->nb[2] + i3 * src0->nb[3];
                concat_copy_rows(d, dst->nb[1], src0, s0, src0->nb[1], ne00, n);
            } else {
                // Rebases the index to src[1]: joining along dimension 2 with 4 planes in src[0],
                // output plane 5 is plane 1 of src[1].
                idx[dim] -= ne0d[dim];
                const char * s1 = (const char *) src1->data + idx[1] * src1->nb[1] + idx[2] * src1->nb[2] + idx[3] * src1->nb[3];
                concat_copy_rows(d, dst->nb[1], src1, s1, src1->nb[1], ne10, n);
            }
        }
        ir += n;
    }
}
