// The convolutions and unfolds on the emulator against the CPU backend. CONV_2D and CONV_3D run the
// entry's own sequence for the plan the backend makes: the padding pre-pass or the plain f16
// conversion, the f32 kernel's f16 copy, the implicit GEMM (tensor-core and scalar tiles, every
// kernel-size instance) and the split-K reduction, or the direct kernel; with padding, stride and
// dilation that leave partial tiles in positions and output channels, several batch items and
// channels, f32 and f16 kernels. The gather convolutions (depthwise in both layouts, transposed in
// one and two dimensions), the column fold and image-to-columns in one, two and three dimensions
// run their plans and launchers the same way. The pointwise strategy is one cuBLAS product per
// image, not a kernel of the backend, and does not run here.
#include "base/nabla-impl.h"
#include "core/cuda-arch.h"
#include "family-test.h"
#include "ops/conv/cuda-conv-dw-transpose.h"
#include "ops/conv/cuda-conv.h"
#include "ops/convert/cuda-convert.h"
#include "ops/conv/cuda-im2col.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using tarn_test::ctx_ptr;
using tarn_test::make_ctx;

// Values k / 8 for k in [-16, 16]: exact in f16 and bf16, and every product and sum of the shapes
// here exact in f32, so the GEMM's f16 copies lose nothing and any order of the sums gives the
// CPU's bits.
void fill_dyadic(nabla_tensor * t, std::mt19937 & rng) {
    std::uniform_int_distribution<int> u(-16, 16);
    for (int64_t i = 0; i < nabla_nelements(t); ++i) {
        tarn_test::store_at(t->type, t->data, i, (float) u(rng) / 8.0f);
    }
}

// A tensor's storage (a view's source), for filling.
nabla_tensor * storage_of(nabla_tensor * t) { return t->view_src != nullptr ? t->view_src : t; }

nabla_tensor * node_of(nabla_context * c, nabla_op op, nabla_type type, std::initializer_list<int64_t> ne,
                       nabla_tensor * s0, nabla_tensor * s1, std::initializer_list<int32_t> params) {
    const std::vector<int64_t> e(ne);
    nabla_tensor * t = nabla_new_tensor(c, type, (int) e.size(), e.data());
    t->op = op;
    t->src[0] = s0;
    t->src[1] = s1;
    const std::vector<int32_t> p(params);
    std::memcpy(t->op_params, p.data(), p.size() * sizeof(int32_t));
    return t;
}

int64_t out_extent(int64_t in, int64_t k, int st, int pd, int dl) { return (in + 2 * pd - dl * (k - 1) - 1) / st + 1; }

// ---------------------------------------------------------------------------------------------
// CONV_2D and CONV_3D
// ---------------------------------------------------------------------------------------------

// How a row runs the plan: as the entry does, with the scalar tile in place of the tensor-core one
// (compiled for two dimensions, though no device's plan picks it there: the 2-D GEMM needs tensor
// cores), or with an f16 kernel on the direct kernel's geometry (which a plan picks only past the
// GEMM's 32-bit limits: here the plan of the same node with an f32 kernel).
enum class conv_run {
    as_planned,
    scalar_tile,
    direct_f16,
};

struct conv_case {
    const char * name;
    bool three_d;
    int64_t in[3];   // IW, IH, ID
    int64_t k[3];    // KW, KH, KD
    int64_t IC, OC, B;
    int st[3], pd[3], dl[3];
    nabla_type ktype;
    int cc;   // the device the planner is told of
    conv_run run;
    const char * plan;   // what the plan must be (plan_name)
};

