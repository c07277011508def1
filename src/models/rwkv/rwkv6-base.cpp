// The RWKV-6 time-mix every RWKV-6 family graph runs, the family's hyper-parameter reader and the
// token-shift and wkv-state helpers all RWKV graphs share.
#include "rwkv.h"
#include "nabla-custom.h"
#include "memory/tarn-memory-recurrent.h"

#include <cmath>
#include <stdexcept>

// Reads the RWKV-6 hyper-parameters and builds the graph pieces in which a recurrent state
// replaces attention. A layer loads its stored shift vector, pairs each token with the one before
// it, runs the time mix, and writes the new wkv state and the new shift vectors back to recurrent
// memory. Those writes have no consumer among the layer's outputs, so they are expanded into the
// graph explicitly. Shift vectors and wkv state carry a sequence from one micro-batch to the next,
// and the weights come from the running model. The SwiGLU builder chains these steps into a whole
// decoder and takes the time mix as a callback.
void tarn_load_rwkv6_hparams(tarn_model_base & model, tarn_model_loader & ml) {
    tarn_hparams & hp = model.hparams;
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hp.f_norm_eps, false);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps, false);
    ml.get_key(LLM_KV_WKV_HEAD_SIZE, hp.wkv_head_size);
    ml.get_key(LLM_KV_TIME_MIX_EXTRA_DIM, hp.time_mix_extra_dim);
    ml.get_key(LLM_KV_TIME_DECAY_EXTRA_DIM, hp.time_decay_extra_dim);
    ml.get_key(LLM_KV_RESCALE_EVERY_N_LAYERS, hp.rescale_every_n_layers, false);
    ml.get_key(LLM_KV_TOKEN_SHIFT_COUNT, hp.token_shift_count, false);

    // The label comes from the layer count. 32 layers are ambiguous, so the width decides there:
    // n_embd 2560 gives "3B", 4096 gives "7B", and another width keeps "?B", as does an unlisted
    // layer count.
    const char * label = "?B";
    switch (hp.n_layer()) {
        case 24: label = "1.6B"; break;
        case 32: label = hp.n_embd == 2560 ? "3B" : hp.n_embd == 4096 ? "7B" : "?B"; break;
        case 61: label = "14B"; break;
        case 64: label = "32B"; break;
        default: break;
    }
    model.type = tarn_model_type_code(label);
}

// The weights struct is a second base class beside tarn_model_base, so it is reached by a run-time
// cast across the model object. A model class without that base gives null and throws.
const tarn_rwkv_weights & tarn_rwkv_weights_of(const llm_graph_context & g) {
    const auto * w = dynamic_cast<const tarn_rwkv_weights *>(g.model);
    if (w == nullptr) {
        throw std::runtime_error("the model holds no RWKV weights");
    }
    return *w;
}

const tarn_rwkv_layer & tarn_rwkv_layer_of(const llm_graph_context & g, int il) {
    const tarn_rwkv_weights & w = tarn_rwkv_weights_of(g);
    // The negative test comes first because the cast to size_t would turn -1 into a huge index.
    // The vector is empty until load_arch_tensors sizes it, so an earlier call throws here too.
    if (il < 0 || (size_t) il >= w.rwkv.size()) {
        throw std::runtime_error("the model holds no RWKV weights for this layer");
    }
    return w.rwkv[il];
}

struct nabla_tensor * tarn_rwkv_shift_prev(const llm_graph_context & g, struct nabla_tensor * shift,
                                           struct nabla_tensor * xn) {
    const int64_t n_seq_tokens = xn->ne[1];
    if (n_seq_tokens == 1) {
        // nothing of the micro-batch precedes its only token; the mixes read the strided view
        return shift;
    }
    // Tokens a b c with stored vector s become s a b. The view keeps xn's own sequence stride
    // although it is one token shorter, so each sequence still starts at its own first token and
    // only its last one is skipped.
    struct nabla_tensor * head =
        nabla_view_3d(g.ctx0, xn, xn->ne[0], n_seq_tokens - 1, xn->ne[2], xn->nb[1], xn->nb[2], 0);
    return nabla_concat(g.ctx0, shift, head, 1);
}

// Skips ne[1] - 1 rows within each sequence, so 4 tokens give an offset of 3 rows. The result is a
// view with xn's sequence stride: with several tokens per sequence its rows do not lie next to
// each other.
struct nabla_tensor * tarn_rwkv_last_token(const llm_graph_context & g, struct nabla_tensor * xn) {
    return nabla_view_3d(g.ctx0, xn, xn->ne[0], 1, xn->ne[2], xn->nb[1], xn->nb[2],
                         (size_t) (xn->ne[1] - 1) * xn->nb[1]);
}

