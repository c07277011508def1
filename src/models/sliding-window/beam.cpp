// "beam": sliding-window layers with rope and global layers whose queries are scaled by a
// temperature growing with the position instead; a per-head sigmoid gate from the layer input on
// the attention result; every residual sum is scaled by the depth reached so far; dense lead
// layers, then mixture-of-experts blocks.
#include "sliding-window.h"

#include <cmath>
#include <stdexcept>

// Loads and checks the settings, creates the weights, builds the graph and registers the class for
// its architecture. Loading comes first because the later steps rely on it: swa_layers picks rope
// or temperature scaling in each layer, and n_layer_dense_lead decides, in both the tensor loader
// and the graph, which kind of feed-forward weights a layer has. The attention gate, the
// post-norms and the expert bias sit in per-layer vectors of the model itself, beside the shared
// layers array, and the graph reaches them through self.
void tarn_model_beam::load_arch_hparams(tarn_model_loader & ml) {
    tarn_hparams & hp = hparams;
    const uint32_t n_all = hp.n_layer_all;
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hp.n_layer_dense_lead);
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, n_all, true);
    ml.get_key(LLM_KV_EXPERT_GATING_FUNC, hp.expert_gating_func, false);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm);
    // Set to 0 before the optional read, so a file without the key gets no capping.
    hp.f_final_logit_softcapping = 0.0f;
    ml.get_key(LLM_KV_FINAL_LOGIT_SOFTCAPPING, hp.f_final_logit_softcapping, false);
    if (hp.expert_gating_func == 0) {
        hp.expert_gating_func = 2;   // sigmoid
    }
    // A lead equal to the layer count passes and leaves no expert layers.
    if (hp.n_layer() < hp.n_layer_dense_lead) {
        throw std::runtime_error("beam: leading_dense_block_count exceeds the layer count");
    }

    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
    hp.swa_type = TARN_SWA_TYPE_STANDARD;
    uint32_t n_pattern = 0;
    ml.get_arr_n(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, n_pattern);
    // The length is checked before get_arr fills swa_layers, because the loops below read one flag
    // for each of the n_all layers.
    if (n_pattern != n_all || hp.n_swa == 0) {
        throw std::runtime_error(
            "beam: requires a positive sliding window and a sliding window pattern for each layer");
    }
    ml.get_arr(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, hp.swa_layers);
    bool any_swa = false;
    for (uint32_t il = 0; il < n_all; il++) {
        any_swa = any_swa || hp.swa_layers[il] != 0;
    }
    if (!any_swa) {
        throw std::runtime_error("beam: sliding window pattern has no sliding window layer");
    }

    // only the sliding-window layers rope
    for (uint32_t il = 0; il < n_all; il++) {
        hp.rope_layers[il] = hp.swa_layers[il];
    }
    // The sliding-window base starts as the training base, so these two lines must stay ahead of
    // the optional read that may replace it.
    hp.freq_base_swa = hp.freq_base_train;
    hp.freq_scale_swa = hp.freq_scale_train;
    ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hp.freq_base_swa, false);

    float scale = 0.1f;
    uint32_t length = 2048;
    ml.get_key(LLM_KV_ATTENTION_TEMPERATURE_SCALE, scale, false);
    ml.get_key(LLM_KV_ATTENTION_TEMPERATURE_LENGTH, length, false);
    // The scale is an exponent: 0 would make each factor 1 and switch the temperature off. The
    // length checked next is a divisor.
    if (scale == 0.0f) {
        throw std::runtime_error("beam: attention.temperature_scale must be nonzero");
    }
    if (length == 0) {
        throw std::runtime_error("beam: attention.temperature_length must be positive");
    }
    // The factor for position p is (1 + (p + 1) / length)^scale. With the defaults 2048 and 0.1,
    // position 0 gets almost 1 and position 2047 gets 2^0.1, about 1.072.
    hp.n_attn_temp_length = length;
    hp.f_attn_temp_scale = scale;
    hp.f_attn_temp_offset = 1.0f;
    type = 0;
}

