// "gemma3n": a Gemma decoder for small devices. The hidden state travels as several parallel
// streams of which only the active one passes through attention and the feed-forward block; the
// others are predicted from all streams before each layer and corrected from the layer's result
// after it. Each layer also mixes in a small per-layer input embedding, runs a low-rank side
// branch (laurel) around attention, sparsifies the gate activations of its first layers, and the
// late layers read the KV caches of earlier layers instead of keeping their own.
#include "gemma.h"

#include <cmath>

namespace {

// Stream k of a [n, n_tokens, streams] tensor as a 2-D view.
struct nabla_tensor * stream_view(struct nabla_context * ctx0, struct nabla_tensor * x, int idx) {
    // The view copies nothing: stream 2 starts two whole slices (2 * nb[2] bytes) into x. The
    // graph also uses it to pick one layer's slice of the per-layer inputs, so the index may be a
    // layer number; it must stay below the third dimension.
    NABLA_ASSERT(idx < (int) x->ne[2]);
    return nabla_view_2d(ctx0, x, x->ne[0], x->ne[1], x->nb[1], (size_t) idx * x->nb[2]);
}

// The Euclidean length of every row.
struct nabla_tensor * row_magnitude(struct nabla_context * ctx0, struct nabla_tensor * x) {
    // A row (3, 4) gives 5. The result keeps a first dimension of 1, so it can multiply or divide
    // a whole row by broadcasting.
    return nabla_sqrt(ctx0, nabla_sum_rows(ctx0, nabla_sqr(ctx0, x)));
}

}   // namespace

// Fills the settings the graph reads later. The window pattern has to be known before the cache
// sources are chosen, because the source depends on whether a layer is windowed.
void tarn_model_gemma3n::load_arch_hparams(tarn_model_loader & ml) {
    hparams.swa_type = TARN_SWA_TYPE_STANDARD;
    tarn_load_swa_layers(hparams, ml, 5, false);
    hparams.f_attention_scale = 1.0f;
    // the output cap is fixed; a file's cap key is not read
    hparams.f_final_logit_softcapping = 30.0f;
    // the late layers share the cache of the last early layer of their own kind
    for (uint32_t il = n_layer_kv_from_start; il < hparams.n_layer_all; il++) {
        // With 20 owning layers a windowed layer reads 20 - 1 - 1 = 18 and a full layer 20 - 0 - 1
        // = 19. This relies on layer 18 being windowed and layer 19 full; a pattern that breaks
        // this would pair a layer with a cache of the other kind. With 20 layers or fewer the loop
        // does nothing and no layer shares.
        hparams.kv_source_arr[il] = n_layer_kv_from_start - (hparams.is_swa(il) ? 1 : 0) - 1;
    }
    ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hparams.freq_base_swa, false);
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hparams.n_swa);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    type = tarn_size_label(hparams.n_layer(), {{30, "E2B"}, {35, "E4B"}});
}

