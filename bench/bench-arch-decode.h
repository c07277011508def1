#pragma once
// Shared parts of the generated-model decode benchmarks: seeded weight bytes, handles, a context
// per run, one-token decodes, the machine's read bandwidth, and the two measurements (decode rate
// against the bandwidth ceiling; the share of a step that graph building takes).
#include "arch-fixtures.h"
#include "nabla.h"
#include "tarn.h"

#include <benchmark/benchmark.h>

#include <algorithm>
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

namespace bench_arch {

constexpr int N_THREADS = 16;

// n weights of type t: small seeded values for F16/F32 (a repeated 64k pattern); for quantized
// types seeded random blocks whose scales are all 0.001, so products stay small.
inline std::vector<uint8_t> weight_bytes(nabla_type t, int64_t n, uint64_t seed) {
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

inline int64_t n_elements(const std::vector<int64_t> & ne) {
    int64_t n = 1;
    for (int64_t d : ne) {
        n *= d;
    }
    return n;
}

// Adds a weight of type t made by weight_bytes; returns its size in bytes.
inline size_t add_weight(tarn_test::nabf_writer & w, const std::string & name, nabla_type t,
                         const std::vector<int64_t> & ne, uint64_t seed) {
    const std::vector<uint8_t> data = weight_bytes(t, n_elements(ne), seed);
    w.add_tensor(name, t, ne, data.data());
    return data.size();
}

// The "tarn" tokenizer with n_vocab plain tokens.
inline void add_vocab(tarn_test::nabf_writer & w, int64_t n_vocab) {
    w.add_str("tokenizer.nabla.model", "tarn");
    std::vector<std::string> tokens;
    for (int64_t i = 0; i < n_vocab; i++) {
        tokens.push_back("t" + std::to_string(i));
    }
    w.add_arr("tokenizer.nabla.tokens", tokens);
}

// Writes the file; exits when it cannot.
inline void write_or_exit(const tarn_test::nabf_writer & w, const std::string & path) {
    if (!w.write(path)) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        exit(1);
    }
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
using model_ptr = std::unique_ptr<tarn_model, model_deleter>;
using context_ptr = std::unique_ptr<tarn_context, context_deleter>;
using batch_ptr = std::unique_ptr<tarn_batch_ext, batch_deleter>;

// Loads the file once with every weight read up front (the decode steps measure compute and memory
// reads, not the file); only errors are logged. Exits when it cannot be loaded.
inline tarn_model * load_once(model_ptr & model, const char * path) {
    if (model) {
        return model.get();
    }
    tarn_log_set(
        [](nabla_log_level level, const char * text, void *) {
            if (level == NABLA_LOG_LEVEL_ERROR) {
                fputs(text, stderr);
            }
        },
        nullptr);
    tarn_model_params mp = tarn_model_default_params();
    mp.lazy_mode = 0;
    model.reset(tarn_model_load_from_file(path, mp));
    if (!model) {
        fprintf(stderr, "cannot load the generated model\n");
        exit(1);
    }
    return model.get();
}

inline context_ptr context_for(tarn_model * m, bool reuse, uint32_t n_batch = 64) {
    setenv("TARN_GRAPH_REUSE_DISABLE", reuse ? "0" : "1", 1);   // read when the context is made
    tarn_context_params p = tarn_context_default_params();
    p.n_ctx = 1024;
    p.n_batch = n_batch;
    p.n_ubatch = n_batch;
    p.n_threads = N_THREADS;
    p.n_threads_batch = N_THREADS;
    p.no_perf = true;
    context_ptr ctx(tarn_init_from_model(m, p));
    if (!ctx) {
        fprintf(stderr, "cannot make a context\n");
        exit(1);
    }
    return ctx;
}

// Decodes n tokens from position p0 in one batch, the last one an output.
inline void decode_tokens(tarn_context * ctx, tarn_batch_ext * b, int64_t p0, int64_t n, int64_t n_vocab) {
    tarn_batch_ext_clear(b);
    for (int64_t i = 0; i < n; i++) {
        const int32_t idx = tarn_batch_ext_add_token(b, 0, (tarn_token) ((p0 + i) * 7919 % n_vocab));
        const tarn_pos p = (tarn_pos) (p0 + i);
        tarn_batch_ext_set_pos_multi(b, idx, &p);
        tarn_batch_ext_set_output(b, idx, i == n - 1);
    }
    if (tarn_process(ctx, 1, b) != 0) {
        fprintf(stderr, "decode failed\n");
        exit(1);
    }
}

inline void decode_one(tarn_context * ctx, tarn_batch_ext * b, int64_t pos, int64_t n_vocab) {
    decode_tokens(ctx, b, pos, 1, n_vocab);
}

// Bytes/s of 16 threads summing a 2 GiB buffer (best of three), measured once per run.
inline double read_bandwidth() {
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

// One token per step; the context is remade (untimed) before the cache fills. Reports tokens/s,
// the ceiling bandwidth / bytes read per token, and both inputs.
inline void run_decode(benchmark::State & state, tarn_model * m, double bytes_per_token, int64_t n_vocab,
                       uint32_t n_batch = 64) {
    const double bw = read_bandwidth();
    context_ptr ctx = context_for(m, true, n_batch);
    batch_ptr b(tarn_batch_ext_init(ctx.get()));
    int64_t pos = 0;
    decode_one(ctx.get(), b.get(), pos++, n_vocab);
    for (auto _ : state) {
        if (pos >= 1000) {
            state.PauseTiming();
            b.reset();
            ctx = context_for(m, true, n_batch);
            b.reset(tarn_batch_ext_init(ctx.get()));
            pos = 0;
            state.ResumeTiming();
        }
        decode_one(ctx.get(), b.get(), pos++, n_vocab);
    }
    state.counters["tok/s"] = benchmark::Counter((double) state.iterations(), benchmark::Counter::kIsRate);
    state.counters["ceiling_tok/s"] = bw / bytes_per_token;
    state.counters["MB/tok"] = bytes_per_token / 1e6;
    state.counters["bandwidth_GB/s"] = bw / 1e9;
}

// The share of a decode step that graph building takes: steps with graph reuse off against on.
inline void run_graph_build(benchmark::State & state, tarn_model * m, int64_t n_vocab, uint32_t n_batch = 64) {
    const int steps = 64;
    double t_on = 0.0, t_off = 0.0;
    for (auto _ : state) {
        for (bool reuse : {true, false}) {
            state.PauseTiming();
            context_ptr ctx = context_for(m, reuse, n_batch);
            batch_ptr b(tarn_batch_ext_init(ctx.get()));
            decode_one(ctx.get(), b.get(), 0, n_vocab);
            state.ResumeTiming();
            const auto t0 = std::chrono::steady_clock::now();
            for (int i = 1; i <= steps; i++) {
                decode_one(ctx.get(), b.get(), i, n_vocab);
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

}   // namespace bench_arch
