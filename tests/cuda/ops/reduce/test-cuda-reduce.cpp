// SUM, SUM_ROWS and MEAN without a GPU: the row kernels' block size and form on nodes built with
// the tensor library, MEAN's choice of the device-wide sum against a faked CUDA-graph state, the
// fatal checks, and one block's reduction run on the host (the threads' eight partial sums, the
// warp butterflies, the warps' shared array) against the CPU backend's SUM_ROWS and MEAN.
#include "cuda-test-support.h"
#include "op-harness.h"
#include "ops/reduce/cuda-sum-plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using tarn_test::assert_text;
using tarn_test::ctx_ptr;
using tarn_test::make_ctx;

TEST(CudaReduceRows, BlockSize) {
    ctx_ptr ctx = make_ctx(1, true);
    nabla_context * c = ctx.get();
    const struct {
        const char * name;
        int64_t ncols, nrows;
        int nsm;
        unsigned block;
    } rows[] = {
        {"10 rows on 80 multiprocessors", 4096, 10, 80, 512},
        {"159 rows on 80: under two a multiprocessor", 4096, 159, 80, 512},
        {"1000 rows of 4096", 4096, 1000, 80, 128},
        {"1000 rows of 100", 100, 1000, 80, 32},
        {"1000 rows of 1023", 1023, 1000, 80, 32},
        {"1000 rows of 1024", 1024, 1000, 80, 128},
    };
    for (const auto & r : rows) {
        nabla_tensor * x = nabla_new_tensor_2d(c, NABLA_TYPE_F32, r.ncols, r.nrows);
        const nabla_cuda_reduce_rows_plan sum = nabla_cuda_plan_reduce_rows(nabla_sum_rows(c, x), r.nsm);
        const nabla_cuda_reduce_rows_plan mean = nabla_cuda_plan_reduce_rows(nabla_mean(c, x), r.nsm);
        EXPECT_EQ(sum.block, r.block) << r.name;
        EXPECT_EQ(mean.block, r.block) << r.name;
        EXPECT_EQ(sum.nrows, r.nrows) << r.name;
        EXPECT_FALSE(sum.strided) << r.name;
    }
}

TEST(CudaReduceRows, PackedRowsStridedPlanesTakeTheStridedKernel) {
    ctx_ptr ctx = make_ctx(1, true);
    nabla_context * c = ctx.get();
    // rows of 16 packed floats, 3 rows a plane, planes 64 floats apart
    nabla_tensor * base = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 64, 4);
    nabla_tensor * v = nabla_view_3d(c, base, 16, 3, 4, 16 * sizeof(float), 64 * sizeof(float), 0);
    const nabla_cuda_reduce_rows_plan p = nabla_cuda_plan_reduce_rows(nabla_sum_rows(c, v), 80);
    EXPECT_TRUE(p.strided);
    EXPECT_EQ(p.nrows, 12);
    EXPECT_EQ(p.ne1, 3);
    EXPECT_EQ(p.ne2, 4);
    EXPECT_EQ(p.nb1, 64);
    EXPECT_EQ(p.nb2, 256);
}

TEST(CudaMean, DeviceWideSumOnlyForOneLongRow) {
    // the faked state: (a record holds an instantiated graph, the stream captures, graphs enabled)
    const struct {
        const char * name;
        bool instantiated, capturing, enabled;
        bool quiet;
    } states[] = {
        {"nothing captured", false, false, false, true},
        {"an instantiated graph, graphs off", true, false, false, false},
        {"capturing, graphs off", false, true, false, false},
        {"an instantiated graph, graphs on", true, false, true, true},
        {"capturing, graphs on", false, true, true, true},
    };
    for (const auto & s : states) {
        const bool g = nabla_cuda_mean_graphs_quiet(s.instantiated, s.capturing, s.enabled);
        EXPECT_EQ(g, s.quiet) << s.name;
        EXPECT_EQ(nabla_cuda_mean_uses_cub(1, 50000, g), !s.quiet) << s.name;
        EXPECT_TRUE(nabla_cuda_mean_uses_cub(1, 70000, g)) << s.name;
        EXPECT_FALSE(nabla_cuda_mean_uses_cub(1, 30000, g)) << s.name;
        EXPECT_FALSE(nabla_cuda_mean_uses_cub(2, 70000, g)) << s.name;
    }
    EXPECT_FALSE(nabla_cuda_mean_uses_cub(1, 65536, true));
    EXPECT_TRUE(nabla_cuda_mean_uses_cub(1, 65537, true));
    EXPECT_FALSE(nabla_cuda_mean_uses_cub(1, 32768, false));
    EXPECT_TRUE(nabla_cuda_mean_uses_cub(1, 32769, false));
}

