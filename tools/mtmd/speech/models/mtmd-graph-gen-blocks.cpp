/*
 * Builds graph nodes for transformer-style layers that can run in steps. build_gen_layer supplies
 * norms, feed-forward and residual sums, and calls a mixer for the part that looks across tokens.
 * build_gen_mixer is such a mixer: it reads the layer's remembered frames from the stream states,
 * runs the attention or the short convolution, and puts back the frames for the next step. These
 * functions only describe the computation, so the new states get their values when the graph is
 * computed.
 */
#include "mtmd-graph-gen-blocks.h"

#include <cmath>
#include <string>

nabla_tensor * build_gen_layer(const mtmd_graph & g, nabla_tensor * x, const mtmd_layer & layer, float eps, int il,
                               const mtmd_mixer_fn & mixer) {
    nabla_context * ctx0 = g.ctx0;
    nabla_tensor * a = mixer(g.build_norm(x, layer.ln_1_w, nullptr, NORM_TYPE_RMS, eps, il));
    // The optional post-norms act on the branch before it joins the residual sum, so the skip path
    // itself stays unnormalised.
    if (layer.attn_post_norm) {
        a = g.build_norm(a, layer.attn_post_norm, nullptr, NORM_TYPE_RMS, eps, il);
    }
    nabla_tensor * r = nabla_add(ctx0, a, x);
    nabla_tensor * s = g.build_norm(r, layer.ln_2_w, nullptr, NORM_TYPE_RMS, eps, il);
    nabla_tensor * f =
        g.build_ffn(s, layer.ff_up_w, nullptr, layer.ff_gate_w, nullptr, layer.ff_down_w, nullptr, FFN_SILU, il);
    if (layer.ff_post_norm) {
        f = g.build_norm(f, layer.ff_post_norm, nullptr, NORM_TYPE_RMS, eps, il);
    }
    nabla_tensor * out = nabla_add(ctx0, r, f);
    g.set_tensor_name_il(out, "layer_out", il);
    return out;
}

