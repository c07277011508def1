// Two-band synthesis against a whole-signal model in double precision: both bands' inverse STFTs
// over all frames at once, the centred crossover over the zero-padded band signals and the
// polyphase resampler over the whole crossover signal; and the streaming contract (any split of
// the frames gives the same samples, exact output counts, finish once), with phases of any size.
#include "speech/models/mtmd-audio-resample-fir.h"

#include "test-support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

using vecd = std::vector<double>;

// The tables below fill this by position, so the order of the fields matters. taps is the
// crossover length per band, rs_orig to rs_new is the rate ratio, and rs_len is the length of each
// resampling row.
struct synth_setup {
    const char * what;
    int n_fft0, n_fft1, hop, taps, rs_orig, rs_new, rs_len;
};

// mixer holds the taps of band 0 followed by those of band 1. resample holds rs_new rows, one per
// output phase, of rs_len coefficients each.
struct synth_weights {
    std::vector<float> mixer;
    std::vector<float> resample;
};

synth_weights weights_for(const synth_setup & s, uint64_t seed) {
    return {tarn_test::random_uniform((size_t) s.taps * 2, -0.5f, 0.5f, seed),
            tarn_test::random_uniform((size_t) s.rs_new * (size_t) s.rs_len, -0.1f, 0.1f, seed + 1)};
}

// Rows of log-magnitudes and phases, as the vocoder head writes them.
std::vector<float> frames_for(const synth_setup & s, int n_frames, uint64_t seed) {
    // Each band has n / 2 + 1 log-magnitudes and then as many phases, so a row has n_fft0 + n_fft1
    // + 4 values. For sizes 16 and 48 that is 9 + 9 + 25 + 25 = 68.
    const size_t row = (size_t) (s.n_fft0 + s.n_fft1 + 4);
    std::vector<float> rows = tarn_test::random_uniform(row * (size_t) n_frames, -3.0f, 1.0f, seed);
    const std::vector<float> phases = tarn_test::random_uniform(rows.size(), -3.14159f, 3.14159f, seed + 7);
    for (int f = 0; f < n_frames; ++f) {
        for (const int b : {0, 1}) {
            const int n = b == 0 ? s.n_fft0 : s.n_fft1;
            // Start of this band's phases within the row: 9 for band 0 and 18 + 25 = 43 for band 1
            // with the small sizes. Everything was first drawn as log-magnitudes, and only these
            // stretches are overwritten.
            const size_t at = (size_t) f * row + (b == 0 ? 0 : (size_t) s.n_fft0 + 2) + (size_t) (n / 2 + 1);
            std::copy(phases.begin() + (ptrdiff_t) at, phases.begin() + (ptrdiff_t) (at + (size_t) (n / 2 + 1)),
                      rows.begin() + (ptrdiff_t) at);
        }
    }
    return rows;
}

