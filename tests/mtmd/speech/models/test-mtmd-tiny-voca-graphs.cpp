// tiny_voca's duration and vocoder-head graphs and the vocoder's frame cepstra against float64
// models of the computation.
#include "gen-graph-run.h"
#include "speech/models/models.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace tarn_test;

namespace {

using vecd = std::vector<double>;

// Sizes of the small test network. The duration path goes from e through c1 and c2 channels to d
// outputs with kernel width k; the vocoder heads map e to h and n. The first five sizes all
// differ, so swapped dimensions show up as wrong shapes or values. h and n follow the frame row
// layout: 80 + 16 + 2 = 98 harmonic values and 32 + 4 = 36 noise values.
struct dims {
    int64_t e = 6, c1 = 5, c2 = 4, k = 3, d = 2, h = 98, n = 36;
    float eps = 1e-5f;
};

// Flat copies of the tensors, kept so that the graph and the float64 reference work from the same
// numbers. The first dimension runs fastest, as the index expressions in ref_conv and ref_linear
// assume.
struct weights {
    std::vector<float> conv1_w, conv1_b, norm1_w, norm1_b, conv2_w, conv2_b, norm2_w, norm2_b, out_w, out_b;
    std::vector<float> harm_w, harm_b, noise_w, noise_b;
};

weights make_weights(const dims & d) {
    weights w;
    // The seed restarts at 5 in each call and rises by one per tensor, so the order of the lines
    // below decides which seed a tensor gets.
    uint32_t s = 5;
    w.conv1_w = seeded_uniform((size_t) (d.k * d.e * d.c1), s++, 0.5f);
    w.conv1_b = seeded_uniform((size_t) d.c1, s++, 0.2f);
    w.norm1_w = seeded_uniform((size_t) d.c1, s++, 0.2f, 1.0f);
    w.norm1_b = seeded_uniform((size_t) d.c1, s++, 0.1f);
    w.conv2_w = seeded_uniform((size_t) (d.k * d.c1 * d.c2), s++, 0.5f);
    w.conv2_b = seeded_uniform((size_t) d.c2, s++, 0.2f);
    w.norm2_w = seeded_uniform((size_t) d.c2, s++, 0.2f, 1.0f);
    w.norm2_b = seeded_uniform((size_t) d.c2, s++, 0.1f);
    w.out_w = seeded_uniform((size_t) (d.c2 * d.d), s++, 0.6f);
    w.out_b = seeded_uniform((size_t) d.d, s++, 0.3f);
    w.harm_w = seeded_uniform((size_t) (d.e * d.h), s++, 0.4f);
    w.harm_b = seeded_uniform((size_t) d.h, s++, 0.2f);
    w.noise_w = seeded_uniform((size_t) (d.e * d.n), s++, 0.4f);
    w.noise_b = seeded_uniform((size_t) d.n, s++, 0.2f);
    return w;
}

// Registers the weights under their tensor names, uploads them, then points the tiny_voca table at
// the resulting tensors. The graphs are built from m.model, so this has to run before a
// gen_graph_run is used.
void install(gen_graph_model & m, const dims & d, const weights & w) {
    m.add("a.gen.dur.conv1.weight", {d.k, d.e, d.c1}, w.conv1_w);
    m.add("a.gen.dur.conv1.bias", {d.c1}, w.conv1_b);
    m.add("a.gen.dur.norm1.weight", {d.c1}, w.norm1_w);
    m.add("a.gen.dur.norm1.bias", {d.c1}, w.norm1_b);
    m.add("a.gen.dur.conv2.weight", {d.k, d.c1, d.c2}, w.conv2_w);
    m.add("a.gen.dur.conv2.bias", {d.c2}, w.conv2_b);
    m.add("a.gen.dur.norm2.weight", {d.c2}, w.norm2_w);
    m.add("a.gen.dur.norm2.bias", {d.c2}, w.norm2_b);
    m.add("a.gen.dur.out.weight", {d.c2, d.d}, w.out_w);
    m.add("a.gen.dur.out.bias", {d.d}, w.out_b);
    m.add("a.gen.voc.harmonic.weight", {d.e, d.h}, w.harm_w);
    m.add("a.gen.voc.harmonic.bias", {d.h}, w.harm_b);
    m.add("a.gen.voc.noise.weight", {d.e, d.n}, w.noise_w);
    m.add("a.gen.voc.noise.bias", {d.n}, w.noise_b);
    m.upload();
    const auto & t = m.model.named_tensors;
    mtmd_tiny_voca_tables & tv = m.model.tiny_voca;
    // Fetching by at() means that a name spelled differently from the one added above stops the
    // test instead of leaving an empty table entry.
    tv.dur_conv1_w = t.at("a.gen.dur.conv1.weight");
    tv.dur_conv1_b = t.at("a.gen.dur.conv1.bias");
    tv.dur_norm1_w = t.at("a.gen.dur.norm1.weight");
    tv.dur_norm1_b = t.at("a.gen.dur.norm1.bias");
    tv.dur_conv2_w = t.at("a.gen.dur.conv2.weight");
    tv.dur_conv2_b = t.at("a.gen.dur.conv2.bias");
    tv.dur_norm2_w = t.at("a.gen.dur.norm2.weight");
    tv.dur_norm2_b = t.at("a.gen.dur.norm2.bias");
    tv.dur_out_w = t.at("a.gen.dur.out.weight");
    tv.dur_out_b = t.at("a.gen.dur.out.bias");
    tv.voc_harmonic_w = t.at("a.gen.voc.harmonic.weight");
    tv.voc_harmonic_b = t.at("a.gen.voc.harmonic.bias");
    tv.voc_noise_w = t.at("a.gen.voc.noise.weight");
    tv.voc_noise_b = t.at("a.gen.voc.noise.bias");
    // The input width and the norm epsilon come from the hyperparameters, so they must agree with
    // the sizes and the eps that the reference uses.
    m.model.hparams.n_embd = (int32_t) d.e;
    m.model.hparams.eps = d.eps;
}

// x holds T rows of c_in; a zero-padded cross-correlation of width k: T rows of c_out.
vecd ref_conv(const vecd & x, int64_t T, int64_t c_in, const std::vector<float> & w, const std::vector<float> & b,
              int64_t k, int64_t c_out) {
    vecd y((size_t) (T * c_out));
    for (int64_t t = 0; t < T; ++t) {
        for (int64_t o = 0; o < c_out; ++o) {
            double s = b[(size_t) o];
            for (int64_t i = 0; i < c_in; ++i) {
                for (int64_t j = 0; j < k; ++j) {
                    // The padding of 1 is fixed, so input and output rows line up only for k = 3,
                    // where j = 1 is the centre. At t = 0, j = 0 the position is -1 and the term
                    // is left out, which equals a zero row. With T = 1 only the centre tap
                    // contributes.
                    const int64_t at = t + j - 1;
                    if (at >= 0 && at < T) {
                        s += (double) w[(size_t) (j + k * (i + c_in * o))] * x[(size_t) (at * c_in + i)];
                    }
                }
            }
            y[(size_t) (t * c_out + o)] = s;
        }
    }
    return y;
}

// GELU then layer norm of each row of c values.
void ref_gelu_norm(vecd & x, int64_t T, int64_t c, const std::vector<float> & g, const std::vector<float> & b,
                   double eps) {
    for (int64_t t = 0; t < T; ++t) {
        double * r = x.data() + t * c;
        double mean = 0.0;
        for (int64_t i = 0; i < c; ++i) {
            // This is the exact GELU through erf, not the tanh approximation. It works in place,
            // and the mean is gathered from the activated values because the norm comes after the
            // GELU.
            r[i] = 0.5 * r[i] * (1.0 + std::erf(r[i] / std::sqrt(2.0)));
            mean += r[i];
        }
        mean /= (double) c;
        double var = 0.0;
        for (int64_t i = 0; i < c; ++i) {
            var += (r[i] - mean) * (r[i] - mean);
        }
        // The variance divides by c, not c - 1, and eps is added inside the square root. It keeps
        // the division finite when all values of a row are equal, as with a single channel.
        var /= (double) c;
        for (int64_t i = 0; i < c; ++i) {
            r[i] = (r[i] - mean) / std::sqrt(var + eps) * g[(size_t) i] + b[(size_t) i];
        }
    }
}

// y row t = W^T x row t + b, W [c_in, c_out] with c_in fastest.
vecd ref_linear(const vecd & x, int64_t T, int64_t c_in, const std::vector<float> & w, const std::vector<float> & b,
                int64_t c_out) {
    vecd y((size_t) (T * c_out));
    for (int64_t t = 0; t < T; ++t) {
        for (int64_t o = 0; o < c_out; ++o) {
            double s = b[(size_t) o];
            for (int64_t i = 0; i < c_in; ++i) {
                s += (double) w[(size_t) (o * c_in + i)] * x[(size_t) (t * c_in + i)];
            }
            y[(size_t) (t * c_out + o)] = s;
        }
    }
    return y;
}

// Two rounds of convolution, GELU and layer norm, then a linear layer with no activation after it,
// so the outputs may be negative. Each row depends on its neighbours up to two frames away, one
// per convolution.
vecd ref_durations(const dims & d, const weights & w, const std::vector<float> & feats, int64_t T) {
    const vecd x(feats.begin(), feats.end());
    vecd h = ref_conv(x, T, d.e, w.conv1_w, w.conv1_b, d.k, d.c1);
    ref_gelu_norm(h, T, d.c1, w.norm1_w, w.norm1_b, d.eps);
    h = ref_conv(h, T, d.c1, w.conv2_w, w.conv2_b, d.k, d.c2);
    ref_gelu_norm(h, T, d.c2, w.norm2_w, w.norm2_b, d.eps);
    return ref_linear(h, T, d.c2, w.out_w, w.out_b, d.d);
}

// Both heads read the same input rows independently of each other. Their outputs are joined per
// frame, harmonic first: values 0 to 97 of a row are harmonic and 98 to 133 are noise.
vecd ref_heads(const dims & d, const weights & w, const std::vector<float> & feats, int64_t T) {
    const vecd x(feats.begin(), feats.end());
    const vecd hr = ref_linear(x, T, d.e, w.harm_w, w.harm_b, d.h);
    const vecd nr = ref_linear(x, T, d.e, w.noise_w, w.noise_b, d.n);
    vecd y;
    for (int64_t t = 0; t < T; ++t) {
        y.insert(y.end(), hr.begin() + t * d.h, hr.begin() + (t + 1) * d.h);
        y.insert(y.end(), nr.begin() + t * d.n, nr.begin() + (t + 1) * d.n);
    }
    return y;
}

// The size check comes first because the loop indexes want by the length of got. ASSERT_EQ returns
// from this helper only, so the calling test carries on after a mismatch.
void expect_near_all(const std::vector<float> & got, const vecd & want, double tol) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        // The bound is absolute near zero and grows with the expected value: for want = 3 and tol
        // = 1e-4 it is 4e-4.
        EXPECT_NEAR(got[i], want[i], tol * (1.0 + std::fabs(want[i]))) << "at " << i;
    }
}

