// "glm5-next": a hybrid decoder of KDA layers (gated delta rule, recurrent memory) and rope-less
// absorbed latent-attention layers whose keys are chosen by a lightning indexer over pooled keys:
// every `indexer_kpool` consecutive cached tokens of a sequence are merged into one pooled key once
// complete, each token keeps the best blocks and attends to exactly their cached rows (plus, when
// asked, its own unfinished block). The residual is widened into four hyper-connection streams
// mixed around every block. Dense SwiGLU lead layers, then experts with shared experts; one
// optional plain next-n layer drives the MTP draft. All layer products are plain products.
#include "glm.h"
#include "models/delta-net/delta-net.h"

#include "memory/tarn-memory-index-pool.h"
#include "memory/tarn-memory-recurrent.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace {

// Pooled keys are computed in chunks of at most this many blocks.
constexpr int64_t POOL_CHUNK = 16384;

// Yields null when the memory context is of another kind. can_reuse answers that with false, and
// both graph constructors stop on it before any pooled-key input is built.
const tarn_memory_hybrid_idx_context * as_idx(const tarn_memory_context_i * m) {
    return dynamic_cast<const tarn_memory_hybrid_idx_context *>(m);
}

}   // namespace

// ---- hyper-parameters and weights ----

void tarn_model_glm5_next::load_arch_hparams(tarn_model_loader & ml) {
    // Order matters in places: the latent rank has to be read before it is copied into the value
    // widths, the expert clamp before the shared-expert clamp falls back to it, and the pool size
    // before the top-k check divides by it.
    tarn_hparams & hp = hparams;
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hp.f_norm_eps, false);
    ml.get_key(LLM_KV_ATTENTION_KEY_LENGTH_MLA, hp.n_embd_head_k_mla_impl);
    ml.get_key(LLM_KV_ATTENTION_VALUE_LENGTH_MLA, hp.n_embd_head_v_mla_impl);
    ml.get_key(LLM_KV_ATTENTION_Q_LORA_RANK, hp.n_lora_q);
    ml.get_key(LLM_KV_ATTENTION_KV_LORA_RANK, hp.n_lora_kv);
    ml.get_key(LLM_KV_SSM_CONV_KERNEL, hp.ssm_d_conv);
    ml.get_key(LLM_KV_KDA_HEAD_DIM, hp.kda_head_dim);
    ml.get_key(LLM_KV_KDA_GATE_LOWER_BOUND, hp.kda_gate_lower_bound, false);
    // the values are the first n_lora_kv elements of the cached latent
    hp.n_embd_head_v_full = hp.n_lora_kv;
    hp.n_embd_head_v_swa = hp.n_lora_kv;
    // layers without key/value heads are the KDA layers
    for (uint32_t il = 0; il < hp.n_layer_all; il++) {
        // The recurrent flag picks the tensor set in load_arch_tensors and the KDA or attention
        // branch in the trunk loop, so it has to be set for the next-n layers too, hence
        // n_layer_all.
        hp.recurrent_layer_arr[il] = hp.n_head_kv(il) == 0 ? 1 : 0;
    }
    tarn_read_shared_expert_keys(hp, ml);
    tarn_read_expert_weighting_keys(hp, ml);
    ml.get_key_or_arr(LLM_KV_SWIGLU_CLAMP_EXP, hp.swiglu_clamp_exp, hp.n_layer_all, false);
    // Without a clamp of their own the shared experts take over the experts' per-layer values,
    // which the line above has already filled or left at their defaults.
    if (!ml.get_key_or_arr(LLM_KV_SWIGLU_CLAMP_SHEXP, hp.swiglu_clamp_shexp, hp.n_layer_all, false)) {
        hp.swiglu_clamp_shexp = hp.swiglu_clamp_exp;
    }
    ml.get_key(LLM_KV_ATTENTION_INDEXER_HEAD_COUNT, hp.indexer_n_head);
    ml.get_key(LLM_KV_ATTENTION_INDEXER_KEY_LENGTH, hp.indexer_head_size);
    ml.get_key(LLM_KV_ATTENTION_INDEXER_TOP_K, hp.indexer_top_k);
    ml.get_key(LLM_KV_ATTENTION_INDEXER_KPOOL, hp.indexer_kpool);
    ml.get_key(LLM_KV_ATTENTION_INDEXER_KPOOL_SELECT_TAIL, hp.indexer_kpool_select_tail, false);
    // refused here rather than ending the process when the first graph is built
    tarn_graph_require(hp.indexer_kpool > 1 && hp.indexer_top_k % hp.indexer_kpool == 0,
                       "hparams.indexer_kpool > 1 && hparams.indexer_top_k % hparams.indexer_kpool == 0");
    // Type 1 means the layer runs its own indexer and 0 means it reuses an earlier mask. The array
    // is read for the trunk layers alone, so entries past them keep this 1, and a model without
    // the key computes a mask in each attention layer.
    hp.indexer_types.fill(1);
    ml.get_key_or_arr(LLM_KV_ATTENTION_INDEXER_TYPES, hp.indexer_types, hp.n_layer(), false);
    ml.get_key(LLM_KV_HYPER_CONNECTION_COUNT, hp.dsv4_hc_mult);
    ml.get_key(LLM_KV_HYPER_CONNECTION_SINKHORN_ITERATIONS, hp.hc_sinkhorn_iters);
    ml.get_key(LLM_KV_HYPER_CONNECTION_EPSILON, hp.hc_eps);
    tarn_graph_require(hp.dsv4_hc_mult == 4, "hparams.dsv4_hc_mult == 4 && \"mHC with hc_mult != 4 is not supported\"");
    // The label depends on the trunk depth alone: 45 layers give the one named size.
    type = tarn_size_label(hp.n_layer(), {{45, "320B.A18B"}});
}

