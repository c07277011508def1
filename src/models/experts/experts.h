// Mixture-of-experts decoders: smallthinker, gpt-oss, mellum, mimo2, step35, zaya1, flint, kolibri1, laguna,
// grok, grovemoe, arctic and afmoe.
#pragma once

#include "models/tarn-arch-base.h"

struct tarn_model_smallthinker : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_smallthinker(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    // 0: plain KV cache; 1: interleaved sliding-window cache.
    template <int kind> struct graph : llm_graph_context { explicit graph(const llm_graph_params & params); };
};

struct tarn_model_openai_moe : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_openai_moe(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    std::vector<struct nabla_tensor *> attn_sinks;
    std::vector<struct nabla_tensor *> attn_post_norm;   // the norm before the expert block
    std::vector<struct nabla_tensor *> ffn_gate_inp_b;
    std::vector<struct nabla_tensor *> ffn_gate_exps_b;
    std::vector<struct nabla_tensor *> ffn_up_exps_b;
    std::vector<struct nabla_tensor *> ffn_down_exps_b;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_mellum : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_mellum(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    tarn_rope_params layer_attn_params(const tarn_rope_cparams & cp, uint32_t il) const override;
    // Expert width: "expert_feed_forward_length", else n_ff / n_expert_used.
    static int64_t expert_width(const tarn_hparams & hp);
    std::vector<tarn_glm4_nextn_layer> nextn;
    // 0: plain KV cache; 1: interleaved sliding-window cache.
    template <int kind> struct graph : llm_graph_context { explicit graph(const llm_graph_params & params); };
    template <int kind> struct graph_mtp : llm_graph_context { explicit graph_mtp(const llm_graph_params & params); };
};

struct tarn_model_mimo2 : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_mimo2(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    std::vector<struct nabla_tensor *> attn_sinks;
    std::vector<struct nabla_tensor *> exp_probs_b;
    std::vector<struct nabla_tensor *> layer_out_norm;
    std::vector<tarn_glm4_nextn_layer> nextn;
    // Q, K and V of block il [head, heads, n]: views of the fused projection, or the separate ones.
    void build_qkv_views(const llm_graph_context & g, struct nabla_tensor * cur, int il, const char * fused_name,
                         llm_graph_qkv & out) const;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
    struct graph_mtp : llm_graph_context {
        explicit graph_mtp(const llm_graph_params & params);
    };
};

// step35: alternating full and sliding-window layers (half rotation with factors on full ones),
// per-head output gates and Q/K norms, clamped SwiGLU, experts with shared experts, next-n layers.
struct tarn_model_step35 : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_step35(const tarn_model_params & params) : tarn_model_base(params) {}
    tarn_rope_params layer_attn_params(const tarn_rope_cparams & cp, uint32_t il) const override;
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    std::vector<struct nabla_tensor *> attn_gate;     // per layer [n_embd, n_head], optional
    std::vector<struct nabla_tensor *> exp_probs_b;   // per layer: bias of the expert choice, optional
    std::vector<tarn_glm4_nextn_layer> nextn;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
    struct graph_mtp : llm_graph_context {
        explicit graph_mtp(const llm_graph_params & params);
    };
};

// zaya1: convolutional attention (head mixing, two stacked kernel-2 convolutions over time, the
// previous token's value half) with its states beside the KV cache; top-1 experts behind a router
// MLP chained from layer to layer, with a skip choice; scaled residuals.
struct zaya1_layer {
    struct nabla_tensor * conv1d = nullptr;   // [2, C] depthwise, and its bias [C]
    struct nabla_tensor * conv1d_b = nullptr;
    struct nabla_tensor * conv_grp = nullptr;   // [hd, hd, G, 2] per head group, and its bias [C]
    struct nabla_tensor * conv_grp_b = nullptr;
    struct nabla_tensor * temp = nullptr;   // [n_head_kv]
    struct nabla_tensor * attn_res_scale_hs = nullptr;
    struct nabla_tensor * attn_resid_scale = nullptr;
    struct nabla_tensor * attn_resid_scale_b = nullptr;
    struct nabla_tensor * gate_inp_b = nullptr;
    struct nabla_tensor * router_eda = nullptr;   // null on layer 0
    struct nabla_tensor * router_norm = nullptr;
    struct nabla_tensor * router_fc1 = nullptr;
    struct nabla_tensor * router_fc1_b = nullptr;
    struct nabla_tensor * router_fc2 = nullptr;
    struct nabla_tensor * router_fc2_b = nullptr;
    struct nabla_tensor * router_out = nullptr;    // [R, n_expert + 1]
    struct nabla_tensor * exp_probs_b = nullptr;   // [n_expert + 1]
    struct nabla_tensor * ffn_res_scale_hs = nullptr;
    struct nabla_tensor * ffn_resid_scale = nullptr;
    struct nabla_tensor * ffn_resid_scale_b = nullptr;
};

