// Pooling and padding without a GPU: the kernel choices (warp or per-thread two-dimensional, row or
// per-element one-dimensional with the row kernel's block size by rows per multiprocessor), what one
// thread or lane computes (run on the host, the warp's butterfly and the block's reduction modelled
// on the host) against the CPU backend, the documented averaging and lowest-float rules, circular
// and constant padding, and that every instance a plan names exists.
#include "cuda-test-support.h"
#include "ops/conv/cuda-pool-pad.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using tarn_test::assert_text;
using tarn_test::expect_fatal;

// The warp's butterfly over lane distances 16, 8, 4, 2, 1; every lane ends with the same value.
float butterfly(std::vector<float> v, int kind) {
    // Needs exactly 32 entries in v. Each round pairs lanes whose numbers differ in one bit, so
    // after five rounds every lane holds the combination of all 32 inputs.
    for (int off = 16; off > 0; off >>= 1) {
        // Results go to a second vector because both partners must read the values from before the
        // round. Updating v in place would let lane l ^ off combine a value that already contains
        // its own.
        std::vector<float> next(32);
        for (int l = 0; l < 32; ++l) {
            next[l] = nabla_cuda_pool_combine(kind, v[l], v[l ^ off]);
        }
        v = next;
    }
    return v[0];
}

// Runs the plan for each output element on the host. Results start as NAN, which compares equal to
// nothing, so an element the kernel code never writes cannot pass an EXPECT_EQ by chance.
std::vector<float> run_pool2d(const nabla_cuda_pool2d_plan & plan, const float * src) {
    std::vector<float> got(plan.p.E, NAN);
    for (int g = 0; g < plan.p.E; ++g) {
        if (plan.warp) {
            // In warp mode one output takes 32 lanes: each lane folds its share of the window and
            // the butterfly joins the partial results. In the other mode a single thread folds the
            // whole window and stores the output itself.
            std::vector<float> lanes(32);
            for (int l = 0; l < 32; ++l) {
                lanes[l] = nabla_cuda_pool2d_lane(src, plan.p, g, l);
            }
            got[g] = butterfly(lanes, plan.p.kind);
        } else {
            nabla_cuda_pool2d_thread(src, got.data(), plan.p, g);
        }
    }
    return got;
}

// The last field is the expected kernel choice; the others are the arguments for building the
// node.
struct pool2d_row {
    const char * name;
    int k0, k1, s0, s1, p0, p1;
    bool warp;
};

TEST(CudaPool2d, KernelChoiceAndCpuReference) {
    // The windows sit on both sides of the choice: 4 * 8 = 32 and 8 * 8 = 64 elements take the
    // warp kernel, 4 * 7 = 28 and 3 * 3 = 9 the per-thread one.
    const std::vector<pool2d_row> rows = {
        {"4x8 window: 32 elements, warp", 4, 8, 2, 2, 1, 1, true},
        {"4x7 window: per-thread", 4, 7, 2, 2, 1, 1, false},
        {"3x3 stride 1 padding 1", 3, 3, 1, 1, 1, 1, false},
        {"8x8 no padding", 8, 8, 4, 4, 0, 0, true},
    };
    for (const pool2d_row & r : rows) {
        for (nabla_op_pool kind : {NABLA_OP_POOL_MAX, NABLA_OP_POOL_AVG}) {
            SCOPED_TRACE(std::string(r.name) + (kind == NABLA_OP_POOL_MAX ? " max" : " avg"));
            auto ctx = tarn_test::make_ctx(8);
            nabla_tensor * src = nabla_new_tensor_4d(ctx.get(), NABLA_TYPE_F32, 13, 11, 3, 2);
            nabla_tensor * node =
                nabla_pool_2d(ctx.get(), src, kind, r.k0, r.k1, r.s0, r.s1, (float) r.p0, (float) r.p1);
            std::mt19937 rng(31);
            tarn_test::fill_uniform(src, rng);
            tarn_test::cpu_compute(ctx.get(), node);
            const nabla_cuda_pool2d_plan plan = nabla_cuda_plan_pool_2d(node);
            EXPECT_EQ(plan.warp, r.warp);
            EXPECT_EQ(plan.block.x, 256u);
            // A block of 256 threads holds 8 warps, and so yields 8 outputs with the warp kernel
            // but 256 with one thread per output. Both divisions round up: 100 outputs need 13
            // blocks or 1.
            EXPECT_EQ(plan.grid.x, (unsigned) (r.warp ? (plan.p.E + 7) / 8 : (plan.p.E + 255) / 256));
            const std::vector<float> got = run_pool2d(plan, (const float *) src->data);
            // the maximum is exact; the average agrees up to summation order
            tarn_test::expect_close(node, got.data(), kind == NABLA_OP_POOL_MAX ? 0.0f : 1e-6f);
            // the other kernel on the same node gives the same maximum
            nabla_cuda_pool2d_plan other = plan;
            // Only the flag changes. The copy keeps the grid of the first choice, which does no
            // harm here because run_pool2d reads just the flag and the parameters.
            other.warp = !plan.warp;
            tarn_test::expect_close(node, run_pool2d(other, (const float *) src->data).data(),
                                    kind == NABLA_OP_POOL_MAX ? 0.0f : 1e-6f);
        }
    }
    EXPECT_NE(nabla_cuda_pool2d_kernel(false), nullptr);
    EXPECT_NE(nabla_cuda_pool2d_kernel(true), nullptr);
}

