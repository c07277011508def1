// The scheduling pass against the library alone: 1, 2, 4 and 8 slots generate greedily on a
// generated "tarn" model (n_embd 256, 4 layers, f16) through update_slots, and the same sequences
// are decoded directly with the library, one batch of one token per sequence per step followed by
// an argmax per row. Both run in the same benchmark; the counters are aggregate tokens/s of each,
// their ratio, and the share of a pass spent outside the model call. End-of-generation tokens are
// masked on both sides, so every sequence runs every step and the batches have the same shape.
#include "arch-fixtures/arch-fixture-base.h"
#include "bench-server-model.h"
#include "base/log.h"
#include "engine/slots/server-update-slots.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

constexpr uint32_t N_SEQ_MAX = 8;
constexpr uint32_t N_CTX = 8 * 512;
constexpr int32_t N_STEPS = 128;   // steps per measured round (each sequence stays below 512 positions)
constexpr int N_THREADS = 4;

struct bench_model {
    tarn_test::real_kv_cache_class kv;
    tarn_test::model_dir dir;
    tarn_test::arch_model_ptr model;
    int32_t n_vocab = 0;
    std::vector<bool> eog;   // end-of-generation ids, which neither side may pick

    bench_model() {
        bench_server_model::quiet_logs();
        const tarn_test::arch_desc s = bench_server_model::desc();
        model = tarn_test::load_arch_fixture(tarn_test::make_arch_fixture(s, NABLA_TYPE_F16), dir, "bench-tarn");
        if (!model) {
            fprintf(stderr, "cannot load the generated model\n");
            exit(1);
        }
        n_vocab = (int32_t) s.n_vocab;
        const tarn_vocab * vocab = tarn_model_get_vocab(model.get());
        for (int32_t v = 0; v < n_vocab; v++) {
            eog.push_back(tarn_vocab_is_eog(vocab, v));
        }
    }
};

bench_model & shared_model() {
    static bench_model m;
    return m;
}

tarn_context * new_context(tarn_model * m) {
    return bench_server_model::library_context(m, N_CTX, N_SEQ_MAX, N_THREADS);
}

// The library alone: n sequences, one token each per step, the next token the row's argmax.
double library_round(tarn_context * ctx, int32_t n, const bench_model & bm) {
    tarn_memory_clear(tarn_get_memory(ctx), true);
    tarn_batch_ext * b = tarn_batch_ext_init(ctx);
    std::vector<tarn_token> last((size_t) n);
    for (int32_t i = 0; i < n; i++) {
        last[(size_t) i] = (tarn_token) (1 + i);
    }
    const auto t0 = std::chrono::steady_clock::now();
    bench_server_model::greedy_steps(ctx, b, last, N_STEPS, bm.eog);
    const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    tarn_batch_ext_free(b);
    return (double) n * N_STEPS / sec;
}

// The model call without the task queue's yield: the benchmark runs no queue loop.
struct direct_ops : server_slot_ops {
    double t_decode = 0.0;   // seconds inside the model call
    int64_t n_entries = 0;   // entries decoded (one generated token each after the prompt pass)
    void run_long(server_context &, const std::function<void()> & fn) override { fn(); }
    int32_t process(server_context & ctx, int32_t off, int32_t n, bool any_output) override {
        const auto t0 = std::chrono::steady_clock::now();
        const int32_t ret = server_slot_ops::process(ctx, off, n, any_output);
        n_entries += n;
        t_decode += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        return ret;
    }
};

