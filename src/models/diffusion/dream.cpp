// "dream": the qwen2 weight set run as a diffusion decoder: every token of a micro-batch attends
// to every other token of its sequence, without a KV cache.
#include "diffusion.h"
#include "models/qwen/qwen.h"

#include <cmath>

void tarn_model_dream::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    type = tarn_size_label(hparams.n_layer(), {{28, "7B"}});
    hparams.causal_attn = false;
}

void tarn_model_dream::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_qwen2::create_qwen2_tensors(this);
}

std::unique_ptr<llm_graph_context> tarn_model_dream::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_dream::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    tarn_require_head_sizes(*this, true);
    const int64_t n_embd_head = hparams.n_embd_head_v(0);
    struct nabla_tensor * inpL = build_inp_embd(model->tok_embd, 1.0f);
    struct nabla_tensor * inp_pos = build_inp_pos();
    llm_graph_input_attn_no_cache * inp_attn = build_attn_inp_no_cache();
    struct nabla_tensor * inp_out_ids = build_inp_out_ids();
    const float kq_scale = 1.0f / std::sqrt((float) n_embd_head);
    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[il];
        struct nabla_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "attn_norm", il);
        llm_graph_qkv qkv;
        build_qkv_simple(qkv, layer, cur, n_embd_head, n_head, n_head_kv, il);
        struct nabla_tensor * Q = build_rope(qkv.Q, inp_pos, il);
        struct nabla_tensor * K = build_rope(qkv.K, inp_pos, il);
        cb(Q, "Qcur", il);
        cb(K, "Kcur", il);
        cb(qkv.V, "Vcur", il);
        cur = build_attn_no_cache(inp_attn, layer.wo, nullptr, layer.wo_s, Q, K, qkv.V, nullptr, nullptr, nullptr,
                                  kq_scale, il);
        if (il == n_layer - 1 && inp_out_ids != nullptr) {
            cur = nabla_get_rows(ctx0, cur, inp_out_ids);
            inpL = nabla_get_rows(ctx0, inpL, inp_out_ids);
        }
        cur = tarn_build_swiglu_block(*this, layer, cur, inpL, il);
        cur = build_cvec(cur, il);
        cb(cur, "l_out", il);
        inpL = cur;
    }
    struct nabla_tensor * cur = build_norm(inpL, model->output_norm, nullptr, LLM_NORM_RMS, -1);
    cb(cur, "result_norm", -1);
    res->t_embd = cur;
    cur = build_lora_mm(model->output, cur, model->output_s);
    cb(cur, "result_output", -1);
    res->t_logits = cur;
}

extern const tarn_arch_record tarn_arch_record_dream = {{LLM_ARCH_DREAM}, tarn_arch_make<tarn_model_dream>};
