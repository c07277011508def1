// "muse-glimmer": a decoder over the interleaved sliding-window cache with normed input rows,
// per-head Q/K norms, rope only in windowed layers, an element-wise sigmoid gate on the attention
// output, post-branch norms, a logit scale and an optional tanh soft-cap. The layer stack is shared
// with "muse-spark" (latent experts, per-channel residual weights), which differs where marked.
#include "muse.h"

#include <cmath>

// Loads the muse-glimmer settings and weights and builds the compute graph for both muse variants.
// Data runs from hparams, filled first, through tensor creation, which sizes each weight from
// them, to the graph constructor, which passes itself to tarn_build_muse. That function and
// tarn_create_muse_attn are free functions because the spark model calls them too. Weights with no
// slot in tarn_layer sit in per-layer vectors on the concrete model, so the graph has to reach
// them by casting the model pointer.
void tarn_model_muse_glimmer::load_arch_hparams(tarn_model_loader & ml) {
    tarn_hparams & hp = hparams;
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
    // Set before the optional read, so a file without the key rotates its windowed layers with the
    // training base, which must already be loaded.
    hp.freq_base_swa = hp.freq_base_train;
    ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hp.freq_base_swa, false);
    // the common default cap would apply to files without the key: only the logit scale is meant
    hp.f_final_logit_softcapping = 0.0f;
    // The zero set above survives a missing key, and tarn_build_muse takes zero as "no cap".
    ml.get_key(LLM_KV_FINAL_LOGIT_SOFTCAPPING, hp.f_final_logit_softcapping, false);
    ml.get_key(LLM_KV_LOGIT_SCALE, hp.f_logit_scale);
    hp.swa_type = TARN_SWA_TYPE_STANDARD;
    tarn_load_swa_layers(hp, ml, 4, false);
    // Has to follow tarn_load_swa_layers, which fills the pattern read here. tarn_build_muse calls
    // build_rope in each layer without testing its kind, so these flags carry the choice.
    for (uint32_t il = 0; il < hp.n_layer(); il++) {
        hp.rope_layers[il] = hp.swa_layers[il] != 0 ? 1 : 0;
    }
    type = tarn_size_label(hp.n_layer(), {{52, "30B"}});
}

// Layer 0's head size and head count size every layer, so the layers must be uniform. The gate
// vector is an out parameter because each model type owns its own.
void tarn_create_muse_attn(tarn_model_base * m, std::vector<struct nabla_tensor *> & attn_gate) {
    const tarn_hparams & hp = m->hparams;
    const int64_t E = hp.n_embd;
    const int64_t n_vocab = m->vocab.n_tokens();
    const int64_t hk = hp.n_embd_head_k(0);
    const int64_t H = hp.n_head(0);
    m->tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {E, n_vocab});
    m->output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {E});
    m->output = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT, "weight", -1, {E, n_vocab});
    attn_gate.assign(hp.n_layer(), nullptr);
    for (int il = 0; il < (int) hp.n_layer(); il++) {
        tarn_layer & layer = m->layers[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {E});
        // The query width is head size times head count and need not equal E: 16 heads of 128 give
        // 2048 whatever the embedding width is.
        create_tensor_qkv(m, layer, il, E, hk * H, hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0), 0);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {hk * H, E});
        // Sized for one head, not for all of them, so the heads of a layer share one set of norm
        // weights.
        layer.attn_q_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_NORM, "weight", il, {hk});
        layer.attn_k_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K_NORM, "weight", il, {hk});
        // Maps to the same width as the attention output before wo, because the two are multiplied
        // element by element.
        attn_gate[il] = tarn_arch_tensor(m, LLM_TENSOR_ATTN_GATE, "weight", il, {E, hk * H});
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {E});
    }
}

void tarn_model_muse_glimmer::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t E = hparams.n_embd;
    const int64_t F = hparams.n_ff(0);
    tarn_create_muse_attn(m, attn_gate);
    post_attn_norm.assign(hparams.n_layer(), nullptr);
    post_ffw_norm.assign(hparams.n_layer(), nullptr);
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        post_attn_norm[il] = tarn_arch_tensor(m, LLM_TENSOR_POST_ATTENTION_NORM, "weight", il, {E});
        post_ffw_norm[il] = tarn_arch_tensor(m, LLM_TENSOR_POST_FFW_NORM, "weight", il, {E});
        layer.ffn_gate = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE, "weight", il, {E, F});
        layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {E, F});
        layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {F, E});
    }
}

std::unique_ptr<llm_graph_context> tarn_model_muse_glimmer::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_muse_glimmer::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    tarn_build_muse(*this, false);
}

