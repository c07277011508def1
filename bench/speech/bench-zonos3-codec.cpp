// The zonos3 codec decoder's streaming call on the CPU at realistic widths (semantic, latent, stage
// and head widths 512, two transformer layers per stage with a 2048-wide feed-forward, two
// ConvNeXt blocks of 7 taps before and after, 16 output rows per input frame): samples per second
// (183.75 samples at 44100 Hz per row), as a share of its FLOPs run at the rate of the f32 matrix
// product of bench-cpu-gemm's shape on the same backend, interleaved round by round (A B A B ...).
// A call is built, allocated, fed (codes and every state slot) and computed as the sub-context
// does, with flash attention on as the sub-context's warm-up leaves it on the CPU. The attention
// counts every key of its window (W - 1 + T per query), as in a stream past its first frames. The
// median ratio over the rounds and the spread (min, max) are the figures to quote; the machine's
// load average before and after is printed, as the machine may be shared.
#include "bench-gen-graph.h"
#include "bench-interleave.h"
#include "gen-graph-model.h"
#include "speech/models/models.h"
#include "encoders/mtmd-graph-factory.h"
#include "base/mtmd-log.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace tarn_test;

namespace {

const int N_THREADS = getenv("BENCH_ZONOS3_THREADS") ? atoi(getenv("BENCH_ZONOS3_THREADS")) : 4;
const int64_t N_FRAMES = getenv("BENCH_ZONOS3_FRAMES") ? atoi(getenv("BENCH_ZONOS3_FRAMES")) : 8;
constexpr int ROUNDS = 7;
constexpr double SAMPLES_PER_ROW = 184.0 * 735.0 / 736.0;
constexpr double SAMPLE_RATE = 44100.0;

constexpr int64_t NB = 10;
constexpr int64_t BOOK = 4096;
constexpr int64_t C = 512;     // semantic, latent, stage and head widths
constexpr int64_t F = 2048;    // stage feed-forward
constexpr int64_t FB = 1536;   // ConvNeXt inner width
constexpr int64_t K = 7;       // ConvNeXt taps
constexpr int64_t N_LAYERS = 2;
constexpr int64_t N_BLOCKS = 2;
constexpr int64_t OUT = 2948;

std::vector<float> seeded(size_t n, uint32_t seed, float scale, float offset = 0.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float & x : v) {
        x = offset + scale * d(rng);
    }
    return v;
}

// The decoder's tensors, and the model's slots pointing at them.
struct codec_model {
    gen_graph_model m{PROJECTOR_TYPE_ZONOS3_GEN, 512};
    uint32_t seed = 1;

    nabla_tensor * put(const std::string & n, const std::vector<int64_t> & ne, float scale, float offset = 0.0f) {
        int64_t count = 1;
        for (const int64_t x : ne) {
            count *= x;
        }
        m.add(n, ne, seeded((size_t) count, seed++, scale, offset));
        return m.model.named_tensors.at(n);
    }
    nabla_tensor * matrix(const std::string & n, int64_t in, int64_t out) {
        return put(n, {in, out}, 1.5f / std::sqrt((float) in));
    }
    mtmd_dw_conv_block conv_block(const std::string & p) {
        mtmd_dw_conv_block b;
        b.dw_w = put(p + ".dw.weight", {K, C}, 0.4f);
        b.dw_b = put(p + ".dw.bias", {C}, 0.1f);
        b.norm_w = put(p + ".norm.weight", {C}, 0.2f, 1.0f);
        b.norm_b = put(p + ".norm.bias", {C}, 0.1f);
        b.pw1_w = matrix(p + ".pw1.weight", C, FB);
        b.pw1_b = put(p + ".pw1.bias", {FB}, 0.1f);
        b.pw2_w = matrix(p + ".pw2.weight", FB, C);
        b.pw2_b = put(p + ".pw2.bias", {C}, 0.1f);
        return b;
    }

