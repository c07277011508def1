// "minimax-01": a hybrid expert decoder. Most layers run lightning attention, a linear attention
// whose per-sequence state (a key-by-value matrix per head) decays by a per-head factor each token;
// every few layers run softmax attention with rope over the KV cache. A micro-batch is one block
// per sequence: an intra-block part under a causal decay table, an inter-block part reading the
// stored state, and the decayed state plus the block's keys and values written back. Both residual
// branches add the normalised activations scaled, not the raw input.
#include "minimax.h"
#include "memory/tarn-memory-hybrid.h"
#include "memory/tarn-memory-recurrent.h"
#include "loader/tarn-model-loader.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Tables of a graph without lightning layers are never allocated.
bool is_allocated(const struct nabla_tensor * t) { return t != nullptr && t->buffer != nullptr; }

// Converts the message to a std::string before joining, because adding two C string pointers would
// not compile. A failed check leaves the graph constructor by exception, so no partly built graph
// is returned.
void require(bool ok, const char * what) {
    if (!ok) {
        throw std::runtime_error(std::string("minimax-01: ") + what);
    }
}

}   // namespace

// One slope per head, as a geometric series whose first term equals its ratio. With 8 heads log2
// gives 3, the inner power is 1 and base is 0.5, so the slopes run 0.5, 0.25 and so on down to
// 1/256. With 64 heads base is 2^-0.125, about 0.917, and the last slope is again 1/256: more
// heads only space the same range more finely.
std::vector<float> tarn_la_slopes(int64_t n_head) {
    const float base = std::pow(2.0f, -std::pow(2.0f, -(std::log2((float) n_head) - 3.0f)));
    std::vector<float> s((size_t) n_head);
    for (int64_t h = 0; h < n_head; h++) {
        // The exponent starts at 1, since an exponent of 0 would give the first head a slope of 1
        // whatever the head count.
        s[(size_t) h] = std::pow(base, (float) (h + 1));
    }
    return s;
}

// Scales the head slopes per layer, falling in a straight line from the first layer to the last.
// With 80 layers, layer 0 gets 1.00001 and layer 79 gets 0.00001, so early layers forget fast and
// late ones hardly at all. The small addend keeps the factor above zero, which the graph relies
// on: it multiplies a table holding -INFINITY by this factor, and -INFINITY times 0 would be NaN.
float tarn_la_slope_factor(uint32_t il, uint32_t n_layer) {
    // one layer would divide 0 by 0: it decays like a first layer
    if (n_layer <= 1) {
        return (float) (1.0 + 1e-5);
    }
    return (float) (1.0 - (double) il / (double) (n_layer - 1) + 1e-5);
}

// ---- the decay tables ----

