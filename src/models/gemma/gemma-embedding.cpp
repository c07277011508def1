// "gemma-embedding" and "gemma-embedding2": Gemma-family text encoders. Every token of a sequence
// runs through all layers at once with bidirectional attention (windowed layers see a window
// centred on the query) and the result is a hidden state per token, pooled by the shared output
// stage. The second generation adds per-layer inputs projected from the input itself, value norms,
// per-layer head sizes and a final projection.
#include "gemma.h"
#include "loader/tarn-model-loader.h"

#include <cmath>
#include <stdexcept>

namespace {}   // namespace

// ---- gemma-embedding ----

void tarn_model_gemma_embedding::load_arch_hparams(tarn_model_loader & ml) {
    hparams.swa_type = TARN_SWA_TYPE_SYMMETRIC;
    tarn_load_swa_layers(hparams, ml, 6, false);
    // With causal masking off, a token also attends to the tokens after it, so a whole sequence
    // has to be present in one pass. The graph matches this by choosing attention without a cache.
    hparams.causal_attn = false;
    // The trailing false marks a key as optional: when the file lacks it, the field keeps the
    // value it already had. The window size and the norm epsilon below are read without it.
    ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hparams.freq_base_swa, false);
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hparams.n_swa);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    ml.get_key(LLM_KV_DENSE_2_FEAT_IN, hparams.dense_2_feat_in, false);
    ml.get_key(LLM_KV_DENSE_2_FEAT_OUT, hparams.dense_2_feat_out, false);
    ml.get_key(LLM_KV_DENSE_3_FEAT_IN, hparams.dense_3_feat_in, false);
    ml.get_key(LLM_KV_DENSE_3_FEAT_OUT, hparams.dense_3_feat_out, false);
    // Zero stands for an absent dense stage and passes. Otherwise the pair has to start and end at
    // the model width: with n_embd 768, a dense_2_feat_in of 768 or 0 meets the condition and 512
    // does not.
    tarn_graph_require(
        hparams.dense_2_feat_in == 0 || hparams.dense_2_feat_in == hparams.n_embd,
        "(hparams.dense_2_feat_in == 0 || hparams.dense_2_feat_in == hparams.n_embd) && \"dense_2_feat_in "
        "must be equal to n_embd\"");
    tarn_graph_require(hparams.dense_3_feat_out == 0 || hparams.dense_3_feat_out == hparams.n_embd,
                       "(hparams.dense_3_feat_out == 0 || hparams.dense_3_feat_out == hparams.n_embd) && "
                       "\"dense_3_feat_out must be equal to n_embd\"");
    type = tarn_size_label(hparams.n_layer(), {{24, "0.3B"}});
    // The usual 1/sqrt(d) attention scale, taken from layer 0 and used for all layers. A head size
    // of 256 gives 1/16 = 0.0625.
    hparams.f_attention_scale = 1.0f / std::sqrt((float) hparams.n_embd_head_k(0));
}

std::unique_ptr<llm_graph_context> tarn_model_gemma_embedding::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

// Starts from the shared Gemma recipe, overrides what differs for an encoder and lets tarn_decoder
// build the nodes. The static_cast has no run-time check, so params must belong to a model of this
// class; it is needed because the post-norm vectors live in the derived class.
tarn_model_gemma_embedding::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    const auto * self = static_cast<const tarn_model_gemma_embedding *>(model);
    tarn_decoder_recipe r = tarn_gemma_recipe(*this, hparams.f_attention_scale, false);
    r.n_embd_head = hparams.n_embd_head_k(0);
    // token rows scaled, rows handed in as embeddings kept at their own scale
    r.allow_host_rows = true;
    // The recipe's own embd callback just names the rows, so the factor has to come from here. For
    // n_embd 768 it is about 27.7.
    r.token_scale = std::sqrt((float) n_embd);
    r.attn = tarn_decoder_attn::no_cache;
    r.qk_norm = tarn_decoder_qk_norm::head;
    // The recipe holds pointers to the model's vectors, not copies, so they must stay in place
    // while the graph is being built.
    r.attn_post_norm = &self->attn_post_norm;
    r.ffn_post_norm = &self->ffn_post_norm;
    r.ffn_post_norm_indexed = false;
    // The recipe leaves head false and no gemma_head call follows, so this constructor adds no
    // vocabulary projection and the hidden states are the result.
    tarn_decoder(*this, r);
}

