// The CUDA normalizations without a GPU: the RMS shape choice, the block sizes of the other
// norms, the entries' fatal checks, and every thread of the planned kernels run on the host
// (partials summed, then the stores) against the CPU backend's normalizations.
#include "cuda-test-support.h"
#include "base/nabla-impl.h"
#include "ops/norm-rope/cuda-norm-plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using tarn_test::assert_text;
using tarn_test::cpu_compute;
using tarn_test::ctx_ptr;
using tarn_test::expect_close;
using tarn_test::expect_fatal;
using tarn_test::fake_data;
using tarn_test::fill_uniform;
using tarn_test::make_ctx;

// Fake addresses are enough because the shape depends on the column count, types, layouts and
// alignment, not on the values. The vector form takes four columns at a time and needs a column
// count divisible by 4.
TEST(CudaNormPlan, RmsShapes) {
    ctx_ptr ctx = make_ctx(1, true);
    nabla_context * c = ctx.get();
    auto x_of = [&](int64_t ncols) { return fake_data(nabla_new_tensor_2d(c, NABLA_TYPE_F32, ncols, 3)); };
    nabla_tensor * base = x_of(4100);
    // The view starts one float into its parent, so its address is 4 past a 16-byte boundary. Its
    // 4096 columns would otherwise get the vector form, which leaves alignment as the only reason
    // for the scalar one.
    nabla_tensor * offset = fake_data(nabla_view_2d(c, base, 4096, 3, base->nb[1], 4), 0x100004);
    nabla_tensor * w1 = fake_data(nabla_new_tensor_1d(c, NABLA_TYPE_F32, 1), 0x200000);
    nabla_tensor * w4096 = fake_data(nabla_new_tensor_1d(c, NABLA_TYPE_F32, 4096), 0x200000);
    // Four bf16 elements take 8 bytes, so an 8-byte boundary is enough for them where four floats
    // need 16.
    nabla_tensor * bf = fake_data(nabla_new_tensor_2d(c, NABLA_TYPE_BF16, 4096, 3), 0x100008);
    struct row {
        const char * name;
        nabla_tensor * x;
        nabla_tensor * w;
        bool vec;
        // vpt is the number of four-element vectors each thread handles. 16384 columns are 4096
        // vectors, 4 for each of 1024 threads; 16388 columns are 4097 vectors, which would need a
        // fifth, so that row falls back to scalar.
        int block, vpt;
        // Shared memory in bytes. It is 0 for a block of 32 threads, a single warp, because there
        // are no sums from other warps to combine.
        size_t shmem;
    };
    const row rows[] = {
        {"4096 columns: vector, 1024 threads", x_of(4096), nullptr, true, 1024, 1, 128},
        {"16384 columns: 4 vectors per thread", x_of(16384), nullptr, true, 1024, 4, 128},
        {"16388 columns: scalar 1024", x_of(16388), nullptr, false, 1024, 1, 128},
        {"6 columns: scalar 256", x_of(6), nullptr, false, 256, 1, 128},
        {"128 columns: vector, 32 threads, no slots", x_of(128), nullptr, true, 32, 1, 0},
        {"132 columns: vector, 128 threads", x_of(132), nullptr, true, 128, 1, 128},
        {"2048 columns: vector, 512 threads", x_of(2048), nullptr, true, 512, 1, 128},
        {"a view 4 bytes off a 16-byte boundary: scalar", offset, nullptr, false, 1024, 1, 128},
        {"bf16 at an 8-byte boundary: vector", bf, nullptr, true, 1024, 1, 128},
        {"a weight of ne0 1: scalar", x_of(4096), w1, false, 1024, 1, 128},
        {"a full-row weight: vector", x_of(4096), w4096, true, 1024, 1, 128},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        // The destination address is a multiple of 16 and there is no bias, so only x and the
        // weight decide the result.
        const nabla_cuda_rms_shape s = nabla_cuda_rms_shape_for(r.x, (void *) 0x400000, r.w, nullptr);
        EXPECT_EQ(s.vec, r.vec);
        EXPECT_EQ(s.block, r.block);
        EXPECT_EQ(s.vpt, r.vpt);
        EXPECT_EQ(s.shmem, r.shmem);
    }
}

