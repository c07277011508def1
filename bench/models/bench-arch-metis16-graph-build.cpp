// A generated "metis16" model run as a looped decoder of 4 passes over one block of 12 layers (48
// global layers: per pass 8 Mamba-2 and 4 attention mixers, each followed by 16 latent experts with
// 2 used per token and a shared expert; four residual streams, the depth memory and the route
// state; n_embd 1024, f16 weights, 32000 tokens) on 16 threads. Measured: the host time a decode
// step spends building and allocating its graph, timed up to the start of the computation (graph
// reuse off against on), as a share of the step. Target: under 10%. The model file is written once
// per run into the temporary directory and removed at exit.
#include "arch-fixtures/arch-fixture-base.h"
#include "bench-arch-decode.h"
#include "nabf-writer.h"
#include "nabla.h"
#include "tarn.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The length of this string sets the block size and its letters set each layer's mixer, so the
// block count, the KV head array and the tensor loop all follow from it. Use only these two
// letters: attention() looks for 'A', while the count in model_path() takes everything that is not
// 'M'.
const std::string KINDS = "MMAMMAMMAMMA";   // one pass: 'M' Mamba-2, 'A' attention
// Passes over the block. It multiplies the layer count but not the number of per-block tensors;
// only tensors with a P dimension grow with it.
constexpr uint32_t P = 4;
constexpr int64_t E = 1024, K = 4, N_HEAD = 8, N_HEAD_KV = 2, HD = 128, N_VOCAB = 32000;
constexpr int64_t D_CONV = 4, D_INNER = 2048, D_STATE = 64, SSM_HEADS = 32, N_GROUP = 1;
constexpr int64_t X = 16, N_USED = 2, N_FF_EXP = 512, SHEXP = 1024, L = 512, R = 16, M = 64, RANK = 16;
constexpr nabla_type TYPE = NABLA_TYPE_F16;

uint32_t n_layer() { return P * (uint32_t) KINDS.size(); }
// Takes a global layer index or one within the block, since the pattern repeats: layer 14 gives 14
// % 12 = 2, an 'A'.
bool attention(uint32_t il) { return KINDS[il % KINDS.size()] == 'A'; }

