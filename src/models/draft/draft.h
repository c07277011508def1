// The draft heads of speculative decoding, fed by a target model's captured features: dflash with the
// dspark heads on its frame, eagle3 and gemma4-assistant.
#pragma once

#include "models/tarn-arch-base.h"

// The Gemma 4 assistant: a draft head tied to a Gemma 4 target context. It joins the target's token
// embedding and hidden state, projects them to its own width, runs query-only attention layers over
// the target's cache and returns draft logits and a hidden state of the target's width.
struct tarn_model_gemma4_assistant : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_gemma4_assistant(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    struct nabla_tensor * pre_projection = nullptr;    // [2 T, n_embd]
    struct nabla_tensor * post_projection = nullptr;   // [n_embd, T]
    struct layer_extra {
        struct nabla_tensor * attn_post_norm = nullptr;
        struct nabla_tensor * out_scale = nullptr;
        struct nabla_tensor * ffn_post_norm = nullptr;
    };
    std::vector<layer_extra> extra;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// A draft for speculative decoding that runs beside a target context. A feature pass turns the
// target's captured layer inputs into keys and values of the draft's own cache; a token pass
// denoises a block (anchor, then mask tokens) against them in one forward pass. The variant
// (DFlash, DFlash2, DSpark, LiLiCorr) and the target family come from the file.
struct tarn_model_dflash : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_dflash(const tarn_model_params & params) : tarn_model_base(params) {}

    uint32_t graph_nodes_per_tensor() const override;
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    bool load_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;

    int32_t dflash_variant = 0;           // 0 DFlash, 1 DFlash2, 2 DSpark, 3 LiLiCorr
    int32_t dspark_target = 0;            // 0 none, 1 DeepSeek-V4, 2 DeepSeek-V4.1, 3 Mistral-Large-4
    uint32_t inkling2_dspark_width = 0;   // width of an Inkling2 Markov state; 0 for other drafts
    int32_t ffn_act = LLM_FFN_SILU;

    struct nabla_tensor * fc = nullptr;   // {n_embd_inp_alt, n_embd}
    struct nabla_tensor * fc_s = nullptr;
    struct nabla_tensor * fc_in_s = nullptr;
    struct nabla_tensor * enc_output_norm = nullptr;
    struct nabla_tensor * d2t = nullptr;   // I64 {n_out}: target token of each draft logit
    struct nabla_tensor * selector_predecessor = nullptr;
    struct nabla_tensor * selector_successor = nullptr;
    struct nabla_tensor * selector_hidden = nullptr;
    struct nabla_tensor * markov_w1 = nullptr;
    struct nabla_tensor * markov_w2 = nullptr;
    struct nabla_tensor * markov_w2_s = nullptr;
    struct nabla_tensor * conf_proj = nullptr;
    struct nabla_tensor * conf_proj_b = nullptr;
    struct nabla_tensor * joint_proj = nullptr;
    struct nabla_tensor * joint_proj_b = nullptr;
    struct layer_extra {
        struct nabla_tensor * attn_sinks = nullptr;
        struct nabla_tensor * attn_post_norm = nullptr;
        struct nabla_tensor * ffn_post_norm = nullptr;
        struct nabla_tensor * out_scale = nullptr;
        struct nabla_tensor * attn_conv_base = nullptr;   // {n_embd, K, 2}
        struct nabla_tensor * attn_conv_proj = nullptr;   // {n_embd, 2 K f}
        struct nabla_tensor * ffn_conv_base = nullptr;
        struct nabla_tensor * ffn_conv_proj = nullptr;
        // layers copying a target family: DeepSeek-V4 ...
        struct nabla_tensor * attn_q_a = nullptr;
        struct nabla_tensor * attn_q_a_norm = nullptr;
        struct nabla_tensor * attn_q_b = nullptr;
        struct nabla_tensor * attn_kv = nullptr;
        struct nabla_tensor * attn_kv_a_norm = nullptr;
        struct nabla_tensor * attn_output_a = nullptr;
        struct nabla_tensor * attn_output_b = nullptr;
        struct nabla_tensor * hc_attn_fn = nullptr;
        struct nabla_tensor * hc_ffn_fn = nullptr;
        struct nabla_tensor * hc_attn_base = nullptr;
        struct nabla_tensor * hc_ffn_base = nullptr;
        struct nabla_tensor * hc_attn_scale = nullptr;
        struct nabla_tensor * hc_ffn_scale = nullptr;
        struct nabla_tensor * exp_probs_b = nullptr;
        // ... Mistral-Large-4 ...
        struct nabla_tensor * attn_kv_a_mqa = nullptr;
        struct nabla_tensor * attn_k_b = nullptr;
        struct nabla_tensor * attn_v_b = nullptr;
        // ... and the Inkling2 head's context projections
        struct nabla_tensor * dflare_norm = nullptr;
        struct nabla_tensor * attn_k_ctx = nullptr;
        struct nabla_tensor * attn_v_ctx = nullptr;
        struct nabla_tensor * attn_k_ctx_norm = nullptr;
    };
    std::vector<layer_extra> extra;
    struct nabla_tensor * output_hc_fn = nullptr;
    struct nabla_tensor * output_hc_base = nullptr;
    struct nabla_tensor * output_hc_scale = nullptr;
    struct nabla_tensor * mask_embd = nullptr;
    struct nabla_tensor * dspark_fuse = nullptr;
    struct nabla_tensor * dspark_norm = nullptr;
    struct nabla_tensor * dspark_hidden_out = nullptr;
    struct nabla_tensor * dspark_hidden_out_b = nullptr;

    // The LiLiCorr scorer on top of the draft pass (H wide, K candidates per draft slot).
    struct lilicorr_layer {
        struct nabla_tensor * attn_norm = nullptr;
        struct nabla_tensor * ffn_norm = nullptr;
        struct nabla_tensor * in_proj = nullptr;   // {H, 3H}: fused Q, K, V
        struct nabla_tensor * in_proj_b = nullptr;
        struct nabla_tensor * wo = nullptr;
        struct nabla_tensor * wo_b = nullptr;
        struct nabla_tensor * wo_s = nullptr;
        struct nabla_tensor * ffn_up = nullptr;
        struct nabla_tensor * ffn_up_b = nullptr;
        struct nabla_tensor * ffn_up_s = nullptr;
        struct nabla_tensor * ffn_down = nullptr;
        struct nabla_tensor * ffn_down_b = nullptr;
        struct nabla_tensor * ffn_down_s = nullptr;
    };
    struct lilicorr_weights {
        struct nabla_tensor * token_proj = nullptr;   // only when H != n_embd
        struct nabla_tensor * token_proj_b = nullptr;
        struct nabla_tensor * token_proj_s = nullptr;
        struct nabla_tensor * pass_hidden_proj = nullptr;
        struct nabla_tensor * pass_hidden_proj_b = nullptr;
        struct nabla_tensor * pass_hidden_proj_s = nullptr;
        struct nabla_tensor * feat_norm = nullptr;   // {5}: layer norm of the candidate features
        struct nabla_tensor * feat_norm_b = nullptr;
        struct nabla_tensor * feat_up = nullptr;
        struct nabla_tensor * feat_up_b = nullptr;
        struct nabla_tensor * feat_down = nullptr;
        struct nabla_tensor * feat_down_b = nullptr;
        struct nabla_tensor * slot_embd = nullptr;   // {H, block - 1}
        struct nabla_tensor * rank_embd = nullptr;   // {H, K}
        struct nabla_tensor * attn_bias = nullptr;   // {C, C, n_head}, C = K (block - 1)
        struct nabla_tensor * context_proj = nullptr;
        struct nabla_tensor * context_proj_b = nullptr;
        struct nabla_tensor * context_proj_s = nullptr;
        std::vector<lilicorr_layer> layers;
        struct nabla_tensor * output_norm = nullptr;
        struct nabla_tensor * anchor_norm = nullptr;
        struct nabla_tensor * factor_in = nullptr;   // {3H, H}
        struct nabla_tensor * factor_in_b = nullptr;
        struct nabla_tensor * out_head = nullptr;   // {H, F}
        struct nabla_tensor * out_head_b = nullptr;
        struct nabla_tensor * in_head = nullptr;
        struct nabla_tensor * in_head_b = nullptr;
        struct nabla_tensor * anchor_out_head = nullptr;
        struct nabla_tensor * anchor_out_head_b = nullptr;
    } lilicorr;
    void load_lilicorr_hparams(tarn_model_loader & ml);
    void load_lilicorr_tensors();

    // The weight sets of the variants and target families, in the order load_arch_tensors
    // creates them.
    static void load_tensors_dflash_layers(tarn_model_dflash & m);
    static void load_dflash_tensors(tarn_model_dflash & m);
    static void load_tensors_dflash2(tarn_model_dflash & m);
    static void load_tensors_dspark(tarn_model_dflash & m, int64_t n_out);
    static void load_tensors_dsv4_draft(tarn_model_dflash & m);
    static void load_tensors_mistral_large4_draft(tarn_model_dflash & m);
    static void load_tensors_inkling2_dspark(tarn_model_dflash & m);

    // The shared pieces of the block-draft graphs: key/value injection from target features, the
    // denoising layers of the token pass and the output projection.
    struct graph_base : llm_graph_context {
        explicit graph_base(const llm_graph_params & params);

        int64_t n_embd_head = 0;
        bool has_swa = false;
        int32_t sections[4] = {0, 0, 0, 0};
        struct nabla_tensor * inp_pos = nullptr;
        llm_graph_input_attn_kv * inp_attn = nullptr;
        llm_graph_input_attn_kv_iswa * inp_attn_iswa = nullptr;

        const tarn_model_dflash & dm() const { return *static_cast<const tarn_model_dflash *>(model); }
        // A feature pass: the micro-batch carries target features (rows or row indices).
        bool is_feature_pass() const;

        struct nabla_tensor * build_inp_target_embd();
        struct nabla_tensor * build_inp_embd();
        struct nabla_tensor * build_denoise_layers(struct nabla_tensor * ids);
        struct nabla_tensor * build_output(struct nabla_tensor * h);
        struct nabla_tensor * apply_rope(struct nabla_tensor * x, int il) const;
        // y_t = sum_i w_t[:, i] * x_{t-i} inside each block, w_t = the side's dynamic kernel + base.
        struct nabla_tensor * build_dynamic_conv(struct nabla_tensor * x, struct nabla_tensor * dyn,
                                                 struct nabla_tensor * base, int side);
        // Top-k candidates per position and transition scores between consecutive positions.
        void build_selector_lattice(struct nabla_tensor * ids);
        // Blocks of the micro-batch: one per sequence.
        int64_t n_blocks() const;
        // The logits of the micro-batch's output rows only (the context reads them in that order).
        void keep_output_rows();
        // The token table of the draft, else the target's; a mixed micro-batch stops the build.
        struct nabla_tensor * target_tok_embd() const;
        void require_unmixed_ubatch() const;
        // Inkling2 heads: the block input from the target's normed token rows and the mask row;
        // the target-layer features {nt n_embd, T} mixed by row r of "dspark_fuse" and normed with
        // w; the in-graph sampling loop over the hidden rows H of one block.
        struct nabla_tensor * build_inkling2_block_embd(struct nabla_tensor * ids);
        struct nabla_tensor * dspark_fuse_features(struct nabla_tensor * x, int64_t row, struct nabla_tensor * w);
        void build_inkling2_block_sampler(struct nabla_tensor * ids, struct nabla_tensor * H);
    };
    struct graph_dflash : graph_base {
        explicit graph_dflash(const llm_graph_params & params);
    };
    struct graph_dflash2 : graph_base {
        explicit graph_dflash2(const llm_graph_params & params);
    };
    struct graph_dspark : graph_base {
        explicit graph_dspark(const llm_graph_params & params);
    };
    // DSpark drafts on the layers of their target family, over a key-only windowed cache: the
    // feature pass stores one key row per layer and target token, the token pass gives logits for
    // every token of the micro-batch (then the Markov head when the file has one).
    struct graph_family : llm_graph_context {
        explicit graph_family(const llm_graph_params & params);

        struct nabla_tensor * inp_pos = nullptr;
        llm_graph_input_attn_k_iswa * inp_attn = nullptr;

        const tarn_model_dflash & dm() const { return *static_cast<const tarn_model_dflash *>(model); }
        bool is_feature_pass() const;
        // The feature pass: projected target features, one key row per layer stored in the cache.
        void build_feature_pass(const char * name);
        // The key row of layer il from x (DeepSeek drafts: hk wide, roped).
        virtual struct nabla_tensor * feature_key(struct nabla_tensor * x, int il) = 0;
        // The token ids of the pass (registered) and the logits of the normed hidden rows.
        struct nabla_tensor * build_inp_tokens();
        struct nabla_tensor * build_logits(struct nabla_tensor * r);
        // Plain rope of the last n_rot values of every head (DeepSeek drafts), or undone.
        struct nabla_tensor * plain_rope(struct nabla_tensor * x, bool back = false) const;
    };
    struct graph_dsv4 : graph_family {
        explicit graph_dsv4(const llm_graph_params & params);
        struct nabla_tensor * feature_key(struct nabla_tensor * x, int il) override;
        struct nabla_tensor * build_attn_dsv4(struct nabla_tensor * h, int il);
        struct nabla_tensor * build_hc_head(struct nabla_tensor * x);
    };
    // The one Markov step of an Inkling2 head for rows the speculative decoder supplies (graph
    // type 1): logits, and the new state (padded to n_embd) as the next-n rows.
    struct graph_inkling2_head : llm_graph_context {
        explicit graph_inkling2_head(const llm_graph_params & params);
    };
    // Single-pass hyper-connections: each sub-block's input uses the pre weights mixed one step
    // earlier (stream 0 at the first layer).
    struct graph_dsv41 : graph_family {
        explicit graph_dsv41(const llm_graph_params & params);
        struct nabla_tensor * feature_key(struct nabla_tensor * x, int il) override;
    };
    struct graph_mistral_large4 : graph_family {
        explicit graph_mistral_large4(const llm_graph_params & params);
        struct nabla_tensor * feature_key(struct nabla_tensor * x, int il) override;
        // The layer's key row [latent ; roped part] {kvr + nr, 1, T}; *latent gets the latent part.
        struct nabla_tensor * mistral_large4_kv_compress(struct nabla_tensor * x, int il,
                                                         struct nabla_tensor ** latent);
    };
    // The draft pass, then (with the anchors' state rows and whole blocks) the LiLiCorr lattice in
    // the next-n rows: per draft slot its K candidate ids and the transition scores to them.
    struct graph_lilicorr : graph_base {
        explicit graph_lilicorr(const llm_graph_params & params);
        void build_lilicorr_lattice(struct nabla_tensor * tok_embd, struct nabla_tensor * anchors);
    };
    // 1: the feature encoder of the encode pass.
    template <int kind> struct graph : llm_graph_context { explicit graph(const llm_graph_params & params); };
};

