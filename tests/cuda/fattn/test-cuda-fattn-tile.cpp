// The tile flash-attention family on a machine without a GPU: the configuration words, the
// dispatch's variant for a node (soft cap, ncols1, ncols2) over the family's edge cases and over
// generated nodes the selection gives it, the kernel's arithmetic walked through one block on the
// host against the CPU backend, and the compiled instances (link table, launch bounds, shared
// memory in the PTX).
#include "core/cuda-fastdiv.h"
#include "cuda-test-ptx.h"
#include "cuda-test-support.h"
#include "fattn-test-nodes.h"
#include "fattn/cuda-fattn-elem.h"
#include "fattn/cuda-fattn-plan.h"
#include "fattn/cuda-fattn-select.h"
#include "fattn/cuda-fattn-tile-config.h"
#include "fattn/cuda-fattn-tile-elem.h"
#include "fattn/cuda-fattn-tile-shape.h"
#include "fattn/cuda-fattn-tile-units.h"
#include "ops/softmax/cuda-softmax-threads.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace tarn_test;

// The four numbers packed in one configuration word. Both fields() and the expected rows fill this
// struct by position, so the order of its members must stay as it is.
struct word_fields {
    int threads, min_blocks, kv_step, k_slice;
};

// Unpacks a word through the same accessors that the tests below use one by one, so an expected
// row can be written as four plain numbers.
word_fields fields(uint32_t w) {
    return {nabla_cuda_fattn_tile_threads(w), nabla_cuda_fattn_tile_min_blocks(w), nabla_cuda_fattn_tile_kv_step(w),
            nabla_cuda_fattn_tile_k_slice(w)};
}

// Head widths of K/Q and of V, in that order. The tests below walk this list for table keys,
// routed nodes and linked kernels, so the totals they expect (310 kernels, more than 60 shapes
// seen) depend on it.
const int k_pairs[][2] = {{40, 40},   {64, 64},   {72, 72},   {80, 80},   {96, 96},   {112, 112},
                          {128, 128}, {192, 128}, {256, 256}, {320, 256}, {512, 512}, {576, 512}};

TEST(CudaFattnTileConfig, Words) {
    // Pins the packed bits themselves, which the accessors alone would not show. Each argument is
    // a power of two, so the value has one set bit for each of them: bits 8, 11, 20 and 29.
    EXPECT_EQ(NABLA_CUDA_FATTN_TILE_WORD(256, 2, 64, 64), 0x20100900u);
    struct row {
        int dkq, dv, ncols, cc;
        word_fields want;
    };
    // The 96/96 rows with 32 columns show the switch between the tables: 750 and 1200 give steps
    // of 128 rows and slices of 24, while 700 gives steps of 32 and slices of 48. The 320/256 row
    // is cut into slices of 64, five to a head.
    const row rows[] = {
        {40, 40, 2, 860, {128, 3, 128, 40}},     {40, 40, 2, 610, {64, 2, 32, 40}},
        {96, 96, 32, 750, {256, 2, 128, 24}},    {96, 96, 32, 1200, {256, 2, 128, 24}},
        {96, 96, 32, 700, {256, 2, 32, 48}},     {64, 64, 8, 890, {256, 3, 128, 64}},
        {112, 112, 16, 1000, {256, 2, 32, 112}}, {256, 256, 8, 610, {256, 2, 32, 256}},
        {320, 256, 16, 1210, {256, 2, 64, 64}},
    };
    for (const row & r : rows) {
        const word_fields f = fields(nabla_cuda_fattn_tile_config(r.dkq, r.dv, r.ncols, r.cc));
        EXPECT_EQ(f.threads, r.want.threads) << r.dkq << "/" << r.dv << " " << r.ncols << " cc " << r.cc;
        EXPECT_EQ(f.min_blocks, r.want.min_blocks) << r.dkq << " cc " << r.cc;
        EXPECT_EQ(f.kv_step, r.want.kv_step) << r.dkq << " cc " << r.cc;
        EXPECT_EQ(f.k_slice, r.want.k_slice) << r.dkq << " cc " << r.cc;
    }
    // the class: 750 and above the first table, below it the other
    for (int cc : {750, 800, 860, 890, 900, 1000, 1200, 1210}) {
        EXPECT_EQ(nabla_cuda_fattn_tile_config(40, 40, 2, cc), nabla_cuda_fattn_tile_config_sm75_up(40, 40, 2)) << cc;
    }
    // 749 is the nearest value below the limit, so a comparison that is off by one fails here.
    for (int cc : {749, 700, 610}) {
        EXPECT_EQ(nabla_cuda_fattn_tile_config(40, 40, 2, cc), nabla_cuda_fattn_tile_config_below_sm75(40, 40, 2))
            << cc;
    }
    // The two loops above prove something only if the tables differ at this key; with equal words
    // they would pass whichever table was read.
    EXPECT_NE(nabla_cuda_fattn_tile_config_sm75_up(40, 40, 2), nabla_cuda_fattn_tile_config_below_sm75(40, 40, 2));
    // keys neither table holds
    const int absent[][3] = {{128, 64, 8},   {192, 192, 8}, {256, 128, 8},  {320, 256, 8}, {320, 256, 32},
                             {512, 512, 32}, {576, 512, 2}, {576, 512, 32}, {192, 128, 64}};
    // A key that is not in the tables must answer 0 for a device of either class. No row may hold
    // that word, which the last loop of this test checks, so 0 stays unambiguous.
    for (const auto & a : absent) {
        for (int cc : {610, 890}) {
            EXPECT_EQ(nabla_cuda_fattn_tile_config(a[0], a[1], a[2], cc), 0u) << a[0] << "/" << a[1] << " " << a[2];
        }
    }
    for (const auto & p : k_pairs) {
        // These column counts are in neither table for any of the head pairs, so each lookup must
        // give 0.
        for (int ncols : {1, 24, 64}) {
            EXPECT_EQ(nabla_cuda_fattn_tile_config_sm75_up(p[0], p[1], ncols), 0u);
            EXPECT_EQ(nabla_cuda_fattn_tile_config_below_sm75(p[0], p[1], ncols), 0u);
        }
    }
    // every word: whole warps, slices that divide the head
    int words = 0;
    for (const nabla_cuda_fattn_tile_config_row & r : nabla_cuda_fattn_tile_config_rows) {
        for (uint32_t w : {r.sm75_up, r.below_sm75}) {
            // Zero means a missing key, so a row holding it is an error. The assertion ends the
            // test before the modulo by k_slice below is reached with a word that describes
            // nothing.
            ASSERT_NE(w, 0u);
            const word_fields f = fields(w);
            EXPECT_EQ(f.threads % 32, 0) << r.dkq << " " << r.ncols;
            EXPECT_EQ(r.dkq % f.k_slice, 0) << r.dkq << " " << r.ncols;
            EXPECT_EQ(nabla_cuda_fattn_tile_warps(w), f.threads / 32);
            ++words;
        }
    }
    // 53 rows with two words each, 106 in all. A row added to or taken from the table has to
    // change this number too.
    EXPECT_EQ(words, 2 * 53);
}

