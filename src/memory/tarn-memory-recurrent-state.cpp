// The recurrent memory's state stream: cell records and the state rows of every saved cell, for
// the whole memory or one sequence. A pending rollback is folded in: the rows saved are those of
// the snapshot the sequence continues from. Restores roll back on any mismatch.
#include "base/tarn-impl.h"
#include "tarn-memory-recurrent.h"
#include "tarn-state-io.h"

#include <stdexcept>

namespace {

// Copies the raw bytes of v, so the width and host byte order of T are part of the stream format.
// The callers spell T out, which keeps an argument of another type from changing the width.
template <typename T> void write_val(tarn_io_write_i & io, T v) { io.write(&v, sizeof(v)); }

template <typename T> T read_val(tarn_io_read_i & io) {
    T v{};
    io.read(&v, sizeof(v));
    return v;
}

using ranges_t = std::vector<std::pair<uint32_t, uint32_t>>;

// Ranges are half-open, and i joins the last one only when it follows directly: 3, 4, 7 become {3,
// 5}, {7, 8}. A lower or repeated index opens a new range, so the order of the calls is kept.
void extend(ranges_t & r, uint32_t i) {
    if (!r.empty() && r.back().second == i) {
        r.back().second = i + 1;
    } else {
        r.emplace_back(i, i + 1);
    }
}

uint32_t count_of(const ranges_t & r) {
    uint32_t n = 0;
    for (const auto & x : r) {
        n += x.second - x.first;
    }
    return n;
}

}   // namespace

// Works in two passes. The first collects the saved cells and the tensor row behind each one, and
// the second writes the cell count, the cell records and then the rows in the same cell order,
// which is how the reader matches rows to cells.
void tarn_memory_recurrent::state_write(tarn_io_write_i & io, tarn_seq_id seq_id, uint32_t flags) const {
    ranges_t cell_ranges;
    ranges_t data_ranges;
    uint32_t cell_count = 0;
    for (uint32_t i = 0; i < size; ++i) {
        const tarn_rs_cell & c = cells[i];
        const bool saved = seq_id == -1 ? !c.is_empty() : c.has_seq_id(seq_id);
        if (!saved) {
            continue;
        }
        ++cell_count;
        extend(cell_ranges, i);
        // ci is the snapshot block the state is taken from; 0 is the current state, and it stays 0
        // when there are no snapshots.
        uint32_t ci = 0;
        if (n_rs_seq > 0) {
            if (seq_id == -1) {
                bool first = true;
                for (tarn_seq_id cell_seq_id : c.seq_id) {
                    NABLA_ASSERT(cell_seq_id >= 0 && (size_t) cell_seq_id < rs_idx.size());
                    const uint32_t v = rs_idx[(size_t) cell_seq_id];
                    // A cell's state is written once for all its sequences, so they must agree on
                    // the snapshot. The first one sets ci and any other value ends the save.
                    if (first) {
                        ci = v;
                        first = false;
                    } else if (v != ci) {
                        throw std::runtime_error("cannot write shared recurrent state with different rollback indices");
                    }
                }
            } else {
                NABLA_ASSERT(seq_id >= 0 && (size_t) seq_id < rs_idx.size());
                ci = rs_idx[(size_t) seq_id];
            }
        }
        // Snapshot ci of a row lies ci blocks of `size` rows further on. With size 4, a cell whose
        // src is 1 and whose index is 2 is saved from row 1 + 2 * 4 = 9. Neighbouring cells with
        // different indices therefore share a cell range but not a data range.
        const uint32_t base = c.src >= 0 ? (uint32_t) c.src : i;
        extend(data_ranges, base + ci * size);
    }
    {
        // Both lists must account for one entry per saved cell, or the reader would pair rows with
        // the wrong cells.
        const uint32_t cell_count_check = count_of(cell_ranges);
        NABLA_ASSERT(cell_count == cell_count_check);
    }
    {
        const uint32_t cell_count_check = count_of(data_ranges);
        NABLA_ASSERT(cell_count == cell_count_check);
    }
    // Tested before the first write, so a refusal leaves nothing of this state in the stream.
    if ((flags & TARN_STATE_SEQ_FLAGS_DEVICE_STAGING) != 0 && cell_ranges.size() > 1) {
        TARN_LOG_ERROR("%s: cannot save/load multiple ranges of cells to/from device memory\n", "state_write");
        throw std::runtime_error("cannot save/load multiple ranges of cells to/from device memory");
    }

    write_val<uint32_t>(io, cell_count);
    for (const auto & r : cell_ranges) {
        for (uint32_t i = r.first; i < r.second; ++i) {
            const tarn_rs_cell & c = cells[i];
            write_val<tarn_pos>(io, c.pos);
            // A whole-memory save lists the sequences of each cell, because the reader rebuilds
            // the tails from them.
            if (seq_id == -1) {
                write_val<uint32_t>(io, (uint32_t) c.seq_id.size());
                for (tarn_seq_id id : c.seq_id) {
                    write_val<tarn_seq_id>(io, id);
                }
            } else {
                // A single-sequence save leaves the id out, so the state can be restored under
                // another id. The zero keeps the record layout the same, and state_read_meta
                // refuses any other count in that mode.
                write_val<uint32_t>(io, 0u);
            }
        }
    }
    state_write_data(io, data_ranges);
}

