// "nomic-bert" and "nomic-bert-moe": post-norm BERT encoders with rope. The token-type row 0 joins
// every token embedding before the embedding norm; each layer adds its attention and feed-forward
// outputs to their inputs and layer-norms the sums. nomic-bert runs SiLU-gated blocks, nomic-bert-moe
// biased GELU blocks and, on every n-th layer from layer 1, GELU experts without a gate matrix.
#include "models.h"

#include <cmath>
#include <stdexcept>
#include <string>

// Loads and builds two encoder variants in one class, told apart by the arch value. is_moe_layer
// decides at load time which layers get expert tensors; the graph does not ask it again but tests
// whether the router weight ffn_gate_inp is set. The norm weights live in per-layer vectors on
// this class, so the graph constructor casts the model pointer to reach them. The run ends in
// embeddings, and no logits are produced.
bool tarn_nomic_bert_base::is_moe_layer(uint32_t il) const {
    return arch == LLM_ARCH_NOMIC_BERT_MOE && hparams.moe_every_n_layers != 0 && il % hparams.moe_every_n_layers == 1;
}

void tarn_nomic_bert_base::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
    const bool moe = arch == LLM_ARCH_NOMIC_BERT_MOE;
    if (moe) {
        // When the period is 0, is_moe_layer returns false before its modulo, so no layer gets
        // experts and nothing divides by zero.
        ml.get_key(LLM_KV_MOE_EVERY_N_LAYERS, hparams.moe_every_n_layers, false);
    }
    type = tarn_size_label(hparams.n_layer(), {{12, moe ? "475M" : "137M"}});
}

void tarn_nomic_bert_base::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    // Checked before any tensor is requested, because the count is a dimension of type_embd. The
    // count is mandatory even though the tensor itself is optional.
    if (vocab.n_token_types() == 0) {
        throw std::runtime_error(std::string(tarn_arch_name(arch)) + " model needs to define token type count");
    }
    const bool moe = arch == LLM_ARCH_NOMIC_BERT_MOE;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t n_ff = hparams.n_ff(0);
    const int64_t n_v = hparams.n_embd_v_gqa(0);
    const int NR = TENSOR_NOT_REQUIRED;
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    // May end up null, in which case the graph leaves out the token-type term.
    type_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_TYPES, "weight", -1, {n_embd, vocab.n_token_types()}, NR);
    tok_norm = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD_NORM_ALT, "weight", -1, {n_embd});
    tok_norm_b = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD_NORM_ALT, "bias", -1, {n_embd});
    attn_out_norm.assign(hparams.n_layer(), nullptr);
    attn_out_norm_b.assign(hparams.n_layer(), nullptr);
    layer_out_norm.assign(hparams.n_layer(), nullptr);
    layer_out_norm_b.assign(hparams.n_layer(), nullptr);
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        // The query width is n_embd itself, so head size times head count has to equal it. K and V
        // share one width.
        create_tensor_qkv(m, layer, il, n_embd, n_embd, n_v, n_v, 0);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_embd, n_embd});
        layer.bo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "bias", il, {n_embd}, NR);
        attn_out_norm[il] = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT_NORM, "weight", il, {n_embd});
        attn_out_norm_b[il] = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT_NORM, "bias", il, {n_embd});
        // With a period of 2, layers 1, 3 and 5 get experts and layers 0, 2 and 4 a dense block.
        if (is_moe_layer((uint32_t) il)) {
            const int64_t n_expert = hparams.n_expert;
            layer.ffn_up_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP_EXPS, "weight", il, {n_embd, n_ff, n_expert});
            layer.ffn_down_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il, {n_ff, n_embd, n_expert});
            // Doubles as the marker of an expert layer: the dense branch never sets it, and the
            // graph picks its block by this pointer.
            layer.ffn_gate_inp = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_INP, "weight", il, {n_embd, n_expert});
        } else {
            layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, n_ff});
            layer.ffn_up_b = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "bias", il, {n_ff}, NR);
            layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd});
            layer.ffn_down_b = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "bias", il, {n_embd}, NR);
            // The dense layers of nomic-bert-moe have no gate matrix, which matches the sequential
            // block the graph builds for them.
            if (!moe) {
                layer.ffn_gate = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE, "weight", il, {n_embd, n_ff});
            }
        }
        layer_out_norm[il] = tarn_arch_tensor(m, LLM_TENSOR_LAYER_OUTPUT_NORM, "weight", il, {n_embd});
        layer_out_norm_b[il] = tarn_arch_tensor(m, LLM_TENSOR_LAYER_OUTPUT_NORM, "bias", il, {n_embd});
    }
}

std::unique_ptr<llm_graph_context> tarn_nomic_bert_base::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

