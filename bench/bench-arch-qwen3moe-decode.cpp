// A generated "qwen3moe" model (n_embd 2048, 24 layers, 32 heads of 128 over 4 KV heads, 64
// experts of width 512 with 8 used per token, 32000 tokens) in q4_0 on 16 threads:
// - decode: tokens/s against the ceiling read bandwidth / bytes read per token (every dense
//   weight plus the 8 used experts' weights of each layer), the bandwidth measured in the same run
//   (16 threads summing a 2 GiB buffer);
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

// Measures one-token decoding of a generated mixture-of-experts model in two benchmarks that share
// one file and one loaded model. The first call of loaded() has model_path() write the file; later
// calls, including repeated runs by Google Benchmark, find the result in function-local statics.
// The byte count gathered while the tensors are written becomes the divisor for the decode
// ceiling. Each measurement makes its own context through context_for(), which fixes the graph
// reuse mode at that moment, and advances it by one position per decode_one() call. Errors in
// writing, loading, making a context or decoding print a message and exit with status 1.
constexpr int N_THREADS = 16;
constexpr int64_t N_EMBD = 2048;
constexpr int64_t N_LAYER = 24;
constexpr int64_t N_HEAD = 32;
constexpr int64_t N_HEAD_KV = 4;
// Set apart from N_EMBD: 32 heads of 128 make 4096 attention outputs, twice the embedding width,
// so attn_output maps 4096 back to 2048.
constexpr int64_t HEAD = 128;
constexpr int64_t N_EXPERT = 64;
constexpr int64_t N_EXPERT_USED = 8;
constexpr int64_t N_FF_EXP = 512;
constexpr int64_t N_VOCAB = 32000;
constexpr nabla_type TYPE = NABLA_TYPE_Q4_0;

// Random quantized blocks with a small scale: fast to make, finite results.
std::vector<uint8_t> weight_bytes(int64_t n, uint64_t seed) {
    std::vector<uint8_t> out(nabla_row_size(TYPE, n));
    std::mt19937_64 g(seed);
    // One 64-bit draw fills eight bytes; the last copy is cut to the bytes that are left, so out
    // is never overrun.
    for (size_t i = 0; i < out.size(); i += 8) {
        const uint64_t v = g();
        memcpy(out.data() + i, &v, std::min<size_t>(8, out.size() - i));
    }
    const size_t bsz = nabla_type_size(TYPE);
    const nabla_fp16_t h = nabla_fp32_to_fp16(0.001f);
    // Runs after the fill so that the fixed scale replaces the random first two bytes of each
    // block; left random, they could decode to infinity or NaN.
    for (size_t b = 0; b * bsz < out.size(); b++) {
        memcpy(out.data() + b * bsz, &h, 2);
    }
    return out;
}

struct model_file {
    std::string path;
    double bytes_per_token = 0.0;   // dense weights plus the used experts (not the token embedding)
};

