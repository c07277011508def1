// "bailingmoe3": a hybrid decoder of KDA layers (a gated delta rule with one decay per key channel,
// behind short causal convolutions of q, k and v, on the recurrent memory) and latent-attention
// layers with a per-head output gate (on a key-only cache). Dense SwiGLU blocks lead, routed
// experts with shared experts follow; an optional next-n layer after the main layers drafts the
// following token from the trunk's hidden state.
#include "bailing.h"
#include "models/delta-net/delta-net.h"
#include "base/tarn-impl.h"
#include "memory/tarn-memory-hybrid.h"
#include "memory/tarn-memory-recurrent.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace {

// Loads a hybrid decoder and builds its two graphs: the main one and a drafting one for the next-n
// layer. A layer without KV heads is marked recurrent while the hyperparameters are read, and that
// mark later decides which tensors it gets and which block the graph builds for it. Recurrent
// layers keep convolution inputs and a matrix state per sequence, while the others cache
// compressed keys. Both graphs share the gated attention and expert helpers defined first. Loader
// and graphs repeat the same layer tests, so a change to one of these conditions must be made in
// both places.
void require(bool ok, const char * message) {
    if (!ok) {
        throw std::runtime_error(message);
    }
}

// The gated latent attention of layer il on the key-only cache (no output projection yet applied).
struct nabla_tensor * build_gated_mla(const llm_graph_context & g, const tarn_model_bailingmoe3 & m,
                                      llm_graph_input_attn_k * inp, struct nabla_tensor * cur,
                                      struct nabla_tensor * inp_pos, int il) {
    struct nabla_context * ctx0 = g.ctx0;
    const tarn_hparams & hp = g.hparams;
    const tarn_layer & layer = m.layers[il];
    const tarn_shexp_layer & x = m.lx[il];
    const int64_t n_tokens = g.n_tokens;
    const int64_t H = hp.n_head(0);
    const int64_t n_rot = hp.n_rot(0);
    const int64_t k_mla = hp.n_embd_head_k_mla();
    const int64_t v_mla = hp.n_embd_head_v_mla();
    // Each head's key width splits into a part without position and a rotary part: a k_mla of 192
    // with n_rot 64 leaves 128.
    const int64_t nope = k_mla - n_rot;
    const int64_t r_kv = hp.n_lora_kv;

    struct nabla_tensor * q = nullptr;
    // The loader uses the same test on the query rank, so exactly one set of query tensors exists:
    // the low-rank pair with its norm, or the full wq.
    if (hp.n_lora_q > 0) {
        q = nabla_mul_mat(ctx0, x.wq_a, cur);
        g.cb(q, "q_a", il);
        q = g.build_norm(q, x.attn_q_a_norm, nullptr, LLM_NORM_RMS, il);
        g.cb(q, "q_a_norm", il);
        q = nabla_mul_mat(ctx0, x.wq_b, q);
        g.cb(q, "q_b", il);
    } else {
        q = nabla_mul_mat(ctx0, layer.wq, cur);
    }
    const size_t qes = nabla_element_size(q);
    // Both views step k_mla values from head to head and differ in where they start. With 128
    // plain values in 32-bit floats, the rotary part begins 512 bytes into each head.
    struct nabla_tensor * q_nope = nabla_view_3d(ctx0, q, nope, H, n_tokens, (size_t) k_mla * qes, q->nb[1], 0);
    struct nabla_tensor * q_pe =
        nabla_view_3d(ctx0, q, n_rot, H, n_tokens, (size_t) k_mla * qes, q->nb[1], (size_t) nope * qes);

    // One projection yields the compressed row and the rotary key together: with r_kv 512 and
    // n_rot 64, each token gets 576 values.
    struct nabla_tensor * kv = nabla_mul_mat(ctx0, x.wkv_a_mqa, cur);
    struct nabla_tensor * kv_cmpr = nabla_view_2d(ctx0, kv, r_kv, n_tokens, kv->nb[1], 0);
    // The head dimension is 1 because all heads share a token's rotary key.
    struct nabla_tensor * k_pe =
        nabla_view_3d(ctx0, kv, n_rot, 1, n_tokens, kv->nb[1], kv->nb[1], nabla_row_size(kv->type, r_kv));

    // Only the rotary parts are rotated, and the norm covers only the r_kv compressed values. Both
    // therefore have to follow the split.
    q_pe = g.build_rope(q_pe, inp_pos, il);
    k_pe = g.build_rope(k_pe, inp_pos, il);
    kv_cmpr = g.build_norm(kv_cmpr, x.attn_kv_a_norm, nullptr, LLM_NORM_RMS, il);

    // queries absorbed into the latent space: attention runs over the compressed rows
    struct nabla_tensor * q_abs = nabla_mul_mat(ctx0, x.wk_b, nabla_permute(ctx0, q_nope, 0, 2, 1, 3));
    // The multiplication needed the heads in the third dimension to match wk_b, which holds one
    // matrix per head. Swapping back gives [r_kv, H, n_tokens], the layout of q_pe that the
    // concatenation requires.
    q_abs = nabla_permute(ctx0, q_abs, 0, 2, 1, 3);
    struct nabla_tensor * Q = nabla_concat(ctx0, q_abs, q_pe, 0);
    struct nabla_tensor * V = nabla_reshape_3d(ctx0, kv_cmpr, r_kv, 1, n_tokens);
    // The value row is the first r_kv entries of the key row, so caching keys alone keeps the
    // values too. The order matters: Q is also laid out with the latent part first and the rotary
    // part second.
    struct nabla_tensor * K = nabla_concat(ctx0, V, k_pe, 0);
    // Moving wk_b from the keys to the queries leaves the dot product unchanged, so the scale
    // still follows k_mla and not the wider latent row: a k_mla of 64 gives 1/8. The wv_b matrices
    // turn the attended latent rows into v_mla values per head.
    struct nabla_tensor * o = g.build_attn_k(inp, nullptr, nullptr, nullptr, Q, K, V, nullptr, nullptr, x.wv_b,
                                             1.0f / std::sqrt((float) k_mla), il);

    // The gate is computed from the block's input, not from the attention result. It is one number
    // per head and token, and its sigmoid scales all v_mla values of that head.
    struct nabla_tensor * gate = nabla_reshape_3d(ctx0, nabla_mul_mat(ctx0, m.attn_gate[il], cur), 1, H, n_tokens);
    o = nabla_mul(ctx0, nabla_reshape_3d(ctx0, nabla_cont(ctx0, o), v_mla, H, n_tokens), nabla_sigmoid(ctx0, gate));
    o = nabla_cont_2d(ctx0, o, v_mla * H, n_tokens);
    // The output projection is applied here, so the result has n_embd values per token and callers
    // add it directly to the residual.
    return nabla_mul_mat(ctx0, layer.wo, o);
}

