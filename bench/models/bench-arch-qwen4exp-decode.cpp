// One generated "qwen4exp" attention layer (n_embd 1024, 16 query heads and 2 key heads of 128,
// four hyper-connection streams, experts) decoding one token per step after a prompt of 8k, 32k
// and 128k cells: the layer with key-pool selection (kpool 4, top-k 2048: the indexer scores the
// pooled keys and the attention reads the best 512 pools and the tail) against the same layer with
// full attention, in the same run. Counters "qsa_ms", "full_ms" and "qsa_share" (selection time
// over full-attention time). The two model files differ only in the compress ratio; they are
// written once per run into the temporary directory and removed at exit.
#include "bench-arch-decode.h"
#include "nabf-writer.h"
#include "context/tarn-context.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr int64_t E = 1024, H = 16, H_KV = 2, HD = 128, C = 4, R = 8, X = 8, X_USED = 2, FF = 512, V = 1024;
constexpr int64_t IH = 8, IK = 128, KPOOL = 4, TOP_K = 2048;
constexpr uint32_t N_UBATCH = 512;

void add_model(tarn_test::nabf_writer & w, uint32_t ratio) {
    const std::string a = "qwen4exp";
    bench_arch::add_attention_keys(w, a, 1u << 18, E, 1, H, H_KV, HD);
    w.add_u32(a + ".rope.dimension_count", (uint32_t) HD);
    w.add_arr(a + ".rope.dimension_sections", std::vector<int32_t>{24, 20, 20, 0});
    w.add_f32(a + ".rope.freq_base", 1000000.0f);
    w.add_u32(a + ".feed_forward_length", (uint32_t) FF);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", 1e-6f);
    w.add_u32(a + ".expert_count", (uint32_t) X);
    w.add_u32(a + ".expert_used_count", (uint32_t) X_USED);
    w.add_u32(a + ".expert_feed_forward_length", (uint32_t) FF);
    w.add_u32(a + ".expert_shared_feed_forward_length", (uint32_t) FF);
    // no recurrent layer, but the linear-attention sizes are required
    w.add_u32(a + ".ssm.conv_kernel", 4);
    w.add_u32(a + ".ssm.inner_size", 256);
    w.add_u32(a + ".ssm.state_size", 128);
    w.add_u32(a + ".ssm.time_step_rank", 2);
    w.add_u32(a + ".ssm.group_count", 1);
    w.add_arr(a + ".attention.recurrent_layers", std::vector<uint32_t>{0});
    w.add_u32(a + ".hyper_connection.count", (uint32_t) C);
    w.add_u32(a + ".hyper_connection.low_rank", (uint32_t) R);
    w.add_u32(a + ".attention.indexer.head_count", (uint32_t) IH);
    w.add_u32(a + ".attention.indexer.key_length", (uint32_t) IK);
    w.add_u32(a + ".attention.indexer.top_k", (uint32_t) TOP_K);
    w.add_arr(a + ".attention.compress_ratios", std::vector<uint32_t>{ratio});
    bench_arch::add_vocab(w, V);

    const nabla_type F = NABLA_TYPE_F32;
    const nabla_type Q = NABLA_TYPE_F16;
    uint64_t seed = 1;
    auto put = [&](const std::string & name, nabla_type t, const std::vector<int64_t> & ne) {
        bench_arch::add_weight(w, name, t, ne, seed++);
    };
    put("token_embd.weight", Q, {E, V});
    put("output_hc_norm.weight", F, {E, C});
    put("output_hc_down.weight", F, {C * E, R});
    put("output_hc_up.weight", F, {R, C * E});
    const std::string p = "blk.0.";
    for (const char * sub : {"attn", "ffn"}) {
        const std::string h = p + "hc_" + sub + "_";
        put(h + "norm.weight", F, {E, C});
        put(h + "up.weight", F, {R, C * E});
        put(h + "down.weight", F, {C * E, R});
        put(h + "inject.weight", F, {C * E, C});
    }
    put(p + "attn_q.weight", Q, {E, 2 * H * HD});
    put(p + "attn_k.weight", Q, {E, H_KV * HD});
    put(p + "attn_v.weight", Q, {E, H_KV * HD});
    put(p + "attn_output.weight", Q, {H * HD, E});
    put(p + "attn_q_norm.weight", F, {HD});
    put(p + "attn_k_norm.weight", F, {HD});
    put(p + "indexer.q_proj.weight", Q, {E, IH * IK});
    put(p + "indexer.k_proj.weight", Q, {E, IK});
    put(p + "indexer.q_norm.weight", F, {IK});
    put(p + "indexer.k_norm.weight", F, {IK});
    put(p + "ffn_gate_inp.weight", F, {E, X});
    put(p + "ffn_gate_exps.weight", Q, {E, FF, X});
    put(p + "ffn_up_exps.weight", Q, {E, FF, X});
    put(p + "ffn_down_exps.weight", Q, {FF, E, X});
    put(p + "ffn_gate_inp_shexp.weight", F, {E});
    put(p + "ffn_gate_shexp.weight", Q, {E, FF});
    put(p + "ffn_up_shexp.weight", Q, {E, FF});
    put(p + "ffn_down_shexp.weight", Q, {FF, E});
}

