// "apertus": an RMS-norm decoder with per-head query and key norms before rope and an ungated
// up/down block whose activation is xIELU with per-layer parameters.
#include "dense.h"

// Reads the per-layer activation parameters, creates the weights and describes the decoder as a
// recipe for the shared layer builder. The recipe carries the options for norms and labels plus a
// callback for the feed-forward block. That callback uses the layer index to pick both the weights
// and the four activation values, so the arrays filled while loading settings must cover each
// layer the graph builds.
void tarn_model_apertus::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    const uint32_t n = hparams.n_layer();
    // All four parameters are requested for n layers, because the graph indexes each of them by
    // layer.
    ml.get_key_or_arr(LLM_KV_XIELU_ALPHA_N, hparams.xielu_alpha_n, n);
    ml.get_key_or_arr(LLM_KV_XIELU_ALPHA_P, hparams.xielu_alpha_p, n);
    ml.get_key_or_arr(LLM_KV_XIELU_BETA, hparams.xielu_beta, n);
    ml.get_key_or_arr(LLM_KV_XIELU_EPS, hparams.xielu_eps, n);
    type = tarn_size_label(hparams.n_layer(), {{32, "8B"}});
}

void tarn_model_apertus::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t hd = hparams.n_embd_head_k(0);
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    output = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT, "weight", -1, {n_embd, n_vocab});
    for (int il = 0; il < (int) hparams.n_layer_all; il++) {
        tarn_layer & layer = layers[il];
        // The feed-forward width is read per layer, so layers may differ in it; the up and down
        // matrices of one layer share the value.
        const int64_t n_ff = hparams.n_ff(il);
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        tarn_create_rope_factors(m, layer, il, hparams.n_rot(0));
        create_tensor_qkv(m, layer, il, n_embd, hd * hparams.n_head(il), hparams.n_embd_v_gqa(il),
                          hparams.n_embd_v_gqa(il), 0);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {hd * hparams.n_head(il), n_embd});
        // The bias is optional, and the recipe turns on attn_out_bias to match.
        layer.bo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "bias", il, {n_embd}, TENSOR_NOT_REQUIRED);
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd});
        layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, n_ff});
        // the norm biases some files carry are loaded and not used
        layer.attn_q_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_NORM, "weight", il, {hd});
        tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_NORM, "bias", il, {hd}, TENSOR_NOT_REQUIRED);
        // The weight has hd values, the size of one head, so all heads of a layer share the same
        // scale vector, as they do for the queries.
        layer.attn_k_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K_NORM, "weight", il, {hd});
        tarn_arch_tensor(m, LLM_TENSOR_ATTN_K_NORM, "bias", il, {hd}, TENSOR_NOT_REQUIRED);
    }
}

std::unique_ptr<llm_graph_context> tarn_model_apertus::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_apertus::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    tarn_moe_decoder_recipe r;
    r.qk_norm = tarn_decoder_qk_norm::head;
    r.check_rot = true;
    r.name_attn_out = true;
    r.attn_out_bias = true;
    r.ffn_out_name = "ffn_down";
    // The callback captures this for the model, the settings and the graph context. It is used
    // while the constructor runs, through tarn_decoder_layers below.
    r.ffn = [this](struct nabla_tensor * cur, int il) {
        const tarn_layer & layer = model->layers[il];
        struct nabla_tensor * up = build_lora_mm(layer.ffn_up, cur);
        cb(up, "ffn_up", il);
        // The activation works on the widened values, between the up and down projections, and its
        // four numbers are plain settings, not weight tensors.
        struct nabla_tensor * act = nabla_xielu(ctx0, up, hparams.xielu_alpha_n[il], hparams.xielu_alpha_p[il],
                                                hparams.xielu_beta[il], hparams.xielu_eps[il]);
        cb(act, "ffn_xielu", il);
        return build_lora_mm(layer.ffn_down, act);
    };
    // The inner call builds the layers and its result feeds the output stage.
    tarn_moe_decoder_output(*this, tarn_decoder_layers(*this, r));
}

extern const tarn_arch_record tarn_arch_record_apertus = {{LLM_ARCH_APERTUS}, tarn_arch_make<tarn_model_apertus>};
