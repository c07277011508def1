// The per-sequence operations of the KV cache: removing, copying, keeping, shifting and dividing
// the positions of a sequence, clearing, and the update context that carries pending shifts and
// stream copies to the next update. Cell bookkeeping changes at once; key data follows at the update.
// Also the placement of a batch's sequences on consecutive streams, which moves data at once.
#include "tarn-kv-cache.h"

#include "loader/tarn-arch.h"
#include "base/tarn-impl.h"
#include "loader/tarn-model.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

// A negative p0 means 0, a negative p1 no upper bound.
void clamp_range(tarn_pos & p0, tarn_pos & p1) {
    if (p0 < 0) {
        p0 = 0;
    }
    if (p1 < 0) {
        p1 = std::numeric_limits<tarn_pos>::max();
    }
}

}   // namespace

bool tarn_kv_cache::get_can_shift() const {
    return strcmp(tarn_arch_name(model.arch), "step35") != 0 && hparams.n_pos_per_embd() <= 1;
}

bool tarn_kv_cache::get_has_shift() const {
    for (const auto & cells : *v_cells) {
        if (cells.get_has_shift()) {
            return true;
        }
    }
    return false;
}

void tarn_kv_cache::clear(bool data) {
    for (uint32_t s = 0; s < n_stream; s++) {
        (*v_cells)[s].reset();
        v_heads[s] = 0;
    }
    if (data) {
        for (auto & e : kv_buffers.entries) {
            nabla_backend_buffer_clear(e.buf.get(), 0);
        }
    }
}

bool tarn_kv_cache::seq_rm(tarn_seq_id seq_id, tarn_pos p0, tarn_pos p1) {
    if (shared_source != nullptr) {
        return true;
    }
    NABLA_ASSERT(seq_id == -1 || (seq_id >= 0 && (size_t) seq_id < seq_to_stream.size()));
    clamp_range(p0, p1);
    if (seq_id >= 0) {
        const uint32_t strm = seq_to_stream[seq_id];
        tarn_kv_cells & cells = (*v_cells)[strm];
        const uint32_t new_head = cells.seq_rm_range(seq_id, p0, p1);
        if (new_head < cells.size() && new_head < v_heads[strm]) {
            v_heads[strm] = new_head;
        }
        return true;
    }
    for (uint32_t strm = 0; strm < n_stream; strm++) {
        tarn_kv_cells & cells = (*v_cells)[strm];
        uint32_t new_head = cells.size();
        for (uint32_t i = 0; i < cells.size(); i++) {
            if (!cells.is_empty(i) && cells.pos_in(i, p0, p1)) {
                cells.rm(i);
                new_head = std::min(new_head, i);
            }
        }
        if (new_head < cells.size() && new_head < v_heads[strm]) {
            v_heads[strm] = new_head;
        }
    }
    return true;
}

void tarn_kv_cache::seq_cp(tarn_seq_id seq_id_src, tarn_seq_id seq_id_dst, tarn_pos p0, tarn_pos p1) {
    if (shared_source != nullptr) {
        return;
    }
    NABLA_ASSERT(seq_id_src >= 0 && (size_t) seq_id_src < seq_to_stream.size());
    NABLA_ASSERT(seq_id_dst >= 0 && (size_t) seq_id_dst < seq_to_stream.size());
    const uint32_t s0 = seq_to_stream[seq_id_src];
    const uint32_t s1 = seq_to_stream[seq_id_dst];
    if (s0 == s1) {
        if (seq_id_src == seq_id_dst) {
            return;
        }
        clamp_range(p0, p1);
        tarn_kv_cells & cells = (*v_cells)[s0];
        for (uint32_t i = 0; i < cells.size(); i++) {
            if (!cells.is_empty(i) && cells.pos_in(i, p0, p1) && cells.seq_has(i, seq_id_src)) {
                cells.seq_add(i, seq_id_dst);
            }
        }
        return;
    }
    const uint32_t n = get_size();
    const bool is_full = !((p0 > 0 && p0 + 1 < (tarn_pos) n) || (p1 > 0 && p1 + 1 < (tarn_pos) n));
    if (!is_full) {
        // Only whole streams are copied; a partial range across streams is refused unchanged.
        TARN_LOG_ERROR("%s: seq_cp() is only supported for full KV buffers\n", "seq_cp");
        return;
    }
    sc_info.ssrc.push_back(s0);
    sc_info.sdst.push_back(s1);
    const tarn_kv_cells & src = (*v_cells)[s0];
    tarn_kv_cells & dst = (*v_cells)[s1];
    dst.reset();
    for (uint32_t i = 0; i < src.size(); i++) {
        if (src.is_empty(i) || !src.seq_has(i, seq_id_src)) {
            continue;
        }
        const tarn_pos p = src.pos_get(i);
        const tarn_pos d = src.get_shift(i);
        dst.pos_set(i, p - d);
        dst.seq_add(i, seq_id_dst);
        if (d != 0) {
            dst.pos_add(i, d);
        }
        dst.ext[i] = src.ext[i];
    }
    v_heads[s1] = v_heads[s0];
}

