// The tiling, crop-window and patch preprocessors: layouts (counts, sizes, grids, flags) against
// hand-worked examples, pixels against a double-precision model of the normalisation of the
// picture's own pixels, and the projector's token count of every entry against its formula.
#include "image/mtmd-image-preproc.h"
#include "loader/mtmd-model.h"
#include "loader/mtmd-projector-types.h"
#include "mtmd-quiet-log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// Runs during static initialisation, so the environment is registered before main starts the
// tests. GoogleTest takes ownership of the pointer, so nothing here may delete it. The constant
// gives the call a place to run at namespace scope.
const ::testing::Environment * const k_quiet = ::testing::AddGlobalTestEnvironment(new tarn_test::mtmd_quiet_log);

// The same seed gives the same picture on each run, so a failing pixel can be reproduced. Passing
// false asks for a pixel buffer, which the loop then fills.
mtmd_image_u8 random_picture(int32_t w, int32_t h, uint32_t seed) {
    mtmd_image_u8 img;
    mtmd_image_u8_set_size(img, {w, h}, false);
    std::mt19937 rng(seed);
    for (uint8_t & b : img.buf) {
        // One draw per byte, cut to its low eight bits. The output of std::mt19937 is fixed by the
        // standard while that of std::uniform_int_distribution is not, so masking keeps the bytes
        // equal across standard libraries.
        b = (uint8_t) (rng() & 255);
    }
    return img;
}

// The flag true gives a picture with a size and no pixels. Layouts can then be checked without the
// cost of resizing, but byte_at must not be used on the result.
mtmd_image_u8 placeholder(int32_t w, int32_t h) {
    mtmd_image_u8 img;
    mtmd_image_u8_set_size(img, {w, h}, true);
    return img;
}

// The three means differ, so a mix-up of channels shows in the pixel tests: swapping channels 0
// and 1 shifts a value by 0.03 / 0.26 = 0.115, far above the 1e-5 tolerance. Sizes and limits are
// left to each test's own setup.
mtmd_hparams base_hparams() {
    mtmd_hparams hp;
    hp.image_mean = {0.48f, 0.45f, 0.40f};
    hp.image_std = {0.26f, 0.26f, 0.27f};
    hp.image_resize_algo = RESIZE_ALGO_BICUBIC;
    return hp;
}

// The byte goes to the 0 to 1 range before mean and deviation apply. In channel 0, byte 255 gives
// (1 - 0.48) / 0.26 = 2.0 and byte 0 gives -1.846.
double normalised(const mtmd_hparams & hp, double byte, size_t c) {
    return (byte / 255.0 - hp.image_mean[c]) / hp.image_std[c];
}

// Pixels are stored row by row with the three channels interleaved. In a picture 4 wide, x = 1, y
// = 2, c = 2 reads index (2 * 4 + 1) * 3 + 2 = 29. The casts come before the multiplication so
// that it is not done in 32 bits. There is no bounds check.
uint8_t byte_at(const mtmd_image_u8 & img, int32_t x, int32_t y, size_t c) {
    return img.buf[((size_t) y * (size_t) img.nx + (size_t) x) * 3 + c];
}

// The float counterpart of byte_at, with the same index. The entry must hold pixels, which an
// entry made from a placeholder need not do.
float value_at(const mtmd_image_f32 & f, int32_t x, int32_t y, size_t c) {
    return f.buf[((size_t) y * (size_t) f.nx() + (size_t) x) * 3 + c];
}

// Builds a throwaway model that carries just the projector type and the hparams, with its other
// members at their defaults. The count checked here therefore has to follow from those two and the
// size of the image.
int64_t tokens(int32_t type, const mtmd_hparams & hp, const mtmd_image_f32 & img) {
    mtmd_model model;
    model.proj_type = (projector_type) type;
    model.hparams = hp;
    return mtmd_model_n_output_tokens(model, img);
}

// ---- layouts ----

struct layout_case {
    const char * name;
    int32_t type;
    // Applied on top of base_hparams, so a row states just what differs. It takes named functions
    // such as step3 as well as lambdas.
    std::function<void(mtmd_hparams &)> setup;
    mtmd_image_size picture;
    mtmd_image_size overview;   // 0 x 0: none
    // Counts the tiles, windows or patches; the overview is held apart from them and is not
    // included.
    size_t n_entries;
    mtmd_image_size entry;   // the size of every entry
    // Stays 0 x 0 when nothing is cut, and also for the inkling rows, which give patches without
    // reporting a grid.
    int32_t grid_x, grid_y;
    int64_t entry_tokens;   // the projector's token count of each entry
};

// The merged patch is 14 * 2 = 28 pixels wide and 364 = 13 * 28, so a full tile divides into whole
// merged patches. Candidates, pixel bounds and the longest edge stay unset, and the rows add those
// they need.
void tiling(mtmd_hparams & hp) {
    hp.image_size = 364;
    hp.patch_size = 14;
    hp.n_merge = 2;
}

