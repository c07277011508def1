// Mel filter banks and the log-mel spectrogram (its spectral core computed on the projector's
// scheduler) against double-precision models: scales, band areas, every padding, pre-emphasis,
// power or magnitude, both floors, both logarithms and every normalisation; chunking of long
// spectrograms; shapes-only runs; the inputs that are refused.
#include "audio/mtmd-audio-mel.h"
#include "base/mtmd-backends.h"

#include "log-mel-reference.h"
#include "mtmd-log-lines.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace tarn_test;
namespace ref = tarn_test::log_mel_ref;

namespace {

// Compares the mel front end with a reference model computed in double precision. A typical test
// fills one ref::settings, from which make_front_end builds the tables and parameters for
// log_mel_spectrogram. The reference then gets the same settings together with the window and
// filter bank from that cache, so a mismatch points at the spectral work and not at the tables,
// which have checks of their own. The spectrogram runs share one scheduler, while log_mel_frame is
// called with a cache alone.
mtmd_backends & backends() {
    // Built on the first call and kept until the process ends, so the scheduler pointer stored in
    // each params struct outlives the test that uses it.
    static mtmd_backends b(nullptr, 2, 256);
    return b;
}

// Noise with a tone for its first part, then silence, so that floors matter in some frames.
std::vector<float> test_clip(int64_t n, uint32_t seed, int64_t n_loud) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    std::vector<float> x((size_t) n, 0.0f);
    // The min lets a caller ask for a loud part as long as the clip or longer. With n = 800 and
    // n_loud = 600 the last 200 samples stay exactly zero.
    for (int64_t i = 0; i < std::min(n, n_loud); i++) {
        x[(size_t) i] = dist(rng) + 0.4f * std::sin(0.3f * (float) i);
    }
    return x;
}

// params.cache points at the cache member beside it, so a copied or moved front_end would still
// point into the old object. Tests hold it through a unique_ptr, which keeps the address fixed.
struct front_end {
    mtmd_audio_cache cache;
    mtmd_log_mel_params params;
};

// Tables of the frame size, a periodic Hann window of window_len, a Slaney bank.
std::unique_ptr<front_end> make_front_end(const ref::settings & s) {
    auto fe = std::make_unique<front_end>();
    // Inverts bins = F / 2 + 1: 33 bins give a frame of 64, 201 give 400.
    const int64_t F = 2 * s.n_fft_bins - 2;
    fill_sin_cos_table(fe->cache, (int) F);
    // The window may be shorter than the frame; one spectrogram case uses 48 in a frame of 64.
    fill_hann_window(fe->cache, s.window_len, true);
    mtmd_mel_filters_init(fe->cache, s.n_mel, F, s.sample_rate, 0.0f, -1.0f, true, 1.0f, false);
    mtmd_log_mel_params & p = fe->params;
    p.n_mel = s.n_mel;
    p.n_fft_bins = s.n_fft_bins;
    p.window_len = s.window_len;
    p.hop_length = s.hop;
    p.sample_rate = s.sample_rate;
    // Reflect padding has no flag of its own: it is what remains when both of these are false.
    p.no_padding = s.pad == ref::padding::none;
    p.zero_padding = s.pad == ref::padding::zero;
    p.preemph = s.preemph ? 0.97f : 0.0f;
    p.natural_log = s.natural_log;
    // Clamp and none both leave this false, so the parameters cannot tell them apart here. The
    // cases therefore pair none with no padding and clamp with reflect padding; a new case has to
    // keep to that or the reference will differ.
    p.per_feature_norm = s.normalise == ref::norm::per_feature;
    p.magnitude = s.magnitude;
    p.log_floor = s.log_floor;
    p.spec_floor = s.spec_floor;
    p.log_add_floor = s.log_add_floor;
    p.std_add_eps = s.std_add_eps;
    p.n_threads = 2;
    p.cache = &fe->cache;
    p.sched = backends().sched;
    return fe;
}

