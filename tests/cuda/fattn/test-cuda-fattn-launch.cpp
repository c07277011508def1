// The common flash-attention launcher and the vector family without a GPU: the launch plan on
// nodes built with the tensor library and never allocated (parallel blocks, stream-k, the mask
// pass, the constants, the K/V conversions, the mask compaction, the vector choice), the
// per-thread merge of partial results, the stream-k fix-ups and the key-bound scan run on the
// host against a double-precision attention model, and every vector case resolving to its unit.
#include "base/nabla-impl.h"
#include "core/cuda-context.h"
#include "core/cuda-fastdiv.h"
#include "cuda-test-support.h"
#include "fattn-test-scan.h"
#include "fattn/cuda-fattn-elem.h"
#include "fattn/cuda-fattn-mma-layout.h"
#include "fattn/cuda-fattn-plan.h"
#include "fattn/cuda-fattn-vec-cases.h"
#include "fattn/cuda-fattn-vec.h"
#include "op-harness.h"
#include "ops/softmax/cuda-softmax-threads.h"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// One attention node, every field defaulted: F16 K and V of head size 64, one query row, one
// head, one sequence, 4096 keys, no mask.
struct attn {
    // The head size is the length of one query, key or value row. It must agree with the first
    // number of the shape triple a test hands to the plan, except in the stream-k pieces test,
    // which pairs a node of 64 with rows of 4 values on the host.
    int64_t d = 64;
    int64_t rows = 1;
    int64_t heads = 1;
    int64_t kv_heads = 1;
    int64_t seqs = 1;
    int64_t n_kv = 4096;
    // The type applies to K and V alike, since build passes it to both tensors. A quantized type
    // makes the launcher convert both before a kernel that asks for F16 reads them.
    nabla_type k = NABLA_TYPE_F16;
    bool mask = false;
    bool mask_per_head = false;
    // This selects keys through a list of row indices per sequence. K and V then hold a single
    // sequence plane shared by all query sequences, n_kv becomes the length of each list, and
    // build creates a mask even when the mask field is false.
    bool kv_rows = false;
    bool v_view_of_k = false;
    float softcap = 0.0f;
    float max_bias = 0.0f;
    // An upper bound on the open keys of one query row, recorded on the node for the sparse path.
    // Zero means that build never calls the setter, and the sparse plan then stops on its
    // n_kv_max_query check.
    int32_t n_kv_max = 0;
    int64_t k_rows = 0;      // with kv_rows: K's rows (0: n_kv)
    int64_t mask_seqs = 1;   // the mask's planes
    bool sinks = false;
};

// Builds the node from the description with a fixed scale of 0.125. The query is laid out as head
// size, rows, heads, sequences, while the output that the tests index runs over heads inside rows
// inside sequences. The tensors carry made-up addresses, so a plan can be computed from them but
// their data must not be touched.
nabla_tensor * build(nabla_context * c, const attn & a) {
    // With a key list the sequences differ only in the rows they pick, so K and V have one plane.
    // Without it each query sequence has its own plane and the counts must match.
    const int64_t kv_seqs = a.kv_rows ? 1 : a.seqs;
    // The list may be shorter than K: 512 listed keys can point into 100000 stored rows. A k_rows
    // of 0 falls back to n_kv, which makes list and storage the same length.
    const int64_t k_rows = a.kv_rows && a.k_rows != 0 ? a.k_rows : a.n_kv;
    nabla_tensor * q = nabla_new_tensor_4d(c, NABLA_TYPE_F32, a.d, a.rows, a.heads, a.seqs);
    nabla_tensor * k = nabla_new_tensor_4d(c, a.k, a.d, k_rows, a.kv_heads, kv_seqs);
    nabla_tensor * v = a.v_view_of_k
                           ? nabla_view_4d(c, k, a.d, k_rows, a.kv_heads, kv_seqs, k->nb[1], k->nb[2], k->nb[3], 0)
                           : nabla_new_tensor_4d(c, a.k, a.d, k_rows, a.kv_heads, kv_seqs);
    nabla_tensor * mask = nullptr;
    // The mask is as wide as the list of keys the kernel walks, n_kv, and not as K's stored rows.
    // A kv_rows node gets one in every case, which is why the sparse test with kv_rows gets past
    // the mask check and reaches the check it is after.
    if (a.mask || a.kv_rows) {
        mask = nabla_new_tensor_4d(c, NABLA_TYPE_F16, a.n_kv, a.rows, a.mask_per_head ? a.heads : 1, a.mask_seqs);
    }
    nabla_tensor * rows = a.kv_rows ? nabla_new_tensor_2d(c, NABLA_TYPE_I32, a.n_kv, a.seqs) : nullptr;
    nabla_tensor * dst = nabla_flash_attn_ext_kv_rows(c, q, k, v, mask, rows, 0.125f, a.max_bias, a.softcap);
    if (a.n_kv_max != 0) {
        nabla_flash_attn_ext_set_kv_max(dst, a.n_kv_max);
    }
    if (a.sinks) {
        nabla_flash_attn_ext_add_sinks(dst, nabla_new_tensor_1d(c, NABLA_TYPE_F32, a.heads));
    }
    return fake_data(dst);
}

// Starts from the default node and applies the change, so each table row below spells out just the
// fields that matter to its case. Changing a default in attn therefore shifts the expected numbers
// of many rows at once.
template <typename F> attn with(F change) {
    attn a;
    change(a);
    return a;
}

// Sets the three launch requirements the plan tests vary and leaves the others at their defaults.
// nbatch_fa is the number of keys in one key step: 4096 keys at 64 give 64 steps.
nabla_cuda_fattn_launch_needs needs_of(int nbatch_fa, bool stream_k, bool two_stage = false) {
    nabla_cuda_fattn_launch_needs n;
    n.nbatch_fa = nbatch_fa;
    n.stream_k = stream_k;
    n.two_stage = two_stage;
    return n;
}

// Serves three ends: a soft cap that is neither zero nor a number, a fill value that makes
// unwritten output visible in the comparisons, and an undefined distance between two partial
// maxima.
const float k_nan = std::numeric_limits<float>::quiet_NaN();

// -- (a) the grid ---------------------------------------------------------------------------------

TEST(CudaFattnLaunchPlan, ParallelBlocks) {
    // Without stream-k a tile's key steps are divided among parallel_blocks blocks, and the plan
    // looks for the count that fills whole waves best. Slots are multiprocessors times blocks per
    // multiprocessor. For 3 tiles on 80 slots, 26 splits make 78 blocks, 97 percent of one wave,
    // while 27 make 81 blocks and need a second wave that is half empty.
    const struct {
        const char * name;
        attn node;
        int nbatch_fa;
        int nsm, per_sm;
        int tiles, kq, parallel_blocks;
        size_t combine_shared;   // 0: no temporaries, no combine
    } rows[] = {
        {"10 tiles, 80 SMs, 2 per SM, 64 key steps: one full wave of 16", with([](attn & a) { a.rows = 10; }), 64, 80,
         2, 10, 64, 16, 128},
        {"1 tile, 1 per SM, 4 key steps: 4", with([](attn & a) { a.n_kv = 256; }), 64, 80, 1, 1, 4, 4, 32},
        {"1 key step: 1, written directly", with([](attn & a) { a.n_kv = 64; }), 64, 80, 2, 1, 1, 1, 0},
        // the search stops at the first second wave once the best reached 95
        {"3 tiles, 64 steps, 40 SMs, 2 per SM: 26 (97 %)", with([](attn & a) { a.rows = 3; }), 64, 40, 2, 3, 64, 26,
         208},
        // ... and runs to the end below it
        {"7 tiles, 10 steps, 46 SMs, 1 per SM: 6 (91 %)", with([](attn & a) {
             // Seven tiles on 46 slots reach 42 of 46 with 6 splits, 91 percent. That is below 95,
             // so the larger counts are tried too, up to the 10 key steps: 10 splits make 70
             // blocks on two waves of 92 slots, 76 percent, and 6 stays the best.
             a.rows = 7;
             a.n_kv = 640;
         }),
         64, 46, 1, 7, 10, 6, 48},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        ctx_ptr c = make_ctx(1, true);
        nabla_tensor * dst = build(c.get(), r.node);
        // The triple is head size, query rows per tile and heads per tile. The next two numbers
        // are the multiprocessors and the blocks each can hold, and the last is the architecture
        // number, which matters to the stream-k count.
        const nabla_cuda_fattn_plan p =
            nabla_cuda_fattn_plan_of(dst, needs_of(r.nbatch_fa, false), {64, 1, 1}, r.nsm, r.per_sm, 890);
        EXPECT_EQ(p.ntiles_total, r.tiles);
        EXPECT_EQ(p.ntiles_KQ, r.kq);
        EXPECT_FALSE(p.use_stream_k);
        EXPECT_EQ(p.parallel_blocks, r.parallel_blocks);
        EXPECT_EQ(p.grid.x, (unsigned) p.ntiles_x);
        // The splits of one tile lie along y, so block (x, y) works on tile x with the key steps
        // of split y. Raising the split count widens the grid and the temporaries below by the
        // same factor.
        EXPECT_EQ(p.grid.y, (unsigned) r.parallel_blocks);
        EXPECT_EQ(p.grid.z, 1u);
        EXPECT_EQ(p.block.x, 32u);
        EXPECT_EQ(p.block.y, 4u);
        // A single split already holds the whole softmax of its rows and writes the node's output
        // itself. It needs neither a second buffer nor a merge pass, and both sizes must be zero.
        if (r.combine_shared == 0) {
            EXPECT_EQ(p.dst_tmp_floats, 0u);
            EXPECT_EQ(p.dst_tmp_meta_float2s, 0u);
            EXPECT_EQ(p.merge, nabla_cuda_fattn_merge::none);
        } else {
            // Each split writes a full copy of the output, plus one pair of running maximum and
            // weight sum for each output row. The combine pass needs that pair to bring partial
            // rows with different maxima onto one scale.
            EXPECT_EQ(p.dst_tmp_floats, (size_t) r.parallel_blocks * nabla_nelements(dst));
            EXPECT_EQ(p.dst_tmp_meta_float2s, (size_t) r.parallel_blocks * nabla_nrows(dst));
            EXPECT_EQ(p.merge, nabla_cuda_fattn_merge::combine);
            // The combine keeps one pair of floats per split in shared memory, 8 bytes each: 16
            // splits take 128 bytes and 26 take 208.
            EXPECT_EQ(p.merge_nbytes_shared, r.combine_shared);
            EXPECT_EQ(p.merge_grid.x, (unsigned) r.node.rows);
            EXPECT_EQ(p.merge_block.x, 64u);
        }
    }
}

// Stream-k treats tiles times key steps as one run of work units and cuts it into nblocks ranges.
// The rows cover the two decisions behind the count: whether whole tiles already fill the waves to
// 75 percent, and whether the blocks left over after an even share per tile are worth keeping.
TEST(CudaFattnLaunchPlan, StreamK) {
    // tiles of 2 query rows; nbatch_fa 256 so that the key length is a whole number of 256-blocks
    const struct {
        const char * name;
        int cc, nsm;
        int64_t rows, seqs, kq;
        bool mask, two_stage;
        int nblocks;
        nabla_cuda_fattn_merge merge;
        bool meta;
        int blocks_per_tile;
    } rows[] = {
        {"860, 100 tiles (efficiency 62): stream-k, general", 860, 80, 200, 1, 16, false, false, 80,
         nabla_cuda_fattn_merge::fixup_general, true, 0},
        {"860, 150 tiles (efficiency 93): whole tiles", 860, 80, 300, 1, 16, false, false, 150,
         nabla_cuda_fattn_merge::none, false, 0},
        {"890, 150 tiles: stream-k, general", 890, 80, 300, 1, 16, false, false, 80,
         nabla_cuda_fattn_merge::fixup_general, true, 0},
        {"890, 20 tiles, 62 slots: remainder 2 dropped, uniform 3 per tile", 890, 62, 40, 1, 8, false, false, 60,
         nabla_cuda_fattn_merge::fixup_uniform, true, 3},
        {"890, 20 tiles, 64 slots: remainder 4 kept, general", 890, 64, 40, 1, 8, false, false, 64,
         nabla_cuda_fattn_merge::fixup_general, true, 0},
        {"1210 two-stage with the KV_max pass: whole tiles", 1210, 80, 160, 2, 16, true, true, 160,
         nabla_cuda_fattn_merge::none, false, 0},
        {"1210 two-stage without it: stream-k on tile boundaries", 1210, 80, 160, 2, 16, false, true, 80,
         nabla_cuda_fattn_merge::none, false, 0},
        {"860 at efficiency 75: whole tiles", 860, 4, 6, 1, 16, false, false, 3, nabla_cuda_fattn_merge::none, false,
         0},
        {"860 at efficiency 74: stream-k", 860, 100, 148, 1, 16, false, false, 100,
         nabla_cuda_fattn_merge::fixup_general, true, 0},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        ctx_ptr c = make_ctx(1, true);
        attn a;
        a.d = 128;
        a.rows = r.rows;
        a.seqs = r.seqs;
        a.n_kv = r.kq * 256;
        // The mask exists in just the row that expects the key-bound scan. That row also has two
        // sequences and a key count divisible by 256, which the scan requires, so mask presence
        // alone decides the expected pass below.
        a.mask = r.mask;
        nabla_tensor * dst = build(c.get(), a);
        const nabla_cuda_fattn_plan p =
            nabla_cuda_fattn_plan_of(dst, needs_of(256, true, r.two_stage), {128, 2, 1}, r.nsm, 1, r.cc);
        EXPECT_EQ(p.mask_pass, r.mask ? nabla_cuda_fattn_mask_pass::kv_max : nabla_cuda_fattn_mask_pass::none);
        // The flag stays set even when the plan settles on one block per tile. The kernel still
        // runs its stream-k path and the ranges simply coincide with the tiles, so a zero fix-up
        // must be read from merge and not from this flag.
        EXPECT_TRUE(p.use_stream_k);
        EXPECT_EQ(p.nblocks, r.nblocks);
        EXPECT_EQ(p.grid.x, (unsigned) r.nblocks);
        EXPECT_EQ(p.grid.y, 1u);
        EXPECT_EQ(p.merge, r.merge);
        EXPECT_EQ(p.dst_tmp_floats, 0u);
        // Each block reserves, for each column of the tile, two records of maximum and sum and one
        // partial row. In pairs of floats that is 2 plus 128 / 2, so 66 per column and 132 per
        // block with 2 columns. A block count that keeps every tile whole needs none.
        EXPECT_EQ(p.dst_tmp_meta_float2s, r.meta ? (size_t) r.nblocks * 2 * (128 / 2 + 2) : 0u);
        if (r.merge == nabla_cuda_fattn_merge::fixup_general) {
            // The general fix-up runs once per block, because the blocks that finish a tile do not
            // fall at regular places. It has to divide by the key steps to find the tile a block
            // starts in, hence the fourth divisor.
            EXPECT_EQ(p.merge_grid.x, (unsigned) r.nblocks);
            EXPECT_EQ(p.iter_total, p.ntiles_total * (int) r.kq);
            EXPECT_EQ(p.fixup_divisors[3], (uint64_t) r.kq);
        }
        if (r.merge == nabla_cuda_fattn_merge::fixup_uniform) {
            // When each tile has the same number of blocks, the fix-up can run once per tile and
            // compute which blocks served it. With 60 blocks on 20 tiles, each tile has 3.
            EXPECT_EQ(p.merge_grid.x, (unsigned) p.ntiles_total);
            EXPECT_EQ(p.blocks_per_tile, r.blocks_per_tile);
            EXPECT_EQ(p.fixup_divisors[2], (uint64_t) p.ntiles_x);
        }
        if (r.merge != nabla_cuda_fattn_merge::none) {
            // The fix-up grid has one block per column of a tile, rows along y and heads along z,
            // and one thread for each value of the output row. The shape here is 2 rows by 1 head
            // with 128 values.
            EXPECT_EQ(p.merge_grid.y, 2u);
            EXPECT_EQ(p.merge_grid.z, 1u);
            EXPECT_EQ(p.merge_block.x, 128u);
        }
    }
}

// -- (a) the mask pass, constants and conversions -------------------------------------------------