    codec_model() {
        mtmd_model & md = m.model;
        const std::string a = "a.gen.wav.";
        md.zonos3_sem_table = put(a + "sem.table", {C, BOOK}, 1.0f);
        md.zonos3_sem_bias = put(a + "sem.bias", {C}, 0.1f);
        for (int i = 0; i < N_BLOCKS; ++i) {
            md.zonos3_sem_blocks.push_back(conv_block(a + "sem." + std::to_string(i)));
        }
        md.zonos3_sem_out_w = matrix(a + "sem.out.weight", C, C);
        md.zonos3_sem_out_b = put(a + "sem.out.bias", {C}, 0.1f);
        md.zonos3_res_table = put(a + "res.table", {C, (NB - 1) * BOOK}, 0.3f);
        md.zonos3_res_bias = put(a + "res.bias", {C, NB - 1}, 0.1f);
        for (int s = 0; s < 5; ++s) {
            const std::string sp = a + "stage." + std::to_string(s) + ".";
            mtmd_zonos3_stage st;
            st.in_w = matrix(sp + "in.weight", s == 0 ? C : C / 2, C);
            for (int l = 0; l < N_LAYERS; ++l) {
                const std::string b = sp + "blk." + std::to_string(l) + ".";
                mtmd_zonos3_block blk;
                blk.norm1_w = put(b + "norm1.weight", {C}, 0.2f, 1.0f);
                blk.norm1_b = put(b + "norm1.bias", {C}, 0.1f);
                blk.qkv_w = matrix(b + "qkv.weight", C, 3 * C);
                blk.wo_w = matrix(b + "wo.weight", C, C);
                blk.attn_scale = put(b + "attn_scale", {C}, 0.2f, 0.5f);
                blk.norm2_w = put(b + "norm2.weight", {C}, 0.2f, 1.0f);
                blk.norm2_b = put(b + "norm2.bias", {C}, 0.1f);
                blk.ffn1_w = matrix(b + "ffn1.weight", C, F);
                blk.ffn2_w = matrix(b + "ffn2.weight", F, C);
                blk.ffn_scale = put(b + "ffn_scale", {C}, 0.2f, 0.5f);
                st.blocks.push_back(blk);
            }
            md.zonos3_stages.push_back(st);
        }
        for (int i = 0; i < N_BLOCKS; ++i) {
            md.zonos3_head_blocks.push_back(conv_block(a + "head." + std::to_string(i)));
        }
        md.zonos3_head_norm_w = put(a + "head.norm.weight", {C}, 0.2f, 1.0f);
        md.zonos3_head_norm_b = put(a + "head.norm.bias", {C}, 0.1f);
        md.zonos3_head_out_w = matrix(a + "head.out.weight", C, OUT);
        md.zonos3_head_out_b = put(a + "head.out.bias", {OUT}, 0.1f);
        m.upload();
    }
};

// FLOPs of one call of T frames (2 per multiply-add).
double codec_flops(int64_t T) {
    double macs = 0;
    const auto conv_blocks = [&](int64_t t) { macs += (double) N_BLOCKS * (double) t * (double) (K * C + 2 * C * FB); };
    conv_blocks(T);
    macs += (double) (T * C * C);   // semantic output projection
    const int windows[5] = {150, 300, 480, 480, 480};
    for (int s = 0; s < 5; ++s) {
        const int64_t ts = T << s;
        const int64_t n_keys = windows[s] - 1 + ts;
        macs += (double) (ts * (s == 0 ? C : C / 2) * C);
        macs += (double) N_LAYERS * (double) ts * (double) (4 * C * C + 2 * C * F + 2 * n_keys * C);
    }
    conv_blocks(16 * T);
    macs += (double) (16 * T * C * OUT);
    return 2.0 * macs;
}

void BM_zonos3_codec_vs_gemm_rate(benchmark::State & state) {
    codec_model cm;
    // flash attention on, as the sub-context runs the codec once its warm-up has found it on the CPU
    bench_gen_graph::graph_runner run(cm.m.model, N_THREADS, 1);
    bench_gen_graph::gemm_probe gemm(run.backends().backend_cpu);

    std::vector<int32_t> codes((size_t) (NB * N_FRAMES));
    std::vector<int32_t> ids(codes.size());
    std::mt19937 rng(5);
    for (int64_t t = 0; t < N_FRAMES; ++t) {
        for (int64_t k = 0; k < NB; ++k) {
            const int32_t c = (int32_t) (rng() % BOOK);
            codes[(size_t) (t * NB + k)] = c;
            ids[(size_t) (k * N_FRAMES + t)] = k == 0 ? c : c + (int32_t) ((k - 1) * BOOK);
        }
    }
    mtmd_encode_params p;
    p.gen_process = MTMD_SUBCTX_GEN_PROCESS_GEN_WAV;
    p.codes = &codes;
    std::vector<std::pair<std::string, std::vector<float>>> f32 = {
        {"inp_keep", std::vector<float>((size_t) ((NB - 1) * N_FRAMES), 1.0f)}};
    // a stream well past its start: every history filled
    uint32_t seed = 900;
    for (const mtmd_state_slot & s : mtmd_state_layout_zonos3_gen(cm.m.model.hparams, cm.m.model)) {
        f32.emplace_back("state_in_" + s.name, s.name == "pos" ? std::vector<float>{4000.0f}
                                                               : seeded((size_t) (s.ne0 * s.ne1), seed++, 0.5f));
    }
    const std::vector<std::pair<std::string, std::vector<int32_t>>> i32 = {{"inp_codes", ids}};

    const double flops = codec_flops(N_FRAMES);
    const double samples = SAMPLES_PER_ROW * 16.0 * (double) N_FRAMES;
    bench_gen_graph::waveform_vs_gemm_rate(
        state, ROUNDS, [&] { run.run(p, f32, i32); }, gemm, flops, samples, SAMPLE_RATE, "codec_GFLOPs");
    state.counters["GFLOP_per_call"] = flops / 1e9;
    state.counters["frames_per_call"] = (double) N_FRAMES;
}

}   // namespace

BENCHMARK(BM_zonos3_codec_vs_gemm_rate)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char ** argv) { return bench_gen_graph::run_main(argc, argv); }
