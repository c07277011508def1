// The GLM decoders: chatglm, glm4, glm4-moe with its next-n graph, glm-dsa and glm5-next.
#pragma once

#include "models/tarn-arch-base.h"
#include "models/delta-net/delta-net.h"

// glm-dsa: absorbed latent attention whose keys are picked per token by a lightning indexer (run
// on "full" indexer layers, its choice reused by the shared layers after them), dense lead layers,
// then experts with shared experts; an optional next-n layer with dense latent attention.
struct tarn_model_glm_dsa : tarn_model_shexp_base {
    explicit tarn_model_glm_dsa(const tarn_model_params & params) : tarn_model_shexp_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    // The indexer rotates adjacent pairs like the main rope.
    tarn_rope_params layer_attn_params_alt(const tarn_rope_cparams & cp, uint32_t il) const override;
    struct indexer_layer {
        struct nabla_tensor * k_norm = nullptr;
        struct nabla_tensor * k_norm_b = nullptr;
        struct nabla_tensor * proj = nullptr;
        struct nabla_tensor * attn_k = nullptr;
        struct nabla_tensor * attn_q_b = nullptr;
    };
    std::vector<indexer_layer> idx;   // one per layer, next-n layers included
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
    struct graph_mtp : llm_graph_context {
        explicit graph_mtp(const llm_graph_params & params);
    };
};

// Refuses a micro-batch of embeddings for a file without multi-section rope (thrown, so the
// decode fails and the batch is not placed).
void tarn_glm4_require_text_or_mrope(const llm_graph_context & g);

