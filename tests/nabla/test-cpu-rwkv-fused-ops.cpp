// The fused RWKV time-mix operations (decays, value residual, keys, output) against
// double-precision scalar forms of the element-wise chains they replace, with the same bytes for
// every thread count.
#include "cpu-test-util.h"
#include "op-harness.h"

#include "nabla-custom.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace tarn_test;

namespace {

// Each reference test builds a fused node from seeded random tensors, runs it through
// expect_node_same_bytes, then recomputes the elements in double from the inputs read back and
// compares them in expect_close. That run is the only step here that computes the node, so its
// values are read after it. The reference tests share the shapes in k_dims and open a new op_ctx
// for each case. The last test runs no graph: it passes arguments that must abort while the node
// is being built, and checks the message.
double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// The bound is absolute near zero and relative for large values: with tol 1e-5, a wanted 0 allows
// 1e-5 and a wanted 100 allows about 1e-3. The size check comes first because the loop indexes
// both vectors. A failed ASSERT leaves only this helper, so the calling test goes on to its next
// shape.
void expect_close(const std::vector<float> & got, const std::vector<double> & want, double tol, const char * what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_NEAR(got[i], want[i], tol * (1.0 + std::fabs(want[i]))) << what << " element " << i;
    }
}

struct dims {
    // A row of E = hs * H values holds H heads of hs neighbouring values, and T is the number of
    // such rows, one per token.
    int64_t hs, H, T;
};
// The row widths E are 2048, 24 and 64. The first shape has a single token; the second has an odd
// number of heads and of tokens.
const dims k_dims[] = {{64, 32, 1}, {8, 3, 5}, {32, 2, 7}};

TEST(CpuRwkvFusedOps, DecayMatchesReference) {
    for (const dims & d : k_dims) {
        const int64_t E = d.hs * d.H;
        for (nabla_rwkv_decay_kind kind : {NABLA_RWKV_DECAY_EXP_EXP, NABLA_RWKV_DECAY_SIGMOID}) {
            op_ctx oc(8 << 20);
            nabla_tensor * x = oc.tensor(NABLA_TYPE_F32, {E, d.T});
            nabla_tensor * w0 = oc.tensor(NABLA_TYPE_F32, {E});
            fill_random(x, 1, -3.0f, 3.0f);
            fill_random(w0, 2, -1.0f, 1.0f);
            nabla_tensor * node = nabla_rwkv_decay(oc.ctx(), x, w0, kind);
            expect_node_same_bytes(oc, node, threads_1_to_16());
            const std::vector<float> xv = read_f32(x), wv = read_f32(w0);
            std::vector<double> want(xv.size());
            for (size_t i = 0; i < xv.size(); ++i) {
                // w0 holds one value per column and repeats for every token, hence the modulo:
                // with E = 24, element 50 is token 2, column 2. Widening x first makes the sum a
                // double one.
                const double u = (double) xv[i] + wv[i % (size_t) E];
                // The constant is rounded to f32 before it is widened, so the reference uses the
                // f32 value. At u = 0 the sigmoid kind gives exp(-0.606531 * 0.5), about 0.738,
                // and the other kind exp(-1), about 0.368.
                want[i] = kind == NABLA_RWKV_DECAY_SIGMOID ? std::exp((double) -0.606531f * sigmoid(u))
                                                           : std::exp(-std::exp(u));
            }
            expect_close(read_f32(node), want, 1e-5, "decay");
        }
    }
}

TEST(CpuRwkvFusedOps, ValueMixMatchesReference) {
    for (const dims & d : k_dims) {
        const int64_t E = d.hs * d.H;
        op_ctx oc(8 << 20);
        nabla_tensor * v = oc.tensor(NABLA_TYPE_F32, {E, d.T});
        nabla_tensor * vf = oc.tensor(NABLA_TYPE_F32, {E, d.T});
        nabla_tensor * vl = oc.tensor(NABLA_TYPE_F32, {E, d.T});
        nabla_tensor * v0 = oc.tensor(NABLA_TYPE_F32, {E});
        fill_random(v, 1);
        fill_random(vf, 2);
        fill_random(vl, 3, -3.0f, 3.0f);
        fill_random(v0, 4);
        nabla_tensor * node = nabla_rwkv7_value_mix(oc.ctx(), v, vf, vl, v0);
        expect_node_same_bytes(oc, node, threads_1_to_16());
        const std::vector<float> a = read_f32(v), b = read_f32(vf), l = read_f32(vl), z = read_f32(v0);
        std::vector<double> want(a.size());
        for (size_t i = 0; i < a.size(); ++i) {
            // A sigmoid of 0 would keep v and one of 1 would give vf. With v = 2, vf = 4 and l + z
            // = 0 the weight is 0.5 and the result 3.
            want[i] = a[i] + ((double) b[i] - a[i]) * sigmoid((double) l[i] + z[i % (size_t) E]);
        }
        expect_close(read_f32(node), want, 1e-5, "value mix");
    }
}