TEST(CudaNormPlan, BlocksGridsAndForms) {
    ctx_ptr ctx = make_ctx(1, true);
    nabla_context * c = ctx.get();
    auto x_of = [&](int64_t ncols) { return nabla_new_tensor_2d(c, NABLA_TYPE_F32, ncols, 3); };
    // Plans a normalization followed by a multiplication with a full-row weight and no bias, the
    // form that counts as variant 1.
    auto fused = [&](int64_t ncols) {
        nabla_tensor * x = x_of(ncols);
        nabla_tensor * n = nabla_norm(c, x, 1e-5f);
        nabla_tensor * m = nabla_mul(c, n, nabla_new_tensor_1d(c, NABLA_TYPE_F32, ncols));
        return nabla_cuda_plan_norm(n, m, nullptr);
    };
    // Each pair of lengths straddles a switch in block size. The plain norm and the L2 norm go
    // from 32 to 1024 threads at 1024 columns, while the fused norm goes from 256 to 1024 only
    // above 2048.
    EXPECT_EQ(nabla_cuda_plan_norm(nabla_norm(c, x_of(1000), 1e-5f), nullptr, nullptr).shape.block, 32);
    EXPECT_EQ(nabla_cuda_plan_norm(nabla_norm(c, x_of(1000), 1e-5f), nullptr, nullptr).shape.shmem, 0u);
    EXPECT_EQ(nabla_cuda_plan_norm(nabla_norm(c, x_of(1024), 1e-5f), nullptr, nullptr).shape.block, 1024);
    EXPECT_EQ(fused(2048).shape.block, 256);
    EXPECT_EQ(fused(2049).shape.block, 1024);
    EXPECT_EQ(fused(2049).variant, 1);
    EXPECT_EQ(nabla_cuda_plan_l2_norm(nabla_l2_norm(c, x_of(1023), 1e-5f)).shape.block, 32);
    EXPECT_EQ(nabla_cuda_plan_l2_norm(nabla_l2_norm(c, x_of(1024), 1e-5f)).shape.block, 1024);

    // 70000 channels: grid y is clamped, the kernels walk the rest
    nabla_tensor * wide = nabla_new_tensor_3d(c, NABLA_TYPE_F32, 8, 2, 70000);
    const nabla_cuda_rows_plan w = nabla_cuda_plan_rms_norm(nabla_rms_norm(c, wide, 1e-6f));
    // One block per row in x and per channel in y. With y cut to 65535, 4465 channels have no
    // block of their own, so nchannels has to keep the full 70000 for the kernels to know how far
    // to walk.
    EXPECT_EQ(w.grid.x, 2u);
    EXPECT_EQ(w.grid.y, 65535u);
    EXPECT_EQ(w.args.nchannels, 70000);

    // GROUP_NORM: 32 groups over 64 channels, 2 channels of ne00 ne01 elements each
    nabla_tensor * img = nabla_new_tensor_4d(c, NABLA_TYPE_F32, 8, 8, 64, 3);
    const nabla_cuda_group_norm_plan g = nabla_cuda_plan_group_norm(nabla_group_norm(c, img, 32, 1e-6f));
    // 64 channels over 32 groups make 2 per group, and a plane is 8 * 8 = 64 elements. Each group
    // of each sample has its own block, 32 * 3 = 96 in all.
    EXPECT_EQ(g.args.per_group, 2);
    EXPECT_EQ(g.args.plane, 64);
    EXPECT_EQ(g.blocks, 96u);
    EXPECT_EQ(g.block, 32);
    const nabla_cuda_group_span s = nabla_cuda_group_norm_span(g.args, 33);   // group 1 of sample 1
    // Block 33 is 1 * 32 + 1. Sample 1 skips 64 channels and group 1 skips 2 more, so the span
    // starts at element 66 * 64 = 4224 and covers 2 * 64 = 128.
    EXPECT_EQ(s.start, (64 + 2) * 64);
    EXPECT_EQ(s.count, 128);

    // the weight is either MUL operand; the output goes to the last node
    nabla_tensor * x = x_of(64);
    nabla_tensor * weight = nabla_new_tensor_1d(c, NABLA_TYPE_F32, 64);
    nabla_tensor * bias = nabla_new_tensor_1d(c, NABLA_TYPE_F32, 64);
    nabla_tensor * rms = nabla_rms_norm(c, x, 1e-6f);
    nabla_tensor * m_left = nabla_mul(c, rms, weight);
    // Built with an ordinary tensor of the full shape as the first operand, which the next line
    // replaces by the weight. The plan then has to find the normalization in src[1] and take the
    // other operand as the weight.
    nabla_tensor * m_right = nabla_mul(c, x_of(64), rms);
    m_right->src[0] = weight;   // the normalization as the second operand
    EXPECT_EQ(nabla_cuda_plan_fused_rms_norm_mul(rms, m_left, nullptr).args.w.data, weight->data);
    EXPECT_EQ(nabla_cuda_plan_fused_rms_norm_mul(rms, m_right, nullptr).variant, NABLA_CUDA_RMS_F32_MUL);
    EXPECT_EQ(nabla_cuda_plan_fused_rms_norm_mul(rms, m_right, nullptr).args.w.data, weight->data);
    nabla_tensor * add = nabla_add(c, m_left, bias);
    // Passing the add node selects the variant with a bias, and the plan then writes the result of
    // the whole chain where the add would have put it.
    const nabla_cuda_rows_plan ma = nabla_cuda_plan_fused_rms_norm_mul(rms, m_left, add);
    EXPECT_EQ(ma.variant, NABLA_CUDA_RMS_F32_MUL_ADD_F32);
    EXPECT_EQ(ma.args.b.data, bias->data);
    EXPECT_EQ(ma.args.dst, add->data);
}

