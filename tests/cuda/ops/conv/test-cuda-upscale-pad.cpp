// UPSCALE, PAD_REFLECT_1D and ROLL without a GPU: the plans (kernel by mode and flags, scale
// factors, pixel offset, grid; the reflect padding's launches along grid x; the fatal checks) on
// nodes built with the tensor library, and every thread of the planned launches run on the host
// against the CPU backend's operations; every kernel a plan names is built.
#include "base/nabla-impl.h"
#include "cpu-test-util.h"
#include "cuda-test-support.h"
#include "backend/cuda-op-switch.h"
#include "backend/cuda-support.h"
#include "nabla-test-util.h"
#include "ops/conv/cuda-pad-roll.h"
#include "ops/conv/cuda-upscale.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

using tarn_test::aborts_with;

// Every thread of the plan's grid, on host memory.
template <typename Div = nabla_cuda_upscale_div_fast>
void run_upscale(const nabla_cuda_upscale_plan & p, const nabla_tensor * src, float * out, Div div = Div()) {
    // The thread takes the source as bytes because the plan's strides, such as nb01, are byte
    // counts copied from the tensor.
    const char * s = (const char *) src->data;
    // The grid holds whole blocks of 256 threads, so the loop usually runs past the last element:
    // for n = 1000 there are 4 blocks and indices 0 to 1023. The callers' buffers hold exactly n
    // floats, so the thread function itself has to ignore indices 1000 to 1023.
    for (int index = 0; index < (int) p.grid.x * 256; ++index) {
        // The kernel is a template argument of the thread function, so the plan's run-time value
        // has to be turned into one of four instantiations here. The default branch runs bicubic,
        // so a newly added kernel needs its own case or it would be run as bicubic.
        switch (p.kernel) {
            case NABLA_CUDA_UPSCALE_NEAREST:
                nabla_cuda_upscale_thread<NABLA_CUDA_UPSCALE_NEAREST>(s, out, index, p.args, div);
                break;
            case NABLA_CUDA_UPSCALE_BILINEAR:
                nabla_cuda_upscale_thread<NABLA_CUDA_UPSCALE_BILINEAR>(s, out, index, p.args, div);
                break;
            case NABLA_CUDA_UPSCALE_BILINEAR_ANTIALIAS:
                nabla_cuda_upscale_thread<NABLA_CUDA_UPSCALE_BILINEAR_ANTIALIAS>(s, out, index, p.args, div);
                break;
            default: nabla_cuda_upscale_thread<NABLA_CUDA_UPSCALE_BICUBIC>(s, out, index, p.args, div); break;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// upscale plan
// ---------------------------------------------------------------------------------------------

struct upscale_plan_row {
    const char * name;
    // Sizes by dimension, dimension 0 first. All four are needed because the tests index r.dst[0]
    // to r.dst[3].
    std::vector<int64_t> src, dst;
    uint32_t mode;
    nabla_cuda_upscale_kernel kernel;
    // Expected destination-over-source factor per dimension, compared exactly, so a row writes an
    // inexact factor as the same float division (7.0f / 5.0f) and not as a rounded decimal.
    float sf[4];
    // Added to a destination index before it is divided by the factor: 0.5 samples at pixel
    // centres, 0 goes with align corners so that index 0 maps onto index 0.
    float pixel_offset;
};

const uint32_t ALIGN = NABLA_SCALE_FLAG_ALIGN_CORNERS;
const uint32_t AA = NABLA_SCALE_FLAG_ANTIALIAS;

// The nodes are only built and planned, never computed, so shapes, strides and mode flags decide
// everything checked here. In the align-corners row 4x3 to 7x5 gives 6 / 3 = 2 and 4 / 2 = 2,
// while dimensions 2 and 3 keep the plain ratios 4 / 2 = 2 and 6 / 2 = 3. A size of 1 on either
// side would make the corner formula 0 / x or x / 0, hence the two rows that fall back to the
// ratio.
TEST(CudaUpscalePlan, KernelFactorsAndOffset) {
    const std::vector<upscale_plan_row> rows = {
        {"nearest factor 2",
         {4, 3, 2, 1},
         {8, 6, 2, 1},
         NABLA_SCALE_MODE_NEAREST,
         NABLA_CUDA_UPSCALE_NEAREST,
         {2.0f, 2.0f, 1.0f, 1.0f},
         0.5f},
        {"bilinear, every dimension",
         {4, 3, 2, 5},
         {6, 9, 4, 10},
         NABLA_SCALE_MODE_BILINEAR,
         NABLA_CUDA_UPSCALE_BILINEAR,
         {1.5f, 3.0f, 2.0f, 2.0f},
         0.5f},
        {"antialias",
         {16, 16, 1, 1},
         {4, 4, 1, 1},
         NABLA_SCALE_MODE_BILINEAR | AA,
         NABLA_CUDA_UPSCALE_BILINEAR_ANTIALIAS,
         {0.25f, 0.25f, 1.0f, 1.0f},
         0.5f},
        {"bicubic",
         {5, 4, 1, 1},
         {7, 3, 1, 1},
         NABLA_SCALE_MODE_BICUBIC,
         NABLA_CUDA_UPSCALE_BICUBIC,
         {7.0f / 5.0f, 0.75f, 1.0f, 1.0f},
         0.5f},
        {"align corners: (dst - 1) / (src - 1) in dimensions 0 and 1 only",
         {4, 3, 2, 2},
         {7, 5, 4, 6},
         NABLA_SCALE_MODE_BILINEAR | ALIGN,
         NABLA_CUDA_UPSCALE_BILINEAR,
         {2.0f, 2.0f, 2.0f, 3.0f},
         0.0f},
        {"align corners with a source of size 1 keeps the ratio",
         {1, 3, 1, 1},
         {4, 5, 1, 1},
         NABLA_SCALE_MODE_BICUBIC | ALIGN,
         NABLA_CUDA_UPSCALE_BICUBIC,
         {4.0f, 2.0f, 1.0f, 1.0f},
         0.0f},
        {"align corners with a destination of size 1 keeps the ratio",
         {4, 3, 1, 1},
         {1, 3, 1, 1},
         NABLA_SCALE_MODE_NEAREST | ALIGN,
         NABLA_CUDA_UPSCALE_NEAREST,
         {0.25f, 1.0f, 1.0f, 1.0f},
         0.0f},
        {"align corners on the antialias kernel",
         {8, 8, 1, 1},
         {3, 3, 1, 1},
         NABLA_SCALE_MODE_BILINEAR | ALIGN | AA,
         NABLA_CUDA_UPSCALE_BILINEAR_ANTIALIAS,
         {2.0f / 7.0f, 2.0f / 7.0f, 1.0f, 1.0f},
         0.0f},
    };
    for (const upscale_plan_row & r : rows) {
        SCOPED_TRACE(r.name);
        auto ctx = tarn_test::make_ctx(1, true);
        nabla_tensor * a = nabla_new_tensor(ctx.get(), NABLA_TYPE_F32, 4, r.src.data());
        nabla_tensor * d = nabla_interpolate(ctx.get(), a, r.dst[0], r.dst[1], r.dst[2], r.dst[3], r.mode);
        const nabla_cuda_upscale_plan p = nabla_cuda_plan_upscale(d);
        EXPECT_EQ(p.kernel, r.kernel);
        EXPECT_EQ(p.args.sf0, r.sf[0]);
        EXPECT_EQ(p.args.sf1, r.sf[1]);
        EXPECT_EQ(p.args.sf2, r.sf[2]);
        EXPECT_EQ(p.args.sf3, r.sf[3]);
        EXPECT_EQ(p.args.pixel_offset, r.pixel_offset);
        EXPECT_EQ(p.args.ne00, (int) r.src[0]);
        EXPECT_EQ(p.args.ne01, (int) r.src[1]);
        // Strides are compared with the tensor's own and not recomputed from the sizes, since a
        // source may be a view whose rows are not packed.
        EXPECT_EQ(p.args.nb01, (int) a->nb[1]);
        EXPECT_EQ(p.args.nb03, (int) a->nb[3]);
        EXPECT_EQ(p.args.ne12, (int) r.dst[2]);
        const int64_t n = r.dst[0] * r.dst[1] * r.dst[2] * r.dst[3];
        EXPECT_EQ(p.n, n);
        // Rounded up to whole blocks of 256: the row with every dimension scaled has 6 * 9 * 4 *
        // 10 = 2160 elements and needs 9 blocks, the last one partly idle.
        EXPECT_EQ(p.grid.x, (unsigned) ((n + 255) / 256));
        EXPECT_EQ(p.grid.y, 1u);
    }
}

TEST(CudaUpscalePlan, BlocksOfTheElementCount) {
    // The counts sit on both sides of a block boundary: 255 and 256 need one block, 257 needs two,
    // 1000 needs four. Rounding down would lose the tail, and adding a block unconditionally would
    // fail at 256.
    for (int64_t n : {1, 255, 256, 257, 1000, 65536}) {
        auto ctx = tarn_test::make_ctx(1, true);
        nabla_tensor * a = nabla_new_tensor_1d(ctx.get(), NABLA_TYPE_F32, 1);
        nabla_tensor * d = nabla_interpolate(ctx.get(), a, n, 1, 1, 1, NABLA_SCALE_MODE_NEAREST);
        EXPECT_EQ(nabla_cuda_plan_upscale(d).grid.x, (unsigned) ((n + 255) / 256)) << n;
    }
}

TEST(CudaUpscalePlan, FatalChecks) {
    auto ctx = tarn_test::make_ctx(1, true);
    nabla_tensor * a = nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_F32, 4, 4);
    nabla_tensor * d = nabla_upscale(ctx.get(), a, 2, NABLA_SCALE_MODE_NEAREST);
    // The type is overwritten after the node is built, so the shapes and parameters stay valid and
    // only the type can trip the plan.
    EXPECT_TRUE(aborts_with(
        [&] {
            a->type = NABLA_TYPE_F16;
            (void) nabla_cuda_plan_upscale(d);
        },
        "NABLA_ASSERT(src0->type == NABLA_TYPE_F32) failed"));
    EXPECT_TRUE(aborts_with(
        [&] {
            d->type = NABLA_TYPE_F16;
            (void) nabla_cuda_plan_upscale(d);
        },
        "NABLA_ASSERT(dst->type == NABLA_TYPE_F32) failed"));
    // the kernels index in 32 bits: 2^31 destination elements, or a source of 2^31 bytes
    nabla_tensor * big = nabla_interpolate(ctx.get(), a, 65536, 32768, 1, 1, NABLA_SCALE_MODE_NEAREST);
    // 65536 * 32768 is exactly 2^31, one more than INT32_MAX, so this is the smallest element
    // count the check has to refuse.
    EXPECT_TRUE(aborts_with([&] { (void) nabla_cuda_plan_upscale(big); }, "NABLA_ASSERT(n <= INT32_MAX) failed"));
    // 65536 * 8192 floats of 4 bytes are exactly 2^31 bytes. The destination below has only 256
    // elements, so the element count passes and the source size alone causes the abort.
    nabla_tensor * wide = nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_F32, 65536, 8192);
    nabla_tensor * down = nabla_interpolate(ctx.get(), wide, 16, 16, 1, 1, NABLA_SCALE_MODE_BILINEAR);
    EXPECT_TRUE(
        aborts_with([&] { (void) nabla_cuda_plan_upscale(down); }, "NABLA_ASSERT(src_bytes <= INT32_MAX) failed"));
}

// ---------------------------------------------------------------------------------------------
// upscale threads against the CPU backend
// ---------------------------------------------------------------------------------------------

// The approximate division off by two units in the last place, either way.
struct div_off {
    // Signed number of steps: negative moves the quotient down, positive up, and 0 leaves the
    // host's own division.
    int ulps;
    // Takes the place of the fast division passed to the threads, so the host can imitate a device
    // quotient that is not correctly rounded.
    float operator()(float a, float b) const {
        float q = a / b;
        for (int k = 0; k < (ulps < 0 ? -ulps : ulps); ++k) {
            // Each step goes to the adjacent float towards minus or plus infinity. The direction
            // is numeric, so stepping a negative quotient up makes its magnitude smaller.
            q = std::nextafter(q, ulps < 0 ? -INFINITY : INFINITY);
        }
        return q;
    }
};

struct upscale_row {
    const char * name;
    std::vector<int64_t> src, dst;
    uint32_t mode;
    bool transposed;   // the source a transposed view (strided in dimensions 0 and 1)
};

// Each row is computed twice from the same source data: by the CPU backend through the graph, and
// by the planned threads on the host. The table pairs every kernel with growing and shrinking
// sizes, align corners and, for bilinear and bicubic, a source whose elements are not adjacent in
// dimension 0.
TEST(CudaUpscaleThreads, AgainstCpuBackend) {
    const std::vector<upscale_row> rows = {
        {"nearest factor 2", {5, 4, 3, 2}, {10, 8, 3, 2}, NABLA_SCALE_MODE_NEAREST, false},
        {"nearest factor 3", {4, 3, 1, 1}, {12, 9, 1, 1}, NABLA_SCALE_MODE_NEAREST, false},
        {"nearest down, every dimension", {9, 7, 6, 4}, {4, 3, 2, 3}, NABLA_SCALE_MODE_NEAREST, false},
        {"nearest align corners", {5, 4, 1, 1}, {3, 7, 1, 1}, NABLA_SCALE_MODE_NEAREST | ALIGN, false},
        {"bilinear up", {5, 4, 2, 1}, {13, 9, 2, 1}, NABLA_SCALE_MODE_BILINEAR, false},
        {"bilinear down", {17, 11, 1, 2}, {6, 4, 1, 2}, NABLA_SCALE_MODE_BILINEAR, false},
        {"bilinear align corners", {5, 4, 1, 1}, {9, 7, 1, 1}, NABLA_SCALE_MODE_BILINEAR | ALIGN, false},
        {"bilinear on a transposed source", {6, 5, 2, 1}, {11, 7, 2, 1}, NABLA_SCALE_MODE_BILINEAR, true},
        {"bilinear planes nearest", {4, 4, 3, 2}, {6, 6, 7, 5}, NABLA_SCALE_MODE_BILINEAR, false},
        {"antialias up", {5, 4, 1, 1}, {11, 9, 1, 1}, NABLA_SCALE_MODE_BILINEAR | AA, false},
        {"antialias down by 4", {16, 16, 2, 1}, {4, 4, 2, 1}, NABLA_SCALE_MODE_BILINEAR | AA, false},
        {"antialias down, odd", {23, 13, 1, 1}, {5, 6, 1, 1}, NABLA_SCALE_MODE_BILINEAR | AA, false},
        {"antialias align corners", {12, 9, 1, 1}, {5, 4, 1, 1}, NABLA_SCALE_MODE_BILINEAR | AA | ALIGN, false},
        {"bicubic up", {5, 4, 2, 1}, {12, 9, 2, 1}, NABLA_SCALE_MODE_BICUBIC, false},
        {"bicubic down", {19, 13, 1, 1}, {7, 5, 1, 1}, NABLA_SCALE_MODE_BICUBIC, false},
        {"bicubic align corners", {5, 4, 1, 1}, {9, 10, 1, 1}, NABLA_SCALE_MODE_BICUBIC | ALIGN, false},
        {"bicubic on a transposed source", {7, 6, 1, 1}, {9, 4, 1, 1}, NABLA_SCALE_MODE_BICUBIC, true},
    };
    for (const upscale_row & r : rows) {
        SCOPED_TRACE(r.name);
        tarn_test::op_ctx oc;
        nabla_tensor * a;
        if (r.transposed) {
            // The base is created with dimensions 0 and 1 swapped so that the transposed view has
            // the shape the row asks for. For {6, 5, 2, 1} the base is 5 wide with strides of 4
            // and 20 bytes, and the view is 6 wide with an element stride of 20 and a row stride
            // of 4. A thread that assumed packed elements would read the wrong ones.
            nabla_tensor * base = oc.tensor(NABLA_TYPE_F32, {r.src[1], r.src[0], r.src[2], r.src[3]});
            tarn_test::fill_random(base, 7, -2.0f, 2.0f);
            a = nabla_transpose(oc.ctx(), base);
        } else {
            a = oc.tensor(NABLA_TYPE_F32, r.src);
            tarn_test::fill_random(a, 7, -2.0f, 2.0f);
        }
        nabla_tensor * d = nabla_interpolate(oc.ctx(), a, r.dst[0], r.dst[1], r.dst[2], r.dst[3], r.mode);
        // This fills d with the reference values, so it has to run before d is read below. The
        // threads write to a buffer of their own and leave d alone.
        tarn_test::run_graph(d, 1);
        const nabla_cuda_upscale_plan p = nabla_cuda_plan_upscale(d);
        // Starting from NaN keeps an element that no thread writes from passing as a plausible
        // zero.
        std::vector<float> got(p.n, NAN);
        run_upscale(p, a, got.data());
        const std::vector<float> want = tarn_test::read_f32(d);
        // Nearest only copies source values, so its output has to match bit for bit. The other
        // kernels do arithmetic whose rounding may differ from the CPU backend's, so they get a
        // tolerance.
        if (p.kernel == NABLA_CUDA_UPSCALE_NEAREST) {
            EXPECT_EQ(0, memcmp(want.data(), got.data(), want.size() * sizeof(float))) << "nearest is exact";
        } else {
            tarn_test::expect_close(NABLA_TYPE_F32, want.data(), got.data(), p.n, 2e-6f);
        }
        // the interpolating kernels' approximate division moves a result only in its last bits
        if (p.kernel != NABLA_CUDA_UPSCALE_NEAREST) {
            // Both directions are tried, because a shift down can carry a coordinate below an
            // integer and a shift up can carry it above one. The bound is ten times wider than for
            // the exact division. Nearest is left out: a quotient of 1.0 moved down truncates to
            // 0, which is another pixel and not a small change in value.
            for (int ulps : {-2, 2}) {
                SCOPED_TRACE("quotient off by " + std::to_string(ulps) + " ulp");
                std::vector<float> off(p.n, NAN);
                run_upscale(p, a, off.data(), div_off{ulps});
                tarn_test::expect_close(NABLA_TYPE_F32, want.data(), off.data(), p.n, 2e-5f);
            }
        }
    }
}

TEST(CudaUpscaleThreads, EdgeCases) {
    tarn_test::op_ctx oc;
    nabla_context * c = oc.ctx();
    // Plans d and runs its threads without computing the graph, so these cases are judged against
    // values worked out by hand. The data of a has to be written before the call, because the
    // threads read it directly.
    auto plan_run = [&](nabla_tensor * a, nabla_tensor * d) {
        std::vector<float> out(nabla_nelements(d), NAN);
        run_upscale(nabla_cuda_plan_upscale(d), a, out.data());
        return out;
    };
    {
        SCOPED_TRACE("factor 2 nearest repeats every element twice in dimensions 0 and 1");
        nabla_tensor * a = oc.tensor(NABLA_TYPE_F32, {3, 2});
        tarn_test::write_f32(a, {1, 2, 3, 4, 5, 6});
        const std::vector<float> out = plan_run(a, nabla_upscale(c, a, 2, NABLA_SCALE_MODE_NEAREST));
        // The output is 6 wide and 4 high: source row 1 2 3 widens to 1 1 2 2 3 3 and appears
        // twice, followed by row 4 5 6 in the same way.
        const std::vector<float> want = {1, 1, 2, 2, 3, 3, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 4, 4, 5, 5, 6, 6};
        EXPECT_EQ(out, want);
    }
    {
        SCOPED_TRACE("bilinear borders collapse onto the edge pixel");
        nabla_tensor * a = oc.tensor(NABLA_TYPE_F32, {4, 3});
        tarn_test::fill_random(a, 3);
        const std::vector<float> src = tarn_test::read_f32(a);
        const std::vector<float> out = plan_run(a, nabla_upscale(c, a, 2, NABLA_SCALE_MODE_BILINEAR));
        // With factor 2 the first column samples at (0 + 0.5) / 2 - 0.5 = -0.25 and the last of 8
        // at 7.5 / 2 - 0.5 = 3.25, both outside the centres of the 4 source pixels. Both taps then
        // land on the same edge pixel, so the result equals it exactly.
        EXPECT_EQ(out.front(), src.front());
        EXPECT_EQ(out.back(), src.back());
        // The same two coordinates given directly to the helper. Below the image the fraction also
        // has to be 0; beyond it, only the two indices are checked, as blending a pixel with
        // itself gives that pixel.
        const nabla_cuda_bilinear_taps below = nabla_cuda_bilinear_taps_of(-0.25f, 4);
        EXPECT_EQ(below.i0, 0);
        EXPECT_EQ(below.i1, 0);
        EXPECT_EQ(below.d, 0.0f);
        const nabla_cuda_bilinear_taps beyond = nabla_cuda_bilinear_taps_of(3.25f, 4);
        EXPECT_EQ(beyond.i0, 3);
        EXPECT_EQ(beyond.i1, 3);
    }
    {
        SCOPED_TRACE("align corners: the corner pixels map onto the corner pixels");
        nabla_tensor * a = oc.tensor(NABLA_TYPE_F32, {4, 3});
        tarn_test::fill_random(a, 5);
        const std::vector<float> src = tarn_test::read_f32(a);
        for (uint32_t mode : {NABLA_SCALE_MODE_BILINEAR, NABLA_SCALE_MODE_BICUBIC}) {
            const std::vector<float> out = plan_run(a, nabla_interpolate(c, a, 7, 5, 1, 1, mode | ALIGN));
            // The output is 7 wide and 5 high, so its corners are at 0, 6, 4 * 7 = 28 and 34;
            // those of the 4x3 source are at 0, 3, 2 * 4 = 8 and 11. Both factors are 2 with
            // offset 0, so column 6 samples at 6 / 2 = 3, the last source column.
            EXPECT_NEAR(out[0], src[0], 1e-6f) << mode;
            EXPECT_NEAR(out[6], src[3], 1e-6f) << mode;
            EXPECT_NEAR(out[28], src[8], 1e-6f) << mode;
            EXPECT_NEAR(out[34], src[11], 1e-6f) << mode;
        }
    }
    {
        SCOPED_TRACE("a constant image stays constant under bicubic");
        nabla_tensor * a = oc.tensor(NABLA_TYPE_F32, {5, 4});
        tarn_test::write_f32(a, std::vector<float>(20, 3.25f));
        for (uint32_t mode : {(uint32_t) NABLA_SCALE_MODE_BICUBIC, NABLA_SCALE_MODE_BICUBIC | ALIGN}) {
            // On a constant image each result is the constant times the sum of the weights, so an
            // error in the normalisation shows here whatever the positions are. The size 13x3
            // grows one dimension and shrinks the other.
            for (const float v : plan_run(a, nabla_interpolate(c, a, 13, 3, 1, 1, mode))) {
                EXPECT_NEAR(v, 3.25f, 4e-6f) << mode;
            }
        }
        float w[4];
        for (float t : {0.0f, 0.25f, 0.5f, 0.9f}) {
            // The four weights have to sum to 1 for any fraction t between two pixels; otherwise
            // flat areas would become brighter or darker.
            nabla_cuda_bicubic_weights(t, w);
            EXPECT_NEAR(w[0] + w[1] + w[2] + w[3], 1.0f, 1e-6f) << t;
        }
        // At t = 0 the sample lies on a source pixel. The whole weight goes to w[1], so w[1]
        // belongs to the pixel at the truncated position and w[0] to the one before it.
        nabla_cuda_bicubic_weights(0.0f, w);
        EXPECT_EQ(w[1], 1.0f);
        EXPECT_EQ(w[0], 0.0f);
    }
    {
        SCOPED_TRACE("antialias: support 1 up, 4 when downscaling by 4");
        // Here the centre is (3 + 0.5) / 2 = 1.75, in coordinates where pixel i has its centre at
        // i + 0.5. A support of 1 spans 0.75 to 2.75, which holds the centres 1.5 and 2.5, so the
        // taps are pixels 1 and 2 and hi is exclusive.
        const nabla_cuda_antialias_axis up = nabla_cuda_antialias_axis_of(3, 2.0f, 0.5f, 8);
        EXPECT_EQ(up.support, 1.0f);
        EXPECT_EQ(up.centre, 1.75f);
        EXPECT_EQ(up.lo, 1);
        EXPECT_EQ(up.hi, 3);
        // Shrinking by 4 widens the support to 1 / 0.25 = 4 source pixels around (1 + 0.5) / 0.25
        // = 6, so the range is 2 to 10.
        const nabla_cuda_antialias_axis down = nabla_cuda_antialias_axis_of(1, 0.25f, 0.5f, 16);
        EXPECT_EQ(down.support, 4.0f);
        EXPECT_EQ(down.invscale, 0.25f);
        EXPECT_EQ(down.centre, 6.0f);
        EXPECT_EQ(down.lo, 2);
        EXPECT_EQ(down.hi, 10);   // eight taps
        // The centre is 3.5 / 0.25 = 14, and 14 + 4 = 18 would read past the 16 pixels without the
        // clamp.
        const nabla_cuda_antialias_axis edge = nabla_cuda_antialias_axis_of(3, 0.25f, 0.5f, 16);
        EXPECT_EQ(edge.hi, 16);   // clamped to the image
        // The weight is a triangle over the distance scaled by invscale: pixel 6 is 0.5 from the
        // centre, giving 1 - 0.5 * 0.25 = 0.875, and pixel 2 is 3.5 away, giving 0.125. Pixel 10
        // is 4.5 away, where 1 - 1.125 would be negative, so it is cut to 0.
        EXPECT_EQ(nabla_cuda_antialias_weight(down, 6, 0.5f), 0.875f);
        EXPECT_EQ(nabla_cuda_antialias_weight(down, 2, 0.5f), 0.125f);
        EXPECT_EQ(nabla_cuda_antialias_weight(down, 10, 0.5f), 0.0f);
    }
    {
        SCOPED_TRACE("dimensions 2 and 3 are nearest in every mode");
        nabla_tensor * a = oc.tensor(NABLA_TYPE_F32, {3, 3, 2, 2});
        tarn_test::fill_random(a, 11);
        for (uint32_t mode : {(uint32_t) NABLA_SCALE_MODE_BILINEAR, NABLA_SCALE_MODE_BILINEAR | AA,
                              (uint32_t) NABLA_SCALE_MODE_BICUBIC}) {
            const std::vector<float> out = plan_run(a, nabla_interpolate(c, a, 5, 4, 4, 4, mode));
            // Dimension 2 has four output planes, so plane (i2, i3) starts at (i2 + 4 * i3) *
            // plane. That is why 4 * plane below is the first plane of the next index in dimension
            // 3.
            const size_t plane = 5 * 4;
            for (size_t i = 0; i < plane; ++i) {
                // output planes (0, 0), (1, 0) and (0, 1) all come from source plane (0, 0), and
                // planes (2, 0) and (3, 0) from source plane (1, 0)
                EXPECT_EQ(out[i], out[plane + i]) << mode;
                EXPECT_EQ(out[i], out[4 * plane + i]) << mode;
                EXPECT_EQ(out[2 * plane + i], out[3 * plane + i]) << mode;
            }
            // Guards the equalities above: they would also hold if every output plane were read
            // from the same source plane.
            EXPECT_NE(out[0], out[2 * plane]) << mode;
        }
    }
}

TEST(CudaUpscaleThreads, LastBlockPastTheIntRange) {
    // n just below 2^31: the last in-range thread writes its element, the last block's threads
    // past it (some beyond INT32_MAX) write nothing. One source value (every destination column
    // maps to it); dst is placed so that element n - 1 is the first of a small buffer and any write
    // past it lands in its sentinels.
    const int n = INT32_MAX - 3;
    const int64_t last = n - 1;
    // Column factor 4e9 is larger than n, so even the last column divides to less than 1 and maps
    // to the single source pixel. The row, plane and batch sizes of 1 make the thread index equal
    // to the column.
    nabla_cuda_upscale_args a = {1, 1, 4, 4, 4, 4, n, 1, 1, 1, 4e9f, 1.0f, 1.0f, 1.0f, 0.5f};
    const float src = 42.0f;
    std::vector<float> dst(256, -1000.0f);
    // The farthest index tested lies 204 elements after the last valid one, so a stray write would
    // still fall inside the 256-element buffer, where the loop below can see it.
    ASSERT_LT((int64_t) INT32_MAX + 200 - last, (int64_t) dst.size());
    // The shift is done on integers because the result points billions of bytes before the buffer,
    // and forming such a pointer by pointer arithmetic is undefined. Adding index * 4 bytes brings
    // it back, so dst_at may only be used with indices from last onwards.
    float * dst_at = (float *) ((uintptr_t) dst.data() - (uintptr_t) last * sizeof(float));
    for (int kernel = 0; kernel < 2; ++kernel) {
        // Refilled for each kernel; otherwise the value left in dst[0] by nearest would hide a
        // bicubic thread that wrote nothing.
        std::fill(dst.begin(), dst.end(), -1000.0f);
        for (int64_t index :
             {last, (int64_t) n, (int64_t) INT32_MAX, (int64_t) INT32_MAX + 1, (int64_t) INT32_MAX + 200}) {
            if (kernel == 0) {
                nabla_cuda_upscale_thread<NABLA_CUDA_UPSCALE_NEAREST>((const char *) &src, dst_at, index, a);
            } else {
                nabla_cuda_upscale_thread<NABLA_CUDA_UPSCALE_BICUBIC>((const char *) &src, dst_at, index, a);
            }
        }
        // Compared with a tolerance because bicubic blends the one pixel with itself through four
        // rounded weights.
        EXPECT_NEAR(dst[0], 42.0f, 1e-3f) << kernel;
        for (size_t j = 1; j < dst.size(); ++j) {
            ASSERT_EQ(dst[j], -1000.0f) << "kernel " << kernel << " wrote past the last element at " << j;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// reflect padding
// ---------------------------------------------------------------------------------------------

TEST(CudaPadReflectPlan, LaunchesAlongGridX) {
    struct row {
        const char * name;
        uint32_t nblocks;
        std::vector<nabla_cuda_pad_reflect_launch> want;
    };
    // The table is written in terms of the limit, so its launch boundaries follow a change of the
    // constant. The launch count expected for UINT32_MAX does not, and would have to be worked out
    // again.
    const uint32_t M = NABLA_CUDA_PAD_REFLECT_MAX_GRID_X;
    const std::vector<row> rows = {
        {"one block", 1, {{0, 1}}},
        {"exactly the limit", M, {{0, M}}},
        {"one above", M + 1, {{0, M}, {M, 1}}},
        {"three launches", 2 * M + 5, {{0, M}, {M, M}, {2 * M, 5}}},
        {"the largest count", UINT32_MAX, {{0, M}}},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        const std::vector<nabla_cuda_pad_reflect_launch> got = nabla_cuda_pad_reflect_split(r.nblocks);
        // Kept in 64 bits so that launches covering more than UINT32_MAX blocks show as a mismatch
        // and do not wrap round to a matching sum.
        uint64_t next = 0;
        for (const nabla_cuda_pad_reflect_launch & l : got) {
            // Each launch has to start where the previous ones ended, which rules out both gaps
            // and overlaps; the final sum then shows that the tail is covered.
            EXPECT_EQ(l.offset, next) << "every block once, in order";
            EXPECT_LE(l.blocks, M);
            EXPECT_GT(l.blocks, 0u);
            next += l.blocks;
        }
        EXPECT_EQ(next, r.nblocks);
        // For the largest count the row lists only its first launch, so the pieces are checked by
        // the loop above and by their number.
        if (r.nblocks != UINT32_MAX) {
            ASSERT_EQ(got.size(), r.want.size());
            for (size_t k = 0; k < got.size(); ++k) {
                EXPECT_EQ(got[k].offset, r.want[k].offset);
                EXPECT_EQ(got[k].blocks, r.want[k].blocks);
            }
        } else {
            EXPECT_EQ(got.size(), 257u);   // 2^32 - 1 = 256 * (2^24 - 1) + 255 blocks
        }
    }

    auto ctx = tarn_test::make_ctx(1, true);
    nabla_tensor * a = nabla_new_tensor_4d(ctx.get(), NABLA_TYPE_F32, 300, 5, 3, 2);
    const nabla_cuda_pad_reflect_plan small = nabla_cuda_plan_pad_reflect_1d(nabla_pad_reflect_1d(ctx.get(), a, 2, 7));
    // The padded row is 300 + 2 + 7 = 309 long, which is more than one tile of 256 and so takes
    // two.
    EXPECT_EQ(small.args.ne0, 309);
    EXPECT_EQ(small.args.ne00, 300);
    // ne01 is held in a form prepared for fast division, and z is the divisor itself. It serves to
    // split a block number into row and tile.
    EXPECT_EQ(small.args.ne01_fd.z, 5u);
    EXPECT_EQ(small.args.ne02, 3);
    EXPECT_EQ(small.args.ne03, 2);
    EXPECT_EQ(small.args.p0, 2);
    EXPECT_EQ(small.args.p1, 7);
    // Only rows and their tiles are counted in nblocks. Dimensions 2 and 3 (3 and 2 here) are not
    // multiplied in, because they run along grid y and z.
    EXPECT_EQ(small.nblocks, 10u);   // 5 rows of 2 tiles
    ASSERT_EQ(small.launches.size(), 1u);
    EXPECT_EQ(small.launches[0].blocks, 10u);

    // 10^7 rows of two tiles: 2 * 10^7 blocks in two launches
    nabla_tensor * tall = nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_F32, 300, 10000000);
    const nabla_cuda_pad_reflect_plan big = nabla_cuda_plan_pad_reflect_1d(nabla_pad_reflect_1d(ctx.get(), tall, 1, 1));
    EXPECT_EQ(big.nblocks, 20000000u);
    ASSERT_EQ(big.launches.size(), 2u);
    // 20000000 blocks exceed the limit of 2^24 - 1 = 16777215, so the second launch takes the
    // remaining 3222785.
    EXPECT_EQ(big.launches[1].offset, M);
    EXPECT_EQ(big.launches[1].blocks, 20000000u - M);
}

TEST(CudaPadReflectPlan, FatalChecks) {
    auto ctx = tarn_test::make_ctx(1, true);
    nabla_tensor * a = nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_F32, 8, 4);
    nabla_tensor * d = nabla_pad_reflect_1d(ctx.get(), a, 2, 3);
    EXPECT_TRUE(aborts_with(
        [&] {
            a->type = NABLA_TYPE_F16;
            (void) nabla_cuda_plan_pad_reflect_1d(d);
        },
        "NABLA_ASSERT(src0->type == NABLA_TYPE_F32) failed"));
    EXPECT_TRUE(aborts_with(
        [&] {
            d->type = NABLA_TYPE_F16;
            (void) nabla_cuda_plan_pad_reflect_1d(d);
        },
        "NABLA_ASSERT(dst->type == NABLA_TYPE_F32) failed"));
    EXPECT_TRUE(aborts_with(
        [&] {
            // The destination stays 8 + 2 + 3 = 13 wide while the changed parameter makes the sum
            // larger, so node and parameters no longer agree.
            nabla_set_op_params_i32(d, 1, 4);
            (void) nabla_cuda_plan_pad_reflect_1d(d);
        },
        "NABLA_ASSERT(ne0 == ne00 + p0 + p1) failed"));
    // 2^31 rows of three tiles: more blocks than 32 bits count
    nabla_tensor * tall = nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_F32, 600, 2147483648LL);
    // A padded row of 602 elements needs 3 tiles, and 3 * 2^31 = 6442450944 is above the
    // 4294967295 that 32 bits can count.
    nabla_tensor * dt = nabla_pad_reflect_1d(ctx.get(), tall, 1, 1);
    EXPECT_TRUE(
        aborts_with([&] { (void) nabla_cuda_plan_pad_reflect_1d(dt); }, "NABLA_ASSERT(nblocks <= UINT32_MAX) failed"));
    // These rows fit in one tile, so the 2^31 + 1 blocks pass the 32-bit count. The row count
    // itself is the divisor, and one above 2^31 is refused when the fast division is prepared.
    nabla_tensor * taller = nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_F32, 4, 2147483649LL);
    nabla_tensor * dtt = nabla_pad_reflect_1d(ctx.get(), taller, 1, 1);
    EXPECT_TRUE(aborts_with([&] { (void) nabla_cuda_plan_pad_reflect_1d(dtt); }, "undefined behavior in fastdiv"));
}

