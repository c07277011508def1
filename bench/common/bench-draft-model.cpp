// The speculative loop with a draft copy of the target: time per accepted token beside the
// target's and draft's own decodes of the batch shapes the loop runs, and the loop's time split
// into the decode calls it makes (the target's and the draft's) and everything else.
#include "arch-fixtures/arch-fixture-base.h"
#include "speculative/speculative-draft.h"
#include "speculative-loop.h"
#include "tarn-log-capture.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The drafter decodes through the library itself, so the link wraps the library's decode entry
// (see bench/CMakeLists.txt): every decode of the loop is timed where it happens, up to its
// finished outputs, and booked to the context it ran on.
namespace {

struct decode_clock {
    const tarn_context * ctx = nullptr;
    int64_t ns = 0;
    int64_t n_calls = 0;
};

decode_clock g_clock_tgt;
decode_clock g_clock_dft;

}   // namespace

extern "C" int32_t __real_tarn_process(tarn_context * ctx, int32_t mode, const tarn_batch_ext * batch);

extern "C" int32_t __wrap_tarn_process(tarn_context * ctx, int32_t mode, const tarn_batch_ext * batch) {
    const auto t0 = std::chrono::steady_clock::now();
    const int32_t ret = __real_tarn_process(ctx, mode, batch);
    tarn_synchronize(ctx);
    const int64_t ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
    for (decode_clock * c : {&g_clock_tgt, &g_clock_dft}) {
        if (c->ctx == ctx) {
            c->ns += ns;
            c->n_calls++;
        }
    }
    return ret;
}

namespace {

using namespace tarn_test;

constexpr int32_t kNMax = 4;

struct bench_pair {
    model_dir dir;
    arch_model_ptr tgt;
    arch_model_ptr dft;
    tarn_context * ctx_tgt = nullptr;
    tarn_context * ctx_dft = nullptr;

