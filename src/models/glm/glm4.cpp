// "glm4": a dense decoder with RMS norms before and after both the attention and the feed-forward
// block, rotary grouped-query attention and a SwiGLU block whose one up projection holds both halves.
// Next-n layers of its files are never loaded.
#include "glm.h"

#include <cmath>
#include <stdexcept>

void tarn_glm4_require_text_or_mrope(const llm_graph_context & g) {
    // A mixed micro-batch counts as embeddings, even though it also carries tokens.
    const bool has_embd = g.ubatch.embd != nullptr || g.ubatch.is_mixed();
    // Both of the first two sections must be positive: {16, 24, 24} passes, {64, 0, 0} is refused.
    // Micro-batches of tokens alone pass whatever the sections are.
    if (has_embd && !(g.hparams.rope_sections[0] > 0 && g.hparams.rope_sections[1] > 0)) {
        // a refusal of this micro-batch, not the end of the process
        throw std::runtime_error("This NABF does not support multimodal. Please reconvert it.");
    }
}

// Shared by glm4 and glm4moe. The caller's flags apply to every tensor, so glm4 can pass
// TENSOR_SKIP for the whole layer.
void tarn_create_glm4_nextn_layer(tarn_model_base * m, tarn_layer & layer, tarn_glm4_nextn_layer & x, int il,
                                  int flags) {
    const int64_t n_embd = m->hparams.n_embd;
    const int64_t n_vocab = m->vocab.n_tokens();
    // For tensors a file may leave out. The glm4moe MTP graph, for example, uses the trunk's token
    // embeddings when embed_tokens is null.
    const int fo = flags | m->TENSOR_NOT_REQUIRED;
    // Twice n_embd on the input side, since it takes a token embedding and a hidden state
    // together.
    layer.nextn_eh_proj = tarn_arch_tensor(m, LLM_TENSOR_NEXTN_EH_PROJ, "weight", il, {2 * n_embd, n_embd}, flags);
    x.enorm = tarn_arch_tensor(m, LLM_TENSOR_NEXTN_ENORM, "weight", il, {n_embd}, flags);
    x.hnorm = tarn_arch_tensor(m, LLM_TENSOR_NEXTN_HNORM, "weight", il, {n_embd}, flags);
    x.embed_tokens = tarn_arch_tensor(m, LLM_TENSOR_NEXTN_EMBED_TOKENS, "weight", il, {n_embd, n_vocab}, fo);
    layer.nextn_shared_head_head =
        tarn_arch_tensor(m, LLM_TENSOR_NEXTN_SHARED_HEAD_HEAD, "weight", il, {n_embd, n_vocab}, fo);
    x.shared_head_norm = tarn_arch_tensor(m, LLM_TENSOR_NEXTN_SHARED_HEAD_NORM, "weight", il, {n_embd}, fo);
}

void tarn_model_glm4::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    ml.get_arr(LLM_KV_ROPE_DIMENSION_SECTIONS, hparams.rope_sections, false);
    // Counts trunk layers only, so next-n layers in the file do not change the label.
    type = tarn_size_label(hparams.n_layer(), {{17, "1B"}, {40, "9B"}, {61, "32B"}});
}

void tarn_model_glm4::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    // Total width of the query heads, for example 32 heads of 128 make 4096. It need not equal
    // n_embd; the output projection maps it back.
    const int64_t n_qo = (int64_t) hparams.n_embd_head_k(0) * hparams.n_head(0);
    const int64_t n_ff = hparams.n_ff(0);
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    tarn_create_tied_output(m, n_embd, n_vocab);
    // Sized for next-n layers too, because the loop below writes an entry for every layer in the
    // file.
    attn_post_norm.assign(hparams.n_layer_all, nullptr);
    ffn_post_norm.assign(hparams.n_layer_all, nullptr);
    nextn.assign(hparams.n_layer_all, tarn_glm4_nextn_layer());
    for (int il = 0; il < (int) hparams.n_layer_all; il++) {
        tarn_layer & layer = layers[il];
        const bool is_nextn = il >= (int) hparams.n_layer();
        // this architecture runs no next-n graph, so those layers stay on disk
        const int f = is_nextn ? TENSOR_SKIP : 0;
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd}, f);
        create_tensor_qkv(m, layer, il, n_embd, n_qo, hparams.n_embd_k_gqa(0), hparams.n_embd_v_gqa(0), f);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_qo, n_embd}, f);
        attn_post_norm[il] = tarn_arch_tensor(m, LLM_TENSOR_POST_ATTENTION_NORM, "weight", il, {n_embd}, f);
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd}, f);
        layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd}, f);
        // One matrix holds the gate half and the value half, so its output is twice n_ff: with
        // n_ff 13696 it is 27392 wide. Multiplying the halves leaves n_ff values, which is what
        // ffn_down takes.
        layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, 2 * n_ff}, f);
        ffn_post_norm[il] = tarn_arch_tensor(m, LLM_TENSOR_POST_FFW_NORM, "weight", il, {n_embd}, f);
        if (is_nextn) {
            tarn_create_glm4_nextn_layer(m, layer, nextn[il], il, f);
        }
        // output projections accumulate in the higher precision
        for (struct nabla_tensor * w : {layer.wo, layer.ffn_down}) {
            // A tensor that was not loaded has no pointer to register.
            if (w != nullptr) {
                weight_op_prec[w] = 15;
            }
        }
    }
}

std::unique_ptr<llm_graph_context> tarn_model_glm4::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_glm4::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    const auto * self = static_cast<const tarn_model_glm4 *>(model);
    tarn_glm4_require_text_or_mrope(*this);
    tarn_decoder_recipe r;
    r.check_rot = false;
    // Here the norm acts on the attention output, while ffn_norm stays the norm before the
    // feed-forward block. That is why glm4 keeps both tensors and glm4moe only one.
    r.attn_post_norm = &self->attn_post_norm;
    r.attn_post_norm_name = "post_attn_norm";
    r.ffn = [this](struct nabla_tensor * cur, int il) {
        const tarn_layer & layer = model->layers[il];
        // No gate tensor is passed: LLM_FFN_SWIGLU splits the double-width output of ffn_up into
        // its two halves. A separate gate, as in glm4moe's dense layers, would not fit these
        // weights.
        cur = build_ffn(cur, layer.ffn_up, nullptr, layer.ffn_up_s, nullptr, nullptr, nullptr, layer.ffn_down, nullptr,
                        layer.ffn_down_s, nullptr, LLM_FFN_SWIGLU, LLM_FFN_SEQ, il);
        cb(cur, "ffn_out", il);
        return cur;
    };
    r.ffn_post_norm = &self->ffn_post_norm;
    r.ffn_post_norm_name = "post_mlp_norm";
    // The recipe points into the model's norm lists and its lambda captures this graph, so both
    // must outlive the call.
    tarn_decoder(*this, r);
}

// extern gives the const record external linkage, so that other files can refer to it.
extern const tarn_arch_record tarn_arch_record_glm4 = {{LLM_ARCH_GLM4}, tarn_arch_make<tarn_model_glm4>};
