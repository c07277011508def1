// tiny_voca's CPU vocoder and GRU layer against float64 models of the computation.
#include "speech/models/models.h"
#include "loader/mtmd-model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

namespace {

using vecd = std::vector<double>;
using cd = std::complex<double>;

std::vector<float> seeded(size_t n, uint32_t seed, float scale, float offset = 0.0f) {
    // The numbers come straight from the generator's 32-bit output, which the standard fixes,
    // whereas the algorithm of std::uniform_real_distribution may differ between libraries.
    // Dividing by 2^32 and rescaling gives the range from offset - scale to offset + scale.
    std::mt19937 rng(seed);
    std::vector<float> v(n);
    for (float & x : v) {
        x = offset + scale * (float) ((double) rng() / 4294967296.0 * 2.0 - 1.0);
    }
    return v;
}

// Standard normals by the polar method, the first of each pair from the first draw.
vecd ref_noise(uint32_t seed, size_t n) {
    std::mt19937 rng(seed);
    vecd out;
    while (out.size() < n) {
        // Dropping the low 8 bits leaves 24, which a float holds exactly, so single and double
        // precision start from the same point in [-1, 1).
        const double x = (rng() >> 8) / 16777216.0 * 2.0 - 1.0;
        const double y = (rng() >> 8) / 16777216.0 * 2.0 - 1.0;
        const double s = x * x + y * y;
        // A rejected point still uses up two draws. The rule, including the exclusion of points on
        // the axes, must therefore match the tested generator, or every later sample would be
        // shifted. Excluding zero also keeps log(s) / s finite.
        if (s >= 1.0 || x == 0.0 || y == 0.0) {
            continue;
        }
        const double f = std::sqrt(-2.0 * std::log(s) / s);
        out.push_back(x * f);
        out.push_back(y * f);
    }
    out.resize(n);
    return out;
}

// Gives 256 samples per F0 value as a sum of equal cosines at the multiples of F. f0 must not be
// empty, since the last value is repeated to give the final frame something to interpolate
// towards.
vecd ref_pulse(const std::vector<float> & f0) {
    const size_t nf = f0.size();
    vecd lf(nf + 1);
    for (size_t k = 0; k < nf; ++k) {
        // The floor of 1 Hz keeps the logarithm finite for an F0 of 0 and makes anything below 1
        // behave like 1.
        lf[k] = std::log(std::max(1.0, (double) f0[k]));
    }
    lf[nf] = lf[nf - 1];
    vecd out(nf * 256);
    double sum = 0.0;
    for (size_t i = 0; i < out.size(); ++i) {
        const double c = (i % 256) / 256.0;
        // Interpolating logarithms gives the geometric mean midway: between 100 and 150 Hz the
        // middle is about 122.5 Hz, not 125.
        const double F = std::exp((1 - c) * lf[i / 256] + c * lf[i / 256 + 1]);
        // sum counts periods, and the current sample's step is added before the phase is taken, so
        // the first sample is already one step past phase zero.
        sum += F / 24000.0;
        const double th = std::fmod(sum * 2 * M_PI, 2 * M_PI);
        // N is the fractional number of harmonics below 0.47 of the sample rate. At 100 Hz it is
        // 112.8, so 112 cosines count fully and the 113th by 0.8. The fraction lets harmonics fade
        // in and out as F moves instead of switching abruptly.
        const double N = std::max(1.0, 0.4699999988079071 * 24000.0 / F);
        const int m = (int) N;
        double D = 0.0;   // the cosine sum written out
        for (int j = 1; j <= m; ++j) {
            D += std::cos(j * th);
        }
        // N unit cosines have a mean power of about N / 2, so the factor sqrt(2 / N) keeps the
        // level roughly independent of pitch.
        out[i] = (std::cos((m + 1) * th) * (N - m) + D) * std::sqrt(2.0 / N);
    }
    return out;
}

double lift(int q) { return q == 0 ? 2.0 : 1.0 / (1.0 + 0.25 * q); }

// The STFT filter with direct transforms; cep(f) gives frame f's cepstrum.
template <typename Cep> vecd ref_filter(const vecd & x, int n, int hop, Cep cep) {
    const int L = (int) x.size(), half = n / 2;
    // Half a window of zeros goes in front so that the first samples are covered by several
    // frames. The n + half values beyond L leave room for the last frame, which starts no later
    // than L + half.
    vecd in(n + L + half, 0.0), acc(in.size(), 0.0), pw(in.size(), 0.0);
    std::copy(x.begin(), x.end(), in.begin() + half);
    auto dft = [&](const vecd & v) {
        std::vector<cd> X(n);
        for (int k = 0; k < n; ++k) {
            for (int i = 0; i < n; ++i) {
                // Reducing k * i modulo n keeps the angle within one turn, where the cosine and
                // sine lose less precision.
                X[k] += v[i] * std::polar(1.0, -2 * M_PI * ((long) k * i % n) / n);
            }
        }
        return X;
    };
    for (int f = 0; f <= (L + half) / hop; ++f) {
        const std::vector<cd> C = dft(cep(f));
        vecd fr(n);
        for (int i = 0; i < n; ++i) {
            // This is the periodic Hann window, divided by n and not n - 1. The same window is
            // applied again after the inverse transform.
            fr[i] = (0.5 - 0.5 * std::cos(2 * M_PI * i / n)) * in[f * hop + i];
        }
        const std::vector<cd> S = dft(fr);
        std::vector<cd> Y(n);
        for (int k = 0; k <= half; ++k) {
            // The transformed cepstrum is a log spectrum: its real part, held between -14 and 6,
            // is the log gain and its imaginary part the phase shift. A cepstrum of zeros gives
            // gain 1 and no shift.
            Y[k] = S[k] * std::polar(std::exp(std::min(6.0, std::max(-14.0, C[k].real()))), C[k].imag());
        }
        // The first and the middle bin have no mirror partner, so they must be real for the output
        // to be real. The other upper bins are filled with conjugates below.
        Y[0].imag(0.0);
        Y[half].imag(0.0);
        for (int k = 1; k < half; ++k) {
            Y[n - k] = std::conj(Y[k]);
        }
        for (int i = 0; i < n; ++i) {
            cd y = 0.0;
            for (int k = 0; k < n; ++k) {
                y += Y[k] * std::polar(1.0, 2 * M_PI * ((long) k * i % n) / n);
            }
            const double w = 0.5 - 0.5 * std::cos(2 * M_PI * i / n);
            acc[f * hop + i] += w * y.real() / n;
            // Each sample has been windowed twice, so the sum of squared windows is the weight to
            // divide out at the end. Where that sum is practically zero the output is set to 0
            // instead of dividing.
            pw[f * hop + i] += w * w;
        }
    }
    vecd out(L);
    for (int i = 0; i < L; ++i) {
        out[i] = pw[half + i] > 1e-11 ? acc[half + i] / pw[half + i] : 0.0;
    }
    return out;
}

// The pulse train passes through a 512-point filter with hop 128 and the noise through a 256-point
// one with hop 64, so a 256-sample row spans two harmonic or four noise frames. Both results have
// the same length and are added.
vecd ref_vocode(const std::vector<float> & voc, const std::vector<float> & f0, uint32_t seed) {
    const int nf = (int) f0.size();
    auto row = [&](int r) { return &voc[(size_t) r * 134]; };
    const vecd harm = ref_filter(ref_pulse(f0), 512, 128, [&](int f) {
        vecd c(512, 0.0);
        // The filter asks for more frames than the rows provide. With nf = 1 the harmonic frames
        // run from 0 to 4 and those after 1 reuse it; the noise frames run from 0 to 6 and those
        // after 3 reuse it.
        const int a = std::min(f, 2 * nf - 1);
        const float * A = row(a / 2);
        const float * B = row(std::min(nf - 1, (a + 1) / 2));
        for (int q = 0; q < 80; ++q) {
            c[q] = lift(q) * (A[q] + (double) B[q]) / 2;
        }
        c[0] += A[96 + a % 2];
        for (int q = 1; q <= 16; ++q) {
            c[512 - q] = lift(q) * (A[79 + q] + (double) B[79 + q]) / 2;
        }
        return c;
    });
    const vecd nz = ref_filter(ref_noise(seed, (size_t) nf * 256), 256, 64, [&](int f) {
        vecd c(256, 0.0);
        const int b = std::min(f, 4 * nf - 1);
        for (int q = 0; q < 32; ++q) {
            c[q] = lift(q) * row(b / 4)[98 + q];
        }
        c[0] += row(b / 4)[130 + b % 4];
        return c;
    });
    vecd out(harm.size());
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = harm[i] + nz[i];
    }
    return out;
}

