// Kokoro's harmonic source and inverse transform against float64 models of the computation.
#include "gen-graph-run.h"
#include "speech/models/models.h"
#include "encoders/blocks/mtmd-subcontext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

using vecd = std::vector<double>;

const char * const LW = "a.gen.dec.generator.m_source.l_linear.weight";
const char * const LB = "a.gen.dec.generator.m_source.l_linear.bias";

// The smallest model the harmonic source needs: one linear layer that mixes nine harmonics into
// one sample. w and b are kept so that the reference can use the same numbers.
struct source_model {
    gen_graph_model m{PROJECTOR_TYPE_KOKORO};
    std::vector<float> w, b;
    source_model(const std::vector<float> & weight, float bias) : w(weight), b{bias} {
        m.add(LW, {9}, w);
        m.add(LB, {1}, b);
        m.upload();
    }
};

// The polar method from the generator's raw outputs, written out again.
struct ref_normals {
    std::mt19937 rng;
    double spare = 0.0;
    bool have = false;
    explicit ref_normals(uint32_t seed) : rng(seed) {}
    // Accepted pairs give two normals: a * f is returned first and b * f is saved for the next
    // call. Both this order and drawing a before b matter, since the reference must consume the
    // random stream exactly as the tested code does.
    double next() {
        if (have) {
            have = false;
            return spare;
        }
        for (;;) {
            // The top 24 bits over 2^24 give a value in [0, 1), which is then mapped to [-1, 1).
            const double a = (rng() >> 8) / 16777216.0 * 2.0 - 1.0;
            const double b = (rng() >> 8) / 16777216.0 * 2.0 - 1.0;
            const double q = a * a + b * b;
            // Points outside the unit circle are redrawn, and q = 0 would break the logarithm and
            // the division. For a = b = 0.5, q is 0.5, f is about 1.665 and both normals are about
            // 0.833.
            if (q > 0.0 && q < 1.0 && a != 0.0 && b != 0.0) {
                const double f = std::sqrt(-2.0 * std::log(q) / q);
                spare = b * f;
                have = true;
                return a * f;
            }
        }
    }
};

vecd ref_source(const std::vector<float> & f0, const std::vector<float> & w, double bias, uint32_t seed) {
    const size_t N = f0.size();
    std::vector<vecd> P(N, vecd(10, 0.0));
    for (int h = 1; h <= 9; ++h) {
        double run = 0.0;
        for (size_t i = 0; i < N; ++i) {
            // Cycles per sample of harmonic h at 24000 samples per second; whole cycles are
            // dropped. The running sum times 300 is the phase at each curve value. At 120 Hz the
            // first harmonic advances 0.005 * 300 = 1.5 cycles per value.
            const double v = h * (double) f0[i] / 24000.0;
            run += v - std::floor(v);
            P[i][h] = run * 2.0 * 3.1415927 * 300.0;
        }
    }
    ref_normals z(seed);
    vecd src(N * 300);
    for (size_t s = 0; s < src.size(); ++s) {
        // Linear interpolation between curve values with sample centres aligned, clamped at both
        // ends. Sample 0 lands below zero and is held at value 0; sample 450 lands at 1.0017, just
        // past value 1.
        const double p = std::max(0.0, (s + 0.5) / 300.0 - 0.5);
        const size_t i0 = std::min(N - 1, (size_t) p);
        const size_t i1 = std::min(N - 1, i0 + 1);
        const double t = p - (double) i0;
        // Voicing is strict and not interpolated: exactly 10 counts as unvoiced, and a whole run
        // of 300 samples switches at once.
        const double v = f0[s / 300] > 10.0f ? 1.0 : 0.0;
        double acc = bias;
        // One normal is drawn per harmonic, within the loop over samples. Swapping the loops would
        // hand the same random numbers to different places.
        for (int h = 1; h <= 9; ++h) {
            const double e =
                std::sin((1 - t) * P[i0][h] + t * P[i1][h]) * 0.1 * v + z.next() * (0.003 * v + (0.1 / 3.0) * (1 - v));
            acc += e * w[h - 1];
        }
        src[s] = std::tanh(acc);
    }
    return src;
}

