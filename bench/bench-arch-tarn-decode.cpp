// A generated 1B-shaped "tarn" model (n_embd 2048, 16 layers, 32 heads over 8 KV heads, n_ff
// 8192, 32000 tokens) in q4_0 and f16 on 16 threads:
// - decode: tokens/s against the ceiling read bandwidth / weight bytes per token, the bandwidth
//   measured in the same run (16 threads summing a 2 GiB buffer);
// - graph building: the time per decode step that rebuilding the graph adds (graph reuse off
//   against on), as a share of the step;
// - prompt: 512 tokens in one micro-batch, tokens/s and the GFLOP/s of its matrix products against
//   the rate of the same products (the layer's seven weights and N = 512) run alone.
// The model files are written once per run into the temporary directory and removed at exit.
#include "arch-fixtures.h"
#include "nabf-writer.h"
#include "nabla-cpu-tables.h"
#include "nabla-cpu.h"
#include "nabla.h"
#include "tarn.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int N_THREADS = 16;
constexpr int64_t N_EMBD = 2048;
constexpr int64_t N_LAYER = 16;
constexpr int64_t N_HEAD = 32;
constexpr int64_t N_HEAD_KV = 8;
constexpr int64_t N_FF = 8192;
constexpr int64_t N_VOCAB = 32000;
constexpr int64_t N_PROMPT = 512;
constexpr int64_t N_KV = N_EMBD / N_HEAD * N_HEAD_KV;

// The seven products of one layer: {K, M} of each weight.
const std::vector<std::pair<int64_t, int64_t>> LAYER_SHAPES = {
    {N_EMBD, N_EMBD}, {N_EMBD, N_KV}, {N_EMBD, N_KV}, {N_EMBD, N_EMBD}, {N_EMBD, N_FF}, {N_EMBD, N_FF}, {N_FF, N_EMBD},
};

double layer_weight_elements() {
    double n = 0.0;
    for (const auto & s : LAYER_SHAPES) {
        n += (double) s.first * (double) s.second;
    }
    return n;
}

// Weight bytes fast to make: a repeated random pattern for f16, random blocks with a small scale
// for quantized types.
std::vector<uint8_t> weight_bytes(nabla_type t, int64_t n, uint64_t seed) {
    std::vector<uint8_t> out(nabla_row_size(t, n));
    std::mt19937_64 g(seed);
    if (t == NABLA_TYPE_F16 || t == NABLA_TYPE_F32) {
        std::vector<float> pat(1 << 16);
        std::uniform_real_distribution<float> ud(-0.02f, 0.02f);
        for (float & f : pat) {
            f = ud(g);
        }
        std::vector<uint8_t> enc(nabla_row_size(t, (int64_t) pat.size()));
        if (t == NABLA_TYPE_F32) {
            memcpy(enc.data(), pat.data(), enc.size());
        } else {
            nabla_fp32_to_fp16_row(pat.data(), (nabla_fp16_t *) enc.data(), (int64_t) pat.size());
        }
        for (size_t off = 0; off < out.size(); off += enc.size()) {
            memcpy(out.data() + off, enc.data(), std::min(out.size() - off, enc.size()));
        }
        return out;
    }
    for (size_t i = 0; i < out.size(); i += 8) {
        const uint64_t v = g();
        memcpy(out.data() + i, &v, std::min<size_t>(8, out.size() - i));
    }
    const size_t bsz = nabla_type_size(t);
    const nabla_fp16_t h = nabla_fp32_to_fp16(0.001f);
    for (size_t b = 0; b * bsz < out.size(); b++) {
        memcpy(out.data() + b * bsz, &h, 2);
    }
    return out;
}

struct model_file {
    std::string path;
    double weight_bytes_per_token = 0.0;   // every weight but the token embedding, which is read by row
};