// Writes the r rows of all layers, each followed by its ple rows if there are some, and then the s
// rows of all layers. The type and row size written first let state_read_data detect a different
// model before it reads the rows.
void tarn_memory_recurrent::state_write_data(tarn_io_write_i & io, const ranges_t & data_ranges) const {
    const uint32_t n_layer = hparams.n_layer();
    write_val<uint32_t>(io, 0u);   // the s states are never transposed
    write_val<uint32_t>(io, n_layer);
    for (uint32_t il = 0; il < n_layer; ++il) {
        const nabla_tensor * r = r_l[il];
        // An absent tensor writes nothing, not even a marker, so the reading memory must lack the
        // same layers for the stream to line up.
        if (r == nullptr) {
            continue;
        }
        const uint64_t row = nabla_row_size(r->type, hparams.n_embd_r());
        write_val<int32_t>(io, (int32_t) r->type);
        write_val<uint64_t>(io, row);
        // Ranges turn into byte spans: {5, 7} with rows of 1024 bytes writes 2048 bytes from
        // offset 5120.
        for (const auto & x : data_ranges) {
            io.write_tensor(r, x.first * row, (x.second - x.first) * row);
        }
        // Only a row size precedes these rows; the constructor creates them with the same type as
        // r, which is already in the stream.
        const nabla_tensor * p = ple_r_l[il];
        if (p != nullptr) {
            const uint64_t prow = nabla_row_size(p->type, hparams.n_embd_ple_conv());
            write_val<uint64_t>(io, prow);
            for (const auto & x : data_ranges) {
                io.write_tensor(p, x.first * prow, (x.second - x.first) * prow);
            }
        }
    }
    for (uint32_t il = 0; il < n_layer; ++il) {
        const nabla_tensor * s = s_l[il];
        if (s == nullptr) {
            continue;
        }
        const uint64_t row = nabla_row_size(s->type, hparams.n_embd_s());
        write_val<int32_t>(io, (int32_t) s->type);
        write_val<uint64_t>(io, row);
        for (const auto & x : data_ranges) {
            io.write_tensor(s, x.first * row, (x.second - x.first) * row);
        }
    }
}

