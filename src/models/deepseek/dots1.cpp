// "dots1": the deepseek layout with per-head Q/K RMS norms, NeoX rope, an optional expert
// selection bias and the file's routing settings.
#include "deepseek.h"

// Sets up an experts decoder in three steps: the hyperparameters are read and checked, the weights
// are created with sizes taken from them, and the graph is described as a recipe that shared
// decoder helpers run. Creation and graph both compare the layer index with n_layer_dense_lead, so
// the two tests must change together. The selection bias lives in lx, beside the common layer
// struct, and reaches the graph through the feed-forward callback.
void tarn_model_dots1::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    tarn_read_shared_expert_keys(hparams, ml);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hparams.expert_weights_scale, false);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hparams.expert_weights_norm, false);
    ml.get_key(LLM_KV_EXPERT_GATING_FUNC, hparams.expert_gating_func, false);
    // Must follow the reads above, because it checks the routing values they may have changed.
    tarn_check_expert_routing(hparams, ml, true);
    type = tarn_size_label(hparams.n_layer(), {{62, "142B"}});
}

void tarn_model_dots1::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    // One head's width, taken from layer 0 for every layer; 128 with 32 heads makes w 4096.
    const int64_t hk = hparams.n_embd_head_k(0);
    const int64_t w = hk * hparams.n_head(0);
    const int64_t n_ff_exp = hparams.n_ff_exp(0);
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    output = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT, "weight", -1, {n_embd, n_vocab});
    lx.assign(hparams.n_layer_all, tarn_shexp_layer());
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        create_tensor_qkv(m, layer, il, n_embd, w, w, w, 0);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {w, n_embd});
        // The norm weight has hk elements, so all heads of a layer share it; the recipe's head
        // mode matches this shape.
        layer.attn_k_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K_NORM, "weight", il, {hk});
        layer.attn_q_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_NORM, "weight", il, {hk});
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        if (il < (int) hparams.n_layer_dense_lead) {
            tarn_create_dense_ffn(m, layer, il, hparams.n_ff(0));
        } else {
            // The shared experts form one wider network: width 1408 with 2 shared experts gives
            // 2816.
            tarn_create_shared_expert_layer(m, layer, il, n_ff_exp, n_ff_exp * hparams.n_expert_shared,
                                            &lx[il].exp_probs_b, false);
        }
    }
}

std::unique_ptr<llm_graph_context> tarn_model_dots1::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_dots1::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    const auto * m = static_cast<const tarn_model_dots1 *>(model);
    tarn_moe_decoder_recipe r;
    r.qk_norm = tarn_decoder_qk_norm::head;
    r.check_rot = true;
    r.ffn_out_name = "ffn_out";
    // Lead layers return before lx is read, since only expert layers have a bias entry filled.
    r.ffn = [this, m](struct nabla_tensor * cur, int il) {
        if (il < (int) hparams.n_layer_dense_lead) {
            return tarn_build_dense_ffn(*this, cur, il);
        }
        return tarn_build_shared_expert_ffn(*this, cur, il, m->lx[il].exp_probs_b, hparams.expert_weights_norm,
                                            (int32_t) hparams.expert_gating_func);
    };
    tarn_moe_decoder_output(*this, tarn_decoder_layers(*this, r));
}

// extern gives the const record external linkage, which a namespace-scope const otherwise lacks.
extern const tarn_arch_record tarn_arch_record_dots1 = {{LLM_ARCH_DOTS1}, tarn_arch_make<tarn_model_dots1>};
