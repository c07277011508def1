// Attention builders of the graph-building context: Q, K and V projections, rotary embedding, the
// attention inputs of each memory kind, the attention core (one flash node or the explicit
// product, soft-max and product) and the attention over each memory.
#include "loader/tarn-arch.h"
#include "tarn-graph-context.h"
#include "base/tarn-impl.h"
#include "memory/tarn-kv-cache-iswa.h"
#include "memory/tarn-kv-cache-dsa.h"
#include "memory/tarn-kv-cache-dsv4-inputs.h"
#include "memory/tarn-kv-cache-msa.h"
#include "memory/tarn-memory-hybrid.h"
#include "loader/tarn-model.h"

#include <cmath>
#include <cstdint>
#include <memory>

namespace {

// Ends every member of the attention family: name, output projection and its bias.
struct nabla_tensor * finish_attn(const llm_graph_context & g, struct nabla_tensor * cur, struct nabla_tensor * wo,
                                  struct nabla_tensor * wo_b, struct nabla_tensor * wo_s) {
    // Projection comes first and the bias second. Each is optional on its own, so with both null
    // the attention result goes back unchanged, which build_attn_hybrid_iswa_rel relies on by
    // passing three nulls.
    if (wo != nullptr) {
        cur = g.build_lora_mm(wo, cur, wo_s, 0);
    }
    if (wo_b != nullptr) {
        cur = nabla_add(g.ctx0, cur, wo_b);
    }
    return cur;
}

// A negative layer, or one past the end of the list, gives null, just like a stored null. The
// callers read null as "no rotation for this layer", so an empty list switches rotation off for
// all layers.
struct nabla_tensor * layer_entry(const std::vector<struct nabla_tensor *> & list, int il) {
    return il >= 0 && (size_t) il < list.size() ? list[(size_t) il] : nullptr;
}

// Rounds x up to a multiple of n by integer division, for x of at least 0 and n above 0. With n =
// 256, 300 gives 555 / 256 = 2 and so 512, while 256 gives 511 / 256 = 1 and stays 256.
int64_t pad_to(int64_t x, int64_t n) { return (x + n - 1) / n * n; }

// q, and k where there is one, in the basis of the cache's rotation R (none when R is null).
void rotate_q_k(const llm_graph_context & g, struct nabla_tensor * R, struct nabla_tensor *& q,
                struct nabla_tensor *& k) {
    // Both pointers are references, so the caller goes on with the rotated tensors. q is turned
    // even when k is null, because it is still compared with cached keys that were stored in the
    // rotated basis.
    if (R != nullptr) {
        q = g.apply_attn_rotation(q, R);
        if (k != nullptr) {
            k = g.apply_attn_rotation(k, R);
        }
    }
}

}   // namespace

// ---- projections and rotary embedding ----

void llm_graph_context::build_qkv(llm_graph_qkv & out, const tarn_layer & layer, struct nabla_tensor * cur,
                                  int64_t n_embd_head_q, int64_t n_head_q, int64_t n_embd_head_k, int64_t n_head_k,
                                  int64_t n_embd_head_v, int64_t n_head_v, int il, bool shaped) const {
    // A value of 0 or below turns clamping off. Clamping also happens only for shaped output, so a
    // caller that asks for unshaped tensors gets unclamped ones.
    const float c = hparams.f_clamp_kqv;
    const int64_t q_size = n_embd_head_q * n_head_q;
    const int64_t k_size = n_embd_head_k * n_head_k;
    const int64_t v_size = n_embd_head_v * n_head_v;
    struct nabla_tensor * Q = nullptr;
    struct nabla_tensor * K = nullptr;
    struct nabla_tensor * V = nullptr;

    // A single weight yields Q, K and V side by side in each token's row. With 64 entries per
    // head, 8 query heads and 2 key and value heads, Q fills entries 0 to 511, K 512 to 639 and V
    // 640 to 767.
    if (layer.wqkv != nullptr) {
        struct nabla_tensor * t = build_lora_mm(layer.wqkv, cur, layer.wqkv_s, 0);
        cb(t, "wqkv", il);
        bool biased = false;
        if (layer.bqkv != nullptr) {
            t = nabla_add(ctx0, t, layer.bqkv);
            biased = true;
        } else if (layer.bq != nullptr && layer.bk != nullptr && layer.bv != nullptr) {
            // The separate biases are joined in the order Q, K, V so that they line up with the
            // joined row. This needs all three; when one is missing, none of them is applied.
            struct nabla_tensor * b = nabla_concat(ctx0, nabla_concat(ctx0, layer.bq, layer.bk, 0), layer.bv, 0);
            t = nabla_add(ctx0, t, b);
            biased = true;
        }
        if (biased) {
            cb(t, "wqkv_b", il);
        }
        const int64_t T = t->ne[1];
        if (!shaped) {
            // Unshaped output leaves here, before the clamp and the head split. The three parts
            // are strided slices of a wider row, so nabla_cont copies each into a contiguous
            // tensor that the caller can reshape freely.
            out.Q = nabla_cont(ctx0, nabla_view_2d(ctx0, t, q_size, T, t->nb[1], 0));
            out.K = nabla_cont(ctx0, nabla_view_2d(ctx0, t, k_size, T, t->nb[1], nabla_row_size(t->type, q_size)));
            out.V =
                nabla_cont(ctx0, nabla_view_2d(ctx0, t, v_size, T, t->nb[1], nabla_row_size(t->type, q_size + k_size)));
            return;
        }
        if (c > 0.0f) {
            t = nabla_clamp(ctx0, t, -c, c);
            cb(t, "wqkv_clamped", il);
        }
        // The shaped parts are views into t and copy nothing. The stride between heads is one
        // head's width, while the stride between tokens stays the full joined row, t->nb[1], which
        // steps over the other two parts.
        Q = nabla_view_3d(ctx0, t, n_embd_head_q, n_head_q, T, nabla_row_size(t->type, n_embd_head_q), t->nb[1], 0);
        K = nabla_view_3d(ctx0, t, n_embd_head_k, n_head_k, T, nabla_row_size(t->type, n_embd_head_k), t->nb[1],
                          nabla_row_size(t->type, q_size));
        V = nabla_view_3d(ctx0, t, n_embd_head_v, n_head_v, T, nabla_row_size(t->type, n_embd_head_v), t->nb[1],
                          nabla_row_size(t->type, q_size + k_size));
    } else {
        // the three products of the same input are computed one after another, before anything
        // reads them, so the CPU runs them with no barrier between them
        Q = build_lora_mm(layer.wq, cur, layer.wq_s, 0);
        K = build_lora_mm(layer.wk, cur, layer.wk_s, 0);
        V = build_lora_mm(layer.wv, cur, layer.wv_s, 0);
        // Without a graph the three tensors are still built and returned; only this fixed place in
        // the node order is lost.
        if (gf != nullptr) {
            nabla_graph_expand(gf, Q);
            nabla_graph_expand(gf, K);
            nabla_graph_expand(gf, V);
        }
        // Finishes one projection: optional bias, then the clamp. Names and clamping apply to
        // shaped output only. The name is given again after the bias because nabla_add returns a
        // new tensor, and the callback has seen only the one before it.
        auto finish = [&](struct nabla_tensor * x, struct nabla_tensor * b, const char * name,
                          const char * name_clamped) {
            if (shaped) {
                cb(x, name, il);
            }
            if (b != nullptr) {
                x = nabla_add(ctx0, x, b);
                if (shaped) {
                    cb(x, name, il);
                }
            }
            if (shaped && c > 0.0f) {
                x = nabla_clamp(ctx0, x, -c, c);
                cb(x, name_clamped, il);
            }
            return x;
        };
        Q = finish(Q, layer.bq, "Qcur", "Qcur_clamped");
        K = finish(K, layer.bk, "Kcur", "Kcur_clamped");
        V = finish(V, layer.bv, "Vcur", "Vcur_clamped");
        if (!shaped) {
            // Unshaped output of the separate projections is two-dimensional, entries by tokens,
            // with the bias added but no clamp and no names from this method.
            out.Q = Q;
            out.K = K;
            out.V = V;
            return;
        }
        // The last dimension is the token count. The reshape needs head size times head count to
        // equal the projection's width, so the counts passed in must match the layer's weights.
        Q = nabla_reshape_3d(ctx0, Q, n_embd_head_q, n_head_q, Q->ne[1]);
        K = nabla_reshape_3d(ctx0, K, n_embd_head_k, n_head_k, K->ne[1]);
        V = nabla_reshape_3d(ctx0, V, n_embd_head_v, n_head_v, V->ne[1]);
    }
    cb(Q, "Qcur", il);
    cb(K, "Kcur", il);
    cb(V, "Vcur", il);
    out.Q = Q;
    out.K = K;
    out.V = V;
}

