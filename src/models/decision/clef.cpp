// "clef": a decision model. The qwen35 hybrid backbone runs over one micro-batch without any
// memory (attention within the batch, recurrent layers from zero states); a decision head pools
// its final states over the marked questions and options of the prompt, refines them with small
// transformer blocks and gives every option a score. The scores leave as the embeddings.
#include "decision.h"
#include "models/delta-net/delta-net.h"
#include "models/qwen/qwen.h"
#include "loader/tarn-model-loader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace {

// Aborts with the caller's text of the condition, so expr should spell out the rule that was
// broken; the file and line in the message are those of this helper.
void require_layout(bool ok, const char * expr) {
    if (!ok) {
        nabla_abort(__FILE__, __LINE__, "NABLA_ASSERT(%s) failed", expr);
    }
}

}   // namespace

// ---- loading ----

void tarn_model_clef::load_arch_hparams(tarn_model_loader & ml) {
    tarn_model_qwen35::load_arch_hparams(ml);
    ml.get_key(LLM_KV_DECISION_ROUTING_BLOCK_COUNT, n_dec_routing);
    ml.get_key(LLM_KV_DECISION_BLOCK_COUNT, n_dec_field);
    ml.get_key(LLM_KV_DECISION_HEAD_COUNT, n_dec_head);
    // A head count of zero would divide by zero in the width check of load_arch_tensors and in
    // block_attn. The two block counts are capped at 512 each, so dec holds at most 1024 entries.
    if (n_dec_head == 0 || n_dec_routing > 512 || n_dec_field > 512) {
        throw std::runtime_error("invalid size of the decision head");
    }
    // The head normalizes with LLM_NORM_LAYER while the backbone loop uses LLM_NORM_RMS, so this
    // epsilon is read in addition to what the qwen35 loader takes.
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
    // Each output row is a single score, which matches the {1, n} tensor the graph stores as
    // t_embd.
    hparams.n_embd_out_fixed = 1;
}

