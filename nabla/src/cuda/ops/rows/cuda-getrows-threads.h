#pragma once
// What one thread of each row-gather kernel does, as a function of its place in the launch: the
// kernels (getrows-*.cu) call these on device memory, tests run every thread on host memory.
//
// Destination row (i10, i11, i12) receives the table row named by index (i10, i11, i12) of matrix
// (i11, i12) of the table, decoded and converted to the destination type.
#include "ops/convert/cuda-convert-threads.h"
#include "ops/convert/cuda-cpy-elem.h"

#include <stdint.h>
#include <string.h>

// The arguments of every gather kernel. row is the row length in the kernel's units (elements,
// 16-byte vectors or groups of N); s1..s3 are destination strides in destination units, s10..s12
// index strides in indices, nb01..nb03 table strides in bytes. The flat kernel also uses n (all
// units), u_fd (units per row) and ne10_fd.
struct nabla_cuda_get_rows_args {
    const char * src0;
    const int32_t * src1;
    char * dst;
    int64_t row;
    int64_t ne11;
    uint3 ne12_fd;
    int64_t s1, s2, s3;
    int64_t nb01, nb02, nb03;
    int64_t s10, s11, s12;
    uint32_t n;
    uint3 u_fd;
    uint3 ne10_fd;
};

// mxfp8: an E8M0 scale times 32 E4M3 values; neighbours k and k + 1 per pair
template <> struct nabla_cuda_pair_decoder<NABLA_TYPE_MXFP8> {
    static constexpr int qk = QK_MXFP8, qr = 1;
    NABLA_HOST_DEVICE static void decode(const void * vx, int64_t ib, int p, float & w0, float & w1) {
        const block_mxfp8 * x = (const block_mxfp8 *) vx + ib;
        const float d = nabla_e8m0_to_fp32(x->e);
        w0 = nabla_cuda_mul(nabla_fp8_e4m3_to_fp32(x->qs[p]), d);
        w1 = nabla_cuda_mul(nabla_fp8_e4m3_to_fp32(x->qs[p + 1]), d);
    }
};

// 16 bytes, one load and one store on the device
struct alignas(16) nabla_cuda_vec16 {
    uint32_t w[4];
};

template <typename T> NABLA_HOST_DEVICE inline T nabla_cuda_ro_load(const T * p) {
#if defined(__CUDA_ARCH__)
    return __ldg(p);
#else
    return *p;
#endif
}

// Table row and destination row (in destination units) of batch z for index position i10.
struct nabla_cuda_get_rows_at {
    const char * src_row;
    int64_t dst_row;
};

NABLA_HOST_DEVICE inline nabla_cuda_get_rows_at nabla_cuda_get_rows_locate(const nabla_cuda_get_rows_args & a,
                                                                           int64_t i10, int64_t z) {
    const uint32_t i11 = nabla_cuda_fastdiv((uint32_t) z, a.ne12_fd);
    const uint32_t i12 = (uint32_t) z - i11 * a.ne12_fd.z;
    const int64_t r = nabla_cuda_ro_load(a.src1 + i10 * a.s10 + (int64_t) i11 * a.s11 + (int64_t) i12 * a.s12);
    return {a.src0 + r * a.nb01 + (int64_t) i11 * a.nb02 + (int64_t) i12 * a.nb03,
            i10 * a.s1 + (int64_t) i11 * a.s2 + (int64_t) i12 * a.s3};
}

NABLA_HOST_DEVICE inline int64_t nabla_cuda_get_rows_batches(const nabla_cuda_get_rows_args & a) {
    return a.ne11 * (int64_t) a.ne12_fd.z;
}

// element kernel: converted element c, columns over grid y
template <int S, int D>
NABLA_HOST_DEVICE inline void nabla_cuda_get_rows_element_thread(const nabla_cuda_pos & pos,
                                                                 const nabla_cuda_get_rows_args & a) {
    using src_t = typename nabla_cuda_elem<S>::storage;
    using dst_t = typename nabla_cuda_elem<D>::storage;
    for (int64_t z = pos.block.z; z < nabla_cuda_get_rows_batches(a); z += pos.grid.z) {
        const nabla_cuda_get_rows_at at = nabla_cuda_get_rows_locate(a, pos.block.x, z);
        const src_t * x = (const src_t *) at.src_row;
        dst_t * y = (dst_t *) a.dst + at.dst_row;
        for (int64_t c = (int64_t) pos.block.y * pos.dim.x + pos.thread.x; c < a.row;
             c += (int64_t) pos.grid.y * pos.dim.x) {
            y[c] = nabla_cuda_cpy_convert<S, D>(nabla_cuda_ro_load(x + c));
        }
    }
}

// same-type vector kernel: 16-byte vector c of the row
NABLA_HOST_DEVICE inline void nabla_cuda_get_rows_vec_thread(const nabla_cuda_pos & pos,
                                                             const nabla_cuda_get_rows_args & a, int dst_size) {
    for (int64_t z = pos.block.z; z < nabla_cuda_get_rows_batches(a); z += pos.grid.z) {
        const nabla_cuda_get_rows_at at = nabla_cuda_get_rows_locate(a, pos.block.x, z);
        const nabla_cuda_vec16 * x = (const nabla_cuda_vec16 *) at.src_row;
        nabla_cuda_vec16 * y = (nabla_cuda_vec16 *) (a.dst + at.dst_row * dst_size);
        for (int64_t c = (int64_t) pos.block.y * pos.dim.x + pos.thread.x; c < a.row;
             c += (int64_t) pos.grid.y * pos.dim.x) {
            y[c] = x[c];
        }
    }
}

