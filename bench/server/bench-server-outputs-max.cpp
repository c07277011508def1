// The library's batch decode of n sequences on two contexts that differ only in n_outputs_max:
// one holding exactly n output rows (the server's value without drafting) and one with more. Both
// run alternately in one process, so the ratio holds on a shared machine.
//
// BM_outputs_max/<shape>/<n_outputs_max of the second>: counters ratio_* (seconds on the exact
// context over seconds on the larger one; 1 when the output row count does not matter).
// BM_outputs_max_alone/<shape>/<n_outputs_max>: one context only, for instruction counts of a
// round under callgrind (--toggle-collect='bench_server_model::greedy_steps*').
#include "arch-fixtures/arch-fixture-base.h"
#include "bench-interleave.h"
#include "bench-server-model.h"
#include "bench-tarn-1b-model.h"
#include "tarn-model-files.h"
#include "tarn.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int32_t N_SEQ = 8;

enum model_shape : int {
    SMALL = 0,
    ONE_B = 1
};

// The loaded model of a shape, kept for the whole run (the 1B-shaped file is removed once loaded).
tarn_model * model_of(model_shape shape) {
    static tarn_test::model_dir dir;
    static tarn_model * models[2] = {nullptr, nullptr};
    if (models[shape] == nullptr) {
        bench_server_model::quiet_logs();
        std::string path;
        if (shape == SMALL) {
            path = dir.write(tarn_test::make_arch_fixture(bench_server_model::desc(), NABLA_TYPE_F16).w,
                             "bench-outputs-max.nabf");
        } else {
            path = bench_tarn_1b::write_model(NABLA_TYPE_F16, "bench-outputs-max-1b").path;
        }
        models[shape] = tarn_model_load_from_file(path.c_str(), tarn_model_default_params());
        if (shape == ONE_B) {
            std::remove(path.c_str());
        }
        if (models[shape] == nullptr) {
            fprintf(stderr, "cannot load the model\n");
            exit(1);
        }
    }
    return models[shape];
}

int threads_of(model_shape shape) { return shape == SMALL ? 4 : 16; }

int32_t steps_of(model_shape shape) { return shape == SMALL ? 128 : 16; }

struct decoder {
    tarn_context * ctx = nullptr;
    tarn_batch_ext * b = nullptr;
    std::vector<bool> masked;

    decoder(model_shape shape, uint32_t n_outputs_max) {
        tarn_model * m = model_of(shape);
        ctx = bench_server_model::library_context(m, N_SEQ * 512, N_SEQ, threads_of(shape), n_outputs_max);
        b = tarn_batch_ext_init(ctx);
        const tarn_vocab * vocab = tarn_model_get_vocab(m);
        masked.assign((size_t) tarn_vocab_n_tokens(vocab), false);
        for (int32_t v = 0; v < tarn_vocab_n_tokens(vocab); v++) {
            masked[(size_t) v] = tarn_vocab_is_eog(vocab, v);
        }
    }
    ~decoder() {
        tarn_batch_ext_free(b);
        tarn_free(ctx);
    }
    decoder(const decoder &) = delete;
    decoder & operator=(const decoder &) = delete;

    // one round of n_steps from an empty cache
    void round(int32_t n_steps) {
        tarn_memory_clear(tarn_get_memory(ctx), true);
        std::vector<tarn_token> last((size_t) N_SEQ, 1);
        bench_server_model::greedy_steps(ctx, b, last, n_steps, masked);
    }
};

void BM_outputs_max(benchmark::State & state) {
    const model_shape shape = (model_shape) state.range(0);
    const int32_t n_steps = steps_of(shape);
    decoder exact(shape, N_SEQ);
    decoder larger(shape, (uint32_t) state.range(1));
    bench_interleave::run(
        state, 1, [&] { exact.round(n_steps); }, [&] { larger.round(n_steps); },
        [](double ta, double tb) { return ta / tb; });
    state.SetLabel(bench_interleave::loadavg());
}

void BM_outputs_max_alone(benchmark::State & state) {
    const model_shape shape = (model_shape) state.range(0);
    const int32_t n_steps = steps_of(shape);
    decoder d(shape, (uint32_t) state.range(1));
    d.round(n_steps);
    for (auto _ : state) {
        d.round(n_steps);
    }
    state.counters["tok/s"] =
        benchmark::Counter((double) N_SEQ * n_steps, benchmark::Counter::kIsIterationInvariantRate);
}

}   // namespace

BENCHMARK(BM_outputs_max)
    ->Args({SMALL, 9})
    ->Args({SMALL, 16})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(9);
BENCHMARK(BM_outputs_max)
    ->Args({ONE_B, 9})
    ->Args({ONE_B, 16})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
BENCHMARK(BM_outputs_max_alone)
    ->Args({SMALL, 8})
    ->Args({SMALL, 9})
    ->Args({SMALL, 16})
    ->Args({ONE_B, 8})
    ->Args({ONE_B, 16})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

BENCHMARK_MAIN();
