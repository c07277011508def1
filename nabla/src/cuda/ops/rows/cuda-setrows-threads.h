#pragma once
// What one thread of each row-scatter kernel does, as a function of its index: the kernels
// (setrows-*.cu) call these on device memory, tests run every thread on host memory.
//
// Source row (i01, i02, i03) goes to destination row r of slice (i02, i03), where r is the index at
// (i01, i02 mod ne11, i03 mod ne12): the indices broadcast over dimensions 2 and 3.
#include "core/cuda-fastdiv.h"
#include "ops/convert/cuda-cpy-elem.h"

#include <stdint.h>

// Strides in elements of their own tensor (s1..s3 of a block destination in bytes); n counts
// elements (blocks for a block destination); the triples divide by ne00, ne01, ne02, ne11, ne12.
struct nabla_cuda_set_rows_args {
    const char * src0;
    const char * src1;
    char * dst;
    int64_t n;
    int64_t s01, s02, s03;
    int64_t s10, s11, s12;
    int64_t s1, s2, s3;
    uint3 ne00_fd, ne01_fd, ne02_fd, ne11_fd, ne12_fd;
};

template <int I> using nabla_cuda_index_t = typename std::conditional<I == NABLA_TYPE_I64, int64_t, int32_t>::type;

// Position of flat element j of the source, and the destination row its index names.
struct nabla_cuda_set_rows_at {
    uint32_t i00, i01, i02, i03;
    int64_t r;
};

template <int I>
NABLA_HOST_DEVICE inline nabla_cuda_set_rows_at nabla_cuda_set_rows_locate(uint32_t j,
                                                                           const nabla_cuda_set_rows_args & a) {
    nabla_cuda_set_rows_at at;
    uint32_t t = nabla_cuda_fastdiv(j, a.ne00_fd);
    at.i00 = j - t * a.ne00_fd.z;
    const uint32_t t1 = nabla_cuda_fastdiv(t, a.ne01_fd);
    at.i01 = t - t1 * a.ne01_fd.z;
    at.i03 = nabla_cuda_fastdiv(t1, a.ne02_fd);
    at.i02 = t1 - at.i03 * a.ne02_fd.z;
    const uint32_t i11 = nabla_cuda_fastmodulo(at.i02, a.ne11_fd);
    const uint32_t i12 = nabla_cuda_fastmodulo(at.i03, a.ne12_fd);
    const nabla_cuda_index_t<I> * idx = (const nabla_cuda_index_t<I> *) a.src1;
    at.r = (int64_t) idx[(int64_t) at.i01 * a.s10 + (int64_t) i11 * a.s11 + (int64_t) i12 * a.s12];
    return at;
}

// element kernel: source element i, converted, into its destination row
template <int S, int I, int D>
NABLA_HOST_DEVICE inline void nabla_cuda_set_rows_thread(int64_t i, const nabla_cuda_set_rows_args & a) {
    using src_t = typename nabla_cuda_elem<S>::storage;
    using dst_t = typename nabla_cuda_elem<D>::storage;
    if (i >= a.n) {
        return;
    }
    const nabla_cuda_set_rows_at at = nabla_cuda_set_rows_locate<I>((uint32_t) i, a);
    const src_t v = ((const src_t *) a.src0)[at.i00 + at.i01 * a.s01 + at.i02 * a.s02 + at.i03 * a.s03];
    ((dst_t *) a.dst)[at.i00 + at.r * a.s1 + at.i02 * a.s2 + at.i03 * a.s3] = nabla_cuda_cpy_convert<S, D>(v);
}

// block kernel: destination block i, quantized from 32 consecutive source values
template <int S, int I, int D>
NABLA_HOST_DEVICE inline void nabla_cuda_set_rows_quant_thread(int64_t i, const nabla_cuda_set_rows_args & a) {
    using src_t = typename nabla_cuda_elem<S>::storage;
    using block = typename nabla_cuda_cpy_block<D>::record;
    if (i >= a.n) {
        return;
    }
    const nabla_cuda_set_rows_at at = nabla_cuda_set_rows_locate<I>(32u * (uint32_t) i, a);
    const src_t * x = (const src_t *) a.src0 + (at.i00 + at.i01 * a.s01 + at.i02 * a.s02 + at.i03 * a.s03);
    float v[32];
    for (int j = 0; j < 32; ++j) {
        v[j] = nabla_cuda_elem_to_f32<S>(x[j]);
    }
    block * y = (block *) a.dst + (at.r * a.s1 + at.i02 * a.s2 + at.i03 * a.s3) / (int64_t) sizeof(block) + at.i00 / 32;
    nabla_cuda_cpy_block<D>::from_f32(v, y);
}
