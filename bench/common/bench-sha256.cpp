// SHA-256 throughput over 256 MiB against coreutils' sha256sum (scalar C) hashing the same bytes
// from a file in the same run; the closing line gives the ratio of the two throughputs.
#include "hub/sha256.h"
#include "base/subprocess.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Runs the in-process hash and an external sha256sum over one pseudo-random buffer and keeps each
// side's fastest pass in a global. The buffer and its file copy are function-local statics, made
// on first use and shared by the rounds; each benchmark fetches what it needs before starting its
// clock. main registers the rounds, runs them, prints the ratio from the two globals and removes
// the file.
constexpr size_t BENCH_BYTES = 256u << 20;

const std::vector<uint8_t> & bench_data() {
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> d(BENCH_BYTES);
        uint64_t x = 0x9E3779B97F4A7C15ull;
        // One xorshift step fills eight bytes, low byte first, so the content is the same on every
        // run. The size must stay a multiple of 8, or the inner loop would write past the end, and
        // the seed must not be zero, which xorshift never leaves.
        for (size_t i = 0; i < d.size(); i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            for (size_t k = 0; k < 8; ++k) {
                d[i + k] = (uint8_t) (x >> (8 * k));
            }
        }
        return d;
    }();
    return data;
}

// The same bytes in a file for sha256sum, in memory-backed storage when there is some.
const std::string & bench_file() {
    static const std::string path = [] {
        std::string p = (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + std::string("/bench-sha256.bin");
        FILE * f = fopen(p.c_str(), "wb");
        if (f) {
            fwrite(bench_data().data(), 1, bench_data().size(), f);
            fclose(f);
        }
        return p;
    }();
    return path;
}

double best_ours_s = 0;
double best_peer_s = 0;

void note_best(double & best, double seconds) {
    // Zero means no pass has been timed yet.
    if (best == 0 || seconds < best) {
        best = seconds;
    }
}

void BM_sha256_ours(benchmark::State & state) {
    const auto & data = bench_data();
    uint8_t out[SHA256_DIGEST_SIZE];
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        sha256_digest(data.data(), data.size(), out);
        benchmark::DoNotOptimize(out);
        note_best(best_ours_s, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) data.size());
}

void BM_sha256sum(benchmark::State & state) {
    const std::string & path = bench_file();
    const std::string expected = sha256_hex(bench_data().data(), bench_data().size());
    for (auto _ : state) {
        // The clock covers process start, the pipe and exit as well as the hashing.
        const auto t0 = std::chrono::steady_clock::now();
        subprocess proc;
        if (!subprocess_create(proc, {"sha256sum", path}, SUBPROCESS_OPTION_INHERIT_ENVIRONMENT)) {
            state.SkipWithError("sha256sum did not start");
            return;
        }
        subprocess_close_stdin(proc);
        std::string out;
        char buf[256];
        size_t n;
        // Read to end of file before joining, so the child cannot block on a full pipe while it is
        // being waited for.
        while ((n = fread(buf, 1, sizeof(buf), subprocess_stdout(proc))) > 0) {
            out.append(buf, n);
        }
        const int code = subprocess_join(proc);
        note_best(best_peer_s, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        // The hex digest comes first in the output, before the file name, so only that prefix is
        // compared; shorter output fails too.
        if (code != 0 || out.compare(0, expected.size(), expected) != 0) {
            state.SkipWithError("sha256sum disagrees");
            return;
        }
    }
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) BENCH_BYTES);
}

}   // namespace

int main(int argc, char ** argv) {
    // alternating rounds, so that both see the same machine load; the ratio uses each one's best pass
    for (int round = 1; round <= 3; ++round) {
        const std::string suffix = "/round:" + std::to_string(round);
        benchmark::RegisterBenchmark(("BM_sha256_ours" + suffix).c_str(), BM_sha256_ours)
            ->Iterations(3)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        // Wall time is needed here because the child's CPU time is not charged to this thread.
        benchmark::RegisterBenchmark(("BM_sha256sum" + suffix).c_str(), BM_sha256sum)
            ->Iterations(3)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // A time stays 0 when a filter leaves its benchmark out, and no ratio is printed then. Passes
    // of 0.5 s and 1 s give 512 and 256 MiB/s, ratio 2.00.
    if (best_ours_s > 0 && best_peer_s > 0) {
        const double mib = (double) BENCH_BYTES / (1 << 20);
        printf("sha256 best: ours %.0f MiB/s, sha256sum %.0f MiB/s, ratio %.2f\n", mib / best_ours_s, mib / best_peer_s,
               best_peer_s / best_ours_s);
    }
    unlink(bench_file().c_str());
    return 0;
}
