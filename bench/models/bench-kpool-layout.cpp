// K-pool layout upkeep of the index-pool memory: the incremental update after one new token of a
// 128k-cell sequence against a full rebuild of the same layout, in the same run.
#include "kv-cache-fixtures.h"
#include "memory/tarn-memory-index-pool.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

namespace {

// Times a layout update after a single new cell and after the whole layout was marked dirty. Both
// benchmarks work on one shared fixture, which is filled to N_CELLS and laid out once before the
// first measurement. The incremental run grows it for good, so a rebuild that follows in the same
// process covers 131072 + 20000 = 151072 cells.
constexpr uint32_t N_CELLS = 131072;
// Doubles as the fixed iteration count of the incremental run: an iteration uses up one cell, so
// the capacity has to include this many beyond N_CELLS.
constexpr uint32_t N_APPEND = 20000;

struct kpool_fixture {
    tarn_test::kv_test_model tm{2, 2, 4, 4};
    std::unique_ptr<tarn_memory_hybrid_idx> mem;
    tarn_pos next = 0;

    kpool_fixture() {
        tarn_hparams & hp = tm.hp();
        hp.n_embd_r_fixed = 4;
        hp.ssm_d_state = 2;
        hp.ssm_d_inner = 2;
        hp.recurrent_layer_arr[0] = 1;
        hp.indexer_head_size = 4;
        hp.indexer_kpool = 4;
        // Layer 0 is marked recurrent above, so of the two layers only layer 1 passes.
        auto attn = [](int32_t il) { return il == 1; };
        auto none = [](int32_t) { return false; };
        // bookkeeping only: no tensor memory
        mem = std::make_unique<tarn_memory_hybrid_idx>(tm.model(), true, NABLA_TYPE_F32, NABLA_TYPE_F32, false,
                                                       N_CELLS + N_APPEND + 256, 0, TARN_SWA_TYPE_NONE, NABLA_TYPE_F32,
                                                       NABLA_TYPE_F32, 1, 1, 0, false, true, attn, none, attn);
        append(N_CELLS);
        mem->update_kpool_layout();
        mem->reset_kpool_dirty();
    }

    void append(uint32_t n) {
        // Position and cell index stay equal: with next = 131072, append(1) puts position 131072
        // into cell 131072.
        tarn_test::kv_place_cells(*mem->get_mem_idx(), tarn_test::kv_run(0, next, (int) n),
                                  tarn_test::kv_cell_range((uint32_t) next, n));
        next += (tarn_pos) n;
    }
};

kpool_fixture & fixture() {
    static kpool_fixture f;
    return f;
}

void BM_kpool_update_one_token(benchmark::State & state) {
    kpool_fixture & f = fixture();
    for (auto _ : state) {
        // Placed before the first clock read, so the manual time leaves it out.
        f.append(1);
        const auto t0 = std::chrono::steady_clock::now();
        f.mem->update_kpool_layout();
        const auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    state.counters["pools"] = f.mem->get_kpool_lay().n_pool_real;
}

void BM_kpool_full_rebuild(benchmark::State & state) {
    kpool_fixture & f = fixture();
    for (auto _ : state) {
        // No cell is added here, so the mark is what gives the timed call its work.
        f.mem->mark_kpool_dirty(0, 0);
        const auto t0 = std::chrono::steady_clock::now();
        f.mem->update_kpool_layout();
        const auto t1 = std::chrono::steady_clock::now();
        f.mem->reset_kpool_dirty();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    state.counters["pools"] = f.mem->get_kpool_lay().n_pool_real;
}

}   // namespace

BENCHMARK(BM_kpool_update_one_token)->UseManualTime()->Iterations(N_APPEND)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_kpool_full_rebuild)->UseManualTime()->Iterations(30)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
