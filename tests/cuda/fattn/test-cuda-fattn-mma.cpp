// The tensor-core flash-attention front without a GPU, on nodes built with the tensor library and
// never allocated: the configuration tables and launch quantities, the shape pickers (with a
// property over a generated grid of nodes the selection sends to tensor cores), what a case
// launches, the once-per-device shared-memory raise, the link table the support answer consults,
// the tile routing and the entry's routing with its missing-vector-case warning.
#include "cuda-test-support.h"
#include "fattn-test-nodes.h"
#include "fattn/cuda-fattn-entry.h"
#include "fattn/cuda-fattn-mma-cases.h"
#include "fattn/cuda-fattn-mma-config.h"
#include "fattn/cuda-fattn-mma-pick.h"
#include "fattn/cuda-fattn-select.h"
#include "fattn/cuda-fattn-tile-route.h"
#include "backend/cuda-op-switch.h"
#include "backend/cuda-support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using tarn_test::attn;
using tarn_test::build;
using tarn_test::device;
using tarn_test::k_full;
using tarn_test::mask_kind;
using tarn_test::with;

// NaN compares unequal to everything, zero included. A soft cap of NaN therefore still counts as a
// soft cap, and a max_bias of NaN rules out head packing; a row in each of two tests below depends
// on that.
const float k_nan = std::numeric_limits<float>::quiet_NaN();

// Each row fixes one table entry and the sizes derived from it, so a change in the table and a
// change in the arithmetic show up as different failures.
TEST(CudaFattnMmaConfig, LaunchQuantitiesOfTheWorkedCases) {
    const struct {
        const char * name;
        int dkq, dv, ncols1, ncols2, cc;
        // The entry as the table holds it. The launch may settle on another stage count: both 8x1
        // rows are configured with 2 stages and launch with 0.
        fattn_mma_params cfg;
        // Warps are threads divided by the warp size of 32 passed below, so 64 threads give 2 and
        // 128 give 4. The pad widens a KV row in shared memory: at 40/40 the chunk is 24 and the
        // pad 4, hence 128 * (24 + 4) = 3584 for kv.
        int nwarps, stages, pad;
        // These four count 4-byte units, not bytes. In the first row the mask is 2 rows * (32 / 2
        // + 4) = 40, Q is 8 columns * (576 / 2 + 4) = 2336, and combine is 2 warps * 8 columns *
        // (128 + 4) = 2112. The mask scales with ncols1 alone, because packed heads share its
        // rows.
        int64_t kv, mask, q, combine;
        // This one is in bytes: 4 * (kv + mask), plus 4 * q when Q is not kept in registers. The
        // first row gives 4 * (9216 + 40 + 2336) = 46368; the second leaves Q out and gives 4 *
        // (10240 + 36) = 41104. Combine is smaller than that sum in these rows and does not add to
        // it.
        size_t total;
    } rows[] = {
        {"576/512 2x4 on 890",
         576,
         512,
         2,
         4,
         890,
         {64, 4, 32, 288, 256, 128, 1, false},
         2,
         1,
         0,
         9216,
         40,
         2336,
         2112,
         46368},
        {"192/128 1x8 on 860",
         192,
         128,
         1,
         8,
         860,
         {64, 4, 64, 96, 64, 64, 2, true},
         2,
         2,
         0,
         10240,
         36,
         800,
         1088,
         41104},
        {"128/128 8x1 on 890",
         128,
         128,
         8,
         1,
         890,
         {128, 2, 128, 64, 64, 64, 2, true},
         4,
         0,
         0,
         8192,
         544,
         544,
         2176,
         34944},
        {"40/40 8x1 on 890: padded rows",
         40,
         40,
         8,
         1,
         890,
         {128, 2, 128, 24, 24, 24, 2, true},
         4,
         0,
         4,
         3584,
         544,
         224,   // Q rows staged at 48 halves: the head size rounded up to 16
         896,
         16512},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        // The architecture list is passed in as k_full, so the expected numbers do not depend on
        // which architectures this build was compiled for.
        const nabla_cuda_fattn_mma_launch l =
            nabla_cuda_fattn_mma_launch_of_in(r.dkq, r.dv, r.ncols1, r.ncols2, r.cc, 32, k_full);
        EXPECT_EQ(l.cfg.threads, r.cfg.threads);
        EXPECT_EQ(l.cfg.blocks_per_sm, r.cfg.blocks_per_sm);
        EXPECT_EQ(l.cfg.kv_tile, r.cfg.kv_tile);
        EXPECT_EQ(l.cfg.k_chunk, r.cfg.k_chunk);
        EXPECT_EQ(l.cfg.v_chunk, r.cfg.v_chunk);
        EXPECT_EQ(l.cfg.combine_chunk, r.cfg.combine_chunk);
        EXPECT_EQ(l.cfg.stages, r.cfg.stages);
        EXPECT_EQ(l.cfg.q_in_registers, r.cfg.q_in_registers);
        EXPECT_EQ(l.nwarps, r.nwarps);
        EXPECT_EQ(l.stages, r.stages);
        EXPECT_EQ(l.pad, r.pad);
        EXPECT_EQ(l.kv, r.kv);
        EXPECT_EQ(l.mask, r.mask);
        // The Q size is reported even when Q stays in registers and takes no part in the total, as
        // in the last three rows.
        EXPECT_EQ(l.q, r.q);
        EXPECT_EQ(l.combine, r.combine);
        EXPECT_EQ(l.nbytes_shared_total, r.total);
        // The flag follows the launched stage count and not the configured one: the 8x1 rows have
        // cfg.stages of 2 and still expect false.
        EXPECT_EQ(l.two_stage, r.stages == 2);
    }
}