TEST(CudaNormPlan, FatalChecks) {
    ctx_ptr ctx = make_ctx(1, true);
    nabla_context * c = ctx.get();
    nabla_tensor * x = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 64, 3);
    // The condition is eps >= 0, and a comparison with NaN is false, so a NaN is refused by the
    // same check as a negative value.
    expect_fatal([&] { (void) nabla_cuda_plan_rms_norm(nabla_rms_norm(c, x, NAN)); }, assert_text("eps >= 0.0f"));
    expect_fatal([&] { (void) nabla_cuda_plan_norm(nabla_norm(c, x, -1.0f), nullptr, nullptr); },
                 assert_text("eps >= 0.0f"));
    nabla_tensor * xi = nabla_new_tensor_2d(c, NABLA_TYPE_F16, 64, 3);
    expect_fatal([&] { (void) nabla_cuda_plan_rms_norm(nabla_rms_norm(c, xi, 1e-6f)); },
                 assert_text("src0->type == NABLA_TYPE_F32 || src0->type == NABLA_TYPE_BF16"));
    // Transposing swaps the strides: the 64 x 3 tensor becomes 3 x 64 with 256 bytes between the
    // elements of a row instead of 4, and the kernels need adjacent ones.
    nabla_tensor * t = nabla_transpose(c, x);
    expect_fatal([&] { (void) nabla_cuda_plan_rms_norm(nabla_rms_norm(c, t, 1e-6f)); }, assert_text("nb00 == ts0"));
    nabla_tensor * rms = nabla_rms_norm(c, x, 1e-6f);
    // This product does not read rms at all, so neither operand can be the normalization. The add
    // further down is the same case one step later: it does not read the product m.
    nabla_tensor * other = nabla_mul(c, x, x);
    expect_fatal([&] { (void) nabla_cuda_plan_fused_rms_norm_mul(rms, other, nullptr); }, assert_text("false"));
    nabla_tensor * m = nabla_mul(c, rms, x);
    expect_fatal([&] { (void) nabla_cuda_plan_fused_rms_norm_mul(rms, m, nabla_add(c, x, x)); }, assert_text("false"));
    // the gradient and the groups read dense rows
    nabla_tensor * back = nabla_rms_norm(c, x, 1e-6f);
    // The gradient node is made by building a forward normalization and changing its op and
    // sources.
    back->op = NABLA_OP_RMS_NORM_BACK;
    back->src[0] = t;
    back->src[1] = x;
    expect_fatal([&] { (void) nabla_cuda_plan_rms_norm_back(back); }, assert_text("nabla_is_contiguous(grad)"));
    back->src[0] = x;
    // A 3 x 64 tensor transposed is 64 x 3 again, the shape of the gradient, so only its layout is
    // at fault and the check on the second source is the one that fires.
    back->src[1] = nabla_transpose(c, nabla_new_tensor_2d(c, NABLA_TYPE_F32, 3, 64));
    expect_fatal([&] { (void) nabla_cuda_plan_rms_norm_back(back); }, assert_text("nabla_is_contiguous(src0f)"));
    nabla_tensor * img = nabla_new_tensor_3d(c, NABLA_TYPE_F32, 4, 4, 8);
    // Swapping the two axes of length 4 keeps the shape and changes only the strides, so the group
    // count stays valid and density alone fails.
    nabla_tensor * g = nabla_group_norm(c, nabla_permute(c, img, 1, 0, 2, 3), 4, 1e-6f);
    expect_fatal([&] { (void) nabla_cuda_plan_group_norm(g); }, assert_text("nabla_is_contiguous(src0)"));
    // destination offsets are 32-bit
    nabla_tensor * huge = nabla_rms_norm(c, x, 1e-6f);
    // A copy of the tensor's header with a larger ne[1], so nothing of that size is allocated: 64
    // * 2^26 is 2^32 elements, beyond INT32_MAX. The node keeps a pointer to this local, which
    // must live until the plan has been made.
    nabla_tensor big = *x;
    big.ne[1] = (int64_t) 1 << 26;
    huge->src[0] = &big;
    expect_fatal([&] { (void) nabla_cuda_plan_rms_norm(huge); }, assert_text("nabla_nelements(x) <= INT32_MAX"));
    nabla_tensor * g2 = nabla_group_norm(c, img, 4, NAN);
    expect_fatal([&] { (void) nabla_cuda_plan_group_norm(g2); }, assert_text("eps >= 0.0f"));
}

