// The position and window inputs of the vision encoders against hand-worked examples and a
// double-precision model of the table resize.
#include "encoders/vision/mtmd-vision-inputs.h"

#include "test-support.h"

#include "nabla-alloc.h"
#include "nabla-cpu.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <map>
#include <string>
#include <cmath>
#include <vector>

using namespace tarn_test;

namespace {

// Cuts n values out of a position list that stores its sections back to back, each starting stride
// entries after the one before. Nothing is checked here, so s * stride + n must not exceed
// pos.size(); callers that want a readable failure assert the size first.
std::vector<int32_t> section(const std::vector<int32_t> & pos, int64_t stride, int s, int64_t n) {
    return std::vector<int32_t>(pos.begin() + s * stride, pos.begin() + s * stride + n);
}

// Compares all four position sections with lists written out by hand. In merge-block order the
// patches come block by block: on a 4 x 2 grid the first four are the left 2 x 2 block, giving Y
// 0,0,1,1 and X 0,1,0,1, and the next four repeat Y with X 2,3,2,3. Row-major order walks whole
// rows instead.
TEST(VisionInputs, SectionLayoutsFollowTheirPatchOrders) {
    const mtmd_section_fill yxyx[4] = {MTMD_SECTION_Y, MTMD_SECTION_X, MTMD_SECTION_Y, MTMD_SECTION_X};
    const mtmd_section_fill zyxz[4] = {MTMD_SECTION_ZERO, MTMD_SECTION_Y, MTMD_SECTION_X, MTMD_SECTION_ZERO};
    const struct {
        const char * what;
        int32_t n_px, n_py, m;
        mtmd_patch_order order;
        // A reference to an array of exactly four fills, one per section. The cases share yxyx and
        // zyxz by reference, so both arrays have to stay alive as long as the table.
        const mtmd_section_fill (&fills)[4];
        std::vector<int32_t> s0, s1, s2, s3;   // each section over the stride n_px * n_py
    } cases[] = {
        {"merge blocks of 2 on 4 x 2",
         4,
         2,
         2,
         MTMD_PATCH_MERGE_BLOCK,
         yxyx,
         {0, 0, 1, 1, 0, 0, 1, 1},
         {0, 1, 0, 1, 2, 3, 2, 3},
         {0, 0, 1, 1, 0, 0, 1, 1},
         {0, 1, 0, 1, 2, 3, 2, 3}},
        {"row-major 3 x 2",
         3,
         2,
         2,
         MTMD_PATCH_ROW_MAJOR,
         yxyx,
         {0, 0, 0, 1, 1, 1},
         {0, 1, 2, 0, 1, 2},
         {0, 0, 0, 1, 1, 1},
         {0, 1, 2, 0, 1, 2}},
        {"cropped 3 x 3 keeps the top-left 2 x 2",
         3,
         3,
         2,
         MTMD_PATCH_ROW_MAJOR_CROPPED,
         yxyx,
         {0, 0, 1, 1, 0, 0, 0, 0, 0},
         {0, 1, 0, 1, 0, 0, 0, 0, 0},
         {0, 0, 1, 1, 0, 0, 0, 0, 0},
         {0, 1, 0, 1, 0, 0, 0, 0, 0}},
        {"middle sections only",
         4,
         2,
         2,
         MTMD_PATCH_MERGE_BLOCK,
         zyxz,
         {0, 0, 0, 0, 0, 0, 0, 0},
         {0, 0, 1, 1, 0, 0, 1, 1},
         {0, 1, 0, 1, 2, 3, 2, 3},
         {0, 0, 0, 0, 0, 0, 0, 0}},
        {"a partial block column is left out",
         3,
         2,
         2,
         MTMD_PATCH_MERGE_BLOCK,
         yxyx,
         {0, 0, 1, 1, 0, 0},
         {0, 1, 0, 1, 0, 0},
         {0, 0, 1, 1, 0, 0},
         {0, 1, 0, 1, 0, 0}},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        // The stride counts the full grid even when the order drops patches. The cropped 3 x 3
        // case has four coordinates but S = 9, so five zeros follow them in each section and the
        // next section still starts at a multiple of 9.
        const int64_t S = (int64_t) c.n_px * c.n_py;
        // one class row beyond the patches stays zero at the end
        const std::vector<int32_t> pos =
            mtmd_section_positions(mtmd_patch_coords(c.n_px, c.n_py, c.m, c.order), 4 * (S + 1), S, c.fills);
        // Fatal on purpose: the slices below read up to index 4 * S and would run past a shorter
        // vector.
        ASSERT_EQ(pos.size(), (size_t) (4 * (S + 1)));
        EXPECT_EQ(section(pos, S, 0, S), c.s0);
        EXPECT_EQ(section(pos, S, 1, S), c.s1);
        EXPECT_EQ(section(pos, S, 2, S), c.s2);
        EXPECT_EQ(section(pos, S, 3, S), c.s3);
        for (size_t i = (size_t) (4 * S); i < pos.size(); ++i) {
            EXPECT_EQ(pos[i], 0);
        }
    }
}

TEST(VisionInputs, ResamplerBucketsAndFrequencies) {
    // Column x of n falls in bucket 70 * x / n, rounded down, and a row bucket counts 70 times.
    // For 3 columns that gives 0, 23, 46; row 1 of 2 is bucket 35, so its entries start at 35 * 70
    // = 2450.
    EXPECT_EQ(mtmd_resampler_positions(3, 2), (std::vector<int32_t>{0, 23, 46, 2450, 2473, 2496}));
    // 70 buckets per axis whatever the grid: a 140-wide row steps every second patch
    const std::vector<int32_t> wide = mtmd_resampler_positions(140, 1);
    for (int32_t x = 0; x < 140; ++x) {
        EXPECT_EQ(wide[(size_t) x], x / 2);
    }
    // Frequencies fall geometrically from 1 at k = 0, for example to 0.01 at k = 4, since
    // 10000^(4/8) = 100. The argument is the number of frequencies returned, and zero gives an
    // empty list.
    const std::vector<float> omega = mtmd_resampler_omega(8);
    ASSERT_EQ(omega.size(), 8u);
    for (int k = 0; k < 8; ++k) {
        EXPECT_NEAR(omega[(size_t) k], 1.0 / std::pow(10000.0, k / 8.0), 1e-6);
    }
    EXPECT_TRUE(mtmd_resampler_omega(0).empty());
}

// The bilinear resize in double precision, with the scale (n + 0.1) / g.
std::vector<double> resize_reference(const std::vector<float> & t, int64_t d, int g, int nx, int ny) {
    // Maps output cell o of n to two source cells and the weight of the second. Cell centres lie
    // at half integers, hence the + 0.5 and - 0.5. With g = 4 and n = 7, o = 0 gives f = -0.22:
    // both taps clamp to cell 0 and the weight to 0. At o = 6, f = 3.16 and both taps clamp to
    // cell 3, so the weight no longer matters.
    const auto tap = [g](int o, int n, int & i0, int & i1, double & w) {
        const double f = (o + 0.5) / ((n + 0.1) / g) - 0.5;
        i0 = std::min(std::max((int) std::floor(f), 0), g - 1);
        i1 = std::min(std::max((int) std::floor(f) + 1, 0), g - 1);
        w = std::min(std::max(f - i0, 0.0), 1.0);
    };
    std::vector<double> out((size_t) (nx * ny * d));
    for (int oy = 0; oy < ny; ++oy) {
        for (int ox = 0; ox < nx; ++ox) {
            int y0, y1, x0, x1;
            double wy, wx;
            tap(oy, ny, y0, y1, wy);
            tap(ox, nx, x0, x1, wx);
            for (int64_t e = 0; e < d; ++e) {
                // The table is row-major over a g x g grid with the d channels of a cell stored
                // next to each other. The output uses the same layout with nx as its row length.
                const auto T = [&](int y, int x) { return (double) t[(size_t) ((y * g + x) * d + e)]; };
                out[(size_t) ((oy * nx + ox) * d + e)] = (1 - wy) * (1 - wx) * T(y0, x0) + (1 - wy) * wx * T(y0, x1) +
                                                         wy * (1 - wx) * T(y1, x0) + wy * wx * T(y1, x1);
            }
        }
    }
    return out;
}

TEST(VisionInputs, PositionTableResizeMatchesTheDoubleReference) {
    const int64_t d = 6;
    // The grids cover an unchanged size, growing one axis while shrinking the other in both
    // combinations, and a single output cell. For 3 -> 1 the 0.1 shows clearly: f = 0.5 / (1.1 /
    // 3) - 0.5 = 0.86, where a plain scale of 1 / 3 would hit the middle cell exactly.
    const struct { int g, nx, ny; } cases[] = {{16, 16, 16}, {4, 7, 3}, {8, 2, 12}, {3, 1, 1}};
    for (const auto & c : cases) {
        SCOPED_TRACE(testing::Message() << c.g << " -> " << c.nx << " x " << c.ny);
        const std::vector<float> table = random_uniform((size_t) (c.g * c.g * d), -1.0f, 1.0f, 11);
        const std::vector<float> got = mtmd_resize_pos_table(table, d, c.g, c.nx, c.ny);
        const std::vector<double> want = resize_reference(table, d, c.g, c.nx, c.ny);
        ASSERT_EQ(got.size(), want.size());
        double diff = 0.0;
        for (size_t i = 0; i < got.size(); ++i) {
            // The largest error over the whole table is kept, so one wrong cell cannot be averaged
            // away, and a mismatch is reported once per case and not once per element.
            diff = std::max(diff, std::fabs((double) got[i] - want[i]));
        }
        EXPECT_LT(diff, 1e-5);
        // With equal sizes a plain scale would return the table unchanged, and this case could not
        // tell whether the 0.1 was applied. The shift grows along the axis: output 0 clamps back
        // to cell 0, while output 15 samples at about 14.90. That is why the largest change is
        // tested and not that of a given cell.
        if (c.g == c.nx && c.g == c.ny) {
            // the scale 16.1 / 16 shifts the samples: not the table itself
            double moved = 0.0;
            for (size_t i = 0; i < got.size(); ++i) {
                moved = std::max(moved, std::fabs((double) got[i] - (double) table[i]));
            }
            EXPECT_GT(moved, 1e-3);
        }
    }
}

TEST(VisionInputs, MergerWindowsOrderTokensMaskAndPositions) {
    EXPECT_EQ(mtmd_merger_window_side(0, 14), 4);
    // 224 / 14 is 16 patches, or 8 tokens after the 2 x 2 merge. With 16 in place of 224 the same
    // division gives 0, which is raised to 1.
    EXPECT_EQ(mtmd_merger_window_side(224, 14), 8);
    EXPECT_EQ(mtmd_merger_window_side(16, 14), 1);   // never a window of no tokens
    EXPECT_EQ(mtmd_merger_window_side(112, 0), 1);

    // 5 x 3 merged tokens, windows of 4: one of 3 x 4 tokens, one of 3 x 1
    const int32_t n_px = 10;
    const int32_t n_py = 6;
    const int64_t n = n_px * n_py;
    const mtmd_window_layout L = mtmd_merger_window_layout(n_px, n_py, n, 4, true);
    ASSERT_EQ(L.window_idx.size(), 15u);
    // window_idx maps a merged token to its slot in window order. Tokens 0 to 3 of the top row
    // fill the first slots of the first window; token 4 lies in the second window, which starts
    // after the 3 x 4 = 12 slots of the first.
    EXPECT_EQ(std::vector<int32_t>(L.window_idx.begin(), L.window_idx.begin() + 5),
              (std::vector<int32_t>{0, 1, 2, 3, 12}));
    for (size_t t = 0; t < 15; ++t) {
        // The inverse goes from slot back to token, so applying one after the other has to return
        // t.
        EXPECT_EQ(L.inv_window_idx[(size_t) L.window_idx[t]], (int32_t) t);
    }
    // the first window holds slots 0..11 (patches 0..47), the second 12..14 (patches 48..59)
    const std::vector<float> mask = mask_from_spans(L.mask, n);
    ASSERT_EQ(mask.size(), (size_t) (n * n));
    for (int64_t r = 0; r < n; ++r) {
        for (int64_t c = 0; c < n; ++c) {
            // The mask works on patches, four to a slot, so the border between slots 11 and 12
            // falls at patch 48. Two patches see each other only when both lie on the same side of
            // it.
            const bool same = (r < 48) == (c < 48);
            EXPECT_EQ(mask[(size_t) (r * n + c)], same ? 0.0f : -FLT_MAX) << r << "," << c;
        }
    }
    // positions in window order: slot 4*window_idx[t] + 2*dy + dx holds patch (2r+dy, 2c+dx)
    for (int32_t r = 0; r < 3; ++r) {
        for (int32_t c = 0; c < 5; ++c) {
            for (int32_t e = 0; e < 4; ++e) {
                // Four consecutive patches belong to one slot, with e / 2 as the row and e % 2 as
                // the column inside the token. Token 4 (r = 0, c = 4) has slot 12, so entries 48
                // to 51 hold rows 0,0,1,1 and columns 8,9,8,9. Sections 2 and 3 repeat sections 0
                // and 1.
                const int64_t p = 4 * L.window_idx[(size_t) (r * 5 + c)] + e;
                EXPECT_EQ(L.positions[(size_t) p], 2 * r + e / 2);
                EXPECT_EQ(L.positions[(size_t) (n + p)], 2 * c + e % 2);
                EXPECT_EQ(L.positions[(size_t) (2 * n + p)], 2 * r + e / 2);
                EXPECT_EQ(L.positions[(size_t) (3 * n + p)], 2 * c + e % 2);
            }
        }
    }

    // without windows: identity order, no mask, positions in merged row-major order
    const mtmd_window_layout plain = mtmd_merger_window_layout(4, 2, 8, 4, false);
    EXPECT_EQ(plain.window_idx, (std::vector<int32_t>{0, 1}));
    EXPECT_TRUE(plain.inv_window_idx.empty());
    EXPECT_TRUE(plain.mask.empty());
    EXPECT_EQ(section(plain.positions, 8, 0, 8), (std::vector<int32_t>{0, 0, 1, 1, 0, 0, 1, 1}));
    EXPECT_EQ(section(plain.positions, 8, 1, 8), (std::vector<int32_t>{0, 1, 0, 1, 2, 3, 2, 3}));
}

TEST(VisionInputs, MimovlColumnOrderAndBand) {
    // 4 x 4 patches, merge 2: units (r, c) of a 2 x 2 grid, listed column by column
    const mtmd_mimovl_layout L = mtmd_mimovl_inputs(4, 4, 2, 2);
    // The unit order is held as floats; these small integers are exact in float, so comparing with
    // == is sound.
    EXPECT_EQ(L.idx_col, (std::vector<float>{0, 2, 1, 3}));
    // The number of patches, which is both the section stride and the side of the mask.
    const int64_t F = 16;
    // the column order takes unit 2 (patches of rows 2-3, columns 0-1) second
    EXPECT_EQ(section(L.positions_col, F, 0, 8), (std::vector<int32_t>{0, 0, 1, 1, 2, 2, 3, 3}));
    EXPECT_EQ(section(L.positions_col, F, 1, 8), (std::vector<int32_t>{0, 1, 0, 1, 0, 1, 0, 1}));
    // In row order the second unit is unit 1, the one to the right, so here the rows repeat and
    // the columns move on to 2 and 3. The column order above does the reverse.
    EXPECT_EQ(section(L.positions_row, F, 0, 8), (std::vector<int32_t>{0, 0, 1, 1, 0, 0, 1, 1}));
    EXPECT_EQ(section(L.positions_row, F, 1, 8), (std::vector<int32_t>{0, 1, 0, 1, 2, 3, 2, 3}));
    // Only the first two sections carry coordinates; from 2 * F on both lists must be zero.
    for (const auto * pos : {&L.positions_row, &L.positions_col}) {
        for (size_t i = 2 * F; i < pos->size(); ++i) {
            EXPECT_EQ((*pos)[i], 0);
        }
    }
    // band of half-width 2: row 0 sees 0-2, row 5 sees 3-7, row 15 sees 13-15
    const struct { int64_t row, lo, hi; } rows[] = {{0, 0, 2}, {5, 3, 7}, {15, 13, 15}};
    const std::vector<float> mask = mask_from_spans(L.mask, F);
    ASSERT_EQ(mask.size(), (size_t) (F * F));
    for (const auto & r : rows) {
        for (int64_t c = 0; c < F; ++c) {
            EXPECT_EQ(mask[(size_t) (r.row * F + c)], c >= r.lo && c <= r.hi ? 0.0f : -FLT_MAX) << r.row << "," << c;
        }
    }
}

}   // namespace

