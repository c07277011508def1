// The CUDA SCALE without a GPU: the plan (element count, fast-division triples, both tensors'
// element strides, the instance by type) and every thread of the planned launch run on the host
// against the CPU backend's SCALE, on strided views with their own destination strides.
#include "base/nabla-impl.h"
#include "cpu-test-util.h"
#include "nabla-test-util.h"
#include "ops/softmax/cuda-scale-threads.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

// Source and destination get different strides in every dimension, so a plan that mixes the two up
// cannot pass. Strides are expected in elements, not bytes.
TEST(CudaScalePlan, StridesTriplesAndGrid) {
    tarn_test::op_ctx oc;
    nabla_context * c = oc.ctx();
    nabla_tensor * base = oc.tensor(NABLA_TYPE_F32, {16, 6, 5, 3});
    // packed rows, every other row, plane and batch
    nabla_tensor * x = nabla_view_4d(c, base, 8, 3, 2, 2, base->nb[1] * 2, base->nb[2] * 2, base->nb[3] * 2, 0);
    nabla_tensor * dst_base = oc.tensor(NABLA_TYPE_F32, {10, 4, 3, 2});
    // The last argument shifts the view by 4 bytes, one float; the strides expected below don't
    // change with it.
    nabla_tensor * dst = nabla_view_4d(c, dst_base, 8, 3, 2, 2, dst_base->nb[1], dst_base->nb[2], dst_base->nb[3], 4);
    const nabla_cuda_scale_args a = nabla_cuda_plan_scale(x, dst, 2.0f, 0.5f);
    EXPECT_EQ(a.k, 8u * 3 * 2 * 2);
    EXPECT_EQ(a.ne0_fd.z, 8u);
    EXPECT_EQ(a.ne1_fd.z, 3u);
    EXPECT_EQ(a.ne2_fd.z, 2u);
    // Two base rows of 16 elements; the next two follow in the same way, with 2 * 96 = 192 and 2 *
    // 480 = 960.
    EXPECT_EQ(a.s01, 32u);
    EXPECT_EQ(a.s02, 16u * 6 * 2);
    EXPECT_EQ(a.s03, 16u * 6 * 5 * 2);
    EXPECT_EQ(a.s1, 10u);
    EXPECT_EQ(a.s2, 40u);
    EXPECT_EQ(a.s3, 120u);
    // 96 elements fit into a single block of 256 threads.
    EXPECT_EQ(a.grid.x, 1u);
    EXPECT_EQ(a.scale, 2.0f);
    EXPECT_EQ(a.bias, 0.5f);

    nabla_tensor * big = oc.tensor(NABLA_TYPE_BF16, {1000, 257});
    // 257000 elements need 1004 blocks, which is 257024 threads; rounding down would leave the
    // last 232 elements unwritten.
    EXPECT_EQ(nabla_cuda_plan_scale(big, big, 1.0f, 0.0f).grid.x, (1000u * 257 + 255) / 256);
}

TEST(CudaScalePlan, InstanceByType) {
    EXPECT_EQ(nabla_cuda_scale_launcher(NABLA_TYPE_BF16), &scale_f32_cuda<NABLA_TYPE_BF16>);
    EXPECT_EQ(nabla_cuda_scale_launcher(NABLA_TYPE_F32), &scale_f32_cuda<NABLA_TYPE_F32>);
    // Without distinct addresses the two checks above could not tell the instances apart.
    EXPECT_NE(&scale_f32_cuda<NABLA_TYPE_BF16>, &scale_f32_cuda<NABLA_TYPE_F32>);
}

// Each case breaks just the one rule it names, and the expected text holds the assert's own
// expression, so rewording an assert in the plan means changing it here too.
TEST(CudaScalePlan, FatalChecks) {
    tarn_test::ctx_ptr ctx(nabla_init({1 << 20, nullptr, true}));
    nabla_context * c = ctx.get();
    // The largest uint32_t is 2^32 - 1, so this count is the first that no longer fits.
    nabla_tensor * huge = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 65536, 65536);   // 2^32 elements
    EXPECT_TRUE(tarn_test::aborts_with([&] { (void) nabla_cuda_plan_scale(huge, huge, 1.0f, 0.0f); },
                                       "NABLA_ASSERT(k <= std::numeric_limits<uint32_t>::max()) failed"));
    // The same F16 tensor is source and destination, so the types agree and only the
    // supported-type check can fail.
    nabla_tensor * h = nabla_new_tensor_1d(c, NABLA_TYPE_F16, 8);
    EXPECT_TRUE(
        tarn_test::aborts_with([&] { (void) nabla_cuda_plan_scale(h, h, 1.0f, 0.0f); },
                               "NABLA_ASSERT(src0->type == NABLA_TYPE_F32 || src0->type == NABLA_TYPE_BF16) failed"));
    nabla_tensor * f = nabla_new_tensor_1d(c, NABLA_TYPE_F32, 8);
    nabla_tensor * b = nabla_new_tensor_1d(c, NABLA_TYPE_BF16, 8);
    EXPECT_TRUE(tarn_test::aborts_with([&] { (void) nabla_cuda_plan_scale(f, b, 1.0f, 0.0f); },
                                       "NABLA_ASSERT(dst->type == src0->type) failed"));
    nabla_tensor * m = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 8, 8);
    // Transposing swaps the strides, which puts neighbours in a row 32 bytes apart; the square
    // shape keeps the element counts equal.
    nabla_tensor * t = nabla_transpose(c, m);
    EXPECT_TRUE(
        tarn_test::aborts_with([&] { (void) nabla_cuda_plan_scale(t, m, 1.0f, 0.0f); },
                               "NABLA_ASSERT(nabla_is_contiguous_rows(src0) && nabla_is_contiguous_rows(dst)) failed"));
}

