// Figures that hold on a shared machine: two sides run alternately (A B A B ...) for a number of
// rounds in one process, and the counters give the median of a per-round ratio with its lowest
// and highest round. Those are the figures to quote.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace bench_interleave {

// The machine's load, printed beside the figures since the machine may be shared.
inline std::string loadavg() {
    std::ifstream f("/proc/loadavg");
    std::string s;
    std::getline(f, s);
    return s;
}

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The q-quantile (0..1) of v by the nearest lower rank; 0 for no values.
inline double percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[(size_t) (q * (double) (v.size() - 1))];
}

inline double seconds(const std::function<void()> & f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Sorts the per-round values into the counters <name>_median, <name>_min and <name>_max.
inline void report(benchmark::State & state, std::vector<double> values, const std::string & name) {
    if (values.empty()) {
        return;
    }
    std::sort(values.begin(), values.end());
    state.counters[name + "_median"] = values[values.size() / 2];
    state.counters[name + "_min"] = values.front();
    state.counters[name + "_max"] = values.back();
}

// Each round times a then b once and records ratio(ta, tb); both run once first to warm up.
inline void run(benchmark::State & state, int rounds, const std::function<void()> & a, const std::function<void()> & b,
                const std::function<double(double, double)> & ratio, const std::string & name = "ratio") {
    a();
    b();
    std::vector<double> r;
    for (auto _ : state) {
        for (int i = 0; i < rounds; i++) {
            const double ta = seconds(a);
            const double tb = seconds(b);
            r.push_back(ratio(ta, tb));
        }
    }
    report(state, r, name);
}

// Each round runs a then b once, each returning the work it did (0: it failed), and records both
// rates and b's rate over a's: the counters <a_name>, <b_name> and "ratio" (median, min, max).
// Both run once first to warm up. False, with the benchmark skipped, when a run failed.
inline bool run_rates(benchmark::State & state, int rounds, const std::function<size_t()> & a,
                      const std::function<size_t()> & b, const std::string & a_name, const std::string & b_name) {
    a();
    b();
    std::vector<double> ratio, rate_a, rate_b;
    for (auto _ : state) {
        for (int i = 0; i < rounds; i++) {
            size_t n_a = 0;
            size_t n_b = 0;
            const double ta = seconds([&] { n_a = a(); });
            const double tb = seconds([&] { n_b = b(); });
            if (n_a == 0 || n_b == 0) {
                state.SkipWithError("a run failed");
                return false;
            }
            rate_a.push_back((double) n_a / ta);
            rate_b.push_back((double) n_b / tb);
            ratio.push_back(rate_b.back() / rate_a.back());
        }
    }
    report(state, ratio, "ratio");
    report(state, rate_a, a_name);
    report(state, rate_b, b_name);
    return true;
}

}   // namespace bench_interleave
