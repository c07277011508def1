// The sparse-attention caches: a main cache and an indexer cache taking the same micro-batches,
// the variant with a sliding-window cache beside them, their memory contexts and graph inputs.
#include "tarn-kv-cache-dsa.h"

#include "base/tarn-impl.h"
#include "tarn-kv-cache-iswa.h"
#include "tarn-kv-cache-msa.h"
#include "loader/tarn-model.h"

#include <algorithm>

namespace {

// Both set_input code paths below ask this before they write, so an input tensor that was not
// created, or that was given no buffer, is skipped instead of written through.
bool is_allocated(const struct nabla_tensor * t) { return t != nullptr && t->buffer != nullptr; }

// Cuts the whole batch by one strategy. Splitting ends at the first empty micro-batch, which can
// come while tokens are still left over, so callers must compare get_n_used() with get_n_tokens()
// before they trust the list.
std::vector<tarn_ubatch> split_all(tarn_batch_allocr & balloc, uint32_t n_ubatch, bool in_order, bool sequential) {
    // The allocator remembers which tokens are used. Resetting it lets a caller try a second
    // strategy on the same batch after the first one failed.
    balloc.split_reset();
    std::vector<tarn_ubatch> ubatches;
    while (true) {
        // sequential matters to split_equal alone; an in-order split ignores it.
        tarn_ubatch ub = in_order ? balloc.split_in_order(n_ubatch) : balloc.split_equal(n_ubatch, sequential, 0);
        if (ub.n_tokens == 0) {
            break;
        }
        ubatches.push_back(std::move(ub));
    }
    return ubatches;
}

}   // namespace

tarn_hparams tarn_dsa_indexer_hparams(const tarn_hparams & hp) {
    // Works on a copy, so the main cache keeps the model's own head counts, key widths and rope
    // layers.
    tarn_hparams h = hp;
    h.n_head_kv_arr.fill(1);
    // The identity map drops any sharing of KV between layers that was copied from the model. It
    // covers all TARN_MAX_LAYERS entries, not just the layers in use.
    for (uint32_t il = 0; il < TARN_MAX_LAYERS; il++) {
        h.kv_source_arr[il] = il;
    }
    // With indexer_head_size 128, pooled keys (indexer_kpool not 0) give a width of 256 and
    // unpooled keys give 128. The full and the window width both get this value, so the key width
    // does not depend on a layer's attention kind.
    const uint32_t width = hp.indexer_kpool != 0 ? 2 * hp.indexer_head_size : hp.indexer_head_size;
    h.n_embd_head_k_full = width;
    h.n_embd_head_k_swa = width;
    if (hp.indexer_kpool != 0) {
        h.rope_layers.fill(0);
    }
    return h;
}

// ---- the shared pair of main and indexer cache ----

bool tarn_kv_cache_indexed::prepare_both(const std::vector<tarn_ubatch> & ubatches,
                                         std::vector<slot_info> & sinfos_main, std::vector<slot_info> & sinfos_idx) {
    // An empty slot list means the cache refused the micro-batches. When the indexer cache is the
    // one that refuses, sinfos_main is already filled, so the lists may be used only after a true
    // result.
    sinfos_main = get_main()->prepare(ubatches);
    if (sinfos_main.empty()) {
        return false;
    }
    sinfos_idx = get_idx()->prepare(ubatches);
    return !sinfos_idx.empty();
}

tarn_memory_context_ptr tarn_kv_cache_indexed::make_batch_context(std::vector<slot_info> sinfos_main,
                                                                  std::vector<slot_info> sinfos_idx,
                                                                  std::vector<tarn_ubatch> ubatches) {
    // Reached from init_batch only after both caches have accepted the micro-batches, so the lists
    // are moved on without another check.
    return std::make_unique<tarn_kv_cache_dsa_context>(this, std::move(sinfos_main), std::move(sinfos_idx),
                                                       std::move(ubatches));
}

