// The index-pool hybrid memory: construction of the indexer cache beside the hybrid parts, the
// sequence operations with change tracking, the state stream, and its memory contexts.
#include "tarn-memory-index-pool.h"

#include "loader/tarn-arch.h"
#include "base/tarn-impl.h"
#include "loader/tarn-model.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace {

// Runs an optional indexer cache in step with the attention cache and remembers which of its
// positions have changed. The sequence operations pass on to the hybrid parts and the indexer,
// lowering a per-sequence mark in kpool_dirty where pools may be affected. A batch context copies
// these marks when it is made, its apply() places the cells and then refreshes the pool layout and
// state, and its next() clears the marks in the memory after the first micro-batch. Both caches
// must keep the same cell for the same token, since one set of slots serves both.
std::vector<uint32_t> stream_spans(const std::vector<slot_info> & sinfos) {
    std::vector<uint32_t> out;
    out.reserve(sinfos.size());
    for (const auto & si : sinfos) {
        out.push_back(si.s1 - si.s0 + 1);
    }
    return out;
}

}   // namespace

tarn_memory_hybrid_idx::tarn_memory_hybrid_idx(const tarn_model & model, bool no_alloc, nabla_type type_k,
                                               nabla_type type_v, bool v_trans, uint32_t kv_size, uint32_t n_swa,
                                               tarn_swa_type swa_type, nabla_type type_r, nabla_type type_s,
                                               uint32_t rs_size, uint32_t n_seq_max, uint32_t n_rs_seq, bool offload,
                                               bool unified, const tarn_memory_layer_filter_cb & filter_attn,
                                               const tarn_memory_layer_filter_cb & filter_recr,
                                               const tarn_memory_layer_filter_cb & filter_idx) :
    tarn_memory_hybrid(model, no_alloc, type_k, type_v, v_trans, kv_size, n_swa, swa_type, type_r, type_s, rs_size,
                       n_seq_max, n_rs_seq, offload, unified, filter_attn, filter_recr),
    hparams_idx(model.hparams) {
    // Without a filter mem_idx stays null, and the methods below then act on the attention and
    // recurrent parts alone.
    if (filter_idx) {
        const uint32_t key = hparams.indexer_head_size;
        hparams_idx.n_head_kv_arr.fill(1);
        // The cache gets its own copy of the parameters, with one head whose width is that of a
        // whole row. With pools, a row holds indexer_row_keys keys side by side, which
        // get_idx_k_views() splits again; without pools it holds one.
        const uint32_t width = (hparams.indexer_kpool > 0 ? hparams.indexer_row_keys : 1) * key;
        hparams_idx.n_embd_head_k_full = width;
        hparams_idx.n_embd_head_k_swa = width;
        hparams_idx.n_embd_head_k_mla_impl = key;
        hparams_idx.n_embd_head_v_mla_impl = key;
        hparams_idx.rope_type = -1;
        nabla_type type_k_idx = type_k;
        // For this architecture a quantized key type is replaced by F16; others keep the type they
        // were given.
        if (nabla_is_quantized(type_k) && tarn_arch_named(model.arch, {"glm5-next"})) {
            type_k_idx = NABLA_TYPE_F16;
        }
        TARN_LOG_INFO("%s: creating indexer KV cache, size = %u cells, type = %s\n", "tarn_memory_hybrid_idx", kv_size,
                      nabla_type_name(type_k_idx));
        mem_idx = std::make_unique<tarn_kv_cache>(
            model, no_alloc, hparams_idx, type_k_idx, type_v, v_trans, offload, unified, kv_size, n_seq_max, n_swa,
            swa_type, nullptr, filter_idx, tarn_memory_layer_reuse_cb(), tarn_memory_layer_share_cb(), "idx_", false);
    }
    // INT32_MAX means unchanged. Marks are combined by minimum, so any real position replaces it.
    kpool_dirty.fill(INT32_MAX);
}

