// Chatterbox's host vocoding through encode over stub graphs (the mel graph gives fixed mel frames
// and an F0 track, the vocoder stage passes a scaled excitation spectrum through), against float64
// models of the excitation, the 16-point transforms and the overlap-add.
#include "gen-graph-run.h"
#include "speech/models/mtmd-audio-chatterbox.h"
#include "speech/models/mtmd-gen-draws.h"
#include "mtmd-log-lines.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

using vecd = std::vector<double>;

constexpr float k_vocoder_gain = 0.25f;

// Written by the stub's vocoder build and read by the tests, to check how many frames of each kind
// the host asked the graph for.
struct vocoder_seen {
    int builds = 0;
    int32_t n_mel_frames = 0;
    int32_t n_stft_frames = 0;
};

// One static instance, because the stub graph is made inside encode where a test can't reach it.
// It outlives a test, so a test that checks the counts resets it first.
vocoder_seen & seen() {
    static vocoder_seen s;
    return s;
}

struct mel_input {
    const char * name;
    nabla_type type;
    int64_t ne0;
    int64_t ne1;
};

// Two speech tokens: their relative positions (3 and 7 rows), 2 x 2 x 80 noise values and the
// timestep rows of ten flow steps.
const std::vector<mel_input> & mel_inputs() {
    static const std::vector<mel_input> v = {
        {"inp_tokens", NABLA_TYPE_I32, 2, 1},  {"inp_prompt_feat", NABLA_TYPE_F32, 80, 1},
        {"inp_xvec", NABLA_TYPE_F32, 1, 1},    {"inp_pos1", NABLA_TYPE_F32, 512, 3},
        {"inp_pos2", NABLA_TYPE_F32, 512, 7},  {"inp_noise", NABLA_TYPE_F32, 320, 1},
        {"inp_temb", NABLA_TYPE_F32, 320, 11},
    };
    return v;
}

// The generator after the mel step's 320 noise draws, which come before the host vocoding's.
std::mt19937 after_noise(uint32_t seed) {
    // The count must equal the size of inp_noise, 320 x 1. One draw more or less would shift the
    // phases and the noise that ref_source takes from this generator, and no sample would match.
    std::mt19937 rng(seed);
    mtmd_gen_normal normal(0.0f, 1.0f);
    for (int i = 0; i < 320; ++i) {
        normal(rng);
    }
    return rng;
}

// gen_process 4: "out_spec" = k_vocoder_gain x "inp_sstft" (plus 0 x the mel frames, so that the
// graph reads them); any other: "out_mel" and "out_f0" copied from the model's stub tensors.
class stub_chatterbox : public mtmd_graph {
public:
    stub_chatterbox(mtmd_subctx & ctx, const mtmd_image_f32 & img, const mtmd_graph_args & a) :
        mtmd_graph(ctx, img), a_(a) {}
    nabla_cgraph * build() override {
        if (a_.gen_process == MTMD_SUBCTX_GEN_PROCESS_VOCODER) {
            ++seen().builds;
            seen().n_mel_frames = a_.n_mel_frames;
            seen().n_stft_frames = a_.n_stft_frames;
            nabla_tensor * mel = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, 80, std::max(1, a_.n_mel_frames));
            nabla_set_name(mel, "inp_mel");
            nabla_set_input(mel);
            // Each column is one transform frame of 18 values: nine real parts, then nine
            // imaginary parts, as ref_stft lays them out. The max keeps the width at one or more
            // when the frame count is zero.
            nabla_tensor * st = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, 18, std::max(1, a_.n_stft_frames));
            nabla_set_name(st, "inp_sstft");
            nabla_set_input(st);
            nabla_tensor * out =
                nabla_add(ctx0, nabla_scale(ctx0, st, k_vocoder_gain), nabla_scale(ctx0, nabla_sum(ctx0, mel), 0.0f));
            nabla_set_name(out, "out_spec");
            nabla_set_output(out);
            nabla_graph_expand(gf, out);
            return gf;
        }
        // the mel step's inputs for one reference token and one code, read without being used
        nabla_tensor * reads = nullptr;
        for (const auto & in : mel_inputs()) {
            nabla_tensor * t = nabla_new_tensor_2d(ctx0, in.type, in.ne0, in.ne1);
            nabla_set_name(t, in.name);
            nabla_set_input(t);
            nabla_tensor * f = in.type == NABLA_TYPE_F32 ? t : nabla_cast(ctx0, t, NABLA_TYPE_F32);
            // The clamp keeps the sum finite. An infinite input times 0 would give NaN, which
            // would spread through reads into every value of out_mel.
            nabla_tensor * r = nabla_scale(ctx0, nabla_sum(ctx0, nabla_clamp(ctx0, f, -1.0f, 1.0f)), 0.0f);
            reads = reads == nullptr ? r : nabla_add(ctx0, reads, r);
        }
        nabla_tensor * mel = nabla_add(ctx0, model.named_tensors.at("stub.mel"), reads);
        nabla_set_name(mel, "out_mel");
        nabla_set_output(mel);
        // Scaling by 1 makes a new graph node, so the output name and flag go on that node and not
        // on the model's own tensor.
        nabla_tensor * f0 = nabla_scale(ctx0, model.named_tensors.at("stub.f0"), 1.0f);
        nabla_set_name(f0, "out_f0");
        nabla_set_output(f0);
        // Neither output depends on the other, so both have to be expanded into the graph.
        nabla_graph_expand(gf, mel);
        nabla_graph_expand(gf, f0);
        return gf;
    }

