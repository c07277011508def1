// Pooling, resampling, padding, roll and windows on the CPU: small worked examples and plain
// loops over random data.
#include "op-harness.h"
#include "test-support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// The most negative finite float. Max pooling is expected to return it for a window that lies
// wholly in the padding, and the plain loop below starts its maximum from it.
constexpr float k_lowest = -3.4028235e38f;

using vec = std::vector<float>;

// One worked example: builds a node from the input and checks the output values exactly.
struct example {
    std::string name;
    std::vector<int64_t> ne;                                             // input extents
    // Values in memory order with dimension 0 running fastest, so {1, 2, 3, 4} with extents {2, 2}
    // is the rows (1, 2) and (3, 4).
    vec in;
    // Called again for each element type with a new context, so it must keep no tensor from an
    // earlier call.
    std::function<nabla_tensor *(op_ctx &, nabla_tensor *)> build;
    vec out;
};

} // namespace

// Each table entry is built in a context of its own and its graph run with one thread and then
// with three. The expected values are small enough to derive by hand: in "pool1d avg pad" the
// first window covers one padding cell, 1 and 2, giving 3 / 2 = 1.5, while in "pool2d avg pad" the
// corner window holds just the 1 and gives 1 / 4 = 0.25.
TEST(CpuOpsPool, WorkedExamples) {
    const vec abcd = {1, 2, 3, 4};
    const std::vector<example> table = {
        // 1-D average leaves the padding out of the count
        {"pool1d avg pad", {4}, abcd,
         [](op_ctx & oc, nabla_tensor * a) { return nabla_pool_1d(oc.ctx(), a, NABLA_OP_POOL_AVG, 3, 1, 1); },
         {1.5f, 2, 3, 3.5f}},
        {"pool1d max pad", {4}, abcd,
         [](op_ctx & oc, nabla_tensor * a) { return nabla_pool_1d(oc.ctx(), a, NABLA_OP_POOL_MAX, 3, 1, 1); },
         {2, 3, 4, 4}},
        {"pool1d avg window in padding", {2}, {5, 6},
         [](op_ctx & oc, nabla_tensor * a) { return nabla_pool_1d(oc.ctx(), a, NABLA_OP_POOL_AVG, 1, 1, 1); },
         {0, 5, 6, 0}},
        {"pool1d max window in padding", {2}, {5, 6},
         [](op_ctx & oc, nabla_tensor * a) { return nabla_pool_1d(oc.ctx(), a, NABLA_OP_POOL_MAX, 1, 1, 1); },
         {k_lowest, 5, 6, k_lowest}},
        {"pool1d stride 2 truncates", {5}, {1, 5, 2, 8, 9},
         [](op_ctx & oc, nabla_tensor * a) { return nabla_pool_1d(oc.ctx(), a, NABLA_OP_POOL_MAX, 2, 2, 0); },
         {5, 8}},
        // 2-D average divides by the whole window, padding included
        {"pool2d avg pad", {2, 2}, abcd,
         [](op_ctx & oc, nabla_tensor * a) { return nabla_pool_2d(oc.ctx(), a, NABLA_OP_POOL_AVG, 2, 2, 1, 1, 1, 1); },
         {0.25f, 0.75f, 0.5f, 1.0f, 2.5f, 1.5f, 0.75f, 1.75f, 1.0f}},
        {"pool2d max", {4, 2}, {1, 7, 3, 2, 5, 0, 9, 4},
         [](op_ctx & oc, nabla_tensor * a) { return nabla_pool_2d(oc.ctx(), a, NABLA_OP_POOL_MAX, 2, 2, 2, 2, 0, 0); },
         {7, 9}},
        // resampling
        {"upscale nearest x2", {2, 2}, abcd,
         [](op_ctx & oc, nabla_tensor * a) { return nabla_upscale(oc.ctx(), a, 2, NABLA_SCALE_MODE_NEAREST); },
         {1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4}},
        {"bilinear 2 to 4", {2}, {1, 5},
         [](op_ctx & oc, nabla_tensor * a) { return nabla_interpolate(oc.ctx(), a, 4, 1, 1, 1, NABLA_SCALE_MODE_BILINEAR); },
         {1, 2, 4, 5}},
        {"bilinear 2 to 4 align corners", {2}, {0, 3},
         [](op_ctx & oc, nabla_tensor * a) {
             // With aligned corners the end samples sit on the end inputs, so the step is (2 - 1)
             // / (4 - 1) = 1/3 and inputs 0 and 3 give 0, 1, 2, 3. Without the flag, output i
             // samples at (i + 0.5) / 2 - 0.5, which is -0.25, 0.25, 0.75 and 1.25; clamping the
             // ends gives the 1, 2, 4, 5 of the entry above.
             return nabla_interpolate(oc.ctx(), a, 4, 1, 1, 1, NABLA_SCALE_MODE_BILINEAR | NABLA_SCALE_FLAG_ALIGN_CORNERS);
         },
         {0, 1, 2, 3}},
        {"bicubic same size reproduces", {3, 2}, {1, -2, 3, 4, 0.5f, 6},
         [](op_ctx & oc, nabla_tensor * a) { return nabla_interpolate(oc.ctx(), a, 3, 2, 1, 1, NABLA_SCALE_MODE_BICUBIC); },
         {1, -2, 3, 4, 0.5f, 6}},
        {"antialias shrink of a constant", {8, 2}, vec(16, 2.5f),
         [](op_ctx & oc, nabla_tensor * a) {
             // Shrinking 8x2 to 2x1 blends many inputs into one output. A constant comes back
             // unchanged only if the weights of each output sum to one, so this checks the
             // normalisation and not the filter's shape.
             return nabla_interpolate(oc.ctx(), a, 2, 1, 1, 1, NABLA_SCALE_MODE_BILINEAR | NABLA_SCALE_FLAG_ANTIALIAS);
         },
         {2.5f, 2.5f}},
        // padding and roll
        {"pad zeros", {2, 2}, abcd,
         [](op_ctx & oc, nabla_tensor * a) { return nabla_pad_ext(oc.ctx(), a, 1, 0, 0, 1, 0, 0, 0, 0); },
         {0, 1, 2, 0, 3, 4, 0, 0, 0}},
        {"pad circular", {3}, {1, 2, 3},
         [](op_ctx & oc, nabla_tensor * a) {
             nabla_tensor * t = nabla_pad_ext(oc.ctx(), a, 1, 1, 0, 0, 0, 0, 0, 0);
             // Parameter 8 switches from zero filling to wrapping around. It is set on the
             // finished node, which works as long as it happens before the graph runs.
             t->op_params[8] = 1;
             return t;
         },
         {3, 1, 2, 3, 1}},
        {"pad reflect", {4}, abcd,
         [](op_ctx & oc, nabla_tensor * a) { return nabla_pad_reflect_1d(oc.ctx(), a, 2, 1); },
         {3, 2, 1, 2, 3, 4, 3}},
        {"pad reflect none", {4}, abcd,
         [](op_ctx & oc, nabla_tensor * a) { return nabla_pad_reflect_1d(oc.ctx(), a, 0, 0); },
         abcd},
        {"roll +1", {4}, abcd,
         [](op_ctx & oc, nabla_tensor * a) { return nabla_roll(oc.ctx(), a, 1, 0, 0, 0); },
         {4, 1, 2, 3}},
        {"roll -1", {4}, abcd,
         [](op_ctx & oc, nabla_tensor * a) { return nabla_roll(oc.ctx(), a, -1, 0, 0, 0); },
         {2, 3, 4, 1}},
        {"roll rows", {2, 3}, {1, 2, 3, 4, 5, 6},
         [](op_ctx & oc, nabla_tensor * a) { return nabla_roll(oc.ctx(), a, 1, -1, 0, 0); },
         {4, 3, 6, 5, 2, 1}},
    };
    for (const example & ex : table) {
        for (bool half : {false, true}) {
            // pooling reads f16 inputs too; the others are f32 only
            const bool pool = ex.name.rfind("pool", 0) == 0;
            // The choice rests on the name prefix, so a new pooling example has to start with
            // "pool" to get its f16 run.
            if (half && !pool) continue;
            op_ctx oc(1 << 20);
            nabla_tensor * a = oc.tensor(half ? NABLA_TYPE_F16 : NABLA_TYPE_F32, ex.ne);
            write_f32(a, ex.in);
            nabla_tensor * y = ex.build(oc, a);
            // The same graph runs twice into the same output, so the result may depend neither on
            // the thread count nor on what the first run left behind.
            for (int nt : {1, 3}) {
                run_graph(y, nt);
                const vec got = read_f32(y);
                // A fatal check, because the loop below indexes ex.out by the size of got.
                ASSERT_EQ(got.size(), ex.out.size()) << ex.name;
                for (size_t i = 0; i < got.size(); ++i) {
                    // The tolerance grows with the expected value: 1e-6 around 0, 5e-6 around 4.
                    EXPECT_NEAR(got[i], ex.out[i], 1e-6f * (1.0f + std::fabs(ex.out[i]))) << ex.name << " [" << i << "] half " << half;
                }
            }
        }
    }
}

