#pragma once
// What one thread of each copy kernel does, as a function of its index, on raw byte addresses:
// the kernels (cpy-*.cu) call these on device memory, tests on host memory.
#include "cuda-convert-threads.h"
#include "cuda-cpy-elem.h"

#include <stdint.h>

// Extents and byte strides of a copy: source ne00..ne02 and nb00..nb03, destination ne10..ne12
// and nb10..nb13, ne elements. The tile kernel reads its folded extents A, B, M from ne00..ne02.
struct nabla_cuda_cpy_args {
    int64_t ne;
    int64_t ne00, ne01, ne02;
    int64_t nb00, nb01, nb02, nb03;
    int64_t ne10, ne11, ne12;
    int64_t nb10, nb11, nb12, nb13;
};

// Byte offset of logical element i (dimension 0 fastest) of a tensor of extents e0..e2 and
// strides b0..b3; when block > 1 dimension 0 is counted in blocks of that many values.
NABLA_HOST_DEVICE inline int64_t nabla_cuda_cpy_offset(int64_t i, int64_t e0, int64_t e1, int64_t e2, int64_t b0,
                                                       int64_t b1, int64_t b2, int64_t b3, int64_t block) {
    const int64_t i3 = i / (e0 * e1 * e2);
    i -= i3 * e0 * e1 * e2;
    const int64_t i2 = i / (e0 * e1);
    i -= i2 * e0 * e1;
    const int64_t i1 = i / e0;
    const int64_t i0 = i - i1 * e0;
    return i0 / block * b0 + i1 * b1 + i2 * b2 + i3 * b3;
}

NABLA_HOST_DEVICE inline int64_t nabla_cuda_cpy_src_offset(int64_t i, const nabla_cuda_cpy_args & a,
                                                           int64_t block = 1) {
    return nabla_cuda_cpy_offset(i, a.ne00, a.ne01, a.ne02, a.nb00, a.nb01, a.nb02, a.nb03, block);
}

NABLA_HOST_DEVICE inline int64_t nabla_cuda_cpy_dst_offset(int64_t i, const nabla_cuda_cpy_args & a,
                                                           int64_t block = 1) {
    return nabla_cuda_cpy_offset(i, a.ne10, a.ne11, a.ne12, a.nb10, a.nb11, a.nb12, a.nb13, block);
}

// element kernel: element i of the source to element i of the destination, any layouts
template <int src_type, int dst_type>
NABLA_HOST_DEVICE inline void nabla_cuda_cpy_scalar_thread(int64_t i, const char * src, char * dst,
                                                           const nabla_cuda_cpy_args & a) {
    using src_t = typename nabla_cuda_elem<src_type>::storage;
    using dst_t = typename nabla_cuda_elem<dst_type>::storage;
    if (i >= a.ne) {
        return;
    }
    const src_t v = *(const src_t *) (src + nabla_cuda_cpy_src_offset(i, a));
    *(dst_t *) (dst + nabla_cuda_cpy_dst_offset(i, a)) = nabla_cuda_cpy_convert<src_type, dst_type>(v);
}

// element kernel of two contiguous tensors
template <int src_type, int dst_type>
NABLA_HOST_DEVICE inline void nabla_cuda_cpy_contiguous_thread(int64_t i, const char * src, char * dst, int64_t ne) {
    using src_t = typename nabla_cuda_elem<src_type>::storage;
    using dst_t = typename nabla_cuda_elem<dst_type>::storage;
    if (i < ne) {
        ((dst_t *) dst)[i] = nabla_cuda_cpy_convert<src_type, dst_type>(((const src_t *) src)[i]);
    }
}

// quantizing copy: thread t quantizes the 32 values from element 32 t (read as 32 consecutive
// floats: the planner admits only sources whose blocks are dense runs)
template <int type>
NABLA_HOST_DEVICE inline void nabla_cuda_cpy_f32_q_thread(int64_t t, const char * src, char * dst,
                                                          const nabla_cuda_cpy_args & a) {
    const int64_t i = 32 * t;
    if (i >= a.ne) {
        return;
    }
    nabla_cuda_cpy_block<type>::from_f32((const float *) (src + nabla_cuda_cpy_src_offset(i, a)),
                                         dst + nabla_cuda_cpy_dst_offset(i, a, 32));
}

// dequantizing copy: thread t decodes the block of element 32 t into 32 consecutive floats
template <int type>
NABLA_HOST_DEVICE inline void nabla_cuda_cpy_q_f32_thread(int64_t t, const char * src, char * dst,
                                                          const nabla_cuda_cpy_args & a) {
    const int64_t i = 32 * t;
    if (i >= a.ne) {
        return;
    }
    nabla_cuda_dequantize_block_32<type>(src + nabla_cuda_cpy_src_offset(i, a, 32),
                                         (float *) (dst + nabla_cuda_cpy_dst_offset(i, a)));
}

// ---------------------------------------------------------------------------------------------
// transposed tile kernel: M dense matrices of A rows by B columns (column index fastest) written
// with the row index fastest. A block of 32 x 8 threads moves the 32 x 32 tile (bx, by) of up to 8
// matrices; each thread reads and writes 4 elements per matrix, with a barrier between.
// ---------------------------------------------------------------------------------------------

#define NABLA_CUDA_TILE          32
#define NABLA_CUDA_TILE_ROWS     8
#define NABLA_CUDA_TILE_MATRICES 8

template <typename T> struct nabla_cuda_tile {
    T v[NABLA_CUDA_TILE][NABLA_CUDA_TILE + 1];   // one padding slot per row against bank conflicts
};

template <typename T>
NABLA_HOST_DEVICE inline void nabla_cuda_tile_read(const nabla_cuda_pos & pos, int64_t k, const T * src,
                                                   const nabla_cuda_cpy_args & a, nabla_cuda_tile<T> & tile) {
    const int64_t A = a.ne00, B = a.ne01;
    const int64_t b = (int64_t) NABLA_CUDA_TILE * pos.block.x + pos.thread.x;
    for (int r = 0; r < NABLA_CUDA_TILE / NABLA_CUDA_TILE_ROWS; ++r) {
        const int row = pos.thread.y + NABLA_CUDA_TILE_ROWS * r;
        const int64_t ai = (int64_t) NABLA_CUDA_TILE * pos.block.y + row;
        if (ai < A && b < B) {
            tile.v[row][pos.thread.x] = src[k * A * B + ai * B + b];
        }
    }
}

template <typename T>
NABLA_HOST_DEVICE inline void nabla_cuda_tile_write(const nabla_cuda_pos & pos, int64_t k, T * dst,
                                                    const nabla_cuda_cpy_args & a, const nabla_cuda_tile<T> & tile) {
    const int64_t A = a.ne00, B = a.ne01;
    const int64_t ai = (int64_t) NABLA_CUDA_TILE * pos.block.y + pos.thread.x;
    for (int r = 0; r < NABLA_CUDA_TILE / NABLA_CUDA_TILE_ROWS; ++r) {
        const int col = pos.thread.y + NABLA_CUDA_TILE_ROWS * r;
        const int64_t b = (int64_t) NABLA_CUDA_TILE * pos.block.x + col;
        if (ai < A && b < B) {
            dst[k * A * B + b * A + ai] = tile.v[pos.thread.x][col];
        }
    }
}
