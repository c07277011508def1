// "limite": a decoder over the interleaved sliding-window cache with weightless RMS norms, value
// embeddings gated into the values per KV head, dense connections mixing earlier layers' inputs
// ("taps"), removal of each head's component along its own value, a per-head output gate, scaled
// residuals and an optional sigmoid capping of the logits.
#include "sliding-window.h"
#include "base/tarn-impl.h"

#include <cmath>
#include <stdexcept>

namespace {

// Reads slot j of a layer's row in the flat tap table, which holds n_mudd_taps slots per layer:
// with 4 taps per layer, slot 2 of layer 3 is entry 3 * 4 + 2 = 14. The cast turns the unsigned
// fill value back into -1, so a negative result means "no tap".
int32_t tap_of(const tarn_hparams & hp, uint32_t il, uint32_t j) {
    return (int32_t) hp.mudd_tap_indices[(size_t) il * hp.n_mudd_taps + j];
}

}   // namespace

// Only slot 0 decides. That is enough because the loader rejects a row whose first slot is set
// while a later one is negative.
bool tarn_model_limite::has_taps(uint32_t il) const { return hparams.n_mudd_taps > 0 && tap_of(hparams, il, 0) >= 0; }

tarn_rope_params tarn_model_limite::layer_attn_params(const tarn_rope_cparams & cp, uint32_t il) const {
    // windowed layers keep the context's base and scale too
    return tarn_layer_attn_params_ctx_freq(*this, cp, il);
}

void tarn_model_limite::load_arch_hparams(tarn_model_loader & ml) {
    tarn_hparams & hp = hparams;
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key(LLM_KV_ATTENTION_SCALE, hp.f_attention_scale);
    ml.get_key(LLM_KV_ATTENTION_XSA_EPSILON, hp.f_xsa_eps, false);
    // Zeros first, because the key is optional: without it the graph finds cap[0] and cap[2] at
    // zero and leaves the logits alone.
    hp.f_final_logit_sigmoid_capping = {0.0f, 0.0f, 0.0f};
    ml.get_arr(LLM_KV_FINAL_LOGIT_SIGMOID_CAPPING, hp.f_final_logit_sigmoid_capping, false);
    hp.swa_type = TARN_SWA_TYPE_STANDARD;
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
    // The windowed flags must be in place before the loop below derives the rope flags from them.
    tarn_load_swa_layers(hp, ml, 4, false);
    const uint32_t n_layer = hp.n_layer();
    for (uint32_t il = 0; il < n_layer; il++) {
        // only windowed layers rotate
        hp.rope_layers[il] = hp.swa_layers[il] != 0 ? 1 : 0;
    }
    // Every slot starts as "no tap", so has_taps is false for all layers when the file gives no
    // tap count.
    hp.mudd_tap_indices.fill((uint32_t) -1);
    hp.n_mudd_taps = 0;
    ml.get_key(LLM_KV_MUDD_TAP_COUNT, hp.n_mudd_taps, false);
    const uint32_t T = hp.n_mudd_taps;
    if (T != 0) {
        // Bounds the table before any slot is read. The product is taken in 64 bits so that a huge
        // count from the file cannot wrap to a small one and pass.
        if (T > TARN_MAX_LAYERS || (uint64_t) T * (uint64_t) n_layer > TARN_MAX_LAYERS) {
            throw std::runtime_error(
                tarn_format("invalid limite mudd config: n_layer (%u) * n_mudd_taps (%u) exceeds TARN_MAX_LAYERS (%d)",
                            n_layer, T, TARN_MAX_LAYERS));
        }
        // Once a tap count is given, the bottleneck width and the index table are no longer
        // optional.
        ml.get_key(LLM_KV_MUDD_FEED_FORWARD_LENGTH, hp.n_ff_mudd);
        ml.get_arr(LLM_KV_MUDD_TAP_INDICES, hp.mudd_tap_indices, true);
        // a tap must name the layer's own input or an earlier one; checked here so that no graph
        // build ever meets a bad one
        for (uint32_t il = 0; il < n_layer; il++) {
            // A negative first slot means the whole layer goes without taps, so its other slots
            // are not looked at; has_taps uses the same test.
            if (tap_of(hp, il, 0) < 0) {
                continue;
            }
            for (uint32_t j = 0; j < T; j++) {
                const int32_t tap = tap_of(hp, il, j);
                // Layer 2 may name 0, 1 or 2, where 2 is its own input. Tap 3 is refused because
                // the graph has not yet recorded that layer's input when it builds layer 2.
                if (tap < 0 || tap > (int32_t) il) {
                    throw std::runtime_error(
                        tarn_format("invalid limite mudd tap %d of layer %u (must lie in [0, %u])", tap, il, il));
                }
            }
        }
    }
    type = tarn_size_label(n_layer, {{48, "1B"}});
}