TEST(CudaFattnLaunchPlan, MaskPass) {
    // The scan that bounds the keys of each tile pays off on long batches, several sequences or
    // key lists. The rows pin its conditions: a mask shared by all heads, a key count that is a
    // multiple of 256, and either 1024 query rows, more than one sequence or kv_rows.
    const struct {
        const char * name;
        attn node;
        nabla_cuda_fattn_mask_pass pass;
    } rows[] = {
        {"no mask", with([](attn & a) { a.seqs = 2; }), nabla_cuda_fattn_mask_pass::none},
        {"mask, one short row, one sequence", with([](attn & a) { a.mask = true; }), nabla_cuda_fattn_mask_pass::none},
        {"mask, 1024 rows", with([](attn & a) {
             a.mask = true;
             a.rows = 1024;
         }),
         nabla_cuda_fattn_mask_pass::kv_max},
        {"mask, two sequences", with([](attn & a) {
             a.mask = true;
             a.seqs = 2;
         }),
         nabla_cuda_fattn_mask_pass::kv_max},
        {"mask, two sequences, keys not a multiple of 256", with([](attn & a) {
             // 4000 keys would leave a last block of 160 keys. The scan steps back in blocks of
             // 256, so this length has to switch it off even though the two sequences would
             // otherwise ask for it.
             a.mask = true;
             a.seqs = 2;
             a.n_kv = 4000;
         }),
         nabla_cuda_fattn_mask_pass::none},
        {"mask per head", with([](attn & a) {
             a.mask = true;
             a.mask_per_head = true;
             a.heads = 2;
             a.seqs = 2;
         }),
         nabla_cuda_fattn_mask_pass::none},
        {"kv_rows with a short batch", with([](attn & a) { a.kv_rows = true; }), nabla_cuda_fattn_mask_pass::kv_max},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        ctx_ptr c = make_ctx(1, true);
        nabla_tensor * dst = build(c.get(), r.node);
        const nabla_cuda_fattn_plan p = nabla_cuda_fattn_plan_of(dst, needs_of(64, false), {64, 1, 1}, 80, 1, 890);
        EXPECT_EQ(p.mask_pass, r.pass);
        if (r.pass == nabla_cuda_fattn_mask_pass::kv_max) {
            // One integer is stored per tile and sequence, the end of the keys that tile has to
            // visit. The scan grid has the same two extents, so each scan block writes exactly one
            // entry.
            EXPECT_EQ(p.mask_ints, (size_t) p.ntiles_x * r.node.seqs);
            EXPECT_EQ(p.kv_max_grid.x, (unsigned) p.ntiles_x);
            EXPECT_EQ(p.kv_max_grid.y, (unsigned) r.node.seqs);
        }
    }
}

TEST(CudaFattnLaunchPlan, SparsePath) {
    ctx_ptr c = make_ctx(1, true);
    // The sparse path replaces the key range by a list of open keys per tile. The flag is set by
    // hand because needs_of does not expose it.
    nabla_cuda_fattn_launch_needs sparse = needs_of(64, true);
    sparse.use_sparse = true;

    nabla_tensor * ok = build(c.get(), with([](attn & a) {
                                  a.mask = true;
                                  a.rows = 3;
                                  a.n_kv_max = 100;
                              }));
    // Three rows at one row a tile make 3 lists with room for 100 keys each. Every list also
    // stores its count, so the buffer holds 3 times 101 integers. The kernel now walks 100 list
    // positions instead of 4096 keys, which is 2 steps of 64 with the second one partly filled.
    const nabla_cuda_fattn_plan p = nabla_cuda_fattn_plan_of(ok, sparse, {64, 1, 8}, 80, 1, 890);
    EXPECT_EQ(p.mask_pass, nabla_cuda_fattn_mask_pass::sparse);
    EXPECT_EQ(p.sparse_D, 100);
    EXPECT_EQ(p.sparse_lists, 3);
    EXPECT_EQ(p.mask_ints, 3u * 101u);
    EXPECT_EQ(p.ne11, 100);
    EXPECT_EQ(p.ntiles_KQ, 2);

    // Three nodes the sparse path must refuse, each breaking one requirement: no mask to compact,
    // no bound to size the lists with, and a key list of its own. The checks are told apart by
    // their text, so rewording an assertion in the plan breaks these lines.
    nabla_tensor * no_mask = build(c.get(), with([](attn & a) { a.n_kv_max = 100; }));
    expect_fatal(
        [&] {
            nabla_cuda_fattn_plan_of(no_mask, sparse, {64, 1, 8}, 80, 1, 890);
        },
        assert_text("mask != nullptr"));
    nabla_tensor * no_bound = build(c.get(), with([](attn & a) { a.mask = true; }));
    expect_fatal(
        [&] {
            nabla_cuda_fattn_plan_of(no_bound, sparse, {64, 1, 8}, 80, 1, 890);
        },
        assert_text("n_kv_max_query > 0"));
    // The key list brings its own mask, and a bound is set as well. The two earlier requirements
    // hold here, so only the conflict between kv_rows and the sparse path can stop the plan.
    nabla_tensor * rows = build(c.get(), with([](attn & a) {
                                    a.kv_rows = true;
                                    a.n_kv_max = 100;
                                }));
    expect_fatal(
        [&] {
            nabla_cuda_fattn_plan_of(rows, sparse, {64, 1, 8}, 80, 1, 890);
        },
        assert_text("!kv_rows || !use_sparse"));
}

TEST(CudaFattnLaunchPlan, Constants) {
    ctx_ptr c = make_ctx(1, true);
    {
        SCOPED_TRACE("softcap 0 leaves the scale, n_head 12 gives n_head_log2 8");
        nabla_tensor * dst = build(c.get(), with([](attn & a) {
                                       a.heads = 12;
                                       a.kv_heads = 12;
                                       a.mask = true;
                                       a.max_bias = 8.0f;
                                   }));
        const nabla_cuda_fattn_constants k = nabla_cuda_fattn_constants_of(dst);
        EXPECT_EQ(k.scale, 0.125f);
        EXPECT_EQ(k.n_head_log2, 8u);
        // The expected bases follow from the head count rounded down to a power of two, 8 for 12
        // heads: m0 is 2 to the minus 8/8, or 0.5, and m1 is 2 to the minus 4/8, for the heads
        // past the eighth.
        EXPECT_EQ(k.max_bias, 8.0f);
        EXPECT_EQ(k.m0, powf(2.0f, -8.0f / 8.0f));
        EXPECT_EQ(k.m1, powf(2.0f, -4.0f / 8.0f));
        // the slopes the kernels apply are the softmax's
        EXPECT_NEAR(nabla_cuda_alibi_slope(k.max_bias, 9, k.n_head_log2, k.m0, k.m1), powf(k.m1, 3.0f), 1e-6);
    }
    // The count is rounded down to a power of two, and exact powers are left as they are: 6 gives
    // 4, 48 gives 32, while 1 and 8 keep their value.
    for (const auto & [heads, pow2] : {std::pair<int64_t, uint32_t>{1, 1}, {6, 4}, {8, 8}, {48, 32}}) {
        SCOPED_TRACE("heads " + std::to_string(heads));
        nabla_tensor * dst = build(c.get(), with([h = heads](attn & a) {
                                       a.heads = h;
                                       a.kv_heads = h;
                                   }));
        EXPECT_EQ(nabla_cuda_fattn_constants_of(dst).n_head_log2, pow2);
    }
    {
        SCOPED_TRACE("a softcap divides the scale");
        nabla_tensor * dst = build(c.get(), with([](attn & a) { a.softcap = 4.0f; }));
        const nabla_cuda_fattn_constants k = nabla_cuda_fattn_constants_of(dst);
        // The division happens once in the constants, so that the kernel can scale the dot
        // product, take the tanh and multiply by the cap without dividing for each key.
        EXPECT_EQ(k.scale, 0.125f / 4.0f);
        EXPECT_EQ(k.logit_softcap, 4.0f);
    }
    {
        SCOPED_TRACE("kv_rows: the sequence strides are 0");
        nabla_tensor * dst = build(c.get(), with([](attn & a) { a.kv_rows = true; }));
        const nabla_cuda_fattn_plan p = nabla_cuda_fattn_plan_of(dst, needs_of(64, false), {64, 1, 1}, 80, 1, 890);
        // A zero stride makes every sequence index resolve to the one stored plane. The sequences
        // then differ only through the list of rows, and a stride left over from the tensor would
        // read past K.
        EXPECT_EQ(p.K.nb3, 0);
        EXPECT_EQ(p.V.nb3, 0);
        EXPECT_EQ(p.n_kv, 4096);
    }
    // The second extent is one more than 2 to the 20, the largest the constants accept, and the
    // first is an ordinary one. Both go through the same node, so the limit alone separates them.
    for (const int64_t extent : {(int64_t) 16, (int64_t) 1048577}) {
        SCOPED_TRACE("a banded node with relative logits");
        nabla_tensor * q = nabla_new_tensor_4d(c.get(), NABLA_TYPE_F32, 64, 2, 4, 1);
        nabla_tensor * k = nabla_new_tensor_4d(c.get(), NABLA_TYPE_F16, 64, 256, 4, 1);
        nabla_tensor * v = nabla_new_tensor_4d(c.get(), NABLA_TYPE_F16, 64, 256, 4, 1);
        nabla_tensor * rel = nabla_new_tensor_4d(c.get(), NABLA_TYPE_F32, extent, 4, 2, 1);
        nabla_tensor * dst = nabla_flash_attn_ext_banded(c.get(), q, k, v, nullptr, rel, 0.125f, (int) extent);
        if (extent == 16) {
            const nabla_cuda_fattn_plan p =
                nabla_cuda_fattn_plan_of(fake_data(dst), needs_of(64, true), {64, 1, 1}, 80, 1, 890);
            EXPECT_TRUE(p.rel_logits);
            EXPECT_EQ(p.extra_src, rel);
            // Relative logits and the slope bias share one constant. A negative value says that
            // relative logits are in use and its size gives the extent, while both slope bases
            // become 1 and have no effect.
            EXPECT_EQ(p.constants.max_bias, -16.0f);
            EXPECT_EQ(p.constants.m0, 1.0f);
            EXPECT_EQ(p.constants.m1, 1.0f);
        } else {
            expect_fatal([&] { nabla_cuda_fattn_constants_of(dst); }, assert_text("rel->ne[0] <= (1 << 20)"));
        }
    }
}

TEST(CudaFattnLaunchPlan, Conversions) {
    ctx_ptr c = make_ctx(1, true);
    // A kernel that reads halves asks for F16 on both sides. What the plan then does depends on
    // the source: nothing for F16, a flat pass for data without gaps, a strided pass for data with
    // gaps, and no second pass when V views K.
    nabla_cuda_fattn_launch_needs f16 = needs_of(64, false);
    f16.need_f16_K = f16.need_f16_V = true;
    {
        SCOPED_TRACE("V a view of a q8_0 K: one conversion, V takes K's copy and strides");
        nabla_tensor * dst = build(c.get(), with([](attn & a) {
                                       a.k = NABLA_TYPE_Q8_0;
                                       a.v_view_of_k = true;
                                   }));
        const nabla_cuda_fattn_plan p = nabla_cuda_fattn_plan_of(dst, f16, {64, 1, 1}, 80, 1, 890);
        EXPECT_EQ(p.K.conv, nabla_cuda_fattn_conv::contiguous);
        EXPECT_EQ(p.V.conv, nabla_cuda_fattn_conv::shared);
        // V shares K's converted copy only if address and strides follow K as well. Leaving V on
        // its own values would point the kernel at the quantized bytes, which have a different row
        // size.
        EXPECT_EQ(p.V.data, p.K.data);
        EXPECT_EQ(p.K.nb1, 64 * 2);   // 2 blocks of 34 bytes become 64 halves
        EXPECT_EQ(p.V.nb1, p.K.nb1);
        EXPECT_EQ(p.V.nb2, p.K.nb2);
        EXPECT_EQ(p.K.data % 128, 0u);
    }
    {
        SCOPED_TRACE("F16 K and V: read as they are");
        nabla_tensor * dst = build(c.get(), attn{});
        const nabla_cuda_fattn_plan p = nabla_cuda_fattn_plan_of(dst, f16, {64, 1, 1}, 80, 1, 890);
        EXPECT_EQ(p.K.conv, nabla_cuda_fattn_conv::none);
        EXPECT_EQ(p.V.conv, nabla_cuda_fattn_conv::none);
    }
    {
        SCOPED_TRACE("a strided f32 K: dense copy in logical order");
        nabla_tensor * wide = nabla_new_tensor_4d(c.get(), NABLA_TYPE_F32, 66, 256, 2, 1);
        nabla_tensor * k = nabla_view_4d(c.get(), wide, 64, 256, 2, 1, wide->nb[1], wide->nb[2], wide->nb[3], 0);
        // The first flag says whether the tensor is K or V, which also selects the wording of a
        // failed check. The second asks for F16, and the last argument is the address where the
        // converted copy will stand.
        const nabla_cuda_fattn_src_plan s = nabla_cuda_fattn_src_conv_of(k, true, true, 0x4000);
        // The rows are 66 floats apart but only 64 are used, so a flat pass would also convert the
        // gaps and misplace each later row. The strided pass drops them: rows come out 128 bytes
        // apart and heads 128 times 256.
        EXPECT_EQ(s.conv, nabla_cuda_fattn_conv::strided);
        EXPECT_EQ(s.data, 0x4000u);
        EXPECT_EQ(s.nb1, 128);
        EXPECT_EQ(s.nb2, 128 * 256);
    }
    {
        SCOPED_TRACE("a dense q8_0 K of (128, 512, 8, 1): 136-byte rows become 256 bytes");
        nabla_tensor * dst = build(c.get(), with([](attn & a) {
                                       a.d = 128;
                                       a.n_kv = 512;
                                       a.heads = 8;
                                       a.kv_heads = 8;
                                       a.k = NABLA_TYPE_Q8_0;
                                   }));
        EXPECT_EQ(dst->src[1]->nb[1], 136u);
        const nabla_cuda_fattn_plan p = nabla_cuda_fattn_plan_of(dst, f16, {128, 1, 1}, 80, 1, 890);
        EXPECT_EQ(p.K.conv, nabla_cuda_fattn_conv::contiguous);
        // The strides are rebuilt from the element count rather than scaled: 128 halves are 256
        // bytes, 512 such rows make 131072 and 8 heads make 1048576. A quantized row has no fixed
        // ratio of bytes to elements that the old strides could be divided by.
        EXPECT_EQ(p.K.nb1, 256);
        EXPECT_EQ(p.K.nb2, 131072);
        EXPECT_EQ(p.K.nb3, 1048576);
    }
    {
        // rows of 4096 bytes holding 8 heads of 128 floats
        nabla_tensor * wide = nabla_new_tensor_2d(c.get(), NABLA_TYPE_F32, 1024, 512);
        {
            SCOPED_TRACE("an f32 K viewing 4 of the 8 heads: the strided converter, made dense");
            // The heads lie inside a row, so the head stride of 512 bytes is smaller than the row
            // stride of 4096. Four heads cover 2048 of each 4096 bytes, which leaves gaps, and the
            // copy is written in the usual order of rows, then heads.
            nabla_tensor * k = nabla_view_4d(c.get(), wide, 128, 512, 4, 1, 4096, 512, 2097152, 0);
            const nabla_cuda_fattn_src_plan s = nabla_cuda_fattn_src_conv_of(k, true, true, 0x4000);
            EXPECT_EQ(s.conv, nabla_cuda_fattn_conv::strided);
            // The converter takes its source strides in elements, not bytes: 4096 bytes are 1024
            // floats, 512 bytes are 128, and 2097152 bytes are 524288.
            EXPECT_EQ(s.src_s1, 1024);
            EXPECT_EQ(s.src_s2, 128);
            EXPECT_EQ(s.src_s3, 524288);
            EXPECT_EQ(s.nb1, 256);
            EXPECT_EQ(s.nb2, 131072);
            EXPECT_EQ(s.nb3, 524288);
        }
        {
            SCOPED_TRACE("an f32 K viewing all 8 heads: permuted but dense, converted flat, strides halved");
            // With all 8 heads the view covers every byte of the rows, so the data can be
            // converted as one flat run. The order in memory stays permuted, which means each
            // stride is halved and the row stride of 2048 remains larger than the head stride of
            // 256.
            nabla_tensor * k = nabla_view_4d(c.get(), wide, 128, 512, 8, 1, 4096, 512, 2097152, 0);
            const nabla_cuda_fattn_src_plan s = nabla_cuda_fattn_src_conv_of(k, true, true, 0x4000);
            EXPECT_EQ(s.conv, nabla_cuda_fattn_conv::contiguous);
            EXPECT_EQ(s.nb1, 2048);
            EXPECT_EQ(s.nb2, 256);
            EXPECT_EQ(s.nb3, 1048576);
        }
    }
    {
        SCOPED_TRACE("a quantized K with gaps whose first stride is not the type size");
        nabla_tensor * wide = nabla_new_tensor_4d(c.get(), NABLA_TYPE_Q8_0, 96, 256, 2, 1);
        nabla_tensor * k = nabla_view_4d(c.get(), wide, 64, 256, 2, 1, wide->nb[1], wide->nb[2], wide->nb[3], 0);
        // The strided pass steps over whole blocks, so the first stride must be the size of one
        // block. A value of 2 cannot be a q8_0 block of 34 bytes. The same tensor is checked as K
        // and as V, since each has its own message.
        k->nb[0] = 2;
        expect_fatal([&] { nabla_cuda_fattn_src_conv_of(k, true, true, 0x4000); }, assert_text("K->nb[0] == ts"));
        expect_fatal([&] { nabla_cuda_fattn_src_conv_of(k, false, true, 0x4000); }, assert_text("V->nb[0] == ts"));
    }
}