// The overview side of 728 is 26 merged patches of 28 pixels. The windows of 504 or 400 pixels
// expected below are not set here; they come out of the preprocessor.
void step3(mtmd_hparams & hp) {
    hp.image_size = 728;
    hp.patch_size = 14;
    hp.n_merge = 2;
}

// The global view is 64 pixels a side and a tile 32. A 64 x 96 picture is then exactly 2 x 3 = 6
// tiles, inside the range of 2 to 9, and needs no resampling before the cut.
void ocr(mtmd_hparams & hp) {
    hp.image_size = 64;
    hp.patch_size = 4;
    hp.preproc_tile_size = 32;
    hp.preproc_min_tiles = 2;
    hp.preproc_max_tiles = 9;
}

// The inkling preprocessor aborts on a patch size other than 40, which TilingFatal checks.
void ink(mtmd_hparams & hp) { hp.patch_size = 40; }

// Rows are filled by position, so a new row must give its values in the order of the fields of
// layout_case. The name appears in the failure messages and is the way to find the row again.
std::vector<layout_case> layout_cases() {
    // 364 / 14 = 26 patches a side, 676 patches, merged 2 x 2: 169 tokens
    const int64_t square_tokens = 169;
    return {
        {"llava_uhd_small_overview_only",
         PROJECTOR_TYPE_RESAMPLER,
         [](mtmd_hparams & hp) {
             tiling(hp);
             hp.minicpmv_query_num = 64;
         },
         {300, 200},
         {364, 364},
         0,
         {0, 0},
         0,
         0,
         64},
        {"internvl_candidates_cut",
         PROJECTOR_TYPE_INTERNVL,
         [](mtmd_hparams & hp) {
             tiling(hp);
             // The picture is 2:1, like the first candidate, so 728 x 364 wins over its portrait
             // twin and cuts into two tiles of 364 side by side.
             hp.image_res_candidates = {{728, 364}, {364, 728}};
         },
         {1000, 500},
         {364, 364},
         2,
         {364, 364},
         2,
         1,
         square_tokens},
        {"internvl_small_overview_only",
         PROJECTOR_TYPE_INTERNVL,
         [](mtmd_hparams & hp) {
             tiling(hp);
             // The candidate would allow two tiles, but a 364 x 300 picture already fits in one
             // square of 364, so no tiles are expected despite it.
             hp.image_res_candidates = {{728, 364}};
         },
         {364, 300},
         {364, 364},
         0,
         {0, 0},
         0,
         0,
         0},
        {"cohere2v_one_tile_overview_only",
         PROJECTOR_TYPE_COHERE2V,
         [](mtmd_hparams & hp) {
             tiling(hp);
             hp.preproc_max_tiles = 4;
         },
         {300, 300},
         {364, 364},
         0,
         {0, 0},
         0,
         0,
         0},
        {"cohere2v_two_tiles",
         PROJECTOR_TYPE_COHERE2V,
         [](mtmd_hparams & hp) {
             tiling(hp);
             // The limit of 4 tiles is not reached: 700 x 350 is 2:1 and close to two squares of
             // 364, which gives a 2 x 1 grid.
             hp.preproc_max_tiles = 4;
         },
         {700, 350},
         {364, 364},
         2,
         {364, 364},
         2,
         1,
         square_tokens},
        {"lfm2_small_single_entry",
         PROJECTOR_TYPE_LFM2,
         [](mtmd_hparams & hp) {
             hp.patch_size = 16;
             hp.n_merge = 2;
             // The bounds are 65,536 and 262,144 pixels, and 320 x 256 = 81,920 lies between them.
             // The picture comes back as a normal entry and not as an overview, which is why the
             // row expects a 0 x 0 overview and one entry.
             hp.image_min_pixels = 256 * 256;
             hp.image_max_pixels = 512 * 512;
             hp.preproc_tile_size = 512;
             hp.preproc_min_tiles = 2;
             hp.preproc_max_tiles = 10;
         },
         // 320 x 256 is already aligned to 32 and within the bounds: (10 x 8) merged patches
         {320, 256},
         {0, 0},
         1,
         {320, 256},
         0,
         0,
         80},
        {"idefics3_longest_edge_1000x800",
         PROJECTOR_TYPE_IDEFICS3,
         [](mtmd_hparams & hp) {
             tiling(hp);
             // 1456 is 4 * 364, so the longer side fills four tiles exactly. The shorter one
             // becomes 1164 pixels, or 3.2 tiles, and is rounded up to four as well.
             hp.image_longest_edge = 1456;
         },
         // 1456 x 1164, 4 x 4 tiles
         {1000, 800},
         {364, 364},
         16,
         {364, 364},
         4,
         4,
         square_tokens},
        {"idefics3_longest_edge_odd_side_made_even",
         PROJECTOR_TYPE_IDEFICS3,
         [](mtmd_hparams & hp) {
             tiling(hp);
             hp.image_longest_edge = 1456;
         },
         // height trunc(1456 / (1000 / 700)) = 1019 -> 1020: 3 rows of 364 (1092)
         {1000, 700},
         {364, 364},
         12,
         {364, 364},
         4,
         3,
         square_tokens},
        {"idefics3_longest_edge_portrait",
         PROJECTOR_TYPE_IDEFICS3,
         [](mtmd_hparams & hp) {
             tiling(hp);
             hp.image_longest_edge = 728;
         },
         // height 728, width trunc(728 * 300 / 800) = 273 -> 274: 1 column, 2 rows
         {300, 800},
         {364, 364},
         2,
         {364, 364},
         1,
         2,
         square_tokens},
        {"idefics3_sized_mode",
         PROJECTOR_TYPE_IDEFICS3,
         [](mtmd_hparams & hp) {
             tiling(hp);
             // With pixel bounds given, or with no longest edge, the tile count comes from the
             // picture's own size. The bounds of 1 and 10,000,000 are wide enough to leave the
             // 794,976 pixels of 1092 x 728 alone.
             hp.image_min_pixels = 1;
             hp.image_max_pixels = 10000000;
         },
         // 1000 / 364 = 2.75 -> 3, 800 / 364 = 2.2 -> 2: 1092 x 728, full squares
         {1000, 800},
         {364, 364},
         6,
         {364, 364},
         3,
         2,
         square_tokens},
        {"idefics3_sized_mode_without_longest_edge",
         PROJECTOR_TYPE_IDEFICS3,
         tiling,
         {1000, 800},
         {364, 364},
         6,
         {364, 364},
         3,
         2,
         square_tokens},
        {"idefics3_sized_mode_scaled_to_longest_edge",
         PROJECTOR_TYPE_IDEFICS3,
         [](mtmd_hparams & hp) {
             tiling(hp);
             hp.image_longest_edge = 1456;
             // A pixel bound next to a longest edge selects the sized mode again; the longest edge
             // then just sets the scale applied before the sides are rounded up to whole tiles.
             hp.image_min_pixels = 1;
         },
         // scaled by 1456 / 1000: 1456 x 1164.8, sides up to 364: 1456 x 1456
         {1000, 800},
         {364, 364},
         16,
         {364, 364},
         4,
         4,
         square_tokens},
        {"step3vl_1000x600_two_windows",
         PROJECTOR_TYPE_STEP3VL,
         step3,
         // 504 / 14 = 36 patches a side, 18 x 18 merged
         {1000, 600},
         {728, 728},
         2,
         {504, 504},
         2,
         1,
         324},
        {"step3vl_700x400_window_400", PROJECTOR_TYPE_STEP3VL, step3, {700, 400}, {728, 728}, 2, {504, 504}, 2, 1, 324},
        {"step3vl_square_overview_only", PROJECTOR_TYPE_STEP3VL, step3, {700, 700}, {728, 728}, 0, {0, 0}, 0, 0, 0},
        {"step3vl_20x200_squared_first", PROJECTOR_TYPE_STEP3VL, step3, {20, 200}, {728, 728}, 0, {0, 0}, 0, 0, 0},
        {"deepseekocr_crop_2x3_strips",
         PROJECTOR_TYPE_DEEPSEEKOCR,
         ocr,
         // strips 32 x 64: u = 32 / 16 = 2, 2 x (2 x 2 + 1) = 10 tokens
         {64, 96},
         {64, 64},
         3,
         {32, 64},
         1,
         3,
         10},
        {"deepseekocr_small_global_view_only", PROJECTOR_TYPE_DEEPSEEKOCR, ocr, {30, 20}, {64, 64}, 0, {0, 0}, 0, 0, 0},
        {"deepseekocr2_tiles_2x3",
         PROJECTOR_TYPE_DEEPSEEKOCR2,
         ocr,
         // 32 / 4 = 8 patches a side, 64 / 16
         {64, 96},
         {64, 64},
         6,
         {32, 32},
         2,
         3,
         4},
        {"inkling_4000x1000",
         PROJECTOR_TYPE_INKLING,
         ink,
         // k = 1: 101 columns (one of padding) x 25 rows, each patch twice
         {4000, 1000},
         {0, 0},
         5050,
         {40, 40},
         0,
         0,
         1},
        {"inkling_500x300_doubled",
         PROJECTOR_TYPE_INKLING,
         ink,
         // k = 2: 1000 x 600, 26 columns x 15 rows
         {500, 300},
         {0, 0},
         780,
         {40, 40},
         0,
         0,
         1},
    };
}