TEST(CpuOpsPool, Pool2dMatchesNaiveWithF16Input) {
    // Extents are odd in both directions, so the strided and padded windows hang over the borders.
    const int64_t W = 9, H = 7, C = 3, N = 2;
    for (nabla_op_pool kind : {NABLA_OP_POOL_MAX, NABLA_OP_POOL_AVG}) {
        op_ctx oc(4 << 20);
        nabla_tensor * a = oc.padded(NABLA_TYPE_F32, {W, H, C, N});
        fill_random(a, 5);
        nabla_tensor * h = oc.tensor(NABLA_TYPE_F16, {W, H, C, N});
        // Rounding to f16 changes the random values. Without the copy back into a, the two
        // poolings would see different inputs and the exact comparison of y and yh would fail.
        write_f32(h, read_f32(a));
        write_f32(a, read_f32(h));   // the widened values: both inputs hold the same numbers
        // Window 3x2, stride 2 across and 1 down, padding 1 on both axes. The output is (9 + 2 -
        // 3) / 2 + 1 = 5 wide and (7 + 2 - 2) / 1 + 1 = 8 high.
        nabla_tensor * y  = nabla_pool_2d(oc.ctx(), a, kind, 3, 2, 2, 1, 1, 1);
        nabla_tensor * yh = nabla_pool_2d(oc.ctx(), h, kind, 3, 2, 2, 1, 1, 1);
        run_graph(y, 2);
        run_graph(yh, 2);
        EXPECT_EQ(read_f32(y), read_f32(yh));
        const vec va = read_f32(a), vy = read_f32(y);
        const int64_t OW = y->ne[0], OH = y->ne[1];
        // Channels and batches are walked as one run of 3 * 2 = 6 planes, since pooling treats
        // them independently.
        for (int64_t p = 0; p < C * N; ++p)
            for (int64_t oy = 0; oy < OH; ++oy)
                for (int64_t ox = 0; ox < OW; ++ox) {
                    float acc = kind == NABLA_OP_POOL_MAX ? k_lowest : 0.0f;
                    for (int64_t ky = 0; ky < 2; ++ky)
                        for (int64_t kx = 0; kx < 3; ++kx) {
                            // The window starts one padding cell before the input. For ox = 0 the
                            // columns are -1, 0, 1 and for ox = 4 they are 7, 8, 9, of which -1
                            // and 9 are skipped by the next line.
                            const int64_t iy = oy - 1 + ky, ix = ox * 2 - 1 + kx;
                            if (iy < 0 || iy >= H || ix < 0 || ix >= W) continue;
                            const float v = va[(size_t) ((p * H + iy) * W + ix)];
                            acc = kind == NABLA_OP_POOL_MAX ? std::max(acc, v) : acc + v;
                        }
                    // The divisor is the full 3 * 2 window even where cells were skipped. The top
                    // left output sums two cells and still divides by 6.
                    if (kind == NABLA_OP_POOL_AVG) acc /= 6.0f;
                    EXPECT_FLOAT_EQ(vy[(size_t) ((p * OH + oy) * OW + ox)], acc);
                }
    }
}

