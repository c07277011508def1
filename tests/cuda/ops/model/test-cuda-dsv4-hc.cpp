// The hyper-connection operations without a GPU: the comb checks in their order, the launch
// records of comb, pre and post (plain, and fused with its scale, sigmoid, scale chain), the
// instance table, and the per-token and per-element functions the kernels call run on the host
// against the CPU backend on the same nodes.
#include "base/nabla-impl.h"
#include "cuda-test-support.h"
#include "ops/model/cuda-dsv4-hc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using tarn_test::assert_text;
using tarn_test::expect_fatal;

// The host runs the fast exp and reciprocal as the C library's functions; the device's
// approximate instructions are within a few units in the last place of them, so host and device
// results meet the CPU backend within this relative tolerance.
constexpr float hc_tolerance = 2e-6f;

// Builds a comb node with mixes, scale and base as sources 0, 1 and 2, the order the edits and
// fills in the tests below rely on.
nabla_tensor * comb_node(nabla_context * c, int64_t n_tokens, float eps, int n_iter) {
    nabla_tensor * mixes = nabla_new_tensor_2d(c, NABLA_TYPE_F32, hc_mix_dim, n_tokens);
    nabla_tensor * scale = nabla_new_tensor_1d(c, NABLA_TYPE_F32, 3);
    nabla_tensor * base = nabla_new_tensor_1d(c, NABLA_TYPE_F32, hc_mix_dim);
    return nabla_dsv4_hc_comb(c, mixes, scale, base, eps, n_iter);
}

// Each row breaks its check and every later one: the first broken check is the one reported.
TEST(CudaDsv4Hc, CombChecksInOrder) {
    using edit = std::function<void(nabla_tensor *)>;
    // The list order is the order in which the plan must check. A new check belongs at the
    // matching position here, and each edit must break its own condition only.
    const std::vector<std::pair<std::string, edit>> checks = {
        {"mixes->type == NABLA_TYPE_F32", [](nabla_tensor * d) { d->src[0]->type = NABLA_TYPE_F16; }},
        {"scale->type == NABLA_TYPE_F32", [](nabla_tensor * d) { d->src[1]->type = NABLA_TYPE_F16; }},
        {"base->type == NABLA_TYPE_F32", [](nabla_tensor * d) { d->src[2]->type = NABLA_TYPE_F16; }},
        {"dst->type == NABLA_TYPE_F32", [](nabla_tensor * d) { d->type = NABLA_TYPE_F16; }},
        {"mixes->ne[0] == hc_mix_dim", [](nabla_tensor * d) { d->src[0]->ne[0] = 25; }},
        {"dst->ne[0] == DSV4_HC", [](nabla_tensor * d) { d->ne[0] = 3; }},
        {"dst->ne[1] == DSV4_HC", [](nabla_tensor * d) { d->ne[1] = 5; }},
        {"dst->ne[2] == mixes->ne[1]", [](nabla_tensor * d) { d->ne[2] = 9; }},
        {"scale->ne[0] >= 3", [](nabla_tensor * d) { d->src[1]->ne[0] = 2; }},
        {"base->ne[0] == hc_mix_dim", [](nabla_tensor * d) { d->src[2]->ne[0] = 23; }},
    };
    for (size_t k = 0; k < checks.size(); ++k) {
        SCOPED_TRACE(checks[k].first);
        // Each round needs a fresh node, because the edits stay in the tensors.
        auto ctx = tarn_test::make_ctx(1, true);
        nabla_tensor * dst = comb_node(ctx.get(), 4, 1e-6f, 2);
        // Breaking the later conditions too is what tests the order. At the scale length check,
        // for example, the base length is wrong as well, yet the scale must be the one reported.
        for (size_t later = k; later < checks.size(); ++later) {
            checks[later].second(dst);
        }
        expect_fatal([&] { nabla_cuda_plan_dsv4_hc_comb(dst); }, assert_text(checks[k].first));
    }
}

