// Resolution selection and slicing of the llava-uhd family. The expected layouts were worked out
// by hand from the slicing rules (areas, log ratios and roundings written out for each case).
#include "image/mtmd-image-preproc.h"
#include "image/mtmd-image-slicing.h"
#include "base/mtmd-log.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Shared baseline that each test copies and then adjusts. A patch of 14 with a merge of 1 makes
// sizes snap to multiples of 14, which is why the base family rows expect sizes such as 392 x 294
// (28 x 21 patches).
mtmd_hparams slicing_hparams() {
    mtmd_hparams hp;
    hp.image_size = 336;
    hp.patch_size = 14;
    hp.n_merge = 1;
    hp.max_slice_nums = 9;
    hp.image_mean = {0.5f, 0.5f, 0.5f};
    hp.image_std = {0.5f, 0.5f, 0.5f};
    return hp;
}

// Picks the preprocessor class that make() builds. A new enumerator also needs a case there,
// because the default branch would otherwise hand it the base class.
enum class family {
    base,
    minicpmv,
    lfm2,
    cohere2v
};

// Returns every family through a base pointer, so one test body can drive them all; the differing
// layouts in the table depend on the calls reaching the derived class.
std::unique_ptr<mtmd_image_preprocessor_llava_uhd> make(family f, const mtmd_hparams & hp) {
    switch (f) {
        case family::minicpmv: return std::make_unique<mtmd_image_preprocessor_minicpmv>(hp);
        case family::lfm2: return std::make_unique<mtmd_image_preprocessor_lfm2>(hp);
        case family::cohere2v: return std::make_unique<mtmd_image_preprocessor_cohere2v>(hp);
        default: return std::make_unique<mtmd_image_preprocessor_llava_uhd>(hp);
    }
}

// One row of the table: setup is applied to a fresh slicing_hparams(), then the picture size is
// turned into instructions and compared with the expected values. The name also becomes part of
// the test name.
struct slicing_case {
    const char * name;
    family fam;
    // A plain function pointer, so a row can use a named function or a lambda without captures.
    void (*setup)(mtmd_hparams &);
    mtmd_image_size picture;
    // A refined size and grid of 0 x 0 stand for a picture that is not sliced and has only an
    // overview.
    mtmd_image_size overview, refined, grid;
    std::vector<mtmd_slice> slices;   // empty with n_slices > 0: only the count is checked
    size_t n_slices;
};

// Filling the candidates selects the pinpoint path; rows that leave them empty take the dynamic
// path. For 1000 x 500, 672 x 672 holds 672 x 336 = 225792 picture pixels and 336 x 1008 only 336
// x 168 = 56448, so the first wins and is cut into 2 x 2.
void pinpoints(mtmd_hparams & hp) { hp.image_res_candidates = {{672, 672}, {336, 1008}}; }

