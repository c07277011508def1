// The inference context: resolved parameters, backends, memory module, batch allocator and the
// bookkeeping of one model's evaluation.
#pragma once

#include "nabla-backend.h"
#include "loader/tarn-adapter.h"
#include "memory/tarn-batch.h"
#include "base/tarn-cparams.h"
#include "graph/tarn-graph.h"
#include "memory/tarn-memory.h"
#include "memory/tarn-moe-cache.h"
#include "memory/tarn-state-io.h"
#include "tarn.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct tarn_backend_deleter {
    void operator()(nabla_backend_t backend) const { nabla_backend_free(backend); }
};
using tarn_backend_holder = std::unique_ptr<struct nabla_backend, tarn_backend_deleter>;

struct tarn_sched_deleter {
    void operator()(nabla_backend_sched_t sched) const { nabla_backend_sched_free(sched); }
};
using tarn_sched_holder = std::unique_ptr<struct nabla_backend_sched, tarn_sched_deleter>;

struct tarn_event_deleter {
    void operator()(nabla_backend_event_t event) const { nabla_backend_event_free(event); }
};
using tarn_event_holder = std::unique_ptr<struct nabla_backend_event, tarn_event_deleter>;

// A run of floats inside the output buffer (null and 0 when absent).
struct tarn_output_view {
    float * data = nullptr;
    size_t size = 0;   // in floats
    bool has_data() const { return data != nullptr && size > 0; }
};

// Token ids inside the output buffer.
struct tarn_output_view_tok {
    tarn_token * data = nullptr;
    size_t size = 0;
};

// Results of sampling on the backend, one row per output.
struct tarn_sampling_buffers {
    tarn_output_view logits;
    tarn_output_view_tok candidates;
    tarn_output_view probs;
    tarn_output_view_tok sampled;
    std::vector<uint32_t> logits_count;
    std::vector<uint32_t> candidates_count;
    std::vector<uint32_t> probs_count;
};

// Scheduler settings a scheduler was made with.
struct tarn_sched_params {
    uint64_t max_nodes = 0;
    bool pipeline_parallel = false;
    bool op_offload = false;
};

// The diffusion decoding state of a context, created by the diffusion setters.
struct tarn_diffusion_state;
struct tarn_diffusion_state_free {
    void operator()(tarn_diffusion_state * st) const;
};

struct tarn_context {
    // Throws std::runtime_error with the reason when the context cannot be made.
    tarn_context(const tarn_model & model, tarn_context_params params);
    ~tarn_context();

    tarn_context(const tarn_context &) = delete;
    tarn_context & operator=(const tarn_context &) = delete;

    // Attaches (or with null removes) the backend sampler chain of a sequence; true when the
    // sequence's sampling runs on the backend (or a null sampler was handled).
    bool set_sampler(tarn_seq_id seq_id, tarn_sampler * sampler);

    // Whether one of the context's backends can use the buffer that holds t (false without one).
    bool can_use_buffer(const struct nabla_tensor * t) const;

    const tarn_model * model;
    tarn_cparams cparams;

    // ---- scheduler, reservation and compute ----

    uint32_t graph_max_nodes() const;
    void sched_new(const tarn_sched_params & p);
    // Reserves the worst-case graphs when sched_need_reserve; throws std::runtime_error.
    void sched_reserve();
    struct nabla_cgraph * graph_reserve(uint32_t n_tokens, uint32_t n_seqs, uint32_t n_outputs,
                                        const tarn_memory_context_i * mctx, bool split_only = false,
                                        size_t * sizes = nullptr);
    enum nabla_status graph_compute(struct nabla_cgraph * gf, bool batched);
    // Graph parameters for a micro-batch built into res.
    llm_graph_params graph_params(llm_graph_result * res, const tarn_ubatch & ubatch,
                                  const tarn_memory_context_i * mctx, int32_t gtype) const;
    // Names a built tensor and pins small-batch norms to their layer's device.
    void graph_get_cb(const tarn_ubatch & ubatch, struct nabla_tensor * cur, const char * name, int il) const;
    // Waits for queued compute and accounts the queued tokens.
    void synchronize();

    // ---- outputs ----

    uint32_t output_reserve(int32_t n_outputs, bool draft_block = false, bool confidence = false);
    void output_reorder();
    // Row of output i; std::runtime_error with the reason otherwise.
    int64_t output_resolve_row(int32_t i) const;
    bool h_nextn_dev_alloc();
    void layer_inp_dev_alloc();

    // ---- decode and encode ----

    int32_t decode(const tarn_batch_ext & batch);
    int32_t encode(const tarn_batch_ext & batch);
    llm_graph_result * process_ubatch(const tarn_ubatch & ubatch, int32_t gtype, tarn_memory_context_i * mctx,
                                      enum nabla_status & ret);
    // True when the memory performed an update; *apply_failed tells a pending update (a K-shift)
    // that could not be carried out, so no batch may be placed on top of it.
    bool memory_update(bool optimize, bool * apply_failed = nullptr);

    // Captured layer inputs, one view per layer input (n_layer + 1).
    std::vector<tarn_output_view> embd_layer_inp;

    std::map<tarn_seq_id, tarn_sampler *> samplers;   // backend sampler chains, borrowed
    std::vector<tarn_token> sampling_token_ids;       // 0 .. n_vocab - 1

    // ---- adapters (tarn_set_adapters_lora, tarn_set_adapter_cvec) ----
    tarn_adapter_loras loras;   // active LoRA adapters with their user scales, borrowed
    tarn_adapter_cvec cvec;

