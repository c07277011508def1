// DSpark drafts built from the layers of their target family: DeepSeek-V4 layers (hyper-connection
// streams, one shared roped key head read back as values, routed and shared experts) and
// Mistral-Large-4 layers (absorbed latent attention, dense SiLU feed-forward). Both run over a
// key-only windowed cache: the feature pass stores one key row per layer and target token, the
// token pass runs whole blocks and gives logits for every token; the Markov head of dspark.cpp
// finishes it when the file has one.
#include "draft.h"

#include "memory/tarn-kv-cache-iswa.h"

#include <cmath>
#include <vector>

namespace {

// epsilon on the pre weights and after the combination's softmax, as in the DeepSeek-V4 layers
const tarn_hc_pre_form HC_FORM = {true, true};

// Looks up a per-layer tensor and gives null for a negative il or one past the end: with 3
// entries, il 2 is found and il 3 is null. build_feature_pass takes null to mean that the layer
// needs no rotation.
struct nabla_tensor * layer_entry(const std::vector<struct nabla_tensor *> & v, int il) {
    return il >= 0 && (size_t) il < v.size() ? v[(size_t) il] : nullptr;
}

// The noise tokens' embeddings copied into each of the hc streams: [n_embd, hc, n_tokens].
struct nabla_tensor * noise_streams(tarn_model_dflash::graph_family & g, struct nabla_tensor * ids) {
    const int64_t hc = g.hparams.dsv4_hc_mult;
    struct nabla_tensor * emb = nabla_get_rows(g.ctx0, tarn_dflash_target_tok_embd(g), ids);
    g.cb(emb, "inp_noise_embd", -1);
    // The embeddings gain a stream axis of length 1, [n_embd, 1, n_tokens], which the repeat
    // widens to hc. The streams therefore start out identical, and only the layers make them
    // differ.
    struct nabla_tensor * x =
        nabla_repeat_4d(g.ctx0, nabla_reshape_3d(g.ctx0, emb, g.n_embd, 1, g.n_tokens), g.n_embd, hc, g.n_tokens, 1);
    g.cb(x, "hc_init", -1);
    return x;
}

// The collapsed streams t are the embedding; the normed ones give the logits and, when the file
// has one, the Markov head.
void finish_streams(tarn_model_dflash::graph_family & g, struct nabla_tensor * t, struct nabla_tensor * ids) {
    // The embedding is stored before output_norm here, while the Mistral graph stores its normed
    // rows. A reader of t_embd must not assume the same scale for both.
    g.res->t_embd = t;
    struct nabla_tensor * r = g.build_norm(t, g.model->output_norm, nullptr, LLM_NORM_RMS, -1);
    g.cb(r, "result_norm", -1);
    g.build_logits(r);
    // The plain logits go into the graph before the Markov head is added, and they stand as the
    // result when the file has no markov_w1.
    nabla_graph_expand(g.gf, g.res->t_logits);
    if (g.dm().markov_w1 != nullptr) {
        tarn_build_dspark_markov_head(g, ids, nullptr);
    }
}

// A DeepSeek draft layer's attention output: the values were roped keys, so the rotation is undone
// before the grouped low-rank output projection.
struct nabla_tensor * derope_grouped_out(tarn_model_dflash::graph_family & g, struct nabla_tensor * a, int il) {
    const tarn_model_dflash::layer_extra & e = g.dm().extra[(size_t) il];
    struct nabla_context * ctx = g.ctx0;
    const int64_t hk = g.hparams.n_embd_head_k(0);
    const int64_t H = g.hparams.n_head(0);
    const int64_t og = g.hparams.dsv4_o_group_count;
    const int64_t orank = g.hparams.dsv4_o_lora_rank;
    // Attention may return a view with gaps, and a reshape needs contiguous data, so a copy is
    // made only when it is needed. The heads must be apart again, because the rotation works on
    // each head's own hk values.
    a = nabla_reshape_3d(ctx, nabla_is_contiguous(a) ? a : nabla_cont(ctx, a), hk, H, g.n_tokens);
    // The inverse turns by the reading token's position, whereas each value was turned by the
    // position of its own token. A value stored at position 3 and read at position 5 thus keeps a
    // net turn of -2 positions. This must come before the output matrices mix the heads.
    a = g.plain_rope(a, true);
    g.cb(a, "attn_derope", il);
    // The heads are regrouped into og slices of hk * H / og values, and the permute moves the
    // groups to the batch axis so that the product runs group by group. With hk 128, H 64 and og
    // 8, each group holds 8 heads, or 1024 values. The callers check beforehand that H divides
    // evenly by og.
    a = nabla_permute(ctx, nabla_reshape_3d(ctx, a, hk * H / og, og, g.n_tokens), 0, 2, 1, 3);
    struct nabla_tensor * o = nabla_mul_mat(ctx, e.attn_output_a, a);
    g.cb(o, "attn_wo_a", il);
    // The product is [orank, n_tokens, og]. The groups go back beside their token and are joined
    // to one row of orank * og values; the copy is needed because a permuted view cannot be
    // reshaped.
    o = nabla_reshape_2d(ctx, nabla_cont(ctx, nabla_permute(ctx, o, 0, 2, 1, 3)), orank * og, g.n_tokens);
    struct nabla_tensor * out = g.build_lora_mm(e.attn_output_b, o);
    g.cb(out, "attn_out", il);
    return out;
}

}   // namespace

