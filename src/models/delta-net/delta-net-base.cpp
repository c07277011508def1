// The gated delta-net layers hybrid architectures build on: the convolution input with its state
// write-back, and the fused delta rule with its state (and rollback plane) write-back.
#include "delta-net.h"
#include "memory/tarn-memory-recurrent.h"

#include <algorithm>

// Builds the stateful parts of a gated delta-net layer: each reads or receives the stored state,
// computes with it and records the copy that stores the new one. build_conv_input returns the
// columns to convolve; the q, k and v cut from the convolved result later go to
// build_recurrent_attn. That method uses build_delta_net when no rollback is configured, and
// otherwise runs the fused op itself to get several state planes. The op returns outputs and
// states in one tensor, which both methods split by byte offset.
struct nabla_tensor * llm_build_delta_net_base::build_conv_input(llm_graph_input_rs * inp,
                                                                 struct nabla_tensor * conv_states_all,
                                                                 struct nabla_tensor * qkv_mixed,
                                                                 int64_t conv_kernel_size, int64_t conv_channels,
                                                                 int il) const {
    const int64_t n_seqs = ubatch.n_seqs;
    struct nabla_tensor * conv_states = build_rs(inp, conv_states_all, (int32_t) hparams.n_embd_r(), (int32_t) n_seqs);
    cb(conv_states, "conv_states", il);
    // Time is the first dimension: with a kernel of 4, each channel keeps its last 3 columns.
    conv_states = nabla_reshape_3d(ctx0, conv_states, conv_kernel_size - 1, conv_channels, n_seqs);
    cb(conv_states, "conv_states_reshaped", il);
    // qkv_mixed has its channels first, so it is transposed to line up with the stored columns
    // along time.
    struct nabla_tensor * qkv_t = nabla_transpose(ctx0, qkv_mixed);
    cb(qkv_t, "qkv_mixed_transposed", il);
    // The stored columns go in front because they are older. With a kernel of 4 and 5 new tokens
    // there are 3 + 5 = 8 columns, which give exactly 5 windows, one ending at each new token.
    struct nabla_tensor * conv_input = nabla_concat(ctx0, conv_states, qkv_t, 0);
    cb(conv_input, "conv_input", il);
    // the last K_conv - 1 columns (or the windows ending at the last tokens, with rollback planes)
    build_rs_impl(inp, conv_states_all, conv_input, conv_kernel_size - 1, 0);
    return conv_input;
}

std::pair<struct nabla_tensor *, struct nabla_tensor *> llm_build_delta_net_base::build_delta_net(
    struct nabla_tensor * q, struct nabla_tensor * k, struct nabla_tensor * v, struct nabla_tensor * g,
    struct nabla_tensor * b, struct nabla_tensor * s) const {
    const int64_t S_k = q->ne[0];
    const int64_t H_k = q->ne[1];
    const int64_t n_tokens = q->ne[2];
    const int64_t n_seqs = q->ne[3];
    const int64_t S_v = v->ne[0];
    const int64_t H_v = v->ne[1];

    // the expressions name the broken shape in the fatal message
    NABLA_ASSERT(S_k == S_v);
    // Every key head serves a whole number of value heads.
    NABLA_ASSERT(H_v % H_k == 0);
    NABLA_ASSERT(k->ne[0] == S_k && k->ne[1] == H_k && k->ne[2] == n_tokens && k->ne[3] == n_seqs);
    NABLA_ASSERT(v->ne[0] == S_v && v->ne[1] == H_v && v->ne[2] == n_tokens && v->ne[3] == n_seqs);
    // The decay may be one number per value head or one per channel; tarn_build_delta_net_layer
    // passes one per head.
    NABLA_ASSERT(g->ne[0] == 1 || g->ne[0] == S_v);
    NABLA_ASSERT(g->ne[1] == H_v && g->ne[2] == n_tokens && g->ne[3] == n_seqs);
    NABLA_ASSERT(b->ne[0] == 1 && b->ne[1] == H_v && b->ne[2] == n_tokens && b->ne[3] == n_seqs);
    NABLA_ASSERT(s->ne[0] == S_v && s->ne[1] == S_v && s->ne[2] == H_v && s->ne[3] == n_seqs);

    // The last argument asks for a single state plane, the state after the final token.
    struct nabla_tensor * r = nabla_gated_delta_net(ctx0, q, k, v, g, b, s, 1);
    const auto rs = [&](int64_t n) { return nabla_row_size(r->type, n); };
    struct nabla_tensor * output =
        nabla_view_4d(ctx0, r, S_v, H_v, n_tokens, n_seqs, rs(S_v), rs(S_v * H_v), rs(S_v * H_v * n_tokens), 0);
    // The state starts right after all outputs. With S_v = 128, H_v = 32, 5 tokens and 2
    // sequences, that is element 128 x 32 x 5 x 2 = 40960.
    struct nabla_tensor * new_state = nabla_view_4d(ctx0, r, S_v, S_v, H_v, n_seqs, rs(S_v), rs(S_v * S_v),
                                                    rs(S_v * S_v * H_v), rs(S_v * H_v * n_tokens * n_seqs));
    return {output, new_state};
}

