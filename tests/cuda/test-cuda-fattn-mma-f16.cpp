// The tensor-core flash-attention kernel's host-side parts: what its eight-column cases launch
// with on each architecture, the stream-k division and rotated step order it walks, its
// shared-memory map, and its softmax arithmetic run on the host over whole tiles, merged by the
// fix-up, against the CPU operator.
#include "cuda-test-support.h"
#include "fattn-test-nodes.h"
#include "fattn/cuda-fattn-elem.h"
#include "fattn/cuda-fattn-mma-cases.h"
#include "fattn/cuda-fattn-mma-config.h"
#include "fattn/cuda-fattn-mma-layout.h"
#include "fattn/cuda-fattn-mma-pick.h"
#include "fattn/cuda-fattn-mma-softmax.h"
#include "fattn/cuda-fattn-select.h"
#include "nabla-cuda-support.h"

#include "base/nabla-impl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using tarn_test::k_full;

// Head sizes tested with 8 x 1 columns and with 4 x 2. Both sets make eight columns per tile, and
// 512 appears in the second alone.
const int k_dims_81[] = {40, 64, 72, 80, 96, 112, 128, 256};
const int k_dims_42[] = {40, 64, 72, 80, 96, 112, 128, 256, 512};

// The same numbers are asked for in three ways: from the launch computed for a shape, from the
// case choice made for a real node, and from the layout map. All three must agree, since a block
// launched with less shared memory than its map uses would write past the end.
TEST(CudaFattnMmaF16Plan, MembersByArchitecture) {
    const struct {
        const char * name;
        int d, ncols1, ncols2, cc;
        int nwarps, pad;
        // Total shared memory in bytes. For 128 with 4 x 2 columns, the two-stage total of 66,624
        // is the one-stage total of 33,856 plus 32,768, one more tile buffer.
        size_t total;
        bool two_stage;
    } rows[] = {
        {"8/1 40 on 750", 40, 8, 1, 750, 4, 4, 16512, false},
        {"8/1 40 on 890", 40, 8, 1, 890, 4, 4, 16512, false},
        {"8/1 128 on 890", 128, 8, 1, 890, 4, 0, 34944, false},
        {"8/1 256 on 1200", 256, 8, 1, 1200, 4, 0, 33920, false},
        {"4/2 128 on 750", 128, 4, 2, 750, 4, 0, 33856, false},
        {"4/2 128 on 800", 128, 4, 2, 800, 4, 0, 66624, true},
        {"4/2 128 on 890", 128, 4, 2, 890, 4, 0, 66624, true},
        {"4/2 128 on 1200", 128, 4, 2, 1200, 4, 0, 66624, true},
        {"4/2 512 on 750: 2 warps, Q beside K/V", 512, 4, 2, 750, 2, 0, 20928, false},
        {"4/2 512 on 890", 512, 4, 2, 890, 4, 0, 41664, false},
    };
    tarn_test::ctx_ptr c = tarn_test::make_ctx(16, true);
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        const nabla_cuda_fattn_mma_launch l =
            nabla_cuda_fattn_mma_launch_of_in(r.d, r.d, r.ncols1, r.ncols2, r.cc, 32, k_full);
        EXPECT_EQ(l.nwarps, r.nwarps);
        EXPECT_EQ(l.pad, r.pad);
        EXPECT_EQ(l.nbytes_shared_total, r.total);
        EXPECT_EQ(l.two_stage, r.two_stage);
        // The node has to match the shape under test: ncols is the first column count and gqa the
        // second, so 4/2 becomes 4 columns with 2 query heads per K/V head.
        tarn_test::attn a;
        a.dkq = r.d;
        a.ncols = r.ncols1;
        a.gqa = r.ncols2;
        nabla_tensor * dst = tarn_test::build(c.get(), a);
        const nabla_cuda_fattn_mma_case_choice ch =
            nabla_cuda_fattn_mma_case_choice_in({r.d, r.d, r.ncols1, r.ncols2}, dst, r.cc, 32, false, k_full);
        EXPECT_EQ(ch.needs.nbytes_shared, r.total);
        EXPECT_EQ(ch.needs.two_stage, r.two_stage);
        EXPECT_EQ(ch.needs.nwarps, r.nwarps);
        EXPECT_TRUE(ch.needs.stream_k);
        EXPECT_FALSE(ch.needs.use_sparse);
        // the kernel's own map gives the same size
        const int stages = r.ncols2 > 1 && r.cc >= 800 ? l.cfg.stages : 0;
        const fattn_mma_smem m = fattn_mma_smem_of(r.d, r.d, r.ncols1, r.ncols2, l.cfg, stages, l.nwarps);
        // The map counts in 4-byte words and the launch in bytes, hence the factor of 4.
        EXPECT_EQ((size_t) m.total_words * 4, r.total);
    }
    // every member fits the opt-in limit of each architecture
    const struct {
        // The lowest limit is the 65,536 bytes of 750. The two-stage total of 66,624 bytes would
        // not fit there, and the table above expects a single stage on that architecture.
        int cc;
        size_t limit;
    } limits[] = {{750, 65536}, {800, 166912}, {860, 101376}, {890, 101376},
                  {900, 232448}, {1000, 232448}, {1200, 101376}};
    for (const auto & lim : limits) {
        for (int d : k_dims_81) {
            EXPECT_LE(nabla_cuda_fattn_mma_launch_of_in(d, d, 8, 1, lim.cc, 32, k_full).nbytes_shared_total, lim.limit)
                << d << " on " << lim.cc;
        }
        for (int d : k_dims_42) {
            EXPECT_LE(nabla_cuda_fattn_mma_launch_of_in(d, d, 4, 2, lim.cc, 32, k_full).nbytes_shared_total, lim.limit)
                << d << " on " << lim.cc;
        }
    }
}

