// DUP, CPY and CONT: copy every element of src[0] into the node in logical order, converting the
// element type where it differs. Source and node may differ in shape and strides as long as they
// hold the same number of elements, so one function serves plain copies, casts, reshapes into a
// contiguous tensor and writes into strided views.
//
// Threads split the rows of each plane of src[0]; every thread skips exactly the elements of the
// other threads' rows in the destination, so the result does not depend on the thread count.
// All counts and offsets are 64-bit: tensors may hold more than 2^31 elements.
#include "ops.h"

#include "base/nabla-quant-blocks.h"
#include "cpu/quant-dot/nabla-cpu-traits.h"
#include "elem-io.h"

#include <algorithm>
#include <cstring>

namespace {

using nabla_elem::io;

// Destination position counters of the element walk: advancing carries from dim 0 upwards.
struct walk {
    // Position in each dimension. Between calls each counter stays below its ne, and stepping past
    // the last element wraps all of them back to zero.
    int64_t i[4] = {0, 0, 0, 0};
    // Only the pointer is kept, so the array of sizes must outlive the walk and must not change
    // while it is in use.
    const int64_t * ne;

    explicit walk(const int64_t * ne_) : ne(ne_) {}

    // Moves the position by n elements in logical order. With ne = {4, 3, 2, 1} and i = {3, 0, 0,
    // 0}, advance(6) makes i[0] 9, which becomes 1 with a carry of 2, so the position is {1, 2, 0,
    // 0}: element 9, as expected.
    void advance(int64_t n) {
        i[0] += n;
        if (i[0] < ne[0]) {
            return;
        }
        // carry in bulk: skipping whole planes must not loop element by element
        int64_t carry = i[0] / ne[0];
        i[0] %= ne[0];
        // Each dimension takes the carry from the one below and passes on its own overflow. From
        // {1, 0, 0, 0} with sizes {4, 3, 2, 1}, advance(12) carries 3 into dimension 1, which
        // wraps to 0 and carries 1 into dimension 2. The loop ends as soon as nothing is left to
        // carry.
        for (int d = 1; d < 4 && carry > 0; ++d) {
            i[d] += carry;
            carry = i[d] / ne[d];
            i[d] %= ne[d];
        }
    }
};

// ---------------------------------------------------------------------------------------------
// element conversions
// ---------------------------------------------------------------------------------------------

inline int32_t f32_to_i32(float v) {
    // NaN and values outside the 32-bit range give INT32_MIN, as the processor's conversion does
    if (!(v >= -2147483648.0f && v < 2147483648.0f)) {
        // The range test is negated so that NaN, for which both comparisons are false, ends up
        // here as well. The upper bound is exclusive because 2147483648 itself does not fit; the
        // largest float below it is 2147483520. Casting an out-of-range value directly would be
        // undefined behaviour.
        return INT32_MIN;
    }
    // The cast truncates toward zero, so 2.7 gives 2 and -2.7 gives -2, which matches the
    // truncating vector conversion used for groups of eight.
    return (int32_t) v;
}

// Float-like storage (f32, f16, bf16): exact widening, rounding store.
template <typename S, typename D> struct conv_float {
    // Tells convert_row whether apply8 may be used. Where it is true, apply8 must give the same
    // results as eight calls of apply, otherwise an element's value would depend on its position
    // in the row.
    static constexpr bool has_vec = true;
    static D apply(S x) {
        D y;
        // Each conversion passes through a 32-bit float, so F16 to BF16 widens first and then
        // rounds once in the store; no pair of types needs a routine of its own.
        io<D>::store(&y, io<S>::load(&x));
        return y;
    }
    static void apply8(const S * x, D * y) { io<D>::store8(y, io<S>::load8(x)); }
};

template <typename S> struct conv_to_f8 {
    static constexpr bool has_vec = false;
    static uint8_t apply(S x) { return nabla_fp32_to_fp8_e4m3(io<S>::load(&x)); }
    // Never executed, but needed: convert_row tests has_vec with an ordinary if, so the call to
    // apply8 is compiled for each converter. Setting has_vec to true without filling in this body
    // would leave the output unwritten.
    static void apply8(const S *, uint8_t *) {}
};

template <typename D> struct conv_from_f8 {
    static constexpr bool has_vec = false;
    static D apply(uint8_t x) {
        D y;
        // The 8-bit value is widened to float and then stored in the node's type, so one template
        // serves F32, F16 and BF16 nodes.
        io<D>::store(&y, nabla_fp8_e4m3_to_fp32(x));
        return y;
    }
    static void apply8(const uint8_t *, D *) {}
};

struct conv_f32_i32 {
    static constexpr bool has_vec = true;
    static int32_t apply(float x) { return f32_to_i32(x); }
    static void apply8(const float * x, int32_t * y) {
        // cvttps gives INT32_MIN for NaN and out-of-range lanes, like f32_to_i32
        _mm256_storeu_si256((__m256i *) y, _mm256_cvttps_epi32(_mm256_loadu_ps(x)));
    }
};

struct conv_i32_f32 {
    static constexpr bool has_vec = true;
    // Integers beyond 2^24 in magnitude may not be exactly representable and are rounded: 16777217
    // becomes 16777216 in the default rounding mode.
    static float apply(int32_t x) { return (float) x; }
    static void apply8(const int32_t * x, float * y) {
        _mm256_storeu_ps(y, _mm256_cvtepi32_ps(_mm256_loadu_si256((const __m256i *) x)));
    }
};

template <typename C, typename S, typename D>
inline void convert_row(int64_t n, D * y, const S * x) {
    // Groups of eight go through the vector form and the rest one at a time: for n = 19, j stops
    // at 16 and the last three elements use apply. Nothing beyond element n - 1 is read or
    // written, so a row may end exactly at the end of its tensor.
    int64_t j = 0;
    if (C::has_vec) {
        for (; j + 8 <= n; j += 8) {
            C::apply8(x + j, y + j);
        }
    }
    for (; j < n; ++j) {
        y[j] = C::apply(x[j]);
    }
}

// ---------------------------------------------------------------------------------------------
// conversion copy
// ---------------------------------------------------------------------------------------------

template <typename S, typename D, typename C>
void dup_convert(const nabla_compute_params * params, nabla_tensor * dst) {
    const nabla_tensor * src0 = dst->src[0];
    // Shapes may differ but the element counts must agree, because the node is filled by counting
    // through the source; with fewer elements in the node the writes would run past its end.
    NABLA_ASSERT(nabla_nelements(dst) == nabla_nelements(src0));
    NABLA_ASSERT(!nabla_is_quantized(src0->type) && !nabla_is_quantized(dst->type));

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const size_t  nb00 = src0->nb[0], nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];
    const nabla_cpu_row_range rs = nabla_cpu_split_rows(ne01, params->ith, params->nth);
    // With more threads than rows some ranges are empty. Such a thread can leave at once, as there
    // is no barrier in this function that others would wait at.
    if (rs.ir0 >= rs.ir1) {
        return;
    }

