// A generated "hy_v4_flash" model (n_embd 512, 8 layers alternating windowed and full latent
// attention with the pooled indexer, four hyper-connection streams, four engram layers hashing
// bigrams and trigrams with 8 heads per order; f32 weights) decoding one token per step on 16
// threads. Paired in the same run: the engram input's host work for the step (the cache's token
// history and the hashing of every engram layer's lookup ids) against the whole decode step; the
// share should stay under 2%. The model file is written once per run into the temporary directory
// and removed at exit.
#include "bench-arch-decode.h"
#include "hy-v4-flash-fixtures.h"
#include "models/hunyuan/hunyuan.h"
#include "context/tarn-context.h"
#include "memory/tarn-kv-cache-dsa.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr int64_t N_PROMPT = 64;   // one batch of the context

tarn_test::hy_v4_flash_spec spec() {
    tarn_test::hy_v4_flash_spec s;
    s.n_embd = 512;
    s.n_vocab = 4096;
    s.n_head = 8;
    s.n_lora_q = 256;
    s.n_lora_kv = 128;
    s.n_rot = 32;
    s.nope = 64;
    s.v_head = 64;
    s.n_ff = 1024;
    s.n_expert = 8;
    s.n_expert_used = 2;
    s.n_ff_exp = 256;
    s.n_expert_latent = 256;
    s.hc = 4;
    s.swa = {true, false, true, false, true, false, true, false};
    s.types = {0, 1, 0, 1, 0, 1, 0, 1};
    s.n_head_kv = std::vector<uint32_t>(8, 1);
    s.n_swa = 128;
    s.idx_heads = 8;
    s.idx_head = 64;
    s.kpool = 4;
    s.top_k = 64;
    s.ple_layers = {1, 3, 5, 7};
    s.ngram = 3;
    s.heads_per_ngram = 8;
    s.ple_dim = 64;
    s.pad = 0;
    return s;
}

const std::string & model_path() {
    static std::string path;
    if (path.empty()) {
        path = bench_arch::write_temp_model(tarn_test::make_hy_v4_flash_fixture(spec()).w, "bench-hy-v4-flash");
    }
    return path;
}

tarn_model * loaded() {
    static bench_arch::model_ptr m;
    return bench_arch::load_once(m, model_path().c_str());
}

// Paired per iteration: the engram host work of a one-token step at the current position, then the
// decode step itself.
void BM_engram_input_share(benchmark::State & state) {
    tarn_model * m = loaded();
    const auto * fm = dynamic_cast<const tarn_model_hy_v4_flash *>(m);
    if (fm == nullptr) {
        state.SkipWithError("not a hy_v4_flash model");
        return;
    }
    bench_arch::context_ptr ctx = bench_arch::context_for(m, true);
    bench_arch::batch_ptr b(tarn_batch_ext_init(ctx.get()));
    const int64_t n_vocab = spec().n_vocab;
    bench_arch::decode_tokens(ctx.get(), b.get(), 0, N_PROMPT, n_vocab);
    const auto * mem = dynamic_cast<const tarn_kv_cache_dsa_iswa *>(tarn_get_memory(ctx.get()));
    if (mem == nullptr) {
        state.SkipWithError("unexpected memory");
        return;
    }
    const tarn_kv_cache * cache = mem->get_dsa()->get_main();
    llm_graph_input_hy_v4_flash inp(*fm, nullptr);
    const uint32_t N = fm->hparams.ple_ngram_size;
    int64_t pos = N_PROMPT;
    tarn_token tok = 0;
    tarn_pos p = 0;
    tarn_seq_id seq = 0;
    tarn_seq_id * seqs = &seq;
    int32_t n_seq = 1;
    tarn_ubatch ub;
    ub.n_tokens = 1;
    ub.token = &tok;
    ub.pos = &p;
    ub.n_seq_id = &n_seq;
    ub.seq_id = &seqs;
    std::vector<int32_t> hist;
    std::vector<std::vector<int32_t>> ids;
    std::vector<std::vector<float>> valid;
    auto engram_step = [&]() {
        tok = (tarn_token) (pos * 7919 % n_vocab);
        p = (tarn_pos) pos;
        const auto t0 = bench_arch::wall_clock::now();
        cache->get_token_history(ub, N - 1, hist);
        inp.compute(ub, hist, ids, valid);
        benchmark::DoNotOptimize(ids.data());
        return bench_arch::seconds_between(t0, bench_arch::wall_clock::now());
    };
    auto decode_step = [&]() {
        if (pos >= 1000) {
            tarn_memory_clear(tarn_get_memory(ctx.get()), true);
            bench_arch::decode_tokens(ctx.get(), b.get(), 0, N_PROMPT, n_vocab);
            pos = N_PROMPT;
        }
        const auto t0 = bench_arch::wall_clock::now();
        bench_arch::decode_one(ctx.get(), b.get(), pos++, n_vocab);
        return bench_arch::seconds_between(t0, bench_arch::wall_clock::now());
    };
    bench_arch::run_paired(state, engram_step, decode_step, "engram_input", "decode_step");
}

}   // namespace

BENCHMARK(BM_engram_input_share)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

BENCHMARK_MAIN();
