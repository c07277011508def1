// The block drafters' host feature copies: the rows `process` gathers for one target batch of 512
// entries from three captured target layers of width 4096, beside one memcpy of the same bytes.
#include "bench-arch-decode.h"
#include "speculative/speculative-dflash.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

namespace {

constexpr int32_t kRows = 512;
constexpr int32_t kLayers = 3;
constexpr int32_t kEmbd = 4096;

void BM_HostFeatureCopies(benchmark::State & state) {
    const size_t layer_floats = (size_t) kRows * kEmbd;
    std::vector<std::vector<float>> layers(kLayers, std::vector<float>(layer_floats));
    std::vector<const float *> ptrs;
    for (int32_t c = 0; c < kLayers; c++) {
        for (size_t i = 0; i < layer_floats; i++) {
            layers[(size_t) c][i] = (float) ((i * 7 + (size_t) c) % 251) * 0.01f;
        }
        ptrs.push_back(layers[(size_t) c].data());
    }
    // the plain copy reads one contiguous source of the same size
    std::vector<float> flat((size_t) kLayers * layer_floats, 1.0f);
    std::vector<float> feat((size_t) kLayers * layer_floats);
    std::vector<float> dst((size_t) kLayers * layer_floats);
    using clock = std::chrono::steady_clock;
    auto seconds = [](clock::time_point a, clock::time_point b) {
        return std::chrono::duration<double>(b - a).count();
    };
    bench_arch::run_paired(
        state,
        [&] {
            const clock::time_point t0 = clock::now();
            common_speculative_dflash_copy_features(ptrs.data(), kLayers, kEmbd, 0, kRows, feat.data());
            benchmark::DoNotOptimize(feat.data());
            benchmark::ClobberMemory();
            return seconds(t0, clock::now());
        },
        [&] {
            const clock::time_point t0 = clock::now();
            std::memcpy(dst.data(), flat.data(), dst.size() * sizeof(float));
            benchmark::DoNotOptimize(dst.data());
            benchmark::ClobberMemory();
            return seconds(t0, clock::now());
        },
        "features", "memcpy");
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) (feat.size() * sizeof(float)));
}

}   // namespace

BENCHMARK(BM_HostFeatureCopies)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
