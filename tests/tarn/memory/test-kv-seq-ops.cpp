// KV cache sequence operations: removal, copies within and across streams, keep, shifts and
// divisions with their heads and pending shifts, refusals that leave the cache unchanged, the
// update of caches without rope, whole-stream data copies, and mirrors.
#include "kv-cache-fixtures.h"
#include "tarn-log-capture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// Writes the tokens into the given cells of a stream.
void place(tarn_kv_cache & kv, uint32_t strm, const std::vector<kv_tok> & toks, const std::vector<uint32_t> & cells) {
    // The slot is filled in by hand instead of searched for, so a case can leave gaps or choose a
    // stream. Token i goes to cells[i], so both lists need the same length. The stream's head ends
    // up one past the last cell written, which the expected strings rely on.
    slot_info si;
    si.s0 = strm;
    si.s1 = strm;
    si.strm = {(int32_t) strm};
    si.idxs = {cells};
    kv.apply_ubatch(si, make_kv_ubatch(toks));
}

// Every stream's head and used cells as "s<stream> h<head>: <cell>:<pos>/<shift>{<seqs>} ...".
std::string cells_str(const tarn_kv_cache & kv) {
    std::string out;
    for (uint32_t s = 0; s < kv.get_n_stream(); s++) {
        const tarn_kv_cells & c = kv.get_stream_cells(s);
        out += (s > 0 ? " | s" : "s") + std::to_string(s) + " h" + std::to_string(kv.get_head(s)) + ":";
        for (uint32_t i = 0; i < c.size(); i++) {
            // Empty cells are left out, so a cleared stream shows only its head, as in "s0 h0:".
            if (c.is_empty(i)) {
                continue;
            }
            out += " " + std::to_string(i) + ":" + std::to_string(c.pos_get(i)) + "/" + std::to_string(c.get_shift(i));
            std::string seqs;
            // Ids are tried in ascending order, so a shared cell has one spelling, such as {0,1}.
            for (int q = 0; q < TARN_MAX_SEQ; q++) {
                if (c.seq_has(i, q)) {
                    seqs += (seqs.empty() ? "" : ",") + std::to_string(q);
                }
            }
            out += "{" + seqs + "}";
        }
    }
    return out;
}

// n consecutive cells from cell0 holding positions pos0.. of one sequence with one shift.
std::string span(uint32_t cell0, tarn_pos pos0, int n, tarn_pos shift, const char * seqs = "0") {
    // Each cell starts with a space, so spans can be appended straight after a head or after one
    // another.
    std::string out;
    for (int i = 0; i < n; i++) {
        out += " " + std::to_string(cell0 + i) + ":" + std::to_string(pos0 + i) + "/" + std::to_string(shift) + "{" +
               seqs + "}";
    }
    return out;
}

struct seq_case {
    const char * name;
    bool unified;
    std::function<void(tarn_kv_cache &)> setup;
    std::function<void(tarn_kv_cache &)> op;
    std::string want;         // empty: the cache is as the set-up left it
    std::string want_error;   // an error line that must be logged
};

}   // namespace

