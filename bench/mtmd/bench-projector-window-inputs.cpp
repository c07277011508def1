// The host work of the windowed M-RoPE encoders' inputs (window orders, the n_pos x n_pos mask and
// the positions: computed and written into the allocated graph) against the whole encode, for
// qwen2.5vl_merger and mimovl with generated 8-layer encoders (384 wide, 6 heads, feed-forward
// 1536, f16 matrices, zeros) on a 980 x 980 picture in 14 x 14 patches = 4900 patches, whose f32
// mask holds 96 MB. Rounds of (encode, inputs) interleave the two so both see the same load; the
// figure is the median over the rounds of inputs / encode, with the min and max. The encode is
// timed whole through a sub-context and includes the inputs; the inputs are timed alone on a graph
// built and allocated the same way. BENCH_ENCODE_THREADS overrides the 16 threads.
#include "bench-interleave.h"
#include "base/mtmd-backends.h"
#include "encoders/mtmd-graph-factory.h"
#include "encoders/blocks/mtmd-graph.h"
#include "base/mtmd-log.h"
#include "loader/mtmd-model.h"
#include "encoders/blocks/mtmd-subcontext.h"
#include "encoders/vision/mtmd-vision-inputs.h"

#include "projector-fixtures.h"

#include "nabla-cpu.h"

#include "cpu/vec/nabla-cpu-tables.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

using namespace tarn_test;

namespace {

const int N_THREADS = getenv("BENCH_ENCODE_THREADS") ? atoi(getenv("BENCH_ENCODE_THREADS")) : 16;
constexpr int64_t E = 384;
constexpr int64_t N_HEAD = 6;
constexpr int64_t N_KV = 2;   // mimovl
constexpr int64_t HD = E / N_HEAD;
constexpr int64_t N_FF = 1536;
constexpr int64_t N_LAYER = 8;
constexpr int64_t D = 1024;   // output width
constexpr int64_t SIDE = 980;
constexpr int64_t PATCH = 14;

void quiet_log(enum nabla_log_level, const char *, void *) {}

std::string make_file(const char * type) {
    projector_dims d;
    d.n_embd = (uint32_t) E;
    d.n_ff = (uint32_t) N_FF;
    d.n_head = (uint32_t) N_HEAD;
    d.n_layer = (uint32_t) N_LAYER;
    d.projection_dim = (uint32_t) D;
    d.image_size = (uint32_t) SIDE;
    d.patch_size = (uint32_t) PATCH;
    d.wtype = NABLA_TYPE_F16;
    const bool mimovl = std::string(type) == "mimovl";
    projector_file f(1, true);
    f.add_model(projector_fixture_type(type), d);
    f.add_tensor("v.patch_embd.weight", NABLA_TYPE_F16, {PATCH, PATCH, 3, E});
    f.add_tensor("v.patch_embd.weight.1", NABLA_TYPE_F16, {PATCH, PATCH, 3, E});
    f.erase_tensor("v.patch_embd.bias").erase_tensor("v.position_embd.weight");
    f.add_tensor("mm.0.weight", NABLA_TYPE_F16, {4 * E, 4 * E}).add_tensor("mm.0.bias", NABLA_TYPE_F32, {4 * E});
    f.add_tensor("mm.2.weight", NABLA_TYPE_F16, {4 * E, D}).add_tensor("mm.2.bias", NABLA_TYPE_F32, {D});
    f.add_tensor("v.post_ln.weight", NABLA_TYPE_F32, {E}).add_tensor("v.post_ln.bias", NABLA_TYPE_F32, {E});
    if (mimovl) {
        f.set_u32("clip.vision.attention.head_count_kv", (uint32_t) N_KV);
        f.set_u32("clip.vision.window_size", 64);
        f.set_arr_i32("clip.vision.wa_pattern_mode", {0, 1, 0, 1, 0, 1, 0, -1});
        const int64_t rows = (N_HEAD + 2 * N_KV) * HD;
        for (int il = 0; il < N_LAYER; ++il) {
            const std::string b = "v.blk." + std::to_string(il) + ".";
            for (const char * n : {"attn_q", "attn_k", "attn_v"}) {
                f.erase_tensor(b + n + ".weight").erase_tensor(b + n + ".bias");
            }
            f.add_tensor(b + "attn_qkv.weight", NABLA_TYPE_F16, {E, rows});
            f.add_tensor(b + "attn_qkv.bias", NABLA_TYPE_F32, {rows});
            f.add_tensor(b + "attn_sinks", NABLA_TYPE_F32, {N_HEAD});
        }
    } else {
        // windows of 4 x 4 merged tokens, every fourth layer full
        f.set_u32("clip.vision.n_wa_pattern", 4);
        f.set_u32("clip.vision.window_size", 112);
    }
    const std::string path = "/tmp/bench-projector-window-inputs-" + std::to_string(getpid()) + "-" + type + ".nabf";
    if (!f.writer().write(path)) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        exit(1);
    }
    return path;
}

