// The routing kernels on the emulator against the CPU backend: ARGSORT's in-block bitonic sort and
// its device-wide sort (the index and offset kernels around each of the library's sorts: the radix
// sort of one row, the segmented radix sort while captured, the segmented sort of either order),
// TOP_K's shared-memory sort, its device-wide sort of one row and its radix selection (several
// blocks a row, ties at the threshold across blocks, every column chosen), TOP_K_MASK (scores that
// drop entries, block tables, extra lists, indices out of range, broadcast masks, both fills, no
// launch for an empty node) and the fused expert routing the fusion matcher hands over (every
// gating, bias, group limit, normalisation, delayed softmax, rows past the last block, fewer
// experts than a warp's lanes, all experts chosen). Inputs are drawn from a few values so that
// ties are common; equal values go to the lower index on both sides. The library's sorts are host
// stand-ins (emu-cub-host.cpp), themselves checked against orders written out here.
#include "base/nabla-impl.h"
#include "emu-cub-host.h"
#include "family-test.h"
#include "mm-test.h"
#include "fusion/cuda-model-fusion.h"
#include "ops/reduce/cuda-argsort-cub.h"
#include "ops/reduce/cuda-argsort-kernels.h"
#include "ops/routing/cuda-top-k-mask.h"
#include "ops/routing/cuda-topk-moe.h"
#include "ops/reduce/cuda-topk.h"
#include "fusion/routing-test-graph.h"
#include "routing-emu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

using tarn_test::ctx_ptr;
using tarn_test::make_ctx;

// Values of the form i / 4 for i in [lo, hi]: many ties, and orders far from rounding.
void fill_steps(nabla_tensor * t, std::mt19937 & rng, int lo, int hi) {
    std::uniform_int_distribution<int> u(lo, hi);
    float * x = (float *) t->data;
    for (int64_t i = 0; i < nabla_nelements(t); ++i) {
        x[i] = (float) u(rng) * 0.25f;
    }
}

// Some elements replaced by infinities of either sign.
void add_infinities(nabla_tensor * t, std::mt19937 & rng) {
    float * x = (float *) t->data;
    for (int64_t i = 0; i < nabla_nelements(t); ++i) {
        const unsigned r = rng() % 16;
        x[i] = r == 0 ? INFINITY : r == 1 ? -INFINITY : x[i];
    }
}

// Every zero given a random sign: equal values whose bits differ.
void signed_zeros(nabla_tensor * t, std::mt19937 & rng) {
    float * x = (float *) t->data;
    for (int64_t i = 0; i < nabla_nelements(t); ++i) {
        if (x[i] == 0.0f && rng() % 2 == 0) {
            x[i] = -0.0f;
        }
    }
}

// Rows of distinct values i / 4 in a random order, the largest +inf and the smallest -inf when
// asked: no two equal, so that a row's order is its values' alone.
void fill_distinct(nabla_tensor * t, std::mt19937 & rng, bool infinities) {
    const int64_t n = t->ne[0];
    std::vector<int64_t> perm((size_t) n);
    for (int64_t r = 0; r < nabla_nrows(t); ++r) {
        std::iota(perm.begin(), perm.end(), -n / 2);
        std::shuffle(perm.begin(), perm.end(), rng);
        float * x = (float *) t->data + r * n;
        for (int64_t i = 0; i < n; ++i) {
            x[i] = infinities && perm[i] == n - 1 - n / 2 ? INFINITY
                   : infinities && perm[i] == -n / 2      ? -INFINITY
                                                          : (float) perm[i] * 0.25f;
        }
    }
}

size_t shared_per_block() { return nabla_emu_device().smpb; }

// Scratch filled with 0xff when taken, as the emulator fills a launch's destination: an index or
// offset the kernels leave unwritten reads as -1.
struct poisoned_pool : emu_mm::host_pool {
    void * alloc(size_t size, size_t * actual_size) override {
        void * p = host_pool::alloc(size, actual_size);
        std::memset(p, 0xff, size);
        return p;
    }
};

