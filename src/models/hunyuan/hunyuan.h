// The Hunyuan decoders: hunyuan-moe, hunyuan-dense and hunyuan-vl, hy_v3 with its next-n graph, and hy_v4
// and hy_v4_flash with hyper-connection streams around latent attention.
#pragma once

#include "models/tarn-arch-base.h"

// The layer's rope record with its key-norm weight: stored keys are w (.) norm(rope(k)), so the
// cache divides by w before re-rotating them.
tarn_rope_params tarn_hunyuan_key_norm_params(const tarn_model_base & model, const tarn_rope_cparams & cp, uint32_t il);

struct tarn_model_hunyuan_moe : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_hunyuan_moe(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    tarn_rope_params layer_attn_params(const tarn_rope_cparams & cp, uint32_t il) const override;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// hunyuan_vl also re-rotates with the key-norm correction: without it every context shift would
// corrupt its cached keys.
struct tarn_model_hunyuan_vl : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_hunyuan_vl(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    tarn_rope_params layer_attn_params(const tarn_rope_cparams & cp, uint32_t il) const override;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_hunyuan_dense : tarn_model_hunyuan_vl {
    explicit tarn_model_hunyuan_dense(const tarn_model_params & params) : tarn_model_hunyuan_vl(params) {}
};

struct tarn_model_hy_v3 : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_hy_v3(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    std::vector<struct nabla_tensor *> exp_probs_b;
    std::vector<tarn_glm4_nextn_layer> nextn;
    // The feed-forward block of layer il on its normed input (experts plus the shared expert, or
    // dense); `prefix` leads its callback names.
    struct nabla_tensor * build_ffn_block(const llm_graph_context & g, struct nabla_tensor * cur, int il,
                                          const char * prefix) const;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
    // One next-n layer over the trunk's hidden states and the next tokens.
    struct graph_mtp : llm_graph_context {
        explicit graph_mtp(const llm_graph_params & params);
    };
};

// The streams' mixing weights of a trunk layer's two blocks and of the head.
struct tarn_hy_hc_layer {
    struct nabla_tensor * attn_fn = nullptr;   // [n_embd * hc, 2 * hc]
    struct nabla_tensor * attn_base = nullptr;
    struct nabla_tensor * attn_scale = nullptr;   // [2]
    struct nabla_tensor * ffn_fn = nullptr;
    struct nabla_tensor * ffn_base = nullptr;
    struct nabla_tensor * ffn_scale = nullptr;
};

// Streams [n_embd, hc, n_tokens] to the block input [n_embd, n_tokens]: sigmoid pre weights (plus
// hc_eps) collapse them; *post gets hc_magnitude * sigmoid + hc_eps per stream. `fused` sums the
// streams in one node (recorded for il >= 0).
struct nabla_tensor * tarn_hy_hc_pre(const llm_graph_context & g, struct nabla_tensor * x, struct nabla_tensor * fn,
                                     struct nabla_tensor * base, struct nabla_tensor * scale,
                                     struct nabla_tensor ** post, int il, bool fused);

// Stream i + post[i] * f for every stream; the streams are never mixed.
struct nabla_tensor * tarn_hy_hc_post(const llm_graph_context & g, struct nabla_tensor * f,
                                      struct nabla_tensor * streams, struct nabla_tensor * post, int il, bool fused);

// The output rows' streams [n_embd, hc, n_out] collapsed by the head weights ("hc_head").
struct nabla_tensor * tarn_hy_hc_head(const llm_graph_context & g, struct nabla_tensor * streams,
                                      struct nabla_tensor * fn, struct nabla_tensor * base,
                                      struct nabla_tensor * scale);

// The keys both hy_v4 designs read alike: norms, latent ranks, experts and hyper-connections.
void tarn_hy_load_common_hparams(tarn_hparams & hp, tarn_model_loader & ml);

// The mixing weights of trunk layer il's two blocks.
void tarn_hy_create_hc_layer(tarn_model_base * m, tarn_hy_hc_layer & h, int il, int64_t n_embd, int64_t hc);

// The latent attention weights of layer il with n_head heads (of `flags`): the attention norm, the
// sinks, the low-rank Q, the shared latent key/value, its K and V expansions, the output and the
// output gate.
void tarn_hy_create_latent_attn(tarn_model_base * m, tarn_layer & layer, tarn_shexp_layer & x, int il, int64_t n_head,
                                struct nabla_tensor *& sinks, struct nabla_tensor *& gate, int flags = 0);

// hy_v4: latent attention with sinks and a sigmoid output gate, an optional per-position indexer
// (full layers choose, shared layers reuse the choice), dense lead layers then shared experts.
struct tarn_model_hy_v4 : tarn_model_shexp_base {
    explicit tarn_model_hy_v4(const tarn_model_params & params) : tarn_model_shexp_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    // The indexer rotates only the last n_rot values of each head, with the model's rope type.
    tarn_rope_params layer_attn_params_alt(const tarn_rope_cparams & cp, uint32_t il) const override;
    uint32_t graph_nodes_per_tensor() const override { return 32; }
    struct indexer_layer {
        struct nabla_tensor * attn_q_b = nullptr;
        struct nabla_tensor * attn_k = nullptr;
        struct nabla_tensor * k_norm = nullptr;
        struct nabla_tensor * k_norm_b = nullptr;
        struct nabla_tensor * proj = nullptr;
    };
    std::vector<indexer_layer> ix;       // by layer; empty on shared layers
    std::vector<tarn_hy_hc_layer> hcw;   // by layer
    std::vector<struct nabla_tensor *> attn_gate;
    std::vector<struct nabla_tensor *> attn_sinks;
    struct nabla_tensor * output_hc_fn = nullptr;
    struct nabla_tensor * output_hc_base = nullptr;
    struct nabla_tensor * output_hc_scale = nullptr;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// hy_v4_flash: windowed and full latent-attention layers, a pooled indexer on full layers, engram
// rows on the streams, latent-width experts, post norms and multi-section rope.
struct tarn_model_hy_v4_flash : tarn_model_shexp_base {
    explicit tarn_model_hy_v4_flash(const tarn_model_params & params) : tarn_model_shexp_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    uint32_t graph_nodes_per_tensor() const override { return 32; }

    struct flash_layer {
        struct nabla_tensor * attn_sinks = nullptr;
        struct nabla_tensor * attn_gate = nullptr;
        struct nabla_tensor * post_attn_norm = nullptr;
        struct nabla_tensor * post_ffw_norm = nullptr;
        struct nabla_tensor * ffn_routed_down = nullptr;
        struct nabla_tensor * ffn_routed_up = nullptr;
        // pooled indexer
        struct nabla_tensor * idx_attn_k = nullptr;
        struct nabla_tensor * idx_k_norm = nullptr;
        struct nabla_tensor * idx_value = nullptr;
        struct nabla_tensor * idx_gate = nullptr;
        struct nabla_tensor * idx_ape = nullptr;
        struct nabla_tensor * idx_norm = nullptr;
        struct nabla_tensor * idx_attn_q_b = nullptr;
        struct nabla_tensor * idx_proj = nullptr;
        // engram
        struct nabla_tensor * engram_kv = nullptr;
        struct nabla_tensor * engram_kv_b = nullptr;
        struct nabla_tensor * engram_gate = nullptr;
        struct nabla_tensor * engram_lookup_norm = nullptr;
        struct nabla_tensor * engram_pre_gamma = nullptr;
        struct nabla_tensor * engram_hc_scale = nullptr;
    };
    std::vector<flash_layer> fx;         // by layer, next-n layers included
    std::vector<tarn_hy_hc_layer> hcw;   // by layer
    struct nabla_tensor * output_hc_fn = nullptr;
    struct nabla_tensor * output_hc_base = nullptr;
    struct nabla_tensor * output_hc_scale = nullptr;
    struct nabla_tensor * per_layer_tok_embd = nullptr;   // engram rows
    std::vector<uint64_t> engram_multipliers;             // N per engram layer, in layer order

    // The pools of indexer_kpool consecutive cells of the indexer cache for one micro-batch.
    class llm_graph_input_pool : public llm_graph_input_i {
    public:
        llm_graph_input_pool(const tarn_kv_cache_context * mctx, uint32_t kpool) : mctx(mctx), kpool(kpool) {}
        void set_input(const tarn_ubatch * ubatch) override;
        bool can_reuse(const llm_graph_params & params) override;

        const tarn_kv_cache_context * mctx;
        uint32_t kpool;
        int64_t n_pool = 0;
        int64_t n_seq_max = 0;
        struct nabla_tensor * pool_idxs = nullptr;   // I32 [P, n_pool]
        struct nabla_tensor * pool_pos = nullptr;    // I32 [n_pool * n_planes]
        struct nabla_tensor * pool_mask = nullptr;   // F16 [n_pool, n_tokens]
        struct nabla_tensor * tail_idxs = nullptr;   // I32 [P, n_tokens]
    };

    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// The hashed engram row ids and validity flags of every engram layer for one micro-batch.
class llm_graph_input_hy_v4_flash : public llm_graph_input_i {
public:
    llm_graph_input_hy_v4_flash(const tarn_model_hy_v4_flash & model, const tarn_kv_cache_context * mctx) :
        model(model), mctx(mctx) {}
    ~llm_graph_input_hy_v4_flash() override;
    void set_input(const tarn_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;

    // ids[a][i * H + j] and valid[a][i * H + j] of engram layer rank a, on the host; hist[i * (N - 1)
    // + j] is the token recorded N - 1 - j positions before token i (-1: none).
    void compute(const tarn_ubatch & ubatch, const std::vector<int32_t> & hist, std::vector<std::vector<int32_t>> & ids,
                 std::vector<std::vector<float>> & valid) const;

    std::vector<struct nabla_tensor *> ids;     // I32 [H * n_tokens] per engram layer
    std::vector<struct nabla_tensor *> valid;   // F32 [H * n_tokens] per engram layer
    const tarn_model_hy_v4_flash & model;
    const tarn_kv_cache_context * mctx;
};
