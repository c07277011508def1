// "laguna": expert decoder with per-layer head counts, per-head Q/K norms, an optional window
// (interleaved with full layers), a softplus output gate on the attention per head or per
// element, dense leading layers and a shared expert beside the routed ones.
#include "experts.h"

#include <cmath>
#include <stdexcept>
#include <string>

// Reads the hyperparameters, creates the weight tensors to fit them, and builds a compute graph
// that runs those tensors in the same per-layer pattern. load_arch_hparams has to run first,
// because load_arch_tensors takes its shapes from hparams. The graph then relies on both, choosing
// windowed or plain attention by swa_type and a dense or expert block by n_layer_dense_lead.
// attn_gate and exp_probs_b are filled during loading, indexed by layer, and read back through the
// model pointer when the graph is built.
void tarn_model_laguna::load_arch_hparams(tarn_model_loader & ml) {
    tarn_hparams & hp = hparams;
    ml.get_key(LLM_KV_ROPE_SCALING_YARN_BETA_FAST, hp.yarn_beta_fast, false);
    ml.get_key(LLM_KV_ROPE_SCALING_YARN_BETA_SLOW, hp.yarn_beta_slow, false);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hp.n_layer_dense_lead);
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all, true);
    ml.get_key(LLM_KV_EXPERT_GATING_FUNC, hp.expert_gating_func, false);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale, false);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm, false);
    // Defaults are written before the optional reads, so a missing key leaves the default
    // standing. Here that means one shared expert.
    hp.n_expert_shared = 1;
    ml.get_key(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared, false);
    ml.get_key(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hp.n_ff_shexp, false);
    // Zero means no explicit shared width was given, so it is derived from the routed width of
    // layer 0. With 2 shared experts and a routed width of 1024, the shared block becomes 2048
    // wide.
    if (hp.n_ff_shexp == 0) {
        hp.n_ff_shexp = hp.n_expert_shared * hp.n_ff_exp(0);
    }
    hp.n_swa = 0;
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa, false);
    if (hp.n_swa > 0) {
        hp.swa_type = TARN_SWA_TYPE_STANDARD;
        tarn_load_swa_layers(hp, ml, 4, true);
        // Windowed layers start from the full layers' rotation base, and the file may override it
        // afterwards. The copy has to stay ahead of the optional read, or it would overwrite the
        // file's value.
        hp.freq_base_swa = hp.freq_base_train;
        hp.freq_scale_swa = 1.0f;
        ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hp.freq_base_swa, false);
        ml.get_key(LLM_KV_ROPE_DIMENSION_COUNT_SWA, hp.n_rot_swa, false);
    }
    // This runs after the optional read, so it catches both an absent key and a stored zero, and
    // sigmoid applies in either case.
    if (hp.expert_gating_func == 0) {
        hp.expert_gating_func = TARN_EXPERT_GATING_FUNC_SIGMOID;
    }
    type = tarn_size_label(hp.n_layer(), {{40, "30B.A3B"}, {48, "118B.A8B"}, {70, "230B.A10B"}});
}

// Full layers keep the base class's result untouched. For a windowed layer the context's
// stretching is undone: the extrapolation factor goes to 0, the attention factor to 1, both betas
// to 0, and the original length becomes the training length. Long-context settings therefore alter
// the rotation of the full layers alone.
tarn_rope_params tarn_model_laguna::layer_attn_params(const tarn_rope_cparams & cp, uint32_t il) const {
    tarn_rope_params rp = tarn_model_base::layer_attn_params(cp, il);
    if (hparams.is_swa(il)) {
        rp.n_ctx_orig = (int32_t) hparams.n_ctx_train;
        rp.ext_factor = 0.0f;
        rp.attn_factor = 1.0f;
        rp.beta_fast = 0.0f;
        rp.beta_slow = 0.0f;
    }
    return rp;
}

