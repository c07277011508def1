// "neo-bert": a pre-norm encoder with RMS norms, a fused QKV projection, rope and fused SwiGLU
// blocks; the graph ends in the normed hidden state, which the pooling step turns into embeddings.
#include "encoders.h"

#include <cmath>

void tarn_model_neo_bert::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    if (hparams.n_layer() == 28) {
        type = tarn_model_type_code("250M");
    }
}

void tarn_model_neo_bert::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t n_ff = hparams.n_ff(0);
    const int64_t n_cls_out = hparams.n_cls_out;
    const int NR = TENSOR_NOT_REQUIRED;
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    cls = tarn_arch_tensor(m, LLM_TENSOR_CLS, "weight", -1, {n_embd, n_embd}, NR);
    cls_b = tarn_arch_tensor(m, LLM_TENSOR_CLS, "bias", -1, {n_embd}, NR);
    cls_out = tarn_arch_tensor(m, LLM_TENSOR_CLS_OUTPUT, "weight", -1, {n_embd, n_cls_out}, NR);
    cls_out_b = tarn_arch_tensor(m, LLM_TENSOR_CLS_OUTPUT, "bias", -1, {n_cls_out}, NR);
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_ENC_OUTPUT_NORM, "weight", -1, {n_embd});
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        layer.wqkv = tarn_arch_tensor(m, LLM_TENSOR_ATTN_QKV, "weight", il,
                                      {n_embd, n_embd + 2 * (int64_t) hparams.n_embd_v_gqa(0)});
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_embd, n_embd});
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, 2 * n_ff});
        layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd});
    }
}

std::unique_ptr<llm_graph_context> tarn_model_neo_bert::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_neo_bert::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    tarn_require_head_sizes(*this, false);
    const int64_t n_embd_head = hparams.n_embd_head_v(0);
    const float kq_scale = 1.0f / std::sqrt((float) n_embd_head);
    struct nabla_tensor * inp_pos = build_inp_pos();
    struct nabla_tensor * inpL = build_inp_embd(model->tok_embd, 1.0f);
    cb(inpL, "inp_embd", -1);
    llm_graph_input_attn_no_cache * inp_attn = build_attn_inp_no_cache();
    struct nabla_tensor * inp_out_ids = build_inp_out_ids();
    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[il];
        struct nabla_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        llm_graph_qkv qkv;
        build_qkv_simple(qkv, layer, cur, n_embd_head, n_head, n_head_kv, il);
        struct nabla_tensor * Q = build_rope(qkv.Q, inp_pos, il);
        struct nabla_tensor * K = build_rope(qkv.K, inp_pos, il);
        cb(Q, "Qcur", il);
        cb(K, "Kcur", il);
        cb(qkv.V, "Vcur", il);
        cur = build_attn_no_cache(inp_attn, layer.wo, nullptr, layer.wo_s, Q, K, qkv.V, nullptr, nullptr, nullptr,
                                  kq_scale, il);
        cb(cur, "kqv_out", il);
        if (il == (int) n_layer - 1 && inp_out_ids != nullptr) {
            cur = nabla_get_rows(ctx0, cur, inp_out_ids);
            inpL = nabla_get_rows(ctx0, inpL, inp_out_ids);
        }
        struct nabla_tensor * ffn_inp = nabla_add(ctx0, cur, inpL);
        cb(ffn_inp, "ffn_inp", il);
        cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "ffn_norm", il);
        cur = build_ffn(cur, layer.ffn_up, nullptr, nullptr, nullptr, nullptr, nullptr, layer.ffn_down, nullptr,
                        nullptr, nullptr, LLM_FFN_SWIGLU, LLM_FFN_SEQ, il);
        inpL = nabla_add(ctx0, cur, ffn_inp);
    }
    struct nabla_tensor * cur = build_norm(inpL, model->output_norm, nullptr, LLM_NORM_RMS, -1);
    cb(cur, "result_embd", -1);
    res->t_embd = cur;
    nabla_graph_expand(gf, cur);
}

extern const tarn_arch_record tarn_arch_record_neo_bert = {{LLM_ARCH_NEO_BERT}, tarn_arch_make<tarn_model_neo_bert>};
