// "falcon-h1": each layer adds an attention branch and a Mamba-2 branch, both reading the same
// RMS-normed input, to the residual, then runs a dense SwiGLU block. No multipliers of its own.
#include "mamba.h"
#include "memory/tarn-memory-hybrid.h"

#include <cmath>

// Sets up a hybrid model in three steps that depend on each other: sizes are read into hparams,
// tensors are created with shapes derived from them, and the graph is built from the tensors kept
// in layers and ssm. Throughout, ssm_dt_rank carries the number of state-space heads, not a rank.
// A single hybrid memory input serves the graph, handing its attention part to one branch and its
// recurrent part to the other.
void tarn_model_falcon_h1::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    ml.get_key(LLM_KV_SSM_CONV_KERNEL, hparams.ssm_d_conv);
    ml.get_key(LLM_KV_SSM_INNER_SIZE, hparams.ssm_d_inner);
    ml.get_key(LLM_KV_SSM_STATE_SIZE, hparams.ssm_d_state);
    ml.get_key(LLM_KV_SSM_TIME_STEP_RANK, hparams.ssm_dt_rank);
    ml.get_key(LLM_KV_SSM_GROUP_COUNT, hparams.ssm_n_group);
    // every layer is recurrent as well as attending
    hparams.recurrent_layer_arr.fill(1);
    type = tarn_size_label(hparams.n_layer(),
                           {{24, "1.5B"}, {32, "3B"}, {36, "0.5B"}, {44, "7B"}, {66, "1B"}, {72, "34B"}});
}

// Takes the base class's rope settings and drops the per-dimension factors, so the factor tensors
// created in load_arch_tensors have no effect on the rotation. Removing this override would let
// the base class's choice through.
tarn_rope_params tarn_model_falcon_h1::layer_attn_params(const tarn_rope_cparams & cp, uint32_t il) const {
    tarn_rope_params rp = tarn_model_base::layer_attn_params(cp, il);
    rp.factors = nullptr;
    return rp;
}

void tarn_model_falcon_h1::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int NR = TENSOR_NOT_REQUIRED;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t d_conv = hparams.ssm_d_conv;
    const int64_t d_inner = hparams.ssm_d_inner;
    const int64_t d_state = hparams.ssm_d_state;
    const int64_t n_ssm_head = hparams.ssm_dt_rank;
    const int64_t n_group = hparams.ssm_n_group;
    // The convolution runs over x, B and C together, and the input projection adds the gate and
    // one time step per head. With d_inner 8, d_state 4, 1 group and 2 heads, conv is 8 + 2 * 4 =
    // 16 and proj is 16 + 8 + 2 = 26. build_mamba2_layer recomputes both widths, so the formulas
    // must stay in step.
    const int64_t conv = d_inner + 2 * n_group * d_state;
    const int64_t proj = conv + d_inner + n_ssm_head;
    // Head sizes, head counts and the feed-forward width are taken from layer 0 and used for each
    // layer, so the shapes below assume a uniform stack.
    const int64_t dk = hparams.n_embd_head_k(0);
    const int64_t dv = hparams.n_embd_head_v(0);
    const int64_t n_head = hparams.n_head(0);
    const int64_t n_head_kv = hparams.n_head_kv(0);
    const int64_t n_ff = hparams.n_ff(0);

    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT, "weight", -1, {n_embd, n_vocab}, NR);
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    // Without a separate output matrix the token embedding is requested a second time, marked as a
    // duplicate, and serves as the output projection.
    if (output == nullptr) {
        output = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab}, TENSOR_DUPLICATED);
    }
    // The table must be sized before the loop takes references into it, and ssm_layer() later
    // checks its index against this size.
    ssm.assign(hparams.n_layer_all, tarn_ssm_layer());
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        tarn_ssm_layer & w = ssm[il];
        layer.ssm_in = tarn_arch_tensor(m, LLM_TENSOR_SSM_IN, "weight", il, {n_embd, proj});
        w.conv1d = tarn_arch_tensor(m, LLM_TENSOR_SSM_CONV1D, "weight", il, {d_conv, conv});
        w.conv1d_b = tarn_arch_tensor(m, LLM_TENSOR_SSM_CONV1D, "bias", il, {conv}, NR);
        w.dt_b = tarn_arch_tensor(m, LLM_TENSOR_SSM_DT, "bias", il, {n_ssm_head});
        w.a = tarn_arch_tensor(m, LLM_TENSOR_SSM_A, nullptr, il, {1, n_ssm_head});
        w.d = tarn_arch_tensor(m, LLM_TENSOR_SSM_D, nullptr, il, {1, n_ssm_head});
        // The zero test avoids a division by zero while loading; build_mamba2_layer still rejects
        // a group count of zero. The tensor is optional, and the mixer skips its group norm when
        // it is null.
        w.norm =
            tarn_arch_tensor(m, LLM_TENSOR_SSM_NORM, "weight", il, {n_group != 0 ? d_inner / n_group : 0, n_group}, NR);
        layer.ssm_out = tarn_arch_tensor(m, LLM_TENSOR_SSM_OUT, "weight", il, {d_inner, n_embd});
        create_tensor_qkv(m, layer, il, n_embd, dk * n_head, dk * n_head_kv, dv * n_head_kv, 0);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {dk * n_head, n_embd});
        layer.bo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "bias", il, {n_embd}, NR);
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, nullptr, il, {n_embd});
        // loaded so the file's tensors are all accounted for; never applied
        tarn_create_rope_factors(m, layer, il, hparams.n_rot(0));
        tarn_create_dense_ffn_opt_bias(m, layer, il, n_ff);
    }
}

