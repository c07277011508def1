// The generators' 1-D convolutions without unfolded columns (mtmd_conv1d_cm and its dilated form):
// against a double-precision convolution and against the unfolded-column product they replace, on
// 1, 3 and 16 threads, over ragged lengths and widths, kernels 2 to 7, dilations 1 to 9 and lengths
// that are no multiple of the dilation.
#include "speech/models/models.h"

#include "op-harness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// One convolution shape. Input and output have the same length T because the padding adds d (K -
// 1) values in total.
struct conv_row {
    const char * name;
    int64_t T;   // input and output length (padded on both sides by d (K - 1) / 2)
    int64_t C_in, C_out, K;
    int d;
};

const conv_row k_rows[] = {
    {"one_output", 1, 3, 2, 3, 1},
    {"ragged", 37, 5, 7, 7, 1},
    {"wide", 64, 33, 17, 3, 1},
    {"dilation_three_not_a_multiple", 41, 6, 5, 7, 3},
    {"dilation_nine_short", 10, 4, 3, 3, 9},
    {"dilation_two_even_kernel", 30, 3, 4, 5, 2},
    {"dilation_nine_long", 256, 16, 8, 7, 9},
};

// Builds both forms of the convolution from the same x and w, so their outputs can be compared
// value by value. The fixed seeds give the same data each time a row is built.
struct conv_graph {
    op_ctx oc{64u << 20};
    nabla_tensor * x;
    nabla_tensor * w;
    nabla_tensor * windows_y;
    nabla_tensor * columns_y;

    explicit conv_graph(const conv_row & r) {
        nabla_context * c = oc.ctx();
        x = oc.tensor(NABLA_TYPE_F32, {r.T, r.C_in});
        w = oc.tensor(NABLA_TYPE_F32, {r.K, r.C_in, r.C_out});
        fill_random(x, 21);
        fill_random(w, 22);
        const int pad = r.d * (int) ((r.K - 1) / 2);
        // The right side takes what the left leaves of d (K - 1). With K = 7 and d = 9 both get
        // 27; an even K would put the extra d on the right.
        const int pad_r = r.d * (int) (r.K - 1) - pad;
        // After the transpose time is the second dimension, so the padding goes there and not on
        // the channels.
        nabla_tensor * xc = nabla_pad_ext(c, nabla_transpose(c, x), 0, 0, pad, pad_r, 0, 0, 0, 0);
        nabla_tensor * w_cm = mtmd_conv1d_weight_cm(c, w);
        windows_y = r.d == 1 ? mtmd_conv1d_cm(c, xc, w_cm, r.K) : mtmd_conv1d_cm_dilated(c, xc, w_cm, r.K, r.d);
        // the unfolded columns, time-first, as the builders computed it before
        nabla_tensor * xp = nabla_pad_ext(c, x, pad, pad_r, 0, 0, 0, 0, 0, 0);
        // Padding is 0 here because xp is already padded; adding it again would lengthen the
        // output beyond T.
        nabla_tensor * cols = nabla_im2col(c, w, xp, 1, 0, 0, 0, r.d, 0, false, NABLA_TYPE_F32);
        cols = nabla_reshape_2d(c, cols, cols->ne[0], cols->ne[1]);
        // Each column holds the K x C_in inputs of one output step, so the kernel is flattened the
        // same way and the product comes out as T x C_out, time first like windows_y.
        columns_y = nabla_mul_mat(c, cols, nabla_reshape_2d(c, w, r.K * r.C_in, r.C_out));
    }

    std::vector<double> reference(const conv_row & r) const {
        const std::vector<float> vx = read_f32(x);
        const std::vector<float> vw = read_f32(w);
        const int64_t pad = r.d * ((r.K - 1) / 2);
        std::vector<double> y((size_t) (r.T * r.C_out), 0.0);
        for (int64_t co = 0; co < r.C_out; ++co)
            for (int64_t t = 0; t < r.T; ++t) {
                double s = 0.0;
                for (int64_t ci = 0; ci < r.C_in; ++ci)
                    for (int64_t k = 0; k < r.K; ++k) {
                        const int64_t ti = t + k * r.d - pad;
                        // Skipping indices outside the input equals padding with zeros. With K = 7
                        // and d = 3 the pad is 9, so output 0 uses only k = 3 to 6, which read
                        // inputs 0, 3, 6 and 9.
                        if (ti >= 0 && ti < r.T) {
                            s += (double) vw[(size_t) ((co * r.C_in + ci) * r.K + k)] * vx[(size_t) (ci * r.T + ti)];
                        }
                    }
                y[(size_t) (co * r.T + t)] = s;
            }
        return y;
    }
};

}   // namespace

TEST(Conv1dWindows, EqualsTheDoubleConvolutionAndTheUnfoldedColumns) {
    for (const conv_row & r : k_rows) {
        // Sixteen threads are more than the two output values of the one_output row, so the split
        // also has to work with less work than threads.
        for (int n_threads : {1, 3, 16}) {
            const std::string what = std::string(r.name) + " threads " + std::to_string(n_threads);
            conv_graph g(r);
            ASSERT_EQ(g.windows_y->ne[0], r.T) << what;
            ASSERT_EQ(g.windows_y->ne[1], r.C_out) << what;
            run_graph(g.windows_y, n_threads);
            run_graph(g.columns_y, n_threads);
            const std::vector<float> got = read_f32(g.windows_y);
            const std::vector<float> before = read_f32(g.columns_y);
            const std::vector<double> ref = g.reference(r);
            ASSERT_EQ(got.size(), ref.size()) << what;
            // The tolerance grows with the number of products summed per output: 9e-6 for 3 x 3,
            // 1.12e-4 for 7 x 16.
            const double tol = 1e-6 * (double) (r.K * r.C_in);
            for (size_t i = 0; i < got.size(); ++i) {
                ASSERT_NEAR(got[i], ref[i], tol) << what << " at " << i;
                ASSERT_NEAR(got[i], before[i], tol) << what << " at " << i;
            }
        }
    }
}
