// "mimo2": blocks that are routed-expert or dense by what the file holds, interleaved sliding-window
// attention with sinks, per-layer head counts, an optional scale on the attention output, and
// next-token-prediction blocks after the trunk, one of which the head runs.
#include "experts.h"

#include <cmath>
#include <stdexcept>

// Loads a decoder whose layers may be dense or routed and builds its trunk graph or the graph of
// one chosen prediction block. Most feed-forward tensors are optional at load, and a null pointer
// afterwards tells the trunk graph which kind of block a layer has. Both graphs split Q, K and V
// through build_qkv_views and share the dense helper, the sinks and the attention scale. The trunk
// leaves its hidden state in t_h_nextn before the final norm, and it takes care to drop unwanted
// rows just once, at a point that depends on who else needs the full state.
void tarn_model_mimo2::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    // Windowed attention is not optional for this model. The window size and layer pattern are
    // therefore read without the optional flag, and both graphs create the windowed attention
    // input unconditionally.
    hparams.swa_type = TARN_SWA_TYPE_STANDARD;
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hparams.n_ff_exp_arr, hparams.n_layer_all, true);
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hparams.n_swa);
    // the windowed layers keep 10000 and scale 1 unless the file says otherwise
    ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hparams.freq_base_swa, false);
    ml.get_arr(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, hparams.swa_layers, true);
    // The scale is stored only when the key exists and differs from 1. A stored 0.5 reaches the
    // graphs as a multiplication, while an explicit 1.0 leaves the field as it was, just like a
    // missing key.
    float value_scale = 1.0f;
    if (ml.get_key(LLM_KV_ATTENTION_VALUE_SCALE, value_scale, false) && value_scale != 1.0f) {
        hparams.f_attn_value_scale = value_scale;
    }
    type = tarn_size_label(hparams.n_layer(), {{48, "310B.A15B"}});
}