void llm_graph_context::build_qkv_simple(llm_graph_qkv & out, const tarn_layer & layer, struct nabla_tensor * cur,
                                         int64_t n_embd_head, int64_t n_head, int64_t n_head_kv, int il) const {
    // One head size serves all three projections, and K and V share n_head_kv, which may be
    // smaller than n_head when several query heads use one key head. The output is shaped, so the
    // clamp applies.
    build_qkv(out, layer, cur, n_embd_head, n_head, n_embd_head, n_head_kv, n_embd_head, n_head_kv, il, true);
}

namespace {

struct nabla_tensor * apply_rope(struct nabla_context * ctx, const tarn_hparams & hp, struct nabla_tensor * cur,
                                 struct nabla_tensor * pos, const tarn_rope_params & rp) {
    // Zero rotary dimensions mean the layer has no rotary embedding. The input tensor itself comes
    // back then, not a new node, and build_rope_offset has to allow for that.
    if (rp.n_dims == 0) {
        return cur;
    }
    // The mode is tested as a bit, so any mode that contains the flag takes the sectioned form
    // below, which also passes the four section sizes from the hyperparameters.
    if ((rp.mode & TARN_ROPE_TYPE_MROPE) == 0) {
        return nabla_rope_ext(ctx, cur, pos, rp.factors, rp.n_dims, rp.mode, rp.n_ctx_orig, rp.freq_base, rp.freq_scale,
                              rp.ext_factor, rp.attn_factor, rp.beta_fast, rp.beta_slow);
    }
    int sections[4] = {hp.rope_sections[0], hp.rope_sections[1], hp.rope_sections[2], hp.rope_sections[3]};
    return nabla_rope_multi(ctx, cur, pos, rp.factors, rp.n_dims, sections, rp.mode, rp.n_ctx_orig, rp.freq_base,
                            rp.freq_scale, rp.ext_factor, rp.attn_factor, rp.beta_fast, rp.beta_slow);
}

}   // namespace

struct nabla_tensor * llm_graph_context::build_rope(struct nabla_tensor * cur, struct nabla_tensor * pos,
                                                    int il) const {
    // The rotary parameters are looked up per layer, so neighbouring layers may use different
    // bases or scales. The index is cast to unsigned, so il must be a real layer and not the -1
    // used elsewhere for tensors without one.
    return apply_rope(ctx0, hparams, cur, pos, model->layer_attn_params(cparams, (uint32_t) il));
}

struct nabla_tensor * llm_graph_context::build_rope_offset(struct nabla_tensor * cur, struct nabla_tensor * pos,
                                                           int il) const {
    // Takes the layer's alternative set of rotary parameters, where build_rope takes the regular
    // one; the rest of the path through apply_rope is the same.
    const tarn_rope_params rp = model->layer_attn_params_alt(cparams, (uint32_t) il);
    struct nabla_tensor * t = apply_rope(ctx0, hparams, cur, pos, rp);
    // The offset is set on the rotary node itself. With n_dims at 0, apply_rope handed back the
    // caller's own tensor, and setting an offset on that would alter a node that is not a rotary
    // embedding.
    if (rp.n_dims > 0 && rp.n_offs > 0) {
        t = nabla_rope_set_n_offs(t, rp.n_offs);
    }
    return t;
}

struct nabla_tensor * llm_graph_context::apply_attn_rotation(struct nabla_tensor * x, struct nabla_tensor * R) const {
    return build_block_transform(ctx0, x, R);
}

// ---- attention core ----

struct nabla_tensor * llm_graph_context::build_attn_mha(struct nabla_tensor * q, struct nabla_tensor * k,
                                                        struct nabla_tensor * v, struct nabla_tensor * kq_b,
                                                        struct nabla_tensor * kq_mask, struct nabla_tensor * kv_rows,
                                                        struct nabla_tensor * sinks, struct nabla_tensor * v_mla,
                                                        int64_t n_kv_max, float kq_scale, int il) const {
    // decided on the v as given: a transposed cache view has its head stride above its row stride
    const bool v_trans = v->nb[1] > v->nb[2];

    // With a row list the streams are its groups, one column per group; otherwise they are the
    // fourth dimension of the key view. The mask has to be built with the same number of streams.
    const int64_t n_stream = kv_rows != nullptr ? kv_rows->ne[1] : k->ne[3];
    // Splits the tokens of q evenly over the streams without copying. With 12 tokens and 3
    // streams, each stream gets 4 tokens and the stream stride is 4 * nb[2]. The token count must
    // divide evenly, and the tokens of one stream must lie next to each other.
    q = nabla_view_4d(ctx0, q, q->ne[0], q->ne[1], q->ne[2] / n_stream, n_stream, q->nb[1], q->nb[2],
                      q->nb[2] * (q->ne[2] / n_stream), 0);
    // Swaps the head and token dimensions, from entries, heads, tokens, streams to entries,
    // tokens, heads, streams. Heads then act as a batch dimension, so each head is multiplied on
    // its own.
    q = nabla_permute(ctx0, q, 0, 2, 1, 3);
    k = nabla_permute(ctx0, k, 0, 2, 1, 3);
    v = nabla_permute(ctx0, v, 0, 2, 1, 3);

    struct nabla_tensor * cur = nullptr;
    // The fused node has no argument for a position bias, so a non-null kq_b forces the explicit
    // path even when flash attention is enabled. Callers that want a bias and the fused node must
    // fold it into the mask, as build_attn_rel_pos does.
    if (cparams.flash_attn && kq_b == nullptr) {
        // A cache view stored transposed is turned back here, because the fused node takes v with
        // the entries of a head along the first dimension, like k.
        if (v_trans) {
            v = nabla_transpose(ctx0, v);
        }
        // Only F32 is converted. Keys and values that already have another type, such as a cache's
        // own storage type, go into the node as they are.
        if (k->type == NABLA_TYPE_F32) {
            k = nabla_cast(ctx0, k, NABLA_TYPE_F16);
        }
        if (v->type == NABLA_TYPE_F32) {
            v = nabla_cast(ctx0, v, NABLA_TYPE_F16);
        }
        // A zero cap is passed when the model does not use soft capping, whatever the cap field
        // holds. The explicit path below makes the same choice by skipping its tanh step.
        const float softcap = hparams.attn_soft_cap ? hparams.f_attn_logit_softcapping : 0.0f;
        if (kv_rows != nullptr) {
            cur = nabla_flash_attn_ext_kv_rows(ctx0, q, k, v, kq_mask, kv_rows, kq_scale, hparams.f_max_alibi_bias,
                                               softcap);
        } else {
            cur = nabla_flash_attn_ext(ctx0, q, k, v, kq_mask, kq_scale, hparams.f_max_alibi_bias, softcap);
        }
        // Recorded while cur is still the fused node. The sinks, the key limit and the precision
        // below must also be set on that node, so they come before the v_mla and reshape steps
        // replace cur.
        res->add_node_record(
            {kv_rows != nullptr ? TARN_FUSED_FLASH_ATTN_KV_ROWS : TARN_FUSED_FLASH_ATTN, cur, (int32_t) il});
        if (sinks != nullptr) {
            nabla_flash_attn_ext_add_sinks(cur, sinks);
        }
        // Checked before the cast, since a count above INT32_MAX would change its value when
        // narrowed. The callers here pass 0, except build_attn_k_dsa, which passes the number of
        // keys selected per token.
        NABLA_ASSERT(n_kv_max >= 0 && n_kv_max <= INT32_MAX);
        nabla_flash_attn_ext_set_kv_max(cur, (int32_t) n_kv_max);
        nabla_set_op_prec(cur, TARN_FLASH_ATTN_PREC);
        // The fused result has heads ahead of tokens, while v_mla is applied per head. The permute
        // moves heads to the third dimension for the product and the second one moves them back.
        // nabla_cont is then needed because the reshape below requires contiguous data.
        if (v_mla != nullptr) {
            cur = nabla_permute(ctx0, cur, 0, 2, 1, 3);
            cur = nabla_mul_mat(ctx0, v_mla, cur);
            cb(cur, "fattn_mla", il);
            cur = nabla_permute(ctx0, cur, 0, 2, 1, 3);
            cur = nabla_cont(ctx0, cur);
        }
        // Joins the heads into one row and the streams into one token list, undoing the split made
        // on q. A result of 64 entries, 8 heads, 4 tokens and 3 streams becomes 512 by 12.
        cur = nabla_reshape_2d(ctx0, cur, cur->ne[0] * cur->ne[1], cur->ne[2] * cur->ne[3]);
    } else {
        const bool use_flash_attn = cparams.flash_attn;
        NABLA_ASSERT(use_flash_attn || kv_rows == nullptr);
        // The product sums over the entries of a head, so kq holds one row of scores per token
        // with one score for each key, in a separate matrix per head and stream. That is the
        // layout the mask and kq_b must have.
        struct nabla_tensor * kq = nabla_mul_mat(ctx0, k, q);
        cb(kq, "kq", il);
        nabla_set_op_prec(kq, TARN_KQ_PREC);
        // This architecture scales and bounds its scores to between -cap and cap through tanh.
        // With a scale of 0.5 and a cap of 30, a score of 60 becomes tanh(1) * 30, about 22.8. A
        // scale of 0 in the hyperparameters means unset and selects the built-in one. The cap must
        // not be 0, because it divides.
        if (tarn_arch_named(model->arch, {"grok"})) {
            const float o = hparams.f_attn_out_scale != 0.0f ? hparams.f_attn_out_scale : 0.088388346f;
            const float cap = hparams.f_attn_logit_softcapping;
            kq = nabla_tanh(ctx0, nabla_scale(ctx0, kq, o / cap));
            cb(kq, "kq_tanh", il);
            kq = nabla_scale(ctx0, kq, cap);
            cb(kq, "kq_scaled", il);
        }
        // Soft capping leaves small scores nearly alone and flattens large ones. With a cap of 50,
        // a score of 10 becomes 50 * tanh(0.2), about 9.9, and 500 becomes almost exactly 50. It
        // comes before the bias and the soft-max, so neither of those is capped.
        if (hparams.attn_soft_cap) {
            const float cap = hparams.f_attn_logit_softcapping;
            kq = nabla_scale(ctx0, kq, 1.0f / cap);
            cb(kq, "kq_scaled_1", il);
            kq = nabla_tanh(ctx0, kq);
            cb(kq, "kq_tanh", il);
            kq = nabla_scale(ctx0, kq, cap);
            cb(kq, "kq_scaled_2", il);
        }
        // The bias joins the raw scores before kq_scale is handed to the soft-max. It must cover
        // as many keys as kq has, which is why build_attn_no_cache pads it together with k and v.
        if (kq_b != nullptr) {
            kq = nabla_add(ctx0, kq, kq_b);
            cb(kq, "kq_plus_kq_b", il);
        }
        kq = nabla_soft_max_ext(ctx0, kq, kq_mask, kq_scale, hparams.f_max_alibi_bias);
        // Sinks belong to the soft-max node, so they are attached while kq is that node.
        if (sinks != nullptr) {
            nabla_soft_max_add_sinks(kq, sinks);
        }
        cb(kq, "kq_soft_max", il);
        // The next product sums over the keys, so v needs them along its first dimension. A cache
        // that stores v transposed already has that layout; any other v is transposed and copied.
        if (!v_trans) {
            v = nabla_cont(ctx0, nabla_transpose(ctx0, v));
            cb(v, "v_cont", il);
        }
        struct nabla_tensor * kqv = nabla_mul_mat(ctx0, v, kq);
        cb(kqv, "kqv", il);
        // Heads are already in the third dimension here, so v_mla applies directly, without the
        // pair of permutes that the fused path needs.
        if (v_mla != nullptr) {
            kqv = nabla_mul_mat(ctx0, v_mla, kqv);
            cb(kqv, "kqv_mla", il);
        }
        // Brings heads back next to their entries, then copies into a two-dimensional tensor of
        // joined heads by tokens, the same shape the fused path returns.
        cur = nabla_permute(ctx0, kqv, 0, 2, 1, 3);
        cur = nabla_cont_2d(ctx0, cur, cur->ne[0] * cur->ne[1], cur->ne[2] * cur->ne[3]);
        // When the attention is not offloaded, the last node of this path is pinned to the CPU
        // backend. Without a scheduler or a CPU backend there is nothing to pin to, and the node
        // is left unassigned.
        if (!cparams.offload_kqv && sched != nullptr && backend_cpu != nullptr) {
            nabla_backend_sched_set_tensor_backend(sched, cur, backend_cpu);
        }
    }
    nabla_graph_expand(gf, cur);
    return cur;
}

