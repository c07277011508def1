// Size rules of the single-image preprocessors: sides aligned to a unit within pixel bounds, the
// video form with a temporal factor, and a grid of units matching a picture's aspect ratio.
#pragma once

#include "loader/mtmd-model.h"

#include <cstdint>

// Options of aligned_size.
struct mtmd_align_opts {
    int32_t align_size = 0;
    int32_t min_pixels = 0;     // 0: no lower bound
    int32_t max_pixels = 0;     // 0: no upper bound
    int32_t longest_edge = 0;   // 0: none
    bool round_half_even = false;
};

// Sides rounded to multiples of align_size (or scaled to the longest edge), then scaled down or up
// into the pixel bounds; single precision throughout. 0 x 0 for a picture without area.
mtmd_image_size aligned_size(mtmd_image_size size, const mtmd_align_opts & opts);

// The video form in double precision: frames are grouped by temporal, and the bounds apply to the
// whole clip. 0 x 0 for a picture without area or a clip without frames.
mtmd_image_size aligned_size_temporal(int32_t width, int32_t height, int32_t unit, int64_t min_pixels,
                                      int64_t max_pixels, int32_t n_frames, int32_t temporal);

// A grid of at most max_units units whose rows-to-columns ratio is closest to the picture's;
// returns the grid in pixels (unit x columns, unit x rows).
mtmd_image_size grid_size_by_aspect(int32_t width, int32_t height, int32_t unit, int32_t max_units);
