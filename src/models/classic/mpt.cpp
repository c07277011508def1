// "mpt": layer-normed decoder without rope; positions come from ALiBi biases and, when the file
// has one, a learned position table. Optional Q/K/V clamping, optional full-width Q/K layer norms
// and a GELU block whose activation may be divided by per-channel scales.
#include "classic.h"

#include <cmath>

void tarn_model_mpt::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
    // The false argument makes a key optional: when the file lacks it, the field keeps the value
    // it had before. The epsilon above has no such argument and must be present.
    ml.get_key(LLM_KV_ATTENTION_CLAMP_KQV, hparams.f_clamp_kqv, false);
    ml.get_key(LLM_KV_ATTENTION_MAX_ALIBI_BIAS, hparams.f_max_alibi_bias, false);
    type = tarn_size_label(hparams.n_layer(), {{32, "7B"}, {48, "30B"}});
}

void tarn_model_mpt::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const tarn_hparams & hp = hparams;
    const int64_t n_embd = hp.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    // Q, K and V share one fused matrix, and K is taken to be as wide as V. With n_embd 4096 and a
    // V width of 4096 that gives 4096 + 2 * 4096 = 12288 outputs; with fewer K/V heads only the
    // second term shrinks.
    const int64_t n_qkv = n_embd + 2 * (int64_t) hp.n_embd_v_gqa(0);
    const int64_t n_ff = hp.n_ff(0);
    const int NR = TENSOR_NOT_REQUIRED;

    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    // One row per training position. The graph reads the row count back from ne[1] and treats a
    // null table as no learned positions.
    pos_embd = tarn_arch_tensor(m, LLM_TENSOR_POSITION_EMBD, "weight", -1, {n_embd, (int64_t) hp.n_ctx_train}, NR);
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    output_norm_b = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "bias", -1, {n_embd}, NR);
    tarn_create_tied_output(m, n_embd, n_vocab);

    const size_t n = hp.n_layer();
    // These three lists sit beside the layers and use the same index. They are sized before the
    // loop because it writes by index, and a null entry means that the file has no such tensor for
    // the layer.
    attn_q_norm_b.assign(n, nullptr);
    attn_k_norm_b.assign(n, nullptr);
    ffn_act_scales.assign(n, nullptr);
    for (int il = 0; il < (int) n; il++) {
        tarn_layer & layer = layers[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        layer.attn_norm_b = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "bias", il, {n_embd}, NR);
        layer.wqkv = tarn_arch_tensor(m, LLM_TENSOR_ATTN_QKV, "weight", il, {n_embd, n_qkv});
        layer.bqkv = tarn_arch_tensor(m, LLM_TENSOR_ATTN_QKV, "bias", il, {n_qkv}, NR);
        // The output projection is square, so head size times head count has to equal n_embd. The
        // Q norm below relies on the same equality.
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_embd, n_embd});
        layer.bo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "bias", il, {n_embd}, NR);
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        layer.ffn_norm_b = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "bias", il, {n_embd}, NR);
        layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd});
        layer.ffn_down_b = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "bias", il, {n_embd}, NR);
        layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, n_ff});
        layer.ffn_up_b = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "bias", il, {n_ff}, NR);
        // a metadata-only model has no Q norm, so its graph leaves the Q/K norms out
        layer.attn_q_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_NORM, "weight", il, {n_embd}, NR | TENSOR_FILES_ONLY);
        attn_q_norm_b[il] = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_NORM, "bias", il, {n_embd}, NR | TENSOR_FILES_ONLY);
        layer.attn_k_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K_NORM, "weight", il, {n_embd}, NR);
        attn_k_norm_b[il] = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K_NORM, "bias", il, {n_embd}, NR);
        ffn_act_scales[il] = tarn_arch_tensor(m, LLM_TENSOR_FFN_ACT, "scales", il, {n_ff}, NR);
    }
}