private:
    mtmd_graph_args a_;
};

// Puts the stub in place of the projector's graph for as long as the object lives. The
// registration is global, so two overlapping scopes would disturb each other: the first to end
// takes the maker away from both.
struct maker_scope {
    maker_scope() {
        mtmd_graph_set_test_maker(PROJECTOR_TYPE_CHATTERBOX,
                                  [](mtmd_subctx & ctx, const mtmd_image_f32 & img, const mtmd_graph_args & a) {
                                      return std::unique_ptr<mtmd_graph>(new stub_chatterbox(ctx, img, a));
                                  });
    }
    ~maker_scope() { mtmd_graph_set_test_maker(PROJECTOR_TYPE_CHATTERBOX, nullptr); }
};

// One weight per harmonic, from the fundamental to the ninth. The values differ, so mixing up two
// harmonics changes the excitation.
const std::vector<float> k_weight = {0.9f, -0.6f, 0.45f, 0.3f, -0.25f, 0.2f, 0.15f, -0.1f, 0.05f};
const float k_bias = 0.02f;

struct chatterbox_env {
    // The F0 length sets the sizes: each value stands for one mel frame and 480 samples. With
    // n_weight 8 the resize drops the last weight, which gives a source layer of the wrong size;
    // above 9 it fills up with 0.1.
    explicit chatterbox_env(const std::vector<float> & f0, size_t n_weight = 9) : m(PROJECTOR_TYPE_CHATTERBOX) {
        std::vector<float> w = k_weight;
        w.resize(n_weight, 0.1f);
        m.add("a.gen.hift.m_source.l_linear.weight", {(int64_t) n_weight}, w);
        m.add("a.gen.hift.m_source.l_linear.bias", {1}, {k_bias});
        std::vector<float> mel(80 * f0.size());
        for (size_t i = 0; i < mel.size(); ++i) {
            mel[i] = (float) (i % 7) * 0.1f;
        }
        m.add("stub.mel", {80, (int64_t) f0.size()}, mel);
        m.add("stub.f0", {(int64_t) f0.size()}, f0);
        // Four one-value rows cover the ids in use, reference token 3 and code 1. The single token
        // goes with 80 prompt values, one frame, as in the inp_prompt_feat shape.
        m.add("a.gen.flow.input_embedding.weight", {1, 4}, {0.0f, 0.0f, 0.0f, 0.0f});
        ref.tokens = {3};
        ref.prompt_feat.assign(80, 0.0f);
        ref.xvec = {0.0f};
        m.upload();
        m.model.modality = MTMD_MODALITY_GEN_AUDIO;
        run = std::make_unique<gen_graph_run>(m.model);
        batch.is_audio = true;
        batch.entries.emplace_back();
    }

    // One mel step through encode with a state seeded by seed; false when encode refused.
    bool vocode(uint32_t seed, std::vector<float> & audio, std::mt19937 * rng_after = nullptr) {
        std::unique_ptr<mtmd_subctx_gen_state> state =
            mtmd_gen_state_new(run->subctx().backends->backend_cpu, seed, {});
        mtmd_encode_params p;
        p.imgs = &batch;
        p.gen_process = MTMD_SUBCTX_GEN_PROCESS_MEL;
        p.gen_state = state.get();
        p.ref = &ref;
        p.codes = &codes;
        p.out_audio = &audio;
        const bool ok = run->subctx().encode(p);
        // Copied even when encode refused, so that a test can tell how far the draws had got at
        // the failure.
        if (rng_after != nullptr) {
            *rng_after = state->rng;
        }
        return ok;
    }

