// A generated deepseek2-shaped model in q8_0 (~320 MB: latent attention with absorbed keys and
// values, one dense lead layer, then 32 experts with 4 used and one shared expert) on 16 threads:
// - decode: tokens/s against the ceiling read bandwidth / active weight bytes per token (the
//   weights one token reads: attention, the dense block, router, used and shared experts and the
//   head), the bandwidth measured in the same run (16 threads summing a 2 GiB buffer);
// - graph building: the time per decode step that rebuilding the graph adds (graph reuse off
//   against on), as a share of the step.
// The model file is written once per run into the temporary directory and removed at exit.
#include "arch-fixtures.h"
#include "nabf-writer.h"
#include "nabla.h"
#include "tarn.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs two benchmarks on one generated model: each gets it from loaded(), whose first call has
// model() write the file, and then feeds fresh contexts one token at a time through decode_one().
// Function-local statics keep the file record, the loaded model and the measured bandwidth, since
// Google Benchmark may call a benchmark function several times. While model() lays out the tensors
// it adds up the bytes one token reads, and BM_decode divides the bandwidth by that sum. Graph
// reuse is switched through an environment variable, so context_for() sets it before it makes a
// context. A failed write, load, context or decode ends the process with status 1.
constexpr int N_THREADS = 16;
constexpr int64_t N_EMBD = 1024;
constexpr int64_t N_LAYER = 6;
constexpr int64_t N_DENSE = 1;
constexpr int64_t N_HEAD = 16;
constexpr int64_t N_LORA_Q = 384;
constexpr int64_t N_LORA_KV = 256;
// The key width per head is N_NOPE + N_ROT = 64 + 32 = 96; the metadata states this sum and
// attn_q_b has 16 * 96 = 1536 outputs, so both follow when either constant changes.
constexpr int64_t N_ROT = 32;
constexpr int64_t N_NOPE = 64;
constexpr int64_t N_V = 64;
constexpr int64_t N_FF = 2816;
constexpr int64_t N_EXPERT = 32;
constexpr int64_t N_USED = 4;
constexpr int64_t N_FF_EXP = 512;
constexpr int64_t N_VOCAB = 8000;
constexpr nabla_type WT = NABLA_TYPE_Q8_0;

// Random q8_0 blocks with a small scale.
std::vector<uint8_t> weight_bytes(int64_t n, uint64_t seed) {
    std::vector<uint8_t> out(nabla_row_size(WT, n));
    std::mt19937_64 g(seed);
    // Fills eight bytes per draw; std::min shortens the last copy, so a size that is not a
    // multiple of 8 does not write past the end.
    for (size_t i = 0; i < out.size(); i += 8) {
        const uint64_t v = g();
        memcpy(out.data() + i, &v, std::min<size_t>(8, out.size() - i));
    }
    const size_t bsz = nabla_type_size(WT);
    const nabla_fp16_t h = nabla_fp32_to_fp16(0.001f);
    // Has to come after the random fill, because it overwrites the first two bytes of each block,
    // the scale. Random bits there could form a huge, infinite or NaN half float and spoil the
    // results.
    for (size_t b = 0; b * bsz < out.size(); b++) {
        memcpy(out.data() + b * bsz, &h, 2);
    }
    return out;
}

struct model_file {
    std::string path;
    double active_bytes = 0.0;   // weight bytes one decoded token reads
    // Sums only the tensors written through add(), so the norm vectors, the metadata and the token
    // list are not in it.
    double file_bytes = 0.0;
};