// Creates the tensors of each layer in two places: the common ones in layers[il], and those
// special to this architecture in the side tables lx, hc, ix and kda, which share the same layer
// index.
void tarn_model_glm5_next::load_arch_tensors(tarn_model_loader & ml) {
    tarn_model_base * m = this;
    // The pair holds the creation flags for trunk layers first and for next-n layers second. Each
    // layer picks one of them below, so the next-n part can be treated differently from the trunk.
    const auto flags = create_tensor_nextn(ml, LLM_TENSOR_ATTN_NORM);
    const tarn_hparams & hp = hparams;
    const int64_t n_embd = hp.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t hcm = hp.dsv4_hc_mult;
    // With four streams this is 4 * 6 = 24 mixing outputs per token, computed from all streams
    // laid end to end, n_embd * 4 values.
    const int64_t mix = hcm * (hcm + 2);
    // Tensor shapes use the head count of layer 0 for the whole model, while build_glm5_mla_attn
    // reshapes with the count of its own layer. The two must agree, or the reshape of the query no
    // longer fits.
    const int64_t n_head = hp.n_head(0);
    const int64_t n_rot = hp.n_rot(0);
    const int64_t k_mla = hp.n_embd_head_k_mla();
    const int64_t v_mla = hp.n_embd_head_v_mla();
    const int64_t n_lora_q = hp.n_lora_q;
    const int64_t n_lora_kv = hp.n_lora_kv;
    const int64_t H_i = hp.indexer_n_head;
    const int64_t D_i = hp.indexer_head_size;
    const int64_t P = hp.indexer_kpool;
    const int64_t d = hp.kda_head_dim;
    const int64_t C = n_head * d;
    const int64_t K = hp.ssm_d_conv;
    const int NR = TENSOR_NOT_REQUIRED;

    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    output = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT, "weight", -1, {n_embd, n_vocab});

    // The tables cover next-n layers as well as the trunk, so il can index them without an offset.
    // They are sized before the loop because it keeps references into their elements.
    lx.assign(hp.n_layer_all, tarn_shexp_layer());
    hc.assign(hp.n_layer_all, hc_layer());
    ix.assign(hp.n_layer_all, indexer_layer());
    kda.assign(hp.n_layer_all, tarn_kda_layer());
    for (int il = 0; il < (int) hp.n_layer_all; il++) {
        tarn_layer & layer = layers[il];
        tarn_shexp_layer & x = lx[il];
        const bool nextn = il >= (int) hp.n_layer();
        const int f = nextn ? flags.second : flags.first;
        const int fo = f | NR;
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd}, f);
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd}, f);
        // Next-n layers get no hyper-connection weights: graph_mtp uses ordinary residual
        // additions, so their hc entries stay as assigned above.
        if (!nextn) {
            hc_layer & h = hc[il];
            h.attn_fn = tarn_arch_tensor(m, LLM_TENSOR_HC_ATTN_FN, "weight", il, {n_embd * hcm, mix}, f);
            h.attn_base = tarn_arch_tensor(m, LLM_TENSOR_HC_ATTN_BASE, "weight", il, {mix}, f);
            h.attn_scale = tarn_arch_tensor(m, LLM_TENSOR_HC_ATTN_SCALE, "weight", il, {3}, f);
            h.ffn_fn = tarn_arch_tensor(m, LLM_TENSOR_HC_FFN_FN, "weight", il, {n_embd * hcm, mix}, f);
            h.ffn_base = tarn_arch_tensor(m, LLM_TENSOR_HC_FFN_BASE, "weight", il, {mix}, f);
            h.ffn_scale = tarn_arch_tensor(m, LLM_TENSOR_HC_FFN_SCALE, "weight", il, {3}, f);
        }
        // Exactly one of the two tensor sets is created per layer. graph_mtp builds latent
        // attention without looking at this flag, so a next-n layer has to land in the else
        // branch.
        if (hp.is_recr((uint32_t) il)) {
            tarn_kda_layer & w = kda[il];
            struct nabla_tensor ** convs[3] = {&w.ssm_conv1d_q, &w.ssm_conv1d_k, &w.ssm_conv1d_v};
            const tarn_tensor_id ids[3] = {LLM_TENSOR_SSM_CONV1D_Q, LLM_TENSOR_SSM_CONV1D_K, LLM_TENSOR_SSM_CONV1D_V};
            for (int b = 0; b < 3; b++) {
                *convs[b] = tarn_arch_tensor(m, ids[b], "weight", il, {K, 1, C, 1}, NR);
                // The convolution kernels are accepted in two shapes. The four-dimensional one is
                // tried as optional, so a miss is no error; the three-dimensional one then uses
                // the layer's normal flags and decides whether a missing kernel is fatal.
                if (*convs[b] == nullptr) {
                    *convs[b] = tarn_arch_tensor(m, ids[b], "weight", il, {K, 1, C}, f);
                }
            }
            create_tensor_qkv(m, layer, il, n_embd, C, C, C, f);
            w.ssm_f_a = tarn_arch_tensor(m, LLM_TENSOR_SSM_F_A, "weight", il, {n_embd, d}, f);
            w.ssm_f_b = tarn_arch_tensor(m, LLM_TENSOR_SSM_F_B, "weight", il, {d, C}, f);
            w.ssm_beta = tarn_arch_tensor(m, LLM_TENSOR_SSM_BETA, "weight", il, {n_embd, n_head}, f);
            w.ssm_a = tarn_arch_tensor(m, LLM_TENSOR_SSM_A, nullptr, il, {n_head}, f);
            w.ssm_dt_b = tarn_arch_tensor(m, LLM_TENSOR_SSM_DT, "bias", il, {C}, f);
            w.ssm_g_a = tarn_arch_tensor(m, LLM_TENSOR_SSM_G_A, "weight", il, {n_embd, d}, f);
            w.ssm_g_b = tarn_arch_tensor(m, LLM_TENSOR_SSM_G_B, "weight", il, {d, C}, f);
            w.ssm_norm = tarn_arch_tensor(m, LLM_TENSOR_SSM_NORM, "weight", il, {d}, f);
            layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {C, n_embd}, f);
        } else {
            x.attn_q_a_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_A_NORM, "weight", il, {n_lora_q}, f);
            x.attn_kv_a_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_KV_A_NORM, "weight", il, {n_lora_kv}, f);
            x.wq_a = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_A, "weight", il, {n_embd, n_lora_q}, f);
            x.wq_b = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_B, "weight", il, {n_lora_q, k_mla * n_head}, f);
            // The attention graph insists on n_rot being 0, so at run time this output is exactly
            // the n_lora_kv latent, with no rotary part behind it to split off.
            x.wkv_a_mqa = tarn_arch_tensor(m, LLM_TENSOR_ATTN_KV_A_MQA, "weight", il, {n_embd, n_lora_kv + n_rot}, f);
            // Stored so that it multiplies the query instead of the key: it takes a head's query
            // of k_mla values to n_lora_kv values, which can then be compared with the cached
            // latent directly.
            x.wk_b = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K_B, "weight", il, {k_mla - n_rot, n_lora_kv, n_head}, f);
            x.wv_b = tarn_arch_tensor(m, LLM_TENSOR_ATTN_V_B, "weight", il, {n_lora_kv, v_mla, n_head}, f);
            layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {v_mla * n_head, n_embd}, f);
            // shared indexer layers of the trunk may leave their indexer out
            const int fi = !nextn && hp.indexer_types[(size_t) il] == 0 ? fo : f;
            indexer_layer & q = ix[il];
            q.k_norm = tarn_arch_tensor(m, LLM_TENSOR_INDEXER_K_NORM, "weight", il, {D_i}, fi);
            q.k_norm_b = tarn_arch_tensor(m, LLM_TENSOR_INDEXER_K_NORM, "bias", il, {D_i}, fi);
            q.proj = tarn_arch_tensor(m, LLM_TENSOR_INDEXER_PROJ, "weight", il, {n_embd, H_i}, fi);
            q.attn_k = tarn_arch_tensor(m, LLM_TENSOR_INDEXER_ATTN_K, "weight", il, {n_embd, D_i}, fi);
            q.attn_q_b = tarn_arch_tensor(m, LLM_TENSOR_INDEXER_ATTN_Q_B, "weight", il, {n_lora_q, D_i * H_i}, fi);
            q.gate = tarn_arch_tensor(m, LLM_TENSOR_INDEXER_COMPRESSOR_GATE, "weight", il, {n_embd, D_i}, fi);
            // One learned offset per channel and position inside a block. It is added to the gates
            // of P cached tokens, so its second dimension has to equal the pool size.
            q.ape = tarn_arch_tensor(m, LLM_TENSOR_INDEXER_COMPRESSOR_APE, "weight", il, {D_i, P}, fi);
        }
        // The same threshold is tested again in build_ffn_block. Both have to stay in step, or the
        // graph would read feed-forward tensors that were not created for that layer.
        if (il < (int) hp.n_layer_dense_lead) {
            tarn_create_dense_ffn(m, layer, il, hp.n_ff(0), f);
        } else {
            const int64_t n_ff_e = hp.n_ff_exp((uint32_t) il);
            tarn_create_shared_expert_layer(m, layer, il, n_ff_e, n_ff_e * hp.n_expert_shared, nullptr, false, f);
            // every expert layer routes with its selection bias
            x.exp_probs_b = tarn_arch_tensor(m, LLM_TENSOR_EXP_PROBS_B, "bias", il, {hp.n_expert}, f);
        }
        if (nextn) {
            tarn_create_shexp_nextn_layer(m, layer, x, il, f);
        }
    }
}

