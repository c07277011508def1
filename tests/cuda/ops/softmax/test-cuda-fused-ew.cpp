// The fused softcap, clip-rows and situ kernels without a GPU: their element functions, fed with
// the slots of the node runs as models build them with the tensor library, against the CPU
// backend computing those runs node by node; and the clip-rows block size.
#include "base/nabla-impl.h"
#include "cpu-test-util.h"
#include "ops/softmax/cuda-fused-ew-threads.h"
#include "ops/softmax/cuda-fused-ew.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// The kernels' constants are read back from the built nodes, not from the test's literals, so a
// node that stores them in other slots fails here. As used below, SCALE keeps its factor in slot 0
// and its bias in slot 1, FILL its value in slot 0, CLAMP its bounds in 0 and 1.
float slot(const nabla_tensor * t, int i) { return nabla_get_op_params_f32(t, i); }

// tanh.approx.f32 keeps a relative error below 2^-10.9; the kernels' results may move that much.
constexpr float k_fast_tanh_rel = 1.0f / 1024.0f;

// The cases sit on both sides of each switch. With 46 as nsm the block leaves 512 between 91 and
// 92 rows, and with 132 between 263 and 264, so at twice nsm. From there on the width decides:
// 1023 columns expect 32, 1024 expect 128.
TEST(CudaClipRows, BlockSize) {
    const struct {
        int64_t nrows, ncols;
        int nsm;
        int expect;
    } rows[] = {
        {1, 64, 46, 512},    {91, 64, 46, 512},      {92, 64, 46, 32},   {92, 1023, 46, 32},
        {92, 1024, 46, 128}, {5000, 4096, 132, 128}, {263, 8, 132, 512}, {264, 8, 132, 32},
    };
    for (const auto & r : rows) {
        EXPECT_EQ(nabla_cuda_clip_rows_block(r.nrows, r.ncols, r.nsm), r.expect)
            << r.nrows << " rows of " << r.ncols << " on " << r.nsm;
    }
}

// Inputs up to 400 in size reach about 13.3 after the first SCALE, where tanh is 1 in float
// precision, so both the curved part and the flat ends of the cap are compared.
TEST(CudaSoftcap, MatchesTheUnfusedRun) {
    tarn_test::op_ctx oc;
    nabla_context * c = oc.ctx();
    nabla_tensor * x = oc.tensor(NABLA_TYPE_F32, {64, 8});
    tarn_test::fill_random(x, 41, -400.0f, 400.0f);
    // SCALE, TANH, SCALE as the attention and output heads build it
    nabla_tensor * s1 = nabla_scale(c, x, 1.0f / 30.0f);
    nabla_tensor * s2 = nabla_scale(c, nabla_tanh(c, s1), 30.0f);
    tarn_test::run_graph(s2, 1);
    const std::vector<float> xs = tarn_test::read_f32(x);
    const std::vector<float> want = tarn_test::read_f32(s2);
    for (size_t i = 0; i < xs.size(); ++i) {
        const float got = nabla_cuda_softcap(xs[i], slot(s1, 0), slot(s2, 0));
        // The cap is checked without tolerance: a tanh that overshoots 1 even slightly fails here,
        // although the relative tolerance of the next check would let it pass.
        EXPECT_LE(std::fabs(got), 30.0f) << i;
        // At a wanted value of 30 the tolerance is about 0.03; the absolute 1e-6 matters only near
        // zero, where the relative part vanishes.
        EXPECT_NEAR(got, want[i], 1e-6f + k_fast_tanh_rel * std::fabs(want[i])) << i;
    }
}

// The row loop of the kernel on the host: every thread's partial sums, the factor, the values.
template <bool has_weight>
std::vector<float> host_clip_rows(const float * x, const float * w, const float * t, int ncols, int64_t nrows,
                                  int rows_w, float cval, float b, float lo, float hi, int block) {
    std::vector<float> dst((size_t) (ncols * nrows));
    for (int64_t r = 0; r < nrows; ++r) {
        float sum = 0.0f;
        // All thread ids of the block must be added before the factor is taken, since the norm
        // needs the whole row. Ids that have no column to read must add 0.
        for (int tid = 0; tid < block; ++tid) {
            sum += nabla_cuda_clip_rows_partial<has_weight>(tid, block, r, ncols, x, w, rows_w);
        }
        // A non-null t gives each row its own numerator; otherwise every row shares cval.
        const float factor = nabla_cuda_clip_row_factor(sum, t ? t[r] : cval, b, lo, hi);
        for (int col = 0; col < ncols; ++col) {
            dst[r * ncols + col] = nabla_cuda_clip_rows_value<has_weight>(x, w, r, ncols, rows_w, col) * factor;
        }
    }
    return dst;
}

