#pragma once
// The tensor-core flash-attention kernel: one block computes the 8, 16, 32 or 64 columns (ncols1
// query positions of ncols2 heads that share a K/V head) of one output tile at a time over the work
// units of its stream-k range, scores on m16n8k16 products (K as A, Q as B, f32 sums), an online
// softmax per column, and the P V product with half accumulators. One template for every column
// configuration; its instances live in template-instances/fattn-mma-*.cu. The shared-memory map
// and the stream-k arithmetic are cuda-fattn-mma-layout.h, the softmax steps
// cuda-fattn-mma-softmax.h.
#include "ptx/cuda-ptx-cp-async.cuh"
#include "ptx/cuda-ptx-ldmatrix.cuh"
#include "ptx/cuda-ptx-mma.cuh"
#include "core/cuda-device-code.cuh"
#include "cuda-fattn-aux.cuh"
#include "cuda-fattn-kernel-args.h"
#include "cuda-fattn-mma-layout.h"
#include "cuda-fattn-mma-softmax.h"

#include <cuda_fp16.h>

// The record the device code is built for: the cc800 table from 8.0, the Turing one on 7.5.
NABLA_HOST_DEVICE constexpr fattn_mma_params fattn_mma_device_params(int DKQ, int DV, int ncols) {
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ < 800
    return fattn_mma_table_turing(DKQ, DV, ncols);
#else
    return fattn_mma_table_cc800(DKQ, DV, ncols);
#endif
}

#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 800
#define NABLA_CUDA_FATTN_MMA_ASYNC 1
#else
#define NABLA_CUDA_FATTN_MMA_ASYNC 0
#endif

