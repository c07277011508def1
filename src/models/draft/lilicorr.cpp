// LiLiCorr draft heads: a DFlash draft whose token pass is followed by a small transformer over the
// K most probable tokens of every draft slot of a block. It scores the transition from each
// candidate of one slot to each candidate of the next (and from the anchor to the first slot) and
// hands the result, one lattice row per block position, out through the next-n rows; the drafter
// walks the lattice slot by slot.
#include "draft.h"

#include <cfloat>
#include <cmath>
#include <memory>
#include <stdexcept>

// ---- loading ----

void tarn_model_dflash::load_lilicorr_hparams(tarn_model_loader & ml) {
    // hidden_size, block_size, selector_top_k and n_embd are tested below but not read here, so
    // they must already be set when this runs.
    auto & lc = hparams.lilicorr;
    ml.get_key(LLM_KV_LILICORR_CANDIDATE_TOPK, lc.candidate_topk);
    ml.get_key(LLM_KV_LILICORR_NUM_HEADS, lc.n_head);
    ml.get_key(LLM_KV_LILICORR_NUM_LAYERS, lc.n_layer);
    ml.get_key(LLM_KV_LILICORR_VECTOR_EPS, lc.vector_eps);
    ml.get_key(LLM_KV_LILICORR_LOGIT_SCALE, lc.logit_scale);
    // a lattice row holds K ids and K x K scores within n_embd floats
    const uint64_t K = lc.candidate_topk;
    // block_size > 1 leaves at least one draft slot after the anchor, and the divisibility test
    // gives each attention head a whole width. K is 64-bit so that K * (K + 1) cannot wrap: K =
    // 65536 would come out as 65536 in 32 bits and could pass. With K = 16 a row needs 272 floats,
    // so n_embd must be 272 or more.
    const bool ok = hparams.block_size > 1 && lc.hidden_size != 0 && lc.n_head != 0 &&
                    lc.hidden_size % lc.n_head == 0 && K != 0 && lc.n_layer != 0 && hparams.selector_top_k == 0 &&
                    (uint64_t) hparams.n_embd >= K * (K + 1);
    if (!ok) {
        throw std::runtime_error("invalid LiLiCorr DFlash metadata");
    }
}

