// The KV cache's state stream: cell records and the rows of every saved cell range, for the whole
// cache or one sequence; restores place one-sequence cells anew and roll back on any mismatch.
#include "base/tarn-impl.h"
#include "tarn-kv-cache.h"
#include "tarn-state-io.h"

#include <stdexcept>

namespace {

// Whether a cell at position p lies inside the window of a sequence whose newest position is g.
bool in_window(tarn_swa_type swa_type, uint32_t n_swa, tarn_pos g, tarn_pos p) {
    // With n_swa = 4 and g = 10, the standard window keeps positions from 7 up (10 - 7 = 3 < 4),
    // the chunked one keeps 8 and up (10 / 4 * 4 = 8), and the symmetric one keeps 8 to 12.
    switch (swa_type) {
        case TARN_SWA_TYPE_NONE: return true;
        case TARN_SWA_TYPE_STANDARD: return g - p < (tarn_pos) n_swa;
        // The zero test comes first because the window size is a divisor here.
        case TARN_SWA_TYPE_CHUNKED: return n_swa == 0 || (uint32_t) p >= ((uint32_t) g / n_swa) * n_swa;
        case TARN_SWA_TYPE_SYMMETRIC: {
            const tarn_pos half = (tarn_pos) (n_swa / 2);
            return -half <= g - p && g - p <= half;
        }
    }
    // Reached only for a value outside the listed types, which is treated as having no window.
    return true;
}

// Values go out as raw bytes with no tag or length, so the reader must ask for the same types in
// the same order or everything after is misread.
template <typename T> void write_val(tarn_io_write_i & io, T v) { io.write(&v, sizeof(v)); }

template <typename T> T read_val(tarn_io_read_i & io) {
    T v{};
    io.read(&v, sizeof(v));
    return v;
}

// Consecutive runs of a cell index list.
std::vector<std::pair<uint32_t, uint32_t>> runs_of(const std::vector<uint32_t> & idxs) {
    // Runs are half-open and keep the order of the list: {3, 4, 9} gives [3, 5) and [9, 10), while
    // {9, 3, 4} gives [9, 10) and [3, 5). The order must not be sorted, because row data is
    // matched to cells by their place in the list.
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (uint32_t i : idxs) {
        if (!out.empty() && out.back().second == i) {
            out.back().second = i + 1;
        } else {
            out.emplace_back(i, i + 1);
        }
    }
    return out;
}

}   // namespace

// Decides whether x, y and tok are part of a cell record. The answer is not stored in the stream,
// so the writing and the reading cache must have hparams that agree on it.
bool tarn_kv_cache::state_has_ext() const { return hparams.n_pos_per_embd() > 1 || hparams.kv_cell_tok; }

// Writes the stream count, then one section per stream: a cell count and, unless it is zero, the
// cell records followed by the tensor rows. state_read walks the same layout, so a change here
// needs its twin there.
void tarn_kv_cache::state_write(tarn_io_write_i & io, tarn_seq_id seq_id, uint32_t flags) const {
    // state_read leaves early on the same two conditions without consuming anything, so a state
    // that skips this cache stays in step as long as both sides pass the same flags.
    if (shared_source != nullptr) {
        return;
    }
    if ((flags & TARN_STATE_SEQ_FLAGS_PARTIAL_ONLY) != 0 && swa_type == TARN_SWA_TYPE_NONE) {
        return;
    }
    write_val<uint32_t>(io, n_stream);
    // in sequence order, so that the file does not depend on which stream holds which sequence
    for (uint32_t s_seq = 0; s_seq < n_stream; ++s_seq) {
        const uint32_t s = stream_at(s_seq);
        const tarn_kv_cells & cells = v_cells->at(s);
        // The newest position anchors the window. It is needed only when one sequence is saved; a
        // whole-cache save never tests the window.
        const tarn_pos g = seq_id >= 0 ? cells.seq_pos_max(seq_id) : -1;
        cell_ranges ranges;
        uint32_t cell_count = 0;
        for (uint32_t i = 0; i < cells.size(); ++i) {
            bool keep = !cells.is_empty(i);
            if (keep && seq_id >= 0) {
                // Cells that have slid out of the window are left out of a one-sequence save, but
                // a whole-cache save keeps every used cell.
                keep = cells.seq_has(i, seq_id) && in_window(swa_type, n_swa, g, cells.pos_get(i));
            }
            if (!keep) {
                continue;
            }
            ++cell_count;
            if (!ranges.empty() && ranges.back().second == i) {
                ranges.back().second = i + 1;
            } else {
                ranges.emplace_back(i, i + 1);
            }
        }
        uint32_t cell_count_check = 0;
        for (const auto & r : ranges) {
            cell_count_check += r.second - r.first;
        }
        NABLA_ASSERT(cell_count == cell_count_check);
        write_val<uint32_t>(io, cell_count);
        // An empty section is just its zero count. The reader also moves on at once, so no header
        // or rows may be written here.
        if (cell_count == 0) {
            continue;
        }
        // Records come before rows because the reader has to choose its cells from the records
        // before it knows where the rows go.
        state_write_meta(io, s, ranges, seq_id);
        state_write_data(io, s, ranges);
    }
}

