// The full-attention / sliding-window KV cache pair, its memory context, its attention input, and
// the memory-module table entries of the attention caches.
#include "tarn-kv-cache-iswa.h"

#include "tarn-batch.h"
#include "base/tarn-impl.h"
#include "loader/tarn-model.h"

#include <algorithm>
#include <utility>

namespace {

// Runs two KV caches as one memory: one for the layers without a sliding window and a smaller one
// for the window layers. Layer filters divide the layers between them, and both are given the same
// micro-batches. A batch is split, placed in each cache, and wrapped in a context holding one
// member context per cache. The attention inputs then take their indices and masks from the
// matching member. The last part registers factory functions, so that callers can create these
// caches through a table.
const char * const TAG = "tarn_kv_cache_iswa";

// The window cache answers for positions: its cells are the ones a continuation must follow.
const tarn_memory_pair_rules PAIR_RULES = {tarn_pair_positions::second, tarn_pair_removal::both};

// A tensor can exist in the graph description without storage, for instance when no layer uses its
// cache. Writing to such a tensor must be skipped.
bool is_allocated(const struct nabla_tensor * t) { return t != nullptr && t->buffer != nullptr; }

}   // namespace

// ---- the pair ----

uint32_t tarn_kv_cache_iswa::window_cache_size(bool swa_full, bool unified, uint32_t kv_size, uint32_t n_seq_max,
                                               uint32_t n_ubatch, uint32_t n_swa) {
    // Returned without rounding, so that both caches have exactly the same size, which
    // get_can_shift compares.
    if (swa_full) {
        return kv_size;
    }
    // There must be room for the window of each sequence that shares the cells, plus the
    // micro-batch being added. Without unified, each stream has its own cells and one window
    // suffices. The sum is built in 64 bits so that large settings do not wrap before the cap is
    // applied.
    const uint64_t d = (uint64_t) n_ubatch + (uint64_t) (unified ? n_seq_max : 1) * n_swa;
    const uint64_t size = std::min<uint64_t>(d, kv_size);
    // Rounds up to a multiple of 256. With n_ubatch 500, n_swa 1000 and 4 sequences, a unified
    // cache needs 4500 cells and gets 4608; otherwise 1500 become 1536. Rounding follows the cap,
    // so a kv_size of 1000 can yield 1024.
    return (uint32_t) ((size + 255) / 256 * 256);
}