// One loop creates trunk layers and prediction blocks alike, switching flags at n_layer(). Head
// counts and head sizes are asked for per layer, but the feed-forward widths of layer 0 apply to
// all.
void tarn_model_mimo2::load_arch_tensors(tarn_model_loader & ml) {
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t n_expert = hparams.n_expert;
    const int64_t n_ff = hparams.n_ff(0);
    const int64_t n_ff_exp = hparams.n_ff_exp(0);
    const auto [trunk_flags, nextn_flags] = create_tensor_nextn(ml, LLM_TENSOR_ATTN_NORM);
    const int NR = TENSOR_NOT_REQUIRED;

    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    output = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT, "weight", -1, {n_embd, n_vocab});
    // These side tables are indexed by absolute layer number, prediction blocks included, so they
    // need n_layer_all entries before the loop starts. Null marks a tensor the layer does not
    // have.
    for (auto * v : {&attn_sinks, &exp_probs_b, &layer_out_norm}) {
        v->assign(hparams.n_layer_all, nullptr);
    }
    nextn.assign(hparams.n_layer_all, tarn_glm4_nextn_layer());
    for (int il = 0; il < (int) hparams.n_layer_all; il++) {
        const bool is_nextn = il >= (int) hparams.n_layer();
        const int F = is_nextn ? nextn_flags : trunk_flags;
        tarn_layer & layer = layers[il];
        const int64_t n_head = hparams.n_head(il);
        const int64_t n_q = (int64_t) hparams.n_embd_head_k(il) * n_head;
        create_tensor_qkv(m, layer, il, n_embd, n_q, hparams.n_embd_k_gqa(il), hparams.n_embd_v_gqa(il), F);
        // The output projection takes value-sized heads, because attention returns weighted sums
        // of values. The query width above uses the key head size, and the two sizes may differ.
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il,
                                    {(int64_t) hparams.n_embd_head_v(il) * n_head, n_embd}, F);
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd}, F);
        // One sink value per head, so its length follows this layer's own head count. It is
        // optional, and the graphs pass it on even when it is null.
        attn_sinks[il] = tarn_arch_tensor(m, LLM_TENSOR_ATTN_SINKS, "weight", il, {n_head}, F | NR);
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd}, F);
        // The dense and the expert tensors are all requested as optional, for a layer normally has
        // one set or the other. The trunk graph later picks the expert path if ffn_gate_inp was
        // found and the dense path if not.
        layer.ffn_gate = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE, "weight", il, {n_embd, n_ff}, F | NR);
        layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, n_ff}, F | NR);
        layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd}, F | NR);
        layer.ffn_gate_inp = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_INP, "weight", il, {n_embd, n_expert}, F | NR);
        layer.ffn_gate_exps =
            tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_EXPS, "weight", il, {n_embd, n_ff_exp, n_expert}, F | NR);
        layer.ffn_up_exps =
            tarn_arch_tensor(m, LLM_TENSOR_FFN_UP_EXPS, "weight", il, {n_embd, n_ff_exp, n_expert}, F | NR);
        layer.ffn_down_exps =
            tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il, {n_ff_exp, n_embd, n_expert}, F | NR);
        exp_probs_b[il] = tarn_arch_tensor(m, LLM_TENSOR_EXP_PROBS_B, "bias", il, {n_expert}, F | NR);
        // The remaining tensors belong to prediction blocks, so trunk layers stop here.
        if (!is_nextn) {
            continue;
        }
        tarn_glm4_nextn_layer & x = nextn[il];
        layer.nextn_eh_proj = tarn_arch_tensor(m, LLM_TENSOR_NEXTN_EH_PROJ, "weight", il, {2 * n_embd, n_embd}, F);
        x.enorm = tarn_arch_tensor(m, LLM_TENSOR_NEXTN_ENORM, "weight", il, {n_embd}, F);
        x.hnorm = tarn_arch_tensor(m, LLM_TENSOR_NEXTN_HNORM, "weight", il, {n_embd}, F);
        // A block may bring its own embedding table, output head and head norm. When one of them
        // is absent, graph_mtp falls back to another tensor, which is why these are optional while
        // the join projection and its two norms are not.
        x.embed_tokens = tarn_arch_tensor(m, LLM_TENSOR_NEXTN_EMBED_TOKENS, "weight", il, {n_embd, n_vocab}, F | NR);
        layer.nextn_shared_head_head =
            tarn_arch_tensor(m, LLM_TENSOR_NEXTN_SHARED_HEAD_HEAD, "weight", il, {n_embd, n_vocab}, F | NR);
        x.shared_head_norm = tarn_arch_tensor(m, LLM_TENSOR_NEXTN_SHARED_HEAD_NORM, "weight", il, {n_embd}, F | NR);
        layer_out_norm[il] = tarn_arch_tensor(m, LLM_TENSOR_LAYER_OUTPUT_NORM, "weight", il, {n_embd}, F | NR);
    }
}

std::unique_ptr<llm_graph_context> tarn_model_mimo2::build_graph(const llm_graph_params & params) const {
    if (params.gtype == LLM_GRAPH_TYPE_MTP) {
        return std::make_unique<graph_mtp>(params);
    }
    return std::make_unique<graph>(params);
}

// Produces Q, K and V split into heads as head size x heads x tokens, from one fused projection or
// from three separate ones. The fused case makes views into a single result and copies nothing, so
// its offsets must match the order Q, K, V within each row. With 4 query heads, 2 key/value heads
// and a key size of 128, Q starts at element 0, K at 512 and V at 768.
void tarn_model_mimo2::build_qkv_views(const llm_graph_context & g, struct nabla_tensor * cur, int il,
                                       const char * fused_name, llm_graph_qkv & out) const {
    const tarn_layer & layer = layers[il];
    const int64_t h = hparams.n_head(il);
    const int64_t h_kv = hparams.n_head_kv(il);
    const int64_t d_k = hparams.n_embd_head_k(il);
    const int64_t d_v = hparams.n_embd_head_v(il);
    const int64_t n = g.n_tokens;
    struct nabla_context * ctx0 = g.ctx0;
    if (layer.wqkv != nullptr) {
        struct nabla_tensor * qkv = g.build_lora_mm(layer.wqkv, cur, layer.wqkv_s);
        g.cb(qkv, fused_name, il);
        const size_t es = nabla_element_size(qkv);
        // Offsets and strides are in bytes, hence the element size. The step between tokens is the
        // full fused row, nb[1], because each view covers just a part of it.
        out.Q = nabla_view_3d(ctx0, qkv, d_k, h, n, d_k * es, qkv->nb[1], 0);
        out.K = nabla_view_3d(ctx0, qkv, d_k, h_kv, n, d_k * es, qkv->nb[1], (size_t) (h * d_k) * es);
        out.V = nabla_view_3d(ctx0, qkv, d_v, h_kv, n, d_v * es, qkv->nb[1], (size_t) ((h + h_kv) * d_k) * es);
        return;
    }
    out.Q = nabla_reshape_3d(ctx0, g.build_lora_mm(layer.wq, cur, layer.wq_s), d_k, h, n);
    out.K = nabla_reshape_3d(ctx0, g.build_lora_mm(layer.wk, cur, layer.wk_s), d_k, h_kv, n);
    out.V = nabla_reshape_3d(ctx0, g.build_lora_mm(layer.wv, cur, layer.wv_s), d_v, h_kv, n);
}

