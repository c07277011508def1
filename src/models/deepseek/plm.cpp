// "plm": keys and values come from a low-rank latent. Each token projects to a KV latent plus one
// rotary key part shared by all heads; the normed latent expands to per-head unroped keys and
// values. Queries are projected directly; the feed-forward is a squared ReLU; the token table is
// the output head.
#include "deepseek.h"

#include <cmath>
#include <stdexcept>
#include <string>

// Loads and runs a decoder that compresses only keys and values, not queries. The latent rank read
// here sizes the tensors created next, whose latent projections sit in three per-layer vectors
// beside the common layers. The graph checks the head geometry, then in each layer splits the
// compressed row, expands the latent into keys and values, and joins the shared rotary part to
// each head's key. From there ordinary cached attention and an ungated feed-forward follow.
void tarn_model_plm::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    ml.get_key(LLM_KV_ATTENTION_KV_LORA_RANK, hparams.n_lora_kv);
    type = tarn_size_label(hparams.n_layer(), {{32, "1.8B"}});
}

// Head sizes and the feed-forward width come from layer 0 and are applied to each layer, so a
// model with varying widths would not match these shapes.
void tarn_model_plm::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t n_head = hparams.n_head(0);
    const int64_t hk = hparams.n_embd_head_k(0);
    const int64_t hv = hparams.n_embd_head_v(0);
    const int64_t n_rot = hparams.n_rot(0);
    const int64_t nope = hk - n_rot;
    const int64_t n_lora_kv = hparams.n_lora_kv;
    const int64_t n_ff = hparams.n_ff(0);
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    // the token table is the head even when the file also holds an "output" weight, which is
    // counted as consumed (and warned about) so that such a file still loads
    tarn_arch_tensor(m, LLM_TENSOR_OUTPUT, "weight", -1, {n_embd, n_vocab}, TENSOR_NOT_REQUIRED | TENSOR_SKIP);
    // Asks for the token table a second time, marked as a duplicate, so the head has the shape and
    // weights of the embedding.
    output = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab}, TENSOR_DUPLICATED);
    // The three vectors are indexed by layer like layers itself and must be sized before the loop
    // writes to them. Entries from n_layer() up to n_layer_all stay null.
    wkv_a_mqa.assign(hparams.n_layer_all, nullptr);
    attn_kv_a_norm.assign(hparams.n_layer_all, nullptr);
    wkv_b.assign(hparams.n_layer_all, nullptr);
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        layer.wq = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q, "weight", il, {n_embd, n_head * hk});
        // A row holds the latent first and then n_rot rotary key values, which all heads share.
        wkv_a_mqa[il] = tarn_arch_tensor(m, LLM_TENSOR_ATTN_KV_A_MQA, "weight", il, {n_embd, n_lora_kv + n_rot});
        attn_kv_a_norm[il] = tarn_arch_tensor(m, LLM_TENSOR_ATTN_KV_A_NORM, "weight", il, {n_lora_kv});
        // The output is grouped by head, nope key values followed by hv values. For 8 heads with
        // nope = 32 and hv = 64 that is 8 * 96 = 768 columns.
        wkv_b[il] = tarn_arch_tensor(m, LLM_TENSOR_ATTN_KV_B, "weight", il, {n_lora_kv, n_head * (nope + hv)});
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_head * hv, n_embd});
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd});
        layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, n_ff});
    }
}

std::unique_ptr<llm_graph_context> tarn_model_plm::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