// Each row runs through one preprocessor twice, first with a placeholder and then with real
// pixels. Both runs must give the same layout, since callers may count tokens on a placeholder
// before the real picture is processed.
TEST(TilingLayouts, CountsSizesGridsAndTokens) {
    for (const layout_case & lc : layout_cases()) {
        mtmd_hparams hp = base_hparams();
        lc.setup(hp);
        const auto pre = mtmd_select_image_preprocessor(lc.type, hp, false);
        for (const bool ph : {true, false}) {
            // Rows with more than 100 entries run as placeholders alone. That concerns the two
            // inkling rows with 5050 and 780 patches, whose pixels have a test of their own
            // further down.
            if (!ph && lc.n_entries > 100) {
                continue;
            }
            const mtmd_image_u8 pic = ph ? placeholder(lc.picture.width, lc.picture.height)
                                         : random_picture(lc.picture.width, lc.picture.height, 3);
            const mtmd_image_preproc_out out = pre->preprocess(pic);
            EXPECT_EQ(out.overview.nx(), lc.overview.width) << lc.name;
            EXPECT_EQ(out.overview.ny(), lc.overview.height) << lc.name;
            // ASSERT leaves the whole test, so later rows do not run after a wrong count. The row
            // name and the placeholder flag in the message tell which of the runs failed.
            ASSERT_EQ(out.entries.size(), lc.n_entries) << lc.name << " placeholder " << ph;
            EXPECT_EQ(out.grid_x, lc.grid_x) << lc.name;
            EXPECT_EQ(out.grid_y, lc.grid_y) << lc.name;
            for (const mtmd_image_f32 & e : out.entries) {
                // These checks sit in a loop over possibly thousands of entries; as ASSERT they
                // stop at the first bad one and do not repeat the message for each patch.
                ASSERT_EQ(e.nx(), lc.entry.width) << lc.name;
                ASSERT_EQ(e.ny(), lc.entry.height) << lc.name;
                ASSERT_EQ(tokens(lc.type, hp, e), lc.entry_tokens) << lc.name;
                EXPECT_EQ(e.is_overview, 0) << lc.name;
            }
        }
    }
}

