// "inkling": a decoder without rotary positions. Attention takes its position information from
// learned relative-position logits (a banded flash-attention node when the device takes it, else
// a KQ bias gathered from the logits by distance), on the interleaved sliding-window cache. Keys,
// values, the attention output and the feed-forward output each pass a residual short causal
// convolution whose last inputs live in the recurrent part of a hybrid memory. Leading layers are
// dense; the others run routed experts plus shared experts, the latter as indexed experts.
#include "inkling.h"
#include "base/tarn-impl.h"
#include "memory/tarn-kv-cache-iswa.h"
#include "memory/tarn-memory-hybrid.h"
#include "memory/tarn-memory-recurrent.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

// Precision value handed to the matrix products for the relative-position logits and the expert
// gate, and to the output projection when its weights are F32. The attention nodes use
// TARN_FLASH_ATTN_PREC instead.
constexpr int32_t PREC_MIXED = 5;

}   // namespace

// Puts this batch's keys and values into the base or the window half of the cache and leaves q, k
// and v as the caller must go on using them: all three are references, so an applied rotation is
// visible outside. The returned R_v is null when values are stored unrotated; otherwise the caller
// has to apply it to the attention output before the output projection.
struct nabla_tensor * tarn_inkling_store_kv(const llm_graph_context & g, llm_graph_input_attn_kv_iswa * a, bool swa,
                                            struct nabla_tensor *& q, struct nabla_tensor *& k,
                                            struct nabla_tensor *& v, int il) {
    const tarn_kv_cache_context * part = swa ? a->mctx->get_swa() : a->mctx->get_base();
    const std::vector<struct nabla_tensor *> & rk = swa ? a->rot_k_swa : a->rot_k;
    const std::vector<struct nabla_tensor *> & rv = swa ? a->rot_v_swa : a->rot_v;
    // The rotation lists may be shorter than the layer count, or empty. A layer past the end
    // counts as having no rotation.
    struct nabla_tensor * R_k = (size_t) il < rk.size() ? rk[il] : nullptr;
    struct nabla_tensor * R_v = (size_t) il < rv.size() ? rv[il] : nullptr;
    if (R_k != nullptr) {
        // Queries and keys must take the same matrix, as attention compares them by dot product.
        // Rotating only one would change every score.
        q = g.apply_attn_rotation(q, R_k);
        k = g.apply_attn_rotation(k, R_k);
    }
    if (R_v != nullptr) {
        v = g.apply_attn_rotation(v, R_v);
    }
    // The two copies have no consumer in the graph, so they run only because they are expanded
    // here. Expanding them now also puts them ahead of the attention node, which reads the same
    // cells through a view that has no dependency edge to the copy.
    nabla_graph_expand(g.gf, q);
    nabla_graph_expand(g.gf, k);
    nabla_graph_expand(g.gf, v);
    nabla_graph_expand(g.gf, part->cpy_k(g.ctx0, k, swa ? a->k_idxs_swa : a->k_idxs, il));
    nabla_graph_expand(g.gf, part->cpy_v(g.ctx0, v, swa ? a->v_idxs_swa : a->v_idxs, il));
    return R_v;
}

// The per-graph inputs of the architecture: the tau factors, the relative-bucket index tables of
// both caches, the vocabulary mask and the constant index table of the shared experts.
class llm_graph_input_inkling : public llm_graph_input_i {
public:
    llm_graph_input_inkling(const tarn_hparams & hparams, const tarn_memory_hybrid_iswa_context * mctx) :
        hparams(hparams), mctx(mctx) {}

    void set_input(const tarn_ubatch * ubatch) override;

    // Each of these five tensors stays null when the graph has no reader for it, and set_input
    // skips the null ones.
    struct nabla_tensor * tau = nullptr;           // F32 [1, 1, n_tokens]
    struct nabla_tensor * rel_idx = nullptr;       // I32 [n_kv base, n_tokens]
    struct nabla_tensor * rel_idx_swa = nullptr;   // I32 [n_kv window, n_tokens]
    struct nabla_tensor * vocab_mask = nullptr;    // F32 [n_vocab]
    struct nabla_tensor * shexp_idx = nullptr;     // I32 [n_shexp, n_tokens]

    // Held by value, so later changes to the model's parameters don't alter what this graph is
    // fed.
    const tarn_hparams hparams;   // as of the graph build
    // Borrowed, not owned. It is dereferenced when the inputs are filled, so the context has to
    // outlive the graph build.
    const tarn_memory_hybrid_iswa_context * mctx;
};

