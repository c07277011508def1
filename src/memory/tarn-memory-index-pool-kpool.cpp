// K-pools of the index-pool memory: the per-sequence layout of pools over the indexer cells,
// updated incrementally after cache changes; the per-micro-batch state marking the pools whose
// pooled key must be computed; and the graph inputs listing pools, tails and new pools.
#include "base/tarn-impl.h"
#include "tarn-memory-index-pool.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// Groups the indexer cells of each sequence into pools of kpool cells and describes those pools to
// the graph. For a micro-batch, update_kpool_layout() first brings the sorted cell lists and pools
// in line with the cache, build_kpool_state() then stamps the pools that need a key, and
// set_input_kpool() writes both into the input tensors. The layout belongs to the memory and is
// shared by its contexts, while the state belongs to one context and is valid for one micro-batch.
// A pooled key lives in the cache row of its pool's last cell, so sequences that share that cell
// share the key.
uint32_t kpool_pad(uint32_t n) { return std::max<uint32_t>(64, (n + 64) / 64 * 64); }

// Binary search over cells sorted by position, then by cell index. The result is the pair's index
// in that order; a cell with the same position but another index is no match and gives -1.
int64_t find_rank(const kpool_seq & sq, tarn_pos pos, uint32_t cell) {
    const std::pair<tarn_pos, uint32_t> key{pos, cell};
    auto it = std::lower_bound(sq.cells.begin(), sq.cells.end(), key);
    if (it == sq.cells.end() || *it != key) {
        return -1;
    }
    return it - sq.cells.begin();
}

namespace {

// Cuts pools from scan onwards.
void form_pools(kpool_seq & sq, uint32_t kpool, bool by_rank) {
    const uint64_t n = sq.cells.size();
    // Fewer than kpool cells may remain at the end. scan stays on them, so the next call goes on
    // from there once more cells have been appended.
    while (sq.scan + kpool <= n) {
        // By rank, kpool neighbours in the list form a pool whatever their positions, so gaps and
        // repeated positions do not matter.
        if (by_rank) {
            sq.pools.push_back((uint32_t) sq.scan);
            sq.scan += kpool;
            continue;
        }
        const tarn_pos p = sq.cells[sq.scan].first;
        // By position, a pool starts only at a multiple of kpool from the sequence's first
        // position and needs consecutive positions. With kpool 4, base 0 and positions 0 1 2 3 5 6
        // 7 8 9 10 11, pools start at list indices 0 and 7, and positions 5, 6 and 7 are in none.
        if ((p - sq.base) % (tarn_pos) kpool != 0) {
            sq.scan += 1;
            continue;
        }
        bool run = true;
        for (uint32_t j = 1; j < kpool; j++) {
            if (sq.cells[sq.scan + j].first != p + (tarn_pos) j) {
                run = false;
                break;
            }
        }
        if (run) {
            sq.pools.push_back((uint32_t) sq.scan);
            sq.scan += kpool;
        } else {
            sq.scan += 1;
        }
    }
}

}   // namespace

// Needs an earlier update_kpool_layout(), which creates the layout on its first call.
const tarn_kpool_layout & tarn_memory_hybrid_idx::get_kpool_lay() const {
    NABLA_ASSERT(kpool_lay != nullptr);
    return *kpool_lay;
}

