// The natural-log mel preprocessors of conformer encoders: frame counts, the per-band statistics
// and their refusal of clips under two hops, d1omni's bounded clip, parakeet's model-file window
// and bank, nemotron_transcribe's cut, each against a double-precision model.
#include "audio/mtmd-audio-preproc-conformer.h"
#include "audio/mtmd-audio-preproc-select.h"
#include "loader/mtmd-projector-types.h"

#include "audio-preproc-harness.h"
#include "log-mel-reference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace ref = tarn_test::log_mel_ref;
using tarn_test::audio_clip;
using tarn_test::hann;
using tarn_test::init_audio_preproc;
using tarn_test::run_both;

namespace {

// The rates give 25 ms windows every 10 ms at 16 kHz, and the 512-point transform leaves 512 / 2 +
// 1 = 257 bins, which is the width that the model-file bank below has to match.
mtmd_hparams conformer_hparams(int32_t n_mel) {
    mtmd_hparams hp;
    hp.n_mel_bins = n_mel;
    hp.audio_sample_rate = 16000;
    hp.audio_n_fft = 512;
    hp.audio_window_len = 400;
    hp.audio_hop_len = 160;
    return hp;
}

// parakeet's hyper-parameters with a window and bank of the model file's shape
mtmd_hparams parakeet_hparams(int32_t n_mel) {
    mtmd_hparams hp = conformer_hparams(n_mel);
    hp.window = hann(400, false);
    // The fixed seed gives each call the same bank, so a preprocessor and the reference built from
    // separate calls would still agree. The weights are dense rather than triangular, so a swapped
    // band or bin index changes the result.
    std::mt19937 rng(21u);
    std::uniform_real_distribution<float> dist(0.0f, 0.02f);
    // One row of 257 weights per band, so 8 bands take 2056 floats. ParakeetChecksTheModelTables
    // removes one of them to provoke the size check.
    hp.mel_filters.resize((size_t) n_mel * 257);
    for (float & w : hp.mel_filters) {
        w = dist(rng);
    }
    return hp;
}

// Padding and normalisation are left for the caller to set, because the conformer and parakeet
// references differ in exactly those two. The window and the bank are passed to ref::compute
// separately.
ref::settings natural(const mtmd_hparams & hp, int64_t n_mel) {
    ref::settings s;
    s.n_fft_bins = hp.audio_n_fft / 2 + 1;
    s.n_mel = n_mel;
    s.hop = hp.audio_hop_len;
    s.window_len = hp.audio_window_len;
    s.sample_rate = hp.audio_sample_rate;
    s.natural_log = true;
    s.log_add_floor = true;
    return s;
}

TEST(AudioPreprocConformer, PerBandNormalisedFrames) {
    const mtmd_hparams hp = conformer_hparams(8);
    mtmd_audio_preprocessor_conformer pre(hp);
    init_audio_preproc(pre);
    struct frames_case {
        int64_t n;
        bool ok;
        int64_t frames;
    };
    // fewer than two hops leave no deviation to divide by
    const frames_case cases[] = {{1, false, 0}, {319, false, 0}, {320, true, 3}, {16000, true, 101}};
    for (const frames_case & c : cases) {
        SCOPED_TRACE(c.n);
        const std::vector<float> x = audio_clip(c.n, 12u);
        std::vector<mtmd_audio_mel> out;
        ASSERT_EQ(run_both(pre, x, out), c.ok);
        if (!c.ok) {
            continue;
        }
        ASSERT_EQ(out.size(), 1u);
        const mtmd_audio_mel & r = out[0];
        ASSERT_EQ(r.n_len, c.frames);
        // Here n_samples carries the clip's length in samples, while parakeet and
        // nemotron_transcribe put the frame count in the same field.
        EXPECT_EQ(r.n_samples, c.n);
        const int64_t L = c.n / 160;
        ref::settings s = natural(hp, 8);
        s.pad = ref::padding::zero;
        s.preemph = true;
        s.std_add_eps = true;
        s.normalise = ref::norm::per_feature;
        // The bank is read from the preprocessor's cache, so init_audio_preproc has to run first.
        // The comparison covers pre-emphasis, padding, spectrum and normalisation, with the bank
        // itself held common to both sides.
        const ref::result rr = ref::compute(x, s, hann(400, false), pre.cache.filters.data);
        for (int64_t m = 0; m < 8; m++) {
            const float * row = r.data.data() + m * r.n_len;
            double mean = 0.0;
            double sq = 0.0;
            for (int64_t t = 0; t < r.n_len; t++) {
                ASSERT_TRUE(std::isfinite(row[t]));
                ASSERT_NEAR(row[t], rr.data[(size_t) (m * rr.n_len + t)], 2e-3) << m << " " << t;
            }
            // The mean and deviation are taken again from the output, over the first L frames
            // only; including the zeroed tail would shrink the deviation. With L = 2 a row is
            // about -0.707 and 0.707, whose squares sum to 1 and are divided by 1.
            for (int64_t t = 0; t < L; t++) {
                mean += row[t];
            }
            mean /= (double) L;
            for (int64_t t = 0; t < L; t++) {
                sq += (row[t] - mean) * (row[t] - mean);
            }
            EXPECT_NEAR(mean, 0.0, 1e-4);
            EXPECT_NEAR(std::sqrt(sq / (double) (L - 1)), 1.0, 1e-3);
            // the frames from L on are zeroed
            for (int64_t t = L; t < r.n_len; t++) {
                EXPECT_EQ(row[t], 0.0f);
            }
        }
    }
}

TEST(AudioPreprocConformer, D1omniBoundsTheClip) {
    const mtmd_hparams hp = conformer_hparams(8);
    mtmd_audio_preprocessor_d1omni pre(hp);
    init_audio_preproc(pre);
    struct bound_case {
        int64_t n;
        int64_t frames;
    };
    // extended to half a second, cut to 30 seconds, the zeroed last frame removed
    const bound_case cases[] = {{1, 50}, {1600, 50}, {16000, 100}, {480000, 3000}, {640000, 3000}};
    for (const bound_case & c : cases) {
        SCOPED_TRACE(c.n);
        const std::vector<float> x = audio_clip(c.n, 13u);
        std::vector<mtmd_audio_mel> out;
        ASSERT_TRUE(pre.process(x.data(), c.n, out, true));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].n_len, c.frames);
        // The buffer has to shrink with n_len, since readers index it as band * n_len + frame and
        // a leftover column would shift the later bands.
        EXPECT_EQ(out[0].data.size(), (size_t) (8 * c.frames));
    }
    // values: the first columns of conformer's record of the zero-extended clip
    const std::vector<float> x = audio_clip(1600, 14u);
    std::vector<mtmd_audio_mel> out;
    ASSERT_TRUE(run_both(pre, x, out));
    std::vector<float> ext = x;
    ext.resize(8000, 0.0f);
    mtmd_audio_preprocessor_conformer base(hp);
    init_audio_preproc(base);
    std::vector<mtmd_audio_mel> full;
    ASSERT_TRUE(base.process(ext.data(), 8000, full, false));
    ASSERT_EQ(full[0].n_len, 51);
    for (int64_t m = 0; m < 8; m++) {
        for (int64_t t = 0; t < 50; t++) {
            // Exact equality is expected because both sides should run the same arithmetic on the
            // same 8000 samples. The strides differ: band 1 starts at index 50 in the shortened
            // record and at 51 in the full one.
            ASSERT_EQ(out[0].data[(size_t) (m * 50 + t)], full[0].data[(size_t) (m * 51 + t)]);
        }
    }
    std::vector<mtmd_audio_mel> none;
    // An empty clip is refused even though a single sample would be extended to half a second.
    EXPECT_FALSE(pre.process(nullptr, 0, none, true));
}

