// The attention-free recurrent decoders: rwkv6, rwkv6qwen2, rwkv7 and arwkv7.
#pragma once

#include "models/tarn-arch-base.h"

// ---- the RWKV-7 hyper-parameter reader (rwkv7 and arwkv7) ----
void tarn_load_rwkv7_hparams(tarn_model_base & model, tarn_model_loader & ml);

// The RWKV-6 hyper-parameter reader, shared by rwkv6 and rwkv6qwen2.
void tarn_load_rwkv6_hparams(tarn_model_base & model, tarn_model_loader & ml);

// The time-mix and channel-mix weights of one RWKV layer; a weight the architecture lacks stays
// null. The norms live in the shared layer record.
struct tarn_rwkv_layer {
    struct nabla_tensor * attn_norm_2 = nullptr;
    struct nabla_tensor * attn_norm_2_b = nullptr;
    struct nabla_tensor * time_mix_w0 = nullptr;
    struct nabla_tensor * time_mix_w1 = nullptr;
    struct nabla_tensor * time_mix_w2 = nullptr;
    struct nabla_tensor * time_mix_a0 = nullptr;
    struct nabla_tensor * time_mix_a1 = nullptr;
    struct nabla_tensor * time_mix_a2 = nullptr;
    struct nabla_tensor * time_mix_v0 = nullptr;
    struct nabla_tensor * time_mix_v1 = nullptr;
    struct nabla_tensor * time_mix_v2 = nullptr;
    struct nabla_tensor * time_mix_g1 = nullptr;
    struct nabla_tensor * time_mix_g2 = nullptr;
    struct nabla_tensor * time_mix_k_k = nullptr;
    struct nabla_tensor * time_mix_k_a = nullptr;
    struct nabla_tensor * time_mix_r_k = nullptr;
    struct nabla_tensor * time_mix_lerp_x = nullptr;
    struct nabla_tensor * time_mix_lerp_w = nullptr;
    struct nabla_tensor * time_mix_lerp_k = nullptr;
    struct nabla_tensor * time_mix_lerp_v = nullptr;
    struct nabla_tensor * time_mix_lerp_r = nullptr;
    struct nabla_tensor * time_mix_lerp_g = nullptr;
    struct nabla_tensor * time_mix_lerp_fused = nullptr;
    struct nabla_tensor * time_mix_first = nullptr;
    struct nabla_tensor * time_mix_decay = nullptr;
    struct nabla_tensor * time_mix_decay_w1 = nullptr;
    struct nabla_tensor * time_mix_decay_w2 = nullptr;
    struct nabla_tensor * time_mix_key = nullptr;
    struct nabla_tensor * time_mix_key_b = nullptr;
    struct nabla_tensor * time_mix_value = nullptr;
    struct nabla_tensor * time_mix_value_b = nullptr;
    struct nabla_tensor * time_mix_receptance = nullptr;
    struct nabla_tensor * time_mix_receptance_b = nullptr;
    struct nabla_tensor * time_mix_gate = nullptr;
    struct nabla_tensor * time_mix_ln = nullptr;
    struct nabla_tensor * time_mix_ln_b = nullptr;
    struct nabla_tensor * time_mix_output = nullptr;
    struct nabla_tensor * channel_mix_lerp_k = nullptr;
    struct nabla_tensor * channel_mix_lerp_r = nullptr;
    struct nabla_tensor * channel_mix_key = nullptr;
    struct nabla_tensor * channel_mix_value = nullptr;
    struct nabla_tensor * channel_mix_receptance = nullptr;
};

// The RWKV weights a model class holds beside the shared ones.
struct tarn_rwkv_weights {
    virtual ~tarn_rwkv_weights() = default;
    struct nabla_tensor * tok_norm = nullptr;
    struct nabla_tensor * tok_norm_b = nullptr;
    std::vector<tarn_rwkv_layer> rwkv;   // one per layer
};

// The RWKV weights of the model a builder runs (throws when the model holds none for il).
const tarn_rwkv_layer & tarn_rwkv_layer_of(const llm_graph_context & g, int il);

const tarn_rwkv_weights & tarn_rwkv_weights_of(const llm_graph_context & g);

// The normalised layer input shifted by one token: each sequence's stored vector `shift`
// [n_embd, 1, n_seqs] followed by all but the last token of xn [n_embd, n_seq_tokens, n_seqs]
// (with one token per sequence, `shift` itself: rows contiguous, sequences possibly strided).
struct nabla_tensor * tarn_rwkv_shift_prev(const llm_graph_context & g, struct nabla_tensor * shift,
                                           struct nabla_tensor * xn);

// The last token of each sequence of xn [n_embd, n_seq_tokens, n_seqs]: [n_embd, 1, n_seqs].
struct nabla_tensor * tarn_rwkv_last_token(const llm_graph_context & g, struct nabla_tensor * xn);

class llm_graph_input_rs;

// Writes the new wkv state (the rows of `out` after its n_embd x n_tokens outputs) into the
// cells of the micro-batch's sequences; returns the outputs [n_embd, n_tokens].
struct nabla_tensor * tarn_rwkv_store_wkv(const llm_graph_context & g, llm_graph_input_rs * rs_inp,
                                          struct nabla_tensor * out, int il);