TEST(CudaPool2d, AverageDividesByWindowAndMaxOverPaddingIsLowest) {
    auto ctx = tarn_test::make_ctx(4);
    nabla_tensor * src = nabla_new_tensor_4d(ctx.get(), NABLA_TYPE_F32, 4, 4, 1, 1);
    for (int i = 0; i < 16; ++i) {
        ((float *) src->data)[i] = 1.0f;
    }
    // window 2x2, padding 1: output (0, 0) covers one input element and three padded ones
    nabla_tensor * avg = nabla_pool_2d(ctx.get(), src, NABLA_OP_POOL_AVG, 2, 2, 2, 2, 1, 1);
    const std::vector<float> a = run_pool2d(nabla_cuda_plan_pool_2d(avg), (const float *) src->data);
    // The sum is 1 and the divisor is the full window of 4, padded positions included. Dividing by
    // the elements inside the input would give 1 instead.
    EXPECT_EQ(a[0], 0.25f);
    // a window wholly in the padding, and one of -inf values
    nabla_tensor * mx = nabla_pool_2d(ctx.get(), src, NABLA_OP_POOL_MAX, 2, 2, 2, 2, 1, 1);
    nabla_cuda_pool2d_plan mp = nabla_cuda_plan_pool_2d(mx);
    // The padding is changed in the finished plan, so the number of outputs stays as planned. Only
    // output 0 is checked.
    mp.p.ph = mp.p.pw = 3;
    EXPECT_EQ(run_pool2d(mp, (const float *) src->data)[0], -FLT_MAX);
    // Negative infinity lies below -FLT_MAX, so this input tells a maximum that starts from
    // -FLT_MAX from one that starts from -INFINITY. Both kernels must return the finite value.
    for (int i = 0; i < 16; ++i) {
        ((float *) src->data)[i] = -INFINITY;
    }
    for (bool warp : {false, true}) {
        nabla_cuda_pool2d_plan p = nabla_cuda_plan_pool_2d(mx);
        p.warp = warp;
        EXPECT_EQ(run_pool2d(p, (const float *) src->data)[0], -FLT_MAX);
    }
}

