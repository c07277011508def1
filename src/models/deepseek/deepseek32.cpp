// "deepseek32": deepseek2's absorbed latent attention with sparse key selection on every layer: a
// lightning indexer scores every cached position for each token and the layer attends only to the
// best `indexer_top_k`. The indexer keys live in their own cache, rotated by per-layer matrices the
// cache provides. The weights and the trunk graph are glm-dsa's with every layer a full indexer
// layer; the next-n head is deepseek2's.
#include "deepseek.h"
#include "models/glm/glm.h"

#include <stdexcept>
#include <string>

void tarn_model_deepseek32::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hparams.n_ff_exp_arr, hparams.n_layer_all, true);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    // the indexer key norm's epsilon is fixed
    hparams.f_norm_eps = 1e-6f;
    tarn_read_dsa_keys(hparams, ml, true);
    float log_mul = 0.0f;
    if (ml.get_key(LLM_KV_ROPE_SCALING_YARN_LOG_MULTIPLIER, log_mul, false)) {
        // kept as a tenth-based factor: the attention scale multiplies it by 0.1 again
        hparams.rope_yarn_log_mul = log_mul / 0.1f;
    }
    // every layer runs its own indexer
    hparams.indexer_types.fill(1);
    type = tarn_size_label(hparams.n_layer(), {{61, "685B.A37B"}});
}

tarn_rope_params tarn_model_deepseek32::layer_attn_params_alt(const tarn_rope_cparams & cp, uint32_t il) const {
    return tarn_model_base::layer_attn_params_alt(cp, il);
}

void tarn_model_deepseek32::load_arch_tensors(tarn_model_loader & ml) {
    if (!hparams.is_mla()) {
        throw std::runtime_error("DEEPSEEK32 architecture requires MLA");
    }
    // refused at load rather than when the first graph is built
    if (hparams.n_rot(0) > hparams.indexer_head_size) {
        throw std::runtime_error("hparams.n_rot() <= n_embd_indexer_head");
    }
    // the indexer cache rotates its keys in blocks of 64 (or more): a narrower key would abort the graph
    if (hparams.indexer_head_size % 64 != 0) {
        throw std::runtime_error("deepseek32: the indexer key length (" + std::to_string(hparams.indexer_head_size) +
                                 ") is not a multiple of 64");
    }
    tarn_model_glm_dsa::load_arch_tensors(ml);
    // every layer, next-n layers included, carries its indexer weights
    for (size_t il = 0; il < idx.size(); il++) {
        const indexer_layer & ix = idx[il];
        if (il >= hparams.n_layer() && layers[il].nextn_eh_proj == nullptr) {
            continue;   // a next-n layer left unloaded
        }
        if (ix.k_norm == nullptr || ix.k_norm_b == nullptr || ix.proj == nullptr || ix.attn_k == nullptr ||
            ix.attn_q_b == nullptr) {
            throw std::runtime_error("deepseek32: layer " + std::to_string(il) + " lacks indexer weights");
        }
    }
}

std::unique_ptr<llm_graph_context> tarn_model_deepseek32::build_graph(const llm_graph_params & params) const {
    if (params.gtype == LLM_GRAPH_TYPE_MTP) {
        return std::make_unique<tarn_model_deepseek2::graph_mtp>(params);
    }
    return std::make_unique<tarn_model_glm_dsa::graph>(params);
}

extern const tarn_arch_record tarn_arch_record_deepseek32 = {{LLM_ARCH_DEEPSEEK32},
                                                             tarn_arch_make<tarn_model_deepseek32>};