nabla_tensor * build_gen_attn(const mtmd_graph & g, nabla_tensor * x, const mtmd_layer & layer, int n_head,
                              int n_head_kv, float eps, float rope_base, int il, nabla_tensor * positions,
                              nabla_tensor * kq_mask, nabla_tensor * past_k, nabla_tensor * past_v,
                              nabla_tensor ** k_out, nabla_tensor ** v_out) {
    nabla_context * ctx0 = g.ctx0;
    NABLA_ASSERT((past_k == nullptr) == (past_v == nullptr));
    NABLA_ASSERT((k_out == nullptr) == (v_out == nullptr));
    // The head width comes from the norm's weight, not from the input width divided by n_head, so
    // the projections may be wider or narrower than x.
    const int64_t d = layer.q_norm->ne[0];
    const int64_t n_tok = x->ne[1];
    nabla_tensor * Q = nabla_reshape_3d(ctx0, g.build_mm(layer.q_w, x), d, n_head, n_tok);
    nabla_tensor * K = nabla_reshape_3d(ctx0, g.build_mm(layer.k_w, x), d, n_head_kv, n_tok);
    nabla_tensor * V = g.build_mm(layer.v_w, x);
    // Q and K are normalised while still split into heads, so each head is scaled on its own, and
    // before the rotation.
    Q = g.build_norm(Q, layer.q_norm, nullptr, NORM_TYPE_RMS, eps, il);
    K = g.build_norm(K, layer.k_norm, nullptr, NORM_TYPE_RMS, eps, il);
    Q = nabla_rope_ext(ctx0, Q, positions, nullptr, (int) d, 2, 0, rope_base, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
    K = nabla_rope_ext(ctx0, K, positions, nullptr, (int) d, 2, 0, rope_base, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
    // Only the new keys have been rotated at this point. The remembered ones were rotated by their
    // own positions in the step that made them, so rotating after the concatenation would turn
    // them twice. K is flattened to one column per token to match the stored layout.
    K = nabla_reshape_2d(ctx0, K, d * n_head_kv, n_tok);
    if (past_k) {
        K = nabla_concat(ctx0, past_k, K, 1);
        V = nabla_concat(ctx0, past_v, V, 1);
    }
    if (k_out) {
        *k_out = K;
        *v_out = V;
    }
    const int64_t n_kv = K->ne[1];
    nabla_tensor * out =
        g.build_attn(layer.attn_gate_w ? nullptr : layer.o_w, nullptr, Q, nabla_reshape_3d(ctx0, K, d, n_head_kv, n_kv),
                     nabla_reshape_3d(ctx0, V, d, n_head_kv, n_kv), kq_mask, 1.0f / std::sqrt((float) d), il);
    if (layer.attn_gate_w) {
        // The gate is computed from the layer input and holds one value per head and token,
        // broadcast over the d values of that head.
        nabla_tensor * gate = nabla_sigmoid(ctx0, g.build_mm(layer.attn_gate_w, x));
        out = nabla_mul(ctx0, nabla_reshape_3d(ctx0, out, d, n_head, n_tok),
                        nabla_reshape_3d(ctx0, gate, 1, n_head, n_tok));
        out = g.build_mm(layer.o_w, nabla_reshape_2d(ctx0, out, d * n_head, n_tok));
    }
    g.set_tensor_name_il(out, "attn_out", il);
    return out;
}

nabla_tensor * build_gen_shortconv(const mtmd_graph & g, nabla_tensor * x, const mtmd_layer & layer, int il,
                                   nabla_tensor * state, nabla_tensor ** new_state) {
    nabla_context * ctx0 = g.ctx0;
    const int64_t width = x->ne[0];
    const int64_t n_tok = x->ne[1];
    const int64_t s = state->ne[0];
    nabla_tensor * p = g.build_mm(layer.conv_pw1_w, x);
    // The pointwise projection holds three parts of `width` values per token. Parts 0 and 2 are
    // multiplied to feed the convolution, and part 1 gates its result.
    const auto third = [&](int64_t k) {
        return nabla_view_2d(ctx0, p, width, n_tok, p->nb[1], (size_t) (k * width) * p->nb[0]);
    };
    nabla_tensor * gated = nabla_cont(ctx0, nabla_transpose(ctx0, nabla_mul(ctx0, third(0), third(2))));
    // Time is moved to the first dimension so that the saved frames can be placed in front. The
    // new state starts n_tok frames in and so keeps the last s: with s = 2 and n_tok = 1 it holds
    // one old frame and the new one.
    gated = nabla_concat(ctx0, state, gated, 0);   // [s + n_tok, width]
    *new_state = nabla_cont(ctx0, nabla_view_2d(ctx0, gated, s, width, gated->nb[1], (size_t) n_tok * gated->nb[0]));
    gated = nabla_ssm_conv(ctx0, nabla_reshape_3d(ctx0, gated, s + n_tok, width, 1), layer.conv_dw_w);
    gated = nabla_reshape_2d(ctx0, gated, width, n_tok);
    nabla_tensor * y = nabla_mul(ctx0, third(1), gated);
    g.set_tensor_name_il(y, "conv", il);
    return g.build_mm(layer.conv_pw2_w, y);
}

nabla_tensor * build_gen_mixer(const mtmd_graph & g, const mtmd_layer & layer, int il, const mtmd_gen_window & w,
                               nabla_tensor * x) {
    mtmd_stream_states & states = *w.states;
    const std::string n = std::to_string(il);
    if (layer.conv_dw_w) {
        nabla_tensor * st = nullptr;
        nabla_tensor * out = build_gen_shortconv(g, x, layer, il, states.in("conv_" + n), &st);
        states.put("conv_" + n, st);
        return out;
    }
    nabla_tensor * k = nullptr;
    nabla_tensor * v = nullptr;
    nabla_tensor * past_k = states.in("k_" + n);
    nabla_tensor * past_v = states.in("v_" + n);
    nabla_tensor * out = build_gen_attn(g, x, layer, w.n_head, w.n_head_kv, w.eps, w.rope_base, il, w.positions,
                                        w.kq_mask, past_k, past_v, &k, &v);
    // The attended sequence has n_past + n_tok columns, and the last n_past start at column n_tok.
    // With n_past = 4 and n_tok = 2 these are columns 2 to 5: two old and two new. The state keeps
    // its size from step to step.
    const auto tail = [&](nabla_tensor * t) {
        return nabla_cont(g.ctx0, nabla_view_2d(g.ctx0, t, t->ne[0], w.n_past, t->nb[1], (size_t) w.n_tok * t->nb[1]));
    };
    states.put("k_" + n, tail(k));
    states.put("v_" + n, tail(v));
    return out;
}

nabla_tensor * build_stream_subsample(const mtmd_graph & g, mtmd_stream_states & states, nabla_tensor * x,
                                      const std::string & slot, nabla_tensor * w, nabla_tensor * b, bool depthwise) {
    nabla_context * ctx0 = g.ctx0;
    const int64_t T = x->ne[0];
    nabla_tensor * s = nabla_reshape_3d(ctx0, states.in(slot), 1, x->ne[1], x->ne[2]);
    nabla_tensor * l = nabla_concat(ctx0, s, x, 0);
    // Index T of the joined sequence is the newest frame of x. It is taken before the zero frame
    // is appended, so the padding never enters the state.
    nabla_tensor * last = nabla_view_3d(ctx0, l, 1, l->ne[1], l->ne[2], l->nb[1], l->nb[2], (size_t) T * l->nb[0]);
    states.put(slot, nabla_reshape_2d(ctx0, nabla_cont(ctx0, last), 1, l->ne[1] * l->ne[2]));
    // With a kernel 3 frames long and T = 8 the input has 10 frames and gives 4 outputs, starting
    // at 0, 2, 4 and 6. The zero frame at index 9 is then not reached; for odd T the last output
    // reads it.
    l = nabla_pad(ctx0, l, 1, 0, 0, 0);
    nabla_tensor * y = depthwise ? nabla_conv_2d_dw_direct(ctx0, w, l, 2, 2, 0, 1, 1, 1)
                                 : nabla_conv_2d_direct(ctx0, w, l, 2, 2, 0, 1, 1, 1);
    return nabla_add(ctx0, y, nabla_reshape_3d(ctx0, b, 1, 1, b->ne[0]));
}