// The variant follows a floating-point comparison with 0, not the bit pattern: -0.0 equals 0 and
// stays plain, while NaN is unequal to 0 and counts as a soft cap.
TEST(CudaFattnMmaF16Plan, SoftCapVariant) {
    const struct {
        const char * name;
        float softcap;
        nabla_cuda_fattn_mma_variant variant;
    } rows[] = {
        {"0.0 plain", 0.0f, nabla_cuda_fattn_mma_variant::plain},
        {"-0.0 plain", -0.0f, nabla_cuda_fattn_mma_variant::plain},
        {"30 soft cap", 30.0f, nabla_cuda_fattn_mma_variant::softcap},
        {"NaN soft cap", std::numeric_limits<float>::quiet_NaN(), nabla_cuda_fattn_mma_variant::softcap},
    };
    tarn_test::ctx_ptr c = tarn_test::make_ctx(16, true);
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        tarn_test::attn a;
        a.ncols = 8;
        a.gqa = 1;
        a.softcap = r.softcap;
        nabla_tensor * dst = tarn_test::build(c.get(), a);
        EXPECT_EQ(nabla_cuda_fattn_mma_case_choice_in({128, 128, 8, 1}, dst, 890, 32, false, k_full).variant,
                  r.variant);
    }
}

// Every shape the pickers return for these column sets has a linked case, and a node the
// selection gives to tensor cores with them is supported.
TEST(CudaFattnMmaF16Plan, LinkedCasesOfTheEightColumnSets) {
    std::set<std::string> linked;
    for (int i = 0; i < nabla_cuda_fattn_mma_case_count(); ++i) {
        const nabla_cuda_fattn_mma_shape s = nabla_cuda_fattn_mma_case_shape(i);
        linked.insert(std::to_string(s.dkq) + "/" + std::to_string(s.ncols1) + "x" + std::to_string(s.ncols2));
    }
    // These loops ask for each shape directly, whatever the selection would do with it. The loops
    // further down come from the other side and start from nodes.
    for (int d : k_dims_81) {
        EXPECT_NE(nabla_cuda_fattn_mma_case_of({d, d, 8, 1}), nullptr) << d;
    }
    for (int d : k_dims_42) {
        EXPECT_NE(nabla_cuda_fattn_mma_case_of({d, d, 4, 2}), nullptr) << d;
    }
    tarn_test::ctx_ptr c = tarn_test::make_ctx(64, true);
    int accepted = 0;
    for (int cc : {750, 890, 1200}) {
        const nabla_cuda_device_entry dev = tarn_test::device(cc);
        for (int d : k_dims_42) {
            for (int gqa : {1, 2}) {
                for (float softcap : {0.0f, 30.0f}) {
                    tarn_test::attn a;
                    a.dkq = d;
                    // The columns are chosen so that columns times gqa is 8 in both cases, 8 * 1
                    // or 4 * 2, to steer the picker towards the eight-column sets.
                    a.ncols = gqa == 1 ? 8 : 4;
                    a.gqa = gqa;
                    a.n_kv = 512;
                    a.softcap = softcap;
                    a.mask = tarn_test::mask_kind::shared;
                    nabla_tensor * dst = tarn_test::build(c.get(), a);
                    // The selection may give a node to another kernel, depending on architecture,
                    // size and soft cap. Such nodes say nothing about these cases and are passed
                    // over.
                    if (nabla_cuda_fattn_select_kernel_on(dev, k_full, dst) != NABLA_CUDA_FATTN_KERNEL_MMA_F16) {
                        continue;
                    }
                    const nabla_cuda_fattn_mma_pick p = nabla_cuda_fattn_mma_pick_in(dst, cc, k_full);
                    // A node that the selection gives to tensor cores must also get a shape from
                    // the picker, otherwise there would be nothing to launch.
                    ASSERT_TRUE(p.ok());
                    // The picker is free to return another column set for the node. Only shapes
                    // whose counts multiply to 8 belong to this test.
                    if (p.shape.ncols1 * p.shape.ncols2 != 8) {
                        continue;
                    }
                    ++accepted;
                    SCOPED_TRACE(std::to_string(d) + " on " + std::to_string(cc));
                    EXPECT_NE(nabla_cuda_fattn_mma_case_of(p.shape), nullptr);
                    // the soft-cap kernels of 40 .. 112 have no body: the selection never sends them
                    EXPECT_TRUE(softcap == 0.0f || d == 128 || d == 256 || d == 512);
                    EXPECT_EQ(nabla_cuda_fattn_select_linked_on(dev, k_full, dst), NABLA_CUDA_FATTN_KERNEL_MMA_F16);
                }
            }
        }
    }
    // All checks inside the loops sit behind two continue statements, so without this count the
    // test would also pass if no node got that far.
    EXPECT_GT(accepted, 0);
}