// ---- attention over each memory ----

struct nabla_tensor * llm_graph_context::build_attn_no_cache(llm_graph_input_attn_no_cache * inp,
                                                             struct nabla_tensor * wo, struct nabla_tensor * wo_b,
                                                             struct nabla_tensor * wo_s, struct nabla_tensor * q,
                                                             struct nabla_tensor * k, struct nabla_tensor * v,
                                                             struct nabla_tensor * kq_b, struct nabla_tensor * sinks,
                                                             struct nabla_tensor * v_mla, float kq_scale,
                                                             int il) const {
    // Expanding the three inputs now places them in the graph ahead of the padding and the
    // attention nodes, so their order does not depend on how the core happens to reach them.
    nabla_graph_expand(gf, q);
    nabla_graph_expand(gf, k);
    nabla_graph_expand(gf, v);
    // A windowed layer uses the window mask only if one was made. build_attn_inp_no_cache makes it
    // just for models with a window type, and otherwise the layer falls back to the plain mask.
    const kq_mask_input & rec = hparams.is_swa((uint32_t) il) && inp->self_attn_mask_swa.raw != nullptr
                                    ? inp->self_attn_mask_swa
                                    : inp->self_attn_mask;
    // The mask is as wide as the token count rounded up to 256, so k and v are extended at the end
    // of their token dimension to match. With 300 tokens the mask is 512 wide and pad is 212. The
    // bias grows along its key dimension instead, which is its first.
    const int pad = (int) (rec.raw->ne[0] - k->ne[2]);
    if (pad > 0) {
        k = nabla_pad(ctx0, k, 0, 0, pad, 0);
        v = nabla_pad(ctx0, v, 0, 0, pad, 0);
        if (kq_b != nullptr) {
            kq_b = nabla_pad(ctx0, kq_b, pad, 0, 0, 0);
        }
    }
    struct nabla_tensor * cur = build_attn_mha(q, k, v, kq_b, rec.raw, rec.rows, sinks, v_mla, 0, kq_scale, il);
    cb(cur, "kqv_out", il);
    return finish_attn(*this, cur, wo, wo_b, wo_s);
}

struct nabla_tensor * llm_graph_context::build_attn(llm_graph_input_attn_kv * inp, struct nabla_tensor * wo,
                                                    struct nabla_tensor * wo_b, struct nabla_tensor * wo_s,
                                                    struct nabla_tensor * q, struct nabla_tensor * k,
                                                    struct nabla_tensor * v, struct nabla_tensor * kq_b,
                                                    struct nabla_tensor * sinks, struct nabla_tensor * v_mla,
                                                    float kq_scale, int il) const {
    // This path undoes the cache's value transform on the final result, and v_mla would change the
    // entries before that. Callers with a v_mla need one of the other builders, such as
    // build_attn_k.
    NABLA_ASSERT(v_mla == nullptr);
    const tarn_kv_cache_context * kv = inp->mctx;
    // Storing has to come before the reads below, so that the batch's own tokens are written to
    // the cache before the attention looks at them. q is passed by reference and comes back in the
    // basis and scale of the cached keys.
    const attn_kv_stored st = build_attn_store_kv(inp, q, k, v, il);
    struct nabla_tensor * kall = kv->get_k(ctx0, il);
    struct nabla_tensor * vall = kv->get_v(ctx0, il);
    const kq_mask_input & m = inp->self_attn_mask;
    struct nabla_tensor * cur = build_attn_mha(q, kall, vall, kq_b, m.raw, m.rows, sinks, nullptr, 0, kq_scale, il);
    // The transform is undone before the output projection, because wo expects values in the
    // model's own basis.
    return finish_attn(*this, build_attn_unstore(cur, st, il), wo, wo_b, wo_s);
}

// Brings q, k and v into the form the cache stores and queues the writes. The returned record
// holds what build_attn_unstore needs to reverse the value side. The key side needs no reversal,
// because q gets the matching change and the scores come out the same.
llm_graph_context::attn_kv_stored llm_graph_context::build_attn_store_kv(llm_graph_input_attn_kv * inp,
                                                                         struct nabla_tensor *& q,
                                                                         struct nabla_tensor * k,
                                                                         struct nabla_tensor * v, int il) const {
    const tarn_kv_cache_context * kv = inp->mctx;
    attn_kv_stored st;
    struct nabla_tensor * R_k = layer_entry(inp->rot_k, il);
    st.R_v = layer_entry(inp->rot_v, il);
    rotate_q_k(*this, R_k, q, k);
    if (st.R_v != nullptr) {
        v = apply_attn_rotation(v, st.R_v);
    }
    // a cache that keeps its rows scaled per layer reads back like an unscaled one
    struct nabla_tensor * s_k = kv->get_k_scale(il);
    st.s_v = kv->get_v_scale(il);
    // Multiplying q and dividing k by the same factor leaves their product as it was. With a
    // factor of 4, entries 3 and 8 become 12 and 2, and both pairs give 24. Scaling only one side
    // would change every score.
    if (s_k != nullptr) {
        q = nabla_mul(ctx0, q, s_k);
        k = nabla_div(ctx0, k, s_k);
    }
    // Values have no partner that could absorb the factor, so it stays in the record and is
    // multiplied back onto the attention output.
    if (st.s_v != nullptr) {
        v = nabla_div(ctx0, v, st.s_v);
    }
    nabla_graph_expand(gf, q);
    nabla_graph_expand(gf, v);
    nabla_graph_expand(gf, k);
    // get_k and get_v are not given the copy nodes, so nothing later leads the graph to them.
    // Expanding them here is what puts the cache writes into the graph, and ahead of the
    // attention.
    nabla_graph_expand(gf, kv->cpy_k(ctx0, k, inp->k_idxs, il));
    nabla_graph_expand(gf, kv->cpy_v(ctx0, v, inp->v_idxs, il));
    return st;
}

