// The speaker-reference preprocessors: zonos3_spk's filter bank of the first minute, and
// chatterbox_ref's five records (their counts per reference length and tokenizer variant, the
// loudness normalisation, the 3/2 windowed-sinc upsampler, the voice encoder's partial windows and
// the refusal of silence), each against a double-precision model of its definition.
#include "audio/mtmd-audio-fbank.h"
#include "audio/mtmd-audio-levels.h"
#include "audio/mtmd-audio-preproc-select.h"
#include "audio/mtmd-audio-preproc-speaker.h"
#include "loader/mtmd-projector-types.h"

#include "audio-preproc-harness.h"
#include "fixed-mel-reference.h"
#include "mtmd-log-lines.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using tarn_test::audio_clip;
using tarn_test::fbank_reference;
using tarn_test::reflect_mel_energies;
using tarn_test::reflect_mel_reference;

namespace {

mtmd_hparams speaker_hparams(int32_t n_mel) {
    mtmd_hparams hp;
    hp.n_mel_bins = n_mel;
    hp.audio_sample_rate = 16000;
    hp.audio_n_fft = 512;
    hp.audio_window_len = 400;
    hp.audio_hop_len = 160;
    return hp;
}

void expect_near_all(const std::vector<float> & got, const std::vector<double> & want, double tol, const char * what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < want.size(); i++) {
        ASSERT_NEAR(got[i], want[i], tol * std::max(1.0, std::fabs(want[i]))) << what << " at " << i;
    }
}

// The 3/2 upsampler from its definition, with the positions as exact thirds: output k sits at
// (2k)/3, the taps are the input samples from floor(2k/3) - 15 to floor(2k/3) + 16.
std::vector<double> upsample_reference(const std::vector<float> & y) {
    const int64_t m = (int64_t) y.size();
    std::vector<double> out((size_t) (3 * m / 2));
    for (int64_t k = 0; k < (int64_t) out.size(); k++) {
        const int64_t c = 2 * k / 3;
        double acc = 0.0;
        for (int64_t i = 0; i < m; i++) {
            if (i < c - 15 || i > c + 16) {
                continue;
            }
            const int64_t thirds = 2 * k - 3 * i;
            const double f = (double) thirds / 3.0;
            const double h = thirds == 0 ? 1.0 : std::sin(0.99 * M_PI * f) / (M_PI * f);
            acc += (double) y[(size_t) i] * h * 0.5 * (1.0 + std::cos(M_PI * f / 17.0));
        }
        out[(size_t) k] = acc;
    }
    return out;
}

TEST(AudioPreprocSpeaker, UpsamplerIsAWindowedSincOnThirds) {
    for (const int64_t m : {0, 1, 2, 3, 40, 641}) {
        SCOPED_TRACE(m);
        const std::vector<float> y = audio_clip(m, 50u);
        const std::vector<float> up = mtmd_audio_upsample_3_2(y.data(), m);
        ASSERT_EQ((int64_t) up.size(), 3 * m / 2);
        expect_near_all(up, upsample_reference(y), 1e-6, "upsampled");
    }
    // an impulse at input 2j comes out as exactly 1 at output 3j, and at the other outputs as the
    // tapered sinc at their offsets
    std::vector<float> y(64, 0.0f);
    y[20] = 1.0f;
    const std::vector<float> up = mtmd_audio_upsample_3_2(y.data(), 64);
    EXPECT_EQ(up[30], 1.0f);
    for (const int64_t k : {29, 31, 33, 45}) {
        const double f = 2.0 * (double) k / 3.0 - 20.0;
        const double w = std::sin(0.99 * M_PI * f) / (M_PI * f) * 0.5 * (1.0 + std::cos(M_PI * f / 17.0));
        EXPECT_NEAR(up[(size_t) k], w, 1e-7) << k;
    }
    // 3j on 2j for a whole signal: the input sample itself plus its integer-offset neighbours
    const std::vector<float> x = audio_clip(200, 51u);
    const std::vector<float> ux = mtmd_audio_upsample_3_2(x.data(), 200);
    for (const int64_t j : {0, 17, 50, 99}) {
        double want = x[(size_t) (2 * j)];
        for (int64_t d = -15; d <= 16; d++) {
            const int64_t i = 2 * j + d;
            if (d == 0 || i < 0 || i >= 200) {
                continue;
            }
            const double f = -(double) d;
            want += x[(size_t) i] * std::sin(0.99 * M_PI * f) / (M_PI * f) * 0.5 * (1.0 + std::cos(M_PI * f / 17.0));
        }
        EXPECT_NEAR(ux[(size_t) (3 * j)], want, 1e-6) << j;
    }
}

