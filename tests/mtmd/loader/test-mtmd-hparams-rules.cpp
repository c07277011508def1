// The hyper-parameter rule helpers: candidate resolutions, pixel budgets from token limits (formed
// in 64 bits) and the warm-up side.
#include "loader/mtmd-model.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

using sizes = std::vector<std::pair<int32_t, int32_t>>;

// Flattens the candidates to width, height pairs in stored order, so EXPECT_EQ checks the order of
// the list as well as its contents.
sizes candidates(const mtmd_model & m) {
    sizes out;
    for (const mtmd_image_size & s : m.hparams.image_res_candidates) {
        out.emplace_back(s.width, s.height);
    }
    return out;
}

// Every tile grid i x j with lo <= i, j and i * j <= hi, i outer, j inner, by brute force.
sizes tile_grids_ref(int32_t lo, int32_t hi, int32_t s) {
    sizes out;
    for (int32_t i = 1; i <= hi; ++i) {
        for (int32_t j = 1; j <= hi; ++j) {
            // Both sides must reach lo, not just the product: for 2..9 the grid 1 x 4 is left out
            // although 4 lies in range, while 2 x 4 stays. The products are formed in 64 bits
            // before they are compared.
            if (i >= lo && j >= lo && (int64_t) i * j <= hi && (int64_t) i * j >= lo) {
                out.emplace_back(i * s, j * s);
            }
        }
    }
    return out;
}

TEST(HparamsRules, TileCandidates) {
    {
        mtmd_model m;
        m.hparams.image_size = 448;
        m.hparams.preproc_min_tiles = 1;
        m.hparams.preproc_max_tiles = 4;
        mtmd_add_res_candidates_tiles(m);
        EXPECT_EQ(
            candidates(m),
            (sizes{
                {448, 448}, {448, 896}, {448, 1344}, {448, 1792}, {896, 448}, {896, 896}, {1344, 448}, {1792, 448}}));
    }
    // In the last case no grid qualifies: the smallest is 3 x 3 = 9, above 8, so both lists must
    // be empty. The case 1..1 leaves the single 64 x 64 candidate.
    const struct { int32_t lo, hi, s; } cases[] = {{1, 12, 448}, {2, 9, 336}, {1, 1, 64}, {3, 8, 10}};
    for (const auto & c : cases) {
        SCOPED_TRACE(testing::Message() << c.lo << ".." << c.hi);
        mtmd_model m;
        m.hparams.image_size = c.s;
        m.hparams.preproc_min_tiles = c.lo;
        m.hparams.preproc_max_tiles = c.hi;
        mtmd_add_res_candidates_tiles(m);
        EXPECT_EQ(candidates(m), tile_grids_ref(c.lo, c.hi, c.s));
    }
    // Only the maximum is set here; the image size and the minimum keep their defaults, and the
    // result must be an empty list.
    mtmd_model none;
    none.hparams.preproc_max_tiles = 4;
    mtmd_add_res_candidates_tiles(none);
    EXPECT_TRUE(candidates(none).empty());
}

TEST(HparamsRules, GridCandidates) {
    mtmd_model m;
    m.hparams.image_size = 336;
    mtmd_add_res_candidates_grid(m, 2);
    // Sides run from 1 to 2 tiles, but the single tile 336 x 336 is not a candidate.
    EXPECT_EQ(candidates(m), (sizes{{336, 672}, {672, 336}, {672, 672}}));
    // 8192 * 300000 = 2457600000 does not fit int32_t, so the helper has to throw instead of
    // storing a wrapped side.
    mtmd_model big;
    big.hparams.image_size = 8192;
    EXPECT_THROW(mtmd_add_res_candidates_grid(big, 300000), std::runtime_error);
}