// The graph constructor does all the building; the caller owns the returned context.
std::unique_ptr<llm_graph_context> tarn_model_falcon_h1::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_falcon_h1::graph::graph(const llm_graph_params & params) : llm_build_mamba_base(params) {
    const int64_t n_embd_head = hparams.n_embd_head_v(0);
    // A configured attention scale wins, and zero means unset. The fallback is one over the square
    // root of the head size, so 64 gives 0.125.
    const float kq_scale =
        hparams.f_attention_scale != 0.0f ? hparams.f_attention_scale : 1.0f / std::sqrt((float) n_embd_head);
    struct nabla_tensor * inpL = build_inp_embd(model->tok_embd, 1.0f);
    struct nabla_tensor * inp_pos = build_inp_pos();
    llm_graph_input_mem_hybrid * inp = build_inp_mem_hybrid();
    struct nabla_tensor * inp_out_ids = build_inp_out_ids();

    // Its own loop: the attention and the Mamba block read the same normed input and add in parallel.
    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[il];
        struct nabla_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "attn_norm", il);

        llm_graph_qkv qkv;
        build_qkv_simple(qkv, layer, cur, n_embd_head, n_head, n_head_kv, il);
        struct nabla_tensor * Q = build_rope(qkv.Q, inp_pos, il);
        struct nabla_tensor * K = build_rope(qkv.K, inp_pos, il);
        cb(Q, "Qcur-post-rope", il);
        cb(K, "Kcur-post-rope", il);
        cb(qkv.V, "Vcur-post-rope", il);
        struct nabla_tensor * attn = build_attn(inp->get_attn(), layer.wo, nullptr, layer.wo_s, Q, K, qkv.V, nullptr,
                                                nullptr, nullptr, kq_scale, il);
        cb(attn, "attn_out", il);

        // Normalises inpL again instead of reusing cur, giving the same values under a separate
        // name. Neither branch sees the other's output.
        struct nabla_tensor * s = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(s, "ssm_in", il);
        // The mixer returns a flat two-dimensional tensor, one row per token, so it can be added
        // to the attention output directly.
        s = build_mamba2_layer(inp->get_recr(), s, ubatch, il);
        cb(s, "ssm_out", il);

        struct nabla_tensor * y = nabla_add(ctx0, attn, s);
        cb(y, "layer_out", il);
        struct nabla_tensor * r = nabla_add(ctx0, y, inpL);
        // Rows are dropped only after both branches have run, because the cache and the recurrent
        // state need every token of the batch. Selecting after the additions means one call covers
        // the branches and the residual. If 1 of 512 tokens needs output, the last feed-forward
        // block handles 1 row.
        if (il == n_layer - 1 && inp_out_ids != nullptr) {
            r = nabla_get_rows(ctx0, r, inp_out_ids);
        }
        cb(r, "ffn_inp", il);
        cur = build_norm(r, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "ffn_norm", il);
        cur = build_ffn(cur, layer.ffn_up, layer.ffn_up_b, nullptr, layer.ffn_gate, layer.ffn_gate_b, nullptr,
                        layer.ffn_down, layer.ffn_down_b, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
        cb(cur, "ffn_out", il);
        // The second residual adds r, not inpL, since r already holds the input plus both branches
        // and has the reduced row count on the last layer.
        cur = build_cvec(nabla_add(ctx0, cur, r), il);
        cb(cur, "l_out", il);
        inpL = cur;
    }

    struct nabla_tensor * cur = build_norm(inpL, model->output_norm, nullptr, LLM_NORM_RMS, -1);
    cb(cur, "result_norm", -1);
    // The embedding result is the normed state before the output matrix turns it into logits.
    res->t_embd = cur;
    cur = build_lora_mm(model->output, cur, model->output_s);
    cb(cur, "result_output", -1);
    res->t_logits = cur;
}

extern const tarn_arch_record tarn_arch_record_falcon_h1 = {{LLM_ARCH_FALCON_H1}, tarn_arch_make<tarn_model_falcon_h1>};