// The picture is 1000 x 600, yet the expected counts are those of full squares: the overview is
// brought to a square whatever the aspect of the picture.
TEST(TilingLayouts, OverviewTokensOfTheSquareViews) {
    struct row {
        int32_t type;
        // A plain function pointer: lambdas without captures convert to it, and one that captures
        // does not compile here.
        void (*setup)(mtmd_hparams &);
        int64_t tokens;
    };
    // 728 / 14 = 52 patches a side: 26 x 26 merged; 364 / 14 = 26: 13 x 13
    const std::vector<row> rows = {
        {PROJECTOR_TYPE_STEP3VL, step3, 676},
        {PROJECTOR_TYPE_IDEFICS3,
         [](mtmd_hparams & hp) {
             tiling(hp);
             hp.image_longest_edge = 1456;
         },
         169},
    };
    for (const row & r : rows) {
        mtmd_hparams hp = base_hparams();
        r.setup(hp);
        const mtmd_image_preproc_out out =
            mtmd_select_image_preprocessor(r.type, hp, false)->preprocess(placeholder(1000, 600));
        ASSERT_TRUE(out.has_overview());
        EXPECT_EQ(tokens(r.type, hp, out.overview), r.tokens);
    }
}

TEST(TilingLayouts, OverviewTokens) {
    // the deepseekocr global view: 64 / 4 = 16 patches a side, 256 / 16 = 16 = 4^2: 4 x 5 + 1
    mtmd_hparams hp = base_hparams();
    ocr(hp);
    for (const int32_t type : {PROJECTOR_TYPE_DEEPSEEKOCR, PROJECTOR_TYPE_DEEPSEEKOCR2}) {
        const mtmd_image_preproc_out out =
            mtmd_select_image_preprocessor(type, hp, false)->preprocess(placeholder(64, 96));
        EXPECT_EQ(out.overview.is_overview, 1);
        // Both types see the same 16 positions. The first adds one token per row of 4 and one at
        // the end, 4 * 5 + 1 = 21; the second adds just the one at the end, 16 + 1 = 17.
        EXPECT_EQ(tokens(type, hp, out.overview), type == PROJECTOR_TYPE_DEEPSEEKOCR ? 21 : 17);
    }
}

// ---- pixels ----

