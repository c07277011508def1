// A generated 4-layer diffusion-gemma (width 512, experts, q8_0, self-conditioning kept on the
// device) on 16 threads: a decode step of a 32-row canvas over a 480-token prompt held in the
// context's prompt store, against a whole-batch step over the same 512 rows (prompt and canvas).
// The target is a decode step taking under 25 % of the whole-batch step; "decode_share" reports
// the ratio. The model file is written once per run into the temporary directory and removed at
// exit.
#include "arch-fixtures/arch-fixture-base.h"
#include "bench-arch-decode.h"
#include "nabf-writer.h"
#include "nabla.h"
#include "tarn.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int64_t N_EMBD = 512;
constexpr int64_t N_LAYER = 4;
constexpr int64_t N_HEAD = 8, N_HEAD_KV = 2;
constexpr int64_t HD_FULL = 128, HD_SWA = 64;
constexpr int64_t N_FF = 1024;
constexpr int64_t N_EXPERT = 8, N_USED = 2, N_FF_EXP = 256;
constexpr int64_t N_VOCAB = 4096;
constexpr int64_t N_PROMPT = 480, N_CANVAS = 32, N_ROWS = N_PROMPT + N_CANVAS;
constexpr nabla_type WT = NABLA_TYPE_Q8_0;

bool is_swa(int64_t il) { return il % 4 != 3; }

const std::string & model_path() {
    static std::string path;
    if (!path.empty()) {
        return path;
    }
    tarn_test::nabf_writer w;
    const std::string a = "diffusion-gemma";
    bench_arch::add_gemma4_keys(w, a, {N_EMBD, N_LAYER, N_FF, N_HEAD, N_HEAD_KV, HD_FULL, HD_SWA}, is_swa);
    w.add_u32(a + ".expert_count", (uint32_t) N_EXPERT);
    w.add_u32(a + ".expert_used_count", (uint32_t) N_USED);
    w.add_u32(a + ".expert_feed_forward_length", (uint32_t) N_FF_EXP);
    w.add_u32("diffusion.canvas_length", (uint32_t) N_CANVAS);
    bench_arch::add_vocab(w, N_VOCAB);
    uint64_t seed = 1;
    auto add = [&](const std::string & name, std::vector<int64_t> ne) {
        bench_arch::add_weight(w, name, WT, ne, seed++);
    };
    auto ones = [&](const std::string & name, int64_t n) {
        w.add_tensor_f32(name, {n}, std::vector<float>((size_t) n, 1.0f));
    };
    add("token_embd.weight", {N_EMBD, N_VOCAB});
    ones("output_norm.weight", N_EMBD);
    ones("self_cond_pre_norm.weight", N_EMBD);
    add("self_cond_gate.weight", {N_EMBD, N_FF});
    add("self_cond_up.weight", {N_EMBD, N_FF});
    add("self_cond_down.weight", {N_FF, N_EMBD});
    ones("rope_freqs.weight", HD_FULL / 2);
    for (int64_t il = 0; il < N_LAYER; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        const int64_t D = is_swa(il) ? HD_SWA : HD_FULL;
        ones(p + "attn_norm.weight", N_EMBD);
        add(p + "attn_q.weight", {N_EMBD, D * N_HEAD});
        add(p + "attn_k.weight", {N_EMBD, D * N_HEAD_KV});
        add(p + "attn_v.weight", {N_EMBD, D * N_HEAD_KV});
        add(p + "attn_output.weight", {D * N_HEAD, N_EMBD});
        ones(p + "attn_q_norm.weight", D);
        ones(p + "attn_k_norm.weight", D);
        ones(p + "post_attention_norm.weight", N_EMBD);
        ones(p + "layer_output_scale.weight", 1);
        ones(p + "enc_layer_output_scale.weight", 1);
        ones(p + "ffn_norm.weight", N_EMBD);
        add(p + "ffn_gate.weight", {N_EMBD, N_FF});
        add(p + "ffn_up.weight", {N_EMBD, N_FF});
        add(p + "ffn_down.weight", {N_FF, N_EMBD});
        ones(p + "post_ffw_norm.weight", N_EMBD);
        add(p + "ffn_gate_inp.weight", {N_EMBD, N_EXPERT});
        ones(p + "ffn_gate_inp.scale", N_EMBD);
        ones(p + "pre_ffw_norm_2.weight", N_EMBD);
        ones(p + "post_ffw_norm_1.weight", N_EMBD);
        ones(p + "post_ffw_norm_2.weight", N_EMBD);
        add(p + "ffn_gate_exps.weight", {N_EMBD, N_FF_EXP, N_EXPERT});
        add(p + "ffn_up_exps.weight", {N_EMBD, N_FF_EXP, N_EXPERT});
        add(p + "ffn_down_exps.weight", {N_FF_EXP, N_EMBD, N_EXPERT});
    }
    path = bench_arch::write_temp_model(w, "bench-diffusion-gemma-q8_0");
    return path;
}

