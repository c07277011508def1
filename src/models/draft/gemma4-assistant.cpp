// "gemma4-assistant": a small draft head for speculative decoding with a Gemma 4 target. It cannot
// run alone: its context is tied to the target's context, whose token embeddings it reads and
// whose KV cache its layers attend to (it computes queries only). Each draft row joins the token's
// target embedding with the target's hidden state, is projected down to the assistant's width, runs
// the assistant's layers and returns draft logits plus a hidden state of the target's width for the
// next draft step. Every layer of the file is a next-n layer.
#include "draft.h"

#include "context/tarn-context.h"

#include <cmath>
#include <stdexcept>

void tarn_model_gemma4_assistant::load_arch_hparams(tarn_model_loader & ml) {
    hparams.n_embd_inp_fixed = hparams.n_embd_out();
    hparams.swa_type = TARN_SWA_TYPE_STANDARD;
    ml.get_arr(ml.kv(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN), hparams.swa_layers);
    hparams.f_attention_scale = 1.0f;
    ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hparams.freq_base_swa, false);
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hparams.n_swa);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    ml.get_key(LLM_KV_ATTENTION_KEY_LENGTH_SWA, hparams.n_embd_head_k_swa);
    ml.get_key(LLM_KV_ATTENTION_VALUE_LENGTH_SWA, hparams.n_embd_head_v_swa);
}

void tarn_model_gemma4_assistant::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    if (hparams.n_embd_head_k_full != hparams.n_embd_head_v_full) {
        throw std::runtime_error("Gemma 4 assistant requires n_embd_head_k == n_embd_head_v");
    }
    if (hparams.n_embd_head_k_swa != hparams.n_embd_head_v_swa) {
        throw std::runtime_error("Gemma 4 assistant requires n_embd_head_k_swa == n_embd_head_v_swa");
    }
    if (hparams.n_embd_out() == hparams.n_embd) {
        throw std::runtime_error("Gemma 4 assistant requires embedding_length_out to carry the target hidden size");
    }
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t T = hparams.n_embd_inp();

    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab}, TENSOR_DUPLICATED);
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    // looked up so a file carrying them loads; their use is not known
    tarn_arch_tensor(m, LLM_TENSOR_MASKED_EMBD_CENTROIDS, "weight", -1, {}, TENSOR_NOT_REQUIRED);
    tarn_arch_tensor(m, LLM_TENSOR_MASKED_EMBD_ORDERING, nullptr, -1, {}, TENSOR_NOT_REQUIRED);
    post_projection = tarn_arch_tensor(m, LLM_TENSOR_NEXTN_POST_PROJECTION, "weight", -1, {n_embd, T});
    pre_projection = tarn_arch_tensor(m, LLM_TENSOR_NEXTN_PRE_PROJECTION, "weight", 0, {2 * T, n_embd});

    bool first_full = true;
    extra.assign(hparams.n_layer_all, layer_extra());
    for (int il = 0; il < (int) hparams.n_layer_nextn; il++) {
        tarn_layer & layer = layers[il];
        layer_extra & e = extra[il];
        const int64_t H = hparams.n_head(il);
        const int64_t D = hparams.n_embd_head_k(il);
        const int64_t F = hparams.n_ff(il);
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        layer.wq = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q, "weight", il, {n_embd, D * H});
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {D * H, n_embd});
        layer.attn_q_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_NORM, "weight", il, {D});
        e.attn_post_norm = tarn_arch_tensor(m, LLM_TENSOR_POST_ATTENTION_NORM, "weight", il, {n_embd});
        e.out_scale = tarn_arch_tensor(m, LLM_TENSOR_LAYER_OUTPUT_SCALE, "weight", il, {1});
        if (!hparams.is_swa((uint32_t) il)) {
            layer.rope_freqs =
                tarn_arch_tensor(m, LLM_TENSOR_ROPE_FREQS, "weight", il, {D / 2}, first_full ? 0 : TENSOR_DUPLICATED);
            first_full = false;
        }
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        layer.ffn_gate = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE, "weight", il, {n_embd, F});
        layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, F});
        layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {F, n_embd});
        e.ffn_post_norm = tarn_arch_tensor(m, LLM_TENSOR_POST_FFW_NORM, "weight", il, {n_embd});
    }
}