TEST(CudaPool2d, TypeChecks) {
    auto ctx = tarn_test::make_ctx(1, true);
    nabla_tensor * n = nabla_pool_2d(ctx.get(), nabla_new_tensor_4d(ctx.get(), NABLA_TYPE_F32, 4, 4, 1, 1),
                                     NABLA_OP_POOL_MAX, 2, 2, 2, 2, 0, 0);
    // The type is changed on the finished node so that the planner's own check is what fails. It
    // is set back before the destination is tested, or the source check would fire first again.
    n->src[0]->type = NABLA_TYPE_F16;
    expect_fatal([&] { nabla_cuda_plan_pool_2d(n); }, assert_text("src0->type == NABLA_TYPE_F32"));
    n->src[0]->type = NABLA_TYPE_F32;
    n->type = NABLA_TYPE_F16;
    expect_fatal([&] { nabla_cuda_plan_pool_2d(n); }, assert_text("dst->type == NABLA_TYPE_F32"));
}

// The row kernel on the host: each thread's fold, the warps' butterflies, then the 32-float array
// across warps (absent entries the identity) and one more butterfly.
float run_pool1d_row(const float * x, int n, int kind, int nth) {
    // The thread count must be a multiple of 32, and at most 1024 so that the warp results fit the
    // 32 lanes below. With 300 columns and 512 threads some threads get no element, and their fold
    // must leave the result unchanged.
    std::vector<float> per_thread(nth);
    for (int t = 0; t < nth; ++t) {
        // The kind is a template argument of the fold, so the run-time value has to select one of
        // two instances: 0 is the maximum, 1 the sum for the average.
        per_thread[t] =
            kind == 0 ? nabla_cuda_pool1d_row_fold<0>(x, n, t, nth) : nabla_cuda_pool1d_row_fold<1>(x, n, t, nth);
    }
    std::vector<float> warps;
    for (int w = 0; w < nth / 32; ++w) {
        warps.push_back(
            butterfly(std::vector<float>(per_thread.begin() + w * 32, per_thread.begin() + w * 32 + 32), kind));
    }
    float v = warps[0];
    // A block of 32 threads is a single warp and is already finished. With 512 threads, 16 warp
    // results fill lanes 0 to 15 and the other 16 keep the identity, so the second butterfly
    // ignores them.
    if (nth > 32) {
        std::vector<float> lanes(32, kind == 0 ? -INFINITY : 0.0f);
        for (size_t w = 0; w < warps.size(); ++w) {
            lanes[w] = warps[w];
        }
        v = butterfly(lanes, kind);
    }
    // The threads only sum, so the average needs one division at the end, by the row length,
    // because on this path the window is the whole row.
    return kind == 0 ? v : nabla_cuda_div_fast(v, (float) n);
}

// The last two fields are the expected path and block size. The multiprocessor count nsm is handed
// to the planner, so the expected block size does not depend on the machine running the test.
struct pool1d_row {
    const char * name;
    int IW, k0, p0, rows, nsm;
    bool row;
    unsigned block;
};

