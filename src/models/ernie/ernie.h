// ERNIE 4.5 (dense and mixture-of-experts) and paddleocr on its decoder.
#pragma once

#include "models/tarn-arch-base.h"

// ernie4_5: one hyper-parameter and weight loader for ernie4_5, ernie4_5-moe and paddleocr (only
// ernie4_5-moe reads expert keys and has expert layers); the dense graph.
struct tarn_model_ernie4_5 : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_ernie4_5(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    // Layer il has experts: ernie4_5-moe only, past the dense lead, every n_moe_layer_step-th.
    bool is_expert_layer(uint32_t il) const;
    std::vector<struct nabla_tensor *> exp_probs_b;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_ernie4_5_moe : tarn_model_ernie4_5 {
    explicit tarn_model_ernie4_5_moe(const tarn_model_params & params) : tarn_model_ernie4_5(params) {}
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// paddleocr: the dense ernie4_5 model with sectioned (M-RoPE) positions and its output bias.
struct tarn_model_paddleocr : tarn_model_ernie4_5 {
    explicit tarn_model_paddleocr(const tarn_model_params & params) : tarn_model_ernie4_5(params) {}
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};
