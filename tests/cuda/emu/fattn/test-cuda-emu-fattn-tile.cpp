// The tile flash-attention kernels on the emulator against the CPU backend's FLASH_ATTN_EXT. No
// listed architecture compiles the family (the selection gives it devices without Turing tensor
// cores only), so these runs are its only execution: the selection must name it for a device of
// compute capability 6.1 built for 6.1, and the tiling of the node (query columns, packed heads)
// picks the emulated unit. The units are compiled as for that device (6.1), so the kernels are
// built from, and launched with, the configuration of devices below 7.5. Besides the table, rows
// whose logits lie tens apart within a row, as real models' attention has them, and such rows with
// sinks far below or above their largest logit.
#include "fattn-emu-run.h"
#include "fattn/cuda-fattn-tile-config.h"
#include "fattn/cuda-fattn-tile-shape.h"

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

nabla_cuda_fattn_plan run_tile(nabla_tensor * dst, const fattn_emu::run_env & env) {
    nabla_cuda_device_entry pascal = nabla_emu_device();
    pascal.cc = 610;
    static const int list[] = {610};
    EXPECT_EQ(nabla_cuda_fattn_select_kernel_on(pascal, {list, 1}, dst), (int) NABLA_CUDA_FATTN_KERNEL_TILE);
    const nabla_cuda_fattn_tile_cols cols = nabla_cuda_fattn_tile_cols_of(dst);
    const nabla_cuda_fattn_mma_shape s = {(int) dst->src[0]->ne[0], (int) dst->src[2]->ne[0], cols.ncols1, cols.ncols2};
    const fattn_emu::shape_runner run = fattn_emu::shape_unit_of(s);
    EXPECT_NE(run, nullptr) << "no emulated tile unit of " << s.dkq << "/" << s.dv << " " << s.ncols1 << "x"
                            << s.ncols2;
    return run != nullptr ? run(dst, env) : nabla_cuda_fattn_plan{};
}

TEST(CudaEmuFattnTile, Table) {
    const std::vector<attn_case> cases = {
        row("64: two query rows, causal",
            [](attn_case & a) {
                a.dkq = 64;
                a.rows = 2;
                a.n_kv = 100;
                a.mask = mask_kind::causal;
            }),
        row("64: one key",
            [](attn_case & a) {
                a.dkq = 64;
                a.rows = 2;
                a.n_kv = 1;
            }),
        row("64: a row that sees no key, sinks, ALiBi",
            [](attn_case & a) {
                a.dkq = 64;
                a.rows = 2;
                a.gqa = 3;
                a.n_kv = 70;
                a.sinks = true;
                a.max_bias = 8.0f;
                a.mask = mask_kind::full_row;
            }),
        row("64: heads packed (GQA 4), two sequences",
            [](attn_case & a) {
                a.dkq = 64;
                a.rows = 2;
                a.gqa = 4;
                a.seqs = 2;
                a.n_kv = 256;
                a.mask = mask_kind::padded;
            }),
        row("128: soft cap, q8_0",
            [](attn_case & a) {
                a.rows = 3;
                a.n_kv = 90;
                a.softcap = 20.0f;
                a.k = NABLA_TYPE_Q8_0;
                a.mask = mask_kind::causal;
            }),
        row("128: split over parallel blocks",
            [](attn_case & a) {
                a.rows = 2;
                a.n_kv = 700;
                a.max_blocks_per_sm = 4;
                a.mask = mask_kind::causal;
            }),
    };
    for (const attn_case & a : cases) {
        fattn_emu::expect_row(a, run_tile);
    }
}

// The K/V rows of one step of the unit a node takes, from the word of the device it runs on.
int kv_step_of(const nabla_tensor * dst) {
    const nabla_cuda_fattn_tile_cols cols = nabla_cuda_fattn_tile_cols_of(dst);
    return nabla_cuda_fattn_tile_kv_step(nabla_cuda_fattn_tile_config(
        (int) dst->src[0]->ne[0], (int) dst->src[2]->ne[0], cols.ncols1 * cols.ncols2, 610));
}

