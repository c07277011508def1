// "hy_v4": the residual is widened into hc parallel streams (hyper-connections). Every block reads
// a weighted sum of the streams and adds its output back to each stream with a weight of its own;
// the streams are never mixed with each other. Attention is absorbed latent attention (low-rank
// query and key/value, one compressed key shared by all heads, a decoupled rotary part) with sinks
// and a sigmoid output gate. An optional lightning indexer picks the cached positions each token
// may attend to: layers owning an indexer choose, the others reuse the choice of the layer before.
// Dense SwiGLU lead layers, then experts beside shared experts.
#include "hunyuan.h"

#include "memory/tarn-kv-cache-dsa.h"

#include <cmath>
#include <stdexcept>

// ---- hyper-connection steps shared with hy_v4_flash ----

namespace {

// One-element view at index k, for picking a scalar out of a packed 1-D tensor. It aliases v's
// storage, and being one element it broadcasts in nabla_mul.
struct nabla_tensor * elem(struct nabla_context * ctx, struct nabla_tensor * v, int64_t k) {
    return nabla_view_1d(ctx, v, 1, (size_t) k * nabla_element_size(v));
}

// Same idea for n consecutive elements. With hc = 4, the bias of length 8 is cut into slice(4, 0)
// for the read weights and slice(4, 4) for the write weights.
struct nabla_tensor * slice(struct nabla_context * ctx, struct nabla_tensor * v, int64_t n, int64_t k) {
    return nabla_view_1d(ctx, v, n, (size_t) k * nabla_element_size(v));
}

// RMS norm of all streams of a token together: [n_embd * hc, n_tokens].
struct nabla_tensor * streams_normed(const llm_graph_context & g, struct nabla_tensor * x) {
    // Reshape needs contiguous data, so a strided view is copied first; an already packed tensor
    // is used as it is.
    struct nabla_tensor * flat = nabla_is_contiguous(x) ? x : nabla_cont(g.ctx0, x);
    flat = nabla_reshape_2d(g.ctx0, flat, x->ne[0] * x->ne[1], x->ne[2]);
    // One norm over n_embd * hc values keeps the relative size of the streams visible to the
    // mixing matrix; normalising each stream alone would erase it.
    return nabla_rms_norm(g.ctx0, flat, g.hparams.f_norm_rms_eps);
}

}   // namespace

// Reads the streams [n_embd, hc, n_tok] and returns one [n_embd, n_tok] block input. Through post
// it also hands out the write weights, [hc, n_tok], derived from the same streams. The caller
// keeps post and those streams until tarn_hy_hc_post adds the block's output back.
struct nabla_tensor * tarn_hy_hc_pre(const llm_graph_context & g, struct nabla_tensor * x, struct nabla_tensor * fn,
                                     struct nabla_tensor * base, struct nabla_tensor * scale,
                                     struct nabla_tensor ** post, int il, bool fused) {
    struct nabla_context * ctx = g.ctx0;
    const tarn_hparams & hp = g.hparams;
    const int64_t hc = hp.dsv4_hc_mult;
    tarn_graph_require(x->ne[0] == g.n_embd && x->ne[1] == hc, "x->ne[0] == n_embd && x->ne[1] == hc");
    const int64_t n_tok = x->ne[2];
    // fn has 2 * hc outputs per token: rows 0 to hc - 1 become read weights, rows hc to 2 * hc - 1
    // write weights. With hc = 4 that is 0..3 and 4..7.
    struct nabla_tensor * mixes = nabla_mul_mat(ctx, fn, streams_normed(g, x));
    g.cb(mixes, "hc_mixes", il);

    // scale holds two scalars, element 0 for the read half and element 1 for the write half; each
    // multiplies its logits before the bias is added.
    struct nabla_tensor * pre = nabla_mul(ctx, build_view_2d_rows(ctx, mixes, hc, n_tok, 0), elem(ctx, scale, 0));
    pre = nabla_sigmoid(ctx, nabla_add(ctx, pre, slice(ctx, base, hc, 0)));
    // Read weights lie between hc_eps and 1 + hc_eps. They are independent sigmoids, not a
    // softmax, so they need not sum to 1: four zero logits give about 0.5 each, 2 in total.
    pre = nabla_scale_bias(ctx, pre, 1.0f, hp.hc_eps);
    g.cb(pre, "hc_pre", il);

    struct nabla_tensor * po = nabla_mul(ctx, build_view_2d_rows(ctx, mixes, hc, n_tok, hc), elem(ctx, scale, 1));
    po = nabla_sigmoid(ctx, nabla_add(ctx, po, slice(ctx, base, hc, hc)));
    // Write weights use the same sigmoid stretched by hc_magnitude, so a zero logit gives
    // hc_magnitude / 2 + hc_eps.
    po = nabla_scale_bias(ctx, po, hp.hc_magnitude, hp.hc_eps);
    g.cb(po, "hc_post_gate", il);
    *post = po;

    // The single-node form is recorded under its layer index, so a call with a negative il takes
    // the ordinary form even when fused is set.
    const bool one_node = fused && il >= 0;
    struct nabla_tensor * out = tarn_hc_collapse(ctx, x, pre, one_node);
    if (one_node) {
        g.res->add_fused_node({TARN_FUSED_DSV4_HC_PRE, out, il});
    }
    return out;
}