namespace fattn_mma {

// What every tile of a launch shares.
struct launch_args {
    const char * Q;
    const char * K;
    const char * V;
    const half * mask;
    const float * sinks;
    const int * KV_max;
    const int * kv_rows;
    float * dst;
    float2 * dst_meta;
    float scale, max_bias, m0, m1, logit_softcap;
    uint32_t n_head_log2;
    uint3 ne01;
    int ne02, ne03, nb01, nb02, nb03, ne11, ne12, nb11, nb12, nb21, nb22;
    long long nb13, nb23, nb32, nb33;
    int ne32, ne33, nb31;
};

// Where a tile reads.
struct tile_args {
    fattn_mma_sk_tile t;
    int zt;   // first Q head of the tile
    int gqa_ratio;
    const char * K;   // the K/V head's planes
    const char * V;
    const half * mask;     // the mask plane, or null
    const int * kv_rows;   // the sequence's row list (on the sparse path the query row's key list), or null
    int list_n;            // the key list's length on the sparse path
    const float * rel;     // the sequence's relative logits, or null
    int nrel;
    float slope;
};

__device__ __forceinline__ uint32_t h2_bits(half2 h) { return *(uint32_t *) &h; }
__device__ __forceinline__ half2 bits_h2(uint32_t u) { return *(half2 *) &u; }

// Copies row chunks [c0, c1) (16 bytes each, chunk 0 at half 8 c0 of the source row) of the step's
// rows into buf (stride words, swizzled or padded). Rows past n_valid and chunks past the head
// size are zero; kv_rows picks the source row.
template <int kv_step, int nthreads, bool async>
__device__ __forceinline__ void load_rows(uint32_t * buf, const char * plane, int nb, int row0, int n_valid,
                                          const int * kv_rows, int c0, int c1, int chunks_real, int stride,
                                          bool swizzled) {
    const int nch = c1 - c0;
    const int tid = threadIdx.y * 32 + threadIdx.x;
    for (int i = tid; i < kv_step * nch; i += nthreads) {
        const int r = i / nch;
        const int c = i - r * nch;
        uint32_t * to = buf + fattn_mma_row_word(r, 4 * c, stride, swizzled);
        const int cg = c0 + c;
        if (r < n_valid && cg < chunks_real) {
            int row = row0 + r;
            if (kv_rows != nullptr) {
                row = max(kv_rows[row], 0);
            }
            const char * from = plane + (int64_t) row * nb + 16 * cg;
            if constexpr (async) {
                nabla_cuda_cp_async_16<64>(to, from);
            } else {
                *(uint4 *) to = *(const uint4 *) from;
            }
        } else {
            *(uint4 *) to = make_uint4(0, 0, 0, 0);
        }
    }
}

// The mask tile of a step: ncols1 rows of kv_step halves, positions past n_valid (and every value
// without a mask) 0.
template <int kv_step, int ncols1, int nthreads>
__device__ __forceinline__ void load_mask(half * tile, int stride, const half * plane, int nb31, int jt, uint3 ne01,
                                          int k0, int n_valid) {
    const int tid = threadIdx.y * 32 + threadIdx.x;
    for (int i = tid; i < ncols1 * (kv_step / 2); i += nthreads) {
        const int j = i / (kv_step / 2);
        const int k = 2 * (i - j * (kv_step / 2));
        half2 v = __float2half2_rn(0.0f);
        if (plane != nullptr) {
            const uint32_t q = (uint32_t) (jt * ncols1 + j);
            const uint32_t row = q - nabla_cuda_fastdiv(q, ne01) * ne01.z;
            const half * src = (const half *) ((const char *) plane + (int64_t) row * nb31) + k0 + k;
            if (k + 1 < n_valid) {
                // a mask row of an odd length leaves every other row 2 bytes off a half2
                v = __halves2half2(src[0], src[1]);
            } else if (k < n_valid) {
                v = __halves2half2(src[0], __float2half(0.0f));
            }
        }
        *(half2 *) (tile + j * stride + k) = v;
    }
}

// The mask tile of a whole step by 16-byte asynchronous copies: row y * 2 + lane / 16, chunk
// lane mod 16 of each 256-byte run, for the rows below ncols1. The caller has checked that the
// step lies inside the K/V length and that the rows are 16-byte aligned.
template <int kv_step, int ncols1, int nwarps>
__device__ __forceinline__ void load_mask_async(half * tile, int stride, const half * plane, int nb31, int jt,
                                                uint3 ne01, int k0) {
    constexpr int chunks = kv_step / 8;   // 16-byte chunks of a row
    for (int j = threadIdx.y * 2 + threadIdx.x / 16; j < ncols1; j += nwarps * 2) {
        const uint32_t q = (uint32_t) (jt * ncols1 + j);
        const uint32_t row = q - nabla_cuda_fastdiv(q, ne01) * ne01.z;
        const half * src = (const half *) ((const char *) plane + (int64_t) row * nb31) + k0;
        for (int c = threadIdx.x % 16; c < chunks; c += 16) {
            nabla_cuda_cp_async_16<256>(tile + j * stride + 8 * c, src + 8 * c);
        }
    }
}

// The sparse path's mask tile: per query row of the tile, the value at the slot's listed key (the
// list is the tile's: every key one of its rows leaves open), -inf for padding.
template <int kv_step, int ncols1, int nthreads>
__device__ __forceinline__ void load_mask_sparse(half * tile, int stride, const half * plane, int nb31, int jt,
                                                 uint3 ne01, const int * list, int n, int k0) {
    const int tid = threadIdx.y * 32 + threadIdx.x;
    for (int i = tid; i < ncols1 * kv_step; i += nthreads) {
        const int j = i / kv_step;
        const int k = i - j * kv_step;
        const int key = fattn_mma_sparse_key(list, n, k0 + k);
        const uint32_t q = (uint32_t) (jt * ncols1 + j);
        const uint32_t row = q - nabla_cuda_fastdiv(q, ne01) * ne01.z;
        const half * src = (const half *) ((const char *) plane + (int64_t) row * nb31);
        tile[j * stride + k] = key < 0 ? __float2half(-INFINITY) : src[key];
    }
}

template <int DKQ, int DV, int ncols1, int ncols2, bool use_logit_softcap, bool v_is_k_view, bool sparse_kv>
__device__ __forceinline__ void run_tile(const launch_args & a, const tile_args & ta, const int step_first,
                                         const int step_count, const int r_first, const int limit,
                                         const fattn_mma_sk_mode mode, const int kv_tiles, uint32_t * smem) {
    constexpr int ncols = ncols1 * ncols2;
    constexpr fattn_mma_params cfg = fattn_mma_device_params(DKQ, DV, ncols);
    constexpr int nwarps = cfg.threads / 32;
    constexpr int nthreads = cfg.threads;
    constexpr int kv_step = cfg.kv_tile;
    constexpr fattn_mma_warps wl = fattn_mma_warps_of(ncols, nwarps, kv_step);
    constexpr int ngroups = wl.ngroups;   // 16-row groups per warp and step
    constexpr int ncb = wl.col_blocks;    // 8-column blocks per warp
    constexpr int wk = wl.along_kv;
    constexpr int wc = wl.along_cols;
    constexpr int cpw = wl.cols_per_warp;
    constexpr bool two_stage = NABLA_CUDA_FATTN_MMA_ASYNC && ncols2 > 1 && cfg.stages == 2 && !sparse_kv;
    constexpr int stages = NABLA_CUDA_FATTN_MMA_ASYNC && ncols2 > 1 ? cfg.stages : 0;
    constexpr bool async = NABLA_CUDA_FATTN_MMA_ASYNC && stages >= 1;
    constexpr fattn_mma_smem map = fattn_mma_smem_of(DKQ, DV, ncols1, ncols2, cfg, stages, nwarps);
    constexpr int DKQr = fattn_mma_dim_rounded(DKQ);
    constexpr int DVr = fattn_mma_dim_rounded(DV);
    constexpr int kblocks = DKQr / 16;
    constexpr int vtiles = DVr / 16;
    constexpr int kc = cfg.k_chunk;   // half2 per K chunk
    constexpr int vc = cfg.v_chunk;
    constexpr int k_chunks = (DKQr / 2 + kc - 1) / kc;
    constexpr int v_chunks = (DVr / 2 + vc - 1) / vc;
    // V as the leading values of the K rows still staged whole: no load of its own
    constexpr bool v_in_k_tile = v_is_k_view && k_chunks == 1;
    constexpr int pv_stride = v_in_k_tile ? map.k_stride : map.v_stride;
    constexpr int pv_chunk = v_in_k_tile ? DVr / 2 : vc;
    // V from K staged in slices on one buffer: V's first slice lies inside K's first
    constexpr bool v_first_from_k = v_is_k_view && !v_in_k_tile && vc <= kc && map.v_off == map.k_off;
    constexpr bool q_regs = cfg.q_in_registers;
    constexpr int cw = cfg.combine_chunk;   // half2 per combine row
    constexpr int passes = (DVr / 2 + cw - 1) / cw;
    static_assert(ncols == 8 || ncols == 16 || ncols == 32 || ncols == 64, "a block holds 8, 16, 32 or 64 columns");
    static_assert(fattn_mma_warps_fit(wl, ncols, nwarps, kv_step), "whole 16-row groups and 8-column blocks");
    static_assert(kc % 8 == 0 && vc % 8 == 0, "chunks of whole 16-row blocks");

    const int lane = threadIdx.x;
    const int w = threadIdx.y;
    const int kw = w / wc;           // the warp's part of the keys
    const int c0 = (w % wc) * cpw;   // its first column
    const int g = lane / 4;
    const int t = lane % 4;
    const int ne01 = (int) a.ne01.z;
    // key slots that hold a key: the list's length on the sparse path
    const int n_keys = sparse_kv ? ta.list_n : a.ne11;

    uint32_t * const kbuf = smem + map.k_off;
    uint32_t * const vbuf = smem + map.v_off;
    half * const mtile = (half *) (smem + map.mask_off);
    uint32_t * const qst = smem + map.q_off;
    uint32_t * const comb = smem + map.combine_off;

    // Q staging: columns w, w + nwarps, ...; scaled in half precision, zero where not loaded.
    const half2 scale_h2 = __float2half2_rn(a.scale);
    const char * Qp = a.Q + (int64_t) ta.zt * a.nb02 + (int64_t) ta.t.s * a.nb03;
    for (int j = w; j < ncols; j += nwarps) {
        const int q = ta.t.jt * ncols1 + j / ncols2;
        const int c = j % ncols2;
        const bool ok = q < ne01 && (ncols2 == 1 || ta.t.g * ncols2 + c < ta.gqa_ratio);
        const float2 * row = (const float2 *) (Qp + (int64_t) c * a.nb02 + (int64_t) q * a.nb01);
        for (int p = lane; p < DKQr / 2; p += 32) {
            half2 v = __float2half2_rn(0.0f);
            if (ok && p < DKQ / 2) {
                const float2 x = row[p];
                v = __hmul2(__floats2half2_rn(x.x, x.y), scale_h2);
            }
            qst[j * map.q_stride + p] = h2_bits(v);
        }
    }
    __syncthreads();

    // Q as the B operand of column block cb: for 16 dimensions kb, matrix 0 covers halves 16 kb ..
    // + 7 of the block's 8 columns, matrix 1 the next 8.
    const auto q_frag = [&](uint32_t(&b)[2], int kb, int cb) {
        const half * base = (const half *) qst;
        nabla_cuda_ldmatrix_x2(b, base + (c0 + 8 * cb + lane % 8) * 2 * map.q_stride + 16 * kb + 8 * ((lane / 8) % 2));
    };
    uint32_t qf[cfg.q_in_registers ? kblocks : 1][ncb][2];
    if constexpr (cfg.q_in_registers) {
#pragma unroll
        for (int kb = 0; kb < kblocks; ++kb) {
#pragma unroll
            for (int cb = 0; cb < ncb; ++cb) {
                q_frag(qf[kb][cb], kb, cb);
            }
        }
        __syncthreads();   // the area is the K/V buffers' from here
    }

    float m[ncb][2];
    float sum[ncb][2];
    uint32_t acc[ncb][vtiles][2];
#pragma unroll
    for (int cb = 0; cb < ncb; ++cb) {
        m[cb][0] = m[cb][1] = k_fattn_mma_max_start;
        sum[cb][0] = sum[cb][1] = 0.0f;
#pragma unroll
        for (int i = 0; i < vtiles; ++i) {
            acc[cb][i][0] = 0;
            acc[cb][i][1] = 0;
        }
    }
    const bool rel_on = ta.rel != nullptr;

    const auto issue_k = [&](int kb, int ci) {
        const int n_valid = n_keys - kb * kv_step;
        load_rows<kv_step, nthreads, async>(kbuf, ta.K, a.nb11, kb * kv_step, n_valid, ta.kv_rows, ci * kc / 4,
                                            min((ci + 1) * kc, DKQr / 2) / 4, DKQ / 8, map.k_stride, map.swizzled);
    };
    const auto issue_v = [&](int kb, int ci) {
        const int n_valid = n_keys - kb * kv_step;
        const char * plane = v_is_k_view ? ta.K : ta.V;
        const int nb = v_is_k_view ? a.nb11 : a.nb21;
        load_rows<kv_step, nthreads, async>(vbuf, plane, nb, kb * kv_step, n_valid, ta.kv_rows, ci * vc / 4,
                                            min((ci + 1) * vc, DVr / 2) / 4, DV / 8, map.v_stride, map.swizzled);
    };
    const bool mask_async = async && ta.mask != nullptr && (uintptr_t) ta.mask % 16 == 0 && a.nb31 % 16 == 0;
    const auto issue_mask = [&](int kb) {
        if constexpr (sparse_kv) {
            load_mask_sparse<kv_step, ncols1, nthreads>(mtile, map.mask_stride, ta.mask, a.nb31, ta.t.jt, a.ne01,
                                                        ta.kv_rows, ta.list_n, kb * kv_step);
            return;
        }
        if (mask_async && (kb + 1) * kv_step <= a.ne11) {
            load_mask_async<kv_step, ncols1, nwarps>(mtile, map.mask_stride, ta.mask, a.nb31, ta.t.jt, a.ne01,
                                                     kb * kv_step);
            return;
        }
        load_mask<kv_step, ncols1, nthreads>(mtile, map.mask_stride, ta.mask, a.nb31, ta.t.jt, a.ne01, kb * kv_step,
                                             a.ne11 - kb * kv_step);
    };

    // Scores of K chunk ci against Q for the warp's groups and column blocks.
    float sc[ngroups][ncb][4];
    const auto scores = [&](int ci) {
        const half * kb_h = (const half *) kbuf;
#pragma unroll
        for (int i = 0; i < ngroups; ++i) {
            const int r0 = 16 * (kw + wk * i);
#pragma unroll
            for (int kb = 0; kb < kc / 8; ++kb) {
                const int kbg = ci * (kc / 8) + kb;
                if (kbg >= kblocks) {
                    break;
                }
                uint32_t af[4];
                const int r = r0 + lane % 16;
                nabla_cuda_ldmatrix_x4(
                    af, kb_h + 2 * fattn_mma_row_word(r, 8 * kb + 4 * (lane / 16), map.k_stride, map.swizzled), false);
#pragma unroll
                for (int cb = 0; cb < ncb; ++cb) {
                    uint32_t bq[2];
                    if constexpr (q_regs) {
                        bq[0] = qf[kbg < kblocks ? kbg : 0][cb][0];
                        bq[1] = qf[kbg < kblocks ? kbg : 0][cb][1];
                    } else {
                        q_frag(bq, kbg, cb);
                    }
                    nabla_cuda_mma_f16_f32(sc[i][cb], af, bq[0], bq[1]);
                }
            }
        }
    };

    const auto scale_acc = [&](int cb, float f0, float f1) {
        const half2 fh = __floats2half2_rn(f0, f1);
#pragma unroll
        for (int i = 0; i < vtiles; ++i) {
            acc[cb][i][0] = h2_bits(__hmul2(bits_h2(acc[cb][i][0]), fh));
            acc[cb][i][1] = h2_bits(__hmul2(bits_h2(acc[cb][i][1]), fh));
        }
    };

    // Soft cap, relative logits, mask; the online softmax; returns the probabilities as B fragments.
    uint32_t pb[ngroups][ncb][2];
    const auto softmax = [&](int kb) {
#pragma unroll
        for (int cb = 0; cb < ncb; ++cb) {
            float mx[2] = {fattn_mma_max_carried(m[cb][0], sum[cb][0], rel_on),
                           fattn_mma_max_carried(m[cb][1], sum[cb][1], rel_on)};
#pragma unroll
            for (int i = 0; i < ngroups; ++i) {
#pragma unroll
                for (int e = 0; e < 4; ++e) {
                    const int row = 16 * (kw + wk * i) + g + 8 * (e / 2);
                    const int col = c0 + 8 * cb + 2 * t + e % 2;
                    const int k = kb * kv_step + row;
                    const bool valid = k < n_keys;
                    float rl = 0.0f;
                    if (rel_on) {
                        const int q = ta.t.jt * ncols1 + col / ncols2;
                        const int h = ta.zt + col % ncols2;
                        const int d = (a.ne11 - ne01) + q - k;
                        if (q < ne01 && valid && d >= 0 && d < ta.nrel && h < a.ne02) {
                            rl = ta.rel[((int64_t) q * a.ne02 + h) * ta.nrel + d];
                        }
                    }
                    const float mv = valid ? __half2float(mtile[(col / ncols2) * map.mask_stride + row]) : 0.0f;
                    float x = fattn_mma_score(sc[i][cb][e], use_logit_softcap, a.logit_softcap, rl,
                                              ncols2 == 1 ? ta.slope : 1.0f, mv);
                    if (!valid) {
                        x = -INFINITY;
                    }
                    sc[i][cb][e] = x;
                    mx[e % 2] = fmaxf(mx[e % 2], fattn_mma_max_term(x));
                }
            }
            float f[2];
#pragma unroll
            for (int e = 0; e < 2; ++e) {
#pragma unroll
                for (int o = 16; o >= 4; o /= 2) {
                    mx[e] = fmaxf(mx[e], __shfl_xor_sync(0xFFFFFFFF, mx[e], o));
                }
                const float m_new = fmaxf(m[cb][e], mx[e]);
                f[e] = fattn_mma_rescale(m[cb][e], m_new);
                m[cb][e] = m_new;
                sum[cb][e] *= f[e];
            }
#pragma unroll
            for (int i = 0; i < ngroups; ++i) {
                float p[4];
#pragma unroll
                for (int e = 0; e < 4; ++e) {
                    p[e] = fattn_mma_prob(sc[i][cb][e], m[cb][e % 2]);
                    sum[cb][e % 2] += p[e];
                }
                pb[i][cb][0] = nabla_cuda_movmatrix_trans(h2_bits(__floats2half2_rn(p[0], p[1])));
                pb[i][cb][1] = nabla_cuda_movmatrix_trans(h2_bits(__floats2half2_rn(p[2], p[3])));
            }
            scale_acc(cb, f[0], f[1]);
        }
    };

    // P V over V chunk ci (with V in the K tile: its leading DV values, chunk 0 only).
    const auto pv = [&](int ci, bool from_k_slice) {
        const half * vb_h = (const half *) (v_in_k_tile || from_k_slice ? kbuf : vbuf);
        const int stride = from_k_slice ? map.k_stride : pv_stride;
#pragma unroll
        for (int dt = 0; dt < pv_chunk / 8; ++dt) {
            const int dtg = ci * (pv_chunk / 8) + dt;
            if (dtg >= vtiles) {
                break;
            }
#pragma unroll
            for (int i = 0; i < ngroups; ++i) {
                const int r = 16 * (kw + wk * i) + lane % 16;
                uint32_t v[4];
                nabla_cuda_ldmatrix_x4(
                    v, vb_h + 2 * fattn_mma_row_word(r, 8 * dt + 4 * (lane / 16), stride, map.swizzled), true);
                const uint32_t af[4] = {v[0], v[2], v[1], v[3]};
#pragma unroll
                for (int cb = 0; cb < ncb; ++cb) {
                    nabla_cuda_mma_f16_f16(acc[cb][dtg < vtiles ? dtg : 0], af, pb[i][cb][0], pb[i][cb][1]);
                }
            }
        }
    };

    const auto sc_zero = [&] {
#pragma unroll
        for (int i = 0; i < ngroups; ++i) {
#pragma unroll
            for (int cb = 0; cb < ncb; ++cb) {
                sc[i][cb][0] = sc[i][cb][1] = sc[i][cb][2] = sc[i][cb][3] = 0.0f;
            }
        }
    };

    if constexpr (two_stage) {
        // K and mask of the next step load during P V, V of this step during the scores.
        static_assert(k_chunks == 1 && v_chunks == 1, "the two-stage form stages whole rows");
        int kb = r_first;
        issue_k(kb, 0);
        issue_mask(kb);
        for (int n = 0; n < step_count; ++n) {
            nabla_cuda_cp_async_wait_all();
            __syncthreads();
            if constexpr (!v_in_k_tile) {
                issue_v(kb, 0);
            }
            sc_zero();
            scores(0);
            softmax(kb);
            nabla_cuda_cp_async_wait_all();
            __syncthreads();
            const int next = fattn_mma_sk_step_after(kb, limit);
            if constexpr (v_in_k_tile) {
                pv(0, false);
                __syncthreads();
                if (n + 1 < step_count) {
                    issue_k(next, 0);
                    issue_mask(next);
                }
            } else {
                if (n + 1 < step_count) {
                    issue_k(next, 0);
                    issue_mask(next);
                }
                pv(0, false);
            }
            kb = next;
        }
        (void) step_first;
        (void) kv_tiles;
    } else {
        (void) r_first;
        for (int n = 0; n < step_count; ++n) {
            const int kb = step_first + n;
            sc_zero();
#pragma unroll
            // K from the last slice down, so that the buffer ends the scores holding K's first
            // slice, which with V read from K already is V's first slice
            for (int cj = 0; cj < k_chunks; ++cj) {
                const int ci = k_chunks - 1 - cj;
                __syncthreads();
                if (cj == 0) {
                    issue_mask(kb);
                }
                issue_k(kb, ci);
                nabla_cuda_cp_async_wait_all();
                __syncthreads();
                scores(ci);
            }
            softmax(kb);
            if constexpr (v_in_k_tile) {
                pv(0, false);
            } else {
#pragma unroll
                for (int ci = 0; ci < v_chunks; ++ci) {
                    if (v_first_from_k && ci == 0) {
                        pv(0, true);
                        continue;
                    }
                    __syncthreads();
                    issue_v(kb, ci);
                    nabla_cuda_cp_async_wait_all();
                    __syncthreads();
                    pv(ci, false);
                }
            }
        }
        (void) limit;
        (void) kv_tiles;
    }

    // End of the tile: the lanes' sums, the sink, the warps merged through the combine rows.
#pragma unroll
    for (int cb = 0; cb < ncb; ++cb) {
#pragma unroll
        for (int e = 0; e < 2; ++e) {
#pragma unroll
            for (int o = 16; o >= 4; o /= 2) {
                sum[cb][e] += __shfl_xor_sync(0xFFFFFFFF, sum[cb][e], o);
            }
        }
    }
    if (mode != FATTN_MMA_SK_STARTING && a.sinks != nullptr && !(a.max_bias < 0.0f) && kw == 0) {
        // once per column: the warps of the first key part
#pragma unroll
        for (int cb = 0; cb < ncb; ++cb) {
            float f[2] = {1.0f, 1.0f};
#pragma unroll
            for (int e = 0; e < 2; ++e) {
                const int c = (c0 + 8 * cb + 2 * t + e) % ncols2;
                if (ncols2 == 1 || ta.t.g * ncols2 + c < ta.gqa_ratio) {
                    f[e] = fattn_mma_fold_sink(m[cb][e], sum[cb][e], a.sinks[ta.zt + c]);
                }
            }
            scale_acc(cb, f[0], f[1]);
        }
    }
    __syncthreads();
    const auto stat_at = [&](int row) -> float2 & { return *(float2 *) (comb + row * map.combine_stride + cw); };
    if (lane < 8) {
        // selects rather than indexes, so that m and sum stay in registers
#pragma unroll
        for (int cb = 0; cb < ncb; ++cb) {
            stat_at(w * cpw + 8 * cb + 2 * (lane % 4) + lane / 4) =
                lane < 4 ? make_float2(m[cb][0], sum[cb][0]) : make_float2(m[cb][1], sum[cb][1]);
        }
    }
    __syncthreads();
    const int G = (int) gridDim.x;
    const int b = (int) blockIdx.x;
    {
        // one thread per column: the common maximum, each key part's factor and the merged sum
        const int j = w * 32 + lane;
        if (j < ncols) {
            float M = k_fattn_mma_max_start;
#pragma unroll
            for (int p = 0; p < wk; ++p) {
                M = fmaxf(M, stat_at(fattn_mma_combine_row(wl, p, j)).x);
            }
            float S = 0.0f;
#pragma unroll
            for (int p = 0; p < wk; ++p) {
                float2 & st = stat_at(fattn_mma_combine_row(wl, p, j));
                const float e_w = fattn_mma_warp_factor(st.x, M);
                S += st.y * e_w;
                st.x = e_w;
            }
#pragma unroll
            for (int p = 0; p < wk; ++p) {
                stat_at(fattn_mma_combine_row(wl, p, j)).y = S;
            }
            if (mode == FATTN_MMA_SK_FINISHING) {
                a.dst_meta[fattn_mma_meta_finishing(b, j, ncols)] = make_float2(M, S);
            } else if (mode == FATTN_MMA_SK_STARTING) {
                a.dst_meta[fattn_mma_meta_starting(b, j, ncols, G)] = make_float2(M, S);
            }
        }
    }
#pragma unroll
    for (int pass = 0; pass < passes; ++pass) {
        // the warps' accumulators of dimensions [2 cw pass, 2 cw (pass + 1)) as halves
        __syncthreads();
        half * const ch = (half *) comb;
#pragma unroll
        for (int cb = 0; cb < ncb; ++cb) {
#pragma unroll
            for (int dt = 0; dt < vtiles; ++dt) {
                const int d = 16 * dt - 2 * cw * pass;
                if (d < 0 || d >= 2 * cw) {
                    continue;
                }
                const half2 lo = bits_h2(acc[cb][dt][0]);
                const half2 hi = bits_h2(acc[cb][dt][1]);
                const int r0 = (w * cpw + 8 * cb + 2 * t) * 2 * map.combine_stride;
                const int r1 = (w * cpw + 8 * cb + 2 * t + 1) * 2 * map.combine_stride;
                ch[r0 + d + g] = __low2half(lo);
                ch[r1 + d + g] = __high2half(lo);
                ch[r0 + d + g + 8] = __low2half(hi);
                ch[r1 + d + g + 8] = __high2half(hi);
            }
        }
        __syncthreads();
        for (int j = w; j < ncols; j += nwarps) {
            const int q = ta.t.jt * ncols1 + j / ncols2;
            const int c = j % ncols2;
            const bool ok = q < ne01 && (ncols2 == 1 || ta.t.g * ncols2 + c < ta.gqa_ratio);
            if (!ok && mode != FATTN_MMA_SK_STARTING) {
                continue;
            }
            const float S = stat_at(fattn_mma_combine_row(wl, 0, j)).y;
            for (int d2 = lane; d2 < cw && 2 * cw * pass + 2 * d2 < DV; d2 += 32) {
                float2 v = make_float2(0.0f, 0.0f);
#pragma unroll
                for (int p = 0; p < wk; ++p) {
                    const int row = fattn_mma_combine_row(wl, p, j);
                    const float e_w = stat_at(row).x;
                    const float2 x = __half22float2(bits_h2(comb[row * map.combine_stride + d2]));
                    v.x += e_w * x.x;
                    v.y += e_w * x.y;
                }
                if (mode == FATTN_MMA_SK_WHOLE) {
                    v.x = nabla_cuda_fattn_finish(v.x, S);
                    v.y = nabla_cuda_fattn_finish(v.y, S);
                }
                const int d = 2 * cw * pass + 2 * d2;
                float * out;
                if (mode == FATTN_MMA_SK_STARTING) {
                    out = (float *) a.dst_meta + fattn_mma_meta_partial(b, j, ncols, G, DV) + d;
                } else {
                    out = a.dst + (((int64_t) ta.t.s * ne01 + q) * a.ne02 + ta.zt + c) * DV + d;
                }
                out[0] = v.x;
                if (d + 1 < DV) {
                    out[1] = v.y;
                }
            }
        }
    }
    __syncthreads();
}

}   // namespace fattn_mma