tarn_rwkv_time_mix_in tarn_rwkv_time_mix_inputs(const llm_graph_context & g, llm_graph_input_rs * rs_inp,
                                                struct nabla_tensor * inpL, int il) {
    nabla_context * ctx0 = g.ctx0;
    const tarn_layer & layer = g.model->layers[il];
    const int64_t n_seqs = g.ubatch.n_seqs;
    tarn_rwkv_time_mix_in r;
    // The reshape relies on n_tokens = n_seq_tokens * n_seqs, with the tokens of one sequence
    // lying side by side.
    r.x = nabla_reshape_3d(ctx0, inpL, g.n_embd, g.ubatch.n_seq_tokens, n_seqs);
    struct nabla_tensor * shift = g.build_rwkv_token_shift_load(rs_inp, g.ubatch, il);
    // Each sequence has two stored rows: row 0 is the time-mix vector, and row 1, one nb[1]
    // further on, is the channel-mix vector. tarn_rwkv_channel_mix_inputs writes them back in this
    // same order.
    struct nabla_tensor * att_shift = nabla_view_3d(ctx0, shift, g.n_embd, 1, n_seqs, shift->nb[1], shift->nb[2], 0);
    r.ffn_shift = nabla_view_3d(ctx0, shift, g.n_embd, 1, n_seqs, shift->nb[1], shift->nb[2], shift->nb[1]);

    r.att_norm = nabla_norm_affine(ctx0, r.x, layer.attn_norm, layer.attn_norm_b, g.hparams.f_norm_eps);
    g.cb(r.att_norm, "attn_norm", il);
    r.x_prev = tarn_rwkv_shift_prev(g, att_shift, r.att_norm);
    return r;
}

tarn_rwkv_channel_mix_in tarn_rwkv_channel_mix_inputs(const llm_graph_context & g, const tarn_rwkv_layer & w,
                                                      struct nabla_tensor * x, struct nabla_tensor * time_mix,
                                                      struct nabla_tensor * att_norm, struct nabla_tensor * ffn_shift,
                                                      struct nabla_tensor * out_ids, int il) {
    nabla_context * ctx0 = g.ctx0;
    struct nabla_tensor * ffn_inp = nabla_add(ctx0, time_mix, x);
    g.cb(ffn_inp, "ffn_inp", il);
    struct nabla_tensor * ffn_norm =
        nabla_norm_affine(ctx0, ffn_inp, w.attn_norm_2, w.attn_norm_2_b, g.hparams.f_norm_eps);
    g.cb(ffn_norm, "ffn_norm", il);
    struct nabla_tensor * x_prev = tarn_rwkv_shift_prev(g, ffn_shift, ffn_norm);
    // both interpolations in one node: slice 0 for the key, slice 1 (RWKV-6) for the receptance
    struct nabla_tensor * mus[2] = {w.channel_mix_lerp_k, w.channel_mix_lerp_r};
    // The number of slices follows the weights: two with a receptance interpolation, one without.
    // The loop below reads it back from ne[2], so xs[1] stays null in the second case.
    struct nabla_tensor * mixed =
        nabla_token_shift_mix(ctx0, ffn_norm, x_prev, mus, w.channel_mix_lerp_r ? 2 : 1, nullptr);

    // Joined along the token axis as time-mix row, then channel-mix row. In the other order the
    // next micro-batch would mix each block with the other block's last token.
    struct nabla_tensor * token_shift =
        nabla_concat(ctx0, tarn_rwkv_last_token(g, att_norm), tarn_rwkv_last_token(g, ffn_norm), 1);
    nabla_graph_expand(g.gf, g.build_rwkv_token_shift_store(token_shift, g.ubatch, il));

    ffn_inp = nabla_reshape_2d(ctx0, ffn_inp, g.n_embd, g.n_tokens);
    struct nabla_tensor * xs[2] = {nullptr, nullptr};
    for (int j = 0; j < (int) mixed->ne[2]; j++) {
        xs[j] = nabla_view_2d(ctx0, mixed, g.n_embd, g.n_tokens, mixed->nb[1], (size_t) j * mixed->nb[2]);
    }
    // Rows are dropped only on the last layer, since the recurrence of a following layer needs
    // every token. It happens after the shift vectors are taken, because a sequence's last token
    // must be stored even when no output is asked for it. Residual and interpolations are cut by
    // the same ids so that their rows still match.
    if (il == (int) g.n_layer - 1 && out_ids != nullptr) {
        ffn_inp = nabla_get_rows(ctx0, ffn_inp, out_ids);
        for (struct nabla_tensor *& t : xs) {
            if (t != nullptr) {
                t = nabla_get_rows(ctx0, t, out_ids);
            }
        }
    }
    return {ffn_inp, xs[0], xs[1]};
}

