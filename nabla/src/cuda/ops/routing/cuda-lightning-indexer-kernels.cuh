#pragma once
// The lightning-indexer kernels (vector, tile and tensor-core families) and their launchers,
// included by the instance files lightning-indexer-*.cu.
#include "ptx/cuda-ptx-mma.cuh"
#include "core/cuda-block-reduce.cuh"
#include "cuda-lightning-indexer-threads.h"
#include "cuda-lightning-indexer.h"

#include <cuda_fp16.h>

#define NABLA_CUDA_LI_PARAMS                                                                                          \
    const float *__restrict__ q, const char *__restrict__ k, const float *__restrict__ w, const half *__restrict__ m, \
        float *__restrict__ dst, const int64_t B, const int64_t T, const int64_t N, const uint64_t nb1_d,             \
        const uint64_t nb2_d, const uint64_t nb3_d, const uint64_t nb1_q, const uint64_t nb2_q, const uint64_t nb3_q, \
        const uint64_t nb1_k, const uint64_t nb2_k, const uint64_t nb3_k, const uint64_t nb1_w, const uint64_t nb2_w, \
        const uint64_t nb3_w, const uint64_t nb1_m, const uint64_t nb2_m, const uint64_t nb3_m, const int64_t Bm

// The strides every family leaves unread.
#define NABLA_CUDA_LI_UNUSED \
    (void) B;                \
    (void) nb2_d;            \
    (void) nb1_k;            \
    (void) nb2_w;            \
    (void) nb2_m

// Four key elements d0 .. d0 + 3 of a row as floats: one 16-byte load for F32, one 8-byte load for
// F16 and BF16, the block decode for the quantized types.
template <int type> static __device__ __forceinline__ void li_load4(const char * row, int d0, float * out) {
    if constexpr (type == NABLA_TYPE_F32) {
        const float4 v = *(const float4 *) (row + 4 * d0);
        out[0] = v.x, out[1] = v.y, out[2] = v.z, out[3] = v.w;
    } else if constexpr (type == NABLA_TYPE_F16) {
        const uint2 v = *(const uint2 *) (row + 2 * d0);
        const float2 a = __half22float2(*(const half2 *) &v.x);
        const float2 b = __half22float2(*(const half2 *) &v.y);
        out[0] = a.x, out[1] = a.y, out[2] = b.x, out[3] = b.y;
    } else if constexpr (type == NABLA_TYPE_BF16) {
        const uint2 v = *(const uint2 *) (row + 2 * d0);
        out[0] = __uint_as_float(v.x << 16), out[1] = __uint_as_float(v.x & 0xFFFF0000u);
        out[2] = __uint_as_float(v.y << 16), out[3] = __uint_as_float(v.y & 0xFFFF0000u);
    } else {
#pragma unroll
        for (int i = 0; i < 4; ++i) {
            out[i] = nabla_cuda_li_key_value<type>(row, d0 + i);
        }
    }
}

// A key element in half precision, as the tensor-core kernel stages it: F16 copied, quantized
// values decoded in half (integer times scale, plus the offset for Q4_1 and Q5_1).
template <int type> static __device__ __forceinline__ half li_key_half(const char * row, int d) {
    if constexpr (type == NABLA_TYPE_F16) {
        return ((const half *) row)[d];
    } else if constexpr (type == NABLA_TYPE_F32 || type == NABLA_TYPE_BF16) {
        return __float2half_rn(nabla_cuda_li_key_value<type>(row, d));
    } else {
        const nabla_cuda_li_quant v = nabla_cuda_li_key_quant<type>(row, d);
        half r = __hmul(__int2half_rn(v.q), __ushort_as_half(v.d));
        if constexpr (type == NABLA_TYPE_Q4_1 || type == NABLA_TYPE_Q5_1) {
            r = __hadd(r, __ushort_as_half(v.m));
        }
        return r;
    }
}