struct tarn_model_glm4 : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_glm4(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    std::vector<struct nabla_tensor *> attn_post_norm;
    std::vector<struct nabla_tensor *> ffn_post_norm;
    std::vector<tarn_glm4_nextn_layer> nextn;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_glm4_moe : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_glm4_moe(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    std::vector<struct nabla_tensor *> attn_post_norm;   // the norm before the feed-forward block
    std::vector<struct nabla_tensor *> exp_probs_b;
    std::vector<tarn_glm4_nextn_layer> nextn;
    // The feed-forward block of layer il on its normed input (experts plus shared experts, or dense).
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

struct tarn_model_chatglm : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_chatglm(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_memory_hybrid_idx_context;

struct tarn_model_glm5_next : tarn_model_shexp_base {
    explicit tarn_model_glm5_next(const tarn_model_params & params) : tarn_model_shexp_base(params) {}
    uint32_t graph_nodes_per_tensor() const override { return 64; }
    TARN_ARCH_LOAD_BUILD_OVERRIDES

    // The stream-mixing weights of a trunk layer's two blocks.
    struct hc_layer {
        struct nabla_tensor * attn_fn = nullptr;
        struct nabla_tensor * attn_base = nullptr;
        struct nabla_tensor * attn_scale = nullptr;
        struct nabla_tensor * ffn_fn = nullptr;
        struct nabla_tensor * ffn_base = nullptr;
        struct nabla_tensor * ffn_scale = nullptr;
    };
    // The pooled-key indexer of a latent-attention layer (null on shared layers).
    struct indexer_layer {
        struct nabla_tensor * k_norm = nullptr;
        struct nabla_tensor * k_norm_b = nullptr;
        struct nabla_tensor * proj = nullptr;
        struct nabla_tensor * attn_k = nullptr;
        struct nabla_tensor * attn_q_b = nullptr;
        struct nabla_tensor * gate = nullptr;   // compressor gate {n_embd, D}
        struct nabla_tensor * ape = nullptr;    // compressor position bias {D, P}
    };
    std::vector<hc_layer> hc;
    std::vector<indexer_layer> ix;
    std::vector<tarn_kda_layer> kda;

    // Blocks a token keeps (top_k / P, at most the padded pool count n_pool) and the selected rows:
    // P per kept block, plus the P - 1 rows of the unfinished block when the tail is selected.
    static int64_t kpool_n_top(int64_t top_k, int64_t P, int64_t n_pool) { return std::min(top_k / P, n_pool); }
    static int64_t kpool_n_sel(int64_t top_k, int64_t P, int64_t n_pool, bool tail) {
        return P * kpool_n_top(top_k, P, n_pool) + (tail ? P - 1 : 0);
    }

    // The pooling bookkeeping of a micro-batch, carried from the index-pool memory into the graph.
    class llm_graph_input_kpool : public llm_graph_input_i {
    public:
        llm_graph_input_kpool(const tarn_memory_hybrid_idx_context * mctx, uint32_t kpool) : mctx(mctx), kpool(kpool) {}
        ~llm_graph_input_kpool() override;

        void set_input(const tarn_ubatch * ubatch) override;
        bool can_reuse(const llm_graph_params & params) override;

        const tarn_memory_hybrid_idx_context * mctx;
        uint32_t kpool;
        struct nabla_tensor * k_idxs = nullptr;          // indexer cache store indices
        struct nabla_tensor * pool_cells = nullptr;      // I32 [n_pool]
        struct nabla_tensor * pool_idxs = nullptr;       // I32 [P, n_pool]
        struct nabla_tensor * pool_mask = nullptr;       // F16 [n_pool, n_tokens]
        struct nabla_tensor * tail_idxs = nullptr;       // I32 [P - 1, n_tokens]
        struct nabla_tensor * sel_mask = nullptr;        // F32 [n_sel, 1, 1, n_tokens]; none when fused
        struct nabla_tensor * new_pool_idxs = nullptr;   // I32 [P n_new_g]
        struct nabla_tensor * new_pool_rep = nullptr;    // I64 [n_new_g]
        int64_t n_new_g = 1;
        int64_t n_sel = 0;
        int64_t n_kv = 0;
        // views of new_pool_idxs of at most 16384 blocks each, made by the first indexer layer
        std::vector<struct nabla_tensor *> new_pool_chunks;
    };

    struct graph : llm_build_delta_net_base {
        explicit graph(const llm_graph_params & params);

        llm_graph_input_kpool * build_inp_kpool(const tarn_memory_hybrid_idx_context * mc) const;
        // (attention output [n_embd, n_tokens], selection mask) of latent-attention layer il on its
        // normed input x; sel is the mask of the layer before (shared indexer layers).
        std::pair<struct nabla_tensor *, struct nabla_tensor *> build_glm5_mla_attn(
            struct nabla_tensor * x, const tarn_memory_hybrid_idx_context * mc, llm_graph_input_attn_k * inp_k,
            llm_graph_input_kpool * inp_kpool, struct nabla_tensor * sel, int il) const;
        // The selection mask [n_kv, n_tokens] of the pooled-key indexer of layer il.
        struct nabla_tensor * build_kpool_indexer(struct nabla_tensor * x, struct nabla_tensor * qr,
                                                  const tarn_memory_hybrid_idx_context * mc,
                                                  llm_graph_input_kpool * inp_kpool, int il) const;
        // The feed-forward block of layer il on its normed input (dense or experts plus shared).
        struct nabla_tensor * build_ffn_block(struct nabla_tensor * cur, int il, const char * prefix) const;

    protected:
        struct nabla_tensor * hc_pre(struct nabla_tensor * X, struct nabla_tensor * fn, struct nabla_tensor * scale,
                                     struct nabla_tensor * base, struct nabla_tensor ** post,
                                     struct nabla_tensor ** comb, int il);
        struct nabla_tensor * hc_post(struct nabla_tensor * y, struct nabla_tensor * X, struct nabla_tensor * post,
                                      struct nabla_tensor * comb, int il);
        explicit graph(const llm_graph_params & params, bool mtp);
    };
    struct graph_mtp : graph {
        explicit graph_mtp(const llm_graph_params & params);
    };
};
