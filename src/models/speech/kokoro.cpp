// "kokoro": the text encoder of a speech-synthesis model. A narrow token and learned-position
// embedding is normalised and projected up to the hidden width, then one set of layer weights
// (block 0's) is applied n_layer times without a cache; the final hidden rows are the output.
#include "speech.h"

#include <cmath>
#include <stdexcept>

// Loads one block of encoder weights and runs it repeatedly over a whole batch of tokens. The
// block's tensors are stored partly in layers[0] and partly in fields of the model, and the graph
// constructor reads the same ones on each pass, so changing one of them affects every layer. The
// narrow embedding width is not a hyper-parameter: it is found in the position table's shape at
// load and read again from that tensor when the graph is built. Besides the hidden rows, the graph
// also sets logits, obtained from the token table.
void tarn_load_norm_eps_encoder_hparams(tarn_model_base & model, tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, model.hparams.f_norm_eps);
    model.type = tarn_model_type_code("?B");
}

void tarn_model_kokoro::load_arch_hparams(tarn_model_loader & ml) { tarn_load_norm_eps_encoder_hparams(*this, ml); }

void tarn_model_kokoro::load_arch_tensors(tarn_model_loader & ml) {
    tarn_model_base * m = this;
    const tarn_hparams & hp = hparams;
    const int64_t n_embd = hp.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t n_embd_v_gqa = hp.n_embd_v_gqa(0);
    const int64_t n_ff = hp.n_ff(0);

    // The shape is looked up before any tensor is created because the norm and the projection need
    // the narrow width. A position table of 128 by 512 makes the norm 128 wide and the projection
    // 128 to n_embd; without metadata the width falls back to n_embd.
    const struct nabla_tensor * meta =
        ml.get_tensor_meta(tarn_tn_str(tarn_tn{arch, LLM_TENSOR_POSITION_EMBD, "weight", -1, -1}));
    const int64_t n_embd_tok = meta != nullptr ? meta->ne[0] : n_embd;

    // Token rows are n_embd wide, unlike the position rows. The input side reads just the first
    // n_embd_tok values of a row, while the logits use all of it.
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    pos_embd = tarn_arch_tensor(m, LLM_TENSOR_POSITION_EMBD, "weight", -1, {n_embd_tok, (int64_t) hp.n_ctx_train});
    // global tensors the loader counts as repeating: block 0 only places them
    tok_norm = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD_NORM, "weight", 0, {n_embd_tok});
    tok_norm_b = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD_NORM, "bias", 0, {n_embd_tok});
    proj = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD_PROJ, "weight", 0, {n_embd_tok, n_embd});
    proj_b = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD_PROJ, "bias", 0, {n_embd});
    // there is no "output" tensor: the token table is always the output matrix
    output = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab}, TENSOR_DUPLICATED);

    // only block 0 exists in the file, whatever the block count says
    tarn_layer & layer = layers[0];
    create_tensor_qkv(m, layer, 0, n_embd, n_embd, n_embd_v_gqa, n_embd_v_gqa, 0);
    layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", 0, {n_embd, n_embd});
    layer.bo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "bias", 0, {n_embd});
    attn_out_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT_NORM, "weight", 0, {n_embd});
    attn_out_norm_b = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT_NORM, "bias", 0, {n_embd});
    layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", 0, {n_embd, n_ff});
    layer.ffn_up_b = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "bias", 0, {n_ff});
    layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", 0, {n_ff, n_embd});
    layer.ffn_down_b = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "bias", 0, {n_embd});
    layer_out_norm = tarn_arch_tensor(m, LLM_TENSOR_LAYER_OUTPUT_NORM, "weight", 0, {n_embd});
    layer_out_norm_b = tarn_arch_tensor(m, LLM_TENSOR_LAYER_OUTPUT_NORM, "bias", 0, {n_embd});
}