tarn_kv_cache_iswa::tarn_kv_cache_iswa(const tarn_model & model, bool no_alloc, const tarn_hparams & hparams,
                                       nabla_type type_k, nabla_type type_v, bool v_trans, bool offload, bool swa_full,
                                       bool unified, uint32_t kv_size, uint32_t n_seq_max, uint32_t n_ubatch,
                                       tarn_kv_cache_iswa * shared_source,
                                       const tarn_memory_layer_filter_cb & layer_filter,
                                       const tarn_memory_layer_reuse_cb & layer_reuse,
                                       const tarn_memory_layer_share_cb & layer_share) :
    tarn_memory_pair(PAIR_RULES),
    unified(unified) {
    // The filters below hold this pointer, not a copy, so the hparams must outlive any use of
    // them. The caller's layer_filter is captured by value.
    const tarn_hparams * hp = &hparams;
    // The two filters are complementary: a layer accepted by the caller's filter, or any layer if
    // there is none, goes to exactly one of the caches. A layer the caller rejects goes to
    // neither.
    tarn_memory_layer_filter_cb filter_base = [hp, layer_filter](int32_t il) {
        if (layer_filter && !layer_filter(il)) {
            return false;
        }
        return !hp->is_swa((uint32_t) il);
    };
    tarn_memory_layer_filter_cb filter_swa = [hp, layer_filter](int32_t il) {
        if (layer_filter && !layer_filter(il)) {
            return false;
        }
        return hp->is_swa((uint32_t) il);
    };

    if (swa_full) {
        TARN_LOG_WARN("%s: using full-size SWA cache (ref: %s)\n", TAG,
                      "every window layer keeps the whole context, so positions can be shifted");
    }
    const uint32_t size_swa = window_cache_size(swa_full, unified, kv_size, n_seq_max, n_ubatch, hparams.n_swa);

    TARN_LOG_INFO("%s: creating non-SWA KV cache, size = %u cells\n", TAG, kv_size);
    // This cache takes the full kv_size and has no window: n_swa is 0 and the type is
    // TARN_SWA_TYPE_NONE. When a source pair is given, each cache is linked to its counterpart
    // there, base to base and window to window.
    first = std::make_unique<tarn_kv_cache>(model, no_alloc, hparams, type_k, type_v, v_trans, offload, unified,
                                            kv_size, n_seq_max, 0, TARN_SWA_TYPE_NONE,
                                            shared_source != nullptr ? shared_source->get_base() : nullptr, filter_base,
                                            layer_reuse, layer_share, "", false);

    TARN_LOG_INFO("%s: creating     SWA KV cache, size = %u cells\n", TAG, size_swa);
    // Differs from the base cache in its size, window settings, source and filter; the remaining
    // settings are the same, so both store K and V in the same format.
    second = std::make_unique<tarn_kv_cache>(model, no_alloc, hparams, type_k, type_v, v_trans, offload, unified,
                                             size_swa, n_seq_max, hparams.n_swa, (tarn_swa_type) hparams.swa_type,
                                             shared_source != nullptr ? shared_source->get_swa() : nullptr, filter_swa,
                                             layer_reuse, layer_share, "", false);
}

// Uses the model's own hparams; the longer overload lets a caller pass different ones for the same
// model.
tarn_kv_cache_iswa::tarn_kv_cache_iswa(const tarn_model & model, bool no_alloc, nabla_type type_k, nabla_type type_v,
                                       bool v_trans, bool offload, bool swa_full, bool unified, uint32_t kv_size,
                                       uint32_t n_seq_max, uint32_t n_ubatch, tarn_kv_cache_iswa * shared_source,
                                       const tarn_memory_layer_filter_cb & layer_filter,
                                       const tarn_memory_layer_reuse_cb & layer_reuse,
                                       const tarn_memory_layer_share_cb & layer_share) :
    tarn_kv_cache_iswa(model, no_alloc, model.hparams, type_k, type_v, v_trans, offload, swa_full, unified, kv_size,
                       n_seq_max, n_ubatch, shared_source, layer_filter, layer_reuse, layer_share) {}

// Takes ownership of two caches built elsewhere. Both are required, because the other methods use
// them without checking for null.
tarn_kv_cache_iswa::tarn_kv_cache_iswa(bool unified, std::unique_ptr<tarn_kv_cache> kv_base,
                                       std::unique_ptr<tarn_kv_cache> kv_swa) :
    tarn_memory_pair(PAIR_RULES, std::move(kv_base), std::move(kv_swa)),
    unified(unified) {
    NABLA_ASSERT(first && second);
}

tarn_kv_cache_iswa::~tarn_kv_cache_iswa() = default;

