// The quantized tile units of iq1_s, iq1_xs, iq1_xxs and iq1_xxxs without a GPU: the front reaches
// their entries; the width dispatch refuses a gate before it reads the width and names one
// launcher per (width, variant); shared memory and stream-k plans on worked devices; each
// instance's own shared-memory flags; the device grids against the host grids (the generated
// table, telling rows included); the one loader of the four formats on seeded blocks against the
// CPU dequantizers (within the f16 rounding of the scale pair, exact with power-of-two d) and
// iq1_s's sub-block word; the dot step (exact sums per 32 values, then the pair product) over
// layout-1 activations of the host quantizer against double-precision sums; the link-time tables
// (every width the front can choose has a launcher and a body) and the kernels by name in the
// library; and the PTX of the four bounds-checked instance files for the two portable targets.
#include "mmq-test-kernels.h"
#include "mmq-test-records.h"
#include "cuda-test-ptx.h"
#include "cuda-test-support.h"
#include "mmq/cuda-mmq-config.h"
#include "mmq/cuda-mmq-entry.h"
#include "mmq/cuda-mmq-front.h"
#include "mmq/cuda-mmq-iq1.h"
#include "mmq/cuda-mmq-plan.h"
#include "mmq/cuda-mmq-tile.h"

#include "base/nabla-impl.h"
#include "base/nabla-quant-blocks.h"
#include "ops/convert/cuda-quant-tables.h"
#include "ops/convert/cuda-quantize-threads.h"
#include "quant/nabla-quants.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using tarn_test::assert_text;
using tarn_test::mmq_device;
using tarn_test::mmq_plain_args;

const int all_archs[] = {750, 800, 860, 890, 900, 1000, 1200};
const nabla_cuda_arch_list seven = {all_archs, 7};

const nabla_type iq1_types[] = {NABLA_TYPE_IQ1_S, NABLA_TYPE_IQ1_XS, NABLA_TYPE_IQ1_XXS, NABLA_TYPE_IQ1_XXXS};

