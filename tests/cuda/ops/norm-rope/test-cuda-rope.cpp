// The CUDA rotary embedding without a GPU: kernel by mode, position planes of the multi-section
// modes, the checks of the rope and fused norm-rope entries, the angle function against a double
// reference, and the planned threads run on the host against the CPU backend's ROPE (alone,
// back-rotated, into SET_ROWS rows, and after RMS_NORM and MUL).
#include "cuda-test-support.h"
#include "base/nabla-impl.h"
#include "ops/norm-rope/cuda-rope-plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using tarn_test::assert_text;
using tarn_test::cpu_compute;
using tarn_test::ctx_ptr;
using tarn_test::expect_close;
using tarn_test::expect_fatal;
using tarn_test::fill_uniform;
using tarn_test::make_ctx;
using tarn_test::value_at;

// Four section sizes count column pairs per position plane. The first two sets sum to 64, the
// pairs of 128 rotated columns; the vision set gives 32 pairs to each of two planes.
const int sections_mrope[4] = {16, 24, 24, 0};
const int sections_imrope[4] = {24, 20, 20, 0};
const int sections_vision[4] = {32, 32, 0, 0};

// A ROPE node over x [ne00, heads, tokens] with positions 0.. (four planes for the sectioned modes).
nabla_tensor * rope_node(nabla_context * c, nabla_tensor * x, int n_dims, int mode, float freq_scale = 1.0f,
                         float ext_factor = 0.0f, float attn_factor = 1.0f, nabla_tensor * ff = nullptr,
                         bool back = false) {
    // Modes 8, 24 and 40 used below all contain bit 8, so one bit test finds them. A sectioned
    // node needs four positions per token, stored plane after plane, while the other modes take
    // one.
    const bool sectioned = (mode & NABLA_ROPE_TYPE_MROPE) != 0;
    nabla_tensor * pos = nabla_new_tensor_1d(c, NABLA_TYPE_I32, x->ne[2] * (sectioned ? 4 : 1));
    // A context made without data leaves pos->data null; the plan tests need only shapes and
    // parameters, so filling is skipped there. Otherwise the planes get different positions, so
    // reading the wrong plane changes the result: for 5 tokens plane 0 holds 0, 5, 10, 15, 20 and
    // plane 1 holds 2, 7, 12, 17, 22. Token 0 has position 0 in plane 0, which the pass-through
    // test relies on.
    if (pos->data != nullptr) {
        for (int64_t i = 0; i < nabla_nelements(pos); ++i)
            ((int32_t *) pos->data)[i] = (int32_t) ((i * 5) % 23);
    }
    if (sectioned) {
        // The modes are compared whole here because their bits overlap; a bit test for the plain
        // multi-section mode would also match the other two.
        const int * sec = mode == NABLA_ROPE_TYPE_VISION   ? sections_vision
                          : mode == NABLA_ROPE_TYPE_IMROPE ? sections_imrope
                                                           : sections_mrope;
        // This return comes before back is looked at, so the flag has an effect only for modes
        // without sections.
        return nabla_rope_multi(c, x, pos, ff, n_dims, sec, mode, 4096, 10000.0f, freq_scale, ext_factor, attn_factor,
                                32.0f, 1.0f);
    }
    if (back) {
        return nabla_rope_ext_back(c, x, pos, ff, n_dims, mode, 4096, 10000.0f, freq_scale, ext_factor, attn_factor,
                                   32.0f, 1.0f);
    }
    return nabla_rope_ext(c, x, pos, ff, n_dims, mode, 4096, 10000.0f, freq_scale, ext_factor, attn_factor, 32.0f,
                          1.0f);
}

