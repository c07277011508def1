// The CUDA gated delta net without a GPU: the tensor-core selection over fake device entries and a
// fake shared-memory opt-in, the node's checks and records (snapshot target with and without the
// cache view), the plain kernel's warps, grid and instance, the bfloat16 split and the swizzled
// shared layout, the plain kernel's lane arithmetic run on the host against the CPU backend, and
// every instance a selection names resolved to a built kernel.
#include "cuda-test-support.h"
#include "ops/recurrent/cuda-gdn-kernels.h"
#include "ops/recurrent/cuda-gdn-threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using tarn_test::assert_text;
using tarn_test::expect_fatal;

// Test data takes two routes. Hand-made device entries and argument records go straight into the
// tensor-core selection, which answers 1, 2 or 4 for an instance and 0 for the plain kernel. A
// gdn_shape becomes a gdn_node, whose output tensor nabla_cuda_gdn_params_of turns into the record
// that the planner, the selection and the host loops run_plain and run_chunked read. Where a run
// is compared with the CPU backend, the CPU result is copied out first, because the host loop
// writes its outputs into the same node. The opt-in fakes share one call counter, which a test
// resets before it counts.
nabla_cuda_device_entry device(int cc, int nsm = 132, size_t smpbo = 232448) {
    nabla_cuda_device_entry d = {};
    d.cc = cc;
    d.nsm = nsm;
    d.smpb = 48 * 1024;
    d.smpbo = smpbo;
    d.warp_size = 32;
    return d;
}

// An eligible record of H value heads over H_k q/k heads.
nabla_cuda_gdn_mma_args mma_args(int64_t H, int64_t H_k, int64_t n_tokens, int64_t n_seqs) {
    nabla_cuda_gdn_mma_args a = {};
    a.H = H;
    a.H_k = H_k;
    a.n_tokens = n_tokens;
    a.n_seqs = n_seqs;
    // A ratio of 1 pairs value sequence i with query sequence i. The selection answers 0 for a
    // ratio of 0, so the field must be set.
    a.seq_ratio = 1;
    a.eligible = true;
    // The launch declines a record whose target is null, so the record needs some address. No test
    // here reads or writes through it.
    a.state_target = (float *) 0x100000;
    return a;
}

// Counts the calls to both fakes below. It is atomic because one test calls the selection from
// eight threads at once, and it is never reset by the fakes themselves.
std::atomic<int> opt_in_calls{0};
bool opt_in_ok(int, int, size_t) {
    ++opt_in_calls;
    return true;
}
bool opt_in_refused(int, int, size_t) {
    ++opt_in_calls;
    return false;
}

// Each row changes one or two properties of a record that is otherwise accepted, so a wrong answer
// points at one rule. With the full opt-in limit and a call that succeeds, the selection must
// agree with the bare candidate check. The last row has 33554432 sequences: times 4 blocks and 16
// heads that is exactly 2^31, one more than a signed 32-bit count holds.
TEST(CudaGdnMma, SelectionTable) {
    const struct {
        const char * name;
        nabla_cuda_gdn_mma_args a;
        int cc;
        int expect;
    } rows[] = {
        {"8.6", mma_args(16, 16, 64, 1), 860, 1},
        {"8.9", mma_args(16, 16, 64, 1), 890, 1},
        {"12.0", mma_args(16, 16, 64, 1), 1200, 1},
        {"12.1", mma_args(16, 16, 64, 1), 1210, 1},
        {"8.0", mma_args(16, 16, 64, 1), 800, 0},
        {"9.0", mma_args(16, 16, 64, 1), 900, 0},
        {"10.0", mma_args(16, 16, 64, 1), 1000, 0},
        {"H_k 8", mma_args(16, 8, 64, 1), 890, 0},
        {"H_k 32", mma_args(32, 32, 64, 1), 890, 0},
        {"H 32", mma_args(32, 16, 64, 1), 890, 1},
        {"H 48", mma_args(48, 16, 64, 1), 890, 2},
        {"H 64", mma_args(64, 16, 64, 1), 890, 2},
        {"H 80", mma_args(80, 16, 64, 1), 890, 0},
        {"63 tokens", mma_args(16, 16, 63, 1), 890, 0},
        {"64 tokens", mma_args(16, 16, 64, 1), 890, 1},
        {"112 pairs", mma_args(16, 16, 128, 7), 890, 4},
        {"48 pairs", mma_args(16, 16, 128, 3), 890, 2},
        {"sequences past 2^31 / (4 H)", mma_args(16, 16, 64, 2147483647 / 64 + 1), 890, 0},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(nabla_cuda_gdn_mma_candidate(r.a, device(r.cc)), r.expect);
        // The table remembers a decision per device and instance, so each row takes a fresh one. A
        // shared table would let the outcome of one row decide a later one.
        nabla_cuda_gdn_mma_optin table;
        EXPECT_EQ(nabla_cuda_gdn_mma_select_with(0, r.a, device(r.cc), table, opt_in_ok), r.expect);
    }
    nabla_cuda_gdn_mma_args not_eligible = mma_args(16, 16, 64, 1);
    not_eligible.eligible = false;
    EXPECT_EQ(nabla_cuda_gdn_mma_candidate(not_eligible, device(890)), 0);
    nabla_cuda_gdn_mma_args no_ratio = mma_args(16, 16, 64, 1);
    no_ratio.seq_ratio = 0;
    EXPECT_EQ(nabla_cuda_gdn_mma_candidate(no_ratio, device(890)), 0);
    // the variant by (sequence, head) pairs on 132 multiprocessors
    EXPECT_EQ(nabla_cuda_gdn_mma_variant(100, 132), 4);
    EXPECT_EQ(nabla_cuda_gdn_mma_variant(40, 132), 2);
    EXPECT_EQ(nabla_cuda_gdn_mma_variant(20, 132), 1);
    // The boundaries are strict: more than half of the 132 multiprocessors gives code 4, more than
    // a quarter gives code 2, and anything less gives code 1. So 66 pairs still give 2 and 67 give
    // 4, while 33 give 1 and 34 give 2.
    EXPECT_EQ(nabla_cuda_gdn_mma_variant(66, 132), 2);
    EXPECT_EQ(nabla_cuda_gdn_mma_variant(67, 132), 4);
    EXPECT_EQ(nabla_cuda_gdn_mma_variant(33, 132), 1);
    EXPECT_EQ(nabla_cuda_gdn_mma_variant(34, 132), 2);
}