TEST(KvSeqOps, ExamplesTable) {
    // The expected heads follow a pattern. An operation that frees cells pulls the head back to
    // the first freed one, a seq_add that frees none resets it to 0, and seq_div leaves it alone.
    // Shifts are new position minus old: dividing 7 by 2 gives 3 with a shift of -4. In the case
    // below position 0, positions 0..19 would become negative, so cells 3..22 are freed and the
    // head goes to 3.
    const std::vector<seq_case> cases = {
        {"seq_rm of a whole sequence keeps the cells it shared", true,
         [](tarn_kv_cache & kv) {
             // Cells 0 and 1 belong to sequence 0 alone and become empty; cells 2 and 3 only lose
             // that id. The bounds -1, -1 stand for the whole range.
             place(kv, 0, {{0, {0}}, {1, {0}}, {2, {0, 1}}, {3, {0, 1}}}, kv_cell_range(0, 4));
         },
         [](tarn_kv_cache & kv) { EXPECT_TRUE(kv.seq_rm(0, -1, -1)); }, "s0 h0: 2:2/0{1} 3:3/0{1}", ""},
        {"seq_rm -1 empties a position range in every stream", false,
         [](tarn_kv_cache & kv) {
             // The end of the range is exclusive: positions 10, 11 and 19 go, while 20 stays in
             // cell 5.
             place(kv, 0, {{8}, {9}, {10}, {11}, {19}, {20}}, kv_cell_range(0, 6));
             // All four positions, 12..15, lie in the range, so this stream ends up empty with its
             // head at its first freed cell, 3.
             place(kv, 1, kv_run(1, 12, 4), kv_cell_range(3, 4));
         },
         [](tarn_kv_cache & kv) { EXPECT_TRUE(kv.seq_rm(-1, 10, 20)); },
         "s0 h2: 0:8/0{0} 1:9/0{0} 5:20/0{0} | s1 h3:", ""},
        {"seq_add moves the range and resets the head", true,
         [](tarn_kv_cache & kv) { place(kv, 0, kv_run(0, 90, 51), kv_cell_range(0, 51)); },
         [](tarn_kv_cache & kv) { kv.seq_add(0, 100, -1, -30); }, "s0 h0:" + span(0, 90, 10, 0) + span(10, 70, 41, -30),
         ""},
        {"seq_add below position 0 empties cells", true,
         [](tarn_kv_cache & kv) { place(kv, 0, kv_run(0, 0, 30), kv_cell_range(3, 30)); },
         [](tarn_kv_cache & kv) { kv.seq_add(0, 0, 20, -30); }, "s0 h3:" + span(23, 20, 10, 0), ""},
        {"seq_div halves positions and records the shifts", true,
         [](tarn_kv_cache & kv) { place(kv, 0, kv_run(0, 0, 10), kv_cell_range(0, 10)); },
         [](tarn_kv_cache & kv) { kv.seq_div(0, 0, -1, 2); },
         "s0 h10: 0:0/0{0} 1:0/-1{0} 2:1/-1{0} 3:1/-2{0} 4:2/-2{0} 5:2/-3{0} 6:3/-3{0} 7:3/-4{0} 8:4/-4{0} 9:4/-5{0}",
         ""},
        {"seq_cp in one stream adds the destination", true,
         [](tarn_kv_cache & kv) { place(kv, 0, kv_run(0, 0, 3), kv_cell_range(0, 3)); },
         [](tarn_kv_cache & kv) { kv.seq_cp(0, 1, -1, -1); }, "s0 h3: 0:0/0{0,1} 1:1/0{0,1} 2:2/0{0,1}", ""},
        {"seq_cp across streams rebuilds the destination stream with the pending shifts", false,
         [](tarn_kv_cache & kv) {
             place(kv, 0, kv_run(0, 0, 4), kv_cell_range(2, 4));
             // Positions 2 and 3 become 7 and 8 with a pending shift of 5. The token placed next
             // comes after the shift, so it has none, and the copy has to carry over both kinds.
             kv.seq_add(0, 2, -1, 5);
             place(kv, 0, kv_run(0, 9, 1), {6});
             // These two cells must be gone after the copy, since the destination stream takes
             // over the source's cells, shifts and head.
             place(kv, 1, kv_run(1, 0, 2), kv_cell_range(0, 2));
         },
         [](tarn_kv_cache & kv) { kv.seq_cp(0, 1, -1, -1); },
         "s0 h7: 2:0/0{0} 3:1/0{0} 4:7/5{0} 5:8/5{0} 6:9/0{0} | s1 h7: 2:0/0{1} 3:1/0{1} 4:7/5{1} 5:8/5{1} 6:9/0{1}",
         ""},
        {"seq_keep empties the other sequences' cells", true,
         [](tarn_kv_cache & kv) {
             // Cell 4 is shared, so it stays and only drops sequence 0.
             place(kv, 0, {{0, {0}}, {1, {0}}, {2, {1}}, {3, {1}}, {4, {0, 1}}}, kv_cell_range(0, 5));
         },
         [](tarn_kv_cache & kv) { kv.seq_keep(1); }, "s0 h0: 2:2/0{1} 3:3/0{1} 4:4/0{1}", ""},
        {"a partial seq_cp across streams is refused unchanged", false,
         [](tarn_kv_cache & kv) {
             // A copy from position 5 on would cover only part of positions 0..7, and streams can
             // only be copied whole.
             place(kv, 0, kv_run(0, 0, 8), kv_cell_range(0, 8));
             place(kv, 1, kv_run(1, 0, 2), kv_cell_range(0, 2));
         },
         [](tarn_kv_cache & kv) { kv.seq_cp(0, 1, 5, -1); }, "",
         "seq_cp: seq_cp() is only supported for full KV buffers\n"},
        {"seq_div by 0 is refused unchanged", true,
         [](tarn_kv_cache & kv) { place(kv, 0, kv_run(0, 0, 4), kv_cell_range(0, 4)); },
         [](tarn_kv_cache & kv) { kv.seq_div(0, 0, -1, 0); }, "", "seq_div: the divisor must be at least 1, got 0\n"},
    };
    for (const seq_case & c : cases) {
        SCOPED_TRACE(c.name);
        kv_test_model tm;
        kv_cache_opts o;
        o.unified = c.unified;
        o.n_seq_max = 2;
        auto kv = make_kv_cache(tm, o);
        c.setup(*kv);
        // The short form makes a failure readable, the full dump catches changes that the short
        // form does not show. Both are taken after the set-up and before the operation.
        const std::string before = cells_str(*kv);
        const std::string before_full = dump_kv_cache(*kv);
        // The capture starts after the set-up, so only lines logged from here on are judged.
        tarn_log_capture log;
        c.op(*kv);
        if (c.want.empty()) {
            EXPECT_EQ(dump_kv_cache(*kv), before_full);
            EXPECT_EQ(cells_str(*kv), before);
            // nothing was queued either
            EXPECT_EQ(kv->init_update(nullptr, false)->get_status(), TARN_MEMORY_STATUS_NO_UPDATE);
        } else {
            EXPECT_EQ(cells_str(*kv), c.want);
        }
        if (!c.want_error.empty()) {
            // The list must match as a whole, so exactly one error line is allowed.
            EXPECT_EQ(log.at_level(NABLA_LOG_LEVEL_ERROR), std::vector<std::string>{c.want_error});
        } else {
            EXPECT_TRUE(log.at_level(NABLA_LOG_LEVEL_ERROR).empty());
        }
    }
}

