// The CPU recurrent layers of two speech generators at their model sizes (640 inputs, 256 hidden
// values): kokoro_bilstm (both directions, 1024 gate rows) and tiny_voca_gru_layer (one direction,
// 768 gate rows), in steps per second, against the limit of reading their weights once per step
// (input and recurrent matrices and biases) at the streaming-read rate measured in the same run.
//
// The Interleaved benchmarks run the layer and the read alternately (A B A B ...) for a number of
// rounds in one process and report the median share of the limit with its lowest and highest
// round: those are the figures to quote, since the machine may be shared. Goal: share >= 0.4.
// Both layers compute the input projections of all T steps before the recurrence, so their input
// matrix is streamed once per call rather than once per step: the limit, which counts it per
// step, is the rate of a layer that would not batch them. The rates run on the wall clock, since
// kokoro's projections use worker threads.
#include "bench-interleave.h"
#include "bench-read-limit.h"
#include "speech/models/models.h"
#include "loader/mtmd-model.h"

#include "nabla-alloc.h"
#include "nabla-backend.h"
#include "nabla-cpu.h"
#include "nabla.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int N_IN = 640;
constexpr int N_HID = 256;
constexpr int T = 64;   // steps per call
constexpr int ROUNDS = 15;

std::vector<float> seeded(size_t n, uint32_t seed, float scale) {
    std::mt19937 rng(seed);
    std::vector<float> v(n);
    for (float & x : v) {
        x = scale * (float) ((double) rng() / 4294967296.0 * 2.0 - 1.0);
    }
    return v;
}

// A kokoro model holding one bidirectional LSTM under "lstm".
struct lstm_model {
    mtmd_model model;
    std::vector<std::vector<float>> host;   // the same bytes, for the read limit
    lstm_model() {
        model.proj_type = PROJECTOR_TYPE_KOKORO;
        nabla_init_params p = {16 * nabla_tensor_overhead(), nullptr, true};
        model.ctx_data.reset(nabla_init(p));
        std::vector<std::pair<std::string, int64_t>> shapes;
        for (const char * s : {"", "_reverse"}) {
            shapes.push_back({std::string("lstm.weight_ih_l0") + s, (int64_t) 4 * N_HID * N_IN});
            shapes.push_back({std::string("lstm.weight_hh_l0") + s, (int64_t) 4 * N_HID * N_HID});
            shapes.push_back({std::string("lstm.bias_l0") + s, (int64_t) 4 * N_HID});
        }
        for (const auto & sh : shapes) {
            nabla_tensor * t = nabla_new_tensor_1d(model.ctx_data.get(), NABLA_TYPE_F32, sh.second);
            nabla_set_name(t, sh.first.c_str());
            model.named_tensors[sh.first] = t;
        }
        model.weights_buffer.reset(
            nabla_backend_alloc_ctx_tensors_from_buft(model.ctx_data.get(), nabla_backend_cpu_buffer_type()));
        uint32_t seed = 1;
        for (const auto & sh : shapes) {
            host.push_back(seeded((size_t) sh.second, seed++, 0.05f));
            nabla_backend_tensor_set(model.named_tensors[sh.first], host.back().data(), 0,
                                     host.back().size() * sizeof(float));
        }
    }
};

// A B A B ... for ROUNDS rounds; the counters hold the median, lowest and highest of tb / ta.
void interleave(benchmark::State & state, const std::function<void()> & a, const std::function<void()> & b) {
    bench_interleave::run(
        state, ROUNDS, a, b, [](double ta, double tb) { return tb / ta; }, "share");
}

// T reads of every weight buffer: the time the limit needs for T steps.
uint64_t read_weights(const std::vector<std::vector<float>> & bufs) {
    uint64_t r = 0;
    for (int t = 0; t < T; ++t) {
        for (const std::vector<float> & b : bufs) {
            r ^= bench_read::read_bytes((const uint8_t *) b.data(), b.size() * sizeof(float), 1024);
        }
    }
    return r;
}

void BM_kokoro_bilstm(benchmark::State & state) {
    static lstm_model m;
    const std::vector<float> in = seeded((size_t) T * N_IN, 9, 1.0f);
    std::vector<float> out;
    for (auto _ : state) {
        kokoro_bilstm(m.model, "lstm", in.data(), T, N_IN, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["steps/s"] =
        benchmark::Counter((double) T * (double) state.iterations(), benchmark::Counter::kIsRate);
}

void BM_Interleaved_kokoro_bilstm_over_read(benchmark::State & state) {
    static lstm_model m;
    const std::vector<float> in = seeded((size_t) T * N_IN, 9, 1.0f);
    std::vector<float> out;
    uint64_t sink = 0;
    interleave(
        state, [&] { kokoro_bilstm(m.model, "lstm", in.data(), T, N_IN, out); }, [&] { sink ^= read_weights(m.host); });
    benchmark::DoNotOptimize(sink);
}

struct gru_weights {
    mtmd_gru_direction w;
    std::vector<std::vector<float>> host;
    gru_weights() {
        w.weight_ih = seeded((size_t) 3 * N_HID * N_IN, 1, 0.05f);
        w.weight_hh = seeded((size_t) 3 * N_HID * N_HID, 2, 0.05f);
        w.bias_ih = seeded((size_t) 3 * N_HID, 3, 0.1f);
        w.bias_hh = seeded((size_t) 3 * N_HID, 4, 0.1f);
        host = {w.weight_ih, w.weight_hh, w.bias_ih, w.bias_hh};
    }
};

void BM_tiny_voca_gru_layer(benchmark::State & state) {
    static gru_weights g;
    const std::vector<float> in = seeded((size_t) T * N_IN, 9, 1.0f);
    std::vector<float> out((size_t) T * N_HID);
    for (auto _ : state) {
        tiny_voca_gru_layer(g.w, in.data(), T, N_IN, N_HID, false, out.data(), 0, N_HID);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["steps/s"] =
        benchmark::Counter((double) T * (double) state.iterations(), benchmark::Counter::kIsRate);
}

void BM_Interleaved_tiny_voca_gru_layer_over_read(benchmark::State & state) {
    static gru_weights g;
    const std::vector<float> in = seeded((size_t) T * N_IN, 9, 1.0f);
    std::vector<float> out((size_t) T * N_HID);
    uint64_t sink = 0;
    interleave(
        state, [&] { tiny_voca_gru_layer(g.w, in.data(), T, N_IN, N_HID, false, out.data(), 0, N_HID); },
        [&] { sink ^= read_weights(g.host); });
    benchmark::DoNotOptimize(sink);
}

}   // namespace

BENCHMARK(BM_kokoro_bilstm)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Interleaved_kokoro_bilstm_over_read)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_tiny_voca_gru_layer)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Interleaved_tiny_voca_gru_layer_over_read)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