// Computes stream i = stream i + f * post[i] for each token and returns a new [n_embd, hc, n_tok]
// tensor. streams must be the ones tarn_hy_hc_pre read when it made post, otherwise the residual
// and its weights belong to different states.
struct nabla_tensor * tarn_hy_hc_post(const llm_graph_context & g, struct nabla_tensor * f,
                                      struct nabla_tensor * streams, struct nabla_tensor * post, int il, bool fused) {
    struct nabla_context * ctx = g.ctx0;
    const int64_t hc = g.hparams.dsv4_hc_mult;
    tarn_graph_require(f->ne[0] == g.n_embd, "x->ne[0] == n_embd");
    tarn_graph_require(streams->ne[1] == hc, "residual->ne[1] == hc");
    // The fused operator replaces the whole loop below with one node, which is registered so that
    // the result knows its layer.
    if (fused) {
        struct nabla_tensor * out = nabla_dsv4_hc_post(ctx, f, streams, post, nullptr);
        g.res->add_fused_node({TARN_FUSED_DSV4_HC_POST, out, il});
        return out;
    }
    const int64_t n_tok = f->ne[1];
    struct nabla_tensor * out = nullptr;
    for (int64_t i = 0; i < hc; i++) {
        // Stream i of every token: the row stride is nb[2], a whole token, so the view steps over
        // the other streams, and the offset selects stream i.
        struct nabla_tensor * ri =
            nabla_view_2d(ctx, streams, streams->ne[0], n_tok, streams->nb[2], (size_t) i * streams->nb[1]);
        // Shaped [1, n_tok], so one weight per token spreads over all n_embd values of f. With hc
        // = 4 and i = 2 it reads elements 2, 6, 10 and so on.
        struct nabla_tensor * pi = nabla_view_2d(ctx, post, 1, n_tok, post->nb[1], (size_t) i * post->nb[0]);
        struct nabla_tensor * s = nabla_add(ctx, ri, nabla_mul(ctx, f, pi));
        // The extra axis of length 1 is the stream axis; concatenating along it grows the result
        // to [n_embd, i + 1, n_tok] and keeps the stream order.
        s = nabla_reshape_3d(ctx, s, s->ne[0], 1, n_tok);
        out = out == nullptr ? s : nabla_concat(ctx, out, s, 1);
    }
    return out;
}

// Final read of the streams after the last block. Nothing is written back, so fn yields only hc
// weights per token and scale is a single value; the weights are formed as in tarn_hy_hc_pre.
struct nabla_tensor * tarn_hy_hc_head(const llm_graph_context & g, struct nabla_tensor * streams,
                                      struct nabla_tensor * fn, struct nabla_tensor * base,
                                      struct nabla_tensor * scale) {
    struct nabla_context * ctx = g.ctx0;
    struct nabla_tensor * mixes = nabla_mul_mat(ctx, fn, streams_normed(g, streams));
    g.cb(mixes, "hc_head_mixes", -1);
    struct nabla_tensor * pre = nabla_sigmoid(ctx, nabla_add(ctx, nabla_mul(ctx, mixes, scale), base));
    pre = nabla_scale_bias(ctx, pre, 1.0f, g.hparams.hc_eps);
    g.cb(pre, "hc_head_pre", -1);
    struct nabla_tensor * h = tarn_hc_collapse(ctx, streams, pre, false);
    g.cb(h, "hc_head", -1);
    return h;
}