// Each layer adds first and norms afterwards, so what passes from layer to layer is always a
// normed value. No memory is required, unlike in the muse decoders, as attention here runs without
// a cache.
tarn_nomic_bert_base::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    const auto * m = static_cast<const tarn_nomic_bert_base *>(model);
    const bool moe = model->arch == LLM_ARCH_NOMIC_BERT_MOE;
    tarn_require_head_sizes(*this, false);
    const int64_t n_embd_head = hparams.n_embd_head_v(0);
    const float kq_scale = 1.0f / std::sqrt((float) n_embd_head);
    struct nabla_tensor * inp_pos = build_inp_pos();
    struct nabla_tensor * inpL = build_inp_embd(model->tok_embd, 1.0f);
    if (m->type_embd != nullptr) {
        // A view of n_embd values at offset 0 is row 0 of the table. It is broadcast over the
        // tokens, so all of them count as type 0 and no type ids are needed as input.
        inpL = nabla_add(ctx0, inpL, nabla_view_1d(ctx0, m->type_embd, n_embd, 0));
    }
    cb(inpL, "inp_embd", -1);
    inpL = build_norm(inpL, m->tok_norm, m->tok_norm_b, LLM_NORM_LAYER, -1);
    cb(inpL, "inp_norm", -1);
    llm_graph_input_attn_no_cache * inp_attn = build_attn_inp_no_cache();
    struct nabla_tensor * inp_out_ids = build_inp_out_ids();
    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[il];
        llm_graph_qkv qkv;
        build_qkv_simple(qkv, layer, inpL, n_embd_head, n_head, n_head_kv, il);
        // Position enters only here, through Q and K; V stays unrotated.
        struct nabla_tensor * Q = build_rope(qkv.Q, inp_pos, il);
        struct nabla_tensor * K = build_rope(qkv.K, inp_pos, il);
        cb(Q, "Qcur", il);
        cb(K, "Kcur", il);
        cb(qkv.V, "Vcur", il);
        // The output projection and its optional bias are applied inside this call, so the result
        // is back at n_embd and can be added to inpL.
        struct nabla_tensor * cur = build_attn_no_cache(inp_attn, layer.wo, layer.bo, layer.wo_s, Q, K, qkv.V, nullptr,
                                                        nullptr, nullptr, kq_scale, il);
        // In the last layer only the requested rows go on. The cut waits until attention has used
        // all tokens, and it covers both terms so that the sum below still lines up.
        if (il == (int) n_layer - 1 && inp_out_ids != nullptr) {
            cur = nabla_get_rows(ctx0, cur, inp_out_ids);
            inpL = nabla_get_rows(ctx0, inpL, inp_out_ids);
        }
        cur = nabla_add(ctx0, cur, inpL);
        cur = build_norm(cur, m->attn_out_norm[il], m->attn_out_norm_b[il], LLM_NORM_LAYER, il);
        cb(cur, "attn_out_norm", il);
        // Taken after the norm, so the second residual adds the normed attention sum and not the
        // raw one.
        struct nabla_tensor * ffn_inp = cur;
        if (layer.ffn_gate_inp != nullptr) {
            // The null after the up tensor stands for the absent expert gate matrix, and the one
            // after the down tensor for the absent selection bias that muse-spark supplies. The
            // false turns off the renormalizing of the chosen experts' weights.
            cur = build_moe_ffn(cur, layer.ffn_gate_inp, layer.ffn_up_exps, nullptr, layer.ffn_down_exps, nullptr,
                                n_expert, n_expert_used, LLM_FFN_GELU, false, hparams.expert_weights_scale,
                                TARN_EXPERT_GATING_FUNC_SOFTMAX, il);
            cb(cur, "ffn_moe_out", il);
        } else if (moe) {
            // Sequential form: up with bias, GELU, then down with bias. A bias the file lacks is
            // null here.
            cur = build_ffn(cur, layer.ffn_up, layer.ffn_up_b, nullptr, nullptr, nullptr, nullptr, layer.ffn_down,
                            layer.ffn_down_b, nullptr, nullptr, LLM_FFN_GELU, LLM_FFN_SEQ, il);
        } else {
            // the optional up and down biases are loaded but not part of this block
            cur = build_ffn(cur, layer.ffn_up, nullptr, nullptr, layer.ffn_gate, nullptr, nullptr, layer.ffn_down,
                            nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
        }
        cb(cur, "ffn_out", il);
        cur = nabla_add(ctx0, cur, ffn_inp);
        cur = build_norm(cur, m->layer_out_norm[il], m->layer_out_norm_b[il], LLM_NORM_LAYER, il);
        cb(cur, "layer_out", il);
        inpL = cur;
    }
    cb(inpL, "result_embd", -1);
    // Holds the last layer's normed output, with one row per requested token, or per input token
    // when inp_out_ids is null.
    res->t_embd = inpL;
    // Adds the final node and everything it depends on to the graph; without this the tensors
    // above would be described but not computed.
    nabla_graph_expand(gf, inpL);
}
