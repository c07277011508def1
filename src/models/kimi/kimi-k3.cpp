// "kimi-k3": KDA linear-attention layers (no KV heads) beside rope-less latent-attention layers,
// with attention residuals: the stream is cut into blocks whose entering states are kept as
// snapshots, and each sub-layer (and the final norm) reads a per-token softmax mix of the
// snapshots and the current stream. Feed-forward blocks use the situ activation; the routed
// experts work in a narrower latent width.
#include "kimi.h"
#include "models/delta-net/delta-net.h"
#include "memory/tarn-memory-hybrid.h"
#include "memory/tarn-memory-index-pool.h"
#include "memory/tarn-memory-recurrent.h"
#include "loader/tarn-model-loader.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

// Loads two related hybrid decoders and builds their graphs. A shared key reader and a per-layer
// weight loader serve both, and one body routine, called from each graph's constructor, lays out
// the layers. The second model changes only certain steps: extra indexer weights, a check before
// the first layer, and its own latent-attention layer. Layers must be built in ascending order,
// because the graph object carries state from one to the next: the block snapshots in res_blocks
// and, in the second model, the sparse attention mask in sel.
struct nabla_tensor * tarn_build_situ(struct nabla_context * ctx, struct nabla_tensor * g, struct nabla_tensor * u,
                                      float beta, float linear_beta) {
    // The tanh bounds the gate to within beta on either side while staying close to g near zero.
    // For g = 2 and beta = 2 it gives 2 * tanh(1) = 1.52, and the sigmoid factor 0.88 brings that
    // to about 1.34. beta is a divisor, so it must not be zero.
    struct nabla_tensor * a = nabla_scale(ctx, nabla_tanh(ctx, nabla_scale(ctx, g, 1.0f / beta)), beta);
    a = nabla_mul(ctx, a, nabla_sigmoid(ctx, g));
    // A linear_beta of zero or less leaves u unbounded and also avoids dividing by zero.
    if (linear_beta > 0.0f) {
        u = nabla_scale(ctx, nabla_tanh(ctx, nabla_scale(ctx, u, 1.0f / linear_beta)), linear_beta);
    }
    return nabla_mul(ctx, a, u);
}

// Reads the keys that both models share. latent_required says whether a missing expert latent
// length is an error; the second model passes false and can then run its experts at the full
// embedding width.
void tarn_model_kimi_k3::read_kimi_keys(tarn_model_loader & ml, bool latent_required) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    ml.get_key(LLM_KV_ATTENTION_KEY_LENGTH_MLA, hparams.n_embd_head_k_mla_impl);
    ml.get_key(LLM_KV_ATTENTION_VALUE_LENGTH_MLA, hparams.n_embd_head_v_mla_impl);
    ml.get_key(LLM_KV_ATTENTION_Q_LORA_RANK, hparams.n_lora_q, false);
    ml.get_key(LLM_KV_ATTENTION_KV_LORA_RANK, hparams.n_lora_kv);
    ml.get_key(LLM_KV_SSM_CONV_KERNEL, hparams.ssm_d_conv);
    ml.get_key(LLM_KV_KDA_HEAD_DIM, hparams.kda_head_dim);
    ml.get_key(LLM_KV_KDA_GATE_LOWER_BOUND, hparams.kda_gate_lower_bound, false);
    // the values are the first n_lora_kv elements of the cached latent
    hparams.n_embd_head_v_full = hparams.n_lora_kv;
    // The layer kind is derived from the KV head count: counts of 0, 0, 0, 8 mark the first three
    // layers as recurrent and the fourth as latent attention. Both the weights and the graph
    // branch on this.
    for (uint32_t il = 0; il < hparams.n_layer(); il++) {
        hparams.recurrent_layer_arr[il] = hparams.n_head_kv(il) == 0 ? 1 : 0;
    }
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hparams.n_ff_exp_arr, hparams.n_layer_all, true);
    ml.get_key(LLM_KV_EXPERT_SHARED_COUNT, hparams.n_expert_shared);
    ml.get_key(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hparams.n_layer_dense_lead, false);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hparams.expert_weights_scale, false);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hparams.expert_weights_norm, false);
    ml.get_key(LLM_KV_EXPERT_GATING_FUNC, hparams.expert_gating_func);
    ml.get_key(LLM_KV_EXPERT_LATENT_LENGTH, hparams.n_expert_latent, latent_required);
    ml.get_key(LLM_KV_ATTN_RES_BLOCK_SIZE, hparams.attn_res_block_size);
    ml.get_key(LLM_KV_ACTIVATION_SITU_BETA, hparams.situ_beta);
    ml.get_key(LLM_KV_ACTIVATION_SITU_LINEAR_BETA, hparams.situ_linear_beta);
    // the situ gate is divided by it
    if (hparams.situ_beta == 0.0f) {
        throw std::runtime_error("Kimi-K3 requires a non-zero activation.situ_beta");
    }
}

void tarn_model_kimi_k3::load_arch_hparams(tarn_model_loader & ml) {
    read_kimi_keys(ml, true);
    // The second model has no such requirement, which is why the shared code below still handles a
    // block size of zero.
    tarn_graph_require(hparams.attn_res_block_size > 0,
                       "hparams.attn_res_block_size > 0 && \"Kimi-K3 requires attn_res.block_size\"");
    tarn_graph_require(hparams.n_expert_latent > 0,
                       "hparams.n_expert_latent > 0 && \"Kimi-K3 requires expert_latent_length\"");
    type = tarn_size_label(hparams.n_layer(), {{93, "2.8T.A50B"}});
}

