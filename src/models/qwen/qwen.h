// The Qwen family: dense decoders, mixture-of-experts decoders, multimodal backbones, the gated delta-net
// hybrids (qwen3next, qwen35, qwen35moe) and qwen4exp.
#pragma once

#include "models/tarn-arch-base.h"
#include "models/delta-net/delta-net.h"

struct tarn_model_qwen : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_qwen(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_qwen2 : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_qwen2(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    // The qwen2 weight set, shared with qwen2vl.
    static void create_qwen2_tensors(tarn_model_base * model);
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_qwen2vl : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_qwen2vl(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_qwen3 : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_qwen3(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    // The qwen3 hyper-parameters and weight set, shared with the decision model.
    void load_qwen3_hparams(tarn_model_loader & ml);
    void create_qwen3_tensors();
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
        // The layer stack and final norm; the output head is applied by the caller.
        struct nabla_tensor * build_body();
    };
};

struct tarn_model_qwen2moe : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_qwen2moe(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    std::vector<struct nabla_tensor *> ffn_gate_inp_shexp;   // the shared expert's gate
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_qwen3moe : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_qwen3moe(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    // The weight set shared by qwen3moe, rnd1 and qwen3vlmoe.
    static void create_qwen3moe_tensors(tarn_model_base * model);
    // The routed-expert block of these members.
    static struct nabla_tensor * build_experts(const llm_graph_context & g, struct nabla_tensor * cur, int il);
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_qwen3vl : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_qwen3vl(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// The speech backbone: the qwen3vl class under its own architecture code.
struct tarn_model_qwen3tts : tarn_model_qwen3vl {
    explicit tarn_model_qwen3tts(const tarn_model_params & params) : tarn_model_qwen3vl(params) {}
};

struct tarn_model_qwen3vlmoe : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_qwen3vlmoe(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// Reads "%s.n_deepstack_layers" and the rope sections of the multimodal backbones.
void tarn_qwen3vl_read_common(tarn_hparams & hparams, tarn_model_loader & ml, bool expert_width);

// Routed experts (normalised softmax weights) plus the sigmoid-gated shared expert when present.
struct nabla_tensor * tarn_build_gated_shared_expert_moe(const llm_graph_context & g, const tarn_delta_layer & dx,
                                                         struct nabla_tensor * cur, int il, const char * prefix);

// The weights of a qwen3next/qwen35/qwen35moe layer (main or next-n, flags given).
void tarn_create_qwen_delta_layer(tarn_model_delta_hybrid * m, tarn_delta_kind kind, int il, int flags);

void tarn_build_qwen_mtp_graph(llm_graph_context & g, tarn_delta_kind kind);

struct tarn_model_qwen3next : tarn_model_delta_hybrid {
    explicit tarn_model_qwen3next(const tarn_model_params & params) : tarn_model_delta_hybrid(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    struct graph : llm_build_delta_net_base {
        explicit graph(const llm_graph_params & params);
    };
    struct graph_mtp : llm_graph_context {
        explicit graph_mtp(const llm_graph_params & params);
    };
};

struct tarn_model_qwen35 : tarn_model_delta_hybrid {
    explicit tarn_model_qwen35(const tarn_model_params & params) : tarn_model_delta_hybrid(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    struct graph : llm_build_delta_net_base {
        explicit graph(const llm_graph_params & params);
    };
    struct graph_mtp : llm_graph_context {
        explicit graph_mtp(const llm_graph_params & params);
    };
};

struct tarn_model_qwen35moe : tarn_model_delta_hybrid {
    explicit tarn_model_qwen35moe(const tarn_model_params & params) : tarn_model_delta_hybrid(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    struct graph : llm_build_delta_net_base {
        explicit graph(const llm_graph_params & params);
    };
    struct graph_mtp : llm_graph_context {
        explicit graph_mtp(const llm_graph_params & params);
    };
};

// qwen4exp: delta-net layers with a softmax-attention layer every few layers (its keys optionally
// pooled and chosen by an indexer), hyper-connection streams, per-layer n-gram embeddings on one
// recurrent layer and a next-n layer. The recurrent and shared-expert weights sit in `dx`, the rest
// of a layer here.
struct tarn_qwen4exp_layer {
    struct nabla_tensor * hc_attn_norm = nullptr;   // {n_embd, C}
    struct nabla_tensor * hc_attn_up = nullptr;
    struct nabla_tensor * hc_attn_down_inject = nullptr;   // fused down and inject, or null
    struct nabla_tensor * hc_attn_down = nullptr;
    struct nabla_tensor * hc_attn_inject = nullptr;
    struct nabla_tensor * hc_ffn_norm = nullptr;
    struct nabla_tensor * hc_ffn_up = nullptr;
    struct nabla_tensor * hc_ffn_down_inject = nullptr;
    struct nabla_tensor * hc_ffn_down = nullptr;
    struct nabla_tensor * hc_ffn_inject = nullptr;
    struct nabla_tensor * indexer_q_proj = nullptr;
    struct nabla_tensor * indexer_k_proj = nullptr;
    struct nabla_tensor * indexer_q_norm = nullptr;
    struct nabla_tensor * indexer_k_norm = nullptr;
    struct nabla_tensor * ple_key = nullptr;
    struct nabla_tensor * ple_value = nullptr;
    struct nabla_tensor * ple_norm_key = nullptr;
    struct nabla_tensor * ple_norm_query = nullptr;
    struct nabla_tensor * ple_norm_conv = nullptr;
    struct nabla_tensor * ple_conv1d = nullptr;
    struct {
        struct nabla_tensor * eh_proj = nullptr;
        struct nabla_tensor * enorm = nullptr;
        struct nabla_tensor * hnorm = nullptr;
        struct nabla_tensor * hc_head_norm = nullptr;
        struct nabla_tensor * hc_head_down = nullptr;
        struct nabla_tensor * hc_head_up = nullptr;
    } nextn;
};

struct tarn_model_qwen4exp : tarn_model_delta_hybrid {
    explicit tarn_model_qwen4exp(const tarn_model_params & params) : tarn_model_delta_hybrid(params) {}
    uint32_t graph_nodes_per_tensor() const override { return 32; }
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    bool load_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;

    std::vector<tarn_qwen4exp_layer> qx;
    struct nabla_tensor * output_hc_norm = nullptr;
    struct nabla_tensor * output_hc_down = nullptr;
    struct nabla_tensor * output_hc_up = nullptr;
    struct nabla_tensor * per_layer_tok_embd = nullptr;   // {ple_head_dim, rows}
    struct nabla_tensor * per_layer_tok_embd_scale = nullptr;
    float ple_scale = 1.0f;   // the scale tensor's value once the weights are loaded

    class llm_graph_input_kpool;   // the pooled-key tables of a micro-batch
    struct graph;                  // the forward graph over the hyper-connection streams
    struct graph_mtp;              // the next-n head
};

// The embedding-table rows of every token's n-gram heads, rows[j x ple_n_heads + s]: `ids` holds
// the tokens (null when the rows carry embeddings: every token is the pad token), `prev` the
// ple_ngram_size - 1 earlier ids of each token, oldest first, -1 where unknown. History older than
// an unknown entry or an end of sequence reads as the end-of-sequence token.
std::vector<int32_t> tarn_qwen4exp_ple_rows(const tarn_hparams & hp, const int32_t * ids, const int32_t * prev,
                                            int64_t n_tokens);
