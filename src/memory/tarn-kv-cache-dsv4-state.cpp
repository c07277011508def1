// The "DSV4" state stream: the raw pair's state, the compressed caches' rows (full mode only)
// and the compressor states, whole or for one sequence.
#include "tarn-kv-cache-dsv4.h"

#include "base/tarn-impl.h"
#include "tarn-state-io.h"

#include <algorithm>
#include <stdexcept>

namespace {

constexpr uint32_t DSV4_MAGIC = 0x34565344;
// state_read accepts exactly this number, so a change to the stream layout needs a new value here.
constexpr uint32_t DSV4_VERSION = 1;

// Inside the try block of state_read this throw also triggers the cleanup there.
void fail(const char * msg) { throw std::runtime_error(msg); }

// Values go out as raw bytes with no tag or length, so each put must be matched by a get of the
// same type at the same place in the reading code.
template <typename T> void put(tarn_io_write_i & io, T v) { io.write(&v, sizeof(v)); }
template <typename T> T get(tarn_io_read_i & io) {
    T v{};
    io.read(&v, sizeof(v));
    return v;
}

// A tensor block: header, then rows x row size bytes from the start of each listed plane.
void write_block(tarn_io_write_i & io, const struct nabla_tensor * t, uint32_t rows, uint32_t capacity,
                 const std::vector<uint32_t> & planes) {
    // The four header fields let read_block compare type, width, row count and row size with its
    // own tensor before it moves any data.
    const size_t row_size = nabla_row_size(t->type, t->ne[0]);
    put<int32_t>(io, (int32_t) t->type);
    put<int64_t>(io, t->ne[0]);
    put<int64_t>(io, rows);
    put<int64_t>(io, (int64_t) row_size);
    // The header is written even for zero rows; read_block stops at the same point, which keeps
    // both sides in step.
    if ((size_t) rows * row_size == 0) {
        return;
    }
    // A plane is capacity rows long, and only its first rows are saved. The plane number is
    // checked against the tensor's real size, as callers may ask for snapshot planes beyond the
    // live ones.
    const uint64_t n_planes = nabla_nbytes(t) / ((size_t) capacity * row_size);
    for (uint32_t p : planes) {
        if (p >= n_planes) {
            fail("DSV4 state tensor stream out of range");
        }
        io.write_tensor(t, (size_t) capacity * row_size * p, (size_t) rows * row_size);
    }
}

// Fills consecutive planes starting at first. The writer may have taken its data from other plane
// numbers, which are not recorded, so a sequence can be loaded into a different stream.
void read_block(tarn_io_read_i & io, struct nabla_tensor * t, uint32_t rows, uint32_t capacity, uint32_t first,
                uint32_t streams) {
    const int32_t type = get<int32_t>(io);
    const int64_t width = get<int64_t>(io);
    const int64_t n_rows = get<int64_t>(io);
    const int64_t row_size = get<int64_t>(io);
    // The row count must equal the one the caller has already read from the enclosing header, so
    // the two cannot disagree.
    if (type != (int32_t) t->type || width != t->ne[0] || n_rows != (int64_t) rows ||
        row_size != (int64_t) nabla_row_size(t->type, t->ne[0])) {
        fail("DSV4 state tensor metadata mismatch");
    }
    if ((int64_t) capacity < n_rows) {
        fail("DSV4 state tensor row count exceeds storage");
    }
    if (n_rows * row_size == 0) {
        return;
    }
    const uint64_t n_planes = nabla_nbytes(t) / ((size_t) capacity * row_size);
    for (uint32_t i = 0; i < streams; i++) {
        if (first + i >= n_planes) {
            fail("DSV4 state tensor stream out of range");
        }
        io.read_tensor(t, (size_t) capacity * row_size * (first + i), (size_t) n_rows * row_size);
    }
}

// Layers of a compressed cache that own their keys (mirrors are rebuilt from their sources).
std::vector<uint32_t> own_layers(const tarn_kv_cache * kv, const std::vector<int32_t> & kv_src) {
    std::vector<uint32_t> r;
    for (uint32_t il : kv->get_layer_ids()) {
        // A layer id beyond the end of kv_src counts as owning its keys.
        if (il >= kv_src.size() || kv_src[il] == (int32_t) il) {
            r.push_back(il);
        }
    }
    return r;
}

// Picks the first stream to save: 0 for a whole save or a single shared stream, otherwise the
// sequence's own stream.
uint32_t first_stream(uint32_t S, tarn_seq_id seq_id) {
    if (seq_id < 0 || S < 2) {
        return 0;
    }
    if ((uint32_t) seq_id >= S) {
        fail("DSV4 state sequence id out of stream range");
    }
    return (uint32_t) seq_id;
}

}   // namespace

