// T5: an encoder-decoder over relative-position buckets ("t5") and its encoder alone ("t5encoder").
// RMS norms without bias, unscaled attention, and per layer either gated GELU or plain ReLU.
#include "encoders.h"

#include <stdexcept>

namespace {

// The layer's own bias table, or layer 0's when only the first layer stores one.
struct nabla_tensor * rel_bias_table(struct nabla_tensor * own, struct nabla_tensor * first) {
    return own != nullptr ? own : first;
}

// The presence of a gate tensor selects the block type, so the weight file decides and no
// hyper-parameter is consulted. With a gate, gate and up both read cur in parallel; without one,
// up, ReLU and down run in sequence.
struct nabla_tensor * t5_ffn(const llm_graph_context & g, struct nabla_tensor * cur, struct nabla_tensor * up,
                             struct nabla_tensor * gate, struct nabla_tensor * down, int il) {
    if (gate != nullptr) {
        return g.build_ffn(cur, up, nullptr, nullptr, gate, nullptr, nullptr, down, nullptr, nullptr, nullptr,
                           LLM_FFN_GELU, LLM_FFN_PAR, il);
    }
    return g.build_ffn(cur, up, nullptr, nullptr, nullptr, nullptr, nullptr, down, nullptr, nullptr, nullptr,
                       LLM_FFN_RELU, LLM_FFN_SEQ, il);
}

// Both graphs split Q, K and V with one head size, taken from the value heads. If the key heads
// had another size, the reshapes of Q and K would not match their widths, so each graph
// constructor calls this first.
void t5_require_heads(const tarn_hparams & hparams) {
    if (hparams.n_embd_head_v(0) != hparams.n_embd_head_k(0)) {
        throw std::runtime_error("n_embd_head == hparams.n_embd_head_k()");
    }
}

}   // namespace

void tarn_model_t5::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    ml.get_key(LLM_KV_ATTENTION_RELATIVE_BUCKETS_COUNT, hparams.n_rel_attn_bkts);
    // The key is optional; -1 records that the file names no start token.
    if (ml.get_key(LLM_KV_DECODER_START_TOKEN_ID, hparams.dec_start_token_id, false) == false) {
        hparams.dec_start_token_id = -1;
    }
    // The encoder's count is set first as the default, so a file without a decoder count gets a
    // decoder as deep as its encoder.
    hparams.dec_n_layer = hparams.n_layer();
    ml.get_key(LLM_KV_DECODER_BLOCK_COUNT, hparams.dec_n_layer, false);

    const uint32_t n_ff = hparams.n_ff(0);
    const char * label = "?B";
    // The label depends on depth and, for 12 and 24 layers, also on n_ff, since several sizes
    // share a depth. For example, 24 layers with n_ff 4096 give "770M", while 24 layers with 16384
    // give "3B". A combination not listed keeps "?B".
    switch (hparams.n_layer()) {
        case 6: label = "60M"; break;
        case 8: label = "80M"; break;
        case 12: label = n_ff == 2048 ? "250M" : n_ff == 3072 ? "220M" : "?B"; break;
        case 24:
            label = n_ff == 2816                     ? "780M"
                    : n_ff == 4096                   ? "770M"
                    : n_ff == 5120 || n_ff == 16384  ? "3B"
                    : n_ff == 10240 || n_ff == 65536 ? "11B"
                                                     : "?B";
            break;
        default: break;
    }
    type = tarn_model_type_code(label);

    // A decoder deeper than the encoder: the model's layer count (and so the self-attention cache
    // and the layer placement) covers the decoder, the encoder keeps its own count.
    n_enc_layer = hparams.n_layer();
    // This has to run before the loop below, which writes per-layer settings at indexes up to
    // dec_n_layer - 1.
    if (hparams.dec_n_layer > TARN_MAX_LAYERS || hparams.n_layer_nextn != 0) {
        throw std::runtime_error("t5: unsupported decoder_block_count");
    }
    // With n_layer_all at 6 and a decoder of 12, entries 6 to 11 are filled from entry 0 and
    // n_layer_all becomes 12, while n_enc_layer stays 6. A decoder of equal or smaller depth
    // changes nothing.
    if (hparams.dec_n_layer > hparams.n_layer_all) {
        // the added layers repeat layer 0's head and width settings
        for (uint32_t il = hparams.n_layer_all; il < hparams.dec_n_layer; il++) {
            hparams.n_head_arr[il] = hparams.n_head_arr[0];
            hparams.n_head_kv_arr[il] = hparams.n_head_kv_arr[0];
            hparams.n_ff_arr[il] = hparams.n_ff_arr[0];
        }
        // Raised only after the loop, whose start index is the old value.
        hparams.n_layer_all = hparams.dec_n_layer;
    }
}