// Creates the weights of one layer: norms, then either the KDA or the latent-attention set, then
// either a dense or an expert feed-forward set. kl and kda must already have an entry for il.
// Optional tensors stay null when absent, and the graph methods use those nulls to choose their
// path.
void tarn_model_kimi_k3::create_kimi_layer(tarn_model_loader & ml, int il) {
    (void) ml;
    tarn_model_base * m = this;
    tarn_layer & layer = layers[il];
    kimi_k3_layer & x = kl[il];
    tarn_kda_layer & w = kda[il];
    const int NR = TENSOR_NOT_REQUIRED;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_head = hparams.n_head(0);
    const int64_t n_rot = hparams.n_rot(0);
    const int64_t kd = hparams.kda_head_dim;
    const int64_t d_inner = n_head * kd;
    const int64_t d_conv = hparams.ssm_d_conv;
    const int64_t k_mla = hparams.n_embd_head_k_mla();
    const int64_t v_mla = hparams.n_embd_head_v_mla();
    // A key head consists of nope elements followed by n_rot elements. With k_mla = 192 and n_rot
    // = 64, nope is 128.
    const int64_t nope = k_mla - n_rot;
    const int64_t n_lora_kv = hparams.n_lora_kv;
    const int64_t n_lora_q = hparams.n_lora_q;
    const int64_t n_ff_exp = hparams.n_ff_exp(0);
    // Without a latent length the experts read and write the full embedding width.
    const int64_t lat = hparams.n_expert_latent != 0 ? (int64_t) hparams.n_expert_latent : n_embd;
    const bool res = hparams.attn_res_block_size > 0;

    layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
    layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
    if (res) {
        x.attn_res_score = tarn_arch_tensor(m, LLM_TENSOR_ATTN_RES_SCORE, "weight", il, {n_embd});
        x.ffn_res_score = tarn_arch_tensor(m, LLM_TENSOR_FFN_RES_SCORE, "weight", il, {n_embd});
    }
    if (hparams.is_recr(il)) {
        struct nabla_tensor ** convs[3] = {&w.ssm_conv1d_q, &w.ssm_conv1d_k, &w.ssm_conv1d_v};
        const tarn_tensor_id conv_ids[3] = {LLM_TENSOR_SSM_CONV1D_Q, LLM_TENSOR_SSM_CONV1D_K, LLM_TENSOR_SSM_CONV1D_V};
        // The kernel may be stored with four dimensions or with three. The first request is
        // optional, so a mismatch yields null and the second, required one is tried; only if that
        // fails too is the file refused.
        for (int b = 0; b < 3; b++) {
            *convs[b] = tarn_arch_tensor(m, conv_ids[b], "weight", il, {d_conv, 1, d_inner, 1}, NR);
            if (*convs[b] == nullptr) {
                *convs[b] = tarn_arch_tensor(m, conv_ids[b], "weight", il, {d_conv, 1, d_inner});
            }
        }
        create_tensor_qkv(m, layer, il, n_embd, d_inner, d_inner, d_inner, 0);
        // the layer convolves each projection on its own: a fused projection cannot be served
        if (layer.wq == nullptr || layer.wk == nullptr || layer.wv == nullptr) {
            throw std::runtime_error("Kimi-K3 KDA layer " + std::to_string(il) +
                                     " needs separate attn_q, attn_k and attn_v projections");
        }
        w.ssm_f_a = tarn_arch_tensor(m, LLM_TENSOR_SSM_F_A, "weight", il, {n_embd, kd});
        w.ssm_f_b = tarn_arch_tensor(m, LLM_TENSOR_SSM_F_B, "weight", il, {kd, d_inner});
        w.ssm_beta = tarn_arch_tensor(m, LLM_TENSOR_SSM_BETA, "weight", il, {n_embd, n_head});
        w.ssm_a = tarn_arch_tensor(m, LLM_TENSOR_SSM_A, nullptr, il, {n_head});
        w.ssm_dt_b = tarn_arch_tensor(m, LLM_TENSOR_SSM_DT, "bias", il, {d_inner});
        // Loaded as one full matrix, so tarn_build_kda_layer takes its single-product path for the
        // output gate instead of the low-rank pair.
        w.ssm_g = tarn_arch_tensor(m, LLM_TENSOR_SSM_G, "weight", il, {n_embd, d_inner});
        w.ssm_norm = tarn_arch_tensor(m, LLM_TENSOR_SSM_NORM, "weight", il, {kd});
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {d_inner, n_embd});
    } else {
        // The presence of this norm decides the query form: with it the queries go through a
        // low-rank latent, without it a single full projection is expected.
        x.attn_q_a_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_A_NORM, "weight", il, {n_lora_q}, NR);
        x.attn_kv_a_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_KV_A_NORM, "weight", il, {n_lora_kv});
        if (x.attn_q_a_norm != nullptr) {
            x.wq_a = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_A, "weight", il, {n_embd, n_lora_q});
            x.wq_b = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_B, "weight", il, {n_lora_q, n_head * k_mla});
        } else {
            layer.wq = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q, "weight", il, {n_embd, n_head * k_mla});
        }
        // One projection yields two parts per token, the compressed latent followed by the key
        // part that heads share. For n_lora_kv = 512 and n_rot = 64 the row has 576 elements.
        x.wkv_a_mqa = tarn_arch_tensor(m, LLM_TENSOR_ATTN_KV_A_MQA, "weight", il, {n_embd, n_lora_kv + n_rot});
        // the absorbed form reads the key-only cache and the expanded one the key/value cache: a
        // file whose latent weights do not fit the head sizes is refused here
        if (hparams.is_mla()) {
            x.wk_b = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K_B, "weight", il, {nope, n_lora_kv, n_head});
            x.wv_b = tarn_arch_tensor(m, LLM_TENSOR_ATTN_V_B, "weight", il, {n_lora_kv, v_mla, n_head});
        } else {
            x.wkv_b = tarn_arch_tensor(m, LLM_TENSOR_ATTN_KV_B, "weight", il, {n_lora_kv, (nope + v_mla) * n_head});
        }
        // The gate has the width of the attention output before wo, as it is multiplied in there.
        x.attn_gate = tarn_arch_tensor(m, LLM_TENSOR_ATTN_GATE, "weight", il, {n_embd, v_mla * n_head}, NR);
        // Hook for models that need more weights in a latent-attention layer; the second model
        // loads its indexer here.
        create_mla_extra(il);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {v_mla * n_head, n_embd});
    }
    // Dense layers end here, so for them the router and expert pointers stay null.
    if (il < (int) hparams.n_layer_dense_lead) {
        const int64_t n_ff = hparams.n_ff(0);
        layer.ffn_gate = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE, "weight", il, {n_embd, n_ff});
        layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd});
        layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, n_ff});
        return;
    }
    const int64_t n_expert = hparams.n_expert;
    layer.ffn_gate_inp = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_INP, "weight", il, {n_embd, n_expert});
    x.exp_probs_b = tarn_arch_tensor(m, LLM_TENSOR_EXP_PROBS_B, "bias", il, {n_expert});
    // Experts are sized by the latent width lat, whereas the router above takes the full n_embd.
    layer.ffn_gate_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_EXPS, "weight", il, {lat, n_ff_exp, n_expert});
    layer.ffn_down_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il, {n_ff_exp, lat, n_expert});
    layer.ffn_up_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP_EXPS, "weight", il, {lat, n_ff_exp, n_expert});
    // With no latent length these stay null, and build_kimi_moe then feeds the experts directly
    // and skips the projection back.
    if (hparams.n_expert_latent > 0) {
        x.routed_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_ROUTED_DOWN, "weight", il, {n_embd, lat});
        x.routed_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_ROUTED_UP, "weight", il, {lat, n_embd});
        x.routed_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_ROUTED_NORM, "weight", il, {lat}, NR);
    }
    // A shared count of zero is treated as one when sizing: n_ff_exp = 2048 gives 2048 for counts
    // 0 and 1, and 4096 for 2. The tensors are optional, so a file without them just has no shared
    // block.
    const int64_t s = n_ff_exp * std::max<int64_t>(1, hparams.n_expert_shared);
    layer.ffn_gate_shexp = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_SHEXP, "weight", il, {n_embd, s}, NR);
    layer.ffn_down_shexp = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il, {s, n_embd}, NR);
    layer.ffn_up_shexp = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP_SHEXP, "weight", il, {n_embd, s}, NR);
}

