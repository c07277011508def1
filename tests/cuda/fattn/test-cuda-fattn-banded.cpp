// Banded flash attention on CUDA without a GPU: the support answer on nodes built with the tensor
// library, the road a node takes, both launch plans, the instance table the tensor-core plan names,
// and the kernels' host-device merge of KV parts against the CPU backend's banded result.
#include "core/cuda-arch.h"
#include "core/cuda-env.h"
#include "cuda-test-support.h"
#include "fattn-test-nodes.h"
#include "fattn/cuda-fattn-banded-elem.h"
#include "fattn/cuda-fattn-banded-launch.h"
#include "fattn/cuda-fattn-banded.h"
#include "fattn/cuda-fattn-banded-plan.h"
#include "fattn/cuda-fattn-banded-support.h"
#include "fattn/cuda-fattn-select.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

namespace {

using tarn_test::device;
using tarn_test::k_full;

// Only f16 goes through the tensor library's builder call. The f32 and padded masks are written
// into the finished node's src[3] by build(), so the node still carries its attention parameters
// but has a mask the support rule must judge for itself.
enum class mask_of {
    none,
    f16,
    f32,
    padded
};

// A banded node, every field defaulted: F16 K and V of head size 128, 16 queries over 512 keys,
// 8 query heads on 2 K/V heads, one sequence, F32 relative logits over 64 distances.
struct bnode {
    // Head size, used for Q, K and V alike. heads must be a multiple of kv_heads, since a K/V head
    // is shared by heads / kv_heads query heads: 8 over 2 gives groups of 4.
    int64_t d = 128;
    int64_t n_q = 16;
    int64_t n_kv = 512;
    int64_t heads = 8;
    int64_t kv_heads = 2;
    int64_t seqs = 1;
    // Number of distances the relative logits cover. It is both ne[0] of the logits tensor and the
    // extent handed to the builder, so the two agree unless a test edits the node afterwards.
    int64_t extent = 64;
    // 1 shares one set of logits between the sequences; a value equal to seqs gives each sequence
    // its own.
    int64_t rel_ne3 = 1;
    nabla_type k = NABLA_TYPE_F16;
    nabla_type v = NABLA_TYPE_F16;
    nabla_type rel = NABLA_TYPE_F32;
    bool sinks = false;
    mask_of mask = mask_of::none;
};

// Starts from the defaults and returns the changed copy, so a table row spells out just the fields
// it differs in.
bnode with(const std::function<void(bnode &)> & f) {
    bnode b;
    f(b);
    return b;
}

// Turns a recipe into a node in c. The order matters: the node is built first, then the masks the
// builder isn't given are put in place, then the sinks are attached. The node belongs to c and is
// valid no longer than c is.
nabla_tensor * build(nabla_context * c, const bnode & b) {
    nabla_tensor * q = nabla_new_tensor_4d(c, NABLA_TYPE_F32, b.d, b.n_q, b.heads, b.seqs);
    nabla_tensor * k = nabla_new_tensor_4d(c, b.k, b.d, b.n_kv, b.kv_heads, b.seqs);
    nabla_tensor * v = nabla_new_tensor_4d(c, b.v, b.d, b.n_kv, b.kv_heads, b.seqs);
    // Logits are laid out as distance, head, query, sequence; logit() below indexes them in that
    // order.
    nabla_tensor * rel = nabla_new_tensor_4d(c, b.rel, b.extent, b.heads, b.n_q, b.rel_ne3);
    nabla_tensor * mask = nullptr;
    if (b.mask == mask_of::f16) {
        mask = nabla_new_tensor_4d(c, NABLA_TYPE_F16, b.n_kv, b.n_q, 1, 1);
    }
    nabla_tensor * dst = nabla_flash_attn_ext_banded(c, q, k, v, mask, rel, 0.125f, b.extent);
    if (b.mask == mask_of::f32) {
        dst->src[3] = nabla_new_tensor_4d(c, NABLA_TYPE_F32, b.n_kv, b.n_q, 1, 1);
    } else if (b.mask == mask_of::padded) {
        // The view keeps the wide tensor's strides, so its rows hold n_kv values but start n_kv +
        // 8 apart. For 512 keys that is 1040 bytes between rows that are 1024 bytes long, which
        // makes the mask non-contiguous.
        nabla_tensor * wide = nabla_new_tensor_4d(c, NABLA_TYPE_F16, b.n_kv + 8, b.n_q, 1, 1);
        dst->src[3] = nabla_view_4d(c, wide, b.n_kv, b.n_q, 1, 1, wide->nb[1], wide->nb[2], wide->nb[3], 0);
    }
    // One F32 sink per query head; they land in src[4], where the sink rows of the support table
    // edit them.
    if (b.sinks) {
        nabla_flash_attn_ext_add_sinks(dst, nabla_new_tensor_1d(c, NABLA_TYPE_F32, b.heads));
    }
    return dst;
}

using node_fn = std::function<nabla_tensor *(nabla_context *)>;

// Wraps a recipe as a function to be run later, because the table rows are written before the
// context each is built in exists. The recipe is captured by value, as the argument is usually a
// temporary.
node_fn of(const bnode & b) {
    return [b](nabla_context * c) { return build(c, b); };
}

// A node of b with its record edited by f.
node_fn edited(const bnode & b, const std::function<void(nabla_context *, nabla_tensor *)> & f) {
    // Both captures are copies for the same reason as in of(). The edit runs on the finished node,
    // so it can produce strides, sizes and types that the builder call was never given.
    return [b, f](nabla_context * c) {
        nabla_tensor * dst = build(c, b);
        f(c, dst);
        return dst;
    };
}

// Holds two answers against each row: whether the banded rule supports the node on a device of
// capability cc, and whether the build also has the kernels for it. Most rejected rows differ from
// an accepted one in a single property, so a failure points at the condition that changed.
TEST(CudaFattnBanded, SupportTable) {
    const struct {
        const char * name;
        node_fn node;
        int cc;
        bool expect;
    } rows[] = {
        {"D 128", of(bnode{}), 890, true},
        {"D 64", of(with([](bnode & b) { b.d = 64; })), 890, true},
        {"D 96", of(with([](bnode & b) { b.d = 96; })), 890, false},
        {"q4_K K/V under the banded rule", of(with([](bnode & b) { b.k = b.v = NABLA_TYPE_Q4_K; })), 890, true},
        {"q4_K K/V, F16 logits: no banded rule", of(with([](bnode & b) {
             // The same K/V as the row above, which is accepted on the same device. Changing the
             // logits to F16 is enough to take the node out of the banded rule, and with it the
             // support for q4_K.
             b.k = b.v = NABLA_TYPE_Q4_K;
             b.rel = NABLA_TYPE_F16;
         })),
         890, false},
        {"q4_K K/V on 610", of(with([](bnode & b) { b.k = b.v = NABLA_TYPE_Q4_K; })), 610, false},
        {"f8_e4m3 K", of(with([](bnode & b) { b.k = NABLA_TYPE_F8_E4M3; })), 890, false},
        {"q8_0 K, converted", of(with([](bnode & b) {
             // A quantized K is accepted here because it can be converted to half precision first.
             // The two rows after this one break what that needs: the block stride in nb[0] and
             // the row length in ne[0].
             b.k = NABLA_TYPE_Q8_0;
             b.sinks = true;
         })),
         890, true},
        {"q8_0 K with nb0 apart from its block size",
         edited(with([](bnode & b) { b.k = NABLA_TYPE_Q8_0; }),
                [](nabla_context *, nabla_tensor * d) { d->src[1]->nb[0] = 2 * d->src[1]->nb[0]; }),
         890, false},
        {"q8_0 K rows of 48 values",
         edited(with([](bnode & b) { b.k = NABLA_TYPE_Q8_0; }),
                [](nabla_context *, nabla_tensor * d) { d->src[1]->ne[0] = 48; }),
         890, false},
        {"logits ne1 not the heads", edited(bnode{}, [](nabla_context *, nabla_tensor * d) { d->src[6]->ne[1] = 4; }),
         890, false},
        {"logits ne2 not the queries", edited(bnode{}, [](nabla_context *, nabla_tensor * d) { d->src[6]->ne[2] = 8; }),
         890, false},
        {"logits ne3 1 over 2 sequences", of(with([](bnode & b) { b.seqs = 2; })), 890, true},
        {"logits ne3 2 over 2 sequences", of(with([](bnode & b) {
             // With rel_ne3 also at 2, each sequence has its own logits. The row above leaves it
             // at 1 and shares them; the row below sets 3, which fits neither reading and is
             // refused.
             b.seqs = 2;
             b.rel_ne3 = 2;
         })),
         890, true},
        {"logits ne3 3 over 2 sequences",
         edited(with([](bnode & b) { b.seqs = 2; }), [](nabla_context *, nabla_tensor * d) { d->src[6]->ne[3] = 3; }),
         890, false},
        {"a contiguous F16 mask", of(with([](bnode & b) { b.mask = mask_of::f16; })), 890, true},
        {"an F32 mask", of(with([](bnode & b) { b.mask = mask_of::f32; })), 890, false},
        {"a mask with padded rows", of(with([](bnode & b) { b.mask = mask_of::padded; })), 890, false},
        {"F32 sinks", of(with([](bnode & b) { b.sinks = true; })), 890, true},
        {"F16 sinks",
         edited(with([](bnode & b) { b.sinks = true; }),
                [](nabla_context * c, nabla_tensor * d) { d->src[4] = nabla_new_tensor_1d(c, NABLA_TYPE_F16, 8); }),
         890, false},
        {"F32 sinks with nb0 8",
         edited(with([](bnode & b) { b.sinks = true; }),
                [](nabla_context *, nabla_tensor * d) { d->src[4]->nb[0] = 8; }),
         890, false},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        // A new context for each row keeps one row's edits from reaching the next.
        tarn_test::ctx_ptr c = tarn_test::make_ctx(16, true);
        nabla_tensor * dst = r.node(c.get());
        // The architecture list is passed in, so the answer depends on the made-up device and
        // k_full and not on the machine running the test.
        EXPECT_EQ(nabla_cuda_flash_attn_ext_banded_supported_on(device(r.cc), k_full, dst), r.expect);
        // what the build computes: the rule's answer, less the quantized K/V the ordinary road
        // would have to take where it links no kernel for the node
        const bool ordinary_linked =
            nabla_cuda_fattn_select_linked_on(device(r.cc), k_full, dst) != NABLA_CUDA_FATTN_KERNEL_NONE;
        // True when the banded tensor-core rule takes the node and K or V is q4_K. Those nodes
        // count on the ordinary road, so their linked answer depends on the kernel selection as
        // well.
        const bool needs_ordinary = nabla_cuda_fattn_banded_mma_applies_on(device(r.cc), k_full, dst) &&
                                    (dst->src[1]->type == NABLA_TYPE_Q4_K || dst->src[2]->type == NABLA_TYPE_Q4_K);
        // For F16 K/V needs_ordinary is false and the linked answer must equal expect. For the
        // q4_K row on 890 the rule says yes, so if needs_ordinary holds the answer is yes exactly
        // when ordinary_linked is.
        EXPECT_EQ(nabla_cuda_flash_attn_ext_banded_linked_on(device(r.cc), k_full, dst),
                  r.expect && (!needs_ordinary || ordinary_linked));
    }
}

// Which of three roads a supported node takes: the ordinary attention kernels, the banded
// tensor-core kernels, or the f32 kernels as the fallback. In this table the sinks are what moves
// a node off the ordinary road, and the device, query count, K/V type, row stride or the
// environment variable then decide between the other two.
TEST(CudaFattnBanded, Road) {
    using road = nabla_cuda_banded_road;
    // a F16 K whose rows are 68 halves apart (136 bytes, not a multiple of 16)
    const auto k_rows_apart = [](nabla_context * c, nabla_tensor * d) {
        // Swaps K for a view of the first 64 values of 68-wide rows. The other sizes are copied
        // from the old K, so the node stays consistent; it needs a node with d = 64. 136 = 8 * 16
        // + 8, so every second row starts off a 16-byte boundary relative to the first.
        nabla_tensor * k = d->src[1];
        nabla_tensor * wide = nabla_new_tensor_4d(c, NABLA_TYPE_F16, 68, k->ne[1], k->ne[2], k->ne[3]);
        d->src[1] = nabla_view_4d(c, wide, 64, k->ne[1], k->ne[2], k->ne[3], wide->nb[1], wide->nb[2], wide->nb[3], 0);
    };
    // The base of the tensor-core rows: 16 queries and F16 K/V, which the rows below then vary one
    // property at a time.
    const bnode sinks = with([](bnode & b) { b.sinks = true; });
    const struct {
        const char * name;
        node_fn node;
        int cc;
        const char * disable;   // the value of NABLA_CUDA_DISABLE_BANDED_MMA, null when unset
        road expect;            // ordinary: where the ordinary road links a kernel for the node
    } rows[] = {
        {"no sinks, the banded rule", of(bnode{}), 890, nullptr, road::ordinary},
        {"sinks, tensor cores", of(sinks), 890, nullptr, road::mma},
        {"F16 logits, no sinks", of(with([](bnode & b) { b.rel = NABLA_TYPE_F16; })), 890, nullptr, road::f32},
        {"sinks, 15 queries", of(with([](bnode & b) {
             // One below the default of 16, which takes the tensor cores in the next row; this
             // pair pins the threshold.
             b.sinks = true;
             b.n_q = 15;
         })),
         890, nullptr, road::f32},
        {"sinks, 16 queries", of(sinks), 1200, nullptr, road::mma},
        {"sinks, disabled by \"1\"", of(sinks), 890, "1", road::f32},
        {"sinks, \"0\"", of(sinks), 890, "0", road::mma},
        {"sinks, empty", of(sinks), 890, "", road::mma},
        {"sinks on 610", of(sinks), 610, nullptr, road::f32},
        {"sinks, F32 K/V", of(with([](bnode & b) {
             b.sinks = true;
             b.k = b.v = NABLA_TYPE_F32;
         })),
         890, nullptr, road::f32},
        {"sinks, BF16 K/V", of(with([](bnode & b) {
             // BF16 and the q4_1 row below stay on the tensor cores because their plan reads K and
             // V through F16 copies, as MmaTileTypeAndCopies checks. F32 K/V in the row above do
             // not.
             b.sinks = true;
             b.k = b.v = NABLA_TYPE_BF16;
         })),
         890, nullptr, road::mma},
        {"sinks, q4_1 K/V", of(with([](bnode & b) {
             b.sinks = true;
             b.k = b.v = NABLA_TYPE_Q4_1;
         })),
         890, nullptr, road::mma},
        {"sinks, F16 K rows 136 bytes apart",
         edited(with([](bnode & b) {
                    // F16 K is read in place, with no copy that would repack the rows, so the
                    // stride itself sends this node to the f32 kernels.
                    b.sinks = true;
                    b.d = 64;
                }),
                k_rows_apart),
         890, nullptr, road::f32},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        tarn_test::ctx_ptr c = tarn_test::make_ctx(16, true);
        nabla_tensor * dst = r.node(c.get());
        // The road is asked only of nodes the support rule accepts, so a row that is not supported
        // ends the test here instead of comparing a meaningless road.
        ASSERT_TRUE(nabla_cuda_flash_attn_ext_banded_supported_on(device(r.cc), k_full, dst));
        const bool linked =
            nabla_cuda_fattn_select_linked_on(device(r.cc), k_full, dst) != NABLA_CUDA_FATTN_KERNEL_NONE;
        // The table says ordinary for the rule alone. Where the selection finds no linked kernel
        // for the node, the expected road becomes f32, so the test holds whichever kernels the
        // build links.
        const road expect = r.expect == road::ordinary && !linked ? road::f32 : r.expect;
        // The variable's text is parsed first: "1" disables the tensor-core road, while null, ""
        // and "0" leave it on.
        EXPECT_EQ(nabla_cuda_fattn_banded_road_on(device(r.cc), k_full, dst, nabla_cuda_env_is_nonzero(r.disable)),
                  expect);
        // The separate predicate must agree with the road: true exactly when the answer above is
        // ordinary.
        EXPECT_EQ(nabla_cuda_fattn_banded_ordinary_on(device(r.cc), k_full, dst), r.expect == road::ordinary && linked);
    }
}

// The f32 plan either runs a single pass over all keys or splits the keys into chunks whose
// partial results a second, merging launch combines. The rows cover too few rows to fill the
// device, enough rows, and a query count at which the split is not used even though the device
// would have room.
TEST(CudaFattnBanded, F32Plan) {
    const struct {
        const char * name;
        bnode node;
        int nsm;
        bool split;
        int64_t chunks, keys_per_chunk;
        int64_t grid[3], merge_grid[3];
    } rows[] = {
        {"16 heads, 1 query, 4096 keys: 64 chunks of 64",
         with([](bnode & b) {
             // 16 heads times 1 query is 16 rows of work for 82 multiprocessors, so the keys are
             // split: 64 chunks of 64 keys cover the 4096. The grid is chunks by heads, and the
             // merge handles the 16 rows in 4 blocks.
             b.heads = 16;
             b.kv_heads = 16;
             b.n_q = 1;
             b.n_kv = 4096;
         }),
         82,
         true,
         64,
         64,
         {64, 16, 1},
         {4, 1, 1}},
        {"32 heads, 512 queries: rows fill the device",
         with([](bnode & b) {
             // 32 heads times 512 queries is 16384 rows. The single pass takes 4 queries per
             // block, so the grid is 512 / 4 = 128 by 32 heads, and an all-zero merge grid means
             // no second launch.
             b.heads = 32;
             b.kv_heads = 8;
             b.n_q = 512;
             b.n_kv = 4096;
         }),
         82,
         false,
         1,
         4096,
         {128, 32, 1},
         {0, 0, 0}},
        // 10000 multiprocessors would want 3 parts of the 65536 rows
        {"65536 queries: single pass whatever the parts",
         with([](bnode & b) {
             // At 4 queries per block the grid is 65536 / 4 = 16384 by one head. All 1 << 20 keys
             // stay in one chunk.
             b.heads = 1;
             b.kv_heads = 1;
             b.n_q = 65536;
             b.n_kv = 1 << 20;
             b.extent = 4;
         }),
         10000,
         false,
         1,
         1 << 20,
         {16384, 1, 1},
         {0, 0, 0}},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        tarn_test::ctx_ptr c = tarn_test::make_ctx(16, true);
        const nabla_tensor * dst = build(c.get(), r.node);
        const nabla_cuda_banded_f32_plan p = nabla_cuda_fattn_banded_f32_plan_of(dst, r.nsm);
        EXPECT_EQ(p.split, r.split);
        EXPECT_EQ(p.chunks, r.chunks);
        EXPECT_EQ(p.keys_per_chunk, r.keys_per_chunk);
        EXPECT_EQ(std::vector<int64_t>(p.grid, p.grid + 3), std::vector<int64_t>(r.grid, r.grid + 3));
        EXPECT_EQ(std::vector<int64_t>(p.merge_grid, p.merge_grid + 3),
                  std::vector<int64_t>(r.merge_grid, r.merge_grid + 3));
        // A partial record is D sums, the maximum and the weight sum, hence d + 2 floats per row
        // and chunk. With 16 rows and 64 chunks of head size 128 that is 4 * 130 * 16 * 64 =
        // 532480 bytes. A single pass stores none.
        EXPECT_EQ(p.partial_bytes, r.split ? 4 * (size_t) (r.node.d + 2) * p.rows * p.chunks : 0);
        EXPECT_FALSE(p.k.convert);
        EXPECT_FALSE(p.v.convert);
    }
    // a quantized K is read through its half-precision copy; F32 and BF16 in place
    tarn_test::ctx_ptr c = tarn_test::make_ctx(16, true);
    // K and V are given different types so that the test shows the copy is decided for each on its
    // own.
    const nabla_tensor * q8 = build(c.get(), with([](bnode & b) {
                                        b.k = NABLA_TYPE_Q8_0;
                                        b.v = NABLA_TYPE_BF16;
                                    }));
    const nabla_cuda_banded_f32_plan p = nabla_cuda_fattn_banded_f32_plan_of(q8, 82);
    EXPECT_TRUE(p.k.convert);
    // Two bytes per element of K: 128 * 512 * 2 elements make 262144 bytes.
    EXPECT_EQ(p.k.bytes, 2 * (size_t) nabla_nelements(q8->src[1]));
    EXPECT_FALSE(p.v.convert);
}

// Checks the two sizes of a tensor-core launch: the warps per block, taken from the query count,
// and the number of parts the keys are split into, chosen to fill the device's block slots.
TEST(CudaFattnBanded, MmaWarpsAndSplits) {
    const struct {
        // Both sides of each step are listed: 31 still gives one warp and 32 two, 63 two and 64
        // four. 512 shows that the count stops at 4.
        int64_t n_q;
        int warps;
    } warps[] = {{16, 1}, {31, 1}, {32, 2}, {63, 2}, {64, 4}, {512, 4}};
    for (const auto & w : warps) {
        EXPECT_EQ(nabla_cuda_fattn_banded_mma_warps(w.n_q), w.warps) << w.n_q;
    }
    // The KV tiles are 64 keys. 4096 keys are 64 tiles, and over 10 splits that rounds up to 7
    // each, leaving 1 for the last. 300 keys round up to 5 tiles and stay in one split.
    const struct {
        const char * name;
        int64_t n_kv;
        int64_t splits, tiles_per_split;
    } rows[] = {
        {"4096 keys: efficiency 160/164 at 10 splits", 4096, 10, 7},
        {"300 keys: 5 KV tiles, one split", 300, 1, 5},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        tarn_test::ctx_ptr c = tarn_test::make_ctx(16, true);
        const nabla_tensor * dst = build(c.get(), with([&](bnode & b) {
                                             b.heads = 16;
                                             b.kv_heads = 16;
                                             b.n_kv = r.n_kv;
                                             b.sinks = true;
                                         }));
        // The plan comes in two steps. This one needs only the node; the split below also needs
        // the multiprocessor count and how many blocks fit on each, so p is not const and its grid
        // is read after the second call.
        nabla_cuda_banded_mma_plan p = nabla_cuda_fattn_banded_mma_plan_of(dst, false);
        EXPECT_EQ(p.nwarps, 1);
        EXPECT_EQ(p.q_tiles, 1);
        // 82 multiprocessors with 2 blocks each give 164 slots. One split is 16 heads times 1
        // query tile = 16 blocks, so 10 splits use 160 of them.
        nabla_cuda_fattn_banded_mma_split(p, dst, 82, 2);
        EXPECT_EQ(p.splits, r.splits);
        EXPECT_EQ(p.tiles_per_split, r.tiles_per_split);
        EXPECT_EQ(p.grid[0], r.splits);
        EXPECT_EQ(p.grid[1], 16);
        EXPECT_EQ(p.grid[2], 1);
        EXPECT_EQ(p.rows, 256);
        // Rows are 16 heads times 16 queries = 256, each with 128 + 2 floats per split: 4 * 130 *
        // 256 * 10 = 1331200 bytes. With a single split there is nothing to merge and no buffer.
        EXPECT_EQ(p.partial_bytes, r.splits > 1 ? 4 * (size_t) 130 * 256 * (size_t) r.splits : 0);
    }
    // ties: 1.0 at 2, 4, 6 and 8 splits; the smallest wins
    EXPECT_EQ(nabla_cuda_fattn_banded_split_count(100, 50, 32), 2);
    // The same numbers as the 4096-key row: an eleventh split would bring the blocks to 176, past
    // the 164 slots, and start a second round. The next line is the 300-key row, with 5 KV tiles.
    EXPECT_EQ(nabla_cuda_fattn_banded_split_count(164, 16, 64), 10);
    EXPECT_EQ(nabla_cuda_fattn_banded_split_count(164, 16, 5), 1);
}

// The tile type the kernel is instantiated for, and which inputs need a copy. Quantized tiles are
// used when K and V share q8_0 or q4_0 and they aren't switched off; the other rows fall back to
// F16 tiles, where whatever is not already F16 is converted.
TEST(CudaFattnBanded, MmaTileTypeAndCopies) {
    const struct {
        const char * name;
        nabla_type k, v;
        // Passed to the plan as its second argument; when true, even matching q8_0 inputs go
        // through F16 copies.
        bool no_quant_tiles;
        nabla_type expect;
        bool convert_k, convert_v;
    } rows[] = {
        {"q8_0 K/V: read in place", NABLA_TYPE_Q8_0, NABLA_TYPE_Q8_0, false, NABLA_TYPE_Q8_0, false, false},
        {"q4_0 K/V: read in place", NABLA_TYPE_Q4_0, NABLA_TYPE_Q4_0, false, NABLA_TYPE_Q4_0, false, false},
        {"q8_0 K/V, no quantized tiles", NABLA_TYPE_Q8_0, NABLA_TYPE_Q8_0, true, NABLA_TYPE_F16, true, true},
        {"q8_0 K, F16 V", NABLA_TYPE_Q8_0, NABLA_TYPE_F16, false, NABLA_TYPE_F16, true, false},
        {"q4_1 K/V", NABLA_TYPE_Q4_1, NABLA_TYPE_Q4_1, false, NABLA_TYPE_F16, true, true},
        {"F16 K/V", NABLA_TYPE_F16, NABLA_TYPE_F16, false, NABLA_TYPE_F16, false, false},
        {"BF16 K/V", NABLA_TYPE_BF16, NABLA_TYPE_BF16, false, NABLA_TYPE_F16, true, true},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        tarn_test::ctx_ptr c = tarn_test::make_ctx(16, true);
        const nabla_tensor * dst = build(c.get(), with([&](bnode & b) {
                                             b.k = r.k;
                                             b.v = r.v;
                                             b.sinks = true;
                                         }));
        const nabla_cuda_banded_mma_plan p = nabla_cuda_fattn_banded_mma_plan_of(dst, r.no_quant_tiles);
        EXPECT_EQ(p.type, r.expect);
        EXPECT_EQ(p.k.convert, r.convert_k);
        EXPECT_EQ(p.v.convert, r.convert_v);
        // The copies are half precision, so 2 bytes per element whatever the source type; an input
        // read in place reserves nothing.
        EXPECT_EQ(p.k.bytes, r.convert_k ? 2 * (size_t) nabla_nelements(dst->src[1]) : 0);
        EXPECT_EQ(p.v.bytes, r.convert_v ? 2 * (size_t) nabla_nelements(dst->src[2]) : 0);
        // These nodes have no mask, so there is nothing to classify and no flag buffer.
        EXPECT_FALSE(p.tile_flags);
        EXPECT_EQ(p.flag_bytes, 0u);
    }
    // the tile flags come with a mask: one byte per (KV tile, query tile, mask slice)
    tarn_test::ctx_ptr c = tarn_test::make_ctx(16, true);
    // 40 queries give 2 warps and two query tiles, the second partly filled. The 512 keys are 8 KV
    // tiles and the mask has one slice, so the flags take 8 * 2 * 1 = 16 bytes.
    const nabla_tensor * dst = build(c.get(), with([](bnode & b) {
                                         b.sinks = true;
                                         b.mask = mask_of::f16;
                                         b.n_q = 40;
                                     }));
    const nabla_cuda_banded_mma_plan p = nabla_cuda_fattn_banded_mma_plan_of(dst, false);
    EXPECT_EQ(p.nwarps, 2);
    EXPECT_TRUE(p.tile_flags);
    EXPECT_EQ(std::vector<int64_t>(p.flag_grid, p.flag_grid + 3), (std::vector<int64_t>{8, 2, 1}));
    EXPECT_EQ(p.flag_bytes, 16u);
}

// Every (D, N, T) the plan can name is linked, and nothing else is in the table.
TEST(CudaFattnBanded, EveryPlannedInstanceIsLinked) {
    // 2 head sizes, 3 warp counts and 3 tile types make 18. The loops below find an instance for
    // every combination, so with this count fixed an extra or duplicate entry in the table would
    // show.
    EXPECT_EQ(nabla_cuda_banded_mma_instance_count(), 18);
    for (int d : {64, 128}) {
        // These query counts give 1, 2 and 4 warps, the three values MmaWarpsAndSplits finds.
        for (int64_t n_q : {16, 32, 64}) {
            // q4_1 and BF16 have no tiles of their own; they test that the plan maps them to the
            // F16 instances and never asks for one that isn't in the table.
            for (nabla_type t : {NABLA_TYPE_F16, NABLA_TYPE_Q4_0, NABLA_TYPE_Q8_0, NABLA_TYPE_Q4_1, NABLA_TYPE_BF16}) {
                for (bool no_quant : {false, true}) {
                    tarn_test::ctx_ptr c = tarn_test::make_ctx(16, true);
                    const nabla_tensor * dst = build(c.get(), with([&](bnode & b) {
                                                         b.d = d;
                                                         b.n_q = n_q;
                                                         b.k = b.v = t;
                                                         b.sinks = true;
                                                     }));
                    const nabla_cuda_banded_mma_plan p = nabla_cuda_fattn_banded_mma_plan_of(dst, no_quant);
                    // Looked up by the plan's own fields, the same key a launch would need, so
                    // plan and table cannot drift apart unnoticed. The assertion stops before a
                    // null instance is dereferenced.
                    const nabla_cuda_banded_mma_instance * inst =
                        nabla_cuda_banded_mma_instance_of(p.d, p.nwarps, p.type);
                    ASSERT_NE(inst, nullptr) << d << " " << n_q << " " << nabla_type_name(t);
                    EXPECT_NE(inst->occupancy, nullptr);
                    EXPECT_NE(inst->start, nullptr);
                }
            }
        }
    }
    // The text must name the arguments of the instance it belongs to, including the thread count:
    // 4 warps of 32.
    EXPECT_STREQ(nabla_cuda_banded_mma_instance_of(64, 4, NABLA_TYPE_F16)->statement,
                 "cudaOccupancyMaxActiveBlocksPerMultiprocessor(&occ, flash_attn_ext_banded_mma<64, 4, "
                 "NABLA_TYPE_F16>, 4*32, 0)");
    // A head size outside the table gives null, not an abort, so callers have to check the result.
    EXPECT_EQ(nabla_cuda_banded_mma_instance_of(96, 1, NABLA_TYPE_F16), nullptr);
    // the f32 kernels and the tile classifier of both head sizes link too
    const void * starts[] = {
        (const void *) &nabla_cuda_banded_f32_start<64>,       (const void *) &nabla_cuda_banded_f32_start<128>,
        (const void *) &nabla_cuda_banded_f32_split_start<64>, (const void *) &nabla_cuda_banded_f32_split_start<128>,
        (const void *) &nabla_cuda_banded_merge_start<64>,     (const void *) &nabla_cuda_banded_merge_start<128>,
        (const void *) &nabla_cuda_banded_tile_flags_start,
    };
    // Taking the addresses already makes the linker need these instantiations: a missing one fails
    // the build, and the loop puts the list to use.
    for (const void * s : starts) {
        EXPECT_NE(s, nullptr);
    }
}

//
// The merge of KV parts against the CPU backend
//

struct filled {
    // Owns the memory that dst points into, so a filled must outlive any use of its node. Unlike
    // the plan tests' contexts, this one holds tensor data.
    tarn_test::ctx_ptr ctx = tarn_test::make_ctx(64);
    nabla_tensor * dst = nullptr;
};

// A computed banded node: F32 Q, K, V (so the CPU reference is exact f32), F32 logits, a mask with
// some keys and one whole query row at -inf, optional sinks.
void fill_and_compute(filled & f, int64_t extent, bool sinks, bool masked_row) {
    // Small sizes that still cover the index arithmetic: more heads than K/V heads, two sequences,
    // and a key count that is a multiple of neither 16 nor 64.
    const int64_t d = 64, n_q = 5, n_kv = 70, heads = 4, kv_heads = 2, seqs = 2;
    nabla_context * c = f.ctx.get();
    nabla_tensor * q = nabla_new_tensor_4d(c, NABLA_TYPE_F32, d, n_q, heads, seqs);
    nabla_tensor * k = nabla_new_tensor_4d(c, NABLA_TYPE_F32, d, n_kv, kv_heads, seqs);
    nabla_tensor * v = nabla_new_tensor_4d(c, NABLA_TYPE_F32, d, n_kv, kv_heads, seqs);
    nabla_tensor * rel = nabla_new_tensor_4d(c, NABLA_TYPE_F32, extent, heads, n_q, 1);
    nabla_tensor * mask = nabla_new_tensor_4d(c, NABLA_TYPE_F16, n_kv, n_q, 1, 1);
    std::mt19937 rng(238);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    // The fixed seed and the fixed order of the four tensors make the data the same on every run.
    for (nabla_tensor * t : {q, k, v, rel}) {
        float * p = (float *) t->data;
        for (int64_t e = 0; e < nabla_nelements(t); ++e) {
            p[e] = u(rng);
        }
    }
    nabla_fp16_t * m = (nabla_fp16_t *) mask->data;
    for (int64_t i = 0; i < n_q; ++i) {
        for (int64_t j = 0; j < n_kv; ++j) {
            // Masks keys 3, 10, ..., 66, which is 10 of the 70, for every query. With masked_row,
            // query 2 loses all its keys, the case in which no weight is left to normalise by.
            const bool off = (masked_row && i == 2) || (j % 7 == 3);
            m[i * n_kv + j] = nabla_fp32_to_fp16(off ? -INFINITY : 0.0f);
        }
    }
    f.dst = nabla_flash_attn_ext_banded(c, q, k, v, mask, rel, 0.3f, extent);
    // The sinks are -0.7, -0.2, 0.3 and 0.8, different for each head so that a mixed-up head index
    // changes the result. They have to be attached before the compute call below.
    if (sinks) {
        nabla_tensor * s = nabla_new_tensor_1d(c, NABLA_TYPE_F32, heads);
        for (int64_t h = 0; h < heads; ++h) {
            ((float *) s->data)[h] = 0.5f * (float) h - 0.7f;
        }
        nabla_flash_attn_ext_add_sinks(f.dst, s);
    }
    tarn_test::cpu_compute(c, f.dst);
}

// Element address from the byte strides, so it holds for any layout of t; the caller casts to the
// element type.
const char * at(const nabla_tensor * t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    return (const char *) t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

// The logit of key j for query i of head h, sequence s, in double (-inf where masked).
double logit(const nabla_tensor * dst, int64_t h, int64_t i, int64_t s, int64_t j) {
    const nabla_tensor * Q = dst->src[0];
    const nabla_tensor * K = dst->src[1];
    const nabla_tensor * mask = dst->src[3];
    const nabla_tensor * rel = dst->src[6];
    const float m = nabla_cuda_banded_load(at(mask, j, i, 0, 0), NABLA_TYPE_F16);
    // Returning here keeps the relative logit from being read for a masked key and gives callers
    // one value to test for.
    if (m == -INFINITY) {
        return -INFINITY;
    }
    // Maps a query head to its K/V head: with 4 heads over 2, heads 0 and 1 read K/V head 0, heads
    // 2 and 3 read head 1.
    const int64_t g = h / (Q->ne[2] / K->ne[2]);
    double dot = 0.0;
    for (int64_t e = 0; e < Q->ne[0]; ++e) {
        dot += (double) *(const float *) at(Q, e, i, h, s) * (double) *(const float *) at(K, e, j, g, s);
    }
    float scale;
    // The scale is the first float in the node's parameter block.
    memcpy(&scale, dst->op_params, sizeof(scale));
    double x = scale * dot + m;
    // The queries are the last positions of the key sequence: with 70 keys and 5 queries, query 0
    // stands at key 65 and query 4 at key 69.
    const int64_t p = K->ne[1] - Q->ne[1] + i;
    if (nabla_cuda_banded_rel_applies(p, j, rel->ne[0])) {
        // Indexed by distance back from the query, so entry 0 is the query's own key. The modulo
        // lets one set of logits serve every sequence when ne[3] is 1.
        x += *(const float *) at(rel, p - j, h, i, s % rel->ne[3]);
    }
    return x;
}

// The part record of keys [j0, j1), computed in double and stored as the kernels store it.
std::vector<float> part_record(const nabla_tensor * dst, int64_t h, int64_t i, int64_t s, int64_t j0, int64_t j1) {
    const nabla_tensor * V = dst->src[2];
    const int64_t D = V->ne[0];
    const int64_t g = h / (dst->src[0]->ne[2] / V->ne[2]);
    // Stays at -inf when every key of the range is masked, which is how a merge recognises a part
    // that contributes nothing.
    double mx = -INFINITY;
    for (int64_t j = j0; j < j1; ++j) {
        mx = std::max(mx, logit(dst, h, i, s, j));
    }
    std::vector<double> o(D, 0.0);
    double sum = 0.0;
    // Without this guard a fully masked range would compute -inf minus -inf, and the NaN would
    // spread through the whole record.
    if (mx != -INFINITY) {
        for (int64_t j = j0; j < j1; ++j) {
            // Weights are relative to the part's own maximum, so the largest is 1 and exp cannot
            // overflow. A masked key gets exp(-inf) = 0. Parts with different maxima can be
            // combined only because the maximum is stored with them.
            const double w = std::exp(logit(dst, h, i, s, j) - mx);
            sum += w;
            for (int64_t e = 0; e < D; ++e) {
                o[e] += w * *(const float *) at(V, e, j, g, s);
            }
        }
    }
    // Layout: D value sums, not yet divided by the weight, then the maximum at D and the weight
    // sum at D + 1. The merge functions read this layout, and the plans' partial_bytes count it.
    std::vector<float> rec(D + 2);
    for (int64_t e = 0; e < D; ++e) {
        rec[e] = (float) o[e];
    }
    rec[D] = (float) mx;
    rec[D + 1] = (float) sum;
    return rec;
}

// Cuts the keys into parts, merges their records with the kernels' host-device functions, and
// compares with the CPU backend's output. The same keys as one part must give the same result,
// which separates an error in the merge from one in the model of the records.
TEST(CudaFattnBanded, MergeOfPartsMatchesTheCpuBackend) {
    const struct {
        const char * name;
        int64_t extent;
        bool sinks;
    } rows[] = {
        {"no sinks, 16 distances", 16, false},
        {"sinks, 16 distances", 16, true},
        {"sinks, 1 distance", 1, true},
        {"no sinks, 80 distances (beyond every key)", 80, false},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        filled f;
        fill_and_compute(f, r.extent, r.sinks, true);
        const nabla_tensor * dst = f.dst;
        const nabla_tensor * sinks = dst->src[4];
        const int64_t D = dst->ne[0], n_head = dst->ne[1], n_q = dst->ne[2], n_seq = dst->ne[3];
        const int64_t n_kv = dst->src[1]->ne[1];
        // three disjoint key ranges of unequal length, and the whole range as one part
        const int64_t cuts[] = {0, 9, 40, n_kv};
        // The parts hold 9, 31 and 30 keys. With 16 distances the relative logits reach back to
        // key 50 at most, so they fall in the third part alone; with 80 distances they reach all
        // three.
        for (int64_t s = 0; s < n_seq; ++s) {
            for (int64_t i = 0; i < n_q; ++i) {
                for (int64_t h = 0; h < n_head; ++h) {
                    // The three records lie back to back, 3 * (64 + 2) = 198 floats, in the form
                    // the merge functions take with a count of 3.
                    std::vector<float> parts;
                    for (int p = 0; p < 3; ++p) {
                        const std::vector<float> rec = part_record(dst, h, i, s, cuts[p], cuts[p + 1]);
                        parts.insert(parts.end(), rec.begin(), rec.end());
                    }
                    const std::vector<float> whole = part_record(dst, h, i, s, 0, n_kv);
                    // The flag passed beside it says whether a sink exists; a sink of 0 would
                    // still take weight, so the value alone could not tell.
                    const float sink = sinks != nullptr ? ((const float *) sinks->data)[h] : 0.0f;
                    float M, inv, M1, inv1;
                    // Runs once per output row; the M and inv it gives are then used for all D
                    // values of that row.
                    nabla_cuda_banded_merge_stats(parts.data(), 3, (int) D, sinks != nullptr, sink, &M, &inv);
                    nabla_cuda_banded_merge_stats(whole.data(), 1, (int) D, sinks != nullptr, sink, &M1, &inv1);
                    const float * ref = (const float *) at(dst, 0, h, i, s);
                    // Rows run over heads first, then queries, then sequences: h 1, i 2, s 1 is 1
                    // + 4 * (2 + 5 * 1) = 29. The assertion below ties this index to the node's
                    // own strides.
                    const int64_t row = nabla_cuda_banded_row(h, i, s, n_head, n_q);
                    ASSERT_EQ(ref, (const float *) dst->data + row * D);
                    for (int64_t e = 0; e < D; ++e) {
                        const float got = nabla_cuda_banded_merge_value(parts.data(), 3, (int) D, (int) e, M, inv);
                        const float one = nabla_cuda_banded_merge_value(whole.data(), 1, (int) D, (int) e, M1, inv1);
                        ASSERT_NEAR(got, ref[e], 1e-6) << "h " << h << " i " << i << " s " << s << " e " << e;
                        ASSERT_NEAR(one, ref[e], 1e-6) << "h " << h << " i " << i << " s " << s << " e " << e;
                        // Query 2 has every key masked, so with or without a sink no value carries
                        // weight. The result must be exactly zero, which the tolerance above would
                        // not prove.
                        if (i == 2) {
                            // the fully masked row
                            ASSERT_EQ(got, 0.0f);
                            ASSERT_EQ(ref[e], 0.0f);
                        }
                    }
                }
            }
        }
    }
}

// The kernels' own walk (one key at a time through the online statistics, in f32) over a part of
// the keys gives the record the double model gives.
TEST(CudaFattnBanded, OnlineWalkMatchesTheDoubleRecord) {
    filled f;
    // No masked row, so the queries walked below have unmasked keys and st.s is not zero when it
    // is divided by.
    fill_and_compute(f, 16, false, false);
    const nabla_tensor * dst = f.dst;
    const nabla_tensor * V = dst->src[2];
    const int64_t D = V->ne[0];
    for (int64_t h : {0, 3}) {
        for (int64_t i : {0, 4}) {
            // The middle part of the merge test, 31 keys of which 10, 17, 24, 31 and 38 are
            // masked. h / 2 is the K/V head, so heads 0 and 3 cover both.
            const int64_t j0 = 9, j1 = 40, s = 1, g = h / 2;
            nabla_cuda_banded_stats st = nabla_cuda_banded_stats_empty();
            std::vector<float> acc(D, 0.0f);
            for (int64_t j = j0; j < j1; ++j) {
                const double x = logit(dst, h, i, s, j);
                // A masked key is skipped before it reaches the statistics, leaving both the sums
                // and the running maximum untouched.
                if (x == -INFINITY) {
                    continue;
                }
                float rescale;
                // Updates the running maximum and weight sum, and returns the new key's weight
                // together with the factor for what was added before: a new maximum makes the
                // earlier weights smaller.
                const float w = nabla_cuda_banded_stats_add(st, (float) x, &rescale);
                for (int64_t e = 0; e < D; ++e) {
                    // The rescale has to be applied to the old sum before the new value is added,
                    // or the two would be relative to different maxima.
                    acc[e] = acc[e] * rescale + w * *(const float *) at(V, e, j, g, s);
                }
            }
            const std::vector<float> rec = part_record(dst, h, i, s, j0, j1);
            EXPECT_NEAR(st.m, rec[D], 1e-6);
            // Compared as a ratio, since the weight sum grows with the number of keys.
            EXPECT_NEAR(st.s / rec[D + 1], 1.0, 1e-6);
            for (int64_t e = 0; e < D; ++e) {
                EXPECT_NEAR(acc[e] / st.s, rec[e] / rec[D + 1], 1e-6);
            }
        }
    }
}

TEST(CudaFattnBanded, RelativeLogitPositions) {
    // extent 1: only the query's own position; keys after it never
    for (int64_t j = 0; j < 10; ++j) {
        // Query position 6: one distance reaches key 6 alone, three distances reach keys 4, 5 and
        // 6. Key 7 and later are never reached, whatever the extent.
        EXPECT_EQ(nabla_cuda_banded_rel_applies(6, j, 1), j == 6) << j;
        EXPECT_EQ(nabla_cuda_banded_rel_applies(6, j, 3), j >= 4 && j <= 6) << j;
    }
    // a part no key reached merges to zeros, sink or not
    const float empty[4] = {0.0f, 0.0f, -INFINITY, 0.0f};
    for (bool sink : {false, true}) {
        float M, inv;
        nabla_cuda_banded_merge_stats(empty, 1, 2, sink, 3.0f, &M, &inv);
        // The weight sum is 0 here, so inv must be 0 and not the infinity of 1 / 0, which would
        // turn the zero sums into NaN.
        EXPECT_EQ(inv, 0.0f);
        EXPECT_EQ(nabla_cuda_banded_merge_value(empty, 1, 2, 0, M, inv), 0.0f);
    }
    // plain-float loads
    const float f = 1.5f;
    const uint16_t h = nabla_fp32_to_fp16(-2.25f), bf = 0x3fc0;   // bf16 1.5
    // 1.5 and -2.25 are exact in the formats they are stored in, so the loads are compared for
    // equality.
    EXPECT_EQ(nabla_cuda_banded_load((const char *) &f, NABLA_TYPE_F32), 1.5f);
    EXPECT_EQ(nabla_cuda_banded_load((const char *) &h, NABLA_TYPE_F16), -2.25f);
    EXPECT_EQ(nabla_cuda_banded_load((const char *) &bf, NABLA_TYPE_BF16), 1.5f);
}

}   // namespace

namespace {

// The entry requires the support answer before it touches the device: a node it declines stops.
TEST(CudaFattnBanded, EntryStopsOnADeclinedNode) {
    tarn_test::ctx_ptr c = tarn_test::make_ctx(16, true);
    // Head size 96 is the one the support table refuses with everything else at its default.
    nabla_tensor * dst = build(c.get(), with([](bnode & b) { b.d = 96; }));
    nabla_backend_cuda_context ctx(0);
    // Makes sure that the node really is declined on device 0, so that the abort below has the
    // cause being tested.
    ASSERT_FALSE(nabla_cuda_flash_attn_ext_banded_supported(0, dst));
    const auto res = tarn_test::run_expect_abort([&] { nabla_cuda_flash_attn_ext_banded(ctx, dst); });
    EXPECT_TRUE(res.aborted);
    // The message must contain the support assertion's own text; an abort for some other reason
    // does not pass.
    EXPECT_NE(res.err.find(tarn_test::assert_text("nabla_cuda_flash_attn_ext_banded_supported(ctx.device, dst)")),
              std::string::npos)
        << res.err;
}

}   // namespace
