// TOP_K without a GPU: the path, chunk of rows and radix geometry on a fake device entry for nodes
// built with the tensor library; the radix key's order of special values; and the radix
// selection run on the host (four host-counted histograms, the select pass's digit walk, the
// gather's placement of ties) against std::nth_element and the CPU backend's TOP_K.
#include "cuda-test-support.h"
#include "op-harness.h"
#include "ops/reduce/cuda-topk-plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <vector>

namespace {

using tarn_test::assert_text;
using tarn_test::ctx_ptr;
using tarn_test::make_ctx;
using path = nabla_cuda_top_k_path;

const size_t smpb = 48 * 1024;

nabla_cuda_top_k_plan plan_of(nabla_context * c, int64_t ncols, int64_t nrows, int k, int nsm, size_t sm = smpb) {
    nabla_tensor * x = nabla_new_tensor_2d(c, NABLA_TYPE_F32, ncols, nrows);
    return nabla_cuda_plan_top_k(nabla_top_k(c, x, k), nsm, sm);
}

TEST(CudaTopKPlan, PathByShape) {
    ctx_ptr ctx = make_ctx(1, true);
    const struct {
        const char * name;
        int64_t ncols, nrows;
        int nsm;
        size_t smpb;
        path expect;
    } rows[] = {
        {"300 x 10000: short rows", 300, 10000, 80, smpb, path::shared_sort},
        {"800 x 20 on 80: few rows", 800, 20, 80, smpb, path::shared_sort},
        {"800 x 200 on 80", 800, 200, 80, smpb, path::radix},
        {"800 x 1: one row is no few-rows case", 800, 1, 80, smpb, path::device_sort},
        {"3000 x 1", 3000, 1, 80, smpb, path::device_sort},
        {"4096 x 1", 4096, 1, 80, smpb, path::device_sort},
        {"5000 x 1", 5000, 1, 80, smpb, path::radix},
        {"512 x 1 with 1 KiB of shared memory: the padded row does not fit", 512, 1, 80, 1024, path::device_sort},
        {"512 x 4 with 1 KiB of shared memory", 512, 4, 80, 1024, path::radix},
        {"256 x 4 with 1 KiB of shared memory", 256, 4, 80, 1024, path::shared_sort},
    };
    for (const auto & r : rows) {
        EXPECT_EQ(plan_of(ctx.get(), r.ncols, r.nrows, 1, r.nsm, r.smpb).path, r.expect) << r.name;
    }
}

TEST(CudaTopKPlan, RadixBlocksAndChunks) {
    ctx_ptr ctx = make_ctx(1, true);
    const nabla_cuda_top_k_plan a = plan_of(ctx.get(), 5000, 1, 10, 80);
    EXPECT_EQ(a.blocks_per_row, 5);
    EXPECT_EQ(a.chunk, 1024);

    const nabla_cuda_top_k_plan p = plan_of(ctx.get(), 100000, 2, 10, 80);
    ASSERT_EQ(p.path, path::radix);
    EXPECT_EQ(p.blocks_per_row, 64);
    EXPECT_EQ(p.chunk, 1792);
    int64_t covered = 0;
    for (int part = 0; part < p.blocks_per_row; ++part) {
        const nabla_cuda_col_range r = nabla_cuda_top_k_radix_block_cols(p, part);
        const int64_t n = r.end - r.begin;
        if (part <= 54) {
            EXPECT_EQ(n, 1792) << part;
            EXPECT_EQ(r.begin, covered) << part;
        } else if (part == 55) {
            EXPECT_EQ(n, 1440);
        } else {
            EXPECT_EQ(n, 0) << part;
        }
        covered += n;
    }
    EXPECT_EQ(covered, 100000);
}

TEST(CudaTopKPlan, RowChunksUnder64MiB) {
    ctx_ptr ctx = make_ctx(1, true);
    // sorting paths: 4 bytes a column; 300 columns a row
    EXPECT_EQ(plan_of(ctx.get(), 300, 100000, 1, 80).iter_nrows, 55924);
    EXPECT_EQ(plan_of(ctx.get(), 300, 10000, 1, 80).iter_nrows, 10000);
    // radix: 1024 bytes a block and row; 64 blocks a row
    const nabla_cuda_top_k_plan p = plan_of(ctx.get(), 100000, 2000, 1, 80);
    EXPECT_EQ(p.iter_nrows, 1024);
    EXPECT_LE((uint64_t) p.iter_nrows * p.blocks_per_row * 1024, 64ull << 20);
    EXPECT_EQ(plan_of(ctx.get(), 5000, 3, 1, 80).iter_nrows, 3);
}

TEST(CudaTopKPlan, FatalChecksAndNoIndices) {
    ctx_ptr ctx = make_ctx(1, true);
    nabla_context * c = ctx.get();
    nabla_tensor * f16 = nabla_top_k(c, nabla_new_tensor_2d(c, NABLA_TYPE_F16, 64, 4), 3);
    nabla_tensor * t = nabla_top_k(c, nabla_transpose(c, nabla_new_tensor_2d(c, NABLA_TYPE_F32, 64, 64)), 3);
    tarn_test::expect_fatal([&] { nabla_cuda_plan_top_k(f16, 80, smpb); }, assert_text("src0->type == NABLA_TYPE_F32"));
    tarn_test::expect_fatal([&] { nabla_cuda_plan_top_k(t, 80, smpb); }, assert_text("nabla_is_contiguous(src0)"));
    // k 0: the entry returns before any launch or copy
    EXPECT_EQ(plan_of(c, 64, 4, 0, 80).k, 0);
}

TEST(CudaTopKRadix, KeyOrdersLikeTheFloat) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan_pos = tarn_test::bits_f32(0x7fc00000u);
    const float nan_neg = tarn_test::bits_f32(0xffc00000u);
    // ascending
    const float order[] = {nan_neg, -inf, -3.4e38f, -1.0f, -1e-40f, 0.0f, 1e-40f, 1.0f, 3.4e38f, inf, nan_pos};
    for (size_t i = 1; i < sizeof(order) / sizeof(order[0]); ++i) {
        EXPECT_LT(nabla_cuda_radix_key(order[i - 1]), nabla_cuda_radix_key(order[i])) << i;
    }
    // equal values, ties by index as the CPU's
    EXPECT_EQ(nabla_cuda_radix_key(-0.0f), nabla_cuda_radix_key(0.0f));
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1e6f, 1e6f);
    for (int i = 0; i < 10000; ++i) {
        const float a = u(rng), b = u(rng);
        EXPECT_EQ(a < b, nabla_cuda_radix_key(a) < nabla_cuda_radix_key(b));
    }
}

