// Level tools: integrated loudness of known signals, the biquad and gated mean against direct
// models, silence trimming against a brute-force frame model, and the level gain's floors.
#include "audio/mtmd-audio-levels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

std::vector<float> sine(double freq, double amp, int32_t rate, int64_t n) {
    std::vector<float> x((size_t) n);
    for (int64_t i = 0; i < n; i++) {
        x[(size_t) i] = (float) (amp * std::sin(2.0 * M_PI * freq * (double) i / (double) rate));
    }
    return x;
}

TEST(AudioLevels, LoudnessOfKnownSignals) {
    const float neg_inf = -std::numeric_limits<float>::infinity();
    // a full-scale 1 kHz sine: mean square 1/2 (-3.01 dB), the -0.691 offset and about +0.44 dB of
    // K-weighting at 1 kHz
    EXPECT_NEAR(loudness_lufs(sine(1000.0, 1.0, 48000, 96000).data(), 96000, 48000), -3.263, 0.005);
    // halving the amplitude lowers the loudness by 20 log10(2)
    const float full = loudness_lufs(sine(1000.0, 1.0, 48000, 96000).data(), 96000, 48000);
    const float half = loudness_lufs(sine(1000.0, 0.5, 48000, 96000).data(), 96000, 48000);
    EXPECT_NEAR(full - half, 20.0 * std::log10(2.0), 1e-3);
    struct none_case {
        const char * what;
        std::vector<float> x;
        int32_t rate;
    };
    const none_case none[] = {
        {"under one block", sine(1000.0, 1.0, 48000, 19199), 48000},
        {"silence", std::vector<float>(48000, 0.0f), 48000},
        {"below the absolute gate", sine(1000.0, 1e-5, 48000, 48000), 48000},
        {"empty", {}, 48000},
    };
    for (const none_case & c : none) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(loudness_lufs(c.x.data(), (int64_t) c.x.size(), c.rate), neg_inf);
    }
    // exactly one block is measured
    EXPECT_GT(loudness_lufs(sine(1000.0, 1.0, 48000, 19200).data(), 19200, 48000), -4.0f);
}

TEST(AudioLevels, BiquadMatchesDirectRecurrence) {
    struct coeffs {
        double b0, b1, b2, a1, a2;
    };
    const coeffs cases[] = {{1, 0, 0, 0, 0}, {0, 1, 0, 0, 0}, {0.2, 0.4, 0.2, -0.5, 0.25}, {1, -2, 1, 0.1, -0.3}};
    std::vector<double> x(64);
    for (size_t i = 0; i < x.size(); i++) {
        x[i] = std::sin(0.3 * (double) i) + (i == 5 ? 1.0 : 0.0);
    }
    for (const coeffs & c : cases) {
        std::vector<double> y = x;
        biquad_filter(y, c.b0, c.b1, c.b2, c.a1, c.a2);
        std::vector<double> ref(x.size());
        for (size_t n = 0; n < x.size(); n++) {
            auto X = [&](size_t k) { return n >= k ? x[n - k] : 0.0; };
            auto Y = [&](size_t k) { return n >= k ? ref[n - k] : 0.0; };
            ref[n] = c.b0 * X(0) + c.b1 * X(1) + c.b2 * X(2) - c.a1 * Y(1) - c.a2 * Y(2);
        }
        for (size_t n = 0; n < x.size(); n++) {
            EXPECT_NEAR(y[n], ref[n], 1e-12) << n;
        }
    }
}

TEST(AudioLevels, GatedMeanKeepsBlocksStrictlyAbove) {
    // 10 log10(z) - 0.691 of 1, 0.1 and 0.01: -0.691, -10.691, -20.691
    const std::vector<double> z = {1.0, 0.1, 0.01, 0.0};
    struct gate_case {
        double threshold;
        double mean;
    };
    const gate_case cases[] = {{-400.0, 1.11 / 4.0}, {-100.0, 1.11 / 3.0}, {-70.0, 1.11 / 3.0},
                               {-10.691, 1.0},       {-10.7, 0.55},        {0.0, 0.0}};
    for (const gate_case & c : cases) {
        EXPECT_NEAR(gated_mean(z, c.threshold), c.mean, 1e-12) << c.threshold;
    }
    EXPECT_EQ(gated_mean({}, -70.0), 0.0);
}

