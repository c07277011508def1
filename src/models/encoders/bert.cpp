// The BERT family's shared encoder graph ("bert", "nomic-bert", "nomic-bert-moe", "jina-bert-v2",
// "jina-bert-v3"), the loaders of bert and the two JINA encoders, and "eurobert". The family is
// post-norm: each layer adds its attention and feed-forward outputs to their inputs and
// layer-norms the sums; the variants differ in positions (learned table, rope or ALiBi), the
// feed-forward block and a few optional norms.
#include "encoders.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace {

// Refuses a zero token type count with a message naming the architecture. It has to run before
// create_inputs, which uses that count as a dimension of the type table.
void require_token_types(const tarn_model_base & m) {
    if (m.vocab.n_token_types() == 0) {
        throw std::runtime_error(std::string(tarn_arch_name(m.arch)) + " model needs to define token type count");
    }
}

}   // namespace

bool tarn_bert_family::is_moe_layer(uint32_t il) const {
    // The zero test comes first because a modulo by zero is undefined. With a period of 2 the
    // expert layers are 1, 3, 5 and so on; layer 0 is dense.
    return hparams.moe_every_n_layers != 0 && il % hparams.moe_every_n_layers == 1;
}

// Loads the embedding tensors and sizes the per-layer side vectors. It must run before the
// per-layer helpers, which write to those vectors by layer index. type_flags lets the caller
// decide whether the token type table may be missing.
void tarn_bert_family::create_inputs(int type_flags) {
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, (int64_t) vocab.n_tokens()});
    type_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_TYPES, "weight", -1, {n_embd, vocab.n_token_types()}, type_flags);
    tok_norm = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD_NORM_ALT, "weight", -1, {n_embd});
    tok_norm_b = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD_NORM_ALT, "bias", -1, {n_embd});
    const size_t n = hparams.n_layer();
    // The null entries mean "not in this model". The shared graph looks up attn_norm_2 for each
    // layer of each variant, so the vector needs its full length even where nothing is loaded into
    // it.
    for (auto * v : {&attn_out_norm, &attn_out_norm_b, &layer_out_norm, &layer_out_norm_b, &attn_q_norm_b,
                     &attn_k_norm_b, &attn_norm_2, &attn_norm_2_b}) {
        v->assign(n, nullptr);
    }
}

// Loads the projections, the output matrix and the norm applied after the attention residual.
// bias_flags covers the output bias alone; both parts of the norm are required.
void tarn_bert_family::create_attention_block(int il, int bias_flags) {
    tarn_model_base * m = this;
    tarn_layer & layer = layers[il];
    const int64_t n_embd = hparams.n_embd;
    // Layer 0 supplies the width for all layers, and keys and values share it.
    const int64_t n_v = hparams.n_embd_v_gqa(0);
    create_tensor_qkv(m, layer, il, n_embd, n_embd, n_v, n_v, 0);
    layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_embd, n_embd});
    layer.bo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "bias", il, {n_embd}, bias_flags);
    attn_out_norm[il] = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT_NORM, "weight", il, {n_embd});
    attn_out_norm_b[il] = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT_NORM, "bias", il, {n_embd});
}

// Loads a feed-forward block without a gate: up to n_ff, then back down to n_embd. A missing bias
// is allowed, and the graph hands the pointers on as they are.
void tarn_bert_family::create_gelu_ffn(int il) {
    tarn_model_base * m = this;
    tarn_layer & layer = layers[il];
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_ff = hparams.n_ff(0);
    layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, n_ff});
    layer.ffn_up_b = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "bias", il, {n_ff}, TENSOR_NOT_REQUIRED);
    layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd});
    layer.ffn_down_b = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "bias", il, {n_embd}, TENSOR_NOT_REQUIRED);
}

// Loads the norm for the sum of feed-forward output and input, the last step of a layer. Weight
// and bias are both required.
void tarn_bert_family::create_layer_out_norm(int il) {
    tarn_model_base * m = this;
    layer_out_norm[il] = tarn_arch_tensor(m, LLM_TENSOR_LAYER_OUTPUT_NORM, "weight", il, {hparams.n_embd});
    layer_out_norm_b[il] = tarn_arch_tensor(m, LLM_TENSOR_LAYER_OUTPUT_NORM, "bias", il, {hparams.n_embd});
}

// The whole family shares this graph; the differences are settled inside it by architecture and by
// which tensors are null.
std::unique_ptr<llm_graph_context> tarn_bert_family::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