// The dispatch's variant of a node: soft cap, ncols1 x ncols2.
struct variant {
    bool softcap;
    int ncols1, ncols2;
};

// Builds the node in a context of its own and asks the dispatch about it. The answer is copied out
// as plain values, so nothing in it refers to the context, which ends with the call.
variant variant_of(const attn & a) {
    ctx_ptr c = make_ctx(8, true);
    const nabla_tensor * dst = build(c.get(), a);
    const nabla_cuda_fattn_tile_cols cols = nabla_cuda_fattn_tile_cols_of(dst);
    return {nabla_cuda_fattn_tile_softcap(dst), cols.ncols1, cols.ncols2};
}

TEST(CudaFattnTileDispatch, EdgeCases) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A 128-wide head with 4096 keys and a shared mask. The change runs last, so it can override
    // anything set before it, the ratio included.
    const auto standard = [](int64_t gqa, int64_t n, auto change) {
        attn a;
        a.dkq = 128;
        a.gqa = gqa;
        a.ncols = n;
        a.n_kv = 4096;
        a.mask = mask_kind::shared;
        change(a);
        return a;
    };
    const auto same = [](attn &) {};
    // The same for the pairs whose K/Q and V widths may differ. The number of keys keeps the
    // default of attn.
    const auto wide = [](int64_t dkq, int64_t dv, int64_t gqa, int64_t n) {
        attn a;
        a.dkq = dkq;
        a.dv = dv;
        a.gqa = gqa;
        a.ncols = n;
        a.mask = mask_kind::shared;
        return a;
    };
    struct row {
        const char * name;
        attn node;
        variant want;
    };
    // Where heads are packed, ncols2 is the largest power of two that divides the ratio: 6 gives
    // 2, 12 gives 4, 24 gives 8, and 32 is held to 16 at 320/256. ncols1 is n rounded up to a
    // power of two, as 9 gives 16, up to the largest the shape has. An unpacked node with one row
    // still gets 2 x 1. At ratio 4, 16 rows stay packed as 8 x 4, and one row more turns to 32 x
    // 1.
    const row rows[] = {
        {"ratio 4, n 16: 8 x 4", standard(4, 16, same), {false, 8, 4}},
        {"ratio 4, n 17: 32 x 1", standard(4, 17, same), {false, 32, 1}},
        {"ratio 8, n 1000: 4 x 8", standard(8, 1000, same), {false, 4, 8}},
        {"ratio 6 packs 2", standard(6, 1, same), {false, 1, 2}},
        {"ratio 12 packs 4", standard(12, 1, same), {false, 1, 4}},
        {"ratio 24 packs 8", standard(24, 1, same), {false, 1, 8}},
        {"ratio 1", standard(1, 1, same), {false, 2, 1}},
        {"ratio 3", standard(3, 3, same), {false, 4, 1}},
        {"ratio 5", standard(5, 9, same), {false, 16, 1}},
        {"ratio 7", standard(7, 5, same), {false, 8, 1}},
        {"no mask", standard(8, 1, [](attn & a) { a.mask = mask_kind::none; }), {false, 2, 1}},
        {"mask of 2 head slices",
         standard(8, 1,
                  [](attn & a) {
                      // Ratio 2 can pack, as the 16 x 2 row below shows, so it is the mask with a
                      // slice per head that brings this node to 2 x 1.
                      a.mask = mask_kind::per_head;
                      a.gqa = 2;
                  }),
         {false, 2, 1}},
        {"K 4000", standard(8, 1, [](attn & a) { a.n_kv = 4000; }), {false, 2, 1}},
        {"K 0 packs", standard(8, 1, [](attn & a) { a.n_kv = 0; }), {false, 1, 8}},
        {"unpacked n 1: 2 x 1", standard(1, 1, same), {false, 2, 1}},
        {"512: ratio 2, n 100", wide(512, 512, 2, 100), {false, 8, 2}},
        {"512: ratio 8, n 1", wide(512, 512, 8, 1), {false, 1, 8}},
        {"576: ratio 16, n 7", wide(576, 512, 16, 7), {false, 1, 16}},
        {"576: ratio 12, n 3", wide(576, 512, 12, 3), {false, 4, 4}},
        {"192: ratio 16, n 5", wide(192, 128, 16, 5), {false, 2, 16}},
        {"192: ratio 24, n 5", wide(192, 128, 24, 5), {false, 4, 8}},
        {"320: n 1", wide(320, 256, 32, 1), {false, 1, 16}},
        {"320: n 300", wide(320, 256, 32, 300), {false, 1, 16}},
        {"soft cap -0.0: plain", standard(8, 1, [](attn & a) { a.softcap = -0.0f; }), {false, 1, 8}},
        {"soft cap NaN: soft cap", standard(8, 1, [nan](attn & a) { a.softcap = nan; }), {true, 1, 8}},
        {"soft cap 30", standard(1, 4, [](attn & a) { a.softcap = 30.0f; }), {true, 4, 1}},
        {"max_bias -0.0 packs", standard(8, 1, [](attn & a) { a.max_bias = -0.0f; }), {false, 1, 8}},
        {"max_bias NaN does not", standard(8, 1, [nan](attn & a) { a.max_bias = nan; }), {false, 2, 1}},
        {"ratio 2, n 9: 16 x 2", standard(2, 9, same), {false, 16, 2}},
        {"ratio 4, n 3: 4 x 4", standard(4, 3, same), {false, 4, 4}},
        {"ratio 8, n 2: 2 x 8", standard(8, 2, same), {false, 2, 8}},
    };
    for (const row & r : rows) {
        const variant v = variant_of(r.node);
        EXPECT_EQ(v.softcap, r.want.softcap) << r.name;
        EXPECT_EQ(v.ncols1, r.want.ncols1) << r.name;
        EXPECT_EQ(v.ncols2, r.want.ncols2) << r.name;
    }
    // (16, 1), (8, 2), (4, 4), (2, 8) are one key: ncols 16
    for (const auto & c : {std::pair<int, int>{16, 1}, {8, 2}, {4, 4}, {2, 8}}) {
        EXPECT_EQ(nabla_cuda_fattn_tile_config(128, 128, c.first * c.second, 890),
                  nabla_cuda_fattn_tile_config(128, 128, 16, 890));
    }
}

