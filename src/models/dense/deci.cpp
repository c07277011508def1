// "deci": a decoder whose layers differ in head counts and feed-forward width. A layer attends
// (with KV heads), replaces attention with one output projection of its normed input (heads but
// no KV heads), has no attention at all (no heads), and may have no feed-forward block.
#include "dense.h"

#include <cmath>

// Loads and builds a decoder in which the head count, KV head count and feed-forward width of each
// layer decide which parts it has. The loader creates only the main weights a layer's form needs,
// and the graph repeats the same zero tests, so the two must change together. In the graph, cur
// carries the result and inpSA the residual. A layer with neither block hands its input on, apart
// from row selection and the control vector.
void tarn_model_deci::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    type = tarn_size_label(hparams.n_layer(), {{32, "7B"}, {80, "70B"}, {162, "405B"}});
}

void tarn_model_deci::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    // The head size comes from layer 0 and holds for all layers; only the number of heads varies.
    const int64_t hd = hparams.n_embd_head_k(0);
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    tarn_create_tied_output(m, n_embd, n_vocab);
    for (int il = 0; il < (int) hparams.n_layer_all; il++) {
        tarn_layer & layer = layers[il];
        const int64_t n_head = hparams.n_head(il);
        const int64_t n_ff = hparams.n_ff(il);
        // KV heads are tested first, then heads. For example, 32 heads with 8 KV heads give full
        // attention, 32 with 0 give the single projection, and 0 with 0 create neither a norm nor
        // a projection.
        if (hparams.n_head_kv(il) != 0) {
            layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
            create_tensor_qkv(m, layer, il, n_embd, hd * n_head, hparams.n_embd_k_gqa(il), hparams.n_embd_v_gqa(il), 0);
            layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {hd * n_head, n_embd});
        } else if (n_head != 0) {
            layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
            // The matrix is square because it reads the normed input directly, not the joined
            // heads, whose width would be hd * n_head.
            layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_embd, n_embd});
        }
        layer.bo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "bias", il, {n_embd}, TENSOR_NOT_REQUIRED);
        // With a width of 0 the layer has no feed-forward norm, and the graph skips the whole
        // block by the same test.
        if (n_ff != 0) {
            layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        }
        tarn_create_rope_factors(m, layer, il, hparams.n_rot(0));
        if (n_ff != 0) {
            tarn_create_dense_ffn(m, layer, il, n_ff);
        }
        layer.ffn_gate_b = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE, "bias", il, {n_ff}, TENSOR_NOT_REQUIRED);
        layer.ffn_down_b = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "bias", il, {n_embd}, TENSOR_NOT_REQUIRED);
        layer.ffn_up_b = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "bias", il, {n_ff}, TENSOR_NOT_REQUIRED);
    }
}

std::unique_ptr<llm_graph_context> tarn_model_deci::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_deci::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    tarn_require_head_sizes(*this, true);
    tarn_require_memory(*this);
    const int64_t n_embd_head = hparams.n_embd_head_v(0);
    struct nabla_tensor * inpL = build_inp_embd(model->tok_embd);
    struct nabla_tensor * inp_pos = build_inp_pos();
    llm_graph_input_attn_kv * inp_attn = build_attn_inp_kv();
    struct nabla_tensor * inp_out_ids = build_inp_out_ids();
    // One scale serves all layers, since the head size does not vary: 64 values per head give
    // 0.125.
    const float kq_scale = 1.0f / std::sqrt((float) n_embd_head);

    // Its own loop: a layer may lack its attention, its keys and values or its feed-forward block.
    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[il];
        const int64_t nh_kv = hparams.n_head_kv(il);
        const int64_t nh = hparams.n_head(il);
        const int64_t nff = hparams.n_ff(il);
        // Both names start at the layer input, so a layer without heads reaches the feed-forward
        // step with its input in cur.
        struct nabla_tensor * cur = inpL;
        struct nabla_tensor * inpSA = inpL;
        if (nh != 0) {
            cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            if (nh_kv != 0) {
                llm_graph_qkv qkv;
                // The head counts of this layer are passed on, not those of layer 0, so the split
                // matches the widths used when loading.
                build_qkv_simple(qkv, layer, cur, n_embd_head, nh, nh_kv, il);
                struct nabla_tensor * Q = build_rope(qkv.Q, inp_pos, il);
                struct nabla_tensor * K = build_rope(qkv.K, inp_pos, il);
                cb(Q, "Qcur", il);
                cb(K, "Kcur", il);
                cb(qkv.V, "Vcur", il);
                cur = build_attn(inp_attn, layer.wo, layer.bo, layer.wo_s, Q, K, qkv.V, nullptr, nullptr, nullptr,
                                 kq_scale, il);
            } else {
                // No positions, keys or values are involved: each token is projected on its own,
                // and the result still joins the residual sum below.
                cur = build_lora_mm(layer.wo, cur);
                cb(cur, "wo", il);
            }
        }
        // Rows are cut after attention, which needs all tokens, and outside the head test, so a
        // last layer without heads is cut too. Both tensors use the same ids to stay equal in
        // token count.
        if (il == (int) n_layer - 1 && inp_out_ids != nullptr) {
            cur = nabla_get_rows(ctx0, cur, inp_out_ids);
            inpSA = nabla_get_rows(ctx0, inpL, inp_out_ids);
        }
        // Without heads the layer input passes on unchanged (cur is inpSA then).
        struct nabla_tensor * ffn_inp = cur;
        // The sum needs a real attention or projection result. Without heads cur holds the input
        // itself, and adding inpSA would double it.
        if (nh != 0) {
            ffn_inp = nabla_add(ctx0, cur, inpSA);
            if (nff != 0) {
                cb(ffn_inp, "ffn_inp", il);
            }
        }
        if (nff != 0) {
            cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            cur = build_ffn(cur, layer.ffn_up, layer.ffn_up_b, nullptr, layer.ffn_gate, layer.ffn_gate_b, nullptr,
                            layer.ffn_down, layer.ffn_down_b, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            cb(cur, "ffn_out", il);
            // The second residual adds ffn_inp, which already contains the attention result, and
            // not the original layer input.
            cur = nabla_add(ctx0, cur, ffn_inp);
            cb(cur, "ffn_out", il);
        } else {
            // A layer without a feed-forward block keeps its attention: residual plus attention.
            cur = ffn_inp;
        }
        // Applied to every layer, including one with neither attention nor feed-forward block.
        cur = build_cvec(cur, il);
        cb(cur, "l_out", il);
        inpL = cur;
    }
    // The rows were already selected in the last layer, so inpL holds only the requested tokens
    // here when ids were given.
    tarn_moe_decoder_output(*this, inpL);
}

extern const tarn_arch_record tarn_arch_record_deci = {{LLM_ARCH_DECI}, tarn_arch_make<tarn_model_deci>};
