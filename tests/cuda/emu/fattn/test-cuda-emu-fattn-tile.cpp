// The tile flash-attention kernels on the emulator against the CPU backend's FLASH_ATTN_EXT. No
// listed architecture compiles the family (the selection gives it devices without Turing tensor
// cores only), so these runs are its only execution: the selection must name it for a device of
// compute capability 6.1 built for 6.1, and the tiling of the node (query columns, packed heads)
// picks the emulated unit. The units are compiled as for that device (6.1), so the kernels are
// built from, and launched with, the configuration of devices below 7.5.
#include "fattn-emu-run.h"
#include "fattn/cuda-fattn-tile-shape.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using fattn_emu::attn_case;
using fattn_emu::mask_kind;
using fattn_emu::row;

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

}   // namespace
