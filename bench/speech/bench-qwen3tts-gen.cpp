// The qwen3tts generator on the CPU against its limits, measured in the same run and interleaved
// round by round (A B A B ...):
// - code_gen: one frame of the code predictor (graph build, allocation and compute, as the
//   sub-context does per frame) against the time to read the weight bytes the frame touches
//   (every layer once per position, plus the heads) at the read bandwidth of the same threads;
//   also the share of the frame spent building the graph.
// - code2wav: one 72-frame chunk of the codec decoder (8 transformer layers x 512, window 72) in
//   samples per second, as a share of its FLOPs run at the rate of an f32 matrix product of
//   bench-cpu-gemm's shape (512 rows x 4096 x 4096) on the same backend, with the samples per
//   second and both GFLOP/s (median, min, max) beside the ratio.
// Each benchmark reports the median ratio over its rounds and the spread (min, max); the machine's
// load average before and after is printed, as the machine may be shared.
#include "bench-gen-graph.h"
#include "base/mtmd-backends.h"
#include "encoders/mtmd-graph-factory.h"
#include "encoders/blocks/mtmd-graph.h"
#include "base/mtmd-log.h"
#include "speech/models/models.h"
#include "encoders/blocks/mtmd-subcontext.h"
#include "qwen3tts-gen-fixture.h"

#include "nabla-alloc.h"
#include "nabla-backend.h"
#include "nabla-cpu.h"

#include <benchmark/benchmark.h>

#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace tarn_test;
using bench_gen_graph::gemm_probe;
using bench_gen_graph::graph_runner;
using bench_gen_graph::now_s;

namespace {

const int N_THREADS = getenv("BENCH_Q3_THREADS") ? atoi(getenv("BENCH_Q3_THREADS")) : 4;
constexpr int ROUNDS = 5;

struct ratio_stats {
    double median = 0, lo = 0, hi = 0;
};
ratio_stats stats_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.front(), v.back()};
}

// The predictor at a talker-sized width; the codec branch is small (it is built, not computed).
q3_dims predictor_dims() {
    q3_dims d;
    d.width = 1024;
    d.pred = 1024;
    d.proj_in = false;
    d.n_layer = 5;
    d.n_head = 16;
    d.n_head_kv = 8;
    d.d_head = 64;
    d.ffn = 3072;
    d.vocab = 2048;
    d.vocab0 = 2048;
    d.n_acoustic = 15;
    return d;
}

// The codec decoder: 8 transformer layers x 512, 16 heads, window 72; 1920 samples per frame
// (upsampling 2 x 2, DAC strides 8, 5, 4, 3).
q3_dims codec_dims() {
    q3_dims d;
    d.n_acoustic = 15;
    d.d_cb = 256;
    d.cb_size = 2048;
    d.q_hidden = 512;
    d.latent = 1024;
    d.k_pre = 3;
    d.tfm_layers = 8;
    d.tfm_heads = 16;
    d.tfm_heads_kv = 16;
    d.tfm_d = 512;
    d.tfm_head_dim = 32;
    d.tfm_ffn = 1024;
    d.window = 72;
    d.up_blocks = 2;
    d.k_dw = 7;
    d.up_ffn = 4096;
    d.k_entry = 7;
    d.dac_out = {512, 256, 128, 64};
    d.dac_kernel = {16, 10, 8, 6};
    d.res_units = 3;
    d.k_res = 7;
    d.k_post = 7;
    return d;
}

