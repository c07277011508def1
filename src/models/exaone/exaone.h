// The EXAONE decoders: exaone, exaone4 and exaone-moe.
#pragma once

#include "models/tarn-arch-base.h"

struct tarn_model_exaone_moe : tarn_model_shexp_base {
    explicit tarn_model_exaone_moe(const tarn_model_params & params) : tarn_model_shexp_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    tarn_rope_params layer_attn_params(const tarn_rope_cparams & cp, uint32_t il) const override;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// exaone: the standard pre-norm decoder with shared rope factors.
struct tarn_model_exaone : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_exaone(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// exaone4: norms after the blocks, per-head Q/K norms; the 64-layer form has interleaved windows
// where only the windowed layers rope. Next-n layers are loaded as skipped.
struct tarn_model_exaone4 : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_exaone4(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    tarn_rope_params layer_attn_params(const tarn_rope_cparams & cp, uint32_t il) const override;
    std::vector<struct nabla_tensor *> attn_post_norm;
    std::vector<struct nabla_tensor *> ffn_post_norm;
    // 0: plain KV cache; 1: interleaved sliding-window cache.
    template <int kind> struct graph : llm_graph_context { explicit graph(const llm_graph_params & params); };
};
