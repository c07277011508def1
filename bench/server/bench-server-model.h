#pragma once
// Shared parts of the server benchmarks that compare serving against the library alone: the
// generated model's shape, a library context with the server's batch shape, and the library's own
// greedy decode loop (one token per sequence per step, argmax of each row).
#include "arch-fixtures/arch-fixture-base.h"
#include "base/log.h"
#include "sampling/candidate-row.h"
#include "tarn.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

namespace bench_server_model {

// Only the benchmark's own output on the terminal.
inline void quiet_logs() {
    tarn_log_set([](nabla_log_level, const char *, void *) {}, nullptr);
    common_log_set_threshold(0);
}

// A "tarn" decoder: n_embd 256, 4 layers, 4 heads, 512 tokens.
inline tarn_test::arch_desc desc() {
    tarn_test::arch_desc s;
    s.n_embd = 256;
    s.n_layer = 4;
    s.n_head = 4;
    s.n_head_kv = 4;
    s.n_ff = 1024;
    s.n_vocab = 512;
    s.n_ctx_train = 4096;
    return s;
}

// Batches of 64 (every entry an output), n_seq_max sequences; exits when it cannot be made.
inline tarn_context * library_context(tarn_model * m, uint32_t n_ctx, uint32_t n_seq_max, int n_threads,
                                      uint32_t n_outputs_max = 64) {
    tarn_context_params p = tarn_context_default_params();
    p.n_ctx = n_ctx;
    p.n_batch = 64;
    p.n_ubatch = 64;
    p.n_seq_max = n_seq_max;
    p.n_outputs_max = n_outputs_max;
    p.n_threads = n_threads;
    p.n_threads_batch = n_threads;
    p.no_perf = true;
    tarn_context * ctx = tarn_init_from_model(m, p);
    if (ctx == nullptr) {
        fprintf(stderr, "cannot make a context\n");
        exit(1);
    }
    return ctx;
}

// n_steps steps from position pos0: sequence i takes last[i], and its next token is its row's
// argmax over the tokens not masked; after_step, when set, runs after each step's argmax. The
// seconds spent in the model calls are added to *process_seconds when given. Exits when a decode
// fails.
inline void greedy_steps(tarn_context * ctx, tarn_batch_ext * b, std::vector<tarn_token> & last, int32_t n_steps,
                         const std::vector<bool> & masked, const std::function<void()> & after_step = nullptr,
                         tarn_pos pos0 = 0, double * process_seconds = nullptr) {
    const int32_t n = (int32_t) last.size();
    const int32_t n_vocab = (int32_t) masked.size();
    for (int32_t step = 0; step < n_steps; step++) {
        tarn_batch_ext_clear(b);
        for (int32_t i = 0; i < n; i++) {
            const int32_t idx = tarn_batch_ext_add_token(b, i, last[(size_t) i]);
            const tarn_pos pos = pos0 + step;
            tarn_batch_ext_set_pos_multi(b, idx, &pos);
            tarn_batch_ext_set_output(b, idx, true);
        }
        const auto t0 = std::chrono::steady_clock::now();
        if (tarn_process(ctx, 1, b) != 0) {
            fprintf(stderr, "decode failed\n");
            exit(1);
        }
        tarn_synchronize(ctx);
        if (process_seconds != nullptr) {
            *process_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        }
        for (int32_t i = 0; i < n; i++) {
            const float * row = tarn_get_logits_ith(ctx, i);
            // the row's own winner unless it is masked (then a walk over the unmasked): as lean a
            // pick as the server's greedy one, so the library's step carries no cost it lacks
            int32_t best = (int32_t) common_logits_argmax(row, (size_t) n_vocab);
            if (masked[(size_t) best]) {
                best = -1;
                for (int32_t v = 0; v < n_vocab; v++) {
                    if (!masked[(size_t) v] && (best < 0 || row[v] > row[best])) {
                        best = v;
                    }
                }
            }
            last[(size_t) i] = best;
        }
        if (after_step) {
            after_step();
        }
    }
}

}   // namespace bench_server_model
