// TIMESTEP_EMBEDDING, the fused snake activation and SLEEP without a GPU: the plans and their
// fatal checks on nodes built with the tensor library, the snake run's operand test on graphs as
// the audio decoders build them, and every thread of the planned launches run on the host against
// the CPU backend; every kernel a plan names is built.
#include "base/nabla-impl.h"
#include "cpu-test-util.h"
#include "cuda-test-support.h"
#include "backend/cuda-op-switch.h"
#include "backend/cuda-support.h"
#include "nabla-test-util.h"
#include "ops/model/cuda-sleep.h"
#include "ops/elementwise/cuda-snake.h"
#include "ops/model/cuda-tsembd.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using tarn_test::aborts_with;

// ---------------------------------------------------------------------------------------------
// timestep embedding
// ---------------------------------------------------------------------------------------------

// A TIMESTEP_EMBEDDING node of the timesteps ts into rows of width cols (at least dim).
nabla_tensor * tsembd_node(tarn_test::op_ctx & oc, const std::vector<float> & ts, int dim, int max_period,
                           int64_t cols) {
    // One timestep gives one output row. The op parameters are dim and then max_period, so dim is
    // parameter 0, which the fatal test below relies on when it overwrites it.
    nabla_tensor * t = oc.tensor(NABLA_TYPE_F32, {(int64_t) ts.size()});
    tarn_test::write_f32(t, ts);
    nabla_tensor * d = oc.tensor(NABLA_TYPE_F32, {cols, (int64_t) ts.size()});
    return oc.node(d, NABLA_OP_TIMESTEP_EMBEDDING, {t}, {dim, max_period});
}

// Every thread of the plan's grid on the host.
void run_tsembd(const nabla_cuda_tsembd_plan & p, const nabla_tensor * d, char * out) {
    for (unsigned r = 0; r < p.grid.y; ++r) {
        // Whole blocks of 256 threads are run, as a launch would do. Many indices then lie past
        // the end of a row (dim 4 still runs 256 threads), so the thread function itself has to
        // return without writing for those.
        for (unsigned i = 0; i < p.grid.x * 256; ++i) {
            // The output pointer is in bytes because nb1 is a byte stride.
            nabla_cuda_tsembd_thread((const float *) d->src[0]->data, out, p.nb1, p.dim, p.max_period, (int) i,
                                     (int) r);
        }
    }
}

TEST(CudaTimestepEmbedding, PlanAndFatalChecks) {
    struct row {
        int dim;
        int64_t n;
        unsigned grid_x;
    };
    // One thread covers one cosine and its sine, so a row needs dim / 2 threads, rounded up for an
    // odd dim. Width 512 needs 256 threads and fits one block, 513 needs 257 and takes two, and
    // 1024 needs 512, also two.
    for (const row & r : std::vector<row>{{4, 1, 1}, {5, 3, 1}, {512, 7, 1}, {513, 2, 2}, {1024, 1, 2}, {1, 4, 1}}) {
        SCOPED_TRACE("dim " + std::to_string(r.dim));
        tarn_test::op_ctx oc;
        // Rows are 3 columns wider than dim, so a plan that took the row stride from dim would
        // fail the nb1 check.
        nabla_tensor * d = tsembd_node(oc, std::vector<float>(r.n, 1.0f), r.dim, 10000, r.dim + 3);
        const nabla_cuda_tsembd_plan p = nabla_cuda_plan_timestep_embedding(d);
        EXPECT_EQ(p.grid.x, r.grid_x);
        EXPECT_EQ(p.grid.y, (unsigned) r.n);
        EXPECT_EQ(p.grid.z, 1u);
        EXPECT_EQ(p.nb1, (int) ((r.dim + 3) * sizeof(float)));
        EXPECT_EQ(p.dim, r.dim);
        EXPECT_EQ(p.max_period, 10000);
    }
    tarn_test::op_ctx oc;
    nabla_tensor * d = tsembd_node(oc, {1.0f, 2.0f}, 4, 10000, 4);
    EXPECT_TRUE(aborts_with(
        [&] {
            d->src[0]->type = NABLA_TYPE_F16;
            (void) nabla_cuda_plan_timestep_embedding(d);
        },
        "NABLA_ASSERT(src0->type == NABLA_TYPE_F32) failed"));
    EXPECT_TRUE(aborts_with(
        [&] {
            d->type = NABLA_TYPE_F16;
            (void) nabla_cuda_plan_timestep_embedding(d);
        },
        "NABLA_ASSERT(dst->type == NABLA_TYPE_F32) failed"));
    // a row narrower than dim would be written past its end
    EXPECT_TRUE(aborts_with(
        [&] {
            // Parameter 0 is dim. It becomes 6 while the rows stay 4 floats wide.
            nabla_set_op_params_i32(d, 0, 6);
            (void) nabla_cuda_plan_timestep_embedding(d);
        },
        "NABLA_ASSERT(dim <= dst->ne[0]) failed"));
}