nabla_tensor * conv_node(nabla_context * c, const conv_case & r, nabla_type ktype) {
    if (!r.three_d) {
        nabla_tensor * kernel = nabla_new_tensor_4d(c, ktype, r.k[0], r.k[1], r.IC, r.OC);
        nabla_tensor * input = nabla_new_tensor_4d(c, NABLA_TYPE_F32, r.in[0], r.in[1], r.IC, r.B);
        return nabla_conv_2d_direct(c, kernel, input, r.st[0], r.st[1], r.pd[0], r.pd[1], r.dl[0], r.dl[1]);
    }
    nabla_tensor * kernel = nabla_new_tensor_4d(c, ktype, r.k[0], r.k[1], r.k[2], r.IC * r.OC);
    nabla_tensor * input = nabla_new_tensor_4d(c, NABLA_TYPE_F32, r.in[0], r.in[1], r.in[2], r.IC * r.B);
    int64_t o[3];
    for (int d = 0; d < 3; ++d) {
        o[d] = out_extent(r.in[d], r.k[d], r.st[d], r.pd[d], r.dl[d]);
    }
    return node_of(c, NABLA_OP_CONV_3D, NABLA_TYPE_F32, {o[0], o[1], o[2], r.OC * r.B}, kernel, input,
                   {r.st[0], r.st[1], r.st[2], r.pd[0], r.pd[1], r.pd[2], r.dl[0], r.dl[1], r.dl[2], (int32_t) r.IC,
                    (int32_t) r.B, (int32_t) r.OC});
}

nabla_cuda_conv_plan conv_plan(const nabla_tensor * node, bool three_d, int cc) {
    nabla_cuda_device_entry dev = nabla_emu_device();
    dev.cc = cc;
    return three_d ? nabla_cuda_plan_conv3d(node, dev, nabla_cuda_compiled_archs())
                   : nabla_cuda_plan_conv2d(node, dev, nabla_cuda_compiled_archs());
}

const char * instance_name(nabla_cuda_conv_instance i) {
    switch (i) {
        case NABLA_CUDA_CONV_K3X3: return "3x3";
        case NABLA_CUDA_CONV_K1X1: return "1x1";
        case NABLA_CUDA_CONV_K3X3X3: return "3x3x3";
        case NABLA_CUDA_CONV_K1X1X3: return "1x1x3";
        case NABLA_CUDA_CONV_K1X1X1: return "1x1x1";
        default: return "any";
    }
}

// "direct", or "<tc|scalar> <instance> S<slices> <padded|converted>" for the implicit GEMM.
std::string plan_name(const nabla_cuda_conv_plan & p) {
    switch (p.strategy) {
        case NABLA_CUDA_CONV_DIRECT: return "direct";
        case NABLA_CUDA_CONV_POINTWISE: return "pointwise";
        default:
            return std::string(p.tensor_cores ? "tc " : "scalar ") + instance_name(p.instance) + " S" +
                   std::to_string(p.S) + (p.pad ? " padded" : " converted");
    }
}

template <typename T>
void conv_direct(const nabla_cuda_conv_plan & r, const float * x, const void * kernel, float * y) {
    if (r.three_d) {
        conv3d_direct_cuda(x, (const T *) kernel, y, r.p3, r.grid, nullptr);
    } else {
        conv2d_direct_cuda(x, (const T *) kernel, y, r.p2, r.grid, nullptr);
    }
}

template <bool tc> void conv_gemm(const nabla_cuda_conv_plan & r, const half * x, const half * w, float * out) {
    if (r.three_d) {
        conv3d_implicit_gemm_launch<tc>(x, w, out, r.p3, r.S, r.grid, r.block, nullptr);
    } else {
        conv2d_implicit_gemm_launch<tc>(x, w, out, r.p2, r.S, r.grid, r.block, nullptr);
    }
}

