// The Gemma decoders: gemma, gemma2, gemma3, the two embedding models, gemma3n and gemma4.
#pragma once

#include "models/tarn-arch-base.h"

// The decoder recipe of gemma, gemma2, gemma3 and the first embedding model: the GELU-gated block
// ("ffn_out"), Q times q_scale before an unscaled attention (named "Qcur_scaled" when
// `name_q_scaled`), the first layer's input named "inp_scaled", the attention residual "sa_out"; no
// head check, the embedding rows gathered in the graph and no output head. The recipe refers to g.
tarn_decoder_recipe tarn_gemma_recipe(llm_graph_context & g, float q_scale, bool name_q_scaled);

struct tarn_model_gemma : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_gemma(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_gemma2 : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_gemma2(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    std::vector<struct nabla_tensor *> attn_post_norm;
    std::vector<struct nabla_tensor *> ffn_post_norm;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_gemma3 : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_gemma3(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    std::vector<struct nabla_tensor *> attn_post_norm;
    std::vector<struct nabla_tensor *> ffn_post_norm;
    // 0: plain KV cache (no window); 1: interleaved sliding-window cache.
    template <int kind> struct graph : llm_graph_context { explicit graph(const llm_graph_params & params); };
};

// Gemma 3 turned into a bidirectional encoder with centred windows: no cache, no logits; the
// pooled vector may pass through "dense_2" and "dense_3". Reuses Gemma 3's weights and loader.
struct tarn_model_gemma_embedding : tarn_model_gemma3 {
    explicit tarn_model_gemma_embedding(const tarn_model_params & params) : tarn_model_gemma3(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// The second generation: per-layer inputs projected from the input, value norms, per-layer head
// sizes and a final projection whose result is the embedding.
struct tarn_model_gemma_embedding2 : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_gemma_embedding2(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    struct nabla_tensor * per_layer_model_proj = nullptr;
    struct nabla_tensor * per_layer_proj_norm = nullptr;
    struct layer_extra {
        struct nabla_tensor * attn_post_norm = nullptr;
        struct nabla_tensor * ffn_post_norm = nullptr;
        struct nabla_tensor * inp_gate = nullptr;
        struct nabla_tensor * proj = nullptr;
        struct nabla_tensor * post_norm = nullptr;
        struct nabla_tensor * out_scale = nullptr;
    };
    std::vector<layer_extra> extra;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// Gemma 3n: parallel hidden-state streams (one active), per-layer token inputs, a low-rank side
// branch around attention, sparse gates in the first layers and KV caches shared by late layers.
struct tarn_model_gemma3n : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_gemma3n(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    // fixed for the architecture; no key changes them
    static constexpr uint32_t n_altup_streams = 4;
    static constexpr uint32_t altup_active_stream = 0;
    static constexpr uint32_t n_embd_layer_input = 256;
    static constexpr uint32_t laurel_rank = 64;
    static constexpr uint32_t n_layer_kv_from_start = 20;
    struct nabla_tensor * altup_proj = nullptr;
    struct nabla_tensor * altup_unembd_proj = nullptr;
    struct nabla_tensor * per_layer_token_embd = nullptr;
    struct nabla_tensor * per_layer_model_proj = nullptr;
    struct nabla_tensor * per_layer_proj_norm = nullptr;
    struct layer_extra {
        struct nabla_tensor * attn_post_norm = nullptr;
        struct nabla_tensor * ffn_post_norm = nullptr;
        struct nabla_tensor * inp_gate = nullptr;
        struct nabla_tensor * proj = nullptr;
        struct nabla_tensor * post_norm = nullptr;
        struct nabla_tensor * altup_correct_coef = nullptr;
        struct nabla_tensor * altup_correct_scale = nullptr;
        struct nabla_tensor * altup_predict_coef = nullptr;
        struct nabla_tensor * altup_router = nullptr;
        struct nabla_tensor * altup_router_norm = nullptr;
        struct nabla_tensor * laurel_l = nullptr;
        struct nabla_tensor * laurel_r = nullptr;
        struct nabla_tensor * laurel_post_norm = nullptr;
    };
    std::vector<layer_extra> extra;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
        const tarn_model_gemma3n * self;
        const int64_t n_embd_head;
        const int64_t n_embd_layer_input;
        const int64_t n_streams;
        const int active;
        const int n_layer_sparse = 10;
        const float sparsity_std_multiplier = 1.6448534f;   // the 95 % quantile of the standard normal
        struct nabla_tensor * rms(struct nabla_tensor * x, struct nabla_tensor * w, int il) const;
        struct nabla_tensor * build_altup_modalities(struct nabla_tensor * x, int il) const;
        struct nabla_tensor * build_per_layer_token_inputs() const;
    };
};

// Gemma 4: windowed and full layers of different head sizes, optional per-layer input embeddings,
// optional expert layers running a dense and an expert block side by side, and a tail of layers
// reading the caches of earlier ones; before that tail the rows that are not outputs are dropped.
struct tarn_model_gemma4 : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_gemma4(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    uint32_t n_layer_kv_from_start = 0;   // the first layer that reads another layer's cache
    struct nabla_tensor * per_layer_token_embd = nullptr;
    struct nabla_tensor * per_layer_model_proj = nullptr;
    struct nabla_tensor * per_layer_proj_norm = nullptr;
    struct layer_extra {
        struct nabla_tensor * attn_post_norm = nullptr;
        struct nabla_tensor * out_scale = nullptr;
        struct nabla_tensor * ffn_post_norm = nullptr;
        struct nabla_tensor * gate_inp_scale = nullptr;
        struct nabla_tensor * pre_ffw_norm_2 = nullptr;
        struct nabla_tensor * post_ffw_norm_1 = nullptr;
        struct nabla_tensor * post_ffw_norm_2 = nullptr;
        struct nabla_tensor * inp_gate = nullptr;
        struct nabla_tensor * proj = nullptr;
        struct nabla_tensor * post_norm = nullptr;
    };
    std::vector<layer_extra> extra;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
        const int64_t n_embd_per_layer;
    };
};

// The token ids of Gemma 4's per-layer table: the micro-batch's ids, or id 0 for a batch of
// embedding rows (exactly one of the two tensors exists).
class llm_graph_input_gemma4_ple : public llm_graph_input_i {
public:
    void set_input(const tarn_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;
    struct nabla_tensor * tokens = nullptr;   // I32 [n_tokens]
    struct nabla_tensor * token0 = nullptr;   // I32 [1]
    const tarn_model_gemma4 * model = nullptr;
};

// The rows Gemma 4 keeps before its cache-sharing tail: per stream its output rows padded to
// n_keep, the attention masks cut to those rows, and where the outputs sit among the kept rows.
class llm_graph_input_gemma4_prune : public llm_graph_input_i {
public:
    void set_input(const tarn_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;
    // The kept rows (`take`, n_stream * n_keep entries) and output positions for output flags of
    // n_stream * n_rows rows.
    static void plan(const int8_t * output, int64_t n_stream, int64_t n_rows, int64_t n_keep,
                     std::vector<int32_t> & take, std::vector<int32_t> & out_ids);
    // The largest number of flagged rows among the streams.
    static int64_t max_outputs_per_stream(const int8_t * output, int64_t n_stream, int64_t n_rows);
    int64_t n_stream = 0;
    int64_t n_rows = 0;
    int64_t n_keep = 0;
    struct nabla_tensor * full_mask = nullptr;
    struct nabla_tensor * swa_mask = nullptr;
    struct nabla_tensor * pruned_full_mask = nullptr;
    struct nabla_tensor * pruned_swa_mask = nullptr;
    struct nabla_tensor * inp_prune_ids = nullptr;
    struct nabla_tensor * out_ids = nullptr;
};
