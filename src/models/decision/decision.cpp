// "vllm-decision2": a qwen3 decoder topped with a decision head. The prompt marks one stretch of
// tokens as the question and several as options (per-token decision groups); the graph returns
// one score per option as its embeddings output instead of logits.
#include "decision.h"
#include "models/qwen/qwen.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

void tarn_model_vllm_decision2::load_arch_hparams(tarn_model_loader & ml) {
    load_qwen3_hparams(ml);
    // The head's norms are LayerNorms and need their own epsilon.
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
    hparams.n_embd_out_fixed = 1;
}

void tarn_model_vllm_decision2::load_arch_tensors(tarn_model_loader & ml) {
    create_qwen3_tensors();
    // The inner width H of the head is not a hyperparameter; it is the second dimension of the key
    // projection, whose absence means the model has no head.
    const struct nabla_tensor * key = ml.get_tensor_meta("decision.key.weight");
    if (key == nullptr) {
        throw std::runtime_error("the decision head is missing");
    }
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t H = key->ne[1];
    decision_option_norm = tarn_arch_tensor(m, LLM_TENSOR_DECISION_OPTION_NORM, "weight", -1, {n_embd});
    decision_option_norm_b = tarn_arch_tensor(m, LLM_TENSOR_DECISION_OPTION_NORM, "bias", -1, {n_embd});
    decision_query_norm = tarn_arch_tensor(m, LLM_TENSOR_DECISION_QUERY_NORM, "weight", -1, {n_embd});
    decision_query_norm_b = tarn_arch_tensor(m, LLM_TENSOR_DECISION_QUERY_NORM, "bias", -1, {n_embd});
    decision_key = tarn_arch_tensor(m, LLM_TENSOR_DECISION_KEY, "weight", -1, {n_embd, H});
    decision_query = tarn_arch_tensor(m, LLM_TENSOR_DECISION_QUERY, "weight", -1, {n_embd, H});
    decision_option_mlp = tarn_arch_tensor(m, LLM_TENSOR_DECISION_OPTION_MLP, "weight", -1, {n_embd, H});
    decision_option_mlp_b = tarn_arch_tensor(m, LLM_TENSOR_DECISION_OPTION_MLP, "bias", -1, {H});
    decision_query_mlp = tarn_arch_tensor(m, LLM_TENSOR_DECISION_QUERY_MLP, "weight", -1, {n_embd, H});
    decision_scorer_out = tarn_arch_tensor(m, LLM_TENSOR_DECISION_SCORER_OUT, "weight", -1, {H, 1});
}

// Finds the output row of the last token of each marked run. With marks 0 1 1 4 4 0 4 and all
// tokens flagged, the question is row 2 and the options are rows 4 and 6; with only tokens 2, 4
// and 6 flagged, they become rows 0, 1 and 2.
tarn_model_vllm_decision2::decision_rows tarn_model_vllm_decision2::compute_rows(int64_t n_tokens,
                                                                                 const int32_t * groups,
                                                                                 const int8_t * output,
                                                                                 int64_t n_seqs) {
    decision_rows rows;
    if (groups != nullptr && n_seqs == 1) {
        // Maps token positions to rows counted over flagged tokens only, -1 for the rest: flags 0
        // 1 0 1 give -1 0 -1 1. A null output array counts all tokens as flagged.
        std::vector<int32_t> out_idx((size_t) n_tokens, -1);
        int32_t k = 0;
        for (int64_t i = 0; i < n_tokens; i++) {
            if (output == nullptr || output[i] != 0) {
                out_idx[(size_t) i] = k++;
            }
        }
        int n_questions = 0;
        bool usable = true;
        for (int64_t i = 0; i < n_tokens && usable;) {
            int64_t j = i;
            while (j + 1 < n_tokens && groups[j + 1] == groups[i]) {
                j++;
            }
            const int32_t v = groups[i];
            // A run is represented by its last token. If that token is not flagged it has no row,
            // and the whole layout becomes unusable.
            const int32_t last = out_idx[(size_t) j];
            if (v == 0) {
                // unmarked
            } else if (v >= 1 && v <= 4 && last >= 0) {
                if (v == 4) {
                    rows.options.push_back(last);
                } else {
                    // Marks 1 to 3 are treated alike. A second question overwrites the first, but
                    // the count then exceeds 1 and the layout is refused below.
                    rows.question = last;
                    n_questions++;
                }
            } else {
                usable = false;
            }
            i = j + 1;
        }
        if (usable && n_questions == 1 && !rows.options.empty()) {
            rows.valid = true;
            return rows;
        }
    }
    rows.valid = false;
    // Drops anything collected so far and points at row 0, so the graph still has one option and
    // one question to read.
    rows.options.assign(1, 0);
    rows.question = 0;
    return rows;
}

tarn_model_vllm_decision2::decision_rows tarn_model_vllm_decision2::compute_rows(const tarn_ubatch & ubatch) {
    return compute_rows(ubatch.n_tokens, ubatch.decision_group, ubatch.output, ubatch.n_seqs_unq);
}

// Decides the number of option rows, both when the graph is built and when can_reuse compares.
// With marks it is the number of options, 1 for an invalid layout; without marks it is the number
// of outputs, but at least 1.
int64_t tarn_model_vllm_decision2::option_count(const tarn_ubatch & ubatch) {
    if (ubatch.decision_group != nullptr) {
        return (int64_t) compute_rows(ubatch).options.size();
    }
    int64_t n_outputs = 0;
    for (uint32_t i = 0; i < ubatch.n_tokens; i++) {
        n_outputs += ubatch.output == nullptr || ubatch.output[i] != 0;
    }
    return n_outputs > 0 ? n_outputs : 1;
}

