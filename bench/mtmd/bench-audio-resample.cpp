// Ten minutes of 48 kHz stereo FLAC turned into 16 kHz mono: our mix-down and rate conversion
// (the decoder's, with its fourth-order low-pass) against libsndfile's decoding of the same file
// from memory. The two run in alternation (decode, convert, decode, convert, ...) so that both see
// the same machine load; the figure is the median of the per-pair ratios decode time / conversion
// time (at least 1: the conversion is no slower than the decoding), with the spread. Both run on
// one thread, as the decoder does.
#include "bench-interleave.h"
#include "helper/mtmd-helper-audio.h"

#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

constexpr int32_t RATE = 48000;
constexpr int32_t CHANNELS = 2;
constexpr sf_count_t FRAMES = (sf_count_t) RATE * 600;

// A growable file in memory for libsndfile, to write the FLAC and to read it back.
struct memory_file {
    std::vector<unsigned char> data;
    sf_count_t pos = 0;
};

sf_count_t mf_length(void * u) { return (sf_count_t) static_cast<memory_file *>(u)->data.size(); }

sf_count_t mf_seek(sf_count_t off, int whence, void * u) {
    auto * f = static_cast<memory_file *>(u);
    const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f->pos : (sf_count_t) f->data.size();
    if (base + off < 0) {
        return -1;
    }
    f->pos = base + off;
    return f->pos;
}

sf_count_t mf_read(void * ptr, sf_count_t n, void * u) {
    auto * f = static_cast<memory_file *>(u);
    const sf_count_t left = std::max<sf_count_t>(0, (sf_count_t) f->data.size() - f->pos);
    const sf_count_t k = std::min(n, left);
    if (k > 0) {
        memcpy(ptr, f->data.data() + f->pos, (size_t) k);
        f->pos += k;
    }
    return k;
}

sf_count_t mf_write(const void * ptr, sf_count_t n, void * u) {
    auto * f = static_cast<memory_file *>(u);
    if ((size_t) (f->pos + n) > f->data.size()) {
        f->data.resize((size_t) (f->pos + n));
    }
    memcpy(f->data.data() + f->pos, ptr, (size_t) n);
    f->pos += n;
    return n;
}

sf_count_t mf_tell(void * u) { return static_cast<memory_file *>(u)->pos; }

SF_VIRTUAL_IO g_io = {mf_length, mf_seek, mf_read, mf_write, mf_tell};

// Music-like content: a few tones that drift, and noise, so that FLAC has real work to do.
std::vector<unsigned char> make_flac() {
    memory_file file;
    SF_INFO info = {};
    info.samplerate = RATE;
    info.channels = CHANNELS;
    info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    SNDFILE * sf = sf_open_virtual(&g_io, SFM_WRITE, &info, &file);
    if (sf == nullptr) {
        throw std::runtime_error(sf_strerror(nullptr));
    }
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    std::vector<float> block(65536 * CHANNELS);
    for (sf_count_t at = 0; at < FRAMES; at += 65536) {
        const sf_count_t n = std::min<sf_count_t>(65536, FRAMES - at);
        for (sf_count_t i = 0; i < n; ++i) {
            const double t = (double) (at + i) / RATE;
            const double s = 0.3 * std::sin(2 * M_PI * (220.0 + 20.0 * std::sin(0.1 * t)) * t) +
                             0.2 * std::sin(2 * M_PI * 1760.0 * t) + 0.05 * std::sin(2 * M_PI * 9000.0 * t);
            block[(size_t) i * 2] = (float) s + noise(rng);
            block[(size_t) i * 2 + 1] = (float) (0.8 * s) + noise(rng);
        }
        sf_writef_float(sf, block.data(), n);
    }
    sf_close(sf);
    return file.data;
}

using bench_interleave::seconds_since;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

void BM_resample_vs_flac_decode(benchmark::State & state) {
    static const std::vector<unsigned char> flac = make_flac();
    const int pairs = (int) state.range(0);
    std::vector<float> pcm((size_t) FRAMES * CHANNELS);
    std::vector<float> mono;
    mono.reserve((size_t) FRAMES / 3 + 64);
    const auto run_decode = [&] {
        memory_file file;
        file.data = flac;   // the copy is outside the timing
        const auto t0 = std::chrono::steady_clock::now();
        SF_INFO info = {};
        SNDFILE * sf = sf_open_virtual(&g_io, SFM_READ, &info, &file);
        if (sf == nullptr || info.frames != FRAMES) {
            throw std::runtime_error("the FLAC does not read back");
        }
        sf_count_t got = 0;
        while (got < FRAMES) {
            const sf_count_t n = sf_readf_float(sf, pcm.data() + (size_t) got * CHANNELS, FRAMES - got);
            if (n <= 0) {
                break;
            }
            got += n;
        }
        sf_close(sf);
        benchmark::DoNotOptimize(pcm.data());
        return seconds_since(t0);
    };
    const auto run_convert = [&] {
        const auto t0 = std::chrono::steady_clock::now();
        mtmd_audio_mono_converter conv;
        if (!conv.init(RATE, 16000, CHANNELS)) {
            throw std::runtime_error("no converter");
        }
        mono.clear();
        // blocks of the size the decoder reads
        const size_t block = 16384;
        for (size_t at = 0; at < (size_t) FRAMES; at += block) {
            const size_t n = std::min(block, (size_t) FRAMES - at);
            conv.push(pcm.data() + at * CHANNELS, n, mono);
        }
        conv.finish(mono);
        benchmark::DoNotOptimize(mono.data());
        return seconds_since(t0);
    };
    (void) run_decode();
    (void) run_convert();
    std::vector<double> t_dec, t_conv, ratios;
    for (auto _ : state) {
        for (int i = 0; i < pairs; ++i) {
            const double a = run_decode();
            const double b = run_convert();
            t_dec.push_back(a);
            t_conv.push_back(b);
            ratios.push_back(a / b);
        }
    }
    state.counters["flac MB"] = (double) flac.size() / 1e6;
    state.counters["decode ms"] = median(t_dec) * 1e3;
    state.counters["convert ms"] = median(t_conv) * 1e3;
    state.counters["decode/convert median"] = median(ratios);
    state.counters["decode/convert min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["decode/convert max"] = *std::max_element(ratios.begin(), ratios.end());
    state.counters["out samples"] = (double) mono.size();
    state.counters["pairs"] = (double) ratios.size();
}

}   // namespace

BENCHMARK(BM_resample_vs_flac_decode)->Arg(9)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
