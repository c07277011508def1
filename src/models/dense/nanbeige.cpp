// "nanbeige": a dense RMS-normed rotary decoder whose stored layers may run several passes. The
// repetition is set up at load (layer count, per-layer values and weight records), so the cache,
// the builder and the per-layer accessors see an ordinary decoder of phys * loops layers; between
// passes the hidden state may be normed with the final norm's weights.
#include "dense.h"

#include <cmath>
#include <stdexcept>

// Runs the stored trunk layers n_loops times by presenting them as n_layer_phys * n_loops logical
// layers. load_arch_hparams has to come first: it fixes n_layer_phys and n_loops, which
// load_arch_tensors, weight_layer and the graph constructor all read. Weights are created for the
// first pass alone and their records are then copied to the later ones. The graph walks the
// logical layers in one flat loop, so a pass boundary shows up only as a test on the layer index.
void tarn_model_nanbeige::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    uint32_t n_loops_u = 1;
    ml.get_key(LLM_KV_NUM_LOOPS, n_loops_u, false);
    // An absent key leaves the count at 1, a single plain pass. A stored 0 is refused;
    // graph_nodes_per_tensor multiplies by this count and would return 0.
    if (!(n_loops_u >= 1)) {
        throw std::runtime_error("n_loops_u >= 1");
    }
    skip_loop_final_norm = false;
    ml.get_key(LLM_KV_SKIP_LOOP_FINAL_NORM, skip_loop_final_norm, false);
    // Has to be read before n_layer_all is enlarged below, while the count is still that of the
    // stored layers.
    n_layer_phys = (int32_t) hparams.n_layer();
    // The factors are widened to size_t before multiplying, so with a 64-bit size_t the product
    // cannot wrap at 32 bits and slip under the limit. The copies below write up to index product
    // - 1, so this check must precede them.
    if (!((size_t) n_layer_phys * (size_t) n_loops_u <= (size_t) TARN_MAX_LAYERS)) {
        throw std::runtime_error("(size_t) n_layer_phys * (size_t) n_loops_u <= (size_t) TARN_MAX_LAYERS");
    }
    n_loops = n_loops_u;
    if (n_loops > 1) {
        for (uint32_t p = 1; p < n_loops; p++) {
            for (int32_t j = 0; j < n_layer_phys; j++) {
                // With 4 stored layers and 3 loops, the values of layer 1 go to index 5 for p = 1
                // and to index 9 for p = 2.
                const size_t dst = (size_t) j + (size_t) p * (size_t) n_layer_phys;
                hparams.n_head_arr[dst] = hparams.n_head_arr[j];
                hparams.n_head_kv_arr[dst] = hparams.n_head_kv_arr[j];
                hparams.n_ff_arr[dst] = hparams.n_ff_arr[j];
                hparams.swa_layers[dst] = hparams.swa_layers[j];
                hparams.recurrent_layer_arr[dst] = hparams.recurrent_layer_arr[j];
            }
        }
        // Four stored layers with three loops count as 12 from here on. Code that needs the stored
        // count must use n_layer_phys instead.
        hparams.n_layer_all = (uint32_t) n_layer_phys * n_loops;
    }
    type = tarn_model_type_code("?B");
}

// With 4 stored layers, logical layer 9 maps to 9 % 4 = 1. While n_layer_phys is still 0 the index
// is returned unchanged, which also avoids a modulo by zero.
uint32_t tarn_model_nanbeige::weight_layer(uint32_t il) const {
    // the logical layers of later passes sit with the physical layer whose weights they use
    return n_layer_phys > 0 ? il % (uint32_t) n_layer_phys : il;
}

void tarn_model_nanbeige::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const tarn_hparams & hp = hparams;
    const int64_t n_embd = hp.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    // Tensors are requested for the stored layers only; looping to the enlarged count would ask
    // for block numbers that belong to no stored layer.
    const int phys = n_layer_phys > 0 ? n_layer_phys : (int) hp.n_layer();

    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    tarn_create_tied_output(m, n_embd, n_vocab);

    for (int il = 0; il < phys; il++) {
        tarn_layer & layer = layers[il];
        const int64_t n_head = hp.n_head(il);
        const int64_t n_embd_head_k = hp.n_embd_head_k(il);
        const int64_t n_ff = hp.n_ff(il);
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        create_tensor_qkv(m, layer, il, n_embd, n_embd_head_k * n_head, hp.n_embd_k_gqa(il), hp.n_embd_v_gqa(il), 0);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_embd_head_k * n_head, n_embd});
        // Holds one frequency per rotated pair, hence n_rot / 2. It is optional, and each layer
        // after the first passes TENSOR_DUPLICATED because it requests the tensor again.
        layer.rope_freqs = tarn_arch_tensor(m, LLM_TENSOR_ROPE_FREQS, "weight", il, {hp.n_rot(il) / 2},
                                            TENSOR_NOT_REQUIRED | (il != 0 ? TENSOR_DUPLICATED : 0));
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        layer.ffn_gate = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE, "weight", il, {n_embd, n_ff});
        layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, n_ff});
        layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd});
    }
    // later passes share the weight records of the physical layers; nothing is loaded twice
    for (uint32_t p = 1; p < n_loops; p++) {
        for (int j = 0; j < phys; j++) {
            // This assignment copies the whole record once, so layer j must be complete by now. A
            // field set on it afterwards would not reach the later passes.
            layers[(size_t) j + (size_t) p * (size_t) phys] = layers[(size_t) j];
        }
    }
}

