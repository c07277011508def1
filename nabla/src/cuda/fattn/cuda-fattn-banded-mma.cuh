#pragma once
// The banded tensor-core kernel and the mask-tile classifier it reads.
//
// A block of N warps takes one query tile of 16 N queries of one head and sequence over one KV
// split; each warp owns 16 queries. The block stages each KV tile of 64 keys in shared memory as
// half precision (F16 copied, Q4_0 and Q8_0 decoded from their blocks), each warp multiplies its
// half-precision queries with the keys on tensor cores, adds scale, relative logit and mask in f32,
// runs the online softmax over the tile and multiplies the probabilities with the values on
// tensor cores. One split writes the normalised output (sink applied); several write part records
// for the merge of the f32 kernels.
#include "ptx/cuda-ptx-mma.cuh"
#include "base/nabla-quant-blocks.h"
#include "cuda-fattn-banded-elem.h"
#include "cuda-fattn-banded-launch.h"

#include <cuda_fp16.h>
#include <cuda_runtime.h>

// Tile-flag bytes: a tile whose mask entries are all -inf is skipped, one whose entries are all 0
// is not read, any other is read per element.
enum : uint8_t {
    NABLA_CUDA_BANDED_TILE_MIXED = 0,
    NABLA_CUDA_BANDED_TILE_MASKED = 1,
    NABLA_CUDA_BANDED_TILE_ZERO = 2,
};

// Keys per KV tile of the tensor-core kernels.
constexpr int NABLA_CUDA_BANDED_KV_TILE = 64;

// One byte per (KV tile = blockIdx.x, query tile = blockIdx.y, mask slice = blockIdx.z).
__global__ void __launch_bounds__(256)
    flash_attn_ext_banded_mma_tile_flags(const char * mask, uint8_t * flags, const int64_t n_q, const int64_t n_kv,
                                         const int q_tile, const int64_t mask_ne2, const uint64_t nbm1,
                                         const uint64_t nbm2, const uint64_t nbm3);

namespace nabla_cuda_banded {

__device__ __forceinline__ uint32_t pack_f(float a, float b) {
    const half2 h = __floats2half2_rn(a, b);
    return *reinterpret_cast<const uint32_t *>(&h);
}

__device__ __forceinline__ uint32_t pack_h(half a, half b) {
    const half2 h = __halves2half2(a, b);
    return *reinterpret_cast<const uint32_t *>(&h);
}

__device__ __forceinline__ float quad_max(float v) {
    v = fmaxf(v, __shfl_xor_sync(0xffffffffu, v, 1));
    return fmaxf(v, __shfl_xor_sync(0xffffffffu, v, 2));
}

__device__ __forceinline__ float quad_sum(float v) {
    v += __shfl_xor_sync(0xffffffffu, v, 1);
    return v + __shfl_xor_sync(0xffffffffu, v, 2);
}

__device__ __forceinline__ half half_of_bits(nabla_half bits) {
    uint16_t u;
    memcpy(&u, &bits, sizeof(u));
    return __ushort_as_half(u);
}

// Stages keys [j0, j0 + 64) of one KV head into tile (rows of `row` halves); keys past n_kv are 0.
template <int D, int T, int nthreads>
__device__ __forceinline__ void stage(half * tile, int row, const char * base, uint64_t nb1, int64_t j0, int64_t n_kv) {
    constexpr int KT = NABLA_CUDA_BANDED_KV_TILE;
    if constexpr (T == NABLA_TYPE_F16) {
        constexpr int chunks = D / 8;   // 16 bytes each
        for (int idx = threadIdx.x; idx < KT * chunks; idx += nthreads) {
            const int key = idx / chunks, c = idx % chunks;
            uint4 v = make_uint4(0, 0, 0, 0);
            if (j0 + key < n_kv) {
                v = *reinterpret_cast<const uint4 *>(base + (j0 + key) * nb1 + 16 * c);
            }
            *reinterpret_cast<uint4 *>(tile + key * row + 8 * c) = v;
        }
    } else {
        constexpr int blocks = D / 32;
        for (int idx = threadIdx.x; idx < KT * blocks; idx += nthreads) {
            const int key = idx / blocks, b = idx % blocks;
            half * out = tile + key * row + 32 * b;
            if (j0 + key >= n_kv) {
                for (int e = 0; e < 32; e += 2) {
                    *reinterpret_cast<half2 *>(out + e) = __float2half2_rn(0.0f);
                }
                continue;
            }
            const char * rp = base + (j0 + key) * nb1;
            if constexpr (T == NABLA_TYPE_Q4_0) {
                const block_q4_0 * x = reinterpret_cast<const block_q4_0 *>(rp) + b;
                const float d = __half2float(half_of_bits(x->d));
                for (int e = 0; e < 16; e += 2) {
                    const int q0 = x->qs[e], q1 = x->qs[e + 1];
                    *reinterpret_cast<half2 *>(out + e) = __floats2half2_rn(((q0 & 0xF) - 8) * d, ((q1 & 0xF) - 8) * d);
                    *reinterpret_cast<half2 *>(out + 16 + e) =
                        __floats2half2_rn(((q0 >> 4) - 8) * d, ((q1 >> 4) - 8) * d);
                }
            } else {
                const block_q8_0 * x = reinterpret_cast<const block_q8_0 *>(rp) + b;
                const float d = __half2float(half_of_bits(x->d));
                for (int e = 0; e < 32; e += 2) {
                    *reinterpret_cast<half2 *>(out + e) = __floats2half2_rn(x->qs[e] * d, x->qs[e + 1] * d);
                }
            }
        }
    }
}

}   // namespace nabla_cuda_banded

