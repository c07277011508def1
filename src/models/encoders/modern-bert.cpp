// "modern-bert": a bidirectional encoder with layer norms without biases, gated feed-forward blocks
// and optional symmetric windows on all but every third layer. A file with decision blocks ends
// in a scoring head: the final hidden state plus one token-type row per question type runs through
// the decision layers and the classifier, and the three score rows replace the embeddings.
#include "encoders.h"

#include <cmath>
#include <stdexcept>
#include <string>

// Three stages depend on one another: the hyper-parameters split the layers into regular and
// decision ones, the tensor loader fills the slots to match, and the graph reads both. The split
// is worked out afresh in each stage as layer count minus decision blocks, so a change to it must
// reach all three. With 22 layers and 2 decision blocks, layers 0 to 19 run once with rope, then
// layers 20 and 21 run three times without it, each time from the same normalised state.
void tarn_model_modern_bert::load_arch_hparams(tarn_model_loader & ml) {
    const uint32_t n_layer = hparams.n_layer();
    // A stored window of 0 counts the same as a missing key: both take the branch without windows.
    if (ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hparams.n_swa, false) && hparams.n_swa != 0) {
        hparams.swa_type = TARN_SWA_TYPE_SYMMETRIC;
        ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hparams.freq_base_swa, false);
        tarn_load_swa_layers(hparams, ml, 3, true);
    } else {
        hparams.swa_type = TARN_SWA_TYPE_NONE;
    }
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
    hparams.ffn_act_type = LLM_FFN_GEGLU_ERF;
    std::string act;
    if (ml.get_key(LLM_KV_HIDDEN_ACTIVATION, act, false)) {
        hparams.ffn_act_type = tarn_hidden_act_from_string(act, LLM_FFN_GEGLU_ERF);
        // the up projection always holds both halves: a plain ReLU runs gated
        if (hparams.ffn_act_type == LLM_FFN_RELU) {
            hparams.ffn_act_type = LLM_FFN_REGLU;
        }
    }
    // -1 means no pooling type has been chosen; a choice already made is kept.
    if (hparams.cls_pooling_type == -1) {
        hparams.cls_pooling_type = TARN_GRAPH_POOLING_MEAN;
    }
    // A negative index means the key is absent. The metadata is searched for the key itself, so an
    // activation named by the file is left alone.
    if (nabf_find_key(ml.meta, ml.kv(LLM_KV_CLASSIFIER_ACTIVATION).c_str()) < 0) {
        hparams.cls_act_type = NABLA_UNARY_OP_GELU_ERF;
    }
    ml.get_key(LLM_KV_DECISION_BLOCK_COUNT, hparams.n_decision_block, false);
    if (hparams.n_decision_block != 0) {
        // At least one regular layer must remain. The test also keeps the unsigned subtraction
        // below from wrapping: 22 layers with 23 blocks would otherwise give a huge start index.
        if (hparams.n_decision_block >= n_layer) {
            throw std::runtime_error("invalid number of decision blocks");
        }
        // the output row holds one score per question type: wider classifier rows would be misread
        if (hparams.n_cls_out != 1) {
            throw std::runtime_error("decision model must have one classifier output per question type, not " +
                                     std::to_string(hparams.n_cls_out));
        }
        // This has to follow the window pattern loaded above, because it overwrites that pattern
        // for the decision layers. With 22 layers and 2 blocks, entries 20 and 21 are cleared.
        for (uint32_t il = n_layer - hparams.n_decision_block; il < n_layer; il++) {
            hparams.swa_layers[il] = 0;
        }
        // Three is the row width the graph yields after joining one score per question type; it
        // must change together with the loop over types there.
        hparams.n_embd_out_fixed = 3;
    }
    type = tarn_size_label(n_layer, {{12, "47M"}, {22, "149M"}, {28, "395M"}});
}