// The launches nabla_cuda_op_conv2d and nabla_cuda_op_conv3d make for plan r, the pool's scratch
// as host buffers.
void conv_launch(const nabla_tensor * node, const nabla_cuda_conv_plan & r, bool tensor_cores) {
    const nabla_tensor * kernel = node->src[0];
    const float * x = (const float *) node->src[1]->data;
    float * y = (float *) node->data;
    if (r.strategy == NABLA_CUDA_CONV_DIRECT) {
        if (kernel->type == NABLA_TYPE_F16) {
            conv_direct<half>(r, x, kernel->data, y);
        } else {
            conv_direct<float>(r, x, kernel->data, y);
        }
        return;
    }
    ASSERT_EQ(r.strategy, NABLA_CUDA_CONV_GEMM);
    const nabla_cuda_to_fp16_fn to_fp16 = nabla_cuda_get_to_fp16(NABLA_TYPE_F32);
    std::vector<half> x_half(r.x_half_elems);
    if (r.pad) {
        if (r.three_d) {
            conv3d_pad_f16_cuda(x, x_half.data(), r.in3, r.pad_grid, nullptr);
        } else {
            conv2d_pad_f16_cuda(x, x_half.data(), r.in2, r.pad_grid, nullptr);
        }
    } else {
        to_fp16(x, x_half.data(), (int64_t) r.x_half_elems, nullptr);
    }
    std::vector<half> kernel_copy;
    const half * w = (const half *) kernel->data;
    if (r.convert_kernel) {
        kernel_copy.resize(r.kernel_half_elems);
        to_fp16(kernel->data, kernel_copy.data(), (int64_t) r.kernel_half_elems, nullptr);
        w = kernel_copy.data();
    }
    std::vector<float> partial(r.partial_elems);
    float * out = r.S > 1 ? partial.data() : y;
    if (tensor_cores) {
        conv_gemm<true>(r, x_half.data(), w, out);
    } else {
        conv_gemm<false>(r, x_half.data(), w, out);
    }
    if (r.S > 1) {
        const int64_t total = r.three_d ? r.p3.TOTAL : r.p2.TOTAL;
        const int64_t oc = r.three_d ? r.p3.OC : r.p2.OC;
        conv_reduce_split_k_cuda(r.three_d, out, y, (int) total, (int) (r.P * oc), r.S, r.reduce_grid, nullptr);
    }
}

// One row: its node on dyadic inputs, the plan checked against the row's, the entry's launches on
// the emulator (under one of the schedules in turn, and the warps one: the product's blocks load
// each K tile into the same shared tiles) against the CPU bit for bit.
void run_conv_cases(const std::vector<conv_case> & cases) {
    int n = 0;
    for (const conv_case & r : cases) {
        SCOPED_TRACE(r.name);
        ctx_ptr ctx = make_ctx(16);
        nabla_context * c = ctx.get();
        std::mt19937 rng(97 + n);
        nabla_tensor * node = conv_node(c, r, r.ktype);
        fill_dyadic(node->src[0], rng);
        fill_dyadic(node->src[1], rng);
        const nabla_cuda_conv_plan p =
            conv_plan(r.run == conv_run::direct_f16 ? conv_node(c, r, NABLA_TYPE_F32) : node, r.three_d, r.cc);
        EXPECT_EQ(plan_name(p), r.plan);
        const bool tc = p.tensor_cores && r.run != conv_run::scalar_tile;
        emu_test::expect_emulated_equals_cpu(
            c, node, [&] { conv_launch(node, p, tc); }, 0.0f, emu_test::with_warps((size_t) n++));
    }
}

constexpr auto F16 = NABLA_TYPE_F16, F32 = NABLA_TYPE_F32;
constexpr auto PLANNED = conv_run::as_planned, SCALAR = conv_run::scalar_tile, DIRECT_F16 = conv_run::direct_f16;
constexpr bool D2 = false, D3 = true;

