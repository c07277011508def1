#pragma once
// The fused concatenation and window store: CONCAT of src0 and src1 along dimension 0, a VIEW of
// count columns of it from column start, and the CPY of that view into a target, in one pass. Each
// thread writes one element of the concatenation and, inside the window, the same value to the
// target in the target's logical order. The fusion matcher guarantees F32 tensors with ne3 = 1
// and no overlap of the target with the sources or the concatenation.
#include "base/nabla-host-device.h"
#include "core/cuda-context.h"
#include "nabla.h"

#include <cuda_runtime_api.h>

#include <cstdint>

// The kernel's arguments (strides in floats).
struct nabla_cuda_concat_store_args {
    const float * src0;
    const float * src1;
    float * cat;
    float * store;
    int ne00, ne0, ne1;
    int64_t n;
    int64_t s00, s01, s02, s10, s11, s12;
    int start, count, c0, c1;
    int64_t t0, t1, t2;
};

struct nabla_cuda_concat_store_plan {
    nabla_cuda_concat_store_args args;
    dim3 grid, block;
};

// The window a VIEW of the concatenation (with its strides) selects: start its byte offset / 4,
// count its ne0.
struct nabla_cuda_concat_store_window {
    int start, count;
};
nabla_cuda_concat_store_window nabla_cuda_concat_store_window_of(const nabla_tensor * view);

nabla_cuda_concat_store_plan nabla_cuda_plan_concat_store(const nabla_tensor * cat, int start, int count,
                                                          const nabla_tensor * store);

// Quotient of a by b in 32 bits when both fit, else in 64.
NABLA_HOST_DEVICE inline int64_t nabla_cuda_concat_store_div(int64_t a, int64_t b) {
    if (a >= 0 && a <= INT32_MAX && b <= INT32_MAX) {
        return (int64_t) ((uint32_t) a / (uint32_t) b);
    }
    return a / b;
}

// Where window element j (logical order of the window) lands in the target, in floats.
NABLA_HOST_DEVICE inline int64_t nabla_cuda_concat_store_offset(const nabla_cuda_concat_store_args & a, int64_t j) {
    const int64_t q0 = nabla_cuda_concat_store_div(j, a.c0);
    const int64_t q1 = nabla_cuda_concat_store_div(q0, a.c1);
    return (j - q0 * a.c0) * a.t0 + (q0 - q1 * a.c1) * a.t1 + q1 * a.t2;
}

// What thread i does: element i of the concatenation, and its copy when inside the window.
NABLA_HOST_DEVICE inline void nabla_cuda_concat_store_thread(const nabla_cuda_concat_store_args & a, int64_t i) {
    if (i >= a.n) {
        return;
    }
    const int64_t q0 = nabla_cuda_concat_store_div(i, a.ne0);
    const int64_t i0 = i - q0 * a.ne0;
    const int64_t i2 = nabla_cuda_concat_store_div(q0, a.ne1);
    const int64_t i1 = q0 - i2 * a.ne1;
    const float v = i0 < a.ne00 ? a.src0[i0 * a.s00 + i1 * a.s01 + i2 * a.s02]
                                : a.src1[(i0 - a.ne00) * a.s10 + i1 * a.s11 + i2 * a.s12];
    a.cat[i] = v;
    if (i0 >= a.start && i0 < a.start + a.count) {
        const int64_t j = (i0 - a.start) + (i2 * a.ne1 + i1) * a.count;
        a.store[nabla_cuda_concat_store_offset(a, j)] = v;
    }
}

// The instance (concat-store.cu).
void concat_store_launch(const nabla_cuda_concat_store_plan & plan, cudaStream_t stream);

// What the fusion matcher calls for CONCAT, VIEW, CPY.
void nabla_cuda_op_concat_store(nabla_backend_cuda_context & ctx, const nabla_tensor * cat, int start, int count,
                                nabla_tensor * store);
