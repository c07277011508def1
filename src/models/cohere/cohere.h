// The parallel-block decoders command-r and cohere2, and the cohere2moe expert decoder.
#pragma once

#include "models/tarn-arch-base.h"

// Attention and feed-forward side by side on one layer-normed input, tied output, logit scale.
struct tarn_model_command_r : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_command_r(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    // The weight set both parallel-block decoders share (Q and K norms when `qk_norm`).
    static void create_parallel_tensors(tarn_model_base * model, bool qk_norm);
    // 0: command-r over the KV cache; 1: cohere2 over the interleaved sliding-window cache.
    template <int kind> struct graph : llm_graph_context { explicit graph(const llm_graph_params & params); };
};

// Sliding-window layers with rope, every n-th layer full attention without it.
struct tarn_model_cohere2 : tarn_model_command_r {
    explicit tarn_model_cohere2(const tarn_model_params & params) : tarn_model_command_r(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    tarn_rope_params layer_attn_params(const tarn_rope_cparams & cp, uint32_t il) const override;
};

// cohere2moe: parallel blocks (one norm feeds attention and FFN) over interleaved windows, rope on
// windowed, dense lead and next-n layers only, experts with an optional halved shared block, logit
// scale, layer or RMS norms by which epsilon the file gives; one next-n head.
struct tarn_model_cohere2moe : tarn_model_shexp_base {
    explicit tarn_model_cohere2moe(const tarn_model_params & params) : tarn_model_shexp_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    tarn_rope_params layer_attn_params(const tarn_rope_cparams & cp, uint32_t il) const override;
    // The block's FFN on the attention-normed input: experts (halved sum with the shared block when
    // the layer has one) or the dense block. `pre` prefixes the callback names.
    static struct nabla_tensor * build_block_ffn(const llm_graph_context & g, struct nabla_tensor * cur, int il,
                                                 const char * pre);
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
    struct graph_mtp : llm_graph_context {
        explicit graph_mtp(const llm_graph_params & params);
    };
};
