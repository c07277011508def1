// Zonos3's CPU code sampling per frame against the frame's codebook heads graph. Side A samples all
// 10 codebooks of one frame with zonos3_sample_code at the family's settings (top-k 80, top-p 0.69,
// temperature 0.75, penalty 2.4 over a 96-frame window of 120 frames of history) from 10 x 4098
// soft-capped logits. Side B is one step call of the projector's own graph (mtmd_graph_zonos3_gen,
// the heads over a hidden state and the code embedding) at a realistic backbone width of 1024 with
// F16 head and embedding tables [1024, 40980], built, allocated, fed and computed as the
// sub-context does. The sides run in turn (A B A B ...), one frame each; the counter ratio_* is
// A / B per round (median, min, max), ratio_compute_* the same against the graph's compute alone,
// sample_us_* and heads_us_* the sides' own times.
// Goal: median ratio below 0.05. The machine's load average before and after is printed, as the
// machine may be shared.
// Run by hand: bench-zonos3-sampling
#include "bench-gen-graph.h"
#include "bench-interleave.h"
#include "gen-graph-model.h"
#include "speech/pipelines/mtmd-helper-gen-zonos3.h"
#include "base/mtmd-log.h"
#include "nabla.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace tarn_test;

namespace {

constexpr int64_t N_EMBD = 1024;
constexpr int64_t N_ROWS = (int64_t) ZONOS3_N_CODEBOOKS * ZONOS3_N_LOGITS;

// The generator's heads and code embedding as F16 tables, the rest of the model left out (the
// step's graph reads nothing else).
struct heads_model {
    gen_graph_model m{PROJECTOR_TYPE_ZONOS3_GEN, 8};

    heads_model() {
        mtmd_model & md = m.model;
        md.code_head = nabla_new_tensor_2d(md.ctx_data.get(), NABLA_TYPE_F16, N_EMBD, N_ROWS);
        nabla_set_name(md.code_head, "a.gen.code.head.weight");
        md.code_out_embd = nabla_new_tensor_2d(md.ctx_data.get(), NABLA_TYPE_F16, N_EMBD, N_ROWS);
        nabla_set_name(md.code_out_embd, "a.gen.code.out_embd.weight");
        md.named_tensors["a.gen.code.head.weight"] = md.code_head;
        md.named_tensors["a.gen.code.out_embd.weight"] = md.code_out_embd;
        m.upload();
        std::mt19937 g(7);
        std::uniform_real_distribution<float> ud(-0.05f, 0.05f);
        // a repeated random pattern: drawing 42M values one by one would dominate start-up
        std::vector<nabla_fp16_t> pat(1 << 16);
        for (auto & h : pat) {
            h = nabla_fp32_to_fp16(ud(g));
        }
        std::vector<nabla_fp16_t> w((size_t) (N_EMBD * N_ROWS));
        for (size_t i = 0; i < w.size(); ++i) {
            w[i] = pat[i & 0xFFFF];
        }
        for (nabla_tensor * t : {md.code_head, md.code_out_embd}) {
            nabla_backend_tensor_set(t, w.data(), 0, w.size() * sizeof(nabla_fp16_t));
        }
    }
};

// args: threads of the heads graph
void BM_zonos3_sampling_vs_heads(benchmark::State & state) {
    heads_model hm;
    bench_gen_graph::graph_runner heads(hm.m.model, (int) state.range(0));
    mtmd_encode_params p;
    p.gen_process = MTMD_SUBCTX_GEN_PROCESS_STEP;
    std::vector<float> hidden((size_t) N_EMBD);
    for (int64_t i = 0; i < N_EMBD; ++i) {
        hidden[(size_t) i] = std::sin(0.1f * (float) i);
    }
    std::vector<int32_t> ids(ZONOS3_N_CODEBOOKS);
    for (int32_t k = 0; k < ZONOS3_N_CODEBOOKS; ++k) {
        ids[(size_t) k] = k * ZONOS3_N_LOGITS;   // no codes: code 0 of every codebook
    }
    const std::vector<std::pair<std::string, std::vector<float>>> f32 = {{"inp_raw", hidden}};
    const std::vector<std::pair<std::string, std::vector<int32_t>>> i32 = {{"inp_codes", ids}};

    std::mt19937 g(3);
    std::normal_distribution<float> nd(0.0f, 4.0f);
    std::vector<float> logits((size_t) N_ROWS);
    for (float & v : logits) {
        v = 15.0f * std::tanh(nd(g) / 15.0f);
    }
    std::uniform_int_distribution<int32_t> code(0, ZONOS3_N_CODES - 1);
    std::vector<int32_t> codes((size_t) (ZONOS3_N_PREFIX + 120) * ZONOS3_N_CODEBOOKS);
    for (int32_t & c : codes) {
        c = code(g);
    }
    const zonos3_sampling s;   // the family's settings
    std::mt19937 rng(5489u);
    int32_t sink = 0;
    const auto sample_frame = [&]() {
        for (int32_t j = 0; j < ZONOS3_N_CODEBOOKS; ++j) {
            sink += zonos3_sample_code(logits.data() + (size_t) j * ZONOS3_N_LOGITS, j, s, codes, rng);
        }
        benchmark::DoNotOptimize(sink);
    };
    bench_gen_graph::graph_runner::times last;
    std::vector<double> vs_compute, sample_us, heads_us;
    bench_interleave::run(
        state, 200, sample_frame, [&]() { last = heads.run(p, f32, i32); },
        [&](double ta, double tb) {
            vs_compute.push_back(ta / last.compute);
            sample_us.push_back(ta * 1e6);
            heads_us.push_back(tb * 1e6);
            return ta / tb;
        });
    bench_interleave::report(state, vs_compute, "ratio_compute");
    bench_interleave::report(state, sample_us, "sample_us");
    bench_interleave::report(state, heads_us, "heads_us");
    state.counters["goal"] = 0.05;
}

}   // namespace

BENCHMARK(BM_zonos3_sampling_vs_heads)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

int main(int argc, char ** argv) { return bench_gen_graph::run_main(argc, argv); }