// The target features of a draft's feature pass {n_embd_inp_alt, n_tokens} ("inp_target_features"):
// the batch's rows, or rows of the target context's captured inputs at the batch's row indices;
// then projected by the draft's "fc" and RMS-normed with "enc.output_norm" (draft width).
struct nabla_tensor * tarn_build_inp_target_features(llm_graph_context & g);

// The token table and the output projection (weight, scale) of a draft: its own, else its target's.
struct nabla_tensor * tarn_dflash_target_tok_embd(const llm_graph_context & g);

std::pair<struct nabla_tensor *, struct nabla_tensor *> tarn_dflash_target_output(const llm_graph_context & g);

// The Inkling2 sampler over logits l {n} (1 < n <= 2^23) with temperature T {1} and a uniform u {1}
// in [0, 2^24): the softmax of l / T (uniform when a logit is not finite) as a 24-bit CDF Q ending
// at exactly 2^24; the token is the first i with u < Q_i (I32 {1}), q_i = (Q_i - Q_{i-1}) 2^-24.
struct tarn_inkling2_draw {
    struct nabla_tensor * token;
    struct nabla_tensor * q;
};

tarn_inkling2_draw tarn_inkling2_sample(struct nabla_context * ctx, struct nabla_tensor * l, struct nabla_tensor * T,
                                        struct nabla_tensor * u);