TEST(CudaTimestepEmbedding, ThreadsAgainstCpuBackend) {
    struct row {
        const char * name;
        std::vector<float> ts;
        int dim, max_period;
        int64_t cols;
        std::vector<float> want;   // the first row, when given
        float tol;
    };
    const float t = 3.7f;
    // With dim 4 there are two frequencies, 1 and 10000^(-1/2) = 0.01, and all cosines come before
    // the sines. Timestep 0 therefore gives 1, 1, 0, 0 exactly. In the last row, dim 700 needs 350
    // threads and so reaches a second block.
    const std::vector<row> rows = {
        {"dim 4, timestep 0", {0.0f}, 4, 10000, 4, {1, 1, 0, 0}, 0.0f},
        {"dim 4, timestep t", {t}, 4, 10000, 4, {cosf(t), cosf(0.01f * t), sinf(t), sinf(0.01f * t)}, 1e-6f},
        {"dim 5: two cosines, two sines, a trailing 0",
         {t, 0.5f},
         5,
         10000,
         5,
         {cosf(t), cosf(0.01f * t), sinf(t), sinf(0.01f * t), 0.0f},
         1e-6f},
        {"wide rows, several timesteps", {0.0f, 1.0f, 17.25f, 49.5f}, 320, 10000, 330, {}, 2e-5f},
        {"odd, another period", {2.0f, 31.0f, 7.5f}, 63, 1000, 64, {}, 2e-5f},
        {"more than one block", {0.25f, 9.0f}, 700, 10000, 700, {}, 2e-5f},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        tarn_test::op_ctx oc;
        nabla_tensor * d = tsembd_node(oc, r.ts, r.dim, r.max_period, r.cols);
        // The graph has to run before d is read. The plan below is made from the same node, so
        // both sides use the same timesteps and row stride.
        tarn_test::run_graph(d, 1);
        const std::vector<float> want = tarn_test::read_f32(d);
        const nabla_cuda_tsembd_plan p = nabla_cuda_plan_timestep_embedding(d);
        // The comparison covers the full row width, also the 10 columns past dim in the row of
        // 330. No thread fills those, so they keep this 0 and are held against what the backend
        // leaves there.
        std::vector<float> got(want.size(), 0.0f);
        run_tsembd(p, d, (char *) got.data());
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_NEAR(got[i], want[i], r.tol) << i;
        }
        // The closed-form values cover the first row only. An empty list skips this loop and
        // leaves the backend as the one reference.
        for (size_t i = 0; i < r.want.size(); ++i) {
            EXPECT_NEAR(got[i], r.want[i], r.tol) << i;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// snake
// ---------------------------------------------------------------------------------------------

struct snake_graph {
    // The nodes are kept as const pointers, the form in which the match function takes them. Tests
    // that alter a node cast the const away.
    nabla_tensor *x, *freq, *gain;
    const nabla_tensor * nodes[5];
};

// x [T, C] of type, freq and gain [1, C] F32; the five nodes as the audio decoders build them.
snake_graph build_snake(nabla_context * c, nabla_type type, int64_t T, int64_t C) {
    // The graph computes x + sin(x * freq)^2 * gain, with one freq and one gain per channel spread
    // over the T samples.
    snake_graph g;
    g.x = nabla_new_tensor_2d(c, type, T, C);
    g.freq = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 1, C);
    g.gain = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 1, C);
    nabla_tensor * m0 = nabla_mul(c, g.x, g.freq);
    nabla_tensor * s = nabla_sin(c, m0);
    nabla_tensor * q = nabla_sqr(c, s);
    nabla_tensor * m1 = nabla_mul(c, q, g.gain);
    nabla_tensor * add = nabla_add(c, g.x, m1);
    // The order is MUL, SIN, SQR, MUL, ADD. The match function and the tests address the nodes by
    // these indices, so the order is part of the contract.
    g.nodes[0] = m0;
    g.nodes[1] = s;
    g.nodes[2] = q;
    g.nodes[3] = m1;
    g.nodes[4] = add;
    return g;
}