// Builds embeddings, a norm, the layers and an embedding result, with no logits. The model must
// derive from tarn_bert_family, because the cast below is unchecked.
tarn_bert_family::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    const auto * m = static_cast<const tarn_bert_family *>(model);
    const tarn_arch a = model->arch;
    const int64_t n_embd_head = hparams.n_embd_head_v(0);
    // Queries and keys are reshaped with the value head size, so the two sizes must agree.
    // Throwing lets a caller catch the error.
    if (n_embd_head != (int64_t) hparams.n_embd_head_k(0)) {
        throw std::runtime_error("NABLA_ASSERT(n_embd_head == hparams.n_embd_head_k()) failed");
    }
    // The usual 1/sqrt(d) attention scale; a head of 64 gives 0.125.
    const float kq_scale = 1.0f / std::sqrt((float) n_embd_head);
    const bool roped = a == LLM_ARCH_NOMIC_BERT || a == LLM_ARCH_NOMIC_BERT_MOE || a == LLM_ARCH_JINA_BERT_V3;

    // jina-bert-v2 has no positions input: its order signal is the attention's ALiBi bias
    struct nabla_tensor * inp_pos = a != LLM_ARCH_JINA_BERT_V2 ? build_inp_pos() : nullptr;
    struct nabla_tensor * pos = nullptr;
    if (a == LLM_ARCH_BERT) {
        // The learned table has a fixed number of rows and a position is used as a row index, so
        // the guard is given the table's length before the lookup is built.
        tarn_guard_pos_table(*this, (uint32_t) m->pos_embd->ne[1], "bert");
        pos = nabla_get_rows(ctx0, m->pos_embd, inp_pos);
        nabla_graph_expand_no_compute(gf, pos);   // ahead of the embedding nodes
    }
    struct nabla_tensor * inpL = build_inp_embd(model->tok_embd, 1.0f, false);
    if (m->type_embd != nullptr) {
        // Only row 0 of the table is used: each token is treated as type 0, and no type ids are
        // taken as input.
        inpL = nabla_add(ctx0, inpL, nabla_view_1d(ctx0, m->type_embd, n_embd, 0));
    }
    if (pos != nullptr) {
        inpL = nabla_add(ctx0, pos, inpL);
    }
    cb(inpL, "inp_embd", -1);
    // The layers do not norm their input, so the summed embeddings are normed here to give layer 0
    // input of the same kind as the later layers get.
    inpL = build_norm(inpL, m->tok_norm, m->tok_norm_b, LLM_NORM_LAYER, 0);
    cb(inpL, "inp_norm", 0);

    // There is no KV cache, so tokens attend only within the current ubatch, and a text split over
    // several would lose context.
    llm_graph_input_attn_no_cache * inp_attn = build_attn_inp_no_cache();
    struct nabla_tensor * inp_out_ids = build_inp_out_ids();
    // Its own loop: post-norm, each residual sum is layer-normed rather than the input of each block.
    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[il];
        llm_graph_qkv qkv;
        build_qkv_simple(qkv, layer, inpL, n_embd_head, hparams.n_head(0), hparams.n_head_kv(0), il);
        struct nabla_tensor * Q = qkv.Q;
        struct nabla_tensor * K = qkv.K;
        // the optional Q/K norms run over the whole projection width, not per head
        if (layer.attn_q_norm != nullptr) {
            // Joins the heads of a token into one row for the norm and splits them again: 12 heads
            // of 64 become 768 wide. The head count is read from the tensor since keys may have
            // fewer heads than queries. The copy is there because a reshape needs contiguous data.
            const int64_t h = Q->ne[1];
            Q = build_norm(nabla_reshape_2d(ctx0, nabla_cont(ctx0, Q), n_embd_head * h, n_tokens), layer.attn_q_norm,
                           m->attn_q_norm_b[il], LLM_NORM_LAYER, il);
            Q = nabla_reshape_3d(ctx0, Q, n_embd_head, h, n_tokens);
        }
        if (layer.attn_k_norm != nullptr) {
            const int64_t h = K->ne[1];
            K = build_norm(nabla_reshape_2d(ctx0, nabla_cont(ctx0, K), n_embd_head * h, n_tokens), layer.attn_k_norm,
                           m->attn_k_norm_b[il], LLM_NORM_LAYER, il);
            K = nabla_reshape_3d(ctx0, K, n_embd_head, h, n_tokens);
        }
        // Rotation comes after the optional norms, so the norm does not act on rotated vectors.
        // Values carry no position.
        if (roped) {
            Q = build_rope(Q, inp_pos, il);
            K = build_rope(K, inp_pos, il);
        }
        cb(Q, "Qcur", il);
        cb(K, "Kcur", il);
        cb(qkv.V, "Vcur", il);
        struct nabla_tensor * cur = build_attn_no_cache(inp_attn, layer.wo, layer.bo, layer.wo_s, Q, K, qkv.V, nullptr,
                                                        nullptr, nullptr, kq_scale, il);
        cb(cur, "kqv_out", il);
        // In the last layer only the requested rows go on, which saves feed-forward work on the
        // others. It happens after attention, which still needs all tokens as keys and values.
        // Both tensors are cut because they are added next and must have equal rows.
        if (il == (int) n_layer - 1 && inp_out_ids != nullptr) {
            cur = nabla_get_rows(ctx0, cur, inp_out_ids);
            inpL = nabla_get_rows(ctx0, inpL, inp_out_ids);
        }
        cur = build_norm(nabla_add(ctx0, cur, inpL), m->attn_out_norm[il], m->attn_out_norm_b[il], LLM_NORM_LAYER, il);
        if (m->attn_norm_2[il] != nullptr) {
            // Adds the layer's input a second time, now to the already normed sum, and norms
            // again. Among the loaders here only jina-bert-v2 fills this norm, and it may be
            // absent there too.
            cur = build_norm(nabla_add(ctx0, cur, inpL), m->attn_norm_2[il], m->attn_norm_2_b[il], LLM_NORM_LAYER, il);
        }
        cb(cur, "ffn_inp", il);
        // Keep the normed attention result: it is both the feed-forward input and the residual
        // added at the end of the layer.
        struct nabla_tensor * ffn_inp = cur;
        // Tested before the architecture, so a mixed model takes this branch on its expert layers
        // and the GELU branch below on its dense ones.
        if (m->is_moe_layer((uint32_t) il)) {
            cur = build_moe_ffn(cur, layer.ffn_gate_inp, layer.ffn_up_exps, nullptr, layer.ffn_down_exps, nullptr,
                                n_expert, hparams.n_expert_used(0), LLM_FFN_GELU, false, hparams.expert_weights_scale,
                                TARN_EXPERT_GATING_FUNC_SOFTMAX, il);
            cb(cur, "ffn_moe_out", il);
        } else if (a == LLM_ARCH_BERT || a == LLM_ARCH_NOMIC_BERT_MOE || a == LLM_ARCH_JINA_BERT_V3) {
            cur = build_ffn(cur, layer.ffn_up, layer.ffn_up_b, nullptr, nullptr, nullptr, nullptr, layer.ffn_down,
                            layer.ffn_down_b, nullptr, nullptr, LLM_FFN_GELU, LLM_FFN_SEQ, il);
            cb(cur, "ffn_out", il);
        } else if (a == LLM_ARCH_JINA_BERT_V2) {
            // an up projection twice n_ff wide without a gate carries both halves of the GEGLU
            const bool fused = layer.ffn_gate == nullptr && layer.ffn_up->ne[1] != (int64_t) hparams.n_ff(0);
            // GEGLU multiplies one half of the up output by the activated other half, so 6144 wide
            // becomes 3072, the input width of ffn_down. With a separate gate, or an up projection
            // of plain n_ff width, GELU is used instead.
            cur =
                build_ffn(cur, layer.ffn_up, layer.ffn_up_b, nullptr, layer.ffn_gate, nullptr, nullptr, layer.ffn_down,
                          layer.ffn_down_b, nullptr, nullptr, fused ? LLM_FFN_GEGLU : LLM_FFN_GELU, LLM_FFN_PAR, il);
            cb(cur, "ffn_out", il);
        } else {
            // nomic-bert: the optional up and down biases are loaded but not part of this block
            cur = build_ffn(cur, layer.ffn_up, nullptr, nullptr, layer.ffn_gate, nullptr, nullptr, layer.ffn_down,
                            nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            cb(cur, "ffn_out", il);
        }
        // The output is already normed, so it feeds the next layer directly and needs no final
        // norm after the loop.
        inpL = build_norm(nabla_add(ctx0, cur, ffn_inp), m->layer_out_norm[il], m->layer_out_norm_b[il], LLM_NORM_LAYER,
                          il);
    }
    cb(inpL, "result_embd", -1);
    res->t_embd = inpL;
}

