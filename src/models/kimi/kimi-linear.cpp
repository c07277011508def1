// "kimi-linear": a hybrid decoder of KDA layers (a gated delta rule with per-channel decay behind
// three short causal convolutions, on the recurrent memory) and latent-attention layers without
// rotary embedding (on the KV cache); dense SwiGLU blocks in the leading layers, routed experts
// with a shared expert after them.
#include "kimi.h"
#include "models/delta-net/delta-net.h"
#include "memory/tarn-memory-hybrid.h"
#include "memory/tarn-memory-recurrent.h"

#include <cmath>
#include <stdexcept>

// Reads the settings that later fix tensor shapes and the kind of each layer, so it has to run
// before load_arch_tensors and before a graph is built. The KDA head size is read on its own key
// because it is independent of the latent key and value lengths.
void tarn_model_kimi_linear::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    ml.get_key(LLM_KV_ATTENTION_KEY_LENGTH_MLA, hparams.n_embd_head_k_mla_impl);
    ml.get_key(LLM_KV_ATTENTION_VALUE_LENGTH_MLA, hparams.n_embd_head_v_mla_impl);
    ml.get_key(LLM_KV_ATTENTION_KV_LORA_RANK, hparams.n_lora_kv);
    ml.get_key(LLM_KV_SSM_CONV_KERNEL, hparams.ssm_d_conv);
    ml.get_key(LLM_KV_KDA_HEAD_DIM, hparams.kda_head_dim);
    // layers without key/value heads are the KDA layers
    for (uint32_t il = 0; il < hparams.n_layer(); il++) {
        // A head count of zero is the marker itself: key/value head counts of 0, 0, 0, 32 give
        // flags 1, 1, 1, 0, so the first three layers get KDA weights and recurrent state and the
        // fourth gets latent attention.
        hparams.recurrent_layer_arr[il] = hparams.n_head_kv(il) == 0 ? 1 : 0;
    }
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hparams.n_ff_exp_arr, hparams.n_layer_all, true);
    ml.get_key(LLM_KV_EXPERT_SHARED_COUNT, hparams.n_expert_shared);
    ml.get_key(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hparams.n_layer_dense_lead, false);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hparams.expert_weights_scale, false);
    ml.get_key(LLM_KV_EXPERT_GATING_FUNC, hparams.expert_gating_func);
    type = tarn_size_label(hparams.n_layer(), {{27, "48B.A3B"}});
}

// Creates the weights build_kda_layer reads for one recurrent layer, except the output projection,
// which the caller adds. The head count of layer 0 stands for the whole model, since KDA layers
// report no key/value heads and the graph makes the same choice; the two must stay in step or the
// reshapes there fail.
void tarn_model_kimi_linear::create_kda_tensors(tarn_model_base * m, tarn_layer & layer, tarn_kda_layer & w, int il) {
    const tarn_hparams & hp = m->hparams;
    const int NR = m->TENSOR_NOT_REQUIRED;
    const int64_t n_embd = hp.n_embd;
    const int64_t n_head = hp.n_head(0);
    const int64_t kda = hp.kda_head_dim;
    const int64_t d_inner = n_head * kda;
    const int64_t d_conv = hp.ssm_d_conv;
    struct nabla_tensor ** convs[3] = {&w.ssm_conv1d_q, &w.ssm_conv1d_k, &w.ssm_conv1d_v};
    const tarn_tensor_id conv_ids[3] = {LLM_TENSOR_SSM_CONV1D_Q, LLM_TENSOR_SSM_CONV1D_K, LLM_TENSOR_SSM_CONV1D_V};
    // Each convolution kernel may be stored with four dimensions or three. The first lookup is
    // optional, so a null result leads to the second, which is required. Both forms hold d_conv *
    // d_inner values, and tarn_build_kda_conv flattens either one to two dimensions.
    for (int b = 0; b < 3; b++) {
        *convs[b] = tarn_arch_tensor(m, conv_ids[b], "weight", il, {d_conv, 1, d_inner, 1}, NR);
        if (*convs[b] == nullptr) {
            *convs[b] = tarn_arch_tensor(m, conv_ids[b], "weight", il, {d_conv, 1, d_inner});
        }
    }
    // This may yield one merged projection or three separate ones; build_kda_layer tests wqkv to
    // tell which it got.
    create_tensor_qkv(m, layer, il, n_embd, d_inner, d_inner, d_inner, 0);
    // The decay gate is factored through a bottleneck of kda channels: n_embd to kda, then kda to
    // d_inner. With kda 4 and 2 heads the second matrix maps 4 channels to 8, one per channel of
    // every head. The output gate pair ssm_g_a and ssm_g_b has the same form.
    w.ssm_f_a = tarn_arch_tensor(m, LLM_TENSOR_SSM_F_A, "weight", il, {n_embd, kda});
    w.ssm_f_b = tarn_arch_tensor(m, LLM_TENSOR_SSM_F_B, "weight", il, {kda, d_inner});
    w.ssm_beta = tarn_arch_tensor(m, LLM_TENSOR_SSM_BETA, "weight", il, {n_embd, n_head});
    // One decay factor per head, again accepted in two shapes. The graph reshapes it before use,
    // so the rest of the code does not depend on which was found.
    w.ssm_a = tarn_arch_tensor(m, LLM_TENSOR_SSM_A, nullptr, il, {1, n_head, 1, 1}, NR);
    if (w.ssm_a == nullptr) {
        w.ssm_a = tarn_arch_tensor(m, LLM_TENSOR_SSM_A, nullptr, il, {1, n_head});
    }
    w.ssm_dt_b = tarn_arch_tensor(m, LLM_TENSOR_SSM_DT, "bias", il, {d_inner});
    w.ssm_g_a = tarn_arch_tensor(m, LLM_TENSOR_SSM_G_A, "weight", il, {n_embd, kda});
    w.ssm_g_b = tarn_arch_tensor(m, LLM_TENSOR_SSM_G_B, "weight", il, {kda, d_inner});
    // The norm is only kda wide, not d_inner, because it is applied to each head separately and
    // shared by the heads.
    w.ssm_norm = tarn_arch_tensor(m, LLM_TENSOR_SSM_NORM, "weight", il, {kda});
}