// Creates the latent attention weights of one layer. The sinks and the gate come back through
// reference parameters so the caller decides where they live; flags apply to all tensors made
// here.
void tarn_hy_create_latent_attn(tarn_model_base * m, tarn_layer & layer, tarn_shexp_layer & x, int il, int64_t n_head,
                                struct nabla_tensor *& sinks, struct nabla_tensor *& gate, int flags) {
    const tarn_hparams & hp = m->hparams;
    const int64_t n_embd = hp.n_embd;
    const int64_t n_rot = hp.n_rot(0);
    const int64_t k_mla = hp.n_embd_head_k_mla();
    const int64_t v_mla = hp.n_embd_head_v_mla();
    // Each head's query is split into n_nope position-free values followed by n_rot rotary ones.
    // The graph cuts it at the same point.
    const int64_t n_nope = k_mla - n_rot;
    const int64_t n_lora_q = hp.n_lora_q;
    const int64_t n_lora_kv = hp.n_lora_kv;
    const int f = flags;
    layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd}, f);
    sinks = tarn_arch_tensor(m, LLM_TENSOR_ATTN_SINKS, "weight", il, {n_head}, f);
    x.wq_a = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_A, "weight", il, {n_embd, n_lora_q}, f);
    x.attn_q_a_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_A_NORM, "weight", il, {n_lora_q}, f);
    x.wq_b = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_B, "weight", il, {n_lora_q, n_head * k_mla}, f);
    // One projection gives both the compressed key/value and the rotary key, with no head
    // dimension: n_lora_kv = 512 and n_rot = 64 would give 576 outputs per token.
    x.wkv_a_mqa = tarn_arch_tensor(m, LLM_TENSOR_ATTN_KV_A_MQA, "weight", il, {n_embd, n_lora_kv + n_rot}, f);
    x.attn_kv_a_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_KV_A_NORM, "weight", il, {n_lora_kv}, f);
    // Oriented to take a query's n_nope values to n_lora_kv, so the graph moves queries into the
    // compressed space instead of expanding a key for each head.
    x.wk_b = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K_B, "weight", il, {n_nope, n_lora_kv, n_head}, f);
    // Expands the compressed value to v_mla per head; the graph passes it to the attention builder
    // along with the still compressed V.
    x.wv_b = tarn_arch_tensor(m, LLM_TENSOR_ATTN_V_B, "weight", il, {n_lora_kv, v_mla, n_head}, f);
    layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_head * v_mla, n_embd}, f);
    gate = tarn_arch_tensor(m, LLM_TENSOR_ATTN_GATE, "weight", il, {n_embd, n_head * v_mla}, f);
}

// Each block reads and writes the streams twice, around attention and around the feed-forward
// part, so it owns two independent sets of mixing weights. The 2 * hc outputs and 2 scales match
// the read and write halves split in tarn_hy_hc_pre.
void tarn_hy_create_hc_layer(tarn_model_base * m, tarn_hy_hc_layer & h, int il, int64_t n_embd, int64_t hc) {
    h.attn_fn = tarn_arch_tensor(m, LLM_TENSOR_HC_ATTN_FN, "weight", il, {n_embd * hc, 2 * hc});
    h.attn_base = tarn_arch_tensor(m, LLM_TENSOR_HC_ATTN_BASE, "weight", il, {2 * hc});
    h.attn_scale = tarn_arch_tensor(m, LLM_TENSOR_HC_ATTN_SCALE, "weight", il, {2});
    h.ffn_fn = tarn_arch_tensor(m, LLM_TENSOR_HC_FFN_FN, "weight", il, {n_embd * hc, 2 * hc});
    h.ffn_base = tarn_arch_tensor(m, LLM_TENSOR_HC_FFN_BASE, "weight", il, {2 * hc});
    h.ffn_scale = tarn_arch_tensor(m, LLM_TENSOR_HC_FFN_SCALE, "weight", il, {2});
}

