// The log-mel spectrogram of a 30 s clip (16 kHz, n_fft 400, hop 160, 128 bands, 3001 frames)
// through the backend's spectral core (mtmd_audio_log_mel: the frames' FFTs shared among the
// threads, then the mel product) at 1 and 16 threads, against a per-frame loop of fft_real, power,
// mel and log10 on one thread. The core's work is counted as the two products of a DFT by a
// windowed basis and the mel bank (2 F 2B + 2 B n_mel flops a frame), set against a plain f32
// product of 512 rows by 4096 x 4096 (the shape of bench-cpu-gemm) at the same thread count; the
// interleaved figures print both GFLOP/s and the frames per second beside the ratio.
//
// The Interleaved benchmarks run the two sides alternately (A B A B ...) for a number of rounds in
// one process and report the median ratio with its lowest and highest round: those are the
// figures to quote, since the machine may be shared.
#include "bench-interleave.h"
#include "audio/mtmd-audio-mel.h"
#include "base/mtmd-backends.h"

#include "cpu/vec/nabla-cpu-tables.h"
#include "nabla-cpu.h"
#include "nabla.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr int64_t SAMPLE_RATE = 16000;
constexpr int N_FFT = 400;
constexpr int HOP = 160;
constexpr int64_t N_MEL = 128;
constexpr int64_t N_BINS = N_FFT / 2 + 1;
constexpr int ROUNDS = 15;

struct clip_front_end {
    mtmd_audio_cache cache;
    mtmd_log_mel_params params;
    std::vector<float> signal;   // the 30 s clip with n_fft / 2 of reflection on each side
    std::vector<float> window;
    int64_t n_len = 0;
    std::unique_ptr<mtmd_backends> backends;

    clip_front_end() {
        fill_sin_cos_table(cache, N_FFT);
        fill_hann_window(cache, N_FFT, true);
        mtmd_mel_filters_init(cache, N_MEL, N_FFT, (int32_t) SAMPLE_RATE, 0.0f, -1.0f, true, 1.0f, false);
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
        const int64_t n = 30 * SAMPLE_RATE;
        std::vector<float> x((size_t) n);
        for (int64_t i = 0; i < n; i++) {
            x[(size_t) i] = dist(rng) + 0.3f * std::sin(0.01f * (float) i);
        }
        const int64_t e = N_FFT / 2;
        signal.assign((size_t) (n + 2 * e), 0.0f);
        std::copy(x.begin(), x.end(), signal.begin() + e);
        for (int64_t j = 0; j < e; j++) {
            signal[(size_t) j] = x[(size_t) (e - j)];
            signal[(size_t) (n + e + j)] = x[(size_t) (n - 2 - j)];
        }
        n_len = ((int64_t) signal.size() - N_FFT) / HOP + 1;
        window = cache.hann_window;
        backends = std::make_unique<mtmd_backends>(nullptr, 16, 256);
        params.n_mel = N_MEL;
        params.n_fft_bins = N_BINS;
        params.window_len = N_FFT;
        params.hop_length = HOP;
        params.sample_rate = (int32_t) SAMPLE_RATE;
        params.cache = &cache;
        params.sched = backends->sched;
    }

    double product_flops() const { return (double) n_len * (2.0 * N_FFT * 2 * N_BINS + 2.0 * N_BINS * N_MEL); }

    void backend(int n_threads, std::vector<float> & out) {
        params.n_threads = n_threads;
        out.resize((size_t) (N_MEL * n_len));
        if (!mtmd_audio_log_mel(params, signal.data(), window.data(), n_len, out.data())) {
            std::abort();
        }
    }

    // One frame at a time on the calling thread, buffers allocated once.
    void per_frame(std::vector<float> & out) {
        out.resize((size_t) (N_MEL * n_len));
        std::vector<float> in((size_t) N_FFT * 2, 0.0f);
        std::vector<float> spectrum((size_t) N_FFT * 8, 0.0f);
        std::vector<float> power((size_t) N_BINS);
        for (int64_t t = 0; t < n_len; t++) {
            const float * fr = signal.data() + t * HOP;
            for (int i = 0; i < N_FFT; i++) {
                in[(size_t) i] = fr[i] * window[(size_t) i];
            }
            fft_real(cache, in.data(), N_FFT, spectrum.data());
            for (int64_t k = 0; k < N_BINS; k++) {
                power[(size_t) k] = spectrum[2 * (size_t) k] * spectrum[2 * (size_t) k] +
                                    spectrum[2 * (size_t) k + 1] * spectrum[2 * (size_t) k + 1];
            }
            for (int64_t m = 0; m < N_MEL; m++) {
                const float * w = cache.filters.data.data() + m * N_BINS;
                float s = 0.0f;
                for (int64_t k = 0; k < N_BINS; k++) {
                    s += w[k] * power[(size_t) k];
                }
                out[(size_t) (m * n_len + t)] = log10f(std::max(s, params.log_floor));
            }
        }
    }
};