TEST(CpuOpsPool, Pool2dBackRoutesGradients) {
    // 3x3 input with a tie in the first window: the earlier cell (row-major) takes the gradient
    const vec in = {5, 5, 1,
                    2, 3, 9,
                    0, 4, 9};
    for (nabla_type t : {NABLA_TYPE_F32, NABLA_TYPE_F16}) {
        op_ctx oc(1 << 20);
        nabla_tensor * x = oc.tensor(t, {3, 3});
        write_f32(x, in);
        // 2x2 windows, stride 1, no padding: 2x2 outputs, overlapping windows
        nabla_tensor * g = oc.tensor(NABLA_TYPE_F32, {2, 2});
        write_f32(g, {1, 2, 3, 4});
        nabla_tensor * gmax = oc.tensor(t, {3, 3});
        // The parameters are kind, window, stride and padding, each of the last three as a pair
        // with dimension 0 first. The sources are the output gradient and then the forward input,
        // which the max case needs to find the winning cells.
        oc.node(gmax, NABLA_OP_POOL_2D_BACK, {g, x}, {NABLA_OP_POOL_MAX, 2, 2, 1, 1, 0, 0});
        nabla_tensor * gavg = oc.tensor(t, {3, 3});
        oc.node(gavg, NABLA_OP_POOL_2D_BACK, {g, x}, {NABLA_OP_POOL_AVG, 2, 2, 1, 1, 0, 0});
        run_graph(gmax, 3);
        run_graph(gavg, 3);
        // windows: (0,0) max 5 at (0,0); (1,0) max 9 at (2,1); (0,1) max 4 at (1,2); (1,1) max 9 at (2,1)
        EXPECT_EQ(read_f32(gmax), (vec{1, 0, 0, 0, 0, 2 + 4, 0, 3, 0}));
        // Average pooling hands a quarter of each gradient to the four cells of its window,
        // whatever the input holds. The centre cell lies in all four windows and gets (1 + 2 + 3 +
        // 4) / 4 = 2.5.
        EXPECT_EQ(read_f32(gavg), (vec{0.25f, 0.75f, 0.5f, 1.0f, 2.5f, 1.5f, 0.75f, 1.75f, 1.0f}));
    }
    // a window of only -inf passes nothing
    op_ctx oc(1 << 20);
    nabla_tensor * x = oc.tensor(NABLA_TYPE_F32, {2, 1});
    // Neither value is greater than k_lowest, so no cell counts as the maximum and the gradient of
    // 7 is expected to reach neither of them.
    write_f32(x, {-INFINITY, k_lowest});
    nabla_tensor * g = oc.tensor(NABLA_TYPE_F32, {1, 1});
    write_f32(g, {7});
    nabla_tensor * gx = oc.tensor(NABLA_TYPE_F32, {2, 1});
    oc.node(gx, NABLA_OP_POOL_2D_BACK, {g, x}, {NABLA_OP_POOL_MAX, 2, 1, 1, 1, 0, 0});
    run_graph(gx, 1);
    EXPECT_EQ(read_f32(gx), (vec{0, 0}));
}