// Attention and FFN shapes are taken from layer 0 and used for every layer, as the graph does with
// its head size.
void tarn_model_limite::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const tarn_hparams & hp = hparams;
    const int64_t E = hp.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t hk = hp.n_embd_head_k(0);
    const int64_t H = hp.n_head(0);
    const int64_t Hkv = hp.n_head_kv(0);
    const int64_t F = hp.n_ff(0);
    const int64_t T = hp.n_mudd_taps;
    const int NR = TENSOR_NOT_REQUIRED;

    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {E, n_vocab});
    // One row per token id, as wide as the values of all KV heads together, so that the graph can
    // split it per KV head and add it to V.
    value_embd = tarn_arch_tensor(m, LLM_TENSOR_VALUE_EMBD, "weight", -1, {(int64_t) hp.n_embd_v_gqa(0), n_vocab});
    tarn_create_tied_output(m, E, n_vocab);

    const size_t n = hp.n_layer();
    // Resets the extra per-layer tensors before they are filled. Those that a layer does not get
    // stay null, and the graph reads null as "skip this step".
    w.assign(n, limite_layer{});
    for (int il = 0; il < (int) n; il++) {
        tarn_layer & layer = layers[il];
        limite_layer & x = w[il];
        create_tensor_qkv(m, layer, il, E, hk * H, hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0), 0);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {hk * H, E});
        // This gate, the value-embedding gate and the xsa_alpha weights may each be absent from a
        // layer; the graph tests each one separately.
        x.attn_gate = tarn_arch_tensor(m, LLM_TENSOR_ATTN_GATE, "weight", il, {E, H}, NR);
        x.ve_gate = tarn_arch_tensor(m, LLM_TENSOR_ATTN_VE_GATE, "weight", il, {E, Hkv}, NR);
        x.xsa_alpha = tarn_arch_tensor(m, LLM_TENSOR_ATTN_XSA_ALPHA, "weight", il, {H}, NR);
        x.attn_resid_scale = tarn_arch_tensor(m, LLM_TENSOR_ATTN_RESID_SCALE, "weight", il, {1});
        x.ffn_resid_scale = tarn_arch_tensor(m, LLM_TENSOR_FFN_RESID_SCALE, "weight", il, {1});
        layer.ffn_gate = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE, "weight", il, {E, F});
        layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {E, F});
        layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {F, E});
        if (has_taps((uint32_t) il)) {
            x.mudd_down = tarn_arch_tensor(m, LLM_TENSOR_MUDD_DOWN, "weight", il, {E, (int64_t) hp.n_ff_mudd});
            // Two weights per tap: the first T mix the attention input, the last T the residual.
            // With T = 4 each token gets 8 weights.
            x.mudd_up = tarn_arch_tensor(m, LLM_TENSOR_MUDD_UP, "weight", il, {(int64_t) hp.n_ff_mudd, 2 * T});
            x.mudd_up_b = tarn_arch_tensor(m, LLM_TENSOR_MUDD_UP, "bias", il, {2 * T});
        }
    }
}

std::unique_ptr<llm_graph_context> tarn_model_limite::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

// Reduces the stacked taps S, shaped {n_embd, T, n_tokens}, to one stream using T weights per
// token. With two taps weighted 0.5 and -1, a token becomes 0.5 * tap0 - tap1. T goes unused
// because the shape of S already carries it.
struct nabla_tensor * tarn_model_limite::graph::tap_sum(struct nabla_tensor * S, struct nabla_tensor * w_half,
                                                        int64_t T, bool fused) const {
    (void) T;
    // the taps are residual streams weighted per token: the hyper-connection collapse
    return tarn_hc_collapse(ctx0, S, w_half, fused);
}

