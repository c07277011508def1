// The CUDA state-space operations without a GPU: the convolution's kernel choice, geometry and
// checks; the scan's path on fake devices and its checks; the chunked scan's buffers, chunks and
// matrix products, fed to a double-precision evaluation of the chunk formulas and compared with the
// CPU backend's SSM_SCAN; the convolution-residual plan; the element functions against the CPU
// backend; and the instance tables every accepted plan names.
#include "cuda-test-support.h"
#include "backend/cuda-op-switch.h"
#include "backend/cuda-support.h"
#include "ops/recurrent/cuda-ssm-kernels.h"
#include "ops/recurrent/cuda-ssm-threads.h"
#include "ops/recurrent/cuda-ssm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using tarn_test::assert_text;
using tarn_test::expect_fatal;

// The tap counts for which a convolution kernel exists. KernelChoiceAndGeometry pairs them by
// index with its table of shared-memory sizes, and EveryAcceptedPlanResolves counts four instances
// for each, so a size added here changes the table, the loop bound of 7 and the total of 28.
const int64_t conv_sizes[] = {2, 3, 4, 5, 7, 9, 15};

// An SSM_CONV node over records only: nc taps, nr channels, n_t tokens, n_s sequences.
nabla_tensor * conv_node(nabla_context * c, int64_t nc, int64_t nr, int64_t n_t, int64_t n_s) {
    // Each output token reads nc consecutive samples, so a row needs nc - 1 samples beyond the
    // token count. With 8 tokens and 4 taps a row has 11 samples, and the last window covers
    // samples 7 to 10.
    nabla_tensor * sx = nabla_new_tensor_3d(c, NABLA_TYPE_F32, n_t + nc - 1, nr, n_s);
    nabla_tensor * w = nabla_new_tensor_2d(c, NABLA_TYPE_F32, nc, nr);
    return nabla_ssm_conv(c, sx, w);
}

TEST(CudaSsmConvPlan, KernelChoiceAndGeometry) {
    const struct {
        const char * name;
        int64_t nc, nr, n_t, n_s;
        bool long_token;
        // Sequences run along x, blocks of 128 channels along y and tiles of 32 tokens along z.
        // For 384 channels, 100 tokens and 2 sequences that is 2, 384 / 128 = 3 and ceil(100 / 32)
        // = 4. The short kernel keeps z at 1 whatever the token count.
        dim3 grid;
        // Dynamic shared memory in bytes, used by the long kernel alone. A tile stages 32 + nc - 1
        // samples for each of 128 channels, so 4 taps need 128 * 35 * 4 = 17920 bytes.
        size_t shared;
    } rows[] = {
        {"32 tokens: the short kernel", 4, 256, 32, 3, false, dim3(3, 2, 1), 0},
        {"33 tokens: two tiles, the second of one token", 4, 256, 33, 3, true, dim3(3, 2, 2), 17920},
        {"40 tokens of 4 taps: the last tile of 8 tokens", 4, 128, 40, 1, true, dim3(1, 1, 2), 17920},
        {"no tokens: the short kernel writes nothing", 4, 128, 0, 2, false, dim3(2, 1, 0 + 1), 0},
        {"15 taps", 15, 384, 100, 2, true, dim3(2, 3, 4), 23552},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        tarn_test::ctx_ptr ctx = tarn_test::make_ctx(1, true);
        const nabla_cuda_ssm_conv_plan p =
            nabla_cuda_plan_ssm_conv(conv_node(ctx.get(), r.nc, r.nr, r.n_t, r.n_s), nullptr, nullptr);
        EXPECT_EQ(p.geometry.long_token, r.long_token);
        EXPECT_EQ(p.geometry.grid.x, r.grid.x);
        EXPECT_EQ(p.geometry.grid.y, r.grid.y);
        EXPECT_EQ(p.geometry.grid.z, r.grid.z);
        EXPECT_EQ(p.geometry.block.x, 128u);
        EXPECT_EQ(p.geometry.shared_bytes, r.shared);
        EXPECT_FALSE(p.silu);
        EXPECT_EQ(p.bias, nullptr);
        // the last tile's tokens and the row it may read
        if (r.long_token) {
            // The grid's z counts whole tiles, so what the full tiles before the last one leave
            // over is the last tile's work: 33 tokens over 2 tiles leave 33 - 32 = 1, and 40
            // tokens leave 8.
            const int64_t last = r.n_t - 32 * (int64_t) (p.geometry.grid.z - 1);
            EXPECT_EQ(last, r.n_t == 33 ? 1 : r.n_t == 40 ? 8 : last);
            EXPECT_EQ(p.sx->ne[0], r.n_t + r.nc - 1);
        }
    }
    // 128 * (32 + nc - 1) floats for the seven sizes
    const size_t shared[] = {16896, 17408, 17920, 18432, 19456, 20480, 23552};
    // The index pairs conv_sizes with the table above, so both must keep the same order. The
    // launch is asked for 64 tokens because at 32 or fewer the short kernel would be chosen and
    // would report no shared memory.
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(nabla_cuda_ssm_conv_plan_launch(conv_sizes[i], 128, 64, 1).shared_bytes, shared[i]) << conv_sizes[i];
    }
}

TEST(CudaSsmConvPlan, FatalChecks) {
    // 6 lies in a gap between accepted sizes, while 1 and 16 lie just outside both ends of the
    // list. A plain range check would let 6 through.
    for (int64_t nc : {6, 1, 16}) {
        expect_fatal(
            [&] {
                tarn_test::ctx_ptr ctx = tarn_test::make_ctx(1, true);
                (void) nabla_cuda_plan_ssm_conv(conv_node(ctx.get(), nc, 128, 8, 1), nullptr, nullptr);
            },
            "Only support kernel sizes 2, 3, 4, 5, 7, 9, 15 right now.");
    }
    // 192 channels would fill one and a half blocks of 128 threads. The tap count is a valid 4
    // here, so the size check passes and the channel check is the one that stops.
    expect_fatal(
        [] {
            tarn_test::ctx_ptr ctx = tarn_test::make_ctx(1, true);
            (void) nabla_cuda_plan_ssm_conv(conv_node(ctx.get(), 4, 192, 8, 1), nullptr, nullptr);
        },
        assert_text("nr % threads == 0"));
    // An ADD handed over without a SiLU is refused: a bias can be fused only together with the
    // activation that follows it, while a SiLU without a bias is accepted, as the next test shows.
    expect_fatal(
        [] {
            tarn_test::ctx_ptr ctx = tarn_test::make_ctx(1, true);
            nabla_tensor * conv = conv_node(ctx.get(), 4, 128, 8, 1);
            nabla_tensor * b = nabla_new_tensor_1d(ctx.get(), NABLA_TYPE_F32, 128);
            (void) nabla_cuda_plan_ssm_conv(conv, nabla_add(ctx.get(), conv, b), nullptr);
        },
        assert_text("!fuse_bias || fuse_silu"));
    expect_fatal(
        [] {
            tarn_test::ctx_ptr ctx = tarn_test::make_ctx(1, true);
            nabla_tensor * conv = conv_node(ctx.get(), 4, 128, 8, 1);
            nabla_tensor * b = nabla_new_tensor_1d(ctx.get(), NABLA_TYPE_F32, 64);
            nabla_tensor * add = nabla_add(ctx.get(), conv, nabla_new_tensor_1d(ctx.get(), NABLA_TYPE_F32, 128));
            // The ADD is first built with a fitting bias of 128 and the 64-element one is put in
            // afterwards, so the planner's own length check is what meets the mismatch of 64
            // against nr = 128.
            add->src[1] = b;
            (void) nabla_cuda_plan_ssm_conv(conv, add, nabla_silu(ctx.get(), add));
        },
        assert_text("nabla_nelements(bias) == nr"));
}

