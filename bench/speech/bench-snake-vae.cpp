// The snake VAE decoder's stereo waveform graph on the CPU at music3's layout (64-wide latent
// halves, hop 512 = 8 x 8 x 4 x 2) and realistic widths (conv_in 1024, blocks 512, 256, 128, 64,
// residual kernels 7 and 1): samples per second, as a share of its FLOPs run at the rate of the
// f32 matrix product of bench-cpu-gemm's shape on the same backend, interleaved round by round
// (A B A B ...); also the real-time factor (compute time over the audio's duration at 44100 Hz).
// The median ratio over the rounds and the spread (min, max) are the figures to quote; the
// machine's load average before and after is printed, as the machine may be shared.
#include "bench-gen-graph.h"
#include "bench-interleave.h"
#include "speech/models/models.h"
#include "encoders/mtmd-graph-factory.h"
#include "base/mtmd-log.h"
#include "snake-vae-fixture.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

const int N_THREADS = getenv("BENCH_VAE_THREADS") ? atoi(getenv("BENCH_VAE_THREADS")) : 4;
constexpr int ROUNDS = 5;
constexpr int64_t N_FRAMES = 32;
constexpr double SAMPLE_RATE = 44100.0;

snake_vae_dims bench_dims() {
    snake_vae_dims d;
    d.c_lat = 64;
    d.in_proj = false;
    d.k_in = 7;
    d.widths = {1024, 512, 256, 128, 64};
    d.strides = {8, 8, 4, 2};
    d.k_res = 7;
    d.k_res2 = 1;
    d.k_out = 7;
    d.c_out = 1;
    return d;
}

// FLOPs of one latent half of n frames through d's decoder (2 per multiply-add).
double decoder_flops(const snake_vae_dims & d, int64_t n) {
    double f = 0;
    const auto conv = [&](int64_t k, int64_t ci, int64_t co, int64_t t) { f += 2.0 * (double) (k * ci * co * t); };
    int64_t c = d.c_lat;
    int64_t t = n;
    if (d.in_proj) {
        conv(d.k_proj, c, d.c_proj, t);
        c = d.c_proj;
    }
    conv(d.k_in, c, d.widths[0], t);
    c = d.widths[0];
    for (size_t i = 0; i < d.strides.size(); ++i) {
        const int64_t oc = d.widths[i + 1];
        conv(2 * d.strides[i], c, oc, t);   // the transposed convolution's product
        t *= d.strides[i];
        for (int r = 0; r < 3; ++r) {
            conv(d.k_res, oc, oc, t);
            conv(d.k_res2, oc, oc, t);
        }
        c = oc;
    }
    conv(d.k_out, c, d.c_out, t);
    return f;
}

class stereo_graph : public mtmd_graph_snake_vae {
public:
    using mtmd_graph_snake_vae::mtmd_graph_snake_vae;
    nabla_cgraph * build() override { return build_stereo_wav(); }
};

void BM_snake_vae_stereo_vs_gemm_rate(benchmark::State & state) {
    const snake_vae_dims d = bench_dims();
    gen_graph_model m(PROJECTOR_TYPE_MINIMAX_MUSIC3_GEN, snake_vae_tensor_count(d));
    snake_vae_add(m, d);
    m.upload();
    mtmd_graph_set_test_maker(PROJECTOR_TYPE_MINIMAX_MUSIC3_GEN,
                              [](mtmd_subctx & ctx, const mtmd_image_f32 & img, const mtmd_graph_args & a) {
                                  return std::unique_ptr<mtmd_graph>(new stereo_graph(ctx, img, a.n_frames));
                              });
    bench_gen_graph::graph_runner run(m.model, N_THREADS);
    bench_gen_graph::gemm_probe gemm(run.backends().backend_cpu);

    const std::vector<float> feats = seeded((size_t) (128 * N_FRAMES), 3, 1.0f);
    mtmd_encode_params p;
    p.gen_process = MTMD_SUBCTX_GEN_PROCESS_GEN_WAV;
    p.feats = &feats;
    const std::vector<std::pair<std::string, std::vector<float>>> f32 = {{"inp_feats", feats}};
    const double flops = 2.0 * decoder_flops(d, N_FRAMES);
    const double samples = 512.0 * (double) N_FRAMES;   // per channel
    bench_gen_graph::waveform_vs_gemm_rate(
        state, ROUNDS, [&] { run.run(p, f32, {}); }, gemm, flops, samples, SAMPLE_RATE, "vae_GFLOPs");
    state.counters["GFLOP_per_graph"] = flops / 1e9;
    state.counters["audio_s_per_graph"] = samples / SAMPLE_RATE;
    mtmd_graph_set_test_maker(PROJECTOR_TYPE_MINIMAX_MUSIC3_GEN, {});
}

}   // namespace

BENCHMARK(BM_snake_vae_stereo_vs_gemm_rate)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char ** argv) { return bench_gen_graph::run_main(argc, argv); }
