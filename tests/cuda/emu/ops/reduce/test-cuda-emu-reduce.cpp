// The row reductions on the emulator against the CPU backend: SUM_ROWS and MEAN's row kernel (one
// warp, 128 and 512 threads a row, contiguous and with planes apart), MEAN of one long row through
// the device-wide sum (emu-cub-host.cpp's stand-in for the library's) and the division, ARGMAX over
// every block width with ties (the last index wins, as on the CPU), a row of -inf and rows of one
// maximum at either end, COUNT_EQUAL over grids where blocks share nothing and where the last block
// is partial.
#include "base/nabla-impl.h"
#include "emu-cub-host.h"
#include "family-test.h"
#include "mm-test.h"
#include "ops/reduce/cuda-argsort-kernels.h"
#include "ops/reduce/cuda-argsort-plan.h"
#include "ops/reduce/cuda-sum-plan.h"
#include "ops/reduce/cuda-sum.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

using tarn_test::ctx_ptr;
using tarn_test::make_ctx;

const int nsm = 2;   // the emulated device's multiprocessors

struct rows_case {
    const char * name;
    int64_t ncols, nrows, nplanes, pad_planes;
    unsigned block;   // what the planner must pick
};

TEST(CudaEmuReduce, SumRowsAndMean) {
    const rows_case cases[] = {
        {"one row: 512 threads", 3000, 1, 1, 0, 512},
        {"many short rows: one warp", 70, 8, 2, 0, 32},
        {"many long rows: 128 threads", 1100, 4, 1, 0, 128},
        {"planes apart: the strided kernel", 40, 3, 3, 16, 32},
    };
    for (const rows_case & r : cases) {
        for (bool mean : {false, true}) {
            SCOPED_TRACE(std::string(r.name) + (mean ? " (mean)" : " (sum_rows)"));
            ctx_ptr ctx = make_ctx(16);
            nabla_context * c = ctx.get();
            std::mt19937 rng(31);
            nabla_tensor * base = nabla_new_tensor_3d(c, NABLA_TYPE_F32, r.ncols, r.nrows + r.pad_planes, r.nplanes);
            tarn_test::fill_uniform(base, rng);
            nabla_tensor * x = r.pad_planes == 0
                                   ? base
                                   : nabla_view_3d(c, base, r.ncols, r.nrows, r.nplanes, base->nb[1], base->nb[2], 0);
            nabla_tensor * node = mean ? nabla_mean(c, x) : nabla_sum_rows(c, x);
            const nabla_cuda_reduce_rows_plan p = nabla_cuda_plan_reduce_rows(node, nsm);
            EXPECT_EQ(p.block, r.block);
            emu_test::expect_emulated_equals_cpu(
                c, node,
                [=] {
                    if (mean) {
                        reduce_rows_f32_cuda<true>(x->data, (float *) node->data, p, nullptr);
                    } else {
                        reduce_rows_f32_cuda<false>(x->data, (float *) node->data, p, nullptr);
                    }
                },
                2e-5f);
        }
    }
}

struct mean_case {
    const char * name;
    int64_t ncols;
    bool graphs_quiet;   // the context's graph state
    bool steps;          // values of quarter steps, whose sums are exact in any order; else uniform
    bool shortest;       // the shortest row the planner sends to the device-wide sum
    float rel;
};

