// UPSCALE on the emulator against the CPU backend: every kernel the planner selects (nearest in all
// four dimensions, bilinear, antialiased bilinear, bicubic), each with and without aligned corners,
// enlarging and shrinking, over a source of strided rows and a permuted one, through the planner and
// the launchers.
#include "base/nabla-impl.h"
#include "family-test.h"
#include "ops/conv/cuda-upscale.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using tarn_test::ctx_ptr;
using tarn_test::make_ctx;

// The node is planned here again instead of taking the kernel from the table, so the launcher
// called and the plan it receives agree even when the planner's choice differs from the expected
// one. Both data pointers are cast to float without a check, so the node and its source must be
// F32.
void upscale_launch(const nabla_tensor * node) {
    const nabla_cuda_upscale_plan p = nabla_cuda_plan_upscale(node);
    const float * src = (const float *) node->src[0]->data;
    float * dst = (float *) node->data;
    switch (p.kernel) {
        case NABLA_CUDA_UPSCALE_NEAREST: upscale_f32_cuda(src, dst, p, nullptr); break;
        case NABLA_CUDA_UPSCALE_BILINEAR: upscale_f32_bilinear_cuda(src, dst, p, nullptr); break;
        case NABLA_CUDA_UPSCALE_BILINEAR_ANTIALIAS: upscale_f32_bilinear_antialias_cuda(src, dst, p, nullptr); break;
        // Every kernel value other than the three above is launched as bicubic, so a kernel added
        // to the enum needs its own case.
        default: upscale_f32_bicubic_cuda(src, dst, p, nullptr); break;
    }
}

enum class source_layout {
    packed,
    padded_rows,   // rows three elements longer than the source's
    permuted,      // stored with dimensions 0 and 1 swapped
};

// Extents run from dimension 0 (the row length) upwards. The expected kernel also decides the
// tolerance: a nearest row must match the CPU exactly.
struct upscale_case {
    const char * name;
    int64_t src[4], dst[4];
    uint32_t mode;
    source_layout layout;
    nabla_cuda_upscale_kernel kernel;   // what the plan must pick
};

