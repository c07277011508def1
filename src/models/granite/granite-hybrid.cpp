// "granitehybrid": a Granite decoder whose layers are either Mamba-2 mixers (the layers without KV
// heads) or attention, each followed by the Granite residual and feed-forward block. The logit
// divisor is optional here: without it the logits are left unscaled.
#include "granite.h"
#include "models/mamba/mamba.h"
#include "memory/tarn-memory-hybrid.h"
#include "loader/tarn-model-loader.h"

#include <cmath>

// Loads and builds a decoder that mixes state-space and attention layers. Reading the
// hyperparameters marks which layers are recurrent, and that mark steers both later stages: which
// tensors a layer gets and which mixer the graph runs for it. The graph constructor carries one
// residual stream through the layers, drawing on a memory input with a recurrent half and an
// attention half, and hands each mixer's result to the shared Granite feed-forward builder.
// Hyperparameters, tensors and graph must come in that order, since each stage reads what the one
// before stored.
void tarn_model_granite_hybrid::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    ml.get_key(LLM_KV_LOGIT_SCALE, hparams.f_logit_scale, false);
    ml.get_key(LLM_KV_RESIDUAL_SCALE, hparams.f_residual_scale, false);
    ml.get_key(LLM_KV_EMBEDDING_SCALE, hparams.f_embedding_scale, false);
    ml.get_key(LLM_KV_ATTENTION_SCALE, hparams.f_attention_scale, false);
    ml.get_key(LLM_KV_SSM_CONV_KERNEL, hparams.ssm_d_conv);
    ml.get_key(LLM_KV_SSM_INNER_SIZE, hparams.ssm_d_inner);
    ml.get_key(LLM_KV_SSM_STATE_SIZE, hparams.ssm_d_state);
    ml.get_key(LLM_KV_SSM_TIME_STEP_RANK, hparams.ssm_dt_rank);
    ml.get_key(LLM_KV_SSM_GROUP_COUNT, hparams.ssm_n_group);
    // A file without the key counts as finetuned, which turns rope on; a stored false turns it
    // off. The fill gives one answer to the whole array, so the graph may ask layer 0 alone.
    bool finetuned = true;
    ml.get_key(LLM_KV_ROPE_SCALING_FINETUNED, finetuned, false);
    hparams.rope_finetuned = finetuned;
    hparams.rope_layers.fill(finetuned ? 1 : 0);
    for (uint32_t il = 0; il < hparams.n_layer_all; il++) {
        // The bound is tested first, so layers past n_layer() are marked 0 without their head
        // count being consulted. With KV head counts {0, 0, 4}, layers 0 and 1 become recurrent
        // and layer 2 attention.
        hparams.recurrent_layer_arr[il] = il < hparams.n_layer() && hparams.n_head_kv(il) == 0 ? 1 : 0;
    }
    const char * label = "?B";
    switch (hparams.n_embd) {
        case 768: label = "350M"; break;
        // Two sizes share the width 1536, so the feed-forward width of layer 0 decides between
        // them.
        case 1536: label = hparams.n_ff(0) == 512 ? "7B.A1B" : "1B"; break;
        case 2048:
        case 2560: label = "3B"; break;
        case 4096: label = "32B.A9B"; break;
        default: break;
    }
    type = tarn_model_type_code(label);
    ml.get_key(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hparams.n_ff_shexp, false);
}

void tarn_model_granite_hybrid::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t d_inner = hparams.ssm_d_inner;
    const int64_t d_state = hparams.ssm_d_state;
    const int64_t n_group = hparams.ssm_n_group;
    // The mixer's head count travels in the time step rank field; it sizes the dt bias, a and d
    // below.
    const int64_t n_head_ssm = hparams.ssm_dt_rank;
    const int64_t d_conv = hparams.ssm_d_conv;
    const int64_t n_embd_head_k = hparams.n_embd_head_k(0);
    const int64_t n_ff = hparams.n_ff(0);
    const int64_t n_expert = hparams.n_expert;
    const int64_t n_ff_shexp = hparams.n_ff_shexp;
    const int NR = TENSOR_NOT_REQUIRED;
    // a mismatch would make the mixer read past its projection: refuse the file
    tarn_graph_require(2 * n_embd == d_inner, "2 * n_embd == d_inner");

    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    tarn_create_tied_output(m, n_embd, n_vocab);
    // Sized before the loop because recurrent layers write through a reference into it. It is
    // indexed by the absolute layer number, so attention layers leave a default entry behind.
    ssm.assign(hparams.n_layer_all, tarn_ssm_layer());
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        if (hparams.is_recr(il)) {
            tarn_ssm_layer & w = ssm[il];
            // The convolution covers the inner signal plus the two state projections. With d_inner
            // 3072, one group, d_state 128 and 48 heads, c_conv is 3072 + 256 = 3328. The input
            // projection then yields 2 * (128 + 3072) + 48 = 6448 columns: 3072 for the gate, 3328
            // for the convolution and 48 for the time steps.
            const int64_t c_conv = d_inner + 2 * n_group * d_state;
            layer.ssm_in = tarn_arch_tensor(m, LLM_TENSOR_SSM_IN, "weight", il,
                                            {n_embd, 2 * (n_group * d_state + d_inner) + n_head_ssm});
            w.conv1d = tarn_arch_tensor(m, LLM_TENSOR_SSM_CONV1D, "weight", il, {d_conv, c_conv});
            w.conv1d_b = tarn_arch_tensor(m, LLM_TENSOR_SSM_CONV1D, "bias", il, {c_conv}, NR);
            w.dt_b = tarn_arch_tensor(m, LLM_TENSOR_SSM_DT, "bias", il, {n_head_ssm});
            w.a = tarn_arch_tensor(m, LLM_TENSOR_SSM_A, nullptr, il, {1, n_head_ssm});
            w.d = tarn_arch_tensor(m, LLM_TENSOR_SSM_D, nullptr, il, {1, n_head_ssm});
            // The test on n_group avoids a division by zero when the file gives no groups.
            w.norm =
                tarn_arch_tensor(m, LLM_TENSOR_SSM_NORM, "weight", il, {n_group != 0 ? d_inner / n_group : 0, n_group});
            layer.ssm_out = tarn_arch_tensor(m, LLM_TENSOR_SSM_OUT, "weight", il, {d_inner, n_embd});
        } else {
            const int64_t n_q = n_embd_head_k * hparams.n_head(il);
            create_tensor_qkv(m, layer, il, n_embd, n_q, hparams.n_embd_k_gqa(il), hparams.n_embd_v_gqa(il), 0);
            layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_q, n_embd});
            layer.bo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "bias", il, {n_embd}, NR);
        }
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        tarn_create_rope_factors(m, layer, il, hparams.n_rot(0));
        // The feed-forward builder chooses its path by whether ffn_gate_inp is set on the layer,
        // so what is created here must agree with what the graph will look for.
        if (n_expert > 0) {
            tarn_create_routed_experts(m, layer, il, n_ff, n_ff_shexp);
        } else {
            tarn_create_dense_ffn_opt_bias(m, layer, il, n_ff);
        }
    }
}