// Creates the global tensors, then the layers one by one. The output matrix is required here;
// there is no fallback to the embedding weights.
void tarn_model_kimi_k3::load_arch_tensors(tarn_model_loader & ml) {
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    output = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT, "weight", -1, {n_embd, n_vocab});
    if (hparams.attn_res_block_size > 0) {
        output_res_score = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_RES_SCORE, "weight", -1, {n_embd});
    }
    // Both arrays must be sized before the loop, because create_kimi_layer takes references into
    // them by layer index.
    kl.assign(hparams.n_layer_all, kimi_k3_layer());
    kda.assign(hparams.n_layer_all, tarn_kda_layer());
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        create_kimi_layer(ml, il);
    }
}

std::unique_ptr<llm_graph_context> tarn_model_kimi_k3::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

// Checks the batch layout before anything is built. The recurrent layers reshape the tokens to
// n_seq_tokens by n_seqs, so 3 sequences of 4 tokens must come as exactly 12 tokens; sequences of
// unequal length would not fit that grid.
tarn_model_kimi_k3::graph_base::graph_base(const llm_graph_params & params) : llm_build_delta_net_base(params) {
    if (ubatch.n_seqs == 0) {
        throw std::runtime_error("n_seqs != 0");
    }
    if (!ubatch.equal_seqs()) {
        throw std::runtime_error("ubatch.equal_seqs()");
    }
    if ((int64_t) ubatch.n_tokens != (int64_t) ubatch.n_seq_tokens * ubatch.n_seqs) {
        throw std::runtime_error("ubatch.n_tokens == n_seq_tokens * n_seqs");
    }
}

// The cast relies on this graph being built only for this model or one derived from it. The second
// model's graph casts the result once more to reach its own members.
const tarn_model_kimi_k3 & tarn_model_kimi_k3::graph_base::km() const {
    return *static_cast<const tarn_model_kimi_k3 *>(model);
}

// Returns, per token, a weighted sum of the nb stored snapshots and x. Each candidate is
// RMS-normed and dotted with the learned score vector, and a softmax over the nb + 1 results gives
// the weights; with two snapshots and equal scores each gets one third. The norm affects only the
// scores, since the sum uses the raw states. res_blocks must not be null.
struct nabla_tensor * tarn_model_kimi_k3::graph_base::attn_res_mix(struct nabla_tensor * x, struct nabla_tensor * score,
                                                                   int il) const {
    struct nabla_tensor * B = res_blocks;
    const int64_t nb = B->ne[1];
    const float eps = hparams.f_norm_rms_eps;
    struct nabla_tensor * sb = nabla_sum_rows(ctx0, nabla_mul(ctx0, nabla_rms_norm(ctx0, B, eps), score));
    sb = nabla_reshape_2d(ctx0, sb, nb, n_tokens);
    struct nabla_tensor * sx = nabla_sum_rows(ctx0, nabla_mul(ctx0, nabla_rms_norm(ctx0, x, eps), score));
    // The current stream is appended as the last entry of each token's row, so its weight sits at
    // index nb when the row is split again below.
    struct nabla_tensor * p = nabla_soft_max(ctx0, nabla_concat(ctx0, sb, sx, 0));
    cb(p, "res_probs", il);
    const size_t es = nabla_element_size(p);
    // Rows of p are nb + 1 wide, so both parts are strided views; the copies make them contiguous.
    struct nabla_tensor * pb = nabla_cont(ctx0, nabla_view_2d(ctx0, p, nb, n_tokens, p->nb[1], 0));
    struct nabla_tensor * px = nabla_cont(ctx0, nabla_view_2d(ctx0, p, 1, n_tokens, p->nb[1], (size_t) nb * es));
    return nabla_add(ctx0, nabla_dsv4_hc_pre(ctx0, B, pb), nabla_mul(ctx0, x, px));
}