// One record is the position, the number of sequence ids, the optional x, y and tok, then the ids.
// Records follow the order of the ranges, which is also the order of the rows in state_write_data.
void tarn_kv_cache::state_write_meta(tarn_io_write_i & io, uint32_t strm, const cell_ranges & ranges,
                                     tarn_seq_id seq_id) const {
    const tarn_kv_cells & cells = v_cells->at(strm);
    const bool ext = state_has_ext();
    for (const auto & r : ranges) {
        for (uint32_t i = r.first; i < r.second; ++i) {
            std::vector<tarn_seq_id> ids;
            for (uint32_t s = 0; s < n_seq_max; ++s) {
                // When one sequence is saved, other owners of a shared cell are dropped: a cell
                // held by 0 and 2, saved for 2, is written with the single id 2. The one-sequence
                // reader insists on that count of 1.
                if ((seq_id == -1 || (tarn_seq_id) s == seq_id) && cells.seq_has(i, (tarn_seq_id) s)) {
                    ids.push_back((tarn_seq_id) s);
                }
            }
            write_val<tarn_pos>(io, cells.pos_get(i));
            write_val<uint32_t>(io, (uint32_t) ids.size());
            if (ext) {
                const tarn_kv_cell_ext & e = cells.ext[i];
                write_val<int32_t>(io, e.x);
                write_val<int32_t>(io, e.y);
                write_val<int32_t>(io, e.tok);
            }
            for (tarn_seq_id id : ids) {
                write_val<tarn_seq_id>(io, id);
            }
        }
    }
}

// Writes four layout words, then the keys of all layers, then the values. Cell indices and the
// cache size are not stored, so the rows can be restored to other cells and into a cache of a
// different size.
void tarn_kv_cache::state_write_data(tarn_io_write_i & io, uint32_t strm, const cell_ranges & ranges) const {
    const uint32_t kv_size = v_cells->at(strm).size();
    write_val<uint32_t>(io, v_trans ? 1u : 0u);
    write_val<uint32_t>(io, (uint32_t) layers.size());
    write_val<uint32_t>(io, n_rot_k);
    write_val<uint32_t>(io, n_rot_v);
    for (const auto & layer : layers) {
        const nabla_tensor * k = layer.k_stream[strm];
        const uint64_t row = nabla_row_size(k->type, hparams.n_embd_k_gqa(layer.il));
        write_val<int32_t>(io, (int32_t) k->type);
        write_val<uint64_t>(io, row);
        for (const auto & r : ranges) {
            // Key rows of neighbouring cells are adjacent, so a range is one write: for [3, 5)
            // with rows of 64 bytes, 128 bytes from offset 192.
            io.write_tensor(k, r.first * row, (r.second - r.first) * row);
        }
    }
    for (const auto & layer : layers) {
        // Nothing marks a layer without values in the stream; the reader skips it by looking at
        // its own layers.
        if (layer.v == nullptr) {
            continue;
        }
        const nabla_tensor * v = layer.v_stream[strm];
        const uint32_t width = hparams.n_embd_v_gqa(layer.il);
        write_val<int32_t>(io, (int32_t) v->type);
        if (!v_trans) {
            const uint64_t row = nabla_row_size(v->type, width);
            write_val<uint64_t>(io, row);
            for (const auto & r : ranges) {
                io.write_tensor(v, r.first * row, (r.second - r.first) * row);
            }
            continue;
        }
        const uint32_t el = (uint32_t) nabla_type_size(v->type);
        write_val<uint32_t>(io, el);
        write_val<uint32_t>(io, width);
        // Transposed values store component j of all cells side by side, so a cell's value is
        // scattered and takes one write per component and range. With el = 2, kv_size = 8, j = 1
        // and range [3, 5), that is 4 bytes at 2 * (8 + 3) = 22.
        for (uint32_t j = 0; j < width; ++j) {
            for (const auto & r : ranges) {
                io.write_tensor(v, (size_t) el * ((size_t) j * kv_size + r.first), (size_t) el * (r.second - r.first));
            }
        }
    }
}

