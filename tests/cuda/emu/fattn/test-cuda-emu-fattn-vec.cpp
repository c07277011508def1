// The vector flash-attention kernels on the emulator against the CPU backend's FLASH_ATTN_EXT:
// every head size with every K/V unit (F32 through the f16 unit's half copies), one query column
// and several, masks (causal, padded, a row that sees no key, scattered), sinks, ALiBi, the soft
// cap, GQA ratios 1, 2, 4, 8 and odd, key counts off the key step and of one, several sequences,
// the key range split over parallel blocks with the combine after them, and logits tens apart
// within a row, as real models' attention has them, with sinks far below or above them too.
#include "fattn-emu-run.h"
#include "fattn-emu-vec.h"
#include "fattn/cuda-fattn-vec-cases.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using fattn_emu::attn_case;
using fattn_emu::mask_kind;
using fattn_emu::row;
using fattn_emu::spread_kind;
using fattn_emu::walk;
using fattn_emu::walk_row;
using fattn_emu::with_sinks;

nabla_cuda_fattn_plan run_vec(nabla_tensor * dst, const fattn_emu::run_env & env) {
    const nabla_tensor * Q = dst->src[0];
    const nabla_cuda_fattn_vec_case * c = nabla_cuda_fattn_vec_get_case(Q->ne[0], dst->src[1]->type, dst->src[2]->type);
    EXPECT_NE(c, nullptr);
    switch (c ? c->type : NABLA_TYPE_F16) {
        case NABLA_TYPE_BF16: return fattn_emu_vec_bf16(dst, env);
        case NABLA_TYPE_F8_E4M3: return fattn_emu_vec_f8_e4m3(dst, env);
        case NABLA_TYPE_Q4_0: return fattn_emu_vec_q4_0(dst, env);
        case NABLA_TYPE_Q8_0: return fattn_emu_vec_q8_0(dst, env);
        default: return fattn_emu_vec_f16(dst, env);
    }
}

// One query column, and five (two-column blocks, the last one half full).
TEST(CudaEmuFattnVec, EveryHeadSizeAndUnit) {
    for (nabla_type t :
         {NABLA_TYPE_F16, NABLA_TYPE_F32, NABLA_TYPE_BF16, NABLA_TYPE_F8_E4M3, NABLA_TYPE_Q4_0, NABLA_TYPE_Q8_0}) {
        for (int64_t d : {64, 128, 256}) {
            for (int64_t rows : {1, 5}) {
                const std::string name = std::string(nabla_type_name(t)) + " D " + std::to_string(d) + ", " +
                                         std::to_string(rows) + " query rows";
                fattn_emu::expect_row(row(name.c_str(),
                                          [&](attn_case & a) {
                                              a.dkq = d;
                                              a.k = t;
                                              a.rows = rows;
                                              a.n_kv = 2 * d + 19;
                                              a.mask = mask_kind::causal;
                                          }),
                                      run_vec);
            }
        }
    }
}