// Creates the global tensors, then for each layer the attention weights of its kind and a dense or
// expert feed-forward block. The branches taken here must match those in the graph constructor,
// which dereferences the weights without checking most of them.
void tarn_model_kimi_linear::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t n_head = hparams.n_head(0);
    const int64_t n_rot = hparams.n_rot(0);
    const int64_t k_mla = hparams.n_embd_head_k_mla();
    const int64_t v_mla = hparams.n_embd_head_v_mla();
    const int64_t n_lora_kv = hparams.n_lora_kv;
    const int64_t n_ff_exp = hparams.n_ff_exp(0);
    // A latent-attention key has two parts: nope channels expanded from the compressed latent and
    // n_rot channels taken straight from the input. Together they make up k_mla, so k_mla must not
    // be smaller than n_rot.
    const int64_t nope = k_mla - n_rot;
    const bool is_mla = hparams.is_mla();

    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    output = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT, "weight", -1, {n_embd, n_vocab});

    // Both side tables are sized for n_layer_all, so the layer number indexes them directly
    // whatever the kind of the layer. They must be sized before the loop, which takes references
    // into them.
    lx.assign(hparams.n_layer_all, tarn_shexp_layer());
    kda.assign(hparams.n_layer_all, tarn_kda_layer());
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        tarn_shexp_layer & x = lx[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        if (hparams.is_recr(il)) {
            create_kda_tensors(m, layer, kda[il], il);
            layer.wo =
                tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_head * hparams.kda_head_dim, n_embd});
        } else {
            // The queries come from one projection (the query-LoRA form is refused: a file in that
            // form lacks "attn_q"); the latent form must match the head sizes, since the absorbed
            // layer reads the key-only cache and the expanded one the key/value cache.
            x.attn_kv_a_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_KV_A_NORM, "weight", il, {n_lora_kv});
            layer.wq = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q, "weight", il, {n_embd, n_head * k_mla});
            // One projection produces both the latent and the direct key part; build_mla_layer
            // cuts its output after n_lora_kv channels.
            x.wkv_a_mqa = tarn_arch_tensor(m, LLM_TENSOR_ATTN_KV_A_MQA, "weight", il, {n_embd, n_lora_kv + n_rot});
            if (is_mla) {
                // The first dimension is the one a product consumes, so this matrix takes nope
                // query channels into the latent space, while wv_b runs the other way, from latent
                // to value channels. Keys therefore need no expansion in this form.
                x.wk_b = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K_B, "weight", il, {nope, n_lora_kv, n_head});
                x.wv_b = tarn_arch_tensor(m, LLM_TENSOR_ATTN_V_B, "weight", il, {n_lora_kv, v_mla, n_head});
            } else {
                // In the expanded form a single matrix yields, for each head, nope key channels
                // followed by v_mla value channels. build_mla_layer relies on that order when it
                // slices the result.
                x.wkv_b = tarn_arch_tensor(m, LLM_TENSOR_ATTN_KV_B, "weight", il, {n_lora_kv, n_head * (nope + v_mla)});
            }
            layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_head * v_mla, n_embd});
        }
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        // With a leading count of 1, layer 0 is dense and layers from 1 on use experts; a count of
        // 0 gives no dense layer. The graph constructor repeats this test and must agree with it.
        if (il < (int) hparams.n_layer_dense_lead) {
            tarn_create_dense_ffn(m, layer, il, hparams.n_ff(0));
        } else {
            // every expert layer runs its shared expert: the shared weights are required
            tarn_create_shared_expert_layer(m, layer, il, n_ff_exp,
                                            n_ff_exp * std::max<int64_t>(1, hparams.n_expert_shared), nullptr, false);
            x.exp_probs_b = tarn_arch_tensor(m, LLM_TENSOR_EXP_PROBS_B, "bias", il, {hparams.n_expert});
        }
    }
}

