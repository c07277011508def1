// The base of every architecture's graph builder: the values nearly every builder needs, the
// naming callback, weight products with adapters, normalisation, the control vector and the
// input builders.
#pragma once

#include "tarn-graph-inputs.h"
#include "tarn-graph.h"
#include "loader/tarn-hparams.h"

#include <cstdint>
#include <functional>
#include <map>

struct tarn_model;
struct tarn_hadamard;

enum llm_norm_kind : int32_t {
    LLM_NORM_LAYER = 0,
    LLM_NORM_RMS = 1,
    LLM_NORM_GROUP = 2,
};

// Activation kinds of the feed-forward builders.
enum llm_ffn_op : int32_t {
    LLM_FFN_SILU = 1,
    LLM_FFN_GELU = 2,
    LLM_FFN_GELU_ERF = 3,
    LLM_FFN_RELU = 4,
    LLM_FFN_RELU_SQR = 5,
    LLM_FFN_SWIGLU = 6,   // one tensor holding both halves
    LLM_FFN_GEGLU = 7,
    LLM_FFN_GEGLU_ERF = 8,
    LLM_FFN_REGLU = 9,
    LLM_FFN_SWIGLU_OAI_MOE = 10,
    LLM_FFN_SITU = 11,
};

// Where the gate weight of a dense feed-forward block applies.
enum llm_ffn_gate : int32_t {
    LLM_FFN_SEQ = 0,   // to the up projection's output
    LLM_FFN_PAR = 1,   // to the block input, beside the up projection
};

// Routing functions of the mixture-of-experts block.
enum tarn_expert_gating_func : int32_t {
    TARN_EXPERT_GATING_FUNC_SOFTMAX = 1,
    TARN_EXPERT_GATING_FUNC_SIGMOID = 2,
    TARN_EXPERT_GATING_FUNC_SOFTMAX_WEIGHT = 3,   // raw logits; soft-max over the chosen weights
    TARN_EXPERT_GATING_FUNC_SQRT_SOFTPLUS = 4,
};

// Q, K and V of one layer.
struct llm_graph_qkv {
    struct nabla_tensor * Q = nullptr;
    struct nabla_tensor * K = nullptr;
    struct nabla_tensor * V = nullptr;
};

struct tarn_layer;
struct tarn_sampler;

// Inputs over memories this library does not hold yet; their builders abort.
class llm_graph_input_attn_kv_iswa;
class llm_graph_input_attn_k_iswa;
class llm_graph_input_attn_k_dsa;
class llm_graph_input_attn_k_dsa_iswa;
class llm_graph_input_attn_kv_msa;
class llm_graph_input_dsv4;
class llm_graph_input_mem_hybrid;
class llm_graph_input_mem_hybrid_k;
class llm_graph_input_mem_hybrid_iswa;
class llm_graph_input_mem_hybrid_iswa_rel;
class llm_graph_input_rs;