TEST(CudaDsv4Hc, PreAndPostChecks) {
    auto ctx = tarn_test::make_ctx(1, true);
    nabla_context * c = ctx.get();
    struct row {
        const char * name;
        std::function<void()> run;
        const char * expr;
    };
    auto pre = [&](int broken) {
        // The node is built with valid types and damaged afterwards, so the failure comes from the
        // plan and not from the builder.
        nabla_tensor * d = nabla_dsv4_hc_pre(c, nabla_new_tensor_3d(c, NABLA_TYPE_F32, 8, 4, 2),
                                             nabla_new_tensor_2d(c, NABLA_TYPE_F32, 4, 2));
        (broken == 0 ? d->src[0]->type : broken == 1 ? d->src[1]->type : d->type) = NABLA_TYPE_F16;
        bool full;
        nabla_cuda_plan_dsv4_hc_pre(d, &full);
    };
    auto post = [&](int broken, bool fused) {
        nabla_tensor * logits = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 4, 2);
        nabla_tensor * s1 = nabla_scale(c, logits, 2.0f);
        nabla_tensor * s2 = nabla_scale(c, nabla_sigmoid(c, s1), 3.0f);
        nabla_tensor * d = nabla_dsv4_hc_post(
            c, nabla_new_tensor_2d(c, NABLA_TYPE_F32, 8, 2), nabla_new_tensor_3d(c, NABLA_TYPE_F32, 8, 4, 2),
            fused ? s2 : nabla_new_tensor_2d(c, NABLA_TYPE_F32, 4, 2), nabla_new_tensor_3d(c, NABLA_TYPE_F32, 4, 4, 2));
        // The index picks x, residual, post weights, comb or the result. In the fused form the
        // third is the logits at the head of the chain, because the plan reads those instead of
        // the node's own source, the output of the last scale.
        nabla_tensor * target[] = {d->src[0], d->src[1], fused ? logits : d->src[2], d->src[3], d};
        target[broken]->type = NABLA_TYPE_F16;
        // The two scale nodes are passed only for a fused plan; null for both means that the
        // weights are used as they stand.
        nabla_cuda_plan_dsv4_hc_post(d, fused ? s1 : nullptr, fused ? s2 : nullptr);
    };
    const row rows[] = {
        {"pre x", [&] { pre(0); }, "x->type == NABLA_TYPE_F32"},
        {"pre weights", [&] { pre(1); }, "weights->type == NABLA_TYPE_F32"},
        {"pre dst", [&] { pre(2); }, "dst->type == NABLA_TYPE_F32"},
        {"post x", [&] { post(0, false); }, "x->type == NABLA_TYPE_F32"},
        {"post residual", [&] { post(1, false); }, "residual->type == NABLA_TYPE_F32"},
        {"post weights", [&] { post(2, false); }, "post->type == NABLA_TYPE_F32"},
        {"fused post: the logits", [&] { post(2, true); }, "post->type == NABLA_TYPE_F32"},
        {"post comb", [&] { post(3, false); }, "comb == nullptr || comb->type == NABLA_TYPE_F32"},
        {"post dst", [&] { post(4, false); }, "dst->type == NABLA_TYPE_F32"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        expect_fatal(r.run, assert_text(r.expr));
    }
}