std::unique_ptr<llm_graph_context> tarn_model_granite_hybrid::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

// Records the whole graph in one pass: embeddings and inputs, the layer loop, then the output norm
// and head.
tarn_model_granite_hybrid::graph::graph(const llm_graph_params & params) : llm_build_mamba_base(params) {
    const int64_t n_embd_head = hparams.n_embd_head_v(0);
    tarn_graph_require(n_embd_head == hparams.n_embd_head_k(0), "n_embd_head == hparams.n_embd_head_k()");

    struct nabla_tensor * inpL = build_inp_embd(model->tok_embd, 1.0f, false);
    llm_graph_input_mem_hybrid * inp = build_inp_mem_hybrid();
    struct nabla_tensor * inp_out_ids = build_inp_out_ids();
    struct nabla_tensor * inp_pos = hparams.has_rope(0) ? build_inp_pos() : nullptr;
    // A zero attention scale selects the usual 1/sqrt(head size); a head size of 64 gives 0.125.
    const float kq_scale =
        hparams.f_attention_scale != 0.0f ? hparams.f_attention_scale : 1.0f / std::sqrt((float) n_embd_head);

    // Its own loop: the layers without KV heads are Mamba-2 mixers instead of attention.
    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[il];
        // The result may hold fewer input slots than there are layers, so the index is checked
        // before the store.
        if ((size_t) il < res->t_layer_inp.size()) {
            res->t_layer_inp[il] = inpL;
        }
        struct nabla_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "attn_norm", il);
        // Both mixers read the normed cur, while inpL stays untouched to serve as the residual
        // below.
        if (hparams.is_recr(il)) {
            cur = build_mamba2_layer(inp->get_recr(), cur, ubatch, il);
        } else {
            llm_graph_qkv qkv;
            build_qkv_simple(qkv, layer, cur, n_embd_head, hparams.n_head(il), hparams.n_head_kv(il), il);
            struct nabla_tensor * Q = build_rope(qkv.Q, inp_pos, il);
            struct nabla_tensor * K = build_rope(qkv.K, inp_pos, il);
            cb(Q, "Qcur", il);
            cb(K, "Kcur", il);
            cb(qkv.V, "Vcur", il);
            cur = build_attn(inp->get_attn(), layer.wo, layer.bo, layer.wo_s, Q, K, qkv.V, nullptr, nullptr, nullptr,
                             kq_scale, il);
            cb(cur, "attn_out", il);
        }
        // Rows without a requested output are dropped only after the last mixer, which still needs
        // all tokens to update its memory. cur and inpL are cut by the same ids because the
        // feed-forward block adds them row by row.
        if (il == (int) n_layer - 1 && inp_out_ids != nullptr) {
            cur = nabla_get_rows(ctx0, cur, inp_out_ids);
            inpL = nabla_get_rows(ctx0, inpL, inp_out_ids);
        }
        inpL = tarn_build_granite_ffn(*this, cur, inpL, il);
    }

    struct nabla_tensor * cur = build_norm(inpL, model->output_norm, nullptr, LLM_NORM_RMS, -1);
    cb(cur, "result_norm", -1);
    res->t_embd = cur;
    cur = build_lora_mm(model->output, cur, model->output_s);
    // Dividing by a zero scale would ruin the logits, so zero means no scaling. A divisor of 8
    // multiplies them by 0.125.
    if (hparams.f_logit_scale != 0.0f) {
        cur = nabla_scale(ctx0, cur, 1.0f / hparams.f_logit_scale);
    }
    cb(cur, "result_output", -1);
    res->t_logits = cur;
}

// A const object at namespace scope has internal linkage by default; extern makes the record
// reachable from other translation units.
extern const tarn_arch_record tarn_arch_record_granite_hybrid = {{LLM_ARCH_GRANITEHYBRID},
                                                                 tarn_arch_make<tarn_model_granite_hybrid>};