// Frees the indexer cache in the body, while hparams_idx, from which it was built, still exists.
tarn_memory_hybrid_idx::~tarn_memory_hybrid_idx() {
    kpool_lay.reset();
    mem_idx.reset();
}

// Splits the batch until an empty micro-batch comes back, then finds room in the recurrent part
// and in the attention cache. A failure is reported through the status of the returned context, so
// callers must check it.
tarn_memory_context_ptr tarn_memory_hybrid_idx::init_batch(tarn_batch_allocr & balloc, uint32_t n_ubatch,
                                                           bool embd_all) {
    balloc.split_reset();
    std::vector<tarn_ubatch> ubatches;
    const uint32_t n_rs_seq = get_mem_recr()->n_rs_seq;
    while (true) {
        tarn_ubatch ub = embd_all ? balloc.split_by_seq_set(n_ubatch)
                                  : balloc.split_equal(n_ubatch, get_mem_attn()->get_n_stream() > 1,
                                                       n_rs_seq > 0 ? n_rs_seq + 1 : 0);
        if (ub.n_tokens == 0) {
            break;
        }
        ubatches.push_back(std::move(ub));
    }
    // The split can stop before the batch is used up; running only a part of it would lose tokens,
    // so the whole batch fails.
    if (balloc.get_n_used() < balloc.get_n_tokens()) {
        return std::make_unique<tarn_memory_hybrid_idx_context>(TARN_MEMORY_STATUS_FAILED_PREPARE);
    }
    if (!get_mem_recr()->prepare(ubatches)) {
        TARN_LOG_ERROR("%s: failed to prepare recurrent ubatches\n", "init_batch");
        return std::make_unique<tarn_memory_hybrid_idx_context>(TARN_MEMORY_STATUS_FAILED_PREPARE);
    }
    std::vector<slot_info> sinfos = get_mem_attn()->prepare(ubatches);
    if (sinfos.empty()) {
        TARN_LOG_ERROR("%s: failed to prepare attention ubatches\n", "init_batch");
        return std::make_unique<tarn_memory_hybrid_idx_context>(TARN_MEMORY_STATUS_FAILED_PREPARE);
    }
    std::vector<slot_info> sinfos_idx;
    if (mem_idx) {
        // There is no separate prepare() for the indexer: the slots found for attention are
        // reused. This works only while both caches go through the same operations.
        sinfos_idx = sinfos;   // the indexer cells mirror the attention cells
    }
    return std::make_unique<tarn_memory_hybrid_idx_context>(this, std::move(sinfos), std::move(sinfos_idx),
                                                            std::move(ubatches));
}

tarn_memory_context_ptr tarn_memory_hybrid_idx::init_full() {
    return std::make_unique<tarn_memory_hybrid_idx_context>(this);
}

tarn_memory_context_ptr tarn_memory_hybrid_idx::init_update(tarn_context * lctx, bool optimize) {
    return std::make_unique<tarn_memory_hybrid_idx_context>(this, lctx, optimize);
}

// Keeps the lowest changed position, so marks of 12, 7 and 9 leave 7. A negative sequence marks
// all of them, and a negative position counts as 0.
void tarn_memory_hybrid_idx::mark_kpool_dirty(tarn_seq_id seq_id, tarn_pos p) {
    const int32_t q = std::max<tarn_pos>(p, 0);
    if (seq_id < 0) {
        for (auto & d : kpool_dirty) {
            d = std::min(d, q);
        }
        return;
    }
    NABLA_ASSERT(seq_id < (tarn_seq_id) TARN_MAX_SEQ);
    kpool_dirty[(size_t) seq_id] = std::min(kpool_dirty[(size_t) seq_id], q);
}

void tarn_memory_hybrid_idx::clear(bool data) {
    tarn_memory_hybrid::clear(data);
    if (mem_idx) {
        mem_idx->clear(data);
    }
    mark_kpool_dirty(-1, 0);
}