// The opt-in raises the per-block shared memory limit before an instance can run. These blocks fix
// its contract: the size is checked before the call, a decision of either kind is kept in the
// table, and decisions for one device or instance do not affect another.
TEST(CudaGdnMma, SharedMemoryOptIn) {
    const nabla_cuda_gdn_mma_args big = mma_args(16, 16, 128, 7);     // code 4
    const nabla_cuda_gdn_mma_args small = mma_args(16, 16, 128, 1);   // code 1
    {
        // an opt-in limit below 93312 bytes: the 128-column instance is not usable, and no call is made
        nabla_cuda_gdn_mma_optin table;
        opt_in_calls = 0;
        // One byte short of the 93312 the 128-column instance needs, so the refusal comes from the
        // size comparison and the callback is not reached.
        EXPECT_EQ(nabla_cuda_gdn_mma_select_with(0, big, device(890, 132, 93311), table, opt_in_ok), 0);
        EXPECT_EQ(opt_in_calls, 0);
        // Code 1 needs 38016 bytes, which fits in 93311. The refusal of code 4 on the same device
        // must not spread to it, and this is the first real call.
        EXPECT_EQ(nabla_cuda_gdn_mma_select_with(0, small, device(890, 132, 93311), table, opt_in_ok), 1);
        EXPECT_EQ(opt_in_calls, 1);
        // The limit is now large enough, yet the answer stays 0, because the table already holds
        // the decision for device 0 and code 4.
        EXPECT_EQ(nabla_cuda_gdn_mma_select_with(0, big, device(890, 132, 93312), table, opt_in_ok), 0)
            << "decided once per device";
    }
    {
        // once per device and instance, also for concurrent first callers
        nabla_cuda_gdn_mma_optin table;
        opt_in_calls = 0;
        std::vector<std::thread> threads;
        std::atomic<int> fours{0};
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back(
                [&] { fours += nabla_cuda_gdn_mma_select_with(3, big, device(1200), table, opt_in_ok); });
        }
        for (std::thread & t : threads) {
            t.join();
        }
        // Eight threads that each receive code 4 add up to 32. A caller that saw a half-made
        // decision and got 0 would lower the sum, and a second opt-in would show in the call
        // count.
        EXPECT_EQ(fours, 32);
        EXPECT_EQ(opt_in_calls, 1);
        EXPECT_EQ(nabla_cuda_gdn_mma_select_with(4, big, device(1200), table, opt_in_ok), 4);
        EXPECT_EQ(nabla_cuda_gdn_mma_select_with(3, small, device(1200), table, opt_in_ok), 1);
        // One call for device 3 with code 4, one for device 4 with code 4 and one for device 3
        // with code 1. A table keyed by device alone, or by code alone, would count fewer.
        EXPECT_EQ(opt_in_calls, 3);
    }
    {
        // a refused attribute call: the plain kernel from then on
        nabla_cuda_gdn_mma_optin table;
        opt_in_calls = 0;
        EXPECT_EQ(nabla_cuda_gdn_mma_select_with(0, big, device(890), table, opt_in_refused), 0);
        // This callback would succeed, but it is not asked: the first refusal stands, and the
        // count stays at 1.
        EXPECT_EQ(nabla_cuda_gdn_mma_select_with(0, big, device(890), table, opt_in_ok), 0);
        EXPECT_EQ(opt_in_calls, 1);
    }
    expect_fatal(
        [&] {
            nabla_cuda_gdn_mma_optin table;
            nabla_cuda_gdn_mma_select_with(16, big, device(890), table, opt_in_ok);
        },
        assert_text("device >= 0 && device < NABLA_CUDA_MAX_DEVICES"));
    expect_fatal([&] { nabla_cuda_gdn_mma_select(16, big); },
                 assert_text("device >= 0 && device < NABLA_CUDA_MAX_DEVICES"));
    // no state target: the plain kernel, before any selection
    nabla_cuda_gdn_mma_args no_target = big;
    no_target.state_target = nullptr;
    EXPECT_FALSE(nabla_cuda_gdn_mma_launch(0, no_target, nullptr));
    // Device 16 is out of range and fatal in the selection above, but here the null target returns
    // false first. That order lets a caller without a target pass through without a valid device.
    EXPECT_FALSE(nabla_cuda_gdn_mma_launch(16, no_target, nullptr));
    // no GPU here: device 0 has no compute capability, so the selection declines
    if (!tarn_test::cuda_driver_present()) {
        EXPECT_FALSE(nabla_cuda_gdn_mma_launch(0, big, nullptr));
    }
}

// The record has 32 heads times 3 sequences, which is 96 pairs. Codes 1 and 2 work on 32 of the
// 128 columns per block and need 4 blocks for a pair, 384 in all, while code 4 covers all 128
// columns in one block. A code that names no instance, such as 0 or 3, must give a null kernel.
TEST(CudaGdnMma, GridAndInstances) {
    const nabla_cuda_gdn_mma_args a = mma_args(32, 16, 128, 3);
    EXPECT_EQ(nabla_cuda_gdn_mma_grid(1, a).x, 4u * 96);
    EXPECT_EQ(nabla_cuda_gdn_mma_grid(2, a).x, 4u * 96);
    EXPECT_EQ(nabla_cuda_gdn_mma_grid(4, a).x, 96u);
    EXPECT_EQ(nabla_cuda_gdn_mma_smem(1), 38016u);
    EXPECT_EQ(nabla_cuda_gdn_mma_smem(2), 38016u);
    EXPECT_EQ(nabla_cuda_gdn_mma_smem(4), 93312u);
    std::set<const void *> kernels;
    for (int code : NABLA_CUDA_GDN_MMA_CODES) {
        EXPECT_NE(nabla_cuda_gdn_mma_kernel(code), nullptr) << code;
        kernels.insert(nabla_cuda_gdn_mma_kernel(code));
    }
    EXPECT_EQ(kernels.size(), 3u);
    EXPECT_EQ(nabla_cuda_gdn_mma_kernel(0), nullptr);
    EXPECT_EQ(nabla_cuda_gdn_mma_kernel(3), nullptr);
}

