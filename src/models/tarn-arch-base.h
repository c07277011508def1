// What every architecture class shares: the graph slots base, the declaration of the overrides each
// class spells, the weight and graph helpers, and the recipes several families build on. Each family
// declares its classes in its own header (models/<family>/<family>.h), which includes this one.
#pragma once

#include "graph/tarn-graph-context.h"
#include "graph/tarn-graph-inputs.h"
#include "graph/tarn-graph.h"
#include "loader/tarn-model.h"

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

// The graph slots of an architecture class. build_graph makes the architecture's builder for one
// micro-batch (the caller owns it; the graph lands in params.res); on_graph_built runs after it.
struct tarn_arch_graph_slots : tarn_graph_direct_builder {
    virtual std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const = 0;
    virtual void on_graph_built() const {}

    // The model's graph entry: the architecture's builder, then the shared output steps.
    void build_graph_direct(const llm_graph_params & params) const override;
};

// The three overrides every architecture class makes: its hyper-parameters, its weights and its graph.
#define TARN_ARCH_LOAD_BUILD_OVERRIDES                       \
    void load_arch_hparams(tarn_model_loader & ml) override; \
    void load_arch_tensors(tarn_model_loader & ml) override; \
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;

// The size-type code of a label of the type table; 0 ("?B") for a label it does not hold.
uint32_t tarn_model_type_code(const char * label);

// Size label of a layer count from a table of (layers, label) pairs; "?B" for the others.
uint32_t tarn_size_label(uint32_t n_layer, std::initializer_list<std::pair<uint32_t, const char *>> table);

// An architecture class of this library: the architectures it serves and the maker of its objects.
// Each class file defines the record of its class (tarn_arch_record_<class>), and the table in
// tarn-arch-records.cpp lists every record.
struct tarn_arch_record {
    std::initializer_list<tarn_arch> archs;
    tarn_model_maker make;
};

template <typename T> tarn_model_ptr tarn_arch_make(const tarn_model_params & params) {
    return tarn_model_ptr(new T(params));
}

// Every record of the table, each once.
const std::vector<const tarn_arch_record *> & tarn_arch_records();
// The record that serves an architecture; null when no class of this library does.
const tarn_arch_record * tarn_arch_record_of(tarn_arch arch);

// A model of an architecture held in this library, its arch set; null when there is none.
tarn_model_ptr tarn_model_create_builtin(tarn_arch arch, const tarn_model_params & params);

// One weight of the model's architecture (block bid, -1 for none); null for an absent optional one.
struct nabla_tensor * tarn_arch_tensor(tarn_model_base * model, tarn_tensor_id id, const char * suffix, int bid,
                                       const std::vector<int64_t> & ne, int flags = 0);

// "output" weight, or "token_embd" a second time when the file has none.
void tarn_create_tied_output(tarn_model_base * model, int64_t n_embd, int64_t n_vocab);

// Rope frequency factors shared by every layer: long and short factors with long-rope scaling,
// else "rope_freqs"; optional, and one file tensor for all layers.
void tarn_create_rope_factors(tarn_model_base * model, tarn_layer & layer, int il, int64_t n_rot);

// Routed expert weights of layer il, each expert of width n_ff: the router, the experts (the gate
// optional) and, when n_ff_shexp > 0, the shared expert of that width.
void tarn_create_routed_experts(tarn_model_base * model, tarn_layer & layer, int il, int64_t n_ff,
                                int64_t n_ff_shexp = 0);

// The weights of a plain decoder whose Q and attention output are n_embd wide: the token table,
// the output norm, the output (n_out rows, required) and per layer the attention norm, Q/K/V (K and
// V of the value width), the output projection, the feed-forward norm and the dense SwiGLU block.
void tarn_create_square_attn_weights(tarn_model_base * model, int64_t n_out);

// The attention weights of layer il with per-head K and Q norms: the attention norm, Q/K/V (K and
// V of the value width), the output, the K and Q norms and the feed-forward norm.
void tarn_create_qk_norm_attn_weights(tarn_model_base * model, tarn_layer & layer, int il);

// The gated attention weights of a sandwich-normed layer il: the attention norm and its post norm,
// Q/K/V, the output, the per-head Q and K norms and the per-element output gate.
void tarn_create_gated_attn_weights(tarn_model_base * model, tarn_layer & layer, int il,
                                    struct nabla_tensor *& post_norm, struct nabla_tensor *& gate);

