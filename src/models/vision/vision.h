// The vision-language decoders: sensenova_u1, chameleon and cogvlm.
#pragma once

#include "models/tarn-arch-base.h"
#include "models/qwen/qwen.h"

// Position input of sensenova_u1: four sections per token; a text micro-batch writes its positions
// into the temporal section and zeros elsewhere, an embedding micro-batch its sections as given.
class llm_graph_input_pos_sensenova_u1 : public llm_graph_input_pos {
public:
    llm_graph_input_pos_sensenova_u1() : llm_graph_input_pos(4, 0) {}
    void set_input(const tarn_ubatch * ubatch) override;
};

// Three rotary sections per head (temporal half, height and width quarters), each half of a head
// RMS-normed on its own before rotation; plain SwiGLU decoder otherwise.
// The weight set is qwen3's.
struct tarn_model_sensenova_u1 : tarn_model_qwen3 {
    explicit tarn_model_sensenova_u1(const tarn_model_params & params) : tarn_model_qwen3(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    float rope_freq_base_spatial = 0.0f;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
        // Half-wise RMS norm of x [n, heads, n_tokens] with w, then the three rotary sections.
        struct nabla_tensor * norm_and_rope(struct nabla_tensor * x, struct nabla_tensor * w) const;
        struct nabla_tensor * pos_t = nullptr;
        struct nabla_tensor * pos_h = nullptr;
        struct nabla_tensor * pos_w = nullptr;
    };
};

// chameleon: image tokens inside the vocabulary (never produced as text), per-head layer norms of
// Q and K, an optional post-norm ("swin") arrangement.
struct tarn_model_chameleon : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_chameleon(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    std::vector<struct nabla_tensor *> attn_q_norm_b;
    std::vector<struct nabla_tensor *> attn_k_norm_b;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// cogvlm: a text weight set and a visual expert per layer, chosen per micro-batch (token ids or
// image embeddings); plain rope with base 10000 whatever the context asks.
struct tarn_model_cogvlm : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_cogvlm(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    tarn_rope_params layer_attn_params(const tarn_rope_cparams & cp, uint32_t il) const override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    struct vis_layer {
        struct nabla_tensor * wqkv = nullptr;
        struct nabla_tensor * wo = nullptr;
        struct nabla_tensor * ffn_gate = nullptr;
        struct nabla_tensor * ffn_up = nullptr;
        struct nabla_tensor * ffn_down = nullptr;
    };
    std::vector<vis_layer> vis;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};