template <int D, int N, int T>
__global__ void __launch_bounds__(32 * N)
    flash_attn_ext_banded_mma(const char * Q, const char * K, const char * V, const char * mask,
                              const uint8_t * tile_flags, const char * rel, const float * sinks, float * dst,
                              float * partial, const float scale, const int rel_type, const int64_t n_q,
                              const int64_t n_kv, const int64_t n_head, const int64_t n_head_kv, const int64_t splits,
                              const int64_t tiles_per_split, const int64_t rel_extent, const int64_t mask_ne2,
                              const int64_t mask_ne3, const uint64_t nbq1, const uint64_t nbq2, const uint64_t nbq3,
                              const uint64_t nbk1, const uint64_t nbk2, const uint64_t nbk3, const uint64_t nbv1,
                              const uint64_t nbv2, const uint64_t nbv3, const uint64_t nbm1, const uint64_t nbm2,
                              const uint64_t nbm3, const uint64_t nbr0, const uint64_t nbr1, const uint64_t nbr2,
                              const uint64_t nbr3, const int64_t rel_ne3, const int64_t sink_stride_q,
                              const int64_t sink_stride_s) {
    using namespace nabla_cuda_banded;
    constexpr int KT = NABLA_CUDA_BANDED_KV_TILE;
    constexpr int ROW = D + 8;   // keeps the rows of one fragment off one bank
    constexpr int DT = D / 8;    // 8-wide output column tiles
    constexpr int KS = D / 16;   // 16-deep steps over the head size
    __shared__ __align__(16) half ks[KT * ROW];
    __shared__ __align__(16) half vs[KT * ROW];

    const int lane = threadIdx.x % 32, w = threadIdx.x / 32;
    const int64_t q_tiles = (n_q + 16 * N - 1) / (16 * N);
    const int64_t kv_tiles = (n_kv + KT - 1) / KT;
    const int64_t qt = blockIdx.x % q_tiles, split = blockIdx.x / q_tiles;
    const int64_t h = blockIdx.y, s = blockIdx.z, g = h / (n_head / n_head_kv);
    const int64_t rows[2] = {qt * 16 * N + 16 * w + lane / 4, qt * 16 * N + 16 * w + lane / 4 + 8};
    const int col = 2 * (lane % 4);

    // the warp's queries as A fragments
    uint32_t qa[KS][4];
#pragma unroll
    for (int k = 0; k < KS; ++k) {
#pragma unroll
        for (int e = 0; e < 4; ++e) {
            const int64_t i = rows[e % 2];
            const int c = 16 * k + col + (e / 2) * 8;
            float a = 0.0f, b = 0.0f;
            if (i < n_q) {
                const float * qp = (const float *) (Q + i * nbq1 + h * nbq2 + s * nbq3) + c;
                a = qp[0];
                b = qp[1];
            }
            qa[k][e] = pack_f(a, b);
        }
    }

    const char * kbase = K + g * nbk2 + s * nbk3;
    const char * vbase = V + g * nbv2 + s * nbv3;
    const int64_t slice = mask != nullptr ? (h % mask_ne2) + (s % mask_ne3) * mask_ne2 : 0;
    const char * mbase = mask != nullptr ? mask + (h % mask_ne2) * nbm2 + (s % mask_ne3) * nbm3 : nullptr;
    const char * rbase = rel + h * nbr1 + (s % rel_ne3) * nbr3;

    float o[DT][4] = {};
    float m[2] = {-INFINITY, -INFINITY};
    float l[2] = {0.0f, 0.0f};   // this lane's share of the sums

    const int64_t t0 = split * tiles_per_split;
    const int64_t t1 = t0 + tiles_per_split < kv_tiles ? t0 + tiles_per_split : kv_tiles;
    for (int64_t kt = t0; kt < t1; ++kt) {
        const uint8_t flag =
            mask != nullptr ? tile_flags[(slice * q_tiles + qt) * kv_tiles + kt] : NABLA_CUDA_BANDED_TILE_ZERO;
        if (flag == NABLA_CUDA_BANDED_TILE_MASKED) {
            continue;   // the same for every warp of the block
        }
        const int64_t j0 = kt * KT;
        __syncthreads();
        stage<D, T, 32 * N>(ks, ROW, kbase, nbk1, j0, n_kv);
        stage<D, T, 32 * N>(vs, ROW, vbase, nbv1, j0, n_kv);
        __syncthreads();

        float sc[KT / 8][4] = {};
#pragma unroll
        for (int nt = 0; nt < KT / 8; ++nt) {
            const half * kr = ks + (nt * 8 + lane / 4) * ROW + col;
#pragma unroll
            for (int k = 0; k < KS; ++k) {
                const uint32_t b0 = *reinterpret_cast<const uint32_t *>(kr + 16 * k);
                const uint32_t b1 = *reinterpret_cast<const uint32_t *>(kr + 16 * k + 8);
                nabla_cuda_mma_f16_f32(sc[nt], qa[k], b0, b1);
            }
        }

        float tmax[2] = {-INFINITY, -INFINITY};
#pragma unroll
        for (int nt = 0; nt < KT / 8; ++nt) {
#pragma unroll
            for (int e = 0; e < 4; ++e) {
                const int64_t i = rows[e / 2];
                const int64_t j = j0 + nt * 8 + col + e % 2;
                float x = -INFINITY;
                if (i < n_q && j < n_kv) {
                    const float mv = flag == NABLA_CUDA_BANDED_TILE_MIXED
                                         ? nabla_cuda_banded_load(mbase + i * nbm1 + 2 * j, NABLA_TYPE_F16)
                                         : 0.0f;
                    if (mv != -INFINITY) {
                        x = scale * sc[nt][e];
                        const int64_t p = n_kv - n_q + i;
                        if (nabla_cuda_banded_rel_applies(p, j, rel_extent)) {
                            x += nabla_cuda_banded_load(rbase + i * nbr2 + (p - j) * nbr0, rel_type);
                        }
                        x += mv;
                    }
                }
                sc[nt][e] = x;
                tmax[e / 2] = fmaxf(tmax[e / 2], x);
            }
        }
        float f[2];
#pragma unroll
        for (int r = 0; r < 2; ++r) {
            const float mx = fmaxf(m[r], quad_max(tmax[r]));
            f[r] = nabla_cuda_banded_factor(m[r], mx);
            m[r] = mx;
            l[r] *= f[r];
        }
#pragma unroll
        for (int nt = 0; nt < KT / 8; ++nt) {
#pragma unroll
            for (int e = 0; e < 4; ++e) {
                const float x = sc[nt][e];
                const float pv = x == -INFINITY ? 0.0f : expf(x - m[e / 2]);
                sc[nt][e] = pv;
                l[e / 2] += pv;
            }
        }
#pragma unroll
        for (int dt = 0; dt < DT; ++dt) {
            o[dt][0] *= f[0];
            o[dt][1] *= f[0];
            o[dt][2] *= f[1];
            o[dt][3] *= f[1];
        }
#pragma unroll
        for (int kk = 0; kk < KT / 16; ++kk) {
            const uint32_t pa[4] = {
                pack_f(sc[2 * kk][0], sc[2 * kk][1]),
                pack_f(sc[2 * kk][2], sc[2 * kk][3]),
                pack_f(sc[2 * kk + 1][0], sc[2 * kk + 1][1]),
                pack_f(sc[2 * kk + 1][2], sc[2 * kk + 1][3]),
            };
            const half * v0 = vs + (16 * kk + col) * ROW + lane / 4;
#pragma unroll
            for (int dt = 0; dt < DT; ++dt) {
                const half * vp = v0 + 8 * dt;
                const uint32_t b0 = pack_h(vp[0], vp[ROW]);
                const uint32_t b1 = pack_h(vp[8 * ROW], vp[9 * ROW]);
                nabla_cuda_mma_f16_f32(o[dt], pa, b0, b1);
            }
        }
    }

#pragma unroll
    for (int r = 0; r < 2; ++r) {
        l[r] = quad_sum(l[r]);
        const int64_t i = rows[r];
        if (i >= n_q) {
            continue;
        }
        const int64_t row = nabla_cuda_banded_row(h, i, s, n_head, n_q);
        if (splits == 1) {
            const float stats[2] = {m[r], l[r]};
            const bool has_sink = sinks != nullptr;
            const float sink = has_sink ? nabla_cuda_banded_sink(sinks, h, i, s, sink_stride_q, sink_stride_s) : 0.0f;
            float M, inv;
            nabla_cuda_banded_merge_stats(stats, 1, 0, has_sink, sink, &M, &inv);
            const float fac = inv == 0.0f ? 0.0f : nabla_cuda_banded_factor(m[r], M) * inv;
            float * out = dst + row * D + col;
#pragma unroll
            for (int dt = 0; dt < DT; ++dt) {
                out[8 * dt] = o[dt][2 * r] * fac;
                out[8 * dt + 1] = o[dt][2 * r + 1] * fac;
            }
        } else {
            float * rec = partial + (row * splits + split) * (D + 2);
#pragma unroll
            for (int dt = 0; dt < DT; ++dt) {
                rec[8 * dt + col] = o[dt][2 * r];
                rec[8 * dt + col + 1] = o[dt][2 * r + 1];
            }
            if (lane % 4 == 0) {
                rec[D] = m[r];
                rec[D + 1] = l[r];
            }
        }
    }
}