TEST(CudaPool1d, PathBlockAndCpuReference) {
    // The second, third and fourth cases each change one thing that rules out the row path: a
    // window shorter than the row, padding, or too few columns. The last two have 16 / 8 = 2 rows
    // per multiprocessor and differ in the number of columns.
    const std::vector<pool1d_row> rows = {
        {"300 columns, k0 300: row path, few rows per SM: 512", 300, 300, 0, 4, 8, true, 512},
        {"300 columns, k0 299: per-element", 300, 299, 0, 4, 8, false, 256},
        {"k0 300 with padding: per-element", 300, 300, 1, 4, 8, false, 256},
        {"255 columns: per-element", 255, 255, 0, 4, 8, false, 256},
        {"two rows per SM, under 1024 columns: 32", 300, 300, 0, 16, 8, true, 32},
        {"two rows per SM, 1024 columns: 128", 1024, 1024, 0, 16, 8, true, 128},
    };
    for (const pool1d_row & r : rows) {
        for (nabla_op_pool kind : {NABLA_OP_POOL_MAX, NABLA_OP_POOL_AVG}) {
            SCOPED_TRACE(std::string(r.name) + (kind == NABLA_OP_POOL_MAX ? " max" : " avg"));
            auto ctx = tarn_test::make_ctx(8);
            nabla_tensor * src = nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_F32, r.IW, r.rows);
            // The window length is passed twice, the second time as the stride.
            nabla_tensor * node = nabla_pool_1d(ctx.get(), src, kind, r.k0, r.k0, r.p0);
            std::mt19937 rng(37);
            tarn_test::fill_uniform(src, rng);
            tarn_test::cpu_compute(ctx.get(), node);
            const nabla_cuda_pool1d_plan plan = nabla_cuda_plan_pool_1d(node, r.nsm);
            EXPECT_EQ(plan.row, r.row);
            EXPECT_EQ(plan.block.x, r.block);
            std::vector<float> got(nabla_nelements(node), NAN);
            if (plan.row) {
                // The row kernel spends a whole block on each row, so the grid is as long as the
                // number of rows and each row gives one output.
                EXPECT_EQ(plan.grid.x, (unsigned) r.rows);
                for (int row = 0; row < r.rows; ++row) {
                    got[row] = run_pool1d_row((const float *) src->data + (size_t) row * r.IW, r.IW, plan.p.kind,
                                              (int) plan.block.x);
                }
            } else {
                EXPECT_EQ(plan.grid.x, (unsigned) ((plan.p.total + 255) / 256));
                for (int g = 0; g < plan.p.total; ++g) {
                    nabla_cuda_pool1d_thread((const float *) src->data, got.data(), plan.p, g);
                }
            }
            // The maximum must match exactly. The average may differ slightly because up to 1024
            // values are added in another order than on the CPU.
            tarn_test::expect_close(node, got.data(), kind == NABLA_OP_POOL_MAX ? 0.0f : 1e-5f);
        }
    }
    EXPECT_NE(nabla_cuda_pool1d_kernel(false, 0), nullptr);
    EXPECT_NE(nabla_cuda_pool1d_kernel(true, NABLA_OP_POOL_MAX), nullptr);
    EXPECT_NE(nabla_cuda_pool1d_kernel(true, NABLA_OP_POOL_AVG), nullptr);
}

TEST(CudaPool1d, AverageDividesByTheCountInsideTheRow) {
    const float x[4] = {1.0f, 2.0f, 3.0f, 4.0f};
    // window 3, stride 3, padding 1: output 0 covers positions -1 .. 1, two inside the row
    const nabla_cuda_pool1d_params p = {4, 2, 3, 3, 1, 2, NABLA_OP_POOL_AVG};
    float out[2] = {NAN, NAN};
    nabla_cuda_pool1d_thread(x, out, p, 0);
    nabla_cuda_pool1d_thread(x, out, p, 1);
    // Output 0 is (1 + 2) / 2 and output 1, over positions 2 to 4, is (3 + 4) / 2. Dividing by the
    // window of 3, as the two-dimensional average does, would give 1 for output 0.
    EXPECT_EQ(out[0], 1.5f);
    EXPECT_EQ(out[1], 3.5f);
    // a window with no element inside the row averages to 0, its maximum is the lowest float
    const nabla_cuda_pool1d_params outside = {4, 1, 2, 1, 3, 1, NABLA_OP_POOL_AVG};
    // With window 2 and padding 3, output 0 covers positions -3 and -2. The count is 0, and a
    // plain 0 / 0 would give NAN rather than the expected 0.
    nabla_cuda_pool1d_thread(x, out, outside, 0);
    EXPECT_EQ(out[0], 0.0f);
    nabla_cuda_pool1d_params outside_max = outside;
    outside_max.kind = NABLA_OP_POOL_MAX;
    nabla_cuda_pool1d_thread(x, out, outside_max, 0);
    EXPECT_EQ(out[0], -FLT_MAX);
}