TEST(AudioPreprocSpeaker, VoicePartialWindows) {
    struct partial_case {
        int64_t T;
        int64_t F;
    };
    const partial_case cases[] = {
        {300, 314},   // 217 = 2 * 77 + 63: the third window is 91 % covered, 14 frames added
        {250, 237},   // 167 = 2 * 77 + 13: 60 %, 13 frames dropped
        {50, 160},  {1, 160}, {160, 160}, {237, 237}, {200, 160},   // 40 over one window: 76.9 %
        {205, 237},                                                 // 45 over: exactly 80 % keeps the window
    };
    for (const partial_case & c : cases) {
        EXPECT_EQ(mtmd_voice_partial_frames(c.T), c.F) << c.T;
    }
}

TEST(AudioPreprocSpeaker, Zonos3FilterBankOfTheFirstMinute) {
    const mtmd_hparams hp = speaker_hparams(24);
    mtmd_audio_preprocessor_zonos3_spk pre(hp);
    pre.initialize();
    EXPECT_EQ(pre.params.cache, nullptr);
    struct zonos_case {
        int64_t n;
        bool ok;
        int64_t frames;
    };
    const zonos_case cases[] = {
        {16000, true, 98},
        {399, false, 0},
        {400, true, 1},
        {560, true, 2},
        // 90 s are cut to 60 s without a message
        {1440000, true, 5998},
    };
    for (const zonos_case & c : cases) {
        SCOPED_TRACE(c.n);
        const std::vector<float> x = audio_clip(c.n, 52u);
        std::vector<mtmd_audio_mel> out(1);
        tarn_test::mtmd_log_lines log;
        ASSERT_EQ(pre.process(x.data(), c.n, out, false), c.ok);
        EXPECT_TRUE(log.lines.empty());
        if (!c.ok) {
            continue;
        }
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].n_len, c.frames);
        EXPECT_EQ(out[0].n_mel, 24);
        if (c.n == 16000) {
            // 16-bit sample scale and a Hamming window
            expect_near_all(out[0].data, fbank_reference(x, 24, 32768.0, false), 2e-3, "filter bank");
        }
    }
}

// The reference as chatterbox_ref levels it: to -27 LUFS when its loudness is finite.
std::vector<float> levelled(const std::vector<float> & x, bool normalise) {
    std::vector<float> X = x;
    const float L = loudness_lufs(x.data(), (int64_t) x.size(), 16000);
    if (normalise && std::isfinite(L)) {
        const double g = std::pow(10.0, (-27.0 - L) / 20.0);
        for (float & v : X) {
            v *= (float) g;
        }
    }
    return X;
}

