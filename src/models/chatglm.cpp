// "chatglm": the RMS-norm decoder whose feed-forward block is a fused SwiGLU over a doubled up
// projection.
#include "models.h"

// Loads the hyper-parameters and weights of the model and builds its graph on the shared qwen
// recipe, replacing the recipe's feed-forward step with its own. The loaders fill hparams first,
// since the tensor shapes are derived from it; the graph then reads the per-layer tensors through
// model->layers. Layer 0's head and feed-forward sizes are used for each layer.
void tarn_model_chatglm::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    const uint32_t n_head = hparams.n_head(0);
    const char * label = "?B";
    // Depth alone is ambiguous, so the head count decides: 28 layers with 16 heads is 1.5B and
    // with another count 6B. Other depths keep "?B".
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
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t n_q = (int64_t) hparams.n_embd_head_k(0) * hparams.n_head(0);
    const int64_t n_ff = hparams.n_ff(0);
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    tarn_create_tied_output(m, n_embd, n_vocab);
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        create_tensor_qkv(m, layer, il, n_embd, n_q, hparams.n_embd_k_gqa(0), hparams.n_embd_v_gqa(0), 0);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_embd, n_embd});
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        // SwiGLU splits its input into two halves and multiplies one, through SiLU, by the other,
        // so the output is half as wide. With n_ff = 4 this projection yields 8 values and
        // ffn_down receives 4.
        layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, 2 * n_ff});
        layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd});
    }
}

std::unique_ptr<llm_graph_context> tarn_model_chatglm::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_chatglm::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    tarn_qwen_recipe r;
    r.check_rot = false;
    // No gate tensor is passed because ffn_up already carries both halves. The lambda holds this,
    // so the recipe must be used while the graph object lives.
    r.ffn = [this](struct nabla_tensor * cur, int il) {
        const tarn_layer & layer = model->layers[il];
        cur = build_ffn(cur, layer.ffn_up, nullptr, nullptr, nullptr, nullptr, nullptr, layer.ffn_down, nullptr,
                        nullptr, nullptr, LLM_FFN_SWIGLU, LLM_FFN_SEQ, il);
        cb(cur, "ffn_out", il);
        return cur;
    };
    tarn_qwen_head(*this, tarn_qwen_layers(*this, r), nullptr, true);
}
