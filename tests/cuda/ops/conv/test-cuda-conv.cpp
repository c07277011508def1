// CONV_2D and CONV_3D without a GPU: the strategy (pointwise cuBLAS products, implicit GEMM,
// direct), the cuBLAS product's sizes, the split count and grid, the size limits that force the
// direct kernel, the kernel-size instance and the A-tile load mode; the index maps (padding
// pre-pass, k to (ic, ky, kx) through the fast-division triples, the direct kernel's tap ranges,
// the implicit GEMM's gather) against brute-force loops and the CPU backend; the direct kernels'
// outputs on the host against the CPU backend and a double-precision model; the fatal checks;
// every instance a plan can name is built.
#include "cuda-test-support.h"
#include "ops/conv/cuda-conv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

using tarn_test::assert_text;
using tarn_test::expect_fatal;

// The cc values are listed in ascending order and `k_archs` holds a pointer to them with a
// hand-written count, so a value added here also needs the 7 on the next line raised.
const int k_all[] = {750, 800, 860, 890, 900, 1000, 1200};
const nabla_cuda_arch_list k_archs = {k_all, 7};

// Value initialisation zeroes the fields that are not set here. `nsm` defaults to 80; `SplitK`
// passes it explicitly because the split count it checks depends on it.
nabla_cuda_device_entry device(int cc, int nsm = 80) {
    nabla_cuda_device_entry d{};
    d.cc = cc;
    d.nsm = nsm;
    d.warp_size = 32;
    return d;
}

// The rows initialise this by position, so the field order matters: {18, 18, 3, 1, 3, 3, 8, 1, 0,
// 1} is an 18x18 input with 3 channels and batch 1, a 3x3 kernel with 8 output channels, stride 1,
// padding 0 and dilation 1. Stride, padding and dilation are shared by both axes.
struct conv2d_shape {
    int64_t IW, IH, IC, B, KW, KH, OC;
    int st, pd, dl;
};

// Builds the node with the kernel as `src[0]` and the input as `src[1]`, the order in which the
// later tests fill, corrupt and read them. The output extents come from `nabla_conv_2d_direct`, so
// the tests take OW and OH from `node->ne`.
nabla_tensor * conv2d_node(nabla_context * c, const conv2d_shape & s, nabla_type ktype = NABLA_TYPE_F16) {
    nabla_tensor * kernel = nabla_new_tensor_4d(c, ktype, s.KW, s.KH, s.IC, s.OC);
    nabla_tensor * input = nabla_new_tensor_4d(c, NABLA_TYPE_F32, s.IW, s.IH, s.IC, s.B);
    return nabla_conv_2d_direct(c, kernel, input, s.st, s.st, s.pd, s.pd, s.dl, s.dl);
}

struct conv2d_row {
    const char * name;
    conv2d_shape shape;
    int cc;
    nabla_cuda_conv_strategy strategy;
};

TEST(CudaConv2d, StrategyTable) {
    // The rows sit on both sides of each limit. 1x1 with padding 1 on 16x16 gives P = 18 * 18 =
    // 324 and K = 8, both small, so it is direct; raising either K to 64 or P to 1156 moves it to
    // the implicit GEMM. A batch of 65536 or 4194241 output channels needs 65536 blocks along one
    // grid axis, one above CUDA's 65535 for y and z: (4194240 + 63) / 64 = 65535 still fits. The
    // unpadded 46340 x 46340 input has 2,147,395,600 elements; padding by 1 raises it to
    // 2,147,580,964.
    const conv2d_row rows[] = {
        {"1x1, stride 1, no padding", {16, 16, 8, 2, 1, 1, 4, 1, 0, 1}, 890, NABLA_CUDA_CONV_POINTWISE},
        {"1x1 with dilation 3 is still pointwise", {16, 16, 8, 2, 1, 1, 4, 1, 0, 3}, 600, NABLA_CUDA_CONV_POINTWISE},
        {"1x1 at cc 610: small, direct", {16, 16, 8, 2, 1, 1, 4, 1, 0, 1}, 610, NABLA_CUDA_CONV_DIRECT},
        {"1x1 padding 1, K < 64 and P < 512: direct", {16, 16, 8, 2, 1, 1, 4, 1, 1, 1}, 890, NABLA_CUDA_CONV_DIRECT},
        {"1x1 padding 1, K 64: implicit", {16, 16, 64, 2, 1, 1, 4, 1, 1, 1}, 890, NABLA_CUDA_CONV_GEMM},
        {"1x1 padding 1, P 1156: implicit", {32, 32, 8, 1, 1, 1, 4, 1, 1, 1}, 750, NABLA_CUDA_CONV_GEMM},
        {"3x3 over 3 channels, 16x16 out: direct", {18, 18, 3, 1, 3, 3, 8, 1, 0, 1}, 890, NABLA_CUDA_CONV_DIRECT},
        {"3x3 over 3 channels, 32x32 out: implicit", {34, 34, 3, 1, 3, 3, 8, 1, 0, 1}, 750, NABLA_CUDA_CONV_GEMM},
        {"the same below 750: direct", {34, 34, 3, 1, 3, 3, 8, 1, 0, 1}, 700, NABLA_CUDA_CONV_DIRECT},
        {"large 3x3 below 750: direct", {66, 66, 64, 1, 3, 3, 64, 1, 0, 1}, 700, NABLA_CUDA_CONV_DIRECT},
        {"B 65535: implicit", {3, 3, 64, 65535, 3, 3, 1, 1, 0, 1}, 890, NABLA_CUDA_CONV_GEMM},
        {"B 65536: direct", {3, 3, 64, 65536, 3, 3, 1, 1, 0, 1}, 890, NABLA_CUDA_CONV_DIRECT},
        {"OC 4194240: implicit", {3, 3, 8, 1, 3, 3, 4194240, 1, 0, 1}, 890, NABLA_CUDA_CONV_GEMM},
        {"OC 4194241: direct", {3, 3, 8, 1, 3, 3, 4194241, 1, 0, 1}, 890, NABLA_CUDA_CONV_DIRECT},
        {"input of 2^31 - 257 - 91791, unpadded: implicit",
         {46340, 46340, 1, 1, 3, 3, 1, 1, 0, 1},
         890,
         NABLA_CUDA_CONV_GEMM},
        {"padded input above 2^31 - 257: direct", {46340, 46340, 1, 1, 3, 3, 1, 1, 1, 1}, 890, NABLA_CUDA_CONV_DIRECT},
    };
    for (const conv2d_row & r : rows) {
        SCOPED_TRACE(r.name);
        // The 46340 x 46340 rows would need more than 8 GB of f32 input, so these nodes are made
        // in a context with the second argument true, unlike the tests below that fill tensors and
        // compute on them.
        auto ctx = tarn_test::make_ctx(1, true);
        nabla_tensor * node = conv2d_node(ctx.get(), r.shape);
        const nabla_cuda_conv_plan p = nabla_cuda_plan_conv2d(node, device(r.cc), k_archs);
        EXPECT_EQ(p.strategy, r.strategy);
        const conv2d_shape & s = r.shape;
        const int64_t OW = node->ne[0], OH = node->ne[1];
        // P counts output positions per image and K counts taps per output value, over all input
        // channels. The strategy limits are stated in these two numbers, so they are checked
        // whichever path is chosen.
        EXPECT_EQ(p.P, OW * OH);
        EXPECT_EQ(p.K, s.IC * s.KW * s.KH);
        const int64_t Wp = s.IW + 2 * s.pd, Hp = s.IH + 2 * s.pd;
        if (r.strategy == NABLA_CUDA_CONV_DIRECT) {
            // One thread computes one output element, in blocks of 256, and the block count rounds
            // up: 18 * 18 * 4 * 2 = 2592 outputs need 11 blocks, the last one partly used.
            EXPECT_EQ(p.grid.x, (unsigned) ((nabla_nelements(node) + 255) / 256));
            EXPECT_EQ(p.block.x, 256u);
            // The direct kernel reads the original input and works out the padding itself. It
            // therefore needs no half copy, and `p2` keeps the unpadded extents and the real
            // padding. The `continue` skips the checks below, which hold only for the two paths
            // that use a padded copy.
            EXPECT_EQ(p.x_half_elems, 0u);
            EXPECT_EQ(p.p2.IW, s.IW);
            EXPECT_EQ(p.p2.PD_X, s.pd);
            continue;
        }
        // The pointwise and implicit GEMM paths first write a copy of the input with the padding
        // already in it. The copy exists even with padding 0, and only `pad` tells the two cases
        // apart. After it, `p2` describes the padded image with padding 0, while `in2` keeps the
        // original padding that the pre-pass needs. Applying the padding in both geometries would
        // shift the reads twice.
        EXPECT_EQ(p.x_half_elems, (size_t) (Wp * Hp * s.IC * s.B));
        EXPECT_EQ(p.pad, s.pd != 0);
        EXPECT_EQ(p.p2.IW, Wp);
        EXPECT_EQ(p.p2.IH, Hp);
        EXPECT_EQ(p.p2.PD_X, 0);
        EXPECT_EQ(p.p2.PD_Y, 0);
        EXPECT_EQ(p.in2.PD_X, s.pd);
        if (r.strategy == NABLA_CUDA_CONV_POINTWISE) {
            // The product is column-major: A is the input as P x IC, B the kernel as IC x OC and C
            // the output as P x OC, which is why lda and ldc are P and ldb is IC. The steps move
            // to the next batch item in elements. In the first row P = 256, so m, n, k are 256, 4,
            // 8, `a_step` is 2048, `c_step` is 1024 and `count` is 2.
            const int P = (int) (OW * OH);
            EXPECT_EQ(p.gemm.m, P);
            EXPECT_EQ(p.gemm.n, (int) s.OC);
            EXPECT_EQ(p.gemm.k, (int) s.IC);
            EXPECT_EQ(p.gemm.lda, P);
            EXPECT_EQ(p.gemm.ldb, (int) s.IC);
            EXPECT_EQ(p.gemm.ldc, P);
            EXPECT_EQ(p.gemm.a_step, s.IC * P);
            EXPECT_EQ(p.gemm.c_step, s.OC * P);
            EXPECT_EQ(p.gemm.count, s.B);
        } else {
            // The rows that expect this path all use cc 750 or above, so tensor cores are expected
            // without a column for it in the table.
            EXPECT_TRUE(p.tensor_cores);
            EXPECT_EQ(p.block.x, 32u);
            EXPECT_EQ(p.block.y, 4u);
            // A block computes one tile of 64 positions by 64 output channels, and z runs over the
            // batch items times the K slices. The row with 32x32 outputs and 8 channels has 1024
            // positions, so x is 16 and y is 1.
            EXPECT_EQ(p.grid.x, (unsigned) ((OW * OH + 63) / 64));
            EXPECT_EQ(p.grid.y, (unsigned) ((s.OC + 63) / 64));
            EXPECT_EQ(p.grid.z, (unsigned) (s.B * p.S));
        }
    }
}

