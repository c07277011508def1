// "lfm3": a hybrid decoder of gated short-convolution layers and gated attention layers (per-head
// Q/K norms, rope, one sigmoid gate per head from the block input), some windowed, each followed
// by a SwiGLU block, both halves optionally post-normed. graph<0> runs over the hybrid memory;
// graph<1>, for non-causal models, keeps no memory at all.
#include "lfm.h"
#include "memory/tarn-kv-cache-iswa.h"
#include "memory/tarn-memory-hybrid.h"
#include "memory/tarn-memory-recurrent.h"

#include <cmath>
#include <stdexcept>

void tarn_model_lfm3::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_SHORTCONV_L_CACHE, hparams.n_shortconv_l_cache);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    const uint32_t n_layer = hparams.n_layer();
    for (uint32_t il = 0; il < n_layer; il++) {
        hparams.recurrent_layer_arr[il] = hparams.n_head_kv(il) == 0 ? 1 : 0;
    }
    // the array reader refuses a scalar pattern
    ml.get_arr(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, hparams.swa_layers, true);
    bool any_swa = false;
    for (uint32_t il = 0; il < n_layer; il++) {
        any_swa = any_swa || hparams.swa_layers[il] != 0;
    }
    // One nonzero entry in the pattern is enough to pass; an all-zero pattern stops the load
    // before the window settings are read.
    if (!any_swa) {
        throw std::runtime_error("LFM3 requires sliding window attention layers");
    }
    hparams.swa_type = TARN_SWA_TYPE_STANDARD;
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hparams.n_swa);
    ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hparams.freq_base_swa);
    // causal_attn is only read here, so it must already be set when this method runs. The same
    // flag later makes build_graph pick graph<1>.
    if (!hparams.causal_attn) {
        hparams.non_causal_type = 3;
    }
    // The label comes from layer 0's feed-forward width alone. A width other than 7680 gives "?B"
    // and does not stop the load.
    type = tarn_model_type_code(hparams.n_ff(0) == 7680 ? "1.7B" : "?B");
}

void tarn_model_lfm3::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const tarn_hparams & hp = hparams;
    const int64_t E = hp.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t F = hp.n_ff(0);
    // Head width and head count come from layer 0, while build_gated_attn asks for them per layer.
    // The two must agree, or the reshapes there will not fit the loaded weights.
    const int64_t hk = hp.n_embd_head_k(0);
    const int64_t H = hp.n_head(0);
    const int NR = TENSOR_NOT_REQUIRED;

    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {E, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {E});
    tarn_create_tied_output(m, E, n_vocab);

    const size_t n = hp.n_layer();
    shortconv.assign(n, tarn_shortconv_weights{});
    attn_gate.assign(n, nullptr);
    post_attn_norm.assign(n, nullptr);
    post_ffw_norm.assign(n, nullptr);
    bool first_full = true;   // the first non-windowed attention layer owns "rope_freqs"
    for (int il = 0; il < (int) n; il++) {
        tarn_layer & layer = layers[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {E});
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {E});
        post_attn_norm[il] = tarn_arch_tensor(m, LLM_TENSOR_POST_ATTENTION_NORM, "weight", il, {E}, NR);
        post_ffw_norm[il] = tarn_arch_tensor(m, LLM_TENSOR_POST_FFW_NORM, "weight", il, {E}, NR);
        // The pairing is checked per layer: one layer may have both norms and the next none. The
        // graph tests each pointer separately, so a half pair would go unnoticed there.
        if ((post_attn_norm[il] == nullptr) != (post_ffw_norm[il] == nullptr)) {
            throw std::runtime_error("LFM3 requires both post norms or neither");
        }
        layer.ffn_gate = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE, "weight", il, {E, F});
        layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {E, F});
        layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {F, E});
        if (hp.is_recr(il)) {
            tarn_shortconv_weights & w = shortconv[il];
            w.conv =
                tarn_arch_tensor(m, LLM_TENSOR_SHORTCONV_CONV, "weight", il, {(int64_t) hp.n_shortconv_l_cache, E});
            w.in_proj = tarn_arch_tensor(m, LLM_TENSOR_SHORTCONV_IN_PROJ, "weight", il, {E, 3 * E});
            w.out_proj = tarn_arch_tensor(m, LLM_TENSOR_SHORTCONV_OUT_PROJ, "weight", il, {E, E});
            continue;
        }
        if (hp.n_embd_k_gqa(il) != hp.n_embd_v_gqa(il)) {
            throw std::runtime_error("LFM3 requires equal key and value sizes");
        }
        layer.attn_q_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_NORM, "weight", il, {hk});
        layer.attn_k_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K_NORM, "weight", il, {hk});
        // Q is hk * H wide, which need not equal E: with hk 64 and H 24 it is 1536. The output
        // projection maps that width back to E.
        create_tensor_qkv(m, layer, il, E, hk * H, hp.n_embd_k_gqa(il), hp.n_embd_v_gqa(il), 0);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {hk * H, E});
        attn_gate[il] = tarn_arch_tensor(m, LLM_TENSOR_ATTN_GATE, "weight", il, {E, H});
        // Only full-attention layers take rope_freqs, with one value per rotated pair, so hk 64
        // gives 32. For layers ordered convolution, windowed, full, full, layer 2 requests it with
        // flag 0 and layer 3 as a duplicate. Windowed layers leave the pointer as it was.
        if (!hp.is_swa(il)) {
            layer.rope_freqs =
                tarn_arch_tensor(m, LLM_TENSOR_ROPE_FREQS, "weight", il, {hk / 2}, first_full ? 0 : TENSOR_DUPLICATED);
            first_full = false;
        }
    }
}