// parakeet's front end in double: pre-emphasis, half a frame of zeros on each side, the natural
// log of mel + 2^-24.
ref::result parakeet_reference(const std::vector<float> & x, const mtmd_hparams & hp) {
    std::vector<float> S(x.size() + 512, 0.0f);
    for (size_t i = 0; i < x.size(); i++) {
        // Pre-emphasis runs on the clip before the zeros are placed around it, so the first sample
        // has no predecessor and is copied unchanged.
        S[256 + i] = i == 0 ? x[0] : (float) ((double) x[i] - 0.97 * (double) x[i - 1]);
    }
    ref::settings s = natural(hp, hp.n_mel_bins);
    // The zeros are already in S, so padding again would shift the frames. Normalisation stays off
    // because parakeet's test applies its own statistics and nemotron's compares the raw values.
    s.pad = ref::padding::none;
    s.normalise = ref::norm::none;
    return ref::compute(S, s, hp.window, hp.mel_filters);
}

TEST(AudioPreprocConformer, ParakeetNormalisesEveryFrameWithTheClipsStatistics) {
    const mtmd_hparams hp = parakeet_hparams(8);
    mtmd_audio_preprocessor_parakeet pre(hp);
    init_audio_preproc(pre);
    struct frames_case {
        int64_t n;
        bool ok;
        int64_t frames;
    };
    const frames_case cases[] = {{1, false, 0}, {319, false, 0}, {320, true, 3}, {16000, true, 101}};
    for (const frames_case & c : cases) {
        SCOPED_TRACE(c.n);
        const std::vector<float> x = audio_clip(c.n, 15u);
        std::vector<mtmd_audio_mel> out;
        ASSERT_EQ(run_both(pre, x, out), c.ok);
        if (!c.ok) {
            continue;
        }
        ASSERT_EQ(out[0].n_len, c.frames);
        EXPECT_EQ(out[0].n_samples, c.frames);
        ref::result r = parakeet_reference(x, hp);
        ASSERT_EQ(r.n_len, c.frames);
        // The statistics leave out the last frame: 16000 samples give 101 frames, of which b = 100
        // are counted.
        const int64_t b = c.n / 160;
        for (int64_t m = 0; m < 8; m++) {
            double mu = 0.0;
            for (int64_t t = 0; t < b; t++) {
                mu += r.data[(size_t) (m * r.n_len + t)];
            }
            mu /= (double) b;
            double var = 0.0;
            for (int64_t t = 0; t < b; t++) {
                var += std::pow(r.data[(size_t) (m * r.n_len + t)] - mu, 2.0);
            }
            const double sd = std::sqrt(var / (double) (b - 1));
            // every frame, also those from b on, is normalised with the statistics of the first b
            for (int64_t t = 0; t < r.n_len; t++) {
                // The small constant is added to the deviation, not to the variance, and keeps a
                // constant band from dividing by zero. Unlike conformer's, the frames from b on
                // keep real values instead of zeros.
                const double expect = (r.data[(size_t) (m * r.n_len + t)] - mu) / (sd + 1e-5);
                ASSERT_NEAR(out[0].data[(size_t) (m * r.n_len + t)], expect, 2e-3) << m << " " << t;
            }
        }
    }
}

