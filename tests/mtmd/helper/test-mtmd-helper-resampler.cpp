// The sample-rate converter: pass-through at equal rates, tones kept in the pass band and dropped
// in the stop band (a least-squares fit and an RMS, in double precision, against the tone made),
// output counts against the exact rational count, chunked conversion equal to one whole pass, and
// refused rates.
#include "base/mtmd-helper-log.h"
#include "audio/mtmd-helper-resampler.h"
#include "mtmd.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

struct resampler_deleter {
    void operator()(mtmd_helper_resampler * r) const { mtmd_helper_resampler_free(r); }
};
using resampler_ptr = std::unique_ptr<mtmd_helper_resampler, resampler_deleter>;

std::vector<float> tone(size_t n, double f, double sr, double amp) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = (float) (amp * std::sin(2.0 * M_PI * f * (double) i / sr));
    }
    return v;
}

double rms(const float * x, size_t n, size_t skip) {
    double sum = 0;
    size_t count = 0;
    for (size_t i = skip; i + skip < n; ++i) {
        sum += (double) x[i] * x[i];
        count++;
    }
    return std::sqrt(sum / (double) count);
}

// Amplitude of the tone of frequency f in x at rate sr: least-squares sine and cosine.
double tone_amplitude(const float * x, size_t n, double f, double sr, size_t skip) {
    double ss = 0, sc = 0, cc = 0, xs = 0, xc = 0;
    for (size_t i = skip; i + skip < n; ++i) {
        const double w = 2.0 * M_PI * f * (double) i / sr;
        const double s = std::sin(w);
        const double c = std::cos(w);
        ss += s * s;
        sc += s * c;
        cc += c * c;
        xs += x[i] * s;
        xc += x[i] * c;
    }
    const double det = ss * cc - sc * sc;
    const double a = (xs * cc - xc * sc) / det;
    const double b = (xc * ss - xs * sc) / det;
    return std::sqrt(a * a + b * b);
}

}   // namespace

TEST(MtmdHelperResampler, EqualRatesPassTheInputThrough) {
    resampler_ptr r(mtmd_helper_resampler_init(16000, 16000));
    ASSERT_NE(r, nullptr);
    const std::vector<float> in = tone(1000, 440, 16000, 0.5);
    const float * out = nullptr;
    EXPECT_EQ(mtmd_helper_resampler_process(r.get(), in.data(), in.size(), &out), (int64_t) in.size());
    EXPECT_EQ(out, in.data());
}

TEST(MtmdHelperResampler, PassBandKeptStopBandDropped) {
    struct row {
        int32_t rate_in, rate_out;
        double f;                // Hz
        double min_db, max_db;   // output tone level against the input's
    };
    const std::vector<row> rows = {
        {48000, 16000, 1000, -0.5, 0.5}, {48000, 16000, 12000, -200, -20}, {48000, 16000, 10000, -200, -12},
        {44100, 16000, 440, -0.5, 0.5},  {16000, 48000, 1000, -0.5, 0.5},  {22050, 16000, 1500, -0.5, 0.5},
        {16000, 24000, 200, -0.5, 0.5},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(std::to_string(r.rate_in) + " -> " + std::to_string(r.rate_out) + " at " + std::to_string(r.f));
        resampler_ptr rs(mtmd_helper_resampler_init(r.rate_in, r.rate_out));
        ASSERT_NE(rs, nullptr);
        const std::vector<float> in = tone((size_t) r.rate_in, r.f, r.rate_in, 0.5);
        const float * out = nullptr;
        const int64_t n = mtmd_helper_resampler_process(rs.get(), in.data(), in.size(), &out);
        ASSERT_GT(n, 0);
        // one second in: about one second out (the last input sample waits for its successor)
        EXPECT_NEAR((double) n, (double) r.rate_out, std::ceil((double) r.rate_out / r.rate_in));
        const size_t skip = (size_t) r.rate_out / 20;   // the filter's start
        const bool kept = r.min_db > -100;
        // a kept tone stays at its frequency; a dropped one may alias, so its whole power counts
        const double level = kept ? tone_amplitude(out, (size_t) n, r.f, r.rate_out, skip) / 0.5
                                  : rms(out, (size_t) n, skip) / (0.5 / std::sqrt(2.0));
        const double db = 20.0 * std::log10(level);
        EXPECT_GE(db, r.min_db);
        EXPECT_LE(db, r.max_db);
    }
}

TEST(MtmdHelperResampler, ChunkedEqualsWhole) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> in(30000);
    for (float & v : in) {
        v = dist(rng);
    }
    for (const auto & rates : std::vector<std::pair<int32_t, int32_t>>{{48000, 16000}, {44100, 16000}, {8000, 16000}}) {
        SCOPED_TRACE(std::to_string(rates.first) + " -> " + std::to_string(rates.second));
        resampler_ptr whole(mtmd_helper_resampler_init(rates.first, rates.second));
        const float * out = nullptr;
        const int64_t n = mtmd_helper_resampler_process(whole.get(), in.data(), in.size(), &out);
        const std::vector<float> all(out, out + n);
        // the output count is ceil((n_in - 1) * rate_out / rate_in) before the last sample's successor
        const uint64_t want = ((uint64_t) (in.size() - 1) * (uint64_t) rates.second + (uint64_t) rates.first - 1) /
                              (uint64_t) rates.first;
        EXPECT_EQ((uint64_t) n, want);

        resampler_ptr parts(mtmd_helper_resampler_init(rates.first, rates.second));
        std::vector<float> joined;
        size_t at = 0;
        const size_t sizes[] = {1, 7, 0, 333, 1, 2048, 5};
        for (size_t k = 0; at < in.size(); ++k) {
            const size_t take = std::min(sizes[k % 7], in.size() - at);
            const int64_t m = mtmd_helper_resampler_process(parts.get(), in.data() + at, take, &out);
            ASSERT_GE(m, 0);
            joined.insert(joined.end(), out, out + m);
            at += take;
        }
        EXPECT_EQ(joined, all);
    }
}

TEST(MtmdHelperResampler, RefusedRates) {
    struct row {
        int32_t in, out;
    };
    for (const row & r : std::vector<row>{{0, 16000}, {16000, 0}, {-1, 16000}, {0, 0}}) {
        std::vector<std::string> lines;
        mtmd_helper_log_set([](nabla_log_level, const char * text,
                               void * ud) { static_cast<std::vector<std::string> *>(ud)->push_back(text); },
                            &lines);
        EXPECT_EQ(mtmd_helper_resampler_init(r.in, r.out), nullptr);
        mtmd_helper_log_set(nullptr, nullptr);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], "mtmd_helper_resampler_init: invalid sample rate " + std::to_string(r.in) + " -> " +
                                std::to_string(r.out) + "\n");
    }
    mtmd_helper_resampler_free(nullptr);
    resampler_ptr ok(mtmd_helper_resampler_init(48000, 16000));
    const float * out = nullptr;
    EXPECT_EQ(mtmd_helper_resampler_process(ok.get(), nullptr, 4, &out), -1);
    EXPECT_EQ(mtmd_helper_resampler_process(ok.get(), nullptr, 0, &out), 0);
}
