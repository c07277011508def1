// Training operations and the attention backward pass on the CPU: cross-entropy loss and its
// gradient, AdamW and SGD steps against the scalar formulas, OUT_PROD against a plain loop, and
// FLASH_ATTN_BACK against finite differences of a double-precision forward pass.
#include "op-harness.h"
#include "test-support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

using vec = std::vector<float>;

// Computes x - m - log(sum of exp(x - m)), where m is the maximum. The shift keeps exp from
// overflowing and the sum at 1 or more, so the log is finite for finite input. Four equal logits
// of 0.7 give a sum of 4 and -log(4) = -1.3863 for each.
std::vector<double> log_softmax(const float * x, int64_t n) {
    double m = -INFINITY;
    for (int64_t i = 0; i < n; ++i) m = std::max(m, (double) x[i]);
    double s = 0;
    for (int64_t i = 0; i < n; ++i) s += std::exp((double) x[i] - m);
    std::vector<double> r((size_t) n);
    for (int64_t i = 0; i < n; ++i) r[(size_t) i] = (double) x[i] - m - std::log(s);
    return r;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// cross-entropy

TEST(CpuOpsTrain, CrossEntropyEqualLogitsGiveLogN) {
    // Equal logits make the softmax 0.25 in each of the four classes, so both the loss and the
    // gradient are known in closed form whatever the logit value.
    for (int64_t nr : {1, 5}) {
        op_ctx oc(1 << 20);
        nabla_tensor * x = oc.tensor(NABLA_TYPE_F32, {4, nr});
        nabla_tensor * t = oc.tensor(NABLA_TYPE_F32, {4, nr});
        vec vt((size_t) (4 * nr), 0.0f);
        // Each row gets a one-hot target, with the hot class moving along with the row: row 3 uses
        // class 3 and row 4 wraps round to class 0.
        for (int64_t r = 0; r < nr; ++r) vt[(size_t) (r * 4 + r % 4)] = 1.0f;
        write_f32(x, vec((size_t) (4 * nr), 0.7f));
        write_f32(t, vt);
        nabla_tensor * loss = oc.tensor(NABLA_TYPE_F32, {1});
        oc.node(loss, NABLA_OP_CROSS_ENTROPY_LOSS, {x, t});
        run_graph(loss, 3);
        // The expected value is ln 4. The loss is a mean over rows, so one row and five rows give
        // the same number.
        EXPECT_NEAR(read_f32(loss)[0], 1.3862944f, 1e-6f);

        nabla_tensor * g = oc.tensor(NABLA_TYPE_F32, {1});
        write_f32(g, {1.0f});
        nabla_tensor * back = oc.tensor(NABLA_TYPE_F32, {4, nr});
        oc.node(back, NABLA_OP_CROSS_ENTROPY_LOSS_BACK, {g, x, t});
        run_graph(back, 2);
        const vec vb = read_f32(back);
        // The gradient is softmax minus target, divided by the row count. With five rows the hot
        // class gets (0.25 - 1) / 5 = -0.15 and the others 0.05.
        for (size_t i = 0; i < vb.size(); ++i) EXPECT_NEAR(vb[i], (0.25f - vt[i]) / (float) nr, 1e-7f);
    }
}

TEST(CpuOpsTrain, CrossEntropyAndGradientMatchScalar) {
    const int64_t nc = 37, nr = 23;
    op_ctx oc(4 << 20);
    nabla_tensor * x = oc.tensor(NABLA_TYPE_F32, {nc, nr});
    nabla_tensor * t = oc.tensor(NABLA_TYPE_F32, {nc, nr});
    fill_random(x, 1, -4.0f, 4.0f);
    vec vt = random_uniform((size_t) (nc * nr), 0.0f, 1.0f, 2);
    for (int64_t r = 0; r < nr; ++r) {   // rows of probabilities
        double s = 0;
        for (int64_t i = 0; i < nc; ++i) s += vt[(size_t) (r * nc + i)];
        // The rows must sum to 1 for the reference gradient below to hold. In general the
        // derivative is softmax times the target sum, minus the target, which shrinks to softmax
        // minus target only for a sum of 1.
        for (int64_t i = 0; i < nc; ++i) vt[(size_t) (r * nc + i)] = (float) (vt[(size_t) (r * nc + i)] / s);
    }
    write_f32(t, vt);
    const vec vx = read_f32(x);

    double ref = 0;
    std::vector<double> gref((size_t) (nc * nr));
    // An incoming gradient other than 1 shows that the backward node really multiplies by it.
    const float gscale = 0.5f;
    for (int64_t r = 0; r < nr; ++r) {
        const std::vector<double> ls = log_softmax(vx.data() + r * nc, nc);
        for (int64_t i = 0; i < nc; ++i) {
            ref += ls[(size_t) i] * vt[(size_t) (r * nc + i)];
            // Exponentiating the log-softmax gives the probabilities back, so the loss and its
            // gradient share one reference computation.
            gref[(size_t) (r * nc + i)] = (std::exp(ls[(size_t) i]) - vt[(size_t) (r * nc + i)]) * gscale / (double) nr;
        }
    }
    ref = -ref / (double) nr;

    nabla_tensor * loss = oc.tensor(NABLA_TYPE_F32, {1});
    oc.node(loss, NABLA_OP_CROSS_ENTROPY_LOSS, {x, t});
    nabla_tensor * g = oc.tensor(NABLA_TYPE_F32, {1});
    write_f32(g, {gscale});
    nabla_tensor * back = oc.tensor(NABLA_TYPE_F32, {nc, nr});
    oc.node(back, NABLA_OP_CROSS_ENTROPY_LOSS_BACK, {g, x, t});
    // The 23 rows don't divide evenly by 3 or 16, which exercises uneven shares of work. The same
    // nodes are run again for each thread count, so a result must not depend on what the previous
    // run left behind.
    for (int nt : {1, 3, 16}) {
        run_graph(loss, nt);
        EXPECT_NEAR(read_f32(loss)[0], ref, 1e-5 * std::fabs(ref)) << nt;
        run_graph(back, nt);
        const vec vb = read_f32(back);
        for (size_t i = 0; i < vb.size(); ++i) ASSERT_NEAR(vb[i], gref[i], 1e-6) << i;
    }
}

// ---------------------------------------------------------------------------------------------
// optimizer steps

TEST(CpuOpsTrain, AdamWMatchesScalarFormula) {
    const std::vector<int64_t> ne = {37, 5, 2};
    // The last two values are Adam's bias corrections for the second step, 1 / (1 - beta^2), or
    // about 5.26 and 500.25. They stay fixed over both steps in this test, for the node and the
    // scalar reference alike.
    const float lr = 1e-2f, beta1 = 0.9f, beta2 = 0.999f, eps = 1e-8f, wd = 0.1f, beta1h = 1.0f / (1.0f - 0.9f * 0.9f),
                beta2h = 1.0f / (1.0f - 0.999f * 0.999f);
    for (int nt : {1, 3}) {
        op_ctx oc(1 << 20);
        nabla_tensor * w = oc.tensor(NABLA_TYPE_F32, ne);
        nabla_tensor * g = oc.tensor(NABLA_TYPE_F32, ne);
        nabla_tensor * m = oc.tensor(NABLA_TYPE_F32, ne);
        nabla_tensor * v = oc.tensor(NABLA_TYPE_F32, ne);
        nabla_tensor * p = oc.tensor(NABLA_TYPE_F32, {7});
        fill_random(w, 3);
        fill_random(g, 4);
        fill_random(m, 5, -0.1f, 0.1f);
        // The second moment is drawn from non-negative values because the step takes its square
        // root.
        fill_random(v, 6, 0.0f, 0.01f);
        // The kernel takes its settings by position, so this order has to match the one it reads.
        write_f32(p, {lr, beta1, beta2, eps, wd, beta1h, beta2h});
        // These copies are advanced by the scalar formula alongside the node. They are not
        // reloaded between steps, so a deviation in the first step would carry into the second.
        vec vw = read_f32(w), vg = read_f32(g), vm = read_f32(m), vv = read_f32(v);
        nabla_tensor * step = oc.tensor(NABLA_TYPE_F32, {1});
        // The step node's own tensor is a one-element placeholder here. The results appear in w, m
        // and v, which are updated in place.
        oc.node(step, NABLA_OP_OPT_STEP_ADAMW, {w, g, m, v, p});
        // two steps: the moments carry over
        for (int it = 0; it < 2; ++it) {
            run_graph(step, nt);
            // Weight decay is decoupled: it shrinks the weight directly, by 1 - 0.01 * 0.1 =
            // 0.999, and never enters the moments.
            const float keep = 1.0f - lr * wd;
            for (size_t i = 0; i < vw.size(); ++i) {
                vm[i] = beta1 * vm[i] + (1.0f - beta1) * vg[i];
                // The comparisons below are exact, so the reference uses float and a fixed
                // grouping of the operations. Regrouping a product here could change the last bit
                // and fail the test.
                vv[i] = (vg[i] * vg[i]) * (1.0f - beta2) + beta2 * vv[i];
                const float mh = beta1h * vm[i];
                // The small eps is added after the square root, so the denominator stays positive
                // even where the second moment is zero.
                const float vh = sqrtf(vv[i] * beta2h) + eps;
                vw[i] = keep * vw[i] - (mh * lr) / vh;
            }
            EXPECT_EQ(read_f32(m), vm);
            EXPECT_EQ(read_f32(v), vv);
            EXPECT_EQ(read_f32(w), vw);
            // The gradient is an input only and must come through the step unchanged.
            EXPECT_EQ(read_f32(g), vg);
        }
    }
}

// Covers a long and a short row, with and without weight decay. With wd = 0 the keep factor is
// exactly 1 and the step is plain gradient descent; with 0.25 it is 1 - 0.03 * 0.25 = 0.9925.
TEST(CpuOpsTrain, SgdMatchesScalarFormula) {
    for (int64_t ne0 : {70, 5}) {
        for (float wd : {0.0f, 0.25f}) {
            op_ctx oc(1 << 20);
            nabla_tensor * w = oc.tensor(NABLA_TYPE_F32, {ne0, 6});
            nabla_tensor * g = oc.tensor(NABLA_TYPE_F32, {ne0, 6});
            nabla_tensor * p = oc.tensor(NABLA_TYPE_F32, {2});
            fill_random(w, 7);
            fill_random(g, 8);
            const float lr = 0.03f;
            write_f32(p, {lr, wd});
            vec vw = read_f32(w);
            const vec vg = read_f32(g);
            nabla_tensor * step = oc.tensor(NABLA_TYPE_F32, {1});
            oc.node(step, NABLA_OP_OPT_STEP_SGD, {w, g, p});
            run_graph(step, 4);
            const float keep = 1.0f - lr * wd;
            for (size_t i = 0; i < vw.size(); ++i) vw[i] = keep * vw[i] - lr * vg[i];
            // As with AdamW the weights are updated in place and compared exactly, so the scalar
            // line above has to keep its order of operations.
            EXPECT_EQ(read_f32(w), vw) << ne0 << " wd " << wd;
        }
    }
    // F16 weights and gradients must be refused with this message instead of being updated.
    EXPECT_TRUE(aborts_containing(
        [] {
            op_ctx oc(1 << 20);
            nabla_tensor * w = oc.tensor(NABLA_TYPE_F16, {8});
            nabla_tensor * g = oc.tensor(NABLA_TYPE_F16, {8});
            nabla_tensor * p = oc.tensor(NABLA_TYPE_F32, {2});
            nabla_tensor * step = oc.tensor(NABLA_TYPE_F32, {1});
            oc.node(step, NABLA_OP_OPT_STEP_SGD, {w, g, p});
            run_graph(step, 1);
        },
        "fatal error - sgd is F32 only"));
}

// ---------------------------------------------------------------------------------------------
// OUT_PROD

TEST(CpuOpsTrain, OutProdMatchesNaive) {
    // The second dimension, ne01, is common to both inputs and is summed away, which leaves a
    // result of ne00 by ne10 per slice. bcast2 says how many slices of b share one slice of a.
    struct oc_case { nabla_type ta; int64_t ne00, ne01, ne02, ne03, ne10, bcast2; };
    const oc_case cases[] = {
        {NABLA_TYPE_F32, 19, 37, 2, 1, 20, 2},   // 32-block plus a tail; 16-row tiles plus a tail; broadcast
        {NABLA_TYPE_F32, 8, 64, 1, 2, 3, 1},
        {NABLA_TYPE_F16, 21, 13, 2, 1, 5, 1},
        {NABLA_TYPE_Q8_0, 64, 9, 1, 1, 7, 1},
        {NABLA_TYPE_Q4_K, 256, 3, 1, 1, 2, 1},
    };
    for (const oc_case & c : cases) {
        op_ctx oc(8 << 20);
        nabla_tensor * a = oc.tensor(c.ta, {c.ne00, c.ne01, c.ne02, c.ne03});
        nabla_tensor * b = oc.tensor(NABLA_TYPE_F32, {c.ne10, c.ne01, c.ne02 * c.bcast2, c.ne03});
        fill_random(a, 9);
        fill_random(b, 10);
        nabla_tensor * y = nabla_out_prod(oc.ctx(), a, b);
        // Reading a back as floats decodes the F16 and quantized types, so the reference uses the
        // stored values and the loss from encoding isn't blamed on the kernel.
        const vec va = read_f32(a), vb = read_f32(b);
        const int64_t ne2 = c.ne02 * c.bcast2;
        vec ref((size_t) (c.ne00 * c.ne10 * ne2 * c.ne03));
        for (int64_t i3 = 0; i3 < c.ne03; ++i3)
            for (int64_t i2 = 0; i2 < ne2; ++i2)
                for (int64_t i1 = 0; i1 < c.ne10; ++i1)
                    for (int64_t i0 = 0; i0 < c.ne00; ++i0) {
                        double s = 0;
                        // Consecutive slices of b share a slice of a. In the first case ne2 is 4,
                        // so slices 0 and 1 use slice 0 of a, and slices 2 and 3 use slice 1; a
                        // cyclic repeat would pair them differently.
                        const int64_t i02 = i2 / c.bcast2;
                        for (int64_t k = 0; k < c.ne01; ++k)
                            s += (double) va[(size_t) (((i3 * c.ne02 + i02) * c.ne01 + k) * c.ne00 + i0)] *
                                 vb[(size_t) (((i3 * ne2 + i2) * c.ne01 + k) * c.ne10 + i1)];
                        ref[(size_t) (((i3 * ne2 + i2) * c.ne10 + i1) * c.ne00 + i0)] = (float) s;
                    }
        for (int nt : {1, 3}) {
            run_graph(y, nt);
            const vec got = read_f32(y);
            // The error is measured relative to the size of the whole result, so single entries
            // that nearly cancel to zero don't dominate the check.
            EXPECT_LT(rel_rms_error(got.data(), ref.data(), got.size()), 1e-6) << "type " << c.ta << " threads " << nt;
        }
    }
    // The shapes agree, with three rows in both inputs, so the BF16 type of a is what makes this
    // abort.
    EXPECT_TRUE(aborts_containing(
        [] {
            op_ctx oc(1 << 20);
            nabla_tensor * a = oc.tensor(NABLA_TYPE_BF16, {4, 3});
            nabla_tensor * b = oc.tensor(NABLA_TYPE_F32, {2, 3});
            run_graph(nabla_out_prod(oc.ctx(), a, b), 1);
        },
        "fatal error"));
}

// ---------------------------------------------------------------------------------------------
// FLASH_ATTN_BACK

namespace {

struct attn_dims {
    // D is the length of a query or key vector, N the number of queries and M the number of keys.
    // nek2 counts key heads, nrep the query heads that share each of them, and nek3 the batches.
    int64_t D, N, M, nek2, nrep, nek3;
    bool masked;
};

// sum over every output element of dO * O, O = softmax(q k^T / sqrt(D), causal when masked) v.
double attn_loss(const attn_dims & a, const std::vector<double> & q, const std::vector<double> & k,
                 const std::vector<double> & v, const std::vector<double> & d) {
    // P is the number of keys that come before the first query. The masked cases need M to be at
    // least N, or the visible range below could become empty or negative.
    const int64_t neq2 = a.nek2 * a.nrep, P = a.M - a.N;
    const double scale = 1.0 / std::sqrt((double) a.D);
    double loss = 0;
    for (int64_t b = 0; b < a.nek3; ++b)
        for (int64_t h = 0; h < neq2; ++h) {
            // Query heads cycle through the key heads: with four query heads over two key heads,
            // heads 0 and 2 use key head 0, and 1 and 3 use key head 1.
            const int64_t kh = h % a.nek2;
            for (int64_t i = 0; i < a.N; ++i) {
                // Hidden keys are left out of the softmax altogether, which equals giving them a
                // score of minus infinity. With N = 4 and M = 6, query 0 sees three keys and query
                // 3 sees all six.
                const int64_t L = a.masked ? P + i + 1 : a.M;
                std::vector<double> s((size_t) L);
                double mx = -INFINITY;
                for (int64_t j = 0; j < L; ++j) {
                    double dot = 0;
                    for (int64_t c = 0; c < a.D; ++c)
                        dot += q[(size_t) (((b * neq2 + h) * a.N + i) * a.D + c)] * k[(size_t) (((b * a.nek2 + kh) * a.M + j) * a.D + c)];
                    s[(size_t) j] = dot * scale;
                    mx = std::max(mx, s[(size_t) j]);
                }
                double sum = 0;
                for (double & e : s) { e = std::exp(e - mx); sum += e; }
                for (int64_t c = 0; c < a.D; ++c) {
                    double o = 0;
                    // v is stored transposed: row c holds component c of every key
                    for (int64_t j = 0; j < L; ++j) o += s[(size_t) j] / sum * v[(size_t) (((b * a.nek2 + kh) * a.D + c) * a.M + j)];
                    // Weighting the output by d makes the derivative of this scalar with respect
                    // to q, k or v equal to the backward pass with d as incoming gradient.
                    loss += o * d[(size_t) (((b * neq2 + h) * a.N + i) * a.D + c)];
                }
            }
        }
    return loss;
}

// The finite differences need double precision: with steps of 1e-4, float rounding in the two
// losses would swamp their difference.
std::vector<double> to_double(const vec & x) { return std::vector<double>(x.begin(), x.end()); }

} // namespace

// Each entry of q, k and v is nudged both ways in turn, and the slope of attn_loss is compared
// with the matching entry of the node's output.
TEST(CpuOpsTrain, FlashAttnBackMatchesFiniteDifferences) {
    const attn_dims cases[] = {
        {8, 3, 5, 1, 1, 1, false},   // M not a multiple of 4
        {8, 4, 6, 2, 2, 1, true},    // causal with two keys before the first query; shared key heads
        {16, 2, 2, 1, 1, 2, true},   // P = 0: query 0 sees key 0 only
        {8, 5, 9, 1, 3, 1, false},
        {2, 2, 3, 1, 1, 1, true},    // rows shorter than the scratch padding
    };
    for (const attn_dims & a : cases) {
        const int64_t neq2 = a.nek2 * a.nrep;
        op_ctx oc(4 << 20);
        nabla_tensor * q = oc.tensor(NABLA_TYPE_F32, {a.D, a.N, neq2, a.nek3});
        nabla_tensor * k = oc.tensor(NABLA_TYPE_F32, {a.D, a.M, a.nek2, a.nek3});
        nabla_tensor * v = oc.tensor(NABLA_TYPE_F32, {a.M, a.D, a.nek2, a.nek3});
        nabla_tensor * d = oc.tensor(NABLA_TYPE_F32, {a.D, a.N, neq2, a.nek3});
        fill_random(q, 11);
        fill_random(k, 12);
        fill_random(v, 13);
        fill_random(d, 14);
        auto pad16 = [](int64_t bytes) { return (bytes + 15) / 16 * 16; };
        // The three gradients lie one after another in r, each starting at a multiple of 16 bytes.
        // In the last case q takes 16 bytes and k 24, padded to 32, so v starts at byte 48, or
        // float 12, and the total is 18 floats.
        const int64_t ok = pad16(nabla_nelements(q) * 4), ov = ok + pad16(nabla_nelements(k) * 4);
        const int64_t total = ov / 4 + nabla_nelements(v);
        nabla_tensor * r = oc.tensor(NABLA_TYPE_F32, {total});
        oc.node(r, NABLA_OP_FLASH_ATTN_BACK, {q, k, v, d}, {a.masked ? 1 : 0});

        std::vector<double> vq = to_double(read_f32(q)), vk = to_double(read_f32(k)), vv = to_double(read_f32(v));
        const std::vector<double> vd = to_double(read_f32(d));

        for (int nt : {1, 3}) {
            run_graph(r, nt);
            const vec vr = read_f32(r);
            struct part { std::vector<double> * x; int64_t off; const char * name; };
            // The offsets are turned from bytes into floats here. The loop covers just the entries
            // of each input, so padding between the parts is never compared.
            for (part p : {part{&vq, 0, "q"}, part{&vk, ok / 4, "k"}, part{&vv, ov / 4, "v"}}) {
                for (size_t i = 0; i < p.x->size(); ++i) {
                    // The original value is kept and put back by assignment, not by undoing the
                    // step, so rounding can't build up and every derivative is taken at the same
                    // point.
                    const double h = 1e-4, keep = (*p.x)[i];
                    (*p.x)[i] = keep + h;
                    const double lp = attn_loss(a, vq, vk, vv, vd);
                    (*p.x)[i] = keep - h;
                    const double lm = attn_loss(a, vq, vk, vv, vd);
                    (*p.x)[i] = keep;
                    // A central difference has an error that shrinks with the square of h, far
                    // better than a one-sided one for the same step.
                    const double fd = (lp - lm) / (2 * h);
                    // The tolerance has an absolute part for slopes near zero and a relative part
                    // for large ones: a slope of 0.1 allows 3e-4.
                    ASSERT_NEAR(vr[(size_t) p.off + i], fd, 2e-4 + 1e-3 * std::fabs(fd))
                        << "grad " << p.name << "[" << i << "] D=" << a.D << " N=" << a.N << " M=" << a.M << " masked " << a.masked
                        << " threads " << nt;
                }
            }
        }
    }
}
