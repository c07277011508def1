// One realtime session's reply against the library alone: on a generated "tarn" model (n_embd 256,
// 4 layers, f16) a session holds a slot of a server context whose task loop runs on its own
// thread, and a greedy reply of N_STEPS tokens is asked for through control tasks; the reply
// speed is the tokens over the time from posting the reply request to its final result. The
// library's greedy decode loop (one token per step, argmax of the row) decodes the same number of
// tokens on a context of the same shape. Rounds alternate library, session, library, session...;
// the counters are the median of the per-round ratios (session / library) with their spread
// (quartiles and extremes).
// End-of-generation tokens are masked on both sides, so every reply runs its full length.
#include "arch-fixtures/arch-fixture-base.h"
#include "bench-server-model.h"
#include "engine/tasks/server-dispatch.h"
#include "engine/slots/server-slot-select.h"
#include "engine/slots/server-update-slots.h"
#include "realtime/server-realtime.h"

#include "base/common-tokens.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t N_CTX = 512;
constexpr int32_t N_STEPS = 128;
constexpr int N_THREADS = 4;
constexpr tarn_token PROMPT_TOKEN = 5;

struct bench_model {
    tarn_test::real_kv_cache_class kv;
    tarn_test::model_dir dir;
    tarn_test::arch_model_ptr model;
    std::vector<bool> eog;

    bench_model() {
        bench_server_model::quiet_logs();
        const tarn_test::arch_desc s = bench_server_model::desc();
        tarn_test::arch_fixture f = tarn_test::make_arch_fixture(s, NABLA_TYPE_F16);
        // the reply prompt is text: one user-defined token makes a text that reads as one token in a
        // vocabulary without byte tokens
        std::vector<int32_t> types(s.n_vocab, 1);
        types[PROMPT_TOKEN] = 4;
        f.w.add_arr("tokenizer.nabla.token_type", types);
        model = tarn_test::load_arch_fixture(f, dir, "bench-tarn-realtime");
        if (!model) {
            fprintf(stderr, "cannot load the generated model\n");
            exit(1);
        }
        const tarn_vocab * vocab = tarn_model_get_vocab(model.get());
        for (int32_t v = 0; v < (int32_t) s.n_vocab; v++) {
            eog.push_back(tarn_vocab_is_eog(vocab, v));
        }
    }
};

double library_round(tarn_context * ctx, const bench_model & bm) {
    tarn_memory_clear(tarn_get_memory(ctx), true);
    tarn_batch_ext * b = tarn_batch_ext_init(ctx);
    std::vector<tarn_token> last = {PROMPT_TOKEN};
    const auto t0 = std::chrono::steady_clock::now();
    bench_server_model::greedy_steps(ctx, b, last, N_STEPS, bm.eog);
    const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    tarn_batch_ext_free(b);
    return N_STEPS / sec;
}

bool never() { return false; }

// A server context over the model with one slot, its task loop on a thread and one session on it.
class session_server {
public:
    explicit session_server(const bench_model & bm) {
        ctx_ = bench_server_model::library_context(bm.model.get(), N_CTX, 1, N_THREADS);
        srv_->model = bm.model.get();
        srv_->vocab = tarn_model_get_vocab(bm.model.get());
        srv_->ctx = ctx_;
        srv_->params_base.n_batch = 64;
        srv_->batch.capacity = 64;
        srv_->batch.n_embd = 256;
        srv_->slots.resize(1);
        srv_->slots[0].id = 0;
        srv_->slots[0].ctx_tgt = ctx_;
        srv_->slots[0].n_ctx = (int32_t) N_CTX;
        server_context_bind_loader(*srv_);
        server_context * c = srv_.get();
        srv_->task_queue.callback_update_slots = [c] { update_slots(*c); };
        srv_->slot_env.reset = [](server_slot & s) { reset(s); };
        server_realtime_install(*srv_);
        loop_ = std::thread([this] { srv_->task_queue.start_loop(-1); });

        server_task task(SERVER_TASK_TYPE_REALTIME_SESSION);
        task.id = server_queue_get_new_id(srv_->task_queue);
        task.params.stream = true;
        task.params.completion_id = "sess_bench";
        session_.post_task(std::move(task));
        if (!session_.next(never)) {
            fprintf(stderr, "the session did not start\n");
            exit(1);
        }
        prompt_ = common_token_to_text(srv_->vocab, PROMPT_TOKEN, true);
        if (common_text_to_tokens(srv_->vocab, prompt_, false, true) != std::vector<tarn_token>{PROMPT_TOKEN}) {
            fprintf(stderr, "the prompt text is not one token\n");
            exit(1);
        }
        sampling_.temp = 0.0f;
        sampling_.seed = 1;
        for (int32_t v = 0; v < (int32_t) bm.eog.size(); v++) {
            if (bm.eog[(size_t) v]) {
                sampling_.logit_bias.push_back({v, -INFINITY});
            }
        }
    }
    ~session_server() {
        session_.stop();
        server_queue_terminate(srv_->task_queue);
        loop_.join();
        srv_->slots.clear();
        srv_->ctx = nullptr;
        srv_.reset();
        tarn_free(ctx_);
        server_control_hooks_current() = server_control_hooks_default();
    }

