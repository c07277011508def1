// The recurrent memory: construction of the per-layer state tensors, placement of micro-batches
// into state cells, the sequence operations with rollback of the last positions, and the memory
// context the graph builders read it through.
#include "tarn-memory-recurrent.h"

#include "base/tarn-impl.h"
#include "tarn-memory-hybrid.h"
#include "loader/tarn-model.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace {

const char * const TAG = "tarn_memory_recurrent";

double mib(size_t bytes) { return (double) bytes / 1024.0 / 1024.0; }

// Orders buffer types by name rather than by address, so the order of the allocations does not
// vary with pointer values. Two types with equal names share one context.
struct buft_name_less {
    bool operator()(nabla_backend_buffer_type_t a, nabla_backend_buffer_type_t b) const {
        return strcmp(nabla_backend_buft_name(a), nabla_backend_buft_name(b)) < 0;
    }
};

// Stands for an open upper bound in the half-open position ranges, and for "nothing found" in
// seq_pos_min.
constexpr tarn_pos POS_MAX = std::numeric_limits<tarn_pos>::max();

// The tail cell of `seq_id` when it holds the sequence at a position in [p0, p1) (a negative p0
// means 0, a negative p1 no upper bound); null otherwise. The only cell a shift or division moves.
tarn_rs_cell * tail_in_range(std::vector<tarn_rs_cell> & cells, tarn_seq_id seq_id, tarn_pos p0, tarn_pos p1) {
    p0 = std::max<tarn_pos>(p0, 0);
    if (p1 < 0) {
        p1 = POS_MAX;
    }
    if (p0 >= p1 || seq_id < 0 || (size_t) seq_id >= cells.size()) {
        return nullptr;
    }
    // The tail is stored at the index of the sequence, not in the cell that holds its state, so
    // cells[seq_id] and cells[t] are usually read for different purposes.
    const int32_t t = cells[(size_t) seq_id].tail;
    if (t < 0) {
        return nullptr;
    }
    tarn_rs_cell & c = cells[(size_t) t];
    return c.has_seq_id(seq_id) && p0 <= c.pos && c.pos < p1 ? &c : nullptr;
}

}   // namespace

// ---- construction ----