TEST(CudaReduce, FatalChecks) {
    ctx_ptr ctx = make_ctx(1, true);
    nabla_context * c = ctx.get();
    nabla_tensor * f16 = nabla_new_tensor_2d(c, NABLA_TYPE_F16, 8, 4);
    nabla_tensor * f32 = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 8, 4);
    nabla_tensor * t = nabla_transpose(c, f32);
    nabla_tensor * sum_rows_f16 = nabla_sum_rows(c, f16);
    nabla_tensor * sum_rows_t = nabla_sum_rows(c, t);
    nabla_tensor * sum_f16 = nabla_sum(c, f16);
    nabla_tensor * sum_gap = nabla_sum(c, nabla_view_2d(c, f32, 4, 4, 8 * sizeof(float), 0));
    tarn_test::expect_fatal([&] { nabla_cuda_plan_reduce_rows(sum_rows_f16, 80); },
                            assert_text("src0->type == NABLA_TYPE_F32"));
    tarn_test::expect_fatal([&] { nabla_cuda_plan_reduce_rows(sum_rows_t, 80); },
                            assert_text("nabla_is_contiguous_rows(src0)"));
    tarn_test::expect_fatal([&] { nabla_cuda_check_sum(sum_f16); }, assert_text("src0->type == NABLA_TYPE_F32"));
    tarn_test::expect_fatal([&] { nabla_cuda_check_sum(sum_gap); },
                            assert_text("nabla_is_contiguously_allocated(src0)"));
    // a permuted source whose bytes are exactly its elements is summed whole
    nabla_cuda_check_sum(nabla_sum(c, t));
}

// The butterfly over lane distances 16 ... 1: lane 0's result.
float warp_butterfly(std::vector<float> v) {
    for (int offset = 16; offset > 0; offset >>= 1) {
        std::vector<float> n(32);
        for (int l = 0; l < 32; ++l) {
            n[l] = v[l] + v[l ^ offset];
        }
        v = n;
    }
    return v[0];
}

// What thread 0 of one block of bs threads computes for a row.
float block_model(const float * x, int64_t ncols, int bs) {
    std::vector<float> warp_sums;
    for (int w = 0; w < bs / 32; ++w) {
        std::vector<float> lanes(32);
        for (int l = 0; l < 32; ++l) {
            lanes[l] = nabla_cuda_reduce_row_thread(x, ncols, w * 32 + l, bs);
        }
        warp_sums.push_back(warp_butterfly(lanes));
    }
    if (bs <= 32) {
        return warp_sums[0];
    }
    std::vector<float> lanes(32, 0.0f);
    for (size_t l = 0; l < warp_sums.size(); ++l) {
        lanes[l] = warp_sums[l];
    }
    return warp_butterfly(lanes);
}

TEST(CudaReduceRows, HostRunBlockMatchesTheCpuBackend) {
    const struct {
        int64_t ncols, nrows;
        int nsm;
    } rows[] = {
        {100, 1000, 8},   // blocks of 32
        {5000, 600, 8},   // blocks of 128
        {3000, 3, 80},    // blocks of 512
        {7, 3, 80},       // a row shorter than the block: surplus threads add 0
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.ncols);
        tarn_test::op_ctx oc(64u << 20);
        nabla_context * c = oc.ctx();
        nabla_tensor * x = oc.tensor(NABLA_TYPE_F32, {r.ncols, r.nrows});
        tarn_test::fill_random(x, 7, -1.0f, 1.0f);
        nabla_tensor * sum = nabla_sum_rows(c, x);
        nabla_tensor * mean = nabla_mean(c, x);
        tarn_test::run_graph(sum, 1);
        tarn_test::run_graph(mean, 1);
        const nabla_cuda_reduce_rows_plan p = nabla_cuda_plan_reduce_rows(sum, r.nsm);
        const std::vector<float> want_sum = tarn_test::read_f32(sum);
        const std::vector<float> want_mean = tarn_test::read_f32(mean);
        for (int64_t row = 0; row < r.nrows; ++row) {
            const float s = block_model((const float *) x->data + row * r.ncols, r.ncols, (int) p.block);
            ASSERT_NEAR(s, want_sum[row], 1e-5f * std::fmax(1.0f, (float) r.ncols / 100)) << "row " << row;
            ASSERT_NEAR(s / (float) r.ncols, want_mean[row], 1e-6f) << "row " << row;
        }
    }
    // rows of length 0: 0 / 0
    const float empty = block_model(nullptr, 0, 512);
    EXPECT_EQ(empty, 0.0f);
    EXPECT_TRUE(std::isnan(empty / 0.0f));
}

}   // namespace
