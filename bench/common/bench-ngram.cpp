// Drafting without a draft model at a 100k-token history: ngram-simple, ngram-map-k (index hit
// and miss) and ngram-mod per draft, against one linear scan of the key over the history in the
// same run; lookup-cache save and load against a raw write and read of the same bytes.
#include "speculative/ngram-cache.h"
#include "speculative/ngram-map.h"
#include "speculative/speculative-ngram.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr size_t N_HIST = 100000;

// Random tokens (no 12-token repeats in practice), with the 23 tokens at 5,000 copied to the end
// so that a key formed at the end occurred once, early in the history.
const std::vector<tarn_token> & history() {
    static const std::vector<tarn_token> h = [] {
        std::mt19937 rng(42);
        std::vector<tarn_token> t(N_HIST);
        for (auto & x : t) {
            x = (tarn_token) (rng() % 32000);
        }
        std::copy(t.begin() + 5000, t.begin() + 5023, t.end() - 23);
        return t;
    }();
    return h;
}
tarn_token hit_token() { return history()[5023]; }   // completes the early key
constexpr tarn_token k_miss = 40000;                 // never in the history

// One linear scan of the 12-token key over the whole history: the reference.
void BM_linear_scan(benchmark::State & state) {
    const auto & h = history();
    std::vector<tarn_token> key(h.end() - 11, h.end());
    key.push_back(k_miss);
    for (auto _ : state) {
        size_t found = 0;
        for (size_t j = h.size() - key.size(); j > 0; --j) {
            if (h[j] == key[0] && std::equal(key.begin(), key.end(), h.begin() + (ptrdiff_t) j)) {
                found = j;
                break;
            }
        }
        benchmark::DoNotOptimize(found);
    }
}

void BM_ngram_simple(benchmark::State & state) {
    const auto & h = history();
    const common_ngram_simple_config cfg{12, 48};
    const tarn_token last = state.range(0) ? hit_token() : k_miss;
    for (auto _ : state) {
        auto d = common_ngram_simple_draft(cfg, h, last);
        benchmark::DoNotOptimize(d.data());
    }
}

void BM_ngram_map_k(benchmark::State & state) {
    const auto & h = history();
    common_ngram_map map(12, 48, true, 1);
    const tarn_token last = state.range(0) ? hit_token() : k_miss;
    std::vector<tarn_token> d;
    common_ngram_map_draft(map, h, last, d);   // the first call indexes the history
    for (auto _ : state) {
        d.clear();
        common_ngram_map_draft(map, h, last, d);
        benchmark::DoNotOptimize(d.data());
    }
}

void BM_ngram_mod(benchmark::State & state) {
    const auto & h = history();
    common_speculative_params params;
    common_speculative_impl_ngram_mod mod(params, 1);
    mod.begin(0, h);
    std::vector<tarn_token> result;
    std::vector<common_speculative_request> dps(1);
    dps[0].prompt = &h;
    dps[0].id_last = hit_token();
    dps[0].result = &result;
    for (auto _ : state) {
        result.clear();
        dps[0].drafting = true;
        mod.draft(dps);
        benchmark::DoNotOptimize(result.data());
    }
}

std::string bench_dir() { return access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp"; }

const common_ngram_cache & big_cache() {
    static const common_ngram_cache c = [] {
        common_ngram_cache cache;
        common_ngram_cache_update(cache, 1, 4, history(), (int) N_HIST, false);
        return cache;
    }();
    return c;
}

size_t cache_bytes() {
    static const size_t n = [] {
        const std::string p = bench_dir() + "/bench-ngram-size.bin";
        common_ngram_cache_save(big_cache(), p);
        std::ifstream f(p, std::ios::binary | std::ios::ate);
        const size_t s = (size_t) f.tellg();
        std::remove(p.c_str());
        return s;
    }();
    return n;
}

void BM_cache_save(benchmark::State & state) {
    const std::string p = bench_dir() + "/bench-ngram-save.bin";
    cache_bytes();   // builds the cache outside the timed loop
    for (auto _ : state) {
        common_ngram_cache_save(big_cache(), p);
    }
    state.SetBytesProcessed((int64_t) (state.iterations() * cache_bytes()));
    std::remove(p.c_str());
}

void BM_cache_load(benchmark::State & state) {
    const std::string p = bench_dir() + "/bench-ngram-load.bin";
    common_ngram_cache_save(big_cache(), p);
    for (auto _ : state) {
        auto c = common_ngram_cache_load(p);
        benchmark::DoNotOptimize(c.size());
    }
    state.SetBytesProcessed((int64_t) (state.iterations() * cache_bytes()));
    std::remove(p.c_str());
}

// The same number of bytes written (with the same fsync the cache's atomic save does) and read raw.
void BM_raw_write(benchmark::State & state) {
    const std::string p = bench_dir() + "/bench-ngram-raw.bin";
    const std::vector<char> bytes(cache_bytes(), 'x');
    for (auto _ : state) {
        const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        benchmark::DoNotOptimize(write(fd, bytes.data(), bytes.size()));
        fsync(fd);
        close(fd);
    }
    state.SetBytesProcessed((int64_t) (state.iterations() * bytes.size()));
    std::remove(p.c_str());
}

void BM_raw_read(benchmark::State & state) {
    const std::string p = bench_dir() + "/bench-ngram-raw.bin";
    std::vector<char> bytes(cache_bytes(), 'x');
    {
        std::ofstream f(p, std::ios::binary);
        f.write(bytes.data(), (std::streamsize) bytes.size());
    }
    for (auto _ : state) {
        std::ifstream f(p, std::ios::binary);
        f.read(bytes.data(), (std::streamsize) bytes.size());
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed((int64_t) (state.iterations() * bytes.size()));
    std::remove(p.c_str());
}

}   // namespace

BENCHMARK(BM_linear_scan)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ngram_simple)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ngram_map_k)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ngram_mod)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_cache_save)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_raw_write)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_cache_load)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_raw_read)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