void llm_graph_input_la::set_input(const tarn_ubatch * ubatch) {
    // The tables hold exponents, not decays: the graph multiplies them by each layer's factor and
    // takes the exponential there, so one set of inputs serves every lightning layer. The slopes
    // do not depend on the micro-batch and are uploaded before the early return below.
    const int64_t H = hparams.n_head(0);
    const std::vector<float> s = tarn_la_slopes(H);
    if (is_allocated(slopes)) {
        nabla_backend_tensor_set(slopes, s.data(), 0, s.size() * sizeof(float));
    }
    const int64_t S = ubatch->n_seqs;
    const int64_t T = ubatch->n_seq_tokens;
    if (S == 0 || T == 0 || ubatch->pos == nullptr) {
        return;
    }
    // the smallest position of each distinct sequence (a token counts for its first id)
    std::vector<int32_t> min_pos(std::max<uint32_t>(1, ubatch->n_seqs_unq), INT_MAX);
    // Maps a token to the dense index of its first sequence id. A negative index falls back to 0,
    // which is why min_pos above is given at least one entry.
    auto seq_of = [&](int64_t tok) {
        const int32_t i = ubatch->seq_idx[ubatch->seq_id[tok][0]];
        return i < 0 ? 0 : i;
    };
    // This pass has to finish over the whole micro-batch before any offset is taken, since a
    // smaller position of the same sequence may come later.
    for (uint32_t i = 0; i < ubatch->n_tokens; i++) {
        int32_t & m = min_pos[(size_t) seq_of(i)];
        m = std::min(m, (int32_t) ubatch->pos[i]);
    }
    // The host buffers follow the layouts of the graph inputs, first dimension fastest: [1, H, T,
    // S] for the query and key tables and [T, T, H, S] for the pairwise one. The index formulas
    // below and the tensor shapes in the graph constructor must change together.
    std::vector<float> qd((size_t) (H * T * S)), kd((size_t) (H * T * S));
    std::vector<float> dd((size_t) (T * T * H * S));
    for (int64_t sg = 0; sg < S; sg++) {
        for (int64_t i = 0; i < T; i++) {
            const int64_t tok = sg * T + i;
            // The offset of the token inside its block, 0 for the earliest position. The token
            // index assumes the micro-batch lists its tokens sequence by sequence, T at a time.
            const int64_t o = (int64_t) ubatch->pos[tok] - min_pos[(size_t) seq_of(tok)];
            for (int64_t h = 0; h < H; h++) {
                const size_t at = (size_t) (h + H * (i + T * sg));
                // The stored state stands at the last token before the block, so the query at
                // offset o is o + 1 steps away from it, while a key is T - 1 - o steps from the
                // block's end. With T = 4 the first token gets -s for its query and -3s for its
                // key, the last -4s and 0. The two halves add up across blocks: a key at offset 2
                // is stored one step old, and the next block's first query adds one more, which is
                // the true distance of 2.
                qd[at] = -s[(size_t) h] * (float) (o + 1);
                kd[at] = -s[(size_t) h] * (float) (T - 1 - o);
            }
        }
        for (int64_t h = 0; h < H; h++) {
            for (int64_t i = 0; i < T; i++) {
                const tarn_pos pi = ubatch->pos[sg * T + i];
                for (int64_t j = 0; j < T; j++) {
                    const tarn_pos pj = ubatch->pos[sg * T + j];
                    // Key index j runs fastest, then query i, matching the product the graph
                    // multiplies this with. A later key gets -INFINITY, which the exponential
                    // turns into a weight of 0, and a token's own key gets 0, a weight of 1. For
                    // positions 7 and 5 the exponent is -2s.
                    dd[(size_t) (j + T * (i + T * (h + H * sg)))] =
                        pi >= pj ? -s[(size_t) h] * (float) (pi - pj) : -INFINITY;
                }
            }
        }
    }
    if (is_allocated(q_decay_exp)) {
        nabla_backend_tensor_set(q_decay_exp, qd.data(), 0, qd.size() * sizeof(float));
    }
    if (is_allocated(k_decay_exp)) {
        nabla_backend_tensor_set(k_decay_exp, kd.data(), 0, kd.size() * sizeof(float));
    }
    if (is_allocated(diag_decay_exp)) {
        nabla_backend_tensor_set(diag_decay_exp, dd.data(), 0, dd.size() * sizeof(float));
    }
}

// The block length is more than a tensor dimension here: the graph also bakes it in as the
// constant -T that decays the stored state. A graph built for T = 1 would age the state by one
// step when given a block of 4, so another length has to force a rebuild.
bool llm_graph_input_la::can_reuse(const llm_graph_params & params) {
    const int64_t T = params.ubatch.n_seq_tokens;
    return q_decay_exp != nullptr && k_decay_exp != nullptr && diag_decay_exp != nullptr && q_decay_exp->ne[2] == T &&
           k_decay_exp->ne[2] == T && diag_decay_exp->ne[1] == T;
}

// ---- loading ----

void tarn_model_minimax_01::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    ml.get_key(LLM_KV_RESIDUAL_SCALE, hparams.f_residual_scale);
    hparams.n_embd_head_linear = hparams.n_embd_head_k_full;
    // An explicit per-layer list in the file wins. The interval rule below is used only when that
    // optional key is absent, and the interval itself stays at 8 when its own key is absent too.
    if (!ml.get_key_or_arr(LLM_KV_ATTENTION_RECURRENT_LAYERS, hparams.recurrent_layer_arr, hparams.n_layer_all,
                           false)) {
        uint32_t interval = 8;
        ml.get_key(LLM_KV_FULL_ATTENTION_INTERVAL, interval, false);
        // the layer pattern divides by the interval
        if (interval == 0) {
            throw std::runtime_error("minimax-01: " + ml.kv(LLM_KV_FULL_ATTENTION_INTERVAL) + " must be positive");
        }
        for (uint32_t il = 0; il < hparams.n_layer_all; il++) {
            // Marks lightning layers with 1. With an interval of 8, layers 7, 15 and 23 get 0 and
            // run softmax attention; an interval of 1 makes every layer a softmax layer. Entries
            // past n_layer() are set to 0.
            hparams.recurrent_layer_arr[il] = il < hparams.n_layer() && (il + 1) % interval != 0 ? 1 : 0;
        }
    }
    type = tarn_size_label(hparams.n_layer(), {{80, "456B"}});
}

