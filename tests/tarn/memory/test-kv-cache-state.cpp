// KV cache state streams through host buffers: one-sequence and whole-cache round trips with the
// rows, the window rule, partial and mirrored caches, and every refusal leaving the destination
// sequence empty.
#include "kv-cache-fixtures.h"
#include "tarn-log-capture.h"
#include "memory/tarn-state-io.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// Fills every K and V tensor of the cache with seeded random bytes (any bit pattern is fine: rows
// are compared byte for byte).
void fill_rows(const tarn_kv_cache & kv, uint32_t seed) {
    // The generator is seeded, so the same seed gives the same bytes in each run. Tests give
    // source and destination different seeds, so a row that was never copied differs from the
    // saved one instead of matching by chance.
    std::mt19937 rng(seed);
    for (const auto & layer : kv.get_layers()) {
        for (nabla_tensor * t : {layer.k, layer.v}) {
            // A layer may come without one of the two tensors; it is skipped here because asking
            // for its size would need a tensor.
            if (t == nullptr) {
                continue;
            }
            std::vector<uint8_t> bytes(nabla_nbytes(t));
            for (auto & b : bytes) {
                b = (uint8_t) rng();
            }
            nabla_backend_tensor_set(t, bytes.data(), 0, bytes.size());
        }
    }
}

// The K and V bytes of one cell of stream 0, layer after layer (V transposed: one element per component).
std::vector<uint8_t> cell_rows(const tarn_kv_cache & kv, uint32_t cell) {
    std::vector<uint8_t> out;
    for (const auto & layer : kv.get_layers()) {
        const nabla_tensor * k = layer.k_stream[0];
        std::vector<uint8_t> row(k->nb[1]);
        // K keeps one row per cell, nb[1] bytes long, so cell 3 starts 3 * nb[1] bytes into the
        // stream.
        nabla_backend_tensor_get(k, row.data(), cell * k->nb[1], row.size());
        out.insert(out.end(), row.begin(), row.end());
        const nabla_tensor * v = layer.v_stream[0];
        if (!kv.get_v_trans()) {
            row.resize(v->nb[1]);
            nabla_backend_tensor_get(v, row.data(), cell * v->nb[1], row.size());
            out.insert(out.end(), row.begin(), row.end());
        } else {
            // In the transposed layout the cells of one component lie side by side, so a cell's
            // values are kv_size elements apart and must be collected one by one. With 64 cells,
            // cell 3 owns elements 3, 67, 131 and so on.
            const size_t el = nabla_type_size(v->type);
            row.resize(el);
            for (int64_t j = 0; j < v->ne[1]; ++j) {
                nabla_backend_tensor_get(v, row.data(), el * (j * kv.get_size() + cell), el);
                out.insert(out.end(), row.begin(), row.end());
            }
        }
    }
    return out;
}

// Writes the state twice: a counting pass finds the size, then a second pass fills a buffer of
// exactly that size. Both passes must get the same seq and flags, and the final check fails if
// they produce different byte counts.
std::vector<uint8_t> save(const tarn_kv_cache & kv, tarn_seq_id seq, uint32_t flags = 0) {
    tarn_io_write_dummy count(false);
    kv.state_write(count, seq, flags);
    std::vector<uint8_t> buf(count.n_bytes());
    tarn_io_write_host w(buf.data(), buf.size());
    kv.state_write(w, seq, flags);
    EXPECT_EQ(w.n_bytes(), buf.size());
    return buf;
}

// Restores; the error text, or "" on success.
std::string restore(tarn_kv_cache & kv, const std::vector<uint8_t> & buf, tarn_seq_id seq, uint32_t flags = 0) {
    tarn_io_read_host r(buf.data(), buf.size());
    try {
        kv.state_read(r, seq, flags);
        // A restore that succeeds must also have consumed the whole buffer; leftover bytes mean
        // that writer and reader disagree on the format.
        EXPECT_EQ(r.n_bytes(), buf.size());
        return "";
    } catch (const std::exception & e) {
        r.discard();
        return e.what();
    }
}