// Tries up to two ways of splitting the batch. A unified cache first attempts a split in token
// order; if that cannot be placed, or the cache is not unified, the batch is split by sequences.
// The result is never null: when all attempts fail, the returned context carries a failure status.
tarn_memory_context_ptr tarn_kv_cache_iswa::init_batch(tarn_batch_allocr & balloc, uint32_t n_ubatch, bool embd_all) {
    // both caches must take the same micro-batches, so one split is placed in each
    auto place = [&](std::vector<tarn_ubatch> ubatches) -> tarn_memory_context_ptr {
        // The splitter can stop before it has used up the batch. Such a split is rejected here, as
        // the remaining tokens would silently be left out.
        if (balloc.get_n_used() < balloc.get_n_tokens()) {
            return nullptr;
        }
        // An empty result means that the cache found no placement for the micro-batches. Either
        // cache failing rejects the whole split, since the two must stay in step.
        std::vector<slot_info> sinfos_base = get_base()->prepare(ubatches);
        if (sinfos_base.empty()) {
            return nullptr;
        }
        std::vector<slot_info> sinfos_swa = get_swa()->prepare(ubatches);
        if (sinfos_swa.empty()) {
            return nullptr;
        }
        // The micro-batches are moved only now, after both caches have read them.
        return std::make_unique<tarn_kv_cache_iswa_context>(this, std::move(sinfos_base), std::move(sinfos_swa),
                                                            std::move(ubatches));
    };

    if (unified) {
        // The splitter keeps track of the tokens it has handed out, so each attempt has to start
        // with a reset.
        balloc.split_reset();
        std::vector<tarn_ubatch> ubatches;
        while (true) {
            tarn_ubatch ub = balloc.split_in_order(n_ubatch);
            // A micro-batch without tokens marks the end of the split and is not stored.
            if (ub.n_tokens == 0) {
                break;
            }
            ubatches.push_back(std::move(ub));
        }
        if (tarn_memory_context_ptr res = place(std::move(ubatches))) {
            return res;
        }
    }

    // Starting over discards the progress of a failed first attempt; without it, the second split
    // would see the tokens as already used.
    balloc.split_reset();
    std::vector<tarn_ubatch> ubatches;
    while (true) {
        // With embd_all the split goes by sequence sets, otherwise into equal parts. This flag has
        // no influence on the first attempt of a unified cache.
        tarn_ubatch ub = embd_all ? balloc.split_by_seq_set(n_ubatch) : balloc.split_equal(n_ubatch, !unified, 0);
        if (ub.n_tokens == 0) {
            break;
        }
        ubatches.push_back(std::move(ub));
    }
    if (tarn_memory_context_ptr res = place(std::move(ubatches))) {
        return res;
    }
    // The caller has to check the status, because get_base and get_swa assert on a failed context.
    return std::make_unique<tarn_kv_cache_iswa_context>(TARN_MEMORY_STATUS_FAILED_PREPARE);
}

tarn_memory_context_ptr tarn_kv_cache_iswa::init_full() { return std::make_unique<tarn_kv_cache_iswa_context>(this); }

tarn_memory_context_ptr tarn_kv_cache_iswa::init_update(tarn_context * lctx, bool optimize) {
    return std::make_unique<tarn_kv_cache_iswa_context>(this, lctx, optimize);
}

// The sizes are compared instead of a stored swa_full flag, so this follows the caches as they
// are, including those handed to the constructor ready-made.
bool tarn_kv_cache_iswa::get_can_shift() const {
    // window cells are recycled, so shifting is only sound when the window cache is full-size
    return get_base()->get_can_shift() && get_swa()->get_can_shift() && get_base()->get_size() == get_swa()->get_size();
}

// ---- its memory context ----

tarn_kv_cache_iswa_context::tarn_kv_cache_iswa_context(tarn_kv_cache_iswa * kv) :
    tarn_memory_pair_context(kv->get_base()->init_full(), kv->get_swa()->init_full()) {}

tarn_kv_cache_iswa_context::tarn_kv_cache_iswa_context(tarn_kv_cache_iswa * kv, tarn_context * lctx, bool optimize) :
    tarn_memory_pair_context(kv->get_base()->init_update(lctx, optimize), kv->get_swa()->init_update(lctx, optimize)) {}

