// The transform kit against a naive double-precision DFT: forward transforms of every size class,
// the inverse of the forward and of a complex spectrum, the Hann windows and the synthesis state's sizes.
#include "audio/mtmd-audio-fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

namespace {

// Checks the audio transforms against plain sums worked out in double precision. Each transform
// test fills a cache for its own size, runs repeatable noise from random_signal through the
// transform, and compares the interleaved real and imaginary output with naive_dft or with an
// inverse sum written in the test. The last test drives the synthesis state in its working order,
// init, one call per frame, then the flush, and lines the output up with the source signal.
std::vector<float> random_signal(int n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> x((size_t) n);
    for (float & v : x) {
        v = dist(rng);
    }
    return x;
}

std::vector<std::complex<double>> naive_dft(const std::vector<float> & x) {
    const size_t n = x.size();
    std::vector<std::complex<double>> X(n);
    for (size_t k = 0; k < n; k++) {
        std::complex<double> acc = 0.0;
        for (size_t j = 0; j < n; j++) {
            // The root of unity depends only on k * j mod n, so reducing first keeps the angle
            // within one turn and its rounding error small. With n = 400 and k = j = 399 the
            // product 159201 becomes 1.
            const double a = -2.0 * M_PI * (double) ((k * j) % n) / (double) n;
            acc += (double) x[j] * std::complex<double>(std::cos(a), std::sin(a));
        }
        X[k] = acc;
    }
    return X;
}

TEST(AudioFft, ForwardMatchesDoubleDft) {
    // Halved until odd, these sizes end at 1 (1, 2, 512), 25 (25, 400), 23 (736), 15 (1920) or 69
    // (2208), which covers powers of two, odd sizes and mixtures.
    for (const int n : {1, 2, 25, 400, 512, 736, 1920, 2208}) {
        SCOPED_TRACE(n);
        mtmd_audio_cache cache;
        fill_sin_cos_table(cache, n);
        // Only the first n floats hold the signal, and only the first 2n of out are read back; the
        // rest is spare room for the call.
        std::vector<float> in((size_t) n * 2, 0.0f);
        const std::vector<float> x = random_signal(n, 7u + (uint32_t) n);
        std::copy(x.begin(), x.end(), in.begin());
        std::vector<float> out((size_t) n * 8, 0.0f);
        mtmd_audio_fft(cache, in.data(), n, out.data());
        const auto ref = naive_dft(x);
        // float sums of n terms of size ~1: the error grows like sqrt(n) at worst n eps
        const double tol = 1e-5 * std::sqrt((double) n) * (n % 2 == 1 ? 4.0 : 1.0) + 1e-6 * n;
        // The tolerance is 2.25e-4 at n = 25 and 6e-4 at n = 400. All n bins are compared, so the
        // upper half, which mirrors the lower one for real input, must be written too.
        for (int k = 0; k < n; k++) {
            EXPECT_NEAR(out[2 * k], ref[(size_t) k].real(), tol) << "bin " << k;
            EXPECT_NEAR(out[2 * k + 1], ref[(size_t) k].imag(), tol) << "bin " << k;
        }
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(in[(size_t) i], x[(size_t) i]) << "input kept";
        }
    }
}

TEST(AudioFft, InverseOfForwardReturnsInput) {
    for (const int n : {1, 2, 25, 400, 512, 736, 1920, 2208}) {
        SCOPED_TRACE(n);
        mtmd_audio_cache cache;
        fill_sin_cos_table(cache, n);
        const std::vector<float> x = random_signal(n, 99u + (uint32_t) n);
        std::vector<float> in((size_t) n * 2, 0.0f);
        std::copy(x.begin(), x.end(), in.begin());
        std::vector<float> forward((size_t) n * 8, 0.0f);
        fft_real(cache, in.data(), n, forward.data());
        std::vector<float> cin((size_t) n * 8, 0.0f);
        // The spectrum is the first 2n floats of the forward output. The inverse gets just those,
        // in a fresh buffer that is zero beyond them.
        std::copy(forward.begin(), forward.begin() + 2 * n, cin.begin());
        const std::vector<float> spectrum(cin.begin(), cin.begin() + 2 * n);
        std::vector<float> back((size_t) n * 8, 0.0f);
        mtmd_audio_ifft(cache, cin.data(), n, back.data());
        for (int i = 0; i < n; i++) {
            // Nothing is rescaled here, so the inverse itself must divide by n. The imaginary
            // parts must vanish because the spectrum of a real signal is conjugate symmetric.
            EXPECT_NEAR(back[2 * i], x[(size_t) i], 2e-5) << i;
            EXPECT_NEAR(back[2 * i + 1], 0.0f, 2e-5) << i;
        }
        for (int i = 0; i < 2 * n; i++) {
            EXPECT_EQ(cin[(size_t) i], spectrum[(size_t) i]) << "input kept";
        }
    }
}

