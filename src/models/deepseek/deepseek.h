// The shared-expert and latent-attention decoders: deepseek, dots1, deepseek2 with mistral4 and the OCR
// variant, minicpm3, dots3note, plm, deepseek32, deepseek4 and deepseek41, and xing4_0 with the
// hyper-connection streams.
#pragma once

#include "models/tarn-arch-base.h"
#include "models/glm/glm.h"

struct tarn_model_deepseek : tarn_model_shexp_base {
    explicit tarn_model_deepseek(const tarn_model_params & params) : tarn_model_shexp_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_dots1 : tarn_model_shexp_base {
    explicit tarn_model_dots1(const tarn_model_params & params) : tarn_model_shexp_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// deepseek2's graph serves mistral4 and deepseek2-ocr; deepseek2 alone also has a next-n head.
struct tarn_model_deepseek2 : tarn_model_shexp_base {
    explicit tarn_model_deepseek2(const tarn_model_params & params) : tarn_model_shexp_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    // The attention scale of the latent-attention graph for a context's YaRN values.
    static float mla_kq_scale(const tarn_hparams & hp, float freq_scale, float attn_factor);
    // Warns once when the file scales weights that the graph multiplies plainly.
    void post_create_tensors() override;
    bool plain_scales = false;   // a latent-attention weight of the file has a scale
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
    // The next-n head: one latent-attention expert block over [token embedding; trunk state].
    struct graph_mtp : llm_graph_context {
        explicit graph_mtp(const llm_graph_params & params);
    };
};

struct tarn_model_mistral4 : tarn_model_deepseek2 {
    explicit tarn_model_mistral4(const tarn_model_params & params) : tarn_model_deepseek2(params) {}
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
};

struct tarn_model_deepseek2ocr : tarn_model_shexp_base {
    explicit tarn_model_deepseek2ocr(const tarn_model_params & params) : tarn_model_shexp_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    tarn_rope_params layer_attn_params(const tarn_rope_cparams & cp, uint32_t il) const override;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// The one graph of mistral4: deepseek2's ordinary graph whatever the type.
std::unique_ptr<llm_graph_context> tarn_build_deepseek2_plain_graph(const llm_graph_params & params);

struct tarn_model_minicpm3 : tarn_model_shexp_base {
    explicit tarn_model_minicpm3(const tarn_model_params & params) : tarn_model_shexp_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// m [a, b, n] divided by (its sum over dimension 1) + b_eps: for every i and k, the values over j sum to ~1.
void hc_apply_row_weights(const llm_graph_context & g, struct nabla_tensor *& m, struct nabla_tensor * b_eps);

// xing4_0: absorbed latent attention over a key-only cache, four hyper-connection streams, dense
// lead layers then experts with shared experts; one optional next-n layer (no streams).
struct tarn_model_xing4_0 : tarn_model_shexp_base {
    explicit tarn_model_xing4_0(const tarn_model_params & params) : tarn_model_shexp_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    // The attention scale for a context's YaRN values (single precision).
    static float kq_scale(const tarn_hparams & hp, float freq_scale, float attn_factor);
    // The stream mixing weights of a trunk layer's attention and feed-forward blocks.
    struct hc_layer {
        struct nabla_tensor * attn_fn = nullptr;   // [hc * n_embd, hc * (hc + 2)]
        struct nabla_tensor * attn_base = nullptr;
        struct nabla_tensor * attn_scale = nullptr;   // [3]
        struct nabla_tensor * ffn_fn = nullptr;
        struct nabla_tensor * ffn_base = nullptr;
        struct nabla_tensor * ffn_scale = nullptr;
    };
    std::vector<hc_layer> hcw;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
    struct graph_mtp : llm_graph_context {
        explicit graph_mtp(const llm_graph_params & params);
    };
};

// dots3note: latent attention whose windowed layers have latent widths of their own and whose full
// layers attend sparsely through a lightning indexer; per-head sigmoid output gates, a normed
// rotary key part; dense lead layers, then experts with shared experts.
struct tarn_model_dots3note : tarn_model_shexp_base {
    explicit tarn_model_dots3note(const tarn_model_params & params) : tarn_model_shexp_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    tarn_rope_params layer_attn_params(const tarn_rope_cparams & cp, uint32_t il) const override;
    bool is_dsa() const override { return true; }
    // Warns once when the file scales weights that the graph multiplies plainly.
    void post_create_tensors() override;
    struct extra_layer {
        struct nabla_tensor * attn_k_norm = nullptr;   // norm of the rotary key part
        struct nabla_tensor * attn_gate = nullptr;     // one gate per head
        struct nabla_tensor * idx_k_norm = nullptr;
        struct nabla_tensor * idx_k_norm_b = nullptr;
        struct nabla_tensor * idx_proj = nullptr;
        struct nabla_tensor * idx_attn_k = nullptr;
        struct nabla_tensor * idx_attn_q_b = nullptr;
    };
    std::vector<extra_layer> dx;   // one per layer, next-n layers included
    bool plain_scales = false;     // a latent-attention weight of the file has a scale
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// Keys and values expanded per head from a normed KV latent plus one shared rotary key part;
// squared-ReLU feed-forward; the token table is the head.
struct tarn_model_plm : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_plm(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    std::vector<struct nabla_tensor *> wkv_a_mqa;
    std::vector<struct nabla_tensor *> attn_kv_a_norm;
    std::vector<struct nabla_tensor *> wkv_b;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// deepseek32: the latent-attention expert decoder with an indexer on every layer picking the keys
// each token attends to; the indexer's keys are rotated by the cache's per-layer matrices. Its
// next-n head is deepseek2's (dense latent attention, no indexer).
struct tarn_model_deepseek32 : tarn_model_glm_dsa {
    explicit tarn_model_deepseek32(const tarn_model_params & params) : tarn_model_glm_dsa(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    // The indexer rotates pairs half the rotation width apart.
    tarn_rope_params layer_attn_params_alt(const tarn_rope_cparams & cp, uint32_t il) const override;
    bool is_dsa() const override { return true; }
};

// ---- deepseek4: four hyper-connection streams, one shared key/value head over a raw window plus
// compressed streams (4:1 ranked by a lightning indexer, or 128:1), token-id routing in the first
// layers, clamped shared experts ----
struct tarn_model_deepseek4 : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_deepseek4(const tarn_model_params & params) : tarn_model_base(params) {}
    uint32_t graph_nodes_per_tensor() const override { return 32; }
    bool is_dsa() const override { return true; }
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    // Also checks the token-id routing tables once their values are loaded.
    bool load_tensors(tarn_model_loader & ml) override;
    // Warns once when the file scales the head, which the graph multiplies plainly.
    void post_create_tensors() override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;

    struct dsv4_layer {
        struct nabla_tensor * attn_sinks = nullptr;
        struct nabla_tensor * wq_a = nullptr;
        struct nabla_tensor * attn_q_a_norm = nullptr;
        struct nabla_tensor * wq_b = nullptr;
        struct nabla_tensor * wkv = nullptr;
        struct nabla_tensor * attn_kv_a_norm = nullptr;
        struct nabla_tensor * wo_a = nullptr;   // {dk * H / og, olr, og}
        struct nabla_tensor * wo_b = nullptr;
        struct nabla_tensor * hc_attn_fn = nullptr;
        struct nabla_tensor * hc_attn_base = nullptr;
        struct nabla_tensor * hc_attn_scale = nullptr;
        struct nabla_tensor * hc_ffn_fn = nullptr;
        struct nabla_tensor * hc_ffn_base = nullptr;
        struct nabla_tensor * hc_ffn_scale = nullptr;
        struct nabla_tensor * comp_kv = nullptr;
        struct nabla_tensor * comp_gate = nullptr;
        struct nabla_tensor * comp_ape = nullptr;
        struct nabla_tensor * comp_norm = nullptr;
        struct nabla_tensor * idx_proj = nullptr;
        struct nabla_tensor * idx_q_b = nullptr;
        struct nabla_tensor * idx_comp_kv = nullptr;
        struct nabla_tensor * idx_comp_gate = nullptr;
        struct nabla_tensor * idx_comp_ape = nullptr;
        struct nabla_tensor * idx_comp_norm = nullptr;
        struct nabla_tensor * tid2eid = nullptr;   // {n_expert_used, n_vocab} I32
        struct nabla_tensor * exp_probs_b = nullptr;
        struct nabla_tensor * exp_probs_b_vl = nullptr;
        struct nabla_tensor * nextn_enorm = nullptr;
        struct nabla_tensor * nextn_hnorm = nullptr;
        struct nabla_tensor * nextn_embed_tokens = nullptr;
        struct nabla_tensor * nextn_shared_head_norm = nullptr;
    };
    std::vector<dsv4_layer> dl;   // one per layer, next-n layers included
    // The weights of layer il (of `flags`) that deepseek41 shares: the attention norm, sinks, the
    // low-rank Q, the shared key/value head, the grouped output and both hyper-connection mixers.
    void create_dsv4_attn_weights(int il, int flags);
    // The feed-forward norm, routed experts and shared experts of layer il (of `flags`).
    void create_dsv4_expert_weights(int il, int flags);
    struct nabla_tensor * output_hc_fn = nullptr;
    struct nabla_tensor * output_hc_base = nullptr;
    struct nabla_tensor * output_hc_scale = nullptr;

    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);

    protected:
        // Only the graph-building context: for builders that reuse the layer steps on other inputs.
        struct base_only {};
        graph(const llm_graph_params & params, base_only) : llm_graph_context(params) {}

    public:
        struct rope_set {
            float base, scale, ext, attn, beta_fast, beta_slow;
            int32_t n_ctx_orig;
        };
        const tarn_model_deepseek4 & dm() const { return *static_cast<const tarn_model_deepseek4 *>(model); }
        static float dsv4_yarn_attn_factor(float freq_scale, float ext_factor);
        rope_set layer_rope(int il) const;
        // Rotates the last n_rot elements of every head of width ne[0] (positions pos).
        struct nabla_tensor * dsv4_rope(struct nabla_tensor * x, struct nabla_tensor * pos, const rope_set & r,
                                        bool back = false) const;
        struct nabla_tensor * build_hc_head(struct nabla_tensor * x) const;
        struct nabla_tensor * build_hc_mean(struct nabla_tensor * x) const;
        // The streams' mean as layer il's input ("layer_inp"), where the context asks for it.
        void capture_layer_inp(struct nabla_tensor * x, int il) const;
        struct nabla_tensor * build_attn_dsv4(llm_graph_input_dsv4 * inp, llm_graph_input_attn_kv_iswa * inp_mtp,
                                              struct nabla_tensor * x, struct nabla_tensor * pos, int il) const;
        // One compressor kind of layer il: new state rows, compressed entries, snapshot and persist.
        void build_dsv4_compressor(llm_graph_input_dsv4 * inp, struct nabla_tensor * x, int il, int kind) const;
        struct nabla_tensor * build_dsv4_compress(struct nabla_tensor * kvc, struct nabla_tensor * scc,
                                                  struct nabla_tensor * read, struct nabla_tensor * wpos,
                                                  struct nabla_tensor * norm, int64_t d, bool overlap,
                                                  const char * name, int il) const;
        struct nabla_tensor * build_dsv4_indexer_top_k(llm_graph_input_dsv4 * inp, struct nabla_tensor * qn,
                                                       struct nabla_tensor * x, struct nabla_tensor * pos,
                                                       int il) const;
    };
    // The next-n block over the trunk's hidden streams and the following token's embedding.
    struct graph_mtp : graph {
        explicit graph_mtp(const llm_graph_params & params);
    };
};

// ---- deepseek41: deepseek4's streams and layers, compressed keys produced by chosen source layers
// (ratios 1 and 2) and reused by later layers, an optional candidate-block stage before the indexers,
// hashed n-gram (Engram) embeddings mixed into the streams, single-pass stream weights ----

// The hashed n-gram table rows of Engram layer ordinal a: ple_n_heads ids per token, token-major.
// hist holds ple_ngram_size - 1 earlier token ids per token, oldest first, -1 where none is known.
void dsv41_engram_hash(const tarn_hparams & hp, const std::vector<uint32_t> & token_map, const tarn_ubatch & ubatch,
                       const std::vector<int32_t> & hist, uint32_t a, int32_t * out);

// The two process-wide switches, read from the environment the first time they are asked for.
bool dsv41_sparse_enabled();

bool dsv41_host_gather_enabled();

struct dsv4_comp_inputs;

struct tarn_model_deepseek41 : tarn_model_deepseek4 {
    explicit tarn_model_deepseek41(const tarn_model_params & params) : tarn_model_deepseek4(params) {
        dsv41_kv_src.fill(-1);
        dsv41_idx_src.fill(-1);
    }
    bool is_dsa() const override { return false; }
    TARN_ARCH_LOAD_BUILD_OVERRIDES

    // The layer whose compressor (indexer) serves layer il, -1 for an uncompressed layer.
    std::array<int32_t, TARN_MAX_LAYERS> dsv41_kv_src;
    std::array<int32_t, TARN_MAX_LAYERS> dsv41_idx_src;

    struct dsv41_layer {
        struct nabla_tensor * idx_attn_k = nullptr;   // KV sources: the indexer key of a compressed entry
        struct nabla_tensor * idx_k_norm = nullptr;
        struct nabla_tensor * engram_kv = nullptr;
        struct nabla_tensor * engram_gate = nullptr;
    };
    std::vector<dsv41_layer> dl41;
    struct nabla_tensor * per_layer_tok_embd = nullptr;   // the Engram table {ple_head_dim, rows}

    struct graph : tarn_model_deepseek4::graph {
        explicit graph(const llm_graph_params & params);
        const tarn_model_deepseek41 & m41() const { return *static_cast<const tarn_model_deepseek41 *>(model); }

        // The attention of layer il from its attention-normed input to "attn_out".
        struct nabla_tensor * build_attn_dsv41(llm_graph_input_dsv4 * inp, struct nabla_tensor * cur,
                                               struct nabla_tensor * pos, struct nabla_tensor * cand_pin, int il);
        // Window-only attention over the raw cache.
        struct nabla_tensor * build_attn_dsv4_raw(llm_graph_input_dsv4 * inp, struct nabla_tensor * q,
                                                  struct nabla_tensor * kv, struct nabla_tensor * sinks, float kq_scale,
                                                  int il) const;
        // A KV source's compressor: state rows, new compressed entries, snapshot and persist.
        void build_compressor(llm_graph_input_dsv4 * inp, struct nabla_tensor * cur, int il);
        // The top-k entries of index source il over n_comp visible entries.
        struct nabla_tensor * build_indexer(const dsv4_comp_inputs & ci, struct nabla_tensor * comp_all,
                                            struct nabla_tensor * qn, struct nabla_tensor * cur,
                                            struct nabla_tensor * pos, struct nabla_tensor * cand_pin, int il);
        struct nabla_tensor * build_engram(struct nabla_tensor * x, struct nabla_tensor * rows,
                                           struct nabla_tensor * keep, int il) const;

        std::vector<struct nabla_tensor *> top_k_of;   // per layer: an index source's "idx_top_k"
        std::vector<struct nabla_tensor *> comp_of;    // per layer: a KV source's new entries
        struct nabla_tensor * cand_blocks = nullptr;
        int64_t cand_n_comp = 0;
        bool sparse = true;
        std::map<std::pair<int32_t, int32_t>, struct nabla_tensor *> k_sel_cache;
        std::map<int32_t, struct nabla_tensor *> top_sorted_cache;
        std::map<int32_t, struct nabla_tensor *> mask_sel_cache;
    };
};

struct tarn_kv_cache_dsv4_context;

// The DeepSeek-V4.1 per-micro-batch input: Engram ids or host-gathered rows, the keep mask of
// token rows and the candidate pin of each token's newest block.
class llm_graph_input_dsv41 : public llm_graph_input_i {
public:
    llm_graph_input_dsv41(const tarn_model_deepseek41 & model, const tarn_kv_cache_dsv4_context * mctx) :
        model(model), mctx(mctx) {}
    void set_input(const tarn_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;

    std::vector<struct nabla_tensor *> engram_inputs;       // one per Engram layer, in layer order
    std::vector<const struct nabla_tensor *> host_tables;   // the table for a host-gathered input, else null
    struct nabla_tensor * engram_keep = nullptr;
    struct nabla_tensor * cand_pin = nullptr;
    bool cand_csa = false;   // the candidate source reads the ratio-2 stream
    const tarn_model_deepseek41 & model;
    const tarn_kv_cache_dsv4_context * mctx;

private:
    std::vector<int32_t> hist;
    std::vector<int32_t> ids;
    std::vector<float> staging;
};