struct argsort_case {
    const char * name;
    int64_t ncols, nrows;
    nabla_sort_order order;
    int lo, hi;   // the value steps
    bool infinities;
    unsigned block;   // what the plan must pick
};

TEST(CudaEmuTopk, ArgsortInBlock) {
    constexpr auto ASC = NABLA_SORT_ORDER_ASC, DESC = NABLA_SORT_ORDER_DESC;
    const argsort_case cases[] = {
        {"one column", 1, 3, ASC, -4, 4, false, 1},
        {"5 columns padded to 8, ascending", 5, 4, ASC, -8, 8, false, 8},
        {"37 columns of three values, descending", 37, 5, DESC, 0, 2, false, 64},
        {"100 columns with infinities, ascending", 100, 3, ASC, -20, 20, true, 128},
        {"all equal: the index order", 64, 2, DESC, 1, 1, false, 64},
        {"700 columns, a strided thread loop, descending", 700, 2, DESC, -40, 40, true, 1024},
        {"the widest row of one block: 1024", 1024, 1, ASC, -3, 3, false, 1024},
    };
    int n = 0;
    for (const argsort_case & r : cases) {
        SCOPED_TRACE(r.name);
        ctx_ptr ctx = make_ctx(16);
        nabla_context * c = ctx.get();
        std::mt19937 rng(71 + n);
        nabla_tensor * x = nabla_new_tensor_2d(c, NABLA_TYPE_F32, r.ncols, r.nrows);
        fill_steps(x, rng, r.lo, r.hi);
        if (r.infinities) {
            add_infinities(x, rng);
        }
        nabla_tensor * node = nabla_argsort(c, x, r.order);
        const nabla_cuda_argsort_plan p = nabla_cuda_plan_argsort(node, shared_per_block());
        ASSERT_TRUE(p.bitonic);
        EXPECT_EQ(p.block, r.block);
        emu_test::expect_emulated_equals_cpu(c, node,
                                             [&] {
                                                 argsort_f32_i32_cuda_bitonic((const float *) x->data,
                                                                              (int *) node->data, p.ncols,
                                                                              (int) p.nrows, r.order, nullptr);
                                             },
                                             0.0f, {emu_test::all_schedules()[n++ % 3]});
    }
}

struct device_sort_case {
    const char * name;
    int64_t ncols, nrows;
    nabla_sort_order order;
    bool distinct;   // distinct values (fill_distinct); else steps lo..hi with infinities and signed zeros
    int lo, hi;
    bool captured;            // the stream is captured
    const char * algorithm;   // the library's sort the unit must call
};

