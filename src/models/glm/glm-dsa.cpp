// "glm-dsa": absorbed latent attention with sparse key selection. A lightning indexer scores every
// cached position for every query token and the layer attends only to the best `indexer_top_k`
// of them; "full" indexer layers run the indexer, the shared layers after them reuse its choice.
// Dense SwiGLU lead layers, then experts with shared experts. A file may carry one next-n layer,
// run as dense latent attention over a key-only cache (no indexer) for speculative drafts.
// The latent and indexer products and the trunk's head are plain products.
#include "glm.h"
#include "models/deepseek/deepseek.h"

#include "memory/tarn-kv-cache-dsa.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace {

// The latent-attention query, key and value of one layer on its normed input a, absorbed into the
// latent space: Q [n_lora_kv + n_rot, n_head, T], K [n_lora_kv + n_rot, 1, T], V [n_lora_kv, 1, T].
// `qr` receives the normed query latent. `pre` prefixes the callback names ("" or "mtp_").
struct mla_qkv {
    struct nabla_tensor * Q = nullptr;
    struct nabla_tensor * K = nullptr;
    struct nabla_tensor * V = nullptr;
    // Kept besides Q because the trunk's full indexer layers project their own queries from it;
    // the next-n graph leaves it unused.
    struct nabla_tensor * qr = nullptr;
};

// Used by both the trunk and the next-n graph, so a change here affects both. The query goes down
// to a latent and up to all heads, the key and value share one down projection, and only the
// rotary slices of query and key see positions.
mla_qkv build_mla_qkv(const llm_graph_context & g, const tarn_shexp_layer & x, struct nabla_tensor * a,
                      struct nabla_tensor * pos, int il, const std::string & pre) {
    struct nabla_context * ctx0 = g.ctx0;
    const tarn_hparams & hp = g.hparams;
    const int64_t k_mla = hp.n_embd_head_k_mla();
    const int64_t n_rot = hp.n_rot(0);
    // Each head's k_mla query components are split in two: the first `nope` carry no position and
    // the last n_rot are rotated. With k_mla 256 and n_rot 64, for example, nope is 192.
    const int64_t nope = k_mla - n_rot;
    const int64_t n_lora_kv = hp.n_lora_kv;
    const int64_t n_head = hp.n_head(il);
    const int64_t T = a->ne[1];
    auto name = [&](struct nabla_tensor * t, const char * n) { g.cb(t, (pre + n).c_str(), il); };
    mla_qkv r;

    struct nabla_tensor * qr = nabla_mul_mat(ctx0, x.wq_a, a);
    // The trunk reports this latent as "qr", while the next-n graph, with its prefix, reports it
    // as "mtp_q".
    name(qr, pre.empty() ? "qr" : "q");
    qr = g.build_norm(qr, x.attn_q_a_norm, nullptr, LLM_NORM_RMS, il);
    name(qr, pre.empty() ? "qr" : "q");
    r.qr = qr;
    struct nabla_tensor * q = nabla_mul_mat(ctx0, x.wq_b, qr);
    name(q, "q");
    q = nabla_reshape_3d(ctx0, q, k_mla, n_head, T);
    // Both slices are views into q and keep its strides, so nothing is copied. The rotary one
    // starts `nope` elements into each head's row.
    struct nabla_tensor * q_nope = nabla_view_3d(ctx0, q, nope, n_head, T, q->nb[1], q->nb[2], 0);
    name(q_nope, "q_nope");
    struct nabla_tensor * q_pe =
        nabla_view_3d(ctx0, q, n_rot, n_head, T, q->nb[1], q->nb[2], nabla_row_size(q->type, nope));
    name(q_pe, "q_pe");

    struct nabla_tensor * kvpe = nabla_mul_mat(ctx0, x.wkv_a_mqa, a);
    name(kvpe, "kv_cmpr_pe");
    // Each token's row of kvpe holds n_lora_kv latent values followed by n_rot rotary key values.
    // The rotary key gets a head dimension of 1, so one key serves all heads.
    struct nabla_tensor * kv = nabla_view_2d(ctx0, kvpe, n_lora_kv, T, kvpe->nb[1], 0);
    name(kv, "kv_cmpr");
    struct nabla_tensor * k_pe =
        nabla_view_3d(ctx0, kvpe, n_rot, 1, T, kvpe->nb[1], kvpe->nb[1], nabla_row_size(kvpe->type, n_lora_kv));
    name(k_pe, "k_pe");

    q_pe = g.build_rope(q_pe, pos, il);
    name(q_pe, "q_pe");
    k_pe = g.build_rope(k_pe, pos, il);
    name(k_pe, "k_pe");
    // The norm covers the latent slice alone, as its weight is n_lora_kv wide; the rotary key
    // slice bypasses it. This has to come after the split, not on kvpe as a whole.
    kv = g.build_norm(kv, x.attn_kv_a_norm, nullptr, LLM_NORM_RMS, il);
    name(kv, "kv_cmpr");

    // wk_b is folded into the position-free query part, turning it from `nope` to n_lora_kv
    // components per head. Keys can then stay as one latent per token instead of being expanded
    // for every head.
    const tarn_mla_absorbed_qkv qkv = tarn_build_mla_absorbed_qkv(g, x.wk_b, q_nope, q_pe, kv, k_pe, il, pre.c_str());
    r.Q = qkv.Q;
    r.K = qkv.K;
    r.V = qkv.V;
    return r;
}