tarn_memory_context_ptr tarn_kv_cache_indexed::init_batch(tarn_batch_allocr & balloc, uint32_t n_ubatch,
                                                          bool embd_all) {
    (void) embd_all;
    // One stream, from a unified cache or a limit of one sequence, lets the batch be cut in its
    // own order. With several streams it is cut into equal runs over consecutive sequence ids.
    // There is no second strategy here, unlike in the sliding-window variant.
    std::vector<tarn_ubatch> ubatches = split_all(balloc, n_ubatch, n_stream == 1, true);
    std::vector<slot_info> sinfos_main;
    std::vector<slot_info> sinfos_idx;
    // The count is tested first, so no slots are looked for when the split left tokens over. For
    // example, 8 used of 10 tokens fails at once and prepare_both is not called.
    if (balloc.get_n_used() < balloc.get_n_tokens() || !prepare_both(ubatches, sinfos_main, sinfos_idx)) {
        // Failure is returned as a context that carries a status, not as a null pointer.
        return std::make_unique<tarn_kv_cache_dsa_context>(TARN_MEMORY_STATUS_FAILED_PREPARE);
    }
    return make_batch_context(std::move(sinfos_main), std::move(sinfos_idx), std::move(ubatches));
}

tarn_memory_context_ptr tarn_kv_cache_indexed::init_full() {
    // Separate statements fix the order, main before indexer; as arguments of one call the two
    // could be evaluated in either order.
    tarn_memory_context_ptr m = get_main()->init_full();
    tarn_memory_context_ptr i = get_idx()->init_full();
    return std::make_unique<tarn_kv_cache_dsa_context>(std::move(m), std::move(i));
}

tarn_memory_context_ptr tarn_kv_cache_indexed::init_update(tarn_context * lctx, bool optimize) {
    // The main cache's update is always set up before the indexer's, and both get the same
    // optimize flag.
    tarn_memory_context_ptr m = get_main()->init_update(lctx, optimize);
    tarn_memory_context_ptr i = get_idx()->init_update(lctx, optimize);
    return std::make_unique<tarn_kv_cache_dsa_context>(std::move(m), std::move(i));
}

bool tarn_kv_cache_indexed::get_can_shift() const {
    // The two caches take the same micro-batches, so a shift is offered only when both can do it
    // and their cell counts agree.
    return get_main()->get_can_shift() && get_idx()->get_can_shift() && get_main()->get_size() == get_idx()->get_size();
}

tarn_kv_cache_dsa::tarn_kv_cache_dsa(const tarn_model & model, bool no_alloc, nabla_type type_k, nabla_type type_v,
                                     bool v_trans, bool offload, bool unified, uint32_t kv_size, uint32_t n_seq_max,
                                     uint32_t n_swa, tarn_swa_type swa_type,
                                     const tarn_memory_layer_filter_cb & layer_filter,
                                     const tarn_memory_layer_filter_cb & layer_filter_idx,
                                     const tarn_memory_layer_reuse_cb & layer_reuse) :
    tarn_kv_cache_indexed(tarn_dsa_indexer_hparams(model.hparams), unified ? 1 : n_seq_max) {
    static const char * const TAG = "tarn_kv_cache_dsa";
    TARN_LOG_INFO("%s: creating main KV cache, size = %u cells\n", TAG, kv_size);
    // The main cache uses the model's own hyper-parameters and is the only one of the two that
    // receives layer_reuse.
    first = std::make_unique<tarn_kv_cache>(model, no_alloc, model.hparams, type_k, type_v, v_trans, offload, unified,
                                            kv_size, n_seq_max, n_swa, swa_type, nullptr, layer_filter, layer_reuse,
                                            tarn_memory_layer_share_cb(), "", false);
    TARN_LOG_INFO("%s: creating indexer KV cache, size = %u cells\n", TAG, kv_size);
    // Same cell count, sequence limit and stream mode as the main cache, but with the indexer's
    // hyper-parameters, which the base constructor has already built, and its own layer filter.
    // The empty reuse callback fits the identity source map: each layer stores its own indexer
    // keys.
    second = std::make_unique<tarn_kv_cache>(model, no_alloc, hparams_idx, type_k, type_v, v_trans, offload, unified,
                                             kv_size, n_seq_max, n_swa, swa_type, nullptr, layer_filter_idx,
                                             tarn_memory_layer_reuse_cb(), tarn_memory_layer_share_cb(), "", true);
}