// The radix selection of one row as the kernels do it: the threshold key and how many of its
// ties belong to the result, then the indices in the gather's placement.
std::vector<int> radix_top_k_host(const std::vector<float> & row, int k, uint32_t * threshold_out = nullptr) {
    top_k_radix_state s = {};
    s.remaining = k;
    for (int shift = 24; shift >= 0; shift -= 8) {
        uint32_t hist[256] = {};
        for (float v : row) {
            const uint32_t key = nabla_cuda_radix_key(v);
            if ((key & s.mask) == s.prefix) {
                ++hist[(key >> shift) & 0xFF];
            }
        }
        nabla_cuda_radix_state_step(s, hist, shift);
    }
    EXPECT_EQ(s.mask, 0xFFFFFFFFu);
    if (threshold_out != nullptr) {
        *threshold_out = s.prefix;
    }
    std::vector<int> out(k, -1);
    int above = 0, ties = 0;
    for (int c = 0; c < (int) row.size(); ++c) {
        const uint32_t key = nabla_cuda_radix_key(row[c]);
        if (key > s.prefix) {
            out[above++] = c;
        } else if (key == s.prefix && ties < s.remaining) {
            out[(k - s.remaining) + ties++] = c;
        }
    }
    EXPECT_EQ(above, k - s.remaining);
    EXPECT_EQ(ties, s.remaining);
    return out;
}

TEST(CudaTopKRadix, DigitWalkFindsTheKthLargest) {
    std::mt19937 rng(11);
    for (int trial = 0; trial < 200; ++trial) {
        const int n = 1 + (int) (rng() % 3000);
        const int k = 1 + (int) (rng() % n);
        std::vector<float> row(n);
        // a narrow value set in some trials, so that many values tie
        const bool narrow = trial % 3 == 0;
        for (float & v : row) {
            v = narrow ? (float) (int) (rng() % 17) - 8.0f : std::uniform_real_distribution<float>(-50, 50)(rng);
        }
        uint32_t threshold = 0;
        const std::vector<int> got = radix_top_k_host(row, k, &threshold);
        std::vector<float> sorted = row;
        std::nth_element(sorted.begin(), sorted.begin() + (k - 1), sorted.end(), std::greater<float>());
        ASSERT_EQ(threshold, nabla_cuda_radix_key(sorted[k - 1])) << "trial " << trial;
        // the result: every value above the threshold, then the lowest-indexed ties in order
        std::vector<int> want;
        for (int c = 0; c < n; ++c) {
            if (row[c] > sorted[k - 1]) {
                want.push_back(c);
            }
        }
        for (int c = 0; c < n && (int) want.size() < k; ++c) {
            if (row[c] == sorted[k - 1]) {
                want.push_back(c);
            }
        }
        ASSERT_EQ(got, want) << "trial " << trial;
    }
}