// ---- shared by the families ----

tarn_model_dflash::graph_family::graph_family(const llm_graph_params & params) : llm_graph_context(params) {
    tarn_require_memory(*this);
    // One pass is chosen for the whole ubatch by is_feature_pass, so a ubatch holding both tokens
    // and embeddings would fit neither pass and is refused.
    tarn_graph_require(!ubatch.is_mixed(), "!(ubatch).is_mixed() && \"mixed token/embd ubatch is not supported here\"");
    inp_pos = build_inp_pos();
    inp_attn = build_attn_inp_k_iswa();
}

// Embedding rows in either form mark target features to be stored in the cache; a ubatch without
// them holds token ids to be drafted.
bool tarn_model_dflash::graph_family::is_feature_pass() const {
    return ubatch.embd != nullptr || ubatch.embd_row != nullptr;
}

// Stores a key row for each layer without running the layers: x stays the same through the loop,
// and each layer derives its key directly from it. It must be called from the body of a derived
// constructor, where feature_key already resolves to that class's version; during the graph_family
// constructor it would not.
void tarn_model_dflash::graph_family::build_feature_pass(const char * name) {
    struct nabla_tensor * x = tarn_build_inp_target_features(*this);
    cb(x, name, -1);
    for (int il = 0; il < (int) n_layer; il++) {
        struct nabla_tensor * k = feature_key(x, il);
        cb(k, "kv_injected", il);
        const bool swa = hparams.is_swa((uint32_t) il);
        // The rotation, the cache half and the index tensor must all be chosen by the same swa
        // flag, or a row would be written with the indices of the other half.
        struct nabla_tensor * R = layer_entry(swa ? inp_attn->rot_k_swa : inp_attn->rot_k, il);
        if (R != nullptr) {
            k = apply_attn_rotation(k, R);
        }
        const auto * mc = inp_attn->mctx;
        const tarn_kv_cache_context * part = swa ? mc->get_swa() : mc->get_base();
        // Nothing later in this graph reads the copy, so it has to be expanded explicitly or the
        // write to the cache would never run.
        nabla_graph_expand(gf, part->cpy_k(ctx0, k, swa ? inp_attn->k_idxs_swa : inp_attn->k_idxs, il));
    }
    // This pass sets no logits; the features themselves are its output.
    res->t_embd = x;
    nabla_graph_expand(gf, x);
}