TEST(CudaEmuFattnVec, Table) {
    const std::vector<attn_case> cases = {
        row("one key", [](attn_case & a) { a.n_kv = 1; }),
        row("one key, two columns, causal",
            [](attn_case & a) {
                a.n_kv = 1;
                a.rows = 2;
                a.mask = mask_kind::padded;
            }),
        row("a row that sees no key",
            [](attn_case & a) {
                a.rows = 3;
                a.mask = mask_kind::full_row;
            }),
        row("a row that sees no key, with sinks",
            [](attn_case & a) {
                a.rows = 2;
                a.mask = mask_kind::full_row;
                a.sinks = true;
            }),
        row("padded mask rows and keys",
            [](attn_case & a) {
                a.rows = 5;
                a.n_kv = 77;
                a.mask = mask_kind::padded;
            }),
        row("scattered mask per head",
            [](attn_case & a) {
                a.rows = 2;
                a.gqa = 2;
                a.kv_heads = 2;
                a.mask = mask_kind::random;
                a.mask_per_head = true;
            }),
        row("sinks",
            [](attn_case & a) {
                a.gqa = 4;
                a.sinks = true;
                a.mask = mask_kind::causal;
            }),
        row("ALiBi over 6 heads",
            [](attn_case & a) {
                a.gqa = 6;
                a.max_bias = 8.0f;
                a.mask = mask_kind::random;
            }),
        row("soft cap",
            [](attn_case & a) {
                a.rows = 2;
                a.softcap = 20.0f;
                a.mask = mask_kind::causal;
            }),
        row("soft cap, q8_0, D 64",
            [](attn_case & a) {
                a.dkq = 64;
                a.k = NABLA_TYPE_Q8_0;
                a.softcap = 10.0f;
            }),
        row("GQA 2",
            [](attn_case & a) {
                a.gqa = 2;
                a.kv_heads = 2;
            }),
        row("GQA 8",
            [](attn_case & a) {
                a.gqa = 8;
                a.dkq = 64;
            }),
        row("GQA 3 (odd)",
            [](attn_case & a) {
                a.gqa = 3;
                a.kv_heads = 2;
                a.rows = 2;
                a.mask = mask_kind::causal;
            }),
        row("three sequences",
            [](attn_case & a) {
                a.seqs = 3;
                a.rows = 2;
                a.gqa = 2;
                a.mask = mask_kind::causal;
            }),
        row("keys off the step",
            [](attn_case & a) {
                a.dkq = 256;
                a.n_kv = 300;
                a.k = NABLA_TYPE_Q4_0;
            }),
        row("ALiBi, sinks, soft cap, bf16",
            [](attn_case & a) {
                a.k = NABLA_TYPE_BF16;
                a.gqa = 5;
                a.max_bias = 4.0f;
                a.sinks = true;
                a.softcap = 30.0f;
                a.mask = mask_kind::causal;
            }),
    };
    for (const attn_case & a : cases) {
        fattn_emu::expect_row(a, run_vec);
    }
}

// The key range split over parallel blocks (each a key step of its own in turn), merged by the
// combine: the planner's split for a resident count, checked in the plan.
TEST(CudaEmuFattnVec, ParallelBlocksAndCombine) {
    const std::vector<attn_case> cases = {
        row("4 splits of 9 steps",
            [](attn_case & a) {
                a.dkq = 64;
                a.n_kv = 9 * 64 - 5;
                a.max_blocks_per_sm = 4;
                a.mask = mask_kind::causal;
            }),
        row("splits with sinks and two columns",
            [](attn_case & a) {
                a.n_kv = 4 * 128 + 1;
                a.rows = 2;
                a.sinks = true;
                a.max_blocks_per_sm = 3;
                a.mask = mask_kind::full_row;
            }),
        row("splits over heads and sequences",
            [](attn_case & a) {
                a.dkq = 64;
                a.n_kv = 6 * 64;
                a.gqa = 2;
                a.seqs = 2;
                a.max_blocks_per_sm = 5;
                a.k = NABLA_TYPE_Q8_0;
            }),
    };
    for (const attn_case & a : cases) {
        fattn_emu::expect_row(a, run_vec, [](const nabla_cuda_fattn_plan & p) {
            EXPECT_GT(p.parallel_blocks, 1);
            EXPECT_EQ((int) p.merge, (int) nabla_cuda_fattn_merge::combine);
            EXPECT_EQ(p.grid.y, (unsigned) p.parallel_blocks);
        });
    }
}

// Each row on the emulator, its plan walking the keys as the row says (a step: as many keys as the
// head size).
void expect_walk_rows(const std::vector<walk_row> & cases) {
    fattn_emu::expect_walk_rows(cases, run_vec, [](const nabla_tensor * dst) { return dst->src[0]->ne[0]; });
}

