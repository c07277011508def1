// CPU samplers on whole-vocabulary candidate arrays of 128k and 256k entries: a full chain and
// top-p alone, against one streaming pass over the same array (filling it from the logits row, as
// the caller does for every token). Reports ns per candidate; the goal is a chain within 10 passes.
//
// Logits: a normal bulk (mean 0, sd 2) with 64 entries at 10 to 15, so that, as with trained
// models, most of the probability lies in a few hundred candidates.
//
// Repetition samplers: penalties and dry apply on 256k candidates with a window of 64, and the dry
// init with the default breakers over a 128k-token vocabulary (it runs per request) against one
// detokenize pass over that vocabulary; the goal is an init within 3 passes.
#include "tarn.h"

#include "../../src/sampling/tarn-sampler-vocab.h"
#include "vocab-stand-in.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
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

// A sampler that has seen a 64-token window with repeats.
tarn_sampler * with_history(tarn_sampler * smpl) {
    std::mt19937 g(3);
    for (int i = 0; i < 64; ++i) {
        tarn_sampler_accept(smpl, (tarn_token) (g() % 16));
    }
    return smpl;
}

void BM_penalties(benchmark::State & state) {
    run(state, with_history(tarn_sampler_init_penalties((int32_t) state.range(0), 64, 1.1f, 0.1f, 0.1f)));
}

void BM_dry(benchmark::State & state) {
    run(state, with_history(tarn_sampler_init_dry(nullptr, 0.8f, 1.75f, 2, 64, nullptr, 0)));
}

// 128k tokens of 1 to 8 bytes of letters, digits and punctuation.
const tarn_vocab * bench_vocab() {
    static std::unique_ptr<tarn_vocab> vocab = [] {
        tarn_test::stand_in_vocab_spec spec;
        std::mt19937 g(5);
        const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789 .,:;\"*\n-_";
        for (int i = 0; i < 128 * 1024; ++i) {
            std::string t = std::to_string(i) + "_";
            for (size_t k = 0, n = 1 + g() % 6; k < n; ++k) {
                t += alphabet[g() % alphabet.size()];
            }
            spec.texts.push_back(t);
        }
        return tarn_test::make_stand_in_vocab(spec);
    }();
    return vocab.get();
}

void BM_detokenize_pass(benchmark::State & state) {
    const tarn_vocab * vocab = bench_vocab();
    const int32_t n = tarn_vocab_n_tokens(vocab);
    std::vector<char> buf(256);
    for (auto _ : state) {
        int64_t total = 0;
        for (tarn_token id = 0; id < n; ++id) {
            total += tarn_detokenize(vocab, &id, 1, buf.data(), (int32_t) buf.size(), false, true);
        }
        benchmark::DoNotOptimize(total);
    }
}

void BM_dry_init(benchmark::State & state) {
    const tarn_vocab * vocab = bench_vocab();
    const char * breakers[] = {"\n", ":", "\"", "*"};
    for (auto _ : state) {
        tarn_sampler * s = tarn_sampler_init_dry(vocab, 0.8f, 1.75f, 2, 64, breakers, 4);
        benchmark::DoNotOptimize(s);
        tarn_sampler_free(s);
    }
}

}   // namespace

BENCHMARK(BM_penalties)->Arg(256 * 1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_dry)->Arg(256 * 1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_detokenize_pass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_dry_init)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_streaming_pass)->Arg(128 * 1024)->Arg(256 * 1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_chain)->Arg(128 * 1024)->Arg(256 * 1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_top_p)->Arg(128 * 1024)->Arg(256 * 1024)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