// Precision code of flash-attention nodes and of the explicit K.Q product.
constexpr int32_t TARN_FLASH_ATTN_PREC = 10;
constexpr int32_t TARN_KQ_PREC = 15;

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
    // Every row divided by sqrt(sum of squares + eps).
    struct nabla_tensor * build_norm_l2(struct nabla_tensor * x, float eps) const;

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
    // Rows gathered from a lookup table stored rotated, brought back to the model's space (the
    // rows themselves when the table is not rotated).
    struct nabla_tensor * apply_input_rotation(struct nabla_tensor * rows, const struct nabla_tensor * table) const;

    // Whether the token rows of tok_embd are gathered on the host rather than in the graph.
    bool can_host_gather(const struct nabla_tensor * tok_embd, bool allow_host_rows, bool mixed_possible) const;
    // Whether the micro-batches of this context may mix tokens and embeddings.
    bool mixed_rows_possible() const;

    // The alias other callers use for the fused top-k mask switch.
    const bool fused_top_k_mask = cparams.fused_topk_mask;

    // ---- attention ----

    // Q, K and V from the layer's fused or separate projections; shaped: 3-d per head (named and
    // clamped), else 2-d contiguous copies.
    void build_qkv(llm_graph_qkv & out, const tarn_layer & layer, struct nabla_tensor * cur, int64_t n_embd_head_q,
                   int64_t n_head_q, int64_t n_embd_head_k, int64_t n_head_k, int64_t n_embd_head_v, int64_t n_head_v,
                   int il, bool shaped = true) const;
    void build_qkv_simple(llm_graph_qkv & out, const tarn_layer & layer, struct nabla_tensor * cur, int64_t n_embd_head,
                          int64_t n_head, int64_t n_head_kv, int il) const;

    struct nabla_tensor * build_rope(struct nabla_tensor * cur, struct nabla_tensor * pos, int il) const;
    struct nabla_tensor * build_rope_offset(struct nabla_tensor * cur, struct nabla_tensor * pos, int il) const;

    // x as rows of R's width times R (the cache's per-layer rotations).
    struct nabla_tensor * apply_attn_rotation(struct nabla_tensor * x, struct nabla_tensor * R) const;

    // The attention core: [n_embd_head_v * n_head, n_tokens]. q [D, H, T], k/v [D, Hkv, n_kv, n_stream].
    struct nabla_tensor * build_attn_mha(struct nabla_tensor * q, struct nabla_tensor * k, struct nabla_tensor * v,
                                         struct nabla_tensor * kq_b, struct nabla_tensor * kq_mask,
                                         struct nabla_tensor * kv_rows, struct nabla_tensor * sinks,
                                         struct nabla_tensor * v_mla, int64_t n_kv_max, float kq_scale, int il) const;

    struct nabla_tensor * build_attn_no_cache(llm_graph_input_attn_no_cache * inp, struct nabla_tensor * wo,
                                              struct nabla_tensor * wo_b, struct nabla_tensor * wo_s,
                                              struct nabla_tensor * q, struct nabla_tensor * k, struct nabla_tensor * v,
                                              struct nabla_tensor * kq_b, struct nabla_tensor * sinks,
                                              struct nabla_tensor * v_mla, float kq_scale, int il) const;
    struct nabla_tensor * build_attn(llm_graph_input_attn_kv * inp, struct nabla_tensor * wo,
                                     struct nabla_tensor * wo_b, struct nabla_tensor * wo_s, struct nabla_tensor * q,
                                     struct nabla_tensor * k, struct nabla_tensor * v, struct nabla_tensor * kq_b,
                                     struct nabla_tensor * sinks, struct nabla_tensor * v_mla, float kq_scale,
                                     int il) const;
    // What the cache did to layer il's values before keeping them: the attention output is scaled
    // back by s_v and rotated back by R_v (either may be null).
    struct attn_kv_stored {
        struct nabla_tensor * s_v = nullptr;
        struct nabla_tensor * R_v = nullptr;
    };
    // Rotates and scales q, k and v as the cache keeps layer il, then writes k and v into it.
    attn_kv_stored build_attn_store_kv(llm_graph_input_attn_kv * inp, struct nabla_tensor *& q, struct nabla_tensor * k,
                                       struct nabla_tensor * v, int il) const;
    // The attention output of such a layer back in the model's basis ("kqv_out").
    struct nabla_tensor * build_attn_unstore(struct nabla_tensor * cur, const attn_kv_stored & st, int il) const;
    struct nabla_tensor * build_attn_k(llm_graph_input_attn_k * inp, struct nabla_tensor * wo,
                                       struct nabla_tensor * wo_b, struct nabla_tensor * wo_s, struct nabla_tensor * q,
                                       struct nabla_tensor * k, struct nabla_tensor * v, struct nabla_tensor * kq_b,
                                       struct nabla_tensor * sinks, struct nabla_tensor * v_mla, float kq_scale,
                                       int il) const;
    struct nabla_tensor * build_attn_cross(llm_graph_input_attn_cross * inp, struct nabla_tensor * wo,
                                           struct nabla_tensor * wo_b, struct nabla_tensor * wo_s,
                                           struct nabla_tensor * q, struct nabla_tensor * k, struct nabla_tensor * v,
                                           struct nabla_tensor * kq_b, struct nabla_tensor * sinks,
                                           struct nabla_tensor * v_mla, float kq_scale, int il) const;

    // Over memories this library does not hold yet: they abort.
    struct nabla_tensor * build_attn_iswa(llm_graph_input_attn_kv_iswa * inp, struct nabla_tensor * wo,
                                          struct nabla_tensor * wo_b, struct nabla_tensor * wo_s,
                                          struct nabla_tensor * q, struct nabla_tensor * k, struct nabla_tensor * v,
                                          struct nabla_tensor * kq_b, struct nabla_tensor * sinks,
                                          struct nabla_tensor * v_mla, float kq_scale, int il) const;
    struct nabla_tensor * build_attn_k_iswa(llm_graph_input_attn_k_iswa * inp, struct nabla_tensor * wo,
                                            struct nabla_tensor * wo_b, struct nabla_tensor * wo_s,
                                            struct nabla_tensor * q, struct nabla_tensor * k, struct nabla_tensor * v,
                                            struct nabla_tensor * kq_b, struct nabla_tensor * sinks,
                                            struct nabla_tensor * v_mla, float kq_scale, int il) const;
    struct nabla_tensor * build_attn_k_dsa(llm_graph_input_attn_k_dsa * inp, struct nabla_tensor * wo,
                                           struct nabla_tensor * wo_b, struct nabla_tensor * wo_s,
                                           struct nabla_tensor * q, struct nabla_tensor * k, struct nabla_tensor * v,
                                           struct nabla_tensor * kq_b, struct nabla_tensor * sinks,
                                           struct nabla_tensor * v_mla, struct nabla_tensor * top_k, float kq_scale,
                                           int il) const;
    struct nabla_tensor * build_attn_rel_pos(llm_graph_input_mem_hybrid_iswa_rel * inp, struct nabla_tensor * wo,
                                             struct nabla_tensor * wo_b, struct nabla_tensor * wo_s,
                                             struct nabla_tensor * q, struct nabla_tensor * k, struct nabla_tensor * v,
                                             struct nabla_tensor * rel_bias, struct nabla_tensor * sinks,
                                             float kq_scale, int il, int64_t row_offset) const;
    struct nabla_tensor * build_attn_hybrid_iswa_rel(llm_graph_input_mem_hybrid_iswa_rel * inp, struct nabla_tensor * q,
                                                     struct nabla_tensor * k, struct nabla_tensor * v,
                                                     struct nabla_tensor * kq_mask, struct nabla_tensor * sinks,
                                                     float kq_scale, int il) const;

    // Attention inputs, owned by the result.
    // The dense mask [n_kv, n_tokens / n_stream, 1, n_stream] over a KV context.
    kq_mask_input build_attn_inp_kq_mask(const tarn_kv_cache_context * kv, bool force_f16) const;
    // The dense mask, or the row-list form when kv_rows is on and the context has rows.
    kq_mask_input build_attn_inp_mask(const tarn_kv_cache_context * kv) const;

    llm_graph_input_attn_no_cache * build_attn_inp_no_cache() const;
    llm_graph_input_attn_kv * build_attn_inp_kv() const;
    llm_graph_input_attn_k * build_attn_inp_k() const;
    llm_graph_input_attn_cross * build_attn_inp_cross() const;

    llm_graph_input_attn_kv_iswa * build_attn_inp_kv_iswa() const;
    llm_graph_input_attn_k_iswa * build_attn_inp_k_iswa() const;
    llm_graph_input_attn_k_dsa * build_attn_inp_k_dsa() const;
    llm_graph_input_attn_k_dsa_iswa * build_attn_inp_k_dsa_iswa() const;
    llm_graph_input_attn_kv_msa * build_attn_inp_kv_msa(bool with_second) const;
    llm_graph_input_dsv4 * build_attn_inp_dsv4() const;
    llm_graph_input_mem_hybrid * build_inp_mem_hybrid() const;
    llm_graph_input_mem_hybrid_k * build_inp_mem_hybrid_k() const;
    llm_graph_input_mem_hybrid_iswa * build_inp_mem_hybrid_iswa() const;
    llm_graph_input_mem_hybrid_iswa_rel * build_inp_mem_hybrid_iswa_rel(int64_t a, int64_t b) const;

    // The mask kept at the selected cache entries (top_k: I32 per query row), -inf elsewhere.
    struct nabla_tensor * build_topk_mask(struct nabla_tensor * kq_mask, struct nabla_tensor * top_k, int il) const;
    struct nabla_tensor * build_topk_mask_fused(struct nabla_tensor * kq_mask, struct nabla_tensor * top_k,
                                                int il) const;
    struct nabla_tensor * build_dsa_mask(struct nabla_tensor * kq_mask, struct nabla_tensor * top_k, int il) const {
        return build_topk_mask(kq_mask, top_k, il);
    }

    // T5 relative-position bias [n_kv, n_tokens, n_head] from the bucket input.
    struct nabla_tensor * build_pos_bias(struct nabla_tensor * pos_bucket, struct nabla_tensor * attn_rel_b) const;

    // ---- feed-forward ----

    struct nabla_tensor * build_ffn(struct nabla_tensor * cur, struct nabla_tensor * up, struct nabla_tensor * up_b,
                                    struct nabla_tensor * up_s, struct nabla_tensor * gate,
                                    struct nabla_tensor * gate_b, struct nabla_tensor * gate_s,
                                    struct nabla_tensor * down, struct nabla_tensor * down_b,
                                    struct nabla_tensor * down_s, struct nabla_tensor * act_scales, int32_t op,
                                    int32_t gate_kind, int il) const;

    // [n_embd, n_tokens] mixture-of-experts output.
    struct nabla_tensor * build_moe_ffn(struct nabla_tensor * cur, struct nabla_tensor * gate_inp,
                                        struct nabla_tensor * up_exps, struct nabla_tensor * gate_exps,
                                        struct nabla_tensor * down_exps, struct nabla_tensor * exp_probs_b,
                                        int64_t n_expert, int64_t n_expert_used, int32_t op, bool norm_w, float w_scale,
                                        int32_t gating, int il, struct nabla_tensor * logits_in = nullptr,
                                        struct nabla_tensor * gate_up_exps = nullptr,
                                        struct nabla_tensor * selected_in = nullptr,
                                        struct nabla_tensor * post_norm_w = nullptr, float post_norm_eps = 0.0f) const;
    struct nabla_tensor * build_moe_ffn_impl(struct nabla_tensor * cur, struct nabla_tensor * gate_inp,
                                             struct nabla_tensor * gate_inp_b, struct nabla_tensor * up_exps,
                                             struct nabla_tensor * up_exps_b, struct nabla_tensor * gate_exps,
                                             struct nabla_tensor * gate_exps_b, struct nabla_tensor * down_exps,
                                             struct nabla_tensor * down_exps_b, struct nabla_tensor * exp_probs_b,
                                             int64_t n_expert, int64_t n_expert_used, int32_t op, bool norm_w,
                                             float w_scale, int32_t gating, int il, struct nabla_tensor * logits_in,
                                             struct nabla_tensor * gate_up_exps, struct nabla_tensor * gate_up_exps_b,
                                             struct nabla_tensor * selected_in, struct nabla_tensor * post_norm_w,
                                             float post_norm_eps) const;

    // The random-routing expert ids [n_used, n_tok]: one input per graph, shared through views.
    struct nabla_tensor * build_inp_moe_ids(int64_t n_used, int64_t n_tok) const;

    // ---- pooling, outputs and captures ----
    // A model's graph entry runs these after the architecture's builder, in this order.

    void build_pooling(struct nabla_tensor * cls, struct nabla_tensor * cls_b, struct nabla_tensor * cls_out,
                       struct nabla_tensor * cls_out_b, struct nabla_tensor * cls_norm) const;
    void build_logits_output() const;
    void build_sampling() const;
    void build_dense_out(struct nabla_tensor * dense_2, struct nabla_tensor * dense_2_b,
                         struct nabla_tensor * dense_3) const;
    void build_layer_inp_capture() const;
    void build_nextn_capture() const;

    // The hidden-state input of a next-token-prediction head [n_embd_state, n_tokens].
    struct nabla_tensor * build_inp_mtp_h(llm_graph_input_embd_h * inp, int64_t n_embd_state) const;

    // ---- recurrent state ----

    using get_state_rows_fn = std::function<struct nabla_tensor *(struct nabla_context *, struct nabla_tensor * states,
                                                                  struct nabla_tensor * ids)>;

    llm_graph_input_rs * build_rs_inp() const;
    struct nabla_tensor * build_rs(llm_graph_input_rs * inp, struct nabla_tensor * s, int32_t state_size,
                                   int32_t n_seqs, const get_state_rows_fn & get_state_rows = nullptr) const;
    void build_rs_impl(llm_graph_input_rs * inp, struct nabla_tensor * dst, struct nabla_tensor * x, int64_t k,
                       size_t byte_offset) const;
    struct nabla_tensor * build_rwkv_token_shift_load(llm_graph_input_rs * inp, const tarn_ubatch & ub, int il) const;
    struct nabla_tensor * build_rwkv_token_shift_store(struct nabla_tensor * token_shift, const tarn_ubatch & ub,
                                                       int il) const;
};
