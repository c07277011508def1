// The channel-major convolution nodes of the streaming audio decoders (depthwise after a history,
// the transposed convolution's overlap-add fold with its carried overlap, the kernel-1 convolution
// with bias and residual) against double-precision loops over ragged shapes, with and without
// their optional inputs, and with the same bytes for every team size from 1 to 16.
#include "cpu-test-util.h"
#include "op-harness.h"

#include "nabla-custom.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// Three channel-major convolution nodes are compared with reference loops that accumulate in
// double. Each test walks a table of shapes, passes null for the optional inputs that a row
// switches off, computes the reference from the tensors' values, runs the graph and compares
// through expect_near_ref. It then checks that the bytes agree across thread counts. Channels are
// the first dimension of signals and outputs, so channel c at time t is element t * C + c.
void expect_near_ref(const std::vector<float> & got, const std::vector<double> & want, double tol,
                     const std::string & what) {
    // The sizes must agree before the loop indexes want by got's length. A failed assertion leaves
    // this helper but not the calling test, which goes on to its next check.
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) {
        // The bound is absolute near zero and relative for large values: with tol 1e-5, a
        // reference of 0 allows 1e-5 and a reference of 9 allows 1e-4.
        ASSERT_NEAR(got[i], want[i], tol * (1.0 + std::fabs(want[i]))) << what << " at " << i;
    }
}

// T is the number of output times; the test derives the input's length from it.
struct dw_row {
    const char * name;
    int64_t C, T, K, d;
    bool hist, bias;
};

// In the first row the history has 9 * (3 - 1) = 18 columns against 5 of signal, so the first two
// taps of every output read history and the last one reads x.
const dw_row k_dw_rows[] = {
    {"history_longer_than_the_signal", 8, 5, 3, 9, true, true},
    {"ragged_channels", 13, 40, 7, 3, true, true},
    {"no_history_no_bias", 16, 30, 5, 1, false, false},
    {"one_tap", 9, 11, 1, 1, false, true},
};

TEST(CpuConvCm, DepthwiseReadsTheHistoryInPlace) {
    for (const dw_row & r : k_dw_rows) {
        op_ctx oc;
        const int64_t h = r.hist ? r.d * (r.K - 1) : 0;
        // Without a history, x itself must supply the d * (K - 1) extra columns: 30 outputs with K
        // = 5 and d = 1 need 34.
        nabla_tensor * x = oc.tensor(NABLA_TYPE_F32, {r.C, r.hist ? r.T : r.T + r.d * (r.K - 1)});
        nabla_tensor * hist = r.hist ? oc.tensor(NABLA_TYPE_F32, {r.C, h}) : nullptr;
        // Taps are the first dimension, so the K weights of a channel lie together, at c * K + j.
        nabla_tensor * w = oc.tensor(NABLA_TYPE_F32, {r.K, r.C});
        nabla_tensor * b = r.bias ? oc.tensor(NABLA_TYPE_F32, {r.C}) : nullptr;
        fill_random(x, 1);
        fill_random(w, 2);
        if (hist) {
            fill_random(hist, 3);
        }
        if (b) {
            fill_random(b, 4);
        }
        nabla_tensor * y = nabla_conv_1d_dw_taps_cm(oc.ctx(), x, hist, w, b, (int) r.d);
        ASSERT_EQ(y->ne[0], r.C);
        ASSERT_EQ(y->ne[1], r.T);
        // the joined signal: the history's columns, then x's
        std::vector<float> joined = hist ? read_f32(hist) : std::vector<float>();
        const std::vector<float> vx = read_f32(x);
        joined.insert(joined.end(), vx.begin(), vx.end());
        const std::vector<float> vw = read_f32(w);
        // Zeros take the place of an absent bias, which spares the loop below a branch.
        const std::vector<float> vb = b ? read_f32(b) : std::vector<float>((size_t) r.C, 0.0f);
        std::vector<double> want((size_t) (r.C * r.T));
        for (int64_t t = 0; t < r.T; ++t) {
            for (int64_t c = 0; c < r.C; ++c) {
                double acc = vb[(size_t) c];
                for (int64_t j = 0; j < r.K; ++j) {
                    // Tap j reads joined column t + j * d, with no reversal of the taps. The last
                    // tap of the last output reads column T - 1 + d * (K - 1), exactly the end of
                    // the joined signal.
                    acc += (double) vw[(size_t) (c * r.K + j)] * joined[(size_t) ((t + j * r.d) * r.C + c)];
                }
                want[(size_t) (t * r.C + c)] = acc;
            }
        }
        run_graph(y, 3);
        expect_near_ref(read_f32(y), want, 1e-5, r.name);
        expect_node_same_bytes(oc, y, threads_1_to_16(), r.name);
    }
}

struct fold_row {
    const char * name;
    int64_t C, T, K, s;
    bool hist, bias;
};

const fold_row k_fold_rows[] = {
    {"kernel_twice_the_stride", 16, 9, 8, 4, true, true},
    {"kernel_beyond_twice_the_stride", 11, 6, 7, 3, true, true},
    {"one_input_time", 8, 1, 4, 2, true, false},
    {"no_overlap_carried", 5, 7, 3, 3, false, true},
};