// Sums n floats of p on N_THREADS threads with AVX2 loads; the seconds it took.
double read_seconds(const float * p, size_t n, float * sink) {
    std::vector<std::thread> th;
    std::vector<float> partial((size_t) N_THREADS, 0.0f);
    const double t0 = now_s();
    for (int i = 0; i < N_THREADS; ++i) {
        th.emplace_back([&, i]() {
            const size_t per = (n / (size_t) N_THREADS) & ~(size_t) 31;
            const float * q = p + (size_t) i * per;
            __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
            for (size_t j = 0; j < per; j += 32) {
                a0 = _mm256_add_ps(a0, _mm256_loadu_ps(q + j));
                a1 = _mm256_add_ps(a1, _mm256_loadu_ps(q + j + 8));
                a2 = _mm256_add_ps(a2, _mm256_loadu_ps(q + j + 16));
                a3 = _mm256_add_ps(a3, _mm256_loadu_ps(q + j + 24));
            }
            float v[8];
            _mm256_storeu_ps(v, _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
            partial[(size_t) i] = v[0] + v[1] + v[2] + v[3] + v[4] + v[5] + v[6] + v[7];
        });
    }
    for (auto & t : th) {
        t.join();
    }
    const double dt = now_s() - t0;
    for (float f : partial) {
        *sink += f;
    }
    return dt;
}

int64_t nbytes_of(const mtmd_model & m, const std::string & name) {
    return (int64_t) nabla_nbytes(m.named_tensors.at(name));
}

void BM_code_gen_frame_vs_weight_read(benchmark::State & state) {
    static gen_graph_model * m = nullptr;
    const q3_dims d = predictor_dims();
    if (m == nullptr) {
        m = new gen_graph_model(PROJECTOR_TYPE_QWEN3TTS_GEN, 512);
        q3_add_model(*m, d);
        m->upload();
    }
    // bytes one frame reads: every layer once per position (n_acoustic + 1 of them), then one head
    // slice per acoustic code
    int64_t layer_bytes = 0;
    for (const auto & kv : m->model.named_tensors) {
        if (kv.first.rfind("a.gen.code.blk.", 0) == 0) {
            layer_bytes += (int64_t) nabla_nbytes(kv.second);
        }
    }
    const int64_t bytes = (d.n_acoustic + 1) * layer_bytes + nbytes_of(m->model, "a.gen.code.head.weight");
    // a read buffer of one pass of the layers, read as many times as a frame reads them
    std::vector<float> buf((size_t) (layer_bytes / 4), 1.0f);
    graph_runner run(m->model, N_THREADS);
    mtmd_encode_params p;
    p.gen_process = MTMD_SUBCTX_GEN_PROCESS_STEP;
    std::vector<std::pair<std::string, std::vector<float>>> f32 = {{"inp_raw", q3_seeded((size_t) d.width, 3, 1.0f)}};
    for (int64_t k = 0; k < d.n_acoustic; ++k) {
        f32.emplace_back("inp_rand_" + std::to_string(k), std::vector<float>{0.37f});
    }
    const std::vector<std::pair<std::string, std::vector<int32_t>>> i32 = {{"inp_code0", {5}}};
    run.run(p, f32, i32);   // warm-up
    float sink = 0;
    for (auto _ : state) {
        std::vector<double> ratio, build_share, frame_ms, limit_ms;
        for (int r = 0; r < ROUNDS; ++r) {
            const double t0 = now_s();
            const graph_runner::times t = run.run(p, f32, i32);
            const double frame = now_s() - t0;
            double read = 0;
            const double reps = (double) bytes / (double) layer_bytes;
            for (int64_t i = 0; i < d.n_acoustic + 1; ++i) {
                read += read_seconds(buf.data(), buf.size(), &sink);
            }
            read *= reps / (double) (d.n_acoustic + 1);
            ratio.push_back(read / frame);
            build_share.push_back(t.build / frame);
            frame_ms.push_back(frame * 1e3);
            limit_ms.push_back(read * 1e3);
        }
        const ratio_stats rs = stats_of(ratio);
        const ratio_stats bs = stats_of(build_share);
        state.counters["limit_over_frame_median"] = rs.median;
        state.counters["limit_over_frame_min"] = rs.lo;
        state.counters["limit_over_frame_max"] = rs.hi;
        state.counters["build_share_median"] = bs.median;
        state.counters["build_share_max"] = bs.hi;
        state.counters["frame_ms_median"] = stats_of(frame_ms).median;
        state.counters["limit_ms_median"] = stats_of(limit_ms).median;
        state.counters["GB_per_frame"] = (double) bytes / 1e9;
    }
    benchmark::DoNotOptimize(sink);
}

// FLOPs of one chunk of T frames through the decoder of d (2 per multiply-add).
double codec_flops(const q3_dims & d, int64_t t) {
    double f = 0;
    const auto mm = [&](double in, double out, double n) { f += 2.0 * in * out * n; };
    mm((double) d.d_cb, (double) d.q_hidden, (double) t * 2);   // both quantizer projections
    int64_t c = d.q_hidden;
    if (d.pre_conv) {
        mm((double) (d.k_pre * c), (double) d.latent, (double) t);
        c = d.latent;
    }
    mm((double) c, (double) d.tfm_d, (double) t);
    const double l = (double) (d.window - 1 + t);
    for (int i = 0; i < d.tfm_layers; ++i) {
        const double q = (double) (d.tfm_head_dim * d.tfm_heads);
        const double kv = (double) (d.tfm_head_dim * d.tfm_heads_kv);
        mm((double) d.tfm_d, q + 2 * kv, (double) t);
        f += 2.0 * 2.0 * q * l * (double) t;   // scores and values
        mm(q, (double) d.tfm_d, (double) t);
        mm((double) d.tfm_d, 3.0 * (double) d.tfm_ffn, (double) t);
    }
    mm((double) d.tfm_d, (double) d.latent, (double) t);
    c = d.latent;
    int64_t n = t;
    for (int j = 0; j < d.up_blocks; ++j) {
        mm((double) c, 2.0 * (double) c, (double) n);
        n *= 2;
        f += 2.0 * (double) (d.k_dw * c * n);
        mm((double) c, 2.0 * (double) d.up_ffn, (double) n);
    }
    mm((double) (d.k_entry * c), (double) c, (double) n);
    for (size_t i = 0; i < d.dac_out.size(); ++i) {
        const int64_t co = d.dac_out[i];
        mm((double) c, (double) (d.dac_kernel[i] * co), (double) n);
        n *= d.dac_kernel[i] / 2;
        for (int u = 0; u < d.res_units; ++u) {
            mm((double) (d.k_res * co), (double) co, (double) n);
            mm((double) co, (double) co, (double) n);
        }
        c = co;
    }
    mm((double) (d.k_post * c), 1.0, (double) n);
    return f;
}

void BM_code2wav_chunk_vs_gemm_rate(benchmark::State & state) {
    const q3_dims d = codec_dims();
    gen_graph_model m(PROJECTOR_TYPE_QWEN3TTS_GEN, 1024);
    q3_dims dd = d;
    // a small predictor: its branch is built, not computed
    dd.width = 64;
    dd.pred = 64;
    dd.proj_in = false;
    dd.vocab0 = 2048;
    dd.vocab = 2048;
    q3_add_model(m, dd);
    m.upload();
    graph_runner run(m.model, N_THREADS);
    const std::vector<mtmd_state_slot> slots = mtmd_state_layout_code2wav(m.model.hparams, m.model);
    const int64_t t = d.window;
    const int64_t n_q = d.n_acoustic + 1;
    std::vector<int32_t> codes((size_t) (t * n_q));
    for (size_t i = 0; i < codes.size(); ++i) {
        codes[i] = (int32_t) ((i * 2654435761u) % (uint32_t) d.cb_size);
    }
    std::vector<std::pair<std::string, std::vector<float>>> f32;
    for (const mtmd_state_slot & s : slots) {
        f32.emplace_back("state_in_" + s.name, std::vector<float>((size_t) (s.ne0 * s.ne1), 0.0f));
    }
    const std::vector<std::pair<std::string, std::vector<int32_t>>> i32 = {{"inp_codes", codes}};
    mtmd_encode_params p;
    p.gen_process = MTMD_SUBCTX_GEN_PROCESS_GEN_WAV;
    run.run(p, f32, i32);   // warm-up

    // the reference product on the same backend
    gemm_probe gemm(run.backends().backend_cpu);
    const double gemm_flops = gemm_probe::flops;
    const double flops = codec_flops(d, t);
    const double samples = (double) (t * 2 * 2 * 8 * 5 * 4 * 3);

    for (auto _ : state) {
        std::vector<double> ratio, sps, gflops_codec, gflops_gemm;
        for (int r = 0; r < ROUNDS; ++r) {
            const double t0 = now_s();
            run.run(p, f32, i32);
            const double tc = now_s() - t0;
            const double tg = gemm.run();
            const double rc = flops / tc, rg = gemm_flops / tg;
            ratio.push_back(rc / rg);
            sps.push_back(samples / tc);
            gflops_codec.push_back(rc / 1e9);
            gflops_gemm.push_back(rg / 1e9);
        }
        const ratio_stats rs = stats_of(ratio);
        state.counters["share_of_gemm_rate_median"] = rs.median;
        state.counters["share_of_gemm_rate_min"] = rs.lo;
        state.counters["share_of_gemm_rate_max"] = rs.hi;
        bench_interleave::report(state, sps, "samples_per_s");
        bench_interleave::report(state, gflops_codec, "codec_GFLOPs");
        bench_interleave::report(state, gflops_gemm, "gemm_GFLOPs");
        state.counters["GFLOP_per_chunk"] = flops / 1e9;
    }
}

}   // namespace

BENCHMARK(BM_code_gen_frame_vs_weight_read)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_code2wav_chunk_vs_gemm_rate)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char ** argv) { return bench_gen_graph::run_main(argc, argv); }
