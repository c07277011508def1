// A parakeet-shaped FastConformer encoder (scaled down so the full attention of 8192 frames fits a
// shared machine: 80 mel bins, a subsampler of 32 channels, 2 conformer blocks 128 wide in 2 heads
// of 64, feed-forward 512, depthwise kernel 9, f16 matrices, output 256) encoding clips of
// T = 4096, 8192, 8193 and 16384 subsampled frames (8 T mel frames) through a sub-context's encode.
// Each length has its own sub-context and backends, so its compute buffer is its own; the rounds
// interleave the lengths (4096, 8192, 8193, 16384, 4096, ...). Figures, each the median over the
// rounds of the per-round ratio with the min and max:
//
// - encode ms and compute-buffer MiB per length;
// - time 8193 / 8192 and 16384 / 8192: the chunked path against full attention at its limit;
// - buffer 16384 / 8192: the chunked path's compute buffer at twice the frames against the full
//   path's at its limit; the goal is below 1.
//
// The projector file (zeros) is generated in /tmp and deleted at the end. BENCH_PARAKEET_THREADS
// overrides the 8 threads.
#include "base/mtmd-backends.h"
#include "base/mtmd-log.h"
#include "loader/mtmd-model.h"
#include "encoders/blocks/mtmd-subcontext.h"

#include "bench-graph-products.h"
#include "projector-fixtures.h"

#include "nabla-cpu.h"
#include "nabla-sched.h"

#include "cpu/vec/nabla-cpu-tables.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

using namespace tarn_test;
using bench_graph::loadavg;
using bench_graph::median;
using bench_graph::seconds_since;

namespace {

const int N_THREADS = getenv("BENCH_PARAKEET_THREADS") ? atoi(getenv("BENCH_PARAKEET_THREADS")) : 8;
constexpr int64_t E = 128;
constexpr int64_t N_HEAD = 2;
constexpr int64_t FF = 512;
constexpr int64_t N_MEL = 80;
constexpr int64_t C = 32;   // subsampler channels
constexpr int64_t KC = 9;
constexpr int64_t D = 256;   // output width
constexpr uint32_t N_LAYER = 2;
const int64_t LENGTHS[] = {4096, 8192, 8193, 16384};
constexpr int N_LEN = 4;

std::string g_path;

void make_file() {
    projector_dims d;
    d.n_embd = (uint32_t) E;
    d.n_ff = (uint32_t) FF;
    d.n_head = (uint32_t) N_HEAD;
    d.n_layer = N_LAYER;
    d.projection_dim = (uint32_t) D;
    d.n_mel_bins = (uint32_t) N_MEL;
    d.wtype = NABLA_TYPE_F16;
    projector_file f(1, true);
    f.add_model(projector_fixture_type("parakeet"), d);
    f.set_u32("clip.audio.conv_kernel_size", (uint32_t) KC);
    f.add_tensor("a.conv1d.0.weight", NABLA_TYPE_F16, {3, 3, 1, C});
    f.add_tensor("a.conv1d.2.weight", NABLA_TYPE_F32, {3, 3, 1, C});
    f.add_tensor("a.conv1d.3.weight", NABLA_TYPE_F16, {1, 1, C, C});
    f.add_tensor("a.conv1d.5.weight", NABLA_TYPE_F32, {3, 3, 1, C});
    f.add_tensor("a.conv1d.6.weight", NABLA_TYPE_F16, {1, 1, C, C});
    for (const int i : {0, 2, 3, 5, 6}) {
        f.add_tensor("a.conv1d." + std::to_string(i) + ".bias", NABLA_TYPE_F32, {C});
    }
    f.add_tensor("a.pre_encode.out.weight", NABLA_TYPE_F16, {(N_MEL / 8) * C, E});
    f.add_tensor("mm.a.mlp.1.weight", NABLA_TYPE_F16, {E, D});
    f.add_tensor("mm.a.mlp.2.weight", NABLA_TYPE_F16, {D, D});
    for (uint32_t il = 0; il < N_LAYER; ++il) {
        const std::string b = "a.blk." + std::to_string(il) + ".";
        for (const char * n : {"ffn_norm", "ffn_norm_1", "norm_conv", "conv_norm"}) {
            f.add_tensor(b + n + ".weight", NABLA_TYPE_F32, {E});
        }
        f.add_tensor(b + "pos_bias_u", NABLA_TYPE_F32, {E / N_HEAD, N_HEAD});
        f.add_tensor(b + "pos_bias_v", NABLA_TYPE_F32, {E / N_HEAD, N_HEAD});
        f.add_tensor(b + "conv_dw.weight", NABLA_TYPE_F32, {KC, E});
        f.add_tensor(b + "ffn_up_1.weight", NABLA_TYPE_F16, {E, FF});
        f.add_tensor(b + "ffn_down_1.weight", NABLA_TYPE_F16, {FF, E});
    }
    g_path = "/tmp/bench-parakeet-encoder-" + std::to_string(getpid()) + ".nabf";
    if (!f.writer().write(g_path)) {
        fprintf(stderr, "cannot write %s\n", g_path.c_str());
        exit(1);
    }
}

// One clip length with its own backends and sub-context.
struct length_run {
    int64_t T;
    std::unique_ptr<mtmd_backends> backends;
    std::unique_ptr<mtmd_subctx> sc;
    mtmd_image_f32_batch batch;
    std::vector<float> out;
    size_t buffer_bytes = 0;
    std::vector<double> t_enc;