TEST(AudioMel, ScalesMapOneKilohertz) {
    struct scale_case {
        bool htk;
        double mel_of_1000;
    };
    // The HTK formula 2595 log10(1 + f / 700) gives 999.9855 at 1 kHz. The Slaney scale is linear
    // up to there at 200 / 3 Hz per mel, which gives 15.
    for (const scale_case c : {scale_case{true, 999.9855}, scale_case{false, 15.0}}) {
        EXPECT_NEAR(mtmd_hz_to_mel(1000.0, c.htk), c.mel_of_1000, 1e-3) << "htk " << c.htk;
        // 999 and 1000 sit on either side of the point where the Slaney scale turns from linear to
        // logarithmic, so a jump at the join would show in the round trip.
        for (const double f : {0.0, 250.0, 999.0, 1000.0, 4321.0, 8000.0}) {
            EXPECT_NEAR(mtmd_mel_to_hz(mtmd_hz_to_mel(f, c.htk), c.htk), f, 1e-9 * (1.0 + f)) << f;
        }
    }
    EXPECT_NEAR(mtmd_hz_to_mel(500.0, false), 7.5, 1e-12);
    // Above 1 kHz the Slaney scale takes 27 mels for each factor of 6.4 in frequency, so 6400 Hz
    // lies 27 above the 15 of 1 kHz.
    EXPECT_NEAR(mtmd_hz_to_mel(6400.0, false), 15.0 + 27.0, 1e-9);
}

TEST(AudioMel, SlaneyBandsHaveUnitArea) {
    mtmd_audio_cache cache;
    // fine bins, so that the sum over the bins integrates each triangle closely
    const int64_t n_fft = 8192;
    const int64_t n_bins = n_fft / 2 + 1;
    const int32_t sr = 16000;
    mtmd_mel_filters_init(cache, 80, n_fft, sr, 0.0f, -1.0f, true, 1.0f, false);
    ASSERT_EQ(cache.filters.n_mel, 80);
    ASSERT_EQ(cache.filters.n_fft, n_fft);
    ASSERT_EQ(cache.filters.data.size(), (size_t) (80 * n_bins));
    const double bin_hz = (double) sr / (double) n_fft;
    for (int64_t m = 0; m < 80; m++) {
        double area = 0.0;
        for (int64_t k = 0; k < n_bins; k++) {
            // Weights are stored band by band, n_bins to a band. Each is multiplied by the bin
            // width of 16000 / 8192 = 1.953 Hz, so the sum approximates the area under the
            // triangle.
            area += cache.filters.data[(size_t) (m * n_bins + k)] * bin_hz;
        }
        EXPECT_NEAR(area, 1.0, 0.02) << "band " << m;
    }
    // without the normalisation, a triangle's peak is at most the scale
    mtmd_mel_filters_init(cache, 40, 400, sr, 0.0f, 8000.0f, false, 1.0f, true);
    for (int m = 0; m < 40; m++) {
        float peak = 0.0f;
        for (int k = 0; k < 201; k++) {
            peak = std::max(peak, cache.filters.data[(size_t) (m * 201 + k)]);
        }
        EXPECT_LE(peak, 1.0f) << m;
        // Bins are 40 Hz apart here and need not hit the tip of a triangle, so a peak may fall
        // short of 1. The lower bound shows that no band was left empty.
        EXPECT_GT(peak, 0.3f) << m;
    }
}