TEST(KvSeqOps, PositionRangesOfSequences) {
    kv_test_model tm;
    kv_cache_opts o;
    o.unified = false;
    o.n_seq_max = 2;
    auto kv = make_kv_cache(tm, o);
    // A sequence without cells reports -1 for both ends.
    EXPECT_EQ(kv->seq_pos_min(1), -1);
    EXPECT_EQ(kv->seq_pos_max(1), -1);
    // Five tokens from position 4 give the range 4..8; the cells they sit in, 10..14, play no part
    // in it.
    place(*kv, 1, kv_run(1, 4, 5), kv_cell_range(10, 5));
    EXPECT_EQ(kv->seq_pos_min(1), 4);
    EXPECT_EQ(kv->seq_pos_max(1), 8);
    EXPECT_EQ(kv->seq_pos_max(0), -1);
    kv->clear(false);
    EXPECT_EQ(kv->seq_pos_max(1), -1);
    // Clearing also brings the head of stream 1 back to 0.
    EXPECT_EQ(cells_str(*kv), "s0 h0: | s1 h0:");
}

TEST(KvSeqOpsDeathTest, InvalidSequenceIds) {
    kv_test_model tm;
    kv_cache_opts o;
    o.unified = false;
    o.n_seq_max = 2;
    auto kv = make_kv_cache(tm, o);
    // Each call runs in a child process, so its abort leaves this cache usable for the next check.
    // Removal accepts -1 for all sequences, which makes -2 the first bad id below; with two
    // sequences, 2 is the first bad id above.
    EXPECT_DEATH(kv->seq_rm(-2, 0, 1), "seq_id == -1");
    EXPECT_DEATH(kv->seq_add(2, 0, 1, 1), "seq_id >= 0");
    EXPECT_DEATH(kv->seq_cp(0, 2, -1, -1), "seq_id_dst >= 0");
}