void tarn_kv_cache::state_read(tarn_io_read_i & io, tarn_seq_id seq_id, uint32_t flags) {
    state_read(io, seq_id, flags, nullptr, nullptr);
}

// Reads what state_write wrote. layout_out receives the cells chosen for each section, and mirror,
// a layout of that same form, makes this cache use the cells another restore chose, so that a cell
// index means the same entry in both.
void tarn_kv_cache::state_read(tarn_io_read_i & io, tarn_seq_id seq_id, uint32_t flags, slot_layout * layout_out,
                               const slot_layout * mirror) {
    if (shared_source != nullptr) {
        return;
    }
    if ((flags & TARN_STATE_SEQ_FLAGS_PARTIAL_ONLY) != 0 && swa_type == TARN_SWA_TYPE_NONE) {
        return;
    }
    NABLA_ASSERT(seq_id == -1 || (seq_id >= 0 && (size_t) seq_id < seq_to_stream.size()));
    if (layout_out != nullptr) {
        layout_out->assign(n_stream, slot_info());
    }
    // Sections index the mirror directly below, so its length has to equal the stream count.
    if (mirror != nullptr && mirror->size() != n_stream) {
        throw std::runtime_error("failed to restore kv cache: mirrored slot layout has the wrong stream count");
    }
    const uint32_t n_stream_read = read_val<uint32_t>(io);
    if (n_stream_read != n_stream) {
        throw std::runtime_error("n_stream mismatch");
    }
    // A whole restore replaces everything. Clearing first also frees the low cells, which
    // state_read_meta then fills from index 0.
    if (seq_id == -1) {
        clear(true);
    }
    for (uint32_t s = 0; s < n_stream; ++s) {
        const uint32_t cell_count = read_val<uint32_t>(io);
        if (cell_count == 0) {
            // A section without cells only agrees with a mirror entry that is empty too; otherwise
            // the two caches would hold different cells.
            if (mirror != nullptr && !(*mirror)[s].idxs.empty() && !(*mirror)[s].idxs[0].empty()) {
                throw std::runtime_error("failed to restore kv cache: mirrored cache holds cells this one does not");
            }
            continue;
        }
        // In a whole restore, section s goes to the stream that stands at place s in this cache's
        // own order, which may differ from the stream it was saved from. For one sequence the
        // target is that sequence's stream, whatever section the cells came in.
        const uint32_t strm = seq_id == -1 ? stream_at(s) : seq_to_stream[(size_t) seq_id];
        slot_info sinfo;
        const slot_info * m = mirror != nullptr ? &(*mirror)[s] : nullptr;
        bool ok = false;
        try {
            ok = state_read_meta(io, strm, cell_count, sinfo, seq_id, m);
        } catch (...) {
            // reader errors inside the cell records: nothing placed is kept either
            state_rollback(seq_id, strm, sinfo);
            throw;
        }
        if (ok) {
            // An exception while reading rows is logged and turned into an ordinary failure, so it
            // takes the same rollback as a mismatch. By then the cells are already placed and some
            // rows may be written.
            try {
                ok = state_read_data(io, strm, cell_count, sinfo);
            } catch (const std::exception & e) {
                TARN_LOG_ERROR("%s: %s\n", "state_read_data", e.what());
                ok = false;
            }
        }
        if (!ok) {
            state_rollback(seq_id, strm, sinfo);
            throw std::runtime_error("failed to restore kv cache");
        }
        // Recorded only once both records and rows are in, and by section number rather than
        // stream number, which is how the mirror is looked up.
        if (layout_out != nullptr) {
            (*layout_out)[s] = sinfo;
        }
    }
}