TEST(CudaConv2d, SplitK) {
    auto ctx = tarn_test::make_ctx(1, true);
    // nsm 80, B 1, OC 64, P 4096, K 576: 64 tiles, ⌈640 / 64⌉ = 10, ⌈576 / 64⌉ = 9
    nabla_tensor * node = conv2d_node(ctx.get(), {66, 66, 64, 1, 3, 3, 64, 1, 0, 1});
    // Two bounds compete for the split count: 10 from the device size and 9 from the number of K
    // tiles. The smaller one wins, since a tenth slice would have no K tile to work on.
    const nabla_cuda_conv_plan p = nabla_cuda_plan_conv2d(node, device(890, 80), k_archs);
    ASSERT_EQ(p.strategy, NABLA_CUDA_CONV_GEMM);
    EXPECT_EQ(p.P, 4096);
    EXPECT_EQ(p.K, 576);
    EXPECT_EQ(p.S, 9);
    EXPECT_EQ(p.grid.x, 64u);
    EXPECT_EQ(p.grid.y, 1u);
    EXPECT_EQ(p.grid.z, 9u);
    // Each slice writes its own full copy of the output, so the partial buffer holds S * OC * P
    // elements. The reduction then runs one thread per final output element: 262,144 outputs in
    // blocks of 256 make 1024 blocks.
    EXPECT_EQ(p.partial_elems, (size_t) 9 * 64 * 4096);
    EXPECT_EQ(p.reduce_grid.x, (unsigned) (64 * 4096 / 256));
    // the slices cover the 9 K tiles once, in order
    int64_t next = 0;
    // The bounds are half-open. Each slice must begin where the last one ended and must not be
    // empty, and the last must end at 9, so a gap, an overlap or an idle slice fails here. With 9
    // slices over 9 tiles each gets exactly one.
    for (int s = 0; s < p.S; ++s) {
        int64_t b, e;
        nabla_cuda_conv_k_slice(9, s, p.S, &b, &e);
        EXPECT_EQ(b, next);
        EXPECT_GT(e, b);
        next = e;
    }
    EXPECT_EQ(next, 9);
    // many tiles: one slice, the output written in place
    nabla_tensor * wide = conv2d_node(ctx.get(), {258, 258, 64, 1, 3, 3, 64, 1, 0, 1});
    const nabla_cuda_conv_plan q = nabla_cuda_plan_conv2d(wide, device(890, 80), k_archs);
    EXPECT_EQ(q.S, 1);
    EXPECT_EQ(q.partial_elems, 0u);
}