    // Declared first, so the stub is registered before run is made and stays registered until run
    // is destroyed.
    maker_scope makers;
    gen_graph_model m;
    std::unique_ptr<gen_graph_run> run;
    mtmd_image_f32_batch batch;
    mtmd_gen_ref ref;
    std::vector<int32_t> codes = {1};
};

// The periodic window, divided by 16 and not 15: hann(0) = 0, hann(4) = 0.5, hann(8) = 1. Values
// are rounded to float so that the model windows with single-precision coefficients, though it
// sums in double.
double hann(int j) { return (double) (float) (0.5 - 0.5 * std::cos(2.0 * M_PI * j / 16.0)); }

// Models the excitation at 24000 Hz with 480 samples per F0 value. The draw order is part of the
// contract: eight phases for harmonics 2 to 9 (the fundamental keeps phase 0), then nine normals
// per sample.
vecd ref_source(const std::vector<float> & f0, uint32_t seed) {
    std::mt19937 rng = after_noise(seed);
    double phase[9] = {0.0};
    for (int h = 1; h < 9; ++h) {
        phase[h] = mtmd_gen_uniform_f64(rng, -M_PI, M_PI);
    }
    mtmd_gen_normal normal(0.0f, 1.0f);
    double acc[9] = {0.0};
    vecd s(f0.size() * 480);
    for (size_t n = 0; n < s.size(); ++n) {
        const double f = f0[n / 480];
        // The comparison is strict, so exactly 10 Hz counts as unvoiced. Voiced samples still
        // carry noise, at 0.003 instead of 0.1 / 3.
        const double uv = f > 10.0 ? 1.0 : 0.0;
        const double a_noise = (1.0 - uv) * 0.1 / 3.0 + uv * 0.003;
        double x = k_bias;
        for (int h = 0; h < 9; ++h) {
            // The phase is counted in turns and advances before the sine is taken: at 220 Hz the
            // fundamental's first value is 220 / 24000, not 0. It carries over from one F0 value
            // to the next, so a pitch change makes no jump, and the floor keeps it in [0, 1).
            acc[h] += f * (h + 1) / 24000.0;
            acc[h] -= std::floor(acc[h]);
            const double sine = 0.1 * std::sin(2.0 * M_PI * acc[h] + phase[h]);
            // The normal is drawn for voiced samples too, which keeps the number of draws
            // independent of the F0 track.
            x += (a_noise * normal(rng) + uv * sine) * k_weight[(size_t) h];
        }
        s[n] = std::tanh(x);
    }
    return s;
}

// Direct 16-point sums at a hop of 4, with frame m centred on sample 4 m. This gives E / 4 + 1
// frames; 960 samples give 241.
vecd ref_stft(const vecd & s) {
    const int64_t E = (int64_t) s.size(), M = E / 4 + 1;
    vecd spectrum((size_t) (M * 18));
    for (int64_t m = 0; m < M; ++m) {
        for (int b = 0; b < 9; ++b) {
            double re = 0.0, im = 0.0;
            for (int j = 0; j < 16; ++j) {
                int64_t k = 4 * m - 8 + j;
                // Mirrors at both ends without repeating the edge sample: -8 reads 8, and with E =
                // 960 index 960 reads 958. One reflection is enough only when E is at least 9.
                k = k < 0 ? -k : (k >= E ? 2 * E - k - 2 : k);
                re += hann(j) * s[(size_t) k] * std::cos(2.0 * M_PI * b * j / 16.0);
                im -= hann(j) * s[(size_t) k] * std::sin(2.0 * M_PI * b * j / 16.0);
            }
            spectrum[(size_t) (m * 18 + b)] = re;
            spectrum[(size_t) (m * 18 + 9 + b)] = im;
        }
    }
    return spectrum;
}