// The periodic form of the window, dividing by 20 and not 19: it is 0 at n = 0, 1 at n = 10, and
// not zero at n = 19.
double hann(int n) { return 0.5 - 0.5 * std::cos(2.0 * M_PI * n / 20.0); }

// 22 values per frame: magnitudes, then phases.
vecd ref_spectrum(const vecd & x) {
    const long L = (long) x.size();
    vecd out;
    // Frames are centred on multiples of 5, including both 0 and L when 5 divides L, hence L / 5 +
    // 1 of them.
    for (long f = 0; f <= L / 5; ++f) {
        for (int part = 0; part < 2; ++part) {
            for (int k = 0; k <= 10; ++k) {
                double re = 0.0, im = 0.0;
                for (int n = 0; n < 20; ++n) {
                    long m = 5 * f - 10 + n;
                    // Reflects at the borders without repeating the edge sample: -10 reads 10, and
                    // L reads L - 2. One reflection is enough only if x has at least 11 samples.
                    m = m < 0 ? -m : (m >= L ? 2 * L - m - 2 : m);
                    re += x[m] * hann(n) * std::cos(2.0 * M_PI * k * n / 20.0);
                    im -= x[m] * hann(n) * std::sin(2.0 * M_PI * k * n / 20.0);
                }
                out.push_back(part == 0 ? std::hypot(re, im) : std::atan2(im, re));
            }
        }
    }
    return out;
}

vecd ref_istft(const std::vector<float> & spec) {
    const size_t S = spec.size() / 22;
    // Fewer than two frames give no samples. Returning here also keeps S - 1 from wrapping around
    // when S is 0.
    if (S <= 1) {
        return {};
    }
    // Overlap-add buffer with 10 extra samples at each end, the half windows that centring put
    // outside the signal.
    vecd acc(5 * (S - 1) + 20, 0.0), ws(acc.size(), 0.0);
    for (size_t f = 0; f < S; ++f) {
        for (int n = 0; n < 20; ++n) {
            double y = 0.0;
            for (int k = 0; k <= 10; ++k) {
                // The first 11 values are log magnitudes. The next 11 go through a sine, so the
                // angle used lies between -1 and 1 radian.
                const double a = std::exp((double) spec[f * 22 + k]);
                const double phi = std::sin((double) spec[f * 22 + 11 + k]);
                // Bins 1 to 9 stand for their mirrored conjugates too and count twice; bins 0 and
                // 10 have no mirror.
                const double c = (k == 0 || k == 10) ? 1.0 : 2.0;
                y += c * a * std::cos(phi + 2.0 * M_PI * k * n / 20.0);
            }
            acc[5 * f + n] += y / 20.0 * hann(n);
            ws[5 * f + n] += hann(n) * hann(n);
        }
    }
    vecd out(5 * (S - 1));
    for (size_t j = 0; j < out.size(); ++j) {
        // Dividing by the summed squared window undoes the analysis and synthesis windowing. Where
        // that sum vanishes the sample is set to zero.
        out[j] = ws[j + 10] > 1e-11 ? acc[j + 10] / ws[j + 10] : 0.0;
    }
    return out;
}

std::vector<float> seeded(size_t n, uint32_t seed, float scale, float offset = 0.0f) {
    std::mt19937 rng(seed);
    std::vector<float> v(n);
    for (float & x : v) {
        // Spreads the raw 32-bit output over offset - scale to offset + scale. The engine's
        // sequence is fixed by the C++ standard, unlike that of the library's distributions, so
        // the test data is the same on every platform.
        x = offset + scale * (float) ((double) rng() / 4294967296.0 * 2.0 - 1.0);
    }
    return v;
}

