#pragma once
// What one thread of the flash-attention kernels computes, written once for the device and the
// host: the online softmax step and sink of the vector kernels, the merge of partial results that
// the combine and the stream-k fix-ups perform, the mask scans and the element reads of the K/V
// types. The kernels (cuda-fattn-aux.cuh, cuda-fattn-vec.cuh) call these with their own block
// and thread indices; host tests run them over every index the same way.
//
// A partial result of one output row over some keys is (accumulator, max, sum): max the running
// maximum of the row's scores, sum the sum of exp(score - max), the accumulator the DV-vector of
// sums of exp(score - max) * V row, not divided by the sum. Its record is the float2 (max, sum).
#include "base/nabla-host-device.h"
#include "base/nabla-quant-blocks.h"
#include "core/cuda-fastdiv.h"
#include "ops/convert/cuda-block-decode.h"
#include "ptx/cuda-ptx-fast-math.h"

#include <vector_types.h>

#include <float.h>
#include <math.h>
#include <stdint.h>

// The max a part starts with: finite, so that a part without keys merges with weight 0 and two
// parts without keys merge without NaN.
#define NABLA_CUDA_FATTN_MAX_START (-FLT_MAX / 2.0f)

// A running part of one row: M its max, S its sum (the accumulator lives with the caller).
struct nabla_cuda_fattn_run {
    float M;
    float S;
};

NABLA_HOST_DEVICE inline nabla_cuda_fattn_run nabla_cuda_fattn_run_start() {
    return {NABLA_CUDA_FATTN_MAX_START, 0.0f};
}

// The final value of an element: a row that no key took part in (sum 0) is written as zeros, as
// the CPU backend writes it.
NABLA_HOST_DEVICE inline float nabla_cuda_fattn_finish(float acc, float S) {
    return S == 0.0f ? 0.0f : nabla_cuda_div_fast(acc, S);
}

// One key's score: the scaled dot product, soft-capped (the scale already divided by the cap),
// plus the slope-weighted mask value.
NABLA_HOST_DEVICE inline float nabla_cuda_fattn_score(float dot, float scale, bool use_softcap, float softcap,
                                                      float mv) {
    float x = nabla_cuda_mul_rn(dot, scale);
    if (use_softcap) {
        x = nabla_cuda_mul_rn(softcap, nabla_cuda_tanh_fast(x));
    }
    return nabla_cuda_add_rn(x, mv);
}

// The weights of the online softmax when key score x joins the run: the accumulator becomes
// acc * scale_old + weight * v.
struct nabla_cuda_fattn_weights {
    float scale_old;
    float weight;
};

NABLA_HOST_DEVICE inline nabla_cuda_fattn_weights nabla_cuda_fattn_online_step(nabla_cuda_fattn_run & r, float x) {
    const float M = fmaxf(r.M, x);
    const float f = nabla_cuda_exp_fast(r.M - M);
    const float w = nabla_cuda_exp_fast(x - M);
    r.S = nabla_cuda_fma(r.S, f, w);
    r.M = M;
    return {f, w};
}

// The sink logit of the row's head enters the sum only; the accumulator scales by the result.
NABLA_HOST_DEVICE inline float nabla_cuda_fattn_fold_sink(nabla_cuda_fattn_run & r, float sink) {
    const float M = fmaxf(r.M, sink);
    const float f = nabla_cuda_exp_fast(r.M - M);
    r.S = nabla_cuda_fma(r.S, f, nabla_cuda_exp_fast(sink - M));
    r.M = M;
    return f;
}

// Two parts of a row merged exactly (the vector kernels' warps): weights against the common max.
NABLA_HOST_DEVICE inline nabla_cuda_fattn_weights nabla_cuda_fattn_merge_exact(nabla_cuda_fattn_run & r, float m,
                                                                               float s) {
    const float M = fmaxf(r.M, m);
    const float fo = nabla_cuda_exp_fast(r.M - M);
    const float fa = nabla_cuda_exp_fast(m - M);
    r.S = nabla_cuda_fma(r.S, fo, nabla_cuda_mul_rn(s, fa));
    r.M = M;
    return {fo, fa};
}

// The fix-ups' weight of a part d below the common max: 0 beyond 20 below it (or NaN).
NABLA_HOST_DEVICE inline float nabla_cuda_fattn_fixup_factor(float d) {
    return d >= -20.0f ? nabla_cuda_exp_fast(d) : 0.0f;
}