TEST(CudaSsmConvPlan, FusedBiasIsTheOtherSource) {
    tarn_test::ctx_ptr ctx = tarn_test::make_ctx(1, true);
    nabla_context * c = ctx.get();
    nabla_tensor * conv = conv_node(c, 4, 128, 8, 2);
    nabla_tensor * b = nabla_new_tensor_1d(c, NABLA_TYPE_F32, 128);
    // Addition commutes, so a graph may hold the bias as either source. The planner has to take
    // whichever source is not the convolution; always taking the second would make the convolution
    // its own bias in the swapped case.
    nabla_tensor * add_after = nabla_add(c, conv, b);
    nabla_tensor * add_before = nabla_add(c, conv, b);
    // The swap is done on the finished node, which keeps the result shape it got when the
    // convolution came first.
    std::swap(add_before->src[0], add_before->src[1]);   // bias + conv
    for (nabla_tensor * add : {add_after, add_before}) {
        nabla_tensor * silu = nabla_silu(c, add);
        const nabla_cuda_ssm_conv_plan p = nabla_cuda_plan_ssm_conv(conv, add, silu);
        EXPECT_EQ(p.bias, b);
        EXPECT_EQ(p.out, silu);
        EXPECT_TRUE(p.silu);
    }
    // With no ADD the bias stays null, yet the output still moves on to the SiLU node. The kernel
    // writes to the last node of the fused run, not to the convolution's own tensor.
    nabla_tensor * silu_only = nabla_silu(c, conv);
    const nabla_cuda_ssm_conv_plan p = nabla_cuda_plan_ssm_conv(conv, nullptr, silu_only);
    EXPECT_EQ(p.bias, nullptr);
    EXPECT_EQ(p.out, silu_only);
}

// The element functions against the CPU backend's SSM_CONV -> ADD -> SILU and plain SSM_CONV.
TEST(CudaSsmConvThreads, MatchTheCpuBackend) {
    for (bool fused : {false, true}) {
        // The element functions take the tap count as a template argument, so each value listed
        // here needs its own branch in the call below. A third size added only to this list would
        // be computed with 7 taps.
        for (int64_t nc : {4, 7}) {
            SCOPED_TRACE(std::to_string(nc) + (fused ? " bias and SiLU" : " plain"));
            tarn_test::ctx_ptr ctx = tarn_test::make_ctx(16);
            nabla_context * c = ctx.get();
            const int64_t nr = 128, n_t = 40, n_s = 2;
            nabla_tensor * sx = nabla_new_tensor_3d(c, NABLA_TYPE_F32, n_t + nc - 1, nr, n_s);
            nabla_tensor * w = nabla_new_tensor_2d(c, NABLA_TYPE_F32, nc, nr);
            nabla_tensor * b = nabla_new_tensor_1d(c, NABLA_TYPE_F32, nr);
            // The seed is fixed, so each run sees the same inputs and a failure can be repeated.
            std::mt19937 rng(7);
            tarn_test::fill_uniform(sx, rng, -4.0f, 4.0f);
            tarn_test::fill_uniform(w, rng);
            tarn_test::fill_uniform(b, rng);
            nabla_tensor * conv = nabla_ssm_conv(c, sx, w);
            nabla_tensor * add = fused ? nabla_add(c, conv, b) : nullptr;
            nabla_tensor * silu = fused ? nabla_silu(c, add) : nullptr;
            nabla_tensor * out = fused ? silu : conv;
            // The reference has to be computed before the comparison reads it. In the fused case
            // the output is the SiLU, so the CPU graph covers the convolution, the addition and
            // the activation together.
            tarn_test::cpu_compute(c, out);
            const nabla_cuda_ssm_conv_plan p = nabla_cuda_plan_ssm_conv(conv, add, silu);
            std::vector<float> got((size_t) nabla_nelements(out));
            for (int64_t s = 0; s < n_s; ++s) {
                for (int64_t r = 0; r < nr; ++r) {
                    // The input is stored sample first, then channel, then sequence. With 4 taps a
                    // row has 43 samples, so sequence 1, channel 2 starts at (1 * 128 + 2) * 43 =
                    // 5590.
                    const float * row = (const float *) sx->data + (s * nr + r) * sx->ne[0];
                    const float * taps = (const float *) w->data + r * nc;
                    const float bias = p.bias ? ((const float *) p.bias->data)[r] : 0.0f;
                    for (int64_t t = 0; t < n_t; ++t) {
                        // The window slides one sample per token. At the last token, t = 39 with 4
                        // taps, it reads samples 39 to 42, and 42 is the last of the row's 43.
                        const float sum = nc == 4 ? nabla_cuda_ssm_conv_dot<4>(row + t, taps)
                                                  : nabla_cuda_ssm_conv_dot<7>(row + t, taps);
                        // The output puts the channel innermost, the reverse of the input, where a
                        // channel's samples lie side by side. Token 1 of sequence 0 therefore
                        // starts at got[128].
                        got[(size_t) ((s * n_t + t) * nr + r)] = p.silu ? nabla_cuda_ssm_conv_finish<true>(sum, bias)
                                                                        : nabla_cuda_ssm_conv_finish<false>(sum, bias);
                    }
                }
            }
            tarn_test::expect_close(out, got.data(), 2e-6f);
        }
    }
    // SiLU of 0 is 0; of -100 a signed zero
    EXPECT_EQ(nabla_cuda_ssm_conv_finish<true>(0.0f, 0.0f), 0.0f);
    // Taken as x / (1 + e^-x), the divisor overflows float at x = -100 because e^100 is beyond its
    // range, and -100 over infinity gives negative zero. Since -0.0f == 0.0f holds, the equality
    // check cannot see the sign and signbit has to test it.
    const float z = nabla_cuda_ssm_conv_finish<true>(-100.0f, 0.0f);
    EXPECT_EQ(z, 0.0f);
    EXPECT_TRUE(std::signbit(z));
}

//
// SSM_SCAN
//

struct scan_shape {
    // The order matters because the tables below fill this struct by position. K is the number of
    // state slots written behind the outputs, each slot holding the states of n_s sequences.
    // n_group has to divide n_head, as heads are assigned to groups by h / (n_head / n_group).
    int64_t d_state, head_dim, n_head, n_group, n_t, n_s, K;
    // True gives A a single value per head, the form the grouped and chunked paths are tested
    // with; false gives it d_state values per head, the form of the per-channel rows.
    bool a_per_head;
};

// An SSM_SCAN node; with data the tensors get memory (slots: n_s + 1).
nabla_tensor * scan_node(nabla_context * c, const scan_shape & s) {
    // One state slot more than there are sequences, so the ids can name a slot other than the
    // sequence's own number and a read that ignores them gives other values.
    nabla_tensor * st = nabla_new_tensor_4d(c, NABLA_TYPE_F32, s.d_state, s.head_dim, s.n_head, s.n_s + 1);
    nabla_tensor * x = nabla_new_tensor_4d(c, NABLA_TYPE_F32, s.head_dim, s.n_head, s.n_t, s.n_s);
    nabla_tensor * dt = nabla_new_tensor_3d(c, NABLA_TYPE_F32, s.n_head, s.n_t, s.n_s);
    nabla_tensor * A = nabla_new_tensor_2d(c, NABLA_TYPE_F32, s.a_per_head ? 1 : s.d_state, s.n_head);
    nabla_tensor * B = nabla_new_tensor_4d(c, NABLA_TYPE_F32, s.d_state, s.n_group, s.n_t, s.n_s);
    nabla_tensor * C = nabla_new_tensor_4d(c, NABLA_TYPE_F32, s.d_state, s.n_group, s.n_t, s.n_s);
    nabla_tensor * ids = nabla_new_tensor_1d(c, NABLA_TYPE_I32, s.n_s);
    // The argument order fixes the source numbers the other tests rely on: state 0, x 1, dt 2, A
    // 3, B 4, C 5 and ids 6. The slot count ends up in op_params[0].
    return nabla_ssm_scan(c, st, x, dt, A, B, C, ids, s.K);
}

