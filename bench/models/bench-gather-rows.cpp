// Host row gather of embedding tables (F32 and F16) against a plain memcpy of the same bytes.
// 64 rows of 4096 values run on one thread, 512 rows on eight.
#include "graph/tarn-graph.h"

#include "nabla-alloc.h"
#include "nabla-cpu.h"
#include "nabla.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

// An F32 table is 8192 rows of 16 KiB, 128 MiB in all; the F16 one is half that.
constexpr int64_t W = 4096;
constexpr int64_t ROWS = 8192;

// Owns both the context, which holds only the tensor's metadata, and the backend buffer with its
// data; t belongs to ctx and is not freed by itself.
struct table {
    nabla_context * ctx = nullptr;
    nabla_backend_buffer_t buf = nullptr;
    nabla_tensor * t = nullptr;

    explicit table(nabla_type type) {
        nabla_init_params ip = {nabla_tensor_overhead() * 2, nullptr, true};
        ctx = nabla_init(ip);
        t = nabla_new_tensor_2d(ctx, type, W, ROWS);
        buf = nabla_backend_alloc_ctx_tensors_from_buft(ctx, nabla_backend_cpu_buffer_type());
        std::vector<float> row(W);
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        const size_t row_size = nabla_row_size(type, W);
        std::vector<uint8_t> bytes(row_size);
        // Rows are generated and converted one at a time, so filling needs one row of scratch
        // space rather than a second full table.
        for (int64_t r = 0; r < ROWS; r++) {
            for (float & x : row) {
                x = dist(rng);
            }
            if (type == NABLA_TYPE_F32) {
                memcpy(bytes.data(), row.data(), row_size);
            } else {
                nabla_get_type_traits(type)->from_float_ref(row.data(), bytes.data(), W);
            }
            // The offset is in bytes of the stored type: row 2 starts at 32768 for F32 and at
            // 16384 for F16.
            nabla_backend_tensor_set(t, bytes.data(), (size_t) r * row_size, row_size);
        }
    }
    ~table() {
        nabla_backend_buffer_free(buf);
        nabla_free(ctx);
    }
};

// The first call builds both tables, whichever type is asked for, and later calls reuse them.
// Callers fetch the table before their timed loop, which keeps that cost out of the result.
table & table_of(nabla_type type) {
    static table f32(NABLA_TYPE_F32);
    static table f16(NABLA_TYPE_F16);
    return type == NABLA_TYPE_F32 ? f32 : f16;
}

// The fixed seed gives each benchmark the same rows, and the 64-row list is the start of the
// 512-row one. Ids may repeat.
std::vector<int32_t> random_ids(int64_t n) {
    std::mt19937 rng(2);
    std::vector<int32_t> ids((size_t) n);
    for (int32_t & id : ids) {
        id = (int32_t) (rng() % ROWS);
    }
    return ids;
}

void BM_gather_rows(benchmark::State & state, nabla_type type) {
    const int64_t n = state.range(0);
    table & tab = table_of(type);
    const std::vector<int32_t> ids = random_ids(n);
    std::vector<float> dst((size_t) (n * W));
    for (auto _ : state) {
        gather_rows_host(tab.t, ids.data(), n, dst.data());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.counters["threads"] = gather_rows_host_threads(W, n);
    // Counts the floats written, not the bytes read, so F16 compares directly with memcpy: 512
    // rows are 8 MiB per iteration, though F16 reads only 4 MiB.
    state.SetBytesProcessed(state.iterations() * n * W * (int64_t) sizeof(float));
}

// The same rows gathered 64 at a time, so every call stays on the calling thread: shows what the
// worker threads add.
void BM_gather_rows_one_thread(benchmark::State & state, nabla_type type) {
    const int64_t n = state.range(0);
    table & tab = table_of(type);
    const std::vector<int32_t> ids = random_ids(n);
    std::vector<float> dst((size_t) (n * W));
    for (auto _ : state) {
        // For n = 512 this makes eight calls, the last at a = 448; the min shortens the final call
        // when n is not a multiple of 64.
        for (int64_t a = 0; a < n; a += 64) {
            gather_rows_host(tab.t, ids.data() + a, std::min<int64_t>(64, n - a), dst.data() + a * W);
        }
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * n * W * (int64_t) sizeof(float));
}

// The peer: copying the same number of destination bytes from contiguous memory.
void BM_memcpy(benchmark::State & state) {
    const int64_t n = state.range(0);
    std::vector<float> src((size_t) (n * W), 1.0f);
    std::vector<float> dst((size_t) (n * W));
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), dst.size() * sizeof(float));
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * n * W * (int64_t) sizeof(float));
}

}   // namespace

// Wall time is needed because the main thread's CPU time would leave out work done on other
// threads.
BENCHMARK_CAPTURE(BM_gather_rows, f32, NABLA_TYPE_F32)->Arg(64)->Arg(512)->UseRealTime();
BENCHMARK_CAPTURE(BM_gather_rows, f16, NABLA_TYPE_F16)->Arg(64)->Arg(512)->UseRealTime();
// With 64 rows this would be a single call, the same as BM_gather_rows.
BENCHMARK_CAPTURE(BM_gather_rows_one_thread, f32, NABLA_TYPE_F32)->Arg(512)->UseRealTime();
BENCHMARK(BM_memcpy)->Arg(64)->Arg(512)->UseRealTime();

BENCHMARK_MAIN();