// Rebuilds a sequence's list only when its unchanged front cannot be kept. kpool_dirty holds the
// lowest changed position per sequence, INT32_MAX for no change; it is read here and not cleared,
// so the marks are still there for a later call.
void tarn_memory_hybrid_idx::update_kpool_layout() {
    NABLA_ASSERT(mem_idx != nullptr);
    if (!kpool_lay) {
        kpool_lay = std::make_unique<tarn_kpool_layout>();
    }
    const uint32_t kpool = hparams.indexer_kpool;
    const bool by_rank = hparams.indexer_kpool_by_rank;
    const uint32_t n_stream = mem_idx->get_n_stream();
    tarn_kpool_layout & lay = *kpool_lay;
    lay.n_pool_real = 0;
    for (uint32_t s = 0; s < TARN_MAX_SEQ; s++) {
        kpool_seq & sq = lay.seqs[s];
        // With several streams, a sequence number past the last stream has no cells to read, so
        // its entry is emptied and adds no pools to the count.
        if (n_stream > 1 && s >= n_stream) {
            sq = kpool_seq();
            continue;
        }
        sq.stream = n_stream == 1 ? 0 : mem_idx->get_stream((tarn_seq_id) s);
        const auto & src = mem_idx->get_stream_cells(sq.stream).seq_pos[s];
        const int32_t d = kpool_dirty[s];
        bool ok = false;
        // The front can be kept only if the first position is the same and the change lies above
        // it: pool starts are measured from base, so a moved base shifts each of them.
        if (!sq.cells.empty() && !src.empty() && sq.base == src.begin()->first && d > sq.base) {
            if (d == INT32_MAX) {
                // No change was marked, so cells can only have been added behind the last known
                // one; the size check below catches the other cases.
                for (auto it = src.upper_bound(sq.cells.back()); it != src.end(); ++it) {
                    sq.cells.push_back(*it);
                }
            } else {
                auto cut = std::lower_bound(sq.cells.begin(), sq.cells.end(), std::pair<tarn_pos, uint32_t>{d, 0});
                sq.cells.erase(cut, sq.cells.end());
                // Drops pools that reach past the cut. With kpool 4, cells at positions 0 to 9,
                // pools at 0 and 4 and a change at 6, six cells stay; the pool at 4 would end at 8
                // and goes, and scan returns to 4.
                while (!sq.pools.empty() && sq.pools.back() + kpool > sq.cells.size()) {
                    sq.pools.pop_back();
                }
                sq.scan = sq.pools.empty() ? 0 : sq.pools.back() + kpool;
                for (auto it = src.lower_bound({d, 0}); it != src.end(); ++it) {
                    sq.cells.push_back(*it);
                }
            }
            // A differing size means that cells vanished or appeared in the part that was kept,
            // and the list is then copied afresh.
            ok = sq.cells.size() == src.size();
        }
        if (!ok) {
            sq.cells.assign(src.begin(), src.end());
            sq.pools.clear();
            sq.scan = 0;
            sq.base = src.empty() ? 0 : src.begin()->first;
        }
        // A kpool of 0 must not reach form_pools(): scan would never advance by rank, and the
        // position test would divide by zero.
        if (kpool > 0) {
            form_pools(sq, kpool, by_rank);
        }
        lay.n_pool_real += (uint32_t) sq.pools.size();
    }
}

// ---- state ----

