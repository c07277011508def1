#pragma once
// The CUDA backend's TRI (keep one triangle of each square matrix, zero the rest) and FILL (one
// value everywhere). The plans are host functions; what one thread of the TRI kernel does is
// written once for the device and the host.
#include "base/nabla-host-device.h"
#include "core/cuda-context.h"
#include "ops/convert/cuda-cpy-elem.h"
#include "nabla.h"

#include <cuda_runtime_api.h>

#include <cstdint>

// The split of row i at column i + offset: the lower side is j < i + offset, the upper side the
// rest; keep_lower keeps the lower side and zeroes the upper one, else the reverse.
struct nabla_cuda_tri_split {
    bool keep_lower;
    int offset;
};

// Tri types 0 (upper with the diagonal), 1 (strict upper), 2 (lower with the diagonal), 3 (strict
// lower); any other value acts as 0.
NABLA_HOST_DEVICE inline nabla_cuda_tri_split nabla_cuda_tri_split_of(int32_t tri_type) {
    switch (tri_type) {
        case 1: return {false, 1};
        case 2: return {true, 1};
        case 3: return {true, 0};
        default: return {false, 0};
    }
}

// Whether column j of row i is copied (else it is zeroed).
NABLA_HOST_DEVICE inline bool nabla_cuda_tri_keeps(bool keep_lower, int offset, int64_t i, int64_t j) {
    return (j < i + offset) == keep_lower;
}

// What thread tid of nth does in row i of one matrix: the lower side's columns first, then the
// upper side's, each in steps of nth, copying the kept side and writing zero on the other.
template <int type, bool keep_lower, int offset>
NABLA_HOST_DEVICE inline void nabla_cuda_tri_row_thread(const typename nabla_cuda_elem<type>::storage * src,
                                                        typename nabla_cuda_elem<type>::storage * dst, int64_t i,
                                                        int64_t ne0, int tid, int nth) {
    const int64_t split = i + offset < ne0 ? i + offset : ne0;
    const typename nabla_cuda_elem<type>::storage zero = nabla_cuda_elem_from_f32<type>(0.0f);
    for (int64_t j = tid; j < split; j += nth) {
        dst[j] = keep_lower ? src[j] : zero;
    }
    for (int64_t j = split + tid; j < ne0; j += nth) {
        dst[j] = keep_lower ? zero : src[j];
    }
}

struct nabla_cuda_tri_plan {
    nabla_type type;
    nabla_cuda_tri_split split;
    int64_t ne[4];
    int64_t s0[4];   // source strides in elements
    int64_t s[4];    // destination strides in elements
    dim3 grid;       // (ne1, ne2, ne3), blocks of 256 threads
};

// Whether the kernels take node: an F32, F16 or BF16 node of its source's type, rows packed in
// both, batch dimensions within the grid's 65535.
bool nabla_cuda_tri_supported(const nabla_tensor * node);

// Fatal when the source's type is not the node's ("src0->type == dst->type") or not F32, F16 or
// BF16 ("fatal error").
nabla_cuda_tri_plan nabla_cuda_plan_tri(const nabla_tensor * dst);

// The instances (tri-fill.cu), by element type; the launcher picks the split's instance.
template <int type>
void launch_tri_kernel(const void * src, void * dst, const nabla_cuda_tri_plan & plan, cudaStream_t stream);
// The TRI kernel of (type, split), null for a type without instances.
const void * nabla_cuda_tri_kernel(nabla_type type, nabla_cuda_tri_split split);

struct nabla_cuda_fill_plan {
    nabla_type type;
    int64_t n;
    float value;
    uint16_t value_f16;   // the value rounded to binary16 (nearest even) for F16
    dim3 grid;            // blocks of 256 threads
};

bool nabla_cuda_fill_supported(const nabla_tensor * node);

// Fatal when dst is not contiguous ("nabla_is_contiguous(dst)") or neither F32 nor F16
// ("unsupported type").
nabla_cuda_fill_plan nabla_cuda_plan_fill(const nabla_tensor * dst);

void fill_f32_cuda(float * dst, const nabla_cuda_fill_plan & plan, cudaStream_t stream);
void fill_f16_cuda(void * dst, const nabla_cuda_fill_plan & plan, cudaStream_t stream);
const void * nabla_cuda_fill_kernel(nabla_type type);

void nabla_cuda_op_tri(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
void nabla_cuda_op_fill(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
