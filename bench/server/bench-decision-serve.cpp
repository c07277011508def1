// What a decision request costs over loopback HTTP: 32 choice questions of 4 options (each shown
// twice, the second time reversed: 64 prompts) over a state of 1,000 tokens, POST /v1/kairos on a
// generated "tarn" decoder (n_embd 256, 4 layers, f16, 4 threads) served with 4 slots, against the
// model library decoding the same 64 prompts in the same run at its best: the common head once,
// then the tails four sequences at a time on copies of it, the label logits read at each tail's end
// (checked once against the first prompt decoded alone). The library rounds run on the server's
// loop thread (inside one of its passes), so both sides compute on the same threads. A library
// round and a served round alternate; each round has a fresh state, so no side finds the previous
// round's head cached. Counters: the median of the per-round ratios served / library (goal at most
// 1.10) and their spread (lowest, highest), and the tokens the server's model calls decoded per
// request with the tasks grouped under shared heads against the same requests posted ungrouped
// (goal at most 0.40); the load average of the machine at the start and the end of the run.
#include "bench-arch-decode.h"
#include "bench-server-model.h"
#include "bench-server-serve.h"
#include "base/common-batch.h"
#include "decision-program-model.h"
#include "engine/decision/server-decision-model.h"
#include "engine/decision/server-decision-tasks.h"
#include "engine/decision/server-decision-text.h"
#include "engine/tasks/server-queue.h"
#include "params/common-params.h"
#include "server-test-client.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int32_t N_SLOTS = 4;
constexpr int32_t N_QUESTIONS = 32;
constexpr int32_t N_STATE = 1000;
constexpr int32_t N_BATCH = 512;
constexpr int N_THREADS = 4;

const char * KAIROS = "S:{{ state }}\nQ:{{ instructions }}\n{% for o in options %}{{ o.label }}{{ o.key }};"
                      "{% endfor %}A:";

double load_average() {
    double l = -1.0;
    if (FILE * f = fopen("/proc/loadavg", "r")) {
        if (fscanf(f, "%lf", &l) != 1) {
            l = -1.0;
        }
        fclose(f);
    }
    return l;
}

// The served model calls, counted: entries decoded.
struct counting_ops : server_slot_ops {
    std::atomic<int64_t> n_entries{0};
    std::atomic<int64_t> n_calls{0};
    std::atomic<int64_t> ns_calls{0};
    int32_t process(server_context & ctx, int32_t off, int32_t n, bool any_output) override {
        n_entries += n;
        n_calls++;
        const auto t0 = std::chrono::steady_clock::now();
        const int32_t ret = server_slot_ops::process(ctx, off, n, any_output);
        ns_calls += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
        return ret;
    }
};

// A request over a state of 1000 letters (each one token) drawn from the round's seed.
common_json request_body(uint32_t seed) {
    std::mt19937 rng(seed);
    std::string state;
    for (int32_t i = 0; i < N_STATE; i++) {
        state += (char) ('a' + rng() % 26);
    }
    common_json questions = common_json::object();
    for (int32_t q = 0; q < N_QUESTIONS; q++) {
        const std::string k = std::string(1, (char) ('a' + q % 26)) + std::string(1, (char) ('a' + q / 26));
        questions["q" + k] = {
            {"type", "choice"},
            {"instructions", "which" + k},
            {"criteria", {{"red", nullptr}, {"green", nullptr}, {"blue", nullptr}, {"gray", nullptr}}}};
    }
    return {{"state", state}, {"questions", questions}};
}

