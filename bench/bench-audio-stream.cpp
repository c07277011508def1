// A 10-minute live stream of each marker-publishing kind on its tiny encoder (the test fixtures
// beside the tiny text model, 2 threads), fed 320 ms of audio and stepped once per 320 ms piece.
//
// Two streams of one kind run side by side: an old one, first taken through 8 minutes of audio,
// and a young one that starts fresh. Their steps then alternate (young A, old B, A B ...) through
// the old stream's last two minutes and the young one's first two, and the round's figure is the
// old stream's process CPU time over that stretch against the young one's. The stretch is two
// minutes, not one, because 120 s is the shortest span that holds a whole number of every kind's
// encoder calls (0.48 s steps, 4 s chunks, 30 s windows) and of 320 ms pieces: a one-minute
// stretch holds 14 higgs_audio chunks at the start and 15 at the end, a 7% difference that is no
// slowdown. Five rounds, each with fresh streams. Counters:
//
// - last_over_first_median / _min / _max: CPU time per step at the end of the 10 minutes over the
//   start (goal: median at most 1.1: the streams never re-encode and drop what they consumed);
// - rtf_median: a stream's CPU time over all its 10 minutes, per second of audio (below 1 keeps
//   up with live audio on CPU time alone).
#include "audio-stream-fixtures.h"
#include "bench-interleave.h"
#include "mtmd-audio-stream.h"
#include "mtmd-log.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

constexpr int64_t kRate = 16000;   // every fixture's front end
constexpr int64_t kPiece = kRate * 320 / 1000;
constexpr int64_t kPiecesAlone = kRate * 480 / kPiece;      // 1500: the old stream's head start
constexpr int64_t kPiecesCompared = kRate * 120 / kPiece;   // 375

double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (double) ts.tv_sec + 1e-9 * (double) ts.tv_nsec;
}

struct stream_deleter {
    void operator()(mtmd_audio_stream * s) const { mtmd_audio_stream_free(s); }
};

// One live stream over a seeded clip that never repeats: a piece in, a step, rows taken.
struct live_stream {
    std::unique_ptr<mtmd_audio_stream, stream_deleter> s;
    std::mt19937 rng;
    std::uniform_real_distribution<float> dist{-0.5f, 0.5f};
    std::vector<float> piece = std::vector<float>((size_t) kPiece);
    int64_t n_pieces = 0;
    double cpu = 0.0;   // process CPU time of all its steps

    live_stream(mtmd_context * ctx, uint32_t seed) :
        s(mtmd_audio_stream_init(ctx, mtmd_audio_stream_params_default())), rng(seed) {}

    // False when the stream fails.
    bool step() {
        for (size_t i = 0; i < piece.size(); ++i) {
            const double t = (double) (n_pieces * kPiece + (int64_t) i);
            piece[i] = dist(rng) * (float) (0.55 + 0.45 * std::sin(t / 2500.0));
        }
        const double t0 = cpu_seconds();
        mtmd_audio_stream_add_samples(s.get(), piece.data(), piece.size());
        const int32_t r = mtmd_audio_stream_step(s.get(), -1);
        if (r > 0) {
            benchmark::DoNotOptimize(mtmd_audio_stream_get_embd(s.get()));
        }
        cpu += cpu_seconds() - t0;
        ++n_pieces;
        return r >= 0;
    }
};

void BM_TenMinuteStream(benchmark::State & state, const std::string & kind) {
    mtmd_log_set([](nabla_log_level, const char *, void *) {}, nullptr);
    stream_env env(kind);
    if (!env.ctx) {
        state.SkipWithError("the fixture context did not load");
        return;
    }
    std::vector<double> ratios, rtfs;
    for (auto _ : state) {
        live_stream old_s(env.ctx.get(), 3);
        live_stream young(env.ctx.get(), 4);
        if (!old_s.s || !young.s) {
            state.SkipWithError("no stream");
            return;
        }
        for (int64_t i = 0; i < kPiecesAlone; ++i) {
            if (!old_s.step()) {
                state.SkipWithError("the old stream failed");
                return;
            }
        }
        const double o0 = old_s.cpu;
        for (int64_t i = 0; i < kPiecesCompared; ++i) {
            if (!young.step() || !old_s.step()) {
                state.SkipWithError("a stream failed");
                return;
            }
        }
        ratios.push_back((old_s.cpu - o0) / young.cpu);
        rtfs.push_back(old_s.cpu / ((double) (old_s.n_pieces * kPiece) / (double) kRate));
    }
    bench_interleave::report(state, ratios, "last_over_first");
    bench_interleave::report(state, rtfs, "rtf");
}

}   // namespace

BENCHMARK_CAPTURE(BM_TenMinuteStream, gemma4a, std::string("gemma4a"))->Iterations(5)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_TenMinuteStream, higgs_audio, std::string("higgs_audio"))->Iterations(5)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_TenMinuteStream, vibevoice_asr, std::string("vibevoice_asr"))
    ->Iterations(5)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_TenMinuteStream, lfm3a, std::string("lfm3a"))->Iterations(5)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