tarn_model * loaded() {
    static bench_arch::model_ptr loaded_model;
    return bench_arch::load_once(loaded_model, model_path().c_str());
}

// Rows [p0, p0 + n) of the prompt-and-canvas sequence in one batch; the canvas rows are outputs.
void step(tarn_context * ctx, tarn_batch_ext * b, int64_t p0, int64_t n) {
    tarn_batch_ext_clear(b);
    for (int64_t i = 0; i < n; i++) {
        const int64_t pos = p0 + i;
        const int32_t idx = tarn_batch_ext_add_token(b, 0, (tarn_token) (pos * 7919 % N_VOCAB));
        const tarn_pos p = (tarn_pos) pos;
        tarn_batch_ext_set_pos_multi(b, idx, &p);
        tarn_batch_ext_set_output(b, idx, pos >= N_PROMPT);
    }
    if (tarn_process(ctx, 1, b) != 0) {
        fprintf(stderr, "diffusion step failed\n");
        exit(1);
    }
}

// Per iteration one whole-batch step and one decode step on the same context (the prompt stored
// once, untimed, in two prefill chunks); the iteration time covers both, the counters give each
// step's time and their ratio.
void BM_decode_vs_full_step(benchmark::State & state) {
    tarn_model * m = loaded();
    tarn_context_params p = tarn_context_default_params();
    p.n_ctx = N_ROWS;
    p.n_batch = N_ROWS;
    p.n_ubatch = N_ROWS;
    p.n_threads = bench_arch::N_THREADS;
    p.n_threads_batch = bench_arch::N_THREADS;
    p.no_perf = true;
    bench_arch::context_ptr ctx(tarn_init_from_model(m, p));
    if (!ctx || !tarn_set_diffusion_self_cond(ctx.get(), true, true, 1.0f, 1.0f)) {
        fprintf(stderr, "cannot make a diffusion context\n");
        exit(1);
    }
    bench_arch::batch_ptr b(tarn_batch_ext_init(ctx.get()));
    tarn_set_diffusion_phase(ctx.get(), 1, N_PROMPT, 0);
    step(ctx.get(), b.get(), 0, 256);
    tarn_set_diffusion_phase(ctx.get(), 1, N_PROMPT, 256);
    step(ctx.get(), b.get(), 256, N_PROMPT - 256);
    // one untimed step of each kind: lazy stores and compute buffers
    tarn_set_diffusion_phase(ctx.get(), 0, 0, 0);
    step(ctx.get(), b.get(), 0, N_ROWS);
    tarn_set_diffusion_phase(ctx.get(), 2, N_PROMPT, 0);
    step(ctx.get(), b.get(), N_PROMPT, N_CANVAS);
    double t_full = 0.0, t_decode = 0.0;
    for (auto _ : state) {
        tarn_set_diffusion_phase(ctx.get(), 0, 0, 0);
        auto t0 = std::chrono::steady_clock::now();
        step(ctx.get(), b.get(), 0, N_ROWS);
        t_full += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        tarn_set_diffusion_phase(ctx.get(), 2, N_PROMPT, 0);
        t0 = std::chrono::steady_clock::now();
        step(ctx.get(), b.get(), N_PROMPT, N_CANVAS);
        t_decode += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    state.counters["decode_ms"] = 1e3 * t_decode / (double) state.iterations();
    state.counters["full_ms"] = 1e3 * t_full / (double) state.iterations();
    state.counters["decode_share"] = t_decode / t_full;
}

}   // namespace

BENCHMARK(BM_decode_vs_full_step)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

BENCHMARK_MAIN();
