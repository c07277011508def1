// "qwen3vl" and "qwen3tts": the qwen3 decoder with interleaved multi-section positions, deepstack
// feature blocks added after the first layers, and an output head that may cover only the last
// token ids of the vocabulary (the others get -inf logits).
#include "qwen.h"

#include <cmath>
#include <stdexcept>
#include <string>

// Hyper-parameters are read first, by a function that the expert variant also calls, because the
// layer weights and the graph are shaped by them. The weight loader then settles how many token
// ids the output head covers and falls back to the token table when no head weight exists. The
// graph runs the shared decoder from a recipe and multiplies the normed result by that head. When
// the head is narrower than the vocabulary, the graph pads the front, so that a logit's index
// remains its token id.
void tarn_qwen3vl_read_common(tarn_hparams & hparams, tarn_model_loader & ml, bool expert_width) {
    ml.get_key(LLM_KV_N_DEEPSTACK_LAYERS, hparams.n_deepstack_layers, false);
    ml.get_key_or_arr(LLM_KV_ROPE_DIMENSION_SECTIONS, hparams.rope_sections, 4, true);
    if (expert_width) {
        tarn_qwen_read_expert_width(hparams, ml);
    }
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    // the last layer's rows are already reduced to the outputs: no deepstack block may meet it
    if (hparams.n_deepstack_layers != 0 && hparams.n_deepstack_layers >= hparams.n_layer()) {
        throw std::runtime_error("n_deepstack_layers (" + std::to_string(hparams.n_deepstack_layers) +
                                 ") must be below the layer count (" + std::to_string(hparams.n_layer()) + ")");
    }
}

void tarn_model_qwen3vl::load_arch_hparams(tarn_model_loader & ml) {
    tarn_qwen3vl_read_common(hparams, ml, false);
    const uint32_t n = hparams.n_layer();
    const char * label = "?B";
    switch (n) {
        case 28: label = "1.7B"; break;
        // The layer count alone cannot tell the two 36-layer sizes apart, so the embedding width
        // decides: 2560 gives "4B", another width "8B". A count outside the cases keeps "?B".
        case 36: label = hparams.n_embd == 2560 ? "4B" : "8B"; break;
        case 64: label = "32B"; break;
        default: break;
    }
    type = tarn_model_type_code(label);
}

void tarn_model_qwen3vl::load_arch_tensors(tarn_model_loader & ml) {
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t n_ff = hparams.n_ff(0);
    const int NR = TENSOR_NOT_REQUIRED;

    // the head size is settled before any weight is created
    int64_t h = arch == LLM_ARCH_QWEN3TTS ? 3072 : n_vocab;
    // The stored shape wins over the default, since a head may cover fewer ids than the
    // vocabulary; ne[1] is its number of output rows.
    if (const struct nabla_tensor * meta = ml.get_tensor_meta("output.weight")) {
        h = meta->ne[1];
    }
    if (h < 1 || h > n_vocab) {
        throw std::runtime_error(tarn_format("tensor 'output.weight' has invalid head size %lld (vocab size %lld)",
                                             (long long) h, (long long) n_vocab));
    }
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    output = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT, "weight", -1, {n_embd, h}, NR);
    // With no stored head the token table is used a second time as the head. It spans n_vocab ids,
    // so the graph then adds no padding.
    if (output == nullptr) {
        output = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab}, TENSOR_DUPLICATED);
    }
    cls_out = tarn_arch_tensor(m, LLM_TENSOR_CLS_OUTPUT, "weight", -1, {n_embd, (int64_t) hparams.n_cls_out}, NR);
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        tarn_create_qk_norm_attn_weights(m, layer, il);
        tarn_create_dense_ffn(m, layer, il, n_ff);
    }
}

std::unique_ptr<llm_graph_context> tarn_model_qwen3vl::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_qwen3vl::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    tarn_decoder_recipe r;
    r.allow_host_rows = false;
    r.qk_norm = tarn_decoder_qk_norm::head;
    r.record_layer_inp = true;
    r.ffn_scales = false;
    r.deepstack = true;
    struct nabla_tensor * cur = tarn_decoder_norm(*this, tarn_decoder_layers(*this, r), r);
    cur = build_lora_mm(model->output, cur, model->output_s);
    const int64_t d = cur->ne[0];
    const int64_t c = model->tok_embd->ne[1];
    // Padding can only fill up to the token table's row count; a wider head would make c - d
    // negative below.
    if (d > c) {
        nabla_abort(__FILE__, __LINE__, "invalid case");
    }
    if (d < c) {
        // the head covers the last d token ids
        struct nabla_tensor * one = nabla_view_1d(ctx0, model->output_norm, 1, 0);
        // One element of an existing weight is enough to make the filler: scaled by 0 and biased
        // by -INFINITY it becomes -inf, then it is repeated. With c = 1000 and d = 300, 700 filler
        // rows go in front and head row 0 lands on token id 700.
        struct nabla_tensor * pad = nabla_scale_bias(ctx0, one, 0.0f, -INFINITY);
        pad = nabla_repeat_4d(ctx0, pad, c - d, cur->ne[1], 1, 1);
        cur = nabla_concat(ctx0, pad, cur, 0);
    }
    cb(cur, "result_output", -1);
    res->t_logits = cur;
}

extern const tarn_arch_record tarn_arch_record_qwen3vl = {{LLM_ARCH_QWEN3VL}, tarn_arch_make<tarn_model_qwen3vl>};
extern const tarn_arch_record tarn_arch_record_qwen3tts = {{LLM_ARCH_QWEN3TTS}, tarn_arch_make<tarn_model_qwen3tts>};