// Rows too long for one block go through the library's sort: the unit's kernels lay out each row's
// column indices and the segment offsets, then one of the four sorts runs, as the entry runs it.
TEST(CudaEmuTopk, ArgsortDeviceWide) {
    constexpr auto ASC = NABLA_SORT_ORDER_ASC, DESC = NABLA_SORT_ORDER_DESC;
    constexpr bool STEPS = false, DISTINCT = true;
    const device_sort_case cases[] = {
        {"one row of 1025: the radix sort, ascending, ties", 1025, 1, ASC, STEPS, -20, 20, false,
         "DeviceRadixSort::SortPairs"},
        {"one row of 3001: the radix sort, descending, zeros of both signs tie", 3001, 1, DESC, STEPS, -3, 3, false,
         "DeviceRadixSort::SortPairsDescending"},
        {"one row while captured: still the radix sort", 1300, 1, DESC, STEPS, -9, 9, true,
         "DeviceRadixSort::SortPairsDescending"},
        {"3 rows of 1500 while captured: the segmented radix sort, ascending, ties", 1500, 3, ASC, STEPS, -30, 30, true,
         "DeviceSegmentedRadixSort::SortPairs"},
        {"5 rows of 1100 while captured: the segmented radix sort, descending, zeros of both signs", 1100, 5, DESC,
         STEPS, -2, 2, true, "DeviceSegmentedRadixSort::SortPairsDescending"},
        {"3 rows of 2000: the segmented sort, ascending, ties", 2000, 3, ASC, STEPS, -30, 30, false,
         "DeviceSegmentedSort::StableSortPairs"},
        {"7 rows of 1031: the segmented sort, descending, zeros of both signs tie", 1031, 7, DESC, STEPS, -2, 2, false,
         "DeviceSegmentedSort::StableSortPairsDescending"},
        {"257 rows of 1025: offsets over two blocks, the segmented sort, descending, distinct", 1025, 257, DESC,
         DISTINCT, 0, 0, false, "DeviceSegmentedSort::StableSortPairsDescending"},
        {"256 rows of 1100 while captured: 257 offsets, the segmented radix sort, ascending, ties", 1100, 256, ASC,
         STEPS, -5, 5, true, "DeviceSegmentedRadixSort::SortPairs"},
    };
    int n = 0;
    for (const device_sort_case & r : cases) {
        SCOPED_TRACE(r.name);
        ctx_ptr ctx = make_ctx(64);
        nabla_context * c = ctx.get();
        std::mt19937 rng(151 + n);
        nabla_tensor * x = nabla_new_tensor_2d(c, NABLA_TYPE_F32, r.ncols, r.nrows);
        if (r.distinct) {
            fill_distinct(x, rng, true);
        } else {
            fill_steps(x, rng, r.lo, r.hi);
            add_infinities(x, rng);
            signed_zeros(x, rng);
        }
        nabla_tensor * node = nabla_argsort(c, x, r.order);
        const nabla_cuda_argsort_plan p = nabla_cuda_plan_argsort(node, shared_per_block());
        ASSERT_FALSE(p.bitonic);
        ASSERT_EQ(p.rows_per_iter, p.nrows);
        cudaStream_t stream = r.captured ? nabla_emu::captured_stream() : nullptr;
        poisoned_pool pool;
        nabla_emu::take_library_calls();
        // the entry's passes over its rows
        emu_test::expect_emulated_equals_cpu(
            c, node,
            [&] {
                const float * src = (const float *) x->data;
                int * dst = (int *) node->data;
                for (int64_t done = 0; done < p.nrows; done += p.rows_per_iter) {
                    const int rows = (int) std::min<int64_t>(p.rows_per_iter, p.nrows - done);
                    argsort_f32_i32_cuda_cub(&pool, src + done * p.ncols, dst + done * p.ncols, p.ncols, rows, r.order,
                                             stream);
                }
            },
            0.0f, {emu_test::all_schedules()[n++ % 3]});
        nabla_emu::expect_library_calls(r.algorithm, 1);
    }
}

struct library_sort_case {
    const char * name;
    cudaError_t (*sort)(void *, size_t &, const nabla_cuda_cub_sort_args &);
    std::vector<float> keys;
    std::vector<int> offsets;   // segment i from offsets[i] to offsets[i + 1]
    bool descending;
    std::vector<int> want;   // the values out (the input positions), -1 where left unwritten
};