// Mean windowed energy of a frame over the window's power, from the frame's 11 magnitudes (Parseval).
double mean_power(const std::vector<float> & har) {
    double w2 = 0.0;
    for (int n = 0; n < 20; ++n) {
        w2 += hann(n) * hann(n);
    }
    const size_t frames = har.size() / 22;
    double e = 0.0;
    // Two frames are left out at each end because their windows reach reflected samples, so more
    // than four frames are needed. Frame 2 covers samples 0 to 19.
    for (size_t f = 2; f + 2 < frames; ++f) {   // frames whose window lies inside the signal
        for (int k = 0; k <= 10; ++k) {
            const double a = har[f * 22 + k];
            e += (k == 0 || k == 10 ? 1.0 : 2.0) * a * a / 20.0;
        }
    }
    return e / (double) (frames - 4) / w2;
}

}   // namespace

TEST(KokoroHarmonicSource, SpectrumMatchesTheReference) {
    struct tcase {
        const char * what;
        std::vector<float> f0;
    };
    for (const tcase & c :
         {tcase{"two voiced frames", {120.0f, 180.0f, 150.0f, 220.0f}},
          tcase{"voiced and unvoiced", {0.0f, 10.0f, 10.5f, 300.0f, 95.0f, 0.0f}}, tcase{"one value", {140.0f}}}) {
        SCOPED_TRACE(c.what);
        source_model sm(seeded(9, 21, 1.5f), 0.05f);
        std::mt19937 rng(1234);
        std::vector<float> har;
        // The tested code and the reference both start from seed 1234, and the comparison holds
        // only while they draw in the same order.
        const int n_har = kokoro_harmonic_source(sm.m.model, c.f0, rng, har);
        const size_t L = 300 * c.f0.size();
        ASSERT_EQ(n_har, (int) (L / 5 + 1));
        ASSERT_EQ(har.size(), (size_t) n_har * 22);
        const vecd want = ref_spectrum(ref_source(c.f0, sm.w, sm.b[0], 1234));
        for (size_t f = 0; f < (size_t) n_har; ++f) {
            for (int k = 0; k <= 10; ++k) {
                const double mag = want[f * 22 + k];
                ASSERT_NEAR(har[f * 22 + k], mag, 1e-5) << "frame " << f << " bin " << k;
                if (mag > 1e-3) {   // the phase of a vanishing bin is noise
                    // The difference is wrapped to the nearest turn, so phases of 3.14 and -3.14
                    // count as about 0.003 apart.
                    const double d = std::remainder(har[f * 22 + 11 + k] - want[f * 22 + 11 + k], 2.0 * M_PI);
                    ASSERT_NEAR(d, 0.0, 1e-3) << "frame " << f << " bin " << k;
                }
            }
        }
    }
}

TEST(KokoroHarmonicSource, TwoFramesGiveTheReservationSize) {
    source_model sm(seeded(9, 3, 1.0f), 0.0f);
    std::mt19937 rng(5);
    std::vector<float> har;
    // Four values make 1200 samples, and 1200 / 5 + 1 = 241, the harmonic frame count the
    // decoder's reservation graph uses.
    EXPECT_EQ(kokoro_harmonic_source(sm.m.model, {100.0f, 110.0f, 120.0f, 130.0f}, rng, har), 241);
    EXPECT_EQ(har.size(), 241u * 22);
}

TEST(KokoroHarmonicSource, UnvoicedCurvesArePureNoisePerHarmonic) {
    // one harmonic through the linear layer: the source is tanh of its noise alone
    for (const int h : {1, 5, 9}) {
        // Zero and the threshold itself must both come out as unvoiced.
        for (const float f0 : {0.0f, 10.0f}) {
            SCOPED_TRACE(testing::Message() << "harmonic " << h << ", F0 " << f0);
            std::vector<float> w(9, 0.0f);
            w[h - 1] = 1.0f;
            source_model sm(w, 0.0f);
            std::mt19937 rng(77);
            std::vector<float> har;
            // 80 values make 24000 samples, enough for the measured level to settle within the 3
            // percent allowed below.
            kokoro_harmonic_source(sm.m.model, std::vector<float>(80, f0), rng, har);
            const double sd = 0.1 / 3.0;
            // E tanh(z)^2 = sd^2 - 2 sd^4 + ... for small sd
            EXPECT_NEAR(std::sqrt(mean_power(har)), sd * std::sqrt(1.0 - 2.0 * sd * sd), 0.03 * sd);
        }
    }
}