TEST(CudaSnake, OperandTest) {
    struct row {
        const char * name;
        nabla_type type;
        // A plain function pointer is enough because the lambdas capture nothing. They get the
        // graph for its operands and n for the same five nodes in writable form.
        void (*change)(nabla_context * c, snake_graph & g, nabla_tensor * n[5]);
        bool matches;
    };
    const std::vector<row> rows = {
        {"f32", NABLA_TYPE_F32, [](nabla_context *, snake_graph &, nabla_tensor * [5]) {}, true},
        {"f16", NABLA_TYPE_F16, [](nabla_context *, snake_graph &, nabla_tensor * [5]) {}, true},
        {"bf16", NABLA_TYPE_BF16, [](nabla_context *, snake_graph &, nabla_tensor * [5]) {}, true},
        {"freq first in the MUL, the product first in the ADD", NABLA_TYPE_F32,
         [](nabla_context *, snake_graph &, nabla_tensor * n[5]) {
             // Multiplication and addition do not depend on operand order, so all three swaps have
             // to match. The SIN and the SQR have one source each and nothing to swap.
             std::swap(n[0]->src[0], n[0]->src[1]);
             std::swap(n[3]->src[0], n[3]->src[1]);
             std::swap(n[4]->src[0], n[4]->src[1]);
         },
         true},
        {"the ADD adds another tensor", NABLA_TYPE_F32,
         [](nabla_context * c, snake_graph & g, nabla_tensor * n[5]) { n[4]->src[0] = nabla_dup_tensor(c, g.x); },
         false},
        {"SIN of another tensor", NABLA_TYPE_F32,
         [](nabla_context * c, snake_graph & g, nabla_tensor * n[5]) { n[1]->src[0] = nabla_dup_tensor(c, g.x); },
         false},
        {"a SQRT in place of the SQR", NABLA_TYPE_F32,
         [](nabla_context *, snake_graph &, nabla_tensor * n[5]) { n[2]->op = NABLA_OP_SQRT; }, false},
        {"freq with more than one value per channel", NABLA_TYPE_F32,
         [](nabla_context *, snake_graph & g, nabla_tensor * [5]) { g.freq->ne[0] = 2; }, false},
        {"gain of another shape", NABLA_TYPE_F32,
         [](nabla_context *, snake_graph & g, nabla_tensor * [5]) { g.gain->ne[1] = 1; }, false},
        {"an f16 gain", NABLA_TYPE_F32,
         [](nabla_context *, snake_graph & g, nabla_tensor * [5]) { g.gain->type = NABLA_TYPE_F16; }, false},
        {"a node of another type", NABLA_TYPE_F16,
         [](nabla_context *, snake_graph &, nabla_tensor * n[5]) { n[2]->type = NABLA_TYPE_F32; }, false},
        {"a non-contiguous x", NABLA_TYPE_F32,
         [](nabla_context *, snake_graph & g, nabla_tensor * [5]) { g.x->nb[1] *= 2; }, false},
        {"freq and gain with a third dimension", NABLA_TYPE_F32,
         [](nabla_context *, snake_graph & g, nabla_tensor * [5]) { g.freq->ne[2] = g.gain->ne[2] = 2; }, false},
    };
    // Each refused row breaks one condition on a graph that otherwise matches, so a failure points
    // at the check concerned.
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        auto ctx = tarn_test::make_ctx(1, true);
        snake_graph g = build_snake(ctx.get(), r.type, 40, 6);
        nabla_tensor * n[5];
        for (int k = 0; k < 5; ++k) {
            n[k] = (nabla_tensor *) g.nodes[k];
        }
        // The change is made on the finished graph. It sets sources, types and sizes directly,
        // which leaves the rest of the nodes as they were built.
        r.change(ctx.get(), g, n);
        nabla_cuda_snake_operands ops = {};
        EXPECT_EQ(nabla_cuda_snake_match(g.nodes, &ops), r.matches);
        // The operands are compared only after a match. In the swapped case they still have to be
        // named correctly, so their roles cannot come from the source position alone.
        if (r.matches) {
            EXPECT_EQ(ops.x, g.x);
            EXPECT_EQ(ops.freq, g.freq);
            EXPECT_EQ(ops.gain, g.gain);
        }
    }
}

