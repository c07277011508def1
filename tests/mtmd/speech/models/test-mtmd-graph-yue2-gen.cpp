// yue2's generation graphs against float64 models written out here: the latent projections into
// and out of the flow model's width, and the waveform through the snake VAE (a hop of 1920, two
// channels interleaved, no squashing); a process the builder does not know is fatal.
#include "abort-capture.h"
#include "gen-graph-run.h"
#include "speech/models/models.h"
#include "snake-vae-fixture.h"
#include "snake-vae-reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

constexpr int64_t k_width = 8;   // the flow model's width E

// A decoder of yue2's hop, 16 x 12 x 10 = 1920 from even strides, over 64-wide latents, two
// channels out; narrow stages keep the float64 model quick.
snake_vae_dims yue2_vae() {
    snake_vae_dims d;
    d.c_lat = 64;
    d.c_proj = 4;
    d.widths = {4, 3, 2, 2};
    d.strides = {16, 12, 10};
    d.k_res = 3;
    d.c_out = 2;
    return d;
}

struct yue2_model {
    yue2_model() : m(PROJECTOR_TYPE_YUE2_GEN, snake_vae_tensor_count(yue2_vae()) + 4) {
        m.model.hparams.n_embd = (int32_t) k_width;
        m.add("a.gen.nar.inp.weight", {64, k_width}, inp_w);
        m.add("a.gen.nar.inp.bias", {k_width}, inp_b);
        m.add("a.gen.nar.out.weight", {k_width, 64}, out_w);
        m.add("a.gen.nar.out.bias", {64}, out_b);
        vae = snake_vae_add(m, yue2_vae());
        m.upload();
    }

    std::vector<float> inp_w = seeded(64 * k_width, 21, 0.2f);
    std::vector<float> inp_b = seeded(k_width, 22, 0.3f);
    std::vector<float> out_w = seeded(k_width * 64, 23, 0.4f);
    std::vector<float> out_b = seeded(64, 24, 0.3f);
    gen_graph_model m;
    snake_vae_host vae;
};

// y(o, j) = b(o) + sum over i of w(i, o) x(i, j): rows of width I in, of width O out.
std::vector<double> affine(const std::vector<float> & w, const std::vector<float> & b, const std::vector<float> & x,
                           int64_t I, int64_t O) {
    const int64_t n = (int64_t) x.size() / I;
    std::vector<double> y((size_t) (O * n));
    for (int64_t j = 0; j < n; ++j) {
        for (int64_t o = 0; o < O; ++o) {
            double acc = b[(size_t) o];
            for (int64_t i = 0; i < I; ++i) {
                acc += (double) w[(size_t) (i + I * o)] * (double) x[(size_t) (i + I * j)];
            }
            y[(size_t) (o + O * j)] = acc;
        }
    }
    return y;
}

void expect_near_all(const std::vector<float> & got, const std::vector<double> & want) {
    ASSERT_EQ(got.size(), want.size());
    double scale = 1.0;
    for (const double w : want) {
        scale = std::max(scale, std::abs(w));
    }
    for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_NEAR((double) got[i], want[i], 1e-4 * scale) << "value " << i;
    }
}

}   // namespace

TEST(Yue2GenGraph, ProjectionsAreTheAffineMapsOfTheirWeights) {
    yue2_model y;
    struct row {
        const char * what;
        int32_t gen_process;
        int64_t in, out, n;
    };
    for (const row & r : {row{"latents to rows, 3 frames", MTMD_SUBCTX_GEN_PROCESS_LATENT_IN, 64, k_width, 3},
                          row{"rows to latents, 5 frames", MTMD_SUBCTX_GEN_PROCESS_LATENT_OUT, k_width, 64, 5},
                          row{"rows to latents, 1 frame", MTMD_SUBCTX_GEN_PROCESS_LATENT_OUT, k_width, 64, 1}}) {
        SCOPED_TRACE(r.what);
        const bool in = r.gen_process == MTMD_SUBCTX_GEN_PROCESS_LATENT_IN;
        const std::vector<float> feats = seeded((size_t) (r.in * r.n), 7, 1.5f);
        gen_graph_run run(y.m.model);
        mtmd_encode_params p;
        p.gen_process = r.gen_process;
        p.feats = &feats;
        auto out = run.run(p, {{"inp_feats", feats}}, {"out_feats"});
        ASSERT_EQ(run.ne("out_feats"), (std::vector<int64_t>{r.out, r.n, 1, 1}));
        expect_near_all(out["out_feats"], affine(in ? y.inp_w : y.out_w, in ? y.inp_b : y.out_b, feats, r.in, r.out));
    }
}

TEST(Yue2GenGraph, WaveformIsTheDecoderOfTheFramesInterleavedWithoutSquashing) {
    yue2_model y;
    const vae_reference ref(y.vae);
    for (const int64_t n : {1, 2}) {
        SCOPED_TRACE(testing::Message() << n << " frames");
        // samples near 0.4 at the peak: a tanh would move them far beyond the tolerance
        const std::vector<float> feats = seeded((size_t) (64 * n), 9, 4.0f);
        gen_graph_run run(y.m.model);
        mtmd_encode_params p;
        p.gen_process = MTMD_SUBCTX_GEN_PROCESS_GEN_WAV;
        p.feats = &feats;
        auto out = run.run(p, {{"inp_feats", feats}}, {"out_audio"});
        ASSERT_EQ(run.ne("out_audio"), (std::vector<int64_t>{2, 1920 * n, 1, 1}));

        wave lat = zero_wave(n, 64);
        for (int64_t j = 0; j < n; ++j) {
            for (int64_t c = 0; c < 64; ++c) {
                lat.at(j, c) = feats[(size_t) (64 * j + c)];
            }
        }
        const wave dec = ref.decode(lat);
        ASSERT_EQ(dec.T, 1920 * n);
        ASSERT_EQ(dec.C, 2);
        std::vector<double> want((size_t) (2 * dec.T));
        for (int64_t t = 0; t < dec.T; ++t) {
            for (int64_t c = 0; c < 2; ++c) {
                want[(size_t) (2 * t + c)] = dec.at(t, c);
            }
        }
        expect_near_all(out["out_audio"], want);
    }
}

TEST(Yue2GenGraph, AnotherProcessStopsTheProgramAtBuildTime) {
    yue2_model y;
    for (const int32_t process : {1, 3, 8}) {
        SCOPED_TRACE(process);
        const abort_result r = run_expect_abort([&] {
            const std::vector<float> feats(64, 0.5f);
            gen_graph_run run(y.m.model);
            mtmd_encode_params p;
            p.gen_process = process;
            p.feats = &feats;
            (void) run.run(p, {{"inp_feats", feats}}, {"out_audio"});
        });
        EXPECT_TRUE(r.aborted);
        EXPECT_TRUE(is_fatal_report(r.err, "NABLA_ASSERT(gen_process == MTMD_SUBCTX_GEN_PROCESS_GEN_WAV) failed"))
            << r.err;
        EXPECT_NE(r.err.find("yue2-gen"), std::string::npos) << r.err;
    }
}
