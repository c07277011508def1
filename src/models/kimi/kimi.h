// The Kimi decoders: kimi-linear with KDA layers, k2-horizon, kimi-k3 and kimi-k31.
#pragma once

#include "models/tarn-arch-base.h"
#include "models/delta-net/delta-net.h"

// The short causal convolution of block b (0 q, 1 k, 2 v) of a KDA layer: the stored tails of
// r_seq followed by the new inputs (projected by w_proj when given); writes the last d_conv - 1
// inputs of each sequence back into r_all from slot `head`. [kda_head_dim, n_head, n_seq_tokens, n_seqs].
struct nabla_tensor * tarn_build_kda_conv(const llm_graph_context & g, struct nabla_tensor * r_all,
                                          struct nabla_tensor * r_seq, int b, struct nabla_tensor * x,
                                          struct nabla_tensor * w_proj, struct nabla_tensor * w_conv, int64_t d_conv,
                                          int64_t kda_head_dim, int64_t n_head, int64_t n_seq_tokens, int64_t n_seqs,
                                          int64_t n_tokens, int64_t head);

class llm_graph_input_rs;

struct tarn_model_kimi_linear : tarn_model_shexp_base {
    explicit tarn_model_kimi_linear(const tarn_model_params & params) : tarn_model_shexp_base(params) {}
    uint32_t graph_nodes_per_tensor() const override { return 32; }
    TARN_ARCH_LOAD_BUILD_OVERRIDES

    std::vector<tarn_kda_layer> kda;   // one per layer; empty records on latent-attention layers

    // The KDA weights of layer il (the projections through the shared q/k/v creator).
    static void create_kda_tensors(tarn_model_base * m, tarn_layer & layer, tarn_kda_layer & w, int il);

    struct graph : llm_build_delta_net_base {
        explicit graph(const llm_graph_params & params);
        struct nabla_tensor * build_kda_layer(llm_graph_input_rs * inp_rs, struct nabla_tensor * cur, int il) const;
        struct nabla_tensor * build_mla_layer(llm_graph_input_attn_k * inp_k, llm_graph_input_attn_kv * inp_kv,
                                              struct nabla_tensor * cur, int il) const;
    };
};

// Grouped RMS norms, per-head Q/K norms, a base-2 softplus output gate, dense or expert SwiGLU
// blocks, and value-routed attention values in expert layers.
struct tarn_model_k2_horizon : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_k2_horizon(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    bool is_moe_layer(int il) const;
    std::vector<struct nabla_tensor *> attn_v_gate;     // value router [n_embd, n_value_expert]
    std::vector<struct nabla_tensor *> attn_v_gate_b;   // its choice-only bias
    std::vector<struct nabla_tensor *> attn_v_exps;     // value experts [n_embd, n_embd_v_gqa, n_value_expert]
    std::vector<struct nabla_tensor *> attn_gate;       // output gate [n_embd, n_embd_head_v n_head]
    std::vector<struct nabla_tensor *> exp_probs_b;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
        // RMS norm of each of the n_norm_groups equal slices of the rows, then times w.
        struct nabla_tensor * build_group_norm(struct nabla_tensor * x, struct nabla_tensor * w) const;
        // The routed values [n_embd_v_gqa, n_tokens] of layer il from its normed input.
        struct nabla_tensor * build_value_router(int il, struct nabla_tensor * cur) const;
    };
};

// The situ activation: (beta tanh(g / beta)) sigmoid(g) times u, u soft-capped at linear_beta when
// that is positive.
struct nabla_tensor * tarn_build_situ(struct nabla_context * ctx, struct nabla_tensor * g, struct nabla_tensor * u,
                                      float beta, float linear_beta);

class llm_graph_input_mem_hybrid_k;