// One band's signal: every frame's Hermitian spectrum through a direct inverse DFT, windowed,
// overlapped and divided by the squared-window sum; the first n/2 samples dropped, T kept.
vecd band_reference(const synth_setup & s, int b, const std::vector<float> & rows, int n_frames) {
    const int n = b == 0 ? s.n_fft0 : s.n_fft1;
    const int h = n / 2;
    const size_t row = (size_t) (s.n_fft0 + s.n_fft1 + 4);
    const size_t offset = b == 0 ? 0 : (size_t) s.n_fft0 + 2;
    const int64_t total = (int64_t) s.hop * (n_frames - 1) + n;
    vecd ola((size_t) total, 0.0), ws((size_t) total, 0.0);
    for (int f = 0; f < n_frames; ++f) {
        const float * L = rows.data() + (size_t) f * row + offset;
        const float * phi = L + h + 1;
        std::vector<double> re((size_t) n, 0.0), im((size_t) n, 0.0);
        for (int k = 0; k <= h; ++k) {
            // The cap is applied to the log-magnitude before the exponential, so no bin's
            // magnitude exceeds 100.
            const double a = std::exp(std::min((double) L[k], std::log(100.0)));
            re[(size_t) k] = a * std::cos((double) phi[k]);
            // A real signal has no imaginary part at bin 0 and bin n / 2, so the phases there
            // count only through their cosine.
            im[(size_t) k] = k == 0 || k == h ? 0.0 : a * std::sin((double) phi[k]);
        }
        // Fills the upper half with conjugates of the lower: for n = 16, bins 1 to 7 give bins 15
        // to 9. This makes the inverse transform real, so only its real part is summed below.
        for (int k = 1; k <= n - h - 1; ++k) {
            re[(size_t) (n - k)] = re[(size_t) k];
            im[(size_t) (n - k)] = -im[(size_t) k];
        }
        for (int m = 0; m < n; ++m) {
            double y = 0.0;
            for (int k = 0; k < n; ++k) {
                // k * m is reduced modulo n before the conversion, which keeps the angle below one
                // turn and the cosine and sine accurate.
                const double t = 2.0 * M_PI * (double) (((int64_t) k * m) % n) / (double) n;
                y += re[(size_t) k] * std::cos(t) - im[(size_t) k] * std::sin(t);
            }
            y /= (double) n;
            // The periodic Hann window, with n rather than n - 1 in the denominator.
            const double w = 0.5 * (1.0 - std::cos(2.0 * M_PI * (double) m / (double) n));
            ola[(size_t) (s.hop * f + m)] += y * w;
            ws[(size_t) (s.hop * f + m)] += w * w;
        }
    }
    const int64_t T = (int64_t) s.hop * n_frames;
    vecd sig((size_t) T, 0.0);
    for (int64_t t = 0; t < T; ++t) {
        const int64_t p = t + h;
        // The window sum can be practically zero where little or no window reaches; such samples
        // stay 0 instead of being divided by it.
        if (p < total && ws[(size_t) p] > 1e-11) {
            sig[(size_t) t] = ola[(size_t) p] / ws[(size_t) p];
        }
    }
    return sig;
}

vecd synth_reference(const synth_setup & s, const synth_weights & W, const std::vector<float> & rows, int n_frames) {
    const int64_t T = (int64_t) s.hop * n_frames;
    // The crossover is centred: with 5 taps, output t uses samples t - 2 to t + 2. The taps are
    // applied in stored order without reversal, and positions outside the signal count as zero.
    const int d = (s.taps - 1) / 2;
    vecd mixed((size_t) T, 0.0);
    for (const int b : {0, 1}) {
        const vecd sig = band_reference(s, b, rows, n_frames);
        for (int64_t t = 0; t < T; ++t) {
            for (int j = 0; j < s.taps; ++j) {
                const int64_t at = t + j - d;
                if (at >= 0 && at < T) {
                    mixed[(size_t) t] += sig[(size_t) at] * (double) W.mixer[(size_t) (b * s.taps + j)];
                }
            }
        }
    }
    const int pad = (s.rs_len - s.rs_orig) / 2;
    // The exact output length, T * rs_new / rs_orig rounded up: 3 small frames give T = 12 and
    // 11.25, so 12 samples.
    const int64_t n_out = (T * s.rs_new + s.rs_orig - 1) / s.rs_orig;
    vecd out((size_t) n_out, 0.0);
    for (int64_t o = 0; o < n_out; ++o) {
        // Each block of rs_orig inputs yields rs_new outputs, one per row. With the small sizes,
        // output 17 is block 1 and phase 2, so row 2 is applied to inputs 14 to 33.
        const int64_t block = o / s.rs_new;
        const int64_t phase = o % s.rs_new;
        for (int k = 0; k < s.rs_len; ++k) {
            const int64_t at = block * s.rs_orig - pad + k;
            if (at >= 0 && at < T) {
                out[(size_t) o] += mixed[(size_t) at] * (double) W.resample[(size_t) (phase * s.rs_len + k)];
            }
        }
    }
    return out;
}

