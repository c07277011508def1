// The tensor-core flash-attention kernels on the emulator against the CPU backend's
// FLASH_ATTN_EXT, each node sent by the backend's selection and shape picker to the shape the row
// names: every column set the picker names at head size 64 (8 x 1, 4 x 2, 16, 32 and 64 columns,
// packed heads 2 x 4), one-stage (one head a tile) and two-stage loads (packed heads), the soft
// cap at 128, and the launcher's phases: stream-k blocks sharing tiles evenly (the uniform
// fix-up), blocks whose shares end inside tiles (the general fix-up), the key-bound scan of the
// mask, and the sparse path's compacted key lists. Then logits as real models' attention has them,
// 48 apart within a row: the largest last, first or alone, inside one block's key steps and
// across the blocks the fix-ups merge, and under a binding soft cap; and with sinks far below or
// above those logits.
#include "fattn-emu-run.h"
#include "fattn/cuda-fattn-elem.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using fattn_emu::attn_case;
using fattn_emu::mask_kind;
using fattn_emu::row;
using fattn_emu::spread_kind;
using fattn_emu::with_sinks;

struct shape_row {
    attn_case a;
    nabla_cuda_fattn_mma_shape shape;
};

void expect_shape_row(const shape_row & r, const std::function<void(const nabla_cuda_fattn_plan &)> & check = nullptr) {
    const nabla_cuda_fattn_mma_shape s = fattn_emu::picked_shape(r.a);
    EXPECT_TRUE(s.dkq == r.shape.dkq && s.dv == r.shape.dv && s.ncols1 == r.shape.ncols1 && s.ncols2 == r.shape.ncols2)
        << r.a.name << ": picked " << s.dkq << "/" << s.dv << " " << s.ncols1 << "x" << s.ncols2;
    fattn_emu::expect_row(r.a, fattn_emu::run_picked, check);
}

// The column sets' rows, run as two tests (eight columns; 16, 32 and 64) so that they run in parallel.
const std::vector<shape_row> & column_set_rows() {
    static const std::vector<shape_row> rows = {
        {row("8 x 1: five queries, one head",
             [](attn_case & a) {
                 a.dkq = 64;
                 a.rows = 5;
                 a.n_kv = 200;
                 a.mask = mask_kind::causal;
             }),
         {64, 64, 8, 1}},
        {row("8 x 1: one key",
             [](attn_case & a) {
                 a.dkq = 64;
                 a.rows = 3;
                 a.n_kv = 1;
             }),
         {64, 64, 8, 1}},
        {row("8 x 1: a row that sees no key, sinks",
             [](attn_case & a) {
                 a.dkq = 64;
                 a.rows = 4;
                 a.n_kv = 150;
                 a.mask = mask_kind::full_row;
                 a.sinks = true;
             }),
         {64, 64, 8, 1}},
        {row("8 x 1: ALiBi, GQA 3 unpacked",
             [](attn_case & a) {
                 a.dkq = 64;
                 a.rows = 2;
                 a.gqa = 3;
                 a.n_kv = 130;
                 a.max_bias = 8.0f;
                 a.mask = mask_kind::random;
             }),
         {64, 64, 8, 1}},
        {row("4 x 2: GQA 2, two sequences",
             [](attn_case & a) {
                 a.dkq = 64;
                 a.rows = 3;
                 a.gqa = 2;
                 a.kv_heads = 2;
                 a.seqs = 2;
                 a.n_kv = 256;
                 a.mask = mask_kind::causal;
             }),
         {64, 64, 4, 2}},
        {row("2 x 4: GQA 4, padded mask",
             [](attn_case & a) {
                 a.dkq = 64;
                 a.rows = 2;
                 a.gqa = 4;
                 a.n_kv = 256;
                 a.mask = mask_kind::padded;
             }),
         {64, 64, 2, 4}},
        {row("2 x 4: GQA 3 (a head tile part full), sinks",
             [](attn_case & a) {
                 a.dkq = 64;
                 a.rows = 2;
                 a.gqa = 3;
                 a.n_kv = 256;
                 a.mask = mask_kind::causal;
                 a.sinks = true;
             }),
         {64, 64, 2, 4}},
        {row("16 x 1",
             [](attn_case & a) {
                 a.dkq = 64;
                 a.rows = 13;
                 a.n_kv = 100;
                 a.mask = mask_kind::causal;
             }),
         {64, 64, 16, 1}},
        {row("32 x 1",
             [](attn_case & a) {
                 a.dkq = 64;
                 a.rows = 29;
                 a.n_kv = 70;
                 a.mask = mask_kind::causal;
             }),
         {64, 64, 32, 1}},
        {row("64 x 1, rows past the last tile",
             [](attn_case & a) {
                 a.dkq = 64;
                 a.rows = 40;
                 a.n_kv = 65;
                 a.mask = mask_kind::causal;
             }),
         {64, 64, 64, 1}},
        {row("128 8 x 1, soft cap",
             [](attn_case & a) {
                 a.rows = 6;
                 a.n_kv = 140;
                 a.softcap = 15.0f;
                 a.mask = mask_kind::causal;
             }),
         {128, 128, 8, 1}},
        {row("128 8 x 1, q8_0 K and V through the half copies",
             [](attn_case & a) {
                 a.rows = 2;
                 a.n_kv = 96;
                 a.k = NABLA_TYPE_Q8_0;
             }),
         {128, 128, 8, 1}},
    };
    return rows;
}

