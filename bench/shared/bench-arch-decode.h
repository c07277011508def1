#pragma once
// Shared parts of the generated-model decode benchmarks: seeded weight bytes, handles, a context
// per run, one-token decodes, the machine's read bandwidth, and the two measurements (decode rate
// against the bandwidth ceiling; the share of a step that graph building takes).
#include "arch-fixtures/arch-fixture-base.h"
#include "nabla.h"
#include "quant/nabla-quants.h"
#include "tarn.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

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

// n weights of type t: small seeded values (a repeated 64k pattern), converted or quantized with
// the type's own quantizer, so every block holds valid scales.
inline std::vector<uint8_t> weight_bytes(nabla_type t, int64_t n, uint64_t seed) {
    std::vector<uint8_t> out(nabla_row_size(t, n));
    std::mt19937_64 g(seed);
    // 256 rows of 256: a whole number of blocks of every type
    constexpr int64_t k_row = 256;
    std::vector<float> pat((size_t) k_row * k_row);
    std::uniform_real_distribution<float> ud(-0.02f, 0.02f);
    for (float & f : pat) {
        f = ud(g);
    }
    std::vector<uint8_t> enc(nabla_row_size(t, (int64_t) pat.size()));
    const std::vector<float> ones((size_t) k_row, 1.0f);   // for the types that need an importance matrix
    nabla_quantize_chunk(t, pat.data(), enc.data(), 0, k_row, k_row, ones.data());
    for (size_t off = 0; off < out.size(); off += enc.size()) {
        memcpy(out.data() + off, enc.data(), std::min(out.size() - off, enc.size()));
    }
    return out;
}