// The MTP graph type gets the draft graph over the next-n layer; any other type, whatever it is,
// falls through to the trunk.
std::unique_ptr<llm_graph_context> tarn_model_glm5_next::build_graph(const llm_graph_params & params) const {
    if (params.gtype == LLM_GRAPH_TYPE_MTP) {
        return std::make_unique<graph_mtp>(params);
    }
    return std::make_unique<graph>(params);
}

// ---- the pooled-key input ----

tarn_model_glm5_next::llm_graph_input_kpool::~llm_graph_input_kpool() { new_pool_chunks.clear(); }

// Runs before each evaluation, also on a reused graph, so it reads from the mctx that can_reuse
// last stored. sel_mask exists only when the fused top-k mask is off.
void tarn_model_glm5_next::llm_graph_input_kpool::set_input(const tarn_ubatch * ubatch) {
    mctx->get_idx()->set_input_k_idxs(k_idxs, ubatch);
    mctx->set_input_kpool(pool_cells, pool_idxs, pool_mask, tail_idxs, sel_mask, new_pool_idxs, new_pool_rep, ubatch,
                          nullptr);
}

bool tarn_model_glm5_next::llm_graph_input_kpool::can_reuse(const llm_graph_params & params) {
    // The new context is stored before any comparison, since a reused graph must take its inputs
    // from the current batch and not from the one it was built for.
    mctx = as_idx(params.mctx);
    if (mctx == nullptr || mctx->get_idx() == nullptr) {
        return false;
    }
    const int64_t n_tokens = params.ubatch.n_tokens;
    // Sizes are baked into the graph's tensors, so reuse needs the same token count, number of new
    // blocks, number of pooled keys and cache window. If one of them differs, the graph has to be
    // rebuilt.
    bool res = k_idxs->ne[0] == n_tokens && pool_mask->ne[1] == n_tokens && tail_idxs->ne[1] == n_tokens;
    // Uses the same floor of one as build_inp_kpool. A batch that completes no block and one that
    // completes a single block therefore have equal shapes and can share a graph.
    res &= std::max<int64_t>(mctx->get_n_new_g(), 1) == n_new_g;
    res &= (int64_t) mctx->get_n_pool() == pool_cells->ne[0];
    res &= (int64_t) mctx->get_idx()->get_n_kv() == n_kv;
    return res;
}