// The base of the CDF's two sub-unit digits: the largest power of two up to 256 with n a <= 2^24.
int64_t tarn_inkling2_cdf_factor(int64_t n);

// The greedy choice over z {n}: the lowest index among the maxima (I32 {1}).
struct nabla_tensor * tarn_inkling2_greedy(struct nabla_context * ctx, struct nabla_tensor * z);

// One Inkling2 Markov step: logits {Vu, n} of the hidden rows h {n_embd, n} plus the step's own
// term through the output projection, softcapped; *state {d, n} is replaced. o is the joint input
// {2 n_embd, n}, prev the previous token ids {n}.
struct nabla_tensor * tarn_inkling2_step_logits(llm_graph_context & g, struct nabla_tensor ** state,
                                                struct nabla_tensor * prev, struct nabla_tensor * o,
                                                struct nabla_tensor * h);

// The DSpark Markov head: chains the block positions of `t_logits` by adding a transition term of
// the token chosen (greedily) at the previous position; with a confidence head its confidences go
// to the next-n rows. `hidden` (the normed hidden states) is needed by a recurrent head only.
void tarn_build_dspark_markov_head(llm_graph_context & g, struct nabla_tensor * ids, struct nabla_tensor * hidden);

// One recurrent step: returns the step output {r, n} and replaces *state.
struct nabla_tensor * tarn_dspark_joint_step(llm_graph_context & g, struct nabla_tensor ** state,
                                             struct nabla_tensor * e, struct nabla_tensor * x);

// ---- eagle3: a one-layer draft head over features captured at three target layers; encoder
// graph<1> (features -> draft width), decoder graph<0> (token + features -> logits, next features) ----
struct tarn_model_eagle3 : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_eagle3(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    // Also checks the draft-to-target map once its values are loaded.
    bool load_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;

    uint32_t n_embd_tgt = 0;
    struct nabla_tensor * d2t = nullptr;   // {n_draft_vocab} I64 target ids
    struct nabla_tensor * fc = nullptr;
    struct nabla_tensor * enc_output_norm = nullptr;
    std::vector<struct nabla_tensor *> attn_norm_2;   // per layer

    template <int kind> struct graph : llm_graph_context { explicit graph(const llm_graph_params & params); };
};
