// Breaking special-token texts and neutralising token syntax in a decision state, against a plain
// memcpy of the same bytes. 10,000 special texts (three control-token families sharing the first
// bytes "<" and "["), states of 64 KiB, 256 KiB, 1 MiB and 4 MiB of markup-heavy text with a
// special text about every 600 bytes and many near misses ("<p>", "<|x", "[1]").
//
// BM_BreakEscapeVsMemcpy: in every iteration each size once, in an order shuffled per iteration
// (so that no size always follows the 4 MiB one, whose run leaves the caches cold), and at each
// size the memcpy of the state into a buffer, then decision_break_special_texts, then
// decision_neutralize_token_syntax of its result (A B A B ...), each timed on its own (manual
// time: the sum). Counters per size: memcpy_us_<size>, break_us_<size>, escape_us_<size>,
// ratio_<size> = (break + escape) / memcpy (goal <= 20), ns_per_mb_<size> of break + escape;
// spread = the largest distance of a size's ns_per_mb from their mean, over the mean (goal <= 0.2,
// +-20%). Run with --benchmark_repetitions for the median and spread of the counters.
#include "bench-interleave.h"
#include "engine/decision/server-decision-text.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

const size_t SIZES[] = {64u << 10, 256u << 10, 1u << 20, 4u << 20};
const char * SIZE_NAMES[] = {"64k", "256k", "1m", "4m"};

std::vector<std::string> special_texts() {
    std::vector<std::string> out;
    for (int i = 0; i < 8000; i++) {
        out.push_back("<|reserved_special_token_" + std::to_string(i) + "|>");
    }
    for (int i = 0; i < 1000; i++) {
        out.push_back("[unused" + std::to_string(i) + "]");
        out.push_back("<extra_id_" + std::to_string(i) + ">");
    }
    return out;
}

std::string make_state(size_t size, const std::vector<std::string> & specials) {
    static const char * words[] = {"the ",           "decision ", "state ",      "value ", "<p>",  "</p>",
                                   "<b>x</b> ",      "[1] ",      "{\"k\": 2} ", "\n",     "<|x ", "<|im ",
                                   "<|tool_call|> ", "option ",   "criteria ",   "[see] "};
    std::string s;
    s.reserve(size + 64);
    uint32_t x = 12345;
    size_t next_special = 600;
    while (s.size() < size) {
        x = x * 1664525u + 1013904223u;
        if (s.size() >= next_special) {
            s += specials[(x >> 8) % specials.size()];
            next_special += 600;
        } else {
            s += words[(x >> 16) % (sizeof(words) / sizeof(words[0]))];
        }
    }
    s.resize(size);
    return s;
}

using bench_interleave::seconds_since;

void BM_BreakEscapeVsMemcpy(benchmark::State & state) {
    decision_model_config config;
    decision_set_special_texts(config, special_texts());
    std::vector<std::string> states;
    for (size_t n : SIZES) {
        states.push_back(make_state(n, config.special_texts));
    }
    std::vector<char> dst(SIZES[3]);
    const size_t n_sizes = sizeof(SIZES) / sizeof(SIZES[0]);
    std::vector<double> t_copy(n_sizes, 0.0), t_break(n_sizes, 0.0), t_escape(n_sizes, 0.0);
    std::vector<size_t> order(n_sizes);
    std::iota(order.begin(), order.end(), 0);
    std::mt19937 rng(7);
    for (auto _ : state) {
        double total = 0.0;
        std::shuffle(order.begin(), order.end(), rng);
        for (const size_t k : order) {
            const std::string & s = states[k];
            auto t0 = std::chrono::steady_clock::now();
            std::memcpy(dst.data(), s.data(), s.size());
            benchmark::ClobberMemory();
            const double c = seconds_since(t0);

            t0 = std::chrono::steady_clock::now();
            std::string broken = decision_break_special_texts(config, s);
            benchmark::DoNotOptimize(broken.data());
            const double b = seconds_since(t0);

            t0 = std::chrono::steady_clock::now();
            std::string escaped = decision_neutralize_token_syntax(broken);
            benchmark::DoNotOptimize(escaped.data());
            const double e = seconds_since(t0);

            t_copy[k] += c;
            t_break[k] += b;
            t_escape[k] += e;
            total += c + b + e;
        }
        state.SetIterationTime(total);
    }
    const double n = (double) state.iterations();
    std::vector<double> per_mb(n_sizes);
    for (size_t k = 0; k < n_sizes; k++) {
        const std::string sz = SIZE_NAMES[k];
        const double mb = (double) SIZES[k] / (double) (1u << 20);
        state.counters["memcpy_us_" + sz] = t_copy[k] / n * 1e6;
        state.counters["break_us_" + sz] = t_break[k] / n * 1e6;
        state.counters["escape_us_" + sz] = t_escape[k] / n * 1e6;
        state.counters["ratio_" + sz] = (t_break[k] + t_escape[k]) / t_copy[k];
        per_mb[k] = (t_break[k] + t_escape[k]) / n / mb * 1e9;
        state.counters["ns_per_mb_" + sz] = per_mb[k];
    }
    const double mean = std::accumulate(per_mb.begin(), per_mb.end(), 0.0) / (double) n_sizes;
    double spread = 0.0;
    for (const double v : per_mb) {
        spread = std::max(spread, std::fabs(v - mean) / mean);
    }
    state.counters["spread"] = spread;
    size_t bytes = 0;
    for (size_t nb : SIZES) {
        bytes += nb;
    }
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) bytes);
}

}   // namespace

BENCHMARK(BM_BreakEscapeVsMemcpy)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