TEST(CudaSsmScanPlan, PathOnFakeDevices) {
    // The rows sit on both sides of the limits: 128 and 129 tokens, 8192 and 8193 tokens, one and
    // two slots, capability 700 and 750. A moved limit then fails the row named after it. The
    // capability is a plain argument, so no device is asked.
    const struct {
        const char * name;
        scan_shape shape;
        int cc;
        nabla_cuda_ssm_scan_path path;
        // The token count built into a per-channel kernel, from 1 to 8. Zero stands for the
        // instance that takes the count at run time, as with 9 tokens, and it is also what the
        // grouped and chunked plans carry.
        int L;
    } rows[] = {
        {"129 tokens on 8.0: chunked", {128, 64, 4, 1, 129, 1, 1, true}, 800, NABLA_CUDA_SSM_SCAN_CHUNKED, 0},
        {"128 tokens: grouped", {128, 64, 4, 1, 128, 1, 1, true}, 800, NABLA_CUDA_SSM_SCAN_GROUP, 0},
        {"8193 tokens: grouped", {64, 16, 2, 1, 8193, 1, 1, true}, 800, NABLA_CUDA_SSM_SCAN_GROUP, 0},
        {"8192 tokens: chunked", {64, 16, 2, 1, 8192, 1, 1, true}, 800, NABLA_CUDA_SSM_SCAN_CHUNKED, 0},
        {"two slots: grouped", {128, 64, 4, 1, 300, 1, 2, true}, 800, NABLA_CUDA_SSM_SCAN_GROUP, 0},
        {"compute capability 7.0: grouped", {128, 64, 4, 1, 300, 1, 1, true}, 700, NABLA_CUDA_SSM_SCAN_GROUP, 0},
        {"7.5: chunked", {128, 64, 4, 1, 300, 1, 1, true}, 750, NABLA_CUDA_SSM_SCAN_CHUNKED, 0},
        {"head_dim 12: grouped", {64, 12, 4, 1, 300, 1, 1, true}, 800, NABLA_CUDA_SSM_SCAN_GROUP, 0},
        {"another vendor's code: grouped", {64, 16, 4, 1, 300, 1, 1, true}, 1048576, NABLA_CUDA_SSM_SCAN_GROUP, 0},
        {"per channel, 1 token", {16, 1, 128, 1, 1, 2, 1, false}, 800, NABLA_CUDA_SSM_SCAN_PER_CHANNEL, 1},
        {"per channel, 8 tokens", {16, 1, 256, 1, 8, 2, 1, false}, 800, NABLA_CUDA_SSM_SCAN_PER_CHANNEL, 8},
        {"per channel, 9 tokens: the count at run time",
         {16, 1, 128, 1, 9, 2, 1, false},
         800,
         NABLA_CUDA_SSM_SCAN_PER_CHANNEL,
         0},
        {"per channel, 300 tokens", {16, 1, 128, 1, 300, 2, 1, false}, 800, NABLA_CUDA_SSM_SCAN_PER_CHANNEL, 0},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        tarn_test::ctx_ptr ctx = tarn_test::make_ctx(1, true);
        nabla_tensor * node = scan_node(ctx.get(), r.shape);
        const nabla_cuda_ssm_scan_plan p = nabla_cuda_plan_ssm_scan(node, nullptr, r.cc);
        EXPECT_EQ(p.path, r.path);
        EXPECT_EQ(p.L, r.L);
        // The destination holds the outputs first and the states behind them, so the states begin
        // after as many floats as x has. The first row gives 64 * 4 * 129 = 33024 floats, or
        // 132096 bytes.
        EXPECT_EQ(p.state_offset, nabla_nelements(node->src[1]) * 4);
        // Without a fused target the states stay in the node's own destination, so both offsets
        // name the same place.
        EXPECT_EQ(p.target_offset, p.state_offset);
        // A slot holds the states of each sequence in turn, so moving to the next slot skips n_s
        // times the bytes of one sequence's state.
        EXPECT_EQ(p.slot_stride, r.shape.n_s * (int64_t) node->src[0]->nb[3]);
        if (p.path == NABLA_CUDA_SSM_SCAN_GROUP) {
            // A block has d_state threads, which is c warps of 32 lanes. One warp computes one
            // output row with c state entries in each lane, so a block finishes c rows. With
            // d_state 128 and 64 * 4 = 256 rows, c is 4 and the grid needs 64 blocks.
            const int64_t c = r.shape.d_state / 32;
            EXPECT_EQ(p.block.x, (unsigned) r.shape.d_state);
            EXPECT_EQ(p.grid.x, (unsigned) ((r.shape.head_dim * r.shape.n_head + c - 1) / c));
            EXPECT_EQ(p.grid.y, (unsigned) r.shape.n_s);
            EXPECT_NE(nabla_cuda_ssm_scan_group_kernel_of(p.nc), nullptr);
        } else if (p.path == NABLA_CUDA_SSM_SCAN_PER_CHANNEL) {
            EXPECT_EQ(p.block.x, 128u);
            EXPECT_EQ(p.grid.x, (unsigned) r.shape.n_s);
            // Each of the 128 threads in a block takes one channel, so 256 channels need 2 blocks
            // along y.
            EXPECT_EQ(p.grid.y, (unsigned) (r.shape.n_head / 128));
            EXPECT_NE(nabla_cuda_ssm_scan_kernel_of(p.L), nullptr);
        }
    }
    // the fused target: its pointer and slot stride in bytes
    tarn_test::ctx_ptr ctx = tarn_test::make_ctx(1, true);
    // Only the address is used here. The plan is inspected and not launched, so nothing writes
    // through it and the array need not cover the stride given below.
    float cache[4];
    // The target's stride is given in floats while the plan stores bytes, hence 1000 here and 4000
    // in the check below.
    const nabla_cuda_ssm_state_dst target = {cache, 1000};
    const nabla_cuda_ssm_scan_plan p =
        nabla_cuda_plan_ssm_scan(scan_node(ctx.get(), {128, 64, 4, 1, 5, 1, 3, true}), &target, 800);
    EXPECT_TRUE(p.fused_target);
    EXPECT_EQ(p.target_ptr, cache);
    EXPECT_EQ(p.slot_stride, 4000);
    EXPECT_EQ(p.K, 3);
}