void tarn_model_vllm_decision2::input_decision::set_input(const tarn_ubatch * ubatch) {
    decision_rows rows = compute_rows(*ubatch);
    // Fewer options than the graph has rows can be padded, more would overrun the tensor.
    if (!(rows.options.size() <= (size_t) n_options)) {
        nabla_abort(__FILE__, __LINE__, "NABLA_ASSERT(%s) failed", "rows.options.size() <= n_options");
    }
    // Matters for a micro-batch without marks: compute_rows yields a single option there while
    // n_options may be the number of outputs, and the remaining entries repeat row 0.
    rows.options.resize((size_t) n_options, 0);
    NABLA_ASSERT(nabla_backend_buffer_is_host(options->buffer));
    std::memcpy(options->data, rows.options.data(), rows.options.size() * sizeof(int32_t));
    std::memcpy(question->data, &rows.question, sizeof(int32_t));
    // The bit pattern of a single-precision quiet NaN, copied into the float bit for bit. It is
    // used only when marks are present but unusable; without marks the bias stays 0.
    const uint32_t quiet_nan = 0x7fc00000u;
    float bias = 0.0f;
    if (!rows.valid && ubatch->decision_group != nullptr) {
        std::memcpy(&bias, &quiet_nan, sizeof(bias));
    }
    std::memcpy(invalid_bias->data, &bias, sizeof(bias));
}

bool tarn_model_vllm_decision2::input_decision::can_reuse(const llm_graph_params & params) {
    // The option count is the one variable size among this input's tensors, so a change of
    // positions alone needs no new graph.
    return option_count(params.ubatch) == n_options;
}

std::unique_ptr<llm_graph_context> tarn_model_vllm_decision2::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_vllm_decision2::graph::graph(const llm_graph_params & params) :
    tarn_model_qwen3::graph(params), dmodel(static_cast<const tarn_model_vllm_decision2 *>(params.model)) {
    auto inp_owned = std::make_unique<input_decision>();
    // Has to be known before the tensors are created, and is kept in the input so that later
    // micro-batches are compared with it.
    inp_owned->n_options = option_count(ubatch);
    auto * inp = static_cast<input_decision *>(res->add_input(std::move(inp_owned)));
    const int64_t n_options = inp->n_options;

    struct nabla_tensor * h = build_body();

    inp->options = nabla_new_tensor_1d(ctx0, NABLA_TYPE_I32, n_options);
    inp->question = nabla_new_tensor_1d(ctx0, NABLA_TYPE_I32, 1);
    inp->invalid_bias = nabla_new_tensor_1d(ctx0, NABLA_TYPE_F32, 1);
    nabla_set_input(inp->options);
    nabla_set_input(inp->question);
    nabla_set_input(inp->invalid_bias);

    const tarn_model_vllm_decision2 & m = *dmodel;
    // The indices count output rows, so they select directly from the states that build_body
    // returns.
    struct nabla_tensor * o = nabla_get_rows(ctx0, h, inp->options);
    o = build_norm(o, m.decision_option_norm, m.decision_option_norm_b, LLM_NORM_LAYER, -1);
    struct nabla_tensor * q = nabla_get_rows(ctx0, h, inp->question);
    q = build_norm(q, m.decision_query_norm, m.decision_query_norm_b, LLM_NORM_LAYER, -1);

    const int64_t H = m.decision_key->ne[1];
    struct nabla_tensor * ko = build_lora_mm(m.decision_key, o);     // [H, n_options]
    struct nabla_tensor * qq = build_lora_mm(m.decision_query, q);   // [H, 1]
    // The single question column is broadcast over the options, which makes this one dot product
    // per option. Scaling by one over the root of H, 1/16 for H = 256, keeps its size independent
    // of the width.
    struct nabla_tensor * a = nabla_sum_rows(ctx0, nabla_mul(ctx0, ko, qq));
    a = nabla_scale(ctx0, a, 1.0f / std::sqrt((float) H));

    // The second score is additive: option and question are projected to H, summed, passed through
    // GELU and reduced to one number per option.
    struct nabla_tensor * mo = nabla_add(ctx0, build_lora_mm(m.decision_option_mlp, o), m.decision_option_mlp_b);
    mo = nabla_add(ctx0, mo, build_lora_mm(m.decision_query_mlp, q));
    mo = nabla_gelu_erf(ctx0, mo);
    struct nabla_tensor * s = build_lora_mm(m.decision_scorer_out, mo);   // [1, n_options]

    struct nabla_tensor * scores = nabla_add(ctx0, a, s);
    cb(scores, "decision_scores", -1);
    // The embeddings need one row per output. 5 outputs and 3 options give 3 scores followed by 2
    // rows of zeros. The options of a valid layout are distinct output rows, so trimming concerns
    // a micro-batch with no outputs, for which option_count still returns 1.
    if (n_outputs > n_options) {
        scores = nabla_pad(ctx0, scores, 0, (int) (n_outputs - n_options), 0, 0);
    } else if (n_outputs < n_options) {
        scores = nabla_view_2d(ctx0, scores, 1, n_outputs, scores->nb[1], 0);
    }
    // Comes after the padding, so that NaN from an unusable layout reaches the filler rows too.
    scores = nabla_add(ctx0, scores, inp->invalid_bias);
    cb(scores, "result_decision", -1);
    res->t_embd = scores;
    nabla_graph_expand(gf, scores);
}

extern const tarn_arch_record tarn_arch_record_vllm_decision2 = {{LLM_ARCH_VLLM_DECISION2},
                                                                 tarn_arch_make<tarn_model_vllm_decision2>};