tarn_memory_recurrent::tarn_memory_recurrent(const tarn_model & model, bool no_alloc, nabla_type type_r,
                                             nabla_type type_s, bool offload, uint32_t mem_size, uint32_t n_seq_max,
                                             uint32_t n_rs_seq, const tarn_memory_layer_filter_cb & filter) :
    size(mem_size),
    n_rs_seq(n_rs_seq), hparams(model.hparams), n_seq_max(n_seq_max) {
    // Creates the tensor headers grouped by buffer type, then allocates one group at a time.
    // Layers the filter refuses keep null tensors, which the rest of the memory skips.
    const uint32_t n_layer = hparams.n_layer();
    const uint32_t n_embd_ple_r = hparams.n_embd_ple_conv();
    buffers.no_alloc = no_alloc;

    // Indexed by sequence, while cells is indexed by cell and also holds each sequence's tail. An
    // id therefore has to be checked against both n_seq_max and size.
    rs_idx.assign(n_seq_max, 0);
    cells.assign(mem_size, tarn_rs_cell());
    r_l.assign(n_layer, nullptr);
    s_l.assign(n_layer, nullptr);
    ple_r_l.assign(n_layer, nullptr);

    std::map<nabla_backend_buffer_type_t, tarn_nabla_context_ptr, buft_name_less> ctx_map;
    // Returns the context for a buffer type, creating it on first use, so a type that no layer
    // needs gets no context and no buffer.
    auto ctx_for_buft = [&](nabla_backend_buffer_type_t buft) -> struct nabla_context * {
        auto it = ctx_map.find(buft);
        if (it != ctx_map.end()) {
            return it->second.get();
        }
        // Room for tensor headers only, as no_alloc keeps the data out. Each context is sized for
        // all layers, since one buffer type may receive them all: 32 layers with ple tensors need
        // 96 headers.
        struct nabla_init_params params = {
            /*.mem_size =*/size_t((n_embd_ple_r > 0 ? 3u : 2u) * std::max<uint32_t>(n_layer, 1)) *
                nabla_tensor_overhead(),
            /*.mem_buffer =*/nullptr,
            /*.no_alloc =*/true,
        };
        struct nabla_context * ctx = nabla_init(params);
        if (ctx == nullptr) {
            throw std::runtime_error("failed to create nabla context for rs cache");
        }
        ctx_map.emplace(buft, tarn_nabla_context_ptr(ctx));
        return ctx;
    };

    // Each cell has one row for its current state and one per snapshot, laid out in blocks of
    // mem_size rows. With 4 cells and 2 snapshots there are 12 rows, and cell 1 owns rows 1, 5 and
    // 9.
    const int64_t n_rows = (int64_t) mem_size * (n_rs_seq + 1);
    for (uint32_t il = 0; il < n_layer; il++) {
        if (filter && !filter((int32_t) il)) {
            TARN_LOG_DEBUG("%s: layer %3d: skipped\n", TAG, (int) il);
            continue;
        }
        nabla_backend_buffer_type_t buft = nullptr;
        const char * dev_name = "CPU";
        if (offload) {
            nabla_backend_dev_t dev = tarn_model_dev_layer(&model, (int) il);
            buft = nabla_backend_dev_buffer_type(dev);
            dev_name = nabla_backend_dev_name(dev);
        } else {
            buft = nabla_backend_cpu_buffer_type();
        }
        TARN_LOG_DEBUG("%s, layer %3d: dev = %s\n", TAG, (int) il, dev_name);
        struct nabla_context * ctx = ctx_for_buft(buft);

        r_l[il] = nabla_new_tensor_2d(ctx, type_r, hparams.n_embd_r(), n_rows);
        nabla_format_name(r_l[il], "cache_r_l%d", (int) il);
        s_l[il] = nabla_new_tensor_2d(ctx, type_s, hparams.n_embd_s(), n_rows);
        nabla_format_name(s_l[il], "cache_s_l%d", (int) il);
        if (n_embd_ple_r > 0 && hparams.is_ple(il)) {
            ple_r_l[il] = nabla_new_tensor_2d(ctx, type_r, n_embd_ple_r, n_rows);
            nabla_format_name(ple_r_l[il], "cache_ple_r_l%d", (int) il);
        }
    }

    // Each context passes to its buffer pair; the ones not reached yet are freed by the map.
    for (auto & entry : ctx_map) {
        nabla_backend_buffer_t buf =
            tarn_alloc_memory_buffers(buffers, entry.second.release(), entry.first, "rs cache");
        TARN_LOG_INFO("%s: %10s RS buffer size = %8.2f MiB\n", TAG, nabla_backend_buffer_name(buf),
                      mib(nabla_backend_buffer_get_size(buf)));
    }

    // Happens when the filter refused every layer. The parameter hides the member here, so
    // `this->` is needed to switch snapshots off for the later calls.
    if (buffers.entries.empty() && this->n_rs_seq > 0) {
        TARN_LOG_INFO("%s: disabling rollback snapshots because the memory module is empty\n", TAG);
        this->n_rs_seq = 0;
    }

    size_t size_r = 0;
    size_t size_s = 0;
    size_t size_p = 0;
    for (uint32_t il = 0; il < n_layer; il++) {
        size_r += r_l[il] != nullptr ? nabla_nbytes(r_l[il]) : 0;
        size_s += s_l[il] != nullptr ? nabla_nbytes(s_l[il]) : 0;
        size_p += ple_r_l[il] != nullptr ? nabla_nbytes(ple_r_l[il]) : 0;
    }
    const float f = 1.0f / 1048576.0f;
    TARN_LOG_INFO("%s: size = %7.2f MiB (%6u cells, %3d layers, %2u seqs %2u rs_seq), R (%s): %7.2f MiB, S (%s): "
                  "%7.2f MiB, P (%s): %7.2f MiB\n",
                  TAG, (float) (size_r + size_s + size_p) * f, mem_size, (int) n_layer, n_seq_max, this->n_rs_seq,
                  nabla_type_name(type_r), (float) size_r * f, nabla_type_name(type_s), (float) size_s * f,
                  nabla_type_name(type_r), (float) size_p * f);
}

// Null both for an index out of range and for a layer that has no tensor; the two getters below
// follow the same rule.
struct nabla_tensor * tarn_memory_recurrent::get_r_l(int32_t il) const {
    return il >= 0 && (size_t) il < r_l.size() ? r_l[(size_t) il] : nullptr;
}
struct nabla_tensor * tarn_memory_recurrent::get_s_l(int32_t il) const {
    return il >= 0 && (size_t) il < s_l.size() ? s_l[(size_t) il] : nullptr;
}
struct nabla_tensor * tarn_memory_recurrent::get_ple_r_l(int32_t il) const {
    return il >= 0 && (size_t) il < ple_r_l.size() ? ple_r_l[(size_t) il] : nullptr;
}

std::map<nabla_backend_buffer_type_t, size_t> tarn_memory_recurrent::memory_breakdown() const {
    return tarn_memory_buffers_breakdown(buffers);
}

// ---- batches ----

