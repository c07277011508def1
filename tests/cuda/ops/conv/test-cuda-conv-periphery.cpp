// The gather convolutions and the image-to-columns unfold without a GPU: the depthwise layout choice
// and the checks of every entry, the tap range against a brute-force walk, what one thread of each
// kernel computes (run on the host) against the CPU backend or a double-precision scatter model,
// the unfold's grids and in-kernel loops past 65,535, and that every instance a plan names exists.
#include "cuda-test-support.h"
#include "ops/conv/cuda-conv-dw-transpose.h"
#include "ops/conv/cuda-im2col.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using tarn_test::assert_text;
using tarn_test::expect_fatal;

// Builds a node directly from an op, a type and a shape instead of going through an op builder, so
// a test can pair types and shapes freely. Nothing is checked here: the caller must give the
// output shape the op would have, and ops with parameters need set_params afterwards.
nabla_tensor * node_of(nabla_context * c, nabla_op op, nabla_type type, std::initializer_list<int64_t> ne,
                       nabla_tensor * s0, nabla_tensor * s1 = nullptr) {
    const std::vector<int64_t> e(ne);
    nabla_tensor * t = nabla_new_tensor(c, type, (int) e.size(), e.data());
    t->op = op;
    t->src[0] = s0;
    t->src[1] = s1;
    return t;
}

// Writes the values as consecutive int32 entries from the start of op_params, so the order of the
// list is the order in which the plan reads them. The list must fit in op_params; entries past its
// end are left as they were.
void set_params(nabla_tensor * t, std::initializer_list<int32_t> p) {
    const std::vector<int32_t> v(p);
    memcpy(t->op_params, v.data(), v.size() * sizeof(int32_t));
}

// ---------------------------------------------------------------------------------------------
// depthwise convolution
// ---------------------------------------------------------------------------------------------

TEST(CudaConvDw, TapRangeMatchesBruteForce) {
    // The sweep includes paddings larger than the kernel and outputs beyond the input, so empty
    // ranges come up as well as clipped ones. For example stride 1, pad 2, dilation 1, input 3,
    // kernel 3 and output 0 put the taps at -2, -1 and 0, so only tap 2 counts and the range is
    // [2, 3).
    for (int stride = 1; stride <= 3; ++stride) {
        for (int pad = 0; pad <= 5; ++pad) {
            for (int dil = 1; dil <= 3; ++dil) {
                for (int in = 1; in <= 7; ++in) {
                    for (int k = 1; k <= 5; ++k) {
                        for (int o = 0; o < 8; ++o) {
                            // The search starts from an inverted range. Any tap inside the input
                            // raises hi to at least 1, so hi == 0 afterwards means that no tap
                            // hit.
                            int lo = k, hi = 0;
                            for (int t = 0; t < k; ++t) {
                                const int at = o * stride - pad + t * dil;
                                if (at >= 0 && at < in) {
                                    lo = std::min(lo, t);
                                    hi = std::max(hi, t + 1);
                                }
                            }
                            const nabla_cuda_tap_range r = nabla_cuda_conv_taps(o, stride, pad, dil, in, k);
                            if (hi == 0) {
                                // An empty range has no unique form, so only hi <= lo is required
                                // here; the loop over taps then runs zero times whatever the two
                                // bounds are.
                                ASSERT_LE(r.hi, r.lo) << o << " " << stride << " " << pad << " " << dil;
                            } else {
                                ASSERT_EQ(r.lo, lo) << o << " " << stride << " " << pad << " " << dil << " " << in;
                                ASSERT_EQ(r.hi, hi) << o << " " << stride << " " << pad << " " << dil << " " << in;
                            }
                        }
                    }
                }
            }
        }
    }
}

// Declared ahead of its definition because the depthwise type checks below also need a transposed
// node. The default kernel type belongs to this declaration, and the definition must not repeat
// it.
nabla_tensor * transpose_2d_node(nabla_context * c, int IW, int IH, int KW, int KH, int Cin, int Cout, int B,
                                 int stride, nabla_type ktype = NABLA_TYPE_F32);

// Storage orders for the depthwise input. All three give the same logical shape (IW, IH, C, B) and
// differ only in strides; the plan accepts the first two and must reject the third.
enum class dw_input {
    contiguous,
    channels_fastest,
    transposed
};

// A depthwise node: kernel (3, 3, 1, C), input (IW, IH, C, B) in the given layout.
nabla_tensor * dw_node(nabla_context * c, dw_input layout, nabla_type ktype, int pad, int IW = 6, int IH = 5, int C = 3,
                       int B = 2) {
    // channel-fastest inputs come with channel-fastest kernels: (C, 1, KW, KH) stored
    nabla_tensor * kernel = layout == dw_input::channels_fastest
                                ? nabla_permute(c, nabla_new_tensor_4d(c, ktype, C, 1, 3, 3), 3, 2, 0, 1)
                                : nabla_new_tensor_4d(c, ktype, 3, 3, 1, C);
    // Each case below ends with the logical shape (IW, IH, C, B), so the convolution builder sees
    // the same sizes and only the strides tell the layouts apart.
    nabla_tensor * input = nullptr;
    switch (layout) {
        case dw_input::contiguous: input = nabla_new_tensor_4d(c, NABLA_TYPE_F32, IW, IH, C, B); break;
        case dw_input::channels_fastest:
            // Stored axis 0 (channels) becomes logical axis 2, while the stored width and height
            // move to axes 0 and 1. The channel stride is then the smallest one, which is what
            // marks the layout as channel-fastest.
            input = nabla_permute(c, nabla_new_tensor_4d(c, NABLA_TYPE_F32, C, IW, IH, B), 2, 0, 1, 3);
            break;
        case dw_input::transposed:
            // Width and height are swapped in storage and swapped back by the view, so neither the
            // width nor the channels are fastest in memory. That leaves a layout which neither
            // kernel can index.
            input = nabla_transpose(c, nabla_new_tensor_4d(c, NABLA_TYPE_F32, IH, IW, C, B));
            break;
    }
    // Stride and dilation stay 1 in both directions, so an output extent is input + 2 * pad - 2
    // for the 3-wide kernel.
    return nabla_conv_2d_dw_direct(c, kernel, input, 1, 1, pad, pad, 1, 1);
}