TEST(CudaDsv4Hc, LaunchRecords) {
    auto ctx = tarn_test::make_ctx(1, true);
    nabla_context * c = ctx.get();

    // One thread handles one token, so 300 tokens need two blocks of 256. The remaining 212
    // threads have no token and must do nothing.
    const auto comb = nabla_cuda_plan_dsv4_hc_comb(comb_node(c, 300, 0.125f, 3));
    // 0.125 is exact in binary, so the parameter can be compared for equality.
    EXPECT_EQ(comb.args.eps, 0.125f);
    EXPECT_EQ(comb.args.n_iter, 3);
    EXPECT_EQ(comb.args.n_tokens, 300);
    // These are strides counted in floats: 24 per token in the mixes, and 4 per row and 16 per
    // matrix in the result.
    EXPECT_EQ(comb.args.mixes1, 24);
    EXPECT_EQ(comb.args.dst1, 4);
    EXPECT_EQ(comb.args.dst2, 16);
    EXPECT_EQ(comb.grid.x, 2u);
    EXPECT_EQ(comb.block.x, 256u);

    nabla_tensor * x = nabla_new_tensor_3d(c, NABLA_TYPE_F32, 100, 4, 3);
    // Starts at true so that the check for false proves the plan wrote it.
    bool full = true;
    const auto pre =
        nabla_cuda_plan_dsv4_hc_pre(nabla_dsv4_hc_pre(c, x, nabla_new_tensor_2d(c, NABLA_TYPE_F32, 4, 3)), &full);
    EXPECT_FALSE(full);
    EXPECT_EQ(pre.args.scale, 1.0f);
    EXPECT_EQ(pre.args.hc, 4);
    EXPECT_EQ(pre.grid.x, 2u);   // ceil(300 / 256)
    const auto pre_full = nabla_cuda_plan_dsv4_hc_pre(
        nabla_dsv4_hc_pre_full(c, x, nabla_new_tensor_3d(c, NABLA_TYPE_F32, 100, 4, 3), 0.5f), &full);
    EXPECT_TRUE(full);   // slot 1
    EXPECT_EQ(pre_full.args.scale, 0.5f);
    // Full weights have one value per element, so their row stride is the width 100 rather than
    // the number of streams.
    EXPECT_EQ(pre_full.args.w1, 100);

    nabla_tensor * logits = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 4, 3);
    nabla_tensor * s1 = nabla_scale(c, logits, 2.0f);
    nabla_tensor * s2 = nabla_scale(c, nabla_sigmoid(c, s1), 3.0f);
    nabla_tensor * weights = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 4, 3);
    nabla_tensor * xo = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 100, 3);
    nabla_tensor * res = nabla_new_tensor_3d(c, NABLA_TYPE_F32, 100, 4, 3);
    // Distinct addresses let the checks on args.post tell whether the plan chose the weights or
    // the logits.
    tarn_test::fake_data(logits, 0x200000);
    tarn_test::fake_data(weights, 0x300000);
    const auto plain = nabla_cuda_plan_dsv4_hc_post(nabla_dsv4_hc_post(c, xo, res, weights, nullptr), nullptr, nullptr);
    // Without a chain both factors are the neutral 1.
    EXPECT_EQ(plain.args.scale_in, 1.0f);
    EXPECT_EQ(plain.args.scale_out, 1.0f);
    EXPECT_FALSE(plain.post_from_logits);
    EXPECT_FALSE(plain.has_comb);
    EXPECT_EQ(plain.args.post, weights->data);
    EXPECT_EQ(plain.args.comb, nullptr);
    // Post writes every stream, so the count is 100 * 4 * 3 = 1200 elements, where pre writes 100
    // * 3.
    EXPECT_EQ(plain.grid.x, 5u);   // ceil(1200 / 256)
    nabla_tensor * cb = nabla_new_tensor_3d(c, NABLA_TYPE_F32, 4, 4, 3);
    // The plan folds three nodes into the launch: it reads the logits and carries both factors, so
    // the weight used is 3 * sigmoid(2 * logit). A logit of 0 gives 1.5.
    const auto fused = nabla_cuda_plan_dsv4_hc_post(nabla_dsv4_hc_post(c, xo, res, s2, cb), s1, s2);
    EXPECT_EQ(fused.args.scale_in, 2.0f);
    EXPECT_EQ(fused.args.scale_out, 3.0f);
    EXPECT_TRUE(fused.post_from_logits);
    EXPECT_TRUE(fused.has_comb);
    EXPECT_EQ(fused.args.post, logits->data);
    EXPECT_EQ(fused.args.c1, 4);

    // Collecting the addresses in a set shows that the four flag combinations lead to four
    // different instances; a repeated table entry would make the set smaller.
    std::set<nabla_cuda_hc_post_launch_fn> seen;
    for (bool has_comb : {false, true}) {
        for (bool from_logits : {false, true}) {
            seen.insert(nabla_cuda_dsv4_hc_post_instance(has_comb, from_logits));
        }
    }
    EXPECT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen.count(nullptr), 0u);
    // the comb and pre instances are named directly; taking their addresses needs them linked
    EXPECT_NE((void *) dsv4_hc_comb_launch, nullptr);
    EXPECT_NE((void *) dsv4_hc_pre_launch<true>, (void *) dsv4_hc_pre_launch<false>);
}