std::unique_ptr<llm_graph_context> tarn_model_kimi_linear::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

// Runs one of the three causal convolutions and saves its history for the next batch. The index b
// (0 query, 1 key, 2 value) picks the block within the recurrent row. r_seq holds the states
// gathered for this batch's sequences, while r_all is the whole store, written from cell head on.
// A null w_proj means x is already projected.
struct nabla_tensor * tarn_build_kda_conv(const llm_graph_context & g, struct nabla_tensor * r_all,
                                          struct nabla_tensor * r_seq, int b, struct nabla_tensor * x,
                                          struct nabla_tensor * w_proj, struct nabla_tensor * w_conv, int64_t d_conv,
                                          int64_t kda_head_dim, int64_t n_head, int64_t n_seq_tokens, int64_t n_seqs,
                                          int64_t n_tokens, int64_t head) {
    struct nabla_context * ctx0 = g.ctx0;
    // A kernel of d_conv taps needs the d_conv - 1 inputs before the first new token, so that is
    // how much history is kept per channel.
    const int64_t L = d_conv - 1;
    const int64_t d_inner = kda_head_dim * n_head;
    const size_t es = nabla_element_size(r_seq);
    // A recurrent row holds three blocks of L * d_inner values, one per convolution. The stride
    // between sequences is thus 3 * L * d_inner, and block b starts b * L * d_inner values in.
    struct nabla_tensor * prev = nabla_view_3d(ctx0, r_seq, L, d_inner, n_seqs, (size_t) L * es,
                                               (size_t) (3 * L * d_inner) * es, (size_t) (b * L * d_inner) * es);
    if (w_proj != nullptr) {
        x = nabla_mul_mat(ctx0, w_proj, x);
    }
    // Time becomes the first dimension so that history and new tokens can be joined along it. The
    // reshape needs equally long sequences whose tokens lie together, which the graph constructor
    // checks in part.
    struct nabla_tensor * xt = nabla_transpose(ctx0, nabla_reshape_3d(ctx0, x, d_inner, n_seq_tokens, n_seqs));
    struct nabla_tensor * sx = nabla_concat(ctx0, prev, xt, 0);
    // The new history is the last L time steps of the joined input, so it is right even for
    // batches shorter than L. With d_conv 4 and one new token, sx has 4 steps and the tail starts
    // at step 1: two old inputs and the new one.
    struct nabla_tensor * tail =
        nabla_view_3d(ctx0, sx, L, d_inner, n_seqs, sx->nb[1], sx->nb[2], (size_t) n_seq_tokens * sx->nb[0]);
    const size_t ers = nabla_element_size(r_all);
    struct nabla_tensor * dst =
        nabla_view_3d(ctx0, r_all, L, d_inner, n_seqs, (size_t) L * ers, (size_t) (3 * L * d_inner) * ers,
                      (size_t) ((b + 3 * head) * L * d_inner) * ers);
    // The output does not depend on this copy, so it has to be added to the graph explicitly;
    // otherwise the history would never be updated.
    nabla_graph_expand(g.gf, nabla_cpy(ctx0, tail, dst));
    // The joined input has L + n_seq_tokens steps, and a kernel of L + 1 taps leaves exactly
    // n_seq_tokens outputs, each seeing only its own and earlier inputs.
    struct nabla_tensor * y = nabla_ssm_conv(ctx0, sx, nabla_reshape_2d(ctx0, w_conv, d_conv, d_inner));
    y = nabla_silu(ctx0, nabla_reshape_2d(ctx0, y, d_inner, n_tokens));
    return nabla_reshape_4d(ctx0, y, kda_head_dim, n_head, n_seq_tokens, n_seqs);
}

