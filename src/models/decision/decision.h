// The decision models, scoring the options marked in their prompts: vllm-decision2 on the qwen3 decoder
// and clef on the qwen35 hybrid.
#pragma once

#include "models/tarn-arch-base.h"
#include "models/delta-net/delta-net.h"
#include "models/qwen/qwen.h"

struct tarn_model_vllm_decision2 : tarn_model_qwen3 {
    explicit tarn_model_vllm_decision2(const tarn_model_params & params) : tarn_model_qwen3(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES

    struct nabla_tensor * decision_option_norm = nullptr;
    struct nabla_tensor * decision_option_norm_b = nullptr;
    struct nabla_tensor * decision_query_norm = nullptr;
    struct nabla_tensor * decision_query_norm_b = nullptr;
    struct nabla_tensor * decision_key = nullptr;
    struct nabla_tensor * decision_query = nullptr;
    struct nabla_tensor * decision_option_mlp = nullptr;
    struct nabla_tensor * decision_option_mlp_b = nullptr;
    struct nabla_tensor * decision_query_mlp = nullptr;
    struct nabla_tensor * decision_scorer_out = nullptr;

    // The plan of one micro-batch: output-row indices of the options (in order) and the question.
    struct decision_rows {
        std::vector<int32_t> options;
        int32_t question = 0;
        bool valid = false;
    };
    // From per-token groups (null: none), output flags and the number of distinct sequences.
    static decision_rows compute_rows(int64_t n_tokens, const int32_t * groups, const int8_t * output, int64_t n_seqs);
    static decision_rows compute_rows(const tarn_ubatch & ubatch);
    // The option count a graph is built for.
    static int64_t option_count(const tarn_ubatch & ubatch);

    struct input_decision : llm_graph_input_i {
        struct nabla_tensor * options = nullptr;        // I32 [n_options]
        struct nabla_tensor * question = nullptr;       // I32 [1]
        struct nabla_tensor * invalid_bias = nullptr;   // F32 [1]
        int64_t n_options = 0;

        void set_input(const tarn_ubatch * ubatch) override;
        bool can_reuse(const llm_graph_params & params) override;
    };

    struct graph : tarn_model_qwen3::graph {
        explicit graph(const llm_graph_params & params);
        const tarn_model_vllm_decision2 * dmodel;
    };
};

// The causal mask of a clef micro-batch: {the token count rounded up to 256, n_tokens}; every
// padding column is -inf. Attention stays within each token's first sequence id.
class llm_graph_input_attn_clef : public llm_graph_input_attn_no_cache {
public:
    llm_graph_input_attn_clef(const tarn_hparams & hparams, const tarn_cparams & cparams) :
        llm_graph_input_attn_no_cache(hparams, cparams) {}
    void set_input(const tarn_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override {
        (void) params;
        return false;
    }
    // Writes the mask rows of `ubatch` (n_kv columns each, F16 or F32) into `data`.
    static void fill(void * data, nabla_type type, int64_t n_kv, const tarn_ubatch & ubatch);
};

// clef: the qwen35 backbone run without memory, topped with a decision head that pools the final
// states over the marked question and option spans of the prompt and scores every option. The
// scores leave as the embeddings (width 1), one per token, padded with zeros.
struct tarn_model_clef : tarn_model_qwen35 {
    explicit tarn_model_clef(const tarn_model_params & params) : tarn_model_qwen35(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES

    uint32_t n_dec_routing = 0;   // routing blocks (refine the options), then field blocks
    uint32_t n_dec_field = 0;
    uint32_t n_dec_head = 0;   // attention heads of the blocks

    struct decision_block {
        struct nabla_tensor *attn_norm = nullptr, *attn_norm_b = nullptr;
        struct nabla_tensor *wq = nullptr, *bq = nullptr, *wk = nullptr, *bk = nullptr;
        struct nabla_tensor *wv = nullptr, *bv = nullptr, *wo = nullptr, *bo = nullptr;
        struct nabla_tensor *cross_norm = nullptr, *cross_norm_b = nullptr;
        struct nabla_tensor *cross_norm_kv = nullptr, *cross_norm_kv_b = nullptr;
        struct nabla_tensor *cq = nullptr, *cq_b = nullptr, *ck = nullptr, *ck_b = nullptr;
        struct nabla_tensor *cv = nullptr, *cv_b = nullptr, *co = nullptr, *co_b = nullptr;
        struct nabla_tensor *ffn_norm = nullptr, *ffn_norm_b = nullptr;
        struct nabla_tensor *ffn_up = nullptr, *ffn_up_b = nullptr, *ffn_down = nullptr, *ffn_down_b = nullptr;
    };
    std::vector<decision_block> dec;

    struct nabla_tensor *hidden_norm = nullptr, *hidden_norm_b = nullptr;
    struct nabla_tensor *option_summary_norm = nullptr, *option_summary_norm_b = nullptr;
    struct nabla_tensor *field_norm = nullptr, *field_norm_b = nullptr;
    struct nabla_tensor *option_norm = nullptr, *option_norm_b = nullptr;
    struct nabla_tensor * proj_memory = nullptr;
    struct nabla_tensor * proj_question = nullptr;
    struct nabla_tensor * proj_option_question = nullptr;
    struct nabla_tensor * proj_global = nullptr;
    struct nabla_tensor * proj_option_context = nullptr;
    struct nabla_tensor * proj_option_lexical = nullptr;
    struct nabla_tensor * scales = nullptr;        // {3}: lexical, field-cosine and overall weights
    struct nabla_tensor * token_types = nullptr;   // {W, 3}: one row per question kind
    struct nabla_tensor *scorer = nullptr, *scorer_b = nullptr;
    struct nabla_tensor *scorer_out = nullptr, *scorer_out_b = nullptr;

    // Questions {kind, start, end} and options {question, start, end}: token ranges [start, end).
    struct span_layout {
        struct question {
            int32_t kind, start, end;
        };
        struct option {
            int32_t question, start, end;
        };
        std::vector<question> questions;
        std::vector<option> options;
        bool valid = false;
    };
    // The spans of the marks of one micro-batch; the one-question, one-option fallback (not valid)
    // unless there are marks, token ids and exactly one sequence and the marks form a layout.
    static span_layout parse_spans(int64_t n_tokens, const int32_t * marks, bool has_tokens, const int8_t * output,
                                   int64_t n_seqs);
    // Question slots of a graph: n_tokens / 2 + 1, at least 2 so that one token's fallback layout
    // keeps a spare slot; option slots: n_tokens - 1, at least 1.
    static int64_t question_slots(int64_t n_tokens);
    static int64_t option_slots(int64_t n_tokens);

    struct input_decision : llm_graph_input_i {
        explicit input_decision(int64_t n_tokens);
        void set_input(const tarn_ubatch * ubatch) override;
        bool can_reuse(const llm_graph_params & params) override;

        int64_t n_tokens, nq, no;
        struct nabla_tensor * tokens = nullptr;           // I32 {n_tokens}
        struct nabla_tensor * question_pool = nullptr;    // F32 {n_tokens, nq}
        struct nabla_tensor * option_pool = nullptr;      // F32 {n_tokens, no}
        struct nabla_tensor * question_kinds = nullptr;   // I32 {nq}
        struct nabla_tensor * option_owners = nullptr;    // I32 {no}
        struct nabla_tensor * option_mask = nullptr;      // F32 {no, nq}
        struct nabla_tensor * question_mask = nullptr;    // F32 {nq, nq}
        struct nabla_tensor * bias = nullptr;             // F32 {1}: NaN for marks without a layout
    };

    struct graph : llm_build_delta_net_base {
        explicit graph(const llm_graph_params & params);
        const tarn_model_clef * cmodel;
        // The scores {1, no} of the final states h {n_embd, n_tokens}.
        struct nabla_tensor * build_decision_head(struct nabla_tensor * h, input_decision * inp);
        struct nabla_tensor * ln(struct nabla_tensor * x, struct nabla_tensor * w, struct nabla_tensor * b) const;
        struct nabla_tensor * block_attn(struct nabla_tensor * x, struct nabla_tensor * kv, struct nabla_tensor * wq,
                                         struct nabla_tensor * bq, struct nabla_tensor * wk, struct nabla_tensor * bk,
                                         struct nabla_tensor * wv, struct nabla_tensor * bv, struct nabla_tensor * wo,
                                         struct nabla_tensor * bo, struct nabla_tensor * mask) const;
        struct nabla_tensor * block_ffn(struct nabla_tensor * x, const decision_block & b) const;
    };
};