using bench_interleave::seconds_since;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

std::string loadavg() {
    std::ifstream f("/proc/loadavg");
    std::string s;
    std::getline(f, s);
    return s;
}

void BM_window_inputs(benchmark::State & state, const char * type) {
    const int rounds = (int) state.range(0);
    nabla_cpu_init();
    const std::string path = make_file(type);
    mtmd_models models = mtmd_model_load_all(path.c_str(), {}, nabla_backend_cpu_buffer_type());
    unlink(path.c_str());
    mtmd_model & model = *models.vision;
    model.hparams.warmup_image_size = (int32_t) SIDE;
    mtmd_backends backends(nullptr, N_THREADS, (size_t) model.max_graph_nodes);
    mtmd_subctx_params params;
    mtmd_subctx sc(model, backends, params);

    mtmd_image_f32_batch batch;
    mtmd_image_f32 img;
    img.size_x = (int32_t) SIDE;
    img.size_y = (int32_t) SIDE;
    img.buf.assign((size_t) (SIDE * SIDE * 3), 0.1f);
    batch.entries.push_back(img);
    const int32_t rows = mtmd_model_n_output_tokens(model, img);
    std::vector<float> out((size_t) rows * (size_t) mtmd_model_n_mmproj_embd(model));

    auto encode = [&] {
        const auto t0 = std::chrono::steady_clock::now();
        if (!sc.encode_simple(N_THREADS, batch, out)) {
            state.SkipWithError("encode failed");
        }
        return seconds_since(t0);
    };
    // the inputs alone, on a graph built and allocated as encode does
    auto inputs = [&] {
        nabla_backend_sched_reset(backends.sched);
        nabla_cgraph * gf = nullptr;
        {
            std::unique_ptr<mtmd_graph> builder = mtmd_build_graph(sc, batch, nullptr);
            gf = builder->build();
        }
        if (!nabla_backend_sched_alloc_graph(backends.sched, gf)) {
            state.SkipWithError("allocation failed");
            return 0.0;
        }
        const auto t0 = std::chrono::steady_clock::now();
        if (!set_vision_inputs(gf, model, batch.entries[0])) {
            state.SkipWithError("inputs not filled");
        }
        return seconds_since(t0);
    };

    encode();   // warm-up, pages, thread teams
    inputs();
    std::vector<double> t_enc, t_inp, ratio;
    for (auto _ : state) {
        for (int i = 0; i < rounds; ++i) {
            const double e = encode();
            const double p = inputs();
            t_enc.push_back(e);
            t_inp.push_back(p);
            ratio.push_back(p / e);
        }
    }
    const auto mm = std::minmax_element(ratio.begin(), ratio.end());
    state.counters["encode ms"] = 1e3 * median(t_enc);
    state.counters["inputs ms"] = 1e3 * median(t_inp);
    state.counters["inputs/encode"] = median(ratio);
    state.counters["inputs/encode min"] = *mm.first;
    state.counters["inputs/encode max"] = *mm.second;
    state.counters["flash"] = sc.flash_attn_type;
    state.counters["rounds"] = (double) ratio.size();
}

}   // namespace

BENCHMARK_CAPTURE(BM_window_inputs, qwen25vl, "qwen2.5vl_merger")
    ->Arg(7)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_window_inputs, mimovl, "mimovl")
    ->Arg(7)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char ** argv) {
    mtmd_log_set(quiet_log, nullptr);
    nabla_log_set(quiet_log, nullptr);
    benchmark::Initialize(&argc, argv);
    printf("threads: %d; patches: %lld; load average before: %s\n", N_THREADS,
           (long long) ((SIDE / PATCH) * (SIDE / PATCH)), loadavg().c_str());
    benchmark::RunSpecifiedBenchmarks();
    printf("load average after: %s\n", loadavg().c_str());
    benchmark::Shutdown();
    return 0;
}