clip_front_end & front_end() {
    static clip_front_end fe;
    return fe;
}

// A plain f32 product, 512 rows against 4096 x 4096, planned for n_threads.
struct plain_product {
    static constexpr int64_t K = 4096;
    static constexpr int64_t M = 4096;
    static constexpr int64_t N = 512;
    nabla_context * ctx = nullptr;
    nabla_cgraph * graph = nullptr;
    nabla_cplan plan = {};
    std::vector<uint8_t> work;

    explicit plain_product(int n_threads) {
        const size_t mem = (size_t) (K * M + K * N + M * N) * 4 + (16u << 20);
        ctx = nabla_init({mem, nullptr, false});
        nabla_tensor * w = nabla_new_tensor_2d(ctx, NABLA_TYPE_F32, K, M);
        nabla_tensor * x = nabla_new_tensor_2d(ctx, NABLA_TYPE_F32, K, N);
        std::mt19937 g(2);
        std::uniform_real_distribution<float> ud(-1.0f, 1.0f);
        for (int64_t i = 0; i < K * M; ++i) {
            ((float *) w->data)[i] = ud(g);
        }
        for (int64_t i = 0; i < K * N; ++i) {
            ((float *) x->data)[i] = ud(g);
        }
        graph = nabla_new_graph(ctx);
        nabla_graph_expand(graph, nabla_mul_mat(ctx, w, x));
        plan = nabla_graph_plan(graph, n_threads, nullptr);
        work.resize(plan.work_size);
        plan.work_data = work.data();
    }
    ~plain_product() { nabla_free(ctx); }
    plain_product(const plain_product &) = delete;
    plain_product & operator=(const plain_product &) = delete;
    void run() { nabla_graph_compute(graph, &plan); }
    static double flops() { return 2.0 * K * M * N; }
};

void BM_log_mel_backend(benchmark::State & state) {
    clip_front_end & fe = front_end();
    std::vector<float> out;
    fe.backend((int) state.range(0), out);
    for (auto _ : state) {
        fe.backend((int) state.range(0), out);
    }
    state.counters["GFLOP/s"] =
        benchmark::Counter(fe.product_flops() * (double) state.iterations(), benchmark::Counter::kIsRate);
}

void BM_log_mel_per_frame_loop(benchmark::State & state) {
    clip_front_end & fe = front_end();
    std::vector<float> out;
    fe.per_frame(out);
    for (auto _ : state) {
        fe.per_frame(out);
    }
}

// How many times faster the backend's core is than the per-frame loop.
void BM_Interleaved_backend_over_loop(benchmark::State & state) {
    clip_front_end & fe = front_end();
    const int n_threads = (int) state.range(0);
    std::vector<float> out_a;
    std::vector<float> out_b;
    bench_interleave::run(
        state, ROUNDS, [&] { fe.backend(n_threads, out_a); }, [&] { fe.per_frame(out_b); },
        [](double ta, double tb) { return tb / ta; });
}

// The core's product rate (its whole time counted) as a share of a plain product's rate.
void BM_Interleaved_products_over_gemm(benchmark::State & state) {
    nabla_cpu_init();
    clip_front_end & fe = front_end();
    const int n_threads = (int) state.range(0);
    plain_product p(n_threads);
    std::vector<float> out;
    const double f_log_mel = fe.product_flops();
    std::vector<double> gf_log_mel, gf_gemm, frames_per_s;
    bench_interleave::run(
        state, ROUNDS, [&] { fe.backend(n_threads, out); }, [&] { p.run(); },
        [&](double ta, double tb) {
            gf_log_mel.push_back(f_log_mel / ta / 1e9);
            gf_gemm.push_back(plain_product::flops() / tb / 1e9);
            frames_per_s.push_back((double) fe.n_len / ta);
            return (f_log_mel / ta) / (plain_product::flops() / tb);
        });
    bench_interleave::report(state, gf_log_mel, "log_mel_GFLOPs");
    bench_interleave::report(state, gf_gemm, "gemm_GFLOPs");
    bench_interleave::report(state, frames_per_s, "frames_per_s");
}

}   // namespace

BENCHMARK(BM_log_mel_backend)->Arg(1)->Arg(4)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_log_mel_per_frame_loop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Interleaved_backend_over_loop)->Arg(1)->Arg(16)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Interleaved_products_over_gemm)->Arg(1)->Arg(16)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