TEST(CudaEmuFattnMma, EveryColumnSetOfEight) {
    for (const shape_row & r : column_set_rows()) {
        if (r.shape.ncols1 * r.shape.ncols2 == 8) {
            expect_shape_row(r);
        }
    }
}

TEST(CudaEmuFattnMma, EveryColumnSetOf16To64) {
    for (const shape_row & r : column_set_rows()) {
        if (r.shape.ncols1 * r.shape.ncols2 > 8) {
            expect_shape_row(r);
        }
    }
}

// Stream-k: with two multiprocessors of two resident blocks, four blocks share the tiles' key
// steps. Three tiles of five steps: every block's share ends inside a tile (the general fix-up);
// two tiles: two blocks a tile (the uniform fix-up); four tiles: whole tiles, no fix-up.
// Five query rows of each of `tiles` K/V heads: one tile each.
attn_case stream_k_node(const char * name, int64_t tiles, int64_t n_kv) {
    return row(name, [=](attn_case & a) {
        a.dkq = 64;
        a.rows = 5;
        a.kv_heads = tiles;
        a.n_kv = n_kv;
        a.max_blocks_per_sm = 2;
        a.mask = mask_kind::causal;
    });
}

TEST(CudaEmuFattnMma, StreamKSharesEndInsideTiles) {
    const auto node = stream_k_node;
    expect_shape_row({node("three tiles of five key steps", 3, 5 * 128 - 7), {64, 64, 8, 1}},
                     [](const nabla_cuda_fattn_plan & p) {
                         ASSERT_EQ((int) p.merge, (int) nabla_cuda_fattn_merge::fixup_general);
                         ASSERT_EQ(p.nblocks, 4);
                         ASSERT_EQ(p.ntiles_total, 3);
                         for (int b = 1; b < p.nblocks; ++b) {
                             const int end = nabla_cuda_fattn_sk_start(p.iter_total, b, p.nblocks);
                             EXPECT_NE(end % p.ntiles_KQ, 0) << "block " << b - 1 << " ends on a tile boundary";
                         }
                     });
}

TEST(CudaEmuFattnMma, StreamKEvenSharesAndWholeTiles) {
    const auto node = stream_k_node;
    expect_shape_row({node("two tiles, two blocks each", 2, 3 * 128 + 1), {64, 64, 8, 1}},
                     [](const nabla_cuda_fattn_plan & p) {
                         EXPECT_EQ((int) p.merge, (int) nabla_cuda_fattn_merge::fixup_uniform);
                         EXPECT_EQ(p.blocks_per_tile, 2);
                     });
    expect_shape_row({node("four whole tiles", 4, 2 * 128), {64, 64, 8, 1}}, [](const nabla_cuda_fattn_plan & p) {
        EXPECT_EQ((int) p.merge, (int) nabla_cuda_fattn_merge::none);
        EXPECT_EQ(p.nblocks, p.ntiles_total);
    });
}

// The packed-head two-stage kernel over a general fix-up, with a key bound from the mask scan.
TEST(CudaEmuFattnMma, StreamKPackedHeadsAfterTheMaskScan) {
    expect_shape_row({row("packed heads, several sequences, general fix-up",
                          [](attn_case & a) {
                              a.dkq = 64;
                              a.rows = 3;
                              a.gqa = 2;
                              a.seqs = 3;
                              a.n_kv = 512;
                              a.max_blocks_per_sm = 2;
                              a.mask = mask_kind::causal;
                          }),
                      {64, 64, 4, 2}},
                     [](const nabla_cuda_fattn_plan & p) {
                         EXPECT_EQ((int) p.merge, (int) nabla_cuda_fattn_merge::fixup_general);
                         EXPECT_EQ((int) p.mask_pass, (int) nabla_cuda_fattn_mask_pass::kv_max);
                     });
}