// The run of inkling2's clip norm: [MUL], SQR, SUM_ROWS, SQRT, SCALE(1, b), FILL c, DIV, CLAMP, MUL.
struct clip_run {
    // The final MUL scales this same tensor, so with a weight the result is the clipped x * w, not
    // x.
    nabla_tensor * y;      // the value whose norm is taken (x, or x * w)
    nabla_tensor * bias;   // the SCALE node
    nabla_tensor * fill;   // the FILL node, or null with a per-row numerator
    nabla_tensor * clamp;
    nabla_tensor * out;
};

// Builds y * clamp(c / (norm(y) + b), 0, 1) row by row and keeps the nodes whose slots the kernel
// needs. A null w skips the first MUL; a non-null t takes the place of the FILL, and cval is then
// unused.
clip_run build_clip(nabla_context * c, nabla_tensor * x, nabla_tensor * w, nabla_tensor * t, float cval, float b) {
    clip_run run;
    run.y = w ? nabla_mul(c, x, w) : x;
    nabla_tensor * n = nabla_sqrt(c, nabla_sum_rows(c, nabla_sqr(c, run.y)));
    run.bias = nabla_scale_bias(c, n, 1.0f, b);
    // The shape of 1 by ne1 by ne2 matches the norms, one numerator per row.
    run.fill = t ? nullptr : nabla_fill(c, nabla_new_tensor_3d(c, NABLA_TYPE_F32, 1, n->ne[1], n->ne[2]), cval);
    // The upper bound of 1 means rows are only ever shrunk. For a zero row, b keeps the divisor
    // above zero: 1 / 1e-6 is clamped to 1, and the row stays zero.
    run.clamp = nabla_clamp(c, nabla_div(c, t ? t : run.fill, run.bias), 0.0f, 1.0f);
    run.out = nabla_mul(c, run.y, run.clamp);
    return run;
}

TEST(CudaClipRows, MatchesTheUnfusedRun) {
    tarn_test::op_ctx oc;
    nabla_context * c = oc.ctx();
    {
        SCOPED_TRACE("c 1, b 1e-6, lo 0, hi 1: norm 2 halved, norm 0.5 kept, zero row zero");
        nabla_tensor * x = oc.tensor(NABLA_TYPE_F32, {4, 3});
        // First row: four squares sum to 4, the norm is 2, the factor about 0.5. Second row: the
        // norm is 0.5, the quotient about 2, clamped to 1.
        tarn_test::write_f32(x, {1.0f, -1.0f, 1.0f, 1.0f, 0.25f, 0.25f, -0.25f, 0.25f, 0.0f, 0.0f, 0.0f, 0.0f});
        const clip_run run = build_clip(c, x, nullptr, nullptr, 1.0f, 1e-6f);
        tarn_test::run_graph(run.out, 1);
        const std::vector<float> want = tarn_test::read_f32(run.out);
        const std::vector<float> got = host_clip_rows<false>((const float *) x->data, nullptr, nullptr, 4, 3, 1,
                                                             slot(run.fill, 0), slot(run.bias, 1), slot(run.clamp, 0),
                                                             slot(run.clamp, 1), nabla_cuda_clip_rows_block(3, 4, 1));
        // Fixed values beside the CPU's result, so an error shared by both computations still
        // shows.
        const std::vector<float> expect = {0.5f, -0.5f, 0.5f, 0.5f, 0.25f, 0.25f, -0.25f, 0.25f, 0, 0, 0, 0};
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_NEAR(got[i], want[i], 1e-6f) << i;
            EXPECT_NEAR(got[i], expect[i], 1e-6f) << i;
        }
    }
    {
        SCOPED_TRACE("weight of ne1 rows reused for every i2, per-row numerator, rows wider than a block");
        // No block size in the table above exceeds 512, so with 600 columns some threads have to
        // sum more than one.
        const int ncols = 600;
        nabla_tensor * x = oc.tensor(NABLA_TYPE_F32, {ncols, 3, 2});
        // The weight has 3 rows for the 6 of x, so row 4 must use weight row 1 again; rows_w
        // carries that 3 to the kernel.
        nabla_tensor * w = oc.tensor(NABLA_TYPE_F32, {ncols, 3});
        nabla_tensor * t = oc.tensor(NABLA_TYPE_F32, {1, 3, 2});
        tarn_test::fill_random(x, 51, -1.0f, 1.0f);
        tarn_test::fill_random(w, 52, 0.0f, 2.0f);
        // The numerators fall on both sides of the clamp: 1e4 is far above the largest possible
        // norm, 2 * sqrt(600) or about 49, so its row keeps factor 1, while 0.5 shrinks its row
        // strongly.
        tarn_test::write_f32(t, {3.0f, 40.0f, 0.5f, 1e4f, 8.0f, 12.0f});
        const clip_run run = build_clip(c, x, w, t, 0.0f, 0.25f);
        tarn_test::run_graph(run.out, 1);
        const std::vector<float> want = tarn_test::read_f32(run.out);
        // The cval passed here is 0, so a kernel that ignored t would give zero rows and fail.
        const std::vector<float> got = host_clip_rows<true>(
            (const float *) x->data, (const float *) w->data, (const float *) t->data, ncols, 6, (int) nabla_nrows(w),
            0.0f, slot(run.bias, 1), slot(run.clamp, 0), slot(run.clamp, 1), nabla_cuda_clip_rows_block(6, ncols, 132));
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_NEAR(got[i], want[i], 1e-6f + 1e-5f * std::fabs(want[i])) << i;
        }
    }
}

