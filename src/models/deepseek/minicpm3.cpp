// "minicpm3": latent attention with low-rank query and key/value compressions, expanded back to
// full per-head keys and values in the ordinary KV cache. The embedding, both residual branches
// and the head carry fixed multipliers. The latent products are plain products (no LoRA).
#include "deepseek.h"

#include <cmath>

// Loads and runs a decoder whose queries and keys/values pass through narrow normed bottlenecks.
// The two ranks read here size the projection tensors, so they must be known before the tensors
// are created. Those projections are kept in lx, a per-layer list beside the common layers, and
// the graph reads both with the same index. In each layer the latent is expanded into per-head
// keys and values before the cache sees them, so the attention step itself is the ordinary one.
void tarn_model_minicpm3::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    ml.get_key(LLM_KV_ATTENTION_Q_LORA_RANK, hparams.n_lora_q);
    ml.get_key(LLM_KV_ATTENTION_KV_LORA_RANK, hparams.n_lora_kv);
    type = tarn_size_label(hparams.n_layer(), {{62, "4B"}});
}

// Head sizes are read from layer 0 and used for each layer, so the layers must share one head
// geometry. The feed-forward width is read per layer.
void tarn_model_minicpm3::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t n_head = hparams.n_head(0);
    const int64_t n_rot = hparams.n_rot(0);
    const int64_t hk = hparams.n_embd_head_k(0);
    const int64_t hv = hparams.n_embd_head_v(0);
    // The unrotated part of a key head: with hk = 64 and n_rot = 32, nope is 32. The graph derives
    // it the same way, and the two must agree for its views to land on the right columns.
    const int64_t nope = hk - n_rot;
    const int64_t q_rank = hparams.n_lora_q;
    const int64_t kv_rank = hparams.n_lora_kv;
    const int NR = TENSOR_NOT_REQUIRED;
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    tarn_create_tied_output(m, n_embd, n_vocab);
    // Sized before the loop takes references into it. It covers n_layer_all, so entries past
    // n_layer() keep their default state.
    lx.assign(hparams.n_layer_all, tarn_shexp_layer());
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        tarn_shexp_layer & x = lx[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        x.attn_q_a_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_A_NORM, "weight", il, {q_rank});
        x.attn_kv_a_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_KV_A_NORM, "weight", il, {kv_rank});
        x.wq_a = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_A, "weight", il, {n_embd, q_rank});
        x.wq_b = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_B, "weight", il, {q_rank, n_head * hk});
        // The n_rot columns after the latent hold one rotary key part per token, not one per head.
        x.wkv_a_mqa = tarn_arch_tensor(m, LLM_TENSOR_ATTN_KV_A_MQA, "weight", il, {n_embd, kv_rank + n_rot});
        // Each head gets its nope key values followed directly by its hv values. The graph's
        // strides depend on this interleaved order.
        x.wkv_b = tarn_arch_tensor(m, LLM_TENSOR_ATTN_KV_B, "weight", il, {kv_rank, n_head * (nope + hv)});
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_head * hv, n_embd});
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        layer.ffn_gate = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE, "weight", il, {n_embd, hparams.n_ff(il)});
        layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {hparams.n_ff(il), n_embd});
        layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, hparams.n_ff(il)});
        // Layer 0 asks for the rope factors as its own tensors and later layers ask for them as
        // duplicates. They are optional, with one factor per rotated pair, hence n_rot / 2.
        const int rf = NR | (il != 0 ? TENSOR_DUPLICATED : 0);
        layer.rope_long = tarn_arch_tensor(m, LLM_TENSOR_ROPE_FACTORS_LONG, "weight", il, {n_rot / 2}, rf);
        layer.rope_short = tarn_arch_tensor(m, LLM_TENSOR_ROPE_FACTORS_SHORT, "weight", il, {n_rot / 2}, rf);
    }
}

std::unique_ptr<llm_graph_context> tarn_model_minicpm3::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