TEST(CudaFattnLaunchPlan, MaskCompaction) {
    ctx_ptr c = make_ctx(1, true);
    // The mask has 24 rows, more than any of the query counts below. The grid must therefore
    // follow the query rows: a plan sized by the mask would start tiles without queries.
    nabla_tensor * mask = nabla_new_tensor_4d(c.get(), NABLA_TYPE_F16, 4096, 24, 1, 3);
    const struct {
        int64_t ne01;
        int ncols1;
        unsigned grid_x;
        // Set when the last tile is short: 20 rows in tiles of 8 leave 4 rows in the third tile,
        // and reading 8 there would run past the query rows. 16 rows fill 2 tiles and need no test
        // per tile.
        bool need_check;
    } rows[] = {{20, 8, 3, true}, {16, 8, 2, false}, {5, 1, 5, false}};
    for (const auto & r : rows) {
        SCOPED_TRACE(r.ne01);
        const nabla_cuda_fattn_compact_plan p = nabla_cuda_fattn_compact_plan_of(mask, r.ne01, r.ncols1);
        EXPECT_EQ(p.grid.x, r.grid_x);
        EXPECT_EQ(p.grid.y, 3u);
        EXPECT_EQ(p.need_check, r.need_check);
    }
    // Lists exist for tiles of 1 or 8 rows. 16 rows divide evenly by 4, so the tile width is the
    // only thing wrong with this call.
    expect_fatal([&] { nabla_cuda_fattn_compact_plan_of(mask, 16, 4); }, assert_text("ncols1 == 1 || ncols1 == 8"));
}

TEST(CudaFattnLaunchPlan, OccupancyIsAskedAfterTheChecks) {
    ctx_ptr c = make_ctx(1, true);
    nabla_tensor * dst = build(c.get(), attn{});
    // Counts how often the plan asks for the occupancy. Finding it out needs a kernel, so it is
    // passed as a callable and must be requested once, after the node itself has been accepted.
    int asked = 0;
    const std::function<int()> none = [&] {
        ++asked;
        return 0;
    };
    expect_fatal(
        [&] {
            nabla_cuda_fattn_plan_of(dst, needs_of(64, false), {64, 1, 1}, 80, none, 890);
        },
        assert_text("max_blocks_per_sm > 0"));
    nabla_tensor * mask = nabla_new_tensor_4d(c.get(), NABLA_TYPE_F32, 4096, 1, 1, 1);
    // a mask not F16 is reported, not the occupancy of 0: the checks come first
    dst->src[3] = mask;
    expect_fatal(
        [&] {
            nabla_cuda_fattn_plan_of(dst, needs_of(64, false), {64, 1, 1}, 80, none, 890);
        },
        assert_text("!mask || mask->type == NABLA_TYPE_F16"));
    EXPECT_EQ(asked, 0);   // the fatal runs happen in the abort capture's child
    // A fresh node, since the one above now carries an F32 mask that would stop the plan. The
    // callable returns 3, and that number has to come back in the plan after a single call.
    const nabla_cuda_fattn_plan p = nabla_cuda_fattn_plan_of(
        build(c.get(), attn{}), needs_of(64, false), {64, 1, 1}, 80,
        [&] {
            ++asked;
            return 3;
        },
        890);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(p.max_blocks_per_sm, 3);
}

// -- (a) the launcher's phases on the device figures -----------------------------------------------

// A node of `tiles` query tiles of one row (shape 128/1/1) over `kq` key steps of 256, optionally
// spread over two sequences with a mask shared by all heads (which runs the key-bound scan).
nabla_tensor * tiles_node(nabla_context * c, int tiles, int kq, bool scanned) {
    attn a;
    a.d = 128;
    a.seqs = scanned ? 2 : 1;
    // The tiles are divided over the sequences so that the total stays the same: 100 tiles become
    // 2 sequences of 50 rows. An odd count with scanning on would lose a tile, so the scanned rows
    // of the table use even numbers.
    a.rows = tiles / a.seqs;
    a.n_kv = (int64_t) kq * 256;
    a.mask = scanned;
    return build(c, a);
}

// Each count comes from up to three steps. Whole tiles are taken if that variant tests the
// efficiency and it reaches 75. Otherwise the count is the smaller of slots and work units. If
// that exceeds the tiles and the remainder over an even share is at most 5 percent, the remainder
// is dropped: 132 slots on 128 tiles lose 4 blocks, 3 percent, and give 128.
TEST(CudaFattnLaunchPlan, StreamKBlocksOnTheDeviceFigures) {
    // 132 multiprocessors, one resident block each
    const struct {
        const char * name;
        int cc, tiles, kq;
        bool two_stage, scanned;
        int nblocks;
        bool meta;
        // Zero leaves the kind of merge unchecked for that row, so most rows state the count and
        // the record size alone. A positive value also demands the per-tile fix-up.
        int blocks_per_tile = 0;   // the uniform fix-up with this many blocks a tile (0: not asked)
        int nsm = 132;
    } rows[] = {
        {"890, 100 tiles, 8 steps: one wave, remainder 32 kept", 890, 100, 8, false, false, 132, true},
        {"890, 128 tiles, 8 steps: remainder 4 dropped", 890, 128, 8, false, false, 128, false},
        {"890, 40 tiles, 2 steps: all the work in one wave", 890, 40, 2, false, false, 80, true},
        {"890, 140 tiles, 8 steps: fewer blocks than tiles", 890, 140, 8, false, false, 132, true},
        {"890, 1 tile, 64 steps", 890, 1, 64, false, false, 64, true},
        {"860, 100 tiles: efficiency 75, whole tiles", 860, 100, 8, false, false, 100, false},
        {"860, 98 tiles, 8 steps: efficiency 74", 860, 98, 8, false, false, 132, true},
        {"1210 two-stage, scanned, 100 tiles: whole tiles", 1210, 100, 8, true, true, 100, false},
        {"1210 two-stage, scanned, 50 tiles: efficiency 37", 1210, 50, 8, true, true, 132, true},
        {"1210 two-stage, not scanned: the stream-k count", 1210, 100, 8, true, false, 132, true},
        {"1210 scanned, one stage: the stream-k count", 1210, 100, 8, false, true, 132, true},
        {"the other vendor at head size 128: the efficiency test", 16781568, 100, 8, false, false, 100, false},
        // the launcher's own figures
        {"860, 10 tiles, 20 steps: efficiency 7, remainder 2 dropped", 860, 10, 20, false, false, 130, true, 13},
        {"860, 200 tiles, 8 steps: efficiency 75, whole tiles", 860, 200, 8, false, false, 200, false},
        {"890, 200 tiles, 8 steps: 132 blocks, nothing rounded", 890, 200, 8, false, false, 132, true},
        {"1210 two-stage, scanned, 90 tiles: efficiency 68, stream-k", 1210, 90, 8, true, true, 132, true},
        {"860, 4 tiles, 3 steps: 12 blocks", 860, 4, 3, false, false, 12, true, 3},
        {"890, 4 tiles, 3 steps: 12 blocks", 890, 4, 3, false, false, 12, true, 3},
        {"127 slots, 20 tiles, 10 steps: remainder 7 is 5 %, 120 blocks", 890, 20, 10, false, false, 120, true, 6, 127},
        {"128 slots, 20 tiles, 10 steps: remainder 8 is 6 %, 128 blocks", 890, 20, 10, false, false, 128, true, 0, 128},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        ctx_ptr c = make_ctx(1, true);
        nabla_tensor * dst = tiles_node(c.get(), r.tiles, r.kq, r.scanned);
        const nabla_cuda_fattn_plan p =
            nabla_cuda_fattn_plan_of(dst, needs_of(256, true, r.two_stage), {128, 1, 1}, r.nsm, 1, r.cc);
        // An even share shows up here: 130 blocks on 10 tiles make 13 a tile, and 120 blocks on 20
        // tiles make 6.
        if (r.blocks_per_tile > 0) {
            EXPECT_EQ(p.merge, nabla_cuda_fattn_merge::fixup_uniform);
            EXPECT_EQ(p.blocks_per_tile, r.blocks_per_tile);
        }
        EXPECT_EQ(p.ntiles_total, r.tiles);
        EXPECT_EQ(p.ntiles_KQ, r.kq);
        EXPECT_EQ(p.mask_pass == nabla_cuda_fattn_mask_pass::kv_max, r.scanned);
        EXPECT_EQ(p.nblocks, r.nblocks);
        EXPECT_EQ(p.grid.x, (unsigned) r.nblocks);
        // ncols * (DV + 4) * 4 bytes a block
        EXPECT_EQ(p.dst_tmp_meta_float2s * 8, r.meta ? (size_t) r.nblocks * 1 * (128 + 4) * 4 : 0u);
        EXPECT_EQ(p.dst_tmp_floats, 0u);
        // stream-k blocks write the node's output whatever the count
        EXPECT_EQ(nabla_cuda_fattn_kernel_args_of(dst, p, nullptr, nullptr, nullptr).dst, (float *) dst->data);
    }
}

TEST(CudaFattnLaunchPlan, SplitKOnTheDeviceFigures) {
    ctx_ptr c = make_ctx(1, true);
    // 24 tiles, 64 steps, 80 x 2 slots: 13 splits fill two waves at 97 percent
    nabla_tensor * dst = build(c.get(), with([](attn & a) { a.rows = 24; }));
    nabla_cuda_fattn_plan p = nabla_cuda_fattn_plan_of(dst, needs_of(64, false), {64, 1, 1}, 80, 2, 890);
    EXPECT_EQ(p.parallel_blocks, 13);
    EXPECT_EQ(p.grid.y, 13u);
    EXPECT_EQ(p.dst_tmp_floats, 13u * (size_t) nabla_nelements(dst));
    EXPECT_EQ(p.dst_tmp_meta_float2s, 13u * (size_t) nabla_nrows(dst));
    EXPECT_EQ(p.merge, nabla_cuda_fattn_merge::combine);
    // 1 tile, 1 step: every efficiency truncates to 0, one split, no buffers
    dst = build(c.get(), with([](attn & a) { a.n_kv = 64; }));
    p = nabla_cuda_fattn_plan_of(dst, needs_of(64, false), {64, 1, 1}, 132, 1, 890);
    EXPECT_EQ(p.parallel_blocks, 1);
    EXPECT_EQ(p.dst_tmp_floats, 0u);
    EXPECT_EQ(p.dst_tmp_meta_float2s, 0u);
    EXPECT_EQ(p.merge, nabla_cuda_fattn_merge::none);
    // With one split the kernel gets the node's own output and no metadata pointer. The null
    // pointers passed in are the buffers that were never needed.
    const nabla_cuda_fattn_kernel_args a = nabla_cuda_fattn_kernel_args_of(dst, p, nullptr, nullptr, nullptr);
    EXPECT_EQ(a.dst, (float *) dst->data);
    EXPECT_EQ(a.dst_meta, nullptr);
}

TEST(CudaFattnLaunchPlan, KeyRangeBounds) {
    const struct {
        const char * name;
        attn node;
        int ncols1;
        bool scan;
        // The number of 256-key blocks the scan starts from. It follows the width of the mask:
        // 4096 keys make 16, and a list of 512 makes 2 even though K stores 100000 rows.
        int kv_blocks;
        unsigned grid_y;
    } rows[] = {
        {"1024 rows: scanned", with([](attn & a) {
             a.mask = true;
             a.rows = 1024;
         }),
         1, true, 16, 1},
        {"1023 rows: not scanned", with([](attn & a) {
             a.mask = true;
             a.rows = 1023;
         }),
         1, false, 0, 0},
        {"1023 rows over 2 sequences", with([](attn & a) {
             // 1023 rows are one short of the length that turns the scan on, as the row above
             // shows, so here the second sequence does it. Tiles of 16 rows give 64 tiles, the
             // last one with 15 rows.
             a.mask = true;
             a.rows = 1023;
             a.seqs = 2;
         }),
         16, true, 16, 2},
        {"4000 keys, 2048 rows: not a multiple of 256", with([](attn & a) {
             a.mask = true;
             a.rows = 2048;
             a.n_kv = 4000;
         }),
         1, false, 0, 0},
        {"kv_rows of 512 over 100000 keys, one row", with([](attn & a) {
             a.kv_rows = true;
             a.n_kv = 512;
             a.k_rows = 100000;
         }),
         1, true, 2, 1},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        ctx_ptr c = make_ctx(1, true);
        nabla_tensor * dst = build(c.get(), r.node);
        const nabla_cuda_fattn_plan p =
            nabla_cuda_fattn_plan_of(dst, needs_of(64, true), {64, r.ncols1, 1}, 132, 1, 890);
        EXPECT_EQ(p.mask_pass, r.scan ? nabla_cuda_fattn_mask_pass::kv_max : nabla_cuda_fattn_mask_pass::none);
        // Rounded up, so a short last tile gets its own entry in the bounds and its own scan
        // block.
        const int tiles = (int) ((r.node.rows + r.ncols1 - 1) / r.ncols1);
        if (r.scan) {
            EXPECT_EQ(p.kv_blocks, r.kv_blocks);
            EXPECT_EQ(p.kv_max_grid.x, (unsigned) tiles);
            EXPECT_EQ(p.kv_max_grid.y, r.grid_y);
            EXPECT_EQ(p.mask_ints, (size_t) tiles * r.grid_y);
        } else {
            EXPECT_EQ(p.mask_ints, 0u);
        }
        const nabla_cuda_fattn_kernel_args a = nabla_cuda_fattn_kernel_args_of(dst, p, nullptr, nullptr, nullptr);
        // The kernel walks list positions, so its key count is the list length and not the rows
        // stored in K. For the nodes without a list the two are the same number.
        EXPECT_EQ(a.ne11, (int) r.node.n_kv);
        if (r.node.kv_rows) {
            EXPECT_EQ(a.nb13, 0);
            EXPECT_EQ(a.nb23, 0);
        }
    }
}

