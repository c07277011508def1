// "arwkv7": every layer's attention is the RWKV-7 time mix (state per sequence in the recurrent
// memory) inside an RMS-normed block with a SwiGLU feed-forward network; one shifted vector per
// layer, so files must set the token-shift count to 1.
#include "models.h"

#include <stdexcept>

// Loads and builds a decoder whose attention step is a recurrent time mix, so what a sequence
// remembers lives in per-layer state instead of a key-value cache. Hyperparameters come from a
// reader shared with rwkv7 and must be loaded before the tensors, whose low-rank shapes depend on
// them. In the graph each layer loads its stored vector, mixes it with the current tokens, stores
// a new one and then runs a gated feed-forward block. Layer 0 also produces a value tensor that
// the later layers read, so the layers must be built in order.
void tarn_model_arwkv7::load_arch_hparams(tarn_model_loader & ml) { tarn_load_rwkv7_hparams(*this, ml); }

void tarn_model_arwkv7::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    // the shared reader defaults the count to 2 (rwkv7's); such a file could never build a graph
    if (hparams.token_shift_count != 1) {
        throw std::runtime_error("arwkv7: token_shift_count must be 1");
    }
    tarn_model_base * m = this;
    const int NR = TENSOR_NOT_REQUIRED;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t n_ff = hparams.n_ff(0);
    // The three ranks size pairs of low-rank matrices: a *1 tensor takes n_embd down to the rank
    // and the matching *2 tensor takes it back up. With n_embd 1024 and rank 64, the pair holds 2
    // * 65536 values instead of the 1048576 of a full matrix.
    const int64_t n_decay = hparams.n_lora_decay;
    const int64_t n_iclr = hparams.n_lora_iclr;
    const int64_t n_gate = hparams.n_lora_gate;

    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    output = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT, "weight", -1, {n_embd, n_vocab});

    // The records must exist before the loop takes references into them. There is one for each of
    // n_layer_all layers, while the loop fills the first n_layer().
    rwkv.assign(hparams.n_layer_all, tarn_rwkv_layer());
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        tarn_rwkv_layer & w = rwkv[il];
        // layer 0 defines the first values; its mixing weights have the iclr rank
        const int64_t n_vres = il == 0 ? n_iclr : (int64_t) hparams.n_lora_value_res_mix;
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        w.time_mix_w0 = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_W0, "weight", il, {n_embd});
        w.time_mix_w1 = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_W1, "weight", il, {n_embd, n_decay});
        w.time_mix_w2 = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_W2, "weight", il, {n_decay, n_embd});
        w.time_mix_a0 = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_A0, "weight", il, {n_embd});
        w.time_mix_a1 = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_A1, "weight", il, {n_embd, n_iclr});
        w.time_mix_a2 = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_A2, "weight", il, {n_iclr, n_embd});
        w.time_mix_v0 = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_V0, "weight", il, {n_embd});
        w.time_mix_v1 = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_V1, "weight", il, {n_embd, n_vres});
        w.time_mix_v2 = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_V2, "weight", il, {n_vres, n_embd});
        // NR marks both halves of the gate as optional, so a file without them still loads.
        w.time_mix_g1 = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_G1, "weight", il, {n_embd, n_gate}, NR);
        w.time_mix_g2 = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_G2, "weight", il, {n_gate, n_embd}, NR);
        // The shape cannot be known beforehand, so the six-row form is tried first and a
        // runtime_error from it leads to the five-row form. If that fails too, its exception
        // leaves the loader and the load fails.
        try {
            w.time_mix_lerp_fused =
                tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_LERP_FUSED, "weight", il, {n_embd, 1, 1, 6});
        } catch (const std::runtime_error &) {
            // files without the gate hold five mixing rows
            w.time_mix_lerp_fused =
                tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_LERP_FUSED, "weight", il, {n_embd, 1, 1, 5});
        }
        w.time_mix_k_k = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_K_K, "weight", il, {n_embd});
        w.time_mix_k_a = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_K_A, "weight", il, {n_embd});
        w.time_mix_r_k = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_R_K, "weight", il, {n_embd});
        w.time_mix_key = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_KEY, "weight", il, {n_embd, n_embd});
        w.time_mix_value = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_VALUE, "weight", il, {n_embd, n_embd});
        w.time_mix_receptance = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_RECEPTANCE, "weight", il, {n_embd, n_embd});
        w.time_mix_ln = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_LN, "weight", il, {n_embd}, NR);
        w.time_mix_ln_b = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_LN, "bias", il, {n_embd}, NR);
        w.time_mix_output = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_OUTPUT, "weight", il, {n_embd, n_embd});

        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        layer.ffn_gate = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE, "weight", il, {n_embd, n_ff});
        layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd});
        layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, n_ff});
    }
}

