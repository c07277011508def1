// A 64 MiB prompt state (one sequence of 4096 cells: F16 K and V rows of 512 values in 8 layers)
// saved into and restored from the prompt cache, against memcpy of the same bytes; and the
// slot-file appendices written and read, against plain buffered writes and reads of the same
// bytes to and from the same folder. Throughput is bytes of state per second.
#include "kv-cache-fixtures.h"
#include "base/log.h"
#include "server-decoder-kit.h"
#include "engine/prompt-cache/server-prompt-cache.h"
#include "engine/slots/server-slot-files.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

constexpr uint32_t N_CELLS = 4096;
constexpr uint32_t N_LAYER = 8;
constexpr uint32_t N_HEAD_KV = 8;
constexpr uint32_t HEAD = 64;

// A server context whose main and draft contexts hold one 64 MiB sequence (slot 0), made once.
struct state_setup {
    server_decoder_kit kit{1, true};
    kv_test_model tm{N_LAYER, N_HEAD_KV, HEAD, HEAD};
    std::vector<uint8_t> state;   // the sequence's state, for the copies
    std::vector<uint8_t> copy;
    std::string dir;

    state_setup() {
        tarn_log_set([](enum nabla_log_level, const char *, void *) {}, nullptr);
        common_log_set_threshold(0);
        for (tarn_context * c : {kit.tgt(), kit.dft()}) {
            kv_cache_opts o;
            o.kv_size = N_CELLS;
            auto kv = make_kv_cache(tm, o);
            kv_place_cells(*kv, kv_run(0, 0, (int) N_CELLS), kv_cell_range(0, N_CELLS));
            for (const auto & layer : kv->get_layers()) {
                for (const nabla_tensor * t : {layer.k, layer.v}) {
                    // nonzero rows, so nothing is backed by shared zero pages
                    std::memset(t->data, 0x3c, nabla_nbytes(t));
                }
            }
            c->memory = std::move(kv);
        }
        server_slot & s = kit.slot(0);
        s.prompt.tokens = server_tokens(std::vector<tarn_token>(N_CELLS, 5), false);
        state.resize(tarn_state_seq_get_size_ext(kit.tgt(), 0, 0));
        tarn_state_seq_get_data_ext(kit.tgt(), state.data(), state.size(), 0, 0);
        copy.assign(state.size(), 1);
        const char * tmp = std::getenv("TMPDIR");
        dir = std::string(tmp != nullptr ? tmp : "/tmp");
    }

    std::string path(const char * name) const { return dir + "/" + name; }

    static state_setup & get() {
        static state_setup s;
        return s;
    }
};

void BM_memcpy(benchmark::State & state) {
    state_setup & s = state_setup::get();
    for (auto _ : state) {
        std::memcpy(s.copy.data(), s.state.data(), s.state.size());
        benchmark::DoNotOptimize(s.copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t) (state.iterations() * s.state.size()));
}

// Main context only: the measure, the entry's allocation and the serialisation.
void BM_prompt_save(benchmark::State & state) {
    state_setup & s = state_setup::get();
    server_slot & slot = s.kit.slot(0);
    slot.ctx_dft = nullptr;
    prompt_cache cache(0, 0);
    for (auto _ : state) {
        state.PauseTiming();
        cache.entries.clear();
        state.ResumeTiming();
        if (!prompt_save(slot, cache)) {
            state.SkipWithError("save failed");
        }
    }
    slot.ctx_dft = s.kit.dft();
    state.SetBytesProcessed((int64_t) (state.iterations() * s.state.size()));
}

void BM_prompt_restore(benchmark::State & state) {
    state_setup & s = state_setup::get();
    prompt_cache cache(0, 0);
    server_prompt empty;
    const server_tokens task(std::vector<tarn_token>(N_CELLS + 1, 5), false);
    for (auto _ : state) {
        state.PauseTiming();
        cache.entries.clear();
        cache.entries.push_back(
            cached_prompt{s.kit.slot(0).prompt.copy(), prompt_state_bytes(s.state.begin(), s.state.end()), {}});
        empty.clear();
        tarn_memory_seq_rm(tarn_get_memory(s.kit.tgt()), 0, -1, -1);
        state.ResumeTiming();
        if (!prompt_cache_load(cache, empty, task, {}, s.kit.tgt(), nullptr, 0) || !cache.entries.empty()) {
            state.SkipWithError("restore failed");
        }
    }
    state.SetBytesProcessed((int64_t) (state.iterations() * s.state.size()));
}

// Each iteration writes the file anew; as for the appendices, dropping the old file's pages is not
// part of the write. Throughput counts the state's bytes.
template <typename Write> void time_writes(benchmark::State & state, const std::string & path, Write && write) {
    for (auto _ : state) {
        state.PauseTiming();
        std::remove(path.c_str());
        state.ResumeTiming();
        if (!write()) {
            state.SkipWithError("write failed");
        }
    }
    std::remove(path.c_str());
    state.SetBytesProcessed((int64_t) (state.iterations() * state_setup::get().state.size()));
}

