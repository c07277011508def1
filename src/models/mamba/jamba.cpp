// "jamba": a hybrid decoder of Mamba-1 mixers and rope-less attention layers. A layer is a
// Mamba layer exactly when it has no KV heads; its feed-forward block is a mixture of experts
// exactly when it has a router, else a dense SwiGLU. Order comes from the Mamba layers alone.
#include "mamba.h"
#include "memory/tarn-memory-hybrid.h"
#include "loader/tarn-model-loader.h"

#include <cmath>
#include <stdexcept>
#include <string>

// Loads and builds a decoder whose layers differ in kind, with the number of KV heads as the
// switch. That count is turned into the recurrent-layer flags here, decides which tensors a layer
// gets, and picks the mixer in the graph, so the three tests must agree. The feed-forward choice
// works differently: the loader looks for a router tensor, and the graph checks whether the
// pointer was set. Both kinds of mixer draw on one hybrid memory input.
void tarn_model_jamba::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_SSM_CONV_KERNEL, hparams.ssm_d_conv);
    ml.get_key(LLM_KV_SSM_INNER_SIZE, hparams.ssm_d_inner);
    ml.get_key(LLM_KV_SSM_STATE_SIZE, hparams.ssm_d_state);
    ml.get_key(LLM_KV_SSM_TIME_STEP_RANK, hparams.ssm_dt_rank);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    for (uint32_t il = 0; il < hparams.n_layer(); il++) {
        hparams.recurrent_layer_arr[il] = hparams.n_head_kv(il) == 0 ? 1 : 0;
    }
    // The size label is fixed, whatever the layer count or width.
    type = tarn_model_type_code("?B");
}

void tarn_model_jamba::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    // The feed-forward width of layer 0 is used for each layer, dense or expert.
    const int64_t n_ff = hparams.n_ff(0);
    const int64_t n_expert = hparams.n_expert;
    const int64_t d_conv = hparams.ssm_d_conv;
    const int64_t d_inner = hparams.ssm_d_inner;
    const int64_t d_state = hparams.ssm_d_state;
    const int64_t dt_rank = hparams.ssm_dt_rank;
    // reported as a load failure rather than an abort: the mixer assumes this expansion
    if (2 * n_embd != d_inner) {
        throw std::runtime_error(std::string("NABLA_ASSERT(") + "2 * n_embd == d_inner" + ") failed");
    }
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    tarn_create_tied_output(m, n_embd, n_vocab);
    // There is one entry per layer, attention layers included, so the layer index can be used
    // directly. Entries of attention layers stay at their default.
    ssm.assign(hparams.n_layer_all, tarn_ssm_layer());
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        if (hparams.n_head_kv(il) > 0) {
            // Keys and values share one width, which follows this layer's own KV head count, while
            // queries span the full embedding. With 32 heads of 128 and 8 KV heads, queries are
            // 4096 wide and keys and values 1024.
            const int64_t n_v = hparams.n_embd_v_gqa(il);
            create_tensor_qkv(m, layer, il, n_embd, n_embd, n_v, n_v, 0);
            layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_embd, n_embd});
        } else {
            tarn_ssm_layer & w = ssm[il];
            // The doubled width holds two halves that build_mamba_layer splits apart: the signal
            // first, then the gate.
            layer.ssm_in = tarn_arch_tensor(m, LLM_TENSOR_SSM_IN, "weight", il, {n_embd, 2 * d_inner});
            w.conv1d = tarn_arch_tensor(m, LLM_TENSOR_SSM_CONV1D, "weight", il, {d_conv, d_inner});
            w.conv1d_b = tarn_arch_tensor(m, LLM_TENSOR_SSM_CONV1D, "bias", il, {d_inner});
            // One projection yields the time step, B and C side by side. A rank of 256 and a state
            // size of 16 give 256 + 2 * 16 = 288 outputs, cut up again in that order by the mixer.
            w.x = tarn_arch_tensor(m, LLM_TENSOR_SSM_X, "weight", il, {d_inner, dt_rank + 2 * d_state});
            // This norm and the two for B and C are required here. Their presence is what turns on
            // normalisation in build_mamba_layer, as this model does not read the ssm_dt_b_c_rms
            // setting.
            w.dt_norm = tarn_arch_tensor(m, LLM_TENSOR_SSM_DT_NORM, "weight", il, {dt_rank});
            w.dt = tarn_arch_tensor(m, LLM_TENSOR_SSM_DT, "weight", il, {dt_rank, d_inner});
            w.dt_b = tarn_arch_tensor(m, LLM_TENSOR_SSM_DT, "bias", il, {d_inner});
            w.b_norm = tarn_arch_tensor(m, LLM_TENSOR_SSM_B_NORM, "weight", il, {d_state});
            w.c_norm = tarn_arch_tensor(m, LLM_TENSOR_SSM_C_NORM, "weight", il, {d_state});
            // The decay has one value per state and inner channel, unlike the Mamba-2 layout with
            // one per head.
            w.a = tarn_arch_tensor(m, LLM_TENSOR_SSM_A, nullptr, il, {d_state, d_inner});
            w.d = tarn_arch_tensor(m, LLM_TENSOR_SSM_D, nullptr, il, {d_inner});
            layer.ssm_out = tarn_arch_tensor(m, LLM_TENSOR_SSM_OUT, "weight", il, {d_inner, n_embd});
        }
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        // The router is optional and its absence is not an error: it selects the dense branch
        // below. Once it is found, the three expert tensors become mandatory, each with the expert
        // index as its last dimension.
        layer.ffn_gate_inp =
            tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_INP, "weight", il, {n_embd, n_expert}, TENSOR_NOT_REQUIRED);
        if (layer.ffn_gate_inp != nullptr) {
            layer.ffn_gate_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_EXPS, "weight", il, {n_embd, n_ff, n_expert});
            layer.ffn_down_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il, {n_ff, n_embd, n_expert});
            layer.ffn_up_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP_EXPS, "weight", il, {n_embd, n_ff, n_expert});
        } else {
            layer.ffn_gate = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE, "weight", il, {n_embd, n_ff});
            layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd});
            layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, n_ff});
        }
    }
}

