// "xing4_0": absorbed latent attention over a key-only cache (the compressed latent plus a small
// rotary key per token; values are decompressed per head after attention), four hyper-connection
// residual streams around every attention and feed-forward block, dense leading layers and then
// experts with shared experts. One optional next-n layer forms a next-token head with its own graph
// (plain residual, no streams). The latent products and the head are plain products.
#include "deepseek.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace {

// The tensor names of the latent attention in the main graph and in the next-n head; `absorbed`
// goes before the names of the absorbed Q, K and V.
struct latent_names {
    // Both tables below fill these fields by position. Adding or moving a field means changing
    // both in step, and since all are plain strings the compiler would not notice a swap.
    const char *q_a, *q_a_norm, *q_b, *q_nope, *q_pe_in, *kv_pe, *kv_in, *k_pe_in, *kv_norm, *q_pe, *k_pe, *absorbed,
        *out;
};

const latent_names MAIN_NAMES = {"q_a",     "q_anorm", "q_b",  "q_nope", "q_pe_in", "kv_cmpr_pe", "kv_cmpr_in",
                                 "k_pe_in", "kv_cmpr", "q_pe", "k_pe",   "",        "attn_out"};
// Similar names mark different points in the two tables: "kv_cmpr" is the latent after its norm,
// but "mtp_kv_cmpr" is the one before it. Likewise "q_pe" is already rotated and "mtp_q_pe" is
// not.
const latent_names MTP_NAMES = {"mtp_q_a",        "mtp_q_a_norm", "mtp_q_b",     "mtp_q_nope",       "mtp_q_pe",
                                "mtp_kv_cmpr_pe", "mtp_kv_cmpr",  "mtp_k_pe",    "mtp_kv_cmpr_norm", "mtp_q_pe_rope",
                                "mtp_k_pe_rope",  "mtp_",         "mtp_attn_out"};

