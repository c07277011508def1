// The expert cache's slot policy: one update() per layer and micro-batch on a full pool, at 128
// and 256 experts with 8 used per token and 1 to 32 tokens, over seeded skewed expert choices
// (with the hit rate), against a memcpy of one expert slice (4096 x 1536 q4_K) measured in the
// same run; the counter pct_of_memcpy is the update's time in percent of that copy's.
#include "memory/tarn-moe-cache.h"

#include "nabla.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

namespace {

constexpr int N_USED = 8;
constexpr int N_LAYERS = 4;
constexpr int N_CALLS = 2048;   // distinct precomputed calls, replayed in a loop

size_t slice_bytes() { return nabla_row_size(NABLA_TYPE_Q4_K, 4096) * 1536; }

// Time of one memcpy of an expert slice in nanoseconds, as the copy benchmark measured it; the
// copy runs first.
double memcpy_ns = 0.0;

// Per token N_USED distinct experts drawn with weight 1 / (rank + 1), ranks permuted per layer.
std::vector<std::vector<int32_t>> skewed_calls(int n_expert, int n_tokens, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::vector<int32_t>> perm(N_LAYERS, std::vector<int32_t>((size_t) n_expert));
    for (auto & p : perm) {
        std::iota(p.begin(), p.end(), 0);
        std::shuffle(p.begin(), p.end(), rng);
    }
    std::vector<double> w((size_t) n_expert);
    for (int r = 0; r < n_expert; r++) {
        w[(size_t) r] = 1.0 / (r + 1);
    }
    std::discrete_distribution<int> d(w.begin(), w.end());
    std::vector<std::vector<int32_t>> calls(N_CALLS);
    for (int c = 0; c < N_CALLS; c++) {
        const auto & p = perm[(size_t) (c % N_LAYERS)];
        for (int t = 0; t < n_tokens; t++) {
            std::vector<int32_t> chosen;
            while ((int) chosen.size() < N_USED) {
                const int32_t e = p[(size_t) d(rng)];
                if (std::find(chosen.begin(), chosen.end(), e) == chosen.end()) {
                    chosen.push_back(e);
                }
            }
            calls[(size_t) c].insert(calls[(size_t) c].end(), chosen.begin(), chosen.end());
        }
    }
    return calls;
}

void BM_PolicyUpdate(benchmark::State & state) {
    const int n_expert = (int) state.range(0);
    const int n_tokens = (int) state.range(1);
    const int n_slots = n_expert;   // a quarter of the pool's (layer, expert) pairs
    slot_policy p;
    p.init(N_LAYERS, n_expert, n_slots);
    std::vector<std::vector<int32_t>> maps(N_LAYERS, std::vector<int32_t>((size_t) n_expert, n_slots));
    for (int il = 0; il < N_LAYERS; il++) {
        p.slot_arrays[(size_t) il] = maps[(size_t) il].data();
    }
    const auto calls = skewed_calls(n_expert, n_tokens, 42);
    std::vector<std::pair<int32_t, int32_t>> uploads;
    std::vector<std::pair<int32_t, int32_t>> cpu;
    int32_t hits = 0;
    auto call = [&](size_t c) {
        const std::vector<int32_t> & ids = calls[c % N_CALLS];
        uint32_t carry = 0;
        const bool ok = p.update((int32_t) (c % N_LAYERS), ids.data(), ids.size(), n_tokens, N_USED, 0, {0, &carry},
                                 uploads, cpu, hits);
        if (!ok) {
            state.SkipWithError("update refused the ids");
        }
    };
    // fill the pool before timing
    size_t c = 0;
    while (p.filled < n_slots && c < (size_t) 64 * N_CALLS) {
        call(c++);
    }
    if (p.filled < n_slots) {
        state.SkipWithError("the choices never fill the pool");
        return;
    }
    uint64_t n_hits = 0;
    uint64_t n_misses = 0;
    for (auto _ : state) {
        call(c++);
        n_hits += (uint64_t) hits;
        n_misses += uploads.size();
    }
    state.counters["hit_rate"] = n_hits + n_misses > 0 ? (double) n_hits / (double) (n_hits + n_misses) : 0.0;
    state.counters["pct_of_memcpy"] = 0.0;   // filled in by the reporter below
}

void BM_ExpertSliceMemcpy(benchmark::State & state) {
    std::vector<uint8_t> a(slice_bytes(), 1);
    std::vector<uint8_t> b(slice_bytes(), 0);
    for (auto _ : state) {
        memcpy(b.data(), a.data(), a.size());
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) a.size());
}

// Keeps the copy's time and adds every update's time as a share of it.
class share_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> & runs) override {
        std::vector<Run> out = runs;
        for (Run & r : out) {
            if (r.iterations <= 0 || r.run_type != Run::RT_Iteration) {
                continue;
            }
            const double ns = r.real_accumulated_time * 1e9 / (double) r.iterations;
            if (r.benchmark_name().rfind("BM_ExpertSliceMemcpy", 0) == 0) {
                memcpy_ns = ns;
            }
            auto it = r.counters.find("pct_of_memcpy");
            if (it != r.counters.end() && memcpy_ns > 0.0) {
                it->second = benchmark::Counter(100.0 * ns / memcpy_ns);
            }
        }
        ConsoleReporter::ReportRuns(out);
    }
};

}   // namespace

BENCHMARK(BM_ExpertSliceMemcpy);
BENCHMARK(BM_PolicyUpdate)->ArgsProduct({{128, 256}, {1, 2, 4, 8, 16, 32}});

int main(int argc, char ** argv) {
    benchmark::Initialize(&argc, argv);
    share_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