// Builds one recurrent layer: convolved queries, keys and values go through the delta rule
// together with a decay, a write strength and the stored state, and the result is normalised,
// gated and projected back to n_embd. Two states are updated on the way, the convolution history
// and the per-head matrix. Expects cur to be already normalised and the batch to have passed the
// constructor's checks.
struct nabla_tensor * tarn_model_kimi_linear::graph::build_kda_layer(llm_graph_input_rs * inp_rs,
                                                                     struct nabla_tensor * cur, int il) const {
    const auto * m = static_cast<const tarn_model_kimi_linear *>(model);
    const tarn_layer & layer = model->layers[il];
    const tarn_kda_layer & w = m->kda[il];
    const tarn_memory_recurrent_context * rctx = inp_rs->mctx;
    const int64_t head = rctx->get_head();
    const int64_t kda = hparams.kda_head_dim;
    const int64_t n_head = hparams.n_head(0);
    const int64_t d_inner = kda * n_head;
    const int64_t d_conv = hparams.ssm_d_conv;
    const int64_t n_seqs = ubatch.n_seqs;
    const int64_t n_seq_tokens = ubatch.n_seq_tokens;

    struct nabla_tensor * r_all = rctx->get_r_l(il);
    cb(r_all, "conv_states_all", il);
    // The row width n_embd_r has to cover the three histories, 3 * (d_conv - 1) * d_inner values,
    // or the views in tarn_build_kda_conv would run past it.
    struct nabla_tensor * r_seq = build_rs(inp_rs, r_all, (int32_t) hparams.n_embd_r(), (int32_t) n_seqs);

    struct nabla_tensor * in[3] = {cur, cur, cur};
    struct nabla_tensor * proj[3] = {layer.wq, layer.wk, layer.wv};
    if (layer.wqkv != nullptr) {
        struct nabla_tensor * qkv = nabla_mul_mat(ctx0, layer.wqkv, cur);
        const size_t es = nabla_element_size(qkv);
        for (int b = 0; b < 3; b++) {
            // Each slice of the merged projection skips over the other two from token to token, so
            // it is copied into contiguous memory before tarn_build_kda_conv reshapes it.
            in[b] =
                nabla_cont(ctx0, nabla_view_2d(ctx0, qkv, d_inner, n_tokens, qkv->nb[1], (size_t) (b * d_inner) * es));
            // Clearing the projection tells tarn_build_kda_conv not to project a second time.
            proj[b] = nullptr;
        }
    }
    struct nabla_tensor * convs[3] = {w.ssm_conv1d_q, w.ssm_conv1d_k, w.ssm_conv1d_v};
    struct nabla_tensor * qkv_conv[3];
    for (int b = 0; b < 3; b++) {
        qkv_conv[b] = tarn_build_kda_conv(*this, r_all, r_seq, b, in[b], proj[b], convs[b], d_conv, kda, n_head,
                                          n_seq_tokens, n_seqs, n_tokens, head);
    }

    // per-channel decay in log space: softplus of the low-rank gate, times one factor per head
    struct nabla_tensor * f = nabla_mul_mat(ctx0, w.ssm_f_b, nabla_mul_mat(ctx0, w.ssm_f_a, cur));
    cb(f, "g1 f_b(f_a(cur))", il);
    f = nabla_add(ctx0, f, w.ssm_dt_b);
    struct nabla_tensor * g1 = nabla_reshape_3d(ctx0, nabla_softplus(ctx0, f), kda, n_head, n_tokens);
    // The factor is shaped 1 x n_head x 1 so that it spreads over all channels of its head and all
    // tokens.
    g1 = nabla_mul(ctx0, g1, nabla_reshape_3d(ctx0, w.ssm_a, 1, n_head, 1));
    cb(g1, "kda_g1", il);
    g1 = nabla_reshape_4d(ctx0, g1, kda, n_head, n_seq_tokens, n_seqs);

    // Beta is a single number per head and token, hence the leading 1; the sigmoid below keeps it
    // between 0 and 1.
    struct nabla_tensor * beta =
        nabla_reshape_4d(ctx0, nabla_mul_mat(ctx0, w.ssm_beta, cur), 1, n_head, n_seq_tokens, n_seqs);
    cb(beta, "kda_beta", il);
    beta = nabla_sigmoid(ctx0, beta);

    struct nabla_tensor * s_all = rctx->get_s_l(il);
    struct nabla_tensor * s_seq = build_rs(inp_rs, s_all, (int32_t) hparams.n_embd_s(), (int32_t) n_seqs);
    // The state is a kda x kda matrix per head and sequence, so n_embd_s must equal kda * kda *
    // n_head. With kda 4 and 2 heads that is 32 values.
    s_seq = nabla_reshape_4d(ctx0, s_seq, kda, kda, n_head, n_seqs);

    // Queries and keys are scaled to unit length over the channels of a head; values keep their
    // size and go in as convolved.
    struct nabla_tensor * q = build_norm_l2(qkv_conv[0], hparams.f_norm_rms_eps);
    struct nabla_tensor * k = build_norm_l2(qkv_conv[1], hparams.f_norm_rms_eps);
    auto [o, new_state] = build_delta_net(q, k, qkv_conv[2], g1, beta, s_seq);
    o = nabla_cont(ctx0, o);
    cb(o, "attn_output", il);
    cb(new_state, "new_state", il);
    const int64_t n_embd_s = hparams.n_embd_s();
    // The updated states go back to n_seqs consecutive cells starting at head: with head 2 and
    // three sequences, cells 2, 3 and 4. The copy is expanded into the graph by hand, as nothing
    // in the layer's output reads it.
    struct nabla_tensor * dst =
        nabla_view_1d(ctx0, s_all, n_embd_s * n_seqs, (size_t) (n_embd_s * head) * nabla_element_size(s_all));
    nabla_graph_expand(gf, nabla_cpy(ctx0, new_state, dst));

    // The output gate is computed from the layer input, not from the delta rule's result, through
    // its own low-rank pair.
    struct nabla_tensor * g2 = nabla_mul_mat(ctx0, w.ssm_g_b, nabla_mul_mat(ctx0, w.ssm_g_a, cur));
    cb(g2, "g2 g_b(g_a(cur_2d))", il);
    g2 = nabla_reshape_3d(ctx0, g2, kda, n_head, n_tokens);
    // Normalisation works on each head's kda channels and comes before the gate; swapping the two
    // would let the norm undo part of the gate's scaling.
    struct nabla_tensor * y =
        build_norm(nabla_reshape_3d(ctx0, o, kda, n_head, n_tokens), w.ssm_norm, nullptr, LLM_NORM_RMS, il);
    cb(y, "kda_normed", il);
    y = nabla_mul(ctx0, y, nabla_sigmoid(ctx0, g2));
    y = nabla_cont_2d(ctx0, y, d_inner, n_tokens);
    return nabla_mul_mat(ctx0, layer.wo, y);
}