// The table is built on the first call and lives until the program ends, so the reference stays
// valid.
const std::vector<slicing_case> & slicing_cases() {
    // The dynamic and minicpmv rows differ for small pictures. With a side of 336 the area is
    // 112896, and the base still cuts 400 x 200 (80000 pixels) in two. With a side of 448 the area
    // is 200704, and minicpmv leaves 400 x 300 (120000 pixels) whole, while 1000 x 800 is 3.99
    // areas and gives 2 x 2.
    static const std::vector<slicing_case> cases = {
        {"encoder_size_unsliced", family::base, pinpoints, {336, 336}, {336, 336}, {0, 0}, {0, 0}, {}, 0},
        {"pinpoints_2x2",
         family::base,
         pinpoints,
         {1000, 500},
         {336, 336},
         {672, 672},
         {2, 2},
         {{0, 0, 336, 336}, {336, 0, 336, 336}, {0, 336, 336, 336}, {336, 336, 336, 336}},
         4},
        {"pinpoints_partial_last_column",
         family::base,
         [](mtmd_hparams & hp) {
             // 800 x 400 is no multiple of 336, so the last column is 800 - 672 = 128 wide and the
             // last row 400 - 336 = 64 high. The grid counts whole cells only, 2 x 1, while there
             // are six slices: the slice count can't be derived from the grid here.
             hp.image_res_candidates = {{800, 400}};
         },
         {1000, 500},
         {336, 336},
         {800, 400},
         {2, 1},
         {{0, 0, 336, 336},
          {336, 0, 336, 336},
          {672, 0, 128, 336},
          {0, 336, 336, 64},
          {336, 336, 336, 64},
          {672, 336, 128, 64}},
         6},
        {"dynamic_3x3", family::base, [](mtmd_hparams &) {}, {2000, 1500}, {392, 294}, {1176, 882}, {3, 3}, {}, 9},
        {"dynamic_max_slices_0_as_9",
         family::base,
         [](mtmd_hparams & hp) { hp.max_slice_nums = 0; },
         {2000, 1500},
         {392, 294},
         {1176, 882},
         {3, 3},
         {},
         9},
        {"dynamic_limit_1",
         family::base,
         [](mtmd_hparams & hp) { hp.max_slice_nums = 1; },
         {1000, 500},
         {476, 238},
         {476, 238},
         {1, 1},
         {{0, 0, 476, 238}},
         1},
        {"dynamic_small_area_two_slices",
         family::base,
         [](mtmd_hparams &) {},
         {400, 200},
         {406, 196},
         {672, 336},
         {2, 1},
         {{0, 0, 336, 336}, {336, 0, 336, 336}},
         2},
        {"minicpmv_area_at_most_one",
         family::minicpmv,
         [](mtmd_hparams & hp) { hp.image_size = 448; },
         {400, 300},
         {504, 392},
         {0, 0},
         {0, 0},
         {},
         0},
        {"minicpmv_sliced",
         family::minicpmv,
         [](mtmd_hparams & hp) { hp.image_size = 448; },
         {1000, 800},
         {504, 392},
         {1008, 784},
         {2, 2},
         {{0, 0, 504, 392}, {504, 0, 504, 392}, {0, 392, 504, 392}, {504, 392, 504, 392}},
         4},
        {"lfm2_tiles",
         family::lfm2,
         [](mtmd_hparams & hp) {
             // Sizes snap to 16 * 2 = 32, and the overview of 704 x 352 = 247808 pixels stays
             // under the maximum of 262144. Both 2 x 1 and 4 x 2 match the 2:1 picture; with up to
             // 10 tiles the larger grid is expected, giving 2048 x 1024.
             hp.patch_size = 16;
             hp.n_merge = 2;
             hp.image_min_pixels = 65536;
             hp.image_max_pixels = 262144;
             hp.preproc_max_pixels_tolerance = 2.0f;
             hp.preproc_tile_size = 512;
             hp.preproc_min_tiles = 2;
             hp.preproc_max_tiles = 10;
         },
         {2000, 1000},
         {704, 352},
         {2048, 1024},
         {4, 2},
         {},
         8},
        {"lfm2_one_tile_never_tiles",
         family::lfm2,
         [](mtmd_hparams & hp) {
             // Same picture and settings as lfm2_tiles except for the tile range. A range of 1 to
             // 1 alone is enough to turn tiling off, leaving just the 704 x 352 overview.
             hp.patch_size = 16;
             hp.n_merge = 2;
             hp.image_min_pixels = 65536;
             hp.image_max_pixels = 262144;
             hp.preproc_max_pixels_tolerance = 2.0f;
             hp.preproc_tile_size = 512;
             hp.preproc_min_tiles = 1;
             hp.preproc_max_tiles = 1;
         },
         {2000, 1000},
         {704, 352},
         {0, 0},
         {0, 0},
         {},
         0},
        {"cohere2v_small_1x1",
         family::cohere2v,
         [](mtmd_hparams & hp) {
             // A picture that needs one tile still reports a 1 x 1 grid and a refined size, yet
             // has no slices. Code that asks whether a picture was sliced must look at the slices,
             // not at the grid.
             hp.image_size = 512;
             hp.preproc_max_tiles = 12;
         },
         {300, 200},
         {512, 512},
         {512, 512},
         {1, 1},
         {},
         0},
        {"cohere2v_3x2",
         family::cohere2v,
         [](mtmd_hparams & hp) {
             // 3 x 2 uses all six allowed tiles, and 1536 x 1024 is at least as large as 1500 x
             // 700 on both sides. The overview is the square 512 x 512 whatever the aspect of the
             // picture.
             hp.image_size = 512;
             hp.preproc_max_tiles = 6;
         },
         {1500, 700},
         {512, 512},
         {1536, 1024},
         {3, 2},
         {{0, 0, 512, 512},
          {512, 0, 512, 512},
          {1024, 0, 512, 512},
          {0, 512, 512, 512},
          {512, 512, 512, 512},
          {1024, 512, 512, 512}},
         6},
    };
    return cases;
}

