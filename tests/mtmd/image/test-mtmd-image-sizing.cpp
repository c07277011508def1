// Aligned sizing rules: hand-worked examples of the single-precision, the temporal (double) and
// the aspect-grid forms.
#include "image/mtmd-image-sizing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

TEST(AlignedSize, Table) {
    struct row {
        int32_t w, h;
        mtmd_align_opts opts;
        int32_t want_w, want_h;
    };
    const std::vector<row> rows = {
        {1000, 500, {28, 3136, 1003520, 0, false}, 1008, 504},   // within the bounds
        {1000, 500, {28, 3136, 1003520, 0, true}, 1008, 504},    // no side ends in .5
        {70, 500, {28, 3136, 1003520, 0, false}, 84, 504},       // 2.5 units: away from zero
        {70, 500, {28, 3136, 1003520, 0, true}, 56, 504},        // 2.5 units: to even
        {10, 10, {28, 3136, 0, 0, false}, 56, 56},               // 784 < 3136: beta 5.6
        {1000, 500, {16, 0, 0, 512, false}, 512, 256},           // longest edge
        {2000, 1000, {28, 0, 1003520, 0, false}, 1400, 700},     // 1988 x 1008 too large: beta 1.4117
        {10, 10, {28, 0, 0, 0, false}, 28, 28},                  // at least one unit
        {0, 500, {28, 3136, 1003520, 0, false}, 0, 0},
        {500, -1, {28, 3136, 1003520, 0, false}, 0, 0},
    };
    for (const row & r : rows) {
        const mtmd_image_size got = aligned_size({r.w, r.h}, r.opts);
        EXPECT_EQ(got.width, r.want_w) << r.w << "x" << r.h;
        EXPECT_EQ(got.height, r.want_h) << r.w << "x" << r.h;
    }
}

TEST(AlignedSizeTemporal, Table) {
    struct row {
        int32_t w, h, unit;
        int64_t min, max;
        int32_t frames, temporal;
        int32_t want_w, want_h;
    };
    const std::vector<row> rows = {
        // 16 frame pairs of 1088 x 1920 exceed the budget: beta = sqrt(32 * 1080 * 1920 / 25165824)
        {1920, 1080, 32, 4096, 25165824, 32, 2, 1152, 640},
        // thinner than the unit: scaled up to 56 x 28 first; rint(0.5) = 0 frames is below the bound
        {20, 10, 28, 4096, 25165824, 1, 2, 112, 56},
        // one image: the bounds on its own area
        {1000, 500, 28, 3136, 100000, 1, 1, 420, 196},
        {1000, 500, 28, 3136, 1003520, 1, 1, 1008, 504},
        {0, 500, 28, 3136, 1003520, 1, 1, 0, 0},
        {1920, 1080, 32, 4096, 25165824, 0, 2, 0, 0},   // no frames: no size
    };
    for (const row & r : rows) {
        const mtmd_image_size got = aligned_size_temporal(r.w, r.h, r.unit, r.min, r.max, r.frames, r.temporal);
        EXPECT_EQ(got.width, r.want_w) << r.w << "x" << r.h;
        EXPECT_EQ(got.height, r.want_h) << r.w << "x" << r.h;
    }
}

TEST(GridSizeByAspect, Table) {
    struct row {
        int32_t w, h, unit, max_units;
        int32_t want_w, want_h;
    };
    const std::vector<row> rows = {
        // 31.25 x 15.6 units shrink to 11.3 x 5.66: 5 x 11 fits 64 and is closest to 1:2
        {1000, 500, 32, 64, 352, 160},
        // 3.125 units a side: 3 x 3 and 4 x 4 are both square, the larger one wins
        {100, 100, 32, 64, 128, 128},
        // no candidate with a column: rounded instead
        {10, 1000, 32, 16, 32, 992},
        // 2.5 x 2.5 units: 2 x 2 and 3 x 3 are equally square, the larger one wins
        {80, 80, 32, 9, 96, 96},
        // no budget: one unit
        {1000, 500, 32, 0, 32, 32},
        {1000, 500, 32, -5, 32, 32},
    };
    for (const row & r : rows) {
        const mtmd_image_size got = grid_size_by_aspect(r.w, r.h, r.unit, r.max_units);
        EXPECT_EQ(got.width, r.want_w) << r.w << "x" << r.h;
        EXPECT_EQ(got.height, r.want_h) << r.w << "x" << r.h;
    }
}

}   // namespace