// A complex spectrum with no symmetry, so that both input parts of every stage carry data.
TEST(AudioFft, InverseMatchesDoubleInverseDft) {
    for (const int n : {2, 6, 8, 23, 46, 69, 400, 736, 1920, 2208}) {
        SCOPED_TRACE(n);
        mtmd_audio_cache cache;
        fill_sin_cos_table(cache, n);
        // The 2n random reals are read as n complex bins, with the real part at 2k and the
        // imaginary part at 2k + 1.
        const std::vector<float> x = random_signal(2 * n, 31u + (uint32_t) n);
        std::vector<float> in((size_t) n * 8, 0.0f);
        std::copy(x.begin(), x.end(), in.begin());
        std::vector<float> out((size_t) n * 8, 0.0f);
        mtmd_audio_ifft(cache, in.data(), n, out.data());
        // outputs are means of n terms of size ~1
        const double tol = (1e-5 * std::sqrt((double) n) * (n % 2 == 1 ? 4.0 : 1.0) + 1e-6 * n) / n;
        for (int j = 0; j < n; j++) {
            std::complex<double> acc = 0.0;
            for (int k = 0; k < n; k++) {
                // The angle has the opposite sign to the one in naive_dft; the division by n after
                // the loop completes the inverse.
                const double a = 2.0 * M_PI * (double) (((int64_t) k * j) % n) / (double) n;
                acc += std::complex<double>(x[(size_t) (2 * k)], x[(size_t) (2 * k + 1)]) *
                       std::complex<double>(std::cos(a), std::sin(a));
            }
            acc /= (double) n;
            EXPECT_NEAR(out[2 * j], acc.real(), tol) << "sample " << j;
            EXPECT_NEAR(out[2 * j + 1], acc.imag(), tol) << "sample " << j;
        }
    }
}

TEST(AudioFft, HannWindowsOfFour) {
    struct window_case {
        bool periodic;
        std::vector<float> expected;
    };
    // The periodic window divides the turn by 4, the symmetric one by 3. At i = 1 that gives 0.5
    // (1 - cos 90°) = 0.5 and 0.5 (1 - cos 120°) = 0.75.
    const window_case cases[] = {
        {true, {0.0f, 0.5f, 1.0f, 0.5f}},
        {false, {0.0f, 0.75f, 0.75f, 0.0f}},
    };
    for (const auto & c : cases) {
        mtmd_audio_cache cache;
        fill_hann_window(cache, 4, c.periodic);
        ASSERT_EQ(cache.hann_window.size(), 4u);
        for (size_t i = 0; i < 4; i++) {
            EXPECT_NEAR(cache.hann_window[i], c.expected[i], 1e-7) << "periodic " << c.periodic << " at " << i;
        }
    }
}

TEST(AudioFft, TablesHoldOnePeriod) {
    mtmd_audio_cache cache;
    fill_sin_cos_table(cache, 8);
    ASSERT_EQ(cache.sin_vals.size(), 8u);
    for (int i = 0; i < 8; i++) {
        EXPECT_NEAR(cache.sin_vals[(size_t) i], std::sin(2.0 * M_PI * i / 8),
                    4e-7);   // the angle is rounded to float first
        EXPECT_NEAR(cache.cos_vals[(size_t) i], std::cos(2.0 * M_PI * i / 8),
                    4e-7);   // the angle is rounded to float first
    }
    // Refilling with size 0 must drop the eight values from before.
    fill_sin_cos_table(cache, 0);
    EXPECT_TRUE(cache.sin_vals.empty());
    EXPECT_TRUE(cache.cos_vals.empty());
}

TEST(AudioFft, StftStateSizes) {
    mtmd_stft st;
    mtmd_stft_init(st, 400, 100);
    // 400 / 2 + 1 = 201 bins, and (400 - 100) / 2 = 150 samples to trim.
    EXPECT_EQ(st.n_bins, 201);
    EXPECT_EQ(st.n_trim, 150);
    EXPECT_EQ(st.cache.sin_vals.size(), 400u);
    EXPECT_EQ(st.cache.hann_window.size(), 400u);
    // Sample 200 is the exact peak only in the periodic form; a symmetric window peaks between 199
    // and 200 and would miss 1 here by about 1.5e-5.
    EXPECT_NEAR(st.cache.hann_window[200], 1.0f, 1e-7);
    EXPECT_EQ(st.ola_buf, std::vector<float>(400, 0.0f));
    EXPECT_EQ(st.win_sum, std::vector<float>(400, 0.0f));
    EXPECT_EQ(st.fft_in.size(), 3200u);
    EXPECT_EQ(st.fft_out.size(), 3200u);
}

