// A generated "deepseek4" model (n_embd 512, 8 layers with compression ratios 4 and 128
// alternating, four hyper-connection streams with 20 Sinkhorn iterations, 8 query heads of 128 over
// one rotated key/value head, 16 experts with 2 used per token plus a shared one, the first two
// layers routed by token id; f16 weights, 32000 tokens) decoding one token on 16 threads after
// 1024, 4096 and 16384 cached positions. Per size, in the same run:
// - the fused hyper-connection nodes (pre, comb, post) against their unfused graphs: counters
//   fused_ms, unfused_ms and fused_share (target: fused at least as fast, share <= 1);
// - graph building: the host time from the call to the start of the computation with graph reuse
//   off against on, as a share of the fused step (target: under 5%); graphs_reused counts the steps
//   that did reuse (the difference is only the building when they all did); with reuse on, as
//   contexts run by default, a step builds only when the previous graph does not fit, so a fresh
//   context also decodes its first 1024 positions once (untimed): graphs_built_per_step counts its
//   builds per step and graph_build_share_default is that rate times the building over the step;
// - the peak compute buffer of each context, in MiB.
// Both contexts are filled once, growing from one size to the next; each measured step decodes at
// the same position and rolls its cell back. The model file is written once per run and removed at
// exit.
#include "arch-fixtures/arch-fixture-base.h"
#include "bench-arch-decode.h"
#include "deepseek4-fixture.h"
#include "nabf-writer.h"
#include "nabla.h"
#include "context/tarn-context.h"
#include "tarn.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int64_t E = 512, N_LAYER = 8, NH = 8, DK = 128, NROT = 64, QR = 256, OG = 2, OLR = 128;
constexpr int64_t IK = 64, IH = 4, TOP_K = 256, N_SWA = 128;
constexpr int64_t NEXP = 16, NUSED = 2, FFE = 512, N_VOCAB = 32000, HC = 4, N_HASH = 2;
constexpr int64_t MAX_CACHED = 16384;
constexpr uint32_t N_UBATCH = 512;
constexpr nabla_type TYPE = NABLA_TYPE_F16;

uint32_t ratio_of(int64_t il) { return il % 2 == 0 ? 4u : 128u; }