// Each call advances the shared generator, so the order of the fills is part of what makes the
// data repeatable.
void fill(nabla_tensor * t, std::mt19937 & rng, float lo, float hi) { tarn_test::fill_uniform(t, rng, lo, hi); }

TEST(CudaDsv4Hc, CombTokensMatchCpu) {
    // One iteration covers the shortest run and three cover the repeated normalisation, where one
    // pass works on the result of the pass before.
    for (int n_iter : {1, 3}) {
        SCOPED_TRACE(n_iter);
        auto ctx = tarn_test::make_ctx(4);
        nabla_tensor * dst = comb_node(ctx.get(), 5, 1e-3f, n_iter);
        std::mt19937 rng(9);
        fill(dst->src[0], rng, -3.0f, 3.0f);
        fill(dst->src[1], rng, 0.5f, 1.5f);
        fill(dst->src[2], rng, -1.0f, 1.0f);
        tarn_test::cpu_compute(ctx.get(), dst);
        // 4 * 4 entries for each of 5 tokens.
        std::vector<float> got(80);
        auto p = nabla_cuda_plan_dsv4_hc_comb(dst);
        // The node's own data holds the CPU result, so the output is redirected before the
        // functions run; otherwise they would overwrite the reference and the comparison would
        // prove nothing.
        p.args.dst = got.data();
        // Runs the full launch of 256 ids for 5 tokens, so the bounds check inside the function is
        // exercised too; without it the writes would run past the end of got.
        for (int64_t t = 0; t < (int64_t) p.grid.x * p.block.x; ++t) {
            nabla_cuda_hc_comb_token(p.args, t);   // tokens past n_tokens write nothing
        }
        tarn_test::expect_close(dst, got.data(), hc_tolerance);
    }
}

// Equal logits give P = 0.25 + eps before the column step; a logit of minus infinity gives eps.
TEST(CudaDsv4Hc, CombSoftmaxEdges) {
    const float eps = 0.01f;
    auto ctx = tarn_test::make_ctx(1);
    nabla_tensor * dst = comb_node(ctx.get(), 1, eps, 1);
    // Zero mixes and a zero base make all logits equal, so each softmax over four entries gives
    // 1/4.
    memset(dst->src[0]->data, 0, 24 * 4);
    ((float *) dst->src[1]->data)[2] = 1.0f;
    memset(dst->src[2]->data, 0, 24 * 4);
    auto p = nabla_cuda_plan_dsv4_hc_comb(dst);
    std::vector<float> got(16);
    p.args.dst = got.data();
    nabla_cuda_hc_comb_token(p.args, 0);
    const float P = 0.25f + eps;
    // The sum starts with P + eps and adds the rest in order, as the function does; another
    // grouping could round differently and break the exact comparison. With eps = 0.01, P is 0.26,
    // the sum 1.05 and each entry about 0.2476.
    const float equal = P * (1.0f / ((((P + eps) + P) + P) + P));
    for (float v : got) {
        EXPECT_EQ(v, equal);
    }
    ((float *) dst->src[2]->data)[8] = -INFINITY;   // entry (0, 0)
    // The plan holds pointers to the sources, so the changed base is picked up without planning
    // again, and got is overwritten.
    nabla_cuda_hc_comb_token(p.args, 0);
    // the group's other three share the softmax: 1/3 + eps each
    const float third = 1.0f / 3.0f + eps;
    // Column 0 now holds eps and three times P, plus the eps added to the sum: 0.02 + 0.78 = 0.8,
    // a factor of 1.25. Entry 0 becomes 0.0125 and entry 4 becomes 0.325.
    const float column0 = 1.0f / ((((eps + eps) + P) + P) + P);
    EXPECT_EQ(got[0], eps * column0);   // (j0 = 0, j1 = 0): eps before the column step
    EXPECT_EQ(got[4], P * column0);     // (j0 = 0, j1 = 1)
    // The softmax may round 1/3 differently from the division above, so this entry is compared
    // within a few units in the last place instead of exactly.
    EXPECT_FLOAT_EQ(got[1], third * (1.0f / ((((third + eps) + P) + P) + P)));   // (j0 = 1, j1 = 0)
}