// Appends the stream as one more snapshot. res_blocks has the shape {n_embd, snapshots, n_tokens}
// and grows along its middle dimension: with a block size of 4, three are stored once layer 8 has
// pushed. inpL must still hold all tokens, because the reshape uses n_tokens.
void tarn_model_kimi_k3::graph_base::push_block(struct nabla_tensor * inpL) {
    struct nabla_tensor * s =
        nabla_reshape_3d(ctx0, nabla_is_contiguous(inpL) ? inpL : nabla_cont(ctx0, inpL), n_embd, 1, n_tokens);
    res_blocks = res_blocks == nullptr ? s : nabla_concat(ctx0, res_blocks, s, 1);
}

// Runs the routed experts in the latent width, brings their sum back to n_embd and adds the shared
// block if there is one. Any of the latent projections, the latent norm and the shared block may
// be null and is then skipped.
struct nabla_tensor * tarn_model_kimi_k3::graph_base::build_kimi_moe(struct nabla_tensor * cur, int il) const {
    const tarn_layer & layer = model->layers[il];
    const kimi_k3_layer & x = km().kl[il];
    struct nabla_tensor * xr = x.routed_down != nullptr ? nabla_mul_mat(ctx0, x.routed_down, cur) : cur;
    // the router sees the full width; the experts work in the latent width
    struct nabla_tensor * logits = nabla_mul_mat(ctx0, layer.ffn_gate_inp, cur);
    cb(logits, "ffn_moe_logits", il);
    // The logits are computed beforehand and passed in because ffn_gate_inp expects full-width
    // rows, while xr may be in the narrower latent width.
    struct nabla_tensor * moe =
        build_moe_ffn(xr, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps,
                      x.exp_probs_b, hparams.n_expert, hparams.n_expert_used(0), LLM_FFN_SITU,
                      hparams.expert_weights_norm, hparams.expert_weights_scale, (int32_t) hparams.expert_gating_func,
                      il, logits, nullptr, nullptr, nullptr, 1e-5f);
    cb(moe, "ffn_moe_out", il);
    // This norm has lat elements, so it has to run before routed_up widens the result.
    if (x.routed_norm != nullptr) {
        moe = build_norm(moe, x.routed_norm, nullptr, LLM_NORM_RMS, il);
    }
    if (x.routed_up != nullptr) {
        moe = nabla_mul_mat(ctx0, x.routed_up, moe);
    }
    // The shared block reads the full-width input, not xr, and can only be added once the routed
    // sum is back at n_embd.
    if (layer.ffn_gate_shexp != nullptr) {
        struct nabla_tensor * sh =
            tarn_build_situ(ctx0, nabla_mul_mat(ctx0, layer.ffn_gate_shexp, cur),
                            nabla_mul_mat(ctx0, layer.ffn_up_shexp, cur), hparams.situ_beta, hparams.situ_linear_beta);
        sh = nabla_mul_mat(ctx0, layer.ffn_down_shexp, sh);
        cb(sh, "ffn_shexp", il);
        moe = nabla_add(ctx0, moe, sh);
    }
    cb(moe, "ffn_out", il);
    return moe;
}

// Gate and up projections both read cur, are combined by the situ activation and are then
// projected down to n_embd.
struct nabla_tensor * tarn_model_kimi_k3::graph_base::build_dense_situ(struct nabla_tensor * cur, int il) const {
    const tarn_layer & layer = model->layers[il];
    struct nabla_tensor * a =
        tarn_build_situ(ctx0, nabla_mul_mat(ctx0, layer.ffn_gate, cur), nabla_mul_mat(ctx0, layer.ffn_up, cur),
                        hparams.situ_beta, hparams.situ_linear_beta);
    a = nabla_mul_mat(ctx0, layer.ffn_down, a);
    cb(a, "ffn_out", il);
    return a;
}

// Hands the batch grid checked in the constructor to the shared KDA builder. The RMS epsilon also
// serves as the epsilon for the L2 norms of the queries and keys there.
struct nabla_tensor * tarn_model_kimi_k3::graph_base::build_kda(llm_graph_input_rs * inp_rs, struct nabla_tensor * cur,
                                                                int il) const {
    return tarn_build_kda_layer(*this, inp_rs, cur, model->layers[il], km().kda[il], hparams.ssm_d_conv,
                                hparams.kda_head_dim, hparams.n_head(0), ubatch.n_seq_tokens, ubatch.n_seqs, il,
                                hparams.f_norm_rms_eps);
}