// Head counts, head size and feed-forward width are taken from layer 0 and applied to every layer,
// so the model must be uniform in these sizes.
void tarn_model_gemma3n::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t n_layer = hparams.n_layer();
    const int64_t S = n_altup_streams, E = n_embd_layer_input, R = laurel_rank;
    const int64_t n_embd_head_k = hparams.n_embd_head_k(0);
    const int64_t n_q = n_embd_head_k * hparams.n_head(0);
    const int64_t n_ff = hparams.n_ff(0);

    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    tarn_create_tied_output(m, n_embd, n_vocab);
    // One square matrix for each stream beyond the first: 4 streams need 3. Matrix k belongs to
    // stream k + 1, since stream 0 is the embedding itself and needs no projection.
    altup_proj = tarn_arch_tensor(m, LLM_TENSOR_ALTUP_PROJ, "weight", -1, {n_embd, n_embd, S - 1});
    altup_unembd_proj = tarn_arch_tensor(m, LLM_TENSOR_ALTUP_UNEMBD_PROJ, "weight", -1, {n_embd, n_embd, S - 1});
    // One row per token holds the inputs of all layers end to end: with 30 layers that is 256 * 30
    // = 7680 values, which the graph splits by layer again.
    per_layer_token_embd = tarn_arch_tensor(m, LLM_TENSOR_PER_LAYER_TOKEN_EMBD, "weight", -1, {E * n_layer, n_vocab});
    per_layer_model_proj = tarn_arch_tensor(m, LLM_TENSOR_PER_LAYER_MODEL_PROJ, "weight", 0, {n_embd, E * n_layer});
    per_layer_proj_norm = tarn_arch_tensor(m, LLM_TENSOR_PER_LAYER_PROJ_NORM, "weight", 0, {E});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});

    // Sized for n_layer_all while the loop fills the first n_layer entries; the entries after
    // those keep null pointers.
    extra.assign(hparams.n_layer_all, layer_extra());
    for (int il = 0; il < (int) n_layer; il++) {
        tarn_layer & layer = layers[il];
        layer_extra & e = extra[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        create_tensor_qkv(m, layer, il, n_embd, n_q, hparams.n_embd_k_gqa(0), hparams.n_embd_v_gqa(0), 0);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_q, n_embd});
        layer.attn_q_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_NORM, "weight", il, {n_embd_head_k});
        layer.attn_k_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K_NORM, "weight", il, {n_embd_head_k});
        e.attn_post_norm = tarn_arch_tensor(m, LLM_TENSOR_POST_ATTENTION_NORM, "weight", il, {n_embd});
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        layer.ffn_gate = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE, "weight", il, {n_embd, n_ff});
        layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, n_ff});
        layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd});
        e.ffn_post_norm = tarn_arch_tensor(m, LLM_TENSOR_POST_FFW_NORM, "weight", il, {n_embd});
        e.inp_gate = tarn_arch_tensor(m, LLM_TENSOR_INP_GATE, "weight", il, {n_embd, E});
        e.proj = tarn_arch_tensor(m, LLM_TENSOR_PROJ, "weight", il, {E, n_embd});
        e.post_norm = tarn_arch_tensor(m, LLM_TENSOR_POST_NORM, "weight", il, {n_embd});
        // Maps the 4 router values of a token to 4 coefficients, one per stream. The prediction
        // matrix below maps the same 4 values to 16, a full 4 by 4 mixing matrix per token.
        e.altup_correct_coef = tarn_arch_tensor(m, LLM_TENSOR_ALTUP_CORRECT_COEF, "weight", il, {S, S});
        e.altup_correct_scale = tarn_arch_tensor(m, LLM_TENSOR_ALTUP_CORRECT_SCALE, "weight", il, {n_embd});
        e.altup_predict_coef = tarn_arch_tensor(m, LLM_TENSOR_ALTUP_PREDICT_COEF, "weight", il, {S, S * S});
        e.altup_router = tarn_arch_tensor(m, LLM_TENSOR_ALTUP_ROUTER, "weight", il, {n_embd, S});
        e.altup_router_norm = tarn_arch_tensor(m, LLM_TENSOR_ALTUP_ROUTER_NORM, "weight", il, {n_embd});
        e.laurel_l = tarn_arch_tensor(m, LLM_TENSOR_LAUREL_L, "weight", il, {n_embd, R});
        e.laurel_r = tarn_arch_tensor(m, LLM_TENSOR_LAUREL_R, "weight", il, {R, n_embd});
        e.laurel_post_norm = tarn_arch_tensor(m, LLM_TENSOR_LAUREL_POST_NORM, "weight", il, {n_embd});
    }
}

std::unique_ptr<llm_graph_context> tarn_model_gemma3n::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

// ---- graph ----

struct nabla_tensor * tarn_model_gemma3n::graph::rms(struct nabla_tensor * x, struct nabla_tensor * w, int il) const {
    return build_norm(x, w, nullptr, LLM_NORM_RMS, il);
}

// Turns a hidden state into S router values per token, each squeezed between -1 and 1 by tanh.
// Each layer calls it twice: on the active stream to get the prediction coefficients, and on the
// layer's result to get the correction coefficients.
struct nabla_tensor * tarn_model_gemma3n::graph::build_altup_modalities(struct nabla_tensor * x, int il) const {
    const layer_extra & e = self->extra[il];
    struct nabla_tensor * cur = nabla_scale(ctx0, rms(x, e.altup_router_norm, il), 1.0f / (float) n_embd);
    return nabla_tanh(ctx0, build_lora_mm(e.altup_router, cur));
}