    length_run(mtmd_model & model, int64_t t) : T(t) {
        backends = std::make_unique<mtmd_backends>(nullptr, N_THREADS, (size_t) model.max_graph_nodes);
        mtmd_subctx_params params;
        sc = std::make_unique<mtmd_subctx>(model, *backends, params);
        batch.is_audio = true;
        mtmd_image_f32 mel;
        mel.size_x = (int32_t) (8 * T);
        mel.size_y = (int32_t) N_MEL;
        mel.buf.resize((size_t) (8 * T * N_MEL));
        std::mt19937 g(3);
        std::uniform_real_distribution<float> ud(-1.0f, 1.0f);
        for (float & v : mel.buf) {
            v = ud(g);
        }
        batch.entries.push_back(mel);
        out.resize((size_t) mtmd_model_n_output_tokens(model, mel) * (size_t) mtmd_model_n_mmproj_embd(model));
    }

    double encode(benchmark::State & state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!sc->encode_simple(N_THREADS, batch, out)) {
            state.SkipWithError("encode failed");
        }
        const double t = seconds_since(t0);
        buffer_bytes = nabla_backend_sched_get_buffer_size(backends->sched, backends->backend_cpu);
        return t;
    }
};

void BM_parakeet_encoder(benchmark::State & state) {
    const int rounds = (int) state.range(0);
    nabla_cpu_init();
    mtmd_models models = mtmd_model_load_all(g_path.c_str(), {}, nabla_backend_cpu_buffer_type());
    mtmd_model & model = *models.audio;
    std::vector<std::unique_ptr<length_run>> runs;
    for (const int64_t T : LENGTHS) {
        runs.push_back(std::make_unique<length_run>(model, T));
        // warm: pages, caches, thread teams
        runs.back()->encode(state);
    }

    std::vector<double> r_8193, r_16384, r_buf;
    for (auto _ : state) {
        for (int i = 0; i < rounds; ++i) {
            for (auto & r : runs) {
                r->t_enc.push_back(r->encode(state));
            }
            r_8193.push_back(runs[2]->t_enc.back() / runs[1]->t_enc.back());
            r_16384.push_back(runs[3]->t_enc.back() / runs[1]->t_enc.back());
            r_buf.push_back((double) runs[3]->buffer_bytes / (double) runs[1]->buffer_bytes);
        }
    }
    const auto put = [&](const std::string & name, const std::vector<double> & v) {
        const auto mm = std::minmax_element(v.begin(), v.end());
        state.counters[name] = median(v);
        state.counters[name + " min"] = *mm.first;
        state.counters[name + " max"] = *mm.second;
    };
    for (auto & r : runs) {
        const std::string n = std::to_string(r->T);
        state.counters["encode ms " + n] = 1e3 * median(r->t_enc);
        state.counters["buffer MiB " + n] = (double) r->buffer_bytes / (1024.0 * 1024.0);
    }
    put("time 8193/8192", r_8193);
    put("time 16384/8192", r_16384);
    put("buffer 16384/8192", r_buf);
    state.counters["rounds"] = (double) r_buf.size();
    for (auto & r : runs) {
        const auto mm = std::minmax_element(r->t_enc.begin(), r->t_enc.end());
        printf("T = %5lld: encode %.1f ms (min %.1f, max %.1f), compute buffer %.1f MiB\n", (long long) r->T,
               1e3 * median(r->t_enc), 1e3 * *mm.first, 1e3 * *mm.second, (double) r->buffer_bytes / (1024.0 * 1024.0));
    }
}

}   // namespace

BENCHMARK(BM_parakeet_encoder)->Arg(5)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char ** argv) { return bench_graph::encoder_bench_main(argc, argv, N_THREADS, make_file, g_path); }