TEST(Idefics3, TilesAreSquaresOfTheStretchedCopy) {
    struct row {
        mtmd_image_size picture;
        int32_t s, L;
        mtmd_image_size scaled;   // the longest-edge size before the stretch to whole tiles
        // The pixel loops advance by step in x and y. The large row uses 7, which samples 52 x 52
        // positions of each 364 square; the small row uses 1 and compares each pixel.
        int32_t cols, rows, step;
    };
    // In the first row, 40 / 16 = 2.5 gives 3 columns and 24 / 16 = 1.5 gives 2 rows, so the 40 x
    // 24 copy is stretched to 48 x 32 before the cut.
    const std::vector<row> rows = {
        // width 40, height trunc(40 / (50 / 30)) made even: 24
        {{50, 30}, 16, 40, {40, 24}, 3, 2, 1},
        {{1000, 800}, 364, 1456, {1456, 1164}, 4, 4, 7},
    };
    for (const row & r : rows) {
        mtmd_hparams hp = base_hparams();
        hp.image_size = r.s;
        hp.image_longest_edge = r.L;
        hp.image_resize_algo = RESIZE_ALGO_BILINEAR;
        const mtmd_image_u8 pic = random_picture(r.picture.width, r.picture.height, 9);
        const mtmd_image_preproc_out out = mtmd_image_preprocessor_idefics3(hp).preprocess(pic);
        const mtmd_resize_opts opts = mtmd_resize_opts_from(hp.image_resize_algo);
        mtmd_image_u8 scaled, refined, overview;
        // The three resizes must run in this order, each from the result before it. Every step
        // rounds back to bytes, so going straight from the picture to the stretched size, or
        // taking the overview from the picture, would give other pixels than expected here.
        mtmd_image_resize(pic, scaled, r.scaled.width, r.scaled.height, opts);
        mtmd_image_resize(scaled, refined, r.s * r.cols, r.s * r.rows, opts);
        mtmd_image_resize(refined, overview, r.s, r.s, opts);
        ASSERT_EQ(out.entries.size(), (size_t) (r.cols * r.rows));
        ASSERT_EQ(out.grid_x, r.cols);
        ASSERT_EQ(out.grid_y, r.rows);
        for (int32_t y = 0; y < r.s; y += r.step) {
            for (int32_t x = 0; x < r.s; x += r.step) {
                for (size_t c = 0; c < 3; ++c) {
                    ASSERT_NEAR(value_at(out.overview, x, y, c), normalised(hp, byte_at(overview, x, y, c), c), 1e-5);
                    for (int32_t k = 0; k < r.cols * r.rows; ++k) {
                        // Tiles are numbered row by row. With 3 columns and a side of 16, tile 4
                        // is column 1 of row 1 and starts at (16, 16) in the stretched copy.
                        const int32_t rx = (k % r.cols) * r.s + x, ry = (k / r.cols) * r.s + y;
                        const double want = normalised(hp, byte_at(refined, rx, ry, c), c);
                        ASSERT_NEAR(value_at(out.entries[(size_t) k], x, y, c), want, 1e-5) << k;
                    }
                }
            }
        }
    }
}

// Each side of each candidate is a multiple of the 384 tile side, so the chosen resolution always
// cuts into whole tiles.
mtmd_hparams granite_hparams() {
    mtmd_hparams hp = base_hparams();
    hp.image_size = 384;
    hp.patch_size = 16;
    hp.image_res_candidates = {{768, 384}, {384, 768}, {384, 384}};
    hp.proj_window_side = 4;
    hp.proj_query_side = 2;
    return hp;
}

// Granite gives one tall entry in place of a list. The overview fills rows 0 to 383, the left tile
// rows 384 to 767 and the right tile rows 768 to 1151, hence the height of 3 * 384 = 1152.
TEST(Granite, OneStripOverviewThenTiles) {
    const mtmd_hparams hp = granite_hparams();
    const mtmd_image_u8 pic = random_picture(768, 384, 11);
    const mtmd_image_preproc_out out = mtmd_image_preprocessor_granite(hp).preprocess(pic);
    ASSERT_EQ(out.entries.size(), 1u);
    // The overview is part of the strip, so the separate overview stays empty and the output grid
    // 0 x 0. The tile grid and the original picture size travel on the entry itself, where the
    // token count can read them.
    EXPECT_FALSE(out.has_overview());
    EXPECT_EQ(out.grid_x, 0);
    EXPECT_EQ(out.grid_y, 0);
    const mtmd_image_f32 & e = out.entries[0];
    ASSERT_EQ(e.nx(), 384);
    ASSERT_EQ(e.ny(), 1152);
    EXPECT_EQ(e.tile_grid_x, 2);
    EXPECT_EQ(e.tile_grid_y, 1);
    EXPECT_EQ(e.orig_nx, 768);
    EXPECT_EQ(e.orig_ny, 384);
    mtmd_image_u8 overview;
    // The expected overview takes its algorithm, padding and colour from the same hparams as the
    // preprocessor, so the test does not depend on what their defaults are.
    mtmd_image_resize_fit(pic, overview, {384, 384}, mtmd_resize_opts_from(hp.overview_resize_algo),
                          (mtmd_pad_mode) hp.overview_resize_pad, hp.overview_pad_color);
    // the picture is the best resolution itself, so the tiles are its two halves
    for (int32_t y = 0; y < 384; y += 7) {
        for (int32_t x = 0; x < 384; x += 5) {
            for (size_t c = 0; c < 3; ++c) {
                ASSERT_NEAR(value_at(e, x, y, c), normalised(hp, byte_at(overview, x, y, c), c), 1e-5);
                ASSERT_NEAR(value_at(e, x, 384 + y, c), normalised(hp, byte_at(pic, x, y, c), c), 1e-5);
                ASSERT_NEAR(value_at(e, x, 768 + y, c), normalised(hp, byte_at(pic, 384 + x, y, c), c), 1e-5);
            }
        }
    }
    // 384 / 16 = 24 patches, 24 / 4 * 2 = 12 per side: 144 plus the 2 x 1 grid's 12 x (24 + 1)
    EXPECT_EQ(tokens(PROJECTOR_TYPE_GRANITE4_VISION, hp, e), 144 + 12 * 25);
}

