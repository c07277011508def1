// The soprano vocoder graph and its inverse STFT against float64 models of the computation.
#include "gen-graph-run.h"
#include "speech/models/models.h"
#include "soprano-vocoder-reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <string>
#include <vector>

using namespace tarn_test;
using namespace tarn_test::soprano_ref;

namespace {

// Fills a small model with reproducible values, using a new seed for each tensor so that no two
// share a sequence. The test later hands the same tensors to the reference by name, so names and
// shapes here have to suit both sides.
void add_weights(gen_graph_model & m, const voc_dims & d) {
    uint32_t s = 11;
    if (d.conv_input) {
        // The input layer comes in two forms, a convolution with a three-dimensional kernel or a
        // plain matrix. Scaling by one over the root of the summed inputs keeps the layer's output
        // at a similar size whatever the kernel width.
        m.add("a.gen.wav.input.weight", {d.k_in, d.c_in, d.c},
              seeded_uniform((size_t) (d.k_in * d.c_in * d.c), s++, 1.0f / std::sqrt((float) (d.k_in * d.c_in))));
    } else {
        m.add("a.gen.wav.input.weight", {d.c_in, d.c}, seeded_uniform((size_t) (d.c_in * d.c), s++, 0.35f));
    }
    m.add("a.gen.wav.input.bias", {d.c}, seeded_uniform((size_t) d.c, s++, 0.1f));
    m.add("a.gen.wav.norm.weight", {d.c}, seeded_uniform((size_t) d.c, s++, 0.1f, 1.0f));
    m.add("a.gen.wav.norm.bias", {d.c}, seeded_uniform((size_t) d.c, s++, 0.1f));
    for (int il = 0; il < d.n_layer; il++) {
        m.add(blk(il, "dwconv.weight"), {d.k_dw, 1, d.c}, seeded_uniform((size_t) (d.k_dw * d.c), s++, 0.4f));
        m.add(blk(il, "dwconv.bias"), {d.c}, seeded_uniform((size_t) d.c, s++, 0.1f));
        m.add(blk(il, "norm.weight"), {d.c}, seeded_uniform((size_t) d.c, s++, 0.1f, 1.0f));
        m.add(blk(il, "norm.bias"), {d.c}, seeded_uniform((size_t) d.c, s++, 0.1f));
        m.add(blk(il, "pw1.weight"), {d.c, d.f}, seeded_uniform((size_t) (d.c * d.f), s++, 0.3f));
        m.add(blk(il, "pw1.bias"), {d.f}, seeded_uniform((size_t) d.f, s++, 0.1f));
        m.add(blk(il, "pw2.weight"), {d.f, d.c}, seeded_uniform((size_t) (d.f * d.c), s++, 0.25f));
        m.add(blk(il, "pw2.bias"), {d.c}, seeded_uniform((size_t) d.c, s++, 0.1f));
        m.add(blk(il, "gamma"), {d.c}, seeded_uniform((size_t) d.c, s++, 0.3f, 0.5f));
    }
    m.add("a.gen.wav.output_norm.weight", {d.c}, seeded_uniform((size_t) d.c, s++, 0.1f, 1.0f));
    m.add("a.gen.wav.output_norm.bias", {d.c}, seeded_uniform((size_t) d.c, s++, 0.1f));
    // log-magnitudes up to about 5.5, so some bins reach the clamp at 100
    std::vector<float> head = seeded_uniform((size_t) (d.c * 2 * d.n_bins), s++, 0.6f);
    std::vector<float> head_b = seeded_uniform((size_t) (2 * d.n_bins), s++, 1.5f);
    // The magnitude is the exponential of this output: exp(5.5) is about 245, well over the limit
    // of 100, which corresponds to a log-magnitude of about 4.6.
    head_b[0] = 5.5f;
    head_b[1] = -30.0f;
    m.add("a.gen.wav.output.weight", {d.c, 2 * d.n_bins}, head);
    m.add("a.gen.wav.output.bias", {2 * d.n_bins}, head_b);
    // The graph takes these sizes from the hyperparameters, so they have to agree with the tensors
    // added above. projection_dim is the width of one feature frame.
    m.model.hparams.n_layer = d.n_layer;
    m.model.hparams.eps = d.eps;
    m.model.hparams.audio_hop_len = d.hop;
    m.model.hparams.projection_dim = (int32_t) d.c_in;
}

std::vector<double> as_d(const std::vector<float> & v) { return std::vector<double>(v.begin(), v.end()); }

}   // namespace