TEST(TinyVocaGraphs, DurationPredictorAndVocoderHeadsMatchTheReference) {
    const dims d;
    const weights w = make_weights(d);
    gen_graph_model m(PROJECTOR_TYPE_TINY_VOCA);
    install(m, d, w);
    // One and two frames are shorter than the kernel of 3, so there every output row touches the
    // zero padding; seven frames also have inner rows.
    for (const int64_t T : {1, 2, 7}) {
        SCOPED_TRACE(testing::Message() << T << " frames");
        const std::vector<float> feats = seeded_uniform((size_t) (d.e * T), 100 + (uint32_t) T, 1.5f);
        gen_graph_run run(m.model);
        mtmd_encode_params p;
        p.feats = &feats;

        p.gen_process = MTMD_SUBCTX_GEN_PROCESS_LATENT_IN;
        auto out = run.run(p, {{"inp_feats", feats}}, {"out_feats"});
        // Dimensions are listed fastest first: d values per frame, then T frames, matching the row
        // order of the reference.
        EXPECT_EQ(run.ne("out_feats"), (std::vector<int64_t>{d.d, T, 1, 1}));
        expect_near_all(out["out_feats"], ref_durations(d, w, feats, T), 1e-4);

        // The same run object now builds the other graph from the same features, so only
        // gen_process decides which network is evaluated.
        p.gen_process = MTMD_SUBCTX_GEN_PROCESS_LATENT_OUT;
        out = run.run(p, {{"inp_feats", feats}}, {"out_feats"});
        EXPECT_EQ(run.ne("out_feats"), (std::vector<int64_t>{d.h + d.n, T, 1, 1}));
        expect_near_all(out["out_feats"], ref_heads(d, w, feats, T), 1e-5);
    }
}