class bench_decision {
public:
    bench_decision() {
        bench_server_model::quiet_logs();
        tarn_test::decision_program_shape shape;
        shape.n_embd = 256;
        shape.n_layer = 4;
        shape.n_head = 4;
        shape.n_ff = 1024;
        shape.matrix_type = NABLA_TYPE_F16;
        const std::string path = tarn_test::write_decision_program_model(s.dir, "lev", KAIROS, shape, "bench-lev.nabf");
        p.model.path = path;
        p.fit = false;
        p.n_ctx = N_SLOTS * 2048;
        p.n_batch = N_BATCH;
        p.n_ubatch = N_BATCH;
        p.n_parallel = N_SLOTS;
        p.cpu_params.n_threads = N_THREADS;
        p.cpu_params_batch.n_threads = N_THREADS;
        p.warmup = false;
        p.cache_idle_slots = false;
        p.cache_ram = 0;
        p.hosts = {"127.0.0.1"};
        p.port = 0;
        p.threads_http = 2;
        bench_server_serve::load(*s.ctx, s.routes, p);
        ops = std::make_shared<counting_ops>();
        s.ctx->slot_ops = ops;
        std::function<void()> pass = s.ctx->task_queue.callback_update_slots;
        s.ctx->task_queue.callback_update_slots = [this, pass] {
            const std::vector<std::vector<tarn_token>> * job = nullptr;
            {
                std::lock_guard<std::mutex> lock(lib_mutex);
                job = lib_job;
            }
            if (job != nullptr) {
                const auto t0 = std::chrono::steady_clock::now();
                library_decode(*job);
                const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                std::lock_guard<std::mutex> lock(lib_mutex);
                lib_job = nullptr;
                lib_seconds = t;
                lib_cv.notify_all();
            }
            pass();
        };
        bench_server_serve::serve(*s.ctx, *s.routes, s.http, s.loop);
        // the server's own context settings, with one sequence more (of the same size) for the head
        tarn_context_params cp = common_context_params_from(p);
        cp.n_ctx = cp.n_ctx / N_SLOTS * (N_SLOTS + 1);
        cp.n_seq_max = N_SLOTS + 1;
        cp.n_outputs_max = std::max<uint32_t>(cp.n_outputs_max, cp.n_seq_max);
        cp.no_perf = true;
        lib_ctx = tarn_init_from_model(s.ctx->model, cp);
        if (lib_ctx == nullptr) {
            fprintf(stderr, "cannot make a context\n");
            exit(1);
        }
    }
    ~bench_decision() {
        tarn_free(lib_ctx);
        bench_server_serve::stop(*s.ctx, s.http, s.loop);
    }

    // The prompts the request's tasks carry, in task order.
    std::vector<std::vector<tarn_token>> prompts_of(const common_json & body) {
        const decision_model_config & c = s.ctx->decision_config;
        const std::vector<decision_question> qs = decision_parse_request(c, body, false);
        std::vector<std::vector<tarn_token>> out;
        for (const auto & q : qs) {
            for (int32_t v = 0; v < decision_variant_count(c, q); v++) {
                server_task t(SERVER_TASK_TYPE_DECISION);
                decision_tokenize_prompt(c, body.at("state"), qs, q, v, {}, nullptr, nullptr, t);
                out.push_back(server_tokens_get_text_tokens(t.tokens));
            }
        }
        return out;
    }

    // The library's decode of the prompts on the loop's thread; its seconds.
    double library_round(const std::vector<std::vector<tarn_token>> & prompts) {
        {
            std::lock_guard<std::mutex> lock(lib_mutex);
            lib_job = &prompts;
        }
        server_queue_post_next_response(s.ctx->task_queue);
        std::unique_lock<std::mutex> lock(lib_mutex);
        lib_cv.wait(lock, [&] { return lib_job == nullptr; });
        return lib_seconds;
    }

    // One request; its seconds and the entries the server's model calls decoded for it.
    double served_round(const std::string & body, int64_t & n_entries) {
        const int64_t before = ops->n_entries.load();
        const int64_t calls_before = ops->n_calls.load();
        const int64_t ns_before = ops->ns_calls.load();
        const auto t0 = std::chrono::steady_clock::now();
        const test_client::reply r = test_client::request(s.http.port, "POST", "/v1/kairos", body);
        const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (r.status != 200) {
            fprintf(stderr, "decision request failed: %d %s\n", r.status, r.body.c_str());
            exit(1);
        }
        n_entries = ops->n_entries.load() - before;
        last_calls = ops->n_calls.load() - calls_before;
        last_call_ms = (double) (ops->ns_calls.load() - ns_before) * 1e-6;
        return t;
    }