// Walks every thread of every block in the grid. The result has room for the destination only, so
// threads whose x index lies past the row end must write nothing: a row of 8 still gets 256
// threads.
std::vector<float> run_pad(const nabla_cuda_pad_plan & plan, const float * src) {
    std::vector<float> got((size_t) plan.p.ne0 * plan.p.ne1 * plan.p.ne2 * plan.p.ne3, NAN);
    for (unsigned bx = 0; bx < plan.grid.x; ++bx) {
        for (unsigned by = 0; by < plan.grid.y; ++by) {
            for (unsigned bz = 0; bz < plan.grid.z; ++bz) {
                for (int t = 0; t < 256; ++t) {
                    // The thread index runs on across blocks in x. The grid's y and z sizes are
                    // passed as well because a capped grid has fewer blocks than rows, and a
                    // thread then has further rows to cover.
                    nabla_cuda_pad_thread(src, got.data(), plan.p, (int) (bx * 256 + t), (int) by, (int) bz,
                                          (int) plan.grid.y, (int) plan.grid.z);
                }
            }
        }
    }
    return got;
}

TEST(CudaPad, ConstantModeMatchesCpuOnStridedSources) {
    auto ctx = tarn_test::make_ctx(8);
    nabla_tensor * stored = nabla_new_tensor_4d(ctx.get(), NABLA_TYPE_F32, 3, 5, 4, 2);
    nabla_tensor * src = nabla_permute(ctx.get(), stored, 1, 0, 2, 3);   // (5, 3, 4, 2), strided
    std::mt19937 rng(41);
    tarn_test::fill_uniform(stored, rng);
    struct row {
        const char * name;
        int pads[8];
    };
    const std::vector<row> rows = {
        {"no padding: a strided copy", {0, 0, 0, 0, 0, 0, 0, 0}},
        {"lp0 1 rp0 2", {1, 2, 0, 0, 0, 0, 0, 0}},
        {"every dimension", {1, 2, 2, 1, 1, 0, 0, 1}},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        nabla_tensor * node = nabla_pad_ext(ctx.get(), src, r.pads[0], r.pads[1], r.pads[2], r.pads[3], r.pads[4],
                                            r.pads[5], r.pads[6], r.pads[7]);
        tarn_test::cpu_compute(ctx.get(), node);
        const nabla_cuda_pad_plan plan = nabla_cuda_plan_pad(node);
        EXPECT_FALSE(plan.p.circular);
        // Strides count floats, not bytes. After the permutation, neighbours along the first
        // dimension lie one stored row of 3 apart, and neighbours along the second are adjacent.
        EXPECT_EQ(plan.p.s00, 3u);
        EXPECT_EQ(plan.p.s01, 1u);
        const std::vector<float> got = run_pad(plan, (const float *) src->data);
        tarn_test::expect_close(node, got.data(), 0.0f);
        // Picks the second case alone. Its rows are 5 + 3 = 8 long, so positions 0, 6 and 7 must
        // be zero and position 1 holds the first source value.
        if (r.pads[0] == 1 && r.pads[1] == 2 && r.pads[2] == 0) {
            for (int64_t row = 0; row < nabla_nrows(node); ++row) {
                const float * d = got.data() + row * node->ne[0];
                EXPECT_EQ(d[0], 0.0f);
                EXPECT_EQ(d[node->ne[0] - 1], 0.0f);
                EXPECT_EQ(d[node->ne[0] - 2], 0.0f);
                EXPECT_NE(d[1], 0.0f);
            }
        }
    }
    EXPECT_NE(nabla_cuda_pad_kernel(), nullptr);
}