// The recurrent part goes first because it can refuse; returning at that point leaves both caches
// untouched.
bool tarn_memory_hybrid_idx::seq_rm(tarn_seq_id seq_id, tarn_pos p0, tarn_pos p1) {
    if (!get_mem_recr()->seq_rm(seq_id, p0, p1)) {
        return false;
    }
    if (mem_idx) {
        tarn_pos a = 0;
        // If the removal may reach the first cell, the base of the pools can move, so the sequence
        // is marked from 0. For cells at 10 to 30, removing from 20 marks 20, and removing from 5
        // marks 0. The minimum has to be read before the cells go.
        if (seq_id >= 0 && p0 > mem_idx->seq_pos_min(seq_id)) {
            a = p0;
        }
        mem_idx->seq_rm(seq_id, p0, p1);
        mark_kpool_dirty(seq_id, a);
    }
    return get_mem_attn()->seq_rm(seq_id, p0, p1);
}

void tarn_memory_hybrid_idx::seq_cp(tarn_seq_id seq_id_src, tarn_seq_id seq_id_dst, tarn_pos p0, tarn_pos p1) {
    // Only whole sequences can be copied: a start at or below 0 and an open end.
    NABLA_ASSERT(p0 <= 0 && p1 < 0 && "partial seq_cp is not supported");
    tarn_memory_hybrid::seq_cp(seq_id_src, seq_id_dst, p0, p1);
    if (mem_idx) {
        mem_idx->seq_cp(seq_id_src, seq_id_dst, p0, p1);
        // The source keeps its cells, so only the destination is marked.
        mark_kpool_dirty(seq_id_dst, 0);
    }
}

void tarn_memory_hybrid_idx::seq_keep(tarn_seq_id seq_id) {
    tarn_memory_hybrid::seq_keep(seq_id);
    if (mem_idx) {
        mem_idx->seq_keep(seq_id);
        // Sequences other than the kept one lose their cells, so the marks are set for all of
        // them.
        mark_kpool_dirty(-1, 0);
    }
}

// Marks the other sequences that hold cells in the range [p0, p1), since moving a shared cell
// moves it for them too. It reads the current positions and therefore has to run before the move.
// A negative sequence returns at once: the callers' own mark then covers all sequences.
void tarn_memory_hybrid_idx::mark_kpool_sharers(tarn_seq_id seq_id, tarn_pos p0, tarn_pos p1, tarn_pos shift) {
    if (seq_id < 0 || seq_id >= (tarn_seq_id) TARN_MAX_SEQ) {
        return;
    }
    const tarn_kv_cells & cells = mem_idx->get_cells(seq_id);
    const auto & set = cells.seq_pos[(size_t) seq_id];
    const tarn_pos lo = std::max<tarn_pos>(p0, 0);
    const tarn_pos hi = p1 < 0 ? std::numeric_limits<tarn_pos>::max() : p1;
    for (auto it = set.lower_bound({lo, 0}); it != set.end() && it->first < hi; ++it) {
        const tarn_seq_set & ids = cells.seq[it->second];
        if (ids.count() < 2) {
            continue;
        }
        // Uses the lower of the old and the new position. A shared cell at 20 marks 15 for a shift
        // of -5, and 20 for a shift of +5.
        const tarn_pos from = shift < 0 ? it->first + shift : it->first;
        for (size_t q = 0; q < TARN_MAX_SEQ; q++) {
            if (ids.test(q) && (tarn_seq_id) q != seq_id) {
                mark_kpool_dirty((tarn_seq_id) q, from);
            }
        }
    }
}

void tarn_memory_hybrid_idx::seq_add(tarn_seq_id seq_id, tarn_pos p0, tarn_pos p1, tarn_pos shift) {
    tarn_memory_hybrid::seq_add(seq_id, p0, p1, shift);
    if (mem_idx) {
        // The lowest position touched is the start before or after the move, whichever is smaller:
        // p0 = 10 with a shift of -4 gives 6. If that is not above the sequence's first position,
        // the pools' base may change and the mark becomes 0.
        tarn_pos e = shift < 0 ? p0 + shift : p0;
        if (!(seq_id >= 0 && e > mem_idx->seq_pos_min(seq_id))) {
            e = 0;
        }
        if (shift != 0) {
            // a cell's position belongs to every sequence it holds: their pools move too
            mark_kpool_sharers(seq_id, p0, p1, shift);
        }
        mem_idx->seq_add(seq_id, p0, p1, shift);
        mark_kpool_dirty(seq_id, e);
    }
}