void tarn_model_clef::load_arch_tensors(tarn_model_loader & ml) {
    tarn_model_qwen35::load_arch_tensors(ml);
    // the stateless backbone reads only the separate projections
    for (uint32_t il = 0; il < hparams.n_layer_all; il++) {
        if (layers[il].wqkv_gate != nullptr || dx[il].ssm_beta_alpha != nullptr) {
            throw std::runtime_error("clef: the fused attn_qkv_gate and ssm_beta_alpha weights are not supported");
        }
    }

    // The head's widths are not hyperparameters; they are read off the shapes of two of its
    // tensors. Since block 0 supplies the feed-forward width, a model without that block is
    // refused here as well.
    const struct nabla_tensor * mem = ml.get_tensor_meta("decision.proj_memory.weight");
    const struct nabla_tensor * up0 = ml.get_tensor_meta("dec.blk.0.ffn_up.weight");
    if (mem == nullptr || up0 == nullptr) {
        throw std::runtime_error("the decision head is missing");
    }
    const int64_t W = mem->ne[1];
    const int64_t F = up0->ne[1];
    // block_attn cuts each vector of W values into n_dec_head equal slices. With W = 768, 12 heads
    // give slices of 64, while 10 heads would leave 8 values over and are refused.
    if (W % (int64_t) n_dec_head != 0) {
        throw std::runtime_error("invalid width of the decision head");
    }
    const int64_t E = hparams.n_embd;
    tarn_model_base * m = this;
    auto t = [&](tarn_tensor_id id, const char * suffix, int bid, const std::vector<int64_t> & ne) {
        return tarn_arch_tensor(m, id, suffix, bid, ne);
    };
    // One array holds both kinds of block, routing first, and the tensor block number is the index
    // in it. With 2 routing and 3 field blocks, 0 and 1 are routing and 2 to 4 are field;
    // build_decision_head walks the same two ranges.
    dec.assign(n_dec_routing + n_dec_field, decision_block());
    for (int i = 0; i < (int) dec.size(); i++) {
        decision_block & b = dec[(size_t) i];
        // A routing block has cross-attention only and norms the prompt memory with weights of its
        // own. A field block has self-attention as well, but no norm for the memory, which it
        // reads as projected.
        if (i < (int) n_dec_routing) {
            b.cross_norm_kv = t(LLM_TENSOR_DEC_CROSS_ATTN_NORM_KV, "weight", i, {W});
            b.cross_norm_kv_b = t(LLM_TENSOR_DEC_CROSS_ATTN_NORM_KV, "bias", i, {W});
        } else {
            b.attn_norm = t(LLM_TENSOR_DEC_ATTN_NORM, "weight", i, {W});
            b.attn_norm_b = t(LLM_TENSOR_DEC_ATTN_NORM, "bias", i, {W});
            b.wq = t(LLM_TENSOR_DEC_ATTN_Q, "weight", i, {W, W});
            b.bq = t(LLM_TENSOR_DEC_ATTN_Q, "bias", i, {W});
            b.wk = t(LLM_TENSOR_DEC_ATTN_K, "weight", i, {W, W});
            b.bk = t(LLM_TENSOR_DEC_ATTN_K, "bias", i, {W});
            b.wv = t(LLM_TENSOR_DEC_ATTN_V, "weight", i, {W, W});
            b.bv = t(LLM_TENSOR_DEC_ATTN_V, "bias", i, {W});
            b.wo = t(LLM_TENSOR_DEC_ATTN_O, "weight", i, {W, W});
            b.bo = t(LLM_TENSOR_DEC_ATTN_O, "bias", i, {W});
        }
        b.cross_norm = t(LLM_TENSOR_DEC_CROSS_ATTN_NORM, "weight", i, {W});
        b.cross_norm_b = t(LLM_TENSOR_DEC_CROSS_ATTN_NORM, "bias", i, {W});
        b.cq = t(LLM_TENSOR_DEC_CROSS_ATTN_Q, "weight", i, {W, W});
        b.cq_b = t(LLM_TENSOR_DEC_CROSS_ATTN_Q, "bias", i, {W});
        b.ck = t(LLM_TENSOR_DEC_CROSS_ATTN_K, "weight", i, {W, W});
        b.ck_b = t(LLM_TENSOR_DEC_CROSS_ATTN_K, "bias", i, {W});
        b.cv = t(LLM_TENSOR_DEC_CROSS_ATTN_V, "weight", i, {W, W});
        b.cv_b = t(LLM_TENSOR_DEC_CROSS_ATTN_V, "bias", i, {W});
        b.co = t(LLM_TENSOR_DEC_CROSS_ATTN_O, "weight", i, {W, W});
        b.co_b = t(LLM_TENSOR_DEC_CROSS_ATTN_O, "bias", i, {W});
        b.ffn_norm = t(LLM_TENSOR_DEC_FFN_NORM, "weight", i, {W});
        b.ffn_norm_b = t(LLM_TENSOR_DEC_FFN_NORM, "bias", i, {W});
        b.ffn_up = t(LLM_TENSOR_DEC_FFN_UP, "weight", i, {W, F});
        b.ffn_up_b = t(LLM_TENSOR_DEC_FFN_UP, "bias", i, {F});
        b.ffn_down = t(LLM_TENSOR_DEC_FFN_DOWN, "weight", i, {F, W});
        b.ffn_down_b = t(LLM_TENSOR_DEC_FFN_DOWN, "bias", i, {W});
    }
    hidden_norm = t(LLM_TENSOR_DECISION_HIDDEN_NORM, "weight", -1, {E});
    hidden_norm_b = t(LLM_TENSOR_DECISION_HIDDEN_NORM, "bias", -1, {E});
    option_summary_norm = t(LLM_TENSOR_DECISION_OPTION_SUMMARY_NORM, "weight", -1, {W});
    option_summary_norm_b = t(LLM_TENSOR_DECISION_OPTION_SUMMARY_NORM, "bias", -1, {W});
    field_norm = t(LLM_TENSOR_DECISION_FIELD_NORM, "weight", -1, {W});
    field_norm_b = t(LLM_TENSOR_DECISION_FIELD_NORM, "bias", -1, {W});
    option_norm = t(LLM_TENSOR_DECISION_OPTION_NORM, "weight", -1, {W});
    option_norm_b = t(LLM_TENSOR_DECISION_OPTION_NORM, "bias", -1, {W});
    proj_memory = t(LLM_TENSOR_DECISION_PROJ_MEMORY, "weight", -1, {E, W});
    proj_question = t(LLM_TENSOR_DECISION_PROJ_QUESTION, "weight", -1, {E, W});
    proj_option_question = t(LLM_TENSOR_DECISION_PROJ_OPTION_QUESTION, "weight", -1, {E, W});
    proj_global = t(LLM_TENSOR_DECISION_PROJ_GLOBAL, "weight", -1, {E, W});
    proj_option_context = t(LLM_TENSOR_DECISION_PROJ_OPTION_CONTEXT, "weight", -1, {E, W});
    proj_option_lexical = t(LLM_TENSOR_DECISION_PROJ_OPTION_LEXICAL, "weight", -1, {E, W});
    // Three scalars in one tensor, taken apart by views at the end of build_decision_head; the
    // name has no suffix.
    scales = t(LLM_TENSOR_DECISION_SCALES, nullptr, -1, {3});
    // One row per question kind. Marks 1 to 3 become kinds 0 to 2 in parse_spans, which are the
    // row numbers here.
    token_types = t(LLM_TENSOR_TOKEN_TYPES, "weight", -1, {W, 3});
    // The input is four vectors of width W laid end to end: field state, option state, their
    // product and their absolute difference.
    scorer = t(LLM_TENSOR_DECISION_SCORER, "weight", -1, {4 * W, W});
    scorer_b = t(LLM_TENSOR_DECISION_SCORER, "bias", -1, {W});
    scorer_out = t(LLM_TENSOR_DECISION_SCORER_OUT, "weight", -1, {W, 1});
    scorer_out_b = t(LLM_TENSOR_DECISION_SCORER_OUT, "bias", -1, {1});
}