TEST(CudaDsv4Hc, PreElementsMatchCpu) {
    struct row {
        const char * name;
        bool full;
        float lo, hi;
    };
    const row rows[] = {
        {"full mode: sigmoid of every weight", true, -4.0f, 4.0f},
        {"per-stream weights taken raw, negative ones too", false, -2.0f, 0.0f},
        {"per-stream weights of both signs", false, -2.0f, 2.0f},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        auto ctx = tarn_test::make_ctx(4);
        nabla_context * c = ctx.get();
        nabla_tensor * x = nabla_new_tensor_3d(c, NABLA_TYPE_F32, 37, 4, 3);
        nabla_tensor * w =
            r.full ? nabla_new_tensor_3d(c, NABLA_TYPE_F32, 37, 4, 3) : nabla_new_tensor_2d(c, NABLA_TYPE_F32, 4, 3);
        // The two builders differ in the shape of the weights and in the scale, which only the
        // full form takes; the plan has to recognise the form from the node.
        nabla_tensor * dst = r.full ? nabla_dsv4_hc_pre_full(c, x, w, 0.75f) : nabla_dsv4_hc_pre(c, x, w);
        std::mt19937 rng(2);
        fill(x, rng, -2.0f, 2.0f);
        fill(w, rng, r.lo, r.hi);
        tarn_test::cpu_compute(c, dst);
        bool full = false;
        auto p = nabla_cuda_plan_dsv4_hc_pre(dst, &full);
        // Stops the test on a wrong mode, since the loop below chooses the instance by this flag
        // and would read the weights with the wrong shape.
        ASSERT_EQ(full, r.full);
        std::vector<float> got((size_t) nabla_nelements(dst));
        p.args.dst = got.data();
        // The result has 37 * 3 = 111 elements, so 145 of the 256 ids lie past the end and must
        // write nothing.
        for (int64_t i = 0; i < (int64_t) p.grid.x * p.block.x; ++i) {
            // The mode is a template argument and must be known at compile time, so the runtime
            // flag is turned into a branch.
            if (full) {
                nabla_cuda_hc_pre_elem<true>(p.args, i);
            } else {
                nabla_cuda_hc_pre_elem<false>(p.args, i);
            }
        }
        tarn_test::expect_close(dst, got.data(), hc_tolerance);
    }
}

// Runs a post launch on the host, one call per thread id, using the instance that the plan's two
// flags select. The template arguments are comb first, then logits, the same order as in the
// instance table. The caller must have pointed args.dst at its own buffer.
void run_post(const nabla_cuda_hc_post_plan & p) {
    const nabla_cuda_hc_post_args & a = p.args;
    for (int64_t i = 0; i < (int64_t) p.grid.x * p.block.x; ++i) {
        if (p.has_comb && p.post_from_logits) {
            nabla_cuda_hc_post_elem<true, true>(a, i);
        } else if (p.has_comb) {
            nabla_cuda_hc_post_elem<true, false>(a, i);
        } else if (p.post_from_logits) {
            nabla_cuda_hc_post_elem<false, true>(a, i);
        } else {
            nabla_cuda_hc_post_elem<false, false>(a, i);
        }
    }
}