TEST(CpuRwkvFusedOps, KeysMatchReference) {
    for (const dims & d : k_dims) {
        const int64_t E = d.hs * d.H;
        op_ctx oc(8 << 20);
        nabla_tensor * k = oc.tensor(NABLA_TYPE_F32, {E, d.T});
        nabla_tensor * k_k = oc.tensor(NABLA_TYPE_F32, {E});
        nabla_tensor * k_a = oc.tensor(NABLA_TYPE_F32, {E});
        nabla_tensor * al = oc.tensor(NABLA_TYPE_F32, {E, d.T});
        nabla_tensor * a0 = oc.tensor(NABLA_TYPE_F32, {E});
        fill_random(k, 1, -2.0f, 2.0f);
        fill_random(k_k, 2, 0.5f, 1.5f);
        fill_random(k_a, 3, 0.0f, 2.0f);
        fill_random(al, 4, -3.0f, 3.0f);
        fill_random(a0, 5);
        // one head of the first token all zero: its removal key stays zero (length floor 1e-12)
        std::vector<float> kv = read_f32(k);
        for (int64_t i = 0; i < d.hs; ++i) {
            kv[(size_t) i] = 0.0f;
        }
        // kv is a copy, so the zeroed head has to be written back before the node runs. The same
        // vector then serves as the reference's k below.
        write_f32(k, kv);

        nabla_tensor * node = nabla_rwkv7_keys(oc.ctx(), k, k_k, k_a, al, a0, d.hs);
        ASSERT_EQ(node->ne[0], E);
        ASSERT_EQ(node->ne[1], d.T);
        // The three results are stacked along dimension 2, each a full E by T plane.
        ASSERT_EQ(node->ne[2], 3);
        expect_node_same_bytes(oc, node, threads_1_to_16());

        const std::vector<float> kw = read_f32(k_k), aw = read_f32(k_a), lv = read_f32(al), zv = read_f32(a0);
        const size_t n = (size_t) (E * d.T);
        // Plane p starts at p * n: for hs 8, H 3, T 5 each plane has 120 values and they start at
        // 0, 120 and 240.
        std::vector<double> want(3 * n);
        for (int64_t t = 0; t < d.T; ++t) {
            for (int64_t h = 0; h < d.H; ++h) {
                // The length belongs to one head of one token and is taken over k already scaled
                // by k_k, so it needs a full pass over the head before any element can be divided
                // by it.
                double len = 0.0;
                for (int64_t i = 0; i < d.hs; ++i) {
                    const size_t o = (size_t) (t * E + h * d.hs + i);
                    const double x = (double) kv[o] * kw[(size_t) (h * d.hs + i)];
                    len += x * x;
                }
                // Without the floor the zeroed head would divide 0 by 0 and give NaN; with it the
                // quotient is 0.
                len = std::max(std::sqrt(len), 1e-12);
                for (int64_t i = 0; i < d.hs; ++i) {
                    const size_t c = (size_t) (h * d.hs + i);
                    const size_t o = (size_t) (t * E) + c;
                    const double a = sigmoid((double) lv[o] + zv[c]);
                    const double kk = (double) kv[o] * kw[c] / len;
                    const double ka = (double) kv[o] * aw[c];
                    // This equals k + (a - 1) * k * k_a, so a = 1 leaves k unchanged. With k = 2,
                    // k_a = 1.5 and a = 0.5, ka is 3 and the result 2 + (1.5 - 3) = 0.5.
                    want[o] = kv[o] + (a * ka - ka);
                    // The second plane is the normalised key with its sign turned. The third keeps
                    // the sign and is scaled by a, so the order of the planes and their signs both
                    // matter to a reader of the node.
                    want[n + o] = -kk;
                    want[2 * n + o] = kk * a;
                }
            }
        }
        expect_close(read_f32(node), want, 2e-5, "keys");
    }
}