// Returns [E, n_layer, n_tokens] for token batches but [E, n_layer, 1] for embedding batches. The
// caller must therefore pass it as the second operand of an addition, where the single row is
// broadcast over all tokens.
struct nabla_tensor * tarn_model_gemma3n::graph::build_per_layer_token_inputs() const {
    const int64_t E = n_embd_layer_input;
    if (ubatch.token != nullptr) {
        // The ids get their own input object, which has to be registered with the result so that
        // they are filled before each run. It is moved away at the end, so its tensor is used
        // before that.
        auto inp = std::make_unique<llm_graph_input_embd>(n_embd);
        inp->tokens = nabla_new_tensor_1d(ctx0, NABLA_TYPE_I32, n_tokens);
        nabla_set_input(inp->tokens);
        res->t_tokens = inp->tokens;
        struct nabla_tensor * p = nabla_get_rows(ctx0, self->per_layer_token_embd, inp->tokens);
        p = nabla_reshape_3d(ctx0, p, E, n_layer, n_tokens);
        // The same kind of scaling the main embedding gets, with the per-layer width: sqrt(256) =
        // 16.
        p = nabla_scale(ctx0, p, std::sqrt((float) E));
        cb(p, "inp_per_layer_selected", -1);
        res->add_input(std::move(inp));
        return p;
    }
    // rows handed in as embeddings have no token: every one gets token 0's per-layer input
    struct nabla_tensor * t = self->per_layer_token_embd;
    struct nabla_tensor * p = nabla_view_1d(ctx0, t, t->ne[0], 0);
    // The table may be stored in a compact type. Gathering rows already yields floats, but a plain
    // view keeps the stored type, so it is converted before the scaling.
    p = nabla_cast(ctx0, p, NABLA_TYPE_F32);
    p = nabla_scale(ctx0, p, std::sqrt((float) E));
    p = nabla_reshape_3d(ctx0, p, E, n_layer, 1);
    cb(p, "inp_per_layer_multimodal", -1);
    return p;
}