// Looks up the same head sizes on several devices to show where an entry is replaced by an older
// or newer one, and where the lookup falls through to the default of 32 threads, one block and
// zero chunks.
TEST(CudaFattnMmaConfig, TablesByDevice) {
    const struct {
        const char * name;
        // The device is written as its compute capability times 100, so 750 is 7.5 and 1210 is
        // 12.1. The column count is the product ncols1 * ncols2, as the table does not tell 2x4
        // from 1x8.
        int dkq, dv, ncols, cc;
        // A chunk of 0 marks the default entry. Comparing all four values keeps a missing entry
        // from passing as a listed one.
        int threads, blocks_per_sm, k_chunk, v_chunk;
    } rows[] = {
        {"256/256 16 on 800", 256, 256, 16, 800, 256, 1, 128, 128},
        {"256/256 16 on 890", 256, 256, 16, 890, 256, 1, 128, 128},
        {"256/256 16 on 1200", 256, 256, 16, 1200, 256, 1, 128, 128},
        {"256/256 16 on 750", 256, 256, 16, 750, 128, 2, 128, 128},
        {"576/512 8 on 750", 576, 512, 8, 750, 64, 4, 96, 64},
        {"576/512 8 on 890", 576, 512, 8, 890, 64, 4, 288, 256},
        {"320/256 8: default", 320, 256, 8, 890, 32, 1, 0, 0},
        {"320/256 16: default", 320, 256, 16, 750, 32, 1, 0, 0},
        {"320/256 32", 320, 256, 32, 890, 128, 2, 128, 128},
        {"192/192: default", 192, 192, 8, 890, 32, 1, 0, 0},
        {"576/576: default", 576, 576, 16, 890, 32, 1, 0, 0},
        {"512/512 32 on 750", 512, 512, 32, 750, 128, 2, 128, 128},
        {"512/512 64 on 750: the cc800 entry", 512, 512, 64, 750, 256, 1, 128, 128},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        const fattn_mma_params p = fattn_mma_get_config_in(r.dkq, r.dv, r.ncols, r.cc, k_full);
        EXPECT_EQ(p.threads, r.threads);
        EXPECT_EQ(p.blocks_per_sm, r.blocks_per_sm);
        EXPECT_EQ(p.k_chunk, r.k_chunk);
        EXPECT_EQ(p.v_chunk, r.v_chunk);
    }
    // every listed entry aims at 256 resident threads
    for (int cc : {750, 890}) {
        // 320/256 is left out on purpose: at 8 and 16 columns it gets the default entry, whose 32
        // * 1 threads would miss the 256 expected here.
        const int pairs[][2] = {{40, 40}, {128, 128}, {192, 128}, {256, 256}, {512, 512}, {576, 512}};
        for (const int * pair : pairs) {
            for (int ncols : {8, 16, 32, 64}) {
                const fattn_mma_params p = fattn_mma_get_config_in(pair[0], pair[1], ncols, cc, k_full);
                EXPECT_EQ(p.threads * p.blocks_per_sm, 256) << pair[0] << "/" << pair[1] << " " << ncols << " " << cc;
            }
        }
    }
    // The check can refuse a shape that does have an entry: 40/40 at 8 columns is configured with
    // 128 threads and 2 blocks in the test above, yet the answer here is false.
    EXPECT_FALSE(fattn_mma_config_check_in(40, 40, 8, 890, k_full));
    EXPECT_TRUE(fattn_mma_config_check_in(64, 64, 8, 890, k_full));
    // Devices below the tensor-core rungs must stop instead of receiving the default entry, which
    // would look like a usable configuration. Note that 700 is refused along with 610.
    for (int cc : {700, 610}) {
        SCOPED_TRACE(cc);
        tarn_test::expect_fatal([&] { (void) fattn_mma_get_config_in(128, 128, 8, cc, k_full); },
                                tarn_test::assert_text("volta_mma_available(cc)"));
    }
}

// A node recipe for the pickers: a shared mask and packing-friendly strides unless changed.
attn packed(int64_t dkq, int64_t dv, int64_t gqa, int64_t ncols) {
    attn a;
    a.dkq = dkq;
    a.dv = dv;
    a.gqa = gqa;
    a.ncols = ncols;
    // Without the shared mask the recipe would not be packed, and the 512 and 576 rows below would
    // stop instead of naming a shape.
    a.mask = mask_kind::shared;
    return a;
}

// The change runs after the recipe is filled in, so it can override any field, including the mask
// and the four arguments.
template <typename F> attn packed_with(int64_t dkq, int64_t dv, int64_t gqa, int64_t ncols, F change) {
    attn a = packed(dkq, dv, gqa, ncols);
    change(a);
    return a;
}

