// "jais2": layer-normed decoder with neox rope and a squared-ReLU block; every product with a
// layer's attention output or down projection runs at raised precision.
#include "classic.h"

namespace {

// The precision value the products of those two weights carry.
constexpr int32_t JAIS2_WEIGHT_PREC = 15;

}   // namespace

void tarn_model_jais2::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
    // The label depends on the layer count alone: 32 layers give "8B" and 68 give "70B".
    type = tarn_size_label(hparams.n_layer(), {{32, "8B"}, {68, "70B"}});
}

void tarn_model_jais2::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    // Query width is head size times head count, so it need not equal n_embd: 26 heads of 128 give
    // 3328. The output projection below takes this width in and returns n_embd. All widths are
    // read from layer 0, so each layer is created with the same shapes.
    const int64_t n_embd_q = (int64_t) hparams.n_embd_head_k(0) * hparams.n_head(0);
    const int64_t n_embd_k_gqa = hparams.n_embd_k_gqa(0);
    const int64_t n_embd_v_gqa = hparams.n_embd_v_gqa(0);
    const int64_t n_ff = hparams.n_ff(0);
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    output_norm_b = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "bias", -1, {n_embd});
    tarn_create_tied_output(m, n_embd, n_vocab);
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        layer.attn_norm_b = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "bias", il, {n_embd});
        create_tensor_qkv(m, layer, il, n_embd, n_embd_q, n_embd_k_gqa, n_embd_v_gqa, 0);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_embd_q, n_embd});
        layer.bo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "bias", il, {n_embd});
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        layer.ffn_norm_b = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "bias", il, {n_embd});
        layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, n_ff});
        layer.ffn_up_b = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "bias", il, {n_ff});
        layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd});
        layer.ffn_down_b = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "bias", il, {n_embd});
        // The map is keyed by tensor pointer, so this has to follow the creation of both weights.
        // The null test keeps a null pointer from becoming a key.
        for (struct nabla_tensor * w : {layer.wo, layer.ffn_down}) {
            if (w != nullptr) {
                weight_op_prec[w] = JAIS2_WEIGHT_PREC;
            }
        }
    }
}

std::unique_ptr<llm_graph_context> tarn_model_jais2::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_jais2::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    // The constructor adds no nodes itself until the last call; it fills a recipe that the shared
    // decoder loop reads.
    tarn_decoder_recipe r;
    r.norm = LLM_NORM_LAYER;
    r.norm_bias = true;
    r.q_rope_name = "Qcur_rope";
    r.k_rope_name = "Kcur_rope";
    r.attn_out_bias = true;
    // The lambda captures this graph and is called with a layer index while the decoder runs. The
    // null arguments leave out the gate, so the block is up projection, activation, then down
    // projection, with a bias on both projections.
    r.ffn = [this](struct nabla_tensor * cur, int il) {
        const tarn_layer & layer = model->layers[il];
        cur = build_ffn(cur, layer.ffn_up, layer.ffn_up_b, nullptr, nullptr, nullptr, nullptr, layer.ffn_down,
                        layer.ffn_down_b, nullptr, nullptr, LLM_FFN_RELU_SQR, LLM_FFN_SEQ, il);
        cb(cur, "ffn_out", il);
        return cur;
    };
    // Every recipe field must be set before this call, since it builds the layers from them.
    tarn_decoder(*this, r);
}

// A const object at namespace scope has internal linkage by default; extern makes this record
// visible to other translation units.
extern const tarn_arch_record tarn_arch_record_jais2 = {{LLM_ARCH_JAIS2}, tarn_arch_make<tarn_model_jais2>};
