// "deepseek2-ocr": the plain decoder of deepseek2's family: full Q/K/V projections, NeoX rope over
// the whole head with fixed frequency values and deepseek2's attention scale, leading dense layers
// and experts.
#include "deepseek.h"

#include <cmath>
#include <stdexcept>

// Values read here size the weights in load_arch_tensors and steer the graph constructor, so this
// has to run before both. The epsilon key is mandatory, while the expert scale, norm and gating
// keys are passed as optional.
void tarn_model_deepseek2ocr::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    tarn_read_shared_expert_keys(hparams, ml);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hparams.expert_weights_scale, false);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hparams.expert_weights_norm, false);
    ml.get_key(LLM_KV_EXPERT_GATING_FUNC, hparams.expert_gating_func, false);
    // Zero counts as no gating function given, so such a file routes with softmax; the graph later
    // hands this value to the expert block.
    if (hparams.expert_gating_func == 0) {
        hparams.expert_gating_func = TARN_EXPERT_GATING_FUNC_SOFTMAX;
    }
    tarn_check_expert_routing(hparams, ml, true);
    type = tarn_size_label(hparams.n_layer(), {{12, "3B"}});
}

tarn_rope_params tarn_model_deepseek2ocr::layer_attn_params(const tarn_rope_cparams & cp, uint32_t il) const {
    // The base settings come first and are then overwritten, so whatever the base derived from cp
    // for the fields below is dropped.
    tarn_rope_params rp = tarn_model_base::layer_attn_params(cp, il);
    rp.n_dims = (int32_t) hparams.n_embd_head_k(il);
    rp.n_offs = 0;
    rp.mode = TARN_ROPE_TYPE_NEOX;
    rp.n_ctx_orig = 0;
    rp.freq_scale = 1.0f;
    rp.ext_factor = 0.0f;
    rp.attn_factor = 1.0f;
    rp.beta_fast = 0.0f;
    rp.beta_slow = 0.0f;
    rp.factors = nullptr;
    return rp;
}

void tarn_model_deepseek2ocr::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t n_ff_exp = hparams.n_ff_exp(0);
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    tarn_create_tied_output(m, n_embd, n_vocab);
    // Sized before the loop because addresses of its entries are passed out inside the loop.
    lx.assign(hparams.n_layer_all, tarn_shexp_layer());
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        // Queries, keys and values are each n_embd wide in total, which agrees with the graph's
        // demand that n_embd / n_head equal both head widths.
        create_tensor_qkv(m, layer, il, n_embd, n_embd, n_embd, n_embd, 0);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_embd, n_embd});
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        // With a dense lead of 1, layer 0 gets a dense block and layer 1 the first experts. The
        // ffn lambda in the graph repeats this test and has to stay in step, or it would reach for
        // weights that were not created.
        if (il >= (int) hparams.n_layer_dense_lead) {
            tarn_create_shared_expert_layer(m, layer, il, n_ff_exp, n_ff_exp * hparams.n_expert_shared,
                                            &lx[il].exp_probs_b, true);
        } else {
            tarn_create_dense_ffn(m, layer, il, hparams.n_ff(0));
        }
    }
}

std::unique_ptr<llm_graph_context> tarn_model_deepseek2ocr::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_deepseek2ocr::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    const auto * m = static_cast<const tarn_model_shexp_base *>(model);
    if (!(ext_factor >= 0.0f)) {
        throw std::runtime_error("ext_factor >= 0.0f");
    }
    tarn_require_memory(*this);
    const int64_t n_embed_head = n_embd / n_head;
    if (!(n_embed_head == hparams.n_embd_head_k_mla() && n_embed_head == hparams.n_embd_head_v_mla())) {
        throw std::runtime_error("n_embed_head == n_embd_head_k && n_embed_head == n_embd_head_v");
    }
    // The base has to lie within 1e-4 of 10000; a model with no layers skips the check.
    if (n_layer > 0 && !(std::fabs(freq_base - 10000.0) < 1e-4)) {
        throw std::runtime_error("fabs(freq_base - 10000.0) < 1e-4");
    }
    tarn_decoder_recipe r;
    r.check_heads = false;
    r.n_embd_head = n_embed_head;
    // This reads the context's freq_scale and attn_factor, not the fixed rope values from
    // layer_attn_params. At freq_scale 1 and attn_factor 1 it reduces to 1 / sqrt(head width).
    r.kq_scale = tarn_model_deepseek2::mla_kq_scale(hparams, freq_scale, attn_factor);
    r.name_attn_out = true;
    r.ffn = [this, m](struct nabla_tensor * cur, int il) {
        if (il < (int) hparams.n_layer_dense_lead) {
            return tarn_build_dense_ffn(*this, cur, il);
        }
        return tarn_build_shared_expert_ffn(*this, cur, il, m->lx[il].exp_probs_b, hparams.expert_weights_norm,
                                            (int32_t) hparams.expert_gating_func);
    };
    tarn_nextn_decoder(*this, r);
}

extern const tarn_arch_record tarn_arch_record_deepseek2ocr = {{LLM_ARCH_DEEPSEEK2_OCR},
                                                               tarn_arch_make<tarn_model_deepseek2ocr>};
