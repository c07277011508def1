// The hybrid memories: an attention part and a recurrent part behind one memory interface, their
// memory contexts, and the graph inputs that fill both parts for one micro-batch.
#include "tarn-memory-hybrid.h"

#include "base/tarn-impl.h"
#include "tarn-memory-index-pool.h"
#include "loader/tarn-model.h"

#include <algorithm>

namespace {

// A tensor can exist as an object and still have no memory behind it. The null check comes first,
// so callers can pass an input that was never created. The fill functions use this test to skip an
// input instead of writing through a missing buffer.
bool is_allocated(const struct nabla_tensor * t) { return t != nullptr && t->buffer != nullptr; }

// A filter given by the caller is returned unchanged. The default one keeps just a pointer to hp,
// not a copy, so hp must stay alive at the same address for as long as the returned callable, or a
// copy of it, can be called.
tarn_memory_layer_filter_cb attn_filter_or_default(const tarn_hparams & hp, const tarn_memory_layer_filter_cb & f) {
    if (f) {
        return f;
    }
    const tarn_hparams * p = &hp;
    return [p](int32_t il) { return !p->is_recr((uint32_t) il); };
}

// The default here is the exact complement of the attention default: with neither filter given, a
// layer goes to one part and not to both. If a caller replaces one filter, the other default does
// not adapt, so the caller has to keep the two layer sets consistent. The same lifetime rule for
// hp applies.
tarn_memory_layer_filter_cb recr_filter_or_default(const tarn_hparams & hp, const tarn_memory_layer_filter_cb & f) {
    if (f) {
        return f;
    }
    const tarn_hparams * p = &hp;
    return [p](int32_t il) { return p->is_recr((uint32_t) il); };
}

// Cuts the allocator's batch as both parts accept it.
std::vector<tarn_ubatch> split_for_hybrid(tarn_batch_allocr & balloc, uint32_t n_ubatch, bool embd_all, bool sequential,
                                          uint32_t n_rs_seq) {
    // The split calls below get the same arguments on every pass and depend on the allocator to
    // remember how far it has come, so that progress must be reset before the loop.
    balloc.split_reset();
    std::vector<tarn_ubatch> ubatches;
    while (true) {
        // embd_all selects the cut by sequence set, and then sequential and n_rs_seq play no role.
        // In the equal split the last argument is n_rs_seq + 1 when that is positive, and 0
        // otherwise: n_rs_seq = 3 passes 4, n_rs_seq = 0 passes 0 and not 1.
        tarn_ubatch ub = embd_all ? balloc.split_by_seq_set(n_ubatch)
                                  : balloc.split_equal(n_ubatch, sequential, n_rs_seq > 0 ? n_rs_seq + 1 : 0);
        // An empty micro-batch ends the loop and is not stored. It does not tell whether the whole
        // batch was consumed; both init_batch methods find that out from the allocator's counters.
        if (ub.n_tokens == 0) {
            break;
        }
        ubatches.push_back(std::move(ub));
    }
    return ubatches;
}

}   // namespace

// ---- what both hybrids share ----

template <typename Attn, typename Ctx> tarn_memory_context_ptr tarn_memory_hybrid_parts<Attn, Ctx>::init_full() {
    // C++ leaves the order in which these two arguments are evaluated open, so neither init_full
    // call may depend on the other having run. Their positions matter, though: attention first,
    // recurrent second.
    return std::make_unique<Ctx>(get_mem_attn()->init_full(), get_mem_recr()->init_full());
}

template <typename Attn, typename Ctx>
tarn_memory_context_ptr tarn_memory_hybrid_parts<Attn, Ctx>::init_update(tarn_context * lctx, bool optimize) {
    // Named locals fix the order, attention before recurrent, which two calls inside one argument
    // list would not guarantee. Both parts are asked whatever the first one answers, and the
    // combined context takes ownership of both results.
    tarn_memory_context_ptr a = get_mem_attn()->init_update(lctx, optimize);
    tarn_memory_context_ptr r = get_mem_recr()->init_update(lctx, optimize);
    return std::make_unique<Ctx>(std::move(a), std::move(r));
}