// ---- hyper-parameters and weights ----

void tarn_hy_load_common_hparams(tarn_hparams & hp, tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key(LLM_KV_ATTENTION_Q_LORA_RANK, hp.n_lora_q);
    ml.get_key(LLM_KV_ATTENTION_KV_LORA_RANK, hp.n_lora_kv);
    ml.get_key(LLM_KV_ATTENTION_KEY_LENGTH_MLA, hp.n_embd_head_k_mla_impl);
    ml.get_key(LLM_KV_ATTENTION_VALUE_LENGTH_MLA, hp.n_embd_head_v_mla_impl);
    tarn_read_shared_expert_keys(hp, ml);
    // sigmoid routing without the key, as in the HY family's other files
    tarn_read_expert_weighting_keys(hp, ml);
    // The clamp is optional and may be one value or one per layer.
    ml.get_key_or_arr(LLM_KV_SWIGLU_CLAMP_EXP, hp.swiglu_clamp_exp, hp.n_layer_all, false);
    ml.get_key(LLM_KV_HYPER_CONNECTION_COUNT, hp.dsv4_hc_mult);
    ml.get_key(LLM_KV_HYPER_CONNECTION_EPSILON, hp.hc_eps);
    ml.get_key(LLM_KV_HYPER_CONNECTION_MAGNITUDE, hp.hc_magnitude);
}

// Loads the shared keys, then the optional indexer. A zero indexer_top_k turns the indexer off:
// its tensors are not created and the graph uses plain latent attention.
void tarn_model_hy_v4::load_arch_hparams(tarn_model_loader & ml) {
    tarn_hparams & hp = hparams;
    tarn_hy_load_common_hparams(hp, ml);
    ml.get_key(LLM_KV_ATTENTION_INDEXER_HEAD_COUNT, hp.indexer_n_head, false);
    ml.get_key(LLM_KV_ATTENTION_INDEXER_KEY_LENGTH, hp.indexer_head_size, false);
    ml.get_key(LLM_KV_ATTENTION_INDEXER_TOP_K, hp.indexer_top_k, false);
    if (hp.indexer_top_k != 0) {
        hp.f_norm_eps = hp.f_norm_rms_eps;   // the indexer key's layer norm
        // The key length must be strictly greater than the rotary size, because the rotary part
        // sits at the end of the indexer vectors and something must precede it: 128 with 64 rotary
        // dims passes, 64 with 64 is refused.
        if (hp.indexer_n_head == 0 || hp.indexer_head_size <= hp.n_rot(0)) {
            throw std::runtime_error("hy_v4: bad indexer head count / key length");
        }
        // without the key every layer owns its indexer
        hp.indexer_types.fill(1);
        ml.get_key_or_arr(LLM_KV_ATTENTION_INDEXER_TYPES, hp.indexer_types, hp.n_layer(), false);
        if (!hp.is_indexer_full(0)) {
            throw std::runtime_error("hy_v4: layer 0 must own an indexer, nothing precedes it to share");
        }
    }
    // refused at load rather than ending the process
    tarn_graph_require(hp.is_mla(), "hparams.is_mla()");
}

// Rotary parameters for the indexer's queries and keys. Those vectors stay whole, so instead of
// cutting out a view the rotation is given an offset that covers their last n_dims values: length
// 128 and n_dims 64 give offset 64.
tarn_rope_params tarn_model_hy_v4::layer_attn_params_alt(const tarn_rope_cparams & cp, uint32_t il) const {
    tarn_rope_params rp = tarn_model_base::layer_attn_params_alt(cp, il);
    rp.mode = hparams.rope_type;
    rp.n_offs = (int32_t) hparams.indexer_head_size - rp.n_dims;
    return rp;
}

