// "zaya1": a convolutional attention and a chained-router top-1 mixture of experts.
// The attention mixes the query and key heads, runs two stacked causal convolutions of kernel 2
// over time (depthwise, then per head group), L2-normalises and rescales before rope, and takes
// the second half of every value row from the previous token. The convolutions need each
// sequence's last two pre-convolution rows and its last value half: a small recurrent state per
// layer beside the KV cache. The router is an MLP over a state chained from layer to layer, with
// a "skip" choice that switches the expert output off for a token; residuals carry learned
// per-channel scales and biases.
#include "experts.h"

#include "memory/tarn-memory-hybrid.h"
#include "memory/tarn-memory-recurrent.h"

#include <cmath>
#include <stdexcept>
#include <string>

// Loads and runs a decoder that needs two kinds of memory per layer: an attention cache, and a
// small recurrent state that lets its convolutions reach back past the start of a batch. The
// hyperparameter step rejects shapes that the graph code has fixed in place, so it must run before
// tensors are created or a graph is built. In the graph each layer runs build_cca_attention and
// then build_router_moe, with scaled residuals around both. The router's state goes from layer to
// layer through the variable r, so the layers have to be built in order.
void tarn_model_zaya1::load_arch_hparams(tarn_model_loader & ml) {
    tarn_hparams & hp = hparams;
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key(LLM_KV_SSM_CONV_KERNEL, hp.ssm_d_conv);
    ml.get_key(LLM_KV_ROUTER_HIDDEN_SIZE, hp.router_hidden_size);
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all, true);
    // the convolution channels: one group per query or key head
    hp.n_embd_conv_attn = hp.n_embd_head_k(0) * (hp.n_head_kv(0) + hp.n_head(0));
    // Marks all layers as recurrent, since each one stores convolution rows and a value half in
    // addition to its cache entries.
    hp.recurrent_layer_arr.fill(1);
    // The graph code counts on a kernel of 2: it keeps two past rows, and build_cca_conv_grp loops
    // over two taps.
    if (hp.ssm_d_conv != 2) {
        throw std::runtime_error("zaya1: only ssm.conv_kernel == 2 is supported");
    }
    for (uint32_t il = 0; il < hp.n_layer(); il++) {
        // build_cca_attention sets the key/value head count to 2 and cuts the value row into two
        // head-sized halves, and the router selects a single expert. Other settings would not fit
        // those shapes.
        if (hp.n_head_kv(il) != 2 || hp.n_embd_head_v(il) != hp.n_embd_head_k(il) || hp.n_expert_used(il) != 1) {
            throw std::runtime_error("zaya1: only 2 kv heads of equal k/v size and 1 used expert are supported");
        }
    }
    type = tarn_size_label(hp.n_layer(), {{40, "8B.A1B"}});
}

