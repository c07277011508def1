// "ricursive": sliding-window layers with rotary positions interleaved with global layers without
// any positional encoding, a contract the loader checks strictly. Sandwich RMS norms, per-head Q/K
// norms, a clamped SwiGLU block, and two options every layer has or none: a sigmoid gate on the
// attention output and a value projection reading a learned blend of the normed layer input and
// the input embeddings.
#include "sliding-window.h"

#include <cmath>
#include <stdexcept>
#include <string>

// Each step relies on the one before it. The hyper-parameters are read and checked first, the
// tensors are then shaped from them, and the graph constructor wires the layers without repeating
// those checks. The member vectors filled by load_arch_tensors are indexed by layer and read back
// through a cast of the model pointer, where a null entry turns the gate or the value blend off.
// Within the graph, inpL carries the residual stream from layer to layer, while x0 stays fixed so
// that any layer can mix the embeddings into its values.
void tarn_model_ricursive::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    ml.get_key(LLM_KV_EMBEDDING_SCALE, hparams.f_embedding_scale, false);
    ml.get_key_or_arr(LLM_KV_SWIGLU_CLAMP, hparams.swiglu_clamp, hparams.n_layer_all, false);
    for (uint32_t il = 0; il < hparams.n_layer_all; il++) {
        const float v = hparams.swiglu_clamp[il];
        // NaN compares false with everything, so the test against zero alone would let it pass;
        // isfinite stops it together with the infinities. Zero is accepted on purpose: the graph
        // tests limit > 0 and takes the unclamped SwiGLU for it.
        if (!std::isfinite(v) || v < 0.0f) {
            throw std::runtime_error(tarn_format(
                "ricursive: swiglu_clamp for layer %u must be finite and non-negative, got %g", il, (double) v));
        }
    }
    // The graph reshapes Q, K and V with one head size, taken from the value side, although Q and
    // K are shaped from the key side. With unequal lengths the element counts would not fit.
    if (hparams.n_embd_head_k_full != hparams.n_embd_head_v_full) {
        throw std::runtime_error("ricursive: key_length and value_length must be equal");
    }
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hparams.n_swa);
    if (hparams.n_swa == 0) {
        throw std::runtime_error("ricursive: sliding_window must be > 0");
    }
    hparams.swa_type = TARN_SWA_TYPE_STANDARD;
    const uint32_t n_layer = hparams.n_layer();
    const std::string pattern_key = ml.kv(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN);
    const int64_t kid = nabf_find_key(ml.meta, pattern_key.c_str());
    // Only an array is measured here: with 80 layers, an array of 79 entries is refused. A missing
    // key or a scalar skips the check and is left to the loader call below.
    if (kid >= 0 && nabf_get_kv_type(ml.meta, kid) == NABF_TYPE_ARRAY) {
        const uint32_t n = (uint32_t) nabf_get_arr_n(ml.meta, kid);
        if (n != n_layer) {
            throw std::runtime_error(
                tarn_format("ricursive: sliding_window_pattern has %u entries, expected %u", n, n_layer));
        }
    }
    tarn_load_swa_layers(hparams, ml, 5, false);
    if (!hparams.is_swa_any()) {
        throw std::runtime_error("ricursive: no sliding window layer, the model would have no positional encoding");
    }
    // The window layers serve as the default, so a file without a rope pattern satisfies the check
    // below by itself. The assignment has to come after the window layers are loaded and before
    // the optional read that may replace it.
    hparams.rope_layers = hparams.swa_layers;
    ml.get_key_or_arr(LLM_KV_ATTENTION_ROPE_PATTERN, hparams.rope_layers, n_layer, false);
    for (uint32_t il = 0; il < n_layer; il++) {
        // The two flags must agree in both directions. A windowed layer without rotation and a
        // global layer with it are both refused, and the message names which of the two was found.
        if (hparams.has_rope(il) != hparams.is_swa(il)) {
            throw std::runtime_error(tarn_format("ricursive: layer %u has %s but %s", il,
                                                 hparams.has_rope(il) ? "RoPE" : "no RoPE",
                                                 hparams.is_swa(il) ? "a sliding window" : "no sliding window"));
        }
    }
    // Defaults go in before the optional read, so without the key the windowed layers rotate with
    // the model's own base. Only the base can be overridden here; the scale always follows the
    // trained one.
    hparams.freq_base_swa = hparams.freq_base_train;
    hparams.freq_scale_swa = hparams.freq_scale_train;
    ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hparams.freq_base_swa, false);
    type = tarn_size_label(n_layer, {{80, "65B"}});
}