tarn_memory_context_ptr tarn_memory_recurrent::init_batch(tarn_batch_allocr & balloc, uint32_t n_ubatch,
                                                          bool embd_all) {
    // Splits the batch, tries the placement of all parts with prepare(), and hands them to a
    // context whose apply() makes each placement for real. A failure is reported through the
    // status of the returned context.
    balloc.split_reset();
    std::vector<tarn_ubatch> ubatches;
    while (true) {
        // n_rs_seq + 1 is also the longest run of tokens per sequence for which find_slot records
        // snapshots.
        tarn_ubatch ub = embd_all ? balloc.split_by_seq_set(n_ubatch)
                                  : balloc.split_equal(n_ubatch, true, n_rs_seq > 0 ? n_rs_seq + 1 : 0);
        if (ub.n_tokens == 0) {
            break;
        }
        ubatches.push_back(std::move(ub));
    }
    // Tokens left over mean the batch could not be split completely, so nothing is placed.
    if (balloc.get_n_used() < balloc.get_n_tokens()) {
        return std::make_unique<tarn_memory_recurrent_context>(TARN_MEMORY_STATUS_FAILED_PREPARE);
    }
    if (!prepare(ubatches)) {
        return std::make_unique<tarn_memory_recurrent_context>(TARN_MEMORY_STATUS_FAILED_PREPARE);
    }
    return std::make_unique<tarn_memory_recurrent_context>(this, std::move(ubatches));
}

tarn_memory_context_ptr tarn_memory_recurrent::init_full() {
    return std::make_unique<tarn_memory_recurrent_context>(this);
}

// There is no deferred work to do: seq_add, seq_div and seq_cp change the cells at once.
tarn_memory_context_ptr tarn_memory_recurrent::init_update(tarn_context * lctx, bool optimize) {
    (void) lctx;
    (void) optimize;
    return std::make_unique<tarn_memory_recurrent_context>(TARN_MEMORY_STATUS_NO_UPDATE);
}

// A trial run: each micro-batch is placed on top of the one before, as it will be during decoding,
// and the cells are put back whatever the result. n and rs_z are not restored, so they are
// meaningful only after apply() has run find_slot again.
bool tarn_memory_recurrent::prepare(const std::vector<tarn_ubatch> & ubatches) {
    const std::vector<tarn_rs_cell> cells_org = cells;
    const uint32_t used_org = used;
    const uint32_t head_org = head;
    bool ok = true;
    for (const auto & ub : ubatches) {
        if (!find_slot(ub)) {
            ok = false;
            break;
        }
    }
    cells = cells_org;
    used = used_org;
    head = head_org;
    return ok;
}

// Can be called on a cell that is already empty, because `used` drops only when a position was
// set. The tail stays: it belongs to the sequence whose id equals this index, not to the contents
// of the cell.
void tarn_memory_recurrent::empty_cell(uint32_t i) {
    tarn_rs_cell & c = cells[i];
    if (c.pos >= 0) {
        used--;
    }
    c.pos = -1;
    c.src = -1;
    c.seq_id.clear();
}

void tarn_memory_recurrent::drop_seq_from_cell(uint32_t i, tarn_seq_id seq_id) {
    cells[i].seq_id.erase(seq_id);
    // The tail is cleared only if it names this cell, so a sequence that has moved elsewhere keeps
    // its place.
    if (seq_id >= 0 && (uint32_t) seq_id < size && cells[(size_t) seq_id].tail == (int32_t) i) {
        cells[(size_t) seq_id].tail = -1;
    }
    if (cells[i].seq_id.empty()) {
        empty_cell(i);
    }
}