// ---------------------------------------------------------------------------------------------
// threads on the host against the CPU
// ---------------------------------------------------------------------------------------------

// Runs an RMS plan's threads: per (row, channel, sample) every thread's partial, their sum, then
// every thread's store.
template <int variant> void host_rms(const nabla_cuda_rows_plan & p) {
    using rule = typename std::conditional<
        variant == NABLA_CUDA_RMS_F32, nabla_cuda_rms<NABLA_TYPE_F32, NABLA_CUDA_RMS_PLAIN, NABLA_TYPE_F32>,
        typename std::conditional<
            variant == NABLA_CUDA_RMS_BF16, nabla_cuda_rms<NABLA_TYPE_BF16, NABLA_CUDA_RMS_PLAIN, NABLA_TYPE_F32>,
            typename std::conditional<
                variant == NABLA_CUDA_RMS_F32_SCALE,
                nabla_cuda_rms<NABLA_TYPE_F32, NABLA_CUDA_RMS_SCALE, NABLA_TYPE_F32>,
                typename std::conditional<
                    variant == NABLA_CUDA_RMS_F32_MUL,
                    nabla_cuda_rms<NABLA_TYPE_F32, NABLA_CUDA_RMS_MUL, NABLA_TYPE_F32>,
                    nabla_cuda_rms<NABLA_TYPE_F32, NABLA_CUDA_RMS_MUL_ADD, NABLA_TYPE_F32>>::type>::type>::type>::type;
    // The variant is a template argument because each one is a different rule type; the caller's
    // switch turns the plan's runtime value into it.
    const nabla_cuda_rows_args & a = p.args;
    const int B = p.shape.block;
    for (int sample = 0; sample < a.nsamples; ++sample)
        for (int channel = 0; channel < a.nchannels; ++channel)
            for (int row = 0; row < a.nrows; ++row) {
                // The source offset is 64-bit and the destination offset 32-bit, which is why the
                // plan refuses tensors with more than INT32_MAX elements.
                const int64_t src = nabla_cuda_rows_src(a, row, channel, sample);
                const int dst = nabla_cuda_rows_dst(a, row, channel, sample);
                if (p.shape.vec) {
                    // 16 floats per thread, room for the four vectors of four floats a thread may
                    // hold. What a thread loads for its partial stays here for its store, as in
                    // the kernel, so store_vec is not given a source offset.
                    std::vector<float> cache((size_t) B * 16);
                    float total = 0.0f;
                    // All partials are added before the first store, since each store needs the
                    // factor for the whole row. A kernel does the same inside one block by
                    // reducing over its threads.
                    for (int tid = 0; tid < B; ++tid) {
                        float(&c4)[4][4] = *(float(*)[4][4]) & cache[(size_t) tid * 16];
                        total += rule::template partial_vec<4>(a, src, tid, B, c4);
                    }
                    // The factor is 1 / sqrt(mean of squares + eps). For a row 3, 4 with eps near
                    // 0 the total is 25, the mean 12.5 and the factor about 0.283.
                    const float r = 1.0f / sqrtf(total / a.ncols + a.eps);
                    for (int tid = 0; tid < B; ++tid) {
                        float(&c4)[4][4] = *(float(*)[4][4]) & cache[(size_t) tid * 16];
                        rule::template store_vec<4>(a, dst, r, tid, B, c4, row, channel, sample);
                    }
                } else {
                    // The scalar form keeps no cache, so store is given the source offset and
                    // loads each element a second time.
                    float total = 0.0f;
                    for (int tid = 0; tid < B; ++tid)
                        total += rule::partial(a, src, tid, B);
                    const float r = 1.0f / sqrtf(total / a.ncols + a.eps);
                    for (int tid = 0; tid < B; ++tid)
                        rule::store(a, src, dst, r, tid, B, row, channel, sample);
                }
            }
}

