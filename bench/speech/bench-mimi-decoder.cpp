// The streaming mimi decoder on the CPU at moshi's strides (SEANet 8, 6, 5, 4 after an upsampling
// by 2: 1920 samples a frame) and realistic widths (512-wide latents, an 8-layer transformer of 8
// heads with a 250-frame window, SEANet channels 1024 to 64): 8-frame chunks, each a graph of its
// own with the state inputs filled, against one call over the same frames, interleaved round by
// round (A B A B ...). The figure is the chunked calls' samples per second as a share of the
// whole call's (goal: at least 0.7); both real-time factors (compute time over the audio's
// duration at 24000 Hz) are reported. The median over the rounds and the spread (min, max) are the
// figures to quote; the machine's load average before and after is printed.
#include "bench-gen-graph.h"
#include "bench-interleave.h"
#include "mimi-fixture.h"
#include "speech/models/models.h"
#include "encoders/mtmd-graph-factory.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace tarn_test;

namespace {

const int N_THREADS = getenv("BENCH_MIMI_THREADS") ? atoi(getenv("BENCH_MIMI_THREADS")) : 4;
constexpr int ROUNDS = 5;
constexpr int64_t CHUNK = 8;
constexpr int64_t N_CHUNKS = 8;
constexpr double SAMPLE_RATE = 24000.0;
constexpr projector_type TYPE = PROJECTOR_TYPE_POCKETTTS_SPKENC;

mimi_dims bench_dims() {
    mimi_dims d;
    d.decoder = true;
    d.ratios = {4, 5, 6, 8};
    d.downsample = 2;
    d.context = 250;
    d.width = 512;
    d.channels = {1024, 512, 256, 128, 64};
    d.k_in = 7;
    d.k_res = 3;
    d.k_out = 3;
    d.n_layer = 8;
    d.n_head = 8;
    d.n_ff = 2048;
    return d;
}

// The decoder over "inp_x" (width, n_frames) with the layout's state, into "out_audio".
class decoder_graph : public mtmd_graph {
public:
    decoder_graph(mtmd_subctx & ctx, const mtmd_image_f32 & img, const mimi_dims & d, int64_t n_frames) :
        mtmd_graph(ctx, img), d_(d), n_frames_(n_frames) {}
    nabla_cgraph * build() override {
        mtmd_graph_pockettts_seanet sn(*this);
        sn.build_state_inputs(mimi_decoder_layout(d_));
        nabla_tensor * x = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, d_.width, n_frames_);
        nabla_set_name(x, "inp_x");
        nabla_set_input(x);
        nabla_tensor * y = sn.build_mimi_decoder(x, d_.n_head, 1e-5f);
        sn.build_state_outputs(gf);
        y = nabla_clamp(ctx0, nabla_reshape_1d(ctx0, y, nabla_nelements(y)), -1.0f, 1.0f);
        nabla_set_name(y, "out_audio");
        nabla_set_output(y);
        nabla_graph_expand(gf, y);
        return gf;
    }

private:
    mimi_dims d_;
    int64_t n_frames_;
};

using inputs = std::vector<std::pair<std::string, std::vector<float>>>;

// The call's latent frames and zero state (a stream's first chunk; the cost does not depend on it).
inputs call_inputs(const mimi_dims & d, const std::vector<float> & frames) {
    inputs in = {{"inp_x", frames}};
    for (const mtmd_state_slot & s : mimi_decoder_layout(d)) {
        in.emplace_back("state_in_" + s.name, std::vector<float>((size_t) (s.ne0 * s.ne1), 0.0f));
    }
    return in;
}

void BM_mimi_decoder_chunked_vs_whole(benchmark::State & state) {
    const mimi_dims d = bench_dims();
    gen_graph_model m(TYPE, mimi_tensor_count(d));
    mimi_add(m, d);
    m.upload();
    int64_t n_frames = CHUNK;
    mtmd_graph_set_test_maker(TYPE, [&](mtmd_subctx & ctx, const mtmd_image_f32 & img, const mtmd_graph_args &) {
        return std::unique_ptr<mtmd_graph>(new decoder_graph(ctx, img, d, n_frames));
    });
    bench_gen_graph::graph_runner run(m.model, N_THREADS);

    const int64_t n_all = CHUNK * N_CHUNKS;
    const std::vector<float> lat = seeded((size_t) (d.width * n_all), 3, 1.0f);
    std::vector<inputs> chunks;
    for (int64_t j = 0; j < N_CHUNKS; ++j) {
        chunks.push_back(call_inputs(
            d, std::vector<float>(lat.begin() + j * CHUNK * d.width, lat.begin() + (j + 1) * CHUNK * d.width)));
    }
    const inputs whole = call_inputs(d, lat);
    mtmd_encode_params p;
    const double samples = 1920.0 * (double) n_all;
    const double audio_s = samples / SAMPLE_RATE;

    std::vector<double> rtf_chunked, rtf_whole, sps_chunked, sps_whole;
    bench_interleave::run(
        state, ROUNDS,
        [&] {
            n_frames = CHUNK;
            for (const inputs & c : chunks) {
                run.run(p, c, {});
            }
        },
        [&] {
            n_frames = n_all;
            run.run(p, whole, {});
        },
        [&](double ta, double tb) {
            rtf_chunked.push_back(ta / audio_s);
            rtf_whole.push_back(tb / audio_s);
            sps_chunked.push_back(samples / ta);
            sps_whole.push_back(samples / tb);
            return tb / ta;   // chunked samples per second over the whole call's
        },
        "chunked_share_of_whole");
    bench_interleave::report(state, sps_chunked, "chunked_samples_per_s");
    bench_interleave::report(state, sps_whole, "whole_samples_per_s");
    bench_interleave::report(state, rtf_chunked, "chunked_real_time_factor");
    bench_interleave::report(state, rtf_whole, "whole_real_time_factor");
    state.counters["audio_s_per_side"] = audio_s;
    state.counters["goal_share"] = 0.7;
    mtmd_graph_set_test_maker(TYPE, {});
}

}   // namespace

BENCHMARK(BM_mimi_decoder_chunked_vs_whole)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char ** argv) { return bench_gen_graph::run_main(argc, argv); }