// Expert weights of layer il in gate-up-down order: the router, the selection bias (required), the
// experts of width n_ff_exp and the shared expert of width n_ff_shexp.
void tarn_create_biased_expert_layer(tarn_model_base * model, tarn_layer & layer, int il, int64_t n_ff_exp,
                                     int64_t n_ff_shexp, struct nabla_tensor *& exp_probs_b);

// The state after the last layer of a stack that kept every row on its last layer for it: recorded
// as the layer-input entry past the last layer, then its output rows picked (when out_ids is given).
struct nabla_tensor * tarn_record_final_layer_inp(llm_graph_context & g, struct nabla_tensor * inpL,
                                                  struct nabla_tensor * out_ids);

// Rejects a builder whose head sizes disagree (the model cannot be run).
void tarn_require_head_sizes(const llm_graph_context & g, bool check_rot);

// A graph or load precondition: refused with "NABLA_ASSERT(<expr>) failed" instead of aborting.
void tarn_graph_require(bool ok, const char * expr);

// Rejects a builder over a KV cache when the context has no memory (the library may lack the class).
void tarn_require_memory(const llm_graph_context & g);

// A learned position table has n_rows rows: fails the build when the micro-batch holds a position
// outside it, and marks the graph not reusable for one that does (rows would be read past the end).
void tarn_guard_pos_table(llm_graph_context & g, uint32_t n_rows, const char * who);

// The pre-norm SwiGLU block after a layer's attention: ffn_inp = attn + residual ("ffn_inp"),
// RMS-normed with the layer's "ffn_norm", the gated SiLU block ("ffn_out"), added back to ffn_inp.
struct nabla_tensor * tarn_build_swiglu_block(llm_graph_context & g, const tarn_layer & layer,
                                              struct nabla_tensor * attn, struct nabla_tensor * residual, int il);

// ---- the decoder recipe and the blocks that decoders of several families build on ----

// Where a decoder layer's attention reads its keys and values.
enum class tarn_decoder_attn {
    kv,         // the KV cache
    no_cache,   // no cache: bidirectional within the micro-batch
    iswa,       // the interleaved sliding-window cache
};

// How a decoder layer norms Q and K.
enum class tarn_decoder_qk_norm {
    none,
    head,         // per-head RMS with the layer's Q and K norms, before rope
    width,        // one RMS over all heads of a token with those norms, before rope
    after_rope,   // per-head RMS with those norms (none: without weights) after rope, on the layers that rotate
    head_held,    // as head, each of the two only where the file holds its norm
};

// Which layers multiply Q by the per-token attention scale.
enum class tarn_decoder_temperature {
    none,
    unrotated,   // the layers that do not rotate, in place of rope
    all,         // every layer, after rope ("Qcur_attn_temp_scaled")
};

// The pre-norm decoder stack: per layer the attention norm, Q/K/V, rope, attention over the cache,
// the output projection and the residual, then the feed-forward norm, the feed-forward block and the
// residual; after the stack the output norm and the head. Every field defaults to that plain form,
// and an architecture sets only where it departs from it.
struct tarn_decoder_recipe {
    bool check_heads = true;   // key and value head sizes must agree
    bool check_rot = true;     // ... and equal the rotary dimension count
    int64_t n_embd_head = 0;   // 0: the value head size
    // Each layer its own head size and counts, and its scores scaled by its own size.
    bool layer_heads = false;

    bool allow_host_rows = true;   // the embedding rows may be gathered on the host
    float embd_scale = 0.0f;       // nonzero: the input rows times it ("inp_embd_scaled")
    bool positions = true;         // the position input (false: none, and no layer rotates)
    // The rows the first layer reads, from the input rows and the positions (learned position
    // rows, an input norm); made after the attention input.
    std::function<struct nabla_tensor *(struct nabla_tensor * inp, struct nabla_tensor * pos)> embd;
    bool record_layer_inp = false;   // the result's per-layer input list
    bool deepstack = false;          // adds the micro-batch's deepstack blocks after the first layers
    float token_scale = 1.0f;        // the token rows times it (rows handed in as embeddings are kept)

    int32_t norm = LLM_NORM_RMS;   // kind of the attention, feed-forward and output norms
    bool norm_bias = false;        // those norms add their biases (attn_norm_b, ffn_norm_b, output_norm_b)
    bool attn_norm = true;         // false: Q, K and V read the raw layer input

