// The LFM decoders on a short-convolution base: lfm2, lfm2moe and lfm3.
#pragma once

#include "models/tarn-arch-base.h"

// The weights of one gated short-convolution block.
struct tarn_shortconv_weights {
    struct nabla_tensor * in_proj = nullptr;    // [n_embd, 3 chunk]: b, c and x
    struct nabla_tensor * conv = nullptr;       // [l_cache, chunk]
    struct nabla_tensor * out_proj = nullptr;   // [chunk, n_embd]
};

class llm_graph_input_rs;

struct tarn_memory_recurrent_context;

struct llm_build_lfm_base : llm_graph_context {
    explicit llm_build_lfm_base(const llm_graph_params & params) : llm_graph_context(params) {}

    // Causal (centred when the model is not causal) convolution over the stored columns of each
    // sequence and the new tokens; writes the last l_cache - 1 columns back into the state.
    struct nabla_tensor * build_shortconv_block(const tarn_memory_recurrent_context * rctx, llm_graph_input_rs * inp_rs,
                                                struct nabla_tensor * cur, const tarn_shortconv_weights & w,
                                                int il) const;
    // The micro-batch as one sequence starting from zeros; nothing is stored.
    struct nabla_tensor * build_shortconv_block_stateless(struct nabla_tensor * cur, const tarn_shortconv_weights & w,
                                                          int il) const;
    struct nabla_tensor * build_ffn_no_bias(struct nabla_tensor * cur, int il) const;
    struct nabla_tensor * build_moe_ffn_layer(struct nabla_tensor * cur, struct nabla_tensor * exp_probs_b,
                                              int il) const;
};

struct tarn_model_lfm2 : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_lfm2(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    tarn_rope_params layer_attn_params(const tarn_rope_cparams & cp, uint32_t il) const override {
        return tarn_layer_attn_params_ctx_freq(*this, cp, il);
    }

    std::vector<tarn_shortconv_weights> shortconv;    // per layer; empty on attention layers
    std::vector<struct nabla_tensor *> exp_probs_b;   // expert selection bias per layer (lfm2moe); may be empty

    // The decision head: one embedding per question type and the score classifier.
    struct nabla_tensor * token_types = nullptr;   // [n_embd, 3]
    struct nabla_tensor * dec_cls_norm = nullptr;
    struct nabla_tensor * dec_cls_norm_b = nullptr;
    struct nabla_tensor * dec_cls = nullptr;
    struct nabla_tensor * dec_cls_b = nullptr;
    struct nabla_tensor * dec_cls_out = nullptr;
    struct nabla_tensor * dec_cls_out_b = nullptr;

    // 0: hybrid memory with a plain KV cache; 1: with the interleaved sliding-window cache.
    template <int kind> struct graph : llm_build_lfm_base { explicit graph(const llm_graph_params & params); };
    // The decision model: a non-causal trunk without memory, then three scores per output token.
    struct graph_decision : llm_graph_context {
        explicit graph_decision(const llm_graph_params & params);
    };
};

// Whether each token of a micro-batch is a media (embedding) token: the batch's per-token flags,
// else every token of an all-embedding batch.
std::vector<bool> tarn_ubatch_media_flags(const tarn_ubatch & ubatch);

// The bidirectional mask [n, n] of a decision graph: within a sequence, mode 0 hides text from
// media queries; mode 1 lets each token see only its own kind. 0 visible, -inf hidden.
class llm_graph_input_attn_media : public llm_graph_input_attn_no_cache {
public:
    llm_graph_input_attn_media(const tarn_hparams & hparams, const tarn_cparams & cparams, uint8_t mode) :
        llm_graph_input_attn_no_cache(hparams, cparams), mode(mode) {}
    void set_input(const tarn_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override {
        (void) params;
        return false;
    }
    // The mask values, row i (query) by column j (key).
    static std::vector<float> values(const tarn_ubatch & ubatch, uint8_t mode);

    uint8_t mode;
};

// The neighbour masks [1, n] of the centred convolution: a token has a predecessor (successor)
// when the token before (after) it is of its sequence at the adjacent position; a media token
// passes nothing on to a following text token.
class llm_graph_input_conv_mask : public llm_graph_input_i {
public:
    void set_input(const tarn_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override {
        (void) params;
        return false;
    }
    static void values(const tarn_ubatch & ubatch, std::vector<float> & pred, std::vector<float> & succ);

    struct nabla_tensor * pred = nullptr;   // F32 [1, n_tokens]
    struct nabla_tensor * succ = nullptr;
};

// lfm2moe: the lfm2 layer stack with dense leading layers and biased-choice experts after them;
// short-convolution layers where a layer has no KV heads. The lfm2 builder does not apply the
// expert selection bias yet, so building a graph is refused rather than run without it.
struct tarn_model_lfm2moe : tarn_model_lfm2 {
    explicit tarn_model_lfm2moe(const tarn_model_params & params) : tarn_model_lfm2(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
};

struct tarn_model_lfm3 : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_lfm3(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES

    std::vector<tarn_shortconv_weights> shortconv;       // per layer; empty on attention layers
    std::vector<struct nabla_tensor *> attn_gate;        // per attention layer: [n_embd, n_head]
    std::vector<struct nabla_tensor *> post_attn_norm;   // per layer, optional (with post_ffw_norm)
    std::vector<struct nabla_tensor *> post_ffw_norm;

    // 0: causal, over the hybrid memory (windowed KV cache and convolution states); 1: non-causal, no memory.
    template <int kind> struct graph : llm_build_lfm_base {
        explicit graph(const llm_graph_params & params);
        // The gated attention block of layer il over the windowed cache (0) or without cache (1).
        struct nabla_tensor * build_gated_attn(struct nabla_tensor * cur, struct nabla_tensor * inp_pos,
                                               llm_graph_input_attn_kv_iswa * inp_iswa,
                                               llm_graph_input_attn_no_cache * inp_nc, int il) const;
    };
};
