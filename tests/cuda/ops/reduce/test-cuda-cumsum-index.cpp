// CUMSUM, ACC, ADD_ID, ARANGE, DIAG and the expert weighted reduction without a GPU: the cumulative
// sum's method, block and shared memory by row length, row count and layout, and its refusal of
// rows whose elements are not adjacent; the per-thread index maps and values run on the host
// against brute-force loops and the CPU backend; the planners' fatal checks; every kernel a
// launcher can name is built.
#include "cuda-test-support.h"
#include "ops/reduce/cuda-cumsum.h"
#include "ops/reduce/cuda-index-ops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

using tarn_test::assert_text;
using tarn_test::expect_fatal;

// Builds nodes whose op, sources or parameters are often set by hand, passes them to the planners
// and checks the geometry that comes back. The per-element functions are then called in plain
// loops, one call for each output position, and compared with a direct computation of the same
// result. Refusal checks usually take a node that is valid and spoil one property, so that the
// expected message belongs to that property. The cumulative-sum plans depend on a device
// description as well, which this function fills with fixed values so that no hardware is queried.
nabla_cuda_device_entry device(int warp_size = 32) {
    nabla_cuda_device_entry d{};
    d.cc = 890;
    d.nsm = 80;
    d.warp_size = warp_size;
    return d;
}

// A CUMSUM node over rows of ne00 × ne01; unpacked rows read every other float of a wider source.
nabla_tensor * cumsum_node(nabla_context * c, int64_t ne00, int64_t ne01, bool packed) {
    nabla_tensor * src = nabla_new_tensor_2d(c, NABLA_TYPE_F32, packed ? ne00 : 2 * ne00, ne01);
    if (!packed) {
        src = nabla_view_2d(c, src, ne00, ne01, src->nb[1], 0);
        // src is the view by now. It kept the row stride of the source that is twice as wide, so
        // ne00 floats spaced 8 bytes apart still fit in one row; with the narrow row they would
        // run into the next.
        src->nb[0] = 2 * sizeof(float);
    }
    nabla_tensor * dst = nabla_new_tensor_2d(c, NABLA_TYPE_F32, ne00, ne01);
    dst->op = NABLA_OP_CUMSUM;
    dst->src[0] = src;
    return dst;
}

struct cumsum_row {
    const char * name;
    int64_t ne00, ne01;
    bool packed;
    nabla_cuda_cumsum_method method;
    unsigned block;
    size_t smem;
};

TEST(CudaCumsum, MethodTable) {
    // The warp scan's shared memory is one float per thread, one per warp and two more: a block of
    // 256 needs (256 + 8 + 2) * 4 = 1064 bytes, a block of 32 needs (32 + 1 + 2) * 4 = 140.
    // Unpacked rows stay with the warp scan at lengths that send packed ones to another method.
    const cumsum_row rows[] = {
        {"one row of 1025: device scan", 1025, 1, true, NABLA_CUDA_CUMSUM_DEVICE_SCAN, 0, 0},
        {"one row of 1024: block scan", 1024, 1, true, NABLA_CUDA_CUMSUM_BLOCK_SCAN, 256, 0},
        {"2 x 8192: block scan", 8192, 2, true, NABLA_CUDA_CUMSUM_BLOCK_SCAN, 256, 0},
        {"2 x 8194: device scan", 8194, 2, true, NABLA_CUDA_CUMSUM_DEVICE_SCAN, 0, 0},
        {"1023: warp scan, B 256", 1023, 1, true, NABLA_CUDA_CUMSUM_WARP_SCAN, 256, 1064},
        {"5: warp scan, B 32", 5, 1, true, NABLA_CUDA_CUMSUM_WARP_SCAN, 32, 140},
        {"3 x 33: B 64", 33, 3, true, NABLA_CUDA_CUMSUM_WARP_SCAN, 64, (64 + 2 + 2) * 4},
        {"unpacked 1025: warp scan", 1025, 1, false, NABLA_CUDA_CUMSUM_WARP_SCAN, 256, 1064},
        {"unpacked 2 x 8194: warp scan", 8194, 2, false, NABLA_CUDA_CUMSUM_WARP_SCAN, 256, 1064},
        {"unpacked 1024: warp scan", 1024, 1, false, NABLA_CUDA_CUMSUM_WARP_SCAN, 256, 1064},
    };
    for (const cumsum_row & r : rows) {
        SCOPED_TRACE(r.name);
        auto ctx = tarn_test::make_ctx(1, true);
        const nabla_cuda_cumsum_plan p =
            nabla_cuda_plan_cumsum(cumsum_node(ctx.get(), r.ne00, r.ne01, r.packed), device());
        EXPECT_EQ(p.method, r.method);
        EXPECT_EQ(p.nrows, r.ne01);
        if (r.method == NABLA_CUDA_CUMSUM_DEVICE_SCAN) {
            continue;
        }
        EXPECT_EQ(p.block.x, r.block);
        EXPECT_EQ(p.smem, r.smem);
        EXPECT_EQ(p.grid.x, (unsigned) r.ne01);
        EXPECT_EQ(p.grid.y, 1u);
        EXPECT_EQ(p.grid.z, 1u);
        // Strides are in floats, not bytes: an unpacked source row of 1025 starts 2050 floats
        // after the one before, while the result rows are 1025 apart.
        EXPECT_EQ(p.s0[1], r.packed ? r.ne00 : 2 * r.ne00);
        EXPECT_EQ(p.s[1], r.ne00);
    }
}