// Creates the head's tensors and then the draft's own. The shapes come from the hyperparameters
// checked at load plus two sizes read here, which are not stored: the graph recovers the factor
// width from out_head's second dimension.
void tarn_model_dflash::load_lilicorr_tensors() {
    const tarn_hparams & hp = hparams;
    uint32_t n_factor = 0;
    uint32_t n_mlp = 0;
    ml->get_key(LLM_KV_LILICORR_FACTOR_DIM, n_factor);
    ml->get_key(LLM_KV_LILICORR_MLP_HIDDEN_SIZE, n_mlp);
    if (n_factor == 0 || n_mlp == 0 || hp.lilicorr.n_layer > layers.size()) {
        throw std::runtime_error("invalid LiLiCorr head dimensions");
    }
    const int64_t E = hp.n_embd;
    const int64_t H = hp.lilicorr.hidden_size;
    const int64_t K = hp.lilicorr.candidate_topk;
    const int64_t NH = hp.lilicorr.n_head;
    // Position 0 of a block is the anchor, so S slots remain and a block has C candidates. With
    // block_size 8 and K 16, S is 7 and C is 112.
    const int64_t S = (int64_t) hp.block_size - 1;
    const int64_t C = K * S;
    const int64_t F = n_factor;
    const int64_t M = n_mlp;
    const int L = (int) hp.lilicorr.n_layer;
    const int n_all = (int) hp.n_layer_all;   // the head's blocks are numbered after the draft's
    const int opt = TENSOR_NOT_REQUIRED;
    tarn_model_base * m = this;
    lilicorr_weights & w = lilicorr;
    // The projection exists only when the widths differ. The graph tests the pointer for null and
    // otherwise adds the token embeddings to H-wide states directly.
    if (H != E) {
        w.token_proj = tarn_arch_tensor(m, LLM_TENSOR_LILICORR_TOKEN_PROJ, "weight", -1, {E, H});
        w.token_proj_b = tarn_arch_tensor(m, LLM_TENSOR_LILICORR_TOKEN_PROJ, "bias", -1, {H});
        w.token_proj_s = tarn_arch_tensor(m, LLM_TENSOR_LILICORR_TOKEN_PROJ, "scale", -1, {1}, opt);
    }
    w.pass_hidden_proj = tarn_arch_tensor(m, LLM_TENSOR_LILICORR_PASS_HIDDEN_PROJ, "weight", -1, {E, H});
    w.pass_hidden_proj_b = tarn_arch_tensor(m, LLM_TENSOR_LILICORR_PASS_HIDDEN_PROJ, "bias", -1, {H});
    w.pass_hidden_proj_s = tarn_arch_tensor(m, LLM_TENSOR_LILICORR_PASS_HIDDEN_PROJ, "scale", -1, {1}, opt);
    // The feature MLP borrows the feed-forward names at the block number just past the head's
    // layers. With 5 draft layers and 2 head layers, blocks 5 and 6 are the layers and 7 is this
    // MLP. The width 5 is the number of features the graph concatenates per candidate.
    w.feat_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", n_all + L, {5});
    w.feat_norm_b = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "bias", n_all + L, {5});
    w.feat_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", n_all + L, {5, H});
    w.feat_up_b = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "bias", n_all + L, {H});
    w.feat_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", n_all + L, {H, H});
    w.feat_down_b = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "bias", n_all + L, {H});
    // These two tables and the attention bias tie a file to one block size and one K: a row per
    // slot, a row per rank, and a C x C bias for each head.
    w.slot_embd = tarn_arch_tensor(m, LLM_TENSOR_LILICORR_SLOT_EMBEDDING, "weight", -1, {H, S});
    w.rank_embd = tarn_arch_tensor(m, LLM_TENSOR_LILICORR_RANK_EMBEDDING, "weight", -1, {H, K});
    w.attn_bias = tarn_arch_tensor(m, LLM_TENSOR_LILICORR_ATTENTION_BIAS, "bias", -1, {C, C, NH});
    w.context_proj = tarn_arch_tensor(m, LLM_TENSOR_LILICORR_CONTEXT_PROJ, "weight", -1, {E, H});
    w.context_proj_b = tarn_arch_tensor(m, LLM_TENSOR_LILICORR_CONTEXT_PROJ, "bias", -1, {H});
    w.context_proj_s = tarn_arch_tensor(m, LLM_TENSOR_LILICORR_CONTEXT_PROJ, "scale", -1, {1}, opt);
    w.layers.resize((size_t) L);
    for (int l = 0; l < L; l++) {
        lilicorr_layer & y = w.layers[(size_t) l];
        // Two numberings meet in this loop: tensors with borrowed generic names use b, offset past
        // the draft's layers, while the fused attention projection has a name of its own and
        // counts from 0 with l.
        const int b = n_all + l;
        y.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", b, {H});
        y.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", b, {H});
        // Query, key and value come from one matrix, laid out as three H-wide parts in that order;
        // the graph cuts them apart by offset.
        y.in_proj = tarn_arch_tensor(m, LLM_TENSOR_LILICORR_LAYERS_ATTN_IN_PROJ, "weight", l, {H, 3 * H});
        y.in_proj_b = tarn_arch_tensor(m, LLM_TENSOR_LILICORR_LAYERS_ATTN_IN_PROJ, "bias", l, {3 * H});
        y.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", b, {H, H});
        y.wo_b = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "bias", b, {H});
        y.wo_s = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "scale", b, {1}, opt);
        y.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", b, {H, M});
        y.ffn_up_b = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "bias", b, {M});
        y.ffn_up_s = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "scale", b, {1}, opt);
        y.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", b, {M, H});
        y.ffn_down_b = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "bias", b, {H});
        y.ffn_down_s = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "scale", b, {1}, opt);
    }
    w.output_norm = tarn_arch_tensor(m, LLM_TENSOR_LILICORR_OUTPUT_NORM, "weight", -1, {H});
    w.anchor_norm = tarn_arch_tensor(m, LLM_TENSOR_LILICORR_ANCHOR_NORM, "weight", -1, {H});
    // The input is three H-wide vectors joined: the candidate's state, its anchor's state and
    // their elementwise product.
    w.factor_in = tarn_arch_tensor(m, LLM_TENSOR_LILICORR_FACTOR_INPUT_PROJ, "weight", -1, {3 * H, H});
    w.factor_in_b = tarn_arch_tensor(m, LLM_TENSOR_LILICORR_FACTOR_INPUT_PROJ, "bias", -1, {H});
    // The outgoing, incoming and anchor heads must share the width F, because transition scores
    // are dot products between their outputs.
    w.out_head = tarn_arch_tensor(m, LLM_TENSOR_LILICORR_OUT_HEAD, "weight", -1, {H, F});
    w.out_head_b = tarn_arch_tensor(m, LLM_TENSOR_LILICORR_OUT_HEAD, "bias", -1, {F});
    w.in_head = tarn_arch_tensor(m, LLM_TENSOR_LILICORR_IN_HEAD, "weight", -1, {H, F});
    w.in_head_b = tarn_arch_tensor(m, LLM_TENSOR_LILICORR_IN_HEAD, "bias", -1, {F});
    w.anchor_out_head = tarn_arch_tensor(m, LLM_TENSOR_LILICORR_ANCHOR_OUT_HEAD, "weight", -1, {H, F});
    w.anchor_out_head_b = tarn_arch_tensor(m, LLM_TENSOR_LILICORR_ANCHOR_OUT_HEAD, "bias", -1, {F});
    load_dflash_tensors(*this);
}