TEST(CudaFattnMmaF16StreamK, PiecesAndRotation) {
    // a later tile of a block starting at unit 100 with 64 steps: 28 .. 63, then 0 .. 27
    {
        // Unit 128 is the start of tile 2 with 64 steps per tile. The block's own range starts at
        // 100, so the rotation is 128 - 100 = 28, measured from where the block started.
        const int r = fattn_mma_sk_rotation(128, 1000, 10, 64);   // block 1 of 10 owns [100, 200)
        EXPECT_EQ(r, 28);
        // The steps come as two runs, first up to a1 and then 0 up to b1: 36 steps from 28 to 63
        // and 28 steps from 0 to 27, together all 64.
        const fattn_mma_sk_steps s = fattn_mma_sk_steps_of(r, 64, 64, 64);
        EXPECT_EQ(s.first, 28);
        EXPECT_EQ(s.a1, 64);
        EXPECT_EQ(s.b1, 28);
        EXPECT_EQ(s.count, 64);
    }
    int checked = 0;
    // 14 tile counts, 10 step counts and 13 block counts give 1,820 combinations. They include
    // more blocks than units, where some blocks get an empty range and must do nothing.
    for (int tiles = 1; tiles <= 40; tiles += 3) {
        for (int kv = 1; kv <= 70; kv += 7) {
            for (int G = 1; G <= 140; G += 11) {
                // A unit is one K/V step of one tile. Unit u belongs to tile u / kv at step u %
                // kv, and the blocks divide the units among themselves without regard to tile
                // borders.
                const int U = tiles * kv;
                std::vector<int> whole_or_finish(tiles, 0);
                std::vector<std::vector<int>> covered(tiles, std::vector<int>(kv, 0));
                std::vector<std::vector<int>> covered_lim(tiles, std::vector<int>(kv, 0));
                // A limit below kv stands for a tile whose last steps are left out. It is 3 less
                // than kv but at least 1, so 8 steps keep 5 and a single step stays.
                const int limit = std::max(1, kv - 3);
                for (int b = 0; b < G; ++b) {
                    int u = nabla_cuda_fattn_sk_start(U, b, G);
                    // The end of a block is computed as the start of the next one, so neighbouring
                    // ranges meet without a gap or an overlap.
                    const int u_end = nabla_cuda_fattn_sk_start(U, b + 1, G);
                    // the general fix-up's view of this block: a finisher of a tile it did not start
                    const bool fixup_finisher = u < u_end && u % kv != 0 &&
                                                !(u_end / kv == u / kv && u_end % kv != 0);
                    bool first = true;
                    while (u < u_end) {
                        const fattn_mma_sk_piece p = fattn_mma_sk_piece_at(u, u_end, kv);
                        ASSERT_LT(p.tile, tiles);
                        // A piece that isn't a starting one completes its tile, either whole or as
                        // the finisher. The count per tile is compared with 1 after all blocks
                        // have run.
                        if (p.mode != FATTN_MMA_SK_STARTING) {
                            ++whole_or_finish[p.tile];
                        }
                        if (p.mode == FATTN_MMA_SK_FINISHING) {
                            // Only the first piece of a block can finish a tile begun elsewhere,
                            // since each later piece starts on a tile border. The kernel's mode
                            // must also agree with what the fix-up derives from the range alone,
                            // or the fix-up would merge the wrong tiles.
                            EXPECT_TRUE(first && fixup_finisher);
                        }
                        for (int k = p.step_first; k < p.step_end; ++k) {
                            ++covered[p.tile][k];
                        }
                        // The order is rotated by the block's start, but the piece must still
                        // cover the same set of steps. Walking it step by step with the limit
                        // applied checks the kernel's real sequence and not just its end points.
                        const int r = fattn_mma_sk_rotation(u, U, G, kv);
                        const fattn_mma_sk_steps st = fattn_mma_sk_steps_of(r, p.step_end - p.step_first, kv, limit);
                        int k = st.first;
                        for (int n = 0; n < st.count; ++n) {
                            if (k < limit) {
                                ++covered_lim[p.tile][k];
                            }
                            k = fattn_mma_sk_step_after(k, limit);
                        }
                        u = fattn_mma_sk_next(p, kv);
                        first = false;
                    }
                }
                for (int t = 0; t < tiles; ++t) {
                    // Exactly one piece completes each tile. With none the tile's result would be
                    // missing, and with two it would be written twice.
                    ASSERT_EQ(whole_or_finish[t], 1) << tiles << " " << kv << " " << G;
                    for (int k = 0; k < kv; ++k) {
                        ASSERT_EQ(covered[t][k], 1);
                        // Steps below the limit are walked exactly once over all blocks, whichever
                        // way the tile was split. A repeated step would count its K/V entries
                        // twice in the softmax.
                        ASSERT_EQ(covered_lim[t][k], k < limit ? 1 : 0) << tiles << " " << kv << " " << G << " " << k;
                    }
                }
                ++checked;
            }
        }
    }
    EXPECT_GT(checked, 100);
    // the dst_meta places the fix-ups read
    EXPECT_EQ(fattn_mma_meta_finishing(3, 5, 8), 29);
    EXPECT_EQ(fattn_mma_meta_starting(3, 5, 8, 10), 109);
    EXPECT_EQ(fattn_mma_meta_partial(3, 5, 8, 10, 64), 4 * 10 * 8 + 29 * 64);
}