void tarn_model_laguna::load_arch_tensors(tarn_model_loader & ml) {
    tarn_model_base * m = this;
    const tarn_hparams & hp = hparams;
    const int64_t n_embd = hp.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    // Head sizes and feed-forward widths are taken from layer 0 and used for the whole stack.
    // Inside the loop only the head counts change from layer to layer.
    const int64_t n_embd_head_k = hp.n_embd_head_k(0);
    const int64_t n_embd_head_v = hp.n_embd_head_v(0);
    const int64_t n_ff = hp.n_ff(0);
    const int64_t n_ff_exp = hp.n_ff_exp(0);
    const int64_t n_ff_shexp = hp.n_ff_shexp;
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    tarn_create_tied_output(m, n_embd, n_vocab);
    // Both vectors must be sized before the loop, which writes to them by layer index. A dense
    // layer's exp_probs_b entry stays null.
    attn_gate.assign(hp.n_layer(), nullptr);
    exp_probs_b.assign(hp.n_layer(), nullptr);
    for (int il = 0; il < (int) hp.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        const int64_t n_head = hp.n_head(il);
        const int64_t n_head_kv = hp.n_head_kv(il);
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        // With 8 query heads, 2 key/value heads and a head size of 128, the query projection is
        // 1024 wide while keys and values are 256 wide each.
        create_tensor_qkv(m, layer, il, n_embd, n_head * n_embd_head_k, n_head_kv * n_embd_head_k,
                          n_head_kv * n_embd_head_v, 0);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_head * n_embd_head_k, n_embd});
        // The norm weights are one head wide, so all heads of a layer share them. The graph has to
        // apply them after the split into heads.
        layer.attn_q_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_NORM, "weight", il, {n_embd_head_k});
        layer.attn_k_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K_NORM, "weight", il, {n_embd_head_k});
        // one gate value per head unless the file's gate is one per element
        int64_t gate_w = n_head;
        const struct nabla_tensor * meta =
            ml.get_tensor_meta(tarn_tn_str(tarn_tn{arch, LLM_TENSOR_ATTN_GATE, "weight", il, -1}));
        // The gate's output width is ne[1], and it decides the form. With 8 heads of size 128, a
        // width of 8 is per head, 1024 is per element, and 512 throws. If there is no metadata,
        // the per-head width goes on to the tensor creation below.
        if (meta != nullptr && meta->ne[1] != n_head) {
            if (meta->ne[1] != n_head * n_embd_head_k) {
                // refused at load rather than aborting the process
                throw std::runtime_error(tarn_format(
                    "Laguna: unexpected attention gate width %lld at layer %d (expected %lld per-head or %lld "
                    "per-element)",
                    (long long) meta->ne[1], il, (long long) n_head, (long long) (n_head * n_embd_head_k)));
            }
            gate_w = n_head * n_embd_head_k;
        }
        attn_gate[il] = tarn_arch_tensor(m, LLM_TENSOR_ATTN_GATE, "weight", il, {n_embd, gate_w});
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        // With a lead count of 1, layer 0 is dense and layer 1 onwards is routed. The graph
        // repeats this same test, so the two must change together or it would build a block whose
        // weights were not created.
        if ((uint32_t) il < hp.n_layer_dense_lead) {
            layer.ffn_gate = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE, "weight", il, {n_embd, n_ff});
            layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, n_ff});
            layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd});
            continue;
        }
        tarn_create_biased_expert_layer(m, layer, il, n_ff_exp, n_ff_shexp, exp_probs_b[il]);
    }
}