// ---- the graph ----

tarn_model_dflash::graph_lilicorr::graph_lilicorr(const llm_graph_params & params) : graph_base(params) {
    require_unmixed_ubatch();
    // A feature pass ends once its target-embedding input is built: it sets no logits and no
    // lattice here.
    if (is_feature_pass()) {
        build_inp_target_embd();
        return;
    }
    const int64_t n_seqs = (int64_t) ubatch.n_seqs_unq;
    // The lattice is built only for whole blocks that come with state rows: 3 sequences at
    // block_size 8 must bring exactly 24 tokens. The n_seqs > 0 test keeps an empty batch from
    // matching as 0 == 0. Other batches take the plain token pass at the end.
    if (ubatch.embd_state != nullptr && n_seqs > 0 && n_tokens == (int64_t) hparams.block_size * n_seqs) {
        struct nabla_tensor * ids = nabla_new_tensor_1d(ctx0, NABLA_TYPE_I32, n_tokens);
        nabla_set_input(ids);
        nabla_set_name(ids, "inp_tokens");
        res->t_tokens = ids;
        auto inp = std::make_unique<llm_graph_input_embd_h>(n_embd, n_embd);
        inp->tokens = ids;
        inp->h = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, n_embd, n_tokens);
        nabla_set_input(inp->h);
        nabla_set_name(inp->h, "inp_anchor_state");
        // Keep the pointer now: inp is moved into the result on the next line and is null
        // afterwards.
        struct nabla_tensor * anchors = inp->h;
        res->add_input(std::move(inp));
        // The order matters. The lattice reads the logits and hidden rows that build_output leaves
        // in res, and it needs those of all positions, so output rows are reduced only after it.
        build_output(build_denoise_layers(ids));
        build_lilicorr_lattice(target_tok_embd(), anchors);
        keep_output_rows();
        return;
    }
    build_output(build_denoise_layers(build_inp_embd()));
    keep_output_rows();
}