void tarn_kv_cache::seq_keep(tarn_seq_id seq_id) {
    if (shared_source != nullptr) {
        return;
    }
    NABLA_ASSERT(seq_id >= 0 && (size_t) seq_id < seq_to_stream.size());
    const uint32_t strm = seq_to_stream[seq_id];
    tarn_kv_cells & cells = (*v_cells)[strm];
    uint32_t new_head = cells.size();
    for (uint32_t i = 0; i < cells.size(); i++) {
        if (cells.seq_keep(i, seq_id)) {
            new_head = std::min(new_head, i);
        }
    }
    if (new_head < cells.size() && new_head < v_heads[strm]) {
        v_heads[strm] = new_head;
    }
}

void tarn_kv_cache::seq_add(tarn_seq_id seq_id, tarn_pos p0, tarn_pos p1, tarn_pos shift) {
    if (shared_source != nullptr) {
        return;
    }
    NABLA_ASSERT(seq_id >= 0 && (size_t) seq_id < seq_to_stream.size());
    NABLA_ASSERT(hparams.n_pos_per_embd() == 1 && "seq_add() is only supported for n_pos_per_embd() == 1");
    clamp_range(p0, p1);
    if (shift == 0 || p0 == p1) {
        return;
    }
    const uint32_t strm = seq_to_stream[seq_id];
    tarn_kv_cells & cells = (*v_cells)[strm];
    uint32_t new_head = cells.size();
    for (uint32_t i = 0; i < cells.size(); i++) {
        if (!cells.is_empty(i) && cells.pos_in(i, p0, p1) && cells.seq_has(i, seq_id)) {
            if (cells.pos_add(i, shift)) {
                new_head = std::min(new_head, i);
            }
        }
    }
    v_heads[strm] = new_head != cells.size() ? new_head : 0;
}

void tarn_kv_cache::seq_div(tarn_seq_id seq_id, tarn_pos p0, tarn_pos p1, int d) {
    if (shared_source != nullptr) {
        return;
    }
    NABLA_ASSERT(seq_id >= 0 && (size_t) seq_id < seq_to_stream.size());
    NABLA_ASSERT(hparams.n_pos_per_embd() == 1 && "seq_div() is only supported for n_pos_per_embd() == 1");
    clamp_range(p0, p1);
    if (d == 1 || p0 == p1) {
        return;
    }
    if (d < 1) {
        // A zero divisor would stop the process and a negative one would give negative positions.
        TARN_LOG_ERROR("%s: the divisor must be at least 1, got %d\n", "seq_div", d);
        return;
    }
    tarn_kv_cells & cells = (*v_cells)[seq_to_stream[seq_id]];
    for (uint32_t i = 0; i < cells.size(); i++) {
        if (!cells.is_empty(i) && cells.pos_in(i, p0, p1) && cells.seq_has(i, seq_id)) {
            // Recorded as the change of position, like seq_add: the K-shift turns each key by its
            // cell's accumulated shift, so a shift of old - new would rope the key away from p / d.
            const tarn_pos p = cells.pos_get(i);
            cells.pos_add(i, p / d - p);
        }
    }
}

tarn_pos tarn_kv_cache::seq_pos_min(tarn_seq_id seq_id) const {
    if (shared_source != nullptr) {
        return shared_source->seq_pos_min(seq_id);
    }
    NABLA_ASSERT(seq_id >= 0 && (size_t) seq_id < seq_to_stream.size());
    return (*v_cells)[seq_to_stream[seq_id]].seq_pos_min(seq_id);
}

tarn_pos tarn_kv_cache::seq_pos_max(tarn_seq_id seq_id) const {
    if (shared_source != nullptr) {
        return shared_source->seq_pos_max(seq_id);
    }
    NABLA_ASSERT(seq_id >= 0 && (size_t) seq_id < seq_to_stream.size());
    return (*v_cells)[seq_to_stream[seq_id]].seq_pos_max(seq_id);
}

