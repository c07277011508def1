#pragma once
// What one thread of the broadcast kernels and of the repeat-back kernel does, given its launch
// position: the kernels (binbcast-*.cu) call these on device memory, tests on host memory.
#include "core/cuda-fastdiv.h"
#include "ops/convert/cuda-cpy-elem.h"

#include <stdint.h>

// The element functions, each of two floats: a the running result, b a second-operand element.
// The instance files are built with fast math, so on the device a / b is the approximate division.
namespace nabla_cuda_bcast {

enum class op_code {
    add,
    sub,
    mul,
    div,
    repeat
};

struct op_add {
    static constexpr op_code code = op_code::add;
    NABLA_HOST_DEVICE static float f(float a, float b) { return a + b; }
};
struct op_sub {
    static constexpr op_code code = op_code::sub;
    NABLA_HOST_DEVICE static float f(float a, float b) { return a - b; }
};
struct op_mul {
    static constexpr op_code code = op_code::mul;
    NABLA_HOST_DEVICE static float f(float a, float b) { return a * b; }
};
struct op_div {
    static constexpr op_code code = op_code::div;
    NABLA_HOST_DEVICE static float f(float a, float b) { return a / b; }
};
struct op_repeat {
    static constexpr op_code code = op_code::repeat;
    NABLA_HOST_DEVICE static float f(float a, float b) {
        (void) a;
        return b;
    }
};

// Loads into float and the rounded store back, by storage type.
// half through the hardware conversion, bfloat16 as its bits in the upper half of a float.
NABLA_HOST_DEVICE inline float load(float v) { return v; }
NABLA_HOST_DEVICE inline float load(half v) { return __half2float(v); }
NABLA_HOST_DEVICE inline float load(nv_bfloat16 v) { return __bfloat162float(v); }
template <typename T> NABLA_HOST_DEVICE inline T store(float v);
template <> NABLA_HOST_DEVICE inline float store<float>(float v) { return v; }
template <> NABLA_HOST_DEVICE inline half store<half>(float v) { return __float2half_rn(v); }
template <> NABLA_HOST_DEVICE inline nv_bfloat16 store<nv_bfloat16>(float v) { return __float2bfloat16_rn(v); }

}   // namespace nabla_cuda_bcast

// Shapes and element strides after the launcher's merge: the second operand's extents as
// fast-division triples, the destination's strides of dimensions 1 to 3 (dimension 0 is dense),
// the first and second operands' strides of all four.
struct nabla_cuda_bcast_strides {
    uint3 ne10, ne11, ne12, ne13;
    uint32_t s1, s2, s3;
    uint32_t s00, s01, s02, s03;
    uint32_t s10, s11, s12, s13;
};

// The n second-operand pointers of a launch (none for repeat, which reads src1 itself).
template <typename src1_t, int n> struct nabla_cuda_bcast_list { const src1_t * p[n > 0 ? n : 1]; };

// The row of (i1, i2, i3): element offsets of the first operand, the second operands and the
// destination, each a 64-bit sum (a row offset of a large tensor passes 32 bits).
struct nabla_cuda_bcast_row {
    uint64_t src0, src1, dst;
};

NABLA_HOST_DEVICE inline nabla_cuda_bcast_row nabla_cuda_bcast_row_of(uint32_t i1, uint32_t i2, uint32_t i3,
                                                                      const nabla_cuda_bcast_strides & s) {
    const uint32_t i11 = nabla_cuda_fastmodulo(i1, s.ne11);
    const uint32_t i12 = nabla_cuda_fastmodulo(i2, s.ne12);
    const uint32_t i13 = nabla_cuda_fastmodulo(i3, s.ne13);
    nabla_cuda_bcast_row r;
    r.src0 = (uint64_t) i3 * s.s03 + (uint64_t) i2 * s.s02 + (uint64_t) i1 * s.s01;
    r.src1 = (uint64_t) i13 * s.s13 + (uint64_t) i12 * s.s12 + (uint64_t) i11 * s.s11;
    r.dst = (uint64_t) i3 * s.s3 + (uint64_t) i2 * s.s2 + (uint64_t) i1 * s.s1;
    return r;
}

// One destination element: the first operand (0 without one), then each second operand in list
// order, kept in float and rounded once into the destination.
template <typename op, typename src0_t, typename src1_t, typename dst_t, int n>
NABLA_HOST_DEVICE inline void nabla_cuda_bcast_elem(uint32_t i0, const nabla_cuda_bcast_row & row,
                                                    const nabla_cuda_bcast_strides & s, const src0_t * src0,
                                                    const src1_t * src1, dst_t * dst,
                                                    const nabla_cuda_bcast_list<src1_t, n> & list) {
    const uint32_t i10 = nabla_cuda_fastmodulo(i0, s.ne10);
    const uint64_t o1 = row.src1 + (uint64_t) i10 * s.s10;
    float r = src0 ? nabla_cuda_bcast::load(src0[row.src0 + (uint64_t) i0 * s.s00]) : 0.0f;
    if constexpr (n == 0) {
        r = op::f(r, nabla_cuda_bcast::load(src1[o1]));
    } else {
        (void) src1;
        for (int k = 0; k < n; ++k) {
            r = op::f(r, nabla_cuda_bcast::load(list.p[k][o1]));
        }
    }
    dst[row.dst + i0] = nabla_cuda_bcast::store<dst_t>(r);
}