// Routed experts plus the shared expert of layer il.
struct nabla_tensor * build_expert_block(const llm_graph_context & g, const tarn_model_bailingmoe3 & m,
                                         struct nabla_tensor * cur, int il) {
    // The routed and the shared experts read the same input, and their results are summed. The
    // residual is left to the caller.
    const tarn_hparams & hp = g.hparams;
    const tarn_layer & layer = m.layers[il];
    struct nabla_tensor * moe =
        g.build_moe_ffn(cur, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps,
                        m.lx[il].exp_probs_b, g.n_expert, g.n_expert_used, LLM_FFN_SILU, hp.expert_weights_norm,
                        hp.expert_weights_scale, (int32_t) hp.expert_gating_func, il);
    g.cb(moe, "ffn_moe_out", il);
    struct nabla_tensor * sh =
        g.build_ffn(cur, layer.ffn_up_shexp, nullptr, nullptr, layer.ffn_gate_shexp, nullptr, nullptr,
                    layer.ffn_down_shexp, nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
    g.cb(sh, "ffn_shexp", il);
    return nabla_add(g.ctx0, moe, sh);
}

}   // namespace

// Reads the keys first and then derives and checks values from them, since the shared width and
// the recurrent marks depend on several keys. Keys read with a false last argument may be absent
// from the file.
void tarn_model_bailingmoe3::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    ml.get_key(LLM_KV_ATTENTION_KEY_LENGTH_MLA, hparams.n_embd_head_k_mla_impl);
    ml.get_key(LLM_KV_ATTENTION_VALUE_LENGTH_MLA, hparams.n_embd_head_v_mla_impl);
    ml.get_key(LLM_KV_ATTENTION_KV_LORA_RANK, hparams.n_lora_kv);
    ml.get_key(LLM_KV_ATTENTION_Q_LORA_RANK, hparams.n_lora_q, false);
    ml.get_key(LLM_KV_SSM_CONV_KERNEL, hparams.ssm_d_conv);
    ml.get_key(LLM_KV_KDA_HEAD_DIM, hparams.kda_head_dim);
    // The default is set before the read because the key is optional and an absent one leaves the
    // field untouched.
    hparams.kda_safe_gate = true;
    ml.get_key(LLM_KV_KDA_SAFE_GATE, hparams.kda_safe_gate, false);
    ml.get_key(LLM_KV_KDA_GATE_LOWER_BOUND, hparams.kda_gate_lower_bound);
    ml.get_arr(LLM_KV_ROPE_DIMENSION_SECTIONS, hparams.rope_sections, false);
    // Per-layer arrays are read for n_layer_all entries so that they cover the next-n layer as
    // well.
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hparams.n_ff_exp_arr, hparams.n_layer_all, true);
    ml.get_key(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hparams.n_ff_shexp, false);
    ml.get_key(LLM_KV_EXPERT_SHARED_COUNT, hparams.n_expert_shared);
    ml.get_key(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hparams.n_layer_dense_lead);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hparams.expert_weights_scale, false);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hparams.expert_weights_norm, false);
    ml.get_key(LLM_KV_EXPERT_GATING_FUNC, hparams.expert_gating_func);
    ml.get_key_or_arr(LLM_KV_SWIGLU_CLAMP_EXP, hparams.swiglu_clamp_exp, hparams.n_layer_all, false);
    ml.get_key_or_arr(LLM_KV_SWIGLU_CLAMP_SHEXP, hparams.swiglu_clamp_shexp, hparams.n_layer_all, false);

    // Zero means the file gave no shared width. It is then derived from the count: 2 shared
    // experts of 1024 give 2048, and a count of 0 is treated as 1 so that the width does not
    // become zero.
    if (hparams.n_ff_shexp == 0) {
        hparams.n_ff_shexp = std::max<uint32_t>(hparams.n_expert_shared, 1) * hparams.n_ff_exp(0);
    }
    // the recurrence is only stable with the bounded gate
    if (!hparams.kda_safe_gate) {
        throw std::runtime_error("NABLA_ASSERT(hparams.kda_safe_gate) failed");
    }
    // Writing the test as a negated comparison also rejects NaN. The bound multiplies a sigmoid to
    // give a log-decay, so zero would mean no decay at all and a positive value would make the
    // state grow.
    if (!(hparams.kda_gate_lower_bound < 0.0f)) {
        throw std::runtime_error("NABLA_ASSERT(hparams.kda_gate_lower_bound < 0.0f) failed");
    }
    // KV head counts of 0, 0, 0, 32 mark the first three layers recurrent and the fourth as
    // attention. The loop covers the main layers only, and the marks must be in place before the
    // tensors are created.
    for (uint32_t il = 0; il < hparams.n_layer(); il++) {
        hparams.recurrent_layer_arr[il] = hparams.n_head_kv(il) == 0 ? 1 : 0;
    }
    // This sets only the size label; a model with other dimensions keeps the type it had and loads
    // the same way.
    if (hparams.n_layer() == 24 && hparams.n_embd == 1536 && hparams.n_expert == 128) {
        type = tarn_model_type_code("7.9B.A1.3B");
    } else if (hparams.n_layer() == 42 && hparams.n_embd == 2560 && hparams.n_expert == 512) {
        type = tarn_model_type_code("124B.A5.1B");
    }
}