// ---- the span layout ----

tarn_model_clef::span_layout tarn_model_clef::parse_spans(int64_t n_tokens, const int32_t * marks, bool has_tokens,
                                                          const int8_t * output, int64_t n_seqs) {
    // Walks the marks run by run, where 0 is plain text, 1 to 3 a question of that kind and 4 an
    // option of the latest question. Marks 0 1 1 4 4 0 4 give question {0, 1, 3} and options {0,
    // 3, 5} and {0, 6, 7}, with exclusive ends.
    span_layout l;
    bool ok = marks != nullptr && has_tokens && n_seqs == 1;
    std::vector<bool> answered;
    for (int64_t i = 0; ok && i < n_tokens;) {
        int64_t j = i + 1;
        // A span ends only where the mark changes, so two options need another mark between them:
        // 4 4 is one option of two tokens, 4 0 4 is two options.
        while (j < n_tokens && marks[j] == marks[i]) {
            j++;
        }
        const int32_t v = marks[i];
        if (v >= 1 && v <= 3) {
            l.questions.push_back({v - 1, (int32_t) i, (int32_t) j});
            answered.push_back(false);
        } else if (v == 4) {
            // An option needs a question before it; this test also keeps back() below from being
            // called on an empty vector.
            if (l.questions.empty()) {
                ok = false;
            } else {
                l.options.push_back({(int32_t) l.questions.size() - 1, (int32_t) i, (int32_t) j});
                answered.back() = true;
            }
        } else if (v != 0) {
            ok = false;
        }
        i = j;
    }
    // A token whose output is asked must be plain text. Every token flagged says nothing: the
    // encoder flags them all whenever embeddings (the scores) are read.
    const bool all_flagged =
        output != nullptr && std::all_of(output, output + n_tokens, [](int8_t o) { return o != 0; });
    // The test of ok comes first because marks may be null, and in that case ok is already false.
    for (int64_t i = 0; ok && output != nullptr && !all_flagged && i < n_tokens; i++) {
        ok = output[i] == 0 || marks[i] == 0;
    }
    // At least one question is required, and each question must have at least one option.
    ok = ok && !l.questions.empty() && std::all_of(answered.begin(), answered.end(), [](bool a) { return a; });
    if (ok) {
        l.valid = true;
        return l;
    }
    // The fallback replaces whatever was parsed so far with one question and one option of zero
    // length. The caller can fill its tensors from it as usual, since an empty span adds no
    // pooling weight, and learns from valid that the scores mean nothing.
    l.questions.assign(1, {0, 0, 0});
    l.options.assign(1, {0, 0, 0});
    l.valid = false;
    return l;
}

// A valid question takes at least one token plus one for an option, so n tokens hold at most n / 2
// of them; the extra slot stays unused for the padding options to point at. 7 tokens give 4 slots
// for at most 3 questions. The minimum of 2 covers one token, where the fallback question still
// needs a spare slot behind it.
int64_t tarn_model_clef::question_slots(int64_t n_tokens) { return std::max<int64_t>(2, n_tokens / 2 + 1); }

// The first marked token has to belong to a question, so n - 1 bounds the number of options. The
// minimum of 1 leaves room for the fallback option.
int64_t tarn_model_clef::option_slots(int64_t n_tokens) { return std::max<int64_t>(1, n_tokens - 1); }

// ---- graph inputs ----

void llm_graph_input_attn_clef::fill(void * data, nabla_type type, int64_t n_kv, const tarn_ubatch & ub) {
    // Writes one row of n_kv values per token, 0 for a visible position and minus infinity for a
    // hidden one, ready to be added to the attention scores.
    const int64_t n = ub.n_tokens;
    const float ninf = -std::numeric_limits<float>::infinity();
    for (int64_t i = 0; i < n; i++) {
        for (int64_t j = 0; j < n_kv; j++) {
            // A token sees itself and earlier tokens of its own sequence. Columns from n on are
            // padding and stay hidden: with 3 tokens and 256 columns, row 1 of a single sequence
            // is 0 in columns 0 and 1 and minus infinity in the other 254.
            const bool seen = j <= i && j < n && ub.seq_id[j][0] == ub.seq_id[i][0];
            const float v = seen ? 0.0f : ninf;
            // The graph makes the mask half precision when flash attention is on, so the element
            // size has to follow the tensor's type.
            if (type == NABLA_TYPE_F16) {
                static_cast<nabla_fp16_t *>(data)[i * n_kv + j] = nabla_fp32_to_fp16(v);
            } else {
                static_cast<float *>(data)[i * n_kv + j] = v;
            }
        }
    }
}

