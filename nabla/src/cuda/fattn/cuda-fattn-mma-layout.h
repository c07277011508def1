#pragma once
// Where the tensor-core flash-attention kernel keeps things and which work it does, as
// host-device functions shared by the kernel, its cases and the tests: the dynamic shared-memory
// map of one block (Q staging, K/V buffers, mask tile, combine rows; row strides, padding and the
// XOR swizzle), the stream-k division of the work units among the blocks (whole, finishing and
// starting pieces, the rotated step order of the two-stage loop) and the dst_meta places the
// fix-ups read. Sizes and offsets are in 32-bit words (one half2) unless a name says halves.
#include "base/nabla-host-device.h"
#include "cuda-fattn-elem.h"
#include "cuda-fattn-mma-config.h"

#include <stdint.h>

// The soft-cap kernels carry a body for the head sizes the selection sends them (128, 256, 512);
// the others are entries the selection keeps nodes away from.
NABLA_HOST_DEVICE constexpr bool fattn_mma_has_body(int DKQ, int DV, bool use_logit_softcap) {
    return !use_logit_softcap || (DKQ == DV && (DKQ == 128 || DKQ == 256 || DKQ == 512));
}

// Whether a kernel carries its body in the device code of architecture arch (0: the host pass):
// the 7.5 code holds no 64-column kernel, as the selection gives Turing devices 32 columns at
// most; a node that reaches one there stops loudly.
NABLA_HOST_DEVICE constexpr bool fattn_mma_has_code(int DKQ, int DV, int ncols, bool use_logit_softcap, int arch) {
    return fattn_mma_has_body(DKQ, DV, use_logit_softcap) && !(ncols == 64 && arch > 0 && arch < 800);
}

// ---------------------------------------------------------------------------------------------
// Shared memory.

// Row widths that are multiples of 32 half2 are stored unpadded with 16-byte chunk c of row r at
// chunk c XOR (r mod 8): the eight rows of one 8x8 matrix load then fall on distinct banks. Other
// widths get 4 half2 (16 bytes) of padding per row instead.
NABLA_HOST_DEVICE constexpr bool fattn_mma_swizzled(fattn_mma_params cfg) {
    return cfg.k_chunk % 32 == 0 && cfg.v_chunk % 32 == 0;
}
NABLA_HOST_DEVICE constexpr int fattn_mma_chunk_at(int r, int c, bool swizzled) { return swizzled ? c ^ (r % 8) : c; }

// The head size rounded up to 16 (the staged width of a Q row, in halves).
NABLA_HOST_DEVICE constexpr int fattn_mma_dim_rounded(int D) { return (D + 15) / 16 * 16; }

struct fattn_mma_smem {
    bool swizzled;
    int k_stride, v_stride;   // words per K and V row
    int q_stride;             // words per Q staging row
    int mask_stride;          // halves per mask row
    int combine_stride;       // words per combine row
    int q_off, k_off, v_off, mask_off, combine_off;
    int q_words, kv_words, mask_words, combine_words, total_words;
};

