// A vibevoice-shaped streaming audio encoder (vibevoice_asr: two rows of seven stages, strides 1, 8,
// 5, 5, 4, 2, 2 for a hop of 3200 samples, widths 32 doubling to 2048, 3, 3, 3, 3, 3, 3, 8
// depthwise blocks of kernel 7 with 4x feed-forward, latents of 64 and 128, connectors to 3584, f16
// matrices) streaming 24 kHz audio through a sub-context's encode with a carried state on 4
// threads. One step is 8 frames, 25600 samples (1.07 s): a 1 s chunk is not a whole number of
// 3200-sample frames. Figures over the rounds:
//
// - real time: a step's time over the duration of the audio it takes (below 1 keeps up with a live
//   stream), the median over every step of every round with the min and max;
// - state host bytes: the bytes per step the state's write-back moves through host memory instead
//   of on the backend (the inputs are always copied on the backend); the goal is 0.
//
// The projector file (zeros) is generated in /tmp and deleted at the end. BENCH_VIBEVOICE_THREADS
// overrides the 4 threads.
#include "encoders/audio/mtmd-audio-inputs.h"
#include "base/mtmd-backends.h"
#include "encoders/mtmd-graph-factory.h"
#include "encoders/blocks/mtmd-graph.h"
#include "base/mtmd-log.h"
#include "loader/mtmd-model.h"
#include "encoders/blocks/mtmd-subcontext.h"

#include "bench-graph-products.h"
#include "projector-fixtures.h"

#include "nabla-cpu.h"

#include "cpu/vec/nabla-cpu-tables.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

using namespace tarn_test;
using bench_graph::loadavg;
using bench_graph::median;
using bench_graph::min_med_max;
using bench_graph::seconds_since;
using bench_graph::state_host_bytes;
using bench_graph::stream_step;

namespace {

const int N_THREADS = getenv("BENCH_VIBEVOICE_THREADS") ? atoi(getenv("BENCH_VIBEVOICE_THREADS")) : 4;
const std::vector<int32_t> RATIOS = {1, 8, 5, 5, 4, 2, 2};
const std::vector<int32_t> DEPTHS = {3, 3, 3, 3, 3, 3, 8};
constexpr int64_t K = 7;
constexpr int64_t C0 = 32;
constexpr int64_t D = 3584;   // output width
constexpr int64_t HOP = 3200;
constexpr int64_t N_STEP = 8 * HOP;
constexpr double SAMPLE_RATE = 24000.0;
constexpr int STEPS_PER_ROUND = 6;

std::string g_path;

void make_file() {
    int32_t n_layer = 0;
    for (const int32_t d : DEPTHS) {
        n_layer += d;
    }
    projector_dims d;
    d.n_embd = 64;
    d.n_head = 1;
    d.n_ff = 64;
    d.n_layer = (uint32_t) n_layer;
    d.projection_dim = (uint32_t) D;
    d.n_mel_bins = 1;
    d.wtype = NABLA_TYPE_F16;
    projector_file f(1, true);
    f.add_model(projector_fixture_type("vibevoice_asr"), d);
    f.set_u32("clip.audio.conv_kernel_size", (uint32_t) K);
    f.set_arr_i32("clip.audio.patch_sizes", RATIOS);
    f.set_arr_i32("clip.audio.depths", DEPTHS);
    const size_t n_stage = RATIOS.size();
    const int64_t latent[2] = {64, 128};
    for (int r = 0; r < 2; ++r) {
        const std::string cnx = "a.cnx." + std::to_string(r) + ".";
        int64_t ic = 1;
        int il = 0;
        for (size_t j = 0; j <= n_stage; ++j) {
            const int64_t oc = j == n_stage ? latent[r] : C0 << j;
            const int64_t kernel = j == 0 || j == n_stage ? K : 2 * RATIOS[j];
            const std::string n = cnx + "conv." + std::to_string(j);
            f.add_tensor(n + ".weight", NABLA_TYPE_F16, {kernel, ic, oc});
            f.add_tensor(n + ".bias", NABLA_TYPE_F32, {oc});
            if (j == n_stage) {
                break;
            }
            for (int32_t k = 0; k < DEPTHS[j]; ++k, ++il) {
                const std::string b = cnx + "blk." + std::to_string(il) + ".";
                for (const char * v :
                     {"norm.weight", "dw.bias", "ls1.weight", "ffn_norm.weight", "ffn_down.bias", "ls2.weight"}) {
                    f.add_tensor(b + v, NABLA_TYPE_F32, {oc});
                }
                f.add_tensor(b + "dw.weight", NABLA_TYPE_F32, {K, oc});
                f.add_tensor(b + "ffn_up.weight", NABLA_TYPE_F16, {oc, 4 * oc});
                f.add_tensor(b + "ffn_up.bias", NABLA_TYPE_F32, {4 * oc});
                f.add_tensor(b + "ffn_down.weight", NABLA_TYPE_F16, {4 * oc, oc});
            }
            ic = oc;
        }
        const std::string in = "mm.a.mlp." + std::to_string(2 * r);
        const std::string out = "mm.a.mlp." + std::to_string(2 * r + 1);
        f.add_tensor(in + ".weight", NABLA_TYPE_F16, {latent[r], D});
        f.add_tensor(in + ".bias", NABLA_TYPE_F32, {D});
        f.add_tensor("mm.a.mlp_norm." + std::to_string(2 * r) + ".weight", NABLA_TYPE_F32, {D});
        f.add_tensor(out + ".weight", NABLA_TYPE_F16, {D, D});
        f.add_tensor(out + ".bias", NABLA_TYPE_F32, {D});
    }
    g_path = "/tmp/bench-vibevoice-encoder-" + std::to_string(getpid()) + ".nabf";
    if (!f.writer().write(g_path)) {
        fprintf(stderr, "cannot write %s\n", g_path.c_str());
        exit(1);
    }
}

void BM_vibevoice_stream(benchmark::State & state) {
    const int rounds = (int) state.range(0);
    nabla_cpu_init();
    stream_step ss(g_path, N_THREADS, (int32_t) N_STEP, 1, 0.5f);
    if (!ss.st) {
        state.SkipWithError("no state");
        return;
    }
    const auto step = [&] { return ss.step(state); };
    // warm: pages, caches, thread teams
    step();

    const double step_seconds = (double) N_STEP / SAMPLE_RATE;
    std::vector<double> t_step, r_rt;
    for (auto _ : state) {
        for (int i = 0; i < rounds; ++i) {
            for (int s = 0; s < STEPS_PER_ROUND; ++s) {
                const double t = step();
                t_step.push_back(t);
                r_rt.push_back(t / step_seconds);
            }
        }
    }
    state.counters["step ms"] = 1e3 * median(t_step);
    min_med_max(state, "real time", r_rt);
    state.counters["state host bytes"] = (double) state_host_bytes(ss.sc, ss.batch, *ss.st);
    state.counters["state bytes"] = (double) nabla_backend_buffer_get_size(ss.st->buf.get());
    state.counters["steps"] = (double) r_rt.size();
    printf("%d rows of %d per step of %lld samples (%.3f s)\n", ss.rows, mtmd_model_n_mmproj_embd(ss.model),
           (long long) N_STEP, step_seconds);
}

}   // namespace

BENCHMARK(BM_vibevoice_stream)->Arg(5)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char ** argv) { return bench_graph::encoder_bench_main(argc, argv, N_THREADS, make_file, g_path); }