    // A fresh conversation and a reply of N_STEPS tokens to a one-token prompt.
    double round() {
        control(CONTROL_RESET, "", -1);
        const auto t0 = std::chrono::steady_clock::now();
        control(CONTROL_RESPONSE, prompt_, N_STEPS);
        int32_t n_decoded = 0;
        while (true) {
            server_task_result_ptr res = session_.next(never);
            if (!res || res->is_error()) {
                fprintf(stderr, "the reply failed: %s\n", res ? res->to_json().dump().c_str() : "no result");
                exit(1);
            }
            auto * rt = dynamic_cast<server_task_result_realtime *>(res.get());
            if (rt != nullptr && rt->response_done) {
                n_decoded = rt->n_decoded;
                break;
            }
        }
        const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (n_decoded != N_STEPS) {
            fprintf(stderr, "the reply ended after %d tokens\n", n_decoded);
            exit(1);
        }
        return n_decoded / sec;
    }

private:
    void control(server_control_kind kind, const std::string & text, int32_t max_tokens) {
        server_response_reader rd(srv_->task_queue, srv_->result_queue);
        server_task task(SERVER_TASK_TYPE_CONTROL);
        task.id = server_queue_get_new_id(srv_->task_queue);
        task.params.control.action = kind;
        task.params.control.target_id = "sess_bench";
        task.params.control.text = text;
        task.params.control.response_sampling = sampling_;
        task.params.control.value2 = max_tokens;
        rd.post_task(std::move(task));
        const server_task_result_ptr res = rd.next(never);
        rd.stop();
        const auto * ack = dynamic_cast<const server_task_result_control *>(res.get());
        if (ack == nullptr || !ack->success) {
            fprintf(stderr, "a control task was refused\n");
            exit(1);
        }
    }

    std::unique_ptr<server_context> srv_ = server_context_create();
    tarn_context * ctx_ = nullptr;
    std::thread loop_;
    server_response_reader session_{srv_->task_queue, srv_->result_queue};
    common_sampling_params sampling_;
    std::string prompt_;   // one token of the generated vocabulary
};

void BM_realtime_reply(benchmark::State & state) {
    static bench_model bm;
    tarn_context * lib_ctx = bench_server_model::library_context(bm.model.get(), N_CTX, 1, N_THREADS);
    session_server srv(bm);

    // warm-up of both (graph allocation, caches)
    library_round(lib_ctx, bm);
    srv.round();

    std::vector<double> ratios;
    double lib_sum = 0.0, rt_sum = 0.0;
    for (auto _ : state) {
        const double lib = library_round(lib_ctx, bm);
        const double rt = srv.round();
        lib_sum += lib;
        rt_sum += rt;
        ratios.push_back(rt / lib);
    }
    std::sort(ratios.begin(), ratios.end());
    const size_t n = ratios.size();
    state.counters["library_tok/s"] = lib_sum / (double) n;
    state.counters["session_tok/s"] = rt_sum / (double) n;
    state.counters["ratio_median"] = n % 2 == 1 ? ratios[n / 2] : 0.5 * (ratios[n / 2 - 1] + ratios[n / 2]);
    state.counters["ratio_min"] = ratios.front();
    state.counters["ratio_p25"] = ratios[n / 4];
    state.counters["ratio_p75"] = ratios[(3 * n) / 4];
    state.counters["ratio_max"] = ratios.back();
    tarn_free(lib_ctx);
}

}   // namespace

BENCHMARK(BM_realtime_reply)->Unit(benchmark::kMillisecond)->Iterations(31);

BENCHMARK_MAIN();