    tarn_decoder_attn attn = tarn_decoder_attn::kv;
    tarn_decoder_qk_norm qk_norm = tarn_decoder_qk_norm::none;
    std::function<bool(int il)> rope;   // the layers that rotate Q and K (null: all)
    tarn_decoder_temperature temperature = tarn_decoder_temperature::none;
    float kq_scale = 0.0f;               // 0: 1/sqrt(head size)
    const char * q_rope_name = "Qcur";   // Q and K after rope
    const char * k_rope_name = "Kcur";
    // Sigmoid gate per element of the heads from the normed input, applied before the output
    // projection ("attn_gate_proj", "attn_gate_sig", "attn_gated", "attn_o_proj").
    const std::vector<struct nabla_tensor *> * attn_gate = nullptr;
    const std::vector<struct nabla_tensor *> * sinks = nullptr;            // attention sinks per layer
    bool attn_out_bias = false;                                            // the layer's attention output bias
    bool name_attn_out = false;                                            // "attn_out"
    const std::vector<struct nabla_tensor *> * attn_post_norm = nullptr;   // RMS, after the output projection
    const char * attn_post_norm_name = "attn_post_norm";
    // Q and K of a layer after the recipe's Q/K norms and before rope (own norms or rotations).
    std::function<void(struct nabla_tensor *& Q, struct nabla_tensor *& K, int il)> qk;
    // Q just before the attention, after rope and its norms (null: as it is).
    std::function<struct nabla_tensor *(struct nabla_tensor * q, int il)> q;

    const char * ffn_inp_name = "ffn_inp";                           // attention output plus residual
    bool ffn_pre_norm = true;                                        // false: the block reads ffn_inp
    const std::vector<struct nabla_tensor *> * ffn_norm = nullptr;   // in place of the layer's ffn_norm
    const char * ffn_norm_name = "ffn_norm";
    // The feed-forward block of a layer on the normed input (null: the dense SwiGLU block, "ffn_out").
    std::function<struct nabla_tensor *(struct nabla_tensor * cur, int il)> ffn;
    bool ffn_biases = false;                                              // the SwiGLU block adds the layer's biases
    bool ffn_scales = true;                                               // ... and applies its companion scales
    const char * ffn_out_name = nullptr;                                  // the block's output (null: as named)
    const std::vector<struct nabla_tensor *> * ffn_post_norm = nullptr;   // RMS, after the block
    const char * ffn_post_norm_name = "ffn_post_norm";
    bool ffn_post_norm_indexed = true;     // false: that norm and its name carry no layer index
    const char * ffn_sum_name = nullptr;   // block + ffn_inp (null: unnamed)
    // A branch from the layer input (output rows only on the last layer) added after the residual
    // sum, which then takes ffn_sum_name again.
    std::function<struct nabla_tensor *(struct nabla_tensor * inp, int il)> side;
    bool side_from_embd = false;   // side reads the first layer's input rows instead of the layer's

    bool nextn = false;         // the next-n hidden state (all rows kept when it is wanted)
    bool head = true;           // tarn_decoder: the output head after the output norm
    bool output_bias = false;   // ... adding the output bias
};

// The recipe's dense SwiGLU block on the normed input cur ("ffn_out"), for a block that picks it on
// some layers.
struct nabla_tensor * tarn_decoder_swiglu(const llm_graph_context & g, const tarn_decoder_recipe & r,
                                          struct nabla_tensor * cur, int il);

// Runs the layer stack; returns the last layer's output before the output norm. `out_ids`, when
// given, receives the stack's output-row selection.
struct nabla_tensor * tarn_decoder_layers(llm_graph_context & g, const tarn_decoder_recipe & r,
                                          struct nabla_tensor ** out_ids = nullptr);

// The output norm of the recipe ("result_norm", stored as the result's embeddings).
struct nabla_tensor * tarn_decoder_norm(llm_graph_context & g, struct nabla_tensor * cur,
                                        const tarn_decoder_recipe & r);

// The whole decoder: the stack, the output norm and, when r.head, the head ("result_output").
void tarn_decoder(llm_graph_context & g, const tarn_decoder_recipe & r);

// The output head: output x cur (with its scale when `scaled`), plus `bias` when given.
struct nabla_tensor * tarn_qwen_head(llm_graph_context & g, struct nabla_tensor * cur, struct nabla_tensor * bias,
                                     bool scaled);

// Reads "%s.expert_feed_forward_length" (one value or one per layer; optional).
void tarn_qwen_read_expert_width(tarn_hparams & hparams, tarn_model_loader & ml);

// The recipe's plain weights without the feed-forward block: the token table, the output norm, the
// output (tied to the table when absent) and per layer the attention norm, Q/K/V, the output
// projection (input width n_wo_in; 0: heads times head size) and the feed-forward norm.
void tarn_create_qwen_plain_weights(tarn_model_base * m, int64_t n_wo_in = 0);

