// Two speech streams on one multimodal context against one alone: the qwen3tts pair of the test
// support (its backbone, and a projector file whose code predictor and codec decoder compute, with
// a codec transformer widened to 256 values so that the decoder's products have work) speaks a
// request of 144 frames (two decoder chunks) through the generation helper: start, prompt, one
// step per frame, finish. Side A is one request alone; side B is two requests on the same context
// at once, each from its own thread on its own backbone context. The sides run in turn
// (A B A B ...); each round's ratio is B's audio rate (the samples of both requests over B's wall
// time) over A's. Counters: the ratio's median, lowest and highest round (goal: median at least
// 1.6), both audio rates in samples per second (median, lowest, highest), and the machine's load
// average before and after. Arguments: the context's threads.
#include "base/mtmd-log.h"
#include "bench-interleave.h"
#include "mtmd-helper-gen.h"
#include "qwen3tts-fixtures.h"
#include "qwen3tts-projector-fixture.h"
#include "speech-drive.h"
#include "speech-owners.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace tarn_test;

namespace {

constexpr int N_FRAMES = 144;
constexpr int32_t TOK_A = 21;   // "a" of the backbone's vocabulary

// The pair with the context's threads; the projector file is removed with it.
class speech_streams_pair {
public:
    explicit speech_streams_pair(int n_threads) : dims(q3_file_dims(16, (int64_t) q3_backbone_desc().n_vocab)) {
        dims.tfm_head_dim = 16;
        dims.tfm_ffn = 512;
        path_ = q3_projector_file(dims).write_temp("bench-speech-streams");
        mtmd_context_params p = mtmd_context_params_default();
        p.use_gpu = false;
        p.warmup = true;
        p.print_timings = false;
        p.n_threads = n_threads;
        mctx.reset(mtmd_init_from_file(path_.c_str(), backbone.get(), p));
    }
    ~speech_streams_pair() { std::remove(path_.c_str()); }

    q3_dims dims;
    q3_backbone backbone;
    mtmd_ptr mctx;

private:
    std::string path_;
};

// One request of N_FRAMES frames on a fresh backbone context (made by the caller's thread: the
// support's log capture is not for two threads); the samples it made (0 on failure).
size_t speak(const speech_streams_pair & pair, const arch_context_ptr & ctx, uint32_t seed) {
    helper_ptr h(ctx ? mtmd_helper_gen_audio_init(ctx.get(), pair.mctx.get()) : nullptr);
    if (!h) {
        return 0;
    }
    const std::string text = "hallo";
    mtmd_helper_gen_audio_params p = mtmd_helper_gen_audio_params_default();
    p.text = text.data();
    p.text_len = text.size();
    p.lang = "de";
    p.seed = seed;
    p.wav = 0;
    if (mtmd_helper_gen_audio_start(h.get(), &p) != 0 || decode_whole_prompt(h.get(), 64) != 0) {
        return 0;
    }
    const float * row = tarn_get_embeddings_ith(ctx.get(), -1);
    if (row == nullptr) {
        return 0;
    }
    std::vector<float> hidden(row, row + 16);
    for (int f = 0; f < N_FRAMES; ++f) {
        const float * next = nullptr;
        bool end = false;
        if (mtmd_helper_gen_audio_step(h.get(), TOK_A + (7 * f) % 26, hidden.data(), &next, &end) != 0 || end ||
            next == nullptr) {
            return 0;
        }
        hidden.assign(next, next + 16);
    }
    speech_hand_outs hand;
    if (mtmd_helper_gen_audio_finish(h.get()) != 0 || !hand.take(h.get())) {
        return 0;
    }
    return hand.n_samples;
}

void BM_two_speech_streams(benchmark::State & state) {
    mtmd_log_set([](nabla_log_level, const char *, void *) {}, nullptr);
    const std::string load_before = bench_interleave::loadavg();
    const speech_streams_pair pair((int) state.range(0));
    if (!pair.mctx) {
        state.SkipWithError("the pair does not load");
        return;
    }
    size_t n_one = 0;
    const auto one = [&]() -> size_t { return n_one = speak(pair, pair.backbone.context(), 1); };
    const auto two = [&]() -> size_t {
        const arch_context_ptr ctx_a = pair.backbone.context();
        const arch_context_ptr ctx_b = pair.backbone.context();
        size_t a = 0;
        std::thread other([&] { a = speak(pair, ctx_a, 2); });
        const size_t b = speak(pair, ctx_b, 3);
        other.join();
        return a != 0 && b != 0 ? a + b : 0;
    };
    if (!bench_interleave::run_rates(state, 9, one, two, "one_samples_per_s", "two_samples_per_s")) {
        return;
    }
    state.counters["samples_per_request"] = (double) n_one;
    mtmd_log_set(nullptr, nullptr);
    fprintf(stderr, "load average before: %s, after: %s\n", load_before.c_str(), bench_interleave::loadavg().c_str());
}

}   // namespace

BENCHMARK(BM_two_speech_streams)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
