// "talkie": a rotary decoder whose RMS norms carry no weights, except a gain per query head after
// the rotation; every layer adds its own multiple of the normed input embedding to its output, and
// the logits are scaled by a fixed factor.
#include "dense.h"

void tarn_model_talkie::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    ml.get_key(LLM_KV_LOGIT_SCALE, hparams.f_logit_scale);
    type = tarn_size_label(hparams.n_layer(), {{40, "13B"}});
}

void tarn_model_talkie::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT, "weight", -1, {n_embd, n_vocab});
    layer_output_scale.assign(hparams.n_layer_all, nullptr);
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        const int64_t n_q = (int64_t) hparams.n_head(il) * hparams.n_embd_head_k(il);
        const int64_t n_v = hparams.n_embd_v_gqa(il);
        const int64_t n_ff = hparams.n_ff(il);
        create_tensor_qkv(m, layer, il, n_embd, n_q, n_v, n_v, 0);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_q, n_embd});
        layer.attn_q_norm =
            tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_NORM, "weight", il, {1, (int64_t) hparams.n_head(il)});
        layer.ffn_gate = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE, "weight", il, {n_embd, n_ff});
        layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, n_ff});
        layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd});
        layer_output_scale[il] = tarn_arch_tensor(m, LLM_TENSOR_LAYER_OUTPUT_SCALE, "weight", il, {1});
    }
}

std::unique_ptr<llm_graph_context> tarn_model_talkie::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_talkie::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    const auto * self = static_cast<const tarn_model_talkie *>(model);
    // The layers hold no norm weights: the recipe's norms then run without them, and only Q has
    // a gain after the rotation.
    tarn_decoder_recipe r;
    r.embd = [this](struct nabla_tensor * inp, struct nabla_tensor *) {
        inp = build_norm(inp, nullptr, nullptr, LLM_NORM_RMS, -1);
        cb(inp, "inp_norm", -1);
        return inp;
    };
    r.qk_norm = tarn_decoder_qk_norm::after_rope;
    r.name_attn_out = true;
    r.side = [this, self](struct nabla_tensor * e0, int il) {
        struct nabla_tensor * t = nabla_mul(ctx0, e0, self->layer_output_scale[il]);
        cb(t, "embd_skip", il);
        return t;
    };
    r.side_from_embd = true;
    r.head = false;
    tarn_decoder(*this, r);
    struct nabla_tensor * cur = nabla_scale(ctx0, build_lora_mm(model->output, res->t_embd), hparams.f_logit_scale);
    cb(cur, "result_output", -1);
    res->t_logits = cur;
}

extern const tarn_arch_record tarn_arch_record_talkie = {{LLM_ARCH_TALKIE}, tarn_arch_make<tarn_model_talkie>};
