// The state-space decoders and hybrids: mamba, mamba2, nemotron_h, nemotron_h_moe, jamba, plamo2,
// falcon-h1 and metis16.
#pragma once

#include "models/tarn-arch-base.h"

// What a model with state-space layers holds for them; the builder base reads it.
struct tarn_ssm_weights {
    virtual ~tarn_ssm_weights() = default;
    std::vector<tarn_ssm_layer> ssm;   // one per layer
};

class llm_graph_input_rs;

// Graph-builder base of every architecture with Mamba mixer layers.
struct llm_build_mamba_base : llm_graph_context {
    explicit llm_build_mamba_base(const llm_graph_params & params) : llm_graph_context(params) {}

    // One scalar decay per head, B and C shared by groups of heads, grouped norm; writes the
    // layer's new convolution and scan states (and their snapshot planes). [n_embd, n_tokens].
    struct nabla_tensor * build_mamba2_layer(llm_graph_input_rs * inp_rs, struct nabla_tensor * cur,
                                             const tarn_ubatch & ub, int il) const;
    // A diagonal decay per channel and state element; no snapshot planes.
    struct nabla_tensor * build_mamba_layer(llm_graph_input_rs * inp_rs, struct nabla_tensor * cur,
                                            const tarn_ubatch & ub, int il) const;

private:
    const tarn_ssm_layer & ssm_layer(int il) const;
    // Rejects a micro-batch the layers cannot split into equal sequences.
    void require_equal_seqs(const tarn_ubatch & ub) const;
};