TEST(CpuRwkvFusedOps, OutputMatchesReference) {
    for (const dims & d : k_dims) {
        for (int variant = 0; variant < 3; ++variant) {   // 0: norm and gate, 1: gate only, 2: norm only
            const bool ln = variant != 1, gate = variant != 2;
            const int64_t E = d.hs * d.H;
            op_ctx oc(8 << 20);
            nabla_tensor * y = oc.tensor(NABLA_TYPE_F32, {E, d.T});
            nabla_tensor * r = oc.tensor(NABLA_TYPE_F32, {d.hs, d.H, d.T});
            nabla_tensor * k = oc.tensor(NABLA_TYPE_F32, {d.hs, d.H, d.T});
            nabla_tensor * v = oc.tensor(NABLA_TYPE_F32, {d.hs, d.H, d.T});
            nabla_tensor * rk = oc.tensor(NABLA_TYPE_F32, {E});
            // The scale and the shift are present or absent together, since the operation aborts
            // when only one is given (see BadArgumentsAbort).
            nabla_tensor * lw = ln ? oc.tensor(NABLA_TYPE_F32, {E}) : nullptr;
            nabla_tensor * lb = ln ? oc.tensor(NABLA_TYPE_F32, {E}) : nullptr;
            nabla_tensor * g = gate ? oc.tensor(NABLA_TYPE_F32, {E, d.T}) : nullptr;
            int seed = 1;
            // The seed advances only for tensors that exist, so g is filled with seed 8 when the
            // norm is present and with seed 6 when it is not.
            for (nabla_tensor * t : {y, r, k, v, rk, lw, lb, g}) {
                if (t != nullptr) {
                    fill_random(t, (uint64_t) seed++, -2.0f, 2.0f);
                }
            }
            const float eps = 64e-5f;
            nabla_tensor * node = nabla_rwkv7_output(oc.ctx(), y, r, k, v, rk, lw, lb, g, d.hs, eps);
            expect_node_same_bytes(oc, node, threads_1_to_16());

            const std::vector<float> yv = read_f32(y), rv = read_f32(r), kv = read_f32(k), vv = read_f32(v),
                                     rkv = read_f32(rk);
            const std::vector<float> lwv = ln ? read_f32(lw) : std::vector<float>();
            const std::vector<float> lbv = ln ? read_f32(lb) : std::vector<float>();
            const std::vector<float> gv = gate ? read_f32(g) : std::vector<float>();
            std::vector<double> want((size_t) (E * d.T));
            for (int64_t t = 0; t < d.T; ++t) {
                for (int64_t h = 0; h < d.H; ++h) {
                    // y is shaped {E, T} and r, k, v {hs, H, T}, but their flat order is the same,
                    // so one offset serves all four. For hs 8, H 3, token 2 and head 1 start at 2
                    // * 24 + 8 = 56.
                    const size_t o = (size_t) (t * E + h * d.hs);
                    double mean = 0.0, var = 0.0, bonus = 0.0;
                    for (int64_t i = 0; i < d.hs; ++i) {
                        mean += yv[o + (size_t) i];
                        // bonus is a single number per head and token: the dot product of k and r
                        // weighted by rk, which has one value per column and is shared by all
                        // tokens.
                        bonus += (double) kv[o + (size_t) i] * rv[o + (size_t) i] * rkv[(size_t) (h * d.hs + i)];
                    }
                    mean /= (double) d.hs;
                    for (int64_t i = 0; i < d.hs; ++i) {
                        // The variance needs the finished mean, hence a second pass over the head.
                        var += (yv[o + (size_t) i] - mean) * (yv[o + (size_t) i] - mean);
                    }
                    // The sum is divided by hs, not hs - 1.
                    var /= (double) d.hs;
                    for (int64_t i = 0; i < d.hs; ++i) {
                        const size_t c = (size_t) (h * d.hs + i);
                        double x = yv[o + (size_t) i];
                        if (ln) {
                            // Statistics are per head, while the scale and shift are per column of
                            // the whole row. eps is added to the variance inside the root, which
                            // keeps the divisor above zero for a head of equal values.
                            x = (x - mean) / std::sqrt(var + (double) eps) * lwv[c] + lbv[c];
                        }
                        // The bonus term joins after the norm, so it is not normalised itself, and
                        // the gate multiplies the whole sum. With x = 1, v = 2, bonus = 3 and a
                        // gate of 0.5 the result is 3.5.
                        x += vv[o + (size_t) i] * bonus;
                        want[o + (size_t) i] = gate ? x * gv[o + (size_t) i] : x;
                    }
                }
            }
            expect_close(read_f32(node), want, 5e-5, "output");
        }
    }
}