// converting vector kernel: group c of N elements, one vector load and one vector store
template <int S, int D, int N>
NABLA_HOST_DEVICE inline void nabla_cuda_get_rows_convert_vec_thread(const nabla_cuda_pos & pos,
                                                                     const nabla_cuda_get_rows_args & a) {
    using src_t = typename nabla_cuda_elem<S>::storage;
    using dst_t = typename nabla_cuda_elem<D>::storage;
    using src_v = nabla_cuda_bytes<N *(int) sizeof(src_t)>;
    using dst_v = nabla_cuda_bytes<N *(int) sizeof(dst_t)>;
    for (int64_t z = pos.block.z; z < nabla_cuda_get_rows_batches(a); z += pos.grid.z) {
        const nabla_cuda_get_rows_at at = nabla_cuda_get_rows_locate(a, pos.block.x, z);
        const src_v * x = (const src_v *) at.src_row;
        dst_v * y = (dst_v *) ((dst_t *) a.dst + at.dst_row);
        for (int64_t c = (int64_t) pos.block.y * pos.dim.x + pos.thread.x; c < a.row;
             c += (int64_t) pos.grid.y * pos.dim.x) {
            const src_v in = x[c];
            src_t v[N];
            memcpy(v, in.b, sizeof(v));
            dst_t w[N];
            for (int j = 0; j < N; ++j) {
                w[j] = nabla_cuda_cpy_convert<S, D>(v[j]);
            }
            dst_v out;
            memcpy(out.b, w, sizeof(w));
            y[c] = out;
        }
    }
}

// flat kernel: unit i of all rows; Unit is an element type or the 16-byte vector
template <typename SrcUnit, typename DstUnit, typename Convert>
NABLA_HOST_DEVICE inline void nabla_cuda_get_rows_flat_thread(const nabla_cuda_pos & pos,
                                                              const nabla_cuda_get_rows_args & a, Convert && convert) {
    for (uint32_t i = pos.block.x * pos.dim.x + pos.thread.x; i < a.n; i += pos.grid.x * pos.dim.x) {
        const uint32_t t = nabla_cuda_fastdiv(i, a.u_fd);
        const uint32_t c = i - t * a.u_fd.z;
        const uint32_t t2 = nabla_cuda_fastdiv(t, a.ne10_fd);
        const uint32_t i10 = t - t2 * a.ne10_fd.z;
        const nabla_cuda_get_rows_at at = nabla_cuda_get_rows_locate(a, i10, t2);
        ((DstUnit *) a.dst)[at.dst_row + c] = convert(((const SrcUnit *) at.src_row)[c]);
    }
}

// block kernel: the column pair j = 2p of the row, decoded from its block
template <int type, int D>
NABLA_HOST_DEVICE inline void nabla_cuda_get_rows_quant_thread(const nabla_cuda_pos & pos,
                                                               const nabla_cuda_get_rows_args & a) {
    using dec = nabla_cuda_pair_decoder<type>;
    using dst_t = typename nabla_cuda_elem<D>::storage;
    for (int64_t z = pos.block.z; z < nabla_cuda_get_rows_batches(a); z += pos.grid.z) {
        const nabla_cuda_get_rows_at at = nabla_cuda_get_rows_locate(a, pos.block.x, z);
        dst_t * y = (dst_t *) a.dst + at.dst_row;
        for (int64_t p = (int64_t) pos.block.y * pos.dim.x + pos.thread.x; 2 * p < a.row;
             p += (int64_t) pos.grid.y * pos.dim.x) {
            const int64_t j = 2 * p;
            const int64_t s = j - j % dec::qk;
            const int k = (int) (j % dec::qk) / dec::qr;
            float w0, w1;
            dec::decode(at.src_row, j / dec::qk, k, w0, w1);
            y[s + k] = nabla_cuda_elem_from_f32<D>(w0);
            y[s + k + (dec::qr == 1 ? 1 : dec::qk / 2)] = nabla_cuda_elem_from_f32<D>(w1);
        }
    }
}

// super-block kernel: the CUDA block decodes super-block b of the row (256 values) together
template <int type, int D>
NABLA_HOST_DEVICE inline void nabla_cuda_get_rows_kq_thread(const nabla_cuda_pos & pos,
                                                            const nabla_cuda_get_rows_args & a) {
    using dst_t = typename nabla_cuda_elem<D>::storage;
    for (int64_t z = pos.block.z; z < nabla_cuda_get_rows_batches(a); z += pos.grid.z) {
        const nabla_cuda_get_rows_at at = nabla_cuda_get_rows_locate(a, pos.block.x, z);
        dst_t * y = (dst_t *) a.dst + at.dst_row;
        for (int64_t b = pos.block.y; b < a.row / QK_K; b += pos.grid.y) {
            nabla_cuda_dequant_rule<type>::run(at.src_row, a.row, b, (int) pos.thread.x,
                                               [&](int64_t i, float v) { y[i] = nabla_cuda_elem_from_f32<D>(v); });
        }
    }
}
