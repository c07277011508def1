// "zonos3": gated delta-net recurrent layers and head-gated attention layers without residual
// additions: every sublayer reads a learned per-token softmax mixture of the normed embedding and
// all earlier sublayer outputs. Dense lead layers, then experts run in a smaller latent space.
// The head is always the token embedding.
#include "delta-net.h"
#include "memory/tarn-memory-hybrid.h"
#include "loader/tarn-model-loader.h"

#include <cmath>

// Loads the settings and weights of a decoder whose layers are recurrent or attention layers, and
// builds its graph around a growing history of sublayer outputs. The constructor puts the normed
// embedding in the history first. Each layer then mixes the history, norms the mix, runs its
// recurrent or attention part, appends the result, and does the same again for its feed-forward
// part. append_history and mix_layer_history share layer_history and n_history, so an append has
// to come before the first mix. Loader and graph use the same is_recr test, so the tensors created
// for a layer are the ones its branch reads.
void tarn_model_zonos3::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    tarn_load_delta_ssm_keys(hparams, ml, "zonos3");
    tarn_load_recurrent_plan(hparams, ml, true, false, "zonos3");
    ml.get_key(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hparams.n_layer_dense_lead);
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hparams.n_ff_exp_arr, hparams.n_layer_all, true);
    ml.get_key(LLM_KV_MOE_LATENT_SIZE, hparams.moe_latent_size);
    hparams.expert_gating_func = TARN_EXPERT_GATING_FUNC_SOFTMAX_WEIGHT;
    hparams.expert_weights_norm = false;
    // The label comes from the layer count alone: 11 layers give "0.8B".
    type = tarn_size_label(hparams.n_layer(), {{11, "0.8B"}});
}

void tarn_model_zonos3::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t E = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    // Head, state and feed-forward sizes are read from layer 0 and used for every layer, so the
    // tensor shapes assume that these sizes do not vary between layers.
    const int64_t d = hparams.n_embd_head_k(0);
    const int64_t H = hparams.n_head(0);
    const int64_t S = hparams.ssm_d_state;
    const int64_t H_v = hparams.ssm_dt_rank;
    const int64_t I = hparams.ssm_d_inner;
    const int64_t K = hparams.ssm_d_conv;
    const int64_t F = hparams.n_ff_exp(0);
    const int64_t Lt = hparams.moe_latent_size;
    const int64_t X = hparams.n_expert;

    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {E, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {E});
    output_res_score = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_RES_SCORE, "weight", -1, {E});
    // the head is the embedding even when the file also holds an "output" weight
    output = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {E, n_vocab}, TENSOR_DUPLICATED);
    // such a weight is accounted for (the loader counts every file tensor) and left unread
    tarn_arch_tensor(m, LLM_TENSOR_OUTPUT, "weight", -1, {E, n_vocab}, TENSOR_NOT_REQUIRED | TENSOR_SKIP);

    // The list must have its full length before the loop, which takes references into it. It
    // covers n_layer_all entries while the loop fills only the first n_layer, so entries beyond
    // that keep their defaults.
    dx.assign(hparams.n_layer_all, tarn_delta_layer());
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        tarn_delta_layer & x = dx[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {E});
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {E});
        x.attn_res_score = tarn_arch_tensor(m, LLM_TENSOR_ATTN_RES_SCORE, "weight", il, {E});
        x.ffn_res_score = tarn_arch_tensor(m, LLM_TENSOR_FFN_RES_SCORE, "weight", il, {E});
        if (!hparams.is_recr(il)) {
            create_tensor_qkv(m, layer, il, E, d * H, hparams.n_embd_k_gqa(0), hparams.n_embd_v_gqa(0), 0);
            layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {d * H, E});
            // One weight vector of d values for each head, multiplied into the normed query. No
            // key norm weight is created, because the graph norms the keys without one.
            layer.attn_q_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_NORM, "weight", il, {d, H});
            x.attn_gate = tarn_arch_tensor(m, LLM_TENSOR_ATTN_GATE, "weight", il, {E, H});
        } else {
            layer.wqkv = tarn_arch_tensor(m, LLM_TENSOR_ATTN_QKV, "weight", il, {E, 3 * I});
            x.attn_gate = tarn_arch_tensor(m, LLM_TENSOR_ATTN_GATE, "weight", il, {E, I});
            x.ssm_conv1d = tarn_arch_tensor(m, LLM_TENSOR_SSM_CONV1D, "weight", il, {K, 3 * I});
            x.ssm_dt_b = tarn_arch_tensor(m, LLM_TENSOR_SSM_DT, "bias", il, {H_v});
            x.ssm_a = tarn_arch_tensor(m, LLM_TENSOR_SSM_A, nullptr, il, {H_v});
            layer.ssm_alpha = tarn_arch_tensor(m, LLM_TENSOR_SSM_ALPHA, "weight", il, {E, H_v});
            layer.ssm_beta = tarn_arch_tensor(m, LLM_TENSOR_SSM_BETA, "weight", il, {E, H_v});
            x.ssm_norm = tarn_arch_tensor(m, LLM_TENSOR_SSM_NORM, "weight", il, {S});
            layer.ssm_out = tarn_arch_tensor(m, LLM_TENSOR_SSM_OUT, "weight", il, {I, E});
        }
        // Layers below the dense lead count get a plain gated block. With a lead of 1, only layer
        // 0 is dense; with 0, every layer gets experts.
        if (il < (int) hparams.n_layer_dense_lead) {
            const int64_t n_ff = hparams.n_ff(0);
            layer.ffn_gate = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE, "weight", il, {E, n_ff});
            layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {E, n_ff});
            layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, E});
        } else {
            // The router reads the full width E although the experts work at width Lt. Only expert
            // layers set this tensor, and build_latent_moe_ffn picks its branch by testing it for
            // null.
            layer.ffn_gate_inp = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_INP, "weight", il, {E, X});
            x.exp_probs_b = tarn_arch_tensor(m, LLM_TENSOR_EXP_PROBS_B, "bias", il, {X});
            x.ffn_latent_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_LATENT_DOWN, "weight", il, {E, Lt});
            x.ffn_latent_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_LATENT_UP, "weight", il, {Lt, E});
            // The last dimension selects the expert, so each expert has its own Lt by F matrices
            // and never sees width E.
            layer.ffn_gate_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_EXPS, "weight", il, {Lt, F, X});
            layer.ffn_up_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP_EXPS, "weight", il, {Lt, F, X});
            layer.ffn_down_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il, {F, Lt, X});
        }
    }
}