void tarn_model_zaya1::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const tarn_hparams & hp = hparams;
    const int64_t E = hp.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t hd = hp.n_embd_head_k(0);
    const int64_t H = hp.n_head(0);
    const int64_t Hkv = hp.n_head_kv(0);
    // One convolution group per head, queries and keys together. With 16 query heads, 2 key heads
    // and a head size of 128, G is 18 and C is 18 * 128 = 2304.
    const int64_t G = H + Hkv;
    const int64_t C = hp.n_embd_conv_attn;
    const int64_t R = hp.router_hidden_size;
    const int64_t X = hp.n_expert;
    const int64_t F = hp.n_ff_exp(0);
    const int64_t K = hp.ssm_d_conv;

    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {E, n_vocab});
    // a repeating tensor without a layer in its name: block 0 (where it is used) places it
    res_scale_in = tarn_arch_tensor(m, LLM_TENSOR_RES_SCALE_IN, "weight", 0, {E});
    res_scale_in_b = tarn_arch_tensor(m, LLM_TENSOR_RES_SCALE_IN, "bias", 0, {E});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {E});
    tarn_create_tied_output(m, E, n_vocab);

    zw.assign(hp.n_layer(), zaya1_layer());
    for (int il = 0; il < (int) hp.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        zaya1_layer & z = zw[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {E});
        create_tensor_qkv(m, layer, il, E, hd * H, hd * Hkv, hp.n_embd_v_gqa(0), 0);
        // One kernel of K values per channel, so this first convolution mixes time steps but not
        // channels.
        z.conv1d = tarn_arch_tensor(m, LLM_TENSOR_SSM_CONV1D, "weight", il, {K, C});
        z.conv1d_b = tarn_arch_tensor(m, LLM_TENSOR_SSM_CONV1D, "bias", il, {C});
        // One hd by hd matrix for each group and each time step of the kernel: channels mix within
        // a head but not between heads.
        z.conv_grp = tarn_arch_tensor(m, LLM_TENSOR_CCA_CONV_GRP, "weight", il, {hd, hd, G, K});
        z.conv_grp_b = tarn_arch_tensor(m, LLM_TENSOR_CCA_CONV_GRP, "bias", il, {C});
        z.temp = tarn_arch_tensor(m, LLM_TENSOR_CCA_TEMP, "weight", il, {Hkv});
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {hd * H, E});
        z.attn_res_scale_hs = tarn_arch_tensor(m, LLM_TENSOR_ATTN_RES_SCALE_HS, "weight", il, {E});
        z.attn_resid_scale = tarn_arch_tensor(m, LLM_TENSOR_ATTN_RESID_SCALE, "weight", il, {E});
        z.attn_resid_scale_b = tarn_arch_tensor(m, LLM_TENSOR_ATTN_RESID_SCALE, "bias", il, {E});
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {E});
        layer.ffn_gate_inp = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_INP, "weight", il, {E, R});
        z.gate_inp_b = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_INP, "bias", il, {R});
        // layer 0 has no router state before it
        z.router_eda =
            tarn_arch_tensor(m, LLM_TENSOR_FFN_ROUTER_EDA, "weight", il, {R}, il == 0 ? TENSOR_NOT_REQUIRED : 0);
        z.router_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_ROUTER_NORM, "weight", il, {R});
        z.router_fc1 = tarn_arch_tensor(m, LLM_TENSOR_FFN_ROUTER_FC1, "weight", il, {R, R});
        z.router_fc1_b = tarn_arch_tensor(m, LLM_TENSOR_FFN_ROUTER_FC1, "bias", il, {R});
        z.router_fc2 = tarn_arch_tensor(m, LLM_TENSOR_FFN_ROUTER_FC2, "weight", il, {R, R});
        z.router_fc2_b = tarn_arch_tensor(m, LLM_TENSOR_FFN_ROUTER_FC2, "bias", il, {R});
        // One more output than there are experts. The last index is the skip choice: with 16
        // experts, indices 0 to 15 are experts and 16 is skip.
        z.router_out = tarn_arch_tensor(m, LLM_TENSOR_FFN_ROUTER_OUT, "weight", il, {R, X + 1});
        z.exp_probs_b = tarn_arch_tensor(m, LLM_TENSOR_EXP_PROBS_B, "bias", il, {X + 1});
        // Gate and up projection share one tensor, hence 2 * F outputs, while the down projection
        // takes F inputs.
        layer.ffn_gate_up_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_UP_EXPS, "weight", il, {E, 2 * F, X});
        layer.ffn_down_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il, {F, E, X});
        z.ffn_res_scale_hs = tarn_arch_tensor(m, LLM_TENSOR_FFN_RES_SCALE_HS, "weight", il, {E});
        z.ffn_resid_scale = tarn_arch_tensor(m, LLM_TENSOR_FFN_RESID_SCALE, "weight", il, {E});
        z.ffn_resid_scale_b = tarn_arch_tensor(m, LLM_TENSOR_FFN_RESID_SCALE, "bias", il, {E});
    }
}

std::unique_ptr<llm_graph_context> tarn_model_zaya1::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