// The fixture holds no state; it only ties the table to the two test bodies below, each of which
// runs once per row.
class SlicingTable : public ::testing::TestWithParam<slicing_case> {};

// Failures are reported at the lines of this helper, so the label is what tells which size was
// wrong.
void expect_size(mtmd_image_size got, mtmd_image_size want, const char * what) {
    EXPECT_EQ(got.width, want.width) << what;
    EXPECT_EQ(got.height, want.height) << what;
}

TEST_P(SlicingTable, Instructions) {
    const slicing_case & c = GetParam();
    mtmd_hparams hp = slicing_hparams();
    c.setup(hp);
    const auto pre = make(c.fam, hp);
    const mtmd_slice_instructions r = pre->get_slice_instructions(c.picture);
    expect_size(r.overview_size, c.overview, "overview");
    expect_size(r.refined_size, c.refined, "refined");
    expect_size(r.grid_size, c.grid, "grid");
    // This has to stop the test on a mismatch, since the loops below index r.slices by the
    // expected count.
    ASSERT_EQ(r.slices.size(), c.n_slices);
    for (size_t i = 0; i < c.slices.size(); ++i) {
        EXPECT_EQ(r.slices[i].x, c.slices[i].x) << "slice " << i;
        EXPECT_EQ(r.slices[i].y, c.slices[i].y) << "slice " << i;
        EXPECT_EQ(r.slices[i].w, c.slices[i].w) << "slice " << i;
        EXPECT_EQ(r.slices[i].h, c.slices[i].h) << "slice " << i;
    }
    // equal grids tile the refined image exactly, row-major
    if (c.slices.empty() && c.n_slices > 0) {
        // Rows that reach this need a grid without zeros, as it is the divisor. For dynamic_3x3
        // the cell is 1176 / 3 = 392 by 882 / 3 = 294, so slice 4 (column 1, row 1) must start at
        // 392, 294.
        const int32_t sw = c.refined.width / c.grid.width, sh = c.refined.height / c.grid.height;
        for (size_t i = 0; i < r.slices.size(); ++i) {
            EXPECT_EQ(r.slices[i].x, (int32_t) (i % (size_t) c.grid.width) * sw) << "slice " << i;
            EXPECT_EQ(r.slices[i].y, (int32_t) (i / (size_t) c.grid.width) * sh) << "slice " << i;
            EXPECT_EQ(r.slices[i].w, sw);
            EXPECT_EQ(r.slices[i].h, sh);
        }
    }
}