template <int DKQ, int DV, int ncols1, int ncols2, bool use_logit_softcap, bool v_is_k_view, bool use_sparse>
__launch_bounds__(fattn_mma_device_params(DKQ, DV, ncols1 * ncols2).threads,
                  fattn_mma_device_params(DKQ, DV, ncols1 * ncols2).blocks_per_sm) __global__
    void flash_attn_ext_f16(NABLA_CUDA_FATTN_PARAMS) {
    if constexpr (!fattn_mma_has_code(DKQ, DV, ncols1 * ncols2, use_logit_softcap, NABLA_CUDA_DEVICE_ARCH)) {
        // entries the selection keeps nodes away from: a node that reaches one stops loudly
        (void) Q, (void) K, (void) V, (void) mask, (void) sinks, (void) KV_max, (void) kv_rows, (void) dst;
        (void) dst_meta, (void) scale, (void) max_bias, (void) m0, (void) m1, (void) n_head_log2;
        (void) logit_softcap, (void) ne00, (void) ne01, (void) ne02, (void) ne03, (void) nb01, (void) nb02;
        (void) nb03, (void) ne10, (void) ne11, (void) ne12, (void) ne13, (void) nb11, (void) nb12, (void) nb13;
        (void) nb21, (void) nb22, (void) nb23, (void) ne31, (void) ne32, (void) ne33, (void) nb31, (void) nb32;
        (void) nb33;
        NABLA_CUDA_NO_DEVICE_CODE("flash_attn_ext_f16");
    } else {
        constexpr int ncols = ncols1 * ncols2;
        constexpr fattn_mma_params cfg = fattn_mma_device_params(DKQ, DV, ncols);
        constexpr int kv_step = cfg.kv_tile;
        constexpr bool two_stage = NABLA_CUDA_FATTN_MMA_ASYNC && ncols2 > 1 && cfg.stages == 2 && !use_sparse;
#if defined(NABLA_CUDA_EMU)
        NABLA_CUDA_DYNAMIC_SHARED(uint32_t, fattn_mma_smem_words);
#else
        extern __shared__ __align__(16) uint32_t fattn_mma_smem_words[];
#endif
        (void) ne00, (void) ne10, (void) ne13, (void) ne31;

        nabla_cuda_wait_previous_kernel();

        const fattn_mma::launch_args a = {Q,
                                          K,
                                          V,
                                          (const half *) mask,
                                          (const float *) sinks,
                                          KV_max,
                                          kv_rows,
                                          dst,
                                          dst_meta,
                                          scale,
                                          max_bias,
                                          m0,
                                          m1,
                                          logit_softcap,
                                          n_head_log2,
                                          ne01,
                                          ne02,
                                          ne03,
                                          nb01,
                                          nb02,
                                          nb03,
                                          ne11,
                                          ne12,
                                          nb11,
                                          nb12,
                                          nb21,
                                          nb22,
                                          nb13,
                                          nb23,
                                          nb32,
                                          nb33,
                                          ne32,
                                          ne33,
                                          nb31};
        const fattn_mma_sk_dims d = fattn_mma_sk_dims_of(ne11, kv_step, (int) ne01.z, ncols1, ncols2, ne02, ne12, ne03);
        const int U = fattn_mma_sk_units(d);
        const int G = (int) gridDim.x;
        int u = nabla_cuda_fattn_sk_start(U, blockIdx.x, G);
        const int u_end = nabla_cuda_fattn_sk_start(U, blockIdx.x + 1, G);
        const int gqa_ratio = ne02 / ne12;
        const int nrel = max_bias < 0.0f ? (int) -max_bias : 0;

        while (u < u_end) {
            const fattn_mma_sk_piece p = fattn_mma_sk_piece_at(u, u_end, d.kv_tiles);
            fattn_mma::tile_args ta = {};
            ta.t = fattn_mma_sk_tile_of(p.tile, d);
            ta.zt = ta.t.hk * gqa_ratio + ta.t.g * ncols2;
            ta.gqa_ratio = gqa_ratio;
            ta.K = K + (int64_t) ta.t.hk * nb12 + (int64_t) ta.t.s * nb13;
            ta.V = V == nullptr ? nullptr : V + (int64_t) ta.t.hk * nb22 + (int64_t) ta.t.s * nb23;
            ta.mask = mask == nullptr
                          ? nullptr
                          : (const half *) (mask + (int64_t) (ta.t.s % ne33) * nb33 + (int64_t) (ta.zt % ne32) * nb32);
            ta.kv_rows = kv_rows == nullptr ? nullptr : kv_rows + (int64_t) ta.t.s * ne11;
            ta.nrel = nrel;
            ta.rel = sinks != nullptr && max_bias < 0.0f
                         ? (const float *) sinks + (int64_t) ta.t.s * ne02 * (int) ne01.z * nrel
                         : nullptr;
            ta.slope = ncols2 == 1 ? fattn_mma_alibi_slope(ta.zt, max_bias, m0, m1, n_head_log2) : 1.0f;

            int limit = d.kv_tiles;
            if constexpr (use_sparse) {
                // the tile's query rows read their keys through the tile's compacted list
                ta.kv_rows = KV_max + fattn_mma_sparse_list_at(ta.t.s, ne33, d.q_tiles, ta.t.jt, ne11);
                ta.list_n = KV_max[fattn_mma_sparse_count_at(ta.t.s, ne33, d.q_tiles, ta.t.jt, ne11)];
                limit = fattn_mma_sparse_steps(ta.list_n, kv_step, d.kv_tiles);
            } else if (KV_max != nullptr) {
                limit = KV_max[ta.t.s * d.q_tiles + ta.t.jt] / kv_step;
                if (!two_stage && limit > d.kv_tiles) {
                    limit = d.kv_tiles;
                }
            }
            fattn_mma::launch_args at = a;
            if (ta.rel != nullptr) {
                at.sinks = nullptr;   // the relative logits take the sinks' place: no sink
            }
            if constexpr (two_stage) {
                const int r = fattn_mma_sk_rotation(u, U, G, d.kv_tiles);
                const fattn_mma_sk_steps st = fattn_mma_sk_steps_of(r, p.step_end - p.step_first, d.kv_tiles, limit);
                fattn_mma::run_tile<DKQ, DV, ncols1, ncols2, use_logit_softcap, v_is_k_view, use_sparse>(
                    at, ta, p.step_first, st.count, st.first, limit, p.mode, d.kv_tiles, fattn_mma_smem_words);
            } else {
                const int count = fattn_mma_sk_plain_count(p.step_first, p.step_end, limit);
                fattn_mma::run_tile<DKQ, DV, ncols1, ncols2, use_logit_softcap, v_is_k_view, use_sparse>(
                    at, ta, p.step_first, count, p.step_first, limit, p.mode, d.kv_tiles, fattn_mma_smem_words);
            }
            u = fattn_mma_sk_next(p, d.kv_tiles);
        }
    }
}