TEST(CudaNormRun, RmsFormsAsTheCpu) {
    struct row {
        const char * name;
        nabla_type type;
        std::vector<int64_t> ne;
        int form;   // 0 plain, 1 scale, 2 mul, 3 mul add
        std::vector<int64_t> w_ne;
        bool vec;
    };
    // The weights cover the broadcast cases: one row reused for all 7 * 3 * 2 = 42 rows, and a
    // single value per row repeated over the 64 columns, which has to take the scalar form.
    const row rows[] = {
        {"f32 plain, vector", NABLA_TYPE_F32, {256, 5, 2, 1}, 0, {}, true},
        {"f32 plain, 4 vectors per thread", NABLA_TYPE_F32, {8192, 2, 1, 1}, 0, {}, true},
        {"f32 plain, scalar", NABLA_TYPE_F32, {70, 3, 2, 2}, 0, {}, false},
        {"bf16 plain, vector", NABLA_TYPE_BF16, {512, 3, 1, 1}, 0, {}, true},
        {"f32 scaled", NABLA_TYPE_F32, {96, 4, 1, 1}, 1, {}, true},
        {"weight of one row over 42 rows", NABLA_TYPE_F32, {64, 7, 3, 2}, 2, {64, 1, 1, 1}, true},
        {"weight of ne0 1 broadcast per row", NABLA_TYPE_F32, {64, 7, 3, 2}, 2, {1, 7, 1, 2}, false},
        {"weight and bias", NABLA_TYPE_F32, {128, 3, 2, 1}, 3, {128, 3, 1, 1}, true},
    };
    std::mt19937 rng(41);
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        ctx_ptr ctx = make_ctx(64);
        nabla_context * c = ctx.get();
        nabla_tensor * x = nabla_new_tensor_4d(c, r.type, r.ne[0], r.ne[1], r.ne[2], r.ne[3]);
        fill_uniform(x, rng);
        nabla_tensor * rms = nabla_rms_norm(c, x, 1e-5f);
        // out follows the last node of the chain, so one compute call evaluates everything the
        // form needs and leaves the expected values in out.
        nabla_tensor * out = rms;
        nabla_tensor * mul = nullptr;
        nabla_tensor * add = nullptr;
        if (r.form == 1)
            out = nabla_scale(c, rms, 0.75f);
        if (r.form >= 2) {
            nabla_tensor * w = nabla_new_tensor_4d(c, NABLA_TYPE_F32, r.w_ne[0], r.w_ne[1], r.w_ne[2], r.w_ne[3]);
            fill_uniform(w, rng);
            out = mul = nabla_mul(c, rms, w);
        }
        if (r.form == 3) {
            nabla_tensor * b = nabla_new_tensor_4d(c, NABLA_TYPE_F32, r.w_ne[0], r.w_ne[1], r.w_ne[2], r.w_ne[3]);
            fill_uniform(b, rng);
            out = add = nabla_add(c, mul, b);
        }
        cpu_compute(c, out);
        // Four spare floats pay for rounding the start up to a 16-byte boundary, which the vector
        // form needs. A vector's buffer is at least float-aligned, so at most 12 bytes are lost:
        // an address ending in 4 moves up to the next multiple of 16.
        std::vector<float> host((size_t) nabla_nelements(out) + 4);
        void * dst = (void *) (((uintptr_t) host.data() + 15) & ~(uintptr_t) 15);
        nabla_cuda_rows_plan p = r.form == 0   ? nabla_cuda_plan_rms_norm(rms)
                                 : r.form == 1 ? nabla_cuda_plan_fused_norm_scale(rms, out)
                                               : nabla_cuda_plan_fused_rms_norm_mul(rms, mul, add);
        // The plan points at the output tensor, which already holds the CPU result. Without this
        // change the host run would overwrite the values it is compared with.
        p.args.dst = dst;
        // The shape has to be worked out again because it depends on the destination's alignment,
        // and the destination has just changed. Weight and bias are both second operands here, as
        // the nodes above were built that way.
        p.shape = nabla_cuda_rms_shape_for(x, dst, mul ? (mul->src[1]) : nullptr, add ? add->src[1] : nullptr);
        EXPECT_EQ(p.shape.vec, r.vec);
        switch (p.variant) {
            case NABLA_CUDA_RMS_F32: host_rms<NABLA_CUDA_RMS_F32>(p); break;
            case NABLA_CUDA_RMS_BF16: host_rms<NABLA_CUDA_RMS_BF16>(p); break;
            case NABLA_CUDA_RMS_F32_SCALE: host_rms<NABLA_CUDA_RMS_F32_SCALE>(p); break;
            case NABLA_CUDA_RMS_F32_MUL: host_rms<NABLA_CUDA_RMS_F32_MUL>(p); break;
            default: host_rms<NABLA_CUDA_RMS_F32_MUL_ADD_F32>(p); break;
        }
        expect_close(out, dst, r.type == NABLA_TYPE_BF16 ? 1e-2f : 2e-5f);
    }
}