void llm_graph_input_attn_clef::set_input(const tarn_ubatch * ubatch) {
    struct nabla_tensor * mask = self_attn_mask.raw;
    // fill writes through the raw data pointer, which needs a buffer in host memory.
    NABLA_ASSERT(nabla_backend_buffer_is_host(mask->buffer));
    fill(mask->data, mask->type, mask->ne[0], *ubatch);
}

// Both slot counts follow from the token count alone. The graph's shapes therefore don't depend on
// where the marks are, which is what can_reuse relies on.
tarn_model_clef::input_decision::input_decision(int64_t n_tokens) :
    n_tokens(n_tokens), nq(question_slots(n_tokens)), no(option_slots(n_tokens)) {}

// Turns the marks of one micro-batch into pooling weights, owner indices and masks for the fixed
// slots. Slots beyond the real questions and options are filled with neutral entries that must not
// disturb the real ones.
void tarn_model_clef::input_decision::set_input(const tarn_ubatch * ubatch) {
    const int64_t n = n_tokens;
    // Without token ids the lookup in the output embeddings has nothing to read; the ids stay 0
    // and parse_spans reports the layout as invalid.
    const bool has_tokens = ubatch->token != nullptr && ubatch->embd == nullptr;
    std::vector<int32_t> ids((size_t) n, 0);
    if (has_tokens) {
        std::copy(ubatch->token, ubatch->token + n, ids.begin());
    }
    span_layout l = parse_spans(n, ubatch->decision_group, has_tokens, ubatch->output, ubatch->n_seqs_unq);
    const int64_t n_q_used = (int64_t) l.questions.size();
    const int64_t n_questions = nq;
    const int64_t n_options = no;
    // The comparison for questions is strict because slot n_q_used must exist: it becomes the
    // owner of the padding options below, and an owner equal to nq would index past the last row.
    require_layout((size_t) n_q_used < (size_t) n_questions && l.options.size() <= (size_t) n_options,
                   "(size_t) n_q_used < n_questions && spans.options.size() <= n_options");
    l.questions.resize((size_t) nq, {0, 0, 0});
    // Padding options are empty and belong to the first unused question, so they get no weight in
    // the summary of a real one.
    l.options.resize((size_t) no, {(int32_t) n_q_used, 0, 0});

    const float ninf = -std::numeric_limits<float>::infinity();
    // Hides the columns of unused questions in all rows. Unused rows still see the real questions,
    // so no row is entirely minus infinity and the softmax stays finite.
    std::vector<float> qmask((size_t) (nq * nq), 0.0f);
    for (int64_t r = 0; r < nq; r++) {
        for (int64_t c = n_q_used; c < nq; c++) {
            qmask[(size_t) (r * nq + c)] = ninf;
        }
    }
    float bias_v = 0.0f;
    // Marks that don't form a valid layout turn the scores into NaN, which a reader can detect. A
    // micro-batch with no marks at all keeps the bias at 0.
    if (!l.valid && ubatch->decision_group != nullptr) {
        bias_v = std::numeric_limits<float>::quiet_NaN();
    }
    // Row q holds the weights of a mean over the question's tokens: a span from 3 to 6 puts 1/3 at
    // positions 3, 4 and 5. An empty span skips the loop, so nothing is divided by zero and its
    // mean is the zero vector.
    std::vector<float> qpool((size_t) (n * nq), 0.0f);
    std::vector<int32_t> kinds((size_t) nq);
    for (int64_t q = 0; q < nq; q++) {
        const span_layout::question & s = l.questions[(size_t) q];
        kinds[(size_t) q] = s.kind;
        for (int32_t t = s.start; t < s.end; t++) {
            qpool[(size_t) (q * n + t)] = 1.0f / (float) (s.end - s.start);
        }
    }
    std::vector<float> opool((size_t) (n * no), 0.0f);
    std::vector<int32_t> owners((size_t) no);
    // Starts fully closed; the loop then opens, in the row of each question, the columns of its
    // own options.
    std::vector<float> omask((size_t) (no * nq), ninf);
    for (int64_t o = 0; o < no; o++) {
        const span_layout::option & s = l.options[(size_t) o];
        owners[(size_t) o] = s.question;
        for (int32_t t = s.start; t < s.end; t++) {
            opool[(size_t) (o * n + t)] = 1.0f / (float) (s.end - s.start);
        }
        if (s.question < nq) {
            omask[(size_t) (s.question * no + o)] = 0.0f;
        }
    }
    // Opens the rows of unused questions completely. A row of nothing but minus infinity would
    // come out of the softmax as NaN, and the field blocks would spread it to the real questions,
    // because NaN plus the minus infinity of question_mask is still NaN.
    std::fill(omask.begin() + n_q_used * no, omask.end(), 0.0f);

    auto put = [](struct nabla_tensor * t, const void * src) {
        // An input tensor that was not created or has no buffer can't be written and is skipped.
        if (t != nullptr && t->buffer != nullptr) {
            nabla_backend_tensor_set(t, src, 0, nabla_nbytes(t));
        }
    };
    put(tokens, ids.data());
    put(question_pool, qpool.data());
    put(option_pool, opool.data());
    put(question_kinds, kinds.data());
    put(option_owners, owners.data());
    put(option_mask, omask.data());
    put(question_mask, qmask.data());
    put(bias, &bias_v);
}