// The time-mix inputs of a layer-normed RWKV layer on its input inpL: the input as x [n_embd,
// n_seq_tokens, n_seqs], its norm ("attn_norm"), that norm shifted by one token after the stored
// time-mix vector, and the stored channel-mix vector (ffn_shift) for the inputs below.
struct tarn_rwkv_time_mix_in {
    struct nabla_tensor * x;
    struct nabla_tensor * att_norm;
    struct nabla_tensor * x_prev;
    struct nabla_tensor * ffn_shift;
};

tarn_rwkv_time_mix_in tarn_rwkv_time_mix_inputs(const llm_graph_context & g, llm_graph_input_rs * rs_inp,
                                                struct nabla_tensor * inpL, int il);

// The channel-mix inputs of a layer-normed RWKV layer: the residual ffn_inp = time_mix + x and
// the interpolations of its norm with that norm shifted by one token (after ffn_shift) by the
// layer's channel_mix_lerp_k (xk) and, when present, channel_mix_lerp_r (xr, else null). Stores
// the layer's two shift vectors (the last tokens of att_norm and of the norm) and, on the last
// layer, keeps only the output rows; all come out [n_embd, n_outputs].
struct tarn_rwkv_channel_mix_in {
    struct nabla_tensor * ffn_inp;
    struct nabla_tensor * xk;
    struct nabla_tensor * xr;
};

tarn_rwkv_channel_mix_in tarn_rwkv_channel_mix_inputs(const llm_graph_context & g, const tarn_rwkv_layer & w,
                                                      struct nabla_tensor * x, struct nabla_tensor * time_mix,
                                                      struct nabla_tensor * att_norm, struct nabla_tensor * ffn_shift,
                                                      struct nabla_tensor * out_ids, int il);

// The RWKV-7 time-mix weights of layer il (rwkv7, arwkv7). `gate_optional`: the output gate and
// the time-mix norm may be absent, and without the gate the fused mixing rows number five.
void tarn_create_rwkv7_time_mix(tarn_model_base * m, tarn_rwkv_layer & w, int il, bool gate_optional);

// The whole graph of the RMS-normed RWKV decoders with a SwiGLU feed-forward block (rwkv6qwen2,
// arwkv7): `time_mix` builds layer il's time mix from the recurrent inputs, its normed input and
// that input shifted by one token.
using tarn_rwkv_time_mix_fn = std::function<struct nabla_tensor *(
    llm_graph_input_rs * rs_inp, struct nabla_tensor * att_norm, struct nabla_tensor * x_prev, int il)>;

void tarn_build_rwkv_swiglu_graph(llm_graph_context & g, const tarn_rwkv_time_mix_fn & time_mix);

// Graph-builder base of the RWKV-6 family: the RWKV-6 time-mix.
struct llm_build_rwkv6_base : llm_graph_context {
    explicit llm_build_rwkv6_base(const llm_graph_params & params) : llm_graph_context(params) {}
    ~llm_build_rwkv6_base() override = default;

    // cur: the layer's normalised input, x_prev: the same shifted by one token, both
    // [n_embd, n_seq_tokens, n_seqs]; writes the layer's wkv state; [n_embd, n_seq_tokens, n_seqs].
    struct nabla_tensor * build_rwkv6_time_mix(llm_graph_input_rs * rs_inp, struct nabla_tensor * cur,
                                               struct nabla_tensor * x_prev, const tarn_ubatch & ub, int il) const;
};

// Graph-builder base of RWKV-7 architectures: the RWKV-7 time-mix (generalised delta rule).
struct llm_build_rwkv7_base : llm_graph_context {
    explicit llm_build_rwkv7_base(const llm_graph_params & params) : llm_graph_context(params) {}
    ~llm_build_rwkv7_base() override = default;

    // As the RWKV-6 time-mix; v_first is null before the first layer, which stores its value
    // projection there; later layers mix towards it.
    struct nabla_tensor * build_rwkv7_time_mix(llm_graph_input_rs * rs_inp, struct nabla_tensor * cur,
                                               struct nabla_tensor * x_prev, struct nabla_tensor *& v_first,
                                               const tarn_ubatch & ub, int il) const;
};

struct tarn_model_rwkv6 : tarn_model_base, tarn_arch_graph_slots, tarn_rwkv_weights {
    explicit tarn_model_rwkv6(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    struct graph : llm_build_rwkv6_base {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_rwkv6qwen2 : tarn_model_base, tarn_arch_graph_slots, tarn_rwkv_weights {
    explicit tarn_model_rwkv6qwen2(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    struct graph : llm_build_rwkv6_base {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_rwkv7 : tarn_model_base, tarn_arch_graph_slots, tarn_rwkv_weights {
    explicit tarn_model_rwkv7(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    struct graph : llm_build_rwkv7_base {
        explicit graph(const llm_graph_params & params);
    };
};

// arwkv7: the RWKV-7 time mix in an RMS-normed block with a SwiGLU feed-forward network; one
// token-shift vector per layer.
struct tarn_model_arwkv7 : tarn_model_base, tarn_arch_graph_slots, tarn_rwkv_weights {
    explicit tarn_model_arwkv7(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    struct graph : llm_build_rwkv7_base {
        explicit graph(const llm_graph_params & params);
    };
};