// A cache whose model does not rope its keys has nothing to re-rope: the update consumes the
// shifts without a graph (no inference context is needed) and still counts as applied.
TEST(KvSeqOps, UpdateWithoutRopeResetsShifts) {
    struct rope_case {
        const char * name;
        int32_t rope_type;
        uint32_t layer_rope;
    };
    // Either setting alone must be enough to skip the re-roping: no rope type while the layers ask
    // for rope, or a normal rope type while no layer does.
    for (const rope_case & c : {rope_case{"rope type none", TARN_ROPE_TYPE_NONE, 1},
                                rope_case{"no layer applies rope", TARN_ROPE_TYPE_NORM, 0}}) {
        SCOPED_TRACE(c.name);
        kv_test_model tm;
        tm.hp().rope_type = c.rope_type;
        tm.hp().rope_layers.fill(c.layer_rope);
        auto kv = make_kv_cache(tm, {});
        EXPECT_EQ(kv->init_update(nullptr, false)->get_status(), TARN_MEMORY_STATUS_NO_UPDATE);
        place(*kv, 0, kv_run(0, 0, 6), kv_cell_range(0, 6));
        kv->seq_add(0, 2, -1, 4);
        // Together with the seq_add before it, this leaves shifts of both kinds pending: cells
        // 2..5 moved by 4, and position 1 halved to 0 with a shift of -1.
        kv->seq_div(0, 0, 2, 2);
        ASSERT_TRUE(kv->get_has_shift());
        tarn_memory_context_ptr mctx = kv->init_update(nullptr, false);
        ASSERT_EQ(mctx->get_status(), TARN_MEMORY_STATUS_SUCCESS);
        tarn_log_capture log;
        EXPECT_TRUE(mctx->apply());
        EXPECT_FALSE(kv->get_has_shift());
        // Only the shifts return to 0; the new positions stay. Cells 0 and 1 now both hold
        // position 0, which a division may cause.
        EXPECT_EQ(cells_str(*kv), "s0 h0: 0:0/0{0} 1:0/0{0} 2:6/0{0} 3:7/0{0} 4:8/0{0} 5:9/0{0}");
        EXPECT_TRUE(log.at_level(NABLA_LOG_LEVEL_ERROR).empty());
        EXPECT_EQ(kv->init_update(nullptr, false)->get_status(), TARN_MEMORY_STATUS_NO_UPDATE);
    }
}

