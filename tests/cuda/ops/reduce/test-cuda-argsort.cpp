// ARGSORT, ARGMAX and COUNT_EQUAL without a GPU: the sort's path, padding, block, shared memory
// and passes on nodes built with the tensor library, the library facility by row count and a
// faked capture status, the in-block network run on the host against the CPU's argsort, and the
// equality count's limits and geometry.
#include "cuda-test-support.h"
#include "ops/reduce/cuda-argsort-plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

using tarn_test::cpu_compute;
using tarn_test::ctx_ptr;
using tarn_test::make_ctx;

// Feeds small nodes or plain numbers to the planning functions and compares the results with
// values worked out by hand. A test that needs tensors builds its own context; this shared-memory
// limit of 49152 bytes is common to the sort's planner tests. Refusals are provoked inside
// run_expect_abort, which returns whether the call aborted and the text it printed. The network
// test also sorts data: host_bitonic applies the visit function to each position of each step, and
// cpu_compute supplies the reference.
const size_t smpb = 48 * 1024;

// The pad is the row length rounded up to a power of two, the block is the pad capped at 1024, and
// shared memory takes 4 bytes per padded slot: 33 columns give 64, 64 and 256. The in-block sort
// needs a pad of at most 1024 and enough shared memory; each false row breaks just one of these.
TEST(CudaArgsortPlan, InBlockOrLibrary) {
    ctx_ptr ctx = make_ctx(1, true);
    nabla_context * c = ctx.get();
    const struct {
        int64_t ncols, nrows;
        size_t smpb;
        bool bitonic;
        int pad;
        unsigned block;
        size_t shared;
    } rows[] = {
        {1, 3, smpb, true, 1, 1, 4},
        {1000, 2, smpb, true, 1024, 1024, 4096},
        {1024, 2, smpb, true, 1024, 1024, 4096},
        {1025, 2, smpb, false, 2048, 1024, 8192},   // the library even when shared memory would do
        {1000, 2, 2048, false, 1024, 1024, 4096},   // not enough shared memory
        {33, 5, smpb, true, 64, 64, 256},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.ncols);
        nabla_tensor * x = nabla_new_tensor_2d(c, NABLA_TYPE_F32, r.ncols, r.nrows);
        const nabla_cuda_argsort_plan p = nabla_cuda_plan_argsort(nabla_argsort(c, x, NABLA_SORT_ORDER_ASC), r.smpb);
        EXPECT_EQ(p.bitonic, r.bitonic);
        EXPECT_EQ(p.ncols_pad, r.pad);
        EXPECT_EQ(p.block, r.block);
        EXPECT_EQ(p.shared_mem, r.shared);
        EXPECT_EQ(p.nrows, r.nrows);
    }
}

TEST(CudaArgsortPlan, LibraryPassesOf64MiB) {
    ctx_ptr ctx = make_ctx(1, true);
    nabla_context * c = ctx.get();
    // 20 rows of 4 MiB: two passes of 16 and 4 rows
    nabla_tensor * x = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 1048576, 20);
    const nabla_cuda_argsort_plan p = nabla_cuda_plan_argsort(nabla_argsort(c, x, NABLA_SORT_ORDER_DESC), smpb);
    EXPECT_FALSE(p.bitonic);
    EXPECT_EQ(p.rows_per_iter, 16);
    std::vector<int> passes;
    for (int64_t done = 0; done < p.nrows; done += p.rows_per_iter) {
        passes.push_back((int) std::min<int64_t>(p.rows_per_iter, p.nrows - done));
    }
    EXPECT_EQ(passes, (std::vector<int>{16, 4}));
    // The quotient of 64 MiB and the row size is held between 1 and the row count: 16 becomes 3
    // here, and 0 becomes 1 below, without which a loop stepping by it would not advance.
    EXPECT_EQ(argsort_max_iter_nrows(4u << 20, 3), 3);
    EXPECT_EQ(argsort_max_iter_nrows(100u << 20, 20), 1);   // a row above 64 MiB: one row a pass
    EXPECT_EQ(argsort_max_iter_nrows(4096, 1000000), 16384);
}

// The in-block sort launches rows in chunks that keep row * ncols below 2^31.
TEST(CudaArgsortPlan, InBlockRowChunks) {
    // 2097152 rows of 1024 would reach exactly 2^31, so the limit is one row less. A smaller row
    // count comes back unchanged, as 7 does, and a single column leaves the full int range.
    EXPECT_EQ(nabla_cuda_argsort_bitonic_rows(1024, 5000000), 2097151);
    EXPECT_LT((int64_t) nabla_cuda_argsort_bitonic_rows(1024, 5000000) * 1024, (int64_t) 1 << 31);
    EXPECT_EQ(nabla_cuda_argsort_bitonic_rows(1000, 7), 7);
    EXPECT_EQ(nabla_cuda_argsort_bitonic_rows(1, INT32_MAX), INT32_MAX);
}

