// Fixed-geometry features against double-precision models written from their definitions: Kaldi
// filter banks (frame counts, DC removal, the unweighted top bin, per-band mean removal), and the
// reflect-framed 16 kHz log10-mel and 24 kHz magnitude mel.
#include "audio/mtmd-audio-fbank.h"

#include "fixed-mel-reference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

using tarn_test::fbank_reference;
using tarn_test::reflect_mel_reference;

namespace {

// Noise in [-amp, amp] plus a slow sine, raised by 0.1 so that the DC removal has an offset to
// take away. A fixed seed makes the samples repeatable within a build, and a shorter clip of the
// same seed and amplitude is a prefix of a longer one.
std::vector<float> clip(int64_t n, uint32_t seed, float amp = 0.3f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-amp, amp);
    std::vector<float> x((size_t) n);
    for (int64_t i = 0; i < n; i++) {
        x[(size_t) i] = dist(rng) + 0.3f * std::sin(0.07f * (float) i) + 0.1f;
    }
    return x;
}

TEST(AudioFbank, FrameCountsAndReference) {
    mtmd_audio_cache cache;
    fbank_init(cache, 24, 16000.0, true);
    struct count_case {
        int32_t n;
        bool ok;
        int64_t frames;
    };
    // Frames are 400 samples long, 160 apart, and only whole ones count: 1 + (n - 400) / 160,
    // rounded down. So 559 samples still give one frame, 560 give two, and 4000 give 1 + 22 = 23;
    // 399 must be refused.
    const count_case cases[] = {{399, false, 0}, {400, true, 1}, {559, true, 1}, {560, true, 2}, {4000, true, 23}};
    for (const count_case & c : cases) {
        SCOPED_TRACE(c.n);
        const std::vector<float> x = clip(c.n, 3u);
        mtmd_audio_mel out;
        ASSERT_EQ(fbank_compute(cache, x.data(), c.n, 24, 1.0f, out), c.ok);
        if (!c.ok) {
            continue;
        }
        EXPECT_EQ(out.n_len, c.frames);
        EXPECT_EQ(out.n_samples, c.frames);
        EXPECT_EQ(out.n_mel, 24);
        ASSERT_EQ(out.data.size(), (size_t) (24 * c.frames));
        // One-frame clips are checked for their counts and size only, not against the reference.
        if (c.frames < 2) {
            continue;
        }
        // the 16-bit sample scale multiplies every sample first
        for (const double scale : {1.0, 32768.0}) {
            mtmd_audio_mel o;
            // In the log domain a scale only adds a constant to each band, which the mean removal
            // cancels, except where a value sits on the log floor. The reference therefore gets
            // the same scale instead of being reused.
            ASSERT_TRUE(fbank_compute(cache, x.data(), c.n, 24, (float) scale, o));
            const std::vector<double> ref = fbank_reference(x, 24, scale);
            for (size_t i = 0; i < ref.size(); i++) {
                ASSERT_NEAR(o.data[i], ref[i], 2e-3) << "scale " << scale << " at " << i;
            }
        }
    }
}

TEST(AudioFbank, ConstantSignalAndBandMeans) {
    mtmd_audio_cache cache;
    fbank_init(cache, 16, 16000.0, false);
    // the bin at half the sample rate is never weighted
    for (int64_t m = 0; m < 16; m++) {
        // Each band has a row of 257 weights, bins 0 to 256 of a 512-point transform, so the last
        // entry of row m is at m * 257 + 256, which is 8000 Hz here.
        EXPECT_EQ(cache.filters.data[(size_t) (m * 257 + 256)], 0.0f);
    }
    const std::vector<float> c(2000, 0.25f);
    mtmd_audio_mel out;
    ASSERT_TRUE(fbank_compute(cache, c.data(), 2000, 16, 1.0f, out));
    // every value is ln(2^-23) before the mean removal and 0 (to the float rounding of the mean) after it
    for (const float v : out.data) {
        ASSERT_NEAR(v, 0.0f, 4e-6);
    }
    const std::vector<float> x = clip(3000, 9u);
    // 3000 samples make 17 frames. The data is stored band by band, so band m starts at m * n_len,
    // and its sum over time must vanish.
    ASSERT_TRUE(fbank_compute(cache, x.data(), 3000, 16, 1.0f, out));
    for (int64_t m = 0; m < 16; m++) {
        double s = 0.0;
        for (int64_t t = 0; t < out.n_len; t++) {
            s += out.data[(size_t) (m * out.n_len + t)];
        }
        EXPECT_NEAR(s / (double) out.n_len, 0.0, 1e-5);
    }
    // the Hamming window
    for (int i = 0; i < 400; i += 57) {
        // The step of 57 lands on both ends, 0 and 399 = 7 * 57, where the window is 0.08. This
        // holds only for the symmetric form that divides by 399; dividing by 400 would miss at the
        // last sample.
        EXPECT_NEAR(cache.hann_window[(size_t) i], 0.54 - 0.46 * std::cos(2.0 * M_PI * i / 399.0), 1e-6);
    }
}

