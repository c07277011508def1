// The CUDA FP8 product without a GPU: when it applies (architecture, types, shapes, alignment),
// its fatal invariants, the quantization blocks and the folding of batches into cuBLASLt calls,
// on tensors built with the tensor library at fake device addresses; and the activation
// quantizer's e4m3 element against the library's encoder, bit for bit.
#include "cuda-test-support.h"
#include "mmf/cuda-fp8.h"
#include "mmv/cuda-mm-paths.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>

namespace {

using tarn_test::assert_text;
using tarn_test::ctx_ptr;
using tarn_test::expect_fatal;
using tarn_test::fake_data;
using tarn_test::make_ctx;

// Keeps the context beside the three tensors allocated from it. Assigning a whole new product
// replaces all four together, so no pointer into the old context is left behind.
struct product {
    ctx_ptr ctx = make_ctx(1, true);
    nabla_tensor * src0 = nullptr;
    nabla_tensor * src1 = nullptr;
    nabla_tensor * dst = nullptr;
};

// Weights ne00 x ne01 x ne02 x ne03 of f8_e4m3, activations ne00 x ne11 x ne12 x ne13 of f32.
product make_product(int64_t ne00, int64_t ne01, int64_t ne02, int64_t ne03, int64_t ne11, int64_t ne12, int64_t ne13) {
    // The destination is created directly and not through a product node, so shapes that break the
    // broadcasting rules can still be handed to the functions under test.
    product p;
    // The fake addresses are multiples of 16, the alignment that the cases below break by adding
    // 8.
    p.src0 = fake_data(nabla_new_tensor_4d(p.ctx.get(), NABLA_TYPE_F8_E4M3, ne00, ne01, ne02, ne03), 0x100000);
    p.src1 = fake_data(nabla_new_tensor_4d(p.ctx.get(), NABLA_TYPE_F32, ne00, ne11, ne12, ne13), 0x200000);
    p.dst = fake_data(nabla_new_tensor_4d(p.ctx.get(), NABLA_TYPE_F32, ne01, ne11, ne12, ne13), 0x300000);
    return p;
}

TEST(CudaFp8Plan, WhenTheProductApplies) {
    struct row {
        const char * name;
        // Alters the valid product in place, or replaces it, before the question is asked.
        std::function<void(product &)> change;
        int cc;
        bool applies;
    };
    // The unchanged product applies at 890, so every other refusal there comes from the one change
    // in its row. The lengths 4104 = 256 * 16 + 8 and 24 = 16 + 8 are both 8 past a multiple of
    // 16. The row stride of 80 is itself a multiple of 16, so what is refused there is the gap
    // after 64 bytes, not the alignment.
    const row rows[] = {
        {"cc 890", [](product &) {}, 890, true},
        {"cc 1200", [](product &) {}, 1200, true},
        {"cc 860: cuBLAS instead", [](product &) {}, 860, false},
        {"cc 1300", [](product &) {}, 1300, false},
        {"weights of f16",
         [](product & p) { p.src0 = fake_data(nabla_new_tensor_2d(p.ctx.get(), NABLA_TYPE_F16, 64, 32)); }, 890, false},
        {"ne00 4104", [](product & p) { p = make_product(4104, 32, 1, 1, 3, 1, 1); }, 890, false},
        {"ne01 24", [](product & p) { p = make_product(64, 24, 1, 1, 3, 1, 1); }, 890, false},
        {"weights at an address 8 bytes off", [](product & p) { p.src0->data = (void *) 0x100008; }, 890, false},
        {"destination at an address 8 bytes off", [](product & p) { p.dst->data = (void *) 0x300008; }, 890, false},
        {"weight matrices 8 bytes apart from 16",
         [](product & p) {
             // The base address stays aligned, but the second matrix starts 64 * 32 + 8 = 2056
             // bytes in, which is 8 past a multiple of 16. Checking the data pointer alone would
             // not notice it.
             nabla_tensor * big = fake_data(nabla_new_tensor_1d(p.ctx.get(), NABLA_TYPE_F8_E4M3, 64 * 32 * 8));
             p.src0 = nabla_view_3d(p.ctx.get(), big, 64, 32, 2, 64, 64 * 32 + 8, 0);
         },
         890, false},
        {"weight rows with a gap", [](product & p) { p.src0->nb[1] = 80; }, 890, false},
        {"activations of f16 elements", [](product & p) { p.src1->nb[0] = 2; }, 890, false},
        {"destination not contiguous", [](product & p) { p.dst->nb[1] *= 2; }, 890, false},
    };
    for (const row & r : rows) {
        // Built anew for each row, so a change cannot carry over to the next one.
        product p = make_product(64, 32, 2, 1, 3, 2, 1);
        r.change(p);
        EXPECT_EQ(nabla_cuda_fp8_supported(p.src0, p.src1, p.dst, r.cc), r.applies) << r.name;
    }
}

TEST(CudaFp8Plan, Invariants) {
    struct row {
        const char * name;
        std::function<void()> call;
        std::string message;
    };
    // Each call breaks a single rule of an otherwise valid product, and the expected text is the
    // condition that failed. The broadcasting cases leave remainders: 4 channels over 3 and 3
    // samples over 2 both leave 1.
    const row rows[] = {
        {"a two-element weight scale",
         [] {
             product p = make_product(64, 32, 1, 1, 3, 1, 1);
             nabla_tensor * s = fake_data(nabla_new_tensor_1d(p.ctx.get(), NABLA_TYPE_F32, 2));
             nabla_cuda_fp8_check(p.src0, p.src1, p.dst, s);
         },
         assert_text("!weight_scale || (weight_scale->type == NABLA_TYPE_F32 && nabla_is_contiguous(weight_scale) && "
                     "nabla_nelements(weight_scale) == 1)")},
        {"a weight scale of f16",
         [] {
             product p = make_product(64, 32, 1, 1, 3, 1, 1);
             nabla_tensor * s = fake_data(nabla_new_tensor_1d(p.ctx.get(), NABLA_TYPE_F16, 1));
             nabla_cuda_fp8_check(p.src0, p.src1, p.dst, s);
         },
         assert_text("!weight_scale || (weight_scale->type == NABLA_TYPE_F32 && nabla_is_contiguous(weight_scale) && "
                     "nabla_nelements(weight_scale) == 1)")},
        {"rows of different lengths",
         [] {
             product p = make_product(64, 32, 1, 1, 3, 1, 1);
             p.src1->ne[0] = 48;
             nabla_cuda_fp8_check(p.src0, p.src1, p.dst, nullptr);
         },
         assert_text("ne10 == ne00")},
        {"destination rows unlike the weights",
         [] {
             product p = make_product(64, 32, 1, 1, 3, 1, 1);
             p.dst->ne[0] = 16;
             nabla_cuda_fp8_check(p.src0, p.src1, p.dst, nullptr);
         },
         assert_text("ne0 == ne01")},
        {"channels that do not broadcast",
         [] {
             product p = make_product(64, 32, 3, 1, 3, 4, 1);
             nabla_cuda_fp8_check(p.src0, p.src1, p.dst, nullptr);
         },
         assert_text("ne12 % ne02 == 0")},
        {"samples that do not broadcast",
         [] {
             product p = make_product(64, 32, 1, 2, 3, 1, 3);
             nabla_cuda_fp8_check(p.src0, p.src1, p.dst, nullptr);
         },
         assert_text("ne13 % ne03 == 0")},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        expect_fatal(r.call, r.message);
    }
    // The other side of the rule: a single f32 scale and no scale at all must both return without
    // stopping.
    product p = make_product(64, 32, 1, 1, 3, 1, 1);
    nabla_tensor * one = fake_data(nabla_new_tensor_1d(p.ctx.get(), NABLA_TYPE_F32, 1));
    nabla_cuda_fp8_check(p.src0, p.src1, p.dst, one);
    nabla_cuda_fp8_check(p.src0, p.src1, p.dst, nullptr);
}

TEST(CudaFp8Plan, QuantizationBlocksAndBatches) {
    {
        // The division rounds up: 1171 blocks of 256 hold 299,776 values, so the remaining 224
        // need block 1172. There are fewer parts than blocks, so some parts have to take more than
        // one block.
        product p = make_product(3000, 32, 1, 1, 100, 1, 1);   // 300,000 activations
        const nabla_cuda_fp8_plan plan = nabla_cuda_plan_fp8(p.src0, p.src1, p.dst);
        EXPECT_EQ(plan.nelements, 300000);
        EXPECT_EQ(plan.nblocks, 1172);
        EXPECT_EQ(plan.nparts, 1024);
    }
    {
        product p = make_product(64, 32, 1, 1, 3, 1, 1);
        // 64 * 3 = 192 activations fit into one block, which leaves work for one part only.
        EXPECT_EQ(nabla_cuda_plan_fp8(p.src0, p.src1, p.dst).nparts, 1);
    }
    struct row {
        const char * name;
        int64_t ne02, ne03, ne12, ne13;
        // n_per_ne11 says how many activation matrices are joined side by side into one operand;
        // the plan's n is that number times the 5 columns of each.
        int64_t ncalls, batch_count, n_per_ne11;
        bool split_samples;   // a_stride nb03 (one weight matrix per sample) instead of nb02
    };
    // In each row ncalls * batch_count * n_per_ne11 equals ne12 * ne13, so every activation matrix
    // is multiplied exactly once. With weights 1 x 2 and activations 3 x 4, for example, each of
    // the 2 batches joins 3 * 2 = 6 matrices, which gives n = 30.
    const row rows[] = {
        {"one weight matrix, 8 activation matrices: one operand", 1, 1, 8, 1, 1, 1, 8, true},
        {"one weight matrix per sample", 1, 2, 3, 4, 1, 2, 6, true},
        {"4 weight matrices, 8 and 2 activation matrices: two calls", 4, 1, 8, 2, 2, 4, 2, false},
        {"4 weight matrices, r2 2, one sample", 4, 1, 8, 1, 1, 4, 2, false},
        {"4 x 2 packed weight matrices, r3 1: one call", 4, 2, 4, 2, 1, 8, 1, false},
    };
    for (const row & r : rows) {
        product p = make_product(64, 32, r.ne02, r.ne03, 5, r.ne12, r.ne13);
        const nabla_cuda_fp8_plan plan = nabla_cuda_plan_fp8(p.src0, p.src1, p.dst);
        EXPECT_EQ(plan.ncalls, r.ncalls) << r.name;
        EXPECT_EQ(plan.batch_count, r.batch_count) << r.name;
        EXPECT_EQ(plan.n, 5 * r.n_per_ne11) << r.name;
        EXPECT_EQ(plan.a_stride, (int64_t) (r.split_samples ? p.src0->nb[3] : p.src0->nb[2])) << r.name;
        // These strides lead from one call to the next, so they matter only when there are
        // several. In the case with two calls, the quantized activations advance by 64 * 5 * 8 =
        // 2560 one-byte values, packed whatever the layout of src1.
        if (r.ncalls > 1) {
            EXPECT_EQ(plan.r3, r.ne13 / r.ne03) << r.name;
            EXPECT_EQ(plan.a_call_stride, (int64_t) p.src0->nb[3]) << r.name;
            EXPECT_EQ(plan.b_call_stride, 64 * 5 * r.ne12) << r.name;
            EXPECT_EQ(plan.d_call_stride, (int64_t) p.dst->nb[3]) << r.name;
        }
    }
    {   // weight matrices of two samples that are not packed: one call per activation sample
        product p = make_product(64, 32, 4, 2, 5, 4, 2);
        nabla_tensor * big = fake_data(nabla_new_tensor_1d(p.ctx.get(), NABLA_TYPE_F8_E4M3, 64 * 32 * 4 * 3));
        // Samples start 6 matrices apart but hold only 4, so stepping by nb[2] would run into the
        // gap. The same shapes in packed form gave one call with a batch of 8 in the table above.
        p.src0 = nabla_view_4d(p.ctx.get(), big, 64, 32, 4, 2, 64, 64 * 32, 64 * 32 * 6, 0);
        const nabla_cuda_fp8_plan plan = nabla_cuda_plan_fp8(p.src0, p.src1, p.dst);
        EXPECT_EQ(plan.ncalls, 2);
        EXPECT_EQ(plan.batch_count, 4);
    }
    // An all-zero tensor has a largest magnitude of 0, and a scale of 0 would turn every element
    // into 0 / 0. Otherwise the scale maps the largest magnitude to 448, the largest finite e4m3
    // value: 896 / 448 = 2.
    EXPECT_EQ(nabla_cuda_fp8_scale(0.0f), 1.0f);
    EXPECT_EQ(nabla_cuda_fp8_scale(896.0f), 2.0f);
    EXPECT_NE((void *) &nabla_cuda_mul_mat_fp8, nullptr);
    EXPECT_NE((void *) &nabla_cuda_fp8_quantize_launch, nullptr);
}

// ---------------------------------------------------------------------------------------------
// the e4m3 element
// ---------------------------------------------------------------------------------------------

void expect_same_code(float x, float scale = 1.0f) {
    // The library encoder gets the quotient, so the division by the scale must round the same way
    // in both. A failure leaves only this helper, not the calling loop, and prints the input as a
    // hexadecimal float that can be reproduced exactly.
    ASSERT_EQ(nabla_cuda_fp8_quantize_elem(x, scale), nabla_fp32_to_fp8_e4m3(x / scale))
        << std::hexfloat << x << " / " << scale;
}

TEST(CudaFp8Element, E4m3CodesMatchTheLibraryEncoder) {
    // every code's value, its neighbours and the midpoints to the next code (ties to even)
    for (int c = 0; c < 0x7E; ++c) {
        // The loop ends at 0x7D because its successor 0x7E is the last finite code; 0x7F is NaN
        // and has no midpoint.
        const float v = nabla_fp8_e4m3_to_fp32((uint8_t) c), next = nabla_fp8_e4m3_to_fp32((uint8_t) (c + 1));
        const float mid = 0.5f * (v + next);
        // One float step to either side of the midpoint has to land on different codes, and the
        // midpoint itself on the even one. This is where a wrong rounding bias would show first.
        for (float x : {v, mid, std::nextafter(mid, 0.0f), std::nextafter(mid, 1e9f), std::nextafter(v, 1e9f)}) {
            expect_same_code(x);
            expect_same_code(-x);
        }
    }
    // exponent boundaries of f32 around the e4m3 range, and the saturation from 448 to 464 and on
    for (int e = -30; e <= 12; ++e) {
        // The exponents reach far below 2^-10, where values round to zero, and up to 4096, well
        // past saturation.
        const float p = std::ldexp(1.0f, e);
        for (float x : {p, std::nextafter(p, 0.0f), std::nextafter(p, 1e9f), 1.5f * p}) {
            expect_same_code(x);
            expect_same_code(-x);
        }
    }
    for (float x = 448.0f; x <= 464.0f; x += 0.5f) {
        expect_same_code(x);
        expect_same_code(-x);
    }
    for (float x : {std::nextafter(464.0f, 1e9f), 480.0f, 1e30f, INFINITY, -INFINITY, NAN, -NAN, 0.0f, -0.0f,
                    std::ldexp(1.0f, -10), std::nextafter(std::ldexp(1.0f, -10), 1.0f), std::ldexp(1.0f, -149)}) {
        expect_same_code(x);
    }
    // Fixed codes, so that the two encoders cannot agree on a wrong answer. Large values saturate
    // to 0x7E instead of becoming NaN, and 0xFE is the same with the sign bit. 2^-10 lies halfway
    // between 0 and the smallest code and goes to the even code 0. 896 with scale 2 is exactly
    // 448.
    EXPECT_EQ(nabla_cuda_fp8_quantize_elem(NAN, 1.0f), 0x7F);
    EXPECT_EQ(nabla_cuda_fp8_quantize_elem(1e9f, 1.0f), 0x7E);
    EXPECT_EQ(nabla_cuda_fp8_quantize_elem(-1e9f, 1.0f), 0xFE);
    EXPECT_EQ(nabla_cuda_fp8_quantize_elem(std::ldexp(1.0f, -10), 1.0f), 0x00);
    EXPECT_EQ(nabla_cuda_fp8_quantize_elem(896.0f, 2.0f), 0x7E);

    // 10^8 seeded floats: random bit patterns (every exponent, subnormals and NaNs alike)
    std::mt19937 rng(2027);
    for (int i = 0; i < 100000000; ++i) {
        const uint32_t bits = (uint32_t) rng();
        float x;
        memcpy(&x, &bits, sizeof(x));
        // Compared directly first, which leaves the test library's own checking and message
        // building to the mismatches among the 10^8 values.
        if (nabla_cuda_fp8_quantize_elem(x, 1.0f) != nabla_fp32_to_fp8_e4m3(x)) {
            expect_same_code(x);
        }
    }
    // and with per-tensor scales
    std::uniform_real_distribution<float> u(-1000.0f, 1000.0f);
    for (int i = 0; i < 100000; ++i) {
        // The small addend keeps the largest magnitude above zero. The value is drawn separately
        // and may exceed it, so saturation after scaling is covered too.
        const float amax = std::fabs(u(rng)) + 1e-3f;
        expect_same_code(u(rng), nabla_cuda_fp8_scale(amax));
    }
}

}   // namespace
