// Decoders with sliding-window attention: spark2_5, maple, maion-coder, limite, domynedge, ricursive and
// beam.
#pragma once

#include "models/tarn-arch-base.h"

struct tarn_model_spark2_5 : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_spark2_5(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    std::vector<struct nabla_tensor *> attn_gate;   // one sigmoid gate per head
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_maple : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_maple(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_maion_coder : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_maion_coder(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    std::vector<struct nabla_tensor *> attn_post_norm;
    std::vector<struct nabla_tensor *> ffn_post_norm;
    std::vector<struct nabla_tensor *> ffn_latent_down;   // expert layers: full width to the latent one
    std::vector<struct nabla_tensor *> ffn_latent_up;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// The per-layer weights of limite beside the shared layer record (optional ones may be null).
struct limite_layer {
    struct nabla_tensor * attn_gate = nullptr;          // [n_embd, n_head]: per-head output gate
    struct nabla_tensor * ve_gate = nullptr;            // [n_embd, n_head_kv]: value-embedding gate
    struct nabla_tensor * xsa_alpha = nullptr;          // [n_head]: value-projection removal
    struct nabla_tensor * attn_resid_scale = nullptr;   // [1]
    struct nabla_tensor * ffn_resid_scale = nullptr;    // [1]
    struct nabla_tensor * mudd_down = nullptr;          // [n_embd, n_ff_mudd]; layers with taps only
    struct nabla_tensor * mudd_up = nullptr;            // [n_ff_mudd, 2 T]
    struct nabla_tensor * mudd_up_b = nullptr;          // [2 T]
};

struct tarn_model_limite : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_limite(const tarn_model_params & params) : tarn_model_base(params) {}
    tarn_rope_params layer_attn_params(const tarn_rope_cparams & cp, uint32_t il) const override;
    TARN_ARCH_LOAD_BUILD_OVERRIDES

    // Whether layer il mixes its inputs from taps (its first tap is not negative).
    bool has_taps(uint32_t il) const;

    struct nabla_tensor * value_embd = nullptr;   // [n_embd_v_gqa, n_vocab]
    std::vector<limite_layer> w;
    bool fused_taps = true;   // four taps through the fused weighted sum (false: the generic path)

    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
        // Σ_j w[j, t] S[:, j, t] of the tap stack S [n_embd, T, n_tokens] and weights [T, n_tokens].
        struct nabla_tensor * tap_sum(struct nabla_tensor * S, struct nabla_tensor * w_half, int64_t T,
                                      bool fused) const;
    };
};

// domynedge: interleaved windows and rope from per-layer patterns, per-layer head sizes, a plain
// query norm and a weighted key norm, norms after attention and after the FFN.
struct tarn_model_domyn_edge : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_domyn_edge(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    tarn_rope_params layer_attn_params(const tarn_rope_cparams & cp, uint32_t il) const override;
    std::vector<struct nabla_tensor *> attn_post_norm;
    std::vector<struct nabla_tensor *> ffn_post_norm;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// Windowed rotary layers and global unroped layers (validated at load), sandwich norms, per-head
// Q/K norms, clamped SwiGLU, optional attention-output gate and value-residual blend.
struct tarn_model_ricursive : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_ricursive(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    std::vector<struct nabla_tensor *> attn_gate;
    std::vector<struct nabla_tensor *> attn_gate_s;
    std::vector<struct nabla_tensor *> attn_vres_lambda;
    std::vector<struct nabla_tensor *> attn_post_norm;
    std::vector<struct nabla_tensor *> ffn_post_norm;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// beam: interleaved sliding-window (rope) and global (position temperature, no rope) layers, a
// per-head sigmoid gate on the attention, depth-scaled residuals; dense lead layers, then experts.
struct tarn_model_beam : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_beam(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    std::vector<struct nabla_tensor *> attn_post_norm;
    std::vector<struct nabla_tensor *> ffn_post_norm;
    std::vector<struct nabla_tensor *> attn_gate;
    std::vector<struct nabla_tensor *> attn_gate_b;   // one value per head
    std::vector<struct nabla_tensor *> exp_probs_b;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};