// The setups of the rows that the sinks rows extend.
void early_48_bf16_split(attn_case & a) {
    a.dkq = 64;
    a.k = NABLA_TYPE_BF16;
    a.rows = 2;
    a.kv_heads = 2;
    a.n_kv = 6 * 64 - 7;
    a.spread = spread_kind::early;
    a.max_blocks_per_sm = 2;
}

// by 120, in warp 3 of the second block
void peaked_120_second_block(attn_case & a) {
    a.n_kv = 4 * 128;
    a.kv_heads = 2;
    a.spread = spread_kind::peaked;
    a.spread_by = 120.0f;
    a.peak_key = 3 * 128 + 39;
    a.max_blocks_per_sm = 2;
}

// Logits 48 apart (late: the row's largest the last key; early: the first; peaked: one key above
// level others) and 120 apart. The weights here are f32: a running maximum below the row's only
// scales every weight of a block by the same e^d, which is harmless until d passes 88 (FLT_MAX is
// e^88.7), and the rows at 120 put the keys of a block's later steps that far above its first
// step's. A step is D keys; key k of a step goes to warp k mod 4, so a peak at a key that is no
// multiple of 4 lies in another warp's record than the first's when the block merges them.
TEST(CudaEmuFattnVec, WideLogits) {
    const std::vector<walk_row> cases = {
        {row("late by 48, f16 D 128, one block over 4 steps",
             [](attn_case & a) {
                 a.n_kv = 4 * 128;
                 a.kv_heads = 2;
                 a.spread = spread_kind::late;
                 a.max_blocks_per_sm = 1;
             }),
         walk::one_block},
        {row("late by 120, f16 D 64, 3 query rows, causal, one block over 8 steps",
             [](attn_case & a) {
                 a.dkq = 64;
                 a.rows = 3;
                 a.n_kv = 8 * 64;
                 a.mask = mask_kind::causal;
                 a.spread = spread_kind::late;
                 a.spread_by = 120.0f;
                 a.max_blocks_per_sm = 1;
             }),
         walk::one_block},
        {row("late by 120, q8_0 D 64, GQA 2, split over 2 blocks of 6 steps",
             [](attn_case & a) {
                 a.dkq = 64;
                 a.k = NABLA_TYPE_Q8_0;
                 a.gqa = 2;
                 a.n_kv = 12 * 64;
                 a.spread = spread_kind::late;
                 a.spread_by = 120.0f;
                 a.max_blocks_per_sm = 2;
             }),
         walk::split},
        {row("late by 120, q4_0 D 256, two columns, causal, split over 2 blocks, keys off the step",
             [](attn_case & a) {
                 a.dkq = 256;
                 a.k = NABLA_TYPE_Q4_0;
                 a.rows = 2;
                 a.kv_heads = 2;
                 a.n_kv = 11 * 256 + 40;
                 a.mask = mask_kind::causal;
                 a.spread = spread_kind::late;
                 a.spread_by = 120.0f;
                 a.max_blocks_per_sm = 2;
             }),
         walk::split},
        {row("early by 120, f16 D 128, one block over 6 steps",
             [](attn_case & a) {
                 a.n_kv = 6 * 128;
                 a.kv_heads = 2;
                 a.spread = spread_kind::early;
                 a.spread_by = 120.0f;
                 a.max_blocks_per_sm = 1;
             }),
         walk::one_block},
        {row("early by 48, bf16 D 64, two columns, split over 2 blocks", early_48_bf16_split), walk::split},
        {row("peaked by 120, f16 D 128, the peak in warp 3 of the second block, split", peaked_120_second_block),
         walk::split},
        {row("peaked by 48, q8_0 D 128, GQA 4, 3 query rows, causal, one block",
             [](attn_case & a) {
                 a.k = NABLA_TYPE_Q8_0;
                 a.gqa = 4;
                 a.rows = 3;
                 a.n_kv = 3 * 128 + 5;
                 a.mask = mask_kind::causal;
                 a.spread = spread_kind::peaked;
                 a.peak_key = 2 * 128 + 69;
                 a.max_blocks_per_sm = 1;
             }),
         walk::one_block},
        // raw logits up to 150 against a cap of 50: the capped ones still span 50 tanh(3) = 49.75
        {row("soft cap 50 over logits 150 apart, late, f16 D 128, two columns, one block",
             [](attn_case & a) {
                 a.rows = 2;
                 a.kv_heads = 2;
                 a.n_kv = 4 * 128;
                 a.softcap = 50.0f;
                 a.spread = spread_kind::late;
                 a.spread_by = 150.0f;
                 a.max_blocks_per_sm = 1;
             }),
         walk::one_block},
        {row("soft cap 50 over logits 150 apart, early, q8_0 D 64, split",
             [](attn_case & a) {
                 a.dkq = 64;
                 a.k = NABLA_TYPE_Q8_0;
                 a.kv_heads = 2;
                 a.n_kv = 8 * 64;
                 a.softcap = 50.0f;
                 a.spread = spread_kind::early;
                 a.spread_by = 150.0f;
                 a.max_blocks_per_sm = 2;
             }),
         walk::split},
    };
    expect_walk_rows(cases);
}