TEST(CudaConv2d, InstanceAndATileLoads) {
    struct row {
        const char * name;
        int64_t KW, KH;
        nabla_cuda_conv_instance instance;
    };
    // 3x1 has a side of 3 but still maps to the generic instance, because an instance fixes all
    // the kernel sides at once. The padding of 1 in the node below keeps 1x1 off the pointwise
    // path, and its P of 42 * 42 = 1764 takes it to the implicit GEMM although K is only 16.
    const row rows[] = {
        {"3x3", 3, 3, NABLA_CUDA_CONV_K3X3},
        {"1x1", 1, 1, NABLA_CUDA_CONV_K1X1},
        {"3x1", 3, 1, NABLA_CUDA_CONV_KANY},
        {"5x5", 5, 5, NABLA_CUDA_CONV_KANY},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        auto ctx = tarn_test::make_ctx(1, true);
        nabla_tensor * node = conv2d_node(ctx.get(), {40, 40, 16, 1, r.KW, r.KH, 16, 1, 1, 1});
        const nabla_cuda_conv_plan p = nabla_cuda_plan_conv2d(node, device(890), k_archs);
        EXPECT_EQ(p.strategy, NABLA_CUDA_CONV_GEMM);
        EXPECT_EQ(p.instance, r.instance);
        EXPECT_NE(nabla_cuda_conv_gemm_kernel(false, p.instance, true), nullptr);
    }
    // The four cases fit one rule: the address must be a multiple of 16 bytes and the row length a
    // multiple of 8 elements, which is 16 bytes of half values. With 72 every row starts aligned
    // if the first does, while with 27 the second row would start 54 bytes in. Address 0x1010
    // passes, so 16-byte alignment is enough.
    EXPECT_TRUE(nabla_cuda_conv_a_vector((const void *) 0x1000, 72));
    EXPECT_FALSE(nabla_cuda_conv_a_vector((const void *) 0x1008, 72));
    EXPECT_FALSE(nabla_cuda_conv_a_vector((const void *) 0x1000, 27));
    EXPECT_TRUE(nabla_cuda_conv_a_vector((const void *) 0x1010, 8));
}

TEST(CudaConv2d, KernelTypeAndChecks) {
    auto ctx = tarn_test::make_ctx(1, true);
    const conv2d_shape s = {34, 34, 3, 1, 3, 3, 8, 1, 0, 1};
    // An f32 kernel is accepted but must be converted to half for the GEMM path, which needs room
    // for 3 * 3 * 3 * 8 = 216 elements. An f16 kernel is used where it lies, so its plan asks for
    // no conversion and no space.
    const nabla_cuda_conv_plan f32 =
        nabla_cuda_plan_conv2d(conv2d_node(ctx.get(), s, NABLA_TYPE_F32), device(890), k_archs);
    EXPECT_EQ(f32.strategy, NABLA_CUDA_CONV_GEMM);
    EXPECT_TRUE(f32.convert_kernel);
    EXPECT_EQ(f32.kernel_half_elems, (size_t) (3 * 3 * 3 * 8));
    const nabla_cuda_conv_plan f16 = nabla_cuda_plan_conv2d(conv2d_node(ctx.get(), s), device(890), k_archs);
    EXPECT_FALSE(f16.convert_kernel);
    EXPECT_EQ(f16.kernel_half_elems, 0u);

    // Each failing case builds a valid node and then alters one thing in it, so it is the plan's
    // own check that stops it and not the node builder's. A new node per case keeps one alteration
    // from reaching the next.
    nabla_tensor * bad = conv2d_node(ctx.get(), s);
    bad->src[1]->type = NABLA_TYPE_F16;
    expect_fatal([&] { nabla_cuda_plan_conv2d(bad, device(890), k_archs); },
                 assert_text("input->type == NABLA_TYPE_F32 && dst->type == NABLA_TYPE_F32"));
    nabla_tensor * q = conv2d_node(ctx.get(), s);
    q->src[0]->type = NABLA_TYPE_BF16;
    expect_fatal([&] { nabla_cuda_plan_conv2d(q, device(890), k_archs); },
                 assert_text("kernel->type == NABLA_TYPE_F16 || kernel->type == NABLA_TYPE_F32"));
    nabla_tensor * ch = conv2d_node(ctx.get(), s);
    // The replacement kernel has 4 input channels against the input's 3, while its types and other
    // extents stay valid, so only the channel check can fail.
    ch->src[0] = nabla_new_tensor_4d(ctx.get(), NABLA_TYPE_F16, 3, 3, 4, 8);
    expect_fatal([&] { nabla_cuda_plan_conv2d(ch, device(890), k_archs); },
                 assert_text("input->ne[2] == kernel->ne[2]"));
    // The plans above accept this shape as built, so setting parameter slot 6 is the only
    // difference and the only cause of the fatal check.
    nabla_tensor * p6 = conv2d_node(ctx.get(), s);
    ((int32_t *) p6->op_params)[6] = 1;
    expect_fatal([&] { nabla_cuda_plan_conv2d(p6, device(890), k_archs); }, assert_text("p[6] == false"));
}

// ---------------------------------------------------------------------------------------------

struct conv3d_shape {
    // As in the two-dimensional struct, the rows fill this by position: three input extents, IC,
    // B, three kernel extents, OC, then one stride, padding and dilation used for all three axes.
    int64_t IW, IH, ID, IC, B, KW, KH, KD, OC;
    int st, pd, dl;
};

// The division drops a last partial step: in 6, k 3, st 2, pd 2, dl 2 gives (6 + 4 - 4 - 1) / 2 +
// 1 = 3. The dilated kernel must fit in the padded input, because C++ division truncates toward
// zero and a slightly negative numerator would still give 1.
int64_t out_extent(int64_t in, int64_t k, int st, int pd, int dl) { return (in + 2 * pd - dl * (k - 1) - 1) / st + 1; }

// Tensors have four dimensions, so channels are folded into the last one: IC * OC for the kernel,
// IC * B for the input and OC * B for the output. The folded counts cannot be recovered from the
// shapes alone and travel in the parameters. The node is put together by hand, so the operator,
// sources and output shape must be kept consistent here.
nabla_tensor * conv3d_node(nabla_context * c, const conv3d_shape & s, nabla_type ktype = NABLA_TYPE_F16) {
    nabla_tensor * kernel = nabla_new_tensor_4d(c, ktype, s.KW, s.KH, s.KD, s.IC * s.OC);
    nabla_tensor * input = nabla_new_tensor_4d(c, NABLA_TYPE_F32, s.IW, s.IH, s.ID, s.IC * s.B);
    nabla_tensor * dst = nabla_new_tensor_4d(c, NABLA_TYPE_F32, out_extent(s.IW, s.KW, s.st, s.pd, s.dl),
                                             out_extent(s.IH, s.KH, s.st, s.pd, s.dl),
                                             out_extent(s.ID, s.KD, s.st, s.pd, s.dl), s.OC * s.B);
    dst->op = NABLA_OP_CONV_3D;
    dst->src[0] = kernel;
    dst->src[1] = input;
    // Slots 0 to 2 are the strides, 3 to 5 the paddings, 6 to 8 the dilations, and 9, 10 and 11
    // are IC, B and OC. The `Checks` test overwrites single slots by these indexes, so a change of
    // order must be made there too.
    const int32_t params[12] = {s.st, s.st, s.st, s.pd,           s.pd,          s.pd,
                                s.dl, s.dl, s.dl, (int32_t) s.IC, (int32_t) s.B, (int32_t) s.OC};
    memcpy(dst->op_params, params, sizeof(params));
    return dst;
}