struct nabla_tensor * llm_graph_context::build_attn_unstore(struct nabla_tensor * cur, const attn_kv_stored & st,
                                                            int il) const {
    // Runs the storing steps backwards: the scale was applied last, so it goes first, and the
    // rotation follows. This works on the output because attention only takes weighted sums of
    // values. Values 8 and 4 with factor 2 are stored as 4 and 2; weights 0.25 and 0.75 give 2.5,
    // and doubling that gives 5, the same as the unscaled sum.
    if (st.s_v != nullptr) {
        cur = nabla_mul(ctx0, cur, st.s_v);
    }
    cb(cur, "kqv_out", il);
    if (st.R_v != nullptr) {
        cur = apply_attn_rotation(cur, st.R_v);
    }
    return cur;
}

struct nabla_tensor * llm_graph_context::build_attn_k(llm_graph_input_attn_k * inp, struct nabla_tensor * wo,
                                                      struct nabla_tensor * wo_b, struct nabla_tensor * wo_s,
                                                      struct nabla_tensor * q, struct nabla_tensor * k,
                                                      struct nabla_tensor * v, struct nabla_tensor * kq_b,
                                                      struct nabla_tensor * sinks, struct nabla_tensor * v_mla,
                                                      float kq_scale, int il) const {
    // Only keys are cached here. v gives the attention its width and nothing else, so the caller
    // must place the values at the start of each row of k, where the view below picks them up.
    const tarn_kv_cache_context * kv = inp->mctx;
    nabla_graph_expand(gf, q);
    nabla_graph_expand(gf, v);
    nabla_graph_expand(gf, k);
    nabla_graph_expand(gf, kv->cpy_k(ctx0, k, inp->k_idxs, il));
    struct nabla_tensor * kall = kv->get_k(ctx0, il);
    // the values are the first v->ne[0] entries of every cached key
    struct nabla_tensor * vall = nabla_view_4d(ctx0, kall, v->ne[0], kall->ne[1], kall->ne[2], kall->ne[3], kall->nb[1],
                                               kall->nb[2], kall->nb[3], 0);
    const kq_mask_input & m = inp->self_attn_mask;
    // The v_mla product can be used on this path: it is applied inside the core to the narrow
    // values cut from the keys, and widens or changes them per head.
    struct nabla_tensor * cur = build_attn_mha(q, kall, vall, kq_b, m.raw, m.rows, sinks, v_mla, 0, kq_scale, il);
    cb(cur, "kqv_out", il);
    return finish_attn(*this, cur, wo, wo_b, wo_s);
}

struct nabla_tensor * llm_graph_context::build_attn_cross(llm_graph_input_attn_cross * inp, struct nabla_tensor * wo,
                                                          struct nabla_tensor * wo_b, struct nabla_tensor * wo_s,
                                                          struct nabla_tensor * q, struct nabla_tensor * k,
                                                          struct nabla_tensor * v, struct nabla_tensor * kq_b,
                                                          struct nabla_tensor * sinks, struct nabla_tensor * v_mla,
                                                          float kq_scale, int il) const {
    // No cache takes part: k and v are used exactly as the caller supplies them, and no row list
    // is passed. The number of keys in k must equal the width that build_attn_inp_cross gave the
    // mask.
    nabla_graph_expand(gf, q);
    nabla_graph_expand(gf, k);
    nabla_graph_expand(gf, v);
    struct nabla_tensor * cur =
        build_attn_mha(q, k, v, kq_b, inp->cross_attn_mask.raw, nullptr, sinks, v_mla, 0, kq_scale, il);
    cb(cur, "kqv_out", il);
    return finish_attn(*this, cur, wo, wo_b, wo_s);
}

// ---- attention inputs ----

kq_mask_input llm_graph_context::build_attn_inp_kq_mask(const tarn_kv_cache_context * kv, bool force_f16) const {
    kq_mask_input rec;
    rec.n_kv = kv->get_n_kv();
    // A unified cache is one stream for all sequences; otherwise each distinct sequence of the
    // micro-batch is a stream of its own. With 12 tokens, 3 sequences and 256 cells the mask is
    // 256 by 4 by 1 by 3, so the sequences must hold equally many tokens.
    const int64_t n_stream = cparams.kv_unified ? 1 : (int64_t) ubatch.n_seqs_unq;
    // Flash attention gets its mask in F16 and the explicit path in F32. force_f16 overrides that
    // for callers that need F16 either way, as the indexer cache of the sparse attention does.
    const nabla_type type = cparams.flash_attn || force_f16 ? NABLA_TYPE_F16 : NABLA_TYPE_F32;
    rec.raw = nabla_new_tensor_4d(ctx0, type, rec.n_kv, n_tokens / n_stream, 1, n_stream);
    nabla_set_input(rec.raw);
    nabla_set_name(rec.raw, "attn_inp_kq_mask");
    return rec;
}

kq_mask_input llm_graph_context::build_attn_inp_mask(const tarn_kv_cache_context * kv) const {
    const uint32_t n_rows = kv->get_n_kv_rows();
    const uint32_t n_groups = tarn_kv_cache::n_row_groups(ubatch);
    // The row form is used only when it is enabled and the cache reports both rows and groups for
    // this micro-batch. In any other case the mask covers all cells and rows stays null, which the
    // core reads as "no row list".
    if (!cparams.kv_rows || n_rows == 0 || n_groups == 0) {
        return build_attn_inp_kq_mask(kv, false);
    }
    kq_mask_input rec;
    rec.n_kv = kv->get_n_kv();
    // Each group gets its own list of cache rows, and the mask below is as wide as that list
    // instead of the whole cache. With 512 rows, 8 tokens and 2 groups the mask is 512 by 4 by 1
    // by 2. n_kv still holds the full cell count.
    rec.rows = nabla_new_tensor_2d(ctx0, NABLA_TYPE_I32, n_rows, n_groups);
    nabla_set_input(rec.rows);
    nabla_set_name(rec.rows, "attn_inp_kv_rows");
    // The type is F16 without a test, because a row list is meant for the fused node:
    // build_attn_mha asserts that flash attention is on when it reaches the explicit path with
    // one.
    rec.raw = nabla_new_tensor_4d(ctx0, NABLA_TYPE_F16, n_rows, n_tokens / n_groups, 1, n_groups);
    nabla_set_input(rec.raw);
    nabla_set_name(rec.raw, "attn_inp_kq_mask");
    return rec;
}

llm_graph_input_attn_no_cache * llm_graph_context::build_attn_inp_no_cache() const {
    auto inp = std::make_unique<llm_graph_input_attn_no_cache>(hparams, cparams);
    // Only the key side is rounded up; the mask keeps one row per real token. build_attn_no_cache
    // measures this width against k to find its padding, so the two must follow the same rule.
    const int64_t P = pad_to(n_tokens, 256);
    const nabla_type type = cparams.flash_attn ? NABLA_TYPE_F16 : NABLA_TYPE_F32;
    inp->self_attn_mask.raw = nabla_new_tensor_4d(ctx0, type, P, n_tokens, 1, 1);
    nabla_set_input(inp->self_attn_mask.raw);
    cb(inp->self_attn_mask.raw, "self_kq_mask", -1);
    // Left null for models without a window, and build_attn_no_cache tests for exactly that before
    // it uses the mask.
    if (hparams.swa_type != TARN_SWA_TYPE_NONE) {
        inp->self_attn_mask_swa.raw = nabla_new_tensor_4d(ctx0, type, P, n_tokens, 1, 1);
        nabla_set_input(inp->self_attn_mask_swa.raw);
    }
    // Ownership moves to the graph result, and the caller gets a borrowed pointer that must not
    // outlive it. The other input builders hand over their objects the same way.
    return static_cast<llm_graph_input_attn_no_cache *>(res->add_input(std::move(inp)));
}

llm_graph_input_attn_kv * llm_graph_context::build_attn_inp_kv() const {
    // The cast is not checked at run time, so this builder may be called only when the graph's
    // memory is a plain key-value cache. The assertion below rejects windowed models, whose memory
    // is a pair of caches.
    const auto * kv = static_cast<const tarn_kv_cache_context *>(mctx);
    NABLA_ASSERT(hparams.swa_type == TARN_SWA_TYPE_NONE && "Use tarn_kv_cache_iswa for SWA");
    auto inp = std::make_unique<llm_graph_input_attn_kv>(hparams, cparams, kv);
    inp->k_idxs = kv->build_input_k_idxs(ctx0, ubatch);
    inp->v_idxs = kv->build_input_v_idxs(ctx0, ubatch);
    inp->self_attn_mask = build_attn_inp_mask(kv);
    // These are lists with one entry per layer. build_attn_store_kv looks up its layer in them,
    // and a null or absent entry means that layer is stored unrotated.
    inp->rot_k = kv->get_k_rot();
    inp->rot_v = kv->get_v_rot();
    return static_cast<llm_graph_input_attn_kv *>(res->add_input(std::move(inp)));
}