TEST(CudaConvDw, LayoutChoice) {
    auto ctx = tarn_test::make_ctx(1, true);
    const nabla_cuda_conv2d_dw_plan whcn =
        nabla_cuda_plan_conv_2d_dw(dw_node(ctx.get(), dw_input::contiguous, NABLA_TYPE_F32, 1));
    EXPECT_EQ(whcn.layout, NABLA_CUDA_CONV_WHCN);
    EXPECT_FALSE(whcn.half_kernel);
    // With pad 1 the 3 x 3 kernel keeps the 6 x 5 image, so the plan counts one thread per output:
    // 6 * 5 * 3 * 2 = 180. They are expected to fit a single block.
    EXPECT_EQ(whcn.total, 6 * 5 * 3 * 2);
    EXPECT_EQ(whcn.grid.x, 1u);
    const nabla_cuda_conv2d_dw_plan cwhn =
        nabla_cuda_plan_conv_2d_dw(dw_node(ctx.get(), dw_input::channels_fastest, NABLA_TYPE_F16, 1));
    EXPECT_EQ(cwhn.layout, NABLA_CUDA_CONV_CWHN);
    EXPECT_TRUE(cwhn.half_kernel);
    // The node itself builds without trouble; the fatal error has to come from the plan's layout
    // choice.
    nabla_tensor * bad = dw_node(ctx.get(), dw_input::transposed, NABLA_TYPE_F32, 1);
    expect_fatal([&] { nabla_cuda_plan_conv_2d_dw(bad); }, "Unsupported memory layout for conv_2d_dw");
    // Covers the four pairs of layout and kernel type, since a plan can name any of them.
    for (bool half : {false, true}) {
        EXPECT_NE(nabla_cuda_conv2d_dw_kernel(NABLA_CUDA_CONV_WHCN, half), nullptr);
        EXPECT_NE(nabla_cuda_conv2d_dw_kernel(NABLA_CUDA_CONV_CWHN, half), nullptr);
    }
}

TEST(CudaConvDw, TypeChecks) {
    auto ctx = tarn_test::make_ctx(1, true);
    nabla_tensor * k_bf16 = dw_node(ctx.get(), dw_input::contiguous, NABLA_TYPE_F32, 1);
    // The type is overwritten after building, while the strides still describe 4-byte elements.
    // The expected message is the type check's, so that check has to run before the layout is
    // examined.
    k_bf16->src[0]->type = NABLA_TYPE_BF16;
    expect_fatal([&] { nabla_cuda_plan_conv_2d_dw(k_bf16); },
                 assert_text("kernel->type == NABLA_TYPE_F16 || kernel->type == NABLA_TYPE_F32"));
    nabla_tensor * d_f16 = dw_node(ctx.get(), dw_input::contiguous, NABLA_TYPE_F32, 1);
    d_f16->type = NABLA_TYPE_F16;
    expect_fatal([&] { nabla_cuda_plan_conv_2d_dw(d_f16); },
                 assert_text("input->type == NABLA_TYPE_F32 && dst->type == NABLA_TYPE_F32"));
    // 2^32 outputs would wrap the kernels' 32-bit indices
    nabla_tensor * huge = dw_node(ctx.get(), dw_input::contiguous, NABLA_TYPE_F32, 1, 65536, 65536, 1, 1);
    expect_fatal([&] { nabla_cuda_plan_conv_2d_dw(huge); }, assert_text("nabla_nelements(dst) <= INT32_MAX"));
    // A 1 x 1 kernel with stride 1 keeps the input size, so the output holds 65536 * 32768 = 2^31
    // elements, one more than INT32_MAX. This is the smallest count the check must refuse.
    nabla_tensor * wide = transpose_2d_node(ctx.get(), 65536, 32768, 1, 1, 1, 1, 1, 1);
    expect_fatal([&] { nabla_cuda_plan_conv_transpose_2d(wide); }, assert_text("nabla_nelements(dst) <= INT32_MAX"));
}

// Every thread of the plan on the host, against the CPU backend's depthwise convolution.
void check_dw_against_cpu(dw_input layout, nabla_type ktype, int pad) {
    SCOPED_TRACE("layout " + std::to_string((int) layout) + " pad " + std::to_string(pad));
    auto ctx = tarn_test::make_ctx(8);
    nabla_tensor * node = dw_node(ctx.get(), layout, ktype, pad);
    std::mt19937 rng(7);
    // In the channel-fastest layout the sources are permuted views. The values go into the
    // underlying storage tensor, which is contiguous, and the view sees them through its strides.
    tarn_test::fill_uniform(node->src[0]->view_src ? node->src[0]->view_src : node->src[0], rng);
    nabla_tensor * input_storage = node->src[1]->view_src ? node->src[1]->view_src : node->src[1];
    tarn_test::fill_uniform(input_storage, rng);
    // The reference run has to follow both fills, because it reads the sources and leaves its
    // result in the node, where expect_close finds it at the end.
    tarn_test::cpu_compute(ctx.get(), node);
    const nabla_cuda_conv2d_dw_plan plan = nabla_cuda_plan_conv_2d_dw(node);
    // Starting from NaN keeps an output that no thread writes from looking like a plausible value.
    std::vector<float> got(nabla_nelements(node), NAN);
    // Each index stands for one global thread and one output element. The loop replaces the block
    // and grid dispatch, so it tests the arithmetic of a thread and not how the threads are
    // launched.
    for (int i = 0; i < plan.total; ++i) {
        const float * in = (const float *) node->src[1]->data;
        if (ktype == NABLA_TYPE_F16) {
            const half * k = (const half *) node->src[0]->data;
            // The layout is a template argument of the thread function, so the host has to pick
            // the instance that matches the plan. With the wrong one, the strides in plan.p would
            // be applied to data stored in another order.
            plan.layout == NABLA_CUDA_CONV_WHCN
                ? nabla_cuda_conv2d_dw_thread<half, nabla_cuda_whcn_layout>(in, k, got.data(), plan.p, i)
                : nabla_cuda_conv2d_dw_thread<half, nabla_cuda_cwhn_layout>(in, k, got.data(), plan.p, i);
        } else {
            const float * k = (const float *) node->src[0]->data;
            plan.layout == NABLA_CUDA_CONV_WHCN
                ? nabla_cuda_conv2d_dw_thread<float, nabla_cuda_whcn_layout>(in, k, got.data(), plan.p, i)
                : nabla_cuda_conv2d_dw_thread<float, nabla_cuda_cwhn_layout>(in, k, got.data(), plan.p, i);
        }
    }
    tarn_test::expect_close(node, got.data(), 1e-5f);
}

