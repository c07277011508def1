// The pair of memory modules: the sequence operations, positions, state stream and rollback that
// every paired module shares, the instantiation for each pair of member types, and the pairs'
// memory context.
#include "tarn-memory-pair.h"

#include "tarn-kv-cache-dsa.h"
#include "tarn-kv-cache-iswa.h"
#include "tarn-kv-cache.h"
#include "tarn-memory-recurrent.h"

#include <algorithm>

// Keeps two memory modules in step by forwarding each sequence and state operation to both, first
// before second unless rules.removal reverses a removal. Position queries are answered by one
// member or by the range both hold, as rules.positions says. State is written and read in the same
// member order, and a failed read undoes both. The context at the end drives one child context per
// member and keeps its own index, i_next, into the shared list of micro-batches.
template <typename First, typename Second> void tarn_memory_pair<First, Second>::clear(bool data) {
    first->clear(data);
    second->clear(data);
}

template <typename First, typename Second>
bool tarn_memory_pair<First, Second>::seq_rm(tarn_seq_id seq_id, tarn_pos p0, tarn_pos p1) {
    // With second_first, a refusal by second returns before first is touched, so first keeps its
    // cells.
    if (rules.removal == tarn_pair_removal::second_first) {
        if (!second->seq_rm(seq_id, p0, p1)) {
            return false;
        }
        return first->seq_rm(seq_id, p0, p1);
    }
    // Both removals run before their results are combined. Folding them into one && expression
    // would skip second whenever first refuses. A false result can therefore mean that one member
    // has already removed the range.
    const bool res_first = first->seq_rm(seq_id, p0, p1);
    const bool res_second = second->seq_rm(seq_id, p0, p1);
    return res_first && res_second;
}

template <typename First, typename Second>
void tarn_memory_pair<First, Second>::seq_cp(tarn_seq_id seq_id_src, tarn_seq_id seq_id_dst, tarn_pos p0, tarn_pos p1) {
    first->seq_cp(seq_id_src, seq_id_dst, p0, p1);
    second->seq_cp(seq_id_src, seq_id_dst, p0, p1);
}

template <typename First, typename Second> void tarn_memory_pair<First, Second>::seq_keep(tarn_seq_id seq_id) {
    first->seq_keep(seq_id);
    second->seq_keep(seq_id);
}

template <typename First, typename Second>
void tarn_memory_pair<First, Second>::seq_add(tarn_seq_id seq_id, tarn_pos p0, tarn_pos p1, tarn_pos shift) {
    first->seq_add(seq_id, p0, p1, shift);
    second->seq_add(seq_id, p0, p1, shift);
}

template <typename First, typename Second>
void tarn_memory_pair<First, Second>::seq_div(tarn_seq_id seq_id, tarn_pos p0, tarn_pos p1, int d) {
    first->seq_div(seq_id, p0, p1, d);
    second->seq_div(seq_id, p0, p1, d);
}

template <typename First, typename Second>
tarn_pos tarn_memory_pair<First, Second>::seq_pos_min(tarn_seq_id seq_id) const {
    switch (rules.positions) {
        case tarn_pair_positions::first: return first->seq_pos_min(seq_id);
        case tarn_pair_positions::second: return second->seq_pos_min(seq_id);
        case tarn_pair_positions::common: break;
    }
    // The common range starts at the later of the two minima: with first holding 0 to 9 and second
    // 4 to 7, this gives 4.
    return std::max(second->seq_pos_min(seq_id), first->seq_pos_min(seq_id));
}

template <typename First, typename Second>
tarn_pos tarn_memory_pair<First, Second>::seq_pos_max(tarn_seq_id seq_id) const {
    switch (rules.positions) {
        case tarn_pair_positions::first: return first->seq_pos_max(seq_id);
        case tarn_pair_positions::second: return second->seq_pos_max(seq_id);
        case tarn_pair_positions::common: break;
    }
    // The common range ends at the earlier maximum, 7 in a case of 9 and 7.
    return std::min(second->seq_pos_max(seq_id), first->seq_pos_max(seq_id));
}

template <typename First, typename Second>
std::map<nabla_backend_buffer_type_t, size_t> tarn_memory_pair<First, Second>::memory_breakdown() const {
    return tarn_memory_breakdown_sum(first->memory_breakdown(), second->memory_breakdown());
}

template <typename First, typename Second>
void tarn_memory_pair<First, Second>::state_write(tarn_io_write_i & io, tarn_seq_id seq_id, uint32_t flags) const {
    // No marker is written between the parts, so this order is the format and state_read must keep
    // to it.
    first->state_write(io, seq_id, flags);
    second->state_write(io, seq_id, flags);
}

template <typename First, typename Second>
void tarn_memory_pair<First, Second>::state_read(tarn_io_read_i & io, tarn_seq_id seq_id, uint32_t flags) {
    try {
        first->state_read(io, seq_id, flags);
        second->state_read(io, seq_id, flags);
    } catch (...) {
        // a member keeping its part would hold the sequence while the other says it is empty
        state_rollback_seq(seq_id);
        // Rethrown after the rollback so that the caller still learns that the read failed.
        throw;
    }
}

template <typename First, typename Second>
void tarn_memory_pair<First, Second>::state_rollback_seq(tarn_seq_id seq_id) {
    first->state_rollback_seq(seq_id);
    second->state_rollback_seq(seq_id);
}

// The member functions are defined in this source file, so a new combination of member types needs
// its own line here to link elsewhere.
template struct tarn_memory_pair<tarn_kv_cache, tarn_kv_cache>;                // window pair, indexed caches
template struct tarn_memory_pair<tarn_kv_cache_dsa, tarn_kv_cache>;            // indexed caches with a window
template struct tarn_memory_pair<tarn_kv_cache, tarn_memory_recurrent>;        // hybrid
template struct tarn_memory_pair<tarn_kv_cache_iswa, tarn_memory_recurrent>;   // hybrid with a window pair

// ---- the pairs' memory context ----

tarn_memory_pair_context::tarn_memory_pair_context(tarn_memory_context_ptr first, tarn_memory_context_ptr second) :
    status(TARN_MEMORY_STATUS_SUCCESS) {
    set_members(std::move(first), std::move(second));
}

void tarn_memory_pair_context::set_members(tarn_memory_context_ptr first, tarn_memory_context_ptr second) {
    ctx_first = std::move(first);
    ctx_second = std::move(second);
    // Read through the stored pointers because the parameters are empty after the moves. Both
    // contexts must be non-null.
    status = tarn_memory_status_combine(ctx_first->get_status(), ctx_second->get_status());
}

bool tarn_memory_pair_context::next() {
    NABLA_ASSERT(!tarn_memory_status_is_fail(status));
    ctx_first->next();
    ctx_second->next();
    // The members' own results are ignored and this index decides: three micro-batches give true,
    // true, false.
    return ++i_next < ubatches.size();
}

bool tarn_memory_pair_context::apply() {
    NABLA_ASSERT(!tarn_memory_status_is_fail(status));
    bool res = ctx_first->apply();
    // The call stands left of && so that second is applied even when first failed.
    res = ctx_second->apply() && res;
    return res;
}

const tarn_ubatch & tarn_memory_pair_context::get_ubatch() const {
    // Fails once next() has returned false, and also when the list is empty.
    NABLA_ASSERT(i_next < ubatches.size());
    return ubatches[i_next];
}
