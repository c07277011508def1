#pragma once
// The concatenation's decisions as a plain host function, and what one thread of its kernels
// does (concat.cu runs these on the device, tests on host memory). Bytes are moved as opaque
// carriers of 1, 2, 4 or 8 bytes; block-quantized rows as bytes.
#include "ops/convert/cuda-convert-threads.h"
#include "nabla.h"

#include <cuda_runtime_api.h>

#include <cstddef>
#include <cstdint>

enum class nabla_cuda_concat_path {
    copies,    // dim 3, both sources contiguous: two device copies
    dense,     // sources dense in dimensions 0 to 2: one flat kernel per slice of dimension 3
    strided,   // any strides (plain types only)
};

struct nabla_cuda_concat_strided_args {
    int64_t ne00, ne01, ne02, ne03;
    uint64_t nb00, nb01, nb02, nb03;
    int64_t ne10, ne11, ne12, ne13;
    uint64_t nb10, nb11, nb12, nb13;
    int64_t ne0, ne1, ne2, ne3;
    uint64_t nb0, nb1, nb2, nb3;
};

struct nabla_cuda_concat_plan {
    nabla_cuda_concat_path path;
    int dim;
    size_t carrier;   // bytes per carried unit
    // copies
    size_t size0, size1;
    // dense: per slice i3 < ne3 at src0 + i3 nb03, src1 + i3 nb13, dst + i3 nb3; rows in carriers
    int64_t ne00c, ne01, ne02, ne0c, ne1, ne2, ne3;
    size_t nb03, nb13, nb3;
    // strided
    nabla_cuda_concat_strided_args strided;
    nabla_cuda_grid grid;   // dense: blocks per slice; strided: (ne1, ne2, ne3) capped
};

#define NABLA_CUDA_CONCAT_BLOCK 256
#define NABLA_CUDA_GRID_YZ_MAX  65535

nabla_cuda_concat_plan nabla_cuda_plan_concat(const nabla_tensor * dst);

// The kernels of a dense or strided plan, by carrier type (uint8_t to uint64_t; concat.cu).
template <typename T>
void concat_cuda(const nabla_cuda_concat_plan & p, const char * src0, const char * src1, char * dst,
                 cudaStream_t stream);

// Dense kernel: destination element i (in carriers) of one slice.
template <typename T>
NABLA_HOST_DEVICE inline void nabla_cuda_concat_cont_elem(int dim, int64_t i, const T * x, const T * y, T * dst,
                                                          int64_t ne00, int64_t ne01, int64_t ne02, int64_t ne0,
                                                          int64_t ne1, int64_t ne2) {
    (void) ne02;
    (void) ne2;
    if (dim == 0) {
        const int64_t r = i / ne0;
        const int64_t c = i - r * ne0;
        dst[i] = c < ne00 ? x[r * ne00 + c] : y[r * (ne0 - ne00) + c - ne00];
    } else if (dim == 1) {
        const int64_t p = i / (ne0 * ne1);
        const int64_t q = i - p * (ne0 * ne1);
        dst[i] = q < ne0 * ne01 ? x[p * ne0 * ne01 + q] : y[p * (ne0 * ne1 - ne0 * ne01) + q - ne0 * ne01];
    } else {
        dst[i] = i < ne0 * ne1 * ne02 ? x[i] : y[i - ne0 * ne1 * ne02];
    }
}

// Strided kernel: destination row (i1, i2, i3), elements tid, tid + nthreads, ...
template <typename T>
NABLA_HOST_DEVICE inline void nabla_cuda_concat_strided_row(int dim, int64_t i1, int64_t i2, int64_t i3, uint32_t tid,
                                                            uint32_t nthreads, const char * src0, const char * src1,
                                                            char * dst, const nabla_cuda_concat_strided_args & a) {
    for (int64_t i0 = tid; i0 < a.ne0; i0 += nthreads) {
        const char * from;
        if (i0 < a.ne00 && i1 < a.ne01 && i2 < a.ne02 && i3 < a.ne03) {
            from = src0 + i0 * a.nb00 + i1 * a.nb01 + i2 * a.nb02 + i3 * a.nb03;
        } else {
            const int64_t j0 = dim == 0 ? i0 - a.ne00 : i0;
            const int64_t j1 = dim == 1 ? i1 - a.ne01 : i1;
            const int64_t j2 = dim == 2 ? i2 - a.ne02 : i2;
            const int64_t j3 = dim == 3 ? i3 - a.ne03 : i3;
            from = src1 + j0 * a.nb10 + j1 * a.nb11 + j2 * a.nb12 + j3 * a.nb13;
        }
        *(T *) (dst + i0 * a.nb0 + i1 * a.nb1 + i2 * a.nb2 + i3 * a.nb3) = *(const T *) from;
    }
}