namespace {

TEST(VisionInputs, TokenLayoutsIndexesAndWindowsOfWorkedExamples) {
    const struct {
        const char * what;
        int32_t F, R, extra;
        bool v4;
        std::vector<int32_t> want;
    } layouts[] = {
        {"deepseek41v 2 x 2", 2, 2, 0, false, {4, 0, 1, 6, 2, 3, 6, 5}},
        {"deepseek4v 2 x 1, one fill token", 2, 1, 1, true, {5, 2, 0, 5, 1, 5, 4, 5, 5, 5, 3}},
        // one pair of rows interleaved column by column, its 3 columns odd: padded by two fills
        {"deepseek4v 2 x 2, no fill", 2, 2, 0, true, {4, 0, 2, 1, 3, 6, 6, 7, 7, 5}},
    };
    for (const auto & l : layouts) {
        SCOPED_TRACE(l.what);
        // In the expected lists, values below n = F * R are patches, n opens the layout, n + 1
        // closes it, n + 2 ends a row and n + 3 is a fill. For 2 x 1 with v4, n = 2: one leading
        // fill, the opener 2, then pairs (0,5), (1,5), (4,5) with fills for the absent second row,
        // a padding pair (5,5) and the closer 3.
        const std::vector<int32_t> got = mtmd_deepseek_layout(l.F, l.R, l.extra, l.v4);
        EXPECT_EQ(got, l.want);
        if (l.v4) {
            EXPECT_EQ((int32_t) got.size(), grid_layout_size(l.F, l.R, l.extra).total);
        }
    }

    // granite4_vision: block 0 has no spatial offset, block 1 has offset 3
    const auto idx = mtmd_granite4_indexes(8, 4, 2, {-1, 3});
    std::vector<std::string> names;
    for (const auto & in : idx) {
        names.push_back(in.first);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"g4v_blk0_win_idx", "g4v_blk0_qwin_idx", "g4v_blk0_unwin_idx",
                                               "g4v_blk1_win_idx", "g4v_blk1_qwin_idx", "g4v_blk1_unwin_idx",
                                               "g4v_blk1_spatial_idx"}));
    EXPECT_EQ(idx[0].second, window_partition_index(8, 4));
    EXPECT_EQ(idx[1].second, window_partition_index(4, 2));
    // This inverse undoes the 4, 2 partition of entry 1, not the 8, 4 partition of entry 0.
    EXPECT_EQ(idx[2].second, window_partition_inverse(4, 2));
    EXPECT_EQ(idx[6].second, downsample_index_2x2(8, 3));

    // muse-glimmer: a 5 x 5 grid in windows of 4
    const mtmd_glimmer_layout G = mtmd_glimmer_inputs(5, 5, 4, 2);
    // Windows at the right and bottom edges are cut short: 4 x 4, then 4 rows of 1 column, then 1
    // row of 4 columns, then the corner.
    EXPECT_EQ(G.window_sizes, (std::vector<int32_t>{16, 4, 4, 1}));
    ASSERT_EQ(G.sp_perm.size(), 25u);
    EXPECT_EQ(std::vector<int32_t>(G.sp_perm.begin(), G.sp_perm.begin() + 5), (std::vector<int32_t>{0, 1, 2, 3, 5}));
    EXPECT_EQ(std::vector<int32_t>(G.sp_perm.begin() + 16, G.sp_perm.end()),
              (std::vector<int32_t>{4, 9, 14, 19, 20, 21, 22, 23, 24}));
    for (size_t k = 0; k < 25; ++k) {
        // sp_perm maps a slot to its grid patch and inv_perm maps back. Positions are stored in
        // slot order and count from 1: slot 4 holds patch 5, which gives pos_w = 1 and pos_h = 2.
        EXPECT_EQ(G.inv_perm[(size_t) G.sp_perm[k]], (int32_t) k);
        EXPECT_EQ(G.pos_w[k], G.sp_perm[k] % 5 + 1);
        EXPECT_EQ(G.pos_h[k], G.sp_perm[k] / 5 + 1);
    }
    // Blocked entries are expanded to -INFINITY here, while the other masks in these tests use
    // -FLT_MAX; the comparison below has to name the same value.
    const std::vector<float> mask = mask_from_spans(G.mask, 25, -INFINITY);
    // First slot of each window, the running sum of the sizes 16, 4, 4, 1.
    const int32_t start[] = {0, 16, 20, 24};
    for (int64_t r = 0; r < 25; ++r) {
        const int w = r < 16 ? 0 : r < 20 ? 1 : r < 24 ? 2 : 3;
        for (int64_t c = 0; c < 25; ++c) {
            const bool inside = c >= start[w] && c < start[w] + G.window_sizes[(size_t) w];
            EXPECT_EQ(mask[(size_t) (r * 25 + c)], inside ? 0.0f : -INFINITY) << r << "," << c;
        }
    }
    // Groups of four form 2 x 2 blocks of grid patches, such as 0, 1, 5, 6. Five is odd, so the
    // last row and column have no partner and only 16 of the 25 patches appear.
    EXPECT_EQ(G.ds_perm, (std::vector<int32_t>{0, 1, 5, 6, 2, 3, 7, 8, 10, 11, 15, 16, 12, 13, 17, 18}));

    // Entry (r, c) is r - c + 2, where 2 = 3 - 1 moves the smallest difference to 0. The values
    // therefore run from 0 to 4.
    EXPECT_EQ(mtmd_rel_pos_indices(3), (std::vector<int32_t>{2, 1, 0, 3, 2, 1, 4, 3, 2}));
}

}   // namespace

