// "smallthinker": a router fed by the layer input, ReLU-gated experts with the file's gating
// function, and an optional interleaved sliding window whose full-attention layers skip rope.
#include "experts.h"

#include <cmath>
#include <stdexcept>

// Reads the hyperparameters, creates the weights and builds the compute graph of a
// mixture-of-experts decoder. load_arch_hparams has to run first: the tensor shapes come from the
// sizes it fills in, and the swa_type it sets is what build_graph uses to pick one of two graph
// instantiations. In each layer the router scores the tokens before attention runs, and those
// scores are carried past the attention block to the experts of the same layer.
void tarn_model_smallthinker::load_arch_hparams(tarn_model_loader & ml) {
    uint32_t n_swa = 0;
    // The key is optional; a missing key and a stored 0 both mean that there is no window.
    const bool windowed = ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, n_swa, false) && n_swa != 0;
    if (windowed) {
        hparams.swa_type = TARN_SWA_TYPE_STANDARD;
        // the stored window is not the one the model was trained with
        hparams.n_swa = 4096;
        tarn_load_swa_layers(hparams, ml, 4, true);
        // Seeded before the optional read below, so a file without its own windowed base keeps the
        // training base. In the other order the seed would overwrite the file's value.
        hparams.freq_base_swa = hparams.freq_base_train;
        hparams.freq_scale_swa = hparams.freq_scale_train;
        ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hparams.freq_base_swa, false);
    } else {
        hparams.swa_type = TARN_SWA_TYPE_NONE;
        // A step equal to the layer count marks "no layer skips rope". The loop below tests for it
        // first, since il % step alone would still switch rope off for layer 0.
        hparams.n_no_rope_layer_step = hparams.n_layer();
    }
    tarn_qwen_read_expert_width(hparams, ml);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    ml.get_key(LLM_KV_EXPERT_GATING_FUNC, hparams.expert_gating_func, false);
    // the expert block has no gating function 0: a file without one cannot be run
    if (hparams.expert_gating_func == 0) {
        throw std::runtime_error("smallthinker model has no expert gating function");
    }
    const uint32_t step = hparams.n_no_rope_layer_step;
    for (uint32_t il = 0; il < hparams.n_layer_all; il++) {
        // With a step of 4 over 32 layers, layers 0, 4, 8 and so on get false, and the three
        // layers between them get true.
        hparams.rope_layers[il] = step == hparams.n_layer() || il % step != 0;
    }
    type = tarn_size_label(hparams.n_layer(), {{32, "4B"}, {52, "20B"}});
}

void tarn_model_smallthinker::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    // The attention width is head size times head count and need not equal n_embd, so wo maps n_q
    // back to n_embd. Layer 0's sizes serve for each layer here.
    const int64_t n_q = (int64_t) hparams.n_embd_head_k(0) * hparams.n_head(0);
    const int64_t n_embd_v_gqa = hparams.n_embd_v_gqa(0);
    const int64_t n_expert = hparams.n_expert;
    const int64_t e = hparams.n_ff_exp(0);
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    tarn_create_tied_output(m, n_embd, n_vocab);
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        create_tensor_qkv(m, layer, il, n_embd, n_q, n_embd_v_gqa, n_embd_v_gqa, 0);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_q, n_embd});
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        // a file is refused at load rather than ending the process
        if (n_expert == 0) {
            throw std::runtime_error("n_expert > 0 && \"n_expert must be > 0 for SMALLTHINKER\"");
        }
        if (hparams.n_expert_used(0) == 0) {
            throw std::runtime_error("n_expert_used > 0 && \"n_expert_used must be > 0 for SMALLTHINKER\"");
        }
        layer.ffn_gate_inp = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_INP, "weight", il, {n_embd, n_expert});
        layer.ffn_gate_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_EXPS, "weight", il, {n_embd, e, n_expert});
        layer.ffn_down_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il, {e, n_embd, n_expert});
        layer.ffn_up_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP_EXPS, "weight", il, {n_embd, e, n_expert});
    }
}

std::unique_ptr<llm_graph_context> tarn_model_smallthinker::build_graph(const llm_graph_params & params) const {
    if (hparams.swa_type == TARN_SWA_TYPE_STANDARD) {
        return std::make_unique<graph<1>>(params);
    }
    return std::make_unique<graph<0>>(params);
}