// The gate-up product's two halves: g the first ne0 columns, u the next, rows 2 ne0 apart.
struct situ_case {
    const char * name;
    // Each s and b pair is the scale and bias of the node with the same number below: sc0, sc2,
    // sc6 and sc8.
    float s0, b0, s2, b2, s6, b6, s8, b8;
};

TEST(CudaSitu, MatchesTheUnfusedRunOnAMergedGateUp) {
    const float beta = 1.5f, linear_beta = 4.0f;
    // In the first case all biases are 0, so swapped bias slots would go unnoticed; the eight
    // distinct values of the second case expose any swap.
    const situ_case cases[] = {
        {"as the feed-forward builders make it", 1.0f / beta, 0.0f, beta, 0.0f, 1.0f / linear_beta, 0.0f, linear_beta,
         0.0f},
        {"every scale and bias its own value", 0.7f, 0.1f, 1.9f, -0.2f, 0.3f, 0.4f, 2.6f, 0.05f},
    };
    for (const situ_case & sc : cases) {
        SCOPED_TRACE(sc.name);
        tarn_test::op_ctx oc;
        nabla_context * c = oc.ctx();
        const int64_t ne0 = 48, rows = 5;
        nabla_tensor * merged = oc.tensor(NABLA_TYPE_F32, {2 * ne0, rows});
        tarn_test::fill_random(merged, 61, -6.0f, 6.0f);
        nabla_tensor * g = nabla_view_2d(c, merged, ne0, rows, merged->nb[1], 0);
        nabla_tensor * u = nabla_view_2d(c, merged, ne0, rows, merged->nb[1], (size_t) ne0 * sizeof(float));
        nabla_tensor * sc0 = nabla_scale_bias(c, g, sc.s0, sc.b0);
        nabla_tensor * sc2 = nabla_scale_bias(c, nabla_tanh(c, sc0), sc.s2, sc.b2);
        // The sigmoid takes the raw g, not the scaled sc0, so the kernel needs g itself for both
        // factors.
        nabla_tensor * a = nabla_mul(c, sc2, nabla_sigmoid(c, g));
        nabla_tensor * sc6 = nabla_scale_bias(c, u, sc.s6, sc.b6);
        nabla_tensor * sc8 = nabla_scale_bias(c, nabla_tanh(c, sc6), sc.s8, sc.b8);
        nabla_tensor * act = nabla_mul(c, a, sc8);
        tarn_test::run_graph(act, 1);
        // The loop below uses i as a packed index into the result, while the inputs need the
        // strided offset.
        ASSERT_TRUE(nabla_is_contiguous(act));
        const std::vector<float> want = tarn_test::read_f32(act);

        const int64_t stride = (int64_t) (g->nb[1] / sizeof(float));
        EXPECT_EQ(stride, 2 * ne0);
        const float * gd = (const float *) g->data;
        const float * ud = (const float *) u->data;
        for (int64_t i = 0; i < nabla_nelements(act); ++i) {
            // One offset serves both halves, as the views share their row stride. For i = 50 it is
            // row 1, column 2: 96 + 2 = 98.
            const int64_t off = nabla_cuda_situ_offset(i, ne0, stride);
            EXPECT_EQ(off, (i / ne0) * 2 * ne0 + i % ne0);
            // the slots in the entry's order: first, second, third and fourth SCALE
            const float got = nabla_cuda_situ(gd[off], ud[off], slot(sc0, 0), slot(sc0, 1), slot(sc2, 0), slot(sc2, 1),
                                              slot(sc6, 0), slot(sc6, 1), slot(sc8, 0), slot(sc8, 1));
            // Two approximated tanh values enter the product, so their relative errors add up; the
            // factor 3 leaves some room above that.
            ASSERT_NEAR(got, want[i], 1e-6f + 3 * k_fast_tanh_rel * std::fabs(want[i])) << i;
        }
    }
}

}   // namespace