TEST(CudaGdnMma, SplitSwizzleAndRegions) {
    // hi + lo keeps a float within 2^-16 of its magnitude
    std::mt19937 rng(7);
    // Mantissas near [1, 2) with exponents from -60 to 60 keep both the value and its much smaller
    // remainder inside the normal float range, so the relative bound below is not disturbed by
    // subnormals.
    std::uniform_real_distribution<float> mant(1.0f, 2.0f);
    std::uniform_int_distribution<int> expo(-60, 60);
    for (int i = 0; i < 100000; ++i) {
        const float x = std::ldexp(mant(rng), expo(rng)) * (i % 2 ? -1.0f : 1.0f);
        const nabla_cuda_bf16_split s = nabla_cuda_bf16_split_of(x);
        const float back = nabla_cuda_bf16_bits_to_f32(s.hi) + nabla_cuda_bf16_bits_to_f32(s.lo);
        // A bfloat16 has 8 significant bits, so rounding to nearest leaves at most 2^-8 of the
        // value. Rounding that remainder into lo leaves at most 2^-8 of it again, which gives the
        // 2^-16 bound.
        ASSERT_LE(std::fabs(back - x), std::ldexp(std::fabs(x), -16)) << x;
        ASSERT_EQ(s.hi, nabla_fp32_to_bf16(x).bits) << "hi rounds to nearest even as the CPU does";
    }
    EXPECT_EQ(nabla_cuda_bf16_split_of(0.0f).hi, 0);
    EXPECT_EQ(nabla_cuda_bf16_split_of(0.0f).lo, 0);
    // the swizzle permutes each row's 16-byte chunks and keeps elements within their chunk
    for (int len : {16, 32, 128}) {
        for (int row = 0; row < 24; ++row) {
            std::set<int> chunks;
            for (int col = 0; col < len; ++col) {
                const int at = nabla_cuda_gdn_swizzle(row, col, len);
                ASSERT_GE(at, row * len);
                ASSERT_LT(at, (row + 1) * len);
                // A chunk is 16 bytes, that is 8 bfloat16 elements. Keeping the position inside
                // the chunk means that a 16-byte access still reads 8 neighbouring columns in
                // order; only the chunk as a whole moves.
                EXPECT_EQ(at % 8, col % 8);
                chunks.insert(at / 8);
            }
            // Together with the range checks above this proves a permutation: all len / 8 chunks
            // of the row are used and none leaves the row, so no two elements of a tile share a
            // place.
            EXPECT_EQ((int) chunks.size(), len / 8) << len << " " << row;
        }
        // eight consecutive rows put a column's chunk in distinct places (up to the chunk count)
        std::set<int> places;
        for (int row = 0; row < 8; ++row) {
            // The remainder drops the row's start and the division gives the chunk's place in the
            // row. Rows of 16 elements have 2 places, rows of 32 have 4, and rows of 128 have 16,
            // of which eight rows can use 8.
            places.insert(nabla_cuda_gdn_swizzle(row, 0, len) % len / 8);
        }
        EXPECT_EQ((int) places.size(), std::min(8, len / 8));
    }
    // the region table
    for (int C : {32, 128}) {
        int sum = 0;
        for (int r = 0; r < NABLA_CUDA_GDN_REGION_COUNT; ++r) {
            // Each region starts where the previous one ends, so the layout has no gaps and no
            // overlap, and the final sum is the whole shared memory request.
            EXPECT_EQ(nabla_cuda_gdn_region_offset(r, C), sum);
            EXPECT_EQ(nabla_cuda_gdn_region_offset(r, C) % 16, 0) << "16-byte aligned tiles";
            sum += nabla_cuda_gdn_region_bytes(r, C);
        }
        // These totals must match the sizes nabla_cuda_gdn_mma_smem reports. Both fit 576 * C +
        // 19584: 18432 + 19584 is 38016 for 32 columns, and 73728 + 19584 is 93312 for 128.
        EXPECT_EQ(sum, C == 32 ? 38016 : 93312);
        // 16 token rows of C two-byte values take 32 * C bytes, and 128 state rows take 256 * C.
        EXPECT_EQ(nabla_cuda_gdn_region_bytes(NABLA_CUDA_GDN_W_HI, C), 32 * C);
        EXPECT_EQ(nabla_cuda_gdn_region_bytes(NABLA_CUDA_GDN_STATE_LO, C), 256 * C);
    }
}

// ---------------------------------------------------------------------------------------------
// nodes
// ---------------------------------------------------------------------------------------------

struct gdn_shape {
    int64_t S_v = 128, H = 16, H_k = 16, n_tokens = 64, n_seqs = 1, n_seqs_q = 1;
    bool kda = false;
    int64_t K = 1;
};

// Builds the six inputs and the operation's output tensor in one context. The context owns the
// tensors, so the pointers are valid just as long as the node lives.
struct gdn_node {
    tarn_test::ctx_ptr ctx;
    nabla_tensor * q;
    nabla_tensor * k;
    nabla_tensor * v;
    nabla_tensor * g;
    nabla_tensor * beta;
    nabla_tensor * state;
    nabla_tensor * out;

    // With alloc the tensors have real memory and can be computed. Without it only shapes, strides
    // and a made-up output address exist, which is enough for the checks and for comparing pointer
    // arithmetic, but the data must not be touched.
    gdn_node(const gdn_shape & s, bool alloc) : ctx(tarn_test::make_ctx(alloc ? 64 : 4, !alloc)) {
        nabla_context * c = ctx.get();
        q = nabla_new_tensor_4d(c, NABLA_TYPE_F32, s.S_v, s.H_k, s.n_tokens, s.n_seqs_q);
        k = nabla_new_tensor_4d(c, NABLA_TYPE_F32, s.S_v, s.H_k, s.n_tokens, s.n_seqs_q);
        v = nabla_new_tensor_4d(c, NABLA_TYPE_F32, s.S_v, s.H, s.n_tokens, s.n_seqs);
        // A per-channel gate holds S_v values per head and token, a scalar gate one. The record
        // derives its kda flag from this first dimension.
        g = nabla_new_tensor_4d(c, NABLA_TYPE_F32, s.kda ? s.S_v : 1, s.H, s.n_tokens, s.n_seqs);
        beta = nabla_new_tensor_4d(c, NABLA_TYPE_F32, 1, s.H, s.n_tokens, s.n_seqs);
        state = nabla_new_tensor_4d(c, NABLA_TYPE_F32, s.S_v, s.S_v, s.H, s.n_seqs);
        out = nabla_gated_delta_net(c, q, k, v, g, beta, state, s.K);
        if (!alloc) {
            tarn_test::fake_data(out, 0x200000);
        }
    }
};