// A bf16 value is the upper half of the float32 pattern, so for values read back from a bf16
// tensor the shift drops only zero bits.
uint16_t bf16_bits(float f) { return (uint16_t) (tarn_test::f32_bits(f) >> 16); }

// Every thread of the planned launch on the host, into dst.
template <int type> void host_scale(const nabla_cuda_scale_args & a, const nabla_tensor * x, nabla_tensor * dst) {
    using T = typename nabla_cuda_elem<type>::storage;
    // The ids run past the element count, as on the device: 384 elements take 2 blocks or 512
    // threads, and the last 128 must write nothing.
    for (uint32_t i = 0; i < a.grid.x * 256u; ++i) {
        nabla_cuda_scale_thread<type>(i, (const T *) x->data, (T *) dst->data, a.scale, a.bias, a.k, a.ne0_fd, a.ne1_fd,
                                      a.ne2_fd, a.s01, a.s02, a.s03, a.s1, a.s2, a.s3);
    }
}

TEST(CudaScaleThreads, HostRunMatchesTheCpuBackend) {
    const struct {
        const char * name;
        nabla_type type;
        float scale, bias;
        bool specials;   // NaN and infinities among the inputs
    } rows[] = {
        {"f32 scale and bias", NABLA_TYPE_F32, 1.75f, -0.3f, false},
        {"f32 scale 0: the bias, NaN for NaN and infinite inputs", NABLA_TYPE_F32, 0.0f, 2.5f, true},
        {"bf16 rounded to nearest even", NABLA_TYPE_BF16, 0.37f, 0.011f, false},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        tarn_test::op_ctx oc;
        nabla_context * c = oc.ctx();
        const size_t es = nabla_type_size(r.type);
        // rows of 32 elements, every other row / plane / batch of the base; the destination a view
        // with padded rows of its own
        nabla_tensor * base = oc.tensor(r.type, {32, 6, 4, 3});
        tarn_test::fill_random(base, 31, -50.0f, 50.0f);
        // The cast to float is valid because only an F32 row sets specials.
        if (r.specials) {
            float * p = (float *) base->data;
            p[0] = NAN;
            p[1] = INFINITY;
            // Base row 2 is row 1 of the view, which takes every other row, so this input is
            // element 37 of the packed result.
            p[2 * 32 + 5] = -INFINITY;
        }
        nabla_tensor * x = nabla_view_4d(c, base, 32, 3, 2, 2, base->nb[1] * 2, base->nb[2] * 2, base->nb[3] * 2, 0);
        // Rows of 32 elements lie 40 apart, with 5 row slots for 3 rows and 3 plane slots for 2
        // planes. Both destinations share this layout, which leaves gaps in each dimension.
        nabla_tensor * cpu_dst = oc.view(r.type, {32, 3, 2, 2}, {es, 40 * es, 40 * 5 * es, 40 * 5 * 3 * es});
        nabla_tensor * gpu_dst = oc.view(r.type, {32, 3, 2, 2}, {es, 40 * es, 40 * 5 * es, 40 * 5 * 3 * es});
        // Op parameters are stored as int32 slots, so the floats go in as bit patterns; converting
        // the values would turn 1.75 into 1.
        oc.node(cpu_dst, NABLA_OP_SCALE, {x},
                {(int32_t) tarn_test::f32_bits(r.scale), (int32_t) tarn_test::f32_bits(r.bias)});
        tarn_test::run_graph(cpu_dst, 1);

        const nabla_cuda_scale_args a = nabla_cuda_plan_scale(x, gpu_dst, r.scale, r.bias);
        if (r.type == NABLA_TYPE_BF16) {
            host_scale<NABLA_TYPE_BF16>(a, x, gpu_dst);
        } else {
            host_scale<NABLA_TYPE_F32>(a, x, gpu_dst);
        }
        // A wrong destination stride or a thread past the last element would write into the
        // padding, which comparing the elements alone would not show.
        EXPECT_TRUE(tarn_test::gaps_untouched(gpu_dst));
        const std::vector<float> want = tarn_test::read_f32(cpu_dst);
        const std::vector<float> got = tarn_test::read_f32(gpu_dst);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            // NaN is tested first because its bit pattern may differ between the two computations,
            // and the comparisons below work on bits.
            if (std::isnan(want[i])) {
                EXPECT_TRUE(std::isnan(got[i])) << i;
            } else if (r.type == NABLA_TYPE_F32) {
                // one fused multiply-add, as the CPU's rows of 32
                EXPECT_EQ(tarn_test::f32_bits(got[i]), tarn_test::f32_bits(want[i])) << i;
            } else {
                // the CPU rounds the product before the sum, the kernel once: one bf16 step apart at most
                EXPECT_LE(std::abs((int) bf16_bits(got[i]) - (int) bf16_bits(want[i])), 1) << i;
            }
        }
        // Zero times infinity is NaN, so a shortcut that writes just the bias for scale 0 would
        // fail at element 1; the finite element 7 does give exactly the bias.
        if (r.specials) {
            EXPECT_TRUE(std::isnan(got[0]));
            EXPECT_TRUE(std::isnan(got[1]));
            EXPECT_EQ(got[7], 2.5f);
        }
    }
}

}   // namespace
