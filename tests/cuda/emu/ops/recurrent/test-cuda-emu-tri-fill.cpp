// TRI (every triangle kind, each element type) and FILL (float and
// half) on the emulator against the CPU backend, bit-exact: both sides copy, zero or store the
// value without arithmetic. Each runs with the backend's own plan and launcher.
#include "family-test.h"
#include "ops/recurrent/cuda-tri-fill.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

using tarn_test::ctx_ptr;
using tarn_test::make_ctx;

// One input shape for the triangle test. The matrices are square, since n serves as both row
// length and row count, and ne2 and ne3 are the batch dimensions.
struct tri_case {
    const char * name;
    nabla_type type;
    int64_t n, ne2, ne3;
};

// Builds a one-node graph over random values in [-3, 3), plans it from the node as the backend
// would, and compares the emulated launch with the CPU result at tolerance 0.
void run_tri(const tri_case & r, int tri_type) {
    SCOPED_TRACE(std::string(r.name) + ", tri type " + std::to_string(tri_type));
    ctx_ptr ctx = make_ctx(16);
    nabla_context * c = ctx.get();
    // The seed depends only on the kind, so a failing case repeats with the same data.
    std::mt19937 rng(77u + (unsigned) tri_type);
    nabla_tensor * src = nabla_new_tensor_4d(c, r.type, r.n, r.n, r.ne2, r.ne3);
    tarn_test::fill_uniform(src, rng, -3.0f, 3.0f);
    nabla_tensor * node = nabla_tri(c, src, tri_type);
    // A failed assertion returns from this helper only, before planning an unsupported node; the
    // caller's loops go on with the next kind.
    ASSERT_TRUE(nabla_cuda_tri_supported(node));
    const nabla_cuda_tri_plan p = nabla_cuda_plan_tri(node);
    emu_test::expect_emulated_equals_cpu(
        c, node,
        [&] {
            // The launcher takes the element type as a template argument, so the plan's runtime
            // type is mapped here. Anything but F32 and F16 lands in the BF16 launcher, so a case
            // of another type needs its own label.
            switch (p.type) {
                case NABLA_TYPE_F32: launch_tri_kernel<NABLA_TYPE_F32>(src->data, node->data, p, nullptr); break;
                case NABLA_TYPE_F16: launch_tri_kernel<NABLA_TYPE_F16>(src->data, node->data, p, nullptr); break;
                default: launch_tri_kernel<NABLA_TYPE_BF16>(src->data, node->data, p, nullptr); break;
            }
        },
        0.0f);
}

TEST(CudaEmuTriFill, TriEveryKind) {
    const tri_case cases[] = {
        // rows longer than the block's 256 threads: each thread takes a second column on each side
        {"f32, rows past one block of threads", NABLA_TYPE_F32, 260, 1, 1},
        {"f16, batches in two dimensions", NABLA_TYPE_F16, 19, 3, 2},
        {"bf16, batches in the third dimension", NABLA_TYPE_BF16, 23, 1, 3},
        {"f16, one element", NABLA_TYPE_F16, 1, 1, 1},
    };
    for (const tri_case & r : cases) {
        // Kinds 0 to 3 are passed as plain integers, giving 16 runs over the four shapes.
        for (int tri_type = 0; tri_type < 4; ++tri_type) {
            run_tri(r, tri_type);
        }
    }
}

TEST(CudaEmuTriFill, Fill) {
    struct fill_case {
        const char * name;
        nabla_type type;
        int64_t ne0, ne1, ne2;
        float value;
    };
    // The first case has 100 * 7 * 2 = 1400 elements, which is 5 * 256 + 120, while the last has
    // 512, exactly 2 * 256. 0.1 has no exact half value, so both sides must round it alike.
    const fill_case cases[] = {
        {"f32, a partial last block", NABLA_TYPE_F32, 100, 7, 2, -1.75f},
        {"f16, the value rounded to half", NABLA_TYPE_F16, 33, 9, 1, 0.1f},
        {"f16, one element", NABLA_TYPE_F16, 1, 1, 1, 3.0f},
        {"f32, whole blocks", NABLA_TYPE_F32, 256, 2, 1, 1e-3f},
    };
    for (const fill_case & r : cases) {
        SCOPED_TRACE(r.name);
        ctx_ptr ctx = make_ctx(16);
        nabla_context * c = ctx.get();
        nabla_tensor * a = nabla_new_tensor_3d(c, r.type, r.ne0, r.ne1, r.ne2);
        std::mt19937 rng(5);
        tarn_test::fill_uniform(a, rng);
        nabla_tensor * node = nabla_fill(c, a, r.value);
        ASSERT_TRUE(nabla_cuda_fill_supported(node));
        const nabla_cuda_fill_plan p = nabla_cuda_plan_fill(node);
        emu_test::expect_emulated_equals_cpu(
            c, node,
            [&] {
                // Every type other than F32 takes the half launcher, so the table may hold only
                // these two.
                if (p.type == NABLA_TYPE_F32) {
                    fill_f32_cuda((float *) node->data, p, nullptr);
                } else {
                    fill_f16_cuda(node->data, p, nullptr);
                }
            },
            0.0f);
    }
}

}   // namespace