void tarn_model_bailingmoe3::load_arch_tensors(tarn_model_loader & ml) {
    tarn_model_base * m = this;
    // The pair holds the creation flags for the main layers first and for the next-n layers
    // second, so it has to be obtained before any layer tensor is created.
    const auto flags = create_tensor_nextn(ml, LLM_TENSOR_ATTN_NORM);
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t H = hparams.n_head(0);
    const int64_t D = hparams.kda_head_dim;
    const int64_t DH = D * H;
    const int64_t K_conv = hparams.ssm_d_conv;
    const int64_t n_rot = hparams.n_rot(0);
    const int64_t k_mla = hparams.n_embd_head_k_mla();
    const int64_t v_mla = hparams.n_embd_head_v_mla();
    const int64_t r_kv = hparams.n_lora_kv;
    const int64_t r_q = hparams.n_lora_q;
    const int64_t n_ff_exp = hparams.n_ff_exp(0);

    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    tarn_create_tied_output(m, n_embd, n_vocab);

    // All three side arrays span n_layer_all, so any layer index is valid in them. Entries for the
    // other kind of layer stay empty.
    lx.assign(hparams.n_layer_all, tarn_shexp_layer());
    kda.assign(hparams.n_layer_all, kda_layer());
    attn_gate.assign(hparams.n_layer_all, nullptr);
    for (int il = 0; il < (int) hparams.n_layer_all; il++) {
        tarn_layer & layer = layers[il];
        tarn_shexp_layer & x = lx[il];
        // Next-n layers follow the main ones: with 24 main layers and one next-n layer, index 24
        // is the next-n layer.
        const bool nextn = il >= (int) hparams.n_layer();
        const int f = nextn ? flags.second : flags.first;
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd}, f);
        // A next-n layer gets attention tensors regardless of any recurrent mark, because the
        // drafting graph builds gated attention for it.
        if (!nextn && hparams.is_recr(il)) {
            kda_layer & k = kda[il];
            // Each of the DH channels has its own kernel of K_conv taps, separately for q, k and
            // v.
            k.conv1d[0] = tarn_arch_tensor(m, LLM_TENSOR_SSM_CONV1D_Q, "weight", il, {K_conv, 1, DH}, f);
            k.conv1d[1] = tarn_arch_tensor(m, LLM_TENSOR_SSM_CONV1D_K, "weight", il, {K_conv, 1, DH}, f);
            k.conv1d[2] = tarn_arch_tensor(m, LLM_TENSOR_SSM_CONV1D_V, "weight", il, {K_conv, 1, DH}, f);
            create_tensor_qkv(m, layer, il, n_embd, DH, DH, DH, f);
            // the KDA block convolves q, k and v separately; a fused projection would never be read
            if (layer.wqkv != nullptr) {
                throw std::runtime_error("bailingmoe3 layer " + std::to_string(il) +
                                         ": a KDA layer needs separate attn_q, attn_k and attn_v weights, not a fused "
                                         "attn_qkv");
            }
            k.f_a = tarn_arch_tensor(m, LLM_TENSOR_SSM_F_A, "weight", il, {n_embd, DH}, f);
            k.beta = tarn_arch_tensor(m, LLM_TENSOR_SSM_BETA, "weight", il, {n_embd, H}, f);
            k.a = tarn_arch_tensor(m, LLM_TENSOR_SSM_A, nullptr, il, {1, H}, f);
            k.dt_b = tarn_arch_tensor(m, LLM_TENSOR_SSM_DT, "bias", il, {DH}, f);
            k.g_a = tarn_arch_tensor(m, LLM_TENSOR_SSM_G_A, "weight", il, {n_embd, DH}, f);
            k.norm = tarn_arch_tensor(m, LLM_TENSOR_SSM_NORM, "weight", il, {D}, f);
            layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {DH, n_embd}, f);
        } else {
            if (r_q > 0) {
                x.wq_a = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_A, "weight", il, {n_embd, r_q}, f);
                x.attn_q_a_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_A_NORM, "weight", il, {r_q}, f);
                x.wq_b = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_B, "weight", il, {r_q, k_mla * H}, f);
            } else {
                layer.wq = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q, "weight", il, {n_embd, k_mla * H}, f);
            }
            // The output width must equal r_kv + n_rot, because the graph cuts this row into the
            // latent part and the rotary key at r_kv.
            x.wkv_a_mqa = tarn_arch_tensor(m, LLM_TENSOR_ATTN_KV_A_MQA, "weight", il, {n_embd, r_kv + n_rot}, f);
            x.attn_kv_a_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_KV_A_NORM, "weight", il, {r_kv}, f);
            x.wk_b = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K_B, "weight", il, {k_mla - n_rot, r_kv, H}, f);
            x.wv_b = tarn_arch_tensor(m, LLM_TENSOR_ATTN_V_B, "weight", il, {r_kv, v_mla, H}, f);
            attn_gate[il] = tarn_arch_tensor(m, LLM_TENSOR_ATTN_GATE, "weight", il, {n_embd, H}, f);
            layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {v_mla * H, n_embd}, f);
        }
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd}, f);
        // The dense lead count applies to the main layers; a next-n layer always gets experts,
        // even if that count were larger than its index.
        if (!nextn && il < (int) hparams.n_layer_dense_lead) {
            tarn_create_dense_ffn(m, layer, il, hparams.n_ff(0), f);
        } else {
            tarn_create_shared_expert_layer(m, layer, il, n_ff_exp, hparams.n_ff_shexp, &x.exp_probs_b, false, f);
        }
        if (nextn) {
            // The input is twice n_embd wide because the token embedding and the trunk state are
            // joined before this projection.
            layer.nextn_eh_proj = tarn_arch_tensor(m, LLM_TENSOR_NEXTN_EH_PROJ, "weight", il, {2 * n_embd, n_embd}, f);
            x.nextn_enorm = tarn_arch_tensor(m, LLM_TENSOR_NEXTN_ENORM, "weight", il, {n_embd}, f);
            x.nextn_hnorm = tarn_arch_tensor(m, LLM_TENSOR_NEXTN_HNORM, "weight", il, {n_embd}, f);
            x.layer_output_norm = tarn_arch_tensor(m, LLM_TENSOR_LAYER_OUTPUT_NORM, "weight", il, {n_embd}, f);
        }
    }
}