// Gives each sequence of the micro-batch a cell of its own, gathers those cells into a contiguous
// run, records the new positions and decides which row each cell reads its state from. Only cell
// records change; the rows are moved later by the graph through s_copy. On false the cells may be
// partly changed, which prepare() undoes.
bool tarn_memory_recurrent::find_slot(const tarn_ubatch & ubatch) {
    const uint32_t n_seq_tokens = ubatch.n_seq_tokens;
    const uint32_t n_seqs = ubatch.n_seqs;

    // Equal lengths let the first token of sequence s be found at s * n_seq_tokens.
    NABLA_ASSERT(ubatch.equal_seqs());
    // Sends the search back to the start once head has run well past the occupied cells: with 1
    // cell used and 1 sequence, head 4 exceeds 3 and becomes 0.
    if (head > used + 2 * n_seqs) {
        head = 0;
    }
    // Start reversed, so that the first tail found sets both ends.
    int32_t min = (int32_t) size - 1;
    int32_t max = 0;

    for (uint32_t s = 0; s < n_seqs; ++s) {
        const uint32_t i = s * n_seq_tokens;
        for (int32_t j = 0; j < ubatch.n_seq_id[i]; ++j) {
            const tarn_seq_id seq_id = ubatch.seq_id[i][j];
            if (seq_id < 0 || (uint32_t) seq_id >= size) {
                TARN_LOG_ERROR("%s: seq_id=%d >= n_seq_max=%u Try using a bigger --parallel value\n", "find_slot",
                               (int) seq_id, n_seq_max);
                return false;
            }
            // Further sequences of a token will share the cell of the first one, so the state they
            // held before is given up here.
            if (j > 0) {
                tarn_rs_cell & meta = cells[(size_t) seq_id];
                if (meta.tail >= 0) {
                    const uint32_t t = (uint32_t) meta.tail;
                    cells[t].seq_id.erase(seq_id);
                    meta.tail = -1;
                    if (cells[t].seq_id.empty()) {
                        cells[t].pos = -1;
                        cells[t].src = -1;
                        used -= 1;
                    }
                }
            }
        }
    }

    // Searches in a circle from head. With no empty cell it comes back to where it started, and
    // the assertion below fires only if a new cell is really needed.
    uint32_t next_empty = head;
    for (uint32_t k = 0; k < size; ++k) {
        if (next_empty >= size) {
            next_empty -= size;
        }
        if (cells[next_empty].is_empty()) {
            break;
        }
        next_empty += 1;
    }
    // The loop can end just past the last cell, for instance when all cells are full and head is
    // 0.
    if (next_empty >= size) {
        next_empty -= size;
    }

    for (uint32_t s = 0; s < n_seqs; ++s) {
        const uint32_t i = s * n_seq_tokens;
        const tarn_seq_id seq_id = ubatch.seq_id[i][0];
        tarn_rs_cell & meta = cells[(size_t) seq_id];
        bool has_cell = false;
        if (meta.tail >= 0) {
            tarn_rs_cell & cell = cells[(size_t) meta.tail];
            NABLA_ASSERT(cell.has_seq_id(seq_id));
            // Only a cell held by this sequence alone can be updated in place; writing to a shared
            // one would change the state of the other holders.
            has_cell = cell.seq_id.size() == 1;
        }
        if (!has_cell) {
            tarn_rs_cell & empty = cells[next_empty];
            NABLA_ASSERT(empty.is_empty());
            // Splits a shared cell. If sequences 0 and 1 share cell 0 and cell 1 is free, a batch
            // for sequence 1 gives it cell 1 with the position and src of cell 0, so its state is
            // read from row 0 and written to row 1. Cell 0 stays with sequence 0.
            if (meta.tail >= 0) {
                tarn_rs_cell & orig = cells[(size_t) meta.tail];
                empty.pos = orig.pos;
                empty.src = orig.src;
                orig.seq_id.erase(seq_id);
                empty.seq_id.insert(seq_id);
                NABLA_ASSERT(!orig.is_empty());
            }
            meta.tail = (int32_t) next_empty;
            if (s + 1 < n_seqs) {
                // Steps on before testing, because a cell just given to a new sequence has no id
                // yet and still looks empty.
                for (uint32_t k = 0; k < size; ++k) {
                    next_empty += 1;
                    if (next_empty >= size) {
                        next_empty -= size;
                    }
                    if (cells[next_empty].is_empty()) {
                        break;
                    }
                }
            }
        }
        min = std::min(min, meta.tail);
        max = std::max(max, meta.tail);
    }

    // Gather the micro-batch's cells into min .. min + n_seqs - 1 in its sequence order.
    for (uint32_t s = 0; s < n_seqs; ++s) {
        const int32_t dst_id = min + (int32_t) s;
        const int32_t src_id = cells[(size_t) ubatch.seq_id[s * n_seq_tokens][0]].tail;
        if (dst_id == src_id) {
            continue;
        }
        tarn_rs_cell & dst = cells[(size_t) dst_id];
        tarn_rs_cell & src = cells[(size_t) src_id];
        // Swaps records, not rows: src travels along and still names the row where the state lies.
        // With sequences 0 and 1 in cells 3 and 1, the first swap puts them in 1 and 3 and the
        // second brings sequence 1 to cell 2. What cell 2 held moves to 3.
        std::swap(dst.pos, src.pos);
        std::swap(dst.src, src.src);
        std::swap(dst.seq_id, src.seq_id);
        // The snapshot count belongs to the state that moves with the cell.
        std::swap(dst.n_snapshots, src.n_snapshots);
        // Tails are indexed by sequence and so were not swapped; each one naming either cell must
        // now name the other. The else keeps a tail that was just changed from being changed back.
        for (auto & c : cells) {
            if (c.tail == src_id) {
                c.tail = dst_id;
            } else if (c.tail == dst_id) {
                c.tail = src_id;
            }
        }
    }

    for (uint32_t s = 0; s < n_seqs; ++s) {
        const uint32_t i = s * n_seq_tokens;
        const tarn_pos last = ubatch.pos[i + n_seq_tokens - 1];
        tarn_rs_cell & cell = cells[(size_t) (min + (int32_t) s)];
        // A gap is reported but accepted. A cell at position 9 that receives 4 tokens is expected
        // to end at 13; new sequences have no position and are not checked.
        if (ubatch.n_pos == 1 && cell.pos >= 0 && last != cell.pos + (tarn_pos) n_seq_tokens) {
            TARN_LOG_WARN("%s: non-consecutive token position %d after %d for sequence %d with %u new tokens\n", TAG,
                          (int) last, (int) cell.pos, (int) ubatch.seq_id[i][0], n_seq_tokens);
        }
        cell.pos = last;
        // A run of n tokens leaves n - 1 earlier states to return to, provided they all fit. With
        // n_rs_seq 3, 4 tokens give 3 snapshots, while 5 tokens give 0 and rule out a partial
        // removal.
        cell.n_snapshots = n_seq_tokens <= n_rs_seq + 1 ? n_seq_tokens - 1 : 0;
        // The cell now belongs to exactly the sequences named in the micro-batch, and each of them
        // gets its tail pointed here.
        cell.seq_id.clear();
        for (int32_t j = 0; j < ubatch.n_seq_id[i]; ++j) {
            const tarn_seq_id id = ubatch.seq_id[i][j];
            cell.seq_id.insert(id);
            cells[(size_t) id].tail = min + (int32_t) s;
        }
    }

    // Counts how many cells take their state from each row. This must precede the loop that resets
    // src, or the old sources would be lost.
    std::vector<uint32_t> named(size, 0);
    for (const auto & c : cells) {
        if (c.src >= 0) {
            named[(size_t) c.src]++;
        }
    }
    // Picks the first row in the range that no cell reads from. Cells without a state yet use it
    // as their source, so it must not hold a state still needed.
    rs_z = -1;
    for (int32_t i = min; i <= max; ++i) {
        if (named[(size_t) i] == 0) {
            rs_z = i;
            break;
        }
    }
    for (int32_t i = min; i <= max; ++i) {
        tarn_rs_cell & c = cells[(size_t) i];
        if (c.src < 0) {
            NABLA_ASSERT(rs_z >= 0);
            c.src0 = rs_z;
        } else {
            // src0 is the row to read for this micro-batch. src then becomes the cell's own row,
            // where the state will be from now on.
            c.src0 = c.src;
        }
        c.src = i;
    }

    // head and n describe the run of cells the graph works on, which may include cells of other
    // sequences lying between min and max.
    head = (uint32_t) min;
    n = (uint32_t) (max - min + 1);
    // Recounted from scratch, since the steps above adjust `used` only in part.
    used = (uint32_t) std::count_if(cells.begin(), cells.end(), [](const tarn_rs_cell & c) { return !c.is_empty(); });
    return n >= n_seqs;
}