// Fills whichever inputs the graph constructor created. Three are written straight through their
// data pointer, hence the host-buffer asserts; the two index tables are filled by the cache half
// they belong to, as only it knows which position each cell holds.
void llm_graph_input_inkling::set_input(const tarn_ubatch * ubatch) {
    const uint32_t n_tokens = ubatch->n_tokens;
    if (tau != nullptr) {
        NABLA_ASSERT(nabla_backend_buffer_is_host(tau->buffer));
        auto * d = (float *) tau->data;
        for (uint32_t t = 0; t < n_tokens; t++) {
            // Positions count from zero, so pos + 1 is the length so far. With a floor of 1000 and
            // an alpha of 0.1, positions up to 999 give a ratio of at most 1 and tau = 1; position
            // 1999 gives ratio 2 and tau = 0.693 * 0.1 + 1 = 1.069. The division is sound because
            // tau exists only for a nonzero floor.
            const float c = (float) (ubatch->pos[t] + 1) / (float) hparams.log_scaling_n_floor;
            d[t] = std::log(std::max(1.0f, c)) * hparams.log_scaling_alpha + 1.0f;
        }
    }
    if (rel_idx != nullptr) {
        // The extent must be the one that sized this half's relative projection, since the table's
        // entries select rows built from it. The window half uses its own extent.
        mctx->get_attn()->get_base()->set_input_rel_dist(rel_idx, ubatch, hparams.rel_extent);
    }
    if (rel_idx_swa != nullptr) {
        mctx->get_attn()->get_swa()->set_input_rel_dist(rel_idx_swa, ubatch, hparams.rel_extent_swa);
    }
    if (vocab_mask != nullptr) {
        NABLA_ASSERT(nabla_backend_buffer_is_host(vocab_mask->buffer));
        auto * d = (float *) vocab_mask->data;
        for (int64_t i = 0; i < vocab_mask->ne[0]; i++) {
            // Added to the logits, 0 leaves a token as it is and minus infinity gives it zero
            // probability after a softmax. With 100 real tokens in a vocabulary of 104, ids 100 to
            // 103 are ruled out.
            d[i] = (uint32_t) i < hparams.n_unpadded_vocab ? 0.0f : -INFINITY;
        }
    }
    if (shexp_idx != nullptr) {
        NABLA_ASSERT(nabla_backend_buffer_is_host(shexp_idx->buffer));
        auto * d = (int32_t *) shexp_idx->data;
        const int64_t n = shexp_idx->ne[0];
        for (int64_t t = 0; t < shexp_idx->ne[1]; t++) {
            for (int64_t i = 0; i < n; i++) {
                // Each token selects all shared experts in order: for two experts the table reads
                // 0, 1, 0, 1 and so on. This lets the shared experts go through the same indexed
                // product as the routed ones.
                d[t * n + i] = (int32_t) i;
            }
        }
    }
}

// Reads the parameters, rejects values the graph can't be built with, and derives the size of the
// recurrent state row. The keys read with a trailing false are optional and keep their present
// value when absent.
void tarn_model_inkling::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hparams.n_ff_exp_arr, hparams.n_layer_all, true);
    ml.get_key(LLM_KV_EXPERT_SHARED_COUNT, hparams.n_expert_shared);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hparams.expert_weights_scale);
    ml.get_key(LLM_KV_EXPERT_GATING_FUNC, hparams.expert_gating_func, false);
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hparams.n_swa);
    hparams.swa_type = TARN_SWA_TYPE_STANDARD;
    ml.get_key_or_arr(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, hparams.swa_layers, hparams.n_layer(), true);
    for (uint32_t il = 0; il < hparams.n_layer(); il++) {
        hparams.recurrent_layer_arr[il] = 1;   // every layer keeps convolution states
    }
    ml.get_key(LLM_KV_D_REL, hparams.d_rel);
    ml.get_key(LLM_KV_REL_EXTENT, hparams.rel_extent);
    ml.get_key(LLM_KV_REL_EXTENT_SWA, hparams.rel_extent_swa);
    ml.get_key(LLM_KV_SHORTCONV_KERNEL, hparams.n_shortconv_l_cache);
    ml.get_key(LLM_KV_DENSE_BLOCK_COUNT, hparams.n_layer_dense_lead);
    float logit_scale_denom = 0.0f;
    ml.get_key(LLM_KV_LOGIT_SCALE_DENOM, logit_scale_denom);
    // Checked before the division below. A denominator of 4 gives a scale of 0.25, which the graph
    // applies to the last hidden state.
    tarn_graph_require(logit_scale_denom != 0.0f, "logit_scale_denom != 0.0f");
    hparams.f_logit_scale = 1.0f / logit_scale_denom;
    ml.get_key(LLM_KV_LOG_SCALING_N_FLOOR, hparams.log_scaling_n_floor, false);
    ml.get_key(LLM_KV_LOG_SCALING_ALPHA, hparams.log_scaling_alpha, false);
    ml.get_key(LLM_KV_UNPADDED_VOCAB_SIZE, hparams.n_unpadded_vocab, false);
    // The convolutions keep kernel length minus one past inputs, so a length of 1 would leave them
    // a state of zero width.
    tarn_graph_require(hparams.n_shortconv_l_cache > 1, "hparams.n_shortconv_l_cache > 1");
    tarn_graph_require(hparams.d_rel > 0, "hparams.inkling_d_rel > 0");
    tarn_graph_require(hparams.rel_extent > 0 && hparams.rel_extent_swa > 0,
                       "hparams.inkling_rel_extent > 0 && hparams.inkling_rel_extent_swa > 0");
    type = 0;
    // One state row holds four slots in the order keys, values, attention output, feed-forward
    // output, each with L - 1 past inputs per channel. For L = 4, key and value widths of 1024 and
    // n_embd = 4096 that is 3 * (1024 + 1024 + 8192) = 30720 elements. The offsets in the graph
    // constructor follow the same order and must change together with this sum.
    hparams.n_embd_r_fixed = (hparams.n_shortconv_l_cache - 1) *
                             (hparams.n_embd_k_gqa_max() + hparams.n_embd_v_gqa_max() + 2 * hparams.n_embd);
}

