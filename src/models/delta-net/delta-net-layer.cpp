// The gated delta-net recurrent layer of the hybrid decoders (qwen3next, qwen35, qwen35moe,
// zonos3): which layers are recurrent, the input projections, and the layer itself (causal
// convolution with its state, L2-normalised q and k, the gated delta rule, the gated RMS norm).
#include "delta-net.h"
#include "memory/tarn-memory-recurrent.h"
#include "loader/tarn-model-loader.h"

#include <stdexcept>
#include <string>

// Loads the settings of the recurrent layers, decides which layers are recurrent, and builds the
// graph of one such layer. tarn_build_delta_net_layer takes the joint q, k, v tensor and the
// output gate z from one of the input builders, and derives beta and the decay from the same
// input. It then convolves q, k and v, runs the delta rule, and multiplies the normed result by z.
// Stored states are read before the rule runs and their replacements are recorded along the way.
// The builders divide by the head counts, so these must be non-zero beforehand.
void tarn_load_delta_ssm_keys(tarn_hparams & hp, tarn_model_loader & ml, const char * who) {
    ml.get_key(LLM_KV_SSM_CONV_KERNEL, hp.ssm_d_conv);
    ml.get_key(LLM_KV_SSM_INNER_SIZE, hp.ssm_d_inner);
    ml.get_key(LLM_KV_SSM_STATE_SIZE, hp.ssm_d_state);
    ml.get_key(LLM_KV_SSM_TIME_STEP_RANK, hp.ssm_dt_rank);
    ml.get_key(LLM_KV_SSM_GROUP_COUNT, hp.ssm_n_group);
    // the weights are sized H_v x S while the layer reads H_v x (inner / H_v): only one model fits both
    if (hp.ssm_dt_rank == 0 || hp.ssm_n_group == 0 || hp.ssm_d_conv == 0 ||
        hp.ssm_d_inner != hp.ssm_dt_rank * hp.ssm_d_state) {
        // Whether the value heads divide evenly among the key heads is checked later, when the
        // layer is built.
        throw std::runtime_error(std::string(who) +
                                 ": ssm.inner_size must equal ssm.time_step_rank x ssm.state_size, with non-zero "
                                 "head counts and kernel");
    }
}

// Fills recurrent_layer_arr with 1 for recurrent and 0 for attention layers. A list in the model
// file is taken as it is, so main_only and the interval matter only when there is none.
void tarn_load_recurrent_plan(tarn_hparams & hp, tarn_model_loader & ml, bool interval_required, bool main_only,
                              const char * who) {
    if (ml.get_key_or_arr(LLM_KV_ATTENTION_RECURRENT_LAYERS, hp.recurrent_layer_arr, hp.n_layer_all, false)) {
        return;
    }
    // An optional key that is absent leaves this 4 in place.
    uint32_t interval = 4;
    ml.get_key(LLM_KV_FULL_ATTENTION_INTERVAL, interval, interval_required);
    // Zero would be a division by zero in the modulo below.
    if (interval == 0) {
        throw std::runtime_error(std::string(who) + ": full_attention_interval must be > 0");
    }
    for (uint32_t il = 0; il < hp.n_layer_all; il++) {
        const bool main_layer = !main_only || il < hp.n_layer();
        // With interval 4, n_layer() 8 and n_layer_all 9, layers 3 and 7 get 0. Layer 8 would be
        // recurrent, as 9 % 4 is 1, but main_only sets it to 0 because it lies past the main
        // layers.
        hp.recurrent_layer_arr[il] = main_layer && (il + 1) % interval != 0 ? 1 : 0;
    }
}