static __device__ __forceinline__ float li_mask(const half * m, int64_t t, int64_t b, int64_t n, uint64_t nb1_m,
                                                uint64_t nb3_m, int64_t Bm) {
    return __half2float(((const half *) ((const char *) m + t * nb1_m + (b % Bm) * nb3_m))[n]);
}

static __device__ __forceinline__ float * li_dst(float * dst, int64_t t, int64_t b, uint64_t nb1_d, uint64_t nb3_d) {
    return (float *) ((char *) dst + t * nb1_d + b * nb3_d);
}

// One block: token blockIdx.y, outer index blockIdx.z, key rows from rows_per_block * blockIdx.x;
// warp w owns eight rows, lane l the head-dimension elements 4l .. 4l + 3.
template <int nwarps, int rows_per_block, int D, int H, int type>
static __global__ void __launch_bounds__(nwarps * 32) lightning_indexer_kernel_vec(NABLA_CUDA_LI_PARAMS) {
    static_assert(D == 128 && rows_per_block == 8 * nwarps && H % 4 == 0, "the vector kernel's shape");
    NABLA_CUDA_LI_UNUSED;
    constexpr int HC = H / 4;
    __shared__ __align__(16) float q_shared_f[HC * D];
    __shared__ float w_shared[HC];
    __shared__ float dst_shared[rows_per_block];
    const int lane = threadIdx.x, warp = threadIdx.y, tid = 32 * warp + lane;
    const int64_t t = blockIdx.y, b = blockIdx.z;
    const int64_t n0 = (int64_t) blockIdx.x * rows_per_block + 8 * warp;

    float kv[8][4];
#pragma unroll
    for (int j = 0; j < 8; ++j) {
        const int64_t n = n0 + j;
        if (n < N) {
            li_load4<type>(k + n * nb2_k + b * nb3_k, 4 * lane, kv[j]);
        } else {
            kv[j][0] = kv[j][1] = kv[j][2] = kv[j][3] = 0.0f;
        }
    }
    float acc[8] = {};
    const char * qt = (const char *) q + t * nb2_q + b * nb3_q;
    const float * wt = (const float *) ((const char *) w + t * nb1_w + b * nb3_w);
    for (int c = 0; c < 4; ++c) {
        if (tid < HC) {
            w_shared[tid] = wt[c * HC + tid];
        }
        for (int i = tid; i < HC * D / 4; i += nwarps * 32) {
            const int h = i / (D / 4), e = i % (D / 4);
            *(float4 *) (q_shared_f + h * D + 4 * e) = *(const float4 *) (qt + (c * HC + h) * nb1_q + 16 * e);
        }
        __syncthreads();
        for (int h = 0; h < HC; ++h) {
            const float4 qv = *(const float4 *) (q_shared_f + h * D + 4 * lane);
            const float wh = w_shared[h];
#pragma unroll
            for (int j = 0; j < 8; ++j) {
                float p = fmaf(qv.x, kv[j][0], 0.0f);
                p = fmaf(qv.y, kv[j][1], p);
                p = fmaf(qv.z, kv[j][2], p);
                p = fmaf(qv.w, kv[j][3], p);
                p = nabla_cuda_warp_sum(p);
                if (lane == 0) {
                    acc[j] = fmaf(wh, fmaxf(p, 0.0f), acc[j]);
                }
            }
        }
        __syncthreads();
    }
    if (lane == 0) {
#pragma unroll
        for (int j = 0; j < 8; ++j) {
            dst_shared[8 * warp + j] = acc[j];
        }
    }
    __syncthreads();
    if (tid < rows_per_block) {
        const int64_t n = (int64_t) blockIdx.x * rows_per_block + tid;
        if (n < N) {
            li_dst(dst, t, b, nb1_d, nb3_d)[n] = dst_shared[tid] + li_mask(m, t, b, n, nb1_m, nb3_m, Bm);
        }
    }
}