tarn_model_glm5_next::llm_graph_input_kpool * tarn_model_glm5_next::graph::build_inp_kpool(
    const tarn_memory_hybrid_idx_context * mc) const {
    NABLA_ASSERT(mc != nullptr && mc->get_idx() != nullptr && "mctx_idx != nullptr");
    const tarn_kv_cache_context * idx = mc->get_idx();
    const int64_t P = hparams.indexer_kpool;
    const int64_t n_pool = mc->get_n_pool();
    const int64_t n_new = mc->get_n_new_g();
    auto inp = std::make_unique<llm_graph_input_kpool>(mc, (uint32_t) P);
    inp->n_kv = idx->get_n_kv();
    inp->k_idxs = idx->build_input_k_idxs(ctx0, ubatch);
    nabla_graph_expand(gf, inp->k_idxs);
    // Marks a tensor as filled from outside and, when asked, puts it into the graph at once. That
    // keeps an input present even if no later node reads it, as with the tail rows when tail
    // selection is off. The two new-block inputs skip this because the pooling nodes reach them.
    auto input = [&](struct nabla_tensor * t, bool expand) {
        nabla_set_input(t);
        if (expand) {
            nabla_graph_expand(gf, t);
        }
        return t;
    };
    inp->pool_cells = input(nabla_new_tensor_1d(ctx0, NABLA_TYPE_I32, n_pool), true);
    inp->pool_idxs = input(nabla_new_tensor_2d(ctx0, NABLA_TYPE_I32, P, n_pool), true);
    inp->pool_mask = input(nabla_new_tensor_2d(ctx0, NABLA_TYPE_F16, n_pool, n_tokens), true);
    // An unfinished block holds at most P - 1 tokens, three for a pool of 4, so that many tail
    // slots per token are enough.
    inp->tail_idxs = input(nabla_new_tensor_2d(ctx0, NABLA_TYPE_I32, P - 1, n_tokens), true);
    // Number of cache rows a token may attend to. It must equal what the indexer assembles: with a
    // pool of 4, 8 kept blocks and the tail on, 4 * 8 + 3 = 35. Both mask paths check this.
    inp->n_sel = kpool_n_sel(hparams.indexer_top_k, P, n_pool, hparams.indexer_kpool_select_tail);
    if (!cparams.fused_topk_mask) {
        inp->sel_mask = input(nabla_new_tensor_4d(ctx0, NABLA_TYPE_F32, inp->n_sel, 1, 1, n_tokens), true);
    }
    // One slot is kept even if this micro-batch completes no block, so the pooling nodes never
    // have a size of zero and the graph keeps one structure.
    inp->n_new_g = std::max<int64_t>(n_new, 1);
    inp->new_pool_idxs = input(nabla_new_tensor_1d(ctx0, NABLA_TYPE_I32, P * inp->n_new_g), false);
    inp->new_pool_rep = input(nabla_new_tensor_1d(ctx0, NABLA_TYPE_I64, inp->n_new_g), false);
    // The result object takes ownership here. The returned pointer is only borrowed and stays
    // usable as long as that object keeps the input.
    return static_cast<llm_graph_input_kpool *>(res->add_input(std::move(inp)));
}

// ---- the pooled-key indexer and the sparse latent attention ----