namespace {

// The separate projections: qkv [C, T, N] ("linear_attn_qkv_mixed") and z.
// T tokens in each of N sequences.
std::pair<struct nabla_tensor *, struct nabla_tensor *> separate_input(const llm_build_delta_net_base & g,
                                                                       const tarn_delta_layer & dx,
                                                                       struct nabla_tensor * cur, int il, int64_t T,
                                                                       int64_t N) {
    const tarn_layer & layer = g.model->layers[il];
    tarn_graph_require(layer.wqkv != nullptr && dx.attn_gate != nullptr,
                       "a recurrent layer needs attn_qkv and attn_gate");
    struct nabla_tensor * qkv = g.build_lora_mm(layer.wqkv, cur, layer.wqkv_s);
    // Only qkv is split into tokens and sequences here, as the convolution input needs it; z stays
    // flat over all tokens and the layer gives it its head shape later.
    qkv = nabla_reshape_3d(g.ctx0, qkv, qkv->ne[0], T, N);
    g.cb(qkv, "linear_attn_qkv_mixed", il);
    struct nabla_tensor * z = g.build_lora_mm(dx.attn_gate, cur, dx.attn_gate_s);
    g.cb(z, "z", il);
    return {qkv, z};
}

// Requires a rectangular micro-batch, such as 2 sequences of 5 tokens for 10 in all. The later
// reshapes to T by N read tokens by position and would mix sequences if the lengths differed.
void require_recurrent_batch(const llm_graph_context & g) {
    const int64_t T = g.ubatch.n_seq_tokens;
    const int64_t N = g.ubatch.n_seqs;
    tarn_graph_require(N != 0, "n_seqs != 0");
    tarn_graph_require(g.ubatch.equal_seqs(), "ubatch.equal_seqs()");
    tarn_graph_require((int64_t) g.ubatch.n_tokens == T * N, "ubatch.n_tokens == n_seq_tokens * n_seqs");
}

}   // namespace

std::pair<struct nabla_tensor *, struct nabla_tensor *> tarn_build_delta_input(const llm_build_delta_net_base & g,
                                                                               const tarn_delta_layer & dx,
                                                                               struct nabla_tensor * cur, int il) {
    const tarn_layer & layer = g.model->layers[il];
    // Without the fused weight, the two separate projections are used.
    if (layer.wqkv_gate == nullptr) {
        return separate_input(g, dx, cur, il, g.ubatch.n_seq_tokens, g.ubatch.n_seqs);
    }
    const int64_t T = g.ubatch.n_seq_tokens;
    const int64_t N = g.ubatch.n_seqs;
    // Width of z, which has one channel for each value channel.
    const int64_t V = (int64_t) g.hparams.ssm_dt_rank * g.hparams.ssm_d_state;
    struct nabla_tensor * qkvz = g.build_lora_mm(layer.wqkv_gate, cur);
    g.cb(qkvz, "linear_attn_qkvz", il);
    const int64_t W = qkvz->ne[0];
    const size_t es = nabla_element_size(qkvz);
    // The fused row holds qkv first and z last. With H_v = 32, H_k = 16 and S = 128, W is 12288
    // and V is 4096, so qkv is the first 8192 channels. Both results are views that keep the fused
    // row's stride, without a copy.
    struct nabla_tensor * qkv = nabla_view_3d(g.ctx0, qkvz, W - V, T, N, qkvz->nb[1], T * qkvz->nb[1], 0);
    g.cb(qkv, "linear_attn_qkv_mixed", il);
    // This view is not contiguous, so a reader has to step by its nb[1] or copy it first.
    struct nabla_tensor * z = nabla_view_2d(g.ctx0, qkvz, V, T * N, qkvz->nb[1], (size_t) (W - V) * es);
    g.cb(z, "z", il);
    return {qkv, z};
}