tarn_model_limite::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    tarn_require_head_sizes(*this, false);
    tarn_require_memory(*this);
    // Value embeddings are looked up by token id, so a batch that carries embeddings, wholly or in
    // part, has nothing to look up.
    if (ubatch.token == nullptr || ubatch.is_mixed()) {
        throw std::runtime_error("limite: the value embeddings need token ids, not embeddings");
    }
    const auto * self = static_cast<const tarn_model_limite *>(model);
    const int64_t n_embd_head = hparams.n_embd_head_k(0);
    const float eps = hparams.f_norm_rms_eps;
    const int64_t T = hparams.n_mudd_taps;

    struct nabla_tensor * x = build_inp_embd(model->tok_embd, 1.0f, false);
    struct nabla_tensor * ve = nabla_get_rows(ctx0, self->value_embd, res->t_tokens);
    ve = nabla_reshape_3d(ctx0, ve, n_embd_head, n_head_kv, n_tokens);
    cb(ve, "inp_ve", -1);
    x = build_norm(x, nullptr, nullptr, LLM_NORM_RMS, -1);
    cb(x, "inp_norm", -1);
    struct nabla_tensor * inp_pos = build_inp_pos();
    llm_graph_input_attn_kv_iswa * inp_attn = build_attn_inp_kv_iswa();
    struct nabla_tensor * inp_out_ids = build_inp_out_ids();
    std::vector<struct nabla_tensor *> inputs((size_t) n_layer, nullptr);

    // Its own loop: a layer mixes its input from earlier layers' inputs and adds value embeddings to V.
    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[il];
        const limite_layer & lw = self->w[il];
        // Recorded before any mixing, so a later layer that taps this one gets the plain stream
        // and not the mixed a or r.
        inputs[il] = x;
        // a feeds the attention and r is what its output is added to. Without taps both are simply
        // the layer's input.
        struct nabla_tensor * a = x;
        struct nabla_tensor * r = x;
        if (lw.mudd_up != nullptr) {
            // The mixing weights are computed per token from the layer's own normed input, through
            // a narrow GELU bottleneck.
            struct nabla_tensor * hw = build_norm(x, nullptr, nullptr, LLM_NORM_RMS, il);
            hw = nabla_gelu_erf(ctx0, build_lora_mm(lw.mudd_down, hw));
            struct nabla_tensor * wts = nabla_add(ctx0, build_lora_mm(lw.mudd_up, hw), lw.mudd_up_b);
            cb(wts, "mudd_w", il);
            struct nabla_tensor * S = nullptr;
            for (int64_t j = 0; j < T; j++) {
                const int32_t tap = tap_of(hparams, (uint32_t) il, (uint32_t) j);
                if (tap < 0 || tap > il) {
                    throw std::runtime_error("limite: tap outside [0, layer]");
                }
                // The extra dimension of size 1 lets the taps be stacked along dimension 1, one
                // slot per tap and in table order, which is the order of the weights.
                struct nabla_tensor * t = nabla_reshape_3d(ctx0, inputs[tap], n_embd, 1, n_tokens);
                S = S == nullptr ? t : nabla_concat(ctx0, S, t, 1);
            }
            // Byte offset of the second half of each token's 2 * T weights. Both views keep the
            // full row stride wts->nb[1], so they step over the half they don't use.
            const size_t half = (size_t) T * nabla_element_size(wts);
            struct nabla_tensor * w_a = nabla_view_2d(ctx0, wts, T, n_tokens, wts->nb[1], 0);
            struct nabla_tensor * w_r = nabla_view_2d(ctx0, wts, T, n_tokens, wts->nb[1], half);
            // The fused collapse is asked for only with exactly four taps, and only if the model
            // enables it.
            const bool fused = self->fused_taps && T == 4;
            a = tap_sum(S, w_a, T, fused);
            cb(a, "mudd_attn", il);
            r = tap_sum(S, w_r, T, fused);
            cb(r, "mudd_resid", il);
        }
        struct nabla_tensor * h = build_norm(a, nullptr, nullptr, LLM_NORM_RMS, il);
        cb(h, "attn_norm", il);
        llm_graph_qkv qkv;
        build_qkv_simple(qkv, layer, h, n_embd_head, n_head, n_head_kv, il);
        struct nabla_tensor * V = qkv.V;
        if (lw.ve_gate != nullptr) {
            // One sigmoid gate per KV head and token, broadcast over the head's values: a gate of
            // 0.5 adds half of that token's value embedding.
            struct nabla_tensor * g = nabla_sigmoid(ctx0, build_lora_mm(lw.ve_gate, h));
            g = nabla_reshape_3d(ctx0, g, 1, n_head_kv, n_tokens);
            // V is replaced here, so both the attention and the removal step further down work
            // with the values that include the embedding.
            V = nabla_add(ctx0, V, nabla_mul(ctx0, ve, g));
            cb(V, "Vcur_ve", il);
        }
        struct nabla_tensor * Q = nabla_rms_norm(ctx0, qkv.Q, eps);
        cb(Q, "Qcur_normed", il);
        struct nabla_tensor * K = nabla_rms_norm(ctx0, qkv.K, eps);
        cb(K, "Kcur_normed", il);
        Q = build_rope(Q, inp_pos, il);
        K = build_rope(K, inp_pos, il);
        cb(Q, "Qcur", il);
        cb(K, "Kcur", il);
        // No output projection is passed, because the next two steps need the result still split
        // by head; layer.wo is applied after them.
        struct nabla_tensor * o = build_attn_iswa(inp_attn, nullptr, nullptr, nullptr, Q, K, V, nullptr, nullptr,
                                                  nullptr, hparams.f_attention_scale, il);
        cb(o, "attn_raw", il);
        if (lw.xsa_alpha != nullptr) {
            const int64_t n_gqa = n_head / n_head_kv;
            // Groups the query heads by the KV head they share, so each lines up with its value.
            // With 8 heads and 2 KV heads, n_gqa is 4 and heads 0 to 3 use the first KV head.
            struct nabla_tensor * O = nabla_reshape_4d(ctx0, o, n_embd_head, n_gqa, n_head_kv, n_tokens);
            struct nabla_tensor * vn = nabla_l2_norm(ctx0, nabla_cont(ctx0, V), hparams.f_xsa_eps);
            vn = nabla_reshape_4d(ctx0, vn, n_embd_head, 1, n_head_kv, n_tokens);
            vn = nabla_repeat(ctx0, vn, O);
            struct nabla_tensor * d = nabla_sum_rows(ctx0, nabla_mul(ctx0, O, vn));
            struct nabla_tensor * alpha = nabla_reshape_4d(ctx0, lw.xsa_alpha, 1, n_gqa, n_head_kv, 1);
            // Subtracts alpha times the part of each head's output that lies along the token's own
            // unit value. For output (3, 4), unit value (1, 0) and alpha 0.5, d is 3 and the
            // result is (1.5, 4); alpha 0 changes nothing.
            O = nabla_sub(ctx0, O, nabla_mul(ctx0, vn, nabla_mul(ctx0, d, alpha)));
            o = nabla_reshape_2d(ctx0, O, n_embd_head * n_head, n_tokens);
            cb(o, "attn_xsa", il);
        }
        if (lw.attn_gate != nullptr) {
            // Computed from the same normed input h as Q, K and V, with one gate per query head.
            // It has to come before layer.wo, which mixes the heads together.
            struct nabla_tensor * g = nabla_sigmoid(ctx0, build_lora_mm(lw.attn_gate, h));
            g = nabla_reshape_3d(ctx0, g, 1, n_head, n_tokens);
            o = nabla_mul(ctx0, nabla_reshape_3d(ctx0, o, n_embd_head, n_head, n_tokens), g);
            cb(o, "attn_gated", il);
        }
        o = build_lora_mm(layer.wo, nabla_reshape_2d(ctx0, o, n_embd_head * n_head, n_tokens), layer.wo_s);
        cb(o, "attn_out", il);
        // Only the last layer is cut to the rows whose output is wanted, and only after attention,
        // which needs K and V of all tokens. o and r are cut alike because they are added next.
        if (il == (int) n_layer - 1 && inp_out_ids != nullptr) {
            o = nabla_get_rows(ctx0, o, inp_out_ids);
            r = nabla_get_rows(ctx0, r, inp_out_ids);
        }
        // The learned scale applies to the residual, not to the new output: y = r * scale + o. The
        // FFN step below follows the same form.
        struct nabla_tensor * y = nabla_add(ctx0, nabla_mul(ctx0, r, lw.attn_resid_scale), o);
        cb(y, "attn_resid", il);
        struct nabla_tensor * f = build_norm(y, nullptr, nullptr, LLM_NORM_RMS, il);
        cb(f, "ffn_norm", il);
        f = build_ffn(f, layer.ffn_up, nullptr, layer.ffn_up_s, layer.ffn_gate, nullptr, layer.ffn_gate_s,
                      layer.ffn_down, nullptr, layer.ffn_down_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
        cb(f, "ffn_out", il);
        // A control vector is applied before x becomes the next layer's recorded input, so later
        // taps see it as well.
        x = build_cvec(nabla_add(ctx0, nabla_mul(ctx0, y, lw.ffn_resid_scale), f), il);
        cb(x, "l_out", il);
    }
    struct nabla_tensor * e = build_norm(x, nullptr, nullptr, LLM_NORM_RMS, -1);
    cb(e, "result_norm", -1);
    res->t_embd = e;
    struct nabla_tensor * logits = build_lora_mm(model->output, e, model->output_s);
    const auto & cap = hparams.f_final_logit_sigmoid_capping;
    // Computes cap[0] * sigmoid((logit + cap[1]) / cap[2]). With {10, 2, 4}, a logit of 6 gives
    // sigmoid(2), about 0.88, and so about 8.8. A zero cap[2] would divide by zero and a zero
    // cap[0] would flatten every logit, so either one turns capping off.
    if (cap[0] != 0.0f && cap[2] != 0.0f) {
        logits = nabla_scale_bias(ctx0, logits, 1.0f / cap[2], cap[1] / cap[2]);
        logits = nabla_sigmoid(ctx0, logits);
        logits = nabla_scale(ctx0, logits, cap[0]);
    }
    cb(logits, "result_output", -1);
    res->t_logits = logits;
}

extern const tarn_arch_record tarn_arch_record_limite = {{LLM_ARCH_LIMITE}, tarn_arch_make<tarn_model_limite>};