struct tarn_model_mamba : tarn_model_base, tarn_arch_graph_slots, tarn_ssm_weights {
    explicit tarn_model_mamba(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    struct graph : llm_build_mamba_base {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_mamba2 : tarn_model_mamba {
    explicit tarn_model_mamba2(const tarn_model_params & params) : tarn_model_mamba(params) {}
};

// Hybrid of Mamba-2, rope-less attention and feed-forward layers (dense squared-ReLU, or latent
// experts with a shared expert in nemotron_h_moe).
struct tarn_model_nemotron_h : tarn_model_base, tarn_arch_graph_slots, tarn_ssm_weights {
    explicit tarn_model_nemotron_h(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    std::vector<struct nabla_tensor *> exp_probs_b;
    std::vector<struct nabla_tensor *> ffn_latent_down;
    std::vector<struct nabla_tensor *> ffn_latent_up;
    std::vector<struct nabla_tensor *> attn_post_norm;   // next-n layers
    std::vector<tarn_glm4_nextn_layer> nextn;
    // The feed-forward body of layer il on its normed input (prefix names the head's tensors).
    struct nabla_tensor * build_ffn_body(const llm_graph_context & g, struct nabla_tensor * x, int il) const;
    struct graph : llm_build_mamba_base {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_nemotron_h_moe : tarn_model_nemotron_h {
    explicit tarn_model_nemotron_h_moe(const tarn_model_params & params) : tarn_model_nemotron_h(params) {}
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    struct graph_mtp : llm_graph_context {
        explicit graph_mtp(const llm_graph_params & params);
    };
};

// Hybrid of Mamba-1 layers (those with no KV heads) and rope-less attention, each followed by a
// dense SwiGLU block or, where the layer has a router, softmax-routed experts.
struct tarn_model_jamba : tarn_model_base, tarn_arch_graph_slots, tarn_ssm_weights {
    explicit tarn_model_jamba(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    struct graph : llm_build_mamba_base {
        explicit graph(const llm_graph_params & params);
    };
};

// Attention layers (fused QKV, per-head Q/K norms) and multi-head Mamba layers (no KV heads) in
// one stack, each inside the same RMS-norm sandwich, on the hybrid memory.
struct tarn_model_plamo2 : tarn_model_base, tarn_arch_graph_slots, tarn_ssm_weights {
    explicit tarn_model_plamo2(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    // The input width of the time-step projection.
    static int64_t dt_dim(int64_t n_embd);
    std::vector<struct nabla_tensor *> attn_post_norm;
    std::vector<struct nabla_tensor *> ffn_post_norm;
    struct graph : llm_build_mamba_base {
        explicit graph(const llm_graph_params & params);
        struct nabla_tensor * build_attention_layer(llm_graph_input_attn_kv * inp, struct nabla_tensor * pos,
                                                    struct nabla_tensor * cur, int il) const;
        struct nabla_tensor * build_mamba_layer(llm_graph_input_rs * inp, struct nabla_tensor * cur,
                                                const tarn_ubatch & ub, int il) const;
    };
};

// Every layer runs attention and a Mamba-2 mixer side by side on the same normed input, then a
// dense SwiGLU block; the hybrid memory holds both states of every layer.
struct tarn_model_falcon_h1 : tarn_model_base, tarn_arch_graph_slots, tarn_ssm_weights {
    explicit tarn_model_falcon_h1(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    // Rope never uses frequency factors here, even when the file has them.
    tarn_rope_params layer_attn_params(const tarn_rope_cparams & cp, uint32_t il) const override;
    struct graph : llm_build_mamba_base {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_metis16 : tarn_model_base, tarn_arch_graph_slots, tarn_ssm_weights {
    explicit tarn_model_metis16(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    uint32_t graph_nodes_per_tensor() const override { return 32; }

    uint32_t metis_pass_count = 0;      // P
    uint32_t metis_hc = 0;              // K streams
    uint32_t metis_memory_length = 0;   // M
    uint32_t metis_route_length = 0;    // R
    float metis_continuation_limit = 0.0f;
    uint32_t metis_layers_per_pass = 0;   // S

    // Per position in the pass (shared by every pass).
    struct metis_layer {
        struct nabla_tensor * hc_attn_mix = nullptr;
        struct nabla_tensor * hc_ffn_mix = nullptr;
        struct nabla_tensor * hc_attn_read = nullptr;
        struct nabla_tensor * hc_attn_write = nullptr;
        struct nabla_tensor * hc_ffn_read = nullptr;
        struct nabla_tensor * hc_ffn_write = nullptr;
        struct nabla_tensor * pass_lora_down = nullptr;
        struct nabla_tensor * pass_lora_up = nullptr;
        struct nabla_tensor * pass_gate = nullptr;
        struct nabla_tensor * latent_down = nullptr;
        struct nabla_tensor * latent_up = nullptr;
        struct nabla_tensor * gate_inp_b = nullptr;
        struct nabla_tensor * exp_probs_b = nullptr;
        struct nabla_tensor * exp_embd = nullptr;
    };
    std::vector<metis_layer> ml_layers;

    struct nabla_tensor * stream_embd = nullptr;
    struct nabla_tensor * mem_state_write = nullptr;
    struct nabla_tensor * mem_meta_write = nullptr;
    struct nabla_tensor * mem_entry_bias = nullptr;
    struct nabla_tensor * mem_query = nullptr;
    struct nabla_tensor * mem_query_b = nullptr;
    struct nabla_tensor * mem_key = nullptr;
    struct nabla_tensor * mem_key_b = nullptr;
    struct nabla_tensor * mem_value = nullptr;
    struct nabla_tensor * mem_value_b = nullptr;
    struct nabla_tensor * mem_out = nullptr;
    struct nabla_tensor * mem_out_b = nullptr;
    struct nabla_tensor * route_state = nullptr;
    struct nabla_tensor * route_retr = nullptr;
    struct nabla_tensor * route_diff = nullptr;
    struct nabla_tensor * route_hist = nullptr;
    struct nabla_tensor * route_b = nullptr;
    struct nabla_tensor * stream_gate = nullptr;
    struct nabla_tensor * stream_gate_b = nullptr;
    struct nabla_tensor * cont_state = nullptr;
    struct nabla_tensor * cont_retr = nullptr;
    struct nabla_tensor * cont_diff = nullptr;
    struct nabla_tensor * cont_route = nullptr;
    struct nabla_tensor * cont_b = nullptr;
    struct nabla_tensor * cont_out = nullptr;
    struct nabla_tensor * cont_out_b = nullptr;

    struct graph : llm_build_mamba_base {
        explicit graph(const llm_graph_params & params);

        struct nabla_tensor * memory_keys = nullptr;     // [M, entries, n_tokens]
        struct nabla_tensor * memory_values = nullptr;   // [entries, M, n_tokens]

        struct nabla_tensor * metis_stream_read(struct nabla_tensor * streams, struct nabla_tensor * mix,
                                                struct nabla_tensor * read, struct nabla_tensor * norm, int p,
                                                struct nabla_tensor *& out, int il);
        struct nabla_tensor * metis_stream_write(struct nabla_tensor * streams, struct nabla_tensor * write,
                                                 struct nabla_tensor * y, int p);
        struct nabla_tensor * metis_memory_read(struct nabla_tensor *& streams);
        void metis_memory_write(struct nabla_tensor * streams, struct nabla_tensor * r, struct nabla_tensor * H,
                                struct nabla_tensor * pmax, struct nabla_tensor * u, int slot);
        struct nabla_tensor * stream_mean(struct nabla_tensor * streams) const;
    };
};