// The stand-ins for the library's sorts against orders written out here: keys by the library's
// radix order (NaN of a set sign below -inf, of a clear sign above +inf, -0 and +0 one key), equal
// keys in input order (the radix sorts and the segmented sort's stable form), segments of one item
// empty; the size query writes nothing.
TEST(CudaEmuTopk, LibrarySortStandIns) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> specials = {nan, 1.0f, -0.0f, -INFINITY, 0.0f, -nan, INFINITY, -1.0f, -0.0f};
    const library_sort_case cases[] = {
        {"radix, ascending: specials", nabla_cuda_cub_radix_sort, specials, {}, false, {5, 3, 7, 2, 4, 8, 1, 6, 0}},
        {"radix, descending: specials, equal keys still in input order",
         nabla_cuda_cub_radix_sort,
         specials,
         {},
         true,
         {0, 6, 1, 2, 4, 8, 7, 3, 5}},
        {"segmented radix, descending: two segments and a one-item one between",
         nabla_cuda_cub_segmented_radix_sort,
         {2, 5, 2, 9, 7, 7, 1},
         {0, 3, 4, 7},
         true,
         {1, 0, 2, -1, 4, 5, 6}},
        {"segmented radix, ascending: an empty segment, specials",
         nabla_cuda_cub_segmented_radix_sort,
         specials,
         {0, 0, 9},
         false,
         {5, 3, 7, 2, 4, 8, 1, 6, 0}},
        {"segmented sort, ascending: equal keys in input order",
         nabla_cuda_cub_segmented_sort_ascending,
         {2, 1, 2, 1, 2},
         {0, 5},
         false,
         {1, 3, 0, 2, 4}},
        {"segmented sort, descending: two segments, equal keys in input order",
         nabla_cuda_cub_segmented_sort_descending,
         {3, 3, 1, 5, 0, 5},
         {0, 3, 6},
         true,
         {0, 1, 2, 3, 5, 4}},
    };
    for (const library_sort_case & r : cases) {
        SCOPED_TRACE(r.name);
        const int n = (int) r.keys.size();
        std::vector<int> values_in((size_t) n);
        std::iota(values_in.begin(), values_in.end(), 0);
        std::vector<float> keys_out((size_t) n, 42.0f);
        std::vector<int> values_out((size_t) n, -1);
        const int n_segments = r.offsets.empty() ? 1 : (int) r.offsets.size() - 1;
        const nabla_cuda_cub_sort_args a = {
            r.keys.data(),    keys_out.data(), values_in.data(), values_out.data(), n, n_segments,
            r.offsets.data(), r.descending,    nullptr};
        size_t bytes = 0;
        ASSERT_EQ(r.sort(nullptr, bytes, a), cudaSuccess);
        EXPECT_GT(bytes, 0u);
        EXPECT_EQ(values_out, std::vector<int>((size_t) n, -1)) << "the size query sorted";
        std::vector<uint8_t> storage(bytes);
        ASSERT_EQ(r.sort(storage.data(), bytes, a), cudaSuccess);
        EXPECT_EQ(values_out, r.want);
        for (int i = 0; i < n; ++i) {
            const float want = r.want[i] < 0 ? 42.0f : r.keys[r.want[i]];
            EXPECT_EQ(std::memcmp(&keys_out[i], &want, sizeof(float)), 0) << "key " << i;
        }
        nabla_emu::take_library_calls();
    }
}

// TOP_K's indices come in no fixed order: each row's are compared as sorted sets.
void expect_same_rows(const nabla_tensor * node, const std::vector<uint8_t> & got) {
    const int64_t k = node->ne[0];
    std::vector<int32_t> a((const int32_t *) node->data, (const int32_t *) node->data + nabla_nelements(node));
    std::vector<int32_t> b(nabla_nelements(node));
    std::memcpy(b.data(), got.data(), b.size() * sizeof(int32_t));
    for (int64_t r = 0; r < nabla_nrows(node); ++r) {
        std::sort(a.begin() + r * k, a.begin() + (r + 1) * k);
        std::sort(b.begin() + r * k, b.begin() + (r + 1) * k);
        for (int64_t j = 0; j < k; ++j) {
            if (a[r * k + j] != b[r * k + j]) {
                ADD_FAILURE() << "row " << r << ": the " << j << "-th smallest index chosen is " << b[r * k + j]
                              << ", the CPU's " << a[r * k + j];
                break;
            }
        }
    }
}

struct top_k_case {
    const char * name;
    int64_t ncols, nrows;
    int k;
    int lo, hi;
    nabla_cuda_top_k_path path;   // what the plan must pick
    int blocks_per_row;           // radix
};