// The recipe as the expert decoders start from it: head sizes not held to the rotary count, the
// embedding rows gathered in the graph, the block's output named "ffn_moe_out".
struct tarn_moe_decoder_recipe : tarn_decoder_recipe {
    tarn_moe_decoder_recipe() {
        check_rot = false;
        allow_host_rows = false;
        ffn_out_name = "ffn_moe_out";
    }
};

// The plain dense member: rope on unnormed Q/K, head sizes equal to the rotary count, a SwiGLU
// block ("ffn_out") and host-gathered embedding rows allowed. The recipe refers to g.
tarn_moe_decoder_recipe tarn_swiglu_decoder_recipe(const llm_graph_context & g);

// Output norm ("result_norm", the result's embeddings; of kind `norm`, without bias) and head
// ("result_output", the logits).
void tarn_moe_decoder_output(llm_graph_context & g, struct nabla_tensor * inpL, int32_t norm = LLM_NORM_RMS);

// The same for a trunk that also hands its normed last state to a next-n head ("h_nextn", every
// row); keep_rows: the last layer kept every row, so the output rows are picked here. The head
// runs with the adapters and the output scale only when `adapters` is set. `norm`: the kind of the
// output norm.
void tarn_nextn_decoder_output(llm_graph_context & g, struct nabla_tensor * inpL, struct nabla_tensor * out_ids,
                               bool keep_rows, bool adapters = false, int32_t norm = LLM_NORM_RMS);

// The output of a next-n head after its layer: cur RMS-normed with the head's own norm (the
// trunk's output norm when the file has none) is "h_nextn" (every row); the output rows are picked
// ("mtp_shared_head_norm", named with layer norm_il) and multiplied by the head's own output matrix
// or the trunk's. `who` names the architecture in the two refusals. `norm_kind` is the norm's kind;
// a nonzero `logit_scale` multiplies the logits.
void tarn_nextn_head_output(llm_graph_context & g, const tarn_layer & layer, struct nabla_tensor * head_norm,
                            struct nabla_tensor * cur, struct nabla_tensor * out_ids, int il, int norm_il,
                            const char * who, int32_t norm_kind = LLM_NORM_RMS, float logit_scale = 0.0f);

// Rejects a model without experts (the message names the architecture when `who` is given).
void tarn_require_experts(const tarn_hparams & hparams, const char * who);

// ---- shared experts, latent attention, next-n heads and the layers of the recurrent and
// multi-stream families ----

// The rope record of a layer with the context's frequency base and scale on every layer (no
// sliding-window values); both names are in use.
tarn_rope_params layer_attn_params_ctx_rope(const tarn_model & model, const tarn_rope_cparams & cp, uint32_t il);

inline tarn_rope_params layer_attn_params_ctx_freq(const tarn_model & model, const tarn_rope_cparams & cp,
                                                   uint32_t il) {
    return layer_attn_params_ctx_rope(model, cp, il);
}

// Reads the shared-expert keys of the group: "%s.leading_dense_block_count" (optional), the expert
// width (one value or one per layer, required) and "%s.expert_shared_count" (required unless
// `shared_optional`).
void tarn_read_shared_expert_keys(tarn_hparams & hparams, tarn_model_loader & ml, bool shared_optional = false);

// The optional "%s.expert_weights_scale", "%s.expert_weights_norm" and "%s.expert_gating_func";
// without the last the routing is sigmoid.
void tarn_read_expert_weighting_keys(tarn_hparams & hparams, tarn_model_loader & ml);

// Refuses at load what the expert builders cannot run: a gating kind outside 1..4 (naming the key)
// and per-layer expert counts that differ (the builders pass layer 0's). Models without an expert
// layer are not checked.
void tarn_check_expert_routing(const tarn_hparams & hparams, tarn_model_loader & ml, bool check_gating);

// Expert weights of layer il: router, optional selection bias, the n_expert checks, experts and
// shared experts of width `shared`. `fused_gate_up` takes a fused gate-up weight when present.
void tarn_create_shared_expert_layer(tarn_model_base * m, tarn_layer & layer, int il, int64_t n_ff_exp, int64_t shared,
                                     struct nabla_tensor ** exp_probs_b, bool fused_gate_up, int flags = 0);

// Dense SwiGLU weights of layer il.
void tarn_create_dense_ffn(tarn_model_base * m, tarn_layer & layer, int il, int64_t n_ff, int flags = 0);