void tarn_model_minimax_01::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    // Head count, head size and feed-forward width are read from layer 0 and applied to the
    // tensors of all layers, so the shapes below hold only for a model that is uniform in them.
    const int64_t H = hparams.n_head(0);
    const int64_t Dh = hparams.n_embd_head_k(0);
    const int64_t n_ff = hparams.n_ff(0);
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    tarn_create_tied_output(m, n_embd, n_vocab);
    // Sized by the full layer count so that it can be indexed with the same il as layers. Softmax
    // layers keep an empty entry, because only the lightning branch fills it and only that branch
    // of the graph reads it.
    la.assign(hparams.n_layer_all, la_layer());
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        if (hparams.is_recr((uint32_t) il)) {
            la[il].attn_norm_2 = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM_2, "weight", il, {H * Dh});
            // One matrix yields query, key and value together, hence the factor 3. The graph cuts
            // its output per head, so the rows must be ordered as Q, K, V of head 0, then Q, K, V
            // of head 1, and so on.
            layer.wqkv = tarn_arch_tensor(m, LLM_TENSOR_ATTN_QKV, "weight", il, {n_embd, 3 * H * Dh});
            la[il].attn_gate = tarn_arch_tensor(m, LLM_TENSOR_ATTN_GATE, "weight", il, {n_embd, H * Dh});
        } else {
            create_tensor_qkv(m, layer, il, n_embd, H * Dh, hparams.n_embd_k_gqa(0), hparams.n_embd_v_gqa(0), 0);
        }
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {H * Dh, n_embd});
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        tarn_create_routed_experts(m, layer, il, n_ff);
    }
}

std::unique_ptr<llm_graph_context> tarn_model_minimax_01::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

// ---- the graph ----