// The pass: n slots with one-token prompts; the first pass takes the prompts, the next N_STEPS - 1
// passes decode one generated token per slot.
double server_round(server_context & srv, int32_t n, const bench_model & bm, double & outside) {
    tarn_memory_clear(tarn_get_memory(srv.ctx), true);
    for (int32_t i = 0; i < n; i++) {
        server_slot & s = srv.slots[(size_t) i];
        server_slot_release(s, srv.slot_env);
        s.prompt.clear();
        server_task t(SERVER_TASK_TYPE_COMPLETION);
        t.id = 1000 + i;
        t.tokens = server_tokens(std::vector<tarn_token>{(tarn_token) (1 + i)}, false);
        t.params.n_predict = N_STEPS + 8;
        t.params.sampling.temp = 0.0f;
        t.params.cache_prompt = false;
        for (int32_t v = 0; v < bm.n_vocab; v++) {
            if (bm.eog[(size_t) v]) {
                t.params.sampling.logit_bias.push_back({v, -INFINITY});
            }
        }
        if (!launch_slot_with_task(srv, s, t)) {
            fprintf(stderr, "launch failed\n");
            exit(1);
        }
    }
    direct_ops & ops = static_cast<direct_ops &>(*srv.slot_ops);
    ops.t_decode = 0.0;
    ops.n_entries = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (int32_t step = 0; step < N_STEPS; step++) {
        update_slots(srv);
    }
    const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    outside = 1.0 - ops.t_decode / sec;
    if (ops.n_entries != (int64_t) n * N_STEPS) {
        fprintf(stderr, "a slot left the batch early\n");
        exit(1);
    }
    {
        std::lock_guard<std::mutex> lock(srv.task_queue.mutex_tasks);
        srv.task_queue.queue_tasks.clear();   // the passes' NEXT_RESPONSE tasks
    }
    return (double) n * N_STEPS / sec;
}

void BM_update_slots(benchmark::State & state) {
    const int32_t n = (int32_t) state.range(0);
    bench_model & bm = shared_model();
    tarn_context * lib_ctx = new_context(bm.model.get());
    tarn_context * srv_ctx = new_context(bm.model.get());

    std::unique_ptr<server_context> srv = server_context_create();
    srv->model = bm.model.get();
    srv->vocab = tarn_model_get_vocab(bm.model.get());
    srv->ctx = srv_ctx;
    srv->slot_ops = std::make_shared<direct_ops>();
    srv->params_base.n_batch = 64;
    srv->batch.capacity = 64;
    srv->batch.n_embd = 256;
    srv->slots.resize(N_SEQ_MAX);
    for (uint32_t i = 0; i < N_SEQ_MAX; i++) {
        server_slot & s = srv->slots[i];
        s.id = (int32_t) i;
        s.ctx_tgt = srv_ctx;
        s.n_ctx = (int32_t) (N_CTX / N_SEQ_MAX);
    }
    server_token_accept_bind(*srv);
    srv->slot_env.reset = [](server_slot & s) {
        s.task.reset();
        s.t = server_timings();
        s.i_batch = -1;
        s.sampled = -1;
        s.generated = common_token_text();
        s.generated_token_probs.clear();
        s.n_sent_text = 0;
    };

    // warm-up of both (graph allocation, caches)
    double outside = 0.0, outside_sum = 0.0;
    library_round(lib_ctx, n, bm);
    server_round(*srv, n, bm, outside);

    double lib = 0.0, pass = 0.0;
    int rounds = 0;
    for (auto _ : state) {
        lib += library_round(lib_ctx, n, bm);
        pass += server_round(*srv, n, bm, outside);
        outside_sum += outside;
        rounds++;
    }
    state.counters["library_tok/s"] = lib / rounds;
    state.counters["update_slots_tok/s"] = pass / rounds;
    state.counters["ratio"] = pass / lib;
    state.counters["outside_decode"] = outside_sum / rounds;   // share of a pass outside the model call

    for (auto & s : srv->slots) {
        server_slot_release(s, srv->slot_env);
    }
    srv->slots.clear();
    srv->ctx = nullptr;
    srv.reset();
    tarn_free(srv_ctx);
    tarn_free(lib_ctx);
}

}   // namespace

BENCHMARK(BM_update_slots)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK_MAIN();