// The 1 M-token files run the indexer on layers 0-2 and every fourth layer from 6 to 74.
void preset_indexer_types(tarn_hparams & hp) {
    // Type 1 marks a layer that runs the indexer itself and 0 one that reuses an earlier choice.
    // Starting from all ones means that files with a context below 1048576 tokens run it on every
    // layer unless their metadata says otherwise.
    hp.indexer_types.fill(1);
    if (hp.n_ctx_train < (1u << 20)) {
        return;
    }
    for (uint32_t il = 3; il < hp.indexer_types.size(); il++) {
        // Layers 3 to 5 get 0 and so reuse layer 2's choice. Layer 6 gets 1, 7 to 9 get 0, 10 gets
        // 1, and so on up to 74, where (74 - 6) % 4 is 0; everything past 74 gets 0.
        hp.indexer_types[il] = (il >= 6 && il <= 74 && (il - 6) % 4 == 0) ? 1 : 0;
    }
}

}   // namespace

void tarn_model_glm_dsa::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hparams.n_ff_exp_arr, hparams.n_layer_all, true);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    tarn_read_dsa_keys(hparams, ml, false);
    // Zero means that no gating function was set, so sigmoid is the default. This must follow the
    // key reading above, or it could not tell an absent value from a given one.
    if (hparams.expert_gating_func == 0) {
        hparams.expert_gating_func = TARN_EXPERT_GATING_FUNC_SIGMOID;
    }
    // The preset goes first and the optional key is read over it, so a file that lists its own
    // layer types overrides the preset. Swapping the two calls would discard the file's list.
    preset_indexer_types(hparams);
    ml.get_key_or_arr(ml.kv(LLM_KV_ATTENTION_INDEXER_TYPES), hparams.indexer_types, hparams.n_layer(), false);
    type = tarn_size_label(hparams.n_layer(), {{78, "744B.A40B"}});
}

tarn_rope_params tarn_model_glm_dsa::layer_attn_params_alt(const tarn_rope_cparams & cp, uint32_t il) const {
    tarn_rope_params rp = tarn_model_base::layer_attn_params_alt(cp, il);
    rp.mode = TARN_ROPE_TYPE_NORM;
    return rp;
}