std::unique_ptr<llm_graph_context> tarn_model_zonos3::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

// Adds one sublayer output to the history and points layer_history at everything stored so far.
// The result has width, entry and token as its dimensions, either by concatenation or as a view
// into one preallocated store.
void tarn_model_zonos3::graph::append_history(struct nabla_tensor * x) {
    // The reshape below needs its data in one contiguous block, so a strided view is copied first.
    if (!nabla_is_contiguous(x)) {
        x = nabla_cont(ctx0, x);
    }
    // Width by tokens becomes width by 1 by tokens, which leaves dimension 1 free for stacking
    // entries.
    struct nabla_tensor * entry = nabla_reshape_3d(ctx0, x, x->ne[0], 1, x->ne[1]);
    // The count rises before the slot is computed, so the first entry has n_history 1 and lands in
    // slot k_max - 1.
    n_history++;
    if (!history_views) {
        // Here the oldest entry comes first and each append makes a new, longer tensor.
        layer_history = layer_history == nullptr ? entry : nabla_concat(ctx0, layer_history, entry, 1);
        return;
    }
    // The mixture does not depend on the order of the entries: writing them from the last slot
    // down lets the history view start at the newest write, so every read follows every write.
    const int64_t k_max = 1 + 2 * (int64_t) n_layer;
    // Allocated on the first append, with the token count of that entry. Later entries must have
    // the same width and token count to fit their slots.
    if (history_store == nullptr) {
        history_store = nabla_new_tensor_3d(ctx0, NABLA_TYPE_F32, x->ne[0], k_max, x->ne[1]);
    }
    struct nabla_tensor * S = history_store;
    // With 11 layers k_max is 1 + 22 = 23. The embedding goes to slot 22, the first sublayer
    // output to slot 21, and the last one to slot 0.
    struct nabla_tensor * slot =
        nabla_view_3d(ctx0, S, S->ne[0], 1, S->ne[2], S->nb[1], S->nb[2], (size_t) (k_max - n_history) * S->nb[1]);
    // The view below is taken from the result of this copy and not from the store, which ties
    // reads to the write. Older writes are covered too: this entry was computed from a mix over
    // the previous view, which hangs on the previous copy.
    struct nabla_tensor * written = nabla_cpy(ctx0, entry, slot);
    // The view starts at the newest slot and runs to the end of the store. After three appends
    // with k_max 23 it covers slots 20 to 22.
    layer_history = nabla_view_3d(ctx0, written, S->ne[0], n_history, S->ne[2], S->nb[1], S->nb[2], 0);
}