// One row takes the radix sort in both capture states listed. With several rows the plain
// segmented sort is chosen only for a stream that is not capturing; an invalidated capture counts
// as capturing.
TEST(CudaArgsortPlan, FacilityByRowsAndCapture) {
    using f = nabla_cuda_sort_facility;
    const struct {
        int nrows;
        cudaStreamCaptureStatus capture;
        f expect;
    } rows[] = {
        {1, cudaStreamCaptureStatusNone, f::radix},
        {1, cudaStreamCaptureStatusActive, f::radix},
        {2, cudaStreamCaptureStatusNone, f::segmented},
        {7, cudaStreamCaptureStatusActive, f::segmented_radix},
        {7, cudaStreamCaptureStatusInvalidated, f::segmented_radix},
    };
    for (const auto & r : rows) {
        EXPECT_EQ(nabla_cuda_argsort_facility(r.nrows, r.capture), r.expect) << r.nrows << " " << (int) r.capture;
    }
}

TEST(CudaArgsortPlan, RefusedNodes) {
    ctx_ptr ctx = make_ctx(1, true);
    nabla_context * c = ctx.get();
    nabla_tensor * h = nabla_new_tensor_2d(c, NABLA_TYPE_F16, 8, 2);
    nabla_tensor * node = tarn_test::dup_node(c, NABLA_OP_ARGSORT, h);
    const auto res = tarn_test::run_expect_abort([&] { (void) nabla_cuda_plan_argsort(node, smpb); });
    EXPECT_TRUE(res.aborted);
    EXPECT_TRUE(tarn_test::is_fatal_report(res.err, "NABLA_ASSERT(src0->type == NABLA_TYPE_F32) failed")) << res.err;
}

// Every step of the network run position by position (a barrier ends each step, so a sequential
// visit is what the block computes), against the CPU's argsort.
std::vector<int32_t> host_bitonic(const std::vector<float> & x, int ncols, int nrows, bool desc) {
    const int pad = nabla_cuda_argsort_pad(ncols);
    std::vector<int32_t> dst((size_t) ncols * nrows, -1);
    std::vector<int> row(pad);
    for (int r = 0; r < nrows; ++r) {
        const float * xr = x.data() + (size_t) r * ncols;
        // The row starts as the identity over all padded slots, so with 1000 columns the indices
        // 1000 to 1023 take part although the row has no values for them. The visit needs ncols to
        // tell them apart.
        for (int c = 0; c < pad; ++c) {
            row[c] = c;
        }
        // k is the length of the sequences being merged and j the distance between compared slots.
        // A pad of 4 runs (k, j) = (2, 1), (4, 2), (4, 1), in that order because each merge builds
        // on the runs left by the one before. A pad of 1 runs no step.
        for (int k = 2; k <= pad; k *= 2) {
            for (int j = k / 2; j > 0; j /= 2) {
                for (int c = 0; c < pad; ++c) {
                    nabla_cuda_bitonic_visit(row.data(), c, j, k, xr, ncols, desc);
                }
            }
        }
        // Just the first ncols slots are kept, so padding indices have to end up behind the real
        // ones in both orders; otherwise dst would receive an index outside the row.
        for (int c = 0; c < ncols; ++c) {
            dst[(size_t) r * ncols + c] = row[c];
        }
    }
    return dst;
}

TEST(CudaArgsortRun, InBlockNetworkAsTheCpu) {
    std::mt19937 rng(11);
    // With 41 possible values, 1000 columns must contain ties. The later scaling by 0.25 is exact
    // in a float, so equal draws stay equal under ==.
    std::uniform_int_distribution<int> small(-20, 20);   // many ties
    const struct { int ncols, nrows; } shapes[] = {{1, 3}, {1000, 2}, {37, 4}, {1024, 1}, {2, 5}};
    for (const auto & s : shapes) {
        for (nabla_sort_order order : {NABLA_SORT_ORDER_ASC, NABLA_SORT_ORDER_DESC}) {
            SCOPED_TRACE(std::to_string(s.ncols) + (order == NABLA_SORT_ORDER_ASC ? " asc" : " desc"));
            ctx_ptr ctx = make_ctx(8);
            nabla_tensor * x = nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_F32, s.ncols, s.nrows);
            std::vector<float> v((size_t) s.ncols * s.nrows);
            for (float & f : v) {
                f = (float) small(rng) * 0.25f;
            }
            std::copy(v.begin(), v.end(), (float *) x->data);
            nabla_tensor * node = nabla_argsort(ctx.get(), x, order);
            cpu_compute(ctx.get(), node);
            const std::vector<int32_t> got = host_bitonic(v, s.ncols, s.nrows, order == NABLA_SORT_ORDER_DESC);
            // the values each order selects match the CPU's; equal values keep ascending indices
            for (int r = 0; r < s.nrows; ++r) {
                for (int c = 0; c < s.ncols; ++c) {
                    const size_t i = (size_t) r * s.ncols + c;
                    // Both sorts store column indices within the row, hence the added r * ncols.
                    // Values are compared instead of indices because two correct sorts may order
                    // ties differently.
                    const int32_t ref = ((const int32_t *) node->data)[i];
                    EXPECT_EQ(v[(size_t) r * s.ncols + got[i]], v[(size_t) r * s.ncols + ref]) << r << " " << c;
                    if (c > 0 && v[(size_t) r * s.ncols + got[i]] == v[(size_t) r * s.ncols + got[i - 1]]) {
                        EXPECT_LT(got[i - 1], got[i]);
                    }
                }
            }
        }
    }
    // a row of equal values sorts to 0, 1, 2, ... in both orders
    const std::vector<float> same(100, 1.5f);
    for (bool desc : {false, true}) {
        const std::vector<int32_t> got = host_bitonic(same, 100, 1, desc);
        for (int c = 0; c < 100; ++c) {
            EXPECT_EQ(got[c], c);
        }
    }
}