void tarn_memory_hybrid_idx::seq_div(tarn_seq_id seq_id, tarn_pos p0, tarn_pos p1, int d) {
    tarn_memory_hybrid::seq_div(seq_id, p0, p1, d);
    if (mem_idx) {
        if (d != 1) {
            mark_kpool_sharers(seq_id, p0, p1, 0);
        }
        mem_idx->seq_div(seq_id, p0, p1, d);
        // Division can pull positions far below p0, so the sequence is marked from 0.
        mark_kpool_dirty(seq_id, 0);
    }
}

std::map<nabla_backend_buffer_type_t, size_t> tarn_memory_hybrid_idx::memory_breakdown() const {
    auto res = tarn_memory_hybrid::memory_breakdown();
    if (mem_idx) {
        for (const auto & [buft, bytes] : mem_idx->memory_breakdown()) {
            res[buft] += bytes;
        }
    }
    return res;
}

void tarn_memory_hybrid_idx::state_write(tarn_io_write_i & io, tarn_seq_id seq_id, uint32_t flags) const {
    tarn_memory_hybrid::state_write(io, seq_id, flags);
    if (mem_idx) {
        // The indexer cells are written last, and state_read() takes them from the stream in that
        // place.
        mem_idx->state_write(io, seq_id, flags);
    }
}

// Reads the attention part first and collects the slots it chose, then hands them to the indexer
// so that its cells land in the same places. If any part throws, the sequence is rolled back in
// all of them before the exception goes on, so no half-read sequence remains.
void tarn_memory_hybrid_idx::state_read(tarn_io_read_i & io, tarn_seq_id seq_id, uint32_t flags) {
    tarn_kv_cache::slot_layout layout;
    try {
        get_mem_attn()->state_read(io, seq_id, flags, mem_idx ? &layout : nullptr, nullptr);
        get_mem_recr()->state_read(io, seq_id, flags);
        if (mem_idx) {
            mem_idx->state_read(io, seq_id, flags, nullptr, &layout);
            bool any = false;
            for (const auto & si : layout) {
                any = any || (!si.idxs.empty() && !si.idxs[0].empty());
            }
            // A state without cells changes no pools, so no mark is set for it.
            if (any) {
                mark_kpool_dirty(seq_id, 0);
            }
        }
    } catch (...) {
        state_rollback_seq(seq_id);
        throw;
    }
}

void tarn_memory_hybrid_idx::state_rollback_seq(tarn_seq_id seq_id) {
    tarn_memory_hybrid::state_rollback_seq(seq_id);
    if (mem_idx) {
        mem_idx->state_rollback_seq(seq_id);
    }
    mark_kpool_dirty(seq_id, 0);
}

// ---- contexts ----

tarn_memory_hybrid_idx_context::tarn_memory_hybrid_idx_context(tarn_memory_status status) :
    tarn_memory_hybrid_context(status) {
    kpool_dirty.fill(INT32_MAX);
}