// A node fails to pack when K has 4000 cells, when the mask is per head, or when an f16 K plane
// stride is not a multiple of 16 bytes. What follows depends on the head size: 128 falls back to
// unpacked columns such as 8 x 1, while 512 and 576 have no unpacked shape and stop.
TEST(CudaFattnMmaPick, ShapesAndStops) {
    const struct {
        const char * name;
        attn node;
        // The same node can get different shapes on different devices. 576/512 with ratio 20 and 8
        // positions is 8 x 4 on 890 but 4 x 16 on 1210.
        int cc;
        // ncols1 covers positions and ncols2 covers packed heads. Neither has to equal the node's
        // count: 9 positions round up to 16, 40 positions are served 32 at a time on 750, and
        // ratio 6 takes a pack of 8 and leaves two slots unused.
        int ncols1, ncols2;   // 0 x 0: a stop
        const char * stop;    // its text
        // Tells a failed condition, whose text is the condition itself, from a plain stop, whose
        // text is the message to print. The two are reported differently, as the checks at the end
        // of this test show.
        bool assertion;
        // The recipe has no field for this, so the offset is written into the built tensor. Adding
        // 2 bytes breaks packing for f16 K but leaves q8_0 K packed, which shows that the stride
        // rule depends on K's type.
        int64_t k_nb2_add;   // bytes added to K's plane stride
    } rows[] = {
        {"128, ratio 6, K 4096, P 1 on 890", packed(128, 128, 6, 1), 890, 1, 8, nullptr, false, 0},
        {"K 4000: no packing", packed_with(128, 128, 6, 1, [](attn & a) { a.n_kv = 4000; }), 890, 8, 1, nullptr, false,
         0},
        {"f16 K plane stride off 16 bytes: no packing", packed(128, 128, 6, 1), 890, 8, 1, nullptr, false, 2},
        {"q8_0 K plane stride off 16 bytes: packing",
         packed_with(128, 128, 6, 1,
                     [](attn & a) {
                         // V's type is named as well, because setting K alone changes both: the
                         // entry test below sets just K to q4_1 and is reported as q4_1-q4_1.
                         a.k = NABLA_TYPE_Q8_0;
                         a.v = NABLA_TYPE_F16;
                     }),
         890, 1, 8, nullptr, false, 2},
        {"mask per head: no packing", packed_with(128, 128, 6, 1, [](attn & a) { a.mask = mask_kind::per_head; }), 890,
         8, 1, nullptr, false, 0},
        {"ratio 3 packs by 4", packed(128, 128, 3, 1), 890, 2, 4, nullptr, false, 0},
        {"ratio 2 packs by 2", packed(64, 64, 2, 9), 890, 16, 2, nullptr, false, 0},
        {"64, ratio 1, P 40 on 750", packed(64, 64, 1, 40), 750, 32, 1, nullptr, false, 0},
        {"64, ratio 1, P 40 on 890", packed(64, 64, 1, 40), 890, 64, 1, nullptr, false, 0},
        {"64, ratio 1, P 9 on 890", packed(64, 64, 1, 9), 890, 16, 1, nullptr, false, 0},
        {"512, ratio 1", packed(512, 512, 1, 1), 890, 0, 0, "fatal error", false, 0},
        {"512, no packing", packed_with(512, 512, 8, 1, [](attn & a) { a.n_kv = 4000; }), 890, 0, 0, "fatal error",
         false, 0},
        {"512, ratio 2, P 3", packed(512, 512, 2, 3), 890, 4, 2, nullptr, false, 0},
        {"512, ratio 8, P 3 on 750", packed(512, 512, 8, 5), 750, 4, 8, nullptr, false, 0},
        {"576, ratio 16, P 1", packed(576, 512, 16, 1), 890, 1, 16, nullptr, false, 0},
        {"576, ratio 16, P 3 on 750", packed(576, 512, 16, 3), 750, 2, 16, nullptr, false, 0},
        {"576, ratio 20, P 8 on 890", packed(576, 512, 20, 8), 890, 8, 4, nullptr, false, 0},
        {"576, ratio 20, P 4 on 890", packed(576, 512, 20, 4), 890, 4, 16, nullptr, false, 0},
        {"576, ratio 20, P 8 on 1210", packed(576, 512, 20, 8), 1210, 4, 16, nullptr, false, 0},
        {"576, ratio 20, P 2, K 65536 on 1200", packed_with(576, 512, 20, 2, [](attn & a) { a.n_kv = 65536; }), 1200, 2,
         16, nullptr, false, 0},
        {"576, ratio 20, P 2, K 4096 on 1200", packed(576, 512, 20, 2), 1200, 2, 4, nullptr, false, 0},
        {"576, ratio 20, P 2, K 32768 on 860", packed_with(576, 512, 20, 2, [](attn & a) { a.n_kv = 32768; }), 860, 2,
         32, nullptr, false, 0},
        {"576, ratio 20, P 2, K 32768 on 750", packed_with(576, 512, 20, 2, [](attn & a) { a.n_kv = 32768; }), 750, 1,
         32, nullptr, false, 0},
        {"576, ratio 12 packs by 4", packed(576, 512, 12, 1), 890, 2, 4, nullptr, false, 0},
        {"576 without a mask", packed_with(576, 512, 16, 1, [](attn & a) { a.mask = mask_kind::none; }), 890, 0, 0,
         "use_gqa_opt", true, 0},
        {"192, ratio 24", packed(192, 128, 24, 1), 890, 1, 8, nullptr, false, 0},
        {"192, ratio 24, P 5", packed(192, 128, 24, 5), 890, 8, 8, nullptr, false, 0},
        {"192, ratio 24, P 5 on 750", packed(192, 128, 24, 5), 750, 4, 8, nullptr, false, 0},
        {"192, ratio 16, P 3", packed(192, 128, 16, 3), 890, 4, 16, nullptr, false, 0},
        {"192, ratio 16, P 3 on 750", packed(192, 128, 16, 3), 750, 2, 16, nullptr, false, 0},
        {"192, ratio 12", packed(192, 128, 12, 1), 890, 0, 0, "gqa_ratio % 8 == 0", true, 0},
        {"192, a NaN max_bias", packed_with(192, 128, 8, 1, [](attn & a) { a.max_bias = k_nan; }), 890, 0, 0,
         "use_gqa_opt", true, 0},
        {"320, ratio 32, P 5", packed(320, 256, 32, 5), 890, 2, 32, nullptr, false, 0},
        {"320, ratio 32, P 5 on 750", packed(320, 256, 32, 5), 750, 1, 32, nullptr, false, 0},
        {"320, ratio 16", packed(320, 256, 16, 5), 890, 0, 0, "gqa_ratio % 32 == 0", true, 0},
        {"256 with DV 128", packed(256, 128, 8, 1), 890, 0, 0, "V->ne[0] == 256", true, 0},
        {"192 with DV 192", packed(192, 192, 8, 1), 890, 0, 0, "V->ne[0] == 128", true, 0},
        {"DKQ 48", packed(48, 48, 8, 1), 890, 0, 0, "fatal error", false, 0},
        // the long-KV rung: 256/256 with 8 packed heads goes to one row only while P <= 4
        {"256, ratio 8, P 3, long KV", packed_with(256, 256, 8, 3, [](attn & a) { a.n_kv_max = 256; }), 890, 1, 8,
         nullptr, false, 0},
        {"256, ratio 8, P 3", packed(256, 256, 8, 3), 890, 4, 8, nullptr, false, 0},
        {"256, ratio 8, P 5, long KV", packed_with(256, 256, 8, 5, [](attn & a) { a.n_kv_max = 256; }), 890, 8, 8,
         nullptr, false, 0},
        {"512, ratio 8, P 5, long KV", packed_with(512, 512, 8, 5, [](attn & a) { a.n_kv_max = 256; }), 890, 1, 8,
         nullptr, false, 0},
        {"576, ratio 16, P 3, long KV", packed_with(576, 512, 16, 3, [](attn & a) { a.n_kv_max = 256; }), 890, 1, 16,
         nullptr, false, 0},
    };
    tarn_test::ctx_ptr c = tarn_test::make_ctx(16, true);
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        nabla_tensor * dst = build(c.get(), r.node);
        // src[1] is K. The stride has to change after the build and before the pick, since the
        // picker reads it from the tensor.
        dst->src[1]->nb[2] += (size_t) r.k_nb2_add;
        const nabla_cuda_fattn_mma_pick p = nabla_cuda_fattn_mma_pick_in(dst, r.cc, k_full);
        if (r.stop == nullptr) {
            // ASSERT and not EXPECT: after a stop the shape holds nothing worth comparing, and the
            // stop text is the useful output.
            ASSERT_TRUE(p.ok()) << p.stop.text;
            EXPECT_EQ(p.shape.dkq, (int) r.node.dkq);
            EXPECT_EQ(p.shape.dv, (int) r.node.dv);
            EXPECT_EQ(p.shape.ncols1, r.ncols1);
            EXPECT_EQ(p.shape.ncols2, r.ncols2);
            // A shape that matches the row is still no use if no kernel was compiled for it, so
            // the picker's answer is also held against the compiled list.
            EXPECT_TRUE(nabla_cuda_fattn_mma_shape_compiled(p.shape));
        } else {
            ASSERT_FALSE(p.ok());
            EXPECT_STREQ(p.stop.text, r.stop);
            EXPECT_EQ(p.stop.assertion, r.assertion);
        }
    }
    // the dispatch's stop reports as the pickers name it
    nabla_tensor * dst = build(c.get(), packed(192, 128, 12, 1));
    // The picker returns its stop as a value, which lets the support answer query a node without
    // aborting. The abort happens when that value is handed to nabla_cuda_fattn_stop_now, and an
    // assertion stop must then print in the assertion format.
    tarn_test::expect_fatal([&] { nabla_cuda_fattn_stop_now(nabla_cuda_fattn_mma_pick_in(dst, 890, k_full).stop); },
                            tarn_test::assert_text("gqa_ratio % 8 == 0"));
    // No picker branch takes a head size of 48, so this stop carries no condition and prints the
    // bare message.
    nabla_tensor * odd = build(c.get(), packed(48, 48, 8, 1));
    tarn_test::expect_fatal([&] { nabla_cuda_fattn_stop_now(nabla_cuda_fattn_mma_pick_in(odd, 890, k_full).stop); },
                            "fatal error");
}