TEST(CudaConv3d, StrategyInstanceAndTensorCores) {
    struct row {
        const char * name;
        conv3d_shape shape;
        nabla_type ktype;
        int cc;
        nabla_cuda_conv_strategy strategy;
        bool tensor_cores;
        nabla_cuda_conv_instance instance;
    };
    // An f32 kernel goes direct here even when it is pointwise, while a small f16 kernel takes the
    // implicit GEMM, unlike the small two-dimensional cases: K = 4 and P = 256 at cc 610 is not
    // direct. The `tensor_cores` column is compared only for GEMM rows, since the other two leave
    // the loop earlier. In the last row the stride of 2 keeps the 1x1x1 kernel from being
    // pointwise, so the batch of 65536 meets the limit on grid z.
    const row rows[] = {
        {"f32 pointwise: direct",
         {8, 8, 4, 4, 2, 1, 1, 1, 4, 1, 0, 1},
         NABLA_TYPE_F32,
         890,
         NABLA_CUDA_CONV_DIRECT,
         false,
         NABLA_CUDA_CONV_K1X1X1},
        {"f32 3x3x3: direct",
         {8, 8, 8, 4, 1, 3, 3, 3, 4, 1, 1, 1},
         NABLA_TYPE_F32,
         890,
         NABLA_CUDA_CONV_DIRECT,
         false,
         NABLA_CUDA_CONV_K3X3X3},
        {"f16 pointwise",
         {8, 8, 4, 4, 2, 1, 1, 1, 4, 1, 0, 1},
         NABLA_TYPE_F16,
         890,
         NABLA_CUDA_CONV_POINTWISE,
         false,
         NABLA_CUDA_CONV_K1X1X1},
        {"f16 pointwise at 610: implicit",
         {8, 8, 4, 4, 2, 1, 1, 1, 4, 1, 0, 1},
         NABLA_TYPE_F16,
         610,
         NABLA_CUDA_CONV_GEMM,
         false,
         NABLA_CUDA_CONV_K1X1X1},
        {"f16 3x3x3 below 750: scalar",
         {8, 8, 8, 4, 1, 3, 3, 3, 4, 1, 1, 1},
         NABLA_TYPE_F16,
         700,
         NABLA_CUDA_CONV_GEMM,
         false,
         NABLA_CUDA_CONV_K3X3X3},
        {"f16 3x3x3 at 750: tensor cores",
         {8, 8, 8, 4, 1, 3, 3, 3, 4, 1, 1, 1},
         NABLA_TYPE_F16,
         750,
         NABLA_CUDA_CONV_GEMM,
         true,
         NABLA_CUDA_CONV_K3X3X3},
        {"f16 1x1x3",
         {8, 8, 8, 4, 1, 1, 1, 3, 4, 1, 1, 1},
         NABLA_TYPE_F16,
         890,
         NABLA_CUDA_CONV_GEMM,
         true,
         NABLA_CUDA_CONV_K1X1X3},
        {"f16 3x1x1: generic",
         {8, 8, 8, 4, 1, 3, 1, 1, 4, 1, 1, 1},
         NABLA_TYPE_F16,
         890,
         NABLA_CUDA_CONV_GEMM,
         true,
         NABLA_CUDA_CONV_KANY},
        {"f16 1x1x1 stride 2: implicit",
         {8, 8, 8, 4, 1, 1, 1, 1, 4, 2, 0, 1},
         NABLA_TYPE_F16,
         890,
         NABLA_CUDA_CONV_GEMM,
         true,
         NABLA_CUDA_CONV_K1X1X1},
        {"B 65536: direct",
         {1, 1, 1, 1, 65536, 1, 1, 1, 1, 2, 0, 1},
         NABLA_TYPE_F16,
         890,
         NABLA_CUDA_CONV_DIRECT,
         false,
         NABLA_CUDA_CONV_K1X1X1},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        auto ctx = tarn_test::make_ctx(1, true);
        nabla_tensor * node = conv3d_node(ctx.get(), r.shape, r.ktype);
        const nabla_cuda_conv_plan p = nabla_cuda_plan_conv3d(node, device(r.cc), k_archs);
        const conv3d_shape & s = r.shape;
        EXPECT_EQ(p.strategy, r.strategy);
        EXPECT_EQ(p.instance, r.instance);
        EXPECT_EQ(p.P, node->ne[0] * node->ne[1] * node->ne[2]);
        EXPECT_EQ(p.K, s.IC * s.KW * s.KH * s.KD);
        if (r.strategy == NABLA_CUDA_CONV_DIRECT) {
            // Unlike the two-dimensional expectation, the block count here is capped at 65535, the
            // CUDA limit that also applies to the y and z axes.
            EXPECT_EQ(p.grid.x, (unsigned) std::min<int64_t>((nabla_nelements(node) + 255) / 256, 65535));
            continue;
        }
        // The padded copy grows along depth as well, and as in two dimensions `p3` then carries
        // the padded extents with zero padding.
        const int64_t Wp = s.IW + 2 * s.pd, Hp = s.IH + 2 * s.pd, Dp = s.ID + 2 * s.pd;
        EXPECT_EQ(p.x_half_elems, (size_t) (Wp * Hp * Dp * s.IC * s.B));
        EXPECT_EQ(p.p3.ID, Dp);
        EXPECT_EQ(p.p3.PD_Z, 0);
        if (r.strategy == NABLA_CUDA_CONV_POINTWISE) {
            EXPECT_EQ(p.gemm.m, (int) p.P);
            EXPECT_EQ(p.gemm.n, (int) s.OC);
            EXPECT_EQ(p.gemm.k, (int) s.IC);
            EXPECT_EQ(p.gemm.count, s.B);
            continue;
        }
        EXPECT_EQ(p.tensor_cores, r.tensor_cores);
        // The table has both scalar and tensor-core GEMM rows, so the lookup with `true` for three
        // dimensions is tried for both kinds of kernel.
        EXPECT_NE(nabla_cuda_conv_gemm_kernel(true, p.instance, p.tensor_cores), nullptr);
        EXPECT_EQ(p.grid.z, (unsigned) (s.B * p.S));
    }
}

TEST(CudaConv3d, DirectKernelCoversLargeOutputsInOneLaunch) {
    auto ctx = tarn_test::make_ctx(1, true);
    // 16,777,216 outputs over the 65,535-block cap
    nabla_tensor * node = conv3d_node(ctx.get(), {256, 256, 256, 1, 1, 1, 1, 1, 1, 1, 0, 1}, NABLA_TYPE_F32);
    const nabla_cuda_conv_plan p = nabla_cuda_plan_conv3d(node, device(890), k_archs);
    EXPECT_EQ(p.strategy, NABLA_CUDA_CONV_DIRECT);
    EXPECT_EQ(p.grid.x, 65535u);
}

