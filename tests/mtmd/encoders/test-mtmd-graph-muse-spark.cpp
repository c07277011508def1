// The muse-spark-audio encoder computed on the CPU through a sub-context's encode against a
// double-precision pass: folding stages, causal depthwise blocks and the output norms.
#include "encoders/audio/mtmd-graph-muse-spark.h"
#include "loader/mtmd-model.h"

#include "projector-graph-env.h"
#include "test-support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tarn_test;
using proj_ref::vecd;

namespace {

const int64_t E = 24;   // output width
const int64_t K = 3;    // depthwise kernel
// Stage j folds FOLDS[j] rows into one row of WIDTHS[j] and then runs DEPTHS[j] blocks, so the
// three lists must keep the same length. One output row covers 4 * 2 = 8 samples, and sample
// counts must be multiples of 8.
const std::vector<int64_t> FOLDS = {4, 2};
const std::vector<int64_t> WIDTHS = {8, 16};
// The sum, 3, has to match n_layer and the number of kernels in spark_file.
const std::vector<int> DEPTHS = {2, 1};

projector_file spark_file() {
    projector_dims d;
    d.n_embd = (uint32_t) E;
    d.n_head = 2;
    d.n_ff = 16;
    d.n_layer = 3;
    d.projection_dim = (uint32_t) E;
    d.n_mel_bins = 1;
    d.wtype = NABLA_TYPE_F32;
    projector_file f(41);
    f.add_model(projector_fixture_audio_type("muse-spark-audio"), d);
    // half-precision kernels: the depthwise convolution computes its columns in half precision
    for (int il = 0; il < 3; ++il) {
        // Depthwise: one input channel per filter and one filter per channel. Blocks 0 and 1
        // belong to the stage of width 8, block 2 to the stage of width 16.
        f.add_tensor("a.conv1d." + std::to_string(il) + ".weight", NABLA_TYPE_F16, {K, 1, il < 2 ? 8 : 16});
    }
    return f;
}

double half(double x) { return nabla_fp16_to_fp32(nabla_fp32_to_fp16((float) x)); }

// No row count is passed: it follows from the length of x, which lets the caller fold rows just by
// giving a larger `in`.
vecd linear(const projector_weights & W, const vecd & x, const std::string & n, int64_t in, int64_t out) {
    return proj_ref::add_rows(proj_ref::mul_mat(W.w(n + ".weight"), in, out, x), W.w(n + ".bias"));
}

vecd normed(const projector_weights & W, const vecd & x, int64_t C, const std::string & w, double eps) {
    return proj_ref::mul_rows(proj_ref::rms_norm(x, C, eps), W.w(w));
}

// samples -> [E, n / prod(folds)]
vecd spark_reference(const projector_weights & W, const vecd & samples) {
    const double eps = W.model().hparams.eps;
    vecd cur = samples;   // [C, T] with C = 1
    int64_t C = 1;
    int il = 0;
    for (size_t j = 0; j < FOLDS.size(); ++j) {
        // [C, T] folded to [f C, T / f] is the same buffer read in longer rows
        const int64_t in = FOLDS[j] * C;
        C = WIDTHS[j];
        const std::string p = "a.patch." + std::to_string(j);
        cur = normed(W, linear(W, cur, p, in, C), C, p + ".norm.weight", eps);
        const int64_t T = (int64_t) cur.size() / C;
        // il is not reset between stages, because tensor names number the blocks across the whole
        // encoder.
        for (int d = 0; d < DEPTHS[j]; ++d, ++il) {
            const std::string n = "a.conv1d." + std::to_string(il);
            const vecd w = W.w(n + ".weight");
            const vecd b = W.w(n + ".bias");
            vecd conv((size_t) (C * T));
            for (int64_t t = 0; t < T; ++t) {
                for (int64_t c = 0; c < C; ++c) {
                    double acc = b[(size_t) c];
                    for (int64_t kk = 0; kk < K; ++kk) {
                        // The last tap falls on row t itself, so no later row is read. At t = 0
                        // the indices are -2, -1 and 0; the negative ones are skipped, which
                        // equals zero padding on the left.
                        const int64_t i = t - (K - 1) + kk;
                        if (i >= 0) {
                            acc += w[(size_t) (c * K + kk)] * half(cur[(size_t) (i * C + c)]);
                        }
                    }
                    conv[(size_t) (t * C + c)] = acc;
                }
            }
            const std::string blk = "a.blk." + std::to_string(il) + ".";
            vecd h = normed(W, conv, C, n + ".norm.weight", eps);
            h = proj_ref::map(linear(W, h, blk + "ffn_up", C, 2 * C), proj_ref::gelu_erf);
            // The residual is the block's input from before the convolution, so conv needs its own
            // buffer.
            cur = proj_ref::add(cur, linear(W, h, blk + "ffn_down", 2 * C, C));
        }
    }
    cur = normed(W, cur, C, "a.pre_ln.weight", eps);
    return normed(W, linear(W, cur, "mm.a.fc", C, E), E, "a.post_ln.weight", eps);
}

// The divisor is the largest wanted magnitude but at least 1: a peak of 3 gives a relative error,
// a peak of 0.6 an absolute one.
double rel_err(const std::vector<float> & got, const vecd & want) {
    double m = 1.0;
    for (const double v : want) {
        m = std::max(m, std::fabs(v));
    }
    return proj_ref::max_abs_diff(got, want) / m;
}

// Member order matters: backends is initialised from W's model, and sc is built from both and
// destroyed first.
struct spark_env {
    projector_weights W;
    mtmd_backends backends{nullptr, 2, (size_t) W.model().max_graph_nodes};
    std::unique_ptr<mtmd_subctx> sc;