TEST(CudaRopePlan, KernelByModeAndLaunchShape) {
    EXPECT_EQ(nabla_cuda_rope_kernel_of(0), NABLA_CUDA_ROPE_NORM);
    EXPECT_EQ(nabla_cuda_rope_kernel_of(2), NABLA_CUDA_ROPE_NEOX);
    EXPECT_EQ(nabla_cuda_rope_kernel_of(8), NABLA_CUDA_ROPE_MULTI);
    EXPECT_EQ(nabla_cuda_rope_kernel_of(40), NABLA_CUDA_ROPE_MULTI);
    EXPECT_EQ(nabla_cuda_rope_kernel_of(24), NABLA_CUDA_ROPE_VISION);
    // Mode 10 is 8 + 2: when both bits are set, the neox kernel is chosen over the multi-section
    // one.
    EXPECT_EQ(nabla_cuda_rope_kernel_of(10), NABLA_CUDA_ROPE_NEOX);

    ctx_ptr ctx = make_ctx(1, true);
    nabla_context * c = ctx.get();
    nabla_tensor * x = nabla_new_tensor_3d(c, NABLA_TYPE_F32, 1100, 4, 6);
    // The grid has one x step per row, 4 heads * 6 tokens = 24. In y it covers all column pairs,
    // not just the 32 rotated ones: 1100 / 2 = 550 pairs need 3 blocks of 256 threads.
    const nabla_cuda_rope_plan p = nabla_cuda_plan_rope(rope_node(c, x, 64, 2), nullptr, true);
    EXPECT_EQ(p.kernel, NABLA_CUDA_ROPE_NEOX);
    EXPECT_EQ(p.grid.x, 24u);
    EXPECT_EQ(p.grid.y, 3u);
    EXPECT_EQ(p.grid.z, 1u);
    EXPECT_FLOAT_EQ(p.args.angle.theta_scale, powf(10000.0f, -2.0f / 64));
    EXPECT_TRUE(p.forward);

    // launchers: 5 pairs for each of three kernels, 3 vision types
    int n = 0;
    // The loop asks for 4 * 9 = 36 combinations, and the 18 without a kernel must give null. A
    // launcher added or removed for a type pair changes the count expected here.
    for (int k = 0; k < 4; ++k)
        for (nabla_type s : {NABLA_TYPE_F32, NABLA_TYPE_F16, NABLA_TYPE_BF16})
            for (nabla_type d : {NABLA_TYPE_F32, NABLA_TYPE_F16, NABLA_TYPE_BF16})
                n += nabla_cuda_rope_launcher(k, s, d) != nullptr;
    EXPECT_EQ(n, 18);
}

TEST(CudaRopePlan, MultiSectionPlanes) {
    const int mrope[4] = {16, 24, 24, 0};
    // Contiguous sections end at the running sums of their sizes: 16, 16 + 24 = 40 and 40 + 24 =
    // 64.
    for (int k = 0; k < 64; ++k) {
        EXPECT_EQ(nabla_cuda_rope_plane(mrope, false, k), k < 16 ? 0 : k < 40 ? 1 : 2) << k;
    }
    const int imrope[4] = {24, 20, 20, 0};
    // Interleaved sections deal the pairs out in turn, 0, 1, 2, 0, 1, 2, for as long as every
    // plane has pairs left. Planes 1 and 2 have 20 each, so the regular pattern lasts for 3 * 20 =
    // 60 pairs.
    for (int k = 0; k < 60; ++k) {
        EXPECT_EQ(nabla_cuda_rope_plane(imrope, true, k), k % 3) << k;
    }
    // Plane 0 has 24 pairs and keeps its turns at 60 and 63. Planes 1 and 2 used up their 20 at
    // pairs 58 and 59, so their turns at 61 and 62 fall to the fourth plane, 3.
    EXPECT_EQ(nabla_cuda_rope_plane(imrope, true, 60), 0);
    EXPECT_EQ(nabla_cuda_rope_plane(imrope, true, 61), 3);
    EXPECT_EQ(nabla_cuda_rope_plane(imrope, true, 62), 3);
    EXPECT_EQ(nabla_cuda_rope_plane(imrope, true, 63), 0);
}