tarn_memory_context_ptr tarn_kv_cache::init_update(tarn_context * lctx, bool optimize) {
    (void) optimize;
    stream_copy_info copies = std::move(sc_info);
    sc_info = {};
    return std::make_unique<tarn_kv_cache_context>(this, lctx, get_has_shift(), std::move(copies));
}

// ---- stream placement ----

void tarn_kv_cache::gather_streams(const tarn_batch_allocr & balloc) {
    if (n_stream <= 1 || shared_source != nullptr || !sc_info.empty() || balloc.has_coupled()) {
        return;
    }
    std::vector<uint32_t> seqs;
    for (uint32_t s = 0; s < balloc.get_n_seq_max() && s < n_stream; s++) {
        if (balloc.seq_pos_min((tarn_seq_id) s) >= 0) {
            seqs.push_back(s);
        }
    }
    const uint32_t n = (uint32_t) seqs.size();
    bool gathered = true;
    for (uint32_t i = 1; i < n; i++) {
        gathered = gathered && seq_to_stream[seqs[i]] == seq_to_stream[seqs[0]] + i;
    }
    if (n < 2 || gathered) {
        return;
    }
    // the data is swapped in place through host pointers: a device cache keeps its streams
    for (const auto & rec : layers) {
        if (!nabla_backend_buffer_is_host(rec.k->buffer) ||
            (rec.v != nullptr && !nabla_backend_buffer_is_host(rec.v->buffer))) {
            return;
        }
    }
    // the run of streams that already holds the most of them in place: the fewest swaps
    uint32_t best = 0, best_kept = 0;
    for (uint32_t t0 = 0; t0 + n <= n_stream; t0++) {
        uint32_t kept = 0;
        for (uint32_t i = 0; i < n; i++) {
            kept += seq_to_stream[seqs[i]] == t0 + i ? 1 : 0;
        }
        if (kept > best_kept) {
            best = t0;
            best_kept = kept;
        }
    }
    // the sequences placed before i sit on streams below best + i, which later swaps leave alone
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t cur = seq_to_stream[seqs[i]];
        if (cur != best + i) {
            TARN_LOG_DEBUG("%s: moving sequence %u from stream %u to stream %u\n", "gather_streams", seqs[i], cur,
                           best + i);
            swap_streams(cur, best + i);
        }
    }
}

void tarn_kv_cache::swap_streams(uint32_t a, uint32_t b) {
    NABLA_ASSERT(a < n_stream && b < n_stream && n_stream == seq_to_stream.size());
    tarn_kv_cells & ca = (*v_cells)[a];
    tarn_kv_cells & cb = (*v_cells)[b];
    // only the cells either stream uses move: a stream's first n_cells rows, or with transposed
    // values the first n_cells entries of each of its value rows
    const uint32_t n_cells = std::max(ca.used_max_p1(), cb.used_max_p1());
    std::vector<uint8_t> tmp;
    auto swap_bytes = [&](uint8_t * x, uint8_t * y, size_t n) {
        tmp.resize(n);
        memcpy(tmp.data(), x, n);
        memcpy(x, y, n);
        memcpy(y, tmp.data(), n);
    };
    auto swap_data = [&](nabla_tensor * x, nabla_tensor * y, bool transposed) {
        auto * px = (uint8_t *) x->data;
        auto * py = (uint8_t *) y->data;
        if (n_cells == 0) {
            return;
        }
        if (!transposed) {
            swap_bytes(px, py, (size_t) x->nb[1] * n_cells);
            return;
        }
        if (nabla_blck_size(x->type) != 1) {
            swap_bytes(px, py, nabla_nbytes(x));
            return;
        }
        // element (cell i, value d) at (d * size + i): x->ne[0] rows of x->ne[1] cells
        const size_t elt = nabla_type_size(x->type);
        const size_t row = elt * (size_t) x->ne[1];
        for (int64_t d = 0; d < x->ne[0]; d++) {
            swap_bytes(px + (size_t) d * row, py + (size_t) d * row, elt * n_cells);
        }
    };
    for (auto & rec : layers) {
        swap_data(rec.k_stream[a], rec.k_stream[b], false);
        if (rec.v != nullptr) {
            swap_data(rec.v_stream[a], rec.v_stream[b], v_trans);
        }
    }
    std::swap(ca, cb);
    std::swap(v_heads[a], v_heads[b]);
    for (uint32_t & s : seq_to_stream) {
        s = s == a ? b : s == b ? a : s;
    }
}