struct nabla_tensor * tarn_model_dflash::graph_family::build_inp_tokens() {
    struct nabla_tensor * ids = nabla_new_tensor_1d(ctx0, NABLA_TYPE_I32, n_tokens);
    nabla_set_input(ids);
    nabla_set_name(ids, "inp_tokens");
    res->t_tokens = ids;
    // The input object is what fills ids when the graph is run. The raw tensor is also returned,
    // because the callers look up embeddings from it and hand it to the Markov head.
    auto inp = std::make_unique<llm_graph_input_embd>(n_embd);
    inp->tokens = ids;
    res->add_input(std::move(inp));
    return ids;
}

struct nabla_tensor * tarn_model_dflash::graph_family::build_logits(struct nabla_tensor * r) {
    const auto wo = tarn_dflash_target_output(*this);
    struct nabla_tensor * logits = build_lora_mm(wo.first, r, wo.second);
    const float c = hparams.f_final_logit_softcapping;
    // Soft capping squeezes the logits into (-c, c) while leaving small ones almost unchanged:
    // with c = 30, a logit of 60 becomes 30 * tanh(2), about 28.9. Zero means no cap, and the test
    // also keeps 1 / c from dividing by zero.
    if (c != 0.0f) {
        logits = nabla_scale(ctx0, nabla_tanh(ctx0, nabla_scale(ctx0, logits, 1.0f / c)), c);
    }
    cb(logits, "result_output", -1);
    res->t_logits = logits;
    return logits;
}

// Rope with neutral scaling, forward or inverse. Both directions share inp_pos, the base and the
// offset, which is what lets derope_grouped_out cancel the turn given to the keys; a change to one
// branch must be made in the other.
struct nabla_tensor * tarn_model_dflash::graph_family::plain_rope(struct nabla_tensor * x, bool back) const {
    const int nr = (int) n_rot;
    struct nabla_tensor * t =
        back ? nabla_rope_ext_back(ctx0, x, inp_pos, nullptr, nr, rope_type, 0, freq_base, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f)
             : nabla_rope_ext(ctx0, x, inp_pos, nullptr, nr, rope_type, 0, freq_base, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
    // The offset is the head width less n_rot: a head of 128 values with n_rot 64 gets 64, and one
    // that is rotated in full gets 0.
    return nabla_rope_set_n_offs(t, (int32_t) (x->ne[0] - n_rot));
}

// ---- DeepSeek-V4 layers ----

namespace {

// The DeepSeek drafts' key row of layer il: one normed head of hk values, roped.
struct nabla_tensor * deepseek_key(tarn_model_dflash::graph_family & g, struct nabla_tensor * x, int il) {
    const tarn_model_dflash::layer_extra & e = g.dm().extra[(size_t) il];
    const int64_t hk = g.hparams.n_embd_head_k(0);
    struct nabla_tensor * k = g.build_norm(g.build_lora_mm(e.attn_kv, x), e.attn_kv_a_norm, nullptr, LLM_NORM_RMS, il);
    // The head axis has length 1, so the same key row serves all H query heads. Both DeepSeek
    // graphs use this function for cached features and for their own tokens, which keeps the two
    // kinds of key comparable.
    return g.plain_rope(nabla_reshape_3d(g.ctx0, k, hk, 1, g.n_tokens));
}

}   // namespace

struct nabla_tensor * tarn_model_dflash::graph_dsv4::feature_key(struct nabla_tensor * x, int il) {
    return deepseek_key(*this, x, il);
}

struct nabla_tensor * tarn_model_dflash::graph_dsv4::build_attn_dsv4(struct nabla_tensor * h, int il) {
    const layer_extra & e = dm().extra[(size_t) il];
    const int64_t hk = hparams.n_embd_head_k(0);
    const int64_t H = hparams.n_head(0);
    const int64_t og = hparams.dsv4_o_group_count;
    // The key row is also passed as the value row, so both head widths must agree. The next check
    // tests og > 0 first, since the remainder by zero is undefined.
    tarn_graph_require(hk == (int64_t) hparams.n_embd_head_v(0), "n_embd_head == n_embd_head_v");
    tarn_graph_require(og > 0 && H % og == 0, "n_head % n_groups == 0");