// The latent attention of layer il on the normed input xn [n_embd, n_tokens], output projection included.
struct nabla_tensor * latent_attention(const llm_graph_context & g, llm_graph_input_attn_k * inp_k,
                                       struct nabla_tensor * inp_pos, struct nabla_tensor * xn, int il,
                                       const latent_names & nm) {
    const tarn_hparams & hp = g.hparams;
    const auto * m = static_cast<const tarn_model_shexp_base *>(g.model);
    const tarn_layer & layer = g.model->layers[il];
    const tarn_shexp_layer & x = m->lx[il];
    struct nabla_context * ctx = g.ctx0;
    const int64_t hk = hp.n_embd_head_k_mla();
    const int64_t n_rot = g.n_rot;
    // Each head's query and key split into a part without position and a rotary part of n_rot
    // values. With hk = 192 and n_rot = 64, nope is 128.
    const int64_t nope = hk - n_rot;
    const int64_t kv_lora = hp.n_lora_kv;
    const int64_t n_head = g.n_head;
    const int64_t n_tok = xn->ne[1];
    tarn_graph_require(g.ext_factor >= 0.0f, "ext_factor >= 0.0f");
    const float kq_scale = tarn_model_xing4_0::kq_scale(hp, g.freq_scale, g.attn_factor);

    // The query goes through a low-rank pair: down to n_lora_q, RMS norm, then up to n_head * hk
    // values per token.
    struct nabla_tensor * q = nabla_mul_mat(ctx, x.wq_a, xn);
    g.cb(q, nm.q_a, il);
    q = g.build_norm(q, x.attn_q_a_norm, nullptr, LLM_NORM_RMS, il);
    g.cb(q, nm.q_a_norm, il);
    q = nabla_mul_mat(ctx, x.wq_b, q);
    g.cb(q, nm.q_b, il);
    // Bytes of one head's whole query, used as the stride of both views below. They share q's
    // memory and differ in offset: with 32-bit floats, hk = 192 and nope = 128, the stride is 768
    // bytes and the rotary part starts at byte 512.
    const size_t head_b = nabla_row_size(q->type, hk);
    struct nabla_tensor * q_nope = nabla_view_3d(ctx, q, nope, n_head, n_tok, head_b, head_b * n_head, 0);
    g.cb(q_nope, nm.q_nope, il);
    struct nabla_tensor * q_pe =
        nabla_view_3d(ctx, q, n_rot, n_head, n_tok, head_b, head_b * n_head, nabla_row_size(q->type, nope));
    g.cb(q_pe, nm.q_pe_in, il);

    // One product yields both things kept per token: the first kv_lora values are the compressed
    // latent, the last n_rot the rotary key.
    struct nabla_tensor * kv = nabla_mul_mat(ctx, x.wkv_a_mqa, xn);
    g.cb(kv, nm.kv_pe, il);
    struct nabla_tensor * kv_c = nabla_view_2d(ctx, kv, kv_lora, n_tok, kv->nb[1], 0);
    g.cb(kv_c, nm.kv_in, il);
    // The head dimension is 1 because all heads share a single rotary key per token.
    struct nabla_tensor * k_pe =
        nabla_view_3d(ctx, kv, n_rot, 1, n_tok, kv->nb[1], kv->nb[1], nabla_row_size(kv->type, kv_lora));
    g.cb(k_pe, nm.k_pe_in, il);
    // Only the latent is normed, so the split has to come first; norming the whole row would mix
    // the rotary key into the latent's scale.
    kv_c = g.build_norm(kv_c, x.attn_kv_a_norm, nullptr, LLM_NORM_RMS, il);
    g.cb(kv_c, nm.kv_norm, il);
    // Position enters only through these two small parts. The latent stays free of it.
    q_pe = g.build_rope(q_pe, inp_pos, il);
    g.cb(q_pe, nm.q_pe, il);
    k_pe = g.build_rope(k_pe, inp_pos, il);
    g.cb(k_pe, nm.k_pe, il);

    // wk_b is applied to the query instead of the keys. Since q · (W c) equals (Wᵀ q) · c, the
    // scores match those of decompressed keys, yet the cache need only hold the short latent.
    const tarn_mla_absorbed_qkv qkv = tarn_build_mla_absorbed_qkv(g, x.wk_b, q_nope, q_pe, kv_c, k_pe, il, nm.absorbed);
    // The output projection layer.wo is handed in here, so callers get rows of n_embd values,
    // ready for a residual add or for build_hc_post.
    struct nabla_tensor * cur = g.build_attn_k(inp_k, layer.wo, nullptr, layer.wo_s, qkv.Q, qkv.K, qkv.V, nullptr,
                                               nullptr, x.wv_b, kq_scale, il);
    g.cb(cur, nm.out, il);
    return cur;
}

// Routed experts plus the shared experts of layer il, the names prefixed for the next-n head.
struct nabla_tensor * experts(const llm_graph_context & g, struct nabla_tensor * cur, int il, const std::string & p) {
    const auto * m = static_cast<const tarn_model_shexp_base *>(g.model);
    const tarn_layer & layer = g.model->layers[il];
    const tarn_hparams & hp = g.hparams;
    // Normalisation and gating both come from hparams here; load_arch_hparams has already turned a
    // gating value of 0 into softmax and checked the range.
    struct nabla_tensor * moe =
        g.build_moe_ffn(cur, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps,
                        m->lx[il].exp_probs_b, g.n_expert, g.n_expert_used, LLM_FFN_SILU, hp.expert_weights_norm,
                        hp.expert_weights_scale, (int32_t) hp.expert_gating_func, il, nullptr, layer.ffn_gate_up_exps);
    g.cb(moe, (p + "ffn_moe_out").c_str(), il);
    struct nabla_tensor * sh =
        g.build_ffn(cur, layer.ffn_up_shexp, nullptr, nullptr, layer.ffn_gate_shexp, nullptr, nullptr,
                    layer.ffn_down_shexp, nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
    g.cb(sh, (p + "ffn_shexp").c_str(), il);
    struct nabla_tensor * out = nabla_add(g.ctx0, moe, sh);
    g.cb(out, (p + "ffn_out").c_str(), il);
    return out;
}

// Rows out_ids of a [a, b, n] tensor (flattened to rows of a * b values and back).
struct nabla_tensor * rows_3d(struct nabla_context * ctx, struct nabla_tensor * t, struct nabla_tensor * ids) {
    const int64_t a = t->ne[0];
    const int64_t b = t->ne[1];
    // nabla_get_rows selects along the second dimension, so the first two are folded into one row
    // per token. The reshape needs contiguous data, hence the copy for other layouts. For [1000,
    // 4, 7] and 2 ids the shapes go 4000 x 7, 4000 x 2, then [1000, 4, 2].
    struct nabla_tensor * flat =
        nabla_reshape_2d(ctx, nabla_is_contiguous(t) ? t : nabla_cont(ctx, t), a * b, t->ne[2]);
    flat = nabla_get_rows(ctx, flat, ids);
    return nabla_reshape_3d(ctx, flat, a, b, flat->ne[1]);
}

}   // namespace