TEST(AudioPreprocConformer, NemotronCutsTheRawSpectrogram) {
    const mtmd_hparams hp = parakeet_hparams(8);
    mtmd_audio_preprocessor_nemotron_transcribe pre(hp);
    init_audio_preproc(pre);
    struct cut_case {
        int64_t n;
        bool ok;
        int64_t frames;
    };
    // The limit is 512 samples, not two hops, so 400 is refused. Accepted clips keep n / 160
    // frames: 512 gives 3, although the reference computes 4.
    const cut_case cases[] = {{0, false, 0}, {400, false, 0}, {511, false, 0}, {512, true, 3}, {16000, true, 100}};
    for (const cut_case & c : cases) {
        SCOPED_TRACE(c.n);
        const std::vector<float> x = audio_clip(c.n, 16u);
        std::vector<mtmd_audio_mel> out;
        ASSERT_EQ(run_both(pre, x, out), c.ok);
        if (!c.ok) {
            continue;
        }
        ASSERT_EQ(out[0].n_len, c.frames);
        EXPECT_EQ(out[0].n_samples, c.frames);
        const ref::result r = parakeet_reference(x, hp);
        for (int64_t m = 0; m < 8; m++) {
            for (int64_t t = 0; t < c.frames; t++) {
                // No statistics are applied, so the tolerance can be ten times tighter than
                // parakeet's. Each side is indexed with its own row length because the record
                // lacks the reference's last column.
                ASSERT_NEAR(out[0].data[(size_t) (m * c.frames + t)], r.data[(size_t) (m * r.n_len + t)], 2e-4);
            }
        }
    }
}

