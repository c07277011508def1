// The muse decoders: muse-glimmer and muse-spark.
#pragma once

#include "models/tarn-arch-base.h"

// The weights both muse architectures share: embeddings, head, and per layer the attention
// (Q/K norms and the element-wise output gate) and the feed-forward pre-norm.
void tarn_create_muse_attn(tarn_model_base * m, std::vector<struct nabla_tensor *> & attn_gate);

// The muse layer stack, output and logit scale/cap; spark selects the muse-spark variant.
void tarn_build_muse(llm_graph_context & g, bool spark);

struct tarn_model_muse_glimmer : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_muse_glimmer(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    std::vector<struct nabla_tensor *> attn_gate;        // [n_embd, n_embd_head * n_head]
    std::vector<struct nabla_tensor *> post_attn_norm;   // [n_embd]
    std::vector<struct nabla_tensor *> post_ffw_norm;    // [n_embd]
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_muse_spark : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_muse_spark(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES

    struct spark_layer {
        struct nabla_tensor * attn_resid_alpha = nullptr;   // [n_embd] each
        struct nabla_tensor * attn_resid_beta = nullptr;
        struct nabla_tensor * ffn_resid_alpha = nullptr;
        struct nabla_tensor * ffn_resid_beta = nullptr;
        struct nabla_tensor * exp_probs_b = nullptr;     // [n_expert]: selection bias
        struct nabla_tensor * latent_down = nullptr;     // [n_embd, L]
        struct nabla_tensor * latent_up = nullptr;       // [L, n_embd]
        struct nabla_tensor * pre_exp_norm = nullptr;    // [L]
        struct nabla_tensor * post_exp_norm = nullptr;   // [L]
    };
    float post_norm_eps = 0.0f;
    std::vector<struct nabla_tensor *> attn_gate;
    std::vector<struct nabla_tensor *> post_ffw_norm;
    std::vector<spark_layer> sw;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};