// Sizes are taken from layer 0 and used for every layer. The graph reshapes queries with
// n_head(il), so the head count has to be the same in all layers.
void tarn_model_hy_v4::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const tarn_hparams & hp = hparams;
    const int64_t n_embd = hp.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t hc = hp.dsv4_hc_mult;
    const int64_t n_head = hp.n_head(0);
    const int64_t n_rot = hp.n_rot(0);
    const int64_t k_mla = hp.n_embd_head_k_mla();
    const int64_t n_nope = k_mla - n_rot;
    const int64_t n_lora_q = hp.n_lora_q;
    const int64_t H_i = hp.indexer_n_head;
    const int64_t D_i = hp.indexer_head_size;
    const int64_t n_expert = hp.n_expert;
    const int64_t n_ff = hp.n_ff(0);
    const int64_t n_ff_exp = hp.n_ff_exp(0);
    // The shared experts are stored as one wide feed-forward network: 2 shared experts of width
    // 1024 become a single one of width 2048.
    const int64_t n_shexp = hp.n_expert_shared * n_ff_exp;
    // The position-free part is a dimension of wk_b and of a view in the graph, so it cannot be
    // empty.
    tarn_graph_require(n_nope >= 1, "n_embd_head_qk_nope >= 1");

    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    output = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT, "weight", -1, {n_embd, n_vocab});
    output_hc_fn = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_HC_FN, "weight", -1, {n_embd * hc, hc});
    output_hc_base = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_HC_BASE, "weight", -1, {hc});
    output_hc_scale = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_HC_SCALE, "weight", -1, {1});

    const int n_layer = (int) hp.n_layer();
    // These tables run parallel to layers and are indexed by il. They get their full size before
    // the loop because it holds references to their elements, and because the graph looks up
    // ix[il] even for layers that share a choice.
    lx.assign(n_layer, tarn_shexp_layer());
    ix.assign(n_layer, indexer_layer());
    hcw.assign(n_layer, tarn_hy_hc_layer());
    attn_gate.assign(n_layer, nullptr);
    attn_sinks.assign(n_layer, nullptr);
    for (int il = 0; il < n_layer; il++) {
        tarn_layer & layer = layers[il];
        tarn_shexp_layer & x = lx[il];
        tarn_hy_create_latent_attn(m, layer, x, il, n_head, attn_sinks[il], attn_gate[il]);
        // Sharing layers keep an empty entry here. The graph applies the same ownership test
        // before it touches these weights, so the two conditions must change together.
        if (hp.indexer_top_k > 0 && hp.is_indexer_full((uint32_t) il)) {
            indexer_layer & q = ix[il];
            // The indexer query starts from the low-rank query of the main attention, hence
            // n_lora_q inputs; its key is a single D_i vector shared by all H_i heads.
            q.attn_q_b = tarn_arch_tensor(m, LLM_TENSOR_INDEXER_ATTN_Q_B, "weight", il, {n_lora_q, D_i * H_i});
            q.attn_k = tarn_arch_tensor(m, LLM_TENSOR_INDEXER_ATTN_K, "weight", il, {n_embd, D_i});
            q.k_norm = tarn_arch_tensor(m, LLM_TENSOR_INDEXER_K_NORM, "weight", il, {D_i});
            q.k_norm_b = tarn_arch_tensor(m, LLM_TENSOR_INDEXER_K_NORM, "bias", il, {D_i});
            q.proj = tarn_arch_tensor(m, LLM_TENSOR_INDEXER_PROJ, "weight", il, {n_embd, H_i});
        }
        tarn_hy_create_hc_layer(m, hcw[il], il, n_embd, hc);
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        // Dense layers must leave ffn_gate_inp unset, since the graph recognises them by that null
        // pointer. With n_layer_dense_lead = 3, layers 0 to 2 are dense.
        if (il < (int) hp.n_layer_dense_lead) {
            layer.ffn_gate = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE, "weight", il, {n_embd, n_ff});
            layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, n_ff});
            layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd});
            continue;
        }
        layer.ffn_gate_inp = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_INP, "weight", il, {n_embd, n_expert});
        // May be absent; the graph then passes a null bias to the expert builder.
        x.exp_probs_b = tarn_arch_tensor(m, LLM_TENSOR_EXP_PROBS_B, "bias", il, {n_expert}, TENSOR_NOT_REQUIRED);
        // Checked only once an expert layer is reached, so a model made entirely of dense layers
        // may have no experts.
        if (n_expert == 0) {
            throw std::runtime_error("n_expert must be > 0");
        }
        if (hp.n_expert_used(il) == 0) {
            throw std::runtime_error("n_expert_used must be > 0");
        }
        // All experts of a layer share one tensor, with the expert index as the last dimension.
        layer.ffn_gate_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_EXPS, "weight", il, {n_embd, n_ff_exp, n_expert});
        layer.ffn_up_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP_EXPS, "weight", il, {n_embd, n_ff_exp, n_expert});
        layer.ffn_down_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il, {n_ff_exp, n_embd, n_expert});
        layer.ffn_gate_shexp = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_SHEXP, "weight", il, {n_embd, n_shexp});
        layer.ffn_down_shexp = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il, {n_shexp, n_embd});
        layer.ffn_up_shexp = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP_SHEXP, "weight", il, {n_embd, n_shexp});
    }
}