// Here a frame holds nine log magnitudes and nine values whose sine is the phase angle, not real
// and imaginary parts. Frames are overlap-added, divided by the summed squared window, clipped and
// faded in.
vecd ref_istft(const vecd & spectrum, int64_t E) {
    const int64_t Q = (int64_t) spectrum.size() / 18;
    vecd out((size_t) (4 * (Q - 1) + 16), 0.0), norm(out.size(), 0.0);
    for (int64_t m = 0; m < Q; ++m) {
        for (int k = 0; k < 16; ++k) {
            double y = 0.0;
            for (int l = 0; l < 9; ++l) {
                const double A = std::min(std::exp(spectrum[(size_t) (m * 18 + l)]), 100.0);
                const double th = std::sin(spectrum[(size_t) (m * 18 + 9 + l)]);
                // Only bins 0 to 8 are stored. Bins 1 to 7 also stand for their mirror images 15
                // to 9 and count twice; bins 0 and 8 have none.
                const double c = (l == 0 || l == 8) ? 1.0 : 2.0;
                y += c * (A * std::cos(th) * std::cos(2.0 * M_PI * l * k / 16.0) -
                          A * std::sin(th) * std::sin(2.0 * M_PI * l * k / 16.0));
            }
            out[(size_t) (4 * m + k)] += y / 16.0 * hann(k);
            norm[(size_t) (4 * m + k)] += hann(k) * hann(k);
        }
    }
    // Output starts 8 samples in, at the centre of the first frame, and ends early: 241 frames
    // give 4 x 240 - 8 = 952 samples. Two frames give -4, which becomes an empty result.
    const int64_t L = std::min(E, 4 * (Q - 1) - 8);
    vecd a((size_t) std::max<int64_t>(0, L));
    for (int64_t i = 0; i < L; ++i) {
        const double v = norm[(size_t) (8 + i)] > 1e-11 ? out[(size_t) (8 + i)] / norm[(size_t) (8 + i)] : 0.0;
        a[(size_t) i] = std::min(0.99, std::max(-0.99, v));
        if (i < 480) {
            a[(size_t) i] = 0.0;
        } else if (i < 960) {
            // A raised cosine from sample 480 on: factor 0 at 480, 0.5 at 720, and close to 1 at
            // 959.
            a[(size_t) i] *= 0.5 * (std::cos(M_PI * (1.0 - (i - 480) / 480.0)) + 1.0);
        }
    }
    return a;
}

vecd ref_audio(const std::vector<float> & f0, uint32_t seed) {
    vecd spectrum = ref_stft(ref_source(f0, seed));
    // Repeats what the stub vocoder graph does to the spectrum, so the two gains have to stay the
    // same.
    for (double & v : spectrum) {
        v *= k_vocoder_gain;
    }
    return ref_istft(spectrum, (int64_t) f0.size() * 480);
}

// The size check comes first because the loop indexes want by got's length. A failed ASSERT leaves
// only this helper; the calling test goes on.
void expect_audio_near(const std::vector<float> & got, const vecd & want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_NEAR(got[i], want[i], 1e-4) << "sample " << i;
    }
}

TEST(ChatterboxVocoding, TwoF0FramesGive952SamplesWithASilentStartAndARisingFade) {
    const std::vector<float> f0 = {220.0f, 180.0f};
    chatterbox_env env(f0);
    seen() = vocoder_seen();
    std::vector<float> audio;
    ASSERT_TRUE(env.vocode(11, audio));
    EXPECT_EQ(seen().builds, 1);
    EXPECT_EQ(seen().n_mel_frames, 2);
    EXPECT_EQ(seen().n_stft_frames, 241);   // E = 960 samples, 960 / 4 + 1 frames
    ASSERT_EQ(audio.size(), 952u);          // min(960, 4 (241 - 1) - 8)
    for (size_t i = 0; i < 480; ++i) {
        ASSERT_EQ(audio[i], 0.0f) << i;
    }
    expect_audio_near(audio, ref_audio(f0, 11));
    float peak = 0.0f;
    for (const float v : audio) {
        ASSERT_LE(std::fabs(v), 0.99f);
        peak = std::max(peak, std::fabs(v));
    }
    // Guards against a comparison of near silence with near silence, which the 1e-4 tolerance
    // would let pass.
    EXPECT_GT(peak, 1e-3f);
}

TEST(ChatterboxVocoding, TheSameSeedGivesTheSameAudioAndAnotherSeedOther) {
    // Voiced and unvoiced values alternate (5 Hz is below the limit), so the comparison covers
    // switches in both directions.
    const std::vector<float> f0 = {150.0f, 0.0f, 300.0f, 5.0f};
    chatterbox_env env(f0);
    std::vector<float> a, b, c;
    ASSERT_TRUE(env.vocode(3, a));
    ASSERT_TRUE(env.vocode(3, b));
    ASSERT_TRUE(env.vocode(4, c));
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    expect_audio_near(a, ref_audio(f0, 3));
    expect_audio_near(c, ref_audio(f0, 4));
}