// A pooling kind other than max and average must not yield a tensor of zeros.
TEST(CpuOpsPool, UnknownPoolingKindIsFatal) {
    for (int kind : {2, 5, -1}) {
        EXPECT_TRUE(aborts_containing(
            [kind] {
                // Context, node and run all sit inside the lambda, so the abort is caught whether
                // it comes while building the node or while computing it.
                op_ctx oc(1 << 20);
                nabla_tensor * a = oc.tensor(NABLA_TYPE_F32, {6, 2});
                nabla_tensor * y = nabla_pool_1d(oc.ctx(), a, (nabla_op_pool) kind, 2, 2, 0);
                run_graph(y, 2);
            },
            "fatal error"))
            << "pool_1d kind " << kind;
        EXPECT_TRUE(aborts_containing(
            [kind] {
                op_ctx oc(1 << 20);
                nabla_tensor * a = oc.tensor(NABLA_TYPE_F32, {6, 4});
                nabla_tensor * y = nabla_pool_2d(oc.ctx(), a, (nabla_op_pool) kind, 2, 2, 2, 2, 0, 0);
                run_graph(y, 2);
            },
            "fatal error"))
            << "pool_2d kind " << kind;
    }
    EXPECT_TRUE(aborts_containing(
        [] {
            op_ctx oc(1 << 20);
            nabla_tensor * x = oc.tensor(NABLA_TYPE_F32, {4, 4});
            nabla_tensor * g = oc.tensor(NABLA_TYPE_F32, {2, 2});
            nabla_tensor * gx = oc.tensor(NABLA_TYPE_F32, {4, 4});
            // The leading 2 is the unknown kind; the other twos are window and stride. The
            // backward operation stops on an assertion, so the expected text differs from the two
            // forward cases.
            oc.node(gx, NABLA_OP_POOL_2D_BACK, {g, x}, {2, 2, 2, 2, 2, 0, 0});
            run_graph(gx, 1);
        },
        "NABLA_ASSERT(false) failed"));
}

