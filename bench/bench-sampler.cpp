// CPU samplers on whole-vocabulary candidate arrays of 128k and 256k entries: a full chain and
// top-p alone, against one streaming pass over the same array (filling it from the logits row, as
// the caller does for every token). Reports ns per candidate; the goal is a chain within 10 passes.
//
// Logits: a normal bulk (mean 0, sd 2) with 64 entries at 10 to 15, so that, as with trained
// models, most of the probability lies in a few hundred candidates.
#include "tarn.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

std::vector<float> vocab_logits(size_t n) {
    std::mt19937_64 g(n);
    std::normal_distribution<float> bulk(0.0f, 2.0f);
    std::uniform_real_distribution<float> hot(10.0f, 15.0f);
    std::vector<float> v(n);
    for (float & x : v) {
        x = bulk(g);
    }
    for (int i = 0; i < 64; ++i) {
        v[g() % n] = hot(g);
    }
    return v;
}

void fill(std::vector<tarn_token_candidate> & buf, const std::vector<float> & logits, tarn_candidate_array & arr) {
    for (size_t i = 0; i < logits.size(); ++i) {
        buf[i] = {(tarn_token) i, logits[i], 0.0f};
    }
    arr = {buf.data(), buf.size(), -1, false};
}

// Runs the sampler on a freshly filled array each iteration; the fill is timed only for the pass.
void run(benchmark::State & state, tarn_sampler * smpl) {
    const size_t n = (size_t) state.range(0);
    const std::vector<float> logits = vocab_logits(n);
    std::vector<tarn_token_candidate> buf(n);
    tarn_candidate_array arr;
    for (auto _ : state) {
        if (smpl != nullptr) {
            state.PauseTiming();
            fill(buf, logits, arr);
            state.ResumeTiming();
            tarn_sampler_apply(smpl, &arr);
            tarn_sampler_accept(smpl, arr.selected >= 0 ? arr.data[arr.selected].id : 0);
        } else {
            fill(buf, logits, arr);
        }
        benchmark::DoNotOptimize(arr);
        benchmark::ClobberMemory();
    }
    state.counters["ns_per_candidate"] =
        benchmark::Counter((double) state.iterations() * n, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    tarn_sampler_free(smpl);
}

void BM_streaming_pass(benchmark::State & state) { run(state, nullptr); }

void BM_chain(benchmark::State & state) {
    tarn_sampler * chain = tarn_sampler_chain_init({true});
    tarn_sampler_chain_add(chain, tarn_sampler_init_top_n_sigma(1.0f));
    tarn_sampler_chain_add(chain, tarn_sampler_init_top_k(40));
    tarn_sampler_chain_add(chain, tarn_sampler_init_typical(0.95f, 1));
    tarn_sampler_chain_add(chain, tarn_sampler_init_top_p(0.95f, 1));
    tarn_sampler_chain_add(chain, tarn_sampler_init_min_p(0.05f, 1));
    tarn_sampler_chain_add(chain, tarn_sampler_init_xtc(0.5f, 0.1f, 1, 7));
    tarn_sampler_chain_add(chain, tarn_sampler_init_temp_ext(0.8f, 0.5f, 1.0f));
    tarn_sampler_chain_add(chain, tarn_sampler_init_dist(42));
    run(state, chain);
}

void BM_top_p(benchmark::State & state) { run(state, tarn_sampler_init_top_p(0.95f, 1)); }

}   // namespace

BENCHMARK(BM_streaming_pass)->Arg(128 * 1024)->Arg(256 * 1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_chain)->Arg(128 * 1024)->Arg(256 * 1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_top_p)->Arg(128 * 1024)->Arg(256 * 1024)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