TEST(TinyVocaGraphs, EncodeRunsBothGraphsOverTheRequestsFeatures) {
    const dims d;
    const weights w = make_weights(d);
    gen_graph_model m(PROJECTOR_TYPE_TINY_VOCA);
    install(m, d, w);
    m.model.modality = MTMD_MODALITY_GEN_AUDIO;
    gen_graph_run run(m.model);
    mtmd_image_f32_batch batch;
    batch.is_audio = true;
    // The request carries one empty entry. The numbers to process come from p.feats, not from the
    // batch.
    batch.entries.emplace_back();
    const int64_t T = 5;
    const std::vector<float> feats = seeded_uniform((size_t) (d.e * T), 77, 1.0f);
    const struct {
        int32_t gen_process;
        vecd want;
        double tol;
    } cases[] = {
        {MTMD_SUBCTX_GEN_PROCESS_LATENT_IN, ref_durations(d, w, feats, T), 1e-4},
        {MTMD_SUBCTX_GEN_PROCESS_LATENT_OUT, ref_heads(d, w, feats, T), 1e-5},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.gen_process);
        std::vector<float> out;
        mtmd_encode_params p;
        p.imgs = &batch;
        p.gen_process = c.gen_process;
        p.feats = &feats;
        p.out_feats = &out;
        ASSERT_TRUE(run.subctx().encode(p));
        expect_near_all(out, c.want, c.tol);
    }
    // without features there is nothing to run over
    std::vector<float> out = {1.0f};
    mtmd_encode_params p;
    p.imgs = &batch;
    p.gen_process = MTMD_SUBCTX_GEN_PROCESS_LATENT_OUT;
    p.out_feats = &out;
    EXPECT_FALSE(run.subctx().encode(p));
    // The value set beforehand must survive, so a failed encode may neither clear nor resize the
    // caller's output.
    EXPECT_EQ(out, std::vector<float>{1.0f});
}

