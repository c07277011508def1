// The snake VAE decoder graph against a float64 model of the same decoder: the decoder body with
// and without its input projection, the sample counts of even and odd strides, and the stereo
// waveform graph's interleaved channels; a residual unit that changes the channel count is fatal.
#include "abort-capture.h"
#include "gen-graph-run.h"
#include "speech/models/models.h"
#include "snake-vae-fixture.h"
#include "snake-vae-reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// The snake VAE graph the tests build: the decoder over "inp_lat" (n, C_lat) into "out_dec", or
// the stereo waveform graph.
class vae_graph : public mtmd_graph_snake_vae {
public:
    // The frame count goes to the base class, while c_lat is kept here because build() needs it
    // for the shape of the latent input.
    vae_graph(mtmd_subctx & ctx, const mtmd_image_f32 & img, int32_t n_frames, bool stereo, int64_t c_lat) :
        mtmd_graph_snake_vae(ctx, img, n_frames), stereo_(stereo), c_lat_(c_lat) {}
    nabla_cgraph * build() override {
        if (stereo_) {
            return build_stereo_wav();
        }
        nabla_tensor * lat = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, n_frames, c_lat_);
        nabla_set_name(lat, "inp_lat");
        nabla_set_input(lat);
        // nabla_cont gives the decoder's result a contiguous tensor of its own, so the values read
        // back under "out_dec" lie in plain (samples, channels) order.
        nabla_tensor * y = nabla_cont(ctx0, build_decoder(lat, mtmd_snake_vae_weights_of(model)));
        nabla_set_name(y, "out_dec");
        nabla_set_output(y);
        nabla_graph_expand(gf, y);
        return gf;
    }

private:
    bool stereo_;
    int64_t c_lat_;
};

// Makes the music3 builders of the scope vae graphs; the frame count is the factory's unless given.
class vae_scope {
public:
    // The maker runs later, when the graph is built, so it captures the arguments by value.
    // Leaving n_frames at 0 keeps the count the factory worked out from the request.
    vae_scope(bool stereo, int64_t c_lat, int32_t n_frames = 0) {
        mtmd_graph_set_test_maker(PROJECTOR_TYPE_MINIMAX_MUSIC3_GEN,
                                  [=](mtmd_subctx & ctx, const mtmd_image_f32 & img, const mtmd_graph_args & a) {
                                      return std::unique_ptr<mtmd_graph>(
                                          new vae_graph(ctx, img, n_frames > 0 ? n_frames : a.n_frames, stereo, c_lat));
                                  });
    }
    // Setting an empty maker ends the override for later tests. Scopes must not be nested: the
    // inner one would clear the outer one's maker too.
    ~vae_scope() { mtmd_graph_set_test_maker(PROJECTOR_TYPE_MINIMAX_MUSIC3_GEN, {}); }
};

void expect_near_all(const std::vector<float> & got, const std::vector<double> & want) {
    ASSERT_EQ(got.size(), want.size());
    double scale = 0.0;
    for (double w : want) {
        scale = std::max(scale, std::abs(w));
    }
    // The tolerance follows the largest reference value but does not shrink below 1e-4: a peak of
    // 5 allows 5e-4, a peak of 0.2 still 1e-4.
    const double tol = 1e-4 * std::max(scale, 1.0);
    for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_NEAR((double) got[i], want[i], tol) << "value " << i;
    }
}

std::vector<double> to_double(const std::vector<float> & v) { return std::vector<double>(v.begin(), v.end()); }

}   // namespace

TEST(SnakeVaeGraph, DecoderEqualsTheReference) {
    struct decoder_case {
        const char * what;
        bool in_proj;
        bool in_proj_bias;
        bool conv_out_bias;
        std::vector<int64_t> strides;
        std::vector<int64_t> widths;
        int64_t c_out;
        int64_t n;
        // An even stride s turns T samples into s * T, an odd one into s * T - 1. Strides {2, 5}
        // over 3 frames give 6 and then 5 * 6 - 1 = 29.
        int64_t want_samples;
    };
    const decoder_case cases[] = {
        {"with in_proj", true, true, true, {2, 4}, {6, 4, 3}, 1, 3, 24},
        {"in_proj without its bias, no output bias", true, false, false, {2, 4}, {6, 4, 3}, 2, 2, 16},
        {"without in_proj", false, false, true, {4, 2}, {5, 3, 4}, 2, 3, 24},
        {"one frame through an even stride", false, false, true, {4}, {4, 3}, 1, 1, 4},
        {"an odd stride", true, true, true, {3}, {4, 3}, 1, 4, 3 * 4 - 1},
        {"an odd stride after an even one", false, false, true, {2, 5}, {4, 3, 2}, 1, 3, 5 * 6 - 1},
    };
    for (const decoder_case & c : cases) {
        SCOPED_TRACE(c.what);
        snake_vae_dims d;
        d.in_proj = c.in_proj;
        d.in_proj_bias = c.in_proj_bias;
        d.conv_out_bias = c.conv_out_bias;
        d.strides = c.strides;
        d.widths = c.widths;
        d.c_out = c.c_out;
        gen_graph_model m(PROJECTOR_TYPE_MINIMAX_MUSIC3_GEN, snake_vae_tensor_count(d));
        const snake_vae_host h = snake_vae_add(m, d);
        // The upload comes after the tensors have been added and before a graph runs on them.
        m.upload();
        const std::vector<float> lat = seeded((size_t) (c.n * d.c_lat), 5, 1.0f);

        vae_scope scope(false, d.c_lat, (int32_t) c.n);
        gen_graph_run run(m.model);
        mtmd_encode_params p;
        auto out = run.run(p, {{"inp_lat", lat}}, {"out_dec"});
        ASSERT_EQ(run.ne("out_dec"), (std::vector<int64_t>{c.want_samples, c.c_out, 1, 1}));

        // The same flat vector feeds the graph's (n, c_lat) tensor and the reference wave, so both
        // store one channel's whole time series after another.
        const wave want = vae_reference(h).decode(wave{c.n, d.c_lat, to_double(lat)});
        ASSERT_EQ(want.T, c.want_samples);
        expect_near_all(out["out_dec"], want.v);
    }
}