// Every thread of the given launches on the host.
void run_pad(const nabla_cuda_pad_reflect_plan & p, const std::vector<nabla_cuda_pad_reflect_launch> & launches,
             const nabla_tensor * src, nabla_tensor * dst) {
    // Imitates the device grid: x runs over the blocks of one launch, y over dimension 2 and z
    // over dimension 3, with 256 threads in each block.
    for (const nabla_cuda_pad_reflect_launch & l : launches) {
        for (uint32_t bz = 0; bz < (uint32_t) p.args.ne03; ++bz) {
            for (uint32_t by = 0; by < (uint32_t) p.args.ne02; ++by) {
                // bx starts from 0 in every launch, as a block index does on the device. The
                // launch offset is passed separately, and without it each launch would write the
                // first rows again.
                for (uint32_t bx = 0; bx < l.blocks; ++bx) {
                    for (uint32_t t = 0; t < 256; ++t) {
                        nabla_cuda_pad_reflect_thread((const char *) src->data, (char *) dst->data, p.args, bx, by, bz,
                                                      t, 256, l.offset);
                    }
                }
            }
        }
    }
}

TEST(CudaPadReflectThreads, AgainstCpuBackend) {
    struct row {
        const char * name;
        std::vector<int64_t> ne;
        int p0, p1;
        std::vector<float> src, want;   // for a single row
    };
    // In the last row the left padding of 299 is the largest a row of 300 allows, since the edge
    // element is not repeated, and 299 + 300 + 17 = 616 elements take three tiles. The row padded
    // on the left only reaches the same limit at a small size: 4 for 5 elements.
    const std::vector<row> rows = {
        {"[a b c d] by 2, 2", {4}, 2, 2, {1, 2, 3, 4}, {3, 2, 1, 2, 3, 4, 3, 2}},
        {"no padding copies", {4}, 0, 0, {1, 2, 3, 4}, {1, 2, 3, 4}},
        {"left only", {5}, 4, 0, {1, 2, 3, 4, 5}, {5, 4, 3, 2, 1, 2, 3, 4, 5}},
        {"every dimension", {7, 5, 3, 2}, 3, 6, {}, {}},
        {"rows longer than a tile", {300, 3, 2, 1}, 299, 17, {}, {}},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        tarn_test::op_ctx oc;
        nabla_tensor * a = oc.tensor(NABLA_TYPE_F32, r.ne);
        if (r.src.empty()) {
            tarn_test::fill_random(a, 19);
        } else {
            tarn_test::write_f32(a, r.src);
        }
        nabla_tensor * d = nabla_pad_reflect_1d(oc.ctx(), a, r.p0, r.p1);
        // Both thread runs write to tensors of their own with the shape of d, so the reference in
        // d is not overwritten.
        nabla_tensor * got = oc.tensor(NABLA_TYPE_F32, {d->ne[0], d->ne[1], d->ne[2], d->ne[3]});
        nabla_tensor * split = oc.tensor(NABLA_TYPE_F32, {d->ne[0], d->ne[1], d->ne[2], d->ne[3]});
        tarn_test::run_graph(d, 1);
        const nabla_cuda_pad_reflect_plan p = nabla_cuda_plan_pad_reflect_1d(d);
        run_pad(p, p.launches, a, got);
        const std::vector<float> want = tarn_test::read_f32(d);
        // Reflection only copies elements, so the comparison is exact.
        EXPECT_EQ(tarn_test::read_f32(got), want);
        if (!r.want.empty()) {
            // Checks the CPU backend against the values written by hand, so the two
            // implementations cannot agree on a wrong result in these rows.
            EXPECT_EQ(want, r.want);
        }
        // split by hand into launches of one, two and the rest of the blocks: the same result
        std::vector<nabla_cuda_pad_reflect_launch> pieces = {{0, 1}};
        // With 9 blocks (3 rows of 3 tiles) the pieces are {0, 1}, {1, 2} and {3, 6}, so the first
        // cut falls inside a row and the offset has to carry both tile and row. With a single
        // block only {0, 1} is left, as an empty launch is not allowed.
        if (p.nblocks > 3) {
            pieces.push_back({1, 2});
            pieces.push_back({3, (uint32_t) p.nblocks - 3});
        } else if (p.nblocks > 1) {
            pieces.push_back({1, (uint32_t) p.nblocks - 1});
        }
        run_pad(p, pieces, a, split);
        EXPECT_EQ(tarn_test::read_f32(split), want);
    }
}