    int64_t lib_entries = 0;   // entries the last library round decoded
    int64_t last_calls = 0;    // model calls of the last served round
    double last_call_ms = 0;   // time inside those calls

private:
    bench_server_serve::served_context s;
    common_params p;
    std::shared_ptr<counting_ops> ops;
    tarn_context * lib_ctx = nullptr;
    std::mutex lib_mutex;
    std::condition_variable lib_cv;
    const std::vector<std::vector<tarn_token>> * lib_job = nullptr;
    double lib_seconds = 0.0;
    volatile float sink = 0.0f;

    void decode_or_exit(common_batch & b, int32_t n) {
        if (tarn_process(lib_ctx, 1, b.get_sub_batch(0, n)) != 0) {
            fprintf(stderr, "library decode failed\n");
            exit(1);
        }
    }

    void library_decode(const std::vector<std::vector<tarn_token>> & prompts) {
        tarn_memory_t mem = tarn_get_memory(lib_ctx);
        tarn_memory_clear(mem, true);
        size_t head = prompts[0].size() - 1;
        for (const auto & pr : prompts) {
            size_t k = 0;
            while (k < head && k + 1 < pr.size() && pr[k] == prompts[0][k]) {
                k++;
            }
            head = k;
        }
        common_batch b(lib_ctx);
        lib_entries = 0;
        // the common head once, in sequence 0
        for (size_t at = 0; at < head; at += N_BATCH) {
            b.clear();
            const size_t n = std::min<size_t>(N_BATCH, head - at);
            for (size_t i = 0; i < n; i++) {
                b.add_token(prompts[0][at + i], (tarn_pos) (at + i), 0, false);
            }
            decode_or_exit(b, (int32_t) n);
            lib_entries += (int64_t) n;
        }
        // the tails four at a time, each on a copy of the head
        const int32_t n_vocab = tarn_vocab_n_tokens(tarn_model_get_vocab(s.ctx->model));
        for (size_t g = 0; g < prompts.size(); g += N_SLOTS) {
            const size_t g_end = std::min(prompts.size(), g + N_SLOTS);
            b.clear();
            std::vector<int32_t> out_rows;
            for (size_t t = g; t < g_end; t++) {
                const tarn_seq_id seq = (tarn_seq_id) (1 + t - g);
                tarn_memory_seq_rm(mem, seq, -1, -1);
                // a copy into another sequence's stream takes the whole stream: a range would be
                // refused and leave the tail without its head
                tarn_memory_seq_cp(mem, 0, seq, -1, -1);
                for (size_t i = head; i < prompts[t].size(); i++) {
                    b.add_token(prompts[t][i], (tarn_pos) i, seq, i + 1 == prompts[t].size());
                }
                out_rows.push_back((int32_t) b.size() - 1);
            }
            decode_or_exit(b, (int32_t) b.size());
            lib_entries += (int32_t) b.size();
            for (size_t r = 0; r < out_rows.size(); r++) {
                const float * logits = tarn_get_logits_ith(lib_ctx, out_rows[r]);
                sink = sink + logits[n_vocab - 1];
            }
            if (verify_next && g == 0) {
                const float * logits = tarn_get_logits_ith(lib_ctx, out_rows[0]);
                shared_logits.assign(logits, logits + n_vocab);
            }
        }
        if (verify_next) {
            verify_next = false;
            verify_first_prompt(prompts[0], n_vocab);
        }
    }