// Keeps a model together with the cache built from it. Members are destroyed in reverse order, so
// tm has to stay declared before kv for the model to outlive the cache.
struct cache_pair {
    kv_test_model tm;
    std::unique_ptr<tarn_kv_cache> kv;
    // Layer count and head size are parameters because the refusal test needs destinations whose
    // shape differs from the saved state. The cache is made in the body, not in the initializer
    // list, so that the log capture is already active.
    cache_pair(const kv_cache_opts & o, uint32_t n_layer = 2, uint32_t head = 64) : tm(n_layer, 2, head, head) {
        tarn_log_capture quiet;
        kv = make_kv_cache(tm, o);
    }
};

kv_cache_opts opts(uint32_t n_seq_max = 8) {
    kv_cache_opts o;
    o.kv_size = 64;
    o.n_seq_max = n_seq_max;
    return o;
}

}   // namespace

TEST(KvCacheState, OneSequenceIntoAnotherIdAndCache) {
    for (bool v_trans : {false, true}) {
        SCOPED_TRACE(v_trans ? "transposed V" : "row V");
        kv_cache_opts o = opts();
        o.v_trans = v_trans;
        cache_pair a(o);
        fill_rows(*a.kv, 1);
        // sequence 2 in cells 3, 4, 5 and 9 (two ranges); sequence 1 around it
        kv_place_cells(*a.kv, kv_run(1, 0, 3), {0, 1, 2});
        kv_place_cells(*a.kv, kv_run(2, 0, 3), {3, 4, 5});
        kv_place_cells(*a.kv, kv_run(1, 3, 3), {6, 7, 8});
        // The last cell of sequence 2 lies apart from the others, so the saved rows cannot be read
        // as one contiguous block.
        kv_place_cells(*a.kv, kv_run(2, 3, 1), {9});
        const std::vector<uint8_t> buf = save(*a.kv, 2);

        cache_pair b(o);
        fill_rows(*b.kv, 2);
        // Sequence 0 occupies the first cells of the destination, so the restored cells have to go
        // elsewhere and must leave it alone.
        kv_place_cells(*b.kv, kv_run(0, 0, 2), {0, 1});
        // The state was saved from sequence 2 and is read as sequence 7; the id given to the
        // reader wins, and id 2 must not appear in the destination.
        ASSERT_EQ(restore(*b.kv, buf, 7), "");
        EXPECT_EQ(b.kv->seq_pos_min(7), 0);
        EXPECT_EQ(b.kv->seq_pos_max(7), 3);
        EXPECT_EQ(b.kv->seq_pos_max(0), 1);
        EXPECT_EQ(b.kv->seq_pos_max(2), -1);
        const tarn_kv_cells & cells = b.kv->get_stream_cells(0);
        // Indexed by position: positions 0, 1 and 2 came from cells 3, 4 and 5, position 3 from
        // cell 9.
        const uint32_t src_cells[] = {3, 4, 5, 9};
        int found = 0;
        // The test does not assume which cells the restore picked; it finds them by sequence id
        // and compares the rows through the position.
        for (uint32_t i = 0; i < cells.size(); ++i) {
            if (cells.is_empty(i) || !cells.seq_has(i, 7)) {
                continue;
            }
            EXPECT_EQ(cells.seq_count(i), 1u);
            const tarn_pos p = cells.pos_get(i);
            EXPECT_EQ(cell_rows(*b.kv, i), cell_rows(*a.kv, src_cells[p])) << "position " << p;
            ++found;
        }
        // Without this count the loop would also pass if no cell carried sequence 7.
        EXPECT_EQ(found, 4);
    }
}

TEST(KvCacheState, WholeCacheRoundTrip) {
    cache_pair a(opts());
    fill_rows(*a.kv, 3);
    // Cell 0 is shared by sequences 0 and 1, and the gap before cell 5 shows whether the restore
    // packs the cells. The -1 passed to save below selects the whole cache.
    kv_place_cells(*a.kv, {{0, {0, 1}}, {1, {0}}, {0, {3}}}, {0, 1, 5});
    const std::vector<uint8_t> buf = save(*a.kv, -1);
    cache_pair b(opts());
    fill_rows(*b.kv, 4);
    kv_place_cells(*b.kv, kv_run(6, 0, 4), {10, 11, 12, 13});
    ASSERT_EQ(restore(*b.kv, buf, -1), "");
    // whole-cache cells go to 0 .. n - 1 in saved order; everything else is gone
    EXPECT_EQ(b.kv->seq_pos_max(6), -1);
    EXPECT_EQ(b.kv->seq_pos_max(0), 1);
    EXPECT_EQ(b.kv->seq_pos_max(1), 0);
    EXPECT_EQ(b.kv->seq_pos_max(3), 0);
    EXPECT_EQ(cell_rows(*b.kv, 0), cell_rows(*a.kv, 0));
    // Cell 5 was the third one saved, so its rows land in cell 2.
    EXPECT_EQ(cell_rows(*b.kv, 2), cell_rows(*a.kv, 5));
}