namespace {

// The dense SwiGLU block of a mimo2 block.
struct nabla_tensor * mimo2_dense(const llm_graph_context & g, struct nabla_tensor * cur, int il) {
    const tarn_layer & layer = g.model->layers[il];
    // The null arguments are unused scale slots and the like; the gate runs in parallel with the
    // up projection and uses SiLU.
    return g.build_ffn(cur, layer.ffn_up, layer.ffn_up_b, nullptr, layer.ffn_gate, layer.ffn_gate_b, nullptr,
                       layer.ffn_down, layer.ffn_down_b, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
}

}   // namespace

tarn_model_mimo2::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    const auto * m = static_cast<const tarn_model_mimo2 *>(model);
    tarn_require_memory(*this);
    struct nabla_tensor * inpL = build_inp_embd(model->tok_embd, 1.0f, false);
    struct nabla_tensor * inp_pos = build_inp_pos();
    llm_graph_input_attn_kv_iswa * inp_attn = build_attn_inp_kv_iswa();
    struct nabla_tensor * inp_out_ids = build_inp_out_ids();
    const float kq_scale = 1.0f / std::sqrt((float) n_embd_head_k);
    // The slot at index n_layer stands for the state after the last layer. The size is tested
    // first, so the vector is not read past its end.
    const bool capture_final =
        (size_t) n_layer < cparams.embd_layer_inp.size() && cparams.embd_layer_inp[(size_t) n_layer];
    // Rows may be dropped before t_h_nextn is stored if nobody wants that output, or if it is
    // wanted for the selected rows only. Otherwise it has to keep all rows.
    const bool reduce_early = !cparams.embeddings_nextn || cparams.embeddings_nextn_masked;