TEST(TinyVocaGraphs, ReservationBuildsTheHeadsForOneFrameAndOtherProcessesStop) {
    // In this style the death test's child process runs the test binary again from the start
    // instead of continuing from a bare fork, which matters once threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const dims d;
    gen_graph_model m(PROJECTOR_TYPE_TINY_VOCA);
    install(m, d, make_weights(d));
    gen_graph_run run(m.model);
    mtmd_image_f32_batch batch;
    batch.entries.emplace_back();
    {
        // With no request parameters the graph has neither features nor a process to go by. The
        // checks below expect the vocoder heads, one frame long.
        std::unique_ptr<mtmd_graph> g = mtmd_build_graph(run.subctx(), batch, nullptr);
        nabla_cgraph * gf = g->build();
        const nabla_tensor * inp = nabla_graph_get_tensor(gf, "inp_feats");
        const nabla_tensor * out = nabla_graph_get_tensor(gf, "out_feats");
        ASSERT_TRUE(inp != nullptr && out != nullptr);
        EXPECT_EQ(inp->ne[0], d.e);
        EXPECT_EQ(inp->ne[1], 1);
        EXPECT_EQ(out->ne[0], d.h + d.n);
        EXPECT_EQ(out->ne[1], 1);
    }
    const std::vector<float> feats((size_t) d.e, 0.0f);
    mtmd_encode_params p;
    // Features are supplied so that the expected abort comes from the unsupported process and not
    // from missing input.
    p.feats = &feats;
    p.gen_process = MTMD_SUBCTX_GEN_PROCESS_STEP;
    // The pattern is matched against the text printed on abort, so it is tied to the wording of
    // the asserted condition.
    EXPECT_DEATH(mtmd_build_graph(run.subctx(), batch, &p)->build(),
                 "gen_process == MTMD_SUBCTX_GEN_PROCESS_LATENT_OUT");
}

// The frame cepstra written out from the row layout, in float64.
double lift(int64_t k) { return k == 0 ? 2.0 : 1.0 / (0.25 * (double) k + 1.0); }