    // The first prompt decoded alone in one sequence must give the logits its tail gave on the
    // copied head: a reference that drops the head would be cheaper and wrong.
    void verify_first_prompt(const std::vector<tarn_token> & prompt, int32_t n_vocab) {
        tarn_memory_clear(tarn_get_memory(lib_ctx), true);
        common_batch b(lib_ctx);
        for (size_t at = 0; at < prompt.size(); at += N_BATCH) {
            b.clear();
            const size_t n = std::min<size_t>(N_BATCH, prompt.size() - at);
            for (size_t i = 0; i < n; i++) {
                b.add_token(prompt[at + i], (tarn_pos) (at + i), 0, at + i + 1 == prompt.size());
            }
            decode_or_exit(b, (int32_t) n);
        }
        const float * alone = tarn_get_logits_ith(lib_ctx, (int32_t) b.size() - 1);
        float scale = 1e-6f;
        float diff = 0.0f;
        for (int32_t v = 0; v < n_vocab; v++) {
            scale = std::max(scale, std::fabs(alone[v]));
            diff = std::max(diff, std::fabs(alone[v] - shared_logits[(size_t) v]));
        }
        if (diff > 1e-3f * scale) {
            fprintf(stderr, "the library's shared-head decode differs from a lone decode: %g of %g\n", diff, scale);
            exit(1);
        }
    }

public:
    bool verify_next = true;   // the first library round checks itself

private:
    std::vector<float> shared_logits;
};

bench_decision & shared_bench() {
    static bench_decision b;
    return b;
}

void BM_decision_request(benchmark::State & state) {
    bench_decision & b = shared_bench();
    const double load_start = load_average();
    server_decision_services & svc = server_decision_services_current();
    const auto share = svc.share_prefixes;
    uint32_t seed = 1;
    {
        // warm-up of both sides (graphs, buffers)
        const common_json body = request_body(seed++);
        const auto prompts = b.prompts_of(body);
        int64_t n = 0;
        b.library_round(prompts);
        b.served_round(body.dump(), n);
    }
    std::vector<double> ratios;
    std::vector<double> served_ms;
    std::vector<double> library_ms;
    std::vector<double> shared_tokens;
    std::vector<double> token_ratios;
    std::vector<double> build_ms;   // rendering and tokenising the 64 prompts, as the request does
    std::vector<double> calls;
    std::vector<double> call_ms;   // the served round's time inside the model calls
    for (auto _ : state) {
        const common_json body = request_body(seed++);
        const auto t_build = std::chrono::steady_clock::now();
        const auto prompts = b.prompts_of(body);
        build_ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t_build).count());
        const double lib = b.library_round(prompts);
        int64_t n_shared = 0;
        const double srv = b.served_round(body.dump(), n_shared);
        ratios.push_back(srv / lib);
        served_ms.push_back(srv * 1e3);
        library_ms.push_back(lib * 1e3);
        shared_tokens.push_back((double) n_shared);
        calls.push_back((double) b.last_calls);
        call_ms.push_back(b.last_call_ms);
        // the same kind of request (a fresh state again) with the tasks posted ungrouped
        svc.share_prefixes = [](server_context &, std::vector<server_task> &, int32_t) {};
        int64_t n_plain = 0;
        b.served_round(request_body(seed++).dump(), n_plain);
        svc.share_prefixes = share;
        token_ratios.push_back((double) n_shared / (double) n_plain);
    }
    state.counters["ratio_median"] = bench_arch::median_of(ratios);
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
    state.counters["served_ms_median"] = bench_arch::median_of(served_ms);
    state.counters["library_ms_median"] = bench_arch::median_of(library_ms);
    state.counters["library_tokens"] = (double) b.lib_entries;
    state.counters["served_tokens_median"] = bench_arch::median_of(shared_tokens);
    state.counters["token_ratio_median"] = bench_arch::median_of(token_ratios);
    state.counters["token_ratio_max"] = *std::max_element(token_ratios.begin(), token_ratios.end());
    state.counters["prompt_build_ms_median"] = bench_arch::median_of(build_ms);
    state.counters["served_calls_median"] = bench_arch::median_of(calls);
    state.counters["served_call_ms_median"] = bench_arch::median_of(call_ms);
    state.counters["load_start"] = load_start;
    state.counters["load_end"] = load_average();
}

}   // namespace

BENCHMARK(BM_decision_request)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);

BENCHMARK_MAIN();
