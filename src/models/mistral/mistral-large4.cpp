// "mistral-large4": absorbed latent attention over a key-only cache (the normed latent plus its
// rotary part), a per-head query scaling that grows with the log of the position (scalable
// softmax), and sparse attention over the cells a lightning indexer picks for every token. Layers
// may read the cache of an earlier layer; layers may skip rope (their rotary parts are zeros).
// Dense lead layers, then routed experts with shared experts. The latent and indexer products and
// the head are plain products (no LoRA).
#include "mistral.h"
#include "memory/tarn-kv-cache-dsa.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace {

// A builder precondition: models that break it are refused before the graph runs.
void require(bool ok, const char * what) {
    if (!ok) {
        throw std::runtime_error(std::string("mistral-large4: ") + what);
    }
}

// The scalable-softmax factor f[h, t] = pos_term[t] w[h] + b[h] as [1, H, T].
struct nabla_tensor * ssmax_factor(const llm_graph_context & g, struct nabla_tensor * pos_term, struct nabla_tensor * w,
                                   struct nabla_tensor * b) {
    // The head count comes from the weight itself, so one helper serves both the attention heads
    // and the indexer heads. With w = 0.5 and b = 1, a position term of 0 gives a factor of 1 and
    // a term of 2 gives 2.
    const int64_t H = w->ne[0];
    // The position term must arrive as [1, 1, T]; repeating it along dimension 1 gives each head a
    // slot for its own weight. The leading 1 lets the result broadcast over the entries of a [D,
    // H, T] query.
    struct nabla_tensor * f = nabla_repeat_4d(g.ctx0, pos_term, 1, H, pos_term->ne[2], 1);
    f = nabla_mul(g.ctx0, f, nabla_reshape_3d(g.ctx0, w, 1, H, 1));
    return nabla_add(g.ctx0, f, nabla_reshape_3d(g.ctx0, b, 1, H, 1));
}

// Zeros standing in for the rotary part of a layer without rope.
struct nabla_tensor * zeros_like_view(const llm_graph_context & g, struct nabla_tensor * src, int64_t n0) {
    // The view matters for its shape alone: nabla_cont gives it storage of its own and the fill
    // replaces the values. n0 must fit in a row of src, so the query call needs n_rot <= hkm and
    // the key call needs n_rot <= L.
    struct nabla_tensor * v = nabla_view_3d(g.ctx0, src, n0, src->ne[1], src->ne[2], src->nb[1], src->nb[2], 0);
    return nabla_fill(g.ctx0, nabla_cont(g.ctx0, v), 0.0f);
}

}   // namespace

