// Generated gemma4a- and lfm3a-shaped streaming audio encoders taking 160 ms of mel frames per
// step (16 frames at a 10 ms hop) through a sub-context's encode with a carried state on 4
// threads.
//
// - gemma4a: 128 mel bins, stem channels 128 and 32, width 1024, 8 heads of 128, feed-forward
//   4096, 12 conformer layers with kernel-5 convolution modules, output 2048: 4 frames a step.
// - lfm3a: 128 mel bins, subsampler channels 256, width 512, 8 heads of 64, feed-forward 2048,
//   16 layers (every third an attention layer over a 64-frame window, the others kernel-3 short
//   convolutions), projector 2048: 2 frames a step.
//
// Matrices are f16, the files zeros. Per round the program alternates one step (A) with one graph
// build of the same step alone (B); figures over every pair of every round:
//
// - real time: a step's time over the 160 ms it takes (below 1 keeps up with a live stream),
//   median with min and max;
// - build share: the build's time over the step's time in the same pair, median with min and max
//   (goal: under 0.1);
// - state host bytes: the bytes per step the state's write-back moves through host memory instead
//   of on the backend (goal: 0).
//
// The files are generated in /tmp and deleted at the end. BENCH_STREAM_THREADS overrides the 4
// threads.
#include "encoders/audio/mtmd-audio-inputs.h"
#include "base/mtmd-backends.h"
#include "encoders/mtmd-graph-factory.h"
#include "encoders/blocks/mtmd-graph.h"
#include "base/mtmd-log.h"
#include "loader/mtmd-model.h"
#include "encoders/blocks/mtmd-subcontext.h"

#include "bench-graph-products.h"
#include "projector-fixtures-stream.h"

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
using bench_graph::median;
using bench_graph::min_med_max;
using bench_graph::seconds_since;
using bench_graph::state_host_bytes;
using bench_graph::stream_step;

namespace {

const int N_THREADS = getenv("BENCH_STREAM_THREADS") ? atoi(getenv("BENCH_STREAM_THREADS")) : 4;
constexpr int64_t N_MEL = 128;
constexpr int32_t N_STEP = 16;   // mel frames of 10 ms
constexpr double STEP_SECONDS = 0.160;
constexpr int PAIRS_PER_ROUND = 8;

std::string g_dir;

std::string file_path(const char * type) { return g_dir + "/" + type + ".nabf"; }

using stream_fixture::blk;

void write(const projector_file & f, const char * type) {
    if (!f.writer().write(file_path(type))) {
        fprintf(stderr, "cannot write %s\n", file_path(type).c_str());
        exit(1);
    }
}

void make_gemma4a() {
    const int64_t E = 1024, D = 128, FF = 4096, C0 = 128, C1 = 32, K = 5, P = 2048;
    const int L = 12;
    projector_file f(1, true);
    f.add_model(projector_fixture_audio_type("gemma4a"),
                stream_fixture::dims((uint32_t) E, (uint32_t) (E / D), (uint32_t) FF, L, (uint32_t) N_MEL, (uint32_t) P,
                                     NABLA_TYPE_F16));
    stream_fixture::clear(f);
    f.add_tensor("a.conv1d.0.weight", NABLA_TYPE_F16, {3, 3, 1, C0});
    f.add_tensor("a.conv1d.1.weight", NABLA_TYPE_F16, {3, 3, C0, C1});
    f.add_tensor("a.conv1d.0.norm.weight", NABLA_TYPE_F32, {C0});
    f.add_tensor("a.conv1d.1.norm.weight", NABLA_TYPE_F32, {C1});
    f.add_tensor("a.input_projection.weight", NABLA_TYPE_F16, {C1 * (N_MEL / 4), E});
    f.add_tensor("a.pre_encode.out.weight", NABLA_TYPE_F16, {E, E});
    f.add_tensor("mm.a.soft_emb_norm.weight", NABLA_TYPE_F32, {E});
    f.add_tensor("mm.a.input_projection.weight", NABLA_TYPE_F16, {E, P});
    for (int il = 0; il < L; ++il) {
        for (const char * n : {"ffn_norm", "ffn_post_norm", "ffn_norm_1", "ffn_post_norm_1", "attn_pre_norm",
                               "attn_post_norm", "conv_norm", "norm_conv", "ln2"}) {
            f.add_tensor(blk(il, n) + ".weight", NABLA_TYPE_F32, {E});
        }
        f.add_tensor(blk(il, "ffn_up.weight"), NABLA_TYPE_F16, {E, FF});
        f.add_tensor(blk(il, "ffn_down.weight"), NABLA_TYPE_F16, {FF, E});
        f.add_tensor(blk(il, "ffn_up_1.weight"), NABLA_TYPE_F16, {E, FF});
        f.add_tensor(blk(il, "ffn_down_1.weight"), NABLA_TYPE_F16, {FF, E});
        for (const char * n : {"attn_q", "attn_k", "attn_v", "attn_out", "attn_k_rel"}) {
            f.add_tensor(blk(il, n) + ".weight", NABLA_TYPE_F16, {E, E});
        }
        f.add_tensor(blk(il, "per_dim_scale.weight"), NABLA_TYPE_F32, {D});
        f.add_tensor(blk(il, "conv_pw1.weight"), NABLA_TYPE_F16, {E, 2 * E});
        f.add_tensor(blk(il, "conv_dw.weight"), NABLA_TYPE_F32, {K, E});
        f.add_tensor(blk(il, "conv_pw2.weight"), NABLA_TYPE_F16, {E, E});
    }
    write(f, "gemma4a");
}

void make_lfm3a() {
    stream_fixture::lfm3a_shape s;
    s.E = 512;
    s.H = 8;
    s.FF = 2048;
    s.C = 256;
    s.KC = 3;
    s.PH = 2048;
    s.n_out = 2048;
    s.n_mel = N_MEL;
    s.window = 64;
    s.conv.clear();
    for (int il = 0; il < 16; ++il) {
        s.conv.push_back(il % 3 != 2);
    }
    s.matrix_type = NABLA_TYPE_F16;
    s.wtype = NABLA_TYPE_F16;
    projector_file f(1, true);
    stream_fixture::lfm3a(f, s);
    write(f, "lfm3a");
}

void make_files() {
    char tmpl[] = "/tmp/bench-stream-audio-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        fprintf(stderr, "cannot make a directory in /tmp\n");
        exit(1);
    }
    g_dir = tmpl;
    make_gemma4a();
    make_lfm3a();
}