TEST(CudaEmuTopk, TopK) {
    constexpr auto SHARED = nabla_cuda_top_k_path::shared_sort, RADIX = nabla_cuda_top_k_path::radix;
    constexpr auto DEVICE = nabla_cuda_top_k_path::device_sort;
    const top_k_case cases[] = {
        {"shared sort: 8 of 100", 100, 3, 8, -20, 20, SHARED, 0},
        {"shared sort: ties at the k-th value", 300, 2, 17, 0, 3, SHARED, 0},
        {"shared sort: every column chosen", 50, 3, 50, -2, 2, SHARED, 0},
        {"shared sort: two rows of 900 (no more rows than multiprocessors)", 900, 2, 40, -50, 50, SHARED, 0},
        {"radix: three rows of 600 in one block each", 600, 3, 24, -200, 200, RADIX, 1},
        {"radix: ties at the threshold over five blocks", 5000, 1, 300, 0, 3, RADIX, 5},
        {"radix: all equal, the lowest indices across blocks", 2500, 3, 1100, 2, 2, RADIX, 3},
        {"radix: every column chosen", 700, 4, 700, -3, 3, RADIX, 1},
        {"radix: one of 4100", 4100, 1, 1, -1000, 1000, RADIX, 5},
        {"radix: zeros of both signs tie", 1500, 3, 200, -1, 0, RADIX, 2},
        {"shared sort: zeros of both signs tie", 200, 3, 60, -1, 0, SHARED, 0},
        {"device sort: 100 of one row of 513", 513, 1, 100, -20, 20, DEVICE, 0},
        {"device sort: ties at the k-th value, one row of 4096", 4096, 1, 700, 0, 3, DEVICE, 0},
        {"device sort: zeros of both signs tie at the k-th value", 1001, 1, 300, -1, 0, DEVICE, 0},
        {"device sort: every column of 777 chosen", 777, 1, 777, -2, 2, DEVICE, 0},
    };
    int n = 0;
    for (const top_k_case & r : cases) {
        SCOPED_TRACE(r.name);
        ctx_ptr ctx = make_ctx(16);
        nabla_context * c = ctx.get();
        std::mt19937 rng(83 + n++);
        nabla_tensor * x = nabla_new_tensor_2d(c, NABLA_TYPE_F32, r.ncols, r.nrows);
        fill_steps(x, rng, r.lo, r.hi);
        signed_zeros(x, rng);
        nabla_tensor * node = nabla_top_k(c, x, r.k);
        const nabla_cuda_top_k_plan p = nabla_cuda_plan_top_k(node, nabla_emu_device().nsm, shared_per_block());
        ASSERT_EQ((int) p.path, (int) r.path);
        if (r.path == RADIX) {
            EXPECT_EQ(p.blocks_per_row, r.blocks_per_row);
        }
        poisoned_pool pool;
        nabla_emu::take_library_calls();
        // the destination in a buffer of its own with guard elements after it: a write past the
        // last row shows
        const size_t nbytes = nabla_nbytes(node), guard = 64 * sizeof(int32_t);
        std::vector<uint8_t> dst(nbytes + guard);
        node->data = dst.data();
        const std::vector<std::vector<uint8_t>> runs = emu_test::emulate(
            node->data, nbytes + guard,
            [&] {
                const float * src = (const float *) x->data;
                if (p.path == RADIX) {
                    top_k_radix_cuda(pool, src, (int *) node->data, p, nullptr);
                } else {
                    top_k_argsort_cuda(pool, src, (int *) node->data, p, p.path == DEVICE, nullptr);
                }
            },
            emu_test::all_schedules());
        if (r.path == DEVICE) {
            nabla_emu::expect_library_calls("DeviceRadixSort::SortPairsDescending", runs.size());
        } else {
            EXPECT_EQ(nabla_emu::take_library_calls(), std::vector<std::string>());
        }
        tarn_test::cpu_compute(c, node);
        for (const std::vector<uint8_t> & got : runs) {
            expect_same_rows(node, got);
            EXPECT_EQ(std::count(got.begin() + nbytes, got.end(), 0xff), (long) guard) << "a write past the rows";
        }
    }
}