// The map for (DKQ, DV, ncols1 x ncols2 columns) under record cfg with the stage count used
// (0 or 1: one buffer for K and then V; 2: a K buffer and a V buffer) and nwarps warps. The total
// is the case's nbytes_shared_total / 4.
NABLA_HOST_DEVICE constexpr fattn_mma_smem fattn_mma_smem_of(int DKQ, int DV, int ncols1, int ncols2,
                                                             fattn_mma_params cfg, int stages, int nwarps) {
    (void) DV;
    fattn_mma_smem m = {};
    const int ncols = ncols1 * ncols2;
    m.swizzled = fattn_mma_swizzled(cfg);
    const int pad = m.swizzled ? 0 : 4;
    m.k_stride = cfg.k_chunk + pad;
    m.v_stride = cfg.v_chunk + pad;
    m.q_stride = fattn_mma_dim_rounded(DKQ) / 2 + 4;
    m.mask_stride = cfg.kv_tile + 8;
    m.combine_stride = cfg.combine_chunk + 4;
    const int kmax = m.k_stride > m.v_stride ? m.k_stride : m.v_stride;
    m.kv_words = stages <= 1 ? cfg.kv_tile * kmax : cfg.kv_tile * (m.k_stride + m.v_stride);
    m.q_words = ncols * m.q_stride;
    m.q_off = 0;
    // Q staged in registers leaves its rows to the K/V buffers; otherwise they follow it
    m.k_off = cfg.q_in_registers ? 0 : m.q_words;
    m.v_off = m.k_off + (stages <= 1 ? 0 : cfg.kv_tile * m.k_stride);
    m.mask_off = m.k_off + m.kv_words;
    m.mask_words = ncols1 * (cfg.kv_tile / 2 + 4);
    m.combine_off = 0;
    m.combine_words = nwarps * (ncols < 16 ? ncols : 16) * m.combine_stride;
    const int tiles = cfg.q_in_registers
                          ? (m.q_words > m.kv_words + m.mask_words ? m.q_words : m.kv_words + m.mask_words)
                          : m.q_words + m.kv_words + m.mask_words;
    m.total_words = m.combine_words > tiles ? m.combine_words : tiles;
    return m;
}

// The word of half pair h2 of row r in a row buffer of stride words (h2 below the row width).
NABLA_HOST_DEVICE constexpr int fattn_mma_row_word(int r, int h2, int stride, bool swizzled) {
    return r * stride + 4 * fattn_mma_chunk_at(r, h2 / 4, swizzled) + h2 % 4;
}

// ---------------------------------------------------------------------------------------------
// Warps. The warps of a block split the kv_tile keys of a step into 16-row groups and, where the
// keys run out or a warp would hold more than 16 columns (the combine rows of a warp), the tile's
// columns into runs of 8-column blocks. Warp w takes key part w / along_cols and column run
// w mod along_cols: rows 16 (w / along_cols + along_kv i) .. + 15 for i below ngroups, columns
// cols_per_warp (w mod along_cols) .. + cols_per_warp - 1.

struct fattn_mma_warps {
    int along_kv, along_cols;
    int cols_per_warp, col_blocks;   // columns of one warp, in 8-column blocks
    int ngroups;                     // 16-row groups of one warp per step
};

NABLA_HOST_DEVICE constexpr fattn_mma_warps fattn_mma_warps_of(int ncols, int nwarps, int kv_tile) {
    const int kv_groups = kv_tile / 16;
    int wc = kv_groups > 0 ? nwarps / kv_groups : nwarps;
    wc = wc < 1 ? 1 : wc;
    wc = wc < ncols / 16 ? ncols / 16 : wc;
    wc = wc > ncols / 8 ? ncols / 8 : wc;
    wc = wc < 1 ? 1 : wc;
    const int wk = nwarps / wc;
    return {wk, wc, ncols / wc, ncols / wc / 8, wk > 0 ? kv_tile / (16 * wk) : 0};
}

// Whether the layout covers the tile exactly: every warp a whole group of keys and whole
// 8-column blocks, at most 16 columns a warp.
NABLA_HOST_DEVICE constexpr bool fattn_mma_warps_fit(fattn_mma_warps l, int ncols, int nwarps, int kv_tile) {
    return l.along_kv * l.along_cols == nwarps && l.ngroups >= 1 && kv_tile == 16 * l.along_kv * l.ngroups &&
           l.col_blocks >= 1 && l.cols_per_warp * l.along_cols == ncols && l.cols_per_warp % 8 == 0 &&
           l.cols_per_warp <= 16;
}

// The combine row of column j as warp part kw holds it.
NABLA_HOST_DEVICE constexpr int fattn_mma_combine_row(fattn_mma_warps l, int kw, int j) {
    return (kw * l.along_cols + j / l.cols_per_warp) * l.cols_per_warp + j % l.cols_per_warp;
}