// Reads the records of one section, claims cells for them and lists those cells in sinfo. Entry i
// of that list belongs to saved record i, which state_read_data relies on. On false the caller
// rolls back, using whatever sinfo holds.
bool tarn_kv_cache::state_read_meta(tarn_io_read_i & io, uint32_t strm, uint32_t cell_count, slot_info & sinfo,
                                    tarn_seq_id dest_seq_id, const slot_info * mirror) {
    static const char * const TAG = "state_read_meta";
    tarn_kv_cells & cells = v_cells->at(strm);
    const bool ext = state_has_ext();
    // Tested before any cell is touched, since the whole-cache path below uses the indices 0 to
    // cell_count - 1 without further checks.
    if (cell_count > cells.size()) {
        TARN_LOG_ERROR("%s: not enough cells in kv cache\n", TAG);
        return false;
    }
    const bool mirror_given = mirror != nullptr;
    if (mirror_given) {
        const int32_t n_mirror = mirror->idxs.empty() ? 0 : (int32_t) mirror->idxs[0].size();
        // The mirror must describe exactly one stream and as many cells as this section. A whole
        // restore needs no more than this check, because it fills cells from 0 upward in either
        // cache.
        if (mirror->idxs.size() != 1 || (uint32_t) n_mirror != cell_count) {
            TARN_LOG_ERROR("%s: mirrored slot layout holds %d cells, this cache restores %d\n", TAG, n_mirror,
                           (int) cell_count);
            return false;
        }
    }

    // Whole-cache path: gaps are closed, so cells saved from 3, 4 and 9 come back as 0, 1 and 2.
    if (dest_seq_id == -1) {
        sinfo.s0 = strm;
        sinfo.s1 = strm;
        sinfo.strm = {(int32_t) strm};
        sinfo.idxs = {std::vector<uint32_t>()};
        for (uint32_t i = 0; i < cell_count; ++i) {
            const tarn_pos pos = read_val<tarn_pos>(io);
            const uint32_t n_seq_id = read_val<uint32_t>(io);
            tarn_kv_cell_ext e;
            if (ext) {
                e.x = read_val<int32_t>(io);
                e.y = read_val<int32_t>(io);
                e.tok = read_val<int32_t>(io);
            }
            if (pos < 0) {
                // -1 marks an empty cell: a saved cell never holds it
                TARN_LOG_ERROR("%s: invalid cell position %d\n", TAG, (int) pos);
                return false;
            }
            cells.pos_set(i, pos);
            sinfo.idxs[0].push_back(i);
            if (ext) {
                cells.ext[i] = e;
            }
            for (uint32_t j = 0; j < n_seq_id; ++j) {
                const tarn_seq_id id = read_val<tarn_seq_id>(io);
                // An id this cache has no room for fails the whole restore rather than being
                // skipped.
                if (id < 0 || (uint32_t) id >= n_seq_max) {
                    TARN_LOG_ERROR("%s: invalid seq_id, %d is out of range [0, %u)\n", TAG, (int) id, n_seq_max);
                    return false;
                }
                cells.seq_add(i, id);
            }
        }
        v_heads[strm] = 0;
        return true;
    }

    // The sequence's present cells go first, which frees them for the restored ones. A later
    // failure therefore leaves the sequence empty, not as it was before.
    seq_rm(dest_seq_id, -1, -1);
    tarn_batch_allocr balloc(hparams.n_pos_per_embd(), false);
    // The records are turned into a batch of one sequence, so that slot search and cell
    // bookkeeping run through find_slot and apply_ubatch instead of being repeated here.
    tarn_ubatch ubatch = balloc.ubatch_for_reserve(cell_count, 1);
    // Sized once here, because the loop below stores pointers into this vector and a later resize
    // could leave them dangling.
    ubatch.data->seq_id_data.assign(cell_count, dest_seq_id);
    ubatch.data->seq_id_unq[0] = dest_seq_id;
    // The order of these two writes matters: for destination 0 the second one must win, or the
    // sequence would end up marked as absent.
    ubatch.data->seq_idx[0] = -1;
    ubatch.data->seq_idx[(size_t) dest_seq_id] = 0;
    std::vector<tarn_kv_cell_ext> exts(cell_count);
    const uint32_t n_pos = hparams.n_pos_per_embd();
    for (uint32_t i = 0; i < cell_count; ++i) {
        const tarn_pos pos = read_val<tarn_pos>(io);
        const uint32_t n_seq_id = read_val<uint32_t>(io);
        // The saved id is read further down only to stay in step with the stream and is then
        // dropped, so a state saved from sequence 3 can be restored into sequence 5.
        if (n_seq_id != 1) {
            TARN_LOG_ERROR("%s: invalid seq_id-agnostic kv cell\n", TAG);
            return false;
        }
        if (ext) {
            exts[i].x = read_val<int32_t>(io);
            exts[i].y = read_val<int32_t>(io);
            exts[i].tok = read_val<int32_t>(io);
        }
        (void) read_val<tarn_seq_id>(io);
        if (pos < 0) {
            TARN_LOG_ERROR("%s: invalid cell position %d\n", TAG, (int) pos);
            return false;
        }
        ubatch.pos[i] = pos;
        // Position components are stored one after another for all cells, with y before x. With 4
        // cells, cell 1 uses entries 1, 5 and 9.
        if (n_pos > 1) {
            ubatch.pos[cell_count + i] = exts[i].y;
            if (n_pos > 2) {
                ubatch.pos[2 * cell_count + i] = exts[i].x;
            }
        }
        if (ext) {
            ubatch.token[i] = exts[i].tok;
        }
        ubatch.n_seq_id[i] = 1;
        ubatch.seq_id[i] = &ubatch.data->seq_id_data[i];
    }

    if (mirror_given) {
        sinfo = *mirror;
        sinfo.s0 = strm;
        sinfo.s1 = strm;
        sinfo.strm = {(int32_t) strm};
        // All mirrored cells are checked before apply_ubatch changes anything, so a refusal never
        // overwrites a cell that another sequence holds.
        for (uint32_t idx : sinfo.idxs[0]) {
            if (idx >= cells.size() || !cells.is_empty(idx)) {
                TARN_LOG_ERROR("%s: cell %u of the mirrored slot layout is not free\n", TAG, idx);
                // Emptied so that the rollback does not zero the rows of cells this restore never
                // claimed.
                sinfo = slot_info();
                return false;
            }
        }
    } else {
        // The cells found here need not match the saved indices; only their order ties them to the
        // records.
        sinfo = find_slot(ubatch, false);
        if (sinfo.empty()) {
            TARN_LOG_ERROR("%s: failed to find %d available cells in kv cache\n", TAG, (int) cell_count);
            return false;
        }
    }
    apply_ubatch(sinfo, ubatch);
    // Done after apply_ubatch so that the saved values are the ones that stay. With two position
    // components, for instance, x is not carried by the batch at all.
    if (ext) {
        for (uint32_t i = 0; i < cell_count; ++i) {
            cells.ext[sinfo.idxs[0][i]] = exts[i];
        }
    }
    TARN_LOG_DEBUG("%s: cell_count = %d, dest_seq_id = %d\n", TAG, (int) cell_count, (int) dest_seq_id);
    NABLA_ASSERT(sinfo.n_stream() == 1 && sinfo.idxs[0].size() == cell_count);
    for (uint32_t i = 0; i < cell_count; ++i) {
        const uint32_t c = sinfo.idxs[0][i];
        NABLA_ASSERT(cells.pos_get(c) == ubatch.pos[i] && cells.seq_has(c, dest_seq_id));
    }
    return true;
}