bool tarn_model_clef::input_decision::can_reuse(const llm_graph_params & params) {
    // The token count fixes all shapes, and the spans arrive as tensor data. A graph built for 300
    // tokens with 2 questions also serves 300 tokens with 5.
    return (int64_t) params.ubatch.n_tokens == n_tokens;
}

// ---- graph ----

std::unique_ptr<llm_graph_context> tarn_model_clef::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

// Builds the backbone, the head and the final padding in one pass. The cast holds because
// build_graph of this class is what creates the graph, with the model in params.
tarn_model_clef::graph::graph(const llm_graph_params & params) :
    llm_build_delta_net_base(params), cmodel(static_cast<const tarn_model_clef *>(params.model)) {
    tarn_graph_require(hparams.n_embd_head_v(0) == hparams.n_embd_head_k(0), "n_embd_head == hparams.n_embd_head_k()");
    struct nabla_tensor * inpL = build_inp_embd(model->tok_embd, 1.0f);
    struct nabla_tensor * pos = build_inp_pos();

    auto attn_owned = std::make_unique<llm_graph_input_attn_clef>(hparams, cparams);
    // Rounds the mask width up to a multiple of 256: 300 tokens give 512 columns, 256 stay 256.
    // fill closes the extra columns.
    const int64_t P = (n_tokens + 255) / 256 * 256;
    attn_owned->self_attn_mask.raw =
        nabla_new_tensor_4d(ctx0, cparams.flash_attn ? NABLA_TYPE_F16 : NABLA_TYPE_F32, P, n_tokens, 1, 1);
    nabla_set_input(attn_owned->self_attn_mask.raw);
    cb(attn_owned->self_attn_mask.raw, "self_kq_mask", -1);
    // The result object takes ownership of the input; the plain pointer kept here is for wiring it
    // into the attention layers.
    auto * inp_attn = static_cast<llm_graph_input_attn_clef *>(res->add_input(std::move(attn_owned)));
    // Its tensors don't exist yet. build_decision_head creates them, before set_input can run.
    auto * inp_dec =
        static_cast<input_decision *>(res->add_input(std::make_unique<input_decision>((int64_t) n_tokens)));

    // Its own loop: its recurrent layers are gated delta-net mixers that start from zero states.
    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[il];
        const tarn_delta_layer & x = cmodel->dx[il];
        struct nabla_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "attn_norm", il);
        if (hparams.is_recr(il)) {
            cur = tarn_build_delta_net_layer(*this, tarn_delta_kind::qwen35, x, nullptr, cur, il);
        } else {
            cur = tarn_build_qwen_gated_attention(*this, nullptr, cur, pos, il, true, "", inp_attn);
        }
        // Norms are applied before the mixer and before the feed-forward part, and each adds its
        // output to the unnormed stream.
        cur = nabla_add(ctx0, cur, inpL);
        cb(cur, "attn_residual", il);
        struct nabla_tensor * y = build_norm(cur, x.attn_post_norm, nullptr, LLM_NORM_RMS, il);
        cb(y, "attn_post_norm", il);
        y = build_ffn(y, layer.ffn_up, nullptr, layer.ffn_up_s, layer.ffn_gate, nullptr, layer.ffn_gate_s,
                      layer.ffn_down, nullptr, layer.ffn_down_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
        cb(y, "ffn_out", il);
        inpL = nabla_add(ctx0, y, cur);
        cb(inpL, "l_out", il);
    }
    // The states of all tokens are kept, not just those of flagged outputs, because the head pools
    // over whole spans and attends to the full prompt.
    struct nabla_tensor * h = build_norm(inpL, model->output_norm, nullptr, LLM_NORM_RMS, -1);
    cb(h, "result_norm", -1);

    struct nabla_tensor * d = build_decision_head(h, inp_dec);
    // The head returns one row per option slot, one fewer than the tokens, so with 10 tokens a
    // tenth row of zeros is added. Scores stand in option order from row 0, not at the positions
    // of the option tokens, and rows after the last real option carry no meaning.
    if (n_tokens > d->ne[1]) {
        d = nabla_pad(ctx0, d, 0, (int) (n_tokens - d->ne[1]), 0, 0);
    }
    // Added after the padding, so that an invalid layout makes all rows NaN, the padded one
    // included.
    d = nabla_add(ctx0, d, inp_dec->bias);
    cb(d, "result_decision", -1);
    res->t_embd = d;
    nabla_graph_expand(gf, d);
}