void tarn_model_t5encoder::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    ml.get_key(LLM_KV_ATTENTION_RELATIVE_BUCKETS_COUNT, hparams.n_rel_attn_bkts);
    type = 0;
    // The shared tensor step and the encoder graph both loop over n_enc_layer, so it must be set
    // here too, although there is no decoder to tell it apart from.
    n_enc_layer = hparams.n_layer();
}

// Declares the weights for both architectures. Encoder weights go to enc_layers; decoder weights
// go to the common layers array, with the cross-attention part kept beside it in cross_layers. All
// shapes use layer 0's head and feed-forward sizes, so every layer is expected to share them.
void tarn_model_t5::create_t5_tensors(bool with_decoder) {
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t n_head = hparams.n_head(0);
    const int64_t n_k = hparams.n_embd_k_gqa(0);
    const int64_t n_v = hparams.n_embd_v_gqa(0);
    const int64_t n_ff = hparams.n_ff(0);
    const int64_t n_bkt = hparams.n_rel_attn_bkts;
    const int NR = TENSOR_NOT_REQUIRED;

    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    enc_output_norm = tarn_arch_tensor(m, LLM_TENSOR_ENC_OUTPUT_NORM, "weight", -1, {n_embd});
    if (with_decoder) {
        output_norm = tarn_arch_tensor(m, LLM_TENSOR_DEC_OUTPUT_NORM, "weight", -1, {n_embd});
    }
    tarn_create_tied_output(m, n_embd, n_vocab);

    // Zero without a decoder, which skips the resize and the whole decoder loop below.
    const uint32_t n_dec = with_decoder ? hparams.dec_n_layer : 0;
    // Only grows the array; a decoder shallower than it leaves the extra entries in place.
    if (n_dec > layers.size()) {
        layers.resize(n_dec);
    }
    enc_layers.assign(n_enc_layer, {});
    for (int il = 0; il < (int) n_enc_layer; il++) {
        t5_enc_layer & l = enc_layers[il];
        l.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ENC_ATTN_NORM, "weight", il, {n_embd});
        // One learned bias per head and distance bucket: 8 heads and 32 buckets make 256 values.
        // It is optional because a file may store the table in layer 0 alone, and rel_bias_table
        // then supplies that one to the other layers.
        l.attn_rel_b = tarn_arch_tensor(m, LLM_TENSOR_ENC_ATTN_REL_B, "weight", il, {n_head, n_bkt}, NR);
        l.wq = tarn_arch_tensor(m, LLM_TENSOR_ENC_ATTN_Q, "weight", il, {n_embd, n_k});
        l.wk = tarn_arch_tensor(m, LLM_TENSOR_ENC_ATTN_K, "weight", il, {n_embd, n_k});
        l.wv = tarn_arch_tensor(m, LLM_TENSOR_ENC_ATTN_V, "weight", il, {n_embd, n_v});
        l.wo = tarn_arch_tensor(m, LLM_TENSOR_ENC_ATTN_O, "weight", il, {n_v, n_embd});
        l.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_ENC_FFN_NORM, "weight", il, {n_embd});
        // Left null when the file has no gate, which makes t5_ffn choose the ReLU form.
        l.ffn_gate = tarn_arch_tensor(m, LLM_TENSOR_ENC_FFN_GATE, "weight", il, {n_embd, n_ff}, NR);
        l.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_ENC_FFN_DOWN, "weight", il, {n_ff, n_embd});
        l.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_ENC_FFN_UP, "weight", il, {n_embd, n_ff});
    }
    cross_attn_rel_b.assign(n_dec, nullptr);
    for (int il = 0; il < (int) n_dec; il++) {
        tarn_layer & l = layers[il];
        l.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_DEC_ATTN_NORM, "weight", il, {n_embd});
        dec_attn_rel_b.resize(n_dec, nullptr);
        dec_attn_rel_b[il] = tarn_arch_tensor(m, LLM_TENSOR_DEC_ATTN_REL_B, "weight", il, {n_head, n_bkt}, NR);
        l.wq = tarn_arch_tensor(m, LLM_TENSOR_DEC_ATTN_Q, "weight", il, {n_embd, n_k});
        l.wk = tarn_arch_tensor(m, LLM_TENSOR_DEC_ATTN_K, "weight", il, {n_embd, n_k});
        l.wv = tarn_arch_tensor(m, LLM_TENSOR_DEC_ATTN_V, "weight", il, {n_embd, n_v});
        l.wo = tarn_arch_tensor(m, LLM_TENSOR_DEC_ATTN_O, "weight", il, {n_v, n_embd});
        t5_cross_layer c;
        c.norm = tarn_arch_tensor(m, LLM_TENSOR_DEC_CROSS_ATTN_NORM, "weight", il, {n_embd});
        cross_attn_rel_b[il] = tarn_arch_tensor(m, LLM_TENSOR_DEC_CROSS_ATTN_REL_B, "weight", il, {n_head, n_bkt},
                                                NR | TARN_TENSOR_FILES_ONLY);
        c.wq = tarn_arch_tensor(m, LLM_TENSOR_DEC_CROSS_ATTN_Q, "weight", il, {n_embd, n_k});
        c.wk = tarn_arch_tensor(m, LLM_TENSOR_DEC_CROSS_ATTN_K, "weight", il, {n_embd, n_k});
        c.wv = tarn_arch_tensor(m, LLM_TENSOR_DEC_CROSS_ATTN_V, "weight", il, {n_embd, n_v});
        c.wo = tarn_arch_tensor(m, LLM_TENSOR_DEC_CROSS_ATTN_O, "weight", il, {n_v, n_embd});
        // Appended in layer order, so that cross_layers[il] belongs to layers[il]; the decoder
        // graph indexes both with the same il.
        cross_layers.push_back(c);
        l.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_DEC_FFN_NORM, "weight", il, {n_embd});
        l.ffn_gate = tarn_arch_tensor(m, LLM_TENSOR_DEC_FFN_GATE, "weight", il, {n_embd, n_ff}, NR);
        l.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_DEC_FFN_DOWN, "weight", il, {n_ff, n_embd});
        l.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_DEC_FFN_UP, "weight", il, {n_embd, n_ff});
    }
}