TEST(CudaFattnLaunchPlan, SparseListSizes) {
    const struct {
        const char * name;
        int ncols1;
        int64_t k_rows, q_rows, mask_seqs;
        // The capacity is the bound per row times the rows of a tile, limited by the keys that
        // exist. One row with a bound of 100 gets 64 entries when there are only 64 keys, while 8
        // rows can each open different keys and get 800.
        int64_t capacity;
    } rows[] = {
        {"one row a tile, 64 keys", 1, 64, 3, 1, 64},
        {"one row a tile, 5000 keys", 1, 5000, 3, 1, 100},
        {"8 rows a tile, 5000 keys", 8, 5000, 20, 1, 800},
        {"8 rows a tile, two mask sequences", 8, 5000, 20, 2, 800},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        ctx_ptr c = make_ctx(1, true);
        nabla_tensor * dst = build(c.get(), with([&](attn & a) {
                                       a.mask = true;
                                       a.n_kv = r.k_rows;
                                       a.rows = r.q_rows;
                                       a.seqs = r.mask_seqs;
                                       a.mask_seqs = r.mask_seqs;
                                       a.n_kv_max = 100;
                                   }));
        nabla_cuda_fattn_launch_needs sparse = needs_of(64, true);
        sparse.use_sparse = true;
        const nabla_cuda_fattn_plan p = nabla_cuda_fattn_plan_of(dst, sparse, {64, r.ncols1, 1}, 132, 1, 890);
        // 20 rows in tiles of 8 make 3 lists per mask sequence, 6 with two sequences. Lists are
        // counted per mask plane, because the open keys depend on the mask and on nothing else.
        const int64_t tiles = (r.q_rows + r.ncols1 - 1) / r.ncols1;
        EXPECT_EQ(p.mask_pass, nabla_cuda_fattn_mask_pass::sparse);
        EXPECT_EQ(p.sparse_D, r.capacity);
        EXPECT_EQ(p.sparse_lists, tiles * r.mask_seqs);
        // Each list takes its capacity plus one integer for the count, compared here in bytes. At
        // 800 keys and 6 lists that is 6 times 801 integers.
        EXPECT_EQ(p.mask_ints * 4, (size_t) ((r.capacity + 1) * tiles * r.mask_seqs * 4));
        // the kernel iterates the bounded count, and the stream-k decision sees no scan
        EXPECT_EQ(p.ne11, r.capacity);
        // Rounding up matters at these sizes: 100 keys need 2 steps of 64 and 800 need 13, the
        // last of them half full.
        EXPECT_EQ(p.ntiles_KQ, (r.capacity + 63) / 64);
        EXPECT_EQ(nabla_cuda_fattn_kernel_args_of(dst, p, nullptr, nullptr, nullptr).ne11, (int) r.capacity);
    }
}

TEST(CudaFattnLaunchPlan, KernelArguments) {
    ctx_ptr c = make_ctx(1, true);
    {
        SCOPED_TRACE("soft cap 30: the scale is divided, the cap passed as it is");
        nabla_tensor * dst = build(c.get(), with([](attn & a) { a.softcap = 30.0f; }));
        const nabla_cuda_fattn_plan p = nabla_cuda_fattn_plan_of(dst, needs_of(64, true), {64, 1, 1}, 132, 1, 890);
        const nabla_cuda_fattn_kernel_args a = nabla_cuda_fattn_kernel_args_of(dst, p, nullptr, nullptr, nullptr);
        EXPECT_EQ(a.scale, 0.125f / 30.0f);
        EXPECT_EQ(a.logit_softcap, 30.0f);
    }
    {
        SCOPED_TRACE("12 heads, max_bias 8: 8 heads a power of two, bases 0.5 and 2^-0.5");
        nabla_tensor * dst = build(c.get(), with([](attn & a) {
                                       a.heads = 12;
                                       a.kv_heads = 12;
                                       a.mask = true;
                                       a.max_bias = 8.0f;
                                       a.rows = 8;
                                   }));
        const nabla_cuda_fattn_plan p = nabla_cuda_fattn_plan_of(dst, needs_of(64, true), {64, 1, 1}, 132, 1, 890);
        const nabla_cuda_fattn_kernel_args a = nabla_cuda_fattn_kernel_args_of(dst, p, nullptr, nullptr, nullptr);
        EXPECT_EQ(a.n_head_log2, 8u);
        EXPECT_EQ(a.m0, 0.5f);
        EXPECT_EQ(a.m1, powf(2.0f, -0.5f));
        // 8 query rows: the fast-division triple {1, 3, 8}
        EXPECT_EQ(a.ne01.x, 1u);
        EXPECT_EQ(a.ne01.y, 3u);
        EXPECT_EQ(a.ne01.z, 8u);
        EXPECT_EQ(a.ne31, 8);
        // The row stride of the mask in bytes, 4096 halves of 2 bytes. The mask strides stay in
        // bytes here, while the scan helpers tested further down count them in other units.
        EXPECT_EQ(a.nb31, 4096 * 2);
    }
    {
        SCOPED_TRACE("no mask: a null pointer and six zeros; kv_rows: zero sequence strides");
        nabla_tensor * dst = build(c.get(), with([](attn & a) { a.seqs = 2; }));
        const nabla_cuda_fattn_plan p = nabla_cuda_fattn_plan_of(dst, needs_of(64, true), {64, 1, 1}, 132, 1, 890);
        const nabla_cuda_fattn_kernel_args a = nabla_cuda_fattn_kernel_args_of(dst, p, nullptr, nullptr, nullptr);
        EXPECT_EQ(a.mask, nullptr);
        // The four integers are combined with a bitwise or, so the check fails if any one of them
        // has a bit set. The two wider strides are checked the same way on the next line.
        EXPECT_EQ(a.ne31 | a.ne32 | a.ne33 | a.nb31, 0);
        EXPECT_EQ(a.nb32 | a.nb33, 0);
        EXPECT_EQ(a.nb13, (long long) dst->src[1]->nb[3]);
        EXPECT_EQ(a.kv_rows, nullptr);
        nabla_tensor * rows = build(c.get(), with([](attn & a) {
                                        a.kv_rows = true;
                                        a.seqs = 2;
                                    }));
        // The list gets an address of its own, different from the other tensors, so the last check
        // can tell that this very pointer was handed on.
        fake_data(rows->src[5], 0x700000);
        const nabla_cuda_fattn_plan pr = nabla_cuda_fattn_plan_of(rows, needs_of(64, true), {64, 1, 1}, 132, 1, 890);
        const nabla_cuda_fattn_kernel_args ar = nabla_cuda_fattn_kernel_args_of(rows, pr, nullptr, nullptr, nullptr);
        EXPECT_EQ(ar.nb13, 0);
        EXPECT_EQ(ar.nb23, 0);
        EXPECT_EQ(ar.kv_rows, (const int *) 0x700000);
    }
    {
        SCOPED_TRACE("a banded node with relative rows of 64 and sinks: rel in the sinks' place");
        nabla_tensor * q = nabla_new_tensor_4d(c.get(), NABLA_TYPE_F32, 64, 2, 4, 1);
        nabla_tensor * k = nabla_new_tensor_4d(c.get(), NABLA_TYPE_F16, 64, 256, 4, 1);
        nabla_tensor * v = nabla_new_tensor_4d(c.get(), NABLA_TYPE_F16, 64, 256, 4, 1);
        // The relative table and the sinks get different addresses. The argument block has one
        // slot for both, and the address found there shows which of them won.
        nabla_tensor * rel = fake_data(nabla_new_tensor_4d(c.get(), NABLA_TYPE_F32, 64, 4, 2, 1), 0x500000);
        nabla_tensor * dst = nabla_flash_attn_ext_banded(c.get(), q, k, v, nullptr, rel, 0.125f, 64);
        nabla_flash_attn_ext_add_sinks(dst, fake_data(nabla_new_tensor_1d(c.get(), NABLA_TYPE_F32, 4), 0x600000));
        // Overwrites the second operator parameter with 3 after the node is made. The arguments
        // must still show minus the extent of 64, so the value comes from the relative table and
        // not from this parameter.
        nabla_set_op_params_f32(dst, 1, 3.0f);
        const nabla_cuda_fattn_plan p =
            nabla_cuda_fattn_plan_of(fake_data(dst), needs_of(64, true), {64, 1, 1}, 132, 1, 890);
        const nabla_cuda_fattn_kernel_args a = nabla_cuda_fattn_kernel_args_of(dst, p, nullptr, nullptr, nullptr);
        EXPECT_EQ(a.sinks, (const char *) 0x500000);
        EXPECT_EQ(a.max_bias, -64.0f);
        EXPECT_EQ(a.m0, 1.0f);
        EXPECT_EQ(a.m1, 1.0f);
        nabla_tensor * wide = nabla_new_tensor_4d(c.get(), NABLA_TYPE_F32, 1048577, 4, 2, 1);
        // Swaps in a table one entry wider than the limit, after the plan for the good one has
        // been checked. The constants are computed anew from the node, so the swap is seen.
        dst->src[6] = wide;
        expect_fatal([&] { nabla_cuda_fattn_constants_of(dst); }, assert_text("rel->ne[0] <= (1 << 20)"));
    }
    {
        SCOPED_TRACE("q8_0 rows of 136 bytes: 256 bytes of halves; rows 544 bytes apart: 16 blocks");
        nabla_tensor * dense = nabla_new_tensor_4d(c.get(), NABLA_TYPE_Q8_0, 128, 256, 2, 1);
        ASSERT_EQ(dense->nb[1], 136u);
        const nabla_cuda_fattn_src_plan d = nabla_cuda_fattn_src_conv_of(dense, true, true, 0x4000);
        EXPECT_EQ(d.conv, nabla_cuda_fattn_conv::contiguous);
        EXPECT_EQ(d.nb1, 256);
        nabla_tensor * wide = nabla_new_tensor_4d(c.get(), NABLA_TYPE_Q8_0, 512, 256, 2, 1);
        nabla_tensor * k = nabla_view_4d(c.get(), wide, 128, 256, 2, 1, wide->nb[1], wide->nb[2], wide->nb[3], 0);
        ASSERT_EQ(k->nb[1], 544u);
        const nabla_cuda_fattn_src_plan st = nabla_cuda_fattn_src_conv_of(k, true, true, 0x4000);
        EXPECT_EQ(st.conv, nabla_cuda_fattn_conv::strided);
        // For a quantized source the element of a stride is one block: 544 bytes divided by 34 are
        // 16 blocks. The view uses 4 of them per row, and the copy closes the gap to 256 bytes.
        EXPECT_EQ(st.src_s1, 16);
        EXPECT_EQ(st.src_s2, 16 * 256);
        EXPECT_EQ(st.nb1, 256);
        EXPECT_EQ(st.nb2, 256 * 256);
    }
}

TEST(CudaFattnLaunchPlan, MergeChoice) {
    ctx_ptr c = make_ctx(1, true);
    // 4 tiles of one row, 4 key steps
    nabla_tensor * dst = build(c.get(), with([](attn & a) {
                                   a.rows = 4;
                                   a.n_kv = 256;
                               }));
    // The plan is used as a starting point only. The loop below overwrites the tile and block
    // counts and asks for the merge alone, which reaches combinations the normal schedule would
    // not give this node.
    nabla_cuda_fattn_plan p = nabla_cuda_fattn_plan_of(dst, needs_of(64, true), {64, 1, 1}, 132, 1, 890);
    const struct {
        const char * name;
        int tiles, nblocks;
        nabla_cuda_fattn_merge merge;
    } rows[] = {
        {"one block a tile", 4, 4, nabla_cuda_fattn_merge::none},
        {"two blocks a tile", 4, 8, nabla_cuda_fattn_merge::fixup_uniform},
        {"2 tiles on 3 blocks", 2, 3, nabla_cuda_fattn_merge::fixup_general},
        {"3 tiles on 4 blocks", 3, 4, nabla_cuda_fattn_merge::fixup_general},
        {"4 tiles on 2 blocks: two whole tiles each", 4, 2, nabla_cuda_fattn_merge::none},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        // Both counts must be set together, since one head and one sequence make all tiles column
        // tiles. Setting only the total would leave divisors that belong to a different grid.
        p.ntiles_total = r.tiles;
        p.ntiles_x = r.tiles;
        p.nblocks = r.nblocks;
        nabla_cuda_fattn_plan_merge(p, {64, 1, 1}, dst);
        EXPECT_EQ(p.merge, r.merge);
        // a fix-up runs exactly where the schedule allocates its records
        EXPECT_EQ(p.merge != nabla_cuda_fattn_merge::none, (uint32_t) r.tiles % (uint32_t) r.nblocks != 0);
    }

    SCOPED_TRACE("the 2/8 case: 5 rows, 32 heads on 4 K/V heads, 4 key steps");
    nabla_tensor * g = build(c.get(), with([](attn & a) {
                                 a.rows = 5;
                                 a.heads = 32;
                                 a.kv_heads = 4;
                                 a.n_kv = 256;
                             }));
    // 32 heads on 4 K/V heads make groups of 8, which one tile of 8 heads covers. 5 rows in tiles
    // of 2 make 3 column tiles, so the node has 3 times 1 times 4, or 12, tiles.
    nabla_cuda_fattn_plan q = nabla_cuda_fattn_plan_of(g, needs_of(64, true), {64, 2, 8}, 132, 1, 890);
    EXPECT_EQ(q.gqa_ratio, 8);
    EXPECT_EQ(q.ntiles_x, 3);
    EXPECT_EQ(q.ntiles_z_gqa, 1);
    EXPECT_EQ(q.ntiles_total, 12);
    q.nblocks = 24;
    nabla_cuda_fattn_plan_merge(q, {64, 2, 8}, g);
    EXPECT_EQ(q.merge, nabla_cuda_fattn_merge::fixup_uniform);
    EXPECT_EQ(q.blocks_per_tile, 2);
    EXPECT_EQ(q.merge_grid.x, 12u);
    EXPECT_EQ(q.merge_grid.y, 2u);
    EXPECT_EQ(q.merge_grid.z, 8u);
    // The divisors take a tile number apart from the outside in: 12 tiles per sequence, 3 per K/V
    // head and 3 per group tile. The last two agree because a group needs only one tile here.
    EXPECT_EQ(q.fixup_divisors[0], 12u);
    EXPECT_EQ(q.fixup_divisors[1], 3u);
    EXPECT_EQ(q.fixup_divisors[2], 3u);
    // Ten blocks for 12 tiles of 4 steps give ranges that end inside tiles, so the general fix-up
    // is needed. Its divisors count key steps instead of tiles: the same 12, 3 and 3 become 48, 12
    // and 12, and 4 is one tile.
    q.nblocks = 10;
    nabla_cuda_fattn_plan_merge(q, {64, 2, 8}, g);
    EXPECT_EQ(q.merge, nabla_cuda_fattn_merge::fixup_general);
    EXPECT_EQ(q.merge_grid.x, 10u);
    EXPECT_EQ(q.iter_total, 48);
    EXPECT_EQ(q.fixup_divisors[0], 48u);
    EXPECT_EQ(q.fixup_divisors[1], 12u);
    EXPECT_EQ(q.fixup_divisors[2], 12u);
    EXPECT_EQ(q.fixup_divisors[3], 4u);
    // Leaving stream-k switches the same plan to the combine, whose grid goes over output rows: 5
    // query rows, 32 heads and 1 sequence. Three splits need 24 bytes of shared memory. The tile
    // shape no longer matters to it.
    q.use_stream_k = false;
    q.parallel_blocks = 3;
    nabla_cuda_fattn_plan_merge(q, {64, 2, 8}, g);
    EXPECT_EQ(q.merge, nabla_cuda_fattn_merge::combine);
    EXPECT_EQ(q.merge_grid.x, 5u);
    EXPECT_EQ(q.merge_grid.y, 32u);
    EXPECT_EQ(q.merge_grid.z, 1u);
    EXPECT_EQ(q.merge_block.x, 64u);
    EXPECT_EQ(q.merge_nbytes_shared, 24u);
}

TEST(CudaFattnLaunchPlan, NodesWithoutWork) {
    // A node without query rows has an empty output and needs nothing, whether or not it has keys.
    // A node with rows but no keys still owes its output, and that output is zeros, so it must be
    // filled rather than skipped.
    const struct {
        const char * name;
        attn node;
        nabla_cuda_fattn_work work;
    } rows[] = {
        {"keys and rows", attn{}, nabla_cuda_fattn_work::launch},
        {"no keys", with([](attn & a) { a.n_kv = 0; }), nabla_cuda_fattn_work::zero_fill},
        {"no keys, sinks", with([](attn & a) {
             a.n_kv = 0;
             a.sinks = true;
         }),
         nabla_cuda_fattn_work::zero_fill},
        {"an empty key list", with([](attn & a) {
             a.kv_rows = true;
             a.n_kv = 0;
             a.k_rows = 64;
         }),
         nabla_cuda_fattn_work::zero_fill},
        {"no query rows", with([](attn & a) { a.rows = 0; }), nabla_cuda_fattn_work::nothing},
        {"no query rows, no keys", with([](attn & a) {
             a.rows = 0;
             a.n_kv = 0;
         }),
         nabla_cuda_fattn_work::nothing},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        ctx_ptr c = make_ctx(1, true);
        EXPECT_EQ(nabla_cuda_fattn_work_of(build(c.get(), r.node)), r.work);
    }
    // what the zero fill stands for: the CPU backend's rows without keys are zeros, sinks or not
    for (const bool sinks : {false, true}) {
        SCOPED_TRACE(sinks ? "CPU, no keys, sinks" : "CPU, no keys");
        ctx_ptr c = make_ctx(4);
        std::mt19937 rng(2);
        nabla_tensor * q = nabla_new_tensor_4d(c.get(), NABLA_TYPE_F32, 64, 3, 2, 1);
        nabla_tensor * k = nabla_new_tensor_4d(c.get(), NABLA_TYPE_F16, 64, 0, 2, 1);
        nabla_tensor * v = nabla_new_tensor_4d(c.get(), NABLA_TYPE_F16, 64, 0, 2, 1);
        fill_uniform(q, rng);
        nabla_tensor * dst = nabla_flash_attn_ext(c.get(), q, k, v, nullptr, 0.125f, 0.0f, 0.0f);
        if (sinks) {
            nabla_tensor * s = nabla_new_tensor_1d(c.get(), NABLA_TYPE_F32, 2);
            fill_uniform(s, rng);
            nabla_flash_attn_ext_add_sinks(dst, s);
        }
        // The output is set to 7 first, so the zeros found afterwards must have been written by
        // the CPU backend and cannot be what the memory happened to hold.
        std::fill((float *) dst->data, (float *) dst->data + nabla_nelements(dst), 7.0f);
        cpu_compute(c.get(), dst);
        EXPECT_EQ(nabla_cuda_fattn_work_of(dst), nabla_cuda_fattn_work::zero_fill);
        for (int64_t i = 0; i < nabla_nelements(dst); ++i) {
            ASSERT_EQ(((const float *) dst->data)[i], 0.0f) << i;
        }
    }
}

