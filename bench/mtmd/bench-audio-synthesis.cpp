// Host-side waveform synthesis on one thread at real sizes:
// - 10 s of zonos3 two-band synthesis (spectra of 736 and 2208 points, hop 184, a crossover of two
//   63-tap kernels, the 736 -> 735 polyphase resampler with rows of 800 taps), pushed 8 frames at a
//   time as a codec would hand them over, then finished;
// - 10 s of a 400/100 streaming inverse STFT at 24 kHz;
// - 10 s of chatterbox's host vocoding at 24 kHz without its vocoder graph: the excitation of an
//   F0 track (9 sines and 9 normal draws per sample), its 16-point spectrum and the inverse of as
//   many frames with overlap-add;
// each as a real-time factor (seconds of audio per second of wall time; goal >= 50).
// The FIR loops alone (the crossover and the resampler over the 10 s signal) are set against the
// same sums done as plain dot products of the same taps and samples (goal: >= 0.7 of their rate).
//
// Every figure is a median over rounds with its lowest and highest round; the FIR ratio
// alternates the two sides (A B A B ...) in one process, as the machine may be shared.
#include "bench-interleave.h"
#include "speech/models/models.h"
#include "speech/models/mtmd-audio-chatterbox.h"
#include "audio/mtmd-audio-fft.h"
#include "speech/models/mtmd-audio-resample-fir.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

constexpr int ROUNDS = 9;
constexpr int N0 = 736, N1 = 2208, HOP = 184, TAPS = 63, RS_ORIG = 736, RS_NEW = 735, RS_LEN = 800;
constexpr double ZONOS3_RATE = 44100.0;
constexpr int FRAMES_10S = (int) (10.0 * ZONOS3_RATE * RS_ORIG / RS_NEW / HOP) + 1;

std::vector<float> uniform(size_t n, float lo, float hi, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(n);
    for (float & x : v) {
        x = d(rng);
    }
    return v;
}

struct zonos3_banks {
    std::vector<float> mixer = uniform(2 * TAPS, -0.05f, 0.05f, 1);
    std::vector<float> resample = uniform((size_t) RS_NEW * RS_LEN, -0.01f, 0.01f, 2);
};

const zonos3_banks & banks() {
    static const zonos3_banks b;
    return b;
}

void BM_two_band_synthesis_10s(benchmark::State & state) {
    const int row = N0 + N1 + 4;
    std::vector<float> rows = uniform((size_t) row * FRAMES_10S, -4.0f, 2.0f, 3);
    std::vector<float> out;
    out.reserve((size_t) (11 * ZONOS3_RATE));
    const auto once = [&] {
        mtmd_audio_resample_fir fir(banks().mixer, banks().resample, N0, N1, HOP, RS_ORIG, RS_NEW);
        out.clear();
        for (int f = 0; f < FRAMES_10S; f += 8) {
            fir.push_frames(rows.data() + (size_t) f * row, std::min(8, FRAMES_10S - f), out);
        }
        fir.finish(out);
    };
    once();
    const double audio_s = (double) out.size() / ZONOS3_RATE;
    std::vector<double> rtf;
    for (auto _ : state) {
        for (int i = 0; i < ROUNDS; ++i) {
            rtf.push_back(audio_s / bench_interleave::seconds(once));
        }
    }
    bench_interleave::report(state, rtf, "realtime_x");
    state.counters["audio_s"] = audio_s;
}

void BM_istft_400_100_10s(benchmark::State & state) {
    constexpr int N_FFT = 400, H = 100, N_BINS = N_FFT / 2 + 1;
    constexpr double RATE = 24000.0;
    const int n_frames = (int) (10.0 * RATE / H);
    const std::vector<float> spectra = uniform((size_t) n_frames * 2 * N_BINS, -1.0f, 1.0f, 4);
    size_t n_samples = 0;
    const auto once = [&] {
        mtmd_stft st;
        mtmd_stft_init(st, N_FFT, H);
        n_samples = 0;
        for (int f = 0; f < n_frames; ++f) {
            n_samples += mtmd_istft_frame(st, spectra.data() + (size_t) f * 2 * N_BINS).size();
        }
        n_samples += mtmd_istft_flush(st).size();
    };
    once();
    const double audio_s = (double) n_samples / RATE;
    std::vector<double> rtf;
    for (auto _ : state) {
        for (int i = 0; i < ROUNDS; ++i) {
            rtf.push_back(audio_s / bench_interleave::seconds(once));
        }
    }
    bench_interleave::report(state, rtf, "realtime_x");
}