// `out` is one flat buffer: n_embd * n_tokens output values, then n_embd * S state values per
// sequence. With n_embd 2048, S 64, 8 tokens and one sequence, the state starts at element 16384
// and holds 131072 values.
struct nabla_tensor * tarn_rwkv_store_wkv(const llm_graph_context & g, llm_graph_input_rs * rs_inp,
                                          struct nabla_tensor * out, int il) {
    const tarn_memory_recurrent_context * rctx = rs_inp->mctx;
    const int64_t n_embd = g.n_embd;
    const int64_t n_tokens = g.ubatch.n_tokens;
    const int64_t n_seqs = g.ubatch.n_seqs;
    const int64_t n_embd_s = g.hparams.n_embd_s();
    const int64_t S = g.hparams.wkv_head_size;
    struct nabla_tensor * s_all = rctx->get_s_l(il);
    const size_t es = nabla_element_size(out);
    struct nabla_tensor * cur = nabla_view_2d(g.ctx0, out, n_embd, n_tokens, (size_t) n_embd * es, 0);
    struct nabla_tensor * state = nabla_view_1d(g.ctx0, out, n_embd * S * n_seqs, (size_t) (n_embd * n_tokens) * es);
    // The target starts at the memory's current head, counted in cells of n_embd_s values, and
    // covers n_seqs cells in a row. The copy needs n_embd_s to equal n_embd * S.
    struct nabla_tensor * dst = nabla_view_1d(g.ctx0, s_all, n_embd_s * n_seqs,
                                              (size_t) (n_embd_s * rctx->get_head()) * nabla_element_size(s_all));
    nabla_graph_expand(g.gf, nabla_cpy(g.ctx0, state, dst));
    return cur;
}

