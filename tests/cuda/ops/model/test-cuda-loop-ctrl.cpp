// The fused loop-control step without a GPU: the gate block size and the output rows per block,
// the launch geometry on planned tensors, the fatal token count and block size, the instance
// tables, and the kernels' arithmetic run on the host against the unfused ten-node graph on the
// CPU backend.
#include "cuda-test-support.h"
#include "ops/model/cuda-loop-ctrl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <vector>

namespace {

using tarn_test::assert_text;
using tarn_test::expect_fatal;

// Only cc, nsm and warp_size are set and the rest stays zero. The warp size is a parameter because
// the gate block is sized in whole warps: the fatal test passes 16 to reach a block size that has
// no instance.
nabla_cuda_device_entry device(int warp_size = 32) {
    nabla_cuda_device_entry d = {};
    d.cc = 890;
    d.nsm = 64;
    d.warp_size = warp_size;
    return d;
}

// The seven inputs and the output of one step, in the order the planner takes them.
struct step {
    nabla_tensor *prev, *x0, *cand, *x1, *W, *A, *B, *dst;
};

// A row of W spans 2 * F floats because it is multiplied with x0 and x1 joined along dimension 0.
// W gives H gate values per token, and the rows of A and B take those H values back to F outputs.
step make_step(nabla_context * c, int64_t F, int64_t T, int64_t H) {
    step s;
    s.prev = nabla_new_tensor_2d(c, NABLA_TYPE_F32, F, T);
    s.x0 = nabla_new_tensor_2d(c, NABLA_TYPE_F32, F, T);
    s.cand = nabla_new_tensor_2d(c, NABLA_TYPE_F32, F, T);
    s.x1 = nabla_new_tensor_2d(c, NABLA_TYPE_F32, F, T);
    s.W = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 2 * F, H);
    s.A = nabla_new_tensor_2d(c, NABLA_TYPE_F32, H, F);
    s.B = nabla_new_tensor_2d(c, NABLA_TYPE_F32, H, F);
    s.dst = nabla_new_tensor_2d(c, NABLA_TYPE_F32, F, T);
    return s;
}

// prev, x0, cand and x1 all have the shape F by T, so a swapped pair in this call would not show
// in the shapes. Keep the order in line with the planner's parameters.
nabla_cuda_loop_ctrl_plan plan_of(const nabla_cuda_device_entry & dev, const step & s) {
    return nabla_cuda_plan_loop_ctrl(dev, s.prev, s.x0, s.cand, s.x1, s.W, s.A, s.B, s.dst);
}

// Here n is the row length of W in floats, 2 * F, and not F itself.
TEST(CudaLoopCtrl, GateBlockSize) {
    struct row {
        const char * name;
        int64_t n;
        int warp_size;
        int want;
    };
    // The expected sizes fit one pair of floats per thread and pass: the smallest whole number of
    // warps, up to 256 threads, that needs the fewest passes. With n 700 and warps of 64 there are
    // 350 pairs: 128 threads need three passes, 192 need two, and 256 still need two, so 192 is
    // wanted.
    const row rows[] = {
        {"F 2048: eight warps", 4096, 32, 256},
        {"F 64: two warps, one pass", 128, 32, 64},
        {"F 32: one warp", 64, 32, 32},
        {"F 100: seven warps reach one pass", 200, 32, 128},
        {"F 4098: the largest block", 8196, 32, 256},
        {"two floats: one warp", 2, 32, 32},
        {"warp size 64: 192 threads reach the fewest passes", 700, 64, 192},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(loop_ctrl_gate_block_size(r.n, r.warp_size), r.want);
    }
}