void tarn_model_glm_dsa::load_arch_tensors(tarn_model_loader & ml) {
    tarn_model_base * m = this;
    // The pair holds the creation flags for trunk layers first and for next-n layers second; the
    // layer loop picks one by index.
    const auto flags = create_tensor_nextn(ml, LLM_TENSOR_ATTN_NORM);
    if (!hparams.is_mla()) {
        throw std::runtime_error("GLM_DSA architecture requires MLA");
    }
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t n_head = hparams.n_head(0);
    const int64_t n_rot = hparams.n_rot(0);
    const int64_t k_mla = hparams.n_embd_head_k_mla();
    const int64_t v_mla = hparams.n_embd_head_v_mla();
    const int64_t n_lora_q = hparams.n_lora_q;
    const int64_t n_lora_kv = hparams.n_lora_kv;
    const int64_t H_i = hparams.indexer_n_head;
    const int64_t D_i = hparams.indexer_head_size;
    const int64_t n_ff_e = hparams.n_ff_exp(0);
    // refused here rather than when the first graph is built
    if (n_rot > D_i) {
        throw std::runtime_error("glm-dsa: the rotary dimension (" + std::to_string(n_rot) +
                                 ") exceeds the indexer key length (" + std::to_string(D_i) + ")");
    }
    // The trunk graph starts with no selection to reuse, so layer 0 has to run the indexer. A
    // model without trunk layers skips this check.
    if (hparams.n_layer() > 0 && !hparams.is_indexer_full(0)) {
        throw std::runtime_error("glm-dsa: shared indexer layer must follow a previous full indexer layer");
    }

    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    tarn_create_tied_output(m, n_embd, n_vocab);
    // Both side tables cover trunk and next-n layers alike, so the same il indexes them and
    // `layers`. They are sized before the loop because it holds references into them.
    lx.assign(hparams.n_layer_all, tarn_shexp_layer());
    idx.assign(hparams.n_layer_all, indexer_layer());
    for (int il = 0; il < (int) hparams.n_layer_all; il++) {
        tarn_layer & layer = layers[il];
        tarn_shexp_layer & x = lx[il];
        indexer_layer & ix = idx[il];
        const bool nextn = il >= (int) hparams.n_layer();
        const int f = nextn ? flags.second : flags.first;
        // Indexer tensors are optional on every layer, since shared layers reuse a selection and
        // the next-n layer attends densely; neither reads them.
        const int fo = f | TENSOR_NOT_REQUIRED;
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd}, f);
        x.attn_q_a_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_A_NORM, "weight", il, {n_lora_q}, f);
        x.attn_kv_a_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_KV_A_NORM, "weight", il, {n_lora_kv}, f);
        x.wq_a = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_A, "weight", il, {n_embd, n_lora_q}, f);
        x.wq_b = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_B, "weight", il, {n_lora_q, n_head * k_mla}, f);
        // One product yields both the latent shared by key and value and the rotary key part,
        // hence the summed width.
        x.wkv_a_mqa = tarn_arch_tensor(m, LLM_TENSOR_ATTN_KV_A_MQA, "weight", il, {n_embd, n_lora_kv + n_rot}, f);
        x.wk_b = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K_B, "weight", il, {k_mla - n_rot, n_lora_kv, n_head}, f);
        x.wv_b = tarn_arch_tensor(m, LLM_TENSOR_ATTN_V_B, "weight", il, {n_lora_kv, v_mla, n_head}, f);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_head * v_mla, n_embd}, f);
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd}, f);
        ix.k_norm = tarn_arch_tensor(m, LLM_TENSOR_INDEXER_K_NORM, "weight", il, {D_i}, fo);
        ix.k_norm_b = tarn_arch_tensor(m, LLM_TENSOR_INDEXER_K_NORM, "bias", il, {D_i}, fo);
        ix.proj = tarn_arch_tensor(m, LLM_TENSOR_INDEXER_PROJ, "weight", il, {n_embd, H_i}, fo);
        ix.attn_k = tarn_arch_tensor(m, LLM_TENSOR_INDEXER_ATTN_K, "weight", il, {n_embd, D_i}, fo);
        // Indexer queries are projected from the n_lora_q wide query latent, whereas indexer keys
        // and head weights are projected from the n_embd wide normed input.
        ix.attn_q_b = tarn_arch_tensor(m, LLM_TENSOR_INDEXER_ATTN_Q_B, "weight", il, {n_lora_q, H_i * D_i}, fo);
        if (il < (int) hparams.n_layer_dense_lead) {
            tarn_create_dense_ffn(m, layer, il, hparams.n_ff(0), f);
        } else {
            // throws "n_expert must be > 0" / "n_expert_used must be > 0" at the first expert layer
            tarn_create_shared_expert_layer(m, layer, il, n_ff_e, n_ff_e * hparams.n_expert_shared, &x.exp_probs_b,
                                            false, f);
        }
        if (nextn) {
            tarn_create_shexp_nextn_layer(m, layer, x, il, f);
        }
    }
}