void tarn_model_modern_bert::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    // Layer 0 sets the feed-forward width for every regular layer, while decision layers each read
    // their own below.
    const int64_t n_ff = hparams.n_ff(0);
    const int64_t n_cls_out = hparams.n_cls_out;
    const uint32_t n_dec = hparams.n_decision_block;
    const uint32_t n_reg = hparams.n_layer() - n_dec;
    const int NR = TENSOR_NOT_REQUIRED;
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    tok_norm = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD_NORM_ALT, "weight", -1, {n_embd});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    for (uint32_t il = 0; il < n_reg; il++) {
        tarn_layer & layer = layers[il];
        // Only layer 0 may come without this norm. The slot then stays null and the graph feeds
        // attention the embeddings, which the token norm has already normalised.
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", (int) il, {n_embd}, il == 0 ? NR : 0);
        layer.wqkv = tarn_arch_tensor(m, LLM_TENSOR_ATTN_QKV, "weight", (int) il, {n_embd, 3 * n_embd});
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", (int) il, {n_embd, n_embd});
        // Gate and value halves share this matrix: with n_ff = 3072 it yields 6144 values, and
        // gating brings them back to the 3072 that the down projection takes.
        layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", (int) il, {n_embd, 2 * n_ff});
        layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", (int) il, {n_ff, n_embd});
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", (int) il, {n_embd});
    }
    // These four are optional here because a plain encoder may have no classifier; a decision file
    // that lacks one is rejected at the end.
    cls_out = tarn_arch_tensor(m, LLM_TENSOR_CLS_OUTPUT, "weight", -1, {n_embd, n_cls_out}, NR);
    cls_out_b = tarn_arch_tensor(m, LLM_TENSOR_CLS_OUTPUT, "bias", -1, {n_cls_out}, NR);
    cls = tarn_arch_tensor(m, LLM_TENSOR_CLS, "weight", -1, {n_embd, n_embd}, NR);
    cls_norm = tarn_arch_tensor(m, LLM_TENSOR_CLS_NORM, "weight", -1, {n_embd}, NR);
    if (n_dec == 0) {
        return;
    }
    for (uint32_t il = n_reg; il < hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        const int b = (int) il;
        const int64_t ff = hparams.n_ff(il);
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", b, {n_embd});
        layer.attn_norm_b = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "bias", b, {n_embd});
        layer.wqkv = tarn_arch_tensor(m, LLM_TENSOR_ATTN_QKV, "weight", b, {n_embd, 3 * n_embd});
        layer.bqkv = tarn_arch_tensor(m, LLM_TENSOR_ATTN_QKV, "bias", b, {3 * n_embd});
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", b, {n_embd, n_embd});
        layer.bo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "bias", b, {n_embd});
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", b, {n_embd});
        layer.ffn_norm_b = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "bias", b, {n_embd});
        // Decision layers are not gated, so the up projection is ff wide, not twice that, and the
        // graph runs it with a plain ReLU.
        layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", b, {n_embd, ff});
        layer.ffn_up_b = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "bias", b, {ff});
        layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", b, {ff, n_embd});
        layer.ffn_down_b = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "bias", b, {n_embd});
    }
    // The graph takes views of rows 0, 1 and 2 of the type table, so any other count stops the
    // load before the table is created.
    if (vocab.n_token_types() != 3) {
        throw std::runtime_error("decision model must have one token type per question type");
    }
    type_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_TYPES, "weight", -1, {n_embd, 3});
    cls_b = tarn_arch_tensor(m, LLM_TENSOR_CLS, "bias", -1, {n_embd});
    cls_norm_b = tarn_arch_tensor(m, LLM_TENSOR_CLS_NORM, "bias", -1, {n_embd});
    if (cls == nullptr || cls_norm == nullptr || cls_out == nullptr || cls_out_b == nullptr) {
        throw std::runtime_error("decision model is missing the scorer tensors");
    }
}