// ---- its context ----

tarn_kv_cache_dsa_context::tarn_kv_cache_dsa_context(tarn_kv_cache_indexed * mem, std::vector<slot_info> sinfos_main,
                                                     std::vector<slot_info> sinfos_idx, std::vector<tarn_ubatch> ubs) :
    tarn_memory_pair_context(std::move(ubs)) {
    // ubs has been moved into the base by now, so both contexts must be built from the base's
    // ubatches member; reading ubs here would give them a moved-from list. That is also why the
    // members are set in the body and not in the initializer list.
    tarn_memory_context_ptr main =
        std::make_unique<tarn_kv_cache_context>(mem->get_main(), std::move(sinfos_main), ubatches);
    tarn_memory_context_ptr idx =
        std::make_unique<tarn_kv_cache_context>(mem->get_idx(), std::move(sinfos_idx), ubatches);
    // The order matters: get_main() and get_idx() cast the first and second member by position.
    set_members(std::move(main), std::move(idx));
}

// ---- DSA with a sliding-window cache ----

tarn_kv_cache_dsa_iswa::tarn_kv_cache_dsa_iswa(const tarn_model & model, bool no_alloc, nabla_type type_k,
                                               nabla_type type_v, bool v_trans, bool offload, bool swa_full,
                                               bool unified, uint32_t kv_size, uint32_t n_seq_max, uint32_t n_ubatch,
                                               const tarn_memory_layer_filter_cb & layer_filter,
                                               const tarn_memory_layer_filter_cb & layer_filter_idx,
                                               const tarn_memory_layer_reuse_cb & layer_reuse) :
    tarn_memory_pair({tarn_pair_positions::second, tarn_pair_removal::both}),
    unified(unified) {
    static const char * const TAG = "tarn_kv_cache_dsa_iswa";
    const tarn_hparams & hp = model.hparams;
    // The filters hold a pointer into the model, so they are valid only as long as the model is,
    // while layer_filter is captured by value and outlives the caller's argument.
    const tarn_hparams * php = &hp;
    // This filter and the next are complements: a layer that layer_filter accepts goes to exactly
    // one of the two caches, and an empty layer_filter accepts every layer. If layer 3 is a window
    // layer, filter_base(3) is false and filter_swa(3) is true.
    tarn_memory_layer_filter_cb filter_base = [php, layer_filter](int32_t il) {
        return (!layer_filter || layer_filter(il)) && !php->is_swa((uint32_t) il);
    };
    tarn_memory_layer_filter_cb filter_swa = [php, layer_filter](int32_t il) {
        return (!layer_filter || layer_filter(il)) && php->is_swa((uint32_t) il);
    };
    if (swa_full) {
        TARN_LOG_WARN("%s: using full-size SWA cache (ref: %s)\n", TAG,
                      "every window layer keeps the whole context, so positions can be shifted");
    }
    // The result can differ from kv_size, and get_can_shift() later depends on whether the two are
    // equal.
    const uint32_t size_swa =
        tarn_kv_cache_iswa::window_cache_size(swa_full, unified, kv_size, n_seq_max, n_ubatch, hp.n_swa);
    TARN_LOG_INFO("%s: creating DSA KV cache, size = %u cells\n", TAG, kv_size);
    // Window layers are filtered out of this pair, so it is built with window 0 and no window
    // type. layer_filter_idx is passed on as given, without the window test added to the main
    // filter.
    first = std::make_unique<tarn_kv_cache_dsa>(model, no_alloc, type_k, type_v, v_trans, offload, unified, kv_size,
                                                n_seq_max, 0, TARN_SWA_TYPE_NONE, filter_base, layer_filter_idx,
                                                layer_reuse);
    TARN_LOG_INFO("%s: creating SWA KV cache, size = %u cells\n", TAG, size_swa);
    // The window size and type come from the model, and kv_size is replaced by the window cache's
    // own size.
    second = std::make_unique<tarn_kv_cache>(model, no_alloc, hp, type_k, type_v, v_trans, offload, unified, size_swa,
                                             n_seq_max, hp.n_swa, (tarn_swa_type) hp.swa_type, nullptr, filter_swa,
                                             layer_reuse, tarn_memory_layer_share_cb(), "", false);
}