TEST(KvCacheState, WindowAndPartialAndMirror) {
    kv_cache_opts o = opts();
    o.kv_size = 128;
    o.n_swa = 32;
    o.swa_type = TARN_SWA_TYPE_STANDARD;
    cache_pair swa(o);
    kv_place_cells(*swa.kv, kv_run(0, 0, 100), kv_cell_range(0, 100));
    const std::vector<uint8_t> buf = save(*swa.kv, 0);
    cache_pair b(o);
    ASSERT_EQ(restore(*b.kv, buf, 0), "");
    // Of 100 positions only the last 32 come back: 100 - 32 = 68 is the lowest, 99 the highest.
    EXPECT_EQ(b.kv->seq_pos_min(0), 68);
    EXPECT_EQ(b.kv->seq_pos_max(0), 99);
    // a window cache keeps its partial state; a cache without window writes nothing for it
    EXPECT_FALSE(save(*swa.kv, 0, TARN_STATE_SEQ_FLAGS_PARTIAL_ONLY).empty());
    cache_pair full(opts());
    kv_place_cells(*full.kv, kv_run(0, 0, 4), kv_cell_range(0, 4));
    EXPECT_TRUE(save(*full.kv, 0, TARN_STATE_SEQ_FLAGS_PARTIAL_ONLY).empty());
    // Reading the empty partial state must succeed and leave the cells already present in place,
    // hence the maximum of 3 below.
    EXPECT_EQ(restore(*full.kv, {}, 0, TARN_STATE_SEQ_FLAGS_PARTIAL_ONLY), "");
    EXPECT_EQ(full.kv->seq_pos_max(0), 3);

    // a mirror's cells belong to its source: it writes and reads nothing
    kv_cache_opts m = opts();
    // The mirror holds a plain pointer to its source, so full must outlive it; being declared
    // earlier, it is destroyed later.
    m.source = full.kv.get();
    std::unique_ptr<tarn_kv_cache> mirror;
    {
        tarn_log_capture quiet;
        mirror = make_kv_cache(full.tm, m);
    }
    for (tarn_seq_id s : {-1, 0}) {
        tarn_io_write_dummy count(false);
        mirror->state_write(count, s, 0);
        EXPECT_EQ(count.n_bytes(), 0u);
        EXPECT_EQ(restore(*mirror, {}, s), "");
    }
}