void tarn_model_ricursive::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    tarn_create_tied_output(m, n_embd, n_vocab);
    // The vectors span n_layer_all while the loop below runs to n_layer(), so any entries in
    // between stay null.
    const size_t n_all = hparams.n_layer_all;
    attn_gate.assign(n_all, nullptr);
    attn_gate_s.assign(n_all, nullptr);
    attn_vres_lambda.assign(n_all, nullptr);
    attn_post_norm.assign(n_all, nullptr);
    ffn_post_norm.assign(n_all, nullptr);
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        const int64_t hk = hparams.n_embd_head_k(il);
        // The attention width is head size times head count and need not equal n_embd: 128 * 32
        // gives 4096 whatever the hidden width. That is why wo maps n_q back to n_embd.
        const int64_t n_q = hk * hparams.n_head(il);
        const int64_t n_ff = hparams.n_ff(il);
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        layer.wq = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q, "weight", il, {n_embd, n_q});
        layer.wk = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K, "weight", il, {n_embd, (int64_t) hparams.n_embd_k_gqa(il)});
        layer.wv = tarn_arch_tensor(m, LLM_TENSOR_ATTN_V, "weight", il, {n_embd, (int64_t) hparams.n_embd_v_gqa(il)});
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_q, n_embd});
        // The weight has the length of one head and is shared by all heads of the layer, so Q and
        // K must be split into heads before it can be applied.
        layer.attn_q_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_NORM, "weight", il, {hk});
        layer.attn_k_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K_NORM, "weight", il, {hk});
        // The gate yields n_q values, one for each channel of the attention result before wo, so
        // the two can be multiplied element by element.
        attn_gate[il] = tarn_arch_tensor(m, LLM_TENSOR_ATTN_GATE, "weight", il, {n_embd, n_q}, TENSOR_NOT_REQUIRED);
        attn_gate_s[il] = attn_gate[il] != nullptr
                              ? tarn_arch_tensor(m, LLM_TENSOR_ATTN_GATE, "scale", il, {1}, TENSOR_NOT_REQUIRED)
                              : nullptr;
        // A single number per layer, kept before its sigmoid; the graph turns it into a blend
        // weight between 0 and 1.
        attn_vres_lambda[il] = tarn_arch_tensor(m, LLM_TENSOR_ATTN_VRES_LAMBDA, "weight", il, {1}, TENSOR_NOT_REQUIRED);
        attn_post_norm[il] = tarn_arch_tensor(m, LLM_TENSOR_POST_ATTENTION_NORM, "weight", il, {n_embd});
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        layer.ffn_gate = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE, "weight", il, {n_embd, n_ff});
        layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, n_ff});
        layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd});
        ffn_post_norm[il] = tarn_arch_tensor(m, LLM_TENSOR_POST_FFW_NORM, "weight", il, {n_embd});
    }
    // The graph tests each layer separately, so a file lacking one gate would still build and run
    // that layer ungated. Comparing with layer 0 turns this into a load error.
    for (uint32_t il = 1; il < hparams.n_layer(); il++) {
        if ((attn_gate[il] != nullptr) != (attn_gate[0] != nullptr)) {
            throw std::runtime_error(tarn_format(
                "ricursive: attn_gate must be present in all layers or in none (layers 0 and %d differ)", (int) il));
        }
    }
    // The same holds for the blend: a layer without its lambda would quietly read its values from
    // the normed input alone.
    for (uint32_t il = 1; il < hparams.n_layer(); il++) {
        if ((attn_vres_lambda[il] != nullptr) != (attn_vres_lambda[0] != nullptr)) {
            throw std::runtime_error(tarn_format(
                "ricursive: attn_vres_lambda must be present in all layers or in none (layers 0 and %d differ)",
                (int) il));
        }
    }
}