TEST(CudaNormRun, OtherNormsAsTheCpu) {
    std::mt19937 rng(42);
    ctx_ptr ctx = make_ctx(64);
    nabla_context * c = ctx.get();

    {   // NORM with a weight and a bias, by column
        SCOPED_TRACE("norm, weight and bias");
        nabla_tensor * x = nabla_new_tensor_3d(c, NABLA_TYPE_F32, 300, 4, 2);
        nabla_tensor * w = nabla_new_tensor_1d(c, NABLA_TYPE_F32, 300);
        nabla_tensor * b = nabla_new_tensor_1d(c, NABLA_TYPE_F32, 300);
        // Values between 0.5 and 3 have a mean near 1.75, so a missing subtraction of the mean
        // cannot pass unnoticed.
        fill_uniform(x, rng, 0.5f, 3.0f);
        fill_uniform(w, rng);
        fill_uniform(b, rng);
        nabla_tensor * n = nabla_norm(c, x, 1e-5f);
        nabla_tensor * m = nabla_mul(c, n, w);
        nabla_tensor * a = nabla_add(c, m, b);
        cpu_compute(c, a);
        std::vector<float> out((size_t) nabla_nelements(a));
        nabla_cuda_rows_plan p = nabla_cuda_plan_norm(n, m, a);
        p.args.dst = out.data();
        const int B = p.shape.block;
        for (int ch = 0; ch < p.args.nchannels; ++ch)
            for (int row = 0; row < p.args.nrows; ++row) {
                const int64_t src = nabla_cuda_rows_src(p.args, row, ch, 0);
                // One pass gathers both the sum and the sum of squares, from which mean and
                // variance follow: for 1 and 3 they are 4 and 10, so the mean is 2 and the
                // variance 10 / 2 - 4 = 1.
                nabla_cuda_sum2 t = {0.0f, 0.0f};
                for (int tid = 0; tid < B; ++tid) {
                    const nabla_cuda_sum2 s = nabla_cuda_norm_partial(p.args, src, tid, B);
                    t.sum += s.sum;
                    t.sumsq += s.sumsq;
                }
                // The two true arguments match the weight and bias given to the plan. The stores
                // start only after every thread's partial is in t.
                for (int tid = 0; tid < B; ++tid)
                    nabla_cuda_norm_store<true, true>(p.args, src, nabla_cuda_rows_dst(p.args, row, ch, 0), t, tid, B);
            }
        expect_close(a, out.data(), 1e-4f);
    }
    {   // L2 with a row whose norm is below eps
        SCOPED_TRACE("l2");
        nabla_tensor * x = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 40, 3);
        fill_uniform(x, rng);
        // Fills row 1 with 1e-4. Its norm is sqrt(40 * 1e-8), about 6.3e-4, far below the eps of
        // 0.1, so eps becomes the divisor and the output is 1e-4 / 0.1 = 1e-3.
        for (int i = 0; i < 40; ++i)
            ((float *) x->data)[40 + i] = 1e-4f;
        nabla_tensor * l2 = nabla_l2_norm(c, x, 0.1f);
        cpu_compute(c, l2);
        std::vector<float> out(120);
        nabla_cuda_rows_plan p = nabla_cuda_plan_l2_norm(l2);
        p.args.dst = out.data();
        for (int row = 0; row < 3; ++row) {
            // The sum of squares is taken directly here, so this block exercises only the store
            // and the way it splits the columns over threads. The rows are dense, so row * 40 is
            // both the source and the destination offset.
            float s = 0.0f;
            for (int i = 0; i < 40; ++i)
                s += ((float *) x->data)[row * 40 + i] * ((float *) x->data)[row * 40 + i];
            for (int tid = 0; tid < p.shape.block; ++tid)
                nabla_cuda_l2_norm_store(p.args, row * 40, row * 40, s, tid, p.shape.block);
        }
        EXPECT_FLOAT_EQ(out[40], 1e-4f / 0.1f);
        expect_close(l2, out.data(), 1e-5f);
    }
    {   // GROUP_NORM with a cut last group, per sample
        SCOPED_TRACE("group norm, 5 channels in groups of 3, two samples");
        // 5 channels in 2 groups round up to 3 per group, so the spans are 3 and 2 planes of 30
        // elements, 90 and 60. Two samples make 4 blocks.
        nabla_tensor * x = nabla_new_tensor_4d(c, NABLA_TYPE_F32, 6, 5, 5, 2);
        fill_uniform(x, rng, -1.0f, 4.0f);
        nabla_tensor * g = nabla_group_norm(c, x, 2, 1e-6f);
        cpu_compute(c, g);
        // Filled with -7, a value well outside what normalizing this input gives, so an element
        // that no thread writes shows up in the comparison.
        std::vector<float> out((size_t) nabla_nelements(g), -7.0f);
        nabla_cuda_group_norm_plan p = nabla_cuda_plan_group_norm(g);
        p.args.dst = out.data();
        EXPECT_EQ(p.blocks, 4u);
        for (uint32_t blk = 0; blk < p.blocks; ++blk) {
            const nabla_cuda_group_span s = nabla_cuda_group_norm_span(p.args, (int) blk);
            float sum = 0.0f;
            // Three passes over the same span, in this order: the sum gives the mean, the centring
            // pass needs the mean and returns the squares, and the scaling needs their total. Each
            // pass has to finish for all threads before the next one starts.
            for (int tid = 0; tid < p.block; ++tid)
                sum += nabla_cuda_group_norm_sum(p.args, s, tid, p.block);
            const float mean = sum / (float) s.count;
            float sq = 0.0f;
            for (int tid = 0; tid < p.block; ++tid)
                sq += nabla_cuda_group_norm_center(p.args, s, mean, tid, p.block);
            // Dividing by s.count and not by a full group's size is what keeps the cut group
            // right: its 60 elements would otherwise be averaged over 90.
            for (int tid = 0; tid < p.block; ++tid)
                nabla_cuda_group_norm_scale(p.args, s, 1.0f / sqrtf(sq / (float) s.count + p.args.eps), tid, p.block);
        }
        expect_close(g, out.data(), 1e-4f);
    }
    {   // RMS_NORM_BACK
        SCOPED_TRACE("rms norm back");
        nabla_tensor * grad = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 50, 4);
        nabla_tensor * xf = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 50, 4);
        fill_uniform(grad, rng);
        fill_uniform(xf, rng);
        // The forward builder gives the node its shape and eps; the op and both sources are then
        // replaced, the gradient first and the forward input second.
        nabla_tensor * back = nabla_rms_norm(c, grad, 1e-5f);
        back->op = NABLA_OP_RMS_NORM_BACK;
        back->src[0] = grad;
        back->src[1] = xf;
        cpu_compute(c, back);
        std::vector<float> out(200);
        nabla_cuda_norm_back_plan p = nabla_cuda_plan_rms_norm_back(back);
        p.args.dst = out.data();
        EXPECT_EQ(p.rows, 4u);
        for (uint32_t row = 0; row < p.rows; ++row) {
            // Two totals per row are carried through the same pair type as in the norm above, and
            // both must be complete before any thread stores its part of the row.
            nabla_cuda_sum2 t = {0.0f, 0.0f};
            for (int tid = 0; tid < p.block; ++tid) {
                const nabla_cuda_sum2 s = nabla_cuda_norm_back_partial(p.args, row, tid, p.block);
                t.sum += s.sum;
                t.sumsq += s.sumsq;
            }
            for (int tid = 0; tid < p.block; ++tid)
                nabla_cuda_norm_back_store(p.args, row, t, tid, p.block);
        }
        expect_close(back, out.data(), 1e-4f);
    }
}

}   // namespace