std::unique_ptr<llm_graph_context> tarn_model_glm_dsa::build_graph(const llm_graph_params & params) const {
    if (params.gtype == LLM_GRAPH_TYPE_MTP) {
        return std::make_unique<graph_mtp>(params);
    }
    return std::make_unique<graph>(params);
}

// Writes this batch's indexer keys to their own cache, scores the cached keys against each query
// and returns the indices of the best ones. q arrives as [D, H, T] and k as [D, 1, T], both
// already rotated for position; x is the layer's normed input, from which the per-head weights
// come.
struct nabla_tensor * tarn_build_indexer_top_k(const llm_graph_context & g, llm_graph_input_attn_k_dsa * dsa,
                                               struct nabla_tensor * q, struct nabla_tensor * k,
                                               struct nabla_tensor * proj, struct nabla_tensor * x, int64_t H,
                                               int64_t D, int il) {
    nabla_context * ctx0 = g.ctx0;
    const tarn_kv_cache_context * kv_idx = dsa->mctx->get_idx();
    // the cache's rotation of the keys it stores; applied to both sides, q.k is unchanged
    struct nabla_tensor * R = (size_t) il < dsa->rot_k.size() ? dsa->rot_k[il] : nullptr;
    if (R != nullptr) {
        q = g.apply_attn_rotation(q, R);
        g.cb(q, "indexer_q", il);
        k = g.apply_attn_rotation(k, R);
        g.cb(k, "indexer_k", il);
    }
    // The write's result is not used by any later node, so it must be expanded into the graph
    // explicitly or it would be dropped. Doing this before get_k also places the write ahead of
    // the read, letting tokens of this batch be scored against each other.
    nabla_graph_expand(g.gf, kv_idx->cpy_k(ctx0, k, dsa->k_idxs_idx, il));
    struct nabla_tensor * w = nabla_mul_mat(ctx0, proj, x);
    g.cb(w, "indexer_weights", il);

    struct nabla_tensor * kidx = kv_idx->get_k(ctx0, il);
    // The cache's last dimension is the number of streams, and the batch is divided evenly among
    // them: 512 tokens over 2 streams become 256 per stream. n_tokens has to be a multiple of S
    // for the reshapes to hold.
    const int64_t S = kidx->ne[3];
    q = nabla_reshape_4d(ctx0, nabla_cont(ctx0, q), D, H, g.n_tokens / S, S);
    w = nabla_reshape_4d(ctx0, w, H, g.n_tokens / S, 1, S);
    // Scaling the weights scales the whole weighted score, so the queries and keys need no
    // scaling. With H 32 and D 128 the factor is 1 / sqrt(4096), or 1/64.
    w = nabla_scale(ctx0, w, 1.0f / std::sqrt((float) (H * D)));
    g.cb(w, "indexer_weights", il);
    struct nabla_tensor * score = nabla_lightning_indexer(ctx0, q, kidx, w, dsa->idx_attn_mask.raw);
    g.cb(score, "indexer_score", il);
    // Top-k cannot ask for more entries than there are keys, so a short cache caps it: with
    // indexer_top_k 2048 and 256 cached cells, 256 are taken.
    const int64_t n_top = std::min<int64_t>(kidx->ne[2], (int64_t) g.hparams.indexer_top_k);
    struct nabla_tensor * top = nabla_cont(ctx0, nabla_top_k(ctx0, score, (int) n_top));
    g.cb(top, "top_k", il);
    return top;
}