std::unique_ptr<llm_graph_context> tarn_model_ricursive::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_ricursive::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    tarn_require_memory(*this);
    const auto * self = static_cast<const tarn_model_ricursive *>(model);
    const int64_t n_embd_head = hparams.n_embd_head_v(0);
    const int64_t nh = hparams.n_head(0);
    const int64_t nkv = hparams.n_head_kv(0);
    // The usual dot-product scale, so that scores do not grow with the head size; a head of 64
    // gives 1/8.
    const float kq_scale = 1.0f / std::sqrt((float) n_embd_head);

    struct nabla_tensor * x0 = build_inp_embd(model->tok_embd, 1.0f);
    // From here the two names part: inpL is reassigned at the end of each layer, x0 never is.
    struct nabla_tensor * inpL = x0;
    struct nabla_tensor * inp_pos = build_inp_pos();
    llm_graph_input_attn_kv_iswa * inp_attn = build_attn_inp_kv_iswa();
    struct nabla_tensor * out_ids = build_inp_out_ids();

    // Its own loop: V reads a blend of the normed input and the raw input rows, and the SwiGLU is clamped.
    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[il];
        res->t_layer_inp[il] = inpL;
        struct nabla_tensor * h = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(h, "attn_norm", il);
        struct nabla_tensor * Q = build_lora_mm(layer.wq, h, layer.wq_s);
        struct nabla_tensor * K = build_lora_mm(layer.wk, h, layer.wk_s);
        struct nabla_tensor * vin = h;
        if (self->attn_vres_lambda[il] != nullptr) {
            // a blend of the normed layer input and the raw input embeddings
            struct nabla_tensor * s = nabla_sigmoid(ctx0, self->attn_vres_lambda[il]);
            // Computes x0 + s * (h - x0), so s = 1 gives h and s = 0 gives the embeddings. A
            // lambda of 0 means s = 0.5: with h = 3 and x0 = 1 the result is 2. Only V reads this
            // blend; Q, K and the gate stay on h.
            vin = nabla_add(ctx0, x0, nabla_mul(ctx0, nabla_sub(ctx0, h, x0), s));
            cb(vin, "vres_in", il);
        }
        struct nabla_tensor * V = build_lora_mm(layer.wv, vin, layer.wv_s);
        Q = nabla_reshape_3d(ctx0, Q, n_embd_head, nh, n_tokens);
        K = nabla_reshape_3d(ctx0, K, n_embd_head, nkv, n_tokens);
        V = nabla_reshape_3d(ctx0, V, n_embd_head, nkv, n_tokens);
        Q = build_norm(Q, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
        cb(Q, "Qcur_normed", il);
        K = build_norm(K, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
        cb(K, "Kcur_normed", il);
        // There is no branch for unrotated layers here. The layer index goes to build_rope, and
        // the rope_layers table fixed at load tells the two kinds apart.
        Q = build_rope(Q, inp_pos, il);
        K = build_rope(K, inp_pos, il);
        cb(Q, "Qcur", il);
        cb(K, "Kcur", il);
        cb(V, "Vcur", il);
        // The output projection is passed as null because the gate must act on the heads' result
        // first; wo is applied by hand further down.
        struct nabla_tensor * cur =
            build_attn_iswa(inp_attn, nullptr, nullptr, nullptr, Q, K, V, nullptr, nullptr, nullptr, kq_scale, il);
        cb(cur, "attn_out", il);
        if (self->attn_gate[il] != nullptr) {
            // The gate is computed from h, the same normed input that Q and K use, and not from
            // the attention result it scales.
            struct nabla_tensor * g = nabla_sigmoid(ctx0, build_lora_mm(self->attn_gate[il], h, self->attn_gate_s[il]));
            cb(g, "attn_gate", il);
            cur = nabla_mul(ctx0, cur, g);
            cb(cur, "attn_gated", il);
        }
        cur = build_lora_mm(layer.wo, cur, layer.wo_s);
        // In the last layer only the requested rows go on, which spares the feed-forward and the
        // head the others. The cut waits until after attention and gate, which work on all tokens,
        // and it must hit cur and inpL alike or the residual sum below would pair different rows.
        if (il == (int) n_layer - 1 && out_ids != nullptr) {
            cur = nabla_get_rows(ctx0, cur, out_ids);
            inpL = nabla_get_rows(ctx0, inpL, out_ids);
        }
        // The norm is applied to the branch before the sum, so the residual stream itself is not
        // normalised; the feed-forward branch is handled the same way.
        cur = build_norm(cur, self->attn_post_norm[il], nullptr, LLM_NORM_RMS, il);
        cb(cur, "attn_post_norm", il);
        struct nabla_tensor * ffn_inp = nabla_add(ctx0, cur, inpL);
        cb(ffn_inp, "ffn_inp", il);
        struct nabla_tensor * x = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
        cb(x, "ffn_norm", il);
        struct nabla_tensor * gate = build_lora_mm(layer.ffn_gate, x, layer.ffn_gate_s);
        struct nabla_tensor * up = build_lora_mm(layer.ffn_up, x, layer.ffn_up_s);
        const float limit = hparams.swiglu_clamp[il];
        struct nabla_tensor * a =
            limit > 0.0f ? nabla_swiglu_clamp_split(ctx0, gate, up, limit) : nabla_swiglu_split(ctx0, gate, up);
        cb(a, "ffn_swiglu", il);
        struct nabla_tensor * y = build_lora_mm(layer.ffn_down, a, layer.ffn_down_s);
        cb(y, "ffn_out", il);
        y = build_norm(y, self->ffn_post_norm[il], nullptr, LLM_NORM_RMS, il);
        cb(y, "ffn_post_norm", il);
        inpL = build_cvec(nabla_add(ctx0, y, ffn_inp), il);
        cb(inpL, "l_out", il);
    }
    // If rows were selected in the last layer, inpL now holds just those, so embeddings and logits
    // have one row per requested output.
    struct nabla_tensor * cur = build_norm(inpL, model->output_norm, nullptr, LLM_NORM_RMS, -1);
    cb(cur, "result_norm", -1);
    res->t_embd = cur;
    cur = build_lora_mm(model->output, cur, model->output_s);
    cb(cur, "result_output", -1);
    res->t_logits = cur;
}

// A const object at namespace scope has internal linkage in C++, so without extern this record
// could not be referenced from another source file.
extern const tarn_arch_record tarn_arch_record_ricursive = {{LLM_ARCH_RICURSIVE}, tarn_arch_make<tarn_model_ricursive>};