tarn_kv_cache_dsa_iswa::~tarn_kv_cache_dsa_iswa() = default;

tarn_memory_context_ptr tarn_kv_cache_dsa_iswa::init_batch(tarn_batch_allocr & balloc, uint32_t n_ubatch,
                                                           bool embd_all) {
    (void) embd_all;
    // Tries one way of cutting the batch against all three caches and gives null when it does not
    // fit, so the caller can go on to the next. The argument is split before the body runs, so
    // get_n_used() speaks of the list just passed in.
    auto place = [&](std::vector<tarn_ubatch> ubatches) -> tarn_memory_context_ptr {
        if (balloc.get_n_used() < balloc.get_n_tokens()) {
            return nullptr;
        }
        std::vector<slot_info> sinfos_main;
        std::vector<slot_info> sinfos_idx;
        // Calls prepare_both and not the DSA cache's init_batch, which would split the batch by
        // itself; the main, indexer and window caches must all get the same micro-batches.
        if (!get_dsa()->prepare_both(ubatches, sinfos_main, sinfos_idx)) {
            return nullptr;
        }
        std::vector<slot_info> sinfos_swa = get_swa()->prepare(ubatches);
        if (sinfos_swa.empty()) {
            return nullptr;
        }
        return std::make_unique<tarn_kv_cache_dsa_iswa_context>(this, std::move(sinfos_main), std::move(sinfos_idx),
                                                                std::move(sinfos_swa), std::move(ubatches));
    };
    // A unified cache first tries the batch in its own order, and only when that does not fit
    // falls back to equal runs.
    if (unified) {
        if (tarn_memory_context_ptr res = place(split_all(balloc, n_ubatch, true, false))) {
            return res;
        }
    }
    // Second try for a unified cache, the only one for separate streams. Consecutive sequence ids
    // are asked for only with separate streams. split_all resets the allocator, so nothing of a
    // failed first try remains in the split.
    if (tarn_memory_context_ptr res = place(split_all(balloc, n_ubatch, false, !unified))) {
        return res;
    }
    return std::make_unique<tarn_kv_cache_dsa_iswa_context>(TARN_MEMORY_STATUS_FAILED_PREPARE);
}

tarn_memory_context_ptr tarn_kv_cache_dsa_iswa::init_full() {
    tarn_memory_context_ptr d = get_dsa()->init_full();
    tarn_memory_context_ptr s = get_swa()->init_full();
    return std::make_unique<tarn_kv_cache_dsa_iswa_context>(std::move(d), std::move(s));
}

tarn_memory_context_ptr tarn_kv_cache_dsa_iswa::init_update(tarn_context * lctx, bool optimize) {
    tarn_memory_context_ptr d = get_dsa()->init_update(lctx, optimize);
    tarn_memory_context_ptr s = get_swa()->init_update(lctx, optimize);
    return std::make_unique<tarn_kv_cache_dsa_iswa_context>(std::move(d), std::move(s));
}