TEST(ChatterboxVocoding, AWeightOfEightValuesFailsBeforeTheSourceDraws) {
    chatterbox_env env({200.0f, 200.0f}, 8);
    mtmd_log_lines log;
    std::vector<float> audio = {1.0f, 2.0f};
    std::mt19937 after;
    EXPECT_FALSE(env.vocode(21, audio, &after));
    EXPECT_EQ(audio, (std::vector<float>{1.0f, 2.0f}));
    // The mel step's 320 draws have happened but not one phase draw, so the weight's size is
    // checked between the two.
    EXPECT_TRUE(after == after_noise(21));
    EXPECT_TRUE(log.has("encode: unexpected hift source module\n", NABLA_LOG_LEVEL_ERROR));
}

TEST(ChatterboxVocoding, AnUnvoicedTrackIsNoiseOnly) {
    for (const float f : {0.0f, 10.0f}) {
        SCOPED_TRACE(f);
        const std::vector<float> f0 = {f, f};
        std::mt19937 rng(8), ref(8);
        std::vector<float> s;
        mtmd_chatterbox_source(k_weight.data(), k_bias, f0, rng, s);
        // The phases are drawn even though no sine is heard; skipping them here would put every
        // later normal out of step.
        for (int h = 1; h < 9; ++h) {
            mtmd_gen_uniform_f64(ref, -M_PI, M_PI);
        }
        mtmd_gen_normal normal(0.0f, 1.0f);
        ASSERT_EQ(s.size(), 960u);
        for (size_t n = 0; n < s.size(); ++n) {
            double x = k_bias;
            for (int h = 0; h < 9; ++h) {
                x += (0.1 / 3.0) * normal(ref) * k_weight[(size_t) h];
            }
            ASSERT_NEAR(s[n], std::tanh(x), 1e-6) << n;
        }
        EXPECT_TRUE(rng == ref);   // nine normal draws per sample after the eight phases
    }
}

TEST(ChatterboxVocoding, LogMagnitudesAboveLn100AreCappedAtMagnitude100) {
    const size_t Q = 300;
    std::vector<float> at_cap(Q * 18, 0.0f), above(Q * 18, 0.0f);
    for (size_t m = 0; m < Q; ++m) {
        for (int l = 0; l < 9; ++l) {
            const float phase = 0.3f * (float) l - 1.0f;
            at_cap[m * 18 + 9 + l] = above[m * 18 + 9 + l] = phase;
            at_cap[m * 18 + l] = (float) std::log(100.0);
            // exp(9) is about 8103 and exp(50) about 5e21, both far above 100 yet finite in float,
            // so each bin must come out as in at_cap.
            above[m * 18 + l] = l % 2 == 0 ? 9.0f : 50.0f;
        }
    }
    std::vector<float> a, b;
    mtmd_chatterbox_istft(at_cap, 100000, a);
    mtmd_chatterbox_istft(above, 100000, b);
    ASSERT_EQ(a.size(), 4 * (Q - 1) - 8);
    expect_audio_near(b, vecd(a.begin(), a.end()));
    const vecd spectrum(above.begin(), above.end());
    expect_audio_near(b, ref_istft(spectrum, 100000));
    // fewer frames than the overlap needs give no samples
    std::vector<float> none = {5.0f};
    // Starts with a stale value to show that the output is emptied and not just left alone.
    mtmd_chatterbox_istft(std::vector<float>(2 * 18, 0.0f), 100, none);
    EXPECT_TRUE(none.empty());
}

TEST(ChatterboxVocoding, TheExcitationSpectrumMatchesTheDirectSums) {
    std::vector<float> s(1000);
    std::mt19937 rng(2);
    for (float & v : s) {
        v = mtmd_gen_uniform(rng, -1.0f, 1.0f);
    }
    std::vector<float> spectrum;
    mtmd_chatterbox_stft(s, spectrum);
    const vecd want = ref_stft(vecd(s.begin(), s.end()));
    ASSERT_EQ(spectrum.size(), want.size());
    for (size_t i = 0; i < spectrum.size(); ++i) {
        ASSERT_NEAR(spectrum[i], want[i], 1e-5) << i;
    }
}

}   // namespace