// Checks the saved stream count against the kind of load and returns the first stream to fill. A
// whole load needs exactly S streams, a sequence load exactly one. Sequence 3 with S = 4 gives 3,
// and with S = 1 gives 0.
uint32_t dsv4_read_stream(uint32_t S, tarn_seq_id seq_id, uint32_t streams) {
    if (seq_id < 0) {
        if (streams != S) {
            fail("DSV4 full state stream count mismatch");
        }
        return 0;
    }
    if (streams != 1) {
        fail("DSV4 sequence state stream count mismatch");
    }
    if (S > 1 && (uint32_t) seq_id >= S) {
        fail("DSV4 state sequence id out of stream range");
    }
    return S < 2 ? 0 : (uint32_t) seq_id;
}

// Writes the header, the raw state, the compressed caches in full mode, then the compressor
// states. state_read consumes the same order, so the two must change together.
void tarn_kv_cache_dsv4::state_write(tarn_io_write_i & io, tarn_seq_id seq_id, uint32_t flags) const {
    const uint32_t mode = flags & TARN_STATE_SEQ_FLAGS_PARTIAL_ONLY;
    put<uint32_t>(io, DSV4_MAGIC);
    put<uint32_t>(io, DSV4_VERSION);
    put<uint32_t>(io, mode);
    kv_raw->state_write(io, seq_id, flags);

    const tarn_kv_cache * caches[] = {kv_csa.get(), kv_hca.get(), kv_lid.get()};
    const tarn_dsv4_comp_state * states[] = {comp_csa.get(), comp_hca.get(), comp_lid.get()};
    if (mode == 0) {
        // The highest raw position tells how many compressed rows the sequence has filled.
        const tarn_pos m = seq_id >= 0 ? kv_raw->seq_pos_max(seq_id) : -1;
        for (int k = 0; k < 3; k++) {
            const tarn_kv_cache * kv = caches[k];
            const uint32_t size = kv->get_size();
            uint32_t rows = size;
            if (seq_id >= 0) {
                // Only completed blocks are saved for a sequence: a highest position of 98 with
                // ratio 4 gives 99 / 4 = 24 rows. An empty sequence saves none, and the cache size
                // is the upper limit.
                rows = m < 0 ? 0 : std::min<uint32_t>((uint32_t) (m + 1) / states[k]->ratio, size);
            }
            const uint32_t S = kv->get_n_stream();
            const uint32_t streams = seq_id < 0 ? S : 1;
            const uint32_t first = first_stream(S, seq_id);
            if (rows > size) {
                fail("DSV4 K-cache state row count exceeds cache size");
            }
            const std::vector<uint32_t> layers = own_layers(kv, layer_kv_src);
            // Format 2 allows fewer rows than the cache holds, whereas state_read demands a
            // full-size row count for format 1.
            put<uint32_t>(io, 2);
            put<uint32_t>(io, rows);
            put<uint32_t>(io, streams);
            put<uint32_t>(io, (uint32_t) layers.size());
            std::vector<uint32_t> planes;
            for (uint32_t i = 0; i < streams; i++) {
                planes.push_back(first + i);
            }
            for (uint32_t il : layers) {
                put<uint32_t>(io, il);
                write_block(io, kv->get_k_tensor((int32_t) il), rows, size, planes);
            }
        }
    }
    for (const tarn_dsv4_comp_state * st : states) {
        const uint32_t S = st->n_stream;
        const uint32_t streams = seq_id < 0 ? S : 1;
        const uint32_t first = first_stream(S, seq_id);
        // A sequence with a pending rollback is saved as it stood before the removed tokens.
        std::vector<uint32_t> planes;
        for (uint32_t i = 0; i < streams; i++) {
            const uint32_t seq = seq_id < 0 ? first + i : (uint32_t) seq_id;
            // A rollback deeper than rs_seq has no snapshot plane to save from.
            if (seq >= rs_pending.size() || rs_pending[seq] > st->rs_seq) {
                fail("DSV4 recurrent state rollback index out of range");
            }
            // Planes here are n_state_rows long, with the S live streams first and then S per
            // snapshot depth. With S = 4, sequence 1 and a pending rollback of 2, the plane is 1 +
            // 2 * 4 = 9.
            planes.push_back(first + i + rs_pending[seq] * S);
        }
        if (planes.size() != streams) {
            fail("DSV4 state tensor stream map size mismatch");
        }
        put<uint32_t>(io, 1);
        put<uint32_t>(io, st->ratio);
        put<uint32_t>(io, st->n_state_rows);
        put<uint32_t>(io, st->n_state_embd);
        put<uint32_t>(io, streams);
        put<uint32_t>(io, (uint32_t) st->layers.size());
        for (const auto & l : st->layers) {
            put<uint32_t>(io, l.il);
            write_block(io, l.kv, st->n_state_rows, st->n_state_rows, planes);
            write_block(io, l.score, st->n_state_rows, st->n_state_rows, planes);
        }
    }
}