// Builds the whole graph during construction and leaves the final states in res->t_embd and the
// logits in res->t_logits. A geometry the rotary step cannot handle stops it with an exception
// before the first input is created.
tarn_model_plm::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    tarn_require_memory(*this);
    const auto * self = static_cast<const tarn_model_plm *>(model);
    const int64_t hk = hparams.n_embd_head_k(0);
    const int64_t hv = hparams.n_embd_head_v(0);
    const int64_t rot = hparams.n_rot(0);
    const int64_t nope = hk - rot;
    const int64_t n_lora_kv = hparams.n_lora_kv;
    const int64_t nh = hparams.n_head(0);
    // the rotary kernel needs an even window that fits in the head, starting at an even offset
    if (rot <= 0 || rot % 2 != 0 || nope < 0 || nope % 2 != 0) {
        throw std::runtime_error(
            "plm: the rotary key part must be even, fit in the key head and start at an even offset");
    }
    // The width is hk, not the rotary width, because queries and keys are compared over the full
    // head.
    const float kq_scale = 1.0f / std::sqrt((float) hk);

    struct nabla_tensor * inpL = build_inp_embd(model->tok_embd, 1.0f);
    struct nabla_tensor * inp_pos = build_inp_pos();
    llm_graph_input_attn_kv * inp_attn = build_attn_inp_kv();
    struct nabla_tensor * out_ids = build_inp_out_ids();

    // Its own loop: keys and values expand from a low-rank latent with one shared rotary key part.
    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[il];
        // The loop below ropes queries and keys in each layer without a branch, so a layer marked
        // as having no rotary embedding is refused instead of being computed wrongly.
        if (!hparams.has_rope((uint32_t) il)) {
            throw std::runtime_error("plm: layer " + std::to_string(il) + " has no rotary embedding");
        }
        struct nabla_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "attn_norm", il);
        struct nabla_tensor * q = nabla_mul_mat(ctx0, layer.wq, cur);
        cb(q, "q", il);
        q = nabla_reshape_3d(ctx0, q, hk, nh, n_tokens);
        cb(q, "q", il);
        struct nabla_tensor * kv_pe = nabla_mul_mat(ctx0, self->wkv_a_mqa[il], cur);
        cb(kv_pe, "kv_pe_compresseed", il);
        const size_t es = nabla_element_size(kv_pe);
        // A window on the first n_lora_kv columns; the full row stride steps over the rotary
        // values behind them.
        struct nabla_tensor * kv_c = nabla_view_2d(ctx0, kv_pe, n_lora_kv, n_tokens, kv_pe->nb[1], 0);
        cb(kv_c, "kv_compressed", il);
        // Begins right after the latent, at n_lora_kv elements. The size-1 dimension is the one
        // shared head that is repeated later.
        struct nabla_tensor * k_pe =
            nabla_view_3d(ctx0, kv_pe, rot, 1, n_tokens, kv_pe->nb[1], kv_pe->nb[1], n_lora_kv * es);
        cb(k_pe, "k_pe", il);
        // Only the latent is normed; the rotary part goes to rope as projected.
        kv_c = build_norm(kv_c, self->attn_kv_a_norm[il], nullptr, LLM_NORM_RMS, il);
        cb(kv_c, "kv_compressed", il);
        struct nabla_tensor * kv = nabla_mul_mat(ctx0, self->wkv_b[il], kv_c);
        cb(kv, "kv", il);
        const size_t ks = nabla_element_size(kv);
        // Steps of nope + hv elements move to the next head, and nh times that to the next token.
        // With nope = 32, hv = 64, 8 heads and 32-bit floats these are 384 and 3072 bytes.
        struct nabla_tensor * k_nope =
            nabla_view_3d(ctx0, kv, nope, nh, n_tokens, (nope + hv) * ks, nh * (nope + hv) * ks, 0);
        cb(k_nope, "k_nope", il);
        // Same strides as the keys, shifted by nope elements to the values of each head.
        struct nabla_tensor * v =
            nabla_view_3d(ctx0, kv, hv, nh, n_tokens, (nope + hv) * ks, nh * (nope + hv) * ks, nope * ks);
        cb(v, "v_states", il);
        // The copy has to come before the flattening below. In the strided view the heads' values
        // are separated by key data, so a row of hv * nh elements would pick up keys.
        v = nabla_cont(ctx0, v);
        cb(v, "v_states", il);
        // After the copy nb[2] is exactly one token of values, so the heads join into one row per
        // token.
        v = nabla_view_2d(ctx0, v, hv * nh, n_tokens, v->nb[2], 0);
        cb(v, "v_states", il);
        // only the last n_rot values of each query head rotate
        q = build_rope(q, inp_pos, il);
        // Changes the rope node made just above, moving its window past the nope leading values.
        // It must match the key layout, where the rotary part also comes last.
        q = nabla_rope_set_n_offs(q, (int32_t) nope);
        cb(q, "q_rope", il);
        // Roped while still a single head, so the rotation is computed once per token and its
        // result is repeated for each head.
        k_pe = build_rope(k_pe, inp_pos, il);
        cb(k_pe, "k_pe", il);
        cb(q, "q_states", il);
        // Each head's key is its own unrotated part followed by a copy of the shared one, nope +
        // rot = hk values in all, in line with the query.
        struct nabla_tensor * k = nabla_concat(ctx0, k_nope, nabla_repeat_4d(ctx0, k_pe, rot, nh, n_tokens, 1), 0);
        cb(k, "k_states", il);
        cur = build_attn(inp_attn, layer.wo, nullptr, layer.wo_s, q, k, v, nullptr, nullptr, nullptr, kq_scale, il);
        // After attention has used all tokens, the last layer keeps just the rows whose output is
        // requested. Both tensors are reduced alike, since they are added next; without an id list
        // all rows stay.
        if (il == (int) n_layer - 1 && out_ids != nullptr) {
            cur = nabla_get_rows(ctx0, cur, out_ids);
            inpL = nabla_get_rows(ctx0, inpL, out_ids);
        }
        struct nabla_tensor * ffn_inp = nabla_add(ctx0, cur, inpL);
        cb(ffn_inp, "ffn_inp", il);
        cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "ffn_norm", il);
        // No gate tensor is passed, so up, squared ReLU and down run in sequence.
        cur = build_ffn(cur, layer.ffn_up, nullptr, nullptr, nullptr, nullptr, nullptr, layer.ffn_down, nullptr,
                        nullptr, nullptr, LLM_FFN_RELU_SQR, LLM_FFN_SEQ, il);
        cb(cur, "ffn_out", il);
        cur = build_cvec(nabla_add(ctx0, cur, ffn_inp), il);
        cb(cur, "l_out", il);
        inpL = cur;
    }
    struct nabla_tensor * cur = build_norm(inpL, model->output_norm, nullptr, LLM_NORM_RMS, -1);
    cb(cur, "result_norm", -1);
    // Stored after the final norm and before the head, so embeddings can be read apart from the
    // logits.
    res->t_embd = cur;
    cur = build_lora_mm(model->output, cur, model->output_s);
    cb(cur, "result_output", -1);
    res->t_logits = cur;
}

// The extern is needed for other source files to reach the record, as a namespace-scope const is
// otherwise local to its own.
extern const tarn_arch_record tarn_arch_record_plm = {{LLM_ARCH_PLM}, tarn_arch_make<tarn_model_plm>};