// Builds and writes the model on the first call only; later calls return the stored path.
const std::string & model_path() {
    static std::string path;
    if (!path.empty()) {
        return path;
    }
    tarn_test::nabf_writer w;
    const std::string a = "metis16";
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 4096);
    w.add_u32(a + ".embedding_length", (uint32_t) E);
    w.add_u32(a + ".block_count", n_layer());
    w.add_u32(a + ".attention.head_count", (uint32_t) N_HEAD);
    // One entry per global layer, 48 in all, with 0 KV heads marking a Mamba-2 layer.
    std::vector<int32_t> kv;
    for (uint32_t il = 0; il < n_layer(); il++) {
        kv.push_back(attention(il) ? (int32_t) N_HEAD_KV : 0);
    }
    w.add_arr(a + ".attention.head_count_kv", kv);
    w.add_u32(a + ".attention.key_length", (uint32_t) HD);
    w.add_u32(a + ".attention.value_length", (uint32_t) HD);
    // No dense feed-forward width is needed, because every layer below gets expert tensors.
    w.add_u32(a + ".feed_forward_length", 0);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", 1e-5f);
    w.add_u32(a + ".ssm.conv_kernel", (uint32_t) D_CONV);
    w.add_u32(a + ".ssm.inner_size", (uint32_t) D_INNER);
    w.add_u32(a + ".ssm.state_size", (uint32_t) D_STATE);
    // This key carries the SSM head count, the same 32 that sizes ssm_dt.bias, ssm_a and ssm_d.
    w.add_u32(a + ".ssm.time_step_rank", (uint32_t) SSM_HEADS);
    w.add_u32(a + ".ssm.group_count", (uint32_t) N_GROUP);
    w.add_f32(a + ".ssm.norm_epsilon", 1e-5f);
    w.add_u32(a + ".expert_count", (uint32_t) X);
    w.add_u32(a + ".expert_used_count", (uint32_t) N_USED);
    w.add_u32(a + ".expert_feed_forward_length", (uint32_t) N_FF_EXP);
    w.add_u32(a + ".expert_shared_feed_forward_length", (uint32_t) SHEXP);
    w.add_u32(a + ".moe_latent_size", (uint32_t) L);
    w.add_u32(a + ".hyper_connection.count", (uint32_t) K);
    w.add_u32(a + ".metis.pass_count", P);
    w.add_u32(a + ".metis.memory_length", (uint32_t) M);
    w.add_u32(a + ".metis.route_length", (uint32_t) R);
    w.add_u32(a + ".attention.pass_lora_rank", (uint32_t) RANK);
    w.add_f32(a + ".metis.continuation_logit_limit", 3.0f);
    bench_arch::add_vocab(w, N_VOCAB);

    // Shared by mat and small, so each generated tensor has its own seed; adding or moving one
    // shifts the seeds of those after it.
    uint64_t seed = 1;
    auto mat = [&](const std::string & name, std::vector<int64_t> ne) {
        bench_arch::add_weight(w, name, TYPE, ne, seed++);
    };
    auto small = [&](const std::string & name, std::vector<int64_t> ne) {
        bench_arch::add_weight(w, name, NABLA_TYPE_F32, ne, seed++);
    };
    auto value = [&](const std::string & name, std::vector<int64_t> ne, float v) {
        w.add_tensor_f32(name, ne, std::vector<float>((size_t) bench_arch::n_elements(ne), v));
    };
    // Attention layers in one pass: 12 - 8 = 4. The entry bias below then has (4 + 1) * 4 = 20
    // columns of length M.
    const int64_t n_attn = (int64_t) (KINDS.size() - (size_t) std::count(KINDS.begin(), KINDS.end(), 'M'));
    mat("token_embd.weight", {E, N_VOCAB});
    value("output_norm.weight", {E}, 1.0f);
    mat("output.weight", {E, N_VOCAB});
    small("stream_embd.weight", {K, E});
    small("depth_mem_state_write.weight", {E, M});
    small("depth_mem_meta_write.weight", {R + 3, M});
    small("depth_mem_entry_bias.weight", {M, (n_attn + 1) * P});
    // The four projections differ only in their ends: the query maps E to M, key and value stay at
    // M, and the output maps M back to E.
    for (const char * n : {"depth_mem_query", "depth_mem_key", "depth_mem_value", "depth_mem_out"}) {
        const std::string b = n;
        const int64_t in = b == "depth_mem_query" ? E : M;
        const int64_t out = b == "depth_mem_out" ? E : M;
        small(b + ".weight", {in, out});
        small(b + ".bias", {out});
    }
    small("depth_mem_route_state.weight", {E, R});
    small("depth_mem_route_retr.weight", {E, R});
    small("depth_mem_route_diff.weight", {E, R});
    small("depth_mem_route_hist.weight", {R, R});
    small("depth_mem_route.bias", {R});
    small("depth_mem_stream_gate.weight", {E, K});
    small("depth_mem_stream_gate.bias", {K});
    small("cont_hidden_state.weight", {E, R});
    small("cont_hidden_retr.weight", {E, R});
    small("cont_hidden_diff.weight", {E, R});
    small("cont_hidden_route.weight", {R, R});
    small("cont_hidden.bias", {R});
    small("cont_output.weight", {R, 1});
    small("cont_output.bias", {1});
    // Channels of the short convolution: 2048 + 2 * 1 * 64 = 2176, the inner width plus two
    // state-sized parts per group.
    const int64_t c_conv = D_INNER + 2 * N_GROUP * D_STATE;
    // Weights are written for the 12 layers of one block, not for all 48 global layers, because
    // the passes share them.
    for (uint32_t il = 0; il < (uint32_t) KINDS.size(); il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        value(p + "attn_norm.weight", {E}, 1.0f);
        value(p + "ffn_norm.weight", {E}, 1.0f);
        // With K = 4 every entry is 0.25, so each row and column of a pass's mixing matrix sums to
        // 1.
        value(p + "hc_attn_mix.weight", {K, K, P}, 1.0f / (float) K);
        value(p + "hc_ffn_mix.weight", {K, K, P}, 1.0f / (float) K);
        for (const char * n : {"hc_attn_read", "hc_attn_write", "hc_ffn_read", "hc_ffn_write"}) {
            value(p + n + ".weight", {K, P}, 0.5f);
        }
        if (attention(il)) {
            // Query, key and value share one matrix: (8 + 2 * 2) * 128 = 1536 outputs, of which
            // 1024 are for queries and 256 each for keys and values. The low-rank pair below has
            // to end at the same width.
            const int64_t wq = (N_HEAD + 2 * N_HEAD_KV) * HD;
            mat(p + "attn_qkv.weight", {E, wq});
            mat(p + "attn_output.weight", {N_HEAD * HD, E});
            small(p + "attn_pass_lora_down.weight", {E, RANK});
            small(p + "attn_pass_lora_up.weight", {RANK, wq});
            value(p + "attn_pass_gate.weight", {P}, 0.5f);
        } else {
            // Output width 2 * 2048 + 2 * 64 + 32 = 4256, which equals D_INNER plus the 2176
            // convolution channels plus one value per SSM head.
            mat(p + "ssm_in.weight", {E, 2 * D_INNER + 2 * N_GROUP * D_STATE + SSM_HEADS});
            small(p + "ssm_conv1d.weight", {D_CONV, c_conv});
            small(p + "ssm_conv1d.bias", {c_conv});
            value(p + "ssm_dt.bias", {SSM_HEADS}, 0.5f);
            value(p + "ssm_a", {1, SSM_HEADS}, -1.0f);
            value(p + "ssm_d", {1, SSM_HEADS}, 1.0f);
            value(p + "ssm_norm.weight", {D_INNER / N_GROUP, N_GROUP}, 1.0f);
            mat(p + "ssm_out.weight", {D_INNER, E});
        }
        mat(p + "ffn_latent_down.weight", {E, L});
        mat(p + "ffn_latent_up.weight", {L, E});
        // The router's input is the latent width plus the route width, 512 + 16 = 528, with one
        // output per expert.
        small(p + "ffn_gate_inp.weight", {L + R, X});
        small(p + "ffn_gate_inp.bias", {X});
        small(p + "exp_probs_b.bias", {X});
        small(p + "ffn_exp_embd.weight", {R, X});
        // Gate and up projections are stored together, hence twice N_FF_EXP, while the down
        // projection takes a single N_FF_EXP. Experts work at latent width L, as does the shared
        // expert below.
        mat(p + "ffn_gate_up_exps.weight", {L, 2 * N_FF_EXP, X});
        mat(p + "ffn_down_exps.weight", {N_FF_EXP, L, X});
        mat(p + "ffn_gate_shexp.weight", {L, SHEXP});
        mat(p + "ffn_up_shexp.weight", {L, SHEXP});
        mat(p + "ffn_down_shexp.weight", {SHEXP, L});
    }
    // The path is set only after the whole model has been assembled, so a non-empty path means the
    // file was written.
    path = bench_arch::write_temp_model(w, "bench-metis16");
    return path;
}

tarn_model * loaded() {
    static bench_arch::model_ptr m;
    return bench_arch::load_once(m, model_path().c_str());
}

void BM_graph_build(benchmark::State & state) { bench_arch::run_graph_build(state, loaded(), N_VOCAB); }

}   // namespace

// The count is fixed at two iterations, so the library does not search for one by running time.
BENCHMARK(BM_graph_build)->Unit(benchmark::kMillisecond)->Iterations(2);

BENCHMARK_MAIN();