TEST(AudioMel, SpectrogramMatchesDoubleReference) {
    struct spec_case {
        const char * name;
        ref::padding pad;
        bool preemph;
        bool magnitude;
        bool natural_log;
        float log_floor;
        float spec_floor;
        bool log_add_floor;
        ref::norm normalise;
        bool std_add_eps;
        int32_t window_len;
    };
    const spec_case cases[] = {
        {"reflect power log10 clamp", ref::padding::reflect, false, false, false, 5.9604645e-08f, 0.0f, false,
         ref::norm::clamp, false, 64},
        {"zero preemph natural added per-feature eps", ref::padding::zero, true, false, true, 5.9604645e-08f, 0.0f,
         true, ref::norm::per_feature, true, 64},
        {"zero per-feature sqrt", ref::padding::zero, false, false, true, 1e-3f, 0.0f, false, ref::norm::per_feature,
         false, 64},
        {"none magnitude spectrum floor natural", ref::padding::none, false, true, true, 1e-3f, 1e-2f, false,
         ref::norm::none, false, 64},
        {"none clamped floor log10", ref::padding::none, false, false, false, 1.0f, 0.0f, false, ref::norm::none, false,
         64},
        {"none added floor short window", ref::padding::none, false, false, false, 0.5f, 0.0f, true, ref::norm::none,
         false, 48},
        {"reflect preemph magnitude", ref::padding::reflect, true, true, false, 5.9604645e-08f, 0.0f, false,
         ref::norm::clamp, false, 64},
    };
    // The 200 silent samples at the end give some frames whose energy falls to the floor, where
    // clamping a floor and adding one give different results.
    const std::vector<float> x = test_clip(800, 11u, 600);
    for (const spec_case & c : cases) {
        SCOPED_TRACE(c.name);
        ref::settings s;
        // Frames of 64 samples every 16. Without padding, 800 samples make 1 + (800 - 64) / 16 =
        // 47 of them.
        s.n_fft_bins = 33;
        s.n_mel = 10;
        s.hop = 16;
        s.window_len = c.window_len;
        s.sample_rate = 1000;
        s.pad = c.pad;
        s.preemph = c.preemph;
        s.magnitude = c.magnitude;
        s.natural_log = c.natural_log;
        s.log_floor = c.log_floor;
        s.spec_floor = c.spec_floor;
        s.log_add_floor = c.log_add_floor;
        s.std_add_eps = c.std_add_eps;
        s.normalise = c.normalise;
        auto fe = make_front_end(s);
        mtmd_audio_mel out;
        ASSERT_TRUE(log_mel_spectrogram(x.data(), (int64_t) x.size(), fe->params, false, out));
        // Takes the window and bank from the cache under test, so both sides weight the samples
        // and bins alike.
        const ref::result r = ref::compute(x, s, fe->cache.hann_window, fe->cache.filters.data);
        ASSERT_EQ(out.n_len, r.n_len);
        ASSERT_EQ(out.n_mel, s.n_mel);
        EXPECT_EQ(out.n_samples, (int64_t) x.size());
        ASSERT_EQ(out.data.size(), r.data.size());
        // One largest error is kept for the whole case, so a broken case reports a single failure
        // and not one for each value.
        double worst = 0.0;
        for (size_t i = 0; i < r.data.size(); i++) {
            worst = std::max(worst, std::fabs((double) out.data[i] - r.data[i]));
        }
        EXPECT_LT(worst, 2e-3);
    }
}

TEST(AudioMel, ReflectPaddingOfOneSecondGives3101Frames) {
    ref::settings s;
    s.n_fft_bins = 201;
    s.n_mel = 80;
    s.hop = 160;
    s.window_len = 400;
    s.sample_rate = 16000;
    auto fe = make_front_end(s);
    const std::vector<float> x = test_clip(16000, 3u, 16000);
    for (const bool dims_only : {true, false}) {
        mtmd_audio_mel out;
        ASSERT_TRUE(log_mel_spectrogram(x.data(), 16000, fe->params, dims_only, out));
        // One second at a hop of 160 has 101 centred frames; the other 3000 are 30 s more at 100
        // frames a second. The shapes-only run must report the same size as the full one.
        EXPECT_EQ(out.n_len, 3101);
        EXPECT_EQ(out.n_mel, 80);
        ASSERT_EQ(out.data.size(), (size_t) 3101 * 80);
        if (dims_only) {
            // zeros through the clamp normalisation
            for (const float v : out.data) {
                // The clamp normalisation maps a log value v to (v + 4) / 4, so 0 becomes 1.
                ASSERT_EQ(v, 1.0f);
            }
        } else {
            // the silent tail sits at the floor: 8 below the maximum, (M - 4) / 4 after the clamp
            float mx = out.data[0];
            for (const float v : out.data) {
                mx = std::max(mx, v);
            }
            // Index 3100 is the last frame of band 0. The normalisation divides by 4, so a gap of
            // 8 in the log becomes 2.
            EXPECT_NEAR(out.data[(size_t) 3100], mx - 2.0f, 1e-5);
        }
    }
}