// [0]: key-pool selection, [1]: full attention.
const std::string & model_path(int k) {
    static std::string path[2];
    if (path[k].empty()) {
        path[k] = tarn_test::temp_file_path(k == 0 ? "bench-qwen4exp-qsa" : "bench-qwen4exp-full");
        tarn_test::nabf_writer w;
        add_model(w, k == 0 ? (uint32_t) KPOOL : 0);
        bench_arch::write_or_exit(w, path[k]);
        if (k == 0) {
            std::atexit([] {
                std::remove(model_path(0).c_str());
                std::remove(model_path(1).c_str());
            });
        }
    }
    return path[k];
}

tarn_model * loaded(int k) {
    static bench_arch::model_ptr m[2];
    return bench_arch::load_once(m[k], model_path(k).c_str());
}

// A context holding n_cells prompt cells, filled in micro-batches of N_UBATCH tokens.
bench_arch::context_ptr filled_context(tarn_model * m, int64_t n_cells) {
    tarn_context_params p = tarn_context_default_params();
    p.n_ctx = (uint32_t) (n_cells + 4096);
    p.n_batch = N_UBATCH;
    p.n_ubatch = N_UBATCH;
    p.n_threads = 16;
    p.n_threads_batch = 16;
    p.no_perf = true;
    bench_arch::context_ptr ctx(tarn_init_from_model(m, p));
    if (!ctx) {
        fprintf(stderr, "cannot create a context\n");
        exit(1);
    }
    bench_arch::batch_ptr b(tarn_batch_ext_init(ctx.get()));
    for (int64_t p0 = 0; p0 < n_cells; p0 += N_UBATCH) {
        bench_arch::decode_tokens(ctx.get(), b.get(), p0, std::min<int64_t>(N_UBATCH, n_cells - p0), V);
    }
    return ctx;
}

void BM_attention_layer_decode(benchmark::State & state) {
    const int64_t n_cells = state.range(0);
    bench_arch::context_ptr ctx[2] = {filled_context(loaded(0), n_cells), filled_context(loaded(1), n_cells)};
    bench_arch::batch_ptr b[2] = {bench_arch::batch_ptr(tarn_batch_ext_init(ctx[0].get())),
                                  bench_arch::batch_ptr(tarn_batch_ext_init(ctx[1].get()))};
    int64_t pos[2] = {n_cells, n_cells};
    auto step = [&](int k) {
        const auto t0 = bench_arch::wall_clock::now();
        bench_arch::decode_one(ctx[k].get(), b[k].get(), pos[k]++, V);
        return bench_arch::seconds_between(t0, bench_arch::wall_clock::now());
    };
    bench_arch::run_paired(
        state, [&] { return step(0); }, [&] { return step(1); }, "qsa", "full");
    state.SetLabel(std::to_string(n_cells / 1024) + "k cells");
}

}   // namespace

BENCHMARK(BM_attention_layer_decode)
    ->Arg(8 * 1024)
    ->Arg(32 * 1024)
    ->Arg(128 * 1024)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(64)
    ->UseRealTime();

BENCHMARK_MAIN();