// Builds latent attention in one of two forms, depending on which weights and which cache input
// exist. The absorbed form moves the key expansion onto the query, so the cache needs just one
// latent row per token; the expanded form computes keys and values per head and caches those. Both
// leave wo to the end of this method, so the optional gate can act on the raw head outputs. cur is
// the already normed layer input.
struct nabla_tensor * tarn_model_kimi_k3::graph_base::build_kimi_mla(llm_graph_input_attn_k * inp_k,
                                                                     llm_graph_input_attn_kv * inp_kv,
                                                                     struct nabla_tensor * cur, int il) const {
    const tarn_layer & layer = model->layers[il];
    const kimi_k3_layer & x = km().kl[il];
    const int64_t n_head = hparams.n_head(0);
    const int64_t n_rot = hparams.n_rot(0);
    const int64_t k_mla = hparams.n_embd_head_k_mla();
    const int64_t v_mla = hparams.n_embd_head_v_mla();
    const int64_t nope = k_mla - n_rot;
    const int64_t n_lora_kv = hparams.n_lora_kv;
    // Scaled by the whole key head, both parts together: k_mla = 256 gives 1/16.
    const float kq_scale = 1.0f / std::sqrt((float) k_mla);

    struct nabla_tensor * q = nullptr;
    if (x.wq_a != nullptr) {
        q = build_norm(nabla_mul_mat(ctx0, x.wq_a, cur), x.attn_q_a_norm, nullptr, LLM_NORM_RMS, il);
        q = nabla_mul_mat(ctx0, x.wq_b, q);
    } else {
        q = nabla_mul_mat(ctx0, layer.wq, cur);
    }
    struct nabla_tensor * kv = nabla_mul_mat(ctx0, x.wkv_a_mqa, cur);
    // Only this latent part is normed further down. The view of the shared key part is taken from
    // kv itself and so keeps its raw values.
    struct nabla_tensor * kv_cmpr = nabla_view_2d(ctx0, kv, n_lora_kv, n_tokens, kv->nb[1], 0);
    // the key part other latent-attention models rotate is used as it is
    struct nabla_tensor * k_pe =
        nabla_view_3d(ctx0, kv, n_rot, 1, n_tokens, kv->nb[1], kv->nb[1], nabla_row_size(kv->type, n_lora_kv));
    kv_cmpr = build_norm(kv_cmpr, x.attn_kv_a_norm, nullptr, LLM_NORM_RMS, il);

    struct nabla_tensor * o = nullptr;
    if (x.wk_b != nullptr && x.wv_b != nullptr && inp_k != nullptr) {
        const size_t qes = nabla_element_size(q);
        // Each query head is stored as nope elements followed by n_rot elements, so both views
        // step k_mla elements from head to head and differ only in their start offset.
        struct nabla_tensor * q_nope =
            nabla_view_3d(ctx0, q, nope, n_head, n_tokens, (size_t) k_mla * qes, q->nb[1], 0);
        struct nabla_tensor * q_pe =
            nabla_view_3d(ctx0, q, n_rot, n_head, n_tokens, (size_t) k_mla * qes, q->nb[1], (size_t) nope * qes);
        // Multiplying the query by wk_b gives the same dot product as expanding the key: q · (W c)
        // equals (Wᵀ q) · c. The permute moves heads to the third dimension to meet the per-head
        // matrices, and the next line moves them back.
        struct nabla_tensor * q_abs = nabla_mul_mat(ctx0, x.wk_b, nabla_permute(ctx0, q_nope, 0, 2, 1, 3));
        q_abs = nabla_permute(ctx0, q_abs, 0, 2, 1, 3);
        struct nabla_tensor * Qcur = nabla_concat(ctx0, q_abs, q_pe, 0);
        struct nabla_tensor * kv_r = nabla_reshape_3d(ctx0, kv_cmpr, n_lora_kv, 1, n_tokens);
        // The order, latent first and then the shared part, must match Qcur above. Values can
        // later be read from the first n_lora_kv elements of such a row.
        struct nabla_tensor * Kcur = nabla_concat(ctx0, kv_r, k_pe, 0);
        // The latent itself is passed as the value; wv_b, handed over alongside, holds the
        // per-head matrices from the latent to the value size.
        o = build_attn_k(inp_k, nullptr, nullptr, nullptr, Qcur, Kcur, kv_r, nullptr, nullptr, x.wv_b, kq_scale, il);
    } else if (x.wkv_b != nullptr && inp_kv != nullptr) {
        struct nabla_tensor * Qcur = nabla_reshape_3d(ctx0, q, k_mla, n_head, n_tokens);
        struct nabla_tensor * kvb = nabla_mul_mat(ctx0, x.wkv_b, kv_cmpr);
        // Bytes from one head to the next in the expanded row, where each head holds its key part
        // and then its value. With nope = 128 and v_mla = 128, head 2 starts at element 512 and
        // its value at 640.
        const size_t hs = nabla_row_size(kvb->type, nope + v_mla);
        struct nabla_tensor * k_nope = nabla_view_3d(ctx0, kvb, nope, n_head, n_tokens, hs, kvb->nb[1], 0);
        struct nabla_tensor * Vcur = nabla_cont(
            ctx0, nabla_view_3d(ctx0, kvb, v_mla, n_head, n_tokens, hs, kvb->nb[1], nabla_row_size(kvb->type, nope)));
        // The shared key part exists once per token, so it is repeated for each head before being
        // joined to the per-head part.
        struct nabla_tensor * Kcur =
            nabla_concat(ctx0, k_nope, nabla_repeat_4d(ctx0, k_pe, n_rot, n_head, n_tokens, 1), 0);
        o = build_attn(inp_kv, nullptr, nullptr, nullptr, Qcur, Kcur, Vcur, nullptr, nullptr, nullptr, kq_scale, il);
    } else {
        throw std::runtime_error("the latent weights do not match the latent-attention head sizes");
    }
    // The gate is computed from the layer input, not from the attention output, and must come
    // before wo, whose input width it matches.
    if (x.attn_gate != nullptr) {
        o = nabla_mul(ctx0, o, nabla_sigmoid(ctx0, nabla_mul_mat(ctx0, x.attn_gate, cur)));
        cb(o, "mla_gated", il);
    }
    o = nabla_mul_mat(ctx0, layer.wo, o);
    cb(o, "mla_out", il);
    return o;
}

// Uses the same is_mla test that chose the weights in create_kimi_layer, so the cache input fits
// the loaded matrices.
tarn_model_kimi_k3::graph::graph(const llm_graph_params & params) : graph_base(params) {
    build_kimi_body(hparams.is_mla());
}

// Default latent-attention step. One of the two inputs is null, depending on key_only, and
// build_kimi_mla checks which one it got.
struct nabla_tensor * tarn_model_kimi_k3::graph_base::build_mla_layer(struct nabla_tensor * cur, int il) {
    return build_kimi_mla(inp_k, inp_kv, cur, il);
}