TEST(SopranoVocoder, GraphAndInverseStftMatchTheReference) {
    for (const bool conv : {true, false}) {
        // With 4 * t - 3 output frames, 2 input frames give 5 and 5 give 17.
        for (const int t : {2, 5}) {
            SCOPED_TRACE(testing::Message() << (conv ? "convolution" : "matrix") << " input, T " << t);
            voc_dims d;
            d.conv_input = conv;
            gen_graph_model m(PROJECTOR_TYPE_SOPRANO);
            add_weights(m, d);
            m.upload();
            std::map<std::string, vecd> w;
            for (const auto & kv : m.model.named_tensors) {
                std::vector<float> v((size_t) nabla_nelements(kv.second));
                // The reference works on the values read back from the backend, not on the
                // generator's output, so both sides start from the same floats. Widening them to
                // double loses nothing.
                nabla_backend_tensor_get(kv.second, v.data(), 0, v.size() * sizeof(float));
                w[kv.first] = as_d(v);
            }
            const std::vector<float> feats = seeded_uniform((size_t) (d.c_in * t), 99 + (uint32_t) t, 1.0f);
            seq frames((size_t) t);
            for (int i = 0; i < t; i++) {
                frames[(size_t) i] =
                    as_d(std::vector<float>(feats.begin() + i * d.c_in, feats.begin() + (i + 1) * d.c_in));
            }

            gen_graph_run run(m.model);
            mtmd_encode_params p;
            p.gen_process = 2;
            // Holds a pointer to the local vector, which therefore has to live until the run is
            // over.
            p.feats = &feats;
            auto out = run.run(p, {{"inp_feats", feats}}, {"out_audio"});
            ASSERT_EQ(out.count("out_audio"), 1u);
            const int64_t t_out = 4 * t - 3;
            // The first dimension holds the real and the imaginary part, then come bins and
            // frames. Bin b of frame i thus starts at 2 * (b + n_bins * i), the index used in the
            // comparison below.
            EXPECT_EQ(run.ne("out_audio"), (std::vector<int64_t>{2, d.n_bins, t_out, 1}));
            const auto spectrum = vocoder_ref(d, frames, w);
            const std::vector<float> & got = out["out_audio"];
            double worst = 0;
            bool clamped = false;
            for (size_t i = 0; i < (size_t) t_out; i++) {
                for (size_t b = 0; b < (size_t) d.n_bins; b++) {
                    const std::complex<double> want = spectrum[i][b];
                    clamped = clamped || std::abs(std::abs(want) - 100.0) < 1e-9;
                    // The tolerance grows with the value: 2e-4 up to a magnitude of 1, and 0.02
                    // for a bin at the clamp of 100. worst is a multiple of it, which is why the
                    // limit is 1.
                    const double tol = 2e-4 * std::max(1.0, std::abs(want));
                    worst = std::max(worst, std::abs(got[2 * (b + (size_t) d.n_bins * i)] - want.real()) / tol);
                    worst = std::max(worst, std::abs(got[2 * (b + (size_t) d.n_bins * i) + 1] - want.imag()) / tol);
                }
            }
            EXPECT_LE(worst, 1.0);
            EXPECT_TRUE(clamped);   // the first bin's magnitude reaches the clamp

            std::vector<float> samples;
            // Takes the graph's spectrum, while the reference starts from its own, so the samples
            // carry the differences of both stages. That is why the tolerance is wider than in the
            // test that feeds both the same spectrum.
            mtmd_soprano_istft(m.model, got, samples);
            const vecd want = istft_ref(spectrum, d.hop);
            // The length is one hop for each step between frames: 5 frames give 4 hops and 17 give
            // 16.
            ASSERT_EQ(samples.size(), (size_t) (d.hop * (t_out - 1)));
            ASSERT_EQ(want.size(), samples.size());
            for (size_t i = 0; i < samples.size(); i++) {
                EXPECT_NEAR(samples[i], want[i], 1e-3 * std::max(1.0, std::abs(want[i]))) << i;
            }
        }
    }
}

TEST(SopranoVocoder, TwoFramesAtHop512GiveTwoThousandSamples) {
    // the head's width sets 1025 bins (FFT size 2048); the spectrum is given directly
    gen_graph_model m(PROJECTOR_TYPE_SOPRANO);
    // The tensor serves for its shape alone: 2050 outputs are a pair of values for each of 1025
    // bins. The data can be zeros and is not uploaded, as the inverse transform runs on raw and
    // not through this layer.
    m.add("a.gen.wav.output.weight", {4, 2050}, std::vector<float>(4 * 2050, 0.0f));
    m.model.hparams.audio_hop_len = 512;
    // Five spectrum frames are what two input frames become, 4 * 2 - 3, and four hops of 512 make
    // the 2048 samples expected below.
    const size_t t_out = 5;
    const std::vector<float> raw = seeded_uniform(2 * 1025 * t_out, 5, 1.0f);
    std::vector<std::vector<std::complex<double>>> spectrum(t_out);
    for (size_t f = 0; f < t_out; f++) {
        for (size_t b = 0; b < 1025; b++) {
            // Unpacks the same interleaved numbers for the reference, so both transforms get an
            // identical spectrum and a tight absolute tolerance is enough.
            spectrum[f].emplace_back(raw[2 * (b + 1025 * f)], raw[2 * (b + 1025 * f) + 1]);
        }
    }
    std::vector<float> samples;
    mtmd_soprano_istft(m.model, raw, samples);
    ASSERT_EQ(samples.size(), 2048u);
    const vecd want = istft_ref(spectrum, 512);
    for (size_t i = 0; i < samples.size(); i++) {
        // ASSERT instead of EXPECT stops at the first wrong sample; a general error would
        // otherwise print up to 2048 failures.
        ASSERT_NEAR(samples[i], want[i], 1e-5) << i;
    }
}