// The same with the three optional biases.
void tarn_create_dense_ffn_opt_bias(tarn_model_base * m, tarn_layer & layer, int il, int64_t n_ff);

// Routed experts plus the always-on shared experts ("ffn_moe_out", "ffn_shexp", "ffn_out").
struct nabla_tensor * tarn_build_shared_expert_ffn(const llm_graph_context & g, struct nabla_tensor * cur, int il,
                                                   struct nabla_tensor * exp_probs_b, bool norm_w, int32_t gating);

// The always-on shared experts added to the routed output `moe` ("ffn_shexp", "ffn_out", both
// after `prefix`).
struct nabla_tensor * tarn_build_shared_expert_join(const llm_graph_context & g, struct nabla_tensor * cur,
                                                    struct nabla_tensor * moe, int il, const char * prefix = "");

// The dense SwiGLU block ("ffn_out").
struct nabla_tensor * tarn_build_dense_ffn(const llm_graph_context & g, struct nabla_tensor * cur, int il);

// The second half of a shared-expert layer after its attention output cur: the output rows on the
// last layer (unless keep_rows), the residual ("ffn_inp"), the RMS feed-forward norm ("ffn_norm"),
// the dense block on the leading dense layers else the routed plus shared experts, the residual and
// the control vector ("l_out"), which is returned.
struct nabla_tensor * tarn_build_shexp_layer_ffn(const llm_graph_context & g, struct nabla_tensor * cur,
                                                 struct nabla_tensor * inpL, struct nabla_tensor * out_ids,
                                                 struct nabla_tensor * exp_probs_b, bool keep_rows, int il);

// The weights of the group beyond the common layer slots.
struct tarn_shexp_layer {
    struct nabla_tensor * exp_probs_b = nullptr;
    struct nabla_tensor * wq_a = nullptr;
    struct nabla_tensor * wq_b = nullptr;
    struct nabla_tensor * attn_q_a_norm = nullptr;
    struct nabla_tensor * wkv_a_mqa = nullptr;
    struct nabla_tensor * attn_kv_a_norm = nullptr;
    struct nabla_tensor * wk_b = nullptr;
    struct nabla_tensor * wv_b = nullptr;
    struct nabla_tensor * wkv_b = nullptr;
    struct nabla_tensor * nextn_enorm = nullptr;
    struct nabla_tensor * nextn_hnorm = nullptr;
    struct nabla_tensor * nextn_embed_tokens = nullptr;
    struct nabla_tensor * nextn_shared_head_norm = nullptr;
    struct nabla_tensor * layer_output_norm = nullptr;
};

// The weights of next-n layer il: the joining projection and its two norms are required (of
// `flags`), the own token table, output matrix and output norm optional.
void tarn_create_shexp_nextn_layer(tarn_model_base * m, tarn_layer & layer, tarn_shexp_layer & x, int il, int flags);

// Refuses a graph of the single next-n layer of a latent-attention file that lacks it or its
// joining weights (`who` names the architecture in the messages); returns that layer's weights.
const tarn_shexp_layer & tarn_require_mla_nextn(const llm_graph_context & g, const char * who);

// The joined input of next-n layer il: its own token table (else the trunk's) and the trunk's
// hidden state through tarn_build_mtp_input and tarn_build_nextn_join.
struct nabla_tensor * tarn_build_shexp_nextn_join(llm_graph_context & g, const tarn_shexp_layer & x, int il);

struct tarn_model_shexp_base : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_shexp_base(const tarn_model_params & params) : tarn_model_base(params) {}
    std::vector<tarn_shexp_layer> lx;   // one per layer, next-n layers included
};

// The keys of the sparse latent-attention decoders: shared experts, leading dense layers, expert
// weighting, the latent ranks and head sizes, the indexer's shape and the gating function (absent
// allowed unless `gating_required`).
void tarn_read_dsa_keys(tarn_hparams & hparams, tarn_model_loader & ml, bool gating_required);

// Q, K and V of the absorbed latent attention: q_nope [nope, H, n] through wk_b joined with q_pe
// ("q_nope_perm", "q_nope_absorbed", "q_nope_absorbed_perm", "Qcur"), and the normed latent
// kv [n_lora_kv, n] as one shared head ("kv_cmpr_reshape") joined with k_pe ("Kcur"); the latent is
// also the values ("Vcur"). Every name after `prefix`.
struct tarn_mla_absorbed_qkv {
    struct nabla_tensor * Q = nullptr;
    struct nabla_tensor * K = nullptr;
    struct nabla_tensor * V = nullptr;
};