// 3x3: 6 x 5 positions in one tile, 70 output channels over two, 72 taps in two K tiles over two
// slices. 2x3: 66 taps (kernel rows not 16-byte aligned), the f32 kernel's f16 copy, 11 x 5
// positions. 1x1 stride 2: the input converted, not padded. 4x4 over 4 channels: 64 taps, the
// fewest the GEMM takes for few positions, one slice written without the reduction, and over three
// images (the other rows' grids all have an even depth, images times slices). 3x3 over 64 channels:
// 576 taps in nine K tiles over four slices, so that a block takes two or three K tiles through the
// same shared tiles.
TEST(CudaEmuConv, TwoDimensions) {
    // clang-format off
    run_conv_cases({
        // name                                  dims  IW IH ID   KW KH KD  IC  OC  B  stride     padding    dilation   kernel cc  run     plan
        {"2-D 3x3, stride 2, padding 1",         D2, {11, 9, 1}, {3, 3, 1},  8, 70, 1, {2, 2, 1}, {1, 1, 0}, {1, 1, 1}, F16, 890, PLANNED, "tc 3x3 S2 padded"},
        {"2-D 3x3 on the scalar tile",           D2, {11, 9, 1}, {3, 3, 1},  8, 70, 1, {2, 2, 1}, {1, 1, 0}, {1, 1, 1}, F16, 890, SCALAR,  "tc 3x3 S2 padded"},
        {"2-D 2x3 f32, dilation 2",              D2, { 9, 7, 1}, {2, 3, 1}, 11,  5, 2, {1, 1, 1}, {2, 1, 0}, {2, 2, 1}, F32, 890, PLANNED, "tc any S2 padded"},
        {"2-D 2x3 on the scalar tile",           D2, { 9, 7, 1}, {2, 3, 1}, 11,  5, 2, {1, 1, 1}, {2, 1, 0}, {2, 2, 1}, F32, 890, SCALAR,  "tc any S2 padded"},
        {"2-D 1x1 stride 2",                     D2, { 7, 6, 1}, {1, 1, 1}, 72,  3, 1, {2, 2, 1}, {0, 0, 0}, {1, 1, 1}, F16, 890, PLANNED, "tc 1x1 S2 converted"},
        {"2-D 1x1 on the scalar tile",           D2, { 7, 6, 1}, {1, 1, 1}, 72,  3, 1, {2, 2, 1}, {0, 0, 0}, {1, 1, 1}, F16, 890, SCALAR,  "tc 1x1 S2 converted"},
        {"2-D 4x4 over 4 channels: one slice",   D2, { 7, 6, 1}, {4, 4, 1},  4,  6, 2, {1, 1, 1}, {1, 0, 0}, {1, 1, 1}, F16, 890, PLANNED, "tc any S1 padded"},
        {"2-D 4x4, three images: an odd depth",  D2, { 7, 6, 1}, {4, 4, 1},  4,  6, 3, {1, 1, 1}, {1, 0, 0}, {1, 1, 1}, F16, 890, PLANNED, "tc any S1 padded"},
        {"2-D 3x3 over 64 channels, K slices",   D2, { 9, 7, 1}, {3, 3, 1}, 64, 70, 2, {1, 1, 1}, {0, 0, 0}, {1, 1, 1}, F16, 890, PLANNED, "tc 3x3 S4 converted"},
        {"2-D 3x3 K slices on the scalar tile",  D2, { 9, 7, 1}, {3, 3, 1}, 64, 70, 2, {1, 1, 1}, {0, 0, 0}, {1, 1, 1}, F16, 890, SCALAR,  "tc 3x3 S4 converted"},
        {"2-D small f32, dilation 2",            D2, { 8, 7, 1}, {3, 3, 1},  3,  5, 2, {2, 2, 1}, {1, 1, 0}, {2, 2, 1}, F32, 890, PLANNED, "direct"},
        {"2-D small f16, padding past the taps", D2, { 6, 5, 1}, {2, 3, 1},  4,  3, 2, {1, 2, 1}, {2, 2, 0}, {1, 1, 1}, F16, 890, PLANNED, "direct"},
    });
    // clang-format on
}