// Unlike entries that stay empty for a placeholder, the strip is filled here: its buffer has the
// full size and holds normalised black. The 700 x 300 picture picks the 768 x 384 candidate, again
// two tiles.
TEST(Granite, PlaceholderStripIsBlack) {
    const mtmd_hparams hp = granite_hparams();
    const mtmd_image_preproc_out out = mtmd_image_preprocessor_granite(hp).preprocess(placeholder(700, 300));
    ASSERT_EQ(out.entries.size(), 1u);
    const mtmd_image_f32 & e = out.entries[0];
    ASSERT_EQ(e.buf.size(), (size_t) 384 * 1152 * 3);
    // 997 leaves remainder 1 when divided by 3, so successive samples move through the three
    // channels. A stride divisible by 3 would check channel 0 alone.
    for (size_t i = 0; i < e.buf.size(); i += 997) {
        ASSERT_NEAR(e.buf[i], normalised(hp, 0, i % 3), 1e-5);
    }
}

TEST(Step3vl, WindowSizesAndOffsets) {
    struct row {
        int32_t n, b, rounded;
        std::vector<int32_t> offsets;   // of the rounded length
    };
    // What is left after the whole windows decides the rounding: 1100 / 504 = 2.18 drops to two
    // windows, 1200 / 504 = 2.38 goes up to three. A side no longer than the window, such as 300,
    // keeps its length.
    const std::vector<row> rows = {
        {1000, 504, 1008, {0, 504}},       {600, 504, 504, {0}}, {300, 504, 300, {0}},
        {700, 400, 800, {0, 400}},         {400, 400, 400, {0}}, {1100, 504, 1008, {0, 504}},
        {1200, 504, 1512, {0, 504, 1008}},
    };
    for (const row & r : rows) {
        EXPECT_EQ(round_to_window(r.n, r.b), r.rounded) << r.n;
        EXPECT_EQ(window_offsets(r.rounded, r.b), r.offsets) << r.n;
    }
    // the last window is pulled back to end at the side
    EXPECT_EQ(window_offsets(1100, 504), (std::vector<int32_t>{0, 504, 596}));
    // A side shorter than the window gives the one offset 0; pulling back by the same rule would
    // make it negative.
    EXPECT_EQ(window_offsets(300, 504), (std::vector<int32_t>{0}));
}

TEST(Step3vl, ThinPictureSquaredOnBlack) {
    mtmd_hparams hp = base_hparams();
    step3(hp);
    const mtmd_image_u8 pic = random_picture(20, 200, 2);
    const mtmd_image_u8 prepared = step3vl_prepare(pic, hp);
    ASSERT_EQ(prepared.nx, 200);
    ASSERT_EQ(prepared.ny, 200);
    for (int32_t y = 0; y < 200; ++y) {
        for (int32_t x = 0; x < 200; ++x) {
            for (size_t c = 0; c < 3; ++c) {
                // Compared as equal bytes and not with a tolerance: the picture is copied unscaled
                // to the left edge, and the other 180 columns are black.
                ASSERT_EQ(byte_at(prepared, x, y, c), x < 20 ? byte_at(pic, x, y, c) : 0);
            }
        }
    }
    // longer than the longest edge: scaled to it
    hp.image_longest_edge = 500;
    // At 1000 x 300 the picture is not thin enough to be squared, so only the scale of 500 / 1000
    // applies and the height becomes 150.
    const mtmd_image_u8 big = step3vl_prepare(placeholder(1000, 300), hp);
    EXPECT_EQ(big.nx, 500);
    EXPECT_EQ(big.ny, 150);
}