// The frames of 2048 samples every 512, centred, levels in double, directly from the definition.
void trim_reference(const std::vector<float> & x, double top_db, int64_t & start, int64_t & end) {
    const int64_t n = (int64_t) x.size();
    std::vector<double> r;
    for (int64_t c = 0; c <= n; c += 512) {
        double acc = 0.0;
        for (int64_t j = c - 1024; j < c + 1024; j++) {
            const double v = j >= 0 && j < n ? x[(size_t) j] : 0.0;
            acc += v * v;
        }
        r.push_back(std::sqrt(acc / 2048.0));
    }
    double top = 0.0;
    for (const double v : r) {
        top = std::max(top, v);
    }
    const double th = top * std::pow(10.0, -top_db / 20.0);
    int64_t first = -1;
    int64_t last = -1;
    for (size_t i = 0; i < r.size(); i++) {
        if (r[i] > th) {
            last = (int64_t) i;
            first = first < 0 ? (int64_t) i : first;
        }
    }
    start = first < 0 ? 0 : 512 * first;
    end = first < 0 ? 0 : std::min(n, 512 * (last + 1));
}

TEST(AudioLevels, TrimSilenceKeepsTheLoudSpan) {
    struct trim_case {
        int64_t n;
        int64_t burst_at;
        int64_t burst_len;
        int64_t start;   // -1: only against the reference
        int64_t end;
    };
    // a burst at 10000 … 10099 lies wholly inside frames 18 … 21 (window ±1024 around 512 i)
    const trim_case cases[] = {
        {20000, 10000, 100, 9216, 11264},
        {20000, 10240, 512, -1, -1},
        {5000, 4900, 100, -1, -1},
        {30000, 0, 64, 0, -1},
        {8000, 0, 0, 0, 0},
    };
    for (const trim_case & c : cases) {
        SCOPED_TRACE(c.burst_at);
        std::vector<float> x((size_t) c.n, 0.0f);
        for (int64_t i = 0; i < c.burst_len; i++) {
            x[(size_t) (c.burst_at + i)] = (i % 2 ? 0.9f : -0.9f);
        }
        int64_t s = -7;
        int64_t e = -7;
        trim_silence(x.data(), c.n, 20.0f, s, e);
        int64_t rs = 0;
        int64_t re = 0;
        trim_reference(x, 20.0, rs, re);
        EXPECT_EQ(s, rs);
        EXPECT_EQ(e, re);
        EXPECT_EQ(s % 512, 0);
        EXPECT_LE(e, c.n);
        if (c.start >= 0) {
            EXPECT_EQ(s, c.start);
        }
        if (c.end >= 0) {
            EXPECT_EQ(e, c.end);
        }
        if (c.burst_len > 0) {
            EXPECT_LE(s, c.burst_at);
            EXPECT_GE(e, std::min(c.n, c.burst_at + c.burst_len));
        }
    }
    // the clamp at the clip's end: a burst in the last samples ends the span at the clip length
    std::vector<float> x(5000, 0.0f);
    x[4999] = 1.0f;
    int64_t s = 0;
    int64_t e = 0;
    trim_silence(x.data(), 5000, 20.0f, s, e);
    EXPECT_EQ(e, 5000);
    EXPECT_EQ(s, 512 * 8);   // frames 8 and 9 (centres 4096, 4608) reach sample 4999
}

TEST(AudioLevels, NormalizeGainTargetsSpeechLevelWithoutClipping) {
    const double target = std::pow(10.0, -1.25);
    struct gain_case {
        double sum_sq;
        int64_t n;
        double peak;
        double gain;
    };
    const gain_case cases[] = {
        {0.0, 0, 0.0, target / (std::pow(10.0, -2.5) + 1e-6)},     // n = 0 counts as 1; silence hits the floor
        {0.0, 100, 0.0, target / (std::pow(10.0, -2.5) + 1e-6)},   // ≈ 17.78
        {0.01 * 100, 100, 0.2, target / (0.1 + 1e-6)},             // rms 0.1, peak stays below 1
    };
    for (const gain_case & c : cases) {
        EXPECT_NEAR(normalize_gain(c.sum_sq, c.n, c.peak), c.gain, 1e-9);
    }
    EXPECT_NEAR(normalize_gain(0.0, 0, 0.0), 17.78, 0.01);
    // a peak that the target gain would push over full scale is brought just under it
    const double g0 = target / (0.1 + 1e-6);
    const double g = normalize_gain(1.0, 100, 5.0);
    EXPECT_NEAR(g, g0 / (g0 * 5.0 + 1e-6), 1e-12);
    EXPECT_LT(g * 5.0, 1.0);
    EXPECT_GT(g * 5.0, 0.999);
}

}   // namespace