// ---- trunk ----

tarn_model_glm_dsa::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    // The latent-attention and indexer weights live in the derived model's lx and idx, which the
    // base pointer does not expose.
    const auto * m = static_cast<const tarn_model_glm_dsa *>(model);
    const int64_t H_i = hparams.indexer_n_head;
    const int64_t n_embd_indexer_head = hparams.indexer_head_size;
    tarn_graph_require(hparams.is_mla(), "is_mla");
    tarn_graph_require(hparams.n_rot(0) <= n_embd_indexer_head, "hparams.n_rot() <= n_embd_indexer_head");
    tarn_graph_require(ext_factor >= 0.0f, "ext_factor >= 0.0f");
    tarn_require_memory(*this);
    const float kq_scale = tarn_model_deepseek2::mla_kq_scale(hparams, freq_scale, attn_factor);

    struct nabla_tensor * inpL = build_inp_embd(model->tok_embd, 1.0f);
    struct nabla_tensor * inp_pos = build_inp_pos();
    llm_graph_input_attn_k_dsa * dsa = build_attn_inp_k_dsa();
    struct nabla_tensor * inp_out_ids = build_inp_out_ids();
    // True when next-n embeddings are wanted for all tokens rather than just the output rows. The
    // layer helper and the final output step must get the same value, as both deal with which rows
    // survive.
    const bool keep_rows = cparams.embeddings_nextn && !cparams.embeddings_nextn_masked;

    // Carries the latest selection from layer to layer: a full indexer layer replaces it and the
    // shared layers that follow read it unchanged. Layers must therefore be built in ascending
    // order.
    struct nabla_tensor * sel = nullptr;
    // Its own loop: absorbed latent attention over a key-only cache, whose keys an indexer picks per token.
    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[il];
        const tarn_shexp_layer & x = m->lx[il];
        const indexer_layer & ix = m->idx[il];
        struct nabla_tensor * a = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(a, "attn_norm", il);
        const mla_qkv qkv = build_mla_qkv(*this, x, a, inp_pos, il, "");

        if (hparams.is_indexer_full((uint32_t) il)) {
            struct nabla_tensor * iq = nabla_mul_mat(ctx0, ix.attn_q_b, qkv.qr);
            cb(iq, "indexer_q", il);
            // The flat product is split into heads first, because the rotation works on each
            // head's components separately.
            iq = build_rope_offset(nabla_reshape_3d(ctx0, iq, n_embd_indexer_head, H_i, n_tokens), inp_pos, il);
            cb(iq, "indexer_q", il);
            struct nabla_tensor * ik = nabla_mul_mat(ctx0, ix.attn_k, a);
            cb(ik, "indexer_k", il);
            // The indexer key takes a layer norm with a bias, unlike the RMS norms used elsewhere
            // in this layer. It is applied before the rotation.
            ik = build_norm(ik, ix.k_norm, ix.k_norm_b, LLM_NORM_LAYER, il);
            cb(ik, "indexer_k", il);
            // A single key per token is shared by all H_i indexer heads, hence the 1.
            ik = build_rope_offset(nabla_reshape_3d(ctx0, ik, n_embd_indexer_head, 1, n_tokens), inp_pos, il);
            cb(ik, "indexer_k", il);
            sel = tarn_build_indexer_top_k(*this, dsa, iq, ik, ix.proj, a, H_i, n_embd_indexer_head, il);
        } else {
            tarn_graph_require(
                sel != nullptr,
                "prev_top_k != nullptr && \"shared indexer layer must follow a previous full indexer layer\"");
            cb(sel, "top_k", il);
        }

        // Attention runs on the latent values, and x.wv_b is handed over to lift the result to
        // v_mla per head before layer.wo. `sel` limits each token to its chosen cache cells.
        struct nabla_tensor * cur = build_attn_k_dsa(dsa, layer.wo, nullptr, layer.wo_s, qkv.Q, qkv.K, qkv.V, nullptr,
                                                     nullptr, x.wv_b, sel, kq_scale, il);
        inpL = tarn_build_shexp_layer_ffn(*this, cur, inpL, inp_out_ids, x.exp_probs_b, keep_rows, il);
    }

    tarn_nextn_decoder_output(*this, inpL, inp_out_ids, keep_rows);
}

