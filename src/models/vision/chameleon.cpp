// "chameleon": a decoder whose vocabulary also holds image tokens; Q and K are layer-normed per
// head, the "swin" form normalises after the attention and feed-forward blocks instead of before,
// and the image-token columns of every logits row are pushed to the lowest float so that text
// generation never picks one.
#include "vision.h"

#include <cfloat>
#include <cmath>
#include <stdexcept>
#include <string>

namespace {

// Image tokens occupy vocabulary columns [4, 4 + 8192).
constexpr int64_t IMG_FIRST = 4;
// Together with IMG_FIRST this cuts a logits row into three column ranges: 4 text columns, 8192
// image columns, and the rest from column 8196 on. The loader's size check, the width of the fill
// and the offset of the tail view all derive from this pair.
constexpr int64_t IMG_COUNT = 8192;

}   // namespace

void tarn_model_chameleon::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    hparams.f_norm_eps = 1e-5f;   // the Q/K layer norms
    ml.get_key(LLM_KV_SWIN_NORM, hparams.swin_norm, false);
    type = tarn_size_label(hparams.n_layer(), {{32, "7B"}, {48, "34B"}});
}

void tarn_model_chameleon::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    // the logits mask writes the image-token columns; a smaller vocabulary would be written past
    if (n_vocab < IMG_FIRST + IMG_COUNT) {
        // At exactly 8196 tokens the load goes on; the image block then ends the row, which is the
        // case of an n_tail of 0 at the end of the graph.
        throw std::runtime_error("chameleon: the vocabulary must hold at least " +
                                 std::to_string(IMG_FIRST + IMG_COUNT) + " tokens");
    }
    // Head sizes and counts are read at index 0 and shape the tensors of every layer, so all
    // layers must share them. The graph reads the same index when it splits Q, K and V.
    const int64_t hk = hparams.n_embd_head_k(0);
    const int64_t n_head = hparams.n_head(0), n_head_kv = hparams.n_head_kv(0);
    const int64_t n_gqa = hparams.n_embd_v_gqa(0);
    const int opt = TENSOR_NOT_REQUIRED;
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    tarn_create_tied_output(m, n_embd, n_vocab);
    // The Q/K norm biases are kept in vectors of the model, not in tarn_layer, and are indexed by
    // layer. The null fill matters because the graph hands an entry to build_norm as it stands,
    // and null there means a norm without bias.
    attn_q_norm_b.assign(hparams.n_layer_all, nullptr);
    attn_k_norm_b.assign(hparams.n_layer_all, nullptr);
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        // One column of scales per head: Q has the shape [head size, heads, tokens], so a {hk,
        // n_head} weight broadcasts over the tokens. K takes n_head_kv columns because it may have
        // fewer heads than Q.
        layer.attn_q_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_NORM, "weight", il, {hk, n_head});
        layer.attn_k_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K_NORM, "weight", il, {hk, n_head_kv});
        attn_q_norm_b[il] = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_NORM, "bias", il, {hk, n_head}, opt);
        attn_k_norm_b[il] = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K_NORM, "bias", il, {hk, n_head_kv}, opt);
        create_tensor_qkv(m, layer, il, n_embd, n_embd, n_gqa, n_gqa, 0);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_embd, n_embd});
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        tarn_create_dense_ffn(m, layer, il, hparams.n_ff(0));
    }
}