void tarn_model_beam::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t n_ff = hparams.n_ff(0);
    const int64_t n_expert = hparams.n_expert;
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    tarn_create_tied_output(m, n_embd, n_vocab);
    const size_t n_all = hparams.n_layer_all;
    // These vectors cover n_layer_all while the loop fills the first n_layer() entries; the rest
    // stay null.
    attn_post_norm.assign(n_all, nullptr);
    ffn_post_norm.assign(n_all, nullptr);
    attn_gate.assign(n_all, nullptr);
    attn_gate_b.assign(n_all, nullptr);
    exp_probs_b.assign(n_all, nullptr);
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        tarn_create_gated_attn_weights(m, layer, il, attn_post_norm[il], attn_gate[il]);
        attn_gate_b[il] = tarn_arch_tensor(m, LLM_TENSOR_ATTN_GATE, "bias", il, {(int64_t) hparams.n_head(0)});
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        ffn_post_norm[il] = tarn_arch_tensor(m, LLM_TENSOR_POST_FFW_NORM, "weight", il, {n_embd});
        if (il < (int) hparams.n_layer_dense_lead) {
            layer.ffn_gate = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE, "weight", il, {n_embd, n_ff});
            layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd});
            layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, n_ff});
        } else {
            // The expert width is looked up per layer, whereas the dense layers share n_ff(0).
            const int64_t n_ff_exp = hparams.n_ff_exp((uint32_t) il);
            layer.ffn_gate_inp = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_INP, "weight", il, {n_embd, n_expert});
            exp_probs_b[il] = tarn_arch_tensor(m, LLM_TENSOR_EXP_PROBS_B, "bias", il, {n_expert});
            layer.ffn_gate_exps =
                tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_EXPS, "weight", il, {n_embd, n_ff_exp, n_expert});
            layer.ffn_down_exps =
                tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il, {n_ff_exp, n_embd, n_expert});
            layer.ffn_up_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP_EXPS, "weight", il, {n_embd, n_ff_exp, n_expert});
        }
    }
}

std::unique_ptr<llm_graph_context> tarn_model_beam::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

namespace {

// y / sqrt(n) + x * sqrt((n - 1) / n): the residual sum after the n-th sub-layer.
struct nabla_tensor * depth_residual(struct nabla_context * ctx, struct nabla_tensor * y, struct nabla_tensor * x,
                                     int n) {
    // The squared weights add up to 1: n = 4 gives 0.5 and 0.866. Unrolled over successive calls,
    // the sum of all n terms is divided by sqrt(n), so each term weighs the same however deep it
    // was added. n must be at least 1, and n = 1 would drop x entirely.
    const double dn = (double) n;
    const float fy = (float) (1.0 / std::sqrt(dn));
    const float fx = (float) std::sqrt((dn - 1.0) / dn);
    return nabla_add(ctx, nabla_scale(ctx, y, fy), nabla_scale(ctx, x, fx));
}

}   // namespace