// Counts by brute force over 12 * 9 * 64 * 32 = 221184 candidate shapes, so the expected number
// does not come from the same list the code under test reads.
TEST(CudaFattnMmaPick, CompiledShapesCount158) {
    int n = 0;
    for (int dkq : {40, 64, 72, 80, 96, 112, 128, 192, 256, 320, 512, 576}) {
        // A new head size has to be added to these lists too. A compiled shape outside them would
        // not be counted, and n would fall short of the table's count.
        for (int dv : {40, 64, 72, 80, 96, 112, 128, 256, 512}) {
            for (int c1 = 1; c1 <= 64; ++c1) {
                for (int c2 = 1; c2 <= 32; ++c2) {
                    const nabla_cuda_fattn_mma_shape s = {dkq, dv, c1, c2};
                    if (nabla_cuda_fattn_mma_shape_compiled(s)) {
                        ++n;
                        // every compiled shape has its case linked
                        EXPECT_NE(nabla_cuda_fattn_mma_case_of(s), nullptr)
                            << dkq << "/" << dv << " " << c1 << " x " << c2;
                    }
                }
            }
        }
    }
    // The two counts are checked separately. Together with the lookup in the loop they tie the
    // compiled list to the link table: a shape added to one and not the other fails here.
    EXPECT_EQ(n, 158);
    EXPECT_EQ(nabla_cuda_fattn_mma_case_count(), 158);
}

