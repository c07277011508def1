// A 10-minute live stream of each stream kind on its tiny encoder (the test fixtures beside the
// tiny text model, 2 threads), fed 320 ms of audio and stepped once per 320 ms piece. The kinds
// that take the sampled token back (moshi, voxtral_rt, lfm3a live) are stepped, per piece, until
// nothing more is ready, a stand-in model passing a token per row: a letter for moshi and
// voxtral_rt, three letters and "<|text_end|>" after every lfm3a live block. moshi's encoder is the
// tests' stub (its graph is not there), so its figures are the stream's own cost.
//
// Two streams of one kind run side by side: an old one, first taken through 8 minutes of audio,
// and a young one that starts fresh. Their steps then alternate (young A, old B, A B ...) through
// the old stream's last two minutes and the young one's first two, and the round's figure is the
// old stream's process CPU time over that stretch against the young one's. The stretch is two
// minutes, not one, because 120 s is the shortest span that holds a whole number of every kind's
// encoder calls (0.48 s steps, 4 s chunks, 30 s windows, 0.96 s live blocks, 15 and 30 s live
// segments) and of 320 ms pieces: a one-minute stretch holds 14 higgs_audio chunks at the start and
// 15 at the end, a 7% difference that is no slowdown. Five rounds, each with fresh streams.
// Counters:
//
// - last_over_first_median / _min / _max: CPU time per step at the end of the 10 minutes over the
//   start (goal: median at most 1.1: the streams never re-encode and drop what they consumed);
// - rtf_median: a stream's CPU time over all its 10 minutes, per second of audio (below 1 keeps
//   up with live audio on CPU time alone).
#include "audio-stream-fixtures.h"
#include "bench-interleave.h"
#include "audio/stream/mtmd-audio-stream.h"
#include "base/mtmd-log.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

constexpr int64_t kPiecesAlone = 480 * 1000 / 320;      // 1500: the old stream's head start
constexpr int64_t kPiecesCompared = 120 * 1000 / 320;   // 375

// How a kind is opened and stepped.
struct kind_desc {
    std::string kind;
    bool feedback = false;   // steps take the sampled token back
    bool live = false;       // lfm3a with a prompt
};

const std::vector<int32_t> k_live_prompt = {72, 105, 58};

double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (double) ts.tv_sec + 1e-9 * (double) ts.tv_nsec;
}

struct stream_deleter {
    void operator()(mtmd_audio_stream * s) const { mtmd_audio_stream_free(s); }
};

// One live stream over a seeded clip that never repeats: a piece in, a step (for the feedback
// kinds, steps until nothing is ready), rows taken.
struct live_stream {
    std::unique_ptr<mtmd_audio_stream, stream_deleter> s;
    kind_desc desc;
    std::mt19937 rng;
    std::uniform_real_distribution<float> dist{-0.5f, 0.5f};
    int64_t rate = 0;
    std::vector<float> piece;
    int64_t n_pieces = 0;
    double cpu = 0.0;   // process CPU time of all its steps
    int32_t text_end = -1;
    bool writing = false;   // lfm3a live: the model writes about the last block
    int to_write = 0;

    live_stream(mtmd_context * ctx, const kind_desc & d, uint32_t seed) : desc(d), rng(seed) {
        mtmd_audio_stream_params p = mtmd_audio_stream_params_default();
        if (d.live) {
            p.prompt_tokens = k_live_prompt.data();
            p.n_prompt_tokens = k_live_prompt.size();
            tarn_token id[2];
            const char * t = "<|text_end|>";
            if (tarn_tokenize(ctx->vocab, t, (int32_t) strlen(t), id, 2, false, true) == 1) {
                text_end = id[0];
            }
        }
        s.reset(mtmd_audio_stream_init(ctx, p));
        rate = mtmd_get_audio_sample_rate(ctx);
        piece.resize((size_t) (rate * 320 / 1000));
    }

    int32_t letter() { return 65 + (int32_t) (rng() % 26); }

    // The feedback kinds' steps of one piece.
    int32_t step_feedback() {
        int32_t r = 0;
        for (int i = 0; i < 10000; ++i) {
            int32_t token = letter();
            if (desc.live) {
                token = !writing ? -1 : to_write > 0 ? letter() : text_end;
            }
            const bool text = desc.live && writing && to_write > 0;
            r = mtmd_audio_stream_step(s.get(), token);
            if (r > 0) {
                benchmark::DoNotOptimize(mtmd_audio_stream_get_embd(s.get()));
            }
            if (text) {
                --to_write;
                continue;
            }
            if (desc.live) {
                writing = r > 0;
                to_write = r > 0 ? 3 : 0;
            }
            if (r <= 0) {
                return r;
            }
        }
        return -2;
    }

    // False when the stream fails.
    bool step() {
        for (size_t i = 0; i < piece.size(); ++i) {
            const double t = (double) (n_pieces * (int64_t) piece.size() + (int64_t) i);
            piece[i] = dist(rng) * (float) (0.55 + 0.45 * std::sin(t / 2500.0));
        }
        const double t0 = cpu_seconds();
        mtmd_audio_stream_add_samples(s.get(), piece.data(), piece.size());
        int32_t r = 0;
        if (desc.feedback) {
            r = step_feedback();
        } else {
            r = mtmd_audio_stream_step(s.get(), -1);
            if (r > 0) {
                benchmark::DoNotOptimize(mtmd_audio_stream_get_embd(s.get()));
            }
        }
        cpu += cpu_seconds() - t0;
        ++n_pieces;
        return r >= 0;
    }
};

void BM_TenMinuteStream(benchmark::State & state, const kind_desc & desc) {
    mtmd_log_set([](nabla_log_level, const char *, void *) {}, nullptr);
    stream_text_model tm;
    tm.feedback = desc.feedback;
    stream_env env(desc.kind, tm);
    if (!env.ctx) {
        state.SkipWithError("the fixture context did not load");
        return;
    }
    std::vector<double> ratios, rtfs;
    for (auto _ : state) {
        live_stream old_s(env.ctx.get(), desc, 3);
        live_stream young(env.ctx.get(), desc, 4);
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
        rtfs.push_back(old_s.cpu / ((double) old_s.n_pieces * 0.32));
    }
    bench_interleave::report(state, ratios, "last_over_first");
    bench_interleave::report(state, rtfs, "rtf");
}

}   // namespace

BENCHMARK_CAPTURE(BM_TenMinuteStream, gemma4a, kind_desc{"gemma4a"})->Iterations(5)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_TenMinuteStream, higgs_audio, kind_desc{"higgs_audio"})->Iterations(5)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_TenMinuteStream, vibevoice_asr, kind_desc{"vibevoice_asr"})
    ->Iterations(5)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_TenMinuteStream, lfm3a, kind_desc{"lfm3a"})->Iterations(5)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_TenMinuteStream, moshi, kind_desc{"moshi", true})->Iterations(5)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_TenMinuteStream, voxtral_rt, kind_desc{"voxtral_rt", true})
    ->Iterations(5)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_TenMinuteStream, lfm3a_live, kind_desc{"lfm3a", true, true})
    ->Iterations(5)
    ->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
