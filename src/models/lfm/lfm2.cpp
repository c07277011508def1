// "lfm2": a hybrid decoder of gated short-convolution layers (no KV heads) and grouped-query
// attention layers with per-head RMS-normed Q and K, each pre-normed and followed by a SwiGLU
// block; the convolution state lives in the recurrent part of the hybrid memory.
#include "lfm.h"
#include "memory/tarn-kv-cache-iswa.h"
#include "memory/tarn-memory-hybrid.h"

#include <cmath>
#include <stdexcept>

// Loads an LFM2 model and builds one of its three graphs. The hyperparameters come first, because
// they mark which layers are convolutions, split off the decision head and choose the window type,
// and both the weight loading and the choice of graph depend on that. The two text graphs run the
// same layer stack over a hybrid memory and differ in their attention cache. The decision graph
// uses no memory: its mask inputs are filled from each micro-batch, the trunk runs once, and the
// head layers then run three times on the trunk's result.
void tarn_model_lfm2::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_SHORTCONV_L_CACHE, hparams.n_shortconv_l_cache);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    const uint32_t n_layer = hparams.n_layer();
    // A layer without KV heads is a convolution layer. The flag is set before the window setup
    // below, which asks is_recr for each layer.
    for (uint32_t il = 0; il < n_layer; il++) {
        hparams.recurrent_layer_arr[il] = hparams.n_head_kv(il) == 0 ? 1 : 0;
    }
    // Equal to n_layer, so the graph's test il < n_layer_dense_lead holds for each layer and the
    // dense feed-forward is taken.
    hparams.n_layer_dense_lead = n_layer;
    const uint32_t ff = hparams.n_ff(0);
    // The size label follows from the feed-forward width of layer 0: 4608 gives "350M", and a
    // width not listed gives "?B" instead of an error.
    type = tarn_model_type_code(ff == 2560    ? "230M"
                                : ff == 4608  ? "350M"
                                : ff == 6912  ? "700M"
                                : ff == 8192  ? "1.2B"
                                : ff == 10752 ? "2.6B"
                                              : "?B");
    ml.get_key(LLM_KV_DECISION_BLOCK_COUNT, hparams.n_decision_layer, false);
    if (hparams.n_decision_layer > 0) {
        // At least one trunk layer must remain in front of the head, and the head's attention
        // looks both ways, so a causal model is refused.
        if (hparams.n_decision_layer >= n_layer || hparams.causal_attn) {
            throw std::runtime_error("invalid decision head");
        }
        // Needed only here: the head layers use LayerNorm with its own epsilon, the trunk RMS
        // norm.
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
        // One output value per question type, matching the three rows the decision graph joins.
        hparams.n_embd_out_fixed = 3;
    }
    // the centred convolution needs an odd kernel: an even one would end one column short
    if (!hparams.causal_attn && hparams.n_shortconv_l_cache % 2 == 0) {
        // With l_cache 4, d_conv is 3 and half of it rounds down to 1: 1 + n + 1 columns under a
        // kernel of 4 give n - 1 outputs. With l_cache 3 the same n + 2 columns give n.
        throw std::runtime_error("lfm2: a non-causal model needs an odd shortconv.l_cache");
    }
    uint32_t n_swa = 0;
    // A missing key and a window of 0 both mean no window, which leaves swa_type untouched and
    // leads to the plain cache.
    const bool has_window = ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, n_swa, false) && n_swa > 0;
    if (hparams.n_decision_layer > 0) {
        // the decision graph's no-cache attention has no window mask, and its convolution has three taps
        if (has_window) {
            throw std::runtime_error("lfm2: a decision model cannot have a sliding window");
        }
        if (hparams.n_shortconv_l_cache != 3) {
            throw std::runtime_error("lfm2: a decision model needs shortconv.l_cache 3");
        }
    }
    if (has_window) {
        hparams.n_swa = n_swa;
        hparams.swa_type = TARN_SWA_TYPE_STANDARD;
        for (uint32_t il = 0; il < n_layer; il++) {
            // Only attention layers are windowed; a convolution layer has no keys or values to
            // cache.
            hparams.swa_layers[il] = hparams.is_recr(il) ? 0 : 1;
        }
    }
}