struct tarn_model_zaya1 : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_zaya1(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    struct nabla_tensor * res_scale_in = nullptr;   // input scale and bias [n_embd]
    struct nabla_tensor * res_scale_in_b = nullptr;
    std::vector<zaya1_layer> zw;
    // The grouped two-tap convolution: y [g * G, L + 1, S] to [g * G, L, S].
    static struct nabla_tensor * build_cca_conv_grp(struct nabla_context * ctx, struct nabla_tensor * y,
                                                    struct nabla_tensor * w, struct nabla_tensor * b);
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
        struct nabla_tensor * build_cca_attention(struct nabla_tensor * xn, struct nabla_tensor * inp_pos,
                                                  llm_graph_input_mem_hybrid * inp, int il) const;
        // r: the router state of the previous layer (null before layer 0), replaced by this layer's.
        struct nabla_tensor * build_router_moe(struct nabla_tensor * hn, struct nabla_tensor *& r, int il) const;
    };
};

struct tarn_model_flint : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_flint(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    tarn_rope_params layer_attn_params(const tarn_rope_cparams & cp, uint32_t il) const override;
    std::vector<struct nabla_tensor *> attn_sinks;    // one logit per head joining every softmax
    std::vector<struct nabla_tensor *> exp_probs_b;   // per layer: bias of the expert choice (optional)
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_kolibri1 : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_kolibri1(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    // Per layer: the norms after the attention and after the feed-forward block, and the bias
    // added to the router logits for the choice only.
    std::vector<struct nabla_tensor *> attn_post_norm;
    std::vector<struct nabla_tensor *> ffn_post_norm;
    std::vector<struct nabla_tensor *> exp_probs_b;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_laguna : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_laguna(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    // Windowed layers rotate without YaRN.
    tarn_rope_params layer_attn_params(const tarn_rope_cparams & cp, uint32_t il) const override;
    std::vector<struct nabla_tensor *> attn_gate;     // per layer: softplus gate per head or per element
    std::vector<struct nabla_tensor *> exp_probs_b;   // per layer: bias of the expert choice
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_grok : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_grok(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES

    // Per layer: the norm of the attention output and the one of the feed-forward output.
    std::vector<struct nabla_tensor *> attn_out_norm;
    std::vector<struct nabla_tensor *> ffn_post_norm;

    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_grovemoe : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_grovemoe(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES

    // Per layer: the chunk experts, one per group of ordinary experts.
    std::vector<struct nabla_tensor *> ffn_gate_chexps;
    std::vector<struct nabla_tensor *> ffn_up_chexps;
    std::vector<struct nabla_tensor *> ffn_down_chexps;

    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// arctic: every layer adds a dense n_embd-wide block and experts fed from the layer input.
struct tarn_model_arctic : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_arctic(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    std::vector<struct nabla_tensor *> ffn_norm_exps;   // the experts' own norm
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// afmoe: scaled embeddings, sigmoid-gated attention, norms after both blocks, interleaved windows
// with rope-less full layers, dense lead layers and experts with optional shared experts.
struct tarn_model_afmoe : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_afmoe(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    std::vector<struct nabla_tensor *> attn_gate;
    std::vector<struct nabla_tensor *> attn_post_norm;
    std::vector<struct nabla_tensor *> ffn_post_norm;
    std::vector<struct nabla_tensor *> exp_probs_b;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};