const model_file & model_of(nabla_type t) {
    static std::map<nabla_type, model_file> files;
    auto it = files.find(t);
    if (it != files.end()) {
        return it->second;
    }
    tarn_test::nabf_writer w;
    const std::string a = "tarn";
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 4096);
    w.add_u32(a + ".embedding_length", (uint32_t) N_EMBD);
    w.add_u32(a + ".block_count", (uint32_t) N_LAYER);
    w.add_u32(a + ".attention.head_count", (uint32_t) N_HEAD);
    w.add_u32(a + ".attention.head_count_kv", (uint32_t) N_HEAD_KV);
    w.add_u32(a + ".feed_forward_length", (uint32_t) N_FF);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", 1e-5f);
    w.add_str("tokenizer.nabla.model", "tarn");
    std::vector<std::string> tokens;
    for (int64_t i = 0; i < N_VOCAB; i++) {
        tokens.push_back("t" + std::to_string(i));
    }
    w.add_arr("tokenizer.nabla.tokens", tokens);
    model_file mf;
    uint64_t seed = 1;
    auto add = [&](const std::string & name, nabla_type type, int64_t k, int64_t m, bool counted) {
        std::vector<uint8_t> data = weight_bytes(type, k * m, seed++);
        if (counted) {
            mf.weight_bytes_per_token += (double) data.size();
        }
        w.add_tensor(name, type, m > 1 ? std::vector<int64_t>{k, m} : std::vector<int64_t>{k}, data.data());
    };
    std::vector<float> ones((size_t) N_EMBD, 1.0f);
    add("token_embd.weight", t, N_EMBD, N_VOCAB, false);
    w.add_tensor_f32("output_norm.weight", {N_EMBD}, ones);
    add("output.weight", t, N_EMBD, N_VOCAB, true);
    const char * names[] = {"attn_q", "attn_k", "attn_v", "attn_output", "ffn_gate", "ffn_up", "ffn_down"};
    for (int64_t il = 0; il < N_LAYER; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        w.add_tensor_f32(p + "attn_norm.weight", {N_EMBD}, ones);
        w.add_tensor_f32(p + "ffn_norm.weight", {N_EMBD}, ones);
        for (size_t i = 0; i < LAYER_SHAPES.size(); i++) {
            add(p + names[i] + ".weight", t, LAYER_SHAPES[i].first, LAYER_SHAPES[i].second, true);
        }
    }
    mf.path = tarn_test::temp_file_path(std::string("bench-tarn-") + nabla_type_name(t));
    if (!w.write(mf.path)) {
        fprintf(stderr, "cannot write %s\n", mf.path.c_str());
        exit(1);
    }
    std::atexit([] {
        for (const auto & f : files) {
            std::remove(f.second.path.c_str());
        }
    });
    return files[t] = mf;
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

// The KV cache class in the memory table for the whole run.
tarn_test::real_kv_cache_class & kv_cache_class() {
    static tarn_test::real_kv_cache_class c;
    return c;
}

tarn_model * loaded(nabla_type t) {
    kv_cache_class();
    static std::map<nabla_type, std::unique_ptr<tarn_model, model_deleter>> models;
    auto it = models.find(t);
    if (it != models.end()) {
        return it->second.get();
    }
    tarn_log_set(
        [](nabla_log_level level, const char * text, void *) {
            if (level == NABLA_LOG_LEVEL_ERROR) {
                fputs(text, stderr);
            }
        },
        nullptr);
    tarn_model * m = tarn_model_load_from_file(model_of(t).path.c_str(), tarn_model_default_params());
    if (m == nullptr) {
        fprintf(stderr, "cannot load the generated model\n");
        exit(1);
    }
    models[t].reset(m);
    return m;
}

