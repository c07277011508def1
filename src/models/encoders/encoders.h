// The encoders: clip, t5 and t5encoder, and the BERT family (bert, nomic-bert, nomic-bert-moe, jina-bert-v2,
// jina-bert-v3, neo-bert, eurobert, modern-bert).
#pragma once

#include "models/tarn-arch-base.h"

// Kept for quantisation only: every slot ends the program.
struct tarn_model_clip : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_clip(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
};

struct t5_enc_layer {
    struct nabla_tensor * attn_norm = nullptr;
    struct nabla_tensor * attn_rel_b = nullptr;
    struct nabla_tensor * wq = nullptr;
    struct nabla_tensor * wk = nullptr;
    struct nabla_tensor * wv = nullptr;
    struct nabla_tensor * wo = nullptr;
    struct nabla_tensor * ffn_norm = nullptr;
    struct nabla_tensor * ffn_gate = nullptr;
    struct nabla_tensor * ffn_down = nullptr;
    struct nabla_tensor * ffn_up = nullptr;
};

struct t5_cross_layer {
    struct nabla_tensor * norm = nullptr;
    struct nabla_tensor * wq = nullptr;
    struct nabla_tensor * wk = nullptr;
    struct nabla_tensor * wv = nullptr;
    struct nabla_tensor * wo = nullptr;
};

struct tarn_model_t5 : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_t5(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES

    // Encoder weights always; decoder weights (general layer slots plus these) with the decoder.
    void create_t5_tensors(bool with_decoder);

    uint32_t n_enc_layer = 0;   // encoder layers (the model's layer count may cover a deeper decoder)
    struct nabla_tensor * enc_output_norm = nullptr;
    std::vector<t5_enc_layer> enc_layers;
    std::vector<t5_cross_layer> cross_layers;
    std::vector<struct nabla_tensor *> dec_attn_rel_b;
    std::vector<struct nabla_tensor *> cross_attn_rel_b;   // loaded, read by no graph

    // 1: encoder; 0: decoder with cross-attention over the stored encoder rows.
    template <int kind> struct graph : llm_graph_context { explicit graph(const llm_graph_params & params); };
};

struct tarn_model_t5encoder : tarn_model_t5 {
    explicit tarn_model_t5encoder(const tarn_model_params & params) : tarn_model_t5(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
};

// neo-bert: pre-norm RMS encoder with fused QKV and fused SwiGLU blocks.
struct tarn_model_neo_bert : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_neo_bert(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// ---- the BERT family: bert, nomic-bert, nomic-bert-moe, jina-bert-v2, jina-bert-v3 ----
// Post-norm bidirectional encoders over one shared graph that branches on the architecture and on
// which optional tensors the loaders found. Each class loads its own hyper-parameters and tensors.
struct tarn_bert_family : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_bert_family(const tarn_model_params & params) : tarn_model_base(params) {}
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    // nomic-bert-moe: layers 1, 1 + n, 1 + 2n, ... route to experts (none when n is 0)
    bool is_moe_layer(uint32_t il) const;
    struct nabla_tensor * type_embd = nullptr;   // "token_types": row 0 joins every token
    struct nabla_tensor * pos_embd = nullptr;    // "position_embd" (bert only)
    struct nabla_tensor * tok_norm = nullptr;    // "token_embd_norm"
    struct nabla_tensor * tok_norm_b = nullptr;
    std::vector<struct nabla_tensor *> attn_out_norm, attn_out_norm_b;     // "attn_output_norm"
    std::vector<struct nabla_tensor *> layer_out_norm, layer_out_norm_b;   // "layer_output_norm"
    std::vector<struct nabla_tensor *> attn_q_norm_b, attn_k_norm_b;       // biases of the optional Q/K norms
    std::vector<struct nabla_tensor *> attn_norm_2, attn_norm_2_b;         // "attn_norm_2" (jina-bert-v2)
    // The loaders' shared steps: the token table, the type row (with `type_flags`), the embedding
    // norm and the per-layer vectors sized; one layer's attention block (Q/K/V, output with its
    // bias created with `bias_flags`, the post-attention norm); the biased GELU block (optional
    // biases); the layer's output norm.
    void create_inputs(int type_flags);
    void create_attention_block(int il, int bias_flags);
    void create_gelu_ffn(int il);
    void create_layer_out_norm(int il);
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_bert : tarn_bert_family {
    explicit tarn_model_bert(const tarn_model_params & params) : tarn_bert_family(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
};

// nomic-bert and nomic-bert-moe (one loader, told apart by arch).
struct tarn_nomic_bert_base : tarn_bert_family {
    explicit tarn_nomic_bert_base(const tarn_model_params & params) : tarn_bert_family(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
};

struct tarn_model_nomic_bert : tarn_nomic_bert_base {
    explicit tarn_model_nomic_bert(const tarn_model_params & params) : tarn_nomic_bert_base(params) {}
};

struct tarn_model_nomic_bert_moe : tarn_nomic_bert_base {
    explicit tarn_model_nomic_bert_moe(const tarn_model_params & params) : tarn_nomic_bert_base(params) {}
};

struct tarn_model_jina_bert_v2 : tarn_bert_family {
    explicit tarn_model_jina_bert_v2(const tarn_model_params & params) : tarn_bert_family(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
};

struct tarn_model_jina_bert_v3 : tarn_bert_family {
    explicit tarn_model_jina_bert_v3(const tarn_model_params & params) : tarn_bert_family(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
};

// eurobert: a pre-norm RMS encoder with rope and a gated feed-forward block.
struct tarn_model_eurobert : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_eurobert(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// modern-bert: bidirectional encoder with symmetric windows; decision files end in a scoring head.
struct tarn_model_modern_bert : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_modern_bert(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    struct nabla_tensor * tok_norm = nullptr;     // "token_embd_norm"
    struct nabla_tensor * type_embd = nullptr;    // "token_types": one row per question type
    struct nabla_tensor * cls_norm_b = nullptr;   // "cls.norm" bias of the scoring head
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};