TEST(CudaSsmScanPlan, FatalChecks) {
    // The edit runs between building the node and planning it. This lets a case hand the planner a
    // node with values that its constructor did not produce.
    auto plan_of = [](scan_shape s, int cc, std::function<void(nabla_tensor *)> edit = nullptr) {
        tarn_test::ctx_ptr ctx = tarn_test::make_ctx(1, true);
        nabla_tensor * node = scan_node(ctx.get(), s);
        if (edit) {
            edit(node);
        }
        (void) nabla_cuda_plan_ssm_scan(node, nullptr, cc);
    };
    // With A per state entry and head_dim 1 the per-channel rule applies, which takes d_state 16
    // alone. The next case has one A per head and meets the grouped list of 64, 96, 128 and 256
    // instead.
    expect_fatal([&] { plan_of({32, 1, 128, 1, 4, 1, 1, false}, 800); }, "doesn't support d_state!=16.");
    expect_fatal(
        [&] {
            plan_of({48, 16, 4, 1, 4, 1, 1, true}, 800);
        },
        "doesn't support d_state!=(64, 96, 128 or 256).");
    // a snapshot count the destination has no room for
    expect_fatal(
        [&] {
            // op_params[0] is the slot count. Raising it to 2 asks for another 64 * 16 * 4 = 4096
            // floats of state, but the destination was sized for one slot.
            plan_of({64, 16, 4, 1, 4, 1, 1, true}, 800, [](nabla_tensor * n) { n->op_params[0] = 2; });
        },
        assert_text("nabla_nelements(src1) + K*nc*nr*nh*n_s == nabla_nelements(dst)"));
    // A per state entry with two slots (the constructor refuses it; a node edited afterwards)
    expect_fatal(
        [&] {
            tarn_test::ctx_ptr ctx = tarn_test::make_ctx(1, true);
            nabla_tensor * node = scan_node(ctx.get(), {16, 1, 128, 1, 4, 1, 2, true});
            node->src[3] = nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_F32, 16, 128);
            (void) nabla_cuda_plan_ssm_scan(node, nullptr, 800);
        },
        assert_text("src3->ne[0] == 1 || K == 1"));
    expect_fatal([&] { plan_of({16, 1, 192, 1, 4, 1, 1, false}, 800); }, assert_text("n_head % threads == 0"));
    // the INT_MAX checks in their order: each stride made too large alone stops on its own text
    const struct {
        int src, dim;
        const char * text;
    } strides[] = {
        {0, 2, "src0->nb[2] <= (size_t)INT_MAX"}, {0, 3, "src0->nb[3] <= (size_t)INT_MAX"},
        {1, 2, "src1->nb[2] <= (size_t)INT_MAX"}, {1, 3, "src1->nb[3] <= (size_t)INT_MAX"},
        {2, 1, "src2->nb[1] <= (size_t)INT_MAX"}, {2, 2, "src2->nb[2] <= (size_t)INT_MAX"},
        {3, 1, "src3->nb[1] <= (size_t)INT_MAX"}, {4, 2, "src4->nb[2] <= (size_t)INT_MAX"},
        {4, 3, "src4->nb[3] <= (size_t)INT_MAX"}, {5, 2, "src5->nb[2] <= (size_t)INT_MAX"},
        {5, 3, "src5->nb[3] <= (size_t)INT_MAX"},
    };
    for (size_t i = 0; i < sizeof(strides) / sizeof(strides[0]); ++i) {
        SCOPED_TRACE(strides[i].text);
        expect_fatal(
            [&] {
                plan_of({64, 16, 4, 1, 4, 1, 1, true}, 800, [&](nabla_tensor * n) {
                    // this stride and every later one too large: the first in order is reported
                    for (size_t j = i; j < sizeof(strides) / sizeof(strides[0]); ++j) {
                        // Widening before the addition matters, since INT_MAX + 4 in int would
                        // overflow. For row i the strides before it keep their good values and the
                        // rest are too large, so two checks that change places make the earlier
                        // one's case report the wrong text.
                        n->src[strides[j].src]->nb[strides[j].dim] = (size_t) INT_MAX + 4;
                    }
                });
            },
            assert_text(strides[i].text));
    }
}

// Every lane of the planned grouped launch on the host (the warp's butterfly sum in its order), and
// every thread of the per-channel launch, into a destination laid out as the node's.
void host_scan(const nabla_cuda_ssm_scan_plan & p, const nabla_tensor * node, std::vector<float> & out) {
    const float * s = (const float *) node->src[0]->data;
    const float * x = (const float *) node->src[1]->data;
    const float * dt = (const float *) node->src[2]->data;
    const float * A = (const float *) node->src[3]->data;
    const float * B = (const float *) node->src[4]->data;
    const float * C = (const float *) node->src[5]->data;
    const int32_t * ids = (const int32_t *) node->src[6]->data;
    const int64_t ds = p.nc, hd = p.nr, nh = p.nh, n_t = p.n_t;
    // The strides are in bytes. Entries 0 and 1 step the state by head and sequence, 2 and 3 step
    // x by token and sequence, 4 and 5 do the same for dt, 6 steps A by head, 7 and 8 step B and 9
    // and 10 step C by token and sequence.
    const int32_t * st = p.strides;
    char * base = (char *) out.data();
    char * state = base + p.target_offset;
    // The offset has to be added to a char pointer, because the plan's strides count bytes; added
    // to the float pointer they would reach four times too far.
    auto row = [](const float * t, int64_t off_bytes) { return (const float *) ((const char *) t + off_bytes); };
    for (int64_t seq = 0; seq < p.n_s; ++seq) {
        if (p.path == NABLA_CUDA_SSM_SCAN_GROUP) {
            for (int64_t r = 0; r < hd * nh; ++r) {
                // Row r splits into head h and position pp inside it. Neighbouring heads share a
                // group's B and C: with 4 heads and 2 groups, heads 0 and 1 use group 0 and heads
                // 2 and 3 use group 1.
                const int64_t h = r / hd, pp = r % hd, g = h / (nh / p.ng);
                // Eight entries per lane are enough for the largest accepted d_state, 256 / 32 =
                // 8. Only the first c of them are used.
                float lanes[32][8] = {};
                const int c = (int) (ds / 32);
                // The step below is instantiated for two entries per lane, so this host run
                // handles d_state 64 alone. A failed assertion leaves this function but not the
                // calling test, which goes on to compare what was written so far.
                ASSERT_EQ(c, 2);
                for (int l = 0; l < 32; ++l) {
                    for (int k = 0; k < c; ++k) {
                        // The start state comes from the slot that ids names for this sequence.
                        // Lane l holds entries l and l + 32, so lane 5 has entries 5 and 37.
                        lanes[l][k] = row(s, ids[seq] * st[1] + h * st[0])[pp * ds + l + 32 * k];
                    }
                }
                const float a = *row(A, h * st[6]);
                // The byte offset of this row's state inside a slot. It uses seq rather than
                // ids[seq]: states are read through the ids but written back in sequence order.
                const int64_t at = seq * st[1] + h * st[0] + pp * ds * 4;
                for (int64_t t = 0; t < n_t; ++t) {
                    const float d = nabla_cuda_ssm_softplus(row(dt, t * st[4] + seq * st[5])[h]);
                    // The coefficient is one per head, so a single decay serves the whole d_state
                    // of this row and is worked out once per token, outside the lane loop.
                    const float decay = nabla_cuda_exp_fast(d * a);
                    const float xd = row(x, t * st[2] + seq * st[3])[h * hd + pp] * d;
                    float part[32];
                    for (int l = 0; l < 32; ++l) {
                        // Views the first two of the lane's eight floats as the array the step
                        // expects. It is a reference, so the step's update stays in lanes and the
                        // next token starts from it.
                        float(&lane)[2] = *(float(*)[2]) lanes[l];
                        part[l] =
                            nabla_cuda_ssm_group_step<2>(lane, decay, xd, row(B, t * st[7] + seq * st[8]) + g * ds,
                                                         row(C, t * st[9] + seq * st[10]) + g * ds, l);
                    }
                    // In each round a lane adds the value of the lane whose number differs in one
                    // bit, so after offsets 16, 8, 4, 2 and 1 each lane holds the sum of the 32
                    // parts. Float addition depends on its order, so a plain loop over the lanes
                    // could round differently from the kernel.
                    for (int offset = 16; offset > 0; offset >>= 1) {
                        // The new sums go to a second array because both partners need each
                        // other's old value. Updating part in place would let the higher lane add
                        // a number that already contains its own.
                        float next[32];
                        for (int l = 0; l < 32; ++l) {
                            next[l] = part[l] + part[l ^ offset];
                        }
                        std::memcpy(part, next, sizeof(part));
                    }
                    out[(size_t) (((seq * n_t + t) * nh + h) * hd + pp)] = part[0];
                    const int64_t slot = nabla_cuda_ssm_snapshot_slot(t, n_t, p.K);
                    // Slots above 0 keep the state as it stands right after token t, so they have
                    // to be saved inside the token loop before the next step overwrites the lanes.
                    // Slot 0 is left to the store after the loop.
                    if (slot > 0) {
                        for (int l = 0; l < 32; ++l) {
                            for (int k = 0; k < c; ++k) {
                                ((float *) (state + slot * p.slot_stride + at))[l + 32 * k] = lanes[l][k];
                            }
                        }
                    }
                }
                // Slot 0 receives the state after the last token. Being outside the token loop,
                // this store also covers a run without tokens, where the start state is simply
                // copied.
                for (int l = 0; l < 32; ++l) {
                    for (int k = 0; k < c; ++k) {
                        ((float *) (state + at))[l + 32 * k] = lanes[l][k];
                    }
                }
            }
        } else {
            for (int64_t ch = 0; ch < nh; ++ch) {
                // The array size follows from the planner, which accepts no other d_state than 16
                // on this path.
                float Aj[16], sj[16];
                for (int j = 0; j < 16; ++j) {
                    Aj[j] = row(A, ch * st[6])[j];
                    sj[j] = row(s, ids[seq] * st[1] + ch * st[0])[j];
                }
                for (int64_t t = 0; t < n_t; ++t) {
                    const float d = nabla_cuda_ssm_softplus(row(dt, t * st[4] + seq * st[5])[ch]);
                    const float xd = row(x, t * st[2] + seq * st[3])[ch] * d;
                    // A differs for each of the 16 entries here, so the step gets d itself and not
                    // one ready decay as in the grouped path. It updates sj in place and returns
                    // the output. B and C have no group offset.
                    out[(size_t) ((seq * n_t + t) * nh + ch)] = nabla_cuda_ssm_channel_step(
                        sj, Aj, d, xd, row(B, t * st[7] + seq * st[8]), row(C, t * st[9] + seq * st[10]));
                }
                // Written once per channel after the last token, in sequence order, at the state
                // region of the node's own destination. This branch keeps no further slots.
                std::memcpy(base + p.state_offset + seq * st[1] + ch * st[0], sj, sizeof(sj));
            }
        }
    }
}

