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
#include "backend/cuda-support.h"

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

// The 8/1 list stops at 256, while the 4/2 list below also has 512. Both tests that walk head
// sizes share these arrays, so adding a size here demands both a shared-memory fit and a linked
// case for it.
const int k_dims_81[] = {40, 64, 72, 80, 96, 112, 128, 256};
const int k_dims_42[] = {40, 64, 72, 80, 96, 112, 128, 256, 512};

// Checks one plan from three sides: the launch parameters, the case choice made from a built node,
// and the shared-memory map computed on the host. They have to report the same byte total, because
// the host sizes the block memory that the map's offsets index into.
TEST(CudaFattnMmaF16Plan, MembersByArchitecture) {
    const struct {
        const char * name;
        int d, ncols1, ncols2, cc;
        int nwarps, pad;
        size_t total;
        // A two-stage plan holds a second buffer of keys. For 4/2 at head size 128 the total goes
        // from 33856 on 750 to 66624 on 800, and the difference of 32768 bytes is 128 rows of 128
        // half-precision values.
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
        // The node repeats the row's shape, since the case choice takes the shape and the node
        // separately and the two have to describe the same attention.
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
        // The map is given 0 stages unless heads are packed (ncols2 > 1) and the architecture is
        // at least 800, so stages from the table have no effect on the other rows. It counts
        // 4-byte words, hence the factor 4 in the comparison.
        const fattn_mma_smem m = fattn_mma_smem_of(r.d, r.d, r.ncols1, r.ncols2, l.cfg, stages, l.nwarps);
        EXPECT_EQ((size_t) m.total_words * 4, r.total);
    }
    // every member fits the opt-in limit of each architecture
    const struct {
        int cc;
        size_t limit;
    } limits[] = {{750, 65536},  {800, 166912},  {860, 101376}, {890, 101376},
                  {900, 232448}, {1000, 232448}, {1200, 101376}};
    // The bound is inclusive: a total equal to the limit still passes. Each architecture is paired
    // with each head size of both column sets, so a larger buffer in the parameter table shows up
    // here with its size and architecture.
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

// The expected variants are those of a plain comparison with 0.0f. Negative zero compares equal to
// zero and stays plain, while NaN compares unequal to everything and so takes the soft-cap kernel.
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
    for (int d : k_dims_81) {
        EXPECT_NE(nabla_cuda_fattn_mma_case_of({d, d, 8, 1}), nullptr) << d;
    }
    for (int d : k_dims_42) {
        EXPECT_NE(nabla_cuda_fattn_mma_case_of({d, d, 4, 2}), nullptr) << d;
    }
    tarn_test::ctx_ptr c = tarn_test::make_ctx(64, true);
    // Counts the nodes that reach the checks. The loop skips combinations freely, so without the
    // final check for a count above 0 the test could pass having verified nothing.
    int accepted = 0;
    for (int cc : {750, 890, 1200}) {
        const nabla_cuda_device_entry dev = tarn_test::device(cc);
        for (int d : k_dims_42) {
            for (int gqa : {1, 2}) {
                for (float softcap : {0.0f, 30.0f}) {
                    tarn_test::attn a;
                    a.dkq = d;
                    // Both settings keep eight columns in total: 8 query rows of one head, or 4
                    // query rows of 2 packed heads.
                    a.ncols = gqa == 1 ? 8 : 4;
                    a.gqa = gqa;
                    a.n_kv = 512;
                    a.softcap = softcap;
                    a.mask = tarn_test::mask_kind::shared;
                    nabla_tensor * dst = tarn_test::build(c.get(), a);
                    if (nabla_cuda_fattn_select_kernel_on(dev, k_full, dst) != NABLA_CUDA_FATTN_KERNEL_MMA_F16) {
                        continue;
                    }
                    // The picker runs after the selection has named the tensor-core kernel for
                    // this node, so a failed pick at this point means the two disagree, and the
                    // test stops there.
                    const nabla_cuda_fattn_mma_pick p = nabla_cuda_fattn_mma_pick_in(dst, cc, k_full);
                    ASSERT_TRUE(p.ok());
                    // The picker may choose another column set for the same node. This test covers
                    // the sets of eight columns, so other products are skipped, not failed.
                    if (p.shape.ncols1 * p.shape.ncols2 != 8) {
                        continue;
                    }
                    ++accepted;
                    SCOPED_TRACE(std::to_string(d) + " on " + std::to_string(cc));
                    EXPECT_NE(nabla_cuda_fattn_mma_case_of(p.shape), nullptr);
                    // the soft-cap kernels of 40 .. 112 have no body: the selection never sends them
                    EXPECT_TRUE(fattn_mma_has_body(d, d, softcap != 0.0f));
                    // the support answer follows, for this build's architectures
                    if (cc != 750) {
                        EXPECT_TRUE(nabla_cuda_op_conditions_hold(dev, dst));
                    }
                    EXPECT_EQ(nabla_cuda_fattn_select_linked_on(dev, k_full, dst), NABLA_CUDA_FATTN_KERNEL_MMA_F16);
                }
            }
        }
    }
    EXPECT_GT(accepted, 0);
}

