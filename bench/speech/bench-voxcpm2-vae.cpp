// voxcpm2's streaming AudioVAE decoder on the CPU at its layout (64-wide latents, hop 1920 =
// 8 x 6 x 5 x 4 x 2) and realistic widths (conv_in 1024, blocks 512, 256, 128, 64, 32, depthwise
// kernels 7): samples per second, as a share of its FLOPs run at the rate of the f32 matrix product
// of bench-cpu-gemm's shape on the same backend, interleaved round by round (A B A B ...); also the
// real-time factor (compute time over the audio's duration at 48000 Hz). The decoder runs the way
// the pipeline renders: 16 patches per call, its streaming state fed in. The median ratio over the
// rounds and the spread (min, max) are the figures to quote; the machine's load average before and
// after is printed, as the machine may be shared.
#include "bench-gen-graph.h"
#include "bench-interleave.h"
#include "speech/models/models.h"
#include "base/mtmd-log.h"
#include "voxcpm2-gen-fixture.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

using namespace tarn_test;

namespace {

const int N_THREADS = getenv("BENCH_VAE_THREADS") ? atoi(getenv("BENCH_VAE_THREADS")) : 4;
constexpr int ROUNDS = 5;
constexpr int64_t N_PATCHES = 16;
constexpr double SAMPLE_RATE = 48000.0;

voxcpm2_dims bench_dims() {
    voxcpm2_dims d;
    d.generator = false;
    d.k_in_dw = 7;
    d.widths = {1024, 512, 256, 128, 64, 32};
    d.strides = {8, 6, 5, 4, 2};
    d.k_res = 7;
    d.k_out = 7;
    return d;
}

// FLOPs of n latent frames through d's decoder (2 per multiply-add; the snakes and per-channel
// scales are not counted).
double decoder_flops(const voxcpm2_dims & d, int64_t n) {
    double f = 0;
    int64_t t = n;
    f += 2.0 * (double) (d.k_in_dw * 64 * t);     // input depthwise
    f += 2.0 * (double) (64 * d.widths[0] * t);   // conv_in
    int64_t c = d.widths[0];
    for (size_t i = 0; i < d.strides.size(); ++i) {
        const int64_t oc = d.widths[i + 1];
        f += 2.0 * (double) (2 * d.strides[i] * c * oc * t);   // the transposed convolution's product
        t *= d.strides[i];
        for (int r = 0; r < 3; ++r) {
            f += 2.0 * (double) (d.k_res * oc * t);   // depthwise
            f += 2.0 * (double) (oc * oc * t);        // kernel 1
        }
        c = oc;
    }
    f += 2.0 * (double) (d.k_out * c * t);
    return f;
}

void BM_voxcpm2_vae_vs_gemm_rate(benchmark::State & state) {
    const voxcpm2_dims d = bench_dims();
    gen_graph_model m(PROJECTOR_TYPE_VOXCPM2_GEN, voxcpm2_gen_tensor_count(d));
    voxcpm2_gen_add(m, d);
    m.upload();
    bench_gen_graph::graph_runner run(m.model, N_THREADS);
    bench_gen_graph::gemm_probe gemm(run.backends().backend_cpu);

    const std::vector<float> feats = seeded((size_t) (256 * N_PATCHES), 3, 1.0f);
    mtmd_encode_params p;
    p.gen_process = MTMD_SUBCTX_GEN_PROCESS_GEN_WAV;
    p.feats = &feats;
    std::vector<std::pair<std::string, std::vector<float>>> f32 = {{"inp_feats", feats}};
    // a mid-utterance history: the state inputs hold values, as after earlier renders
    uint32_t seed = 100;
    for (const mtmd_state_slot & s : mtmd_state_layout_voxcpm2_vae(m.model.hparams, m.model)) {
        f32.emplace_back("state_in_" + s.name, seeded((size_t) (s.ne0 * s.ne1), seed++, 0.5f));
    }
    const int64_t frames = 4 * N_PATCHES;
    const double flops = decoder_flops(d, frames);
    const double samples = 1920.0 * (double) frames;
    bench_gen_graph::waveform_vs_gemm_rate(
        state, ROUNDS, [&] { run.run(p, f32, {}); }, gemm, flops, samples, SAMPLE_RATE, "vae_GFLOPs");
    state.counters["GFLOP_per_graph"] = flops / 1e9;
    state.counters["audio_s_per_graph"] = samples / SAMPLE_RATE;
}

}   // namespace

BENCHMARK(BM_voxcpm2_vae_vs_gemm_rate)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char ** argv) { return bench_gen_graph::run_main(argc, argv); }