void tarn_model_xing4_0::load_arch_hparams(tarn_model_loader & ml) {
    tarn_hparams & hp = hparams;
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hp.n_layer_dense_lead, false);
    ml.get_key(LLM_KV_ATTENTION_Q_LORA_RANK, hp.n_lora_q);
    ml.get_key(LLM_KV_ATTENTION_KV_LORA_RANK, hp.n_lora_kv);
    ml.get_key(LLM_KV_ATTENTION_KEY_LENGTH_MLA, hp.n_embd_head_k_mla_impl, false);
    ml.get_key(LLM_KV_ATTENTION_VALUE_LENGTH_MLA, hp.n_embd_head_v_mla_impl, false);
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all, true);
    ml.get_key(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale, false);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm, false);
    ml.get_key(LLM_KV_EXPERT_GATING_FUNC, hp.expert_gating_func, false);
    // Has to happen before tarn_check_expert_routing below, which refuses 0 in a model with expert
    // layers.
    if (hp.expert_gating_func == 0) {
        hp.expert_gating_func = TARN_EXPERT_GATING_FUNC_SOFTMAX;
    }
    // All three hyper-connection keys are required, since every trunk layer runs through the
    // streams.
    ml.get_key(LLM_KV_HYPER_CONNECTION_COUNT, hp.dsv4_hc_mult);
    ml.get_key(LLM_KV_HYPER_CONNECTION_SINKHORN_ITERATIONS, hp.hc_sinkhorn_iters);
    ml.get_key(LLM_KV_HYPER_CONNECTION_EPSILON, hp.hc_eps);
    // a file can name any count: refused here rather than ending the process in the graph
    tarn_graph_require(hp.dsv4_hc_mult == 4, "hparams.dsv4_hc_mult == 4 && \"xing4_0 requires 4 residual streams\"");
    // A file value of 0.1 is stored as 1, and kq_scale then uses 0.1 * 1 * L. Without the key the
    // field is not touched here.
    float log_mul = 0.0f;
    if (ml.get_key(LLM_KV_ROPE_SCALING_YARN_LOG_MULTIPLIER, log_mul, false)) {
        // kept as a tenth-based factor: the attention scale multiplies it by 0.1 again
        hp.rope_yarn_log_mul = log_mul / 0.1f;
    }
    tarn_check_expert_routing(hp, ml, true);
}

