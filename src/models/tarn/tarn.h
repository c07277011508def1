// The base decoder (tarn, tarn-embed) and tarn4 with chunked attention and interleaved experts.
#pragma once

#include "models/tarn-arch-base.h"

struct tarn_model_tarn : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_tarn(const tarn_model_params & params) : tarn_model_base(params) {}

    TARN_ARCH_LOAD_BUILD_OVERRIDES

    // The "tarn" weight set, shared with other architectures.
    static void create_tarn_tensors(tarn_model_base * model);

    // 0: causal decoder over the KV cache with the output head; 1: embedding model.
    template <int kind> struct graph : llm_graph_context { explicit graph(const llm_graph_params & params); };
};

struct tarn_model_tarn_embed : tarn_model_tarn {
    explicit tarn_model_tarn_embed(const tarn_model_params & params) : tarn_model_tarn(params) {}

    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
};

struct tarn_model_tarn4 : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_tarn4(const tarn_model_params & params) : tarn_model_base(params) {}

    TARN_ARCH_LOAD_BUILD_OVERRIDES

    // The twin build_graph builds: 0 without chunked attention, 1 with it.
    int graph_kind() const;

    // 0: full attention over the KV cache; 1: interleaved chunked attention.
    template <int kind> struct graph : llm_graph_context { explicit graph(const llm_graph_params & params); };
};