TEST(CudaTopKRadix, SameSetAsTheCpuBackend) {
    tarn_test::op_ctx oc(64u << 20);
    nabla_context * c = oc.ctx();
    const int64_t ncols = 5000, nrows = 4;
    const int k = 37;
    nabla_tensor * x = oc.tensor(NABLA_TYPE_F32, {ncols, nrows});
    tarn_test::fill_random(x, 5, -10.0f, 10.0f);
    nabla_tensor * top = nabla_top_k(c, x, k);
    tarn_test::run_graph(top, 1);
    const int32_t * want = (const int32_t *) top->data;
    for (int64_t r = 0; r < nrows; ++r) {
        const float * xr = (const float *) x->data + r * ncols;
        const std::vector<int> got = radix_top_k_host(std::vector<float>(xr, xr + ncols), k);
        EXPECT_EQ(std::set<int>(got.begin(), got.end()), std::set<int>(want + r * k, want + (r + 1) * k)) << r;
    }
}

// The gather kernel's placement over the blocks and warps of a plan, visited in reverse order:
// ties before a block from the last pass's per-block bins, before a warp from the warps ahead of
// it; each warp writes its ties 32 columns at a time while the limit allows.
std::vector<int> gather_by_blocks(const std::vector<float> & row, const nabla_cuda_top_k_plan & p, uint32_t threshold,
                                  int remaining) {
    const int k = p.k;
    std::vector<int> out(k, -1);
    std::vector<int> bins(p.blocks_per_row, 0);
    for (int part = 0; part < p.blocks_per_row; ++part) {
        const nabla_cuda_col_range r = nabla_cuda_top_k_radix_block_cols(p, part);
        for (int64_t c = r.begin; c < r.end; ++c) {
            bins[part] += nabla_cuda_radix_key(row[c]) == threshold ? 1 : 0;
        }
    }
    int out_count = 0;
    const int64_t wchunk = p.chunk / 8;
    for (int part = p.blocks_per_row - 1; part >= 0; --part) {
        int ties[8] = {};
        for (int w = 0; w < 8; ++w) {
            const int64_t begin = part * p.chunk + w * wchunk, end = std::min(begin + wchunk, p.ncols);
            for (int64_t c = begin; c < end; ++c) {
                const uint32_t key = nabla_cuda_radix_key(row[c]);
                if (key > threshold) {
                    out[out_count++] = (int) c;
                }
                ties[w] += key == threshold ? 1 : 0;
            }
        }
        int before_block = 0;
        for (int b = 0; b < part; ++b) {
            before_block += bins[b];
        }
        if (before_block >= remaining || bins[part] == 0) {
            continue;
        }
        for (int w = 7; w >= 0; --w) {
            int before = before_block;
            for (int v = 0; v < w; ++v) {
                before += ties[v];
            }
            const int limit = std::min(before + ties[w], remaining);
            const int64_t begin = part * p.chunk + w * wchunk, end = std::min(begin + wchunk, p.ncols);
            for (int64_t c0 = begin; c0 < end && before < limit; c0 += 32) {
                int marked = 0;
                for (int l = 0; l < 32; ++l) {
                    const int64_t c = c0 + l;
                    if (c < end && nabla_cuda_radix_key(row[c]) == threshold) {
                        if (before + marked < limit) {
                            out[(k - remaining) + before + marked] = (int) c;
                        }
                        ++marked;
                    }
                }
                before += marked;
            }
        }
    }
    return out;
}

TEST(CudaTopKRadix, BlocksAndWarpsPlaceTheLowestIndexedTies) {
    tarn_test::ctx_ptr ctx = make_ctx(1, true);
    std::mt19937 rng(19);
    for (int trial = 0; trial < 40; ++trial) {
        const int64_t n = 4097 + (int64_t) (rng() % 60000);
        const int k = 1 + (int) (rng() % 3000);
        const nabla_cuda_top_k_plan p = plan_of(ctx.get(), n, 2, k, 80);
        ASSERT_EQ(p.path, path::radix);
        std::vector<float> row(n);
        for (float & v : row) {
            v = (float) (int) (rng() % 50);   // many ties at every threshold
        }
        uint32_t threshold = 0;
        const std::vector<int> want = radix_top_k_host(row, k, &threshold);
        int above = 0;
        for (float v : row) {
            above += nabla_cuda_radix_key(v) > threshold ? 1 : 0;
        }
        std::vector<int> got = gather_by_blocks(row, p, threshold, k - above);
        // the columns above the threshold come in any order; the ties in place
        std::sort(got.begin(), got.begin() + above);
        ASSERT_EQ(got, want) << "trial " << trial << ": " << n << " columns, k " << k;
    }
}

}   // namespace
