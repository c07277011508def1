#pragma once
// What one thread of each conversion kernel does, as a function of its position in the launch,
// so that the host can run every thread of a launch and check what is written where. The
// kernels (convert-*.cu) call these with their built-in position and an `out` that converts to
// the destination type and stores.
#include "core/cuda-fastdiv.h"
#include "cuda-block-decode.h"

#include <vector_types.h>

#include <stdint.h>

// A thread's place in its launch: block index, thread index, grid and block extents.
struct nabla_cuda_pos {
    uint3 block;
    uint3 thread;
    uint3 grid;
    uint3 dim;
};

// Grid extents a launcher computes on the host.
struct nabla_cuda_grid {
    uint32_t x, y, z;
};

#if defined(__CUDACC__)
__device__ inline nabla_cuda_pos nabla_cuda_pos_here() { return {blockIdx, threadIdx, gridDim, blockDim}; }
#endif

// Destination index of value (i00, i01, i02, i03) of a strided source: always written dense.
NABLA_HOST_DEVICE inline int64_t nabla_cuda_dense_index(int64_t i00, int64_t i01, int64_t i0203, int64_t ne00,
                                                        int64_t ne01) {
    return (i0203 * ne01 + i01) * ne00 + i00;
}

// Strided plain conversion: one value per thread, rows and the combined dimensions 2 and 3 walked
// with grid-stride loops (grid y and z are capped at 65535).
template <int src_type, typename Out>
NABLA_HOST_DEVICE inline void nabla_cuda_convert_strided_thread(const nabla_cuda_pos & pos, const void * x,
                                                                int64_t ne00, int64_t ne01, int64_t ne0203,
                                                                uint3 ne02_fd, int64_t s01, int64_t s02, int64_t s03,
                                                                Out && out) {
    const int64_t i00 = (int64_t) pos.block.x * pos.dim.x + pos.thread.x;
    if (i00 >= ne00) {
        return;
    }
    for (int64_t i01 = pos.block.y; i01 < ne01; i01 += pos.grid.y) {
        for (int64_t i0203 = pos.block.z; i0203 < ne0203; i0203 += pos.grid.z) {
            const uint32_t i03 = nabla_cuda_fastdiv((uint32_t) i0203, ne02_fd);
            const uint32_t i02 = (uint32_t) i0203 - i03 * ne02_fd.z;
            const int64_t src = (int64_t) i03 * s03 + (int64_t) i02 * s02 + i01 * s01 + i00;
            out(nabla_cuda_dense_index(i00, i01, i0203, ne00, ne01), nabla_cuda_plain<src_type>::load(x, src));
        }
    }
}

// Strided generic dequantizer: two values per thread from the pair decoder of the type; strides
// count whole blocks.
template <int type, typename Out>
NABLA_HOST_DEVICE inline void nabla_cuda_dequantize_strided_thread(const nabla_cuda_pos & pos, const void * x,
                                                                   int64_t ne00, int64_t ne01, int64_t ne0203,
                                                                   uint3 ne02_fd, int64_t s01, int64_t s02, int64_t s03,
                                                                   Out && out) {
    using dec = nabla_cuda_pair_decoder<type>;
    const int64_t i00 = 2 * ((int64_t) pos.block.x * pos.dim.x + pos.thread.x);
    if (i00 >= ne00) {
        return;
    }
    const int64_t iybs = i00 - i00 % dec::qk;
    const int p = (int) (i00 % dec::qk) / dec::qr;
    const int64_t y_offset = dec::qr == 1 ? 1 : dec::qk / 2;
    for (int64_t i01 = pos.block.y; i01 < ne01; i01 += pos.grid.y) {
        for (int64_t i0203 = pos.block.z; i0203 < ne0203; i0203 += pos.grid.z) {
            const uint32_t i03 = nabla_cuda_fastdiv((uint32_t) i0203, ne02_fd);
            const uint32_t i02 = (uint32_t) i0203 - i03 * ne02_fd.z;
            const int64_t ib = (int64_t) i03 * s03 + (int64_t) i02 * s02 + i01 * s01 + i00 / dec::qk;
            float w0, w1;
            dec::decode(x, ib, p, w0, w1);
            const int64_t base = nabla_cuda_dense_index(iybs + p, i01, i0203, ne00, ne01);
            out(base, w0);
            out(base + y_offset, w1);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// q8_0 to f16 through shared memory: a CUDA block of 32 threads covers 2048 values (64 q8_0
// blocks, 2176 bytes). Staging copies the block's bytes as 4-byte words; the checked form (k not
// a multiple of 2048) stops at the end of the source and copies a last partial word byte by byte,
// so it never reads past the data.
// ---------------------------------------------------------------------------------------------

#define NABLA_CUDA_Q8_0_F16_VALUES 2048
#define NABLA_CUDA_Q8_0_F16_BYTES  (NABLA_CUDA_Q8_0_F16_VALUES / QK8_0 * (int) sizeof(block_q8_0))

template <bool checked>
NABLA_HOST_DEVICE inline void nabla_cuda_q8_0_f16_stage(const nabla_cuda_pos & pos, const uint8_t * x, int64_t k,
                                                        uint8_t * vals) {
    const int64_t base = (int64_t) pos.block.x * NABLA_CUDA_Q8_0_F16_BYTES;
    const int64_t end = k / QK8_0 * (int64_t) sizeof(block_q8_0);
    for (int w = pos.thread.x; w < NABLA_CUDA_Q8_0_F16_BYTES / 4; w += 32) {
        const int64_t off = base + 4 * (int64_t) w;
        if (checked && off + 4 > end) {
            for (int64_t b = off; b < end; ++b) {
                vals[4 * w + (b - off)] = x[b];
            }
            break;
        }
#if defined(__CUDA_ARCH__)
        ((uint32_t *) vals)[w] = __ldg((const unsigned int *) (x + off));
#else
        memcpy(vals + 4 * w, x + off, 4);
#endif
    }
}

// Thread t writes the pairs 64 m + 2 t (m = 0..31) of the CUDA block's span: out2(index, w0, w1).
template <bool checked, typename Out2>
NABLA_HOST_DEVICE inline void nabla_cuda_q8_0_f16_compute(const nabla_cuda_pos & pos, const uint8_t * vals, int64_t k,
                                                          Out2 && out2) {
    const int64_t span = (int64_t) pos.block.x * NABLA_CUDA_Q8_0_F16_VALUES;
    for (int m = 0; m < 32; ++m) {
        const int v = 64 * m + 2 * (int) pos.thread.x;
        if (checked && span + v >= k) {
            break;
        }
        const int b = v / QK8_0;
        const uint8_t * blk = vals + (int) sizeof(block_q8_0) * b;
        const float d = nabla_cuda_h2f((uint16_t) (blk[0] | blk[1] << 8));
        const int8_t q0 = (int8_t) blk[2 + v % QK8_0];
        const int8_t q1 = (int8_t) blk[3 + v % QK8_0];
        // d * q is exact in f32 (11 by 8 significant bits): one rounding to f16 at the store
        out2(span + v, nabla_cuda_mul((float) q0, d), nabla_cuda_mul((float) q1, d));
    }
}