// Logits 48 apart (late: the row's largest the last key it sees; early: the first; peaked: one key
// above level others). The numerators are stored in half under the running maximum (plus the
// 3 ln 2 offset): a maximum more than 11 below the row's overflows them (65504 is e^11.1), one more
// than 17 above flushes them to zero, so a running maximum that is not the row's shows here where
// logits within +-2 only shift the exponentials.
//
// At D 128 the staged query scale 1/sqrt(128) is no power of two, so each of the 16 equal products
// that carry a key's offset rounds alike in half, to within 2^-11 of its value: the logit errs by
// up to 48 x 2^-11 = 0.023 (random products' errors cancel to ~1e-4), the top keys' weights by as
// much relative, and the output, their mean of values in [-1, 1], by up to about half that.
constexpr float half_products_tol = 1.2e-2f;

// Each row on the emulator, its plan walking the keys as the row says (a step: the unit's K/V rows).
void expect_walk_rows(const std::vector<walk_row> & cases) { fattn_emu::expect_walk_rows(cases, run_tile, kv_step_of); }

// The setups of the rows that the sinks rows extend.
void late_64_one_block(attn_case & a) {
    a.dkq = 64;
    a.rows = 2;
    a.kv_heads = 2;
    a.n_kv = 6 * 64;
    a.spread = spread_kind::late;
    a.max_blocks_per_sm = 1;
}

void late_128_split(attn_case & a) {
    a.rows = 2;
    a.kv_heads = 2;
    a.n_kv = 8 * 64;
    a.spread = spread_kind::late;
    a.max_blocks_per_sm = 2;
    a.tol = half_products_tol;
}

void peaked_64_packed(attn_case & a) {
    a.dkq = 64;
    a.rows = 2;
    a.gqa = 4;
    a.kv_heads = 2;
    a.n_kv = 256;
    a.mask = mask_kind::causal;
    a.spread = spread_kind::peaked;
    a.peak_key = 5 * 32 + 10;
    a.max_blocks_per_sm = 1;
}

void peaked_128_second_block(attn_case & a) {
    a.rows = 2;
    a.kv_heads = 2;
    a.n_kv = 8 * 64;
    a.spread = spread_kind::peaked;
    a.peak_key = 5 * 64 + 17;
    a.max_blocks_per_sm = 2;
}