TEST(CudaSsmScanThreads, HostRunMatchesTheCpuBackend) {
    const struct {
        const char * name;
        scan_shape shape;
        int64_t slot2_untouched;   // with 3 slots and 2 tokens slot 2 keeps its contents
    } rows[] = {
        {"grouped, 3 slots over 2 tokens", {64, 4, 4, 2, 2, 2, 3, true}, 1},
        {"grouped, 2 slots over 9 tokens", {64, 4, 4, 1, 9, 2, 2, true}, 0},
        {"per channel, 5 tokens", {16, 1, 128, 1, 5, 2, 1, false}, 0},
        {"per channel, 9 tokens", {16, 1, 128, 1, 9, 2, 1, false}, 0},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        tarn_test::ctx_ptr ctx = tarn_test::make_ctx(16);
        nabla_tensor * node = scan_node(ctx.get(), r.shape);
        std::mt19937 rng(3);
        tarn_test::fill_uniform(node->src[0], rng, -1.0f, 1.0f);
        tarn_test::fill_uniform(node->src[1], rng, -1.0f, 1.0f);
        tarn_test::fill_uniform(node->src[2], rng, -3.0f, 1.0f);
        // A is kept negative and softplus is positive, so exp(d * a) stays below 1 and the state
        // decays with each token and does not grow with the length of the run.
        tarn_test::fill_uniform(node->src[3], rng, -1.0f, -0.1f);
        tarn_test::fill_uniform(node->src[4], rng, -1.0f, 1.0f);
        tarn_test::fill_uniform(node->src[5], rng, -1.0f, 1.0f);
        ((int32_t *) node->src[6]->data)[0] = 1;
        ((int32_t *) node->src[6]->data)[1] = 0;
        // Both destinations start out filled with this value, far from what the small inputs
        // produce. Floats that neither side writes then compare equal, and one that only a single
        // side writes stands out.
        const float marker = 12345.0f;
        std::fill((float *) node->data, (float *) node->data + nabla_nelements(node), marker);
        tarn_test::cpu_compute(ctx.get(), node);
        const nabla_cuda_ssm_scan_plan p = nabla_cuda_plan_ssm_scan(node, nullptr, 800);
        std::vector<float> got((size_t) nabla_nelements(node), marker);
        host_scan(p, node, got);
        tarn_test::expect_close(node, got.data(), 2e-5f);
        if (r.slot2_untouched) {
            // The slot size in floats. In the first row a sequence has 64 * 4 * 4 = 1024 floats
            // and a slot 2048; the outputs take 64, so slot 2 starts at 64 + 2 * 2048 = 4160.
            const int64_t slot = (int64_t) (r.shape.n_s * node->src[0]->nb[3] / 4);
            EXPECT_EQ(got[(size_t) (nabla_nelements(node->src[1]) + 2 * slot)], marker);
        }
    }
}

//
// The chunked scan
//