std::unique_ptr<llm_graph_context> tarn_model_jamba::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_jamba::graph::graph(const llm_graph_params & params) : llm_build_mamba_base(params) {
    const int64_t n_embd_head = hparams.n_embd_head_v(0);
    // The scale is one over the square root of the head size, with no configured override; a head
    // size of 64 gives 0.125.
    const float kq_scale = 1.0f / std::sqrt((float) n_embd_head);
    struct nabla_tensor * inpL = build_inp_embd(model->tok_embd, 1.0f);
    // No position input is built, because neither kind of layer uses one.
    llm_graph_input_mem_hybrid * inp = build_inp_mem_hybrid();
    struct nabla_tensor * out_ids = build_inp_out_ids();

    // Its own loop: most layers mix tokens with a Mamba block in place of attention, which has no rope.
    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[il];
        const int64_t n_head_kv_l = hparams.n_head_kv(il);
        struct nabla_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "attn_norm", il);
        if (n_head_kv_l > 0) {
            llm_graph_qkv qkv;
            // The KV head count is this layer's own, since it is zero on Mamba layers, while the
            // query head count comes from layer 0. The results go to attention without any
            // rotation.
            build_qkv_simple(qkv, layer, cur, n_embd_head, hparams.n_head(0), n_head_kv_l, il);
            cur = build_attn(inp->get_attn(), layer.wo, nullptr, layer.wo_s, qkv.Q, qkv.K, qkv.V, nullptr, nullptr,
                             nullptr, kq_scale, il);
        } else {
            // The batch goes along because the mixer has to separate the tokens by sequence again.
            cur = build_mamba_layer(inp->get_recr(), cur, ubatch, il);
        }
        // Both the mixer output and the residual are cut to the requested rows, since the addition
        // below needs matching shapes. The cut must follow the mixer: dropping tokens earlier
        // would leave them out of the cache or the recurrent state.
        if (il == (int) n_layer - 1 && out_ids != nullptr) {
            cur = nabla_get_rows(ctx0, cur, out_ids);
            inpL = nabla_get_rows(ctx0, inpL, out_ids);
        }
        struct nabla_tensor * ffn_inp = nabla_add(ctx0, inpL, cur);
        cb(ffn_inp, "ffn_inp", il);
        cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "ffn_norm", il);
        // Tests the pointer set by the loader, so the tensors used in each branch are the ones
        // that were created.
        if (layer.ffn_gate_inp != nullptr) {
            // softmax routing; the chosen weights are used as they are, not renormalised
            cur = build_moe_ffn(cur, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps,
                                nullptr, hparams.n_expert, hparams.n_expert_used(il), LLM_FFN_SILU, false,
                                hparams.expert_weights_scale, TARN_EXPERT_GATING_FUNC_SOFTMAX, il, nullptr, nullptr,
                                nullptr, nullptr, 1e-5f);
            cb(cur, "ffn_moe_out", il);
        } else {
            cur = build_ffn(cur, layer.ffn_up, nullptr, nullptr, layer.ffn_gate, nullptr, nullptr, layer.ffn_down,
                            nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            cb(cur, "ffn_out", il);
        }
        // The feed-forward residual starts from ffn_inp, which already includes the mixer output.
        cur = build_cvec(nabla_add(ctx0, ffn_inp, cur), il);
        cb(cur, "l_out", il);
        inpL = cur;
    }
    struct nabla_tensor * cur = build_norm(inpL, model->output_norm, nullptr, LLM_NORM_RMS, -1);
    cb(cur, "result_norm", -1);
    // The normed state is published as the embedding before the output projection is applied.
    res->t_embd = cur;
    cur = build_lora_mm(model->output, cur, model->output_s);
    cb(cur, "result_output", -1);
    res->t_logits = cur;
}

extern const tarn_arch_record tarn_arch_record_jamba = {{LLM_ARCH_JAMBA}, tarn_arch_make<tarn_model_jamba>};