// -- (a) the vector cases ------------------------------------------------------------------------

TEST(CudaFattnVec, KernelChoice) {
    // The vector kernels handle 1 or 2 query rows per tile. Three rows use the 2-column kernel
    // with a short last tile. The soft cap counts as off only if it compares equal to zero, which
    // holds for -0.0 and fails for a negative value or NaN.
    const struct {
        const char * name;
        int64_t rows;
        float softcap;
        int ncols;
        bool use_softcap;
    } rows[] = {
        {"one column", 1, 0.0f, 1, false},           {"two columns", 2, 0.0f, 2, false},
        {"three columns", 3, 0.0f, 2, false},        {"-0.0 is off", 1, -0.0f, 1, false},
        {"a negative cap is on", 1, -2.0f, 1, true}, {"NaN is on", 2, k_nan, 2, true},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        ctx_ptr c = make_ctx(1, true);
        attn a;
        a.d = 128;
        a.rows = r.rows;
        a.softcap = r.softcap;
        const nabla_cuda_fattn_vec_choice v = nabla_cuda_fattn_vec_choice_of(build(c.get(), a));
        EXPECT_EQ(v.D, 128);
        EXPECT_EQ(v.ncols, r.ncols);
        EXPECT_EQ(v.use_softcap, r.use_softcap);
    }
    // The vector kernels take as many keys per step as the head size and use 4 warps without
    // shared memory. Stream-k stays off, so their partial rows go through the combine and never
    // through the fix-ups.
    for (const int D : {64, 128, 256}) {
        for (const bool f16 : {true, false}) {
            const nabla_cuda_fattn_launch_needs n = nabla_cuda_fattn_vec_needs(D, f16);
            EXPECT_EQ(n.nwarps, 4);
            EXPECT_EQ(n.nbytes_shared, 0u);
            EXPECT_EQ(n.nbatch_fa, D);
            EXPECT_EQ(n.need_f16_K, f16);
            EXPECT_EQ(n.need_f16_V, f16);
            EXPECT_FALSE(n.stream_k);
            EXPECT_FALSE(n.use_sparse);
            EXPECT_FALSE(n.two_stage);
            EXPECT_EQ(n.warp_size, 32);
        }
    }
}

TEST(CudaFattnVec, EveryCaseResolves) {
    const nabla_type types[] = {NABLA_TYPE_F32,  NABLA_TYPE_F16,  NABLA_TYPE_Q4_0,
                                NABLA_TYPE_Q8_0, NABLA_TYPE_BF16, NABLA_TYPE_F8_E4M3};
    // Counts the pairs the table knows. The total is compared at the end, because the loop skips
    // pairs without a case and would also pass if cases had disappeared.
    int found = 0;
    for (const int64_t D : {64, 128, 256}) {
        for (nabla_type k : types) {
            for (nabla_type v : types) {
                const nabla_cuda_fattn_vec_case * c = nabla_cuda_fattn_vec_get_case(D, k, v);
                // Most pairs have no entry, such as a quantized K with a K-sized V of another
                // type. Null is the regular answer for them and not an error.
                if (c == nullptr) {
                    continue;
                }
                ++found;
                EXPECT_NE(nabla_cuda_fattn_vec_case_fn_of(c), nullptr) << D << " " << nabla_type_name(k);
            }
        }
    }
    EXPECT_EQ(found, 3 * (4 + 4));   // F16/F32 mixtures (4 pairs) and four single-type units
    EXPECT_EQ(nabla_cuda_fattn_vec_case_fn_of(nullptr), nullptr);

    // a node the table has no case for stops before anything is queued
    ctx_ptr c = make_ctx(1, true);
    // A head size of 96 has no vector kernel. The abort must come from the missing function,
    // before the made-up addresses of the node could reach the device.
    nabla_tensor * dst = build(c.get(), with([](attn & a) { a.d = 96; }));
    nabla_backend_cuda_context ctx(0);
    expect_fatal([&] { nabla_cuda_flash_attn_ext_vec(ctx, dst); }, assert_text("fn != nullptr"));
}

// -- (b) per-thread arithmetic against a double-precision model ---------------------------------

// softmax(scores) . values over the given keys of one row, with an optional sink, in double.
std::vector<double> model_row(const std::vector<float> & scores, const std::vector<std::vector<float>> & values,
                              bool sink, float sink_value) {
    // Subtracting the largest score, sink included, keeps every exponent at or below zero, so the
    // weights cannot overflow. The shift cancels in the final division and does not change the
    // result.
    double M = sink ? sink_value : -INFINITY;
    for (float s : scores) {
        M = std::max(M, (double) s);
    }
    const size_t dv = values.empty() ? 0 : values[0].size();
    std::vector<double> out(dv, 0.0);
    // The sink takes part in the sum of weights but has no value row. It therefore only shrinks
    // the result, the way a key with a value of all zeros would.
    double S = sink ? std::exp((double) sink_value - M) : 0.0;
    for (size_t k = 0; k < scores.size(); ++k) {
        const double w = std::exp((double) scores[k] - M);
        S += w;
        for (size_t d = 0; d < dv; ++d) {
            out[d] += w * values[k][d];
        }
    }
    for (double & o : out) {
        // A sum of zero means that no key and no sink took part. The row is then defined as zeros,
        // which avoids dividing zero by zero.
        o = S == 0.0 ? 0.0 : o / S;
    }
    return out;
}

// One part of a row over keys [lo, hi), reduced as a vector-kernel block reduces it.
struct part {
    std::vector<float> acc;
    // Both are relative: S sums exp(score - M) and acc sums the values with the same weights. Two
    // parts can be added only after one of them has been rescaled by the difference of their
    // maxima.
    float M, S;
};

part reduce_part(const std::vector<float> & scores, const std::vector<std::vector<float>> & values, size_t lo,
                 size_t hi, size_t dv, bool sink, float sink_value) {
    part p{std::vector<float>(dv, 0.0f), 0, 0};
    // The start state stands for no keys at all. A part whose range is empty returns it unchanged
    // with a zero row, and the merges must give such a part no weight.
    nabla_cuda_fattn_run r = nabla_cuda_fattn_run_start();
    for (size_t k = lo; k < hi; ++k) {
        // The step updates the running maximum and returns two factors. A score 2 above the old
        // maximum becomes the new one with weight 1, and all that was gathered before is scaled by
        // exp(-2). That is why scale_old multiplies the accumulator on the next lines.
        const nabla_cuda_fattn_weights w = nabla_cuda_fattn_online_step(r, scores[k]);
        for (size_t d = 0; d < dv; ++d) {
            p.acc[d] = nabla_cuda_fma(p.acc[d], w.scale_old, nabla_cuda_mul_rn(w.weight, values[k][d]));
        }
    }
    if (sink) {
        // Folding the sink can raise the maximum, and then the row gathered so far is too large by
        // the same amount. The returned factor corrects it. This must happen before M and S are
        // stored, or record and row would disagree.
        const float f = nabla_cuda_fattn_fold_sink(r, sink_value);
        for (float & a : p.acc) {
            a *= f;
        }
    }
    p.M = r.M;
    p.S = r.S;
    return p;
}

TEST(CudaFattnMerge, CombineMatchesOnePassSoftmax) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-4.0f, 4.0f);
    const size_t dv = 8;
    const size_t n_keys = 96;
    // The split counts run from 2 to 16, each with and without a sink and with and without a part
    // that saw no key. Scores lie within 4 of zero, so no part is negligible and an error in any
    // of them shows.
    for (const int pb : {2, 3, 5, 8, 16}) {
        for (const bool sink : {false, true}) {
            for (const bool empty_part : {false, true}) {
                SCOPED_TRACE(std::to_string(pb) + (sink ? " parts with a sink" : " parts") +
                             (empty_part ? ", one without keys" : ""));
                std::vector<float> scores(n_keys);
                std::vector<std::vector<float>> values(n_keys, std::vector<float>(dv));
                for (size_t k = 0; k < n_keys; ++k) {
                    scores[k] = u(rng);
                    for (float & v : values[k]) {
                        v = u(rng);
                    }
                }
                const float sink_value = u(rng);
                // contiguous slices; with empty_part the last part gets no key
                std::vector<float2> meta(pb);
                std::vector<float> parts(pb * dv);
                const int keyed = empty_part ? pb - 1 : pb;
                for (int l = 0; l < pb; ++l) {
                    // The integer division spreads the remainder: 96 keys in 5 parts start at 0,
                    // 19, 38, 57 and 76. The end of one slice is the start of the next, so no key
                    // is lost or counted twice. The part without keys gets the empty range from 96
                    // to 96.
                    const size_t lo = l < keyed ? n_keys * l / keyed : n_keys;
                    const size_t hi = l < keyed ? n_keys * (l + 1) / keyed : n_keys;
                    // The sink goes into the first part alone. Folding it into each part would add
                    // its weight once per split and shrink the result.
                    const part p = reduce_part(scores, values, lo, hi, dv, sink && l == 0, sink_value);
                    meta[l] = make_float2(p.M, p.S);
                    std::copy(p.acc.begin(), p.acc.end(), parts.begin() + l * dv);
                }
                const std::vector<double> want = model_row(scores, values, sink, sink_value);
                for (size_t d = 0; d < dv; ++d) {
                    EXPECT_NEAR(nabla_cuda_fattn_combine_elem(meta.data(), parts.data(), pb, (int) dv, (int) d),
                                want[d], 1e-6);
                }
            }
        }
    }
    // a row no key took part in is written as zeros
    const float2 none[2] = {make_float2(NABLA_CUDA_FATTN_MAX_START, 0.0f),
                            make_float2(NABLA_CUDA_FATTN_MAX_START, 0.0f)};
    // Both records are in the start state with a sum of zero. The division must be guarded,
    // because an unguarded one would give NaN here.
    const float zeros[2] = {0.0f, 0.0f};
    EXPECT_EQ(nabla_cuda_fattn_combine_elem(none, zeros, 2, 1, 0), 0.0f);
}

// Stream-k over one row set: nblocks blocks share total = kv_steps * tiles work items; every block
// reduces its pieces, leaves them where the attention kernel leaves them, and the fix-up merges.
TEST(CudaFattnMerge, StreamKFixupsMatchOnePassSoftmax) {
    // Four schedules, each small enough to follow by hand. Blocks a tile is a whole number in the
    // uniform rows, 8 over 4 and 6 over 2, and is not in the general ones, 3 over 2 and 4 over 3.
    const struct {
        const char * name;
        int tiles, kv_steps, nblocks;
        bool uniform;
    } rows[] = {
        {"2 tiles, 4 steps, 3 blocks: general", 2, 4, 3, false},
        {"3 tiles, 4 steps, 4 blocks: general", 3, 4, 4, false},
        {"4 tiles, 4 steps, 8 blocks: uniform, 2 per tile", 4, 4, 8, true},
        {"2 tiles, 8 steps, 6 blocks: uniform, 3 per tile", 2, 8, 6, true},
    };
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-3.0f, 3.0f);
    const int DV = 4, keys_per_step = 5;
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        // tiles are column tiles of one row each (ncols1 = ncols2 = 1), one head, one sequence
        const int ne01 = r.tiles;
        const int total = r.tiles * r.kv_steps;
        const int n_keys = r.kv_steps * keys_per_step;
        std::vector<std::vector<float>> scores(r.tiles, std::vector<float>(n_keys));
        std::vector<std::vector<std::vector<float>>> values(
            r.tiles, std::vector<std::vector<float>>(n_keys, std::vector<float>(DV)));
        for (int t = 0; t < r.tiles; ++t) {
            for (int k = 0; k < n_keys; ++k) {
                scores[t][k] = u(rng);
                for (float & v : values[t][k]) {
                    v = u(rng);
                }
            }
        }
        // The output starts as zeros and is used twice: as the final place of whole tiles and as
        // the temporary place of unfinished rows until the fix-up divides them.
        std::vector<float> dst(r.tiles * DV, 0.0f);
        // The buffer has three areas. The first nblocks pairs record finishing pieces, the next
        // nblocks record pieces that leave their tile open, and the rest holds one partial row of
        // DV floats per block. The rows start 4 times nblocks floats in, after two areas of 2
        // floats an entry.
        std::vector<float2> meta(r.nblocks * (DV / 2 + 2));   // ncols 1
        float * area_c = (float *) meta.data() + 4 * r.nblocks;
        for (int b = 0; b < r.nblocks; ++b) {
            // A block owns the units from its own start up to the start of the next block. Using
            // one function for both ends makes the ranges join without gaps, whatever the
            // rounding.
            const int start = nabla_cuda_fattn_sk_start(total, b, r.nblocks);
            const int stop = nabla_cuda_fattn_sk_start(total, b + 1, r.nblocks);
            for (int w = start; w < stop;) {
                // The units of a tile are consecutive, so division gives the tile and the
                // remainder gives the key step. A range of units 2, 3 and 4 over tiles of 4 steps
                // splits into steps 2 and 3 of tile 0, keys 10 to 19, and step 0 of tile 1, keys 0
                // to 4.
                const int t = w / r.kv_steps;
                const int end = std::min(stop, (t + 1) * r.kv_steps);
                const part p = reduce_part(scores[t], values[t], (w % r.kv_steps) * keys_per_step,
                                           (end - t * r.kv_steps) * keys_per_step, DV, false, 0.0f);
                const bool starts_tile = w % r.kv_steps == 0;
                const bool ends_tile = end == (t + 1) * r.kv_steps;
                // A whole tile has its final maximum and sum, so it can be normalised at once. It
                // leaves no record, and the fix-up must not touch it again.
                if (starts_tile && ends_tile) {
                    for (int d = 0; d < DV; ++d) {
                        dst[t * DV + d] = p.acc[d] / p.S;
                    }
                } else if (ends_tile) {   // finisher
                    for (int d = 0; d < DV; ++d) {
                        // The row is stored without dividing by the sum, because earlier blocks
                        // still have shares of this tile. The block that reaches the end of a tile
                        // is the one whose row waits in the output.
                        dst[t * DV + d] = p.acc[d];
                    }
                    meta[b] = make_float2(p.M, p.S);
                } else {   // contributor: the range ends inside the tile
                    // One slot per block is enough: only the last piece of a range can stop inside
                    // a tile, and only the first can finish a tile that another block began. The
                    // output row is left alone, since it belongs to the finishing block.
                    meta[r.nblocks + b] = make_float2(p.M, p.S);
                    for (int d = 0; d < DV; ++d) {
                        area_c[b * DV + d] = p.acc[d];
                    }
                }
                w = end;
            }
        }
        if (r.uniform) {
            // With one head and one sequence the number of tiles per sequence, per K/V head and
            // per group is the same, so all three divisors are the tile count.
            const uint3 seq = nabla_cuda_fastdiv_init(r.tiles), head = nabla_cuda_fastdiv_init(r.tiles),
                        group = nabla_cuda_fastdiv_init(r.tiles);
            for (int t = 0; t < r.tiles; ++t) {
                for (int d = 0; d < DV; ++d) {
                    nabla_cuda_fattn_fixup_uniform_elem(dst.data(), meta.data(), ne01, 1, r.nblocks, 1,
                                                        r.nblocks / r.tiles, seq, head, group, 1, 1, DV, t, 0, 0, d);
                }
            }
        } else {
            // The same three divisors in units of key steps, plus the steps of one tile. Every
            // block is run, including those that finished no shared tile, and these must leave the
            // output as it is.
            const uint3 seq = nabla_cuda_fastdiv_init(total), head = nabla_cuda_fastdiv_init(total),
                        group = nabla_cuda_fastdiv_init(total), tile = nabla_cuda_fastdiv_init(r.kv_steps);
            for (int b = 0; b < r.nblocks; ++b) {
                for (int d = 0; d < DV; ++d) {
                    nabla_cuda_fattn_fixup_general_elem(dst.data(), meta.data(), ne01, 1, 1, total, seq, head, group,
                                                        tile, 1, 1, DV, b, r.nblocks, 0, 0, d);
                }
            }
        }
        for (int t = 0; t < r.tiles; ++t) {
            const std::vector<double> want = model_row(scores[t], values[t], false, 0.0f);
            for (int d = 0; d < DV; ++d) {
                // The comparison covers whole and merged tiles alike. A contributor left out,
                // counted twice or merged with the wrong record would move the result far beyond
                // this tolerance.
                EXPECT_NEAR(dst[t * DV + d], want[d], 1e-6) << "tile " << t << " element " << d;
            }
        }
    }
}