// A tensor of i32 values from [lo, hi].
nabla_tensor * indices(nabla_context * c, std::mt19937 & rng, int lo, int hi, int64_t ne0, int64_t ne1, int64_t ne2 = 1,
                       int64_t ne3 = 1) {
    nabla_tensor * t = nabla_new_tensor_4d(c, NABLA_TYPE_I32, ne0, ne1, ne2, ne3);
    std::uniform_int_distribution<int> u(lo, hi);
    for (int64_t i = 0; i < nabla_nelements(t); ++i) {
        ((int32_t *) t->data)[i] = u(rng);
    }
    return t;
}

// Scores with some minus infinities and NaNs, the entries the mask drops.
nabla_tensor * scores(nabla_context * c, std::mt19937 & rng, int64_t ne0, int64_t ne1, int64_t ne2 = 1) {
    nabla_tensor * t = nabla_new_tensor_3d(c, NABLA_TYPE_F32, ne0, ne1, ne2);
    tarn_test::fill_uniform(t, rng);
    float * s = (float *) t->data;
    for (int64_t i = 0; i < nabla_nelements(t); ++i) {
        const unsigned r = rng() % 8;
        s[i] = r == 0 ? -INFINITY : r == 1 ? NAN : s[i];
    }
    return t;
}

struct top_k_mask_case {
    const char * name;
    std::function<nabla_tensor *(nabla_context *, std::mt19937 &)> node;
    bool fill16;   // what the plan must pick
};

TEST(CudaEmuTopk, TopKMask) {
    constexpr auto F32 = NABLA_TYPE_F32, F16 = NABLA_TYPE_F16;
    const top_k_mask_case cases[] = {
        {"f32: positions, 16-byte fill",
         [](nabla_context * c, std::mt19937 & rng) {
             return nabla_top_k_mask(c, nabla_new_tensor_2d(c, F32, 64, 5), indices(c, rng, 0, 63, 9, 5), nullptr,
                                     nullptr, nullptr);
         },
         true},
        {"f16: indices out of range, fewer kept than k",
         [](nabla_context * c, std::mt19937 & rng) {
             return nabla_top_k_mask(c, nabla_new_tensor_2d(c, F16, 40, 3), indices(c, rng, -5, 60, 12, 3), nullptr,
                                     nullptr, nullptr);
         },
         true},
        {"f32: rows of 37, element fill, a mask broadcast over rows and planes",
         [](nabla_context * c, std::mt19937 & rng) {
             return nabla_top_k_mask(c, nabla_new_tensor_3d(c, F32, 37, 1, 1), indices(c, rng, 0, 36, 6, 4, 3), nullptr,
                                     nullptr, nullptr);
         },
         false},
        {"f32: scores drop minus infinity and NaN, repeated indices",
         [](nabla_context * c, std::mt19937 & rng) {
             return nabla_top_k_mask(c, nabla_new_tensor_2d(c, F32, 48, 4), indices(c, rng, 0, 47, 20, 4),
                                     scores(c, rng, 48, 4), nullptr, nullptr);
         },
         true},
        {"f16: block table of 4 keys a block, some past the row",
         [](nabla_context * c, std::mt19937 & rng) {
             return nabla_top_k_mask(c, nabla_new_tensor_2d(c, F16, 96, 3), indices(c, rng, -1, 25, 5, 3), nullptr,
                                     indices(c, rng, -2, 100, 4, 24), nullptr);
         },
         true},
        {"f32: blocks, scores and an extra list, more entries than the block",
         [](nabla_context * c, std::mt19937 & rng) {
             return nabla_top_k_mask(c, nabla_new_tensor_2d(c, F32, 700, 2), indices(c, rng, 0, 129, 400, 2),
                                     scores(c, rng, 130, 2), indices(c, rng, 0, 699, 3, 130),
                                     indices(c, rng, -3, 710, 150, 2));
         },
         true},
        {"f16: rows of 21 halves, extra only",
         [](nabla_context * c, std::mt19937 & rng) {
             return nabla_top_k_mask(c, nabla_new_tensor_2d(c, F16, 21, 3), indices(c, rng, 0, 20, 2, 3), nullptr,
                                     nullptr, indices(c, rng, -1, 25, 7, 3));
         },
         false},
    };
    int n = 0;
    for (const top_k_mask_case & r : cases) {
        SCOPED_TRACE(r.name);
        ctx_ptr ctx = make_ctx(16);
        nabla_context * c = ctx.get();
        std::mt19937 rng(97 + n);
        nabla_tensor * node = r.node(c, rng);
        tarn_test::fill_uniform(node->src[0], rng);
        ASSERT_TRUE(nabla_cuda_top_k_mask_supported(node));
        const bool f16 = node->type == F16;
        const bool fill16 = f16 ? nabla_cuda_plan_top_k_mask<half>(node).args.fill16
                                : nabla_cuda_plan_top_k_mask<float>(node).args.fill16;
        EXPECT_EQ(fill16, r.fill16);
        emu_test::expect_emulated_equals_cpu(
            c, node,
            [&] {
                if (f16) {
                    top_k_mask_launch<half>(nabla_cuda_plan_top_k_mask<half>(node), nullptr);
                } else {
                    top_k_mask_launch<float>(nabla_cuda_plan_top_k_mask<float>(node), nullptr);
                }
            },
            0.0f, {emu_test::all_schedules()[n++ % 3]});
    }
}

