// A generated "zonos3" model (n_embd 1024, 24 layers: 18 gated delta-net recurrent layers of 8
// heads of 128 and 6 head-gated attention layers of 8 heads of 128 over 2 KV heads; one dense lead
// layer, then 32 latent experts of width 512 over a latent width of 256 with 4 used per token;
// 32000 tokens) in q4_0 on 16 threads. Each step mixes the layer history 49 times; the same step is
// timed with the history kept by concatenation and kept in views of one preallocated stack, in
// turn within one run (counters concat_ms, views_ms and concat_share, the first over the second).
// The argument is the number of tokens per step. The model file is written once per run into the
// temporary directory and removed at exit.
#include "arch-fixtures/arch-fixture-base.h"
#include "bench-arch-decode.h"
#include "models/delta-net/delta-net.h"
#include "nabf-writer.h"
#include "nabla.h"
#include "tarn.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int64_t N_EMBD = 1024;
constexpr int64_t N_LAYER = 24;
constexpr int64_t N_HEAD = 8;
constexpr int64_t N_HEAD_KV = 2;
constexpr int64_t HEAD = 128;
constexpr int64_t S = 128;   // head size of the recurrent layers
constexpr int64_t HV = 8;    // recurrent heads (keys and values alike)
constexpr int64_t KC = 4;    // convolution kernel
constexpr int64_t N_FF = 3072;
constexpr int64_t N_EXPERT = 32;
constexpr int64_t N_EXPERT_USED = 4;
constexpr int64_t N_FF_EXP = 512;
constexpr int64_t LATENT = 256;
constexpr int64_t N_VOCAB = 32000;
constexpr int64_t N_CTX = 1024;   // the context of bench_arch::context_for
constexpr nabla_type TYPE = NABLA_TYPE_Q4_0;