// Derives five interpolated inputs from the current and previous token, projects them to
// receptance, key, value, gate and decay, and runs the recurrence over S-sized heads. n_embd must
// be a multiple of S for the head reshapes to fit. The presence of time_mix_first selects one of
// two variants throughout: gate activation, key scaling, recurrence and output norm all depend on
// it.
struct nabla_tensor * llm_build_rwkv6_base::build_rwkv6_time_mix(llm_graph_input_rs * rs_inp, struct nabla_tensor * cur,
                                                                 struct nabla_tensor * x_prev, const tarn_ubatch & ub,
                                                                 int il) const {
    const tarn_rwkv_layer & layer = tarn_rwkv_layer_of(*this, il);
    const int64_t n_tokens = ub.n_tokens;
    const int64_t n_seq_tokens = ub.n_seq_tokens;
    const int64_t n_seqs = ub.n_seqs;
    const int64_t S = hparams.wkv_head_size;
    const int64_t H = n_embd / S;
    const int64_t n_head_kv = hparams.n_head_kv(il);
    const bool has_first = layer.time_mix_first != nullptr;

    // five data-dependent interpolation offsets per token through a low-rank product
    struct nabla_tensor * lerp_x[1] = {layer.time_mix_lerp_x};
    struct nabla_tensor * xxx = nabla_token_shift_mix(ctx0, cur, x_prev, lerp_x, 1, nullptr);
    xxx = nabla_reshape_2d(ctx0, xxx, n_embd, n_tokens);
    xxx = nabla_tanh(ctx0, nabla_mul_mat(ctx0, layer.time_mix_w1, xxx));
    // w1 yields five slices side by side, so a second dimension of 320 means 64 values per slice.
    // The slice axis then moves to the end to line up with the five matrices of w2, while each
    // matrix is applied across all tokens.
    xxx = nabla_reshape_4d(ctx0, xxx, layer.time_mix_w1->ne[1] / 5, 1, 5, n_tokens);
    // one token: swapping the slice and token axes moves no data
    xxx = n_tokens == 1 ? nabla_reshape_4d(ctx0, xxx, xxx->ne[0], 1, 1, 5)
                        : nabla_cont(ctx0, nabla_permute(ctx0, xxx, 0, 1, 3, 2));
    struct nabla_tensor * w2 = layer.time_mix_w2;
    xxx = nabla_mul_mat(ctx0, nabla_reshape_4d(ctx0, w2, w2->ne[0], w2->ne[1], 1, 5), xxx);

    // x + (x_prev - x) * (lerp_j + offset_j) for the five slices in one node
    struct nabla_tensor * fused[1] = {layer.time_mix_lerp_fused};
    // The order w, k, v, r, g is shared by the offsets, these weights and the views taken from the
    // result below. Changing it in one place would feed a projection with another one's input.
    struct nabla_tensor * lerp[5] = {layer.time_mix_lerp_w, layer.time_mix_lerp_k, layer.time_mix_lerp_v,
                                     layer.time_mix_lerp_r, layer.time_mix_lerp_g};
    struct nabla_tensor * mixed = layer.time_mix_lerp_fused != nullptr
                                      ? nabla_token_shift_mix(ctx0, cur, x_prev, fused, 1, xxx)
                                      : nabla_token_shift_mix(ctx0, cur, x_prev, lerp, 5, xxx);
    struct nabla_tensor * x5[5];
    for (int j = 0; j < 5; j++) {
        x5[j] = nabla_view_2d(ctx0, mixed, n_embd, n_tokens, mixed->nb[1], (size_t) j * mixed->nb[2]);
    }
    struct nabla_tensor * xw = x5[0];
    struct nabla_tensor * xk = x5[1];
    struct nabla_tensor * xv = x5[2];
    struct nabla_tensor * xr = x5[3];
    struct nabla_tensor * xg = x5[4];

    struct nabla_tensor * r = build_lora_mm(layer.time_mix_receptance, xr);
    struct nabla_tensor * k = build_lora_mm(layer.time_mix_key, xk);
    struct nabla_tensor * v = build_lora_mm(layer.time_mix_value, xv);
    if (layer.time_mix_receptance_b != nullptr) {
        r = nabla_add(ctx0, r, layer.time_mix_receptance_b);
    }
    if (layer.time_mix_key_b != nullptr) {
        k = nabla_add(ctx0, k, layer.time_mix_key_b);
    }
    if (layer.time_mix_value_b != nullptr) {
        v = nabla_add(ctx0, v, layer.time_mix_value_b);
    }
    struct nabla_tensor * g = build_lora_mm(layer.time_mix_gate, xg);
    g = has_first ? nabla_silu(ctx0, g) : nabla_sigmoid(ctx0, g);

    // Grouped heads: with H = 32 and 8 key/value heads, each one is repeated 4 times. The added
    // axis of size 1 sits inside the head axis, so the copies of one head end up next to each
    // other after the reshape to H heads. A count of 0 means no grouping.
    if (n_head_kv != 0 && n_head_kv != H) {
        // Without an exact multiple the integer division would lose heads: 32 heads over 5 would
        // give 6 * 5 = 30, and the reshape to H would not fit.
        if (H % n_head_kv != 0) {
            throw std::runtime_error("n_head % n_head_kv == 0");
        }
        k = nabla_reshape_4d(ctx0, k, S, 1, n_head_kv, n_tokens);
        v = nabla_reshape_4d(ctx0, v, S, 1, n_head_kv, n_tokens);
        k = nabla_repeat_4d(ctx0, k, S, H / n_head_kv, n_head_kv, n_tokens);
        v = nabla_repeat_4d(ctx0, v, S, H / n_head_kv, n_head_kv, n_tokens);
    }
    k = nabla_reshape_3d(ctx0, k, S, H, n_tokens);
    v = nabla_reshape_3d(ctx0, v, S, H, n_tokens);
    r = nabla_reshape_3d(ctx0, r, S, H, n_tokens);

    // The decay depends on the token: a low-rank product of the w input is combined with the
    // layer's fixed per-channel decay.
    struct nabla_tensor * w = nabla_mul_mat(ctx0, layer.time_mix_decay_w2,
                                            nabla_tanh(ctx0, nabla_mul_mat(ctx0, layer.time_mix_decay_w1, xw)));
    w = nabla_rwkv_decay(ctx0, w, layer.time_mix_decay, NABLA_RWKV_DECAY_EXP_EXP);
    w = nabla_reshape_3d(ctx0, w, S, H, n_tokens);

    // Without the bonus weights the key becomes k * (1 - w), so a new token counts for as much as
    // the decay takes away: k = 2 and w = 0.9 give 0.2.
    if (!has_first) {
        k = nabla_sub(ctx0, k, nabla_mul(ctx0, k, w));
    }

    // Reads the state left by the previous micro-batch; the matching write is in
    // tarn_rwkv_store_wkv below.
    struct nabla_tensor * state =
        build_rs(rs_inp, rs_inp->mctx->get_s_l(il), (int32_t) hparams.n_embd_s(), (int32_t) n_seqs);
    struct nabla_tensor * out;
    if (has_first) {
        out = nabla_rwkv_wkv6(ctx0, k, v, r, layer.time_mix_first, w, state);
    } else {
        // One over the square root of the head size, for example 0.125 for S = 64.
        const double scale = std::pow((double) S, -0.5);
        out = nabla_gated_linear_attn(ctx0, k, v, r, w, state, (float) scale);
    }
    // From here on cur holds only the token outputs; the state part has been split off and is
    // stored without the norm and the gate.
    cur = tarn_rwkv_store_wkv(*this, rs_inp, out, il);

    if (has_first) {
        // a group norm with one group per head
        // rwkv6qwen2 files with the bonus weights carry no norm weights: the plain norm stands
        cur = nabla_reshape_3d(ctx0, cur, S, H, n_tokens);
        cur = nabla_norm_affine(ctx0, cur, layer.time_mix_ln, layer.time_mix_ln_b, 64e-5f);
        cur = nabla_reshape_2d(ctx0, cur, n_embd, n_tokens);
    } else {
        cur = nabla_reshape_2d(ctx0, cur, n_embd, n_tokens);
    }
    cur = build_lora_mm(layer.time_mix_output, nabla_mul(ctx0, cur, g));
    return nabla_reshape_3d(ctx0, cur, n_embd, n_seq_tokens, n_seqs);
}