// Creates the shared tensors, then the decision head if there is one, then the trunk layers. Needs
// the flags and counts that load_arch_hparams sets; a wrong shape assumption here would surface as
// a mismatch with the stored weights.
void tarn_model_lfm2::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    // Trunk layers all take layer 0's feed-forward width, while the head layers further down read
    // their own.
    const int64_t n_ff = hparams.n_ff(0);
    const int64_t n_embd_head_k = hparams.n_embd_head_k(0);
    if (hparams.n_embd_v_gqa(0) != hparams.n_embd_k_gqa(0)) {
        throw std::runtime_error("n_embd_v_gqa == n_embd_k_gqa");
    }
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD_NORM_ALT, "weight", -1, {n_embd});
    // The head occupies the last layers: 16 layers with 2 for decisions make a trunk of 0 to 13
    // and a head of 14 and 15. Without a head the trunk is the whole stack.
    const int n_trunk = (int) (hparams.n_layer() - hparams.n_decision_layer);
    if (hparams.n_decision_layer > 0) {
        for (int il = n_trunk; il < (int) hparams.n_layer(); il++) {
            tarn_layer & layer = layers[il];
            const int64_t ff = hparams.n_ff(il);
            layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
            layer.attn_norm_b = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "bias", il, {n_embd});
            // One matrix yields Q, K and V of n_embd each. Unlike the trunk, the head layers carry
            // biases and have no feed-forward gate, as their graph uses a plain two-matrix block.
            layer.wqkv = tarn_arch_tensor(m, LLM_TENSOR_ATTN_QKV, "weight", il, {n_embd, 3 * n_embd});
            layer.bqkv = tarn_arch_tensor(m, LLM_TENSOR_ATTN_QKV, "bias", il, {3 * n_embd});
            layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_embd, n_embd});
            layer.bo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "bias", il, {n_embd});
            layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
            layer.ffn_norm_b = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "bias", il, {n_embd});
            layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, ff});
            layer.ffn_up_b = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "bias", il, {ff});
            layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {ff, n_embd});
            layer.ffn_down_b = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "bias", il, {n_embd});
        }
        // The graph loops over exactly three type rows, so any other count is refused before the
        // [n_embd, 3] tensor is created.
        if (vocab.n_token_types() != 3) {
            throw std::runtime_error("decision model must have one token type per question type");
        }
        token_types = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_TYPES, "weight", -1, {n_embd, 3});
        dec_cls_norm = tarn_arch_tensor(m, LLM_TENSOR_CLS_NORM, "weight", -1, {n_embd});
        dec_cls_norm_b = tarn_arch_tensor(m, LLM_TENSOR_CLS_NORM, "bias", -1, {n_embd});
        dec_cls = tarn_arch_tensor(m, LLM_TENSOR_CLS, "weight", -1, {n_embd, n_embd});
        dec_cls_b = tarn_arch_tensor(m, LLM_TENSOR_CLS, "bias", -1, {n_embd});
        dec_cls_out = tarn_arch_tensor(m, LLM_TENSOR_CLS_OUTPUT, "weight", -1, {n_embd, 1});
        dec_cls_out_b = tarn_arch_tensor(m, LLM_TENSOR_CLS_OUTPUT, "bias", -1, {1});
    } else {
        // Only a text model needs an output matrix over the vocabulary; the decision graph ends in
        // scores.
        tarn_create_tied_output(m, n_embd, n_vocab);
    }
    // Sized for all layers so the graphs can index it by layer number; attention layers keep a
    // record of null pointers.
    shortconv.assign(hparams.n_layer_all, tarn_shortconv_weights{});
    for (int il = 0; il < n_trunk; il++) {
        tarn_layer & layer = layers[il];
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        layer.ffn_gate = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE, "weight", il, {n_embd, n_ff});
        layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd});
        layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, n_ff});
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        if (hparams.is_recr(il)) {
            tarn_shortconv_weights & w = shortconv[il];
            // One kernel of l_cache taps per channel. The three slices of in_proj are n_embd wide
            // each, which also lets the stored state, n_embd channels wide, be joined to them.
            w.conv = tarn_arch_tensor(m, LLM_TENSOR_SHORTCONV_CONV, "weight", il,
                                      {(int64_t) hparams.n_shortconv_l_cache, n_embd});
            w.in_proj = tarn_arch_tensor(m, LLM_TENSOR_SHORTCONV_IN_PROJ, "weight", il, {n_embd, 3 * n_embd});
            w.out_proj = tarn_arch_tensor(m, LLM_TENSOR_SHORTCONV_OUT_PROJ, "weight", il, {n_embd, n_embd});
        } else {
            // The norm weights have the width of one head, so all heads of a layer share them.
            layer.attn_q_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_NORM, "weight", il, {n_embd_head_k});
            layer.attn_k_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K_NORM, "weight", il, {n_embd_head_k});
            create_tensor_qkv(m, layer, il, n_embd, n_embd, hparams.n_embd_k_gqa(il), hparams.n_embd_v_gqa(il), 0);
            layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_embd, n_embd});
        }
    }
    // Optional: a model without this output projection loads with both pointers null.
    dense_2_out_layers = tarn_arch_tensor(m, LLM_TENSOR_DENSE_2, "weight", -1, {n_embd, (int64_t) hparams.n_embd_out()},
                                          TENSOR_NOT_REQUIRED);
    dense_2_out_layers_b =
        tarn_arch_tensor(m, LLM_TENSOR_DENSE_2, "bias", -1, {(int64_t) hparams.n_embd_out()}, TENSOR_NOT_REQUIRED);
}