struct nabla_tensor * tarn_model_glm5_next::graph::build_kpool_indexer(struct nabla_tensor * x,
                                                                       struct nabla_tensor * qr,
                                                                       const tarn_memory_hybrid_idx_context * mc,
                                                                       llm_graph_input_kpool * kp, int il) const {
    const auto * m = static_cast<const tarn_model_glm5_next *>(model);
    const indexer_layer & w = m->ix[il];
    const int64_t D = hparams.indexer_head_size;
    const int64_t H = hparams.indexer_n_head;
    const int64_t P = hparams.indexer_kpool;
    const tarn_kv_cache_context * idx = mc->get_idx();

    // 1.-3. this micro-batch's indexer keys and gates, written with an empty pooled slot
    struct nabla_tensor * iq = nabla_reshape_3d(ctx0, nabla_mul_mat(ctx0, w.attn_q_b, qr), D, H, n_tokens);
    cb(iq, "indexer_q", il);
    struct nabla_tensor * ik = build_norm(nabla_mul_mat(ctx0, w.attn_k, x), w.k_norm, w.k_norm_b, LLM_NORM_LAYER, il);
    cb(ik, "indexer_k", il);
    struct nabla_tensor * gate = nabla_mul_mat(ctx0, w.gate, x);
    cb(gate, "indexer_gate", il);
    // A cached indexer row is 3 * D wide: key, gate, pooled key. The last third starts as zeros,
    // which also clears a stale pooled key when a cell is used again.
    struct nabla_tensor * zeros = nabla_fill(ctx0, nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, D, n_tokens), 0.0f);
    struct nabla_tensor * row = nabla_concat(ctx0, nabla_concat(ctx0, ik, gate, 0), zeros, 0);
    row = nabla_reshape_3d(ctx0, row, 3 * D, 1, n_tokens);
    // Expanded right away so this write comes before the reads below. A block may be finished by
    // tokens of this very batch, whose keys and gates must already be in the cache. It must also
    // come before the pooled keys are stored, or its zeros would wipe them.
    nabla_graph_expand(gf, idx->cpy_k(ctx0, row, kp->k_idxs, il));

    // 4.-6. the pooled key of every block this micro-batch completes, a per-channel softmax over
    // the block's positions of gate + position bias weighting its keys
    const idx_k_views views = mc->get_idx_k_views(ctx0, il, D);
    // The chunk views depend on the input and not on the layer, so the first indexer layer makes
    // them and later ones reuse them. For 40000 new blocks they cover 16384, 16384 and 7232
    // blocks; with a pool of 4 the second view starts at element 65536.
    if (kp->new_pool_chunks.empty()) {
        const size_t es = nabla_element_size(kp->new_pool_idxs);
        for (int64_t b0 = 0; b0 < kp->n_new_g; b0 += POOL_CHUNK) {
            const int64_t nb = std::min(POOL_CHUNK, kp->n_new_g - b0);
            kp->new_pool_chunks.push_back(nabla_view_1d(ctx0, kp->new_pool_idxs, P * nb, (size_t) (b0 * P) * es));
        }
    }
    struct nabla_tensor * pooled = nullptr;
    for (struct nabla_tensor * chunk : kp->new_pool_chunks) {
        const int64_t nb = chunk->ne[0] / P;
        struct nabla_tensor * rows = mc->get_rows_lead(views, chunk);
        // The gathered rows come in block order, P after P, so they fold into one slice per block.
        // Keys then sit at offset 0 and gates D values further on within each row.
        rows = nabla_reshape_3d(ctx0, rows, 2 * D, P, nb);
        struct nabla_tensor * keys = nabla_view_3d(ctx0, rows, D, P, nb, rows->nb[1], rows->nb[2], 0);
        struct nabla_tensor * gates =
            nabla_view_3d(ctx0, rows, D, P, nb, rows->nb[1], rows->nb[2], nabla_row_size(rows->type, D));
        struct nabla_tensor * logits = nabla_add(ctx0, nabla_cont(ctx0, gates), w.ape);
        // Softmax runs along the first dimension, so the transpose brings the P positions there.
        // Each channel gets its own weights that sum to 1; if all four logits of a channel are
        // equal, each weight is 0.25 and the pooled value is the plain mean.
        struct nabla_tensor * wts = nabla_soft_max(ctx0, nabla_cont(ctx0, nabla_transpose(ctx0, logits)));
        struct nabla_tensor * kt = nabla_cont(ctx0, nabla_transpose(ctx0, keys));
        // Keys were transposed the same way, so summing along the first dimension adds up the P
        // positions and leaves D values per block.
        struct nabla_tensor * sum = nabla_sum_rows(ctx0, nabla_mul(ctx0, wts, kt));
        sum = nabla_reshape_2d(ctx0, sum, D, nb);
        // Chunks are joined in the order they were cut, which keeps column i of the result matched
        // to entry i of new_pool_rep.
        pooled = pooled == nullptr ? sum : nabla_concat(ctx0, pooled, sum, 1);
    }
    cb(pooled, "indexer_pool_k_new", il);
    // Stores each new pooled key in the row that represents its block. It is expanded before the
    // read below, so a token can already score the blocks finished in this batch.
    nabla_graph_expand(gf, mc->set_rows_trail(views, pooled, kp->new_pool_rep));

    // 7.-9. every token scores the pooled keys visible to it
    struct nabla_tensor * pk = mc->get_rows_trail(views, kp->pool_cells);
    // The pooled keys have a single head, while the query has H heads. The middle dimension of 1
    // lets one key serve them all.
    pk = nabla_reshape_3d(ctx0, pk, D, 1, pk->ne[1]);
    cb(pk, "indexer_pool_k", il);
    // Per-head weights for each token, scaled down by the root of the total indexer width: with D
    // = 64 and H = 4 the factor is 1 / sqrt(256) = 1/16.
    struct nabla_tensor * wq = nabla_scale(ctx0, nabla_mul_mat(ctx0, w.proj, x), 1.0f / std::sqrt((float) (D * H)));
    cb(wq, "indexer_weights", il);
    struct nabla_tensor * score = nabla_lightning_indexer(ctx0, iq, pk, wq, kp->pool_mask);
    cb(score, "indexer_score", il);

    // 10. the best blocks
    const int64_t n_pool = score->ne[0];
    // Counted in blocks, not tokens: each kept block later opens P cache rows.
    const int64_t n_top_pool = kpool_n_top(hparams.indexer_top_k, P, n_pool);
    struct nabla_tensor * top = nabla_top_k(ctx0, score, (int) n_top_pool);
    // The mask has to be in the type that the attention path reading it expects, so this follows
    // the flash-attention setting in both variants below.
    const nabla_type mask_type = cparams.flash_attn ? NABLA_TYPE_F16 : NABLA_TYPE_F32;
    struct nabla_tensor * tail = hparams.indexer_kpool_select_tail ? kp->tail_idxs : nullptr;

    // 11. fused: one node opens the rows of the kept blocks and of the tail
    if (cparams.fused_topk_mask) {
        tarn_graph_require(P * n_top_pool + (tail ? tail->ne[0] : 0) == kp->n_sel,
                           "kpool*n_top_pool + (tail ? tail->ne[0] : 0) == (int64_t) inp_kpool->n_sel");
        struct nabla_tensor * base = nabla_fill(ctx0, nabla_new_tensor_1d(ctx0, mask_type, kp->n_kv), 0.0f);
        // The zero base has one entry per cache row and gives the node its width and type.
        // pool_idxs turns the kept block numbers into cache rows, and the scores go in alongside
        // the indices.
        struct nabla_tensor * mask = nabla_top_k_mask(ctx0, base, top, score, kp->pool_idxs, tail);
        res->add_fused_node({TARN_FUSED_TOPK_MASK, mask, il});
        cb(mask, "indexer_sel", il);
        return mask;
    }

    // 12. decomposed: the kept blocks in descending score order, their rows (then the tail), and
    // a mask opened at those rows; invalid slots write into spare rows that are cut away
    struct nabla_tensor * top_scores = nabla_get_rows(ctx0, nabla_reshape_3d(ctx0, score, 1, n_pool, n_tokens), top);
    top_scores = nabla_reshape_2d(ctx0, top_scores, n_top_pool, n_tokens);
    struct nabla_tensor * order = nabla_argsort(ctx0, top_scores, NABLA_SORT_ORDER_DESC);
    // Block numbers travel as floats through the gather and are cast back afterwards. A 32-bit
    // float holds whole numbers exactly up to 16777216, which bounds the indices that survive
    // this.
    struct nabla_tensor * topf = nabla_reshape_3d(ctx0, nabla_cast(ctx0, top, NABLA_TYPE_F32), 1, n_top_pool, n_tokens);
    struct nabla_tensor * sorted = nabla_get_rows(ctx0, topf, order);
    sorted = nabla_cast(ctx0, nabla_reshape_2d(ctx0, sorted, n_top_pool, n_tokens), NABLA_TYPE_I32);
    cb(sorted, "indexer_top_k", il);
    // Turns blocks into cache rows: a kept block whose cells are 8, 9, 10 and 11 contributes these
    // four entries to its token's list.
    struct nabla_tensor * rows =
        nabla_get_rows(ctx0, kp->pool_idxs, nabla_reshape_1d(ctx0, sorted, n_top_pool * n_tokens));
    rows = nabla_reshape_2d(ctx0, rows, P * n_top_pool, n_tokens);
    if (tail != nullptr) {
        rows = nabla_concat(ctx0, rows, tail, 0);
    }
    const int64_t n_sel = rows->ne[0];
    tarn_graph_require(n_sel == kp->n_sel, "n_sel == (int64_t) inp_kpool->n_sel");
    nabla_graph_expand(gf, rows);
    tarn_graph_require(kp->sel_mask != nullptr && kp->sel_mask->ne[0] == n_sel && kp->sel_mask->ne[3] == n_tokens,
                       "inp_kpool->sel_mask->ne[0] == n_sel && inp_kpool->sel_mask->ne[3] == n_tokens");
    // The exponential makes a factor from an additive mask: 0 becomes 1 and minus infinity becomes
    // 0.
    struct nabla_tensor * valid = nabla_reshape_2d(ctx0, nabla_exp(ctx0, kp->sel_mask), n_sel, n_tokens);
    const int64_t n_kv = kp->n_kv;
    // Spare row numbers just past the cache window, a different one for each slot, so slots that
    // are switched off never collide with a real row or with each other.
    struct nabla_tensor * dummy = nabla_arange(ctx0, (float) n_kv, (float) (n_kv + n_sel), 1.0f);
    struct nabla_tensor * target = nabla_cast(ctx0, rows, NABLA_TYPE_F32);
    // Chooses between real and spare row without a branch. With n_kv = 100, slot 3 has spare row
    // 103; for row 17 a factor of 1 gives (17 - 103) + 103 = 17, and a factor of 0 gives 103. The
    // sums run in floats, so n_kv + n_sel must stay within the exact integer range as well.
    target = nabla_add(ctx0, nabla_mul(ctx0, nabla_sub(ctx0, target, dummy), valid), dummy);
    target = nabla_cast(ctx0, target, NABLA_TYPE_I32);
    // Everything starts closed. Rows are one value wide, so setting a row opens a single mask
    // entry for a single token.
    struct nabla_tensor * full =
        nabla_fill(ctx0, nabla_new_tensor_3d(ctx0, mask_type, 1, n_kv + n_sel, n_tokens), -INFINITY);
    struct nabla_tensor * open = nabla_fill(ctx0, nabla_new_tensor_3d(ctx0, NABLA_TYPE_F32, 1, n_sel, n_tokens), 0.0f);
    full = nabla_set_rows(ctx0, full, open, target);
    // Keeps the first n_kv entries per token and drops the spare ones. The step between tokens
    // still spans n_kv + n_sel entries, so a contiguous copy is needed before the mask can be
    // reshaped.
    struct nabla_tensor * mask = nabla_cont(ctx0, nabla_view_2d(ctx0, full, n_kv, n_tokens, full->nb[2], 0));
    cb(mask, "indexer_sel", il);
    return mask;
}

