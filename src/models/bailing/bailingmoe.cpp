// "bailingmoe": every layer routes through experts (a dense-lead key is read and ignored), the
// head size is the key head size and the attention scale follows the rotary width.
#include "bailing.h"

#include <cmath>

// Loads and builds a decoder in which every layer is an expert layer with an added shared expert.
// Hyperparameter loading checks the routing settings before the tensor shapes are derived from
// them. The graph fills a recipe with the head size, the attention scale and a feed-forward
// callback, and shared helpers build the layers and the output from it.
void tarn_model_bailingmoe::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    tarn_read_shared_expert_keys(hparams, ml);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hparams.expert_weights_scale, false);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hparams.expert_weights_norm, false);
    // no layer is dense whatever the file says; the routing checks see that
    const uint32_t dense = hparams.n_layer_dense_lead;
    // The checks must see zero dense layers, yet the field should keep the value from the file, so
    // it is replaced for the call and put back. A file that says 2 is checked as if layers 0 and 1
    // routed too.
    hparams.n_layer_dense_lead = 0;
    tarn_check_expert_routing(hparams, ml, false);
    hparams.n_layer_dense_lead = dense;
    type = tarn_size_label(hparams.n_layer(), {{28, "16B"}, {88, "290B"}});
}

void tarn_model_bailingmoe::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t n_rot = hparams.n_rot(0);
    const int64_t n_ff_exp = hparams.n_ff_exp(0);
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    output = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT, "weight", -1, {n_embd, n_vocab});
    lx.assign(hparams.n_layer_all, tarn_shexp_layer());
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        // Query, key and value widths are built from n_rot, while the graph splits heads by the
        // key head size, so the two must be equal for the shapes to fit.
        create_tensor_qkv(m, layer, il, n_embd, n_rot * hparams.n_head(0), n_rot * hparams.n_head_kv(0),
                          n_rot * hparams.n_head_kv(0), 0);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_rot * hparams.n_head(0), n_embd});
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        // The shared experts form one block of their summed width: 2 experts of 1408 give 2816.
        tarn_create_shared_expert_layer(m, layer, il, n_ff_exp, n_ff_exp * hparams.n_expert_shared, nullptr, false);
    }
}

std::unique_ptr<llm_graph_context> tarn_model_bailingmoe::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_bailingmoe::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    tarn_moe_decoder_recipe r;
    r.check_heads = false;
    r.n_embd_head = hparams.n_embd_head_k(0);
    // A rotary width of 64 gives a scale of 1/8.
    r.kq_scale = 1.0f / std::sqrt((float) n_rot);
    r.ffn_out_name = "ffn_out";
    r.ffn = [this](struct nabla_tensor * cur, int il) {
        return tarn_build_shared_expert_ffn(*this, cur, il, nullptr, hparams.expert_weights_norm,
                                            TARN_EXPERT_GATING_FUNC_SOFTMAX);
    };
    tarn_moe_decoder_output(*this, tarn_decoder_layers(*this, r));
}

// A const object at namespace scope has internal linkage in C++; extern makes the record visible
// to other source files.
extern const tarn_arch_record tarn_arch_record_bailingmoe = {{LLM_ARCH_BAILINGMOE},
                                                             tarn_arch_make<tarn_model_bailingmoe>};