// All scale pointers are gathered into one flag before logging, so scales in 40 layers still give
// a single line. Loading continues, as the message only tells the user that the graphs use these
// weights unscaled.
void tarn_model_bailingmoe3::post_create_tensors() {
    bool scaled = output_s != nullptr;
    for (const tarn_layer & layer : layers) {
        scaled |= layer.wq_s != nullptr || layer.wk_s != nullptr || layer.wv_s != nullptr || layer.wo_s != nullptr;
    }
    if (scaled) {
        TARN_LOG_WARN("%s: the file has per-weight scales for attention or output weights; "
                      "this graph multiplies those weights without them\n",
                      tarn_arch_name(arch));
    }
}

// Only the MTP graph type selects the drafting graph; every other type gets the main one.
std::unique_ptr<llm_graph_context> tarn_model_bailingmoe3::build_graph(const llm_graph_params & params) const {
    if (params.gtype == LLM_GRAPH_TYPE_MTP) {
        return std::make_unique<graph_mtp>(params);
    }
    return std::make_unique<graph>(params);
}

// ---- main graph ----

struct nabla_tensor * tarn_model_bailingmoe3::graph::build_kda(llm_graph_input_rs * inp_rs, struct nabla_tensor * cur,
                                                               int il) const {
    const auto * m = static_cast<const tarn_model_bailingmoe3 *>(model);
    const tarn_layer & layer = model->layers[il];
    const kda_layer & w = m->kda[il];
    const tarn_memory_recurrent_context * rctx = inp_rs->mctx;
    const int64_t H = hparams.n_head(0);
    const int64_t D = hparams.kda_head_dim;
    const int64_t DH = D * H;
    const int64_t K_conv = hparams.ssm_d_conv;
    // A causal kernel of K_conv taps needs the K_conv - 1 inputs before the first new token: 3 for
    // a kernel of 4.
    const int64_t L = K_conv - 1;
    const int64_t n_seqs = ubatch.n_seqs;
    const int64_t n_seq_tokens = ubatch.n_seq_tokens;

    // A sequence's row holds three segments for q, k and v, each of L * DH values. With L 3 and DH
    // 1536, a segment has 4608 values and the row 13824, so n_embd_r() has to match that total.
    struct nabla_tensor * conv_all = rctx->get_r_l(il);
    struct nabla_tensor * conv_states = build_rs(inp_rs, conv_all, (int32_t) hparams.n_embd_r(), (int32_t) n_seqs);
    const size_t es = nabla_element_size(conv_states);
    struct nabla_tensor * proj[3] = {layer.wq, layer.wk, layer.wv};
    struct nabla_tensor * qkv[3];
    for (int seg = 0; seg < 3; seg++) {
        struct nabla_tensor * state = nabla_view_3d(ctx0, conv_states, L, DH, n_seqs, (size_t) L * es,
                                                    conv_states->nb[1], (size_t) (seg * DH * L) * es);
        struct nabla_tensor * x = nabla_reshape_3d(ctx0, nabla_mul_mat(ctx0, proj[seg], cur), DH, n_seq_tokens, n_seqs);
        // The projection is turned so that time comes first, then the stored inputs are put in
        // front of the new ones.
        struct nabla_tensor * input = nabla_concat(ctx0, state, nabla_transpose(ctx0, x), 0);
        // The newest L time steps of the joined input go back to this segment for the next batch.
        // They are taken from the joined input because a batch can be shorter than L: with L 3 and
        // 2 new tokens, one old step has to be kept.
        build_rs_impl(inp_rs, conv_all, input, L, nabla_row_size(conv_all->type, DH * L * seg));
        // Joining the L stored steps makes the output as long as the batch: 3 stored and 8 new
        // steps under a kernel of 4 give 8 results, each depending on its own token and the 3
        // before it.
        struct nabla_tensor * y = nabla_ssm_conv(ctx0, input, nabla_reshape_2d(ctx0, w.conv1d[seg], K_conv, DH));
        qkv[seg] = nabla_reshape_4d(ctx0, nabla_silu(ctx0, y), D, H, n_seq_tokens, n_seqs);
    }

    // one log-decay per key channel, between the lower bound and 0
    struct nabla_tensor * gate = nabla_add(ctx0, nabla_mul_mat(ctx0, w.f_a, cur), w.dt_b);
    // The bias is added first, so the head's factor scales both the projection and the bias before
    // the sigmoid.
    gate = nabla_mul(ctx0, nabla_reshape_3d(ctx0, gate, D, H, n_tokens), nabla_reshape_3d(ctx0, w.a, 1, H, 1));
    // With a lower bound of -5, a sigmoid of 0.5 gives -2.5, which as a log-decay keeps about 8%
    // of the old state. However large the projection, the value stays between -5 and 0.
    gate = nabla_scale(ctx0, nabla_sigmoid(ctx0, gate), hparams.kda_gate_lower_bound);
    gate = nabla_reshape_4d(ctx0, gate, D, H, n_seq_tokens, n_seqs);
    cb(gate, "kda_gate", il);
    // The write strength is one value between 0 and 1 per head and token, while the decay above
    // has one per key channel.
    struct nabla_tensor * beta =
        nabla_sigmoid(ctx0, nabla_reshape_4d(ctx0, nabla_mul_mat(ctx0, w.beta, cur), 1, H, n_seq_tokens, n_seqs));
    // Queries and keys are scaled to unit length, so (3, 4) becomes (0.6, 0.8), and the values are
    // left as they are. With unit keys and a strength of at most 1, a delta update moves the
    // stored value toward the new one without overshooting.
    struct nabla_tensor * q = build_norm_l2(qkv[0], hparams.f_norm_rms_eps);
    struct nabla_tensor * k = build_norm_l2(qkv[1], hparams.f_norm_rms_eps);

    struct nabla_tensor * s_all = rctx->get_s_l(il);
    struct nabla_tensor * state = build_rs(inp_rs, s_all, (int32_t) hparams.n_embd_s(), (int32_t) n_seqs);
    // Each head keeps a D by D matrix per sequence, so n_embd_s() must equal D * D * H: 32 * 32 *
    // 4 gives 4096.
    state = nabla_reshape_4d(ctx0, state, D, D, H, n_seqs);
    struct nabla_tensor * o = build_recurrent_attn(inp_rs, s_all, q, k, qkv[2], gate, beta, state, il);

    o = nabla_reshape_3d(ctx0, nabla_cont(ctx0, o), D, H, n_tokens);
    // The norm runs over the D values of each head separately, and all heads share the same D
    // weights.
    o = build_norm(o, w.norm, nullptr, LLM_NORM_RMS, il);
    // This gate has one factor per output value, DH per token, unlike the single factor per head
    // in the attention layers.
    struct nabla_tensor * g = nabla_reshape_3d(ctx0, nabla_mul_mat(ctx0, w.g_a, cur), D, H, n_tokens);
    o = nabla_mul(ctx0, o, nabla_sigmoid(ctx0, g));
    o = nabla_reshape_2d(ctx0, o, DH, n_tokens);
    return nabla_mul_mat(ctx0, layer.wo, o);
}