vecd ref_harmonic(const std::vector<float> & voc, int64_t n_frames, int64_t a) {
    // Each row serves two harmonic frames, so the last valid index is 2 * n_frames - 1 and later
    // ones repeat it.
    a = std::min(a, 2 * n_frames - 1);
    const float * r0 = voc.data() + (a / 2) * TINY_VOCA_N_VOC;
    // Even frames read one row twice, so the average below is that row; odd frames lie halfway to
    // the next row. With 3 rows, frame 3 averages rows 1 and 2, while frame 5 would need row 3 and
    // is held at row 2.
    const float * r1 = voc.data() + std::min(n_frames - 1, (a + 1) / 2) * TINY_VOCA_N_VOC;
    vecd out(512, 0.0);
    for (int k = 0; k < 80; ++k) {
        out[k] = 0.5 * ((double) r0[k] + r1[k]) * lift(k);
    }
    for (int m = 1; m <= 16; ++m) {
        // Negative indices wrap to the end of the 512 values: m = 1 puts row value 80 at 511 and m
        // = 16 puts row value 95 at 496.
        out[512 - m] = 0.5 * ((double) r0[79 + m] + r1[79 + m]) * lift(m);
    }
    // The gain is added after the lift and is not averaged between rows: value 96 for the first
    // frame of a row, 97 for the second.
    out[0] += r0[96 + a % 2];
    return out;
}

vecd ref_noise(const std::vector<float> & voc, int64_t n_frames, int64_t a) {
    // Noise has four frames per row and no averaging between rows. With one row, frame 3 reads row
    // 0 with gain value 133, and frames from 4 on repeat it.
    a = std::min(a, 4 * n_frames - 1);
    const float * r = voc.data() + (a / 4) * TINY_VOCA_N_VOC;
    vecd out(256, 0.0);
    for (int k = 0; k < 32; ++k) {
        out[k] = lift(k) * r[98 + k];
    }
    out[0] += r[130 + a % 4];
    return out;
}

TEST(TinyVocaFrames, HarmonicAndNoiseFramesFollowTheRowLayout) {
    for (const int64_t n_frames : {1, 3}) {
        SCOPED_TRACE(testing::Message() << n_frames << " rows");
        const std::vector<float> voc =
            seeded_uniform((size_t) (n_frames * TINY_VOCA_N_VOC), 7 + (uint32_t) n_frames, 2.0f);
        tiny_voca_voc_frames f;
        // The frames object is given a pointer into voc, so the vector must stay alive and
        // unresized while f is in use.
        f.voc = voc.data();
        f.n_frames = n_frames;
        // past the last frame too: those clamp to it
        for (int64_t a = 0; a < 4 * n_frames + 3; ++a) {
            SCOPED_TRACE(testing::Message() << "frame " << a);
            std::vector<float> h(512, 0.0f), n(256, 0.0f);
            f.voc_harmonic_frame(a, h.data());
            f.voc_noise_frame(a, n.data());
            expect_near_all(h, ref_harmonic(voc, n_frames, a), 1e-6);
            expect_near_all(n, ref_noise(voc, n_frames, a), 1e-6);
            // Positions 80 to 495 lie between the forward part and the wrapped part, and no row
            // value belongs there.
            for (int i = 80; i < 496; ++i) {
                ASSERT_EQ(h[i], 0.0f) << i;
            }
            for (int i = 32; i < 256; ++i) {
                ASSERT_EQ(n[i], 0.0f) << i;
            }
            std::vector<float> h_last(512, 0.0f), n_last(256, 0.0f);
            f.voc_harmonic_frame(2 * n_frames - 1, h_last.data());
            f.voc_noise_frame(4 * n_frames - 1, n_last.data());
            // The two streams run out at different points: with one row, harmonic frames repeat
            // from index 2 but noise frames only from 4. The comparison is exact because a clamped
            // index reads the same values.
            if (a >= 2 * n_frames) {
                EXPECT_EQ(h, h_last);
            }
            if (a >= 4 * n_frames) {
                EXPECT_EQ(n, n_last);
            }
        }
    }
}

TEST(TinyVocaFrames, OneRowGivesHarmonicFramesThatDifferOnlyInTheirFirstValue) {
    const std::vector<float> voc = seeded_uniform(TINY_VOCA_N_VOC, 3, 1.0f);
    tiny_voca_voc_frames f;
    f.voc = voc.data();
    f.n_frames = 1;
    std::vector<float> even(512, 0.0f), odd(512, 0.0f);
    f.voc_harmonic_frame(0, even.data());
    f.voc_harmonic_frame(1, odd.data());
    // With a single row the average of the two neighbours is the row itself, and the first
    // coefficient is lifted by 2, which leaves 2 * voc[0] plus the gain of that half.
    EXPECT_FLOAT_EQ(even[0], 2.0f * voc[0] + voc[96]);
    EXPECT_FLOAT_EQ(odd[0], 2.0f * voc[0] + voc[97]);
    for (int i = 1; i < 512; ++i) {
        ASSERT_EQ(even[i], odd[i]) << i;
    }
}

}   // namespace