TEST(CudaSsdPlan, ChunksBuffersAndProducts) {
    // 300 tokens give one full chunk of 256 and a rest of 44. Most checks below look at the rest,
    // where a stride built from 256 in place of the chunk's real length shows up.
    const int64_t d_state = 128, head_dim = 64, n_head = 16, n_t = 300, n_s = 2;
    for (int64_t n_group : {1, 8}) {
        SCOPED_TRACE(n_group);
        // The distance in floats from one token's C or B to the next. The groups of a token lie
        // side by side, so it is 1024 for 8 groups and 128 for one.
        const int64_t c_tok = d_state * n_group, b_tok = d_state * n_group;
        const nabla_cuda_ssd_plan p = nabla_cuda_plan_ssd(d_state, head_dim, n_head, n_group, n_t, n_s, c_tok, b_tok);
        const int64_t d_inner = head_dim * n_head;
        // The step sizes and their running sums span the whole run, 16 * 300 * 2 = 9600 floats.
        // The buffers checked after them are sized for one chunk of 256 tokens, since the chunks
        // are processed one after another.
        EXPECT_EQ(p.dt_soft, (size_t) (n_head * n_t * n_s));
        EXPECT_EQ(p.dt_cumsum, p.dt_soft);
        EXPECT_EQ(p.cb, (size_t) (n_group * n_s * 256 * 256));
        EXPECT_EQ(p.x_dt, (size_t) (d_inner * n_s * 256));
        EXPECT_EQ(p.b_weighted, (size_t) (d_state * n_head * n_s * 256));
        EXPECT_EQ(p.c_scaled, p.b_weighted);
        // The CB buffer is per group but this one is per head, because the decay in it depends on
        // each head's own A.
        EXPECT_EQ(p.m_mat, (size_t) (n_head * n_s * 256 * 256));
        EXPECT_EQ(p.prepare_grid.x, (unsigned) n_head);
        EXPECT_EQ(p.prepare_grid.y, (unsigned) n_s);
        EXPECT_EQ(p.init_grid.x, (unsigned) ((d_state * head_dim * n_head + 255) / 256));
        ASSERT_EQ(p.chunks.size(), 2u);
        EXPECT_EQ(p.chunks[0].t0, 0);
        EXPECT_EQ(p.chunks[0].L, 256);
        EXPECT_EQ(p.chunks[1].t0, 256);
        EXPECT_EQ(p.chunks[1].L, 44);
        const nabla_cuda_ssd_chunk & c = p.chunks[1];
        EXPECT_EQ(c.dst_offset, 256 * d_inner);
        // C^T B: one product for one group, one batch per group for several
        EXPECT_EQ(c.cb.batched, n_group > 1);
        EXPECT_TRUE(c.cb.trans_a);
        EXPECT_FALSE(c.cb.trans_b);
        // The product pairs each token of the chunk with each other one, so the result is 44 x 44
        // and d_state is the inner dimension. The operands are column-major with one token per
        // column, which makes the token distance the leading dimension.
        EXPECT_EQ(c.cb.m, 44);
        EXPECT_EQ(c.cb.n, 44);
        EXPECT_EQ(c.cb.k, d_state);
        EXPECT_EQ(c.cb.lda, c_tok);
        EXPECT_EQ(c.cb.ldb, b_tok);
        EXPECT_EQ(c.cb.ldc, 44);
        if (n_group > 1) {
            EXPECT_EQ(c.cb.stride_a, d_state);
            EXPECT_EQ(c.cb.stride_b, d_state);
            EXPECT_EQ(c.cb.stride_c, 44 * 44);
            EXPECT_EQ(c.cb.batch, n_group);
        }
        EXPECT_EQ(c.cb.seq_c, 44 * 44 * n_group);
        // A beta of 0 overwrites the result, so what an earlier chunk left in the shared buffer
        // does not leak into this one.
        EXPECT_EQ(c.cb.beta, 0.0f);
        // Searching backwards from position 0 can match only at the very start, so a result of 0
        // means that the text begins with the given call.
        EXPECT_EQ(std::string(c.cb.call).rfind(n_group > 1 ? "cublasGemmStridedBatchedEx(" : "cublasSgemm_v2(", 0), 0u);
        EXPECT_NE(std::string(c.state.call).find("B_weighted + s * stride_Bw * n_head"), std::string::npos);
        // the state's part of the outputs
        EXPECT_TRUE(c.inter.trans_a);
        EXPECT_FALSE(c.inter.trans_b);
        // The d_state x head_dim state, transposed, times the d_state x 44 scaled C gives head_dim
        // x 44. One token's outputs are d_inner floats from the next, and each head writes its
        // head_dim rows inside that column.
        EXPECT_EQ(c.inter.m, head_dim);
        EXPECT_EQ(c.inter.n, 44);
        EXPECT_EQ(c.inter.k, d_state);
        EXPECT_EQ(c.inter.lda, d_state);
        EXPECT_EQ(c.inter.stride_a, d_state * head_dim);
        EXPECT_EQ(c.inter.ldb, d_state);
        EXPECT_EQ(c.inter.stride_b, 44 * d_state);
        EXPECT_EQ(c.inter.ldc, d_inner);
        EXPECT_EQ(c.inter.stride_c, head_dim);
        EXPECT_EQ(c.inter.batch, n_head);
        // This product starts the chunk's outputs with beta 0 and the next one adds to them with
        // beta 1. Their order is therefore fixed: run the other way round, the chunk's own tokens
        // would be wiped out.
        EXPECT_EQ(c.inter.beta, 0.0f);
        EXPECT_FALSE(c.inter.half_operands);
        EXPECT_EQ(c.inter.seq_c, d_inner * n_t);
        // the chunk's own tokens, added, from 16-bit operands
        EXPECT_FALSE(c.intra.trans_a);
        EXPECT_TRUE(c.intra.trans_b);
        EXPECT_EQ(c.intra.m, head_dim);
        EXPECT_EQ(c.intra.n, 44);
        EXPECT_EQ(c.intra.k, 44);
        EXPECT_EQ(c.intra.lda, head_dim);
        EXPECT_EQ(c.intra.stride_a, 44 * head_dim);
        EXPECT_EQ(c.intra.ldb, 44);
        EXPECT_EQ(c.intra.stride_b, 44 * 44);
        EXPECT_EQ(c.intra.ldc, d_inner);
        EXPECT_EQ(c.intra.batch, n_head);
        EXPECT_EQ(c.intra.beta, 1.0f);
        EXPECT_TRUE(c.intra.half_operands);
        // the state update
        EXPECT_FALSE(c.state.trans_a);
        EXPECT_TRUE(c.state.trans_b);
        // Weighted B, d_state x 44, times the transposed inputs, 44 x head_dim, gives one head's
        // state block. With beta 1 it adds to the old state, which has to be scaled by the chunk's
        // whole decay beforehand.
        EXPECT_EQ(c.state.m, d_state);
        EXPECT_EQ(c.state.n, head_dim);
        EXPECT_EQ(c.state.k, 44);
        EXPECT_EQ(c.state.lda, d_state);
        EXPECT_EQ(c.state.stride_a, 44 * d_state);
        EXPECT_EQ(c.state.ldb, head_dim);
        EXPECT_EQ(c.state.stride_b, 44 * head_dim);
        EXPECT_EQ(c.state.ldc, d_state);
        EXPECT_EQ(c.state.stride_c, d_state * head_dim);
        EXPECT_EQ(c.state.batch, n_head);
        EXPECT_EQ(c.state.beta, 1.0f);
        EXPECT_TRUE(c.state.half_operands);
        EXPECT_EQ(c.state.seq_c, d_state * head_dim * n_head);
        // operand grids
        EXPECT_EQ(c.pre_grid.x,
                  (unsigned) ((std::max<int64_t>(44 * std::max(d_state, head_dim), 44 * 44) + 255) / 256));
        // One launch per head and sequence prepares the operands. Its x size, checked above,
        // covers the largest of them in blocks of 256: here 44 * 128 = 5632 elements, or 22
        // blocks.
        EXPECT_EQ(c.pre_grid.y, (unsigned) n_head);
        EXPECT_EQ(c.pre_grid.z, (unsigned) n_s);
        EXPECT_EQ(c.scale_grid.x, (unsigned) ((d_state * head_dim + 255) / 256));
    }
    EXPECT_EQ(nabla_cuda_plan_ssd(64, 8, 2, 1, 8192, 1, 64, 64).chunks.size(), 32u);
}

TEST(CudaSsmScanThreads, Softplus) {
    // Softplus exceeds its input by about e^-x. At 25 that is around 1e-11, far below what a float
    // near 25 can resolve, so the result has to equal the input exactly. Near 20 the check allows
    // a small tolerance instead.
    EXPECT_EQ(nabla_cuda_ssm_softplus(25.0f), 25.0f);
    EXPECT_NEAR(nabla_cuda_ssm_softplus(0.0f), 0.6931472f, 1e-7f);
    EXPECT_TRUE(std::isnan(nabla_cuda_ssm_softplus(NAN)));
    EXPECT_NEAR(nabla_cuda_ssm_softplus(20.0f), 20.0f, 1e-5f);
}

