// Prefill and decode speed of a generated "inkling" model (n_embd 512, 8 layers alternating windowed
// and full attention, 8 heads of 64 over 2 KV heads, dense lead layer then 8 experts with 1 shared,
// f16 weights) on 16 threads: a prompt of 2048 or 8192 tokens in micro-batches of 512, then 64
// single-token decode steps. Arg 0 picks the banded flash-attention path (1) or the KQ-bias path
// (0, flash attention off). Counters: prefill and decode tokens/s and the context's compute buffer
// (MiB), so the two paths compare in the same run. Both paths are warmed up once before any case is
// timed. The file is written once into the temporary directory and removed at exit.
#include "bench-arch-decode.h"
#include "nabf-writer.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int64_t N_EMBD = 512, N_LAYER = 8, N_HEAD = 8, N_HEAD_KV = 2, HEAD = 64, N_VOCAB = 4096;
constexpr int64_t N_FF = 1024, N_FF_EXP = 256, N_EXPERT = 8, N_SHEXP = 1, L = 4, D_REL = 16, EXT = 128;

std::string write_model() {
    tarn_test::nabf_writer w;
    const std::string a = "inkling";
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 16384);
    w.add_u32(a + ".embedding_length", (uint32_t) N_EMBD);
    w.add_u32(a + ".block_count", (uint32_t) N_LAYER);
    w.add_u32(a + ".feed_forward_length", (uint32_t) N_FF);
    w.add_u32(a + ".attention.head_count", (uint32_t) N_HEAD);
    w.add_u32(a + ".attention.head_count_kv", (uint32_t) N_HEAD_KV);
    w.add_u32(a + ".attention.key_length", (uint32_t) HEAD);
    w.add_u32(a + ".attention.value_length", (uint32_t) HEAD);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", 1e-5f);
    w.add_u32(a + ".expert_count", (uint32_t) N_EXPERT);
    w.add_u32(a + ".expert_used_count", 2);
    w.add_u32(a + ".expert_feed_forward_length", (uint32_t) N_FF_EXP);
    w.add_u32(a + ".expert_shared_count", (uint32_t) N_SHEXP);
    w.add_f32(a + ".expert_weights_scale", 1.0f);
    w.add_u32(a + ".attention.sliding_window", 1024);
    std::vector<bool> swa;
    for (int64_t il = 0; il < N_LAYER; il++) {
        swa.push_back(il % 2 == 0);
    }
    w.add_arr(a + ".attention.sliding_window_pattern", swa);
    w.add_u32(a + ".d_rel", (uint32_t) D_REL);
    w.add_u32(a + ".rel_extent", (uint32_t) EXT);
    w.add_u32(a + ".rel_extent_swa", (uint32_t) EXT);
    w.add_u32(a + ".shortconv_kernel", (uint32_t) L);
    w.add_u32(a + ".dense_block_count", 1);
    w.add_f32(a + ".logit_scale_denom", 1.0f);
    w.add_u32(a + ".log_scaling_n_floor", 4096);
    w.add_f32(a + ".log_scaling_alpha", 0.1f);
    bench_arch::add_vocab(w, N_VOCAB);

    uint64_t seed = 1;
    // norms are ones; convolution kernels stay f32 (the convolution reads f32 kernels)
    auto add = [&](const std::string & name, std::vector<int64_t> ne, bool norm = false) {
        const int64_t n = bench_arch::n_elements(ne);
        if (norm) {
            w.add_tensor_f32(name, ne, std::vector<float>((size_t) n, 1.0f));
            return;
        }
        if (name.find("shortconv") != std::string::npos) {
            w.add_tensor_f32(name, ne, std::vector<float>((size_t) n, 0.1f));
            return;
        }
        bench_arch::add_weight(w, name, NABLA_TYPE_F16, ne, seed++);
    };
    const int64_t kv = HEAD * N_HEAD_KV;
    add("token_embd.weight", {N_EMBD, N_VOCAB});
    add("token_embd_norm.weight", {N_EMBD}, true);
    add("output_norm.weight", {N_EMBD}, true);
    add("output.weight", {N_EMBD, N_VOCAB});
    for (int64_t il = 0; il < N_LAYER; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        add(p + "attn_norm.weight", {N_EMBD}, true);
        add(p + "attn_q.weight", {N_EMBD, HEAD * N_HEAD});
        add(p + "attn_k.weight", {N_EMBD, kv});
        add(p + "attn_v.weight", {N_EMBD, kv});
        add(p + "attn_r.weight", {N_EMBD, D_REL * N_HEAD});
        add(p + "attn_output.weight", {HEAD * N_HEAD, N_EMBD});
        add(p + "attn_q_norm.weight", {HEAD}, true);
        add(p + "attn_k_norm.weight", {HEAD}, true);
        add(p + "attn_rel_proj.weight", {EXT, D_REL});
        add(p + "shortconv_k.weight", {L, kv});
        add(p + "shortconv_v.weight", {L, kv});
        add(p + "shortconv_attn.weight", {L, N_EMBD});
        add(p + "shortconv_mlp.weight", {L, N_EMBD});
        add(p + "ffn_norm.weight", {N_EMBD}, true);
        add(p + "ffn_gscale.weight", {1}, true);
        if (il == 0) {
            add(p + "ffn_gate.weight", {N_EMBD, N_FF});
            add(p + "ffn_up.weight", {N_EMBD, N_FF});
            add(p + "ffn_down.weight", {N_FF, N_EMBD});
            continue;
        }
        add(p + "ffn_gate_inp.weight", {N_EMBD, N_EXPERT + N_SHEXP});
        add(p + "exp_probs_b.bias", {N_EXPERT}, true);
        add(p + "ffn_gate_exps.weight", {N_EMBD, N_FF_EXP, N_EXPERT});
        add(p + "ffn_up_exps.weight", {N_EMBD, N_FF_EXP, N_EXPERT});
        add(p + "ffn_down_exps.weight", {N_FF_EXP, N_EMBD, N_EXPERT});
        add(p + "ffn_gate_shexp.weight", {N_EMBD, N_FF_EXP, N_SHEXP});
        add(p + "ffn_up_shexp.weight", {N_EMBD, N_FF_EXP, N_SHEXP});
        add(p + "ffn_down_shexp.weight", {N_FF_EXP, N_EMBD, N_SHEXP});
    }
    const char * tmp = getenv("TMPDIR");
    const std::string path = std::string(tmp != nullptr ? tmp : "/tmp") + "/bench-arch-inkling.nabf";
    bench_arch::write_or_exit(w, path);
    atexit([] {
        const char * t = getenv("TMPDIR");
        remove((std::string(t != nullptr ? t : "/tmp") + "/bench-arch-inkling.nabf").c_str());
    });
    return path;
}