template <typename Attn, typename Ctx> bool tarn_memory_hybrid_parts<Attn, Ctx>::get_can_shift() const {
    // The attention part alone decides; the recurrent part is not consulted.
    return get_mem_attn()->get_can_shift();
}

// The member templates are defined in this source file, so other translation units can link
// against them only through these explicit instantiations. A further pairing of attention memory
// and context needs its own line here.
template struct tarn_memory_hybrid_parts<tarn_kv_cache, tarn_memory_hybrid_context>;
template struct tarn_memory_hybrid_parts<tarn_kv_cache_iswa, tarn_memory_hybrid_iswa_context>;

// ---- plain hybrid ----

tarn_memory_hybrid::tarn_memory_hybrid(const tarn_model & model, bool no_alloc, nabla_type type_k, nabla_type type_v,
                                       bool v_trans, uint32_t kv_size, uint32_t n_swa, tarn_swa_type swa_type,
                                       nabla_type type_r, nabla_type type_s, uint32_t rs_size, uint32_t n_seq_max,
                                       uint32_t n_rs_seq, bool offload, bool unified,
                                       const tarn_memory_layer_filter_cb & filter_attn,
                                       const tarn_memory_layer_filter_cb & filter_recr) :
    tarn_memory_hybrid_parts(model.hparams) {
    // Built in the body because the pointer belongs to the base class, which has to be constructed
    // first. The default filter points into hparams, so hparams must not go away before the cache
    // stops using the filter. The reuse and share callbacks are passed empty.
    first = std::make_unique<tarn_kv_cache>(model, no_alloc, hparams, type_k, type_v, v_trans, offload, unified,
                                            kv_size, n_seq_max, n_swa, swa_type, nullptr,
                                            attn_filter_or_default(hparams, filter_attn), tarn_memory_layer_reuse_cb(),
                                            tarn_memory_layer_share_cb(), "", false);
    second = std::make_unique<tarn_memory_recurrent>(model, no_alloc, type_r, type_s, offload, rs_size, n_seq_max,
                                                     n_rs_seq, recr_filter_or_default(hparams, filter_recr));
}

// Works in a fixed order: cut the batch, check that it was consumed, prepare the recurrent part,
// prepare the attention part, then hand the results to a context. A failure at one of these steps
// still returns a context, one that carries just the failed status, so callers must look at the
// status and not test for null.
tarn_memory_context_ptr tarn_memory_hybrid::init_batch(tarn_batch_allocr & balloc, uint32_t n_ubatch, bool embd_all) {
    // More than one attention stream turns on the sequential form of the equal split.
    std::vector<tarn_ubatch> ubatches =
        split_for_hybrid(balloc, n_ubatch, embd_all, get_mem_attn()->get_n_stream() > 1, get_mem_recr()->n_rs_seq);
    // Separates a finished split from one that stopped early. With 10 tokens and 8 used the batch
    // is rejected before either part prepares anything; with 10 of 10 it goes on.
    if (balloc.get_n_used() < balloc.get_n_tokens()) {
        return std::make_unique<tarn_memory_hybrid_context>(TARN_MEMORY_STATUS_FAILED_PREPARE);
    }
    if (!get_mem_recr()->prepare(ubatches)) {
        TARN_LOG_ERROR("%s: failed to prepare recurrent ubatches\n", "init_batch");
        return std::make_unique<tarn_memory_hybrid_context>(TARN_MEMORY_STATUS_FAILED_PREPARE);
    }
    // Planned over the same micro-batches the recurrent part has just accepted, so both parts
    // later step through one list. An empty result is the failure signal.
    std::vector<slot_info> sinfos = get_mem_attn()->prepare(ubatches);
    if (sinfos.empty()) {
        TARN_LOG_ERROR("%s: failed to prepare attention ubatches\n", "init_batch");
        return std::make_unique<tarn_memory_hybrid_context>(TARN_MEMORY_STATUS_FAILED_PREPARE);
    }
    // The micro-batches are moved only here, after both prepare calls have read them.
    return std::make_unique<tarn_memory_hybrid_context>(this, std::move(sinfos), std::move(ubatches));
}