llm_graph_input_attn_k * llm_graph_context::build_attn_inp_k() const {
    const auto * kv = static_cast<const tarn_kv_cache_context *>(mctx);
    NABLA_ASSERT(hparams.swa_type == TARN_SWA_TYPE_NONE && "Use tarn_kv_cache_iswa for SWA");
    auto inp = std::make_unique<llm_graph_input_attn_k>(hparams, cparams, kv);
    // There are no value indices because this cache form stores keys only. The mask always covers
    // the whole cache here, never a row list.
    inp->k_idxs = kv->build_input_k_idxs(ctx0, ubatch);
    inp->self_attn_mask = build_attn_inp_kq_mask(kv, false);
    return static_cast<llm_graph_input_attn_k *>(res->add_input(std::move(inp)));
}

llm_graph_input_attn_cross * llm_graph_context::build_attn_inp_cross() const {
    auto inp = std::make_unique<llm_graph_input_attn_cross>(cross);
    const bool has_output = cross != nullptr && !cross->v_embd.empty();
    // Before any encoder output exists, the training context length stands in for its length, so
    // the graph can still be built. Once there is output, the mask has the real length, and the
    // width of the graph changes with it.
    const int64_t n_enc = has_output ? cross->n_enc : (int64_t) hparams.n_ctx_train;
    const nabla_type type = cparams.flash_attn ? NABLA_TYPE_F16 : NABLA_TYPE_F32;
    inp->cross_attn_mask.raw = nabla_new_tensor_4d(ctx0, type, n_enc, n_tokens, 1, 1);
    nabla_set_input(inp->cross_attn_mask.raw);
    return static_cast<llm_graph_input_attn_cross *>(res->add_input(std::move(inp)));
}

// ---- top-k masks and position bias ----

struct nabla_tensor * llm_graph_context::build_topk_mask_fused(struct nabla_tensor * kq_mask,
                                                               struct nabla_tensor * top_k, int il) const {
    // Gives the selected indices the token, head and stream dimensions of the mask, so each list
    // lines up with its mask row. The reshape needs equal element counts, so there must be one
    // list for each mask row.
    struct nabla_tensor * t =
        nabla_reshape_4d(ctx0, top_k, top_k->ne[0], kq_mask->ne[1], kq_mask->ne[2], kq_mask->ne[3]);
    struct nabla_tensor * node = nabla_top_k_mask(ctx0, kq_mask, t, nullptr, nullptr, nullptr);
    res->add_node_record({TARN_FUSED_TOPK_MASK, node, (int32_t) il});
    return node;
}

struct nabla_tensor * llm_graph_context::build_topk_mask(struct nabla_tensor * kq_mask, struct nabla_tensor * top_k,
                                                         int il) const {
    // Both forms take the same arguments, and the choice is a context parameter. The steps below
    // build the mask from ordinary nodes.
    if (cparams.fused_topk_mask) {
        return build_topk_mask_fused(kq_mask, top_k, il);
    }
    const int64_t n_kv = kq_mask->ne[0];
    // every mask value a row of its own, so the selected entries can be written by row index
    struct nabla_tensor * f = nabla_fill(ctx0, kq_mask, -INFINITY);
    // The third dimension of the mask is dropped here, so it has to be 1: one mask shared by all
    // heads. The indices and zeros below are shaped to match, with tokens and streams as the outer
    // dimensions.
    f = nabla_reshape_4d(ctx0, f, 1, n_kv, kq_mask->ne[1], kq_mask->ne[3]);
    struct nabla_tensor * idx = nabla_reshape_4d(ctx0, top_k, top_k->ne[0], top_k->ne[1], top_k->ne[3], 1);
    struct nabla_tensor * z = nabla_new_tensor_4d(ctx0, NABLA_TYPE_F32, 1, top_k->ne[0], top_k->ne[1], top_k->ne[3]);
    z = nabla_fill(ctx0, z, 0.0f);
    // Puts a 0 in each selected cell and leaves minus infinity in the rest.
    struct nabla_tensor * sel = nabla_set_rows(ctx0, f, z, idx);
    sel = nabla_reshape_4d(ctx0, sel, n_kv, kq_mask->ne[1], 1, kq_mask->ne[3]);
    // Adding the original mask keeps its own exclusions. With five cells, a mask of 0, 0, 0, -inf,
    // -inf and selected cells 1 and 3, only cell 1 stays open: cell 3 was selected but was already
    // masked, and the others were never selected.
    return nabla_add(ctx0, sel, kq_mask);
}

struct nabla_tensor * llm_graph_context::build_pos_bias(struct nabla_tensor * pos_bucket,
                                                        struct nabla_tensor * attn_rel_b) const {
    // Row lookup takes a flat list of indices, so the two-dimensional bucket table is flattened
    // first and its shape is restored after the lookup.
    struct nabla_tensor * b1 = nabla_reshape_1d(ctx0, pos_bucket, pos_bucket->ne[0] * pos_bucket->ne[1]);
    cb(b1, "pos_bucket_1d", -1);
    struct nabla_tensor * p = nabla_get_rows(ctx0, attn_rel_b, b1);
    p = nabla_reshape_3d(ctx0, p, p->ne[0], pos_bucket->ne[0], pos_bucket->ne[1]);
    // The lookup gives heads, keys, tokens. The permute turns that into keys, tokens, heads, which
    // is the layout of the scores this bias is added to as kq_b. The copy after it makes the
    // reordered data contiguous.
    p = nabla_permute(ctx0, p, 2, 0, 1, 3);
    p = nabla_cont(ctx0, p);
    cb(p, "pos_bias", -1);
    return p;
}

// ---- attention over the sliding-window pair ----

struct nabla_tensor * llm_graph_context::build_attn_iswa(llm_graph_input_attn_kv_iswa * inp, struct nabla_tensor * wo,
                                                         struct nabla_tensor * wo_b, struct nabla_tensor * wo_s,
                                                         struct nabla_tensor * q, struct nabla_tensor * k,
                                                         struct nabla_tensor * v, struct nabla_tensor * kq_b,
                                                         struct nabla_tensor * sinks, struct nabla_tensor * v_mla,
                                                         float kq_scale, int il) const {
    // The layer's kind selects one half of the cache pair. Mask, rotations, scales and write
    // indices must all come from that same half, because each half has its own cells and its own
    // size.
    const bool is_swa = hparams.is_swa((uint32_t) il);
    const kq_mask_input & m = is_swa ? inp->self_attn_mask_swa : inp->self_attn_mask;
    const tarn_kv_cache_context * part = is_swa ? inp->mctx->get_swa() : inp->mctx->get_base();
    struct nabla_tensor * R_k = layer_entry(is_swa ? inp->rot_k_swa : inp->rot_k, il);
    struct nabla_tensor * R_v = layer_entry(is_swa ? inp->rot_v_swa : inp->rot_v, il);
    // k and v may be null here. Such a layer writes nothing and attends to what its cache entry
    // already holds, so q still has to be rotated and scaled to match those rows.
    rotate_q_k(*this, R_k, q, k);
    if (R_v != nullptr && v != nullptr) {
        v = apply_attn_rotation(v, R_v);
    }
    struct nabla_tensor * s_k = part->get_k_scale(il);
    struct nabla_tensor * s_v = part->get_v_scale(il);
    // The factor is applied to q whether or not there is a new k, since the rows read back were
    // divided by it when they were stored.
    if (s_k != nullptr) {
        q = nabla_mul(ctx0, q, s_k);
        if (k != nullptr) {
            k = nabla_div(ctx0, k, s_k);
        }
    }
    if (v != nullptr && s_v != nullptr) {
        v = nabla_div(ctx0, v, s_v);
    }
    nabla_graph_expand(gf, q);
    if (k != nullptr) {
        nabla_graph_expand(gf, k);
    }
    if (v != nullptr) {
        nabla_graph_expand(gf, v);
    }
    // As in build_attn_store_kv, the writes must be expanded before the attention, because no
    // later node leads to them. The index tensor has to belong to the selected half, or the rows
    // would land in cells meant for the other cache.
    if (k != nullptr) {
        nabla_graph_expand(gf, part->cpy_k(ctx0, k, is_swa ? inp->k_idxs_swa : inp->k_idxs, il));
    }
    if (v != nullptr) {
        nabla_graph_expand(gf, part->cpy_v(ctx0, v, is_swa ? inp->v_idxs_swa : inp->v_idxs, il));
    }
    struct nabla_tensor * kall = part->get_k(ctx0, il);
    struct nabla_tensor * vall = part->get_v(ctx0, il);
    struct nabla_tensor * cur = build_attn_mha(q, kall, vall, kq_b, m.raw, m.rows, sinks, v_mla, 0, kq_scale, il);
    // Scale first, rotation second, the reverse of the storing order above. Both are undone even
    // when v was null, because the values that were read are in stored form either way.
    if (s_v != nullptr) {
        cur = nabla_mul(ctx0, cur, s_v);
    }
    cb(cur, "kqv_out", il);
    if (R_v != nullptr) {
        cur = apply_attn_rotation(cur, R_v);
    }
    return finish_attn(*this, cur, wo, wo_b, wo_s);
}

