// Decoding and encoding media chunks, against their peers measured in the same run, in
// interleaved rounds so that both sides see the same machine load:
//
// - decode: mtmd_helper_decode_media_chunk on a 1024-token picture chunk (n_batch 1024) against
//   tarn_process on a hand-built batch of the same rows at the same positions, each into a fresh
//   sequence of the tiny "tarn" text model of the test support (rows of 8 floats, so the figure
//   is dominated by what the helper adds around the text model); goal: helper / hand-built rate
//   >= 0.95;
// - batch: 8 equal pictures in one media batch against 8 single mtmd_encode_chunk calls (the
//   tiny internvl projector of the test support); goal: the batch not slower (ratio >= 1).
//
// Each figure is the median over the rounds of the per-round ratio (peer time / our time), with
// the min and max, and the load average before and after.
#include "context/mtmd-helper-embd-batch.h"
#include "mtmd-media-env.h"

#include "bench-graph-products.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

using bench_graph::loadavg;
using bench_graph::median;
using bench_graph::seconds_since;

namespace {

constexpr int ROUNDS = 15;

tarn_context * text_context(tarn_model * model) {
    tarn_context_params p = tarn_context_default_params();
    p.n_ctx = 2048;
    p.n_batch = 1024;
    p.n_ubatch = 1024;
    p.n_threads = 4;
    return tarn_init_from_model(model, p);
}

double time_helper(mtmd_context & ctx, tarn_context * lctx, const mtmd_input_chunk * chunk, const float * rows) {
    tarn_memory_clear(tarn_get_memory(lctx), true);
    const auto t0 = std::chrono::steady_clock::now();
    tarn_pos after = 0;
    if (mtmd_helper_decode_media_chunk(&ctx, lctx, chunk, rows, 0, 0, 1024, &after, nullptr, nullptr) != 0) {
        std::fprintf(stderr, "helper decode failed\n");
    }
    return seconds_since(t0);
}

double time_hand_built(mtmd_context & ctx, tarn_context * lctx, const mtmd_input_chunk * chunk, const float * rows) {
    tarn_memory_clear(tarn_get_memory(lctx), true);
    const auto t0 = std::chrono::steady_clock::now();
    const int32_t n = (int32_t) mtmd_input_chunk_get_n_tokens(chunk);
    tarn_batch_ext * b = tarn_batch_ext_init(lctx);
    for (int32_t i = 0; i < n; i++) {
        const tarn_batch_ext_embd e = {rows + (size_t) i * tarn_test::k_width, 1, (uint64_t) tarn_test::k_width};
        const int32_t idx = tarn_batch_ext_add_embd(b, 0, e);
        const tarn_pos p[4] = {i, i, i, i};
        tarn_batch_ext_set_pos_multi(b, idx, p);
    }
    const bool non_causal = mtmd_decode_use_non_causal(&ctx, chunk);
    tarn_set_causal_attn(lctx, !non_causal);
    if (tarn_process(lctx, 1, b) != 0) {
        std::fprintf(stderr, "hand-built decode failed\n");
    }
    tarn_set_causal_attn(lctx, true);
    tarn_batch_ext_free(b);
    return seconds_since(t0);
}

void report(benchmark::State & state, const char * name, std::vector<double> ratios, double goal) {
    const double med = median(ratios);
    const double lo = *std::min_element(ratios.begin(), ratios.end());
    const double hi = *std::max_element(ratios.begin(), ratios.end());
    state.counters[std::string(name) + "_median"] = med;
    state.counters[std::string(name) + "_min"] = lo;
    state.counters[std::string(name) + "_max"] = hi;
    std::fprintf(stderr, "%s: median %.3f (min %.3f, max %.3f) over %zu rounds, goal >= %.2f: %s\n", name, med, lo, hi,
                 ratios.size(), goal, med >= goal ? "met" : "not met");
}

void BM_DecodeHelperAgainstHandBuiltBatch(benchmark::State & state) {
    tarn_test::media_env env("gemma3", false);
    if (!env.ctx) {
        state.SkipWithError("no context");
        return;
    }
    tarn_test::chunk_ptr img = tarn_test::image_chunk(*env.ctx, 1);
    img->tokens_image->nx = 1024;
    img->tokens_image->ny = 1;
    const std::vector<float> rows = tarn_test::random_values(1024 * tarn_test::k_width, 3);
    tarn_context * lctx = text_context(env.text);
    std::fprintf(stderr, "load before: %s\n", loadavg().c_str());
    std::vector<double> ratios;
    for (auto _ : state) {
        ratios.clear();
        time_helper(*env.ctx, lctx, img.get(), rows.data());   // warm-up of both
        time_hand_built(*env.ctx, lctx, img.get(), rows.data());
        for (int r = 0; r < ROUNDS; r++) {
            const double a = time_helper(*env.ctx, lctx, img.get(), rows.data());
            const double b = time_hand_built(*env.ctx, lctx, img.get(), rows.data());
            ratios.push_back(b / a);
        }
    }
    std::fprintf(stderr, "load after: %s\n", loadavg().c_str());
    report(state, "helper_rate_vs_hand_built", ratios, 0.95);
    tarn_free(lctx);
}

void BM_MediaBatchAgainstSingleEncodes(benchmark::State & state) {
    tarn_test::media_env env("internvl", false);
    if (!env.ctx) {
        state.SkipWithError("no context");
        return;
    }
    std::vector<tarn_test::chunk_ptr> imgs;
    for (uint32_t s = 0; s < 8; s++) {
        imgs.push_back(tarn_test::image_chunk(*env.ctx, 10 + s));
    }
    const auto batched = [&] {
        const auto t0 = std::chrono::steady_clock::now();
        tarn_test::batch_ptr b(mtmd_batch_init(env.ctx.get()));
        for (const auto & c : imgs) {
            mtmd_batch_add_chunk(b.get(), c.get());
        }
        if (mtmd_batch_encode(b.get()) != 0) {
            std::fprintf(stderr, "batch encode failed\n");
        }
        return seconds_since(t0);
    };
    const auto singly = [&] {
        const auto t0 = std::chrono::steady_clock::now();
        for (const auto & c : imgs) {
            if (mtmd_encode_chunk(env.ctx.get(), c.get()) != 0) {
                std::fprintf(stderr, "encode failed\n");
            }
        }
        return seconds_since(t0);
    };
    std::fprintf(stderr, "load before: %s\n", loadavg().c_str());
    std::vector<double> ratios;
    for (auto _ : state) {
        ratios.clear();
        batched();
        singly();
        for (int r = 0; r < ROUNDS; r++) {
            const double a = batched();
            const double b = singly();
            ratios.push_back(b / a);
        }
    }
    std::fprintf(stderr, "load after: %s\n", loadavg().c_str());
    report(state, "batch_rate_vs_single", ratios, 1.0);
}

}   // namespace

BENCHMARK(BM_DecodeHelperAgainstHandBuiltBatch)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MediaBatchAgainstSingleEncodes)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