// ---- bert ----

void tarn_model_bert::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
    const uint32_t n = hparams.n_layer();
    const char * label = "?B";
    // The layer count picks a size label, and only at 12 layers does the width matter: 384 gives
    // 33M, 768 gives 109M. Other shapes keep "?B" and still load.
    if (n == 3) {
        label = "17M";
    } else if (n == 6) {
        label = "22M";
    } else if (n == 12) {
        label = hparams.n_embd == 384 ? "33M" : (hparams.n_embd == 768 ? "109M" : "?B");
    } else if (n == 24) {
        label = "335M";
    }
    type = tarn_model_type_code(label);
}

void tarn_model_bert::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    // Required even though the type table itself is optional below.
    require_token_types(*this);
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    // A file that states no classifier outputs gets a width of 1, so the optional output tensors
    // never have an empty dimension.
    const int64_t n_cls_out = std::max<int64_t>(1, (int64_t) hparams.n_cls_out);
    const int NR = TENSOR_NOT_REQUIRED;
    create_inputs(NR);
    // One row per trained position. The graph guards against this row count, so n_ctx_train bounds
    // the usable positions.
    pos_embd = tarn_arch_tensor(m, LLM_TENSOR_POSITION_EMBD, "weight", -1, {n_embd, (int64_t) hparams.n_ctx_train});
    // The classifier is optional and comes in two stages, n_embd to n_embd and then to the output
    // count. The shared graph ends at the embeddings and does not apply it.
    cls = tarn_arch_tensor(m, LLM_TENSOR_CLS, "weight", -1, {n_embd, n_embd}, NR);
    cls_b = tarn_arch_tensor(m, LLM_TENSOR_CLS, "bias", -1, {n_embd}, NR);
    cls_out = tarn_arch_tensor(m, LLM_TENSOR_CLS_OUTPUT, "weight", -1, {n_embd, n_cls_out}, NR);
    cls_out_b = tarn_arch_tensor(m, LLM_TENSOR_CLS_OUTPUT, "bias", -1, {n_cls_out}, NR);
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        create_attention_block(il, NR);
        create_gelu_ffn(il);
        create_layer_out_norm(il);
    }
}