// Entry i of both slot lists belongs to micro-batch i. The micro-batches go to the pair first, and
// the members are added afterwards, because they are built from the pair's list.
tarn_kv_cache_iswa_context::tarn_kv_cache_iswa_context(tarn_kv_cache_iswa * kv, std::vector<slot_info> sinfos_base,
                                                       std::vector<slot_info> sinfos_swa,
                                                       std::vector<tarn_ubatch> ubs) :
    tarn_memory_pair_context(std::move(ubs)) {
    // Reads the inherited ubatches, not the parameter ubs, which has been moved from and no longer
    // holds the batch. Both members are given the same list.
    tarn_memory_context_ptr base =
        std::make_unique<tarn_kv_cache_context>(kv->get_base(), std::move(sinfos_base), ubatches);
    tarn_memory_context_ptr swa =
        std::make_unique<tarn_kv_cache_context>(kv->get_swa(), std::move(sinfos_swa), ubatches);
    set_members(std::move(base), std::move(swa));
}

const tarn_kv_cache_context * tarn_kv_cache_iswa_context::get_base() const {
    // NO_UPDATE is accepted as well, since a context with nothing to update still has valid
    // members.
    NABLA_ASSERT(status == TARN_MEMORY_STATUS_SUCCESS || status == TARN_MEMORY_STATUS_NO_UPDATE);
    return first_as<tarn_kv_cache_context>();
}

const tarn_kv_cache_context * tarn_kv_cache_iswa_context::get_swa() const {
    NABLA_ASSERT(status == TARN_MEMORY_STATUS_SUCCESS || status == TARN_MEMORY_STATUS_NO_UPDATE);
    return second_as<tarn_kv_cache_context>();
}

// ---- its attention input ----

void llm_graph_input_attn_kv_iswa::set_input(const tarn_ubatch * ubatch) {
    const tarn_kv_cache_context * base = mctx->get_base();
    const tarn_kv_cache_context * swa = mctx->get_swa();
    // The base and window halves are tested separately, so a model whose layers all use one kind
    // of cache fills only that half.
    if (is_allocated(k_idxs)) {
        base->set_input_k_idxs(k_idxs, ubatch);
        // V indices are checked for presence only; they are expected to have storage whenever the
        // K indices do.
        if (v_idxs != nullptr) {
            base->set_input_v_idxs(v_idxs, ubatch);
        }
    }
    if (is_allocated(self_attn_mask.raw)) {
        base->set_input_kq_mask(self_attn_mask, ubatch, cparams.causal_attn);
    }
    if (is_allocated(k_idxs_swa)) {
        swa->set_input_k_idxs(k_idxs_swa, ubatch);
        if (v_idxs_swa != nullptr) {
            swa->set_input_v_idxs(v_idxs_swa, ubatch);
        }
    }
    // The mask is tested apart from the indices, because either may be allocated without the
    // other.
    if (is_allocated(self_attn_mask_swa.raw)) {
        swa->set_input_kq_mask(self_attn_mask_swa, ubatch, cparams.causal_attn);
    }
}

bool llm_graph_input_attn_kv_iswa::can_reuse(const llm_graph_params & params) {
    // The context is replaced before any check, so a reused graph reads the slots of the new batch
    // in set_input instead of those of the batch it was built for.
    mctx = static_cast<const tarn_kv_cache_iswa_context *>(params.mctx);
    const int64_t n = params.ubatch.n_tokens;
    bool res = true;
    // Index tensors have one entry per token, so a graph built for 512 tokens cannot serve a batch
    // of 500. An unallocated tensor puts no limit on reuse.
    res &= !is_allocated(k_idxs) || k_idxs->ne[0] == n;
    res &= !is_allocated(self_attn_mask.raw) ||
           tarn_kq_mask_can_reuse(self_attn_mask, mctx->get_base(), params.ubatch, params.cparams);
    res &= !is_allocated(k_idxs_swa) || k_idxs_swa->ne[0] == n;
    res &= !is_allocated(self_attn_mask_swa.raw) ||
           tarn_kq_mask_can_reuse(self_attn_mask_swa, mctx->get_swa(), params.ubatch, params.cparams);
    return res;
}