    tarn_memory_ptr memory;
    std::unique_ptr<tarn_batch_allocr> balloc;

    // ---- sequence state ----

    // Device staging of each sequence's saved rows; kept until the context goes.
    std::map<tarn_seq_id, tarn_io_mbuf_map> mem_storage;
    // Generation of each sequence's newest device-staged save: an older buffer no longer matches
    // the staged rows and is refused.
    std::map<tarn_seq_id, uint64_t> mem_storage_gen;
    size_t state_seq_get_size(tarn_seq_id seq_id, uint32_t flags);
    size_t state_seq_get_data(tarn_seq_id seq_id, uint8_t * dst, size_t size, uint32_t flags);
    size_t state_seq_set_data(tarn_seq_id seq_id, const uint8_t * src, size_t size, uint32_t flags);
    size_t state_seq_write(tarn_seq_id seq_id, uint32_t flags, tarn_state_write_fn write, void * user_data);
    size_t state_seq_read(tarn_seq_id seq_id, uint32_t flags, size_t size, tarn_state_read_fn read, void * user_data);
    size_t state_seq_save_file(tarn_seq_id seq_id, const char * filepath, const tarn_token * tokens,
                               size_t n_token_count);
    size_t state_seq_load_file(tarn_seq_id seq_id, const char * filepath, tarn_token * tokens_out,
                               size_t n_token_capacity, size_t * n_token_count_out);

    bool sched_need_reserve = true;
    tarn_sched_holder sched;
    tarn_sched_params sched_params;
    bool graph_has_logits = true;
    int32_t n_graph_inputs = 0;
    bool hadamard_verified = false;
    int32_t n_realloc_same = 0;
    int32_t n_realloc_diff = 0;

    // Expert ids last read for a partial expert upload.
    struct nabla_tensor * upload_ids_tensor = nullptr;
    std::vector<int32_t> upload_ids;
    std::vector<bool> upload_used;
    int64_t upload_n_expert = 0;
    void upload_cache_clear();

    // Graph results: [0] micro-batches without outputs, [1] with outputs.
    llm_graph_result_ptr gf_res_prev[2];
    llm_graph_result_ptr gf_res_reserve;
    llm_graph_result * gf_res_last = nullptr;

    // ---- outputs ----
    nabla_backend_buffer_holder buf_output;
    tarn_output_view logits;
    tarn_output_view embd;
    tarn_output_view embd_nextn;
    tarn_sampling_buffers sampling;
    bool sampled_synced = false;

    int32_t n_outputs = 0;
    std::vector<int32_t> output_ids;
    std::vector<std::pair<uint32_t, uint32_t>> output_swaps;
    std::vector<int32_t> embd_batch_idxs;
    std::map<tarn_seq_id, std::vector<float>> embd_seq;

    tarn_cross cross;

    // next-n states kept on the output device
    tarn_nabla_context_ptr h_nextn_ctx;
    nabla_backend_buffer_holder h_nextn_buf;
    struct nabla_tensor * h_nextn_dev = nullptr;
    nabla_backend_t h_nextn_backend = nullptr;
    tarn_event_holder h_nextn_ev_producer;
    tarn_event_holder h_nextn_ev_consumer;
    bool h_nextn_producer_recorded = false;
    bool h_nextn_consumer_recorded = false;

    // captured layer inputs kept on the output device
    tarn_nabla_context_ptr layer_inp_ctx;
    nabla_backend_buffer_holder layer_inp_buf;
    struct nabla_tensor * layer_inp_dev = nullptr;
    nabla_backend_t layer_inp_backend = nullptr;
    tarn_event_holder layer_inp_ev_producer;
    tarn_event_holder layer_inp_ev_consumer;
    bool layer_inp_consumer_recorded = false;

    nabla_threadpool_t threadpool = nullptr;
    nabla_threadpool_t threadpool_batch = nullptr;

    // The device cache of host-resident experts when the parameters give it a budget; graphs
    // receive the raw pointer.
    std::unique_ptr<tarn_moe_cache> moe_cache_owner;
    tarn_moe_cache * moe_cache = nullptr;
    void moe_cache_create();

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

    // diffusion phase, self-conditioning and their device stores (tarn_set_diffusion_*); declared
    // last so the stores go before the backends
    std::unique_ptr<tarn_diffusion_state, tarn_diffusion_state_free> diffusion;
};

// Bytes per buffer type: the model's weights, the context's memory, the compute buffers.
struct tarn_memory_breakdown_data {
    uint64_t model = 0;
    uint64_t context = 0;
    uint64_t compute = 0;
};
std::map<nabla_backend_buffer_type_t, tarn_memory_breakdown_data> tarn_memory_breakdown(
    const struct tarn_context * ctx);

// The swap list that a selection sort of out_ids (distinct values) would make, sorting out_ids.
std::vector<std::pair<uint32_t, uint32_t>> tarn_output_swaps(std::vector<int32_t> & out_ids);

// Graph type of a context type; std::runtime_error "Unsupported ctx type" otherwise.
int32_t tarn_context_graph_type(int32_t ctx_type);

// One sequence id per token and exactly n_outputs output flags on a reservation micro-batch:
// sequences with a backend sampler first, then token by token over the others.
void tarn_fill_reserve_ubatch(tarn_ubatch & ubatch, uint32_t n_outputs,
                              const std::map<tarn_seq_id, tarn_sampler *> & samplers, uint32_t n_outputs_max_per_seq);