    // Its own loop: per-layer head counts split its fused QKV, and the final state is kept before the row pick.
    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[il];
        // Keeps the input of each layer for which the result has a slot, before the layer changes
        // it.
        if ((size_t) il < res->t_layer_inp.size()) {
            res->t_layer_inp[il] = inpL;
        }
        struct nabla_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "attn_norm", il);
        llm_graph_qkv qkv;
        m->build_qkv_views(*this, cur, il, "wqkv", qkv);
        struct nabla_tensor * Q = build_rope(qkv.Q, inp_pos, il);
        struct nabla_tensor * K = build_rope(qkv.K, inp_pos, il);
        cb(Q, "Qcur", il);
        cb(K, "Kcur", il);
        cb(qkv.V, "Vcur", il);
        cur = build_attn_iswa(inp_attn, layer.wo, nullptr, layer.wo_s, Q, K, qkv.V, nullptr, m->attn_sinks[il], nullptr,
                              kq_scale, il);
        cb(cur, "attn_out", il);
        if (hparams.f_attn_value_scale != 0.0f) {
            cur = nabla_scale(ctx0, cur, hparams.f_attn_value_scale);
            cb(cur, "attn_out_scaled", il);
        }
        // The cheapest place to drop rows is the last layer, right after attention, which still
        // needs all tokens. That is allowed only if neither the captured final state nor t_h_nextn
        // needs the full set. Both operands of the residual addition are cut together so their
        // shapes still agree.
        if (il == (int) n_layer - 1 && inp_out_ids != nullptr && !capture_final && reduce_early) {
            cur = nabla_get_rows(ctx0, cur, inp_out_ids);
            inpL = nabla_get_rows(ctx0, inpL, inp_out_ids);
        }
        struct nabla_tensor * ffn_inp = nabla_add(ctx0, cur, inpL);
        cb(ffn_inp, "ffn_inp", il);
        cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "ffn_norm", il);
        // The choice rests on which tensors were loaded, so dense and routed layers can come in
        // any order.
        if (layer.ffn_gate_inp != nullptr) {
            // Sigmoid gating and normalised expert weights are fixed here, and the matching
            // hyperparameters are not consulted.
            cur = build_moe_ffn(cur, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps,
                                m->exp_probs_b[il], n_expert, n_expert_used, LLM_FFN_SILU, true,
                                hparams.expert_weights_scale, TARN_EXPERT_GATING_FUNC_SIGMOID, il);
            cb(cur, "ffn_moe_out", il);
        } else {
            cur = mimo2_dense(*this, cur, il);
            cb(cur, "ffn_out", il);
        }
        cur = nabla_add(ctx0, cur, ffn_inp);
        cur = build_cvec(cur, il);
        cb(cur, "l_out", il);
        inpL = cur;
    }
    // With capture on, the loop left all rows in place. The full state is stored first and the
    // rows are cut after it; the reverse order would store a shortened state.
    if (capture_final) {
        if ((size_t) n_layer < res->t_layer_inp.size()) {
            res->t_layer_inp[n_layer] = inpL;
        }
        if (inp_out_ids != nullptr && reduce_early) {
            inpL = nabla_get_rows(ctx0, inpL, inp_out_ids);
        }
    }
    cb(inpL, "h_nextn", -1);
    // This is the state before the final norm. It holds the selected rows if they were cut early,
    // and all rows otherwise.
    res->t_h_nextn = inpL;
    // The last of three places where rows can be cut, and the conditions exclude one another. With
    // 10 tokens, 1 wanted output and unmasked next-n embeddings, t_h_nextn keeps 10 rows and the
    // output step gets 1. A second cut would apply the row numbers to an already shortened tensor.
    if (inp_out_ids != nullptr && !reduce_early) {
        inpL = nabla_get_rows(ctx0, inpL, inp_out_ids);
    }
    tarn_moe_decoder_output(*this, inpL);
}