// Same flow as the variant above, but for graphs that store no V, so only K indices and masks are
// filled.
void llm_graph_input_attn_k_iswa::set_input(const tarn_ubatch * ubatch) {
    const tarn_kv_cache_context * base = mctx->get_base();
    const tarn_kv_cache_context * swa = mctx->get_swa();
    if (is_allocated(k_idxs)) {
        base->set_input_k_idxs(k_idxs, ubatch);
    }
    if (is_allocated(self_attn_mask.raw)) {
        base->set_input_kq_mask(self_attn_mask, ubatch, cparams.causal_attn);
    }
    if (is_allocated(k_idxs_swa)) {
        swa->set_input_k_idxs(k_idxs_swa, ubatch);
    }
    if (is_allocated(self_attn_mask_swa.raw)) {
        swa->set_input_kq_mask(self_attn_mask_swa, ubatch, cparams.causal_attn);
    }
}

bool llm_graph_input_attn_k_iswa::can_reuse(const llm_graph_params & params) {
    mctx = static_cast<const tarn_kv_cache_iswa_context *>(params.mctx);
    const int64_t n = params.ubatch.n_tokens;
    bool res = true;
    res &= !is_allocated(k_idxs) || k_idxs->ne[0] == n;
    // The masks go through the dense reuse check here, whereas the variant with V uses the general
    // one.
    res &= !is_allocated(self_attn_mask.raw) ||
           tarn_kq_mask_can_reuse_dense(self_attn_mask, mctx->get_base(), params.ubatch, params.cparams);
    res &= !is_allocated(k_idxs_swa) || k_idxs_swa->ne[0] == n;
    res &= !is_allocated(self_attn_mask_swa.raw) ||
           tarn_kq_mask_can_reuse_dense(self_attn_mask_swa, mctx->get_swa(), params.ubatch, params.cparams);
    return res;
}

// ---- table entries ----

void tarn_memory_install_kv_caches(tarn_memory_constructors & t) {
    // Each entry returns an object made with new as a bare pointer, so the caller becomes its
    // owner. This one takes the hparams explicitly, apart from the model.
    t.kv_cache = [](const tarn_model & model, bool no_alloc, const tarn_hparams & hparams, nabla_type type_k,
                    nabla_type type_v, bool v_trans, bool offload, bool unified, uint32_t kv_size, uint32_t n_seq_max,
                    uint32_t n_swa, tarn_swa_type swa_type, tarn_kv_cache * source,
                    const tarn_memory_layer_filter_cb & filter, const tarn_memory_layer_reuse_cb & reuse,
                    const tarn_memory_layer_share_cb & share, const char * infix, bool final) -> tarn_memory_i * {
        return new tarn_kv_cache(model, no_alloc, hparams, type_k, type_v, v_trans, offload, unified, kv_size,
                                 n_seq_max, n_swa, swa_type, source, filter, reuse, share, infix, final);
    };
    t.kv_cache_iswa = [](const tarn_model & model, bool no_alloc, nabla_type type_k, nabla_type type_v, bool v_trans,
                         bool offload, bool swa_full, bool unified, uint32_t kv_size, uint32_t n_seq_max,
                         uint32_t n_ubatch, tarn_kv_cache_iswa * source, const tarn_memory_layer_filter_cb & filter,
                         const tarn_memory_layer_reuse_cb & reuse,
                         const tarn_memory_layer_share_cb & share) -> tarn_memory_i * {
        // Picks the overload that reads the hparams from the model, which is why this entry has no
        // parameter for them.
        return new tarn_kv_cache_iswa(model, no_alloc, type_k, type_v, v_trans, offload, swa_full, unified, kv_size,
                                      n_seq_max, n_ubatch, source, filter, reuse, share);
    };
    // Yields null when the memory is of another kind, so callers can use it as a type test.
    // Ownership does not change.
    t.as_kv_cache_iswa = [](tarn_memory_i * mem) { return dynamic_cast<tarn_kv_cache_iswa *>(mem); };
}