// Four heads, eight tokens from 8 * blockIdx.y and 64 key rows staged once in half precision.
template <int nwarps, int rows_per_block, int D, int H, int type>
static __global__ void __launch_bounds__(nwarps * 32) lightning_indexer_kernel_tile(NABLA_CUDA_LI_PARAMS) {
    static_assert(D == 128 && H == 4 && nwarps == 8 && rows_per_block == 64, "the tile kernel's shape");
    NABLA_CUDA_LI_UNUSED;
    constexpr int TOK = 8;
    __shared__ __align__(16) half k_shared[rows_per_block][D + 2];
    __shared__ __align__(16) float q_shared[H][TOK][D];
    __shared__ float w_shared[H][TOK];
    const int lane = threadIdx.x, warp = threadIdx.y, tid = 32 * warp + lane;
    const int64_t t0 = (int64_t) TOK * blockIdx.y, b = blockIdx.z;
    const int64_t n_base = (int64_t) rows_per_block * blockIdx.x;

    for (int i = tid; i < rows_per_block * D; i += nwarps * 32) {
        const int r = i / D, d = i % D;
        const int64_t n = n_base + r;
        const char * row = k + n * nb2_k + b * nb3_k;
        if constexpr (type == NABLA_TYPE_F16) {
            k_shared[r][d] = n < N ? ((const half *) row)[d] : __float2half_rn(0.0f);
        } else {
            k_shared[r][d] = __float2half_rn(n < N ? nabla_cuda_li_key_value<type>(row, d) : 0.0f);
        }
    }
    if (tid < H * TOK) {
        const int h = tid / TOK, tok = tid % TOK;
        const int64_t t = t0 + tok;
        w_shared[h][tok] = t < T ? ((const float *) ((const char *) w + t * nb1_w + b * nb3_w))[h] : 0.0f;
    }
    for (int i = tid; i < H * TOK * D; i += nwarps * 32) {
        const int h = i / (TOK * D), tok = (i / D) % TOK, d = i % D;
        const int64_t t = t0 + tok;
        q_shared[h][tok][d] =
            t < T ? ((const float *) ((const char *) q + h * nb1_q + t * nb2_q + b * nb3_q))[d] : 0.0f;
    }
    __syncthreads();

    const int tok = warp;
    float dot[2][H] = {};
    for (int d = 0; d < D; d += 2) {
#pragma unroll
        for (int r = 0; r < 2; ++r) {
            const float2 kf = __half22float2(*(const half2 *) &k_shared[lane + 32 * r][d]);
#pragma unroll
            for (int h = 0; h < H; ++h) {
                dot[r][h] = fmaf(q_shared[h][tok][d], kf.x, dot[r][h]);
                dot[r][h] = fmaf(q_shared[h][tok][d + 1], kf.y, dot[r][h]);
            }
        }
    }
    const int64_t t = t0 + tok;
    if (t >= T) {
        return;
    }
#pragma unroll
    for (int r = 0; r < 2; ++r) {
        const int64_t n = n_base + lane + 32 * r;
        if (n < N) {
            float s = 0.0f;
#pragma unroll
            for (int h = 0; h < H; ++h) {
                s = fmaf(fmaxf(dot[r][h], 0.0f), w_shared[h][tok], s);
            }
            li_dst(dst, t, b, nb1_d, nb3_d)[n] = s + li_mask(m, t, b, n, nb1_m, nb3_m, Bm);
        }
    }
}

// c += A B for one 16 x 8 tile over 16 head-dimension elements (half inputs, float accumulators).
static __device__ __forceinline__ void li_mma_16x8x16(float * c, const uint32_t * a, uint32_t b0, uint32_t b1) {
    nabla_cuda_mma_f16_f32(*reinterpret_cast<float(*)[4]>(c), *reinterpret_cast<const uint32_t(*)[4]>(a), b0, b1);
}

