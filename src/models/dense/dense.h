// Dense decoder variants: orion, nemotron, maincoder, pangu-embedded, seed-oss, smollm3, nanbeige, openelm,
// internlm2, hrm-text, arcee, baichuan, deci, apertus, plamo3, talkie and bitnet.
#pragma once

#include "models/tarn-arch-base.h"

struct tarn_model_orion : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_orion(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_nemotron : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_nemotron(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_maincoder : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_maincoder(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    tarn_rope_params layer_attn_params(const tarn_rope_cparams & cp, uint32_t il) const override;

    // The maincoder weight set, shared with another architecture.
    static void create_maincoder_tensors(tarn_model_base * model);

    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_pangu_embed : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_pangu_embed(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    tarn_rope_params layer_attn_params(const tarn_rope_cparams & cp, uint32_t il) const override;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_seed_oss : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_seed_oss(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    std::vector<struct nabla_tensor *> attn_post_norm;   // in place of the ffn norm
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_smollm3 : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_smollm3(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_nanbeige : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_nanbeige(const tarn_model_params & params) : tarn_model_base(params) {}
    // every pass builds the physical layers' nodes again
    uint32_t graph_nodes_per_tensor() const override { return 8 * n_loops; }
    uint32_t weight_layer(uint32_t il) const override;
    TARN_ARCH_LOAD_BUILD_OVERRIDES

    uint32_t n_loops = 1;                // passes over the physical layers
    int32_t n_layer_phys = 0;            // the file's trunk layers
    bool skip_loop_final_norm = false;   // no norm between passes

    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_openelm : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_openelm(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_internlm2 : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_internlm2(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// ---- hrm_text ----
struct tarn_model_hrm_text : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_hrm_text(const tarn_model_params & params) : tarn_model_base(params) {}
    // every weight tensor is used by many stack runs
    uint32_t graph_nodes_per_tensor() const override { return 64; }
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    struct nabla_tensor * z_l_init = nullptr;   // the initial low-level state [n_embd]
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
        // One run of a stack over the tokens, its layers in the cache slots from base on.
        struct nabla_tensor * build_hrm_stack(llm_graph_input_attn_kv * inp_attn, struct nabla_tensor * inp_pos,
                                              struct nabla_tensor * x, int base);
    };
};

struct tarn_model_arcee : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_arcee(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// Rotary embedding at 32 layers, ALiBi at 40, neither otherwise.
struct tarn_model_baichuan : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_baichuan(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// deci: every layer has its own head counts and feed-forward width; a layer may attend, replace
// attention with one projection (heads without KV heads), skip attention, or skip its FFN.
struct tarn_model_deci : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_deci(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// apertus: per-head Q/K RMS norms before rope and an ungated up/down block with per-layer xIELU.
struct tarn_model_apertus : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_apertus(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// Sandwich-norm decoder with fused QKV and fused SwiGLU; twin graphs for the plain cache (0) and
// the interleaved sliding-window cache (1).
struct tarn_model_plamo3 : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_plamo3(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    std::vector<struct nabla_tensor *> attn_post_norm;
    std::vector<struct nabla_tensor *> ffn_post_norm;
    template <int kind> struct graph : llm_graph_context { explicit graph(const llm_graph_params & params); };
};

// Weightless RMS norms, a per-head query gain, the normed input embedding re-added to every layer
// and scaled logits.
struct tarn_model_talkie : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_talkie(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    std::vector<struct nabla_tensor *> layer_output_scale;   // {1} per layer
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// bitnet: RMS sub-norms before the attention output and down projections, one scale per weight
// matrix, logits from the token embedding.
struct tarn_model_bitnet : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_bitnet(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    std::vector<struct nabla_tensor *> attn_sub_norm;
    std::vector<struct nabla_tensor *> ffn_sub_norm;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};