std::pair<struct nabla_tensor *, struct nabla_tensor *> tarn_build_delta_input_grouped(
    const llm_build_delta_net_base & g, const tarn_delta_layer & dx, struct nabla_tensor * cur, int il) {
    const tarn_layer & layer = g.model->layers[il];
    // Separate projections are preferred when the model has them; only the ssm_in form needs the
    // regrouping below.
    if (layer.wqkv != nullptr) {
        return separate_input(g, dx, cur, il, g.ubatch.n_seq_tokens, g.ubatch.n_seqs);
    }
    tarn_graph_require(layer.ssm_in != nullptr, "a recurrent layer needs attn_qkv or ssm_in");
    struct nabla_context * ctx0 = g.ctx0;
    const tarn_hparams & hp = g.hparams;
    const int64_t T = g.ubatch.n_seq_tokens;
    const int64_t N = g.ubatch.n_seqs;
    const int64_t S = hp.ssm_d_state;
    const int64_t H_k = hp.ssm_n_group;
    const int64_t H_v = hp.ssm_dt_rank;
    const int64_t D_v = hp.ssm_d_inner / H_v;
    const int64_t ratio = H_v / H_k;
    // Value channels that belong to one key head.
    const int64_t RV = ratio * D_v;

    struct nabla_tensor * mixed = g.build_lora_mm(layer.ssm_in, cur);
    g.cb(mixed, "linear_attn_mixed_qkvz", il);
    // Each key head's group holds its q, k, v and z side by side. With S = 128, D_v = 128 and
    // ratio 2, RV is 256 and a group is 768 wide: q at 0, k at 128, v at 256 and z at 512.
    mixed = nabla_reshape_4d(ctx0, mixed, 2 * (S + RV), H_k, T, N);
    const size_t es = nabla_element_size(mixed);
    // Cuts the same slice out of every group; the strides stay those of mixed, so the result has
    // gaps between groups.
    auto part = [&](int64_t width, int64_t at) {
        return nabla_view_4d(ctx0, mixed, width, H_k, T, N, mixed->nb[1], mixed->nb[2], mixed->nb[3], (size_t) at * es);
    };
    struct nabla_tensor * q = part(S, 0);
    struct nabla_tensor * k = part(S, S);
    struct nabla_tensor * v = part(RV, 2 * S);
    struct nabla_tensor * z = part(RV, 2 * S + RV);
    g.cb(q, "q", il);
    g.cb(k, "k", il);
    g.cb(v, "v", il);
    // Packed because the layer reshapes z into value heads, which a view with gaps does not allow.
    z = nabla_cont(ctx0, z);
    g.cb(z, "z", il);

    // Packing closes the gaps, so each token's row holds the q of all key heads in order.
    struct nabla_tensor * query = nabla_cont_3d(ctx0, q, H_k * S, T, N);
    g.cb(query, "query_flat", il);
    struct nabla_tensor * key = nabla_cont_3d(ctx0, k, H_k * S, T, N);
    g.cb(key, "key_flat", il);
    // H_k groups of RV channels are the same as H_v heads of D_v. Value head h therefore comes
    // from group h / ratio: with ratio 2, heads 4 and 5 come from key head 2. The layer's head
    // pairing for qwen3next depends on this order.
    struct nabla_tensor * value = nabla_cont_3d(ctx0, v, H_v * D_v, T, N);
    g.cb(value, "value_flat", il);
    // All q, then all k, then all v is the channel order in which the layer cuts the convolution
    // output.
    struct nabla_tensor * qkv = nabla_concat(ctx0, nabla_concat(ctx0, query, key, 0), value, 0);
    g.cb(qkv, "qkv_mixed", il);
    return {qkv, z};
}