std::pair<struct nabla_tensor *, struct nabla_tensor *> tarn_model_glm5_next::graph::build_glm5_mla_attn(
    struct nabla_tensor * x, const tarn_memory_hybrid_idx_context * mc, llm_graph_input_attn_k * inp_k,
    llm_graph_input_kpool * kp, struct nabla_tensor * sel, int il) const {
    // Returns the output together with the mask it used, so that the trunk can hand this mask on
    // to a later layer that has no indexer pass of its own.
    const auto * m = static_cast<const tarn_model_glm5_next *>(model);
    const tarn_layer & layer = model->layers[il];
    const tarn_shexp_layer & w = m->lx[il];
    tarn_graph_require(hparams.n_rot(0) == 0, "hparams.n_rot() == 0 && \"GLM5-Next MLA is nope-only\"");
    const int64_t n_head_l = hparams.n_head((uint32_t) il);
    const int64_t k_mla = hparams.n_embd_head_k_mla();
    const int64_t n_lora_kv = hparams.n_lora_kv;
    // The scale follows the head width k_mla and not the latent width, because the absorbed
    // product equals the one between full-width query and key.
    const float kq_scale = 1.0f / std::sqrt((float) k_mla);

    struct nabla_tensor * qr = nabla_mul_mat(ctx0, w.wq_a, x);
    qr = build_norm(qr, w.attn_q_a_norm, nullptr, LLM_NORM_RMS, il);
    cb(qr, "q_resid", il);
    struct nabla_tensor * q = nabla_reshape_3d(ctx0, nabla_mul_mat(ctx0, w.wq_b, qr), k_mla, n_head_l, n_tokens);
    struct nabla_tensor * kv =
        build_norm(nabla_mul_mat(ctx0, w.wkv_a_mqa, x), w.attn_kv_a_norm, nullptr, LLM_NORM_RMS, il);
    kv = nabla_reshape_3d(ctx0, kv, n_lora_kv, 1, n_tokens);
    cb(kv, "kv_cmpr", il);
    // Instead of expanding each cached latent c to a key W c, the query is multiplied by W once,
    // since q · (W c) equals (W^T q) · c. The cache then needs just one n_lora_kv vector per
    // token. The permutes move the heads to the batch dimension and back.
    struct nabla_tensor * qa = nabla_mul_mat(ctx0, w.wk_b, nabla_permute(ctx0, q, 0, 2, 1, 3));
    qa = nabla_permute(ctx0, qa, 0, 2, 1, 3);
    cb(qa, "q_absorbed", il);

    const tarn_kv_cache_context * kvc = inp_k->mctx;
    struct nabla_tensor * K = kvc->get_k(ctx0, il);
    // Values need no cache of their own: they are a view of the same latent rows, and wv_b is
    // handed to build_attn_mha to expand them per head.
    struct nabla_tensor * V =
        nabla_view_4d(ctx0, K, n_lora_kv, K->ne[1], K->ne[2], K->ne[3], K->nb[1], K->nb[2], K->nb[3], 0);
    const int64_t n_stream = K->ne[3];

    // A next-n layer always runs its own indexer, whatever its type says, since it has no earlier
    // mask to borrow. In the trunk the layer type decides.
    if (il >= (int) n_layer || hparams.is_indexer_full((uint32_t) il)) {
        struct nabla_tensor * s = build_kpool_indexer(x, qr, mc, kp, il);
        tarn_graph_require(s->ne[0] == K->ne[2] && s->ne[1] % n_stream == 0,
                           "sel->ne[0] == k->ne[2] && sel->ne[1] % n_stream == 0");
        // Splits the tokens evenly over the cache streams to match the layout of K: 8 tokens in 2
        // streams become 4 mask columns in each.
        sel = nabla_reshape_4d(ctx0, s, s->ne[0], s->ne[1] / n_stream, 1, n_stream);
    } else {
        tarn_graph_require(sel != nullptr,
                           "sel != nullptr && \"shared indexer layer must follow a full indexer layer\"");
    }

    nabla_graph_expand(gf, qa);
    nabla_graph_expand(gf, kv);
    // Expanded before the attention is built, so the latents of this batch are in the cache when K
    // is read and a token can attend to itself and its batch neighbours.
    nabla_graph_expand(gf, kvc->cpy_k(ctx0, kv, inp_k->k_idxs, il));

    cb(sel, "kq_mask_dsa", il);
    struct nabla_tensor * out =
        build_attn_mha(qa, K, V, nullptr, sel, nullptr, nullptr, w.wv_b, kp->n_sel, kq_scale, il);
    cb(out, "kqv_out", il);
    out = nabla_mul_mat(ctx0, layer.wo, out);
    cb(out, "attn_out", il);
    return {out, sel};
}

// ---- hyper-connections and feed-forward ----