// The chunk formulas in double precision over the plan's chunks, operand layouts and output
// placement: y into the destination's output region, S into the dense state blocks.
void ssd_model(const nabla_cuda_ssd_plan & p, const nabla_tensor * node, std::vector<double> & y,
               std::vector<double> & S) {
    // The model first builds step sizes and running sums for the whole run and loads the start
    // states. Then it takes the chunks in order, since each one starts from the state that the
    // previous one left in S.
    const nabla_tensor * s = node->src[0];
    const nabla_tensor * x = node->src[1];
    const nabla_tensor * dt = node->src[2];
    const nabla_tensor * A = node->src[3];
    const nabla_tensor * B = node->src[4];
    const nabla_tensor * C = node->src[5];
    const int32_t * ids = (const int32_t *) node->src[6]->data;
    const int64_t ds = p.d_state, hd = p.head_dim, nh = p.n_head, ng = p.n_group, n_t = p.n_t, n_s = p.n_s;
    auto at = [](const nabla_tensor * t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
        return (double) *(const float *) ((const char *) t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] +
                                          i3 * t->nb[3]);
    };
    y.assign((size_t) (hd * nh * n_t * n_s), 0.0);
    S.assign((size_t) (ds * hd * nh * n_s), 0.0);
    std::vector<double> sp((size_t) (nh * n_t * n_s)), cum(sp.size());
    for (int64_t seq = 0; seq < n_s; ++seq) {
        for (int64_t h = 0; h < nh; ++h) {
            double run = 0;
            for (int64_t t = 0; t < n_t; ++t) {
                const double d = at(dt, h, t, seq, 0);
                // The index comes from the same function the plan uses, so sp and cum have the
                // layout that the chunk bounds below expect.
                const size_t i = (size_t) nabla_cuda_ssd_dt_index(seq, t, h, nh, n_t);
                sp[i] = d > 20 ? d : std::log1p(std::exp(d));
                // The sum runs through the whole sequence and does not restart at chunk borders.
                // Each chunk removes what came before it by subtracting its prev bound.
                run += sp[i];
                cum[i] = run;
            }
        }
        // the start states from the sequence's slot
        for (int64_t e = 0; e < ds * hd * nh; ++e) {
            S[(size_t) (seq * ds * hd * nh + e)] = ((const float *) ((const char *) s->data + ids[seq] * s->nb[3]))[e];
        }
    }
    for (const nabla_cuda_ssd_chunk & c : p.chunks) {
        const int64_t L = c.L;
        for (int64_t seq = 0; seq < n_s; ++seq) {
            for (int64_t h = 0; h < nh; ++h) {
                const int64_t g = h / (nh / ng);
                const double a = at(A, 0, h, 0, 0);
                // prev is the running sum just before the chunk and end the sum at its last token.
                // After subtracting prev, cs counts from the chunk's own start, as the decays
                // below need.
                const nabla_cuda_ssd_bounds<double> b =
                    nabla_cuda_ssd_chunk_bounds(cum.data(), seq, h, nh, n_t, c.t0, L);
                std::vector<double> cs((size_t) L), spj((size_t) L);
                for (int64_t i = 0; i < L; ++i) {
                    const size_t k = (size_t) nabla_cuda_ssd_dt_index(seq, c.t0 + i, h, nh, n_t);
                    cs[(size_t) i] = cum[k] - b.prev;
                    spj[(size_t) i] = sp[k];
                }
                double * Sh = S.data() + c.state.seq_c * seq + h * c.state.stride_c;   // d_state x head_dim
                std::vector<double> CB((size_t) (L * L));
                for (int64_t i = 0; i < L; ++i) {
                    // A token is influenced by itself and earlier ones alone, so only j <= i is
                    // filled and the other half stays zero. The product in the plan computes the
                    // full square.
                    for (int64_t j = 0; j <= i; ++j) {
                        double dot = 0;
                        for (int64_t n = 0; n < ds; ++n) {
                            dot += at(C, n, g, c.t0 + i, seq) * at(B, n, g, c.t0 + j, seq);
                        }
                        CB[(size_t) (j * L + i)] = dot;
                    }
                }
                for (int64_t i = 0; i < L; ++i) {
                    for (int64_t pp = 0; pp < hd; ++pp) {
                        double v = 0;
                        for (int64_t n = 0; n < ds; ++n) {
                            v += at(C, n, g, c.t0 + i, seq) * Sh[pp * c.state.ldc + n];
                        }
                        // The start state has decayed through each step up to and including token
                        // i, which turns i + 1 separate factors into one exponential of their
                        // summed step sizes.
                        v *= std::exp(a * cs[(size_t) i]);
                        for (int64_t j = 0; j <= i; ++j) {
                            // Token j's input decays through the steps after j. For j = i the
                            // exponent is 0 and the factor 1; for i = 2 and j = 0 it is exp(a *
                            // (d1 + d2)), with d1 and d2 the step sizes of tokens 1 and 2.
                            v += std::exp(a * (cs[(size_t) i] - cs[(size_t) j])) * CB[(size_t) (j * L + i)] *
                                 spj[(size_t) j] * at(x, pp, h, c.t0 + j, seq);
                        }
                        y[(size_t) (c.dst_offset + seq * c.inter.seq_c + i * c.inter.ldc + h * c.inter.stride_c + pp)] =
                            v;
                    }
                }
                // The state is advanced only after all outputs of the chunk are done, because
                // those outputs read the state from the chunk's start.
                const double total = b.end - b.prev;
                for (int64_t pp = 0; pp < hd; ++pp) {
                    for (int64_t n = 0; n < ds; ++n) {
                        double v = std::exp(a * total) * Sh[pp * c.state.ldc + n];
                        for (int64_t j = 0; j < L; ++j) {
                            // The same decay as for the outputs, but taken to the chunk's end: the
                            // last token enters with factor 1 and earlier ones have faded by the
                            // steps after them.
                            v += std::exp(a * (total - cs[(size_t) j])) * at(B, n, g, c.t0 + j, seq) * spj[(size_t) j] *
                                 at(x, pp, h, c.t0 + j, seq);
                        }
                        Sh[pp * c.state.ldc + n] = v;
                    }
                }
            }
        }
    }
}

TEST(CudaSsdPlan, DoubleModelOfTheChunksMatchesTheCpuBackend) {
    // 300 tokens cover a short last chunk and 8192 the upper limit of the path, with 32 full
    // chunks through which the state has to be carried. With eight groups and eight heads each
    // head has a B and C of its own.
    const struct {
        const char * name;
        scan_shape shape;
    } rows[] = {
        {"300 tokens, one group", {16, 8, 4, 1, 300, 2, 1, true}},
        {"300 tokens, eight groups", {16, 8, 8, 8, 300, 2, 1, true}},
        {"8192 tokens, one group", {16, 8, 2, 1, 8192, 2, 1, true}},
        {"8192 tokens, eight groups", {8, 8, 8, 8, 8192, 2, 1, true}},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        tarn_test::ctx_ptr ctx = tarn_test::make_ctx(64);
        nabla_tensor * node = scan_node(ctx.get(), r.shape);
        std::mt19937 rng(11);
        tarn_test::fill_uniform(node->src[0], rng, -1.0f, 1.0f);
        tarn_test::fill_uniform(node->src[1], rng, -1.0f, 1.0f);
        tarn_test::fill_uniform(node->src[2], rng, -3.0f, 1.0f);
        tarn_test::fill_uniform(node->src[3], rng, -1.0f, -0.1f);
        tarn_test::fill_uniform(node->src[4], rng, -1.0f, 1.0f);
        tarn_test::fill_uniform(node->src[5], rng, -1.0f, 1.0f);
        int32_t * ids = (int32_t *) node->src[6]->data;
        // Crossing the two slots tells reading through the ids apart from reading by sequence
        // number: sequence 0 starts from slot 1, yet its final state is expected first.
        ids[0] = 1;
        ids[1] = 0;
        tarn_test::cpu_compute(ctx.get(), node);

        const nabla_cuda_ssm_scan_plan sp = nabla_cuda_plan_ssm_scan(node, nullptr, 800);
        ASSERT_EQ(sp.path, NABLA_CUDA_SSM_SCAN_CHUNKED);
        // The chunk plan is fed from the scan plan's own fields. Strides 9 and 7 are the bytes
        // between tokens in C and B, divided by 4 because the chunk plan counts in floats.
        const nabla_cuda_ssd_plan p =
            nabla_cuda_plan_ssd(sp.nc, sp.nr, sp.nh, sp.ng, sp.n_t, sp.n_s, sp.strides[9] / 4, sp.strides[7] / 4);
        std::vector<double> y, S;
        ssd_model(p, node, y, S);
        const float * cpu = (const float *) node->data;
        const int64_t ny = nabla_nelements(node->src[1]);
        // Reporting stops after three mismatches, so a wrong formula does not print thousands of
        // lines. The state loop shares the count.
        int bad = 0;
        for (int64_t i = 0; i < ny && bad < 3; ++i) {
            // The comparison is written as a negated <= so that a NaN on either side counts as a
            // mismatch. The tolerance is absolute up to 1 and relative above: a value of 50 may be
            // off by 0.01.
            if (!(std::fabs(cpu[i] - y[(size_t) i]) <= 2e-4 * std::fmax(1.0, std::fabs(y[(size_t) i])))) {
                ADD_FAILURE() << "y " << i << ": cpu " << cpu[i] << " model " << y[(size_t) i];
                ++bad;
            }
        }
        // the final states in sequence order (the CPU's slot 0 has the same dense layout)
        for (size_t i = 0; i < S.size() && bad < 3; ++i) {
            if (!(std::fabs(cpu[ny + (int64_t) i] - S[i]) <= 2e-4 * std::fmax(1.0, std::fabs(S[i])))) {
                ADD_FAILURE() << "state " << i << ": cpu " << cpu[ny + (int64_t) i] << " model " << S[i];
                ++bad;
            }
        }
        EXPECT_EQ(bad, 0);
    }
}

//
// SSM_CONV -> ADD -> SCALE
//