TEST(CudaEmuUpscale, Table) {
    constexpr uint32_t ALIGN = NABLA_SCALE_FLAG_ALIGN_CORNERS, AA = NABLA_SCALE_FLAG_ANTIALIAS;
    constexpr uint32_t NEAREST = NABLA_SCALE_MODE_NEAREST, BILINEAR = NABLA_SCALE_MODE_BILINEAR,
                       BICUBIC = NABLA_SCALE_MODE_BICUBIC;
    constexpr auto PACKED = source_layout::packed, PADDED = source_layout::padded_rows,
                   PERMUTED = source_layout::permuted;
    // Many extents change by ratios that are not whole, such as 5 to 13 and 2 to 3 in the first
    // row, so a slip in coordinate rounding selects another source element. The rows stand three
    // to a kernel, which the choice of schedule below relies on.
    const upscale_case cases[] = {
        {"nearest, every dimension enlarged", {5, 4, 2, 2}, {13, 9, 3, 4}, NEAREST, PACKED, NABLA_CUDA_UPSCALE_NEAREST},
        {"nearest, shrunk, padded rows", {11, 9, 3, 1}, {4, 5, 2, 1}, NEAREST, PADDED, NABLA_CUDA_UPSCALE_NEAREST},
        {"nearest with aligned corners, permuted",
         {6, 5, 2, 1},
         {14, 8, 2, 1},
         NEAREST | ALIGN,
         PERMUTED,
         NABLA_CUDA_UPSCALE_NEAREST},
        {"bilinear, enlarged", {6, 5, 2, 2}, {17, 11, 2, 2}, BILINEAR, PACKED, NABLA_CUDA_UPSCALE_BILINEAR},
        {"bilinear with aligned corners, shrunk, padded rows",
         {13, 10, 3, 1},
         {5, 7, 3, 1},
         BILINEAR | ALIGN,
         PADDED,
         NABLA_CUDA_UPSCALE_BILINEAR},
        {"bilinear, planes enlarged too, permuted",
         {7, 4, 2, 1},
         {10, 9, 4, 2},
         BILINEAR,
         PERMUTED,
         NABLA_CUDA_UPSCALE_BILINEAR},
        {"antialiased bilinear, shrunk",
         {17, 13, 2, 2},
         {6, 5, 2, 2},
         BILINEAR | AA,
         PACKED,
         NABLA_CUDA_UPSCALE_BILINEAR_ANTIALIAS},
        {"antialiased bilinear with aligned corners, enlarged",
         {5, 6, 2, 1},
         {12, 11, 2, 1},
         BILINEAR | AA | ALIGN,
         PADDED,
         NABLA_CUDA_UPSCALE_BILINEAR_ANTIALIAS},
        {"antialiased bilinear with aligned corners, shrunk",
         {19, 12, 1, 2},
         {7, 4, 1, 2},
         BILINEAR | AA | ALIGN,
         PACKED,
         NABLA_CUDA_UPSCALE_BILINEAR_ANTIALIAS},
        {"bicubic, enlarged", {6, 5, 2, 2}, {15, 13, 2, 2}, BICUBIC, PACKED, NABLA_CUDA_UPSCALE_BICUBIC},
        {"bicubic with aligned corners, enlarged, permuted",
         {5, 7, 2, 1},
         {16, 10, 2, 1},
         BICUBIC | ALIGN,
         PERMUTED,
         NABLA_CUDA_UPSCALE_BICUBIC},
        {"bicubic, shrunk, padded rows", {14, 11, 3, 1}, {6, 5, 3, 1}, BICUBIC, PADDED, NABLA_CUDA_UPSCALE_BICUBIC},
    };
    // Counts the rows done. It seeds the generator and picks the schedule, so inserting a row
    // changes the data and the schedule of those after it.
    int n = 0;
    for (const upscale_case & r : cases) {
        SCOPED_TRACE(r.name);
        ctx_ptr ctx = make_ctx(16);
        nabla_context * c = ctx.get();
        std::mt19937 rng(61 + n);
        const int64_t * s = r.src;
        // The tensor that owns the data is kept apart from the one the node reads, because filling
        // must reach the elements that the view skips.
        nabla_tensor * stored = nullptr;
        nabla_tensor * src = nullptr;
        switch (r.layout) {
            case source_layout::packed:
                stored = src = nabla_new_tensor_4d(c, NABLA_TYPE_F32, s[0], s[1], s[2], s[3]);
                break;
            case source_layout::padded_rows:
                stored = nabla_new_tensor_4d(c, NABLA_TYPE_F32, s[0] + 3, s[1], s[2], s[3]);
                // The view keeps the strides of the wider tensor: a source 11 wide lies in rows of
                // 14 floats, so its rows start 56 bytes apart. A kernel that took the rows as
                // packed would drift into the padding.
                src = nabla_view_4d(c, stored, s[0], s[1], s[2], s[3], stored->nb[1], stored->nb[2], stored->nb[3], 0);
                break;
            case source_layout::permuted:
                // The extents are swapped here so that the transpose restores the order the table
                // gives. For {6, 5, 2, 1} the stored rows hold 5 floats, and neighbours along
                // dimension 0 of the source end up 20 bytes apart.
                stored = nabla_new_tensor_4d(c, NABLA_TYPE_F32, s[1], s[0], s[2], s[3]);
                src = nabla_transpose(c, stored);
                break;
        }
        // The padding gets random values too, so an element wrongly read from it is likely to
        // change the result.
        tarn_test::fill_uniform(stored, rng);
        nabla_tensor * node = nabla_interpolate(c, src, r.dst[0], r.dst[1], r.dst[2], r.dst[3], r.mode);
        // A wrong kernel is reported without ending the row, so the values are still compared, and
        // with the tolerance of the expected kernel.
        EXPECT_EQ(nabla_cuda_plan_upscale(node).kernel, r.kernel);
        // nearest picks a source element; the interpolations weigh up to 16 of them, in the CPU's
        // order of operations but with the device's approximate divisions
        const float rel = r.kernel == NABLA_CUDA_UPSCALE_NEAREST ? 0.0f : 1e-6f;
        // One schedule a row, in turn. With three rows to a kernel, each kernel meets each of the
        // three schedules once: the bilinear rows are 3, 4 and 5 and take schedules 0, 1 and 2.
        emu_test::expect_emulated_equals_cpu(c, node, [&] { upscale_launch(node); }, rel,
                                             {emu_test::all_schedules()[n++ % 3]});
    }
}

}   // namespace