// With one sample per channel freq has x's shape too: x is the operand the ADD adds back.
TEST(CudaSnake, OperandTestOneSample) {
    // With T 1, x and freq are both [1, 6], and the first MUL alone cannot tell them apart. Only
    // the ADD, which takes x again, settles it.
    auto ctx = tarn_test::make_ctx(1, true);
    snake_graph g = build_snake(ctx.get(), NABLA_TYPE_F32, 1, 6);
    nabla_tensor * m0 = (nabla_tensor *) g.nodes[0];
    // The first pass tests the order as built and the second the swapped one. The swap at the end
    // of the loop prepares the next pass.
    for (int swap = 0; swap < 2; ++swap) {
        nabla_cuda_snake_operands ops = {};
        ASSERT_TRUE(nabla_cuda_snake_match(g.nodes, &ops)) << swap;
        EXPECT_EQ(ops.x, g.x) << swap;
        EXPECT_EQ(ops.freq, g.freq) << swap;
        std::swap(m0->src[0], m0->src[1]);
    }
}

TEST(CudaSnake, PlanAndFatalChecks) {
    auto ctx = tarn_test::make_ctx(1, true);
    nabla_context * c = ctx.get();
    for (nabla_type type : {NABLA_TYPE_F32, NABLA_TYPE_F16, NABLA_TYPE_BF16}) {
        // 1000 samples times 3 channels are 3000 elements, which take 12 blocks of 256 threads,
        // the last one partly idle. The z field of the fast-division constants holds the divisor,
        // here T.
        const nabla_cuda_snake_plan p = nabla_cuda_plan_snake(nabla_new_tensor_2d(c, type, 1000, 3));
        EXPECT_EQ(p.type, type) << "the instance follows x's type";
        EXPECT_EQ(p.T, 1000);
        EXPECT_EQ(p.C, 3);
        EXPECT_EQ(p.total, 3000);
        EXPECT_EQ(p.T_fd.z, 1000u);
        EXPECT_EQ(p.grid.x, 12u);
    }
    // T is the divisor that turns an element index into a channel, so an empty row has to stop at
    // the plan, before any division by zero.
    nabla_tensor * empty = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 0, 4);
    EXPECT_TRUE(aborts_with([&] { (void) nabla_cuda_plan_snake(empty); }, "NABLA_ASSERT(d_64 != 0) failed"));
    nabla_tensor * long_x = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 2147483648LL, 1);
    EXPECT_TRUE(aborts_with([&] { (void) nabla_cuda_plan_snake(long_x); },
                            "NABLA_ASSERT(d_64 <= std::numeric_limits<uint32_t>::max()) failed"));
    // Each dimension is small enough by itself, but 65536 * 32768 is 2^31, one more than
    // INT32_MAX. The check therefore has to be on the product, formed in 64 bits.
    nabla_tensor * big = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 65536, 32768);
    EXPECT_TRUE(aborts_with([&] { (void) nabla_cuda_plan_snake(big); }, "NABLA_ASSERT(total <= INT32_MAX) failed"));
    // A quantized x has no kernel instance, and the plan refuses it by type.
    nabla_tensor * q = nabla_new_tensor_2d(c, NABLA_TYPE_Q8_0, 64, 2);
    EXPECT_TRUE(aborts_with([&] { (void) nabla_cuda_plan_snake(q); }, "snake: unsupported type"));
}