// Over generated nodes that the selection gives to the tile family on a device without tensor
// cores: the variant the dispatch picks has a kernel with a body and a word in both tables.
TEST(CudaFattnTileDispatch, EveryRoutedNodeHasABodiedInstance) {
    // 610 is below 750, so this device belongs to the class of the second table.
    const nabla_cuda_device_entry dev = device(610);
    // The fixed seed gives the same soft-capped nodes on each run, which keeps the two floors at
    // the end of the test repeatable.
    std::mt19937 rng(3);
    int routed = 0;
    std::set<std::string> seen;
    for (const auto & p : k_pairs) {
        for (int64_t gqa : {1, 2, 3, 4, 6, 8, 12, 16, 24, 32, 64}) {
            for (int64_t n : {1, 2, 3, 4, 5, 8, 9, 16, 17, 31, 33, 100, 2048}) {
                // Three kinds of node: no mask, a shared mask with 4096 keys, and a shared mask
                // with 4000 keys. By the edge cases above, the first and the last do not pack even
                // at ratio 8, so both packed and unpacked variants come up. In all 12 x 11 x 13 x
                // 3 = 5148 nodes are tried.
                for (int variant_i = 0; variant_i < 3; ++variant_i) {
                    attn a;
                    a.dkq = p[0];
                    a.dv = p[1];
                    a.gqa = gqa;
                    a.ncols = n;
                    a.mask = variant_i == 0 ? mask_kind::none : mask_kind::shared;
                    a.n_kv = variant_i == 2 ? 4000 : 4096;
                    a.softcap = rng() % 4 == 0 ? 30.0f : 0.0f;
                    ctx_ptr c = make_ctx(8, true);
                    const nabla_tensor * dst = build(c.get(), a);
                    // the family the selection gives the node, and what this build answers: the same
                    // where the family is built, none where it is not (no unit is linked)
                    const int family = nabla_cuda_fattn_select_kernel_on(dev, k_full, dst);
                    const int linked = nabla_cuda_fattn_select_linked_on(dev, k_full, dst);
                    if (family != NABLA_CUDA_FATTN_KERNEL_TILE) {
                        // Nodes given to another family are not this test's matter. They are left
                        // out of the count, which is why the count needs a floor at the end.
                        continue;
                    }
                    ++routed;
                    const nabla_cuda_fattn_tile_cols cols = nabla_cuda_fattn_tile_cols_of(dst);
                    const bool sc = nabla_cuda_fattn_tile_softcap(dst);
                    // With no columns in ncols2 the product used as the table key would be 0 and
                    // the lookups below would say nothing useful, so the test ends here.
                    ASSERT_GT(cols.ncols2, 0) << p[0] << " gqa " << gqa << " n " << n;
                    const nabla_cuda_fattn_kernel_t k =
                        nabla_cuda_fattn_tile_kernel_of(p[0], p[1], cols.ncols1, cols.ncols2, sc);
                    if (nabla_cuda_fattn_tile_family_built()) {
                        EXPECT_EQ(linked, NABLA_CUDA_FATTN_KERNEL_TILE);
                        EXPECT_NE(k, nullptr) << p[0] << "/" << p[1] << " " << cols.ncols1 << "x" << cols.ncols2;
                    } else {
                        EXPECT_EQ(linked, NABLA_CUDA_FATTN_KERNEL_NONE);
                        EXPECT_EQ(k, nullptr);
                    }
                    // A soft cap is allowed only from a V width of 128 up: a soft-capped 112/112
                    // node must go to another family, while a 128/128 one may arrive here.
                    EXPECT_TRUE(!sc || p[1] >= 128) << p[0] << ": a soft-capped node reached a bodiless variant";
                    const int ncols = cols.ncols1 * cols.ncols2;
                    EXPECT_NE(nabla_cuda_fattn_tile_config_sm75_up(p[0], p[1], ncols), 0u);
                    EXPECT_NE(nabla_cuda_fattn_tile_config_below_sm75(p[0], p[1], ncols), 0u);
                    // The V width can be left out of the name because each K/Q width occurs once
                    // in k_pairs.
                    seen.insert(std::to_string(p[0]) + "/" + std::to_string(cols.ncols1) + "x" +
                                std::to_string(cols.ncols2));
                }
            }
        }
    }
    // If the selection stopped giving nodes to this family, every check in the loop would be
    // skipped and the test would still pass. These floors make that a failure, and also a dispatch
    // that falls back to a few shapes.
    EXPECT_GT(routed, 500);
    EXPECT_GT(seen.size(), 60u);
}

