// "eagle3": a speculative-decoding draft head. The encoder projects the hidden states a target
// captured at three of its layers to the draft width; the decoder, one transformer layer over
// [normed token embedding; normed features], gives draft logits and the next step's features. The
// token table and the output projection may be the target's.
#include "draft.h"
#include "context/tarn-context.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace {

// The model of the other context, from which the decoder borrows a token table or output
// projection it lacks. Without such a context the requirement fails, so call this only when
// something is really missing.
const tarn_model & other_model(const llm_graph_context & g) {
    tarn_graph_require(g.cparams.ctx_other != nullptr, "cparams.ctx_other != nullptr");
    return *g.cparams.ctx_other->model;
}

}   // namespace

void tarn_model_eagle3::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    // The lookup is made optional so that a missing key reaches the specific error below.
    if (!ml.get_arr(LLM_KV_TARGET_LAYERS, target_layers, false)) {
        throw std::runtime_error("EAGLE3 model requires 'extract_layers' in NABF metadata");
    }
    // The width computed below and the log line, which indexes entries 0 to 2, both rely on this
    // count.
    if (target_layers.size() != 3) {
        throw std::runtime_error("EAGLE3 requires exactly 3 entries in 'extract_layers'");
    }
    ml.get_key(LLM_KV_TARGET_HIDDEN_SIZE, n_embd_tgt);
    ml.get_key(LLM_KV_NORM_BEFORE_RESIDUAL, hparams.norm_before_residual, false);
    ml.get_key(LLM_KV_NORM_BEFORE_FC, hparams.norm_before_fc, false);
    // One encoder input row holds the three captured target rows side by side, so a target width
    // of 4096 gives 3 * 4096 = 12288. n_embd_tgt must have been read before this.
    hparams.n_embd_inp_alt_fixed = (uint32_t) target_layers.size() * n_embd_tgt;
    TARN_LOG_INFO("%s: EAGLE3 extract_layers = [%d, %d, %d]\n", __func__, target_layers[0], target_layers[1],
                  target_layers[2]);
    TARN_LOG_INFO("%s: EAGLE3 n_embd_tgt = %u (draft n_embd = %u)\n", __func__, n_embd_tgt, hparams.n_embd);
    if (hparams.norm_before_residual) {
        TARN_LOG_INFO("%s: EAGLE3gnorm_before_residual = true\n", __func__);
    }
}