// Copying out the two bytes lets both 16-bit formats be compared by their bits, which also tells 0
// from -0.
template <int type> uint16_t bits16(typename nabla_cuda_elem<type>::storage v) {
    uint16_t b;
    memcpy(&b, &v, 2);
    return b;
}

TEST(CudaSnake, ElementFunction) {
    std::mt19937 rng(41);
    std::uniform_real_distribution<float> u(-8.0f, 8.0f);
    for (int k = 0; k < 4000; ++k) {
        const float x = u(rng), f = u(rng), g = u(rng);
        // freq 0 returns x, x 0 returns 0
        EXPECT_EQ(nabla_cuda_snake_elem<NABLA_TYPE_F32>(x, 0.0f, g), x);
        // x 0 gives sin(0) = 0 and then 0 + 0 * gain, so the equality is exact and needs no
        // tolerance.
        EXPECT_EQ(nabla_cuda_snake_elem<NABLA_TYPE_F32>(0.0f, f, g), 0.0f);
        // f16 and bf16: the float result rounded once
        const half h = __float2half_rn(x);
        const nv_bfloat16 b = __float2bfloat16_rn(x);
        // The float reference starts from the already rounded input, the same value the 16-bit
        // variant sees. What is left to compare is the rounding of the result.
        const float hf = nabla_cuda_snake_elem<NABLA_TYPE_F32>(__half2float(h), f, g);
        const float bf = nabla_cuda_snake_elem<NABLA_TYPE_F32>(__bfloat162float(b), f, g);
        ASSERT_EQ(bits16<NABLA_TYPE_F16>(nabla_cuda_snake_elem<NABLA_TYPE_F16>(h, f, g)),
                  bits16<NABLA_TYPE_F16>(__float2half_rn(hf)))
            << x << " " << f << " " << g;
        ASSERT_EQ(bits16<NABLA_TYPE_BF16>(nabla_cuda_snake_elem<NABLA_TYPE_BF16>(b, f, g)),
                  bits16<NABLA_TYPE_BF16>(__float2bfloat16_rn(bf)))
            << x << " " << f << " " << g;
        // A zero frequency has to hand back the stored bits: the widened input plus zero rounds to
        // the same half.
        EXPECT_EQ(bits16<NABLA_TYPE_F16>(nabla_cuda_snake_elem<NABLA_TYPE_F16>(h, 0.0f, g)), bits16<NABLA_TYPE_F16>(h));
        // the sum is one fused multiply-add of sin^2 and gain onto x
        const float s = sinf(x * f);
        // fmaf rounds once. A separate multiply and add would round twice and could differ in the
        // last bit, which this exact comparison would show.
        EXPECT_EQ(nabla_cuda_snake_elem<NABLA_TYPE_F32>(x, f, g), fmaf(s * s, g, x));
    }
}

