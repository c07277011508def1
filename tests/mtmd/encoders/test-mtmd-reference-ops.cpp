// The double-precision references the encoder tests compare with, checked against the tensor
// library's operations on the CPU: the rotary modes with their sections, convolutions, the
// image-to-column transform, pooling and resampling.
#include "projector-graph-env.h"
#include "test-support.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

using namespace tarn_test;
using proj_ref::vecd;

namespace {

// Gives the largest absolute difference divided by the largest reference magnitude, with that
// divisor never below 1. A difference of 0.002 against a peak of 4 counts as 0.0005, while against
// a peak of 0.5 it stays 0.002, so small references are not held to a stricter relative bound.
double max_err(const std::vector<float> & got, const vecd & want) {
    double m = 1.0;
    for (const double v : want) {
        m = std::max(m, std::fabs(v));
    }
    return proj_ref::max_abs_diff(got, want) / m;
}

// Makes a named graph input. The name is the link to the data: the same string has to appear in
// the value list given to env.run beside the builder, so a renamed tensor must be renamed there
// too.
nabla_tensor * input(mtmd_graph & g, const char * name, nabla_type type, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1,
                     int64_t ne3 = 1) {
    nabla_tensor * t = nabla_new_tensor_4d(g.ctx0, type, ne0, ne1, ne2, ne3);
    nabla_set_name(t, name);
    nabla_set_input(t);
    return t;
}

class ReferenceOps : public testing::Test {
protected:
    // env is built from the model inside W_, and members are initialised in declaration order, so
    // W_ has to stay declared above env however this list is written.
    ReferenceOps() : W_(make()), env(W_.model(), 0) {}
    // Static because it runs while the first member is still being initialised, when no other part
    // of the fixture may be touched.
    static projector_file make() {
        projector_file f(1);
        f.add_model(projector_fixture_type("gemma3"), projector_dims());
        return f;
    }
    projector_weights W_;

public:
    projector_graph_env env;
};

TEST_F(ReferenceOps, RotaryModesWithSections) {
    const struct {
        const char * what;
        int mode;
        int64_t ne0;
        int64_t n_dims;
        // For the multi rows the sections add up to half of n_dims (2+3+3 = 8 of 16, 3+3+2+2 = 10
        // of 20). For the vision rows they add up to n_dims itself (5+7 = 12), and the row is
        // twice as wide. Keep these sums when adding a case.
        std::array<int, 4> sections;
        // First rotated element of the row. The one case that uses it rotates 6 elements from
        // offset 4, which ends at 10 and so stays inside the row of 12.
        int64_t n_offs;
        double freq_scale;
    } cases[] = {
        {"normal", proj_ref::ROPE_NORMAL, 12, 8, {0, 0, 0, 0}, 0, 1.0},
        {"normal with an offset", proj_ref::ROPE_NORMAL, 12, 6, {0, 0, 0, 0}, 4, 0.5},
        {"neox", proj_ref::ROPE_NEOX, 16, 16, {0, 0, 0, 0}, 0, 1.0},
        {"neox, a prefix of the row", proj_ref::ROPE_NEOX, 16, 10, {0, 0, 0, 0}, 0, 0.25},
        {"multi", proj_ref::ROPE_MULTI, 16, 16, {2, 3, 3, 0}, 0, 1.0},
        {"multi with a fourth stream", proj_ref::ROPE_MULTI, 24, 20, {3, 3, 2, 2}, 0, 1.0},
        {"vision", proj_ref::ROPE_VISION, 16, 8, {4, 4, 0, 0}, 0, 1.0},
        {"vision, uneven sections", proj_ref::ROPE_VISION, 24, 12, {5, 7, 0, 0}, 0, 1.0},
    };
    const int64_t heads = 3;
    const int64_t tokens = 4;
    const double base = 1000.0;
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        // A bit test rather than a comparison, so a mode that contains the multi bit along with
        // others also takes the sectioned path.
        const bool multi = (c.mode & proj_ref::ROPE_MULTI) != 0;
        const std::vector<float> x = random_uniform((size_t) (c.ne0 * heads * tokens), -1.0f, 1.0f, 7);
        // The sectioned modes read four position streams, one after another, so 4 tokens need 16
        // positions instead of 4.
        std::vector<int32_t> pos((size_t) (tokens * (multi ? 4 : 1)));
        for (size_t i = 0; i < pos.size(); ++i) {
            // Gives 3, 10, 6, 2, 9, ... : out of order and below 11, so a rotation that used the
            // token index instead of the given position would not match, and the values survive
            // the trip through float exactly.
            pos[i] = (int32_t) ((i * 7 + 3) % 11);
        }
        const vecd want = proj_ref::rope(proj_ref::to_double(x), c.ne0, heads, tokens, pos, c.n_dims, c.mode, base,
                                         c.freq_scale, c.sections, c.n_offs);
        const std::vector<float> got = env.run(
            [&](mtmd_graph & g) {
                nabla_tensor * t = input(g, "x", NABLA_TYPE_F32, c.ne0, heads, tokens);
                nabla_tensor * p = input(g, "pos", NABLA_TYPE_I32, (int64_t) pos.size());
                if (multi) {
                    return nabla_rope_multi(g.ctx0, t, p, nullptr, (int) c.n_dims, c.sections.data(), c.mode, 0,
                                            (float) base, (float) c.freq_scale, 0.0f, 1.0f, 0.0f, 0.0f);
                }
                nabla_tensor * r = nabla_rope_ext(g.ctx0, t, p, nullptr, (int) c.n_dims, c.mode, 0, (float) base,
                                                  (float) c.freq_scale, 0.0f, 1.0f, 0.0f, 0.0f);
                // The offset is set on the finished node, and just for the case that has one; the
                // other cases run the operation as the library creates it.
                return c.n_offs ? nabla_rope_set_n_offs(r, (int32_t) c.n_offs) : r;
            },
            {{"x", x}, {"pos", std::vector<float>(pos.begin(), pos.end())}});
        EXPECT_LT(max_err(got, want), 2e-5);
    }
}

