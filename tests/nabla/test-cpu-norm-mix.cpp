// The fused row norm with learned scale and shift, and the fused token-shift interpolation,
// against double-precision scalar references, with the same bytes for every thread count.
#include "cpu-test-util.h"
#include "op-harness.h"

#include "nabla-custom.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace tarn_test;

namespace {

// Each case builds the node, runs it through the thread sweep, then recomputes every row in double
// and compares element by element. Inputs are filled before the sweep and the result is read only
// after it, since the builder call by itself is not relied on for values.
TEST(CpuNormAffine, MatchesReference) {
    // k_w / k_b: rows of the learned vectors (0: none); k > 1 is a per-head group norm
    struct norm_case {
        int64_t ne0, ne1, ne2;
        int64_t k_w, k_b;
        bool padded;
    };
    // The cases cover one shared row, one row per head repeated over ne2, and either or both
    // learned vectors absent. For {64, 8, 3, 8, 8} there are 24 data rows but 8 learned rows, so
    // row 17 uses learned row 1.
    const norm_case cases[] = {
        {2048, 1, 1, 1, 1, false}, {37, 4, 1, 1, 1, false}, {64, 8, 3, 8, 8, false},
        {16, 3, 1, 0, 1, false},   {33, 2, 2, 0, 0, true},  {40, 5, 2, 5, 0, true},
    };
    for (const norm_case & c : cases) {
        SCOPED_TRACE(c.ne0);
        op_ctx oc(8 << 20);
        const float eps = 64e-5f;
        // The padded cases check that the kernel follows the tensor's strides instead of assuming
        // packed rows. The reference indexes by r * ne0 + i, so it relies on read_f32 returning
        // the values densely packed.
        nabla_tensor * x = c.padded ? oc.padded(NABLA_TYPE_F32, {c.ne0, c.ne1, c.ne2})
                                    : oc.tensor(NABLA_TYPE_F32, {c.ne0, c.ne1, c.ne2});
        fill_random(x, 1, -3.0f, 5.0f);
        nabla_tensor * w = c.k_w > 0 ? oc.tensor(NABLA_TYPE_F32, {c.ne0 * c.k_w}) : nullptr;
        nabla_tensor * b = c.k_b > 0 ? oc.tensor(NABLA_TYPE_F32, {c.ne0 * c.k_b}) : nullptr;
        if (w != nullptr) {
            fill_random(w, 2, -2.0f, 2.0f);
        }
        if (b != nullptr) {
            fill_random(b, 3);
        }
        nabla_tensor * node = nabla_norm_affine(oc.ctx(), x, w, b, eps);
        // The shape checks are fatal because the loops below index got by this shape; a mismatch
        // ends the whole test, including the remaining cases.
        ASSERT_EQ(node->ne[0], c.ne0);
        ASSERT_EQ(node->ne[1], c.ne1);
        ASSERT_EQ(node->ne[2], c.ne2);
        // Matching numbers alone could also come from a chain of ordinary ops, so the compute
        // callback is checked to show that the fused kernel was built.
        EXPECT_EQ(nabla_get_custom_params(node).fun, &nabla_norm_affine_compute);

        expect_node_same_bytes(oc, node, threads_1_to_16());

        const std::vector<float> xv = read_f32(x);
        const std::vector<float> wv = w != nullptr ? read_f32(w) : std::vector<float>();
        const std::vector<float> bv = b != nullptr ? read_f32(b) : std::vector<float>();
        const std::vector<float> got = read_f32(node);
        const int64_t rows = c.ne1 * c.ne2;
        for (int64_t r = 0; r < rows; ++r) {
            double mean = 0.0, var = 0.0;
            for (int64_t i = 0; i < c.ne0; ++i) {
                mean += xv[(size_t) (r * c.ne0 + i)];
            }
            mean /= (double) c.ne0;
            for (int64_t i = 0; i < c.ne0; ++i) {
                const double d = xv[(size_t) (r * c.ne0 + i)] - mean;
                var += d * d;
            }
            // This is the population variance, divided by ne0 and not ne0 - 1. For a row 1, 3 the
            // mean is 2 and the variance is 1.
            var /= (double) c.ne0;
            for (int64_t i = 0; i < c.ne0; ++i) {
                // eps is added to the variance inside the root, so a constant row gives 0 before
                // the shift instead of dividing by zero.
                double y = (xv[(size_t) (r * c.ne0 + i)] - mean) / std::sqrt(var + (double) eps);
                if (w != nullptr) {
                    // The modulo restarts the learned rows for each ne2 slice. With ne0 = 40 and
                    // k_w = 5, data row 7 takes learned row 2, elements 80 to 119. Scale comes
                    // before shift, so b is not multiplied by w.
                    y *= wv[(size_t) ((r % c.k_w) * c.ne0 + i)];
                }
                if (b != nullptr) {
                    y += bv[(size_t) ((r % c.k_b) * c.ne0 + i)];
                }
                const size_t at = (size_t) (r * c.ne0 + i);
                // The bound is absolute near zero and relative for large values: y = 3 allows an
                // error of 8e-5.
                ASSERT_NEAR(got[at], y, 2e-5 * (1.0 + std::fabs(y))) << "row " << r << " element " << i;
            }
        }
    }
}

TEST(CpuNormAffine, BadArgumentsAbort) {
    EXPECT_TRUE(aborts_containing(
        [] {
            op_ctx oc(1 << 20);
            nabla_tensor * x = oc.tensor(NABLA_TYPE_F32, {8, 2});
            nabla_tensor * w = oc.tensor(NABLA_TYPE_F32, {12});   // not whole rows of 8
            nabla_norm_affine(oc.ctx(), x, w, nullptr, 1e-5f);
        },
        "affine_fits"));
}

TEST(CpuTokenShiftMix, MatchesReference) {
    // mu_rows: rows of each learned tensor, in slice order
    struct mix_case {
        int64_t E, n1, n2;
        std::vector<int64_t> mu_rows;
        bool delta;
        bool strided_prev;
    };
    const mix_case cases[] = {
        {2048, 1, 1, {6}, false, true},           {2048, 1, 1, {1, 1}, false, false}, {37, 3, 2, {5}, true, false},
        {300, 2, 3, {1, 1, 1, 1, 1}, true, true}, {9, 1, 4, {1}, false, true},
    };
    for (const mix_case & c : cases) {
        SCOPED_TRACE(c.E);
        op_ctx oc(16 << 20);
        const int64_t T = c.n1 * c.n2;
        // S counts output slices over all learned tensors, so {6} is one tensor giving six slices
        // and {1, 1} is two tensors giving two.
        int64_t S = 0;
        for (int64_t k : c.mu_rows) {
            S += k;
        }
        nabla_tensor * x = oc.tensor(NABLA_TYPE_F32, {c.E, c.n1, c.n2});
        // a strided prev is laid out like the stored shift vectors: two rows per sequence, the first read
        nabla_tensor * prev = c.strided_prev ? oc.view(NABLA_TYPE_F32, {c.E, c.n1, c.n2},
                                                       {4, (size_t) c.E * 4 * 2, (size_t) c.E * 4 * 2 * c.n1 + 64,
                                                        ((size_t) c.E * 4 * 2 * c.n1 + 64) * c.n2})
                                             : oc.tensor(NABLA_TYPE_F32, {c.E, c.n1, c.n2});
        fill_random(x, 1, -2.0f, 2.0f);
        fill_random(prev, 2, -2.0f, 2.0f);
        std::vector<nabla_tensor *> mus;
        for (size_t j = 0; j < c.mu_rows.size(); ++j) {
            mus.push_back(oc.tensor(NABLA_TYPE_F32, {c.E, 1, 1, c.mu_rows[j]}));
            fill_random(mus.back(), 10 + j, 0.0f, 1.0f);
        }
        // delta holds one value per element, token and slice. Its extra unit dimension leaves the
        // element order equal to the output's, which lets the reference use one index for both.
        nabla_tensor * delta = c.delta ? oc.tensor(NABLA_TYPE_F32, {c.E, 1, T, S}) : nullptr;
        if (delta != nullptr) {
            fill_random(delta, 20, -0.5f, 0.5f);
        }
        nabla_tensor * node = nabla_token_shift_mix(oc.ctx(), x, prev, mus.data(), (int) mus.size(), delta);
        ASSERT_EQ(node->ne[0], c.E);
        ASSERT_EQ(node->ne[1], T);
        ASSERT_EQ(node->ne[2], S);
        EXPECT_EQ(nabla_get_custom_params(node).fun, &nabla_token_shift_mix_compute);

        expect_node_same_bytes(oc, node, threads_1_to_16());

        const std::vector<float> xv = read_f32(x);
        const std::vector<float> pv = read_f32(prev);
        const std::vector<float> dv = delta != nullptr ? read_f32(delta) : std::vector<float>();
        // Joining the learned tensors in order makes slice s start at s * E, however the rows were
        // split between tensors.
        std::vector<float> mv;
        for (nabla_tensor * m : mus) {
            const std::vector<float> v = read_f32(m);
            mv.insert(mv.end(), v.begin(), v.end());
        }
        const std::vector<float> got = read_f32(node);
        for (int64_t s = 0; s < S; ++s) {
            for (int64_t t = 0; t < T; ++t) {
                for (int64_t e = 0; e < c.E; ++e) {
                    const size_t at = (size_t) ((s * T + t) * c.E + e);
                    double m = mv[(size_t) (s * c.E + e)];
                    if (delta != nullptr) {
                        m += dv[at];
                    }
                    const double xe = xv[(size_t) (t * c.E + e)];
                    // A weight of 0 keeps x and 1 gives prev: x = 1, prev = 3, m = 0.25 yields
                    // 1.5. With delta the weight can range from -0.5 to 1.5, and the reference
                    // extrapolates without clamping.
                    const double want = xe + ((double) pv[(size_t) (t * c.E + e)] - xe) * m;
                    ASSERT_NEAR(got[at], want, 1e-6 * (1.0 + std::fabs(want))) << "slice " << s << " token " << t;
                }
            }
        }
    }
}

// Each block breaks one precondition and keeps the other arguments valid, so the expected text
// identifies the check that fired.
TEST(CpuTokenShiftMix, BadArgumentsAbort) {
    EXPECT_TRUE(aborts_containing(
        [] {
            op_ctx oc(1 << 20);
            nabla_tensor * x = oc.tensor(NABLA_TYPE_F32, {8, 2});
            nabla_tensor * prev = oc.tensor(NABLA_TYPE_F32, {8, 3});
            nabla_tensor * mu[1] = {oc.tensor(NABLA_TYPE_F32, {8})};
            nabla_token_shift_mix(oc.ctx(), x, prev, mu, 1, nullptr);
        },
        "nabla_are_same_shape(x, prev)"));
    EXPECT_TRUE(aborts_containing(
        [] {
            op_ctx oc(1 << 20);
            nabla_tensor * x = oc.tensor(NABLA_TYPE_F32, {8, 2});
            // 65 rows in a single tensor show that the slice limit applies to the summed rows, not
            // to the number of tensors passed.
            nabla_tensor * mu[1] = {oc.tensor(NABLA_TYPE_F32, {8, 65})};
            nabla_token_shift_mix(oc.ctx(), x, x, mu, 1, nullptr);
        },
        "S <= k_max_slices"));
    EXPECT_TRUE(aborts_containing(
        [] {
            op_ctx oc(1 << 20);
            nabla_tensor * x = oc.tensor(NABLA_TYPE_F32, {8, 2});
            nabla_tensor * mu[1] = {oc.tensor(NABLA_TYPE_F32, {8, 3})};
            // Here E * T * S is 8 * 2 * 3 = 48 while delta has 32 elements, one slice too few.
            nabla_tensor * delta = oc.tensor(NABLA_TYPE_F32, {8, 2, 2});
            nabla_token_shift_mix(oc.ctx(), x, x, mu, 1, delta);
        },
        "nabla_nelements(delta) == E * T * S"));
}

}   // namespace