// KDA layers beside rope-less latent attention with an optional query LoRA and output gate, block
// attention residuals, situ feed-forward activations and latent-width experts.
struct tarn_model_kimi_k3 : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_kimi_k3(const tarn_model_params & params) : tarn_model_base(params) {}
    uint32_t graph_nodes_per_tensor() const override { return 64; }
    TARN_ARCH_LOAD_BUILD_OVERRIDES

    struct kimi_k3_layer {
        struct nabla_tensor * attn_res_score = nullptr;   // block-mix scores of the two sub-layers
        struct nabla_tensor * ffn_res_score = nullptr;
        struct nabla_tensor * attn_q_a_norm = nullptr;   // query LoRA (with wq_a, wq_b)
        struct nabla_tensor * wq_a = nullptr;
        struct nabla_tensor * wq_b = nullptr;
        struct nabla_tensor * attn_kv_a_norm = nullptr;
        struct nabla_tensor * wkv_a_mqa = nullptr;
        struct nabla_tensor * wkv_b = nullptr;   // expanded latent form
        struct nabla_tensor * wk_b = nullptr;    // absorbed latent form
        struct nabla_tensor * wv_b = nullptr;
        struct nabla_tensor * attn_gate = nullptr;   // sigmoid output gate
        struct nabla_tensor * exp_probs_b = nullptr;
        struct nabla_tensor * routed_down = nullptr;   // into and out of the experts' latent width
        struct nabla_tensor * routed_up = nullptr;
        struct nabla_tensor * routed_norm = nullptr;
    };
    std::vector<kimi_k3_layer> kl;
    std::vector<tarn_kda_layer> kda;
    struct nabla_tensor * output_res_score = nullptr;

    // The weights of layer il, in file order.
    void create_kimi_layer(tarn_model_loader & ml, int il);
    // The keys both Kimi K3 forms read (the latent width required or not).
    void read_kimi_keys(tarn_model_loader & ml, bool latent_required);
    // Weights a latent-attention layer adds between its output gate and output projection.
    virtual void create_mla_extra(int il) { (void) il; }

    // The steps the Kimi K3 graphs share; checks that the micro-batch holds equal sequences.
    struct graph_base : llm_build_delta_net_base {
        explicit graph_base(const llm_graph_params & params);
        struct nabla_tensor * res_blocks = nullptr;   // block snapshots [n_embd, n_blocks, n_tokens]
        llm_graph_input_mem_hybrid_k * inp_hyb_k = nullptr;
        llm_graph_input_rs * inp_rs = nullptr;
        llm_graph_input_attn_k * inp_k = nullptr;     // key-only cache (absorbed latent form)
        llm_graph_input_attn_kv * inp_kv = nullptr;   // key/value cache (expanded latent form)
        const tarn_model_kimi_k3 & km() const;
        // The whole decoder over the hybrid memory (its attention part key-only when key_only).
        void build_kimi_body(bool key_only);
        // Checks after the memory input exists, before the first layer.
        virtual void before_layers() {}
        // One latent-attention sub-layer on its normed input.
        virtual struct nabla_tensor * build_mla_layer(struct nabla_tensor * cur, int il);
        // The per-token softmax mix of the snapshots and x, scored by `score` (il names its weights).
        struct nabla_tensor * attn_res_mix(struct nabla_tensor * x, struct nabla_tensor * score, int il) const;
        void push_block(struct nabla_tensor * inpL);
        struct nabla_tensor * build_kda(llm_graph_input_rs * inp_rs, struct nabla_tensor * cur, int il) const;
        struct nabla_tensor * build_kimi_mla(llm_graph_input_attn_k * inp_k, llm_graph_input_attn_kv * inp_kv,
                                             struct nabla_tensor * cur, int il) const;
        struct nabla_tensor * build_kimi_moe(struct nabla_tensor * cur, int il) const;
        struct nabla_tensor * build_dense_situ(struct nabla_tensor * cur, int il) const;
    };
    struct graph : graph_base {
        explicit graph(const llm_graph_params & params);
    };
};

// Kimi K3 with sparse latent attention: a lightning indexer on the "full" layers scores every cached
// key and the layer attends only to the best indexer_top_k; the layers after it reuse its choice.
struct tarn_model_kimi_k31 : tarn_model_kimi_k3 {
    explicit tarn_model_kimi_k31(const tarn_model_params & params) : tarn_model_kimi_k3(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    void create_mla_extra(int il) override;

    struct indexer_layer {
        struct nabla_tensor * attn_q_b = nullptr;   // from the query latent
        struct nabla_tensor * attn_k = nullptr;
        struct nabla_tensor * k_norm = nullptr;
        struct nabla_tensor * k_norm_b = nullptr;
        struct nabla_tensor * proj = nullptr;   // per-head weights
    };
    std::vector<indexer_layer> ix;

    struct graph : graph_base {
        explicit graph(const llm_graph_params & params);
        const tarn_kv_cache_context * mctx_idx = nullptr;
        struct nabla_tensor * sel = nullptr;   // the key mask of the last full indexer layer
        void before_layers() override;
        struct nabla_tensor * build_mla_layer(struct nabla_tensor * cur, int il) override;
    };
};
