// A whisper-shaped audio encoder (qwen2a with whisper-large-v3's sizes: 128 mel bins, 3000 frames
// of 30 s of audio, a two-convolution stem to 1500 positions, 32 layers 1280 wide in 20 heads,
// feed-forward 5120, f16 matrices, then the pooled 750 rows projected to 4096) encoding 30 s of
// audio through a sub-context's encode on 16 threads. Figures, each the median over the rounds of
// the per-round ratio with the min and max:
//
// - real time: encode's time over the 30 s the audio lasts (below 1 keeps up with a live stream);
// - products: every matrix product of the encoder's graph computed alone as one graph through the
//   CPU backend's plan, in the same rounds (products, encode, products, encode, ...); the figure is
//   products / encode, the share of the products' rate encode reaches.
//
// The projector file (zeros) is generated in /tmp and deleted at the end. BENCH_WHISPER_THREADS
// overrides the 16 threads.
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
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

using namespace tarn_test;
using bench_graph::loadavg;
using bench_graph::median;
using bench_graph::products;
using bench_graph::seconds_since;

namespace {

const int N_THREADS = getenv("BENCH_WHISPER_THREADS") ? atoi(getenv("BENCH_WHISPER_THREADS")) : 16;
constexpr int64_t E = 1280;
constexpr int64_t N_MEL = 128;
constexpr int64_t N_FRAMES = 3000;   // 30 s at a hop of 10 ms
constexpr int64_t N_POS = 1500;
constexpr int64_t D = 4096;   // output width
constexpr double CLIP_SECONDS = 30.0;

std::string g_path;

void make_file() {
    projector_dims d;
    d.n_embd = (uint32_t) E;
    d.n_ff = 5120;
    d.n_head = 20;
    d.n_layer = 32;
    d.projection_dim = (uint32_t) D;
    d.n_mel_bins = (uint32_t) N_MEL;
    d.wtype = NABLA_TYPE_F16;
    projector_file f(1, true);
    f.add_model(projector_fixture_type("qwen2a"), d);
    f.add_tensor("a.position_embd.weight", NABLA_TYPE_F32, {E, N_POS});
    f.add_tensor("a.conv1d.1.weight", NABLA_TYPE_F16, {3, N_MEL, E});
    f.add_tensor("a.conv1d.2.weight", NABLA_TYPE_F16, {3, E, E});
    f.add_tensor("mm.a.fc.weight", NABLA_TYPE_F16, {E, D});
    f.add_tensor("mm.a.fc.bias", NABLA_TYPE_F32, {D});
    for (uint32_t il = 0; il < d.n_layer; ++il) {
        f.erase_tensor("a.blk." + std::to_string(il) + ".attn_k.bias");
    }
    g_path = "/tmp/bench-whisper-encoder-" + std::to_string(getpid()) + ".nabf";
    if (!f.writer().write(g_path)) {
        fprintf(stderr, "cannot write %s\n", g_path.c_str());
        exit(1);
    }
}

void BM_whisper_encoder(benchmark::State & state) {
    const int rounds = (int) state.range(0);
    nabla_cpu_init();
    mtmd_models models = mtmd_model_load_all(g_path.c_str(), {}, nabla_backend_cpu_buffer_type());
    mtmd_model & model = *models.audio;
    mtmd_backends backends(nullptr, N_THREADS, (size_t) model.max_graph_nodes);
    mtmd_subctx_params params;
    params.warmup = true;
    mtmd_subctx sc(model, backends, params);

    mtmd_image_f32_batch batch;
    batch.is_audio = true;
    mtmd_image_f32 mel;
    mel.size_x = (int32_t) N_FRAMES;
    mel.size_y = (int32_t) N_MEL;
    mel.buf.resize((size_t) (N_FRAMES * N_MEL));
    std::mt19937 g(3);
    std::uniform_real_distribution<float> ud(-1.0f, 1.0f);
    for (float & v : mel.buf) {
        v = ud(g);
    }
    batch.entries.push_back(mel);
    const int32_t rows = mtmd_model_n_output_tokens(model, mel);
    std::vector<float> out((size_t) rows * (size_t) mtmd_model_n_mmproj_embd(model));

    nabla_cgraph * gf = nullptr;
    {
        std::unique_ptr<mtmd_graph> builder = mtmd_build_graph(sc, batch, nullptr);
        gf = builder->build();
    }
    const int n_nodes = nabla_graph_n_nodes(gf);
    products prod(gf, N_THREADS);

    auto encode = [&] {
        const auto t0 = std::chrono::steady_clock::now();
        if (!sc.encode_simple(N_THREADS, batch, out)) {
            state.SkipWithError("encode failed");
        }
        return seconds_since(t0);
    };

    // warm: pages, caches, thread teams
    prod.run();
    encode();

    std::vector<double> t_prod, t_enc, r_rt, r_prod;
    for (auto _ : state) {
        for (int i = 0; i < rounds; ++i) {
            const double p = prod.run();
            const double e = encode();
            t_prod.push_back(p);
            t_enc.push_back(e);
            r_rt.push_back(e / CLIP_SECONDS);
            r_prod.push_back(p / e);
        }
    }
    const auto minmax = [](const std::vector<double> & v) { return std::minmax_element(v.begin(), v.end()); };
    state.counters["encode ms per 30 s"] = 1e3 * median(t_enc);
    state.counters["real time"] = median(r_rt);
    state.counters["real time min"] = *minmax(r_rt).first;
    state.counters["real time max"] = *minmax(r_rt).second;
    state.counters["products ms"] = 1e3 * median(t_prod);
    state.counters["products GFLOP/s"] = prod.flop / median(t_prod) / 1e9;
    state.counters["products/encode"] = median(r_prod);
    state.counters["products/encode min"] = *minmax(r_prod).first;
    state.counters["products/encode max"] = *minmax(r_prod).second;
    state.counters["rounds"] = (double) r_rt.size();
    printf("graph: %d nodes, %d products, %.1f GFLOP in products; %d rows of %d\n", n_nodes, prod.count,
           prod.flop / 1e9, rows, mtmd_model_n_mmproj_embd(model));
}

}   // namespace

BENCHMARK(BM_whisper_encoder)->Arg(5)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char ** argv) { return bench_graph::encoder_bench_main(argc, argv, N_THREADS, make_file, g_path); }