bool tarn_kv_cache_dsa_iswa::get_can_shift() const {
    // The DSA part already requires its main and indexer caches to be of equal size, so together
    // these tests demand one size for all three. A main cache of 4096 cells beside a window cache
    // of 1024 cannot shift.
    return get_dsa()->get_can_shift() && get_swa()->get_can_shift() &&
           get_dsa()->get_main()->get_size() == get_swa()->get_size();
}

tarn_kv_cache_dsa_iswa_context::tarn_kv_cache_dsa_iswa_context(tarn_kv_cache_dsa_iswa * mem,
                                                               std::vector<slot_info> sinfos_main,
                                                               std::vector<slot_info> sinfos_idx,
                                                               std::vector<slot_info> sinfos_swa,
                                                               std::vector<tarn_ubatch> ubs) :
    tarn_memory_pair_context(std::move(ubs)) {
    // The nested context takes its own copy of the micro-batch list. This stays cheap and valid
    // because each copied tarn_ubatch shares its arrays through the data pointer.
    tarn_memory_context_ptr dsa = std::make_unique<tarn_kv_cache_dsa_context>(mem->get_dsa(), std::move(sinfos_main),
                                                                              std::move(sinfos_idx), ubatches);
    tarn_memory_context_ptr swa =
        std::make_unique<tarn_kv_cache_context>(mem->get_swa(), std::move(sinfos_swa), ubatches);
    set_members(std::move(dsa), std::move(swa));
}

// ---- graph inputs ----

void llm_graph_input_attn_k_dsa::set_input(const tarn_ubatch * ubatch) {
    const tarn_kv_cache_context * main = mctx->get_main();
    const tarn_kv_cache_context * idx = mctx->get_idx();
    // Each of the four tensors is tested on its own, so a graph that uses only some of them still
    // gets those filled.
    if (is_allocated(k_idxs)) {
        main->set_input_k_idxs(k_idxs, ubatch);
    }
    if (is_allocated(self_attn_mask.raw)) {
        main->set_input_kq_mask(self_attn_mask, ubatch, cparams.causal_attn);
    }
    // Indexer cells come from the indexer cache's own slot list, so its indices and mask must be
    // written by idx and not taken over from the main cache.
    if (is_allocated(k_idxs_idx)) {
        idx->set_input_k_idxs(k_idxs_idx, ubatch);
    }
    if (is_allocated(idx_attn_mask.raw)) {
        idx->set_input_kq_mask(idx_attn_mask, ubatch, cparams.causal_attn);
    }
}

bool llm_graph_input_attn_k_dsa::can_reuse(const llm_graph_params & params) {
    // This input serves alone or nested in the sliding-window input, so it accepts either kind of
    // context and takes the DSA part out of the pair. Any other context, or null, means the graph
    // cannot be reused.
    const auto * next = dynamic_cast<const tarn_kv_cache_dsa_context *>(params.mctx);
    if (next == nullptr) {
        if (const auto * pair = dynamic_cast<const tarn_kv_cache_dsa_iswa_context *>(params.mctx)) {
            next = pair->get_dsa();
        }
    }
    if (next == nullptr) {
        return false;
    }
    // The context is replaced before the checks, because a reused graph gets its next set_input
    // call through this pointer and must write the new batch's slots. It stays replaced even when
    // the result is false.
    mctx = next;
    const int64_t n = params.ubatch.n_tokens;
    // Index tensors have a fixed length of one entry per token: a graph built for 32 tokens is
    // refused for a micro-batch of 16. The &= steps do not stop early, so every check runs.
    bool res = k_idxs != nullptr && k_idxs->ne[0] == n;
    res &= k_idxs_idx != nullptr && k_idxs_idx->ne[0] == n;
    res &= tarn_kq_mask_can_reuse(self_attn_mask, mctx->get_main(), params.ubatch, params.cparams);
    res &= tarn_kq_mask_can_reuse(idx_attn_mask, mctx->get_idx(), params.ubatch, params.cparams);
    return res;
}