std::unique_ptr<llm_graph_context> tarn_model_gemma4_assistant::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_gemma4_assistant::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    const auto * self = static_cast<const tarn_model_gemma4_assistant *>(params.model);
    const int64_t T = hparams.n_embd_inp();
    auto norm = [&](struct nabla_tensor * x, struct nabla_tensor * w, int il) {
        return build_norm(x, w, nullptr, LLM_NORM_RMS, il);
    };

    // 1. the token (or given row) and the target's hidden state of every row
    auto inp = std::make_unique<llm_graph_input_embd_h>(T, T);
    inp->tokens = nabla_new_tensor_1d(ctx0, NABLA_TYPE_I32, n_tokens);
    nabla_set_input(inp->tokens);
    nabla_set_name(inp->tokens, "inp_tokens");
    res->t_tokens = inp->tokens;
    inp->embd = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, T, n_tokens);
    nabla_set_input(inp->embd);
    nabla_set_name(inp->embd, "inp_embd");
    res->t_inp_embd = inp->embd;
    struct nabla_tensor * h = build_inp_mtp_h(inp.get(), T);
    if (inp->h_rows == nullptr) {
        inp->h = h;   // given with the batch rather than gathered from the source context
    }
    cb(h, "inp_h", -1);
    struct nabla_tensor * tokens = inp->tokens;
    struct nabla_tensor * embd = inp->embd;
    res->add_input(std::move(inp));

    // 2.
    NABLA_ASSERT(cparams.ctx_other != nullptr);
    // 3. the target's embedding of the token
    struct nabla_tensor * e =
        ubatch.token != nullptr ? nabla_get_rows(ctx0, cparams.ctx_other->model->tok_embd, tokens) : embd;
    e = nabla_scale(ctx0, e, std::sqrt((float) T));
    cb(e, "inp_embd_target", -1);
    // 4.
    struct nabla_tensor * xh = nabla_concat(ctx0, e, h, 0);
    cb(xh, "inp_xh", -1);
    struct nabla_tensor * x = nabla_mul_mat(ctx0, self->pre_projection, xh);
    cb(x, "pre_proj", -1);

    // 5.
    llm_graph_input_attn_kv_iswa * inp_attn = build_attn_inp_kv_iswa();
    struct nabla_tensor * inp_pos = build_inp_pos();
    struct nabla_tensor * inp_out_ids = build_inp_out_ids();

    // 6.
    const int n_layers = (int) hparams.n_layer_nextn;
    // Its own loop: the layers make queries only and attend to the target context's cache.
    for (int il = 0; il < n_layers; il++) {
        const tarn_layer & layer = model->layers[il];
        const layer_extra & le = self->extra[il];
        const int64_t D = hparams.n_embd_head_k(il);
        struct nabla_tensor * a = norm(x, layer.attn_norm, il);
        cb(a, "attn_norm", il);
        struct nabla_tensor * Q = build_lora_mm(layer.wq, a);
        Q = nabla_reshape_3d(ctx0, Q, D, hparams.n_head(il), n_tokens);
        Q = norm(Q, layer.attn_q_norm, il);
        cb(Q, "Qcur_normed", il);
        Q = build_rope(Q, inp_pos, il);
        cb(Q, "Qcur_pos", il);
        // keys and values are only read: they live in the target's cache
        struct nabla_tensor * o = build_attn_iswa(inp_attn, layer.wo, nullptr, nullptr, Q, nullptr, nullptr, nullptr,
                                                  nullptr, nullptr, hparams.f_attention_scale, il);
        if (il == n_layers - 1 && inp_out_ids != nullptr) {
            o = nabla_get_rows(ctx0, o, inp_out_ids);
            x = nabla_get_rows(ctx0, x, inp_out_ids);
        }
        o = norm(o, le.attn_post_norm, il);
        cb(o, "attn_post_norm", il);
        struct nabla_tensor * r = nabla_add(ctx0, o, x);
        cb(r, "attn_out", il);
        struct nabla_tensor * fn = norm(r, layer.ffn_norm, il);
        cb(fn, "ffn_norm", il);
        struct nabla_tensor * f = build_ffn(fn, layer.ffn_up, nullptr, nullptr, layer.ffn_gate, nullptr, nullptr,
                                            layer.ffn_down, nullptr, nullptr, nullptr, LLM_FFN_GELU, LLM_FFN_PAR, il);
        cb(f, "ffn_out", il);
        f = norm(f, le.ffn_post_norm, -1);
        cb(f, "ffn_post_norm", il);
        x = nabla_mul(ctx0, nabla_add(ctx0, f, r), le.out_scale);
        cb(x, "out_scaled", il);
    }

    // 7. draft logits, never capped
    struct nabla_tensor * y = norm(x, model->output_norm, -1);
    cb(y, "result_norm", -1);
    struct nabla_tensor * logits = build_lora_mm(model->output, y);
    cb(logits, "result_output", -1);
    res->t_logits = logits;
    // 8. the hidden state of the target's width for the next draft step
    struct nabla_tensor * n = nabla_mul_mat(ctx0, self->post_projection, y);
    cb(n, "h_nextn", -1);
    res->t_h_nextn = n;
    nabla_graph_expand(gf, n);
}

extern const tarn_arch_record tarn_arch_record_gemma4_assistant = {{LLM_ARCH_GEMMA4_ASSISTANT},
                                                                   tarn_arch_make<tarn_model_gemma4_assistant>};
