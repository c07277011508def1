// The vector flash-attention kernels on the emulator against the CPU backend's FLASH_ATTN_EXT:
// every head size with every K/V unit (F32 through the f16 unit's half copies), one query column
// and several, masks (causal, padded, a row that sees no key, scattered), sinks, ALiBi, the soft
// cap, GQA ratios 1, 2, 4, 8 and odd, key counts off the key step and of one, several sequences,
// and the key range split over parallel blocks with the combine after them.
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

}   // namespace