// Each row spoils one input of a valid node and names the assertion that must fire. Some spoiled
// nodes break later checks too: a q with strided rows also differs in stride from k, yet the row
// check must report first. The support query has to answer false on the same node without
// aborting.
TEST(CudaGdnPlan, ChecksInOrder) {
    const struct {
        const char * name;
        // Replaces or alters a source of the finished node, after the operation's own constructor
        // has accepted the shapes.
        void (*spoil)(gdn_node & n);
        const char * expr;
    } rows[] = {
        {"q and k heads differ",
         [](gdn_node & n) { n.out->src[1] = nabla_new_tensor_4d(n.ctx.get(), NABLA_TYPE_F32, 64, 2, 8, 2); },
         "neq1 == nek1"},
        {"3 value sequences over 2 query sequences",
         [](gdn_node & n) { n.out->src[2] = nabla_new_tensor_4d(n.ctx.get(), NABLA_TYPE_F32, 64, 4, 8, 3); },
         "neq3 > 0 && nev3 >= neq3 && nev3 % neq3 == 0"},
        {"k of other sequences",
         [](gdn_node & n) { n.out->src[1] = nabla_new_tensor_4d(n.ctx.get(), NABLA_TYPE_F32, 64, 4, 8, 1); },
         "nek3 == neq3"},
        {"q rows strided", [](gdn_node & n) { n.q->nb[0] = 8; }, "nabla_is_contiguous_rows(src_q)"},
        {"v rows strided", [](gdn_node & n) { n.out->src[2]->nb[0] = 8; }, "nabla_is_contiguous_rows(src_v)"},
        {"k with other strides",
         [](gdn_node & n) {
             nabla_tensor * wide = nabla_new_tensor_4d(n.ctx.get(), NABLA_TYPE_F32, 128, 4, 8, 2);
             // Each row of the view is still 64 adjacent floats, so the contiguous-row checks
             // pass, but rows are 512 bytes apart where those of q are 256 apart.
             n.out->src[1] = nabla_view_4d(n.ctx.get(), wide, 64, 4, 8, 2, wide->nb[1], wide->nb[2], wide->nb[3], 0);
         },
         "nabla_are_same_stride(src_q, src_k)"},
        {"a gate of 2 per token",
         [](gdn_node & n) { n.out->src[3] = nabla_new_tensor_4d(n.ctx.get(), NABLA_TYPE_F32, 2, 4, 8, 2); },
         "src_g->ne[0] == 1 || kda"},
        {"a non-contiguous gate",
         [](gdn_node & n) {
             nabla_tensor * wide = nabla_new_tensor_4d(n.ctx.get(), NABLA_TYPE_F32, 1, 8, 8, 2);
             // Viewing 4 of 8 heads leaves a gap between tokens: 32 bytes from one to the next
             // where 16 are filled.
             n.out->src[3] = nabla_view_4d(n.ctx.get(), wide, 1, 4, 8, 2, wide->nb[1], wide->nb[2], wide->nb[3], 0);
         },
         "nabla_is_contiguous(src_g)"},
        {"a non-contiguous beta", [](gdn_node & n) { n.out->src[4] = nabla_permute(n.ctx.get(), n.beta, 0, 2, 1, 3); },
         "nabla_is_contiguous(src_beta)"},
        {"a non-contiguous state", [](gdn_node & n) { n.out->src[5] = nabla_transpose(n.ctx.get(), n.state); },
         "nabla_is_contiguous(src_state)"},
    };
    gdn_shape s;
    s.S_v = 64;
    s.H = 4;
    s.H_k = 4;
    s.n_tokens = 8;
    s.n_seqs = 2;
    s.n_seqs_q = 2;
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        // The spoilers change the node in place, so each row needs a new one.
        gdn_node n(s, false);
        r.spoil(n);
        expect_fatal([&] { nabla_cuda_gdn_params_of(n.out, nullptr); }, assert_text(r.expr));
        EXPECT_FALSE(nabla_cuda_gdn_supported(n.out));
    }
    gdn_node ok(s, false);
    EXPECT_TRUE(nabla_cuda_gdn_supported(ok.out));
}

// Strides in the record count floats, not bytes. The sizes are chosen to differ, with 32 heads
// over 16 and 4 sequences over 2, so that a stride built from the wrong count shows up.
TEST(CudaGdnPlan, RecordsAndSnapshotTargets) {
    gdn_shape s;
    s.S_v = 128;
    s.H = 32;
    s.H_k = 16;
    s.n_tokens = 70;
    s.n_seqs = 4;
    s.n_seqs_q = 2;
    {
        gdn_node n(s, false);
        const nabla_cuda_gdn_params p = nabla_cuda_gdn_params_of(n.out, nullptr);
        EXPECT_EQ(p.S_v, 128);
        EXPECT_EQ(p.H_k, 16);
        EXPECT_EQ(p.seq_ratio, 2);
        EXPECT_FALSE(p.kda);
        EXPECT_FALSE(p.keep);
        EXPECT_EQ(p.sq_h, 128);
        EXPECT_EQ(p.sq_t, 128 * 16);
        EXPECT_EQ(p.sq_s, 128 * 16 * 70);
        EXPECT_EQ(p.sv_t, 128 * 32);
        EXPECT_EQ(p.sb_h, 1);
        EXPECT_EQ(p.sb_t, 32);
        EXPECT_EQ(p.sb_s, 32 * 70);
        EXPECT_EQ(p.scale, 1.0f / sqrtf(128.0f));
        // The snapshots follow the token outputs in the same tensor, so slot 0 starts after 4 * 70
        // * 32 * 128 floats.
        EXPECT_EQ(p.state_target, (float *) n.out->data + 4 * 70 * 32 * 128);
        // One slot holds the states of all sequences and heads, 4 * 32 matrices of 128 by 128.
        EXPECT_EQ(p.slot_stride, 4 * 32 * 128 * 128);
        EXPECT_TRUE(p.mma.eligible);
        EXPECT_EQ(p.mma.state_target, p.state_target);
        EXPECT_EQ(p.mma.output, (float *) n.out->data);
        // 32 heads times 4 sequences are 128 pairs, more than half of 132, and 70 tokens pass the
        // minimum of 64.
        EXPECT_EQ(nabla_cuda_gdn_mma_candidate(p.mma, device(890)), 4);
        // into the cache view
        float cache[4];
        // Given a destination, the record takes both pointer and stride from it. A stride of 0
        // does no harm with one snapshot, since slot 0 is the only one. The array is compared by
        // address and not written.
        const nabla_cuda_gdn_state_dst view = {cache, 0};
        const nabla_cuda_gdn_params f = nabla_cuda_gdn_params_of(n.out, &view);
        EXPECT_EQ(f.state_target, cache);
        EXPECT_EQ(f.mma.state_target, cache);
        EXPECT_EQ(f.slot_stride, 0);
    }
    {
        // three snapshots: the plain kernel keeps every slot (the chunked one writes only slot 0)
        gdn_shape k3 = s;
        k3.K = 3;
        gdn_node n(k3, false);
        const nabla_cuda_gdn_params p = nabla_cuda_gdn_params_of(n.out, nullptr);
        EXPECT_TRUE(p.keep);
        EXPECT_EQ(p.K, 3);
        EXPECT_FALSE(p.mma.eligible);
        EXPECT_EQ(nabla_cuda_gdn_mma_candidate(p.mma, device(890)), 0);
        float cache[4];
        const nabla_cuda_gdn_state_dst view = {cache, 4 * 32 * 128 * 128 + 64};
        EXPECT_EQ(nabla_cuda_gdn_params_of(n.out, &view).slot_stride, 4 * 32 * 128 * 128 + 64);
    }
    {
        gdn_shape kda = s;
        kda.kda = true;
        gdn_node n(kda, false);
        const nabla_cuda_gdn_params p = nabla_cuda_gdn_params_of(n.out, nullptr);
        EXPECT_TRUE(p.kda);
        EXPECT_FALSE(p.mma.eligible) << "a gate per channel";
    }
    {
        gdn_shape s64 = s;
        s64.S_v = 64;
        gdn_node n(s64, false);
        EXPECT_FALSE(nabla_cuda_gdn_params_of(n.out, nullptr).mma.eligible) << "head size 64";
    }
}

