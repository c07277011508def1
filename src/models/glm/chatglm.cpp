// "chatglm": the RMS-norm decoder whose feed-forward block is a fused SwiGLU over a doubled up
// projection.
#include "glm.h"

void tarn_model_chatglm::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    const uint32_t n_head = hparams.n_head(0);
    const char * label = "?B";
    // Depth picks the family and the head count splits it: 28 layers with 16 heads gives "1.5B"
    // and any other head count "6B", while 40 layers with 24 heads gives "4B", otherwise "9B". Any
    // other depth keeps "?B".
    if (hparams.n_layer() == 28) {
        label = n_head == 16 ? "1.5B" : "6B";
    } else if (hparams.n_layer() == 40) {
        label = n_head == 24 ? "4B" : "9B";
    }
    type = tarn_model_type_code(label);
}

void tarn_model_chatglm::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_ff = hparams.n_ff(0);
    tarn_create_qwen_plain_weights(m, n_embd);
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        // The up projection is twice as wide because SwiGLU splits its output into two halves and
        // multiplies them, one acting as the gate. The product is n_ff wide again, which is the
        // input width of ffn_down, so no separate gate tensor is created.
        layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, 2 * n_ff});
        layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd});
    }
}

std::unique_ptr<llm_graph_context> tarn_model_chatglm::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_chatglm::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    tarn_decoder_recipe r;
    r.allow_host_rows = false;
    r.check_rot = false;
    r.ffn = [this](struct nabla_tensor * cur, int il) {
        const tarn_layer & layer = model->layers[il];
        // The gate arguments stay null since the gate is already half of ffn_up's output. There
        // are no biases or scales either.
        cur = build_ffn(cur, layer.ffn_up, nullptr, nullptr, nullptr, nullptr, nullptr, layer.ffn_down, nullptr,
                        nullptr, nullptr, LLM_FFN_SWIGLU, LLM_FFN_SEQ, il);
        cb(cur, "ffn_out", il);
        return cur;
    };
    tarn_decoder(*this, r);
}

extern const tarn_arch_record tarn_arch_record_chatglm = {{LLM_ARCH_CHATGLM}, tarn_arch_make<tarn_model_chatglm>};