// Builds the complete forward pass for both models: inputs, layers, final mix, norm and output
// matrix. Every sub-layer reads a mix of snapshots and stream, but its result is added to the
// running sum, not to the mix. With a block size of zero no snapshots are kept, and the layers
// become ordinary residual ones. key_only selects the hybrid cache whose attention part stores
// only keys.
void tarn_model_kimi_k3::graph_base::build_kimi_body(bool key_only) {
    const tarn_model_kimi_k3 & m = km();
    const uint32_t bs = hparams.attn_res_block_size;
    struct nabla_tensor * inpL = build_inp_embd(model->tok_embd, 1.0f);
    cb(inpL, "inp_embd", -1);
    if (key_only) {
        inp_hyb_k = build_inp_mem_hybrid_k();
        inp_rs = inp_hyb_k->get_recr();
        inp_k = inp_hyb_k->get_attn();
    } else {
        llm_graph_input_mem_hybrid * inp = build_inp_mem_hybrid();
        inp_rs = inp->get_recr();
        inp_kv = inp->get_attn();
    }
    struct nabla_tensor * out_ids = build_inp_out_ids();
    // Must come after the inputs are created, since the second model's version reads inp_hyb_k and
    // inp_k.
    before_layers();

    // Its own loop: KDA and latent-attention layers whose sub-layers read a softmax mix of block snapshots.
    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[il];
        const kimi_k3_layer & x = m.kl[il];
        // In layer 0 no snapshot exists yet, so the stream is used directly.
        struct nabla_tensor * in = bs > 0 && res_blocks != nullptr ? attn_res_mix(inpL, x.attn_res_score, il) : inpL;
        // the snapshot is the stream entering the layer, taken after its own mix was read
        const bool new_block = bs > 0 && il % (int) bs == 0;
        if (new_block) {
            push_block(inpL);
        }
        struct nabla_tensor * cur = build_norm(in, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "attn_norm", il);
        nabla_graph_expand(gf, cur);
        struct nabla_tensor * a = hparams.is_recr(il) ? build_kda(inp_rs, cur, il) : build_mla_layer(cur, il);
        // a block start restarts the running sum from the attention output alone
        struct nabla_tensor * h = new_block ? a : nabla_add(ctx0, inpL, a);
        cb(h, "prefix_sum_attn", il);
        // At a block start the new snapshot is already in res_blocks, so this mix can still reach
        // the entering stream that h has just dropped. In layer 0 it therefore mixes two
        // candidates: the embedding snapshot and h.
        struct nabla_tensor * y = bs > 0 && res_blocks != nullptr ? attn_res_mix(h, x.ffn_res_score, il) : h;
        cur = build_norm(y, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "ffn_norm", il);
        struct nabla_tensor * f =
            il < (int) hparams.n_layer_dense_lead ? build_dense_situ(cur, il) : build_kimi_moe(cur, il);
        // The feed-forward result is added to h rather than to the mixed y, which keeps the
        // running sum free of snapshot content.
        inpL = build_cvec(nabla_add(ctx0, h, f), il);
        cb(inpL, "l_out", il);
    }
    // The last mix has its own score vector, and it needs a row per token because the snapshots
    // still hold all tokens.
    if (bs > 0 && res_blocks != nullptr) {
        inpL = attn_res_mix(inpL, m.output_res_score, -1);
    }
    // every layer works on all rows: the output rows are picked after the last mix
    if (out_ids != nullptr) {
        inpL = nabla_get_rows(ctx0, inpL, out_ids);
    }
    struct nabla_tensor * cur = build_norm(inpL, model->output_norm, nullptr, LLM_NORM_RMS, -1);
    cb(cur, "result_norm", -1);
    res->t_embd = cur;
    cur = nabla_mul_mat(ctx0, model->output, cur);
    cb(cur, "result_output", -1);
    res->t_logits = cur;
}

// ---- kimi-k31: the lightning indexer ----

void tarn_model_kimi_k31::load_arch_hparams(tarn_model_loader & ml) {
    // The latent length may be missing for this model; a zero then means experts at full width.
    read_kimi_keys(ml, false);
    // The default is set first because the key is optional. It belongs to the layer norm of the
    // indexer keys, apart from the RMS epsilon used elsewhere.
    hparams.f_norm_eps = 1e-5f;
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps, false);
    ml.get_key(LLM_KV_ATTENTION_INDEXER_HEAD_COUNT, hparams.indexer_n_head);
    ml.get_key(LLM_KV_ATTENTION_INDEXER_KEY_LENGTH, hparams.indexer_head_size);
    ml.get_key(LLM_KV_ATTENTION_INDEXER_TOP_K, hparams.indexer_top_k);
    // All layers start with type 1, and the optional key then overrides them.
    hparams.indexer_types.fill(1);
    ml.get_key_or_arr(LLM_KV_ATTENTION_INDEXER_TYPES, hparams.indexer_types, hparams.n_layer(), false);
    if (hparams.indexer_top_k != 0) {
        tarn_graph_require(hparams.indexer_n_head > 0 && hparams.indexer_head_size > 0,
                           "hparams.indexer_n_head > 0 && hparams.indexer_head_size > 0");
        // Indexer queries are projected from the low-rank query latent, so a file without that
        // latent has nothing to project.
        tarn_graph_require(hparams.n_lora_q > 0,
                           "hparams.n_lora_q > 0 && \"the indexer queries come from the MLA q latent\"");
    }
    // A first latent-attention layer without its own selection (no top-k, or typed shared) could
    // never be built: such files are refused here.
    for (uint32_t il = 0; il < hparams.n_layer(); il++) {
        if (!hparams.is_recr(il)) {
            tarn_graph_require(hparams.indexer_top_k != 0 && hparams.is_indexer_full(il),
                               "sel != nullptr && \"shared indexer layer must follow a full indexer layer\"");
            // Only the first latent-attention layer is tested, because later ones can reuse the
            // mask it leaves in sel.
            break;
        }
    }
    // the absorbed form over the key-only cache is the only form
    tarn_graph_require(hparams.is_mla(), "layer.wk_b && layer.wv_b");
    type = tarn_size_label(hparams.n_layer(), {{93, "2.8T.A50B"}});
}