// Returns one vector per token, a weighted sum over the history entries, with w as the learned
// score vector. In layer il the attention mix sees 1 + 2 * il entries and the feed-forward mix 2 +
// 2 * il. With one entry the softmax gives 1, so the first mix is the embedding itself.
struct nabla_tensor * tarn_model_zonos3::graph::mix_layer_history(struct nabla_tensor * w, int il) const {
    struct nabla_tensor * Hs = layer_history;
    const int64_t k = Hs->ne[1];
    const int64_t T = Hs->ne[2];
    // each entry normalised without a weight, then dotted with the score vector
    struct nabla_tensor * s =
        nabla_sum_rows(ctx0, nabla_mul(ctx0, nabla_rms_norm(ctx0, Hs, hparams.f_norm_rms_eps), w));
    // The scores become k values per token, so the softmax runs over the entries and the weights
    // of each token sum to 1.
    struct nabla_tensor * p = nabla_soft_max(ctx0, nabla_reshape_2d(ctx0, s, k, T));
    cb(p, "attn_res_probs", il);
    // The weights apply to the stored entries, not to the normed copies, which serve only for
    // scoring. The size of an entry therefore still counts in the mix.
    return nabla_dsv4_hc_pre(ctx0, Hs, p);
}

// Runs attention without its output projection, scales each head by a sigmoid gate computed from
// the same normed input, and only then projects back to the model width.
struct nabla_tensor * tarn_model_zonos3::graph::build_head_gated_attention(llm_graph_input_attn_kv * inp,
                                                                           struct nabla_tensor * cur,
                                                                           struct nabla_tensor * pos, int il) const {
    const auto * m = static_cast<const tarn_model_zonos3 *>(model);
    const tarn_layer & layer = model->layers[il];
    const int64_t d = hparams.n_embd_head_v(0);
    tarn_require_head_sizes(*this, false);
    llm_graph_qkv qkv;
    build_qkv_simple(qkv, layer, cur, d, n_head, n_head_kv, il);
    // The leading dimension of 1 lets one gate value broadcast over all d values of its head.
    struct nabla_tensor * g = nabla_reshape_3d(ctx0, build_lora_mm(m->dx[il].attn_gate, cur), 1, n_head, n_tokens);
    g = nabla_sigmoid(ctx0, g);
    cb(g, "attn_gate", il);
    // a fixed epsilon here, not the model's
    struct nabla_tensor * Q = nabla_mul(ctx0, nabla_rms_norm(ctx0, qkv.Q, 1e-6f), layer.attn_q_norm);
    cb(Q, "Qcur_normed", il);
    // Keys get the same fixed-epsilon norm but no learned scale. Both norms come before the
    // rotation, so the query weight acts on unrotated components.
    struct nabla_tensor * K = nabla_rms_norm(ctx0, qkv.K, 1e-6f);
    cb(K, "Kcur_normed", il);
    Q = build_rope(Q, pos, il);
    K = build_rope(K, pos, il);
    cb(Q, "Qcur", il);
    cb(K, "Kcur", il);
    cb(qkv.V, "Vcur", il);
    // The output projection is passed as null because it mixes the heads, and the gates have to
    // act while the heads are still apart.
    struct nabla_tensor * a = build_attn(inp, nullptr, nullptr, nullptr, Q, K, qkv.V, nullptr, nullptr, nullptr,
                                         1.0f / std::sqrt((float) d), il);
    cb(a, "attn_pregate", il);
    // The heads are split again to line up with the gate: a gate of 0.25 for a head leaves a
    // quarter of each of its d values.
    a = nabla_mul(ctx0, nabla_reshape_3d(ctx0, a, d, n_head, n_tokens), g);
    a = nabla_reshape_2d(ctx0, a, d * n_head, n_tokens);
    cb(a, "attn_gated", il);
    return build_lora_mm(layer.wo, a, layer.wo_s);
}