std::unique_ptr<tarn_context, context_deleter> context_for(tarn_model * m, bool reuse) {
    // read when the context is made
    setenv("TARN_GRAPH_REUSE_DISABLE", reuse ? "0" : "1", 1);
    tarn_context_params p = tarn_context_default_params();
    p.n_ctx = 1024;
    p.n_batch = N_PROMPT;
    p.n_ubatch = N_PROMPT;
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

// Decodes n tokens from position p0 in one batch, the last one an output.
void decode(tarn_context * ctx, tarn_batch_ext * b, int64_t p0, int64_t n) {
    tarn_batch_ext_clear(b);
    for (int64_t i = 0; i < n; i++) {
        const int32_t idx = tarn_batch_ext_add_token(b, 0, (tarn_token) ((p0 + i) * 7919 % N_VOCAB));
        const tarn_pos p = (tarn_pos) (p0 + i);
        tarn_batch_ext_set_pos_multi(b, idx, &p);
        tarn_batch_ext_set_output(b, idx, i == n - 1);
    }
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
    const size_t n = (size_t) 2 << 30 >> 3;
    std::vector<uint64_t> buf(n, 1);
    std::vector<uint64_t> sums(N_THREADS);
    for (int rep = 0; rep < 3; rep++) {
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> th;
        for (int t = 0; t < N_THREADS; t++) {
            th.emplace_back([&, t] {
                const size_t a = n * t / N_THREADS;
                const size_t e = n * (t + 1) / N_THREADS;
                uint64_t s = 0;
                for (size_t i = a; i < e; i++) {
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

void BM_read_bandwidth(benchmark::State & state) {
    for (auto _ : state) {
        state.counters["GB/s"] = read_bandwidth() / 1e9;
    }
}

// One token per step; the context is remade (untimed) before the cache fills.
void BM_decode(benchmark::State & state, nabla_type t) {
    tarn_model * m = loaded(t);
    const double bw = read_bandwidth();
    auto ctx = context_for(m, true);
    std::unique_ptr<tarn_batch_ext, batch_deleter> b(tarn_batch_ext_init(ctx.get()));
    int64_t pos = 0;
    decode(ctx.get(), b.get(), pos++, 1);
    for (auto _ : state) {
        if (pos >= 1000) {
            state.PauseTiming();
            b.reset();
            ctx = context_for(m, true);
            b.reset(tarn_batch_ext_init(ctx.get()));
            pos = 0;
            state.ResumeTiming();
        }
        decode(ctx.get(), b.get(), pos++, 1);
    }
    const double bytes = model_of(t).weight_bytes_per_token;
    state.counters["tok/s"] = benchmark::Counter((double) state.iterations(), benchmark::Counter::kIsRate);
    state.counters["ceiling_tok/s"] = bw / bytes;
    state.counters["weight_MB/tok"] = bytes / 1e6;
    state.counters["bandwidth_GB/s"] = bw / 1e9;
}

// The share of a decode step that graph building takes: steps with graph reuse off against on.
void BM_graph_build(benchmark::State & state, nabla_type t) {
    tarn_model * m = loaded(t);
    const int steps = 64;
    double t_on = 0.0, t_off = 0.0;
    for (auto _ : state) {
        for (bool reuse : {true, false}) {
            state.PauseTiming();
            auto ctx = context_for(m, reuse);
            std::unique_ptr<tarn_batch_ext, batch_deleter> b(tarn_batch_ext_init(ctx.get()));
            decode(ctx.get(), b.get(), 0, 1);
            state.ResumeTiming();
            const auto t0 = std::chrono::steady_clock::now();
            for (int i = 1; i <= steps; i++) {
                decode(ctx.get(), b.get(), i, 1);
            }
            const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            (reuse ? t_on : t_off) += sec / steps;
        }
    }
    const double n = (double) state.iterations();
    state.counters["step_ms"] = t_off / n * 1e3;
    state.counters["graph_build_ms"] = (t_off - t_on) / n * 1e3;
    state.counters["graph_build_share"] = (t_off - t_on) / t_off;
}

// GFLOP/s of the layer's seven products with N = 512 rows alone (16 threads).
double gemm_rate(nabla_type t) {
    nabla_cpu_init();
    size_t mem = 64u << 20;
    for (const auto & s : LAYER_SHAPES) {
        mem += nabla_row_size(t, s.first) * s.second + (size_t) (s.first + s.second) * N_PROMPT * 4 + 4096;
    }
    nabla_context * ctx = nabla_init({mem, nullptr, false});
    nabla_cgraph * gf = nabla_new_graph(ctx);
    uint64_t seed = 100;
    for (const auto & s : LAYER_SHAPES) {
        nabla_tensor * wt = nabla_new_tensor_2d(ctx, t, s.first, s.second);
        const std::vector<uint8_t> data = weight_bytes(t, s.first * s.second, seed++);
        memcpy(wt->data, data.data(), data.size());
        nabla_tensor * x = nabla_new_tensor_2d(ctx, NABLA_TYPE_F32, s.first, N_PROMPT);
        for (int64_t i = 0; i < s.first * N_PROMPT; i++) {
            ((float *) x->data)[i] = (float) ((i * 2654435761u) % 1000) * 1e-3f - 0.5f;
        }
        nabla_graph_expand(gf, nabla_mul_mat(ctx, wt, x));
    }
    nabla_cplan plan = nabla_graph_plan(gf, N_THREADS, nullptr);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();
    nabla_graph_compute(gf, &plan);
    double best = 1e30;
    for (int rep = 0; rep < 5; rep++) {
        const auto t0 = std::chrono::steady_clock::now();
        nabla_graph_compute(gf, &plan);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    nabla_free(ctx);
    return 2.0 * layer_weight_elements() * N_PROMPT / best / 1e9;
}

// 512 tokens in one micro-batch; the context is remade (untimed) for every prompt.
void BM_prompt(benchmark::State & state, nabla_type t) {
    tarn_model * m = loaded(t);
    const double gemm = gemm_rate(t);
    for (auto _ : state) {
        state.PauseTiming();
        auto ctx = context_for(m, true);
        std::unique_ptr<tarn_batch_ext, batch_deleter> b(tarn_batch_ext_init(ctx.get()));
        state.ResumeTiming();
        decode(ctx.get(), b.get(), 0, N_PROMPT);
        state.PauseTiming();
        b.reset();
        ctx.reset();
        state.ResumeTiming();
    }
    // the products of the layers (the head runs for one output row only)
    const double flops = 2.0 * layer_weight_elements() * N_LAYER * N_PROMPT;
    state.counters["tok/s"] = benchmark::Counter((double) state.iterations() * N_PROMPT, benchmark::Counter::kIsRate);
    state.counters["GFLOP/s"] = benchmark::Counter(flops * state.iterations() / 1e9, benchmark::Counter::kIsRate);
    state.counters["gemm_GFLOP/s"] = gemm;
}

}   // namespace

BENCHMARK(BM_read_bandwidth)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_decode, q4_0, NABLA_TYPE_Q4_0)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(BM_decode, f16, NABLA_TYPE_F16)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(BM_graph_build, q4_0, NABLA_TYPE_Q4_0)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(BM_prompt, q4_0, NABLA_TYPE_Q4_0)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_prompt, f16, NABLA_TYPE_F16)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