TEST(CudaCumsum, RefusesRowsWhoseElementsAreNotAdjacent) {
    auto ctx = tarn_test::make_ctx(1, true);
    nabla_backend_cuda_context cuda(0);
    // The planner accepts this layout in the method table, so the refusal has to come from the
    // launch function. The three nodes each break one condition: source spacing, result spacing,
    // then a result type that differs from the source.
    nabla_tensor * unpacked = cumsum_node(ctx.get(), 8, 2, false);
    expect_fatal([&] { nabla_cuda_op_cumsum(cuda, unpacked); }, assert_text("src0->nb[0] == sizeof(float)"));
    nabla_tensor * gapped_dst = cumsum_node(ctx.get(), 8, 2, true);
    gapped_dst->nb[0] = 8;
    expect_fatal([&] { nabla_cuda_op_cumsum(cuda, gapped_dst); }, assert_text("dst->nb[0] == sizeof(float)"));
    nabla_tensor * f16 = cumsum_node(ctx.get(), 8, 2, true);
    f16->type = NABLA_TYPE_F16;
    expect_fatal([&] { nabla_cuda_op_cumsum(cuda, f16); }, assert_text("src0->type == dst->type"));
}

// ACC's window against a brute-force walk of b's elements: each lands at off + i10 + i11·s11 +
// i12·s12 + i13·s13; every other element of dst is a copy of a.
struct acc_row {
    const char * name;
    int64_t ne1[4];
    int64_t s11, s12, s13, off;
};

TEST(CudaAcc, IndexMapAgainstBruteForce) {
    const acc_row rows[] = {
        {"dense corner", {3, 2, 1, 1}, 3, 6, 6, 0},
        {"offset", {3, 2, 1, 1}, 5, 10, 20, 7},
        {"row gaps", {2, 3, 2, 1}, 5, 16, 32, 1},
        {"plane and volume gaps", {2, 2, 2, 2}, 3, 7, 15, 2},
    };
    for (const acc_row & r : rows) {
        SCOPED_TRACE(r.name);
        // The farthest position written in these cases is 28, so the map is also asked about a
        // long tail behind the window, where -1 is expected.
        const int64_t ne = 64;
        std::vector<int64_t> want(ne, -1);
        // k numbers b's elements in packed order, innermost dimension first. In the offset case
        // i11 = 1 and i10 = 2 land at 7 + 2 + 5 = 14, which is element 5 of b.
        int64_t k = 0;
        for (int64_t i13 = 0; i13 < r.ne1[3]; ++i13) {
            for (int64_t i12 = 0; i12 < r.ne1[2]; ++i12) {
                for (int64_t i11 = 0; i11 < r.ne1[1]; ++i11) {
                    for (int64_t i10 = 0; i10 < r.ne1[0]; ++i10, ++k) {
                        const int64_t at = r.off + i10 + i11 * r.s11 + i12 * r.s12 + i13 * r.s13;
                        ASSERT_LT(at, ne);
                        want[at] = k;
                    }
                }
            }
        }
        for (int64_t i = 0; i < ne; ++i) {
            EXPECT_EQ(nabla_cuda_acc_src1_index(i, r.ne1[0], r.ne1[1], r.ne1[2], r.ne1[3], r.s11, r.s12, r.s13, r.off),
                      want[i])
                << "element " << i;
        }
    }
}