// Returns the file record, not just the path. The first call generates everything; path is
// assigned last, after bytes_per_token is complete, because a non-empty path is the test for a
// finished record.
const model_file & model_path() {
    static model_file mf;
    if (!mf.path.empty()) {
        return mf;
    }
    tarn_test::nabf_writer w;
    const std::string a = "qwen3moe";
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 4096);
    w.add_u32(a + ".embedding_length", (uint32_t) N_EMBD);
    w.add_u32(a + ".block_count", (uint32_t) N_LAYER);
    w.add_u32(a + ".attention.head_count", (uint32_t) N_HEAD);
    w.add_u32(a + ".attention.head_count_kv", (uint32_t) N_HEAD_KV);
    // The head width is stated outright because it does not follow from the other values: 2048 /
    // 32 would give 64, while the tensors below are sized for 128.
    w.add_u32(a + ".attention.key_length", (uint32_t) HEAD);
    w.add_u32(a + ".attention.value_length", (uint32_t) HEAD);
    w.add_u32(a + ".feed_forward_length", 6144);
    w.add_u32(a + ".expert_feed_forward_length", (uint32_t) N_FF_EXP);
    w.add_u32(a + ".expert_count", (uint32_t) N_EXPERT);
    w.add_u32(a + ".expert_used_count", (uint32_t) N_EXPERT_USED);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", 1e-6f);
    w.add_str("tokenizer.nabla.model", "tarn");
    std::vector<std::string> tokens;
    for (int64_t i = 0; i < N_VOCAB; i++) {
        tokens.push_back("t" + std::to_string(i));
    }
    w.add_arr("tokenizer.nabla.tokens", tokens);
    uint64_t seed = 1;
    // share: the fraction of the tensor a token reads
    auto add = [&](const std::string & name, std::vector<int64_t> ne, double share) {
        int64_t n = 1;
        for (int64_t d : ne) {
            n *= d;
        }
        // The seed goes up by one per tensor, so contents differ between tensors but are the same
        // in each run; a new add() call in the middle changes the data of all later ones.
        std::vector<uint8_t> data = weight_bytes(n, seed++);
        mf.bytes_per_token += share * (double) data.size();
        w.add_tensor(name, TYPE, ne, data.data());
    };
    std::vector<float> ones((size_t) N_EMBD, 1.0f);
    std::vector<float> head_ones((size_t) HEAD, 1.0f);
    // Left out of the count with share 0, since a token takes a single row from this table;
    // output.weight has the same shape and counts in full.
    add("token_embd.weight", {N_EMBD, N_VOCAB}, 0.0);
    w.add_tensor_f32("output_norm.weight", {N_EMBD}, ones);
    add("output.weight", {N_EMBD, N_VOCAB}, 1.0);
    // 8 / 64 = 0.125. An expert tensor holds 2048 * 512 * 64 = 67108864 weights, of which 8388608
    // count for one token.
    const double used = (double) N_EXPERT_USED / (double) N_EXPERT;
    for (int64_t il = 0; il < N_LAYER; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        w.add_tensor_f32(p + "attn_norm.weight", {N_EMBD}, ones);
        w.add_tensor_f32(p + "ffn_norm.weight", {N_EMBD}, ones);
        w.add_tensor_f32(p + "attn_q_norm.weight", {HEAD}, head_ones);
        w.add_tensor_f32(p + "attn_k_norm.weight", {HEAD}, head_ones);
        add(p + "attn_q.weight", {N_EMBD, HEAD * N_HEAD}, 1.0);
        add(p + "attn_k.weight", {N_EMBD, HEAD * N_HEAD_KV}, 1.0);
        add(p + "attn_v.weight", {N_EMBD, HEAD * N_HEAD_KV}, 1.0);
        add(p + "attn_output.weight", {HEAD * N_HEAD, N_EMBD}, 1.0);
        // The router gets varied f32 values, because equal weights would give each expert the same
        // score. Seeding with the layer index makes layers differ and runs repeat.
        std::vector<float> router((size_t) (N_EMBD * N_EXPERT));
        std::mt19937 g((uint32_t) il);
        std::uniform_real_distribution<float> ud(-0.05f, 0.05f);
        for (float & x : router) {
            x = ud(g);
        }
        w.add_tensor_f32(p + "ffn_gate_inp.weight", {N_EMBD, N_EXPERT}, router);
        // Added by hand because the f32 router bypasses add(): 2048 * 64 * 4 = 524288 bytes per
        // layer, about 12.6 MB over 24 layers. The norm vectors are not counted.
        mf.bytes_per_token += (double) router.size() * 4.0;
        add(p + "ffn_gate_exps.weight", {N_EMBD, N_FF_EXP, N_EXPERT}, used);
        add(p + "ffn_up_exps.weight", {N_EMBD, N_FF_EXP, N_EXPERT}, used);
        add(p + "ffn_down_exps.weight", {N_FF_EXP, N_EMBD, N_EXPERT}, used);
    }
    mf.path = tarn_test::temp_file_path("bench-qwen3moe-q4_0");
    if (!w.write(mf.path)) {
        fprintf(stderr, "cannot write %s\n", mf.path.c_str());
        exit(1);
    }
    // Registered only once the file is written. mf is static, so the lambda reaches it without a
    // capture, and it is still alive when the handler runs because it was constructed before the
    // registration.
    std::atexit([] { std::remove(mf.path.c_str()); });
    return mf;
}

// The three deleters tie the C-style free functions to unique_ptr, which calls them only for
// non-null pointers.
struct model_deleter {
    void operator()(tarn_model * m) const { tarn_model_free(m); }
};
struct context_deleter {
    void operator()(tarn_context * c) const { tarn_free(c); }
};
struct batch_deleter {
    void operator()(tarn_batch_ext * b) const { tarn_batch_ext_free(b); }
};

