// "deepseek": leading dense layers, then softmax-routed experts plus shared experts; plain
// attention over the KV cache.
#include "deepseek.h"

// Reads the hyperparameters, creates the weights and builds the compute graph of a decoder whose
// layers switch feed-forward kind at n_layer_dense_lead. The hyperparameters have to be loaded
// first, because the tensor shapes and the layer split come from them. The tensor loader and the
// graph test the layer index against the same bound, so a change to one split must be made in the
// other, or a layer would be built from weights it was not given.
void tarn_model_deepseek::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    tarn_read_shared_expert_keys(hparams, ml);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hparams.expert_weights_scale, false);
    tarn_check_expert_routing(hparams, ml, false);
    // The label follows from layer 0's expert width: 1408 gives "16B", and an unlisted width falls
    // through to "?B" instead of stopping the load.
    const uint32_t w = hparams.n_ff_exp(0);
    type = tarn_model_type_code(w == 1408 ? "16B" : w == 1792 ? "20B" : "?B");
}

void tarn_model_deepseek::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    // Widths are taken from layer 0 and reused for every layer the loop creates.
    const int64_t n_embd_v_gqa = hparams.n_embd_v_gqa(0);
    const int64_t n_ff_exp = hparams.n_ff_exp(0);
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    tarn_create_tied_output(m, n_embd, n_vocab);
    lx.assign(hparams.n_layer_all, tarn_shexp_layer());
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        create_tensor_qkv(m, layer, il, n_embd, n_embd, n_embd_v_gqa, n_embd_v_gqa, 0);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_embd, n_embd});
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        // With n_layer_dense_lead = 1, layer 0 is dense and experts start at layer 1.
        if (il < (int) hparams.n_layer_dense_lead) {
            tarn_create_dense_ffn(m, layer, il, hparams.n_ff(0));
        } else {
            // The shared experts' width is a multiple of one expert's: 1408 with 2 shared experts
            // gives 2816.
            tarn_create_shared_expert_layer(m, layer, il, n_ff_exp, n_ff_exp * hparams.n_expert_shared, nullptr, false);
        }
    }
}

std::unique_ptr<llm_graph_context> tarn_model_deepseek::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_deepseek::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    tarn_moe_decoder_recipe r;
    r.check_rot = true;
    r.ffn_out_name = "ffn_out";
    // Captures the graph under construction, and the recipe is a local, so the layers are built
    // before the constructor returns.
    r.ffn = [this](struct nabla_tensor * cur, int il) {
        if (il < (int) hparams.n_layer_dense_lead) {
            return tarn_build_dense_ffn(*this, cur, il);
        }
        return tarn_build_shared_expert_ffn(*this, cur, il, nullptr, false, TARN_EXPERT_GATING_FUNC_SOFTMAX);
    };
    tarn_moe_decoder_output(*this, tarn_decoder_layers(*this, r));
}

// A namespace-scope const has internal linkage by default; extern makes the record visible to
// other translation units.
extern const tarn_arch_record tarn_arch_record_deepseek = {{LLM_ARCH_DEEPSEEK}, tarn_arch_make<tarn_model_deepseek>};