// Reads the settings that load_arch_tensors and the graph depend on, and refuses layer maps the
// graph could not follow. Keys read with a trailing false are optional, so the field keeps
// whatever it held before.
void tarn_model_mistral_large4::load_arch_hparams(tarn_model_loader & ml) {
    const uint32_t n_layer = hparams.n_layer();
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hparams.n_ff_exp_arr, hparams.n_layer_all, true);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
    ml.get_key(LLM_KV_EXPERT_SHARED_COUNT, hparams.n_expert_shared);
    ml.get_key(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hparams.n_layer_dense_lead, false);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hparams.expert_weights_scale, false);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hparams.expert_weights_norm, false);
    ml.get_key(LLM_KV_EXPERT_GATING_FUNC, hparams.expert_gating_func);
    // The query rank may be missing because queries come from the single matrix wq; the KV rank is
    // the latent width L and has no such fallback.
    ml.get_key(LLM_KV_ATTENTION_Q_LORA_RANK, hparams.n_lora_q, false);
    ml.get_key(LLM_KV_ATTENTION_KV_LORA_RANK, hparams.n_lora_kv);
    ml.get_key(LLM_KV_ATTENTION_KEY_LENGTH_MLA, hparams.n_embd_head_k_mla_impl);
    ml.get_key(LLM_KV_ATTENTION_VALUE_LENGTH_MLA, hparams.n_embd_head_v_mla_impl);
    ml.get_key(LLM_KV_ATTENTION_INDEXER_HEAD_COUNT, hparams.indexer_n_head);
    ml.get_key(LLM_KV_ATTENTION_INDEXER_KEY_LENGTH, hparams.indexer_head_size);
    ml.get_key(LLM_KV_ATTENTION_INDEXER_TOP_K, hparams.indexer_top_k);
    // Preset because the key below is optional: without it each layer keeps type 1.
    hparams.indexer_types.fill(1);
    ml.get_key_or_arr(LLM_KV_ATTENTION_INDEXER_TYPES, hparams.indexer_types, n_layer, false);
    // Shared layers reuse the cells picked by the nearest earlier full layer, so layer 0 has
    // nothing to reuse. The n_layer test keeps an empty model from failing here.
    if (n_layer > 0 && !hparams.is_indexer_full(0)) {
        throw std::runtime_error("the first layer must have a full indexer");
    }
    ml.get_key_or_arr(LLM_KV_ATTENTION_ROPE_PATTERN, hparams.rope_layers, n_layer, false);
    ml.get_key_or_arr(LLM_KV_ATTENTION_KV_SOURCE_MAP, hparams.kv_source_arr, n_layer, false);
    for (uint32_t il = 0; il < n_layer; il++) {
        const uint32_t s = hparams.kv_source_arr[il];
        // The order of the tests matters: s > il rejects sources that are later or out of range
        // before s is used as an index. The source must hold its own cache, and its rope setting
        // must match, since wk_b and the rotary part of the cached key both depend on it. For
        // layer 5, source 3 passes if it has a cache and the same rope setting; source 6 fails.
        if (s > il || !hparams.has_kv(s) || hparams.has_rope(s) != hparams.has_rope(il)) {
            throw std::runtime_error("invalid KV source layer " + std::to_string(s) + " for layer " +
                                     std::to_string(il));
        }
    }
    // Zero means no capping, and the graph tests for exactly that; it is set first because the key
    // is optional.
    hparams.f_final_logit_softcapping = 0.0f;
    ml.get_key(LLM_KV_FINAL_LOGIT_SOFTCAPPING, hparams.f_final_logit_softcapping, false);
    ml.get_key(LLM_KV_ROPE_SCALING_YARN_LOG_MULTIPLIER, hparams.rope_yarn_log_mul, false);
    // the temperature input then holds 1 + ln(1 + pos)
    hparams.n_attn_temp_length = 1;
    // Scale 1 and offset 0 leave the logarithm unscaled, and the graph then subtracts the leading
    // 1. Position 0 so gives a term of 0, and position 7 gives ln 8, about 2.08.
    hparams.f_attn_temp_scale = 1.0f;
    hparams.f_attn_temp_offset = 0.0f;
    type = tarn_model_type_code("?B");
}

// Starts from the base class's alternative parameters and overwrites two fields with the layer's
// main ones, so a change to the main rope mode or factors reaches the indexer without a second
// edit.
tarn_rope_params tarn_model_mistral_large4::layer_attn_params_alt(const tarn_rope_cparams & cp, uint32_t il) const {
    tarn_rope_params rp = tarn_model_base::layer_attn_params_alt(cp, il);
    const tarn_rope_params main = layer_attn_params(cp, il);
    rp.mode = main.mode;
    rp.factors = main.factors;
    return rp;
}

