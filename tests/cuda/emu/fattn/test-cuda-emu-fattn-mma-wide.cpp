// The tensor-core flash-attention kernels of the wide head pairs on the emulator against the CPU
// backend's FLASH_ATTN_EXT: 192/128 over 8 packed heads, 320/256 over 32, 512/512 over 2 (a
// two-stage pair of packed heads) and 576/512 over 4 with V read from K's rows; each node sent by
// the backend's selection and shape picker to the shape the row names. Then each pair at logits
// as real models' attention has them, 48 apart within a row: the largest last and one key alone
// above the rest (under a binding soft cap for 512/512), and 512/512 with sinks far below them.
#include "fattn-emu-run.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using fattn_emu::attn_case;
using fattn_emu::mask_kind;
using fattn_emu::row;
using fattn_emu::spread_kind;

void expect_wide(const attn_case & a, nabla_cuda_fattn_mma_shape want,
                 const std::function<void(const nabla_cuda_fattn_plan &)> & check = nullptr) {
    const nabla_cuda_fattn_mma_shape s = fattn_emu::picked_shape(a);
    EXPECT_TRUE(s.dkq == want.dkq && s.dv == want.dv && s.ncols1 == want.ncols1 && s.ncols2 == want.ncols2)
        << a.name << ": picked " << s.dkq << "/" << s.dv << " " << s.ncols1 << "x" << s.ncols2;
    // one schedule: these blocks are large, and the narrow shapes run every schedule
    fattn_emu::expect_row(a, fattn_emu::run_picked, check, {{nabla_emu::order::shuffled, 0x5eed}});
}

// The pairs' nodes; the name seeds a node's data.
attn_case pair_192(const char * name) {
    // (packing needs a key count of a multiple of 256)
    return row(name, [](attn_case & a) {
        a.dkq = 192;
        a.dv = 128;
        a.gqa = 8;
        a.n_kv = 256;
        a.mask = mask_kind::causal;
    });
}

attn_case pair_320(const char * name) {
    return row(name, [](attn_case & a) {
        a.dkq = 320;
        a.dv = 256;
        a.gqa = 32;
        a.n_kv = 256;
        a.mask = mask_kind::padded;
    });
}

attn_case pair_512(const char * name) {
    return row(name, [](attn_case & a) {
        a.dkq = 512;
        a.gqa = 2;
        a.rows = 3;
        a.n_kv = 256;
        a.sinks = true;
        a.mask = mask_kind::causal;
    });
}

attn_case pair_576(const char * name) {
    return row(name, [](attn_case & a) {
        a.dkq = 576;
        a.dv = 512;
        a.v_view_of_k = true;
        a.gqa = 4;
        a.rows = 2;
        a.n_kv = 256;
        a.mask = mask_kind::full_row;
    });
}

TEST(CudaEmuFattnMmaWide, Pair192x128) { expect_wide(pair_192("192/128, 8 heads packed"), {192, 128, 1, 8}); }

TEST(CudaEmuFattnMmaWide, Pair320x256) { expect_wide(pair_320("320/256, 32 heads packed"), {320, 256, 1, 32}); }

TEST(CudaEmuFattnMmaWide, Pair512x512) { expect_wide(pair_512("512/512, 2 heads packed, sinks"), {512, 512, 4, 2}); }

TEST(CudaEmuFattnMmaWide, Pair576x512) {
    expect_wide(pair_576("576/512, V from K's rows, 4 heads packed"), {576, 512, 2, 4});
}

// Peaked logits: a running maximum that misses the row's largest logit by more than about 11
// overflows the half probabilities and accumulators. The rows' nodes as above over two K/V heads,
// their logits 48 apart: rising to the last key each row sees, or one key alone above the level
// rest. One resident block a multiprocessor: each of the two blocks walks a whole tile, so the
// maximum rises between its key steps.
struct wide_row {
    attn_case a;
    nabla_cuda_fattn_mma_shape shape;
};

// A pair's node as a spread row over two K/V heads, one resident block a multiprocessor.
attn_case spread_of(attn_case a, spread_kind kind) {
    a.spread = kind;
    a.kv_heads = 2;
    a.max_blocks_per_sm = 1;
    return a;
}

TEST(CudaEmuFattnMmaWide, PeakedLogits) {
    // causal in place of the pair's row that sees no key, so that every row has a largest logit
    const auto p576 = [](const char * name) {
        attn_case a = pair_576(name);
        a.mask = mask_kind::causal;
        return a;
    };
    // scores 150 apart capped at 50: the capped logits 49.5 apart
    attn_case capped = spread_of(pair_512("512/512, one key above the rest, soft cap 50"), spread_kind::peaked);
    capped.softcap = 50.0f;
    capped.spread_by = 150.0f;
    const std::vector<wide_row> rows = {
        {spread_of(pair_192("192/128, largest logit last"), spread_kind::late), {192, 128, 1, 8}},
        {spread_of(pair_192("192/128, one key above the rest"), spread_kind::peaked), {192, 128, 1, 8}},
        {spread_of(pair_320("320/256, largest logit last"), spread_kind::late), {320, 256, 1, 32}},
        {spread_of(pair_320("320/256, one key above the rest"), spread_kind::peaked), {320, 256, 1, 32}},
        {spread_of(pair_512("512/512, largest logit last"), spread_kind::late), {512, 512, 4, 2}},
        {capped, {512, 512, 4, 2}},
        {spread_of(p576("576/512, largest logit last"), spread_kind::late), {576, 512, 2, 4}},
        {spread_of(p576("576/512, one key above the rest"), spread_kind::peaked), {576, 512, 2, 4}},
    };
    for (const wide_row & r : rows) {
        expect_wide(r.a, r.shape,
                    [&](const nabla_cuda_fattn_plan & p) { fattn_emu::expect_tile_a_block(p, r.a.name); });
    }
}

// A sink far below the largest logit. The warps of the first key part fold each column's sink
// into its (maximum, sum) and rescale the half accumulators by e^(the maximum - the new one): a
// fold that kept the smaller of the two would overflow them for a sink over 11 below the maximum
// those warps hold, the level keys' where another part holds the peak; here 30 below them.
TEST(CudaEmuFattnMmaWide, SinksFarBelowTheLargestLogit) {
    attn_case a =
        spread_of(pair_512("512/512, one key above the rest, sinks 30 below the level keys"), spread_kind::peaked);
    a.sink_level = -30.0f;
    expect_wide(a, {512, 512, 4, 2},
                [&](const nabla_cuda_fattn_plan & p) { fattn_emu::expect_tile_a_block(p, a.name); });
}

}   // namespace
