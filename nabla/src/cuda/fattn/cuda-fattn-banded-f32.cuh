#pragma once
// The banded f32 kernels: one warp per (query, head, sequence) walks the keys with an online
// softmax, reading K, V and the relative logits as F32, F16 or BF16 in place. The single-pass
// kernel writes the output (sinks applied); the split kernel writes one part record per KV chunk
// and the merge combines the parts of each row (and the sink) into the output.
#include "cuda-fattn-banded-elem.h"
#include "cuda-fattn-banded-launch.h"

#include <cuda_runtime.h>

namespace nabla_cuda_banded {

__device__ __forceinline__ float warp_sum(float v) {
#pragma unroll
    for (int o = 16; o > 0; o >>= 1) {
        v += __shfl_xor_sync(0xffffffffu, v, o);
    }
    return v;
}

// One warp's walk over keys j0, j0 + step, ... < j1 for query i of head h, sequence s: the
// unnormalised values in acc (element lane + 32 e) and the statistics.
template <int D>
__device__ __forceinline__ nabla_cuda_banded_stats
walk(const char * Q, const char * K, const char * V, const char * mask, const char * rel, float scale, int k_type,
     int v_type, int rel_type, int64_t n_q, int64_t n_kv, int64_t n_head, int64_t n_head_kv, int64_t rel_extent,
     int64_t mask_ne2, int64_t mask_ne3, uint64_t nbq1, uint64_t nbq2, uint64_t nbq3, uint64_t nbk0, uint64_t nbk1,
     uint64_t nbk2, uint64_t nbk3, uint64_t nbv0, uint64_t nbv1, uint64_t nbv2, uint64_t nbv3, uint64_t nbm1,
     uint64_t nbm2, uint64_t nbm3, uint64_t nbr0, uint64_t nbr1, uint64_t nbr2, uint64_t nbr3, int64_t rel_ne3,
     int64_t i, int64_t h, int64_t s, int64_t j0, int64_t j1, int64_t step, float (&acc)[D / 32]) {
    constexpr int E = D / 32;
    const int lane = threadIdx.x % 32;
    const int64_t g = h / (n_head / n_head_kv);
    const float * q = (const float *) (Q + i * nbq1 + h * nbq2 + s * nbq3);
    float qv[E];
#pragma unroll
    for (int e = 0; e < E; ++e) {
        qv[e] = q[lane + 32 * e];
        acc[e] = 0.0f;
    }
    const char * kb = K + g * nbk2 + s * nbk3;
    const char * vb = V + g * nbv2 + s * nbv3;
    const char * mrow = mask != nullptr ? mask + i * nbm1 + (h % mask_ne2) * nbm2 + (s % mask_ne3) * nbm3 : nullptr;
    const char * rrow = rel + h * nbr1 + i * nbr2 + (s % rel_ne3) * nbr3;
    const int64_t p = n_kv - n_q + i;
    nabla_cuda_banded_stats st = nabla_cuda_banded_stats_empty();
    for (int64_t j = j0; j < j1; j += step) {
        const float m = mrow != nullptr ? nabla_cuda_banded_load(mrow + 2 * j, NABLA_TYPE_F16) : 0.0f;
        if (m == -INFINITY) {
            continue;
        }
        const char * kr = kb + j * nbk1;
        float dot = 0.0f;
#pragma unroll
        for (int e = 0; e < E; ++e) {
            dot += qv[e] * nabla_cuda_banded_load(kr + (lane + 32 * e) * nbk0, k_type);
        }
        dot = warp_sum(dot);
        float x = scale * dot;
        if (nabla_cuda_banded_rel_applies(p, j, rel_extent)) {
            x += nabla_cuda_banded_load(rrow + (p - j) * nbr0, rel_type);
        }
        x += m;
        float f;
        const float w = nabla_cuda_banded_stats_add(st, x, &f);
        const char * vr = vb + j * nbv1;
#pragma unroll
        for (int e = 0; e < E; ++e) {
            acc[e] = acc[e] * f + w * nabla_cuda_banded_load(vr + (lane + 32 * e) * nbv0, v_type);
        }
    }
    return st;
}

}   // namespace nabla_cuda_banded