// Every instance the units build is in the link table, plain and soft-capped, and distinct; 310
// kernels in all where the family is built (a build listing an architecture below 750), none in any
// other. Combinations no unit builds answer null.
TEST(CudaFattnTileKernels, LinkTable) {
    const bool built = nabla_cuda_fattn_tile_family_built();
#if defined(NABLA_TEST_TILE_FATTN)
    EXPECT_TRUE(built);
#else
    EXPECT_FALSE(built);
#endif
    std::set<nabla_cuda_fattn_kernel_t> kernels;
    for (const auto & p : k_pairs) {
        for (int ncols2 : {1, 2, 4, 8, 16}) {
            for (int i = 0; i < NABLA_CUDA_FATTN_TILE_MAX_NCOLS1; ++i) {
                const int ncols1 = nabla_cuda_fattn_tile_built_ncols1(p[0], p[1], ncols2, i);
                // The list of ncols1 values for a pair and an ncols2 ends with 0, so the first 0
                // closes it; a combination with no units gives 0 at once.
                if (ncols1 == 0) {
                    break;
                }
                for (bool sc : {false, true}) {
                    const nabla_cuda_fattn_kernel_t k = nabla_cuda_fattn_tile_kernel_of(p[0], p[1], ncols1, ncols2, sc);
                    // Checked in both directions: a kernel must be present where the family is
                    // built and must be null where it is not.
                    ASSERT_EQ(k != nullptr, built)
                        << p[0] << "/" << p[1] << " " << ncols1 << "x" << ncols2 << " " << sc;
                    kernels.insert(k);
                }
                EXPECT_NE(nabla_cuda_fattn_tile_config_sm75_up(p[0], p[1], ncols1 * ncols2), 0u);
            }
        }
    }
    // The set drops duplicates, so two table entries leading to the same kernel would make it
    // smaller. 310 is 155 shapes, each plain and soft-capped.
    EXPECT_EQ(kernels.size(), built ? 310u : 1u);   // (null alone)
    // Four of these ask for shapes that their head pair does not have, such as 8 x 8, whose 64
    // columns are in neither table. The last asks for a head width that is not in k_pairs.
    EXPECT_EQ(nabla_cuda_fattn_tile_kernel_of(64, 64, 1, 1, false), nullptr);
    EXPECT_EQ(nabla_cuda_fattn_tile_kernel_of(64, 64, 8, 8, false), nullptr);
    EXPECT_EQ(nabla_cuda_fattn_tile_kernel_of(192, 128, 1, 4, false), nullptr);
    EXPECT_EQ(nabla_cuda_fattn_tile_kernel_of(512, 512, 1, 16, false), nullptr);
    EXPECT_EQ(nabla_cuda_fattn_tile_kernel_of(160, 160, 2, 1, false), nullptr);
}

TEST(CudaFattnTileKernels, InstanceShapes) {
    using A = nabla_cuda_fattn_tile_instance<64, 64, 16, 1>;
    // The sizes count half values of two bytes, so twice the count is bytes. Here Q takes 64
    // values x 16 columns x 2 bytes = 2048. The PTX test at the end expects the same three sizes
    // from the compiled kernel.
    EXPECT_EQ(A::q_halves * 2, 2048);
    EXPECT_EQ(A::kv_halves * 2, 9216);
    EXPECT_EQ(A::kq_halves * 2, 2048);
    EXPECT_EQ(A::cols_per_warp, 2);
    EXPECT_EQ(A::warps_per_col, 1);
    using B = nabla_cuda_fattn_tile_instance<40, 40, 1, 2>;
    // Two columns with two warps each make four warps, the 128 threads of the 40/40 word for 2
    // columns. The numerators take 2 columns x 128 rows of a step x 2 bytes = 512.
    EXPECT_EQ(B::warps_per_col, 2);
    EXPECT_EQ(B::q_halves * 2, 160);
    EXPECT_EQ(B::kq_halves * 2, 512);
    using C = nabla_cuda_fattn_tile_instance<576, 512, 1, 16>;
    // Q takes 576 values x 16 columns x 2 bytes = 18432. Nine slices of K cover the 576 values, 64
    // in each.
    EXPECT_EQ(C::q_halves * 2, 18432);
    EXPECT_EQ(C::k_slices, 9);
    EXPECT_EQ(C::v_chunks, 8);
    EXPECT_EQ(C::v_rows, 8);
    using D = nabla_cuda_fattn_tile_instance<128, 128, 16, 1>;
    EXPECT_EQ(D::k_slices, 2);
    EXPECT_EQ(D::v_rows, 32);
    EXPECT_EQ(D::groups_per_lane, 1);
    using E = nabla_cuda_fattn_tile_instance<512, 512, 8, 2>;
    EXPECT_EQ(E::groups_per_lane, 4);
    // the deal of steps: 3 splits over 7 steps
    std::vector<std::vector<int>> taken(3);
    for (int y = 0; y < 3; ++y) {
        for (int i = 0;; ++i) {
            // The result is a row index, not a step number: split 1 starts at row 64 and then at
            // row 256, which are steps 1 and 4. Its next start, 448, is already 7 x 64 and ends
            // its turn.
            const int k0 = nabla_cuda_fattn_tile_step_start(y, 3, 64, i);
            if (k0 >= 7 * 64) {
                break;
            }
            taken[y].push_back(k0 / 64);
        }
    }
    EXPECT_EQ(taken[0], (std::vector<int>{0, 3, 6}));
    EXPECT_EQ(taken[1], (std::vector<int>{1, 4}));
    EXPECT_EQ(taken[2], (std::vector<int>{2, 5}));
}