// ---------------------------------------------------------------------------------------------
// Sparse keys. A query tile's keys come from the list the mask compaction wrote: list
// (s mod ne33) col_tiles + tile of n_kv entries, the lists' lengths after all lists (with one
// query row per tile, col_tiles is ne01 and the tile is the row). A slot at or beyond the length and a negative entry are padding: they read K/V row 0 and
// weigh nothing (mask -inf).

NABLA_HOST_DEVICE constexpr int64_t fattn_mma_sparse_list_at(int s, int ne33, int col_tiles, int tile, int n_kv) {
    return ((int64_t) (s % ne33) * col_tiles + tile) * n_kv;
}
NABLA_HOST_DEVICE constexpr int64_t fattn_mma_sparse_count_at(int s, int ne33, int col_tiles, int tile, int n_kv) {
    return (int64_t) n_kv * col_tiles * ne33 + (int64_t) (s % ne33) * col_tiles + tile;
}

// The key slot k of a list of length n: the key it names, -1 for padding.
NABLA_HOST_DEVICE inline int fattn_mma_sparse_key(const int * list, int n, int k) {
    if (k >= n) {
        return -1;
    }
    const int key = list[k];
    return key < 0 ? -1 : key;
}

// The step bound of a list of length n (the launch's at most); a block whose steps all lie at or
// past it still runs its first one, whose slots are then all padding.
NABLA_HOST_DEVICE constexpr int fattn_mma_sparse_steps(int n, int kv_step, int kv_tiles) {
    const int need = (n + kv_step - 1) / kv_step;
    return need < kv_tiles ? need : kv_tiles;
}

// ---------------------------------------------------------------------------------------------
// Stream-k. A unit is one step of kv_step K/V rows of one output tile; units are ordered with the
// step fastest, then the query tile, the head group, the K/V head and the sequence.

struct fattn_mma_sk_dims {
    int kv_tiles, q_tiles, group_tiles, ne12, ne03;
};

NABLA_HOST_DEVICE constexpr fattn_mma_sk_dims fattn_mma_sk_dims_of(int ne11, int kv_step, int ne01, int ncols1,
                                                                   int ncols2, int ne02, int ne12, int ne03) {
    const int gqa_ratio = ne02 / ne12;
    return {(ne11 + kv_step - 1) / kv_step, (ne01 + ncols1 - 1) / ncols1,
            ncols2 == 1 ? gqa_ratio : (gqa_ratio + ncols2 - 1) / ncols2, ne12, ne03};
}

NABLA_HOST_DEVICE constexpr int fattn_mma_sk_units(fattn_mma_sk_dims d) {
    return d.kv_tiles * d.q_tiles * d.group_tiles * d.ne12 * d.ne03;
}

// What a block writes for a piece of a tile.
enum fattn_mma_sk_mode : int {
    FATTN_MMA_SK_WHOLE = 0,       // every step: the normalised output to dst
    FATTN_MMA_SK_FINISHING = 1,   // the last steps: unnormalised to dst, statistics to section 1
    FATTN_MMA_SK_STARTING = 2,    // not the last step: partial rows and statistics to section 2
};

// One piece of a block's range: the units [u, u + step_end - step_first) of tile u / kv_tiles.
struct fattn_mma_sk_piece {
    int u, tile, step_first, step_end;
    fattn_mma_sk_mode mode;
};

// The piece that starts at unit u of a range ending at u_end (u < u_end).
NABLA_HOST_DEVICE inline fattn_mma_sk_piece fattn_mma_sk_piece_at(int u, int u_end, int kv_tiles) {
    fattn_mma_sk_piece p = {};
    p.u = u;
    p.tile = u / kv_tiles;
    p.step_first = u - p.tile * kv_tiles;
    const int left = u_end - u;
    p.step_end = p.step_first + left < kv_tiles ? p.step_first + left : kv_tiles;
    p.mode = p.step_end < kv_tiles ? FATTN_MMA_SK_STARTING
                                   : (p.step_first == 0 ? FATTN_MMA_SK_WHOLE : FATTN_MMA_SK_FINISHING);
    return p;
}

