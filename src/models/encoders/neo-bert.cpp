// "neo-bert": a pre-norm encoder with RMS norms, a fused QKV projection, rope and fused SwiGLU
// blocks; the graph ends in the normed hidden state, which the pooling step turns into embeddings.
#include "encoders.h"

// Reads the norm epsilon, declares the weight tensors and builds the compute graph of an encoder
// that runs attention without a cache. Hyper-parameters have to be loaded before the tensors,
// because the tensor shapes are computed from them. The graph constructor fills a recipe with
// callbacks, and tarn_decoder_layers turns that recipe into the layer stack. The graph stores an
// embedding tensor as its result and sets no logits.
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
    // The classifier tensors carry this flag, so a file without them still loads; the tensors
    // requested without it are mandatory.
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
        // One matrix yields Q, K and V together: n_embd for Q and n_embd_v_gqa each for K and V.
        // With both at 768 the output width is 768 + 2 * 768 = 2304.
        layer.wqkv = tarn_arch_tensor(m, LLM_TENSOR_ATTN_QKV, "weight", il,
                                      {n_embd, n_embd + 2 * (int64_t) hparams.n_embd_v_gqa(0)});
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_embd, n_embd});
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        // Twice n_ff wide because SwiGLU multiplies one half by the other: with n_ff at 2048, 4096
        // values go in and 2048 come out, the width ffn_down takes.
        layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, 2 * n_ff});
        layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd});
    }
}

std::unique_ptr<llm_graph_context> tarn_model_neo_bert::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_neo_bert::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    tarn_decoder_recipe r;
    r.check_rot = false;
    r.embd = [this](struct nabla_tensor * inp, struct nabla_tensor *) {
        cb(inp, "inp_embd", -1);
        return inp;
    };
    r.attn = tarn_decoder_attn::no_cache;
    // the fused SwiGLU: one up projection carries the gate and the value halves
    r.ffn = [this](struct nabla_tensor * cur, int il) {
        const tarn_layer & layer = model->layers[il];
        return build_ffn(cur, layer.ffn_up, nullptr, nullptr, nullptr, nullptr, nullptr, layer.ffn_down, nullptr,
                         nullptr, nullptr, LLM_FFN_SWIGLU, LLM_FFN_SEQ, il);
    };
    struct nabla_tensor * cur =
        build_norm(tarn_decoder_layers(*this, r), model->output_norm, nullptr, LLM_NORM_RMS, -1);
    cb(cur, "result_embd", -1);
    res->t_embd = cur;
    nabla_graph_expand(gf, cur);
}

extern const tarn_arch_record tarn_arch_record_neo_bert = {{LLM_ARCH_NEO_BERT}, tarn_arch_make<tarn_model_neo_bert>};