// The frames pushed in runs of the given sizes (cycled), then finished.
std::vector<float> synthesise(const synth_setup & s, const synth_weights & W, const std::vector<float> & rows,
                              int n_frames, const std::vector<int> & runs) {
    // The tap count and the row length are not passed: they follow from the sizes of the two
    // banks, so these must match the setup.
    mtmd_audio_resample_fir fir(W.mixer, W.resample, s.n_fft0, s.n_fft1, s.hop, s.rs_orig, s.rs_new);
    std::vector<float> out;
    const size_t row = (size_t) fir.row_size();
    int f = 0;
    for (size_t r = 0; f < n_frames; ++r) {
        // The last run is cut to the frames that remain. Every run size must be positive, or the
        // loop would not advance.
        const int c = std::min(runs[r % runs.size()], n_frames - f);
        fir.push_frames(rows.data() + (size_t) f * row, c, out);
        f += c;
    }
    // The tail still waiting for later frames comes out only here, so out is complete only after
    // finish.
    fir.finish(out);
    return out;
}

double max_rel_diff(const std::vector<float> & got, const vecd & want) {
    // The error is measured against the largest expected sample, not sample by sample, so values
    // near zero do not inflate it. The small starting scale avoids a division by zero. Callers
    // check the sizes first, because got is indexed by the length of want.
    double scale = 1e-6, diff = 0.0;
    for (size_t i = 0; i < want.size(); ++i) {
        scale = std::max(scale, std::fabs(want[i]));
        diff = std::max(diff, std::fabs((double) got[i] - want[i]));
    }
    return diff / scale;
}

const synth_setup k_small = {"small bands", 16, 48, 4, 5, 16, 15, 20};
const synth_setup k_zonos3 = {"zonos3 sizes", 736, 2208, 184, 31, 736, 735, 800};

TEST(TwoBandSynthesis, AgreesWithTheWholeSignalModelWhateverTheSplit) {
    const struct {
        synth_setup s;
        int n_frames;
    } cases[] = {{k_small, 1}, {k_small, 2}, {k_small, 23}, {k_zonos3, 1}, {k_zonos3, 6}};
    // The first split is larger than any frame count here, so it pushes everything at once. {3, 1,
    // 5} over 23 frames runs 3, 1, 5, 3, 1, 5, 3, 1 and a last run cut to 1.
    const std::vector<std::vector<int>> splits = {{1 << 20}, {1}, {3, 1, 5}, {2}};
    for (const auto & c : cases) {
        SCOPED_TRACE(std::string(c.s.what) + ", frames " + std::to_string(c.n_frames));
        const synth_weights W = weights_for(c.s, 11);
        const std::vector<float> rows = frames_for(c.s, c.n_frames, 29);
        const vecd want = synth_reference(c.s, W, rows, c.n_frames);
        const std::vector<float> whole = synthesise(c.s, W, rows, c.n_frames, splits[0]);
        ASSERT_EQ(whole.size(), want.size());
        EXPECT_LT(max_rel_diff(whole, want), 1e-4);
        for (const std::vector<int> & split : splits) {
            SCOPED_TRACE(split[0]);
            // Agreement with the model is within a tolerance, but the splits must agree with one
            // another exactly.
            EXPECT_EQ(synthesise(c.s, W, rows, c.n_frames, split), whole);
        }
    }
}

// Phases as a head may predict them, unwrapped far from zero: both the lanes reduced together and
// those too far out for that reduction agree with the double-precision model.
TEST(TwoBandSynthesis, FollowsPhasesFarFromZero) {
    const struct {
        const char * what;
        float scale;
    } cases[] = {{"within a turn", 1.0f}, {"thousands of radians", 2500.0f}, {"tens of thousands", 10000.0f}};
    const synth_weights W = weights_for(k_zonos3, 31);
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> rows = frames_for(k_zonos3, 3, 37);
        const size_t row = (size_t) (k_zonos3.n_fft0 + k_zonos3.n_fft1 + 4);
        for (size_t f = 0; f < 3; ++f) {
            for (const int b : {0, 1}) {
                const int n = b == 0 ? k_zonos3.n_fft0 : k_zonos3.n_fft1;
                const size_t at = f * row + (b == 0 ? 0 : (size_t) k_zonos3.n_fft0 + 2) + (size_t) (n / 2 + 1);
                for (size_t k = 0; k <= (size_t) (n / 2); ++k) {
                    // Phases drawn within about 3.14 reach about 7854 at scale 2500 and 31416 at
                    // 10000. The model reads the same scaled floats, so rounding in this product
                    // affects both sides alike.
                    rows[at + k] *= c.scale;
                }
            }
        }
        const vecd want = synth_reference(k_zonos3, W, rows, 3);
        const std::vector<float> got = synthesise(k_zonos3, W, rows, 3, {1});
        ASSERT_EQ(got.size(), want.size());
        EXPECT_LT(max_rel_diff(got, want), 1e-4);
    }
}