tarn_memory_hybrid_context::tarn_memory_hybrid_context(tarn_memory_hybrid * mem, std::vector<slot_info> sinfos,
                                                       std::vector<tarn_ubatch> ubs) :
    tarn_memory_pair_context(std::move(ubs)) {
    // ubs has already been moved into the base class, so the two child contexts must be built from
    // the member ubatches. That is also why they are attached through set_members in the body and
    // not passed to the base constructor.
    tarn_memory_context_ptr attn =
        std::make_unique<tarn_kv_cache_context>(mem->get_mem_attn(), std::move(sinfos), ubatches);
    tarn_memory_context_ptr recr = std::make_unique<tarn_memory_recurrent_context>(mem->get_mem_recr(), ubatches);
    set_members(std::move(attn), std::move(recr));
}

// ---- hybrid with a sliding-window pair ----

tarn_memory_hybrid_iswa::tarn_memory_hybrid_iswa(const tarn_model & model, bool no_alloc, nabla_type type_k,
                                                 nabla_type type_v, bool v_trans, bool swa_full, uint32_t kv_size,
                                                 uint32_t n_ubatch, nabla_type type_r, nabla_type type_s,
                                                 uint32_t rs_size, uint32_t n_seq_max, uint32_t n_rs_seq, bool offload,
                                                 bool unified, const tarn_memory_layer_filter_cb & filter_attn,
                                                 const tarn_memory_layer_filter_cb & filter_recr) :
    tarn_memory_hybrid_parts(model.hparams) {
    // This argument order differs from the constructor's own: offload, swa_full and unified sit
    // side by side here, and kv_size, n_seq_max and n_ubatch follow. Swapping neighbours of the
    // same type would compile without an error.
    first = std::make_unique<tarn_kv_cache_iswa>(
        model, no_alloc, type_k, type_v, v_trans, offload, swa_full, unified, kv_size, n_seq_max, n_ubatch, nullptr,
        attn_filter_or_default(hparams, filter_attn), tarn_memory_layer_reuse_cb(), tarn_memory_layer_share_cb());
    second = std::make_unique<tarn_memory_recurrent>(model, no_alloc, type_r, type_s, offload, rs_size, n_seq_max,
                                                     n_rs_seq, recr_filter_or_default(hparams, filter_recr));
}

tarn_memory_context_ptr tarn_memory_hybrid_iswa::init_batch(tarn_batch_allocr & balloc, uint32_t n_ubatch,
                                                            bool embd_all) {
    // One cut serves the base cache, the sliding-window cache and the recurrent part. The stream
    // count that selects the sequential split is read from the base cache.
    std::vector<tarn_ubatch> ubatches = split_for_hybrid(
        balloc, n_ubatch, embd_all, get_mem_attn()->get_base()->get_n_stream() > 1, get_mem_recr()->n_rs_seq);
    if (balloc.get_n_used() < balloc.get_n_tokens()) {
        return std::make_unique<tarn_memory_hybrid_iswa_context>(TARN_MEMORY_STATUS_FAILED_PREPARE);
    }
    if (!get_mem_recr()->prepare(ubatches)) {
        TARN_LOG_ERROR("%s: failed to prepare recurrent ubatches\n", "init_batch");
        return std::make_unique<tarn_memory_hybrid_iswa_context>(TARN_MEMORY_STATUS_FAILED_PREPARE);
    }
    // Each of the two caches plans its own slots for the same micro-batches, and both must
    // succeed. The slot lists are kept apart because a cell index found for one cache says nothing
    // about the other.
    std::vector<slot_info> sinfos_base = get_mem_attn()->get_base()->prepare(ubatches);
    if (sinfos_base.empty()) {
        TARN_LOG_ERROR("%s: failed to prepare attention base ubatches\n", "init_batch");
        return std::make_unique<tarn_memory_hybrid_iswa_context>(TARN_MEMORY_STATUS_FAILED_PREPARE);
    }
    std::vector<slot_info> sinfos_swa = get_mem_attn()->get_swa()->prepare(ubatches);
    if (sinfos_swa.empty()) {
        TARN_LOG_ERROR("%s: failed to prepare attention swa ubatches\n", "init_batch");
        return std::make_unique<tarn_memory_hybrid_iswa_context>(TARN_MEMORY_STATUS_FAILED_PREPARE);
    }
    // Both slot lists have the same type, so the compiler would not notice if they were swapped;
    // base goes first here and in the context constructor.
    return std::make_unique<tarn_memory_hybrid_iswa_context>(this, std::move(sinfos_base), std::move(sinfos_swa),
                                                             std::move(ubatches));
}

