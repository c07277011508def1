#pragma once
// Five small CUDA operations, one kernel each: ACC (a tensor added into a strided window of a copy
// of another), ADD_ID (table rows chosen by 32-bit ids added to every row), ARANGE (an arithmetic
// sequence), DIAG (vectors into diagonal matrices) and the expert weighted reduction the fusion
// matcher calls for a chain of per-expert products and additions. What one thread computes is
// written once for the device and the host.
#include "base/nabla-host-device.h"
#include "core/cuda-context.h"
#include "nabla.h"

#include <cuda_runtime_api.h>

#include <cmath>
#include <cstdint>

// ACC: the index into b (dense, ne10 × ne11 × ne12 × ne13) that dst element i adds, or -1 when i
// lies outside the window of strides s11, s12, s13 (floats) starting at element off. Divisions
// truncate toward zero, so elements before the window (j < 0) are copies.
NABLA_HOST_DEVICE inline int64_t nabla_cuda_acc_src1_index(int64_t i, int64_t ne10, int64_t ne11, int64_t ne12,
                                                           int64_t ne13, int64_t s11, int64_t s12, int64_t s13,
                                                           int64_t off) {
    const int64_t j = i - off;
    const int64_t i13 = j / s13;
    int64_t r = j - i13 * s13;
    const int64_t i12 = r / s12;
    r = r - i12 * s12;
    const int64_t i11 = r / s11;
    const int64_t i10 = r - i11 * s11;
    if (j >= 0 && i10 < ne10 && i11 < ne11 && i12 < ne12 && i13 < ne13) {
        return ((i13 * ne12 + i12) * ne11 + i11) * ne10 + i10;
    }
    return -1;
}

// ARANGE: element i, one fused multiply-add with a single rounding.
NABLA_HOST_DEVICE inline float nabla_cuda_arange_value(int i, float start, float step) {
    return fmaf((float) i, step, start);
}

// DIAG: the source index of dst element i of ne0 × ne1 × ne2 × ne3, or -1 off the diagonal.
NABLA_HOST_DEVICE inline int64_t nabla_cuda_diag_src_index(int64_t i, int64_t ne0, int64_t ne1, int64_t ne2) {
    const int64_t i0 = i % ne0;
    const int64_t i1 = (i / ne0) % ne1;
    const int64_t i2 = (i / (ne0 * ne1)) % ne2;
    const int64_t i3 = i / (ne0 * ne1 * ne2);
    return i0 == i1 ? (i3 * ne2 + i2) * ne0 + i0 : -1;
}

// The expert reduction of column c of token t: the first expert's two rounded products, then one
// fused multiply-add per further expert in slot order. scale may be null (a factor of one).
NABLA_HOST_DEVICE inline float nabla_cuda_moe_reduce_value(const float * experts, const float * scale,
                                                           const float * weights, int64_t ne0, int n_expert_used,
                                                           int64_t t, int64_t c) {
    const int64_t base = t * n_expert_used;
    const float x0 = experts[base * ne0 + c];
    float acc = (scale != nullptr ? scale[base] * x0 : x0) * weights[base];
    for (int e = 1; e < n_expert_used; ++e) {
        const float x = experts[(base + e) * ne0 + c];
        acc = fmaf(scale != nullptr ? scale[base + e] * x : x, weights[base + e], acc);
    }
    return acc;
}

struct nabla_cuda_acc_plan {
    int64_t ne;              // dst elements
    int64_t ne1[4];          // b's extents
    int64_t s11, s12, s13;   // the window's strides in floats
    int64_t off;             // the window's first element
    dim3 grid;               // blocks of 256 threads
};

struct nabla_cuda_add_id_plan {
    int64_t ne0, ne1;   // dst's row length and rows per id row
    uint64_t nb01, nb02, nb11, nb21;
    dim3 grid;    // (ne01, ne02)
    dim3 block;   // min(ne00, 768) threads
};

struct nabla_cuda_arange_plan {
    int n;
    float start, step;
    dim3 grid;   // blocks of 256 threads
};

struct nabla_cuda_diag_plan {
    nabla_type type;
    int64_t ne[4];
    int64_t n;
    dim3 grid;   // blocks of 256 threads
};

struct nabla_cuda_moe_reduce_plan {
    int64_t ne0;
    int n_expert_used;
    dim3 grid;   // (tokens, column blocks of 256)
};

// Each planner checks its node as its entry does (fatal NABLA_ASSERTs, "unsupported type").
nabla_cuda_acc_plan nabla_cuda_plan_acc(const nabla_tensor * dst);
nabla_cuda_add_id_plan nabla_cuda_plan_add_id(const nabla_tensor * dst);
nabla_cuda_arange_plan nabla_cuda_plan_arange(const nabla_tensor * dst);
nabla_cuda_diag_plan nabla_cuda_plan_diag(const nabla_tensor * dst);
// Whether DIAG's grid of 256-value blocks over dst can be launched.
bool nabla_cuda_diag_grid_fits(const nabla_tensor * dst);
nabla_cuda_moe_reduce_plan nabla_cuda_plan_moe_weighted_reduction(const nabla_tensor * experts,
                                                                  const nabla_tensor * expert_scale,
                                                                  const nabla_tensor * weights,
                                                                  const nabla_tensor * dst);

// The launchers (index-ops.cu).
void acc_f32_cuda(const float * a, const float * b, float * dst, const nabla_cuda_acc_plan & p, cudaStream_t stream);
void add_id_f32_cuda(const void * a, const void * b, const void * ids, float * dst, const nabla_cuda_add_id_plan & p,
                     cudaStream_t stream);
void arange_f32_cuda(float * dst, const nabla_cuda_arange_plan & p, cudaStream_t stream);
void diag_cuda(const void * src, void * dst, const nabla_cuda_diag_plan & p, cudaStream_t stream);
void moe_weighted_reduction_f32_cuda(const float * experts, const float * expert_scale, const float * weights,
                                     float * dst, const nabla_cuda_moe_reduce_plan & p, cudaStream_t stream);
// Every kernel the launchers can name: "acc", "add_id", "arange", "diag_f32", "diag_f16",
// "moe_weighted_reduction"; null for any other name.
const void * nabla_cuda_index_ops_kernel(const char * name);

void nabla_cuda_op_acc(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
void nabla_cuda_op_add_id(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
void nabla_cuda_op_arange(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
void nabla_cuda_op_diag(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
// expert_scale may be null. A pending CUDA error after the launch is fatal.
void nabla_cuda_op_moe_weighted_reduction(nabla_backend_cuda_context & ctx, nabla_tensor * experts,
                                          nabla_tensor * expert_scale, nabla_tensor * weights, nabla_tensor * dst);