static __device__ __forceinline__ uint32_t li_ld_pair(const half * p) { return *(const uint32_t *) p; }

// Four halves of four floats, stored as two pairs.
static __device__ __forceinline__ void li_store_half4(half * p, float4 v) {
    *(half2 *) p = __floats2half2_rn(v.x, v.y);
    *(half2 *) (p + 2) = __floats2half2_rn(v.z, v.w);
}

// One token blockIdx.y, outer index blockIdx.z, 32 key rows from 32 * blockIdx.x; queries in
// chunks of 16 heads, the next chunk's rows loaded while warps 0 and 1 multiply the current one.
template <int nwarps, int rows_per_block, int D, int H, int type>
static __global__ void __launch_bounds__(nwarps * 32) lightning_indexer_kernel_mma(NABLA_CUDA_LI_PARAMS) {
    static_assert(D == 128 && nwarps == 4 && rows_per_block == 32 && H % 16 == 0, "the tensor-core kernel's shape");
    NABLA_CUDA_LI_UNUSED;
    constexpr int PAD = D + 8;
    constexpr int NCHUNK = H / 16;
    __shared__ float w_shared[H];
    __shared__ __align__(16) half q_shared[2][16][PAD];
    __shared__ __align__(16) half k_shared[rows_per_block][PAD];
    __shared__ float qk_chunk[16][40];
    __shared__ float score_shared[rows_per_block];
    const int lane = threadIdx.x, warp = threadIdx.y, tid = 32 * warp + lane;
    const int64_t t = blockIdx.y, b = blockIdx.z;
    const int64_t n_base = (int64_t) rows_per_block * blockIdx.x;
    const char * qt = (const char *) q + t * nb2_q + b * nb3_q;
    const float * wt = (const float *) ((const char *) w + t * nb1_w + b * nb3_w);

    for (int i = tid; i < H; i += nwarps * 32) {
        w_shared[i] = wt[i];
    }
    if (tid < rows_per_block) {
        score_shared[tid] = 0.0f;
    }
    for (int i = tid; i < rows_per_block * D; i += nwarps * 32) {
        const int r = i / D, d = i % D;
        const int64_t n = n_base + r;
        k_shared[r][d] = n < N ? li_key_half<type>(k + n * nb2_k + b * nb3_k, d) : __float2half_rn(0.0f);
    }
    for (int i = tid; i < 16 * D / 4; i += nwarps * 32) {
        const int h = i / (D / 4), e = i % (D / 4);
        li_store_half4(&q_shared[0][h][4 * e], *(const float4 *) (qt + h * nb1_q + 16 * e));
    }
    __syncthreads();

    const int g = lane / 4, t4 = lane % 4;
    for (int c = 0; c < NCHUNK; ++c) {
        const bool next = c + 1 < NCHUNK;
        float4 pre[4];
        if (next) {
#pragma unroll
            for (int u = 0; u < 4; ++u) {
                const int i = tid + nwarps * 32 * u;
                const int h = i / (D / 4), e = i % (D / 4);
                pre[u] = *(const float4 *) (qt + (16 * (c + 1) + h) * nb1_q + 16 * e);
            }
        }
        if (warp < 2) {
            float acc[2][4] = {};
            const half * qa = &q_shared[c % 2][0][0];
#pragma unroll
            for (int ks = 0; ks < D / 16; ++ks) {
                const int col = 16 * ks + 2 * t4;
                const uint32_t a[4] = {li_ld_pair(qa + g * PAD + col), li_ld_pair(qa + (g + 8) * PAD + col),
                                       li_ld_pair(qa + g * PAD + col + 8), li_ld_pair(qa + (g + 8) * PAD + col + 8)};
#pragma unroll
                for (int nt = 0; nt < 2; ++nt) {
                    const int row = 16 * warp + 8 * nt + g;
                    li_mma_16x8x16(acc[nt], a, li_ld_pair(&k_shared[row][col]), li_ld_pair(&k_shared[row][col + 8]));
                }
            }
#pragma unroll
            for (int nt = 0; nt < 2; ++nt) {
                const int col = 16 * warp + 8 * nt + 2 * t4;
                qk_chunk[g][col] = acc[nt][0];
                qk_chunk[g][col + 1] = acc[nt][1];
                qk_chunk[g + 8][col] = acc[nt][2];
                qk_chunk[g + 8][col + 1] = acc[nt][3];
            }
        }
        __syncthreads();
        if (next) {
#pragma unroll
            for (int u = 0; u < 4; ++u) {
                const int i = tid + nwarps * 32 * u;
                const int h = i / (D / 4), e = i % (D / 4);
                li_store_half4(&q_shared[(c + 1) % 2][h][4 * e], pre[u]);
            }
        }
        if (tid < rows_per_block) {
            float partial = 0.0f;
#pragma unroll
            for (int h = 0; h < 16; ++h) {
                partial = fmaf(w_shared[16 * c + h], fmaxf(qk_chunk[h][tid], 0.0f), partial);
            }
            score_shared[tid] += partial;
        }
        __syncthreads();
    }
    if (tid < rows_per_block) {
        const int64_t n = n_base + tid;
        if (n < N) {
            li_dst(dst, t, b, nb1_d, nb3_d)[n] = score_shared[tid] + li_mask(m, t, b, n, nb1_m, nb3_m, Bm);
        }
    }
}

