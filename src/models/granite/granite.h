// The Granite decoders: granite, granitemoe, granite_swa, graniteswitch and granitehybrid, and minicpm on
// Granite's graph.
#pragma once

#include "models/tarn-arch-base.h"
#include "models/mamba/mamba.h"

// Reads the epsilon, the required logit divisor and the optional residual, embedding and attention
// multipliers.
void tarn_granite_read_scales(tarn_hparams & hparams, tarn_model_loader & ml);

// Reads "%s.deepstack_mapping" and counts its distinct slices; refuses an index past the count.
void tarn_granite_read_deepstack(tarn_hparams & hparams, tarn_model_loader & ml);

// The residual half of a Granite layer from the attention output: both branches scaled by the
// residual multiplier, pre-norm SwiGLU or softmax experts with the optional shared expert.
struct nabla_tensor * tarn_build_granite_ffn(const llm_graph_context & g, struct nabla_tensor * attn,
                                             struct nabla_tensor * residual, int il);

// The same with fused gate-up experts and a shared expert whose up projection holds both halves.
struct nabla_tensor * tarn_build_granite_swa_ffn(const llm_graph_context & g, struct nabla_tensor * attn,
                                                 struct nabla_tensor * residual, int il);

struct tarn_model_granite : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_granite(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// minicpm: the tarn weights on Granite's graph with its own multiplier defaults.
struct tarn_model_minicpm : tarn_model_granite {
    explicit tarn_model_minicpm(const tarn_model_params & params) : tarn_model_granite(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
};

struct tarn_model_granite_moe : tarn_model_granite {
    explicit tarn_model_granite_moe(const tarn_model_params & params) : tarn_model_granite(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
};

struct tarn_model_granite_swa : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_granite_swa(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    tarn_rope_params layer_attn_params(const tarn_rope_cparams & cp, uint32_t il) const override;
    std::vector<struct nabla_tensor *> attn_sinks;   // one logit per head joining every softmax
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// ---- graniteswitch ----
struct tarn_model_granite_switch : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_granite_switch(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES

    uint32_t n_adapters = 0;     // adapters A; every adapter tensor holds A + 1 slices (0: none active)
    uint32_t lora_rank = 0;      // rank of every adapter
    float router_gain = 15.0f;   // magnitude of the router keys
    std::unordered_map<int32_t, int32_t> adapter_by_token;      // activate token -> adapter index 1..A
    std::unordered_map<int32_t, int32_t> substitute_by_token;   // activate token -> the token fed instead
    struct adapter_pair {
        struct nabla_tensor * a = nullptr;   // [n_in, rank, A + 1]
        struct nabla_tensor * b = nullptr;   // [rank, n_out, A + 1]
    };
    struct adapter_bank {
        adapter_pair q, k, v, o, gate, up, down;
    };
    std::vector<adapter_bank> adapters;   // per block

    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
        // B[a] (A[a] x) per row with a = ids[row]; x is [n_in, n_rows].
        struct nabla_tensor * build_adapter_delta(const adapter_pair & p, struct nabla_tensor * x,
                                                  struct nabla_tensor * ids) const;
        struct nabla_tensor * build_switch_attention(struct nabla_tensor * x, struct nabla_tensor * inp_pos,
                                                     struct nabla_tensor * ids, llm_graph_input_attn_kv * inp_attn,
                                                     int64_t n_embd_head, int il) const;
        struct nabla_tensor * build_switch_ffn(struct nabla_tensor * attn, struct nabla_tensor * residual,
                                               struct nabla_tensor * ids, int il) const;
    };
};

// Granite decoder with Mamba-2 layers where a layer has no KV heads, attention elsewhere.
struct tarn_model_granite_hybrid : tarn_model_base, tarn_arch_graph_slots, tarn_ssm_weights {
    explicit tarn_model_granite_hybrid(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    struct graph : llm_build_mamba_base {
        explicit graph(const llm_graph_params & params);
    };
};
