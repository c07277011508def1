// "exaone-moe": interleaved sliding-window attention where only the windowed layers rope (with
// the context's frequency values), per-head Q/K RMS norms, leading dense layers and experts with
// shared experts; next-n layers are loaded as skipped.
#include "exaone.h"

#include <stdexcept>

// Brings up one mixture-of-experts decoder in stages that depend on each other: hyperparameters
// are read first, tensors are shaped from them, and the graph is built from both. Expert biases
// that have no place in the common layer struct are kept in lx, which tensor creation fills and
// the graph reads. The graph itself is a recipe of settings run by the shared decoder code, with a
// callback that picks the dense or the expert block. The record at the end ties the architecture
// id to the model's factory.
void tarn_model_exaone_moe::load_arch_hparams(tarn_model_loader & ml) {
    hparams.swa_type = TARN_SWA_TYPE_STANDARD;
    hparams.n_swa = 128;
    tarn_load_swa_layers(hparams, ml, 4, false);
    // Copies the window pattern, so it must follow tarn_load_swa_layers, which fills swa_layers.
    // The loop runs to n_layer_all and so covers the next-n layers too.
    for (uint32_t il = 0; il < hparams.n_layer_all; il++) {
        hparams.rope_layers[il] = hparams.swa_layers[il];
    }
    // The training values go in first as defaults, because the read below is optional: without the
    // key the windowed layers keep freq_base_train.
    hparams.freq_base_swa = hparams.freq_base_train;
    hparams.freq_scale_swa = hparams.freq_scale_train;
    ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hparams.freq_base_swa, false);
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hparams.n_swa);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    ml.get_key(LLM_KV_EXPERT_SHARED_COUNT, hparams.n_expert_shared, false);
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hparams.n_ff_exp_arr, hparams.n_layer_all, true);
    ml.get_key(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hparams.n_ff_shexp, false);
    ml.get_key(LLM_KV_EXPERT_GATING_FUNC, hparams.expert_gating_func);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hparams.expert_weights_scale, false);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hparams.expert_weights_norm, false);
    ml.get_key(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hparams.n_layer_dense_lead, false);
    // Placed after the expert keys so that the check sees the final values in hparams.
    tarn_check_expert_routing(hparams, ml, true);
    type = tarn_size_label(hparams.n_layer(), {{32, "30B.A3B"}, {48, "235B.A22B"}});
}

tarn_rope_params tarn_model_exaone_moe::layer_attn_params(const tarn_rope_cparams & cp, uint32_t il) const {
    return layer_attn_params_ctx_rope(*this, cp, il);
}