struct nabla_tensor * llm_graph_context::build_attn_k_iswa(llm_graph_input_attn_k_iswa * inp, struct nabla_tensor * wo,
                                                           struct nabla_tensor * wo_b, struct nabla_tensor * wo_s,
                                                           struct nabla_tensor * q, struct nabla_tensor * k,
                                                           struct nabla_tensor * v, struct nabla_tensor * kq_b,
                                                           struct nabla_tensor * sinks, struct nabla_tensor * v_mla,
                                                           float kq_scale, int il) const {
    const bool is_swa = hparams.is_swa((uint32_t) il);
    const kq_mask_input & m = is_swa ? inp->self_attn_mask_swa : inp->self_attn_mask;
    const tarn_kv_cache_context * part = is_swa ? inp->mctx->get_swa() : inp->mctx->get_base();
    // One rotation serves keys and values alike, because the values are cut from the stored keys.
    struct nabla_tensor * R = layer_entry(is_swa ? inp->rot_k_swa : inp->rot_k, il);
    rotate_q_k(*this, R, q, k);
    nabla_graph_expand(gf, q);
    // A null k skips the write and reads existing rows. v must not be null even then, because its
    // width decides how much of each key is taken as value.
    if (k != nullptr) {
        nabla_graph_expand(gf, k);
        nabla_graph_expand(gf, part->cpy_k(ctx0, k, is_swa ? inp->k_idxs_swa : inp->k_idxs, il));
    }
    struct nabla_tensor * kall = part->get_k(ctx0, il);
    // the values are the first v->ne[0] entries of every stored key
    struct nabla_tensor * vall = nabla_view_4d(ctx0, kall, v->ne[0], kall->ne[1], kall->ne[2], kall->ne[3], kall->nb[1],
                                               kall->nb[2], kall->nb[3], 0);
    struct nabla_tensor * cur = build_attn_mha(q, kall, vall, kq_b, m.raw, m.rows, sinks, v_mla, 0, kq_scale, il);
    cb(cur, "kqv_out", il);
    // The values came out of rotated key rows, so the output is still in that basis and the key
    // rotation has to be undone here, before the output projection.
    if (R != nullptr) {
        cur = apply_attn_rotation(cur, R);
    }
    return finish_attn(*this, cur, wo, wo_b, wo_s);
}

llm_graph_input_attn_kv_iswa * llm_graph_context::build_attn_inp_kv_iswa() const {
    const auto * mc = static_cast<const tarn_kv_cache_iswa_context *>(mctx);
    auto inp = std::make_unique<llm_graph_input_attn_kv_iswa>(hparams, cparams, mc);
    const tarn_kv_cache_context * base = mc->get_base();
    // Each half gets its own indices, masks and rotations, because a token may sit in different
    // cells of the two caches. Each mask may take the row form or the full form independently of
    // the other.
    inp->k_idxs = base->build_input_k_idxs(ctx0, ubatch);
    inp->v_idxs = base->build_input_v_idxs(ctx0, ubatch);
    inp->self_attn_mask = build_attn_inp_mask(base);
    NABLA_ASSERT(hparams.swa_type != TARN_SWA_TYPE_NONE && "Use tarn_kv_cache for non-SWA");
    const tarn_kv_cache_context * swa = mc->get_swa();
    inp->k_idxs_swa = swa->build_input_k_idxs(ctx0, ubatch);
    inp->v_idxs_swa = swa->build_input_v_idxs(ctx0, ubatch);
    inp->self_attn_mask_swa = build_attn_inp_mask(swa);
    inp->rot_k = base->get_k_rot();
    inp->rot_v = base->get_v_rot();
    inp->rot_k_swa = swa->get_k_rot();
    inp->rot_v_swa = swa->get_v_rot();
    return static_cast<llm_graph_input_attn_kv_iswa *>(res->add_input(std::move(inp)));
}

llm_graph_input_attn_k_iswa * llm_graph_context::build_attn_inp_k_iswa() const {
    const auto * mc = static_cast<const tarn_kv_cache_iswa_context *>(mctx);
    NABLA_ASSERT(mc != nullptr && "key-only windowed attention needs a windowed cache");
    auto inp = std::make_unique<llm_graph_input_attn_k_iswa>(hparams, cparams, mc);
    const tarn_kv_cache_context * base = mc->get_base();
    // This is the key-only form of the pair: no value indices, no value rotations, and masks that
    // cover each cache in full.
    inp->k_idxs = base->build_input_k_idxs(ctx0, ubatch);
    inp->self_attn_mask = build_attn_inp_kq_mask(base, false);
    NABLA_ASSERT(hparams.swa_type != TARN_SWA_TYPE_NONE && "Use tarn_kv_cache for non-SWA");
    const tarn_kv_cache_context * swa = mc->get_swa();
    inp->k_idxs_swa = swa->build_input_k_idxs(ctx0, ubatch);
    inp->self_attn_mask_swa = build_attn_inp_kq_mask(swa, false);
    inp->rot_k = base->get_k_rot();
    inp->rot_k_swa = swa->get_k_rot();
    return static_cast<llm_graph_input_attn_k_iswa *>(res->add_input(std::move(inp)));
}

llm_graph_input_dsv4 * llm_graph_context::build_attn_inp_dsv4() const {
    const auto * mc = static_cast<const tarn_kv_cache_dsv4_context *>(mctx);
    const tarn_kv_cache_dsv4_raw_context * raw = mc->get_raw();
    // The stream count is taken from the plan of one compressed cache and then used for the raw
    // mask and for the inputs of all three plans, so these tensors agree on how the tokens are
    // split. The assertions below check that the split is even.
    const uint32_t n_stream = (uint32_t) mc->get_csa_plan(ubatch).n_stream;
    NABLA_ASSERT(hparams.swa_type != TARN_SWA_TYPE_NONE && "DSV4 expects SWA raw cache");
    auto inp = std::make_unique<llm_graph_input_dsv4>(cparams, mc);
    inp->inp_raw.k_idxs = raw->build_input_k_idxs(ctx0, ubatch);
    NABLA_ASSERT(n_stream > 0);
    NABLA_ASSERT(n_tokens % n_stream == 0);
    kq_mask_input & mask = inp->inp_raw.self_attn_mask;
    mask.n_kv = raw->get_n_kv();
    // Built here and not through build_attn_inp_kq_mask, because that method works out its stream
    // count from the context parameters and the sequences, while this one must follow the plan.
    mask.raw = nabla_new_tensor_4d(ctx0, cparams.flash_attn ? NABLA_TYPE_F16 : NABLA_TYPE_F32, raw->get_n_kv(),
                                   n_tokens / n_stream, 1, n_stream);
    nabla_set_input(mask.raw);
    nabla_set_name(mask.raw, "attn_inp_kq_mask");
    inp->inp_raw.rot_k = raw->get_rot_k();
    dsv4_build_comp_inputs(ctx0, inp->csa, mc->get_csa_plan(ubatch), "csa", cparams, n_stream);
    dsv4_build_comp_inputs(ctx0, inp->hca, mc->get_hca_plan(ubatch), "hca", cparams, n_stream);
    dsv4_build_comp_inputs(ctx0, inp->lid, mc->get_lid_plan(ubatch), "lid", cparams, n_stream);
    inp->rot_k_csa = mc->get_csa()->get_rot_k();
    inp->rot_k_hca = mc->get_hca()->get_rot_k();
    inp->rot_k_lid = mc->get_lid()->get_rot_k();
    return static_cast<llm_graph_input_dsv4 *>(res->add_input(std::move(inp)));
}

// ---- sparse-attention caches: main and indexer cache ----

namespace {

// The input over a DSA context, not yet handed to the result.
std::unique_ptr<llm_graph_input_attn_k_dsa> make_attn_inp_k_dsa(const llm_graph_context & g,
                                                                const tarn_kv_cache_dsa_context * mc) {
    // Two caches see the same micro-batch, the main one and the indexer one, and each has its own
    // write indices and mask. The indexer mask is always F16, while the main one follows the flash
    // setting. The rotation is the one of the indexer cache. The object is returned unregistered,
    // so that it can also become part of a larger input.
    auto inp = std::make_unique<llm_graph_input_attn_k_dsa>(g.hparams, g.cparams, mc);
    const tarn_kv_cache_context * main = mc->get_main();
    const tarn_kv_cache_context * idx = mc->get_idx();
    inp->k_idxs = main->build_input_k_idxs(g.ctx0, g.ubatch);
    inp->self_attn_mask = g.build_attn_inp_kq_mask(main, false);
    inp->k_idxs_idx = idx->build_input_k_idxs(g.ctx0, g.ubatch);
    inp->idx_attn_mask = g.build_attn_inp_kq_mask(idx, true);
    inp->rot_k = idx->get_k_rot();
    return inp;
}

}   // namespace

