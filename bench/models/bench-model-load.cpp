// Model loading speed per load mode, cold (page cache dropped) and warm, against two peers timed
// in the same run: a plain O_DIRECT sequential read of the file and a memcpy of the same size.
// The model (about 1.3 GB of f16 weights) is generated in /tmp and deleted at the end.
#include "loader/tarn-model.h"

#include "fake-accel.h"
#include "tarn-model-stand-in.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace tarn_test;

namespace {

std::string g_path;
size_t g_size = 0;
std::map<std::string, double> g_gbps;   // best GB/s of each benchmark

void quiet_log(enum nabla_log_level, const char *, void *) {}

// Writes the model: 4 layers of n_embd 4096 and n_ff 8192 in f16, zeros.
void make_model() {
    nabf_writer w = tarn_model_writer("tarn", 4, 8, 4096);
    w.add_u32("tarn.feed_forward_length", 8192);
    const int64_t E = 4096;
    const int64_t F = 8192;
    w.add_tensor("token_embd.weight", NABLA_TYPE_F16, {E, 8});
    w.add_tensor("output_norm.weight", NABLA_TYPE_F32, {E});
    w.add_tensor("output.weight", NABLA_TYPE_F16, {E, 8});
    for (int il = 0; il < 4; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        w.add_tensor(p + "attn_norm.weight", NABLA_TYPE_F32, {E});
        for (const char * n : {"attn_q", "attn_k", "attn_v", "attn_output"}) {
            w.add_tensor(p + n + ".weight", NABLA_TYPE_F16, {E, E});
        }
        w.add_tensor(p + "ffn_norm.weight", NABLA_TYPE_F32, {E});
        w.add_tensor(p + "ffn_gate.weight", NABLA_TYPE_F16, {E, F});
        w.add_tensor(p + "ffn_up.weight", NABLA_TYPE_F16, {E, F});
        w.add_tensor(p + "ffn_down.weight", NABLA_TYPE_F16, {F, E});
    }
    g_path = "/tmp/bench-model-load-" + std::to_string(getpid()) + ".nabf";
    if (!w.write(g_path)) {
        fprintf(stderr, "cannot write %s\n", g_path.c_str());
        exit(1);
    }
    const int fd = open(g_path.c_str(), O_RDONLY);
    fsync(fd);
    g_size = (size_t) lseek(fd, 0, SEEK_END);
    close(fd);
}

// Drops the file's pages from the page cache.
void drop_cache() {
    const int fd = open(g_path.c_str(), O_RDONLY);
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
}

long page_faults() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_minflt + ru.ru_majflt;
}

// Runs fn once per iteration (after dropping the cache when cold); records GB/s of the best run.
template <typename F> void timed(benchmark::State & state, const std::string & key, bool cold, F && fn) {
    double best = 0.0;
    long faults = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (cold) {
            drop_cache();
        }
        const long f0 = page_faults();
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        fn(state);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        faults += page_faults() - f0;
        best = std::max(best, (double) g_size / s / 1e9);
    }
    state.SetBytesProcessed((int64_t) g_size * state.iterations());
    state.counters["GB/s best"] = best;
    state.counters["faults/load"] = (double) faults / (double) state.iterations();
    g_gbps[key] = best;
}

enum mode_kind {
    MODE_NONE,
    MODE_MMAP,
    MODE_DIO,
    MODE_STAGING
};

void BM_load(benchmark::State & state) {
    const auto mode = (mode_kind) state.range(0);
    const bool cold = state.range(1) != 0;
    static const char * const names[] = {"none", "mmap", "dio", "staging"};
    stand_in_classes classes({LLM_ARCH_TARN}, &stand_in_weights_model::make);
    fake_accel_config cfg;
    cfg.any_op = true;
    fake_accel gpu(cfg);
    std::vector<nabla_backend_dev_t> devs;
    if (mode == MODE_STAGING) {
        devs.push_back(gpu.device());
    }
    devs.push_back(nullptr);
    tarn_model_params p = tarn_model_default_params();
    p.devices = devs.data();
    p.use_extra_bufts = false;
    p.load_mode = mode == MODE_MMAP ? TARN_LOAD_MODE_MMAP : mode == MODE_DIO ? TARN_LOAD_MODE_DIO : TARN_LOAD_MODE_NONE;
    timed(state, std::string(names[mode]) + (cold ? " cold" : " warm"), cold, [&](benchmark::State & st) {
        tarn_load_status r = tarn_model_load(nullptr, nullptr, nullptr, g_path, {}, nullptr, p);
        st.PauseTiming();
        if (r.status != 0) {
            st.SkipWithError("load failed");
        }
        r.model.reset();
        st.ResumeTiming();
    });
}

// The peer of the cold loads: the whole file read sequentially with O_DIRECT in 64 MiB requests.
void BM_plain_direct_read(benchmark::State & state) {
    const size_t chunk = 64u * 1024 * 1024;
    void * buf = nullptr;
    if (posix_memalign(&buf, 4096, chunk) != 0) {
        state.SkipWithError("no memory");
        return;
    }
    memset(buf, 0, chunk);
    timed(state, "direct read cold", true, [&](benchmark::State &) {
        const int fd = open(g_path.c_str(), O_RDONLY | O_DIRECT);
        size_t done = 0;
        for (;;) {
            const ssize_t n = pread(fd, buf, chunk, (off_t) done);
            if (n <= 0) {
                break;
            }
            done += (size_t) n;
        }
        close(fd);
        benchmark::DoNotOptimize(done);
    });
    free(buf);
}

// The peer of the warm loads: a memcpy of the file's size into fresh memory.
void BM_memcpy(benchmark::State & state) {
    std::vector<uint8_t> src(g_size, 1);
    timed(state, "memcpy", false, [&](benchmark::State &) {
        uint8_t * dst = (uint8_t *) malloc(g_size);
        memcpy(dst, src.data(), g_size);
        benchmark::DoNotOptimize(dst);
        benchmark::ClobberMemory();
        free(dst);
    });
}

}   // namespace

BENCHMARK(BM_plain_direct_read)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_memcpy)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_load)
    ->ArgsProduct({{MODE_NONE, MODE_MMAP, MODE_DIO, MODE_STAGING}, {1, 0}})
    ->ArgNames({"mode", "cold"})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char ** argv) {
    tarn_log_set(quiet_log, nullptr);
    benchmark::Initialize(&argc, argv);
    make_model();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    unlink(g_path.c_str());
    auto ratio = [](const char * a, const char * b) {
        if (g_gbps.count(a) && g_gbps.count(b)) {
            printf("%-12s / %-16s = %5.1f%%\n", a, b, 100.0 * g_gbps[a] / g_gbps[b]);
        }
    };
    ratio("dio cold", "direct read cold");
    ratio("none cold", "direct read cold");
    ratio("none warm", "memcpy");
    ratio("mmap warm", "memcpy");
    ratio("staging warm", "memcpy");
    return 0;
}