TEST(HparamsRules, PixelLimitsFromTokens) {
    // One token covers (merge * patch)^2 pixels, 28 * 28 = 784 in the first rows. A custom limit
    // of -1 or 0 falls back to lo or hi. The warm-up side is the root of the largest token count
    // times the merged patch: 100 tokens give 10 * 28 = 280.
    const struct {
        int32_t merge, patch, custom_min, custom_max, lo, hi;
        int64_t min_pixels, max_pixels;   // -1: refused
        int32_t warmup;
    } cases[] = {
        {2, 14, -1, -1, 8, 4096, 8 * 784, 4096 * 784, 1792},
        {2, 14, 1024, -1, 8, 4096, 1024 * 784, 4096 * 784, 1792},
        {2, 14, 0, 100, 8, 4096, 8 * 784, 100 * 784, 280},
        {1, 16, -1, -1, 1, 1, 256, 256, 16},
        // 4096 tokens of 65535 x 65535 pixels: beyond 32 bits, refused
        {1, 65535, -1, -1, 1, 4096, -1, -1, 0},
        {4, 16384, -1, -1, 1, 1, -1, -1, 0},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(testing::Message() << c.merge << "x" << c.patch << " " << c.lo << ".." << c.hi);
        mtmd_hparams h;
        h.n_merge = c.merge;
        h.patch_size = c.patch;
        h.custom_image_min_tokens = c.custom_min;
        h.custom_image_max_tokens = c.custom_max;
        if (c.max_pixels < 0) {
            EXPECT_THROW(mtmd_set_pixel_limits_from_tokens(h, c.lo, c.hi), std::runtime_error);
            continue;
        }
        mtmd_set_pixel_limits_from_tokens(h, c.lo, c.hi);
        EXPECT_EQ(h.image_min_pixels, c.min_pixels);
        EXPECT_EQ(h.image_max_pixels, c.max_pixels);
        EXPECT_EQ(h.warmup_image_size, c.warmup);
    }
}

// One object goes through all the steps, so each expectation also shows what the earlier calls
// left behind. A token is 32 * 32 = 1024 pixels, and a limit that is not set leaves its pixel
// field alone.
TEST(HparamsRules, CustomTokenLimits) {
    mtmd_hparams h;
    h.n_merge = 2;
    h.patch_size = 16;
    h.image_min_pixels = 5;
    h.image_max_pixels = 6;
    mtmd_apply_custom_token_limits(h);
    EXPECT_EQ(h.image_min_pixels, 5);
    EXPECT_EQ(h.image_max_pixels, 6);
    h.custom_image_min_tokens = 3;
    mtmd_apply_custom_token_limits(h);
    EXPECT_EQ(h.image_min_pixels, 3 * 1024);
    EXPECT_EQ(h.image_max_pixels, 6);
    h.custom_image_max_tokens = 2097152;   // 2^31 pixels
    EXPECT_THROW(mtmd_apply_custom_token_limits(h), std::runtime_error);
    // 2097151 * 1024 is 2^31 - 1024, the largest whole number of tokens that still fits int32_t.
    h.custom_image_max_tokens = 2097151;
    mtmd_apply_custom_token_limits(h);
    EXPECT_EQ(h.image_max_pixels, 2097151 * 1024);
}

TEST(HparamsRules, WarmupSideSquare) {
    // The side is the rounded-down root of the smaller token count: 2116 gives 46, a custom
    // maximum of 3 gives 1, and 5000 changes nothing because it lies above 2116. A custom maximum
    // of 0 counts as not set.
    const struct {
        int32_t merge, patch, custom_max, n_tokens, warmup;
    } cases[] = {
        {2, 14, -1, 2116, 2 * 14 * 46}, {2, 14, 100, 2116, 280}, {2, 14, 3, 2116, 28},
        {2, 14, 5000, 2116, 1288},      {1, 16, 0, 1, 16},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.n_tokens);
        mtmd_hparams h;
        h.n_merge = c.merge;
        h.patch_size = c.patch;
        h.custom_image_max_tokens = c.custom_max;
        mtmd_set_warmup_side_square(h, c.n_tokens);
        EXPECT_EQ(h.warmup_image_size, c.warmup);
    }
}

TEST(HparamsRules, ResizeAlgoAndMaxTokens) {
    mtmd_hparams h;
    mtmd_set_resize_algo(h, RESIZE_ALGO_BILINEAR, true);
    EXPECT_EQ(h.image_resize_algo, 256);
    mtmd_set_resize_algo(h, RESIZE_ALGO_LANCZOS, false);
    EXPECT_EQ(h.image_resize_algo, 2);

    mtmd_model m;
    m.hparams.n_merge = 2;
    m.hparams.patch_size = 14;
    EXPECT_EQ(mtmd_model_max_image_tokens(m), -1);
    // The 783 spare pixels are one short of another token, so the division must round down to
    // 4096.
    m.hparams.image_max_pixels = 4096 * 784 + 783;
    EXPECT_EQ(mtmd_model_max_image_tokens(m), 4096);
    // For this projector type the stored token limit is returned, not the 4096 that the pixel
    // limit would still give.
    m.proj_type = PROJECTOR_TYPE_DEEPSEEK4V;
    m.hparams.image_max_tokens = 16;
    EXPECT_EQ(mtmd_model_max_image_tokens(m), 16);
}

}   // namespace
