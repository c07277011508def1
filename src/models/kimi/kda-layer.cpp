// The KDA linear-attention layer shared by glm5-next and Kimi K3: a gated delta rule with a
// per-channel decay behind three short causal convolutions (q, k, v), whose kept inputs and
// recurrence state live in the recurrent memory. The products are plain (no adapters, no scales).
#include "kimi.h"
#include "models/delta-net/delta-net.h"

#include "memory/tarn-memory-recurrent.h"

#include <cmath>

struct nabla_tensor * tarn_build_kda_layer(const llm_build_delta_net_base & g, llm_graph_input_rs * inp_rs,
                                           struct nabla_tensor * x, const tarn_layer & layer, const tarn_kda_layer & w,
                                           int64_t K, int64_t d, int64_t H, int64_t n_seq_tokens, int64_t n_seqs,
                                           int il, float l2_eps) {
    struct nabla_context * ctx0 = g.ctx0;
    const tarn_hparams & hp = g.hparams;
    const tarn_memory_recurrent_context * rctx = inp_rs->mctx;
    const int64_t C = H * d;
    const int64_t n_tokens = n_seq_tokens * n_seqs;

    // 1.-2. the three convolutions read the states gathered before the layer and write back
    // disjoint thirds of them
    struct nabla_tensor * conv_all = rctx->get_r_l(il);
    struct nabla_tensor * conv = g.build_rs(inp_rs, conv_all, (int32_t) hp.n_embd_r(), (int32_t) n_seqs);
    struct nabla_tensor * proj[3] = {layer.wq, layer.wk, layer.wv};
    struct nabla_tensor * kern[3] = {w.ssm_conv1d_q, w.ssm_conv1d_k, w.ssm_conv1d_v};
    const char * names[3] = {"kda_q_conv", "kda_k_conv", "kda_v_conv"};
    struct nabla_tensor * qkv[3];
    for (int part = 0; part < 3; part++) {
        qkv[part] = tarn_build_kda_conv(g, conv_all, conv, part, x, proj[part], kern[part], K, d, H, n_seq_tokens,
                                        n_seqs, n_tokens, rctx->get_head());
        g.cb(qkv[part], names[part], il);
    }

    // 3. the decay gate in log space
    struct nabla_tensor * gate = nabla_mul_mat(ctx0, w.ssm_f_b, nabla_mul_mat(ctx0, w.ssm_f_a, x));
    gate = nabla_reshape_3d(ctx0, nabla_add(ctx0, gate, w.ssm_dt_b), d, H, n_tokens);
    struct nabla_tensor * A = nabla_reshape_3d(ctx0, w.ssm_a, 1, H, 1);
    struct nabla_tensor * g1 = nullptr;
    if (hp.kda_gate_lower_bound > -INFINITY) {
        g1 = nabla_scale(ctx0, nabla_sigmoid(ctx0, nabla_neg(ctx0, nabla_mul(ctx0, gate, A))), hp.kda_gate_lower_bound);
    } else {
        g1 = nabla_mul(ctx0, nabla_softplus(ctx0, gate), A);
    }
    g.cb(g1, "kda_g1", il);
    g1 = nabla_reshape_4d(ctx0, g1, d, H, n_seq_tokens, n_seqs);

    // 4.
    struct nabla_tensor * beta = nabla_reshape_4d(ctx0, nabla_mul_mat(ctx0, w.ssm_beta, x), 1, H, n_seq_tokens, n_seqs);
    beta = nabla_sigmoid(ctx0, beta);
    g.cb(beta, "kda_beta", il);

    // 5.-7.
    struct nabla_tensor * s_all = rctx->get_s_l(il);
    struct nabla_tensor * state = g.build_rs(inp_rs, s_all, (int32_t) hp.n_embd_s(), (int32_t) n_seqs);
    state = nabla_reshape_4d(ctx0, state, d, d, H, n_seqs);
    struct nabla_tensor * q = g.build_norm_l2(qkv[0], l2_eps);
    struct nabla_tensor * k = g.build_norm_l2(qkv[1], l2_eps);
    struct nabla_tensor * o = g.build_recurrent_attn(inp_rs, s_all, q, k, qkv[2], g1, beta, state, il);
    o = nabla_cont(ctx0, o);
    g.cb(o, "kda_scan_out", il);

    // 8.-9. the per-head norm gated by the output gate
    struct nabla_tensor * g2 = w.ssm_g != nullptr ? nabla_mul_mat(ctx0, w.ssm_g, x)
                                                  : nabla_mul_mat(ctx0, w.ssm_g_b, nabla_mul_mat(ctx0, w.ssm_g_a, x));
    g2 = nabla_reshape_3d(ctx0, g2, d, H, n_tokens);
    g.cb(g2, "kda_g2", il);
    struct nabla_tensor * n =
        g.build_norm(nabla_reshape_3d(ctx0, o, d, H, n_tokens), w.ssm_norm, nullptr, LLM_NORM_RMS, il);
    g.cb(n, "kda_normed", il);
    struct nabla_tensor * out = nabla_cont_2d(ctx0, nabla_mul(ctx0, n, nabla_sigmoid(ctx0, g2)), C, n_tokens);
    out = nabla_mul_mat(ctx0, layer.wo, out);
    g.cb(out, "kda_out", il);
    return out;
}