// ---- sequence operations ----

void tarn_memory_recurrent::clear(bool data) {
    for (auto & c : cells) {
        c.pos = -1;
        c.seq_id.clear();
        c.src = -1;
        c.tail = -1;
        c.n_snapshots = 0;
    }
    head = 0;
    used = 0;
    if (data) {
        for (auto & e : buffers.entries) {
            nabla_backend_buffer_clear(e.buf.get(), 0);
        }
    }
    std::fill(rs_idx.begin(), rs_idx.end(), 0u);
}

// Removes a position range. Dropping the whole state empties or unshares the cell; cutting only
// the end needs a snapshot to return to, and false means that none fits.
bool tarn_memory_recurrent::seq_rm(tarn_seq_id seq_id, tarn_pos p0, tarn_pos p1) {
    if (seq_id >= (tarn_seq_id) n_seq_max) {
        TARN_LOG_ERROR("%s: invalid seq_id (%d) - larger than n_seq_max (%d)\n", "seq_rm", (int) seq_id,
                       (int) n_seq_max);
        return false;
    }
    // With the whole sequence gone, a pending rollback has no state left to apply to. This comes
    // before the check against size, so the index is also reset for ids that have no cell.
    if (p0 <= 0 && (p1 < 0 || p1 == POS_MAX)) {
        if (seq_id < 0) {
            std::fill(rs_idx.begin(), rs_idx.end(), 0u);
        } else {
            rs_idx[(size_t) seq_id] = 0;
        }
    }
    if (seq_id >= (tarn_seq_id) size) {
        return false;
    }
    p0 = std::max<tarn_pos>(p0, 0);
    if (p1 < 0) {
        p1 = POS_MAX;
    }

    if (seq_id >= 0) {
        const int32_t tail_id = cells[(size_t) seq_id].tail;
        if (tail_id >= 0) {
            tarn_rs_cell & cell = cells[(size_t) tail_id];
            // The range takes the end of the sequence and leaves its beginning. A recurrent state
            // cannot be cut, so this works only by going back to an earlier one.
            if (p0 > 0 && p0 <= cell.pos && cell.pos < p1) {
                // Moving a shared cell back would also move the other sequences in it.
                if (cell.seq_id.size() > 1) {
                    return false;
                }
                if (has_buffers()) {
                    // An earlier rollback has not been consumed by s_copy yet, and n_snapshots
                    // still counts from the state before it.
                    if (rs_idx[(size_t) seq_id] != 0) {
                        return false;
                    }
                    // The number of positions to step back. With the cell at position 9, removing
                    // from 8 gives k = 2 and leaves the cell at 7, which needs at least 2
                    // snapshots.
                    const int64_t k = (int64_t) cell.pos + 1 - p0;
                    if (k < 1 || k > (int64_t) cell.n_snapshots) {
                        return false;
                    }
                    NABLA_ASSERT(k <= (int64_t) n_rs_seq);
                    // No row is copied here: s_copy or state_write adds the offset when the state
                    // is next read.
                    rs_idx[(size_t) seq_id] = (uint32_t) k;
                }
                cell.pos = p0 - 1;
                return true;
            }
            if (p0 <= cell.pos && cell.pos < p1) {
                cells[(size_t) seq_id].tail = -1;
            }
        }
    } else if (p0 != p1 && (p0 != 0 || p1 != POS_MAX)) {
        return false;
    }

    uint32_t new_head = size;
    for (uint32_t i = 0; i < size; ++i) {
        tarn_rs_cell & c = cells[i];
        // Empty cells have position -1 and p0 is at least 0, so they are passed over too.
        if (c.pos < p0 || c.pos >= p1) {
            continue;
        }
        if (seq_id < 0) {
            // Every sequence leaves; their tails must not name the emptied cell.
            for (tarn_seq_id id : c.seq_id) {
                if (id >= 0 && (uint32_t) id < size && cells[(size_t) id].tail == (int32_t) i) {
                    cells[(size_t) id].tail = -1;
                }
            }
            c.seq_id.clear();
        } else if (c.has_seq_id(seq_id)) {
            c.seq_id.erase(seq_id);
        } else {
            continue;
        }
        // The position is still set at this point, which empty_cell needs in order to lower
        // `used`.
        if (c.is_empty()) {
            empty_cell(i);
            if (new_head == size) {
                new_head = i;
            }
        }
    }
    // Moves the next search back to the first freed cell, but never forward.
    if (new_head != size && new_head < head) {
        head = new_head;
    }
    return true;
}