std::unique_ptr<llm_graph_context> tarn_model_mpt::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_mpt::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    tarn_require_head_sizes(*this, false);
    tarn_require_memory(*this);
    const auto * self = static_cast<const tarn_model_mpt *>(model);
    const int64_t n_embd_head = hparams.n_embd_head_v(0);

    struct nabla_tensor * inpL = build_inp_embd(model->tok_embd, 1.0f, false);
    llm_graph_input_attn_kv * inp_attn = build_attn_inp_kv();
    if (self->pos_embd != nullptr) {
        // The guard gets the table's row count before the lookup is built, because a position at
        // or past that count has no row to fetch.
        const uint32_t n_rows = (uint32_t) self->pos_embd->ne[1];
        tarn_guard_pos_table(*this, n_rows, "mpt");
        // The lookup gives one n_embd-wide row per token, the same shape as the token embeddings,
        // so the two can be added directly before the first layer.
        struct nabla_tensor * pos = nabla_get_rows(ctx0, self->pos_embd, build_inp_pos());
        cb(pos, "pos_embd", -1);
        inpL = nabla_add(ctx0, inpL, pos);
        cb(inpL, "inpL", -1);
    }
    struct nabla_tensor * inp_out_ids = build_inp_out_ids();
    // Attention scores are divided by the square root of the head size: a head of 64 gives a
    // factor of 1 / 8 = 0.125.
    const float kq_scale = 1.0f / std::sqrt((float) n_embd_head);

    // Its own loop: its optional Q/K norms are biased layer norms over the whole projection width.
    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[il];
        struct nabla_tensor * cur = build_norm(inpL, layer.attn_norm, layer.attn_norm_b, LLM_NORM_LAYER, il);
        cb(cur, "attn_norm", il);

        llm_graph_qkv qkv;
        // Fills qkv with Q, K and V split into heads. K and V use n_head_kv, which may be smaller
        // than n_head.
        build_qkv_simple(qkv, layer, cur, n_embd_head, n_head, n_head_kv, il);
        struct nabla_tensor * Q = qkv.Q;
        struct nabla_tensor * K = qkv.K;
        // The Q norm weight alone switches both norms on, so a layer that has it is expected to
        // bring the K norm weight too.
        if (layer.attn_q_norm != nullptr) {
            // one norm over the whole projection width, not per head
            Q = nabla_reshape_2d(ctx0, nabla_cont(ctx0, Q), n_embd_head * n_head, n_tokens);
            K = nabla_reshape_2d(ctx0, nabla_cont(ctx0, K), n_embd_head * n_head_kv, n_tokens);
            Q = build_norm(Q, layer.attn_q_norm, self->attn_q_norm_b[il], LLM_NORM_LAYER, il);
            K = build_norm(K, layer.attn_k_norm, self->attn_k_norm_b[il], LLM_NORM_LAYER, il);
            // The heads are split again because the attention call takes Q and K per head, as they
            // were before the norm.
            Q = nabla_reshape_3d(ctx0, Q, n_embd_head, n_head, n_tokens);
            K = nabla_reshape_3d(ctx0, K, n_embd_head, n_head_kv, n_tokens);
        }
        cb(Q, "Qcur", il);
        cb(K, "Kcur", il);
        cb(qkv.V, "Vcur", il);
        // the attention core adds the ALiBi biases when the model has a maximum bias
        cur =
            build_attn(inp_attn, layer.wo, layer.bo, layer.wo_s, Q, K, qkv.V, nullptr, nullptr, nullptr, kq_scale, il);
        // Only the last layer drops rows, since every earlier layer needs all tokens as keys and
        // values. It happens after attention for the same reason. Both cur and inpL must be cut,
        // or the residual add below would get different row counts: with 512 tokens and one
        // requested output, each goes from 512 rows to 1.
        if (il == (int) n_layer - 1 && inp_out_ids != nullptr) {
            cur = nabla_get_rows(ctx0, cur, inp_out_ids);
            inpL = nabla_get_rows(ctx0, inpL, inp_out_ids);
        }
        struct nabla_tensor * ffn_inp = nabla_add(ctx0, cur, inpL);
        cb(ffn_inp, "ffn_inp", il);
        cur = build_norm(ffn_inp, layer.ffn_norm, layer.ffn_norm_b, LLM_NORM_LAYER, il);
        cb(cur, "ffn_norm", il);
        // The per-layer scales go in as they are, null included. No gate is passed, so the up and
        // down projections run one after the other.
        cur = build_ffn(cur, layer.ffn_up, layer.ffn_up_b, nullptr, nullptr, nullptr, nullptr, layer.ffn_down,
                        layer.ffn_down_b, nullptr, self->ffn_act_scales[il], LLM_FFN_GELU, LLM_FFN_SEQ, il);
        cb(cur, "ffn_out", il);
        cur = nabla_add(ctx0, cur, ffn_inp);
        // The control vector is applied after the residual add, so the next layer reads the
        // adjusted value as its input.
        cur = build_cvec(cur, il);
        cb(cur, "l_out", il);
        inpL = cur;
    }
    // Takes the last layer's output, already cut to the requested rows, and builds the end of the
    // graph from it.
    tarn_classic_output(*this, inpL);
}

// extern gives this const record external linkage; without it the name would be local to this
// translation unit.
extern const tarn_arch_record tarn_arch_record_mpt = {{LLM_ARCH_MPT}, tarn_arch_make<tarn_model_mpt>};