TEST(CudaConv3d, Checks) {
    const conv3d_shape s = {8, 8, 8, 4, 2, 3, 3, 3, 4, 1, 1, 1};
    const std::string ic_b_oc =
        assert_text("IC > 0 && B > 0 && OC > 0 && input->ne[3] == IC * B && kernel->ne[3] == IC * OC");
    const std::string dst_text =
        assert_text("dst->ne[3] == OC * B && p[0] > 0 && p[1] > 0 && p[2] > 0 && p[6] > 0 && p[7] > 0 && p[8] > 0");
    struct row {
        const char * name;
        int param;
        int32_t value;
        std::string message;
    };
    // Each row changes one parameter of a valid node. The shape has IC 4 and B 2, so the input's
    // last extent is 8: IC 3 expects 6 and B 3 expects 12, and both fail the first text. OC 0
    // would also break the output extent, but the first text is the one expected, which fixes the
    // order of the two checks.
    const row rows[] = {
        {"IC inconsistent", 9, 3, ic_b_oc}, {"B inconsistent", 10, 3, ic_b_oc}, {"OC zero", 11, 0, ic_b_oc},
        {"zero stride", 1, 0, dst_text},    {"zero dilation", 8, 0, dst_text},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        auto ctx = tarn_test::make_ctx(1, true);
        nabla_tensor * node = conv3d_node(ctx.get(), s);
        ((int32_t *) node->op_params)[r.param] = r.value;
        expect_fatal([&] { nabla_cuda_plan_conv3d(node, device(890), k_archs); }, r.message);
    }
    auto ctx = tarn_test::make_ctx(1, true);
    nabla_tensor * node = conv3d_node(ctx.get(), s);
    // This node's parameters are untouched, so the quantized kernel type is the only reason for
    // the failure.
    node->src[0]->type = NABLA_TYPE_Q8_0;
    expect_fatal([&] { nabla_cuda_plan_conv3d(node, device(890), k_archs); },
                 assert_text("kernel->type == NABLA_TYPE_F16 || kernel->type == NABLA_TYPE_F32"));
}

// ---------------------------------------------------------------------------------------------
// index maps against brute force
// ---------------------------------------------------------------------------------------------

TEST(CudaConvMaps, PaddingPrePass) {
    for (int pd = 0; pd <= 3; ++pd) {
        // The extents all differ, so a swapped axis changes the result. From padding 2 on, y is
        // padded by one less than x: pd 3 gives pdy 2. That catches a map that uses the x padding
        // for both axes.
        const int IW = 5, IH = 3, ID = 2, planes = 2;
        const int Wp = IW + 2 * pd, Hp = IH + 2 * (pd > 1 ? pd - 1 : pd), Dp = ID + 2 * pd;
        const int pdy = (Hp - IH) / 2;
        int64_t i = 0;
        // The map sees channels and batch items as one run of planes, so two planes are enough to
        // show that the plane index carries over. The loops follow memory order, x fastest, and
        // `i` counts along with them.
        for (int plane = 0; plane < planes; ++plane) {
            for (int y = 0; y < Hp; ++y) {
                for (int x = 0; x < Wp; ++x, ++i) {
                    // Removing the padding gives the source coordinate, and anything outside the
                    // image must map to -1, which the pre-pass turns into zero. With pd 1 the
                    // padded plane is 7x5: i = 8 is x 1, y 1 and maps to 0, and i = 43, the same
                    // place in the second plane, maps to 15.
                    const int sx = x - pd, sy = y - pdy;
                    const bool in = sx >= 0 && sx < IW && sy >= 0 && sy < IH;
                    EXPECT_EQ(nabla_cuda_conv2d_pad_src(i, IW, IH, Wp, Hp, pd, pdy),
                              in ? (int64_t) (plane * IH + sy) * IW + sx : -1)
                        << "pd " << pd << " i " << i;
                }
            }
        }
        // The three-dimensional map repeats the walk with depth between plane and y, so `i` has to
        // start again from 0. Depth uses `pd` while y keeps `pdy`.
        i = 0;
        for (int plane = 0; plane < planes; ++plane) {
            for (int z = 0; z < Dp; ++z) {
                for (int y = 0; y < Hp; ++y) {
                    for (int x = 0; x < Wp; ++x, ++i) {
                        const int sx = x - pd, sy = y - pdy, sz = z - pd;
                        const bool in = sx >= 0 && sx < IW && sy >= 0 && sy < IH && sz >= 0 && sz < ID;
                        EXPECT_EQ(nabla_cuda_conv3d_pad_src(i, IW, IH, ID, Wp, Hp, Dp, pd, pdy, pd),
                                  in ? (int64_t) ((plane * ID + sz) * IH + sy) * IW + sx : -1)
                            << "pd " << pd << " i " << i;
                    }
                }
            }
        }
    }
}

TEST(CudaConvMaps, ColumnToTap) {
    for (int KW = 1; KW <= 4; ++KW) {
        for (int KH = 1; KH <= 4; ++KH) {
            // The triples replace division by KW and by KH * KW. For KW 3 and KH 2, k = 11 gives
            // channel 11 / 6 = 1 with 5 left over, then ky = 5 / 3 = 1 and kx = 2.
            const uint3 fd_kw = nabla_cuda_fastdiv_init(KW), fd_khkw = nabla_cuda_fastdiv_init(KH * KW);
            int k = 0;
            for (int ic = 0; ic < 3; ++ic) {
                for (int ky = 0; ky < KH; ++ky) {
                    for (int kx = 0; kx < KW; ++kx, ++k) {
                        SCOPED_TRACE(std::to_string(KW) + "x" + std::to_string(KH) + " k " + std::to_string(k));
                        // Zero template sizes mean that the sizes come from the triples at run
                        // time. The fixed-size versions below must give the same taps for the same
                        // `k`, since the plan may choose either form for a kernel.
                        const nabla_cuda_conv_tap t = nabla_cuda_conv2d_tap<0, 0>(k, fd_kw, fd_khkw);
                        EXPECT_EQ(t.ic, ic);
                        EXPECT_EQ(t.ky, ky);
                        EXPECT_EQ(t.kx, kx);
                        if (KW == 3 && KH == 3) {
                            const nabla_cuda_conv_tap f = nabla_cuda_conv2d_tap<3, 3>(k, fd_kw, fd_khkw);
                            EXPECT_EQ(f.ic, ic);
                            EXPECT_EQ(f.ky, ky);
                            EXPECT_EQ(f.kx, kx);
                        }
                        // With a 1x1 kernel each column is one channel, so `k` is the channel
                        // itself and both kernel coordinates stay 0.
                        if (KW == 1 && KH == 1) {
                            const nabla_cuda_conv_tap f = nabla_cuda_conv2d_tap<1, 1>(k, fd_kw, fd_khkw);
                            EXPECT_EQ(f.ic, ic);
                            EXPECT_EQ(f.ky, 0);
                            EXPECT_EQ(f.kx, 0);
                        }
                    }
                }
            }
        }
    }
    struct size3 {
        int KW, KH, KD;
    };
    // The first three sizes have fixed instances and the last two go through the run-time form. In
    // 2x4x3 a channel has 24 taps and a depth layer 8, so k = 37 is channel 1, kz 1, ky 2, kx 1.
    for (const size3 s : {size3{3, 3, 3}, size3{1, 1, 3}, size3{1, 1, 1}, size3{3, 1, 2}, size3{2, 4, 3}}) {
        int k = 0;
        for (int ic = 0; ic < 2; ++ic) {
            for (int kz = 0; kz < s.KD; ++kz) {
                for (int ky = 0; ky < s.KH; ++ky) {
                    for (int kx = 0; kx < s.KW; ++kx, ++k) {
                        nabla_cuda_conv_tap t = nabla_cuda_conv3d_tap<0, 0, 0>(k, s.KW, s.KH, s.KD);
                        if (s.KW == 3 && s.KH == 3 && s.KD == 3) {
                            // The fixed instances get zeros as run-time sizes, so a version that
                            // read them instead of its template sizes would give wrong taps. Their
                            // result replaces the run-time one for these three sizes.
                            t = nabla_cuda_conv3d_tap<3, 3, 3>(k, 0, 0, 0);
                        } else if (s.KW == 1 && s.KH == 1 && s.KD == 3) {
                            t = nabla_cuda_conv3d_tap<1, 1, 3>(k, 0, 0, 0);
                        } else if (s.KW == 1 && s.KH == 1 && s.KD == 1) {
                            t = nabla_cuda_conv3d_tap<1, 1, 1>(k, 0, 0, 0);
                        }
                        EXPECT_EQ(t.ic, ic);
                        EXPECT_EQ(t.kz, kz);
                        EXPECT_EQ(t.ky, ky);
                        EXPECT_EQ(t.kx, kx);
                    }
                }
            }
        }
    }
}