// Builds the file on the first call and returns the same record afterwards. A non-empty path marks
// the record as finished, so path is set only after both byte totals are complete.
const model_file & model() {
    static model_file mf;
    if (!mf.path.empty()) {
        return mf;
    }
    tarn_test::nabf_writer w;
    const std::string a = "deepseek2";
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 4096);
    w.add_u32(a + ".embedding_length", (uint32_t) N_EMBD);
    w.add_u32(a + ".block_count", (uint32_t) N_LAYER);
    w.add_u32(a + ".attention.head_count", (uint32_t) N_HEAD);
    w.add_u32(a + ".attention.head_count_kv", 1);
    // 256 + 32 = 288, the same width as the output of attn_kv_a_mqa below; the metadata and the
    // tensor shapes are built from the same constants so that they agree.
    w.add_u32(a + ".attention.key_length", (uint32_t) (N_LORA_KV + N_ROT));
    w.add_u32(a + ".attention.value_length", (uint32_t) N_LORA_KV);
    w.add_u32(a + ".attention.key_length_mla", (uint32_t) (N_NOPE + N_ROT));
    w.add_u32(a + ".attention.value_length_mla", (uint32_t) N_V);
    w.add_u32(a + ".rope.dimension_count", (uint32_t) N_ROT);
    w.add_u32(a + ".feed_forward_length", (uint32_t) N_FF);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", 1e-6f);
    w.add_u32(a + ".attention.q_lora_rank", (uint32_t) N_LORA_Q);
    w.add_u32(a + ".attention.kv_lora_rank", (uint32_t) N_LORA_KV);
    w.add_u32(a + ".leading_dense_block_count", (uint32_t) N_DENSE);
    w.add_u32(a + ".expert_count", (uint32_t) N_EXPERT);
    w.add_u32(a + ".expert_used_count", (uint32_t) N_USED);
    w.add_u32(a + ".expert_feed_forward_length", (uint32_t) N_FF_EXP);
    w.add_u32(a + ".expert_shared_count", 1);
    w.add_str("tokenizer.nabla.model", "tarn");
    std::vector<std::string> tokens;
    for (int64_t i = 0; i < N_VOCAB; i++) {
        tokens.push_back("t" + std::to_string(i));
    }
    w.add_arr("tokenizer.nabla.tokens", tokens);
    uint64_t seed = 1;
    // `share`: the part of the weight one token reads (experts: used / count)
    auto add = [&](const std::string & name, std::vector<int64_t> ne, double share) {
        int64_t n = 1;
        for (int64_t d : ne) {
            n *= d;
        }
        std::vector<uint8_t> data = weight_bytes(n, seed++);
        // With the shares passed below, about 73.4 million weights count per token: 8.2 million in
        // the head, 17.1 in attention, 8.7 in the dense layer and 39.5 in the five expert layers.
        mf.active_bytes += share * (double) data.size();
        mf.file_bytes += (double) data.size();
        w.add_tensor(name, WT, ne, data.data());
    };
    // Norm weights are plain f32 vectors of 1.0 and bypass add(), so they use up no seed and enter
    // neither byte total.
    auto ones = [&](const std::string & name, int64_t n) {
        w.add_tensor_f32(name, {n}, std::vector<float>((size_t) n, 1.0f));
    };
    // The share is 0 because a token needs one row of the embedding, not the whole table; the head
    // has the same shape but is multiplied in full.
    add("token_embd.weight", {N_EMBD, N_VOCAB}, 0.0);
    ones("output_norm.weight", N_EMBD);
    add("output.weight", {N_EMBD, N_VOCAB}, 1.0);
    // 4 / 32 = 0.125: an expert tensor of 1024 * 512 * 32 weights counts as 2097152, which is four
    // experts of 524288 each.
    const double used = (double) N_USED / (double) N_EXPERT;
    for (int64_t il = 0; il < N_LAYER; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        ones(p + "attn_norm.weight", N_EMBD);
        ones(p + "attn_q_a_norm.weight", N_LORA_Q);
        ones(p + "attn_kv_a_norm.weight", N_LORA_KV);
        ones(p + "ffn_norm.weight", N_EMBD);
        add(p + "attn_q_a.weight", {N_EMBD, N_LORA_Q}, 1.0);
        add(p + "attn_q_b.weight", {N_LORA_Q, N_HEAD * (N_NOPE + N_ROT)}, 1.0);
        add(p + "attn_kv_a_mqa.weight", {N_EMBD, N_LORA_KV + N_ROT}, 1.0);
        add(p + "attn_k_b.weight", {N_NOPE, N_LORA_KV, N_HEAD}, 1.0);
        add(p + "attn_v_b.weight", {N_LORA_KV, N_V, N_HEAD}, 1.0);
        add(p + "attn_output.weight", {N_HEAD * N_V, N_EMBD}, 1.0);
        // With N_DENSE = 1 only layer 0 gets the dense tensors; the continue keeps the router and
        // expert tensors out of it, and layers 1 to 5 get those instead.
        if (il < N_DENSE) {
            add(p + "ffn_gate.weight", {N_EMBD, N_FF}, 1.0);
            add(p + "ffn_up.weight", {N_EMBD, N_FF}, 1.0);
            add(p + "ffn_down.weight", {N_FF, N_EMBD}, 1.0);
            continue;
        }
        add(p + "ffn_gate_inp.weight", {N_EMBD, N_EXPERT}, 1.0);
        add(p + "ffn_gate_exps.weight", {N_EMBD, N_FF_EXP, N_EXPERT}, used);
        add(p + "ffn_up_exps.weight", {N_EMBD, N_FF_EXP, N_EXPERT}, used);
        add(p + "ffn_down_exps.weight", {N_FF_EXP, N_EMBD, N_EXPERT}, used);
        add(p + "ffn_gate_shexp.weight", {N_EMBD, N_FF_EXP}, 1.0);
        add(p + "ffn_up_shexp.weight", {N_EMBD, N_FF_EXP}, 1.0);
        add(p + "ffn_down_shexp.weight", {N_FF_EXP, N_EMBD}, 1.0);
    }
    mf.path = tarn_test::temp_file_path("bench-deepseek2-q8_0");
    if (!w.write(mf.path)) {
        fprintf(stderr, "cannot write %s\n", mf.path.c_str());
        exit(1);
    }
    // The lambda needs no capture because mf is static. It is registered after mf was constructed,
    // so at exit it runs before mf is destroyed and can still read the path.
    std::atexit([] { std::remove(mf.path.c_str()); });
    return mf;
}