// Restores in three steps: the cell records choose and fill the cells, the tensor rows are read
// into them, and the rollback indices are reset. A failed check in either of the first two undoes
// the placement and throws.
void tarn_memory_recurrent::state_read(tarn_io_read_i & io, tarn_seq_id dest_seq_id, uint32_t flags) {
    (void) flags;
    NABLA_ASSERT(dest_seq_id == -1 || (dest_seq_id >= 0 && (uint32_t) dest_seq_id < n_seq_max));
    // Read outside the try block: an error here comes before any cell has changed.
    const uint32_t cell_count = read_val<uint32_t>(io);
    bool meta_ok = false;
    try {
        // This call leaves head at the first restored cell, and state_read_data places its rows
        // from there, so the order of the two is fixed.
        meta_ok = state_read_meta(io, cell_count, dest_seq_id);
    } catch (...) {
        // A reader error inside the cell records: cells already set must not survive.
        state_rollback(dest_seq_id, head, 0);
        throw;
    }
    const uint32_t first = head;
    bool ok = meta_ok;
    if (ok) {
        // A reader exception is logged and turned into the same failure as a mismatch, so both
        // take the rollback below.
        try {
            ok = state_read_data(io, cell_count);
        } catch (const std::exception & e) {
            TARN_LOG_ERROR("%s: %s\n", "state_read_data", e.what());
            ok = false;
        }
    }
    if (!ok) {
        // When the cell records failed, no row has been read yet, and a count of 0 skips the
        // zeroing.
        state_rollback(dest_seq_id, first, meta_ok ? cell_count : 0);
        throw std::runtime_error("failed to restore kv cache");
    }
    // The rows were read into the first block, so the index must be 0 for the next graph to
    // continue from them. With -1 this resets every sequence.
    if (n_rs_seq > 0) {
        set_rs_idx(dest_seq_id, 0);
    }
}

// Fills the cells from the records and leaves head at the first of them. A single sequence is
// placed through find_slot beside the others; a whole memory is rebuilt from cell 0. On false the
// cells may be half set, and the caller rolls them back.
bool tarn_memory_recurrent::state_read_meta(tarn_io_read_i & io, uint32_t cell_count, tarn_seq_id dest_seq_id) {
    static const char * const TAG = "state_read_meta";
    if (cell_count > size) {
        TARN_LOG_ERROR("%s: not enough cells in kv cache\n", TAG);
        return false;
    }
    if (dest_seq_id != -1) {
        // The old state goes first, so restoring an empty state leaves the sequence absent.
        seq_rm(dest_seq_id, -1, -1);
        if (cell_count == 0) {
            return true;
        }
        // This micro-batch is never computed; it only carries the positions and the sequence id to
        // find_slot, so that the placement follows the same rules as decoding.
        tarn_batch_allocr balloc(hparams.n_pos_per_embd(), false);
        tarn_ubatch ubatch = balloc.ubatch_for_reserve(cell_count, 1);
        ubatch.data->seq_id_data.assign(cell_count, dest_seq_id);
        ubatch.data->seq_id_unq[0] = dest_seq_id;
        // The order matters when dest_seq_id is 0: the next line then replaces the -1 with 0.
        ubatch.data->seq_idx[0] = -1;
        ubatch.data->seq_idx[(size_t) dest_seq_id] = 0;
        for (uint32_t i = 0; i < cell_count; ++i) {
            const tarn_pos pos = read_val<tarn_pos>(io);
            const uint32_t n_seq_id = read_val<uint32_t>(io);
            if (n_seq_id != 0) {
                TARN_LOG_ERROR("%s: invalid seq_id-agnostic kv cell\n", TAG);
                return false;
            }
            if (pos < 0) {
                TARN_LOG_ERROR("%s: invalid cell position %d\n", TAG, (int) pos);
                return false;
            }
            ubatch.pos[i] = pos;
            ubatch.n_seq_id[i] = 1;
            // Points into the vector sized above, which must not be resized while the micro-batch
            // is in use.
            ubatch.seq_id[i] = &ubatch.data->seq_id_data[i];
        }
        if (!find_slot(ubatch)) {
            TARN_LOG_ERROR("%s: failed to find available cells in kv cache\n", TAG);
            return false;
        }
        // A sequence occupies one cell: the placement must hold the whole state.
        if (head + cell_count > size || cells[head].pos != ubatch.pos[0] ||
            cells[head + cell_count - 1].pos != ubatch.pos[cell_count - 1] || !cells[head].has_seq_id(dest_seq_id) ||
            !cells[head + cell_count - 1].has_seq_id(dest_seq_id)) {
            TARN_LOG_ERROR("%s: the restored cells do not hold the state of seq_id %d\n", TAG, (int) dest_seq_id);
            return false;
        }
        // The rows are about to be read into these cells' own rows, so each cell must name itself
        // as its source.
        for (uint32_t i = head; i < head + cell_count; ++i) {
            cells[i].src = (int32_t) i;
        }
        return true;
    }

    // Cells are packed from index 0, whatever gaps they had when saved: cells 2 and 5 come back as
    // 0 and 1.
    clear(true);
    for (uint32_t i = 0; i < cell_count; ++i) {
        tarn_rs_cell & cell = cells[i];
        const tarn_pos pos = read_val<tarn_pos>(io);
        const uint32_t n_seq_id = read_val<uint32_t>(io);
        if (pos < 0) {
            TARN_LOG_ERROR("%s: invalid cell position %d\n", TAG, (int) pos);
            return false;
        }
        cell.pos = pos;
        for (uint32_t j = 0; j < n_seq_id; ++j) {
            const tarn_seq_id seq_id = read_val<tarn_seq_id>(io);
            if (seq_id < 0 || (uint32_t) seq_id >= n_seq_max) {
                TARN_LOG_ERROR("%s: invalid seq_id, %d is out of range [0, %u)\n", TAG, (int) seq_id, n_seq_max);
                return false;
            }
            // Tails are stored at cells[seq_id], so an id must index the cells as well as stay
            // below n_seq_max.
            if ((uint32_t) seq_id >= size) {
                TARN_LOG_ERROR("%s: invalid seq_id, %d is out of range [0, %u)\n", TAG, (int) seq_id, size);
                return false;
            }
            cell.seq_id.insert(seq_id);
            // A sequence lives in one cell. A tail already set means an earlier record, or this
            // one, has named the same sequence.
            int32_t & tail = cells[(size_t) seq_id].tail;
            if (tail >= 0) {
                TARN_LOG_ERROR("%s: duplicate tail for seq_id %d in cell %d and %d\n", TAG, (int) seq_id, (int) i,
                               (int) tail);
                return false;
            }
            tail = (int32_t) i;
        }
    }
    head = 0;
    used = cell_count;
    for (uint32_t i = 0; i < cell_count; ++i) {
        cells[i].src = (int32_t) i;
    }
    return true;
}