tarn_model_bailingmoe3::graph::graph(const llm_graph_params & params) : llm_build_delta_net_base(params) {
    const auto * m = static_cast<const tarn_model_bailingmoe3 *>(model);
    struct nabla_tensor * inpL = build_inp_embd(model->tok_embd, 1.0f, false);
    cb(inpL, "model.input_embed", -1);
    // One hybrid input supplies both memories; each layer then uses either the recurrent or the
    // attention side of it.
    llm_graph_input_mem_hybrid_k * inp = build_inp_mem_hybrid_k();
    llm_graph_input_rs * inp_rs = inp->get_recr();
    llm_graph_input_attn_k * inp_attn = inp->get_attn();
    struct nabla_tensor * inp_pos = build_inp_pos();
    struct nabla_tensor * out_ids = build_inp_out_ids();

    const int64_t n_seqs = ubatch.n_seqs;
    const int64_t n_seq_tokens = ubatch.n_seq_tokens;
    // These checks protect the reshapes in build_kda, which split tokens into n_seq_tokens by
    // n_seqs: 3 sequences of 4 tokens must make exactly 12. Sequences of unequal length would mix
    // tokens of different sequences in one state.
    require(n_seqs > 0, "n_seqs > 0");
    require(ubatch.equal_seqs(), "ubatch.equal_seqs()");
    require((int64_t) ubatch.n_tokens == n_seq_tokens * n_seqs, "ubatch.n_tokens == n_seq_tokens * n_seqs");
    // unmasked next-n output: every row reaches the output norm, the head takes the selected ones
    const bool keep_rows = cparams.embeddings_nextn && !cparams.embeddings_nextn_masked;

    // Its own loop: recurrent KDA layers beside gated latent-attention layers over a key-only cache.
    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[il];
        // The size test allows the result to have fewer slots than there are layers, or none.
        if ((size_t) il < res->t_layer_inp.size()) {
            res->t_layer_inp[il] = inpL;
        }
        struct nabla_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "attn_norm", il);
        if (hparams.is_recr(il)) {
            cur = build_kda(inp_rs, cur, il);
            cb(cur, "kda_out", il);
        } else {
            cur = build_gated_mla(*this, *m, inp_attn, cur, inp_pos, il);
            cb(cur, "mla_out", il);
        }
        // Rows are dropped after the last layer's attention or KDA step, because the memories need
        // every token. The residual must be cut with the same indices or the sum below would not
        // fit. When keep_rows is set, all rows stay for the next-n output.
        if (il == (int) n_layer - 1 && !keep_rows && out_ids != nullptr) {
            cur = nabla_get_rows(ctx0, cur, out_ids);
            inpL = nabla_get_rows(ctx0, inpL, out_ids);
        }
        struct nabla_tensor * ffn_inp = nabla_add(ctx0, cur, inpL);
        cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "ffn_norm", il);
        // The threshold matches the one in the tensor loader; with another one, a layer would be
        // built from tensors that were never created for it.
        struct nabla_tensor * ffn = il < (int) hparams.n_layer_dense_lead ? tarn_build_dense_ffn(*this, cur, il)
                                                                          : build_expert_block(*this, *m, cur, il);
        inpL = build_cvec(nabla_add(ctx0, ffn, ffn_inp), il);
        cb(inpL, "l_out", il);
    }

    // Passing keep_rows tells the output step whether the rows were already selected in the last
    // layer or still have to be.
    tarn_nextn_decoder_output(*this, inpL, out_ids, keep_rows);
}