// Builds one latent-attention layer in one of two forms, chosen by the weights that were loaded.
// The absorbed form works on the latent and needs inp_k; the expanded form rebuilds full keys and
// values and needs inp_kv. The constructor passes one input and leaves the other null, so a
// mismatch between weights and cache ends in an exception while the graph is built.
struct nabla_tensor * tarn_model_kimi_linear::graph::build_mla_layer(llm_graph_input_attn_k * inp_k,
                                                                     llm_graph_input_attn_kv * inp_kv,
                                                                     struct nabla_tensor * cur, int il) const {
    const auto * m = static_cast<const tarn_model_kimi_linear *>(model);
    const tarn_layer & layer = model->layers[il];
    const tarn_shexp_layer & x = m->lx[il];
    const int64_t n_head = hparams.n_head(0);
    const int64_t n_rot = hparams.n_rot(0);
    const int64_t k_mla = hparams.n_embd_head_k_mla();
    const int64_t v_mla = hparams.n_embd_head_v_mla();
    const int64_t nope = k_mla - n_rot;
    const int64_t n_lora_kv = hparams.n_lora_kv;
    // The scale uses the full key length, including the n_rot channels, since both parts add to
    // the same dot product. For k_mla 64 it is 1/8.
    const float kq_scale = 1.0f / std::sqrt((float) k_mla);

    struct nabla_tensor * q = nabla_mul_mat(ctx0, layer.wq, cur);
    struct nabla_tensor * kv = nabla_mul_mat(ctx0, x.wkv_a_mqa, cur);
    struct nabla_tensor * kv_cmpr = nabla_view_2d(ctx0, kv, n_lora_kv, n_tokens, kv->nb[1], 0);
    // the part other latent-attention models rotate is used as it is
    struct nabla_tensor * k_pe =
        nabla_view_3d(ctx0, kv, n_rot, 1, n_tokens, kv->nb[1], kv->nb[1], nabla_row_size(kv->type, n_lora_kv));
    // Only the latent part is normalised. The direct key part was cut from the raw projection and
    // bypasses this norm.
    kv_cmpr = build_norm(kv_cmpr, x.attn_kv_a_norm, nullptr, LLM_NORM_RMS, il);

    if (x.wk_b != nullptr && x.wv_b != nullptr) {
        if (inp_k == nullptr) {
            throw std::runtime_error("the latent weights do not match the latent-attention head sizes");
        }
        const size_t qes = nabla_element_size(q);
        // Within each head the query has its nope channels first and its n_rot channels after
        // them, the same order the keys use, so matching parts meet in the dot product.
        struct nabla_tensor * q_nope =
            nabla_view_3d(ctx0, q, nope, n_head, n_tokens, (size_t) k_mla * qes, q->nb[1], 0);
        cb(q_nope, "q_nope", il);
        struct nabla_tensor * q_pe =
            nabla_view_3d(ctx0, q, n_rot, n_head, n_tokens, (size_t) k_mla * qes, q->nb[1], (size_t) nope * qes);
        cb(q_pe, "q_pe", il);
        const tarn_mla_absorbed_qkv qkv = tarn_build_mla_absorbed_qkv(*this, x.wk_b, q_nope, q_pe, kv_cmpr, k_pe, il);
        // The matrix wv_b is handed to the attention builder rather than applied here, so values
        // enter it without having been expanded to v_mla channels.
        return build_attn_k(inp_k, layer.wo, nullptr, nullptr, qkv.Q, qkv.K, qkv.V, nullptr, nullptr, x.wv_b, kq_scale,
                            il);
    }
    if (inp_kv == nullptr || x.wkv_b == nullptr) {
        throw std::runtime_error("the latent weights do not match the latent-attention head sizes");
    }
    struct nabla_tensor * Qcur = nabla_reshape_3d(ctx0, q, k_mla, n_head, n_tokens);
    cb(Qcur, "mla_Q", il);
    struct nabla_tensor * kvb = nabla_mul_mat(ctx0, x.wkv_b, kv_cmpr);
    // Size in bytes of one head's key and value channels together, used as the step from head to
    // head; the values start nope channels into each step.
    const size_t hs = nabla_row_size(kvb->type, nope + v_mla);
    struct nabla_tensor * k_nope = nabla_view_3d(ctx0, kvb, nope, n_head, n_tokens, hs, kvb->nb[1], 0);
    struct nabla_tensor * Vcur = nabla_cont(
        ctx0, nabla_view_3d(ctx0, kvb, v_mla, n_head, n_tokens, hs, kvb->nb[1], nabla_row_size(kvb->type, nope)));
    cb(Vcur, "mla_V", il);
    // The direct key part exists once per token, so it is repeated for every head before being
    // appended. With nope 96 and n_rot 32, each key gets 128 channels, matching the k_mla of Qcur.
    struct nabla_tensor * Kcur = nabla_concat(ctx0, k_nope, nabla_repeat_4d(ctx0, k_pe, n_rot, n_head, n_tokens, 1), 0);
    cb(Kcur, "mla_K", il);
    return build_attn(inp_kv, layer.wo, nullptr, nullptr, Qcur, Kcur, Vcur, nullptr, nullptr, nullptr, kq_scale, il);
}

