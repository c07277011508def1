// The gated delta-net layers: the builder base the hybrids share, and the zonos3 and clover-moe classes.
#pragma once

#include "models/tarn-arch-base.h"

class llm_graph_input_rs;

// Graph-builder base of the LFM family: the gated short convolution with and without a stored
// state, the bias-free SwiGLU block and the expert block.
// Base of builders whose recurrent layers run a gated delta rule: a per-head square state matrix,
// decayed by a gate and corrected by the delta rule at every token, computed by one fused op.
struct llm_build_delta_net_base : llm_graph_context {
    explicit llm_build_delta_net_base(const llm_graph_params & params) : llm_graph_context(params) {}
    ~llm_build_delta_net_base() override = default;

    // Stored convolution columns of each sequence followed by the new tokens
    // {K_conv - 1 + n_seq_tokens, conv_channels, n_seqs}; writes the new convolution state back.
    struct nabla_tensor * build_conv_input(llm_graph_input_rs * inp, struct nabla_tensor * conv_states_all,
                                           struct nabla_tensor * qkv_mixed, int64_t conv_kernel_size,
                                           int64_t conv_channels, int il) const;
    // (output {S_v, H_v, n_seq_tokens, n_seqs}, new state {S_v, S_v, H_v, n_seqs}).
    std::pair<struct nabla_tensor *, struct nabla_tensor *> build_delta_net(
        struct nabla_tensor * q, struct nabla_tensor * k, struct nabla_tensor * v, struct nabla_tensor * g,
        struct nabla_tensor * beta, struct nabla_tensor * state) const;
    // The recurrence plus the write-back of the new state (and rollback planes) into the cache.
    struct nabla_tensor * build_recurrent_attn(llm_graph_input_rs * inp, struct nabla_tensor * ssm_states_all,
                                               struct nabla_tensor * q, struct nabla_tensor * k,
                                               struct nabla_tensor * v, struct nabla_tensor * g,
                                               struct nabla_tensor * beta, struct nabla_tensor * state, int il) const;
};

struct nabla_tensor * tarn_build_kda_layer(const llm_build_delta_net_base & g, llm_graph_input_rs * inp_rs,
                                           struct nabla_tensor * x, const tarn_layer & layer, const tarn_kda_layer & w,
                                           int64_t K, int64_t d, int64_t H, int64_t n_seq_tokens, int64_t n_seqs,
                                           int il, float l2_eps = 1e-6f);

// The recurrent layer's two input projections: {qkv_mixed [C, T, N], z} from the fused
// "attn_qkv_gate" or from "attn_qkv" and "attn_gate" ...
std::pair<struct nabla_tensor *, struct nabla_tensor *> tarn_build_delta_input(const llm_build_delta_net_base & g,
                                                                               const tarn_delta_layer & dx,
                                                                               struct nabla_tensor * cur, int il);

// ... or from "attn_qkv" and "attn_gate", else the "ssm_in" projection grouped per key head.
std::pair<struct nabla_tensor *, struct nabla_tensor *> tarn_build_delta_input_grouped(
    const llm_build_delta_net_base & g, const tarn_delta_layer & dx, struct nabla_tensor * cur, int il);

// One recurrent layer on the normed input cur [n_embd, n_tokens]: the causal convolution with its
// state, L2-normalised q and k, the gated delta rule over the per-sequence state, the gated RMS
// norm and the output projection. Refuses (throws) a micro-batch or head layout it cannot run.
// Without a state input (inp null) the micro-batch runs as one sequence from zero convolution and
// delta-rule states, nothing is stored, and only the separate input projections are read.
struct nabla_tensor * tarn_build_delta_net_layer(const llm_build_delta_net_base & g, tarn_delta_kind kind,
                                                 const tarn_delta_layer & dx, llm_graph_input_rs * inp,
                                                 struct nabla_tensor * cur, int il);

// The main graph of the three (kind: which one) and their next-n graph.
void tarn_build_qwen_delta_graph(llm_build_delta_net_base & g, tarn_delta_kind kind);

// zonos3: no residual additions; every sublayer reads a softmax mixture of the normed embedding
// and all earlier sublayer outputs. Dense lead layers, then experts in a latent space.
struct tarn_model_zonos3 : tarn_model_delta_hybrid {
    explicit tarn_model_zonos3(const tarn_model_params & params) : tarn_model_delta_hybrid(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    struct nabla_tensor * output_res_score = nullptr;
    struct graph : llm_build_delta_net_base {
        explicit graph(const llm_graph_params & params);
        struct nabla_tensor * layer_history = nullptr;   // [n_embd, entries, n_tokens]
        // Keeps the history as views of one stack sized for every entry, written newest first:
        // concatenating copies the growing history at every layer (about 6 % of a 64-token step).
        // A build hook the benchmark and tests flip to compare the two forms, not a setting.
        inline static bool history_views = true;
        struct nabla_tensor * history_store = nullptr;   // [n_embd, 1 + 2 n_layer, n_tokens] (views)
        int64_t n_history = 0;
        void append_history(struct nabla_tensor * x);
        struct nabla_tensor * mix_layer_history(struct nabla_tensor * w, int il) const;
        struct nabla_tensor * build_head_gated_attention(llm_graph_input_attn_kv * inp, struct nabla_tensor * cur,
                                                         struct nabla_tensor * pos, int il) const;
        struct nabla_tensor * build_latent_moe_ffn(struct nabla_tensor * cur, int il) const;
    };
};

// clover_moe: gated delta-net layers with every interval-th layer a gated softmax attention, each
// followed by a post-attention norm and softmax-routed experts with an optional sigmoid-gated
// shared expert.
struct tarn_model_clover_moe : tarn_model_delta_hybrid {
    explicit tarn_model_clover_moe(const tarn_model_params & params) : tarn_model_delta_hybrid(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    struct graph : llm_build_delta_net_base {
        explicit graph(const llm_graph_params & params);
    };
};