TEST(CpuConvCm, TransposedFoldAddsTheCarriedOverlapAndBias) {
    for (const fold_row & r : k_fold_rows) {
        op_ctx oc;
        // This is how far a kernel reaches past its stride: 8 - 4 = 4 times, or 0 when the kernel
        // equals the stride and there is nothing to carry.
        const int64_t e = r.K - r.s;
        // Each input time holds K * C values, its contribution to K consecutive output times, with
        // channels running fastest.
        nabla_tensor * cols = oc.tensor(NABLA_TYPE_F32, {r.K * r.C, r.T});
        nabla_tensor * hist = r.hist ? oc.tensor(NABLA_TYPE_F32, {r.C, e}) : nullptr;
        nabla_tensor * b = r.bias ? oc.tensor(NABLA_TYPE_F32, {r.C}) : nullptr;
        fill_random(cols, 5);
        if (hist) {
            fill_random(hist, 6);
        }
        if (b) {
            fill_random(b, 7);
        }
        nabla_tensor * y = nabla_conv_transpose_1d_fold_cm(oc.ctx(), cols, hist, b, r.C, (int) r.s);
        // The last input starts at (T - 1) * s and covers K times, which gives the same length: 4
        // * 9 + 4 = 40 in the first row.
        const int64_t n = r.s * r.T + e;
        ASSERT_EQ(y->ne[0], r.C);
        ASSERT_EQ(y->ne[1], n);
        const std::vector<float> vc = read_f32(cols);
        const std::vector<float> vh = hist ? read_f32(hist) : std::vector<float>();
        const std::vector<float> vb = b ? read_f32(b) : std::vector<float>();
        std::vector<double> want((size_t) (r.C * n), 0.0);
        for (int64_t t = 0; t < r.T; ++t) {
            for (int64_t k = 0; k < r.K; ++k) {
                for (int64_t o = 0; o < r.C; ++o) {
                    // Contributions overlap and must add up. With K = 7 and s = 3, output time 6
                    // receives tap 6 of input 0, tap 3 of input 1 and tap 0 of input 2.
                    want[(size_t) ((t * r.s + k) * r.C + o)] += vc[(size_t) (t * r.K * r.C + k * r.C + o)];
                }
            }
        }
        for (int64_t tau = 0; tau < n; ++tau) {
            for (int64_t o = 0; o < r.C; ++o) {
                double & v = want[(size_t) (tau * r.C + o)];
                // The carried overlap touches just the first e output times.
                v += hist && tau < e ? vh[(size_t) (tau * r.C + o)] : 0.0;
                // The last e times get no bias. They have the shape of hist, so a tail carried
                // into a next call would receive its bias there, once instead of twice.
                v += b && tau < r.s * r.T ? vb[(size_t) o] : 0.0;
            }
        }
        run_graph(y, 3);
        // The tolerance is tighter than in the other two tests because the fold adds a few values
        // and multiplies none.
        expect_near_ref(read_f32(y), want, 1e-6, r.name);
        expect_node_same_bytes(oc, y, threads_1_to_16(), r.name);
    }
}

struct pw_row {
    const char * name;
    int64_t C_in, C_out, T;
    bool bias, res;
};

const pw_row k_pw_rows[] = {
    {"vector_channels_with_bias_and_residual", 32, 32, 100, true, true},
    {"wide_output_ragged_columns", 7, 72, 11, true, false},
    {"ragged_channels_scalar_path", 9, 13, 17, false, true},
    {"one_column", 64, 16, 1, false, false},
};

TEST(CpuConvCm, PointwiseAddsBiasThenResidual) {
    for (const pw_row & r : k_pw_rows) {
        op_ctx oc;
        nabla_tensor * x = oc.tensor(NABLA_TYPE_F32, {r.C_in, r.T});
        // The C_in weights of one output channel are contiguous, so each output is a dot product
        // of a weight row with a column of x.
        nabla_tensor * w = oc.tensor(NABLA_TYPE_F32, {r.C_in, r.C_out});
        nabla_tensor * b = r.bias ? oc.tensor(NABLA_TYPE_F32, {r.C_out}) : nullptr;
        nabla_tensor * res = r.res ? oc.tensor(NABLA_TYPE_F32, {r.C_out, r.T}) : nullptr;
        fill_random(x, 8);
        fill_random(w, 9);
        if (b) {
            fill_random(b, 10);
        }
        if (res) {
            fill_random(res, 11);
        }
        nabla_tensor * y = nabla_conv_1d_pointwise_cm(oc.ctx(), x, w, b, res);
        ASSERT_EQ(y->ne[0], r.C_out);
        ASSERT_EQ(y->ne[1], r.T);
        const std::vector<float> vx = read_f32(x);
        const std::vector<float> vw = read_f32(w);
        const std::vector<float> vb = b ? read_f32(b) : std::vector<float>();
        const std::vector<float> vr = res ? read_f32(res) : std::vector<float>();
        std::vector<double> want((size_t) (r.C_out * r.T));
        for (int64_t t = 0; t < r.T; ++t) {
            for (int64_t o = 0; o < r.C_out; ++o) {
                double acc = b ? vb[(size_t) o] : 0.0;
                for (int64_t i = 0; i < r.C_in; ++i) {
                    acc += (double) vw[(size_t) (o * r.C_in + i)] * vx[(size_t) (t * r.C_in + i)];
                }
                // The residual has the output's shape and is added unweighted, after the products
                // and the bias.
                want[(size_t) (t * r.C_out + o)] = acc + (res ? vr[(size_t) (t * r.C_out + o)] : 0.0);
            }
        }
        run_graph(y, 3);
        expect_near_ref(read_f32(y), want, 1e-5, r.name);
        expect_node_same_bytes(oc, y, threads_1_to_16(), r.name);
    }
}

}   // namespace