// n floats drawn uniformly from [lo, hi) by a generator seeded with seed: small f32 tensors whose
// values matter (routers, gates, decays).
inline std::vector<float> uniform_values(size_t n, float lo, float hi, uint32_t seed) {
    std::vector<float> v(n);
    std::mt19937 g(seed);
    std::uniform_real_distribution<float> ud(lo, hi);
    for (float & x : v) {
        x = ud(g);
    }
    return v;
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

// The opening keys of a generated decoder: its architecture, context, width, depth and attention
// heads of head_dim for keys and values alike.
inline void add_attention_keys(tarn_test::nabf_writer & w, const std::string & a, uint32_t n_ctx, int64_t n_embd,
                               int64_t n_layer, int64_t n_head, int64_t n_head_kv, int64_t head_dim) {
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", n_ctx);
    w.add_u32(a + ".embedding_length", (uint32_t) n_embd);
    w.add_u32(a + ".block_count", (uint32_t) n_layer);
    w.add_u32(a + ".attention.head_count", (uint32_t) n_head);
    w.add_u32(a + ".attention.head_count_kv", (uint32_t) n_head_kv);
    w.add_u32(a + ".attention.key_length", (uint32_t) head_dim);
    w.add_u32(a + ".attention.value_length", (uint32_t) head_dim);
}

// The keys of a latent-attention expert decoder (deepseek2 and its relatives): one latent K/V head,
// rotated and unrotated parts, low-rank Q and K/V, leading dense layers, routed experts and one
// shared expert.
struct mla_moe_shape {
    int64_t n_ctx, n_embd, n_layer, n_head, n_lora_q, n_lora_kv, n_rot, n_nope, n_v, n_ff, n_dense, n_expert, n_used,
        n_ff_exp;
};

inline void add_mla_moe_keys(tarn_test::nabf_writer & w, const std::string & a, const mla_moe_shape & s) {
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", (uint32_t) s.n_ctx);
    w.add_u32(a + ".embedding_length", (uint32_t) s.n_embd);
    w.add_u32(a + ".block_count", (uint32_t) s.n_layer);
    w.add_u32(a + ".attention.head_count", (uint32_t) s.n_head);
    w.add_u32(a + ".attention.head_count_kv", 1);
    w.add_u32(a + ".attention.key_length", (uint32_t) (s.n_lora_kv + s.n_rot));
    w.add_u32(a + ".attention.value_length", (uint32_t) s.n_lora_kv);
    w.add_u32(a + ".attention.key_length_mla", (uint32_t) (s.n_nope + s.n_rot));
    w.add_u32(a + ".attention.value_length_mla", (uint32_t) s.n_v);
    w.add_u32(a + ".rope.dimension_count", (uint32_t) s.n_rot);
    w.add_u32(a + ".feed_forward_length", (uint32_t) s.n_ff);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", 1e-6f);
    w.add_u32(a + ".attention.q_lora_rank", (uint32_t) s.n_lora_q);
    w.add_u32(a + ".attention.kv_lora_rank", (uint32_t) s.n_lora_kv);
    w.add_u32(a + ".leading_dense_block_count", (uint32_t) s.n_dense);
    w.add_u32(a + ".expert_count", (uint32_t) s.n_expert);
    w.add_u32(a + ".expert_used_count", (uint32_t) s.n_used);
    w.add_u32(a + ".expert_feed_forward_length", (uint32_t) s.n_ff_exp);
    w.add_u32(a + ".expert_shared_count", 1);
}

// The keys of a Gemma 4 style decoder (gemma4, diffusion-gemma): windowed (window 512) and full
// layers with their own head sizes; is_swa(il) tells a layer's kind.
struct gemma4_shape {
    int64_t n_embd, n_layer, n_ff, n_head, n_head_kv, hd_full, hd_swa;
};

inline void add_gemma4_keys(tarn_test::nabf_writer & w, const std::string & a, const gemma4_shape & s,
                            bool (*is_swa)(int64_t)) {
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 8192);
    w.add_u32(a + ".embedding_length", (uint32_t) s.n_embd);
    w.add_u32(a + ".block_count", (uint32_t) s.n_layer);
    w.add_u32(a + ".feed_forward_length", (uint32_t) s.n_ff);
    w.add_u32(a + ".attention.head_count", (uint32_t) s.n_head);
    w.add_u32(a + ".attention.head_count_kv", (uint32_t) s.n_head_kv);
    w.add_u32(a + ".attention.key_length", (uint32_t) s.hd_full);
    w.add_u32(a + ".attention.value_length", (uint32_t) s.hd_full);
    w.add_u32(a + ".attention.key_length_swa", (uint32_t) s.hd_swa);
    w.add_u32(a + ".attention.value_length_swa", (uint32_t) s.hd_swa);
    w.add_u32(a + ".rope.dimension_count", (uint32_t) s.hd_full);
    w.add_u32(a + ".rope.dimension_count_swa", (uint32_t) s.hd_swa);
    w.add_u32(a + ".attention.sliding_window", 512);
    std::vector<uint32_t> pattern;
    for (int64_t il = 0; il < s.n_layer; il++) {
        pattern.push_back(is_swa(il) ? 1 : 0);
    }
    w.add_arr(a + ".attention.sliding_window_pattern", pattern);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", 1e-6f);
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
// Writes the generated model and sends its pages to disk at once: the kernel would otherwise write
// the gigabytes back while the decode is measured, taking cores from the team.
inline void write_or_exit(const tarn_test::nabf_writer & w, const std::string & path) {
    if (!w.write(path)) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        exit(1);
    }
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0 || fdatasync(fd) != 0) {
        fprintf(stderr, "cannot flush %s\n", path.c_str());
        exit(1);
    }
    close(fd);
}

// Writes the generated model to a temporary file named after stem, removed at exit; returns its
// path. Exits when it cannot write.
inline std::string write_temp_model(const tarn_test::nabf_writer & w, const std::string & stem) {
    static std::vector<std::string> written;
    const std::string path = tarn_test::temp_file_path(stem);
    write_or_exit(w, path);
    if (written.empty()) {
        std::atexit([] {
            for (const std::string & p : written) {
                std::remove(p.c_str());
            }
        });
    }
    written.push_back(path);
    return path;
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
    // Weights read into memory rather than mapped from the file: file pages can be reclaimed
    // between steps (proactive reclaim runs on this kind of machine), and the decode would then
    // measure page faults instead of the kernels.
    mp.load_mode = TARN_LOAD_MODE_NONE;
    model.reset(tarn_model_load_from_file(path, mp));
    if (!model) {
        fprintf(stderr, "cannot load the generated model\n");
        exit(1);
    }
    return model.get();
}