// An empty node's launcher starts nothing: a grid of no rows would be refused, and rows of no
// columns have nothing to write.
TEST(CudaEmuTopk, TopKMaskOfAnEmptyMaskLaunchesNothing) {
    constexpr auto F32 = NABLA_TYPE_F32, F16 = NABLA_TYPE_F16;
    const struct {
        const char * name;
        std::function<nabla_tensor *(nabla_context *, std::mt19937 &)> node;
    } cases[] = {
        {"f32: a mask of no rows",
         [](nabla_context * c, std::mt19937 & rng) {
             return nabla_top_k_mask(c, nabla_new_tensor_2d(c, F32, 64, 0), indices(c, rng, 0, 63, 9, 0), nullptr,
                                     nullptr, nullptr);
         }},
        {"f16: no planes",
         [](nabla_context * c, std::mt19937 & rng) {
             return nabla_top_k_mask(c, nabla_new_tensor_3d(c, F16, 40, 1, 1), indices(c, rng, 0, 39, 6, 4, 0), nullptr,
                                     nullptr, nullptr);
         }},
        {"f32: rows of no columns, with scores, blocks and an extra list",
         [](nabla_context * c, std::mt19937 & rng) {
             return nabla_top_k_mask(c, nabla_new_tensor_2d(c, F32, 0, 2), indices(c, rng, 0, 9, 5, 2),
                                     scores(c, rng, 10, 2), indices(c, rng, 0, 9, 3, 10), indices(c, rng, 0, 9, 4, 2));
         }},
    };
    int n = 0;
    for (const auto & r : cases) {
        SCOPED_TRACE(r.name);
        ctx_ptr ctx = make_ctx(16);
        std::mt19937 rng(131 + n++);
        nabla_tensor * node = r.node(ctx.get(), rng);
        ASSERT_TRUE(nabla_is_empty(node));
        ASSERT_TRUE(nabla_cuda_top_k_mask_supported(node));
        nabla_emu::take_failures();
        nabla_emu::take_launch_count();
        if (node->type == F16) {
            top_k_mask_launch<half>(nabla_cuda_plan_top_k_mask<half>(node), nullptr);
        } else {
            top_k_mask_launch<float>(nabla_cuda_plan_top_k_mask<float>(node), nullptr);
        }
        EXPECT_EQ(nabla_emu::take_launch_count(), 0);
        for (const std::string & f : nabla_emu::take_failures()) {
            ADD_FAILURE() << f;
        }
    }
}

struct routing_case {
    const char * name;
    tarn_test::routing_recipe recipe;
};

using emu_routing::recipe;