// Builds the whole decoder. Each layer normalises its input, runs KDA or latent attention, adds
// the residual, then does the same around a feed-forward block; a final norm and the output matrix
// give the logits.
tarn_model_kimi_linear::graph::graph(const llm_graph_params & params) : llm_build_delta_net_base(params) {
    const auto * m = static_cast<const tarn_model_kimi_linear *>(model);
    struct nabla_tensor * inpL = build_inp_embd(model->tok_embd, 1.0f);
    cb(inpL, "model.embed_tokens", -1);

    llm_graph_input_rs * inp_rs = nullptr;
    llm_graph_input_attn_k * inp_k = nullptr;
    llm_graph_input_attn_kv * inp_kv = nullptr;
    // Both branches set the recurrent input, but just one of the two attention inputs. The same
    // is_mla test chose the weight form at load time, which is what keeps cache and weights
    // matched.
    if (hparams.is_mla()) {
        llm_graph_input_mem_hybrid_k * inp = build_inp_mem_hybrid_k();
        inp_rs = inp->get_recr();
        inp_k = inp->get_attn();
    } else {
        llm_graph_input_mem_hybrid * inp = build_inp_mem_hybrid();
        inp_rs = inp->get_recr();
        inp_kv = inp->get_attn();
    }
    struct nabla_tensor * out_ids = build_inp_out_ids();
    const int64_t n_seqs = ubatch.n_seqs;
    const int64_t n_seq_tokens = ubatch.n_seq_tokens;
    // The recurrent layers reshape tokens into a grid of n_seq_tokens by n_seqs, so the batch must
    // be non-empty in sequences and fill that grid exactly: two sequences of five tokens need
    // n_tokens 10. Uneven sequences are refused.
    if (n_seqs == 0) {
        throw std::runtime_error("n_seqs != 0");
    }
    if (!ubatch.equal_seqs()) {
        throw std::runtime_error("ubatch.equal_seqs()");
    }
    if ((int64_t) ubatch.n_tokens != n_seq_tokens * n_seqs) {
        throw std::runtime_error("ubatch.n_tokens == n_seq_tokens * n_seqs");
    }

    // Its own loop: recurrent KDA layers beside rope-less latent-attention layers.
    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[il];
        struct nabla_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "attn_norm", il);
        nabla_graph_expand(gf, cur);
        struct nabla_tensor * out = nullptr;
        if (hparams.is_recr(il)) {
            out = build_kda_layer(inp_rs, cur, il);
            cb(out, "kda_out", il);
        } else {
            out = build_mla_layer(inp_k, inp_kv, cur, il);
            cb(out, "mla_out", il);
        }
        // Rows without requested output are dropped only after the last attention or KDA step,
        // because the states and caches need every token. The residual input is reduced with the
        // same ids, or the addition below would not line up.
        if (il == (int) n_layer - 1 && out_ids != nullptr) {
            out = nabla_get_rows(ctx0, out, out_ids);
            inpL = nabla_get_rows(ctx0, inpL, out_ids);
        }
        struct nabla_tensor * ffn_inp = nabla_add(ctx0, out, inpL);
        cb(ffn_inp, "ffn_inp", il);
        cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "ffn_norm", il);
        struct nabla_tensor * ffn = nullptr;
        if (il < (int) hparams.n_layer_dense_lead) {
            ffn = tarn_build_dense_ffn(*this, cur, il);
        } else {
            // the expert weights are normalised whatever the file says
            ffn = tarn_build_shared_expert_ffn(*this, cur, il, m->lx[il].exp_probs_b, true,
                                               (int32_t) hparams.expert_gating_func);
        }
        cur = build_cvec(nabla_add(ctx0, ffn, ffn_inp), il);
        cb(cur, "l_out", il);
        inpL = cur;
    }
    struct nabla_tensor * cur = build_norm(inpL, model->output_norm, nullptr, LLM_NORM_RMS, -1);
    cb(cur, "result_norm", -1);
    // The embedding result is the normalised hidden state, taken before the output matrix turns it
    // into logits.
    res->t_embd = cur;
    cur = nabla_mul_mat(ctx0, model->output, cur);
    cb(cur, "result_output", -1);
    res->t_logits = cur;
}

// A const object at namespace scope would be local to this file by default; extern gives it
// external linkage so that other files can refer to the record.
extern const tarn_arch_record tarn_arch_record_kimi_linear = {{LLM_ARCH_KIMI_LINEAR},
                                                              tarn_arch_make<tarn_model_kimi_linear>};