// Applies the second convolution, group by group. y is [C, L + 1, S] and the result is [C, L, S]:
// column t of the output is tap 0 times column t, plus tap 1 times column t + 1, plus the bias.
// Tap 0 therefore belongs to the older step.
struct nabla_tensor * tarn_model_zaya1::build_cca_conv_grp(struct nabla_context * ctx, struct nabla_tensor * y,
                                                           struct nabla_tensor * w, struct nabla_tensor * b) {
    tarn_graph_require(w->ne[3] == 2, "w->ne[3] == 2");
    const int64_t g = w->ne[0];
    const int64_t G = w->ne[2];
    // The first column only serves as history, so 5 input columns give 4 output columns.
    const int64_t L = y->ne[1] - 1;
    const int64_t S = y->ne[2];
    struct nabla_tensor * out = nullptr;
    for (int64_t tap = 0; tap < 2; tap++) {
        // columns tap .. tap + L - 1, as [g, L * S, G] so that one product per group applies the tap
        struct nabla_tensor * yt = nabla_view_3d(ctx, y, g * G, L, S, y->nb[1], y->nb[2], (size_t) tap * y->nb[1]);
        yt = nabla_reshape_3d(ctx, nabla_cont(ctx, yt), g, G, L * S);
        // Moves the groups to the third dimension, where the weight view has them too, so one
        // batched product pairs each group's matrix with that group's columns.
        yt = nabla_cont(ctx, nabla_permute(ctx, yt, 0, 2, 1, 3));
        struct nabla_tensor * wt = nabla_view_3d(ctx, w, g, g, G, w->nb[1], w->nb[2], (size_t) tap * w->nb[3]);
        struct nabla_tensor * p = nabla_mul_mat(ctx, wt, yt);     // [g, L * S, G]
        p = nabla_cont(ctx, nabla_permute(ctx, p, 0, 2, 1, 3));   // [g, G, L * S]
        out = out == nullptr ? p : nabla_add(ctx, out, p);
    }
    out = nabla_reshape_3d(ctx, out, g * G, L, S);
    // Added once after both taps are summed; inside the loop it would count twice.
    return nabla_add(ctx, out, b);
}