TEST(KvCacheState, RefusalsLeaveTheSequenceEmpty) {
    cache_pair a(opts());
    fill_rows(*a.kv, 5);
    kv_place_cells(*a.kv, kv_run(2, 0, 5), kv_cell_range(0, 5));
    const std::vector<uint8_t> good = save(*a.kv, 2);

    struct row {
        const char * name;
        // Builds a new destination for each row, so a refused restore cannot influence the next
        // case.
        std::function<std::unique_ptr<cache_pair>()> make;
        std::vector<uint8_t> state;
        const char * log;   // a line the refusal logs
    };
    kv_cache_opts f32 = opts();
    f32.type_k = NABLA_TYPE_F32;
    kv_cache_opts trans = opts();
    trans.v_trans = true;
    kv_cache_opts small = opts();
    // Four cells cannot hold the five that were saved.
    small.kv_size = 4;
    std::vector<uint8_t> two_ids = save(*a.kv, -1);
    {
        cache_pair shared(opts());
        // One cell owned by two sequences. A whole-cache state stores both ids, which a
        // one-sequence restore has to reject.
        kv_place_cells(*shared.kv, {{0, {2, 3}}}, {0});
        two_ids = save(*shared.kv, -1);
    }
    std::vector<uint8_t> bad_pos = good;
    const int32_t minus_one = -1;
    // -1 is the position of an empty cell, so it is not valid for a saved one.
    memcpy(bad_pos.data() + 8, &minus_one, sizeof(minus_one));   // n_stream, cell_count, then the first pos
    // Each row departs from a matching pair in one respect, so the logged line can be tied to that
    // check.
    const std::vector<row> rows = {
        {"layer count", [] { return std::make_unique<cache_pair>(opts(), 3); }, good, "mismatched layer count"},
        {"key type", [f32] { return std::make_unique<cache_pair>(f32); }, good, "mismatched key type"},
        {"row size", [] { return std::make_unique<cache_pair>(opts(), 2, 32); }, good, "mismatched key row size"},
        {"V transposition", [trans] { return std::make_unique<cache_pair>(trans); }, good,
         "incompatible V transposition"},
        {"cells", [small] { return std::make_unique<cache_pair>(small); }, good, "not enough cells in kv cache"},
        {"two ids in a one-sequence cell", [] { return std::make_unique<cache_pair>(opts()); }, two_ids,
         "invalid seq_id-agnostic kv cell"},
        {"negative position", [] { return std::make_unique<cache_pair>(opts()); }, bad_pos, "invalid cell position"},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        auto dst = r.make();
        // Sequence 4 holds cells beforehand, which makes it visible that a refusal clears it.
        kv_place_cells(*dst->kv, kv_run(4, 0, 2), {0, 1});
        tarn_log_capture log;
        // The exception text is the same for each row; the specific reason is found only in the
        // log, so both are checked.
        EXPECT_EQ(restore(*dst->kv, r.state, 4), "failed to restore kv cache");
        EXPECT_TRUE(log.contains(r.log));
        EXPECT_EQ(dst->kv->seq_pos_max(4), -1);
        // Sequence 4 was the sole content, so a used cell here would be a remnant of the failed
        // restore.
        EXPECT_EQ(dst->kv->get_stream_cells(0).get_used(), 0u);
    }

    // a state cut short at any byte throws; cut inside the stream and cell counts the destination
    // is untouched, later nothing of it is kept
    for (size_t n = 0; n < good.size(); ++n) {
        cache_pair dst(opts());
        kv_place_cells(*dst.kv, kv_run(4, 0, 2), {20, 21});
        tarn_log_capture quiet;
        const std::vector<uint8_t> cut(good.begin(), good.begin() + (long) n);
        EXPECT_NE(restore(*dst.kv, cut, 4), "") << n;
        // The two counts take 8 bytes. With n = 7 the read fails before the sequence is cleared
        // and its maximum stays 1; from n = 8 on it has been cleared and gives -1.
        EXPECT_EQ(dst.kv->seq_pos_max(4), n < 2 * sizeof(uint32_t) ? 1 : -1) << n;
    }
}

TEST(KvCacheState, StreamCountMismatchChangesNothing) {
    kv_cache_opts split = opts(2);
    // Without a unified cache each of the two sequences has its own stream, while the destination
    // below has one stream.
    split.unified = false;
    cache_pair a(split);
    kv_place_cells(*a.kv, kv_run(0, 0, 2), {0, 1});
    const std::vector<uint8_t> buf = save(*a.kv, -1);
    cache_pair b(opts(2));
    kv_place_cells(*b.kv, kv_run(1, 0, 3), {0, 1, 2});
    // This error differs from the general restore failure: the stream count is checked before the
    // destination is cleared, so sequence 1 keeps its three positions.
    EXPECT_EQ(restore(*b.kv, buf, -1), "n_stream mismatch");
    EXPECT_EQ(b.kv->seq_pos_max(1), 2);
}

TEST(KvCacheState, RollbackOfOneSequenceZeroesItsOwnCells) {
    cache_pair a(opts());
    fill_rows(*a.kv, 6);
    // Cells 0 and 1 belong to sequence 1 alone; cell 2 is shared with sequence 2.
    kv_place_cells(*a.kv, {{0, {1}}, {1, {1}}, {0, {1, 2}}}, {0, 1, 2});
    const std::vector<uint8_t> shared_before = cell_rows(*a.kv, 2);
    // The rollback removes sequence 1 from all three cells, but may zero the rows only where no
    // other sequence remains. Cell 2 therefore keeps its bytes and sequence 2 its position 0.
    a.kv->state_rollback_seq(1);
    EXPECT_EQ(a.kv->seq_pos_max(1), -1);
    EXPECT_EQ(a.kv->seq_pos_max(2), 0);
    const std::vector<uint8_t> zero = cell_rows(*a.kv, 0);
    EXPECT_TRUE(std::all_of(zero.begin(), zero.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(cell_rows(*a.kv, 2), shared_before);
}