// Over a generated grid of nodes that the selection sends to tensor cores, the pickers name a
// compiled shape and never stop, and that shape's case is linked, so the answer with the link
// table is tensor cores too.
TEST(CudaFattnMmaPick, SelectedNodesGetCompiledShapes) {
    const int pairs[][2] = {{40, 40},   {64, 64},   {72, 72},   {80, 80},   {96, 96},   {112, 112},
                            {128, 128}, {192, 128}, {256, 256}, {320, 256}, {512, 512}, {576, 512}};
    // The values sit on both sides of the powers of two where ncols1 changes, such as 4 and 5, 8
    // and 9, or 32 and 33. The last two exceed the largest column count and need several tiles.
    const int64_t positions[] = {1, 2, 3, 4, 5, 8, 9, 16, 17, 32, 33, 64, 100, 4096};
    // 4000 is the length that prevents packing, as in the shapes test. The long ones reach the
    // branches that choose differently by KV length, such as 2 x 4 against 2 x 16 for 576/512 on
    // 1200.
    const int64_t kv_lengths[] = {256, 4000, 16384, 32768, 65536};
    const int ccs[] = {750, 800, 860, 890, 1200, 1210};
    int selected = 0;
    for (const int * pair : pairs) {
        for (int64_t ratio = 1; ratio <= 64; ++ratio) {
            // A fresh context per ratio limits how many nodes one context must hold: 14 positions
            // * 5 lengths * 4 mask and long-KV combinations = 280 builds.
            tarn_test::ctx_ptr c = tarn_test::make_ctx(32, true);
            for (int64_t P : positions) {
                for (int64_t n_kv : kv_lengths) {
                    for (mask_kind mask : {mask_kind::none, mask_kind::shared, mask_kind::per_head}) {
                        for (int32_t n_kv_max : {0, 256}) {
                            attn a = packed(pair[0], pair[1], ratio, P);
                            a.n_kv = n_kv;
                            a.mask = mask;
                            a.n_kv_max = mask == mask_kind::shared ? n_kv_max : 0;
                            // With another mask n_kv_max was just set to 0, so this pass would
                            // repeat the node already tried with n_kv_max of 0.
                            if (n_kv_max != 0 && mask != mask_kind::shared) {
                                continue;
                            }
                            nabla_tensor * dst = build(c.get(), a);
                            for (int cc : ccs) {
                                // 400 is the tensor-core family. Nodes sent elsewhere are skipped,
                                // because the pickers are allowed to stop on them.
                                if (nabla_cuda_fattn_select_kernel_on(device(cc), k_full, dst) != 400) {
                                    continue;
                                }
                                ++selected;
                                const nabla_cuda_fattn_mma_pick p = nabla_cuda_fattn_mma_pick_in(dst, cc, k_full);
                                // The first failure ends the test. The grid holds about 1.29
                                // million node and device pairs, and one broken rule would
                                // otherwise print a flood of messages.
                                ASSERT_TRUE(p.ok()) << pair[0] << "/" << pair[1] << " ratio " << ratio << " P " << P
                                                    << " K " << n_kv << " cc " << cc << ": " << p.stop.text;
                                ASSERT_TRUE(nabla_cuda_fattn_mma_shape_compiled(p.shape))
                                    << pair[0] << "/" << pair[1] << " ratio " << ratio << " P " << P << " cc " << cc
                                    << ": " << p.shape.ncols1 << " x " << p.shape.ncols2;
                                ASSERT_NE(nabla_cuda_fattn_mma_case_of(p.shape), nullptr)
                                    << pair[0] << "/" << pair[1] << " " << p.shape.ncols1 << " x " << p.shape.ncols2;
                                // The plain selection does not look at the link table and this one
                                // does, so equal answers mean that linking took nothing away from
                                // the device.
                                ASSERT_EQ(nabla_cuda_fattn_select_linked_on(device(cc), k_full, dst), 400);
                            }
                        }
                    }
                }
            }
        }
    }
    // Guards against an empty pass: if the selection stopped choosing tensor cores, no check in
    // the loop would run and the test would still succeed.
    EXPECT_GT(selected, 10000);
}