// Writes nothing, so the test using it also depends on the filter passing a buffer that is already
// zero.
void zero_cepstrum(void *, int, float *) {}

}   // namespace

TEST(TinyVocaVocoder, AnAllZeroCepstrumLeavesTheInputUnchanged) {
    struct tcase {
        int n_fft, hop, L;
    };
    // The lengths include 100 samples, shorter than one hop of 128, and 1000, which is not a
    // multiple of the hop of 64, so partial frames at the end are covered.
    for (const tcase c : {tcase{512, 128, 768}, tcase{256, 64, 1000}, tcase{512, 128, 100}, tcase{256, 64, 256}}) {
        SCOPED_TRACE(testing::Message() << c.n_fft << "/" << c.hop << ", " << c.L << " samples");
        const std::vector<float> x = seeded((size_t) c.L, 3, 1.0f);
        std::vector<float> y;
        tiny_voca_stft_filter(x, c.n_fft, c.hop, &zero_cepstrum, nullptr, y);
        ASSERT_EQ(y.size(), x.size());
        for (size_t i = 0; i < x.size(); ++i) {
            ASSERT_NEAR(y[i], x[i], 2e-5) << i;
        }
    }
}

TEST(TinyVocaVocoder, PulseTrainMatchesTheReference) {
    for (const std::vector<float> & f0 : {std::vector<float>{100.0f, 150.0f, 0.0f, 230.0f}, std::vector<float>{440.0f},
                                          std::vector<float>{0.5f, 80.0f}}) {
        const std::vector<float> p = tiny_voca_pulse_train(f0);
        const vecd want = ref_pulse(f0);
        ASSERT_EQ(p.size(), want.size());
        for (size_t i = 0; i < p.size(); ++i) {
            ASSERT_NEAR(p[i], want[i], 2e-4 * (1.0 + std::fabs(want[i]))) << i;
        }
    }
    // an F0 of 0 is a 1 Hz train
    EXPECT_EQ(tiny_voca_pulse_train({0.0f, 0.0f}), tiny_voca_pulse_train({1.0f, 1.0f}));
}