TEST(CudaConvMaps, DirectTapRanges) {
    for (int64_t ST = 1; ST <= 3; ++ST) {
        for (int64_t PD = 0; PD <= 3; ++PD) {
            for (int64_t DL = 1; DL <= 3; ++DL) {
                for (int64_t KS = 1; KS <= 4; ++KS) {
                    for (int64_t I = 1; I <= 6; ++I) {
                        // When the dilated kernel is longer than the padded input, O is usually
                        // zero or less and the loop over `o` does not run. With ST 3, I 1, PD 0,
                        // KS 2 and DL 1, however, -1 / 3 truncates to 0 and O is 1, so a kernel
                        // that hangs over the end is tested too.
                        const int64_t O = (I + 2 * PD - DL * (KS - 1) - 1) / ST + 1;
                        for (int64_t o = 0; o < O; ++o) {
                            const nabla_cuda_conv_range r = nabla_cuda_conv_taps(o, ST, PD, DL, KS, I);
                            // The range [lo, hi) must hold exactly the taps that read inside the
                            // input, so every `k` is compared in both directions. With ST 1, PD 1,
                            // DL 1, KS 3 and I 5, output 0 reads positions -1, 0 and 1, which
                            // gives lo 1 and hi 3. If no tap is inside, as with PD 3, I 1, KS 1 at
                            // output 0, the range must be empty.
                            for (int64_t k = 0; k < KS; ++k) {
                                const int64_t at = o * ST - PD + k * DL;
                                EXPECT_EQ(at >= 0 && at < I, k >= r.lo && k < r.hi)
                                    << "ST " << ST << " PD " << PD << " DL " << DL << " KS " << KS << " I " << I
                                    << " o " << o << " k " << k;
                            }
                        }
                    }
                }
            }
        }
    }
}

// The direct kernel's outputs against the CPU backend's CONV_2D, f32 and f16 kernels.
TEST(CudaConvMaps, Direct2dAgainstTheCpu) {
    // The shapes are small enough in K and P to be direct for both kernel types; the first has K =
    // 27 and P = 20. The others have unequal kernel sides together with stride, padding and
    // dilation, so mixing up the axes shows.
    const conv2d_shape shapes[] = {
        {7, 6, 3, 2, 3, 3, 4, 1, 0, 1},
        {9, 8, 2, 1, 3, 2, 3, 2, 1, 2},
        {10, 7, 2, 2, 2, 3, 2, 3, 3, 1},
    };
    std::mt19937 rng(11);
    for (const conv2d_shape & s : shapes) {
        for (nabla_type kt : {NABLA_TYPE_F32, NABLA_TYPE_F16}) {
            SCOPED_TRACE(std::string(nabla_type_name(kt)) + " stride " + std::to_string(s.st) + " pad " +
                         std::to_string(s.pd) + " dilation " + std::to_string(s.dl));
            auto ctx = tarn_test::make_ctx(16);
            nabla_tensor * node = conv2d_node(ctx.get(), s, kt);
            tarn_test::fill_uniform(node->src[0], rng);
            tarn_test::fill_uniform(node->src[1], rng);
            const nabla_cuda_conv_plan p = nabla_cuda_plan_conv2d(node, device(890), k_archs);
            // This stops the test, because only a direct plan keeps the original extents and
            // padding in `p2`. The other plans describe a padded copy there, and indexing the raw
            // input with it would read the wrong elements.
            ASSERT_EQ(p.strategy, NABLA_CUDA_CONV_DIRECT);
            tarn_test::cpu_compute(ctx.get(), node);
            std::vector<float> got(nabla_nelements(node));
            // Each output is computed on its own from its flat index, as a thread of the kernel
            // would do it, so a plain loop on the host can stand in for the launch. The kernel
            // pointer's type selects how the weights are read.
            for (int64_t g = 0; g < (int64_t) got.size(); ++g) {
                got[g] = kt == NABLA_TYPE_F16
                             ? nabla_cuda_conv2d_direct_value((const float *) node->src[1]->data,
                                                              (const half *) node->src[0]->data, p.p2, g)
                             : nabla_cuda_conv2d_direct_value((const float *) node->src[1]->data,
                                                              (const float *) node->src[0]->data, p.p2, g);
            }
            tarn_test::expect_close(node, got.data(), 1e-5f);
        }
    }
}