TEST(AudioFftDeath, BadSizesAreFatal) {
    mtmd_audio_cache cache;
    fill_sin_cos_table(cache, 4);
    std::vector<float> in(16, 0.0f);
    std::vector<float> out(64, 0.0f);
    EXPECT_DEATH(fft_real(cache, in.data(), 0, out.data()), "N > 0");
    EXPECT_DEATH(ifft_complex(cache, in.data(), 0, out.data()), "N > 0");
    const char * stft_msg = "n_fft > 0 && hop_length > 0 && hop_length <= n_fft";
    // The pairs are a hop longer than the frame, an empty frame and a zero hop. Each death happens
    // in a child process, so the loop goes on.
    for (const auto & args : {std::pair<int, int>{400, 401}, {0, 1}, {400, 0}}) {
        mtmd_stft st;
        EXPECT_DEATH(mtmd_stft_init(st, args.first, args.second), stft_msg);
    }
}

}   // namespace

// The streaming inverse STFT: how many samples each step yields, and that analysis with the same
// periodic Hann window, hop and centre padding followed by synthesis gives the signal back.
TEST(AudioFft, InverseStftYieldsTheTrimmedSignalFrameByFrame) {
    const int n_fft = 400, hop = 100;
    mtmd_stft st;
    mtmd_stft_init(st, n_fft, hop);
    ASSERT_EQ(st.n_trim, 150);

    // a signal, its centred frames (reflect padding of n_fft / 2) and their spectra in double
    const int n = 2000;
    std::vector<double> x(n);
    for (int i = 0; i < n; i++) {
        x[(size_t) i] = std::sin(0.013 * i) + 0.3 * std::cos(0.21 * i + 1.0);
    }
    // Mirrors without repeating the edge sample: at(-1) is x[1] and at(2000) is x[1998].
    const auto at = [&](int i) {
        i = i < 0 ? -i : i;
        i = i >= n ? 2 * (n - 1) - i : i;
        return x[(size_t) i];
    };
    std::vector<float> out;
    const int n_frames = 1 + n / hop;
    for (int f = 0; f < n_frames; f++) {
        std::vector<float> spectrum(2 * (size_t) st.n_bins);
        for (int k = 0; k < st.n_bins; k++) {
            double re = 0, im = 0;
            for (int j = 0; j < n_fft; j++) {
                const double w = 0.5 * (1 - std::cos(2 * M_PI * j / n_fft));
                // Frame f is centred on sample f * hop, so frame 0 starts at -200 and the last of
                // the 21 frames is centred on 2000.
                const double v = at(f * hop - n_fft / 2 + j) * w;
                re += v * std::cos(2 * M_PI * k * j / n_fft);
                im -= v * std::sin(2 * M_PI * k * j / n_fft);
            }
            spectrum[2 * (size_t) k] = (float) re;
            spectrum[2 * (size_t) k + 1] = (float) im;
        }
        const std::vector<float> got = mtmd_istft_frame(st, spectrum.data());
        // Each frame completes 100 samples, and the first 150 are trimmed: frame 0 loses all of
        // its 100, frame 1 loses 50, later frames lose none.
        EXPECT_EQ(got.size(), f == 0 ? 0u : f == 1 ? 50u : 100u) << "frame " << f;
        out.insert(out.end(), got.begin(), got.end());
    }
    // What remains after the last hop is n_fft - hop = 300 samples, for 50 + 19 * 100 + 300 = 2250
    // in all.
    const std::vector<float> tail = mtmd_istft_flush(st);
    EXPECT_EQ(tail.size(), 300u);
    out.insert(out.end(), tail.begin(), tail.end());
    for (float v : st.ola_buf) {
        ASSERT_EQ(v, 0.0f);
    }
    // the frames dropped 150 of the 200 samples of padding, so out[i] = x[i - 50]
    for (int i = 50 + n_fft; i < n - n_fft; i++) {
        ASSERT_NEAR(out[(size_t) i], x[(size_t) (i - 50)], 2e-5) << "sample " << i;
    }
    // an all-zero spectrum gives zeros
    mtmd_stft z;
    mtmd_stft_init(z, 16, 4);
    const std::vector<float> zeros(2 * (size_t) z.n_bins, 0.0f);
    for (int f = 0; f < 3; f++) {
        for (float v : mtmd_istft_frame(z, zeros.data())) {
            EXPECT_EQ(v, 0.0f);
        }
    }
}