// A decision head takes precedence. The loader above refuses a window together with it, so the
// order of the two tests does not change the result there.
std::unique_ptr<llm_graph_context> tarn_model_lfm2::build_graph(const llm_graph_params & params) const {
    if (hparams.n_decision_layer > 0) {
        return std::make_unique<graph_decision>(params);
    }
    if (hparams.swa_type == TARN_SWA_TYPE_STANDARD) {
        return std::make_unique<graph<1>>(params);
    }
    return std::make_unique<graph<0>>(params);
}

// The template argument fixes the cache type, so of inp_kv and inp_iswa one stays null and must
// not be touched. Convolution layers use inp_rs in both kinds.
template <int kind> tarn_model_lfm2::graph<kind>::graph(const llm_graph_params & params) : llm_build_lfm_base(params) {
    tarn_require_memory(*this);
    const auto * self = static_cast<const tarn_model_lfm2 *>(model);
    struct nabla_tensor * inpL = build_inp_embd(model->tok_embd, 1.0f, false);
    cb(inpL, "model.embed_tokens", -1);
    // Places the embeddings in the graph ahead of the nodes built for the memory.
    nabla_graph_expand(gf, inpL);

    llm_graph_input_attn_kv * inp_kv = nullptr;
    llm_graph_input_attn_kv_iswa * inp_iswa = nullptr;
    llm_graph_input_rs * inp_rs = nullptr;
    if (kind == 0) {
        llm_graph_input_mem_hybrid * inp = build_inp_mem_hybrid();
        inp_kv = inp->get_attn();
        inp_rs = inp->get_recr();
    } else {
        llm_graph_input_mem_hybrid_iswa * inp = build_inp_mem_hybrid_iswa();
        inp_iswa = inp->get_attn();
        inp_rs = inp->get_recr();
    }
    const tarn_memory_recurrent_context * rctx = tarn_graph_recurrent_context(mctx);
    struct nabla_tensor * inp_pos = build_inp_pos();
    // Null when no selection of rows is needed; the last layer tests for it.
    struct nabla_tensor * inp_out_ids = build_inp_out_ids();
    const int64_t n_embd_head = hparams.n_embd_head_v(0);
    // The usual 1 / sqrt(head width) scale of the attention scores: a head of 64 gives 0.125.
    const float kq_scale = 1.0f / std::sqrt((float) n_embd_head);

    // Its own loop: layers without KV heads run a short convolution whose state lives in the memory.
    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[il];
        // The result may hold fewer slots than there are layers, so only those that exist are
        // filled.
        if ((size_t) il < res->t_layer_inp.size()) {
            res->t_layer_inp[il] = inpL;
        }
        struct nabla_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "model.layers.{}.operator_norm", il);
        if (hparams.is_recr(il)) {
            cur = build_shortconv_block(rctx, inp_rs, cur, self->shortconv[il], il);
        } else {
            NABLA_ASSERT(hparams.n_embd_v_gqa(il) == hparams.n_embd_k_gqa(il));
            llm_graph_qkv qkv;
            build_qkv_simple(qkv, layer, cur, n_embd_head, n_head, hparams.n_head_kv(il), il);
            // Normed before the rotation: the weight scales each dimension separately and the
            // rotation mixes dimensions, so swapping the two steps would change the scores.
            struct nabla_tensor * Q = build_norm(qkv.Q, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
            cb(Q, "model.layers.{}.self_attn.q_layernorm", il);
            struct nabla_tensor * K = build_norm(qkv.K, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
            cb(K, "model.layers.{}.self_attn.k_layernorm", il);
            Q = build_rope(Q, inp_pos, il);
            K = build_rope(K, inp_pos, il);
            if (kind == 0) {
                cur = build_attn(inp_kv, layer.wo, nullptr, layer.wo_s, Q, K, qkv.V, nullptr, nullptr, nullptr,
                                 kq_scale, il);
            } else {
                cur = build_attn_iswa(inp_iswa, layer.wo, nullptr, layer.wo_s, Q, K, qkv.V, nullptr, nullptr, nullptr,
                                      kq_scale, il);
            }
            cb(cur, "model.layers.{}.self_attn.out_proj", il);
        }
        // Rows are dropped only after the last attention or convolution, which still needs every
        // token. The residual must be cut alike or the addition below would not match: with 512
        // tokens and one output, both become one row and the feed-forward runs on that row alone.
        if (il == (int) n_layer - 1 && inp_out_ids != nullptr) {
            cur = nabla_get_rows(ctx0, cur, inp_out_ids);
            inpL = nabla_get_rows(ctx0, inpL, inp_out_ids);
        }
        struct nabla_tensor * ffn_inp = nabla_add(ctx0, inpL, cur);
        struct nabla_tensor * x = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
        cb(x, "model.layers.{}.ffn_norm", il);
        // Layers from n_layer_dense_lead on use experts. The size check lets the bias vector stay
        // empty, in which case null is passed.
        struct nabla_tensor * y =
            il < (int) hparams.n_layer_dense_lead
                ? build_ffn_no_bias(x, il)
                : build_moe_ffn_layer(x, (size_t) il < self->exp_probs_b.size() ? self->exp_probs_b[il] : nullptr, il);
        cb(y, "model.layers.{}.ffn_out", il);
        inpL = build_cvec(nabla_add(ctx0, ffn_inp, y), il);
        cb(inpL, "l_out", il);
    }
    struct nabla_tensor * cur = build_norm(inpL, model->output_norm, nullptr, LLM_NORM_RMS, -1);
    cb(cur, "result_norm", -1);
    // The normed states are published either way; the vocabulary projection is skipped when only
    // embeddings are wanted.
    res->t_embd = cur;
    if (!cparams.embeddings) {
        cur = build_lora_mm(model->output, cur, model->output_s);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
    }
}

