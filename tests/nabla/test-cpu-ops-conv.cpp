// Image-to-column transforms and convolutions on the CPU, against plain loops.
#include "op-harness.h"
#include "test-support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

using namespace tarn_test;

namespace {

// Value of a logical-order vector of a tensor with extents ne at (i0, i1, i2, i3).
struct idx4 {
    int64_t ne[4];
    explicit idx4(const nabla_tensor * t) { for (int d = 0; d < 4; ++d) ne[d] = t->ne[d]; }
    size_t operator()(int64_t i0, int64_t i1, int64_t i2 = 0, int64_t i3 = 0) const {
        return (size_t) (((i3 * ne[2] + i2) * ne[1] + i1) * ne[0] + i0);
    }
};

// Computes the node with the given work buffer size (the plan's team, the buffer ending at a
// guard page).
void run_with_work(nabla_tensor * node, int n_threads, size_t wsize) {
    // The graph lives in a context of its own that is released at the end. The node was built in
    // the caller's context, so its data can still be read after this returns.
    nabla_init_params ip = {nabla_graph_overhead() + (1u << 20), nullptr, true};
    nabla_context * ctx = nabla_init(ip);
    nabla_cgraph * g = nabla_new_graph(ctx);
    nabla_graph_expand(g, node);
    // The plan supplies the team for n_threads; the work size it asks for is then replaced by
    // wsize, so the node has to cope with whatever it is given here.
    nabla_cplan plan = nabla_graph_plan(g, n_threads, nullptr);
    // Declared as a local so that it stays alive through the compute call, which works in this
    // memory through the plan's raw pointer.
    guarded_buffer work(wsize);
    plan.work_size = wsize;
    plan.work_data = (uint8_t *) work.data();
    // EXPECT rather than ASSERT: a failed compute is recorded, but control still reaches the
    // nabla_free below.
    EXPECT_EQ(nabla_graph_compute(g, &plan), 0);
    nabla_free(ctx);
}

// Checks the error of the vector as a whole, then looks at each value for NaN or infinity. An
// ASSERT that fails here returns from this helper only, so the calling test carries on with its
// next case.
void expect_close(const std::vector<float> & got, const std::vector<float> & ref, double tol, const std::string & what) {
    // Has to come first: the error below is computed over got.size() elements of both arrays, so a
    // shorter ref would be read past its end.
    ASSERT_EQ(got.size(), ref.size()) << what;
    const double e = rel_rms_error(got.data(), ref.data(), got.size());
    // A NaN error also fails here, since a comparison with NaN is false; the loop that follows
    // then reports the index of the first non-finite value.
    EXPECT_LT(e, tol) << what;
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_TRUE(std::isfinite(got[i])) << what << " at " << i;
    }
}

// Output length of a convolution: the dilated kernel spans d * (k - 1) + 1 inputs and moves in
// steps of s over the padded length. For n=12, k=3, s=2, p=2, d=2 this is (12 + 4 - 4 - 1) / 2 + 1
// = 6, the division dropping a last step that does not fit. The span must fit in the padded input,
// or the numerator turns negative and truncation no longer rounds down.
int64_t conv_out(int64_t n, int64_t k, int64_t s, int64_t p, int64_t d) { return (n + 2 * p - d * (k - 1) - 1) / s + 1; }

// Suffix 0 is the horizontal axis and 1 the vertical one, for stride, padding and dilation alike.
// The tables fill this by position, so reordering fields silently changes the cases.
struct conv2d_case {
    int64_t IW, IH, C, N, KW, KH, OC;
    int s0, s1, p0, p1, d0, d1;
};

// Between them the rows cover unit parameters, strides, paddings and dilations that differ per
// axis, a 1x1 kernel, and padding wide enough that some windows lie mostly outside. In the last
// row the output is (20 + 8 - 9 - 1) / 3 + 1 = 7 wide, and its top output row sees input through
// the lowest kernel row alone.
const conv2d_case k_conv2d_cases[] = {
    {9, 7, 3, 2, 3, 3, 5, 1, 1, 1, 1, 1, 1},
    {12, 10, 4, 1, 3, 2, 6, 2, 3, 2, 0, 2, 1},
    {8, 8, 2, 3, 5, 5, 3, 1, 2, 0, 3, 1, 2},
    {6, 5, 7, 1, 1, 1, 9, 1, 1, 0, 0, 1, 1},
    {20, 4, 3, 1, 4, 3, 17, 3, 1, 4, 2, 3, 1},
};