TEST(CudaAcc, PlanTakesByteStridesAsFloats) {
    auto ctx = tarn_test::make_ctx(1, true);
    nabla_tensor * a = nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_F32, 8, 4);
    nabla_tensor * b = nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_F32, 3, 2);
    nabla_tensor * dst = nabla_dup_tensor(ctx.get(), a);
    dst->op = NABLA_OP_ACC;
    dst->src[0] = a;
    dst->src[1] = b;
    // Three byte strides and then the byte offset; divided by 4 they become 8, 32, 32 and 2. The
    // two rows of b therefore start at elements 2 and 10 of the destination.
    const int32_t params[5] = {32, 128, 128, 8, 0};
    memcpy(dst->op_params, params, sizeof(params));
    const nabla_cuda_acc_plan p = nabla_cuda_plan_acc(dst);
    EXPECT_EQ(p.ne, 32);
    EXPECT_EQ(p.s11, 8);
    EXPECT_EQ(p.s12, 32);
    EXPECT_EQ(p.s13, 32);
    EXPECT_EQ(p.off, 2);
    EXPECT_EQ(p.grid.x, 1u);
    b->type = NABLA_TYPE_F16;
    expect_fatal([&] { nabla_cuda_plan_acc(dst); }, assert_text("src1->type == NABLA_TYPE_F32"));
}

TEST(CudaArange, FourElementsAsTheCpuAndAWrongLengthAborts) {
    auto ctx = tarn_test::make_ctx(1);
    // 1.0 / 0.3 is about 3.33, rounded up to 4 elements: 0, 0.3, 0.6 and 0.9.
    nabla_tensor * r = nabla_arange(ctx.get(), 0.0f, 1.0f, 0.3f);
    ASSERT_EQ(nabla_nelements(r), 4);
    const nabla_cuda_arange_plan p = nabla_cuda_plan_arange(r);
    EXPECT_EQ(p.n, 4);
    EXPECT_EQ(p.grid.x, 1u);
    tarn_test::cpu_compute(ctx.get(), r);
    for (int i = 0; i < 4; ++i) {
        const float got = nabla_cuda_arange_value(i, p.start, p.step);
        EXPECT_EQ(got, ((const float *) r->data)[i]) << i;
        EXPECT_EQ(got, std::fmaf((float) i, 0.3f, 0.0f)) << i;
    }
    for (int64_t wrong : {3, 5}) {
        nabla_tensor * w = nabla_arange(ctx.get(), 0.0f, 1.0f, 0.3f);
        // The length and the strides that follow from it change together, to one below and one
        // above the 4 elements that the range yields, so the node disagrees only with its own
        // parameters.
        w->ne[0] = wrong;
        w->nb[1] = w->nb[2] = w->nb[3] = wrong * sizeof(float);
        expect_fatal([&] { nabla_cuda_plan_arange(w); }, assert_text("nabla_nelements(dst) == steps"));
    }
}

TEST(CudaDiag, VectorsOnTheDiagonalInF32AndF16) {
    for (nabla_type type : {NABLA_TYPE_F32, NABLA_TYPE_F16}) {
        SCOPED_TRACE(nabla_type_name(type));
        auto ctx = tarn_test::make_ctx(1, true);
        nabla_tensor * src = nabla_new_tensor_4d(ctx.get(), type, 3, 1, 2, 1);
        nabla_tensor * dst = nabla_new_tensor_4d(ctx.get(), type, 3, 3, 2, 1);
        dst->op = NABLA_OP_DIAG;
        dst->src[0] = src;
        const nabla_cuda_diag_plan p = nabla_cuda_plan_diag(dst);
        EXPECT_EQ(p.type, type);
        EXPECT_EQ(p.n, 18);
        for (int64_t i = 0; i < p.n; ++i) {
            // Position 13 splits into i0 = 1, i1 = 1, i2 = 1 and reads source element 1 * 3 + 1 =
            // 4. Position 10 has i0 = 1 but i1 = 0, so it is off the diagonal and gives -1.
            const int64_t i0 = i % 3, i1 = (i / 3) % 3, i2 = i / 9;
            EXPECT_EQ(nabla_cuda_diag_src_index(i, 3, 3, 2), i0 == i1 ? i2 * 3 + i0 : -1) << i;
        }
    }
    auto ctx = tarn_test::make_ctx(1, true);
    nabla_tensor * src = nabla_new_tensor_4d(ctx.get(), NABLA_TYPE_BF16, 3, 1, 1, 1);
    nabla_tensor * dst = nabla_new_tensor_4d(ctx.get(), NABLA_TYPE_BF16, 3, 3, 1, 1);
    dst->op = NABLA_OP_DIAG;
    dst->src[0] = src;
    expect_fatal([&] { nabla_cuda_plan_diag(dst); }, "unsupported type");
    // The type is still the refused one, so the expected message also fixes the order of the
    // checks: shape before type.
    src->ne[1] = 2;
    expect_fatal([&] { nabla_cuda_plan_diag(dst); }, assert_text("ne01 == 1"));
}