void tarn_model_t5::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    create_t5_tensors(true);
}

void tarn_model_t5encoder::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    create_t5_tensors(false);
}

std::unique_ptr<llm_graph_context> tarn_model_t5::build_graph(const llm_graph_params & params) const {
    // One model serves two graphs: graph<1> encodes the source, and graph<0> decodes against the
    // encoder output. Any other graph type is refused.
    switch (params.gtype) {
        case LLM_GRAPH_TYPE_ENCODER: return std::make_unique<graph<1>>(params);
        case LLM_GRAPH_TYPE_DEFAULT:
        case 2: return std::make_unique<graph<0>>(params);
        default: throw std::runtime_error("invalid graph type");
    }
}

std::unique_ptr<llm_graph_context> tarn_model_t5encoder::build_graph(const llm_graph_params & params) const {
    // The graph type is not looked at, since the encoder is the only graph here. graph<1> reads
    // the model as a tarn_model_t5, which works because this class derives from it.
    return std::make_unique<graph<1>>(params);
}

// Builds the encoder: each layer norms its input, attends with the position bias, adds the
// residual, then does the same around the feed-forward block. inpL carries the un-normed state
// from layer to layer.
template <> tarn_model_t5::graph<1>::graph(const llm_graph_params & params) : llm_graph_context(params) {
    t5_require_heads(hparams);
    const auto * self = static_cast<const tarn_model_t5 *>(model);
    const int64_t n_embd_head = hparams.n_embd_head_v(0);

    struct nabla_tensor * inpL = build_inp_embd(model->tok_embd, 1.0f, false);
    struct nabla_tensor * pos_bucket = build_inp_pos_bucket_enc();
    llm_graph_input_attn_no_cache * inp_attn = build_attn_inp_no_cache();
    struct nabla_tensor * out_ids = build_inp_out_ids();
    struct nabla_tensor * cur = inpL;

    // Not the model's layer count, which load_arch_hparams raises to the decoder's depth when the
    // decoder is deeper.
    const int n_enc = (int) self->n_enc_layer;
    // Its own loop: every attention adds a learned relative-position bias to its scores and nothing rotates.
    for (int il = 0; il < n_enc; il++) {
        const t5_enc_layer & l = self->enc_layers[il];
        // The norm goes into cur and leaves inpL untouched, because inpL is added back after
        // attention.
        cur = build_norm(inpL, l.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "attn_norm", il);
        struct nabla_tensor * Q = build_lora_mm(l.wq, cur);
        cb(Q, "Qcur", il);
        struct nabla_tensor * K = build_lora_mm(l.wk, cur);
        cb(K, "Kcur", il);
        struct nabla_tensor * V = build_lora_mm(l.wv, cur);
        cb(V, "Vcur", il);
        // Splits each projection into heads without changing the element count: a width of 512
        // with 8 heads becomes 64 x 8 x n_tokens.
        Q = nabla_reshape_3d(ctx0, Q, n_embd_head, n_head, n_tokens);
        K = nabla_reshape_3d(ctx0, K, n_embd_head, n_head_kv, n_tokens);
        V = nabla_reshape_3d(ctx0, V, n_embd_head, n_head_kv, n_tokens);
        // Turns the bucket of each token pair into a per-head bias through the table. The buckets
        // are computed once and shared by all layers.
        struct nabla_tensor * kq_b =
            build_pos_bias(pos_bucket, rel_bias_table(l.attn_rel_b, self->enc_layers[0].attn_rel_b));
        // The factor 1.0f keeps the scores unscaled; the common 1/sqrt(head size) would give 1/8
        // for heads of 64 and would not fit these weights.
        cur = build_attn_no_cache(inp_attn, l.wo, nullptr, nullptr, Q, K, V, kq_b, nullptr, nullptr, 1.0f, il);
        cb(cur, "kqv_out", il);
        // Rows that are not asked for are dropped only after the last attention, which still needs
        // every token as key and value. Both cur and inpL must be cut alike, or the addition below
        // would pair different tokens. With 512 tokens and one output, the last feed-forward block
        // handles one row.
        if (il == n_enc - 1 && out_ids != nullptr) {
            cur = nabla_get_rows(ctx0, cur, out_ids);
            inpL = nabla_get_rows(ctx0, inpL, out_ids);
        }
        struct nabla_tensor * ffn_inp = nabla_add(ctx0, cur, inpL);
        cb(ffn_inp, "ffn_inp", il);
        cur = build_norm(ffn_inp, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "ffn_norm", il);
        cur = t5_ffn(*this, cur, l.ffn_up, l.ffn_gate, l.ffn_down, il);
        cb(cur, "ffn_out", il);
        // The residual is ffn_inp from before the norm, so the state itself is never normed
        // between layers.
        cur = nabla_add(ctx0, cur, ffn_inp);
        cb(cur, "ffn_out", il);
        cur = build_cvec(cur, il);
        cb(cur, "l_out", il);
        inpL = cur;
    }
    cb(cur, "result_embd", -1);
    cur = build_norm(cur, self->enc_output_norm, nullptr, LLM_NORM_RMS, -1);
    cb(cur, "result_norm", -1);
    // The stored embedding is the state after the final norm, not the tensor named "result_embd"
    // above.
    res->t_embd = cur;
    nabla_graph_expand(gf, cur);
}