// Instances: the launcher (the classic launch; the operation switch checks the error) and the kernel.
template <nabla_cuda_li_family F, int H, int type> struct li_kernel_of;
template <int H, int type> struct li_kernel_of<nabla_cuda_li_family::vec, H, type> {
    static constexpr auto kernel = lightning_indexer_kernel_vec<8, 64, 128, H, type>;
};
template <int H, int type> struct li_kernel_of<nabla_cuda_li_family::tile, H, type> {
    static constexpr auto kernel = lightning_indexer_kernel_tile<8, 64, 128, H, type>;
};
template <int H, int type> struct li_kernel_of<nabla_cuda_li_family::mma, H, type> {
    static constexpr auto kernel = lightning_indexer_kernel_mma<4, 32, 128, H, type>;
};

template <nabla_cuda_li_family F, int H, int type>
static void li_launch(const nabla_cuda_li_args & a, dim3 grid, dim3 block, cudaStream_t stream) {
    li_kernel_of<F, H, type>::kernel<<<grid, block, 0, stream>>>(
        a.q, a.k, a.w, (const half *) a.m, a.dst, a.B, a.T, a.N, a.nb1_d, a.nb2_d, a.nb3_d, a.nb1_q, a.nb2_q, a.nb3_q,
        a.nb1_k, a.nb2_k, a.nb3_k, a.nb1_w, a.nb2_w, a.nb3_w, a.nb1_m, a.nb2_m, a.nb3_m, a.Bm);
}

template <nabla_cuda_li_family F, int H, int type> static nabla_cuda_li_instance li_make() {
    return {li_launch<F, H, type>, (const void *) li_kernel_of<F, H, type>::kernel};
}

// The family's head counts: 4, 16, 32, 64 (vector), 4 (tile), 16, 32, 64 (tensor cores).
template <nabla_cuda_li_family F, int type> static nabla_cuda_li_instance li_by_heads(int heads) {
    constexpr bool four = F != nabla_cuda_li_family::mma;
    constexpr bool many = F != nabla_cuda_li_family::tile;
    if constexpr (four) {
        if (heads == 4) {
            return li_make<F, 4, type>();
        }
    }
    if constexpr (many) {
        switch (heads) {
            case 16: return li_make<F, 16, type>();
            case 32: return li_make<F, 32, type>();
            case 64: return li_make<F, 64, type>();
            default: break;
        }
    }
    return {nullptr, nullptr};
}
