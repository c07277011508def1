#pragma once
// The CUDA backend's TOP_K_MASK: every destination row starts as minus infinity, and the positions
// that the row's top-k indices select (single positions, or the key positions of a block when the
// blocks table is given), that survive the optional score and that the optional extra list adds,
// receive the mask's values. One block of 512 threads per destination row; the selection rule is
// written once for the device and the host.
#include "base/nabla-host-device.h"
#include "core/cuda-context.h"
#include "nabla.h"

#include <cuda_fp16.h>
#include <cuda_runtime_api.h>

#include <math.h>
#include <stdint.h>

// The kernel's arguments (strides in elements: those of mask and dst by sizeof(T), the rest by 4).
struct nabla_cuda_top_k_mask_args {
    const void * mask;
    const int32_t * top_k;
    const float * score;      // null when absent
    const int32_t * blocks;   // null when absent
    const int32_t * extra;    // null when absent
    void * dst;
    int64_t N, R1, R2, M1, M2, M3, K, L, P, E;
    int64_t sm1, sm2, sm3;        // mask
    int64_t sd1, sd2, sd3;        // dst
    int64_t st0, st1, st2, st3;   // top_k
    int64_t ss0, ss1, ss2, ss3;   // score
    int64_t sb0, sb1;             // blocks
    int64_t se0, se1, se2, se3;   // extra
    bool fill16;                  // 16-byte fill stores
};

struct nabla_cuda_top_k_mask_plan {
    nabla_cuda_top_k_mask_args args;
    dim3 grid, block;
    bool launch;   // false for an empty node: no row or no column to write
};

// Whether the kernels take node: present mask and top_k sources, the mask of the node's type (F32 or
// F16), every tensor's strides whole elements and the rows of mask and node packed.
bool nabla_cuda_top_k_mask_supported(const nabla_tensor * node);

// The launch for element type T (float or half), none for an empty node; fatal on rows that are
// not packed or row strides that are not whole elements.
template <typename T> nabla_cuda_top_k_mask_plan nabla_cuda_plan_top_k_mask(const nabla_tensor * dst);

// Row r's coordinates.
struct nabla_cuda_top_k_mask_row {
    int64_t i1, i2, i3;
};
NABLA_HOST_DEVICE inline nabla_cuda_top_k_mask_row nabla_cuda_top_k_mask_row_of(const nabla_cuda_top_k_mask_args & a,
                                                                                int64_t r) {
    return {r % a.R1, (r / a.R1) % a.R2, r / (a.R1 * a.R2)};
}

// What selection entry j of a row (j < K: top_k entry j; from K on: extra entry j - K) keeps: each
// accepted position v (0 <= v < N) is handed to keep(v).
template <typename Keep>
NABLA_HOST_DEVICE inline void nabla_cuda_top_k_mask_entry(const nabla_cuda_top_k_mask_args & a,
                                                          const nabla_cuda_top_k_mask_row & row, int64_t j,
                                                          Keep && keep) {
    if (j >= a.K) {
        const int64_t e = j - a.K;
        const int64_t v = a.extra[e * a.se0 + row.i1 * a.se1 + row.i2 * a.se2 + row.i3 * a.se3];
        if (v >= 0 && v < a.N) {
            keep(v);
        }
        return;
    }
    const int64_t t = a.top_k[j * a.st0 + row.i1 * a.st1 + row.i2 * a.st2 + row.i3 * a.st3];
    if (t < 0 || t >= a.L) {
        return;
    }
    if (a.score != nullptr) {
        const float s = a.score[t * a.ss0 + row.i1 * a.ss1 + row.i2 * a.ss2 + row.i3 * a.ss3];
        if (!(s > -INFINITY)) {
            return;   // minus infinity and NaN
        }
    }
    if (a.blocks != nullptr) {
        for (int64_t p = 0; p < a.P; ++p) {
            const int64_t v = a.blocks[p * a.sb0 + t * a.sb1];
            if (v >= 0 && v < a.N) {
                keep(v);
            }
        }
    } else if (t < a.N) {
        keep(t);
    }
}

// What thread tid of nth stores in the fill of a destination row: 16-byte groups of minus infinity
// with the flag, else single elements. ninf is minus infinity of the element type.
template <typename T>
NABLA_HOST_DEVICE inline void nabla_cuda_top_k_mask_fill_thread(T * row, int64_t N, bool fill16, int tid, int nth,
                                                                T ninf) {
    if (fill16) {
        struct alignas(16) group {
            T v[16 / sizeof(T)];
        };
        group g;
        for (int i = 0; i < (int) (16 / sizeof(T)); ++i) {
            g.v[i] = ninf;
        }
        const int64_t groups = N * (int64_t) sizeof(T) / 16;
        for (int64_t i = tid; i < groups; i += nth) {
            ((group *) row)[i] = g;
        }
    } else {
        for (int64_t i = tid; i < N; i += nth) {
            row[i] = ninf;
        }
    }
}

// The instances (top-k-mask.cu).
template <typename T> void top_k_mask_launch(const nabla_cuda_top_k_mask_plan & plan, cudaStream_t stream);
template <typename T> const void * nabla_cuda_top_k_mask_kernel();

void nabla_cuda_op_top_k_mask(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
