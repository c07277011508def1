// The output head the decoder recipe's users share and small helpers of the Qwen-family loaders.
#include "qwen.h"

// Shared pieces for Qwen-style models: a head that turns the final hidden state into
// res->t_logits, a reader for expert widths, and a creator of the common weights. That creator
// makes the feed-forward norm but no feed-forward projections, which its caller has to add.
struct nabla_tensor * tarn_qwen_head(llm_graph_context & g, struct nabla_tensor * cur, struct nabla_tensor * bias,
                                     bool scaled) {
    cur = g.build_lora_mm(g.model->output, cur, scaled ? g.model->output_s : nullptr);
    if (bias != nullptr) {
        cur = nabla_add(g.ctx0, cur, bias);
    }
    g.cb(cur, "result_output", -1);
    g.res->t_logits = cur;
    return cur;
}

void tarn_qwen_read_expert_width(tarn_hparams & hparams, tarn_model_loader & ml) {
    // The key is optional, and the length covers n_layer_all rather than just n_layer().
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hparams.n_ff_exp_arr, hparams.n_layer_all, false);
}

void tarn_create_qwen_plain_weights(tarn_model_base * m, int64_t n_wo_in) {
    const tarn_hparams & hp = m->hparams;
    const int64_t n_embd = hp.n_embd;
    const int64_t n_vocab = m->vocab.n_tokens();
    const int64_t n_q = (int64_t) hp.n_embd_head_k(0) * hp.n_head(0);
    // Zero means the output projection takes the full Q width, which may differ from n_embd: 32
    // heads of 128 give 4096 even when n_embd is 2560.
    const int64_t n_wo = n_wo_in != 0 ? n_wo_in : n_q;
    m->tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    m->output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    tarn_create_tied_output(m, n_embd, n_vocab);
    for (int il = 0; il < (int) hp.n_layer(); il++) {
        tarn_layer & layer = m->layers[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        create_tensor_qkv(m, layer, il, n_embd, n_q, hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0), 0);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_wo, n_embd});
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
    }
}
