// The Phi decoders: phi2, phi3 and phimoe.
#pragma once

#include "models/tarn-arch-base.h"

// The token table and the biased output norm and head of phi2 and phimoe.
void tarn_phi_create_biased_head(tarn_model_base * m);

// The biased attention weights of their layer il: the attention norm, Q/K/V and the n_embd-wide
// output, each with its bias.
void tarn_phi_create_biased_attn(tarn_model_base * m, tarn_layer & layer, int il);

// Experts inside the phi3 layer: phimoe runs the phi3 graph in its plain-cache form.
struct tarn_model_phimoe : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_phimoe(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
};

struct tarn_model_phi2 : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_phi2(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    // Attention and feed-forward side by side from one layer norm.
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_phi3 : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_phi3(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES

    // The graph of phi3 and of phimoe (biased norms and experts when the model holds them):
    // 0 over the plain KV cache, 1 over the interleaved sliding-window cache.
    template <int kind> struct graph : llm_graph_context { explicit graph(const llm_graph_params & params); };
    // The builder a phi3-shaped model runs for its hyper-parameters.
    static std::unique_ptr<llm_graph_context> build_phi3_graph(const llm_graph_params & params);
};