TEST(AudioMel, LongSpectrogramRunsInChunks) {
    // 8193 frames: a chunk of 8192 and one of a single frame, which lands at column 8192
    ref::settings s;
    s.n_fft_bins = 9;
    s.n_mel = 3;
    s.hop = 4;
    s.window_len = 16;
    s.sample_rate = 100;
    s.pad = ref::padding::none;
    s.normalise = ref::norm::none;
    auto fe = make_front_end(s);
    // 32784 samples give 1 + (32784 - 16) / 4 = 8193 frames, one more than a chunk holds.
    const int64_t n = 8192 * 4 + 16;
    const std::vector<float> x = test_clip(n, 5u, n);
    mtmd_audio_mel out;
    ASSERT_TRUE(log_mel_spectrogram(x.data(), n, fe->params, false, out));
    ASSERT_EQ(out.n_len, 8193);
    const ref::result r = ref::compute(x, s, fe->cache.hann_window, fe->cache.filters.data);
    ASSERT_EQ(r.n_len, 8193);
    for (int64_t m = 0; m < 3; m++) {
        // The first frame, the last of the first chunk and the only one of the second: a wrong
        // offset at the seam would show in the last two.
        for (const int64_t t : {int64_t(0), int64_t(8191), int64_t(8192)}) {
            EXPECT_NEAR(out.data[(size_t) (m * 8193 + t)], r.data[(size_t) (m * 8193 + t)], 2e-3)
                << "band " << m << " frame " << t;
        }
    }
}

TEST(AudioMel, RefusedInputs) {
    ref::settings s;
    s.n_fft_bins = 201;
    s.n_mel = 8;
    s.hop = 160;
    s.window_len = 400;
    s.sample_rate = 16000;
    // One front end serves all the cases, since the padding and normalisation flags changed in the
    // loop play no part in building the tables.
    auto fe = make_front_end(s);
    // Longer than any case needs; each case passes its own n_samples and so uses only the start of
    // the clip.
    const std::vector<float> x = test_clip(2000, 9u, 2000);
    struct refused_case {
        const char * name;
        ref::padding pad;
        bool per_feature;
        int64_t n_samples;
        bool ok;
        const char * line;   // the error logged, or null for none
    };
    // Half a frame is e = 200, and mirroring that many samples without repeating the edge takes
    // 201. Two hops are 320 samples. The reflect refusal logs nothing, unlike the other two.
    const refused_case cases[] = {
        {"reflect needs e + 1 samples", ref::padding::reflect, false, 200, false, nullptr},
        {"reflect with e + 1 samples", ref::padding::reflect, false, 201, true, nullptr},
        {"no padding shorter than a frame", ref::padding::none, false, 399, false,
         "log_mel_spectrogram: not enough samples after padding\n"},
        {"per-feature needs two hops", ref::padding::zero, true, 319, false,
         "log_mel_spectrogram: too few samples for per-feature normalisation: 319\n"},
        {"per-feature with two hops", ref::padding::zero, true, 320, true, nullptr},
    };
    for (const refused_case & c : cases) {
        SCOPED_TRACE(c.name);
        fe->params.no_padding = c.pad == ref::padding::none;
        fe->params.zero_padding = c.pad == ref::padding::zero;
        fe->params.per_feature_norm = c.per_feature;
        mtmd_log_lines log;
        mtmd_audio_mel out;
        EXPECT_EQ(log_mel_spectrogram(x.data(), c.n_samples, fe->params, false, out), c.ok);
        if (c.line != nullptr) {
            // The whole list is compared, so a second line would fail as well as a wrong one.
            EXPECT_EQ(log.lines, std::vector<std::string>{c.line});
        } else {
            EXPECT_TRUE(log.lines.empty());
        }
        if (c.ok) {
            for (const float v : out.data) {
                // Statistics over so few frames could divide by zero; a NaN or infinity from that
                // would fail here.
                ASSERT_TRUE(std::isfinite(v));
            }
        }
    }
}