TEST(CudaConvDw, ThreadsMatchCpu) {
    // Together the four calls cover both layouts with both kernel types, and paddings of 0, 1 and
    // 2.
    check_dw_against_cpu(dw_input::contiguous, NABLA_TYPE_F32, 1);
    check_dw_against_cpu(dw_input::contiguous, NABLA_TYPE_F16, 0);
    check_dw_against_cpu(dw_input::channels_fastest, NABLA_TYPE_F32, 1);
    check_dw_against_cpu(dw_input::channels_fastest, NABLA_TYPE_F16, 2);
}

TEST(CudaConvDw, PaddingLargerThanKernelGivesZeroBorders) {
    check_dw_against_cpu(dw_input::contiguous, NABLA_TYPE_F32, 5);
    auto ctx = tarn_test::make_ctx(8);
    nabla_tensor * node = dw_node(ctx.get(), dw_input::contiguous, NABLA_TYPE_F32, 5, 4, 4, 1, 1);
    std::mt19937 rng(3);
    // Kernel and input values both lie between 1 and 2, so any output with at least one tap inside
    // the input is a sum of positive products. A zero can then only mean that no tap hit.
    tarn_test::fill_uniform(node->src[0], rng, 1.0f, 2.0f);
    tarn_test::fill_uniform(node->src[1], rng, 1.0f, 2.0f);
    const nabla_cuda_conv2d_dw_plan plan = nabla_cuda_plan_conv_2d_dw(node);
    // Input 4 plus padding 5 on both sides, minus the kernel extent 3, plus 1 gives 12.
    ASSERT_EQ(plan.p.OW, 4 + 10 - 2);
    std::vector<float> got(plan.total, NAN);
    for (int i = 0; i < plan.total; ++i) {
        nabla_cuda_conv2d_dw_thread<float, nabla_cuda_whcn_layout>(
            (const float *) node->src[1]->data, (const float *) node->src[0]->data, got.data(), plan.p, i);
    }
    // outputs 0 .. 2 of each row see only padding (taps at -5 .. -1); output 3 reaches input 0
    for (int y = 0; y < plan.p.OH; ++y) {
        for (int x = 0; x < plan.p.OW; ++x) {
            // The far side mirrors the near one: output 8 has taps at 3, 4 and 5 and still reaches
            // input 3, while output 9 has taps at 4, 5 and 6 and sees only padding. The zero
            // border is therefore 3 wide on every side, and one coordinate in it is enough to make
            // the output zero.
            const bool border = x < 3 || x >= plan.p.OW - 3 || y < 3 || y >= plan.p.OH - 3;
            // Compares in both directions: border outputs must be exactly zero and inner outputs
            // must not be.
            EXPECT_EQ(got[y * plan.p.OW + x] == 0.0f, border) << x << "," << y;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// transposed convolutions and the column fold
// ---------------------------------------------------------------------------------------------

nabla_tensor * transpose_2d_node(nabla_context * c, int IW, int IH, int KW, int KH, int Cin, int Cout, int B,
                                 int stride, nabla_type ktype) {
    // The kernel stores its output channels before its input channels, so Cin is ne[3] here and
    // has to equal ne[2] of the input.
    nabla_tensor * kernel = nabla_new_tensor_4d(c, ktype, KW, KH, Cout, Cin);
    nabla_tensor * input = nabla_new_tensor_4d(c, NABLA_TYPE_F32, IW, IH, Cin, B);
    nabla_tensor * dst = node_of(c, NABLA_OP_CONV_TRANSPOSE_2D, NABLA_TYPE_F32,
                                 {(IW - 1) * stride + KW, (IH - 1) * stride + KH, Cout, B}, kernel, input);
    set_params(dst, {stride});
    return dst;
}

// One way to break a valid node: spoil edits the node in place, message is the fatal text the plan
// must then give, and name labels the failure trace. The one-dimensional test uses it too.
struct check_row {
    const char * name;
    std::function<void(nabla_tensor *)> spoil;
    std::string message;
};

TEST(CudaConvTranspose2d, AssertionOrder) {
    // Rows whose name has a part in brackets break two conditions at once. The expected message
    // belongs to the one that is checked first, so these rows fix the order type, channel count,
    // stride, contiguity.
    const std::vector<check_row> rows = {
        {"bf16 kernel", [](nabla_tensor * n) { n->src[0]->type = NABLA_TYPE_BF16; },
         assert_text("kernel->type == NABLA_TYPE_F16 || kernel->type == NABLA_TYPE_F32")},
        {"f16 input (and a wrong channel count)",
         [](nabla_tensor * n) {
             n->src[1]->type = NABLA_TYPE_F16;
             n->src[1]->ne[2] = 5;
         },
         assert_text("input->type == NABLA_TYPE_F32 && dst->type == NABLA_TYPE_F32")},
        {"channels (and stride 0)",
         [](nabla_tensor * n) {
             n->src[1]->ne[2] = 5;
             n->op_params[0] = 0;
         },
         assert_text("channels_in == kernel->ne[3]")},
        {"stride 0 (and a strided input)",
         [](nabla_tensor * n) {
             n->op_params[0] = 0;
             // Adds 4 bytes to the row stride. This leaves a gap after each row, so the tensor is
             // no longer contiguous although its shape and type are unchanged.
             n->src[1]->nb[1] += 4;
         },
         assert_text("stride > 0")},
        {"strided input", [](nabla_tensor * n) { n->src[1]->nb[1] += 4; }, assert_text("nabla_is_contiguous(input)")},
        {"strided kernel", [](nabla_tensor * n) { n->src[0]->nb[1] += 4; }, assert_text("nabla_is_contiguous(kernel)")},
        {"strided dst", [](nabla_tensor * n) { n->nb[1] += 4; }, assert_text("nabla_is_contiguous(dst)")},
    };
    for (const check_row & r : rows) {
        SCOPED_TRACE(r.name);
        // Each row needs a new node, because spoil changes the tensors for good and the damage
        // would carry over to the next check.
        auto ctx = tarn_test::make_ctx(1, true);
        nabla_tensor * n = transpose_2d_node(ctx.get(), 3, 3, 3, 3, 2, 2, 1, 2);
        r.spoil(n);
        expect_fatal([&] { nabla_cuda_plan_conv_transpose_2d(n); }, r.message);
    }
}

// The scatter form in double precision: every (input, tap) adds to its output.
std::vector<double> transpose_2d_model(const nabla_cuda_conv_transpose_2d_params & p, const float * in,
                                       const float * k) {
    // The cast comes first so the whole size product is computed in size_t. The zeros matter as
    // well, since the loops below only add.
    std::vector<double> out((size_t) p.OW * p.OH * p.Cout * p.B, 0.0);
    for (int n = 0; n < p.B; ++n) {
        for (int ci = 0; ci < p.Cin; ++ci) {
            for (int iy = 0; iy < p.IH; ++iy) {
                for (int ix = 0; ix < p.IW; ++ix) {
                    for (int co = 0; co < p.Cout; ++co) {
                        for (int ky = 0; ky < p.KH; ++ky) {
                            for (int kx = 0; kx < p.KW; ++kx) {
                                // Neighbouring inputs overlap when the stride is below the kernel
                                // extent: with stride 2, input 1 with tap 2 and input 2 with tap 0
                                // both land on output 4. The thread function has to find the same
                                // pairs starting from the output.
                                const int ox = ix * p.stride + kx, oy = iy * p.stride + ky;
                                // Casting the input value to double makes the product and the
                                // running sum double too, so rounding in the model stays far below
                                // the tolerance used by the caller.
                                out[((size_t) (n * p.Cout + co) * p.OH + oy) * p.OW + ox] +=
                                    (double) in[((n * p.Cin + ci) * p.IH + iy) * p.IW + ix] *
                                    k[((ci * p.Cout + co) * p.KH + ky) * p.KW + kx];
                            }
                        }
                    }
                }
            }
        }
    }
    return out;
}

TEST(CudaConvTranspose2d, StrideTwoTapsAndScatterModel) {
    auto ctx = tarn_test::make_ctx(4);
    nabla_tensor * n = transpose_2d_node(ctx.get(), 3, 3, 3, 3, 1, 1, 1, 2);
    const nabla_cuda_conv_transpose_2d_plan plan = nabla_cuda_plan_conv_transpose_2d(n);
    ASSERT_EQ(plan.total, 7 * 7);
    float * in = (float *) n->src[1]->data;
    float * k = (float *) n->src[0]->data;
    // distinct powers of two, so each output names the products it holds
    for (int i = 0; i < 9; ++i) {
        // Input i is 2^i and kernel tap j is 2^(10 + j), so every product is a power of two and
        // the sums checked below are exact in float. That is why they can be compared with
        // EXPECT_EQ.
        in[i] = std::ldexp(1.0f, i);
        k[i] = std::ldexp(1.0f, 10 + i);
    }
    auto IN = [&](int x, int y) { return in[y * 3 + x]; };
    auto K = [&](int x, int y) { return k[y * 3 + x]; };
    std::vector<float> got(plan.total, NAN);
    for (int i = 0; i < plan.total; ++i) {
        nabla_cuda_conv_transpose_2d_thread<float>(in, k, got.data(), plan.p, i);
    }
    EXPECT_EQ(got[0 * 7 + 0], K(0, 0) * IN(0, 0));
    // An odd output coordinate has only one pair per axis: 1 = 0 * 2 + 1, since input 1 would need
    // tap -1. Output (1, 1) therefore holds a single product.
    EXPECT_EQ(got[1 * 7 + 1], K(1, 1) * IN(0, 0));
    // Coordinate 2 is reached by input 0 with tap 2 and by input 1 with tap 0. Over two axes this
    // gives four products: 2^14 + 2^15 + 2^17 + 2^18 = 442368.
    EXPECT_EQ(got[2 * 7 + 2], K(0, 0) * IN(1, 1) + K(2, 0) * IN(0, 1) + K(0, 2) * IN(1, 0) + K(2, 2) * IN(0, 0));

    // Width and height differ in both the input and the kernel, and Cin differs from Cout, so
    // mixing them up in an index changes the result. The output is 9 x 6 with 2 channels and 2
    // batches, 216 elements.
    nabla_tensor * big = transpose_2d_node(ctx.get(), 4, 3, 3, 2, 3, 2, 2, 2, NABLA_TYPE_F16);
    std::mt19937 rng(5);
    tarn_test::fill_uniform(big->src[0], rng);
    tarn_test::fill_uniform(big->src[1], rng);
    const nabla_cuda_conv_transpose_2d_plan bp = nabla_cuda_plan_conv_transpose_2d(big);
    EXPECT_TRUE(bp.half_kernel);
    std::vector<float> kf(nabla_nelements(big->src[0]));
    for (size_t i = 0; i < kf.size(); ++i) {
        // The model takes float taps, so the stored halves are widened first. Model and thread
        // then see the same kernel values, and the rounding to half does not count as an error.
        kf[i] = tarn_test::value_at(NABLA_TYPE_F16, big->src[0]->data, (int64_t) i);
    }
    const std::vector<double> want = transpose_2d_model(bp.p, (const float *) big->src[1]->data, kf.data());
    std::vector<float> out(bp.total);
    for (int i = 0; i < bp.total; ++i) {
        nabla_cuda_conv_transpose_2d_thread<half>((const float *) big->src[1]->data, (const half *) big->src[0]->data,
                                                  out.data(), bp.p, i);
    }
    for (int i = 0; i < bp.total; ++i) {
        // The tolerance is 1e-5 absolute for expected values up to 1 in magnitude and relative
        // above that, so results near zero are not held to an impossibly small error.
        EXPECT_NEAR(out[i], want[i], 1e-5 * std::fmax(1.0, std::fabs(want[i]))) << i;
    }
    EXPECT_NE(nabla_cuda_conv_transpose_2d_kernel(false), nullptr);
    EXPECT_NE(nabla_cuda_conv_transpose_2d_kernel(true), nullptr);
}

TEST(CudaConvTranspose1d, ThreadsMatchCpuAndChecks) {
    // Stride 1 overlaps up to four taps on an output, while stride 3 with a kernel of 4 overlaps
    // only one position between neighbours. The output length per channel is (7 - 1) * s0 + 4, so
    // 10 and 22, times 3 channels.
    for (int s0 : {1, 3}) {
        SCOPED_TRACE("s0 " + std::to_string(s0));
        auto ctx = tarn_test::make_ctx(8);
        nabla_tensor * kernel = nabla_new_tensor_3d(ctx.get(), NABLA_TYPE_F32, 4, 3, 2);   // K, Cout, Cin
        nabla_tensor * input = nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_F32, 7, 2);       // L_in, Cin
        nabla_tensor * node = nabla_conv_transpose_1d(ctx.get(), kernel, input, s0, 0, 1);
        std::mt19937 rng(11);
        tarn_test::fill_uniform(kernel, rng);
        tarn_test::fill_uniform(input, rng);
        tarn_test::cpu_compute(ctx.get(), node);
        const nabla_cuda_conv_transpose_1d_plan plan = nabla_cuda_plan_conv_transpose_1d(node);
        EXPECT_EQ(plan.p.output_size, (int) nabla_nelements(node));
        // The plan has to carry over the padding 0 and dilation 1 passed to the builder above.
        EXPECT_EQ(plan.p.p0, 0);
        EXPECT_EQ(plan.p.d0, 1);
        std::vector<float> got(plan.p.output_size, NAN);
        for (int i = 0; i < plan.p.output_size; ++i) {
            nabla_cuda_conv_transpose_1d_thread((const float *) kernel->data, (const float *) input->data, got.data(),
                                                plan.p, i);
        }
        tarn_test::expect_close(node, got.data(), 1e-5f);
    }
    // The f16 rows change only the type and leave the strides of 4-byte elements, so their
    // messages also show that the type checks come before the contiguity checks.
    const std::vector<check_row> rows = {
        {"f16 kernel", [](nabla_tensor * n) { n->src[0]->type = NABLA_TYPE_F16; },
         assert_text("src0->type == NABLA_TYPE_F32")},
        {"f16 dst", [](nabla_tensor * n) { n->type = NABLA_TYPE_F16; }, assert_text("dst->type == NABLA_TYPE_F32")},
        {"strided kernel", [](nabla_tensor * n) { n->src[0]->nb[2] += 4; }, assert_text("nabla_is_contiguous(src0)")},
        {"strided input", [](nabla_tensor * n) { n->src[1]->nb[1] += 4; }, assert_text("nabla_is_contiguous(src1)")},
    };
    for (const check_row & r : rows) {
        SCOPED_TRACE(r.name);
        auto ctx = tarn_test::make_ctx(1, true);
        nabla_tensor * n = nabla_conv_transpose_1d(ctx.get(), nabla_new_tensor_3d(ctx.get(), NABLA_TYPE_F32, 4, 3, 2),
                                                   nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_F32, 7, 2), 1, 0, 1);
        r.spoil(n);
        expect_fatal([&] { nabla_cuda_plan_conv_transpose_1d(n); }, r.message);
    }
    EXPECT_NE(nabla_cuda_conv_transpose_1d_kernel(), nullptr);
}

// Frame t covers the positions t * s0 to t * s0 + K - 1. The frames that cover tp therefore run
// from the first t with t * s0 + K > tp, but not below 0, to tp / s0, but not above T_in - 1. Both
// ends are inclusive.
TEST(CudaCol2im, FrameRanges) {
    struct row {
        const char * name;
        int tp, K, s0, T_in, first, last;
    };
    // For tp = 5, K = 4, s0 = 2, frame 1 covers 2 to 5 and frame 2 covers 4 to 7, hence 1 and 2.
    // For tp = 9, frame 4 would also match, but T_in = 4 stops at 3. For tp = 12, the first
    // candidate is 5 and the last is 3; first > last is how an empty range is reported.
    const std::vector<row> rows = {
        {"s0 = K: one frame", 5, 4, 4, 3, 1, 1},
        {"s0 = K: frame start", 8, 4, 4, 3, 2, 2},
        {"s0 < K: two frames", 5, 4, 2, 4, 1, 2},
        {"s0 < K: first position", 0, 4, 2, 4, 0, 0},
        {"s0 < K: clipped by the last frame", 9, 4, 2, 4, 3, 3},
        {"past every frame", 12, 4, 2, 4, 5, 3},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        const nabla_cuda_frame_range fr = nabla_cuda_col2im_frames(r.tp, r.K, r.s0, r.T_in);
        EXPECT_EQ(fr.first, r.first);
        EXPECT_EQ(fr.last, r.last);
    }
}

// Compares the fold with the CPU backend for one element type. The type is a template argument
// because the thread function is instantiated per type and takes the matching storage type.
template <int type> void check_col2im(int s0, int p0) {
    SCOPED_TRACE("type " + std::to_string(type) + " s0 " + std::to_string(s0) + " p0 " + std::to_string(p0));
    auto ctx = tarn_test::make_ctx(8);
    const int K = 4, OC = 3, T_in = 5;
    // Each column holds K taps for each of the OC channels, 12 values, with the taps of one
    // channel next to each other.
    nabla_tensor * cols = nabla_new_tensor_2d(ctx.get(), (nabla_type) type, K * OC, T_in);
    nabla_tensor * node = nabla_col2im_1d(ctx.get(), cols, s0, OC, p0);
    std::mt19937 rng(13);
    tarn_test::fill_uniform(cols, rng);
    tarn_test::cpu_compute(ctx.get(), node);
    const nabla_cuda_col2im_1d_plan plan = nabla_cuda_plan_col2im_1d(node);
    ASSERT_EQ(plan.p.total, (int) nabla_nelements(node));
    using T = typename nabla_cuda_elem<type>::storage;
    std::vector<T> got(plan.p.total);
    for (int i = 0; i < plan.p.total; ++i) {
        nabla_cuda_col2im_1d_thread<type>((const T *) cols->data, got.data(), plan.p, i);
    }
    // f32 sums rounded once: the 16-bit types agree exactly, f32 up to the summation order
    tarn_test::expect_close(node, got.data(), type == NABLA_TYPE_F32 ? 1e-6f : 0.0f);
    if (s0 == K && p0 == 0) {
        // frames copied without overlap: output (t, c) is tap t mod K of frame t / K
        for (int c = 0; c < OC; ++c) {
            for (int t = 0; t < (int) node->ne[0]; ++t) {
                // For example, output t = 6 of channel 1 comes from frame 6 / 4 = 1 and tap 6 % 4
                // = 2, which is column element 1 * 12 + 1 * 4 + 2 = 18. This check does not depend
                // on the CPU backend.
                EXPECT_EQ(tarn_test::value_at((nabla_type) type, got.data(), c * node->ne[0] + t),
                          tarn_test::value_at((nabla_type) type, cols->data, (t / K) * K * OC + c * K + t % K));
            }
        }
    }
}

TEST(CudaCol2im, ThreadsMatchCpu) {
    // With K = 4 these steps give no overlap, up to two frames and up to four frames per output.
    // Padding 1 also shifts the output positions against the frames.
    for (int s0 : {4, 2, 1}) {
        for (int p0 : {0, 1}) {
            check_col2im<NABLA_TYPE_F32>(s0, p0);
            check_col2im<NABLA_TYPE_F16>(s0, p0);
            check_col2im<NABLA_TYPE_BF16>(s0, p0);
        }
    }
    for (nabla_type t : {NABLA_TYPE_F32, NABLA_TYPE_F16, NABLA_TYPE_BF16}) {
        EXPECT_NE(nabla_cuda_col2im_1d_kernel(t), nullptr);
    }
}

TEST(CudaCol2im, Checks) {
    auto ctx = tarn_test::make_ctx(1, true);
    nabla_tensor * n = nabla_col2im_1d(ctx.get(), nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_F32, 12, 5), 2, 3, 0);
    n->src[0]->nb[1] += 4;
    expect_fatal([&] { nabla_cuda_plan_col2im_1d(n); }, assert_text("nabla_is_contiguous(src0)"));
    nabla_tensor * q = nabla_col2im_1d(ctx.get(), nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_F32, 12, 5), 2, 3, 0);
    q->src[0]->type = NABLA_TYPE_I32;   // same element size, still contiguous
    expect_fatal([&] { nabla_cuda_plan_col2im_1d(q); }, "col2im_1d: unsupported type");
    nabla_tensor * z = nabla_col2im_1d(ctx.get(), nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_F32, 12, 5), 2, 3, 0);
    // A zero output length has to end in a fatal check instead of producing a plan.
    z->ne[0] = 0;
    expect_fatal([&] { nabla_cuda_plan_col2im_1d(z); }, assert_text("d_64 != 0"));
}

