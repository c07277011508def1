// A generated "glm5-next" model (n_embd 1024, 8 layers alternating KDA and pooled-key sparse latent
// attention, four hyper-connection streams, experts after a dense first layer; f32 weights) decoding
// one token per step on 16 threads, with the fused hyper-connection nodes and with their explicit
// graphs, in the same run: the fused step should take less time. The model file is written once per
// run into the temporary directory and removed at exit.
#include "bench-arch-decode.h"
#include "glm5-fixtures.h"
#include "context/tarn-context.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr int64_t N_PROMPT = 64;   // one batch of the context

tarn_test::g5_spec spec() {
    tarn_test::g5_spec s;
    s.E = 1024;
    s.H = 8;
    s.L = 128;
    s.QL = 256;
    s.NOPE = 64;
    s.VM = 64;
    s.KD = 64;
    s.V = 4096;
    s.FF = 2048;
    s.X = 8;
    s.XU = 2;
    s.FE = 256;
    s.DI = 64;
    s.HI = 8;
    s.top_k = 64;
    s.kpool = 4;
    s.kv_heads = {0, 1, 0, 1, 0, 1, 0, 1};
    s.types = {1, 1, 1, 1, 1, 1, 1, 1};
    s.n_nextn = 0;
    return s;
}

const std::string & model_path() {
    static std::string path;
    if (path.empty()) {
        path = bench_arch::write_temp_model(tarn_test::g5_file(spec()).w, "bench-glm5-next");
    }
    return path;
}

tarn_model * loaded() {
    static bench_arch::model_ptr m;
    return bench_arch::load_once(m, model_path().c_str());
}

// One-token decode steps after a prompt; arg 1: fused hyper-connection nodes, 0: explicit graphs.
void BM_decode_step(benchmark::State & state) {
    const bool fused = state.range(0) != 0;
    tarn_model * m = loaded();
    bench_arch::context_ptr ctx = bench_arch::context_for(m, true);
    ctx->cparams.fused_hc_pre = fused;
    ctx->cparams.fused_hc_comb = fused;
    ctx->cparams.fused_hc_post = fused;
    bench_arch::batch_ptr b(tarn_batch_ext_init(ctx.get()));
    const int64_t n_vocab = spec().V;
    bench_arch::decode_tokens(ctx.get(), b.get(), 0, N_PROMPT, n_vocab);
    int64_t pos = N_PROMPT;
    for (auto _ : state) {
        bench_arch::decode_one(ctx.get(), b.get(), pos++, n_vocab);
        if (pos >= 1000) {
            state.PauseTiming();
            tarn_memory_clear(tarn_get_memory(ctx.get()), true);
            bench_arch::decode_tokens(ctx.get(), b.get(), 0, N_PROMPT, n_vocab);
            pos = N_PROMPT;
            state.ResumeTiming();
        }
    }
    state.SetLabel(fused ? "fused" : "explicit");
}

}   // namespace

BENCHMARK(BM_decode_step)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

BENCHMARK_MAIN();