// ---- jina-bert-v2 and jina-bert-v3 ----

void tarn_model_jina_bert_v2::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
    hparams.f_max_alibi_bias = 8.0f;   // fixed, whatever the file says
    type = tarn_size_label(hparams.n_layer(), {{4, "33M"}, {12, "137M"}});
}

// Lists its layer tensors itself instead of using the attention and feed-forward helpers, since it
// adds optional query and key norms, a second attention norm and a gate, and the up projection's
// width depends on the file.
void tarn_model_jina_bert_v2::load_arch_tensors(tarn_model_loader & ml) {
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_ff = hparams.n_ff(0);
    const int64_t n_v = hparams.n_embd_v_gqa(0);
    const int NR = TENSOR_NOT_REQUIRED;
    // Passing 0 makes the token type table mandatory, unlike in bert and jina-bert-v3.
    create_inputs(0);
    // The classifier here is one stage, straight from n_embd to a single value.
    cls = tarn_arch_tensor(m, LLM_TENSOR_CLS, "weight", -1, {n_embd, 1}, NR);
    cls_b = tarn_arch_tensor(m, LLM_TENSOR_CLS, "bias", -1, {1}, NR);
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        create_tensor_qkv(m, layer, il, n_embd, n_embd, n_v, n_v, 0);
        // The norm is n_embd wide rather than one head wide, which is why the graph flattens the
        // heads before applying it.
        layer.attn_q_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_NORM, "weight", il, {n_embd}, NR);
        attn_q_norm_b[il] = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_NORM, "bias", il, {n_embd}, NR);
        layer.attn_k_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K_NORM, "weight", il, {n_embd}, NR);
        attn_k_norm_b[il] = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K_NORM, "bias", il, {n_embd}, NR);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_embd, n_embd});
        layer.bo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "bias", il, {n_embd});
        attn_out_norm[il] = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT_NORM, "weight", il, {n_embd});
        attn_out_norm_b[il] = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT_NORM, "bias", il, {n_embd});
        attn_norm_2[il] = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM_2, "weight", il, {n_embd}, NR);
        attn_norm_2_b[il] = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM_2, "bias", il, {n_embd}, NR);
        // Whether this tensor is present later decides how the graph reads a wide up projection,
        // so a missing gate is not an error.
        layer.ffn_gate = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE, "weight", il, {n_embd, n_ff}, NR);
        // the up projection may carry the gate too (twice n_ff wide)
        int64_t n_ffn_up = n_ff;
        // The file's own shape is read before the tensor is requested, since the shape to ask for
        // depends on it. Without metadata the request keeps n_ff.
        const struct nabla_tensor * meta =
            ml.get_tensor_meta(tarn_tn_str(tarn_tn{arch, LLM_TENSOR_FFN_UP, "weight", il, -1}));
        if (meta != nullptr) {
            n_ffn_up = meta->ne[1];
            // With n_ff = 3072 only 3072 and 6144 pass; a width such as 4096 would fit neither
            // feed-forward form.
            if (n_ffn_up != n_ff && n_ffn_up != n_ff * 2) {
                // refused at load rather than aborting the process
                throw std::runtime_error("NABLA_ASSERT(n_ffn_up == n_ff || n_ffn_up == n_ff * 2) failed");
            }
        }
        layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, n_ffn_up});
        layer.ffn_up_b = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "bias", il, {n_ffn_up}, NR);
        // The input stays n_ff in both layouts, since GEGLU halves a doubled up projection first.
        // The up bias, in contrast, follows the doubled width.
        layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd});
        layer.ffn_down_b = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "bias", il, {n_embd});
        create_layer_out_norm(il);
    }
}