// Whether V is read from the K rows: the 576/512 pair, whose values are K's first 512.
NABLA_HOST_DEVICE constexpr bool fattn_mma_v_from_k(int DKQ, int DV) { return DKQ == 576 && DV == 512; }

// The plain and soft-cap kernels of a column configuration and head-size pair.
#define NABLA_CUDA_FATTN_MMA_PAIR_KERNELS(DKQ, DV, ncols1, ncols2)                                                   \
    template __global__ void flash_attn_ext_f16<DKQ, DV, ncols1, ncols2, false, fattn_mma_v_from_k(DKQ, DV), false>( \
        NABLA_CUDA_FATTN_PARAMS);                                                                                    \
    template __global__ void flash_attn_ext_f16<DKQ, DV, ncols1, ncols2, true, fattn_mma_v_from_k(DKQ, DV), false>(  \
        NABLA_CUDA_FATTN_PARAMS)
#define NABLA_CUDA_FATTN_MMA_KERNELS(D, ncols1, ncols2) NABLA_CUDA_FATTN_MMA_PAIR_KERNELS(D, D, ncols1, ncols2)
// The sparse kernel of a head-size pair and column configuration.
#define NABLA_CUDA_FATTN_MMA_PAIR_SPARSE_KERNEL(DKQ, DV, ncols1, ncols2)                                            \
    template __global__ void flash_attn_ext_f16<DKQ, DV, ncols1, ncols2, false, fattn_mma_v_from_k(DKQ, DV), true>( \
        NABLA_CUDA_FATTN_PARAMS)
#define NABLA_CUDA_FATTN_MMA_SPARSE_KERNEL(D, ncols1, ncols2) \
    NABLA_CUDA_FATTN_MMA_PAIR_SPARSE_KERNEL(D, D, ncols1, ncols2)