// Runs one prediction block, chosen by nextn_layer_offset. Needed tensors are checked and
// fallbacks settled before any graph node is made, so a model that lacks them fails with a
// message.
tarn_model_mimo2::graph_mtp::graph_mtp(const llm_graph_params & params) : llm_graph_context(params) {
    const auto * m = static_cast<const tarn_model_mimo2 *>(model);
    if (n_layer_nextn <= 0) {
        throw std::runtime_error("MIMO2 MTP requires n_layer_nextn > 0");
    }
    const int32_t offset = cparams.nextn_layer_offset;
    if (offset < 0 || offset >= n_layer_nextn) {
        throw std::runtime_error("nextn_layer_offset out of range [0, n_layer_nextn)");
    }
    // The offset counts from the end of the trunk. With 48 trunk layers and 3 prediction blocks,
    // offsets 0 to 2 select layers 48 to 50, and 3 is rejected above.
    const int il = (int) n_layer + offset;
    const tarn_layer & layer = model->layers[il];
    const tarn_glm4_nextn_layer & nx = m->nextn[il];
    if (layer.nextn_eh_proj == nullptr) {
        throw std::runtime_error("MIMO2 MTP block missing nextn.eh_proj");
    }
    if (nx.enorm == nullptr) {
        throw std::runtime_error("MIMO2 MTP block missing nextn.enorm");
    }
    if (nx.hnorm == nullptr) {
        throw std::runtime_error("MIMO2 MTP block missing nextn.hnorm");
    }
    // build_qkv_views could also work from separate projections, but this graph accepts the fused
    // form alone.
    if (layer.wqkv == nullptr) {
        throw std::runtime_error("MIMO2 MTP requires fused attn_qkv");
    }
    // The block below calls the dense helper without testing for experts, so all three dense
    // tensors have to exist.
    if (layer.ffn_gate == nullptr || layer.ffn_down == nullptr || layer.ffn_up == nullptr) {
        throw std::runtime_error("MIMO2 MTP requires dense FFN tensors");
    }
    // The head norm is looked up in order: the block's shared head norm, then its layer output
    // norm, then the trunk's final norm. The first one present is used.
    struct nabla_tensor * head_norm = nx.shared_head_norm != nullptr     ? nx.shared_head_norm
                                      : m->layer_out_norm[il] != nullptr ? m->layer_out_norm[il]
                                                                         : model->output_norm;
    if (head_norm == nullptr) {
        throw std::runtime_error("MIMO2 MTP missing head norm fallback");
    }
    // The head and its scale tensor are swapped as a pair, so the trunk's head is never combined
    // with the block's scale.
    struct nabla_tensor * head = layer.nextn_shared_head_head;
    struct nabla_tensor * head_s = layer.nextn_shared_head_head_s;
    if (head == nullptr) {
        head = model->output;
        head_s = model->output_s;
    }
    if (head == nullptr) {
        throw std::runtime_error("MIMO2 MTP missing LM head fallback");
    }
    tarn_require_memory(*this);

    struct nabla_tensor * tok = nullptr;
    // The block's own embedding table wins over the trunk's. tok is filled by the helper and then
    // joined with the hidden state h.
    struct nabla_tensor * table = nx.embed_tokens != nullptr ? nx.embed_tokens : model->tok_embd;
    struct nabla_tensor * h = tarn_build_mtp_input(*this, table, il, tok);
    struct nabla_tensor * inp_pos = build_inp_pos();
    struct nabla_tensor * inp_out_ids = build_inp_out_ids();
    llm_graph_input_attn_kv_iswa * inp_attn = build_attn_inp_kv_iswa();

    struct nabla_tensor * x = tarn_build_nextn_join(*this, layer, nx.enorm, nx.hnorm, tok, h, il);

    struct nabla_tensor * cur = build_norm(x, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
    cb(cur, "mtp_attn_norm", il);
    llm_graph_qkv qkv;
    m->build_qkv_views(*this, cur, il, "mtp_wqkv", qkv);
    struct nabla_tensor * Q = build_rope(qkv.Q, inp_pos, il);
    struct nabla_tensor * K = build_rope(qkv.K, inp_pos, il);
    cb(Q, "mtp_Qcur", il);
    cb(K, "mtp_Kcur", il);
    cb(qkv.V, "mtp_Vcur", il);
    cur = build_attn_iswa(inp_attn, layer.wo, nullptr, layer.wo_s, Q, K, qkv.V, nullptr, m->attn_sinks[il], nullptr,
                          1.0f / std::sqrt((float) n_embd_head_k), il);
    cb(cur, "mtp_attn_out", il);
    if (hparams.f_attn_value_scale != 0.0f) {
        cur = nabla_scale(ctx0, cur, hparams.f_attn_value_scale);
        cb(cur, "mtp_attn_out_scaled", il);
    }
    // The joined input x is the residual here, taken before the attention norm.
    struct nabla_tensor * ffn_inp = nabla_add(ctx0, cur, x);
    cb(ffn_inp, "mtp_ffn_inp", il);
    cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
    cb(cur, "mtp_ffn_norm", il);
    cur = mimo2_dense(*this, cur, il);
    cb(cur, "mtp_ffn_out", il);
    cur = nabla_add(ctx0, cur, ffn_inp);
    cb(cur, "mtp_post_ffn", il);

    // Rows are selected before t_h_nextn is stored, so it holds the output rows alone, and still
    // without the head norm. The norm and head below then work on those same rows.
    cur = nabla_get_rows(ctx0, cur, inp_out_ids);
    cb(cur, "h_nextn", -1);
    res->t_h_nextn = cur;
    cur = build_norm(cur, head_norm, nullptr, LLM_NORM_RMS, -1);
    cb(cur, "mtp_shared_head_norm", -1);
    cur = build_lora_mm(head, cur, head_s);
    cb(cur, "result_output", -1);
    res->t_logits = cur;
}

// Pairs the architecture id with the factory for this model. Without extern, a const object here
// would be private to this source file.
extern const tarn_arch_record tarn_arch_record_mimo2 = {{LLM_ARCH_MIMO2}, tarn_arch_make<tarn_model_mimo2>};