// The first unit after a piece: the next tile's first.
NABLA_HOST_DEVICE constexpr int fattn_mma_sk_next(fattn_mma_sk_piece p, int kv_tiles) {
    return (p.tile + 1) * kv_tiles;
}

// The tile coordinates of a tile index.
struct fattn_mma_sk_tile {
    int s, hk, g, jt;
};
NABLA_HOST_DEVICE constexpr fattn_mma_sk_tile fattn_mma_sk_tile_of(int tile, fattn_mma_sk_dims d) {
    return {tile / (d.q_tiles * d.group_tiles * d.ne12), (tile / (d.q_tiles * d.group_tiles)) % d.ne12,
            (tile / d.q_tiles) % d.group_tiles, tile % d.q_tiles};
}

// dst_meta: pair b * ncols + c of section 1 (finishing), pair (G + b) * ncols + c of section 2
// (starting), then the partial rows: float (b * ncols + c) * DV of the rows after 2 G ncols pairs.
NABLA_HOST_DEVICE constexpr int fattn_mma_meta_finishing(int b, int c, int ncols) { return b * ncols + c; }
NABLA_HOST_DEVICE constexpr int fattn_mma_meta_starting(int b, int c, int ncols, int G) { return (G + b) * ncols + c; }
NABLA_HOST_DEVICE constexpr int64_t fattn_mma_meta_partial(int b, int c, int ncols, int G, int DV) {
    return (int64_t) 4 * G * ncols + ((int64_t) b * ncols + c) * DV;
}

// The rotated step order of the two-stage loop: the blocks that share a tile start their loads at
// different steps so that they do not all read the same K/V rows at once. A piece beginning at
// unit u of tile T starts at r = (u - u0(b*)) mod kv_tiles, b* being the block that owns T's first
// unit, and runs r .. min(r + L, limit) - 1, then 0 .. min(r + L - kv_tiles, limit) - 1.
NABLA_HOST_DEVICE inline int fattn_mma_sk_rotation(int u, int U, int G, int kv_tiles) {
    const int T = u - u % kv_tiles;
    const int bstar = (int) (((int64_t) (T + 1) * G - 1) / U);
    const int u0 = nabla_cuda_fattn_sk_start(U, bstar, G);
    return (u - u0) % kv_tiles;
}

struct fattn_mma_sk_steps {
    int a0, a1;   // the first range [a0, a1)
    int b1;       // the second range [0, b1)
    int first;    // the step the loop starts with
    int count;    // steps run: at least one
};

NABLA_HOST_DEVICE inline fattn_mma_sk_steps fattn_mma_sk_steps_of(int r, int L, int kv_tiles, int limit) {
    fattn_mma_sk_steps s = {};
    s.a0 = r;
    s.a1 = r + L < limit ? r + L : limit;
    if (s.a1 < s.a0) {
        s.a1 = s.a0;
    }
    const int w = r + L - kv_tiles;
    s.b1 = w < limit ? w : limit;
    if (s.b1 < 0) {
        s.b1 = 0;
    }
    s.count = (s.a1 - s.a0) + s.b1;
    s.first = s.a1 > s.a0 ? s.a0 : 0;
    if (s.count == 0) {
        s.first = r;
        s.count = 1;
    }
    return s;
}

// The step after k in that order.
NABLA_HOST_DEVICE constexpr int fattn_mma_sk_step_after(int k, int limit) { return k + 1 == limit ? 0 : k + 1; }

// The steps a plain (unrotated) piece [step_first, step_end) runs under the bound limit: those
// below it, and at least step_first, whose keys then all weigh nothing.
NABLA_HOST_DEVICE constexpr int fattn_mma_sk_plain_count(int step_first, int step_end, int limit) {
    return (step_end < limit ? step_end : limit) > step_first ? (step_end < limit ? step_end : limit) - step_first : 1;
}