llm_graph_input_attn_k_dsa * llm_graph_context::build_attn_inp_k_dsa() const {
    // The cast gives null when the memory is of another kind, and the assertion then stops the
    // build before anything is read through it.
    const auto * mc = dynamic_cast<const tarn_kv_cache_dsa_context *>(mctx);
    NABLA_ASSERT(mc != nullptr);
    return static_cast<llm_graph_input_attn_k_dsa *>(res->add_input(make_attn_inp_k_dsa(*this, mc)));
}

llm_graph_input_attn_k_dsa_iswa * llm_graph_context::build_attn_inp_k_dsa_iswa() const {
    const auto * mc = dynamic_cast<const tarn_kv_cache_dsa_iswa_context *>(mctx);
    NABLA_ASSERT(mc != nullptr);
    // Both parts are built first and then moved into one combined input. Only that one is
    // registered with the result, which so owns the parts through it. The window part is an
    // ordinary key-only input.
    auto dsa = make_attn_inp_k_dsa(*this, mc->get_dsa());
    const tarn_kv_cache_context * swa_ctx = mc->get_swa();
    auto swa = std::make_unique<llm_graph_input_attn_k>(hparams, cparams, swa_ctx);
    swa->k_idxs = swa_ctx->build_input_k_idxs(ctx0, ubatch);
    swa->self_attn_mask = build_attn_inp_kq_mask(swa_ctx, false);
    auto inp = std::make_unique<llm_graph_input_attn_k_dsa_iswa>(std::move(dsa), std::move(swa), mc);
    return static_cast<llm_graph_input_attn_k_dsa_iswa *>(res->add_input(std::move(inp)));
}

llm_graph_input_attn_kv_msa * llm_graph_context::build_attn_inp_kv_msa(bool with_second) const {
    const auto * mc = dynamic_cast<const tarn_kv_cache_msa_context *>(mctx);
    NABLA_ASSERT(mc != nullptr);
    NABLA_ASSERT(hparams.swa_type == TARN_SWA_TYPE_NONE && "Use tarn_kv_cache_iswa for SWA");
    auto inp = std::make_unique<llm_graph_input_attn_kv_msa>(hparams, cparams, mc);
    const tarn_kv_cache_context * main = mc->get_main();
    inp->k_idxs = main->build_input_k_idxs(ctx0, ubatch);
    inp->v_idxs = main->build_input_v_idxs(ctx0, ubatch);
    // The mask covers every cell instead of a row list.
    inp->self_attn_mask = build_attn_inp_kq_mask(main, false);
    inp->rot_k = main->get_k_rot();
    inp->rot_v = main->get_v_rot();
    // The indexer cache needs write indices only when the graph stores keys in it as well;
    // otherwise this field keeps its initial value.
    if (with_second) {
        inp->k_idxs_aux = mc->get_idx()->build_input_k_idxs(ctx0, ubatch);
    }
    return static_cast<llm_graph_input_attn_kv_msa *>(res->add_input(std::move(inp)));
}

struct nabla_tensor * llm_graph_context::build_attn_k_dsa(llm_graph_input_attn_k_dsa * inp, struct nabla_tensor * wo,
                                                          struct nabla_tensor * wo_b, struct nabla_tensor * wo_s,
                                                          struct nabla_tensor * q, struct nabla_tensor * k,
                                                          struct nabla_tensor * v, struct nabla_tensor * kq_b,
                                                          struct nabla_tensor * sinks, struct nabla_tensor * v_mla,
                                                          struct nabla_tensor * top_k, float kq_scale, int il) const {
    nabla_graph_expand(gf, q);
    if (v != nullptr) {
        nabla_graph_expand(gf, v);
    }
    if (k != nullptr) {
        nabla_graph_expand(gf, k);
    }
    const tarn_kv_cache_context * main = inp->mctx->get_main();
    // Only the main cache is written here; keys for the indexer cache are not this method's
    // concern. A null k means the rows are already stored.
    if (k != nullptr) {
        nabla_graph_expand(gf, main->cpy_k(ctx0, k, inp->k_idxs, il));
    }
    struct nabla_tensor * m_main = inp->self_attn_mask.raw;
    struct nabla_tensor * m_idx = inp->idx_attn_mask.raw;
    // The indexer mask is used only if its type equals that of the main mask, so the combined mask
    // keeps the type the attention path takes. With flash attention both are F16 and the indexer
    // mask is chosen; without it the main mask is F32, the types differ and the main mask is kept.
    struct nabla_tensor * base = m_idx != nullptr && m_idx->type == m_main->type ? m_idx : m_main;
    struct nabla_tensor * mask = build_topk_mask(base, top_k, il);
    struct nabla_tensor * kall = main->get_k(ctx0, il);
    // The value width comes from v, or from the input side of v_mla when there is no v. One of
    // them must be present, because the values are cut out of the cached keys and nothing else
    // tells how wide they are.
    NABLA_ASSERT(v != nullptr || v_mla != nullptr);
    const int64_t w = v != nullptr ? v->ne[0] : v_mla->ne[0];
    // the values are the first w entries of every cached key
    struct nabla_tensor * vall =
        nabla_view_4d(ctx0, kall, w, kall->ne[1], kall->ne[2], kall->ne[3], kall->nb[1], kall->nb[2], kall->nb[3], 0);
    // No row list is passed, so the streams come from the cache view. The selection leaves at most
    // top_k->ne[0] open cells per token, and that count goes to the core as the key limit of the
    // fused node.
    struct nabla_tensor * cur =
        build_attn_mha(q, kall, vall, kq_b, mask, nullptr, sinks, v_mla, top_k->ne[0], kq_scale, il);
    cb(cur, "kqv_out", il);
    return finish_attn(*this, cur, wo, wo_b, wo_s);
}

// ---- hybrid memories: an attention input and a recurrent-state input, owned together ----

namespace {

// The interleaved attention input over a hybrid context's pair, not yet handed to the result.
std::unique_ptr<llm_graph_input_attn_kv_iswa> make_hybrid_attn_inp_iswa(const llm_graph_context & g,
                                                                        const tarn_kv_cache_iswa_context * pair,
                                                                        bool dense) {
    auto attn = std::make_unique<llm_graph_input_attn_kv_iswa>(g.hparams, g.cparams, pair);
    const tarn_kv_cache_context * base = pair->get_base();
    const tarn_kv_cache_context * swa = pair->get_swa();
    attn->k_idxs = base->build_input_k_idxs(g.ctx0, g.ubatch);
    attn->v_idxs = base->build_input_v_idxs(g.ctx0, g.ubatch);
    // dense forces masks over all cells. The relative-position input needs that, because it adds a
    // bias for each cell and asserts that there is no row list.
    attn->self_attn_mask = dense ? g.build_attn_inp_kq_mask(base, false) : g.build_attn_inp_mask(base);
    attn->k_idxs_swa = swa->build_input_k_idxs(g.ctx0, g.ubatch);
    attn->v_idxs_swa = swa->build_input_v_idxs(g.ctx0, g.ubatch);
    attn->self_attn_mask_swa = dense ? g.build_attn_inp_kq_mask(swa, false) : g.build_attn_inp_mask(swa);
    attn->rot_k = base->get_k_rot();
    attn->rot_v = base->get_v_rot();
    attn->rot_k_swa = swa->get_k_rot();
    attn->rot_v_swa = swa->get_v_rot();
    return attn;
}

}   // namespace

llm_graph_input_mem_hybrid_iswa_rel * llm_graph_context::build_inp_mem_hybrid_iswa_rel(int64_t a, int64_t b) const {
    const auto * mc = dynamic_cast<const tarn_memory_hybrid_iswa_context *>(mctx);
    NABLA_ASSERT(mc != nullptr);
    const tarn_kv_cache_iswa_context * pair = mc->get_attn();
    // Full masks are requested here so that the relative positions below, one column per cell and
    // one row per token, match the mask cell by cell.
    auto attn = make_hybrid_attn_inp_iswa(*this, pair, true);
    auto rs = std::make_unique<llm_graph_input_rs>(mc->get_recr());
    // Creates the tensors of the recurrent half, sized by the number of sequences in the
    // micro-batch and not by its tokens.
    tarn_graph_build_rs_tensors(ctx0, rs.get(), ubatch.n_seqs);
    auto inp = std::make_unique<llm_graph_input_mem_hybrid_iswa_rel>(cparams, std::move(attn), std::move(rs), mc);
    inp->rel_pos = nabla_new_tensor_2d(ctx0, NABLA_TYPE_I32, pair->get_base()->get_n_kv(), n_tokens);
    nabla_set_input(inp->rel_pos);
    nabla_set_name(inp->rel_pos, "attn_inp_rel_pos");
    // The window cache has its own cell count, so it needs a table of its own, and the maximum
    // distance is kept separately for each half too.
    inp->rel_pos_swa = nabla_new_tensor_2d(ctx0, NABLA_TYPE_I32, pair->get_swa()->get_n_kv(), n_tokens);
    nabla_set_input(inp->rel_pos_swa);
    nabla_set_name(inp->rel_pos_swa, "attn_inp_rel_pos_swa");
    inp->rel_max_dist = (uint32_t) a;
    inp->rel_max_dist_swa = (uint32_t) b;
    return static_cast<llm_graph_input_mem_hybrid_iswa_rel *>(res->add_input(std::move(inp)));
}