// Adds the indexer weights for layers that make their own selection. A layer that shares an
// earlier one gets none, and its null attn_q_b sends build_mla_layer down the reuse path. Queries
// have D elements for each of H heads, keys have a single D-wide row per token, and proj gives one
// weight per head.
void tarn_model_kimi_k31::create_mla_extra(int il) {
    if (!hparams.is_indexer_full((uint32_t) il) || hparams.indexer_top_k == 0) {
        return;
    }
    tarn_model_base * m = this;
    const int64_t D = hparams.indexer_head_size;
    const int64_t H = hparams.indexer_n_head;
    indexer_layer & x = ix[il];
    x.attn_q_b = tarn_arch_tensor(m, LLM_TENSOR_INDEXER_ATTN_Q_B, "weight", il, {(int64_t) hparams.n_lora_q, D * H});
    x.attn_k = tarn_arch_tensor(m, LLM_TENSOR_INDEXER_ATTN_K, "weight", il, {(int64_t) hparams.n_embd, D});
    x.k_norm = tarn_arch_tensor(m, LLM_TENSOR_INDEXER_K_NORM, "weight", il, {D});
    x.k_norm_b = tarn_arch_tensor(m, LLM_TENSOR_INDEXER_K_NORM, "bias", il, {D});
    x.proj = tarn_arch_tensor(m, LLM_TENSOR_INDEXER_PROJ, "weight", il, {(int64_t) hparams.n_embd, H});
}

// ix must be sized before the base loader runs, because that loader calls create_mla_extra, which
// writes into ix by layer index.
void tarn_model_kimi_k31::load_arch_tensors(tarn_model_loader & ml) {
    ix.assign(hparams.n_layer_all, indexer_layer());
    tarn_model_kimi_k3::load_arch_tensors(ml);
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        if (!hparams.is_recr(il)) {
            // The base loader accepts a file with direct queries, but this model's attention
            // always starts from the query latent, so such a file is refused once the tensors are
            // known.
            tarn_graph_require(kl[il].wq_a != nullptr && kl[il].wq_b != nullptr,
                               "layer.wq_a && layer.wq_b && \"K3.1 MLA is served from the q latent\"");
        }
    }
}

// Inside this class the name graph means its own nested graph, not the one of the base model.
std::unique_ptr<llm_graph_context> tarn_model_kimi_k31::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

// The body is built from this constructor and not from graph_base's. During a base constructor,
// virtual calls would resolve to the base versions, and the hooks defined below would not be
// reached.
tarn_model_kimi_k31::graph::graph(const llm_graph_params & params) : graph_base(params) { build_kimi_body(true); }

// Finds the indexer cache that sits beside the attention cache. A different kind of memory leaves
// mctx_idx null, which is accepted here and refused only when a layer needs to score. The sizes
// must agree because both caches are written with the same cell indices and the attention mask is
// applied to the indexer scores.
void tarn_model_kimi_k31::graph::before_layers() {
    const auto * mc = dynamic_cast<const tarn_memory_hybrid_idx_context *>(inp_hyb_k->mctx);
    mctx_idx = mc != nullptr ? mc->get_idx() : nullptr;
    if (mctx_idx != nullptr) {
        tarn_graph_require(mctx_idx->get_n_kv() == inp_k->mctx->get_n_kv(),
                           "mctx_idx->get_n_kv() == inp_attn->mctx->get_n_kv() && \"the indexer cache must track the "
                           "attention cache cell for cell\"");
    }
}

// Absorbed latent attention limited to selected cache cells. A full layer scores the cache with
// its indexer, keeps the best cells and stores the resulting mask in sel; a sharing layer attends
// with the mask left by the last full layer before it. Attention is then assembled here rather
// than through build_attn_k, so that sel can stand in for the usual mask.
struct nabla_tensor * tarn_model_kimi_k31::graph::build_mla_layer(struct nabla_tensor * cur, int il) {
    const auto & m = static_cast<const tarn_model_kimi_k31 &>(km());
    const tarn_layer & layer = model->layers[il];
    const kimi_k3_layer & x = m.kl[il];
    const indexer_layer & w = m.ix[il];
    tarn_graph_require(x.wq_a != nullptr && x.wq_b != nullptr,
                       "layer.wq_a && layer.wq_b && \"K3.1 MLA is served from the q latent\"");
    const int64_t n_head = hparams.n_head(0);
    const int64_t n_rot = hparams.n_rot(0);
    const int64_t k_mla = hparams.n_embd_head_k_mla();
    const int64_t nope = k_mla - n_rot;
    const int64_t n_lora_kv = hparams.n_lora_kv;
    const float kq_scale = 1.0f / std::sqrt((float) k_mla);

    // Kept under its own name because both the attention queries and the indexer queries are
    // projected from it.
    struct nabla_tensor * q_lat =
        build_norm(nabla_mul_mat(ctx0, x.wq_a, cur), x.attn_q_a_norm, nullptr, LLM_NORM_RMS, il);
    struct nabla_tensor * q = nabla_mul_mat(ctx0, x.wq_b, q_lat);
    struct nabla_tensor * kv = nabla_mul_mat(ctx0, x.wkv_a_mqa, cur);
    struct nabla_tensor * kv_cmpr = nabla_view_2d(ctx0, kv, n_lora_kv, n_tokens, kv->nb[1], 0);
    struct nabla_tensor * k_pe =
        nabla_view_3d(ctx0, kv, n_rot, 1, n_tokens, kv->nb[1], kv->nb[1], nabla_row_size(kv->type, n_lora_kv));
    kv_cmpr = build_norm(kv_cmpr, x.attn_kv_a_norm, nullptr, LLM_NORM_RMS, il);
    tarn_graph_require(x.wk_b != nullptr && x.wv_b != nullptr, "layer.wk_b && layer.wv_b");
    const size_t qes = nabla_element_size(q);
    struct nabla_tensor * q_nope = nabla_view_3d(ctx0, q, nope, n_head, n_tokens, (size_t) k_mla * qes, q->nb[1], 0);
    struct nabla_tensor * q_pe =
        nabla_view_3d(ctx0, q, n_rot, n_head, n_tokens, (size_t) k_mla * qes, q->nb[1], (size_t) nope * qes);
    struct nabla_tensor * q_abs = nabla_mul_mat(ctx0, x.wk_b, nabla_permute(ctx0, q_nope, 0, 2, 1, 3));
    struct nabla_tensor * Q = nabla_concat(ctx0, nabla_permute(ctx0, q_abs, 0, 2, 1, 3), q_pe, 0);
    struct nabla_tensor * K = nabla_concat(ctx0, nabla_reshape_3d(ctx0, kv_cmpr, n_lora_kv, 1, n_tokens), k_pe, 0);
    struct nabla_tensor * kq_mask = inp_k->self_attn_mask.raw;