TEST(TinyVocaVocoder, WaveformMatchesTheReference) {
    struct tcase {
        std::vector<float> f0;
        uint32_t seed;
    };
    for (const tcase & c : {tcase{{120.0f}, 1}, tcase{{110.0f, 0.0f, 180.0f}, 7}}) {
        SCOPED_TRACE(c.f0.size());
        const size_t nf = c.f0.size();
        // cepstra of a few tenths, gains that reach both clamps in some frames
        std::vector<float> voc = seeded(nf * 134, 5 + c.seed, 0.3f);
        // Value 96 is the gain of the first harmonic frame of row 0, and 8 pushes its log gain
        // over the upper limit of 6. Value 130 does the same for the first noise frame, where -20
        // falls below -14.
        voc[96] = 8.0f;
        voc[130] = -20.0f;
        // The reference seeds a generator of its own with the same number, so the vocoder must
        // take its noise from the first draw on, with no draws spent elsewhere.
        std::mt19937 rng(c.seed);
        std::vector<float> out;
        tiny_voca_vocode(voc, c.f0, rng, out);
        ASSERT_EQ(out.size(), nf * 256);
        const vecd want = ref_vocode(voc, c.f0, c.seed);
        double peak = 0.0;
        for (double v : want) {
            peak = std::max(peak, std::fabs(v));
        }
        for (size_t i = 0; i < out.size(); ++i) {
            // The tolerance is tied to the loudest sample, since samples near zero come from
            // larger terms cancelling and would fail a relative bound.
            ASSERT_NEAR(out[i], want[i], 1e-4 * peak) << i;
        }
    }
}

TEST(TinyVocaVocoder, TheSameSeedGivesBitIdenticalNoise) {
    const std::vector<float> voc(2 * 134, 0.0f);
    const std::vector<float> f0 = {100.0f, 120.0f};
    auto run = [&](uint32_t seed) {
        std::mt19937 rng(seed);
        std::vector<float> out;
        tiny_voca_vocode(voc, f0, rng, out);
        return out;
    };
    EXPECT_EQ(run(9), run(9));
    EXPECT_NE(run(9), run(10));
    // with flat filters the noise is what remains after the pulse train, first draw first
    const std::vector<float> out = run(9);
    const std::vector<float> pulse = tiny_voca_pulse_train(f0);
    // The noise sequence does not depend on the requested length, so asking for 4 values gives the
    // start of the longer sequence.
    const vecd z = ref_noise(9, 4);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_NEAR(out[i] - pulse[i], z[i], 1e-4) << i;
    }
}