void tarn_kv_cache_dsv4::state_read(tarn_io_read_i & io, tarn_seq_id seq_id, uint32_t flags) {
    if (get<uint32_t>(io) != DSV4_MAGIC) {
        fail("DSV4 state magic mismatch");
    }
    if (get<uint32_t>(io) != DSV4_VERSION) {
        fail("DSV4 state version mismatch");
    }
    const uint32_t mode = get<uint32_t>(io);
    if (mode > 1) {
        fail("DSV4 state mode mismatch");
    }
    // The caller must ask for the same mode the stream was saved in, because a partial stream has
    // no compressed cache section to read.
    if (mode != (flags & TARN_STATE_SEQ_FLAGS_PARTIAL_ONLY)) {
        fail("DSV4 state flags mismatch");
    }
    // Up to here only header words were read, so a mismatch above leaves the cache as it was. From
    // here on members are changed, and any failure has to go through the cleanup below.
    try {
        kv_raw->state_read(io, seq_id, flags);
        tarn_kv_cache * caches[] = {kv_csa.get(), kv_hca.get(), kv_lid.get()};
        if (mode == 0) {
            // This has to come before the rows are loaded, or it would act on the data just read.
            // A partial load skips it and leaves the compressed caches alone.
            dsv4_clear_seq(seq_id);
            for (tarn_kv_cache * kv : caches) {
                const uint32_t version = get<uint32_t>(io);
                if (version != 1 && version != 2) {
                    fail("DSV4 K-cache state version mismatch");
                }
                const uint32_t rows = get<uint32_t>(io);
                const uint32_t streams = get<uint32_t>(io);
                const uint32_t n_layers = get<uint32_t>(io);
                const uint32_t size = kv->get_size();
                if (version == 1 && rows != size) {
                    TARN_LOG_INFO("kv size ref %d kv %d\n", (int) rows, (int) size);
                    fail("DSV4 K-cache state size mismatch");
                }
                if (version == 2 && rows > size) {
                    TARN_LOG_INFO("kv rows ref %d kv %d\n", (int) rows, (int) size);
                    fail("DSV4 K-cache state size mismatch");
                }
                const uint32_t first = dsv4_read_stream(kv->get_n_stream(), seq_id, streams);
                const std::vector<uint32_t> layers = own_layers(kv, layer_kv_src);
                // Count, ids and order of the layers must match this cache, because the blocks
                // follow one another without any index.
                if (n_layers != layers.size()) {
                    fail("DSV4 K-cache layer count mismatch");
                }
                for (uint32_t il : layers) {
                    if (get<uint32_t>(io) != il) {
                        fail("DSV4 K-cache layer id mismatch");
                    }
                    read_block(io, kv->get_k_tensor((int32_t) il), rows, size, first, streams);
                }
            }
            // Only layers that own their keys are in the stream, so the mirrors still hold data
            // from before the load and must be rebuilt.
            mirrors_stale = true;
        }
        for (tarn_dsv4_comp_state * st : {comp_csa.get(), comp_hca.get(), comp_lid.get()}) {
            if (get<uint32_t>(io) != 1) {
                fail("DSV4 compressor state version mismatch");
            }
            const uint32_t ratio = get<uint32_t>(io);
            const uint32_t rows = get<uint32_t>(io);
            const uint32_t width = get<uint32_t>(io);
            // Ratio and row count decide which ring row and block a position belongs to, so state
            // saved with other values cannot be reinterpreted.
            if (ratio != st->ratio || rows != st->n_state_rows || width != st->n_state_embd) {
                fail("DSV4 compressor state metadata mismatch");
            }
            const uint32_t streams = get<uint32_t>(io);
            if (get<uint32_t>(io) != st->layers.size()) {
                fail("DSV4 compressor state layer count mismatch");
            }
            const uint32_t first = dsv4_read_stream(st->n_stream, seq_id, streams);
            for (auto & l : st->layers) {
                if (get<uint32_t>(io) != l.il) {
                    fail("DSV4 compressor state layer id mismatch");
                }
                // Compressor planes are loaded at full length, and always into the live plane,
                // even if they were saved from a snapshot.
                read_block(io, l.kv, rows, rows, first, streams);
                read_block(io, l.score, rows, rows, first, streams);
            }
        }
    } catch (...) {
        // A half-read stream would mix the new raw cells with old compressed state: drop the
        // transfers still queued and take the sequence out of every member.
        io.discard();
        if (seq_id < 0) {
            kv_raw->clear(true);
        } else {
            kv_raw->seq_rm(seq_id, -1, -1);
        }
        dsv4_clear_seq(seq_id);
        // The caller still gets the original error once the cleanup is done.
        throw;
    }
    // A pending rollback was already applied by the choice of plane when saving, so repeating it
    // would go back too far. The depth returns to 0 because the stream carries no snapshot planes,
    // and those in memory belong to the earlier state.
    if (seq_id < 0) {
        std::fill(rs_pending.begin(), rs_pending.end(), 0u);
        std::fill(rs_depth.begin(), rs_depth.end(), 0u);
    } else {
        NABLA_ASSERT((uint32_t) seq_id < n_seq_max);
        rs_pending[seq_id] = 0;
        rs_depth[seq_id] = 0;
    }
}