tarn_model_minimax_01::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    const auto * m = static_cast<const tarn_model_minimax_01 *>(model);
    const int64_t H = hparams.n_head(0);
    const int64_t Dh = hparams.n_embd_head_k(0);
    const int64_t T = ubatch.n_seq_tokens;
    const int64_t S = ubatch.n_seqs;
    // The lightning state is reshaped to a square of Dh by Dh per head and the joint projection is
    // cut into three equal parts, so different key and value sizes could not be represented.
    require(hparams.n_embd_head_v(0) == Dh, "the value head size must equal the key head size");
    require(S > 0, "the micro-batch holds no sequence");
    require(ubatch.equal_seqs(), "the micro-batch must be split into equal sequences");
    // Every reshape between n_tokens rows and [T, S] below depends on this equality, as does the
    // token numbering used when the tables are filled.
    require(T * S == n_tokens, "the micro-batch must be split into equal sequences");
    tarn_require_memory(*this);
    const float kq_scale = 1.0f / std::sqrt((float) Dh);
    const float rscale = hparams.f_residual_scale;

    struct nabla_tensor * inpL = build_inp_embd(model->tok_embd, 1.0f);
    llm_graph_input_mem_hybrid * inp_hybrid = build_inp_mem_hybrid();
    bool any_softmax = false;
    for (uint32_t il = 0; il < n_layer; il++) {
        any_softmax = any_softmax || !hparams.is_recr(il);
    }
    // positions feed only the rope of softmax layers; an unused input would never be allocated
    struct nabla_tensor * inp_pos = any_softmax ? build_inp_pos() : nullptr;
    struct nabla_tensor * inp_out_ids = build_inp_out_ids();

    auto inp_la = std::make_unique<llm_graph_input_la>(hparams);
    inp_la->slopes = nabla_new_tensor_1d(ctx0, NABLA_TYPE_F32, H);
    // The leading dimension of 1 lets one factor per head, token and sequence broadcast over all
    // Dh values of a query or key.
    inp_la->q_decay_exp = nabla_new_tensor_4d(ctx0, NABLA_TYPE_F32, 1, H, T, S);
    inp_la->k_decay_exp = nabla_new_tensor_4d(ctx0, NABLA_TYPE_F32, 1, H, T, S);
    inp_la->diag_decay_exp = nabla_new_tensor_4d(ctx0, NABLA_TYPE_F32, T, T, H, S);
    nabla_set_name(inp_la->slopes, "slopes");
    nabla_set_name(inp_la->q_decay_exp, "q_decay_exp");
    nabla_set_name(inp_la->k_decay_exp, "k_decay_exp");
    nabla_set_name(inp_la->diag_decay_exp, "diag_decay_exp");
    for (struct nabla_tensor * t : {inp_la->slopes, inp_la->q_decay_exp, inp_la->k_decay_exp, inp_la->diag_decay_exp}) {
        nabla_set_input(t);
    }
    // The result object takes ownership of the input; la_in is a borrowed pointer, kept so that
    // the layers can reach the tables after the move.
    llm_graph_input_la * la_in = static_cast<llm_graph_input_la *>(res->add_input(std::move(inp_la)));

    llm_graph_input_rs * inp_rs = inp_hybrid->get_recr();
    const tarn_memory_recurrent_context * rctx = inp_rs->mctx;

    // Its own loop: most layers run lightning attention with a decaying state, and residuals add normed rows.
    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[il];
        if ((size_t) il < res->t_layer_inp.size()) {
            res->t_layer_inp[il] = inpL;
        }
        struct nabla_tensor * h = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(h, "attn_norm", il);
        struct nabla_tensor * a = nullptr;
        if (!hparams.is_recr((uint32_t) il)) {
            llm_graph_qkv qkv;
            build_qkv_simple(qkv, layer, h, Dh, n_head, n_head_kv, il);
            struct nabla_tensor * Q = build_rope(qkv.Q, inp_pos, il);
            cb(Q, "Qcur", il);
            struct nabla_tensor * K = build_rope(qkv.K, inp_pos, il);
            cb(K, "Kcur", il);
            cb(qkv.V, "Vcur", il);
            a = build_attn(inp_hybrid->get_attn(), layer.wo, nullptr, layer.wo_s, Q, K, qkv.V, nullptr, nullptr,
                           nullptr, kq_scale, il);
        } else {
            const la_layer & w = m->la[il];
            if (hparams.n_embd_r() > 0) {
                // the recurrent memory's r state: kept consistent, not read
                nabla_graph_expand(gf, build_rs(inp_rs, rctx->get_r_l(il), (int32_t) hparams.n_embd_r(), (int32_t) S));
            }
            // Decay for a distance of n tokens is exp(-slope * u * n). The same u scales the
            // slopes and all three tables, which keeps the decay inside a block consistent with
            // the decay of the stored state.
            const float u = tarn_la_slope_factor((uint32_t) il, (uint32_t) n_layer);
            struct nabla_tensor * slope_rate = nabla_scale(ctx0, la_in->slopes, u);
            cb(slope_rate, "slope_rate", il);

            struct nabla_tensor * hb = nabla_reshape_4d(ctx0, h, n_embd, T, 1, S);
            struct nabla_tensor * qkv = build_lora_mm(layer.wqkv, hb);
            cb(qkv, "QKVcur", il);
            // The activation runs on the joint projection before it is cut, so queries, keys and
            // values all pass through it.
            qkv = nabla_silu(ctx0, qkv);
            cb(qkv, "QKVcur_silu", il);
            qkv = nabla_reshape_4d(ctx0, qkv, 3 * Dh, H, T, S);
            const size_t es = nabla_element_size(qkv);
            // The three views share the strides of the joint tensor and differ only in their
            // start. With Dh = 128 a head's row holds 384 values: Q starts at 0, K at 128 and V at
            // 256. The views are therefore not contiguous, and the permuted forms below are made
            // so with nabla_cont before they enter a matrix product.
            struct nabla_tensor * Q = nabla_view_4d(ctx0, qkv, Dh, H, T, S, qkv->nb[1], qkv->nb[2], qkv->nb[3], 0);
            struct nabla_tensor * K =
                nabla_view_4d(ctx0, qkv, Dh, H, T, S, qkv->nb[1], qkv->nb[2], qkv->nb[3], (size_t) Dh * es);
            struct nabla_tensor * V =
                nabla_view_4d(ctx0, qkv, Dh, H, T, S, qkv->nb[1], qkv->nb[2], qkv->nb[3], (size_t) (2 * Dh) * es);
            cb(Q, "Qcur", il);
            cb(K, "Kcur", il);
            cb(V, "Vcur", il);

            struct nabla_tensor * s_all = rctx->get_s_l(il);
            const int64_t n_embd_s = hparams.n_embd_s();
            struct nabla_tensor * kv_old = build_rs(inp_rs, s_all, (int32_t) n_embd_s, (int32_t) S);
            // Works only if the state row of a sequence holds exactly Dh * Dh * H values. The
            // first dimension is the key side, the second the value side.
            kv_old = nabla_reshape_4d(ctx0, kv_old, Dh, Dh, H, S);
            cb(kv_old, "kv_old", il);

            struct nabla_tensor * q_decay = nabla_exp(ctx0, nabla_scale(ctx0, la_in->q_decay_exp, u));
            cb(q_decay, "q_decay", il);
            struct nabla_tensor * k_decay = nabla_exp(ctx0, nabla_scale(ctx0, la_in->k_decay_exp, u));
            cb(k_decay, "k_decay", il);
            struct nabla_tensor * diag_decay = nabla_exp(ctx0, nabla_scale(ctx0, la_in->diag_decay_exp, u));
            cb(diag_decay, "diag_decay", il);

            // what the stored state gives every query
            struct nabla_tensor * q_s = nabla_mul(ctx0, Q, q_decay);
            cb(q_s, "q_s", il);
            struct nabla_tensor * q_s_trans = nabla_cont(ctx0, nabla_permute(ctx0, q_s, 0, 2, 1, 3));
            cb(q_s_trans, "q_s_trans", il);
            // The product sums over the key side of the state, so each query gets a value-sized
            // row without any stored key being revisited. The cost does not grow with the length
            // of the past.
            struct nabla_tensor * none_diag = nabla_mul_mat(ctx0, kv_old, q_s_trans);   // [Dh, T, H, S]
            cb(none_diag, "qkv_none_diag", il);

            // the block itself under the causal decay
            struct nabla_tensor * q_trans = nabla_cont(ctx0, nabla_permute(ctx0, Q, 0, 2, 1, 3));
            cb(q_trans, "q_trans", il);
            struct nabla_tensor * k_trans = nabla_cont(ctx0, nabla_permute(ctx0, K, 0, 2, 1, 3));
            cb(k_trans, "k_trans", il);
            struct nabla_tensor * qk = nabla_mul_mat(ctx0, k_trans, q_trans);   // [T(j), T(i), H, S]
            cb(qk, "qk", il);
            struct nabla_tensor * qk_s = nabla_mul(ctx0, qk, diag_decay);
            cb(qk_s, "qk_s", il);
            struct nabla_tensor * v_trans = nabla_cont(ctx0, nabla_permute(ctx0, V, 1, 2, 0, 3));   // [T, Dh, H, S]
            cb(v_trans, "v_trans", il);
            struct nabla_tensor * diag = nabla_mul_mat(ctx0, v_trans, qk_s);   // [Dh, T, H, S]
            cb(diag, "qkv_diag", il);
            struct nabla_tensor * o = nabla_add(ctx0, none_diag, diag);
            cb(o, "qkv", il);
            // Puts the read of the old state into the graph ahead of the copy that overwrites it
            // further down. Moving this after that copy could let the block's output see its own
            // keys and values twice.
            nabla_graph_expand(gf, o);

            // the state after the block
            struct nabla_tensor * neg = nabla_scale(ctx0, slope_rate, -(float) T);
            cb(neg, "slopes_neg", il);
            struct nabla_tensor * block_decay = nabla_exp(ctx0, neg);
            cb(block_decay, "block_decay", il);
            block_decay = nabla_reshape_3d(ctx0, block_decay, 1, 1, H);
            cb(block_decay, "block_decay_3d", il);
            struct nabla_tensor * kv_old_s = nabla_mul(ctx0, kv_old, block_decay);
            cb(kv_old_s, "kv_old_s", il);
            struct nabla_tensor * kad = nabla_mul(ctx0, K, k_decay);
            cb(kad, "k_after_decay", il);
            kad = nabla_cont(ctx0, nabla_permute(ctx0, kad, 1, 2, 0, 3));   // [T, Dh, H, S]
            cb(kad, "k_after_decay_trans", il);
            // Sums the outer products of key and value over the block's T tokens, each key already
            // aged to the block's end. The key side comes first, as in kv_old, so that the two can
            // be added.
            struct nabla_tensor * kv_cur = nabla_mul_mat(ctx0, kad, v_trans);   // [Dh(k), Dh(v), H, S]
            cb(kv_cur, "kv_cur", il);
            struct nabla_tensor * kv_new = nabla_add(ctx0, kv_old_s, kv_cur);
            cb(kv_new, "kv_new", il);
            // Writes S consecutive state rows starting at the memory's head, so the sequences of
            // the micro-batch must occupy neighbouring rows in that order.
            struct nabla_tensor * dst = nabla_view_1d(
                ctx0, s_all, n_embd_s * S, (size_t) (n_embd_s * rctx->get_head()) * nabla_element_size(s_all));
            nabla_graph_expand(gf, nabla_cpy(ctx0, kv_new, dst));

            // gated, normalised output
            struct nabla_tensor * op = nabla_cont(ctx0, nabla_permute(ctx0, o, 0, 2, 1, 3));   // [Dh, H, T, S]
            cb(op, "qkv_permuted", il);
            // Heads are joined before the norm, so attn_norm_2 scales all heads of a token
            // together rather than one by one.
            op = nabla_reshape_4d(ctx0, op, Dh * H, T, 1, S);
            op = build_norm(op, w.attn_norm_2, nullptr, LLM_NORM_RMS, il);
            cb(op, "qkv_norm", il);
            // The gate is computed from the layer's normalised input, not from the attention
            // result, and multiplies that result before the output projection.
            struct nabla_tensor * g = build_lora_mm(w.attn_gate, hb);
            cb(g, "g", il);
            g = nabla_sigmoid(ctx0, g);
            cb(g, "g_sigm", il);
            a = build_lora_mm(layer.wo, nabla_mul(ctx0, g, op), layer.wo_s);
            cb(a, "attn_out", il);
            a = nabla_reshape_2d(ctx0, a, n_embd, n_tokens);
            cb(a, "attn_out", il);
        }
        // Keeps only the tokens whose output is wanted. Both summands must lose the same rows or
        // the addition below would not match. The state update is already in the graph by then, so
        // dropped tokens still count in it.
        if (il == (int) n_layer - 1 && inp_out_ids != nullptr) {
            a = nabla_get_rows(ctx0, a, inp_out_ids);
            h = nabla_get_rows(ctx0, h, inp_out_ids);
        }
        struct nabla_tensor * hs = nabla_scale(ctx0, h, rscale);
        cb(hs, "residual_scaled_attn", il);
        struct nabla_tensor * ffn_inp = nabla_add(ctx0, a, hs);
        cb(ffn_inp, "ffn_inp", il);
        struct nabla_tensor * f = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
        cb(f, "ffn_norm", il);
        struct nabla_tensor * moe = build_moe_ffn(
            f, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps, nullptr, n_expert,
            n_expert_used, LLM_FFN_SILU, true, hparams.expert_weights_scale, TARN_EXPERT_GATING_FUNC_SOFTMAX, il);
        cb(moe, "ffn_moe_out", il);
        struct nabla_tensor * fs = nabla_scale(ctx0, f, rscale);
        cb(fs, "residual_scaled_ffn", il);
        struct nabla_tensor * cur = nabla_add(ctx0, moe, fs);
        cb(cur, "ffn_out", il);
        cur = build_cvec(cur, il);
        cb(cur, "l_out", il);
        inpL = cur;
    }

    struct nabla_tensor * cur = build_norm(inpL, model->output_norm, nullptr, LLM_NORM_RMS, -1);
    cb(cur, "result_norm", -1);
    res->t_embd = cur;
    cur = build_lora_mm(model->output, cur);
    cb(cur, "result_output", -1);
    res->t_logits = cur;
}

// The extern is needed because a const object at namespace scope would otherwise be visible in
// this source file only.
extern const tarn_arch_record tarn_arch_record_minimax_01 = {{LLM_ARCH_MINIMAX_01},
                                                             tarn_arch_make<tarn_model_minimax_01>};