TEST(CudaCountEqualPlan, LimitAndGeometry) {
    ctx_ptr ctx = make_ctx(1, true);
    nabla_context * c = ctx.get();
    auto node_of = [&](int64_t ne) {
        nabla_tensor * a = nabla_new_tensor_1d(c, NABLA_TYPE_I32, ne);
        nabla_tensor * b = nabla_new_tensor_1d(c, NABLA_TYPE_I32, ne);
        nabla_tensor * dst = tarn_test::dup_node(c, NABLA_OP_COUNT_EQUAL, a, b);
        dst->type = NABLA_TYPE_I64;
        dst->ne[0] = 1;
        dst->nb[0] = 8;
        dst->nb[1] = dst->nb[2] = dst->nb[3] = 8;
        return dst;
    };
    const nabla_cuda_count_equal_plan runs = nabla_cuda_plan_count_equal(node_of(((int64_t) 1 << 30) - 1), 10);
    EXPECT_EQ(runs.ne, ((int64_t) 1 << 30) - 1);
    // Four blocks for each of 10 multiprocessors. A block takes ceil((2^30 - 1) / 40) = 26843546
    // elements, rounded up to 26843648 to be a multiple of 128, so the 40 blocks together cover
    // slightly more than ne.
    EXPECT_EQ(runs.grid, 40u);
    EXPECT_EQ(runs.dne % 128, 0);
    EXPECT_GE(runs.dne * runs.grid, runs.ne);
    nabla_tensor * too_many = node_of((int64_t) 1 << 30);
    const auto res = tarn_test::run_expect_abort([&] { (void) nabla_cuda_plan_count_equal(too_many, 10); });
    EXPECT_TRUE(res.aborted);
    EXPECT_TRUE(tarn_test::is_fatal_report(
        res.err, "NABLA_ASSERT(ne < (1 << 30) && \"atomicAdd implementation only supports int\") failed"))
        << res.err;
    const nabla_cuda_count_equal_plan small = nabla_cuda_plan_count_equal(node_of(1000), 10);
    EXPECT_EQ(small.grid, 8u);   // ceil(1000 / 128), below 4 blocks per multiprocessor
    EXPECT_EQ(small.dne, 128);   // ceil(1000 / 40) rounded up to 128
    // only i32 is counted
    nabla_tensor * f = node_of(16);
    // The sources are replaced after the node is built, which leaves the element count and the
    // result as in the accepted cases, so the element type alone causes the abort.
    f->src[0] = nabla_new_tensor_1d(c, NABLA_TYPE_F32, 16);
    f->src[1] = nabla_new_tensor_1d(c, NABLA_TYPE_F32, 16);
    const auto res_f = tarn_test::run_expect_abort([&] { (void) nabla_cuda_plan_count_equal(f, 10); });
    EXPECT_TRUE(tarn_test::is_fatal_report(res_f.err, "NABLA_ASSERT(false) failed")) << res_f.err;
}

// The row length is rounded up to a multiple of 32 and capped at 1024, so 65 gives 96 and not the
// 128 that a power-of-two pad would give.
TEST(CudaArgmaxPlan, BlockSize) {
    EXPECT_EQ(nabla_cuda_argmax_block(1), 32u);
    EXPECT_EQ(nabla_cuda_argmax_block(64), 64u);
    EXPECT_EQ(nabla_cuda_argmax_block(65), 96u);
    EXPECT_EQ(nabla_cuda_argmax_block(5000), 1024u);
}

}   // namespace