namespace {

// Runs a single direction and returns T rows of H values in time order, also when reverse is set.
// The caller places these rows into the interleaved layout itself.
vecd ref_gru(const mtmd_gru_direction & w, const std::vector<float> & x, int T, int I, int H, bool reverse) {
    vecd out((size_t) T * H), h(H, 0.0);
    auto dot = [](const std::vector<float> & W, size_t row, const double * v, int n) {
        double s = 0.0;
        for (int i = 0; i < n; ++i) {
            s += W[row * n + i] * v[i];
        }
        return s;
    };
    for (int s = 0; s < T; ++s) {
        const int t = reverse ? T - 1 - s : s;
        const vecd xt(x.begin() + (ptrdiff_t) t * I, x.begin() + (ptrdiff_t) (t + 1) * I);
        // The new state is collected separately because rec reads the whole old h for every j.
        // Writing into h directly would mix new values into the later units.
        vecd nh(H);
        for (int j = 0; j < H; ++j) {
            // k selects the block of H rows: 0 for the reset gate, 1 for the update gate, 2 for
            // the candidate.
            auto gate = [&](int k) { return dot(w.weight_ih, k * H + j, xt.data(), I) + w.bias_ih[k * H + j]; };
            auto rec = [&](int k) { return dot(w.weight_hh, k * H + j, h.data(), H) + w.bias_hh[k * H + j]; };
            const double r = 1.0 / (1.0 + std::exp(-(gate(0) + rec(0))));
            const double z = 1.0 / (1.0 + std::exp(-(gate(1) + rec(1))));
            const double n = std::tanh(gate(2) + r * rec(2));
            nh[j] = (1 - z) * n + z * h[j];
        }
        h = nh;
        std::copy(h.begin(), h.end(), out.begin() + (ptrdiff_t) t * H);
    }
    return out;
}

}   // namespace

TEST(TinyVocaGru, BothDirectionsMatchTheReferenceInAnInterleavedBuffer) {
    struct tcase {
        int T, I, H;
    };
    for (const tcase c : {tcase{1, 5, 3}, tcase{6, 13, 8}, tcase{9, 32, 17}}) {
        SCOPED_TRACE(testing::Message() << "T " << c.T << ", I " << c.I << ", H " << c.H);
        const std::vector<float> x = seeded((size_t) (c.T * c.I), 1, 1.0f);
        // Rows are 2 * H wide and hold both directions side by side, after three leading values
        // that no call may touch. The fill of -7 cannot come from a GRU state, which stays between
        // -1 and 1.
        std::vector<float> out((size_t) (c.T * 2 * c.H + 3), -7.0f);
        for (const bool rev : {false, true}) {
            mtmd_gru_direction w;
            w.weight_ih = seeded((size_t) (3 * c.H * c.I), rev ? 2 : 3, 0.6f);
            w.weight_hh = seeded((size_t) (3 * c.H * c.H), rev ? 4 : 5, 0.6f);
            w.bias_ih = seeded((size_t) (3 * c.H), rev ? 6 : 7, 0.3f);
            w.bias_hh = seeded((size_t) (3 * c.H), rev ? 8 : 9, 0.3f);
            // The last two arguments are the start offset and the distance between rows. For H = 8
            // the reverse half of row 2 begins at 3 + 8 + 2 * 16 = 43.
            tiny_voca_gru_layer(w, x.data(), c.T, c.I, c.H, rev, out.data(), 3 + (rev ? c.H : 0), 2 * c.H);
            const vecd want = ref_gru(w, x, c.T, c.I, c.H, rev);
            for (int t = 0; t < c.T; ++t) {
                for (int j = 0; j < c.H; ++j) {
                    ASSERT_NEAR(out[3 + (size_t) t * 2 * c.H + (rev ? c.H : 0) + j], want[(size_t) t * c.H + j], 1e-5);
                }
            }
            if (rev) {
                // the state after the first consumed step (T - 1) is one step from zero on x[T-1]
                std::vector<float> one((size_t) c.H);
                tiny_voca_gru_layer(w, x.data() + (size_t) (c.T - 1) * c.I, 1, c.I, c.H, false, one.data(), 0, 0);
                for (int j = 0; j < c.H; ++j) {
                    // Exact equality is expected because both calls do the same arithmetic on the
                    // same input from a zero state. It would fail if the reverse pass began at the
                    // wrong end or wrote to the wrong row.
                    EXPECT_EQ(out[3 + (size_t) (c.T - 1) * 2 * c.H + c.H + j], one[j]);
                }
            }
        }
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(out[i], -7.0f);   // nothing written before the offset
        }
    }
}