// The sine table, the window and the filters share the 400-point size and must change together.
mtmd_audio_cache cache_16k() {
    mtmd_audio_cache c;
    fill_sin_cos_table(c, 400);
    fill_hann_window(c, 400, true);
    mtmd_mel_filters_init(c, 128, 400, 16000, 0.0f, -1.0f, true, 1.0f, false);
    return c;
}

// The 1920-point size gives 1920 / 2 + 1 = 961 bins per band, the row length the silence check
// below relies on.
mtmd_audio_cache cache_24k() {
    mtmd_audio_cache c;
    fill_sin_cos_table(c, 1920);
    fill_hann_window(c, 1920, true);
    mtmd_mel_filters_init(c, 80, 1920, 24000, 0.0f, 8000.0f, true, 1.0f, false);
    return c;
}

TEST(AudioFixedMel, Whisper16kFramesAndReference) {
    const mtmd_audio_cache cache = cache_16k();
    struct frames_case {
        int32_t n;
        bool ok;
        int32_t frames;
    };
    // The count is n / 160 rounded down: 1000 samples give 6 frames, and fewer than 160 give none
    // and are refused.
    const frames_case cases[] = {{159, false, 0}, {160, true, 1}, {1000, true, 6}, {16000, true, 100}};
    for (const frames_case & c : cases) {
        SCOPED_TRACE(c.n);
        const std::vector<float> x = clip(c.n, 5u);
        std::vector<float> out;
        // Starting at -1 shows that the count is written even on refusal, where 0 is expected.
        int32_t T = -1;
        ASSERT_EQ(log_mel_whisper_16k(cache, x.data(), c.n, out, T), c.ok);
        EXPECT_EQ(T, c.frames);
        if (!c.ok) {
            continue;
        }
        ASSERT_EQ(out.size(), (size_t) (128 * T));
        // The longest clip checks only the count and the size.
        if (c.n > 1000) {
            continue;
        }
        const std::vector<double> ref = reflect_mel_reference(x, cache, T, 160, 200, false);
        for (size_t i = 0; i < ref.size(); i++) {
            ASSERT_NEAR(out[i], ref[i], 1e-4) << i;
        }
    }
    // silence: -10 before normalisation, -1.5 after
    const std::vector<float> z(3200, 0.0f);
    std::vector<float> out;
    int32_t T = 0;
    ASSERT_TRUE(log_mel_whisper_16k(cache, z.data(), 3200, out, T));
    // Whisper's normalisation is (v + 4) / 4, so -10 becomes -6 / 4 = -1.5.
    for (const float v : out) {
        ASSERT_FLOAT_EQ(v, -1.5f);
    }
}

