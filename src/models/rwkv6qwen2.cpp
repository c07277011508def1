// "rwkv6qwen2": the RWKV-6 time-mix inside an RMS-normed block with a SwiGLU feed-forward network;
// one token-shift vector per layer, grouped key/value heads, and gated linear attention in place
// of the wkv6 recurrence when the file has no bonus weights ("time_mix_first").
#include "models.h"

#include <stdexcept>

// Reads the hyper-parameters through the shared RWKV-6 loader, creates the tensors, then builds a
// graph of blocks that norm their input, with a residual sum after the time-mix and another after
// the feed-forward step. The weights are split over two arrays with the same index: norms and
// feed-forward weights live in layers, time-mix weights in rwkv. Between batches a layer carries
// over the normed input of each sequence's last token, which the next batch reads as the
// predecessor of its first token.
void tarn_model_rwkv6qwen2::load_arch_hparams(tarn_model_loader & ml) { tarn_load_rwkv6_hparams(*this, ml); }

void tarn_model_rwkv6qwen2::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int NR = TENSOR_NOT_REQUIRED;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t n_ff = hparams.n_ff(0);
    const int64_t extra = hparams.time_mix_extra_dim;
    const int64_t decay_extra = hparams.time_decay_extra_dim;
    const int64_t S = hparams.wkv_head_size;
    // A head size of 0 gives H = 0 here instead of a division by zero.
    const int64_t H = S != 0 ? n_embd / S : 0;
    const int64_t n_head_kv = hparams.n_head_kv(0);
    // Keys and values may be narrower than the model. With n_embd 2048 and S 64, H is 32: an
    // n_head_kv of 8 gives 8 * 64 = 512, while 0 or 32 gives the full 2048.
    const int64_t n_embd_kv = n_head_kv == 0 || n_head_kv == H ? n_embd : S * n_head_kv;

    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    output_norm_b = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "bias", -1, {n_embd}, NR);
    output = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT, "weight", -1, {n_embd, n_vocab});

    // Sized by n_layer_all, although the loop below fills the first n_layer() entries; entries
    // past those keep their default value.
    rwkv.assign(hparams.n_layer_all, tarn_rwkv_layer());
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        tarn_rwkv_layer & w = rwkv[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});

        // w1 yields five groups of extra values at once and w2 holds one extra-to-n_embd matrix
        // per group, so the 5 in both shapes has to agree, also with the five rows of lerp_fused.
        w.time_mix_w1 = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_W1, "weight", il, {n_embd, 5 * extra});
        w.time_mix_w2 = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_W2, "weight", il, {extra, n_embd, 5});
        w.time_mix_lerp_x = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_LERP_X, "weight", il, {n_embd, 1, 1});
        w.time_mix_lerp_fused = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_LERP_FUSED, "weight", il, {n_embd, 1, 1, 5});
        w.time_mix_first = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_FIRST, "weight", il, {S, H}, NR);
        w.time_mix_decay = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_DECAY, "weight", il, {n_embd});
        w.time_mix_decay_w1 = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_DECAY_W1, "weight", il, {n_embd, decay_extra});
        w.time_mix_decay_w2 = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_DECAY_W2, "weight", il, {decay_extra, n_embd});
        w.time_mix_key = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_KEY, "weight", il, {n_embd, n_embd_kv});
        w.time_mix_value = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_VALUE, "weight", il, {n_embd, n_embd_kv});
        w.time_mix_receptance = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_RECEPTANCE, "weight", il, {n_embd, n_embd});
        w.time_mix_gate = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_GATE, "weight", il, {n_embd, n_embd});
        w.time_mix_key_b = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_KEY, "bias", il, {n_embd_kv}, NR);
        w.time_mix_value_b = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_VALUE, "bias", il, {n_embd_kv}, NR);
        w.time_mix_receptance_b = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_RECEPTANCE, "bias", il, {n_embd}, NR);
        w.time_mix_output = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_OUTPUT, "weight", il, {n_embd, n_embd});

        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        layer.ffn_gate = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE, "weight", il, {n_embd, n_ff});
        layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, n_ff});
        layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd});
    }
}

std::unique_ptr<llm_graph_context> tarn_model_rwkv6qwen2::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_rwkv6qwen2::graph::graph(const llm_graph_params & params) : llm_build_rwkv6_base(params) {
    // The r state of a layer must be exactly one n_embd-wide vector per sequence, since the shift
    // store below writes one normed token to it.
    if (n_embd != (int64_t) hparams.n_embd_r()) {
        throw std::runtime_error("n_embd == hparams.n_embd_r()");
    }
    const int64_t n_seq_tokens = ubatch.n_seq_tokens;
    const int64_t n_seqs = ubatch.n_seqs;

    struct nabla_tensor * inpL = build_inp_embd(model->tok_embd);
    llm_graph_input_rs * rs_inp = build_rs_inp();
    struct nabla_tensor * out_ids = build_inp_out_ids();

    struct nabla_tensor * cur = inpL;
    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[il];
        struct nabla_tensor * x = nabla_reshape_3d(ctx0, inpL, n_embd, n_seq_tokens, n_seqs);
        struct nabla_tensor * shift = build_rwkv_token_shift_load(rs_inp, ubatch, il);

        struct nabla_tensor * att_norm = build_norm(x, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(att_norm, "attn_norm", il);
        // Predecessors are taken from the normed input, with the loaded shift vector standing
        // before the first token; the value stored below must therefore be normed too.
        struct nabla_tensor * x_prev = tarn_rwkv_shift_prev(*this, shift, att_norm);
        cur = build_rwkv6_time_mix(rs_inp, att_norm, x_prev, ubatch, il);
        // Nothing in the output depends on this store, so it has to be added to the graph
        // explicitly, or the next batch would read an old shift vector.
        nabla_graph_expand(
            gf, build_rwkv_token_shift_store(nabla_cont(ctx0, tarn_rwkv_last_token(*this, att_norm)), ubatch, il));

        struct nabla_tensor * ffn_inp = nabla_add(ctx0, cur, x);
        cb(ffn_inp, "ffn_inp", il);
        // Flattened so that out_ids can pick tokens over the whole batch: 2 sequences of 8 tokens
        // become rows 0 to 15.
        ffn_inp = nabla_reshape_2d(ctx0, ffn_inp, n_embd, n_tokens);
        // Tokens are dropped only after the last time-mix, as the recurrence must run over all of
        // them to bring its state up to date. From here the feed-forward step handles just the
        // requested tokens; a null out_ids keeps them all.
        if (il == (int) n_layer - 1 && out_ids != nullptr) {
            ffn_inp = nabla_get_rows(ctx0, ffn_inp, out_ids);
        }

        cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "ffn_norm", il);
        cur = build_ffn(cur, layer.ffn_up, nullptr, nullptr, layer.ffn_gate, nullptr, nullptr, layer.ffn_down, nullptr,
                        nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
        cb(cur, "ffn_out", il);

        cur = build_cvec(nabla_add(ctx0, cur, ffn_inp), il);
        cb(cur, "l_out", il);
        inpL = cur;
    }

    cur = build_norm(cur, model->output_norm, model->output_norm_b, LLM_NORM_RMS, -1);
    cb(cur, "result_norm", -1);
    res->t_embd = cur;
    cur = build_lora_mm(model->output, cur, model->output_s);
    cb(cur, "result_output", -1);
    res->t_logits = cur;
}
