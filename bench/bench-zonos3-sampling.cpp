// Zonos3's CPU code sampling per frame against the frame's codebook heads. Side A samples all 10
// codebooks of one frame with zonos3_sample_code at the family's settings (top-k 80, top-p 0.69,
// temperature 0.75, penalty 2.4 over a 96-frame window of 120 frames of history) from 10 x 4098
// soft-capped logits. Side B is a stand-in of the projector's heads graph, built here by hand with
// the same products at a realistic backbone width of 1024 through the CPU backend: the F16 head
// product [1024, 40980] x hidden with its soft cap, and the code embedding (10 rows of the F16
// table [1024, 40980], summed). The sides run in turn (A B A B ...), one frame each; the counter
// ratio_* is A / B per round (median, min, max). Goal: median below 0.05.
// Run by hand: bench-zonos3-sampling
#include "bench-interleave.h"
#include "mtmd-helper-gen-zonos3.h"
#include "nabla-backend.h"
#include "nabla-cpu.h"
#include "nabla.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr int64_t N_EMBD = 1024;
constexpr int64_t N_ROWS = (int64_t) ZONOS3_N_CODEBOOKS * ZONOS3_N_LOGITS;

struct ctx_deleter {
    void operator()(nabla_context * c) const { nabla_free(c); }
};
struct backend_deleter {
    void operator()(nabla_backend_t b) const { nabla_backend_free(b); }
};

// The heads' products as one graph over weights in host memory.
struct heads_stand_in {
    std::unique_ptr<nabla_context, ctx_deleter> ctx;
    std::unique_ptr<nabla_backend, backend_deleter> be;
    nabla_cgraph * gf = nullptr;

    explicit heads_stand_in(int n_threads) {
        const size_t w_bytes = nabla_row_size(NABLA_TYPE_F16, N_EMBD) * (size_t) N_ROWS;
        const size_t mem = 2 * w_bytes + 8 * (size_t) N_ROWS * sizeof(float) + 64 * nabla_tensor_overhead() +
                           nabla_graph_overhead() + (16u << 20);
        ctx.reset(nabla_init({mem, nullptr, false}));
        std::mt19937 g(7);
        std::uniform_real_distribution<float> ud(-0.05f, 0.05f);
        nabla_tensor * head = nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_F16, N_EMBD, N_ROWS);
        nabla_tensor * table = nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_F16, N_EMBD, N_ROWS);
        for (nabla_tensor * t : {head, table}) {
            // a repeated random pattern: filling 42M values one by one would dominate start-up
            std::vector<nabla_fp16_t> pat(1 << 16);
            for (auto & h : pat) {
                h = nabla_fp32_to_fp16(ud(g));
            }
            auto * p = (nabla_fp16_t *) t->data;
            for (int64_t i = 0; i < N_EMBD * N_ROWS; ++i) {
                p[i] = pat[(size_t) i & 0xFFFF];
            }
        }
        nabla_tensor * hidden = nabla_new_tensor_1d(ctx.get(), NABLA_TYPE_F32, N_EMBD);
        for (int64_t i = 0; i < N_EMBD; ++i) {
            ((float *) hidden->data)[i] = std::sin(0.1f * (float) i);
        }
        nabla_tensor * codes = nabla_new_tensor_1d(ctx.get(), NABLA_TYPE_I32, ZONOS3_N_CODEBOOKS);
        for (int32_t k = 0; k < ZONOS3_N_CODEBOOKS; ++k) {
            ((int32_t *) codes->data)[k] = k * ZONOS3_N_LOGITS + 17 * k;
        }
        nabla_context * c = ctx.get();
        nabla_tensor * logits = nabla_mul_mat(c, head, hidden);
        logits = nabla_scale(c, nabla_tanh(c, nabla_scale(c, logits, 0.06666667f)), 15.0f);
        nabla_tensor * rows = nabla_get_rows(c, table, codes);   // [N_EMBD, 10]
        nabla_tensor * embd = nabla_sum_rows(c, nabla_cont(c, nabla_transpose(c, rows)));
        gf = nabla_new_graph(c);
        nabla_graph_expand(gf, logits);
        nabla_graph_expand(gf, embd);
        be.reset(nabla_backend_cpu_init());
        nabla_backend_set_n_threads(be.get(), n_threads);
    }

    void run() const {
        if (nabla_backend_graph_compute_async(be.get(), gf) != NABLA_STATUS_SUCCESS) {
            std::abort();
        }
        nabla_backend_synchronize(be.get());
    }
};

// args: threads of the heads stand-in
void BM_zonos3_sampling_vs_heads(benchmark::State & state) {
    const heads_stand_in heads((int) state.range(0));

    std::mt19937 g(3);
    std::normal_distribution<float> nd(0.0f, 4.0f);
    std::vector<float> logits((size_t) N_ROWS);
    for (float & v : logits) {
        v = 15.0f * std::tanh(nd(g) / 15.0f);
    }
    std::uniform_int_distribution<int32_t> code(0, ZONOS3_N_CODES - 1);
    std::vector<int32_t> codes((size_t) (ZONOS3_N_PREFIX + 120) * ZONOS3_N_CODEBOOKS);
    for (int32_t & c : codes) {
        c = code(g);
    }
    const zonos3_sampling s;   // the family's settings
    std::mt19937 rng(5489u);
    int32_t sink = 0;
    const auto sample_frame = [&]() {
        for (int32_t j = 0; j < ZONOS3_N_CODEBOOKS; ++j) {
            sink += zonos3_sample_code(logits.data() + (size_t) j * ZONOS3_N_LOGITS, j, s, codes, rng);
        }
        benchmark::DoNotOptimize(sink);
    };
    bench_interleave::run(
        state, 200, sample_frame, [&]() { heads.run(); }, [](double ta, double tb) { return ta / tb; });
    state.counters["goal"] = 0.05;
}

}   // namespace

BENCHMARK(BM_zonos3_sampling_vs_heads)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

BENCHMARK_MAIN();