TEST(AudioFixedMel, Whisper16kChunkPadsToTheGrid) {
    const mtmd_audio_cache cache = cache_16k();
    struct chunk_case {
        int64_t n;
        int64_t max_samples;
        int64_t frames;
    };
    // 5000 -> 5120 samples -> 32 frames; a multiple of 640 stays; the limit cuts first
    const chunk_case cases[] = {{5000, 160000, 32}, {6400, 160000, 40}, {20000, 6400, 40}, {641, 1000, 8}};
    for (const chunk_case & c : cases) {
        SCOPED_TRACE(c.n);
        const std::vector<float> x = clip(c.n, 6u);
        // One record is already present, so the result must be appended at index 1 and leave the
        // first in place.
        std::vector<mtmd_audio_mel> recs(1);
        ASSERT_TRUE(log_mel_whisper_16k_chunk(x, cache, recs, c.max_samples));
        ASSERT_EQ(recs.size(), 2u);
        EXPECT_EQ(recs[1].n_len, c.frames);
        EXPECT_EQ(recs[1].n_samples, c.frames);
        EXPECT_EQ(recs[1].n_mel, 128);
        EXPECT_EQ(recs[1].audio_n_ctx, 0);
        EXPECT_EQ(recs[1].data.size(), (size_t) (128 * c.frames));
    }
    // the padded copy is what gets framed
    std::vector<float> x = clip(5000, 6u);
    std::vector<mtmd_audio_mel> recs;
    ASSERT_TRUE(log_mel_whisper_16k_chunk(x, cache, recs, 100000));
    x.resize(5120, 0.0f);
    std::vector<float> direct;
    int32_t T = 0;
    ASSERT_TRUE(log_mel_whisper_16k(cache, x.data(), 5120, direct, T));
    // Exact equality, not a tolerance: padding by hand to 5120 and framing directly must give the
    // same floats.
    EXPECT_EQ(recs[0].data, direct);
    std::vector<mtmd_audio_mel> none;
    // Empty input is refused and must append no record.
    EXPECT_FALSE(log_mel_whisper_16k_chunk({}, cache, none, 100));
    EXPECT_TRUE(none.empty());
}

TEST(AudioFixedMel, Magnitude24kFramesAndReference) {
    const mtmd_audio_cache cache = cache_24k();
    struct frames_case {
        int32_t n;
        bool ok;
        int32_t frames;
    };
    // Each side is extended by 720 reflected samples, which needs at least 721 real ones, so 720
    // is refused although n / 480 gives one frame. The frame count of a refused clip is not
    // compared.
    const frames_case cases[] = {{479, false, 0}, {720, false, 1}, {721, true, 1}, {2400, true, 5}, {24000, true, 50}};
    for (const frames_case & c : cases) {
        SCOPED_TRACE(c.n);
        const std::vector<float> x = clip(c.n, 8u);
        std::vector<float> out;
        int32_t T = -1;
        ASSERT_EQ(log_mel_magnitude_24k(cache, x.data(), c.n, out, T), c.ok);
        if (!c.ok) {
            continue;
        }
        EXPECT_EQ(T, c.frames);
        ASSERT_EQ(out.size(), (size_t) (80 * T));
        if (c.n > 2400) {
            continue;
        }
        const std::vector<double> ref = reflect_mel_reference(x, cache, T, 480, 720, true);
        for (size_t i = 0; i < ref.size(); i++) {
            ASSERT_NEAR(out[i], ref[i], 1e-3) << i;
        }
    }
    // silence: ln(max(sqrt(1e-9) sum_k w[m][k], 1e-5)) in every frame
    const std::vector<float> z(2400, 0.0f);
    std::vector<float> out;
    int32_t T = 0;
    ASSERT_TRUE(log_mel_magnitude_24k(cache, z.data(), 2400, out, T));
    for (int64_t m = 0; m < 80; m++) {
        double w = 0.0;
        for (int64_t k = 0; k < 961; k++) {
            w += cache.filters.data[(size_t) (m * 961 + k)];
        }
        // In silence each bin's magnitude is sqrt(1e-9), about 3.16e-5, so a band whose weights
        // sum to less than about 0.316 falls to the 1e-5 floor, ln(1e-5) = -11.51.
        const double expect = std::log(std::max(std::sqrt(1e-9) * w, 1e-5));
        for (int32_t t = 0; t < T; t++) {
            // Values are stored frame by frame here, t * 80 + m, unlike the band-by-band filter
            // bank output.
            ASSERT_NEAR(out[(size_t) (t * 80 + m)], expect, 1e-4) << m;
        }
    }
}

}   // namespace
