// The ACC, ADD_ID, ARANGE, DIAG and expert-reduction kernels. Built with flush-to-zero arithmetic.
#include "cuda-index-ops.h"

#include <cuda_fp16.h>

#include <cstring>

static __global__ void acc_f32(const float * a, const float * b, float * dst, const int64_t ne, const int64_t ne10,
                               const int64_t ne11, const int64_t ne12, const int64_t ne13, const int64_t s11,
                               const int64_t s12, const int64_t s13, const int64_t off) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= ne) {
        return;
    }
    const int64_t k = nabla_cuda_acc_src1_index(i, ne10, ne11, ne12, ne13, s11, s12, s13, off);
    dst[i] = k >= 0 ? a[i] + b[k] : a[i];
}

static __global__ void add_id_kernel(const float * a, const float * b, const int32_t * ids, float * dst,
                                     const int64_t ne0, const int64_t ne1, const uint64_t nb01, const uint64_t nb02,
                                     const uint64_t nb11, const uint64_t nb21) {
    const int64_t i1 = blockIdx.x, i2 = blockIdx.y;
    const int id = *(const int32_t *) ((const char *) ids + i2 * nb21 + i1 * sizeof(int32_t));
    const float * x = (const float *) ((const char *) a + i1 * nb01 + i2 * nb02);
    float * out = dst + (i2 * ne1 + i1) * ne0;
    // an id of -1 names no table row: the row is copied
    if (id < 0) {
        for (int64_t i0 = threadIdx.x; i0 < ne0; i0 += blockDim.x) {
            out[i0] = x[i0];
        }
        return;
    }
    const float * y = (const float *) ((const char *) b + (int64_t) id * nb11);
    for (int64_t i0 = threadIdx.x; i0 < ne0; i0 += blockDim.x) {
        out[i0] = x[i0] + y[i0];
    }
}

static __global__ void arange_f32(float * dst, const int n, const float start, const float step) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) {
        dst[i] = nabla_cuda_arange_value(i, start, step);
    }
}

template <typename T>
static __global__ void diag_kernel(T * dst, const T * src, const int64_t ne0, const int64_t ne1, const int64_t ne2,
                                   const int64_t ne3, const int64_t n) {
    (void) ne3;
    const int64_t i = (int64_t) blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) {
        const int64_t k = nabla_cuda_diag_src_index(i, ne0, ne1, ne2);
        dst[i] = k >= 0 ? src[k] : T(0.0f);
    }
}

static __global__ void moe_weighted_reduction_f32(const float * experts, const float * expert_scale,
                                                  const float * weights, float * dst, const int64_t ne0,
                                                  const int n_expert_used) {
    const int64_t t = blockIdx.x;
    const int64_t c = (int64_t) blockIdx.y * blockDim.x + threadIdx.x;
    if (c >= ne0) {
        return;
    }
    dst[t * ne0 + c] = nabla_cuda_moe_reduce_value(experts, expert_scale, weights, ne0, n_expert_used, t, c);
}

void acc_f32_cuda(const float * a, const float * b, float * dst, const nabla_cuda_acc_plan & p, cudaStream_t stream) {
    acc_f32<<<p.grid, 256, 0, stream>>>(a, b, dst, p.ne, p.ne1[0], p.ne1[1], p.ne1[2], p.ne1[3], p.s11, p.s12, p.s13,
                                        p.off);
}

void add_id_f32_cuda(const void * a, const void * b, const void * ids, float * dst, const nabla_cuda_add_id_plan & p,
                     cudaStream_t stream) {
    add_id_kernel<<<p.grid, p.block, 0, stream>>>((const float *) a, (const float *) b, (const int32_t *) ids, dst,
                                                  p.ne0, p.ne1, p.nb01, p.nb02, p.nb11, p.nb21);
}

void arange_f32_cuda(float * dst, const nabla_cuda_arange_plan & p, cudaStream_t stream) {
    arange_f32<<<p.grid, 256, 0, stream>>>(dst, p.n, p.start, p.step);
}

void diag_cuda(const void * src, void * dst, const nabla_cuda_diag_plan & p, cudaStream_t stream) {
    if (p.type == NABLA_TYPE_F16) {
        diag_kernel<half>
            <<<p.grid, 256, 0, stream>>>((half *) dst, (const half *) src, p.ne[0], p.ne[1], p.ne[2], p.ne[3], p.n);
    } else {
        diag_kernel<float>
            <<<p.grid, 256, 0, stream>>>((float *) dst, (const float *) src, p.ne[0], p.ne[1], p.ne[2], p.ne[3], p.n);
    }
}

void moe_weighted_reduction_f32_cuda(const float * experts, const float * expert_scale, const float * weights,
                                     float * dst, const nabla_cuda_moe_reduce_plan & p, cudaStream_t stream) {
    moe_weighted_reduction_f32<<<p.grid, 256, 0, stream>>>(experts, expert_scale, weights, dst, p.ne0, p.n_expert_used);
}

const void * nabla_cuda_index_ops_kernel(const char * name) {
    struct row {
        const char * name;
        const void * kernel;
    };
    static const row rows[] = {
        {"acc", (const void *) acc_f32},
        {"add_id", (const void *) add_id_kernel},
        {"arange", (const void *) arange_f32},
        {"diag_f32", (const void *) diag_kernel<float>},
        {"diag_f16", (const void *) diag_kernel<half>},
        {"moe_weighted_reduction", (const void *) moe_weighted_reduction_f32},
    };
    for (const row & r : rows) {
        if (strcmp(r.name, name) == 0) {
            return r.kernel;
        }
    }
    return nullptr;
}