struct nabla_tensor * tarn_model_glm5_next::graph::hc_pre(struct nabla_tensor * X, struct nabla_tensor * fn,
                                                          struct nabla_tensor * scale, struct nabla_tensor * base,
                                                          struct nabla_tensor ** post, struct nabla_tensor ** comb,
                                                          int il) {
    tarn_hc_pre_form form;
    form.pre_eps = true;
    form.softmax_eps = true;
    return build_hc_pre(*this, X, fn, scale, base, post, comb, il, form);
}

struct nabla_tensor * tarn_model_glm5_next::graph::hc_post(struct nabla_tensor * y, struct nabla_tensor * X,
                                                           struct nabla_tensor * post, struct nabla_tensor * comb,
                                                           int il) {
    // here new stream i takes comb[i][j] of old stream j: the new stream runs along dimension 0
    return build_hc_post(*this, y, X, post, comb, il, true);
}

// Shared by the trunk and the MTP graph. The prefix changes only tensor names on the expert path,
// and the dense path ignores it.
struct nabla_tensor * tarn_model_glm5_next::graph::build_ffn_block(struct nabla_tensor * cur, int il,
                                                                   const char * prefix) const {
    const auto * m = static_cast<const tarn_model_glm5_next *>(model);
    const tarn_layer & layer = model->layers[il];
    if (il < (int) hparams.n_layer_dense_lead) {
        return tarn_build_dense_ffn(*this, cur, il);
    }
    const std::string p(prefix);
    struct nabla_tensor * moe = build_moe_ffn(
        cur, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps, m->lx[il].exp_probs_b,
        n_expert, n_expert_used, LLM_FFN_SILU, hparams.expert_weights_norm, hparams.expert_weights_scale,
        (int32_t) hparams.expert_gating_func, il, nullptr, nullptr, nullptr, nullptr, 1e-5f);
    cb(moe, (p + "ffn_moe_out").c_str(), il);
    return tarn_build_shared_expert_join(*this, cur, moe, il, prefix);
}

// ---- trunk ----

tarn_model_glm5_next::graph::graph(const llm_graph_params & params, bool mtp) : llm_build_delta_net_base(params) {
    (void) mtp;
}

// The delegated constructor sets up the base and adds no nodes. graph_mtp calls that one directly,
// so it inherits the helpers without building the trunk.
tarn_model_glm5_next::graph::graph(const llm_graph_params & params) : graph(params, false) {
    const auto * m = static_cast<const tarn_model_glm5_next *>(model);
    const int64_t hcm = hparams.dsv4_hc_mult;
    const auto * mc = as_idx(mctx);
    tarn_graph_require(mc != nullptr, "mctx_idx != nullptr");

    struct nabla_tensor * inp = build_inp_embd(model->tok_embd, 1.0f);
    cb(inp, "inp_embd", -1);
    llm_graph_input_mem_hybrid_k * inp_hyb = build_inp_mem_hybrid_k();
    llm_graph_input_kpool * kp = build_inp_kpool(mc);
    struct nabla_tensor * out_ids = build_inp_out_ids();

    const int64_t n_seqs = ubatch.n_seqs;
    const int64_t n_seq_tokens = ubatch.n_seq_tokens;
    // The KDA layers see the batch as n_seq_tokens by n_seqs, so all sequences must be equally
    // long: 12 tokens in 3 sequences means 4 each.
    tarn_graph_require(n_seqs != 0, "n_seqs != 0");
    tarn_graph_require(ubatch.equal_seqs(), "ubatch.equal_seqs()");
    tarn_graph_require((int64_t) ubatch.n_tokens == n_seq_tokens * n_seqs, "ubatch.n_tokens == n_seq_tokens * n_seqs");

    struct nabla_tensor * X = nabla_reshape_3d(ctx0, inp, n_embd, 1, n_tokens);
    // All four streams start as copies of the embedding and drift apart only through the mixing
    // around each block.
    X = nabla_repeat_4d(ctx0, X, n_embd, hcm, n_tokens, 1);
    cb(X, "hc_init", -1);

    // Lives outside the loop so that a mask computed in one attention layer survives the KDA
    // layers in between and reaches the next layer that shares it.
    struct nabla_tensor * sel = nullptr;
    // Its own loop: KDA and latent-attention layers inside hyper-connection streams.
    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[il];
        const hc_layer & h = m->hc[il];
        struct nabla_tensor * post = nullptr;
        struct nabla_tensor * comb = nullptr;
        // Merges the streams into one input and fills post and comb, which hc_post needs to spread
        // the output back. They belong to this one block; the feed-forward half below overwrites
        // them, so each pair of calls must stay together.
        struct nabla_tensor * x = hc_pre(X, h.attn_fn, h.attn_scale, h.attn_base, &post, &comb, il);
        cb(x, "hc_attn_pre", il);
        struct nabla_tensor * cur = build_norm(x, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "attn_norm", il);
        nabla_graph_expand(gf, cur);
        struct nabla_tensor * y = nullptr;
        if (hparams.is_recr((uint32_t) il)) {
            y = tarn_build_kda_layer(*this, inp_hyb->get_recr(), cur, layer, m->kda[il], hparams.ssm_d_conv,
                                     hparams.kda_head_dim, hparams.n_head(0), n_seq_tokens, n_seqs, il);
        } else {
            auto r = build_glm5_mla_attn(cur, mc, inp_hyb->get_attn(), kp, sel, il);
            y = r.first;
            sel = r.second;
        }
        // The old streams are still needed here, as they are mixed with one another while the
        // block output is added.
        X = hc_post(y, X, post, comb, il);
        cb(X, "hc_attn_post", il);

        x = hc_pre(X, h.ffn_fn, h.ffn_scale, h.ffn_base, &post, &comb, il);
        cb(x, "hc_ffn_pre", il);
        cur = build_norm(x, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "ffn_norm", il);
        struct nabla_tensor * o = build_ffn_block(cur, il, "");
        cb(o, "ffn_out", il);
        X = build_cvec(hc_post(o, X, post, comb, il), il);
        cb(X, "l_out", il);
    }

    // When next-n embeddings are wanted for all tokens, no row may be dropped yet, and the output
    // helper receives out_ids to deal with later. Otherwise unneeded tokens are cut here, before
    // the head does any work on them.
    const bool keep_rows = cparams.embeddings_nextn && !cparams.embeddings_nextn_masked;
    if (!keep_rows && out_ids != nullptr) {
        // get_rows selects along the second dimension, so the four streams of a token are joined
        // into one long row and separated again after the pick.
        X = nabla_reshape_2d(ctx0, X, hcm * n_embd, n_tokens);
        X = nabla_get_rows(ctx0, X, out_ids);
        X = nabla_reshape_3d(ctx0, X, n_embd, hcm, X->ne[1]);
    }
    struct nabla_tensor * hsum = nullptr;
    // Collapses the streams to their plain mean: stream i starts i * nb[1] bytes into each token,
    // and the sum is divided by the stream count.
    for (int64_t i = 0; i < hcm; i++) {
        struct nabla_tensor * s = nabla_view_2d(ctx0, X, n_embd, X->ne[2], X->nb[2], (size_t) i * X->nb[1]);
        hsum = hsum == nullptr ? s : nabla_add(ctx0, hsum, s);
    }
    hsum = nabla_scale(ctx0, hsum, 1.0f / (float) hcm);
    cb(hsum, "hc_head", -1);
    tarn_nextn_decoder_output(*this, hsum, out_ids, keep_rows);
}

