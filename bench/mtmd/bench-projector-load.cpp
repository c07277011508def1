// Loading a projector file onto the CPU buffer type against a plain read loop of the same file,
// both with the file in the page cache. The two are run in alternation (load, read, load, read,
// ...) so that both see the same machine load; the figure is the median of the per-pair ratios of
// their throughputs, with the spread. The file (a gemma3 vision model of about 512 MiB of f16
// weights, zeros) is generated in /tmp and deleted at the end.
#include "bench-interleave.h"
#include "base/mtmd-log.h"
#include "loader/mtmd-model.h"

#include "projector-fixtures.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using namespace tarn_test;

namespace {

std::string g_path;
size_t g_size = 0;

void quiet_log(enum nabla_log_level, const char *, void *) {}

void make_file() {
    projector_dims d;
    d.n_embd = 2048;
    d.n_ff = 8192;
    d.n_head = 16;
    d.n_layer = 5;
    d.projection_dim = 6144;
    d.image_size = 448;
    d.patch_size = 14;
    projector_file f(1, true);
    f.add_model(projector_fixture_type("gemma3"), d);
    g_path = "/tmp/bench-projector-load-" + std::to_string(getpid()) + ".nabf";
    if (!f.writer().write(g_path)) {
        fprintf(stderr, "cannot write %s\n", g_path.c_str());
        exit(1);
    }
    const int fd = open(g_path.c_str(), O_RDONLY);
    g_size = (size_t) lseek(fd, 0, SEEK_END);
    close(fd);
}

using bench_interleave::seconds_since;

// One load of the whole file; seconds.
double time_load() {
    const auto t0 = std::chrono::steady_clock::now();
    mtmd_models models = mtmd_model_load_all(g_path.c_str(), {}, nabla_backend_cpu_buffer_type());
    const double s = seconds_since(t0);
    benchmark::DoNotOptimize(models.vision.get());
    return s;
}

// The peer: the whole file read in order with read(2) in 64 MiB requests into one buffer.
double time_read(std::vector<char> & buf) {
    const auto t0 = std::chrono::steady_clock::now();
    const int fd = open(g_path.c_str(), O_RDONLY);
    size_t done = 0;
    for (;;) {
        const ssize_t n = read(fd, buf.data(), buf.size());
        if (n <= 0) {
            break;
        }
        done += (size_t) n;
    }
    close(fd);
    benchmark::DoNotOptimize(done);
    return seconds_since(t0);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// Pairs of (load, read); reports MB/s of each (median) and the ratio load / read per pair.
void BM_projector_load_vs_read(benchmark::State & state) {
    const int pairs = (int) state.range(0);
    std::vector<char> buf((size_t) 64 << 20, 0);
    (void) time_read(buf);   // warm the page cache
    (void) time_load();
    std::vector<double> load_mbs;
    std::vector<double> read_mbs;
    std::vector<double> ratios;
    for (auto _ : state) {
        for (int i = 0; i < pairs; ++i) {
            const double mb = (double) g_size / 1e6;
            const double l = mb / time_load();
            const double r = mb / time_read(buf);
            load_mbs.push_back(l);
            read_mbs.push_back(r);
            ratios.push_back(l / r);
        }
    }
    state.counters["load MB/s"] = median(load_mbs);
    state.counters["read MB/s"] = median(read_mbs);
    state.counters["ratio median"] = median(ratios);
    state.counters["ratio min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio max"] = *std::max_element(ratios.begin(), ratios.end());
    state.counters["pairs"] = (double) ratios.size();
    state.SetBytesProcessed((int64_t) (g_size * ratios.size()));
}

}   // namespace

BENCHMARK(BM_projector_load_vs_read)->Arg(15)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char ** argv) {
    mtmd_log_set(quiet_log, nullptr);
    nabla_log_set(quiet_log, nullptr);
    benchmark::Initialize(&argc, argv);
    make_file();
    printf("projector file: %.1f MiB\n", (double) g_size / (1 << 20));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    unlink(g_path.c_str());
    return 0;
}