// Reads the rows into the cells listed in sinfo. Rows saved from [3, 5) and [9, 10) form one
// stretch of three, which fills [0, 3) just as well, because only the total and the order count.
bool tarn_kv_cache::state_read_data(tarn_io_read_i & io, uint32_t strm, uint32_t cell_count, const slot_info & sinfo) {
    static const char * const TAG = "state_read_data";
    const uint32_t kv_size = v_cells->at(strm).size();
    const auto ranges = runs_of(sinfo.idxs.empty() ? std::vector<uint32_t>() : sinfo.idxs[0]);
    // All four layout words are read before any is judged; they must equal this cache's own, as
    // rows are copied byte for byte and never converted.
    const uint32_t v_trans_read = read_val<uint32_t>(io);
    const uint32_t n_layer_read = read_val<uint32_t>(io);
    const uint32_t n_rot_k_read = read_val<uint32_t>(io);
    const uint32_t n_rot_v_read = read_val<uint32_t>(io);
    if (n_layer_read != (uint32_t) layers.size()) {
        TARN_LOG_ERROR("%s: mismatched layer count (%u instead of %u)\n", TAG, n_layer_read, (uint32_t) layers.size());
        return false;
    }
    if (cell_count > kv_size) {
        TARN_LOG_ERROR("%s: not enough cells in kv cache to restore state (%u > %u)\n", TAG, cell_count, kv_size);
        return false;
    }
    if ((v_trans_read != 0) != v_trans) {
        TARN_LOG_ERROR("%s: incompatible V transposition\n", TAG);
        return false;
    }
    if (n_rot_k_read != n_rot_k) {
        TARN_LOG_ERROR("%s: incompatible key rotation (%u instead of %u)\n", TAG, n_rot_k_read, n_rot_k);
        return false;
    }
    if (n_rot_v_read != n_rot_v) {
        TARN_LOG_ERROR("%s: incompatible value rotation (%u instead of %u)\n", TAG, n_rot_v_read, n_rot_v);
        return false;
    }
    for (const auto & layer : layers) {
        nabla_tensor * k = layer.k_stream[strm];
        // Type and row size are checked layer by layer, just before that layer's rows. A mismatch
        // in a later layer thus leaves earlier layers already written, and the caller's rollback
        // has to undo them.
        const int32_t type_read = read_val<int32_t>(io);
        if (type_read != (int32_t) k->type) {
            TARN_LOG_ERROR("%s: mismatched key type (%d != %d, layer %d)\n", TAG, (int) k->type, type_read,
                           (int) layer.il);
            return false;
        }
        const uint64_t row = nabla_row_size(k->type, hparams.n_embd_k_gqa(layer.il));
        const uint64_t row_read = read_val<uint64_t>(io);
        if (row_read != row) {
            TARN_LOG_ERROR("%s: mismatched key row size (%zu != %zu, layer %d)\n", TAG, (size_t) row, (size_t) row_read,
                           (int) layer.il);
            return false;
        }
        for (const auto & r : ranges) {
            io.read_tensor(k, r.first * row, (r.second - r.first) * row);
        }
    }
    for (const auto & layer : layers) {
        // Must skip the same layers as the writer did, since the stream holds no entry for them.
        if (layer.v == nullptr) {
            continue;
        }
        nabla_tensor * v = layer.v_stream[strm];
        const uint32_t width = hparams.n_embd_v_gqa(layer.il);
        const int32_t type_read = read_val<int32_t>(io);
        if (type_read != (int32_t) v->type) {
            TARN_LOG_ERROR("%s: mismatched value type (%d != %d, layer %d)\n", TAG, (int) v->type, type_read,
                           (int) layer.il);
            return false;
        }
        if (!v_trans) {
            const uint64_t row = nabla_row_size(v->type, width);
            const uint64_t row_read = read_val<uint64_t>(io);
            if (row_read != row) {
                TARN_LOG_ERROR("%s: mismatched value row size (%zu != %zu, layer %d)\n", TAG, (size_t) row,
                               (size_t) row_read, (int) layer.il);
                return false;
            }
            for (const auto & r : ranges) {
                io.read_tensor(v, r.first * row, (r.second - r.first) * row);
            }
            continue;
        }
        const uint32_t el = (uint32_t) nabla_type_size(v->type);
        const uint32_t el_read = read_val<uint32_t>(io);
        if (el_read != el) {
            TARN_LOG_ERROR("%s: mismatched value element size (%zu != %zu, layer %d)\n", TAG, (size_t) el,
                           (size_t) el_read, (int) layer.il);
            return false;
        }
        const uint32_t width_read = read_val<uint32_t>(io);
        if (width_read != width) {
            TARN_LOG_ERROR("%s: mismatched GQA embedding size (%u != %u, layer %d)\n", TAG, width, width_read,
                           (int) layer.il);
            return false;
        }
        // The offset uses this cache's size, not the saved one: component 1 of cell 3 sits at
        // element 11 in a cache of 8 cells and at element 19 in one of 16.
        for (uint32_t j = 0; j < width; ++j) {
            for (const auto & r : ranges) {
                io.read_tensor(v, (size_t) el * ((size_t) j * kv_size + r.first), (size_t) el * (r.second - r.first));
            }
        }
    }
    return true;
}