// A placeholder picture goes through the whole preprocessor and keeps every size.
TEST_P(SlicingTable, PlaceholdersKeepEverySize) {
    const slicing_case & c = GetParam();
    mtmd_hparams hp = slicing_hparams();
    c.setup(hp);
    const auto pre = make(c.fam, hp);
    mtmd_image_u8 picture;
    // The last argument makes a placeholder: the picture has a size but no pixel bytes. The empty
    // buffer checks below make sure that no later step allocates pixels for it.
    mtmd_image_u8_set_size(picture, c.picture, true);
    const mtmd_slice_instructions r = pre->get_slice_instructions(c.picture);
    // The slicing step is checked by itself first, then preprocess() as a whole, which has to
    // reach the same sizes from the picture alone.
    const mtmd_sliced_images sliced = apply_slice_instructions(hp, picture, r);
    expect_size(sliced.overview.get_size(), c.overview, "overview image");
    EXPECT_TRUE(sliced.overview.buf.empty());
    ASSERT_EQ(sliced.slices.size(), r.slices.size());
    for (size_t i = 0; i < r.slices.size(); ++i) {
        expect_size(sliced.slices[i].get_size(), {r.slices[i].w, r.slices[i].h}, "slice image");
        EXPECT_TRUE(sliced.slices[i].buf.empty());
    }
    const mtmd_image_preproc_out out = pre->preprocess(picture);
    // An untiled lfm2 picture lands in entries rather than in the overview, so the overview checks
    // further down don't apply and the test returns early.
    if (c.fam == family::lfm2 && c.n_slices == 0) {
        // a small lfm2 picture is one entry without an overview
        ASSERT_EQ(out.entries.size(), 1u);
        EXPECT_EQ(out.entries[0].nx(), c.overview.width);
        EXPECT_EQ(out.entries[0].ny(), c.overview.height);
        EXPECT_FALSE(out.has_overview());
        return;
    }
    EXPECT_EQ(out.overview.nx(), c.overview.width);
    EXPECT_EQ(out.overview.ny(), c.overview.height);
    ASSERT_EQ(out.entries.size(), c.n_slices);
    for (size_t i = 0; i < out.entries.size(); ++i) {
        EXPECT_EQ(out.entries[i].nx(), r.slices[i].w);
        EXPECT_EQ(out.entries[i].ny(), r.slices[i].h);
        EXPECT_TRUE(out.entries[i].buf.empty());
    }
    // The instructions of cohere2v say 1 x 1 for a single tile, but the output reports a grid of 0
    // x 0 when there are no slices, so the table value can't be compared directly.
    const bool no_grid = c.fam == family::cohere2v && c.n_slices == 0;
    EXPECT_EQ(out.grid_x, no_grid ? 0 : c.grid.width);
    EXPECT_EQ(out.grid_y, no_grid ? 0 : c.grid.height);
}

// The generator below names each run after its row, for instance
// Cases/SlicingTable.Instructions/pinpoints_2x2. GoogleTest needs these names to be unique and
// free of spaces, so row names must be too.
INSTANTIATE_TEST_SUITE_P(Cases, SlicingTable, ::testing::ValuesIn(slicing_cases()),
                         [](const ::testing::TestParamInfo<slicing_case> & info) {
                             return std::string(info.param.name);
                         });

TEST(SliceRound, HalfAwayForTheBaseHalfEvenForMinicpmv) {
    const mtmd_hparams hp = slicing_hparams();
    const mtmd_image_preprocessor_llava_uhd base(hp);
    const mtmd_image_preprocessor_minicpmv even(hp);
    const mtmd_image_preprocessor_minicpm_ocr_1_0 ocr(hp);
    struct row {
        double x;
        int32_t away, to_even;
    };
    // Only exact halves tell the two rules apart: 2.5 gives 3 or 2, while 3.5 gives 4 both ways
    // because 4 is even. The neighbours 2.4999 and 2.5001 round alike, and -0.5 shows that away
    // from zero means -1, not 0.
    for (const row & r : std::vector<row>{
             {2.5, 3, 2}, {3.5, 4, 4}, {0.5, 1, 0}, {2.4999, 2, 2}, {2.5001, 3, 3}, {7.0, 7, 7}, {-0.5, -1, 0}}) {
        EXPECT_EQ(base.slice_round(r.x), r.away) << r.x;
        EXPECT_EQ(even.slice_round(r.x), r.to_even) << r.x;
        EXPECT_EQ(ocr.slice_round(r.x), r.to_even) << r.x;
    }
}