// ---- next-n layer ----

tarn_model_glm_dsa::graph_mtp::graph_mtp(const llm_graph_params & params) : llm_graph_context(params) {
    const tarn_shexp_layer & x = tarn_require_mla_nextn(*this, "GLM_DSA");
    // Layer indices count from zero, so n_layer is the first one past the trunk: with 78 trunk
    // layers this is layer 78.
    const int il = (int) n_layer;
    const tarn_layer & layer = model->layers[il];
    // Unlike the trunk, this graph has no dense feed-forward branch, so a layer without an expert
    // router is refused.
    tarn_graph_require(layer.ffn_gate_inp != nullptr, "layer.ffn_gate_inp && \"MTP block expected to use MoE FFN\"");
    tarn_graph_require(ext_factor >= 0.0f, "ext_factor >= 0.0f");
    tarn_require_memory(*this);
    const float kq_scale = tarn_model_deepseek2::mla_kq_scale(hparams, freq_scale, attn_factor);

    struct nabla_tensor * inpL = tarn_build_shexp_nextn_join(*this, x, il);
    struct nabla_tensor * inp_pos = build_inp_pos();
    struct nabla_tensor * inp_out_ids = build_inp_out_ids();
    // A plain key-only cache input replaces the trunk's sparse one, so no selection is built or
    // passed on below.
    llm_graph_input_attn_k * inp_k = build_attn_inp_k();
    struct nabla_tensor * a = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
    cb(a, "mtp_attn_norm", il);

    const mla_qkv qkv = build_mla_qkv(*this, x, a, inp_pos, il, "mtp_");
    struct nabla_tensor * cur =
        build_attn_k(inp_k, layer.wo, nullptr, layer.wo_s, qkv.Q, qkv.K, qkv.V, nullptr, nullptr, x.wv_b, kq_scale, il);
    cb(cur, "mtp_attn_out", il);

    // This sum is both the input to the feed-forward norm and the residual added back after the
    // experts, so it must stay unnormed.
    struct nabla_tensor * ffn_inp = nabla_add(ctx0, cur, inpL);
    cb(ffn_inp, "mtp_ffn_inp", il);
    cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
    cb(cur, "mtp_ffn_norm", il);
    struct nabla_tensor * moe =
        build_moe_ffn(cur, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps,
                      x.exp_probs_b, n_expert, n_expert_used, LLM_FFN_SILU, hparams.expert_weights_norm,
                      hparams.expert_weights_scale, (int32_t) hparams.expert_gating_func, il);
    cb(moe, "mtp_ffn_moe_out", il);
    // The shared experts see the same normed input as the routed ones but bypass the router, so
    // they contribute to every token. The two outputs are summed before the residual is added.
    struct nabla_tensor * sh = build_ffn(cur, layer.ffn_up_shexp, nullptr, layer.ffn_up_shexp_s, layer.ffn_gate_shexp,
                                         nullptr, layer.ffn_gate_shexp_s, layer.ffn_down_shexp, nullptr,
                                         layer.ffn_down_shexp_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
    cb(sh, "mtp_ffn_shexp", il);
    cur = nabla_add(ctx0, moe, sh);
    cb(cur, "mtp_ffn_out", il);
    cur = nabla_add(ctx0, cur, ffn_inp);
    cb(cur, "mtp_post_ffn", il);

    // Output rows are chosen here at the earliest; until this point every token of the batch
    // passes through the layer, so its keys all reach the cache.
    tarn_nextn_head_output(*this, layer, x.nextn_shared_head_norm, cur, inp_out_ids, il, il, "GLM_DSA");
}

extern const tarn_arch_record tarn_arch_record_glm_dsa = {{LLM_ARCH_GLM_DSA}, tarn_arch_make<tarn_model_glm_dsa>};