// Reference result, written straight from the definition. The vectors are in logical order with
// the first extent running fastest: kernel [KW, KH, C, OC], input [IW, IH, C, N], output [OW, OH,
// OC, N]. OW and OH must agree with conv_out, as they set the layout of the returned vector.
std::vector<float> naive_conv2d(const std::vector<float> & k, const std::vector<float> & x, const conv2d_case & c,
                                int64_t OW, int64_t OH) {
    std::vector<float> out((size_t) (OW * OH * c.OC * c.N), 0.0f);
    for (int64_t n = 0; n < c.N; ++n)
        for (int64_t oc = 0; oc < c.OC; ++oc)
            for (int64_t oy = 0; oy < OH; ++oy)
                for (int64_t ox = 0; ox < OW; ++ox) {
                    // Summing in double and rounding once at the end keeps the reference's own
                    // error well below the 1e-5 tolerance of the comparisons.
                    double s = 0.0;
                    for (int64_t ic = 0; ic < c.C; ++ic)
                        for (int64_t ky = 0; ky < c.KH; ++ky)
                            for (int64_t kx = 0; kx < c.KW; ++kx) {
                                // Input column under this tap; negative values fall in the left
                                // padding. With s0=2, p0=2, d0=2, output column 1 reads input
                                // columns 0, 2 and 4.
                                const int64_t sx = ox * c.s0 - c.p0 + kx * c.d0;
                                const int64_t sy = oy * c.s1 - c.p1 + ky * c.d1;
                                // Padding counts as zeros, so a tap outside the input adds nothing
                                // and can be skipped; this also keeps the index below within x.
                                if (sx < 0 || sx >= c.IW || sy < 0 || sy >= c.IH) continue;
                                // The kernel is applied without flipping: tap kx goes with the
                                // input at increasing sx. The transposed tests rely on the same
                                // tap order.
                                s += (double) k[(size_t) (((oc * c.C + ic) * c.KH + ky) * c.KW + kx)] *
                                     x[(size_t) (((n * c.C + ic) * c.IH + sy) * c.IW + sx)];
                            }
                    out[(size_t) (((n * c.OC + oc) * OH + oy) * OW + ox)] = (float) s;
                }
    return out;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// CONV_2D

TEST(CpuOpsConv2d, MatchesNaiveLoops) {
    for (const conv2d_case & c : k_conv2d_cases) {
        for (nabla_type kt : {NABLA_TYPE_F32, NABLA_TYPE_F16}) {
            for (bool strided_input : {false, true}) {
                op_ctx oc(16 << 20);
                nabla_tensor * k = oc.tensor(kt, {c.KW, c.KH, c.C, c.OC});
                // The padded tensor has gaps in its storage, so code that steps through the input
                // by its extents instead of its byte strides would give wrong values here.
                // read_f32 returns logical order for both layouts, and one reference loop serves
                // both.
                nabla_tensor * x = strided_input ? oc.padded(NABLA_TYPE_F32, {c.IW, c.IH, c.C, c.N})
                                                 : oc.tensor(NABLA_TYPE_F32, {c.IW, c.IH, c.C, c.N});
                // Fixed seeds, different for kernel and input, keep a failure repeatable and the
                // two operands unrelated.
                fill_random(k, 11);
                fill_random(x, 12);
                nabla_tensor * y = nabla_conv_2d_direct(oc.ctx(), k, x, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1);
                const int64_t OW = conv_out(c.IW, c.KW, c.s0, c.p0, c.d0);
                const int64_t OH = conv_out(c.IH, c.KH, c.s1, c.p1, c.d1);
                // The shape is settled before the values, because the reference is laid out with
                // OW and OH and would otherwise be compared element by element against a
                // differently shaped result.
                ASSERT_EQ(y->ne[0], OW);
                ASSERT_EQ(y->ne[1], OH);
                // The kernel is read back from the tensor, so for an f16 kernel the reference uses
                // the already rounded weights and the tight tolerance still holds.
                const std::vector<float> ref = naive_conv2d(read_f32(k), read_f32(x), c, OW, OH);
                // The same node is computed again for each team size and compared with one
                // reference, so splitting the work must not change the result.
                for (int nt : {1, 3}) {
                    run_graph(y, nt);
                    expect_close(read_f32(y), ref, 1e-5,
                                 "case IW=" + std::to_string(c.IW) + " kt=" + std::to_string(kt) + " nt=" + std::to_string(nt));
                }
            }
        }
    }
}

// The direct convolution works in batches of patches sized by the work buffer. This shrinks the
// buffer from ample to a single patch row and demands the same output. The case has 11 * 5
// positions in 2 images, 110 patches in all.
TEST(CpuOpsConv2d, SameResultForEveryWorkBufferSize) {
    const conv2d_case c = {11, 9, 3, 2, 3, 3, 4, 1, 2, 1, 1, 1, 1};
    op_ctx oc(16 << 20);
    nabla_tensor * k = oc.tensor(NABLA_TYPE_F32, {c.KW, c.KH, c.C, c.OC});
    nabla_tensor * x = oc.tensor(NABLA_TYPE_F32, {c.IW, c.IH, c.C, c.N});
    fill_random(k, 21);
    fill_random(x, 22);
    nabla_tensor * y = nabla_conv_2d_direct(oc.ctx(), k, x, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1);

    // With these extents a row is 4 * (27 + 4) = 124 bytes.
    const size_t row = sizeof(float) * (size_t) (c.KW * c.KH * c.C + c.OC);   // one patch plus one product row
    // 16 MiB has room for far more than the 110 patches, so this run is the baseline for the small
    // buffers.
    run_with_work(y, 3, 16u << 20);
    const std::vector<float> big = read_f32(y);

    // one patch per batch; 9..15 rows give batches of 8; an odd batch count leaves a short tail
    for (size_t w : {row + 4, row * 9 + 8, row * 13, row * 16}) {
        for (int nt : {1, 4}) {
            std::vector<float> zero(big.size(), 0.0f);
            // Clears the output of the previous run; otherwise patches that a run skipped would
            // still hold correct values and pass.
            write_f32(y, zero);
            run_with_work(y, nt, w);
            // the product may pick another kernel for another batch shape: equal to rounding
            const std::vector<float> got = read_f32(y);
            expect_close(got, big, 1e-6, "work " + std::to_string(w) + " threads " + std::to_string(nt));
            // The relative RMS error averages over the whole output and could hide one bad
            // element, so the largest single difference is bounded too.
            EXPECT_LT(max_abs_diff(got.data(), big.data(), got.size()), 1e-5);
        }
    }

    // Agreement between buffer sizes would also hold if all of them were wrong in the same way;
    // this ties the baseline to the plain loops.
    const std::vector<float> ref = naive_conv2d(read_f32(k), read_f32(x), c, y->ne[0], y->ne[1]);
    expect_close(big, ref, 1e-5, "16 MiB");
}

// One patch row plus one product row is the least the operation can work with. A smaller buffer
// must stop with the named assertion instead of running with batches of zero patches.
TEST(CpuOpsConv2d, WorkBufferBelowOnePatchRowIsFatal) {
    EXPECT_TRUE(aborts_containing(
        [] {
            op_ctx oc(1 << 20);
            nabla_tensor * k = oc.tensor(NABLA_TYPE_F32, {3, 3, 2, 4});
            nabla_tensor * x = oc.tensor(NABLA_TYPE_F32, {6, 6, 2, 1});
            nabla_tensor * y = nabla_conv_2d_direct(oc.ctx(), k, x, 1, 1, 0, 0, 1, 1);
            // A full row takes 4 * (18 + 4) = 88 bytes; 84 is one float short, so the number of
            // whole rows rounds down to 0.
            run_with_work(y, 1, sizeof(float) * (3 * 3 * 2 + 4) - 4);
        },
        "patches_per_batch > 0 && batch_size >= 1"));
}

// IM2COL followed by MUL_MAT, as the composite convolution builds it, gives the direct result.
TEST(CpuOpsConv2d, Im2colMulMatEqualsDirect) {
    // Horizontal stride 2 and vertical dilation 2 give an output of 5 x 8, so the patch tensor
    // below is [18, 5, 8, 2] with 18 = 3 * 2 * 3 values per patch.
    const conv2d_case c = {10, 8, 3, 2, 3, 2, 5, 2, 1, 1, 1, 1, 2};
    op_ctx oc(16 << 20);
    nabla_tensor * k = oc.tensor(NABLA_TYPE_F32, {c.KW, c.KH, c.C, c.OC});
    nabla_tensor * x = oc.tensor(NABLA_TYPE_F32, {c.IW, c.IH, c.C, c.N});
    fill_random(k, 31);
    fill_random(x, 32);

    nabla_tensor * direct = nabla_conv_2d_direct(oc.ctx(), k, x, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1);
    run_graph(direct, 2);
    // The values are copied out here and serve as the reference for the first composite below.
    const std::vector<float> vd = read_f32(direct);

    // f32 patches: the same products, so the same values to rounding
    nabla_context * ctx = oc.ctx();
    // The kernel is passed for its extents; the patches hold input values alone, and the weights
    // enter in the product that follows.
    nabla_tensor * col = nabla_im2col(ctx, k, x, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1, true, NABLA_TYPE_F32);
    // Positions and images are flattened into 5 * 8 * 2 = 80 patch rows of 18 values, and the
    // kernel into 5 filters of 18. Each product entry is one patch times one filter, so the result
    // is [80, 5].
    nabla_tensor * m = nabla_mul_mat(ctx, nabla_reshape_2d(ctx, col, col->ne[0], col->ne[3] * col->ne[2] * col->ne[1]),
                                     nabla_reshape_2d(ctx, k, k->ne[0] * k->ne[1] * k->ne[2], k->ne[3]));
    // Unfolds the 80 rows to [OW, OH, N, OC]. The filters are still the outermost extent here,
    // because they were the second operand of the product.
    nabla_tensor * r = nabla_reshape_4d(ctx, m, col->ne[1], col->ne[2], col->ne[3], k->ne[3]);
    // Swapping the last two axes gives [OW, OH, OC, N], the order of the direct node. Without the
    // swap the element count would still match while the values of different images and channels
    // were mixed up.
    nabla_tensor * y32 = nabla_cont(ctx, nabla_permute(ctx, r, 0, 1, 3, 2));
    run_graph(y32, 3);
    expect_close(read_f32(y32), vd, 1e-6, "im2col f32 + mul_mat");

    // the composite constructor (f16 patches of an f16 kernel) against the direct node of that kernel
    nabla_tensor * k16 = oc.tensor(NABLA_TYPE_F16, {c.KW, c.KH, c.C, c.OC});
    // The write rounds the f32 weights to half precision, and both nodes below share this one
    // kernel, so its rounding does not count as a difference between them.
    write_f32(k16, read_f32(k));
    nabla_tensor * y16 = nabla_conv_2d(ctx, k16, x, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1);
    nabla_tensor * d16 = nabla_conv_2d_direct(ctx, k16, x, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1);
    ASSERT_TRUE(nabla_are_same_shape(y16, d16));
    run_graph(y16, 3);
    run_graph(d16, 3);
    // The tolerance is looser because the composite also rounds the input to f16, while the direct
    // node reads x as f32. Rounding to half precision alone can cost a relative error of up to
    // 2^-11, about 5e-4, per value.
    expect_close(read_f32(y16), read_f32(d16), 2e-3, "composite conv_2d");
}

// ---------------------------------------------------------------------------------------------
// CONV_3D

TEST(CpuOpsConv3d, MatchesNaiveLoops) {
    // Index 0, 1 and 2 of s, p and d stand for width, height and depth.
    struct c3 { int64_t IW, IH, ID, C, N, KW, KH, KD, OC; int s[3], p[3], d[3]; };
    const c3 cases[] = {
        {6, 5, 4, 2, 2, 3, 3, 2, 3, {1, 1, 1}, {1, 0, 1}, {1, 1, 1}},
        {9, 7, 6, 3, 1, 2, 3, 3, 4, {2, 1, 2}, {0, 2, 1}, {2, 1, 1}},
    };
    for (const c3 & c : cases) {
        for (nabla_type kt : {NABLA_TYPE_F32, NABLA_TYPE_F16}) {
            op_ctx oc(16 << 20);
            const int64_t OW = conv_out(c.IW, c.KW, c.s[0], c.p[0], c.d[0]);
            const int64_t OH = conv_out(c.IH, c.KH, c.s[1], c.p[1], c.d[1]);
            const int64_t OD = conv_out(c.ID, c.KD, c.s[2], c.p[2], c.d[2]);
            // A tensor has four extents and three are taken by space, so channels are folded into
            // the last one: C * OC for the kernel, C * N for the input, OC * N for the output.
            nabla_tensor * k = oc.tensor(kt, {c.KW, c.KH, c.KD, c.C * c.OC});
            nabla_tensor * x = oc.tensor(NABLA_TYPE_F32, {c.IW, c.IH, c.ID, c.C * c.N});
            // The node is assembled by hand here, so the output tensor has to be created with the
            // right extents first; the first case gives 6 x 3 x 5.
            nabla_tensor * y = oc.tensor(NABLA_TYPE_F32, {OW, OH, OD, c.OC * c.N});
            fill_random(k, 41);
            fill_random(x, 42);
            // The parameters are positional: strides, paddings, dilations, then C, N and OC. The
            // last three are needed because the folded extents cannot be split from the shapes
            // alone.
            oc.node(y, NABLA_OP_CONV_3D, {k, x},
                    {c.s[0], c.s[1], c.s[2], c.p[0], c.p[1], c.p[2], c.d[0], c.d[1], c.d[2], (int) c.C, (int) c.N, (int) c.OC});
            const std::vector<float> vk = read_f32(k), vx = read_f32(x);
            std::vector<float> ref((size_t) (OW * OH * OD * c.OC * c.N));
            for (int64_t n = 0; n < c.N; ++n)
                for (int64_t o = 0; o < c.OC; ++o)
                    for (int64_t oz = 0; oz < OD; ++oz)
                        for (int64_t oy = 0; oy < OH; ++oy)
                            for (int64_t ox = 0; ox < OW; ++ox) {
                                // Same scheme as the 2-D reference with one more axis: a double
                                // sum in which taps outside the input count as zero.
                                double s = 0;
                                for (int64_t ic = 0; ic < c.C; ++ic)
                                    for (int64_t kz = 0; kz < c.KD; ++kz)
                                        for (int64_t ky = 0; ky < c.KH; ++ky)
                                            for (int64_t kx = 0; kx < c.KW; ++kx) {
                                                const int64_t sx = ox * c.s[0] - c.p[0] + kx * c.d[0];
                                                const int64_t sy = oy * c.s[1] - c.p[1] + ky * c.d[1];
                                                const int64_t sz = oz * c.s[2] - c.p[2] + kz * c.d[2];
                                                if (sx < 0 || sx >= c.IW || sy < 0 || sy >= c.IH || sz < 0 || sz >= c.ID) continue;
                                                // The input channel runs inside the filter in the
                                                // folded kernel extent, o * C + ic, and inside the
                                                // image in the input, n * C + ic.
                                                s += (double) vk[(size_t) ((((o * c.C + ic) * c.KD + kz) * c.KH + ky) * c.KW + kx)] *
                                                     vx[(size_t) ((((n * c.C + ic) * c.ID + sz) * c.IH + sy) * c.IW + sx)];
                                            }
                                ref[(size_t) ((((n * c.OC + o) * OD + oz) * OH + oy) * OW + ox)] = (float) s;
                            }
            for (int nt : {1, 3}) {
                run_graph(y, nt);
                expect_close(read_f32(y), ref, 1e-5, "conv3d nt=" + std::to_string(nt));
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// CONV_2D_DW

TEST(CpuOpsConv2dDw, PlanarAndChannelsLastMatchNaive) {
    struct dwc { int64_t IW, IH, C, N, KW, KH; int s0, s1, p0, p1, d0, d1; };
    // The channel counts 12, 5 and 16 include one that is not a multiple of four, so channel loops
    // that work in groups also have a remainder to handle.
    const dwc cases[] = {
        {9, 7, 12, 2, 3, 3, 1, 1, 1, 1, 1, 1},
        {10, 6, 5, 1, 3, 2, 2, 1, 0, 2, 2, 1},
        {7, 7, 16, 1, 5, 5, 1, 2, 2, 2, 1, 2},
    };
    for (const dwc & c : cases) {
        for (nabla_type kt : {NABLA_TYPE_F32, NABLA_TYPE_F16}) {
            for (bool channels_last : {false, true}) {
                op_ctx oc(8 << 20);
                nabla_tensor * k;
                nabla_tensor * x;
                if (channels_last) {
                    // Storage order for channels-last: neighbouring channels of one pixel are
                    // adjacent in memory. The tensors are filled in this order and then viewed in
                    // the logical order that the operation expects.
                    nabla_tensor * kc = oc.tensor(kt, {1, c.C, c.KW, c.KH});
                    nabla_tensor * xc = oc.tensor(NABLA_TYPE_F32, {c.C, c.IW, c.IH, c.N});
                    fill_random(kc, 51);
                    fill_random(xc, 52);
                    // Each argument says where that source axis goes: 1 to position 2, C to 3, KW
                    // to 0 and KH to 1, giving [KW, KH, 1, C].
                    k = nabla_permute(oc.ctx(), kc, 2, 3, 0, 1);
                    // Here C goes to position 2 and the spatial axes move down, giving [IW, IH, C,
                    // N] while the strides still describe channels-last storage.
                    x = nabla_permute(oc.ctx(), xc, 2, 0, 1, 3);
                    // Guards the purpose of this branch: if the view were not recognised as
                    // channels-last, the case would no longer exercise that layout.
                    ASSERT_TRUE(nabla_is_contiguous_channels(x));
                } else {
                    k = oc.tensor(kt, {c.KW, c.KH, 1, c.C});
                    x = oc.tensor(NABLA_TYPE_F32, {c.IW, c.IH, c.C, c.N});
                    fill_random(k, 51);
                    fill_random(x, 52);
                }
                nabla_tensor * y = nabla_conv_2d_dw_direct(oc.ctx(), k, x, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1);
                // Both layouts read back in the same logical order, so one reference loop covers
                // them.
                const std::vector<float> vk = read_f32(k), vx = read_f32(x);   // logical [KW,KH,1,C], [IW,IH,C,N]
                const int64_t OW = y->ne[0], OH = y->ne[1];
                std::vector<float> ref((size_t) (OW * OH * c.C * c.N));
                for (int64_t n = 0; n < c.N; ++n)
                    for (int64_t ch = 0; ch < c.C; ++ch)
                        for (int64_t oy = 0; oy < OH; ++oy)
                            for (int64_t ox = 0; ox < OW; ++ox) {
                                double s = 0;
                                // There is no loop over input channels: each output channel is
                                // made from the input channel of the same index with its own
                                // kernel plane.
                                for (int64_t ky = 0; ky < c.KH; ++ky)
                                    for (int64_t kx = 0; kx < c.KW; ++kx) {
                                        const int64_t sx = ox * c.s0 - c.p0 + kx * c.d0;
                                        const int64_t sy = oy * c.s1 - c.p1 + ky * c.d1;
                                        if (sx < 0 || sx >= c.IW || sy < 0 || sy >= c.IH) continue;
                                        s += (double) vk[(size_t) ((ch * c.KH + ky) * c.KW + kx)] *
                                             vx[(size_t) (((n * c.C + ch) * c.IH + sy) * c.IW + sx)];
                                    }
                                ref[(size_t) (((n * c.C + ch) * OH + oy) * OW + ox)] = (float) s;
                            }
                for (int nt : {1, 3}) {
                    run_graph(y, nt);
                    expect_close(read_f32(y), ref, 1e-5,
                                 std::string("dw ") + (channels_last ? "channels-last" : "planar") + " kt=" + std::to_string(kt));
                }
            }
        }
    }
}

// A padded input is neither densely planar nor channels-last, the two layouts tested above, and
// the operation must stop with a message instead of reading it with the wrong strides.
TEST(CpuOpsConv2dDw, OtherLayoutsAreFatal) {
    EXPECT_TRUE(aborts_containing(
        [] {
            op_ctx oc(1 << 20);
            nabla_tensor * k = oc.tensor(NABLA_TYPE_F32, {3, 3, 1, 2});
            nabla_tensor * x = oc.padded(NABLA_TYPE_F32, {6, 6, 2, 1});
            nabla_tensor * y = nabla_conv_2d_dw_direct(oc.ctx(), k, x, 1, 1, 1, 1, 1, 1);
            run_graph(y, 1);
        },
        "non-contiguous memory layout not supported"));
}

// ---------------------------------------------------------------------------------------------
// transposed convolutions

TEST(CpuOpsConvTranspose, OneDimensionalMatchesNaive) {
    // The kernel is [K, Cout, Cin], with the output channels inside the input channels, the
    // reverse of the forward kernel.
    struct tc { int64_t L, Cin, K, Cout; int s0; };
    // Stride 1 makes neighbouring kernel copies overlap heavily, stride 4 with a kernel of 2
    // leaves gaps between them, and stride 2 with a kernel of 5 overlaps in part.
    for (const tc c : {tc{7, 3, 3, 4, 1}, tc{5, 8, 2, 3, 4}, tc{9, 16, 5, 2, 2}}) {
        for (nabla_type kt : {NABLA_TYPE_F32, NABLA_TYPE_F16}) {
            op_ctx oc(4 << 20);
            nabla_tensor * k = oc.tensor(kt, {c.K, c.Cout, c.Cin});
            nabla_tensor * x = oc.tensor(NABLA_TYPE_F32, {c.L, c.Cin});
            fill_random(k, 61);
            fill_random(x, 62);
            nabla_tensor * y = nabla_conv_transpose_1d(oc.ctx(), k, x, c.s0, 0, 1);
            const int64_t OL = y->ne[0];
            // The last input starts at s0 * (L - 1) and covers K outputs. For L=5, K=2, s0=4 that
            // is 16 + 2 = 18.
            ASSERT_EQ(OL, c.s0 * (c.L - 1) + c.K);
            const std::vector<float> vk = read_f32(k), vx = read_f32(x);
            // Must start at zero: the loops add into it, and where the stride exceeds the kernel
            // some outputs receive nothing. In the second case positions 2 and 3 stay zero in each
            // channel.
            std::vector<float> ref((size_t) (OL * c.Cout), 0.0f);
            for (int64_t o = 0; o < c.Cout; ++o)
                for (int64_t i = 0; i < c.L; ++i)
                    for (int64_t t = 0; t < c.K; ++t) {
                        double s = 0;
                        for (int64_t ic = 0; ic < c.Cin; ++ic) s += (double) vk[(size_t) ((ic * c.Cout + o) * c.K + t)] * vx[(size_t) (ic * c.L + i)];
                        // Each input sample i spreads a scaled copy of the kernel from output i *
                        // s0 on, the reverse of the forward loops that gather inputs for an
                        // output.
                        ref[(size_t) (o * OL + i * c.s0 + t)] += (float) s;
                    }
            for (int nt : {1, 3}) {
                run_graph(y, nt);
                expect_close(read_f32(y), ref, 1e-5, "convT1d");
            }
        }
    }
}

// Extends the 1-D scatter to two axes that share a single stride. The node is built by hand, so
// the output extents are worked out here and not by a constructor.
TEST(CpuOpsConvTranspose, TwoDimensionalMatchesNaive) {
    struct tc { int64_t IW, IH, Cin, N, KW, KH, Cout; int s; };
    for (const tc c : {tc{5, 4, 3, 2, 3, 3, 2, 2}, tc{3, 3, 8, 1, 2, 2, 5, 3}, tc{4, 6, 2, 1, 3, 1, 3, 1}}) {
        for (nabla_type kt : {NABLA_TYPE_F32, NABLA_TYPE_F16}) {
            op_ctx oc(4 << 20);
            // For a 5 x 4 input with a 3 x 3 kernel and stride 2 this gives 4 * 2 + 3 = 11 by 3 *
            // 2 + 3 = 9.
            const int64_t OW = (c.IW - 1) * c.s + c.KW, OH = (c.IH - 1) * c.s + c.KH;
            nabla_tensor * k = oc.tensor(kt, {c.KW, c.KH, c.Cout, c.Cin});
            nabla_tensor * x = oc.tensor(NABLA_TYPE_F32, {c.IW, c.IH, c.Cin, c.N});
            nabla_tensor * y = oc.tensor(NABLA_TYPE_F32, {OW, OH, c.Cout, c.N});
            fill_random(k, 71);
            fill_random(x, 72);
            // Kernel first, input second; the one parameter is the stride used for both axes.
            oc.node(y, NABLA_OP_CONV_TRANSPOSE_2D, {k, x}, {c.s});
            const std::vector<float> vk = read_f32(k), vx = read_f32(x);
            std::vector<float> ref((size_t) (OW * OH * c.Cout * c.N), 0.0f);
            for (int64_t n = 0; n < c.N; ++n)
                for (int64_t o = 0; o < c.Cout; ++o)
                    for (int64_t iy = 0; iy < c.IH; ++iy)
                        for (int64_t ix = 0; ix < c.IW; ++ix)
                            for (int64_t ky = 0; ky < c.KH; ++ky)
                                for (int64_t kx = 0; kx < c.KW; ++kx) {
                                    double s = 0;
                                    for (int64_t ic = 0; ic < c.Cin; ++ic)
                                        s += (double) vk[(size_t) (((ic * c.Cout + o) * c.KH + ky) * c.KW + kx)] *
                                             vx[(size_t) (((n * c.Cin + ic) * c.IH + iy) * c.IW + ix)];
                                    // Input pixel (ix, iy) puts its kernel copy with the corner at
                                    // (ix * s, iy * s). Copies overlap when the stride is smaller
                                    // than the kernel, hence the addition.
                                    ref[(size_t) (((n * c.Cout + o) * OH + iy * c.s + ky) * OW + ix * c.s + kx)] += (float) s;
                                }
            for (int nt : {1, 3}) {
                run_graph(y, nt);
                expect_close(read_f32(y), ref, 1e-5, "convT2d");
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// composite 1-D convolutions (IM2COL + MUL_MAT)

TEST(CpuOpsConv1d, CompositeMatchesNaive) {
    struct c1 { int64_t L, C, N, K, OC; int s0, p0, d0; };
    // The second case combines stride, padding and dilation: (17 + 6 - 6 - 1) / 2 + 1 = 9 outputs,
    // the first of them starting three samples before the input.
    for (const c1 c : {c1{20, 4, 2, 3, 5, 1, 1, 1}, c1{17, 3, 1, 4, 2, 2, 3, 2}}) {
        op_ctx oc(8 << 20);
        nabla_tensor * k = oc.tensor(NABLA_TYPE_F16, {c.K, c.C, c.OC});
        nabla_tensor * x = oc.tensor(NABLA_TYPE_F32, {c.L, c.C, c.N});
        fill_random(k, 81);
        fill_random(x, 82);
        // the composite rounds the input to f16 patches: compare against half-rounded inputs
        std::vector<float> vx = read_f32(x);
        for (float & v : vx) v = nabla_fp16_to_fp32(nabla_fp32_to_fp16(v));
        // The f16 kernel comes back already rounded, so with the rounded input both operands match
        // what the product sees, and 1e-5 is a fair bound despite the half-precision types.
        const std::vector<float> vk = read_f32(k);
        nabla_tensor * y = nabla_conv_1d(oc.ctx(), k, x, c.s0, c.p0, c.d0);
        const int64_t OL = conv_out(c.L, c.K, c.s0, c.p0, c.d0);
        ASSERT_EQ(y->ne[0], OL);
        ASSERT_EQ(y->ne[1], c.OC);
        ASSERT_EQ(y->ne[2], c.N);
        std::vector<float> ref((size_t) (OL * c.OC * c.N));
        for (int64_t n = 0; n < c.N; ++n)
            for (int64_t o = 0; o < c.OC; ++o)
                for (int64_t t = 0; t < OL; ++t) {
                    double s = 0;
                    for (int64_t ic = 0; ic < c.C; ++ic)
                        for (int64_t kk = 0; kk < c.K; ++kk) {
                            const int64_t sx = t * c.s0 - c.p0 + kk * c.d0;
                            if (sx < 0 || sx >= c.L) continue;
                            s += (double) vk[(size_t) ((o * c.C + ic) * c.K + kk)] * vx[(size_t) ((n * c.C + ic) * c.L + sx)];
                        }
                    ref[(size_t) ((n * c.OC + o) * OL + t)] = (float) s;
                }
        run_graph(y, 3);
        expect_close(read_f32(y), ref, 1e-5, "conv_1d");
    }
}

// ---------------------------------------------------------------------------------------------
// IM2COL, IM2COL_3D, IM2COL_BACK, COL2IM_1D

TEST(CpuOpsIm2col, MatchesNaiveAndRoundsToHalf) {
    // These extents give an output of 4 x 6 patches with 18 values each, and both axes have
    // windows that reach into the padding.
    const int64_t IW = 7, IH = 6, C = 3, N = 2, KW = 3, KH = 2;
    const int s0 = 2, s1 = 1, p0 = 1, p1 = 1, d0 = 1, d1 = 2;
    for (nabla_type it : {NABLA_TYPE_F32, NABLA_TYPE_F16}) {
        for (nabla_type ot : {NABLA_TYPE_F32, NABLA_TYPE_F16}) {
            // Three of the four type pairs are tested; half input with float output is left out.
            if (it == NABLA_TYPE_F16 && ot == NABLA_TYPE_F32) continue;
            op_ctx oc(4 << 20);
            // Never filled: the patches depend on the kernel's extents and not on its weights. The
            // last extent, 4, does not show up in the output either.
            nabla_tensor * k = oc.tensor(NABLA_TYPE_F16, {KW, KH, C, 4});
            nabla_tensor * x = oc.tensor(it, {IW, IH, C, N});
            // The wide range makes the rounding visible: between 64 and 128 half-precision values
            // are 0.0625 apart, so a missing or doubled conversion step would show.
            fill_random(x, 91, -100.0f, 100.0f);
            nabla_tensor * y = nabla_im2col(oc.ctx(), k, x, s0, s1, p0, p1, d0, d1, true, ot);
            const int64_t OW = y->ne[1], OH = y->ne[2];
            const std::vector<float> vx = read_f32(x);
            std::vector<float> ref((size_t) (C * KH * KW * OW * OH * N));
            for (int64_t n = 0; n < N; ++n)
                for (int64_t oy = 0; oy < OH; ++oy)
                    for (int64_t ox = 0; ox < OW; ++ox)
                        for (int64_t ic = 0; ic < C; ++ic)
                            for (int64_t ky = 0; ky < KH; ++ky)
                                for (int64_t kx = 0; kx < KW; ++kx) {
                                    const int64_t iy = oy * s1 + ky * d1 - p1, ix = ox * s0 + kx * d0 - p0;
                                    // The range test comes before the read in the conditional, so
                                    // padded taps yield zero without touching vx.
                                    float v = (iy >= 0 && iy < IH && ix >= 0 && ix < IW) ? vx[(size_t) (((n * C + ic) * IH + iy) * IW + ix)] : 0.0f;
                                    if (ot == NABLA_TYPE_F16) v = nabla_fp16_to_fp32(nabla_fp32_to_fp16(v));
                                    // Within a patch kx runs fastest, then ky, then the channel;
                                    // patches follow by column, row and image. This is the order
                                    // the flattened kernel needs for the matrix product.
                                    ref[(size_t) ((((n * OH + oy) * OW + ox) * C + ic) * KH * KW + ky * KW + kx)] = v;
                                }
            for (int nt : {1, 2, 5}) {
                run_graph(y, nt);
                // Exact equality is right here: the operation copies values and at most rounds
                // them, so there is no arithmetic whose order could differ between teams.
                EXPECT_EQ(read_f32(y), ref) << "in " << it << " out " << ot << " threads " << nt;
            }
        }
    }
}

// Volume version of the test above. With depth dilation 2 and no depth padding the output is 4 x 5
// x 2 positions, with 24 values in each patch.
TEST(CpuOpsIm2col, ThreeDimensionalMatchesNaive) {
    const int64_t IW = 6, IH = 5, ID = 4, C = 2, N = 2, KW = 2, KH = 3, KD = 2;
    const int s[3] = {2, 1, 1}, p[3] = {1, 1, 0}, d[3] = {1, 1, 2};
    const int64_t OW = conv_out(IW, KW, s[0], p[0], d[0]), OH = conv_out(IH, KH, s[1], p[1], d[1]), OD = conv_out(ID, KD, s[2], p[2], d[2]);
    for (nabla_type ot : {NABLA_TYPE_F32, NABLA_TYPE_F16}) {
        op_ctx oc(4 << 20);
        nabla_tensor * k = oc.tensor(NABLA_TYPE_F32, {KW, KH, KD, C});
        nabla_tensor * x = oc.tensor(NABLA_TYPE_F32, {IW, IH, ID, C * N});
        // Depth and image share the last extent, OD * N, just as channel and image share the last
        // extent of the input.
        nabla_tensor * y = oc.tensor(ot, {C * KD * KH * KW, OW, OH, OD * N});
        fill_random(x, 92);
        // The final parameter C tells the operation how to split the input's last extent into
        // channels and images.
        oc.node(y, NABLA_OP_IM2COL_3D, {k, x}, {s[0], s[1], s[2], p[0], p[1], p[2], d[0], d[1], d[2], (int) C});
        const std::vector<float> vx = read_f32(x);
        // Filled by push_back, so the nesting of the loops is itself the expected memory order:
        // the innermost loop is the fastest extent. Reordering the loops would break the test.
        std::vector<float> ref;
        for (int64_t n = 0; n < N; ++n)
            for (int64_t oz = 0; oz < OD; ++oz)
                for (int64_t oy = 0; oy < OH; ++oy)
                    for (int64_t ox = 0; ox < OW; ++ox)
                        for (int64_t ic = 0; ic < C; ++ic)
                            for (int64_t kz = 0; kz < KD; ++kz)
                                for (int64_t ky = 0; ky < KH; ++ky)
                                    for (int64_t kx = 0; kx < KW; ++kx) {
                                        const int64_t iz = oz * s[2] + kz * d[2] - p[2], iy = oy * s[1] + ky * d[1] - p[1], ix = ox * s[0] + kx * d[0] - p[0];
                                        float v = (iz >= 0 && iz < ID && iy >= 0 && iy < IH && ix >= 0 && ix < IW)
                                                      ? vx[(size_t) ((((n * C + ic) * ID + iz) * IH + iy) * IW + ix)] : 0.0f;
                                        if (ot == NABLA_TYPE_F16) v = nabla_fp16_to_fp32(nabla_fp32_to_fp16(v));
                                        ref.push_back(v);
                                    }
        run_graph(y, 3);
        EXPECT_EQ(read_f32(y), ref);
    }
}

// IM2COL_BACK is the adjoint of IM2COL: <im2col(x), g> = <x, im2col_back(g)>.
TEST(CpuOpsIm2col, BackIsTheAdjoint) {
    struct bc { bool is_2D; int64_t IW, IH, C, N, KW, KH; int s0, s1, p0, p1, d0, d1; };
    // The second case has stride 3 with a kernel of 2, so some inputs lie in no window and their
    // gradient must be zero. The third is one-dimensional and has its channels in extent 1 instead
    // of 2.
    for (const bc & c : {bc{true, 7, 6, 3, 2, 3, 2, 2, 1, 1, 1, 1, 2}, bc{true, 9, 5, 2, 1, 2, 2, 3, 3, 0, 0, 1, 1},
                         bc{false, 11, 1, 3, 2, 3, 1, 2, 1, 2, 0, 2, 1}}) {
        op_ctx oc(4 << 20);
        nabla_tensor * k = c.is_2D ? oc.tensor(NABLA_TYPE_F32, {c.KW, c.KH, c.C, 1}) : oc.tensor(NABLA_TYPE_F32, {c.KW, c.C, 1});
        nabla_tensor * x = c.is_2D ? oc.tensor(NABLA_TYPE_F32, {c.IW, c.IH, c.C, c.N}) : oc.tensor(NABLA_TYPE_F32, {c.IW, c.C, c.N});
        fill_random(x, 93);
        nabla_tensor * col = nabla_im2col(oc.ctx(), k, x, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1, c.is_2D, NABLA_TYPE_F32);
        // Any g of the shape of col will do for the identity; a random one makes it unlikely that
        // misplaced values cancel out.
        nabla_tensor * g = oc.tensor(NABLA_TYPE_F32, {col->ne[0], col->ne[1], col->ne[2], col->ne[3]});
        fill_random(g, 94);
        nabla_tensor * gx = oc.tensor(NABLA_TYPE_F32, {x->ne[0], x->ne[1], x->ne[2], x->ne[3]});
        // The gradient comes first and the kernel second. The parameters are those given to the
        // forward node, with the 2-D flag last; any difference would make this the adjoint of
        // another transform.
        oc.node(gx, NABLA_OP_IM2COL_BACK, {g, k}, {c.s0, c.s1, c.p0, c.p1, c.d0, c.d1, c.is_2D ? 1 : 0});
        run_graph(col, 2);
        run_graph(gx, 3);
        const std::vector<float> vc = read_f32(col), vg = read_f32(g), vx = read_f32(x), vgx = read_f32(gx);
        // The dot products are summed in double so that their rounding stays small beside the
        // tolerance.
        double lhs = 0, rhs = 0;
        for (size_t i = 0; i < vc.size(); ++i) lhs += (double) vc[i] * vg[i];
        for (size_t i = 0; i < vx.size(); ++i) rhs += (double) vx[i] * vgx[i];
        // Relative to the size of the product, with 1.0 added so that the bound does not vanish
        // when lhs is close to zero.
        EXPECT_NEAR(lhs, rhs, 1e-4 * (std::fabs(lhs) + 1.0));
    }
    // window counts: stride 1, no padding, a gradient of ones
    op_ctx oc(1 << 20);
    nabla_tensor * k = oc.tensor(NABLA_TYPE_F16, {3, 1, 1});
    // Three taps by four windows, the windows that a kernel of 3 has on an input of 6.
    nabla_tensor * g = oc.tensor(NABLA_TYPE_F32, {3, 4, 1});
    write_f32(g, std::vector<float>(12, 1.0f));
    nabla_tensor * gx = oc.tensor(NABLA_TYPE_F32, {6, 1, 1});
    oc.node(gx, NABLA_OP_IM2COL_BACK, {g, k}, {1, 0, 0, 0, 1, 0, 0});
    run_graph(gx, 2);
    // Each input receives one for every window covering it: sample 0 lies in window 0 alone,
    // sample 2 in windows 0, 1 and 2. The adjoint identity is a single number per case; this pins
    // each position.
    EXPECT_EQ(read_f32(gx), (std::vector<float>{1, 2, 3, 3, 2, 1}));
}

// Folding adds column j into the output from position j * s0 on. With K=3, stride 1 overlaps by
// two, stride 2 by one, and stride 3 lays the columns side by side.
TEST(CpuOpsIm2col, Col2imOverlapAddsColumns) {
    const int64_t K = 3, OCH = 2, T_in = 5;
    for (int s0 : {1, 2, 3}) {
        for (int p0 : {0, 1}) {
            for (nabla_type t : {NABLA_TYPE_F32, NABLA_TYPE_F16, NABLA_TYPE_BF16}) {
                op_ctx oc(1 << 20);
                nabla_tensor * a = oc.tensor(t, {K * OCH, T_in});
                fill_random(a, 95);
                nabla_tensor * y = nabla_col2im_1d(oc.ctx(), a, s0, (int) OCH, p0);
                // For s0=2 and p0=1 this is 8 + 3 - 2 = 9: the full fold of 11 with one value cut
                // from each end.
                const int64_t T_out = s0 * (T_in - 1) + K - 2 * p0;
                ASSERT_EQ(y->ne[0], T_out);
                const std::vector<float> va = read_f32(a);
                // The fold is first built without padding, so each column can be added in full
                // with no range checks; the cropping follows as a separate step.
                std::vector<float> full((size_t) ((s0 * (T_in - 1) + K) * OCH), 0.0f);
                const int64_t TF = s0 * (T_in - 1) + K;
                for (int64_t j = 0; j < T_in; ++j)
                    for (int64_t c = 0; c < OCH; ++c)
                        for (int64_t m = 0; m < K; ++m) full[(size_t) (c * TF + j * s0 + m)] += va[(size_t) (j * K * OCH + c * K + m)];
                std::vector<float> ref;
                for (int64_t c = 0; c < OCH; ++c)
                    for (int64_t tt = 0; tt < T_out; ++tt) {
                        // Skips p0 leading values of the channel's line; T_out already leaves out
                        // as many at the end.
                        float v = full[(size_t) (c * TF + tt + p0)];
                        // Rounds once, after the sum. The 16-bit inputs were widened exactly, so
                        // the output conversion is the main rounding to allow for.
                        if (t == NABLA_TYPE_F16) v = nabla_fp16_to_fp32(nabla_fp32_to_fp16(v));
                        if (t == NABLA_TYPE_BF16) v = nabla_bf16_to_fp32(nabla_fp32_to_bf16(v));
                        ref.push_back(v);
                    }
                run_graph(y, 3);
                const std::vector<float> got = read_f32(y);
                ASSERT_EQ(got.size(), ref.size());
                for (size_t i = 0; i < got.size(); ++i) {
                    // The 16-bit types get a wide margin: bf16 has 8 significant bits, so values
                    // between 1 and 2 are 1/128, about 0.008, apart.
                    EXPECT_NEAR(got[i], ref[i], t == NABLA_TYPE_F32 ? 1e-6 : 2e-2) << "s0 " << s0 << " p0 " << p0 << " type " << t;
                }
            }
        }
    }
}

// The f32 fold reads every column row once and adds it into the thread's outputs: ragged sizes,
// strides below, at and above half the kernel, paddings that cut into the first and last rows,
// and more threads than outputs, against a double-precision fold.
struct col2im_row {
    // Appears in the failure messages, which identify the row without decoding its numbers.
    const char * name;
    int64_t K, OCH, T_in;
    int s0, p0;
};

// The first row leaves 4 - 2 = 2 outputs per channel, 6 in all, so with 16 threads some have
// nothing to do. In stride_above_kernel the output is 5 * 10 + 3 = 53 long and two positions after
// each column but the last stay zero.
const col2im_row k_col2im_rows[] = {
    {"one_input_row", 4, 3, 1, 2, 1},        {"stride_half_kernel", 16, 5, 37, 8, 4}, {"stride_one", 3, 7, 29, 1, 1},
    {"stride_above_kernel", 3, 2, 11, 5, 0}, {"odd_kernel_ragged", 7, 9, 53, 3, 2},   {"long", 10, 4, 1001, 5, 3},
};

TEST(CpuOpsIm2col, Col2imFoldMatchesDoubleFoldOnEveryTeam) {
    for (const col2im_row & r : k_col2im_rows) {
        for (int n_threads : {1, 3, 16}) {
            // A fresh context per team size means the output cannot hold results of an earlier
            // run.
            op_ctx oc(8 << 20);
            nabla_tensor * a = oc.tensor(NABLA_TYPE_F32, {r.K * r.OCH, r.T_in});
            fill_random(a, 97);
            nabla_tensor * y = nabla_col2im_1d(oc.ctx(), a, r.s0, (int) r.OCH, r.p0);
            const int64_t T_out = r.s0 * (r.T_in - 1) + r.K - 2 * r.p0;
            ASSERT_EQ(y->ne[0], T_out) << r.name;
            const std::vector<float> va = read_f32(a);
            std::vector<double> ref((size_t) (T_out * r.OCH), 0.0);
            for (int64_t j = 0; j < r.T_in; ++j)
                for (int64_t c = 0; c < r.OCH; ++c)
                    for (int64_t m = 0; m < r.K; ++m) {
                        // Here the padding is taken off while folding: contributions that land
                        // before 0 or from T_out on are dropped, which equals folding in full and
                        // then cropping.
                        const int64_t t = j * r.s0 + m - r.p0;
                        if (t >= 0 && t < T_out)
                            ref[(size_t) (c * T_out + t)] += va[(size_t) (j * r.K * r.OCH + c * r.K + m)];
                    }
            run_graph(y, n_threads);
            const std::vector<float> got = read_f32(y);
            ASSERT_EQ(got.size(), ref.size());
            for (size_t i = 0; i < got.size(); ++i) {
                // Relative for large sums and absolute near zero. ASSERT stops at the first
                // mismatch, since one fault in a long row would otherwise be reported thousands of
                // times.
                ASSERT_NEAR(got[i], ref[i], 1e-6 * (1.0 + std::fabs(ref[i])))
                    << r.name << " threads " << n_threads << " at " << i;
            }
        }
    }
}

// Lines too long for the bordered-line path take the per-tap path; both agree with the loop.
TEST(CpuOpsIm2col, LongLinesMatchNaive) {
    // One length on each side of the switch between the paths, with the same kernel, stride 2,
    // padding 1 and dilation 3.
    for (int64_t L : {int64_t(100), int64_t(9000)}) {
        op_ctx oc(8 << 20);
        nabla_tensor * k = oc.tensor(NABLA_TYPE_F16, {3, 2, 1});
        nabla_tensor * x = oc.tensor(NABLA_TYPE_F32, {L, 2, 1});
        fill_random(x, 96);
        // In the 1-D form the vertical stride, padding and dilation have no meaning and are passed
        // as zero.
        nabla_tensor * y = nabla_im2col(oc.ctx(), k, x, 2, 0, 1, 0, 3, 0, false, NABLA_TYPE_F32);
        const int64_t OW = y->ne[1];
        // 95 / 2 + 1 = 48 windows for the short line and 8995 / 2 + 1 = 4498 for the long one.
        ASSERT_EQ(OW, conv_out(L, 3, 2, 1, 3));
        const std::vector<float> vx = read_f32(x);
        std::vector<float> ref;
        for (int64_t ox = 0; ox < OW; ++ox)
            for (int64_t ic = 0; ic < 2; ++ic)
                for (int64_t kx = 0; kx < 3; ++kx) {
                    // Window 0 reads -1, 2 and 5, so its first tap is padding; on the short line
                    // the last window, 47, reads 93, 96 and 99 and ends exactly at the edge.
                    const int64_t ix = ox * 2 + kx * 3 - 1;
                    ref.push_back(ix >= 0 && ix < L ? vx[(size_t) (ic * L + ix)] : 0.0f);
                }
        run_graph(y, 2);
        EXPECT_EQ(read_f32(y), ref) << L;
    }
}

// Depthwise form of the composite test: one kernel line per channel, with padding fixed at 1 and
// the combinations of stride and dilation 1 and 2.
TEST(CpuOpsConv1d, DepthwiseCompositeMatchesNaive) {
    const int64_t L = 19, C = 5, K = 3;
    for (int s0 : {1, 2}) {
        for (int d0 : {1, 2}) {
            op_ctx oc(4 << 20);
            nabla_tensor * k = oc.tensor(NABLA_TYPE_F16, {K, 1, C});
            nabla_tensor * x = oc.tensor(NABLA_TYPE_F32, {L, C, 1});
            fill_random(k, 97);
            fill_random(x, 98);
            std::vector<float> vx = read_f32(x);
            for (float & v : vx) v = nabla_fp16_to_fp32(nabla_fp32_to_fp16(v));   // f16 patches
            const std::vector<float> vk = read_f32(k);
            nabla_tensor * y = nabla_conv_1d_dw(oc.ctx(), k, x, s0, 1, d0);
            // With stride 2 and dilation 2 this gives (19 + 2 - 4 - 1) / 2 + 1 = 9.
            const int64_t OL = conv_out(L, K, s0, 1, d0);
            ASSERT_EQ(y->ne[0], OL);
            ASSERT_EQ(y->ne[1], C);
            std::vector<float> ref;
            for (int64_t c = 0; c < C; ++c)
                for (int64_t t = 0; t < OL; ++t) {
                    double s = 0;
                    for (int64_t kk = 0; kk < K; ++kk) {
                        // The 1 is the padding passed to the constructor above; with dilation 2
                        // the first window reads -1, 1 and 3.
                        const int64_t sx = t * s0 - 1 + kk * d0;
                        // Kernel and input are both indexed by c, so nothing is summed across
                        // channels.
                        if (sx >= 0 && sx < L) s += (double) vk[(size_t) (c * K + kk)] * vx[(size_t) (c * L + sx)];
                    }
                    ref.push_back((float) s);
                }
            run_graph(y, 3);
            expect_close(read_f32(y), ref, 1e-5, "conv_1d_dw");
        }
    }
}