void tarn_model_mistral_large4::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    // Checked before any shape is computed, because the head sizes below are the latent attention
    // ones.
    if (!hparams.is_mla()) {
        throw std::runtime_error("MISTRAL_LARGE4 architecture requires MLA");
    }
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    // Head count, rotary width and expert width are read from layer 0 and used for all layers, so
    // a model of this kind cannot vary them by layer.
    const int64_t n_head = hparams.n_head(0);
    const int64_t n_rot = hparams.n_rot(0);
    const int64_t hkm = hparams.n_embd_head_k_mla();
    const int64_t hvm = hparams.n_embd_head_v_mla();
    const int64_t L = hparams.n_lora_kv;
    const int64_t Hi = hparams.indexer_n_head;
    const int64_t Di = hparams.indexer_head_size;
    const int64_t n_ff_exp = hparams.n_ff_exp(0);
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    output = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT, "weight", -1, {n_embd, n_vocab});
    // Both side tables cover n_layer_all entries, although the loop fills just the first n_layer.
    // Fields a layer does not create stay null.
    lx.assign(hparams.n_layer_all, tarn_shexp_layer());
    ix.assign(hparams.n_layer_all, indexer_layer());
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        tarn_shexp_layer & x = lx[il];
        indexer_layer & ind = ix[il];
        // A layer without rope has no rotary slice, which moves two shapes at once. With hkm =
        // 192, n_rot = 64 and L = 512, a roped layer has 576 outputs in wkv_a_mqa and 128 inputs
        // per head in wk_b; an unroped one has 512 and 192.
        const int64_t rot = hparams.has_rope(il) ? n_rot : 0;
        layer.rope_freqs =
            tarn_arch_tensor(m, LLM_TENSOR_ROPE_FREQS, "weight", il, {n_rot / 2}, il != 0 ? TENSOR_DUPLICATED : 0);
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        layer.wq = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q, "weight", il, {n_embd, n_head * hkm});
        // A layer that reads an earlier cache computes no latent, so it has no down projection or
        // latent norm. It still needs wk_b and wv_b, which work on its own queries and on the
        // latents it reads.
        if (hparams.has_kv(il)) {
            x.wkv_a_mqa = tarn_arch_tensor(m, LLM_TENSOR_ATTN_KV_A_MQA, "weight", il, {n_embd, L + rot});
            x.attn_kv_a_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_KV_A_NORM, "weight", il, {L});
        }
        x.wk_b = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K_B, "weight", il, {hkm - rot, L, n_head});
        x.wv_b = tarn_arch_tensor(m, LLM_TENSOR_ATTN_V_B, "weight", il, {L, hvm, n_head});
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_head * hvm, n_embd});
        ind.ssmax = tarn_arch_tensor(m, LLM_TENSOR_ATTN_SSMAX, "weight", il, {n_head});
        ind.ssmax_b = tarn_arch_tensor(m, LLM_TENSOR_ATTN_SSMAX, "bias", il, {n_head});
        // The same test selects the branch in the graph that reads these tensors; the two must
        // stay in step.
        if (hparams.is_indexer_full(il)) {
            ind.q_norm = tarn_arch_tensor(m, LLM_TENSOR_INDEXER_Q_NORM, "weight", il, {n_embd});
            ind.q_norm_b = tarn_arch_tensor(m, LLM_TENSOR_INDEXER_Q_NORM, "bias", il, {n_embd});
            ind.attn_q_b = tarn_arch_tensor(m, LLM_TENSOR_INDEXER_ATTN_Q_B, "weight", il, {n_embd, Di * Hi});
            ind.attn_k = tarn_arch_tensor(m, LLM_TENSOR_INDEXER_ATTN_K, "weight", il, {n_embd, Di});
            ind.k_norm = tarn_arch_tensor(m, LLM_TENSOR_INDEXER_K_NORM, "weight", il, {Di});
            ind.k_norm_b = tarn_arch_tensor(m, LLM_TENSOR_INDEXER_K_NORM, "bias", il, {Di});
            ind.proj = tarn_arch_tensor(m, LLM_TENSOR_INDEXER_PROJ, "weight", il, {n_embd, Hi});
            ind.idx_ssmax = tarn_arch_tensor(m, LLM_TENSOR_INDEXER_SSMAX, "weight", il, {Hi});
            ind.idx_ssmax_b = tarn_arch_tensor(m, LLM_TENSOR_INDEXER_SSMAX, "bias", il, {Hi});
        }
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        if (il < (int) hparams.n_layer_dense_lead) {
            tarn_create_dense_ffn(m, layer, il, hparams.n_ff(0));
        } else {
            // throws "n_expert must be > 0" / "n_expert_used must be > 0" before the router
            tarn_create_shared_expert_layer(m, layer, il, n_ff_exp, n_ff_exp * hparams.n_expert_shared, nullptr, false);
        }
    }
}

std::unique_ptr<llm_graph_context> tarn_model_mistral_large4::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