// Ranks K candidates per slot, gives each a state, lets the candidates of a block attend to one
// another and scores neighbouring slots by dot products. A result row holds K ids, then K x K
// scores, then zeros. The score of candidate i after previous candidate j sits at K + j * K + i:
// with K = 4, j = 2, i = 1 it is float 13.
void tarn_model_dflash::graph_lilicorr::build_lilicorr_lattice(struct nabla_tensor * tok_embd,
                                                               struct nabla_tensor * anchors) {
    const lilicorr_weights & w = dm().lilicorr;
    const int64_t nb = n_blocks();
    tarn_graph_require(nb > 0 && n_tokens % nb == 0, "n_blocks > 0 && n_tokens % n_blocks == 0");
    // A logits tensor already cut down to the requested outputs would break the block reshapes
    // below, hence the check for one row per token.
    tarn_graph_require(res->t_logits != nullptr && res->t_logits->ne[1] == n_tokens,
                       "res->t_logits->ne[1] == n_tokens");
    tarn_graph_require(anchors != nullptr && tok_embd != nullptr, "anchors && tok_embd");
    const int64_t BS = hparams.block_size;
    tarn_graph_require(n_tokens / nb == BS, "tokens_per_block == block_size");
    const int64_t E = n_embd;
    const int64_t H = hparams.lilicorr.hidden_size;
    const int64_t K = hparams.lilicorr.candidate_topk;
    const int64_t NH = hparams.lilicorr.n_head;
    const int64_t hd = H / NH;
    const int64_t S = BS - 1;
    const int64_t C = K * S;
    const int64_t N = nb * C;
    const int64_t T = n_tokens;
    const int64_t F = w.out_head->ne[1];
    struct nabla_tensor * logits = res->t_logits;
    const int64_t V = logits->ne[0];
    // the top-k selection would stop the process on a vocabulary smaller than K
    tarn_graph_require(V >= K, "res->t_logits->ne[0] >= candidate_topk");
    if (!nabla_is_contiguous(logits)) {
        logits = nabla_cont(ctx0, logits);
    }

    // candidates in rank order (descending logit) and their probabilities
    struct nabla_tensor * top = nabla_top_k(ctx0, logits, (int) K);   // I32 {K, T}
    // Viewing the logits as {1, V, T} makes each vocabulary entry a row of one float, so get_rows
    // can pick K different entries for each token.
    struct nabla_tensor * top_logits = nabla_get_rows(ctx0, nabla_reshape_3d(ctx0, logits, 1, V, T), top);
    // Rank order is set by this sort, not assumed from top_k. Its result indexes the K picks, not
    // the vocabulary, so the token ids have to be gathered through it.
    struct nabla_tensor * order = nabla_argsort(ctx0, nabla_reshape_2d(ctx0, top_logits, K, T), NABLA_SORT_ORDER_DESC);
    struct nabla_tensor * ids = nabla_get_rows(ctx0, nabla_reshape_3d(ctx0, top, 1, K, T), order);
    ids = nabla_reshape_2d(ctx0, ids, K, T);
    // The softmax runs over the whole vocabulary, so the K probabilities of a slot are not
    // renormalised and may sum to less than 1.
    struct nabla_tensor * probs = nabla_soft_max(ctx0, logits);
    struct nabla_tensor * p = nabla_get_rows(ctx0, nabla_reshape_3d(ctx0, probs, 1, V, T), ids);
    p = nabla_reshape_2d(ctx0, p, K, T);
    // the draft slots 1 .. S of every block
    auto slots = [&](struct nabla_tensor * x) {
        x = nabla_reshape_3d(ctx0, x, x->ne[0], BS, nb);
        // The offset of one row skips the anchor and the block stride is kept: with BS = 8, rows
        // 0, 8 and 16 drop out. The copy makes the result contiguous for the reshapes that follow.
        return nabla_cont(ctx0, nabla_view_3d(ctx0, x, x->ne[0], S, nb, x->nb[1], x->nb[2], x->nb[1]));
    };
    struct nabla_tensor * cand_ids = slots(ids);   // I32 {K, S, nb}
    p = nabla_reshape_2d(ctx0, slots(p), K, S * nb);

    // five features per candidate. A probability that underflows to 0 would make log p -inf and
    // the feature norm NaN for the whole block: the log sees at least the smallest normal float.
    struct nabla_tensor * log_p = nabla_log(ctx0, nabla_clamp(ctx0, p, FLT_MIN, FLT_MAX));
    // Element 0 of each column is the top candidate because of the sort, so the ratio is 0 for
    // rank 0 and at most 0 for the rest. Probabilities 0.6 and 0.15 give ln 0.25, about -1.39.
    struct nabla_tensor * log_p0 = nabla_cont(ctx0, nabla_view_2d(ctx0, log_p, 1, S * nb, log_p->nb[1], 0));
    struct nabla_tensor * log_ratio = nabla_sub(ctx0, log_p, log_p0);
    struct nabla_tensor * rank = nabla_arange(ctx0, 0.0f, (float) K, 1.0f);   // {K}
    // Spreads the ranks over 0 to 1: K = 5 gives 0, 0.25, 0.5, 0.75, 1. The K > 1 test avoids
    // dividing by zero when there is a single candidate.
    struct nabla_tensor * rank_frac = nabla_scale(ctx0, rank, K > 1 ? 1.0f / (float) (K - 1) : 0.0f);
    // step is 0 for rank 0 and 1 for higher ranks, so scaling by -1 and adding 1 marks just the
    // top candidate with 1.
    struct nabla_tensor * is_first = nabla_scale_bias(ctx0, nabla_step(ctx0, rank), -1.0f, 1.0f);
    auto feature = [&](struct nabla_tensor * x) {
        // The rank features are one column of K values and are repeated for each slot; the
        // probability features already have a column per slot.
        if (x->ne[1] != S * nb) {
            x = nabla_repeat_4d(ctx0, x, K, S * nb, 1, 1);
        }
        return nabla_reshape_2d(ctx0, x, 1, N);
    };
    // The order log p, p, log ratio, rank fraction, first flag must stay: feat_norm and feat_up
    // hold weights by feature position.
    struct nabla_tensor * feats = feature(log_p);
    for (struct nabla_tensor * f : {p, log_ratio, rank_frac, is_first}) {
        feats = nabla_concat(ctx0, feats, feature(f), 0);
    }   // {5, N}

    // the initial candidate state {H, N}
    struct nabla_tensor * x = nabla_get_rows(ctx0, tok_embd, nabla_reshape_1d(ctx0, cand_ids, N));
    if (w.token_proj != nullptr) {
        x = nabla_add(ctx0, build_lora_mm(w.token_proj, x, w.token_proj_s), w.token_proj_b);
    }
    // A slot has one hidden row from the token pass, which its K candidates share, so it is
    // projected once and then repeated K times. The flattened order is rank fastest, then slot,
    // then block, the same as that of cand_ids.
    struct nabla_tensor * pass = slots(res->t_embd);   // {E, S, nb}
    pass = build_lora_mm(w.pass_hidden_proj, nabla_reshape_2d(ctx0, pass, E, S * nb), w.pass_hidden_proj_s);
    pass = nabla_add(ctx0, pass, w.pass_hidden_proj_b);
    pass = nabla_repeat_4d(ctx0, nabla_reshape_3d(ctx0, pass, H, 1, S * nb), H, K, S * nb, 1);
    x = nabla_add(ctx0, x, nabla_reshape_2d(ctx0, pass, H, N));
    struct nabla_tensor * f =
        nabla_add(ctx0, nabla_mul(ctx0, nabla_norm(ctx0, feats, 1e-5f), w.feat_norm), w.feat_norm_b);
    f = nabla_silu(ctx0, nabla_add(ctx0, build_lora_mm(w.feat_up, f), w.feat_up_b));
    f = nabla_add(ctx0, build_lora_mm(w.feat_down, f), w.feat_down_b);
    x = nabla_add(ctx0, x, f);
    // The slot vector is repeated over the ranks and the rank vector broadcasts over the slots,
    // giving {H, K, S}; the next add broadcasts that over the blocks, so all blocks share it.
    struct nabla_tensor * pos_embd =
        nabla_add(ctx0, nabla_repeat_4d(ctx0, nabla_reshape_3d(ctx0, w.slot_embd, H, 1, S), H, K, S, 1),
                  nabla_reshape_3d(ctx0, w.rank_embd, H, K, 1));
    x = nabla_add(ctx0, nabla_reshape_4d(ctx0, x, H, K, S, nb), pos_embd);
    x = nabla_reshape_2d(ctx0, x, H, N);

    // the anchor's state row of every block {H, nb}
    struct nabla_tensor * ctx = nabla_reshape_3d(ctx0, anchors, E, BS, nb);
    // Stepping by nb[2] takes row 0 of each block. The state rows of the other positions are not
    // used.
    ctx = nabla_cont(ctx0, nabla_view_2d(ctx0, ctx, E, nb, ctx->nb[2], 0));
    ctx = nabla_add(ctx0, build_lora_mm(w.context_proj, ctx, w.context_proj_s), w.context_proj_b);

    // attention among the candidates of each block, none across blocks
    const float kq_scale = 1.0f / std::sqrt((float) hd);
    auto rms = [&](struct nabla_tensor * v, struct nabla_tensor * weight) {
        return nabla_mul(ctx0, nabla_rms_norm(ctx0, v, norm_rms_eps), weight);
    };
    // These layers are pre-norm: attention and feed-forward each read a normed copy and add their
    // output to x. No causal mask is built, so a candidate can also draw on later slots.
    for (const lilicorr_layer & y : w.layers) {
        struct nabla_tensor * qkv = nabla_add(ctx0, build_lora_mm(y.in_proj, rms(x, y.attn_norm)), y.in_proj_b);
        const size_t es = nabla_element_size(qkv);
        auto part = [&](int64_t i) {   // {hd, C, NH, nb}
            // Reads one third of the fused projection as heads without copying it first. With H =
            // 256 and 4 heads, hd is 64 and the parts start at floats 0, 256 and 512 of each row.
            struct nabla_tensor * v = nabla_view_4d(ctx0, qkv, hd, NH, C, nb, (size_t) hd * es, qkv->nb[1],
                                                    qkv->nb[1] * (size_t) C, (size_t) (i * H) * es);
            return nabla_cont(ctx0, nabla_permute(ctx0, v, 0, 2, 1, 3));
        };
        struct nabla_tensor * q = part(0);
        struct nabla_tensor * k = part(1);
        struct nabla_tensor * v = part(2);
        struct nabla_tensor * kq = nabla_mul_mat(ctx0, k, q);   // {C keys, C queries, NH, nb}
        // The learned bias takes the mask's place. It has no block dimension, so the same bias
        // serves all blocks.
        kq = nabla_soft_max_ext(ctx0, kq, w.attn_bias, kq_scale, 0.0f);
        // out_prod sums over the second dimension of both inputs. Transposing the weights puts the
        // keys there, so each query gets the weighted sum of the values.
        struct nabla_tensor * o = nabla_out_prod(ctx0, v, nabla_cont(ctx0, nabla_transpose(ctx0, kq)));
        o = nabla_cont(ctx0, nabla_permute(ctx0, o, 0, 2, 1, 3));   // {hd, NH, C, nb}
        o = nabla_reshape_2d(ctx0, o, H, N);
        x = nabla_add(ctx0, x, nabla_add(ctx0, build_lora_mm(y.wo, o, y.wo_s), y.wo_b));
        struct nabla_tensor * u = build_lora_mm(y.ffn_up, rms(x, y.ffn_norm), y.ffn_up_s);
        u = nabla_silu(ctx0, nabla_add(ctx0, u, y.ffn_up_b));
        x = nabla_add(ctx0, x, nabla_add(ctx0, build_lora_mm(y.ffn_down, u, y.ffn_down_s), y.ffn_down_b));
    }

    // factor vectors: outgoing and incoming per candidate, outgoing for each anchor
    struct nabla_tensor * r = rms(x, w.output_norm);
    struct nabla_tensor * c = rms(ctx, w.anchor_norm);   // {H, nb}
    struct nabla_tensor * c_all = nabla_repeat_4d(ctx0, nabla_reshape_3d(ctx0, c, H, 1, nb), H, C, nb, 1);
    c_all = nabla_reshape_2d(ctx0, c_all, H, N);
    // The product term gives the next projection a direct interaction between a candidate and its
    // anchor, beside the two plain states.
    struct nabla_tensor * joint = nabla_concat(ctx0, nabla_concat(ctx0, r, c_all, 0), nabla_mul(ctx0, r, c_all), 0);
    struct nabla_tensor * u = nabla_silu(ctx0, nabla_add(ctx0, build_lora_mm(w.factor_in, joint), w.factor_in_b));
    const float eps = hparams.lilicorr.vector_eps;
    // Unit-length vectors turn the dot products below into cosines between -1 and 1, so after
    // scaling a score stays within logit_scale in magnitude. eps covers a vector of nearly zero
    // length.
    auto head = [&](struct nabla_tensor * weight, struct nabla_tensor * bias, struct nabla_tensor * in) {
        return nabla_l2_norm(ctx0, nabla_add(ctx0, build_lora_mm(weight, in), bias), eps);
    };
    struct nabla_tensor * out = nabla_reshape_4d(ctx0, head(w.out_head, w.out_head_b, u), F, K, S, nb);
    struct nabla_tensor * in = nabla_reshape_4d(ctx0, head(w.in_head, w.in_head_b, u), F, K, S, nb);
    struct nabla_tensor * anchor_out =
        nabla_reshape_3d(ctx0, head(w.anchor_out_head, w.anchor_out_head_b, c), F, 1, nb);

    // slot 1 after the anchor (group 0 only), slot s after each candidate j of slot s - 1
    struct nabla_tensor * in1 = nabla_cont(ctx0, nabla_view_3d(ctx0, in, F, K, nb, in->nb[1], in->nb[3], 0));
    struct nabla_tensor * scores = nabla_reshape_2d(ctx0, nabla_mul_mat(ctx0, in1, anchor_out), K, nb);
    // The anchor is a single predecessor, so slot 1 has K scores; zeros fill the other groups to
    // keep all rows K x K wide. With K = 4 that is 4 scores and 12 zeros.
    scores = nabla_reshape_3d(ctx0, nabla_pad(ctx0, scores, (int) (K * K - K), 0, 0, 0), K * K, 1, nb);
    // With block_size 2 there is just one slot, and no pair of neighbouring slots to score.
    if (S > 1) {
        struct nabla_tensor * in_s =
            nabla_cont(ctx0, nabla_view_4d(ctx0, in, F, K, S - 1, nb, in->nb[1], in->nb[2], in->nb[3], in->nb[2]));
        // The incoming vectors start at slot 2 and the outgoing ones at slot 1, so equal indices
        // pair a slot with the one before it. Seven slots give six pairs.
        struct nabla_tensor * out_prev =
            nabla_cont(ctx0, nabla_view_4d(ctx0, out, F, K, S - 1, nb, out->nb[1], out->nb[2], out->nb[3], 0));
        struct nabla_tensor * next = nabla_mul_mat(ctx0, in_s, out_prev);   // {K (i), K (j), S - 1, nb}
        scores = nabla_concat(ctx0, scores, nabla_reshape_3d(ctx0, next, K * K, S - 1, nb), 1);
    }
    scores = nabla_scale(ctx0, scores, hparams.lilicorr.logit_scale);   // {K K, S, nb}

    // rows: ids, scores, zeros; an all-zero row for each anchor position
    struct nabla_tensor * rows = nabla_concat(ctx0, nabla_cast(ctx0, cand_ids, NABLA_TYPE_F32), scores, 0);
    // Pads the end of each row to E and puts one zero row before the slots of a block, which makes
    // S rows BS again. The load check keeps the first amount from going negative: E = 1024 and K =
    // 16 leave 752. The ids share the row as floats, exact up to 2^24.
    rows = nabla_pad_ext(ctx0, rows, 0, (int) (E - K * (K + 1)), 1, 0, 0, 0, 0, 0);
    // Row t now belongs to token t of the batch, so slot s of a block is s rows after its anchor.
    rows = nabla_reshape_2d(ctx0, rows, E, T);
    cb(rows, "lilicorr_lattice", -1);
    nabla_set_output(rows);
    res->t_h_nextn = rows;
    // The logits do not depend on the lattice, so it has to be added to the graph explicitly or it
    // would not be computed.
    nabla_graph_expand(gf, rows);
}