tarn_memory_hybrid_iswa_context::tarn_memory_hybrid_iswa_context(tarn_memory_hybrid_iswa * mem,
                                                                 std::vector<slot_info> sinfos_base,
                                                                 std::vector<slot_info> sinfos_swa,
                                                                 std::vector<tarn_ubatch> ubs) :
    tarn_memory_pair_context(std::move(ubs)) {
    // As in the plain hybrid, this reads the member ubatches because ubs is empty-handed after the
    // move into the base class.
    tarn_memory_context_ptr attn = std::make_unique<tarn_kv_cache_iswa_context>(
        mem->get_mem_attn(), std::move(sinfos_base), std::move(sinfos_swa), ubatches);
    tarn_memory_context_ptr recr = std::make_unique<tarn_memory_recurrent_context>(mem->get_mem_recr(), ubatches);
    set_members(std::move(attn), std::move(recr));
}

// ---- graph inputs ----

namespace {

// Whether the attention part's key indices and mask fit the next micro-batch.
bool attn_part_can_reuse(const struct nabla_tensor * k_idxs, const kq_mask_input & mask,
                         const tarn_kv_cache_context * a, const llm_graph_params & params) {
    // There has to be one key index per token: a graph built for 512 tokens is refused for a
    // micro-batch of 511. A null tensor counts as a misfit, not as an input that can be skipped.
    bool res = k_idxs != nullptr && k_idxs->ne[0] == (int64_t) params.ubatch.n_tokens;
    res &= tarn_kq_mask_can_reuse(mask, a, params.ubatch, params.cparams);
    return res;
}

}   // namespace

void llm_graph_input_mem_hybrid::set_input(const tarn_ubatch * ubatch) {
    // the attention part reads the attention context, which rebind keeps current
    inp_attn->set_input(ubatch);
    tarn_rs_input_fill(inp_rs.get(), mctx->get_recr());
}

bool llm_graph_input_mem_hybrid::can_reuse(const llm_graph_params & params) {
    // Must come first, since the checks below read mctx and would otherwise compare the tensors
    // with the context of an earlier micro-batch.
    if (!rebind(params)) {
        return false;
    }
    bool res = attn_part_can_reuse(inp_attn->k_idxs, inp_attn->self_attn_mask, mctx->get_attn(), params);
    res &= tarn_rs_input_can_reuse(inp_rs.get(), mctx->get_recr(), params.ubatch);
    return res;
}

void llm_graph_input_mem_hybrid_k::set_input(const tarn_ubatch * ubatch) {
    // unlike the key-only input's own filling, an input the graph dropped is left alone
    const tarn_kv_cache_context * a = mctx->get_attn();
    // Indices and mask are tested separately because the graph may keep one and drop the other.
    if (is_allocated(inp_attn->k_idxs)) {
        a->set_input_k_idxs(inp_attn->k_idxs, ubatch);
    }
    if (is_allocated(inp_attn->self_attn_mask.raw)) {
        a->set_input_kq_mask(inp_attn->self_attn_mask, ubatch, cparams.causal_attn);
    }
    tarn_rs_input_fill(inp_rs.get(), mctx->get_recr());
}