tarn_mla_absorbed_qkv tarn_build_mla_absorbed_qkv(const llm_graph_context & g, struct nabla_tensor * wk_b,
                                                  struct nabla_tensor * q_nope, struct nabla_tensor * q_pe,
                                                  struct nabla_tensor * kv, struct nabla_tensor * k_pe, int il,
                                                  const char * prefix = "");

// The lightning indexer's choice of keys for a micro-batch: rotates the indexer queries q
// [D, H, n_tokens] and keys k [D, 1, n_tokens] as the indexer cache does, stores the keys, weighs
// the heads by proj x x (scaled by 1/sqrt(H*D)) and returns the top indexer_top_k key ids per token
// ("top_k").
struct nabla_tensor * tarn_build_indexer_top_k(const llm_graph_context & g, llm_graph_input_attn_k_dsa * dsa,
                                               struct nabla_tensor * q, struct nabla_tensor * k,
                                               struct nabla_tensor * proj, struct nabla_tensor * x, int64_t H,
                                               int64_t D, int il);

// The next-n weights of a layer beside the common slots (null for trunk layers).
struct tarn_glm4_nextn_layer {
    struct nabla_tensor * enorm = nullptr;
    struct nabla_tensor * hnorm = nullptr;
    struct nabla_tensor * embed_tokens = nullptr;
    struct nabla_tensor * shared_head_norm = nullptr;
};

// Creates the next-n weights of layer il (eh_proj, enorm and hnorm with `flags`; the token table,
// the shared head and its norm optional).
void tarn_create_glm4_nextn_layer(tarn_model_base * m, tarn_layer & layer, tarn_glm4_nextn_layer & x, int il,
                                  int flags);

// The token rows (from tok_table, undone from its rotation when the table is stored rotated, or
// the batch's embeddings; named "mtp_tok_embd") and the trunk's hidden-state rows of a
// next-token-prediction head; returns the hidden state [n_embd, n].
// n_embd_state: the hidden-state width when it is not n_embd (several streams per token).
struct nabla_tensor * tarn_build_mtp_input(llm_graph_context & g, struct nabla_tensor * tok_table, int il,
                                           struct nabla_tensor *& tok, int64_t n_embd_state = 0);

// Joins those rows: the hidden state h and the token rows tok each normed with their own norm
// ("mtp_hnorm", "mtp_enorm", of kind `norm_kind`), concatenated ("mtp_concat") and projected by the
// layer's nextn_eh_proj ("mtp_eh_proj"), which is returned.
struct nabla_tensor * tarn_build_nextn_join(const llm_graph_context & g, const tarn_layer & layer,
                                            struct nabla_tensor * enorm, struct nabla_tensor * hnorm,
                                            struct nabla_tensor * tok, struct nabla_tensor * h, int il,
                                            int32_t norm_kind = LLM_NORM_RMS);

// The state-space weights of one layer beside the common slots (null where a layer has none).
struct tarn_ssm_layer {
    struct nabla_tensor * conv1d = nullptr;     // [d_conv, channels]
    struct nabla_tensor * conv1d_b = nullptr;   // [channels]
    struct nabla_tensor * x = nullptr;          // Mamba-1: [d_inner, dt_rank + 2 d_state]
    struct nabla_tensor * dt = nullptr;         // Mamba-1: [dt_rank, d_inner]
    struct nabla_tensor * dt_b = nullptr;
    struct nabla_tensor * a = nullptr;
    struct nabla_tensor * d = nullptr;
    struct nabla_tensor * norm = nullptr;      // Mamba-2 grouped norm
    struct nabla_tensor * dt_norm = nullptr;   // Mamba-1 optional norms of dt, B and C
    struct nabla_tensor * b_norm = nullptr;
    struct nabla_tensor * c_norm = nullptr;
};

// The feed-forward half of a gemma4-style layer on the attention output o: with a router, the GELU
// block ("ffn_mlp") plus the softmax-routed experts ("ffn_moe"; router on the weightless-normed o
// times gate_inp_scale), each behind its own norms ("ffn_moe_combined"); without, the GELU block
// alone ("ffn_out"). The result is RMS-normed by ffn_post_norm ("ffn_post_norm").
struct nabla_tensor * tarn_build_gemma4_ffn(const llm_graph_context & g, const tarn_layer & layer,
                                            struct nabla_tensor * post_ffw_norm_1, struct nabla_tensor * pre_ffw_norm_2,
                                            struct nabla_tensor * gate_inp_scale, struct nabla_tensor * post_ffw_norm_2,
                                            struct nabla_tensor * ffn_post_norm, struct nabla_tensor * o, int il);