// Checks the direction the count test leaves open, from the table to the compiled list, and then
// follows one node through to the support answer.
TEST(CudaFattnMmaCases, LinkTableHoldsCompiledShapesOnly) {
    for (int i = 0; i < nabla_cuda_fattn_mma_case_count(); ++i) {
        const nabla_cuda_fattn_mma_shape s = nabla_cuda_fattn_mma_case_shape(i);
        SCOPED_TRACE(std::to_string(s.dkq) + "/" + std::to_string(s.dv) + " " + std::to_string(s.ncols1) + "x" +
                     std::to_string(s.ncols2));
        EXPECT_TRUE(nabla_cuda_fattn_mma_shape_compiled(s));
        EXPECT_NE(nabla_cuda_fattn_mma_case_of(s), nullptr);
    }
    // a shape without a linked case keeps its nodes off this device: the support answer is false
    tarn_test::ctx_ptr c = tarn_test::make_ctx(16, true);
    nabla_tensor * dst = build(c.get(), packed(192, 128, 8, 1));
    const nabla_cuda_device_entry d = device(890);
    // nabla_cuda_op_conditions_hold takes no architecture list, so the steps compared with it use
    // the build's own list and not k_full. With different lists the two sides could disagree for
    // reasons unrelated to linking.
    ASSERT_EQ(nabla_cuda_fattn_select_kernel_on(d, nabla_cuda_compiled_archs(), dst), 400);
    const nabla_cuda_fattn_mma_pick p = nabla_cuda_fattn_mma_pick_in(dst, 890, nabla_cuda_compiled_archs());
    ASSERT_TRUE(p.ok());
    // Written as an equality so that it holds whether or not this shape's case is linked: the
    // support answer has to follow the table in both situations.
    EXPECT_EQ(nabla_cuda_op_conditions_hold(d, dst), nabla_cuda_fattn_mma_case_of(p.shape) != nullptr);
    // the vector family is linked whole: its nodes are taken
    nabla_tensor * vec = build(c.get(), attn{});
    // 100 is the vector family. This must hold before the support answer below can say anything
    // about vector nodes.
    ASSERT_EQ(nabla_cuda_fattn_select_linked_on(d, nabla_cuda_compiled_archs(), vec), 100);
    EXPECT_TRUE(nabla_cuda_op_conditions_hold(d, vec));
    EXPECT_TRUE(nabla_cuda_op_table_has_row(nabla_cuda_op_table_get(), vec));
    EXPECT_EQ(nabla_cuda_op_table_get().ops[NABLA_OP_FLASH_ATTN_EXT], &nabla_cuda_flash_attn_ext);
}

// A soft cap other than zero decides first. The sparse variant then needs both a long KV and a
// case that has a sparse kernel; with either one absent the choice falls back to plain.
TEST(CudaFattnMmaCases, VariantAndLauncherArguments) {
    const struct {
        const char * name;
        float softcap;
        int32_t n_kv_max;
        // Passed in by the caller instead of looked up, so both answers can be tried on the same
        // shape.
        bool has_sparse;
        nabla_cuda_fattn_mma_variant variant;
    } rows[] = {
        {"soft cap 0.0: plain", 0.0f, 0, false, nabla_cuda_fattn_mma_variant::plain},
        {"soft cap -0.0: plain", -0.0f, 0, false, nabla_cuda_fattn_mma_variant::plain},
        {"soft cap 30", 30.0f, 0, false, nabla_cuda_fattn_mma_variant::softcap},
        {"soft cap NaN", k_nan, 0, false, nabla_cuda_fattn_mma_variant::softcap},
        {"long KV with a sparse kernel", 0.0f, 256, true, nabla_cuda_fattn_mma_variant::sparse},
        {"long KV without one", 0.0f, 256, false, nabla_cuda_fattn_mma_variant::plain},
        {"long KV with a soft cap", 30.0f, 256, true, nabla_cuda_fattn_mma_variant::softcap},
        {"short KV with a sparse kernel", 0.0f, 0, true, nabla_cuda_fattn_mma_variant::plain},
    };
    tarn_test::ctx_ptr c = tarn_test::make_ctx(16, true);
    const nabla_cuda_fattn_mma_shape s = {256, 256, 1, 8};
    const nabla_cuda_fattn_mma_launch l = nabla_cuda_fattn_mma_launch_of_in(256, 256, 1, 8, 890, 32, k_full);
    // The rows expect two_stage to be true unless the variant is sparse, which makes sense only
    // for a shape whose launch is two-stage to begin with.
    ASSERT_TRUE(l.two_stage);
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        attn a = packed(256, 256, 8, 1);
        a.n_kv_max = r.n_kv_max;
        a.softcap = r.softcap;
        nabla_tensor * dst = build(c.get(), a);
        const nabla_cuda_fattn_mma_case_choice ch =
            nabla_cuda_fattn_mma_case_choice_in(s, dst, 890, 32, r.has_sparse, k_full);
        const bool sparse = r.variant == nabla_cuda_fattn_mma_variant::sparse;
        EXPECT_EQ(ch.variant, r.variant);
        EXPECT_EQ(ch.needs.nwarps, l.nwarps);
        EXPECT_EQ(ch.needs.nbytes_shared, l.nbytes_shared_total);
        // The KV batch the launcher splits the work by must equal the tile size the kernel was
        // configured with, so both come from the same launch.
        EXPECT_EQ(ch.needs.nbatch_fa, l.cfg.kv_tile);
        EXPECT_TRUE(ch.needs.need_f16_K);
        EXPECT_TRUE(ch.needs.need_f16_V);
        EXPECT_TRUE(ch.needs.stream_k);
        EXPECT_EQ(ch.needs.use_sparse, sparse);
        // Choosing the sparse kernel turns the two-stage flag off although the launch of this
        // shape is two-stage.
        EXPECT_EQ(ch.needs.two_stage, !sparse);
        EXPECT_EQ(ch.needs.warp_size, 32);
    }
}