TEST(CudaEmuTopk, FusedRouting) {
    using gating = tarn_test::routing_gating;
    using norm = tarn_test::routing_norm;
    const routing_case cases[] = {
        {"softmax, 8 of 64 experts, rows past the last block", recipe(64, 11, 8)},
        {"softmax with selection bias, 6 of 32", recipe(32, 5, 6, [](auto & r) { r.bias = true; })},
        {"sigmoid, 8 of 128 with bias, CLAMP normalisation and final scale",
         recipe(
             128, 9, 8,
             [](auto & r) { r.gate = gating::sigmoid, r.bias = true, r.normalize = norm::clamp, r.w_scale = 2.5f; })},
        {"softplus then sqrt, SCALE normalisation, 4 of 16",
         recipe(16, 7, 4, [](auto & r) { r.gate = gating::softplus_sqrt, r.normalize = norm::scale; })},
        {"group limit: 8 groups of 32, 4 kept, 8 of 256",
         recipe(
             256, 3, 8, [](auto & r) { r.gate = gating::sigmoid, r.bias = true, r.normalize = norm::clamp; }, 8, 4)},
        {"delayed softmax, 4 of 288 experts", recipe(288, 6, 4, [](auto & r) { r.gate = gating::delayed; })},
        {"fewer experts than lanes, all 8 chosen", recipe(8, 4, 8)},
        {"2 experts, both chosen, normalised", recipe(2, 3, 2, [](auto & r) { r.normalize = norm::clamp; })},
        {"one expert", recipe(1, 2, 1, [](auto & r) { r.gate = gating::sigmoid; })},
        {"576 experts, 40 chosen: two slots a lane", recipe(576, 2, 40, [](auto & r) { r.normalize = norm::clamp; })},
        {"4 experts with bias, 2 chosen", recipe(4, 9, 2, [](auto & r) { r.bias = true; })},
        {"384 experts with bias, sigmoid",
         recipe(384, 2, 6, [](auto & r) { r.gate = gating::sigmoid, r.bias = true; })},
        {"512 experts with bias, normalised",
         recipe(512, 2, 8, [](auto & r) { r.bias = true, r.normalize = norm::clamp; })},
    };
    int n = 0;
    for (const routing_case & rc : cases) {
        SCOPED_TRACE(rc.name);
        const tarn_test::routing_recipe & r = rc.recipe;
        ctx_ptr ctx = make_ctx(16);
        nabla_context * c = ctx.get();
        std::mt19937 rng(101 + n);
        nabla_tensor * logits = nabla_new_tensor_2d(c, NABLA_TYPE_F32, r.n_expert, r.n_tokens);
        fill_steps(logits, rng, -12, 12);
        nabla_tensor * bias = nullptr;
        if (r.bias) {
            bias = nabla_new_tensor_1d(c, NABLA_TYPE_F32, r.n_expert);
            fill_steps(bias, rng, -2, 2);
        }
        const tarn_test::routing rt = tarn_test::build_routing(c, logits, bias, r);
        nabla_cgraph * g = emu_test::graph_of(c, {rt.weights});
        nabla_cuda_topk_moe_run run;
        ASSERT_TRUE(nabla_cuda_topk_moe_run_at(g, emu_test::at(g, rt.first), &run));
        ASSERT_EQ(run.weights, rt.weights);
        // the entry's own steps: the arguments, the shape and the instance of the expert count
        const emu_routing::fused_runs runs =
            emu_routing::run_fused(run, (int) r.n_expert, {emu_test::all_schedules()[n++ % 3]});
        tarn_test::cpu_compute(c, rt.weights);
        for (size_t s = 0; s < runs.weights.size(); ++s) {
            // the chosen experts in order of choice: the first k of the CPU's descending sort
            emu_routing::expect_choices((const int32_t *) run.ids->data, (const int32_t *) runs.ids[s].data(),
                                        r.n_tokens, r.k, r.n_expert);
            // the kernel's exponential and reciprocal are the fast ones
            tarn_test::expect_close(rt.weights, runs.weights[s].data(), 2e-6f);
        }
    }
}

}   // namespace