// One graph serves every request, since params.gtype is not consulted here.
std::unique_ptr<llm_graph_context> tarn_model_laguna::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_laguna::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    tarn_require_head_sizes(*this, false);
    tarn_require_memory(*this);
    const auto * self = static_cast<const tarn_model_laguna *>(model);
    const int64_t n_embd_head = hparams.n_embd_head_v(0);
    // Scores are divided by the square root of the head size, so a head size of 64 gives a factor
    // of 0.125.
    const float kq_scale = 1.0f / std::sqrt((float) n_embd_head);
    const bool iswa = hparams.swa_type != TARN_SWA_TYPE_NONE;
    struct nabla_tensor * inpL = build_inp_embd(model->tok_embd, 1.0f);
    struct nabla_tensor * inp_pos = build_inp_pos();
    // Exactly one of the two attention inputs is created, and the other stays null. The call
    // inside the loop branches on the same iswa flag, so the null one is never passed on.
    llm_graph_input_attn_kv * inp_kv = iswa ? nullptr : build_attn_inp_kv();
    llm_graph_input_attn_kv_iswa * inp_iswa = iswa ? build_attn_inp_kv_iswa() : nullptr;
    struct nabla_tensor * inp_out_ids = build_inp_out_ids();

    // Its own loop: head counts vary by layer; a softplus gate scales the attention ahead of the output projection.
    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[il];
        const int64_t h = hparams.n_head(il);
        const int64_t hk = hparams.n_head_kv(il);
        struct nabla_tensor * x = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(x, "attn_norm", il);
        llm_graph_qkv qkv;
        build_qkv_simple(qkv, layer, x, n_embd_head, h, hk, il);
        // The gate is computed from the normalised layer input, the same tensor that feeds Q, K
        // and V, and not from the attention result.
        struct nabla_tensor * g = build_lora_mm(self->attn_gate[il], x);
        cb(g, "attn_gate_proj", il);
        struct nabla_tensor * Q = build_norm(qkv.Q, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
        struct nabla_tensor * K = build_norm(qkv.K, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
        cb(Q, "Qcur_normed", il);
        cb(K, "Kcur_normed", il);
        Q = build_rope(Q, inp_pos, il);
        K = build_rope(K, inp_pos, il);
        cb(Q, "Qcur_rope", il);
        cb(K, "Kcur_rope", il);
        // The output projection slots are null on purpose. The gate has to act on the joined heads
        // before they are mixed, so layer.wo is applied further down instead.
        struct nabla_tensor * a =
            iswa ? build_attn_iswa(inp_iswa, nullptr, nullptr, nullptr, Q, K, qkv.V, nullptr, nullptr, nullptr,
                                   kq_scale, il)
                 : build_attn(inp_kv, nullptr, nullptr, nullptr, Q, K, qkv.V, nullptr, nullptr, nullptr, kq_scale, il);
        cb(a, "attn_out", il);
        // Softplus is ln(1 + e^x), so the gate is smooth, positive and has no upper limit. A raw
        // value of 0 scales by about 0.693, not by 1.
        struct nabla_tensor * s = nabla_softplus(ctx0, g);
        cb(s, "attn_gate_softplus", il);
        // A per-head gate needs the heads split out again. With 8 heads of size 128, the attention
        // becomes 128 x 8 x tokens and the gate 1 x 8 x tokens, so one value scales all 128
        // elements of its head. A per-element gate already has the attention's shape and
        // multiplies directly.
        if (self->attn_gate[il]->ne[1] == h) {
            const int64_t n_tok = a->ne[1];
            a = nabla_mul(ctx0, nabla_reshape_3d(ctx0, a, n_embd_head, h, n_tok),
                          nabla_reshape_3d(ctx0, s, 1, h, n_tok));
            a = nabla_reshape_2d(ctx0, a, n_embd_head * h, n_tok);
        } else {
            a = nabla_mul(ctx0, a, s);
        }
        cb(a, "attn_gated", il);
        a = build_lora_mm(layer.wo, a, layer.wo_s);
        cb(a, "attn_o_proj", il);
        // Rows without a wanted output are dropped in the last layer only, after attention,
        // because the other tokens still serve as keys and values there. The attention result and
        // the residual must be cut together, or the addition below would get different row counts.
        if (il == n_layer - 1 && inp_out_ids != nullptr) {
            a = nabla_get_rows(ctx0, a, inp_out_ids);
            inpL = nabla_get_rows(ctx0, inpL, inp_out_ids);
        }
        struct nabla_tensor * ffn_inp = nabla_add(ctx0, a, inpL);
        cb(ffn_inp, "ffn_inp", il);
        x = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
        cb(x, "ffn_norm", il);
        struct nabla_tensor * out =
            (uint32_t) il < hparams.n_layer_dense_lead
                ? tarn_build_dense_ffn(*this, x, il)
                : tarn_build_shared_expert_ffn(*this, x, il, self->exp_probs_b[il], hparams.expert_weights_norm,
                                               (int32_t) hparams.expert_gating_func);
        struct nabla_tensor * cur = build_cvec(nabla_add(ctx0, out, ffn_inp), il);
        cb(cur, "l_out", il);
        inpL = cur;
    }

    struct nabla_tensor * cur = build_norm(inpL, model->output_norm, nullptr, LLM_NORM_RMS, -1);
    cb(cur, "result_norm", -1);
    // The embedding result is the normalised state, taken before the output head turns it into
    // logits.
    res->t_embd = cur;
    cur = build_lora_mm(model->output, cur, model->output_s);
    cb(cur, "result_output", -1);
    res->t_logits = cur;
}

// A const object at namespace scope has internal linkage by default in C++, so extern is what
// makes this record reachable from other source files.
extern const tarn_arch_record tarn_arch_record_laguna = {{LLM_ARCH_LAGUNA}, tarn_arch_make<tarn_model_laguna>};