std::unique_ptr<llm_graph_context> tarn_model_kokoro::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_kokoro::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    const auto * self = static_cast<const tarn_model_kokoro *>(model);
    const int64_t n_embd_head = hparams.n_embd_head_v(0);
    // Q, K and V are all split with the value-side head size, which also sets the attention scale,
    // so the key side has to match.
    if (n_embd_head != (int64_t) hparams.n_embd_head_k(0)) {
        throw std::runtime_error("NABLA_ASSERT(n_embd_head == hparams.n_embd_head_k()) failed");
    }
    // positions index the learned table directly: refuse those beyond its rows
    tarn_guard_pos_table(*this, hparams.n_ctx_train, "kokoro");
    const int64_t n_embd_tok = self->pos_embd->ne[0];
    // Bound once, outside the loop, because loading fills layers[0] only; indexing by il would
    // reach records whose weights were never set.
    const tarn_layer & layer = model->layers[0];

    struct nabla_tensor * inp_pos = build_inp_pos();
    // Position enters here, as one table row per token added to the embedding; the layers below
    // apply no rotation.
    struct nabla_tensor * pos = nabla_get_rows(ctx0, self->pos_embd, inp_pos);
    nabla_graph_expand_no_compute(gf, pos);
    struct nabla_tensor * tok = build_inp_embd(model->tok_embd, 1.0f);
    // The view keeps the full row stride but shows only the first n_embd_tok values. With n_embd
    // 768 and a narrow width of 128, it takes values 0 to 127 of each row and then steps 768 on.
    // The copy packs these pieces into contiguous memory.
    tok = nabla_cont(ctx0, nabla_view_2d(ctx0, tok, n_embd_tok, n_tokens, tok->nb[1], 0));

    struct nabla_tensor * x = nabla_add(ctx0, tok, pos);
    cb(x, "inp_embd", -1);
    x = build_norm(x, self->tok_norm, self->tok_norm_b, LLM_NORM_LAYER, 0);
    cb(x, "inp_norm", 0);
    // Takes each row from n_embd_tok to n_embd values. The norm has to come before it, as its
    // weights have the narrow width.
    x = nabla_add(ctx0, nabla_mul_mat(ctx0, self->proj, x), self->proj_b);
    cb(x, "inp_proj", 0);

    // Nothing is kept between calls, so a token can attend only to tokens of the same batch.
    llm_graph_input_attn_no_cache * inp_attn = build_attn_inp_no_cache();
    struct nabla_tensor * out_ids = build_inp_out_ids();
    const float kq_scale = 1.0f / std::sqrt((float) n_embd_head);
    // Its own loop: post-norm, each residual sum is layer-normed, and block 0's weights serve every layer.
    for (int il = 0; il < (int) n_layer; il++) {
        llm_graph_qkv qkv;
        // The weights are the same on every pass; il only tells the helpers which layer is being
        // built.
        build_qkv_simple(qkv, layer, x, n_embd_head, hparams.n_head(0), hparams.n_head_kv(0), il);
        cb(qkv.Q, "Qcur", il);
        cb(qkv.K, "Kcur", il);
        cb(qkv.V, "Vcur", il);
        // The output projection and its bias go straight into the call, since nothing has to act
        // between the attention and wo.
        struct nabla_tensor * a = build_attn_no_cache(inp_attn, layer.wo, layer.bo, nullptr, qkv.Q, qkv.K, qkv.V,
                                                      nullptr, nullptr, nullptr, kq_scale, il);
        cb(a, "kqv_out", il);
        // All tokens are needed as keys and values up to the last attention, so unrequested rows
        // are dropped only here. The branch and the residual must lose the same rows to stay
        // addable.
        if (il == (int) n_layer - 1 && out_ids != nullptr) {
            a = nabla_get_rows(ctx0, a, out_ids);
            x = nabla_get_rows(ctx0, x, out_ids);
        }
        // The normed sum h has two uses: it is the feed-forward input and also the residual added
        // to that output, so the skip path is itself normalised.
        struct nabla_tensor * h =
            build_norm(nabla_add(ctx0, a, x), self->attn_out_norm, self->attn_out_norm_b, LLM_NORM_LAYER, il);
        cb(h, "ffn_inp", il);
        struct nabla_tensor * f =
            build_ffn(h, layer.ffn_up, layer.ffn_up_b, nullptr, nullptr, nullptr, nullptr, layer.ffn_down,
                      layer.ffn_down_b, nullptr, nullptr, LLM_FFN_GELU, LLM_FFN_SEQ, il);
        cb(f, "ffn_out", il);
        // Each pass ends normalised, which is why the next one starts without an input norm and no
        // final norm follows the loop.
        x = build_norm(nabla_add(ctx0, f, h), self->layer_out_norm, self->layer_out_norm_b, LLM_NORM_LAYER, il);
    }
    cb(x, "result_embd", -1);
    res->t_embd = x;
    // The product uses the token table itself and not model->output, which loading creates from
    // the same tensor name and shape. It works because x has n_embd values per row, the full width
    // of a token row.
    struct nabla_tensor * logits = build_lora_mm(model->tok_embd, x);
    cb(logits, "result_output", -1);
    res->t_logits = logits;
}

extern const tarn_arch_record tarn_arch_record_kokoro = {{LLM_ARCH_KOKORO}, tarn_arch_make<tarn_model_kokoro>};