struct model_deleter {
    void operator()(tarn_model * m) const { tarn_model_free(m); }
};
struct context_deleter {
    void operator()(tarn_context * c) const { tarn_free(c); }
};
struct batch_deleter {
    void operator()(tarn_batch_ext * b) const { tarn_batch_ext_free(b); }
};

// Loads the model once and keeps ownership; callers get a plain pointer that stays valid until
// exit. kv is declared before m, so it exists before the load and is destroyed after the model is
// freed.
tarn_model * loaded() {
    static tarn_test::real_kv_cache_class kv;
    static std::unique_ptr<tarn_model, model_deleter> m;
    if (m) {
        return m.get();
    }
    tarn_log_set(
        [](nabla_log_level level, const char * text, void *) {
            if (level == NABLA_LOG_LEVEL_ERROR) {
                fputs(text, stderr);
            }
        },
        nullptr);
    m.reset(tarn_model_load_from_file(model().path.c_str(), tarn_model_default_params()));
    if (!m) {
        fprintf(stderr, "cannot load the generated model\n");
        exit(1);
    }
    return m.get();
}

// The variable is set on each call, with overwrite on, so a value left by an earlier call with the
// other mode cannot carry over. The caller owns the context and must drop it before the model
// goes.
std::unique_ptr<tarn_context, context_deleter> context_for(tarn_model * m, bool reuse) {
    setenv("TARN_GRAPH_REUSE_DISABLE", reuse ? "0" : "1", 1);   // read when the context is made
    tarn_context_params p = tarn_context_default_params();
    p.n_ctx = 1024;
    p.n_batch = 64;
    p.n_ubatch = 64;
    p.n_threads = N_THREADS;
    p.n_threads_batch = N_THREADS;
    p.no_perf = true;
    std::unique_ptr<tarn_context, context_deleter> ctx(tarn_init_from_model(m, p));
    if (!ctx) {
        fprintf(stderr, "cannot make a context\n");
        exit(1);
    }
    return ctx;
}

// Clears the batch first, since the callers reuse one batch for all steps. The token id is derived
// from the position: 1 gives 7919, 2 gives 15838 % 8000 = 7838; 7919 and 8000 share no factor, so
// ids repeat only after 8000 positions.
void decode_one(tarn_context * ctx, tarn_batch_ext * b, int64_t pos) {
    tarn_batch_ext_clear(b);
    const int32_t idx = tarn_batch_ext_add_token(b, 0, (tarn_token) (pos * 7919 % N_VOCAB));
    const tarn_pos p = (tarn_pos) pos;
    tarn_batch_ext_set_pos_multi(b, idx, &p);
    tarn_batch_ext_set_output(b, idx, true);
    if (tarn_process(ctx, 1, b) != 0) {
        fprintf(stderr, "decode failed\n");
        exit(1);
    }
}