// The constructor's body is visible only in this file, so both kinds are instantiated here for
// other files to link against.
template struct tarn_model_lfm2::graph<0>;
template struct tarn_model_lfm2::graph<1>;

// ---- the decision head ----

std::vector<bool> tarn_ubatch_media_flags(const tarn_ubatch & ubatch) {
    std::vector<bool> media(ubatch.n_tokens);
    for (uint32_t i = 0; i < ubatch.n_tokens; i++) {
        // Per-token types win when present: {0, 1, 0} reads as text, media, text. Without them, a
        // batch with token ids is all text.
        media[i] = ubatch.type != nullptr ? ubatch.type[i] != 0 : ubatch.token == nullptr;
    }
    return media;
}

// Compares each pair of tokens by their first sequence id and by kind. Positions play no part, so
// later tokens are visible as well.
std::vector<float> llm_graph_input_attn_media::values(const tarn_ubatch & ubatch, uint8_t mode) {
    const uint32_t n = ubatch.n_tokens;
    const std::vector<bool> media = tarn_ubatch_media_flags(ubatch);
    // Starts with everything hidden and opens the allowed pairs. A token can see itself in both
    // modes, so no row is entirely -inf, which would turn its softmax into NaN.
    std::vector<float> mask((size_t) n * n, -INFINITY);
    for (uint32_t i = 0; i < n; i++) {
        for (uint32_t j = 0; j < n; j++) {
            if (ubatch.seq_id[i][0] != ubatch.seq_id[j][0]) {
                continue;
            }
            // For a media token followed by a text token of one sequence, mode 0 gives the rows
            // {0, -inf} and {0, 0}: the text sees both, the media only itself. Mode 1 gives {0,
            // -inf} and {-inf, 0}.
            const bool visible = mode == 0 ? !(media[i] && !media[j]) : media[i] == media[j];
            if (visible) {
                mask[(size_t) i * n + j] = 0.0f;
            }
        }
    }
    return mask;
}