// ---------------------------------------------------------------------------------------------
// image to columns
// ---------------------------------------------------------------------------------------------

// Every block and thread of the plan's grid on the host.
template <typename T> std::vector<T> run_im2col(const nabla_cuda_im2col_plan & plan, const float * input, size_t n) {
    // The caller passes the element count of the node, and the buffer must be that large because
    // the threads write to positions computed from the plan alone.
    std::vector<T> got(n);
    for (unsigned bx = 0; bx < plan.grid.x; ++bx) {
        for (unsigned by = 0; by < plan.grid.y; ++by) {
            for (unsigned tid = 0; tid < plan.block.x; ++tid) {
                // The block size is passed along with the thread index because a thread may handle
                // more than one column or position: when the grid or block is capped, it steps
                // through the rest in its own loops.
                nabla_cuda_im2col_thread<T>(input, got.data(), plan.p, bx, by, tid, plan.block.x);
            }
        }
    }
    return got;
}

TEST(CudaIm2col, TwoDimensionalMatchesCpu) {
    for (nabla_type dt : {NABLA_TYPE_F32, NABLA_TYPE_F16}) {
        SCOPED_TRACE(nabla_type_name(dt));
        auto ctx = tarn_test::make_ctx(8);
        // The kernel supplies only its shape. Its values are never filled, and the thread function
        // is not given them.
        nabla_tensor * kernel = nabla_new_tensor_4d(ctx.get(), NABLA_TYPE_F16, 3, 3, 2, 4);
        nabla_tensor * input = nabla_new_tensor_4d(ctx.get(), NABLA_TYPE_F32, 5, 4, 2, 2);
        nabla_tensor * node = nabla_im2col(ctx.get(), kernel, input, 1, 1, 1, 1, 1, 1, true, dt);
        std::mt19937 rng(17);
        tarn_test::fill_uniform(input, rng);
        tarn_test::cpu_compute(ctx.get(), node);
        const nabla_cuda_im2col_plan plan = nabla_cuda_plan_im2col(node);
        EXPECT_EQ(plan.block.x, 18u);   // K = 2 * 3 * 3 below 256
        // One block column per output x, 5 + 2 - 3 + 1 = 5, and one block row per pair of batch
        // and output y, 2 * 4 = 8. With 18 threads each, that gives the 720 elements of the node.
        EXPECT_EQ(plan.grid.x, 5u);
        EXPECT_EQ(plan.grid.y, 8u);
        const size_t n = (size_t) nabla_nelements(node);
        if (dt == NABLA_TYPE_F16) {
            const std::vector<half> got = run_im2col<half>(plan, (const float *) input->data, n);
            // The unfold copies values without summing them, so even the conversion to half must
            // agree exactly with the CPU backend.
            tarn_test::expect_close(node, got.data(), 0.0f);
        } else {
            const std::vector<float> got = run_im2col<float>(plan, (const float *) input->data, n);
            tarn_test::expect_close(node, got.data(), 0.0f);
            // the first row (position (0, 0)) is zero in the columns of ky = 0 and of kx = 0
            for (int c = 0; c < 2; ++c) {
                for (int ky = 0; ky < 3; ++ky) {
                    for (int kx = 0; kx < 3; ++kx) {
                        if (ky == 0 || kx == 0) {
                            // The index is the column within the first patch. With padding 1, ky =
                            // 0 reads image row -1 and kx = 0 reads image column -1, both outside
                            // the input.
                            EXPECT_EQ(got[(c * 3 + ky) * 3 + kx], 0.0f);
                        }
                    }
                }
            }
        }
    }
    EXPECT_NE(nabla_cuda_im2col_kernel(false), nullptr);
    EXPECT_NE(nabla_cuda_im2col_kernel(true), nullptr);
}