// The spark flag must match the real type of g.model: the static_casts below check nothing, and a
// wrong flag would read one model's memory as the other's. Results are left in g.res as t_embd and
// t_logits.
void tarn_build_muse(llm_graph_context & g, bool spark) {
    tarn_require_head_sizes(g, false);
    tarn_require_memory(g);
    struct nabla_context * ctx0 = g.ctx0;
    const tarn_model & model = *g.model;
    const tarn_hparams & hp = g.hparams;
    // Exactly one of gl and sp is set; each later use has to stay behind the same flag.
    const auto * gl = spark ? nullptr : static_cast<const tarn_model_muse_glimmer *>(g.model);
    const auto * sp = spark ? static_cast<const tarn_model_muse_spark *>(g.model) : nullptr;
    const std::vector<struct nabla_tensor *> & attn_gate = spark ? sp->attn_gate : gl->attn_gate;
    const int64_t n_embd_head = hp.n_embd_head_v(0);
    const int64_t n_tokens = g.n_tokens;
    const float eps = hp.f_norm_rms_eps;
    // Keeps the spread of the dot products independent of head size; a head of 64 gives 1/8.
    const float kq_scale = 1.0f / std::sqrt((float) n_embd_head);
    // the glimmer post-branch norms use this epsilon whatever the model's own
    const float glimmer_post_eps = 1e-8f;

    struct nabla_tensor * x = g.build_inp_embd(model.tok_embd, 1.0f, false);
    // Has no learned weight: a row (3, 4) has a root mean square of about 3.54 and becomes about
    // (0.85, 1.13).
    x = nabla_rms_norm(ctx0, x, eps);
    g.cb(x, "embd_norm", -1);
    struct nabla_tensor * inp_pos = g.build_inp_pos();
    llm_graph_input_attn_kv_iswa * inp_attn = g.build_attn_inp_kv_iswa();
    struct nabla_tensor * inp_out_ids = g.build_inp_out_ids();

    // Its own loop: the post-branch norms keep their own epsilon, and spark weighs both residual terms per channel.
    for (int il = 0; il < (int) g.n_layer; il++) {
        const tarn_layer & layer = model.layers[il];
        if ((size_t) il < g.res->t_layer_inp.size()) {
            g.res->t_layer_inp[il] = x;
        }
        struct nabla_tensor * h = g.build_norm(x, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        g.cb(h, "attn_norm", il);
        llm_graph_qkv qkv;
        g.build_qkv_simple(qkv, layer, h, n_embd_head, g.n_head, g.n_head_kv, il);
        // Projected from the same normed input as Q, K and V, not from the attention result.
        struct nabla_tensor * gate = g.build_lora_mm(attn_gate[il], h);
        g.cb(gate, "attn_gate_proj", il);
        // Normed before rope, since the norm weight scales each dimension separately and would
        // distort pairs that are already rotated.
        struct nabla_tensor * Q = g.build_norm(qkv.Q, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
        g.cb(Q, "Qcur_normed", il);
        struct nabla_tensor * K = g.build_norm(qkv.K, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
        g.cb(K, "Kcur_normed", il);
        Q = g.build_rope(Q, inp_pos, il);
        g.cb(Q, "Qcur_rope", il);
        K = g.build_rope(K, inp_pos, il);
        g.cb(K, "Kcur_rope", il);
        // The output projection is passed as null so that the result stays at full head width; wo
        // is applied further down, after the gate.
        struct nabla_tensor * o = g.build_attn_iswa(inp_attn, nullptr, nullptr, nullptr, Q, K, qkv.V, nullptr, nullptr,
                                                    nullptr, kq_scale, il);
        g.cb(o, "attn_out", il);
        if (spark) {
            // Splitting the row into heads makes the mean run over one head at a time; the second
            // reshape restores the flat row that the gate multiplies.
            o = nabla_rms_norm(ctx0, nabla_reshape_3d(ctx0, o, n_embd_head, g.n_head, n_tokens), eps);
            o = nabla_reshape_2d(ctx0, o, n_embd_head * g.n_head, n_tokens);
            g.cb(o, "attn_o_norm", il);
        }
        // Each factor lies between 0 and 1, so the gate can only shrink a value; a gate input of 0
        // halves it.
        struct nabla_tensor * s = nabla_sigmoid(ctx0, gate);
        g.cb(s, "attn_gate_sig", il);
        o = nabla_mul(ctx0, o, s);
        g.cb(o, "attn_gated", il);
        o = g.build_lora_mm(layer.wo, o, layer.wo_s);
        g.cb(o, "attn_o_proj", il);
        if (spark) {
            o = nabla_rms_norm(ctx0, o, sp->post_norm_eps);
        } else {
            o = nabla_mul(ctx0, nabla_rms_norm(ctx0, o, glimmer_post_eps), gl->post_attn_norm[il]);
        }
        g.cb(o, "attn_post_norm", il);
        // Tokens whose output is not wanted can be dropped only after the last attention, which
        // still needs their keys and values. Both o and x must be cut, or the residual sum below
        // would have mismatched rows. With 512 tokens and one output, the last feed-forward
        // handles a single row.
        if (il == (int) g.n_layer - 1 && inp_out_ids != nullptr) {
            o = nabla_get_rows(ctx0, o, inp_out_ids);
            x = nabla_get_rows(ctx0, x, inp_out_ids);
        }
        struct nabla_tensor * u = spark ? nabla_add(ctx0, nabla_mul(ctx0, x, sp->sw[il].attn_resid_alpha),
                                                    nabla_mul(ctx0, o, sp->sw[il].attn_resid_beta))
                                        : nabla_add(ctx0, o, x);
        g.cb(u, "ffn_inp", il);
        struct nabla_tensor * v = g.build_norm(u, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
        g.cb(v, "ffn_norm", il);
        struct nabla_tensor * f = nullptr;
        if (!spark) {
            f = g.build_ffn(v, layer.ffn_up, nullptr, layer.ffn_up_s, layer.ffn_gate, nullptr, layer.ffn_gate_s,
                            layer.ffn_down, nullptr, layer.ffn_down_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            g.cb(f, "ffn_out", il);
            f = nabla_mul(ctx0, nabla_rms_norm(ctx0, f, glimmer_post_eps), gl->post_ffw_norm[il]);
        } else {
            const tarn_model_muse_spark::spark_layer & w = sp->sw[il];
            // Experts work at the latent width, while the router matrix takes the embedding width.
            // That is why the router logits are computed from v and handed to build_moe_ffn ready
            // made.
            struct nabla_tensor * c = g.build_lora_mm(w.latent_down, v);
            g.cb(c, "ffn_latent_down", il);
            struct nabla_tensor * d = g.build_norm(c, w.pre_exp_norm, nullptr, LLM_NORM_RMS, il);
            g.cb(d, "ffn_pre_exp_norm", il);
            // the router sees the full-width input, the experts the latent one
            struct nabla_tensor * logits = g.build_lora_mm(layer.ffn_gate_inp, v);
            g.cb(logits, "ffn_moe_logits", il);
            struct nabla_tensor * m = g.build_moe_ffn(
                d, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps, w.exp_probs_b,
                g.n_expert, g.n_expert_used, LLM_FFN_SILU, hp.expert_weights_norm, hp.expert_weights_scale,
                (int32_t) hp.expert_gating_func, il, logits, nullptr, nullptr, w.post_exp_norm, sp->post_norm_eps);
            g.cb(m, "ffn_moe_out", il);
            f = g.build_lora_mm(w.latent_up, m);
            g.cb(f, "ffn_latent_up", il);
            // the weight multiplies before the norm here
            f = nabla_rms_norm(ctx0, nabla_mul(ctx0, f, sp->post_ffw_norm[il]), sp->post_norm_eps);
        }
        g.cb(f, "ffn_post_norm", il);
        x = spark ? nabla_add(ctx0, nabla_mul(ctx0, u, sp->sw[il].ffn_resid_alpha),
                              nabla_mul(ctx0, f, sp->sw[il].ffn_resid_beta))
                  : nabla_add(ctx0, f, u);
        // Applied after the residual sum, so the next layer's recorded input already includes it.
        x = g.build_cvec(x, il);
        g.cb(x, "l_out", il);
    }
    struct nabla_tensor * e = g.build_norm(x, model.output_norm, nullptr, LLM_NORM_RMS, -1);
    g.cb(e, "result_norm", -1);
    g.res->t_embd = e;
    struct nabla_tensor * logits = g.build_lora_mm(model.output, e, model.output_s);
    logits = nabla_scale(ctx0, logits, hp.f_logit_scale);
    if (hp.f_final_logit_softcapping != 0.0f) {
        const float cap = hp.f_final_logit_softcapping;
        // Computes cap * tanh(z / cap) on the scaled logits. With a cap of 30, a logit of 3 stays
        // near 2.99 while 30 drops to about 22.8. The zero test above also prevents a division by
        // zero.
        logits = nabla_scale(ctx0, nabla_tanh(ctx0, nabla_scale(ctx0, logits, 1.0f / cap)), cap);
    }
    g.cb(logits, "result_output", -1);
    g.res->t_logits = logits;
}

// A namespace-scope const has internal linkage by default; extern lets other source files refer to
// the record.
extern const tarn_arch_record tarn_arch_record_muse_glimmer = {{LLM_ARCH_MUSE_GLIMMER},
                                                               tarn_arch_make<tarn_model_muse_glimmer>};