// Sinks far from the row's largest logit. A part folds its head's sink into its (maximum, sum)
// once, after its keys (with a split, the first block only), and scales its f32 accumulators by
// e^(its maximum - the new one): a fold that kept the smaller of the two would scale them by e^d
// for a sink d below the part's maximum, infinite past 88, so the sinks here lie 100 and more below
// the largest logit of the part that folds them. A sink far above every key leaves the output near
// 0, and a fold that kept the keys' maximum would sum e^d past 88 to infinity, which the combine
// turns into NaN where it weights that part by 0 (its keys 120 below another block's peak).
TEST(CudaEmuFattnVec, SinksFarFromTheLargestLogit) {
    const std::vector<walk_row> cases = {
        {row("late by 48, sinks 60 below its lowest keys, f16 D 128, GQA 2, one block over 4 steps",
             [](attn_case & a) {
                 a.n_kv = 4 * 128;
                 a.gqa = 2;
                 a.kv_heads = 2;
                 a.spread = spread_kind::late;
                 a.sinks = true;
                 a.sink_level = -60.0f;
                 a.max_blocks_per_sm = 1;
             }),
         walk::one_block},
        {row("peaked by 120, sinks at the level keys, q8_0 D 64, two columns, causal, one block",
             [](attn_case & a) {
                 a.dkq = 64;
                 a.k = NABLA_TYPE_Q8_0;
                 a.rows = 2;
                 a.kv_heads = 2;
                 a.n_kv = 6 * 64;
                 a.mask = mask_kind::causal;
                 a.spread = spread_kind::peaked;
                 a.spread_by = 120.0f;
                 a.sinks = true;
                 a.max_blocks_per_sm = 1;
             }),
         walk::one_block},
        // the first block's last step ends at key 703: its maximum 44 over the level keys
        {row("late by 48, sinks 70 below its lowest keys, q8_0 D 64, GQA 2, split over 2 blocks of 6 steps",
             [](attn_case & a) {
                 a.dkq = 64;
                 a.k = NABLA_TYPE_Q8_0;
                 a.gqa = 2;
                 a.n_kv = 12 * 64;
                 a.spread = spread_kind::late;
                 a.sinks = true;
                 a.sink_level = -70.0f;
                 a.max_blocks_per_sm = 2;
             }),
         walk::split},
        {row("early by 48, sinks 60 below its lowest keys, bf16 D 64, two columns, split over 2 blocks",
             with_sinks(early_48_bf16_split, -60.0f)),
         walk::split},
        {row("peaked by 120 in the second block, sinks 100 above the peak, f16 D 128, split",
             with_sinks(peaked_120_second_block, 220.0f)),
         walk::split},
    };
    expect_walk_rows(cases);
}

}   // namespace