TEST(CpuRwkvFusedOps, ChannelMixMatchesReference) {
    for (const dims & d : k_dims) {
        const int64_t E = d.hs * d.H;
        for (float scale : {1.0f, 0.5f}) {
            op_ctx oc(8 << 20);
            nabla_tensor * r = oc.tensor(NABLA_TYPE_F32, {E, d.T});
            nabla_tensor * v = oc.tensor(NABLA_TYPE_F32, {E, d.T});
            nabla_tensor * x = oc.tensor(NABLA_TYPE_F32, {E, d.T});
            fill_random(r, 1, -4.0f, 4.0f);
            fill_random(v, 2);
            fill_random(x, 3);
            nabla_tensor * sq = nabla_rwkv_relu_sqr(oc.ctx(), r);
            expect_node_same_bytes(oc, sq, threads_1_to_16());
            nabla_tensor * out = nabla_rwkv6_channel_out(oc.ctx(), r, v, x, scale);
            expect_node_same_bytes(oc, out, threads_1_to_16());
            const std::vector<float> rv = read_f32(r), vv = read_f32(v), xv = read_f32(x);
            std::vector<double> want_sq(rv.size()), want_out(rv.size());
            for (size_t i = 0; i < rv.size(); ++i) {
                // Negative inputs give 0 and are not squared: -3 becomes 0, 3 becomes 9.
                want_sq[i] = rv[i] > 0.0f ? (double) rv[i] * rv[i] : 0.0;
                // scale applies to the residual x as well as to the gated value: r = 0, v = 2, x =
                // 1 and scale 0.5 give (0.5 * 2 + 1) * 0.5 = 1.
                want_out[i] = (sigmoid(rv[i]) * vv[i] + xv[i]) * scale;
            }
            // The tolerance is tighter than for the other results because this one takes a single
            // multiplication and no exponential.
            expect_close(read_f32(sq), want_sq, 1e-6, "squared relu");
            expect_close(read_f32(out), want_out, 1e-5, "channel-mix output");
        }
    }
}

TEST(CpuRwkvFusedOps, BadArgumentsAbort) {
    // Each case names the text of the failed condition, so an abort for another reason does not
    // pass, and rewording a condition means changing the string here too.
    EXPECT_TRUE(aborts_containing(
        [] {
            op_ctx oc(1 << 20);
            nabla_tensor * k = oc.tensor(NABLA_TYPE_F32, {24, 2});
            nabla_tensor * e = oc.tensor(NABLA_TYPE_F32, {24});
            nabla_rwkv7_keys(oc.ctx(), k, e, e, k, e, 7);   // 24 is no whole number of heads of 7
        },
        "E % head_size == 0"));
    EXPECT_TRUE(aborts_containing(
        [] {
            op_ctx oc(1 << 20);
            nabla_tensor * y = oc.tensor(NABLA_TYPE_F32, {16, 2});
            nabla_tensor * e = oc.tensor(NABLA_TYPE_F32, {16});
            nabla_rwkv7_output(oc.ctx(), y, y, y, y, e, e, nullptr, nullptr, 8, 1e-5f);   // a scale without a shift
        },
        "(ln_w == nullptr) == (ln_b == nullptr)"));
    EXPECT_TRUE(aborts_containing(
        [] {
            op_ctx oc(1 << 20);
            nabla_tensor * x = oc.tensor(NABLA_TYPE_F32, {16, 2});
            // E is 16, so w0 needs 16 values. Eight would divide the row evenly, yet they are
            // refused and not repeated.
            nabla_tensor * w0 = oc.tensor(NABLA_TYPE_F32, {8});
            nabla_rwkv_decay(oc.ctx(), x, w0, NABLA_RWKV_DECAY_EXP_EXP);
        },
        "vec_fits(w0, E)"));
}

}   // namespace