TEST(CudaIm2col, GridsPast65535AreFoldedIntoLoops) {
    auto ctx = tarn_test::make_ctx(16);
    // one-dimensional: OW = 70000
    nabla_tensor * k1 = nabla_new_tensor_3d(ctx.get(), NABLA_TYPE_F32, 1, 1, 1);
    nabla_tensor * in1 = nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_F32, 70000, 1);
    // A 1 x 1 kernel makes each output a copy of one input, so a position that is skipped or taken
    // from the wrong place shows up directly.
    nabla_tensor * n1 = nabla_im2col(ctx.get(), k1, in1, 1, 0, 0, 0, 1, 0, false, NABLA_TYPE_F32);
    // two-dimensional: N * OH = 2 * 35000
    nabla_tensor * k2 = nabla_new_tensor_4d(ctx.get(), NABLA_TYPE_F32, 1, 1, 1, 1);
    nabla_tensor * in2 = nabla_new_tensor_4d(ctx.get(), NABLA_TYPE_F32, 1, 35000, 1, 2);
    nabla_tensor * n2 = nabla_im2col(ctx.get(), k2, in2, 1, 1, 0, 0, 1, 1, true, NABLA_TYPE_F32);
    std::mt19937 rng(19);
    for (nabla_tensor * n : {n1, n2}) {
        tarn_test::fill_uniform(n->src[1], rng);
        tarn_test::cpu_compute(ctx.get(), n);
        const nabla_cuda_im2col_plan plan = nabla_cuda_plan_im2col(n);
        // K is 1, so a block has a single thread, and the positions past the grid limit can only
        // be reached by that thread's own loop.
        EXPECT_EQ(plan.block.x, 1u);
        const std::vector<float> got =
            run_im2col<float>(plan, (const float *) n->src[1]->data, (size_t) nabla_nelements(n));
        tarn_test::expect_close(n, got.data(), 0.0f);
    }
    const nabla_cuda_im2col_plan p1 = nabla_cuda_plan_im2col(n1);
    // CUDA allows at most 65,535 blocks along a grid axis. The 70,000 positions exceed that by
    // 4,465, and the comparison above shows that they are still written.
    EXPECT_EQ(p1.grid.x, 65535u);
    EXPECT_EQ(p1.grid.y, 1u);
    const nabla_cuda_im2col_plan p2 = nabla_cuda_plan_im2col(n2);
    EXPECT_EQ(p2.grid.x, 1u);
    EXPECT_EQ(p2.grid.y, 65535u);
    // Only the grid is capped. The parameters keep the full count of 2 * 35000, which tells the
    // loop in the thread where to stop.
    EXPECT_EQ(p2.p.N_OH, 70000);
}