// Sizes are rounded to this unit. A merge of 0 counts as 1 for the base (14) and as 2 for the ocr
// variant (28). minicpmv stays at 14 * 4 = 56 whatever the merge, while the other two follow a
// merge of 3 to 42.
TEST(SlicePatchUnit, ByFamilyMember) {
    mtmd_hparams hp = slicing_hparams();
    hp.n_merge = 0;
    EXPECT_EQ(mtmd_image_preprocessor_llava_uhd(hp).slice_patch_unit(), 14);
    EXPECT_EQ(mtmd_image_preprocessor_minicpmv(hp).slice_patch_unit(), 56);
    EXPECT_EQ(mtmd_image_preprocessor_minicpm_ocr_1_0(hp).slice_patch_unit(), 28);
    hp.n_merge = 3;
    EXPECT_EQ(mtmd_image_preprocessor_llava_uhd(hp).slice_patch_unit(), 42);
    EXPECT_EQ(mtmd_image_preprocessor_minicpmv(hp).slice_patch_unit(), 56);
    EXPECT_EQ(mtmd_image_preprocessor_minicpm_ocr_1_0(hp).slice_patch_unit(), 42);
}

TEST(SelectBestResolution, MostKeptThenLeastWastedAndLogged) {
    std::vector<std::string> lines;
    // The callback can't capture, so the vector travels through the user pointer. Other log levels
    // are dropped to keep the line numbers below predictable.
    mtmd_log_set(
        [](nabla_log_level level, const char * text, void * ud) {
            if (level == NABLA_LOG_LEVEL_DEBUG) {
                static_cast<std::vector<std::string> *>(ud)->push_back(text);
            }
        },
        &lines);
    // Wasted is the candidate area minus the picture area inside it: 672 * 672 - 225792 = 225792,
    // and 336 * 1008 - 56448 = 282240.
    const mtmd_image_size best = select_best_resolution({1000, 500}, {{672, 672}, {336, 1008}});
    // equal kept area: the one wasting less wins
    const mtmd_image_size tie = select_best_resolution({100, 100}, {{200, 100}, {100, 100}, {100, 200}});
    // Done before the checks because the callback points at a local vector and ASSERT_GE may leave
    // the test early.
    mtmd_log_set(nullptr, nullptr);
    EXPECT_EQ(best.width, 672);
    EXPECT_EQ(best.height, 672);
    EXPECT_EQ(tie.width, 100);
    EXPECT_EQ(tie.height, 100);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "select_best_resolution: candidate: 672 x 672, target: 672 x 336, wasted: 225792, effective: 225792\n");
    EXPECT_EQ(lines[1],
              "select_best_resolution: candidate: 336 x 1008, target: 336 x 168, wasted: 282240, effective: 56448\n");
}

// Runs fn with a temporary log callback and returns its debug messages in order. It replaces the
// current callback and clears it afterwards, so calls must not be nested.
std::vector<std::string> debug_lines_of(const std::function<void()> & fn) {
    std::vector<std::string> lines;
    mtmd_log_set(
        [](nabla_log_level level, const char * text, void * ud) {
            if (level == NABLA_LOG_LEVEL_DEBUG) {
                static_cast<std::vector<std::string> *>(ud)->push_back(text);
            }
        },
        &lines);
    fn();
    mtmd_log_set(nullptr, nullptr);
    return lines;
}