// The hook is a plain function pointer with no user argument, so what it sees is kept in globals.
// The counts expected below are absolute and start from this zero.
int raises = 0;
int last_raise_bytes = 0;
// Reports success without calling CUDA, so the slot treats the limit as raised and the test needs
// no device.
cudaError_t counting_raise(nabla_cuda_fattn_kernel_t, int nbytes) {
    ++raises;
    last_raise_bytes = nbytes;
    return cudaSuccess;
}
cudaError_t failing_raise(nabla_cuda_fattn_kernel_t, int) { return cudaErrorInvalidValue; }

// A raise is remembered per kernel slot and per device. The sequence varies one of the two at a
// time: same slot and device, other slot, other device.
TEST(CudaFattnMmaCases, SharedMemoryLimitRaisedOncePerDevice) {
    static nabla_cuda_fattn_mma_kernel_slot plain = {};
    static nabla_cuda_fattn_mma_kernel_slot softcap = {};
    const nabla_cuda_fattn_smem_raise_fn before = nabla_cuda_fattn_mma_set_raise_hook(counting_raise);
    nabla_cuda_fattn_mma_raise_once(plain, 0, 46368, false);
    EXPECT_EQ(raises, 1);
    EXPECT_EQ(last_raise_bytes, 46368);
    nabla_cuda_fattn_mma_raise_once(plain, 0, 50000, false);   // the first size stays in force
    EXPECT_EQ(raises, 1);
    // The soft-cap kernel is a separate function with its own limit, so its slot must raise again
    // on device 0 even though the plain one already has.
    nabla_cuda_fattn_mma_raise_once(softcap, 0, 46368, true);
    EXPECT_EQ(raises, 2);
    // The same slot on another device counts as new: the mark left by device 0 does not cover
    // device 1.
    nabla_cuda_fattn_mma_raise_once(plain, 1, 46368, false);
    EXPECT_EQ(raises, 3);
    nabla_cuda_fattn_mma_raise_once(plain, 1, 46368, false);
    EXPECT_EQ(raises, 3);

    nabla_cuda_fattn_mma_set_raise_hook(failing_raise);
    // Static storage lets the capture-free lambda below use the slot, and the unused slot makes
    // sure the failing hook is really reached.
    static nabla_cuda_fattn_mma_kernel_slot fresh = {};
    const auto res = tarn_test::run_expect_abort([] { nabla_cuda_fattn_mma_raise_once(fresh, 0, 1000, false); });
    EXPECT_TRUE(res.aborted);
    // The report quotes the failing call word for word, so rewording that expression in the
    // launcher changes this text as well.
    EXPECT_NE(res.err.find("cudaFuncSetAttribute(reinterpret_cast<fattn_kernel_ptr_t>(fattn_kernel), "
                           "cudaFuncAttributeMaxDynamicSharedMemorySize, nbytes_shared_total)"),
              std::string::npos)
        << res.err;
    EXPECT_NE(res.err.find("nabla_cuda_flash_attn_ext_mma_f16_case"), std::string::npos) << res.err;
    EXPECT_TRUE(tarn_test::is_fatal_report(res.err, "CUDA error")) << res.err;
    EXPECT_FALSE(fresh.raised[0].load());
    // Puts the earlier hook back, so that later tests in the process do not raise through the
    // failing one.
    nabla_cuda_fattn_mma_set_raise_hook(before);
}

// The tile family ties DV to the head size: 320 requires 256, 576 requires 512, and 256 requires
// DV equal to K's size. A pair that breaks its rule stops with that condition as the text.
TEST(CudaFattnTileRoute, UnitsByHeadSizes) {
    const struct {
        const char * name;
        int64_t dkq, dv;
        int dkq_unit, dv_unit;   // 0: a stop
        const char * stop;
        bool assertion;
    } rows[] = {
        {"40/40", 40, 40, 40, 40, nullptr, false},
        {"128/128", 128, 128, 128, 128, nullptr, false},
        {"192/128", 192, 128, 192, 128, nullptr, false},
        {"320/256", 320, 256, 320, 256, nullptr, false},
        {"576/512", 576, 512, 576, 512, nullptr, false},
        {"256 with DV 128", 256, 128, 0, 0, "V->ne[0] == K->ne[0]", true},
        {"320 with DV 320", 320, 320, 0, 0, "V->ne[0] == 256", true},
        {"576 with DV 576", 576, 576, 0, 0, "V->ne[0] == 512", true},
        {"DKQ 48", 48, 48, 0, 0, "Unsupported head size", false},
    };
    tarn_test::ctx_ptr c = tarn_test::make_ctx(16, true);
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        attn a;
        a.dkq = r.dkq;
        a.dv = r.dv;
        nabla_tensor * dst = build(c.get(), a);
        const nabla_cuda_fattn_tile_route route = nabla_cuda_fattn_tile_route_of(dst);
        if (r.stop == nullptr) {
            ASSERT_TRUE(route.ok());
            // The route holds a unit number, so it is turned back into its pair of head sizes to
            // compare with the row.
            const nabla_cuda_fattn_tile_pair p = nabla_cuda_fattn_tile_unit_pair(route.unit);
            EXPECT_EQ(p.dkq, r.dkq_unit);
            EXPECT_EQ(p.dv, r.dv_unit);
        } else {
            ASSERT_FALSE(route.ok());
            EXPECT_STREQ(route.stop.text, r.stop);
            EXPECT_EQ(route.stop.assertion, r.assertion);
        }
    }
    attn a;
    a.dkq = 256;
    a.dv = 128;
    nabla_tensor * mismatch = build(c.get(), a);
    tarn_test::expect_fatal([&] { nabla_cuda_fattn_stop_now(nabla_cuda_fattn_tile_route_of(mismatch).stop); },
                            tarn_test::assert_text("V->ne[0] == K->ne[0]"));
    a.dkq = 48;
    a.dv = 48;
    nabla_tensor * odd = build(c.get(), a);
    tarn_test::expect_fatal([&] { nabla_cuda_fattn_stop_now(nabla_cuda_fattn_tile_route_of(odd).stop); },
                            "Unsupported head size");
    // a node the tile family would take is declined while its unit is not linked
    nabla_tensor * tile = build(c.get(), with([](attn & x) {
                                    x.dkq = 80;
                                    x.dv = 80;
                                }));
    // On 610, where the tensor-core table refuses to answer, the plain selection gives 200, the
    // tile family. Without this the link check below would prove nothing.
    ASSERT_EQ(nabla_cuda_fattn_select_kernel_on(device(610), k_full, tile), 200);
    const nabla_cuda_fattn_tile_route route = nabla_cuda_fattn_tile_route_of(tile);
    ASSERT_TRUE(route.ok());
    // Holds with or without the unit linked: 200 when it is present, and 0, meaning the node is
    // declined, when it is not.
    EXPECT_EQ(nabla_cuda_fattn_select_linked_on(device(610), k_full, tile),
              nabla_cuda_fattn_tile_unit_of(route.unit) != nullptr ? 200 : 0);
}

