// The tensor-core flash-attention kernels of the wide head pairs on the emulator against the CPU
// backend's FLASH_ATTN_EXT: 192/128 over 8 packed heads, 320/256 over 32, 512/512 over 2 (a
// two-stage pair of packed heads) and 576/512 over 4 with V read from K's rows; each node sent by
// the backend's selection and shape picker to the shape the row names.
#include "fattn-emu-run.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using fattn_emu::attn_case;
using fattn_emu::mask_kind;
using fattn_emu::row;

void expect_wide(const attn_case & a, nabla_cuda_fattn_mma_shape want) {
    const nabla_cuda_fattn_mma_shape s = fattn_emu::picked_shape(a);
    EXPECT_TRUE(s.dkq == want.dkq && s.dv == want.dv && s.ncols1 == want.ncols1 && s.ncols2 == want.ncols2)
        << a.name << ": picked " << s.dkq << "/" << s.dv << " " << s.ncols1 << "x" << s.ncols2;
    // one schedule: these blocks are large, and the narrow shapes run every schedule
    fattn_emu::expect_row(a, fattn_emu::run_picked, nullptr, {{nabla_emu::order::shuffled, 0x5eed}});
}

TEST(CudaEmuFattnMmaWide, Pair192x128) {
    // (packing needs a key count of a multiple of 256)
    expect_wide(row("192/128, 8 heads packed",
                    [](attn_case & a) {
                        a.dkq = 192;
                        a.dv = 128;
                        a.gqa = 8;
                        a.n_kv = 256;
                        a.mask = mask_kind::causal;
                    }),
                {192, 128, 1, 8});
}

TEST(CudaEmuFattnMmaWide, Pair320x256) {
    expect_wide(row("320/256, 32 heads packed",
                    [](attn_case & a) {
                        a.dkq = 320;
                        a.dv = 256;
                        a.gqa = 32;
                        a.n_kv = 256;
                        a.mask = mask_kind::padded;
                    }),
                {320, 256, 1, 32});
}

TEST(CudaEmuFattnMmaWide, Pair512x512) {
    expect_wide(row("512/512, 2 heads packed, sinks",
                    [](attn_case & a) {
                        a.dkq = 512;
                        a.gqa = 2;
                        a.rows = 3;
                        a.n_kv = 256;
                        a.sinks = true;
                        a.mask = mask_kind::causal;
                    }),
                {512, 512, 4, 2});
}

TEST(CudaEmuFattnMmaWide, Pair576x512) {
    expect_wide(row("576/512, V from K's rows, 4 heads packed",
                    [](attn_case & a) {
                        a.dkq = 576;
                        a.dv = 512;
                        a.v_view_of_k = true;
                        a.gqa = 4;
                        a.rows = 2;
                        a.n_kv = 256;
                        a.mask = mask_kind::full_row;
                    }),
                {576, 512, 2, 4});
}

}   // namespace