void llm_graph_input_attn_k_dsa_iswa::set_input(const tarn_ubatch * ubatch) {
    inp_dsa->set_input(ubatch);
    inp_swa->set_input(ubatch);
}

bool llm_graph_input_attn_k_dsa_iswa::can_reuse(const llm_graph_params & params) {
    // A context of another kind leaves mctx null and refuses reuse.
    mctx = dynamic_cast<const tarn_kv_cache_dsa_iswa_context *>(params.mctx);
    if (mctx == nullptr) {
        return false;
    }
    // params.mctx is the whole pair, so the window input is handed its part here and its checks
    // are made below, in place of a call to its own can_reuse.
    inp_swa->mctx = mctx->get_swa();
    // The DSA input is given the same params and unwraps the pair itself, which also refreshes its
    // context.
    bool res = inp_dsa->can_reuse(params);
    res &= inp_swa->k_idxs != nullptr && inp_swa->k_idxs->ne[0] == (int64_t) params.ubatch.n_tokens;
    res &= tarn_kq_mask_can_reuse(inp_swa->self_attn_mask, mctx->get_swa(), params.ubatch, params.cparams);
    return res;
}

// ---- table entries ----

void tarn_memory_install_dsa(tarn_memory_constructors & t) {
    // Each entry returns a bare pointer from new, so whoever calls it takes ownership. The lambdas
    // capture nothing; all they need comes in as arguments.
    t.kv_cache_dsa = [](const tarn_model & model, bool no_alloc, nabla_type type_k, nabla_type type_v, bool v_trans,
                        bool offload, bool unified, uint32_t kv_size, uint32_t n_seq_max, uint32_t n_swa,
                        tarn_swa_type swa_type, const tarn_memory_layer_filter_cb & filter,
                        const tarn_memory_layer_filter_cb & filter_idx,
                        const tarn_memory_layer_reuse_cb & reuse) -> tarn_memory_i * {
        return new tarn_kv_cache_dsa(model, no_alloc, type_k, type_v, v_trans, offload, unified, kv_size, n_seq_max,
                                     n_swa, swa_type, filter, filter_idx, reuse);
    };
    // Takes the same arguments as the DSA entry and differs only in the class it builds.
    t.kv_cache_msa = [](const tarn_model & model, bool no_alloc, nabla_type type_k, nabla_type type_v, bool v_trans,
                        bool offload, bool unified, uint32_t kv_size, uint32_t n_seq_max, uint32_t n_swa,
                        tarn_swa_type swa_type, const tarn_memory_layer_filter_cb & filter,
                        const tarn_memory_layer_filter_cb & filter_idx,
                        const tarn_memory_layer_reuse_cb & reuse) -> tarn_memory_i * {
        return new tarn_kv_cache_msa(model, no_alloc, type_k, type_v, v_trans, offload, unified, kv_size, n_seq_max,
                                     n_swa, swa_type, filter, filter_idx, reuse);
    };
    // Takes swa_full and n_ubatch, which size the window cache, in place of a window size and
    // type, which the constructor reads from the model.
    t.kv_cache_dsa_iswa = [](const tarn_model & model, bool no_alloc, nabla_type type_k, nabla_type type_v,
                             bool v_trans, bool offload, bool swa_full, bool unified, uint32_t kv_size,
                             uint32_t n_seq_max, uint32_t n_ubatch, const tarn_memory_layer_filter_cb & filter,
                             const tarn_memory_layer_filter_cb & filter_idx,
                             const tarn_memory_layer_reuse_cb & reuse) -> tarn_memory_i * {
        return new tarn_kv_cache_dsa_iswa(model, no_alloc, type_k, type_v, v_trans, offload, swa_full, unified, kv_size,
                                          n_seq_max, n_ubatch, filter, filter_idx, reuse);
    };
}