TEST(AudioPreprocSpeaker, ChatterboxRecordCounts) {
    const mtmd_hparams hp = speaker_hparams(80);
    struct count_case {
        int64_t n;
        bool perceiver;
        std::vector<int64_t> cols;   // records 1 to 4; record 5 from the trimmed span
    };
    const count_case cases[] = {
        // 3 s: both tokenizer spectrograms cover the whole reference, 48000 -> 72000 samples at 24 kHz
        {48000, false, {298, 300, 300, 150}},
        {48000, true, {298, 300, 300, 150}},
        // 20 s: 10 s and 15 s (6 s with the perceiver) for the tokenizer, 10 s for the decoder
        {320000, false, {1998, 1000, 1500, 500}},
        {320000, true, {1998, 1000, 600, 500}},
        // 1000 samples: 1280 after padding to 640, 1920 at 24 kHz
        {1000, false, {4, 8, 8, 4}},
    };
    for (const count_case & c : cases) {
        SCOPED_TRACE(testing::Message() << "n " << c.n << " perceiver " << c.perceiver);
        mtmd_audio_preprocessor_chatterbox_ref pre(hp, c.perceiver);
        pre.initialize();
        EXPECT_EQ(pre.params.cache, nullptr);
        const std::vector<float> x = audio_clip(c.n, 53u);
        std::vector<mtmd_audio_mel> out(2);
        ASSERT_TRUE(pre.process(x.data(), c.n, out, false));
        ASSERT_EQ(out.size(), 5u);
        const int64_t rows[] = {80, 128, 128, 80, 40};
        for (size_t i = 0; i < 4; i++) {
            EXPECT_EQ(out[i].n_len, c.cols[i]) << "record " << i + 1;
        }
        const std::vector<float> X = levelled(x, !c.perceiver);
        int64_t start = 0;
        int64_t end = 0;
        trim_silence(X.data(), c.n, 20.0f, start, end);
        EXPECT_EQ(out[4].n_len, mtmd_voice_partial_frames((end - start) / 160 + 1));
        if (c.n == 48000) {
            EXPECT_EQ(out[4].n_len, 314);
        }
        for (size_t i = 0; i < 5; i++) {
            EXPECT_EQ(out[i].n_mel, rows[i]) << "record " << i + 1;
            EXPECT_EQ(out[i].n_samples, out[i].n_len) << "record " << i + 1;
            EXPECT_EQ(out[i].audio_n_ctx, 0);
            EXPECT_EQ(out[i].data.size(), (size_t) (out[i].n_len * out[i].n_mel)) << "record " << i + 1;
        }
    }
}

TEST(AudioPreprocSpeaker, ChatterboxValuesAgainstDoubleModels) {
    const mtmd_hparams hp = speaker_hparams(80);
    struct value_case {
        int64_t n;
        int64_t lead_silence;   // zeros before the clip, cut by the trimming
        bool perceiver;
    };
    // 0.5 s is levelled; 1000 samples are shorter than one loudness block and are not
    const value_case cases[] = {{8000, 0, false}, {8000, 0, true}, {1000, 0, false}, {8000, 8000, false}};
    for (const value_case & c : cases) {
        SCOPED_TRACE(testing::Message() << "n " << c.n << " lead " << c.lead_silence << " perceiver " << c.perceiver);
        mtmd_audio_preprocessor_chatterbox_ref pre(hp, c.perceiver);
        pre.initialize();
        std::vector<float> x((size_t) c.lead_silence, 0.0f);
        const std::vector<float> tail = audio_clip(c.n, 54u);
        x.insert(x.end(), tail.begin(), tail.end());
        const int64_t n = (int64_t) x.size();
        std::vector<mtmd_audio_mel> out;
        ASSERT_TRUE(pre.process(x.data(), n, out, false));
        ASSERT_EQ(out.size(), 5u);
        const std::vector<float> X = levelled(x, !c.perceiver);
        if (!c.perceiver && n >= 6400) {
            EXPECT_NEAR(loudness_lufs(X.data(), n, 16000), -27.0, 0.01);
        }
        // 1: Kaldi bank with a Povey window on the levelled samples
        expect_near_all(out[0].data, fbank_reference(X, 80, 1.0), 2e-3, "record 1");
        // 2 and 3: the whole (short) reference padded to a multiple of 640
        std::vector<float> P = X;
        P.resize((size_t) ((n + 639) / 640 * 640), 0.0f);
        const std::vector<double> tok =
            reflect_mel_reference(P, pre.tokenizer_cache, (int64_t) P.size() / 160, 160, 200, false);
        expect_near_all(out[1].data, tok, 1e-4, "record 2");
        expect_near_all(out[2].data, tok, 1e-4, "record 3");
        // 4: upsampled to 24 kHz, 1920-sample frames every 480
        const std::vector<double> up = upsample_reference(P);
        const std::vector<float> upf(up.begin(), up.end());
        const int64_t T4 = ((int64_t) upf.size() - 480) / 480 + 1;
        expect_near_all(out[3].data, reflect_mel_reference(upf, pre.decoder_cache, T4, 480, 720, true), 1e-3,
                        "record 4");
        // 5: power mel energies of the trimmed span, frame-major, no logarithm
        int64_t start = 0;
        int64_t end = 0;
        trim_silence(X.data(), n, 20.0f, start, end);
        if (c.lead_silence > 0) {
            EXPECT_GT(start, 0);
        }
        const std::vector<float> Z(X.begin() + start, X.begin() + end);
        const int64_t T5 = (int64_t) Z.size() / 160 + 1;
        const std::vector<double> e = reflect_mel_energies(Z, pre.voice_cache, T5, 160, 200, false);
        const int64_t F = mtmd_voice_partial_frames(T5);
        std::vector<double> want((size_t) (F * 40), 0.0);
        for (int64_t t = 0; t < std::min(F, T5); t++) {
            for (int64_t m = 0; m < 40; m++) {
                want[(size_t) (t * 40 + m)] = e[(size_t) (m * T5 + t)];
            }
        }
        expect_near_all(out[4].data, want, 1e-4, "record 5");
    }
}