// cb_eval (optional) is handed to the context's scheduler.
inline context_ptr context_for(tarn_model * m, bool reuse, uint32_t n_batch = 64,
                               nabla_backend_sched_eval_callback cb_eval = nullptr, void * cb_eval_data = nullptr) {
    setenv("TARN_GRAPH_REUSE_DISABLE", reuse ? "0" : "1", 1);   // read when the context is made
    tarn_context_params p = tarn_context_default_params();
    p.cb_eval = cb_eval;
    p.cb_eval_user_data = cb_eval_data;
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

using wall_clock = std::chrono::steady_clock;

inline double seconds_between(wall_clock::time_point a, wall_clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

inline double median_of(std::vector<double> v);

// One token per step; the context is remade (untimed) before the cache fills. Reports tokens/s
// (wall-clock time of the timed steps: the main thread's CPU time, the library's default for
// rates, leaves out its waits), the ceiling bandwidth / bytes read per token, and both inputs;
// also tokens/s of the median step and its share of the ceiling, which the stalls a shared virtual
// machine deals out (a descheduled core holds the whole team up for milliseconds) barely move.
inline void run_decode(benchmark::State & state, tarn_model * m, double bytes_per_token, int64_t n_vocab,
                       uint32_t n_batch = 64) {
    const double bw = read_bandwidth();
    context_ptr ctx = context_for(m, true, n_batch);
    batch_ptr b(tarn_batch_ext_init(ctx.get()));
    int64_t pos = 0;
    decode_one(ctx.get(), b.get(), pos++, n_vocab);
    double sec = 0.0;
    std::vector<double> steps;
    for (auto _ : state) {
        if (pos >= 1000) {
            state.PauseTiming();
            b.reset();
            ctx = context_for(m, true, n_batch);
            b.reset(tarn_batch_ext_init(ctx.get()));
            pos = 0;
            state.ResumeTiming();
        }
        const wall_clock::time_point t0 = wall_clock::now();
        decode_one(ctx.get(), b.get(), pos++, n_vocab);
        const double step = seconds_between(t0, wall_clock::now());
        sec += step;
        steps.push_back(step);
    }
    const double median_step = median_of(steps);
    state.counters["tok/s"] = sec > 0.0 ? (double) state.iterations() / sec : 0.0;
    state.counters["median_tok/s"] = median_step > 0.0 ? 1.0 / median_step : 0.0;
    state.counters["median_ceiling_share"] = median_step > 0.0 ? bytes_per_token / bw / median_step : 0.0;
    state.counters["ceiling_tok/s"] = bw / bytes_per_token;
    state.counters["MB/tok"] = bytes_per_token / 1e6;
    state.counters["bandwidth_GB/s"] = bw / 1e9;
}

// When a step's computation starts: the scheduler asks the evaluation callback about the nodes
// before it computes them. The answer "not wanted" keeps the graph computing in one piece.
struct compute_start {
    wall_clock::time_point t;
    bool seen = false;
};

inline bool note_compute_start(struct nabla_tensor *, bool ask, void * data) {
    compute_start * c = (compute_start *) data;
    if (ask && !c->seen) {
        c->t = wall_clock::now();
        c->seen = true;
    }
    return false;
}

inline double median_of(std::vector<double> v) {
    if (v.empty()) {
        return 0.0;
    }
    std::sort(v.begin(), v.end());
    const size_t h = v.size() / 2;
    return v.size() % 2 != 0 ? v[h] : 0.5 * (v[h - 1] + v[h]);
}

// The share of a decode step that graph building takes. Graph building is host work done before
// the computation starts, so it is timed there rather than read off the noisy difference of two
// whole-step times: per step, the time from the call to the start of the computation, with graph
// reuse off (the graph is built and allocated) and on (it is not); the difference of the medians
// is the building. Steps alternate between the two contexts so that both see the same machine.
// step_ms is the median whole step that builds its graph.
// With reuse on, as contexts run by default, a step builds its graph only when the previous graph
// does not fit (the first step, a cache view that grew): the reuse-on context then decodes on to
// the end of its cache untimed, and graphs_built_per_step counts its builds over all its steps;
// graph_build_share_default is that rate times the building, over the median reuse-on step.
inline void run_graph_build(benchmark::State & state, tarn_model * m, int64_t n_vocab, uint32_t n_batch = 64) {
    const int steps = 64;
    const int last_pos = 999;   // the contexts hold 1024 cells
    compute_start starts[2];    // [0] reuse off, [1] reuse on
    std::vector<double> before[2], whole[2];
    int64_t on_steps = 0, on_built = 0;
    for (auto _ : state) {
        state.PauseTiming();
        context_ptr ctx[2] = {context_for(m, false, n_batch, note_compute_start, &starts[0]),
                              context_for(m, true, n_batch, note_compute_start, &starts[1])};
        batch_ptr b[2] = {batch_ptr(tarn_batch_ext_init(ctx[0].get())), batch_ptr(tarn_batch_ext_init(ctx[1].get()))};
        for (int k = 0; k < 2; k++) {
            decode_one(ctx[k].get(), b[k].get(), 0, n_vocab);
        }
        state.ResumeTiming();
        for (int i = 1; i <= steps; i++) {
            for (int k = 0; k < 2; k++) {
                starts[k].seen = false;
                const wall_clock::time_point t0 = wall_clock::now();
                decode_one(ctx[k].get(), b[k].get(), i, n_vocab);
                const wall_clock::time_point t1 = wall_clock::now();
                if (!starts[k].seen) {
                    fprintf(stderr, "the step computed no node\n");
                    exit(1);
                }
                before[k].push_back(seconds_between(t0, starts[k].t));
                whole[k].push_back(seconds_between(t0, t1));
            }
        }
        state.PauseTiming();
        for (int i = steps + 1; i <= last_pos; i++) {
            decode_one(ctx[1].get(), b[1].get(), i, n_vocab);
        }
        // every step of the reuse-on context from position 0 on, the first (which builds) included
        on_steps += last_pos + 1;
        on_built += last_pos + 1 - tarn_perf_context(ctx[1].get()).n_reused;
        state.ResumeTiming();
    }
    const double step = median_of(whole[0]);
    const double build = median_of(before[0]) - median_of(before[1]);
    const double built_per_step = on_steps > 0 ? (double) on_built / (double) on_steps : 0.0;
    const double step_on = median_of(whole[1]);
    state.counters["step_ms"] = step * 1e3;
    state.counters["graph_build_ms"] = build * 1e3;
    state.counters["graph_build_share"] = step > 0.0 ? build / step : 0.0;
    state.counters["graphs_built_per_step"] = built_per_step;
    state.counters["graph_build_share_default"] = step_on > 0.0 ? built_per_step * build / step_on : 0.0;
}

// Two kinds of step timed in turn, per iteration one of each after one untimed step each (which
// builds their graphs); step_a and step_b return a step's seconds. Counters "<a>_ms", "<b>_ms"
// and "<a>_share" (a's time over b's).
template <class StepA, class StepB>
void run_paired(benchmark::State & state, StepA && step_a, StepB && step_b, const std::string & a,
                const std::string & b) {
    step_a();
    step_b();
    double t_a = 0.0, t_b = 0.0;
    for (auto _ : state) {
        t_a += step_a();
        t_b += step_b();
    }
    const double n = (double) state.iterations();
    state.counters[a + "_ms"] = 1e3 * t_a / n;
    state.counters[b + "_ms"] = 1e3 * t_b / n;
    state.counters[a + "_share"] = t_a / t_b;
}

}   // namespace bench_arch