// What the file contains decides the layout: d2t sets the draft vocabulary size, and token_embd
// and output may be absent, in which case the decoder graph turns to the target's. The metadata
// lookups go through the member ml, which the parameter of the same name hides; hence the explicit
// this->.
void tarn_model_eagle3::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t E = hparams.n_embd;
    const int64_t F = hparams.n_embd_inp_alt();
    const int opt = TENSOR_NOT_REQUIRED;
    int64_t n_out = vocab.n_tokens();
    if (const struct nabla_tensor * meta = this->ml->get_tensor_meta("d2t")) {
        // The length of d2t is the draft vocabulary size. It has to be known before the output
        // projection is created, since that has n_out columns.
        n_out = meta->ne[0];
        d2t = tarn_arch_tensor(m, LLM_TENSOR_D2T, nullptr, -1, {n_out});
        TARN_LOG_INFO("%s: EAGLE3 using d2t mapping (draft_vocab_size = %lld)\n", __func__, (long long) n_out);
    } else {
        TARN_LOG_INFO("%s: EAGLE3 without d2t - sharing same vocab_size with target (vocab_size = %lld)\n", __func__,
                      (long long) n_out);
    }
    fc = tarn_arch_tensor(m, LLM_TENSOR_FC, "weight", -1, {F, E});
    if (hparams.norm_before_fc) {
        // Despite its name, this norm is applied to the encoder's input ahead of fc, which is why
        // it is F wide and not E.
        enc_output_norm = tarn_arch_tensor(m, LLM_TENSOR_ENC_OUTPUT_NORM, "weight", -1, {F});
    }
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {E});
    output = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT, "weight", -1, {E, n_out}, opt);
    if (const struct nabla_tensor * meta = this->ml->get_tensor_meta("token_embd.weight")) {
        // The row count is taken from the stored tensor, so the draft's table may differ in size
        // from the vocabulary.
        tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {E, meta->ne[1]});
        TARN_LOG_INFO("%s: EAGLE3 using its own token_embd (vocab = %lld)\n", __func__, (long long) meta->ne[1]);
    }
    const int64_t n_q = (int64_t) hparams.n_embd_head_k(0) * hparams.n_head(0);
    // The second norm, for the feature half of the input, is kept in the model beside the layers
    // and must be sized before the loop writes to it by index.
    attn_norm_2.assign(hparams.n_layer_all, nullptr);
    for (int il = 0; il < (int) hparams.n_layer_all; il++) {
        tarn_layer & layer = layers[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {E});
        attn_norm_2[(size_t) il] = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM_2, "weight", il, {E});
        // Q, K and V read the token and feature rows joined end to end, hence inputs of 2 * E. The
        // attention output goes back to E so that it can be added to the feature residual.
        layer.wq = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q, "weight", il, {2 * E, n_q});
        layer.wk = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K, "weight", il, {2 * E, (int64_t) hparams.n_embd_k_gqa(il)});
        layer.wv = tarn_arch_tensor(m, LLM_TENSOR_ATTN_V, "weight", il, {2 * E, (int64_t) hparams.n_embd_v_gqa(il)});
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_q, E});
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {E});
        layer.ffn_gate = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE, "weight", il, {E, (int64_t) hparams.n_ff(il)});
        layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {(int64_t) hparams.n_ff(il), E});
        layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {E, (int64_t) hparams.n_ff(il)});
        tarn_create_rope_factors(m, layer, il, hparams.n_rot(0));
    }
}

// The d2t check needs the tensor's contents and not just its shape, so it runs after the base
// class has loaded the data. A bad map raises an exception here, before a graph can use it.
bool tarn_model_eagle3::load_tensors(tarn_model_loader & ml) {
    if (!tarn_model_base::load_tensors(ml)) {
        return false;
    }
    if (d2t == nullptr || d2t->buffer == nullptr) {
        // Without a map, or with one that has no buffer, there are no ids to read back, and
        // loading succeeds without the check.
        return true;
    }
    // The ids become row indices of a write into the logits: one outside the vocabulary would
    // write past them.
    if (d2t->type != NABLA_TYPE_I64) {
        throw std::runtime_error("EAGLE3 d2t must hold I64 token ids");
    }
    const int64_t n_vocab = vocab.n_tokens();
    std::vector<int64_t> ids((size_t) d2t->ne[0]);
    // The tensor may live in device memory, so the ids are copied to the host first. The byte
    // count assumes 8-byte entries, which the type check above guarantees.
    nabla_backend_tensor_get(d2t, ids.data(), 0, ids.size() * sizeof(int64_t));
    for (size_t i = 0; i < ids.size(); i++) {
        // With a vocabulary of 32000 tokens, ids 0 to 31999 pass, while -1 and 32000 are rejected.
        if (ids[i] < 0 || ids[i] >= n_vocab) {
            throw std::runtime_error("EAGLE3 d2t entry " + std::to_string(i) + " maps to token " +
                                     std::to_string(ids[i]) + ", outside the vocabulary of " + std::to_string(n_vocab) +
                                     " tokens");
        }
    }
    return true;
}

// The template argument selects the pass: graph<1> turns captured target states into features of
// the draft width, and graph<0> takes such features together with tokens and predicts. The two are
// separate computations, so the caller carries the feature rows from one to the other.
std::unique_ptr<llm_graph_context> tarn_model_eagle3::build_graph(const llm_graph_params & params) const {
    switch (params.gtype) {
        case LLM_GRAPH_TYPE_DEFAULT:
        case 2:   // decoder
            return std::make_unique<graph<0>>(params);
        case LLM_GRAPH_TYPE_ENCODER: return std::make_unique<graph<1>>(params);
        default: tarn_graph_require(false, "invalid graph type"); return nullptr;
    }
}