// The fix-ups' merge of a part (element v, record (m, s)) into the running element acc.
NABLA_HOST_DEVICE inline void nabla_cuda_fattn_fixup_merge(float & acc, nabla_cuda_fattn_run & r, float v, float m,
                                                           float s) {
    const float M = fmaxf(r.M, m);
    const float fo = nabla_cuda_fattn_fixup_factor(r.M - M);
    const float fa = nabla_cuda_fattn_fixup_factor(m - M);
    acc = nabla_cuda_fma(acc, fo, nabla_cuda_mul_rn(v, fa));
    r.S = nabla_cuda_fma(r.S, fo, nabla_cuda_mul_rn(s, fa));
    r.M = M;
}

// The combine of element d of one row from its pb parts (records meta[0 .. pb), part l's
// accumulator at parts[l * DV + d]).
NABLA_HOST_DEVICE inline float nabla_cuda_fattn_combine_elem(const float2 * meta, const float * parts, int pb, int DV,
                                                             int d) {
    float M = meta[0].x;
    for (int l = 1; l < pb; ++l) {
        M = fmaxf(M, meta[l].x);
    }
    float num = 0.0f;
    float den = 0.0f;
    for (int l = 0; l < pb; ++l) {
        const float e = nabla_cuda_exp_fast(meta[l].x - M);
        num = nabla_cuda_fma(e, parts[(int64_t) l * DV + d], num);
        den = nabla_cuda_fma(e, meta[l].y, den);
    }
    return nabla_cuda_fattn_finish(num, den);
}

// ---------------------------------------------------------------------------------------------
// Stream-k: block b of nblocks owns the work items [start(b), start(b + 1)) of total, a work item
// being one key step of one tile (key step fastest), tile t = ((s * ne12 + g) * head_tiles + z) *
// col_tiles + jt. The fix-up buffer holds, for block b and tile column jc = j * ncols2 + c: the
// finisher record at b * ncols + jc, the contributor record at (nblocks + b) * ncols + jc and the
// contributor's accumulator, DV floats from float 4 * nblocks * ncols + (b * ncols + jc) * DV.

NABLA_HOST_DEVICE inline int nabla_cuda_fattn_sk_start(int total, int b, int nblocks) {
    const int64_t p = (int64_t) total * b;
    return p <= INT32_MAX ? (int) ((uint32_t) p / (uint32_t) nblocks) : (int) (p / nblocks);
}

// Where the output element of a tile column lies, or -1 for a column past the rows or heads.
NABLA_HOST_DEVICE inline int64_t nabla_cuda_fattn_tile_elem(int s, int g, int z, int jt, int j, int c, int ncols1,
                                                            int ncols2, int ne01, int ne02, int gqa_ratio, int DV,
                                                            int d) {
    const int row = jt * ncols1 + j;
    const int gh = z * ncols2 + c;
    if (row >= ne01 || gh >= gqa_ratio) {
        return -1;
    }
    const int h = g * gqa_ratio + gh;
    return (((int64_t) s * ne01 + row) * ne02 + h) * DV + d;
}

NABLA_HOST_DEVICE inline float nabla_cuda_fattn_sk_part_elem(const float2 * meta, int nblocks, int ncols, int b, int jc,
                                                             int DV, int d) {
    const float * data = (const float *) meta + (int64_t) 4 * nblocks * ncols;
    return data[((int64_t) b * ncols + jc) * DV + d];
}

