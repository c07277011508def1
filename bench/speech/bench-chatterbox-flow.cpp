// The chatterbox flow pass on the CPU at realistic widths (encoder 512 wide with 6 + 4 layers,
// estimator of 256 channels with 4 transformers of 8 heads per stage and 12 mid stages) for 200
// generated codes after a 50-token reference (500 mel frames): its 10 guided steps, 20 estimator
// passes in one graph, as a share of their matrix-product FLOPs run at the rate of the f32
// product of bench-cpu-gemm's shape on the same backend, interleaved round by round (A B A B ...).
// The median ratio over the rounds and the spread (min, max) are the figures to quote; the
// machine's load average before and after is printed, as the machine may be shared.
#include "bench-gen-graph.h"
#include "bench-interleave.h"
#include "chatterbox-gen-fixture.h"
#include "base/mtmd-log.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

const int N_THREADS = getenv("BENCH_CBX_THREADS") ? atoi(getenv("BENCH_CBX_THREADS")) : 4;
constexpr int ROUNDS = 5;
constexpr int64_t N_REF = 50;
constexpr int64_t N_CODES = 200;

chatterbox_gen_dims bench_dims() {
    chatterbox_gen_dims d;
    d.n_vocab = 6561;
    d.d_tok = 512;
    d.D = 512;
    d.d_ff = 2048;
    d.n_enc = 6;
    d.n_up_enc = 4;
    d.d_time = 1024;
    d.C = 256;
    d.d_attn = 512;
    d.d_ff_est = 1024;
    d.n_tf = 4;
    d.n_mid = 12;
    d.n_condnet = 5;
    d.d_f0 = 512;
    return d;
}

// Matrix-product FLOPs (2 per multiply-add) of the flow pass over n tokens, prompt frames p.
double flow_flops(const chatterbox_gen_dims & d, int64_t n, int64_t p) {
    const double T = (double) (2 * n);
    const auto mm = [](double m, double k, double cols) { return 2.0 * m * k * cols; };
    const auto conformer = [&](double L) {
        const double D = (double) d.D;
        return mm(D, D, L) * 4 + mm(D, D, 2 * L - 1) + mm(2 * L - 1, D, L) + mm(L, D, L) * 2 +
               mm(D, (double) d.d_ff, L) * 2;
    };
    double f = mm((double) d.D, (double) d.d_tok, (double) n) + mm((double) d.D, 4.0 * d.D, (double) n) +
               mm((double) d.D, 3.0 * d.D, (double) n);
    f += d.n_enc * conformer((double) n);
    f += mm((double) d.D, 5.0 * d.D, T) + mm((double) d.D, (double) d.D, T);
    f += d.n_up_enc * conformer(T) + mm((double) d.M, (double) d.D, T);

    const double C = (double) d.C, K = (double) d.k_causal, A = (double) d.d_attn;
    const auto resnet = [&](double in) { return mm(C, K * in, T) + mm(C, K * C, T) + mm(C, in, T); };
    const auto transformers = [&]() {
        return d.n_tf * (mm(A, C, T) * 3 + mm(T, A, T) * 2 + mm(C, A, T) + mm((double) d.d_ff_est, C, T) * 2);
    };
    double est = resnet(4.0 * d.M) + transformers() + mm(C, K * C, T);
    est += d.n_mid * (resnet(C) + transformers());
    est += resnet(2 * C) + transformers() + mm(C, K * C, T);
    est += mm(C, K * C, T) + mm((double) d.M, C, T);
    f += 20 * est;

    const double Tm = T - (double) p;
    double c = (double) d.M;
    for (int i = 0; i < d.n_condnet; ++i) {
        f += mm((double) d.d_f0, 3 * c, Tm);
        c = (double) d.d_f0;
    }
    return f;
}

std::vector<float> positions(int64_t L, int64_t D) {
    std::vector<float> p((size_t) (D * (2 * L - 1)));
    for (int64_t r = 0; r < 2 * L - 1; ++r) {
        for (int64_t i = 0; i < D / 2; ++i) {
            const double a = (double) (L - 1 - r) * std::exp(-2.0 * (double) i * std::log(10000.0) / (double) D);
            p[(size_t) (r * D + 2 * i)] = (float) std::sin(a);
            p[(size_t) (r * D + 2 * i + 1)] = (float) std::cos(a);
        }
    }
    return p;
}

void BM_chatterbox_flow_vs_gemm_rate(benchmark::State & state) {
    const chatterbox_gen_dims d = bench_dims();
    gen_graph_model m(PROJECTOR_TYPE_CHATTERBOX, chatterbox_gen_tensor_count(d));
    chatterbox_gen_add(m, d);
    m.upload();
    bench_gen_graph::graph_runner run(m.model, N_THREADS);
    bench_gen_graph::gemm_probe gemm(run.backends().backend_cpu);

    const int64_t n = N_REF + N_CODES, T = 2 * n, n_prompt = 2 * N_REF;
    mtmd_gen_ref ref;
    for (int64_t i = 0; i < N_REF; ++i) {
        ref.tokens.push_back((int32_t) ((i * 37) % d.n_vocab));
    }
    ref.prompt_feat = seeded((size_t) (d.M * n_prompt), 3, 1.0f);
    ref.xvec = seeded((size_t) d.d_spk, 4, 1.0f);
    std::vector<int32_t> codes;
    for (int64_t i = 0; i < N_CODES; ++i) {
        codes.push_back((int32_t) ((i * 101 + 7) % d.n_vocab));
    }
    std::vector<int32_t> tokens = ref.tokens;
    tokens.insert(tokens.end(), codes.begin(), codes.end());
    mtmd_encode_params p;
    p.gen_process = MTMD_SUBCTX_GEN_PROCESS_MEL;
    p.codes = &codes;
    p.ref = &ref;
    const std::vector<std::pair<std::string, std::vector<float>>> f32 = {
        {"inp_pos1", positions(n, d.D)},
        {"inp_pos2", positions(T, d.D)},
        {"inp_noise", seeded((size_t) (d.M * T), 5, 1.0f)},
        {"inp_temb", seeded((size_t) (d.t_in * 11), 6, 1.0f)},
        {"inp_prompt_feat", ref.prompt_feat},
        {"inp_xvec", ref.xvec},
    };
    const std::vector<std::pair<std::string, std::vector<int32_t>>> i32 = {{"inp_tokens", tokens}};
    const double flops = flow_flops(d, n, n_prompt);

    std::vector<double> gf_flow, gf_gemm, secs;
    bench_interleave::run(
        state, ROUNDS, [&] { run.run(p, f32, i32); }, [&] { gemm.run(); },
        [&](double ta, double tb) {
            const double rf = flops / ta, rg = bench_gen_graph::gemm_probe::flops / tb;
            secs.push_back(ta);
            gf_flow.push_back(rf / 1e9);
            gf_gemm.push_back(rg / 1e9);
            return rf / rg;
        },
        "share_of_gemm_rate");
    bench_interleave::report(state, secs, "flow_s");
    bench_interleave::report(state, gf_flow, "flow_GFLOPs");
    bench_interleave::report(state, gf_gemm, "gemm_GFLOPs");
    state.counters["GFLOP_per_graph"] = flops / 1e9;
    state.counters["threads"] = N_THREADS;
}

}   // namespace

BENCHMARK(BM_chatterbox_flow_vs_gemm_rate)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char ** argv) { return bench_gen_graph::run_main(argc, argv); }