TEST(CudaRopePlan, FatalChecks) {
    // No tensor data is needed: each check has to fire while planning, before anything is read or
    // launched. Several nodes are built in a valid form and then edited, so that the planner meets
    // the bad value itself.
    ctx_ptr ctx = make_ctx(1, true);
    nabla_context * c = ctx.get();
    nabla_tensor * odd = rope_node(c, nabla_new_tensor_3d(c, NABLA_TYPE_F32, 65, 2, 3), 64, 0);
    expect_fatal([&] { (void) nabla_cuda_plan_rope(odd, nullptr, true); }, assert_text("ne00 % 2 == 0"));
    nabla_tensor * vision = rope_node(c, nabla_new_tensor_3d(c, NABLA_TYPE_F32, 128, 2, 3), 64, 24);
    // Parameter 1 is n_dims. The node was built with 64, half of its 128 columns as the vision
    // mode requires; 32 breaks that rule.
    vision->op_params[1] = 32;
    expect_fatal([&] { (void) nabla_cuda_plan_rope(vision, nullptr, true); }, assert_text("n_dims == ne00/2"));
    // the vision kernel writes its source type: f32 into f16 has no kernel
    nabla_tensor * vision16 = rope_node(c, nabla_new_tensor_3d(c, NABLA_TYPE_F32, 128, 2, 3), 64, 24);
    vision16->type = NABLA_TYPE_F16;
    expect_fatal([&] { (void) nabla_cuda_plan_rope(vision16, nullptr, true); }, "fatal error");
    nabla_tensor * mixed = rope_node(c, nabla_new_tensor_3d(c, NABLA_TYPE_F16, 128, 2, 3), 64, 0);
    // Narrowing from f32 to f16 is accepted by this check, the widening direction is not, so the
    // node is made f16 to f32.
    mixed->type = NABLA_TYPE_F32;
    expect_fatal(
        [&] { (void) nabla_cuda_plan_rope(mixed, nullptr, true); },
        assert_text("src0->type == dst->type || (src0->type == NABLA_TYPE_F32 && dst->type == NABLA_TYPE_F16)"));
    nabla_tensor * no_sections = rope_node(c, nabla_new_tensor_3d(c, NABLA_TYPE_F32, 128, 2, 3), 64, 8);
    // Parameters 11 to 14 hold the four section sizes. The check looks at the first three, so a
    // size in the fourth alone would not satisfy it.
    for (int i = 11; i < 15; ++i)
        no_sections->op_params[i] = 0;
    expect_fatal([&] { (void) nabla_cuda_plan_rope(no_sections, nullptr, true); },
                 assert_text("sections.v[0] > 0 || sections.v[1] > 0 || sections.v[2] > 0"));
    nabla_tensor * plain = rope_node(c, nabla_new_tensor_3d(c, NABLA_TYPE_F32, 128, 2, 3), 64, 0);
    // The node is passed a second time only to make the SET_ROWS argument non-null; it is no
    // SET_ROWS node. The direction check must therefore fire before the planner reads that
    // argument as one.
    expect_fatal([&] { (void) nabla_cuda_plan_rope(plain, plain, false); }, assert_text("forward"));
    // offsets are 32-bit: a tensor of 2^31 elements would be addressed wrongly
    nabla_tensor * huge = rope_node(c, nabla_new_tensor_3d(c, NABLA_TYPE_F32, 128, 2, 3), 64, 0);
    // The source now counts 128 * 2^23 * 3 = 3 * 2^30 elements, above INT32_MAX, while the
    // destination keeps its small shape. Only the size field changes, so no memory of that size is
    // needed.
    huge->src[0]->ne[1] = (int64_t) 1 << 23;
    expect_fatal([&] { (void) nabla_cuda_plan_rope(huge, nullptr, true); },
                 assert_text("nabla_nelements(src0) <= INT32_MAX && nabla_nelements(dst) <= INT32_MAX"));
}

// ---------------------------------------------------------------------------------------------
// angle
// ---------------------------------------------------------------------------------------------