// -- (b) one block's arithmetic on the host ------------------------------------------------------

// A query column's walk as the kernel does it (ncols2 = 1): split y takes its steps in turn, each
// step scores its rows, updates the maximum (with the offset), stores the numerators in half,
// rescales the half accumulators and adds p x V; the last partial step leaves rows at or beyond n
// out. Returns the partial row (unnormalised) and its (m, l).
struct partial {
    std::vector<float> acc;
    // acc and l are both kept relative to m: the true sums are these values times exp(m). Two
    // partials can therefore be added only after they are brought to a common m.
    float m, l;
};

partial walk_column(const nabla_tensor * dst, int kv_step, int y, int nsplit, int n, int s, int h, int j,
                    const std::vector<uint16_t> & k_rows, const std::vector<uint16_t> & v_rows) {
    const nabla_tensor * Q = dst->src[0];
    const nabla_tensor * mask = dst->src[3];
    const nabla_tensor * sinks = dst->src[4];
    const nabla_cuda_fattn_constants c = nabla_cuda_fattn_constants_of(dst);
    const int DKQ = (int) Q->ne[0];
    const int DV = (int) dst->src[2]->ne[0];
    const bool sc = nabla_cuda_fattn_tile_softcap(dst);
    const float slope = nabla_cuda_alibi_slope(c.max_bias, (uint32_t) h, c.n_head_log2, c.m0, c.m1);
    const float * q = (const float *) ((const char *) Q->data + j * Q->nb[1] + h * Q->nb[2] + s * Q->nb[3]);
    std::vector<half2> qs(DKQ / 2);
    for (int e = 0; e < DKQ / 2; ++e) {
        // The scale goes into Q once, before the walk, so the dot products below need no further
        // factor. Values are handled in pairs, which is why the head widths have to be even.
        qs[e] = nabla_cuda_fattn_tile_q_pair(q[2 * e], q[2 * e + 1], c.scale);
    }
    // The row is chosen by query row and sequence, not by head, so all heads share it. The
    // remainder lets a mask with one sequence serve them all. Without a mask the pointer stays
    // null, and the logit is given null as well.
    const half * mrow =
        mask ? (const half *) ((const char *) mask->data + j * mask->nb[1] + (s % mask->ne[3]) * mask->nb[3]) : nullptr;
    // The start is very low but finite. If every logit of the first step is minus infinity, m_new
    // stays equal to m and the difference is 0; a start of minus infinity would give infinity
    // minus infinity, a NaN that spreads to l and acc.
    float m = NABLA_CUDA_FATTN_MAX_START, l = 0.0f;
    std::vector<half2> acc(DV / 2, __float2half2_rn(0.0f));
    for (int i = 0;; ++i) {
        const int k0 = nabla_cuda_fattn_tile_step_start(y, nsplit, kv_step, i);
        // A split whose first start is already at or past n leaves at once, with m at its start
        // value, l at 0 and acc all zero.
        if (k0 >= n) {
            break;
        }
        std::vector<float> x(kv_step);
        float m_new = m;
        // The last step may be short: with 300 keys and steps of 64 it starts at row 256 and has
        // 44 rows. The mask row has no entries past n, and K and V may hold NaN there, so the
        // bound is needed in each loop over rows.
        for (int r = 0; r < kv_step && k0 + r < n; ++r) {
            const half2 * kr = (const half2 *) (k_rows.data() + (size_t) (k0 + r) * DKQ);
            const float a = nabla_cuda_fattn_tile_dot(0.0f, kr, qs.data(), DKQ / 2);
            x[r] = nabla_cuda_fattn_tile_logit(a, sc, c.logit_softcap, mrow ? mrow + k0 + r : nullptr, slope);
            // The offset is part of the stored maximum. It scales every numerator by the same
            // factor, in acc and in l alike, so it cancels when the row is divided by l.
            m_new = std::fmax(m_new, x[r] + NABLA_CUDA_FATTN_TILE_OFFSET);
        }
        // The factor that brings the earlier sums from the old maximum to the new one. If the
        // maximum rises by ln 2, f is 0.5. It must be taken before m is overwritten, and since m
        // never falls, f is not above 1.
        const float f = nabla_cuda_fattn_tile_exp(m - m_new);
        float sum = 0.0f;
        std::vector<half> p(kv_step, __float2half(0.0f));
        for (int r = 0; r < kv_step && k0 + r < n; ++r) {
            const float pr = nabla_cuda_fattn_tile_numerator(x[r], m_new);
            // l adds up the numerators as floats, while V is weighed with their values rounded to
            // half, so the two sums differ slightly in rounding.
            sum += pr;
            p[r] = __float2half(pr);
        }
        l = f * l + sum;
        // The old sums have to be rescaled before this step's rows are added, because the new
        // numerators are already relative to m_new. Rescaling afterwards would shrink the new rows
        // as well.
        for (half2 & a : acc) {
            a = nabla_cuda_fattn_tile_rescale(a, f);
        }
        m = m_new;
        for (int r = 0; r < kv_step && k0 + r < n; ++r) {
            const half2 * vr = (const half2 *) (v_rows.data() + (size_t) (k0 + r) * DV);
            for (int e = 0; e < DV / 2; ++e) {
                acc[e] = nabla_cuda_fattn_tile_accumulate(acc[e], vr[e], p[r]);
            }
        }
    }
    // A head has one sink, so only split 0 adds it; if each split did, the merge would count it
    // nsplit times. It has no V row: its weight goes into l, and acc is only rescaled to the new
    // maximum. The numerator of sigma is taken without the offset, relative to the same m_new.
    if (sinks != nullptr && y == 0) {
        const float sigma = ((const float *) sinks->data)[h];
        const float m_new = std::fmax(m, sigma);
        const float f = nabla_cuda_fattn_tile_exp(m - m_new);
        l = f * l + nabla_cuda_fattn_tile_exp(sigma - m_new);
        for (half2 & a : acc) {
            a = nabla_cuda_fattn_tile_rescale(a, f);
        }
        m = m_new;
    }
    partial out{std::vector<float>(DV), m, l};
    for (int e = 0; e < DV / 2; ++e) {
        const float2 v = __half22float2(acc[e]);
        out.acc[2 * e] = v.x;
        out.acc[2 * e + 1] = v.y;
    }
    return out;
}

