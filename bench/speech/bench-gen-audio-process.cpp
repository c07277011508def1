// The generation dispatcher's own cost on a qwen3tts code step. A tiny qwen3tts generator (the
// hand-made model of the test support) runs one code step through mtmd_gen_audio_process, and the
// same request straight through the generation sub-context's encode on a second stream of the
// same context. The two run in turn (A B A B ...), STEPS steps each per round; the counter
// "share" is encode's time over the dispatcher's, per round: its median, lowest and highest round.
// Goal: a median of at least 0.95.
#include "bench-interleave.h"
#include "gen-context.h"
#include "speech/mtmd-gen-audio.h"
#include "speech/mtmd-gen-state.h"
#include "qwen3tts-gen-fixture.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

using namespace tarn_test;

namespace {

constexpr int ROUNDS = 40;
constexpr int STEPS = 20;

void BM_gen_audio_process_code_step(benchmark::State & state) {
    q3_dims d;
    gen_graph_model m(PROJECTOR_TYPE_QWEN3TTS_GEN, 512);
    q3_add_model(m, d);
    m.upload();
    std::unique_ptr<mtmd_context> ctx = gen_context_over(m, 4);
    mtmd_gen_state * via_process = mtmd_gen_state_init(ctx.get(), 1);
    std::unique_ptr<mtmd_subctx_gen_state> via_encode = ctx->ctx_gen->gen_state_init(1);
    if (via_process == nullptr || !via_encode) {
        state.SkipWithError("no generation state");
        return;
    }
    const std::vector<float> hidden = q3_seeded((size_t) d.width, 41, 1.0f);
    mtmd_gen_audio_params p;
    p.code0 = 5;
    p.hidden = hidden.data();
    p.top_k = 6;
    p.top_p = 1.0f;
    p.temperature = 0.9f;
    bool failed = false;
    const auto through_process = [&] {
        for (int s = 0; s < STEPS; ++s) {
            mtmd_gen_audio_output out;
            failed |= mtmd_gen_audio_process(ctx.get(), via_process, &p, &out) != 0;
            benchmark::DoNotOptimize(out.codes);
        }
    };
    // the same request as the code step makes it
    const auto through_encode = [&] {
        for (int s = 0; s < STEPS; ++s) {
            mtmd_image_f32_batch batch = mtmd_image_f32_batch_from_rows((int32_t) d.width, hidden.data(), 1);
            std::vector<float> embd((size_t) d.width, 0.0f);
            std::vector<int32_t> codes;
            std::vector<float> feats;
            bool eos = false;
            mtmd_encode_params ep;
            ep.n_threads = ctx->n_threads;
            ep.imgs = &batch;
            ep.gen_process = MTMD_SUBCTX_GEN_PROCESS_STEP;
            ep.code0 = p.code0;
            ep.top_k = p.top_k;
            ep.top_p = p.top_p;
            ep.temperature = p.temperature;
            ep.out_embd = &embd;
            ep.out_codes = &codes;
            ep.out_feats = &feats;
            ep.out_eos = &eos;
            ep.gen_state = via_encode.get();
            failed |= !ctx->ctx_gen->encode(ep);
            benchmark::DoNotOptimize(codes.data());
        }
    };
    bench_interleave::run(
        state, ROUNDS, through_process, through_encode,
        [](double t_process, double t_encode) { return t_encode / t_process; }, "share");
    if (failed) {
        state.SkipWithError("a step failed");
    }
    mtmd_gen_state_free(via_process);
}

}   // namespace

BENCHMARK(BM_gen_audio_process_code_step)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