template <int D, int N, int T> cudaError_t nabla_cuda_banded_mma_occupancy(int * blocks_per_sm) {
    return cudaOccupancyMaxActiveBlocksPerMultiprocessor(blocks_per_sm, flash_attn_ext_banded_mma<D, N, T>, 32 * N, 0);
}

template <int D, int N, int T>
void nabla_cuda_banded_mma_start(const nabla_cuda_banded_mma_args & a, nabla_cuda_banded_dim grid,
                                 cudaStream_t stream) {
    const dim3 g((unsigned) grid.x, (unsigned) grid.y, (unsigned) grid.z);
    flash_attn_ext_banded_mma<D, N, T><<<g, 32 * N, 0, stream>>>(
        a.q, a.k, a.v, a.mask, a.tile_flags, a.rel, a.sinks, a.dst, a.partial, a.scale, a.rel_type, a.n_q, a.n_kv,
        a.n_head, a.n_head_kv, a.splits, a.tiles_per_split, a.rel_extent, a.mask_ne2, a.mask_ne3, a.q_nb[1], a.q_nb[2],
        a.q_nb[3], a.k_nb[1], a.k_nb[2], a.k_nb[3], a.v_nb[1], a.v_nb[2], a.v_nb[3], a.mask_nb[1], a.mask_nb[2],
        a.mask_nb[3], a.rel_nb[0], a.rel_nb[1], a.rel_nb[2], a.rel_nb[3], a.rel_ne3, a.sink_stride_q, a.sink_stride_s);
}

// The three warp counts of one (D, T).
#define NABLA_CUDA_BANDED_MMA_UNIT(D, T)                                                                          \
    template cudaError_t nabla_cuda_banded_mma_occupancy<D, 1, T>(int *);                                         \
    template cudaError_t nabla_cuda_banded_mma_occupancy<D, 2, T>(int *);                                         \
    template cudaError_t nabla_cuda_banded_mma_occupancy<D, 4, T>(int *);                                         \
    template void nabla_cuda_banded_mma_start<D, 1, T>(const nabla_cuda_banded_mma_args &, nabla_cuda_banded_dim, \
                                                       cudaStream_t);                                             \
    template void nabla_cuda_banded_mma_start<D, 2, T>(const nabla_cuda_banded_mma_args &, nabla_cuda_banded_dim, \
                                                       cudaStream_t);                                             \
    template void nabla_cuda_banded_mma_start<D, 4, T>(const nabla_cuda_banded_mma_args &, nabla_cuda_banded_dim, \
                                                       cudaStream_t)