bool same(dim3 a, dim3 b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

nabla_cuda_mmq_launch_plan plan(nabla_type t, const mmq_launch_args & a, int J, int cc = 890, int nsm = 80) {
    return nabla_cuda_mmq_plan_launch(t, QK_K, J, nabla_cuda_mmq_use_fallback(a.nrows_x), a, mmq_device(cc, nsm),
                                      seven);
}

// ---------------------------------------------------------------------------------------------
// selection
// ---------------------------------------------------------------------------------------------

TEST(CudaMmqIq1, FrontReachesTheFourEntries) {
    EXPECT_EQ(nabla_cuda_mmq_entry_of(NABLA_TYPE_IQ1_S, NABLA_PREC_Q8), &mmq_type_entry<NABLA_TYPE_IQ1_S>);
    EXPECT_EQ(nabla_cuda_mmq_entry_of(NABLA_TYPE_IQ1_XS, NABLA_PREC_Q8), &mmq_type_entry<NABLA_TYPE_IQ1_XS>);
    EXPECT_EQ(nabla_cuda_mmq_entry_of(NABLA_TYPE_IQ1_XXS, NABLA_PREC_Q8), &mmq_type_entry<NABLA_TYPE_IQ1_XXS>);
    EXPECT_EQ(nabla_cuda_mmq_entry_of(NABLA_TYPE_IQ1_XXXS, NABLA_PREC_Q8), &mmq_type_entry<NABLA_TYPE_IQ1_XXXS>);
    for (nabla_type t : iq1_types) {
        SCOPED_TRACE(nabla_type_name(t));
        // (d, d * code sum) pairs: the offset term needs the activation sums
        EXPECT_EQ(nabla_cuda_mmq_q8_1_layout(t), MMQ_Q8_1_DS_LAYOUT_DS4);
        EXPECT_EQ(nabla_cuda_mmq_resolve_prec_with(t, NABLA_PREC_Q4, 1200, NABLA_PREC_UNDEFINED, seven), NABLA_PREC_Q8);
        EXPECT_FALSE(nabla_cuda_mmq_fuses_gate(t));
        EXPECT_TRUE(nabla_cuda_should_use_mmq_on(t, 890, 16, 0, 99 * 1024));
        EXPECT_TRUE(nabla_cuda_should_use_mmq_on(t, 890, 512, 8, 99 * 1024));
        // the type switch hands the record to the entry, whose width dispatch reports the width
        mmq_launch_args a = mmq_plain_args(t, 4096, 256, 1, 12);
        nabla_backend_cuda_context ctx(0);
        const auto res =
            tarn_test::run_expect_abort([&] { nabla_cuda_mmq_type_switch(ctx, a, nullptr, NABLA_PREC_Q8); });
        EXPECT_NE(res.err.find("J_best=12\n"), std::string::npos) << res.err;
        EXPECT_TRUE(tarn_test::is_fatal_report(res.err, "fatal error")) << res.err;
    }
}

// The launcher a record reaches through the whole selection, or the fatal report of the dispatch.
template <int type> void expect_selection() {
    const nabla_type t = (nabla_type) type;
    SCOPED_TRACE(nabla_type_name(t));
    const std::string gate_refused = assert_text("!args.fusion.gate");
    struct row {
        const char * name;
        int64_t nrows;
        bool gate;
        int J;
        nabla_cuda_mmq_launch_fn want;   // null: fatal with `fatal` (and "J_best=" printed when `width`)
        const char * fatal = nullptr;
        bool width = false;
    };
    const row rows[] = {
        {"128 rows, J 8", 128, false, 8, &launch_mul_mat_q<type, 8, false>},
        {"4096 rows, J 8", 4096, false, 8, &launch_mul_mat_q<type, 8, false>},
        {"4095 rows, J 8", 4095, false, 8, &launch_mul_mat_q<type, 8, true>},
        {"4096 rows, J 128", 4096, false, 128, &launch_mul_mat_q<type, 128, false>},
        {"4097 rows, J 128", 4097, false, 128, &launch_mul_mat_q<type, 128, true>},
        {"64 rows, J 72", 64, false, 72, &launch_mul_mat_q<type, 72, true>},
        {"192 rows, J 56", 192, false, 56, &launch_mul_mat_q<type, 56, true>},
        {"1 row, J 16", 1, false, 16, &launch_mul_mat_q<type, 16, true>},
        {"gate, 4096 rows, J 8", 4096, true, 8, nullptr, gate_refused.c_str(), false},
        {"gate, 4095 rows, J 64", 4095, true, 64, nullptr, gate_refused.c_str(), false},
        {"gate, J 12", 4096, true, 12, nullptr, gate_refused.c_str(), false},
        {"gate, J 136", 4096, true, 136, nullptr, gate_refused.c_str(), false},
        {"J 0", 4096, false, 0, nullptr, "fatal error", true},
        {"J 4", 4096, false, 4, nullptr, "fatal error", true},
        {"J 12", 4095, false, 12, nullptr, "fatal error", true},
        {"J 136", 4096, false, 136, nullptr, "fatal error", true},
        {"J -8", 4096, false, -8, nullptr, "fatal error", true},
    };
    int gate = 0;
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        mmq_launch_args a = mmq_plain_args(t, r.nrows, 256, 1, r.J);
        a.fusion.gate = r.gate ? &gate : nullptr;
        if (r.want != nullptr) {
            EXPECT_EQ(nabla_cuda_mmq_launcher_of(nabla_cuda_mmq_select(t, NABLA_PREC_Q8, a)), r.want);
            continue;
        }
        // through the entry itself: it reads nothing of the context before the checks
        nabla_backend_cuda_context * ctx = nullptr;
        const auto res = tarn_test::run_expect_abort([&] { mmq_type_entry<type>(*ctx, a, nullptr); });
        EXPECT_TRUE(res.aborted);
        EXPECT_TRUE(tarn_test::is_fatal_report(res.err, r.fatal)) << res.err;
        EXPECT_EQ(res.err.find("J_best=" + std::to_string(r.J) + "\n") != std::string::npos, r.width) << res.err;
    }
    // Equal rows and width reach two launchers by variant, and each type its own.
    EXPECT_NE(nabla_cuda_mmq_launcher(t, 64, false), nabla_cuda_mmq_launcher(t, 64, true));
    EXPECT_NE(nabla_cuda_mmq_launcher(t, 64, false), nabla_cuda_mmq_launcher(NABLA_TYPE_IQ2_XXS, 64, false));
    for (nabla_type o : iq1_types) {
        if (o != t) {
            EXPECT_NE(nabla_cuda_mmq_launcher(t, 32, false), nabla_cuda_mmq_launcher(o, 32, false));
        }
    }
}

TEST(CudaMmqIq1, SelectionByRowsWidthAndGate) {
    expect_selection<NABLA_TYPE_IQ1_S>();
    expect_selection<NABLA_TYPE_IQ1_XS>();
    expect_selection<NABLA_TYPE_IQ1_XXS>();
    expect_selection<NABLA_TYPE_IQ1_XXXS>();
}

// ---------------------------------------------------------------------------------------------
// shared memory and plans
// ---------------------------------------------------------------------------------------------

TEST(CudaMmqIq1, SharedMemoryOfTheWeightTiles) {
    struct row {
        const char * name;
        int J;
        bool fallback;
        int cc;
        size_t bytes;
    };
    const row rows[] = {
        {"J 8 at 890", 8, false, 890, 40992},
        {"J 64 at 890", 64, false, 890, 48384},
        {"J 128 at 890", 128, false, 890, 57856},
        {"J 128 checked at 1200", 128, true, 1200, 57856},
        {"J 8 below 750", 8, false, 740, 20832},
        {"J 32 checked at 750", 32, true, 750, 128 + 38912 + 5120},
        {"J 48 below 750", 48, false, 610, 192 + 18752 + 7168},
    };
    for (nabla_type t : iq1_types) {
        for (const row & r : rows) {
            SCOPED_TRACE(std::string(nabla_type_name(t)) + ": " + r.name);
            const nabla_cuda_mmq_config c = mmq_get_config_in(t, r.J, r.fallback, r.cc, NABLA_PREC_Q8, seven);
            ASSERT_EQ(c.type, t);
            EXPECT_EQ(mmq_get_nbytes_shared_in(c, r.cc, seven), r.bytes);
            if (r.cc >= 750) {
                // the kernels' row pitch is the configuration's
                EXPECT_EQ(mmq_x_layout_row_words(c.x_layout), MMQ_ROW_WORDS);
                EXPECT_EQ(c.mmq_y, MMQ_TILE_ROWS);
                EXPECT_EQ(c.k_tile, MMQ_KSTEP);
                EXPECT_EQ(c.nthreads, 256);
                EXPECT_TRUE(c.stream_k);
            } else {
                EXPECT_EQ(c.mmq_y, 64);
                EXPECT_FALSE(c.stream_k);
            }
        }
    }
}