    if (hparams.is_indexer_full((uint32_t) il) && w.attn_q_b != nullptr) {
        tarn_graph_require(mctx_idx != nullptr, "mctx_idx != nullptr");
        const int64_t D = hparams.indexer_head_size;
        const int64_t H = hparams.indexer_n_head;
        struct nabla_tensor * iq = nabla_reshape_3d(ctx0, nabla_mul_mat(ctx0, w.attn_q_b, q_lat), D, H, n_tokens);
        struct nabla_tensor * ik =
            build_norm(nabla_mul_mat(ctx0, w.attn_k, cur), w.k_norm, w.k_norm_b, LLM_NORM_LAYER, il);
        ik = nabla_reshape_3d(ctx0, ik, D, 1, n_tokens);
        cb(ik, "indexer_k", il);
        // The current keys are put into the graph as a cache write before the cache is read below,
        // so the tokens of this batch can be selected as well.
        nabla_graph_expand(gf, mctx_idx->cpy_k(ctx0, ik, inp_k->k_idxs, il));
        struct nabla_tensor * wts = nabla_mul_mat(ctx0, w.proj, cur);
        // Scales by indexer heads times head size: H = 4 and D = 64 give 1/16.
        wts = nabla_scale(ctx0, wts, 1.0f / std::sqrt((float) (H * D)));
        struct nabla_tensor * kc = mctx_idx->get_k(ctx0, il);
        const int64_t n_stream = kc->ne[3];
        // Tokens are divided evenly among the cache streams, 12 tokens over 3 streams being 4
        // each. The reshapes below need this to come out without a remainder.
        const int64_t per = n_tokens / n_stream;
        iq = nabla_reshape_4d(ctx0, iq, D, H, per, n_stream);
        wts = nabla_reshape_4d(ctx0, wts, H, per, 1, n_stream);
        // The scoring operation is always given a half-precision mask; the original kq_mask is
        // still the one build_dsa_mask receives.
        struct nabla_tensor * mask =
            kq_mask->type == NABLA_TYPE_F16 ? kq_mask : nabla_cast(ctx0, kq_mask, NABLA_TYPE_F16);
        struct nabla_tensor * score = nabla_lightning_indexer(ctx0, iq, kc, wts, mask);
        cb(score, "indexer_score", il);
        // A cache with fewer cells than indexer_top_k limits the count: top-k 2048 over 256 cells
        // asks for 256.
        struct nabla_tensor * top =
            nabla_cont(ctx0, nabla_top_k(ctx0, score, (int) std::min<int64_t>(hparams.indexer_top_k, kc->ne[2])));
        cb(top, "indexer_top_k", il);
        // Stored in the graph object, not in a local, since following layers that share the
        // selection read it.
        sel = build_dsa_mask(kq_mask, top, il);
        cb(sel, "kq_mask_dsa", il);
    } else {
        // A sharing layer adds nothing to the indexer cache and depends on sel having been set by
        // an earlier layer.
        tarn_graph_require(sel != nullptr,
                           "sel != nullptr && \"shared indexer layer must follow a full indexer layer\"");
    }
    nabla_graph_expand(gf, Q);
    nabla_graph_expand(gf, K);
    // As with the indexer, the write enters the graph before the cache view is taken, so attention
    // covers the current tokens.
    nabla_graph_expand(gf, inp_k->mctx->cpy_k(ctx0, K, inp_k->k_idxs, il));
    struct nabla_tensor * kc = inp_k->mctx->get_k(ctx0, il);
    // There is no separate value cache: the values are the first n_lora_kv elements of each cached
    // key row. The view keeps the strides of the key rows and thereby steps over the shared key
    // part.
    struct nabla_tensor * vc =
        nabla_view_4d(ctx0, kc, n_lora_kv, kc->ne[1], kc->ne[2], kc->ne[3], kc->nb[1], kc->nb[2], kc->nb[3], 0);
    // No more cells than this can be selected: the smaller of the top-k and the cells in use by
    // the cache view.
    const int64_t n_kv_max = std::min<int64_t>(hparams.indexer_top_k, (int64_t) inp_k->mctx->get_n_kv());
    struct nabla_tensor * o = build_attn_mha(Q, kc, vc, nullptr, sel, nullptr, nullptr, x.wv_b, n_kv_max, kq_scale, il);
    cb(o, "kqv_out", il);
    if (x.attn_gate != nullptr) {
        o = nabla_mul(ctx0, o, nabla_sigmoid(ctx0, nabla_mul_mat(ctx0, x.attn_gate, cur)));
        cb(o, "mla_gated", il);
    }
    o = nabla_mul_mat(ctx0, layer.wo, o);
    cb(o, "mla_out", il);
    return o;
}

// Registers the first model under its id; as the object is const, extern is what makes it visible
// to other sources.
extern const tarn_arch_record tarn_arch_record_kimi_k3 = {{LLM_ARCH_KIMI_K3}, tarn_arch_make<tarn_model_kimi_k3>};
extern const tarn_arch_record tarn_arch_record_kimi_k31 = {{LLM_ARCH_KIMI_K31}, tarn_arch_make<tarn_model_kimi_k31>};