void tarn_memory_hybrid_idx_context::build_kpool_state(const tarn_ubatch & ubatch) {
    NABLA_ASSERT(mem != nullptr && mem->get_mem_idx() != nullptr);
    const tarn_kpool_layout & lay = mem->get_kpool_lay();
    const tarn_kv_cache * idx = mem->get_mem_idx();
    const uint32_t kpool = mem->get_kpool();
    const bool by_rank = mem->get_kpool_by_rank();
    const uint32_t size = idx->get_size();
    tarn_kpool_state & st = *kpool_st;

    // A mark counts only if it equals the current epoch, so starting a new epoch voids the old
    // marks without clearing the arrays. Before the counter would overflow, both arrays are zeroed
    // and it restarts at 1, which leaves 0 free to mean unmarked.
    if (st.epoch == INT32_MAX) {
        std::fill(st.is_new.begin(), st.is_new.end(), 0);
        std::fill(st.cell_epoch.begin(), st.cell_epoch.end(), 0);
        st.epoch = 1;
    } else {
        st.epoch += 1;
    }
    st.n_pool_real = lay.n_pool_real;
    st.n_new = 0;
    st.is_new.resize(st.n_pool_real, 0);
    st.cell_epoch.resize((size_t) idx->get_n_stream() * size, 0);

    std::array<uint32_t, TARN_MAX_SEQ> offset{};
    uint32_t ip = 0;
    // offset[s] is the index of the sequence's first pool in is_new. set_input_kpool() walks
    // sequences and pools in this same order, so both must change together.
    for (uint32_t s = 0; s < TARN_MAX_SEQ; s++) {
        offset[s] = ip;
        ip += (uint32_t) lay.seqs[s].pools.size();
    }
    NABLA_ASSERT(ip == st.is_new.size());

    // Marks pool k of sequence s unless a pool ending in the same cache row is already marked in
    // this epoch. After a sequence copy two sequences can list the same cells, and their key is
    // then computed once.
    auto mark = [&](uint32_t s, size_t k) {
        const kpool_seq & sq = lay.seqs[s];
        const size_t r = (size_t) sq.stream * size + sq.cells[sq.pools[k] + kpool - 1].second;
        if (st.cell_epoch[r] != st.epoch) {
            st.cell_epoch[r] = st.epoch;
            st.is_new[offset[s] + k] = st.epoch;
            st.n_new += 1;
        }
    };

    // Pools touched by earlier cache changes are recomputed with the first micro-batch only; later
    // ones find those keys in place. The test uses the pool's last position, so a pool that merely
    // ends at or after the change counts too.
    if (i_cur == 0) {
        for (uint32_t s = 0; s < TARN_MAX_SEQ; s++) {
            if (kpool_dirty[s] == INT32_MAX) {
                continue;
            }
            const kpool_seq & sq = lay.seqs[s];
            for (size_t k = 0; k < sq.pools.size(); k++) {
                if (sq.cells[sq.pools[k] + kpool - 1].first >= kpool_dirty[s]) {
                    mark(s, k);
                }
            }
        }
    }

    st.n_pool_ub = 0;
    for (uint32_t u = 0; u < ubatch.n_seqs_unq; u++) {
        st.n_pool_ub += (uint32_t) lay.seqs[(size_t) ubatch.seq_id_unq[u]].pools.size();
    }

    for (uint32_t i = 0; i < ubatch.n_tokens; i++) {
        for (int32_t j = 0; j < ubatch.n_seq_id[i]; j++) {
            const uint32_t s = (uint32_t) ubatch.seq_id[i][j];
            const kpool_seq & sq = lay.seqs[s];
            if (by_rank) {
                const slot_info & si = idx_sinfos[i_cur];
                // The slot lists are nested by stream: with w = 4, token 6 is entry 2 of list 1.
                const size_t w = si.size();
                const uint32_t cell = si.idxs[i / w][i % w];
                const int64_t r = find_rank(sq, ubatch.pos[i], cell);
                NABLA_ASSERT(r >= 0);
                const size_t k = (size_t) r / kpool;
                // A rank beyond the last full pool lies in the unfinished tail, which has no key
                // yet. With kpool 4 and 7 cells, rank 6 gives k = 1 while only pool 0 exists.
                if (k < sq.pools.size()) {
                    mark(s, k);
                }
                continue;
            }
            // the last pool starting at or before the token's position
            auto it = std::upper_bound(sq.pools.begin(), sq.pools.end(), ubatch.pos[i],
                                       [&](tarn_pos p, uint32_t start) { return p < sq.cells[start].first; });
            if (it == sq.pools.begin()) {
                continue;
            }
            const size_t k = (size_t) (it - sq.pools.begin()) - 1;
            // The pool found may end before the token, for instance when the token sits in a gap
            // or in the tail; such a token changes no pooled key.
            if (sq.cells[sq.pools[k] + kpool - 1].first >= ubatch.pos[i]) {
                mark(s, k);
            }
        }
    }

    const uint64_t n_seq_max = mem->get_mem_recr()->get_n_seq_max();
    // The slot count follows from batch and cache sizes, not from the exact number of new pools,
    // and is raised if that number is larger. With 8 tokens of one sequence, kpool 4 and larger
    // other limits, the bound is 8 / 4 + 1 = 3; two new pools then leave one padded slot.
    const uint64_t bound = std::min<uint64_t>({(uint64_t) ubatch.n_tokens / kpool + ubatch.n_seqs_unq,
                                               (uint64_t) kpool_pad(st.n_pool_real) - 1, n_seq_max * (size / kpool)});
    st.n_new_g = (uint32_t) std::max<uint64_t>({(uint64_t) st.n_new, 1, bound});
}