// Builds the whole graph: per-layer inputs, the stack of streams, the layers, the merge into one
// hidden state, then the logits. The model in params must be a tarn_model_gemma3n, since the cast
// does not check it.
tarn_model_gemma3n::graph::graph(const llm_graph_params & params) :
    llm_graph_context(params), self(static_cast<const tarn_model_gemma3n *>(params.model)),
    n_embd_head(hparams.n_embd_head_k(0)), n_embd_layer_input(tarn_model_gemma3n::n_embd_layer_input),
    n_streams(tarn_model_gemma3n::n_altup_streams), active(tarn_model_gemma3n::altup_active_stream) {
    tarn_require_memory(*this);
    const int64_t E = n_embd_layer_input;
    const int64_t S = n_streams;

    struct nabla_tensor * x = build_inp_embd(model->tok_embd, std::sqrt((float) n_embd));
    cb(x, "inp_scaled", -1);
    struct nabla_tensor * inp_pos = build_inp_pos();
    llm_graph_input_attn_kv_iswa * inp_attn = build_attn_inp_kv_iswa();

    // per-layer inputs: the token's own rows mixed with a projection of its embedding
    struct nabla_tensor * P = build_per_layer_token_inputs();
    // Places the lookup and its inputs in the graph now, ahead of the nodes built from here on.
    nabla_graph_expand(gf, P);
    struct nabla_tensor * I = nabla_mul_mat(ctx0, self->per_layer_model_proj, x);
    // Cancels the sqrt(n_embd) applied to the token embeddings above. An RMS norm follows, so the
    // factor matters only in relation to the norm's epsilon.
    I = nabla_scale(ctx0, I, 1.0f / std::sqrt((float) n_embd));
    I = nabla_reshape_3d(ctx0, I, E, n_layer, n_tokens);
    I = rms(I, self->per_layer_proj_norm, -1);
    cb(I, "per_layer_proj", -1);
    // The factor is 1/sqrt(2), which keeps the sum of two unrelated terms of equal size at the
    // size of one. P comes second because it may hold a single row for all tokens.
    I = nabla_scale(ctx0, nabla_add(ctx0, I, P), 0.70710677f);
    cb(I, "inp_per_layer", -1);
    // Makes the layer the outermost dimension, so that one layer's inputs form a contiguous slice
    // that stream_view can take. Permuting only changes strides; the copy puts the data in that
    // order.
    I = nabla_cont(ctx0, nabla_permute(ctx0, I, 0, 2, 1, 3));   // [E, n_tokens, n_layer]

    // the other streams start as projections of x rescaled to its length
    struct nabla_tensor * X = nullptr;
    {
        struct nabla_tensor * m = row_magnitude(ctx0, x);
        // A matrix product does not repeat its right operand to match a stack of matrices, so x is
        // copied once for each of the S - 1 projections.
        struct nabla_tensor * r = nabla_repeat_4d(ctx0, x, n_embd, n_tokens, S - 1, 1);
        struct nabla_tensor * a = nabla_mul_mat(ctx0, self->altup_proj, r);
        // If a row of x has length 10 and its projection length 4, the projection is multiplied by
        // 10 / 4 = 2.5, so every stream starts at the same length.
        a = nabla_div(ctx0, nabla_mul(ctx0, a, m), row_magnitude(ctx0, a));
        // Puts x at index 0. The views of the other streams below and the final merge also assume
        // the active stream is the first, so altup_active_stream cannot be changed alone.
        X = nabla_concat(ctx0, x, a, 2);
        cb(X, "inp_stacked", -1);
    }

    // Its own loop: the layers carry parallel hidden-state streams with a low-rank branch beside attention.
    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[il];
        const layer_extra & e = self->extra[il];

        // predict every stream from all of them
        struct nabla_tensor * c = build_altup_modalities(stream_view(ctx0, X, active), il);
        cb(c, "modalities", il);
        struct nabla_tensor * k = build_lora_mm(e.altup_predict_coef, c);
        cb(k, "all_coefs", il);
        k = nabla_reshape_3d(ctx0, k, S, S, n_tokens);
        // The permuted X is [S, n_embd, n_tokens] and k is [S, S, n_tokens], so each token's
        // streams are mixed by that token's own matrix into [n_embd, S, n_tokens]. The next
        // permute restores the layout of X.
        struct nabla_tensor * Y = nabla_mul_mat(ctx0, nabla_cont(ctx0, nabla_permute(ctx0, X, 1, 2, 0, 3)), k);
        Y = nabla_cont(ctx0, nabla_permute(ctx0, Y, 0, 2, 1, 3));
        // The mix is a change added to the old streams: coefficients of zero would leave them as
        // they were.
        struct nabla_tensor * predictions = nabla_add(ctx0, Y, X);
        cb(predictions, "predictions", il);

        struct nabla_tensor * a = stream_view(ctx0, predictions, active);
        cb(a, "active_prediction", il);
        struct nabla_tensor * h = rms(a, layer.attn_norm, il);
        cb(h, "attn_norm", il);

        struct nabla_tensor * l = build_lora_mm(e.laurel_r, build_lora_mm(e.laurel_l, h));
        // The side branch has its own residual, taken from the normed input h and not from the
        // prediction a.
        l = nabla_add(ctx0, rms(l, e.laurel_post_norm, il), h);
        cb(l, "laurel_out", il);

        struct nabla_tensor * o = nullptr;
        // A layer that is its own source computes and stores keys and values. The others compute
        // queries only.
        if (hparams.kv_source((uint32_t) il) == (uint32_t) il) {
            llm_graph_qkv qkv;
            build_qkv_simple(qkv, layer, h, n_embd_head, hparams.n_head(0), hparams.n_head_kv(0), il);
            struct nabla_tensor * Q = rms(qkv.Q, layer.attn_q_norm, il);
            struct nabla_tensor * K = rms(qkv.K, layer.attn_k_norm, il);
            // Values get a norm without a learned weight, unlike queries and keys, and are not
            // rotated by position.
            struct nabla_tensor * V = nabla_rms_norm(ctx0, qkv.V, hparams.f_norm_rms_eps);
            cb(Q, "Qcur_normed", il);
            cb(K, "Kcur_normed", il);
            cb(V, "Vcur_normed", il);
            Q = build_rope(Q, inp_pos, il);
            K = build_rope(K, inp_pos, il);
            cb(Q, "Qcur_pos", il);
            cb(K, "Kcur_pos", il);
            o = build_attn_iswa(inp_attn, layer.wo, nullptr, layer.wo_s, Q, K, V, nullptr, nullptr, nullptr,
                                hparams.f_attention_scale, il);
        } else {
            // keys and values come from the source layer's cache
            const int64_t n_q = n_embd_head * hparams.n_head(0);
            struct nabla_tensor * Q = nullptr;
            if (layer.wqkv != nullptr) {
                struct nabla_tensor * qkv = build_lora_mm(layer.wqkv, h);
                // The fused projection starts each row with the query, so the first n_q values are
                // cut out. The view keeps the stride of the longer row and is copied to become
                // contiguous.
                Q = nabla_cont(ctx0, nabla_view_2d(ctx0, qkv, n_q, n_tokens, qkv->nb[1], 0));
            } else {
                Q = build_lora_mm(layer.wq, h);
            }
            cb(Q, "Qcur", il);
            Q = nabla_reshape_3d(ctx0, Q, n_embd_head, hparams.n_head(0), n_tokens);
            Q = rms(Q, layer.attn_q_norm, il);
            cb(Q, "Qcur_normed", il);
            Q = build_rope(Q, inp_pos, il);
            cb(Q, "Qcur_pos", il);
            // Null keys and values stand for the shared cache. The source layers have lower
            // indices, so their attention is already built into this graph when a sharing layer
            // refers to them.
            o = build_attn_iswa(inp_attn, layer.wo, nullptr, layer.wo_s, Q, nullptr, nullptr, nullptr, nullptr, nullptr,
                                hparams.f_attention_scale, il);
        }
        o = rms(o, e.attn_post_norm, il);
        cb(o, "attn_post_norm", il);
        struct nabla_tensor * g = nabla_add(ctx0, o, a);
        cb(g, "attn_gated", il);
        // Averages the attention path and the side branch with 1/sqrt(2); the result al is also
        // the residual base of the feed-forward block.
        struct nabla_tensor * al = nabla_scale(ctx0, nabla_add(ctx0, g, l), 0.70710677f);
        cb(al, "attn_laurel", il);

        struct nabla_tensor * f = rms(al, layer.ffn_norm, il);
        cb(f, "ffn_norm", il);
        struct nabla_tensor * u = build_lora_mm(layer.ffn_up, f);
        struct nabla_tensor * t = build_lora_mm(layer.ffn_gate, f);
        if (il < n_layer_sparse) {
            // keep only the gate activations well above the token's mean
            const float n_ff = (float) t->ne[0];
            struct nabla_tensor * mu = nabla_mean(ctx0, t);
            struct nabla_tensor * dev = nabla_sub(ctx0, t, mu);
            // The deviation divides by n - 1. For activations 0, 0, 0, 0, 10 the mean is 2, the
            // squared deviations sum to 80, sd = sqrt(80 / 4) = 4.472 and the cutoff is 2 + 1.645
            // * 4.472 = 9.356.
            struct nabla_tensor * sd =
                nabla_sqrt(ctx0, nabla_scale(ctx0, nabla_sum_rows(ctx0, nabla_sqr(ctx0, dev)), 1.0f / (n_ff - 1.0f)));
            struct nabla_tensor * cutoff = nabla_add(ctx0, mu, nabla_scale(ctx0, sd, sparsity_std_multiplier));
            // Survivors keep only their excess over the cutoff: in that example 10 becomes 0.644
            // and the zeros stay 0. GELU maps 0 to 0, so the cut positions also vanish from the
            // gated product.
            t = nabla_relu(ctx0, nabla_sub(ctx0, t, cutoff));
        }
        t = nabla_gelu(ctx0, t);
        f = build_lora_mm(layer.ffn_down, nabla_mul(ctx0, u, t));
        cb(f, "ffn_out", il);
        f = rms(f, e.ffn_post_norm, -1);
        cb(f, "ffn_post_norm", il);
        struct nabla_tensor * h2 = nabla_add(ctx0, f, al);
        cb(h2, "attn_ffw_laurel_gated", il);

        // correct every stream by the active stream's innovation
        c = build_altup_modalities(h2, il);
        cb(c, "modalities", il);
        // What this layer added to the active stream beyond its prediction; this difference is
        // shared out to all streams.
        struct nabla_tensor * innovation = nabla_sub(ctx0, h2, stream_view(ctx0, predictions, active));
        cb(innovation, "innovation", il);
        // Adds 1 to every coefficient, so a raw output of 0 passes the innovation on in full. For
        // the active stream that gives prediction + innovation, which is h2 itself.
        k = nabla_scale_bias(ctx0, build_lora_mm(e.altup_correct_coef, c), 1.0f, 1.0f);
        cb(k, "all_coefs", il);
        // From [S, n_tokens] to [1, n_tokens, S]: one factor per token and stream, broadcast over
        // the n_embd values of a row.
        k = nabla_reshape_3d(ctx0, nabla_cont(ctx0, nabla_transpose(ctx0, k)), 1, n_tokens, S);
        struct nabla_tensor * corrected =
            nabla_add(ctx0, nabla_mul(ctx0, nabla_repeat_4d(ctx0, innovation, n_embd, n_tokens, S, 1), k), predictions);
        cb(corrected, "corrected", il);

        // the per-layer input enters the non-active streams
        struct nabla_tensor * p = nabla_mul(ctx0, stream_view(ctx0, corrected, active), e.altup_correct_scale);
        p = nabla_gelu(ctx0, build_lora_mm(e.inp_gate, p));
        cb(p, "first_prediction_gated", il);
        p = nabla_mul(ctx0, p, stream_view(ctx0, I, il));
        cb(p, "first_prediction_scaled", il);
        p = rms(build_lora_mm(e.proj, p), e.post_norm, il);
        cb(p, "first_prediction_out", il);
        // The offset of one slice skips stream 0, so the view covers streams 1 to S - 1, and p is
        // broadcast over them.
        struct nabla_tensor * rest = nabla_view_3d(ctx0, corrected, n_embd, n_tokens, S - 1, corrected->nb[1],
                                                   corrected->nb[2], corrected->nb[2]);
        rest = nabla_add(ctx0, rest, p);
        // Stream 0 goes on without the per-layer input, which reaches it only through the next
        // layer's prediction or the final merge.
        X = nabla_concat(ctx0, stream_view(ctx0, corrected, 0), rest, 2);
        X = build_cvec(X, il);
        cb(X, "l_out", il);
    }

    // merge: the mean of the active stream and the unembedded others at its length
    struct nabla_tensor * y = nullptr;
    {
        struct nabla_tensor * m = row_magnitude(ctx0, stream_view(ctx0, X, active));
        struct nabla_tensor * v = nabla_view_3d(ctx0, X, n_embd, n_tokens, S - 1, X->nb[1], X->nb[2], X->nb[2]);
        // Undoes the initial fan-out with a second set of matrices, again one per non-active
        // stream, and then rescales each row to the active stream's length as before.
        struct nabla_tensor * w = nabla_mul_mat(ctx0, self->altup_unembd_proj, v);
        w = nabla_div(ctx0, nabla_mul(ctx0, w, m), row_magnitude(ctx0, w));
        cb(w, "altup_unembd", -1);
        y = stream_view(ctx0, X, 0);
        for (int s = 0; s < (int) S - 1; s++) {
            y = nabla_add(ctx0, y, stream_view(ctx0, w, s));
        }
        y = nabla_scale(ctx0, y, 1.0f / (float) S);
        cb(y, "unembd_merged", -1);
    }

    // All token rows run through every layer; only here are the rows without an output dropped,
    // before the costly vocabulary projection.
    y = nabla_get_rows(ctx0, y, build_inp_out_ids());
    y = rms(y, model->output_norm, -1);
    cb(y, "result_norm", -1);
    res->t_embd = y;
    const float cap = hparams.f_final_logit_softcapping;
    struct nabla_tensor * z = build_lora_mm(model->output, y, model->output_s);
    // Bounds the logits smoothly to between -30 and 30 without changing their order: 3 becomes
    // about 2.99, while 30 becomes 30 * tanh(1) = 22.85.
    z = nabla_scale(ctx0, nabla_tanh(ctx0, nabla_scale(ctx0, z, 1.0f / cap)), cap);
    cb(z, "result_output", -1);
    res->t_logits = z;
}

// A const at namespace scope has internal linkage in C++; extern makes the record visible to other
// translation units.
extern const tarn_arch_record tarn_arch_record_gemma3n = {{LLM_ARCH_GEMMA3N}, tarn_arch_make<tarn_model_gemma3n>};