// 4 x 4 x 3 positions of 81 taps; 66 output channels over two tiles; below 7.5 the scalar tile (at
// 6.1 also for the 1x1x1 kernel the product would take).
TEST(CudaEmuConv, ThreeDimensions) {
    // clang-format off
    run_conv_cases({
        // name                                  dims  IW IH ID   KW KH KD  IC  OC  B  stride     padding    dilation   kernel cc  run     plan
        {"3-D 3x3x3, padding 1",                 D3, { 4, 4, 3}, {3, 3, 3},  3,  5, 2, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, F16, 890, PLANNED, "tc 3x3x3 S2 padded"},
        {"3-D 3x3x3 below 7.5",                  D3, { 4, 4, 3}, {3, 3, 3},  3,  5, 2, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, F16, 700, PLANNED, "scalar 3x3x3 S2 padded"},
        {"3-D 1x1x3, depth dilation 2",          D3, { 5, 4, 7}, {1, 1, 3}, 24, 66, 1, {2, 1, 2}, {0, 0, 2}, {1, 1, 2}, F16, 890, PLANNED, "tc 1x1x3 S2 padded"},
        {"3-D 1x1x1 stride 2",                   D3, { 5, 6, 3}, {1, 1, 1}, 70,  4, 2, {2, 2, 2}, {0, 0, 0}, {1, 1, 1}, F16, 890, PLANNED, "tc 1x1x1 S2 converted"},
        {"3-D 1x1x1 at 6.1",                     D3, { 5, 6, 3}, {1, 1, 1}, 70,  4, 1, {1, 1, 1}, {0, 0, 0}, {1, 1, 1}, F16, 610, PLANNED, "scalar 1x1x1 S2 converted"},
        {"3-D 3x1x2, dilation (2, 1, 1)",        D3, { 7, 4, 3}, {3, 1, 2}, 12,  9, 1, {1, 1, 1}, {1, 0, 1}, {2, 1, 1}, F16, 890, PLANNED, "tc any S2 padded"},
        {"3-D 3x1x2 below 7.5",                  D3, { 7, 4, 3}, {3, 1, 2}, 12,  9, 2, {1, 1, 1}, {1, 0, 1}, {2, 1, 1}, F16, 700, PLANNED, "scalar any S2 padded"},
        {"3-D f32, strides (2, 1, 2)",           D3, { 6, 5, 5}, {2, 2, 3},  3,  4, 2, {2, 1, 2}, {1, 1, 2}, {2, 1, 1}, F32, 890, PLANNED, "direct"},
        {"3-D f16 on the direct kernel",         D3, { 6, 5, 5}, {2, 2, 3},  3,  4, 2, {2, 1, 2}, {1, 1, 2}, {2, 1, 1}, F16, 890, DIRECT_F16, "direct"},
    });
    // clang-format on
}

// ---------------------------------------------------------------------------------------------
// the gather convolutions, the column fold and the unfolds
// ---------------------------------------------------------------------------------------------

// The plan's variant of a node, as the entry takes it, and the entry's launch.
std::string gather_variant(const nabla_tensor * node) {
    switch (node->op) {
        case NABLA_OP_CONV_2D_DW: {
            const nabla_cuda_conv2d_dw_plan p = nabla_cuda_plan_conv_2d_dw(node);
            return std::string(p.layout == NABLA_CUDA_CONV_WHCN ? "whcn" : "cwhn") + (p.half_kernel ? " f16" : " f32");
        }
        case NABLA_OP_CONV_TRANSPOSE_2D: return nabla_cuda_plan_conv_transpose_2d(node).half_kernel ? "f16" : "f32";
        case NABLA_OP_CONV_TRANSPOSE_1D: return "f32";
        case NABLA_OP_COL2IM_1D: return nabla_type_name(nabla_cuda_plan_col2im_1d(node).type);
        case NABLA_OP_IM2COL: return nabla_cuda_plan_im2col(node).half_dst ? "f16" : "f32";
        case NABLA_OP_IM2COL_3D: return nabla_cuda_plan_im2col_3d(node).half_dst ? "f16" : "f32";
        default: return "none";
    }
}

void gather_launch(const nabla_tensor * node) {
    const void * s0 = node->src[0]->data;
    const void * s1 = node->src[1] != nullptr ? node->src[1]->data : nullptr;
    switch (node->op) {
        case NABLA_OP_CONV_2D_DW:
            conv2d_dw_cuda((const float *) s1, s0, (float *) node->data, nabla_cuda_plan_conv_2d_dw(node), nullptr);
            return;
        case NABLA_OP_CONV_TRANSPOSE_2D:
            conv_transpose_2d_cuda((const float *) s1, s0, (float *) node->data,
                                   nabla_cuda_plan_conv_transpose_2d(node), nullptr);
            return;
        case NABLA_OP_CONV_TRANSPOSE_1D:
            conv_transpose_1d_cuda((const float *) s0, (const float *) s1, (float *) node->data,
                                   nabla_cuda_plan_conv_transpose_1d(node), nullptr);
            return;
        case NABLA_OP_COL2IM_1D: col2im_1d_cuda(s0, node->data, nabla_cuda_plan_col2im_1d(node), nullptr); return;
        case NABLA_OP_IM2COL:
            im2col_cuda((const float *) s1, node->data, nabla_cuda_plan_im2col(node), nullptr);
            return;
        case NABLA_OP_IM2COL_3D:
            im2col_3d_cuda((const float *) s1, node->data, nabla_cuda_plan_im2col_3d(node), nullptr);
            return;
        default: FAIL() << "no launch for this node";
    }
}

