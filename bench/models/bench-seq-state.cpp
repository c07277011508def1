// Save and restore of one sequence of 32k cells (F16 K and V rows of 1024 values in each of 32
// layers, 4 GiB of rows) through a caller's host buffer and through a file, against memcpy of
// the same row bytes between the cache and the buffer. Throughput is reported as bytes per
// second of the state (rows and cell records).
#include "kv-cache-fixtures.h"
#include "loader/tarn-mmap.h"
#include "memory/tarn-state-io.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

constexpr uint32_t N_CELLS = 32768;
constexpr uint32_t N_LAYER = 32;
constexpr uint32_t N_HEAD_KV = 8;
constexpr uint32_t HEAD = 128;   // 8 heads of 128: rows of 1024 values

// One cache holding one sequence in every cell, and a buffer of its state, made once for all runs.
struct seq_setup {
    kv_test_model tm{N_LAYER, N_HEAD_KV, HEAD, HEAD};
    std::unique_ptr<tarn_kv_cache> kv;
    std::vector<uint8_t> buf;
    size_t row_bytes = 0;
    std::string path;

    seq_setup() {
        // the restore's per-call debug line would interleave with the report
        tarn_log_set([](enum nabla_log_level, const char *, void *) {}, nullptr);
        kv_cache_opts o;
        o.kv_size = N_CELLS;
        o.v_trans = false;
        kv = make_kv_cache(tm, o);
        kv_place_cells(*kv, kv_run(0, 0, (int) N_CELLS), kv_cell_range(0, N_CELLS));
        for (const auto & layer : kv->get_layers()) {
            for (const nabla_tensor * t : {layer.k, layer.v}) {
                // nonzero rows, so nothing is backed by shared zero pages
                std::memset(t->data, 0x3c, nabla_nbytes(t));
                row_bytes += nabla_nbytes(t);
            }
        }
        tarn_io_write_dummy count(false);
        kv->state_write(count, 0, 0);
        buf.resize(count.n_bytes());
        const char * tmp = std::getenv("TMPDIR");
        path = std::string(tmp != nullptr ? tmp : "/tmp") + "/bench-seq-state.nbsq";
    }
    ~seq_setup() { std::remove(path.c_str()); }

    static seq_setup & get() {
        static seq_setup s;
        return s;
    }
};

void BM_memcpy_rows(benchmark::State & state) {
    seq_setup & s = seq_setup::get();
    for (auto _ : state) {
        uint8_t * dst = s.buf.data();
        for (const auto & layer : s.kv->get_layers()) {
            for (const nabla_tensor * t : {layer.k, layer.v}) {
                std::memcpy(dst, t->data, nabla_nbytes(t));
                dst += nabla_nbytes(t);
            }
        }
        benchmark::DoNotOptimize(s.buf.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t) (state.iterations() * s.row_bytes));
}

void BM_save_host(benchmark::State & state) {
    seq_setup & s = seq_setup::get();
    for (auto _ : state) {
        tarn_io_write_host w(s.buf.data(), s.buf.size());
        s.kv->state_write(w, 0, 0);
        if (w.n_bytes() != s.buf.size()) {
            state.SkipWithError("short save");
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t) (state.iterations() * s.buf.size()));
}

void BM_restore_host(benchmark::State & state) {
    seq_setup & s = seq_setup::get();
    {
        tarn_io_write_host w(s.buf.data(), s.buf.size());
        s.kv->state_write(w, 0, 0);
    }
    for (auto _ : state) {
        state.PauseTiming();
        s.kv->seq_rm(0, -1, -1);
        state.ResumeTiming();
        tarn_io_read_host r(s.buf.data(), s.buf.size());
        s.kv->state_read(r, 0, 0);
        if (r.n_bytes() != s.buf.size()) {
            state.SkipWithError("short restore");
        }
    }
    state.SetBytesProcessed((int64_t) (state.iterations() * s.buf.size()));
}

void BM_save_file(benchmark::State & state) {
    seq_setup & s = seq_setup::get();
    for (auto _ : state) {
        tarn_file file(s.path.c_str(), "wb");
        tarn_io_write_file w(&file);
        s.kv->state_write(w, 0, 0);
        if (w.n_bytes() != s.buf.size()) {
            state.SkipWithError("short save");
        }
    }
    state.SetBytesProcessed((int64_t) (state.iterations() * s.buf.size()));
}

void BM_restore_file(benchmark::State & state) {
    seq_setup & s = seq_setup::get();
    {
        tarn_file file(s.path.c_str(), "wb");
        tarn_io_write_file w(&file);
        s.kv->state_write(w, 0, 0);
    }
    for (auto _ : state) {
        state.PauseTiming();
        s.kv->seq_rm(0, -1, -1);
        state.ResumeTiming();
        tarn_file file(s.path.c_str(), "rb");
        tarn_io_read_file r(&file);
        s.kv->state_read(r, 0, 0);
        if (r.n_bytes() != s.buf.size()) {
            state.SkipWithError("short restore");
        }
    }
    state.SetBytesProcessed((int64_t) (state.iterations() * s.buf.size()));
}

// A few iterations each: every one moves 4 GiB.
BENCHMARK(BM_memcpy_rows)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_save_host)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_restore_host)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_save_file)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_restore_file)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}   // namespace

BENCHMARK_MAIN();