// Undoes a failed restore: the whole cache is cleared, or the one sequence is removed and the rows
// of the cells in sinfo are zeroed. sinfo must list only cells that belong to this restore,
// because their data is wiped without asking who holds them.
void tarn_kv_cache::state_rollback(tarn_seq_id seq_id, uint32_t strm, const slot_info & sinfo) {
    if (seq_id == -1) {
        clear(true);
        return;
    }
    seq_rm(seq_id, -1, -1);
    // No cells were claimed, so no rows were written and removing the sequence is enough.
    if (sinfo.idxs.empty() || sinfo.idxs[0].empty()) {
        return;
    }
    const uint32_t kv_size = v_cells->at(strm).size();
    const auto ranges = runs_of(sinfo.idxs[0]);
    for (const auto & layer : layers) {
        nabla_tensor * k = layer.k_stream[strm];
        const uint64_t row = nabla_row_size(k->type, hparams.n_embd_k_gqa(layer.il));
        for (const auto & r : ranges) {
            tarn_tensor_zero_range(k, r.first * row, (r.second - r.first) * row);
        }
        if (layer.v == nullptr) {
            continue;
        }
        nabla_tensor * v = layer.v_stream[strm];
        const uint32_t width = hparams.n_embd_v_gqa(layer.il);
        if (!v_trans) {
            const uint64_t vrow = nabla_row_size(v->type, width);
            for (const auto & r : ranges) {
                tarn_tensor_zero_range(v, r.first * vrow, (r.second - r.first) * vrow);
            }
            continue;
        }
        const size_t el = nabla_type_size(v->type);
        // Transposed values need one zeroed stretch per component, at the same offsets
        // state_read_data writes to.
        for (uint32_t j = 0; j < width; ++j) {
            for (const auto & r : ranges) {
                tarn_tensor_zero_range(v, el * ((size_t) j * kv_size + r.first), el * (r.second - r.first));
            }
        }
    }
}

// Rolls back a sequence when no slot list is at hand, by rebuilding the list from the cells. This
// has to happen before state_rollback runs, since that first removes the sequence and with it the
// record of which cells it held.
void tarn_kv_cache::state_rollback_seq(tarn_seq_id seq_id) {
    if (seq_id == -1) {
        clear(true);
        return;
    }
    NABLA_ASSERT(seq_id >= 0 && (size_t) seq_id < seq_to_stream.size());
    const uint32_t strm = seq_to_stream[(size_t) seq_id];
    const tarn_kv_cells & cells = v_cells->at(strm);
    slot_info sinfo;
    sinfo.s0 = strm;
    sinfo.s1 = strm;
    sinfo.strm = {(int32_t) strm};
    sinfo.idxs = {std::vector<uint32_t>()};
    for (uint32_t i = 0; i < cells.size(); ++i) {
        // Cells shared with another sequence are left out: they lose this sequence's id, but their
        // rows must survive for the other owner.
        if (!cells.is_empty(i) && cells.seq_has(i, seq_id) && cells.seq_count(i) == 1) {
            sinfo.idxs[0].push_back(i);
        }
    }
    state_rollback(seq_id, strm, sinfo);
}