// Copies no rows: both sequences share the source cell until find_slot gives one of them its own.
// The range is ignored, because a state covers all its positions and cannot be copied in part.
void tarn_memory_recurrent::seq_cp(tarn_seq_id seq_id_src, tarn_seq_id seq_id_dst, tarn_pos p0, tarn_pos p1) {
    (void) p0;
    (void) p1;
    if (seq_id_src == seq_id_dst || seq_id_src < 0 || seq_id_dst < 0 || (uint32_t) seq_id_src >= size ||
        (uint32_t) seq_id_dst >= size) {
        return;
    }
    const int32_t dst_tail = cells[(size_t) seq_id_dst].tail;
    // The destination's old state is dropped first, so copying from a sequence without a state
    // leaves the destination empty.
    if (dst_tail >= 0) {
        drop_seq_from_cell((uint32_t) dst_tail, seq_id_dst);
        cells[(size_t) seq_id_dst].tail = -1;
    }
    const int32_t src_tail = cells[(size_t) seq_id_src].tail;
    if (src_tail >= 0) {
        cells[(size_t) src_tail].seq_id.insert(seq_id_dst);
        cells[(size_t) seq_id_dst].tail = src_tail;
    }
}

// Each index is handled in its two roles: as a sequence, whose tail is cleared unless it is the
// one kept, and as a cell, which is emptied or reduced to that sequence.
void tarn_memory_recurrent::seq_keep(tarn_seq_id seq_id) {
    uint32_t new_head = size;
    for (uint32_t i = 0; i < size; ++i) {
        if ((tarn_seq_id) i != seq_id) {
            cells[i].tail = -1;
        }
        if (!cells[i].has_seq_id(seq_id)) {
            empty_cell(i);
            if (new_head == size) {
                new_head = i;
            }
        } else {
            cells[i].seq_id.clear();
            cells[i].seq_id.insert(seq_id);
        }
    }
    if (new_head != size && new_head < head) {
        head = new_head;
    }
}

