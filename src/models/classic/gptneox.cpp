// "gptneox": layer-normed decoder with rotary positions (possibly over part of each head), a
// fused biased QKV projection and a biased GELU feed-forward block; the file chooses between the
// parallel residual (both branches read the layer input) and the sequential one.
#include "classic.h"

#include <cmath>

// Loads and builds a decoder whose residual layout is decided by a flag in the file. That flag,
// read with the hyperparameters, changes no tensor shape: the same weights are loaded either way,
// and only the graph branches on it, twice in each layer. The first branch picks what the
// feed-forward block reads, the second picks what is added to its result, and the two must agree
// or the attention output would be lost or counted twice.
void tarn_model_gptneox::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
    ml.get_key(LLM_KV_USE_PARALLEL_RESIDUAL, hparams.use_parallel_residual);
    tarn_require_classic_heads(hparams, false);
    const uint32_t n = hparams.n_layer();
    const uint32_t ff = hparams.n_ff(0);
    struct row {
        uint32_t n_layer, n_ff;
        const char * label;
    };
    // The layer count alone does not identify a size: 24 layers with n_ff 4096 are 410M, but with
    // 8192 they are 1.4B. Both fields must match, and as no pair occurs twice, the order of the
    // rows does not matter.
    static const row table[] = {{6, 512, "14M"},    {6, 2048, "70M"},   {12, 3072, "160M"},  {16, 8192, "1B"},
                                {24, 4096, "410M"}, {24, 8192, "1.4B"}, {32, 10240, "2.8B"}, {32, 16384, "6.9B"},
                                {36, 20480, "12B"}, {44, 24576, "20B"}};
    // Remains when no row matches, so an unknown size still loads and just carries this label.
    const char * label = "?B";
    for (const row & r : table) {
        if (r.n_layer == n && r.n_ff == ff) {
            label = r.label;
        }
    }
    type = tarn_model_type_code(label);
}

void tarn_model_gptneox::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    output_norm_b = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "bias", -1, {n_embd});
    output = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT, "weight", -1, {n_embd, n_vocab});
    tarn_create_classic_layers(m);
}

std::unique_ptr<llm_graph_context> tarn_model_gptneox::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_gptneox::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    tarn_require_memory(*this);
    const int64_t n_embd_head = hparams.n_embd_head_v(0);
    struct nabla_tensor * inpL = build_inp_embd(model->tok_embd, 1.0f, false);
    struct nabla_tensor * inp_pos = build_inp_pos();
    llm_graph_input_attn_kv * inp_attn = build_attn_inp_kv();
    struct nabla_tensor * inp_out_ids = build_inp_out_ids();
    // One over the square root of the head size, so a head size of 64 gives 0.125.
    const float kq_scale = 1.0f / std::sqrt((float) n_embd_head);

    // Its own loop: with the parallel residual the feed-forward block reads the layer input, not the attention sum.
    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[il];
        struct nabla_tensor * cur = build_norm(inpL, layer.attn_norm, layer.attn_norm_b, LLM_NORM_LAYER, il);
        cb(cur, "attn_norm", il);
        llm_graph_qkv qkv;
        build_qkv_simple(qkv, layer, cur, n_embd_head, n_head, n_head_kv, il);
        // The rotary dimension count may be smaller than the head size here, since the load check
        // was called without the rotary test.
        struct nabla_tensor * Q = build_rope(qkv.Q, inp_pos, il);
        struct nabla_tensor * K = build_rope(qkv.K, inp_pos, il);
        cb(Q, "Qcur", il);
        cb(K, "Kcur", il);
        cb(qkv.V, "Vcur", il);
        struct nabla_tensor * attn =
            build_attn(inp_attn, layer.wo, layer.bo, layer.wo_s, Q, K, qkv.V, nullptr, nullptr, nullptr, kq_scale, il);
        // Drops the rows without a wanted output once the last attention has used them as context.
        // It has to happen before ffn_in is chosen, so that the feed-forward block and both
        // residual sums work on the same rows.
        if (il == (int) n_layer - 1 && inp_out_ids != nullptr) {
            attn = nabla_get_rows(ctx0, attn, inp_out_ids);
            inpL = nabla_get_rows(ctx0, inpL, inp_out_ids);
        }
        // With the parallel residual this stays the plain layer input x, so the block computes
        // ffn(norm(x)). Otherwise it becomes h = x + attn and the block computes ffn(norm(h)).
        struct nabla_tensor * ffn_in = inpL;
        if (!hparams.use_parallel_residual) {
            ffn_in = nabla_add(ctx0, attn, inpL);
            cb(ffn_in, "ffn_inp", il);
        }
        cur = build_norm(ffn_in, layer.ffn_norm, layer.ffn_norm_b, LLM_NORM_LAYER, il);
        cb(cur, "ffn_norm", il);
        cur = build_ffn(cur, layer.ffn_up, layer.ffn_up_b, nullptr, nullptr, nullptr, nullptr, layer.ffn_down,
                        layer.ffn_down_b, nullptr, nullptr, LLM_FFN_GELU, LLM_FFN_SEQ, il);
        cb(cur, "ffn_out", il);
        // The parallel sum is ffn + x + attn, and the attention must be added here because ffn_in
        // did not contain it.
        if (hparams.use_parallel_residual) {
            cur = nabla_add(ctx0, cur, inpL);
            cb(cur, "ffn_out", il);
            cur = nabla_add(ctx0, cur, attn);
        } else {
            // ffn_in already holds x + attn, so adding it completes the sequential residual.
            cur = nabla_add(ctx0, cur, ffn_in);
        }
        cur = build_cvec(cur, il);
        cb(cur, "l_out", il);
        inpL = cur;
    }
    tarn_classic_output(*this, inpL);
}

extern const tarn_arch_record tarn_arch_record_gptneox = {{LLM_ARCH_GPTNEOX}, tarn_arch_make<tarn_model_gptneox>};