// ---- gemma-embedding2 ----

void tarn_model_gemma_embedding2::load_arch_hparams(tarn_model_loader & ml) {
    hparams.swa_type = TARN_SWA_TYPE_SYMMETRIC;
    tarn_load_swa_layers(hparams, ml, 6, false);
    hparams.causal_attn = false;
    // Queries and keys are RMS-normed per head in the graph, and the scores are then used without
    // a 1/sqrt(d) factor. The value goes straight to build_attn_no_cache.
    hparams.f_attention_scale = 1.0f;
    ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hparams.freq_base_swa, false);
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hparams.n_swa);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    // Width of one layer's slice of the per-layer input. It sizes the shared projection, its norm
    // and each layer's gate and back-projection, so it is read without the optional flag.
    ml.get_key(LLM_KV_EMBEDDING_LENGTH_PER_LAYER_INPUT, hparams.n_embd_per_layer);
    type = tarn_size_label(hparams.n_layer(), {{24, "0.3B"}});
}

void tarn_model_gemma_embedding2::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    // the full-attention sizes first, then the windowed layers' own
    if (hparams.n_embd_head_k_full != hparams.n_embd_head_v_full) {
        // The graph splits V into heads with the key head size d, so a different value head size
        // could not be reshaped. The windowed layers need the same equality for their own sizes.
        throw std::runtime_error("EmbeddingGemma2 requires n_embd_head_k == n_embd_head_v");
    }
    if (hparams.n_embd_head_k_swa != hparams.n_embd_head_v_swa) {
        throw std::runtime_error("EmbeddingGemma2 requires n_embd_head_k_swa == n_embd_head_v_swa");
    }
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    // The feed-forward width of layer 0 is applied to all layers, unlike the head size, which is
    // looked up per layer in the loop.
    const int64_t n_ff = hparams.n_ff(0);
    const int64_t n_pl = hparams.n_embd_per_layer;
    const int64_t n_layer = hparams.n_layer();
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    // One matrix produces the slices of all layers at once: 24 layers with slices of 128 give 3072
    // values per token. The graph cuts that row up again, so the order of the two factors must
    // match its reshape.
    per_layer_model_proj = tarn_arch_tensor(m, LLM_TENSOR_PER_LAYER_MODEL_PROJ, "weight", 0, {n_embd, n_layer * n_pl});
    per_layer_proj_norm = tarn_arch_tensor(m, LLM_TENSOR_PER_LAYER_PROJ_NORM, "weight", 0, {n_pl});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    // Projects to the embedding output width rather than to the vocabulary.
    output = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT, "weight", -1, {n_embd, (int64_t) hparams.n_embd_out()});
    // Sized by n_layer_all, while the loop fills the first n_layer entries; any beyond that stay
    // default-constructed. This has to precede the loop, which takes references into the vector.
    extra.assign(hparams.n_layer_all, layer_extra());
    for (int il = 0; il < (int) n_layer; il++) {
        tarn_layer & layer = layers[il];
        layer_extra & e = extra[il];
        const int64_t d = hparams.n_embd_head_k(il);
        // Combined query width of this layer, for example 4 heads of 256 give 1024. The output
        // matrix wo maps the same width back to n_embd.
        const int64_t n_q = d * hparams.n_head(il);
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        layer.wq = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q, "weight", il, {n_embd, n_q});
        layer.wk = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K, "weight", il, {n_embd, (int64_t) hparams.n_embd_k_gqa(il)});
        layer.wv = tarn_arch_tensor(m, LLM_TENSOR_ATTN_V, "weight", il, {n_embd, (int64_t) hparams.n_embd_v_gqa(il)});
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_q, n_embd});
        layer.attn_q_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_NORM, "weight", il, {d});
        layer.attn_k_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K_NORM, "weight", il, {d});
        e.attn_post_norm = tarn_arch_tensor(m, LLM_TENSOR_POST_ATTENTION_NORM, "weight", il, {n_embd});
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        layer.ffn_gate = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE, "weight", il, {n_embd, n_ff});
        layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, n_ff});
        layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd});
        e.ffn_post_norm = tarn_arch_tensor(m, LLM_TENSOR_POST_FFW_NORM, "weight", il, {n_embd});
        // The gate narrows the hidden state to the slice width so the two can be multiplied
        // element by element; proj then widens the product back to n_embd for the residual sum.
        e.inp_gate = tarn_arch_tensor(m, LLM_TENSOR_INP_GATE, "weight", il, {n_embd, n_pl});
        e.proj = tarn_arch_tensor(m, LLM_TENSOR_PROJ, "weight", il, {n_pl, n_embd});
        e.post_norm = tarn_arch_tensor(m, LLM_TENSOR_POST_NORM, "weight", il, {n_embd});
        e.out_scale = tarn_arch_tensor(m, LLM_TENSOR_LAYER_OUTPUT_SCALE, "weight", il, {1});
    }
}