// kind 1 builds the windowed variant and kind 0 the plain one. Just one of inp_kv and inp_iswa is
// set, so the attention call in the loop has to branch on the same test.
template <int kind>
tarn_model_smallthinker::graph<kind>::graph(const llm_graph_params & params) : llm_graph_context(params) {
    tarn_require_head_sizes(*this, true);
    tarn_require_memory(*this);
    const int64_t n_embd_head = hparams.n_embd_head_v(0);
    struct nabla_tensor * inpL = build_inp_embd(model->tok_embd, 1.0f, false);
    struct nabla_tensor * inp_pos = build_inp_pos();
    llm_graph_input_attn_kv * inp_kv = nullptr;
    llm_graph_input_attn_kv_iswa * inp_iswa = nullptr;
    if (kind == 1) {
        inp_iswa = build_attn_inp_kv_iswa();
    } else {
        inp_kv = build_attn_inp_kv();
    }
    struct nabla_tensor * inp_out_ids = build_inp_out_ids();
    const float kq_scale = 1.0f / std::sqrt((float) n_embd_head);

    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[il];
        // Computed from the layer input before its norm, so neither the norm nor the attention of
        // this layer affects which experts are picked.
        struct nabla_tensor * probs = build_lora_mm(layer.ffn_gate_inp, inpL);
        cb(probs, "ffn_moe_logits", il);
        struct nabla_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "attn_norm", il);
        llm_graph_qkv qkv;
        build_qkv_simple(qkv, layer, cur, n_embd_head, n_head, n_head_kv, il);
        struct nabla_tensor * Q = build_rope(qkv.Q, inp_pos, il);
        struct nabla_tensor * K = build_rope(qkv.K, inp_pos, il);
        cb(Q, "Qcur", il);
        cb(K, "Kcur", il);
        if (kind == 1) {
            cur = build_attn_iswa(inp_iswa, layer.wo, nullptr, layer.wo_s, Q, K, qkv.V, nullptr, nullptr, nullptr,
                                  kq_scale, il);
        } else {
            cur =
                build_attn(inp_kv, layer.wo, nullptr, layer.wo_s, Q, K, qkv.V, nullptr, nullptr, nullptr, kq_scale, il);
        }
        // Rows are dropped in the last layer only, because a later layer's attention would still
        // need them. cur, inpL and probs must shrink together: the first two are added row by row,
        // and probs holds one column per token. With 512 tokens and one wanted output, the last
        // feed-forward block works on 1 row.
        if (il == n_layer - 1 && inp_out_ids != nullptr) {
            cur = nabla_get_rows(ctx0, cur, inp_out_ids);
            inpL = nabla_get_rows(ctx0, inpL, inp_out_ids);
            probs = nabla_get_rows(ctx0, probs, inp_out_ids);
        }
        struct nabla_tensor * ffn_inp = nabla_add(ctx0, cur, inpL);
        cb(ffn_inp, "ffn_inp", il);
        cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "ffn_norm", il);
        // The router weight is null because probs already carries the logits computed at the top
        // of the loop.
        cur =
            build_moe_ffn(cur, nullptr, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps, nullptr, n_expert,
                          n_expert_used, LLM_FFN_RELU, true, 0.0f, (int32_t) hparams.expert_gating_func, il, probs);
        cb(cur, "ffn_out", il);
        cur = nabla_add(ctx0, cur, ffn_inp);
        cur = build_cvec(cur, il);
        cb(cur, "l_out", il);
        inpL = cur;
    }
    struct nabla_tensor * cur = build_norm(inpL, model->output_norm, nullptr, LLM_NORM_RMS, -1);
    cb(cur, "result_norm", -1);
    res->t_embd = cur;
    tarn_qwen_head(*this, cur, nullptr, true);
}

// The constructor template is defined in a source file, so these instantiations give other
// translation units something to link against.
template struct tarn_model_smallthinker::graph<0>;
template struct tarn_model_smallthinker::graph<1>;

extern const tarn_arch_record tarn_arch_record_smallthinker = {{LLM_ARCH_SMALLTHINKER},
                                                               tarn_arch_make<tarn_model_smallthinker>};