// ---- the feature encoder ----

template <> tarn_model_eagle3::graph<1>::graph(const llm_graph_params & params) : llm_graph_context(params) {
    // The encoder takes float rows only, no tokens, and uses neither positions nor the attention
    // cache: each row is projected independently of the others.
    const auto & m = *static_cast<const tarn_model_eagle3 *>(model);
    const int64_t F = hparams.n_embd_inp_alt();
    auto inp = std::make_unique<llm_graph_input_embd>(F);
    inp->embd = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, F, n_tokens);
    nabla_set_input(inp->embd);
    cb(inp->embd, "inp_embd", -1);
    struct nabla_tensor * cur = inp->embd;
    res->add_input(std::move(inp));
    if (hparams.norm_before_fc) {
        cur = build_norm(cur, m.enc_output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "enc_input_norm", -1);
    }
    cur = build_lora_mm(m.fc, cur);
    cb(cur, "fc_out", -1);
    // Marking the tensor as an output keeps the allocator from reusing its memory, so the features
    // can still be read after the computation.
    nabla_set_output(cur);
    res->t_h_nextn = cur;
    nabla_graph_expand(gf, cur);
}

// ---- the draft step ----

template <> tarn_model_eagle3::graph<0>::graph(const llm_graph_params & params) : llm_graph_context(params) {
    const auto & m = *static_cast<const tarn_model_eagle3 *>(model);
    const int64_t hd = hparams.n_embd_head_v(0);
    // One head size, hd, is used to reshape Q, K and V alike, so the key and value sizes have to
    // agree.
    tarn_graph_require(hd == (int64_t) hparams.n_embd_head_k(0), "n_embd_head == hparams.n_embd_head_k()");
    // The graph below is written out for layer 0 alone, so further layers would be silently
    // ignored without this check.
    tarn_graph_require(n_layer == 1, "n_layer == 1");
    tarn_require_memory(*this);
    struct nabla_tensor * table = m.tok_embd;
    if (table == nullptr) {
        table = other_model(*this).tok_embd;
        tarn_graph_require(table != nullptr, "model_other->tok_embd != nullptr && \"EAGLE3 decoder requires token "
                                             "embeddings (own or from target model)\"");
    }

    auto inp = std::make_unique<llm_graph_input_embd>(n_embd);
    inp->tokens = nabla_new_tensor_1d(ctx0, NABLA_TYPE_I32, n_tokens);
    nabla_set_input(inp->tokens);
    // Each token comes with a feature row of the draft width: either the encoder's output or the
    // t_h_nextn row of an earlier draft step.
    inp->embd = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, n_embd, n_tokens);
    nabla_set_input(inp->embd);
    struct nabla_tensor * x = nabla_get_rows(ctx0, table, inp->tokens);
    cb(x, "inp_embd", -1);
    struct nabla_tensor * g = inp->embd;
    cb(g, "inp_g_embeddings", -1);
    res->add_input(std::move(inp));

    struct nabla_tensor * inp_pos = build_inp_pos();
    llm_graph_input_attn_kv * inp_attn = build_attn_inp_kv();
    // Its own loop: its one layer reads the normed token and target feature rows side by side.
    const int il = 0;
    const tarn_layer & layer = model->layers[il];

    struct nabla_tensor * xn = build_norm(x, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
    cb(xn, "embd_norm", il);
    // Tokens and features have separate norms, so each half is scaled by itself before the two are
    // joined. The unnormed g is kept for the residual below.
    struct nabla_tensor * gn = build_norm(g, m.attn_norm_2[0], nullptr, LLM_NORM_RMS, il);
    cb(gn, "g_norm", il);
    struct nabla_tensor * cur = nabla_concat(ctx0, xn, gn, 0);
    cb(cur, "concat_embd", il);

    struct nabla_tensor * q = nabla_reshape_3d(ctx0, build_lora_mm(layer.wq, cur), hd, n_head, n_tokens);
    cb(q, "Qcur", il);
    struct nabla_tensor * k = nabla_reshape_3d(ctx0, build_lora_mm(layer.wk, cur), hd, n_head_kv, n_tokens);
    cb(k, "Kcur", il);
    struct nabla_tensor * v = nabla_reshape_3d(ctx0, build_lora_mm(layer.wv, cur), hd, n_head_kv, n_tokens);
    cb(v, "Vcur", il);
    q = build_rope(q, inp_pos, il);
    cb(q, "Qcur_rope", il);
    k = build_rope(k, inp_pos, il);
    cb(k, "Kcur_rope", il);
    // The attention scores are scaled by 1 / sqrt(hd), for example 0.125 for heads of 64 values.
    cur = build_attn(inp_attn, layer.wo, nullptr, layer.wo_s, q, k, v, nullptr, nullptr, nullptr,
                     1.0f / std::sqrt((float) hd), il);

    // The residual carries only the feature half; the token embedding influences the result solely
    // through the attention. norm_before_residual chooses whether the normed or the raw features
    // are added.
    struct nabla_tensor * ffn_inp = nabla_add(ctx0, cur, hparams.norm_before_residual ? gn : g);
    cb(ffn_inp, "ffn_inp", il);
    cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
    cb(cur, "post_attn_norm", il);
    cur = build_ffn(cur, layer.ffn_up, nullptr, nullptr, layer.ffn_gate, nullptr, nullptr, layer.ffn_down, nullptr,
                    nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
    cb(cur, "ffn_out", il);
    struct nabla_tensor * pre = nabla_add(ctx0, cur, ffn_inp);
    cb(pre, "eagle3_prenorm", il);
    nabla_set_output(pre);
    // The next step's features are taken before output_norm, because that step applies attn_norm_2
    // to them itself.
    res->t_h_nextn = pre;

    cur = build_norm(pre, model->output_norm, nullptr, LLM_NORM_RMS, -1);
    cb(cur, "result_norm", -1);
    res->t_embd = cur;
    struct nabla_tensor * out = m.output;
    if (out == nullptr) {
        // The target's projection yields logits over its own output size. If the draft also has a
        // d2t, the length check below still has to hold for them.
        out = other_model(*this).output;
        tarn_graph_require(out != nullptr, "model_other->output != nullptr && \"EAGLE3 decoder requires an output "
                                           "projection (own or from target model)\"");
    }
    struct nabla_tensor * logits = build_lora_mm(out, cur);
    if (m.d2t != nullptr) {
        const int64_t n_draft_vocab = logits->ne[0];
        const int64_t n_vocab = m.vocab.n_tokens();
        tarn_graph_require(m.d2t->type == NABLA_TYPE_I64, "model.d2t->type == NABLA_TYPE_I64");
        tarn_graph_require(m.d2t->ne[0] == n_draft_vocab, "model.d2t->ne[0] == n_draft_vocab");
        // Tokens the draft vocabulary does not cover stay at minus infinity and so get probability
        // zero in a softmax. The Markov head fills with zero instead, because there the scattered
        // values are added to existing logits.
        struct nabla_tensor * full =
            nabla_fill(ctx0, nabla_new_tensor_3d(ctx0, NABLA_TYPE_F32, 1, n_vocab, n_tokens), -INFINITY);
        // Draft logit k lands at token d2t[k]: with d2t = {5, 0, 9}, the three logits go to tokens
        // 5, 0 and 9. The same index list serves each of the n_tokens rows, and load_tensors has
        // checked the range of its ids.
        full = nabla_set_rows(ctx0, full, nabla_reshape_3d(ctx0, logits, 1, n_draft_vocab, n_tokens),
                              nabla_reshape_3d(ctx0, m.d2t, n_draft_vocab, 1, 1));
        logits = nabla_reshape_2d(ctx0, full, n_vocab, n_tokens);
    }
    cb(logits, "result_output", -1);
    res->t_logits = logits;
}

// A const object at namespace scope has internal linkage by default; extern makes this record
// visible to other translation units.
extern const tarn_arch_record tarn_arch_record_eagle3 = {{LLM_ARCH_EAGLE3}, tarn_arch_make<tarn_model_eagle3>};