TEST(CudaEmuFattnTile, WideLogits) {
    const std::vector<walk_row> cases = {
        {row("64 2x1: late, one block over 6 steps", late_64_one_block), walk::one_block},
        {row("64 2x4: late, heads packed (GQA 4), causal, one block over 8 steps",
             [](attn_case & a) {
                 a.dkq = 64;
                 a.rows = 2;
                 a.gqa = 4;
                 a.kv_heads = 2;
                 a.n_kv = 256;
                 a.mask = mask_kind::causal;
                 a.spread = spread_kind::late;
                 a.max_blocks_per_sm = 1;
             }),
         walk::one_block},
        {row("128 2x1: late, split over 2 blocks of 4 steps", late_128_split), walk::split},
        {row("128 4x1: late, 3 query rows, causal, split, keys off the step",
             [](attn_case & a) {
                 a.rows = 3;
                 a.kv_heads = 2;
                 a.n_kv = 300;
                 a.mask = mask_kind::causal;
                 a.spread = spread_kind::late;
                 a.max_blocks_per_sm = 2;
                 a.tol = half_products_tol;
             }),
         walk::split},
        {row("64 2x1: early, one block over 6 steps",
             [](attn_case & a) {
                 a.dkq = 64;
                 a.rows = 2;
                 a.kv_heads = 2;
                 a.n_kv = 6 * 64;
                 a.spread = spread_kind::early;
                 a.max_blocks_per_sm = 1;
             }),
         walk::one_block},
        {row("128 4x1: early, GQA 2 head by head, split",
             [](attn_case & a) {
                 a.rows = 4;
                 a.gqa = 2;
                 a.n_kv = 256;
                 a.spread = spread_kind::early;
                 a.max_blocks_per_sm = 2;
                 a.tol = half_products_tol;
             }),
         walk::split},
        {row("64 2x4: peaked, heads packed (GQA 4), causal, one block", peaked_64_packed), walk::one_block},
        // row 0 sees keys 0, 64, 128, 192 and row 1 keys 51, 115, 179, 243: the peak is row 1's
        // only, so the two columns' maxima lie 48 apart
        {row("128 2x1: peaked, every row its own keys, the peak one row's only, one block",
             [](attn_case & a) {
                 a.rows = 2;
                 a.kv_heads = 2;
                 a.n_kv = 256;
                 a.mask = mask_kind::bounded;
                 a.spread = spread_kind::peaked;
                 a.peak_key = 179;
                 a.max_blocks_per_sm = 1;
             }),
         walk::one_block},
        {row("128 2x1: peaked, the peak in the second block, split", peaked_128_second_block), walk::split},
        // raw logits up to 150 against a cap of 50: the capped ones still span 50 tanh(3) = 49.75
        {row("128 2x1: soft cap 50 over logits 150 apart, late, one block",
             [](attn_case & a) {
                 a.rows = 2;
                 a.kv_heads = 2;
                 a.n_kv = 6 * 64;
                 a.softcap = 50.0f;
                 a.spread = spread_kind::late;
                 a.spread_by = 150.0f;
                 a.max_blocks_per_sm = 1;
             }),
         walk::one_block},
        {row("128 4x1: soft cap 50 over logits 150 apart, early, split",
             [](attn_case & a) {
                 a.rows = 3;
                 a.kv_heads = 2;
                 a.n_kv = 256;
                 a.softcap = 50.0f;
                 a.spread = spread_kind::early;
                 a.spread_by = 150.0f;
                 a.max_blocks_per_sm = 2;
             }),
         walk::split},
    };
    expect_walk_rows(cases);
}

// Sinks far from the row's largest logit. The first split's warps fold their head's sink into
// each column's (maximum, sum) after its keys and rescale the half accumulators by e^(the maximum -
// the new one): a fold that kept the smaller of the two would scale them by e^d for a sink d below
// the block's maximum, past 65504 (e^11.1) for d over 11, so the sinks here lie 28 and more below
// the largest logit of the block that folds them. A sink far above every key leaves the output
// near 0, and a fold that kept the keys' maximum would sum e^d past 88 to infinity in the f32 row
// sum, which the combine turns into NaN where it weights that part by 0 (its keys 120 below the
// other block's peak).
TEST(CudaEmuFattnTile, SinksFarFromTheLargestLogit) {
    const std::vector<walk_row> cases = {
        {row("64 2x1: late, sinks at the lowest keys, one block over 6 steps", with_sinks(late_64_one_block, 0.0f)),
         walk::one_block},
        {row("64 2x4: peaked, heads packed (GQA 4), causal, sinks 30 below the level keys, one block",
             with_sinks(peaked_64_packed, -30.0f)),
         walk::one_block},
        // the first block's last step ends at key 447: its maximum 42 over the level keys
        {row("128 2x1: late, sinks at the lowest keys, split over 2 blocks of 4 steps",
             with_sinks(late_128_split, 0.0f)),
         walk::split},
        {row("128 2x1: peaked, the peak in the second block, sinks 30 below the level keys, split",
             with_sinks(peaked_128_second_block, -30.0f)),
         walk::split},
        {row("128 2x1: peaked by 120 in the second block, sinks 100 above the peak, split",
             with_sinks(
                 [](attn_case & a) {
                     peaked_128_second_block(a);
                     a.spread_by = 120.0f;
                 },
                 220.0f)),
         walk::split},
    };
    expect_walk_rows(cases);
}

}   // namespace