TEST(CudaMmqIq1, StreamKPlans) {
    struct row {
        const char * name;
        int64_t nrows_x, ncols_x;
        int J, nsm;
        int64_t ntiles;
        int nblocks;
        bool fixup;
    };
    const row rows[] = {
        {"100 tiles on 82 SMs", 100 * 128, 4096, 64, 82, 100, 82, true},
        {"164 tiles on 82 SMs", 164 * 128, 4096, 64, 82, 164, 164, false},
        {"80 tiles on 82 SMs", 80 * 128, 4096, 32, 82, 80, 80, false},
        {"2 tiles of 3 k-steps on 82 SMs", 256, 768, 8, 82, 2, 6, true},
        {"4 tiles of one k-step", 512, 256, 8, 82, 4, 4, false},
        {"4096 x 4096 on 80 SMs", 4096, 4096, 64, 80, 32, 80, true},
        {"20480 rows on 80 SMs", 20480, 4096, 64, 80, 160, 160, false},
        {"nsm + 1 tiles", 81 * 128, 4096, 64, 80, 81, 80, true},
    };
    for (nabla_type t : iq1_types) {
        for (const row & r : rows) {
            SCOPED_TRACE(std::string(nabla_type_name(t)) + ": " + r.name);
            const mmq_launch_args a = mmq_plain_args(t, r.nrows_x, r.ncols_x, 1, r.J);
            const nabla_cuda_mmq_launch_plan p = plan(t, a, r.J, 890, r.nsm);
            EXPECT_TRUE(p.stream_k);
            EXPECT_EQ(p.blocks_per_ne00_fd.z, (uint32_t) (r.ncols_x / 256));
            EXPECT_EQ(p.ntiles_dst, r.ntiles);
            EXPECT_EQ(p.nblocks, r.nblocks);
            EXPECT_EQ(p.fixup, r.fixup);
            // no split, no pool buffer: the launcher allocates only for a fix-up
            EXPECT_EQ(p.fixup_floats, r.fixup ? (size_t) r.nblocks * r.J * 128 : 0u);
            EXPECT_TRUE(same(p.grid, dim3(r.nblocks, 1, 1)));
            EXPECT_TRUE(same(p.block, dim3(32, 8, 1)));
            if (r.fixup) {
                EXPECT_TRUE(same(p.fixup_grid, dim3(r.nblocks, 4, 1)));
                EXPECT_TRUE(same(p.fixup_block, dim3(32, 4, 1)));
            }
        }
        // 4096 values per row: 16 blocks; 4096 x 4096 at J 64 on 80 SMs: a 2,621,440-byte scratch
        const nabla_cuda_mmq_launch_plan p = plan(t, mmq_plain_args(t, 4096, 4096, 1, 64), 64, 890, 80);
        EXPECT_EQ(p.blocks_per_ne00_fd.z, 16u);
        EXPECT_EQ(p.fixup_floats * sizeof(float), 2621440u);
        // below 7.5: one tile per block, no pool
        const nabla_cuda_mmq_launch_plan old = plan(t, mmq_plain_args(t, 4096, 4096, 3, 32), 32, 740, 80);
        EXPECT_FALSE(old.stream_k);
        EXPECT_TRUE(same(old.grid, dim3(3, 64, 1)));
    }
    // The four types and iq2_xxs share their configurations: one shape, one plan.
    for (int J : {8, 16, 32, 64, 128}) {
        for (int64_t nrows : {4096, 4000, 12800}) {
            SCOPED_TRACE("J " + std::to_string(J) + " rows " + std::to_string(nrows));
            mmq_launch_args a = mmq_plain_args(NABLA_TYPE_IQ2_XXS, nrows, 4096, 3, J);
            const nabla_cuda_mmq_launch_plan q = plan(NABLA_TYPE_IQ2_XXS, a, J);
            for (nabla_type t : iq1_types) {
                a.type_x = t;
                const nabla_cuda_mmq_launch_plan p = plan(t, a, J);
                EXPECT_EQ(p.nbytes_shared, q.nbytes_shared);
                EXPECT_EQ(p.stream_k, q.stream_k);
                EXPECT_EQ(p.ntiles_dst, q.ntiles_dst);
                EXPECT_EQ(p.nblocks, q.nblocks);
                EXPECT_EQ(p.fixup, q.fixup);
                EXPECT_EQ(p.fixup_floats, q.fixup_floats);
                EXPECT_TRUE(same(p.grid, q.grid) && same(p.block, q.block));
                EXPECT_TRUE(same(p.fixup_grid, q.fixup_grid) && same(p.fixup_block, q.fixup_block));
            }
        }
    }
}