// A thread of the three-dimensional kernel at x index i0s (stepping by x_step along the row),
// row i1 and z index z, which enumerates (i2, i3) with i3 fastest.
template <typename op, typename src0_t, typename src1_t, typename dst_t, int n>
NABLA_HOST_DEVICE inline void nabla_cuda_bcast_thread(uint32_t i0s, uint32_t i1, uint32_t z, uint32_t x_step,
                                                      uint32_t ne0, uint32_t ne1, uint32_t ne2, const uint3 ne3,
                                                      const nabla_cuda_bcast_strides & s, const src0_t * src0,
                                                      const src1_t * src1, dst_t * dst,
                                                      const nabla_cuda_bcast_list<src1_t, n> & list) {
    const uint32_t i2 = nabla_cuda_fastdiv(z, ne3);
    const uint32_t i3 = z - i2 * ne3.z;
    if (i0s >= ne0 || i1 >= ne1 || i2 >= ne2 || i3 >= ne3.z) {
        return;
    }
    const nabla_cuda_bcast_row row = nabla_cuda_bcast_row_of(i1, i2, i3, s);
    for (uint32_t i0 = i0s; i0 < ne0; i0 += x_step) {
        nabla_cuda_bcast_elem<op, src0_t, src1_t, dst_t, n>(i0, row, s, src0, src1, dst, list);
    }
}

// The position of flat index i (dimension 0 fastest) through the triples of ne0, ne0 * ne1 and
// ne0 * ne1 * ne2.
struct nabla_cuda_bcast_index {
    uint32_t i0, i1, i2, i3;
};

NABLA_HOST_DEVICE inline nabla_cuda_bcast_index nabla_cuda_bcast_unravel(uint32_t i, const uint3 ne0, const uint3 ne01,
                                                                         const uint3 ne012) {
    nabla_cuda_bcast_index p;
    p.i3 = nabla_cuda_fastdiv(i, ne012);
    const uint32_t r = i - p.i3 * ne012.z;
    p.i2 = nabla_cuda_fastdiv(r, ne01);
    const uint32_t r1 = r - p.i2 * ne01.z;
    p.i1 = nabla_cuda_fastdiv(r1, ne0);
    p.i0 = r1 - p.i1 * ne0.z;
    return p;
}

// A thread of the flat kernel: one element at flat index i; those past the last do nothing.
template <typename op, typename src0_t, typename src1_t, typename dst_t, int n>
NABLA_HOST_DEVICE inline void nabla_cuda_bcast_unravel_thread(uint32_t i, const uint3 ne0, const uint3 ne1,
                                                              const uint3 ne2, uint32_t ne3, const uint3 ne012,
                                                              const uint3 ne01, const nabla_cuda_bcast_strides & s,
                                                              const src0_t * src0, const src1_t * src1, dst_t * dst,
                                                              const nabla_cuda_bcast_list<src1_t, n> & list) {
    const nabla_cuda_bcast_index p = nabla_cuda_bcast_unravel(i, ne0, ne01, ne012);
    if (p.i0 >= ne0.z || p.i1 >= ne1.z || p.i2 >= ne2.z || p.i3 >= ne3) {
        return;
    }
    const nabla_cuda_bcast_row row = nabla_cuda_bcast_row_of(p.i1, p.i2, p.i3, s);
    nabla_cuda_bcast_elem<op, src0_t, src1_t, dst_t, n>(p.i0, row, s, src0, src1, dst, list);
}

// Sizes and element strides of a repeat-back: the source (ne00..ne03, s00..s03) and the
// contiguous destination (ne0..ne3).
struct nabla_cuda_repeat_back_args {
    int64_t ne00, ne01, ne02, ne03;
    uint64_t s00, s01, s02, s03;
    int64_t ne0, ne1, ne2, ne3;
};

// The thread at (t0, t1, z): the float sum of every source element that repeating the destination
// would fill from element (t0, t1, z mod ne2, z / ne2), in the order i3, i2, i1, i0.
NABLA_HOST_DEVICE inline void nabla_cuda_repeat_back_thread(int64_t t0, int64_t t1, int64_t z, const float * src,
                                                            float * dst, const nabla_cuda_repeat_back_args & a) {
    const int64_t t3 = z / a.ne2;
    const int64_t t2 = z % a.ne2;
    if (t0 >= a.ne0) {
        return;
    }
    float sum = 0.0f;
    for (int64_t i3 = t3; i3 < a.ne03; i3 += a.ne3) {
        for (int64_t i2 = t2; i2 < a.ne02; i2 += a.ne2) {
            for (int64_t i1 = t1; i1 < a.ne01; i1 += a.ne1) {
                for (int64_t i0 = t0; i0 < a.ne00; i0 += a.ne0) {
                    const float * v = src + i3 * a.s03 + i2 * a.s02 + i1 * a.s01 + i0 * a.s00;
#if defined(__CUDA_ARCH__)
                    sum += __ldg(v);
#else
                    sum += *v;
#endif
                }
            }
        }
    }
    dst[((t3 * a.ne2 + t2) * a.ne1 + t1) * a.ne0 + t0] = sum;
}