// Each iteration reads the file `path` (written beforehand) again; the file is removed afterwards.
template <typename Read> void time_reads(benchmark::State & state, const std::string & path, Read && read) {
    for (auto _ : state) {
        if (!read()) {
            state.SkipWithError("read failed");
        }
    }
    std::remove(path.c_str());
    state.SetBytesProcessed((int64_t) (state.iterations() * state_setup::get().state.size()));
}

// `lead` bytes of zeros, then the state.
bool write_plain(const std::string & path, const std::vector<uint8_t> & bytes, size_t lead = 0) {
    const uint8_t zeros[64] = {};
    FILE * f = fopen(path.c_str(), "wb");
    return f != nullptr && fwrite(zeros, 1, lead, f) == lead &&
           fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size() && fclose(f) == 0;
}

// The state's bytes read into a fresh buffer of type Buf.
template <typename Buf> void plain_read(benchmark::State & state) {
    state_setup & s = state_setup::get();
    const std::string path = s.path("bench-slot-plain.bin");
    write_plain(path, s.state);
    time_reads(state, path, [&] {
        FILE * f = fopen(path.c_str(), "rb");
        Buf buf(s.state.size());
        const bool ok = f != nullptr && fread(buf.data(), 1, buf.size(), f) == buf.size();
        if (f != nullptr) {
            fclose(f);
        }
        benchmark::DoNotOptimize(buf.data());
        return ok;
    });
}

void BM_plain_write(benchmark::State & state) {
    state_setup & s = state_setup::get();
    const std::string path = s.path("bench-slot-plain.bin");
    time_writes(state, path, [&] { return write_plain(path, s.state); });
}

// The same bytes behind the 36 bytes that lead a checkpoint's target block in the appendix: the
// kernel's copy into the page cache is then misaligned, as it is for the appendix.
void BM_plain_write_lead36(benchmark::State & state) {
    state_setup & s = state_setup::get();
    const std::string path = s.path("bench-slot-plain.bin");
    time_writes(state, path, [&] { return write_plain(path, s.state, 36); });
}

// Into a std::vector, as the checkpoints store their blocks (zeroed, faulted in page by page).
void BM_plain_read_vector(benchmark::State & state) { plain_read<std::vector<uint8_t>>(state); }

// The strictest peer: a buffer neither zeroed nor faulted in page by page.
void BM_plain_read(benchmark::State & state) { plain_read<prompt_state_bytes>(state); }

// One checkpoint holding the state as its target block.
void BM_checkpoints_write(benchmark::State & state) {
    state_setup & s = state_setup::get();
    server_slot & slot = s.kit.slot(0);
    auto c = std::make_shared<common_prompt_checkpoint>();
    c->data_tgt.assign(s.state.begin(), s.state.end());
    slot.prompt.checkpoints = {c};
    const std::string path = s.path("bench-slot-ckpt.bin");
    time_writes(state, path, [&] {
        uint64_t n = 0;
        return save_slot_checkpoints(*s.kit.srv, path, slot, n);
    });
    slot.prompt.checkpoints.clear();
}

void BM_checkpoints_read(benchmark::State & state) {
    state_setup & s = state_setup::get();
    server_slot & slot = s.kit.slot(0);
    auto c = std::make_shared<common_prompt_checkpoint>();
    c->data_tgt.assign(s.state.begin(), s.state.end());
    slot.prompt.checkpoints = {c};
    const std::string path = s.path("bench-slot-ckpt.bin");
    std::remove(path.c_str());
    uint64_t n = 0;
    save_slot_checkpoints(*s.kit.srv, path, slot, n);
    s.kit.srv->ctx_dft = nullptr;   // no draft check: only the reading is measured
    time_reads(state, path, [&] { return load_slot_checkpoints(*s.kit.srv, path, 0, slot) == n; });
    s.kit.srv->ctx_dft = s.kit.dft();
    slot.prompt.checkpoints.clear();
}

// The draft context's 64 MiB sequence: serialised and appended, read and restored.
void BM_draft_write(benchmark::State & state) {
    state_setup & s = state_setup::get();
    const std::string path = s.path("bench-slot-draft.bin");
    time_writes(state, path, [&] {
        uint64_t n = 0;
        return save_slot_draft(*s.kit.srv, path, s.kit.slot(0), n);
    });
}

void BM_draft_read(benchmark::State & state) {
    state_setup & s = state_setup::get();
    const std::string path = s.path("bench-slot-draft.bin");
    std::remove(path.c_str());
    uint64_t n = 0;
    save_slot_draft(*s.kit.srv, path, s.kit.slot(0), n);
    time_reads(state, path, [&] { return load_slot_draft(*s.kit.srv, path, 0, s.kit.slot(0)) == n; });
}

BENCHMARK(BM_memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_prompt_save)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_prompt_restore)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_plain_write)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_plain_write_lead36)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_checkpoints_write)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_draft_write)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_plain_read)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_plain_read_vector)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_checkpoints_read)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_draft_read)->Unit(benchmark::kMillisecond)->UseRealTime();

}   // namespace

BENCHMARK_MAIN();