TEST(CudaLoopCtrl, PlanGeometry) {
    struct row {
        const char * name;
        int64_t F, T, H;
        int gate_block, rows;
        unsigned out_blocks;
    };
    // The wanted row count is the largest power of two up to 8 that divides F, and the output
    // blocks are F / rows. So 4092 = 4 * 1023 gives 4 rows and 1023 blocks, and 6 gives 2 rows and
    // 3 blocks.
    const row rows[] = {
        {"F 2048", 2048, 4, 64, 256, 8, 256},
        {"F 64", 64, 1, 16, 64, 8, 8},
        {"F 32: one warp, no shared array", 32, 8, 8, 32, 8, 4},
        {"F 4098: two rows, 2049 blocks", 4098, 2, 32, 256, 2, 2049},
        {"F 4096: eight rows, 512 blocks", 4096, 2, 32, 256, 8, 512},
        {"F 4092: four rows", 4092, 3, 32, 256, 4, 1023},
        {"F 6: two rows", 6, 1, 4, 32, 2, 3},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        auto ctx = tarn_test::make_ctx(1, true);
        const step s = make_step(ctx.get(), r.F, r.T, r.H);
        const nabla_cuda_loop_ctrl_plan p = plan_of(device(), s);
        EXPECT_EQ(p.n_tokens, r.T);
        EXPECT_EQ(p.gate_block, r.gate_block);
        // One gate block serves one row of W. The tokens add no blocks along x, since the token
        // count selects the kernel instance instead.
        EXPECT_EQ(p.gate_grid.x, (unsigned) r.H);
        EXPECT_EQ(p.gate_threads.x, (unsigned) r.gate_block);
        EXPECT_EQ(p.rows, r.rows);
        EXPECT_EQ(p.out_grid.x, r.out_blocks);
        EXPECT_EQ(p.out_threads.x, 32u);
        EXPECT_EQ(p.out_threads.y, (unsigned) r.rows);
        EXPECT_EQ(p.args.F, r.F);
        EXPECT_EQ(p.args.H, r.H);
        // These tensors are contiguous, so the strides equal the width. StridesInFloats covers a
        // stride that differs from it.
        EXPECT_EQ(p.args.x0_stride, r.F);
        EXPECT_EQ(p.args.dst_stride, r.F);
        EXPECT_EQ(p.args.gate, nullptr);   // the entry takes it from the pool
    }
}

TEST(CudaLoopCtrl, StridesInFloats) {
    auto ctx = tarn_test::make_ctx(1, true);
    nabla_context * c = ctx.get();
    step s = make_step(c, 64, 2, 8);
    nabla_tensor * wide = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 96, 2);
    // The view shows 64 columns of rows that are 96 floats wide, so nb[1] is 384 bytes. The plan
    // has to give 96 for x1: neither the byte stride nor the visible width.
    s.x1 = nabla_view_2d(c, wide, 64, 2, wide->nb[1], 0);
    const nabla_cuda_loop_ctrl_plan p = plan_of(device(), s);
    EXPECT_EQ(p.args.x0_stride, 64);
    EXPECT_EQ(p.args.x1_stride, 96);
}

TEST(CudaLoopCtrl, FatalTokenCountAndBlockSize) {
    auto ctx = tarn_test::make_ctx(1, true);
    // Nine tokens is one past the limit of 8. The zero below checks the other end of the same
    // assertion.
    const step nine = make_step(ctx.get(), 64, 9, 8);
    expect_fatal([&] { plan_of(device(), nine); }, assert_text("n_tokens >= 1 && n_tokens <= LOOP_CTRL_MAX_TOKENS"));
    const step none = make_step(ctx.get(), 64, 0, 8);
    expect_fatal([&] { plan_of(device(), none); }, assert_text("n_tokens >= 1 && n_tokens <= LOOP_CTRL_MAX_TOKENS"));
    // a warp of 16 lanes makes a 16-thread block, which has no instance
    const step s = make_step(ctx.get(), 8, 2, 8);
    expect_fatal([&] { plan_of(device(16), s); }, "fatal error");
    // These two calls go straight to the lookups, without a plan: a block size of 48 and an index
    // of 9 have no entry, and each lookup has to stop the program rather than return a null
    // function.
    expect_fatal([] { nabla_cuda_loop_ctrl_gate_instance(2, 48); }, "fatal error");
    expect_fatal([] { nabla_cuda_loop_ctrl_out_instance(9); }, "fatal error");
}

// Every instance the tables hold exists (the program links against all 64 + 8) and is distinct,
// and every plan over widths and token counts resolves.
TEST(CudaLoopCtrl, InstanceTables) {
    // Sets drop duplicates, so an instance entered twice in a table shows as a size below 64 or 8.
    std::set<nabla_cuda_loop_ctrl_launch_fn> gate, out;
    for (int t = 1; t <= LOOP_CTRL_MAX_TOKENS; ++t) {
        for (int bs : nabla_cuda_loop_ctrl_gate_sizes) {
            const nabla_cuda_loop_ctrl_launch_fn f = nabla_cuda_loop_ctrl_gate_instance(t, bs);
            EXPECT_NE(f, nullptr);
            gate.insert(f);
        }
        out.insert(nabla_cuda_loop_ctrl_out_instance(t));
    }
    EXPECT_EQ(gate.size(), 64u);
    EXPECT_EQ(out.size(), 8u);
    auto ctx = tarn_test::make_ctx(4, true);
    // The step of 34 from 2 keeps F even and gives 62 widths, the last being 2076. Each is planned
    // with all token counts.
    for (int64_t F = 2; F <= 2100; F += 34) {
        for (int64_t T = 1; T <= LOOP_CTRL_MAX_TOKENS; ++T) {
            const nabla_cuda_loop_ctrl_plan p = plan_of(device(), make_step(ctx.get(), F, T, 16));
            EXPECT_NE(nabla_cuda_loop_ctrl_gate_instance(p.n_tokens, p.gate_block), nullptr);
            // The output blocks cover F only if the rows per block divide it. A remainder would
            // leave rows without a block.
            EXPECT_EQ(F % p.rows, 0);
        }
    }
}