void tarn_model_xing4_0::load_arch_tensors(tarn_model_loader & ml) {
    tarn_model_base * m = this;
    const tarn_hparams & hp = hparams;
    tarn_graph_require(hp.is_mla(), "hparams.is_mla() && \"xing4_0 requires MLA\"");
    tarn_graph_require(hp.n_lora_q > 0, "hparams.n_lora_q > 0 && \"xing4_0 requires q_lora_rank\"");
    const int64_t n_embd = hp.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    // Head count, rotary size and expert width are taken from layer 0 and used for all layers,
    // next-n included.
    const int64_t n_head = hp.n_head(0);
    const int64_t n_rot = hp.n_rot(0);
    const int64_t hk = hp.n_embd_head_k_mla();
    const int64_t hv = hp.n_embd_head_v_mla();
    const int64_t nope = hk - n_rot;
    // The latent products need at least one value per head without position; nope is also the
    // first dimension of wk_b.
    tarn_graph_require(nope >= 1, "n_embd_head_qk_nope >= 1");
    const int64_t n_lora_q = hp.n_lora_q;
    const int64_t kv_lora = hp.n_lora_kv;
    const int64_t n_ff_exp = hp.n_ff_exp(0);
    const int64_t hc = hp.dsv4_hc_mult;
    // With 4 streams this is 4 * 6 = 24 values, enough for a 4 by 4 mix between streams plus two
    // weights per stream.
    const int64_t mix_dim = hc * (hc + 2);
    // A pair of flags: the first is used for trunk layers, the second for next-n layers.
    const auto flags = create_tensor_nextn(ml, LLM_TENSOR_ATTN_NORM);

    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    tarn_create_tied_output(m, n_embd, n_vocab);
    // Both tables cover n_layer_all so that they can be indexed by layer number, next-n included.
    // They are sized before the loop because it holds references into them; resizing later would
    // leave those dangling.
    lx.assign(hp.n_layer_all, tarn_shexp_layer());
    hcw.assign(hp.n_layer_all, hc_layer());
    for (int il = 0; il < (int) hp.n_layer_all; il++) {
        tarn_layer & layer = layers[il];
        tarn_shexp_layer & x = lx[il];
        const bool nextn = il >= (int) hp.n_layer();
        const int f = nextn ? flags.second : flags.first;
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd}, f);
        x.attn_q_a_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_A_NORM, "weight", il, {n_lora_q}, f);
        x.attn_kv_a_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_KV_A_NORM, "weight", il, {kv_lora}, f);
        x.wq_a = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_A, "weight", il, {n_embd, n_lora_q}, f);
        x.wq_b = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_B, "weight", il, {n_lora_q, n_head * hk}, f);
        x.wkv_a_mqa = tarn_arch_tensor(m, LLM_TENSOR_ATTN_KV_A_MQA, "weight", il, {n_embd, kv_lora + n_rot}, f);
        // The first dimension is nope, so this weight takes the query part down to latent size.
        // wv_b below runs the other way, from the latent up to hv values per head.
        x.wk_b = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K_B, "weight", il, {nope, kv_lora, n_head}, f);
        x.wv_b = tarn_arch_tensor(m, LLM_TENSOR_ATTN_V_B, "weight", il, {kv_lora, hv, n_head}, f);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_head * hv, n_embd}, f);
        // The next-n head uses a plain residual, so its hcw entry stays as default-constructed.
        if (!nextn) {
            hc_layer & h = hcw[il];
            // The mixing weights are computed from all streams at once, which makes the input hc *
            // n_embd wide. Attention and feed-forward each have their own set.
            h.attn_fn = tarn_arch_tensor(m, LLM_TENSOR_HC_ATTN_FN, "weight", il, {hc * n_embd, mix_dim}, f);
            h.ffn_fn = tarn_arch_tensor(m, LLM_TENSOR_HC_FFN_FN, "weight", il, {hc * n_embd, mix_dim}, f);
            h.attn_base = tarn_arch_tensor(m, LLM_TENSOR_HC_ATTN_BASE, "weight", il, {mix_dim}, f);
            h.ffn_base = tarn_arch_tensor(m, LLM_TENSOR_HC_FFN_BASE, "weight", il, {mix_dim}, f);
            h.attn_scale = tarn_arch_tensor(m, LLM_TENSOR_HC_ATTN_SCALE, "weight", il, {3}, f);
            h.ffn_scale = tarn_arch_tensor(m, LLM_TENSOR_HC_FFN_SCALE, "weight", il, {3}, f);
        }
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd}, f);
        // The graph repeats this test to choose the block, so the two must stay in agreement. As
        // the dense lead normally ends within the trunk, the next-n layer gets expert weights,
        // which graph_mtp insists on.
        if (il < (int) hp.n_layer_dense_lead) {
            tarn_create_dense_ffn(m, layer, il, hp.n_ff(0), f);
        } else {
            // The shared width is the expert width times the number of shared experts, and `true`
            // asks for the gate and up weights in fused form.
            tarn_create_shared_expert_layer(m, layer, il, n_ff_exp, n_ff_exp * hp.n_expert_shared, &x.exp_probs_b, true,
                                            f);
        }
        if (nextn) {
            tarn_create_shexp_nextn_layer(m, layer, x, il, f);
        }
    }
}