namespace {

TEST(VisionInputs, MinicpmMergerIndexesByMergeFactor) {
    // merge factor 2: only the four phases over the full grid
    const mtmd_minicpm_merger_layout two = mtmd_minicpm_merger_inputs(4, 4, 16, 2);
    EXPECT_FALSE(two.has_mask);
    // The entries are read by position below, so a wrong count has to stop the test first.
    ASSERT_EQ(two.indexes.size(), 4u);
    EXPECT_EQ(two.indexes[0].first, "merger_ds_idx_0");
    EXPECT_EQ(two.indexes[3].second, merger_ds_index(1, 1, 2, 2, 4));

    // another factor: the 2 x 2 blocks made contiguous, their inverse, a 4 x 4 block mask and
    // eight phase lists
    const mtmd_minicpm_merger_layout L = mtmd_minicpm_merger_inputs(4, 4, 16, 3);
    ASSERT_TRUE(L.has_mask);
    // Ten entries: the window order, its inverse, four phases of the first merge at 2 to 5 and
    // four of the second at 6 to 9.
    ASSERT_EQ(L.indexes.size(), 10u);
    EXPECT_EQ(L.indexes[0].first, "vit_merger_window_idx");
    EXPECT_EQ(L.indexes[0].second, (std::vector<int32_t>{0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15}));
    for (size_t k = 0; k < 16; ++k) {
        EXPECT_EQ(L.indexes[1].second[(size_t) L.indexes[0].second[k]], (int32_t) k);
    }
    EXPECT_EQ(L.indexes[2].first, "vit_merger_ds_idx_0");
    EXPECT_EQ(L.indexes[2].second, merger_ds_index(0, 0, 2, 2, 4));
    EXPECT_EQ(L.indexes[6].first, "merger_ds_idx_0");
    // The second merge works on the grid the first one leaves: 4 x 4 patches have become 2 x 2, so
    // its phases cover one cell with a row length of 2.
    EXPECT_EQ(L.indexes[9].second, merger_ds_index(1, 1, 1, 1, 2));
    const std::vector<float> mask = mask_from_spans(L.mask, 16);
    for (int64_t r = 0; r < 16; ++r) {
        for (int64_t c = 0; c < 16; ++c) {
            // Since the window order places the four patches of a block next to each other, r / 4
            // is the block number and the mask is block diagonal.
            EXPECT_EQ(mask[(size_t) (r * 16 + c)], r / 4 == c / 4 ? 0.0f : -FLT_MAX);
        }
    }
    // a class row past the blocks keeps its place and sees nothing
    const mtmd_minicpm_merger_layout cls = mtmd_minicpm_merger_inputs(2, 2, 5, 3);
    EXPECT_EQ(cls.indexes[0].second, (std::vector<int32_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(cls.indexes[1].second, (std::vector<int32_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(cls.mask.back(), (std::pair<int64_t, int64_t>{0, 0}));
}

}   // namespace

namespace {

// The I32 inputs a type's graph declares, filled by set_vision_inputs on a CPU buffer.
std::map<std::string, std::vector<int32_t>> filled_inputs(const mtmd_model & model, int32_t nx, int32_t ny,
                                                          const std::map<std::string, int64_t> & lengths) {
    // Room for two tensors per input, the input and its view, plus four spare and the graph. The
    // size covers only bookkeeping; the data gets its memory from the backend buffer below.
    nabla_init_params p = {(lengths.size() * 2 + 4) * nabla_tensor_overhead() + nabla_graph_overhead(), nullptr, true};
    nabla_context * ctx = nabla_init(p);
    nabla_cgraph * gf = nabla_new_graph(ctx);
    std::map<std::string, nabla_tensor *> tensors;
    for (const auto & l : lengths) {
        nabla_tensor * t = nabla_new_tensor_1d(ctx, NABLA_TYPE_I32, l.second);
        nabla_set_name(t, l.first.c_str());
        nabla_set_input(t);
        // The input joins the graph as the source of a view. The graph is what set_vision_inputs
        // is given, so a tensor left out of it could not be filled.
        nabla_graph_expand(gf, nabla_view_1d(ctx, t, l.second, 0));
        tensors[l.first] = t;
    }
    // Has to come before set_vision_inputs, which needs memory to write to.
    nabla_backend_buffer_t buf = nabla_backend_alloc_ctx_tensors_from_buft(ctx, nabla_backend_cpu_buffer_type());
    mtmd_image_f32 img;
    img.size_x = nx;
    img.size_y = ny;
    // A fatal ASSERT cannot be used in a function that returns a value. EXPECT also lets the run
    // go on to the cleanup below.
    EXPECT_TRUE(set_vision_inputs(gf, model, img));
    std::map<std::string, std::vector<int32_t>> out;
    for (const auto & t : tensors) {
        std::vector<int32_t> v((size_t) nabla_nelements(t.second));
        // Copies the values out while the buffer still exists, so the returned map does not depend
        // on the context.
        nabla_backend_tensor_get(t.second, v.data(), 0, v.size() * sizeof(int32_t));
        out[t.first] = v;
    }
    nabla_backend_buffer_free(buf);
    nabla_free(ctx);
    return out;
}

TEST(VisionInputs, EncodeFillsThePositionsOfTheTypeTable) {
    nabla_init_params p = {4 * nabla_tensor_overhead(), nullptr, true};
    nabla_context * ctx = nabla_init(p);
    // Serves only as a non-null class_embedding. It gets no data here, and the context must
    // outlive the loop because the models point into it.
    nabla_tensor * cls = nabla_new_tensor_1d(ctx, NABLA_TYPE_F32, 4);
    using vi = std::vector<int32_t>;
    // The types differ in numbering and in where the extra row goes. For the 2 x 2 patches, tarn4
    // counts from 1 with a trailing 0, inkling2v counts from 1 with a leading 0, and pixtral
    // counts from 0. A class row in mlp shifts patches to 1..4. For deepseek41v one merged token
    // remains, so its layout is opener 1, token 0, row end 3, closer 2.
    const struct {
        const char * what;
        projector_type type;
        bool cls;
        std::map<std::string, int64_t> lengths;
        std::map<std::string, vi> want;
    } cases[] = {
        {"mlp with a class row",
         PROJECTOR_TYPE_MLP,
         true,
         {{"positions", 5}, {"patches", 4}},
         {{"positions", {0, 1, 2, 3, 4}}, {"patches", {1, 2, 3, 4}}}},
        {"mlp without",
         PROJECTOR_TYPE_MLP,
         false,
         {{"positions", 4}, {"patches", 4}},
         {{"positions", {0, 1, 2, 3}}, {"patches", {0, 1, 2, 3}}}},
        {"tarn4",
         PROJECTOR_TYPE_TARN4,
         false,
         {{"pos_h", 5}, {"pos_w", 5}},
         {{"pos_h", {1, 1, 2, 2, 0}}, {"pos_w", {1, 2, 1, 2, 0}}}},
        {"inkling2v",
         PROJECTOR_TYPE_INKLING2V,
         false,
         {{"pos_h", 5}, {"pos_w", 5}},
         {{"pos_w", {0, 1, 2, 1, 2}}, {"pos_h", {0, 1, 1, 2, 2}}}},
        {"pixtral",
         PROJECTOR_TYPE_PIXTRAL,
         false,
         {{"pos_h", 4}, {"pos_w", 4}},
         {{"pos_h", {0, 0, 1, 1}}, {"pos_w", {0, 1, 0, 1}}}},
        {"deepseek41v positions and layout",
         PROJECTOR_TYPE_DEEPSEEK41V,
         false,
         {{"positions", 16}, {"layout_idx", 4}},
         {{"positions", {0, 0, 1, 1, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}}, {"layout_idx", {1, 0, 3, 2}}}},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        mtmd_model model;
        model.proj_type = c.type;
        // With one pixel per patch, the 2 x 2 image passed below is also a grid of 2 x 2 patches.
        model.hparams.patch_size = 1;
        model.hparams.n_merge = 2;
        model.class_embedding = c.cls ? cls : nullptr;
        const auto got = filled_inputs(model, 2, 2, c.lengths);
        for (const auto & w : c.want) {
            // at() throws if a wanted name was not among the declared lengths, so each name in
            // want needs an entry in lengths too.
            EXPECT_EQ(got.at(w.first), w.second) << w.first;
        }
    }
    nabla_free(ctx);
}

}   // namespace
