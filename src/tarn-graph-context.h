// The base of every architecture's graph builder: the values nearly every builder needs, the
// naming callback, weight products with adapters, normalisation, the control vector and the
// input builders.
#pragma once

#include "tarn-graph-inputs.h"
#include "tarn-graph.h"
#include "tarn-hparams.h"

#include <cstdint>
#include <map>

struct tarn_model;
struct tarn_hadamard;

enum llm_norm_kind : int32_t {
    LLM_NORM_LAYER = 0,
    LLM_NORM_RMS = 1,
    LLM_NORM_GROUP = 2,
};

// Precision code the tensor library gives products of NVFP4 weights.
constexpr int32_t TARN_NVFP4_PREC = 15;

struct llm_graph_context {
    const tarn_model * model;
    const tarn_hparams & hparams;
    const tarn_cparams & cparams;
    const tarn_ubatch & ubatch;

    const int64_t n_embd;
    const int64_t n_layer;
    const int64_t n_layer_nextn;
    const int64_t n_rot;
    const int64_t n_ctx;
    const int64_t n_head;
    const int64_t n_head_kv;
    const int64_t n_embd_head_k;
    const int64_t n_embd_k_gqa;
    const int64_t n_embd_head_v;
    const int64_t n_embd_v_gqa;
    const int64_t n_expert;
    const int64_t n_expert_used;

    const float freq_base;
    const float freq_scale;
    const float ext_factor;
    const float attn_factor;
    const float beta_fast;
    const float beta_slow;
    const float norm_eps;
    const float norm_rms_eps;

    const int64_t n_tokens;
    const int64_t n_outputs;
    const int32_t n_ctx_orig;
    const int32_t pooling_type;
    const int32_t rope_type;

    nabla_backend_sched_t sched;
    nabla_backend_t backend_cpu;

    const tarn_adapter_cvec * cvec;
    const tarn_adapter_loras * loras;
    const tarn_memory_context_i * mctx;
    const tarn_cross * cross;
    tarn_moe_cache * moe_cache;

    const tarn_hadamard * hadamard;

    struct nabla_tensor * layer_inp_dev;
    struct nabla_tensor * layer_inp_src;
    struct nabla_tensor * h_nextn_dev;
    struct nabla_tensor * h_nextn_src;

    std::map<tarn_seq_id, tarn_sampler *> samplers;

    const llm_graph_cb & cb_func;

    llm_graph_result * res;
    struct nabla_context * ctx0;
    struct nabla_cgraph * gf;

    explicit llm_graph_context(const llm_graph_params & params);
    virtual ~llm_graph_context() = default;

    llm_graph_context(const llm_graph_context &) = delete;
    llm_graph_context & operator=(const llm_graph_context &) = delete;

    void cb(struct nabla_tensor * cur, const char * name, int il) const;

    struct nabla_tensor * build_cvec(struct nabla_tensor * cur, int il) const;

    struct nabla_tensor * build_lora_mm(struct nabla_tensor * w, struct nabla_tensor * cur,
                                        struct nabla_tensor * w_s = nullptr, int32_t prec = 0) const;
    struct nabla_tensor * build_lora_mm_id(struct nabla_tensor * w, struct nabla_tensor * cur,
                                           struct nabla_tensor * ids, struct nabla_tensor * ids_remap = nullptr,
                                           bool use_cached = false) const;

    struct nabla_tensor * build_norm(struct nabla_tensor * cur, struct nabla_tensor * mw, struct nabla_tensor * mb,
                                     int32_t kind, int il) const;

    struct nabla_tensor * build_inp_embd(struct nabla_tensor * tok_embd, float scale = 1.0f,
                                         bool allow_host_rows = true) const;
    struct nabla_tensor * build_inp_pos() const;
    struct nabla_tensor * build_inp_attn_scale() const;
    struct nabla_tensor * build_inp_out_ids() const;
    struct nabla_tensor * build_inp_cls() const;
    struct nabla_tensor * build_inp_mean() const;
    struct nabla_tensor * build_inp_cross_embd() const;
    struct nabla_tensor * build_inp_pos_bucket_enc() const;
    struct nabla_tensor * build_inp_pos_bucket_dec() const;

    // The activations x as a product with the folded weight w needs them (x itself when w is not
    // folded); one transform per (x, matrix) pair and graph.
    struct nabla_tensor * build_hadamard_input(struct nabla_tensor * x, const struct nabla_tensor * w) const;

    // Whether the token rows of tok_embd are gathered on the host rather than in the graph.
    bool can_host_gather(const struct nabla_tensor * tok_embd, bool allow_host_rows, bool mixed_possible) const;
    // Whether the micro-batches of this context may mix tokens and embeddings.
    bool mixed_rows_possible() const;
};
