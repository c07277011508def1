// The bicubic resize of a 4032 x 3024 picture (a phone photo) to 896 x 672 and to 384 x 384,
// against stb_image_resize's Catmull-Rom filter (the same a = -0.5 cubic) on the same picture.
// The two are run in alternation (ours, stb, ours, stb, ...) so that both see the same machine
// load; the figure is the median of the per-pair ratios stb time / our time (above 1: ours is
// faster), with the spread. stb runs on one thread; ours splits its passes over threads, so run
// the program under taskset -c <one core> as well for the single-core ratio.
#include "bench-interleave.h"
#include "image/mtmd-image.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#define STB_IMAGE_RESIZE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wshadow"
#pragma GCC diagnostic ignored "-Wdouble-promotion"
#pragma GCC diagnostic ignored "-Wcast-qual"
#pragma GCC diagnostic ignored "-Wmissing-declarations"
#pragma GCC diagnostic ignored "-Wunused-function"
#include <stb/stb_image_resize.h>
#pragma GCC diagnostic pop

namespace {

// A smooth picture with noise, so that neither side meets only flat runs.
mtmd_image_u8 make_picture() {
    mtmd_image_u8 img;
    mtmd_image_u8_set_size(img, {4032, 3024}, false);
    std::mt19937 rng(7);
    for (int32_t y = 0; y < img.ny; ++y) {
        for (int32_t x = 0; x < img.nx; ++x) {
            for (int c = 0; c < 3; ++c) {
                const uint32_t v = (uint32_t) (x * (c + 1) / 16 + y / 12) + (rng() & 31);
                img.buf[((size_t) y * img.nx + x) * 3 + c] = (uint8_t) (v & 255);
            }
        }
    }
    return img;
}

using bench_interleave::seconds_since;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

void BM_image_resize_vs_stb(benchmark::State & state) {
    static const mtmd_image_u8 src = make_picture();
    const int32_t w = (int32_t) state.range(0);
    const int32_t h = (int32_t) state.range(1);
    const int pairs = (int) state.range(2);
    std::vector<uint8_t> peer((size_t) w * h * 3);
    mtmd_image_u8 ours;
    const auto run_ours = [&] {
        const auto t0 = std::chrono::steady_clock::now();
        mtmd_image_resize(src, ours, w, h, {RESIZE_ALGO_BICUBIC, false});
        benchmark::DoNotOptimize(ours.buf.data());
        return seconds_since(t0);
    };
    const auto run_stb = [&] {
        const auto t0 = std::chrono::steady_clock::now();
        stbir_resize_uint8_generic(src.buf.data(), src.nx, src.ny, 0, peer.data(), w, h, 0, 3, STBIR_ALPHA_CHANNEL_NONE,
                                   0, STBIR_EDGE_CLAMP, STBIR_FILTER_CATMULLROM, STBIR_COLORSPACE_LINEAR, nullptr);
        benchmark::DoNotOptimize(peer.data());
        return seconds_since(t0);
    };
    (void) run_ours();
    (void) run_stb();
    std::vector<double> t_ours, t_stb, ratios;
    for (auto _ : state) {
        for (int i = 0; i < pairs; ++i) {
            const double a = run_ours();
            const double b = run_stb();
            t_ours.push_back(a);
            t_stb.push_back(b);
            ratios.push_back(b / a);
        }
    }
    state.counters["ours ms"] = median(t_ours) * 1e3;
    state.counters["stb ms"] = median(t_stb) * 1e3;
    state.counters["stb/ours median"] = median(ratios);
    state.counters["stb/ours min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["stb/ours max"] = *std::max_element(ratios.begin(), ratios.end());
    state.counters["pairs"] = (double) ratios.size();
}

}   // namespace

BENCHMARK(BM_image_resize_vs_stb)->Args({896, 672, 15})->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_image_resize_vs_stb)->Args({384, 384, 15})->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