    bench_pair() {
        tarn_log_capture quiet;
        arch_desc s;
        s.n_embd = 256;
        s.n_layer = 4;
        s.n_ff = 512;
        s.n_vocab = 256;
        const arch_fixture f = make_arch_fixture(s);
        tgt.reset(tarn_model_load_from_file(dir.write(f.w, "t.nabf").c_str(), tarn_model_default_params()));
        dft.reset(tarn_model_load_from_file(dir.write(f.w, "d.nabf").c_str(), tarn_model_default_params()));
        ctx_tgt = make(tgt.get());
        ctx_dft = make(dft.get());
    }
    ~bench_pair() {
        tarn_free(ctx_tgt);
        tarn_free(ctx_dft);
    }
    static tarn_context * make(tarn_model * m) {
        tarn_context_params p = tarn_context_default_params();
        p.n_ctx = 512;
        p.n_batch = 128;
        p.n_ubatch = 128;
        p.n_seq_max = 2;
        p.n_threads = 4;
        p.n_threads_batch = 4;
        p.type_k = NABLA_TYPE_F32;
        p.type_v = NABLA_TYPE_F32;
        p.flash_attn_type = TARN_FLASH_ATTN_TYPE_DISABLED;
        return tarn_init_from_model(m, p);
    }
};

bench_pair & pair() {
    static bench_pair p;
    return p;
}

const std::vector<std::vector<tarn_token>> kPrompts = {{1, 17, 23, 5, 40, 9, 77, 120}, {1, 33, 8, 61, 12, 99, 4, 200}};

void BM_LoopPerAcceptedToken(benchmark::State & state) {
    bench_pair & b = pair();
    tarn_log_capture quiet;
    common_speculative_params p;
    p.types = {COMMON_SPECULATIVE_TYPE_DRAFT_SIMPLE};
    p.draft.n_max = kNMax;
    p.draft.ctx_tgt = b.ctx_tgt;
    p.draft.ctx_dft = b.ctx_dft;
    common_speculative * drafter = common_speculative_init(p, 2);
    speculative_loop_options opt;
    opt.n_gen = 64;
    uint64_t accepted = 0;
    int64_t ns_loop = 0;
    g_clock_tgt = {b.ctx_tgt, 0, 0};
    g_clock_dft = {b.ctx_dft, 0, 0};
    for (auto _ : state) {
        tarn_memory_clear(tarn_get_memory(b.ctx_tgt), true);
        tarn_memory_clear(tarn_get_memory(b.ctx_dft), true);
        const auto t0 = std::chrono::steady_clock::now();
        const speculative_loop_stats st = speculative_loop_run(b.ctx_tgt, b.ctx_dft, drafter, kPrompts, opt);
        ns_loop += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
        if (!st.ok) {
            state.SkipWithError("decode failed");
            break;
        }
        accepted += st.n_accepted;
        benchmark::DoNotOptimize(st.tokens.data());
    }
    common_speculative_free(drafter);
    const double loop = (double) std::max<int64_t>(ns_loop, 1);
    const double per_acc = 1e-3 / (double) std::max<uint64_t>(accepted, 1);   // ns -> us per accepted token
    // seconds per accepted token, shown in microseconds
    state.counters["us_per_accepted"] =
        benchmark::Counter((double) accepted / 1e6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["tgt_decode_us_per_accepted"] = (double) g_clock_tgt.ns * per_acc;
    state.counters["dft_decode_us_per_accepted"] = (double) g_clock_dft.ns * per_acc;
    state.counters["rest_us_per_accepted"] = (loop - (double) (g_clock_tgt.ns + g_clock_dft.ns)) * per_acc;
    // the share of the loop spent outside the decode calls
    state.counters["rest_share"] = 1.0 - (double) (g_clock_tgt.ns + g_clock_dft.ns) / loop;
    // per call, beside the shapes' own decodes below (the draft's calls mix its step and mirror shapes)
    state.counters["tgt_us_per_decode"] =
        (double) g_clock_tgt.ns * 1e-3 / (double) std::max<int64_t>(g_clock_tgt.n_calls, 1);
    state.counters["dft_us_per_decode"] =
        (double) g_clock_dft.ns * 1e-3 / (double) std::max<int64_t>(g_clock_dft.n_calls, 1);
    g_clock_tgt = {};
    g_clock_dft = {};
}

// One decode of `rows` tokens for each of the two sequences after a 64-token history.
void decode_shape(benchmark::State & state, tarn_context * ctx, int32_t rows) {
    tarn_log_capture quiet;
    tarn_memory_clear(tarn_get_memory(ctx), true);
    std::vector<std::vector<tarn_token>> hist(2, std::vector<tarn_token>(64, 7));
    speculative_loop_prompts(ctx, nullptr, hist);
    common_batch batch(ctx);
    for (auto _ : state) {
        batch.clear();
        for (tarn_seq_id s = 0; s < 2; s++) {
            for (int32_t i = 0; i < rows; i++) {
                batch.add_token(11 + i, 64 + i, s, true);
            }
        }
        if (tarn_process(ctx, 1, batch.get_sub_batch(0, (int32_t) batch.size())) != 0) {
            state.SkipWithError("decode failed");
            break;
        }
        for (tarn_seq_id s = 0; s < 2; s++) {
            common_context_seq_rm(ctx, s, 64, -1);
        }
    }
}

void BM_TargetDecodeVerifyShape(benchmark::State & state) { decode_shape(state, pair().ctx_tgt, kNMax + 1); }
void BM_DraftDecodeStepShape(benchmark::State & state) { decode_shape(state, pair().ctx_dft, 1); }
void BM_DraftDecodeMirrorShape(benchmark::State & state) { decode_shape(state, pair().ctx_dft, kNMax + 1); }

}   // namespace

BENCHMARK(BM_LoopPerAcceptedToken)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TargetDecodeVerifyShape)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DraftDecodeStepShape)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DraftDecodeMirrorShape)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