TEST(SliceInstructions, DecisionsAreLogged) {
    mtmd_hparams hp = slicing_hparams();
    hp.image_res_candidates = {{672, 336}};
    const mtmd_image_preprocessor_llava_uhd base(hp);
    const std::vector<std::string> pinpoint = debug_lines_of([&] { base.get_slice_instructions({1000, 500}); });
    // The whole list is compared, so wording, order and the number of debug lines are all fixed;
    // an extra debug message on this path breaks the test.
    const std::vector<std::string> want = {
        "select_best_resolution: candidate: 672 x 336, target: 672 x 336, wasted: 0, effective: 225792\n",
        "get_slice_instructions: using pinpoints for slicing\n",
        "get_slice_instructions: original size: 1000 x 500, overview size: 336 x 336, refined size: 672 x 336\n",
        "get_slice_instructions: slice 0: x=0, y=0, size=336x336\n",
        "get_slice_instructions: slice 1: x=336, y=0, size=336x336\n",
        "get_slice_instructions: grid size: 2 x 1\n",
    };
    EXPECT_EQ(pinpoint, want);

    // Starting again from the baseline drops the pinpoint candidate set above.
    hp = slicing_hparams();
    hp.patch_size = 16;
    hp.n_merge = 2;
    hp.image_min_pixels = 65536;
    hp.image_max_pixels = 262144;
    hp.preproc_tile_size = 512;
    // With exactly two tiles allowed, the 2:1 picture takes 2 x 1, hence 1024 x 512, where the
    // table's wider range gives 4 x 2.
    hp.preproc_min_tiles = 2;
    hp.preproc_max_tiles = 2;
    const mtmd_image_preprocessor_lfm2 lfm2(hp);
    const std::vector<std::string> tiles = debug_lines_of([&] { lfm2.get_slice_instructions({2000, 1000}); });
    const std::vector<std::string> want_tiles = {
        "get_slice_instructions: original size: 2000 x 1000, overview size: 704 x 352, refined size: 1024 x 512, "
        "grid size: 2 x 1\n",
        "get_slice_instructions: slice 0: x=0, y=0, size=512 x 512\n",
        "get_slice_instructions: slice 1: x=512, y=0, size=512 x 512\n",
    };
    EXPECT_EQ(tiles, want_tiles);

    hp = slicing_hparams();
    hp.image_size = 512;
    hp.preproc_max_tiles = 6;
    // This is the picture of cohere2v_3x2, which does get sliced, so the empty log means that the
    // family writes no debug lines, not that nothing happened.
    const mtmd_image_preprocessor_cohere2v cohere(hp);
    EXPECT_TRUE(debug_lines_of([&] { cohere.get_slice_instructions({1500, 700}); }).empty());
}

TEST(SliceGridByLogRatio, CountsAroundTheMultiple) {
    struct row {
        int32_t m, multiple;
        float log_ratio;
        int32_t cols, rows;
    };
    // The counts tried are the multiple and its two neighbours, without 1 and without those above
    // m. The ratio is ln(width / height), so a negative one gives a tall grid. For ln(4/3), 3 x 3
    // is off by 0.288 and 4 x 2 by 0.405, so 3 x 3 wins.
    for (const row & r : std::vector<row>{
             {9, 1, 0.6931472f, 2, 1},   // only the count 2
             {9, 1, -0.6931472f, 1, 2},
             {1, 1, 0.6931472f, 1, 1},   // no candidate at all
             {9, 9, 0.2876821f, 3, 3},   // 8, 9 considered; 3 x 3 closest to 4:3
             // ln 3 among 5, 6 and 7 slices: |ln 3 - ln 5| = 0.511 beats ln 1.5 and ln 6 (0.693), ln 7 (0.847)
             {9, 6, 1.0986123f, 5, 1},
         }) {
        const mtmd_image_size g = slice_grid_by_log_ratio(r.m, r.multiple, r.log_ratio);
        EXPECT_EQ(g.width, r.cols) << r.m << " " << r.multiple;
        EXPECT_EQ(g.height, r.rows) << r.m << " " << r.multiple;
    }
}