template <int D, int ncols>
__global__ void __launch_bounds__(32 * ncols)
    flash_attn_ext_banded_f32(const char * Q, const char * K, const char * V, const char * mask, const char * rel,
                              float * dst, const float scale, const int k_type, const int v_type, const int rel_type,
                              const int64_t n_q, const int64_t n_kv, const int64_t n_head, const int64_t n_head_kv,
                              const int64_t n_seq, const int64_t rel_extent, const int64_t mask_ne2,
                              const int64_t mask_ne3, const uint64_t nbq1, const uint64_t nbq2, const uint64_t nbq3,
                              const uint64_t nbk0, const uint64_t nbk1, const uint64_t nbk2, const uint64_t nbk3,
                              const uint64_t nbv0, const uint64_t nbv1, const uint64_t nbv2, const uint64_t nbv3,
                              const uint64_t nbm1, const uint64_t nbm2, const uint64_t nbm3, const float * sinks,
                              const int64_t sink_stride_q, const int64_t sink_stride_s, const uint64_t nbr0,
                              const uint64_t nbr1, const uint64_t nbr2, const uint64_t nbr3, const int64_t rel_ne3) {
    constexpr int E = D / 32;
    const int lane = threadIdx.x % 32;
    const int64_t i = (int64_t) blockIdx.x * ncols + threadIdx.x / 32;
    const int64_t h = blockIdx.y, s = blockIdx.z;
    if (i >= n_q || s >= n_seq) {
        return;
    }
    float acc[E];
    nabla_cuda_banded_stats st = nabla_cuda_banded::walk<D>(
        Q, K, V, mask, rel, scale, k_type, v_type, rel_type, n_q, n_kv, n_head, n_head_kv, rel_extent, mask_ne2,
        mask_ne3, nbq1, nbq2, nbq3, nbk0, nbk1, nbk2, nbk3, nbv0, nbv1, nbv2, nbv3, nbm1, nbm2, nbm3, nbr0, nbr1, nbr2,
        nbr3, rel_ne3, i, h, s, 0, n_kv, 1, acc);
    // one part: its statistics are the record the merge reads (with no values before them)
    const float stats[2] = {st.m, st.s};
    float M, inv;
    const bool has_sink = sinks != nullptr;
    const float sink = has_sink ? nabla_cuda_banded_sink(sinks, h, i, s, sink_stride_q, sink_stride_s) : 0.0f;
    nabla_cuda_banded_merge_stats(stats, 1, 0, has_sink, sink, &M, &inv);
    float * out = dst + nabla_cuda_banded_row(h, i, s, n_head, n_q) * D;
#pragma unroll
    for (int e = 0; e < E; ++e) {
        out[lane + 32 * e] = inv == 0.0f ? 0.0f : acc[e] * nabla_cuda_banded_factor(st.m, M) * inv;
    }
}

template <int D, int ncols>
__global__ void __launch_bounds__(32 * ncols)
    flash_attn_ext_banded_f32_split(const char * Q, const char * K, const char * V, const char * mask, const char * rel,
                                    float * partial, const float scale, const int k_type, const int v_type,
                                    const int rel_type, const int64_t n_q, const int64_t n_kv, const int64_t n_head,
                                    const int64_t n_head_kv, const int64_t chunks, const int64_t keys_per_chunk,
                                    const int64_t rel_extent, const int64_t mask_ne2, const int64_t mask_ne3,
                                    const uint64_t nbq1, const uint64_t nbq2, const uint64_t nbq3, const uint64_t nbk0,
                                    const uint64_t nbk1, const uint64_t nbk2, const uint64_t nbk3, const uint64_t nbv0,
                                    const uint64_t nbv1, const uint64_t nbv2, const uint64_t nbv3, const uint64_t nbm1,
                                    const uint64_t nbm2, const uint64_t nbm3, const uint64_t nbr0, const uint64_t nbr1,
                                    const uint64_t nbr2, const uint64_t nbr3, const int64_t rel_ne3) {
    constexpr int E = D / 32;
    __shared__ float part_acc[ncols][D];
    __shared__ float part_m[ncols], part_s[ncols];
    const int lane = threadIdx.x % 32, w = threadIdx.x / 32;
    const int64_t c = blockIdx.x, h = blockIdx.y;
    const int64_t i = blockIdx.z % n_q, s = blockIdx.z / n_q;
    const int64_t j0 = c * keys_per_chunk;
    const int64_t j1 = j0 + keys_per_chunk < n_kv ? j0 + keys_per_chunk : n_kv;
    float acc[E];
    const nabla_cuda_banded_stats st = nabla_cuda_banded::walk<D>(
        Q, K, V, mask, rel, scale, k_type, v_type, rel_type, n_q, n_kv, n_head, n_head_kv, rel_extent, mask_ne2,
        mask_ne3, nbq1, nbq2, nbq3, nbk0, nbk1, nbk2, nbk3, nbv0, nbv1, nbv2, nbv3, nbm1, nbm2, nbm3, nbr0, nbr1, nbr2,
        nbr3, rel_ne3, i, h, s, j0 + w, j1, ncols, acc);
#pragma unroll
    for (int e = 0; e < E; ++e) {
        part_acc[w][lane + 32 * e] = acc[e];
    }
    if (lane == 0) {
        part_m[w] = st.m;
        part_s[w] = st.s;
    }
    __syncthreads();
    if (w != 0) {
        return;
    }
    // the warps' keys are disjoint: their records combine as parts do, without normalising
    float M = -INFINITY;
    for (int k = 0; k < ncols; ++k) {
        M = part_s[k] > 0.0f ? fmaxf(M, part_m[k]) : M;
    }
    float sum = 0.0f;
    float out[E] = {};
    for (int k = 0; k < ncols; ++k) {
        if (part_s[k] > 0.0f) {
            const float f = nabla_cuda_banded_factor(part_m[k], M);
            sum += part_s[k] * f;
#pragma unroll
            for (int e = 0; e < E; ++e) {
                out[e] += part_acc[k][lane + 32 * e] * f;
            }
        }
    }
    float * rec = partial + (nabla_cuda_banded_row(h, i, s, n_head, n_q) * chunks + c) * (D + 2);
#pragma unroll
    for (int e = 0; e < E; ++e) {
        rec[lane + 32 * e] = out[e];
    }
    if (lane == 0) {
        rec[D] = M;
        rec[D + 1] = sum;
    }
}