TEST(CudaIm2col, OneDimensionalReadsOnlyWithoutRowPadding) {
    auto ctx = tarn_test::make_ctx(4);
    nabla_tensor * kernel = nabla_new_tensor_3d(ctx.get(), NABLA_TYPE_F32, 3, 2, 1);
    nabla_tensor * input = nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_F32, 8, 2);
    nabla_tensor * node = nabla_im2col(ctx.get(), kernel, input, 1, 0, 1, 0, 1, 0, false, NABLA_TYPE_F32);
    std::mt19937 rng(23);
    // Input values lie between 1 and 2, so a zero in the output can only stand for padding, never
    // for a value that was read.
    tarn_test::fill_uniform(input, rng, 1.0f, 2.0f);
    tarn_test::cpu_compute(ctx.get(), node);
    nabla_cuda_im2col_plan plan = nabla_cuda_plan_im2col(node);
    // The one-dimensional form is treated as an image of height 1 with a kernel of height 1, so
    // the same thread function serves both forms.
    EXPECT_EQ(plan.p.IH, 1);
    EXPECT_EQ(plan.p.KH, 1);
    const size_t n = (size_t) nabla_nelements(node);
    tarn_test::expect_close(node, run_im2col<float>(plan, (const float *) input->data, n).data(), 0.0f);
    node->op_params[3] = 1;   // a row padding: the row coordinate is -1 everywhere
    // The plan has to be built again, because the parameters were read from the node when the
    // first one was made.
    plan = nabla_cuda_plan_im2col(node);
    // Height is 1 and the row is 0 - 1 = -1, so every tap lies outside the image. The row test
    // therefore applies to the one-dimensional form too, and the nonzero input must not show
    // through.
    for (float v : run_im2col<float>(plan, (const float *) input->data, n)) {
        ASSERT_EQ(v, 0.0f);
    }
}