std::unique_ptr<llm_graph_context> tarn_model_gemma_embedding2::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

// Builds the whole graph by hand instead of through a recipe: the per-layer inputs are prepared
// once up front, then each layer runs attention, feed-forward and a gated injection of its slice.
// The outcome is left in res->t_embd.
tarn_model_gemma_embedding2::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    const auto * self = static_cast<const tarn_model_gemma_embedding2 *>(model);
    const int64_t n_pl = hparams.n_embd_per_layer;
    struct nabla_tensor * x = build_inp_embd(model->tok_embd, std::sqrt((float) n_embd));
    cb(x, "inp_scaled", -1);
    struct nabla_tensor * inp_pos = build_inp_pos();
    llm_graph_input_attn_no_cache * inp_attn = build_attn_inp_no_cache();
    struct nabla_tensor * out_ids = build_inp_out_ids();

    // every layer's input slice, from the same scaled rows the layers see
    struct nabla_tensor * per_layer = nabla_mul_mat(ctx0, self->per_layer_model_proj, x);
    // Undoes the sqrt(n_embd) factor on rows that were scaled by it, so the projection acts as if
    // on the raw embeddings.
    per_layer = nabla_scale(ctx0, per_layer, 1.0f / std::sqrt((float) n_embd));
    // Cuts each token's long row into n_layer runs of n_pl values. The token count is read from
    // ne[1] before the reshape, when that axis still means tokens.
    per_layer = nabla_reshape_3d(ctx0, per_layer, n_pl, n_layer, per_layer->ne[1]);
    // Comes after the reshape so that each slice is normalised by itself; on the uncut row, one
    // layer's values would affect another's scale.
    per_layer = build_norm(per_layer, self->per_layer_proj_norm, nullptr, LLM_NORM_RMS, -1);
    cb(per_layer, "inp_per_layer", -1);
    // Makes the layer the outermost axis, so a layer's slice for all tokens is one solid block
    // that a 2D view can address. The permute alone just changes strides; nabla_cont rewrites the
    // data in that order.
    per_layer = nabla_cont(ctx0, nabla_permute(ctx0, per_layer, 0, 2, 1, 3));   // [n_pl, n_tokens, n_layer]

    // Its own loop: V is RMS-normed and each layer adds a gated projection of its per-layer input slice.
    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[il];
        const layer_extra & e = self->extra[il];
        const int64_t d = hparams.n_embd_head_k(il);
        const int64_t n_tok = x->ne[1];
        struct nabla_tensor * h = build_norm(x, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(h, "attn_norm", il);
        struct nabla_tensor * Q = build_lora_mm(layer.wq, h, layer.wq_s);
        struct nabla_tensor * K = build_lora_mm(layer.wk, h, layer.wk_s);
        struct nabla_tensor * V = build_lora_mm(layer.wv, h, layer.wv_s);
        cb(Q, "Qcur", il);
        cb(K, "Kcur", il);
        cb(V, "Vcur", il);
        // Splitting into heads before the norms makes each head of each token its own RMS group,
        // which is why the learned norm weights have length d.
        Q = nabla_reshape_3d(ctx0, Q, d, hparams.n_head(il), n_tok);
        K = nabla_reshape_3d(ctx0, K, d, hparams.n_head_kv(il), n_tok);
        V = nabla_reshape_3d(ctx0, V, d, hparams.n_head_kv(il), n_tok);
        Q = build_norm(Q, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
        K = build_norm(K, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
        // Plain RMS norm with no learned weight, so no tensor is loaded for it.
        V = nabla_rms_norm(ctx0, V, hparams.f_norm_rms_eps);
        cb(Q, "Qcur_normed", il);
        cb(K, "Kcur_normed", il);
        cb(V, "Vcur_normed", il);
        // Positions are rotated in after the norms, and into Q and K alone; V carries none.
        Q = build_rope(Q, inp_pos, il);
        cb(Q, "Qcur_pos", il);
        K = build_rope(K, inp_pos, il);
        cb(K, "Kcur_pos", il);
        struct nabla_tensor * a = build_attn_no_cache(inp_attn, layer.wo, nullptr, layer.wo_s, Q, K, V, nullptr,
                                                      nullptr, nullptr, hparams.f_attention_scale, il);
        // Layer il starts il * nb[2] bytes in. With 4-byte values, n_pl 128 and 10 tokens, nb[2]
        // is 5120, so layer 3 begins at byte 15360.
        struct nabla_tensor * s =
            nabla_view_2d(ctx0, per_layer, n_pl, n_tok, per_layer->nb[1], (size_t) il * per_layer->nb[2]);
        // Rows are dropped in the last layer, and only after attention, because the kept tokens
        // still need the others as keys and values. All three tensors must be cut alike or the
        // later sums and products would not line up. A null out_ids keeps all rows.
        if (il == (int) n_layer - 1 && out_ids != nullptr) {
            a = nabla_get_rows(ctx0, a, out_ids);
            x = nabla_get_rows(ctx0, x, out_ids);
            // the slice follows the hidden state to the output rows
            s = nabla_get_rows(ctx0, s, out_ids);
        }
        a = build_norm(a, e.attn_post_norm, nullptr, LLM_NORM_RMS, il);
        cb(a, "attn_post_norm", il);
        struct nabla_tensor * r = nabla_add(ctx0, a, x);
        cb(r, "attn_out", il);
        struct nabla_tensor * f = build_norm(r, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
        cb(f, "ffn_norm", il);
        f = build_ffn(f, layer.ffn_up, nullptr, layer.ffn_up_s, layer.ffn_gate, nullptr, layer.ffn_gate_s,
                      layer.ffn_down, nullptr, layer.ffn_down_s, nullptr, LLM_FFN_GELU, LLM_FFN_PAR, il);
        cb(f, "ffn_out", il);
        f = build_norm(f, e.ffn_post_norm, nullptr, LLM_NORM_RMS, -1);
        cb(f, "ffn_post_norm", il);
        // The gate below sees the state after both residual sums, so the injected slice depends on
        // this layer's attention and feed-forward results.
        struct nabla_tensor * pe = nabla_add(ctx0, f, r);
        cb(pe, "pe_in", il);
        struct nabla_tensor * g = nabla_gelu(ctx0, build_lora_mm(e.inp_gate, pe));
        struct nabla_tensor * u = nabla_mul(ctx0, g, s);
        u = build_lora_mm(e.proj, u);
        u = build_norm(u, e.post_norm, nullptr, LLM_NORM_RMS, il);
        cb(u, "per_layer_embd_out", il);
        // The one-element scale multiplies the full layer output, residual path included, not just
        // the injected part.
        struct nabla_tensor * o = nabla_mul(ctx0, nabla_add(ctx0, pe, u), e.out_scale);
        cb(o, "out_scaled", il);
        x = build_cvec(o, il);
        cb(x, "l_out", il);
    }
    struct nabla_tensor * y = build_norm(x, model->output_norm, nullptr, LLM_NORM_RMS, -1);
    cb(y, "result_norm", -1);
    struct nabla_tensor * z = build_lora_mm(model->output, y, model->output_s);
    cb(z, "result_embd", -1);
    // The projected rows are published as embeddings; this graph sets no logits.
    res->t_embd = z;
}

// A const object at namespace scope has internal linkage by default; extern makes the record
// visible to other translation units. It pairs the architecture id with the factory for its model
// class.
extern const tarn_arch_record tarn_arch_record_gemma_embedding = {{LLM_ARCH_GEMMA_EMBEDDING},
                                                                  tarn_arch_make<tarn_model_gemma_embedding>};
extern const tarn_arch_record tarn_arch_record_gemma_embedding2 = {{LLM_ARCH_GEMMA_EMBEDDING2},
                                                                   tarn_arch_make<tarn_model_gemma_embedding2>};