// Score scale for attention, with L the log of the context stretch. At freq_scale 1, L is 0 and
// the result is attn_factor squared over the root of the key width: 1 / 8 = 0.125 for width 64. At
// freq_scale 0.25 with attn_factor and rope_yarn_log_mul both 1, L is about 1.386, mscale about
// 1.296 and the result about 0.21. freq_scale must be above zero for the log to be finite.
float tarn_model_xing4_0::kq_scale(const tarn_hparams & hp, float freq_scale, float attn_factor) {
    const float L = logf(1.0f / freq_scale);
    const float mscale = (0.1f * L + 1.0f) * attn_factor * (0.1f * hp.rope_yarn_log_mul * L + 1.0f);
    return mscale * mscale / sqrtf((float) hp.n_embd_head_k_mla());
}

// The constructors do the building, so the returned context already holds its finished graph. Any
// type other than MTP gets the main graph.
std::unique_ptr<llm_graph_context> tarn_model_xing4_0::build_graph(const llm_graph_params & params) const {
    if (params.gtype == LLM_GRAPH_TYPE_MTP) {
        return std::make_unique<graph_mtp>(params);
    }
    return std::make_unique<graph>(params);
}

tarn_model_xing4_0::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    const auto * m = static_cast<const tarn_model_xing4_0 *>(model);
    tarn_graph_require(ext_factor >= 0.0f, "ext_factor >= 0.0f");
    tarn_require_memory(*this);
    const int64_t hc = hparams.dsv4_hc_mult;

    struct nabla_tensor * inpL = build_inp_embd(model->tok_embd, 1.0f, false);
    struct nabla_tensor * inp_pos = build_inp_pos();
    llm_graph_input_attn_k * inp_k = build_attn_inp_k();
    struct nabla_tensor * inp_out_ids = build_inp_out_ids();
    // unmasked next-n output: every row reaches the output norm, the head takes the selected ones
    const bool keep_rows = cparams.embeddings_nextn && !cparams.embeddings_nextn_masked;

    // every stream starts as the embedding
    struct nabla_tensor * x =
        nabla_repeat_4d(ctx0, nabla_reshape_3d(ctx0, inpL, n_embd, 1, n_tokens), n_embd, hc, n_tokens, 1);
    cb(x, "hc_init", -1);

    // Its own loop: hyper-connection streams around the blocks, with absorbed latent attention.
    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[il];
        const hc_layer & h = m->hcw[il];
        // Filled by build_hc_pre and used by the build_hc_post that follows. The feed-forward half
        // overwrites them with its own weights, so each pre must be paired with its post before
        // the next pre runs.
        struct nabla_tensor * post = nullptr;
        struct nabla_tensor * comb = nullptr;
        // Reduces the hc streams to one row of n_embd values per token, the form that attention
        // and its norm expect.
        struct nabla_tensor * cur = build_hc_pre(*this, x, h.attn_fn, h.attn_scale, h.attn_base, &post, &comb, il);
        cb(cur, "hc_attn_pre", il);
        struct nabla_tensor * xn = build_norm(cur, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(xn, "attn_norm", il);
        cur = latent_attention(*this, inp_k, inp_pos, xn, il, MAIN_NAMES);
        // Rows are dropped only after the last attention, which still needs the keys of all
        // tokens; the feed-forward then works on the wanted rows alone. cur, x, post and comb must
        // shrink together because build_hc_post combines them token by token. With 512 tokens and
        // one output, each goes from 512 rows to 1.
        if (il == (int) n_layer - 1 && inp_out_ids != nullptr && !keep_rows) {
            cur = nabla_get_rows(ctx0, cur, inp_out_ids);
            x = rows_3d(ctx0, x, inp_out_ids);
            post = nabla_get_rows(ctx0, post, inp_out_ids);
            comb = rows_3d(ctx0, comb, inp_out_ids);
        }
        x = build_hc_post(*this, cur, x, post, comb, il);
        cb(x, "hc_attn_post", il);

        cur = build_hc_pre(*this, x, h.ffn_fn, h.ffn_scale, h.ffn_base, &post, &comb, il);
        cb(cur, "hc_ffn_pre", il);
        // Puts the streams and their mixing weights into the graph ahead of the feed-forward
        // nodes, although build_hc_post uses them only afterwards.
        nabla_graph_expand(gf, x);
        nabla_graph_expand(gf, post);
        nabla_graph_expand(gf, comb);
        cur = build_norm(cur, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "ffn_norm", il);
        if (il < (int) hparams.n_layer_dense_lead) {
            cur = tarn_build_dense_ffn(*this, cur, il);
        } else {
            cur = experts(*this, cur, il, "");
        }
        // The control vector is applied after the streams are recombined, so the next layer's
        // build_hc_pre already sees its effect.
        x = build_cvec(build_hc_post(*this, cur, x, post, comb, il), il);
        cb(x, "l_out", il);
    }

    // the streams' mean is the trunk's output
    struct nabla_tensor * mean = nullptr;
    for (int64_t i = 0; i < hc; i++) {
        // View of stream i: it starts i stream-rows in and steps a whole token at a time. The row
        // count is taken from x and not from n_tokens, because the last layer may have dropped
        // rows.
        struct nabla_tensor * s = nabla_view_2d(ctx0, x, n_embd, x->ne[2], x->nb[2], (size_t) i * x->nb[1]);
        mean = mean == nullptr ? s : nabla_add(ctx0, mean, s);
    }
    mean = nabla_scale(ctx0, mean, 1.0f / (float) hc);
    cb(mean, "hc_mean", -1);
    // With keep_rows the mean still has a row for every token, so the ids are passed on for the
    // head to select from; otherwise the last layer has already applied them.
    tarn_nextn_decoder_output(*this, mean, inp_out_ids, keep_rows);
}