void tarn_build_rwkv_swiglu_graph(llm_graph_context & g, const tarn_rwkv_time_mix_fn & time_mix) {
    // This block loads and stores a single shift vector per layer, so the recurrent row must be
    // exactly n_embd wide. A model with two vectors per layer does not fit this builder.
    if (g.n_embd != (int64_t) g.hparams.n_embd_r()) {
        throw std::runtime_error("n_embd == hparams.n_embd_r()");
    }
    const int64_t n_embd = g.n_embd;
    const int64_t n_seq_tokens = g.ubatch.n_seq_tokens;
    const int64_t n_seqs = g.ubatch.n_seqs;
    struct nabla_context * ctx0 = g.ctx0;

    struct nabla_tensor * inpL = g.build_inp_embd(g.model->tok_embd);
    llm_graph_input_rs * rs_inp = g.build_rs_inp();
    struct nabla_tensor * out_ids = g.build_inp_out_ids();

    struct nabla_tensor * cur = inpL;
    // Its own loop: a recurrent time mix on the token-shifted normed input stands in place of attention.
    for (int il = 0; il < (int) g.n_layer; il++) {
        const tarn_layer & layer = g.model->layers[il];
        struct nabla_tensor * x = nabla_reshape_3d(ctx0, inpL, n_embd, n_seq_tokens, n_seqs);
        struct nabla_tensor * shift = g.build_rwkv_token_shift_load(rs_inp, g.ubatch, il);

        struct nabla_tensor * att_norm = g.build_norm(x, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        g.cb(att_norm, "attn_norm", il);
        struct nabla_tensor * x_prev = tarn_rwkv_shift_prev(g, shift, att_norm);
        cur = time_mix(rs_inp, att_norm, x_prev, il);
        // The last-token view may be strided, so it is made contiguous before the store.
        nabla_graph_expand(
            g.gf, g.build_rwkv_token_shift_store(nabla_cont(ctx0, tarn_rwkv_last_token(g, att_norm)), g.ubatch, il));

        struct nabla_tensor * ffn_inp = nabla_add(ctx0, cur, x);
        g.cb(ffn_inp, "ffn_inp", il);
        ffn_inp = nabla_reshape_2d(ctx0, ffn_inp, n_embd, g.n_tokens);
        // The cut waits until the time mix and the shift store have seen every token. From here
        // the last layer works only on the rows whose output was requested.
        if (il == (int) g.n_layer - 1 && out_ids != nullptr) {
            ffn_inp = nabla_get_rows(ctx0, ffn_inp, out_ids);
        }

        cur = g.build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
        g.cb(cur, "ffn_norm", il);
        cur = g.build_ffn(cur, layer.ffn_up, nullptr, nullptr, layer.ffn_gate, nullptr, nullptr, layer.ffn_down,
                          nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
        g.cb(cur, "ffn_out", il);

        cur = g.build_cvec(nabla_add(ctx0, cur, ffn_inp), il);
        g.cb(cur, "l_out", il);
        inpL = cur;
    }

    cur = g.build_norm(cur, g.model->output_norm, g.model->output_norm_b, LLM_NORM_RMS, -1);
    g.cb(cur, "result_norm", -1);
    // The embeddings are the normed hidden states, taken before the output projection turns them
    // into logits.
    g.res->t_embd = cur;
    cur = g.build_lora_mm(g.model->output, cur, g.model->output_s);
    g.cb(cur, "result_output", -1);
    g.res->t_logits = cur;
}