// A warp serves 4 state rows, so the grid's z extent is S_v / (4 * warps) and a block is as wide
// as the smaller of S_v and 32. For S_v 128 with 2 warps that gives 16 slices.
TEST(CudaGdnPlan, PlainLaunchGeometry) {
    const struct {
        int64_t H, n_seqs, S_v;
        int warps;
        unsigned slices, block_x;
    } rows[] = {
        {16, 9, 128, 4, 8, 32}, {1, 16, 128, 2, 16, 32}, {1, 17, 128, 4, 8, 32}, {1, 9, 128, 2, 16, 32},
        {1, 8, 128, 1, 32, 32}, {1, 4, 128, 1, 32, 32},  {4, 1, 16, 1, 4, 16},   {132, 1, 16, 4, 1, 16},
        {66, 1, 16, 2, 2, 16},  {33, 2, 32, 4, 2, 32},   {2, 1, 64, 1, 16, 32},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(testing::Message() << r.H << " heads, " << r.n_seqs << " sequences, S_v " << r.S_v);
        nabla_cuda_gdn_params p = {};
        p.S_v = r.S_v;
        p.H = r.H;
        p.n_seqs = r.n_seqs;
        const int64_t blocks4 = r.H * r.n_seqs * (r.S_v / 16);
        const int64_t blocks2 = r.H * r.n_seqs * (r.S_v / 8);
        // Takes the most warps per block that still leave at least one block for each of the 132
        // multiprocessors. One head, 17 sequences and S_v 128 give 17 * 8 = 136 blocks at 4 warps,
        // so 4. With 16 sequences there are 128, too few, but 256 at 2 warps, so 2. With 8
        // sequences even 2 warps give just 128, so 1.
        const int want = blocks4 >= 132 ? 4 : blocks2 >= 132 ? 2 : 1;
        ASSERT_EQ(want, r.warps) << "the row follows the rule";
        const nabla_cuda_gdn_plan plan = nabla_cuda_plan_gdn(p, 32, 132);
        EXPECT_EQ(plan.warps, r.warps);
        EXPECT_EQ(plan.grid.x, (unsigned) r.H);
        EXPECT_EQ(plan.grid.y, (unsigned) r.n_seqs);
        EXPECT_EQ(plan.grid.z, r.slices);
        EXPECT_EQ(plan.block.x, r.block_x);
        EXPECT_EQ(plan.block.y, (unsigned) r.warps);
        EXPECT_EQ(plan.block.z, 1u);
    }
    // instances by head size, gate and keep (keep = K > 1)
    std::set<const void *> kernels;
    for (int64_t S_v : {16, 32, 64, 128}) {
        for (bool kda : {false, true}) {
            for (int32_t K : {1, 2, 5}) {
                nabla_cuda_gdn_params p = {};
                p.S_v = S_v;
                p.H = 4;
                p.n_seqs = 1;
                p.kda = kda;
                p.K = K;
                p.keep = K > 1;
                const nabla_cuda_gdn_plan plan = nabla_cuda_plan_gdn(p, 32, 46);
                EXPECT_EQ(plan.instance, nabla_cuda_gdn_instance(S_v, kda, K > 1));
                const nabla_cuda_gdn_plain_instance & inst = nabla_cuda_gdn_plain_at(plan.instance);
                EXPECT_NE(inst.kernel, nullptr);
                EXPECT_NE(inst.launch, nullptr);
                kernels.insert(inst.kernel);
            }
        }
    }
    // K of 2 and K of 5 share an instance, so the loops reach 4 sizes times 2 gates times 2 keep
    // modes, or 16 combinations. Equality with the instance count shows that no two instances
    // resolve to the same kernel and none is left out.
    EXPECT_EQ((int) kernels.size(), NABLA_CUDA_GDN_INSTANCES);
    nabla_cuda_gdn_params p256 = {};
    p256.S_v = 256;
    p256.H = 1;
    p256.n_seqs = 1;
    // A head size without an instance must stop the planner instead of falling back to some other
    // size.
    expect_fatal([&] { nabla_cuda_plan_gdn(p256, 32, 46); }, "fatal error");
}

// ---------------------------------------------------------------------------------------------
// the plain kernel's arithmetic on the host
// ---------------------------------------------------------------------------------------------