std::unique_ptr<llm_graph_context> tarn_model_nanbeige::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_nanbeige::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    tarn_require_head_sizes(*this, false);
    tarn_require_memory(*this);
    const auto * self = static_cast<const tarn_model_nanbeige *>(model);
    // Layer 0's head size serves every layer, both in the QKV split and in the attention scale.
    const int64_t n_embd_head = hparams.n_embd_head_v(0);
    const int phys = self->n_layer_phys > 0 ? self->n_layer_phys : (int) n_layer;
    const uint32_t loops = self->n_loops;

    struct nabla_tensor * inpL = build_inp_embd(model->tok_embd, 1.0f, false);
    struct nabla_tensor * inp_pos = build_inp_pos();
    llm_graph_input_attn_kv * inp_attn = build_attn_inp_kv();
    // A nonzero f_attention_scale replaces the usual factor; otherwise a head size of 64 gives 1 /
    // 8 = 0.125.
    const float kq_scale =
        hparams.f_attention_scale != 0.0f ? hparams.f_attention_scale : 1.0f / std::sqrt((float) n_embd_head);
    struct nabla_tensor * inp_out_ids = build_inp_out_ids();

    // Its own loop: the stack loops over its layers, norming the state with the output norm between passes.
    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[il];
        // Records the state before this layer's attention norm. For the first layer of a later
        // pass that is the state after the loop norm, if one was applied.
        if ((size_t) il < res->t_layer_inp.size()) {
            res->t_layer_inp[il] = inpL;
        }
        struct nabla_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "attn_norm", il);

        llm_graph_qkv qkv;
        build_qkv_simple(qkv, layer, cur, n_embd_head, n_head, n_head_kv, il);
        struct nabla_tensor * Q = build_rope(qkv.Q, inp_pos, il);
        struct nabla_tensor * K = build_rope(qkv.K, inp_pos, il);
        cb(Q, "Qcur", il);
        cb(K, "Kcur", il);
        cb(qkv.V, "Vcur", il);
        // every logical layer writes its own cache entries, so passes see different keys and values
        cur =
            build_attn(inp_attn, layer.wo, layer.bo, layer.wo_s, Q, K, qkv.V, nullptr, nullptr, nullptr, kq_scale, il);
        cb(cur, "attn_out", il);
        // Only the last logical layer may drop the tokens that need no output, and only after its
        // attention, since earlier layers and passes still need keys and values for all tokens.
        // The residual is cut with the same row ids, or the addition below would pair different
        // tokens.
        if (il == (int) n_layer - 1 && inp_out_ids != nullptr) {
            cur = nabla_get_rows(ctx0, cur, inp_out_ids);
            inpL = nabla_get_rows(ctx0, inpL, inp_out_ids);
        }
        struct nabla_tensor * ffn_inp = nabla_add(ctx0, cur, inpL);
        cb(ffn_inp, "ffn_inp", il);
        cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "ffn_norm", il);
        cur = build_ffn(cur, layer.ffn_up, layer.ffn_up_b, layer.ffn_up_s, layer.ffn_gate, layer.ffn_gate_b,
                        layer.ffn_gate_s, layer.ffn_down, layer.ffn_down_b, layer.ffn_down_s, nullptr, LLM_FFN_SILU,
                        LLM_FFN_PAR, il);
        cb(cur, "ffn_out", il);
        cur = nabla_add(ctx0, cur, ffn_inp);
        cb(cur, "ffn_out", il);
        cur = build_cvec(cur, il);
        cb(cur, "l_out", il);
        inpL = cur;
        // With 4 stored layers and 12 logical ones this holds after il = 3 and il = 7. It is false
        // at il = 11, because the norm after the loop uses the same weights and the last state
        // would otherwise be normed twice.
        if (loops > 1 && (il + 1) % phys == 0 && il + 1 < (int) n_layer && !self->skip_loop_final_norm) {
            inpL = build_norm(inpL, model->output_norm, nullptr, LLM_NORM_RMS, il);
            cb(inpL, "loop_norm", il);
        }
    }
    struct nabla_tensor * cur = build_norm(inpL, model->output_norm, nullptr, LLM_NORM_RMS, -1);
    cb(cur, "result_norm", -1);
    // The embedding result is the normed state, taken before cur is overwritten with the logits.
    res->t_embd = cur;
    cur = build_lora_mm(model->output, cur, model->output_s);
    cb(cur, "result_output", -1);
    res->t_logits = cur;
}

// The extern is needed: a const object at namespace scope has internal linkage in C++ by default,
// and other source files could not refer to the record.
extern const tarn_arch_record tarn_arch_record_nanbeige = {{LLM_ARCH_NANBEIGE}, tarn_arch_make<tarn_model_nanbeige>};