TEST(CudaIm2col, Checks) {
    // Both entries must make the same two type checks. Node a breaks only the input type and node
    // b only the output type; no parameters are set, so the checks have to fire before those
    // matter.
    for (bool three_d : {false, true}) {
        auto ctx = tarn_test::make_ctx(1, true);
        nabla_tensor * kernel = nabla_new_tensor_4d(ctx.get(), NABLA_TYPE_F32, 1, 1, 1, 1);
        nabla_op op = three_d ? NABLA_OP_IM2COL_3D : NABLA_OP_IM2COL;
        nabla_tensor * in16 = nabla_new_tensor_4d(ctx.get(), NABLA_TYPE_F16, 2, 2, 1, 1);
        nabla_tensor * a = node_of(ctx.get(), op, NABLA_TYPE_F32, {1, 2, 2, 1}, kernel, in16);
        nabla_tensor * in32 = nabla_new_tensor_4d(ctx.get(), NABLA_TYPE_F32, 2, 2, 1, 1);
        nabla_tensor * b = node_of(ctx.get(), op, NABLA_TYPE_BF16, {1, 2, 2, 1}, kernel, in32);
        if (three_d) {
            expect_fatal([&] { nabla_cuda_plan_im2col_3d(a); }, assert_text("src1->type == NABLA_TYPE_F32"));
            expect_fatal([&] { nabla_cuda_plan_im2col_3d(b); },
                         assert_text("dst->type == NABLA_TYPE_F16 || dst->type == NABLA_TYPE_F32"));
        } else {
            expect_fatal([&] { nabla_cuda_plan_im2col(a); }, assert_text("src1->type == NABLA_TYPE_F32"));
            expect_fatal([&] { nabla_cuda_plan_im2col(b); },
                         assert_text("dst->type == NABLA_TYPE_F16 || dst->type == NABLA_TYPE_F32"));
        }
    }
}