// First a rotation worked by hand, then a sweep that replays every block's pieces for many sizes
// and counts how often each step of each tile is visited, and last the index arithmetic of the
// metadata buffer.
TEST(CudaFattnMmaF16StreamK, PiecesAndRotation) {
    // a later tile of a block starting at unit 100 with 64 steps: 28 .. 63, then 0 .. 27
    {
        // Unit 128 is the first unit of tile 2 (128 / 64) and lies 28 units past the block's start
        // at 100, which is the rotation expected here.
        const int r = fattn_mma_sk_rotation(128, 1000, 10, 64);   // block 1 of 10 owns [100, 200)
        EXPECT_EQ(r, 28);
        // The steps come back as two runs: the first goes from first up to a1, the second from 0
        // up to b1. Here that is 28 to 63 (36 steps) and 0 to 27 (28 steps), together the 64 of
        // count.
        const fattn_mma_sk_steps s = fattn_mma_sk_steps_of(r, 64, 64, 64);
        EXPECT_EQ(s.first, 28);
        EXPECT_EQ(s.a1, 64);
        EXPECT_EQ(s.b1, 28);
        EXPECT_EQ(s.count, 64);
    }
    int checked = 0;
    for (int tiles = 1; tiles <= 40; tiles += 3) {
        for (int kv = 1; kv <= 70; kv += 7) {
            // G runs past the number of units in the small cases: with 1 tile of 1 step and 12
            // blocks, at least 11 blocks own an empty range. For those u equals u_end and the loop
            // over pieces doesn't run.
            for (int G = 1; G <= 140; G += 11) {
                const int U = tiles * kv;
                // Counts the pieces that bring a tile to its end, either whole or as a finisher.
                // Exactly one such piece per tile means its output is written once, with none
                // missing and none written twice.
                std::vector<int> whole_or_finish(tiles, 0);
                std::vector<std::vector<int>> covered(tiles, std::vector<int>(kv, 0));
                std::vector<std::vector<int>> covered_lim(tiles, std::vector<int>(kv, 0));
                // Stands for a tile whose real steps end before its kv units do: kv 8 gives 5, kv
                // 64 gives 61, and kv 1 stays at 1 so that at least one step remains.
                const int limit = std::max(1, kv - 3);
                for (int b = 0; b < G; ++b) {
                    int u = nabla_cuda_fattn_sk_start(U, b, G);
                    const int u_end = nabla_cuda_fattn_sk_start(U, b + 1, G);
                    // the general fix-up's view of this block: a finisher of a tile it did not start
                    const bool fixup_finisher = u < u_end && u % kv != 0 && !(u_end / kv == u / kv && u_end % kv != 0);
                    // A finishing piece can only come first in a block, since every later piece
                    // begins where the previous tile ended. The flag lets the check below compare
                    // the piece's mode with the fix-up's own view of the block.
                    bool first = true;
                    while (u < u_end) {
                        const fattn_mma_sk_piece p = fattn_mma_sk_piece_at(u, u_end, kv);
                        ASSERT_LT(p.tile, tiles);
                        if (p.mode != FATTN_MMA_SK_STARTING) {
                            ++whole_or_finish[p.tile];
                        }
                        if (p.mode == FATTN_MMA_SK_FINISHING) {
                            EXPECT_TRUE(first && fixup_finisher);
                        }
                        // Plain order: the pieces of all blocks taken together must cover steps 0
                        // to kv - 1 of each tile once.
                        for (int k = p.step_first; k < p.step_end; ++k) {
                            ++covered[p.tile][k];
                        }
                        // Rotated order for the same piece. The walk starts at st.first and moves
                        // on by fattn_mma_sk_step_after, which is told the limit. Steps at or past
                        // the limit aren't counted, and the check below demands one visit for each
                        // step under it and none for the rest.
                        const int r = fattn_mma_sk_rotation(u, U, G, kv);
                        const fattn_mma_sk_steps st = fattn_mma_sk_steps_of(r, p.step_end - p.step_first, kv, limit);
                        int k = st.first;
                        for (int n = 0; n < st.count; ++n) {
                            if (k < limit) {
                                ++covered_lim[p.tile][k];
                            }
                            k = fattn_mma_sk_step_after(k, limit);
                        }
                        // The loop depends on this advancing to the unit after the piece. Skipping
                        // or repeating a unit here would show up as a step count other than 1.
                        u = fattn_mma_sk_next(p, kv);
                        first = false;
                    }
                }
                for (int t = 0; t < tiles; ++t) {
                    // These are fatal checks, so the first wrong combination ends the test and its
                    // sizes are printed once, not for thousands of later steps.
                    ASSERT_EQ(whole_or_finish[t], 1) << tiles << " " << kv << " " << G;
                    for (int k = 0; k < kv; ++k) {
                        ASSERT_EQ(covered[t][k], 1);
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
    // The buffer has one finishing pair per block and column, then as many starting pairs. Block
    // 3, column 5 of 8 is entry 3 * 8 + 5 = 29, and the starting pair follows 10 * 8 = 80
    // finishing ones, at 109.
    EXPECT_EQ(fattn_mma_meta_starting(3, 5, 8, 10), 109);
    // Partial values are indexed in floats, not in pairs. The two runs of 80 pairs take 4 * 80 =
    // 320 floats, and 29 earlier columns of 64 values take 1856, so this column starts at 2176.
    EXPECT_EQ(fattn_mma_meta_partial(3, 5, 8, 10, 64), 4 * 10 * 8 + 29 * 64);
}

// Fixes the sizes of the single-stage map for each head size, checks that row chunks stay in their
// row and every region ends inside the total, then checks the two-stage offsets by hand.
TEST(CudaFattnMmaF16Layout, StridesSizesAndSwizzle) {
    const struct {
        int d;
        // Row length in half-precision values, padding included. Head size 40 takes 56, which is
        // 112 bytes, and 128 such rows make the 14336 bytes of its buffer. For 512 the stride is
        // 256, since a row of the buffer holds a chunk of the head, not all of it.
        int stride_halves;
        bool swizzled;
        int buffer_bytes;
        // Eight query columns. The sizes with swizzled rows carry 8 more values a column: 64 gives
        // 8 * (64 + 8) * 2 = 1152 bytes. The padded sizes use the stride as it is: 40 gives 8 * 56
        // * 2 = 896.
        int q_bytes;
        // Four times the query region in every row but 512, where it equals that of 256 because it
        // is sized by the 256-value chunk and not by the full head.
        int combine_bytes;
    } rows[] = {
        {40, 56, false, 14336, 896, 3584},   {64, 64, true, 16384, 1152, 4608},    {72, 88, false, 22528, 1408, 5632},
        {80, 88, false, 22528, 1408, 5632},  {96, 104, false, 26624, 1664, 6656},  {112, 120, false, 30720, 1920, 7680},
        {128, 128, true, 32768, 2176, 8704}, {256, 256, true, 32768, 4224, 16896}, {512, 256, true, 32768, 8320, 16896},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.d);
        const fattn_mma_params cfg = fattn_mma_table_cc800(r.d, r.d, 8);
        const fattn_mma_smem m = fattn_mma_smem_of(r.d, r.d, r.d == 512 ? 4 : 8, r.d == 512 ? 2 : 1, cfg, 1, 4);
        // The map keeps strides in 4-byte words, each holding two half-precision values.
        EXPECT_EQ(m.k_stride * 2, r.stride_halves);
        EXPECT_EQ(m.swizzled, r.swizzled);
        EXPECT_EQ(m.kv_words * 4, r.buffer_bytes);
        EXPECT_EQ(m.q_words * 4, r.q_bytes);
        EXPECT_EQ(m.combine_words * 4, r.combine_bytes);
        // every word a row chunk maps to lies in its own row and inside the block's memory, and
        // the swizzle permutes the chunks of each row
        for (int row = 0; row < cfg.kv_tile; ++row) {
            // Collects the distinct words of one row. Finding k_chunk of them, all within the
            // row's k_stride words, proves that no two chunk positions share a word, with or
            // without the swizzle.
            std::set<int> seen;
            for (int h2 = 0; h2 < cfg.k_chunk; ++h2) {
                const int wd = fattn_mma_row_word(row, h2, m.k_stride, m.swizzled);
                EXPECT_EQ(wd / m.k_stride, row);
                EXPECT_LT(wd, m.total_words);
                seen.insert(wd);
            }
            ASSERT_EQ((int) seen.size(), cfg.k_chunk);
        }
        EXPECT_LE(m.mask_off + m.mask_words, m.total_words);
        EXPECT_LE(m.q_off + m.q_words, m.total_words);
        EXPECT_LE(m.combine_off + m.combine_words, m.total_words);
    }
    // With the swizzle on, the place is the chunk index combined with the row's low three bits by
    // exclusive or: 3 and 5 give 6. Row 11 has the same low bits as row 3 and so gives 6 too. With
    // it off the index stays 5.
    EXPECT_EQ(fattn_mma_chunk_at(3, 5, true), 6);
    EXPECT_EQ(fattn_mma_chunk_at(11, 5, true), 6);
    EXPECT_EQ(fattn_mma_chunk_at(3, 5, false), 5);
    // the two-stage map keeps K and V apart, the mask after both
    const fattn_mma_params cfg = fattn_mma_table_cc800(128, 128, 8);
    const fattn_mma_smem m2 = fattn_mma_smem_of(128, 128, 4, 2, cfg, 2, 4);
    // Offsets are in words: 128 rows of 64 words put V at 8192 and the mask at 16384. The total of
    // 66624 bytes is 16656 words, which leaves 272 words after both buffers.
    EXPECT_EQ(m2.v_off, 128 * 64);
    EXPECT_EQ(m2.mask_off, 2 * 128 * 64);
    EXPECT_EQ(m2.total_words * 4, 66624);
}

// The kernel's arithmetic over whole tiles on the host: per block and piece of its stream-k
// range, per warp its own 16-row groups of each step with the kernel's softmax functions, the
// end-of-tile merge of the warps with the sink, the three output modes, then the general fix-up.
struct model_case {
    const char * name;
    int d, ncols1, ncols2;
    // heads should be a multiple of kv_heads, as the model gets the heads per K/V head by integer
    // division: 40 heads on 2 give 20.
    int n_q, heads, kv_heads, n_kv;
    // The fields from here on have defaults, so a row lists the first eight values by position and
    // then sets what it exercises by name. Reordering the integers above would silently change the
    // meaning of the rows.
    float max_bias = 0.0f;
    float softcap = 0.0f;
    bool sinks = false;
    int rel = 0;   // row length of banded relative logits
    bool kv_rows = false;
    bool masked_column = false;   // query row 1 sees no key
    int dv = 0;                   // V's head size, 0: d; 576/512 reads V as K's first 512 values
    int open_keys = -1;           // the keys each mask row leaves open, -1: a random fifth masked
    int n_kv_max = 0;             // the sparse path with lists of n_kv_max * ncols1 slots
    int open_shift = 0;           // with open_keys: row r's open keys shifted by open_shift * r
    bool nan_tail = false;        // K and V views of buffers whose rows past the keys hold NaN
    float sink_value = NAN;       // with sinks: every head's sink, NaN: random ones
};

// What a model run saw besides its output.
struct model_stats {
    int rel_raises = 0;   // steps whose carried maximum the relative-logit rule raised
};

// The mask compaction on the host, as the compaction kernel's threads do it (8 warps of 32 voting
// on 256 keys at a time, a key open when one of the tile's rows below ne01 leaves it open): lists
// of query tile s * tiles + r (tiles of ncols1 rows) at (s * tiles + r) * cap, their lengths after
// all lists.
std::vector<int> compact_lists(const nabla_tensor * mask, int ne01, int ncols1, int cap) {
    const int ne30 = (int) mask->ne[0];
    const int ne33 = (int) mask->ne[3];
    const int tiles = (ne01 + ncols1 - 1) / ncols1;
    const int rows = tiles * ne33;
    // The mask pointer below is to 16-bit values, so the byte stride is halved to step from row to
    // row.
    const int64_t s31 = mask->nb[1] / 2;
    // One allocation holds both parts: the slots of all lists first, then one length per list. For
    // 20 query rows in tiles of 8 with a cap of 360 there are 3 lists, slots 0 to 1079, and
    // lengths at 1080 to 1082.
    std::vector<int> out((size_t) rows * (cap + 1), -7);   // -7: a slot nobody wrote
    for (int s = 0; s < ne33; ++s) {
        for (int r = 0; r < tiles; ++r) {
            const uint16_t * tile = (const uint16_t *) ((const char *) mask->data + (int64_t) s * mask->nb[3] +
                                                        (int64_t) r * ncols1 * mask->nb[1]);
            const int nrows = nabla_cuda_fattn_tile_rows(r, ncols1, ne01);
            int * list = out.data() + ((size_t) s * tiles + r) * cap;
            int n = 0;
            // Stops once the list is full. n can pass cap inside the last group, because the
            // group's whole count is added even when some of its keys found no slot.
            for (int k0 = 0; k0 < ne30 && n < cap; k0 += 256) {
                int counts[8];
                uint32_t ballots[8];
                for (int w = 0; w < 8; ++w) {
                    ballots[w] = 0;
                    for (int l = 0; l < 32; ++l) {
                        const int k = k0 + 32 * w + l;
                        // The bound is tested before the mask is read, since the last group of 256
                        // can reach past the row: with 300 keys, positions 300 to 511 vote closed
                        // without touching memory.
                        if (k < ne30 && nabla_cuda_fattn_tile_key_open(tile, s31, nrows, k)) {
                            ballots[w] |= 1u << l;
                        }
                    }
                    counts[w] = __builtin_popcount(ballots[w]);
                }
                // A second pass is needed because a key's slot depends on the counts of all eight
                // warps, which are known only after the whole group has voted. A slot at or past
                // cap is dropped.
                int total = 0;
                for (int w = 0; w < 8; ++w) {
                    for (int l = 0; l < 32; ++l) {
                        const nabla_cuda_fattn_compact_slot slot =
                            nabla_cuda_fattn_compact_slot_of(n, counts, w, ballots[w], l);
                        if ((ballots[w] >> l & 1u) && slot.at < cap) {
                            list[slot.at] = k0 + 32 * w + l;
                        }
                        total = slot.total;
                    }
                }
                // n is the base of every slot in the group, so it moves on only after the group's
                // keys are placed.
                n += total;
            }
            // The stored length is cut to cap, so that readers never walk past the slots of their
            // own list.
            out[(size_t) rows * cap + (size_t) s * tiles + r] = n < cap ? n : cap;
        }
    }
    return out;
}

// Rounds a value to half precision and back. The model uses it wherever it keeps Q, the scale or a
// softmax weight at half precision, so that its result carries the same rounding.
float h16(float x) { return nabla_fp16_to_fp32(nabla_fp32_to_fp16(x)); }

// Runs in two phases. Each of the G blocks walks its range of units and leaves results in out and
// merge data in meta, then the fix-up joins tiles split between blocks. It takes sources and
// parameters from dst but never its data, so the operator's result can't leak into the comparison.
void run_model(const model_case & mc, int G, const nabla_tensor * dst, std::vector<float> & out,
               model_stats * stats = nullptr) {
    const nabla_tensor * q = dst->src[0];
    const nabla_tensor * k = dst->src[1];
    const nabla_tensor * v = dst->src[2];
    const nabla_tensor * mask = dst->src[3];
    const nabla_tensor * sinks = dst->src[4];
    const nabla_tensor * rows = dst->src[5];
    // Source 6 is read as relative logits only when the node isn't the ordinary attention
    // operator. A null rel switches off the carried raise and the distance lookup further down.
    const nabla_tensor * rel = dst->op == NABLA_OP_FLASH_ATTN_EXT ? nullptr : dst->src[6];
    const int D = mc.d, DV = mc.dv != 0 ? mc.dv : mc.d, ncols1 = mc.ncols1, ncols2 = mc.ncols2, ncols = ncols1 * ncols2;
    const fattn_mma_params cfg = fattn_mma_table_cc800(D, DV, ncols);
    const int kv_step = cfg.kv_tile;
    // the kernel's own division of a step's keys and the tile's columns among the warps
    const fattn_mma_warps wl = fattn_mma_warps_of(ncols, cfg.threads / 32, kv_step);
    EXPECT_TRUE(fattn_mma_warps_fit(wl, ncols, cfg.threads / 32, kv_step));
    // parts is the number of warps that split the keys of one column, and ngroups the number of
    // 16-row groups each of them takes per step. Each part keeps its own maximum, sum and
    // accumulator until the end of the piece.
    const int parts = wl.along_kv, ngroups = wl.ngroups;
    const int ne01 = mc.n_q, ne02 = mc.heads, ne12 = mc.kv_heads;
    const bool sparse = mc.n_kv_max > 0;
    std::vector<int> lists;
    const int cap = std::min(mc.n_kv_max * ncols1, mc.n_kv);
    if (sparse) {
        lists = compact_lists(mask, ne01, ncols1, cap);
    }
    // The key count that fixes the number of steps. In the sparse case it is the capacity of a
    // list, not its filled length, so each tile has the same number of units. With kv_rows it is
    // the length of the index, which is shorter than the K tensor.
    const int ne11 = sparse ? cap : rows != nullptr ? (int) rows->ne[0] : mc.n_kv;
    const float softcap = nabla_get_op_params_f32(dst, 2);
    // the launcher hands the kernel the scale divided by the cap
    const float scale = nabla_get_op_params_f32(dst, 0) / (softcap != 0.0f ? softcap : 1.0f);
    const float max_bias = rel != nullptr ? -(float) mc.rel : nabla_get_op_params_f32(dst, 1);
    const int gqa = ne02 / ne12;
    // Despite its name this is the largest power of two not above the head count, not an exponent:
    // 8 heads give 8, 3 heads give 2. With a bias of 8 over 8 heads, m0 is 2 to the power -1, or
    // 0.5, and m1 is 2 to the power -0.5, about 0.707.
    const uint32_t n_head_log2 = 1u << (uint32_t) floorf(log2f((float) ne02));
    const float m0 = powf(2.0f, -max_bias / (float) n_head_log2);
    const float m1 = powf(2.0f, -(max_bias / 2.0f) / (float) n_head_log2);
    const fattn_mma_sk_dims dims = fattn_mma_sk_dims_of(ne11, kv_step, ne01, ncols1, ncols2, ne02, ne12, 1);
    const int U = fattn_mma_sk_units(dims);
    // The rotated step order is used just for packed heads with a two-stage table entry outside
    // the sparse path. The other cases walk their steps upwards.
    const bool two_stage = ncols2 > 1 && cfg.stages == 2 && !sparse;
    out.assign((size_t) ne01 * ne02 * DV, 0.0f);
    // Per block and column: two pairs of maximum and sum, which are 4 floats, and DV partial
    // values, stored as float2 and therefore halved. For 5 blocks, 8 columns and 64 values that is
    // 5 * 8 * 68 / 2 = 1360, plus one spare.
    std::vector<float2> meta((size_t) G * ncols * (DV + 4) / 2 + 1);
    // Goes by byte strides and not by row length, because V can be a view into wider K rows and
    // both can be views of longer buffers.
    auto f16_at = [](const nabla_tensor * t, int64_t i0, int64_t i1, int64_t i2) {
        return nabla_fp16_to_fp32(
            *(const nabla_fp16_t *) ((const char *) t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2]));
    };
    for (int b = 0; b < G; ++b) {
        int u = nabla_cuda_fattn_sk_start(U, b, G);
        const int u_end = nabla_cuda_fattn_sk_start(U, b + 1, G);
        while (u < u_end) {
            const fattn_mma_sk_piece p = fattn_mma_sk_piece_at(u, u_end, dims.kv_tiles);
            const fattn_mma_sk_tile t = fattn_mma_sk_tile_of(p.tile, dims);
            // First query head of the tile's group. With 20 heads per K/V head packed by 16, K/V
            // head 1 and group 1 start at 20 + 16 = 36, which leaves heads 36 to 39 for that
            // group.
            const int zt = t.hk * gqa + t.g * ncols2;
            std::vector<int> steps;
            const int * list =
                sparse ? lists.data() + fattn_mma_sparse_list_at(t.s, 1, dims.q_tiles, t.jt, ne11) : nullptr;
            const int list_n = sparse ? lists[fattn_mma_sparse_count_at(t.s, 1, dims.q_tiles, t.jt, ne11)] : 0;
            if (sparse) {
                const int limit = fattn_mma_sparse_steps(list_n, kv_step, dims.kv_tiles);
                const int end = std::min(p.step_end, limit);
                // Takes at least one step even when the list is empty or ends before this piece.
                // Such a step holds nothing but padding of weight 0, so the piece still produces
                // its maximum and sum and the merge needs no special case.
                for (int kb = p.step_first; kb < std::max(end, p.step_first + 1); ++kb) {
                    steps.push_back(kb);
                }
            } else if (two_stage) {
                const fattn_mma_sk_steps st =
                    fattn_mma_sk_steps_of(fattn_mma_sk_rotation(u, U, G, dims.kv_tiles), p.step_end - p.step_first,
                                          dims.kv_tiles, dims.kv_tiles);
                for (int n = 0, kb = st.first; n < st.count; ++n, kb = fattn_mma_sk_step_after(kb, dims.kv_tiles)) {
                    steps.push_back(kb);
                }
            } else {
                for (int kb = p.step_first; kb < p.step_end; ++kb) {
                    steps.push_back(kb);
                }
            }
            const float slope = ncols2 == 1 ? fattn_mma_alibi_slope(zt, max_bias, m0, m1, n_head_log2) : 1.0f;
            for (int j = 0; j < ncols; ++j) {
                // Packed heads are neighbours within a query row. In a 4x2 tile with jt 1, column
                // 5 is row 4 + 5 / 2 = 6 and head 5 % 2 = 1 of the group.
                const int qi = t.jt * ncols1 + j / ncols2;
                const int c = j % ncols2;
                const int h = zt + c;
                // False for columns that merely fill up the tile: rows past the last query, or
                // heads past the group. With 3 heads packed by 2, the second group has one real
                // column and one unused. Such columns keep a zero query and must not reach out.
                const bool ok = qi < ne01 && (ncols2 == 1 || t.g * ncols2 + c < gqa);
                // The remainder keeps a filler row inside the mask: with 5 queries in a tile of 8,
                // row 6 reads mask row 1. Real rows are below ne01 and are unchanged.
                const int mrow = (t.jt * ncols1 + j / ncols2) % ne01;
                std::vector<float> qh(D, 0.0f);
                // Three roundings happen here: the scale, the query value, and their product.
                const float sh = h16(scale);
                for (int i = 0; ok && i < D; ++i) {
                    const float x = *(const float *) ((const char *) q->data + i * 4 + qi * q->nb[1] + h * q->nb[2]);
                    qh[i] = h16(h16(x) * sh);
                }
                std::vector<float> mw(parts), sw(parts);
                std::vector<std::vector<float>> acc(parts, std::vector<float>(DV, 0.0f));
                for (int w = 0; w < parts; ++w) {
                    // the kernel's lanes g = 0..7 each sum the rows r of the warp with r mod 8 = g, and
                    // each raises its carried maximum on its own partial sum
                    float m = k_fattn_mma_max_start, lane_sum[8] = {};
                    for (int kb : steps) {
                        std::vector<float> sc;
                        std::vector<int> src;
                        // The running maximum starts from the carried one, possibly raised by each
                        // lane's partial sum when there are relative logits. This has to be
                        // settled before the scores of the step are added.
                        float mx = m;
                        for (float ls : lane_sum) {
                            mx = std::max(mx, fattn_mma_max_carried(m, ls, rel != nullptr));
                        }
                        if (stats != nullptr && mx != m) {
                            ++stats->rel_raises;
                        }
                        for (int i = 0; i < ngroups; ++i) {
                            for (int r = 0; r < 16; ++r) {
                                // Deals the step's keys to the warps in turns of 16. With steps of
                                // 64 keys and 2 parts, step 1, warp 1, group 1, row 3 is key 64 +
                                // 16 * (1 + 2 * 1) + 3 = 115.
                                const int kp = kb * kv_step + 16 * (w + parts * i) + r;
                                float x = -INFINITY;
                                int row = 0;
                                // the sparse slot's key, or -1 for padding (row 0, weight 0)
                                const int key = sparse ? fattn_mma_sparse_key(list, list_n, kp) : kp;
                                if (sparse && key < 0) {
                                    // padding
                                } else if (kp < ne11) {
                                    // Finds the K and V row behind a key slot. A kv_rows entry of
                                    // -1 is clamped to row 0 so that the read stays in bounds, and
                                    // it is the mask that has to close that key.
                                    row = sparse            ? key
                                          : rows != nullptr ? std::max(((const int *) rows->data)[kp], 0)
                                                            : kp;
                                    float dot = 0.0f;
                                    for (int e = 0; e < D; ++e) {
                                        dot += qh[e] * f16_at(k, e, row, t.hk);
                                    }
                                    float rl = 0.0f;
                                    // Distance from the query back to the key, with the queries
                                    // taken as the last ne01 of ne11 positions. A key after the
                                    // query gives a negative distance, and one at mc.rel or beyond
                                    // falls outside the band. Both keep a relative logit of 0.
                                    const int dd = (ne11 - ne01) + qi - kp;
                                    if (rel != nullptr && qi < ne01 && dd >= 0 && dd < mc.rel) {
                                        rl = ((const float *) rel->data)[((int64_t) qi * ne02 + h) * mc.rel + dd];
                                    }
                                    // The mask is read at the key position, not at the row that
                                    // kv_rows maps it to, as mask columns follow the index order.
                                    const float mv = mask != nullptr ? f16_at(mask, key, mrow, 0) : 0.0f;
                                    x = fattn_mma_score(dot, softcap != 0.0f, softcap, rl, slope, mv);
                                }
                                sc.push_back(x);
                                src.push_back(row);
                                mx = std::max(mx, fattn_mma_max_term(x));
                            }
                        }
                        // The sums so far were formed against the old maximum, so they are scaled
                        // to the new one before any term of this step is added. Both the lane sums
                        // and the values need the same factor, or their ratio would drift.
                        const float m_new = std::max(m, mx);
                        const float f = fattn_mma_rescale(m, m_new);
                        m = m_new;
                        for (float & ls : lane_sum) {
                            ls *= f;
                        }
                        for (float & a : acc[w]) {
                            a *= f;
                        }
                        // Weights need the maximum of the whole step, which is why the scores were
                        // buffered above and not used at once. A weight of 0 skips the read of V.
                        for (size_t i = 0; i < sc.size(); ++i) {
                            const float pr = h16(fattn_mma_prob(sc[i], m));
                            lane_sum[i % 8] += pr;   // sc holds the rows 16 by 16 in order
                            for (int e = 0; pr != 0.0f && e < DV; ++e) {
                                acc[w][e] += pr * f16_at(v, e, src[i], t.hk);
                            }
                        }
                    }
                    // The lanes are kept apart only for the raise rule. From here on the warp has
                    // a single maximum and a single sum.
                    mw[w] = m;
                    sw[w] = 0.0f;
                    for (float ls : lane_sum) {
                        sw[w] += ls;
                    }
                }
                // The sink is folded in once per column: by warp 0 alone, and only by the piece
                // that ends the tile. Repeating it in other warps or in starting pieces would
                // count its weight more than once. It comes before the merge, so the common
                // maximum takes it into account.
                if (p.mode != FATTN_MMA_SK_STARTING && sinks != nullptr && ok) {
                    const float f = fattn_mma_fold_sink(mw[0], sw[0], ((const float *) sinks->data)[h]);
                    for (float & a : acc[0]) {
                        a *= f;
                    }
                }
                // The warps saw different keys and have different maxima. Each one's sum and
                // values are scaled to the largest of them, M, after which they can simply be
                // added.
                float M = mw[0];
                for (int w = 1; w < parts; ++w) {
                    M = std::max(M, mw[w]);
                }
                std::vector<float> e_w(parts);
                float S = 0.0f;
                for (int w = 0; w < parts; ++w) {
                    e_w[w] = fattn_mma_warp_factor(mw[w], M);
                    S += sw[w] * e_w[w];
                }
                // A piece that covers part of a tile leaves its maximum and sum for the fix-up. A
                // whole tile needs neither and is divided by its sum below.
                if (p.mode == FATTN_MMA_SK_FINISHING) {
                    meta[fattn_mma_meta_finishing(b, j, ncols)] = make_float2(M, S);
                } else if (p.mode == FATTN_MMA_SK_STARTING) {
                    meta[fattn_mma_meta_starting(b, j, ncols, G)] = make_float2(M, S);
                }
                // A filler column has no place in out: its row may lie past the end, and its head
                // index may belong to the next group. A starting piece goes on, as it writes to
                // its own slot in meta.
                if (!ok && p.mode != FATTN_MMA_SK_STARTING) {
                    continue;
                }
                for (int e = 0; e < DV; ++e) {
                    float val = 0.0f;
                    for (int w = 0; w < parts; ++w) {
                        val += e_w[w] * acc[w][e];
                    }
                    // Only a whole tile is normalised here. Finishing and starting pieces store
                    // weighted sums that aren't yet divided, since part of the total weight lies
                    // in another block.
                    if (p.mode == FATTN_MMA_SK_WHOLE) {
                        val = nabla_cuda_fattn_finish(val, S);
                    }
                    if (p.mode == FATTN_MMA_SK_STARTING) {
                        ((float *) meta.data())[fattn_mma_meta_partial(b, j, ncols, G, DV) + e] = val;
                    } else {
                        out[((size_t) qi * ne02 + h) * DV + e] = val;
                    }
                }
            }
            u = fattn_mma_sk_next(p, dims.kv_tiles);
        }
    }
    // Units per K/V head sequence, per K/V head, per head group and per tile, so that the fix-up
    // can find a unit's place by division. With 3 steps a tile, 2 query tiles and 2 groups, a tile
    // is 3 units, a group 6 and a K/V head 12.
    const int kq = dims.kv_tiles;
    const uint3 fd_seq = nabla_cuda_fastdiv_init((uint64_t) kq * dims.group_tiles * dims.q_tiles * ne12);
    const uint3 fd_head = nabla_cuda_fastdiv_init((uint64_t) kq * dims.group_tiles * dims.q_tiles);
    const uint3 fd_group = nabla_cuda_fastdiv_init((uint64_t) kq * dims.q_tiles);
    const uint3 fd_tile = nabla_cuda_fastdiv_init((uint64_t) kq);
    // Starts after all blocks have run, because a finished tile may need partial values from
    // several other blocks. It works on out in place, one element per call, and is called for
    // filler columns too.
    for (int b = 0; b < G; ++b) {
        for (int j = 0; j < ncols1; ++j) {
            for (int c = 0; c < ncols2; ++c) {
                for (int e = 0; e < DV; ++e) {
                    nabla_cuda_fattn_fixup_general_elem(out.data(), meta.data(), ne01, ne02, gqa, U, fd_seq, fd_head,
                                                        fd_group, fd_tile, ncols1, ncols2, DV, b, G, j, c, e);
                }
            }
        }
    }
}

// Each row is built as a node, computed by the CPU operator, then run through the model with one
// to five blocks. The rows vary column sets, head sizes, masks, sinks, relative logits and sparse
// lists.
TEST(CudaFattnMmaF16Model, TilesMergedByTheFixupMatchTheCpu) {
    std::vector<model_case> rows;
    {
        model_case m = {"64 8x1 mask and ALiBi 8", 64, 8, 1, 5, 8, 1, 300};
        m.max_bias = 8.0f;
        rows.push_back(m);
    }
    {
        model_case m = {"128 4x2 soft cap 30", 128, 4, 2, 3, 4, 2, 300};
        m.softcap = 30.0f;
        rows.push_back(m);
    }
    {
        model_case m = {"128 8x1 sinks", 128, 8, 1, 8, 2, 2, 300};
        m.sinks = true;
        rows.push_back(m);
    }
    {
        // long enough that a lane's own partial sum passes the raise limit
        model_case m = {"64 8x1 banded relative logits of 64 over 2400 keys", 64, 8, 1, 7, 2, 1, 2400};
        m.rel = 64;
        rows.push_back(m);
    }
    {
        model_case m = {"64 8x1 kv_rows with -1 entries masked", 64, 8, 1, 6, 1, 1, 300};
        m.kv_rows = true;
        rows.push_back(m);
    }
    {
        // Three heads packed by two need two groups, and the second has one unused column, so this
        // row covers fillers by head as well as a query with no open key.
        model_case m = {"64 4x2 odd GQA, a fully masked column", 64, 4, 2, 4, 3, 1, 300};
        m.masked_column = true;
        m.sinks = false;
        rows.push_back(m);
    }
    // the sixteen- and thirty-two-column sets
    {
        model_case m = {"256 1x8 GQA 6 of 8 packed heads, two K/V heads", 256, 1, 8, 2, 12, 2, 300};
        m.sinks = true;
        rows.push_back(m);
    }
    rows.push_back({"64 2x4 GQA 3 of 4 packed heads", 64, 2, 4, 3, 3, 1, 300});
    rows.push_back({"128 16x1 mask", 128, 16, 1, 20, 2, 2, 300});
    {
        model_case m = {"64 32x1 sinks and ALiBi", 64, 32, 1, 33, 4, 1, 200};
        m.sinks = true;
        m.max_bias = 4.0f;
        rows.push_back(m);
    }
    rows.push_back({"256 8x2 eight warps", 256, 8, 2, 9, 4, 2, 200});
    {
        model_case m = {"128 4x4 soft cap 30", 128, 4, 4, 5, 4, 1, 300};
        m.softcap = 30.0f;
        rows.push_back(m);
    }
    rows.push_back({"64 2x8 GQA 8", 64, 2, 8, 3, 8, 1, 300});
    {
        model_case m = {"576/512 4x4, V the first 512 values of each K row", 576, 4, 4, 5, 4, 1, 100};
        m.dv = 512;
        rows.push_back(m);
    }
    {
        model_case m = {"576/512 2x4, V the first 512 values of each K row", 576, 2, 4, 3, 4, 1, 100};
        m.dv = 512;
        rows.push_back(m);
    }
    {
        model_case m = {"128 16x1 banded relative logits of 128 over 2400 keys", 128, 16, 1, 17, 2, 1, 2400};
        m.rel = 128;
        rows.push_back(m);
    }
    // thirty-two columns of packed heads
    {
        model_case m = {"512 16x2 key-major: eight warps of 8 columns, two key parts", 512, 16, 2, 17, 4, 2, 100};
        m.sinks = true;
        rows.push_back(m);
    }
    rows.push_back({"256 8x4 sixteen-column warps, two key parts", 256, 8, 4, 9, 8, 2, 200});
    rows.push_back({"40 16x2 padded head size", 40, 16, 2, 20, 2, 1, 300});
    rows.push_back({"72 4x8 padded head size", 72, 4, 8, 5, 8, 1, 300});
    {
        model_case m = {"576/512 8x4, V the first 512 values of each K row", 576, 8, 4, 9, 4, 1, 100};
        m.dv = 512;
        rows.push_back(m);
    }
    {
        // query row 1 at key 5: keys 2..5 at distances 3..0; row 0 at key 4: key 5 gets none
        model_case m = {"64 16x2 relative logits of 4, 2 rows over 6 keys", 64, 16, 2, 2, 2, 1, 6};
        m.rel = 4;
        rows.push_back(m);
    }
    {
        model_case m = {"128 4x8 a sink 30 above every logit", 128, 4, 8, 4, 8, 1, 300};
        m.sinks = true;
        // Q and K values lie in -1 to 1, so a scaled logit can't pass the square root of 128,
        // about 11.3. At worst each of 300 keys then weighs about 3.5e-13 against the sink,
        // together about 1e-10 and under the 1e-9 checked at the end.
        m.sink_value = 40.0f;
        rows.push_back(m);
    }
    {
        model_case m = {"96 8x4 a fully masked column", 96, 8, 4, 3, 4, 1, 300};
        m.masked_column = true;
        rows.push_back(m);
    }
    // the sparse path: one query row of 8 heads over the compacted key lists
    {
        model_case m = {"256 1x8 sparse: 120 open keys of 1024", 256, 1, 8, 2, 8, 1, 1024};
        m.open_keys = 120;
        m.n_kv_max = 200;
        rows.push_back(m);
    }
    {
        model_case m = {"512 1x8 sparse: a list shorter than one step", 512, 1, 8, 1, 8, 1, 512};
        m.open_keys = 10;
        m.n_kv_max = 100;
        rows.push_back(m);
    }
    {
        model_case m = {"256 1x8 sparse: empty lists, the sink alone", 256, 1, 8, 1, 8, 1, 512};
        m.open_keys = 0;
        m.n_kv_max = 100;
        m.sinks = true;
        rows.push_back(m);
    }
    // the sparse path of 8 rows of 8 heads: one list a tile, the keys any of its rows leaves open
    {
        // rows open different keys; lists of 8 * 45 = 360 slots, the last step's 24 past them padding
        model_case m = {"256 8x8 sparse: 20 rows, lists of 360 over 2048 keys", 256, 8, 8, 20, 8, 1, 2048};
        m.open_keys = 40;
        // Within a tile the eight rows open different keys, at most 8 * 40 = 320 in all, so the
        // joined list fits in its 360 slots and no open key is dropped.
        m.open_shift = 7;
        m.n_kv_max = 45;
        m.sinks = true;
        rows.push_back(m);
    }
    {
        model_case m = {"256 8x8 sparse: 16 rows of 16 heads on two K/V heads", 256, 8, 8, 16, 16, 2, 1024};
        m.open_keys = 20;
        m.open_shift = 3;
        m.n_kv_max = 30;
        rows.push_back(m);
    }
    // the 64-column sets
    {
        // 300 keys in steps of 64: the last step's 20 slots past them hold NaN rows in memory
        model_case m = {"128 64x1 300 keys over NaN rows: a partial last step of 64", 128, 64, 1, 70, 2, 2, 300};
        m.nan_tail = true;
        rows.push_back(m);
    }
    {
        model_case m = {"64 64x1 mask and ALiBi 8", 64, 64, 1, 65, 8, 1, 300};
        m.max_bias = 8.0f;
        rows.push_back(m);
    }
    {
        model_case m = {"64 32x2 sinks, GQA 3", 64, 32, 2, 40, 3, 1, 300};
        m.sinks = true;
        rows.push_back(m);
    }
    rows.push_back({"512 16x4 eight warps, two key parts", 512, 16, 4, 17, 4, 1, 100});
    {
        model_case m = {"576/512 16x4, V the first 512 values of each K row", 576, 16, 4, 17, 4, 1, 100};
        m.dv = 512;
        rows.push_back(m);
    }
    {
        model_case m = {"192/128 8x8 soft cap 0, 8 heads", 192, 8, 8, 9, 8, 1, 200};
        m.dv = 128;
        rows.push_back(m);
    }
    // the wide head pairs over 16 and 32 packed heads (V the first 512 values of each K row at 576)
    {
        model_case m = {"576/512 1x16, two query rows", 576, 1, 16, 2, 16, 1, 100};
        m.dv = 512;
        rows.push_back(m);
    }
    {
        model_case m = {"576/512 1x16 sparse: 40 open keys of 1024, lists of 50", 576, 1, 16, 2, 16, 1, 1024};
        m.dv = 512;
        m.open_keys = 40;
        m.n_kv_max = 50;
        rows.push_back(m);
    }
    {
        model_case m = {"576/512 2x16 GQA 20 on two K/V heads: a group of 4 of 16", 576, 2, 16, 3, 40, 2, 100};
        m.dv = 512;
        rows.push_back(m);
    }
    {
        model_case m = {"576/512 4x16 a fully masked column with sinks: zeros", 576, 4, 16, 5, 16, 1, 100};
        m.dv = 512;
        m.masked_column = true;
        m.sinks = true;
        rows.push_back(m);
    }
    {
        model_case m = {"576/512 1x32 GQA 20 of 32 packed heads", 576, 1, 32, 2, 20, 1, 100};
        m.dv = 512;
        rows.push_back(m);
    }
    {
        model_case m = {"576/512 2x32 sinks", 576, 2, 32, 3, 32, 1, 70};
        m.dv = 512;
        m.sinks = true;
        rows.push_back(m);
    }
    {
        model_case m = {"320/256 1x32 sinks", 320, 1, 32, 2, 32, 1, 100};
        m.dv = 256;
        m.sinks = true;
        rows.push_back(m);
    }
    {
        model_case m = {"320/256 2x32 two K/V heads, a fully masked column", 320, 2, 32, 3, 64, 2, 100};
        m.dv = 256;
        m.masked_column = true;
        rows.push_back(m);
    }
    for (const model_case & mc : rows) {
        SCOPED_TRACE(mc.name);
        tarn_test::ctx_ptr c = tarn_test::make_ctx(64);
        // The seed is set anew for each row, so its data doesn't depend on which rows run before
        // it.
        std::mt19937 rng(7);
        nabla_context * x = c.get();
        nabla_tensor * q = nabla_new_tensor_4d(x, NABLA_TYPE_F32, mc.d, mc.n_q, mc.heads, 1);
        // With an index in use, K and V have 20 more rows than there are index entries, so the
        // number of keys and the number of stored rows differ and mixing them up changes the
        // result.
        const int kv_len = mc.kv_rows ? mc.n_kv + 20 : mc.n_kv;
        const int dv = mc.dv != 0 ? mc.dv : mc.d;
        const int tail = mc.nan_tail ? 64 : 0;
        nabla_tensor * k = nabla_new_tensor_4d(x, NABLA_TYPE_F16, mc.d, kv_len + tail, mc.kv_heads, 1);
        nabla_tensor * v = mc.d == 576
                               ? nabla_view_4d(x, k, dv, kv_len, mc.kv_heads, 1, k->nb[1], k->nb[2], k->nb[3], 0)
                               : nabla_new_tensor_4d(x, NABLA_TYPE_F16, dv, kv_len + tail, mc.kv_heads, 1);
        nabla_tensor * mask = nabla_new_tensor_4d(x, NABLA_TYPE_F16, mc.n_kv, mc.n_q, 1, 1);
        tarn_test::fill_uniform(q, rng, -1.0f, 1.0f);
        tarn_test::fill_uniform(k, rng, -1.0f, 1.0f);
        // At 576 V is a view of K's memory, and filling it would overwrite the K values already
        // drawn.
        if (mc.d != 576) {
            tarn_test::fill_uniform(v, rng, -1.0f, 1.0f);
        }
        if (tail > 0) {
            // rows past the keys hold NaN; the node sees views of the first kv_len rows
            for (nabla_tensor * t : {k, v}) {
                for (int64_t h = 0; h < t->ne[2]; ++h) {
                    for (int64_t r = kv_len; r < t->ne[1]; ++r) {
                        nabla_fp16_t * row = (nabla_fp16_t *) ((char *) t->data + h * t->nb[2] + r * t->nb[1]);
                        for (int64_t e = 0; e < t->ne[0]; ++e) {
                            row[e] = nabla_fp32_to_fp16(NAN);
                        }
                    }
                }
            }
            // From here k and v are views that start at the same data but end before the NaN rows.
            // Their strides are those of the full buffers, so a read past the last key lands on
            // NaN.
            k = nabla_view_4d(x, k, mc.d, kv_len, mc.kv_heads, 1, k->nb[1], k->nb[2], k->nb[3], 0);
            v = nabla_view_4d(x, v, dv, kv_len, mc.kv_heads, 1, v->nb[1], v->nb[2], v->nb[3], 0);
        }
        nabla_tensor * kv_rows = nullptr;
        std::uniform_real_distribution<float> u01(0.0f, 1.0f);
        if (mc.kv_rows) {
            kv_rows = nabla_new_tensor_2d(x, NABLA_TYPE_I32, mc.n_kv, 1);
            // Every seventh entry, from 3 on, is -1. The others scatter over the 320 stored rows:
            // entry 2 points to row 26, and entry 25 to 325 % 320 = 5.
            for (int i = 0; i < mc.n_kv; ++i) {
                ((int *) kv_rows->data)[i] = i % 7 == 3 ? -1 : (i * 13) % kv_len;
            }
        }
        for (int r = 0; r < mc.n_q; ++r) {
            for (int i = 0; i < mc.n_kv; ++i) {
                float mv = u01(rng) < 0.2f ? -INFINITY : 0.0f;
                if (mc.open_keys >= 0) {
                    // open_keys keys spread over the row, each with a small bias of its own
                    const int stride = mc.n_kv / std::max(mc.open_keys, 1);
                    const int at = i + mc.open_shift * r;
                    // With 120 open keys of 1024 the stride is 8, so row 0 opens keys 3, 11 and so
                    // on up to 955. With none, the second test is never true and the whole row is
                    // closed.
                    mv = at % stride == 3 && at / stride < mc.open_keys ? u01(rng) - 0.5f : -INFINITY;
                }
                // Closes the keys whose index is -1. The model reads row 0 for them, so an open
                // mask here would give that row weight it shouldn't have.
                if (mc.kv_rows && ((int *) kv_rows->data)[i] < 0) {
                    mv = -INFINITY;
                }
                if (mc.masked_column && r == 1) {
                    mv = -INFINITY;
                }
                ((nabla_fp16_t *) mask->data)[(int64_t) r * mc.n_kv + i] = nabla_fp32_to_fp16(mv);
            }
        }
        const float scale = 1.0f / sqrtf((float) mc.d);
        nabla_tensor * dst = nullptr;
        // The banded operator takes no ALiBi bias and no soft cap, so a row that sets rel can't
        // combine with either. The other call takes a null kv_rows when no index is used.
        if (mc.rel > 0) {
            nabla_tensor * rel = nabla_new_tensor_4d(x, NABLA_TYPE_F32, mc.rel, mc.heads, mc.n_q, 1);
            tarn_test::fill_uniform(rel, rng, -1.0f, 1.0f);
            dst = nabla_flash_attn_ext_banded(x, q, k, v, mask, rel, scale, mc.rel);
        } else {
            dst = nabla_flash_attn_ext_kv_rows(x, q, k, v, mask, kv_rows, scale, mc.max_bias, mc.softcap);
        }
        // The list limit and the sinks are attached to the finished node, and this has to happen
        // before it is computed below.
        if (mc.n_kv_max > 0) {
            nabla_flash_attn_ext_set_kv_max(dst, mc.n_kv_max);
        }
        if (mc.sinks) {
            nabla_tensor * sk = nabla_new_tensor_1d(x, NABLA_TYPE_F32, mc.heads);
            tarn_test::fill_uniform(sk, rng, -1.0f, 3.0f);
            if (!std::isnan(mc.sink_value)) {
                for (int h = 0; h < mc.heads; ++h) {
                    ((float *) sk->data)[h] = mc.sink_value;
                }
            }
            nabla_flash_attn_ext_add_sinks(dst, sk);
        }
        tarn_test::cpu_compute(x, dst);
        const float * want = (const float *) dst->data;
        // One block owns all units and so meets whole tiles alone. More blocks cut tiles at places
        // that depend on the unit count, which brings in the starting and finishing pieces and the
        // fix-up.
        for (int G = 1; G <= 5; ++G) {
            SCOPED_TRACE("blocks " + std::to_string(G));
            std::vector<float> got;
            model_stats st;
            run_model(mc, G, dst, got, &st);
            if (mc.rel > 0 && G == 1 && mc.n_kv >= 300) {
                // whole tiles: a lane's carried sum passed 4 and the maximum took the 5.5448 step
                EXPECT_GT(st.rel_raises, 0);
            }
            // Fatal, because the comparison below indexes want with the size of got.
            ASSERT_EQ(got.size(), (size_t) mc.n_q * mc.heads * dv);
            float worst = 0.0f;
            size_t non_finite = 0;   // a NaN difference would pass the maximum unseen
            for (size_t i = 0; i < got.size(); ++i) {
                worst = std::max(worst, fabsf(got[i] - want[i]));
                non_finite += !std::isfinite(got[i]) || !std::isfinite(want[i]);
            }
            // The bound is absolute and leaves room for rounding, as the model rounds scaled
            // queries and weights to half precision.
            EXPECT_LT(worst, 5e-3f);
            EXPECT_EQ(non_finite, 0u);
            if (!std::isnan(mc.sink_value)) {
                // the sink takes all the weight: every output within exp(-30) of 0
                for (float g : got) {
                    EXPECT_LT(fabsf(g), 1e-9f);
                }
            }
            if (mc.masked_column) {
                for (int h = 0; h < mc.heads; ++h) {
                    for (int e = 0; e < dv; ++e) {
                        // Query row 1 sees no key, so its output has to be exactly 0 and not just
                        // small, also when a sink takes the weight. It holds for each block count,
                        // and so for tiles joined by the fix-up too.
                        EXPECT_EQ(got[((size_t) 1 * mc.heads + h) * dv + e], 0.0f);
                    }
                }
            }
        }
    }
}

}   // namespace