// Only the recorded position moves; the state rows stay as they are. In a shared cell the shift
// applies to all its sequences, and seq_div behaves the same way.
void tarn_memory_recurrent::seq_add(tarn_seq_id seq_id, tarn_pos p0, tarn_pos p1, tarn_pos shift) {
    if (shift == 0) {
        return;
    }
    if (tarn_rs_cell * c = tail_in_range(cells, seq_id, p0, p1)) {
        c->pos += shift;
    }
}

void tarn_memory_recurrent::seq_div(tarn_seq_id seq_id, tarn_pos p0, tarn_pos p1, int d) {
    if (d == 1) {
        return;
    }
    if (tarn_rs_cell * c = tail_in_range(cells, seq_id, p0, p1)) {
        // Integer division drops the remainder: position 7 divided by 2 becomes 3.
        c->pos /= d;
    }
}

// A sequence has one cell, so this gives the same position as seq_pos_max: the last one. Without a
// cell both return -1.
tarn_pos tarn_memory_recurrent::seq_pos_min(tarn_seq_id seq_id) const {
    tarn_pos result = POS_MAX;
    for (const auto & c : cells) {
        if (c.has_seq_id(seq_id)) {
            result = std::min(result, c.pos);
        }
    }
    return result == POS_MAX ? -1 : result;
}

tarn_pos tarn_memory_recurrent::seq_pos_max(tarn_seq_id seq_id) const {
    tarn_pos result = -1;
    for (const auto & c : cells) {
        if (c.has_seq_id(seq_id)) {
            result = std::max(result, c.pos);
        }
    }
    return result;
}

// ---- memory context ----

tarn_memory_recurrent_context::tarn_memory_recurrent_context(tarn_memory_status status) : status(status) {}

tarn_memory_recurrent_context::tarn_memory_recurrent_context(tarn_memory_recurrent * mem) :
    status(TARN_MEMORY_STATUS_SUCCESS), mem(mem), is_full(true) {}

tarn_memory_recurrent_context::tarn_memory_recurrent_context(tarn_memory_recurrent * mem,
                                                             std::vector<tarn_ubatch> ubatches) :
    status(TARN_MEMORY_STATUS_SUCCESS),
    mem(mem), ubatches(std::move(ubatches)) {}

// Moves on and returns false once the last micro-batch is behind. apply() must then not be called
// again, as i_next no longer names a micro-batch.
bool tarn_memory_recurrent_context::next() {
    NABLA_ASSERT(!tarn_memory_status_is_fail(status));
    return ++i_next < ubatches.size();
}

// Repeats for real the placement that prepare() tried. Micro-batches have to be applied in order,
// because each placement builds on the cells left by the one before. A full context has none and
// changes nothing.
bool tarn_memory_recurrent_context::apply() {
    NABLA_ASSERT(!tarn_memory_status_is_fail(status));
    if (!ubatches.empty()) {
        mem->find_slot(ubatches[i_next]);
    }
    return true;
}

const tarn_ubatch & tarn_memory_recurrent_context::get_ubatch() const {
    NABLA_ASSERT(i_next < ubatches.size());
    return ubatches[i_next];
}

// A full context spans all cells from 0. For a batch, these values describe the latest find_slot,
// so they are read after apply().
uint32_t tarn_memory_recurrent_context::get_n_rs() const { return is_full ? mem->size : mem->n; }
uint32_t tarn_memory_recurrent_context::get_head() const { return is_full ? 0 : mem->head; }
int32_t tarn_memory_recurrent_context::get_rs_z() const { return is_full ? 0 : mem->rs_z; }
uint32_t tarn_memory_recurrent_context::get_size() const { return mem->size; }

// Returns the row from which cell head + i takes its state, including a pending rollback. With
// size 4, src0 1 and index 2 the result is row 9.
int32_t tarn_memory_recurrent_context::s_copy(int i) const {
    const tarn_rs_cell & c = mem->cells[(size_t) get_head() + (size_t) i];
    int32_t row = c.src0;
    if (mem->n_rs_seq > 0 && !c.is_empty()) {
        const tarn_seq_id id = *c.seq_id.begin();
        if (id >= 0 && (size_t) id < mem->rs_idx.size()) {
            row += (int32_t) (mem->rs_idx[(size_t) id] * mem->size);
            // Reading the row uses up the rollback, since the state continues in the current block
            // afterwards. A second call for the same cell would return the row without the offset,
            // so it is made once per computed micro-batch.
            mem->rs_idx[(size_t) id] = 0;
        }
    }
    return row;
}