// The tensor-core kernel's stream-k range and piece functions (cuda-fattn-mma-layout.h) place the
// pieces of random rows in a guarded output and fix-up buffer as the kernel does; the fix-up the
// plan picks merges them. Tiles of ncols1 rows by ncols2 heads whose last rows or heads lie past
// the node's: those columns are never written.
TEST(CudaFattnMerge, StreamKPiecesMergeToOnePassSoftmax) {
    std::mt19937 rng(23);
    const int DV = 4, keys_per_step = 2, nbatch = 64;
    // Each trial takes the next of the 10 shapes, rows by heads, so 60 trials use every shape 6
    // times with different nodes.
    const int shapes[][2] = {{1, 1}, {2, 4}, {1, 8}, {8, 2}, {16, 1}, {4, 4}, {2, 8}, {32, 1}, {8, 8}, {64, 1}};
    int cases = 0, uniform = 0, general = 0, whole = 0;
    for (int trial = 0; trial < 60; ++trial) {
        const int ncols1 = shapes[trial % 10][0], ncols2 = shapes[trial % 10][1];
        const int ncols = ncols1 * ncols2;
        // a node of 1 to 30 tiles; rows and heads that leave the last tile short where they can
        const int ne12 = 1 + (int) (rng() % 2), ne03 = 1 + (int) (rng() % 2);
        // Heads per K/V head. It need not be a multiple of the heads in a tile: 5 heads in tiles
        // of 4 make two group tiles, the second with one real head and three columns past the end.
        const int gqa = 1 + (int) (rng() % (ncols2 == 1 ? 3 : 2 * ncols2));
        const int group_tiles = (gqa + ncols2 - 1) / ncols2;
        // Keeps the node at 30 tiles or fewer by giving the query rows whatever the heads and
        // sequences leave over.
        const int max_col_tiles = std::max(1, 30 / (group_tiles * ne12 * ne03));
        const int col_tiles = 1 + (int) (rng() % max_col_tiles);
        // All column tiles but the last are full, and the last has between 1 and ncols1 rows. Two
        // tiles of 8 rows give 9 to 16 query rows.
        const int ne01 = (col_tiles - 1) * ncols1 + 1 + (int) (rng() % ncols1);
        const int kq = 1 + (int) (rng() % 70);
        const int ne02 = gqa * ne12;
        SCOPED_TRACE(std::to_string(ncols1) + "/" + std::to_string(ncols2) + ": rows " + std::to_string(ne01) +
                     ", heads " + std::to_string(ne02) + "/" + std::to_string(ne12) + ", seqs " + std::to_string(ne03) +
                     ", key steps " + std::to_string(kq));

        ctx_ptr c = make_ctx(1, true);
        attn a;
        a.d = 64;
        a.rows = ne01;
        a.heads = ne02;
        a.kv_heads = ne12;
        a.seqs = ne03;
        a.n_kv = (int64_t) kq * nbatch;
        nabla_tensor * node = build(c.get(), a);
        const int wave = 1 + (int) (rng() % 40);
        // The plan is made for rows of DV values although the node's head size is 64. The tile
        // counts depend on rows, heads, sequences and keys, so the schedule is the same and the
        // buffers on the host stay small.
        nabla_cuda_fattn_plan p =
            nabla_cuda_fattn_plan_of(node, needs_of(nbatch, true), {DV, ncols1, ncols2}, wave, 1, 890);
        ASSERT_EQ(p.ntiles_total, col_tiles * group_tiles * ne12 * ne03);
        ASSERT_EQ(p.ntiles_KQ, kq);
        const int tiles = p.ntiles_total;
        const int total = tiles * kq;
        const fattn_mma_sk_dims dims =
            fattn_mma_sk_dims_of(kq * nbatch, nbatch, ne01, ncols1, ncols2, ne02, ne12, ne03);
        // The tensor-core layout and the launch plan compute the tile grid separately. They must
        // agree on the number of units before any piece is placed, or the ranges below would refer
        // to different tiles.
        ASSERT_EQ(fattn_mma_sk_units(dims), total);

        // random rows; some key steps lie 25 below the rest, which the fix-ups' cut-off drops
        // (a change far inside the tolerance)
        const int n_keys = kq * keys_per_step;
        std::vector<std::vector<float>> scores((size_t) tiles * ncols, std::vector<float>(n_keys));
        std::vector<std::vector<std::vector<float>>> values(
            (size_t) tiles * ncols, std::vector<std::vector<float>>(n_keys, std::vector<float>(DV)));
        std::uniform_real_distribution<float> u(-3.0f, 3.0f);
        for (size_t tc = 0; tc < scores.size(); ++tc) {
            // The step is drawn from twice the number of steps, so about half of the columns get
            // no low step at all.
            const int low_step = (int) (rng() % (2 * kq));
            for (int k = 0; k < n_keys; ++k) {
                scores[tc][k] = u(rng) - (k / keys_per_step == low_step ? 25.0f : 0.0f);
                for (float & v : values[tc][k]) {
                    v = u(rng);
                }
            }
        }
        // the output element of tile column (tile, col), or -1 past the node's rows or heads
        const auto out_at = [&](int tile, int col) -> int64_t {
            const fattn_mma_sk_tile t = fattn_mma_sk_tile_of(tile, dims);
            // Columns run over heads first, then rows. In a tile of 2 rows by 4 heads, column 6 is
            // row 1 and head 2 of the tile. Either index can pass the end of the node in the last
            // tile.
            const int r = t.jt * ncols1 + col / ncols2;
            const int gh = t.g * ncols2 + col % ncols2;
            if (r >= ne01 || gh >= gqa) {
                return -1;
            }
            // The output holds sequences, then query rows, then heads, each with DV floats. The
            // head number joins the K/V head with the position inside its group.
            return (((int64_t) t.s * ne01 + r) * ne02 + t.hk * gqa + gh) * DV;
        };

        // The first count is the plan's own and the second is random, up to two waves but never
        // more than the units. The count added next gives each tile exactly two blocks whenever
        // there are enough units, which makes sure the uniform fix-up is met.
        std::vector<int> grids = {p.nblocks, 1 + (int) (rng() % std::min(2 * wave, total))};
        if (2 * tiles <= total) {
            grids.push_back(2 * tiles);
        }
        if (total < 2 * wave && total % tiles != 0) {
            grids.push_back(total + 1 + (int) (rng() % (2 * wave - total)));   // blocks without work
        }
        for (const int G : grids) {
            if (G > total && G % tiles == 0) {
                continue;   // the schedule never gives a tile more blocks than key steps
            }
            SCOPED_TRACE("blocks " + std::to_string(G));
            ++cases;
            p.nblocks = G;
            // The merge is planned again for the new count. The record size below is worked out
            // independently from the same tiles and blocks, so a plan that asks for records in the
            // wrong case would meet a buffer of size zero.
            nabla_cuda_fattn_plan_merge(p, {DV, ncols1, ncols2}, node);
            // the fix-up records exist exactly when the schedule allocates them
            const size_t meta_bytes = (uint32_t) tiles % (uint32_t) G != 0 ? (size_t) G * ncols * (DV + 4) * 4 : 0;
            guarded_buffer out_buf((size_t) ne03 * ne01 * ne02 * DV * sizeof(float));
            guarded_buffer meta_buf(meta_bytes);
            float * dst = (float *) out_buf.data();
            float2 * meta = (float2 *) meta_buf.data();
            // An element that neither a block nor a fix-up writes stays NaN and fails the final
            // comparison, which zeros might pass by chance.
            std::fill(dst, dst + ne03 * ne01 * ne02 * DV, k_nan);
            for (int b = 0; b < G; ++b) {
                const int u_end = nabla_cuda_fattn_sk_start(total, b + 1, G);
                for (int w = nabla_cuda_fattn_sk_start(total, b, G); w < u_end;) {
                    // Cuts off the part of the range that lies in one tile and says how it ends:
                    // the whole tile, the finishing piece or the starting piece. The loop goes on
                    // from the unit after it until the range is used up.
                    const fattn_mma_sk_piece pc = fattn_mma_sk_piece_at(w, u_end, kq);
                    for (int col = 0; col < ncols; ++col) {
                        const size_t tc = (size_t) pc.tile * ncols + col;
                        const part pt = reduce_part(scores[tc], values[tc], pc.step_first * keys_per_step,
                                                    pc.step_end * keys_per_step, DV, false, 0.0f);
                        // Negative for a column past the node's rows or heads. Such a column is
                        // still reduced and its records are still written, but there is no output
                        // row for it, so the copies to the output are guarded.
                        const int64_t at = out_at(pc.tile, col);
                        if (pc.mode == FATTN_MMA_SK_WHOLE) {
                            if (at >= 0) {
                                for (int d = 0; d < DV; ++d) {
                                    dst[at + d] = nabla_cuda_fattn_finish(pt.acc[d], pt.S);
                                }
                            }
                        } else if (pc.mode == FATTN_MMA_SK_FINISHING) {
                            if (at >= 0) {
                                std::copy(pt.acc.begin(), pt.acc.end(), dst + at);
                            }
                            // The position depends on block and column only, so a tile of many
                            // columns writes many records per block. The finishing row itself
                            // waits in the output, unnormalised.
                            meta[fattn_mma_meta_finishing(b, col, ncols)] = make_float2(pt.M, pt.S);
                        } else {
                            // A starting piece puts its record and its row into the second and
                            // third area, addressed with the block count G because the areas begin
                            // after those of all blocks.
                            meta[fattn_mma_meta_starting(b, col, ncols, G)] = make_float2(pt.M, pt.S);
                            float * partial = (float *) meta + fattn_mma_meta_partial(b, col, ncols, G, DV);
                            std::copy(pt.acc.begin(), pt.acc.end(), partial);
                        }
                    }
                    w = fattn_mma_sk_next(pc, kq);
                }
            }
            // the fix-up over its grid; a block on columns past the node's rows or heads writes nothing
            const std::vector<float> before_fixup(dst, dst + ne03 * ne01 * ne02 * DV);
            int columns_past = 0;
            const auto run_block = [&](int x, int j, int cc, int tile) {
                const bool past = out_at(tile, j * ncols2 + cc) < 0;
                std::vector<float> snapshot;
                if (past) {
                    // Taken only for columns past the node, where the whole output must stay as it
                    // was. Comparing only the column's own row would not do, as that row does not
                    // exist and a stray write could land anywhere.
                    snapshot.assign(dst, dst + ne03 * ne01 * ne02 * DV);
                }
                // Every element is one thread of the fix-up block. The calls are independent: each
                // rewrites its own output value and reads the shared records without changing
                // them.
                for (int d = 0; d < DV; ++d) {
                    if (p.merge == nabla_cuda_fattn_merge::fixup_uniform) {
                        nabla_cuda_fattn_fixup_uniform_elem(
                            dst, meta, ne01, ne02, G, gqa, p.blocks_per_tile,
                            nabla_cuda_fastdiv_init(p.fixup_divisors[0]), nabla_cuda_fastdiv_init(p.fixup_divisors[1]),
                            nabla_cuda_fastdiv_init(p.fixup_divisors[2]), ncols1, ncols2, DV, (uint32_t) x, j, cc, d);
                    } else {
                        nabla_cuda_fattn_fixup_general_elem(
                            dst, meta, ne01, ne02, gqa, p.iter_total, nabla_cuda_fastdiv_init(p.fixup_divisors[0]),
                            nabla_cuda_fastdiv_init(p.fixup_divisors[1]), nabla_cuda_fastdiv_init(p.fixup_divisors[2]),
                            nabla_cuda_fastdiv_init(p.fixup_divisors[3]), ncols1, ncols2, DV, x, G, j, cc, d);
                    }
                }
                if (past) {
                    ++columns_past;
                    // The comparison goes by bytes because the output may still contain NaN, and
                    // NaN is not equal to itself under the usual operator.
                    EXPECT_TRUE(std::equal(snapshot.begin(), snapshot.end(), dst,
                                           [](float l, float r) { return std::memcmp(&l, &r, sizeof(float)) == 0; }))
                        << "block " << x << " column " << j << "/" << cc;
                }
            };
            if (p.merge == nabla_cuda_fattn_merge::fixup_uniform) {
                ++uniform;
                ASSERT_EQ(p.merge_grid.x, (unsigned) tiles);
                for (int t = 0; t < tiles; ++t) {
                    for (int j = 0; j < ncols1; ++j) {
                        for (int cc = 0; cc < ncols2; ++cc) {
                            // In the uniform case the grid position is the tile number itself, so
                            // it is passed both as the block and as the tile whose column is
                            // tested.
                            run_block(t, j, cc, t);
                        }
                    }
                }
            } else if (p.merge == nabla_cuda_fattn_merge::fixup_general) {
                ++general;
                ASSERT_EQ(p.merge_grid.x, (unsigned) G);
                for (int b = 0; b < G; ++b) {
                    // In the general case a fix-up block belongs to an attention block, and the
                    // tile it may complete is the one in which that block's range starts. The
                    // minimum keeps the tile valid for a start equal to the total.
                    const int start = nabla_cuda_fattn_sk_start(total, b, G);
                    for (int j = 0; j < ncols1; ++j) {
                        for (int cc = 0; cc < ncols2; ++cc) {
                            run_block(b, j, cc, std::min(start / kq, tiles - 1));
                        }
                    }
                }
            } else {
                ++whole;
                EXPECT_EQ(meta_bytes, 0u);
            }
            (void) before_fixup;
            for (int tile = 0; tile < tiles; ++tile) {
                for (int col = 0; col < ncols; ++col) {
                    // All real columns are checked, whichever way they were completed. Columns
                    // past the node were covered by the snapshots above.
                    const int64_t at = out_at(tile, col);
                    if (at < 0) {
                        continue;
                    }
                    const size_t tc = (size_t) tile * ncols + col;
                    const std::vector<double> want = model_row(scores[tc], values[tc], false, 0.0f);
                    for (int d = 0; d < DV; ++d) {
                        ASSERT_NEAR(dst[at + d], want[d], 1e-6) << "tile " << tile << " column " << col;
                    }
                }
            }
        }
    }
    // every kind of completion was reached
    EXPECT_GT(uniform, 0);
    // The nodes and block counts are random, so these counts guard against a draw that quietly
    // stops reaching one kind of merge after a change to the generators above.
    EXPECT_GT(general, 0);
    EXPECT_GT(whole, 0);
    EXPECT_GT(cases, 100);
}