// The three-dimensional direct kernel against a double-precision model.
TEST(CudaConvMaps, Direct3dAgainstADoubleModel) {
    const conv3d_shape shapes[] = {
        {5, 4, 4, 2, 2, 3, 3, 3, 3, 1, 1, 1},
        {7, 6, 5, 2, 1, 2, 3, 2, 2, 2, 2, 2},
        {6, 6, 6, 1, 2, 3, 2, 2, 2, 3, 3, 1},
    };
    std::mt19937 rng(5);
    for (const conv3d_shape & s : shapes) {
        for (nabla_type kt : {NABLA_TYPE_F32, NABLA_TYPE_F16}) {
            SCOPED_TRACE(std::string(nabla_type_name(kt)) + " stride " + std::to_string(s.st));
            auto ctx = tarn_test::make_ctx(16);
            nabla_tensor * node = conv3d_node(ctx.get(), s, kt);
            nabla_tensor * kernel = node->src[0];
            nabla_tensor * input = node->src[1];
            tarn_test::fill_uniform(kernel, rng);
            tarn_test::fill_uniform(input, rng);
            // an f16 kernel takes the GEMM path on this device: the node's own sizes run directly
            const nabla_cuda_conv_plan p = nabla_cuda_plan_conv3d(node, device(890), k_archs);
            // Both kernel types use `in3` below because it keeps the unpadded extents and the
            // original padding whichever strategy is chosen, while `p3` describes the padded copy
            // on the GEMM path.
            EXPECT_EQ(p.strategy, kt == NABLA_TYPE_F32 ? NABLA_CUDA_CONV_DIRECT : NABLA_CUDA_CONV_GEMM);
            const int64_t OW = node->ne[0], OH = node->ne[1], OD = node->ne[2];
            std::vector<float> want(nabla_nelements(node)), got(want.size());
            // `g` advances with the loops in the output's memory order, x fastest and then y, z,
            // output channel and batch, so the flat index given to the direct kernel names the
            // same element as the model's coordinates.
            int64_t g = 0;
            for (int64_t n = 0; n < s.B; ++n) {
                for (int64_t oc = 0; oc < s.OC; ++oc) {
                    for (int64_t od = 0; od < OD; ++od) {
                        for (int64_t oh = 0; oh < OH; ++oh) {
                            for (int64_t ow = 0; ow < OW; ++ow, ++g) {
                                double acc = 0;
                                for (int64_t ic = 0; ic < s.IC; ++ic) {
                                    for (int64_t kz = 0; kz < s.KD; ++kz) {
                                        for (int64_t ky = 0; ky < s.KH; ++ky) {
                                            for (int64_t kx = 0; kx < s.KW; ++kx) {
                                                const int64_t iz = od * s.st + kz * s.dl - s.pd;
                                                const int64_t iy = oh * s.st + ky * s.dl - s.pd;
                                                const int64_t ix = ow * s.st + kx * s.dl - s.pd;
                                                // Taps in the padding read zeros, so leaving them
                                                // out does not change the sum and avoids indexing
                                                // outside the input.
                                                if (iz < 0 || iz >= s.ID || iy < 0 || iy >= s.IH || ix < 0 ||
                                                    ix >= s.IW) {
                                                    continue;
                                                }
                                                // Channels are folded into the last dimension, so
                                                // batch and channel combine as n * IC + ic for the
                                                // input and oc * IC + ic for the kernel, with depth,
                                                // height and width inside.
                                                const int64_t xi =
                                                    (((n * s.IC + ic) * s.ID + iz) * s.IH + iy) * s.IW + ix;
                                                const int64_t wi =
                                                    (((oc * s.IC + ic) * s.KD + kz) * s.KH + ky) * s.KW + kx;
                                                acc += (double) ((const float *) input->data)[xi] *
                                                       tarn_test::value_at(kt, kernel->data, wi);
                                            }
                                        }
                                    }
                                }
                                want[g] = (float) acc;
                                got[g] = kt == NABLA_TYPE_F16
                                             ? nabla_cuda_conv3d_direct_value((const float *) input->data,
                                                                              (const half *) kernel->data, p.in3, g)
                                             : nabla_cuda_conv3d_direct_value((const float *) input->data,
                                                                              (const float *) kernel->data, p.in3, g);
                            }
                        }
                    }
                }
            }
            tarn_test::expect_close(NABLA_TYPE_F32, want.data(), got.data(), (int64_t) want.size(), 1e-5f);
        }
    }
}

// The implicit GEMM's gather over the padded copy (kept in f32 here): kernel row oc times the
// gathered columns of position p is the convolution's output, for every kernel-size instance.
template <typename geom>
void expect_gather_matches(const geom & g, const float * kernel, const std::vector<float> & xpad, int64_t OC, int64_t B,
                           const float * want) {
    // Both sizes come from the geometry, so the helper works for two and three dimensions. K
    // covers all taps over all input channels, which makes one output channel a row of K
    // consecutive weights.
    const int P = g.positions(), K = g.k_len();
    int64_t bad = 0;
    for (int n = 0; n < B; ++n) {
        for (int oc = 0; oc < OC; ++oc) {
            for (int p = 0; p < P; ++p) {
                double acc = 0;
                for (int k = 0; k < K; ++k) {
                    // The read index is split into a part that depends on the position and a part
                    // that depends on the batch item and tap. Their sum has to land on the right
                    // element of the padded copy for every pair.
                    const int at = g.base(p) + g.off(n, k);
                    // Cast to `size_t`, a negative index becomes a huge one, so this one
                    // comparison covers both ends of the buffer.
                    EXPECT_LT((size_t) at, xpad.size());
                    acc += (double) kernel[oc * K + k] * xpad[at];
                }
                const float w = want[((int64_t) n * OC + oc) * P + p];
                // The tolerance is relative for values above 1 and absolute below. The comparison
                // is negated so that a NaN counts as a mismatch. Only the first three mismatches
                // are printed, while `bad` keeps counting for the final check.
                if (!(std::fabs(w - (float) acc) <= 1e-5f * std::fmax(1.0f, std::fabs(w))) && bad++ < 3) {
                    ADD_FAILURE() << "n " << n << " oc " << oc << " p " << p << ": want " << w << " got " << acc;
                }
            }
        }
    }
    EXPECT_EQ(bad, 0);
}

