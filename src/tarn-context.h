// The inference context: resolved parameters, backends, memory module, batch allocator and the
// bookkeeping of one model's evaluation.
#pragma once

#include "nabla-backend.h"
#include "tarn-batch.h"
#include "tarn-cparams.h"
#include "tarn-memory.h"
#include "tarn.h"

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

struct tarn_backend_deleter {
    void operator()(nabla_backend_t backend) const { nabla_backend_free(backend); }
};
using tarn_backend_holder = std::unique_ptr<struct nabla_backend, tarn_backend_deleter>;

struct tarn_context {
    // Throws std::runtime_error with the reason when the context cannot be made.
    tarn_context(const tarn_model & model, tarn_context_params params);
    ~tarn_context();

    tarn_context(const tarn_context &) = delete;
    tarn_context & operator=(const tarn_context &) = delete;

    // Attaches (or with null removes) the backend sampler chain of a sequence; true when the
    // sequence's sampling runs on the backend (or a null sampler was handled).
    bool set_sampler(tarn_seq_id seq_id, tarn_sampler * sampler);

    const tarn_model * model;
    tarn_cparams cparams;

    // Captured layer inputs, one host array per layer input (n_layer + 1).
    std::vector<std::vector<float>> embd_layer_inp;

    std::map<tarn_seq_id, tarn_sampler *> samplers;   // backend sampler chains, borrowed
    std::vector<tarn_token> sampling_token_ids;       // 0 .. n_vocab - 1

    tarn_memory_ptr memory;
    std::unique_ptr<tarn_batch_allocr> balloc;

    bool sched_need_reserve = true;

    nabla_backend_t backend_cpu = nullptr;
    std::vector<tarn_backend_holder> backends;

    nabla_abort_callback abort_callback = nullptr;
    void * abort_callback_data = nullptr;

    std::vector<std::pair<nabla_backend_t, nabla_backend_set_n_threads_t>> set_n_threads_fns;

    std::vector<nabla_backend_t> backend_ptrs;
    std::vector<nabla_backend_buffer_type_t> backend_buft;
    std::vector<size_t> backend_buf_exp_size;

    bool graph_reuse_disable = false;
    bool has_evaluated_once = false;

    int64_t t_start_us = 0;
    int64_t t_load_us = 0;
    int64_t t_p_eval_us = 0;
    int64_t t_eval_us = 0;
    int64_t t_compute_start_us = 0;
    int64_t n_queued_tokens = 0;
    int32_t n_p_eval = 0;
    int32_t n_eval = 0;
    int32_t n_reused = 0;
};
