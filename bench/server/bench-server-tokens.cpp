// Prompt tokens: the block digests of a 128k-entry prompt against plain SHA-256 of the same
// 512 KiB, and the common prefix of two 128k-entry prompts differing at entry 100,000 against a
// linear comparison of their arrays, each pair measured in the same run.
#include "base/server-common.h"
#include "hub/sha256.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr size_t N_ENTRIES = 128 * 1024;
constexpr size_t DIFF_AT = 100000;

const std::vector<tarn_token> & prompt_ids() {
    static const std::vector<tarn_token> ids = [] {
        std::vector<tarn_token> v(N_ENTRIES);
        uint32_t x = 2463534242u;
        for (auto & id : v) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            id = (tarn_token) (x % 150000);
        }
        return v;
    }();
    return ids;
}

void BM_digests_prompt(benchmark::State & state) {
    server_tokens t(prompt_ids(), false);
    for (auto _ : state) {
        t.block_hashes.clear();
        server_tokens_update_block_hashes(t);
        benchmark::DoNotOptimize(t.block_hashes.back());
    }
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) (N_ENTRIES * sizeof(tarn_token)));
}
BENCHMARK(BM_digests_prompt)->Unit(benchmark::kMicrosecond);

void BM_sha256_plain(benchmark::State & state) {
    const auto & ids = prompt_ids();
    uint8_t out[SHA256_DIGEST_SIZE];
    for (auto _ : state) {
        sha256_digest(ids.data(), ids.size() * sizeof(tarn_token), out);
        benchmark::DoNotOptimize(out[0]);
    }
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) (N_ENTRIES * sizeof(tarn_token)));
}
BENCHMARK(BM_sha256_plain)->Unit(benchmark::kMicrosecond);

struct prompt_pair {
    server_tokens a;
    server_tokens b;
};

const prompt_pair & pair_differing() {
    static const prompt_pair p = [] {
        std::vector<tarn_token> other = prompt_ids();
        other[DIFF_AT] += 1;
        return prompt_pair{server_tokens(prompt_ids(), false), server_tokens(other, false)};
    }();
    return p;
}

void BM_common_prefix(benchmark::State & state) {
    const auto & p = pair_differing();
    for (auto _ : state) {
        benchmark::DoNotOptimize(server_tokens_common_prefix(p.a, p.b));
    }
}
BENCHMARK(BM_common_prefix)->Unit(benchmark::kNanosecond);

void BM_linear_compare(benchmark::State & state) {
    const auto & p = pair_differing();
    for (auto _ : state) {
        const tarn_token * x = p.a.tokens.data();
        const tarn_token * y = p.b.tokens.data();
        const size_t n = std::min(p.a.tokens.size(), p.b.tokens.size());
        size_t i = 0;
        while (i < n && x[i] == y[i]) {
            ++i;
        }
        benchmark::DoNotOptimize(i);
    }
}
BENCHMARK(BM_linear_compare)->Unit(benchmark::kNanosecond);

// Prints the two ratios after the runs.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> & runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto & r : runs) {
            times_[r.benchmark_name()] = r.GetAdjustedRealTime();
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        auto get = [this](const char * name) { return times_.count(name) ? times_[name] : 0.0; };
        const double dig = get("BM_digests_prompt"), sha = get("BM_sha256_plain");
        const double pre = get("BM_common_prefix"), lin = get("BM_linear_compare");
        if (dig > 0 && sha > 0) {
            std::printf("digests vs plain SHA-256 throughput: %.1f%% (goal >= 80%%)\n", 100.0 * sha / dig);
        }
        if (pre > 0 && lin > 0) {
            std::printf("common prefix vs linear comparison: %.1fx faster (goal >= 10x)\n", lin / pre);
        }
    }

private:
    std::map<std::string, double> times_;
};

}   // namespace

int main(int argc, char ** argv) {
    benchmark::Initialize(&argc, argv);
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