TEST(CudaFattnMerge, UniformFixupWithTwoBlocksMergesOnce) {
    // one tile of one column, blocks 0 (the starting piece) and 1 (the finishing piece)
    const int DV = 2;
    // Two blocks with one column of 2 values need 6 pairs: pairs 0 and 1 are area A, 2 and 3 are
    // area B, and 4 and 5 hold the partial rows, 2 floats for each block.
    std::vector<float2> meta(2 * (DV / 2 + 2));
    meta[1] = make_float2(0.5f, 2.0f);    // area A of block 1: the finishing piece's record
    meta[2] = make_float2(-1.0f, 3.0f);   // area B of block 0
    float * area_c = (float *) meta.data() + 4 * 2;
    // The starting piece of block 0. Only the entries that the schedule would have written are
    // set, and the rest stay zero.
    area_c[0] = 6.0f;
    area_c[1] = -3.0f;
    float dst[2] = {4.0f, 1.0f};   // the finishing piece's unnormalised row
    const uint3 one = nabla_cuda_fastdiv_init(1);
    for (int d = 0; d < DV; ++d) {
        nabla_cuda_fattn_fixup_uniform_elem(dst, meta.data(), 1, 1, 2, 1, 2, one, one, one, 1, 1, DV, 0, 0, 0, d);
    }
    // Redoes the expected work by hand, one merge and then the division, and asks for the same
    // bits. It starts from a copy of the row, as the call above has already overwritten the
    // output.
    const float want[2] = {4.0f, 1.0f};
    for (int d = 0; d < DV; ++d) {
        float acc = want[d];
        nabla_cuda_fattn_run r = {0.5f, 2.0f};
        nabla_cuda_fattn_fixup_merge(acc, r, area_c[d], -1.0f, 3.0f);
        EXPECT_EQ(dst[d], nabla_cuda_fattn_finish(acc, r.S)) << d;
    }
    // against the exact value: one merge of the two pieces
    const double f = std::exp(-1.5);
    EXPECT_NEAR(dst[0], (4.0 + 6.0 * f) / (2.0 + 3.0 * f), 1e-6);
    EXPECT_NEAR(dst[1], (1.0 - 3.0 * f) / (2.0 + 3.0 * f), 1e-6);
}

TEST(CudaFattnMerge, CombineWeighsFarSplits) {
    // a split 30 below the maximum still counts with exp(-30); the fix-ups would drop it
    const float2 meta[2] = {make_float2(0.0f, 1.0f), make_float2(-30.0f, 1.0f)};
    const float parts[2] = {0.0f, 1.0f};
    const double w = std::exp(-30.0);
    // The tolerance is relative to the tiny result. A fixed one such as 1e-6 would also accept 0,
    // which is exactly the outcome this check has to rule out for the combine.
    EXPECT_NEAR(nabla_cuda_fattn_combine_elem(meta, parts, 2, 1, 0), w / (1.0 + w), w * 1e-5);
    // The same distance goes through the fix-up merge, which must leave both the row and the sum
    // untouched. The two merges differ on purpose in this respect, so they cannot replace each
    // other.
    float acc = 0.0f;
    nabla_cuda_fattn_run r = {0.0f, 1.0f};
    nabla_cuda_fattn_fixup_merge(acc, r, 1.0f, -30.0f, 1.0f);
    EXPECT_EQ(acc, 0.0f);
    EXPECT_EQ(r.S, 1.0f);
    // a NaN distance weighs 0 in the fix-ups
    EXPECT_EQ(nabla_cuda_fattn_fixup_factor(k_nan), 0.0f);
}

TEST(CudaFattnMerge, FixupDropsFarParts) {
    // a part more than 20 below the running max adds nothing; exactly 20 below it weighs exp(-20)
    for (const float m : {-20.5f, -20.0f}) {
        float acc = 0.0f;
        nabla_cuda_fattn_run r = {0.0f, 0.0f};
        nabla_cuda_fattn_fixup_merge(acc, r, 5.0f, m, 1.0f);
        // At -20.5 the expected weight is 0, and so is the tolerance, which makes the comparison
        // exact. At -20 the part must still count, so the cut-off is a strict comparison.
        const double w = m < -20.0f ? 0.0 : std::exp(-20.0);
        EXPECT_NEAR(acc, 5.0 * w, 5.0 * w * 1e-6);
        EXPECT_NEAR(r.S, w, w * 1e-6);
        EXPECT_EQ(r.M, 0.0f);
    }
    // so does the running part when the new one lies more than 20 above it
    float acc = 3.0f;
    nabla_cuda_fattn_run r = {-30.0f, 1.0f};
    nabla_cuda_fattn_fixup_merge(acc, r, 5.0f, 0.0f, 2.0f);
    EXPECT_EQ(acc, 5.0f);
    EXPECT_EQ(r.S, 2.0f);
}

// -- (b) the vector kernel's arithmetic against the CPU backend ----------------------------------

// One output row computed as the vector kernel computes it: pb blocks take the key steps of D
// keys in turn, 4 warps per block take the keys of a step in turn, each warp runs the online
// softmax, the block merges its warps (block 0 folds the sink) and the combine merges the blocks.
std::vector<float> vec_kernel_row(const nabla_tensor * dst, int pb, int s, int h, int i) {
    const nabla_tensor * Q = dst->src[0];
    const nabla_tensor * K = dst->src[1];
    const nabla_tensor * V = dst->src[2];
    const nabla_tensor * mask = dst->src[3];
    const nabla_tensor * sinks = dst->src[4];
    const nabla_cuda_fattn_constants c = nabla_cuda_fattn_constants_of(dst);
    const int D = (int) Q->ne[0];
    const int n_kv = (int) K->ne[1];
    // Several query heads share one K/V head. With 6 heads on 2 K/V heads each serves 3, so head 4
    // reads K/V head 1.
    const int g = h / (int) (Q->ne[2] / K->ne[2]);
    const float slope = nabla_cuda_alibi_slope(c.max_bias, (uint32_t) h, c.n_head_log2, c.m0, c.m1);
    // Written as a negated equality so that NaN switches the cap on, the same choice the kernel
    // selection test above expects.
    const bool use_softcap = !(c.logit_softcap == 0.0f);
    const float * q = (const float *) ((const char *) Q->data + i * Q->nb[1] + h * Q->nb[2] + s * Q->nb[3]);
    const uint16_t * m =
        mask ? (const uint16_t *) ((const char *) mask->data + i * mask->nb[1] + (s % mask->ne[3]) * mask->nb[3])
             : nullptr;
    std::vector<float2> meta(pb);
    std::vector<float> parts(pb * D);
    for (int ip = 0; ip < pb; ++ip) {
        nabla_cuda_fattn_run run[4];
        std::vector<float> acc(4 * D, 0.0f);
        for (int w = 0; w < 4; ++w) {
            run[w] = nabla_cuda_fattn_run_start();
        }
        // Block ip takes every pb-th step. With 64 keys a step and 3 blocks, block 1 gets keys 64
        // to 127, 256 to 319 and 448 to 511. The test on n_kv in the inner loop cuts off a step
        // that runs past the last key.
        for (int k0 = ip * D; k0 < n_kv; k0 += pb * D) {
            for (int kk = 0; kk < D && k0 + kk < n_kv; ++kk) {
                const int key = k0 + kk, w = kk % 4;
                const float mv = m ? slope * nabla_cuda_h2f(m[key]) : 0.0f;
                // A masked key is left out before its score is computed. The online step therefore
                // never sees minus infinity, and a warp with nothing but masked keys keeps its
                // start state.
                if (mv == -INFINITY) {
                    continue;
                }
                const char * kr = (const char *) K->data + key * K->nb[1] + g * K->nb[2] + s * K->nb[3];
                const char * vr = (const char *) V->data + key * V->nb[1] + g * V->nb[2] + s * V->nb[3];
                float dot = 0.0f;
                for (int d = 0; d < D; ++d) {
                    // The products are added from element 0 upwards with a single rounding each.
                    // Another order or separate rounding gives slightly different scores, so this
                    // is part of what the function models.
                    dot = nabla_cuda_fma(q[d], nabla_cuda_fattn_row_elem<NABLA_TYPE_F16>(kr, d), dot);
                }
                const float x = nabla_cuda_fattn_score(dot, c.scale, use_softcap, c.logit_softcap, mv);
                const nabla_cuda_fattn_weights wt = nabla_cuda_fattn_online_step(run[w], x);
                for (int d = 0; d < D; ++d) {
                    acc[w * D + d] =
                        nabla_cuda_fma(acc[w * D + d], wt.scale_old,
                                       nabla_cuda_mul_rn(wt.weight, nabla_cuda_fattn_row_elem<NABLA_TYPE_F16>(vr, d)));
                }
            }
        }
        nabla_cuda_fattn_run r = run[0];
        for (int w = 1; w < 4; ++w) {
            // The state before this warp is saved because the merge changes the state it is given.
            // Every element must start from the same maximum and sum. Passing r directly would
            // merge the warp again for element 1, 2 and so on, and the sum would grow with the
            // head size.
            const float M = r.M, S = r.S;
            for (int d = 0; d < D; ++d) {
                nabla_cuda_fattn_run t = {M, S};
                const nabla_cuda_fattn_weights f = nabla_cuda_fattn_merge_exact(t, run[w].M, run[w].S);
                acc[d] = nabla_cuda_fma(acc[d], f.scale_old, nabla_cuda_mul_rn(acc[w * D + d], f.weight));
                r = t;
            }
        }
        // The sink is folded after the warps have been joined and in the first block only, so its
        // weight enters the row once for any number of blocks.
        if (sinks != nullptr && ip == 0) {
            const float f = nabla_cuda_fattn_fold_sink(r, ((const float *) sinks->data)[h]);
            for (int d = 0; d < D; ++d) {
                acc[d] = nabla_cuda_mul_rn(acc[d], f);
            }
        }
        meta[ip] = make_float2(r.M, r.S);
        std::copy(acc.begin(), acc.begin() + D, parts.begin() + ip * D);
    }
    std::vector<float> out(D);
    for (int d = 0; d < D; ++d) {
        // One block divides its row by its own sum, stored in the second half of the pair. Several
        // blocks go through the combine, which does the division itself after joining the parts.
        out[d] = pb == 1 ? nabla_cuda_fattn_finish(parts[d], meta[0].y)
                         : nabla_cuda_fattn_combine_elem(meta.data(), parts.data(), pb, D, d);
    }
    return out;
}

TEST(CudaFattnVec, KernelArithmeticMatchesTheCpuBackend) {
    const struct {
        const char * name;
        int64_t rows, seqs;
        float softcap, max_bias;
        bool sinks;
        // Blocks per tile in the model. The node has 8 key steps of 64 keys, so 3 blocks get 3, 3
        // and 2 steps, while 2 and 4 blocks get equal shares.
        int pb;
    } rows[] = {
        {"one row, one block", 1, 1, 0.0f, 0.0f, false, 1},
        {"two rows, three blocks, sinks", 2, 1, 0.0f, 0.0f, true, 3},
        {"softcap, two sequences, two blocks", 1, 2, 20.0f, 0.0f, false, 2},
        {"ALiBi slopes and sinks, four blocks", 2, 1, 0.0f, 4.0f, true, 4},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        ctx_ptr c = make_ctx(16);
        std::mt19937 rng(5);
        const int64_t D = 64, n_kv = 512, heads = 6, kv_heads = 2;
        nabla_tensor * q = nabla_new_tensor_4d(c.get(), NABLA_TYPE_F32, D, r.rows, heads, r.seqs);
        nabla_tensor * k = nabla_new_tensor_4d(c.get(), NABLA_TYPE_F16, D, n_kv, kv_heads, r.seqs);
        nabla_tensor * v = nabla_new_tensor_4d(c.get(), NABLA_TYPE_F16, D, n_kv, kv_heads, r.seqs);
        nabla_tensor * mask = nabla_new_tensor_4d(c.get(), NABLA_TYPE_F16, n_kv, r.rows, 1, 1);
        fill_uniform(q, rng, -1.0f, 1.0f);
        fill_uniform(k, rng, -1.0f, 1.0f);
        fill_uniform(v, rng, -1.0f, 1.0f);
        fill_uniform(mask, rng, -1.0f, 0.0f);
        uint16_t * m = (uint16_t *) mask->data;
        for (int64_t j = 0; j < nabla_nelements(mask); ++j) {
            // The pattern leaves every warp with a mixture of open and excluded keys. In the last
            // step, keys 448 to 511, only the first two are open, so two of the four warps find
            // nothing there.
            if (j % 7 == 3 || (j % n_kv) >= 450) {
                m[j] = 0xFC00;   // excluded keys, and a masked tail
            }
        }
        nabla_tensor * dst = nabla_flash_attn_ext(c.get(), q, k, v, mask, 0.125f, r.max_bias, r.softcap);
        if (r.sinks) {
            nabla_tensor * sinks = nabla_new_tensor_1d(c.get(), NABLA_TYPE_F32, heads);
            fill_uniform(sinks, rng, -1.0f, 1.0f);
            nabla_flash_attn_ext_add_sinks(dst, sinks);
        }
        cpu_compute(c.get(), dst);
        for (int s = 0; s < r.seqs; ++s) {
            for (int h = 0; h < heads; ++h) {
                for (int i = 0; i < r.rows; ++i) {
                    const std::vector<float> got = vec_kernel_row(dst, r.pb, s, h, i);
                    // The CPU output is stored by sequence, query row and head, so the row offset
                    // must be built in that order and not in the order of the loops.
                    const float * want = (const float *) dst->data + ((s * r.rows + i) * heads + h) * D;
                    for (int d = 0; d < D; ++d) {
                        // the CPU rounds the query to f16 for its dot products
                        EXPECT_NEAR(got[d], want[d], 2e-3) << s << " " << h << " " << i << " " << d;
                    }
                }
            }
        }
    }
}

// -- (b) the key-bound scan ----------------------------------------------------------------------

TEST(CudaFattnMaskScan, KeyBoundPerTile) {
    // The four half-precision patterns the scan has to tell apart. Both infinities count as
    // masked. A NaN does not, so a mask with one keeps its keys in range instead of hiding them.
    const uint16_t ninf = 0xFC00, pinf = 0x7C00, zero = 0, nan = 0x7E00;
    const int n_kv = 1024, ne01 = 5, ne33 = 2;
    const struct {
        const char * name;
        int seq, row, key;
        uint16_t value;
        int ncols1;
        // The bound is the end of the last 256-key block with an open key, not the key itself. Key
        // 700 lies in block 2 and gives 768, key 300 lies in block 1 and gives 512, and 0 means
        // the tile has nothing to read.
        int want_tile0;   // bound of the tile holding `row`
    } rows[] = {
        {"everything masked", -1, 0, 0, 0, 2, 0},
        {"a 0 at key 700", 0, 1, 700, zero, 2, 768},
        {"a NaN at key 1023", 1, 0, 1023, nan, 2, 1024},
        {"+inf counts as masked", 0, 0, 900, pinf, 2, 0},
        {"a finite value in the last row of a 4-row tile", 0, 3, 300, zero, 4, 512},
        {"a row past Q's rows is not read", 0, 5, 1000, zero, 4, 0},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        // 8 rows per plane (more than Q's 5), two planes
        const int64_t s31 = n_kv / 2, s33 = 8 * s31;
        std::vector<uint16_t> mask(2 * 8 * n_kv, ninf);
        // A sequence of -1 marks the row that writes nothing, which leaves the whole mask at minus
        // infinity. The tile is then looked up in sequence 0.
        if (r.seq >= 0) {
            mask[r.seq * 8 * n_kv + r.row * n_kv + r.key] = r.value;
        }
        const int jt = r.row / r.ncols1;
        const int seq = r.seq < 0 ? 0 : r.seq;
        EXPECT_EQ(tarn_test::fattn_scan_tile(mask, s31, s33, r.ncols1, jt, seq, ne01, ne33, n_kv / 256), r.want_tile0);
        // sequence s reads plane s mod ne33: sequence seq + 2 sees the same bound
        EXPECT_EQ(tarn_test::fattn_scan_tile(mask, s31, s33, r.ncols1, jt, seq + 2, ne01, ne33, n_kv / 256),
                  r.want_tile0);
    }
    const std::vector<uint16_t> mask(256, zero);
    EXPECT_EQ(tarn_test::fattn_scan_tile(mask, 128, 0, 1, 0, 0, 1, 1, 0), 0);   // no key block: 0 without reading
    {
        SCOPED_TRACE("tiles of 64 rows over 70 query rows");
        std::vector<uint16_t> big((size_t) 128 * n_kv, ninf);
        // Key 300 in the last row of tile 0 gives 512, and key 600 in query row 69 gives 768 for
        // tile 1. If the scan also read row 70, key 1000 would raise the bound of tile 1 to 1024.
        big[(size_t) 63 * n_kv + 300] = zero;    // the last row of tile 0
        big[(size_t) 69 * n_kv + 600] = zero;    // the last query row, in tile 1
        big[(size_t) 70 * n_kv + 1000] = zero;   // past the query rows: never read
        EXPECT_EQ(tarn_test::fattn_scan_tile(big, n_kv / 2, 0, 64, 0, 0, 70, 1, n_kv / 256), 512);
        EXPECT_EQ(tarn_test::fattn_scan_tile(big, n_kv / 2, 0, 64, 1, 0, 70, 1, n_kv / 256), 768);
    }
}