// The sparse path: a bound on the keys a query visits over a long cache (the caller's promise: each
// query's mask leaves at most that many open), the mask compacted into key lists first.
TEST(CudaEmuFattnMma, SparseKeyLists) {
    expect_shape_row({row("256 1 x 8, 4096 keys, bound 96",
                          [](attn_case & a) {
                              a.dkq = 256;
                              a.gqa = 8;
                              a.n_kv = 4096;
                              a.n_kv_max = 96;
                              a.mask = mask_kind::bounded;
                          }),
                      {256, 256, 1, 8}},
                     [](const nabla_cuda_fattn_plan & p) {
                         EXPECT_EQ((int) p.mask_pass, (int) nabla_cuda_fattn_mask_pass::sparse);
                     });
}

// A banded node on the ordinary tensor-core road: its relative logits in the fifth pointer, added
// to the scores of the band. Large logits push the lanes' partial sums past the limit, so the
// kernel raises its carried maximum (each lane on its own sum) and the result still equals the
// CPU's.
TEST(CudaEmuFattnMma, BandedRelativeLogits) {
    const std::vector<shape_row> rows = {
        {row("64 8 x 1, band of 40, causal",
             [](attn_case & a) {
                 a.dkq = 64;
                 a.rows = 6;
                 a.n_kv = 150;
                 a.rel_extent = 40;
                 a.rel_hi = 6.0f;
                 a.mask = mask_kind::causal;
             }),
         {64, 64, 8, 1}},
        {row("64 4 x 2, two heads a K/V head, band past the keys",
             [](attn_case & a) {
                 a.dkq = 64;
                 a.rows = 3;
                 a.gqa = 2;
                 a.n_kv = 256;
                 a.rel_extent = 300;
                 a.rel_hi = 4.0f;
                 a.mask = mask_kind::causal;
             }),
         {64, 64, 4, 2}},
    };
    for (const shape_row & r : rows) {
        expect_shape_row(r);
    }
}

// Peaked logits. The probabilities and accumulators are half: under the row's running maximum
// (plus the kernel's offset) every probability is at most 1/8, but a maximum that misses the
// row's largest logit by more than about 11 overflows them, and one raised past it by more than
// about 17 underflows the row away. A row's logits here lie 48 apart (the soft cap's 150 capped to
// 50): the largest last (the maximum rises between key steps), first, or one key alone above the
// level rest.
attn_case spread_row(const char * name, spread_kind kind, const std::function<void(attn_case &)> & change) {
    return row(name, [&](attn_case & a) {
        a.spread = kind;
        change(a);
    });
}

// Four tiles for two multiprocessors of two resident blocks: each block walks a whole tile's key
// steps, so the running maximum carries from step to step within the block.
void expect_in_one_block(const shape_row & r) {
    expect_shape_row(r, [&](const nabla_cuda_fattn_plan & p) { fattn_emu::expect_tile_a_block(p, r.a.name); });
}

// The setups of the rows that the sinks rows extend: 2 x 4 heads packed over a padded mask, and 13
// causal rows of one head.
void packed_2x4_padded(attn_case & a) {
    a.dkq = 64;
    a.rows = 2;
    a.gqa = 4;
    a.kv_heads = 4;
    a.n_kv = 512;
    a.max_blocks_per_sm = 2;
    a.mask = mask_kind::padded;
}

void rows_13_causal(attn_case & a) {
    a.dkq = 64;
    a.rows = 13;
    a.kv_heads = 4;
    a.n_kv = 300;
    a.max_blocks_per_sm = 2;
    a.mask = mask_kind::causal;
}