TEST(AudioPreprocConformerDeath, ParakeetChecksTheModelTables) {
    // This style starts the test program afresh for each death check instead of continuing from a
    // bare fork, which matters if other threads are running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    mtmd_hparams hp = parakeet_hparams(8);
    hp.mel_filters.pop_back();
    mtmd_audio_preprocessor_parakeet bad_bank(hp);
    EXPECT_DEATH(bad_bank.initialize(), "mel_filters.size\\(\\)");
    // The tables are rebuilt so that the bank has its full size again and only the window, now 401
    // long, can stop initialize.
    hp = parakeet_hparams(8);
    hp.window.push_back(0.0f);
    mtmd_audio_preprocessor_parakeet bad_window(hp);
    EXPECT_DEATH(bad_window.initialize(), "window.size\\(\\)");
}

TEST(AudioPreprocConformer, SelectionByProjectorType) {
    const mtmd_hparams hp = parakeet_hparams(8);
    struct select_case {
        int32_t type;
        bool (*is)(mtmd_audio_preprocessor *);
    };
    const select_case cases[] = {
        {PROJECTOR_TYPE_LFM2A,
         [](mtmd_audio_preprocessor * p) {
             // A dynamic_cast also succeeds for subclasses, so the second cast is what tells a
             // plain conformer from a d1omni. The parakeet entry excludes nemotron_transcribe in
             // the same way.
             return dynamic_cast<mtmd_audio_preprocessor_conformer *>(p) != nullptr &&
                    dynamic_cast<mtmd_audio_preprocessor_d1omni *>(p) == nullptr;
         }},
        {PROJECTOR_TYPE_D1OMNI_A,
         [](mtmd_audio_preprocessor * p) { return dynamic_cast<mtmd_audio_preprocessor_d1omni *>(p) != nullptr; }},
        {PROJECTOR_TYPE_PARAKEET,
         [](mtmd_audio_preprocessor * p) {
             return dynamic_cast<mtmd_audio_preprocessor_parakeet *>(p) != nullptr &&
                    dynamic_cast<mtmd_audio_preprocessor_nemotron_transcribe *>(p) == nullptr;
         }},
        {PROJECTOR_TYPE_NEMOTRON_TRANSCRIBE,
         [](mtmd_audio_preprocessor * p) {
             return dynamic_cast<mtmd_audio_preprocessor_nemotron_transcribe *>(p) != nullptr;
         }},
    };
    for (const select_case & c : cases) {
        SCOPED_TRACE(mtmd_projector_type_name(c.type));
        mtmd_audio_preproc_choice ch = mtmd_select_audio_preprocessor(c.type, hp);
        ASSERT_NE(ch.preproc, nullptr);
        EXPECT_TRUE(c.is(ch.preproc.get()));
        // These four types are expected to bring no marker text around their audio, and that is
        // signalled by null rather than by an empty string.
        EXPECT_EQ(ch.begin_marker, nullptr);
        EXPECT_EQ(ch.end_marker, nullptr);
    }
}

}   // namespace