    explicit spark_env(projector_file f) : W(std::move(f)) {
        sc = std::make_unique<mtmd_subctx>(W.model(), backends, mtmd_subctx_params());
    }

    bool encode(const std::vector<float> & samples, std::vector<float> & out) {
        mtmd_image_f32_batch batch;
        batch.is_audio = true;
        mtmd_image_f32 e;
        e.size_x = (int32_t) samples.size();
        e.size_y = 1;
        e.buf = samples;
        batch.entries.push_back(e);
        // The output is sized from the model's own queries before encoding, so the test can also
        // check the announced row count.
        const int32_t rows = mtmd_model_n_output_tokens(W.model(), batch.entries[0]);
        out.assign((size_t) rows * (size_t) mtmd_model_n_mmproj_embd(W.model()), 0.0f);
        return sc->encode_simple(2, batch, out);
    }
};

TEST(MuseSparkAudioEncoder, MatchesTheDoublePassWithTheQueriesRows) {
    spark_env env(spark_file());
    // With 8 samples the first stage has 2 rows and the second 1, both shorter than the kernel, so
    // the left padding is exercised.
    for (const int n : {8, 64, 200}) {
        SCOPED_TRACE(testing::Message() << n << " samples");
        const std::vector<float> samples = random_uniform((size_t) n, -1.0f, 1.0f, 9 + (uint64_t) n);
        std::vector<float> got;
        ASSERT_TRUE(env.encode(samples, got));
        // the queries announce n / 8 rows of E
        EXPECT_EQ(got.size(), (size_t) (E * n / 8));
        const vecd want = spark_reference(env.W, proj_ref::to_double(samples));
        ASSERT_EQ(got.size(), want.size());
        // the final norm keeps the values near its weights: a comparison of real magnitude
        double peak = 0.0;
        for (const double v : want) {
            peak = std::max(peak, std::fabs(v));
        }
        // Since rel_err never divides by less than 1, outputs near zero could pass the next check
        // without showing much.
        EXPECT_GT(peak, 0.5);
        EXPECT_LT(rel_err(got, want), 1e-4);
    }
}

// The encoder never sees such a file: the load refuses it, naming the stage.
TEST(MuseSparkAudioEncoder, AStageWidthOtherThanItsHiddenSizeIsRefusedAtLoad) {
    projector_file f = spark_file();
    // Only the metadata changes; the stage 1 tensors keep width 16. Stage 0 still agrees at 8, so
    // the error must name stage 1.
    f.set_arr_i32("clip.audio.hidden_sizes", {8, 12});
    const std::string path = f.write_temp("projector-spark");
    std::string error;
    try {
        mtmd_model_load_all(path.c_str(), {}, nabla_backend_cpu_buffer_type());
    } catch (const std::runtime_error & e) {
        // If the load does not throw, error stays empty and the final comparison fails.
        error = e.what();
    }
    std::remove(path.c_str());
    EXPECT_EQ(error, "load_tensors: audio stage 1 projection has width 16, expected 12\n");
}

}   // namespace