// The tensor's type was fixed when the graph was built, so the values are converted to match it;
// half precision can hold -inf. Rows are written query by query, with the keys along the first
// dimension.
void llm_graph_input_attn_media::set_input(const tarn_ubatch * ubatch) {
    const std::vector<float> mask = values(*ubatch, mode);
    NABLA_ASSERT(nabla_backend_buffer_is_host(self_attn_mask.raw->buffer));
    if (self_attn_mask.raw->type == NABLA_TYPE_F16) {
        std::vector<nabla_fp16_t> h(mask.size());
        for (size_t i = 0; i < mask.size(); i++) {
            h[i] = nabla_fp32_to_fp16(mask[i]);
        }
        nabla_backend_tensor_set(self_attn_mask.raw, h.data(), 0, h.size() * sizeof(nabla_fp16_t));
    } else {
        nabla_backend_tensor_set(self_attn_mask.raw, mask.data(), 0, mask.size() * sizeof(float));
    }
}

// Looks at neighbouring pairs, so the first token never has a predecessor and the last never a
// successor. The test i + 1 < n also keeps an empty batch out of the loop, where n - 1 would wrap
// around.
void llm_graph_input_conv_mask::values(const tarn_ubatch & ubatch, std::vector<float> & pred,
                                       std::vector<float> & succ) {
    const uint32_t n = ubatch.n_tokens;
    const std::vector<bool> media = tarn_ubatch_media_flags(ubatch);
    pred.assign(n, 0.0f);
    succ.assign(n, 0.0f);
    for (uint32_t i = 0; i + 1 < n; i++) {
        if (ubatch.seq_id[i][0] != ubatch.seq_id[i + 1][0] || ubatch.pos[i] + 1 != ubatch.pos[i + 1]) {
            continue;
        }
        pred[i + 1] = 1.0f;
        // The media token takes nothing from a text token after it, while pred still lets that
        // text take from the media. Media, media, text at positions 0, 1, 2 give pred {0, 1, 1}
        // and succ {1, 0, 0}.
        if (!(media[i] && !media[i + 1])) {
            succ[i] = 1.0f;
        }
    }
}

void llm_graph_input_conv_mask::set_input(const tarn_ubatch * ubatch) {
    std::vector<float> p;
    std::vector<float> s;
    values(*ubatch, p, s);
    nabla_backend_tensor_set(pred, p.data(), 0, p.size() * sizeof(float));
    nabla_backend_tensor_set(succ, s.data(), 0, s.size() * sizeof(float));
}