// The uniform fix-up of element d of column (j, c) of tile t: every tile has blocks_per_tile
// blocks, the last its finisher.
NABLA_HOST_DEVICE inline void nabla_cuda_fattn_fixup_uniform_elem(float * dst, const float2 * meta, int ne01, int ne02,
                                                                  int nblocks, int gqa_ratio, int blocks_per_tile,
                                                                  uint3 fd_seq, uint3 fd_head, uint3 fd_group,
                                                                  int ncols1, int ncols2, int DV, uint32_t t, int j,
                                                                  int c, int d) {
    const uint32_t s = nabla_cuda_fastdiv(t, fd_seq);
    const uint32_t r1 = t - s * fd_seq.z;
    const uint32_t g = nabla_cuda_fastdiv(r1, fd_head);
    const uint32_t r2 = r1 - g * fd_head.z;
    const uint32_t z = nabla_cuda_fastdiv(r2, fd_group);
    const uint32_t jt = r2 - z * fd_group.z;
    const int64_t at = nabla_cuda_fattn_tile_elem((int) s, (int) g, (int) z, (int) jt, j, c, ncols1, ncols2, ne01, ne02,
                                                  gqa_ratio, DV, d);
    if (at < 0) {
        return;
    }
    const int ncols = ncols1 * ncols2;
    const int jc = j * ncols2 + c;
    const int f = ((int) t + 1) * blocks_per_tile - 1;
    float acc = dst[at];
    nabla_cuda_fattn_run r = {meta[f * ncols + jc].x, meta[f * ncols + jc].y};
    for (int b = f - 1; b >= (int) t * blocks_per_tile; --b) {
        const float2 m = meta[(nblocks + b) * ncols + jc];
        nabla_cuda_fattn_fixup_merge(acc, r, nabla_cuda_fattn_sk_part_elem(meta, nblocks, ncols, b, jc, DV, d), m.x,
                                     m.y);
    }
    dst[at] = nabla_cuda_fattn_finish(acc, r.S);
}

// The general fix-up of element d of column (j, c) for attention block b of nblocks: only the
// block that finished a tile it did not start writes, after merging the blocks before it that
// worked on the tile.
NABLA_HOST_DEVICE inline void nabla_cuda_fattn_fixup_general_elem(float * dst, const float2 * meta, int ne01, int ne02,
                                                                  int gqa_ratio, int total, uint3 fd_seq, uint3 fd_head,
                                                                  uint3 fd_group, uint3 fd_tile, int ncols1, int ncols2,
                                                                  int DV, int b, int nblocks, int j, int c, int d) {
    const int kv_steps = (int) fd_tile.z;
    const int start = nabla_cuda_fattn_sk_start(total, b, nblocks);
    const int stop = nabla_cuda_fattn_sk_start(total, b + 1, nblocks);
    if (start == stop || start % kv_steps == 0) {
        return;
    }
    const int tile = start / kv_steps;
    if (stop / kv_steps == tile && stop % kv_steps != 0) {
        return;   // the range ends inside the tile it began in: only a contributor
    }
    const uint32_t w = (uint32_t) start;
    const uint32_t s = nabla_cuda_fastdiv(w, fd_seq);
    const uint32_t r1 = w - s * fd_seq.z;
    const uint32_t g = nabla_cuda_fastdiv(r1, fd_head);
    const uint32_t r2 = r1 - g * fd_head.z;
    const uint32_t z = nabla_cuda_fastdiv(r2, fd_group);
    const uint32_t r3 = r2 - z * fd_group.z;
    const uint32_t jt = nabla_cuda_fastdiv(r3, fd_tile);
    const int64_t at = nabla_cuda_fattn_tile_elem((int) s, (int) g, (int) z, (int) jt, j, c, ncols1, ncols2, ne01, ne02,
                                                  gqa_ratio, DV, d);
    if (at < 0) {
        return;
    }
    const int ncols = ncols1 * ncols2;
    const int jc = j * ncols2 + c;
    float acc = dst[at];
    nabla_cuda_fattn_run r = {meta[b * ncols + jc].x, meta[b * ncols + jc].y};
    int next_start = start;
    for (int bp = b - 1; bp >= 0; --bp) {
        const int ws = nabla_cuda_fattn_sk_start(total, bp, nblocks);
        if (ws == next_start) {
            continue;   // no work
        }
        const float2 m = meta[(nblocks + bp) * ncols + jc];
        nabla_cuda_fattn_fixup_merge(acc, r, nabla_cuda_fattn_sk_part_elem(meta, nblocks, ncols, bp, jc, DV, d), m.x,
                                     m.y);
        if (ws % kv_steps == 0 || ws / kv_steps < tile) {
            break;   // this block began the tile
        }
        next_start = ws;
    }
    dst[at] = nabla_cuda_fattn_finish(acc, r.S);
}

// ---------------------------------------------------------------------------------------------
// Mask scans. A mask value excludes its key when it is infinite of either sign.

NABLA_HOST_DEVICE inline bool nabla_cuda_fattn_mask_excludes(uint16_t h) { return (h & 0x7FFFu) == 0x7C00u; }