// One head's K or V rows of sequence s as contiguous halves, with `extra` rows of NaN after the
// real ones: what lies past the length must change nothing.
std::vector<uint16_t> rows_of(const nabla_tensor * t, int g, int s, int extra) {
    const int D = (int) t->ne[0];
    const int n = (int) t->ne[1];
    std::vector<uint16_t> out((size_t) (n + extra) * D, 0x7E00);
    for (int r = 0; r < n; ++r) {
        // Copies two bytes per value without converting, so the tensor must hold F16. g counts K/V
        // heads, not query heads, and the byte strides let the source rows be spaced apart while
        // the copy is dense.
        memcpy(&out[(size_t) r * D], (const char *) t->data + r * t->nb[1] + g * t->nb[2] + s * t->nb[3], D * 2);
    }
    return out;
}

TEST(CudaFattnTile, BlockArithmeticMatchesTheCpuBackend) {
    struct row {
        const char * name;
        int dkq;
        int kv_step;
        int n_kv;
        float max_bias, softcap;
        bool sinks;
        int heads;
    };
    // 300 keys in steps of 64 make four whole steps and one of 44 rows. 256 keys in steps of 128
    // make only two steps, so three splits leave one empty. 12 heads are not a power of two, which
    // the ALiBi slopes treat differently from 4 or 2. The head width serves for V as well.
    const row rows[] = {
        {"64/64, 300 keys, a final partial step", 64, 64, 300, 0.0f, 0.0f, false, 4},
        {"128/128, 300 keys, sinks", 128, 64, 300, 0.0f, 0.0f, true, 4},
        {"64/64, ALiBi over 12 heads", 64, 128, 256, 8.0f, 0.0f, false, 12},
        {"128/128, soft cap 30", 128, 64, 320, 0.0f, 30.0f, true, 2},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        ctx_ptr c = make_ctx(16);
        std::mt19937 rng(11);
        const int64_t rows_q = 3, kv_heads = 2;
        nabla_tensor * q = nabla_new_tensor_4d(c.get(), NABLA_TYPE_F32, r.dkq, rows_q, r.heads, 1);
        nabla_tensor * k = nabla_new_tensor_4d(c.get(), NABLA_TYPE_F16, r.dkq, r.n_kv, kv_heads, 1);
        nabla_tensor * v = nabla_new_tensor_4d(c.get(), NABLA_TYPE_F16, r.dkq, r.n_kv, kv_heads, 1);
        nabla_tensor * mask = nabla_new_tensor_4d(c.get(), NABLA_TYPE_F16, r.n_kv, rows_q, 1, 1);
        // scores of a few units: a softmax far from uniform, so a wrong score shows
        fill_uniform(q, rng, -2.0f, 2.0f);
        fill_uniform(k, rng, -2.0f, 2.0f);
        fill_uniform(v, rng, -1.0f, 1.0f);
        fill_uniform(mask, rng, -1.0f, 0.0f);
        // Every fifth entry becomes minus infinity, so those keys must get no weight. Four of five
        // keys stay, and no row is wholly masked.
        uint16_t * mk = (uint16_t *) mask->data;
        for (int64_t i = 0; i < nabla_nelements(mask); ++i) {
            if (i % 5 == 2) {
                mk[i] = 0xFC00;
            }
        }
        nabla_tensor * dst = nabla_flash_attn_ext(c.get(), q, k, v, mask, 0.25f, r.max_bias, r.softcap);
        if (r.sinks) {
            nabla_tensor * sinks = nabla_new_tensor_1d(c.get(), NABLA_TYPE_F32, r.heads);
            fill_uniform(sinks, rng, -1.0f, 1.0f);
            // The sinks have to be attached before the CPU backend runs, or the reference in dst
            // would be computed without them.
            nabla_flash_attn_ext_add_sinks(dst, sinks);
        }
        cpu_compute(c.get(), dst);
        float max_err = 0.0f;
        // Query head h reads K/V head h / gqa. With 12 heads over 2 K/V heads gqa is 6, so head 7
        // reads K/V head 1.
        const int gqa = r.heads / (int) kv_heads;
        const int steps = (r.n_kv + r.kv_step - 1) / r.kv_step;
        for (int nsplit = 1; nsplit <= 3; ++nsplit) {
            for (int h = 0; h < r.heads; ++h) {
                // One whole step of NaN rows follows the real ones, so a walk that runs on to the
                // end of a partial step shows up in the result.
                const std::vector<uint16_t> kr = rows_of(k, h / gqa, 0, r.kv_step);
                const std::vector<uint16_t> vr = rows_of(v, h / gqa, 0, r.kv_step);
                for (int j = 0; j < rows_q; ++j) {
                    std::vector<float2> meta(nsplit);
                    // The partial rows lie one after another in split order, matching meta, and
                    // the head width is the stride given to the merge below.
                    std::vector<float> parts((size_t) nsplit * r.dkq);
                    for (int y = 0; y < nsplit; ++y) {
                        const partial p = walk_column(dst, r.kv_step, y, nsplit, r.n_kv, 0, h, j, kr, vr);
                        meta[y] = make_float2(p.m, p.l);
                        std::copy(p.acc.begin(), p.acc.end(), parts.begin() + (size_t) y * r.dkq);
                        // Reached only by the ALiBi case, with two steps and three splits, for
                        // split 2. Split 0 always has a step here, so a sink never disturbs this
                        // check.
                        if (y >= steps) {   // a split without a step: a zero row with (-FLT_MAX / 2, 0)
                            EXPECT_EQ(p.l, 0.0f);
                            EXPECT_EQ(p.m, -1.7014117e38f);
                        }
                    }
                    // In the output, heads follow each other within a query row: with 4 heads, row
                    // 2 of head 1 is the tenth row, at index 9.
                    const float * want = (const float *) dst->data + (j * r.heads + h) * r.dkq;
                    for (int d = 0; d < r.dkq; ++d) {
                        // A single partial needs only its l to be normalised. With more, the merge
                        // also needs each m to bring the partials to one scale.
                        const float got =
                            nsplit == 1 ? nabla_cuda_fattn_finish(parts[d], meta[0].y)
                                        : nabla_cuda_fattn_combine_elem(meta.data(), parts.data(), nsplit, r.dkq, d);
                        max_err = std::max(max_err, std::fabs(got - want[d]));
                        // The tolerance leaves room for the half accumulators, which round at
                        // every row.
                        ASSERT_NEAR(got, want[d], 4e-3)
                            << "splits " << nsplit << " head " << h << " row " << j << " " << d;
                    }
                }
            }
        }
        RecordProperty(std::string("max_err_") + std::to_string(r.dkq), std::to_string(max_err));
        printf("%s: largest difference %.3g\n", r.name, max_err);
    }
}