// Reads the rows into the block that starts at head, checking type and row size before each
// tensor. A mismatch in a later layer leaves earlier layers already overwritten, which the
// caller's rollback zeroes.
bool tarn_memory_recurrent::state_read_data(tarn_io_read_i & io, uint32_t cell_count) {
    static const char * const TAG = "state_read_data";
    const uint32_t s_trans = read_val<uint32_t>(io);
    const uint32_t n_layer_read = read_val<uint32_t>(io);
    const uint32_t n_layer = hparams.n_layer();
    if (n_layer_read != n_layer) {
        TARN_LOG_ERROR("%s: mismatched layer count (%u instead of %u)\n", TAG, n_layer_read, n_layer);
        return false;
    }
    if (cell_count > size) {
        TARN_LOG_ERROR("%s: not enough cells in kv cache to restore state (%u > %u)\n", TAG, cell_count, size);
        return false;
    }
    if (s_trans != 0) {
        TARN_LOG_ERROR("%s: incompatible s transposition\n", TAG);
        return false;
    }
    for (uint32_t il = 0; il < n_layer; ++il) {
        nabla_tensor * r = r_l[il];
        if (r == nullptr) {
            continue;
        }
        const int32_t type_read = read_val<int32_t>(io);
        if (type_read != (int32_t) r->type) {
            TARN_LOG_ERROR("%s: mismatched r type (%d != %d, layer %d)\n", TAG, (int) r->type, type_read, (int) il);
            return false;
        }
        const uint64_t row = nabla_row_size(r->type, hparams.n_embd_r());
        const uint64_t row_read = read_val<uint64_t>(io);
        if (row_read != row) {
            TARN_LOG_ERROR("%s: mismatched r row size (%zu != %zu, layer %d)\n", TAG, (size_t) row, (size_t) row_read,
                           (int) il);
            return false;
        }
        // With no cells the headers are still present and checked, but no rows follow them.
        if (cell_count > 0) {
            // The target is one contiguous block even when the rows were saved from several
            // ranges: saved rows 0 and 5 land at head and head + 1.
            io.read_tensor(r, head * row, cell_count * row);
        }
        nabla_tensor * p = ple_r_l[il];
        if (p != nullptr) {
            const uint64_t prow = nabla_row_size(p->type, hparams.n_embd_ple_conv());
            const uint64_t prow_read = read_val<uint64_t>(io);
            if (prow_read != prow) {
                TARN_LOG_ERROR("%s: mismatched ple row size (%zu != %zu, layer %d)\n", TAG, (size_t) prow,
                               (size_t) prow_read, (int) il);
                return false;
            }
            if (cell_count > 0) {
                io.read_tensor(p, head * prow, cell_count * prow);
            }
        }
    }
    // A second pass over the layers, matching the writer, which puts all s rows after the last r
    // row.
    for (uint32_t il = 0; il < n_layer; ++il) {
        nabla_tensor * s = s_l[il];
        if (s == nullptr) {
            continue;
        }
        const int32_t type_read = read_val<int32_t>(io);
        if (type_read != (int32_t) s->type) {
            TARN_LOG_ERROR("%s: mismatched s type (%d != %d, layer %d)\n", TAG, (int) s->type, type_read, (int) il);
            return false;
        }
        const uint64_t row = nabla_row_size(s->type, hparams.n_embd_s());
        const uint64_t row_read = read_val<uint64_t>(io);
        if (row_read != row) {
            TARN_LOG_ERROR("%s: mismatched s row size (%zu != %zu, layer %d)\n", TAG, (size_t) row, (size_t) row_read,
                           (int) il);
            return false;
        }
        if (cell_count > 0) {
            io.read_tensor(s, head * row, cell_count * row);
        }
    }
    return true;
}