struct nabla_tensor * llm_build_delta_net_base::build_recurrent_attn(llm_graph_input_rs * inp,
                                                                     struct nabla_tensor * ssm_states_all,
                                                                     struct nabla_tensor * q, struct nabla_tensor * k,
                                                                     struct nabla_tensor * v, struct nabla_tensor * g,
                                                                     struct nabla_tensor * beta,
                                                                     struct nabla_tensor * state, int il) const {
    const tarn_memory_recurrent_context * rctx = inp->mctx;
    const int64_t head = rctx->get_head();
    const int64_t size = rctx->get_size();
    const int64_t S_v = state->ne[0];
    const int64_t H_v = state->ne[2];
    const int64_t n_seqs = state->ne[3];
    const int64_t n_seq_tokens = q->ne[2];
    const size_t es = nabla_element_size(ssm_states_all);
    const int64_t n_embd_s = S_v * S_v * H_v;

    // Without rollback only the final state is kept, in the n_seqs consecutive rows that start at
    // head.
    if (cparams.n_rs_seq == 0) {
        auto [output, new_state] = build_delta_net(q, k, v, g, beta, state);
        cb(output, "attn_output", il);
        cb(new_state, "new_state", il);
        struct nabla_tensor * dst =
            nabla_view_2d(ctx0, ssm_states_all, n_embd_s, n_seqs, ssm_states_all->nb[1], (size_t) head * n_embd_s * es);
        // No later node reads this copy, so it must be added to the graph explicitly; otherwise it
        // would not run and the next micro-batch would continue from the old state.
        nabla_graph_expand(gf, nabla_cpy(ctx0, new_state, dst));
        return output;
    }

    // rollback snapshots: plane r of the result is the state r tokens before the last one
    const int64_t K = (int64_t) cparams.n_rs_seq + 1;
    struct nabla_tensor * r = nabla_gated_delta_net(ctx0, q, k, v, g, beta, state, K);
    const auto rs = [&](int64_t n) { return nabla_row_size(r->type, n); };
    struct nabla_tensor * output =
        nabla_view_4d(ctx0, r, S_v, H_v, n_seq_tokens, n_seqs, rs(S_v), rs(S_v * H_v), rs(S_v * H_v * n_seq_tokens), 0);
    cb(output, "attn_output", il);
    // A micro-batch has no more new states than tokens. With K = 4 and 2 tokens, only planes 0 and
    // 1 are copied and the cache's planes 2 and 3 are left as they are.
    const int64_t K_eff = std::min(K, n_seq_tokens);
    // In the result the planes are packed, n_seqs states apart, and follow the outputs.
    struct nabla_tensor * src = nabla_view_3d(ctx0, r, n_embd_s, n_seqs, K_eff, rs(n_embd_s), rs(n_seqs * n_embd_s),
                                              rs(S_v * H_v * n_seq_tokens * n_seqs));
    // In the cache the planes are size rows apart, so plane r starts at row r * size + head: with
    // size 8 and head 2, the planes begin at rows 2, 10 and 18.
    struct nabla_tensor * dst = nabla_view_3d(ctx0, ssm_states_all, n_embd_s, n_seqs, K_eff, ssm_states_all->nb[1],
                                              (size_t) size * n_embd_s * es, (size_t) head * n_embd_s * es);
    nabla_graph_expand(gf, nabla_cpy(ctx0, src, dst));
    return output;
}