void tarn_memory_hybrid_idx_context::check_kpool_state() const {
    // next() moves i_cur on, so a state built for the previous micro-batch fails here until
    // apply() has built the new one.
    NABLA_ASSERT(kpool_st != nullptr && i_kpool == (int64_t) i_cur && "k-pool state read before apply()");
}

const tarn_kpool_state & tarn_memory_hybrid_idx_context::get_kpool_state() const {
    check_kpool_state();
    return *kpool_st;
}

uint32_t tarn_memory_hybrid_idx_context::get_n_pool() const {
    check_kpool_state();
    // The padded count is a multiple of 64 and always larger than the real one, so at least one
    // slot is padding: 63 pools give 64 slots, and 64 give 128.
    return kpool_pad(kpool_st->n_pool_ub);
}

uint32_t tarn_memory_hybrid_idx_context::get_n_new_g() const {
    check_kpool_state();
    return kpool_st->n_new_g;
}

// ---- inputs ----

void tarn_memory_hybrid_idx_context::set_input_kpool(struct nabla_tensor * pool_cells, struct nabla_tensor * pool_idxs,
                                                     struct nabla_tensor * pool_mask, struct nabla_tensor * tail_idxs,
                                                     struct nabla_tensor * sel_mask,
                                                     struct nabla_tensor * new_pool_idxs,
                                                     struct nabla_tensor * new_pool_rep, const tarn_ubatch * ubatch,
                                                     struct nabla_tensor * new_pool_pos) const {
    NABLA_ASSERT(mem != nullptr && mem->get_mem_idx() != nullptr);
    const tarn_kpool_state & st = get_kpool_state();
    const tarn_kpool_layout & lay = mem->get_kpool_lay();
    const tarn_kv_cache * idx = mem->get_mem_idx();
    const uint32_t kpool = mem->get_kpool();
    const bool by_rank = mem->get_kpool_by_rank();
    const uint32_t size = idx->get_size();
    const uint32_t n_cells = idx->get_n_stream() * size;
    const uint32_t n_tokens = ubatch->n_tokens;
    const uint32_t n_new_g = st.n_new_g;
    const uint32_t n_pool = (uint32_t) pool_cells->ne[0];
    // The index n_kv stands for "no cell" in the pool and tail index lists.
    const int32_t n_kv_pad = (int32_t) get_idx()->get_n_kv();

    NABLA_ASSERT(nabla_backend_buffer_is_host(pool_cells->buffer));
    NABLA_ASSERT(nabla_backend_buffer_is_host(pool_idxs->buffer));
    NABLA_ASSERT(nabla_backend_buffer_is_host(pool_mask->buffer));
    NABLA_ASSERT(nabla_backend_buffer_is_host(tail_idxs->buffer));
    // A graph can be fed only if its pool count, once padded, equals that of the current
    // micro-batch.
    NABLA_ASSERT(n_pool == kpool_pad(st.n_pool_ub));
    NABLA_ASSERT(st.is_new.size() == st.n_pool_real);
    NABLA_ASSERT(pool_mask->ne[0] == (int64_t) n_pool && pool_mask->ne[1] == (int64_t) n_tokens);
    NABLA_ASSERT(tail_idxs->ne[0] == (int64_t) kpool - 1 && tail_idxs->ne[1] == (int64_t) n_tokens);
    NABLA_ASSERT(pool_idxs->ne[0] == (int64_t) kpool && pool_idxs->ne[1] == (int64_t) n_pool);
    NABLA_ASSERT(nabla_backend_buffer_is_host(new_pool_idxs->buffer));
    NABLA_ASSERT(nabla_nelements(new_pool_idxs) == (int64_t) kpool * n_new_g);
    NABLA_ASSERT(new_pool_rep != nullptr && nabla_backend_buffer_is_host(new_pool_rep->buffer));
    NABLA_ASSERT(new_pool_rep->ne[0] == (int64_t) n_new_g);
    if (new_pool_pos != nullptr) {
        NABLA_ASSERT(nabla_backend_buffer_is_host(new_pool_pos->buffer));
        NABLA_ASSERT(new_pool_pos->ne[0] == 4 * (int64_t) n_new_g);
        std::memset(new_pool_pos->data, 0, nabla_nbytes(new_pool_pos));
    }

    // 1. present sequences and the padding cell
    std::array<bool, TARN_MAX_SEQ> present{};
    for (uint32_t i = 0; i < n_tokens; i++) {
        for (int32_t j = 0; j < ubatch->n_seq_id[i]; j++) {
            present[(size_t) ubatch->seq_id[i][j]] = true;
        }
    }
    // Unused pool slots still need a row that exists, and the first token's own cell provides one.
    // The cell must already be in the layout, so the layout has to be updated after the batch's
    // cells were placed.
    const kpool_seq & sq0 = lay.seqs[(size_t) ubatch->seq_id[0][0]];
    auto it0 = std::lower_bound(sq0.cells.begin(), sq0.cells.end(), std::pair<tarn_pos, uint32_t>{ubatch->pos[0], 0});
    NABLA_ASSERT(it0 != sq0.cells.end() && it0->first == ubatch->pos[0]);
    const int32_t pad_row = (int32_t) (sq0.stream * size + it0->second);

    // 2. ranks
    std::vector<int64_t> rank;
    if (by_rank) {
        const slot_info & si = idx_sinfos[i_cur];
        const size_t w = si.size();
        rank.resize(n_tokens);
        for (uint32_t i = 0; i < n_tokens; i++) {
            const kpool_seq & sq = lay.seqs[(size_t) ubatch->seq_id[i][0]];
            rank[i] = find_rank(sq, ubatch->pos[i], si.idxs[i / w][i % w]);
            NABLA_ASSERT(rank[i] >= 0);
        }
    }

    // 3. selection mask
    int64_t n_sel = 0;
    int64_t n_top_pool = 0;
    if (sel_mask != nullptr) {
        NABLA_ASSERT(nabla_backend_buffer_is_host(sel_mask->buffer));
        NABLA_ASSERT(sel_mask->type == NABLA_TYPE_F32);
        NABLA_ASSERT(sel_mask->ne[3] == (int64_t) n_tokens && sel_mask->ne[1] == 1 && sel_mask->ne[2] == 1);
        n_sel = sel_mask->ne[0];
        n_top_pool = n_sel / kpool;
        // The columns are kpool per selected pool, optionally followed by kpool - 1 for the tail.
        // With kpool 4, 35 columns are 8 pools and 3 tail entries.
        NABLA_ASSERT(n_sel % kpool == 0 || n_sel % kpool == kpool - 1);
    }

    // 4. rows holding a pooled key: never used as padding of new pools
    std::vector<uint8_t> pool_end_row;
    // The table is built only if some slot needs padding; otherwise the loop that reads it does
    // not run.
    if (st.n_new < n_new_g) {
        pool_end_row.assign(n_cells, 0);
        for (const auto & sq : lay.seqs) {
            for (uint32_t start : sq.pools) {
                pool_end_row[(size_t) sq.stream * size + sq.cells[start + kpool - 1].second] = 1;
            }
        }
    }

    // 5. walk every pool
    int32_t * pc = (int32_t *) pool_cells->data;
    int32_t * pi = (int32_t *) pool_idxs->data;
    int32_t * npi = (int32_t *) new_pool_idxs->data;
    int64_t * npr = (int64_t *) new_pool_rep->data;
    int32_t * npp = new_pool_pos != nullptr ? (int32_t *) new_pool_pos->data : nullptr;
    std::array<int64_t, TARN_MAX_SEQ> pool_start{};
    std::array<uint32_t, TARN_MAX_SEQ> n_listed{};
    std::vector<tarn_pos> pool_end;
    uint32_t ip = 0;
    uint32_t ip_all = 0;
    uint32_t i_new = 0;
    for (uint32_t s = 0; s < TARN_MAX_SEQ; s++) {
        const kpool_seq & sq = lay.seqs[s];
        pool_start[s] = ip;
        const tarn_kv_cells & cells = idx->get_stream_cells(sq.stream);
        for (uint32_t start : sq.pools) {
            const uint32_t base_row = sq.stream * size;
            const auto & last = sq.cells[start + kpool - 1];
            // ip_all counts the pools of absent sequences as well, because a cache change can make
            // their keys stale; ip counts only those listed for this micro-batch.
            if (st.is_new[ip_all] == st.epoch) {
                NABLA_ASSERT(i_new < st.n_new);
                for (uint32_t j = 0; j < kpool; j++) {
                    // New pools are addressed by row across all streams, stream times size plus
                    // cell, whereas pool_idxs below holds cell numbers within the stream.
                    npi[(size_t) i_new * kpool + j] = (int32_t) (base_row + sq.cells[start + j].second);
                }
                npr[i_new] = (int64_t) (base_row + last.second);
                if (npp != nullptr) {
                    const auto & first = sq.cells[start];
                    const tarn_kv_cell_ext & e = cells.ext[first.second];
                    // Four runs of n_new_g values: the first cell's position, its y, its x, and
                    // the position again. Slots past i_new keep the zeros written earlier.
                    npp[i_new] = first.first;
                    npp[n_new_g + i_new] = e.y;
                    npp[2 * n_new_g + i_new] = e.x;
                    npp[3 * n_new_g + i_new] = first.first;
                }
                i_new += 1;
            }
            if (present[s]) {
                NABLA_ASSERT(ip + 1 < n_pool);
                pc[ip] = (int32_t) (base_row + last.second);
                for (uint32_t j = 0; j < kpool; j++) {
                    pi[(size_t) ip * kpool + j] = (int32_t) sq.cells[start + j].second;
                }
                pool_end.push_back(last.first);
                n_listed[s] += 1;
                ip += 1;
            }
            ip_all += 1;
        }
    }

    // 6. counts
    NABLA_ASSERT(i_new == st.n_new);
    NABLA_ASSERT(ip_all == st.n_pool_real && pool_end.size() == st.n_pool_ub);

    // 7. padding of new-pool slots: rows that hold no pooled key
    uint32_t pad_cell = 0;
    for (uint32_t k = i_new; k < n_new_g; k++) {
        // Each padding slot takes a different free row, so no two slots name the same one. If the
        // row of cell 0 ends no pool, the first padding slot takes it.
        while (pad_cell < n_cells && pool_end_row[pad_cell] != 0) {
            pad_cell++;
        }
        NABLA_ASSERT(pad_cell < n_cells);
        for (uint32_t j = 0; j < kpool; j++) {
            npi[(size_t) k * kpool + j] = (int32_t) pad_cell;
        }
        npr[k] = pad_cell;
        pad_cell++;
    }

    // 8. padding of pool slots
    for (uint32_t k = ip; k < n_pool; k++) {
        pc[k] = pad_row;
        for (uint32_t j = 0; j < kpool; j++) {
            pi[(size_t) k * kpool + j] = n_kv_pad;
        }
    }

    // 9. the pools each token may select
    const bool f16 = pool_mask->type == NABLA_TYPE_F16;
    std::vector<float> row(n_pool);
    float * sm = sel_mask != nullptr ? (float *) sel_mask->data : nullptr;
    for (uint32_t i = 0; i < n_tokens; i++) {
        const uint32_t s = (uint32_t) ubatch->seq_id[i][0];
        uint32_t n = 0;
        if (by_rank) {
            // Counts the pools complete at the token, its own included. With kpool 4, rank 6 sees
            // 7 / 4 = 1 pool and rank 7 sees 2.
            n = std::min<uint32_t>((uint32_t) ((rank[i] + 1) / kpool), n_listed[s]);
        } else {
            for (uint32_t k = 0; k < n_listed[s]; k++) {
                // Pool ends rise within a sequence, so the pools that pass this test are the first
                // n of its range and one run of zeros can open them.
                n += pool_end[(size_t) pool_start[s] + k] <= ubatch->pos[i] ? 1 : 0;
            }
        }
        std::fill(row.begin(), row.end(), -INFINITY);
        for (uint32_t k = 0; k < n; k++) {
            row[(size_t) pool_start[s] + k] = 0.0f;
        }
        if (f16) {
            nabla_fp16_t * out = (nabla_fp16_t *) pool_mask->data + (size_t) i * n_pool;
            for (uint32_t k = 0; k < n_pool; k++) {
                out[k] = nabla_fp32_to_fp16(row[k]);
            }
        } else {
            std::copy(row.begin(), row.end(), (float *) pool_mask->data + (size_t) i * n_pool);
        }
        if (sm != nullptr) {
            float * srow = sm + (size_t) i * n_sel;
            // If fewer pools are visible than are selected, the surplus columns are closed. With 8
            // selected, kpool 4 and 3 visible, the first 12 of 32 columns stay open.
            const int64_t vis = std::min<int64_t>(n_top_pool, n) * kpool;
            for (int64_t q = 0; q < n_top_pool * kpool; q++) {
                srow[q] = q < vis ? 0.0f : -INFINITY;
            }
        }
    }

    // 10. each token's unfinished pool
    int32_t * ti = (int32_t *) tail_idxs->data;
    for (uint32_t i = 0; i < n_tokens; i++) {
        const kpool_seq & sq = lay.seqs[(size_t) ubatch->seq_id[i][0]];
        const tarn_pos pos = ubatch->pos[i];
        int64_t K = 0;
        if (kpool > 1) {
            // K is how many cells, counted back from the token, lie in its unfinished pool. With
            // kpool 4, rank 5 gives 2, so the tail lists ranks 5 and 4; rank 7 completes a pool
            // and gives 0.
            K = by_rank ? (rank[i] + 1) % kpool : (int64_t) (pos - sq.base + 1) % (int64_t) kpool;
        }
        for (uint32_t j = 0; j + 1 < kpool; j++) {
            int32_t v = -1;
            if ((int64_t) j < K) {
                if (by_rank) {
                    v = (int32_t) sq.cells[(size_t) (rank[i] - j)].second;
                } else {
                    // A position may be missing from the sequence. The search then lands on
                    // another position, and the entry becomes padding.
                    auto it = std::lower_bound(sq.cells.begin(), sq.cells.end(),
                                               std::pair<tarn_pos, uint32_t>{pos - (tarn_pos) j, 0});
                    if (it != sq.cells.end() && it->first == pos - (tarn_pos) j) {
                        v = (int32_t) it->second;
                    }
                }
            }
            ti[(size_t) i * (kpool - 1) + j] = v >= 0 ? v : n_kv_pad;
            // Tail columns exist only when the mask width leaves a remainder; they are open
            // exactly where a cell was found.
            if (sm != nullptr && n_sel % kpool != 0) {
                sm[(size_t) i * n_sel + n_top_pool * kpool + j] = v >= 0 ? 0.0f : -INFINITY;
            }
        }
    }
}