TEST(TileGridCandidates, OrderedByTileCount) {
    // 2 x 2 is generated with the grids of 2 tiles, so it leads those of 4
    const std::vector<std::pair<int32_t, int32_t>> want = {{1, 2}, {2, 1}, {1, 3}, {3, 1}, {2, 2}, {1, 4}, {4, 1}};
    // Comparing the full list also fixes the order among grids of equal tile count and shows that
    // 2 x 2, reachable from several counts, appears once.
    EXPECT_EQ(tile_grid_candidates(2, 4), want);
    const std::vector<std::pair<int32_t, int32_t>> one = {{1, 1}};
    EXPECT_EQ(tile_grid_candidates(1, 1), one);
}

// The slices are cuts of the refined picture, the overview the picture fitted with the overview
// settings; checked against the resize and crop of the image buffers.
TEST(ApplySliceInstructions, CutsTheRefinedPicture) {
    // Overview and slices get different pad modes, so mixing up the two groups of settings would
    // show in the pixels.
    mtmd_hparams hp = slicing_hparams();
    hp.image_size = 16;
    hp.overview_resize_pad = PAD_MODE_FIT_CEIL;
    hp.overview_pad_color = {10, 20, 30};
    hp.slice_resize_pad = PAD_MODE_STRETCH;
    mtmd_image_u8 picture;
    mtmd_image_u8_set_size(picture, {40, 20}, false);
    for (size_t i = 0; i < picture.buf.size(); ++i) {
        // The pattern repeats only after 251 bytes, which doesn't line up with the 120 bytes of a
        // row, so a cut taken at a wrong offset gives different bytes.
        picture.buf[i] = (uint8_t) (i * 7 % 251);
    }
    // The instructions are written by hand to keep this test independent of how the layout is
    // chosen. The two slices cover the 32 x 16 refined picture without gap or overlap.
    mtmd_slice_instructions inst;
    inst.overview_size = {16, 16};
    inst.refined_size = {32, 16};
    inst.grid_size = {2, 1};
    inst.slices = {{0, 0, 16, 16}, {16, 0, 16, 16}};
    const mtmd_sliced_images out = apply_slice_instructions(hp, picture, inst);
    mtmd_image_u8 overview, refined;
    mtmd_image_resize_fit(picture, overview, {16, 16}, mtmd_resize_opts_from(hp.overview_resize_algo),
                          PAD_MODE_FIT_CEIL, {10, 20, 30});
    mtmd_image_resize(picture, refined, 32, 16, mtmd_resize_opts_from(hp.slice_resize_algo));
    EXPECT_EQ(out.overview.buf, overview.buf);
    // the fit pads the 16 x 8 picture with the overview colour above and below
    EXPECT_EQ(out.overview.buf[0], 10);
    // Checking the first and third components of the corner pixel would also reveal a swapped
    // channel order.
    EXPECT_EQ(out.overview.buf[2], 30);
    ASSERT_EQ(out.slices.size(), 2u);
    // The expected cuts come from the resized picture, so slice coordinates are in refined pixels,
    // not in those of the 40 x 20 original.
    EXPECT_EQ(out.slices[0].buf, mtmd_image_crop(refined, 0, 0, 16, 16).buf);
    EXPECT_EQ(out.slices[1].buf, mtmd_image_crop(refined, 16, 0, 16, 16).buf);
}

TEST(SliceInstructions, PictureWithoutAreaIsRefused) {
    mtmd_hparams hp = slicing_hparams();
    hp.image_size = 512;
    hp.preproc_max_tiles = 4;
    // One set of settings serves all three: the tile limit is there for cohere2v, and the base has
    // no candidates, so it is its dynamic path that must refuse the zero height.
    for (family f : {family::base, family::minicpmv, family::cohere2v}) {
        EXPECT_THROW(make(f, hp)->get_slice_instructions({1000, 0}), std::runtime_error);
    }
    // The pinpoint helper refuses on its own when called directly, here for a zero width instead
    // of a zero height.
    EXPECT_THROW(select_best_resolution({0, 500}, {{672, 672}}), std::runtime_error);
}

}   // namespace
