// Slicing of high-resolution pictures: an overview at encoder size plus a grid of slices cut from
// a refined copy. The layout is chosen by the llava-uhd preprocessor family (mtmd-image-preproc.h);
// the helpers here are the parts that do not depend on the family member.
#pragma once

#include "mtmd-image.h"
#include "loader/mtmd-model.h"

#include <cstdint>
#include <utility>
#include <vector>

// One slice rectangle in pixels of the refined image.
struct mtmd_slice {
    int32_t x = 0;
    int32_t y = 0;
    int32_t w = 0;
    int32_t h = 0;
};

struct mtmd_slice_instructions {
    mtmd_image_size overview_size;
    mtmd_image_size refined_size;     // 0 x 0 when there are no slices
    mtmd_image_size grid_size;        // columns (width) and rows (height); 0 x 0 when none
    std::vector<mtmd_slice> slices;   // row-major, top row first
};

// The overview image and the slice images of one picture, in the instructions' order.
struct mtmd_sliced_images {
    mtmd_image_u8 overview;
    std::vector<mtmd_image_u8> slices;
};

// Throws std::runtime_error "image dimensions must be positive" for a side below 1: a side of 0
// would turn aspect ratios into infinities and NaNs.
void check_positive(mtmd_image_size size);

// The candidate resolution that keeps the most of the picture, then wastes the least.
mtmd_image_size select_best_resolution(mtmd_image_size size, const std::vector<mtmd_image_size> & candidates);

// The columns x rows grid of max_slices at most, with multiple - 1 ... multiple + 1 slices, whose
// aspect is closest to log_ratio (the natural log of width / height); 1 x 1 when none qualifies.
mtmd_image_size slice_grid_by_log_ratio(int32_t max_slices, int32_t multiple, float log_ratio);

// The (columns, rows) grids with lo ... hi tiles, by ascending tile count, generation order kept.
std::vector<std::pair<int32_t, int32_t>> tile_grid_candidates(int32_t lo, int32_t hi);

// Fits the picture to the overview size and, when there are slices, to the refined size, then cuts
// the slices, with the projector's overview and slice resize settings. A placeholder picture gives
// placeholders of the same sizes.
mtmd_sliced_images apply_slice_instructions(const mtmd_hparams & hparams, const mtmd_image_u8 & picture,
                                            const mtmd_slice_instructions & instructions);