// A split beyond the last step of a short range: zero row, (-FLT_MAX / 2, 0); the merge weighs it 0.
TEST(CudaFattnTile, EmptySplitMergesWithWeightZero) {
    ctx_ptr c = make_ctx(4);
    std::mt19937 rng(2);
    nabla_tensor * q = nabla_new_tensor_4d(c.get(), NABLA_TYPE_F32, 64, 1, 1, 1);
    nabla_tensor * k = nabla_new_tensor_4d(c.get(), NABLA_TYPE_F16, 64, 64, 1, 1);
    nabla_tensor * v = nabla_new_tensor_4d(c.get(), NABLA_TYPE_F16, 64, 64, 1, 1);
    fill_uniform(q, rng, -1.0f, 1.0f);
    fill_uniform(k, rng, -1.0f, 1.0f);
    fill_uniform(v, rng, -1.0f, 1.0f);
    nabla_tensor * dst = nabla_flash_attn_ext(c.get(), q, k, v, nullptr, 0.125f, 0.0f, 0.0f);
    cpu_compute(c.get(), dst);
    // No NaN rows are needed here: 64 keys are exactly one step of 64.
    const std::vector<uint16_t> kr = rows_of(k, 0, 0, 0), vr = rows_of(v, 0, 0, 0);
    const partial a = walk_column(dst, 64, 0, 2, 64, 0, 0, 0, kr, vr);
    // Split 1 of 2 would start at row 64, which equals n, so it takes no step at all.
    const partial b = walk_column(dst, 64, 1, 2, 64, 0, 0, 0, kr, vr);
    EXPECT_EQ(b.m, -1.7014117e38f);
    EXPECT_EQ(b.l, 0.0f);
    for (float e : b.acc) {
        EXPECT_EQ(e, 0.0f);
    }
    const float2 meta[2] = {make_float2(a.m, a.l), make_float2(b.m, b.l)};
    std::vector<float> parts(a.acc);
    parts.insert(parts.end(), b.acc.begin(), b.acc.end());
    // The merge of both partials must equal the CPU result, although only the first one saw any
    // keys.
    for (int d = 0; d < 64; ++d) {
        EXPECT_NEAR(nabla_cuda_fattn_combine_elem(meta, parts.data(), 2, 64, d), ((const float *) dst->data)[d], 4e-3);
    }
}

// -- (c) what the compiler made of the instances -------------------------------------------------