TEST(TwoBandSynthesis, FinishGivesTheResampledLengthExactly) {
    const synth_weights W = weights_for(k_zonos3, 3);
    for (const int n : {1, 2, 7, 40}) {
        SCOPED_TRACE(n);
        const std::vector<float> rows = frames_for(k_zonos3, n, 5);
        // T * 735 / 736 rounded up: one frame gives 183.75 and so 184 samples, while 40 frames
        // divide evenly into 7350.
        EXPECT_EQ(synthesise(k_zonos3, W, rows, n, {1}).size(), (size_t) ((184 * n * 735 + 735) / 736));
    }
}

TEST(TwoBandSynthesis, CapsMagnitudesAtOneHundred) {
    const synth_weights W = weights_for(k_small, 13);
    std::vector<float> capped = frames_for(k_small, 4, 17);
    std::vector<float> loud = capped;
    const size_t row = 16 + 48 + 4;
    for (size_t f = 0; f < 4; ++f) {
        // every third log-magnitude of both bands: band 0's 9 values, then band 1's 25 after its phases
        for (const size_t first : {(size_t) 0, (size_t) 18}) {
            for (size_t k = 0; k < (first == 0 ? 9u : 25u); k += 3) {
                capped[f * row + first + k] = std::log(100.0f);
                // exp(9) is about 8100, far above the cap, while log(100) is about 4.6. Once
                // capped, both inputs must give identical samples.
                loud[f * row + first + k] = 9.0f;
            }
        }
    }
    EXPECT_EQ(synthesise(k_small, W, loud, 4, {4}), synthesise(k_small, W, capped, 4, {4}));
}

TEST(TwoBandSynthesis, FinishesOnceAndOnlyAfterFrames) {
    const synth_weights W = weights_for(k_small, 19);
    mtmd_audio_resample_fir idle(W.mixer, W.resample, 16, 48, 4, 16, 15);
    std::vector<float> out;
    // Without any frames there is no tail to flush, so finish adds nothing.
    idle.finish(out);
    EXPECT_TRUE(out.empty());

    mtmd_audio_resample_fir fir(W.mixer, W.resample, 16, 48, 4, 16, 15);
    const std::vector<float> rows = frames_for(k_small, 3, 23);
    fir.push_frames(rows.data(), 3, out);
    fir.finish(out);
    const size_t n = out.size();
    EXPECT_EQ(n, (size_t) ((12 * 15 + 15) / 16));
    // A second finish must not emit the tail again.
    fir.finish(out);
    EXPECT_EQ(out.size(), n);
}

TEST(TwoBandSynthesisDeathTest, RefusesBanksItCannotApply) {
    const struct {
        const char * what;
        size_t mixer, resample;
        int rs_new;
        const char * message;
    } rows[] = {
        {"an even tap count", 12, 15 * 20, 15, "fir_kernel % 2 == 1"},
        {"an odd kernel total", 11, 15 * 20, 15, "mixer.size\\(\\) % 2 == 0"},
        {"a bank not of whole rows", 10, 15 * 20 + 1, 15, "resample.size\\(\\) % \\(size_t\\) rs_new == 0"},
        {"rows shorter than a block", 10, 15 * 14, 15, "rs_len >= rs_orig"},
        {"an odd context", 10, 15 * 19, 15, "\\(rs_len - rs_orig\\) % 2 == 0"},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.what);
        const std::vector<float> mixer(r.mixer, 0.0f), resample(r.resample, 0.0f);
        // Each row breaks the one rule named by its message: 12 values are 6 taps per band, rows
        // of 14 are shorter than a block of 16, and 19 - 16 = 3 cannot be split evenly on both
        // sides. The object is built inside the macro because the constructor itself must stop.
        EXPECT_DEATH(mtmd_audio_resample_fir(mixer, resample, 16, 48, 4, 16, r.rs_new), r.message);
    }
}

}   // namespace