// ---------------------------------------------------------------------------------------------
// resampling, padding and roll over random data

TEST(CpuOpsResample, BilinearGrowMatchesAntialiasAwayFromEdges) {
    op_ctx oc(4 << 20);
    nabla_tensor * a = oc.tensor(NABLA_TYPE_F32, {6, 5, 2, 1});
    fill_random(a, 7);
    // When growing, antialiasing has no reason to widen the filter, so both modes should agree in
    // the interior.
    nabla_tensor * plain = nabla_interpolate(oc.ctx(), a, 12, 10, 2, 1, NABLA_SCALE_MODE_BILINEAR);
    nabla_tensor * aa = nabla_interpolate(oc.ctx(), a, 12, 10, 2, 1, NABLA_SCALE_MODE_BILINEAR | NABLA_SCALE_FLAG_ANTIALIAS);
    run_graph(plain, 3);
    run_graph(aa, 3);
    const vec vp = read_f32(plain), va = read_f32(aa);
    for (int64_t p = 0; p < 2; ++p)
        for (int64_t y = 1; y < 9; ++y)
            for (int64_t x = 1; x < 11; ++x) {
                const size_t i = (size_t) ((p * 10 + y) * 12 + x);
                EXPECT_NEAR(vp[i], va[i], 1e-5f) << x << "," << y;
            }
}

TEST(CpuOpsResample, PlanesPickedByTruncatedIndex) {
    op_ctx oc(1 << 20);
    nabla_tensor * a = oc.tensor(NABLA_TYPE_F32, {1, 1, 3, 2});
    // The tens digit names the batch and the units digit the plane, so each output value shows
    // which source it was copied from. Plane 4 maps to 4 / (5/3) = 2.4, truncated to 2.
    write_f32(a, {0, 1, 2, 10, 11, 12});
    nabla_tensor * y = nabla_interpolate(oc.ctx(), a, 1, 1, 5, 3, NABLA_SCALE_MODE_NEAREST);
    run_graph(y, 4);
    // sf2 = 5/3: planes 0,0,1,1,2; sf3 = 3/2: batches 0,0,1
    EXPECT_EQ(read_f32(y), (vec{0, 0, 1, 1, 2, 0, 0, 1, 1, 2, 10, 10, 11, 11, 12}));
}