// Builds queries and keys as the sum of a head mix and a convolution over time, takes half of each
// value row from the token before, and writes the updated recurrent state back. The input must
// already be normed. The result includes the output projection but not the residual.
struct nabla_tensor * tarn_model_zaya1::graph::build_cca_attention(struct nabla_tensor * xn,
                                                                   struct nabla_tensor * inp_pos,
                                                                   llm_graph_input_mem_hybrid * inp, int il) const {
    const auto * m = static_cast<const tarn_model_zaya1 *>(model);
    const tarn_layer & layer = model->layers[il];
    const zaya1_layer & z = m->zw[il];
    const int64_t S = ubatch.n_seqs;
    const int64_t T = ubatch.n_seq_tokens;
    tarn_graph_require(S != 0, "n_seqs != 0");
    // The views below treat the batch as S blocks of T tokens each. With T = 4 and S = 3, sequence
    // 1 is columns 4 to 7; sequences of unequal length would mix tokens of different sequences.
    tarn_graph_require(ubatch.equal_seqs(), "ubatch.equal_seqs()");
    tarn_graph_require((int64_t) ubatch.n_tokens == T * S, "ubatch.n_tokens == n_seq_tokens * n_seqs");
    llm_graph_input_rs * inp_rs = inp->get_recr();
    const tarn_memory_recurrent_context * rs = inp_rs->mctx;
    const int64_t hd = hparams.n_embd_head_k(0);
    const int64_t H = n_head;
    const int64_t Hkv = 2;
    const int64_t g = H / Hkv;
    const int64_t C = hparams.n_embd_conv_attn;
    // With two heads of equal size, half a value row is exactly one head. Head 0 therefore carries
    // the current token's values and head 1 those of the previous token.
    const int64_t vh = hparams.n_embd_v_gqa(il) / 2;

    llm_graph_qkv qkv;
    build_qkv(qkv, layer, xn, hd, H, hd, Hkv, hd, Hkv, il, false);
    struct nabla_tensor * Q = nabla_cont(ctx0, qkv.Q);
    struct nabla_tensor * K = nabla_cont(ctx0, qkv.K);
    struct nabla_tensor * V = nabla_cont(ctx0, qkv.V);
    struct nabla_tensor * qk = nabla_concat(ctx0, Q, K, 0);
    cb(qk, "cca_qk_raw", il);
    cb(V, "cca_v_raw", il);

    // each query head averaged with its key head; each key head the mean of those
    struct nabla_tensor * q4 = nabla_reshape_4d(ctx0, Q, hd, g, Hkv, n_tokens);
    // The dimension of 1 lets each key head spread over the g query heads that belong to it.
    struct nabla_tensor * k4 = nabla_reshape_4d(ctx0, K, hd, 1, Hkv, n_tokens);
    struct nabla_tensor * qmix4 = nabla_scale(ctx0, nabla_add(ctx0, q4, k4), 0.5f);
    struct nabla_tensor * kmix = nullptr;
    // Sums the mixed query heads of each key head, to be divided by g below. With g = 2, queries 1
    // and 3 and key 2, the mixed queries are 1.5 and 2.5 and the mixed key is 2.
    for (int64_t j = 0; j < g; j++) {
        struct nabla_tensor * v = nabla_view_4d(ctx0, qmix4, hd, 1, Hkv, n_tokens, qmix4->nb[1], qmix4->nb[2],
                                                qmix4->nb[3], (size_t) j * qmix4->nb[1]);
        kmix = kmix == nullptr ? v : nabla_add(ctx0, kmix, v);
    }
    kmix = nabla_reshape_3d(ctx0, nabla_scale(ctx0, kmix, 1.0f / (float) g), hd, Hkv, n_tokens);
    struct nabla_tensor * qmix = nabla_reshape_3d(ctx0, qmix4, hd, H, n_tokens);

    // per channel the two stored rows, then the new ones
    struct nabla_tensor * r_l = rs->get_r_l(il);
    struct nabla_tensor * st = build_rs(inp_rs, r_l, (int32_t) hparams.n_embd_r(), (int32_t) S);
    st = nabla_reshape_3d(ctx0, st, 2, C, S);
    // Time is moved to the first dimension, so that the stored rows can be joined in front of the
    // new ones.
    struct nabla_tensor * qkT = nabla_permute(ctx0, nabla_reshape_3d(ctx0, qk, C, T, S), 1, 0, 2, 3);
    struct nabla_tensor * cx = nabla_concat(ctx0, st, qkT, 0);   // [2 + T, C, S]

    // the previous token's value half, then the new ones
    struct nabla_tensor * s_l = rs->get_s_l(il);
    struct nabla_tensor * sv = build_rs(inp_rs, s_l, (int32_t) hparams.n_embd_s(), (int32_t) S);
    sv = nabla_reshape_3d(ctx0, sv, vh, 1, S);
    // The byte offset of vh elements skips the first half of each value row.
    struct nabla_tensor * v_second =
        nabla_view_3d(ctx0, V, vh, T, S, V->nb[1], V->nb[1] * T, nabla_row_size(V->type, vh));
    struct nabla_tensor * vx = nabla_concat(ctx0, sv, nabla_cont(ctx0, v_second), 1);   // [vh, 1 + T, S]

    // The state is taken from the joined tensor and not from the new rows alone, which matters for
    // short batches. With stored rows a and b and a single new token c, the two rows to keep are b
    // and c.
    build_rs_impl(inp_rs, r_l, cx, 2, 0);
    // Permuted so that time comes first, the layout in which cx is passed for the other state.
    build_rs_impl(inp_rs, s_l, nabla_cont(ctx0, nabla_permute(ctx0, vx, 1, 0, 2, 3)), 1, 0);

    // Each kernel of 2 uses up one column, which is why two past rows are stored. For T = 4 there
    // are 6 columns going in, 5 after this step and 4 after the grouped one, so a token sees
    // itself and the two before it.
    struct nabla_tensor * y = nabla_add(ctx0, nabla_ssm_conv(ctx0, cx, z.conv1d), z.conv1d_b);   // [C, T + 1, S]
    y = build_cca_conv_grp(ctx0, y, z.conv_grp, z.conv_grp_b);                                   // [C, T, S]
    y = nabla_reshape_2d(ctx0, y, C, n_tokens);
    cb(y, "cca_qk_conv", il);

    // Query channels come first and key channels after hd * H of them, the order in which Q and K
    // were joined into qk.
    struct nabla_tensor * qc = nabla_view_3d(ctx0, y, hd, H, n_tokens, nabla_row_size(y->type, hd), y->nb[1], 0);
    struct nabla_tensor * kc = nabla_view_3d(ctx0, y, hd, Hkv, n_tokens, nabla_row_size(y->type, hd), y->nb[1],
                                             nabla_row_size(y->type, hd * H));
    const float rs_hd = sqrtf((float) hd);
    // Normalising and then scaling by sqrt(hd) gives each head row a root mean square of 1.
    // Together with the 1 / sqrt(hd) passed to build_attn, a score is sqrt(hd) times the cosine,
    // times the key's temperature: for hd = 64, at most 8 times the temperature's size.
    struct nabla_tensor * q = nabla_l2_norm(ctx0, nabla_add(ctx0, nabla_cont(ctx0, qc), qmix), 1e-6f);
    q = nabla_scale(ctx0, q, rs_hd);
    cb(q, "cca_q", il);
    struct nabla_tensor * k = nabla_l2_norm(ctx0, nabla_add(ctx0, nabla_cont(ctx0, kc), kmix), 1e-6f);
    // The temperature has to come after the normalisation, which would otherwise cancel it. There
    // is one value per key head.
    k = nabla_mul(ctx0, nabla_scale(ctx0, k, rs_hd), nabla_reshape_3d(ctx0, z.temp, 1, Hkv, 1));
    cb(k, "cca_k", il);
    q = build_rope(q, inp_pos, il);
    k = build_rope(k, inp_pos, il);

    struct nabla_tensor * v_first = nabla_view_3d(ctx0, V, vh, T, S, V->nb[1], V->nb[1] * T, 0);
    // Starting at column 0 of vx shifts the values by one token. For T = 3 the columns are the
    // stored half, token 0 and token 1; token 2's half is not used in this batch.
    struct nabla_tensor * v_prev = nabla_view_3d(ctx0, vx, vh, T, S, vx->nb[1], vx->nb[2], 0);
    struct nabla_tensor * v = nabla_concat(ctx0, nabla_cont(ctx0, v_first), nabla_cont(ctx0, v_prev), 0);
    v = nabla_reshape_3d(ctx0, v, hd, Hkv, n_tokens);
    cb(v, "cca_v", il);

    return build_attn(inp->get_attn(), layer.wo, nullptr, layer.wo_s, q, k, v, nullptr, nullptr, nullptr, 1.0f / rs_hd,
                      il);
}