bench_arch::model_ptr g_model;
double g_buffer_mib = 0.0;   // the last "compute buffer size" the library logged

bench_arch::context_ptr make_context(tarn_model * m, bool banded, int64_t n_ctx) {
    tarn_context_params p = tarn_context_default_params();
    p.n_ctx = (uint32_t) n_ctx;
    p.n_batch = 512;
    p.n_ubatch = 512;
    p.n_threads = bench_arch::N_THREADS;
    p.n_threads_batch = bench_arch::N_THREADS;
    p.flash_attn_type = banded ? TARN_FLASH_ATTN_TYPE_ENABLED : TARN_FLASH_ATTN_TYPE_DISABLED;
    p.no_perf = true;
    return bench_arch::context_ptr(tarn_init_from_model(m, p));
}

tarn_model * model() {
    static const std::string path = write_model();
    tarn_model * m = bench_arch::load_once(g_model, path.c_str());
    // keep errors visible and read the compute buffer size of each new context
    tarn_log_set(
        [](nabla_log_level level, const char * text, void *) {
            const char * at = strstr(text, "compute buffer size =");
            if (at != nullptr) {
                g_buffer_mib = atof(at + strlen("compute buffer size ="));
            }
            if (level == NABLA_LOG_LEVEL_ERROR) {
                fputs(text, stderr);
            }
        },
        nullptr);
    // one untimed micro-batch and decode step on each path first, so that what the first use of
    // the weights and of the thread team costs is not charged to whichever case runs first
    static bool warm = false;
    for (int banded = 0; !warm && banded < 2; banded++) {
        bench_arch::context_ptr ctx = make_context(m, banded != 0, 1024);
        bench_arch::batch_ptr b(ctx ? tarn_batch_ext_init(ctx.get()) : nullptr);
        if (b) {
            bench_arch::decode_tokens(ctx.get(), b.get(), 0, 512, N_VOCAB);
            bench_arch::decode_one(ctx.get(), b.get(), 512, N_VOCAB);
        }
    }
    warm = true;
    return m;
}

void BM_InklingPrefillDecode(benchmark::State & state) {
    const bool banded = state.range(0) != 0;
    const int64_t n_prompt = state.range(1);
    tarn_model * m = model();
    double t_prefill = 0.0, t_decode = 0.0;
    for (auto _ : state) {
        bench_arch::context_ptr ctx = make_context(m, banded, n_prompt + 64);
        if (!ctx) {
            state.SkipWithError("cannot make a context");
            return;
        }
        bench_arch::batch_ptr b(tarn_batch_ext_init(ctx.get()));
        const auto t0 = std::chrono::steady_clock::now();
        for (int64_t p0 = 0; p0 < n_prompt; p0 += 512) {
            bench_arch::decode_tokens(ctx.get(), b.get(), p0, std::min<int64_t>(512, n_prompt - p0), N_VOCAB);
        }
        const auto t1 = std::chrono::steady_clock::now();
        for (int64_t i = 0; i < 64; i++) {
            bench_arch::decode_one(ctx.get(), b.get(), n_prompt + i, N_VOCAB);
        }
        const auto t2 = std::chrono::steady_clock::now();
        t_prefill += std::chrono::duration<double>(t1 - t0).count();
        t_decode += std::chrono::duration<double>(t2 - t1).count();
    }
    const double it = (double) state.iterations();
    state.counters["prefill_tok/s"] = (double) n_prompt * it / t_prefill;
    state.counters["decode_tok/s"] = 64.0 * it / t_decode;
    state.counters["compute_MiB"] = g_buffer_mib;
}

}   // namespace

BENCHMARK(BM_InklingPrefillDecode)
    ->ArgNames({"banded", "prompt"})
    ->Args({1, 2048})
    ->Args({0, 2048})
    ->Args({1, 8192})
    ->Args({0, 8192})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

BENCHMARK_MAIN();