TEST(CudaRopeElem, AngleAgainstDoubleReference) {
    float corr[2];
    // The two results are the pair indices between which the YaRN ramp falls. The dimension count,
    // context length and base must agree with the theta_scale used below, or the ramp would belong
    // to another rotation.
    nabla_rope_yarn_corr_dims(128, 4096, 10000.0f, 32.0f, 1.0f, true, corr);
    float ff[64];
    for (int i = 0; i < 64; ++i)
        ff[i] = 1.0f + 0.5f * (float) (i % 4);
    struct row {
        const char * name;
        float freq_scale, ext_factor, attn_factor;
        const float * factors;
    };
    const row rows[] = {
        {"plain", 1.0f, 0.0f, 1.0f, nullptr},
        {"interpolated, no ramp", 0.25f, 0.0f, 0.9f, nullptr},
        {"YaRN ramp and mscale", 0.25f, 1.0f, 1.0f, nullptr},
        {"YaRN, frequency factors", 0.5f, 0.5f, 1.0f, ff},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        const float theta_scale = powf(10000.0f, -2.0f / 128);
        const nabla_cuda_rope_angle a = {r.freq_scale, r.ext_factor, r.attn_factor, corr[0],
                                         corr[1],      theta_scale,  r.factors};
        for (int k = 0; k < 64; ++k) {
            for (float p : {0.0f, 1.0f, 17.0f, 300.0f}) {
                float mscale = 0.0f;
                const float got = nabla_cuda_rope_theta(a, p, k, k, &mscale);
                const double f = r.factors != nullptr ? r.factors[k] : 1.0;
                // The reference starts from the same float theta_scale as the tested function, so
                // rounding in powf does not count as an error of the angle.
                const double te = p * std::pow((double) theta_scale, (double) k) / f;
                double want = r.freq_scale * te, ms = r.attn_factor;
                // Below corr[0] the ramp value y clamps to 0 and mix is the full ext_factor; above
                // corr[1] it clamps to 1 and mix is 0. With freq_scale 0.25 and ext_factor 1, low
                // pairs keep the angle te and high pairs get 0.25 * te. The 0.001 keeps the
                // divisor from reaching zero. The magnitude scale depends on ext_factor only
                // through its being non-zero: for freq_scale 0.25 it is 1 + 0.1 * ln 4, about
                // 1.139.
                if (r.ext_factor != 0.0f) {
                    const double y = (k - corr[0]) / std::max(0.001, (double) corr[1] - corr[0]);
                    const double mix = (1.0 - std::min(1.0, std::max(0.0, y))) * r.ext_factor;
                    want = want * (1 - mix) + te * mix;
                    ms = r.attn_factor * (1.0 + 0.1 * std::log(1.0 / r.freq_scale));
                }
                // The bound is relative because angles shrink by orders of magnitude with k. At
                // position 0 the expected angle is 0 and only 1e-30 remains, so the result has to
                // be zero there.
                EXPECT_NEAR(got, want, 1e-5 * std::fabs(want) + 1e-30) << k << " " << p;
                EXPECT_NEAR(mscale, ms, 1e-6 * ms);
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// threads on the host against the CPU
// ---------------------------------------------------------------------------------------------

template <int K, int T, int D, bool forward> void host_rope(const nabla_cuda_rope_plan & p) {
    // Every thread of the launch is run, including those past the last pair, since the grid is
    // rounded up to whole blocks. With 128 columns there are 64 pairs but 256 threads, so the
    // thread function itself must ignore the surplus indices.
    for (uint32_t r = 0; r < p.grid.x; ++r)
        for (uint32_t t = 0; t < p.grid.y * 256; ++t)
            nabla_cuda_rope_thread<K, T, D, forward>(p.args, (int) r, (int) t);
}

using host_run = void (*)(const nabla_cuda_rope_plan &);

TEST(CudaRopeRun, PlannedThreadsRotateAsTheCpu) {
    struct row {
        const char * name;
        nabla_type src, dst;
        int n_dims, mode;
        float freq_scale, ext_factor, attn_factor;
        bool factors, back;
        // The instantiation is named by hand and not taken from the plan, so its kernel, types and
        // direction must agree with mode, src, dst and back in the same row.
        host_run run;
        float tol;
    };
    // Rows with n_dims 64 on 128 columns also cover the columns outside the rotation, and rows
    // with 128 rotate everything. The vision row must use 64, half the columns. The f16 row has a
    // wider tolerance because its results are rounded to half precision.
    const row rows[] = {
        {"normal, 64 of 128 dims", NABLA_TYPE_F32, NABLA_TYPE_F32, 64, 0, 1.0f, 0.0f, 1.0f, false, false,
         &host_rope<NABLA_CUDA_ROPE_NORM, NABLA_TYPE_F32, NABLA_TYPE_F32, true>, 1e-5f},
        {"normal, YaRN", NABLA_TYPE_F32, NABLA_TYPE_F32, 128, 0, 0.25f, 1.0f, 1.0f, false, false,
         &host_rope<NABLA_CUDA_ROPE_NORM, NABLA_TYPE_F32, NABLA_TYPE_F32, true>, 1e-5f},
        {"neox, frequency factors", NABLA_TYPE_F32, NABLA_TYPE_F32, 64, 2, 1.0f, 0.0f, 0.8f, true, false,
         &host_rope<NABLA_CUDA_ROPE_NEOX, NABLA_TYPE_F32, NABLA_TYPE_F32, true>, 1e-5f},
        {"neox back", NABLA_TYPE_F32, NABLA_TYPE_F32, 128, 2, 1.0f, 0.0f, 1.0f, false, true,
         &host_rope<NABLA_CUDA_ROPE_NEOX, NABLA_TYPE_F32, NABLA_TYPE_F32, false>, 1e-5f},
        {"neox f16", NABLA_TYPE_F16, NABLA_TYPE_F16, 128, 2, 1.0f, 0.0f, 1.0f, false, false,
         &host_rope<NABLA_CUDA_ROPE_NEOX, NABLA_TYPE_F16, NABLA_TYPE_F16, true>, 2e-3f},
        {"multi-section", NABLA_TYPE_F32, NABLA_TYPE_F32, 128, 8, 1.0f, 0.0f, 1.0f, false, false,
         &host_rope<NABLA_CUDA_ROPE_MULTI, NABLA_TYPE_F32, NABLA_TYPE_F32, true>, 1e-5f},
        {"interleaved multi-section", NABLA_TYPE_F32, NABLA_TYPE_F32, 128, 40, 1.0f, 0.0f, 1.0f, false, false,
         &host_rope<NABLA_CUDA_ROPE_MULTI, NABLA_TYPE_F32, NABLA_TYPE_F32, true>, 1e-5f},
        {"vision", NABLA_TYPE_F32, NABLA_TYPE_F32, 64, 24, 1.0f, 0.0f, 1.0f, false, false,
         &host_rope<NABLA_CUDA_ROPE_VISION, NABLA_TYPE_F32, NABLA_TYPE_F32, true>, 1e-5f},
    };
    std::mt19937 rng(105);
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        ctx_ptr ctx = make_ctx(16);
        nabla_context * c = ctx.get();
        nabla_tensor * x = nabla_new_tensor_3d(c, r.src, 128, 3, 5);
        fill_uniform(x, rng);
        nabla_tensor * ff = nullptr;
        if (r.factors) {
            // One factor per pair: 64 entries are enough for the largest n_dims used here, 128.
            ff = nabla_new_tensor_1d(c, NABLA_TYPE_F32, 64);
            for (int i = 0; i < 64; ++i)
                ((float *) ff->data)[i] = 1.0f + 0.25f * (float) (i % 5);
        }
        nabla_tensor * rope = rope_node(c, x, r.n_dims, r.mode, r.freq_scale, r.ext_factor, r.attn_factor, ff, r.back);
        // The CPU result lands in the node's own data and serves as the reference, so the threads
        // must write elsewhere. The buffer is sized in bytes to fit the f16 row as well.
        cpu_compute(c, rope);
        std::vector<uint8_t> out(nabla_nbytes(rope));
        nabla_cuda_rope_plan p = nabla_cuda_plan_rope(rope, nullptr, !r.back);
        p.args.dst = out.data();
        // The output now goes to a separate buffer, so the plan must not claim to work in place.
        p.args.in_place = false;
        r.run(p);
        expect_close(r.dst, rope->data, out.data(), nabla_nelements(rope), r.tol);
    }
}

TEST(CudaRopeRun, BackRotationGivesInputTimesMscaleSquared) {
    ctx_ptr ctx = make_ctx(8);
    nabla_context * c = ctx.get();
    std::mt19937 rng(7);
    nabla_tensor * x = nabla_new_tensor_3d(c, NABLA_TYPE_F32, 64, 2, 4);
    fill_uniform(x, rng);
    // All 64 columns are rotated. Columns outside the rotation would be copied without the
    // magnitude scale and would not fit the expectation at the end.
    nabla_tensor * rope = rope_node(c, x, 64, 0, 0.5f, 1.0f, 0.9f);
    std::vector<float> y(nabla_nelements(x)), z(nabla_nelements(x));
    nabla_cuda_rope_plan fwd = nabla_cuda_plan_rope(rope, nullptr, true);
    fwd.args.dst = y.data();
    host_rope<NABLA_CUDA_ROPE_NORM, NABLA_TYPE_F32, NABLA_TYPE_F32, true>(fwd);
    // The copy keeps the angles and scales of the forward plan; the reversal comes from the false
    // template argument alone, as host_rope does not read the plan's own direction field. The
    // second pass reads what the first one wrote.
    nabla_cuda_rope_plan back = fwd;
    back.args.x = y.data();
    back.args.dst = z.data();
    host_rope<NABLA_CUDA_ROPE_NORM, NABLA_TYPE_F32, NABLA_TYPE_F32, false>(back);
    // The opposite angles cancel, but each pass multiplies by the magnitude scale. Here it is 0.9
    // * (1 + 0.1 * ln 2), about 0.9624, so the input returns scaled by about 0.926.
    const double ms = 0.9 * (1.0 + 0.1 * std::log(1.0 / 0.5));
    for (size_t i = 0; i < z.size(); ++i)
        EXPECT_NEAR(z[i], ((float *) x->data)[i] * ms * ms, 1e-5) << i;
}

TEST(CudaRopeRun, PassThroughAndSetRowsDestination) {
    ctx_ptr ctx = make_ctx(8);
    nabla_context * c = ctx.get();
    std::mt19937 rng(9);
    // n_offs 32, n_dims 64 of 128: 0-31 and 96-127 copied, pairs from 32
    nabla_tensor * x = nabla_new_tensor_3d(c, NABLA_TYPE_F32, 128, 2, 3);
    fill_uniform(x, rng);
    nabla_tensor * rope = rope_node(c, x, 64, 0);
    // Parameter 15 is the first rotated column; the node builder above has no argument for it, so
    // it is set on the finished node.
    rope->op_params[15] = 32;
    // The filler value makes a column that no thread wrote show up in the comparison, which is
    // exact for the copied columns.
    std::vector<float> y(nabla_nelements(x), 99.0f);
    nabla_cuda_rope_plan p = nabla_cuda_plan_rope(rope, nullptr, true);
    p.args.dst = y.data();
    p.args.in_place = false;
    host_rope<NABLA_CUDA_ROPE_NORM, NABLA_TYPE_F32, NABLA_TYPE_F32, true>(p);
    const float * xs = (const float *) x->data;
    for (int64_t row = 0; row < 6; ++row) {
        for (int i = 0; i < 128; ++i) {
            if (i < 32 || i >= 96) {
                EXPECT_EQ(y[row * 128 + i], xs[row * 128 + i]) << i;
            }
        }
        // token 0 (rows 0 and 1) has position 0: pairs unchanged apart from mscale 1
        if (row < 2) {
            for (int i = 32; i < 96; ++i) {
                EXPECT_NEAR(y[row * 128 + i], xs[row * 128 + i], 1e-6) << i;
            }
        }
    }

    // into the f16 rows of a cache: token i2 into row ids[i2], head i1 at i1 * 128 within it
    nabla_tensor * cache = nabla_new_tensor_2d(c, NABLA_TYPE_F16, 256, 8);
    nabla_tensor * ids = nabla_new_tensor_1d(c, NABLA_TYPE_I64, 3);
    const int64_t id[3] = {5, 0, 6};
    std::memcpy(ids->data, id, sizeof(id));
    std::memset(cache->data, 0, nabla_nbytes(cache));
    nabla_tensor * rope2 = rope_node(c, x, 128, 2);
    nabla_tensor * set_rows = nabla_set_rows(c, cache, nabla_reshape_2d(c, rope2, 256, 3), ids);
    // Given the SET_ROWS node, the plan takes its destination and type from there. The destination
    // is not redirected this time, so the threads write straight into the cache. The stride is
    // counted in elements, 256, not in bytes.
    const nabla_cuda_rope_plan ps = nabla_cuda_plan_rope(rope2, set_rows, true);
    EXPECT_EQ(ps.dst_type, NABLA_TYPE_F16);
    EXPECT_EQ(ps.args.set_rows_stride, 256);
    EXPECT_EQ(ps.fn, nabla_cuda_rope_launcher(NABLA_CUDA_ROPE_NEOX, NABLA_TYPE_F32, NABLA_TYPE_F16));
    host_rope<NABLA_CUDA_ROPE_NEOX, NABLA_TYPE_F32, NABLA_TYPE_F16, true>(ps);
    // Only the rotation is computed on the CPU. Computing the SET_ROWS node too would overwrite
    // the cache rows that are about to be checked.
    cpu_compute(c, rope2);
    for (int tok = 0; tok < 3; ++tok)
        for (int i = 0; i < 256; ++i) {
            // The reference goes through f16 and back so that it carries the same kind of rounding
            // as the cache. For token 2, head 1, column 3 the source element is 2 * 256 + 131 =
            // 643 and the cache element is 6 * 256 + 131 = 1667.
            const float want = nabla_fp16_to_fp32(nabla_fp32_to_fp16(((const float *) rope2->data)[tok * 256 + i]));
            EXPECT_NEAR(value_at(NABLA_TYPE_F16, cache->data, id[tok] * 256 + i), want, 2e-3) << tok << " " << i;
        }
    EXPECT_EQ(value_at(NABLA_TYPE_F16, cache->data, 1 * 256 + 3), 0.0f);   // rows no id names stay
}

// ---------------------------------------------------------------------------------------------
// fused RMS norm, multiply and rotate
// ---------------------------------------------------------------------------------------------

template <int D> void host_norm_rope(const nabla_cuda_norm_rope_plan & p) {
    // The kernel's work is replayed one row at a time: the partial sums of all threads are added
    // up, the scale is formed, then every thread stores. The two thread loops cannot be merged,
    // because each store needs the scale of the complete row.
    const nabla_cuda_norm_rope_args & a = p.args;
    for (int sample = 0; sample < a.rows.nsamples; ++sample)
        for (int channel = 0; channel < a.rows.nchannels; ++channel)
            for (uint32_t row = 0; row < p.grid.x; ++row) {
                const int64_t src = nabla_cuda_rows_src(a.rows, (int) row, channel, sample);
                float total = 0.0f;
                for (int tid = 0; tid < p.block; ++tid)
                    total += nabla_cuda_norm_rope_partial(a, src, tid, p.block);
                // The scale is one over the root of the mean square, with eps inside the root. A
                // row of all 2s gives 1 / sqrt(4) = 0.5; a row of zeros with eps 1e-6 gives about
                // 1000 and not a division by zero.
                const float r = 1.0f / sqrtf(total / a.rows.ncols + a.rows.eps);
                for (int tid = 0; tid < p.block; ++tid)
                    nabla_cuda_norm_rope_store<D>(a, src, r, tid, p.block, (int) row, channel, sample);
            }
}

TEST(CudaNormRope, PlanChecksAndValues) {
    ctx_ptr ctx = make_ctx(16);
    nabla_context * c = ctx.get();
    std::mt19937 rng(202);
    // Builds RMS_NORM, MUL and ROPE over fresh random data and returns them in that order with the
    // weight last; the indices 0 to 3 below depend on it.
    auto chain = [&](int64_t ncols, bool weight_first, int mode, int n_dims) {
        nabla_tensor * x = nabla_new_tensor_3d(c, NABLA_TYPE_F32, ncols, 4, 3);
        nabla_tensor * w = nabla_new_tensor_1d(c, NABLA_TYPE_F32, ncols);
        fill_uniform(x, rng);
        fill_uniform(w, rng);
        nabla_tensor * rms = nabla_rms_norm(c, x, 1e-6f);
        nabla_tensor * mul = nabla_mul(c, rms, w);
        // The operands are swapped after the node is built, so it keeps the [ncols, 4, 3] shape of
        // the normalized tensor and not the one-dimensional shape of the weight.
        if (weight_first) {   // MUL(w, rms): the weight as the first operand
            mul->src[0] = w;
            mul->src[1] = rms;
        }
        return std::vector<nabla_tensor *>{rms, mul, rope_node(c, mul, n_dims, mode), w};
    };
    const auto a = chain(1024, false, 0, 64);
    // With 1024 columns the plan uses one thread per column and shared memory for the reduction:
    // 1024 / 32 = 32 warps with one 4-byte float each make 128 bytes. The grid is 4 rows by 3
    // channels.
    const nabla_cuda_norm_rope_plan pa = nabla_cuda_plan_fused_rms_norm_mul_rope(a[0], a[1], a[2], nullptr);
    EXPECT_EQ(pa.block, 1024);
    EXPECT_EQ(pa.shmem, 128u);
    EXPECT_EQ(pa.grid.x, 4u);
    EXPECT_EQ(pa.grid.y, 3u);
    EXPECT_EQ(pa.grid.z, 1u);
    EXPECT_FALSE(pa.half);
    EXPECT_EQ(pa.args.rows.w.data, a[3]->data);
    // 1022 columns get blocks of 256 threads, so a thread has to handle several columns. The
    // weight must be found although it is the first operand here.
    const auto b = chain(1022, true, 2, 64);
    const nabla_cuda_norm_rope_plan pb = nabla_cuda_plan_fused_rms_norm_mul_rope(b[0], b[1], b[2], nullptr);
    EXPECT_EQ(pb.block, 256);
    EXPECT_EQ(pb.args.rows.w.data, b[3]->data);
    EXPECT_TRUE(pb.args.neox);

    nabla_tensor * neg = nabla_rms_norm(c, a[0]->src[0], -1.0f);
    nabla_tensor * neg_mul = nabla_mul(c, neg, a[3]);
    // The rotation of the first chain is passed along although it does not consume this MUL; the
    // eps check has to fire before that matters.
    expect_fatal([&] { (void) nabla_cuda_plan_fused_rms_norm_mul_rope(neg, neg_mul, a[2], nullptr); },
                 assert_text("eps >= 0.0f"));
    // The ids are left unfilled, which is fine because the SET_ROWS nodes below are only planned
    // and never run.
    nabla_tensor * ids = nabla_new_tensor_1d(c, NABLA_TYPE_I64, 3);
    for (nabla_type t : {NABLA_TYPE_F16, NABLA_TYPE_BF16}) {
        nabla_tensor * cache = nabla_new_tensor_2d(c, t, 1024 * 4, 8);
        nabla_tensor * sr = nabla_set_rows(c, cache, nabla_reshape_2d(c, a[2], 1024 * 4, 3), ids);
        // The fused kernel can store to f16 rows but has no bf16 variant, so that type must stop
        // the planner. A cache row holds 4 heads of 1024 columns, hence the stride of 4096
        // elements.
        if (t == NABLA_TYPE_F16) {
            const nabla_cuda_norm_rope_plan ph = nabla_cuda_plan_fused_rms_norm_mul_rope(a[0], a[1], a[2], sr);
            EXPECT_TRUE(ph.half);
            EXPECT_EQ(ph.fn, &rms_norm_mul_rope_f32_cuda<half>);
            EXPECT_EQ(ph.args.set_rows_stride, 4096);
        } else {
            expect_fatal([&] { (void) nabla_cuda_plan_fused_rms_norm_mul_rope(a[0], a[1], a[2], sr); }, "fatal error");
        }
    }

    // values against the CPU chain: neox over 64 of 128 columns
    for (bool weight_first : {false, true}) {
        SCOPED_TRACE(weight_first ? "weight first" : "weight second");
        // Columns 64 to 127 lie outside the rotation but must still be normalized and multiplied
        // by the weight, so they are compared as well.
        const auto v = chain(128, weight_first, 2, 64);
        cpu_compute(c, v[2]);
        std::vector<float> out(nabla_nelements(v[2]));
        nabla_cuda_norm_rope_plan p = nabla_cuda_plan_fused_rms_norm_mul_rope(v[0], v[1], v[2], nullptr);
        // As in the rope test, the output is redirected so that the CPU result stays intact for
        // the comparison.
        p.args.rows.dst = out.data();
        host_norm_rope<NABLA_TYPE_F32>(p);
        for (size_t i = 0; i < out.size(); ++i) {
            const float want = ((const float *) v[2]->data)[i];
            // The tolerance is absolute up to magnitude 1 and relative above it: a value of 0.01
            // may be off by 2e-5, a value of 4 by 8e-5.
            EXPECT_NEAR(out[i], want, 2e-5f * std::fmax(1.0f, std::fabs(want))) << i;
        }
    }
}

}   // namespace