// Picks one expert per token and returns its output, zeroed where the skip choice wins. r is read
// and then replaced: it enters as the previous layer's router state, null for the first layer, and
// leaves as this layer's state.
struct nabla_tensor * tarn_model_zaya1::graph::build_router_moe(struct nabla_tensor * hn, struct nabla_tensor *& r,
                                                                int il) const {
    const auto * m = static_cast<const tarn_model_zaya1 *>(model);
    const tarn_layer & layer = model->layers[il];
    const zaya1_layer & zl = m->zw[il];
    struct nabla_tensor * z = nabla_add(ctx0, build_lora_mm(layer.ffn_gate_inp, hn), zl.gate_inp_b);
    if (r != nullptr) {
        z = nabla_add(ctx0, z, nabla_mul(ctx0, r, zl.router_eda));
    }
    // Saved before the norm and the two hidden layers, so the next layer continues from the raw
    // sum and not from the routing scores.
    r = z;
    z = build_norm(z, zl.router_norm, nullptr, LLM_NORM_RMS, il);
    z = nabla_gelu_erf(ctx0, nabla_add(ctx0, build_lora_mm(zl.router_fc1, z), zl.router_fc1_b));
    z = nabla_gelu_erf(ctx0, nabla_add(ctx0, build_lora_mm(zl.router_fc2, z), zl.router_fc2_b));
    struct nabla_tensor * logits = build_lora_mm(zl.router_out, z);   // [n_expert + 1, n_tokens]

    // The softmax includes the skip choice, so the expert probabilities add up to 1 minus the skip
    // share.
    struct nabla_tensor * p = nabla_soft_max(ctx0, logits);
    cb(p, "router_probs", il);
    // The bias affects only which expert is chosen and whether to skip. build_moe_ffn is given the
    // unbiased logits.
    struct nabla_tensor * b = nabla_add(ctx0, p, zl.exp_probs_b);
    const int64_t n_tok = hn->ne[1];
    // The skip row is left out before the top-1 search, so sel is always a real expert index, and
    // the expert tensors have no slice for skip.
    struct nabla_tensor * experts = nabla_cont(ctx0, nabla_view_2d(ctx0, b, n_expert, n_tok, b->nb[1], 0));
    struct nabla_tensor * sel = nabla_argsort_top_k(ctx0, experts, 1);   // [1, n_tokens]
    // The reshape gives each token its own table of n_expert single values, so the lookup takes
    // that token's best score.
    struct nabla_tensor * best = nabla_get_rows(ctx0, nabla_reshape_3d(ctx0, experts, 1, n_expert, n_tok), sel);
    best = nabla_reshape_2d(ctx0, best, 1, n_tok);
    // This row is compared with the best expert. A skip score of 0.4 against 0.3 gives a step of 1
    // and a keep of 0; a tie gives a step of 0 and a keep of 1, so the expert runs.
    struct nabla_tensor * skip = nabla_view_2d(ctx0, b, 1, n_tok, b->nb[1], nabla_row_size(b->type, n_expert));
    // 1 where the skip choice does not beat the best expert
    struct nabla_tensor * keep =
        nabla_scale_bias(ctx0, nabla_step(ctx0, nabla_sub(ctx0, nabla_cont(ctx0, skip), best)), -1.0f, 1.0f);
    cb(keep, "router_keep", il);

    // The count is n_expert + 1 to match the width of logits, although sel never names the extra
    // entry.
    struct nabla_tensor * e = build_moe_ffn(hn, nullptr, nullptr, nullptr, layer.ffn_down_exps, nullptr, n_expert + 1,
                                            n_expert_used, LLM_FFN_SILU, false, 0.0f, TARN_EXPERT_GATING_FUNC_SOFTMAX,
                                            il, logits, layer.ffn_gate_up_exps, sel);
    return nabla_mul(ctx0, e, keep);
}