// Runs the dense block or the expert block, depending on which tensors the loader created for this
// layer. Both return the model width, which the history needs.
struct nabla_tensor * tarn_model_zonos3::graph::build_latent_moe_ffn(struct nabla_tensor * cur, int il) const {
    const auto * m = static_cast<const tarn_model_zonos3 *>(model);
    const tarn_layer & layer = model->layers[il];
    const tarn_delta_layer & x = m->dx[il];
    struct nabla_tensor * out = nullptr;
    if (layer.ffn_gate_inp == nullptr) {
        out = build_ffn(cur, layer.ffn_up, nullptr, layer.ffn_up_s, layer.ffn_gate, nullptr, layer.ffn_gate_s,
                        layer.ffn_down, nullptr, layer.ffn_down_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
    } else {
        // the router sees the input normalised once more; the experts see its latent projection
        struct nabla_tensor * logits =
            build_lora_mm(layer.ffn_gate_inp, nabla_rms_norm(ctx0, cur, hparams.f_norm_rms_eps));
        cb(logits, "ffn_moe_logits", il);
        struct nabla_tensor * z = build_lora_mm(x.ffn_latent_down, cur);
        cb(z, "ffn_latent_in", il);
        // The router matrix argument is null and the finished logits go in last: the router matrix
        // expects width E, while z has width Lt.
        struct nabla_tensor * moe =
            build_moe_ffn(z, nullptr, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps, x.exp_probs_b,
                          n_expert, n_expert_used, LLM_FFN_SILU, hparams.expert_weights_norm,
                          hparams.expert_weights_scale, (int32_t) hparams.expert_gating_func, il, logits);
        cb(moe, "ffn_moe_out", il);
        // The experts' combined output is still at the latent width and must return to E before it
        // can join the history.
        out = build_lora_mm(x.ffn_latent_up, moe);
    }
    cb(out, "ffn_out", il);
    return out;
}

tarn_model_zonos3::graph::graph(const llm_graph_params & params) : llm_build_delta_net_base(params) {
    const auto * m = static_cast<const tarn_model_zonos3 *>(model);
    struct nabla_tensor * x = build_inp_embd(model->tok_embd, 1.0f);
    llm_graph_input_mem_hybrid * inp = build_inp_mem_hybrid();
    struct nabla_tensor * pos = build_inp_pos();
    struct nabla_tensor * out_ids = build_inp_out_ids();

    x = nabla_rms_norm(ctx0, x, hparams.f_norm_rms_eps);
    cb(x, "emb_norm", -1);
    // This must come before the loop, since the first mix reads the shape of layer_history, which
    // has no tensor until something is appended.
    append_history(x);

    // Its own loop: each block reads a learned mix of all earlier block outputs in place of the residual sum.
    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[il];
        const tarn_delta_layer & dxl = m->dx[il];
        struct nabla_tensor * cur =
            build_norm(mix_layer_history(dxl.attn_res_score, il), layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "attn_norm", il);
        if (hparams.is_recr(il)) {
            cur = tarn_build_delta_net_layer(*this, tarn_delta_kind::zonos3, dxl, inp->get_recr(), cur, il);
        } else {
            cur = build_head_gated_attention(inp->get_attn(), cur, pos, il);
        }
        cb(cur, "attn_out", il);
        // Appended before the feed-forward mix, so that block can already read this layer's
        // attention or recurrent output.
        append_history(cur);

        cur = build_norm(mix_layer_history(dxl.ffn_res_score, il), layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "ffn_norm", il);
        // The control vector is applied before the append, so every later mix sees the steered
        // output.
        cur = build_cvec(build_latent_moe_ffn(cur, il), il);
        cb(cur, "l_out", il);
        append_history(cur);
    }

    // The final mix has its own score vector and reads all 1 + 2 * n_layer entries; -1 marks it as
    // belonging to no layer.
    struct nabla_tensor * h = mix_layer_history(m->output_res_score, -1);
    // Rows are selected only here, after the last mix. Dropping tokens inside the loop would give
    // later entries a different token count from those already in the history.
    if (out_ids != nullptr) {
        h = nabla_get_rows(ctx0, h, out_ids);
    }
    struct nabla_tensor * cur = build_norm(h, model->output_norm, nullptr, LLM_NORM_RMS, -1);
    cb(cur, "result_norm", -1);
    res->t_embd = cur;
    cur = build_lora_mm(model->output, cur, model->output_s);
    cb(cur, "result_output", -1);
    res->t_logits = cur;
}

// A const object at namespace scope is local to its file by default; extern gives the record
// external linkage so other files can refer to it.
extern const tarn_arch_record tarn_arch_record_zonos3 = {{LLM_ARCH_ZONOS3}, tarn_arch_make<tarn_model_zonos3>};