TEST(Step3vl, WindowsAreCropsOfTheAlignedPicture) {
    mtmd_hparams hp = base_hparams();
    step3(hp);
    // already window-aligned (1008 = 2 x 504), so the windows are plain crops
    const mtmd_image_u8 pic = random_picture(1008, 504, 4);
    const mtmd_image_preproc_out out = mtmd_image_preprocessor_step3vl(hp).preprocess(pic);
    ASSERT_EQ(out.entries.size(), 2u);
    for (int32_t k = 0; k < 2; ++k) {
        for (int32_t y = 0; y < 504; y += 3) {
            for (int32_t x = 0; x < 504; x += 3) {
                for (size_t c = 0; c < 3; ++c) {
                    ASSERT_NEAR(value_at(out.entries[(size_t) k], x, y, c),
                                normalised(hp, byte_at(pic, 504 * k + x, y, c), c), 1e-5);
                }
            }
        }
    }
}

TEST(Deepseekocr, CropModeStacksEachTileRow) {
    mtmd_hparams hp = base_hparams();
    ocr(hp);
    // Grey padding can be told apart from black, so the checks on the global view show that the
    // configured colour is used.
    hp.image_pad_color = {127, 127, 127};
    // 64 x 96 is exactly 2 x 3 tiles, so the refined picture is the picture
    const mtmd_image_u8 pic = random_picture(64, 96, 6);
    const mtmd_image_preproc_out crop = mtmd_image_preprocessor_deepseekocr(hp, true).preprocess(pic);
    const mtmd_image_preproc_out tiles = mtmd_image_preprocessor_deepseekocr(hp, false).preprocess(pic);
    ASSERT_EQ(crop.entries.size(), 3u);
    ASSERT_EQ(tiles.entries.size(), 6u);
    // Here o is the tile row and i the column. Picture pixel (40, 70) lies in column 1 of row 2,
    // so it must appear at (8, 38) in strip 2 and at (8, 6) in tile 2 * 2 + 1 = 5.
    for (int32_t o = 0; o < 3; ++o) {
        for (int32_t i = 0; i < 2; ++i) {
            for (int32_t y = 0; y < 32; ++y) {
                for (int32_t x = 0; x < 32; ++x) {
                    for (size_t c = 0; c < 3; ++c) {
                        const double want = normalised(hp, byte_at(pic, i * 32 + x, o * 32 + y, c), c);
                        ASSERT_NEAR(value_at(crop.entries[(size_t) o], x, i * 32 + y, c), want, 1e-5);
                        ASSERT_NEAR(value_at(tiles.entries[(size_t) (o * 2 + i)], x, y, c), want, 1e-5);
                    }
                }
            }
        }
    }
    // the global view keeps the aspect: 43 x 64 centred (offset 11) on the pad colour
    EXPECT_NEAR(value_at(crop.overview, 0, 10, 0), normalised(hp, 127, 0), 1e-5);
    // The picture ends at column 11 + 43 = 54, so column 63 probes the right-hand bar.
    EXPECT_NEAR(value_at(crop.overview, 63, 10, 1), normalised(hp, 127, 1), 1e-5);
    // placeholders still give pixels for the stacked rows (black), not for the tiles
    const mtmd_image_preproc_out ph = mtmd_image_preprocessor_deepseekocr(hp, true).preprocess(placeholder(64, 96));
    ASSERT_EQ(ph.entries.size(), 3u);
    ASSERT_EQ(ph.entries[0].buf.size(), (size_t) 32 * 64 * 3);
    EXPECT_NEAR(ph.entries[0].buf[0], normalised(hp, 0, 0), 1e-5);
}

// Both types share one class and differ in the mode it is built with. A cast to a reference throws
// std::bad_cast if another class was selected, which fails the test.
TEST(Deepseekocr, SelectionSetsTheMode) {
    mtmd_hparams hp = base_hparams();
    ocr(hp);
    const auto a = mtmd_select_image_preprocessor(PROJECTOR_TYPE_DEEPSEEKOCR, hp, false);
    const auto b = mtmd_select_image_preprocessor(PROJECTOR_TYPE_DEEPSEEKOCR2, hp, false);
    EXPECT_TRUE(dynamic_cast<const mtmd_image_preprocessor_deepseekocr &>(*a).crop_mode());
    EXPECT_FALSE(dynamic_cast<const mtmd_image_preprocessor_deepseekocr &>(*b).crop_mode());
}

// Round to nearest even on the upper 16 bits of the float.
double bf16(double v) {
    const float f = (float) v;
    uint32_t u;
    std::memcpy(&u, &f, 4);
    // Adding 0x7fff plus the lowest kept bit carries into the upper half above the midpoint, and
    // at the midpoint only if that bit is odd. With a lower half of 0x8000, an even upper half
    // gets 0xffff and stays, an odd one gets 0x10000 and goes up by one.
    u = (u + 0x7fffu + ((u >> 16) & 1u)) & 0xffff0000u;
    float r;
    std::memcpy(&r, &u, 4);
    return r;
}

