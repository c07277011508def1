// The speech models: moshi, kokoro, wavtokenizer-dec and tiny-voca.
#pragma once

#include "models/tarn-arch-base.h"

struct tarn_model_moshi : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_moshi(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// ---- kokoro ----
// The hyper-parameters of the cache-less speech encoders: the layer-norm epsilon, no size label.
void tarn_load_norm_eps_encoder_hparams(tarn_model_base & model, tarn_model_loader & ml);

struct tarn_model_kokoro : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_kokoro(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    struct nabla_tensor * pos_embd = nullptr;   // learned positions [n_embd_tok, n_ctx_train]
    struct nabla_tensor * tok_norm = nullptr;   // norm of the narrow embedding, weight and bias
    struct nabla_tensor * tok_norm_b = nullptr;
    struct nabla_tensor * proj = nullptr;   // the narrow embedding projected to n_embd, weight and bias
    struct nabla_tensor * proj_b = nullptr;
    struct nabla_tensor * attn_out_norm = nullptr;   // block 0's two post norms, weight and bias
    struct nabla_tensor * attn_out_norm_b = nullptr;
    struct nabla_tensor * layer_out_norm = nullptr;
    struct nabla_tensor * layer_out_norm_b = nullptr;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// Audio token ids to per-token feature frames: a convolution, a six-block position network and
// ConvNeXt blocks, then a linear head; the result is "result_embd" only.
struct tarn_model_wavtokenizer_dec : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_wavtokenizer_dec(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    // Per block of the position network or the ConvNeXt stack (null where a block has none).
    struct block {
        struct nabla_tensor *norm1 = nullptr, *norm1_b = nullptr, *norm2 = nullptr, *norm2_b = nullptr;
        struct nabla_tensor *conv1 = nullptr, *conv1_b = nullptr, *conv2 = nullptr, *conv2_b = nullptr;
        struct nabla_tensor *attn_norm = nullptr, *attn_norm_b = nullptr;
        struct nabla_tensor *attn_q = nullptr, *attn_q_b = nullptr, *attn_k = nullptr, *attn_k_b = nullptr;
        struct nabla_tensor *attn_v = nullptr, *attn_v_b = nullptr, *attn_o = nullptr, *attn_o_b = nullptr;
        struct nabla_tensor *norm = nullptr, *norm_b = nullptr;
        struct nabla_tensor *dw = nullptr, *dw_b = nullptr, *pw1 = nullptr, *pw1_b = nullptr;
        struct nabla_tensor *pw2 = nullptr, *pw2_b = nullptr, *gamma = nullptr;
    };
    std::vector<block> posnet;
    std::vector<block> convnext;
    struct nabla_tensor * conv1d = nullptr;
    struct nabla_tensor * conv1d_b = nullptr;
    struct nabla_tensor * tok_norm = nullptr;
    struct nabla_tensor * tok_norm_b = nullptr;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// Gather table of tiny-voca's convolution: for every row and tap, the row of the same sequence at
// the neighbouring position, or n_tokens (a zero row) when the micro-batch has none.
class llm_graph_input_tiny_voca_conv : public llm_graph_input_i {
public:
    explicit llm_graph_input_tiny_voca_conv(int32_t n_kernel) : n_kernel(n_kernel) {}
    void set_input(const tarn_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override {
        (void) params;
        return false;
    }
    // The table itself (K entries per row), as set_input writes it.
    static std::vector<int32_t> gather_table(const tarn_ubatch & ub, int32_t n_kernel);
    struct nabla_tensor * conv_idx = nullptr;   // I32 [n_kernel * n_tokens]
    const int32_t n_kernel;
};

// Cache-less encoder whose feed-forward first mixes each token with its sequence neighbours
// through a 7-tap depthwise convolution.
struct tarn_model_tiny_voca : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_tiny_voca(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    std::vector<struct nabla_tensor *> dwconv;     // {K, n_embd} per layer
    std::vector<struct nabla_tensor *> dwconv_b;   // {n_embd}
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};
