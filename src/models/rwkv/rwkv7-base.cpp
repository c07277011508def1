// The RWKV-7 time-mix: a generalised delta-rule state update driven by a per-channel decay, an
// in-context learning rate, a normalised removal key, a value residual towards the first layer's
// values and an optional low-rank output gate.
#include "rwkv.h"
#include "nabla-custom.h"
#include "memory/tarn-memory-recurrent.h"

#include <stdexcept>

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

    // x + (x_prev - x) * lerp_j for the r, w, k, v, a (and g) slices in one node
    struct nabla_tensor * lerp[1] = {layer.time_mix_lerp_fused};
    struct nabla_tensor * xxx = nabla_token_shift_mix(ctx0, cur, x_prev, lerp, 1, nullptr);
    if (xxx->ne[2] < n_slices) {
        throw std::runtime_error("the RWKV-7 fused lerp holds too few slices");
    }
    auto slice = [&](int j) { return nabla_view_2d(ctx0, xxx, n_embd, n_tokens, xxx->nb[1], (size_t) j * xxx->nb[2]); };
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
    w = nabla_rwkv_decay(ctx0, w, layer.time_mix_w0, NABLA_RWKV_DECAY_SIGMOID);
    cb(w, "time_decay", il);

    struct nabla_tensor * k = build_lora_mm(layer.time_mix_key, xk);
    struct nabla_tensor * v = build_lora_mm(layer.time_mix_value, xv);
    if (v_first == nullptr) {
        v_first = v;
    } else {
        struct nabla_tensor * mix = nabla_mul_mat(ctx0, layer.time_mix_v2, nabla_mul_mat(ctx0, layer.time_mix_v1, xv));
        v = nabla_rwkv7_value_mix(ctx0, v, v_first, mix, layer.time_mix_v0);
    }

    struct nabla_tensor * g = nullptr;
    if (has_gating) {
        g = nabla_mul_mat(ctx0, layer.time_mix_g2, nabla_sigmoid(ctx0, nabla_mul_mat(ctx0, layer.time_mix_g1, xg)));
    }

    // the in-context learning rate a (low-rank, then sigmoid), the removal key kk (unit length per
    // head) and the key k + (a * k * k_a - k * k_a) in one node: slices k, -kk, kk * a
    struct nabla_tensor * a_lora = nabla_mul_mat(ctx0, layer.time_mix_a2, nabla_mul_mat(ctx0, layer.time_mix_a1, xa));
    struct nabla_tensor * keys =
        nabla_rwkv7_keys(ctx0, k, layer.time_mix_k_k, layer.time_mix_k_a, a_lora, layer.time_mix_a0, S);
    auto key_slice = [&](int j) {
        return nabla_view_3d(ctx0, keys, S, H, n_tokens, (size_t) S * keys->nb[0], keys->nb[1],
                             (size_t) j * keys->nb[2]);
    };
    k = key_slice(0);

    r = nabla_reshape_3d(ctx0, r, S, H, n_tokens);
    w = nabla_reshape_3d(ctx0, w, S, H, n_tokens);
    v = nabla_reshape_3d(ctx0, v, S, H, n_tokens);

    struct nabla_tensor * state =
        build_rs(rs_inp, rs_inp->mctx->get_s_l(il), (int32_t) hparams.n_embd_s(), (int32_t) n_seqs);
    struct nabla_tensor * out = nabla_rwkv_wkv7(ctx0, r, w, k, v, key_slice(1), key_slice(2), state);
    cur = tarn_rwkv_store_wkv(*this, rs_inp, out, il);

    // per-head group norm (when the file has one), plus each head's value scaled by its
    // receptance-key agreement, times the gate: one node
    const bool has_ln = layer.time_mix_ln != nullptr && layer.time_mix_ln_b != nullptr;
    cur = nabla_rwkv7_output(ctx0, cur, r, k, v, layer.time_mix_r_k, has_ln ? layer.time_mix_ln : nullptr,
                             has_ln ? layer.time_mix_ln_b : nullptr, g, S, 64e-5f);
    cur = build_lora_mm(layer.time_mix_output, cur);
    return nabla_reshape_3d(ctx0, cur, n_embd, n_seq_tokens, n_seqs);
}