TEST(CudaConvResPlan, InstancesGeometryAndCopy) {
    for (int64_t K : {3, 4}) {
        tarn_test::ctx_ptr ctx = tarn_test::make_ctx(1, true);
        nabla_context * c = ctx.get();
        nabla_tensor * conv = conv_node(c, K, 130, 6, 2);
        // The residual and the destination are flat, one row per token over both sequences, hence
        // 6 * 2 = 12 rows.
        nabla_tensor * res = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 130, 12);
        nabla_tensor * dst = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 130, 12);
        const nabla_cuda_conv_res_plan p = nabla_cuda_plan_conv_res(conv, res, dst, true);
        EXPECT_EQ(p.K, K);
        EXPECT_EQ(p.grid.x, 2u);
        EXPECT_EQ(p.grid.y, 2u);   // 130 channels: the second block has two working threads
        EXPECT_EQ(p.block.x, 128u);
        EXPECT_EQ(p.x_channel, 6 + K - 1);
        EXPECT_EQ(p.x_seq, (6 + K - 1) * 130);
        EXPECT_EQ(p.w_row, K);
        EXPECT_EQ(p.res_row, 130);
        EXPECT_EQ(p.dst_row, 130);
        // The input copy is planned only when the last argument asks for it, and then it takes in
        // the whole convolution input; without it the size is 0.
        EXPECT_EQ(p.x_copy_bytes, nabla_nbytes(conv->src[0]));
        EXPECT_EQ(nabla_cuda_plan_conv_res(conv, res, dst, false).x_copy_bytes, 0u);
        EXPECT_NE(nabla_cuda_conv_res_kernel_of((int) K), nullptr);
    }
    EXPECT_NE(nabla_cuda_conv_res_kernel_of(3), nabla_cuda_conv_res_kernel_of(4));
    EXPECT_EQ(nabla_cuda_conv_res_kernel_of(5), nullptr);
    // SSM_CONV on its own accepts 2 and 5 taps, but the fused form has instances for 3 and 4
    // alone, so its planner must refuse them itself.
    for (int64_t K : {2, 5}) {
        expect_fatal(
            [&] {
                tarn_test::ctx_ptr ctx = tarn_test::make_ctx(1, true);
                nabla_tensor * conv = conv_node(ctx.get(), K, 128, 4, 1);
                nabla_tensor * t = nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_F32, 128, 4);
                (void) nabla_cuda_plan_conv_res(conv, t, t, false);
            },
            "fatal error");
    }
}

// The kernel's element against the CPU backend's SSM_CONV -> ADD -> SCALE (in place on the residual
// as the fused run may be).
TEST(CudaConvResThreads, MatchTheCpuBackend) {
    for (int64_t K : {3, 4}) {
        SCOPED_TRACE(K);
        tarn_test::ctx_ptr ctx = tarn_test::make_ctx(16);
        nabla_context * c = ctx.get();
        // 130 is no multiple of 128, which the plain convolution planner would refuse, while this
        // one rounds the block count up.
        const int64_t d_inner = 130, n_t = 7, n_s = 2;
        nabla_tensor * x = nabla_new_tensor_3d(c, NABLA_TYPE_F32, n_t + K - 1, d_inner, n_s);
        nabla_tensor * w = nabla_new_tensor_2d(c, NABLA_TYPE_F32, K, d_inner);
        nabla_tensor * res = nabla_new_tensor_3d(c, NABLA_TYPE_F32, d_inner, n_t, n_s);
        std::mt19937 rng(5);
        tarn_test::fill_uniform(x, rng);
        tarn_test::fill_uniform(w, rng);
        tarn_test::fill_uniform(res, rng);
        nabla_tensor * conv = nabla_ssm_conv(c, x, w);
        nabla_tensor * out = nabla_scale_bias(c, nabla_add(c, conv, res), 0.75f, -0.25f);
        tarn_test::cpu_compute(c, out);
        // The planner takes the residual as flat rows, here 7 * 2 = 14. The reshape is used for
        // planning alone, and the values below are read from the original tensor.
        nabla_tensor * flat_res = nabla_reshape_2d(c, res, d_inner, n_t * n_s);
        const nabla_cuda_conv_res_plan p = nabla_cuda_plan_conv_res(conv, flat_res, out, false);
        std::vector<float> got((size_t) (d_inner * n_t * n_s));
        for (int64_t s = 0; s < n_s; ++s) {
            for (int64_t ch = 0; ch < d_inner; ++ch) {
                const float * xc = (const float *) x->data + s * p.x_seq + ch * p.x_channel;
                const float * taps = (const float *) w->data + ch * p.w_row;
                for (int64_t t = 0; t < n_t; ++t) {
                    // The row of this token when the sequences are laid end to end: sequence 1,
                    // token 2 is row 1 * 7 + 2 = 9. Residual and output share this numbering,
                    // while the input keeps its samples per channel.
                    const int64_t q = s * n_t + t;
                    const float r = ((const float *) res->data)[q * p.res_row + ch];
                    got[(size_t) (q * p.dst_row + ch)] =
                        K == 3 ? nabla_cuda_conv_res_elem<3>(xc + t, taps, r, 0.0f, 0.75f, -0.25f)
                               : nabla_cuda_conv_res_elem<4>(xc + t, taps, r, 0.0f, 0.75f, -0.25f);
                }
            }
        }
        tarn_test::expect_close(out, got.data(), 2e-6f);
    }
}

//
// Instances and the operation's rows
//

TEST(CudaSsmInstances, EveryAcceptedPlanResolves) {
    // Collecting the pointers in a set shows more than a null check: two table entries that name
    // the same kernel by mistake would leave fewer members than the expected count.
    std::set<const void *> seen;
    for (int64_t nc : conv_sizes) {
        for (bool silu : {false, true}) {
            for (bool long_token : {false, true}) {
                const void * k = nabla_cuda_ssm_conv_kernel_of(nc, silu, long_token);
                EXPECT_NE(k, nullptr) << nc << " " << silu << " " << long_token;
                seen.insert(k);
            }
        }
        EXPECT_TRUE(nabla_cuda_ssm_conv_kernel_size_ok(nc));
    }
    // Seven sizes, each with and without SiLU and in a short and a long form: 7 * 2 * 2 = 28.
    EXPECT_EQ(seen.size(), 28u);
    for (int64_t nc : {0, 1, 6, 8, 16}) {
        EXPECT_FALSE(nabla_cuda_ssm_conv_kernel_size_ok(nc));
        EXPECT_EQ(nabla_cuda_ssm_conv_kernel_of(nc, true, false), nullptr);
    }
    std::set<const void *> scans;
    for (int L = 0; L <= 8; ++L) {
        scans.insert(nabla_cuda_ssm_scan_kernel_of(L));
    }
    for (int64_t d : {64, 96, 128, 256}) {
        scans.insert(nabla_cuda_ssm_scan_group_kernel_of(d));
    }
    // A missing instance enters the set as null, and removing null makes the count fall short.
    // Nine per-channel kernels, for L from 0 to 8, and four grouped ones give 13.
    scans.erase(nullptr);
    EXPECT_EQ(scans.size(), 13u);
    EXPECT_EQ(nabla_cuda_ssm_scan_kernel_of(9), nullptr);
    EXPECT_EQ(nabla_cuda_ssm_scan_group_kernel_of(48), nullptr);
    std::set<const void *> ssd;
    for (int i = 0; i < 4; ++i) {
        ssd.insert(nabla_cuda_ssd_kernel_of(i));
    }
    ssd.erase(nullptr);
    EXPECT_EQ(ssd.size(), 4u);
}

TEST(CudaSsmRows, TheSwitchTakesBothOperations) {
    const nabla_cuda_op_table & t = nabla_cuda_op_table_get();
    // The convolution's function is entered through a wrapper and the scan's directly. Comparing
    // addresses shows that the table holds exactly these rows, without running either operation.
    EXPECT_EQ(t.ops[NABLA_OP_SSM_CONV], &nabla_cuda_row_unfused<nabla_cuda_op_ssm_conv>);
    EXPECT_EQ(t.ops[NABLA_OP_SSM_SCAN], &nabla_cuda_op_ssm_scan);
}

}   // namespace
