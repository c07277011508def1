// The Mistral decoders: mistral3 and mistral-large4.
#pragma once

#include "models/tarn-arch-base.h"

// mistral-large4: absorbed latent attention over a key-only cache with an indexer picking the cells
// each token attends to, per-head scalable-softmax factors and layers sharing an earlier cache.
struct tarn_model_mistral_large4 : tarn_model_shexp_base {
    explicit tarn_model_mistral_large4(const tarn_model_params & params) : tarn_model_shexp_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    // the indexer's rope: the main rope kind and frequency factors, no dimension offset
    tarn_rope_params layer_attn_params_alt(const tarn_rope_cparams & cp, uint32_t il) const override;
    struct indexer_layer {
        struct nabla_tensor * ssmax = nullptr;   // the attention's per-head factor
        struct nabla_tensor * ssmax_b = nullptr;
        struct nabla_tensor * q_norm = nullptr;
        struct nabla_tensor * q_norm_b = nullptr;
        struct nabla_tensor * attn_q_b = nullptr;
        struct nabla_tensor * attn_k = nullptr;
        struct nabla_tensor * k_norm = nullptr;
        struct nabla_tensor * k_norm_b = nullptr;
        struct nabla_tensor * proj = nullptr;
        struct nabla_tensor * idx_ssmax = nullptr;
        struct nabla_tensor * idx_ssmax_b = nullptr;
    };
    std::vector<indexer_layer> ix;   // one per layer
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_mistral3 : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_mistral3(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES

    // The time-conditioning modulation of each dense layer (absent in files without it).
    std::vector<struct nabla_tensor *> ffn_norm_ada_down;
    std::vector<struct nabla_tensor *> ffn_norm_ada_up;

    // cos(f_i d) for i < n_embd / 2, then sin(f_i d), f_i = 10000^(-i / (n_embd / 2)); 0 past them.
    static std::vector<float> t_cond_values(int64_t n_embd, uint32_t delay);

    // The sinusoidal time-conditioning vector; its values do not depend on the batch.
    struct input_t_cond : llm_graph_input_i {
        input_t_cond(int64_t n_embd, uint32_t delay);
        void set_input(const tarn_ubatch * ubatch) override;
        bool can_reuse(const llm_graph_params & params) override {
            (void) params;
            return true;
        }
        struct nabla_tensor * t_cond = nullptr;   // F32 [n_embd]
        std::vector<float> values;
    };

    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};