void tarn_model_jina_bert_v3::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
    type = tarn_size_label(hparams.n_layer(), {{24, "558M"}});
}

// Same layers as bert, but with no position table, because the graph rotates queries and keys
// instead, and no classifier tensors.
void tarn_model_jina_bert_v3::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    require_token_types(*this);
    create_inputs(TENSOR_NOT_REQUIRED);
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        create_attention_block(il, TENSOR_NOT_REQUIRED);
        create_gelu_ffn(il);
        create_layer_out_norm(il);
    }
}

// ---- eurobert ----

void tarn_model_eurobert::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    type = tarn_size_label(hparams.n_layer(), {{12, "0.1B"}});
}

// A pre-norm layout: the two norms of a layer belong to the inputs of its blocks, and one output
// norm closes the stack. There is no position or token type table.
void tarn_model_eurobert::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t n_ff = hparams.n_ff(0);
    const int64_t n_v = hparams.n_embd_v_gqa(0);
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        create_tensor_qkv(m, layer, il, n_embd, n_embd, n_v, n_v, 0);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_embd, n_embd});
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        layer.ffn_gate = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE, "weight", il, {n_embd, n_ff});
        layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, n_ff});
        layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd});
    }
}

std::unique_ptr<llm_graph_context> tarn_model_eurobert::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

// Runs the shared decoder layers as an encoder by filling in a recipe, then norms the result and
// publishes it as embeddings, without logits.
tarn_model_eurobert::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    // The head sizes are compared here, ahead of the layers, and the recipe's own check is
    // switched off below.
    tarn_graph_require(hparams.n_embd_head_v(0) == hparams.n_embd_head_k(0), "n_embd_head == hparams.n_embd_head_k()");
    tarn_decoder_recipe r;
    r.check_heads = false;
    r.allow_host_rows = false;
    // Hands the embeddings on unscaled and just labels them. The lambda captures this, which is
    // fine as the recipe lives no longer than the constructor.
    r.embd = [this](struct nabla_tensor * inp, struct nabla_tensor *) {
        cb(inp, "inp_embd", -1);
        return inp;
    };
    // As in the BERT graph, attention works without a KV cache.
    r.attn = tarn_decoder_attn::no_cache;
    r.ffn_scales = false;
    // Pre-norm layers leave the final residual sum unnormed, so this norm is needed before the
    // result can serve as an embedding.
    struct nabla_tensor * cur =
        build_norm(tarn_decoder_layers(*this, r), model->output_norm, nullptr, LLM_NORM_RMS, -1);
    cb(cur, "result_embd", -1);
    res->t_embd = cur;
}

// A const object at namespace scope has internal linkage by default; extern makes these records
// reachable from other source files. The nomic variants share the graph above but have no record
// here.
extern const tarn_arch_record tarn_arch_record_bert = {{LLM_ARCH_BERT}, tarn_arch_make<tarn_model_bert>};
extern const tarn_arch_record tarn_arch_record_jina_bert_v2 = {{LLM_ARCH_JINA_BERT_V2},
                                                               tarn_arch_make<tarn_model_jina_bert_v2>};
extern const tarn_arch_record tarn_arch_record_jina_bert_v3 = {{LLM_ARCH_JINA_BERT_V3},
                                                               tarn_arch_make<tarn_model_jina_bert_v3>};
extern const tarn_arch_record tarn_arch_record_eurobert = {{LLM_ARCH_EUROBERT}, tarn_arch_make<tarn_model_eurobert>};