TEST(CudaEmuFattnMma, PeakedLogitsOverKeySteps) {
    const spread_kind late = spread_kind::late, early = spread_kind::early, peaked = spread_kind::peaked;
    const std::vector<shape_row> rows = {
        {spread_row("8 x 1: largest logit last, five key steps", late,
                    [](attn_case & a) {
                        a.dkq = 64;
                        a.rows = 5;
                        a.kv_heads = 4;
                        a.n_kv = 600;
                        a.max_blocks_per_sm = 2;
                        a.mask = mask_kind::causal;
                    }),
         {64, 64, 8, 1}},
        {spread_row("8 x 1: largest logit first", early,
                    [](attn_case & a) {
                        a.dkq = 64;
                        a.rows = 5;
                        a.kv_heads = 4;
                        a.n_kv = 600;
                        a.max_blocks_per_sm = 2;
                        a.mask = mask_kind::causal;
                    }),
         {64, 64, 8, 1}},
        {spread_row("8 x 1: one key above the rest, sinks", peaked,
                    [](attn_case & a) {
                        a.dkq = 64;
                        a.rows = 4;
                        a.kv_heads = 4;
                        a.n_kv = 520;
                        a.sinks = true;
                        a.max_blocks_per_sm = 2;
                        a.mask = mask_kind::causal;
                    }),
         {64, 64, 8, 1}},
        {spread_row("4 x 2 (two stages): largest logit last", late,
                    [](attn_case & a) {
                        a.dkq = 64;
                        a.rows = 3;
                        a.gqa = 2;
                        a.kv_heads = 4;
                        a.n_kv = 512;
                        a.max_blocks_per_sm = 2;
                        a.mask = mask_kind::causal;
                    }),
         {64, 64, 4, 2}},
        {spread_row("2 x 4: one key above the rest, padded mask", peaked, packed_2x4_padded), {64, 64, 2, 4}},
        {spread_row("16 x 1: largest logit first", early, rows_13_causal), {64, 64, 16, 1}},
        {spread_row("32 x 1: largest logit last", late,
                    [](attn_case & a) {
                        a.dkq = 64;
                        a.rows = 29;
                        a.kv_heads = 4;
                        a.n_kv = 300;
                        a.max_blocks_per_sm = 2;
                        a.mask = mask_kind::causal;
                    }),
         {64, 64, 32, 1}},
        {spread_row("64 x 1: one key above the rest", peaked,
                    [](attn_case & a) {
                        a.dkq = 64;
                        a.rows = 40;
                        a.kv_heads = 4;
                        a.n_kv = 300;
                        a.max_blocks_per_sm = 2;
                        a.mask = mask_kind::causal;
                    }),
         {64, 64, 64, 1}},
        {spread_row("256 1 x 8: largest logit last", late,
                    [](attn_case & a) {
                        a.dkq = 256;
                        a.gqa = 8;
                        a.kv_heads = 4;
                        a.n_kv = 256;
                        a.max_blocks_per_sm = 2;
                        a.mask = mask_kind::causal;
                    }),
         {256, 256, 1, 8}},
    };
    for (const shape_row & r : rows) {
        expect_in_one_block(r);
    }
}

// Scores of 150 apart capped at 50: the capped logits still lie 49.5 apart, and the late row's
// largest are many keys level at the cap.
TEST(CudaEmuFattnMma, PeakedLogitsUnderABindingSoftCap) {
    const std::vector<shape_row> rows = {
        {spread_row("128 8 x 1: largest logit last", spread_kind::late,
                    [](attn_case & a) {
                        a.rows = 6;
                        a.kv_heads = 4;
                        a.n_kv = 520;
                        a.softcap = 50.0f;
                        a.spread_by = 150.0f;
                        a.max_blocks_per_sm = 2;
                        a.mask = mask_kind::causal;
                    }),
         {128, 128, 8, 1}},
        {spread_row("256 1 x 8: one key above the rest", spread_kind::peaked,
                    [](attn_case & a) {
                        a.dkq = 256;
                        a.gqa = 8;
                        a.kv_heads = 4;
                        a.n_kv = 256;
                        a.softcap = 50.0f;
                        a.spread_by = 150.0f;
                        a.max_blocks_per_sm = 2;
                        a.mask = mask_kind::causal;
                    }),
         {256, 256, 1, 8}},
    };
    for (const shape_row & r : rows) {
        expect_in_one_block(r);
    }
}

