// The classic layer-normed decoders: gpt2, gptneox, falcon, the pre-norm family built by one macro (stablelm,
// starcoder, starcoder2, xverse, refact, plamo, pockettts), mpt, jais, jais2, codeshell, bloom and dbrx.
#pragma once

#include "models/tarn-arch-base.h"

// Rejects at load head sizes the graphs cannot run (key and value heads differ; with check_rot,
// the rotary dimension count differs from the head size).
void tarn_require_classic_heads(const tarn_hparams & hparams, bool check_rot);

// The gpt2 and gptneox layer weights: biased norms, fused biased QKV, biased output and GELU block.
void tarn_create_classic_layers(tarn_model_base * model);

// Biased output norm ("result_norm") and head ("result_output", plus the output bias when present).
void tarn_classic_output(llm_graph_context & g, struct nabla_tensor * inpL);

// The recipe of the layer-normed members of the pre-norm family (starcoder, starcoder2, pockettts,
// codeshell, bloom): norms with biases, the attention output bias and a GELU block with its
// biases, each where the file has it. The recipe refers to g.
tarn_decoder_recipe tarn_classic_gelu_recipe(const llm_graph_context & g);

struct tarn_model_gpt2 : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_gpt2(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    struct nabla_tensor * pos_embd = nullptr;   // learned positions [n_embd, n_ctx_train]
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_gptneox : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_gptneox(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_falcon : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_falcon(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    // The optional second norm of each layer, feeding the attention branch.
    std::vector<struct nabla_tensor *> attn_norm_2;
    std::vector<struct nabla_tensor *> attn_norm_2_b;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

#define TARN_CLASSIC_FAMILY_CLASS(cls, extra)                                                        \
    struct cls : tarn_model_base, tarn_arch_graph_slots {                                            \
        explicit cls(const tarn_model_params & params) : tarn_model_base(params) {}                  \
        TARN_ARCH_LOAD_BUILD_OVERRIDES                                                               \
        extra struct graph : llm_graph_context { explicit graph(const llm_graph_params & params); }; \
    };

TARN_CLASSIC_FAMILY_CLASS(tarn_model_stablelm, )

// learned positions [n_embd, n_ctx_train]
TARN_CLASSIC_FAMILY_CLASS(tarn_model_starcoder, struct nabla_tensor * pos_embd = nullptr;)

TARN_CLASSIC_FAMILY_CLASS(tarn_model_starcoder2, )

// The xverse weight set, shared with other architectures.
TARN_CLASSIC_FAMILY_CLASS(tarn_model_xverse, static void create_xverse_tensors(tarn_model_base * model);)

TARN_CLASSIC_FAMILY_CLASS(tarn_model_refact, )

TARN_CLASSIC_FAMILY_CLASS(tarn_model_plamo, )

TARN_CLASSIC_FAMILY_CLASS(tarn_model_pockettts, )

#undef TARN_CLASSIC_FAMILY_CLASS

struct tarn_model_mpt : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_mpt(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    struct nabla_tensor * pos_embd = nullptr;            // optional learned positions [n_embd, n_ctx_train]
    std::vector<struct nabla_tensor *> attn_q_norm_b;    // per layer, optional
    std::vector<struct nabla_tensor *> attn_k_norm_b;    // per layer, optional
    std::vector<struct nabla_tensor *> ffn_act_scales;   // per layer: GELU output divisors, optional
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_jais : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_jais(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_jais2 : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_jais2(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// codeshell: the classic layer-normed decoder with rope; its output matrix embeds the tokens when
// the file has no token table.
struct tarn_model_codeshell : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_codeshell(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// bloom: no positions but ALiBi biases, and a layer norm on the input rows.
struct tarn_model_bloom : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_bloom(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    struct nabla_tensor * tok_norm = nullptr;   // "token_embd_norm", placed with layer 0
    struct nabla_tensor * tok_norm_b = nullptr;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// dbrx: layer norms, one clamped fused Q/K/V projection, a norm before the experts of every layer.
struct tarn_model_dbrx : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_dbrx(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    std::vector<struct nabla_tensor *> attn_out_norm;   // "attn_output_norm", before the experts
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};