// A context over the whole cache with no batch. Its pool state holds worst-case counts instead of
// real marks, so it can give tensor sizes but does not list pools.
tarn_memory_hybrid_idx_context::tarn_memory_hybrid_idx_context(tarn_memory_hybrid_idx * mem) :
    tarn_memory_hybrid_context(mem->get_mem_attn()->init_full(), mem->get_mem_recr()->init_full()), mem(mem) {
    kpool_dirty.fill(INT32_MAX);
    tarn_kv_cache * idx = mem->get_mem_idx();
    if (idx == nullptr) {
        return;
    }
    idx_n_streams = {idx->get_n_stream()};
    ctx_idx = idx->init_full();
    const uint32_t kpool = mem->get_kpool();
    if (kpool > 0) {
        mem->update_kpool_layout();
        // In the worst case each sequence fills the cache with pools: 4096 cells, kpool 4 and 2
        // sequences give 1024 * 2 = 2048. The assert leaves room for the 64 that kpool_pad() adds
        // in 32 bits.
        const uint64_t worst = (uint64_t) (idx->get_size() / kpool) * mem->get_mem_recr()->get_n_seq_max();
        NABLA_ASSERT(worst <= UINT32_MAX - 64);
        const uint32_t n_pool_max = std::max<uint32_t>(mem->get_kpool_lay().n_pool_real, (uint32_t) worst);
        kpool_st = std::make_unique<tarn_kpool_state>();
        kpool_st->n_pool_real = n_pool_max;
        kpool_st->n_pool_ub = n_pool_max;
        kpool_st->n_new = n_pool_max;
        kpool_st->n_new_g = std::max<uint32_t>(n_pool_max, 1);
        // Lets the checked getters accept these counts without an apply() that builds a state.
        i_kpool = 0;
    }
}

tarn_memory_hybrid_idx_context::tarn_memory_hybrid_idx_context(tarn_memory_hybrid_idx * mem, tarn_context * lctx,
                                                               bool optimize) :
    tarn_memory_hybrid_context(mem->get_mem_attn()->init_update(lctx, optimize),
                               mem->get_mem_recr()->init_update(lctx, optimize)),
    mem(mem) {
    kpool_dirty.fill(INT32_MAX);
    // idx_n_streams stays empty here, and that makes apply() skip the pool work for an update.
    if (mem->get_mem_idx() != nullptr) {
        ctx_idx = mem->get_mem_idx()->init_update(lctx, optimize);
    }
}

tarn_memory_hybrid_idx_context::tarn_memory_hybrid_idx_context(tarn_memory_hybrid_idx * mem,
                                                               std::vector<slot_info> sinfos_attn,
                                                               std::vector<slot_info> sinfos_idx,
                                                               std::vector<tarn_ubatch> ubs) :
    tarn_memory_hybrid_context(mem, std::move(sinfos_attn), std::move(ubs)),
    mem(mem) {
    // The marks are copied because next() clears those in the memory, while build_kpool_state()
    // reads this context's own.
    kpool_dirty = mem->get_kpool_dirty();
    if (mem->get_mem_idx() == nullptr) {
        return;
    }
    // Has to come before sinfos_idx is moved into the indexer context below.
    idx_n_streams = stream_spans(sinfos_idx);
    if (mem->get_kpool() > 0 && mem->get_kpool_by_rank()) {
        // By rank, a token is looked up by its exact cell, so the slots are kept; by position they
        // are not needed.
        idx_sinfos = sinfos_idx;
    }
    // ubatches is the base class's member, filled from ubs by the base constructor; ubs itself has
    // been moved from.
    ctx_idx = std::make_unique<tarn_kv_cache_context>(mem->get_mem_idx(), std::move(sinfos_idx), ubatches);
}

tarn_memory_hybrid_idx_context::~tarn_memory_hybrid_idx_context() {
    kpool_st.reset();
    ctx_idx.reset();
}

bool tarn_memory_hybrid_idx_context::apply() {
    bool res = tarn_memory_hybrid_context::apply();
    if (ctx_idx) {
        // The indexer is applied even if the other parts failed, because its call stands before
        // res in the expression.
        res = ctx_idx->apply() && res;
    }
    if (!res) {
        return false;
    }
    if (mem != nullptr && mem->get_mem_idx() != nullptr && mem->get_kpool() > 0 && !idx_n_streams.empty() &&
        !ubatches.empty()) {
        // Follows the cache updates, so this micro-batch's cells are in the layout when
        // build_kpool_state() looks them up.
        mem->update_kpool_layout();
        // The state is kept from one micro-batch to the next, so its epoch goes on counting and
        // old marks lapse.
        if (!kpool_st) {
            kpool_st = std::make_unique<tarn_kpool_state>();
            kpool_st->n_new_g = 1;
        }
        build_kpool_state(ubatches[i_cur]);
        i_kpool = (int64_t) i_cur;
    }
    return res;
}