TEST(AudioMel, SilentFrameGivesTheFloor) {
    ref::settings s;
    s.n_fft_bins = 33;
    s.n_mel = 4;
    s.hop = 16;
    s.window_len = 64;
    s.sample_rate = 1000;
    s.pad = ref::padding::none;
    auto fe = make_front_end(s);
    fe->params.log_floor = 1e-3f;
    // Room for 1 + 48 / 16 = 4 frames.
    const std::vector<float> silence(64 + 16 * 3, 0.0f);
    mtmd_audio_mel out;
    ASSERT_TRUE(log_mel_spectrogram(silence.data(), (int64_t) silence.size(), fe->params, false, out));
    ASSERT_EQ(out.n_len, 4);
    for (const float v : out.data) {
        // log10(1e-3) = -3, unchanged because no normalisation runs without padding; the clamp
        // would have turned it into (-3 + 4) / 4 = 0.25.
        EXPECT_NEAR(v, -3.0f, 1e-5);
    }
}

TEST(AudioMel, OneFrameOnTheCpu) {
    const int n_fft = 64;
    mtmd_audio_cache cache;
    fill_sin_cos_table(cache, n_fft);
    fill_hann_window(cache, n_fft, true);
    mtmd_mel_filters_init(cache, 6, n_fft, 1000, 0.0f, -1.0f, true, 1.0f, false);
    struct frame_case {
        const char * name;
        std::vector<float> frame;
    };
    const frame_case cases[] = {
        {"noise", test_clip(n_fft, 21u, n_fft)},
        {"silence", std::vector<float>((size_t) n_fft, 0.0f)},
    };
    for (const frame_case & c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> out(6);
        log_mel_frame(cache, c.frame.data(), n_fft, 6, out.data());
        ref::settings s;
        s.n_fft_bins = n_fft / 2 + 1;
        s.n_mel = 6;
        // With the hop and window equal to the frame, the reference cuts exactly one frame from
        // the 64 samples, which makes it comparable with log_mel_frame.
        s.hop = n_fft;
        s.window_len = n_fft;
        s.pad = ref::padding::none;
        s.normalise = ref::norm::none;
        // This floor, with no normalisation, has to match what log_mel_frame applies by itself;
        // the silent case depends on it in every band.
        s.log_floor = 1e-10f;
        const ref::result r = ref::compute(c.frame, s, cache.hann_window, cache.filters.data);
        ASSERT_EQ(r.n_len, 1);
        for (int m = 0; m < 6; m++) {
            EXPECT_NEAR(out[(size_t) m], r.data[(size_t) m], 1e-4) << m;
        }
    }
}

TEST(AudioMelDeath, WrongTablesAreFatal) {
    // the backend's workers may be running
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    mtmd_audio_cache cache;
    EXPECT_DEATH(mtmd_mel_filters_init(cache, 0, 400, 16000, 0.0f, -1.0f, true, 1.0f, false), "n_mel > 0 && n_fft > 1");
    fill_sin_cos_table(cache, 64);
    // Only the window has the wrong length at this point, so the first death can come from no
    // other table.
    fill_hann_window(cache, 32, true);
    mtmd_mel_filters_init(cache, 4, 64, 1000, 0.0f, -1.0f, true, 1.0f, false);
    std::vector<float> frame(64, 0.0f);
    std::vector<float> out(4);
    EXPECT_DEATH(log_mel_frame(cache, frame.data(), 64, 4, out.data()), "cache.hann_window.size\\(\\) == n_fft");
    // With the window put right, the call reaches the band count: 5 asked of a bank of 4.
    fill_hann_window(cache, 64, true);
    EXPECT_DEATH(log_mel_frame(cache, frame.data(), 64, 5, out.data()), "cache.filters.n_mel == n_mel");
    // a table that is not of the frame size stops before any graph is built
    mtmd_log_mel_params p;
    p.n_mel = 4;
    // 17 bins mean a frame of 32, while the cache still holds sine tables and a bank for 64.
    p.n_fft_bins = 17;
    p.hop_length = 8;
    p.window_len = 32;
    p.cache = &cache;
    p.sched = backends().sched;
    std::vector<float> sig(64, 0.0f);
    // The bank holds 4 * 33 = 132 weights where 4 * 17 = 68 fit, and the cosine table 64 values
    // where the frame has 32. Either check may stop the call first, so the pattern accepts both.
    EXPECT_DEATH(mtmd_audio_log_mel(p, sig.data(), sig.data(), 2, out.data()), "filters.size\\(\\)|cos_vals.size");
}

}   // namespace