TEST(CudaSnake, ThreadsAgainstCpuBackend) {
    struct row {
        int64_t T, C;
        bool zero_freq;
    };
    // 257 samples times 3 channels are 771 elements, so four blocks run 1024 threads and 253 of
    // them have nothing to write. Channels also change in the middle of a block. With T 1 the
    // element index is the channel itself.
    for (const row & r : std::vector<row>{{40, 6, false}, {257, 3, false}, {1, 9, false}, {100, 4, true}}) {
        SCOPED_TRACE("T " + std::to_string(r.T) + " C " + std::to_string(r.C));
        tarn_test::op_ctx oc;
        snake_graph g = build_snake(oc.ctx(), NABLA_TYPE_F32, r.T, r.C);
        tarn_test::fill_random(g.x, 3, -3.0f, 3.0f);
        tarn_test::fill_random(g.freq, 5, 0.1f, 2.0f);
        tarn_test::fill_random(g.gain, 7, -1.5f, 1.5f);
        if (r.zero_freq) {
            tarn_test::write_f32(g.freq, std::vector<float>(r.C, 0.0f));
        }
        nabla_tensor * add = (nabla_tensor *) g.nodes[4];
        tarn_test::run_graph(add, 1);
        nabla_cuda_snake_operands ops = {};
        // This has to be an ASSERT: without a match the operand pointers stay null and the plan
        // below would read through them.
        ASSERT_TRUE(nabla_cuda_snake_match(g.nodes, &ops));
        const nabla_cuda_snake_plan p = nabla_cuda_plan_snake(ops.x);
        // NaN marks elements that no thread has written. One left over cannot equal anything in
        // the exact comparison with x below.
        std::vector<float> got(p.total, NAN);
        // The loop runs the whole grid and not just total threads. The buffer holds exactly total
        // floats, so the idle threads depend on the bound check inside the thread function.
        for (int i = 0; i < (int) p.grid.x * 256; ++i) {
            nabla_cuda_snake_thread<NABLA_TYPE_F32>((const float *) ops.x->data, (const float *) ops.freq->data,
                                                    (const float *) ops.gain->data, got.data(), p.total, p.T_fd, i);
        }
        const std::vector<float> want = tarn_test::read_f32(add);
        tarn_test::expect_close(NABLA_TYPE_F32, want.data(), got.data(), p.total, 1e-6f);
        if (r.zero_freq) {
            // With all frequencies 0 the sine is 0 and the output equals x exactly, whatever the
            // gain.
            EXPECT_EQ(got, tarn_test::read_f32(g.x));
        }
    }
}

// total just below 2^31: the last in-range thread writes its element, the threads of the last
// block past it (some beyond INT32_MAX) write nothing. The pointers are placed so that element
// total - 1 is the first of small buffers, and any write past it lands in their sentinels.
TEST(CudaSnake, LastBlockPastTheIntRange) {
    // The total is 2^31 - 2, so the last valid index is 2^31 - 3, and the loop below passes
    // indices on both sides of INT32_MAX.
    const int total = INT32_MAX - 1;
    const int64_t last = total - 1;
    // Rows of 7 samples place the last element in channel last / 7, which is why the freq and gain
    // pointers are shifted by c_last and not by last.
    const uint3 fd = nabla_cuda_fastdiv_init(7);
    const int64_t c_last = last / 7;
    std::vector<float> x(256, 0.75f), freq(256, 2.0f), gain(256, 0.5f), dst(256, -1000.0f);
    // (int64_t) INT32_MAX + 200 is the farthest index a faulty bound would reach
    ASSERT_LT((int64_t) INT32_MAX + 200 - last, (int64_t) dst.size());
    // The same check for the channels: dividing by 7 leaves a distance of about 29, so stray reads
    // of freq and gain also stay in their buffers.
    ASSERT_LT(((int64_t) INT32_MAX + 200) / 7 - c_last, (int64_t) freq.size());
    const uintptr_t f = sizeof(float);
    // The base is moved back by last floats, so that x_at[last] is x[0]. The sum is done on
    // unsigned integers, where going below zero wraps and the later indexing wraps it back.
    float * x_at = (float *) ((uintptr_t) x.data() - (uintptr_t) last * f);
    float * dst_at = (float *) ((uintptr_t) dst.data() - (uintptr_t) last * f);
    float * freq_at = (float *) ((uintptr_t) freq.data() - (uintptr_t) c_last * f);
    float * gain_at = (float *) ((uintptr_t) gain.data() - (uintptr_t) c_last * f);
    // The index is 64 bits wide on purpose. INT32_MAX + 1 cut down to an int would be negative and
    // would pass a test for being below total.
    for (int64_t i : {last, (int64_t) total, (int64_t) INT32_MAX, (int64_t) INT32_MAX + 1, (int64_t) INT32_MAX + 200}) {
        nabla_cuda_snake_thread<NABLA_TYPE_F32>(x_at, freq_at, gain_at, dst_at, total, fd, i);
    }
    // By hand: 0.75 * 2 is 1.5, its sine squared is about 0.995, half of that is 0.4975, and
    // adding x gives about 1.2475.
    const double s = std::sin(0.75 * 2.0);
    EXPECT_NEAR(dst[0], 0.75 + s * s * 0.5, 1e-5);
    // The scan starts at 1 because dst[0] is the one element that was meant to be written.
    for (size_t j = 1; j < dst.size(); ++j) {
        ASSERT_EQ(dst[j], -1000.0f) << "written past the last element at " << j;
    }
}