bool llm_graph_input_mem_hybrid_k::can_reuse(const llm_graph_params & params) {
    if (!rebind(params)) {
        return false;
    }
    bool res = attn_part_can_reuse(inp_attn->k_idxs, inp_attn->self_attn_mask, mctx->get_attn(), params);
    res &= tarn_rs_input_can_reuse(inp_rs.get(), mctx->get_recr(), params.ubatch);
    return res;
}

void llm_graph_input_mem_hybrid_iswa::set_input(const tarn_ubatch * ubatch) {
    const tarn_kv_cache_context * base = mctx->get_attn()->get_base();
    const tarn_kv_cache_context * swa = mctx->get_attn()->get_swa();
    llm_graph_input_attn_kv_iswa * a = inp_attn.get();
    // Value indices are looked at only when the key indices are allocated, so a graph that keeps
    // the value indices alone would not get them filled here. The window half below follows the
    // same nesting.
    if (is_allocated(a->k_idxs)) {
        base->set_input_k_idxs(a->k_idxs, ubatch);
        if (is_allocated(a->v_idxs)) {
            base->set_input_v_idxs(a->v_idxs, ubatch);
        }
    }
    if (is_allocated(a->self_attn_mask.raw)) {
        base->set_input_kq_mask(a->self_attn_mask, ubatch, cparams.causal_attn);
    }
    // The window cache has its own cells, so its indices and mask must come from swa; those
    // computed by base would point at the wrong cells.
    if (is_allocated(a->k_idxs_swa)) {
        swa->set_input_k_idxs(a->k_idxs_swa, ubatch);
        if (is_allocated(a->v_idxs_swa)) {
            swa->set_input_v_idxs(a->v_idxs_swa, ubatch);
        }
    }
    if (is_allocated(a->self_attn_mask_swa.raw)) {
        swa->set_input_kq_mask(a->self_attn_mask_swa, ubatch, cparams.causal_attn);
    }
    tarn_rs_input_fill(inp_rs.get(), mctx->get_recr());
}

bool llm_graph_input_mem_hybrid_iswa::can_reuse(const llm_graph_params & params) {
    if (!rebind(params)) {
        return false;
    }
    const int64_t n = params.ubatch.n_tokens;
    const llm_graph_input_attn_kv_iswa * a = inp_attn.get();
    bool res = true;
    // An index tensor without memory passes, because set_input will not fill it either; the
    // allocation test also guards the read of ne from a null pointer. An allocated one must match
    // the token count, so with n = 32 a length of 16 forces a rebuild.
    res &= !is_allocated(a->k_idxs) || a->k_idxs->ne[0] == n;
    res &= tarn_kq_mask_can_reuse(a->self_attn_mask, mctx->get_attn()->get_base(), params.ubatch, params.cparams);
    res &= !is_allocated(a->k_idxs_swa) || a->k_idxs_swa->ne[0] == n;
    res &= tarn_kq_mask_can_reuse(a->self_attn_mask_swa, mctx->get_attn()->get_swa(), params.ubatch, params.cparams);
    res &= tarn_rs_input_can_reuse(inp_rs.get(), mctx->get_recr(), params.ubatch);
    return res;
}

void llm_graph_input_mem_hybrid_iswa_rel::set_input(const tarn_ubatch * ubatch) {
    // The parent fills indices, masks and the recurrent input; what remains here are the two
    // relative-position tensors, each with its own maximum distance.
    llm_graph_input_mem_hybrid_iswa::set_input(ubatch);
    if (is_allocated(rel_pos)) {
        mctx->get_attn()->get_base()->set_input_rel_pos(rel_pos, ubatch, rel_max_dist);
    }
    if (is_allocated(rel_pos_swa)) {
        mctx->get_attn()->get_swa()->set_input_rel_pos(rel_pos_swa, ubatch, rel_max_dist_swa);
    }
}