// The interleaved attention of the input's pair with the layer's mask record replaced by kq_mask
// for this one call.
static struct nabla_tensor * attn_iswa_with_mask(const llm_graph_context & g, llm_graph_input_attn_kv_iswa * a,
                                                 struct nabla_tensor * wo, struct nabla_tensor * wo_b,
                                                 struct nabla_tensor * wo_s, struct nabla_tensor * q,
                                                 struct nabla_tensor * k, struct nabla_tensor * v,
                                                 struct nabla_tensor * kq_mask, struct nabla_tensor * sinks,
                                                 float kq_scale, int il) {
    // A reference into the shared input, not a copy: build_attn_iswa looks the mask up in the
    // input by layer kind, so this is how a different mask reaches it without another parameter.
    kq_mask_input & rec = g.hparams.is_swa((uint32_t) il) ? a->self_attn_mask_swa : a->self_attn_mask;
    const kq_mask_input saved = rec;
    rec.raw = kq_mask;
    // The replacement mask has one column per cell. A row list left in place would make the core
    // read it as a mask over selected rows and take the streams from the list.
    rec.rows = nullptr;
    struct nabla_tensor * cur = g.build_attn_iswa(a, wo, wo_b, wo_s, q, k, v, nullptr, sinks, nullptr, kq_scale, il);
    // Later layers of the same kind use this record too, so the original mask has to be back
    // before the next one is built.
    rec = saved;
    return cur;
}

struct nabla_tensor * llm_graph_context::build_attn_rel_pos(llm_graph_input_mem_hybrid_iswa_rel * inp,
                                                            struct nabla_tensor * wo, struct nabla_tensor * wo_b,
                                                            struct nabla_tensor * wo_s, struct nabla_tensor * q,
                                                            struct nabla_tensor * k, struct nabla_tensor * v,
                                                            struct nabla_tensor * rel_bias, struct nabla_tensor * sinks,
                                                            float kq_scale, int il, int64_t row_offset) const {
    llm_graph_input_attn_kv_iswa * a = inp->get_attn();
    const bool is_swa = hparams.is_swa((uint32_t) il);
    const kq_mask_input & attn_mask = is_swa ? a->self_attn_mask_swa : a->self_attn_mask;
    NABLA_ASSERT(attn_mask.rows == nullptr);
    struct nabla_tensor * m = attn_mask.raw;
    // A shorter bias means the caller is working on a slice of the tokens, so only the matching
    // mask rows are taken. With 512 mask rows, a bias of 128 rows and an offset of 256, the view
    // covers rows 256 to 383. When the row counts are equal, row_offset is not used.
    if (m->ne[1] != rel_bias->ne[1]) {
        struct nabla_tensor *& m32 = is_swa ? inp->mask_f32_swa : inp->mask_f32;
        // The converted mask is kept in the input, one for each half, so further slices and layers
        // take views of the same node instead of converting the whole mask again.
        if (m32 == nullptr) {
            m32 = nabla_cast(ctx0, m, NABLA_TYPE_F32);
        }
        m = nabla_view_4d(ctx0, m32, m32->ne[0], rel_bias->ne[1], m32->ne[2], m32->ne[3], m32->nb[1], m32->nb[2],
                          m32->nb[3], (size_t) row_offset * m32->nb[1]);
    } else if (m->type != NABLA_TYPE_F32) {
        m = nabla_cast(ctx0, m, NABLA_TYPE_F32);
    }
    // The bias is added in F32 and travels as part of the mask, not as kq_b, which would force the
    // explicit path. Cells at minus infinity stay excluded whatever finite bias is added.
    struct nabla_tensor * mask = nabla_add(ctx0, rel_bias, m);
    // The sum goes back to F16 only for flash attention, matching the type rule of the ordinary
    // masks.
    if (cparams.flash_attn) {
        mask = nabla_cast(ctx0, mask, NABLA_TYPE_F16);
    }
    cb(mask, "kq_mask_rel_pos", il);
    return attn_iswa_with_mask(*this, a, wo, wo_b, wo_s, q, k, v, mask, sinks, kq_scale, il);
}

struct nabla_tensor * llm_graph_context::build_attn_hybrid_iswa_rel(
    llm_graph_input_mem_hybrid_iswa_rel * inp, struct nabla_tensor * q, struct nabla_tensor * k,
    struct nabla_tensor * v, struct nabla_tensor * kq_mask, struct nabla_tensor * sinks, float kq_scale, int il) const {
    // The caller supplies a finished mask over all cells, so the record it replaces must not be in
    // row form. No output weights are passed, so the result comes back without a projection.
    NABLA_ASSERT((hparams.is_swa(il) ? inp->get_attn()->self_attn_mask_swa : inp->get_attn()->self_attn_mask).rows ==
                 nullptr);
    return attn_iswa_with_mask(*this, inp->get_attn(), nullptr, nullptr, nullptr, q, k, v, kq_mask, sinks, kq_scale,
                               il);
}

llm_graph_input_mem_hybrid * llm_graph_context::build_inp_mem_hybrid() const {
    const auto * mc = dynamic_cast<const tarn_memory_hybrid_context *>(mctx);
    NABLA_ASSERT(mc != nullptr);
    NABLA_ASSERT(hparams.swa_type == TARN_SWA_TYPE_NONE && "Use tarn_kv_cache_iswa for SWA");
    const tarn_kv_cache_context * kv = mc->get_attn();
    // The attention half is filled as in build_attn_inp_kv but from the attention part of the
    // hybrid context, so build_attn can use it unchanged.
    auto attn = std::make_unique<llm_graph_input_attn_kv>(hparams, cparams, kv);
    attn->k_idxs = kv->build_input_k_idxs(ctx0, ubatch);
    attn->v_idxs = kv->build_input_v_idxs(ctx0, ubatch);
    attn->self_attn_mask = build_attn_inp_mask(kv);
    attn->rot_k = kv->get_k_rot();
    attn->rot_v = kv->get_v_rot();
    auto rs = std::make_unique<llm_graph_input_rs>(mc->get_recr());
    tarn_graph_build_rs_tensors(ctx0, rs.get(), ubatch.n_seqs);
    // Both halves move into the combined input, and only that one is registered. Registering a
    // half as well is not possible, since each has a single owner.
    auto inp = std::make_unique<llm_graph_input_mem_hybrid>(cparams, std::move(attn), std::move(rs), mc);
    return static_cast<llm_graph_input_mem_hybrid *>(res->add_input(std::move(inp)));
}

llm_graph_input_mem_hybrid_k * llm_graph_context::build_inp_mem_hybrid_k() const {
    const auto * mc = dynamic_cast<const tarn_memory_hybrid_context *>(mctx);
    NABLA_ASSERT(mc != nullptr);
    NABLA_ASSERT(hparams.swa_type == TARN_SWA_TYPE_NONE && "Use tarn_kv_cache_iswa for SWA");
    const tarn_kv_cache_context * kv = mc->get_attn();
    // The key-only form: no value indices and a mask over all cells, as build_attn_k expects. The
    // recurrent half is the same as in the other hybrid inputs.
    auto attn = std::make_unique<llm_graph_input_attn_k>(hparams, cparams, kv);
    attn->k_idxs = kv->build_input_k_idxs(ctx0, ubatch);
    attn->self_attn_mask = build_attn_inp_kq_mask(kv, false);
    auto rs = std::make_unique<llm_graph_input_rs>(mc->get_recr());
    tarn_graph_build_rs_tensors(ctx0, rs.get(), ubatch.n_seqs);
    auto inp = std::make_unique<llm_graph_input_mem_hybrid_k>(cparams, std::move(attn), std::move(rs), mc);
    return static_cast<llm_graph_input_mem_hybrid_k *>(res->add_input(std::move(inp)));
}

llm_graph_input_mem_hybrid_iswa * llm_graph_context::build_inp_mem_hybrid_iswa() const {
    const auto * mc = dynamic_cast<const tarn_memory_hybrid_iswa_context *>(mctx);
    NABLA_ASSERT(mc != nullptr);
    // Passing false lets each half of the pair choose the row form of its mask when it is
    // available, unlike the relative-position input, which must have full masks.
    auto attn = make_hybrid_attn_inp_iswa(*this, mc->get_attn(), false);
    auto rs = std::make_unique<llm_graph_input_rs>(mc->get_recr());
    tarn_graph_build_rs_tensors(ctx0, rs.get(), ubatch.n_seqs);
    auto inp = std::make_unique<llm_graph_input_mem_hybrid_iswa>(cparams, std::move(attn), std::move(rs), mc);
    return static_cast<llm_graph_input_mem_hybrid_iswa *>(res->add_input(std::move(inp)));
}