// Adds the whole graph while constructing: scaled embedding, the layers, then norm and head. The
// results are left in res->t_embd and res->t_logits.
tarn_model_minicpm3::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    const auto * m = static_cast<const tarn_model_minicpm3 *>(model);
    tarn_require_memory(*this);
    const int64_t hk = hparams.n_embd_head_k(0);
    const int64_t hv = hparams.n_embd_head_v(0);
    const int64_t nope = hk - n_rot;
    const int64_t kv_rank = hparams.n_lora_kv;
    // Uses the full head width, unrotated and rotary parts together, because the dot product runs
    // over both: hk = 64 gives 1 / 8 = 0.125.
    const float kq_scale = 1.0f / std::sqrt((float) hk);
    // Multiplies both residual branches and shrinks with depth: for 62 layers it is 1.4 / 7.874,
    // about 0.178.
    const float r = 1.4f / std::sqrt((float) n_layer);

    struct nabla_tensor * inpL = build_inp_embd(model->tok_embd, 1.0f);
    inpL = nabla_scale(ctx0, inpL, 12.0f);
    cb(inpL, "inp_scaled", -1);
    struct nabla_tensor * inp_pos = build_inp_pos();
    llm_graph_input_attn_kv * inp_kv = build_attn_inp_kv();
    struct nabla_tensor * inp_out_ids = build_inp_out_ids();

    // Its own loop: latent attention, and both blocks' outputs are scaled before their residual adds.
    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[il];
        const tarn_shexp_layer & x = m->lx[il];
        struct nabla_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "attn_norm", il);

        // The query goes from n_embd down to the query rank, is normed there, and is then expanded
        // to n_head * hk. Norming after the expansion would be a different function.
        struct nabla_tensor * q = nabla_mul_mat(ctx0, x.wq_a, cur);
        cb(q, "q", il);
        q = build_norm(q, x.attn_q_a_norm, nullptr, LLM_NORM_RMS, il);
        cb(q, "q", il);
        q = nabla_mul_mat(ctx0, x.wq_b, q);
        cb(q, "q", il);
        q = nabla_reshape_3d(ctx0, q, hk, n_head, n_tokens);
        cb(q, "q", il);

        // the misspelt name is the one tools watching this tensor look for
        struct nabla_tensor * kv_pe = nabla_mul_mat(ctx0, x.wkv_a_mqa, cur);
        cb(kv_pe, "kv_pe_compresseed", il);
        // Only the first kv_rank columns are the latent. The stride stays that of the full row, so
        // each token's rotary tail is skipped.
        struct nabla_tensor * kv = nabla_view_2d(ctx0, kv_pe, kv_rank, n_tokens, kv_pe->nb[1], 0);
        cb(kv, "kv_compressed", il);
        // Starts just past the latent. The middle dimension of 1 stands for the single shared
        // head, so both strides can be the row stride.
        struct nabla_tensor * k_pe = nabla_view_3d(ctx0, kv_pe, n_rot, 1, n_tokens, kv_pe->nb[1], kv_pe->nb[1],
                                                   nabla_row_size(kv_pe->type, kv_rank));
        cb(k_pe, "k_pe", il);
        // The latent alone is normed, without the rotary part. It is packed first because the view
        // leaves gaps between rows.
        kv = build_norm(nabla_cont(ctx0, kv), x.attn_kv_a_norm, nullptr, LLM_NORM_RMS, il);
        cb(kv, "kv_compressed", il);
        struct nabla_tensor * e = nabla_mul_mat(ctx0, x.wkv_b, kv);
        cb(e, "kv", il);
        // One head's slice of the expanded row, keys then values. Keys start at 0 and values at
        // nope within it: with nope = 32, hv = 64 and 32-bit floats the stride is 384 bytes and
        // values start at byte 128.
        const size_t head_stride = nabla_row_size(e->type, nope + hv);
        struct nabla_tensor * k_nope =
            nabla_view_3d(ctx0, e, nope, n_head, n_tokens, head_stride, head_stride * n_head, 0);
        cb(k_nope, "k_nope", il);
        struct nabla_tensor * v = nabla_view_3d(ctx0, e, hv, n_head, n_tokens, head_stride, head_stride * n_head,
                                                nabla_row_size(e->type, nope));
        cb(v, "v_states", il);
        // Values still lie between the key parts of neighbouring heads; the copy packs them
        // densely.
        v = nabla_cont(ctx0, v);
        cb(v, "v_states", il);

        // the whole query head goes through rope, its first nope values left as they are
        q = build_rope(q, inp_pos, il);
        // The offset is set on the rope node just built, so this must follow build_rope directly.
        // It makes the rotation cover the last n_rot query values, the same positions the rotary
        // part takes in the joined key.
        q = nabla_rope_set_n_offs(q, (int32_t) nope);
        cb(q, "q_rope", il);
        cb(q, "q_states", il);
        // Rotating before the repeat does the work once per token instead of once per head. The
        // part is entirely rotary, so it needs no offset.
        k_pe = build_rope(k_pe, inp_pos, il);
        cb(k_pe, "k_pe", il);
        struct nabla_tensor * k =
            nabla_concat(ctx0, k_nope, nabla_repeat_4d(ctx0, k_pe, n_rot, n_head, n_tokens, 1), 0);
        cb(k, "k_states", il);

        cur = build_attn(inp_kv, layer.wo, nullptr, layer.wo_s, q, k, v, nullptr, nullptr, nullptr, kq_scale, il);
        // In the last layer only the tokens whose output is wanted go on. The selection comes
        // after attention, which needs all tokens, and must hit both cur and inpL or the residual
        // add would get different row counts.
        if (il == (int) n_layer - 1 && inp_out_ids != nullptr) {
            cur = nabla_get_rows(ctx0, cur, inp_out_ids);
            inpL = nabla_get_rows(ctx0, inpL, inp_out_ids);
        }
        // Scales the attention branch alone; inpL enters the add unscaled.
        cur = nabla_scale(ctx0, cur, r);
        cb(cur, "hidden_scaled", il);
        struct nabla_tensor * ffn_inp = nabla_add(ctx0, cur, inpL);
        cb(ffn_inp, "ffn_inp", il);
        cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "ffn_norm", il);
        cur = build_ffn(cur, layer.ffn_up, nullptr, layer.ffn_up_s, layer.ffn_gate, nullptr, layer.ffn_gate_s,
                        layer.ffn_down, nullptr, layer.ffn_down_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
        cb(cur, "ffn_out", il);
        cur = nabla_scale(ctx0, cur, r);
        cb(cur, "hidden_scaled_ffn", il);
        cur = nabla_add(ctx0, cur, ffn_inp);
        cur = build_cvec(cur, il);
        cb(cur, "l_out", il);
        inpL = cur;
    }

    struct nabla_tensor * cur = build_norm(inpL, model->output_norm, nullptr, LLM_NORM_RMS, -1);
    cb(cur, "result_norm", -1);
    // Taken before the head multiplier, so the exposed embeddings are the plain normed states.
    res->t_embd = cur;
    // The logits shrink as the model gets wider: n_embd = 2560 gives a factor of 0.1.
    cur = nabla_scale(ctx0, cur, 256.0f / (float) n_embd);
    cb(cur, "lmhead_scaling", -1);
    cur = build_lora_mm(model->output, cur, model->output_s);
    cb(cur, "result_output", -1);
    res->t_logits = cur;
}

// A const object at namespace scope has internal linkage by default in C++; extern makes the
// record visible to other source files.
extern const tarn_arch_record tarn_arch_record_minicpm3 = {{LLM_ARCH_MINICPM3}, tarn_arch_make<tarn_model_minicpm3>};