// ---------------------------------------------------------------------------------------------
// roll
// ---------------------------------------------------------------------------------------------

TEST(CudaRollPlan, GeometryAndFatalChecks) {
    auto ctx = tarn_test::make_ctx(1, true);
    nabla_tensor * a = nabla_new_tensor_4d(ctx.get(), NABLA_TYPE_F32, 10, 9, 4, 2);
    nabla_tensor * d = nabla_roll(ctx.get(), a, 3, -2, 1, -1);
    const nabla_cuda_roll_plan p = nabla_cuda_plan_roll(d);
    // 10 * 9 * 4 * 2 = 720 elements, which round up to 3 blocks of 256.
    EXPECT_EQ(p.n, 720);
    EXPECT_EQ(p.grid.x, 3u);
    EXPECT_EQ(p.s[0], 3);
    // Shifts stay signed in the plan and are not brought into the range of the dimension, so the
    // thread has to wrap in both directions.
    EXPECT_EQ(p.s[1], -2);
    EXPECT_EQ(p.s[3], -1);
    EXPECT_EQ(p.nb0[2], a->nb[2]);
    EXPECT_TRUE(aborts_with(
        [&] {
            a->type = NABLA_TYPE_F16;
            (void) nabla_cuda_plan_roll(d);
        },
        "NABLA_ASSERT(dst->src[0]->type == NABLA_TYPE_F32) failed"));
    EXPECT_TRUE(aborts_with(
        [&] {
            // The source keeps 9 rows, so changing the finished node makes the shapes differ; a
            // roll needs them equal because it only moves elements.
            d->ne[1] = 3;
            (void) nabla_cuda_plan_roll(d);
        },
        "NABLA_ASSERT(nabla_are_same_shape(dst->src[0], dst)) failed"));
}