// kind selects the input projection, the layout of beta and alpha, the epsilon, the pairing of
// heads and which intermediate tensors get a name; the calculation is otherwise the same for all.
struct nabla_tensor * tarn_build_delta_net_layer(const llm_build_delta_net_base & g, tarn_delta_kind kind,
                                                 const tarn_delta_layer & dx, llm_graph_input_rs * inp,
                                                 struct nabla_tensor * cur, int il) {
    struct nabla_context * ctx0 = g.ctx0;
    const tarn_hparams & hp = g.hparams;
    const tarn_layer & layer = g.model->layers[il];
    const bool zonos = kind == tarn_delta_kind::zonos3;
    // without a state input the layer runs the whole micro-batch as one sequence from zero states
    const bool stateless = inp == nullptr;
    // The stateless form counts every token into T and sets N to 1, so it needs no check of the
    // sequence layout.
    const int64_t T = stateless ? (int64_t) g.ubatch.n_tokens : (int64_t) g.ubatch.n_seq_tokens;
    const int64_t N = stateless ? 1 : (int64_t) g.ubatch.n_seqs;
    const int64_t S = hp.ssm_d_state;
    const int64_t H_k = hp.ssm_n_group;
    const int64_t H_v = hp.ssm_dt_rank;
    const int64_t I = hp.ssm_d_inner;
    const int64_t D_v = I / H_v;
    // Channels of the joint tensor: v takes I, and q and k take H_k * S each.
    const int64_t C = I + 2 * H_k * S;

    // 1.
    if (!stateless) {
        require_recurrent_batch(g);
    }
    // zonos3 also needs exactly one key head per value head, which is stricter than the
    // divisibility required of all kinds.
    if (zonos) {
        tarn_graph_require(H_k == H_v, "num_k_heads == num_v_heads");
    }
    // every member pairs a value head with one key head, so the counts must divide
    tarn_graph_require(H_v % H_k == 0, "num_v_heads % num_k_heads == 0");
    tarn_graph_require(dx.ssm_conv1d != nullptr && dx.ssm_a != nullptr && dx.ssm_dt_b != nullptr &&
                           dx.ssm_norm != nullptr && layer.ssm_out != nullptr,
                       "a recurrent layer needs its ssm weights");
    const int64_t ratio = H_v / H_k;

    // 2.
    auto [qkv_mixed, z] = stateless                            ? separate_input(g, dx, cur, il, T, N)
                          : kind == tarn_delta_kind::qwen3next ? tarn_build_delta_input_grouped(g, dx, cur, il)
                                                               : tarn_build_delta_input(g, dx, cur, il);

    // 3.
    struct nabla_tensor * beta = nullptr;
    struct nabla_tensor * alpha = nullptr;
    if (kind == tarn_delta_kind::qwen3next) {
        tarn_graph_require(dx.ssm_ba != nullptr, "a recurrent layer needs ssm_ba");
        struct nabla_tensor * ba = g.build_lora_mm(dx.ssm_ba, cur);
        g.cb(ba, "linear_attn_mixed_ba", il);
        // Beta and alpha come grouped per key head: with ratio 2, each key head has 4 numbers, two
        // betas followed by two alphas.
        ba = nabla_reshape_4d(ctx0, ba, 2 * ratio, H_k, T, N);
        const size_t es = nabla_element_size(ba);
        struct nabla_tensor * b = nabla_view_4d(ctx0, ba, ratio, H_k, T, N, ba->nb[1], ba->nb[2], ba->nb[3], 0);
        g.cb(b, "b", il);
        struct nabla_tensor * a =
            nabla_view_4d(ctx0, ba, ratio, H_k, T, N, ba->nb[1], ba->nb[2], ba->nb[3], (size_t) ratio * es);
        g.cb(a, "a", il);
        // The view has gaps between groups, so it is packed before the groups are joined into one
        // run of H_v heads. The sigmoid keeps beta between 0 and 1.
        beta = nabla_reshape_4d(ctx0, nabla_sigmoid(ctx0, nabla_cont(ctx0, b)), 1, H_v, T, N);
        alpha = nabla_cont_3d(ctx0, a, H_v, T, N);
    } else if (kind == tarn_delta_kind::qwen35 && dx.ssm_beta_alpha != nullptr && !stateless) {
        struct nabla_tensor * ba = g.build_lora_mm(dx.ssm_beta_alpha, cur);
        g.cb(ba, "beta_alpha", il);
        const size_t es = nabla_element_size(ba);
        // Here a token's row holds all H_v betas and then all H_v alphas. The first dimension has
        // length 1, so a stride of one element steps from head to head.
        beta = nabla_view_4d(ctx0, ba, 1, H_v, T, N, es, ba->nb[1], T * ba->nb[1], 0);
        alpha = nabla_view_3d(ctx0, ba, H_v, T, N, ba->nb[1], T * ba->nb[1], (size_t) H_v * es);
        g.cb(beta, "beta", il);
        g.cb(alpha, "alpha", il);
        beta = nabla_sigmoid(ctx0, nabla_cont(ctx0, beta));
    } else {
        // Reached by the kinds without a fused form, and by qwen35 when it has no fused tensor or
        // runs stateless.
        tarn_graph_require(layer.ssm_beta != nullptr && layer.ssm_alpha != nullptr,
                           "a recurrent layer needs ssm_beta and ssm_alpha");
        beta = nabla_reshape_4d(ctx0, g.build_lora_mm(layer.ssm_beta, cur, layer.ssm_beta_s), 1, H_v, T, N);
        alpha = nabla_reshape_3d(ctx0, g.build_lora_mm(layer.ssm_alpha, cur, layer.ssm_alpha_s), H_v, T, N);
        if (!zonos) {
            g.cb(beta, "beta", il);
            g.cb(alpha, "alpha", il);
        }
        beta = nabla_sigmoid(ctx0, beta);
    }
    g.cb(beta, "beta_sigmoid", il);
    // Softplus makes the value positive whatever the sign of alpha plus bias; a sum of 0 gives
    // about 0.693.
    struct nabla_tensor * sp = nabla_softplus(ctx0, nabla_add(ctx0, alpha, dx.ssm_dt_b));
    if (!zonos) {
        g.cb(sp, "a_softplus", il);
    }
    // As the softplus is positive, the decay takes its sign from ssm_a.
    struct nabla_tensor * gate = nabla_mul(ctx0, sp, dx.ssm_a);
    g.cb(gate, "gate", il);
    // One decay per value head and token, with the leading 1 that build_delta_net accepts in place
    // of S_v.
    gate = nabla_reshape_4d(ctx0, gate, 1, H_v, T, N);

    // 4.-6.
    struct nabla_tensor * s_all = nullptr;
    struct nabla_tensor * conv_input = nullptr;
    struct nabla_tensor * state = nullptr;
    if (stateless) {
        // Zero columns stand in for the missing history. A kernel of 4 needs 3 of them, so that T
        // tokens still give T outputs and the first token sees only itself and zeros.
        struct nabla_tensor * pad = nabla_new_tensor_3d(ctx0, NABLA_TYPE_F32, dx.ssm_conv1d->ne[0] - 1, C, 1);
        conv_input = nabla_concat(ctx0, nabla_fill(ctx0, pad, 0.0f), nabla_transpose(ctx0, qkv_mixed), 0);
        state = nabla_fill(ctx0, nabla_new_tensor_4d(ctx0, NABLA_TYPE_F32, D_v, D_v, H_v, 1), 0.0f);
    } else {
        const tarn_memory_recurrent_context * rctx = inp->mctx;
        struct nabla_tensor * r_all = rctx->get_r_l(il);
        s_all = rctx->get_s_l(il);
        // This also records the write-back of the newest columns, so nothing more has to be done
        // for the convolution state.
        conv_input = g.build_conv_input(inp, r_all, qkv_mixed, dx.ssm_conv1d->ne[0], C, il);
        // The delta-rule state is only read here; build_recurrent_attn stores its successor once
        // the rule has run.
        state = g.build_rs(inp, s_all, (int32_t) hp.n_embd_s(), (int32_t) N);
        // One D_v by D_v matrix for each value head of each sequence.
        state = nabla_reshape_4d(ctx0, state, D_v, D_v, H_v, N);
    }
    if (!zonos) {
        g.cb(state, "state_predelta", il);
    }

    // 7.
    struct nabla_tensor * conv = nabla_ssm_conv(ctx0, conv_input, dx.ssm_conv1d);
    if (!zonos) {
        g.cb(conv, "conv_output_raw", il);
    }
    conv = nabla_silu(ctx0, conv);
    g.cb(conv, "conv_output_silu", il);

    // 8. q, k and v are views of the convolution output
    const size_t es = nabla_element_size(conv);
    // Bytes of one token's C channels, the stride between tokens in the three views below.
    const size_t row = nabla_row_size(conv->type, C);
    struct nabla_tensor * q = nabla_view_4d(ctx0, conv, S, H_k, T, N, (size_t) S * es, row, T * row, 0);
    struct nabla_tensor * k =
        nabla_view_4d(ctx0, conv, S, H_k, T, N, (size_t) S * es, row, T * row, (size_t) (H_k * S) * es);
    // v starts after the q and k channels. With H_k = 16 and S = 128 they take 2048 each, so v
    // begins at channel 4096.
    struct nabla_tensor * v =
        nabla_view_4d(ctx0, conv, D_v, H_v, T, N, (size_t) D_v * es, row, T * row, (size_t) (2 * H_k * S) * es);
    if (!zonos) {
        g.cb(q, "q_conv", il);
        g.cb(k, "k_conv", il);
        g.cb(v, "v_conv", il);
    }

    // 9.
    // zonos3 and clover normalise with a fixed epsilon, not the model's
    const float eps = zonos || kind == tarn_delta_kind::clover ? 1e-6f : hp.f_norm_rms_eps;
    // Only q and k are normalised; v enters the delta rule with its own magnitude.
    q = g.build_norm_l2(q, eps);
    k = g.build_norm_l2(k, eps);

    // 10. qwen3next gives value head h the key head h / ratio; the others pair h with h mod H_k
    if (kind == tarn_delta_kind::qwen3next && H_v != H_k) {
        // The unit dimension in front of the heads makes the repeat put copies next to each other:
        // with ratio 2, key heads 0, 1 become 0, 0, 1, 1. Repeating along the head dimension
        // itself would give 0, 1, 0, 1 and pair heads wrongly. T and N are merged meanwhile to
        // stay within four dimensions.
        q = nabla_reshape_4d(ctx0, q, S, 1, H_k, T * N);
        k = nabla_reshape_4d(ctx0, k, S, 1, H_k, T * N);
        q = nabla_repeat_4d(ctx0, q, S, ratio, H_k, T * N);
        k = nabla_repeat_4d(ctx0, k, S, ratio, H_k, T * N);
        q = nabla_reshape_4d(ctx0, q, S, H_v, T, N);
        k = nabla_reshape_4d(ctx0, k, S, H_v, T, N);
    }
    g.cb(q, "q_conv_predelta", il);
    g.cb(k, "k_conv_predelta", il);
    g.cb(v, "v_conv_predelta", il);

    // 11. a stateless layer discards the new state
    struct nabla_tensor * o = nullptr;
    if (stateless) {
        o = g.build_delta_net(q, k, v, gate, beta, state).first;
        g.cb(o, "attn_output", il);
    } else {
        // Besides returning the output, this records the write of the new state, and of any
        // rollback planes, to s_all.
        o = g.build_recurrent_attn(inp, s_all, q, k, v, gate, beta, state, il);
    }

    // 12.
    struct nabla_tensor * z4 = nullptr;
    if (kind == tarn_delta_kind::qwen35) {
        // For qwen35, z can be the strided view cut from the fused projection, so it is viewed
        // with its own row stride instead of being reshaped.
        z4 = nabla_view_4d(ctx0, z, D_v, H_v, T, N, (size_t) D_v * es, z->nb[1], T * z->nb[1], 0);
    } else {
        z4 = nabla_reshape_4d(ctx0, z, D_v, H_v, T, N);
    }
    // The norm runs over the D_v channels of each head, before the heads are joined, so one weight
    // vector serves all of them.
    o = g.build_norm(o, dx.ssm_norm, nullptr, LLM_NORM_RMS, il);
    // z is copied only if it still has gaps between its rows.
    o = nabla_mul(ctx0, o, nabla_silu(ctx0, nabla_is_contiguous(z4) ? z4 : nabla_cont(ctx0, z4)));
    o = nabla_reshape_2d(ctx0, o, I, T * N);
    if (zonos) {
        g.cb(o, "linear_attn_gated", il);
    } else if (kind != tarn_delta_kind::qwen35moe) {
        g.cb(o, "final_output", il);
    }

    // 13.
    struct nabla_tensor * out = g.build_lora_mm(layer.ssm_out, o, layer.ssm_out_s);
    if (!zonos) {
        g.cb(out, "linear_attn_out", il);
    }
    // The result has no residual added; that is left to the caller.
    return out;
}