    const char * s0 = (const char *) src0->data;

    // same shape with packed rows on both sides: row by row, vectorised
    if (nabla_are_same_shape(src0, dst) && nb00 == sizeof(S) && dst->nb[0] == sizeof(D)) {
        for (int64_t i03 = 0; i03 < ne03; ++i03) {
            for (int64_t i02 = 0; i02 < ne02; ++i02) {
                for (int64_t i01 = rs.ir0; i01 < rs.ir1; ++i01) {
                    const S * x = (const S *) (s0 + i01 * nb01 + i02 * nb02 + i03 * nb03);
                    D * y = (D *) ((char *) dst->data + i01 * dst->nb[1] + i02 * dst->nb[2] + i03 * dst->nb[3]);
                    convert_row<C>(ne00, y, x);
                }
            }
        }
        return;
    }

    if (nabla_is_contiguous(dst)) {
        D * y = (D *) dst->data;
        int64_t id = 0;
        for (int64_t i03 = 0; i03 < ne03; ++i03) {
            for (int64_t i02 = 0; i02 < ne02; ++i02) {
                // id is the logical element number in the node. With ne00 = 4, ne01 = 5 and rows 2
                // to 3 for this thread, each plane skips 8 elements, writes 8 and then skips 4.
                // That adds up to 20, the size of a plane, so the next plane starts at the right
                // place.
                id += ne00 * rs.ir0;
                for (int64_t i01 = rs.ir0; i01 < rs.ir1; ++i01) {
                    const char * row = s0 + i01 * nb01 + i02 * nb02 + i03 * nb03;
                    if (nb00 == sizeof(S)) {
                        convert_row<C>(ne00, y + id, (const S *) row);
                    } else {
                        for (int64_t i00 = 0; i00 < ne00; ++i00) {
                            S x;
                            // Source elements may lie at any byte stride, so they are copied out
                            // rather than read through a typed pointer that might be misaligned.
                            memcpy(&x, row + i00 * nb00, sizeof(S));
                            y[id + i00] = C::apply(x);
                        }
                    }
                    id += ne00;
                }
                // This second skip is as necessary as the first one: without it the next plane
                // would be written over the rows of the threads that come after this one.
                id += ne00 * (ne01 - rs.ir1);
            }
        }
        return;
    }

