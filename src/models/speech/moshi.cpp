// "moshi": the base decoder whose head may cover fewer rows than the vocabulary; the logits of
// the tokens beyond it are -inf so they are never sampled.
#include "speech.h"

#include "base/tarn-impl.h"

#include <cmath>
#include <stdexcept>

void tarn_model_moshi::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    // read and kept; attention is not windowed
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hparams.n_swa);
    const uint32_t n = hparams.n_layer();
    type = tarn_model_type_code(n == 16 ? "1B" : n == 24 ? "2B" : "?B");
}

void tarn_model_moshi::load_arch_tensors(tarn_model_loader & ml) {
    const int64_t n_vocab = vocab.n_tokens();
    const struct nabla_tensor * meta = ml.get_tensor_meta("output.weight");
    const int64_t n_out = meta != nullptr ? meta->ne[1] : n_vocab;
    if (n_out <= 0 || n_out > n_vocab) {
        throw std::runtime_error(tarn_format("tensor 'output.weight' has invalid head size %lld (vocab size %lld)",
                                             (long long) n_out, (long long) n_vocab));
    }
    tarn_create_square_attn_weights(this, n_out);
}

std::unique_ptr<llm_graph_context> tarn_model_moshi::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_moshi::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    struct nabla_tensor * inpL = tarn_decoder_layers(*this, tarn_swiglu_decoder_recipe(*this));

    struct nabla_tensor * cur = build_norm(inpL, model->output_norm, nullptr, LLM_NORM_RMS, -1);
    cb(cur, "result_norm", -1);
    res->t_embd = cur;
    cur = build_lora_mm(model->output, cur, model->output_s);
    const int64_t n_vocab = model->tok_embd->ne[1];
    const int64_t n_out = cur->ne[0];
    if (n_vocab > n_out) {
        // a -inf block for the tokens the head does not cover, from one value of a weight
        struct nabla_tensor * one = nabla_view_1d(ctx0, model->output_norm, 1, 0);
        struct nabla_tensor * pad = nabla_scale_bias(ctx0, one, 0.0f, -INFINITY);
        pad = nabla_repeat_4d(ctx0, pad, n_vocab - n_out, cur->ne[1], 1, 1);
        cur = nabla_concat(ctx0, cur, pad, 0);
    }
    cb(cur, "result_output", -1);
    res->t_logits = cur;
}

extern const tarn_arch_record tarn_arch_record_moshi = {{LLM_ARCH_MOSHI}, tarn_arch_make<tarn_model_moshi>};
