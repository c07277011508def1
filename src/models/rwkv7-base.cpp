// The RWKV-7 time-mix: a generalised delta-rule state update driven by a per-channel decay, an
// in-context learning rate, a normalised removal key, a value residual towards the first layer's
// values and an optional low-rank output gate.
#include "models.h"
#include "tarn-memory-recurrent.h"

#include <stdexcept>

// Builds the graph nodes for one layer's time-mix. The input is blended with its predecessor
// tokens once per projection; the projections, split into heads, feed the recurrent op, whose
// state is loaded before it and stored after it. The op's result is then normed, joined by a bonus
// term, gated and projected. v_first is shared between layers by reference: it has to be null for
// the first layer, and layers must be built in order, since the call that finds it null sets it
// and later calls read it.
struct nabla_tensor * llm_build_rwkv7_base::build_rwkv7_time_mix(llm_graph_input_rs * rs_inp, struct nabla_tensor * cur,
                                                                 struct nabla_tensor * x_prev,
                                                                 struct nabla_tensor *& v_first, const tarn_ubatch & ub,
                                                                 int il) const {
    const tarn_rwkv_layer & layer = tarn_rwkv_layer_of(*this, il);
    const int64_t n_tokens = ub.n_tokens;
    const int64_t n_seq_tokens = ub.n_seq_tokens;
    const int64_t n_seqs = ub.n_seqs;
    const int64_t S = hparams.wkv_head_size;
    const int64_t H = n_embd / S;
    // the recurrence reads each state row in groups of 32 columns
    if (S % 32 != 0) {
        throw std::runtime_error("the RWKV-7 head size must be a multiple of 32");
    }
    const bool has_gating = layer.time_mix_g1 != nullptr && layer.time_mix_g2 != nullptr;
    const int64_t n_slices = 5 + (has_gating ? 1 : 0);

    // A lerp of 0 keeps the current token and 1 takes the previous one. The difference is repeated
    // along the fourth dimension so that each slice meets its own row of lerp_fused.
    struct nabla_tensor * sx = nabla_sub(ctx0, x_prev, cur);
    sx = nabla_repeat_4d(ctx0, sx, n_embd, n_seq_tokens, n_seqs, n_slices);
    struct nabla_tensor * xxx = nabla_add(ctx0, nabla_mul(ctx0, sx, layer.time_mix_lerp_fused), cur);

    const size_t es = nabla_element_size(xxx);
    auto slice = [&](int j) {
        // Slices lie one after another, and each view also merges the sequences into one token
        // axis: with n_embd 768 and 16 tokens, slice 2 starts at element 24576.
        return nabla_view_2d(ctx0, xxx, n_embd, n_tokens, (size_t) n_embd * es, (size_t) (j * n_embd * n_tokens) * es);
    };
    struct nabla_tensor * xr = slice(0);
    struct nabla_tensor * xw = slice(1);
    struct nabla_tensor * xk = slice(2);
    struct nabla_tensor * xv = slice(3);
    struct nabla_tensor * xa = slice(4);
    struct nabla_tensor * xg = has_gating ? slice(5) : nullptr;

    struct nabla_tensor * r = build_lora_mm(layer.time_mix_receptance, xr);

    // decay in (exp(-0.606531), 1)
    struct nabla_tensor * w =
        nabla_mul_mat(ctx0, layer.time_mix_w2, nabla_tanh(ctx0, nabla_mul_mat(ctx0, layer.time_mix_w1, xw)));
    w = nabla_sigmoid(ctx0, nabla_add(ctx0, w, layer.time_mix_w0));
    // A sigmoid of 0.5 gives exp(-0.303), about 0.738. The factor stays at or below 1, so it can
    // shrink the state but not amplify it.
    w = nabla_exp(ctx0, nabla_scale(ctx0, w, -0.606531f));
    cb(w, "time_decay", il);

    struct nabla_tensor * k = build_lora_mm(layer.time_mix_key, xk);
    struct nabla_tensor * v = build_lora_mm(layer.time_mix_value, xv);
    if (v_first == nullptr) {
        v_first = v;
    } else {
        struct nabla_tensor * mix = nabla_mul_mat(ctx0, layer.time_mix_v2, nabla_mul_mat(ctx0, layer.time_mix_v1, xv));
        mix = nabla_sigmoid(ctx0, nabla_add(ctx0, mix, layer.time_mix_v0));
        // A mix of 0 keeps this layer's value and 1 takes the first layer's: v = 2, v_first = 6
        // and mix = 0.25 give 3.
        v = nabla_add(ctx0, v, nabla_mul(ctx0, nabla_sub(ctx0, v_first, v), mix));
    }

    struct nabla_tensor * g = nullptr;
    if (has_gating) {
        g = nabla_mul_mat(ctx0, layer.time_mix_g2, nabla_sigmoid(ctx0, nabla_mul_mat(ctx0, layer.time_mix_g1, xg)));
    }

    // in-context learning rate
    struct nabla_tensor * a = nabla_mul_mat(ctx0, layer.time_mix_a2, nabla_mul_mat(ctx0, layer.time_mix_a1, xa));
    a = nabla_sigmoid(ctx0, nabla_add(ctx0, a, layer.time_mix_a0));

    // the removal key, unit length per head
    struct nabla_tensor * kk = nabla_reshape_3d(ctx0, nabla_mul(ctx0, k, layer.time_mix_k_k), S, H, n_tokens);
    // 1e-12 is a floor for the length, so an all-zero head does not divide by zero. kk comes from
    // the projected k, before the step below changes it.
    kk = nabla_l2_norm(ctx0, kk, 1e-12f);

    struct nabla_tensor * ka = nabla_mul(ctx0, k, layer.time_mix_k_a);
    // Equals k * (1 - k_a * (1 - a)): k = 2, k_a = 0.5 and a = 0.25 give 2 + 0.25 - 1 = 1.25.
    k = nabla_add(ctx0, k, nabla_sub(ctx0, nabla_mul(ctx0, a, ka), ka));

    r = nabla_reshape_3d(ctx0, r, S, H, n_tokens);
    w = nabla_reshape_3d(ctx0, w, S, H, n_tokens);
    k = nabla_reshape_3d(ctx0, k, S, H, n_tokens);
    v = nabla_reshape_3d(ctx0, v, S, H, n_tokens);
    a = nabla_reshape_3d(ctx0, a, S, H, n_tokens);

    struct nabla_tensor * state =
        build_rs(rs_inp, rs_inp->mctx->get_s_l(il), (int32_t) hparams.n_embd_s(), (int32_t) n_seqs);
    // Only one of the two factors carries the minus sign, so their product is a removal: it takes
    // away a share a of what the state holds along kk, while k and v write the new entry.
    struct nabla_tensor * out = nabla_rwkv_wkv7(ctx0, r, w, k, v, nabla_neg(ctx0, kk), nabla_mul(ctx0, kk, a), state);
    cur = tarn_rwkv_store_wkv(*this, rs_inp, out, il);

    if (layer.time_mix_ln != nullptr && layer.time_mix_ln_b != nullptr) {
        // a group norm with one group per head
        cur = nabla_reshape_3d(ctx0, cur, n_embd / H, H, n_tokens);
        // nabla_norm works along the first dimension, hence the per-head shape before it and the
        // flat shape after it for the n_embd-long scale and bias.
        cur = nabla_norm(ctx0, cur, 64e-5f);
        cur = nabla_reshape_2d(ctx0, cur, n_embd, n_tokens);
        cur = nabla_add(ctx0, nabla_mul(ctx0, cur, layer.time_mix_ln), layer.time_mix_ln_b);
    } else {
        cur = nabla_reshape_2d(ctx0, cur, n_embd, n_tokens);
    }

    // bonus term: each head's value scaled by its receptance-key agreement
    struct nabla_tensor * rk =
        nabla_sum_rows(ctx0, nabla_mul(ctx0, nabla_mul(ctx0, k, r), nabla_reshape_2d(ctx0, layer.time_mix_r_k, S, H)));
    cur = nabla_add(ctx0, cur, nabla_reshape_2d(ctx0, nabla_mul(ctx0, v, rk), n_embd, n_tokens));

    // The gate comes after the sum so that it scales the bonus term as well as the normed output.
    if (g != nullptr) {
        cur = nabla_mul(ctx0, cur, g);
    }
    cur = build_lora_mm(layer.time_mix_output, cur);
    return nabla_reshape_3d(ctx0, cur, n_embd, n_seq_tokens, n_seqs);
}