TEST(CudaConvMaps, ImplicitGemmGather2dAgainstTheCpu) {
    // Each shape has K of at least 64, so that these small images still take the implicit GEMM: 3
    // * 3 * 8 = 72, 1 * 1 * 64 = 64, 3 * 2 * 16 = 96 and 5 * 4 * 4 = 80. The 1x1 shape has stride
    // 2 and padding 1, which keeps it from being pointwise.
    const conv2d_shape shapes[] = {
        {9, 8, 8, 2, 3, 3, 3, 1, 1, 1},  {11, 9, 8, 1, 3, 3, 2, 2, 2, 2},  {10, 12, 8, 2, 3, 3, 2, 3, 3, 3},
        {9, 7, 64, 1, 1, 1, 2, 2, 1, 1}, {12, 9, 16, 1, 3, 2, 2, 2, 1, 3}, {13, 11, 4, 2, 5, 4, 2, 1, 2, 2},
    };
    std::mt19937 rng(3);
    for (const conv2d_shape & s : shapes) {
        SCOPED_TRACE(std::to_string(s.KW) + "x" + std::to_string(s.KH) + " stride " + std::to_string(s.st) + " pad " +
                     std::to_string(s.pd) + " dilation " + std::to_string(s.dl));
        auto ctx = tarn_test::make_ctx(16);
        nabla_tensor * node = conv2d_node(ctx.get(), s, NABLA_TYPE_F32);
        tarn_test::fill_uniform(node->src[0], rng);
        tarn_test::fill_uniform(node->src[1], rng);
        const nabla_cuda_conv_plan p = nabla_cuda_plan_conv2d(node, device(890), k_archs);
        // The rest depends on this path: `x_half_elems` gives the size of the padded copy and `p2`
        // its extents, and a direct plan has no such copy.
        ASSERT_EQ(p.strategy, NABLA_CUDA_CONV_GEMM);
        tarn_test::cpu_compute(ctx.get(), node);
        const float * x = (const float *) node->src[1]->data;
        std::vector<float> xpad(p.x_half_elems);
        for (size_t i = 0; i < xpad.size(); ++i) {
            // The map goes from the padded extents in `p2` back to the original ones in `in2`. A
            // result of -1 marks padding and must not be used as an index.
            const int64_t at = nabla_cuda_conv2d_pad_src((int64_t) i, (int) p.in2.IW, (int) p.in2.IH, (int) p.p2.IW,
                                                         (int) p.p2.IH, (int) p.in2.PD_X, (int) p.in2.PD_Y);
            xpad[i] = at >= 0 ? x[at] : 0.0f;
        }
        const float * w = (const float *) node->src[0]->data;
        const uint3 fd_kw = nabla_cuda_fastdiv_init(s.KW), fd_khkw = nabla_cuda_fastdiv_init(s.KH * s.KW);
        const float * want = (const float *) node->data;
        // The run-time form is tried with every shape, and the fixed form only where the plan
        // names it, since its template sizes are right for that kernel alone.
        expect_gather_matches(conv2d_igemm_geom<0, 0>{p.p2, fd_kw, fd_khkw}, w, xpad, s.OC, s.B, want);
        if (p.instance == NABLA_CUDA_CONV_K3X3) {
            expect_gather_matches(conv2d_igemm_geom<3, 3>{p.p2, fd_kw, fd_khkw}, w, xpad, s.OC, s.B, want);
        } else if (p.instance == NABLA_CUDA_CONV_K1X1) {
            expect_gather_matches(conv2d_igemm_geom<1, 1>{p.p2, fd_kw, fd_khkw}, w, xpad, s.OC, s.B, want);
        }
    }
}

TEST(CudaConvMaps, ImplicitGemmGather3dAgainstTheDirectKernel) {
    const conv3d_shape shapes[] = {
        {5, 4, 4, 2, 2, 3, 3, 3, 3, 1, 1, 1}, {6, 5, 7, 2, 1, 1, 1, 3, 2, 2, 1, 2},
        {6, 6, 6, 3, 2, 1, 1, 1, 2, 2, 0, 1}, {7, 6, 5, 2, 1, 3, 1, 2, 2, 3, 3, 1},
        {6, 7, 6, 1, 2, 2, 3, 2, 2, 1, 2, 3},
    };
    std::mt19937 rng(9);
    for (const conv3d_shape & s : shapes) {
        SCOPED_TRACE(std::to_string(s.KW) + "x" + std::to_string(s.KH) + "x" + std::to_string(s.KD) + " stride " +
                     std::to_string(s.st) + " pad " + std::to_string(s.pd) + " dilation " + std::to_string(s.dl));
        auto ctx = tarn_test::make_ctx(16);
        // The kernel is f16 because an f32 one would be planned as direct and have no padded copy
        // to gather from.
        nabla_tensor * node = conv3d_node(ctx.get(), s, NABLA_TYPE_F16);
        tarn_test::fill_uniform(node->src[0], rng);
        tarn_test::fill_uniform(node->src[1], rng);
        const nabla_cuda_conv_plan p = nabla_cuda_plan_conv3d(node, device(890), k_archs);
        ASSERT_NE(p.strategy, NABLA_CUDA_CONV_DIRECT);
        const float * x = (const float *) node->src[1]->data;
        const half * kh = (const half *) node->src[0]->data;
        std::vector<float> want(nabla_nelements(node)), w(nabla_nelements(node->src[0]));
        // The reference values come from the direct kernel with the original geometry in `in3`,
        // which the test above compares with a double-precision model.
        for (size_t g = 0; g < want.size(); ++g) {
            want[g] = nabla_cuda_conv3d_direct_value(x, kh, p.in3, (int64_t) g);
        }
        // The gather helper takes float weights. Widening half to float is exact, so this adds no
        // error to the comparison.
        for (size_t i = 0; i < w.size(); ++i) {
            w[i] = __half2float(kh[i]);
        }
        std::vector<float> xpad(p.x_half_elems);
        for (size_t i = 0; i < xpad.size(); ++i) {
            const int64_t at = nabla_cuda_conv3d_pad_src((int64_t) i, (int) p.in3.IW, (int) p.in3.IH, (int) p.in3.ID,
                                                         (int) p.p3.IW, (int) p.p3.IH, (int) p.p3.ID, (int) p.in3.PD_X,
                                                         (int) p.in3.PD_Y, (int) p.in3.PD_Z);
            xpad[i] = at >= 0 ? x[at] : 0.0f;
        }
        expect_gather_matches(conv3d_igemm_geom<0, 0, 0>{p.p3}, w.data(), xpad, s.OC, s.B, want.data());
        // The fixed form is tried only for the instance that the plan chose. Kernels such as 3x1x2
        // have none and are covered by the run-time form above, so the default case has nothing to
        // do.
        switch (p.instance) {
            case NABLA_CUDA_CONV_K3X3X3:
                expect_gather_matches(conv3d_igemm_geom<3, 3, 3>{p.p3}, w.data(), xpad, s.OC, s.B, want.data());
                break;
            case NABLA_CUDA_CONV_K1X1X3:
                expect_gather_matches(conv3d_igemm_geom<1, 1, 3>{p.p3}, w.data(), xpad, s.OC, s.B, want.data());
                break;
            case NABLA_CUDA_CONV_K1X1X1:
                expect_gather_matches(conv3d_igemm_geom<1, 1, 1>{p.p3}, w.data(), xpad, s.OC, s.B, want.data());
                break;
            default: break;
        }
    }
}

TEST(CudaConvMaps, SplitReductionSumsSlicesInOrder) {
    // B 2, S 3, inner 4: partial[q][s][r] = 100 q + 10 s + r
    std::vector<float> partial(2 * 3 * 4);
    for (int q = 0; q < 2; ++q) {
        for (int s = 0; s < 3; ++s) {
            // Slices lie inside each batch item, so the stride between slices is 4 and between
            // batch items 12. Hundreds, tens and units show which item, slice and element a value
            // came from.
            for (int r = 0; r < 4; ++r) {
                partial[(q * 3 + s) * 4 + r] = 100.0f * q + 10.0f * s + r;
            }
        }
    }
    // `i` runs over the final output, which has no slice dimension, so i / 4 is the batch item and
    // i % 4 the element. For i = 6 the sum is 102 + 112 + 122 = 336, equal to 300 + 30 + 6. All
    // the values are small integers, which float holds exactly, so the comparison can be exact.
    for (int i = 0; i < 8; ++i) {
        const int q = i / 4, r = i % 4;
        EXPECT_EQ(nabla_cuda_conv_reduce_value(partial.data(), i, 4, 3), 300.0f * q + 30.0f + 3.0f * r) << i;
    }
}

}   // namespace