TEST(CudaDsv4Hc, PostElementsMatchCpu) {
    struct row {
        const char * name;
        bool comb, fused;
    };
    const row rows[] = {
        {"without comb: the stream's own residual", false, false},
        {"with comb: the mixed residuals", true, false},
        {"fused chain without comb", false, true},
        {"fused chain with comb", true, true},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        auto ctx = tarn_test::make_ctx(4);
        nabla_context * c = ctx.get();
        nabla_tensor * x = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 29, 3);
        nabla_tensor * res = nabla_new_tensor_3d(c, NABLA_TYPE_F32, 29, 4, 3);
        nabla_tensor * weights = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 4, 3);
        nabla_tensor * cb = r.comb ? nabla_new_tensor_3d(c, NABLA_TYPE_F32, 4, 4, 3) : nullptr;
        // The fused rows use weights as the logits of the chain, so the same tensor serves as
        // direct weights in one case and as chain input in the other.
        nabla_tensor * s1 = r.fused ? nabla_scale(c, weights, 0.5f) : nullptr;
        nabla_tensor * s2 = r.fused ? nabla_scale(c, nabla_sigmoid(c, s1), 2.0f) : nullptr;
        nabla_tensor * dst = nabla_dsv4_hc_post(c, x, res, r.fused ? s2 : weights, cb);
        std::mt19937 rng(4);
        // Only the leaf tensors are filled; s1 and s2 are results that the CPU run computes. The
        // comb is null in the rows without one.
        for (nabla_tensor * t : {x, res, weights, cb}) {
            if (t != nullptr) {
                fill(t, rng, -2.0f, 2.0f);
            }
        }
        tarn_test::cpu_compute(c, dst);
        // The CPU ran the chain node by node, while this plan folds it into the post step; the
        // comparison shows that both give the same result. Without a chain s1 and s2 are null and
        // the plain plan results.
        auto p = nabla_cuda_plan_dsv4_hc_post(dst, s1, s2);
        std::vector<float> got((size_t) nabla_nelements(dst));
        p.args.dst = got.data();
        run_post(p);
        tarn_test::expect_close(dst, got.data(), hc_tolerance);
    }
}

// The plain form with post weights 1 adds x unchanged to every stream.
TEST(CudaDsv4Hc, PostWithUnitWeights) {
    auto ctx = tarn_test::make_ctx(1);
    nabla_context * c = ctx.get();
    nabla_tensor * x = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 6, 2);
    nabla_tensor * res = nabla_new_tensor_3d(c, NABLA_TYPE_F32, 6, 4, 2);
    nabla_tensor * weights = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 4, 2);
    std::mt19937 rng(1);
    fill(x, rng, -1.0f, 1.0f);
    fill(res, rng, -1.0f, 1.0f);
    // Four streams for each of two tokens.
    for (int i = 0; i < 8; ++i) {
        ((float *) weights->data)[i] = 1.0f;
    }
    auto p = nabla_cuda_plan_dsv4_hc_post(nabla_dsv4_hc_post(c, x, res, weights, nullptr), nullptr, nullptr);
    std::vector<float> got(48);
    p.args.dst = got.data();
    run_post(p);
    for (int t = 0; t < 2; ++t) {
        for (int h = 0; h < 4; ++h) {
            for (int i = 0; i < 6; ++i) {
                // Multiplying by 1 is exact, so only the addition rounds and the results can be
                // compared for equality. For t = 1, h = 2, i = 3 the output and residual index is
                // (4 + 2) * 6 + 3 = 39, while x, which has no stream dimension, is read at 9.
                EXPECT_EQ(got[(size_t) ((t * 4 + h) * 6 + i)],
                          ((float *) x->data)[t * 6 + i] + ((float *) res->data)[(t * 4 + h) * 6 + i]);
            }
        }
    }
}

// The host forms of the fast functions against double precision: what the tolerance above allows.
TEST(CudaDsv4Hc, FastFunctionTolerance) {
    for (float v = -20.0f; v <= 20.0f; v += 0.37f) {
        const double want = std::exp((double) v);
        // The allowed relative error grows with the size of the argument, from 1e-6 at 0 to 2.1e-5
        // at 20, and is scaled by the expected value because exp covers many orders of magnitude
        // here.
        EXPECT_LE(std::fabs(nabla_cuda_exp_fast(v) - want), 1e-6 * (1.0 + std::fabs(v)) * want) << v;
        // The sigmoid lies between 0 and 1, so an absolute bound is enough.
        EXPECT_LE(std::fabs(nabla_cuda_hc_sigmoid(v) - 1.0 / (1.0 + std::exp(-(double) v))), 2e-6) << v;
    }
    // Multiplying by 1.7 spreads the samples evenly over four decades. The bound is relative to 1
    // / v, and 1.2e-7 is about the spacing of floats just above 1.
    for (float v = 0.01f; v <= 100.0f; v *= 1.7f) {
        EXPECT_LE(std::fabs(nabla_cuda_rcp_fast(v) - 1.0 / v), 1.2e-7 / v) << v;
    }
}

}   // namespace