    struct nabla_tensor * qn = build_norm(build_lora_mm(e.attn_q_a, h), e.attn_q_a_norm, nullptr, LLM_NORM_RMS, il);
    cb(qn, "qr_norm", il);
    struct nabla_tensor * q = nabla_reshape_3d(ctx0, build_lora_mm(e.attn_q_b, qn), hk, H, n_tokens);
    // This norm has no learned weights and comes after the split into heads, so each head's query
    // is scaled on its own. The V4.1 graph has no such step.
    q = nabla_rms_norm(ctx0, q, hparams.f_norm_rms_eps);
    cb(q, "q_norm", il);
    q = plain_rope(q);
    cb(q, "q", il);
    struct nabla_tensor * kv = feature_key(h, il);
    cb(kv, "kv", il);
    // kv goes in as both key and value. The output projection is left to derope_grouped_out,
    // because the inverse rope has to come before it.
    struct nabla_tensor * a = build_attn_k_iswa(inp_attn, nullptr, nullptr, nullptr, q, kv, kv, nullptr, e.attn_sinks,
                                                nullptr, 1.0f / std::sqrt((float) hk), il);
    cb(a, "attn_raw", il);

    return derope_grouped_out(*this, a, il);
}

// Collapses the streams to one row per token with weights computed from all of them: each token's
// streams are laid end to end, normed as one vector of hc * n_embd values and projected.
struct nabla_tensor * tarn_model_dflash::graph_dsv4::build_hc_head(struct nabla_tensor * x) {
    const tarn_model_dflash & d = dm();
    const int64_t hc = hparams.dsv4_hc_mult;
    struct nabla_tensor * flat =
        nabla_reshape_2d(ctx0, nabla_is_contiguous(x) ? x : nabla_cont(ctx0, x), hc * x->ne[0], x->ne[2]);
    struct nabla_tensor * mixes =
        nabla_mul_mat(ctx0, d.output_hc_fn, nabla_rms_norm(ctx0, flat, hparams.f_norm_rms_eps));
    cb(mixes, "hc_head_mixes", -1);
    struct nabla_tensor * w = nabla_add(ctx0, nabla_mul(ctx0, mixes, d.output_hc_scale), d.output_hc_base);
    // A sigmoid weighs each stream independently, so the weights need not sum to 1. An input of 0
    // gives 0.5 + hc_eps, and the epsilon keeps a weight from reaching zero.
    w = nabla_scale_bias(ctx0, nabla_sigmoid(ctx0, w), 1.0f, hparams.hc_eps);
    cb(w, "hc_head_pre", -1);
    return tarn_hc_collapse(ctx0, x, w, false);
}

tarn_model_dflash::graph_dsv4::graph_dsv4(const llm_graph_params & params) : graph_family(params) {
    if (is_feature_pass()) {
        build_feature_pass("inp_g_embeddings");
        return;
    }
    const tarn_model_dflash & d = dm();
    struct nabla_tensor * ids = build_inp_tokens();
    struct nabla_tensor * x = noise_streams(*this, ids);

    // Its own loop: each half reads and writes hyper-connection streams around its norm and block.
    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[il];
        const layer_extra & e = d.extra[(size_t) il];
        // Both halves of the layer reuse post and comb. Each build_hc_post must therefore run
        // before the next build_hc_pre, which overwrites them with the weights of its own half.
        struct nabla_tensor * post = nullptr;
        struct nabla_tensor * comb = nullptr;
        struct nabla_tensor * h =
            build_hc_pre(*this, x, e.hc_attn_fn, e.hc_attn_scale, e.hc_attn_base, &post, &comb, il, HC_FORM);
        cb(h, "hc_attn_pre", il);
        h = build_norm(h, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(h, "attn_norm", il);
        struct nabla_tensor * a = build_attn_dsv4(h, il);
        // The block saw only the collapsed row h; its output is merged into the full streams x
        // from before the collapse. The feed-forward half then starts from xa in the same way.
        struct nabla_tensor * xa = build_hc_post(*this, a, x, post, comb, il, true);
        cb(xa, "hc_attn_post", il);

        struct nabla_tensor * f =
            build_hc_pre(*this, xa, e.hc_ffn_fn, e.hc_ffn_scale, e.hc_ffn_base, &post, &comb, il, HC_FORM);
        cb(f, "hc_ffn_pre", il);
        f = build_norm(f, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
        cb(f, "ffn_norm", il);
        struct nabla_tensor * y = tarn_build_shared_expert_ffn(*this, f, il, e.exp_probs_b, hparams.expert_weights_norm,
                                                               (int32_t) hparams.expert_gating_func);
        x = build_hc_post(*this, y, xa, post, comb, il, true);
        cb(x, "l_out", il);
    }

    struct nabla_tensor * t = build_hc_head(x);
    cb(t, "hc_head", -1);
    finish_streams(*this, t, ids);
}

// ---- DeepSeek-V4.1 layers ----

namespace {

// The V4.1 draft's checks run before any input is built.
const llm_graph_params & single_pass_checked(const llm_graph_params & params) {
    tarn_graph_require(params.model->hparams.hc_single_pass, "hparams.dsv4_hc_single_pass");
    return params;
}

}   // namespace

struct nabla_tensor * tarn_model_dflash::graph_dsv41::feature_key(struct nabla_tensor * x, int il) {
    return deepseek_key(*this, x, il);
}

tarn_model_dflash::graph_dsv41::graph_dsv41(const llm_graph_params & params) :
    graph_family(single_pass_checked(params)) {
    // The feature pass ends here, so the settings and checks below concern the token pass alone.
    if (is_feature_pass()) {
        build_feature_pass("main_x");
        return;
    }
    const tarn_model_dflash & d = dm();
    const int64_t hc = hparams.dsv4_hc_mult;
    const int64_t hk = hparams.n_embd_head_k(0);
    const int64_t H = hparams.n_head(0);
    const int64_t og = hparams.dsv4_o_group_count;
    struct nabla_tensor * ids = build_inp_tokens();
    struct nabla_tensor * x = noise_streams(*this, ids);
    tarn_graph_require(hk == (int64_t) hparams.n_embd_head_v(0), "n_embd_head == n_embd_head_v");
    tarn_graph_require(og > 0 && H % og == 0, "n_head % n_groups == 0");
    const float kq_scale = 1.0f / std::sqrt((float) hk);
    inp_attn->self_attn_mask_swa.seq_first_pos = true;

    // The weights lag by one half layer. Layer 0's attention collapses with the null g, its
    // feed-forward with the a_pre mixed before attention, and layer 1's attention with the g mixed
    // before layer 0's feed-forward.
    struct nabla_tensor * g = nullptr;   // the pre weights mixed by the previous layer
    // Its own loop: hyper-connection streams whose mixing weights carry over from one layer to the next.
    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[il];
        const layer_extra & e = d.extra[(size_t) il];
        struct nabla_tensor * a_pre = nullptr;
        struct nabla_tensor * a_post = nullptr;
        struct nabla_tensor * a_comb = nullptr;
        // a_post and a_comb are used by this attention half, but a_pre is kept for the
        // feed-forward half further down. Separate variables for the two halves stop the second
        // mix from overwriting it.
        build_hc_mix(*this, x, e.hc_attn_fn, e.hc_attn_scale, e.hc_attn_base, &a_pre, &a_post, &a_comb, il, HC_FORM);
        // This must read g before the second build_hc_mix of the loop replaces it; otherwise
        // attention would use weights from its own layer. In the first layer g is still null.
        struct nabla_tensor * h = build_hc_collapse_prev(*this, x, g, il);
        cb(h, "hc_attn_pre", il);
        h = build_norm(h, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(h, "attn_norm", il);

        struct nabla_tensor * q = build_norm(build_lora_mm(e.attn_q_a, h), e.attn_q_a_norm, nullptr, LLM_NORM_RMS, il);
        cb(q, "qr_norm", il);
        q = plain_rope(nabla_reshape_3d(ctx0, build_lora_mm(e.attn_q_b, q), hk, H, n_tokens));
        cb(q, "q", il);
        struct nabla_tensor * kv = feature_key(h, il);
        cb(kv, "kv", il);
        struct nabla_tensor * o = build_attn_k_iswa(inp_attn, nullptr, nullptr, nullptr, q, kv, kv, nullptr,
                                                    e.attn_sinks, nullptr, kq_scale, il);
        cb(o, "attn_raw", il);
        struct nabla_tensor * a = derope_grouped_out(*this, o, il);
        struct nabla_tensor * xa = build_hc_post(*this, a, x, a_post, a_comb, il, true);
        cb(xa, "hc_attn_post", il);

        struct nabla_tensor * b_post = nullptr;
        struct nabla_tensor * b_comb = nullptr;
        // Writes g for the next layer's attention, or for the final collapse after the last layer.
        // The feed-forward collapse below takes a_pre instead.
        build_hc_mix(*this, xa, e.hc_ffn_fn, e.hc_ffn_scale, e.hc_ffn_base, &g, &b_post, &b_comb, il, HC_FORM);
        struct nabla_tensor * f = build_hc_collapse(*this, xa, a_pre, il);
        cb(f, "hc_ffn_pre", il);
        f = build_norm(f, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
        cb(f, "ffn_norm", il);
        struct nabla_tensor * y = tarn_build_shared_expert_ffn(*this, f, il, e.exp_probs_b, hparams.expert_weights_norm,
                                                               (int32_t) hparams.expert_gating_func);
        x = build_hc_post(*this, y, xa, b_post, b_comb, il, true);
        struct nabla_tensor * flat = nabla_reshape_2d(ctx0, x, hc * n_embd, n_tokens);
        cb(flat, "l_out", il);
        // The next layer reads x, not this flattened form, so l_out would be missing from the
        // graph without an explicit expand.
        nabla_graph_expand(gf, flat);
    }

    // The g left by the last layer serves as the output weights, so no separate head is computed
    // as build_hc_head does for V4.
    struct nabla_tensor * t = build_hc_collapse(*this, x, g, -1);
    cb(t, "hc_out", -1);
    finish_streams(*this, t, ids);
}

// ---- Mistral-Large-4 layers ----

struct nabla_tensor * tarn_model_dflash::graph_mistral_large4::mistral_large4_kv_compress(
    struct nabla_tensor * x, int il, struct nabla_tensor ** latent) {
    const layer_extra & e = dm().extra[(size_t) il];
    const int64_t kvr = hparams.n_lora_kv;
    // One product gives both parts of the key row: the first kvr values are the latent, the next
    // n_rot the positional part. With kvr 512 and n_rot 64, these are values 0 to 511 and 512 to
    // 575.
    struct nabla_tensor * c = nabla_mul_mat(ctx0, e.attn_kv_a_mqa, x);
    cb(c, "kv_cmpr_pe", il);
    struct nabla_tensor * l = nabla_view_2d(ctx0, c, kvr, n_tokens, c->nb[1], 0);
    // Only the latent part is normed; the positional part is roped as it comes from the
    // projection.
    l = build_norm(l, e.attn_kv_a_norm, nullptr, LLM_NORM_RMS, il);
    l = nabla_reshape_3d(ctx0, l, kvr, 1, n_tokens);
    cb(l, "kv_cmpr", il);
    struct nabla_tensor * p =
        nabla_view_3d(ctx0, c, n_rot, 1, n_tokens, c->nb[1], c->nb[1], nabla_row_size(c->type, kvr));
    // This rope uses the context's full scaling settings, unlike plain_rope. The positional part
    // of the query must use the same ones, or the relative positions in the dot product would be
    // wrong.
    p = nabla_rope_ext(ctx0, p, inp_pos, nullptr, (int) n_rot, rope_type, n_ctx_orig, freq_base, freq_scale, ext_factor,
                       attn_factor, beta_fast, beta_slow);
    cb(p, "k_pe", il);
    *latent = l;
    // The latent comes first and the roped part second, the order in which the query is joined as
    // well. The latent is thus a prefix of the returned row.
    return nabla_concat(ctx0, l, p, 0);
}

struct nabla_tensor * tarn_model_dflash::graph_mistral_large4::feature_key(struct nabla_tensor * x, int il) {
    struct nabla_tensor * latent = nullptr;
    return mistral_large4_kv_compress(x, il, &latent);
}

tarn_model_dflash::graph_mistral_large4::graph_mistral_large4(const llm_graph_params & params) : graph_family(params) {
    if (is_feature_pass()) {
        build_feature_pass("main_x");
        return;
    }
    const tarn_model_dflash & d = dm();
    const int64_t hkm = hparams.n_embd_head_k_mla();
    const int64_t hvm = hparams.n_embd_head_v_mla();
    const int64_t kvr = hparams.n_lora_kv;
    const int64_t nope = hkm - n_rot;
    // The scale follows the key width before absorption, hkm, and not the wider or narrower row
    // that is actually compared. Moving the key matrix to the query side leaves the dot product
    // unchanged, so its scale stays too.
    const float kq_scale = 1.0f / std::sqrt((float) hkm);

    struct nabla_tensor * ids = build_inp_tokens();
    struct nabla_tensor * E = tarn_dflash_target_tok_embd(*this);
    const int64_t nb = ubatch.n_seqs_unq;
    // Tokens per block, taking one block per sequence: 24 tokens in 3 sequences give L = 8. Zero
    // sequences give 0, which leads to the plain lookup below.
    const int64_t L = nb > 0 ? n_tokens / nb : 0;
    struct nabla_tensor * inp = nullptr;
    // The block layout needs equal blocks no longer than block_size. It also relies on the tokens
    // of a block lying together with the anchor first. Ten tokens in 3 sequences do not divide
    // evenly and take the plain lookup.
    if (nb > 0 && n_tokens % nb == 0 && L > 0 && L <= (int64_t) hparams.block_size) {
        // every block: its anchor's row, then the learned mask rows
        struct nabla_tensor * anchors = nabla_view_2d(ctx0, ids, 1, nb, ids->nb[0] * L, 0);
        anchors = nabla_reshape_1d(ctx0, nabla_cont(ctx0, anchors), nb);
        inp = nabla_reshape_3d(ctx0, nabla_get_rows(ctx0, E, anchors), n_embd, 1, nb);
        if (L > 1) {
            // Takes the first L - 1 mask rows, so row 0 stands at block offset 1. A block of one
            // token has no masked places and skips this.
            struct nabla_tensor * m = nabla_view_2d(ctx0, d.mask_embd, n_embd, L - 1, d.mask_embd->nb[1], 0);
            // The looked-up anchor rows are floats, and the concatenation needs both sides to have
            // one type.
            m = nabla_cast(ctx0, m, NABLA_TYPE_F32);
            m = nabla_repeat_4d(ctx0, nabla_reshape_3d(ctx0, m, n_embd, L - 1, 1), n_embd, L - 1, nb, 1);
            inp = nabla_concat(ctx0, inp, m, 1);
        }
        inp = nabla_reshape_2d(ctx0, nabla_cont(ctx0, inp), n_embd, n_tokens);
    } else {
        inp = nabla_get_rows(ctx0, E, ids);
    }
    cb(inp, "inp_noise_embd", -1);
    inp_attn->self_attn_mask_swa.seq_first_pos = true;

    // Its own loop: latent attention, the key projection absorbed into Q, over a key-only cache.
    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[il];
        const layer_extra & e = d.extra[(size_t) il];
        struct nabla_tensor * h = build_norm(inp, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(h, "attn_norm", il);
        struct nabla_tensor * q = nabla_mul_mat(ctx0, layer.wq, h);
        cb(q, "q", il);
        q = nabla_reshape_3d(ctx0, q, hkm, n_head, n_tokens);
        struct nabla_tensor * qn = nabla_view_3d(ctx0, q, nope, n_head, n_tokens, q->nb[1], q->nb[2], 0);
        // Each head's unroped query part is multiplied by the key matrix, which takes it from nope
        // values to the kvr values of the latent. Heads are moved to the batch axis for the
        // product and moved back afterwards, so that the part can be joined to the roped one.
        qn = nabla_mul_mat(ctx0, e.attn_k_b, nabla_permute(ctx0, qn, 0, 2, 1, 3));
        qn = nabla_permute(ctx0, qn, 0, 2, 1, 3);
        cb(qn, "q_nope_absorbed", il);
        struct nabla_tensor * qp =
            nabla_view_3d(ctx0, q, n_rot, n_head, n_tokens, q->nb[1], q->nb[2], nabla_row_size(q->type, nope));
        qp = nabla_rope_ext(ctx0, qp, inp_pos, nullptr, (int) n_rot, rope_type, n_ctx_orig, freq_base, freq_scale,
                            ext_factor, attn_factor, beta_fast, beta_slow);
        cb(qp, "q_pe", il);
        struct nabla_tensor * Q = nabla_concat(ctx0, qn, qp, 0);
        cb(Q, "Qcur", il);
        struct nabla_tensor * lat = nullptr;
        struct nabla_tensor * K = mistral_large4_kv_compress(h, il, &lat);
        cb(K, "Kcur", il);
        // Attention matches Q against the joined key row but sums latents, so each head's result
        // is still kvr values wide.
        struct nabla_tensor * o =
            build_attn_k_iswa(inp_attn, nullptr, nullptr, nullptr, Q, K, lat, nullptr, nullptr, nullptr, kq_scale, il);
        cb(o, "attn_latent", il);
        o = nabla_reshape_3d(ctx0, nabla_is_contiguous(o) ? o : nabla_cont(ctx0, o), kvr, n_head, n_tokens);
        // The summed latents are expanded to hvm values per head only now. The expansion is
        // linear, so doing it after the weighted sum equals expanding each value first.
        o = nabla_mul_mat(ctx0, e.attn_v_b, nabla_permute(ctx0, o, 0, 2, 1, 3));
        o = nabla_cont(ctx0, nabla_permute(ctx0, o, 0, 2, 1, 3));
        o = nabla_reshape_2d(ctx0, o, hvm * n_head, n_tokens);
        struct nabla_tensor * a = build_lora_mm(layer.wo, o, layer.wo_s);
        cb(a, "attn_out", il);
        // The residual adds the layer's input from before attn_norm; the feed-forward adds ffn_inp
        // in the same way.
        struct nabla_tensor * ffn_inp = nabla_add(ctx0, a, inp);
        cb(ffn_inp, "ffn_inp", il);
        struct nabla_tensor * f = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
        cb(f, "ffn_norm", il);
        f = build_ffn(f, layer.ffn_up, nullptr, nullptr, layer.ffn_gate, nullptr, nullptr, layer.ffn_down, nullptr,
                      nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
        cb(f, "ffn_out", il);
        inp = nabla_add(ctx0, f, ffn_inp);
        cb(inp, "l_out", il);
    }

    struct nabla_tensor * r = build_norm(inp, model->output_norm, nullptr, LLM_NORM_RMS, -1);
    cb(r, "result_norm", -1);
    res->t_embd = r;
    build_logits(r);
    nabla_graph_expand(gf, res->t_logits);
    if (d.markov_w1 != nullptr) {
        // The normed rows are handed to the Markov head here, while finish_streams passes null in
        // that place.
        tarn_build_dspark_markov_head(*this, ids, r);
    }
}
