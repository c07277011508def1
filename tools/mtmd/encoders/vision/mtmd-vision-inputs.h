// The position and window inputs of the vision encoders: the integer patch coordinates their rotary
// or learned position embeddings index, the resampler's buckets and frequencies, the resized
// hunyuanvl table, and the window orders and masks of the windowed M-RoPE encoders. The builders
// below are pure; set_vision_inputs writes them into an allocated graph by the names the encoders
// declare.
#pragma once

#include "image/mtmd-image.h"
#include "loader/mtmd-model.h"
#include "encoders/blocks/mtmd-subcontext.h"

#include "nabla.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Orders in which the patches of an n_px x n_py grid are listed.
enum mtmd_patch_order : int32_t {
    MTMD_PATCH_ROW_MAJOR = 0,
    // each m x m block contiguous, blocks in row-major order; a partial block row or column is left out
    MTMD_PATCH_MERGE_BLOCK = 1,
    // row-major over the first (n_py/m)*m rows and (n_px/m)*m columns
    MTMD_PATCH_ROW_MAJOR_CROPPED = 2,
};

struct mtmd_patch_yx {
    int32_t y;
    int32_t x;
};

// The patches visited in `order`; m is the merge factor of the block orders.
std::vector<mtmd_patch_yx> mtmd_patch_coords(int32_t n_px, int32_t n_py, int32_t m, mtmd_patch_order order);

// Which coordinate fills each of the four sections of an M-RoPE position vector.
enum mtmd_section_fill : int32_t {
    MTMD_SECTION_ZERO = 0,
    MTMD_SECTION_Y = 1,
    MTMD_SECTION_X = 2,
};

// A zero vector of `length` entries whose section s (entries s*stride ..) holds the coordinate
// fills[s] of the k-th patch of `coords` at entry s*stride + k.
std::vector<int32_t> mtmd_section_positions(const std::vector<mtmd_patch_yx> & coords, int64_t length, int64_t stride,
                                            const mtmd_section_fill (&fills)[4]);

// The resampler's 70 buckets per axis: entry y*n_px + x = bucket(y, n_py)*70 + bucket(x, n_px).
std::vector<int32_t> mtmd_resampler_positions(int32_t n_px, int32_t n_py);
// q frequencies 1 / 10000^(k/q), in single precision.
std::vector<float> mtmd_resampler_omega(int32_t q);

// A g x g table of rows of d floats (row y*g + x) resized bilinearly to n_px x n_py at the scale
// (n + 0.1) / g, in single precision.
std::vector<float> mtmd_resize_pos_table(const std::vector<float> & table, int64_t d, int32_t g, int32_t n_px,
                                         int32_t n_py);

// The window layout of the windowed encoders with a 2 x 2 merger, over the merged grid of
// (n_px/2) x (n_py/2) tokens with windows of w x w tokens.
struct mtmd_window_layout {
    std::vector<int32_t> window_idx;       // merged token -> its slot in window order
    std::vector<int32_t> inv_window_idx;   // slot in window order -> merged token
    mtmd_mask_spans mask;                  // n_patches rows: each sees the patches of its window
    std::vector<int32_t> positions;        // 4 x n_pos M-RoPE positions in window order
};
// windowed false: identity order, no mask.
mtmd_window_layout mtmd_merger_window_layout(int32_t n_px, int32_t n_py, int64_t n_pos, int32_t w, bool windowed);
// The window side in merged tokens: (window_size or 112) / patch_size / 2, at least 1.
int32_t mtmd_merger_window_side(int32_t window_size, int32_t patch_size);

// The inputs of mimovl: positions of the row and column orders, the column order of the merged
// units and the band mask of half-width `window` over the patches.
struct mtmd_mimovl_layout {
    std::vector<int32_t> positions_row;
    std::vector<int32_t> positions_col;
    std::vector<float> idx_col;
    mtmd_mask_spans mask;   // n_patches rows over n_patches columns
};
mtmd_mimovl_layout mtmd_mimovl_inputs(int32_t n_px, int32_t n_py, int32_t m, int32_t window);

// The token layout of deepseek4v (v4: row pairs interleaved column by column, `extra` fill tokens
// first, padded to an even count) or deepseek41v (row by row) over F x R merged tokens: indexes into
// a table of the A = F*R tokens followed by four special rows (A first, A+1 last, A+2 row end,
// A+3 fill).
std::vector<int32_t> mtmd_deepseek_layout(int32_t F, int32_t R, int32_t extra, bool v4);

// The named index inputs of granite4_vision's projection blocks over an a x a grid; a negative
// spatial offset leaves out that block's "spatial_idx".
std::vector<std::pair<std::string, std::vector<int32_t>>> mtmd_granite4_indexes(int32_t a, int32_t window_side,
                                                                                int32_t query_side,
                                                                                const std::vector<int32_t> & offsets);

// muse-glimmer's windows of w x w patches over the n_px x n_py grid, then its merge order.
struct mtmd_glimmer_layout {
    std::vector<int32_t> sp_perm;   // patch indexes, window by window
    std::vector<int32_t> inv_perm;
    std::vector<int32_t> pos_w;
    std::vector<int32_t> pos_h;
    std::vector<int32_t> window_sizes;
    mtmd_mask_spans mask;   // each patch sees its window
    std::vector<int32_t> ds_perm;
};
mtmd_glimmer_layout mtmd_glimmer_inputs(int32_t n_px, int32_t n_py, int32_t w, int32_t m);

// The merger inputs of the minicpmv4_6 family beside "positions", in writing order; the window
// order, its inverse and the 4 x 4 block mask only when the merge factor m is not 2.
struct mtmd_minicpm_merger_layout {
    std::vector<std::pair<std::string, std::vector<int32_t>>> indexes;
    bool has_mask = false;
    mtmd_mask_spans mask;
};
mtmd_minicpm_merger_layout mtmd_minicpm_merger_inputs(int32_t n_px, int32_t n_py, int64_t n_pos, int32_t m);

// Relative-position indexes (n - 1) + i - j of an n x n grid.
std::vector<int32_t> mtmd_rel_pos_indices(int32_t n);

// Fills the position and window inputs of the model's vision type into gf for the batch whose first
// entry is img; false for a type whose inputs are not among these.
bool set_vision_inputs(nabla_cgraph * gf, const mtmd_model & model, const mtmd_image_f32 & img);
