// The speech-generation helper's own cost per step. A tiny soprano backbone (one layer, width 16)
// steps through the helper (token check, hidden-state copy, a one-token batch, the backbone decode,
// the next-state copy) with the generation calls of the recording stand-in; the same decode is
// also timed bare on a second context of the same model: one token at the same position, then the
// last output's embeddings. The two run in turn, one step each (A B A B ...), over requests of 200
// steps; counters give the median helper and bare times, and the median share of the step the
// helper adds, (helper - bare) / helper, with its 10th and 90th percentiles. Goal: below 5%.
#include "bench-interleave.h"
#include "fake-gen-audio.h"
#include "mtmd-helper-gen.h"
#include "soprano-fixtures.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

constexpr int N_STEPS = 200;

double pct(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[(size_t) (p * (double) (v.size() - 1))];
}

using bench_interleave::seconds_since;

void BM_gen_audio_step_share(benchmark::State & state) {
    fake_gen_audio fake;
    fake.info = {3, 32000, 1, 0, "", 0};
    soprano_backbone bb;
    arch_context_ptr ctx = bb.context(256);
    arch_context_ptr bare = bb.context(256);
    mtmd_helper_gen_audio * h = mtmd_helper_gen_audio_init(ctx.get(), nullptr);
    if (!ctx || !bare || h == nullptr) {
        state.SkipWithError("no backbone");
        return;
    }
    const std::string text = "abcdefgh";
    const std::vector<tarn_token> prompt = {SOPRANO_TOK_STOP, SOPRANO_TOK_TEXT, 6, 7, 8, 9, 10, 11, 12, 13,
                                            SOPRANO_TOK_START};
    arch_batch_ptr batch(tarn_batch_ext_init(bare.get()));
    std::vector<double> t_helper, t_bare, share;
    std::vector<float> hidden(16), bare_hidden(16);
    for (auto _ : state) {
        mtmd_helper_gen_audio_params p = mtmd_helper_gen_audio_params_default();
        p.text = text.data();
        p.text_len = text.size();
        p.seed = 1;
        if (mtmd_helper_gen_audio_start(h, &p) != 0 || mtmd_helper_gen_audio_decode_prompt(h, 64) != 0) {
            state.SkipWithError("start failed");
            break;
        }
        tarn_memory_seq_rm(tarn_get_memory(bare.get()), 0, 0, -1);
        tarn_batch_ext_clear(batch.get());
        for (size_t i = 0; i < prompt.size(); i++) {
            const int32_t idx = tarn_batch_ext_add_token(batch.get(), 0, prompt[i]);
            const tarn_pos pos = (tarn_pos) i;
            tarn_batch_ext_set_pos_multi(batch.get(), idx, &pos);
            tarn_batch_ext_set_output(batch.get(), idx, i + 1 == prompt.size());
        }
        tarn_process(bare.get(), 1, batch.get());
        const float * h0 = tarn_get_embeddings_ith(ctx.get(), -1);
        hidden.assign(h0, h0 + 16);
        for (int s = 0; s < N_STEPS; s++) {
            const tarn_token tok = (tarn_token) (6 + s % 26);
            auto t0 = std::chrono::steady_clock::now();
            const float * next = nullptr;
            bool end = false;
            const int32_t rc = mtmd_helper_gen_audio_step(h, tok, hidden.data(), &next, &end);
            const double a = seconds_since(t0);
            if (rc != 0 || next == nullptr) {
                state.SkipWithError("step failed");
                break;
            }
            hidden.assign(next, next + 16);

            t0 = std::chrono::steady_clock::now();
            tarn_batch_ext_clear(batch.get());
            const int32_t idx = tarn_batch_ext_add_token(batch.get(), 0, tok);
            const tarn_pos pos = (tarn_pos) (prompt.size() + (size_t) s);
            tarn_batch_ext_set_pos_multi(batch.get(), idx, &pos);
            tarn_batch_ext_set_output(batch.get(), idx, true);
            tarn_process(bare.get(), 1, batch.get());
            const float * e = tarn_get_embeddings_ith(bare.get(), -1);
            bare_hidden.assign(e, e + 16);
            const double b = seconds_since(t0);
            benchmark::DoNotOptimize(bare_hidden.data());
            t_helper.push_back(a);
            t_bare.push_back(b);
            share.push_back((a - b) / a);
        }
    }
    mtmd_helper_gen_audio_free(h);
    if (share.empty()) {
        return;
    }
    state.counters["helper us"] = pct(t_helper, 0.5) * 1e6;
    state.counters["bare us"] = pct(t_bare, 0.5) * 1e6;
    state.counters["share median"] = pct(share, 0.5);
    state.counters["share p10"] = pct(share, 0.1);
    state.counters["share p90"] = pct(share, 0.9);
    state.counters["pairs"] = (double) share.size();
}

}   // namespace

BENCHMARK(BM_gen_audio_step_share)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(3);

BENCHMARK_MAIN();