std::unique_ptr<llm_graph_context> tarn_model_lfm3::build_graph(const llm_graph_params & params) const {
    if (hparams.causal_attn) {
        return std::make_unique<graph<0>>(params);
    }
    return std::make_unique<graph<1>>(params);
}

// Runs Q and K through norm and rope, attends, scales each head by its gate and only then projects
// to E. For kind 0 inp_iswa must be valid, for kind 1 inp_nc; the constructor passes null for the
// other.
template <int kind>
struct nabla_tensor * tarn_model_lfm3::graph<kind>::build_gated_attn(struct nabla_tensor * cur,
                                                                     struct nabla_tensor * inp_pos,
                                                                     llm_graph_input_attn_kv_iswa * inp_iswa,
                                                                     llm_graph_input_attn_no_cache * inp_nc,
                                                                     int il) const {
    const auto * self = static_cast<const tarn_model_lfm3 *>(model);
    const tarn_layer & layer = model->layers[il];
    const int64_t hd = hparams.n_embd_head_k(il);
    const int64_t nh = hparams.n_head(il);
    const int64_t nkv = hparams.n_head_kv(il);
    llm_graph_qkv qkv;
    build_qkv_simple(qkv, layer, cur, hd, nh, nkv, il);
    // Norms come before rope because their weights act per element; rotation mixes the elements of
    // a pair, so swapping the steps would change the result.
    struct nabla_tensor * Q = build_norm(qkv.Q, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
    cb(Q, "model.layers.{}.self_attn.q_layernorm", il);
    struct nabla_tensor * K = build_norm(qkv.K, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
    cb(K, "model.layers.{}.self_attn.k_layernorm", il);
    Q = build_rope(Q, inp_pos, il);
    K = build_rope(K, inp_pos, il);
    const float kq_scale = 1.0f / std::sqrt((float) hd);
    struct nabla_tensor * a = nullptr;
    if (kind == 0) {
        // layer.wo is held back here, since it mixes the heads and the gate has to act on each
        // head alone first.
        a = build_attn_iswa(inp_iswa, nullptr, nullptr, nullptr, Q, K, qkv.V, nullptr, nullptr, nullptr, kq_scale, il);
    } else {
        a = build_attn_no_cache(inp_nc, nullptr, nullptr, nullptr, Q, K, qkv.V, nullptr, nullptr, nullptr, kq_scale,
                                il);
    }
    cb(a, "attn_out", il);
    // one gate per head and token, from the block input
    struct nabla_tensor * g = nabla_sigmoid(ctx0, build_lora_mm(self->attn_gate[il], cur, nullptr));
    cb(g, "model.layers.{}.self_attn.gate", il);
    // The gate's leading dimension of 1 broadcasts over the head width. With hd 64, nh 24 and 5
    // tokens, {64, 24, 5} is multiplied by {1, 24, 5}, so a gate of 0.5 halves all 64 values of
    // its head.
    a = nabla_mul(ctx0, nabla_reshape_3d(ctx0, a, hd, nh, n_tokens), nabla_reshape_3d(ctx0, g, 1, nh, n_tokens));
    a = nabla_reshape_2d(ctx0, a, hd * nh, n_tokens);
    struct nabla_tensor * out = build_lora_mm(layer.wo, a, layer.wo_s);
    cb(out, "model.layers.{}.self_attn.out_proj", il);
    return out;
}

template <int kind> tarn_model_lfm3::graph<kind>::graph(const llm_graph_params & params) : llm_build_lfm_base(params) {
    // Must precede the mctx lookup below; graph<1> skips it because it uses no memory.
    if (kind == 0) {
        tarn_require_memory(*this);
    }
    const auto * self = static_cast<const tarn_model_lfm3 *>(model);
    struct nabla_tensor * inpL = build_inp_embd(model->tok_embd, 1.0f, false);
    cb(inpL, "model.embed_tokens", -1);
    nabla_graph_expand(gf, inpL);

    llm_graph_input_attn_kv_iswa * inp_iswa = nullptr;
    llm_graph_input_rs * inp_rs = nullptr;
    llm_graph_input_attn_no_cache * inp_nc = nullptr;
    const tarn_memory_recurrent_context * rctx = nullptr;
    if (kind == 0) {
        llm_graph_input_mem_hybrid_iswa * inp = build_inp_mem_hybrid_iswa();
        // Both inputs come from one hybrid input: attention layers use the first, convolution
        // layers the second. In graph<1> these stay null, along with rctx.
        inp_iswa = inp->get_attn();
        inp_rs = inp->get_recr();
        rctx = tarn_graph_recurrent_context(mctx);
    } else {
        inp_nc = build_attn_inp_no_cache();
    }
    struct nabla_tensor * inp_pos = build_inp_pos();
    struct nabla_tensor * inp_out_ids = build_inp_out_ids();

    // Its own loop: some layers run a short convolution in place of attention, its state in the memory.
    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[il];
        if ((size_t) il < res->t_layer_inp.size()) {
            res->t_layer_inp[il] = inpL;
        }
        struct nabla_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "model.layers.{}.operator_norm", il);
        if (hparams.is_recr(il)) {
            cur = kind == 0 ? build_shortconv_block(rctx, inp_rs, cur, self->shortconv[il], il)
                            : build_shortconv_block_stateless(cur, self->shortconv[il], il);
        } else {
            cur = build_gated_attn(cur, inp_pos, inp_iswa, inp_nc, il);
        }
        if (self->post_attn_norm[il] != nullptr) {
            cur = build_norm(cur, self->post_attn_norm[il], nullptr, LLM_NORM_RMS, il);
            cb(cur, "model.layers.{}.post_operator_norm", il);
        }
        // Rows are dropped only after the last attention or convolution, which may still need the
        // other tokens, and before the feed-forward block, which would waste work on them. cur and
        // inpL must be cut together or their shapes no longer match in the addition below: for 8
        // tokens and 1 output, both go from {E, 8} to {E, 1}.
        if (il == (int) n_layer - 1 && inp_out_ids != nullptr) {
            cur = nabla_get_rows(ctx0, cur, inp_out_ids);
            inpL = nabla_get_rows(ctx0, inpL, inp_out_ids);
        }
        struct nabla_tensor * ffn_inp = nabla_add(ctx0, cur, inpL);
        cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "model.layers.{}.ffn_norm", il);
        cur = build_ffn_no_bias(cur, il);
        if (self->post_ffw_norm[il] != nullptr) {
            cur = build_norm(cur, self->post_ffw_norm[il], nullptr, LLM_NORM_RMS, il);
            cb(cur, "model.layers.{}.post_ffn_norm", il);
        }
        // build_cvec runs after the second residual addition, so it sees the full layer output and
        // its result is what the next layer receives.
        cur = build_cvec(nabla_add(ctx0, cur, ffn_inp), il);
        cb(cur, "l_out", il);
        inpL = cur;
    }
    struct nabla_tensor * cur = build_norm(inpL, model->output_norm, nullptr, LLM_NORM_RMS, -1);
    cb(cur, "result_norm", -1);
    // The embedding result is the normed state before the output matrix, so it is n_embd wide
    // while the logits are n_vocab wide.
    res->t_embd = cur;
    cur = build_lora_mm(model->output, cur, model->output_s);
    cb(cur, "result_output", -1);
    res->t_logits = cur;
}

// The member definitions live in this source file, so both kinds are instantiated here for any
// other file that names them.
template struct tarn_model_lfm3::graph<0>;
template struct tarn_model_lfm3::graph<1>;

extern const tarn_arch_record tarn_arch_record_lfm3 = {{LLM_ARCH_LFM3}, tarn_arch_make<tarn_model_lfm3>};
