// Appending 4 KiB pieces to a stream session whose 4 MiB window is already full, against a plain
// memcpy of the same pieces into a 4 MiB buffer. The session keeps its window as a ring, so an
// append should cost little more than copying the new bytes.
#include "api/server-stream.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

constexpr size_t PIECE = 4096;

void BM_session_append_full_window(benchmark::State & state) {
    stream_registry_stop();
    auto session = stream_registry_create("", "bench");
    std::vector<char> piece(PIECE, 'x');
    for (size_t i = 0; i < STREAM_SESSION_MAX_BYTES / PIECE; ++i) {
        stream_session_write(*session, piece.data(), piece.size());
    }
    for (auto _ : state) {
        stream_session_write(*session, piece.data(), piece.size());
        piece[0]++;
    }
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) PIECE);
    stream_registry_stop();
}

void BM_memcpy_same_bytes(benchmark::State & state) {
    std::vector<char> window(STREAM_SESSION_MAX_BYTES, 'y');
    std::vector<char> piece(PIECE, 'x');
    size_t at = 0;
    for (auto _ : state) {
        std::memcpy(window.data() + at, piece.data(), PIECE);
        benchmark::ClobberMemory();
        at = (at + PIECE) % STREAM_SESSION_MAX_BYTES;
        piece[0]++;
    }
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) PIECE);
}

}   // namespace

BENCHMARK(BM_session_append_full_window);
BENCHMARK(BM_memcpy_same_bytes);

BENCHMARK_MAIN();