// A depthwise node: kernel (KW, KH, 1, C) and input (IW, IH, C, B), or both channel-fastest.
nabla_tensor * dw_node(nabla_context * c, bool cwhn, nabla_type ktype, int IW, int IH, int C, int B, int st, int pd,
                       int dl) {
    nabla_tensor * kernel = cwhn ? nabla_permute(c, nabla_new_tensor_4d(c, ktype, C, 1, 3, 2), 3, 2, 0, 1)
                                 : nabla_new_tensor_4d(c, ktype, 2, 3, 1, C);
    nabla_tensor * input = cwhn ? nabla_permute(c, nabla_new_tensor_4d(c, NABLA_TYPE_F32, C, IW, IH, B), 2, 0, 1, 3)
                                : nabla_new_tensor_4d(c, NABLA_TYPE_F32, IW, IH, C, B);
    return nabla_conv_2d_dw_direct(c, kernel, input, st, st, pd, pd, dl, dl);
}

nabla_tensor * transpose_2d_node(nabla_context * c, nabla_type ktype, int IW, int IH, int KW, int KH, int Cin, int Cout,
                                 int B, int st) {
    nabla_tensor * kernel = nabla_new_tensor_4d(c, ktype, KW, KH, Cout, Cin);
    nabla_tensor * input = nabla_new_tensor_4d(c, NABLA_TYPE_F32, IW, IH, Cin, B);
    return node_of(c, NABLA_OP_CONV_TRANSPOSE_2D, NABLA_TYPE_F32,
                   {(int64_t) (IW - 1) * st + KW, (int64_t) (IH - 1) * st + KH, Cout, B}, kernel, input, {st});
}

nabla_tensor * im2col_3d_node(nabla_context * c, nabla_type dt, const int in[3], const int k[3], int IC, int OC, int N,
                              int st, int pd, int dl) {
    nabla_tensor * kernel = nabla_new_tensor_4d(c, NABLA_TYPE_F16, k[0], k[1], k[2], IC * OC);
    nabla_tensor * input = nabla_new_tensor_4d(c, NABLA_TYPE_F32, in[0], in[1], in[2], IC * N);
    int64_t o[3];
    for (int d = 0; d < 3; ++d) {
        o[d] = out_extent(in[d], k[d], st, pd, dl);
    }
    return node_of(c, NABLA_OP_IM2COL_3D, dt, {(int64_t) IC * k[0] * k[1] * k[2], o[0], o[1], o[2] * N}, kernel, input,
                   {st, st, st, pd, pd, pd, dl, dl, dl, IC});
}

struct gather_case {
    const char * name;
    std::function<nabla_tensor *(nabla_context *)> node;
    const char * variant;   // what the plan must pick
};