// The plain kernel over the node's data: every state row as its L lanes, the row sums formed as the
// butterfly shuffles form them.
template <int S_v, bool kda> void run_plain(const nabla_cuda_gdn_params & p, const nabla_tensor * out) {
    // L lanes share one state row and each holds n of its values: 4 lanes of 4 for S_v 16, 8 lanes
    // of 16 for S_v 128. Lane l owns the columns l, l + L, l + 2 * L and so on.
    constexpr int L = (S_v < 32 ? S_v : 32) / 4;
    constexpr int n = S_v / L;
    const float * q = (const float *) out->src[0]->data;
    const float * k = (const float *) out->src[1]->data;
    const float * v = (const float *) out->src[2]->data;
    const float * g = (const float *) out->src[3]->data;
    const float * beta = (const float *) out->src[4]->data;
    const float * state = (const float *) out->src[5]->data;
    float * output = (float *) out->data;
    // Each pass adds the partner whose index differs in one bit, so after the offsets 4, 2 and 1
    // all 8 lanes hold the same full sum. The pass writes to a second array because both partners
    // must read the values from before it. A plain loop would add in another order and round
    // differently.
    auto butterfly = [](float(&x)[L]) {
        for (int off = L / 2; off > 0; off >>= 1) {
            float y[L];
            for (int i = 0; i < L; ++i) {
                y[i] = x[i] + x[i ^ off];
            }
            std::memcpy(x, y, sizeof(y));
        }
    };
    for (int64_t seq = 0; seq < p.n_seqs; ++seq) {
        for (int64_t h = 0; h < p.H; ++h) {
            // Value heads and sequences find their q and k differently: heads wrap around and
            // sequences are grouped. With 6 heads over 4, heads 4 and 5 use 0 and 1; with a ratio
            // of 2, sequences 2 and 3 both use 1.
            const int64_t h_qk = h % p.H_k, seq_qk = seq / p.seq_ratio;
            // A state row depends on its own values, its own element of v and the shared k, gate
            // and beta, never on another row. That is why one row can run through all tokens by
            // itself.
            for (int64_t r = 0; r < S_v; ++r) {
                float s[L][n];
                const int64_t row0 = nabla_cuda_gdn_state_index(seq, h, p.H, S_v, r, 0);
                for (int l = 0; l < L; ++l) {
                    for (int j = 0; j < n; ++j) {
                        s[l][j] = state[row0 + l + j * L];
                    }
                }
                for (int64_t t = 0; t < p.n_tokens; ++t) {
                    const float * qt = q + h_qk * p.sq_h + seq_qk * p.sq_s + t * p.sq_t;
                    const float * kt = k + h_qk * p.sq_h + seq_qk * p.sq_s + t * p.sq_t;
                    const int64_t bi = h * p.sb_h + seq * p.sb_s + t * p.sb_t;
                    // The index counts gate entries per head and token, so a per-channel gate
                    // multiplies it by S_v to reach its first channel.
                    const float * gt = kda ? g + bi * S_v : g + bi;
                    const float v_t = v[h * p.sv_h + seq * p.sv_s + t * p.sv_t + r];
                    float d[L][n], qq[L][n], kk[L][n], part[L];
                    for (int l = 0; l < L; ++l) {
                        nabla_cuda_gdn_decays<n, kda>(gt, l, L, d[l]);
                        for (int j = 0; j < n; ++j) {
                            qq[l][j] = qt[l + j * L];
                            kk[l][j] = kt[l + j * L];
                        }
                        part[l] = nabla_cuda_gdn_lane_kv<n, kda>(s[l], kk[l], d[l]);
                    }
                    // The sum must be complete before any lane updates, since the delta uses the
                    // product of the whole row with k and not one lane's share.
                    butterfly(part);
                    for (int l = 0; l < L; ++l) {
                        nabla_cuda_gdn_lane_update<n>(s[l], kk[l], d[l],
                                                      nabla_cuda_gdn_delta<kda>(beta[bi], v_t, part[l], d[l][0]));
                    }
                    for (int l = 0; l < L; ++l) {
                        // The output reads the state after this token's update, so a token sees
                        // its own contribution. Moving this above the update would shift the
                        // result by one token.
                        part[l] = nabla_cuda_gdn_lane_dot<n>(s[l], qq[l]);
                    }
                    butterfly(part);
                    // All lanes hold the same sum after the butterfly, so lane 0 can write it.
                    output[nabla_cuda_gdn_out_index(seq, t, p.n_tokens, h, p.H, S_v, r)] = part[0] * p.scale;
                    // Slots count back from the last token. With 6 tokens and K of 3, tokens 5, 4
                    // and 3 go to slots 0, 1 and 2, and earlier ones are not kept. With fewer
                    // tokens than K, the remaining slots are not written.
                    const int32_t slot = (int32_t) (p.n_tokens - 1) - (int32_t) t;
                    if (p.keep && slot >= 0 && slot < p.K) {
                        for (int l = 0; l < L; ++l) {
                            for (int j = 0; j < n; ++j) {
                                p.state_target[slot * p.slot_stride + row0 + l + j * L] = s[l][j];
                            }
                        }
                    }
                }
                // Runs after the token loop, so with no tokens it still copies the incoming state
                // to the target.
                if (!p.keep) {
                    for (int l = 0; l < L; ++l) {
                        for (int j = 0; j < n; ++j) {
                            p.state_target[row0 + l + j * L] = s[l][j];
                        }
                    }
                }
            }
        }
    }
}

template <int S_v> void run_plain_of(const nabla_cuda_gdn_params & p, const nabla_tensor * out) {
    if (p.kda) {
        run_plain<S_v, true>(p, out);
    } else {
        run_plain<S_v, false>(p, out);
    }
}

// Turns the runtime head size into the template argument. The default branch stands for 128, so
// callers must pass one of the four sizes the planner accepts.
void run_plain_any(const nabla_cuda_gdn_params & p, const nabla_tensor * out) {
    switch (p.S_v) {
        case 16: run_plain_of<16>(p, out); break;
        case 32: run_plain_of<32>(p, out); break;
        case 64: run_plain_of<64>(p, out); break;
        default: run_plain_of<128>(p, out); break;
    }
}

void fill_inputs(gdn_node & n, std::mt19937 & rng) {
    tarn_test::fill_uniform(n.q, rng, -0.5f, 0.5f);
    tarn_test::fill_uniform(n.k, rng, -0.5f, 0.5f);
    tarn_test::fill_uniform(n.v, rng, -1.0f, 1.0f);
    // Negative gates decay the state, by factors from about 0.74 for -0.3 to 0.99 for -0.01, so
    // values stay bounded over the tokens.
    tarn_test::fill_uniform(n.g, rng, -0.3f, -0.01f);
    tarn_test::fill_uniform(n.beta, rng, 0.1f, 0.9f);
    tarn_test::fill_uniform(n.state, rng, -0.2f, 0.2f);
}