const std::string & model_path() {
    static std::string path;
    if (!path.empty()) {
        return path;
    }
    tarn_test::nabf_writer w;
    d4_test::d4_keys k;
    k.context_length = 1u << 17;
    k.n_embd = E;
    k.n_layer = N_LAYER;
    k.n_head = NH;
    k.head_dim = DK;
    k.n_rot = NROT;
    k.q_lora_rank = QR;
    k.n_ff = FFE;
    k.n_swa = N_SWA;
    k.n_expert = NEXP;
    k.n_expert_used = NUSED;
    k.idx_heads = IH;
    k.idx_key = IK;
    k.top_k = TOP_K;
    k.out_groups = OG;
    k.out_rank = OLR;
    k.n_hc = HC;
    k.sinkhorn_iterations = 20;
    k.n_hash = N_HASH;
    k.clamp_exp = 10.0f;
    k.clamp_shexp_value = 10.0f;
    for (int64_t il = 0; il < N_LAYER; il++) {
        k.ratios.push_back(ratio_of(il));
    }
    k.gating = 4;   // sqrtsoftplus
    d4_test::d4_write_keys(w, k);
    bench_arch::add_vocab(w, N_VOCAB);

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
    const int64_t mix = HC * (HC + 2);
    mat("token_embd.weight", {E, N_VOCAB});
    value("output_norm.weight", {E}, 1.0f);
    mat("output.weight", {E, N_VOCAB});
    small("output_hc_fn.weight", {E * HC, HC});
    small("output_hc_base.weight", {HC});
    value("output_hc_scale.weight", {1}, 1.0f);
    for (int64_t il = 0; il < N_LAYER; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        const uint32_t r = ratio_of(il);
        const int64_t c = r == 4 ? 2 : 1;
        value(p + "attn_norm.weight", {E}, 1.0f);
        small(p + "attn_sinks.weight", {NH});
        mat(p + "attn_q_a.weight", {E, QR});
        value(p + "attn_q_a_norm.weight", {QR}, 1.0f);
        mat(p + "attn_q_b.weight", {QR, DK * NH});
        mat(p + "attn_kv.weight", {E, DK});
        value(p + "attn_kv_a_norm.weight", {DK}, 1.0f);
        mat(p + "attn_output_a.weight", {DK * NH / OG, OLR * OG});
        mat(p + "attn_output_b.weight", {OLR * OG, E});
        for (const char * site : {"hc_attn_", "hc_ffn_"}) {
            small(p + site + "fn.weight", {E * HC, mix});
            small(p + site + "base.weight", {mix});
            value(p + site + "scale.weight", {3}, 1.0f);
        }
        mat(p + "attn_compressor_kv.weight", {E, c * DK});
        mat(p + "attn_compressor_gate.weight", {E, c * DK});
        small(p + "attn_compressor_ape.weight", {c * DK, (int64_t) r});
        value(p + "attn_compressor_norm.weight", {DK}, 1.0f);
        if (r == 4) {
            mat(p + "indexer.proj.weight", {E, IH});
            mat(p + "indexer.attn_q_b.weight", {QR, IK * IH});
            mat(p + "indexer_compressor_kv.weight", {E, 2 * IK});
            mat(p + "indexer_compressor_gate.weight", {E, 2 * IK});
            small(p + "indexer_compressor_ape.weight", {2 * IK, 4});
            value(p + "indexer_compressor_norm.weight", {IK}, 1.0f);
        }
        small(p + "ffn_gate_inp.weight", {E, NEXP});
        if (il < N_HASH) {
            std::vector<int32_t> ids;
            for (int64_t t = 0; t < N_VOCAB; t++) {
                for (int64_t k = 0; k < NUSED; k++) {
                    ids.push_back((int32_t) ((t + 5 * k) % NEXP));
                }
            }
            w.add_tensor(p + "ffn_gate_tid2eid.weight", NABLA_TYPE_I32, {NUSED, N_VOCAB}, ids.data());
        } else {
            small(p + "exp_probs_b.bias", {NEXP});
        }
        value(p + "ffn_norm.weight", {E}, 1.0f);
        mat(p + "ffn_gate_exps.weight", {E, FFE, NEXP});
        mat(p + "ffn_down_exps.weight", {FFE, E, NEXP});
        mat(p + "ffn_up_exps.weight", {E, FFE, NEXP});
        mat(p + "ffn_gate_shexp.weight", {E, FFE});
        mat(p + "ffn_down_shexp.weight", {FFE, E});
        mat(p + "ffn_up_shexp.weight", {E, FFE});
    }
    path = bench_arch::write_temp_model(w, "bench-deepseek4");
    return path;
}

tarn_model * loaded() {
    static bench_arch::model_ptr m;
    return bench_arch::load_once(m, model_path().c_str());
}

// Every context notes when its computation starts (see bench_arch::note_compute_start).
bench_arch::compute_start g_start;

bench_arch::context_ptr make_context(tarn_model * m, bool fused) {
    tarn_context_params p = tarn_context_default_params();
    p.n_ctx = (uint32_t) (MAX_CACHED + 256);
    p.n_batch = N_UBATCH;
    p.n_ubatch = N_UBATCH;
    p.n_seq_max = 1;
    p.n_rs_seq = 1;   // a measured step's cell is rolled back
    p.n_threads = bench_arch::N_THREADS;
    p.n_threads_batch = bench_arch::N_THREADS;
    p.no_perf = false;
    p.cb_eval = bench_arch::note_compute_start;
    p.cb_eval_user_data = &g_start;
    bench_arch::context_ptr ctx(tarn_init_from_model(m, p));
    if (!ctx) {
        fprintf(stderr, "cannot make a context\n");
        exit(1);
    }
    ctx->cparams.fused_hc_pre = fused;
    ctx->cparams.fused_hc_comb = fused;
    ctx->cparams.fused_hc_post = fused;
    return ctx;
}

struct filled_context {
    bench_arch::context_ptr ctx;
    bench_arch::batch_ptr batch;
};

struct contexts {
    filled_context fused, unfused;
    int64_t n_cached = 0;
};

void grow(filled_context & f, int64_t from, int64_t to) {
    for (int64_t p0 = from; p0 < to; p0 += N_UBATCH) {
        bench_arch::decode_tokens(f.ctx.get(), f.batch.get(), p0, std::min<int64_t>(N_UBATCH, to - p0), N_VOCAB);
    }
}

