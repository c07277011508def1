// "gpt2": layer-normed decoder with a learned position table, a fused biased QKV projection and
// a biased GELU feed-forward block, residuals in sequence.
#include "classic.h"

#include <cmath>

void tarn_model_gpt2::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
    tarn_require_classic_heads(hparams, false);
    type = tarn_size_label(hparams.n_layer(), {{12, "0.1B"}, {24, "0.4B"}, {36, "0.8B"}, {48, "1.5B"}});
}

void tarn_model_gpt2::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    pos_embd = tarn_arch_tensor(m, LLM_TENSOR_POSITION_EMBD, "weight", -1, {n_embd, (int64_t) hparams.n_ctx_train});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    output_norm_b = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "bias", -1, {n_embd});
    output = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT, "weight", -1, {n_embd, n_vocab}, TENSOR_NOT_REQUIRED);
    output_b = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT, "bias", -1, {n_vocab}, TENSOR_NOT_REQUIRED);
    if (output == nullptr) {
        output = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab}, TENSOR_DUPLICATED);
    }
    tarn_create_classic_layers(m);
}

std::unique_ptr<llm_graph_context> tarn_model_gpt2::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_gpt2::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    tarn_require_memory(*this);
    const auto * self = static_cast<const tarn_model_gpt2 *>(model);
    const uint32_t n_rows = hparams.n_ctx_train;
    tarn_guard_pos_table(*this, n_rows, "gpt2");

    const int64_t n_embd_head = hparams.n_embd_head_v(0);
    struct nabla_tensor * inpL = build_inp_embd(model->tok_embd, 1.0f, false);
    struct nabla_tensor * inp_pos = build_inp_pos();
    llm_graph_input_attn_kv * inp_attn = build_attn_inp_kv();
    struct nabla_tensor * pos = nabla_get_rows(ctx0, self->pos_embd, inp_pos);
    cb(pos, "pos_embd", -1);
    inpL = nabla_add(ctx0, inpL, pos);
    cb(inpL, "inpL", -1);
    struct nabla_tensor * inp_out_ids = build_inp_out_ids();
    const float kq_scale = 1.0f / std::sqrt((float) n_embd_head);

    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[il];
        struct nabla_tensor * cur = build_norm(inpL, layer.attn_norm, layer.attn_norm_b, LLM_NORM_LAYER, il);
        cb(cur, "attn_norm", il);
        llm_graph_qkv qkv;
        build_qkv_simple(qkv, layer, cur, n_embd_head, n_head, n_head_kv, il);
        cb(qkv.Q, "Qcur", il);
        cb(qkv.K, "Kcur", il);
        cb(qkv.V, "Vcur", il);
        cur = build_attn(inp_attn, layer.wo, layer.bo, layer.wo_s, qkv.Q, qkv.K, qkv.V, nullptr, nullptr, nullptr,
                         kq_scale, il);
        if (il == (int) n_layer - 1 && inp_out_ids != nullptr) {
            cur = nabla_get_rows(ctx0, cur, inp_out_ids);
            inpL = nabla_get_rows(ctx0, inpL, inp_out_ids);
        }
        struct nabla_tensor * ffn_inp = nabla_add(ctx0, cur, inpL);
        cb(ffn_inp, "ffn_inp", il);
        cur = build_norm(ffn_inp, layer.ffn_norm, layer.ffn_norm_b, LLM_NORM_LAYER, il);
        cb(cur, "ffn_norm", il);
        cur = build_ffn(cur, layer.ffn_up, layer.ffn_up_b, nullptr, nullptr, nullptr, nullptr, layer.ffn_down,
                        layer.ffn_down_b, nullptr, nullptr, LLM_FFN_GELU, LLM_FFN_SEQ, il);
        cb(cur, "ffn_out", il);
        cur = nabla_add(ctx0, cur, ffn_inp);
        cur = build_cvec(cur, il);
        cb(cur, "l_out", il);
        inpL = cur;
    }
    tarn_classic_output(*this, inpL);
}

extern const tarn_arch_record tarn_arch_record_gpt2 = {{LLM_ARCH_GPT2}, tarn_arch_make<tarn_model_gpt2>};