TEST(CudaGdnRun, PlainKernelAsTheCpu) {
    const struct {
        const char * name;
        int64_t S_v, H, H_k, n_tokens, n_seqs, n_seqs_q;
        bool kda;
        int64_t K;
    } rows[] = {
        {"16, scalar gate", 16, 3, 1, 5, 2, 1, false, 1},
        {"32, per-channel gate", 32, 2, 2, 4, 1, 1, true, 1},
        {"64, 4 heads over 2, 3 snapshots", 64, 4, 2, 6, 2, 2, false, 3},
        {"128, per-channel gate, 2 snapshots", 128, 2, 1, 3, 2, 1, true, 2},
        {"128, 6 heads over 4 (not a multiple)", 128, 6, 4, 3, 1, 1, false, 1},
        {"more snapshots than tokens", 32, 2, 2, 2, 1, 1, false, 4},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        gdn_shape s;
        s.S_v = r.S_v;
        s.H = r.H;
        s.H_k = r.H_k;
        s.n_tokens = r.n_tokens;
        s.n_seqs = r.n_seqs;
        s.n_seqs_q = r.n_seqs_q;
        s.kda = r.kda;
        s.K = r.K;
        gdn_node n(s, true);
        std::mt19937 rng(11);
        fill_inputs(n, rng);
        const int64_t total = nabla_nelements(n.out);
        float * data = (float *) n.out->data;
        // The filler value makes a float that was not written visible, both in the comparison and
        // in the check of the unused slots.
        std::fill(data, data + total, 12345.0f);
        tarn_test::cpu_compute(n.ctx.get(), n.out);
        const std::vector<float> cpu_result(data, data + total);
        // the host run writes into the same destination
        std::fill(data, data + total, 12345.0f);
        run_plain_any(nabla_cuda_gdn_params_of(n.out, nullptr), n.out);
        const std::vector<float> got(data, data + total);
        const int64_t outputs = r.n_seqs * r.n_tokens * r.H * r.S_v;
        const int64_t slot = r.n_seqs * r.H * r.S_v * r.S_v;
        // Only snapshots that have a token are compared. In the last row, 2 tokens with K of 4
        // give 128 outputs and two slots of 2048 floats, so 4224 of 8320 floats are compared and
        // the rest must still hold the filler.
        const int64_t written = outputs + slot * std::min<int64_t>(r.K, r.n_tokens);
        tarn_test::expect_close(NABLA_TYPE_F32, cpu_result.data(), got.data(), written, 2e-5f);
        // slots after the last token's are left as they were
        for (int64_t i = written; i < total; ++i) {
            ASSERT_EQ(got[i], 12345.0f) << i;
        }
    }
}

TEST(CudaGdnRun, SnapshotsIntoTheCacheView) {
    gdn_shape s;
    s.S_v = 32;
    s.H = 2;
    s.H_k = 2;
    s.n_tokens = 4;
    s.n_seqs = 2;
    s.K = 2;
    gdn_node n(s, true);
    std::mt19937 rng(5);
    fill_inputs(n, rng);
    tarn_test::cpu_compute(n.ctx.get(), n.out);
    const int64_t outputs = 2 * 4 * 2 * 32, slot = 2 * 2 * 32 * 32;
    // A copy, because run_plain_any below writes its token outputs into the node again, while its
    // snapshots go to the cache.
    std::vector<float> want((float *) n.out->data, (float *) n.out->data + nabla_nelements(n.out));
    // a cache view whose slots are further apart than the node's
    const int64_t stride = slot + 100;
    std::vector<float> cache(2 * stride, -1.0f);
    const nabla_cuda_gdn_state_dst view = {cache.data(), stride};
    const nabla_cuda_gdn_params p = nabla_cuda_gdn_params_of(n.out, &view);
    run_plain_any(p, n.out);
    for (int j = 0; j < 2; ++j) {
        tarn_test::expect_close(NABLA_TYPE_F32, want.data() + outputs + j * slot, cache.data() + j * stride, slot,
                                2e-5f);
        // The 100 floats between slots belong to the cache's owner. A writer that used the node's
        // slot size as stride would put slot 1 partly in this gap.
        for (int64_t i = slot; i < stride; ++i) {
            ASSERT_EQ(cache[j * stride + i], -1.0f);
        }
    }
}

