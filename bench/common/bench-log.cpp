// Logger costs: what an enabled message costs its caller (against snprintf of the same text),
// what a suppressed call costs (against an empty loop), and throughput with 16 writers.
#include "base/log.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>

// Every allocation in the process is counted, so that the steady state can be shown to allocate nothing.
static std::atomic<uint64_t> g_allocs{0};

void * operator new(size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    if (void * p = std::malloc(n ? n : 1)) {
        return p;
    }
    throw std::bad_alloc();
}
// The replaced new allocates with malloc, so free is the matching release; the compiler cannot
// see that pairing once it inlines these.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void * p) noexcept { std::free(p); }
void operator delete(void * p, size_t) noexcept { std::free(p); }

namespace {

#define BENCH_FMT  "cmn  %12.*s: slot %d processed %d tokens in %.2f ms (%s)\n"
#define BENCH_ARGS 12, "bench_function_name", 3, 512, 12.75, "prompt"

// A logger with prefix and timestamps on (as the program runs) whose writer drains to /dev/null.
common_logger * null_logger() {
    static common_logger * log = [] {
        FILE * sink = std::fopen("/dev/null", "w");
        common_logger_hooks h;
        h.out = sink;
        h.err = sink;
        common_logger * l = common_logger_create(h);
        common_logger_set_prefix(l, true);
        common_logger_set_timestamps(l, true);
        return l;
    }();
    return log;
}

constexpr int BATCH = 256;   // below the ring's 511 waiting entries: the caller never waits for the writer

void BM_log_enabled_caller(benchmark::State & state) {
    common_logger * log = null_logger();
    // warm up: every slot has been written once
    for (int i = 0; i < 1024; ++i) {
        common_logger_write(log, COMMON_LOG_LEVEL_INFO, BENCH_FMT, BENCH_ARGS);
    }
    common_logger_flush(log);
    uint64_t allocs = 0, msgs = 0;
    for (auto _ : state) {
        const uint64_t a0 = g_allocs.load();
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < BATCH; ++i) {
            common_logger_write(log, COMMON_LOG_LEVEL_INFO, BENCH_FMT, BENCH_ARGS);
        }
        const auto t1 = std::chrono::steady_clock::now();
        allocs += g_allocs.load() - a0;
        msgs += BATCH;
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        common_logger_flush(log);   // untimed: let the writer drain
    }
    state.SetItemsProcessed((int64_t) msgs);
    state.counters["allocs_per_msg"] = msgs ? (double) allocs / (double) msgs : 0.0;
}
BENCHMARK(BM_log_enabled_caller)->UseManualTime();

void BM_snprintf_same_text(benchmark::State & state) {
    char buf[256];
    uint64_t msgs = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < BATCH; ++i) {
            benchmark::DoNotOptimize(std::snprintf(buf, sizeof(buf), BENCH_FMT, BENCH_ARGS));
            benchmark::ClobberMemory();
        }
        const auto t1 = std::chrono::steady_clock::now();
        msgs += BATCH;
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    state.SetItemsProcessed((int64_t) msgs);
}
BENCHMARK(BM_snprintf_same_text)->UseManualTime();

void BM_log_suppressed(benchmark::State & state) {
    common_log_set_threshold(LOG_DEFAULT_THRESHOLD);
    for (auto _ : state) {
        LOG_DBG(BENCH_FMT, BENCH_ARGS);
        benchmark::ClobberMemory();   // the threshold is read again every time
    }
}
BENCHMARK(BM_log_suppressed);

void BM_empty_loop(benchmark::State & state) {
    for (auto _ : state) {
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_empty_loop);

// All writers share the ring: the rate is the writer thread's, callers wait while it is full.
void BM_log_throughput(benchmark::State & state) {
    common_logger * log = null_logger();
    for (auto _ : state) {
        common_logger_write(log, COMMON_LOG_LEVEL_INFO, BENCH_FMT, BENCH_ARGS);
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        common_logger_flush(log);
    }
}
BENCHMARK(BM_log_throughput)->Threads(1)->Threads(16)->UseRealTime();

}   // namespace

BENCHMARK_MAIN();