tarn_model_zaya1::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    const auto * m = static_cast<const tarn_model_zaya1 *>(model);
    tarn_require_memory(*this);
    struct nabla_tensor * inpL = build_inp_embd(model->tok_embd, 1.0f, false);
    // The bias is added before the scale here, unlike in the residuals below. An input of 2 with
    // bias 1 and scale 3 gives 9, not 7.
    struct nabla_tensor * x = nabla_mul(ctx0, nabla_add(ctx0, inpL, m->res_scale_in_b), m->res_scale_in);
    cb(x, "inp_scaled", -1);
    llm_graph_input_mem_hybrid * inp = build_inp_mem_hybrid();
    struct nabla_tensor * inp_pos = build_inp_pos();
    struct nabla_tensor * inp_out_ids = build_inp_out_ids();
    struct nabla_tensor * r = nullptr;

    // Its own loop: a convolutional attention on recurrent state, scaled residuals and a chained router state.
    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[il];
        const zaya1_layer & z = m->zw[il];
        if ((size_t) il < res->t_layer_inp.size()) {
            res->t_layer_inp[il] = x;
        }
        struct nabla_tensor * xn = build_norm(x, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        struct nabla_tensor * cur = build_cca_attention(xn, inp_pos, inp, il);
        cb(cur, "attn_out", il);
        // Attention has already run on all tokens, so the recurrent state is complete before rows
        // are dropped. r must be cut with the others because build_router_moe adds it to scores of
        // the remaining rows; it is null here only in a model with a single layer.
        if (il == (int) n_layer - 1 && inp_out_ids != nullptr) {
            cur = nabla_get_rows(ctx0, cur, inp_out_ids);
            x = nabla_get_rows(ctx0, x, inp_out_ids);
            if (r != nullptr) {
                r = nabla_get_rows(ctx0, r, inp_out_ids);
            }
        }
        // The attention output and the layer input each have their own per-channel scale, and the
        // bias is added once, unscaled. The experts' residual below follows the same pattern with
        // h in the place of x.
        struct nabla_tensor * h =
            nabla_add(ctx0, nabla_mul(ctx0, cur, z.attn_res_scale_hs),
                      nabla_add(ctx0, nabla_mul(ctx0, x, z.attn_resid_scale), z.attn_resid_scale_b));
        struct nabla_tensor * hn = build_norm(h, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
        struct nabla_tensor * moe = build_router_moe(hn, r, il);
        cb(moe, "ffn_moe_out", il);
        x = nabla_add(ctx0, nabla_mul(ctx0, moe, z.ffn_res_scale_hs),
                      nabla_add(ctx0, nabla_mul(ctx0, h, z.ffn_resid_scale), z.ffn_resid_scale_b));
        x = build_cvec(x, il);
        cb(x, "l_out", il);
    }
    struct nabla_tensor * cur = build_norm(x, model->output_norm, nullptr, LLM_NORM_RMS, -1);
    cb(cur, "result_norm", -1);
    // Stored after the final norm and before the head, so the embeddings and the logits come from
    // the same rows.
    res->t_embd = cur;
    cur = build_lora_mm(model->output, cur);
    cb(cur, "result_output", -1);
    res->t_logits = cur;
}

// A const object at namespace scope has internal linkage by default; extern makes the record
// visible to other translation units.
extern const tarn_arch_record tarn_arch_record_zaya1 = {{LLM_ARCH_ZAYA1}, tarn_arch_make<tarn_model_zaya1>};