TEST(CudaEmuConv, GatherAndUnfoldTable) {
    const int in3[3] = {5, 4, 3}, k3[3] = {2, 3, 2};
    const gather_case cases[] = {
        // depthwise: 7 x 6 outputs of 5 channels and 2 images in two blocks of 256
        {"depthwise f32, stride 1, padding 1",
         [](nabla_context * c) { return dw_node(c, false, F32, 7, 6, 5, 2, 1, 1, 1); }, "whcn f32"},
        {"depthwise f16, stride 2, padding 2, dilation 2",
         [](nabla_context * c) { return dw_node(c, false, F16, 9, 8, 5, 2, 2, 2, 2); }, "whcn f16"},
        {"depthwise channel-fastest f32, stride 2",
         [](nabla_context * c) { return dw_node(c, true, F32, 9, 7, 6, 2, 2, 1, 1); }, "cwhn f32"},
        {"depthwise channel-fastest f16, dilation 2",
         [](nabla_context * c) { return dw_node(c, true, F16, 8, 7, 5, 2, 1, 2, 2); }, "cwhn f16"},
        {"transposed 2-D f32, stride 2",
         [](nabla_context * c) { return transpose_2d_node(c, F32, 5, 4, 3, 2, 3, 4, 2, 2); }, "f32"},
        {"transposed 2-D f16, stride 3 (gaps between the taps)",
         [](nabla_context * c) { return transpose_2d_node(c, F16, 4, 3, 2, 3, 2, 3, 2, 3); }, "f16"},
        {"transposed 1-D, stride 1",
         [](nabla_context * c) {
             return nabla_conv_transpose_1d(c, nabla_new_tensor_3d(c, F32, 5, 4, 3), nabla_new_tensor_2d(c, F32, 30, 3),
                                            1, 0, 1);
         },
         "f32"},
        {"transposed 1-D, stride 3",
         [](nabla_context * c) {
             return nabla_conv_transpose_1d(c, nabla_new_tensor_3d(c, F32, 4, 5, 2), nabla_new_tensor_2d(c, F32, 23, 2),
                                            3, 0, 1);
         },
         "f32"},
        {"column fold f32, stride 2, padding 1",
         [](nabla_context * c) { return nabla_col2im_1d(c, nabla_new_tensor_2d(c, F32, 4 * 6, 50), 2, 6, 1); }, "f32"},
        {"column fold f16, stride 3 below the frame",
         [](nabla_context * c) { return nabla_col2im_1d(c, nabla_new_tensor_2d(c, F16, 5 * 4, 40), 3, 4, 0); }, "f16"},
        {"column fold bf16, frames apart (stride = frame)",
         [](nabla_context * c) {
             return nabla_col2im_1d(c, nabla_new_tensor_2d(c, NABLA_TYPE_BF16, 4 * 5, 30), 4, 5, 2);
         },
         "bf16"},
        {"im2col 2-D f32, stride 2, padding 1, dilation 2",
         [](nabla_context * c) {
             return nabla_im2col(c, nabla_new_tensor_4d(c, F16, 3, 2, 3, 4), nabla_new_tensor_4d(c, F32, 9, 7, 3, 2), 2,
                                 1, 1, 2, 2, 1, true, F32);
         },
         "f32"},
        {"im2col 2-D f16, 300 columns: two passes of 256 threads",
         [](nabla_context * c) {
             return nabla_im2col(c, nabla_new_tensor_4d(c, F16, 5, 4, 15, 2), nabla_new_tensor_4d(c, F32, 7, 6, 15, 2),
                                 1, 2, 2, 1, 1, 1, true, F16);
         },
         "f16"},
        {"im2col 1-D f32, stride 3, padding 2",
         [](nabla_context * c) {
             return nabla_im2col(c, nabla_new_tensor_3d(c, F16, 4, 3, 2), nabla_new_tensor_3d(c, F32, 20, 3, 2), 3, 0,
                                 2, 0, 1, 0, false, F32);
         },
         "f32"},
        {"im2col 1-D f16, dilation 3",
         [](nabla_context * c) {
             return nabla_im2col(c, nabla_new_tensor_3d(c, F16, 3, 4, 2), nabla_new_tensor_3d(c, F32, 17, 4, 3), 1, 0,
                                 1, 0, 3, 0, false, F16);
         },
         "f16"},
        {"im2col 3-D f32, padding 1",
         [&](nabla_context * c) { return im2col_3d_node(c, F32, in3, k3, 3, 2, 2, 1, 1, 1); }, "f32"},
        {"im2col 3-D f16, stride 2, padding 2, 300 columns",
         [&](nabla_context * c) {
             const int k[3] = {5, 3, 2};
             return im2col_3d_node(c, F16, in3, k, 10, 1, 2, 2, 2, 1);
         },
         "f16"},
    };
    int n = 0;
    for (const gather_case & r : cases) {
        SCOPED_TRACE(r.name);
        ctx_ptr ctx = make_ctx(16);
        nabla_context * c = ctx.get();
        std::mt19937 rng(31 + n);
        nabla_tensor * node = r.node(c);
        for (nabla_tensor * s : {node->src[0], node->src[1]}) {
            if (s != nullptr) {
                fill_dyadic(storage_of(s), rng);
            }
        }
        EXPECT_EQ(gather_variant(node), r.variant);
        emu_test::expect_emulated_equals_cpu(c, node, [&] { gather_launch(node); }, 0.0f,
                                             {emu_test::all_schedules()[n++ % 3]});
    }
}

}   // namespace