// Declares every weight with the shape the graph expects. Weights that have no field in tarn_layer
// go to the parallel array extra, indexed by the same layer number.
void tarn_model_inkling::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    // Head size and query head count are taken from layer 0 and used for all layers; only the
    // number of key/value heads is looked up per layer.
    const int64_t d = hparams.n_embd_head_k(0);
    const int64_t H = hparams.n_head(0);
    const int64_t L = hparams.n_shortconv_l_cache;
    const int64_t d_rel = hparams.d_rel;
    const int64_t n_ff_exp = hparams.n_ff_exp(0);
    const int64_t n_expert = hparams.n_expert;
    const int64_t n_shexp = hparams.n_expert_shared;

    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    tok_embd_norm = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD_NORM, "weight", 0, {n_embd});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    output = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT, "weight", -1, {n_embd, n_vocab});

    extra.assign(hparams.n_layer_all, layer_extra());
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        layer_extra & e = extra[il];
        const int64_t n_kv = d * hparams.n_head_kv(il);
        // The number of distances the layer has logits for. It depends on the attention kind, so
        // window and full layers have projections of different length.
        const int64_t E = hparams.is_swa(il) ? hparams.rel_extent_swa : hparams.rel_extent;
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        layer.wq = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q, "weight", il, {n_embd, d * H});
        layer.wk = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K, "weight", il, {n_embd, n_kv});
        layer.wv = tarn_arch_tensor(m, LLM_TENSOR_ATTN_V, "weight", il, {n_embd, n_kv});
        // A fourth projection beside q, k and v: it yields d_rel features per head and token,
        // which attn_rel_proj then turns into one logit per distance.
        e.attn_r = tarn_arch_tensor(m, LLM_TENSOR_ATTN_R, "weight", il, {n_embd, d_rel * H});
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {d * H, n_embd});
        layer.attn_q_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_NORM, "weight", il, {d});
        layer.attn_k_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K_NORM, "weight", il, {d});
        e.attn_rel_proj = tarn_arch_tensor(m, LLM_TENSOR_ATTN_REL_PROJ, "weight", il, {E, d_rel});
        // One kernel of length L per channel. Key and value kernels cover the joined heads, so
        // they are applied before the split into heads.
        e.shortconv_k = tarn_arch_tensor(m, LLM_TENSOR_SHORTCONV_K, "weight", il, {L, n_kv});
        e.shortconv_v = tarn_arch_tensor(m, LLM_TENSOR_SHORTCONV_V, "weight", il, {L, n_kv});
        e.shortconv_attn = tarn_arch_tensor(m, LLM_TENSOR_SHORTCONV_ATTN, "weight", il, {L, n_embd});
        e.shortconv_mlp = tarn_arch_tensor(m, LLM_TENSOR_SHORTCONV_MLP, "weight", il, {L, n_embd});
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        // A single learned factor. Dense layers multiply the feed-forward output by it, expert
        // layers multiply the mixing weights.
        e.ffn_gscale = tarn_arch_tensor(m, LLM_TENSOR_FFN_GSCALE, "weight", il, {1});
        if (il < (int) hparams.n_layer_dense_lead) {
            const int64_t n_ff = hparams.n_ff(il);
            layer.ffn_gate = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE, "weight", il, {n_embd, n_ff});
            layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, n_ff});
            layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd});
        } else {
            // The graph relies on these counts: at least one routed expert starts the output sum,
            // and the shared experts need their index table.
            tarn_graph_require(n_expert > 0 && hparams.n_expert_used(0) > 0 && n_shexp > 0,
                               "n_expert > 0 && n_expert_used > 0 && n_shexp > 0");
            // One gate scores both kinds of expert: the first n_expert outputs are the routed ones
            // and the last n_shexp the shared ones. The graph splits them by that order.
            layer.ffn_gate_inp =
                tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_INP, "weight", il, {n_embd, n_expert + n_shexp});
            // Covers only the routed experts, because shared experts are not subject to selection.
            e.exp_probs_b = tarn_arch_tensor(m, LLM_TENSOR_EXP_PROBS_B, "bias", il, {n_expert});
            layer.ffn_gate_exps =
                tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_EXPS, "weight", il, {n_embd, n_ff_exp, n_expert});
            layer.ffn_up_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP_EXPS, "weight", il, {n_embd, n_ff_exp, n_expert});
            layer.ffn_down_exps =
                tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il, {n_ff_exp, n_embd, n_expert});
            layer.ffn_gate_shexp =
                tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_SHEXP, "weight", il, {n_embd, n_ff_exp, n_shexp});
            layer.ffn_up_shexp =
                tarn_arch_tensor(m, LLM_TENSOR_FFN_UP_SHEXP, "weight", il, {n_embd, n_ff_exp, n_shexp});
            layer.ffn_down_shexp =
                tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il, {n_ff_exp, n_embd, n_shexp});
        }
    }
}

std::unique_ptr<llm_graph_context> tarn_model_inkling::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