// Blocks sharing tiles: the fix-up merges a tile's shares, so the largest logit may reach the
// finishing block from another. Three tiles of five steps over four blocks (every share ends
// inside a tile, the general fix-up): largest last (the finishing shares hold it), first (the
// starting shares do) and one key in the second step (a starting share's in the first two
// tiles); two tiles of two blocks each (the uniform fix-up) with the largest first; packed heads
// (the two-stage kernel's rotated steps) with the largest last.
TEST(CudaEmuFattnMma, PeakedLogitsAcrossStreamKBlocks) {
    const auto node = [](const char * name, spread_kind kind, int64_t tiles, int64_t n_kv, int64_t peak_key) {
        attn_case a = stream_k_node(name, tiles, n_kv);
        a.spread = kind;
        a.peak_key = peak_key;
        return a;
    };
    const auto general = [](const nabla_cuda_fattn_plan & p) {
        EXPECT_EQ((int) p.merge, (int) nabla_cuda_fattn_merge::fixup_general);
        EXPECT_EQ(p.nblocks, 4);
        EXPECT_EQ(p.ntiles_total, 3);
    };
    expect_shape_row(
        {node("general fix-up, largest logit last", spread_kind::late, 3, 5 * 128 - 7, -1), {64, 64, 8, 1}}, general);
    expect_shape_row(
        {node("general fix-up, largest logit first", spread_kind::early, 3, 5 * 128 - 7, -1), {64, 64, 8, 1}}, general);
    expect_shape_row(
        {node("general fix-up, one key above the rest", spread_kind::peaked, 3, 5 * 128 - 7, 200), {64, 64, 8, 1}},
        general);
    expect_shape_row(
        {node("uniform fix-up, largest logit first", spread_kind::early, 2, 3 * 128 + 1, -1), {64, 64, 8, 1}},
        [](const nabla_cuda_fattn_plan & p) {
            EXPECT_EQ((int) p.merge, (int) nabla_cuda_fattn_merge::fixup_uniform);
            EXPECT_EQ(p.blocks_per_tile, 2);
        });
    expect_shape_row(
        {spread_row("packed heads, general fix-up, largest logit last", spread_kind::late,
                    [](attn_case & a) {
                        a.dkq = 64;
                        a.rows = 3;
                        a.gqa = 2;
                        a.seqs = 3;
                        a.n_kv = 512;
                        a.max_blocks_per_sm = 2;
                        a.mask = mask_kind::causal;
                    }),
         {64, 64, 4, 2}},
        [](const nabla_cuda_fattn_plan & p) { EXPECT_EQ((int) p.merge, (int) nabla_cuda_fattn_merge::fixup_general); });
}

// Sinks far from the row's largest logit. The block that ends a tile (its warps of the first key
// part, whose maximum may be the level keys' when another part holds the peak) folds each column's
// sink into its (maximum, sum) and rescales the half accumulators by e^(the maximum - the new one):
// a fold that kept the smaller of the two would scale them by e^d for a sink d below that maximum,
// past 65504 (e^11.1) for d over 11, so the sinks here lie 28 and more below the keys the folding
// warps hold. A sink far above every key leaves the output near 0, and a fold that kept the keys'
// maximum would sum e^d past 88 to infinity, which the fix-up turns into NaN where it weights the
// ending block's record by 0 (over 20 below a starting share's peak).
TEST(CudaEmuFattnMma, SinksFarFromTheLargestLogit) {
    const std::vector<shape_row> one_block = {
        {spread_row("2 x 4: one key above the rest, sinks 30 below the level keys", spread_kind::peaked,
                    with_sinks(packed_2x4_padded, -30.0f)),
         {64, 64, 2, 4}},
        {spread_row("16 x 1: largest logit first, sinks at the lowest keys", spread_kind::early,
                    with_sinks(rows_13_causal, 0.0f)),
         {64, 64, 16, 1}},
    };
    for (const shape_row & r : one_block) {
        expect_in_one_block(r);
    }
    const auto node = [](const char * name, spread_kind kind, int64_t tiles, int64_t n_kv, int64_t peak_key,
                         float sink_level) {
        attn_case a = stream_k_node(name, tiles, n_kv);
        a.spread = kind;
        a.peak_key = peak_key;
        a.sinks = true;
        a.sink_level = sink_level;
        return a;
    };
    const auto general = [](const nabla_cuda_fattn_plan & p) {
        EXPECT_EQ((int) p.merge, (int) nabla_cuda_fattn_merge::fixup_general);
        EXPECT_EQ(p.nblocks, 4);
        EXPECT_EQ(p.ntiles_total, 3);
    };
    expect_shape_row({node("general fix-up, largest logit last, sinks at the lowest keys", spread_kind::late, 3,
                           5 * 128 - 7, -1, 0.0f),
                      {64, 64, 8, 1}},
                     general);
    expect_shape_row({node("general fix-up, one key above the rest, sinks 30 below the level keys", spread_kind::peaked,
                           3, 5 * 128 - 7, 200, -30.0f),
                      {64, 64, 8, 1}},
                     general);
    expect_shape_row({node("general fix-up, one key above the rest, sinks 100 above it", spread_kind::peaked, 3,
                           5 * 128 - 7, 200, 148.0f),
                      {64, 64, 8, 1}},
                     general);
    // the ending blocks hold about the later half of the keys, 24 and less over the lowest
    expect_shape_row({node("uniform fix-up, largest logit first, sinks 30 below the lowest keys", spread_kind::early, 2,
                           3 * 128 + 1, -1, -30.0f),
                      {64, 64, 8, 1}},
                     [](const nabla_cuda_fattn_plan & p) {
                         EXPECT_EQ((int) p.merge, (int) nabla_cuda_fattn_merge::fixup_uniform);
                         EXPECT_EQ(p.blocks_per_tile, 2);
                     });
}

}   // namespace