// Builds the whole graph in the constructor. Each layer gets or reuses a cell selection, absorbs
// the key projection into its queries, computes a latent key if it owns a cache, then runs
// attention and the feed-forward block.
tarn_model_mistral_large4::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    const auto * m = static_cast<const tarn_model_mistral_large4 *>(model);
    const int64_t hkm = hparams.n_embd_head_k_mla();
    const int64_t Hi = hparams.indexer_n_head;
    const int64_t Di = hparams.indexer_head_size;
    const int64_t L = hparams.n_lora_kv;
    require(hparams.is_mla(), "the model must use latent attention");
    // The rotary width must fit in an indexer row, because the indexer's queries and keys are Di
    // wide and are rotated too.
    require(n_rot <= Di, "the rotary width exceeds the indexer key length");
    tarn_require_memory(*this);
    // The scale uses the head size hkm and not the L + n_rot width of the stored keys: absorbing
    // wk_b into the query leaves the dot product equal to the one in head space. For hkm = 64 it
    // is 0.125.
    const float kq_scale = 1.0f / std::sqrt((float) hkm);

    struct nabla_tensor * inpL = build_inp_embd(model->tok_embd, 1.0f);
    struct nabla_tensor * inp_pos = build_inp_pos();
    // Subtracting 1 turns the temperature input into ln(1 + pos), the term that both ssmax factors
    // take.
    struct nabla_tensor * ssmax_pos = nabla_scale_bias(ctx0, build_inp_attn_scale(), 1.0f, -1.0f);
    cb(ssmax_pos, "ssmax_pos", -1);
    llm_graph_input_attn_k_dsa * dsa = build_attn_inp_k_dsa();
    struct nabla_tensor * inp_out_ids = build_inp_out_ids();
    // Index n_layer stands for the state after the last layer; the size test comes first because
    // the list may be shorter.
    const bool capture = (size_t) n_layer < cparams.embd_layer_inp.size() && cparams.embd_layer_inp[(size_t) n_layer];
    // Lives across iterations: full layers replace it and shared layers read it.
    struct nabla_tensor * top = nullptr;

    // Its own loop: latent attention over a key-only cache, on the cells the indexer picks for each token.
    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[il];
        const tarn_shexp_layer & x = m->lx[il];
        const indexer_layer & ind = m->ix[il];
        const bool roped = hparams.has_rope(il);
        const int64_t nope = hkm - (roped ? n_rot : 0);
        if ((size_t) il < res->t_layer_inp.size()) {
            res->t_layer_inp[il] = inpL;
        }
        struct nabla_tensor * h = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(h, "attn_norm", il);

        if (hparams.is_indexer_full((uint32_t) il)) {
            struct nabla_tensor * qi = build_norm(h, ind.q_norm, ind.q_norm_b, LLM_NORM_LAYER, il);
            cb(qi, "indexer_q_norm", il);
            qi = nabla_mul_mat(ctx0, ind.attn_q_b, qi);
            cb(qi, "indexer_q", il);
            qi = nabla_reshape_3d(ctx0, qi, Di, Hi, n_tokens);
            qi = nabla_mul(ctx0, qi, ssmax_factor(*this, ssmax_pos, ind.idx_ssmax, ind.idx_ssmax_b));
            cb(qi, "indexer_q_ssmax", il);
            struct nabla_tensor * ki = nabla_mul_mat(ctx0, ind.attn_k, h);
            cb(ki, "indexer_k", il);
            ki = build_norm(ki, ind.k_norm, ind.k_norm_b, LLM_NORM_LAYER, il);
            cb(ki, "indexer_k", il);
            // The indexer has one key per token, shared by all Hi query heads, hence the 1 in the
            // middle.
            ki = nabla_reshape_3d(ctx0, ki, Di, 1, n_tokens);
            if (roped) {
                qi = build_rope_offset(qi, inp_pos, il);
                cb(qi, "indexer_q", il);
                ki = build_rope_offset(ki, inp_pos, il);
                cb(ki, "indexer_k", il);
            }
            top = tarn_build_indexer_top_k(*this, dsa, qi, ki, ind.proj, h, Hi, Di, il);
        } else {
            // The check on layer 0 at load time makes this hold for a loaded model; it guards the
            // null start value of top.
            require(top != nullptr, "a shared indexer layer needs an earlier full indexer layer");
            cb(top, "top_k", il);
        }

        struct nabla_tensor * q = nabla_mul_mat(ctx0, layer.wq, h);
        cb(q, "q", il);
        q = nabla_reshape_3d(ctx0, q, hkm, n_head, n_tokens);
        // Each head row holds the part without rope first and the n_rot rotary entries last.
        // Without rope, nope equals hkm and the view spans the full row.
        struct nabla_tensor * q_nope = nabla_view_3d(ctx0, q, nope, n_head, n_tokens, q->nb[1], q->nb[2], 0);
        cb(q_nope, "q_nope", il);
        // Swaps tokens and heads to [nope, T, H], so that the head dimension lines up with that of
        // wk_b and each head is multiplied by its own matrix. The product is [L, T, H], and the
        // second permute restores [L, H, T].
        struct nabla_tensor * t = nabla_permute(ctx0, q_nope, 0, 2, 1, 3);
        cb(t, "q_nope_perm", il);
        t = nabla_mul_mat(ctx0, x.wk_b, t);
        cb(t, "q_nope_absorbed", il);
        t = nabla_permute(ctx0, t, 0, 2, 1, 3);
        cb(t, "q_nope_absorbed_perm", il);
        struct nabla_tensor * q_pe = nullptr;
        if (roped) {
            q_pe = nabla_view_3d(ctx0, q, n_rot, n_head, n_tokens, q->nb[1], q->nb[2], nabla_row_size(q->type, nope));
            q_pe = build_rope(q_pe, inp_pos, il);
        } else {
            // Zeros keep the query as wide as the key, L + n_rot, while adding nothing to the dot
            // product.
            q_pe = zeros_like_view(*this, q, n_rot);
        }
        cb(q_pe, "q_pe", il);
        struct nabla_tensor * Qcur = nabla_concat(ctx0, t, q_pe, 0);
        cb(Qcur, "Qcur", il);
        // Scaling the query scales all attention scores of that head for that token, so a larger
        // factor sharpens its softmax.
        Qcur = nabla_mul(ctx0, Qcur, ssmax_factor(*this, ssmax_pos, ind.ssmax, ind.ssmax_b));
        cb(Qcur, "Qcur_ssmax", il);

        struct nabla_tensor * Kcur = nullptr;
        struct nabla_tensor * Vcur = nullptr;
        // Without a cache of its own the layer hands null key and value tensors to the attention
        // call.
        if (hparams.has_kv((uint32_t) il)) {
            struct nabla_tensor * c = nabla_mul_mat(ctx0, x.wkv_a_mqa, h);
            cb(c, "kv_cmpr_pe", il);
            struct nabla_tensor * kv = nabla_view_2d(ctx0, c, L, n_tokens, c->nb[1], 0);
            cb(kv, "kv_cmpr", il);
            // The norm covers the L latent entries alone; the rotary slice is viewed from the
            // unnormed product c.
            kv = build_norm(kv, x.attn_kv_a_norm, nullptr, LLM_NORM_RMS, il);
            cb(kv, "kv_cmpr", il);
            kv = nabla_reshape_3d(ctx0, kv, L, 1, n_tokens);
            cb(kv, "kv_cmpr_reshape", il);
            struct nabla_tensor * k_pe = nullptr;
            if (roped) {
                // The offset skips the L latent entries. Dimension 1 has size 1, so the token
                // stride nb[1] is given for both strides.
                k_pe = nabla_view_3d(ctx0, c, n_rot, 1, n_tokens, c->nb[1], c->nb[1], nabla_row_size(c->type, L));
                k_pe = build_rope(k_pe, inp_pos, il);
            } else {
                k_pe = zeros_like_view(*this, kv, n_rot);
            }
            cb(k_pe, "k_pe", il);
            Kcur = nabla_concat(ctx0, kv, k_pe, 0);
            cb(Kcur, "Kcur", il);
            // The value is the same latent that fills the first L entries of the key, which is why
            // a cache of keys is enough; wv_b, passed to the attention call, holds the expansion
            // from L to the value size per head.
            Vcur = kv;
            cb(Vcur, "Vcur", il);
        }
        struct nabla_tensor * cur = build_attn_k_dsa(dsa, layer.wo, nullptr, layer.wo_s, Qcur, Kcur, Vcur, nullptr,
                                                     nullptr, x.wv_b, top, kq_scale, il);
        inpL = tarn_build_shexp_layer_ffn(*this, cur, inpL, inp_out_ids, nullptr, capture, il);
    }

    if (capture) {
        inpL = tarn_record_final_layer_inp(*this, inpL, inp_out_ids);
    }
    struct nabla_tensor * cur = build_norm(inpL, model->output_norm, nullptr, LLM_NORM_RMS, -1);
    cb(cur, "result_norm", -1);
    res->t_embd = cur;
    cur = nabla_mul_mat(ctx0, model->output, cur);
    const float cap = hparams.f_final_logit_softcapping;
    // Computes cap * tanh(x / cap), which keeps logits within plus or minus cap: with cap = 30, a
    // logit of 60 becomes about 28.9. Skipping zero also avoids the division by it.
    if (cap != 0.0f) {
        cur = nabla_scale(ctx0, nabla_tanh(ctx0, nabla_scale(ctx0, cur, 1.0f / cap)), cap);
    }
    cb(cur, "result_output", -1);
    res->t_logits = cur;
}

extern const tarn_arch_record tarn_arch_record_mistral_large4 = {{LLM_ARCH_MISTRAL_LARGE4},
                                                                 tarn_arch_make<tarn_model_mistral_large4>};