// A whole-sequence copy across streams is queued; the next update context carries it even without
// shifts, and its apply copies the source stream's K and V data over the destination's.
TEST(KvSeqOps, CrossStreamCopyMovesDataAtTheUpdate) {
    kv_test_model tm(2, 2, 64, 64);
    kv_cache_opts o;
    o.unified = false;
    o.n_seq_max = 3;
    o.kv_size = 16;
    auto kv = make_kv_cache(tm, o);
    place(*kv, 0, kv_run(0, 0, 3), kv_cell_range(0, 3));

    // The second layer is inspected, so a copy that handled only the first one would fail.
    const tarn_kv_cache_layer & rec = kv->get_layers()[1];
    // The size is taken from the keys but used for the values too, so both tensors must have the
    // same size; the model's equal key and value widths provide for that.
    const size_t stream_bytes = nabla_nbytes(rec.k) / 3;
    auto fill = [&](struct nabla_tensor * t, uint8_t base) {
        std::vector<uint8_t> bytes(nabla_nbytes(t));
        for (size_t i = 0; i < bytes.size(); i++) {
            // The remainder is at most 12 and streams are 16 apart, so no byte value occurs in two
            // streams. With bases 1 and 101 the keys use 1..45 and the values 101..145: nothing
            // wraps, keys and values cannot be confused, and no byte is 0, which gives the later
            // check for zeroed data its meaning.
            bytes[i] = (uint8_t) (base + i / stream_bytes * 16 + i % 13);
        }
        nabla_backend_tensor_set(t, bytes.data(), 0, bytes.size());
        return bytes;
    };
    const std::vector<uint8_t> k_before = fill(rec.k, 1);
    const std::vector<uint8_t> v_before = fill(rec.v, 101);

    kv->seq_cp(0, 2, -1, -1);
    tarn_memory_context_ptr mctx = kv->init_update(nullptr, false);
    ASSERT_EQ(mctx->get_status(), TARN_MEMORY_STATUS_SUCCESS);
    // The first context has taken the queued copy with it, so a second request finds nothing to do
    // even before the first is applied.
    EXPECT_EQ(kv->init_update(nullptr, false)->get_status(), TARN_MEMORY_STATUS_NO_UPDATE);
    EXPECT_TRUE(mctx->apply());

    for (auto [t, before] : {std::make_pair(rec.k, k_before), std::make_pair(rec.v, v_before)}) {
        std::vector<uint8_t> after(nabla_nbytes(t));
        nabla_backend_tensor_get(t, after.data(), 0, after.size());
        const auto s = [&](const std::vector<uint8_t> & b, size_t strm) {
            return std::vector<uint8_t>(b.begin() + strm * stream_bytes, b.begin() + (strm + 1) * stream_bytes);
        };
        EXPECT_EQ(s(after, 0), s(before, 0));
        EXPECT_EQ(s(after, 1), s(before, 1));
        // Stream 2 now holds the old bytes of stream 0, while streams 0 and 1 keep their own. The
        // check after this one makes sure the two patterns differed to begin with.
        EXPECT_EQ(s(after, 2), s(before, 0));
        EXPECT_NE(s(before, 2), s(before, 0));
    }
    EXPECT_EQ(kv->seq_pos_max(2), 2);

    // clearing with data empties every stream and zeroes the key and value bytes
    kv->clear(true);
    EXPECT_EQ(kv->seq_pos_max(0), -1);
    EXPECT_EQ(kv->seq_pos_max(2), -1);
    for (struct nabla_tensor * t : {rec.k, rec.v}) {
        std::vector<uint8_t> after(nabla_nbytes(t));
        nabla_backend_tensor_get(t, after.data(), 0, after.size());
        EXPECT_EQ(after, std::vector<uint8_t>(after.size(), 0));
    }
}

// A mirror leaves every change to its source and answers position queries from it.
TEST(KvSeqOps, MirrorLeavesChangesToItsSource) {
    kv_test_model tm;
    auto src = make_kv_cache(tm, {});
    kv_cache_opts o;
    // The mirror is given a plain pointer to its source. The source is declared first and so is
    // destroyed after the mirror.
    o.source = src.get();
    auto mirror = make_kv_cache(tm, o);
    place(*src, 0, kv_run(0, 0, 5), kv_cell_range(0, 5));
    const std::string before = dump_kv_cache(*src);

    // The removal reports success although no cell changes, so a caller can treat a mirror like
    // any other cache.
    EXPECT_TRUE(mirror->seq_rm(0, -1, -1));
    mirror->seq_add(0, 0, -1, 3);
    mirror->seq_div(0, 0, -1, 2);
    mirror->seq_keep(1);
    mirror->seq_cp(0, 1, -1, -1);
    // One comparison after all five calls is enough, since none of them may leave a trace in the
    // cells, heads or shifts of the source.
    EXPECT_EQ(dump_kv_cache(*src), before);
    EXPECT_EQ(mirror->seq_pos_max(0), src->seq_pos_max(0));
    EXPECT_EQ(mirror->seq_pos_min(0), 0);
    // The mirror's own update succeeds without an inference context.
    EXPECT_TRUE(mirror->update(nullptr, true, {}));
}