TEST(KokoroHarmonicSource, FixedSeedsRepeatAndTheRandomSeedDiffers) {
    source_model sm(seeded(9, 8, 1.0f), 0.1f);
    const std::vector<float> f0 = {0.0f, 150.0f, 0.0f, 200.0f};
    // Each call makes a new state from the seed, so equal seeds restart the same sequence and an
    // earlier run cannot affect a later one.
    auto run = [&](uint32_t seed) {
        std::unique_ptr<mtmd_subctx_gen_state> st = mtmd_gen_state_new(nullptr, seed, {});
        std::vector<float> har;
        kokoro_harmonic_source(sm.m.model, f0, st->rng, har);
        return har;
    };
    EXPECT_EQ(run(42), run(42));
    EXPECT_NE(run(42), run(43));
    // The random-seed constant must not act as a fixed seed: two states made with it have to
    // produce different noise.
    EXPECT_NE(run(MTMD_GEN_SEED_RANDOM), run(MTMD_GEN_SEED_RANDOM));
}

TEST(KokoroHarmonicSource, MissingOrMisSizedWeightsThrowWithTheirName) {
    struct tcase {
        const char * name;
        std::vector<int64_t> ne;
    };
    // The empty shape stands for a weight left out of the model. Missing and wrongly sized tensors
    // are expected to give the same message.
    for (const tcase & c : {tcase{LW, {8}}, tcase{LB, {2}}, tcase{LW, {}}}) {
        SCOPED_TRACE(testing::Message() << c.name << " of " << c.ne.size() << " dims");
        gen_graph_model m(PROJECTOR_TYPE_KOKORO);
        if (std::string(c.name) == LW) {
            if (!c.ne.empty()) {
                m.add(LW, c.ne, std::vector<float>((size_t) c.ne[0], 0.1f));
            }
            m.add(LB, {1}, {0.0f});
        } else {
            m.add(LW, {9}, std::vector<float>(9, 0.1f));
            m.add(LB, c.ne, std::vector<float>((size_t) c.ne[0], 0.1f));
        }
        m.upload();
        std::mt19937 rng(1);
        std::vector<float> har;
        try {
            kokoro_harmonic_source(m.model, {100.0f}, rng, har);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error & e) {
            EXPECT_EQ(std::string(e.what()), std::string("kokoro: unexpected tensor ") + c.name);
        }
    }
}

TEST(KokoroIstft, SamplesMatchTheReference) {
    struct tcase {
        size_t frames, samples;
    };
    // The sample count is 5 * (frames - 1), so 7 frames give 30. Zero and one frame cover the
    // empty result.
    for (const tcase c : {tcase{0, 0}, tcase{1, 0}, tcase{2, 5}, tcase{7, 30}, tcase{241, 1200}}) {
        SCOPED_TRACE(c.frames);
        const std::vector<float> spec = seeded(c.frames * 22, 13, 3.0f);
        // The output starts with three stale values, so the test also shows that old content is
        // replaced, even when the result is empty.
        std::vector<float> out(3, 9.0f);
        kokoro_istft(spec, out);
        ASSERT_EQ(out.size(), c.samples);
        const vecd want = ref_istft(spec);
        for (size_t j = 0; j < out.size(); ++j) {
            // Log magnitudes reach 3, a factor of about 20, so the tolerance grows with the size
            // of the expected sample.
            ASSERT_NEAR(out[j], want[j], 1e-4 * (1.0 + std::fabs(want[j]))) << j;
        }
    }
}