// Both contexts holding n_cached positions of sequence 0 (sizes in increasing order).
contexts & filled(int64_t n_cached) {
    static contexts c;
    if (!c.fused.ctx) {
        for (int k = 0; k < 2; k++) {
            filled_context & f = k == 0 ? c.fused : c.unfused;
            f.ctx = make_context(loaded(), k == 0);
            f.batch.reset(tarn_batch_ext_init(f.ctx.get()));
        }
    }
    if (n_cached < c.n_cached) {
        fprintf(stderr, "sizes must grow\n");
        exit(1);
    }
    grow(c.fused, c.n_cached, n_cached);
    grow(c.unfused, c.n_cached, n_cached);
    c.n_cached = n_cached;
    return c;
}

// One decode step at pos, its cell rolled back afterwards; returns the whole step's seconds and
// (in before) the seconds up to the start of its computation.
double step(filled_context & f, int64_t pos, double * before = nullptr) {
    g_start.seen = false;
    const bench_arch::wall_clock::time_point t0 = bench_arch::wall_clock::now();
    bench_arch::decode_one(f.ctx.get(), f.batch.get(), pos, N_VOCAB);
    const bench_arch::wall_clock::time_point t1 = bench_arch::wall_clock::now();
    if (before != nullptr) {
        if (!g_start.seen) {
            fprintf(stderr, "the step computed no node\n");
            exit(1);
        }
        *before = bench_arch::seconds_between(t0, g_start.t);
    }
    if (!tarn_memory_seq_rm(tarn_get_memory(f.ctx.get()), 0, (tarn_pos) pos, -1)) {
        fprintf(stderr, "cannot roll the step back\n");
        exit(1);
    }
    return bench_arch::seconds_between(t0, t1);
}

double compute_mib(const tarn_context * ctx) {
    tarn_memory_breakdown_entry e[16];
    const size_t n = tarn_memory_breakdown_list(ctx, e, 16);
    double bytes = 0.0;
    for (size_t i = 0; i < n && i < 16; i++) {
        bytes += (double) e[i].compute;
    }
    return bytes / (1024.0 * 1024.0);
}

// Graphs built per step by a fresh context decoding its first 1024 positions one token at a time
// with graph reuse on; measured once per run.
double built_per_step() {
    static double rate = -1.0;
    if (rate < 0.0) {
        filled_context f;
        f.ctx = make_context(loaded(), true);
        f.batch.reset(tarn_batch_ext_init(f.ctx.get()));
        const int n_steps = 1024;
        for (int64_t pos = 0; pos < n_steps; pos++) {
            bench_arch::decode_one(f.ctx.get(), f.batch.get(), pos, N_VOCAB);
        }
        rate = (double) (n_steps - tarn_perf_context(f.ctx.get()).n_reused) / n_steps;
    }
    return rate;
}

void BM_decode(benchmark::State & state) {
    const int64_t n = state.range(0);
    contexts & c = filled(n);
    bench_arch::run_paired(
        state, [&] { return step(c.fused, n); }, [&] { return step(c.unfused, n); }, "fused", "unfused");

    // graph building of the fused step: steps with graph reuse off and on in turn
    tarn_context * ctx = c.fused.ctx.get();
    std::vector<double> before[2], whole;
    const int32_t reused0 = tarn_perf_context(ctx).n_reused;
    for (int i = 0; i < 32; i++) {
        for (int k = 0; k < 2; k++) {
            ctx->graph_reuse_disable = k == 0;
            double b = 0.0;
            const double s = step(c.fused, n, &b);
            before[k].push_back(b);
            if (k == 0) {
                whole.push_back(s);
            }
        }
    }
    ctx->graph_reuse_disable = false;
    const double step_s = bench_arch::median_of(whole);
    const double build = bench_arch::median_of(before[0]) - bench_arch::median_of(before[1]);
    state.counters["step_ms"] = step_s * 1e3;
    state.counters["graph_build_ms"] = build * 1e3;
    state.counters["graph_build_share"] = step_s > 0.0 ? build / step_s : 0.0;
    state.counters["graphs_reused"] = (double) (tarn_perf_context(ctx).n_reused - reused0);
    const double built = built_per_step();
    state.counters["graphs_built_per_step"] = built;
    state.counters["graph_build_share_default"] = step_s > 0.0 ? built * build / step_s : 0.0;
    state.counters["compute_MiB_fused"] = compute_mib(c.fused.ctx.get());
    state.counters["compute_MiB_unfused"] = compute_mib(c.unfused.ctx.get());
}

}   // namespace

BENCHMARK(BM_decode)->Arg(1024)->Arg(4096)->Arg(MAX_CACHED)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

BENCHMARK_MAIN();
