// Element-wise ADD, SUB, MUL and DIV with src[1] broadcast over src[0]. One row loop, generic over
// the operation and the three element types; each result is one single-precision operation on
// the widened operands, rounded to the node's type.
#include "binary-ops.h"

#include "elem-io.h"

#include <immintrin.h>
#include <algorithm>

namespace {

using nabla_elem::io;

// Turns an element-wise node into one of many compiled row loops. The public functions fix the
// operation, binary_op matches the three runtime types to an instantiation, and binary_op_rows
// takes this thread's share from ith and nth and computes it, with io widening the inputs and
// narrowing the result. Each operation has a scalar f and an eight-lane vec that must agree,
// because an element may go through either one depending on where its thread's range begins and
// ends.
struct op_add {
    static float f(float a, float b) { return a + b; }
    static __m256 vec(__m256 a, __m256 b) { return _mm256_add_ps(a, b); }
};
// Operand order matters here and in op_div: a comes from src0 and b from the repeated src1.
struct op_sub {
    static float f(float a, float b) { return a - b; }
    static __m256 vec(__m256 a, __m256 b) { return _mm256_sub_ps(a, b); }
};
struct op_mul {
    static float f(float a, float b) { return a * b; }
    static __m256 vec(__m256 a, __m256 b) { return _mm256_mul_ps(a, b); }
};
// A zero divisor is not checked; IEEE rules give an infinity or a NaN.
struct op_div {
    static float f(float a, float b) { return a / b; }
    static __m256 vec(__m256 a, __m256 b) { return _mm256_div_ps(a, b); }
};

// The template types must be the tensors' real types. The asserts below compare element sizes
// only, and f16 and bf16 are both two bytes wide, so the choice made in binary_op is what keeps
// them apart.
template <typename Op, typename src0_t, typename src1_t, typename dst_t>
void binary_op_rows(const nabla_compute_params * params, nabla_tensor * dst) {
    const nabla_tensor * src0 = dst->src[0];
    const nabla_tensor * src1 = dst->src[1];

    // The wrap-around indexing and the ne00 / ne10 repeat count below cover a row exactly only
    // when src1's extents divide those of src0.
    NABLA_ASSERT(nabla_can_repeat(src1, src0) && nabla_are_same_shape(src0, dst));

    const size_t nb0 = dst->nb[0];
    const size_t nb00 = src0->nb[0];
    // Rows of dst and src0 are indexed as plain arrays, so their elements must be adjacent; src1
    // may have gaps, which the last branch handles through nb10.
    NABLA_ASSERT(nb0 == sizeof(dst_t));
    NABLA_ASSERT(nb00 == sizeof(src0_t));

    const int64_t ne00 = src0->ne[0];
    const int64_t ne01 = src0->ne[1];
    const int64_t ne02 = src0->ne[2];
    const int64_t ne10 = src1->ne[0];
    const int64_t ne11 = src1->ne[1];
    const int64_t ne12 = src1->ne[2];
    const int64_t ne13 = src1->ne[3];
    const size_t nb10 = src1->nb[0];

    const int64_t nr = nabla_nrows(src0);
    const bool contiguous_src1 = nabla_is_contiguous_rows(src1);

    // a row repeating a shorter src1 row keeps whole rows; otherwise every element is on its
    // own and a single row is shared by the team
    const bool by_element = !contiguous_src1 || ne10 == 1 || ne10 == ne00;
    const nabla_cpu_elem_range w =
        by_element ? nabla_cpu_split_elems(nr, ne00, params->ith, params->nth) : nabla_cpu_elem_range{0, 0, 0, ne00};
    int64_t ir0 = w.ir0, ir1 = w.ir1;
    // The repeating branch ignores ic0 and ic1 and writes complete rows, so here the work is
    // divided by rows alone.
    if (!by_element) {
        nabla_cpu_row_block(nr, params->ith, params->nth, &ir0, &ir1);
    }
    const int64_t ic0 = w.ic0, ic1 = w.ic1;

    for (int64_t ir = ir0; ir < ir1; ++ir) {
        // Splits the flat row number into three indices: with ne01 = 3 and ne02 = 2, row 10 gives
        // i03 = 1, i02 = 1 and i01 = 1.
        const int64_t i03 = ir / (ne02 * ne01);
        const int64_t i02 = (ir - i03 * ne02 * ne01) / ne01;
        const int64_t i01 = ir - i03 * ne02 * ne01 - i02 * ne01;

        // An extent of 1 in src1 maps to index 0 for the whole dimension; with ne11 = 2, row i01 =
        // 3 reads src1 row 1.
        const int64_t i13 = i03 % ne13;
        const int64_t i12 = i02 % ne12;
        const int64_t i11 = i01 % ne11;

        dst_t * d = (dst_t *) ((char *) dst->data + i03 * dst->nb[3] + i02 * dst->nb[2] + i01 * dst->nb[1]);
        const src0_t * s0 =
            (const src0_t *) ((const char *) src0->data + i03 * src0->nb[3] + i02 * src0->nb[2] + i01 * src0->nb[1]);
        const char * s1 = (const char *) src1->data + i13 * src1->nb[3] + i12 * src1->nb[2] + i11 * src1->nb[1];

        if (contiguous_src1) {
            const src1_t * b = (const src1_t *) s1;
            if (ne10 == 1) {
                // one value for the whole row
                const float bv = io<src1_t>::load(b);
                const __m256 b8 = _mm256_set1_ps(bv);
                int64_t i = ic0;
                // From ic0 = 3 to ic1 = 21 the vector steps start at 3 and 11, and the scalar loop
                // finishes 19 and 20. Full vectors stop short of ic1 because a wider store would
                // overwrite elements outside this thread's range.
                for (; i + 8 <= ic1; i += 8) {
                    io<dst_t>::store8(d + i, Op::vec(io<src0_t>::load8(s0 + i), b8));
                }
                for (; i < ic1; ++i) {
                    io<dst_t>::store(d + i, Op::f(io<src0_t>::load(s0 + i), bv));
                }
            } else if (ne10 == ne00) {
                int64_t k = ic0;
                for (; k + 8 <= ic1; k += 8) {
                    io<dst_t>::store8(d + k, Op::vec(io<src0_t>::load8(s0 + k), io<src1_t>::load8(b + k)));
                }
                for (; k < ic1; ++k) {
                    io<dst_t>::store(d + k, Op::f(io<src0_t>::load(s0 + k), io<src1_t>::load(b + k)));
                }
            } else {
                // With ne00 = 30 and ne10 = 10 there are three repeats, each of one vector step
                // and two scalar ones. The index restarts with each repeat because b must return
                // to the start of its row.
                const int64_t nr0 = ne00 / ne10;
                for (int64_t r = 0; r < nr0; ++r) {
                    dst_t * dr_ = d + r * ne10;
                    const src0_t * ar = s0 + r * ne10;
                    int64_t k = 0;
                    for (; k + 8 <= ne10; k += 8) {
                        io<dst_t>::store8(dr_ + k, Op::vec(io<src0_t>::load8(ar + k), io<src1_t>::load8(b + k)));
                    }
                    for (; k < ne10; ++k) {
                        io<dst_t>::store(dr_ + k, Op::f(io<src0_t>::load(ar + k), io<src1_t>::load(b + k)));
                    }
                }
            }
        } else {
            // Neighbouring src1 values may not be adjacent in memory, so they are fetched singly
            // by byte offset. The modulo also covers ne10 equal to 1 or ne00: for ne10 = 4, i0 = 6
            // reads element 2.
            for (int64_t i0 = ic0; i0 < ic1; ++i0) {
                const int64_t i10 = i0 % ne10;
                const src1_t * b = (const src1_t *) (s1 + i10 * nb10);
                io<dst_t>::store(d + i0, Op::f(io<src0_t>::load(s0 + i0), io<src1_t>::load(b)));
            }
        }
    }
}

// Each accepted combination returns from its own branch, so a new one needs both a test and an
// instantiation here.
template <typename Op> void binary_op(const nabla_compute_params * params, nabla_tensor * dst) {
    const nabla_type t0 = dst->src[0]->type;
    const nabla_type t1 = dst->src[1]->type;
    const nabla_type td = dst->type;

    if (t0 == NABLA_TYPE_F32) {
        if (t1 == NABLA_TYPE_F32 && td == NABLA_TYPE_F32) {
            binary_op_rows<Op, float, float, float>(params, dst);
            return;
        }
    } else if (t0 == NABLA_TYPE_F16) {
        if (t1 == NABLA_TYPE_F16 && td == NABLA_TYPE_F16) {
            binary_op_rows<Op, nabla_fp16_t, nabla_fp16_t, nabla_fp16_t>(params, dst);
            return;
        }
        if (t1 == NABLA_TYPE_F32 && td == NABLA_TYPE_F16) {
            binary_op_rows<Op, nabla_fp16_t, float, nabla_fp16_t>(params, dst);
            return;
        }
        if (t1 == NABLA_TYPE_F32 && td == NABLA_TYPE_F32) {
            binary_op_rows<Op, nabla_fp16_t, float, float>(params, dst);
            return;
        }
    } else if (t0 == NABLA_TYPE_BF16) {
        if (t1 == NABLA_TYPE_BF16 && td == NABLA_TYPE_BF16) {
            binary_op_rows<Op, nabla_bf16_t, nabla_bf16_t, nabla_bf16_t>(params, dst);
            return;
        }
        if (t1 == NABLA_TYPE_F32 && td == NABLA_TYPE_BF16) {
            binary_op_rows<Op, nabla_bf16_t, float, nabla_bf16_t>(params, dst);
            return;
        }
        if (t1 == NABLA_TYPE_F32 && td == NABLA_TYPE_F32) {
            binary_op_rows<Op, nabla_bf16_t, float, float>(params, dst);
            return;
        }
    }
    // Reached when no branch matched, for example an f32 src0 with an f16 src1.
    NABLA_ABORT("%s: unsupported types: dst: %s, src0: %s, src1: %s\n", "binary_op", nabla_type_name(td),
                nabla_type_name(t0), nabla_type_name(t1));
}

}   // namespace

// This and the three functions below differ only in the operation, so a change to the row loop
// affects all four.
void nabla_binary_add(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    binary_op<op_add>(params, dst);
}

void nabla_compute_forward_sub(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    binary_op<op_sub>(params, dst);
}

void nabla_compute_forward_mul(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    binary_op<op_mul>(params, dst);
}

void nabla_compute_forward_div(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    binary_op<op_div>(params, dst);
}