const std::string & model_path() {
    static std::string path;
    if (!path.empty()) {
        return path;
    }
    tarn_test::nabf_writer w;
    const std::string a = "zonos3";
    const int64_t I = HV * S;
    bench_arch::add_attention_keys(w, a, 4096, N_EMBD, N_LAYER, N_HEAD, N_HEAD_KV, HEAD);
    w.add_u32(a + ".feed_forward_length", (uint32_t) N_FF);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", 1e-6f);
    w.add_u32(a + ".ssm.conv_kernel", (uint32_t) KC);
    w.add_u32(a + ".ssm.inner_size", (uint32_t) I);
    w.add_u32(a + ".ssm.state_size", (uint32_t) S);
    w.add_u32(a + ".ssm.time_step_rank", (uint32_t) HV);
    w.add_u32(a + ".ssm.group_count", (uint32_t) HV);
    w.add_u32(a + ".full_attention_interval", 4);
    w.add_u32(a + ".expert_count", (uint32_t) N_EXPERT);
    w.add_u32(a + ".expert_used_count", (uint32_t) N_EXPERT_USED);
    w.add_u32(a + ".expert_feed_forward_length", (uint32_t) N_FF_EXP);
    w.add_u32(a + ".leading_dense_block_count", 1);
    w.add_u32(a + ".moe_latent_size", (uint32_t) LATENT);
    bench_arch::add_vocab(w, N_VOCAB);
    uint64_t seed = 1;
    auto add = [&](const std::string & name, std::vector<int64_t> ne) {
        bench_arch::add_weight(w, name, TYPE, ne, seed++);
    };
    const std::vector<float> ones((size_t) N_EMBD, 1.0f);
    add("token_embd.weight", {N_EMBD, N_VOCAB});
    w.add_tensor_f32("output_norm.weight", {N_EMBD}, ones);
    w.add_tensor_f32("output_res_score.weight", {N_EMBD}, bench_arch::uniform_values((size_t) N_EMBD, -0.1f, 0.1f, 7));
    for (int64_t il = 0; il < N_LAYER; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        const uint32_t s32 = (uint32_t) (100 * il);
        w.add_tensor_f32(p + "attn_norm.weight", {N_EMBD}, ones);
        w.add_tensor_f32(p + "ffn_norm.weight", {N_EMBD}, ones);
        w.add_tensor_f32(p + "attn_res_score.weight", {N_EMBD},
                         bench_arch::uniform_values((size_t) N_EMBD, -0.1f, 0.1f, s32 + 1));
        w.add_tensor_f32(p + "ffn_res_score.weight", {N_EMBD},
                         bench_arch::uniform_values((size_t) N_EMBD, -0.1f, 0.1f, s32 + 2));
        if ((il + 1) % 4 == 0) {
            add(p + "attn_q.weight", {N_EMBD, HEAD * N_HEAD});
            add(p + "attn_k.weight", {N_EMBD, HEAD * N_HEAD_KV});
            add(p + "attn_v.weight", {N_EMBD, HEAD * N_HEAD_KV});
            add(p + "attn_output.weight", {HEAD * N_HEAD, N_EMBD});
            w.add_tensor_f32(p + "attn_q_norm.weight", {HEAD, N_HEAD}, std::vector<float>((size_t) (HEAD * N_HEAD), 1));
            add(p + "attn_gate.weight", {N_EMBD, N_HEAD});
        } else {
            add(p + "attn_qkv.weight", {N_EMBD, 3 * I});
            add(p + "attn_gate.weight", {N_EMBD, I});
            w.add_tensor_f32(p + "ssm_conv1d.weight", {KC, 3 * I},
                             bench_arch::uniform_values((size_t) (KC * 3 * I), -0.3f, 0.3f, s32 + 3));
            w.add_tensor_f32(p + "ssm_dt.bias", {HV}, bench_arch::uniform_values((size_t) HV, -0.5f, 0.5f, s32 + 4));
            w.add_tensor_f32(p + "ssm_a", {HV}, bench_arch::uniform_values((size_t) HV, -1.0f, -0.2f, s32 + 5));
            add(p + "ssm_alpha.weight", {N_EMBD, HV});
            add(p + "ssm_beta.weight", {N_EMBD, HV});
            w.add_tensor_f32(p + "ssm_norm.weight", {S}, std::vector<float>((size_t) S, 1.0f));
            add(p + "ssm_out.weight", {I, N_EMBD});
        }
        if (il < 1) {
            add(p + "ffn_gate.weight", {N_EMBD, N_FF});
            add(p + "ffn_up.weight", {N_EMBD, N_FF});
            add(p + "ffn_down.weight", {N_FF, N_EMBD});
        } else {
            w.add_tensor_f32(p + "ffn_gate_inp.weight", {N_EMBD, N_EXPERT},
                             bench_arch::uniform_values((size_t) (N_EMBD * N_EXPERT), -0.05f, 0.05f, s32 + 6));
            w.add_tensor_f32(p + "exp_probs_b.bias", {N_EXPERT},
                             bench_arch::uniform_values((size_t) N_EXPERT, -0.1f, 0.1f, s32 + 7));
            add(p + "ffn_latent_down.weight", {N_EMBD, LATENT});
            add(p + "ffn_latent_up.weight", {LATENT, N_EMBD});
            add(p + "ffn_gate_exps.weight", {LATENT, N_FF_EXP, N_EXPERT});
            add(p + "ffn_up_exps.weight", {LATENT, N_FF_EXP, N_EXPERT});
            add(p + "ffn_down_exps.weight", {N_FF_EXP, LATENT, N_EXPERT});
        }
    }
    path = bench_arch::write_temp_model(w, "bench-zonos3-q4_0");
    return path;
}

tarn_model * loaded() {
    static bench_arch::model_ptr model;
    return bench_arch::load_once(model, model_path().c_str());
}

// One context per form; the form is chosen when a graph is built, so it is set before every step.
struct history_form {
    bool views;
    bench_arch::context_ptr ctx;
    bench_arch::batch_ptr batch;
    int64_t pos = 0;

    history_form(tarn_model * m, bool v, int64_t n_tokens) :
        views(v), ctx(bench_arch::context_for(m, true, (uint32_t) n_tokens)), batch(tarn_batch_ext_init(ctx.get())) {}

    double step(int64_t n_tokens) {
        tarn_model_zonos3::graph::history_views = views;
        if (pos + n_tokens > N_CTX) {
            tarn_memory_clear(tarn_get_memory(ctx.get()), true);
            pos = 0;
        }
        const auto t0 = bench_arch::wall_clock::now();
        bench_arch::decode_tokens(ctx.get(), batch.get(), pos, n_tokens, N_VOCAB);
        const double s = bench_arch::seconds_between(t0, bench_arch::wall_clock::now());
        pos += n_tokens;
        return s;
    }
};

void BM_history(benchmark::State & state) {
    const int64_t n_tokens = state.range(0);
    tarn_model * m = loaded();
    history_form concat(m, false, n_tokens);
    history_form views(m, true, n_tokens);
    bench_arch::run_paired(
        state, [&] { return concat.step(n_tokens); }, [&] { return views.step(n_tokens); }, "concat", "views");
    tarn_model_zonos3::graph::history_views = true;
}

}   // namespace

BENCHMARK(BM_history)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

BENCHMARK_MAIN();