struct nabla_tensor * tarn_model_clef::graph::ln(struct nabla_tensor * x, struct nabla_tensor * w,
                                                 struct nabla_tensor * b) const {
    return build_norm(x, w, b, LLM_NORM_LAYER, -1);
}

// Multi-head attention from the columns of x to those of kv. It neither norms its inputs nor adds
// the residual; both are up to the caller. A null mask lets each query read all of kv.
struct nabla_tensor * tarn_model_clef::graph::block_attn(struct nabla_tensor * x, struct nabla_tensor * kv,
                                                         struct nabla_tensor * wq, struct nabla_tensor * bq,
                                                         struct nabla_tensor * wk, struct nabla_tensor * bk,
                                                         struct nabla_tensor * wv, struct nabla_tensor * bv,
                                                         struct nabla_tensor * wo, struct nabla_tensor * bo,
                                                         struct nabla_tensor * mask) const {
    const int64_t W = x->ne[0];
    const int64_t n_dh = cmodel->n_dec_head;
    const int64_t e = W / n_dh;
    const int64_t n_q = x->ne[1];
    const int64_t n_kv = kv->ne[1];
    struct nabla_tensor * q = nabla_add(ctx0, nabla_mul_mat(ctx0, wq, x), bq);
    struct nabla_tensor * k = nabla_add(ctx0, nabla_mul_mat(ctx0, wk, kv), bk);
    struct nabla_tensor * v = nabla_add(ctx0, nabla_mul_mat(ctx0, wv, kv), bv);
    // Moves the heads to the third dimension, giving {e, n_q, n_dh}, so that the matrix products
    // below run per head.
    q = nabla_permute(ctx0, nabla_reshape_3d(ctx0, q, e, n_dh, n_q), 0, 2, 1, 3);
    k = nabla_permute(ctx0, nabla_reshape_3d(ctx0, k, e, n_dh, n_kv), 0, 2, 1, 3);
    // The values are laid out as {n_kv, e, n_dh}, since the product with the weights has to sum
    // over n_kv. The permuted view is copied into contiguous memory before it serves as the left
    // operand.
    v = nabla_cont(ctx0, nabla_permute(ctx0, nabla_reshape_3d(ctx0, v, e, n_dh, n_kv), 1, 2, 0, 3));
    struct nabla_tensor * kq = nabla_mul_mat(ctx0, k, q);   // {n_kv, n_q, n_dh}
    // The scores are scaled by one over the root of the slice width, 1/8 for e = 64, then the mask
    // is added and each query's weights over n_kv sum to 1.
    kq = nabla_soft_max_ext(ctx0, kq, mask, 1.0f / std::sqrt((float) e), 0.0f);
    struct nabla_tensor * out = nabla_mul_mat(ctx0, v, kq);   // {e, n_q, n_dh}
    // Puts the heads of each query side by side again, n_dh slices of e values making one vector
    // of W.
    out = nabla_cont_2d(ctx0, nabla_permute(ctx0, out, 0, 2, 1, 3), W, n_q);
    return nabla_add(ctx0, nabla_mul_mat(ctx0, wo, out), bo);
}

// Norms its input, widens it from W to F, applies the exact erf form of GELU and narrows it back.
// The caller adds the residual.
struct nabla_tensor * tarn_model_clef::graph::block_ffn(struct nabla_tensor * x, const decision_block & b) const {
    struct nabla_tensor * y = ln(x, b.ffn_norm, b.ffn_norm_b);
    y = nabla_gelu_erf(ctx0, nabla_add(ctx0, nabla_mul_mat(ctx0, b.ffn_up, y), b.ffn_up_b));
    return nabla_add(ctx0, nabla_mul_mat(ctx0, b.ffn_down, y), b.ffn_down_b);
}