void remove_files() {
    unlink(file_path("gemma4a").c_str());
    unlink(file_path("lfm3a").c_str());
    rmdir(g_dir.c_str());
}

void BM_stream(benchmark::State & state, const char * type) {
    const int rounds = (int) state.range(0);
    nabla_cpu_init();
    stream_step ss(file_path(type), N_THREADS, N_STEP, (int32_t) N_MEL, 1.0f);
    if (!ss.st) {
        state.SkipWithError("no state");
        return;
    }
    const auto step = [&] { return ss.step(state); };
    const auto build = [&] {
        const auto t0 = std::chrono::steady_clock::now();
        std::unique_ptr<mtmd_graph> builder = mtmd_build_graph(ss.sc, ss.batch, &ss.params);
        benchmark::DoNotOptimize(builder->build());
        builder.reset();
        return seconds_since(t0);
    };
    // warm: pages, caches, thread teams
    step();
    build();

    std::vector<double> t_step, rt, share;
    for (auto _ : state) {
        for (int i = 0; i < rounds; ++i) {
            for (int p = 0; p < PAIRS_PER_ROUND; ++p) {
                const double a = step();
                const double b = build();
                t_step.push_back(a);
                rt.push_back(a / STEP_SECONDS);
                share.push_back(b / a);
            }
        }
    }
    state.counters["step ms"] = 1e3 * median(t_step);
    min_med_max(state, "real time", rt);
    min_med_max(state, "build share", share);
    state.counters["state host bytes"] = (double) state_host_bytes(ss.sc, ss.batch, *ss.st);
    state.counters["state bytes"] = (double) nabla_backend_buffer_get_size(ss.st->buf.get());
    state.counters["pairs"] = (double) rt.size();
    printf("%s: %d rows of %d per step of %d mel frames (%.3f s)\n", type, ss.rows, mtmd_model_n_mmproj_embd(ss.model),
           N_STEP, STEP_SECONDS);
}

void BM_gemma4a_stream(benchmark::State & state) { BM_stream(state, "gemma4a"); }
void BM_lfm3a_stream(benchmark::State & state) { BM_stream(state, "lfm3a"); }

}   // namespace

BENCHMARK(BM_gemma4a_stream)->Arg(5)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_lfm3a_stream)->Arg(5)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char ** argv) {
    const int rc = bench_graph::encoder_bench_main(argc, argv, N_THREADS, make_files, std::string());
    remove_files();
    return rc;
}