// Rope parameters of a layer with the context's frequency base and scale on every layer,
// sliding-window layers included.
tarn_rope_params tarn_layer_attn_params_ctx_freq(const tarn_model_base & model, const tarn_rope_cparams & cp,
                                                 uint32_t il);

// The weights of one layer of these hybrids beside the common slots (null where a layer has none).
struct tarn_delta_layer {
    struct nabla_tensor * attn_post_norm = nullptr;
    struct nabla_tensor * attn_gate = nullptr;   // recurrent: z projection; zonos3 attention: head gate
    struct nabla_tensor * attn_gate_s = nullptr;
    struct nabla_tensor * ssm_conv1d = nullptr;       // {K, conv width}
    struct nabla_tensor * ssm_dt_b = nullptr;         // {H_v}, added to alpha
    struct nabla_tensor * ssm_a = nullptr;            // {H_v}, multiplies softplus(alpha)
    struct nabla_tensor * ssm_ba = nullptr;           // beta and alpha grouped per key head
    struct nabla_tensor * ssm_beta_alpha = nullptr;   // H_v betas, then H_v alphas
    struct nabla_tensor * ssm_norm = nullptr;         // {S}, the output RMS norm of every head
    struct nabla_tensor * ffn_gate_inp_shexp = nullptr;
    struct nabla_tensor * nextn_enorm = nullptr;
    struct nabla_tensor * nextn_hnorm = nullptr;
    struct nabla_tensor * nextn_embed_tokens = nullptr;
    struct nabla_tensor * nextn_shared_head_norm = nullptr;
    struct nabla_tensor * attn_res_score = nullptr;   // zonos3: history mixing scores
    struct nabla_tensor * ffn_res_score = nullptr;
    struct nabla_tensor * exp_probs_b = nullptr;
    struct nabla_tensor * ffn_latent_down = nullptr;
    struct nabla_tensor * ffn_latent_up = nullptr;
};

// Base of the four hybrid classes: the per-layer weights above, next-n layers included.
struct tarn_model_delta_hybrid : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_delta_hybrid(const tarn_model_params & params) : tarn_model_base(params) {}
    std::vector<tarn_delta_layer> dx;
};

// Where the recurrent layers of the hybrids differ.
enum class tarn_delta_kind {
    qwen3next,
    qwen35,
    qwen35moe,
    zonos3,
    clover
};

// The five SSM keys of a delta-net layer, required; refuses a file whose value width is not
// H_v x S (the weights are sized that way) or that has no heads.
void tarn_load_delta_ssm_keys(tarn_hparams & hp, tarn_model_loader & ml, const char * who);

// The recurrent-layer plan: per-layer flags from "%s.attention.recurrent_layers" (one value or
// one per layer), else every layer but each interval-th; the interval is read only then (optional
// with default 4 unless `interval_required`) and 0 is refused. `main_only`: next-n layers are
// never recurrent.
void tarn_load_recurrent_plan(tarn_hparams & hp, tarn_model_loader & ml, bool interval_required, bool main_only,
                              const char * who);

// The gated full attention of qwen3next/qwen35/qwen35moe layer il (Q heads carry their gate
// halves): the output projection of the sigmoid-gated attention. `prefix` is put before every
// name ("mtp_" in the next-n graphs); `view_form` forms Q and the gate as 3-d views (qwen35).
// With `inp_no_cache` the layer attends within the micro-batch through that input instead of `inp`.
struct nabla_tensor * tarn_build_qwen_gated_attention(const llm_graph_context & g, llm_graph_input_attn_kv * inp,
                                                      struct nabla_tensor * cur, struct nabla_tensor * pos, int il,
                                                      bool view_form, const char * prefix,
                                                      llm_graph_input_attn_no_cache * inp_no_cache = nullptr);

// The weights of one KDA layer beside the common slots (its projections are in the layer record).
struct tarn_kda_layer {
    struct nabla_tensor * ssm_conv1d_q = nullptr;   // [d_conv, 1, d_inner(, 1)]
    struct nabla_tensor * ssm_conv1d_k = nullptr;
    struct nabla_tensor * ssm_conv1d_v = nullptr;
    struct nabla_tensor * ssm_f_a = nullptr;   // decay gate, low rank
    struct nabla_tensor * ssm_f_b = nullptr;
    struct nabla_tensor * ssm_beta = nullptr;
    struct nabla_tensor * ssm_a = nullptr;      // one decay factor per head
    struct nabla_tensor * ssm_dt_b = nullptr;   // decay gate bias
    struct nabla_tensor * ssm_g_a = nullptr;    // output gate, low rank
    struct nabla_tensor * ssm_g_b = nullptr;
    struct nabla_tensor * ssm_g = nullptr;      // output gate, one full matrix (in place of ssm_g_a/ssm_g_b)
    struct nabla_tensor * ssm_norm = nullptr;   // per-head RMS norm weight
};