TEST(SnakeVaeGraph, StereoWavInterleavesTheTwoDecodedHalves) {
    // music3's layout: 64-wide latents and a hop of 8 * 8 * 8 = 512
    snake_vae_dims d;
    d.c_lat = 64;
    d.c_proj = 4;
    d.widths = {4, 3, 2, 2};
    d.strides = {8, 8, 8};
    d.k_res = 3;
    for (const int64_t n : {1, 3}) {
        SCOPED_TRACE(testing::Message() << n << " frames");
        gen_graph_model m(PROJECTOR_TYPE_MINIMAX_MUSIC3_GEN, snake_vae_tensor_count(d));
        const snake_vae_host h = snake_vae_add(m, d);
        m.upload();
        const std::vector<float> feats = seeded((size_t) (128 * n), 9, 1.0f);

        // No frame count is given here, so the factory's own derivation from the features is
        // tested along with the graph.
        vae_scope scope(true, d.c_lat);
        gen_graph_run run(m.model);
        mtmd_encode_params p;
        p.gen_process = MTMD_SUBCTX_GEN_PROCESS_GEN_WAV;
        p.feats = &feats;
        auto out = run.run(p, {{"inp_feats", feats}}, {"out_audio"});
        ASSERT_EQ(run.ne("out_audio"), (std::vector<int64_t>{2, 512 * n, 1, 1}));

        // frame j holds channel ch of its latent at 128 j + ch; the halves are channels 0-63, 64-127
        const vae_reference ref(h);
        std::vector<double> want((size_t) (2 * 512 * n));
        for (int half = 0; half < 2; ++half) {
            wave lat = zero_wave(n, 64);
            for (int64_t j = 0; j < n; ++j) {
                for (int64_t ch = 0; ch < 64; ++ch) {
                    // Both halves of a frame sit side by side: frame 2, second half, channel 5 is
                    // read from 128 * 2 + 64 + 5 = 325.
                    lat.at(j, ch) = feats[(size_t) (128 * j + 64 * half + ch)];
                }
            }
            const wave y = ref.decode(lat);
            ASSERT_EQ(y.T, 512 * n);
            for (int64_t t = 0; t < y.T; ++t) {
                // The reference decoder stops before the final tanh, so it is applied here. Sample
                // 10 of the second half lands at 2 * 10 + 1 = 21.
                want[(size_t) (2 * t + half)] = std::tanh(y.at(t, 0));
            }
        }
        expect_near_all(out["out_audio"], want);
    }
}

TEST(SnakeVaeGraph, ResidualUnitLeavingItsChannelCountIsFatal) {
    snake_vae_dims d;
    d.strides = {2};
    d.widths = {4, 3};
    // The count is fixed when the model is made, so the two replacement tensors have to be added
    // to it.
    gen_graph_model m(PROJECTOR_TYPE_MINIMAX_MUSIC3_GEN, snake_vae_tensor_count(d) + 2);
    snake_vae_add(m, d);
    // the second unit's pointwise convolution widens 3 channels to 4
    m.add("wide.weight", {1, 3, 4}, seeded(12, 3, 0.5f));
    m.add("wide.bias", {4}, seeded(4, 4, 0.1f));
    // The block works on 3 channels, so a unit that returns 4 cannot be added back to its own
    // input. The swap must come before the graph is built, which reads these pointers.
    m.model.vae_dec_blocks[0].res_units[1].conv2_w = m.model.named_tensors.at("wide.weight");
    m.model.vae_dec_blocks[0].res_units[1].conv2_b = m.model.named_tensors.at("wide.bias");
    m.upload();
    const abort_result r = run_expect_abort([&] {
        vae_scope scope(false, d.c_lat, 2);
        gen_graph_run run(m.model);
        mtmd_encode_params p;
        (void) run.run(p, {{"inp_lat", std::vector<float>(6, 0.5f)}}, {"out_dec"});
    });
    EXPECT_TRUE(r.aborted);
    // Matching the assertion text keeps an abort from some other cause from passing the test.
    EXPECT_TRUE(is_fatal_report(r.err, "NABLA_ASSERT(nabla_can_repeat(b, a)) failed")) << r.err;
}