template <> tarn_model_t5::graph<0>::graph(const llm_graph_params & params) : llm_graph_context(params) {
    t5_require_heads(hparams);
    // Self-attention here uses the key-value cache, so the memory is checked before
    // build_attn_inp_kv is called.
    tarn_require_memory(*this);
    const auto * self = static_cast<const tarn_model_t5 *>(model);
    const int64_t n_embd_head = hparams.n_embd_head_v(0);

    struct nabla_tensor * inpL = build_inp_embd(model->tok_embd, 1.0f, false);
    struct nabla_tensor * embd_enc = build_inp_cross_embd();
    // The encoder output has its own length, independent of the number of decoder tokens in this
    // batch; the cross-attention keys and values are shaped with it.
    const int64_t n_enc = embd_enc->ne[1];
    struct nabla_tensor * pos_bucket = build_inp_pos_bucket_dec();
    llm_graph_input_attn_kv * inp_attn = build_attn_inp_kv();
    llm_graph_input_attn_cross * inp_cross = build_attn_inp_cross();
    struct nabla_tensor * out_ids = build_inp_out_ids();
    struct nabla_tensor * cur = inpL;

    const int n_dec = (int) hparams.dec_n_layer;
    // Its own loop: cross-attention over the encoder output sits between self-attention and the feed-forward block.
    for (int il = 0; il < n_dec; il++) {
        const tarn_layer & layer = model->layers[il];
        const t5_cross_layer & cl = self->cross_layers[il];
        cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "attn_norm", il);
        llm_graph_qkv qkv;
        build_qkv_simple(qkv, layer, cur, n_embd_head, n_head, n_head_kv, il);
        // Decoder self-attention has its own bucket input and its own tables, with the same
        // fallback to layer 0 as in the encoder.
        struct nabla_tensor * kq_b =
            build_pos_bias(pos_bucket, rel_bias_table(self->dec_attn_rel_b[il], self->dec_attn_rel_b[0]));
        cur =
            build_attn(inp_attn, layer.wo, nullptr, layer.wo_s, qkv.Q, qkv.K, qkv.V, kq_b, nullptr, nullptr, 1.0f, il);
        cb(cur, "kqv_out", il);

        // Closes the self-attention residual; this sum is both the input of cross-attention and
        // the residual added after it.
        struct nabla_tensor * inpCA = nabla_add(ctx0, cur, inpL);
        cb(inpCA, "cross_inp", il);
        cur = build_norm(inpCA, cl.norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "attn_norm_cross", il);
        struct nabla_tensor * Q = build_lora_mm(cl.wq, cur);
        cb(Q, "Qcur", il);
        // Keys and values come from the encoder output and only the queries from the decoder. With
        // 1 decoder token and 20 encoder positions, each head computes 1 x 20 scores.
        struct nabla_tensor * K = build_lora_mm(cl.wk, embd_enc);
        cb(K, "Kcur", il);
        struct nabla_tensor * V = build_lora_mm(cl.wv, embd_enc);
        cb(V, "Vcur", il);
        Q = nabla_reshape_3d(ctx0, Q, n_embd_head, n_head, n_tokens);
        K = nabla_reshape_3d(ctx0, K, n_embd_head, n_head_kv, n_enc);
        V = nabla_reshape_3d(ctx0, V, n_embd_head, n_head_kv, n_enc);
        // No position bias is passed here, unlike in self-attention, and the scores are again
        // unscaled.
        cur = build_attn_cross(inp_cross, cl.wo, nullptr, nullptr, Q, K, V, nullptr, nullptr, nullptr, 1.0f, il);
        cb(cur, "kqv_out", il);

        // The cut waits until after cross-attention and applies to inpCA, the residual that is
        // still to be added. Cutting before self-attention would keep the dropped tokens out of
        // the cache.
        if (il == n_dec - 1 && out_ids != nullptr) {
            cur = nabla_get_rows(ctx0, cur, out_ids);
            inpCA = nabla_get_rows(ctx0, inpCA, out_ids);
        }
        struct nabla_tensor * ffn_inp = nabla_add(ctx0, cur, inpCA);
        cb(ffn_inp, "ffn_inp", il);
        cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "ffn_norm", il);
        cur = t5_ffn(*this, cur, layer.ffn_up, layer.ffn_gate, layer.ffn_down, il);
        cb(cur, "ffn_out", il);
        cur = nabla_add(ctx0, cur, ffn_inp);
        cb(cur, "ffn_out", il);
        cur = build_cvec(cur, il);
        cb(cur, "l_out", il);
        inpL = cur;
    }
    cb(cur, "result_embd", -1);
    // For this model output_norm holds the decoder's final norm; the encoder's is kept apart in
    // enc_output_norm.
    cur = build_norm(cur, model->output_norm, nullptr, LLM_NORM_RMS, -1);
    cb(cur, "result_norm", -1);
    // Stored before cur is overwritten with the logits on the next line.
    res->t_embd = cur;
    cur = build_lora_mm(model->output, cur, model->output_s);
    cb(cur, "result_output", -1);
    res->t_logits = cur;
}

extern const tarn_arch_record tarn_arch_record_t5 = {{LLM_ARCH_T5}, tarn_arch_make<tarn_model_t5>};
extern const tarn_arch_record tarn_arch_record_t5encoder = {{LLM_ARCH_T5ENCODER}, tarn_arch_make<tarn_model_t5encoder>};