TEST(CpuOpsResample, PadAndRollMatchNaive) {
    const int64_t ne[4] = {5, 4, 3, 2};
    // Leading and trailing amounts differ in most dimensions and some are zero, so a swap of the
    // two would show. The padded extents are 8, 5, 5 and 4.
    const int lp[4] = {2, 1, 0, 1}, rp[4] = {1, 0, 2, 1};
    for (bool strided : {false, true}) {
        for (bool circular : {false, true}) {
            op_ctx oc(4 << 20);
            // Byte strides of the view: elements lie 8 bytes apart instead of 4, and a row takes
            // 48 bytes though its elements span at most 40. Code that assumes packed rows would
            // read the wrong cells.
            nabla_tensor * a = strided ? oc.view(NABLA_TYPE_F32, {ne[0], ne[1], ne[2], ne[3]}, {8, 48, 48 * 4, 48 * 4 * 3})
                                       : oc.tensor(NABLA_TYPE_F32, {ne[0], ne[1], ne[2], ne[3]});
            fill_random(a, 9);
            nabla_tensor * y = nabla_pad_ext(oc.ctx(), a, lp[0], rp[0], lp[1], rp[1], lp[2], rp[2], lp[3], rp[3]);
            y->op_params[8] = circular ? 1 : 0;
            run_graph(y, 3);
            const vec va = read_f32(a), vy = read_f32(y);
            size_t i = 0;
            for (int64_t i3 = 0; i3 < y->ne[3]; ++i3)
                for (int64_t i2 = 0; i2 < y->ne[2]; ++i2)
                    for (int64_t i1 = 0; i1 < y->ne[1]; ++i1)
                        for (int64_t i0 = 0; i0 < y->ne[0]; ++i0, ++i) {
                            const int64_t ix[4] = {i0, i1, i2, i3};
                            int64_t j[4];
                            bool inside = true;
                            for (int d = 0; d < 4; ++d) {
                                j[d] = ix[d] - lp[d];
                                // The remainder of a negative number is negative in C++, hence the
                                // added extent and second remainder. With lp 2 and extent 5,
                                // output 0 gives -2, then 3, the second cell from the end.
                                if (circular) j[d] = ((j[d] % ne[d]) + ne[d]) % ne[d];
                                inside = inside && j[d] >= 0 && j[d] < ne[d];
                            }
                            // Indexing happens only when inside holds, so an out-of-range j is not
                            // used to read va.
                            const float ref = inside ? va[(size_t) (((j[3] * ne[2] + j[2]) * ne[1] + j[1]) * ne[0] + j[0])] : 0.0f;
                            ASSERT_EQ(vy[i], ref) << "strided " << strided << " circular " << circular;
                        }
        }
    }
    // roll in every dimension at once, by positive and negative amounts
    op_ctx oc(4 << 20);
    nabla_tensor * a = oc.tensor(NABLA_TYPE_F32, {ne[0], ne[1], ne[2], ne[3]});
    fill_random(a, 10);
    const int sh[4] = {-3, 2, 1, -1};
    nabla_tensor * y = nabla_roll(oc.ctx(), a, sh[0], sh[1], sh[2], sh[3]);
    // The tensor has 4 * 3 * 2 = 24 rows, so 30 threads are more than there are rows to share out.
    for (int nt : {1, 5, 30}) {
        run_graph(y, nt);
        const vec va = read_f32(a), vy = read_f32(y);
        size_t i = 0;
        for (int64_t i3 = 0; i3 < ne[3]; ++i3)
            for (int64_t i2 = 0; i2 < ne[2]; ++i2)
                for (int64_t i1 = 0; i1 < ne[1]; ++i1)
                    for (int64_t i0 = 0; i0 < ne[0]; ++i0, ++i) {
                        const int64_t ix[4] = {i0, i1, i2, i3};
                        int64_t j[4];
                        // An output cell reads from its own index minus the shift, wrapped. With
                        // shift -3 and extent 5, output 0 reads input 3 and output 4 reads 7 % 5 =
                        // 2.
                        for (int d = 0; d < 4; ++d) j[d] = ((ix[d] - sh[d]) % ne[d] + ne[d]) % ne[d];
                        ASSERT_EQ(vy[i], va[(size_t) (((j[3] * ne[2] + j[2]) * ne[1] + j[1]) * ne[0] + j[0])]) << "threads " << nt;
                    }
    }
}

TEST(CpuOpsResample, WindowPartitionRoundTrip) {
    // Neither side is a multiple of the window: 10 columns need 3 windows of 4 with 2 columns left
    // over, and 7 rows need 2 windows with 1 row left over.
    const int64_t C = 3, W = 10, H = 7, w = 4, npx = 3, npy = 2;
    op_ctx oc(1 << 20);
    nabla_tensor * a = oc.tensor(NABLA_TYPE_F32, {C, W, H});
    fill_random(a, 11);
    nabla_tensor * part = oc.tensor(NABLA_TYPE_F32, {C, w, w, npx * npy});
    oc.node(part, NABLA_OP_WIN_PART, {a}, {(int) npx, (int) npy, (int) w});
    nabla_tensor * back = oc.tensor(NABLA_TYPE_F32, {C, W, H});
    // The node gets just the window size; the extents to cut back to come from the shape of its
    // output tensor.
    oc.node(back, NABLA_OP_WIN_UNPART, {part}, {(int) w});
    // Running back computes part first, as its source, which is why part can be read below without
    // a run of its own.
    run_graph(back, 3);
    EXPECT_EQ(read_f32(back), read_f32(a));

    // third window column: input columns 8 and 9, then two zero columns
    const vec va = read_f32(a), vp = read_f32(part);
    for (int64_t row = 0; row < w; ++row)
        for (int64_t col = 0; col < w; ++col)
            for (int64_t c = 0; c < C; ++c) {
                // Windows are numbered row by row, so 0 * npx + 2 is the third window of the first
                // window row.
                const float got = vp[(size_t) ((((0 * npx + 2) * w + row) * w + col) * C + c)];
                // Its four rows all lie within the 7 input rows, so just the columns past 9 need
                // the zero case.
                const float ref = col < 2 ? va[(size_t) ((row * W + 8 + col) * C + c)] : 0.0f;
                EXPECT_EQ(got, ref);
            }
}