std::vector<std::string> logged;
void capture_log(nabla_log_level level, const char * text, void *) {
    // Other levels are dropped, so unrelated messages cannot disturb the count of warnings.
    if (level == NABLA_LOG_LEVEL_WARN) {
        logged.push_back(text);
    }
}

TEST(CudaFattnEntry, RoutesByFamilyAndWarnsOnceForAMissingVectorCase) {
    tarn_test::ctx_ptr c = tarn_test::make_ctx(16, true);
    // A family of 0 means the selection declined the node. Such a node must not reach the entry,
    // so routing it is fatal.
    tarn_test::expect_fatal([&] { (void) nabla_cuda_fattn_entry_route_of(0, build(c.get(), attn{})); }, "fatal error");

    nabla_log_callback old_cb = nullptr;
    void * old_user = nullptr;
    // The previous callback and its user pointer are saved as a pair and restored at the end of
    // the test.
    nabla_log_get(&old_cb, &old_user);
    nabla_log_set(capture_log, nullptr);
    // The case that K and V converted to f16 would use. The nodes below keep the recipe's default
    // head size, and routing them here shows that it is 128.
    const nabla_cuda_fattn_vec_case * f16_128 = nabla_cuda_fattn_vec_get_case(128, NABLA_TYPE_F16, NABLA_TYPE_F16);
    ASSERT_NE(f16_128, nullptr);

    nabla_tensor * q4_1 = build(c.get(), with([](attn & a) { a.k = NABLA_TYPE_Q4_1; }));
    // The selection accepts q4_1 even though no vector kernel is compiled for it, so the fallback
    // has to be made in the entry.
    ASSERT_EQ(nabla_cuda_fattn_select_kernel_on(device(890), k_full, q4_1), 100);
    nabla_cuda_fattn_entry_route r = nabla_cuda_fattn_entry_route_of(100, q4_1);
    EXPECT_EQ(r.family, 100);
    EXPECT_EQ(r.vec, f16_128);
    // Must stop the test on failure, because the next check reads logged[0].
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0],
              "nabla_cuda_flash_attn_ext_vec: no FlashAttention vector kernel compiled for K/V types q4_1-q4_1, "
              "converting K and V to f16 instead (slow). Add \"q4_1-q4_1\" to NABLA_CUDA_FA_QUANTS to compile it.\n");
    r = nabla_cuda_fattn_entry_route_of(100, q4_1);
    EXPECT_EQ(r.vec, f16_128);

    // A different missing type also falls back without a second warning: the once applies to the
    // process and not to each type.
    nabla_tensor * q5_0 = build(c.get(), with([](attn & a) { a.k = NABLA_TYPE_Q5_0; }));
    EXPECT_EQ(nabla_cuda_fattn_entry_route_of(100, q5_0).vec, f16_128);
    nabla_tensor * f32 = build(c.get(), with([](attn & a) { a.k = NABLA_TYPE_F32; }));
    EXPECT_EQ(nabla_cuda_fattn_entry_route_of(100, f32).vec, f16_128);
    // A type with its own compiled case gets that case and is not sent through the f16 conversion.
    nabla_tensor * q8_0 = build(c.get(), with([](attn & a) { a.k = NABLA_TYPE_Q8_0; }));
    EXPECT_EQ(nabla_cuda_fattn_entry_route_of(100, q8_0).vec,
              nabla_cuda_fattn_vec_get_case(128, NABLA_TYPE_Q8_0, NABLA_TYPE_Q8_0));
    EXPECT_EQ(logged.size(), 1u);   // once per process

    // The entry takes the family number as given and does not select again: the same q8_0 node is
    // routed as 100, 200 and 400. The vector case is filled in for 100 and stays null for 400.
    EXPECT_EQ(nabla_cuda_fattn_entry_route_of(200, q8_0).family, 200);
    EXPECT_EQ(nabla_cuda_fattn_entry_route_of(400, q8_0).family, 400);
    EXPECT_EQ(nabla_cuda_fattn_entry_route_of(400, q8_0).vec, nullptr);
    nabla_log_set(old_cb, old_user);
}

}   // namespace