// ---- next-n graph ----

tarn_model_bailingmoe3::graph_mtp::graph_mtp(const llm_graph_params & params) : llm_graph_context(params) {
    const auto * m = static_cast<const tarn_model_bailingmoe3 *>(model);
    require(hparams.n_layer_nextn == 1, "BailingMoE3 MTP requires one NextN layer");
    const int32_t offset = cparams.nextn_layer_offset;
    // The sign is tested before the cast, since a negative offset would turn into a huge unsigned
    // number. Together with the check for exactly one layer, only offset 0 passes, so il is the
    // first index after the main layers.
    require(offset >= 0 && (uint32_t) offset < hparams.n_layer_nextn, "nextn_layer_offset out of range");
    const int il = (int) n_layer + offset;
    const tarn_layer & layer = model->layers[il];
    const tarn_shexp_layer & x = m->lx[il];
    // These tensors are checked here so that a model loaded without its next-n part fails with a
    // clear message instead of reaching a null pointer while the graph is built.
    require(layer.nextn_eh_proj != nullptr, "MTP block missing nextn.eh_proj");
    require(x.nextn_enorm != nullptr, "MTP block missing nextn.enorm");
    require(x.nextn_hnorm != nullptr, "MTP block missing nextn.hnorm");
    require(x.layer_output_norm != nullptr, "MTP block missing final norm");
    tarn_require_memory(*this);

    struct nabla_tensor * e = nullptr;
    // The call returns the trunk state and also fills e with the token embedding, so it must come
    // before either one is used.
    struct nabla_tensor * h = tarn_build_mtp_input(*this, model->tok_embd, il, e);
    struct nabla_tensor * en = build_norm(e, x.nextn_enorm, nullptr, LLM_NORM_RMS, il);
    struct nabla_tensor * hn = build_norm(h, x.nextn_hnorm, nullptr, LLM_NORM_RMS, il);
    // The embedding goes first and the trunk state second. The projection's columns are tied to
    // this order, and swapping the two would keep the shapes valid but give wrong results.
    struct nabla_tensor * inpL = nabla_mul_mat(ctx0, layer.nextn_eh_proj, nabla_concat(ctx0, en, hn, 0));
    cb(inpL, "mtp_eh_proj", il);

    struct nabla_tensor * inp_pos = build_inp_pos();
    struct nabla_tensor * out_ids = build_inp_out_ids();
    // This graph has no KDA layer, so it takes the key-only attention input alone and not the
    // hybrid one.
    llm_graph_input_attn_k * inp_attn = build_attn_inp_k();

    struct nabla_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
    cb(cur, "attn_norm", il);
    cur = build_gated_mla(*this, *m, inp_attn, cur, inp_pos, il);
    cb(cur, "mla_out", il);
    struct nabla_tensor * ffn_inp = nabla_add(ctx0, cur, inpL);
    cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
    cb(cur, "ffn_norm", il);
    cur = nabla_add(ctx0, build_expert_block(*this, *m, cur, il), ffn_inp);

    cur = build_norm(cur, x.layer_output_norm, nullptr, LLM_NORM_RMS, -1);
    cb(cur, "h_nextn", -1);
    // The hidden state is published before the row selection, so it keeps a row for every token,
    // while the logits below cover only the requested ones.
    res->t_h_nextn = cur;
    if (out_ids != nullptr) {
        cur = nabla_get_rows(ctx0, cur, out_ids);
    }
    cur = nabla_mul_mat(ctx0, model->output, cur);
    cb(cur, "result_output", -1);
    res->t_logits = cur;
}

extern const tarn_arch_record tarn_arch_record_bailingmoe3 = {{LLM_ARCH_BAILINGMOE3},
                                                              tarn_arch_make<tarn_model_bailingmoe3>};
