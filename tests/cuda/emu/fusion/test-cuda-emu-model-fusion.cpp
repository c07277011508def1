// The fusion matcher's short convolution with residual and scale on the emulator: the graph the
// model library's short convolution builds (the state rows concatenated before the tokens, SSM_CONV,
// ADD of the tokens, SCALE), the matcher's run of it, the fused kernel's plan and launch, against
// the CPU's unfused graph. The matcher's other model-level fusions run in their families' programs
// (situ, snake and clip rows in unary and softmax).
#include "base/nabla-impl.h"
#include "family-test.h"
#include "fusion/cuda-model-fusion.h"
#include "ops/recurrent/cuda-ssm-kernels.h"
#include "ops/recurrent/cuda-ssm-plan.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using tarn_test::ctx_ptr;
using tarn_test::make_ctx;

struct conv_res_case {
    const char * name;
    int64_t C, T, K;
    float scale, bias;
};

// 130 channels: two blocks of 128, the second partial; 4 and 3 taps (both instances).
TEST(CudaEmuModelFusion, ShortConvResidualScale) {
    const std::vector<conv_res_case> cases = {
        {"4 taps, 130 channels, 5 tokens", 130, 5, 4, 0.5f, 0.0f},
        {"3 taps, 40 channels, 1 token, scale and bias", 40, 1, 3, 1.25f, -0.375f},
    };
    int n = 0;
    for (const conv_res_case & r : cases) {
        SCOPED_TRACE(r.name);
        ctx_ptr ctx = make_ctx(8);
        nabla_context * c = ctx.get();
        std::mt19937 rng(81 + n);
        nabla_tensor * prev = nabla_new_tensor_3d(c, NABLA_TYPE_F32, r.K - 1, r.C, 1);
        nabla_tensor * x = nabla_new_tensor_2d(c, NABLA_TYPE_F32, r.C, r.T);
        nabla_tensor * kernel = nabla_new_tensor_2d(c, NABLA_TYPE_F32, r.K, r.C);
        tarn_test::fill_uniform(prev, rng);
        tarn_test::fill_uniform(x, rng);
        tarn_test::fill_uniform(kernel, rng);
        nabla_tensor * xs = nabla_reshape_3d(c, x, r.C, r.T, 1);
        nabla_tensor * cat = nabla_concat(c, prev, nabla_transpose(c, xs), 0);
        nabla_tensor * y = nabla_ssm_conv(c, cat, kernel);
        nabla_tensor * out = nabla_scale_bias(c, nabla_add(c, xs, y), r.scale, r.bias);
        nabla_cgraph * g = emu_test::graph_of(c, {out});
        nabla_cuda_conv_res_run run;
        ASSERT_EQ(nabla_cuda_conv_res_match(g, emu_test::at(g, y), &run), 2);
        ASSERT_EQ(run.out, out);
        // the convolution's input as the graph computes it before the fused launch
        tarn_test::cpu_compute(c, cat);
        const nabla_cuda_conv_res_plan p = nabla_cuda_plan_conv_res(run.conv, run.residual, run.out, run.over_input);
        EXPECT_EQ(p.K, (int) r.K);
        emu_test::expect_emulated_equals_cpu(
            c, out,
            [&] {
                conv_res_f32_cuda(p, (const float *) run.conv->src[0]->data, (const float *) run.conv->src[1]->data,
                                  (const float *) run.residual->data, (float *) run.out->data, run.scale, run.bias,
                                  nullptr);
            },
            1e-6f, {emu_test::all_schedules()[(size_t) n++ % 3]});
    }
}

}   // namespace