TEST(CudaIm2col3d, PermutedInputThroughStrides) {
    auto ctx = tarn_test::make_ctx(8);
    const int IW = 4, IH = 3, ID = 3, IC = 2, N = 2, KW = 2, KH = 2, KD = 2, OC = 3;
    const int s = 1, p = 1, d = 1;
    // With stride, padding and dilation 1 and a kernel extent of 2, each output extent is the
    // input extent plus 1: 5, 4 and 4.
    const int OW = IW + 2 * p - KW + 1, OH = IH + 2 * p - KH + 1, OD = ID + 2 * p - KD + 1;
    // the input stored channel-fastest: (IC * N, IW, IH, ID) permuted to (IW, IH, ID, IC * N)
    nabla_tensor * stored = nabla_new_tensor_4d(ctx.get(), NABLA_TYPE_F32, IC * N, IW, IH, ID);
    // The view has the logical shape the op expects, but its smallest stride is on the last axis.
    // A thread that assumed contiguous data would read the wrong elements, so the test passes only
    // if the strides are used.
    nabla_tensor * input = nabla_permute(ctx.get(), stored, 3, 0, 1, 2);
    ASSERT_EQ(input->ne[0], IW);
    ASSERT_EQ(input->ne[3], IC * N);
    nabla_tensor * kernel = nabla_new_tensor_4d(ctx.get(), NABLA_TYPE_F32, KW, KH, KD, IC * OC);
    const int K = IC * KD * KH * KW;
    nabla_tensor * node = node_of(ctx.get(), NABLA_OP_IM2COL_3D, NABLA_TYPE_F32, {K, OW, OH, OD * N}, kernel, input);
    // The order is three strides, three paddings, three dilations, then the channel count. IC has
    // to be given because the last input axis holds IC * N together and the shape alone cannot
    // separate them.
    set_params(node, {s, s, s, p, p, p, d, d, d, IC});
    std::mt19937 rng(29);
    tarn_test::fill_uniform(stored, rng);
    const nabla_cuda_im2col_3d_plan plan = nabla_cuda_plan_im2col_3d(node);
    EXPECT_EQ(plan.block.x, (unsigned) K);
    EXPECT_EQ(plan.grid.x, 1u);
    EXPECT_EQ(plan.grid.y, (unsigned) OW);
    // Batch, output depth and output height share the z axis: 2 * 4 * 4 = 32 blocks. With 5 along
    // y and 16 threads per block this covers all 2,560 elements.
    EXPECT_EQ(plan.grid.z, (unsigned) (N * OD * OH));
    std::vector<float> got(nabla_nelements(node), NAN);
    for (unsigned by = 0; by < plan.grid.y; ++by) {
        for (unsigned bz = 0; bz < plan.grid.z; ++bz) {
            for (int i = 0; i < K; ++i) {
                // The thread index i is the column within a patch, by is the output x, and bz
                // combines batch, depth and height.
                nabla_cuda_im2col_3d_thread<float>((const float *) input->data, got.data(), plan.p, i, by, bz);
            }
        }
    }
    // the element (x, y, z, q) of the logical input, read through the stored layout
    auto at = [&](int x, int y, int z, int q) {
        // The fastest index is q, followed by x, y and z, which matches the stored shape (IC * N,
        // IW, IH, ID). Reading the storage directly keeps the expected value independent of the
        // view's strides.
        return ((const float *) stored->data)[((z * IH + y) * IW + x) * (IC * N) + q];
    };
    for (int n = 0; n < N; ++n) {
        for (int od = 0; od < OD; ++od) {
            for (int oh = 0; oh < OH; ++oh) {
                for (int ow = 0; ow < OW; ++ow) {
                    for (int c = 0; c < IC; ++c) {
                        for (int kd = 0; kd < KD; ++kd) {
                            for (int kh = 0; kh < KH; ++kh) {
                                for (int kw = 0; kw < KW; ++kw) {
                                    // At ow = 0, tap kw = 0 gives x = -1, and at ow = 4, tap kw =
                                    // 1 gives x = 4. Both lie outside the width of 4, so padding
                                    // is met at both ends.
                                    const int x = ow * s - p + kw * d, y = oh * s - p + kh * d, z = od * s - p + kd * d;
                                    const bool in = x >= 0 && x < IW && y >= 0 && y < IH && z >= 0 && z < ID;
                                    const int64_t row = ((n * OD + od) * OH + oh) * OW + ow;
                                    const int col = ((c * KD + kd) * KH + kh) * KW + kw;
                                    // The expected value is gathered directly from the storage,
                                    // and the match must be exact because elements are copied or
                                    // set to zero. The channel index n * IC + c shows that the
                                    // channels of one batch lie next to each other.
                                    ASSERT_EQ(got[row * K + col], in ? at(x, y, z, n * IC + c) : 0.0f);
                                }
                            }
                        }
                    }
                }
            }
        }
    }
    EXPECT_NE(nabla_cuda_im2col_3d_kernel(false), nullptr);
    EXPECT_NE(nabla_cuda_im2col_3d_kernel(true), nullptr);
}

}   // namespace