// Four rows per block, one warp per row.
template <int D>
__global__ void __launch_bounds__(128)
    flash_attn_ext_banded_f32_merge(const float * partial, float * dst, const int64_t rows, const int64_t n_head,
                                    const int64_t n_q, const int64_t parts, const float * sinks,
                                    const int64_t sink_stride_q, const int64_t sink_stride_s) {
    const int lane = threadIdx.x % 32;
    const int64_t r = (int64_t) blockIdx.x * 4 + threadIdx.x / 32;
    if (r >= rows) {
        return;
    }
    const int64_t h = r % n_head, i = (r / n_head) % n_q, s = r / (n_head * n_q);
    const float * rec = partial + r * parts * (D + 2);
    const bool has_sink = sinks != nullptr;
    const float sink = has_sink ? nabla_cuda_banded_sink(sinks, h, i, s, sink_stride_q, sink_stride_s) : 0.0f;
    float M, inv;
    nabla_cuda_banded_merge_stats(rec, parts, D, has_sink, sink, &M, &inv);
    for (int d = lane; d < D; d += 32) {
        dst[r * D + d] = nabla_cuda_banded_merge_value(rec, parts, D, d, M, inv);
    }
}

template <int D>
void nabla_cuda_banded_f32_start(const nabla_cuda_banded_f32_args & a, nabla_cuda_banded_dim grid,
                                 cudaStream_t stream) {
    const dim3 g((unsigned) grid.x, (unsigned) grid.y, (unsigned) grid.z);
    flash_attn_ext_banded_f32<D, 4><<<g, 128, 0, stream>>>(
        a.q, a.k, a.v, a.mask, a.rel, a.dst, a.scale, a.k_type, a.v_type, a.rel_type, a.n_q, a.n_kv, a.n_head,
        a.n_head_kv, a.n_seq, a.rel_extent, a.mask_ne2, a.mask_ne3, a.q_nb[1], a.q_nb[2], a.q_nb[3], a.k_nb[0],
        a.k_nb[1], a.k_nb[2], a.k_nb[3], a.v_nb[0], a.v_nb[1], a.v_nb[2], a.v_nb[3], a.mask_nb[1], a.mask_nb[2],
        a.mask_nb[3], a.sinks, a.sink_stride_q, a.sink_stride_s, a.rel_nb[0], a.rel_nb[1], a.rel_nb[2], a.rel_nb[3],
        a.rel_ne3);
}

template <int D>
void nabla_cuda_banded_f32_split_start(const nabla_cuda_banded_f32_args & a, nabla_cuda_banded_dim grid,
                                       cudaStream_t stream) {
    const dim3 g((unsigned) grid.x, (unsigned) grid.y, (unsigned) grid.z);
    flash_attn_ext_banded_f32_split<D, 4><<<g, 128, 0, stream>>>(
        a.q, a.k, a.v, a.mask, a.rel, a.dst, a.scale, a.k_type, a.v_type, a.rel_type, a.n_q, a.n_kv, a.n_head,
        a.n_head_kv, a.chunks, a.keys_per_chunk, a.rel_extent, a.mask_ne2, a.mask_ne3, a.q_nb[1], a.q_nb[2], a.q_nb[3],
        a.k_nb[0], a.k_nb[1], a.k_nb[2], a.k_nb[3], a.v_nb[0], a.v_nb[1], a.v_nb[2], a.v_nb[3], a.mask_nb[1],
        a.mask_nb[2], a.mask_nb[3], a.rel_nb[0], a.rel_nb[1], a.rel_nb[2], a.rel_nb[3], a.rel_ne3);
}

template <int D>
void nabla_cuda_banded_merge_start(const nabla_cuda_banded_merge_args & a, nabla_cuda_banded_dim grid,
                                   cudaStream_t stream) {
    const dim3 g((unsigned) grid.x, (unsigned) grid.y, (unsigned) grid.z);
    flash_attn_ext_banded_f32_merge<D><<<g, 128, 0, stream>>>(a.partial, a.dst, a.rows, a.n_head, a.n_q, a.parts,
                                                              a.sinks, a.sink_stride_q, a.sink_stride_s);
}

#define NABLA_CUDA_BANDED_F32_UNIT(D)                                                                             \
    template void nabla_cuda_banded_f32_start<D>(const nabla_cuda_banded_f32_args &, nabla_cuda_banded_dim,       \
                                                 cudaStream_t);                                                   \
    template void nabla_cuda_banded_f32_split_start<D>(const nabla_cuda_banded_f32_args &, nabla_cuda_banded_dim, \
                                                       cudaStream_t);                                             \
    template void nabla_cuda_banded_merge_start<D>(const nabla_cuda_banded_merge_args &, nabla_cuda_banded_dim,   \
                                                   cudaStream_t)