std::unique_ptr<llm_graph_context> tarn_model_arwkv7::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_arwkv7::graph::graph(const llm_graph_params & params) : llm_build_rwkv7_base(params) {
    // Each layer stores one normalized vector of n_embd values per sequence, so the recurrent row
    // must have exactly that width.
    if (n_embd != (int64_t) hparams.n_embd_r()) {
        throw std::runtime_error("n_embd == hparams.n_embd_r()");
    }
    const int64_t n_seq_tokens = ubatch.n_seq_tokens;
    const int64_t n_seqs = ubatch.n_seqs;

    struct nabla_tensor * inpL = build_inp_embd(model->tok_embd);
    llm_graph_input_rs * rs_inp = build_rs_inp();
    struct nabla_tensor * out_ids = build_inp_out_ids();
    struct nabla_tensor * v_first = nullptr;   // set by layer 0's time mix, read by the later ones

    struct nabla_tensor * cur = inpL;
    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[il];
        // Splits the flat token dimension by sequence, which relies on the batch holding equally
        // long sequences one after another: 8 tokens of 2 sequences become 4 by 2.
        struct nabla_tensor * x = nabla_reshape_3d(ctx0, inpL, n_embd, n_seq_tokens, n_seqs);
        struct nabla_tensor * shift = build_rwkv_token_shift_load(rs_inp, ubatch, il);

        struct nabla_tensor * att_norm = build_norm(x, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(att_norm, "attn_norm", il);
        // Token shift pairs each token with the one before it. For tokens a, b, c and a stored
        // vector s, the previous inputs are s, a, b, which lets a sequence continue across
        // batches.
        struct nabla_tensor * x_prev = tarn_rwkv_shift_prev(*this, shift, att_norm);
        cur = build_rwkv7_time_mix(rs_inp, att_norm, x_prev, v_first, ubatch, il);
        // No later node uses the result of this store, so it has to be added to the graph
        // explicitly; otherwise it would not run and the next batch would start from an old
        // vector. What is stored is the normalized input of the last token, the same quantity that
        // the shift above mixes with.
        nabla_graph_expand(
            gf, build_rwkv_token_shift_store(nabla_cont(ctx0, tarn_rwkv_last_token(*this, att_norm)), ubatch, il));

        struct nabla_tensor * ffn_inp = nabla_add(ctx0, cur, x);
        cb(ffn_inp, "ffn_inp", il);
        // The time mix works per sequence, but row selection and the feed-forward block work on a
        // flat list of tokens.
        ffn_inp = nabla_reshape_2d(ctx0, ffn_inp, n_embd, n_tokens);
        // Rows are dropped only after the last time mix, because the recurrent state must take in
        // every token. With 512 tokens and one requested output, the last feed-forward block and
        // the head process a single row. Both the block's input and its residual come from
        // ffn_inp, so one selection covers them.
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

    cur = build_norm(cur, model->output_norm, nullptr, LLM_NORM_RMS, -1);
    cb(cur, "result_norm", -1);
    // The embedding output is the normalized state before the output matrix, and it holds just the
    // rows selected in the last layer.
    res->t_embd = cur;
    cur = build_lora_mm(model->output, cur, model->output_s);
    cb(cur, "result_output", -1);
    res->t_logits = cur;
}