// Runs the trunk on all tokens, using explicit neighbour and attention masks instead of stored
// state, then repeats the head layers per question type and joins the scores.
tarn_model_lfm2::graph_decision::graph_decision(const llm_graph_params & params) : llm_graph_context(params) {
    const auto * self = static_cast<const tarn_model_lfm2 *>(model);
    const int64_t n_embd_head = hparams.n_embd_head_v(0);
    const int n_trunk = (int) (n_layer - hparams.n_decision_layer);
    const float kq_scale = 1.0f / std::sqrt((float) n_embd_head);

    struct nabla_tensor * inpL = build_inp_embd(model->tok_embd, 1.0f, false);
    cb(inpL, "model.embed_tokens", -1);
    struct nabla_tensor * inp_pos = build_inp_pos();
    struct nabla_tensor * inp_out_ids = build_inp_out_ids();

    auto make_media = [&](uint8_t mode) {
        auto inp = std::make_unique<llm_graph_input_attn_media>(hparams, cparams, mode);
        // Flash attention takes its mask in half precision; set_input reads the tensor's type back
        // to fill it accordingly.
        const nabla_type type = cparams.flash_attn ? NABLA_TYPE_F16 : NABLA_TYPE_F32;
        inp->self_attn_mask.raw = nabla_new_tensor_4d(ctx0, type, n_tokens, n_tokens, 1, 1);
        nabla_set_input(inp->self_attn_mask.raw);
        // The result object owns the input from here on; the raw pointer is kept only for building
        // the attention nodes.
        return static_cast<llm_graph_input_attn_media *>(res->add_input(std::move(inp)));
    };
    // The trunk lets text look at media, while the head keeps the two kinds apart.
    llm_graph_input_attn_media * media_trunk = make_media(0);
    llm_graph_input_attn_media * media_head = make_media(1);
    auto conv_mask = std::make_unique<llm_graph_input_conv_mask>();
    conv_mask->pred = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, 1, n_tokens);
    conv_mask->succ = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, 1, n_tokens);
    nabla_set_input(conv_mask->pred);
    nabla_set_input(conv_mask->succ);
    // Taken before the move below, which leaves conv_mask empty.
    struct nabla_tensor * pred = conv_mask->pred;
    struct nabla_tensor * succ = conv_mask->succ;
    res->add_input(std::move(conv_mask));

    // Its own loop: convolution and media-masked attention layers, then head layers run once per question.
    for (int il = 0; il < n_trunk; il++) {
        const tarn_layer & layer = model->layers[il];
        struct nabla_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "model.layers.{}.operator_norm", il);
        struct nabla_tensor * out = nullptr;
        if (hparams.is_recr(il)) {
            const tarn_shortconv_weights & w = self->shortconv[il];
            struct nabla_tensor * bcx = build_lora_mm(w.in_proj, cur);
            cb(bcx, "model.layers.{}.conv.in_proj", il);
            auto part = [&](int64_t k) {
                return nabla_view_2d(ctx0, bcx, n_embd, n_tokens, bcx->nb[1], (size_t) (k * n_embd) * bcx->nb[0]);
            };
            struct nabla_tensor * c = part(1);
            struct nabla_tensor * bx = nabla_mul(ctx0, part(0), part(2));
            // One zero column on each side of the token axis. With 4 tokens there are 6 columns:
            // prev starts at column 0 and next at column 2, so column i of each holds the token
            // before or after token i, or zeros at the ends.
            struct nabla_tensor * padded = nabla_pad_ext(ctx0, bx, 0, 0, 1, 1, 0, 0, 0, 0);
            struct nabla_tensor * prev = nabla_view_2d(ctx0, padded, n_embd, n_tokens, padded->nb[1], 0);
            struct nabla_tensor * next =
                nabla_view_2d(ctx0, padded, n_embd, n_tokens, padded->nb[1], 2 * padded->nb[1]);
            NABLA_ASSERT(hparams.n_shortconv_l_cache == 3);
            // Transposed and copied so each tap becomes one contiguous row of n_embd channel
            // weights.
            struct nabla_tensor * taps = nabla_cont(ctx0, nabla_transpose(ctx0, w.conv));   // [n_embd, 3]
            auto tap = [&](int64_t k) { return nabla_view_1d(ctx0, taps, n_embd, (size_t) k * taps->nb[1]); };
            // The middle tap weighs the token itself, tap 0 its predecessor and tap 2 its
            // successor. The [1, n] masks spread over all channels and zero a neighbour that
            // belongs to another sequence or is otherwise cut off, which padding at the batch ends
            // alone could not do.
            struct nabla_tensor * conv = nabla_mul(ctx0, bx, tap(1));
            conv = nabla_add(ctx0, conv, nabla_mul(ctx0, nabla_mul(ctx0, prev, tap(0)), pred));
            conv = nabla_add(ctx0, conv, nabla_mul(ctx0, nabla_mul(ctx0, next, tap(2)), succ));
            cb(conv, "model.layers.{}.conv.conv", il);
            out = build_lora_mm(w.out_proj, nabla_mul(ctx0, c, conv));
            cb(out, "model.layers.{}.conv.out_proj", il);
        } else {
            llm_graph_qkv qkv;
            build_qkv_simple(qkv, layer, cur, n_embd_head, n_head, hparams.n_head_kv(il), il);
            struct nabla_tensor * Q = build_norm(qkv.Q, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
            struct nabla_tensor * K = build_norm(qkv.K, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
            Q = build_rope(Q, inp_pos, il);
            K = build_rope(K, inp_pos, il);
            out = build_attn_no_cache(media_trunk, layer.wo, nullptr, layer.wo_s, Q, K, qkv.V, nullptr, nullptr,
                                      nullptr, kq_scale, il);
            cb(out, "model.layers.{}.self_attn.out_proj", il);
        }
        struct nabla_tensor * ffn_inp = nabla_add(ctx0, out, inpL);
        struct nabla_tensor * x = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
        struct nabla_tensor * y =
            build_ffn(x, layer.ffn_up, nullptr, layer.ffn_up_s, layer.ffn_gate, nullptr, layer.ffn_gate_s,
                      layer.ffn_down, nullptr, layer.ffn_down_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
        inpL = nabla_add(ctx0, ffn_inp, y);
        cb(inpL, "l_out", il);
    }
    // Keeps all tokens, since the head's attention still needs them; output rows are picked inside
    // the head.
    struct nabla_tensor * cur = build_norm(inpL, model->output_norm, nullptr, LLM_NORM_RMS, -1);
    cb(cur, "result_norm", -1);

    // three passes of the head layers, one per question type
    struct nabla_tensor * scores = nullptr;
    // The passes share the head's weights and the trunk result cur; only the type row added at the
    // start differs. The trunk is therefore built once.
    for (int64_t e = 0; e < 3; e++) {
        struct nabla_tensor * row =
            nabla_view_1d(ctx0, self->token_types, n_embd, (size_t) e * self->token_types->nb[1]);
        struct nabla_tensor * h = nabla_add(ctx0, cur, row);
        for (int il = n_trunk; il < (int) n_layer; il++) {
            const tarn_layer & layer = model->layers[il];
            struct nabla_tensor * a = build_norm(h, layer.attn_norm, layer.attn_norm_b, LLM_NORM_LAYER, il);
            cb(a, "attn_norm", il);
            llm_graph_qkv qkv;
            // Q and K go into the attention without rotation, unlike in the trunk.
            build_qkv_simple(qkv, layer, a, n_embd_head, hparams.n_head(il), hparams.n_head_kv(il), il);
            struct nabla_tensor * att = build_attn_no_cache(media_head, layer.wo, layer.bo, layer.wo_s, qkv.Q, qkv.K,
                                                            qkv.V, nullptr, nullptr, nullptr, kq_scale, il);
            cb(att, "kqv_out", il);
            // Cuts h, which belongs to this pass, and leaves cur whole for the next question type.
            if (il == (int) n_layer - 1 && inp_out_ids != nullptr) {
                att = nabla_get_rows(ctx0, att, inp_out_ids);
                h = nabla_get_rows(ctx0, h, inp_out_ids);
            }
            struct nabla_tensor * o = nabla_add(ctx0, att, h);
            cb(o, "ffn_inp", il);
            struct nabla_tensor * f = build_norm(o, layer.ffn_norm, layer.ffn_norm_b, LLM_NORM_LAYER, il);
            cb(f, "ffn_norm", il);
            struct nabla_tensor * u =
                build_ffn(f, layer.ffn_up, layer.ffn_up_b, nullptr, nullptr, nullptr, nullptr, layer.ffn_down,
                          layer.ffn_down_b, nullptr, nullptr, LLM_FFN_RELU, LLM_FFN_SEQ, il);
            h = nabla_add(ctx0, u, o);
        }
        struct nabla_tensor * n = build_norm(h, self->dec_cls_norm, self->dec_cls_norm_b, LLM_NORM_LAYER, -1);
        struct nabla_tensor * sc =
            nabla_gelu_erf(ctx0, nabla_add(ctx0, build_lora_mm(self->dec_cls, n), self->dec_cls_b));
        sc = nabla_add(ctx0, build_lora_mm(self->dec_cls_out, sc), self->dec_cls_out_b);
        // Each pass gives [1, n_out], and joining along the first dimension yields [3, n_out] with
        // the question types in the order of the token_types rows.
        scores = scores == nullptr ? sc : nabla_concat(ctx0, scores, sc, 0);
    }
    cb(scores, "decision_scores", -1);
    // The scores leave through the embedding output, three values per output token; this graph
    // sets no logits.
    res->t_embd = scores;
    nabla_graph_expand(gf, scores);
}

// A const object at namespace scope is local to its file by default; extern makes the record
// visible to other files.
extern const tarn_arch_record tarn_arch_record_lfm2 = {{LLM_ARCH_LFM2}, tarn_arch_make<tarn_model_lfm2>};