void tarn_model_exaone_moe::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    // Projection widths are built from the head size, not from n_embd: a head of 128 with 64 heads
    // gives Q 8192 columns, whatever n_embd is, and wo maps them back.
    const int64_t hk = hparams.n_embd_head_k(0);
    const int64_t n_ff_exp = hparams.n_ff_exp(0);
    // A shared width of 0 falls back to the width of one expert: n_ff_shexp 0 with n_ff_exp 2048
    // gives 2048.
    const int64_t shared = hparams.n_ff_shexp != 0 ? (int64_t) hparams.n_ff_shexp : n_ff_exp;
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    tarn_create_tied_output(m, n_embd, n_vocab);
    // Sized before the loop because x below is a reference into this vector.
    lx.assign(hparams.n_layer_all, tarn_shexp_layer());
    for (int il = 0; il < (int) hparams.n_layer_all; il++) {
        tarn_layer & layer = layers[il];
        tarn_shexp_layer & x = lx[il];
        // n_layer() leaves out the next-n layers at the end: with n_layer_all 33 and n_layer() 32,
        // only il 32 is one.
        const bool nextn = il >= (int) hparams.n_layer();
        const int f = nextn ? TENSOR_SKIP : 0;
        create_tensor_qkv(m, layer, il, n_embd, hk * hparams.n_head(0), hk * hparams.n_head_kv(0),
                          hk * hparams.n_head_kv(0), f);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {hk * hparams.n_head(0), n_embd}, f);
        // Holds one factor per rotated pair, so n_rot 128 gives 64 entries. Layer 0 requests the
        // tensor first and later layers mark their request as a duplicate of it.
        layer.rope_freqs = tarn_arch_tensor(m, LLM_TENSOR_ROPE_FREQS, "weight", il, {hparams.n_rot(0) / 2},
                                            f | TENSOR_NOT_REQUIRED | (il != 0 ? TENSOR_DUPLICATED : 0));
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd}, f);
        // The Q and K norms hold hk weights, one set applied to every head.
        layer.attn_q_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_NORM, "weight", il, {hk}, f);
        layer.attn_k_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K_NORM, "weight", il, {hk}, f);
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd}, f);
        // With n_layer_dense_lead 1, layer 0 is dense and experts start at layer 1. Next-n layers
        // take the dense shapes as well.
        if (il < (int) hparams.n_layer_dense_lead || nextn) {
            tarn_create_dense_ffn(m, layer, il, hparams.n_ff(0), f);
        } else {
            tarn_create_shared_expert_layer(m, layer, il, n_ff_exp, shared, &x.exp_probs_b, false, f);
        }
        if (nextn) {
            const int fo = f | TENSOR_NOT_REQUIRED;
            layer.nextn_eh_proj = tarn_arch_tensor(m, LLM_TENSOR_NEXTN_EH_PROJ, "weight", il, {2 * n_embd, n_embd}, f);
            x.nextn_enorm = tarn_arch_tensor(m, LLM_TENSOR_NEXTN_ENORM, "weight", il, {n_embd}, f);
            x.nextn_hnorm = tarn_arch_tensor(m, LLM_TENSOR_NEXTN_HNORM, "weight", il, {n_embd}, f);
            x.nextn_shared_head_norm =
                tarn_arch_tensor(m, LLM_TENSOR_NEXTN_SHARED_HEAD_NORM, "weight", il, {n_embd}, fo);
            x.nextn_embed_tokens =
                tarn_arch_tensor(m, LLM_TENSOR_NEXTN_EMBED_TOKENS, "weight", il, {n_embd, n_vocab}, fo);
            layer.nextn_shared_head_head =
                tarn_arch_tensor(m, LLM_TENSOR_NEXTN_SHARED_HEAD_HEAD, "weight", il, {n_embd, n_vocab}, fo);
        }
    }
}

std::unique_ptr<llm_graph_context> tarn_model_exaone_moe::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_exaone_moe::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    const auto * m = static_cast<const tarn_model_exaone_moe *>(model);
    // the key head size is the head size here
    if (hparams.n_embd_head_k(0) != hparams.n_embd_head_v(0)) {
        throw std::runtime_error("n_embd_head == hparams.n_embd_head_v()");
    }
    tarn_moe_decoder_recipe r;
    r.qk_norm = tarn_decoder_qk_norm::head;
    r.attn = tarn_decoder_attn::iswa;
    r.check_rot = true;
    r.name_attn_out = true;
    r.ffn_out_name = "ffn_out";
    r.ffn = [this, m](struct nabla_tensor * cur, int il) {
        // The router tensor decides here, not the layer count, so the graph follows whatever
        // load_arch_tensors created for the layer.
        if (model->layers[il].ffn_gate_inp == nullptr) {
            return tarn_build_dense_ffn(*this, cur, il);
        }
        return tarn_build_shared_expert_ffn(*this, cur, il, m->lx[il].exp_probs_b, hparams.expert_weights_norm,
                                            (int32_t) hparams.expert_gating_func);
    };
    tarn_moe_decoder_output(*this, tarn_decoder_layers(*this, r));
}

// A const at namespace scope has internal linkage by default; extern is what lets other source
// files refer to the record.
extern const tarn_arch_record tarn_arch_record_exaone_moe = {{LLM_ARCH_EXAONE_MOE},
                                                             tarn_arch_make<tarn_model_exaone_moe>};