TEST(AudioPreprocSpeaker, ChatterboxCachesAndRefusals) {
    const mtmd_hparams hp = speaker_hparams(80);
    mtmd_audio_preprocessor_chatterbox_ref pre(hp, false);
    pre.initialize();
    // the three log-mel front ends: periodic Hann windows and Slaney banks of area 1 per band
    struct cache_case {
        const mtmd_audio_cache * cache;
        int n_fft;
        int64_t bands;
        int32_t rate;
        float fmax;
    };
    const cache_case caches[] = {
        {&pre.tokenizer_cache, 400, 128, 16000, 8000.0f},
        {&pre.decoder_cache, 1920, 80, 24000, 8000.0f},
        {&pre.voice_cache, 400, 40, 16000, 8000.0f},
    };
    for (const cache_case & c : caches) {
        SCOPED_TRACE(c.n_fft);
        ASSERT_EQ(c.cache->hann_window.size(), (size_t) c.n_fft);
        for (int i = 0; i < c.n_fft; i += 37) {
            EXPECT_NEAR(c.cache->hann_window[(size_t) i], 0.5 - 0.5 * std::cos(2.0 * M_PI * i / c.n_fft), 1e-6);
        }
        mtmd_audio_cache want;
        mtmd_mel_filters_init(want, c.bands, c.n_fft, c.rate, 0.0f, c.fmax, true, 1.0f, false);
        EXPECT_EQ(c.cache->filters.n_mel, c.bands);
        EXPECT_EQ(c.cache->filters.data, want.filters.data);
    }
    EXPECT_EQ(pre.fbank_cache.filters.n_mel, 80);
    // too short for the filter bank: nothing is made
    const std::vector<float> x = audio_clip(399, 55u);
    std::vector<mtmd_audio_mel> out(1);
    EXPECT_FALSE(pre.process(x.data(), 399, out, false));
    EXPECT_TRUE(out.empty());
    // digital silence: records 1 to 4 are made, nothing survives the trimming
    const std::vector<float> z(48000, 0.0f);
    EXPECT_FALSE(pre.process(z.data(), 48000, out, false));
    EXPECT_EQ(out.size(), 4u);
    // `has_perceiver` takes 6 s for the third record
    mtmd_audio_preprocessor_chatterbox_ref perceiver(hp, true);
    perceiver.initialize();
    const std::vector<float> y = audio_clip(160000, 56u);
    ASSERT_TRUE(perceiver.process(y.data(), 160000, out, false));
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[2].n_len, 600);
    EXPECT_EQ(out[1].n_len, 1000);
}

TEST(AudioPreprocSpeaker, SelectionByProjectorType) {
    const mtmd_hparams hp = speaker_hparams(80);
    mtmd_audio_preproc_choice z = mtmd_select_audio_preprocessor(PROJECTOR_TYPE_ZONOS3_SPKENC, hp);
    EXPECT_NE(dynamic_cast<mtmd_audio_preprocessor_zonos3_spk *>(z.preproc.get()), nullptr);
    EXPECT_EQ(z.begin_marker, nullptr);
    EXPECT_EQ(z.end_marker, nullptr);
    for (const bool perceiver : {false, true}) {
        mtmd_audio_preproc_choice c = mtmd_select_audio_preprocessor(PROJECTOR_TYPE_CHATTERBOX_SPKENC, hp, perceiver);
        const auto * p = dynamic_cast<mtmd_audio_preprocessor_chatterbox_ref *>(c.preproc.get());
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->has_perceiver, perceiver);
        EXPECT_EQ(c.begin_marker, nullptr);
        EXPECT_EQ(c.end_marker, nullptr);
    }
}

}   // namespace