// Loads on the first call and hands out a non-owning pointer after that. The order of the two
// statics matters: kv is constructed before the model is loaded and outlives it at exit.
tarn_model * loaded() {
    static tarn_test::real_kv_cache_class kv;
    static std::unique_ptr<tarn_model, model_deleter> model;
    if (model) {
        return model.get();
    }
    // Installed before the load so that its messages below error level are dropped too and do not
    // mix with the benchmark output.
    tarn_log_set(
        [](nabla_log_level level, const char * text, void *) {
            if (level == NABLA_LOG_LEVEL_ERROR) {
                fputs(text, stderr);
            }
        },
        nullptr);
    tarn_model_params mp = tarn_model_default_params();
    // every weight read up front: the decode steps measure compute and memory reads, not the file
    mp.lazy_mode = 0;
    model.reset(tarn_model_load_from_file(model_path().path.c_str(), mp));
    if (!model) {
        fprintf(stderr, "cannot load the generated model\n");
        exit(1);
    }
    return model.get();
}

// Makes a context the caller owns. The environment variable applies to the whole process, so it
// has to be written again before each context is made, whichever mode the last one had.
std::unique_ptr<tarn_context, context_deleter> context_for(tarn_model * m, bool reuse) {
    // read when the context is made
    setenv("TARN_GRAPH_REUSE_DISABLE", reuse ? "0" : "1", 1);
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

// The batch is emptied first, or it would still hold the token of the previous step. Ids wrap at
// the vocabulary size: position 4 gives 31676, position 5 gives 39595 % 32000 = 7595. The one
// token is marked as an output, so each step also runs the head.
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
    // Zero means not measured yet; later calls return the stored value without allocating the
    // buffer again.
    if (bw > 0.0) {
        return bw;
    }
    const size_t n = (size_t) 2 << 30 >> 3;
    std::vector<uint64_t> buf(n, 1);
    std::vector<uint64_t> sums(N_THREADS);
    for (int rep = 0; rep < 3; rep++) {
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> th;
        for (int t = 0; t < N_THREADS; t++) {
            th.emplace_back([&, t] {
                uint64_t s = 0;
                // Thread t covers n * t / 16 up to n * (t + 1) / 16, 16777216 elements each. One
                // slice ends where the next begins, so none is skipped or read twice.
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
        // Keeps the fastest of the repetitions, since other load on the machine can only lower the
        // figure.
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
    // Declared after ctx so that on return the batch is freed before the context it was made from.
    std::unique_ptr<tarn_batch_ext, batch_deleter> b(tarn_batch_ext_init(ctx.get()));
    int64_t pos = 0;
    decode_one(ctx.get(), b.get(), pos++);
    for (auto _ : state) {
        // The limit keeps positions within 0 to 999, under the 1024 of n_ctx; a higher limit needs
        // a larger context in context_for().
        if (pos >= 1000) {
            state.PauseTiming();
            // Same order as at scope end: batch first, then context. The new context exists before
            // the assignment frees the old one, so for a moment both take up memory.
            b.reset();
            ctx = context_for(m, true);
            b.reset(tarn_batch_ext_init(ctx.get()));
            pos = 0;
            state.ResumeTiming();
        }
        decode_one(ctx.get(), b.get(), pos++);
    }
    const double bytes = model_path().bytes_per_token;
    state.counters["tok/s"] = benchmark::Counter((double) state.iterations(), benchmark::Counter::kIsRate);
    // Bytes per second over bytes per token gives tokens per second: 100 GB/s and 500 MB would
    // allow 200.
    state.counters["ceiling_tok/s"] = bw / bytes;
    state.counters["MB/tok"] = bytes / 1e6;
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
            // Position 0 is decoded before the clock starts, so both modes enter the timed steps
            // with one graph already built; the loop then uses positions 1 to 64.
            decode_one(ctx.get(), b.get(), 0);
            state.ResumeTiming();
            const auto t0 = std::chrono::steady_clock::now();
            for (int i = 1; i <= steps; i++) {
                decode_one(ctx.get(), b.get(), i);
            }
            const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            (reuse ? t_on : t_off) += sec / steps;
        }
    }
    const double n = (double) state.iterations();
    state.counters["step_ms"] = t_off / n * 1e3;
    // Both modes decode the same tokens at the same positions, so the difference is put down to
    // rebuilding the graph. It is a small gap between two timings, and noise can push it below
    // zero.
    state.counters["graph_build_ms"] = (t_off - t_on) / n * 1e3;
    state.counters["graph_build_share"] = (t_off - t_on) / t_off;
}

}   // namespace

BENCHMARK(BM_decode)->Unit(benchmark::kMillisecond)->MinTime(2.0);
// Two iterations of both modes give 2 * 2 * 64 = 256 measured steps.
BENCHMARK(BM_graph_build)->Unit(benchmark::kMillisecond)->Iterations(2);

BENCHMARK_MAIN();