// The launch bounds of every kernel of a sample of units equal the word of its key, and their
// static shared memory is under 48 KiB.
TEST(CudaFattnTileKernels, LaunchBoundsInThePtx) {
    ASSERT_EQ(::access(NABLA_TEST_NVCC, X_OK), 0) << "nvcc is not installed at " << NABLA_TEST_NVCC;
    char tmpl[] = "/tmp/test-cuda-fattn-tile-XXXXXX";
    // mkdtemp writes the final name into tmpl, so dir can be set only afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const char * units[] = {"64-64-c1", "40-40-c2", "576-512-c16", "512-512-c2", "192-128-c8", "96-96-c1"};
    std::vector<std::string> ptx(sizeof(units) / sizeof(units[0]));
    std::vector<std::thread> team;
    for (size_t i = 0; i < ptx.size(); ++i) {
        // Each thread writes only its own element of ptx, which has its full size before the first
        // thread starts. The index is captured by value because the loop goes on changing it.
        team.emplace_back([&, i] {
            ptx[i] = ptx_of_instance_files({std::string("template-instances/fattn-tile-") + units[i] + ".cu"}, 750, dir,
                                           std::string("tile-") + units[i]);
        });
    }
    for (std::thread & t : team) {
        t.join();
    }
    // The directory is in use until the threads are joined. It is removed before the checks, so a
    // failed assertion does not leave it behind.
    std::system(("rm -rf " + dir).c_str());
    // .entry _Z15flash_attn_tileILi64ELi64ELi16ELi1ELb0EEv...  then .maxntid N, 1, 1 and .minnctapersm M
    const std::regex entry(R"(\.entry _Z15flash_attn_tileILi(\d+)ELi(\d+)ELi(\d+)ELi(\d+)ELb([01])E[^\n]*)");
    const std::regex bounds(R"(\)\s*\.maxntid (\d+), 1, 1\s*\.minnctapersm (\d+))");
    int kernels = 0;
    std::map<std::string, int> arrays;
    for (size_t i = 0; i < ptx.size(); ++i) {
        SCOPED_TRACE(units[i]);
        ASSERT_FALSE(ptx[i].empty()) << "nvcc made no PTX";
        for (auto it = std::sregex_iterator(ptx[i].begin(), ptx[i].end(), entry); it != std::sregex_iterator(); ++it) {
            const int dkq = std::stoi((*it)[1]), dv = std::stoi((*it)[2]), n1 = std::stoi((*it)[3]),
                      n2 = std::stoi((*it)[4]);
            // The units were compiled for 750, so the bounds come from the first table, with the
            // product of the two column counts as the key.
            const uint32_t w = nabla_cuda_fattn_tile_config_sm75_up(dkq, dv, n1 * n2);
            // The bounds stand after the kernel's parameter list, so the search starts where the
            // entry's line ends and takes the first match.
            const std::string rest = ptx[i].substr(it->position() + it->length(), 16000);
            std::smatch b;
            ASSERT_TRUE(std::regex_search(rest, b, bounds)) << (*it)[0];
            EXPECT_EQ(std::stoi(b[1]), nabla_cuda_fattn_tile_threads(w)) << (*it)[0];
            EXPECT_EQ(std::stoi(b[2]), nabla_cuda_fattn_tile_min_blocks(w)) << (*it)[0];
            ++kernels;
        }
        // static shared memory of each kernel (its arrays are named after it)
        const std::regex shared(R"(\.shared \.align \d+ \.b8 (_ZZ15flash_attn_tile\S+?E)(\d+)(\w+)\[(\d+)\])");
        // The arrays are declared in bytes, so their lengths can be summed directly. The mangled
        // name splits into the kernel's part, the length of the array's name and the name itself:
        // an ending of 5Q_tmp[2048] gives 5, Q_tmp and 2048.
        std::map<std::string, int> total;
        for (auto it = std::sregex_iterator(ptx[i].begin(), ptx[i].end(), shared); it != std::sregex_iterator(); ++it) {
            total[(*it)[1]] += std::stoi((*it)[4]);
            arrays[std::string((*it)[1]) + (*it)[3].str()] = std::stoi((*it)[4]);
        }
        EXPECT_FALSE(total.empty());
        for (const auto & t : total) {
            EXPECT_LT(t.second, 48 * 1024) << t.first;
        }
    }
    // 64/64 with 16 x 1 columns: 2048 bytes of Q, 9216 of K/V staging, 2048 of numerators
    const std::string k64 = "_ZZ15flash_attn_tileILi64ELi64ELi16ELi1ELb0EEvPKcS1_S1_S1_S1_PKiS3_"
                            "PfP6float2ffffjfi5uint3iiiiiiiiiiixiixiiiixxE";
    // The key holds the kernel's whole mangled parameter list, so a change of its signature needs
    // these strings changed too. A name that was not found reads as 0 from the map, and the
    // comparison fails.
    EXPECT_EQ(arrays[k64 + "Q_tmp"], 2048);
    EXPECT_EQ(arrays[k64 + "KV_tmp"], 9216);
    EXPECT_EQ(arrays[k64 + "KQ"], 2048);
    const std::string k576 = "_ZZ15flash_attn_tileILi576ELi512ELi1ELi16ELb0EEvPKcS1_S1_S1_S1_PKiS3_"
                             "PfP6float2ffffjfi5uint3iiiiiiiiiiixiixiiiixxE";
    EXPECT_EQ(arrays[k576 + "Q_tmp"], 18432);
    // 23 shapes over the six units, each plain and soft-capped, make 46. A pattern that missed
    // some entries would skip their checks without a word, and this count catches that.
    EXPECT_EQ(kernels, 2 * (5 + 5 + 1 + 4 + 3 + 5));
}

}   // namespace