TEST(CudaRollThreads, AgainstCpuBackend) {
    struct row {
        const char * name;
        std::vector<int64_t> ne;
        // Shift per dimension. A positive one moves elements to higher indices: with +1 on four
        // elements, output 0 reads source (0 - 1) wrapped to 3.
        int s[4];
        bool strided;   // the source a view strided in dimensions 1 to 3
        std::vector<float> src, want;
    };
    const std::vector<row> rows = {
        {"[a b c d] by +1", {4}, {1, 0, 0, 0}, false, {1, 2, 3, 4}, {4, 1, 2, 3}},
        {"[a b c d] by -1", {4}, {-1, 0, 0, 0}, false, {1, 2, 3, 4}, {2, 3, 4, 1}},
        {"no shift copies", {4}, {0, 0, 0, 0}, false, {1, 2, 3, 4}, {1, 2, 3, 4}},
        {"rows", {2, 3}, {0, 1, 0, 0}, false, {1, 2, 3, 4, 5, 6}, {5, 6, 1, 2, 3, 4}},
        {"every dimension together", {6, 5, 4, 3}, {-5, 2, -3, 1}, false, {}, {}},
        {"every dimension on a strided source", {5, 4, 3, 2}, {2, -1, 2, 1}, true, {}, {}},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        tarn_test::op_ctx oc;
        nabla_tensor * a;
        if (r.strided) {
            // The base is larger than the view in every dimension. For {5, 4, 3, 2} it is {7, 8,
            // 4, 4}: the view starts one element in and takes 5 of 7 columns, every second row, 3
            // of 4 planes and every second index of dimension 3. Threads that derived the strides
            // from the sizes would read elements outside the view.
            nabla_tensor * base = oc.tensor(NABLA_TYPE_F32, {r.ne[0] + 2, r.ne[1] * 2, r.ne[2] + 1, r.ne[3] * 2});
            tarn_test::fill_random(base, 23);
            a = nabla_view_4d(oc.ctx(), base, r.ne[0], r.ne[1], r.ne[2], r.ne[3], base->nb[1] * 2, base->nb[2],
                              base->nb[3] * 2, base->nb[0]);
            // Stops the test if the view ever became packed, because the row would then no longer
            // exercise the strides.
            ASSERT_FALSE(nabla_is_contiguous(a));
        } else {
            a = oc.tensor(NABLA_TYPE_F32, r.ne);
            if (r.src.empty()) {
                tarn_test::fill_random(a, 29);
            } else {
                tarn_test::write_f32(a, r.src);
            }
        }
        nabla_tensor * d = nabla_roll(oc.ctx(), a, r.s[0], r.s[1], r.s[2], r.s[3]);
        tarn_test::run_graph(d, 1);
        const nabla_cuda_roll_plan p = nabla_cuda_plan_roll(d);
        std::vector<float> got(p.n, NAN);
        // Whole blocks again, so idx goes past p.n and the thread has to skip those indices; got
        // has room for p.n floats only.
        for (int64_t idx = 0; idx < (int64_t) p.grid.x * 256; ++idx) {
            nabla_cuda_roll_thread((const float *) a->data, got.data(), idx, p);
        }
        const std::vector<float> want = tarn_test::read_f32(d);
        // Elements are moved unchanged, so equality is exact. A NaN left by a missing write
        // compares unequal to everything and fails here too.
        EXPECT_EQ(got, want);
        if (!r.want.empty()) {
            EXPECT_EQ(want, r.want);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// rows and kernels
// ---------------------------------------------------------------------------------------------

// Each resampling mode names a kernel of its own, and the switch takes the nodes to their entries.
TEST(CudaResamplePadKernels, EveryModeHasItsOwnKernel) {
    std::set<const void *> seen;
    for (int k = 0; k < NABLA_CUDA_UPSCALE_KERNEL_COUNT; ++k) {
        seen.insert(nabla_cuda_upscale_kernel_of((nabla_cuda_upscale_kernel) k));
    }
    // The set drops duplicates, so its size reaches the kernel count only if no two modes share an
    // entry.
    EXPECT_EQ(seen.size(), (size_t) NABLA_CUDA_UPSCALE_KERNEL_COUNT);

    const nabla_cuda_op_table & t = nabla_cuda_op_table_get();
    EXPECT_EQ(t.ops[NABLA_OP_UPSCALE], &nabla_cuda_op_upscale);
    EXPECT_EQ(t.ops[NABLA_OP_PAD_REFLECT_1D], &nabla_cuda_op_pad_reflect_1d);
    EXPECT_EQ(t.ops[NABLA_OP_ROLL], &nabla_cuda_op_roll);
}

// The device takes the nodes as the encoder and speech graphs build them; ROLL only of F32.
TEST(CudaResamplePadKernels, DeviceTakesTheNodes) {
    // The entry is filled in by hand, so the support check runs without asking a device. Fields
    // not set below stay zero.
    nabla_cuda_device_entry e = {};
    e.cc = 890;
    e.nsm = 46;
    e.warp_size = 32;
    auto ctx = tarn_test::make_ctx(1, true);
    nabla_context * c = ctx.get();
    nabla_tensor * img = nabla_new_tensor_4d(c, NABLA_TYPE_F32, 16, 12, 3, 1);
    // The three modes cover a plain mode, the antialias flag and align corners. The size 16x12 to
    // 7x9 shrinks both dimensions by factors that are not whole numbers.
    for (uint32_t mode :
         {(uint32_t) NABLA_SCALE_MODE_NEAREST, NABLA_SCALE_MODE_BILINEAR | AA, NABLA_SCALE_MODE_BICUBIC | ALIGN}) {
        EXPECT_TRUE(nabla_cuda_supports_op(e, 0, nabla_interpolate(c, img, 7, 9, 3, 1, mode))) << mode;
    }
    EXPECT_TRUE(nabla_cuda_supports_op(e, 0, nabla_upscale(c, img, 2, NABLA_SCALE_MODE_NEAREST)));
    nabla_tensor * wav = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 480, 8);
    EXPECT_TRUE(nabla_cuda_supports_op(e, 0, nabla_pad_reflect_1d(c, wav, 3, 3)));
    EXPECT_TRUE(nabla_cuda_supports_op(e, 0, nabla_roll(c, wav, 5, -1, 0, 0)));
    EXPECT_FALSE(nabla_cuda_supports_op(e, 0, nabla_roll(c, nabla_new_tensor_1d(c, NABLA_TYPE_F16, 8), 1, 0, 0, 0)));
}

}   // namespace