// Bytes/s of 16 threads summing a 2 GiB buffer (best of three).
double read_bandwidth() {
    static double bw = 0.0;
    if (bw > 0.0) {
        return bw;
    }
    // The cast makes the shifts 64-bit: 2^31 bytes / 8 = 2^28 elements. In plain int, 2 << 30
    // would not fit.
    const size_t n = (size_t) 2 << 30 >> 3;
    // Writing a 1 into each element touches all pages before the clock starts, so page faults on
    // first use stay out of the timed sums.
    std::vector<uint64_t> buf(n, 1);
    std::vector<uint64_t> sums(N_THREADS);
    for (int rep = 0; rep < 3; rep++) {
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> th;
        for (int t = 0; t < N_THREADS; t++) {
            th.emplace_back([&, t] {
                // A local sum keeps the threads from writing to neighbouring elements of sums, and
                // so to shared cache lines, inside the loop.
                uint64_t s = 0;
                for (size_t i = n * t / N_THREADS; i < n * (t + 1) / N_THREADS; i++) {
                    s += buf[i];
                }
                sums[t] = s;
            });
        }
        for (auto & x : th) {
            x.join();
        }
        const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        bw = std::max(bw, (double) (n * 8) / sec);
        benchmark::DoNotOptimize(sums.data());
    }
    return bw;
}

// One token per step; the context is remade (untimed) before the cache fills.
void BM_decode(benchmark::State & state) {
    tarn_model * m = loaded();
    const double bw = read_bandwidth();
    auto ctx = context_for(m, true);
    std::unique_ptr<tarn_batch_ext, batch_deleter> b(tarn_batch_ext_init(ctx.get()));
    int64_t pos = 0;
    // Untimed first step: a new context has no earlier graph to reuse, so the loop starts with one
    // already built.
    decode_one(ctx.get(), b.get(), pos++);
    for (auto _ : state) {
        // Positions 0 to 999 are used, which stays below the n_ctx of 1024 set in context_for().
        if (pos >= 1000) {
            state.PauseTiming();
            // The batch was made from the old context, so it is freed while that context still
            // exists. The assignment then makes the new context before it frees the old one.
            b.reset();
            ctx = context_for(m, true);
            b.reset(tarn_batch_ext_init(ctx.get()));
            pos = 0;
            state.ResumeTiming();
        }
        decode_one(ctx.get(), b.get(), pos++);
    }
    const double bytes = model().active_bytes;
    state.counters["tok/s"] = benchmark::Counter((double) state.iterations(), benchmark::Counter::kIsRate);
    // For example, 100 GB/s and 80 MB per token give a ceiling of 1250 tokens/s.
    state.counters["ceiling_tok/s"] = bw / bytes;
    state.counters["active_MB/tok"] = bytes / 1e6;
    state.counters["file_MB"] = model().file_bytes / 1e6;
    state.counters["bandwidth_GB/s"] = bw / 1e9;
}

// The share of a decode step that graph building takes: steps with graph reuse off against on.
void BM_graph_build(benchmark::State & state) {
    tarn_model * m = loaded();
    const int steps = 64;
    double t_on = 0.0, t_off = 0.0;
    for (auto _ : state) {
        for (bool reuse : {true, false}) {
            state.PauseTiming();
            auto ctx = context_for(m, reuse);
            std::unique_ptr<tarn_batch_ext, batch_deleter> b(tarn_batch_ext_init(ctx.get()));
            decode_one(ctx.get(), b.get(), 0);
            state.ResumeTiming();
            // The counters use this clock rather than the benchmark's own; it is read again before
            // b and ctx are destroyed, so their cleanup is not counted.
            const auto t0 = std::chrono::steady_clock::now();
            for (int i = 1; i <= steps; i++) {
                decode_one(ctx.get(), b.get(), i);
            }
            (reuse ? t_on : t_off) +=
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / steps;
        }
    }
    const double n = (double) state.iterations();
    state.counters["step_ms"] = t_off / n * 1e3;
    state.counters["graph_build_ms"] = (t_off - t_on) / n * 1e3;
    // Both sums cover the same number of iterations, so the ratio needs no division by n. With 10
    // ms off and 8 ms on the share is 0.2; noise can make a very small difference negative.
    state.counters["graph_build_share"] = (t_off - t_on) / t_off;
}

}   // namespace

// Real time is chosen because the work is spread over many threads; it is also what the tok/s rate
// is divided by.
BENCHMARK(BM_decode)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_graph_build)->Unit(benchmark::kMillisecond)->Iterations(2);

BENCHMARK_MAIN();