// The scan over a mask of exactly the node's rows and planes at the end of a guarded buffer: a
// read past the last row of the last plane faults. Every (sequence, tile) bound is checked
// against the end of the last 256-key block holding a value that is not infinite in one of the
// tile's real rows of plane sequence mod planes.
TEST(CudaFattnMaskScan, ScanStaysInsideTheMask) {
    const uint16_t zero = 0, pinf = 0x7C00, nan = 0x7E00, lowest = 0xFBFF;
    struct cell {
        int plane, row, key;
        uint16_t value;
    };
    const struct {
        const char * name;
        int ncols1, ne01, planes, seqs, kv_blocks;
        std::vector<cell> cells;
        int want_last;   // the bound of the last tile of the last sequence
    } rows[] = {
        {"everything -inf", 1, 1, 1, 1, 4, {}, 0},
        {"one finite value in the last block", 1, 1, 1, 1, 4, {{0, 0, 1023, zero}}, 1024},
        {"+inf is masked", 1, 1, 1, 1, 4, {{0, 0, 1000, pinf}}, 0},
        {"NaN is not", 1, 1, 1, 1, 4, {{0, 0, 1000, nan}}, 1024},
        {"the lowest finite half is not", 2, 2, 1, 1, 4, {{0, 1, 3, lowest}}, 256},
        {"finite fourth block from the end, last row", 4, 4, 1, 1, 8, {{0, 3, 4 * 256 + 17, zero}}, 5 * 256},
        {"20 rows in tiles of 16", 16, 20, 1, 1, 4, {{0, 19, 300, zero}, {0, 3, 100, zero}}, 512},
        {"20 rows in one tile of 64", 64, 20, 1, 1, 4, {{0, 19, 700, zero}}, 768},
        {"a mask of 2 planes shared by 4 sequences", 8, 20, 2, 4, 4, {{1, 19, 900, zero}, {0, 2, 10, zero}}, 1024},
        {"no key block", 16, 20, 1, 1, 0, {{0, 0, 0, zero}}, 0},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        // A case without key blocks still gets one block of mask, because its cell has to be
        // stored somewhere. The scan itself starts from 0 and must not look at it.
        const int n_kv = std::max(r.kv_blocks, 1) * 256;
        const int64_t s31 = n_kv / 2, s33 = (int64_t) r.ne01 * s31;   // in pairs
        guarded_buffer buf((size_t) r.planes * r.ne01 * n_kv * sizeof(uint16_t));
        uint16_t * mask = (uint16_t *) buf.data();
        std::fill(mask, mask + (size_t) r.planes * r.ne01 * n_kv, (uint16_t) 0xFC00);
        for (const cell & c : r.cells) {
            mask[((size_t) c.plane * r.ne01 + c.row) * n_kv + c.key] = c.value;
        }
        const int tiles = (r.ne01 + r.ncols1 - 1) / r.ncols1;
        std::vector<int> kv_max(tiles * r.seqs, -1);
        for (int s = 0; s < r.seqs; ++s) {
            for (int t = 0; t < tiles; ++t) {
                // the kernel's grid is (tiles, sequences); it writes kv_max[s * gridDim.x + t]
                const int nrows = nabla_cuda_fattn_tile_rows(t, r.ncols1, r.ne01);
                const int64_t base = nabla_cuda_fattn_kv_max_base(t, r.ncols1, s, r.planes, s31, s33);
                int end = r.kv_blocks * 256;
                // Goes backwards from the last block and stops at the first one that is not fully
                // masked, so a mask with a short masked tail is settled after few reads. Without
                // any open key the loop ends at 0.
                while (end > 0) {
                    bool all = true;
                    // 128 threads with one pair each cover the 256 keys of a block. A thread
                    // reports whether its pair is masked in all rows of the tile, and the block is
                    // skipped only if all threads agree.
                    for (int th = 0; th < 128; ++th) {
                        all = all && nabla_cuda_fattn_kv_pair_excluded((const uint32_t *) mask, base, s31, nrows,
                                                                       end - 256, th);
                    }
                    if (!all) {
                        break;
                    }
                    end -= 256;
                }
                kv_max[s * tiles + t] = end;
                // the reference
                int want = 0;
                for (int row = t * r.ncols1; row < std::min(r.ne01, (t + 1) * r.ncols1); ++row) {
                    for (int k = 0; k < r.kv_blocks * 256; ++k) {
                        const uint16_t v = mask[((size_t) (s % r.planes) * r.ne01 + row) * n_kv + k];
                        // Dropping the sign bit lets one comparison catch both infinities. The
                        // reference looks at every key singly and rounds up to the block end, so
                        // key 1000 becomes 1024.
                        if ((v & 0x7FFF) != 0x7C00) {
                            want = std::max(want, (k / 256 + 1) * 256);
                        }
                    }
                }
                EXPECT_EQ(end, want) << "sequence " << s << " tile " << t;
            }
        }
        // The loop has compared every bound with the reference. This line ties the last one to a
        // number written in the table, so a mistake common to the scan and the reference would
        // still be noticed.
        EXPECT_EQ(kv_max.back(), r.want_last);
    }
}

// The compaction block run on the host over a guarded mask of exactly the node's rows: one list a
// (tile, mask sequence), the keys one of the tile's real rows leaves open, capped, then -1.
TEST(CudaFattnMaskScan, SparseListsPerTile) {
    std::mt19937 rng(31);
    const struct {
        const char * name;
        // The capacity of one list. 1000 exceeds the 700 keys and never cuts anything off, while
        // 40 and 100 do when enough keys are open.
        int ncols1, ne01, planes, cap;
    } rows[] = {
        {"one row a tile, 5 rows, 2 planes", 1, 5, 2, 1000},
        {"one row a tile, capped at 40", 1, 3, 1, 40},
        {"8 rows a tile, 20 rows: the last tile partial", 8, 20, 2, 1000},
        {"8 rows a tile, 16 rows, capped at 100", 8, 16, 1, 100},
    };
    const int ne30 = 700;   // not a multiple of 256
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        ctx_ptr c = make_ctx(1, true);
        nabla_tensor * mask_node = nabla_new_tensor_4d(c.get(), NABLA_TYPE_F16, ne30, r.ne01, 1, r.planes);
        const nabla_cuda_fattn_compact_plan cp = nabla_cuda_fattn_compact_plan_of(mask_node, r.ne01, r.ncols1);
        const int tiles = (r.ne01 + r.ncols1 - 1) / r.ncols1;
        ASSERT_EQ(cp.grid.x, (unsigned) tiles);
        ASSERT_EQ(cp.grid.y, (unsigned) r.planes);
        guarded_buffer buf((size_t) r.planes * r.ne01 * ne30 * sizeof(uint16_t));
        uint16_t * mask = (uint16_t *) buf.data();
        for (size_t i = 0; i < (size_t) r.planes * r.ne01 * ne30; ++i) {
            const unsigned v = rng() % 16;
            // One value in 16 is 1 and one is NaN, both open. The rest are infinities of either
            // sign, so about one key in 8 is open in a single row. Tiles of 8 rows have many more,
            // as one open row is enough.
            mask[i] = v == 0 ? 0x3C00 : (v == 1 ? 0x7E00 : (v % 2 ? 0xFC00 : 0x7C00));
        }
        // These strides count single halves, 700 to a row, unlike the pair strides of the bound
        // scan above. Mixing the two would read every second row.
        const int64_t s31 = ne30, s33 = (int64_t) r.ne01 * ne30;
        // Neither filler is a legal entry, since keys end at 699 and the padding is -1. A slot or
        // count that is never written is therefore found by the comparison.
        std::vector<int> lists((size_t) tiles * r.planes * r.cap, 12345);
        std::vector<int> counts((size_t) tiles * r.planes, -7);
        for (int s = 0; s < r.planes; ++s) {
            for (int t = 0; t < tiles; ++t) {
                // The row count is worked out per tile only if the plan says the last tile is
                // short. If the plan were wrong about it, a full tile width would be read there
                // and run into the guard behind the mask.
                const int nrows = cp.need_check ? nabla_cuda_fattn_tile_rows(t, r.ncols1, r.ne01) : r.ncols1;
                const uint16_t * tile = mask + s * s33 + (int64_t) t * r.ncols1 * s31;
                const int64_t l = (int64_t) s * tiles + t;
                int * list = lists.data() + l * r.cap;
                int n = 0;
                // The keys are taken in chunks of 256, the last one with 188 keys. The loop ends
                // early once the list is full, because later keys can only have higher positions.
                for (int k0 = 0; k0 < ne30 && n < r.cap; k0 += 256) {
                    uint32_t ballots[8] = {};
                    int warp_counts[8] = {};
                    // Each of the 256 threads tests one key and sets its bit in the ballot of its
                    // warp. Thread 70 is lane 6 of warp 2. Threads past the last key leave their
                    // bit clear.
                    for (int th = 0; th < 256; ++th) {
                        const int k = k0 + th;
                        if (k < ne30 && nabla_cuda_fattn_tile_key_open(tile, s31, nrows, k)) {
                            ballots[th / 32] |= 1u << (th % 32);
                        }
                    }
                    for (int w = 0; w < 8; ++w) {
                        warp_counts[w] = __builtin_popcount(ballots[w]);
                    }
                    int total = 0;
                    for (int th = 0; th < 256; ++th) {
                        // A key's position is the number of keys kept before this chunk, plus the
                        // counts of the lower warps, plus the bits below its own lane. All threads
                        // can work it out on their own, and the list comes out in ascending order.
                        const nabla_cuda_fattn_compact_slot slot =
                            nabla_cuda_fattn_compact_slot_of(n, warp_counts, th / 32, ballots[th / 32], th % 32);
                        // The position is valid only for an open key and may lie past the end in
                        // the chunk that fills the list. Both tests are needed before writing.
                        if ((ballots[th / 32] >> (th % 32) & 1) && slot.at < r.cap) {
                            list[slot.at] = k0 + th;
                        }
                        total = slot.total;
                    }
                    // The full count of the chunk is added even if some of its keys did not fit,
                    // so n can exceed the capacity. It is limited once, after the loop.
                    n += total;
                }
                const int kept = std::min(n, r.cap);
                for (int i = kept; i < r.cap; ++i) {
                    list[i] = -1;
                }
                counts[l] = kept;

                std::vector<int> want;
                for (int k = 0; k < ne30; ++k) {
                    bool open = false;
                    for (int row = t * r.ncols1; row < std::min(r.ne01, (t + 1) * r.ncols1); ++row) {
                        // A key belongs to the list when at least one row of the tile leaves it
                        // open. The kernel still applies the mask per row afterwards, so a list
                        // may hold keys that some rows exclude.
                        open = open || (mask[s * s33 + (int64_t) row * s31 + k] & 0x7FFF) != 0x7C00;
                    }
                    if (open) {
                        want.push_back(k);
                    }
                }
                ASSERT_EQ(counts[l], std::min((int) want.size(), r.cap)) << s << " " << t;
                for (int i = 0; i < r.cap; ++i) {
                    // Compares the whole capacity, kept keys first and then the padding, so a key
                    // written past the count is caught as well as a wrong one.
                    EXPECT_EQ(list[i], i < counts[l] ? want[i] : -1) << s << " " << t << " " << i;
                }
            }
        }
    }
}

// The compaction kernel's block on one mask row, run on the host: chunks of 256 keys, 8 warps'
// ballots, each open key at its slot; against the open keys in order.
TEST(CudaFattnMaskScan, CompactionListsOpenKeysInOrder) {
    std::mt19937 rng(9);
    // The first capacity is larger than the 700 keys and the second is much smaller than the third
    // of them that is open, so the list is complete in one run and cut off in the other.
    for (const int cap : {1000, 40}) {
        SCOPED_TRACE(cap);
        const int ne30 = 700;   // not a multiple of 256
        std::vector<uint16_t> row(ne30);
        std::vector<int> want;
        for (int k = 0; k < ne30; ++k) {
            const bool open = rng() % 3 == 0;
            // Open keys are 1, or NaN at multiples of 5, and closed keys alternate between the
            // infinities. Taking NaN for masked or positive infinity for open would change the
            // list.
            row[k] = open ? (k % 5 == 0 ? 0x7E00 : 0x3C00) : (k % 2 ? 0xFC00 : 0x7C00);
            if (open) {
                want.push_back(k);
            }
        }
        std::vector<int> list(cap, -1);
        int n = 0;
        for (int k0 = 0; k0 < ne30 && n < cap; k0 += 256) {
            uint32_t ballots[8] = {};
            int warp_counts[8] = {};
            for (int t = 0; t < 256; ++t) {
                const int k = k0 + t;
                // The bound on k comes first, because the last chunk reaches past the end of the
                // row and the row must not be read there.
                if (k < ne30 && !nabla_cuda_fattn_mask_excludes(row[k])) {
                    ballots[t / 32] |= 1u << (t % 32);
                }
            }
            for (int w = 0; w < 8; ++w) {
                warp_counts[w] = __builtin_popcount(ballots[w]);
            }
            int total = 0;
            for (int t = 0; t < 256; ++t) {
                const nabla_cuda_fattn_compact_slot slot =
                    nabla_cuda_fattn_compact_slot_of(n, warp_counts, t / 32, ballots[t / 32], t % 32);
                if ((ballots[t / 32] >> (t % 32) & 1) && slot.at < cap) {
                    list[slot.at] = k0 + t;
                }
                total = slot.total;
            }
            n += total;
        }
        // The open keys found may outnumber the slots, so the stored count is limited to the
        // capacity before it is compared.
        const int count = std::min(n, cap);
        ASSERT_EQ(count, std::min((int) want.size(), cap));
        for (int e = 0; e < count; ++e) {
            EXPECT_EQ(list[e], want[e]) << e;
        }
    }
}

// -- (b) element reads of the vector kernels ---------------------------------------------------------

TEST(CudaFattnVec, RowElementsMatchTheCpuRows) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    std::vector<float> x(64);
    for (float & v : x) {
        v = u(rng);
    }
    // The quantized types are read through blocks that carry their own scale. A row of 64 elements
    // covers two q8_0 blocks, so the reader has to find the second block as well as the position
    // inside the first.
    const nabla_type types[] = {NABLA_TYPE_F16, NABLA_TYPE_BF16, NABLA_TYPE_F8_E4M3, NABLA_TYPE_Q4_0, NABLA_TYPE_Q8_0};
    for (nabla_type t : types) {
        SCOPED_TRACE(nabla_type_name(t));
        std::vector<uint8_t> row(nabla_row_size(t, 64));
        // The CPU encodes the row once, and both readers decode the same bytes. The loss from
        // encoding is in both results, which allows an exact comparison instead of a tolerance.
        nabla_get_type_traits(t)->from_float_ref(x.data(), row.data(), 64);
        std::vector<float> want(64);
        nabla_get_type_traits(t)->to_float(row.data(), want.data(), 64);
        for (int i = 0; i < 64; ++i) {
            float got = 0.0f;
            const char * p = (const char *) row.data();
            // The type is a template argument and has to be known at compile time, so the loop
            // variable is mapped by hand. The default stands for q8_0, and a type added to the
            // list above needs its own case or it would be decoded as q8_0.
            switch (t) {
                case NABLA_TYPE_F16: got = nabla_cuda_fattn_row_elem<NABLA_TYPE_F16>(p, i); break;
                case NABLA_TYPE_BF16: got = nabla_cuda_fattn_row_elem<NABLA_TYPE_BF16>(p, i); break;
                case NABLA_TYPE_F8_E4M3: got = nabla_cuda_fattn_row_elem<NABLA_TYPE_F8_E4M3>(p, i); break;
                case NABLA_TYPE_Q4_0: got = nabla_cuda_fattn_row_elem<NABLA_TYPE_Q4_0>(p, i); break;
                default: got = nabla_cuda_fattn_row_elem<NABLA_TYPE_Q8_0>(p, i); break;
            }
            EXPECT_EQ(got, want[i]) << i;
        }
    }
}

}   // namespace