tarn_model_beam::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    const auto * self = static_cast<const tarn_model_beam *>(model);
    const int64_t n_embd_head = hparams.n_embd_head_v(0);
    // Q, K, V and the gate are all shaped with this one head width, so the key and value widths
    // must agree.
    tarn_graph_require(n_embd_head == (int64_t) hparams.n_embd_head_k(0), "n_embd_head == hparams.n_embd_head_k()");
    tarn_require_memory(*this);
    const int64_t n_head0 = hparams.n_head(0);
    const float kq_scale = 1.0f / std::sqrt((float) n_embd_head);

    struct nabla_tensor * inpL = build_inp_embd(model->tok_embd, 1.0f, false);
    struct nabla_tensor * inp_pos = build_inp_pos();
    struct nabla_tensor * temp = nullptr;
    bool any_global = false;
    for (uint32_t il = 0; il < n_layer; il++) {
        any_global = any_global || !hparams.is_swa(il);
    }
    // The loader demands a sliding-window layer but no global one, so the temperature input is
    // created only when some layer will read it. Otherwise temp stays null and the branch that
    // multiplies by it is not reached.
    if (any_global) {
        // the power-law form (1 + (p + 1) / L)^s
        auto inp = std::make_unique<llm_graph_input_attn_temp>(hparams.n_attn_temp_length, hparams.f_attn_temp_scale,
                                                               hparams.f_attn_temp_offset, true);
        // One factor per token, shaped to broadcast over the head width and the heads of Q.
        inp->attn_scale = nabla_new_tensor_3d(ctx0, NABLA_TYPE_F32, 1, 1, n_tokens);
        cb(inp->attn_scale, "inp_attn_scale", -1);
        nabla_set_input(inp->attn_scale);
        // The raw pointer is kept because inp is empty after the move into res.
        temp = inp->attn_scale;
        res->add_input(std::move(inp));
    }
    llm_graph_input_attn_kv_iswa * inp_attn = build_attn_inp_kv_iswa();
    struct nabla_tensor * out_ids = build_inp_out_ids();

    // Its own loop: the residual sums are depth-scaled and the attention gate adds one bias per head.
    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[il];
        struct nabla_tensor * h = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(h, "attn_norm", il);
        llm_graph_qkv qkv;
        build_qkv_simple(qkv, layer, h, n_embd_head, n_head0, hparams.n_head_kv(0), il);
        struct nabla_tensor * Q = build_norm(qkv.Q, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
        cb(Q, "Qcur_normed", il);
        struct nabla_tensor * K = build_norm(qkv.K, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
        cb(K, "Kcur_normed", il);
        if (hparams.is_swa((uint32_t) il)) {
            Q = build_rope(Q, inp_pos, il);
            cb(Q, "Qcur_rope", il);
            K = build_rope(K, inp_pos, il);
            cb(K, "Kcur_rope", il);
        } else {
            // Scaling has to follow the query norm, which would otherwise cancel it. A factor
            // above 1 enlarges the attention scores and so sharpens the softmax.
            Q = nabla_mul(ctx0, Q, temp);
            cb(Q, "Qcur_scaled", il);
        }
        // The output weight is not passed here, so the result comes back unprojected: the gate
        // must act on the separate heads before layer.wo mixes them.
        struct nabla_tensor * a =
            build_attn_iswa(inp_attn, nullptr, nullptr, nullptr, Q, K, qkv.V, nullptr, nullptr, nullptr, kq_scale, il);
        cb(a, "attn_out", il);

        struct nabla_tensor * g = build_lora_mm(self->attn_gate[il], h);
        cb(g, "attn_gate_proj", il);
        g = nabla_reshape_3d(ctx0, g, n_embd_head, n_head0, n_tokens);
        // The bias is shaped 1 by n_head0 by 1, so it shifts all channels of a head by the same
        // amount for each token.
        g = nabla_add(ctx0, g, nabla_reshape_3d(ctx0, self->attn_gate_b[il], 1, n_head0, 1));
        g = nabla_reshape_2d(ctx0, nabla_sigmoid(ctx0, g), n_embd_head * n_head0, n_tokens);
        cb(g, "attn_gate_sig", il);
        a = nabla_mul(ctx0, a, g);
        cb(a, "attn_gated", il);

        struct nabla_tensor * o = build_lora_mm(layer.wo, a, layer.wo_s);
        cb(o, "attn_o_proj", il);
        o = build_norm(o, self->attn_post_norm[il], nullptr, LLM_NORM_RMS, il);
        cb(o, "attn_post_norm", il);
        // The other tokens are still needed as keys and values, so they are dropped only after the
        // last attention. The residual input is cut the same way, or the two terms of the sum
        // would differ in size.
        if (il == (int) n_layer - 1 && out_ids != nullptr) {
            o = nabla_get_rows(ctx0, o, out_ids);
            inpL = nabla_get_rows(ctx0, inpL, out_ids);
        }
        // The embedding counts as term 1, so layer 0 uses n = 2 here and 3 after the feed-forward
        // step, and layer 1 uses 4 and 5. A further residual sum in the block would shift this
        // numbering.
        struct nabla_tensor * ffn_inp = depth_residual(ctx0, o, inpL, 2 * il + 2);
        cb(ffn_inp, "ffn_inp", il);
        struct nabla_tensor * f = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
        cb(f, "ffn_norm", il);
        if (il < (int) hparams.n_layer_dense_lead) {
            f = build_ffn(f, layer.ffn_up, nullptr, nullptr, layer.ffn_gate, nullptr, nullptr, layer.ffn_down, nullptr,
                          nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            cb(f, "ffn_out", il);
        } else {
            f = build_moe_ffn(f, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps,
                              self->exp_probs_b[il], hparams.n_expert, hparams.n_expert_used((uint32_t) il),
                              LLM_FFN_SILU, hparams.expert_weights_norm, hparams.expert_weights_scale,
                              (int32_t) hparams.expert_gating_func, il);
            cb(f, "ffn_moe_out", il);
        }
        f = build_norm(f, self->ffn_post_norm[il], nullptr, LLM_NORM_RMS, il);
        cb(f, "ffn_post_norm", il);
        // The control vector is added after the scaling, so this layer's depth weights do not
        // shrink it.
        inpL = build_cvec(depth_residual(ctx0, f, ffn_inp, 2 * il + 3), il);
        cb(inpL, "l_out", il);
    }
    struct nabla_tensor * cur = build_norm(inpL, model->output_norm, nullptr, LLM_NORM_RMS, -1);
    cb(cur, "result_norm", -1);
    res->t_embd = cur;
    cur = build_lora_mm(model->output, cur, model->output_s);
    const float cap = hparams.f_final_logit_softcapping;
    if (cap != 0.0f) {
        // Bends the logits smoothly into the range from -cap to cap: with a cap of 30, a logit of
        // 60 becomes 30 * tanh(2), about 28.9. A cap of 0 means off and has to be skipped because
        // of the division.
        cur = nabla_scale(ctx0, nabla_tanh(ctx0, nabla_scale(ctx0, cur, 1.0f / cap)), cap);
    }
    cb(cur, "result_output", -1);
    res->t_logits = cur;
}

// extern is needed because a const object at namespace scope otherwise has internal linkage and
// could not be referenced from another source file.
extern const tarn_arch_record tarn_arch_record_beam = {{LLM_ARCH_BEAM}, tarn_arch_make<tarn_model_beam>};