tarn_model_xing4_0::graph_mtp::graph_mtp(const llm_graph_params & params) : llm_graph_context(params) {
    // Must come first: it confirms that exactly one next-n layer exists before layers[il] is read
    // below.
    const tarn_shexp_layer & x = tarn_require_mla_nextn(*this, "xing4_0");
    const int il = (int) n_layer;
    const tarn_layer & layer = model->layers[il];
    // experts() is called without a dense alternative, so a next-n layer inside the dense lead
    // would have no router or expert weights to use.
    tarn_graph_require((uint32_t) il >= hparams.n_layer_dense_lead,
                       "(uint32_t) il >= hparams.n_layer_dense_lead && \"xing4_0 MTP block expected to use MoE FFN\"");
    tarn_graph_require((int64_t) hparams.n_embd_head_k_mla() - n_rot >= 1, "n_embd_head_qk_nope >= 1");
    tarn_graph_require(hparams.n_lora_q > 0, "hparams.n_lora_q > 0");
    tarn_require_memory(*this);

    struct nabla_tensor * inpL = tarn_build_shexp_nextn_join(*this, x, il);
    struct nabla_tensor * inp_pos = build_inp_pos();
    struct nabla_tensor * inp_out_ids = build_inp_out_ids();
    llm_graph_input_attn_k * inp_k = build_attn_inp_k();

    struct nabla_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
    cb(cur, "mtp_attn_norm", il);
    cur = latent_attention(*this, inp_k, inp_pos, cur, il, MTP_NAMES);
    // A plain residual: inpL is added as it was before the norm, and the same pattern follows
    // around the experts.
    struct nabla_tensor * ffn_inp = nabla_add(ctx0, cur, inpL);
    cb(ffn_inp, "mtp_ffn_inp", il);
    cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
    cb(cur, "mtp_ffn_norm", il);
    cur = experts(*this, cur, il, "mtp_");
    cur = nabla_add(ctx0, cur, ffn_inp);
    cb(cur, "mtp_post_ffn", il);

    // The rows are selected at the end here, unlike in the main graph, so the experts run on every
    // token. The head norm was loaded as optional and may be null.
    tarn_nextn_head_output(*this, layer, x.nextn_shared_head_norm, cur, inp_out_ids, -1, -1, "xing4_0");
}

// A const object at namespace scope is local to its file by default in C++; extern makes this
// record visible to the code that refers to it by name.
extern const tarn_arch_record tarn_arch_record_xing4_0 = {{LLM_ARCH_XING4_0}, tarn_arch_make<tarn_model_xing4_0>};