TEST_F(ReferenceOps, ConvolutionsAndColumns) {
    const int64_t W = 9, H = 7, IC = 3, N = 2, K = 3, OC = 4;
    const std::vector<float> x = random_uniform((size_t) (W * H * IC * N), -1.0f, 1.0f, 11);
    const std::vector<float> k2 = random_uniform((size_t) (K * K * IC * OC), -1.0f, 1.0f, 12);
    // Strides, paddings and dilations differ between the two axes so that swapped arguments show
    // up. The last case gives a width of (9 + 2 - 4 - 1) / 1 + 1 = 7 and a height of (7 + 4 - 2 -
    // 1) / 2 + 1 = 5.
    const struct { int s0, s1, p0, p1, d0, d1; } cases[] = {{1, 1, 0, 0, 1, 1}, {2, 1, 1, 0, 1, 1}, {1, 2, 1, 2, 2, 1}};
    for (const auto & c : cases) {
        SCOPED_TRACE(testing::Message() << "stride " << c.s0 << "," << c.s1 << " pad " << c.p0 << "," << c.p1
                                        << " dilation " << c.d0 << "," << c.d1);
        const vecd want = proj_ref::conv_2d(proj_ref::to_double(x), W, H, IC, N, proj_ref::to_double(k2), K, K, OC,
                                            c.s0, c.s1, c.p0, c.p1, c.d0, c.d1);
        const std::vector<float> got = env.run(
            [&](mtmd_graph & g) {
                // The library takes the kernel before the picture, the reference takes the picture
                // first.
                return nabla_conv_2d(g.ctx0, input(g, "k", NABLA_TYPE_F32, K, K, IC, OC),
                                     input(g, "x", NABLA_TYPE_F32, W, H, IC, N), c.s0, c.s1, c.p0, c.p1, c.d0, c.d1);
            },
            {{"x", x}, {"k", k2}});
        // the library gathers the pixels in half precision
        EXPECT_LT(max_err(got, want), 2e-3);

        const vecd cols =
            proj_ref::im2col_2d(proj_ref::to_double(x), W, H, IC, N, K, K, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1);
        const std::vector<float> got_cols = env.run(
            [&](mtmd_graph & g) {
                return nabla_im2col(g.ctx0, input(g, "k", NABLA_TYPE_F32, K, K, IC, OC),
                                    input(g, "x", NABLA_TYPE_F32, W, H, IC, N), c.s0, c.s1, c.p0, c.p1, c.d0, c.d1,
                                    true, NABLA_TYPE_F32);
            },
            {{"x", x}, {"k", k2}});
        // Exact equality is possible here because the transform just moves pixels and fills the
        // padding with zeros, and the F32 destination asked for above avoids rounding.
        EXPECT_EQ(max_err(got_cols, cols), 0.0);
    }
    const int64_t L = 13;
    const std::vector<float> s = random_uniform((size_t) (L * IC), -1.0f, 1.0f, 13);
    const std::vector<float> k1 = random_uniform((size_t) (K * IC * OC), -1.0f, 1.0f, 14);
    // Stride 2 with padding 1 turns the 13 samples into (13 + 2 - 2 - 1) / 2 + 1 = 7 output steps.
    const vecd want1 = proj_ref::conv_1d(proj_ref::to_double(s), L, IC, proj_ref::to_double(k1), K, OC, 2, 1, 1);
    const std::vector<float> got1 = env.run(
        [&](mtmd_graph & g) {
            return nabla_conv_1d(g.ctx0, input(g, "k", NABLA_TYPE_F32, K, IC, OC), input(g, "s", NABLA_TYPE_F32, L, IC),
                                 2, 1, 1);
        },
        {{"s", s}, {"k", k1}});
    EXPECT_LT(max_err(got1, want1), 2e-3);
}

