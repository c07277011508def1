// A generated "qwen35moe" model (n_embd 2048, 24 layers: 18 gated delta-net recurrent layers of 32
// value heads over 16 key heads of 128 and 6 gated attention layers of 16 heads of 128 over 2 KV
// heads; 64 experts of width 512 with 8 used per token plus a shared expert of 512; 32000 tokens)
// in q4_0 on 16 threads: decode tokens/s against the ceiling read bandwidth / bytes moved per token
// (every dense weight, the 8 used experts of each layer, and each recurrent layer's S x S x H_v f32
// state read and written once), the bandwidth measured in the same run (16 threads summing a
// 2 GiB buffer). The model file is written once per run into the temporary directory and removed
// at exit.
#include "arch-fixtures/arch-fixture-base.h"
#include "bench-arch-decode.h"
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

constexpr int64_t N_EMBD = 2048;
constexpr int64_t N_LAYER = 24;
constexpr int64_t N_HEAD = 16;
constexpr int64_t N_HEAD_KV = 2;
constexpr int64_t HEAD = 128;
constexpr int64_t S = 128;   // key and value head size of the recurrent layers
constexpr int64_t HK = 16;   // key heads
constexpr int64_t HV = 32;   // value heads
constexpr int64_t KC = 4;    // convolution kernel
constexpr int64_t N_EXPERT = 64;
constexpr int64_t N_EXPERT_USED = 8;
constexpr int64_t N_FF_EXP = 512;
constexpr int64_t N_VOCAB = 32000;
constexpr nabla_type TYPE = NABLA_TYPE_Q4_0;

struct model_file {
    std::string path;
    double bytes_per_token = 0.0;   // weights read plus recurrent state moved (not the token embedding)
};