// Each instance owns its flags: the first iq1_xs product of J 32 over whole tiles raises its kernel
// once per device; iq2_xxs's launcher of the same width and variant, and every other, keep theirs.
TEST(CudaMmqIq1, SharedMemoryFlagsBelongToOneInstance) {
    nabla_cuda_mmq_raise_flags & mine = mmq_raise_flags<NABLA_TYPE_IQ1_XS, 32, false>();
    std::vector<nabla_cuda_mmq_raise_flags *> others = {
        &mmq_raise_flags<NABLA_TYPE_IQ2_XXS, 32, false>(),  &mmq_raise_flags<NABLA_TYPE_IQ1_XS, 32, true>(),
        &mmq_raise_flags<NABLA_TYPE_IQ1_XS, 24, false>(),   &mmq_raise_flags<NABLA_TYPE_IQ1_XXS, 32, false>(),
        &mmq_raise_flags<NABLA_TYPE_IQ1_XXXS, 32, false>(), &mmq_raise_flags<NABLA_TYPE_IQ1_S, 32, false>(),
    };
    for (nabla_cuda_mmq_raise_flags * o : others) {
        EXPECT_NE(o, &mine);
    }
    int calls = 0;
    const auto set = [&] {
        ++calls;
        return cudaSuccess;
    };
    nabla_cuda_mmq_raise_once(mine, 0, set);
    nabla_cuda_mmq_raise_once(mine, 0, set);
    EXPECT_EQ(calls, 1);
    nabla_cuda_mmq_raise_once(mine, 1, set);
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(mine[0] && mine[1] && !mine[2]);
    for (nabla_cuda_mmq_raise_flags * o : others) {
        for (int d = 0; d < NABLA_CUDA_MAX_DEVICES; ++d) {
            EXPECT_FALSE((*o)[d]) << d;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// grids
// ---------------------------------------------------------------------------------------------

struct grid_pair {
    const char * name;
    const uint32_t * device;
    const uint64_t * host;
    int n;
};

const grid_pair grids[] = {
    {"iq1_s", nabla_cuda_iq1s_grid, iq1s_grid, 2048},
    {"iq1_xs", nabla_cuda_iq1_xs_grid, iq1_xs_grid, 1024},
    {"iq1_xxs", nabla_cuda_iq1_xxs_grid, iq1_xxs_grid, 512},
    {"iq1_xxxs", nabla_cuda_iq1_xxxs_grid, iq1_xxxs_grid, 256},
};

// Entry i of each device grid is entry i of the host grid: value e + 1 in the nibble at bit
// 8 (e mod 4) + 4 (e div 4), the top two bits of every nibble clear, every entry distinct.
TEST(CudaMmqIq1, DeviceGridsPackTheHostGrids) {
    for (const grid_pair & g : grids) {
        SCOPED_TRACE(g.name);
        std::set<uint32_t> seen;
        for (int i = 0; i < g.n; ++i) {
            const uint32_t w = g.device[i];
            ASSERT_EQ(w & 0xCCCCCCCCu, 0u) << i;
            for (int e = 0; e < 8; ++e) {
                const int v = (int) ((w >> (8 * (e % 4) + 4 * (e / 4))) & 15u) - 1;
                ASSERT_EQ(v, (int8_t) nabla_grid_byte(g.host[i], e)) << "entry " << i << " value " << e;
            }
            seen.insert(w);
        }
        EXPECT_EQ(seen.size(), (size_t) g.n);
    }
    // The grid stored models depend on: rows 1024 and 2046 are these points, whatever a listing
    // elsewhere says.
    struct row {
        int n;
        uint32_t word;
    };
    const row telling[] = {{0, 0x00000000}, {1, 0x00000002},    {2, 0x00000101},    {3, 0x00000200},
                           {5, 0x00010001}, {1024, 0x11110011}, {2046, 0x21212121}, {2047, 0x22222222}};
    for (const row & r : telling) {
        EXPECT_EQ(nabla_cuda_iq1s_grid[r.n], r.word) << "row " << r.n;
    }
}

// ---------------------------------------------------------------------------------------------
// the loader on the host
// ---------------------------------------------------------------------------------------------

// Value j (0..31) of sub-block b from the words the loader writes for it: word j / 4 of the
// sub-block is the lo word of k = j / 4 (j < 16) or the hi word of k = j / 4 - 4.
template <int type> int stored_value(const uint8_t * blk, int b, int j) {
    uint32_t lo, hi;
    mmq_type_traits<type>::unpack(blk, b, (j / 4) % 4, lo, hi);
    return (int) (((j < 16 ? lo : hi) >> (8 * (j % 4))) & 0xFFu);
}

// iq1_s's sub-block word on one block (d 1, index bytes of sub-block 0 set to qs, its word u): the
// indices of groups 0..3, the words the loader makes of them, the pair, and the block's decode.
TEST(CudaMmqIq1, Iq1sSubBlockWord) {
    struct row {
        const char * name;
        uint16_t u;
        uint8_t qs;   // the four index bytes of sub-block 0
        uint32_t index[4];
        float m, offset;
    };
    const row rows[] = {
        {"all clear", 0x0000, 0, {0, 0, 0, 0}, 1.0f, -0.875f},
        {"0x0007 moves group 0 only", 0x0007, 0, {0x700, 0, 0, 0}, 1.0f, -0.875f},
        {"0x0E00 moves group 3 only", 0x0E00, 0, {0, 0, 0, 0x700}, 1.0f, -0.875f},
        {"0x0038 moves group 1 only", 0x0038, 0, {0, 0x700, 0, 0}, 1.0f, -0.875f},
        {"index 2047 everywhere", 0x0FFF, 255, {2047, 2047, 2047, 2047}, 1.0f, -0.875f},
        {"s 7: factor 15", 0x7000, 0, {0, 0, 0, 0}, 15.0f, -0.875f},
        {"s 3: factor 7", 0x3000, 0, {0, 0, 0, 0}, 7.0f, -0.875f},
        {"bit 15: negative shift", 0x8000, 0, {0, 0, 0, 0}, 1.0f, -1.125f},
        {"s 7 and bit 15", 0xF123, 9, {0x309, 0x409, 0x409, 0x009}, 15.0f, -1.125f},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        block_iq1_s x;
        std::memset(&x, 0, sizeof x);
        x.d = nabla_fp32_to_fp16(1.0f);
        std::memset(x.qs, r.qs, 4);
        x.qh[0] = r.u;
        const uint8_t * blk = (const uint8_t *) &x;
        for (int g = 0; g < 4; ++g) {
            EXPECT_EQ(mmq_iq1_index<NABLA_TYPE_IQ1_S>(blk, 0, g), r.index[g]) << "group " << g;
        }
        for (int k = 0; k < 4; ++k) {
            uint32_t lo, hi;
            mmq_type_traits<NABLA_TYPE_IQ1_S>::unpack(blk, 0, k, lo, hi);
            const int shift = 4 * (k % 2);
            EXPECT_EQ(lo, (nabla_cuda_iq1s_grid[r.index[k / 2]] >> shift) & 0x0F0F0F0Fu) << k;
            EXPECT_EQ(hi, (nabla_cuda_iq1s_grid[r.index[2 + k / 2]] >> shift) & 0x0F0F0F0Fu) << k;
            if (r.index[k / 2] == 0) {
                EXPECT_EQ(lo, 0u);   // grid row 0: eight -1
            }
            if (r.index[k / 2] == 2047) {
                EXPECT_EQ(lo, 0x02020202u);   // the last row: eight +1
            }
        }
        const uint32_t w = mmq_type_traits<NABLA_TYPE_IQ1_S>::scale_word(blk, 0);
        EXPECT_EQ(mmq_half_lo(w), r.m);
        EXPECT_EQ(mmq_half_hi(w), r.offset * r.m);
        // with d 1 every stored value and pair decodes exactly to the CPU weight: a grid value 0
        // (stored 1) is worth +m/8 with bit 15 clear and -m/8 with it set
        float deq[QK_K];
        nabla_dequantize_row_iq1_s(&x, deq, QK_K);
        for (int b = 0; b < 8; ++b) {
            const uint32_t wb = mmq_type_traits<NABLA_TYPE_IQ1_S>::scale_word(blk, b);
            for (int j = 0; j < 32; ++j) {
                const float got = (float) stored_value<NABLA_TYPE_IQ1_S>(blk, b, j) * mmq_half_lo(wb) + mmq_half_hi(wb);
                ASSERT_EQ(got, deq[32 * b + j]) << "sub-block " << b << " value " << j;
            }
        }
        // the other sub-blocks' words are clear: factor 1, positive shift, index bytes 0
        const uint32_t w1 = mmq_type_traits<NABLA_TYPE_IQ1_S>::scale_word(blk, 1);
        EXPECT_EQ(mmq_half_lo(w1), 1.0f);
        EXPECT_EQ(mmq_half_hi(w1), -0.875f);
    }
}

// A finite normal f16 of magnitude 2^-10 .. 2^3, either sign; a power of two when pow2.
nabla_fp16_t seeded_d(std::mt19937 & rng, bool pow2) {
    std::uniform_int_distribution<int> e(5, 18), m(0, 1023), sg(0, 1);
    return (nabla_fp16_t) ((sg(rng) << 15) | (e(rng) << 10) | (pow2 ? 0 : m(rng)));
}

// Seeded blocks: random bytes, then per sub-block the scale code (s and the shift's sign) sweeping
// all 16 values, and block 0's group 0 at the format's top index (2047, 1023, 511, 255).
template <int type> std::vector<uint8_t> seeded_blocks(int nblocks, uint32_t seed, bool pow2) {
    constexpr int bytes = mmq_iq1_format<type>::block_bytes;
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<uint8_t> data(bytes * nblocks);
    for (uint8_t & b : data) {
        b = (uint8_t) byte(rng);
    }
    for (int n = 0; n < nblocks; ++n) {
        uint8_t * blk = data.data() + bytes * n;
        const nabla_fp16_t d = seeded_d(rng, pow2);
        std::memcpy(blk, &d, 2);
        for (int b = 0; b < 8; ++b) {
            const uint32_t code = (uint32_t) (8 * n + b + n / 2) % 16;
            if constexpr (type == NABLA_TYPE_IQ1_S) {
                block_iq1_s * x = (block_iq1_s *) blk;
                x->qh[b] = (uint16_t) ((x->qh[b] & 0x0FFF) | code << 12);
            } else if constexpr (type == NABLA_TYPE_IQ1_XXS) {
                block_iq1_xxs * x = (block_iq1_xxs *) blk;
                x->qh[b] = (uint8_t) ((x->qh[b] & 0x0F) | code << 4);
            } else {
                uint8_t * scales =
                    type == NABLA_TYPE_IQ1_XS ? ((block_iq1_xs *) blk)->scales : ((block_iq1_xxxs *) blk)->scales;
                scales[b / 2] = (uint8_t) ((scales[b / 2] & (b % 2 ? 0x0F : 0xF0)) | code << (4 * (b % 2)));
            }
        }
        if (n == 0) {
            blk[2] = 255;
            if constexpr (type == NABLA_TYPE_IQ1_S) {
                ((block_iq1_s *) blk)->qh[0] |= 7;
            } else if constexpr (type == NABLA_TYPE_IQ1_XS) {
                ((block_iq1_xs *) blk)->qh[0] |= 3;
            } else if constexpr (type == NABLA_TYPE_IQ1_XXS) {
                ((block_iq1_xxs *) blk)->qh[0] |= 1;
            }
        }
    }
    return data;
}

void dequantize(nabla_type t, const void * x, float * y, int64_t k) {
    switch (t) {
        case NABLA_TYPE_IQ1_S: nabla_dequantize_row_iq1_s(x, y, k); break;
        case NABLA_TYPE_IQ1_XS: nabla_dequantize_row_iq1_xs(x, y, k); break;
        case NABLA_TYPE_IQ1_XXS: nabla_dequantize_row_iq1_xxs(x, y, k); break;
        default: nabla_dequantize_row_iq1_xxxs(x, y, k); break;
    }
}

// Stored value times the pair's first half plus its second half is the CPU weight, within the
// f16 rounding of the two halves (d (2s + 1) and offset d (2s + 1)); exactly with power-of-two d.
template <int type> void expect_loader_matches_dequantizer(bool pow2) {
    const nabla_type t = (nabla_type) type;
    SCOPED_TRACE(std::string(nabla_type_name(t)) + (pow2 ? ", power-of-two d" : ", any d"));
    using traits = mmq_type_traits<type>;
    ASSERT_EQ(traits::block_bytes, (int) nabla_type_size(t));
    ASSERT_EQ(traits::qk, QK_K);
    const int nblocks = 64;
    const std::vector<uint8_t> data = seeded_blocks<type>(nblocks, 31 + type + pow2, pow2);
    std::vector<float> deq(QK_K * nblocks);
    dequantize(t, data.data(), deq.data(), (int64_t) deq.size());
    std::set<uint32_t> codes;
    std::set<int> stored;
    for (int n = 0; n < nblocks; ++n) {
        const uint8_t * blk = data.data() + traits::block_bytes * n;
        const double d = nabla_fp16_to_fp32(*(const nabla_fp16_t *) blk);
        for (int b = 0; b < 8; ++b) {
            const uint32_t c = mmq_iq1_format<type>::code(blk, b);
            codes.insert(c);
            const double m = d * (2 * (c & 7) + 1);
            const uint32_t w = traits::scale_word(blk, b);
            const double tol = pow2 ? 0.0 : 3.125 * std::ldexp(std::fabs(m), -11);
            for (int j = 0; j < 32; ++j) {
                const int v = stored_value<type>(blk, b, j);
                stored.insert(v);
                ASSERT_LE(v, 2);
                const double got = v * (double) mmq_half_lo(w) + mmq_half_hi(w);
                const double want = deq[QK_K * n + 32 * b + j];
                ASSERT_NEAR(got, want, tol) << "block " << n << " value " << 32 * b + j;
            }
        }
    }
    EXPECT_EQ(codes.size(), 16u);   // every scale with either shift
    EXPECT_EQ(stored, (std::set<int>{0, 1, 2}));
    // block 0's group 0 sits at the top index of the format's grid
    constexpr int top = type == NABLA_TYPE_IQ1_S     ? 2047
                        : type == NABLA_TYPE_IQ1_XS  ? 1023
                        : type == NABLA_TYPE_IQ1_XXS ? 511
                                                     : 255;
    EXPECT_EQ(mmq_iq1_index<type>(data.data(), 0, 0), (uint32_t) top);
    EXPECT_EQ(mmq_iq1_format<type>::grid(top), 0x22222222u);
}

TEST(CudaMmqIq1, LoaderMatchesTheDequantizers) {
    for (bool pow2 : {false, true}) {
        expect_loader_matches_dequantizer<NABLA_TYPE_IQ1_S>(pow2);
        expect_loader_matches_dequantizer<NABLA_TYPE_IQ1_XS>(pow2);
        expect_loader_matches_dequantizer<NABLA_TYPE_IQ1_XXS>(pow2);
        expect_loader_matches_dequantizer<NABLA_TYPE_IQ1_XXXS>(pow2);
    }
}

// ---------------------------------------------------------------------------------------------
// the dot step on the host
// ---------------------------------------------------------------------------------------------

// One weight row times one column from the front's host quantizer (layout 1: per 32 values the
// pair (d_y, d_y times the code sum)), in the kernel's order: k-steps, halves, sub-blocks, each
// sub-block's exact integer sum folded by the traits. Against (1) the double sum of the same
// records' terms, within f32 rounding, and (2) the CPU weights times the activations as quantized
// (q d_y), within 1e-5 relative plus the f16 rounding of the pairs on both sides.
template <int type> void expect_dot_step(bool pow2) {
    const nabla_type t = (nabla_type) type;
    SCOPED_TRACE(std::string(nabla_type_name(t)) + (pow2 ? ", power-of-two d" : ", any d"));
    using traits = mmq_type_traits<type>;
    for (int nblocks : {1, 4, 16}) {
        SCOPED_TRACE(nblocks);
        const int64_t k = (int64_t) QK_K * nblocks;
        const std::vector<uint8_t> w = seeded_blocks<type>(nblocks, 7 * nblocks + type, pow2);
        std::vector<float> wf(k);
        dequantize(t, w.data(), wf.data(), k);
        std::mt19937 rng(13 + nblocks);
        std::normal_distribution<float> nd(0.0f, 1.5f);
        std::vector<float> col(k);
        for (float & v : col) {
            v = nd(rng);
        }
        std::vector<uint8_t> yq(144 * (k / 128));
        for (int64_t c = 0; c < k / 128; ++c) {
            nabla_cuda_mmq_q8_1_chunk<MMQ_Q8_1_DS_LAYOUT_DS4>(col.data() + 128 * c, yq.data() + 144 * c);
        }
        float acc = 0.0f;
        double records = 0.0, records_mag = 0.0;      // (1)
        double weights = 0.0, mag = 0.0, f16 = 0.0;   // (2)
        for (int n = 0; n < nblocks; ++n) {
            const uint8_t * blk = w.data() + traits::block_bytes * n;
            const double d = nabla_fp16_to_fp32(*(const nabla_fp16_t *) blk);
            for (int h = 0; h < 2; ++h) {
                const uint8_t * yb = yq.data() + 144 * (2 * n + h);
                for (int g = 0; g < 4; ++g) {
                    const int b = 4 * h + g;
                    uint32_t yw;
                    std::memcpy(&yw, yb + 4 * g, 4);
                    const double dy = mmq_half_lo(yw), sy = mmq_half_hi(yw);
                    int32_t S = 0, qsum = 0, qabs = 0;
                    for (int j = 0; j < 32; ++j) {
                        const int8_t q = (int8_t) yb[16 + 32 * g + j];
                        const int v = stored_value<type>(blk, b, j);
                        S += v * q;
                        qsum += q;
                        qabs += v * std::abs(q);
                        const double term = (double) wf[QK_K * n + 32 * b + j] * q * dy;
                        weights += term;
                        mag += std::fabs(term);
                    }
                    const uint32_t xw = traits::scale_word(blk, b);
                    acc = traits::fold(acc, S, xw, yw);
                    const double mx = mmq_half_lo(xw), px = mmq_half_hi(xw);
                    records += mx * dy * S + px * sy;
                    records_mag += std::fabs(mx * dy * S) + std::fabs(px * sy);
                    // the pairs' f16 rounding: of m and offset m, and of the activation sum
                    const uint32_t c = mmq_iq1_format<type>::code(blk, b);
                    const double m = d * (2 * (c & 7) + 1), p = (c & 8 ? -1.125 : -0.875) * m;
                    f16 += std::fabs(m - mx) * std::fabs(dy) * qabs + std::fabs(p - px) * std::fabs(sy) +
                           std::fabs(px) * std::fabs(sy - dy * qsum);
                    if (pow2) {
                        ASSERT_EQ(m, mx);
                        ASSERT_EQ(p, px);
                    }
                }
            }
        }
        const double eps = std::numeric_limits<float>::epsilon();
        EXPECT_NEAR(acc, records, 4.0 * 8 * nblocks * eps * std::max(records_mag, 1e-6)) << "records " << records;
        EXPECT_NEAR(acc, weights, 1e-5 * std::max(mag, 1e-6) + f16) << "weights " << weights;
    }
}

TEST(CudaMmqIq1, DotStepMatchesTheDequantizedSum) {
    for (bool pow2 : {false, true}) {
        expect_dot_step<NABLA_TYPE_IQ1_S>(pow2);
        expect_dot_step<NABLA_TYPE_IQ1_XS>(pow2);
        expect_dot_step<NABLA_TYPE_IQ1_XXS>(pow2);
        expect_dot_step<NABLA_TYPE_IQ1_XXXS>(pow2);
    }
}

// ---------------------------------------------------------------------------------------------
// link-time tables
// ---------------------------------------------------------------------------------------------

// Every key links: 32 launchers and 64 kernels per type; the widths with a body are exactly the
// configured ones (16 of the 32 tile kernels); every width the front can choose, on every
// architecture and with 48, 99 or 227 KiB of opt-in shared memory, has a launcher and a body.
TEST(CudaMmqIq1, EveryChosenWidthHasALauncherAndABody) {
    for (nabla_type t : iq1_types) {
        SCOPED_TRACE(nabla_type_name(t));
        std::set<nabla_cuda_mmq_launch_fn> launchers;
        std::set<const void *> kernels;
        int bodies = 0;
        for (bool fallback : {false, true}) {
            for (int J = 8; J <= 128; J += 8) {
                const nabla_cuda_mmq_launch_fn fn = nabla_cuda_mmq_launcher(t, J, fallback);
                ASSERT_NE(fn, nullptr) << J;
                launchers.insert(fn);
                const nabla_cuda_mmq_kernel_pair k = nabla_cuda_mmq_kernels_of(t, J, fallback);
                ASSERT_NE(k.main, nullptr);
                ASSERT_NE(k.fixup, nullptr);
                kernels.insert(k.main);
                kernels.insert(k.fixup);
                bodies += mmq_has_device_code(J, fallback) ? 1 : 0;
                EXPECT_EQ(nabla_cuda_mmq_gated_launcher(t, J), nullptr);
            }
        }
        EXPECT_EQ(launchers.size(), 32u);
        EXPECT_EQ(kernels.size(), 64u);
        EXPECT_EQ(bodies, 16);
        for (int cc : all_archs) {
            for (bool fallback : {false, true}) {
                for (int J = 8; J <= 128; J += 8) {
                    const nabla_cuda_mmq_config c = mmq_get_config_in(t, J, fallback, cc, NABLA_PREC_Q8, seven);
                    EXPECT_EQ(c.type != NABLA_TYPE_COUNT, mmq_instance_has_body(J, fallback, NABLA_PREC_Q8, cc))
                        << cc << " J " << J;
                }
                for (size_t smpbo : {(size_t) 48 * 1024, (size_t) 99 * 1024, (size_t) 227 * 1024}) {
                    for (int64_t ncols = 1; ncols <= 300; ncols += 7) {
                        const int J =
                            nabla_cuda_mmq_get_j_best_in(t, ncols, fallback, cc, smpbo, NABLA_PREC_Q8, nullptr, seven);
                        ASSERT_GT(J, 0) << cc << " smpbo " << smpbo << " ncols " << ncols;
                        EXPECT_TRUE(mmq_instance_has_body(J, fallback, NABLA_PREC_Q8, cc)) << cc << " J " << J;
                        EXPECT_NE(nabla_cuda_mmq_launcher(t, J, fallback), nullptr);
                    }
                }
            }
        }
    }
}

// The runtime registers the kernels by their mangled names, present in the library.
TEST(CudaMmqIq1, UnitsRegisterTheirKernelsByName) {
    tarn_test::expect_mmq_kernels_registered(iq1_types, [](nabla_type, bool) { return false; });
}

// ---------------------------------------------------------------------------------------------
// the compiled units
// ---------------------------------------------------------------------------------------------

// The PTX of the bounds-checked instance files for the two portable targets (the link-time tables
// show that the others exist): per type 16 tile kernels, 5 of them with a body, and 16 fix-ups.
// The bodies take one 16x8x32 product per sub-block and sub-tile from 8.0, four 8x8x16 on 7.5;
// nothing uses the 4-byte dot product; the widths without a body trap.
TEST(CudaMmqIq1, PortableCodeUsesTheTensorCoreShapeOfItsTarget) {
    tarn_test::expect_checked_mmq_ptx(
        iq1_types, "test-cuda-mmq-iq1", {}, [](int arch, int, int J, const tarn_test::ptx_kernel & p) {
            // two k-halves of four sub-blocks, in the tile loop and in the block's last, unfinished tile
            const int products = 4 * 2 * 2 * mmq_warp_col_tiles(J) * mmq_warp_row_tiles(J);
            EXPECT_EQ(p.of(tarn_test::ptx_mma_m16n8k32_s8), arch == 800 ? products : 0);
            EXPECT_EQ(p.of(tarn_test::ptx_mma_m8n8k16_s8), arch == 750 ? 4 * products : 0);
            EXPECT_EQ(p.of(tarn_test::ptx_mma_m16n8k16_s8), 0);
            EXPECT_EQ(p.of(tarn_test::ptx_ldmatrix_x4), 4 * 2 * 2 * mmq_warp_row_tiles(J));
        });
}

}   // namespace