// ---------------------------------------------------------------------------------------------
// sleep
// ---------------------------------------------------------------------------------------------

TEST(CudaSleep, DurationAndWait) {
    struct row {
        int32_t us;
        uint64_t ns;
    };
    // Microseconds times 1000 has to be formed in 64 bits: INT32_MAX gives 2147483647000 ns, far
    // more than 32 bits hold. Negative durations count as 0 and do not turn into huge unsigned
    // ones.
    for (const row & r :
         std::vector<row>{{0, 0}, {1, 1000}, {1000, 1000000}, {INT32_MAX, 2147483647000ull}, {-5, 0}, {INT32_MIN, 0}}) {
        tarn_test::op_ctx oc;
        nabla_tensor * d = oc.node(oc.tensor(NABLA_TYPE_F32, {1}), NABLA_OP_SLEEP, {}, {r.us});
        EXPECT_EQ(nabla_cuda_sleep_duration_ns(d), r.ns) << r.us;
    }
    struct wait_row {
        const char * name;
        uint64_t start, now, ns;
        bool over;
    };
    // The elapsed time is now - start in unsigned 64-bit arithmetic, which stays right when the
    // timer wraps. From UINT64_MAX - 10 to 989 it is 11 + 989 = 1000, so the wait is over, while
    // 980 gives 991 and is still short.
    for (const wait_row & w : std::vector<wait_row>{
             {"zero returns at once", 100, 100, 0, true},
             {"one short", 100, 1099, 1000, false},
             {"exactly the duration", 100, 1100, 1000, true},
             {"across the timer's wrap", UINT64_MAX - 10, 989, 1000, true},
             {"short across the wrap", UINT64_MAX - 10, 980, 1000, false},
         }) {
        EXPECT_EQ(nabla_cuda_sleep_over(w.start, w.now, w.ns), w.over) << w.name;
    }
}

// ---------------------------------------------------------------------------------------------
// rows and kernels
// ---------------------------------------------------------------------------------------------

// The operation switch takes both nodes to their entries, and the support answer takes them.
TEST(CudaTsembdSnakeSleepKernels, TheSwitchAndTheSupportTakeTheNodes) {
    // The entries are compared by address, so a row that leads to another operation's function
    // fails even though it is not null.
    const nabla_cuda_op_table & t = nabla_cuda_op_table_get();
    EXPECT_EQ(t.ops[NABLA_OP_TIMESTEP_EMBEDDING], &nabla_cuda_op_timestep_embedding);
    EXPECT_EQ(t.ops[NABLA_OP_SLEEP], &nabla_cuda_op_sleep);

    nabla_cuda_device_entry e = {};
    e.cc = 1200;
    e.nsm = 46;
    e.warp_size = 32;
    tarn_test::op_ctx oc;
    // dim equals the row width here, the narrowest row the plan accepts.
    EXPECT_TRUE(nabla_cuda_supports_op(e, 0, tsembd_node(oc, {1.0f, 2.0f}, 8, 10000, 8)));
    // The sleep node has no sources, so the support answer has to cope with a node whose source
    // pointers are unset. Nothing sleeps here, as the node is only asked about.
    EXPECT_TRUE(nabla_cuda_supports_op(e, 0, oc.node(oc.tensor(NABLA_TYPE_F32, {1}), NABLA_OP_SLEEP, {}, {1000})));
}

}   // namespace