void fill(nabla_tensor * t, std::mt19937 & rng, float lo, float hi) { tarn_test::fill_uniform(t, rng, lo, hi); }

// The two kernels' sums in their pair order (W's first F columns against x0, the rest against x1),
// and the output element as the device computes it, against the ten nodes on the CPU.
TEST(CudaLoopCtrl, HostArithmeticMatchesUnfusedGraph) {
    // F is even, so each input splits into whole pairs, here 5 from x0 and 5 from x1.
    const int64_t F = 10, T = 3, H = 6;
    auto ctx = tarn_test::make_ctx(4);
    nabla_context * c = ctx.get();
    step s = make_step(c, F, T, H);
    std::mt19937 rng(7);
    for (nabla_tensor * t : {s.prev, s.x0, s.cand, s.x1}) {
        fill(t, rng, -1.0f, 1.0f);
    }
    for (nabla_tensor * t : {s.W, s.A, s.B}) {
        fill(t, rng, -0.5f, 0.5f);
    }
    // The reference is prev - tanh(A g) * prev + tanh(B g) * cand, where g is W times the joined
    // inputs. Both products with A and B share the one g, as both sums below share one gate array.
    nabla_tensor * g = nabla_mul_mat(c, s.W, nabla_concat(c, s.x0, s.x1, 0));
    nabla_tensor * keep = nabla_sub(c, s.prev, nabla_mul(c, nabla_tanh(c, nabla_mul_mat(c, s.A, g)), s.prev));
    nabla_tensor * ref = nabla_add(c, keep, nabla_mul(c, nabla_tanh(c, nabla_mul_mat(c, s.B, g)), s.cand));
    tarn_test::cpu_compute(c, ref);

    const float * W = (const float *) s.W->data;
    const float * A = (const float *) s.A->data;
    const float * B = (const float *) s.B->data;
    // Gate values lie token by token, H floats each, so row r of token t is at t * H + r.
    std::vector<float> gate((size_t) (T * H));
    for (int64_t t = 0; t < T; ++t) {
        const float * x0 = (const float *) s.x0->data + t * F;
        const float * x1 = (const float *) s.x1->data + t * F;
        for (int64_t r = 0; r < H; ++r) {
            float acc = 0.0f;
            for (int64_t i = 0; i < F; ++i) {   // pairs
                // The pair index i runs over the joined input without building it. With F 10, i =
                // 7 reads x1[4] and x1[5], against columns 14 and 15 of W.
                const float * in = i < F / 2 ? x0 + 2 * i : x1 + 2 * (i - F / 2);
                // The inner fmaf adds the even column before the outer one adds the odd. Changing
                // this nesting changes the rounding and departs from the pair order under test.
                acc = fmaf(W[r * 2 * F + 2 * i + 1], in[1], fmaf(W[r * 2 * F + 2 * i], in[0], acc));
            }
            gate[(size_t) (t * H + r)] = acc;
        }
    }
    std::vector<float> got((size_t) (F * T));
    for (int64_t t = 0; t < T; ++t) {
        for (int64_t r = 0; r < F; ++r) {
            float sA = 0.0f, sB = 0.0f;
            for (int64_t i = 0; i < H; ++i) {
                sA = fmaf(A[r * H + i], gate[(size_t) (t * H + i)], sA);
                sB = fmaf(B[r * H + i], gate[(size_t) (t * H + i)], sB);
            }
            const float p = ((const float *) s.prev->data)[t * F + r];
            const float cd = ((const float *) s.cand->data)[t * F + r];
            // The output formula is called rather than written out again, so a change to the
            // shared function is tested here too.
            got[(size_t) (t * F + r)] = nabla_cuda_loop_ctrl_value(p, cd, sA, sB);
        }
    }
    // A tolerance is needed because the two sides need not add the products in the same order, and
    // float sums depend on it.
    tarn_test::expect_close(ref, got.data(), 1e-5f);
}

}   // namespace