std::unique_ptr<llm_graph_context> tarn_model_hy_v4::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

// ---- graph ----

tarn_model_hy_v4::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    // The per-layer tables are members of this subclass, out of reach through the base pointer.
    const auto * m = static_cast<const tarn_model_hy_v4 *>(model);
    const int64_t hc = hparams.dsv4_hc_mult;
    const int64_t k_mla = hparams.n_embd_head_k_mla();
    const int64_t rot = hparams.n_rot(0);
    const int64_t nope = k_mla - rot;
    const int64_t n_lora_kv = hparams.n_lora_kv;
    const int64_t H_i = hparams.indexer_n_head;
    const int64_t D_i = hparams.indexer_head_size;
    // Scaled by the full head length k_mla, not by the width of the compressed Q: the dot product
    // equals that of the uncompressed query and key. k_mla = 256 gives 1/16.
    const float kq_scale = 1.0f / std::sqrt((float) k_mla);
    const bool with_indexer = hparams.indexer_top_k > 0;
    tarn_require_memory(*this);

    struct nabla_tensor * inp = build_inp_embd(model->tok_embd, 1.0f);
    struct nabla_tensor * inp_pos = build_inp_pos();
    // Exactly one of the two attention inputs is created, and with_indexer selects the matching
    // attention call in every layer.
    llm_graph_input_attn_k_dsa * inp_dsa = with_indexer ? build_attn_inp_k_dsa() : nullptr;
    llm_graph_input_attn_k * inp_k = with_indexer ? nullptr : build_attn_inp_k();
    struct nabla_tensor * inp_out_ids = build_inp_out_ids();

    // All hc streams start as copies of the embedding; they drift apart only through their
    // different write weights.
    struct nabla_tensor * streams =
        nabla_repeat_4d(ctx0, nabla_reshape_3d(ctx0, inp, n_embd, 1, n_tokens), n_embd, hc, n_tokens, 1);
    cb(streams, "hc_init", -1);

    // Declared outside the loop so that a layer without an indexer finds the choice of the nearest
    // owning layer before it.
    struct nabla_tensor * top_k = nullptr;
    // Its own loop: hyper-connection streams around the blocks, and its latent attention has sinks and a gate.
    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[il];
        const tarn_shexp_layer & x = m->lx[il];
        const tarn_hy_hc_layer & hw = m->hcw[il];
        const int64_t n_h = hparams.n_head(il);

        struct nabla_tensor * post = nullptr;
        struct nabla_tensor * cur =
            tarn_hy_hc_pre(*this, streams, hw.attn_fn, hw.attn_base, hw.attn_scale, &post, il, false);
        cur = build_norm(cur, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "attn_norm", il);

        // Kept in its own variable because the indexer query below is projected from it too.
        struct nabla_tensor * qr = nabla_mul_mat(ctx0, x.wq_a, cur);
        qr = build_norm(qr, x.attn_q_a_norm, nullptr, LLM_NORM_RMS, il);
        cb(qr, "qr", il);
        struct nabla_tensor * q = nabla_reshape_3d(ctx0, nabla_mul_mat(ctx0, x.wq_b, qr), k_mla, n_h, n_tokens);
        // First nope values of each head, which get no position. With k_mla = 256 and rot = 64
        // this covers 0..191, and q_pe starts at 192.
        struct nabla_tensor * q_nope = nabla_view_3d(ctx0, q, nope, n_h, n_tokens, q->nb[1], q->nb[2], 0);
        struct nabla_tensor * q_pe =
            nabla_view_3d(ctx0, q, rot, n_h, n_tokens, q->nb[1], q->nb[2], nabla_row_size(q->type, nope));
        struct nabla_tensor * kvpe = nabla_mul_mat(ctx0, x.wkv_a_mqa, cur);
        struct nabla_tensor * kv = nabla_view_2d(ctx0, kvpe, n_lora_kv, n_tokens, kvpe->nb[1], 0);
        // The head axis has length 1, so this rotary key serves all heads; both strides are nb[1]
        // because a token holds only one row.
        struct nabla_tensor * k_pe = nabla_view_3d(ctx0, kvpe, rot, 1, n_tokens, kvpe->nb[1], kvpe->nb[1],
                                                   nabla_row_size(kvpe->type, n_lora_kv));
        q_pe = build_rope(q_pe, inp_pos, il);
        cb(q_pe, "q_pe", il);
        k_pe = build_rope(k_pe, inp_pos, il);
        cb(k_pe, "k_pe", il);
        // Normalised after the split, so the norm covers only the compressed part and leaves the
        // rotary key alone.
        kv = build_norm(kv, x.attn_kv_a_norm, nullptr, LLM_NORM_RMS, il);
        cb(kv, "kv_cmpr", il);

        // Uses q · (W c) = (Wᵀ q) · c: applying wk_b to the query gives the same score as
        // expanding the key per head. The permute puts heads on the third axis, so each is
        // multiplied by its own matrix; the next one restores [n_lora_kv, n_h, n_tokens].
        struct nabla_tensor * t = nabla_mul_mat(ctx0, x.wk_b, nabla_permute(ctx0, q_nope, 0, 2, 1, 3));
        t = nabla_permute(ctx0, t, 0, 2, 1, 3);
        // Q and K must join their parts in the same order, compressed first and rotary second, so
        // that one dot product sums both scores.
        struct nabla_tensor * Q = nabla_concat(ctx0, t, q_pe, 0);
        // V is the normalised compressed vector itself, so the first n_lora_kv values of K are
        // identical to it.
        struct nabla_tensor * V = nabla_reshape_3d(ctx0, kv, n_lora_kv, 1, n_tokens);
        struct nabla_tensor * K = nabla_concat(ctx0, V, k_pe, 0);

        struct nabla_tensor * attn = nullptr;
        if (with_indexer) {
            const tarn_model_hy_v4::indexer_layer & w = m->ix[il];
            if (hparams.is_indexer_full((uint32_t) il)) {
                struct nabla_tensor * iq =
                    nabla_reshape_3d(ctx0, nabla_mul_mat(ctx0, w.attn_q_b, qr), D_i, H_i, n_tokens);
                iq = build_rope_offset(iq, inp_pos, il);
                cb(iq, "indexer_q", il);
                struct nabla_tensor * ik = nabla_mul_mat(ctx0, w.attn_k, cur);
                // Unlike the other norms here this is a layer norm with a bias; its epsilon is the
                // f_norm_eps set while loading the hyper-parameters.
                ik = build_norm(ik, w.k_norm, w.k_norm_b, LLM_NORM_LAYER, il);
                ik = build_rope_offset(nabla_reshape_3d(ctx0, ik, D_i, 1, n_tokens), inp_pos, il);
                cb(ik, "indexer_k", il);
                // Replaces the earlier choice for this layer and for the sharing layers that
                // follow.
                top_k = tarn_build_indexer_top_k(*this, inp_dsa, iq, ik, w.proj, cur, H_i, D_i, il);
            }
            // Holds because loading insists that layer 0 owns an indexer; it guards the sharing
            // layers, which have nothing of their own to fall back on.
            tarn_graph_require(top_k != nullptr, "top_k != nullptr");
            attn = build_attn_k_dsa(inp_dsa, nullptr, nullptr, nullptr, Q, K, V, nullptr, m->attn_sinks[il], x.wv_b,
                                    top_k, kq_scale, il);
        } else {
            attn = build_attn_k(inp_k, nullptr, nullptr, nullptr, Q, K, V, nullptr, m->attn_sinks[il], x.wv_b, kq_scale,
                                il);
        }
        cb(attn, "attn_kqv", il);
        // The gate is computed from the same normalised input as the queries and scales each value
        // of the joined heads by a factor between 0 and 1. It must act before layer.wo, which is
        // why that projection is applied here and not given to the attention builders.
        attn = nabla_mul(ctx0, attn, nabla_sigmoid(ctx0, nabla_mul_mat(ctx0, m->attn_gate[il], cur)));
        cb(attn, "attn_gated", il);
        attn = build_lora_mm(layer.wo, attn);
        cb(attn, "attn_out", il);
        streams = tarn_hy_hc_post(*this, attn, streams, post, il, false);
        cb(streams, "hc_attn_out", il);

        // Reads the streams already updated by attention and overwrites post, so the attention
        // write-back has to come first.
        cur = tarn_hy_hc_pre(*this, streams, hw.ffn_fn, hw.ffn_base, hw.ffn_scale, &post, il, false);
        cur = build_norm(cur, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "ffn_norm", il);
        struct nabla_tensor * f = nullptr;
        if (layer.ffn_gate_inp == nullptr) {
            f = build_ffn(cur, layer.ffn_up, nullptr, nullptr, layer.ffn_gate, nullptr, nullptr, layer.ffn_down,
                          nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
        } else {
            struct nabla_tensor * moe =
                build_moe_ffn(cur, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps,
                              x.exp_probs_b, n_expert, n_expert_used, LLM_FFN_SILU, hparams.expert_weights_norm,
                              hparams.expert_weights_scale, (int32_t) hparams.expert_gating_func, il);
            cb(moe, "ffn_moe_out", il);
            // The shared experts read the same input as the routed ones and run for every token;
            // the two results are summed.
            struct nabla_tensor * sh =
                build_ffn(cur, layer.ffn_up_shexp, nullptr, nullptr, layer.ffn_gate_shexp, nullptr, nullptr,
                          layer.ffn_down_shexp, nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            cb(sh, "ffn_shexp", il);
            f = nabla_add(ctx0, moe, sh);
        }
        cb(f, "ffn_out", il);
        streams = tarn_hy_hc_post(*this, f, streams, post, il, false);
        cb(streams, "l_out", il);
    }

    // Folds all streams of a token into one row so that a single row selection keeps or drops them
    // together. The copy makes the data contiguous for the reshape.
    struct nabla_tensor * flat = nabla_reshape_2d(ctx0, nabla_cont(ctx0, streams), n_embd * hc, n_tokens);
    if (inp_out_ids != nullptr) {
        // Every token passes through the blocks; only here are those without a requested output
        // dropped, which saves the head and the vocabulary projection for them.
        flat = nabla_get_rows(ctx0, flat, inp_out_ids);
    }
    // The token count is taken from flat, as it may now be smaller than n_tokens: 32 tokens with
    // one output leave [n_embd, hc, 1].
    streams = nabla_reshape_3d(ctx0, flat, n_embd, hc, flat->ne[1]);
    struct nabla_tensor * h = tarn_hy_hc_head(*this, streams, m->output_hc_fn, m->output_hc_base, m->output_hc_scale);
    h = build_norm(h, model->output_norm, nullptr, LLM_NORM_RMS, -1);
    cb(h, "result_norm", -1);
    res->t_embd = h;
    struct nabla_tensor * logits = nabla_mul_mat(ctx0, model->output, h);
    cb(logits, "result_output", -1);
    res->t_logits = logits;
}

// A const object at namespace scope has internal linkage in C++; extern makes this record visible
// to other translation units.
extern const tarn_arch_record tarn_arch_record_hy_v4 = {{LLM_ARCH_HY_V4}, tarn_arch_make<tarn_model_hy_v4>};