const model_file & model_path() {
    static model_file mf;
    if (!mf.path.empty()) {
        return mf;
    }
    tarn_test::nabf_writer w;
    const std::string a = "qwen35moe";
    const int64_t I = HV * S, C = I + 2 * HK * S;
    bench_arch::add_attention_keys(w, a, 4096, N_EMBD, N_LAYER, N_HEAD, N_HEAD_KV, HEAD);
    w.add_u32(a + ".feed_forward_length", 6144);
    w.add_u32(a + ".expert_feed_forward_length", (uint32_t) N_FF_EXP);
    w.add_u32(a + ".expert_shared_feed_forward_length", (uint32_t) N_FF_EXP);
    w.add_u32(a + ".expert_count", (uint32_t) N_EXPERT);
    w.add_u32(a + ".expert_used_count", (uint32_t) N_EXPERT_USED);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", 1e-6f);
    w.add_arr(a + ".rope.dimension_sections", std::vector<int32_t>{24, 20, 20, 0});
    w.add_u32(a + ".ssm.conv_kernel", (uint32_t) KC);
    w.add_u32(a + ".ssm.inner_size", (uint32_t) I);
    w.add_u32(a + ".ssm.state_size", (uint32_t) S);
    w.add_u32(a + ".ssm.time_step_rank", (uint32_t) HV);
    w.add_u32(a + ".ssm.group_count", (uint32_t) HK);
    w.add_u32(a + ".full_attention_interval", 4);
    bench_arch::add_vocab(w, N_VOCAB);
    uint64_t seed = 1;
    // share: the fraction of the tensor a token reads
    auto add = [&](const std::string & name, std::vector<int64_t> ne, double share) {
        const double bytes = (double) bench_arch::add_weight(w, name, TYPE, ne, seed++);
        mf.bytes_per_token += share * bytes;
    };
    auto add_f32 = [&](const std::string & name, std::vector<int64_t> ne, const std::vector<float> & v) {
        w.add_tensor_f32(name, ne, v);
        mf.bytes_per_token += 4.0 * (double) v.size();
    };
    const std::vector<float> ones((size_t) N_EMBD, 1.0f);
    add("token_embd.weight", {N_EMBD, N_VOCAB}, 0.0);
    add_f32("output_norm.weight", {N_EMBD}, ones);
    add("output.weight", {N_EMBD, N_VOCAB}, 1.0);
    const double used = (double) N_EXPERT_USED / (double) N_EXPERT;
    for (int64_t il = 0; il < N_LAYER; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        const uint32_t s32 = (uint32_t) (100 * il);
        add_f32(p + "attn_norm.weight", {N_EMBD}, ones);
        add_f32(p + "post_attention_norm.weight", {N_EMBD}, ones);
        if ((il + 1) % 4 == 0) {
            add(p + "attn_q.weight", {N_EMBD, 2 * HEAD * N_HEAD}, 1.0);
            add(p + "attn_k.weight", {N_EMBD, HEAD * N_HEAD_KV}, 1.0);
            add(p + "attn_v.weight", {N_EMBD, HEAD * N_HEAD_KV}, 1.0);
            add(p + "attn_output.weight", {HEAD * N_HEAD, N_EMBD}, 1.0);
            add_f32(p + "attn_q_norm.weight", {HEAD}, std::vector<float>((size_t) HEAD, 1.0f));
            add_f32(p + "attn_k_norm.weight", {HEAD}, std::vector<float>((size_t) HEAD, 1.0f));
        } else {
            add(p + "attn_qkv.weight", {N_EMBD, C}, 1.0);
            add(p + "attn_gate.weight", {N_EMBD, I}, 1.0);
            add_f32(p + "ssm_conv1d.weight", {KC, C},
                    bench_arch::uniform_values((size_t) (KC * C), -0.3f, 0.3f, s32 + 1));
            add_f32(p + "ssm_dt.bias", {HV}, bench_arch::uniform_values((size_t) HV, -0.5f, 0.5f, s32 + 2));
            add_f32(p + "ssm_a", {HV}, bench_arch::uniform_values((size_t) HV, -1.0f, -0.2f, s32 + 3));
            add(p + "ssm_beta.weight", {N_EMBD, HV}, 1.0);
            add(p + "ssm_alpha.weight", {N_EMBD, HV}, 1.0);
            add_f32(p + "ssm_norm.weight", {S}, std::vector<float>((size_t) S, 1.0f));
            add(p + "ssm_out.weight", {I, N_EMBD}, 1.0);
            mf.bytes_per_token += 2.0 * 4.0 * (double) (S * S * HV);   // the state, read and written
        }
        add_f32(p + "ffn_gate_inp.weight", {N_EMBD, N_EXPERT},
                bench_arch::uniform_values((size_t) (N_EMBD * N_EXPERT), -0.05f, 0.05f, s32 + 4));
        add(p + "ffn_down_exps.weight", {N_FF_EXP, N_EMBD, N_EXPERT}, used);
        add(p + "ffn_gate_exps.weight", {N_EMBD, N_FF_EXP, N_EXPERT}, used);
        add(p + "ffn_up_exps.weight", {N_EMBD, N_FF_EXP, N_EXPERT}, used);
        add_f32(p + "ffn_gate_inp_shexp.weight", {N_EMBD},
                bench_arch::uniform_values((size_t) N_EMBD, -0.05f, 0.05f, s32 + 5));
        add(p + "ffn_gate_shexp.weight", {N_EMBD, N_FF_EXP}, 1.0);
        add(p + "ffn_up_shexp.weight", {N_EMBD, N_FF_EXP}, 1.0);
        add(p + "ffn_down_shexp.weight", {N_FF_EXP, N_EMBD}, 1.0);
    }
    mf.path = bench_arch::write_temp_model(w, "bench-qwen35moe-q4_0");
    return mf;
}

tarn_model * loaded() {
    static bench_arch::model_ptr model;
    return bench_arch::load_once(model, model_path().path.c_str());
}

void BM_decode(benchmark::State & state) {
    bench_arch::run_decode(state, loaded(), model_path().bytes_per_token, N_VOCAB);
}

}   // namespace

BENCHMARK(BM_decode)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

BENCHMARK_MAIN();