// The options are settled first, then each question takes a summary of its own options, and at the
// end each option is compared with the refined state of its question. Slots stay in fixed
// positions throughout, so option_owners can link the two sides at any step.
struct nabla_tensor * tarn_model_clef::graph::build_decision_head(struct nabla_tensor * h, input_decision * inp) {
    const tarn_model_clef & m = *cmodel;
    const int64_t T = inp->n_tokens;
    const int64_t nq = inp->nq;
    const int64_t no = inp->no;
    const int64_t E = h->ne[0];

    // the layout's tensors, filled per micro-batch
    inp->tokens = nabla_new_tensor_1d(ctx0, NABLA_TYPE_I32, T);
    inp->question_pool = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, T, nq);
    inp->option_pool = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, T, no);
    inp->question_kinds = nabla_new_tensor_1d(ctx0, NABLA_TYPE_I32, nq);
    inp->option_owners = nabla_new_tensor_1d(ctx0, NABLA_TYPE_I32, no);
    // One row per question and one column per option, the order in which set_input fills omask.
    inp->option_mask = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, no, nq);
    inp->question_mask = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, nq, nq);
    inp->bias = nabla_new_tensor_1d(ctx0, NABLA_TYPE_F32, 1);
    for (struct nabla_tensor * t : {inp->tokens, inp->question_pool, inp->option_pool, inp->question_kinds,
                                    inp->option_owners, inp->option_mask, inp->question_mask, inp->bias}) {
        nabla_set_input(t);
    }

    // the normed states, their per-span means and the options' mean output embeddings
    struct nabla_tensor * hn = ln(h, m.hidden_norm, m.hidden_norm_b);
    struct nabla_tensor * memory = nabla_mul_mat(ctx0, m.proj_memory, hn);   // {W, T}
    // The state of the last token stands for the whole prompt: attention is causal, so the last
    // position is the one that can draw on all the others.
    struct nabla_tensor * global =
        nabla_cont(ctx0, nabla_view_2d(ctx0, hn, E, 1, hn->nb[1], (size_t) (T - 1) * hn->nb[1]));
    // Transposed to {T, E}, so that the product with a pooling matrix {T, nq} sums over the tokens
    // and yields one mean of width E per question.
    struct nabla_tensor * hT = nabla_cont(ctx0, nabla_transpose(ctx0, hn));
    struct nabla_tensor * qmean = nabla_mul_mat(ctx0, hT, inp->question_pool);   // {E, nq}
    struct nabla_tensor * omean = nabla_mul_mat(ctx0, hT, inp->option_pool);     // {E, no}
    struct nabla_tensor * emb = nabla_get_rows(ctx0, m.output, inp->tokens);     // {E, T}
    // The same mean over the output embeddings of an option's tokens: it depends on the words
    // alone, while omean also carries their context.
    struct nabla_tensor * lex = nabla_mul_mat(ctx0, nabla_cont(ctx0, nabla_transpose(ctx0, emb)), inp->option_pool);

    // option states: their context, their words and their question
    struct nabla_tensor * D = nabla_add(ctx0, nabla_mul_mat(ctx0, m.proj_option_context, omean),
                                        nabla_mul_mat(ctx0, m.proj_option_lexical, lex));
    // Each option receives the projected mean of the question that owns it. Padding options point
    // at an unused question, whose mean is zero.
    D = nabla_add(ctx0, D,
                  nabla_get_rows(ctx0, nabla_mul_mat(ctx0, m.proj_option_question, qmean), inp->option_owners));

    // routing blocks: the options read the whole prompt
    for (uint32_t i = 0; i < m.n_dec_routing; i++) {
        const decision_block & b = m.dec[i];
        // Each routing block norms the shared memory anew with its own weights. There is no
        // self-attention here, so options don't exchange information with one another in these
        // blocks.
        struct nabla_tensor * kv = ln(memory, b.cross_norm_kv, b.cross_norm_kv_b);
        D = nabla_add(ctx0, D,
                      block_attn(ln(D, b.cross_norm, b.cross_norm_b), kv, b.cq, b.cq_b, b.ck, b.ck_b, b.cv, b.cv_b,
                                 b.co, b.co_b, nullptr));
        D = nabla_add(ctx0, D, block_ffn(D, b));
    }
    cb(D, "decision_options", -1);

    // each question's summary of its own options
    const int64_t W = D->ne[0];
    struct nabla_tensor * Q = nabla_mul_mat(ctx0, m.proj_question, qmean);   // {W, nq}
    // Scaled dot products of questions and options, {no, nq}, turned into weights over the
    // options. The mask keeps each question to its own options, and one with a single option gives
    // it weight 1.
    struct nabla_tensor * P =
        nabla_soft_max_ext(ctx0, nabla_mul_mat(ctx0, D, Q), inp->option_mask, 1.0f / std::sqrt((float) W), 0.0f);
    struct nabla_tensor * S = nabla_mul_mat(ctx0, nabla_cont(ctx0, nabla_transpose(ctx0, D)), P);   // {W, nq}
    S = ln(S, m.option_summary_norm, m.option_summary_norm_b);
    // A question starts out as the sum of its projected mean, its option summary, the projected
    // prompt state and the embedding of its kind.
    struct nabla_tensor * V = nabla_add(ctx0, Q, S);
    V = nabla_add(ctx0, V, nabla_mul_mat(ctx0, m.proj_global, global));
    V = nabla_add(ctx0, V, nabla_get_rows(ctx0, m.token_types, inp->question_kinds));

    // field blocks: the questions read each other and the prompt
    for (uint32_t i = m.n_dec_routing; i < m.n_dec_routing + m.n_dec_field; i++) {
        const decision_block & b = m.dec[i];
        struct nabla_tensor * x = ln(V, b.attn_norm, b.attn_norm_b);
        // Queries and keys share one normed input. The mask hides unused question slots, whose
        // contents would otherwise leak into the real ones.
        V = nabla_add(ctx0, V, block_attn(x, x, b.wq, b.bq, b.wk, b.bk, b.wv, b.bv, b.wo, b.bo, inp->question_mask));
        // The memory goes in without a further norm, unlike in the routing blocks.
        V = nabla_add(ctx0, V,
                      block_attn(ln(V, b.cross_norm, b.cross_norm_b), memory, b.cq, b.cq_b, b.ck, b.ck_b, b.cv, b.cv_b,
                                 b.co, b.co_b, nullptr));
        V = nabla_add(ctx0, V, block_ffn(V, b));
    }
    struct nabla_tensor * fields = ln(V, m.field_norm, m.field_norm_b);
    cb(fields, "decision_fields", -1);

    // the score: lexical overlap, field agreement and the scorer MLP, weighted
    const float eps = 1e-12f;
    // Cosine between an option's mean word embedding and its question's mean plus the prompt
    // state. The epsilon keeps the zero vector of an empty span at zero where a plain division
    // would give NaN.
    struct nabla_tensor * qg = nabla_l2_norm(ctx0, nabla_add(ctx0, qmean, global), eps);
    struct nabla_tensor * lexs = nabla_sum_rows(
        ctx0, nabla_mul(ctx0, nabla_l2_norm(ctx0, lex, eps), nabla_get_rows(ctx0, qg, inp->option_owners)));
    struct nabla_tensor * ostate = ln(D, m.option_norm, m.option_norm_b);
    struct nabla_tensor * f = nabla_get_rows(ctx0, fields, inp->option_owners);
    struct nabla_tensor * fieldcos =
        nabla_sum_rows(ctx0, nabla_mul(ctx0, nabla_l2_norm(ctx0, f, eps), nabla_l2_norm(ctx0, ostate, eps)));
    // The order of the four parts, f, ostate, product, absolute difference, is fixed by the layout
    // of the scorer weights and can't be changed on its own.
    struct nabla_tensor * u = nabla_concat(ctx0, f, ostate, 0);
    u = nabla_concat(ctx0, u, nabla_mul(ctx0, f, ostate), 0);
    u = nabla_concat(ctx0, u, nabla_abs(ctx0, nabla_sub(ctx0, f, ostate)), 0);
    struct nabla_tensor * mlp = nabla_gelu_erf(ctx0, nabla_add(ctx0, nabla_mul_mat(ctx0, m.scorer, u), m.scorer_b));
    mlp = nabla_add(ctx0, nabla_mul_mat(ctx0, m.scorer_out, mlp), m.scorer_out_b);   // {1, no}
    const size_t es = nabla_element_size(m.scales);
    struct nabla_tensor * s0 = nabla_view_1d(ctx0, m.scales, 1, 0);
    struct nabla_tensor * s1 = nabla_view_1d(ctx0, m.scales, 1, es);
    struct nabla_tensor * s2 = nabla_view_1d(ctx0, m.scales, 1, 2 * es);
    // The result is s0 * lexs + s2 * (s1 * fieldcos + mlp), so s2 also scales the cosine term.
    // With scales 0.5, 2 and 1, lexs 0.4, fieldcos 0.5 and mlp 0.3, the score is 0.2 + 1.3 = 1.5.
    struct nabla_tensor * score = nabla_add(ctx0, nabla_mul(ctx0, fieldcos, s1), mlp);
    score = nabla_add(ctx0, nabla_mul(ctx0, lexs, s0), nabla_mul(ctx0, score, s2));
    return score;
}

// A const object at namespace scope is local to its source file by default; extern gives it
// external linkage so that other sources can refer to it.
extern const tarn_arch_record tarn_arch_record_clef = {{LLM_ARCH_CLEF}, tarn_arch_make<tarn_model_clef>};