std::unique_ptr<llm_graph_context> tarn_model_chameleon::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_chameleon::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    const auto * self = static_cast<const tarn_model_chameleon *>(model);
    const int64_t n_embd_head = hparams.n_embd_head_v(0);
    tarn_require_head_sizes(*this, true);
    tarn_require_memory(*this);
    const bool swin = hparams.swin_norm;
    // Dot products of vectors of length d grow with sqrt(d), and the scale undoes that before the
    // softmax: a head size of 128 gives about 0.088.
    const float kq_scale = 1.0f / std::sqrt((float) n_embd_head);

    struct nabla_tensor * inpL = build_inp_embd(model->tok_embd, 1.0f, false);
    struct nabla_tensor * inp_pos = build_inp_pos();
    llm_graph_input_attn_kv * inp_attn = build_attn_inp_kv();
    struct nabla_tensor * out_ids = build_inp_out_ids();

    // Its own loop: the swin form feeds the feed-forward block the normed attention output, not the residual sum.
    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[il];
        struct nabla_tensor * cur = inpL;
        // In the swin form Q, K and V come from the raw residual. The same attn_norm weight is
        // then applied to the attention output further down, so the tensor's name does not tell
        // where it acts.
        if (!swin) {
            cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
        }
        llm_graph_qkv qkv;
        build_qkv_simple(qkv, layer, cur, n_embd_head, hparams.n_head(0), hparams.n_head_kv(0), il);
        struct nabla_tensor * Q = qkv.Q;
        struct nabla_tensor * K = qkv.K;
        if (layer.attn_q_norm != nullptr) {
            Q = build_norm(Q, layer.attn_q_norm, self->attn_q_norm_b[il], LLM_NORM_LAYER, il);
            cb(Q, "Qcur", il);
        }
        if (layer.attn_k_norm != nullptr) {
            K = build_norm(K, layer.attn_k_norm, self->attn_k_norm_b[il], LLM_NORM_LAYER, il);
            cb(K, "Kcur", il);
        }
        // The rotation has to follow the norms: they subtract a mean and scale each element, which
        // does not commute with rotating pairs of elements. Swapping the two steps would give
        // other attention scores from the same weights.
        Q = build_rope(Q, inp_pos, il);
        K = build_rope(K, inp_pos, il);
        cb(Q, "Qcur", il);
        cb(K, "Kcur", il);
        cb(qkv.V, "Vcur", il);
        cur = build_attn(inp_attn, layer.wo, nullptr, layer.wo_s, Q, K, qkv.V, nullptr, nullptr, nullptr, kq_scale, il);
        // Rows without a requested output are dropped only in the last layer, after its attention,
        // since until then every token still serves as key and value. Both cur and inpL are cut
        // because they are added just below and need equal row counts.
        if (il == (int) n_layer - 1 && out_ids != nullptr) {
            cur = nabla_get_rows(ctx0, cur, out_ids);
            inpL = nabla_get_rows(ctx0, inpL, out_ids);
        }
        if (swin) {
            cur = build_norm(cur, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        }
        // Without swin, ffn_inp = attn + inpL and the layer returns ffn(ffn_norm(ffn_inp)) +
        // ffn_inp. With swin, a = attn_norm(attn), ffn_inp = a + inpL, and the layer returns
        // ffn_norm(ffn(a)) + ffn_inp.
        struct nabla_tensor * ffn_inp = nabla_add(ctx0, cur, inpL);
        cb(ffn_inp, "ffn_inp", il);
        if (!swin) {
            cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
        }
        cur = build_ffn(cur, layer.ffn_up, nullptr, nullptr, layer.ffn_gate, nullptr, nullptr, layer.ffn_down, nullptr,
                        nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
        cb(cur, "ffn_out", il);
        if (swin) {
            cur = build_norm(cur, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
        }
        cur = nabla_add(ctx0, cur, ffn_inp);
        cb(cur, "ffn_out", il);
        cur = build_cvec(cur, il);
        cb(cur, "l_out", il);
        inpL = cur;
    }
    struct nabla_tensor * cur = build_norm(inpL, model->output_norm, nullptr, LLM_NORM_RMS, -1);
    cb(cur, "result_norm", -1);
    res->t_embd = cur;
    cur = build_lora_mm(model->output, cur, model->output_s);
    cb(cur, "result_output_with_img_logits", -1);

    // Every row's image columns become the lowest finite float: written by a fill (a clamp of
    // fresh memory would keep whatever NaN it held), joined between the text columns around them.
    const int64_t n_vocab = cur->ne[0], n_rows = cur->ne[1];
    const size_t es = nabla_element_size(cur);
    struct nabla_tensor * img =
        nabla_fill(ctx0, nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, IMG_COUNT, n_rows), -FLT_MAX);
    cb(img, "img_logits", -1);
    struct nabla_tensor * head = nabla_view_2d(ctx0, cur, IMG_FIRST, n_rows, cur->nb[1], 0);
    struct nabla_tensor * out = nabla_concat(ctx0, head, img, 0);
    // With 65536 tokens the tail has 65536 - 4 - 8192 = 57340 columns and starts at column 8196.
    // Head, image block and tail add up to n_vocab again, so a column index is still the token id.
    // A tail of 0 skips a view without columns.
    const int64_t n_tail = n_vocab - IMG_FIRST - IMG_COUNT;
    if (n_tail > 0) {
        struct nabla_tensor * tail =
            nabla_view_2d(ctx0, cur, n_tail, n_rows, cur->nb[1], (size_t) (IMG_FIRST + IMG_COUNT) * es);
        out = nabla_concat(ctx0, out, tail, 0);
    }
    cb(out, "result_output", -1);
    res->t_logits = out;
}

// A const object at namespace scope has internal linkage by default; the extern makes this
// definition visible to other translation units.
extern const tarn_arch_record tarn_arch_record_chameleon = {{LLM_ARCH_CHAMELEON}, tarn_arch_make<tarn_model_chameleon>};