// One row long enough for the device-wide sum: the sum, then the division kernel, as the entry runs
// them.
TEST(CudaEmuReduce, MeanOfOneLongRow) {
    const mean_case cases[] = {
        {"65537 columns, graphs quiet: steps, byte for byte", 65537, true, true, true, 0.0f},
        {"32769 columns with a graph captured: steps, byte for byte", 32769, false, true, true, 0.0f},
        {"100003 uniform values", 100003, true, false, false, 1e-6f},
    };
    int n = 0;
    for (const mean_case & r : cases) {
        SCOPED_TRACE(r.name);
        ctx_ptr ctx = make_ctx(64);
        nabla_context * c = ctx.get();
        std::mt19937 rng(34 + n);
        nabla_tensor * x = nabla_new_tensor_1d(c, NABLA_TYPE_F32, r.ncols);
        if (r.steps) {
            std::uniform_int_distribution<int> u(-3, 12);
            for (int64_t i = 0; i < r.ncols; ++i) {
                ((float *) x->data)[i] = (float) u(rng) * 0.25f;
            }
        } else {
            tarn_test::fill_uniform(x, rng);
        }
        nabla_tensor * node = nabla_mean(c, x);
        const nabla_cuda_reduce_rows_plan p = nabla_cuda_plan_reduce_rows(node, nsm);
        ASSERT_TRUE(nabla_cuda_mean_uses_cub(p.nrows, p.ncols, r.graphs_quiet));
        EXPECT_EQ(nabla_cuda_mean_uses_cub(p.nrows, p.ncols - 1, r.graphs_quiet), !r.shortest);
        emu_mm::host_pool pool;
        nabla_emu::take_library_calls();
        emu_test::expect_emulated_equals_cpu(
            c, node,
            [&] {
                sum_f32_cuda(pool, (const float *) x->data, (float *) node->data, p.ncols, nullptr);
                divide_by_count_f32_cuda((float *) node->data, (uint64_t) p.ncols, nullptr);
            },
            r.rel, {emu_test::all_schedules()[n++ % 3]});
        nabla_emu::expect_library_calls("DeviceReduce::Sum", 1);
    }
}

TEST(CudaEmuReduce, ArgmaxWithTies) {
    for (int64_t ncols : {1, 31, 32, 100, 640, 1024, 5000}) {
        SCOPED_TRACE(std::to_string(ncols) + " columns, " + std::to_string(nabla_cuda_argmax_block(ncols)) +
                     " threads");
        ctx_ptr ctx = make_ctx(16);
        nabla_context * c = ctx.get();
        std::mt19937 rng(32);
        nabla_tensor * x = nabla_new_tensor_2d(c, NABLA_TYPE_F32, ncols, 5);
        float * v = (float *) x->data;
        for (int64_t i = 0; i < nabla_nelements(x); ++i) {
            v[i] = (float) (rng() % 7);   // many ties
        }
        v[0 * ncols + ncols - 1] = 9.0f;   // row 0: the maximum last
        v[1 * ncols + 0] = 9.0f;           // row 1: first
        for (int64_t i = 0; i < ncols; ++i) {
            v[2 * ncols + i] = -1.0f;   // row 2: all equal
        }
        v[3 * ncols + 0] = 8.0f;   // row 3: equal maxima, the last wins
        v[3 * ncols + ncols / 2] = 8.0f;
        for (int64_t i = 0; i < ncols; ++i) {
            v[4 * ncols + i] = -INFINITY;   // row 4: still one of its columns
        }
        nabla_tensor * node = nabla_argmax(c, x);
        emu_test::expect_emulated_equals_cpu(
            c, node, [=] { argmax_f32_cuda((const float *) x->data, (int32_t *) node->data, ncols, 5, nullptr); },
            0.0f);
    }
}

TEST(CudaEmuReduce, CountEqual) {
    for (int64_t ne : {1, 200, 1024, 5000}) {
        SCOPED_TRACE(std::to_string(ne) + " elements");
        ctx_ptr ctx = make_ctx(16);
        nabla_context * c = ctx.get();
        std::mt19937 rng(33);
        nabla_tensor * a = nabla_new_tensor_1d(c, NABLA_TYPE_I32, ne);
        nabla_tensor * b = nabla_new_tensor_1d(c, NABLA_TYPE_I32, ne);
        for (int64_t i = 0; i < ne; ++i) {
            ((int32_t *) a->data)[i] = (int32_t) (rng() % 3);
            ((int32_t *) b->data)[i] = (int32_t) (rng() % 3);
        }
        nabla_tensor * node = nabla_new_tensor_1d(c, NABLA_TYPE_I64, 1);
        node->op = NABLA_OP_COUNT_EQUAL;
        node->src[0] = a;
        node->src[1] = b;
        const nabla_cuda_count_equal_plan p = nabla_cuda_plan_count_equal(node, nsm);
        emu_test::expect_emulated_equals_cpu(
            c, node,
            [=] {
                std::memset(node->data, 0, sizeof(int64_t));   // the entry's memset
                count_equal_i32_cuda((const int *) a->data, (const int *) b->data, (int64_t *) node->data, p, nullptr);
            },
            0.0f);
    }
}

}   // namespace