// The 2-D view [ne0, ne1] of t with t's row stride, starting c elements into each row: columns
// c .. c + ne0 - 1 of the first ne1 rows.
struct nabla_tensor * build_view_2d_rows(struct nabla_context * ctx, struct nabla_tensor * t, int64_t ne0, int64_t ne1,
                                         int64_t c);

// The weighted sum over the streams of x [n_embd, hc, n_tokens] with weights w [hc, n_tokens]:
// the fused node, or the per-stream products added in stream order.
struct nabla_tensor * tarn_hc_collapse(struct nabla_context * ctx, struct nabla_tensor * x, struct nabla_tensor * w,
                                       bool fused);

// Where the decomposed pre step of an architecture differs from the plain one.
struct tarn_hc_pre_form {
    bool pre_eps = false;       // hc_eps is added to the pre weights
    bool softmax_eps = false;   // combination logits unclamped, hc_eps added after the softmax (as the fused node)
};

// The pre step of a sub-block over the streams x: returns the collapsed input [n_embd, n_tokens];
// *post gets the post weights [hc, n_tokens], *comb the combination [hc (source), hc (target), n_tokens].
struct nabla_tensor * build_hc_pre(llm_graph_context & g, struct nabla_tensor * x, struct nabla_tensor * fn,
                                   struct nabla_tensor * scale, struct nabla_tensor * base, struct nabla_tensor ** post,
                                   struct nabla_tensor ** comb, int il, const tarn_hc_pre_form & form = {});

// The mixing weights of a sub-block from the streams x alone: *pre [hc, n_tokens] (as build_hc_pre
// applies them), *post and *comb as there.
void build_hc_mix(llm_graph_context & g, struct nabla_tensor * x, struct nabla_tensor * fn, struct nabla_tensor * scale,
                  struct nabla_tensor * base, struct nabla_tensor ** pre, struct nabla_tensor ** post,
                  struct nabla_tensor ** comb, int il, const tarn_hc_pre_form & form = {});

// The streams x collapsed with the pre weights [hc, n_tokens]: the fused node when the context asks
// for it and il >= 0 (recorded), else the per-stream products.
struct nabla_tensor * build_hc_collapse(llm_graph_context & g, struct nabla_tensor * x, struct nabla_tensor * pre,
                                        int il);

// The same with the pre weights the layer before mixed for this one; the first layer, which has
// none (null), reads stream 0 alone.
struct nabla_tensor * build_hc_collapse_prev(llm_graph_context & g, struct nabla_tensor * x, struct nabla_tensor * pre,
                                             int il);

// The post step: new stream i = post_i * y + sum over j of comb[j, i] * residual stream j
// (comb[i, j] when `target_first`: the combination's first dimension is then the new stream).
struct nabla_tensor * build_hc_post(llm_graph_context & g, struct nabla_tensor * y, struct nabla_tensor * residual,
                                    struct nabla_tensor * post, struct nabla_tensor * comb, int il,
                                    bool target_first = false);

// The second half of a plamo layer after its mixer output cur: the mixer's post norm and residual
// ("attn_post_norm", "attn_residual"), the FFN pre norm (named `ffn_norm_name`), the fused SwiGLU
// ("ffn_out"), its post norm ("ffn_post_norm") and the second residual, which is returned (unnamed).
struct nabla_tensor * tarn_build_plamo_sandwich_ffn(const llm_graph_context & g, const tarn_layer & layer,
                                                    struct nabla_tensor * attn_post_norm,
                                                    struct nabla_tensor * ffn_post_norm, struct nabla_tensor * cur,
                                                    struct nabla_tensor * inpL, int il, const char * ffn_norm_name);

// The recipe's decoder whose next-n state is its normed last state ("h_nextn", every row when
// next-n output is wanted unmasked), and the head on the output rows: through the adapters and
// the output scale when `adapters`, else a plain product. Sets r.nextn itself.
void tarn_nextn_decoder(llm_graph_context & g, const tarn_decoder_recipe & r, bool adapters = false);