bool tarn_memory_hybrid_idx_context::next() {
    // The first micro-batch has taken care of the marked changes, so the memory's marks are
    // cleared. From then on the layout only appends cells, until a new operation sets a mark.
    if (i_cur == 0 && mem != nullptr) {
        mem->reset_kpool_dirty();
    }
    if (ctx_idx) {
        ctx_idx->next();
    }
    ++i_cur;
    return tarn_memory_hybrid_context::next();
}

// Null when the memory has no indexer cache.
const tarn_kv_cache_context * tarn_memory_hybrid_idx_context::get_idx() const {
    return static_cast<const tarn_kv_cache_context *>(ctx_idx.get());
}

// Splits each stored row into a leading part and a trailing part of n_embd values. A row of 384
// with n_embd 128 gives a lead of 256 and a trail of 128; a row with no lead fails the assert.
idx_k_views tarn_memory_hybrid_idx_context::get_idx_k_views(struct nabla_context * ctx, int32_t il,
                                                            int64_t n_embd) const {
    NABLA_ASSERT(mem != nullptr && mem->get_mem_idx() != nullptr);
    struct nabla_tensor * k = mem->get_mem_idx()->get_k_tensor(il);
    NABLA_ASSERT(k != nullptr);
    const int64_t n_tok = k->ne[0] - n_embd;
    NABLA_ASSERT(n_tok > 0 && n_tok % n_embd == 0);
    // Counts the rows of all streams together, so a row number is stream times size plus cell, as
    // set_input_kpool() writes it.
    const int64_t rows = nabla_nelements(k) / k->ne[0];
    idx_k_views v;
    v.ctx = ctx;
    v.lead = nabla_view_2d(ctx, k, n_tok, rows, k->nb[1], 0);
    v.trail = nabla_view_2d(ctx, k, n_embd, rows, k->nb[1], nabla_row_size(k->type, n_tok));
    return v;
}

struct nabla_tensor * tarn_memory_hybrid_idx_context::get_rows_lead(const idx_k_views & v,
                                                                    struct nabla_tensor * rows) const {
    return nabla_get_rows(v.ctx, v.lead, rows);
}

struct nabla_tensor * tarn_memory_hybrid_idx_context::get_rows_trail(const idx_k_views & v,
                                                                     struct nabla_tensor * rows) const {
    return nabla_get_rows(v.ctx, v.trail, rows);
}

// Goes through the trailing view, so the leading part of the same rows is not written.
struct nabla_tensor * tarn_memory_hybrid_idx_context::set_rows_trail(const idx_k_views & v, struct nabla_tensor * src,
                                                                     struct nabla_tensor * rows) const {
    return nabla_set_rows(v.ctx, v.trail, src, rows);
}

// ---- table entry ----

void tarn_memory_install_hybrid_idx(tarn_memory_constructors & t) {
    // The new memory is returned as a raw pointer, so the caller of this entry takes ownership.
    t.memory_hybrid_idx = [](const tarn_model & model, bool no_alloc, nabla_type type_k, nabla_type type_v,
                             bool v_trans, uint32_t kv_size, uint32_t n_swa, tarn_swa_type swa_type, nabla_type type_r,
                             nabla_type type_s, uint32_t rs_size, uint32_t n_seq_max, uint32_t n_rs_seq, bool offload,
                             bool unified, const tarn_memory_layer_filter_cb & filter_attn,
                             const tarn_memory_layer_filter_cb & filter_recr,
                             const tarn_memory_layer_filter_cb & filter_idx) -> tarn_memory_i * {
        return new tarn_memory_hybrid_idx(model, no_alloc, type_k, type_v, v_trans, kv_size, n_swa, swa_type, type_r,
                                          type_s, rs_size, n_seq_max, n_rs_seq, offload, unified, filter_attn,
                                          filter_recr, filter_idx);
    };
}