std::unique_ptr<llm_graph_context> tarn_model_modern_bert::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_modern_bert::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    const auto * m = static_cast<const tarn_model_modern_bert *>(model);
    tarn_require_head_sizes(*this, false);
    const int64_t n_embd_head = hparams.n_embd_head_v(0);
    // Attention scores are scaled by one over the root of the head size: a head of 64 gives 0.125.
    const float kq_scale = 1.0f / std::sqrt((float) n_embd_head);
    const uint32_t n_dec = hparams.n_decision_block;
    const int n_reg = (int) (n_layer - n_dec);

    struct nabla_tensor * inp_pos = build_inp_pos();
    struct nabla_tensor * inpL = build_inp_embd(model->tok_embd, 1.0f);
    cb(inpL, "inp_embd", -1);
    inpL = build_norm(inpL, m->tok_norm, nullptr, LLM_NORM_LAYER, 0);
    cb(inpL, "inp_norm", 0);
    struct nabla_tensor * inp_out_ids = build_inp_out_ids();
    llm_graph_input_attn_no_cache * inp_attn = build_attn_inp_no_cache();

    // Its own loop: the first layer may attend to its raw input, and decision blocks rerun after the output norm.
    for (int il = 0; il < n_reg; il++) {
        const tarn_layer & layer = model->layers[il];
        struct nabla_tensor * cur = inpL;
        if (layer.attn_norm != nullptr) {
            cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_LAYER, il);
            cb(cur, "attn_norm", il);
        }
        llm_graph_qkv qkv;
        build_qkv_simple(qkv, layer, cur, n_embd_head, n_head, n_head_kv, il);
        struct nabla_tensor * Q = build_rope(qkv.Q, inp_pos, il);
        struct nabla_tensor * K = build_rope(qkv.K, inp_pos, il);
        cb(Q, "Qcur", il);
        cb(K, "Kcur", il);
        cb(qkv.V, "Vcur", il);
        cur = build_attn_no_cache(inp_attn, layer.wo, nullptr, layer.wo_s, Q, K, qkv.V, nullptr, nullptr, nullptr,
                                  kq_scale, il);
        // With decision blocks this never fires, since il stops short of the last layer; those
        // blocks still need every token to attend to. Otherwise the rows are cut after attention,
        // and both operands of the coming addition are cut alike so their shapes match.
        if (il == (int) n_layer - 1 && inp_out_ids != nullptr) {
            cur = nabla_get_rows(ctx0, cur, inp_out_ids);
            inpL = nabla_get_rows(ctx0, inpL, inp_out_ids);
        }
        struct nabla_tensor * ffn_inp = nabla_add(ctx0, cur, inpL);
        cb(ffn_inp, "ffn_inp", il);
        cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_LAYER, il);
        cb(cur, "ffn_norm", il);
        cur = build_ffn(cur, layer.ffn_up, nullptr, nullptr, nullptr, nullptr, nullptr, layer.ffn_down, nullptr,
                        nullptr, nullptr, hparams.ffn_act_type, LLM_FFN_SEQ, il);
        inpL = nabla_add(ctx0, cur, ffn_inp);
    }
    struct nabla_tensor * cur = build_norm(inpL, model->output_norm, nullptr, LLM_NORM_LAYER, -1);
    cb(cur, "final_norm_out", -1);

    if (n_dec > 0) {
        struct nabla_tensor * scores = nullptr;
        for (int64_t t = 0; t < 3; t++) {
            // The offset is in bytes: nb[1] is the stride between rows, so t = 2 skips two rows.
            // The addition below broadcasts this one row over all tokens.
            struct nabla_tensor * row = nabla_view_1d(ctx0, m->type_embd, n_embd, (size_t) t * m->type_embd->nb[1]);
            struct nabla_tensor * S = nabla_add(ctx0, cur, row);
            for (int il = n_reg; il < (int) n_layer; il++) {
                const tarn_layer & layer = model->layers[il];
                struct nabla_tensor * h = build_norm(S, layer.attn_norm, layer.attn_norm_b, LLM_NORM_LAYER, il);
                cb(h, "attn_norm", il);
                llm_graph_qkv qkv;
                build_qkv_simple(qkv, layer, h, n_embd_head, n_head, n_head_kv, il);
                // Q and K go in without rope, unlike in the regular layers, so inp_pos plays no
                // part here.
                h = build_attn_no_cache(inp_attn, layer.wo, layer.bo, layer.wo_s, qkv.Q, qkv.K, qkv.V, nullptr, nullptr,
                                        nullptr, kq_scale, il);
                // Only the local h and S are cut. The shared cur keeps all its tokens, so the next
                // question type starts from the full sequence again.
                if (il == (int) n_layer - 1 && inp_out_ids != nullptr) {
                    h = nabla_get_rows(ctx0, h, inp_out_ids);
                    S = nabla_get_rows(ctx0, S, inp_out_ids);
                }
                struct nabla_tensor * ffn_inp = nabla_add(ctx0, h, S);
                cb(ffn_inp, "ffn_inp", il);
                h = build_norm(ffn_inp, layer.ffn_norm, layer.ffn_norm_b, LLM_NORM_LAYER, il);
                cb(h, "ffn_norm", il);
                h = build_ffn(h, layer.ffn_up, layer.ffn_up_b, nullptr, nullptr, nullptr, nullptr, layer.ffn_down,
                              layer.ffn_down_b, nullptr, nullptr, LLM_FFN_RELU, LLM_FFN_SEQ, il);
                S = nabla_add(ctx0, h, ffn_inp);
            }
            struct nabla_tensor * y = build_norm(S, model->cls_norm, m->cls_norm_b, LLM_NORM_LAYER, -1);
            y = nabla_add(ctx0, build_lora_mm(model->cls, y, nullptr), model->cls_b);
            // The activation is fixed here; the scoring head does not consult cls_act_type.
            y = nabla_gelu_erf(ctx0, y);
            y = nabla_add(ctx0, build_lora_mm(model->cls_out, y, nullptr), model->cls_out_b);
            // Joining along dimension 0 widens each output row from 1 to 2 to 3 scores while the
            // number of rows stays the same. Score t in a row therefore belongs to question type
            // t.
            scores = scores == nullptr ? y : nabla_concat(ctx0, scores, y, 0);
        }
        cur = scores;
        cb(cur, "decision_scores", -1);
    }
    // Scores leave through the embedding slot, which is why the output width was fixed at 3 when
    // the hyper-parameters were loaded.
    res->t_embd = cur;
    nabla_graph_expand(gf, cur);
}

extern const tarn_arch_record tarn_arch_record_modern_bert = {{LLM_ARCH_MODERN_BERT},
                                                              tarn_arch_make<tarn_model_modern_bert>};
