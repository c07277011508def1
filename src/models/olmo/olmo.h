// The OLMo decoders: olmo, olmo2 and olmoe.
#pragma once

#include "models/tarn-arch-base.h"

// Declares three decoder models of the same shape: each derives from tarn_model_base, takes its
// overrides from a shared macro and nests a graph type built from the graph parameters. olmo2
// departs from this with its own rope parameters per layer, extra norm vectors and a templated
// graph.
struct tarn_model_olmo : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_olmo(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// The kind is a compile-time argument, so the two graphs are separate types and code that builds
// one must name it.
struct tarn_model_olmo2 : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_olmo2(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    tarn_rope_params layer_attn_params(const tarn_rope_cparams & cp, uint32_t il) const override;

    // The post-attention and post-FFN norm weights of each layer.
    std::vector<struct nabla_tensor *> attn_post_norm;
    std::vector<struct nabla_tensor *> ffn_post_norm;

    // 0: full attention; 1: sliding-window layers.
    template <int kind> struct graph : llm_graph_context { explicit graph(const llm_graph_params & params); };
};

struct tarn_model_olmoe : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_olmoe(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};