void BM_chatterbox_source_transforms_10s(benchmark::State & state) {
    constexpr double RATE = 24000.0;
    const int n_f0 = (int) (10.0 * RATE / MTMD_CHATTERBOX_F0_HOP);
    std::vector<float> f0 = uniform((size_t) n_f0, 80.0f, 320.0f, 5);
    for (size_t i = 0; i < f0.size(); i += 7) {
        f0[i] = 0.0f;   // some unvoiced frames
    }
    const std::vector<float> weight = uniform(MTMD_CHATTERBOX_N_HARMONICS, -0.5f, 0.5f, 6);
    const size_t n_frames = (size_t) n_f0 * MTMD_CHATTERBOX_F0_HOP / 4 + 1;
    // the vocoder graph's output stands in as log-magnitudes and phases of the same frame count
    const std::vector<float> spectrum = uniform(n_frames * MTMD_CHATTERBOX_FRAME, -3.0f, 3.0f, 7);
    std::vector<float> source, sstft, audio;
    std::mt19937 rng(8);
    const auto once = [&] {
        mtmd_chatterbox_source(weight.data(), 0.01f, f0, rng, source);
        mtmd_chatterbox_stft(source, sstft);
        mtmd_chatterbox_istft(spectrum, source.size(), audio);
    };
    once();
    const double audio_s = (double) audio.size() / RATE;
    std::vector<double> rtf;
    for (auto _ : state) {
        for (int i = 0; i < ROUNDS; ++i) {
            rtf.push_back(audio_s / bench_interleave::seconds(once));
        }
    }
    bench_interleave::report(state, rtf, "realtime_x");
    state.counters["audio_s"] = audio_s;
}

// The crossover and the resampler's blocks over 10 s of band signals, against the same sums as
// plain dot products of the same taps and samples: one per crossover output and band, one matrix-vector
// product of the bank per resampler block.
void BM_Interleaved_fir_over_dot(benchmark::State & state) {
    const int64_t T = (int64_t) HOP * FRAMES_10S;
    const int64_t pad = (RS_LEN - RS_ORIG) / 2;
    const std::vector<float> band0 = uniform((size_t) (T + TAPS), -1.0f, 1.0f, 5);
    const std::vector<float> band1 = uniform((size_t) (T + TAPS), -1.0f, 1.0f, 6);
    std::vector<float> mixed((size_t) (T + 2 * RS_LEN), 0.0f);   // zero context on both sides
    const int64_t n_blocks = T / RS_ORIG;
    std::vector<float> out((size_t) (n_blocks * RS_NEW));
    const double macs = (double) T * 2 * TAPS + (double) n_blocks * RS_NEW * RS_LEN;

    const auto fir = [&] {
        mtmd_fir_crossover(banks().mixer.data(), TAPS, band0.data(), band1.data(), T, mixed.data() + RS_LEN);
        mtmd_fir_resample(banks().resample.data(), RS_NEW, RS_LEN, mixed.data() + RS_LEN - pad, RS_ORIG, n_blocks,
                          out.data());
        benchmark::DoNotOptimize(out.data());
    };
    const auto dot = [&] {
        const float * mixer = banks().mixer.data();
        for (int64_t t = 0; t < T; ++t) {
            float y0 = 0.0f;
            float y1 = 0.0f;
            kokoro_matvec(mixer, band0.data() + t, 1, TAPS, &y0);
            kokoro_matvec(mixer + TAPS, band1.data() + t, 1, TAPS, &y1);
            mixed[(size_t) (RS_LEN + t)] = y0 + y1;
        }
        for (int64_t b = 0; b < n_blocks; ++b) {
            kokoro_matvec(banks().resample.data(), mixed.data() + RS_LEN - pad + b * RS_ORIG, RS_NEW, RS_LEN,
                          out.data() + b * RS_NEW);
        }
        benchmark::DoNotOptimize(out.data());
    };
    bench_interleave::run(
        state, ROUNDS, fir, dot, [](double ta, double tb) { return tb / ta; }, "rate_vs_dot");
    const double t_fir = bench_interleave::seconds(fir);
    state.counters["GMAC_per_s_fir"] = macs / t_fir * 1e-9;
}

}   // namespace

BENCHMARK(BM_two_band_synthesis_10s)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_istft_400_100_10s)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_chatterbox_source_transforms_10s)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Interleaved_fir_over_dot)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