    // The general case: the node is a strided view, so consecutive elements need not be adjacent.
    // The walk follows the node's own shape while the loops follow the source's, which keeps
    // logical order even when the two shapes differ.
    walk w(dst->ne);
    char * d = (char *) dst->data;
    for (int64_t i03 = 0; i03 < ne03; ++i03) {
        for (int64_t i02 = 0; i02 < ne02; ++i02) {
            // Steps over the rows handled by the threads before this one; the matching call at the
            // end of the plane steps over those of the threads behind it.
            w.advance(ne00 * rs.ir0);
            for (int64_t i01 = rs.ir0; i01 < rs.ir1; ++i01) {
                const char * row = s0 + i01 * nb01 + i02 * nb02 + i03 * nb03;
                for (int64_t i00 = 0; i00 < ne00; ++i00) {
                    S x;
                    memcpy(&x, row + i00 * nb00, sizeof(S));
                    const D y = C::apply(x);
                    memcpy(d + w.i[0] * dst->nb[0] + w.i[1] * dst->nb[1] + w.i[2] * dst->nb[2] + w.i[3] * dst->nb[3],
                           &y, sizeof(D));
                    w.advance(1);
                }
            }
            w.advance(ne00 * (ne01 - rs.ir1));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// copy through the node type's from-float conversion
// ---------------------------------------------------------------------------------------------

// Whether (src0 type, node type) takes the from-float path, and whether it needs scratch rows.
bool takes_from_float_path(nabla_type t0, nabla_type td) {
    if (t0 == td) {
        return false;
    }
    // These lists must mirror the switch in nabla_compute_forward_dup: each excluded type there
    // has a direct conversion, and the remaining ones fall to its default branch. A new direct
    // conversion has to be entered in both places, or the work-size answer no longer fits the path
    // taken.
    switch (t0) {
        case NABLA_TYPE_F32:
            return td != NABLA_TYPE_F16 && td != NABLA_TYPE_BF16 && td != NABLA_TYPE_I32 && td != NABLA_TYPE_F8_E4M3;
        case NABLA_TYPE_F16:
        case NABLA_TYPE_BF16:
            return td != NABLA_TYPE_F32 && td != NABLA_TYPE_F16 && td != NABLA_TYPE_BF16 && td != NABLA_TYPE_F8_E4M3;
        default:
            return false;
    }
}

template <typename S>
void dup_via_from_float(const nabla_compute_params * params, nabla_tensor * dst) {
    const nabla_tensor * src0 = dst->src[0];
    NABLA_ASSERT(nabla_nelements(dst) == nabla_nelements(src0));
    NABLA_ASSERT(!nabla_is_quantized(src0->type));

    const nabla_from_float_t from_float = nabla_get_type_traits_cpu(dst->type)->from_float;
    // The node is written through one running byte offset, which needs it contiguous, and
    // from_float gets a whole source row at once, which needs the row packed. A node type without
    // a from_float routine ends here as well.
    if (!nabla_is_contiguous(dst) || src0->nb[0] != sizeof(S) || from_float == nullptr) {
        NABLA_ABORT("not implemented");
    }

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const size_t  nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];
    // Bytes one source row takes up in the node. For a type that packs 32 elements into 18 bytes,
    // a row of 256 elements gives 8 blocks and 144 bytes.
    const size_t  rs   = dst->nb[0] * (size_t) (ne00 / nabla_blck_size(dst->type));

    // f16 and bf16 rows are widened into this thread's scratch row first; f32 rows are read in place
    float * scratch = nullptr;
    if (sizeof(S) != sizeof(float)) {
        const size_t need = (size_t) params->nth * ((size_t) ne00 + 16) * sizeof(float);
        NABLA_ASSERT(params->wdata != nullptr && params->wsize >= need);
        scratch = (float *) params->wdata + (size_t) params->ith * ((size_t) ne00 + 16);
    }

    const nabla_cpu_row_range r = nabla_cpu_split_rows(ne01, params->ith, params->nth);
    if (r.ir0 >= r.ir1) {
        return;
    }
    char * d = (char *) dst->data;
    size_t id = 0;
    for (int64_t i03 = 0; i03 < ne03; ++i03) {
        for (int64_t i02 = 0; i02 < ne02; ++i02) {
            // Here the offset counts bytes of converted rows instead of elements, but the skipping
            // is the same as in dup_convert: the rows before this thread's range now, the rows
            // after it once the plane is done.
            id += rs * (size_t) r.ir0;
            for (int64_t i01 = r.ir0; i01 < r.ir1; ++i01) {
                const S * x = (const S *) ((const char *) src0->data + i01 * nb01 + i02 * nb02 + i03 * nb03);
                const float * row;
                // An element as large as a float can only be a float among the types this template
                // is used with, so the cast reads the row in place. Otherwise the scratch row is
                // refilled for each source row and consumed by from_float before the next one.
                if (sizeof(S) == sizeof(float)) {
                    row = (const float *) x;
                } else {
                    convert_row<conv_float<S, float>>(ne00, scratch, x);
                    row = scratch;
                }
                from_float(row, d + id, ne00);
                id += rs;
            }
            id += rs * (size_t) (ne01 - r.ir1);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// same-type copy (any type, quantized ones included; units are blocks)
// ---------------------------------------------------------------------------------------------

void dup_same_type(const nabla_compute_params * params, nabla_tensor * dst) {
    const nabla_tensor * src0 = dst->src[0];
    NABLA_ASSERT(nabla_nelements(dst) == nabla_nelements(src0));
    NABLA_ASSERT(src0->type == dst->type);

    // For quantized types the type size is the size of a whole block and bs the number of elements
    // in it. For plain types bs is 1, so the arithmetic below serves both.
    const size_t  ts  = nabla_type_size(dst->type);
    const int64_t bs  = nabla_blck_size(dst->type);
    const int     ith = params->ith;
    const int     nth = params->nth;

    // When both sides are packed, logical order equals memory order whatever the shapes, so the
    // tensor is divided into runs of blocks without regard to rows. Ten blocks on four threads
    // give the ranges 0-3, 3-6, 6-9 and 9-10.
    if (nabla_is_contiguous(dst) && nabla_is_contiguous(src0)) {
        const int64_t nb  = nabla_nelements(src0) / bs;
        const int64_t db  = (nb + nth - 1) / nth;
        const int64_t ib0 = db * ith;
        const int64_t ib1 = std::min(ib0 + db, nb);
        // The guard matters when there are few blocks: with 5 blocks and 4 threads the last thread
        // gets ib0 = 6 and ib1 = 5, and the negative difference would turn into a huge unsigned
        // length.
        if (ib0 < ib1) {
            memcpy((char *) dst->data + ib0 * ts, (const char *) src0->data + ib0 * ts, (size_t) (ib1 - ib0) * ts);
        }
        return;
    }

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const size_t  nb00 = src0->nb[0], nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];
    const nabla_cpu_row_range r = nabla_cpu_split_rows(ne01, ith, nth);
    if (r.ir0 >= r.ir1) {
        return;
    }
    const char * s0 = (const char *) src0->data;
    char * d = (char *) dst->data;
    const size_t row_bytes = nabla_row_size(src0->type, ne00);

    // Rows are packed on both sides, so each is a single memcpy. The strides of the higher
    // dimensions may be anything, which makes this the path for copying into or out of a view with
    // gaps between rows.
    if (nabla_are_same_shape(src0, dst) && nb00 == ts && dst->nb[0] == ts) {
        for (int64_t i03 = 0; i03 < ne03; ++i03) {
            for (int64_t i02 = 0; i02 < ne02; ++i02) {
                for (int64_t i01 = r.ir0; i01 < r.ir1; ++i01) {
                    memcpy(d + i01 * dst->nb[1] + i02 * dst->nb[2] + i03 * dst->nb[3],
                           s0 + i01 * nb01 + i02 * nb02 + i03 * nb03, row_bytes);
                }
            }
        }
        return;
    }

    const int64_t nblk = ne00 / bs;   // blocks per source row

    // The transpose of a packed matrix of 4-byte elements (the source's columns are contiguous):
    // copied in square tiles, so both sides move along cache lines rather than one element a call.
    if (ts == 4 && bs == 1 && nabla_is_contiguous(dst) && nabla_are_same_shape(src0, dst) && nb01 == ts &&
        nb00 % ts == 0 && ne02 == 1 && ne03 == 1) {
        // small tiles: with power-of-two strides the lines of one tile share a cache set
        constexpr int64_t tile = 8;
        const uint32_t * src = (const uint32_t *) s0;
        uint32_t * out = (uint32_t *) d;
        // Example: for a source with nb00 of 20 bytes col is 5, so the element at column 2 of row
        // 1 is read from index 2 * 5 + 1 = 11. The output is packed, so its row 1 starts at ne00.
        const size_t col = nb00 / ts;   // elements between the source's consecutive row entries
        for (int64_t r0 = r.ir0; r0 < r.ir1; r0 += tile) {
            // Both tile bounds are clipped, so row ranges and widths that are not multiples of the
            // tile size are still covered exactly once. Tiles start at the thread's own first row
            // and never reach into another thread's range.
            const int64_t r1 = std::min(r0 + tile, r.ir1);
            for (int64_t c0 = 0; c0 < ne00; c0 += tile) {
                const int64_t c1 = std::min(c0 + tile, ne00);
                for (int64_t i01 = r0; i01 < r1; ++i01) {
                    uint32_t * o = out + i01 * ne00;
                    for (int64_t c = c0; c < c1; ++c) {
                        o[c] = src[(size_t) c * col + (size_t) i01];
                    }
                }
            }
        }
        return;
    }

    if (nabla_is_contiguous(dst)) {
        size_t id = 0;
        for (int64_t i03 = 0; i03 < ne03; ++i03) {
            for (int64_t i02 = 0; i02 < ne02; ++i02) {
                id += row_bytes * (size_t) r.ir0;
                for (int64_t i01 = r.ir0; i01 < r.ir1; ++i01) {
                    const char * row = s0 + i01 * nb01 + i02 * nb02 + i03 * nb03;
                    // A packed source row is copied in one piece even though the rows themselves
                    // may be far apart. Otherwise blocks are gathered one by one; either way id
                    // grows by row_bytes per row, which the skips around the loop depend on.
                    if (nb00 == ts) {
                        memcpy(d + id, row, row_bytes);
                        id += row_bytes;
                    } else {
                        for (int64_t k = 0; k < nblk; ++k) {
                            memcpy(d + id, row + k * nb00, ts);
                            id += ts;
                        }
                    }
                }
                id += row_bytes * (size_t) (ne01 - r.ir1);
            }
        }
        return;
    }

    // element walk over blocks
    int64_t ne_blk[4] = {dst->ne[0] / bs, dst->ne[1], dst->ne[2], dst->ne[3]};
    // The walk counts blocks, so its first dimension is the node's width divided by bs, and nb[0]
    // is the step from block to block. A row of 256 elements in blocks of 32 has 8 positions.
    walk w(ne_blk);
    for (int64_t i03 = 0; i03 < ne03; ++i03) {
        for (int64_t i02 = 0; i02 < ne02; ++i02) {
            w.advance(nblk * r.ir0);
            for (int64_t i01 = r.ir0; i01 < r.ir1; ++i01) {
                for (int64_t i00 = 0; i00 < nblk; ++i00) {
                    memcpy(d + w.i[0] * dst->nb[0] + w.i[1] * dst->nb[1] + w.i[2] * dst->nb[2] + w.i[3] * dst->nb[3],
                           s0 + i00 * nb00 + i01 * nb01 + i02 * nb02 + i03 * nb03, ts);
                    w.advance(1);
                }
            }
            w.advance(nblk * (ne01 - r.ir1));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// dequantizing copy (quantized src[0], f32 node)
// ---------------------------------------------------------------------------------------------

void dup_from_quantized(const nabla_compute_params * params, nabla_tensor * dst) {
    const nabla_tensor * src0 = dst->src[0];
    // the node's geometry; src[1], when present, has the same shape and strides
    const nabla_tensor * geo  = dst->src[1] != nullptr ? dst->src[1] : dst;

    const nabla_to_float_t to_float = nabla_get_type_traits(src0->type)->to_float;
    if (to_float == nullptr) {
        // q8_1 and q8_K have no reference dequantizer
        NABLA_ABORT("fatal error");
    }
    const int64_t qk = nabla_blck_size(src0->type);

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2];
    const size_t  nb00 = src0->nb[0], nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];
    const int64_t ne10 = geo->ne[0], ne11 = geo->ne[1], ne12 = geo->ne[2];
    const size_t  nb10 = geo->nb[0], nb11 = geo->nb[1], nb12 = geo->nb[2], nb13 = geo->nb[3];

    // to_float writes qk floats one after another, so neighbouring elements of the node must be
    // adjacent.
    NABLA_ASSERT(nb10 == nabla_type_size(dst->type));
    // A block may not straddle two rows of the node unless the rows follow each other without a
    // gap. With qk = 32 and ne10 = 48, the second block covers elements 32 to 63 and so spans rows
    // 0 and 1, which works only in a contiguous node.
    NABLA_ASSERT((ne10 % qk) == 0 || nabla_is_contiguous(dst));

    // Work is shared out in blocks and not in rows, so even a tensor with a single long row is
    // spread over the threads.
    const int64_t nr = nabla_nelements(geo) / qk;
    const nabla_cpu_row_range r = nabla_cpu_split_rows(nr, params->ith, params->nth);

    for (int64_t ir = r.ir0; ir < r.ir1; ++ir) {
        const int64_t i = ir * qk;

        // The flat element number is split into source coordinates. With qk = 32 and source rows
        // of 64, block 3 starts at element 96: row 1, column 32, and therefore the second block in
        // that row. Dividing by qk is needed because nb00 is the size of a block.
        const int64_t i03 = i / (ne00 * ne01 * ne02);
        const int64_t i02 = (i - i03 * ne00 * ne01 * ne02) / (ne00 * ne01);
        const int64_t i01 = (i - i03 * ne00 * ne01 * ne02 - i02 * ne00 * ne01) / ne00;
        const int64_t i00 = i - i03 * ne00 * ne01 * ne02 - i02 * ne00 * ne01 - i01 * ne00;
        const char * x = (const char *) src0->data + (i00 / qk) * nb00 + i01 * nb01 + i02 * nb02 + i03 * nb03;

        // The same element number is split again by the node's sizes, which may differ from the
        // source's: for rows of 32, element 96 is the start of row 3.
        const int64_t i13 = i / (ne10 * ne11 * ne12);
        const int64_t i12 = (i - i13 * ne10 * ne11 * ne12) / (ne10 * ne11);
        const int64_t i11 = (i - i13 * ne10 * ne11 * ne12 - i12 * ne10 * ne11) / ne10;
        const int64_t i10 = i - i13 * ne10 * ne11 * ne12 - i12 * ne10 * ne11 - i11 * ne10;
        float * y = (float *) ((char *) dst->data + i10 * nb10 + i11 * nb11 + i12 * nb12 + i13 * nb13);

        to_float(x, y, qk);
    }
}

} // namespace

size_t nabla_cpu_dup_work_size(const struct nabla_tensor * dst, int nth) {
    const nabla_tensor * src0 = dst->src[0];
    // Only F16 and BF16 sources are ever widened into scratch rows. F32 rows are read in place,
    // and the other copy routines work without the buffer, so they ask for nothing.
    if (src0 == nullptr || (src0->type != NABLA_TYPE_F16 && src0->type != NABLA_TYPE_BF16)) {
        return 0;
    }
    if (!takes_from_float_path(src0->type, dst->type)) {
        return 0;
    }
    return (size_t) nth * (size_t) src0->ne[0] * sizeof(float);
}

void nabla_compute_forward_dup(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const nabla_tensor * src0 = dst->src[0];
    const nabla_type t0 = src0->type;
    const nabla_type td = dst->type;

    // Equal types are handled first, as they need no conversion. This also covers copies between
    // equal quantized types and between equal integer types, which the switch below does not
    // provide for.
    if (t0 == td) {
        dup_same_type(params, dst);
        return;
    }

    // Picks the conversion from the pair of types. Pairs with an element-wise converter go to
    // dup_convert, which accepts strided tensors on both sides; the default branches for the
    // float-like sources cover quantized nodes and have the stricter layout demands of
    // dup_via_from_float.
    switch (t0) {
        case NABLA_TYPE_F32:
            switch (td) {
                case NABLA_TYPE_F16:     dup_convert<float, nabla_fp16_t, conv_float<float, nabla_fp16_t>>(params, dst); return;
                case NABLA_TYPE_BF16:    dup_convert<float, nabla_bf16_t, conv_float<float, nabla_bf16_t>>(params, dst); return;
                case NABLA_TYPE_I32:     dup_convert<float, int32_t, conv_f32_i32>(params, dst); return;
                case NABLA_TYPE_F8_E4M3: dup_convert<float, uint8_t, conv_to_f8<float>>(params, dst); return;
                default:                 dup_via_from_float<float>(params, dst); return;
            }
        case NABLA_TYPE_F16:
            switch (td) {
                case NABLA_TYPE_F32:     dup_convert<nabla_fp16_t, float, conv_float<nabla_fp16_t, float>>(params, dst); return;
                case NABLA_TYPE_BF16:    dup_convert<nabla_fp16_t, nabla_bf16_t, conv_float<nabla_fp16_t, nabla_bf16_t>>(params, dst); return;
                case NABLA_TYPE_F8_E4M3: dup_convert<nabla_fp16_t, uint8_t, conv_to_f8<nabla_fp16_t>>(params, dst); return;
                default:                 dup_via_from_float<nabla_fp16_t>(params, dst); return;
            }
        case NABLA_TYPE_BF16:
            switch (td) {
                case NABLA_TYPE_F32:     dup_convert<nabla_bf16_t, float, conv_float<nabla_bf16_t, float>>(params, dst); return;
                case NABLA_TYPE_F16:     dup_convert<nabla_bf16_t, nabla_fp16_t, conv_float<nabla_bf16_t, nabla_fp16_t>>(params, dst); return;
                case NABLA_TYPE_F8_E4M3: dup_convert<nabla_bf16_t, uint8_t, conv_to_f8<nabla_bf16_t>>(params, dst); return;
                default:                 dup_via_from_float<nabla_bf16_t>(params, dst); return;
            }
        case NABLA_TYPE_I32:
            if (td == NABLA_TYPE_F32) {
                dup_convert<int32_t, float, conv_i32_f32>(params, dst);
                return;
            }
            NABLA_ABORT("not implemented");
        case NABLA_TYPE_F8_E4M3:
            switch (td) {
                case NABLA_TYPE_F32:  dup_convert<uint8_t, float, conv_from_f8<float>>(params, dst); return;
                case NABLA_TYPE_F16:  dup_convert<uint8_t, nabla_fp16_t, conv_from_f8<nabla_fp16_t>>(params, dst); return;
                case NABLA_TYPE_BF16: dup_convert<uint8_t, nabla_bf16_t, conv_from_f8<nabla_bf16_t>>(params, dst); return;
                default:              NABLA_ABORT("not implemented");
            }
        default:
            break;
    }

    // A quantized source can only be expanded to F32 here. Going to a different quantized type or
    // to a half-precision one takes two copies with an F32 tensor in between.
    if (nabla_is_quantized(t0) && td == NABLA_TYPE_F32) {
        dup_from_quantized(params, dst);
        return;
    }
    NABLA_ABORT("fatal error");
}

// The target of the copy is already described by the node's own data pointer and strides, so this
// is the same operation as a dup. A second source, if there is one, is consulted just for its
// geometry in the dequantizing path.
void nabla_compute_forward_cpy(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    nabla_compute_forward_dup(params, dst);
}