// Takes the sequence out of its cell and zeroes `count` rows from `first`, so that no partly read
// state stays behind. Only rows of the first block are touched, as a restore writes nowhere else.
void tarn_memory_recurrent::state_rollback(tarn_seq_id seq_id, uint32_t first, uint32_t count) {
    if (seq_id == -1) {
        clear(true);
        return;
    }
    seq_rm(seq_id, -1, -1);
    if (count == 0 || first + count > size) {
        return;
    }
    for (size_t il = 0; il < r_l.size(); ++il) {
        for (nabla_tensor * t : {r_l[il], s_l[il], ple_r_l[il]}) {
            // Tensors without memory behind them have nothing to zero.
            if (t == nullptr || t->buffer == nullptr || t->data == nullptr) {
                continue;
            }
            const uint64_t row = t->nb[1];
            tarn_tensor_zero_range(t, first * row, count * row);
        }
    }
}

// Rows are zeroed only when the sequence is the sole holder of its cell. If sequences 0 and 1
// share cell 3, rolling back 1 removes its id and leaves the rows to 0.
void tarn_memory_recurrent::state_rollback_seq(tarn_seq_id seq_id) {
    if (seq_id == -1) {
        clear(true);
        return;
    }
    NABLA_ASSERT(seq_id >= 0 && (uint32_t) seq_id < n_seq_max);
    // Looked up before state_rollback, which clears the tail. An id at or above size has no tail
    // entry and counts as holding nothing.
    const int32_t tail = (uint32_t) seq_id < size ? cells[(size_t) seq_id].tail : -1;
    const bool alone = tail >= 0 && cells[(size_t) tail].seq_id.size() == 1;
    state_rollback(seq_id, alone ? (uint32_t) tail : 0, alone ? 1 : 0);
}

// Sets which snapshot a sequence continues from: 0 is the current state and n_rs_seq the oldest. A
// negative id resets all sequences, whatever index is given.
void tarn_memory_recurrent::set_rs_idx(tarn_seq_id seq_id, uint32_t index) {
    if (seq_id < 0) {
        std::fill(rs_idx.begin(), rs_idx.end(), 0u);
        return;
    }
    NABLA_ASSERT((size_t) seq_id < rs_idx.size());
    NABLA_ASSERT(index <= n_rs_seq);
    rs_idx[(size_t) seq_id] = index;
}