TEST(CudaAddId, OneBlockPerRowCappedAt768Threads) {
    auto ctx = tarn_test::make_ctx(4, true);
    nabla_tensor * a = nabla_new_tensor_3d(ctx.get(), NABLA_TYPE_F32, 1000, 4, 3);
    nabla_tensor * b = nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_F32, 1000, 8);
    nabla_tensor * ids = nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_I32, 4, 3);
    nabla_tensor * dst = nabla_add_id(ctx.get(), a, b, ids);
    // 1000 columns exceed the cap of 768 threads, so some threads must handle a second element.
    // The grid has one block for each of the 4 x 3 rows, and the strides stay in bytes: 1000 * 4
    // for b, 4 * 4 for the ids.
    const nabla_cuda_add_id_plan p = nabla_cuda_plan_add_id(dst);
    EXPECT_EQ(p.block.x, 768u);
    EXPECT_EQ(p.grid.x, 4u);
    EXPECT_EQ(p.grid.y, 3u);
    EXPECT_EQ(p.ne0, 1000);
    EXPECT_EQ(p.ne1, 4);
    EXPECT_EQ(p.nb11, 4000u);
    EXPECT_EQ(p.nb21, 16u);
    ids->type = NABLA_TYPE_F32;
    expect_fatal([&] { nabla_cuda_plan_add_id(dst); }, assert_text("src2->type == NABLA_TYPE_I32"));
}

TEST(CudaMoeReduction, FusedTermsInSlotOrderAndTheScale) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    const int64_t ne0 = 5, tokens = 3;
    for (int n_used : {2, 4, 15}) {
        SCOPED_TRACE(n_used);
        // Experts are laid out by token, then slot, then component, so slot e of token t begins at
        // (t * n_used + e) * ne0. Weights and scales hold one value per slot.
        std::vector<float> experts(ne0 * n_used * tokens), weights(n_used * tokens), ones(n_used * tokens, 1.0f),
            scale(n_used * tokens);
        for (float & v : experts) {
            v = u(rng);
        }
        for (float & v : weights) {
            v = u(rng);
        }
        for (float & v : scale) {
            v = u(rng);
        }
        for (int64_t t = 0; t < tokens; ++t) {
            for (int64_t c = 0; c < ne0; ++c) {
                const int64_t base = t * n_used;
                // Slot 0 is a plain product and later slots are fused onto it in ascending order.
                // Rounding depends on that order and the checks below allow no tolerance, so
                // reordering the slots or splitting the fused step could fail them.
                float plain = experts[base * ne0 + c] * weights[base];
                float scaled = (scale[base] * experts[base * ne0 + c]) * weights[base];
                for (int e = 1; e < n_used; ++e) {
                    const float x = experts[(base + e) * ne0 + c];
                    plain = std::fmaf(x, weights[base + e], plain);
                    scaled = std::fmaf(scale[base + e] * x, weights[base + e], scaled);
                }
                const float * E = experts.data();
                EXPECT_EQ(nabla_cuda_moe_reduce_value(E, nullptr, weights.data(), ne0, n_used, t, c), plain);
                // A scale of all ones has to match a null scale exactly, since multiplying by 1
                // does not round.
                EXPECT_EQ(nabla_cuda_moe_reduce_value(E, ones.data(), weights.data(), ne0, n_used, t, c), plain);
                EXPECT_EQ(nabla_cuda_moe_reduce_value(E, scale.data(), weights.data(), ne0, n_used, t, c), scaled);
            }
        }
    }
}

TEST(CudaMoeReduction, PlanAndChecks) {
    auto ctx = tarn_test::make_ctx(1, true);
    nabla_tensor * experts = nabla_new_tensor_4d(ctx.get(), NABLA_TYPE_F32, 600, 4, 3, 2);
    nabla_tensor * weights = nabla_new_tensor_3d(ctx.get(), NABLA_TYPE_F32, 4, 3, 2);
    nabla_tensor * dst = nabla_new_tensor_3d(ctx.get(), NABLA_TYPE_F32, 600, 3, 2);
    const nabla_cuda_moe_reduce_plan p = nabla_cuda_plan_moe_weighted_reduction(experts, nullptr, weights, dst);
    // The two trailing dimensions, 3 and 2, are flattened into 6 columns of blocks, and the 600
    // components are split over 3 blocks.
    EXPECT_EQ(p.grid.x, 6u);
    EXPECT_EQ(p.grid.y, 3u);
    EXPECT_EQ(p.ne0, 600);
    EXPECT_EQ(p.n_expert_used, 4);
    // A null scale was accepted above; one that is present has to be f32. The shape matches the
    // weights, so only the type is wrong.
    nabla_tensor * scale = nabla_new_tensor_3d(ctx.get(), NABLA_TYPE_F16, 4, 3, 2);
    expect_fatal([&] { nabla_cuda_plan_moe_weighted_reduction(experts, scale, weights, dst); },
                 assert_text("expert_scale == nullptr || expert_scale->type == NABLA_TYPE_F32"));
}

}   // namespace