TEST(CudaPad, CircularModeWraps) {
    auto ctx = tarn_test::make_ctx(4);
    nabla_tensor * src = nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_F32, 5, 3);
    for (int i = 0; i < 15; ++i) {
        ((float *) src->data)[i] = (float) i;
    }
    nabla_tensor * node = nabla_pad_ext(ctx.get(), src, 2, 1, 1, 0, 0, 0, 0, 0);
    // Circular mode is a separate operator parameter, set by hand after the eight pad lengths and
    // before planning, since the planner reads it.
    node->op_params[8] = 1;
    const nabla_cuda_pad_plan plan = nabla_cuda_plan_pad(node);
    EXPECT_TRUE(plan.p.circular);
    const std::vector<float> got = run_pad(plan, (const float *) src->data);
    // destination positions 0, 1, 2 of a row take source positions 3, 4, 0; the trailing one 0
    const int ne0 = 8;
    for (int i1 = 0; i1 < 4; ++i1) {
        // One leading row of padding shifts the rows by one, and adding 3 keeps the left operand
        // of % from going negative. Row 0 takes source row 2, row 1 takes source row 0.
        const int j1 = (i1 - 1 + 3) % 3;
        const std::vector<int> want = {3, 4, 0, 1, 2, 3, 4, 0};
        for (int i0 = 0; i0 < ne0; ++i0) {
            // Each source element holds its own index, so a wrong position shows as a wrong value.
            // Element (0, 0) expects 2 * 5 + 3 = 13.
            EXPECT_EQ(got[i1 * ne0 + i0], (float) (j1 * 5 + want[i0])) << i0 << "," << i1;
        }
    }
}

TEST(CudaPad, CircularLeadingPadLongerThanTheSource) {
    auto ctx = tarn_test::make_ctx(4);
    nabla_tensor * src = nabla_new_tensor_1d(ctx.get(), NABLA_TYPE_F32, 5);
    for (int i = 0; i < 5; ++i) {
        ((float *) src->data)[i] = (float) i;
    }
    // A leading pad of 7 exceeds the source length of 5, so adding the length once is not enough
    // to bring the first positions into range.
    nabla_tensor * node = nabla_pad_ext(ctx.get(), src, 7, 0, 0, 0, 0, 0, 0, 0);
    node->op_params[8] = 1;
    const std::vector<float> got = run_pad(nabla_cuda_plan_pad(node), (const float *) src->data);
    for (int i0 = 0; i0 < 12; ++i0) {
        // In C++ the remainder keeps the sign of the left operand, hence the second step: position
        // 0 gives -7 % 5 = -2, then (-2 + 5) % 5 = 3.
        EXPECT_EQ(got[i0], (float) (((i0 - 7) % 5 + 5) % 5)) << i0;
    }
}

TEST(CudaPad, GridAndChecks) {
    auto ctx = tarn_test::make_ctx(1, true);
    nabla_tensor * big = nabla_pad_ext(ctx.get(), nabla_new_tensor_4d(ctx.get(), NABLA_TYPE_F32, 300, 70000, 3, 30000),
                                       0, 0, 0, 0, 0, 0, 0, 0);
    const nabla_cuda_pad_plan plan = nabla_cuda_plan_pad(big);
    // 300 columns need two blocks of 256 threads. The 70000 rows and the 3 * 30000 = 90000 outer
    // slices both exceed 65535, CUDA's limit for a grid dimension, and are capped there.
    EXPECT_EQ(plan.grid.x, 2u);
    EXPECT_EQ(plan.grid.y, 65535u);
    EXPECT_EQ(plan.grid.z, 65535u);
    nabla_tensor * n = nabla_pad(ctx.get(), nabla_new_tensor_1d(ctx.get(), NABLA_TYPE_F32, 4), 1, 0, 0, 0);
    n->src[0]->type = NABLA_TYPE_F16;
    expect_fatal([&] { nabla_cuda_plan_pad(n); }, assert_text("src0->type == NABLA_TYPE_F32"));
    n->src[0]->type = NABLA_TYPE_F32;
    n->type = NABLA_TYPE_F16;
    expect_fatal([&] { nabla_cuda_plan_pad(n); }, assert_text("dst->type == NABLA_TYPE_F32"));
    // The destination has 3 elements but the source has none, so circular wrapping has no element
    // to take and would need a remainder by zero. The planner must refuse this node.
    nabla_tensor * empty = nabla_pad(ctx.get(), nabla_new_tensor_1d(ctx.get(), NABLA_TYPE_F32, 0), 3, 0, 0, 0);
    empty->op_params[8] = 1;
    expect_fatal([&] { nabla_cuda_plan_pad(empty); }, assert_text("nabla_nelements(src0) > 0"));
}

}   // namespace
