#pragma once
// The chunked gated delta net kernel on bfloat16 tensor cores (m16n8k16, f32 accumulation),
// included by gdn-mma-c32.cu and gdn-mma-c128.cu. Tokens go in chunks of 16; each operand is split
// into bfloat16 hi and lo parts and every product is lo*hi + hi*lo + hi*hi. A block keeps its
// 128 (key) by C (value) slice of the transposed state in accumulator registers for the whole run:
// warp w owns keys 16w .. 16w + 15. Built for compute capability 8.0 and later (empty before).
#include "core/cuda-device-code.cuh"
#include "ptx/cuda-ptx-mma.cuh"
#include "cuda-gdn-kernels.h"
#include "cuda-gdn-threads.h"

#include <stdint.h>

namespace nabla_cuda_gated_delta_net_mma {

struct frag_a {
    uint32_t x[4];
};
struct frag_b {
    uint32_t x[2];
};

static __device__ __forceinline__ void mma(float (&d)[4], const frag_a & a, const frag_b & b) {
    nabla_cuda_mma_bf16_f32(d, a.x, b.x[0], b.x[1]);
}

// The split product, the lo*lo term dropped.
static __device__ __forceinline__ void mma3(float (&d)[4], const frag_a & ah, const frag_a & al, const frag_b & bh,
                                            const frag_b & bl) {
    mma(d, al, bh);
    mma(d, ah, bl);
    mma(d, ah, bh);
}

static __device__ __forceinline__ uint32_t ld_pair(const uint16_t * tile, int row, int col, int len) {
    return *(const uint32_t *) (tile + nabla_cuda_gdn_swizzle(row, col, len));
}

static __device__ __forceinline__ uint32_t ld_one(const uint16_t * tile, int row, int col, int len) {
    return tile[nabla_cuda_gdn_swizzle(row, col, len)];
}

// A (16 x 16) at (m0, k0) of a tile stored [m][k].
static __device__ __forceinline__ frag_a load_a(const uint16_t * tile, int m0, int k0, int len) {
    const int g = threadIdx.x >> 2, t = threadIdx.x & 3;
    return {{ld_pair(tile, m0 + g, k0 + 2 * t, len), ld_pair(tile, m0 + g + 8, k0 + 2 * t, len),
             ld_pair(tile, m0 + g, k0 + 2 * t + 8, len), ld_pair(tile, m0 + g + 8, k0 + 2 * t + 8, len)}};
}

// A (16 x 16) at (m0, k0) of a tile stored [k][m].
static __device__ __forceinline__ frag_a load_a_trans(const uint16_t * tile, int m0, int k0, int len) {
    const int g = threadIdx.x >> 2, t = threadIdx.x & 3;
    auto pair = [&](int m, int k) { return ld_one(tile, k, m, len) | (ld_one(tile, k + 1, m, len) << 16); };
    return {{pair(m0 + g, k0 + 2 * t), pair(m0 + g + 8, k0 + 2 * t), pair(m0 + g, k0 + 2 * t + 8),
             pair(m0 + g + 8, k0 + 2 * t + 8)}};
}

// B (16 x 8) at (k0, n0) of a tile stored [n][k].
static __device__ __forceinline__ frag_b load_b(const uint16_t * tile, int n0, int k0, int len) {
    const int g = threadIdx.x >> 2, t = threadIdx.x & 3;
    return {{ld_pair(tile, n0 + g, k0 + 2 * t, len), ld_pair(tile, n0 + g, k0 + 2 * t + 8, len)}};
}

static __device__ __forceinline__ void st_split(uint16_t * hi, uint16_t * lo, int at, float x) {
    const nabla_cuda_bf16_split s = nabla_cuda_bf16_split_of(x);
    hi[at] = s.hi;
    lo[at] = s.lo;
}

// Row and column of accumulator element e of this lane.
static __device__ __forceinline__ int acc_row(int e) { return (int) (threadIdx.x >> 2) + (e >= 2 ? 8 : 0); }
static __device__ __forceinline__ int acc_col(int e) { return 2 * (int) (threadIdx.x & 3) + (e & 1); }

// 4 consecutive floats of token t's q and k rows (zero at or beyond n_tokens).
static __device__ __forceinline__ void load_rows(const float * qb, const float * kb, int64_t t, int64_t n_tokens,
                                                 int64_t stride, float (&qv)[4], float (&kv)[4]) {
    if (t >= n_tokens) {
        for (int e = 0; e < 4; ++e) {
            qv[e] = kv[e] = 0.0f;
        }
        return;
    }
    const float * qp = qb + t * stride + 4 * threadIdx.x;
    const float * kp = kb + t * stride + 4 * threadIdx.x;
    if ((((uintptr_t) qp | (uintptr_t) kp) & 15) == 0) {
        const float4 q4 = *(const float4 *) qp;
        const float4 k4 = *(const float4 *) kp;
        qv[0] = q4.x, qv[1] = q4.y, qv[2] = q4.z, qv[3] = q4.w;
        kv[0] = k4.x, kv[1] = k4.y, kv[2] = k4.z, kv[3] = k4.w;
    } else {
        for (int e = 0; e < 4; ++e) {
            qv[e] = qp[e];
            kv[e] = kp[e];
        }
    }
}

template <int chunk, int C, int min_blocks>
static __global__ void __launch_bounds__(256, min_blocks) gdn_single(const nabla_cuda_gdn_mma_args a) {
    static_assert(chunk == 16 && (C == 32 || C == 128), "16-token chunks of 32 or 128 value columns");
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 800
    NABLA_CUDA_DYNAMIC_SHARED_ALIGNED(unsigned char, smem, 16);
    auto region = [&](int r) { return smem + nabla_cuda_gdn_region_offset(r, C); };
    uint16_t * q_hi = (uint16_t *) region(NABLA_CUDA_GDN_Q_HI);
    uint16_t * q_lo = (uint16_t *) region(NABLA_CUDA_GDN_Q_LO);
    uint16_t * k_hi = (uint16_t *) region(NABLA_CUDA_GDN_K_HI);
    uint16_t * k_lo = (uint16_t *) region(NABLA_CUDA_GDN_K_LO);
    uint16_t * p_hi = (uint16_t *) region(NABLA_CUDA_GDN_P_HI);
    uint16_t * p_lo = (uint16_t *) region(NABLA_CUDA_GDN_P_LO);
    uint16_t * t_hi = (uint16_t *) region(NABLA_CUDA_GDN_T_HI);
    uint16_t * t_lo = (uint16_t *) region(NABLA_CUDA_GDN_T_LO);
    uint16_t * w_hi = (uint16_t *) region(NABLA_CUDA_GDN_W_HI);
    uint16_t * w_lo = (uint16_t *) region(NABLA_CUDA_GDN_W_LO);
    uint16_t * s_hi = (uint16_t *) region(NABLA_CUDA_GDN_STATE_HI);   // later U, [value][token]
    uint16_t * s_lo = (uint16_t *) region(NABLA_CUDA_GDN_STATE_LO);
    float * A_s = (float *) region(NABLA_CUDA_GDN_A);
    float * G_s = (float *) region(NABLA_CUDA_GDN_G);
    float * B_s = (float *) region(NABLA_CUDA_GDN_BETA);

    constexpr int D = 128;                // head size
    constexpr int per_pair = D / C;       // blocks per (sequence, head)
    constexpr int NT = C / 8;             // state n-tiles per warp
    constexpr int OW = C == 32 ? 1 : 2;   // O/W n-tiles of a holding warp
    const int warp = (int) threadIdx.y;
    const int lane = (int) threadIdx.x;
    const int tid = warp * 32 + lane;
    const int64_t blk = blockIdx.x;
    const int64_t seq = blk / (per_pair * a.H);
    const int64_t h = (blk / per_pair) % a.H;
    const int c0 = C * (int) (blk % per_pair);
    const int64_t h_qk = h % a.H_k;
    const int64_t seq_qk = seq / a.seq_ratio;
    const float * qb = a.q + h_qk * a.sq_h + seq_qk * a.sq_s;
    const float * kb = a.k + h_qk * a.sq_h + seq_qk * a.sq_s;
    const float * vb = a.v + h * a.sv_h + seq * a.sv_s;
    const float * bb = a.beta + h * a.sb_h + seq * a.sb_s;
    const float * gb = a.g + h * a.sb_h + seq * a.sb_s;
    const int64_t state0 = (seq * a.H + h) * D * D;
    const int64_t n_tokens = a.n_tokens;

    // the O/W n-tile s of this warp, -1 for none
    auto ow_tile = [&](int s) { return C == 32 ? (warp >= 4 ? warp - 4 : -1) : 2 * warp + s; };

    float st[NT][4];
#pragma unroll
    for (int nt = 0; nt < NT; ++nt) {
#pragma unroll
        for (int e = 0; e < 4; ++e) {
            const int key = 16 * warp + acc_row(e);
            st[nt][e] = a.state[state0 + (int64_t) (c0 + 8 * nt + acc_col(e)) * D + key];
        }
    }

    auto store_rows = [&](int row, const float(&qv)[4], const float(&kv)[4]) {
        for (int e = 0; e < 4; ++e) {
            const int at = nabla_cuda_gdn_swizzle(row, 4 * lane + e, D);
            st_split(q_hi, q_lo, at, qv[e] * a.scale);
            st_split(k_hi, k_lo, at, kv[e]);
        }
    };

    float pq[4], pk[4];
    load_rows(qb, kb, warp, n_tokens, a.sq_t, pq, pk);

    for (int64_t t0 = 0; t0 < n_tokens; t0 += chunk) {
        const int n = (int) (n_tokens - t0 < chunk ? n_tokens - t0 : chunk);
        {
            store_rows(warp, pq, pk);
            float q2[4], k2[4];
            load_rows(qb, kb, t0 + 8 + warp, n_tokens, a.sq_t, q2, k2);
            store_rows(warp + 8, q2, k2);
        }
        if (warp == 0) {
            float gv = lane < n ? gb[(t0 + lane) * a.sb_t] : 0.0f;
            const float bv = lane < n ? bb[(t0 + lane) * a.sb_t] : 0.0f;
#pragma unroll
            for (int off = 1; off < 32; off <<= 1) {
                const float o = __shfl_up_sync(0xFFFFFFFFu, gv, off);
                if (lane >= off) {
                    gv += o;
                }
            }
            if (lane < chunk) {
                G_s[lane] = gv;
                B_s[lane] = bv;
            }
        }
#pragma unroll
        for (int nt = 0; nt < NT; ++nt) {
#pragma unroll
            for (int e = 0; e < 4; ++e) {
                st_split(s_hi, s_lo, nabla_cuda_gdn_swizzle(8 * nt + acc_col(e), 16 * warp + acc_row(e), D), st[nt][e]);
            }
        }
        __syncthreads();

        load_rows(qb, kb, t0 + chunk + warp, n_tokens, a.sq_t, pq, pk);

        // A = beta exp(G_i - G_j) k_i.k_j (j < i), P = exp(G_i - G_j) q_i.k_j (j <= i)
        auto scores = [&](bool is_p, int nt) {
            float acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
            const uint16_t * xh = is_p ? q_hi : k_hi;
            const uint16_t * xl = is_p ? q_lo : k_lo;
#pragma unroll
            for (int ks = 0; ks < D / 16; ++ks) {
                mma3(acc, load_a(xh, 0, 16 * ks, D), load_a(xl, 0, 16 * ks, D), load_b(k_hi, 8 * nt, 16 * ks, D),
                     load_b(k_lo, 8 * nt, 16 * ks, D));
            }
            for (int e = 0; e < 4; ++e) {
                const int i = acc_row(e), j = 8 * nt + acc_col(e);
                const float decay = nabla_cuda_exp_fast(G_s[i] - G_s[j]);
                if (is_p) {
                    const float x = j <= i && i < n ? decay * acc[e] : 0.0f;
                    st_split(p_hi, p_lo, nabla_cuda_gdn_swizzle(i, j, 16), x);
                } else {
                    A_s[i * 16 + j] = j < i && i < n ? B_s[i] * decay * acc[e] : 0.0f;
                }
            }
        };
        // O = exp(G_i) q_i.S_j into registers; W = beta_i (v_ij - exp(G_i) k_i.S_j), stored [j][i]
        float o_acc[OW][4];
        auto outputs_and_values = [&](int s, int nt) {
            float w[4] = {0.0f, 0.0f, 0.0f, 0.0f};
            for (int e = 0; e < 4; ++e) {
                o_acc[s][e] = 0.0f;
            }
#pragma unroll
            for (int ks = 0; ks < D / 16; ++ks) {
                const frag_b bh = load_b(s_hi, 8 * nt, 16 * ks, D);
                const frag_b bl = load_b(s_lo, 8 * nt, 16 * ks, D);
                mma3(o_acc[s], load_a(q_hi, 0, 16 * ks, D), load_a(q_lo, 0, 16 * ks, D), bh, bl);
                mma3(w, load_a(k_hi, 0, 16 * ks, D), load_a(k_lo, 0, 16 * ks, D), bh, bl);
            }
            for (int e = 0; e < 4; ++e) {
                const int i = acc_row(e), j = 8 * nt + acc_col(e);
                const float eg = nabla_cuda_exp_fast(G_s[i]);
                o_acc[s][e] *= eg;
                const float x = i < n ? B_s[i] * (vb[(t0 + i) * a.sv_t + c0 + j] - eg * w[e]) : 0.0f;
                st_split(w_hi, w_lo, nabla_cuda_gdn_swizzle(j, i, 16), x);
            }
        };

        if (warp < 2) {
            scores(false, warp);
        } else if (warp < 4) {
            scores(true, warp - 2);
        } else if (C == 32) {
            outputs_and_values(0, ow_tile(0));
        }
        __syncthreads();

        // T = (I + A)^-1, rows warp and warp + 8, lane j holding column j
        for (int half = 0; half < 2; ++half) {
            const int i = warp + 8 * half;
            float tj = lane < 16 ? (lane == i ? 1.0f : (lane < i ? -A_s[i * 16 + lane] : 0.0f)) : 0.0f;
            for (int m = i - 1; m >= 1; --m) {
                const float tm = __shfl_sync(0xFFFFFFFFu, tj, m);
                if (lane < m) {
                    tj = nabla_cuda_fma(-A_s[m * 16 + lane], tm, tj);
                }
            }
            if (lane < 16) {
                st_split(t_hi, t_lo, nabla_cuda_gdn_swizzle(i, lane, 16), tj);
            }
        }
        if (C == 128) {
            outputs_and_values(0, ow_tile(0));
            outputs_and_values(1, ow_tile(1));
        }
        __syncthreads();

        // U = T W over the state copy, stored [j][m]
        const bool holder = ow_tile(0) >= 0;
        if (holder) {
            for (int s = 0; s < OW; ++s) {
                const int nt = ow_tile(s);
                float u[4] = {0.0f, 0.0f, 0.0f, 0.0f};
                mma3(u, load_a(t_hi, 0, 0, 16), load_a(t_lo, 0, 0, 16), load_b(w_hi, 8 * nt, 0, 16),
                     load_b(w_lo, 8 * nt, 0, 16));
                for (int e = 0; e < 4; ++e) {
                    st_split(s_hi, s_lo, nabla_cuda_gdn_swizzle(8 * nt + acc_col(e), acc_row(e), 16), u[e]);
                }
            }
        }
        __syncthreads();

        // output O + P U for the chunk's valid tokens
        if (holder) {
            for (int s = 0; s < OW; ++s) {
                const int nt = ow_tile(s);
                mma3(o_acc[s], load_a(p_hi, 0, 0, 16), load_a(p_lo, 0, 0, 16), load_b(s_hi, 8 * nt, 0, 16),
                     load_b(s_lo, 8 * nt, 0, 16));
                for (int e = 0; e < 4; ++e) {
                    const int i = acc_row(e);
                    if (i < n) {
                        a.output[((seq * n_tokens + t0 + i) * a.H + h) * D + c0 + 8 * nt + acc_col(e)] = o_acc[s][e];
                    }
                }
            }
        }
        // U' = U exp(G_{n-1} - G_i) over W
        const float g_last = G_s[n - 1];
        for (int idx = tid; idx < 16 * C; idx += 256) {
            const int j = idx / 16, i = idx % 16;
            const int at = nabla_cuda_gdn_swizzle(j, i, 16);
            const float u = nabla_cuda_bf16_bits_to_f32(s_hi[at]) + nabla_cuda_bf16_bits_to_f32(s_lo[at]);
            st_split(w_hi, w_lo, at, u * nabla_cuda_exp_fast(g_last - G_s[i]));
        }
        __syncthreads();

        // S <- exp(G_{n-1}) S + K^T U'
        const float decay = nabla_cuda_exp_fast(g_last);
        const frag_a kth = load_a_trans(k_hi, 16 * warp, 0, D);
        const frag_a ktl = load_a_trans(k_lo, 16 * warp, 0, D);
#pragma unroll
        for (int nt = 0; nt < NT; ++nt) {
            for (int e = 0; e < 4; ++e) {
                st[nt][e] *= decay;
            }
            mma3(st[nt], kth, ktl, load_b(w_hi, 8 * nt, 0, 16), load_b(w_lo, 8 * nt, 0, 16));
        }
        __syncthreads();
    }

#pragma unroll
    for (int nt = 0; nt < NT; ++nt) {
#pragma unroll
        for (int e = 0; e < 4; ++e) {
            const int key = 16 * warp + acc_row(e);
            a.state_target[state0 + (int64_t) (c0 + 8 * nt + acc_col(e)) * D + key] = st[nt][e];
        }
    }
#else
    (void) a;
#endif
}

}   // namespace nabla_cuda_gated_delta_net_mma