// Builds the whole compute graph. It first decides for each layer whether the banded attention
// node can be used, since that settles which inputs are needed, then creates the inputs, runs the
// layers and ends with the norm and, unless embeddings are wanted, the logits. The lambdas share
// state by reference: conv_rs and conv_all must point to the current layer's state before
// attention or shortconv is called.
tarn_model_inkling::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    // refused as a decode error before anything is built: the token-embedding norm applies to
    // token rows only and the graph has one input path
    if (ubatch.is_mixed()) {
        throw std::runtime_error("NABLA_ASSERT(!(ubatch).is_mixed()) failed: mixed token/embd ubatch is not "
                                 "supported here");
    }
    const auto * m = static_cast<const tarn_model_inkling *>(model);
    // The layers need both the attention cache and the recurrent states, so any other memory type
    // is refused here; dynamic_cast gives null for it.
    const auto * mc = dynamic_cast<const tarn_memory_hybrid_iswa_context *>(mctx);
    if (mc == nullptr) {
        throw std::runtime_error("inkling graph needs the interleaved hybrid memory");
    }
    const int64_t d = hparams.n_embd_head_k(0);
    const int64_t L1 = hparams.n_shortconv_l_cache - 1;
    const int64_t kmax = hparams.n_embd_k_gqa_max();
    const int64_t vmax = hparams.n_embd_v_gqa_max();
    const int64_t R = hparams.n_embd_r();
    const int64_t off_k = 0;
    // Slot offsets within a state row, in elements. Key and value slots are sized for the widest
    // layer, so the offsets are the same in every layer and a narrower layer uses only the front
    // of its slot. With L = 4, widths of 1024 and n_embd = 4096 the slots start at 0, 3072, 6144
    // and 18432.
    const int64_t off_v = L1 * kmax;
    const int64_t off_attn = L1 * (kmax + vmax);
    const int64_t off_ffn = L1 * (kmax + vmax + n_embd);
    const int64_t H = hparams.n_head(0);

    const tarn_kv_cache_iswa_context * kv_ctx = mc->get_attn();
    const tarn_memory_recurrent_context * rctx = mc->get_recr();
    const int64_t head = rctx->get_head();

    const int64_t n_seqs = ubatch.n_seqs;
    const int64_t n_seq_tokens = ubatch.n_seq_tokens;
    // The convolutions reshape the batch to sequences by tokens, which works only if all sequences
    // bring the same number of tokens.
    NABLA_ASSERT(n_seqs != 0);
    NABLA_ASSERT(ubatch.equal_seqs());
    NABLA_ASSERT(ubatch.n_tokens == n_seq_tokens * n_seqs);

    // Zero means the banded node can't be used for this half of the cache; turning flash attention
    // off forces that for both.
    const int64_t n_kv_flash_base = cparams.flash_attn ? kv_ctx->get_base()->get_n_kv_flash() : 0;
    const int64_t n_kv_flash_swa = cparams.flash_attn ? kv_ctx->get_swa()->get_n_kv_flash() : 0;

    // the banded node needs the cells of one sequence in position order and a device that runs it
    std::vector<std::pair<nabla_backend_dev_t, bool>> probes;
    // Tells whether layer il can run the banded node with these cache types. Unquantized types are
    // accepted at once, other non-quantized types are refused, and for quantized ones the device
    // is asked.
    auto device_supports_banded = [&](int il, enum nabla_type tk, enum nabla_type tv) {
        auto plain = [](enum nabla_type t) {
            return t == NABLA_TYPE_F32 || t == NABLA_TYPE_F16 || t == NABLA_TYPE_BF16;
        };
        if (plain(tk) && plain(tv)) {
            return true;
        }
        if ((!plain(tk) && !nabla_is_quantized(tk)) || (!plain(tv) && !nabla_is_quantized(tv))) {
            return false;
        }
        nabla_backend_dev_t dev = tarn_model_dev_layer(model, il);
        if (dev == nullptr) {
            return false;
        }
        // The answer is kept per device, so further layers on the same device don't build another
        // probe node.
        for (const auto & p : probes) {
            if (p.first == dev) {
                return p.second;
            }
        }
        const int64_t nh = hparams.n_head(il);
        const int64_t nhk = hparams.n_head_kv(il);
        // The smallest node of the right form: one token, one cell, one distance. It is never
        // expanded into the graph, so it is only shown to the device and not computed.
        struct nabla_tensor * q = nabla_new_tensor_4d(ctx0, NABLA_TYPE_F32, d, 1, nh, 1);
        struct nabla_tensor * k = nabla_new_tensor_4d(ctx0, tk, d, 1, nhk, 1);
        struct nabla_tensor * v = nabla_new_tensor_4d(ctx0, tv, d, 1, nhk, 1);
        struct nabla_tensor * mask = nabla_new_tensor_4d(ctx0, NABLA_TYPE_F16, 1, 1, 1, 1);
        struct nabla_tensor * rel = nabla_new_tensor_4d(ctx0, NABLA_TYPE_F32, 1, nh, 1, 1);
        struct nabla_tensor * node = nabla_flash_attn_ext_banded(ctx0, q, k, v, mask, rel, 1.0f, 1);
        nabla_set_op_prec(node, TARN_FLASH_ATTN_PREC);
        const bool answer = nabla_backend_dev_supports_op(dev, node);
        probes.emplace_back(dev, answer);
        return answer;
    };
    auto banded_usable = [&](int il) {
        const bool sw = hparams.is_swa((uint32_t) il);
        if (!cparams.flash_attn || (sw ? n_kv_flash_swa : n_kv_flash_base) == 0) {
            return false;
        }
        // The node is used only for head sizes 64 and 128, with values as wide as keys and with
        // query heads that divide evenly among the key/value heads. For example, 32 query heads
        // with 8 key/value heads pass, 32 with 6 don't.
        if ((d != 64 && d != 128) || d != (int64_t) hparams.n_embd_head_v(il) || hparams.n_head_kv(il) == 0 ||
            hparams.n_head(il) % hparams.n_head_kv(il) != 0) {
            return false;
        }
        const tarn_kv_cache_context * part = sw ? kv_ctx->get_swa() : kv_ctx->get_base();
        return device_supports_banded(il, part->get_k(ctx0, il)->type, part->get_v(ctx0, il)->type);
    };

    // Settled before any input is created: one layer on the fallback path is enough to require the
    // index table of its cache half.
    std::vector<bool> usable(n_layer, false);
    bool need_idx = false, need_idx_swa = false, any_full = false;
    for (int il = 0; il < (int) n_layer; il++) {
        const bool sw = hparams.is_swa((uint32_t) il);
        usable[il] = banded_usable(il);
        if (!usable[il]) {
            (sw ? need_idx_swa : need_idx) = true;
        }
        any_full = any_full || !sw;
    }

    auto inp_ink = std::make_unique<llm_graph_input_inkling>(hparams, mc);
    auto new_input = [&](struct nabla_tensor * t, const char * name) {
        nabla_set_input(t);
        nabla_set_name(t, name);
        return t;
    };
    // Window layers never use tau, so without a full-attention layer the input would have no
    // reader.
    if (hparams.log_scaling_n_floor != 0 && any_full) {
        inp_ink->tau = new_input(nabla_new_tensor_3d(ctx0, NABLA_TYPE_F32, 1, 1, n_tokens), "inkling_tau");
    }
    if (need_idx) {
        inp_ink->rel_idx = new_input(
            nabla_new_tensor_2d(ctx0, NABLA_TYPE_I32, kv_ctx->get_base()->get_n_kv(), n_tokens), "inkling_rel_idx");
    }
    if (need_idx_swa) {
        inp_ink->rel_idx_swa = new_input(
            nabla_new_tensor_2d(ctx0, NABLA_TYPE_I32, kv_ctx->get_swa()->get_n_kv(), n_tokens), "inkling_rel_idx_swa");
    }
    const int64_t n_vocab = model->output->ne[1];
    // Without logits there is nothing to mask, and an unpadded size of zero or of the full
    // vocabulary rules out no token.
    if (!cparams.embeddings && hparams.n_unpadded_vocab > 0 && hparams.n_unpadded_vocab < n_vocab) {
        inp_ink->vocab_mask = new_input(nabla_new_tensor_1d(ctx0, NABLA_TYPE_F32, n_vocab), "inkling_vocab_mask");
    }
    const int64_t n_shexp = hparams.n_expert_shared;
    if (n_shexp != 0 && hparams.n_layer_dense_lead < n_layer) {
        inp_ink->shexp_idx =
            new_input(nabla_new_tensor_2d(ctx0, NABLA_TYPE_I32, n_shexp, n_tokens), "inkling_shexp_idx");
    }
    // The result object takes ownership, so inp_ink is empty from here on and the inputs must be
    // reached through the returned pointer.
    llm_graph_input_inkling * ink = static_cast<llm_graph_input_inkling *>(res->add_input(std::move(inp_ink)));
    llm_graph_input_mem_hybrid_iswa * inp = build_inp_mem_hybrid_iswa();
    llm_graph_input_attn_kv_iswa * inp_attn = inp->get_attn();
    llm_graph_input_rs * inp_rs = inp->get_recr();

    struct nabla_tensor * cur = build_inp_embd(model->tok_embd, 1.0f);
    // Rows supplied as embeddings skip the norm.
    if (ubatch.token != nullptr) {
        cur = build_norm(cur, m->tok_embd_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "inkling_embd_norm", -1);
    } else {
        cb(cur, "inkling_mm_embd", -1);
    }
    nabla_graph_expand(gf, cur);

    struct nabla_tensor * conv_rs = nullptr;
    struct nabla_tensor * conv_all = nullptr;
    // x plus its causal depthwise convolution; the last L - 1 inputs go back to the state row
    auto shortconv = [&](struct nabla_tensor * x, struct nabla_tensor * kernel, int64_t offset) {
        NABLA_ASSERT(conv_rs != nullptr);
        const int64_t C = x->ne[0];
        const size_t S = nabla_element_size(conv_rs);
        // x arrives as channels by tokens. The convolution wants time as the first dimension and
        // each sequence apart, so that no sequence sees another's tokens.
        struct nabla_tensor * xs = nabla_reshape_3d(ctx0, x, C, n_seq_tokens, n_seqs);
        struct nabla_tensor * xt = nabla_transpose(ctx0, xs);
        struct nabla_tensor * prev =
            nabla_view_3d(ctx0, conv_rs, L1, C, n_seqs, S * L1, conv_rs->nb[1], (size_t) offset * S);
        // Putting the stored L - 1 inputs in front makes the convolution causal and lets it run on
        // seamlessly from the previous batch.
        struct nabla_tensor * cat = nabla_concat(ctx0, prev, xt, 0);
        // The joined row is L - 1 + n_seq_tokens long, so its last L - 1 columns start at
        // n_seq_tokens. With L = 4 and 2 new tokens, columns 2 to 4 of 5 are kept: one old input
        // and two new ones. Batches shorter than the kernel thus need no special case.
        struct nabla_tensor * last =
            nabla_view_3d(ctx0, cat, L1, C, n_seqs, cat->nb[1], cat->nb[2], (size_t) n_seq_tokens * cat->nb[0]);
        // head is the first row of this batch's sequences in the full state tensor. Rows are R
        // elements apart, though a slot fills only part of one.
        struct nabla_tensor * dst =
            nabla_view_3d(ctx0, conv_all, L1, C, n_seqs, S * L1, S * R, S * (offset + R * head));
        // Nothing in the graph reads the saved state, so without this expand the copy would not
        // run and the next batch would start from stale inputs.
        nabla_graph_expand(gf, nabla_cpy(ctx0, last, dst));
        struct nabla_tensor * y = nabla_ssm_conv(ctx0, cat, kernel);
        return nabla_reshape_2d(ctx0, nabla_add(ctx0, xs, y), C, n_seq_tokens * n_seqs);
    };

    // Masks cut to the flash cell count, one for full layers at index 0 and one for window layers
    // at index 1. Each is made by the first layer that needs it and then reused.
    struct nabla_tensor * masks_cut[2] = {nullptr, nullptr};
    // Builds attention for one layer and returns the projected output. Queries, keys, values and
    // relative logits are made the same way for both paths. The banded path stores to the cache
    // itself and hands the logits to the node; the fallback spreads them into a bias per cell and
    // leaves cache and masking to build_attn_iswa.
    auto attention = [&](struct nabla_tensor * x, int il) {
        const tarn_layer & layer = model->layers[il];
        const layer_extra & e = m->extra[il];
        const bool sw = hparams.is_swa((uint32_t) il);
        const int64_t E = sw ? hparams.rel_extent_swa : hparams.rel_extent;
        const int64_t hkv = hparams.n_head_kv(il);
        const int64_t d_rel = hparams.d_rel;

        struct nabla_tensor * q = build_lora_mm(layer.wq, x);
        cb(q, "inkling_attn_q", il);
        struct nabla_tensor * k = build_lora_mm(layer.wk, x);
        cb(k, "inkling_attn_k", il);
        struct nabla_tensor * v = build_lora_mm(layer.wv, x);
        cb(v, "inkling_attn_v", il);
        struct nabla_tensor * r = build_lora_mm(e.attn_r, x);
        cb(r, "inkling_attn_r", il);
        // Before the split into heads and before the norm, so the saved state holds raw
        // projections, and what enters the cache is already convolved.
        k = shortconv(k, e.shortconv_k, off_k);
        cb(k, "inkling_attn_k_sconv", il);
        v = shortconv(v, e.shortconv_v, off_v);
        cb(v, "inkling_attn_v_sconv", il);
        q = nabla_reshape_3d(ctx0, q, d, H, n_tokens);
        k = nabla_reshape_3d(ctx0, k, d, hkv, n_tokens);
        v = nabla_reshape_3d(ctx0, v, d, hkv, n_tokens);
        q = build_norm(q, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
        cb(q, "inkling_attn_q_norm", il);
        k = build_norm(k, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
        cb(k, "inkling_attn_k_norm", il);
        const bool stretch = ink->tau != nullptr && !sw;
        // Tau multiplies both the queries and the relative logits, so content and position scores
        // grow by the same factor. Scaling only one would shift the balance between them at long
        // positions.
        if (stretch) {
            q = nabla_mul(ctx0, q, ink->tau);
        }
        // The projection is stored as distances by features. Transposed and made contiguous, it
        // multiplies the d_rel features of every head and token at once and gives E logits for
        // each.
        struct nabla_tensor * rel = nabla_mul_mat(ctx0, nabla_cont(ctx0, nabla_transpose(ctx0, e.attn_rel_proj)),
                                                  nabla_reshape_2d(ctx0, r, d_rel, H * n_tokens));
        nabla_set_op_prec(rel, PREC_MIXED);
        rel = nabla_reshape_3d(ctx0, rel, E, H, n_tokens);
        if (stretch) {
            rel = nabla_mul(ctx0, rel, ink->tau);
        }
        cb(rel, "inkling_rel_logits", il);

        struct nabla_tensor * mask = sw ? inp_attn->self_attn_mask_swa.raw : inp_attn->self_attn_mask.raw;
        const int64_t n_stream = mask->ne[3];
        NABLA_ASSERT(n_tokens % n_stream == 0);
        if (usable[il]) {
            NABLA_ASSERT(q->type == NABLA_TYPE_F32);
            const tarn_kv_cache_context * part = sw ? kv_ctx->get_swa() : kv_ctx->get_base();
            // Must come before get_k and get_v below, so that the node sees this batch's own
            // cells. It may also replace q, from which q4 is then cut.
            struct nabla_tensor * R_v = tarn_inkling_store_kv(*this, inp_attn, sw, q, k, v, il);
            const int64_t n_kv_flash = sw ? n_kv_flash_swa : n_kv_flash_base;
            struct nabla_tensor * q4 = nabla_view_4d(ctx0, q, d, H, n_tokens / n_stream, n_stream, q->nb[1], q->nb[2],
                                                     q->nb[2] * (n_tokens / n_stream), 0);
            struct nabla_tensor * k_fa = part->get_k(ctx0, il);
            struct nabla_tensor * v_fa = part->get_v(ctx0, il);
            NABLA_ASSERT(n_stream == 1 && n_kv_flash <= k_fa->ne[2]);
            k_fa = nabla_view_4d(ctx0, k_fa, k_fa->ne[0], k_fa->ne[1], n_kv_flash, k_fa->ne[3], k_fa->nb[1],
                                 k_fa->nb[2], k_fa->nb[3], 0);
            // Values may be stored transposed, with the cells along the first dimension. The
            // strides show which layout it is, and with it which dimension has to be cut to
            // n_kv_flash.
            const bool v_trans = v_fa->nb[2] < v_fa->nb[1];
            if (v_trans) {
                NABLA_ASSERT(n_kv_flash <= v_fa->ne[0]);
                v_fa = nabla_view_4d(ctx0, v_fa, n_kv_flash, v_fa->ne[1], v_fa->ne[2], v_fa->ne[3], v_fa->nb[1],
                                     v_fa->nb[2], v_fa->nb[3], 0);
            } else {
                NABLA_ASSERT(n_kv_flash <= v_fa->ne[2]);
                v_fa = nabla_view_4d(ctx0, v_fa, v_fa->ne[0], v_fa->ne[1], n_kv_flash, v_fa->ne[3], v_fa->nb[1],
                                     v_fa->nb[2], v_fa->nb[3], 0);
            }
            // Heads move behind tokens and cells for the node. Transposed values need one more
            // swap so that the head size comes first for them too.
            q4 = nabla_permute(ctx0, q4, 0, 2, 1, 3);
            k_fa = nabla_permute(ctx0, k_fa, 0, 2, 1, 3);
            v_fa = nabla_permute(ctx0, v_fa, 0, 2, 1, 3);
            if (v_trans) {
                v_fa = nabla_transpose(ctx0, v_fa);
            }
            // Full-precision cache data is passed on as F16; other types go in unchanged.
            if (k_fa->type == NABLA_TYPE_F32) {
                k_fa = nabla_cast(ctx0, k_fa, NABLA_TYPE_F16);
            }
            if (v_fa->type == NABLA_TYPE_F32) {
                v_fa = nabla_cast(ctx0, v_fa, NABLA_TYPE_F16);
            }
            struct nabla_tensor *& mcut = masks_cut[sw ? 1 : 0];
            if (mcut == nullptr) {
                mcut = nabla_cont(ctx0, nabla_view_4d(ctx0, mask, n_kv_flash, mask->ne[1], mask->ne[2], mask->ne[3],
                                                      mask->nb[1], mask->nb[2], mask->nb[3], 0));
            }
            // The scale is 1/d, not the usual 1/sqrt(d), and the fallback path uses the same
            // factor. E tells the node how many distances have a logit.
            struct nabla_tensor * o = nabla_flash_attn_ext_banded(
                ctx0, q4, k_fa, v_fa, mcut, nabla_reshape_4d(ctx0, rel, E, H, n_tokens, 1), 1.0f / (float) d, E);
            nabla_set_op_prec(o, TARN_FLASH_ATTN_PREC);
            res->add_node_record({TARN_FUSED_FLASH_ATTN, o, (int32_t) il});
            o = nabla_reshape_2d(ctx0, o, d * H, n_tokens);
            nabla_graph_expand(gf, o);
            cb(o, "kqv_out", il);
            // Values were rotated before they were stored, so the output is a mix of rotated
            // values and has to be turned back before the projection.
            if (R_v != nullptr) {
                o = apply_attn_rotation(o, R_v);
            }
            o = build_lora_mm(layer.wo, o);
            cb(o, "inkling_attn_o", il);
            return o;
        }
        // The scale goes onto the queries here because build_attn_iswa is called with a factor of
        // 1.
        struct nabla_tensor * qs = nabla_scale(ctx0, q, 1.0f / (float) d);
        // one row per (token, bucket), the last bucket of each token zero
        struct nabla_tensor * rows = nabla_pad(ctx0, rel, 1, 0, 0, 0);
        // Brings the heads to the front, so that row t * (E + 1) + b holds the logits of all heads
        // for token t and bucket b. With E = 4, token 2 owns rows 10 to 14, and row 14 is the zero
        // one, for cells that get no bias.
        rows = nabla_cont(ctx0, nabla_permute(ctx0, rows, 1, 0, 2, 3));
        rows = nabla_reshape_2d(ctx0, rows, H, (E + 1) * n_tokens);
        struct nabla_tensor * idx = sw ? ink->rel_idx_swa : ink->rel_idx;
        NABLA_ASSERT(idx != nullptr);
        const int64_t n_kv = idx->ne[0];
        // Picks one row for each pair of token and cell; the permute below then yields the cells
        // by tokens by heads layout of attention scores.
        struct nabla_tensor * kq_b = nabla_get_rows(ctx0, rows, nabla_reshape_1d(ctx0, idx, n_kv * n_tokens));
        kq_b = nabla_reshape_3d(ctx0, kq_b, H, n_kv, n_tokens);
        kq_b = nabla_cont(ctx0, nabla_permute(ctx0, kq_b, 2, 0, 1, 3));
        cb(kq_b, "inkling_kq_b", il);
        // With several streams, tokens are split evenly among them. The view only regroups the
        // token dimension, so nothing is copied.
        if (n_stream > 1) {
            kq_b = nabla_view_4d(ctx0, kq_b, n_kv, n_tokens / n_stream, H, n_stream, kq_b->nb[1], kq_b->nb[2],
                                 kq_b->nb[1] * (n_tokens / n_stream), 0);
        }
        struct nabla_tensor * o =
            build_attn_iswa(inp_attn, layer.wo, nullptr, nullptr, qs, k, v, kq_b, nullptr, nullptr, 1.0f, il);
        cb(o, "inkling_attn_o", il);
        return o;
    };

    // Mixture of experts for one layer: the gate scores all experts, the best k routed ones are
    // chosen per token, and these share one set of weights with the shared experts.
    auto experts = [&](struct nabla_tensor * x, int il) {
        const tarn_layer & layer = model->layers[il];
        const layer_extra & e = m->extra[il];
        const int64_t n_exp = hparams.n_expert;
        const int64_t k = hparams.n_expert_used(0);
        struct nabla_tensor * logits = build_lora_mm(layer.ffn_gate_inp, x, nullptr, PREC_MIXED);
        cb(logits, "inkling_moe_logits", il);
        const size_t es = nabla_element_size(logits);
        struct nabla_tensor * routed = nabla_cont(ctx0, nabla_view_2d(ctx0, logits, n_exp, n_tokens, logits->nb[1], 0));
        struct nabla_tensor * shared =
            nabla_view_2d(ctx0, logits, n_shexp, n_tokens, logits->nb[1], (size_t) n_exp * es);
        // the bias only chooses experts
        struct nabla_tensor * scores = nabla_add(ctx0, nabla_sigmoid(ctx0, routed), e.exp_probs_b);
        cb(scores, "inkling_moe_scores", il);
        struct nabla_tensor * sel = nabla_argsort_top_k(ctx0, scores, (int) k);
        cb(sel, "inkling_moe_topk", il);
        // Reads the raw logits of the chosen experts, not the biased scores. The leading dimension
        // of 1 makes each expert a row that can be picked by index.
        struct nabla_tensor * chosen = nabla_get_rows(ctx0, nabla_reshape_3d(ctx0, routed, 1, n_exp, n_tokens), sel);
        chosen = nabla_reshape_2d(ctx0, chosen, k, n_tokens);
        struct nabla_tensor * all = nabla_concat(ctx0, chosen, shared, 0);
        // sigmoid of every slot divided by their sum over the token's slots
        struct nabla_tensor * w = nabla_soft_max(ctx0, nabla_neg(ctx0, nabla_softplus(ctx0, nabla_neg(ctx0, all))));
        w = nabla_scale(ctx0, w, hparams.expert_weights_scale);
        w = nabla_mul(ctx0, w, e.ffn_gscale);
        cb(w, "inkling_moe_weights", il);
        const size_t ws = nabla_element_size(w);

        struct nabla_tensor * xe = nabla_reshape_3d(ctx0, x, n_embd, 1, n_tokens);
        struct nabla_tensor * g = build_lora_mm_id(layer.ffn_gate_exps, xe, sel);
        struct nabla_tensor * u = build_lora_mm_id(layer.ffn_up_exps, xe, sel);
        struct nabla_tensor * h = nabla_swiglu_split(ctx0, g, u);
        struct nabla_tensor * y = build_lora_mm_id(layer.ffn_down_exps, h, sel);
        // The first k weight slots belong to the routed experts, in the order of sel; the shared
        // ones follow from slot k.
        y = nabla_mul(ctx0, y, nabla_view_3d(ctx0, w, 1, k, n_tokens, ws, w->nb[1], 0));
        struct nabla_tensor * out = nullptr;
        for (int64_t i = 0; i < k; i++) {
            struct nabla_tensor * s = nabla_view_2d(ctx0, y, n_embd, n_tokens, y->nb[2], (size_t) i * y->nb[1]);
            out = out == nullptr ? s : nabla_add(ctx0, out, s);
        }

        NABLA_ASSERT(ink->shexp_idx != nullptr);
        struct nabla_tensor * gs = build_lora_mm_id(layer.ffn_gate_shexp, xe, ink->shexp_idx);
        struct nabla_tensor * us = build_lora_mm_id(layer.ffn_up_shexp, xe, ink->shexp_idx);
        struct nabla_tensor * hs = nabla_swiglu_split(ctx0, gs, us);
        // Weighted before the down projection, unlike the routed experts. As that projection is
        // linear, the result is mathematically the same.
        hs = nabla_mul(ctx0, hs, nabla_view_3d(ctx0, w, 1, n_shexp, n_tokens, ws, w->nb[1], (size_t) k * ws));
        struct nabla_tensor * ys = build_lora_mm_id(layer.ffn_down_shexp, hs, ink->shexp_idx);
        for (int64_t i = 0; i < n_shexp; i++) {
            out = nabla_add(ctx0, out, nabla_view_2d(ctx0, ys, n_embd, n_tokens, ys->nb[2], (size_t) i * ys->nb[1]));
        }
        cb(out, "inkling_moe_out", il);
        return out;
    };

    // Its own loop: no rope but learned relative-position logits, and short causal convolutions kept in state.
    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[il];
        const layer_extra & e = m->extra[il];
        // Sets the state that every shortconv call of this layer uses: conv_all is the full tensor
        // written to, conv_rs the rows of this batch's sequences that are read.
        conv_all = rctx->get_r_l(il);
        conv_rs = build_rs(inp_rs, conv_all, (int32_t) R, (int32_t) n_seqs);
        struct nabla_tensor * x = build_norm(cur, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(x, "inkling_attn_norm", il);
        // The convolution's own residual is inside shortconv; the layer's residual is added after
        // it.
        struct nabla_tensor * a = shortconv(attention(x, il), e.shortconv_attn, off_attn);
        cb(a, "inkling_attn_sconv", il);
        struct nabla_tensor * h = nabla_add(ctx0, cur, a);
        struct nabla_tensor * y = build_norm(h, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
        cb(y, "inkling_ffn_norm", il);
        struct nabla_tensor * f = nullptr;
        if (il < (int) hparams.n_layer_dense_lead) {
            f = build_ffn(y, layer.ffn_up, nullptr, nullptr, layer.ffn_gate, nullptr, nullptr, layer.ffn_down, nullptr,
                          nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            // In expert layers this factor is already part of the mixing weights, so it is applied
            // only here for dense ones.
            f = nabla_mul(ctx0, f, e.ffn_gscale);
            cb(f, "inkling_dense_ffn_out", il);
        } else {
            f = experts(y, il);
        }
        f = shortconv(f, e.shortconv_mlp, off_ffn);
        cb(f, "inkling_ffn_sconv", il);
        cur = build_cvec(nabla_add(ctx0, h, f), il);
        cb(cur, "l_out", il);
    }

    // Rows are dropped only after the last layer, because its convolutions still need every token,
    // both as input to later ones and for the saved state.
    struct nabla_tensor * out_ids = build_inp_out_ids();
    if (out_ids != nullptr) {
        cur = nabla_get_rows(ctx0, cur, out_ids);
    }
    cur = build_norm(cur, model->output_norm, nullptr, LLM_NORM_RMS, -1);
    cb(cur, "result_norm", -1);
    res->t_embd = cur;
    if (!cparams.embeddings) {
        const int32_t prec = model->output->type == NABLA_TYPE_F32 ? PREC_MIXED : 0;
        // Scaling the hidden state equals scaling the logits, as the projection is linear. t_embd
        // was set before this and stays unscaled.
        cur = build_lora_mm(model->output, nabla_scale(ctx0, cur, hparams.f_logit_scale), nullptr, prec);
        if (ink->vocab_mask != nullptr) {
            cur = nabla_add(ctx0, cur, ink->vocab_mask);
        }
        cb(cur, "result_output", -1);
        res->t_logits = cur;
    }
    nabla_graph_expand(gf, cur);
}

// A const object at namespace scope has internal linkage by default in C++; extern makes the
// record visible to other translation units.
extern const tarn_arch_record tarn_arch_record_inkling = {{LLM_ARCH_INKLING}, tarn_arch_make<tarn_model_inkling>};