// ---- next-n layer ----

tarn_model_glm5_next::graph_mtp::graph_mtp(const llm_graph_params & params) : graph(params, true) {
    const auto * m = static_cast<const tarn_model_glm5_next *>(model);
    tarn_graph_require(hparams.n_layer_nextn > 0,
                       "hparams.n_layer_nextn > 0 && \"GLM5-Next MTP requires n_layer_nextn > 0\"");
    tarn_graph_require(hparams.n_layer_nextn == 1,
                       "hparams.n_layer_nextn == 1 && \"GLM5-Next MTP currently supports a single NextN block\"");
    const int32_t off = cparams.nextn_layer_offset;
    tarn_graph_require(off >= 0 && off < (int32_t) hparams.n_layer_nextn,
                       "nextn_layer_offset >= 0 && nextn_layer_offset < (int32_t) hparams.n_layer_nextn && "
                       "\"nextn_layer_offset out of range [0, n_layer_nextn)\"");
    // Next-n layers are numbered after the trunk. With the single layer allowed above, the offset
    // can only be 0 and il equals n_layer.
    const int il = (int) n_layer + off;
    const tarn_layer & layer = model->layers[il];
    const tarn_shexp_layer & x = m->lx[il];
    tarn_graph_require(layer.nextn_eh_proj != nullptr && x.nextn_enorm != nullptr && x.nextn_hnorm != nullptr,
                       "layer.nextn.eh_proj && layer.nextn.enorm && layer.nextn.hnorm && "
                       "\"GLM5-Next MTP block is missing - load the model with MTP enabled\"");
    tarn_graph_require(hparams.n_embd_out() == (uint32_t) n_embd,
                       "hparams.n_embd_out() == n_embd && \"GLM5-Next MTP hidden width mismatch\"");
    const auto * mc = as_idx(mctx);
    tarn_graph_require(mc != nullptr, "mctx_idx != nullptr");

    llm_graph_input_mem_hybrid_k * inp_hyb = build_inp_mem_hybrid_k();
    llm_graph_input_kpool * kp = build_inp_kpool(mc);
    // no KDA layer runs here, yet the state-copy input must stay in the graph
    nabla_graph_expand(gf, inp_hyb->get_recr()->s_copy);
    struct nabla_tensor * out_ids = build_inp_out_ids();
    struct nabla_tensor * e = nullptr;
    // A next-n layer may bring its own embedding table; if it has none, it shares the trunk's.
    struct nabla_tensor * table = x.nextn_embed_tokens != nullptr ? x.nextn_embed_tokens : model->tok_embd;
    struct nabla_tensor * h = tarn_build_mtp_input(*this, table, il, e);

    struct nabla_tensor * en = build_norm(e, x.nextn_enorm, nullptr, LLM_NORM_RMS, il);
    cb(en, "mtp_enorm", il);
    struct nabla_tensor * hn = build_norm(h, x.nextn_hnorm, nullptr, LLM_NORM_RMS, il);
    cb(hn, "mtp_hnorm", il);
    // Embedding first, hidden state second: the projection was learned for this order of its
    // doubled input, so swapping the two would break it without any shape error.
    struct nabla_tensor * cur =
        build_lora_mm(layer.nextn_eh_proj, nabla_concat(ctx0, en, hn, 0), layer.nextn_eh_proj_s);
    cb(cur, "mtp_eh_proj", il);
    struct nabla_tensor * a = build_norm(cur, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
    cb(a, "mtp_attn_norm", il);
    // A null mask is fine here because a layer index at or past n_layer always computes its own.
    // The mask that comes back has no later layer to serve and is dropped.
    struct nabla_tensor * att = build_glm5_mla_attn(a, mc, inp_hyb->get_attn(), kp, nullptr, il).first;
    cb(att, "mtp_attn_out", il);

    const bool keep_rows = cparams.embeddings_nextn && !cparams.embeddings_nextn_masked;
    // Attention output and residual must be cut with the same ids, or the addition below would
    // pair rows of different tokens.
    if (!keep_rows && out_ids != nullptr) {
        att = nabla_get_rows(ctx0, att, out_ids);
        cur = nabla_get_rows(ctx0, cur, out_ids);
    }
    struct nabla_tensor * ffn_inp = nabla_add(ctx0, att, cur);
    cb(ffn_inp, "mtp_ffn_inp", il);
    struct nabla_tensor * y = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
    cb(y, "mtp_ffn_norm", il);
    y = build_ffn_block(y, il, "mtp_");
    y = nabla_add(ctx0, y, ffn_inp);
    cb(y, "mtp_post_ffn", il);
    // The ids go along only if the rows are still complete. After the early cut they are withheld,
    // since picking a second time would index into an already shortened tensor.
    tarn_nextn_head_output(*this, layer, x.nextn_shared_head_norm, y, keep_rows ? out_ids : nullptr, il, il,
                           "GLM5-Next");
}

// A const object at namespace scope is private to its source file by default; extern makes the
// record visible to the code that links against it.
extern const tarn_arch_record tarn_arch_record_glm5_next = {{LLM_ARCH_GLM5_NEXT}, tarn_arch_make<tarn_model_glm5_next>};