TEST(Inkling, PatchesOfPixelsThenPadding) {
    mtmd_hparams hp = base_hparams();
    ink(hp);
    // a longer side of 2048 is kept; the width 2048 = 51.2 patches gets 52 columns
    const mtmd_image_u8 pic = random_picture(2048, 50, 8);
    const mtmd_image_preproc_out out = mtmd_image_preprocessor_inkling(hp).preprocess(pic);
    // 50 pixels of height need 2 rows of 40, and each patch is stored twice: 2 * 52 * 2 = 208.
    ASSERT_EQ(out.entries.size(), 2u * 52 * 2);
    for (int32_t i = 0; i < 2; ++i) {
        for (int32_t j = 0; j < 52; ++j) {
            // The two copies of a patch are neighbours, so patch (i, j) sits at twice its
            // row-by-row index and the copy right after it.
            const mtmd_image_f32 & a = out.entries[(size_t) (i * 52 + j) * 2];
            const mtmd_image_f32 & b = out.entries[(size_t) (i * 52 + j) * 2 + 1];
            ASSERT_EQ(a.buf, b.buf);
            for (int32_t y = 0; y < 40; ++y) {
                for (int32_t x = 0; x < 40; ++x) {
                    const int32_t sx = j * 40 + x, sy = i * 40 + y;
                    for (size_t c = 0; c < 3; ++c) {
                        // Outside the picture the source is a byte value of -1, not black. Column
                        // 51 starts at x = 2040, so it holds 8 columns of picture and 32 of
                        // padding; row 1 holds 10 lines of picture.
                        const double v = sx < 2048 && sy < 50 ? normalised(hp, byte_at(pic, sx, sy, c), c)
                                                              : (-1.0 / 255.0 - hp.image_mean[c]) / hp.image_std[c];
                        // within one bf16 step of the rounded double
                        ASSERT_NEAR(value_at(a, x, y, c), bf16(v), std::fabs(v) / 128.0 + 1e-6) << i << " " << j;
                    }
                }
            }
        }
    }
    // a placeholder gives patches of padding only
    const mtmd_image_preproc_out ph = mtmd_image_preprocessor_inkling(hp).preprocess(placeholder(100, 40));
    ASSERT_FALSE(ph.entries.empty());
    for (size_t c = 0; c < 3; ++c) {
        const double pad = (-1.0 / 255.0 - hp.image_mean[c]) / hp.image_std[c];
        EXPECT_NEAR(ph.entries[0].buf[c], bf16(pad), std::fabs(pad) / 128.0);
    }
}

// ---- fatal checks on projector files ----

TEST(TilingFatal, MissingCandidatesOrWrongPatchSize) {
    // EXPECT_DEATH runs the statement in a child process and matches its error output against a
    // regular expression, hence the escaped parentheses. Broken projector settings abort, while
    // bad pictures throw, as the next test shows.
    mtmd_hparams hp = base_hparams();
    tiling(hp);
    EXPECT_DEATH(mtmd_image_preprocessor_internvl(hp).preprocess(placeholder(500, 500)),
                 "!hparams.image_res_candidates.empty\\(\\)");
    EXPECT_DEATH(mtmd_image_preprocessor_granite(hp).preprocess(placeholder(500, 500)),
                 "!hparams.image_res_candidates.empty\\(\\)");
    hp.image_res_candidates = {{728, 364}};
    // The candidates are filled in by now, so the zero tile size is what is left for granite to
    // reject.
    hp.image_size = 0;
    EXPECT_DEATH(mtmd_image_preprocessor_granite(hp).preprocess(placeholder(500, 500)), "tile_size > 0");
    hp.patch_size = 14;
    EXPECT_DEATH(mtmd_image_preprocessor_inkling(hp).preprocess(placeholder(500, 500)), "hparams.patch_size == 40");
}

// One hparams object serves all the checks. Each setup overwrites the fields it names, while the
// longest edge of 364 set for idefics3 stays in force to the end. Zero width, zero height and both
// at once are each tried on some preprocessor.
TEST(TilingErrors, EmptyOrVanishingPictures) {
    mtmd_hparams hp = base_hparams();
    tiling(hp);
    hp.image_longest_edge = 364;
    // the short side of 10000 x 2 scaled to 364 is 0
    EXPECT_THROW(mtmd_image_preprocessor_idefics3(hp).preprocess(placeholder(10000, 2)), std::runtime_error);
    EXPECT_THROW(mtmd_image_preprocessor_idefics3(hp).preprocess(placeholder(0, 10)), std::runtime_error);
    step3(hp);
    EXPECT_THROW(mtmd_image_preprocessor_step3vl(hp).preprocess(placeholder(10, 0)), std::runtime_error);
    ocr(hp);
    EXPECT_THROW(mtmd_image_preprocessor_deepseekocr(hp, true).preprocess(placeholder(0, 0)), std::runtime_error);
    ink(hp);
    EXPECT_THROW(mtmd_image_preprocessor_inkling(hp).preprocess(placeholder(0, 5)), std::runtime_error);
}

}   // namespace