// Whether thread t's keys start + 2t and start + 2t + 1 are excluded in every one of the tile's
// nrows rows that belong to a query (rows past Q's row count are not read: they count as
// excluded). mask is the mask as 32-bit pairs, base the pair index of the tile's first row.
NABLA_HOST_DEVICE inline bool nabla_cuda_fattn_kv_pair_excluded(const uint32_t * mask, int64_t base, int64_t s31,
                                                                int nrows, int start, int t) {
    for (int j = 0; j < nrows; ++j) {
        const uint32_t v = mask[base + j * s31 + start / 2 + t];
        if (!nabla_cuda_fattn_mask_excludes((uint16_t) v) || !nabla_cuda_fattn_mask_excludes((uint16_t) (v >> 16))) {
            return false;
        }
    }
    return true;
}

// The pair index of the first row of query tile jt of sequence s: sequence s reads mask plane
// s mod ne33.
NABLA_HOST_DEVICE inline int64_t nabla_cuda_fattn_kv_max_base(int jt, int ncols1, int s, int ne33, int64_t s31,
                                                              int64_t s33) {
    return (int64_t) (s % ne33) * s33 + (int64_t) jt * ncols1 * s31;
}

// The rows of query tile jt that belong to a query.
NABLA_HOST_DEVICE inline int nabla_cuda_fattn_tile_rows(int jt, int ncols1, int ne01) {
    const int left = ne01 - jt * ncols1;
    return left < ncols1 ? (left > 0 ? left : 0) : ncols1;
}

// Whether key k is open to query tile whose first mask row is at `tile` (halves; row j at j * s31):
// its value is finite in one of the tile's nrows rows that belong to a query.
NABLA_HOST_DEVICE inline bool nabla_cuda_fattn_tile_key_open(const uint16_t * tile, int64_t s31, int nrows, int k) {
    for (int j = 0; j < nrows; ++j) {
        if (!nabla_cuda_fattn_mask_excludes(tile[j * s31 + k])) {
            return true;
        }
    }
    return false;
}

// The sparse compaction of one chunk of 256 keys of a query tile: 8 warps vote which of their keys
// are open (ballot, bit = lane); the key of lane `lane` of warp `warp` goes to list slot n (the
// entries of earlier chunks) plus the open keys of earlier warps and lanes. warp_counts holds the
// 8 warps' open counts; the second result is the chunk's open total.
struct nabla_cuda_fattn_compact_slot {
    int at;
    int total;
};

NABLA_HOST_DEVICE inline int nabla_cuda_fattn_popc(uint32_t v) {
#if defined(__CUDA_ARCH__)
    return __popc(v);
#else
    return __builtin_popcount(v);
#endif
}

NABLA_HOST_DEVICE inline nabla_cuda_fattn_compact_slot nabla_cuda_fattn_compact_slot_of(int n, const int * warp_counts,
                                                                                        int warp, uint32_t ballot,
                                                                                        int lane) {
    int before = 0;
    int total = 0;
    for (int w = 0; w < 8; ++w) {
        before += w < warp ? warp_counts[w] : 0;
        total += warp_counts[w];
    }
    return {n + before + nabla_cuda_fattn_popc(ballot & ((1u << lane) - 1u)), total};
}

// ---------------------------------------------------------------------------------------------
// Element i of a K or V row of a type the vector kernels read in place.

template <int type> NABLA_HOST_DEVICE inline float nabla_cuda_fattn_row_elem(const char * row, int i) {
    if constexpr (type == NABLA_TYPE_F16) {
        return nabla_cuda_h2f(((const uint16_t *) row)[i]);
    } else if constexpr (type == NABLA_TYPE_BF16) {
        return nabla_bits_to_fp32((uint32_t) ((const uint16_t *) row)[i] << 16);
    } else if constexpr (type == NABLA_TYPE_F8_E4M3) {
        return nabla_fp8_e4m3_to_fp32(((const uint8_t *) row)[i]);
    } else if constexpr (type == NABLA_TYPE_Q4_0) {
        const block_q4_0 * b = (const block_q4_0 *) row + i / QK4_0;
        const int j = i % QK4_0;
        const int q = j < QK4_0 / 2 ? (b->qs[j] & 15) : (b->qs[j - QK4_0 / 2] >> 4);
        return nabla_cuda_mul((float) (q - 8), nabla_cuda_h2f(b->d));
    } else {
        static_assert(type == NABLA_TYPE_Q8_0, "a type the vector kernels read");
        const block_q8_0 * b = (const block_q8_0 *) row + i / QK8_0;
        return nabla_cuda_mul((float) b->qs[i % QK8_0], nabla_cuda_h2f(b->d));
    }
}
