#pragma once
// The vector flash-attention kernels: one block of 4 warps takes ncols (1 or 2) query rows of one
// head and walks its share of the keys in steps of D; every warp keeps its own online softmax
// over the keys it takes (key k of a step goes to warp k mod 4, the D elements of a row spread
// over the lanes), and the block merges its warps at the end. With one block per row the result
// is written normalised; with several (grid y) each writes its partial row and record for the
// combine. K and V are read in their stored type (F16 for the half-precision unit).
//
// The fifth pointer is read as the sinks: banded nodes never take the vector family.
#include "cuda-fattn-aux.cuh"
#include "cuda-fattn-kernel-args.h"
#include "core/cuda-block-reduce.cuh"
#include "ops/softmax/cuda-softmax-threads.h"

template <int D, int ncols, int type_K, int type_V, bool use_softcap>
__launch_bounds__(128, 1) __global__ void flash_attn_ext_vec(NABLA_CUDA_FATTN_PARAMS) {
    static_assert(D % 32 == 0 && D <= 256, "a head size the vector kernels take");
    constexpr int nwarps = 4;
    constexpr int per_lane = D / 32;
    nabla_cuda_wait_previous_kernel();
    (void) dst_meta;
    (void) ne00;
    (void) ne10;
    (void) ne31;

    const int lane = threadIdx.x;
    const int warp = threadIdx.y;
    const int tid = warp * 32 + lane;
    const int n_rows = (int) ne01.z;
    const int col0 = blockIdx.x * ncols;
    const int h = blockIdx.z % ne02;
    const int s = blockIdx.z / ne02;
    const int gqa_ratio = ne02 / ne12;
    const int g = h / gqa_ratio;
    const int s_kv = s / (ne03 / ne13);
    const int pb = gridDim.y;
    const int ip = blockIdx.y;

    const float slope = nabla_cuda_alibi_slope(max_bias, (uint32_t) h, n_head_log2, m0, m1);

    bool valid[ncols];
    float q[ncols][per_lane];
    const half * mrow[ncols];
#pragma unroll
    for (int c = 0; c < ncols; ++c) {
        valid[c] = col0 + c < n_rows;
        const int row = valid[c] ? col0 + c : 0;
        const float * qp = (const float *) (Q + (int64_t) row * nb01 + (int64_t) h * nb02 + (int64_t) s * nb03);
#pragma unroll
        for (int k = 0; k < per_lane; ++k) {
            q[c][k] = valid[c] ? qp[lane + 32 * k] : 0.0f;
        }
        mrow[c] = mask ? (const half *) (mask + (int64_t) row * nb31 + (int64_t) (h % ne32) * nb32 +
                                         (int64_t) (s % ne33) * nb33)
                       : nullptr;
    }

    const char * K_h = K + (int64_t) g * nb12 + (int64_t) s_kv * nb13;
    const char * V_h = V + (int64_t) g * nb22 + (int64_t) s_kv * nb23;
    const int * list = kv_rows ? kv_rows + (int64_t) s * ne11 : nullptr;
    int kv_end = ne11;
    if (KV_max) {
        const int bound = KV_max[s * gridDim.x + blockIdx.x];
        kv_end = bound < kv_end ? bound : kv_end;
    }

    nabla_cuda_fattn_run run[ncols];
    float acc[ncols][per_lane];
#pragma unroll
    for (int c = 0; c < ncols; ++c) {
        run[c] = nabla_cuda_fattn_run_start();
#pragma unroll
        for (int k = 0; k < per_lane; ++k) {
            acc[c][k] = 0.0f;
        }
    }

    for (int k0 = ip * D; k0 < kv_end; k0 += pb * D) {
        for (int kk = warp; kk < D; kk += nwarps) {
            const int key = k0 + kk;
            if (key >= kv_end) {
                break;
            }
            const int kv_row = list ? list[key] : key;
            if (kv_row < 0) {
                continue;   // an empty slot of the row list
            }
            float mv[ncols];
            bool any = false;
#pragma unroll
            for (int c = 0; c < ncols; ++c) {
                mv[c] = mrow[c] ? slope * __half2float(mrow[c][key]) : 0.0f;
                any = any || (valid[c] && mv[c] != -INFINITY);
            }
            if (!any) {
                continue;
            }
            const char * k_row = K_h + (int64_t) kv_row * nb11;
            const char * v_row = V_h + (int64_t) kv_row * nb21;
            float kv[per_lane];
#pragma unroll
            for (int k = 0; k < per_lane; ++k) {
                kv[k] = nabla_cuda_fattn_row_elem<type_K>(k_row, lane + 32 * k);
            }
            float dot[ncols];
#pragma unroll
            for (int c = 0; c < ncols; ++c) {
                float d = 0.0f;
#pragma unroll
                for (int k = 0; k < per_lane; ++k) {
                    d = nabla_cuda_fma(q[c][k], kv[k], d);
                }
                dot[c] = nabla_cuda_warp_sum(d);
            }
#pragma unroll
            for (int k = 0; k < per_lane; ++k) {
                kv[k] = nabla_cuda_fattn_row_elem<type_V>(v_row, lane + 32 * k);
            }
#pragma unroll
            for (int c = 0; c < ncols; ++c) {
                if (!valid[c] || mv[c] == -INFINITY) {
                    continue;
                }
                const float x = nabla_cuda_fattn_score(dot[c], scale, use_softcap, logit_softcap, mv[c]);
                const nabla_cuda_fattn_weights w = nabla_cuda_fattn_online_step(run[c], x);
#pragma unroll
                for (int k = 0; k < per_lane; ++k) {
                    acc[c][k] = nabla_cuda_fma(acc[c][k], w.scale_old, nabla_cuda_mul_rn(w.weight, kv[k]));
                }
            }
        }
    }

    // the block's warps merge into one part per column
    __shared__ float sh_acc[nwarps][ncols][D];
    __shared__ float2 sh_run[nwarps][ncols];
#pragma unroll
    for (int c = 0; c < ncols; ++c) {
#pragma unroll
        for (int k = 0; k < per_lane; ++k) {
            sh_acc[warp][c][lane + 32 * k] = acc[c][k];
        }
        if (lane == 0) {
            sh_run[warp][c] = make_float2(run[c].M, run[c].S);
        }
    }
    __syncthreads();

    const bool with_sinks = sinks != nullptr && ip == 0;
    for (int e = tid; e < ncols * D; e += nwarps * 32) {
        const int c = e / D;
        const int d = e % D;
        if (!valid[c]) {
            continue;
        }
        nabla_cuda_fattn_run r = {sh_run[0][c].x, sh_run[0][c].y};
        float a = sh_acc[0][c][d];
        for (int w = 1; w < nwarps; ++w) {
            const nabla_cuda_fattn_weights f = nabla_cuda_fattn_merge_exact(r, sh_run[w][c].x, sh_run[w][c].y);
            a = nabla_cuda_fma(a, f.scale_old, nabla_cuda_mul_rn(sh_acc[w][c][d], f.weight));
        }
        if (with_sinks) {
            a = nabla_cuda_mul_rn(a, nabla_cuda_fattn_fold_sink(r, ((const float *) sinks)[h]));
        }
        const int64_t row = ((int64_t) s * n_rows + col0 + c) * ne02 + h;
        if (pb == 1) {
            dst[row * D + d] = nabla_cuda_fattn_finish(a, r.S);
        } else {
            dst[(row * pb + ip) * D + d] = a;
            if (d == 0) {
                dst_meta[row * pb + ip] = make_float2(r.M, r.S);
            }
        }
    }
}