// The chunked tensor-core algorithm in single precision on the host, from the record the entry
// fills: 16-token chunks, every product of bfloat16 hi/lo parts as lo*hi + hi*lo + hi*hi, the
// inverse (I + A)^-1 by the kernel's substitution. It must follow the token-by-token recurrence of
// the CPU backend, also with a last chunk of fewer than 16 tokens.
void run_chunked(const nabla_cuda_gdn_mma_args & a) {
    constexpr int D = 128, L = 16;
    auto split = [](float x, float & hi, float & lo) {
        const nabla_cuda_bf16_split s = nabla_cuda_bf16_split_of(x);
        hi = nabla_cuda_bf16_bits_to_f32(s.hi);
        lo = nabla_cuda_bf16_bits_to_f32(s.lo);
    };
    // The product of the two low parts is left out, and the small terms are added before the large
    // one so that less of them is lost to rounding.
    auto prod = [&](float x, float y) {
        float xh, xl, yh, yl;
        split(x, xh, xl);
        split(y, yh, yl);
        return xl * yh + xh * yl + xh * yh;
    };
    for (int64_t seq = 0; seq < a.n_seqs; ++seq) {
        for (int64_t h = 0; h < a.H; ++h) {
            // The token loop works on a private copy of one head's state, so the input state is
            // not changed and the target is written once at the end.
            const float * qb = a.q + (h % a.H_k) * a.sq_h + (seq / a.seq_ratio) * a.sq_s;
            const float * kb = a.k + (h % a.H_k) * a.sq_h + (seq / a.seq_ratio) * a.sq_s;
            std::vector<float> S(a.state + (seq * a.H + h) * D * D, a.state + (seq * a.H + h + 1) * D * D);
            for (int64_t t0 = 0; t0 < a.n_tokens; t0 += L) {
                const int n = (int) std::min<int64_t>(L, a.n_tokens - t0);
                float q[L][D] = {}, k[L][D] = {}, G[L], beta[L], A[L][L], P[L][L], T[L][L];
                // These are static to keep them off the stack and are fully rewritten for each
                // chunk, so nothing carries over. It also means that the function must not run on
                // two threads at once.
                static float O[L][D], W[L][D], U[L][D];
                float acc = 0.0f;
                for (int i = 0; i < L; ++i) {
                    const bool in = i < n;
                    for (int c = 0; c < D && in; ++c) {
                        q[i][c] = qb[(t0 + i) * a.sq_t + c] * a.scale;
                        k[i][c] = kb[(t0 + i) * a.sq_t + c];
                    }
                    const int64_t bi = h * a.sb_h + seq * a.sb_s + (t0 + i) * a.sb_t;
                    // G is the running gate sum within the chunk, so exp(G[i] - G[j]) is the decay
                    // from token j to token i. Rows past the last token repeat the sum and have
                    // zero q, k and beta, so they add nothing to the result.
                    acc += in ? a.g[bi] : 0.0f;
                    G[i] = acc;
                    beta[i] = in ? a.beta[bi] : 0.0f;
                }
                auto dot = [&](const float * x, const float * y) {
                    float d = 0.0f;
                    for (int c = 0; c < D; ++c) {
                        d += prod(x[c], y[c]);
                    }
                    return d;
                };
                for (int i = 0; i < L; ++i) {
                    for (int j = 0; j < L; ++j) {
                        const float decay = nabla_cuda_exp_fast(G[i] - G[j]);
                        // Strictly lower: token i is corrected by the updates of earlier tokens in
                        // the chunk, and those updates U satisfy (I + A) U = W. P below includes
                        // the diagonal, because an output also sees its own token's update.
                        A[i][j] = j < i && i < n ? beta[i] * decay * dot(k[i], k[j]) : 0.0f;
                        P[i][j] = j <= i && i < n ? decay * dot(q[i], k[j]) : 0.0f;
                    }
                    for (int j = 0; j < D; ++j) {
                        const float eg = nabla_cuda_exp_fast(G[i]);
                        O[i][j] = eg * dot(q[i], &S[j * D]);
                        const float v = i < n ? a.v[h * a.sv_h + seq * a.sv_s + (t0 + i) * a.sv_t + j] : 0.0f;
                        // The delta as if no other token of the chunk had changed the state: beta
                        // times v minus the prediction from the chunk's starting state, decayed up
                        // to token i.
                        W[i][j] = i < n ? beta[i] * (v - eg * dot(k[i], &S[j * D])) : 0.0f;
                    }
                }
                for (int i = 0; i < L; ++i) {
                    float t[L];
                    for (int j = 0; j < L; ++j) {
                        t[j] = j == i ? 1.0f : (j < i ? -A[i][j] : 0.0f);
                    }
                    // Solves for row i of the inverse from the right. m has to fall, because t[m]
                    // must be final before it is used. For i = 2, t[1] is -A[2][1], and the single
                    // step m = 1 turns t[0] into -A[2][0] + A[1][0] * A[2][1].
                    for (int m = i - 1; m >= 1; --m) {
                        for (int j = 0; j < m; ++j) {
                            t[j] = fmaf(-A[m][j], t[m], t[j]);
                        }
                    }
                    std::memcpy(T[i], t, sizeof(t));
                }
                for (int i = 0; i < L; ++i) {
                    for (int j = 0; j < D; ++j) {
                        float u = 0.0f;
                        for (int m = 0; m < L; ++m) {
                            u += prod(T[i][m], W[m][j]);
                        }
                        float hi, lo;
                        split(u, hi, lo);
                        // Later steps see U with the precision that a stored hi and lo pair keeps,
                        // not the full float.
                        U[i][j] = hi + lo;
                    }
                }
                // Stops at the real tokens, 6 in the last chunk of 38, so no output is written
                // past the sequence.
                for (int i = 0; i < n; ++i) {
                    for (int j = 0; j < D; ++j) {
                        float o = O[i][j];
                        for (int m = 0; m < L; ++m) {
                            o += prod(P[i][m], U[m][j]);
                        }
                        a.output[((seq * a.n_tokens + t0 + i) * a.H + h) * D + j] = o;
                    }
                }
                // The state update comes last, since O and W above read the state from the chunk's
                // start. The old state decays by the whole chunk, and the update of token i by the
                // gates that follow it.
                const float decay = nabla_cuda_exp_fast(G[n - 1]);
                for (int j = 0; j < D; ++j) {
                    for (int c = 0; c < D; ++c) {
                        float s = S[j * D + c] * decay;
                        for (int i = 0; i < L; ++i) {
                            s += prod(k[i][c], U[i][j] * nabla_cuda_exp_fast(G[n - 1] - G[i]));
                        }
                        S[j * D + c] = s;
                    }
                }
            }
            std::copy(S.begin(), S.end(), a.state_target + (seq * a.H + h) * D * D);
        }
    }
}

// Checks that working in chunks changes the order of the work and not the result, over outputs and
// final state together. The tolerance is wider than the 2e-5 of the plain run, since a split value
// alone may be off by 2^-16, about 1.5e-5.
TEST(CudaGdnRun, ChunkedAlgorithmFollowsTheRecurrence) {
    gdn_shape s;
    s.S_v = 128;
    s.H = 2;
    s.H_k = 1;
    s.n_tokens = 38;   // chunks of 16, 16 and 6
    s.n_seqs = 2;
    s.n_seqs_q = 1;
    gdn_node n(s, true);
    std::mt19937 rng(23);
    fill_inputs(n, rng);
    tarn_test::cpu_compute(n.ctx.get(), n.out);
    const int64_t total = nabla_nelements(n.out);
    float * data = (float *) n.out->data;
    const std::vector<float> want(data, data + total);
    // Clears the CPU result, so a float that the chunked run fails to write cannot pass as
    // correct.
    std::fill(data, data + total, 0.0f);
    const nabla_cuda_gdn_params p = nabla_cuda_gdn_params_of(n.out, nullptr);
    // Eligibility covers the node's shape, not its length. A run of 38 tokens is below the 64 the
    // selection asks for, yet its record is still filled and can be used here.
    ASSERT_TRUE(p.mma.eligible);
    run_chunked(p.mma);
    tarn_test::expect_close(NABLA_TYPE_F32, want.data(), data, total, 1e-4f);
}

// With no tokens the kernels without snapshots copy the state into slot 0; those that keep
// snapshots write nothing.
TEST(CudaGdnRun, ZeroTokens) {
    for (int64_t K : {1, 2}) {
        SCOPED_TRACE(K);
        gdn_shape s;
        s.S_v = 16;
        s.H = 2;
        s.H_k = 2;
        s.n_tokens = 0;
        s.K = K;
        gdn_node n(s, true);
        std::mt19937 rng(3);
        tarn_test::fill_uniform(n.state, rng);
        for (int64_t i = 0; i < nabla_nelements(n.out); ++i) {
            ((float *) n.out->data)[i] = 7.0f;
        }
        run_plain_any(nabla_cuda_gdn_params_of(n.out, nullptr), n.out);
        // With no tokens there are no outputs, so slot 0 starts at the first float of the tensor.
        const float * slot0 = (const float *) n.out->data;
        for (int64_t i = 0; i < nabla_nelements(n.state); ++i) {
            ASSERT_EQ(slot0[i], K == 1 ? ((const float *) n.state->data)[i] : 7.0f) << i;
        }
    }
}

}   // namespace