// ---- graph input ----

const tarn_memory_recurrent_context * tarn_graph_recurrent_context(const tarn_memory_context_i * mctx) {
    if (mctx == nullptr) {
        return nullptr;
    }
    // A purely recurrent memory provides this context itself, while a memory with other parts
    // exposes it through tarn_memory_context_recr_part. Any other context gives null, on which
    // can_reuse refuses.
    if (const auto * r = dynamic_cast<const tarn_memory_recurrent_context *>(mctx)) {
        return r;
    }
    if (const auto * h = dynamic_cast<const tarn_memory_context_recr_part *>(mctx)) {
        return h->get_recr();
    }
    return nullptr;
}

const tarn_memory_recurrent_context * tarn_graph_recurrent_context(const llm_graph_params & params) {
    return tarn_graph_recurrent_context(params.mctx);
}

void tarn_rs_input_fill(llm_graph_input_rs * inp, const tarn_memory_recurrent_context * rctx) {
    const uint32_t n_rs = rctx->get_n_rs();
    struct nabla_tensor * s_copy = inp->s_copy;
    // Without a buffer there is nowhere to write. Returning before the loop also keeps the pending
    // rollbacks, which s_copy would use up.
    if (s_copy == nullptr || s_copy->buffer == nullptr) {
        return;
    }
    NABLA_ASSERT(nabla_backend_buffer_is_host(s_copy->buffer));
    int32_t * data = (int32_t *) s_copy->data;
    for (uint32_t i = 0; i < n_rs && (int64_t) i < s_copy->ne[0]; ++i) {
        data[i] = rctx->s_copy((int) i);
    }
}

// A graph can be kept only if the number of sequences, the number of cells, head and rs_z all
// equal those it was built with. The row indices in s_copy may differ, as they are filled in again
// for each run.
bool tarn_rs_input_can_reuse(const llm_graph_input_rs * inp, const tarn_memory_recurrent_context * rctx,
                             const tarn_ubatch & ubatch) {
    bool res = true;
    res &= inp->s_copy_main != nullptr && inp->s_copy_main->ne[0] == (int64_t) ubatch.n_seqs;
    res &= rctx->get_rs_z() == inp->rs_z;
    res &= (int32_t) rctx->get_head() == inp->head;
    res &= inp->s_copy != nullptr && inp->s_copy->ne[0] == (int64_t) rctx->get_n_rs();
    return res;
}

void llm_graph_input_rs::set_input(const tarn_ubatch * ubatch) {
    (void) ubatch;
    tarn_rs_input_fill(this, mctx);
}

bool llm_graph_input_rs::can_reuse(const llm_graph_params & params) {
    const tarn_memory_recurrent_context * next = tarn_graph_recurrent_context(params);
    if (next == nullptr) {
        return false;
    }
    // The context is replaced before the comparison, so a later set_input fills the rows from the
    // new micro-batch and not from the old one.
    mctx = next;
    return tarn_rs_input_can_reuse(this, mctx, params.ubatch);
}

void tarn_graph_build_rs_tensors(struct nabla_context * ctx, llm_graph_input_rs * inp, uint32_t n_seqs) {
    const int64_t n_rs = inp->mctx->get_n_rs();
    inp->s_copy = nabla_new_tensor_1d(ctx, NABLA_TYPE_I32, n_rs);
    nabla_set_input(inp->s_copy);
    nabla_set_name(inp->s_copy, "rs_s_copy");
    // The first n_seqs entries belong to the sequences of the micro-batch, because find_slot
    // gathers their cells at the start of the run.
    inp->s_copy_main = nabla_view_1d(ctx, inp->s_copy, n_seqs, 0);
    inp->s_copy_extra = nabla_view_1d(ctx, inp->s_copy, std::max<int64_t>(n_rs - 1, 0), inp->s_copy->nb[0]);
}

// Registers a factory that returns a new object as a raw pointer, which its caller has to own, and
// then lets the hybrid memories register theirs in the same table.
void tarn_memory_install_recurrent(tarn_memory_constructors & t) {
    t.memory_recurrent = [](const tarn_model & model, bool no_alloc, nabla_type type_r, nabla_type type_s, bool offload,
                            uint32_t mem_size, uint32_t n_seq_max, uint32_t n_rs_seq,
                            const tarn_memory_layer_filter_cb & filter) -> tarn_memory_i * {
        return new tarn_memory_recurrent(model, no_alloc, type_r, type_s, offload, mem_size, n_seq_max, n_rs_seq,
                                         filter);
    };
    tarn_memory_install_hybrid(t);
}