TEST_F(ReferenceOps, PoolingAndResampling) {
    const int64_t W = 8, H = 6, planes = 3;
    const std::vector<float> x = random_uniform((size_t) (W * H * planes), -1.0f, 1.0f, 21);
    const vecd xd = proj_ref::to_double(x);
    for (const proj_ref::pool_kind kind : {proj_ref::POOL_MAX, proj_ref::POOL_AVG}) {
        SCOPED_TRACE(kind == proj_ref::POOL_MAX ? "max" : "average");
        const std::vector<float> got1 = env.run(
            [&](mtmd_graph & g) {
                // All planes are laid out as 18 rows of 8, since 1-D pooling treats each row
                // alone; a window and stride of 2 leave 4 values per row. The cast relies on
                // pool_kind and nabla_op_pool having equal enumerator values.
                return nabla_pool_1d(g.ctx0, input(g, "x", NABLA_TYPE_F32, W, H * planes), (nabla_op_pool) kind, 2, 2,
                                     0);
            },
            {{"x", x}});
        EXPECT_LT(max_err(got1, proj_ref::pool_1d(xd, W, kind, 2, 2, 0)), 1e-6);
        const std::vector<float> got2 = env.run(
            [&](mtmd_graph & g) {
                // Windows of 2 by 3 with equal strides tile the 8 by 6 plane exactly into 4 by 2,
                // so no padding rule comes into play.
                return nabla_pool_2d(g.ctx0, input(g, "x", NABLA_TYPE_F32, W, H, planes), (nabla_op_pool) kind, 2, 3, 2,
                                     3, 0.0f, 0.0f);
            },
            {{"x", x}});
        EXPECT_LT(max_err(got2, proj_ref::pool_2d(xd, W, H, kind, 2, 3, 2, 3)), 1e-6);
    }
    // mode tells the library what kind and align tell the reference, so the three must change
    // together. The sizes cover an exact doubling, a mix of shrinking one axis while growing the
    // other, and ratios that are not whole numbers.
    const struct {
        int64_t ow, oh;
        uint32_t mode;
        proj_ref::interp_kind kind;
        bool align;
    } cases[] = {
        {16, 12, NABLA_SCALE_MODE_NEAREST, proj_ref::INTERP_NEAREST, false},
        {5, 9, NABLA_SCALE_MODE_BILINEAR, proj_ref::INTERP_BILINEAR, false},
        {11, 4, NABLA_SCALE_MODE_BILINEAR | NABLA_SCALE_FLAG_ALIGN_CORNERS, proj_ref::INTERP_BILINEAR, true},
        {13, 10, NABLA_SCALE_MODE_BICUBIC, proj_ref::INTERP_BICUBIC, false},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(testing::Message() << c.ow << "x" << c.oh << " mode " << c.mode);
        const std::vector<float> got = env.run(
            [&](mtmd_graph & g) {
                // Plane and batch counts are passed unchanged, so the resampling happens within
                // each plane.
                return nabla_interpolate(g.ctx0, input(g, "x", NABLA_TYPE_F32, W, H, planes), c.ow, c.oh, planes, 1,
                                         c.mode);
            },
            {{"x", x}});
        // The interpolation weights are computed in single precision by the library, hence a
        // looser bound than for pooling.
        EXPECT_LT(max_err(got, proj_ref::interpolate(xd, W, H, c.ow, c.oh, c.kind, c.align)), 1e-5);
    }
}

}   // namespace