TEST(CudaFattnMmaF16Layout, StridesSizesAndSwizzle) {
    const struct {
        int d;
        // Row stride in 16-bit values. The sizes 64, 128 and 256 keep their own width and are
        // swizzled, while 40, 72, 80, 96 and 112 are padded to a wider stride instead, for example
        // 40 to 56. For 512 the stride is 256, as only a part of the head is held at a time.
        int stride_halves;
        bool swizzled;
        int buffer_bytes;
        int q_bytes;
        // With 4 warps the combine area is four times the Q area, for example 4 * 896 = 3,584 for
        // 40. Only 512 departs from this: its combine area is as large as that of 256.
        int combine_bytes;
    } rows[] = {
        {40, 56, false, 14336, 896, 3584},     {64, 64, true, 16384, 1152, 4608},
        {72, 88, false, 22528, 1408, 5632},    {80, 88, false, 22528, 1408, 5632},
        {96, 104, false, 26624, 1664, 6656},   {112, 120, false, 30720, 1920, 7680},
        {128, 128, true, 32768, 2176, 8704},   {256, 256, true, 32768, 4224, 16896},
        {512, 256, true, 32768, 8320, 16896},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.d);
        const fattn_mma_params cfg = fattn_mma_table_cc800(r.d, r.d, 8);
        // 512 is mapped with 4 x 2 columns because it isn't among the 8 x 1 sizes. The product is
        // 8 in both cases, so the expected sizes remain comparable.
        const fattn_mma_smem m = fattn_mma_smem_of(r.d, r.d, r.d == 512 ? 4 : 8, r.d == 512 ? 2 : 1, cfg, 1, 4);
        EXPECT_EQ(m.k_stride * 2, r.stride_halves);
        EXPECT_EQ(m.swizzled, r.swizzled);
        EXPECT_EQ(m.kv_words * 4, r.buffer_bytes);
        EXPECT_EQ(m.q_words * 4, r.q_bytes);
        EXPECT_EQ(m.combine_words * 4, r.combine_bytes);
        // every word a row chunk maps to lies in its own row and inside the block's memory, and
        // the swizzle permutes the chunks of each row
        for (int row = 0; row < cfg.kv_tile; ++row) {
            std::set<int> seen;
            for (int h2 = 0; h2 < cfg.k_chunk; ++h2) {
                const int wd = fattn_mma_row_word(row, h2, m.k_stride, m.swizzled);
                // The division gives back the row, so a swizzled chunk may move within its row but
                // can't land in a neighbouring one.
                EXPECT_EQ(wd / m.k_stride, row);
                EXPECT_LT(wd, m.total_words);
                seen.insert(wd);
            }
            // The set drops duplicates, so its size equals the chunk count only if no two chunks
            // share a word. A collision would mean that one chunk overwrites another while the
            // tile is loaded.
            ASSERT_EQ((int) seen.size(), cfg.k_chunk);
        }
        // Each area is checked to end inside the total that the launch requests. Nothing here asks
        // for the areas to be disjoint.
        EXPECT_LE(m.mask_off + m.mask_words, m.total_words);
        EXPECT_LE(m.q_off + m.q_words, m.total_words);
        EXPECT_LE(m.combine_off + m.combine_words, m.total_words);
    }
    // The swizzle XORs the chunk with the low three bits of the row: 3 ^ 5 = 6, and row 11 gives
    // the same since 11 & 7 = 3. Without swizzling the chunk stays 5.
    EXPECT_EQ(fattn_mma_chunk_at(3, 5, true), 6);
    EXPECT_EQ(fattn_mma_chunk_at(11, 5, true), 6);
    EXPECT_EQ(fattn_mma_chunk_at(3, 5, false), 5);
    // the two-stage map keeps K and V apart, the mask after both
    const fattn_mma_params cfg = fattn_mma_table_cc800(128, 128, 8);
    const fattn_mma_smem m2 = fattn_mma_smem_of(128, 128, 4, 2, cfg, 2, 4);
    // Offsets are in words: K takes 128 * 64 = 8,192 words and V as many again, so the mask begins
    // at 16,384. The total of 16,656 words is the 66,624 bytes expected for the two-stage launches
    // above.
    EXPECT_EQ(m2.v_off, 128 * 64);
    EXPECT_EQ(m2.mask_off, 2 * 128 * 64);
    EXPECT_EQ(m2.total_words * 4, 66624);
}
}   // namespace