bool llm_graph_input_mem_hybrid_iswa_rel::can_reuse(const llm_graph_params & params) {
    // The parent's can_reuse is not called, because the masks here go through the dense check
    // instead. A condition added to the parent therefore has to be repeated in this method.
    if (!rebind(params)) {
        return false;
    }
    // Fetched after rebind on purpose: pointers taken before it could belong to the previous
    // context.
    const tarn_kv_cache_context * base = mctx->get_attn()->get_base();
    const tarn_kv_cache_context * swa = mctx->get_attn()->get_swa();
    const int64_t n = params.ubatch.n_tokens;
    const llm_graph_input_attn_kv_iswa * a = inp_attn.get();
    bool res = true;
    res &= !is_allocated(a->k_idxs) || a->k_idxs->ne[0] == n;
    res &= tarn_kq_mask_can_reuse_dense(a->self_attn_mask, base, params.ubatch, params.cparams);
    // The tensor has one row per token and one column per visible cell: 32 tokens against 256
    // cells need ne[0] = 256 and ne[1] = 32. Growth of the cell count alone thus prevents reuse.
    // Unlike in set_input, a null tensor is not skipped but makes the answer false.
    res &= rel_pos != nullptr && rel_pos->ne[1] == n && rel_pos->ne[0] == (int64_t) base->get_n_kv();
    res &= !is_allocated(a->k_idxs_swa) || a->k_idxs_swa->ne[0] == n;
    res &= tarn_kq_mask_can_reuse_dense(a->self_attn_mask_swa, swa, params.ubatch, params.cparams);
    res &= rel_pos_swa != nullptr && rel_pos_swa->ne[0] == (int64_t) swa->get_n_kv() && rel_pos_swa->ne[1] == n;
    // With check_flash set, the current counts must also equal the ones stored in this input; a
    // change in either cache rules out reuse even if the tensor shapes still fit.
    if (check_flash) {
        res &= (int32_t) base->get_n_kv_flash() == n_kv_flash_base;
        res &= (int32_t) swa->get_n_kv_flash() == n_kv_flash_swa;
    }
    res &= tarn_rs_input_can_reuse(inp_rs.get(), mctx->get_recr(), params.ubatch);
    return res;
}

// ---- table entries ----

void tarn_memory_install_hybrid(tarn_memory_constructors & t) {
    // The entry returns a raw pointer from new and nothing here keeps it, so the caller takes over
    // ownership.
    t.memory_hybrid = [](const tarn_model & model, bool no_alloc, nabla_type type_k, nabla_type type_v, bool v_trans,
                         uint32_t kv_size, uint32_t n_swa, tarn_swa_type swa_type, nabla_type type_r, nabla_type type_s,
                         uint32_t rs_size, uint32_t n_seq_max, uint32_t n_rs_seq, bool offload, bool unified,
                         const tarn_memory_layer_filter_cb & filter_attn,
                         const tarn_memory_layer_filter_cb & filter_recr) -> tarn_memory_i * {
        return new tarn_memory_hybrid(model, no_alloc, type_k, type_v, v_trans, kv_size, n_swa, swa_type, type_r,
                                      type_s, rs_size, n_seq_max, n_rs_seq, offload, unified, filter_attn, filter_recr);
    };
    // Takes swa_full and n_ubatch where the plain entry takes n_swa and swa_type, so the two
    // argument lists are not interchangeable. Ownership passes to the caller in the same way.
    t.memory_hybrid_iswa = [](const tarn_model & model, bool no_alloc, nabla_type type_k, nabla_type type_v,
                              bool v_trans, bool swa_full, uint32_t kv_size, uint32_t n_ubatch, nabla_type type_r,
                              nabla_type type_s, uint32_t rs_size, uint32_t n_seq_max, uint32_t n_rs_seq, bool offload,
                              bool unified, const tarn_memory_layer_filter_cb & filter_attn,
                              const tarn_memory_layer_filter_cb & filter_recr) -> tarn_memory_i * {
        return new tarn_memory_hybrid_iswa(model, no_alloc, type_k, type_v, v_trans, swa_full, kv_size, n_ubatch,
                                           type_r, type_s, rs_size, n_seq_max, n_rs_seq, offload, unified, filter_attn,
                                           filter_recr);
    };
    // Passes the same table on, so a single call of this installer also runs the next one.
    tarn_memory_install_hybrid_idx(t);
}
